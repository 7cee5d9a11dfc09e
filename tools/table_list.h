// Lists of tables for the sstable tool's reading commands: a
// comma-separated list of paths and file patterns, read as one table or,
// with several tables, through the library's merged view.
// Thread-safety: single-threaded command-line code.
#ifndef TOOLS_TABLE_LIST_H_
#define TOOLS_TABLE_LIST_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/sstable.h"

namespace sstable_tool {

// Expands `list`, a comma-separated list of paths and file patterns
// (wildcards in the last path component; a piece without "/" is relative
// to the current directory), into paths in order. An existing file is
// taken literally before any pattern rule: the whole list when it names
// one (so names holding ",", "*" or "[" work), then each piece. Patterns
// never match unfinished tables (file::IsUnfinishedTableName). A plain path
// stays even when it names no file, so that opening it explains why. A
// file reached more than once (the same device and inode) is one table, at
// its first place. False with a reason in *error when a pattern matches
// nothing or the list is empty.
bool ExpandTableList(const std::string& list, std::vector<std::string>* paths,
                     std::string* error);
// ExpandTableList over several lists, in order (a file reached by two is
// one table).
bool ExpandTableLists(const std::vector<std::string>& lists,
                      std::vector<std::string>* paths, std::string* error);

// Opens the tables named by `list`: one table as itself, several as one
// merged view (every table checked first, so that a damaged or empty one
// is named; dropped files are named as OpenView does, half-replaced sets
// as WarnHalfReplacedSets does). Null with a one-line
// reason in *error. Caller owns the result.
file::SSTable* OpenTables(const std::string& list, std::string* error);

// Opens `paths` (two or more) as one merged view, every table checked
// first. Each file the view drops (its shard already taken by an earlier
// file of the same set) is named on standard error; their number goes to
// *dropped when `dropped` is not null. Null with a one-line reason in
// *error. Caller owns the result.
file::MergedSSTable* OpenView(const std::vector<std::string>& paths,
                              std::string* error, size_t* dropped = nullptr);

// As OpenView for tables opened already (two or more), which the view
// takes.
file::MergedSSTable* MergeView(
    std::vector<std::unique_ptr<file::SSTable> > tables, std::string* error,
    size_t* dropped = nullptr);

// "PREFIX-?????-of-NNNNN holds files of sets A and B (a half-replaced
// set)" when `finding` names more than one set id, else empty.
std::string HalfReplacedLine(const file::PatternSetFinding& finding);

// Names on standard error ("sstable: warning: " and HalfReplacedLine) each
// shard name of `view` whose tables carry more than one set id, from the
// set ids the view read as it loaded them; their number.
int WarnHalfReplacedSets(const file::MergedSSTable& view);

// Prints the sets of `view` as the view groups them: the set id, policy and
// shard count of each set and every table's path and entry count.
void PrintSets(const file::MergedSSTable& view, FILE* out);

}  // namespace sstable_tool

#endif  // TOOLS_TABLE_LIST_H_
