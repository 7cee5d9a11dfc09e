#include "base/flags.h"

#include "base/flags_reporting.h"

namespace base {

uint32 ParseCommandLineFlags(int* argc, char*** argv, bool remove_flags) {
  const uint32 index =
      GFLAGS_NAMESPACE::ParseCommandLineNonHelpFlags(argc, argv, remove_flags);
  HandleCommandLineHelpFlags();
  return index;
}

bool ReadFlagsFromString(const std::string& flagfilecontents,
                         const char* prog_name, bool errors_are_fatal) {
  // gflags runs its help handling inside the read; it ends with status 0
  // like ParseCommandLineFlags, fatal parse errors still with 1.
  UseSuccessStatusForHelp();
  const bool ok = GFLAGS_NAMESPACE::ReadFlagsFromString(
      flagfilecontents, prog_name, errors_are_fatal);
  HandleCommandLineHelpFlags();
  return ok;
}

bool NonNegativeInt32Flag(const char* /*name*/, int32 value) {
  return value >= 0;
}

bool NonNegativeInt64Flag(const char* /*name*/, int64 value) {
  return value >= 0;
}

}  // namespace base
