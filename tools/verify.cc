// The checks behind `sstable verify`. The table is opened and its blocks are
// read, checked and parsed by the library (TableExaminer), so a block fails
// here exactly where a reader fails; the checks on top are the ones no
// reader makes: key order, index keys, sizes and totals.

#include <memory>
#include <string>

#include "file/sstable/internal/table_examiner.h"
#include "tools/commands.h"
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

using file::sstable::DataBlock;
using file::sstable::FileInfo;
using file::sstable::FileTrailer;
using file::sstable::TableExaminer;

class Verifier {
 public:
  Verifier(const TableExaminer& table, FILE* out) : t_(table), out_(out) {}

  // Runs every check; returns the number of problems.
  int Run() {
    CheckLayout();
    const bool checksums = CheckChecksums();
    const bool bloom = CheckBloom();
    if (CodecUsable()) {
      for (int i = 0; i < t_.index().GetBlockSize(); ++i) CheckBlock(i);
      CheckTotals();
    }
    if (ruled_out_ > 0) {
      Problem("bloom filter rules out " + std::to_string(ruled_out_) +
              " key(s) the table holds");
    }
    if (problems_ == 0) {
      fprintf(out_, "OK: %lld entries in %d data blocks, %s%s\n", entries_,
              t_.index().GetBlockSize(),
              checksums ? "block checksums match"
                        : "no block checksums in this table",
              bloom ? ", bloom filter admits every key" : "");
    } else {
      fprintf(out_, "FAILED: %d problem(s)\n", problems_);
    }
    return problems_;
  }

 private:
  void Problem(const std::string& message) {
    fprintf(out_, "table: %s\n", message.c_str());
    ++problems_;
  }
  void BlockProblem(int block, const std::string& message) {
    fprintf(out_, "block %d at offset %lld: %s\n", block,
            static_cast<long long>(t_.index().GetOffset(block)),
            message.c_str());
    ++problems_;
  }
  static std::string Escaped(base::StringPiece bytes) {
    std::string out = "\"";
    AppendEscaped(bytes, &out);
    return out + "\"";
  }

  // Whether the reader checks every block against the table's checksums
  // (each block read below is); a checksum item that does not fit the
  // index is a problem.
  bool CheckChecksums() {
    if (!t_.checksums().ok()) Problem(t_.checksums().message());
    return t_.checks_checksums();
  }

  // Whether the table's Bloom filter is used: every key read must pass it.
  // A damaged one is a problem.
  bool CheckBloom() {
    if (t_.bloom().ok()) return !t_.filter().empty();
    Problem("bloom filter: damaged (readers refuse the table): " +
            t_.bloom().message());
    return false;
  }

  bool CodecUsable() {
    if (t_.codec().ok()) return true;
    Problem(t_.codec().message() + "; data blocks not checked");
    return false;
  }

  // Index and trailer agree, blocks tile the data area from offset 0.
  void CheckLayout() {
    const FileTrailer& tr = t_.trailer();
    const int blocks = t_.index().GetBlockSize();
    if (tr.version() != FileTrailer::kCurrentVersion) {
      Problem("unknown format version " + std::to_string(tr.version()) +
              " (this library writes version " +
              std::to_string(FileTrailer::kCurrentVersion) + ")");
    }
    if (tr.data_index_count() != blocks) {
      Problem("trailer data index count " +
              std::to_string(tr.data_index_count()) + " but the index holds " +
              std::to_string(blocks) + " entries");
    }
    if (blocks == 0) {
      if (tr.entry_count() != 0) Problem("entries recorded but no data blocks");
      return;
    }
    if (t_.index().GetOffset(0) != 0) {
      BlockProblem(0, "first block not at offset 0");
    }
    for (int i = 0; i < blocks; ++i) {
      int64 offset, length;
      const file::Status range = t_.StoredRange(i, &offset, &length);
      if (!range.ok()) BlockProblem(i, range.message());
    }
  }

