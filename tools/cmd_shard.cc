// `sstable shard`: a sharded table set from "KEY<TAB>VALUE" lines.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "tools/build_common.h"
#include "tools/commands.h"
#include "tools/text_format.h"
#include "util/sharding/sharding_policy.h"

namespace sstable_tool {

namespace {

const char kUsage[] =
    "usage: sstable shard OUT --shards N [options]\n"
    "\n"
    "Builds the sharded table set OUT-00000-of-0000N ... from lines\n"
    "\"KEY<TAB>VALUE\" read like `sstable build` (any order, any size). The\n"
    "sharding policy routes every key to one shard; every shard carries the\n"
    "set id, the policy, the shard count and its shard id, so that\n"
    "`sstable get OUT-* KEY` reads only the shard that can hold KEY.\n"
    "\n"
    "Prints one line per shard (path, entries, bytes). A shard that receives\n"
    "no entry is not written: the set then lacks that file, which loses\n"
    "nothing (no key belongs there); the command says so and exits 0 when\n"
    "every entry was written. A shard file of an earlier build at the name of\n"
    "such a shard is removed, so that it does not join the new set. A rebuild\n"
    "under the same OUT with another shard count removes the earlier set's\n"
    "files OUT-????\?-of-????? once the new set is complete (one line each on\n"
    "standard error); a failed build leaves them.\n"
    "\n"
    "options:\n"
    "  --shards N         number of shard files (1 to 100000)\n"
    "  --policy P         FingerprintSharding (default), DocIDSharding,\n"
    "                     DocIDRangeSharding, TavrinWordIDSharding (these\n"
    "                     three read keys as hexadecimal numbers; other keys\n"
    "                     mostly go to one shard, which a warning line says)\n"
    "                     or KeyRangeSharding (shards of disjoint, ordered "
    "key\n"
    "                     ranges of nearly equal size, cut from the sorted\n"
    "                     keys without splitting a key; `info` shows each\n"
    "                     shard's range and a scan reads only the shards its\n"
    "                     range meets)\n"
    "  --set-id ID        set id, a signed 64-bit number (default: derived\n"
    "                     from OUT and the time)\n"
    "  --memory-limit B   key and value bytes held in memory by all shards\n"
    "                     together before spilling (64M, 2G; default 512M\n"
    "                     per shard)\n"
    "  --codec, --block-size, --meta, --input, --hex, --tmp-dir as for build\n";

// What the finishing step needs to know about the build.
struct ShardBuild {
  std::string out;
  std::string policy;
  int shards = 0;
  int64 set_id = 0;
  long long stored = 0;  // entries that a table stores (not empty pairs)
  // Keys a hexadecimal policy could not read as such, and the first.
  long long non_hex = 0;
  std::string first_non_hex;
};

// Forwards to the sharding builder, counting the entries it must store.
class CountingBuilder : public file::SSTableBuilder {
 public:
  CountingBuilder(file::ShardingSSTableBuilder* inner, ShardBuild* build)
      : file::SSTableBuilder(file::SSTableBuildOption()),
        inner_(inner),
        build_(build) {}
  bool Add(const std::string& key, const std::string& value) override {
    return AddPiece(key, value);
  }
  bool AddPiece(const base::StringPiece& key,
                const base::StringPiece& value) override {
    if (!key.empty() || !value.empty()) ++build_->stored;
    return inner_->AddPiece(key, value) || SetFailure(inner_->status());
  }
  void AddMetaData(const std::string& key, const std::string& value) override {
    inner_->AddMetaData(key, value);
  }
  bool Flush() override {
    build_->non_hex = inner_->NonHexadecimalKeys(&build_->first_non_hex);
    return inner_->Flush() || SetFailure(inner_->status());
  }

