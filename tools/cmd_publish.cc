// `sstable publish`, `sstable versions` and `sstable rollback`: shard sets
// published under a name with versions (file/sstable/public/published_set.h).

#include <ctime>
#include <string>
#include <vector>

#include "file/sstable/public/published_set.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace sstable_tool {

namespace {

// Command-line front ends to the published-set library: each command parses its arguments, makes
// one library call and prints the outcome. RunPublish adds a version from existing shard files,
// RunVersions lists the kept versions, and RunRollback points the name at an earlier one. The
// commands share no state in memory; what one leaves for the next is in the files under NAME. A
// failed library status goes to Fail before any result is printed.
const char kPublishUsage[] =
    "usage: sstable publish NAME FILE... [--keep-versions K]\n"
    "\n"
    "Publishes the existing shard files FILE... of one complete set (every\n"
    "shard 0 to N-1 once, all of one set id, policy and count, for example\n"
    "written by ShardWriter on a cluster) as the next version of NAME: the\n"
    "files are linked as NAME.vNNNNN-00000-of-0000N ..., their manifest is\n"
    "NAME.vNNNNN, and NAME switches to it in one rename. An incomplete or\n"
    "mixed set is refused. The newest K versions (default 2) are kept.\n";

const char kVersionsUsage[] =
    "usage: sstable versions NAME\n"
    "\n"
    "Lists the kept versions of the set published under NAME, oldest first:\n"
    "version, set id, publication time (UTC), shards, entries, bytes; the\n"
    "one NAME names is marked \"current\".\n";

const char kRollbackUsage[] =
    "usage: sstable rollback NAME [VERSION]\n"
    "\n"
    "Switches NAME back to a kept VERSION (default: the newest one older\n"
    "than the current) in one rename, once every shard file of it is\n"
    "checked (present, of its size, with its set items and hash).\n";

// Formats milliseconds since the Unix epoch as UTC, dropping the fraction: 1700000000123 becomes
// 1700000000 seconds and prints as 2023-11-14T22:13:20Z.
std::string TimeText(int64 ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[32];
  // A four-digit year gives 20 characters plus the terminator, which fits the buffer and exactly
  // fills the 20-wide time column of RunVersions.
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Leaves *keep untouched on failure. Without the option, n takes the default 2 and passes the same
// range test.
bool KeepVersions(const Args& args, int* keep, std::string* error) {
  long long n = 2;
  if (!args.GetInt64("keep-versions", 2, &n, error)) return false;
  // The lower bound rules out keeping no version at all, and the upper one makes the narrowing to
  // int below lossless.
  if (n < 1 || n > 1000000) {
    *error = "--keep-versions must lie between 1 and 1000000";
    return false;
  }
  *keep = static_cast<int>(n);
  return true;
}

}  // namespace

int RunPublish(int argc, char** argv, int first) {
  Args args;
  args.AddValueOption("keep-versions");
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kPublishUsage);
  int keep = 2;
  if (!KeepVersions(args, &keep, &error)) return Fail(error);
  if (args.positional().size() < 2) {
    return Fail("publish wants NAME and the shard files");
  }
  const std::string name = args.positional()[0];
  // The first position is NAME and the rest are shard files; the size test above guarantees at
  // least one of them.
  const std::vector<std::string> files(args.positional().begin() + 1,
                                       args.positional().end());
  file::ShardSetReport report;
  const file::Status status =
      file::PublishShardFiles(name, files, keep, &report);
  if (!status.ok()) return Fail(status.message());
  // Removals go to standard error, so standard output holds just the one result line.
  for (const std::string& path : report.removed) {
    fprintf(stderr, "removed %s, a file of a version no longer kept\n",
            path.c_str());
  }
  printf("published %s version %lld: %zu shard(s), %lld entries, set id %lld\n",
         name.c_str(), static_cast<long long>(report.version),
         report.shards.size(), static_cast<long long>(report.entries()),
         static_cast<long long>(report.set_id));
  return kExitOk;
}

int RunVersions(int argc, char** argv, int first) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kVersionsUsage);
  if (args.positional().size() != 1) return Fail("versions wants NAME");
  std::vector<file::SetVersion> versions;
  const file::Status status =
      file::ListSetVersions(args.positional()[0], &versions);
  if (!status.ok()) return Fail(status.message());
  printf(
      "version  set id                time                  shards     "
      "entries       bytes\n");
  for (const file::SetVersion& v : versions) {
    // A signed 64-bit set id has at most 19 digits and a sign, so it fits its 20 columns. Widths
    // here must change together with the header line above.
    printf("%7lld  %-20lld  %-20s  %6zu  %10lld  %10lld%s\n",
           static_cast<long long>(v.version),
           static_cast<long long>(v.contents.set_id),
           TimeText(v.contents.time_ms).c_str(), v.contents.shards.size(),
           static_cast<long long>(v.contents.entries()),
           static_cast<long long>(v.contents.bytes()),
           v.current ? "  current" : "");
  }
  return kExitOk;
}

int RunRollback(int argc, char** argv, int first) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, first, &error)) return Fail(error);
  if (args.help()) return PrintHelp(kRollbackUsage);
  const std::vector<std::string>& pos = args.positional();
  if (pos.empty() || pos.size() > 2)
    return Fail("rollback wants NAME [VERSION]");
  // 0 stands for "no VERSION given" and leaves the choice to RollbackSet, which is why an explicit
  // 0 is refused below.
  long long version = 0;
  if (pos.size() == 2) {
    char* end = nullptr;
    version = strtoll(pos[1].c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "3x" leaves `end` at the x and is
    // refused. An empty argument needs its own test, since `end` then already points at the
    // terminator.
    if (pos[1].empty() || *end != '\0' || version < 1) {
      return Fail("VERSION must be a version number, not '" + pos[1] + "'");
    }
  }
  // RollbackSet fills this with the version switched to, which the command cannot know itself when
  // it passed 0.
  int64 now = 0;
  const file::Status status = file::RollbackSet(pos[0], version, &now);
  if (!status.ok()) return Fail(status.message());
  printf("%s now names version %lld\n", pos[0].c_str(),
         static_cast<long long>(now));
  return kExitOk;
}

}  // namespace sstable_tool
