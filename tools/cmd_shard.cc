// `sstable shard`: a sharded table set from "KEY<TAB>VALUE" lines.

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "tools/build_common.h"
#include "tools/commands.h"
#include "tools/text_format.h"
#include "util/sharding/sharding_policy.h"

namespace sstable_tool {

namespace {

// Builds a sharded table set by plugging two callbacks into the build driver RunBuildInto.
// MakeShardBuilder checks the shard options and returns a ReportingBuilder, which passes entries
// and metadata on to the library's sharding builder. Its Flush completes the set and copies the
// outcome into the ShardBuild that RunShard owns. FinishShards later turns that record into the
// printed lines, when the builder itself is gone. The record is therefore the only link between
// the two callbacks and must outlive both.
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
    "every entry was written. The shards are written under hidden names and\n"
    "put in place together once every one is complete, so a failed build\n"
    "leaves the earlier set exactly as it was. Then a shard of an earlier\n"
    "set at the name of an empty shard, and the shards of an earlier set of\n"
    "another count (OUT-????\?-of-????\?), are removed, one line each on\n"
    "standard error; a file of such a name that is no table of a set is\n"
    "named and kept. While a build of OUT runs, a second one fails at once.\n"
    "\n"
    "With --publish the set is published under the name OUT instead: the\n"
    "shards become OUT.vNNNNN-00000-of-0000N ... (version NNNNN, a number no\n"
    "earlier version used), their manifest OUT.vNNNNN, and OUT switches to\n"
    "it in one rename, so every reader of OUT sees one whole version; the\n"
    "newest --keep-versions K (default 2) versions are kept. Every reading\n"
    "command accepts OUT; see also `sstable versions` and `sstable rollback`.\n"
    "\n"
    "options:\n"
    "  --shards N         number of shard files (1 to 99999)\n"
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
    "  --publish          publish the set under OUT with versions\n"
    "  --keep-versions K  versions kept with --publish (default 2)\n"
    "  --set-id ID        set id, a signed 64-bit number (default: derived\n"
    "                     from OUT and the time)\n"
    "  --memory-limit B   key and value bytes held in memory by all shards\n"
    "                     together, spilled in batches of B/2 (64M, 2G;\n"
    "                     default 512M per shard)\n"
    "  --codec, --block-size, --meta, --input, --hex, --tmp-dir as for build\n";

// What the finishing step needs to know about the build.
struct ShardBuild {
  // The set's base name as given on the command line, without any shard or version suffix.
  std::string out;
  std::string policy;
  // The number of shards asked for, including those that turn out empty.
  int shards = 0;
  // First the parsed --set-id, then overwritten with the id the builder really uses.
  int64 set_id = 0;
  file::ShardSetReport report;  // what the library's set finisher did
  // Picks the wording of the removal lines and whether the version line is printed.
  bool publish = false;
  // Keys a hexadecimal policy could not read as such, and the first.
  long long non_hex = 0;
  std::string first_non_hex;
};

// Forwards to the sharding builder and keeps its report when it is
// flushed (the builder is destroyed before the outcome is printed).
class ReportingBuilder : public file::SSTableBuilder {
 public:
  // Takes ownership of `inner` but not of `build`. The base class gets a default option because
  // all writing is done by `inner`, which has its own.
  ReportingBuilder(file::ShardingSSTableBuilder* inner, ShardBuild* build)
      : file::SSTableBuilder(file::SSTableBuildOption()),
        inner_(inner),
        build_(build) {}
  // Goes through AddPiece, so that a failure is passed on in one place.
  bool Add(const std::string& key, const std::string& value) override {
    return AddPiece(key, value);
  }
  bool AddPiece(const base::StringPiece& key,
                const base::StringPiece& value) override {
    // On failure the inner status is handed to SetFailure, so that a caller who sees only this
    // wrapper can find the reason.
    return inner_->AddPiece(key, value) || SetFailure(inner_->status());
  }
  void AddMetaData(const std::string& key, const std::string& value) override {
    inner_->AddMetaData(key, value);
  }
  // Must run before FinishShards is called: the report and the count of non-hexadecimal keys reach
  // the ShardBuild only here.
  bool Flush() override {
    build_->non_hex = inner_->NonHexadecimalKeys(&build_->first_non_hex);
    const bool ok = inner_->Flush();
    // Copied whether or not the flush succeeded, and after it, since the report describes what the
    // flush did.
    build_->report = inner_->Report();
    return ok || SetFailure(inner_->status());
  }