  void CheckBlock(int block) {
    int64 offset, length;
    if (!t_.StoredRange(block, &offset, &length).ok()) {
      return;  // reported by CheckLayout
    }
    const int32 indexed_size = t_.index().GetDataSize(block);
    // The one empty block a streaming build writes for an empty table.
    if (length == 0 && t_.trailer().entry_count() == 0) {
      if (indexed_size != 0) {
        BlockProblem(block, "decoded size 0 but the index says " +
                                std::to_string(indexed_size));
      }
      return;
    }
    std::unique_ptr<DataBlock> parsed;
    const file::Status read = t_.ReadBlock(block, &parsed);
    if (!read.ok()) {
      BlockProblem(block, read.message());
      all_read_ = false;
      return;
    }
    const size_t size = parsed->parsed().data_size();
    uncompressed_ += size;
    if (static_cast<long long>(size) != indexed_size) {
      BlockProblem(block, "decoded size " + std::to_string(size) +
                              " but the index says " +
                              std::to_string(indexed_size));
    }
    CheckItems(block, *parsed);
  }

  // Key order across the table, the index key, the filter and the totals.
  void CheckItems(int block, const DataBlock& parsed) {
    const std::string& first_key = t_.index().GetKey(block);
    const char* const base = parsed.parsed().data();
    for (int i = 0; i < parsed.GetDataItemSize(); ++i) {
      const base::StringPiece key = parsed.KeyPiece(i);
      const base::StringPiece value = parsed.ValuePiece(i);
      if (i == 0 && key != base::StringPiece(first_key)) {
        BlockProblem(block, "index key " + Escaped(first_key) +
                                " differs from the block's first key " +
                                Escaped(key));
      }
      if (have_last_ && key.compare(last_key_) < 0) {
        // The item's header lies 8 bytes before its key.
        BlockProblem(block, "key " + Escaped(key) + " at block offset " +
                                std::to_string(key.data() - 8 - base) +
                                " is smaller than the previous key " +
                                Escaped(last_key_));
      }
      if (!t_.filter().MayContain(key)) ++ruled_out_;
      last_key_.assign(key.data(), key.size());
      have_last_ = true;
      key_bytes_ += key.size();
      value_bytes_ += value.size();
    }
    entries_ += parsed.GetDataItemSize();
  }

  // Entry count, averages, last key and byte total against the trailer and
  // the file info. A pair with an empty key and an empty value is counted
  // by the builders but not stored; such pairs add nothing to the key and
  // value totals, so the averages still agree when they explain the gap.
  void CheckTotals() {
    if (!all_read_) return;  // counts are meaningless with missing blocks
    const FileTrailer& tr = t_.trailer();
    const FileInfo& fi = t_.file_info();
    if (uncompressed_ != tr.total_uncompressed_bytes()) {
      Problem("blocks hold " + std::to_string(uncompressed_) +
              " uncompressed bytes but the trailer says " +
              std::to_string(tr.total_uncompressed_bytes()));
    }
    const long long recorded = tr.entry_count();
    if (entries_ > recorded) {
      Problem("read " + std::to_string(entries_) +
              " entries but the trailer records " + std::to_string(recorded));
    } else if (recorded > 0 &&
               (key_bytes_ / recorded != fi.avg_key_len() ||
                value_bytes_ / recorded != fi.avg_value_len())) {
      Problem("average key/value length " + std::to_string(fi.avg_key_len()) +
              "/" + std::to_string(fi.avg_value_len()) +
              " disagrees with the entries read (" + std::to_string(entries_) +
              " of " + std::to_string(recorded) + " recorded)");
    } else if (entries_ < recorded) {
      fprintf(out_,
              "note: %lld recorded entries with an empty key and value "
              "are not stored\n",
              recorded - entries_);
    }
    if (have_last_ && fi.last_key() != last_key_) {
      Problem("file info last key " + Escaped(fi.last_key()) +
              " differs from the last key read " + Escaped(last_key_));
    }
  }

  const TableExaminer& t_;
  FILE* out_;
  int problems_ = 0;
  bool all_read_ = true;
  bool have_last_ = false;
  std::string last_key_;
  long long entries_ = 0;
  long long key_bytes_ = 0;
  long long value_bytes_ = 0;
  long long uncompressed_ = 0;
  // Keys read from the blocks that the filter says are absent.
  long long ruled_out_ = 0;
};

}  // namespace

bool OpenForReport(const std::string& path, TableExaminer* table,
                   std::string* error) {
  if (!CheckInputFile(path, error)) return false;
  const file::Status status = table->Open(path);
  if (!status.ok()) *error = status.message();
  return status.ok();
}

int VerifyOpened(const TableExaminer& table, FILE* out) {
  return Verifier(table, out).Run();
}

int VerifyTable(const std::string& path, FILE* out, std::string* error) {
  TableExaminer table;
  if (!OpenForReport(path, &table, error)) return -1;
  return VerifyOpened(table, out);
}

}  // namespace sstable_tool
