/*
 * Turns a stream of text into parsed batches through a queue of pieces shared with the workers.
 * Next drives everything on the calling thread: it reads, cuts the text after its last newline,
 * queues it with Submit and returns the front piece once it is parsed. Workers take pieces in
 * order but may finish out of order; handing back only the front keeps the input order. The queue,
 * its index and the parsed and stop flags are guarded by mu_, while the carried text and the reuse
 * list belong to the calling thread alone.
 */
#include "tools/parsed_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "file/sstable/internal/worker_threads.h"
#include "tools/text_format.h"

namespace sstable_tool {

void ParsedLines::Batch::Parse(const std::string& text, bool hex,
                               const CheckFunction& check,
                               file::sstable::EntryCheck* entry_check) {
  std::string key, value;
  bytes_.reserve(text.size());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const base::StringPiece line(text.data() + begin, end - begin);
    // For a last line without a newline this passes the end of the text and stops the loop; a text
    // that ends in a newline yields no empty extra line.
    begin = end + 1;
    if (!ParseEntryLine(line, hex, &key, &value, &problem_)) return;
    if (!entries_.empty()) {
      problem_ = check(key, value, *entry_check);
      if (!problem_.empty()) return;
    }
    entry_check->Accept(key);
    // Records the offset before appending, so growth of bytes_ cannot leave it dangling. Entries
    // a=1 and bc=22 become {0, 1, 1} and {2, 2, 2}.
    entries_.push_back({bytes_.size(), key.size(), value.size()});
    bytes_.append(key);
    bytes_.append(value);
  }
}

ParsedLines::ParsedLines(int fd, bool hex, bool sorted,
                         const CheckFunction& check, int workers)
    : fd_(fd),
      hex_(hex),
      sorted_(sorted),
      check_(check),
      max_pieces_(2 * static_cast<size_t>(workers)) {
  for (int i = 0; i < workers; ++i) {
    if (!file::sstable::StartWorker([this] { Run(); }, &threads_)) break;
  }
}

ParsedLines::~ParsedLines() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ParsedLines::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock,
               [this] { return stop_ || next_to_parse_ < pieces_.size(); });
    if (stop_) return;
    // The raw pointer stays valid without the lock, as the piece lives on the heap and Next
    // removes it only once parsed is set.
    Piece* piece = pieces_[next_to_parse_++].get();
    lock.unlock();
    file::sstable::EntryCheck entry_check(sorted_);
    piece->batch.Parse(piece->text, hex_, check_, &entry_check);
    lock.lock();
    piece->parsed = true;
    parsed_.notify_all();
  }
}

bool ParsedLines::Readable() const {
  struct pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void ParsedLines::Submit(std::string* text) {
  std::unique_ptr<Piece> piece;
  if (free_.empty()) {
    piece.reset(new Piece);
  } else {
    piece = std::move(free_.back());
    free_.pop_back();
    piece->batch.bytes_.clear();
    piece->batch.entries_.clear();
    piece->batch.problem_.clear();
    piece->parsed = false;
  }
  piece->text.swap(*text);
  if (threads_.empty()) {  // No worker could be started: parse here.
    file::sstable::EntryCheck entry_check(sorted_);
    piece->batch.Parse(piece->text, hex_, check_, &entry_check);
    piece->parsed = true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  pieces_.push_back(std::move(piece));
  work_.notify_one();
}

bool ParsedLines::ReadPiece() {
  if (buffer_ == nullptr) buffer_.reset(new char[kPieceBytes]);
  const ssize_t n = read(fd_, buffer_.get(), kPieceBytes);
  if (n > 0) carry_.append(buffer_.get(), n);
  if (n <= 0) {
    if (n < 0 && errno != EINTR) read_errno_ = errno;
    ended_ = true;
    // A last line without a newline is handed on only at the real end of input; after an error or
    // a signal it may be cut short, so it is dropped.
    if (!carry_.empty() && read_errno_ == 0 && n == 0) Submit(&carry_);
    return false;
  }
  const size_t last = carry_.rfind('\n');
  if (last == std::string::npos) return true;  // No line ends yet.
  // The piece takes the complete lines; the rest is carried over in the
  // text buffer of a piece handed back before, so no buffer is made anew.
  std::string rest;
  if (!free_.empty()) rest.swap(free_.back()->text);
  rest.assign(carry_, last + 1, std::string::npos);
  carry_.resize(last + 1);
  Submit(&carry_);
  carry_.swap(rest);
  return true;
}

const ParsedLines::Batch* ParsedLines::Next() {
  // The batch handed back before is done with: its buffers are reused.
  if (current_ != nullptr) free_.push_back(std::move(current_));
  for (;;) {
    size_t in_flight;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!pieces_.empty() && pieces_.front()->parsed) {
        current_ = std::move(pieces_.front());
        pieces_.pop_front();
        --next_to_parse_;
        return &current_->batch;
      }
      in_flight = pieces_.size();
      // Waits only when reading is pointless or could block: the input has ended, the queue is
      // full, or no bytes are ready. With nothing in flight it goes on to a blocking read.
      if (in_flight > 0 &&
          (ended_ || in_flight >= max_pieces_ || !Readable())) {
        // Wait a little for the first piece; then look at the input again.
        parsed_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
    }
    if (ended_) return nullptr;
    if (!ReadPiece() && in_flight == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      // The final read may have queued an unterminated last line, so the queue is looked at again
      // before reporting the end.
      if (pieces_.empty()) return nullptr;
    }
  }
}

}  // namespace sstable_tool
