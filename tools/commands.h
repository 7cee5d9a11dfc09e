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

namespace file {
namespace sstable {
class TableExaminer;
}  // namespace sstable
}  // namespace file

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
int RunPublish(int argc, char** argv, int first);
int RunVersions(int argc, char** argv, int first);
int RunRollback(int argc, char** argv, int first);

// Prints "sstable: <message>" on standard error; returns kExitFailure.
int Fail(const std::string& message);

// Prints the help text `usage` to standard output; returns kExitOk.
int PrintHelp(const char* usage);

// Checks that `path` names a regular file that can be opened for reading
// (a symbolic link to one is fine), without ever blocking on a FIFO or a
// device. False with the one wording every command uses in *error:
// file::sstable::CheckTableFile's.
bool CheckInputFile(const std::string& path, std::string* error);

// Opens the table at `path`; null with a one-line reason in *error (why the
// file is not a table) on failure. Caller owns the result.
file::SSTable* OpenTable(const std::string& path, std::string* error);

// `text` for a message: as it is when short, else its start followed by
// "... (N bytes)".
std::string Shortened(const std::string& text);

// Writes `size` bytes to standard output. False once standard output has
// failed (the reason is reported by FinishOutput).
bool WriteOut(const char* data, size_t size);

// Flushes and closes standard output. When any write to it failed, prints
// "sstable: write error: <reason>" and returns kExitFailure; otherwise
// returns `status`.
int FinishOutput(int status);

// Makes the standard descriptors 0, 1 and 2 valid (a closed one is opened
// on /dev/null read-only, so writes to it fail instead of landing in a file
// the tool opens later) and ignores SIGXFSZ, so that exceeding the file
// size limit is a write error ("File too large").
void PrepareProcess();

// Checks `path` (CheckInputFile) and opens it for a report into *table
// (one open of the file). False with the library's reason in *error.
bool OpenForReport(const std::string& path,
                   file::sstable::TableExaminer* table, std::string* error);

// Name of a codec number: "lzo", "zlib", "none", "gzip", "snappy", or
// "unknown(N)".
std::string CodecName(int codec);

// Writes the `info` report of the table at `path` to `out`. False with a
// reason in *error when the file cannot be examined, or when a data block's
// range lies outside the file (the report stops before the block sizes).
bool PrintInfo(const std::string& path, FILE* out, std::string* error);

// PrintInfo of a table opened with TableExaminer::Open, which returned
// `opened`.
bool PrintOpenedInfo(const file::sstable::TableExaminer& table,
                     const file::Status& opened, FILE* out, std::string* error);

// Checks the table at `path`, printing each problem (and a final verdict)
// to `out`. Returns the number of problems, or -1 with *error when the file
// cannot be examined at all.
int VerifyTable(const std::string& path, FILE* out, std::string* error);
// VerifyTable of a table already opened.
int VerifyOpened(const file::sstable::TableExaminer& table, FILE* out);

// Seconds on a monotonic clock.
double NowSeconds();

}  // namespace sstable_tool

#endif  // TOOLS_COMMANDS_H_
