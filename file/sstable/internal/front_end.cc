// The rules shared by the tool and the extended C interface.

#include "file/sstable/internal/front_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "file/file_enumerator.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/set_manifest.h"
#include "file/sstable/public/types.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace sstable {

namespace {

// The four names are compared whole, so a key that only starts with one of them is not a set item.
// CheckMetaKey asks this just for shard sets; a single table may carry these keys.
bool IsSetItem(const base::StringPiece& key) {
  return key == kSSTableSetID || key == kShardPolicy || key == kShardTotalNum ||
         key == kShardID;
}

// Looks at the whole piece, directory part included, and a lone "]" does not count. A true result
// only makes ExpandPiece consider a pattern; an existing file of that name is still taken
// literally.
bool HasWildcard(const std::string& piece) {
  return piece.find_first_of("*?[") != std::string::npos;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\v\f\r";
  // Only the ends are trimmed; blanks inside a name stay. For " new1.sst " begin is 1 and the last
  // non-blank is at 8, so substr takes 8 - 1 + 1 = 8 characters. Text of blanks alone must return
  // early, since substr from npos would throw.
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// "PATH: <the system's reason>": NotFound for ENOENT, else IOError.
Status SystemFailure(const std::string& path, int error) {
  // The error number comes in by value, so building this string cannot disturb the errno that the
  // next line decides on.
  const std::string reason = path + ": " + strerror(error);
  return error == ENOENT ? Status::NotFound(reason) : Status::IOError(reason);
}

// True when `path` names an existing file of any kind.
bool Exists(const std::string& path) {
  // stat follows symbolic links, so a link whose target is gone counts as missing. Any other stat
  // failure, such as a directory that may not be searched, also reads as missing.
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Appends the table files that `pattern` matches, never unfinished ones.
// The file layer takes the directory part literally and "" would match
// nothing, so a bare name pattern means the current directory.
Status ExpandPattern(const std::string& pattern,
                     std::vector<std::string>* paths) {
  // For "xa*" the search runs on "./xa*", and a match "./xa.sst" loses its first two characters
  // again below, so the caller gets names spelled the way the pattern was.
  const bool bare = pattern.find('/') == std::string::npos;
  std::vector<std::string> matched;
  MatchTableFiles(bare ? "./" + pattern : pattern, &matched);
  if (matched.empty())
    return Status::NotFound("no table file matches " + pattern);
  for (const std::string& m : matched) {
    paths->push_back(bare ? m.substr(2) : m);
  }
  return Status::OK();
}

// Appends what one piece of a list names.
Status ExpandPiece(const std::string& raw, Unmatched unmatched,
                   std::vector<std::string>* paths) {
  // The untrimmed text is tried first, so a file whose name begins or ends with a blank can still
  // be named.
  const std::string piece = Exists(raw) ? raw : Trim(raw);
  // Pieces such as the one after a trailing comma add nothing and are no error here.
  // ExpandTablePieces notices when the whole input named no table.
  if (piece.empty()) return Status::OK();
  // Existence is tested before wildcards: "new[1].sst" read as a pattern would match "new1.sst"
  // instead of itself. Under kSkip a missing plain name does not stop here but goes on to the
  // pattern search, which drops it when nothing matches.
  if (Exists(piece) || (!HasWildcard(piece) && unmatched == Unmatched::kFail)) {
    paths->push_back(piece);
    return Status::OK();
  }
  const Status status = ExpandPattern(piece, paths);
  // The one failure of ExpandPattern is an empty match, so kSkip hides nothing else by returning
  // OK.
  return unmatched == Unmatched::kSkip ? Status::OK() : status;
}

}  // namespace

// The format's reserved keys are refused with either flag value; in_shard_set only adds refusals.
// "ShardID" therefore passes for a single table and fails for a set.
Status CheckMetaKey(const base::StringPiece& key, bool in_shard_set) {
  if (SSTableBuilder::IsReservedMetaKey(key.as_string())) {
    return Status::InvalidArgument("metadata key " + key.as_string() +
                                   " is reserved by the format");
  }
  if (in_shard_set && IsSetItem(key)) {
    return Status::InvalidArgument("metadata key " + key.as_string() +
                                   " is set by the shard set");
  }
  return Status::OK();
}

Status CheckShardIndex(int shard, int shards) {
  // The count is checked before the index, so an invalid count is reported as such and the range
  // test below runs against a valid one. With 4 shards, 0 to 3 pass and 4 is refused.
  const Status count = ShardSetFinisher::CheckShardCount(shards);
  if (!count.ok()) return count;
  if (shard < 0 || shard >= shards) {
    return Status::InvalidArgument("shard " + std::to_string(shard) +
                                   " is not one of the " +
                                   std::to_string(shards) + " shards of a set");
  }
  return Status::OK();
}

// The refusal in EntryCheck::Check spells this limit out in words, so the two have to change
// together.
const size_t kMaxEntryPartSize = std::numeric_limits<int32>::max();

EntryCheck::EntryCheck(bool sorted_input) : sorted_input_(sorted_input) {}

// Changes no state: the caller must call Accept after the builder took the entry, or the next
// order check compares with an older key.
Status EntryCheck::Check(const base::StringPiece& key,
                         const base::StringPiece& value) const {
  // Only the pair of two empty parts is refused; an empty key with a value passes, and so does a
  // key with an empty value.
  if (key.empty() && value.empty()) {
    return Status::InvalidArgument(
        "an entry with an empty key and an empty value cannot be stored");
  }
  if (key.size() > kMaxEntryPartSize || value.size() > kMaxEntryPartSize) {
    return Status::InvalidArgument("key or value longer than 2^31-1 bytes");
  }
  // The comparison is strict, so equal keys may follow each other in sorted input.
  if (sorted_input_ && any_ && key < base::StringPiece(last_key_)) {
    return Status::InvalidArgument(
        "key out of order for sorted input: it is smaller than the one "
        "before it");
  }
  return Status::OK();
}

void EntryCheck::Accept(const base::StringPiece& key) {
  any_ = true;
  // The key is copied because its bytes belong to the caller, who may reuse them before the next
  // Check. Unsorted input skips the copy, as Check never reads it then.
  if (sorted_input_) last_key_.assign(key.data(), key.size());
}

// Integer division turns 101 into 50 and 1 into 0. The lower bound of 1 matters because
// NewShardSetBuilder reads a batch size of 0 as "do not spill".
int64 BatchSizeOf(int64 memory_limit) {
  return std::max<int64>(1, memory_limit / 2);
}

Status NewBuilder(const SSTableBuildOption& option, const BuildChoice& choice,
                  std::unique_ptr<SSTableBuilder>* builder) {
  // Negative counts take this branch too, so that NewShardSetBuilder refuses them rather than a
  // single table being built.
  if (choice.shards != 0) {
    std::unique_ptr<ShardingSSTableBuilder> set;
    const Status status = NewShardSetBuilder(
        option, choice, ShardingSSTableBuilder::Settings(), &set);
    // After a refusal `set` is still null, so *builder becomes null here. The refusals further
    // down leave *builder as it was.
    builder->reset(set.release());
    return status;
  }
  if (option.GetPath().empty()) {
    return Status::InvalidArgument("empty output path");
  }
  // Tested before the kind of input is looked at, so a negative limit is refused even with sorted
  // input, which does not use the limit.
  if (choice.memory_limit < 0) {
    return Status::InvalidArgument("negative memory limit");
  }
  // Sorted input wins over a memory limit: with both given, the limit has no effect.
  // UnsortedSSTableBuilder is the one for input that already arrives in order.
  if (choice.sorted_input) {
    builder->reset(new UnsortedSSTableBuilder(option));
  } else if (choice.memory_limit > 0) {
    builder->reset(new CompositedSingleSSTableBuilder(
        option, BatchSizeOf(choice.memory_limit)));
  } else {
    builder->reset(new SingleSSTableBuilder(option));
  }
  return Status::OK();
}

// The checks come before *builder is touched, so a refused call leaves it unchanged.
Status NewShardSetBuilder(const SSTableBuildOption& option,
                          const BuildChoice& choice,
                          ShardingSSTableBuilder::Settings settings,
                          std::unique_ptr<ShardingSSTableBuilder>* builder) {
  if (option.GetPath().empty()) {
    return Status::InvalidArgument("empty output path");
  }
  if (choice.memory_limit < 0) {
    return Status::InvalidArgument("negative memory limit");
  }
  // Zero and negative counts get their own wording before the general count check. Zero arrives
  // only from a direct call, since NewBuilder builds a single table for it.
  if (choice.shards < 1) {
    return Status::InvalidArgument(choice.shards < 0 ? "negative shard count"
                                                     : "no shard count");
  }
  const Status count = ShardSetFinisher::CheckShardCount(choice.shards);
  if (!count.ok()) return count;
  if (!util::ShardingPolicyRegisterer::IsValid(option.ShardingPolicy())) {
    return Status::InvalidArgument("unknown sharding policy " +
                                   option.ShardingPolicy());
  }
  // A value of 0 means that the shards do not spill. A limit of 200 gives 100 for the whole set;
  // no limit gives 0, which the next step replaces for sorted input.
  int64 memory = choice.memory_limit > 0 ? BatchSizeOf(choice.memory_limit) : 0;
  if (memory == 0 && choice.sorted_input) {
    memory = CompositedSingleSSTableBuilder::kDefaultBatchSize;
  }
  builder->reset(memory > 0
                     ? new ShardingSSTableBuilder(choice.shards, option, memory)
                     : new ShardingSSTableBuilder(choice.shards, option));
  // `settings` is the function's own copy; whatever sorted_input the caller put there is
  // overwritten, so `choice` alone decides it.
  settings.sorted_input = choice.sorted_input;
  (*builder)->Configure(settings);
  return Status::OK();
}

namespace {

// Appends the pieces of `list` to *pieces: the whole list when it names an
// existing file, else its comma-separated pieces.
void SplitList(const std::string& list, std::vector<std::string>* pieces) {
  if (Exists(list)) {  // one file, whatever its name holds
    pieces->push_back(list);
    return;
  }
  size_t begin = 0;
  // The bound is inclusive so that the text after a last comma, or an empty list, still yields one
  // empty piece. For "a,b" the pieces start at 0 and 2; begin then becomes 4, past the size of 3,
  // and the loop ends.
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    pieces->push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Drops every path after the first that reaches the same file (device and
// inode, through links), so that no table is read twice. Paths that name
// no file stay, so that opening them explains why.
void DropRepeatedFiles(std::vector<std::string>* paths) {
  // Inode numbers are unique only within one device, so both parts are needed to identify a file.
  std::set<std::pair<dev_t, ino_t>> seen;
  size_t kept = 0;
  for (size_t i = 0; i < paths->size(); ++i) {
    struct stat st;
    // When stat fails, the insertion is not reached: `st` is never read unset, and the path is
    // kept even if it is repeated.
    if (stat((*paths)[i].c_str(), &st) == 0 &&
        !seen.emplace(st.st_dev, st.st_ino).second) {
      continue;
    }
    // Compacts in place, keeping the order. With "xa.sst", its hard link and "new1.sst", the third
    // path moves to slot 1 and `kept` ends at 2. The test avoids moving a string onto itself,
    // which could lose its value.
    if (kept != i) (*paths)[kept] = std::move((*paths)[i]);
    ++kept;
  }
  paths->resize(kept);
}

}  // namespace

Status ExpandTableList(const std::string& list, std::vector<std::string>* paths,
                       Unmatched unmatched) {
  std::vector<std::string> pieces;
  SplitList(list, &pieces);
  return ExpandTablePieces(pieces, paths, unmatched);
}

Status ExpandTableLists(const std::vector<std::string>& lists,
                        std::vector<std::string>* paths, Unmatched unmatched) {
  std::vector<std::string> pieces;
  // Each list is split by itself, so one naming an existing file stays whole while another is cut
  // at its commas. Expanding the joined pieces in one call lets repeats be found across lists.
  for (const std::string& list : lists) SplitList(list, &pieces);
  return ExpandTablePieces(pieces, paths, unmatched);
}

Status ExpandTablePieces(const std::vector<std::string>& pieces,
                         std::vector<std::string>* paths, Unmatched unmatched) {
  // Earlier contents of *paths are discarded even when the call fails; after a failure it may hold
  // the paths expanded before the failing piece.
  paths->clear();
  for (const std::string& piece : pieces) {
    const Status status = ExpandPiece(piece, unmatched, paths);
    if (!status.ok()) return status;
  }
  // Also reached under kSkip when every piece was skipped. Dropping repeats afterwards cannot
  // empty the list, because the first path to each file stays.
  if (paths->empty()) return Status::InvalidArgument("no table named");
  DropRepeatedFiles(paths);
  return Status::OK();
}

Status CheckTableFile(const std::string& path) {
  // stat and access open nothing (the table's one open is its reader's)
  // and never block on a FIFO.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return SystemFailure(path, errno);
  // Directories are told apart from other special files only for the wording; both give IOError.
  if (S_ISDIR(st.st_mode)) {
    return Status::IOError(path + ": is a directory, not a regular file");
  }
  if (!S_ISREG(st.st_mode))
    return Status::IOError(path + ": not a regular file");
  // access tests the permission for the process's real user and group IDs, as POSIX defines it.
  if (access(path.c_str(), R_OK) != 0) return SystemFailure(path, errno);
  return Status::OK();
}

Status OpenTables(const std::vector<std::string>& paths, SSTable::Type type,
                  bool ignore_bad_files, std::unique_ptr<SSTable>* table) {
  if (paths.empty()) return Status::InvalidArgument("no table named");
  // Every path is checked before the first is opened, so a missing last file fails the call before
  // any table is loaded.
  for (const std::string& path : paths) {
    const Status status = CheckTableFile(path);
    if (!status.ok()) return status;
  }
  if (paths.size() == 1) {
    Status status = SSTable::Open(paths[0], type, table);
    // The manifest of a published set opens as the set it names.
    if (status.ok() && !(*table)->GetMetaData(kManifestItem).empty()) {
      // Read from the file opened already: NAME is opened once.
      std::unique_ptr<SSTable> manifest = std::move(*table);
      // The opened manifest was moved out of *table first, because the same pointer receives the
      // opened set.
      status =
          OpenPublishedSet(std::move(manifest), type, ignore_bad_files, table);
    }
    return status;
  }
  // Held locally until every table is loaded: an early return destroys the partial view and leaves
  // *table untouched.
  std::unique_ptr<MergedSSTable> view(new MergedSSTable);
  for (const std::string& path : paths) {
    Status reason;
    if (!view->LoadSSTable(path, type, ignore_bad_files, &reason)) {
      return reason;
    }
  }
  table->reset(view.release());
  return Status::OK();
}

// Takes the tables by value and so owns them in any outcome. Unlike OpenTables, it does not look
// for the manifest item in a sole table.
Status MergeTables(std::vector<std::unique_ptr<SSTable>> tables,
                   bool ignore_bad_files, std::unique_ptr<SSTable>* table) {
  if (tables.empty()) return Status::InvalidArgument("no table named");
  if (tables.size() == 1) {
    *table = std::move(tables[0]);
    return Status::OK();
  }
  std::unique_ptr<MergedSSTable> view(new MergedSSTable);
  for (std::unique_ptr<SSTable>& opened : tables) {
    Status reason;
    // release() hands the table over to the view. If one does not fit, the tables after it are
    // still owned by the vector and are destroyed with it.
    if (!view->AddSSTable(opened.release(), ignore_bad_files, &reason)) {
      return reason;
    }
  }
  table->reset(view.release());
  return Status::OK();
}

}  // namespace sstable
}  // namespace file
