// Table lists and patterns for get, scan, info and verify.

#include "tools/table_list.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "file/file_enumerator.h"
#include "file/sstable/public/types.h"
#include "tools/commands.h"

namespace sstable_tool {

namespace {

bool HasWildcard(const std::string& piece) {
  return piece.find_first_of("*?[") != std::string::npos;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\v\f\r";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string MetaOf(const std::string& path, const char* key) {
  std::string value;
  file::SSTable::GetMetaData(path, key, &value);
  return value;
}

// True when `path` names an existing file of any kind.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Appends the table files that `pattern` matches, never unfinished ones.
// The file layer takes the directory part literally; "" would match
// nothing, so a bare name pattern means the current directory. False with
// a reason in *error when nothing matches.
bool ExpandPattern(const std::string& pattern, std::vector<std::string>* paths,
                   std::string* error) {
  const bool bare = pattern.find('/') == std::string::npos;
  std::vector<std::string> matched;
  file::MatchTableFiles(bare ? "./" + pattern : pattern, &matched);
  if (matched.empty()) {
    *error = "no file matches " + pattern;
    return false;
  }
  for (const std::string& m : matched) {
    paths->push_back(bare ? m.substr(2) : m);
  }
  return true;
}

// Names each file that `view` dropped on standard error; their number.
size_t ReportDropped(const file::MergedSSTable& view) {
  std::vector<std::string> dropped;
  view.GetDroppedPaths(&dropped);
  for (const std::string& path : dropped) {
    fprintf(stderr,
            "sstable: %s: dropped: set %s already has a table for shard %s\n",
            path.c_str(), MetaOf(path, file::sstable::kSSTableSetID).c_str(),
            MetaOf(path, file::sstable::kShardID).c_str());
  }
  return dropped.size();
}

}  // namespace

bool ExpandTableList(const std::string& list, std::vector<std::string>* paths,
                     std::string* error) {
  paths->clear();
  if (Exists(list)) {  // one file, whatever its name holds
    paths->push_back(list);
    return true;
  }
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const std::string raw = list.substr(begin, end - begin);
    begin = end + 1;
    const std::string piece = Exists(raw) ? raw : Trim(raw);
    if (piece.empty()) continue;
    if (!HasWildcard(piece) || Exists(piece)) {
      paths->push_back(piece);
      continue;
    }
    if (!ExpandPattern(piece, paths, error)) return false;
  }
  if (paths->empty()) *error = "no table named";
  return !paths->empty();
}

file::SSTable* OpenTables(const std::string& list, std::string* error) {
  std::vector<std::string> paths;
  if (!ExpandTableList(list, &paths, error)) return nullptr;
  if (paths.size() == 1) return OpenTable(paths[0], error);
  return OpenView(paths, error);
}

file::MergedSSTable* OpenView(const std::vector<std::string>& paths,
                              std::string* error, size_t* dropped) {
  for (const std::string& path : paths) {
    std::unique_ptr<file::SSTable> table(OpenTable(path, error));
    if (!table) return nullptr;
    if (table->EntryCount() == 0) {
      *error = path + ": holds no entries (a merged view refuses empty tables)";
      return nullptr;
    }
  }
  std::unique_ptr<file::MergedSSTable> view(new file::MergedSSTable);
  if (!view->Open(paths, file::SSTable::ON_DISK, false)) {
    *error = "the " + std::to_string(paths.size()) +
             " tables do not form one view (shard sets that disagree on "
             "policy or shard count?); run with --verbose for details";
    return nullptr;
  }
  const size_t count = ReportDropped(*view);
  if (dropped != nullptr) *dropped = count;
  return view.release();
}

void PrintSets(const file::MergedSSTable& view, FILE* out) {
  std::vector<std::string> paths;
  view.GetPaths(&paths);
  // Set id -> (shard id text, path); the tables without id sort first.
  std::map<std::string, std::multimap<int, std::string> > sets;
  for (const std::string& path : paths) {
    const std::string shard = MetaOf(path, file::sstable::kShardID);
    sets[MetaOf(path, file::sstable::kSSTableSetID)].emplace(
        shard.empty() ? -1 : atoi(shard.c_str()), path);
  }
  fprintf(out, "tables:                  %zu in %zu set(s), %lld entries\n",
          paths.size(), sets.size(),
          static_cast<long long>(view.TotalEntryCount()));
  for (const auto& set : sets) {
    const std::string& first = set.second.begin()->second;
    if (set.first.empty()) {
      fprintf(out, "tables without set id (every lookup asks each):\n");
    } else {
      fprintf(out, "set %s: policy %s, %s shard(s)\n", set.first.c_str(),
              MetaOf(first, file::sstable::kShardPolicy).c_str(),
              MetaOf(first, file::sstable::kShardTotalNum).c_str());
    }
    for (const auto& table : set.second) {
      int count = 0;
      file::SSTable::GetEntryCount(table.second, &count);
      if (set.first.empty()) {
        fprintf(out, "  %s: %d entries\n", table.second.c_str(), count);
      } else {
        fprintf(out, "  shard %d: %s: %d entries\n", table.first,
                table.second.c_str(), count);
      }
    }
  }
}

}  // namespace sstable_tool
