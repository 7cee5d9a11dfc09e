// Subcommands of the sstable tool and the helpers they share. Each Run*
// function parses argv[first..argc) and returns the process exit status:
// 0 success, 1 failure (bad arguments, unreadable or damaged file), 2 a key
// not found by `get`.
// Thread-safety: single-threaded command-line code.
#ifndef TOOLS_COMMANDS_H_
#define TOOLS_COMMANDS_H_

#include <cstdio>
#include <string>

#include "file/sstable/public/sstable.h"

namespace sstable_tool {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitNotFound = 2;

int RunBuild(int argc, char** argv, int first);
int RunGet(int argc, char** argv, int first);
int RunScan(int argc, char** argv, int first);
int RunInfo(int argc, char** argv, int first);
int RunVerify(int argc, char** argv, int first);
int RunDemo(int argc, char** argv, int first);
int RunMerge(int argc, char** argv, int first);
int RunShard(int argc, char** argv, int first);

// Prints "sstable: <message>" on standard error; returns kExitFailure.
int Fail(const std::string& message);

// Prints the help text `usage` to standard output; returns kExitOk.
int PrintHelp(const char* usage);

// Opens the table at `path`; null with a one-line reason in *error (why the
// file is not a table) on failure. Caller owns the result.
file::SSTable* OpenTable(const std::string& path, std::string* error);

// Writes the `info` report of the table at `path` to `out`. False with a
// reason in *error when the file cannot be inspected.
bool PrintInfo(const std::string& path, FILE* out, std::string* error);

// Checks the table at `path`, printing each problem (and a final verdict)
// to `out`. Returns the number of problems, or -1 with *error when the file
// cannot be inspected at all.
int VerifyTable(const std::string& path, FILE* out, std::string* error);

// Seconds on a monotonic clock.
double NowSeconds();

}  // namespace sstable_tool

#endif  // TOOLS_COMMANDS_H_