 private:
  std::unique_ptr<file::ShardingSSTableBuilder> inner_;
  ShardBuild* build_;
};

bool ParseShardOptions(const Args& args, ShardBuild* b, std::string* error) {
  long long shards = 0;
  if (!args.Has("shards")) {
    *error = "shard wants --shards N";
    return false;
  }
  if (!args.GetInt64("shards", 0, &shards, error)) return false;
  if (shards < 1 || shards > 100000) {
    *error = "--shards must lie between 1 and 100000";
    return false;
  }
  b->shards = static_cast<int>(shards);
  b->policy = args.Get("policy", "FingerprintSharding");
  if (!util::ShardingPolicyRegisterer::IsValid(b->policy)) {
    *error = "unknown sharding policy '" + b->policy +
             "' (FingerprintSharding, DocIDSharding, DocIDRangeSharding, "
             "TavrinWordIDSharding, KeyRangeSharding)";
    return false;
  }
  if (args.Has("set-id")) {
    const std::string text = args.Get("set-id", "");
    char* end = nullptr;
    errno = 0;
    b->set_id = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) {
      *error = "--set-id wants a signed 64-bit number, got '" + text + "'";
      return false;
    }
  }
  return true;
}

file::SSTableBuilder* MakeShardBuilder(const Args& args,
                                       file::SSTableBuildOption option,
                                       long long memory_limit, ShardBuild* b,
                                       std::string* error) {
  if (args.Has("sorted")) {
    *error = "shard takes input in any order; drop --sorted";
    return nullptr;
  }
  if (!ParseShardOptions(args, b, error)) return nullptr;
  // Each shard's final merge reads its temporary tables once, in order.
  UseSmallBlockCaches();
  b->out = option.GetPath();
  option.SetShardingPolicy(b->policy);
  file::sstable::BuildChoice choice;
  choice.shards = b->shards;
  choice.memory_limit = memory_limit < 0 ? 0 : memory_limit;
  std::unique_ptr<file::SSTableBuilder> made;
  const file::Status status = file::sstable::NewBuilder(option, choice, &made);
  if (!status.ok()) {
    *error = status.message();
    return nullptr;
  }
  file::ShardingSSTableBuilder* inner =
      static_cast<file::ShardingSSTableBuilder*>(made.release());
  if (args.Has("set-id")) inner->SetSetID(b->set_id);
  b->set_id = inner->GetSetID();
  return new CountingBuilder(inner, b);
}

// Removes every shard file of the build (after a failure).
void RemoveShards(const ShardBuild& b, const std::vector<bool>& ours) {
  for (int i = 0; i < b.shards; ++i) {
    if (ours[i]) {
      unlink(file::ShardingSSTableBuilder::GetShardingPath(b.out, i, b.shards)
                 .c_str());
    }
  }
}

// True when `path` is a shard of the set `id`, with its entry count and
// size; *exists tells whether there is a file at all.
bool IsShardOfSet(const std::string& path, const std::string& id, bool* exists,
                  int* count, long long* size) {
  struct stat st;
  *exists = stat(path.c_str(), &st) == 0;
  *size = *exists ? static_cast<long long>(st.st_size) : 0;
  std::string set_id;
  return *exists &&
         file::SSTable::GetMetaData(path, file::sstable::kSSTableSetID,
                                    &set_id) &&
         set_id == id && file::SSTable::GetEntryCount(path, count);
}

// Removes the shard files that a set of another shard count left under the
// output name (they would join the new set's view and answer first when
// their set id sorts first), one stderr line each; false when one stays.
bool RemoveOtherSets(const ShardBuild& b) {
  std::vector<std::string> removed;
  const bool ok = file::ShardingSSTableBuilder::RemoveOtherShardCounts(
      b.out, b.shards, &removed);
  for (const std::string& path : removed) {
    fprintf(stderr,
            "removed %s, a shard of an earlier set with another shard count\n",
            path.c_str());
  }
  return ok;
}

// One stderr line when a hexadecimal policy met keys that are not
// hexadecimal text.
void WarnNonHexadecimal(const ShardBuild& b) {
  if (b.non_hex == 0) return;
  std::string key;
  AppendEscaped(b.first_non_hex, &key);
  fprintf(stderr,
          "warning: %lld of %lld keys are not hexadecimal text, which %s reads "
          "(first: %s); such keys mostly go to one shard\n",
          b.non_hex, b.stored, b.policy.c_str(), key.c_str());
}

int FinishShards(const ShardBuild& b, const file::Status& status,
                 double seconds) {
  WarnNonHexadecimal(b);
  const std::string id = std::to_string(b.set_id);
  std::vector<bool> ours(b.shards, false);
  std::vector<int> empty;
  long long written = 0;
  for (int i = 0; i < b.shards; ++i) {
    const std::string path =
        file::ShardingSSTableBuilder::GetShardingPath(b.out, i, b.shards);
    bool exists = false;
    int count = 0;
    long long size = 0;
    ours[i] = IsShardOfSet(path, id, &exists, &count, &size);
    if (!ours[i]) {
      // A file of an earlier build would join the new set's view.
      if (exists) unlink(path.c_str());
      empty.push_back(i);
      continue;
    }
    written += count;
    printf("shard %d: %s: %d entries, %lld bytes\n", i, path.c_str(), count,
           size);
  }
  if (written != b.stored) {
    RemoveShards(b, ours);
    if (!status.ok()) return Fail(status.message());
    return Fail("cannot write the shard set " + b.out + ": " +
                std::to_string(written) + " of " + std::to_string(b.stored) +
                " entries written");
  }
  if (!RemoveOtherSets(b)) {
    RemoveShards(b, ours);
    return Fail("cannot remove the shard files of an earlier set of " + b.out +
                " (run with --verbose for details)");
  }
  if (!empty.empty()) {
    std::string list;
    for (int i : empty) list += (list.empty() ? "" : ", ") + std::to_string(i);
    printf(
        "%zu shard(s) received no entry and were not written: %s\n"
        "(nothing is lost: no key of the input belongs there, and the "
        "written shards open as the set)\n",
        empty.size(), list.c_str());
  }
  printf(
      "built set %s: %lld entries in %d of %d shard(s), set id %s, policy "
      "%s, %.2f s\n",
      b.out.c_str(), written, b.shards - static_cast<int>(empty.size()),
      b.shards, id.c_str(), b.policy.c_str(), seconds);
  return kExitOk;
}

}  // namespace

int RunShard(int argc, char** argv, int first) {
  ShardBuild build;
  BuildTarget target;
  target.usage = kUsage;
  target.value_options = {"shards", "policy", "set-id"};
  target.make = [&build](const Args& args,
                         const file::SSTableBuildOption& option,
                         long long memory_limit, std::string* error) {
    return MakeShardBuilder(args, option, memory_limit, &build, error);
  };
  target.finish = [&build](const file::Status& status, long long,
                           double seconds) {
    // The shards on disk decide: Flush also fails for a shard without
    // entries, which loses nothing.
    return FinishShards(build, status, seconds);
  };
  return RunBuildInto(argc, argv, first, &target);
}

}  // namespace sstable_tool
