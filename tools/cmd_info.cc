// `sstable info` and `sstable verify`.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/table_examiner.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/set_manifest.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/types.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/table_list.h"
#include "tools/text_format.h"
#include "util/sharding/key_range_sharding.h"

namespace sstable_tool {

namespace {

// Reports on tables and checks them, for one file, a list of files or a published set. Both
// commands expand their argument into paths first, and the number of paths, together with a
// manifest item in a single table, selects the route. For a single ordinary table, a TableExaminer
// is opened once and handed to the print or check functions, which read its trailer, file info and
// index. For a list, the tables are joined into a merged view, and their set ids are examined for
// mixed or incomplete sets. Info treats such findings as warnings, while verify counts mixed sets
// as problems that change the exit status.
const char kInfoUsage[] =
    "usage: sstable info FILE\n"
    "\n"
    "Prints the trailer fields, the codec, the entry count, the file info\n"
    "(average key and value length, comparator, last key), the user\n"
    "metadata, the number of data blocks with the min/median/max of their\n"
    "stored and uncompressed sizes, the compression ratio, and whether the\n"
    "table carries block checksums. Exit status 1 when the library refuses\n"
    "to open the table.\n"
    "\n"
    "FILE may be a comma-separated list of paths and file patterns (t-*):\n"
    "several tables are opened as one merged view and its sets are shown\n"
    "(set id, sharding policy, shard count, each shard's path and entries).\n";

const char kVerifyUsage[] =
    "usage: sstable verify FILE\n"
    "\n"
    "Reads and decodes every data block and checks that keys never decrease\n"
    "within and across blocks, that each index key equals its block's first\n"
    "key, that block sizes and offsets match the index and the trailer, and\n"
    "that the number of entries read agrees with the trailer (pairs with an\n"
    "empty key and an empty value are counted but not stored), that the\n"
    "format version is known, and, when the table carries block checksums,\n"
    "that every stored block matches its checksum (the verdict says whether\n"
    "it carries them). Prints every problem with the block number and its\n"
    "byte offset; exit status 1 when there is any.\n"
    "\n"
    "FILE may be a comma-separated list of paths and file patterns (t-*):\n"
    "each table is checked, then that the tables open as one merged view\n"
    "that keeps every one of them (a second file for a shard of one set is\n"
    "dropped by the view: it is named, and the verdict is FAILED).\n";

using file::sstable::FileInfo;
using file::sstable::FileTrailer;
using file::sstable::TableExaminer;

std::string Escaped(const std::string& bytes) {
  std::string out;
  AppendEscaped(bytes, &out);
  return out;
}

// "min / median / max" of `values` (sorted in place).
std::string Spread(std::vector<long long>* values) {
  // An empty table has no blocks, and front and back may not be called on an empty vector.
  if (values->empty()) return "-";
  std::sort(values->begin(), values->end());
  return std::to_string(values->front()) + " / " +
         std::to_string((*values)[values->size() / 2]) + " / " +
         std::to_string(values->back());
}

// Prints the block counts and sizes. False, printing nothing, with the
// library's reason in *error when a block's range lies outside the file
// (its stored size would be meaningless, and the library refuses it too).
// Every range inside the file keeps the totals below the file size.
bool PrintBlockStats(const TableExaminer& t, FILE* out, std::string* error) {
  // Sizes are collected for all blocks before the first line is printed, so a bad range in a late
  // block leaves no half-printed statistics. The totals are summed here too, since Spread later
  // reorders the vectors.
  std::vector<long long> stored, uncompressed;
  long long total_stored = 0, total_uncompressed = 0;
  const int blocks = t.index().GetBlockSize();
  for (int i = 0; i < blocks; ++i) {
    int64 offset, length;
    const file::Status range = t.StoredRange(i, &offset, &length);
    if (!range.ok()) {
      *error = range.message();
      return false;
    }
    stored.push_back(length);
    uncompressed.push_back(t.index().GetDataSize(i));
    total_stored += stored.back();
    total_uncompressed += uncompressed.back();
  }
  fprintf(out, "data blocks:             %d\n", blocks);
  fprintf(out, "block stored size:       %s bytes (min / median / max)\n",
          Spread(&stored).c_str());
  fprintf(out, "block uncompressed size: %s bytes (min / median / max)\n",
          Spread(&uncompressed).c_str());
  fprintf(out, "data bytes:              %lld stored, %lld uncompressed\n",
          total_stored, total_uncompressed);
  // A table without data blocks has zero stored bytes, so the ratio is left out instead of
  // dividing by zero. 3000 uncompressed bytes stored in 1000 print as 3.00.
  if (total_stored > 0) {
    fprintf(out, "compression ratio:       %.2f (uncompressed / stored)\n",
            static_cast<double>(total_uncompressed) / total_stored);
  }
  return true;
}

// Whether the table carries block checksums (the checksums themselves are
// binary and are not printed; `verify` checks them).
void PrintChecksums(const TableExaminer& t, FILE* out) {
  // A null pointer means that the table has no such item, which is reported as "none" and not as
  // damage.
  const std::string* value =
      file::sstable::FindBlockChecksums(t.file_info().meta_items);
  const size_t blocks = t.index().GetBlockSize();
  if (value == nullptr) {
    fprintf(out, "block checksums:         none\n");
    return;
  }
  file::sstable::BlockChecksums sums;
  // The item is parsed against the block count of the index. A failure is only printed here; it
  // does not by itself make the report fail, since PrintOpenedInfo takes its result from other
  // checks.
  const file::Status parsed = sums.Parse(*value, blocks);
  if (parsed.ok()) {
    fprintf(out,
            "block checksums:         XXH3-64 of each of the %zu data "
            "blocks (%s)\n",
            blocks, file::sstable::kBlockChecksumsKey);
  } else {
    fprintf(out, "block checksums:         damaged: %s\n",
            parsed.message().c_str());
  }
}

// The table's Bloom filter, when it carries one.
void PrintBloom(const TableExaminer& t, FILE* out) {
  const std::string* value =
      file::sstable::FindBloomFilter(t.file_info().meta_items);
  // Unlike the checksums, a missing filter prints no line at all.
  if (value == nullptr) return;
  file::sstable::BloomFilter filter;
  const file::Status parsed = filter.Parse(*value);
  if (!parsed.ok()) {
    fprintf(out, "bloom filter:            damaged: %s\n",
            parsed.message().c_str());
    return;
  }
  const int entries = t.trailer().entry_count();
  fprintf(out, "bloom filter:            %llu bytes, %d probes, ",
          static_cast<unsigned long long>(filter.bit_count() / 8),
          filter.probes());
  // Guards the division for a table without entries. A filter of 1000000 bits over 100000 entries
  // prints 125000 bytes and 10.0 bits per entry.
  if (entries > 0) {
    fprintf(out, "%.1f bits per entry ",
            static_cast<double>(filter.bit_count()) / entries);
  }
  fprintf(out, "(%s)\n", file::sstable::kBloomFilterKey);
}

// A shard of a key-range set: its range, from the split points it carries
// (the item itself is binary and is not printed among the metadata).
const std::string* PrintKeyRange(const TableExaminer& t, FILE* out) {
  const std::string* item = nullptr;
  std::string shard_text;
  // The entries must be bound by reference: the address of a copy would dangle after the loop and
  // match nothing in PrintMetadata. The loop runs to the end, so of several items with the same
  // key the last one counts.
  for (const auto& entry : t.file_info().meta_items) {
    if (entry.first == util::KeyRangeSharding::kSplitPointsKey) {
      item = &entry.second;
    }
    if (entry.first == file::sstable::kShardID) shard_text = entry.second;
  }
  if (item == nullptr) return nullptr;
  std::vector<std::string> points;
  const int shard = atoi(shard_text.c_str());
  // Decoding comes first because it fills points, which the last test needs. N split points
  // separate N + 1 shards, so a shard number equal to points.size() is valid and means the last
  // shard. The negative test must precede the cast, which would turn -1 into a huge number.
  if (!util::KeyRangeSharding::DecodeSplitPoints(*item, &points) || shard < 0 ||
      static_cast<size_t>(shard) > points.size()) {
    fprintf(out, "key range:               damaged split points (%s)\n",
            util::KeyRangeSharding::kSplitPointsKey);
    // The damaged item is returned as well, so that its binary content is not printed among the
    // metadata.
    return item;
  }
  // A shard holds the keys from its lower split point up to, but not including, its upper one; the
  // first and last shards are open-ended. With the points g and p, shard 0 prints [(first), g),
  // shard 1 prints [g, p) and shard 2 prints [p, (last)], each of 3 shards.
  fprintf(out, "key range:               [%s, %s of %zu shards (%s)\n",
          shard == 0 ? "(first)" : Escaped(points[shard - 1]).c_str(),
          static_cast<size_t>(shard) == points.size()
              ? "(last)]"
              : (Escaped(points[shard]) + ")").c_str(),
          points.size() + 1, util::KeyRangeSharding::kSplitPointsKey);
  return item;
}

}  // namespace

namespace {

// The trailer and file info part of the report.
void PrintParts(const TableExaminer& t, FILE* out) {
  const FileTrailer& tr = t.trailer();
  const FileInfo& fi = t.file_info();
  fprintf(out, "file:                    %s (%lld bytes)\n", t.path().c_str(),
          static_cast<long long>(t.file_size()));
  fprintf(out, "entries:                 %d\n", tr.entry_count());
  fprintf(out, "codec:                   %s (%d)\n",
          CodecName(tr.compression_codec()).c_str(), tr.compression_codec());
  fprintf(out, "format version:          %d\n", tr.version());
  fprintf(out,
          "trailer:                 file info offset %lld, data index "
          "offset %lld, data index count %d,\n"
          "                         meta index offset %lld, meta index count "
          "%d, total uncompressed bytes %lld\n",
          static_cast<long long>(tr.file_info_offset()),
          static_cast<long long>(tr.data_index_offset()), tr.data_index_count(),
          static_cast<long long>(tr.meta_index_offset()), tr.meta_index_count(),
          static_cast<long long>(tr.total_uncompressed_bytes()));
  fprintf(out, "average key length:      %d\n", fi.avg_key_len());
  fprintf(out, "average value length:    %d\n", fi.avg_value_len());
  fprintf(out, "comparator:              %s\n",
          Escaped(fi.comparator()).c_str());
  fprintf(out, "last key:                %s\n", Escaped(fi.last_key()).c_str());
}

// The user metadata, without the items shown above.
void PrintMetadata(const TableExaminer& t, const std::string* ranges,
                   FILE* out) {
  const auto& items = t.file_info().meta_items;
  const std::string* sums = file::sstable::FindBlockChecksums(items);
  const std::string* bloom = file::sstable::FindBloomFilter(items);
  // Each special item that was found lowers the count by one, so the number matches the lines
  // printed below: 5 items including checksums and a filter give 3.
  fprintf(out, "metadata:                %zu item(s)\n",
          items.size() - (sums ? 1 : 0) - (bloom ? 1 : 0) - (ranges ? 1 : 0));
  for (const auto& item : items) {
    // Compares addresses and not keys, so exactly the items handled earlier are skipped. A pointer
    // that is null matches no item, so absent ones need no extra test.
    if (&item.second == sums || &item.second == bloom ||
        &item.second == ranges) {
      continue;  // above
    }
    fprintf(out, "  %s = %s\n", Escaped(item.first).c_str(),
            Escaped(item.second).c_str());
  }
}

}  // namespace

bool PrintInfo(const std::string& path, FILE* out, std::string* error) {
  if (!CheckInputFile(path, error)) return false;
  TableExaminer t;
  // The examiner is passed by reference, and all arguments are evaluated before the call begins,
  // so PrintOpenedInfo sees it after Open has run.
  return PrintOpenedInfo(t, t.Open(path), out, error);
}

// Takes an examiner on which Open was already called, together with the status it gave, so RunInfo
// can look for a manifest before anything is printed. A false result does not mean that nothing
// was written: the parts that could be read may already be in out, with the reason in error.
bool PrintOpenedInfo(const TableExaminer& t, const file::Status& opened,
                     FILE* out, std::string* error) {
  const std::string& path = t.path();
  // A damaged data index comes after the parts the report shows first.
  if (t.has_file_info()) PrintParts(t, out);
  if (!opened.ok()) {
    *error = opened.message();
    return false;
  }
  if (!PrintBlockStats(t, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  PrintChecksums(t, out);
  PrintBloom(t, out);
  // PrintKeyRange runs while the arguments are evaluated, so its line appears before the metadata,
  // and its result tells PrintMetadata which item to skip.
  PrintMetadata(t, PrintKeyRange(t, out), out);
  // Asked last, so a table that the library refuses still gets its full report before the command
  // fails.
  const file::Status refusal = t.Refusal();
  if (!refusal.ok()) {
    *error = "the library refuses to open " + refusal.message();
    return false;
  }
  return true;
}

namespace {

// (path, set id) of every table of `view`, the dropped ones included.
std::vector<std::pair<std::string, std::string> > SetIdsOf(
    const file::MergedSSTable& view) {
  std::vector<std::pair<std::string, std::string> > set_ids;
  view.GetSetIds(&set_ids);
  return set_ids;
}

// Prints what the names and set ids of the tables in `set_ids` (path, set
// id) tell about their sets: a
// half-replaced set (files of several set ids under one name, each line
// starting with `fault`) and the shard numbers without a file. Returns
// the number of half-replaced sets.
int PrintPatternFindings(
    const std::vector<std::pair<std::string, std::string> >& set_ids,
    const char* fault, FILE* out) {
  int half_replaced = 0;
  // Each finding describes the files under one name and can lead to both lines below, one for
  // mixed set ids and one for missing shards.
  for (const file::PatternSetFinding& f : file::ExaminePatternSets(set_ids)) {
    const std::string line = HalfReplacedLine(f);
    if (!line.empty()) {
      fprintf(out, "%s%s\n", fault, line.c_str());
      ++half_replaced;
    }
    // Missing shards are reported without the fault prefix and are not added to the return value,
    // so they do not make verify fail.
    if (!f.missing.empty()) {
      std::string list;
      for (int i : f.missing) {
        list += (list.empty() ? "" : ", ") + std::to_string(i);
      }
      fprintf(out,
              "%s-????" "?-of-%05d: shard(s) %s have no file (empty or "
              "lost: a set without a manifest cannot tell)\n",
              f.prefix.c_str(), f.count, list.c_str());
    }
  }
  return half_replaced;
}

// `info NAME` of a published set: its manifest, shard by shard.
int PrintPublished(const std::string& name) {
  file::SetManifest m;
  const file::Status status = file::ReadSetManifest(name, &m);
  if (!status.ok()) return Fail(status.message());
  printf(
      "published set %s: version %lld, set id %lld, policy %s, %zu "
      "shard(s), %lld entries, %lld bytes\n",
      name.c_str(), static_cast<long long>(m.version),
      static_cast<long long>(m.set_id), m.policy.c_str(), m.shards.size(),
      static_cast<long long>(m.entries()), static_cast<long long>(m.bytes()));
  for (size_t i = 0; i < m.shards.size(); ++i) {
    const file::SetManifest::Shard& shard = m.shards[i];
    // An empty shard has only its number to show, so the file, sizes and keys are skipped.
    if (shard.empty) {
      printf("  shard %zu: empty (no entry)\n", i);
      continue;
    }
    std::string first, last;
    AppendEscaped(shard.first_key, &first);
    AppendEscaped(shard.last_key, &last);
    printf("  shard %zu: %s: %lld entries, %lld bytes, keys %s to %s\n", i,
           shard.file.c_str(), static_cast<long long>(shard.entries),
           static_cast<long long>(shard.size), first.c_str(), last.c_str());
  }
  return kExitOk;
}

}  // namespace

int RunInfo(int argc, char** argv, int first) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kInfoUsage);
  if (args.positional().size() != 1) return Fail("info wants exactly one FILE");
  std::vector<std::string> paths;
  if (!ExpandTableList(args.positional()[0], &paths, &error)) {
    return Fail(error);
  }
  // The choice depends on the expanded list and not on how the argument was written: a pattern
  // that matches one file gets the single-table report.
  if (paths.size() > 1) {
    std::unique_ptr<file::MergedSSTable> view(OpenView(paths, &error));
    if (!view) return Fail(error);
    PrintSets(*view, stdout);
    // The returned count is ignored on purpose of the exit status: info only warns about a
    // half-replaced set and still succeeds.
    PrintPatternFindings(SetIdsOf(*view), "warning: ", stdout);
    return kExitOk;
  }
  if (!CheckInputFile(paths[0], &error)) return Fail(error);
  TableExaminer table;
  const file::Status opened = table.Open(paths[0]);
  // The manifest of a published set is shown as the set it names.
  if (opened.ok() && !table.GetMetaData(file::kManifestItem).empty()) {
    return PrintPublished(paths[0]);
  }
  if (!PrintOpenedInfo(table, opened, stdout, &error)) return Fail(error);
  return kExitOk;
}

// `verify NAME` of a published set: every shard file of its version is
// there, of its size, with its set items and XXH3 hash.
namespace {

int VerifyPublished(const std::string& name) {
  file::SetManifest manifest;
  file::Status status = file::ReadSetManifest(name, &manifest);
  // The files are checked only when the manifest could be read, and whichever step fails first
  // supplies the message. On success the manifest read above provides the numbers for the OK line.
  if (status.ok()) status = file::VerifyPublishedSet(name, 0);
  if (!status.ok()) {
    printf("FAILED: %s\n", status.message().c_str());
    return kExitFailure;
  }
  printf(
      "OK: published set %s version %lld: %zu shard(s), %lld entries, "
      "every file of its size and hash\n",
      name.c_str(), static_cast<long long>(manifest.version),
      manifest.shards.size(), static_cast<long long>(manifest.entries()));
  return kExitOk;
}

}  // namespace

// Checks the tables one by one, then, for a list, how they fit together. Problems found in a table
// are added up and do not stop the loop, so the remaining tables are still checked; a table that
// cannot be opened ends the command at once.
int RunVerify(int argc, char** argv, int first) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kVerifyUsage);
  if (args.positional().size() != 1) {
    return Fail("verify wants exactly one FILE");
  }
  std::vector<std::string> paths;
  if (!ExpandTableList(args.positional()[0], &paths, &error)) {
    return Fail(error);
  }
  int problems = 0;
  // The tables checked, kept open for the view of a list, and their set
  // ids.
  std::vector<std::unique_ptr<file::SSTable> > tables;
  std::vector<std::pair<std::string, std::string> > set_ids;
  for (const std::string& path : paths) {
    TableExaminer table;
    if (!OpenForReport(path, &table, &error)) return Fail(error);
    // Only a lone path is followed to the published set it names. In a list, a manifest is checked
    // like the other tables.
    if (paths.size() == 1 && !table.GetMetaData(file::kManifestItem).empty()) {
      return VerifyPublished(path);
    }
    if (paths.size() > 1) printf("== %s\n", path.c_str());
    // Recorded before the check and whatever its outcome, so the search for half-replaced sets
    // also covers tables with problems.
    set_ids.emplace_back(path, table.GetMetaData(file::sstable::kSSTableSetID));
    const int found = VerifyOpened(table, stdout);
    problems += found;
    // Tests the count of this table, not the running total, so a good table after a bad one is
    // still taken. The examiner ends with this pass of the loop, so the open table has to be moved
    // out of it now; the empty slot added first receives it.
    if (found == 0 && paths.size() > 1) {
      tables.emplace_back();
      const file::Status taken = table.TakeTable(&tables.back());
      if (!taken.ok()) return Fail(taken.message());
    }
  }
  if (paths.size() > 1) {
    problems += PrintPatternFindings(set_ids, "FAILED: ", stdout);
  }
  // With no problems every path has put its table into the vector, so the view is built from the
  // complete list. After any problem the view is not tried, because tables would be missing from
  // it.
  if (problems == 0 && paths.size() > 1) {
    size_t dropped = 0;
    std::unique_ptr<file::MergedSSTable> view(
        MergeView(std::move(tables), &error, &dropped));
    if (!view) return Fail(error);
    // The view can open and still leave tables out, so a successful merge alone is not enough for
    // the OK line.
    if (dropped > 0) {
      printf("FAILED: the view drops %zu of the %zu tables (named above)\n",
             dropped, paths.size());
      return kExitFailure;
    }
    printf("OK: %zu tables open as one view, %lld entries\n", paths.size(),
           static_cast<long long>(view->TotalEntryCount()));
  }
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace sstable_tool
