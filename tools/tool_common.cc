// Helpers shared by the sstable tool's subcommands.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "file/file_base.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/compression_codec.h"
#include "tools/commands.h"

namespace sstable_tool {

// Hands back the exit code, so a command can report and leave in one statement, as FinishOutput
// does.
int Fail(const std::string& message) {
  fprintf(stderr, "sstable: %s\n", message.c_str());
  return kExitFailure;
}

int PrintHelp(const char* usage) {
  fputs(usage, stdout);
  return kExitOk;
}

double NowSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// errno of the first failed write to standard output, 0 while none failed.
int stdout_errno = 0;

// Keeps a message about a long key readable.
const size_t kShortTextLength = 64;

}  // namespace

std::string CodecName(int codec) {
  const char* name = file::Compression_Codec::Name(codec);
  if (name != nullptr) return name;
  return "unknown(" + std::to_string(codec) + ")";
}

// *error is written only on failure.
bool CheckInputFile(const std::string& path, std::string* error) {
  const file::Status status = file::sstable::CheckTableFile(path);
  if (!status.ok()) *error = status.message();
  return status.ok();
}

std::string Shortened(const std::string& text) {
  if (text.size() <= kShortTextLength) return text;
  // Cuts at 48 bytes, leaving room for the suffix. A backslash at 45 to 47 pulls the cut back to
  // itself; one at 44 stays, since "\xHH" then ends at 47.
  size_t cut = kShortTextLength - 16;
  // Do not end inside an escape such as "\x4".
  const size_t slash = text.rfind('\\', cut - 1);
  if (slash != std::string::npos && cut - slash < 4) cut = slash;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

bool WriteOut(const char* data, size_t size) {
  // After one failure nothing more is written, so stdout_errno keeps the first cause for
  // FinishOutput.
  if (stdout_errno != 0) return false;
  if (size == 0 || fwrite(data, 1, size, stdout) == size) return true;
  stdout_errno = errno != 0 ? errno : EIO;
  return false;
}

// Closes stdout, so it must come after all output. `status` survives only if no write failed.
int FinishOutput(int status) {
  errno = 0;
  if (fflush(stdout) != 0 && stdout_errno == 0) stdout_errno = errno;
  // Catches failures outside WriteOut, such as the unchecked fputs in PrintHelp; their errno is
  // gone, hence EIO.
  if (ferror(stdout) && stdout_errno == 0) stdout_errno = EIO;
  if (fclose(stdout) != 0 && stdout_errno == 0) stdout_errno = errno;
  if (stdout_errno == 0) return status;
  return Fail(std::string("write error: ") + strerror(stdout_errno));
}

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Fills closed standard descriptors, so a table opened later cannot land on 1 or 2 and receive
    // printed text. Read-only makes writes to a filled stdout fail instead of vanishing.
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  // Writing past the file size limit then fails with EFBIG instead of killing the process.
  signal(SIGXFSZ, SIG_IGN);
}

// The caller owns the result.
file::SSTable* OpenTable(const std::string& path, std::string* error) {
  std::unique_ptr<file::SSTable> table;
  const file::Status status =
      file::sstable::OpenTables({path}, file::SSTable::ON_DISK, false, &table);
  if (!status.ok()) *error = status.message();
  return table.release();
}

}  // namespace sstable_tool
