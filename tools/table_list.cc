// Table lists and patterns for get, scan, info and verify.

#include "tools/table_list.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <utility>

#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/types.h"
#include "tools/commands.h"
#include "tools/text_format.h"
#include "util/sharding/key_range_sharding.h"

namespace sstable_tool {

namespace {

// Names each file that `view` dropped on standard error; their number.
size_t ReportDropped(const file::MergedSSTable& view) {
  std::vector<std::string> dropped;
  std::vector<std::pair<std::string, std::string> > shards;
  view.GetDroppedPaths(&dropped);
  view.GetDroppedShards(&shards);
  for (size_t i = 0; i < dropped.size(); ++i) {
    fprintf(stderr,
            "sstable: %s: dropped: set %s already has a table for shard %s\n",
            dropped[i].c_str(), shards[i].first.c_str(),
            shards[i].second.c_str());
  }
  return dropped.size();
}

}  // namespace

bool ExpandTableList(const std::string& list, std::vector<std::string>* paths,
                     std::string* error) {
  const file::Status status = file::sstable::ExpandTableList(list, paths);
  if (!status.ok()) *error = status.message();
  return status.ok();
}

bool ExpandTableLists(const std::vector<std::string>& lists,
                      std::vector<std::string>* paths, std::string* error) {
  const file::Status status = file::sstable::ExpandTableLists(lists, paths);
  if (!status.ok()) *error = status.message();
  return status.ok();
}

file::SSTable* OpenTables(const std::string& list, std::string* error) {
  std::vector<std::string> paths;
  if (!ExpandTableList(list, &paths, error)) return nullptr;
  if (paths.size() != 1) {
    file::MergedSSTable* view = OpenView(paths, error);
    if (view != nullptr) WarnHalfReplacedSets(*view);
    return view;
  }
  // The library opens the manifest of a published set as the set it names
  // (opening no shard yet).
  return OpenTable(paths[0], error);
}

namespace {

// The view of what OpenTables or MergeTables gave (`status`, *table) for
// `count` tables, naming what it dropped; null with *error otherwise.
file::MergedSSTable* ViewOf(const file::Status& status, size_t count,
                            std::unique_ptr<file::SSTable> table,
                            std::string* error, size_t* dropped) {
  if (!status.ok()) {
    // A file that cannot be read is named as it is; a table that does not
    // fit the view's sets says so.
    *error = status.IsInvalidArgument()
                 ? "the " + std::to_string(count) +
                       " tables do not form one view: " + status.message()
                 : status.message();
    return nullptr;
  }
  std::unique_ptr<file::MergedSSTable> view(
      static_cast<file::MergedSSTable*>(table.release()));
  const size_t n = ReportDropped(*view);
  if (dropped != nullptr) *dropped = n;
  return view.release();
}

}  // namespace

file::MergedSSTable* OpenView(const std::vector<std::string>& paths,
                              std::string* error, size_t* dropped) {
  // One open per table: the library's view opens and checks each.
  std::unique_ptr<file::SSTable> table;
  const file::Status status =
      file::sstable::OpenTables(paths, file::SSTable::ON_DISK, false, &table);
  return ViewOf(status, paths.size(), std::move(table), error, dropped);
}

file::MergedSSTable* MergeView(
    std::vector<std::unique_ptr<file::SSTable> > tables, std::string* error,
    size_t* dropped) {
  const size_t count = tables.size();
  std::unique_ptr<file::SSTable> table;
  const file::Status status =
      file::sstable::MergeTables(std::move(tables), false, &table);
  return ViewOf(status, count, std::move(table), error, dropped);
}

std::string HalfReplacedLine(const file::PatternSetFinding& finding) {
  if (finding.set_ids.size() < 2) return "";
  std::string ids;
  for (const std::string& id : finding.set_ids) {
    ids += (ids.empty() ? "" : " and ") + id;
  }
  char count[16];
  snprintf(count, sizeof(count), "%05d", finding.count);
  // The pattern of any shard of the count (five marks, spelt out so that
  // no trigraph appears in the source).
  return finding.prefix + "-" + std::string(5, '?') + "-of-" + count +
         " holds files of sets " + ids + " (a half-replaced set)";
}

int WarnHalfReplacedSets(const file::MergedSSTable& view) {
  std::vector<std::pair<std::string, std::string> > set_ids;
  view.GetSetIds(&set_ids);
  int found = 0;
  for (const file::PatternSetFinding& f : file::ExaminePatternSets(set_ids)) {
    const std::string line = HalfReplacedLine(f);
    if (line.empty()) continue;
    fprintf(stderr, "sstable: warning: %s\n", line.c_str());
    ++found;
  }
  return found;
}

namespace {

// ", keys [FROM, TO)" of shard `shard` of a key-range set with `points`
// (escaped; "(first)" and "(last)" where the range has no bound).
std::string RangeOf(const std::vector<std::string>& points, int shard) {
  if (shard < 0 || static_cast<size_t>(shard) > points.size()) return "";
  std::string text = ", keys [";
  if (shard == 0) {
    text += "(first)";
  } else {
    AppendEscaped(points[shard - 1], &text);
  }
  text += ", ";
  if (static_cast<size_t>(shard) == points.size()) {
    text += "(last)]";
  } else {
    AppendEscaped(points[shard], &text);
    text += ")";
  }
  return text;
}

}  // namespace

void PrintSets(const file::MergedSSTable& view, FILE* out) {
  std::vector<const file::SSTable*> tables;
  view.GetTables(&tables);
  // Set id -> (shard id, table); the tables without id sort first.
  std::map<std::string, std::multimap<int, const file::SSTable*> > sets;
  for (const file::SSTable* table : tables) {
    const std::string shard = table->GetMetaData(file::sstable::kShardID);
    sets[table->GetMetaData(file::sstable::kSSTableSetID)].emplace(
        shard.empty() ? -1 : atoi(shard.c_str()), table);
  }
  fprintf(out, "tables:                  %zu in %zu set(s), %lld entries\n",
          tables.size(), sets.size(),
          static_cast<long long>(view.TotalEntryCount()));
  for (const auto& set : sets) {
    const file::SSTable& first = *set.second.begin()->second;
    const std::string policy = first.GetMetaData(file::sstable::kShardPolicy);
    if (set.first.empty()) {
      fprintf(out, "tables without set id (every lookup asks each):\n");
    } else {
      fprintf(out, "set %s: policy %s, %s shard(s)\n", set.first.c_str(),
              policy.c_str(),
              first.GetMetaData(file::sstable::kShardTotalNum).c_str());
    }
    // A key-range set's split points give each shard's range.
    std::vector<std::string> points;
    const bool ranges =
        policy == util::KeyRangeSharding::kName &&
        util::KeyRangeSharding::DecodeSplitPoints(
            first.GetMetaData(util::KeyRangeSharding::kSplitPointsKey),
            &points);
    for (const auto& shard : set.second) {
      const std::string path = shard.second->GetPath();
      const int count = shard.second->EntryCount();
      if (set.first.empty()) {
        fprintf(out, "  %s: %d entries\n", path.c_str(), count);
      } else {
        fprintf(out, "  shard %d: %s: %d entries%s\n", shard.first,
                path.c_str(), count,
                ranges ? RangeOf(points, shard.first).c_str() : "");
      }
    }
  }
}

}  // namespace sstable_tool
