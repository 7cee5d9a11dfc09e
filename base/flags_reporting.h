// The flag dump behind "--flag_dump_file=PATH": every flag but those in
// kDumpFlagsBlacklist, grouped by defining file, each with its help text
// wrapped into "# " comment lines of at most 78 characters, its type, its
// default and a "--name=value" line with the current value, ready to be
// used as a flag file. Internal to the help handling (base/flags.h).
// Thread-safety: call from the main thread while flags are not changed.
#ifndef BASE_FLAGS_REPORTING_H_
#define BASE_FLAGS_REPORTING_H_

#include <string>
#include <vector>

#include "base/flags.h"

DECLARE_string(flag_dump_file);

namespace base {

// Flags left out of a dump.
extern const char* const kDumpFlagsBlacklist[];

// True when flag_name is in kDumpFlagsBlacklist.
bool IsInDumpFlagsBlacklist(const std::string& flag_name);

// The text of one flag: "\n", the wrapped help, "# type: ", "# default:"
// and "--name=current".
std::string DumpOneFlag(const CommandLineFlagInfo& flag);

// `flags` as a dump lists them: the flags the library defines carry the
// library's source file names (base/flags.cc for gflags's parsing flags,
// base/flags_reporting.cc for its help flags), other flags their file name
// without the building machine's directories; gflags's shell-completion
// flags are left out.
std::vector<CommandLineFlagInfo> FlagsForDump(
    const std::vector<CommandLineFlagInfo>& flags);

// Makes gflags's exit function end the process with status 0 when a help
// flag is set (gflags passes 1 after its help outputs) and with the given
// status otherwise.
void UseSuccessStatusForHelp();

// The whole dump of `flags` (any order) for the program `target`.
std::string FormatFlagDump(const std::string& target,
                           std::vector<CommandLineFlagInfo> flags);

// Writes the dump of all flags to the file named by flag_dump_file and
// clears that flag first (so the dump shows it empty). Needs the building
// environment entry "target"; its absence and an unwritable file are fatal.
void DumpFlagsToFile();

}  // namespace base

#endif  // BASE_FLAGS_REPORTING_H_
