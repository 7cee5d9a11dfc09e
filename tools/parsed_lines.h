// ParsedLines: the "KEY<TAB>VALUE" lines of `build`'s input, read by the
// calling thread in pieces cut at line ends, parsed (ParseEntryLine) and
// checked by worker threads, and handed back in input order in batches, so
// that the parsing of text is spread over several cores while the entries
// still reach the builder one by one, in input order, from the calling
// thread. A worker checks each entry of its piece with the caller's check
// function against an EntryCheck of its own, so only the first entry of a
// batch is left to check against the entries before the batch.
//
// At most two pieces per worker (of about kPieceBytes each, a longer line
// makes its piece longer) are read ahead, so memory stays bounded. Reads
// are the system's read() on the descriptor, so a signal interrupts them as
// it interrupts getline; input from a pipe is parsed as it arrives, not
// only once a whole piece has come. The workers block every signal and are
// joined by the destructor.
//
// Thread-safety: one calling thread; the workers touch only the pieces
// handed to them.
#ifndef TOOLS_PARSED_LINES_H_
#define TOOLS_PARSED_LINES_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/string_piece.h"
#include "file/sstable/internal/front_end.h"

namespace sstable_tool {

class ParsedLines {
 public:
  // Bytes the calling thread reads for one piece.
  static constexpr size_t kPieceBytes = 1 << 20;

  // Why an entry cannot follow the ones `check` accepted before, or "".
  typedef std::function<std::string(const base::StringPiece& key,
                                    const base::StringPiece& value,
                                    const file::sstable::EntryCheck& check)>
      CheckFunction;

  // The parsed lines of one piece, in input order.
  class Batch {
   public:
    size_t size() const { return entries_.size(); }
    base::StringPiece key(size_t i) const {
      return base::StringPiece(bytes_.data() + entries_[i].key,
                               entries_[i].key_size);
    }
    base::StringPiece value(size_t i) const {
      return base::StringPiece(
          bytes_.data() + entries_[i].key + entries_[i].key_size,
          entries_[i].value_size);
    }
    // Why the line after the last entry could not be parsed or was
    // refused; empty when every line of the piece was taken.
    const std::string& problem() const { return problem_; }

   private:
    friend class ParsedLines;
    struct Entry {
      size_t key;
      size_t key_size;
      size_t value_size;
    };
    // Parses the lines of `text` with `hex` until the first that fails to
    // parse or, after the batch's first entry, to pass `check` against
    // `entry_check`.
    void Parse(const std::string& text, bool hex, const CheckFunction& check,
               file::sstable::EntryCheck* entry_check);

    std::string bytes_;
    std::vector<Entry> entries_;
    std::string problem_;
  };

  // Reads descriptor `fd` (not owned) with `workers` parsing threads (at
  // least 1), checking entries with `check` (with sorted input: `sorted`).
  ParsedLines(int fd, bool hex, bool sorted, const CheckFunction& check,
              int workers);
  ~ParsedLines();

  // The next batch in input order, valid until the next call; null at the
  // end of the input, after a read error (read_errno()) or when a read was
  // interrupted by a signal.
  const Batch* Next();

  // The errno of the failed read, or 0.
  int read_errno() const { return read_errno_; }

 private:
  struct Piece {
    std::string text;
    Batch batch;
    bool parsed = false;
  };

  // Reads once into the carried text and hands the complete lines on as a
  // piece; false when the read ended the input (end, error or signal).
  bool ReadPiece();
  // Hands `text` on to the workers.
  void Submit(std::string* text);
  // Whether the descriptor has bytes (or its end) to read at once.
  bool Readable() const;
  void Run();

  const int fd_;
  const bool hex_;
  const bool sorted_;
  const CheckFunction check_;
  const size_t max_pieces_;
  std::string carry_;  // The incomplete last line read so far.
  bool ended_ = false;
  int read_errno_ = 0;
  std::unique_ptr<Piece> current_;  // The batch last handed back.
  // Pieces handed back, whose buffers the next pieces reuse.
  std::vector<std::unique_ptr<Piece>> free_;
  std::unique_ptr<char[]> buffer_;  // What one read reads into.

  std::mutex mu_;
  std::condition_variable work_;               // A piece to parse, or stop.
  std::condition_variable parsed_;             // A piece parsed.
  std::deque<std::unique_ptr<Piece>> pieces_;  // In input order.
  size_t next_to_parse_ = 0;                   // Index into pieces_.
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sstable_tool

#endif  // TOOLS_PARSED_LINES_H_
