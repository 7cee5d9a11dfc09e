// The rules that every front end of the library shares: the sstable tool,
// the extended C interface and, through it, the Python binding. Each rule
// lives here once, so that the front ends cannot drift apart:
//  - which metadata keys a caller may add (CheckMetaKey);
//  - which entries a builder takes (EntryCheck);
//  - which builder a set of choices gets, with one meaning of every memory
//    limit (BuildChoice, NewBuilder);
//  - how a list of paths and file-name patterns becomes table files and is
//    opened (ExpandTableList, ExpandTablePieces, CheckTableFile, OpenTables).
// Failures are file::Status values with a reason: InvalidArgument for
// misuse, NotFound, IOError and Corruption for files.
//
// Thread-safety: the functions share no state; an EntryCheck belongs to one
// thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_FRONT_END_H_
#define FILE_SSTABLE_INTERNAL_FRONT_END_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {
namespace sstable {

// ------------------------------------------------------------- metadata

// OK when a caller may add the metadata item `key`. InvalidArgument naming
// the key when the format or the library reserves it
// (SSTableBuilder::IsReservedMetaKey: the four "hfile." items and every key
// under "sstable."), or, with `in_shard_set`, when it is one of the four
// items a shard set writes itself ("SSTableSetID", "ShardingPolicy",
// "NumShard", "ShardID").
Status CheckMetaKey(const base::StringPiece& key, bool in_shard_set);

// ---------------------------------------------------------------- sets

// OK when `shard` is a shard of a set of `shards` (0 <= shard < shards,
// shards >= 1); InvalidArgument naming both otherwise.
Status CheckShardIndex(int shard, int shards);

// -------------------------------------------------------------- entries

// The longest key or value a table holds: 2^31 - 1 bytes.
extern const size_t kMaxEntryPartSize;

// Checks the entries of one build in order. Refused: an empty key with an
// empty value (the format cannot store it), a key or value longer than
// kMaxEntryPartSize, and with sorted input a key smaller than the one
// accepted before it.
class EntryCheck {
 public:
  explicit EntryCheck(bool sorted_input);

  // OK when the entry may follow the ones accepted so far; InvalidArgument
  // with the reason otherwise.
  Status Check(const base::StringPiece& key,
               const base::StringPiece& value) const;
  // Records `key` as accepted (after the builder took the entry).
  void Accept(const base::StringPiece& key);

 private:
  const bool sorted_input_;
  bool any_ = false;
  std::string last_key_;
};

// -------------------------------------------------------------- builders

// What a build asks for, besides the table's own options.
struct BuildChoice {
  // Input arrives in ascending key order: streamed with constant memory
  // (UnsortedSSTableBuilder); the memory limit is then not used.
  bool sorted_input = false;
  // Input in any order: 0 holds every entry in memory until the build
  // (SingleSSTableBuilder); a positive limit holds at most about that many
  // bytes of keys and values and spills the rest into temporary tables
  // (CompositedSingleSSTableBuilder). The limit counts the batch being
  // filled and the one a build thread may still be writing: batches are
  // half the limit (BatchSizeOf) whatever the build threads, so the table
  // is the same. Negative limits are refused.
  int64 memory_limit = 0;
  // 0: one table. N >= 1: a shard set of N files routed by the option's
  // sharding policy (ShardingSSTableBuilder), the memory limit shared by
  // the shards, whose batches together are half of it as well (0: each
  // shard holds its batches of the spilling builder's default size; with
  // sorted input, all shards together hold one such batch when they
  // spill).
  int shards = 0;
};

// The batch size of a spilling build under the positive `memory_limit`:
// half of it (at least 1 byte).
int64 BatchSizeOf(int64 memory_limit);

// A new builder for `option` and `choice` into *builder (owned by the
// caller). InvalidArgument for a negative memory limit or shard count, an
// empty output path, or a set without a registered sharding policy.
Status NewBuilder(const SSTableBuildOption& option, const BuildChoice& choice,
                  std::unique_ptr<SSTableBuilder>* builder);

// As NewBuilder for a shard set (choice.shards >= 1, else
// InvalidArgument), configured with `settings` and choice.sorted_input.
Status NewShardSetBuilder(const SSTableBuildOption& option,
                          const BuildChoice& choice,
                          ShardingSSTableBuilder::Settings settings,
                          std::unique_ptr<ShardingSSTableBuilder>* builder);

// ---------------------------------------------------------- table lists

// Expands `list`, a comma-separated list of paths and file-name patterns
// (wildcards "*", "?" and "[" in the last path component; a piece without
// "/" is relative to the current directory), into table paths in order:
//  1. when `list` as a whole names an existing file, that file and nothing
//     else, whatever its name holds (",", "*", "[");
//  2. otherwise each piece: an existing file is taken literally, else its
//     blanks are trimmed; an empty piece is skipped; a piece without
//     wildcards, or one naming an existing file, is kept as a path (also
//     when missing, so that opening it explains why); any other piece is a
//     pattern, which never matches an unfinished table
//     (file::IsUnfinishedTableName).
// A file reached more than once (named twice, matched by two pieces, or
// reached through a link: the same device and inode) is one table, at its
// first place. NotFound when a pattern matches nothing; InvalidArgument
// when no table is named. With Unmatched::kSkip (the rule of MergedSSTable::
// OpenByPatterns, which expands as file::MatchFile does) a pattern that
// matches nothing and a path naming no file are skipped instead.
enum class Unmatched { kFail, kSkip };
Status ExpandTableList(const std::string& list, std::vector<std::string>* paths,
                       Unmatched unmatched = Unmatched::kFail);

// As ExpandTableList over several lists, in order (the inputs of one
// command): a file reached by two lists is one table too.
Status ExpandTableLists(const std::vector<std::string>& lists,
                        std::vector<std::string>* paths,
                        Unmatched unmatched = Unmatched::kFail);

// As ExpandTableList over pieces given apart, none of them split at
// commas.
Status ExpandTablePieces(const std::vector<std::string>& pieces,
                         std::vector<std::string>* paths,
                         Unmatched unmatched = Unmatched::kFail);

// OK when `path` is a regular file that can be opened for reading (a
// symbolic link to one is fine), checked without ever blocking on a FIFO.
// Otherwise the one wording of every front end: NotFound "PATH: No such
// file or directory" (or the system's other reason), IOError "PATH: is a
// directory, not a regular file" or "PATH: not a regular file".
Status CheckTableFile(const std::string& path);

// Opens `paths` (checked with CheckTableFile first) as one table of kind
// `type`: one path as itself, several as one MergedSSTable. The failure
// names its cause: the file that could not be opened or read and why
// (NotFound, IOError, Corruption), or the table that does not fit the
// view's sets (InvalidArgument). Caller owns *table.
Status OpenTables(const std::vector<std::string>& paths, SSTable::Type type,
                  bool ignore_bad_files, std::unique_ptr<SSTable>* table);

// As OpenTables for tables opened already: one table as itself, several
// as one MergedSSTable, which takes them. Caller owns *table.
Status MergeTables(std::vector<std::unique_ptr<SSTable> > tables,
                   bool ignore_bad_files, std::unique_ptr<SSTable>* table);

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_FRONT_END_H_
