// The `sstable` command-line tool: builds, reads, examines and checks table
// files through the library's classes.

#include <gflags/gflags.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "tools/commands.h"

DECLARE_bool(on_disk_sstable_mmap);
DECLARE_int64(on_disk_sstable_shared_cache_bytes);

namespace {

const char kUsage[] =
    "usage: sstable [--verbose] [--mmap] [--FLAG=VALUE...] COMMAND "
    "[ARGS...]\n"
    "       sstable --version\n"
    "\n"
    "commands:\n"
    "  build OUT      builds a table from KEY<TAB>VALUE lines\n"
    "  merge OUT IN.. writes one table from the merged order of tables IN\n"
    "  shard OUT      builds a sharded table set OUT-00000-of-0000N...\n"
    "                 (--publish: publishes it under the name OUT)\n"
    "  publish NAME FILE...  publishes existing shard files under NAME\n"
    "  versions NAME  lists the kept versions of a published set\n"
    "  rollback NAME [VERSION]  switches NAME back to a kept version\n"
    "  get FILE KEY   prints the value of each KEY (exit status 2: not found)\n"
    "  scan FILE      prints entries in key order (or reverse)\n"
    "  info FILE      prints trailer, file info, metadata and block "
    "statistics\n"
    "  verify FILE    checks every block, the key order and the counts\n"
    "  demo           builds a demo table and shows lookups and scans\n"
    "\n"
    "FILE may be a comma-separated list of paths and file patterns (t-*),\n"
    "read as one merged view, or the NAME of a published set.\n"
    "`sstable COMMAND --help` describes a command. Keys and values are text\n"
    "with C-style escapes (\\t \\n \\r \\\\ \\xHH) or, with --hex, "
    "hexadecimal.\n"
    "--verbose shows the library's own log lines on standard error.\n"
    "--mmap reads tables through a read-only memory mapping of the file.\n"
    "--FLAG=VALUE sets one of the library's configuration flags, as gflags\n"
    "parses them (--FLAG and --noFLAG for a bool), e.g.\n"
    "--check_block_checksums=false or --sstable_max_open_files=64.\n"
    "Exit status: 0 success, 1 failure, 2 key not found (get).\n";

// Runs before the shared library's static initialisers (the executable's
// pre-initialisation array comes first), so the INFO lines the library
// writes while it registers its classes at load time stay off the
// terminal; warnings and errors of a failed registration still show.
void QuietLibraryLoad(int, char**, char**) {
  logging::SetMinLogLevel(logging::LOG_WARNING);
}
__attribute__((section(".preinit_array"),
               used)) void (*const kQuietLoad)(int, char**,
                                               char**) = QuietLibraryLoad;

// Sets the library flag that `arg` names: --NAME=VALUE, or --NAME and
// --noNAME for a bool flag, as gflags parses a command line. False with
// *error for a name that is no flag or a value the flag refuses (its
// validator's, as for every other way of setting it).
bool SetLibraryFlag(const std::string& arg, std::string* error) {
  const size_t eq = arg.find('=');
  std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
  std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
  gflags::CommandLineFlagInfo info;
  if (eq == std::string::npos) {
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info) &&
        name.compare(0, 2, "no") == 0 &&
        gflags::GetCommandLineFlagInfo(name.substr(2).c_str(), &info) &&
        info.type == "bool") {
      name = name.substr(2);
      value = "false";
    } else if (info.type == "bool") {
      value = "true";
    }
  }
  if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info) ||
      (eq == std::string::npos && info.type != "bool")) {
    *error = "unknown option " + arg + " (see sstable --help)";
    return false;
  }
  if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
    *error = arg + ": the flag " + name + " (" + info.type +
             ") does not take this value";
    return false;
  }
  return true;
}

struct Command {
  const char* name;
  int (*run)(int argc, char** argv, int first);
};

// The block cache budget the tool's tables share
// (docs/reading-and-caches.md): memory stays the same whatever the number of
// tables a command reads.
const int64_t kSharedBlockCacheBytes = 32 << 20;

const Command kCommands[] = {
    {"build", sstable_tool::RunBuild},   {"get", sstable_tool::RunGet},
    {"scan", sstable_tool::RunScan},     {"info", sstable_tool::RunInfo},
    {"verify", sstable_tool::RunVerify}, {"demo", sstable_tool::RunDemo},
    {"merge", sstable_tool::RunMerge},   {"shard", sstable_tool::RunShard},
    {"publish", sstable_tool::RunPublish},
    {"versions", sstable_tool::RunVersions},
    {"rollback", sstable_tool::RunRollback},
};

}  // namespace

int main(int argc, char** argv) {
  sstable_tool::PrepareProcess();
  FLAGS_on_disk_sstable_shared_cache_bytes = kSharedBlockCacheBytes;
  int i = 1;
  bool verbose = false;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--verbose") == 0 || strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (strcmp(argv[i], "--mmap") == 0) {
      FLAGS_on_disk_sstable_mmap = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return sstable_tool::FinishOutput(sstable_tool::kExitOk);
    } else if (strcmp(argv[i], "--version") == 0) {
      fputs("sstable " SSTABLE_VERSION "\n", stdout);
      return sstable_tool::FinishOutput(sstable_tool::kExitOk);
    } else {
      std::string error;
      if (strncmp(argv[i], "--", 2) != 0 || !SetLibraryFlag(argv[i], &error)) {
        return sstable_tool::Fail(error.empty()
                                      ? std::string("unknown option ") +
                                            argv[i] + " (see sstable --help)"
                                      : error);
      }
    }
  }
  if (i == argc) {
    fputs(kUsage, stderr);
    return sstable_tool::kExitFailure;
  }
  // The tool reports failures in its own one-line messages; the library's
  // log stays quiet unless asked for (fatal lines always show).
  logging::SetMinLogLevel(verbose ? logging::LOG_INFO : logging::LOG_FATAL);
  for (const Command& command : kCommands) {
    if (strcmp(argv[i], command.name) == 0) {
      // Every command's output is checked once more as it is closed.
      return sstable_tool::FinishOutput(command.run(argc, argv, i + 1));
    }
  }
  return sstable_tool::Fail(std::string("unknown command '") + argv[i] +
                            "' (see sstable --help)");
}
