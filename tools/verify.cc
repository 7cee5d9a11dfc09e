// The checks behind `sstable verify`.

#include <string>

#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/public/types.h"
#include "tools/commands.h"
#include "tools/table_layout.h"
#include "tools/text_format.h"

namespace sstable_tool {

namespace {

// The trailer's format version of every table of this layout.
const int kFormatVersion = 1;

// Makes one pass over an opened table, printing each problem as it is found and carrying on, so
// that one run can report several. Blocks must be visited in index order, because last_key_ and
// the running sums carry over from one block to the next. Nothing resets the counters, so an
// object is good for a single Run.
class Verifier {
 public:
  // Keeps a reference to the table and the bare stream: both must outlive this object, and the
  // caller closes the stream.
  Verifier(const TableLayout& table, FILE* out) : t_(table), out_(out) {}

  // Runs every check; returns the number of problems.
  int Run() {
    CheckLayout();
    // Checksums cover the stored bytes, so this pass needs no codec and still runs when the blocks
    // cannot be decoded.
    const bool checksums = CheckChecksums();
    const bool bloom = LoadBloom();
    // Without a usable codec the totals are skipped too: the sums would still be zero and would
    // disagree with any table that has entries. The problem counted by CodecUsable already makes
    // the run fail.
    if (CodecUsable()) {
      for (size_t i = 0; i < t_.index().size(); ++i) {
        CheckBlock(static_cast<int>(i));
      }
      CheckTotals();
    }
    // However many keys the filter rules out, they count as one problem, reported after all blocks
    // were read.
    if (ruled_out_ > 0) {
      Problem("bloom filter rules out " + std::to_string(ruled_out_) +
              " key(s) the table holds");
    }
    if (problems_ == 0) {
      fprintf(out_, "OK: %lld entries in %zu data blocks, %s%s\n", entries_,
              t_.index().size(),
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
  // `block` must be a valid position in the index, since the offset printed is looked up there.
  void BlockProblem(int block, const std::string& message) {
    fprintf(out_, "block %d at offset %lld: %s\n", block,
            static_cast<long long>(t_.index()[block].offset), message.c_str());
    ++problems_;
  }
  // The added quotes make an empty key visible as "".
  static std::string Escaped(base::StringPiece bytes) {
    std::string out = "\"";
    AppendEscaped(bytes, &out);
    return out + "\"";
  }

  // Checks every stored block against the table's block checksums. False
  // when the table carries none.
  bool CheckChecksums() {
    const std::string* value =
        file::sstable::FindBlockChecksums(t_.file_info().user_items);
    if (value == nullptr) return false;
    file::sstable::BlockChecksums sums;
    const size_t blocks = t_.index().size();
    const file::Status parsed = sums.Parse(*value, blocks);
    if (!parsed.ok()) {
      Problem(parsed.message());
      // True although nothing was compared: the table does carry checksums, and the problem just
      // counted keeps Run from printing that they match.
      return true;
    }
    std::string stored, error;
    for (size_t i = 0; i < blocks; ++i) {
      const int block = static_cast<int>(i);
      if (t_.StoredSize(block) < 0) continue;  // reported by CheckLayout
      // A failed read or a mismatch does not end the loop, so later blocks are still compared.
      if (!t_.ReadStored(block, &stored, &error)) {
        BlockProblem(block, "cannot read the stored block: " + error);
      } else if (!sums.Matches(i, stored.data(), stored.size())) {
        BlockProblem(block,
                     "checksum mismatch: the stored bytes are not "
                     "those the table was written with");
      }
    }
    return true;
  }

  // Takes the table's Bloom filter, which every key read must pass. False
  // when the table carries none or it is damaged (a problem).
  bool LoadBloom() {
    const std::string* value =
        file::sstable::FindBloomFilter(t_.file_info().user_items);
    if (value == nullptr) return false;
    const file::Status parsed = bloom_.Parse(*value);
    if (parsed.ok()) return true;
    Problem("bloom filter: damaged (readers refuse the table): " +
            parsed.message());
    return false;
  }

  bool CodecUsable() {
    const file::Status codec = t_.CheckCodec();
    if (codec.ok()) return true;
    Problem(codec.message() + "; data blocks not checked");
    return false;
  }

  // Index and trailer agree, blocks tile the data area from offset 0.
  void CheckLayout() {
    const auto& index = t_.index();
    const TrailerFields& tr = t_.trailer();
    // Another version is reported but does not stop the remaining checks.
    if (tr.version != kFormatVersion) {
      Problem("unknown format version " + std::to_string(tr.version) +
              " (this library writes version " +
              std::to_string(kFormatVersion) + ")");
    }
    if (static_cast<size_t>(tr.data_index_count) != index.size()) {
      Problem("trailer data index count " +
              std::to_string(tr.data_index_count) + " but the index holds " +
              std::to_string(index.size()) + " entries");
    }
    // Must come before the access to index[0]. A table without blocks is accepted as long as its
    // trailer records no entries.
    if (index.empty()) {
      if (tr.entry_count != 0) Problem("entries recorded but no data blocks");
      return;
    }
    if (index[0].offset != 0) BlockProblem(0, "first block not at offset 0");
    for (size_t i = 0; i < index.size(); ++i) {
      // Only the status is used; offset and length are there to satisfy the call.
      int64 offset, length;
      const file::Status range =
          t_.StoredRange(static_cast<int>(i), &offset, &length);
      if (!range.ok()) BlockProblem(static_cast<int>(i), range.message());
    }
  }

  // Decodes one block and adds its items to the running sums that CheckTotals compares later.
  void CheckBlock(int block) {
    const IndexEntry& entry = t_.index()[block];
    std::string bytes, error;
    if (t_.StoredSize(block) < 0) return;  // reported by CheckLayout
    if (!t_.ReadBlock(block, &bytes, &error)) {
      BlockProblem(block, error);
      // Keeps CheckTotals from reporting a shortfall that only repeats this failure.
      all_read_ = false;
      return;
    }
    // Adds the size really decoded, not the one in the index. If the index says 27 for a block of
    // 28 bytes, that is one problem here and the trailer's total of 28 still agrees.
    uncompressed_ += bytes.size();
    if (static_cast<long long>(bytes.size()) != entry.uncompressed_size) {
      BlockProblem(block, "decoded size " + std::to_string(bytes.size()) +
                              " but the index says " +
                              std::to_string(entry.uncompressed_size));
    }
    if (bytes.empty()) return;  // the empty block of an empty table
    long long items = 0;
    auto check_item = [&](base::StringPiece key, base::StringPiece value,
                          size_t offset) {
      // The increment both counts the item and singles out the block's first one, whose key the
      // index entry must repeat.
      if (items++ == 0 && key != base::StringPiece(entry.first_key)) {
        BlockProblem(block, "index key " + Escaped(entry.first_key) +
                                " differs from the block's first key " +
                                Escaped(key));
      }
      // The previous key may come from an earlier block, so order is checked across block borders
      // too. Equal keys pass. have_last_ tells "no key yet" from an empty previous key.
      if (have_last_ && key.compare(last_key_) < 0) {
        BlockProblem(block, "key " + Escaped(key) + " at block offset " +
                                std::to_string(offset) +
                                " is smaller than the previous key " +
                                Escaped(last_key_));
      }
      if (!bloom_.MayContain(key)) ++ruled_out_;
      // Copied, because the next block compares against it after this block's bytes are gone. It
      // is updated even after an order problem, so keys a, z, b, c give one report, at b.
      last_key_.assign(key.data(), key.size());
      have_last_ = true;
      key_bytes_ += key.size();
      value_bytes_ += value.size();
    };
    if (!ForEachBlockItem(bytes, check_item, &error)) {
      BlockProblem(block, error);
      all_read_ = false;
    }
    // Also reached when the walk failed midway; the items seen before the damage are counted.
    entries_ += items;
  }

  // Entry count, averages, last key and byte total against the trailer and
  // the file info. A pair with an empty key and an empty value is counted
  // by the builders but not stored; such pairs add nothing to the key and
  // value totals, so the averages still agree when they explain the gap.
  void CheckTotals() {
    if (!all_read_) return;  // counts are meaningless with missing blocks
    const TrailerFields& tr = t_.trailer();
    const FileInfoFields& fi = t_.file_info();
    if (uncompressed_ != tr.total_uncompressed_bytes) {
      Problem("blocks hold " + std::to_string(uncompressed_) +
              " uncompressed bytes but the trailer says " +
              std::to_string(tr.total_uncompressed_bytes));
    }
    const long long recorded = tr.entry_count;
    // The order of the branches matters: surplus entries are an error whatever the averages say,
    // and a shortfall is excused only once the averages agree. Division truncates, as in 2 key
    // bytes / 3 recorded = 0, which disagrees with a stored average of 1 but agrees with 0.
    // Testing recorded > 0 first avoids dividing by zero.
    if (entries_ > recorded) {
      Problem("read " + std::to_string(entries_) +
              " entries but the trailer records " + std::to_string(recorded));
    } else if (recorded > 0 && (key_bytes_ / recorded != fi.avg_key_len ||
                                value_bytes_ / recorded != fi.avg_value_len)) {
      Problem("average key/value length " + std::to_string(fi.avg_key_len) +
              "/" + std::to_string(fi.avg_value_len) +
              " disagrees with the entries read (" + std::to_string(entries_) +
              " of " + std::to_string(recorded) + " recorded)");
    } else if (entries_ < recorded) {
      // Printed as a note without touching problems_, so the table can still be OK.
      fprintf(out_,
              "note: %lld recorded entries with an empty key and value "
              "are not stored\n",
              recorded - entries_);
    }
    // Skipped when no item was read, as there is then no key to compare with.
    if (have_last_ && fi.last_key != last_key_) {
      Problem("file info last key " + Escaped(fi.last_key) +
              " differs from the last key read " + Escaped(last_key_));
    }
  }

  const TableLayout& t_;
  FILE* out_;
  int problems_ = 0;
  // Cleared when a block fails to decode or its items cannot be walked to the end.
  bool all_read_ = true;
  bool have_last_ = false;
  std::string last_key_;
  long long entries_ = 0;
  // Sums over the items read, divided by the trailer's entry count to check the averages in the
  // file info.
  long long key_bytes_ = 0;
  long long value_bytes_ = 0;
  long long uncompressed_ = 0;
  file::sstable::BloomFilter bloom_;
  // Keys read from the blocks that the filter says are absent.
  long long ruled_out_ = 0;
};

}  // namespace

// Returns -1 with *error set when the table cannot be opened, otherwise the number of problems, 0
// meaning none. Problems found by the checks go to `out` and leave *error alone, so callers must
// tell a negative result from a positive one.
int VerifyTable(const std::string& path, FILE* out, std::string* error) {
  if (!CheckInputFile(path, error)) return -1;
  TableLayout table;
  if (!table.Open(path, error)) {
    *error = path + ": " + *error;
    return -1;
  }
  return Verifier(table, out).Run();
}

}  // namespace sstable_tool
