// Helpers shared by the sstable tool's subcommands.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/commands.h"
#include "tools/table_inspector.h"

namespace sstable_tool {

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

file::SSTable* OpenTable(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a directory";
    return nullptr;
  }
  // The inspector's own bounds-checked parse explains a damaged file in one
  // line and keeps files the reader would refuse away from it.
  TableInspector inspector;
  std::string reason;
  if (!inspector.Open(path, &reason) || !inspector.CheckReadable(&reason)) {
    *error = path + ": " + reason;
    return nullptr;
  }
  file::SSTable* table = file::SSTable::Open(path, file::SSTable::ON_DISK);
  if (table == nullptr) *error = path + ": not a valid table";
  return table;
}

}  // namespace sstable_tool