 private:
  std::unique_ptr<file::ShardingSSTableBuilder> inner_;
  ShardBuild* build_;
};

// Fills the shard count, the policy and an explicit set id in `b`. Fields set before a later
// option fails stay set, so `b` is meaningful only when this returns true.
bool ParseShardOptions(const Args& args, ShardBuild* b, std::string* error) {
  long long shards = 0;
  if (!args.Has("shards")) {
    *error = "shard wants --shards N";
    return false;
  }
  if (!args.GetInt64("shards", 0, &shards, error)) return false;
  // The count is checked as a long long, before the cast to int: 4294967297 would otherwise shrink
  // to 1 where int has 32 bits.
  const file::Status count = file::ShardSetFinisher::CheckShardCount(shards);
  if (!count.ok()) {
    *error = "--shards: " + count.message();
    return false;
  }
  b->shards = static_cast<int>(shards);
  b->policy = args.Get("policy", file::sstable::kDefaultShardingPolicy);
  // The name is checked here so that a misspelt policy ends with a list of the valid ones before
  // any builder is made.
  if (!util::ShardingPolicyRegisterer::IsValid(b->policy)) {
    *error = "unknown sharding policy '" + b->policy +
             "' (FingerprintSharding, DocIDSharding, DocIDRangeSharding, "
             "TavrinWordIDSharding, KeyRangeSharding)";
    return false;
  }
  if (args.Has("set-id")) {
    const std::string text = args.Get("set-id", "");
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value would
    // reject a good number. 9223372036854775808, one past the largest, sets errno and is refused.
    errno = 0;
    b->set_id = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) {
      *error = "--set-id wants a signed 64-bit number, got '" + text + "'";
      return false;
    }
  }
  return true;
}

// Returns a new builder owned by the caller, or nullptr with the reason in *error. `option` is
// taken by value because the policy is written into it. On success `b` holds all that FinishShards
// needs except the results, which come with Flush.
file::SSTableBuilder* MakeShardBuilder(const Args& args,
                                       file::SSTableBuildOption option,
                                       long long memory_limit, ShardBuild* b,
                                       std::string* error) {
  // Keys arrive in any order and are routed to shards, so a promise of sorted input is refused
  // rather than silently ignored.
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
  // A negative limit is passed on as 0, so the library never sees a negative one.
  choice.memory_limit = memory_limit < 0 ? 0 : memory_limit;
  file::ShardingSSTableBuilder::Settings settings;
  // A shard without entries loses nothing (no key belongs there).
  settings.allow_empty_shards = true;
  settings.replace_earlier_sets = true;
  // Stored in both places: the setting steers the library, the copy in `b` steers the messages of
  // FinishShards.
  settings.publish = b->publish = args.Has("publish");
  long long keep = 2;
  if (!args.GetInt64("keep-versions", 2, &keep, error)) return nullptr;
  // The range is enforced even without --publish, and it keeps the cast to int below lossless.
  if (keep < 1 || keep > 1000000) {
    *error = "--keep-versions must lie between 1 and 1000000";
    return nullptr;
  }
  settings.keep_versions = static_cast<int>(keep);
  std::unique_ptr<file::ShardingSSTableBuilder> made;
  file::Status status =
      file::sstable::NewShardSetBuilder(option, choice, settings, &made);
  if (status.ok()) status = made->status();  // another live build
  if (!status.ok()) {
    *error = status.message();
    return nullptr;
  }
  // An explicit id must be set before the next line reads the id back. Without the option the
  // builder keeps the one it has, and reading it back puts that in `b`.
  if (args.Has("set-id")) made->SetSetID(b->set_id);
  b->set_id = made->GetSetID();
  // release() hands the sharding builder to the wrapper, which deletes it; `b` is only borrowed
  // and must outlive the wrapper.
  return new ReportingBuilder(made.release(), b);
}

// One stderr line when a hexadecimal policy met keys that are not
// hexadecimal text.
void WarnNonHexadecimal(const ShardBuild& b) {
  if (b.non_hex == 0) return;
  std::string key;
  // Escaped because the key may hold any bytes, and a newline in it would break the warning in
  // two.
  AppendEscaped(b.first_non_hex, &key);
  fprintf(stderr,
          "warning: %lld of %lld keys are not hexadecimal text, which %s reads "
          "(first: %s); such keys mostly go to one shard\n",
          b.non_hex, static_cast<long long>(b.report.entries()),
          b.policy.c_str(), key.c_str());
}

// Prints the outcome and returns the exit status. Results go to standard output, while removed and
// kept files go to standard error. Empty shards are reported but do not change the status.
int FinishShards(const ShardBuild& b, const file::Status& status,
                 double seconds) {
  // Comes before the status test, so the warning also appears when the build failed.
  WarnNonHexadecimal(b);
  const file::ShardSetReport& report = b.report;
  if (!status.ok()) {
    return Fail(status.message() + " (the earlier set stays as it was)");
  }
  std::vector<int> empty;
  for (size_t i = 0; i < report.shards.size(); ++i) {
    const file::ShardSetReport::Shard& shard = report.shards[i];
    // The position in report.shards is the shard number, so it is all that needs collecting for
    // the list of empty shards below.
    if (!shard.written) {
      empty.push_back(static_cast<int>(i));
      continue;
    }
    printf("shard %zu: %s: %lld entries, %lld bytes\n", i, shard.path.c_str(),
           static_cast<long long>(shard.entries),
           static_cast<long long>(shard.bytes));
  }
  for (const std::string& path : report.removed) {
    fprintf(stderr, "removed %s, %s\n", path.c_str(),
            b.publish ? "a file of a version no longer kept"
                      : "a shard of an earlier set");
  }
  for (const std::string& path : report.kept) {
    fprintf(stderr,
            "kept %s: named like a shard of the set, but not a table of a "
            "set\n",
            path.c_str());
  }
  if (!empty.empty()) {
    std::string list;
    // The separator is left out while the list is still empty: shards 1 and 4 give "1, 4".
    for (int i : empty) list += (list.empty() ? "" : ", ") + std::to_string(i);
    printf(
        "%zu shard(s) received no entry and were not written: %s\n"
        "(nothing is lost: no key of the input belongs there, and the "
        "written shards open as the set)\n",
        empty.size(), list.c_str());
  }
  if (b.publish) {
    printf("published %s version %lld (manifest %s)\n", b.out.c_str(),
           static_cast<long long>(report.version), report.manifest.c_str());
  }
  // Written and requested shards differ when some stayed empty: 8 requested with 2 empty prints "6
  // of 8".
  printf(
      "built set %s: %lld entries in %d of %d shard(s), set id %lld, policy "
      "%s, %.2f s\n",
      b.out.c_str(), static_cast<long long>(report.entries()), report.written(),
      b.shards, static_cast<long long>(report.set_id), b.policy.c_str(),
      seconds);
  return kExitOk;
}

}  // namespace

int RunShard(int argc, char** argv, int first) {
  // Declared here because both callbacks below capture it by reference, and it lives until
  // RunBuildInto has returned.
  ShardBuild build;
  BuildTarget target;
  target.usage = kUsage;
  // Names the options this command adds to those of the driver; their values are read later, in
  // MakeShardBuilder and ParseShardOptions.
  target.value_options = {"shards", "policy", "set-id", "keep-versions"};
  target.switches = {"publish"};
  target.make = [&build](const Args& args,
                         const file::SSTableBuildOption& option,
                         long long memory_limit, std::string* error) {
    return MakeShardBuilder(args, option, memory_limit, &build, error);
  };
  // The unnamed count is ignored, since FinishShards takes its totals from the library's report.
  target.finish = [&build](const file::Status& status, long long,
                           double seconds) {
    return FinishShards(build, status, seconds);
  };
  return RunBuildInto(argc, argv, first, &target);
}

}  // namespace sstable_tool
