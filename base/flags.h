// Process-wide configuration flags. The mechanism is the gflags library:
// define a flag with DEFINE_bool/int32/int64/uint64/double/string next to
// the code that reads it and read it as FLAGS_<name>; other files use
// DECLARE_<type>(name).
//
// The gflags entry points are offered under namespace base. Three of them
// add the library's own help handling on top of gflags's: after gflags's
// help outputs, "--version" writes the library's version text
// (base::GetVersionInfo) and "--flag_dump_file=PATH" writes a dump of every
// flag to PATH; each then ends the process with status 0.
// Thread-safety: the flag registry has its own lock; the FLAGS_ globals are
// plain variables that the host sets before other threads use them.
#ifndef BASE_FLAGS_H_
#define BASE_FLAGS_H_

#include <gflags/gflags.h>

#include <string>

#include "base/basictypes.h"

namespace base {

using GFLAGS_NAMESPACE::AllowCommandLineReparsing;
using GFLAGS_NAMESPACE::AppendFlagsIntoFile;
using GFLAGS_NAMESPACE::BoolFromEnv;
using GFLAGS_NAMESPACE::CommandLineFlagInfo;
using GFLAGS_NAMESPACE::CommandlineFlagsIntoString;
using GFLAGS_NAMESPACE::DescribeOneFlag;
using GFLAGS_NAMESPACE::DoubleFromEnv;
using GFLAGS_NAMESPACE::FlagSaver;
using GFLAGS_NAMESPACE::FlagSettingMode;
using GFLAGS_NAMESPACE::GetAllFlags;
using GFLAGS_NAMESPACE::GetArgv;
using GFLAGS_NAMESPACE::GetArgv0;
using GFLAGS_NAMESPACE::GetArgvs;
using GFLAGS_NAMESPACE::GetArgvSum;
using GFLAGS_NAMESPACE::GetCommandLineFlagInfo;
using GFLAGS_NAMESPACE::GetCommandLineFlagInfoOrDie;
using GFLAGS_NAMESPACE::GetCommandLineOption;
using GFLAGS_NAMESPACE::Int32FromEnv;
using GFLAGS_NAMESPACE::Int64FromEnv;
using GFLAGS_NAMESPACE::ParseCommandLineNonHelpFlags;
using GFLAGS_NAMESPACE::ProgramInvocationName;
using GFLAGS_NAMESPACE::ProgramInvocationShortName;
using GFLAGS_NAMESPACE::ProgramUsage;
using GFLAGS_NAMESPACE::ReadFromFlagsFile;
using GFLAGS_NAMESPACE::RegisterFlagValidator;
using GFLAGS_NAMESPACE::ReparseCommandLineNonHelpFlags;
using GFLAGS_NAMESPACE::SET_FLAG_IF_DEFAULT;
using GFLAGS_NAMESPACE::SET_FLAGS_DEFAULT;
using GFLAGS_NAMESPACE::SET_FLAGS_VALUE;
using GFLAGS_NAMESPACE::SetArgv;
using GFLAGS_NAMESPACE::SetCommandLineOption;
using GFLAGS_NAMESPACE::SetCommandLineOptionWithMode;
using GFLAGS_NAMESPACE::SetUsageMessage;
using GFLAGS_NAMESPACE::ShowUsageWithFlags;
using GFLAGS_NAMESPACE::ShowUsageWithFlagsRestrict;
using GFLAGS_NAMESPACE::ShutDownCommandLineFlags;
using GFLAGS_NAMESPACE::StringFromEnv;
using GFLAGS_NAMESPACE::Uint32FromEnv;
using GFLAGS_NAMESPACE::Uint64FromEnv;

// Parses the command-line flags of argv (removing them when remove_flags),
// then runs HandleCommandLineHelpFlags. Returns the index of the first
// non-flag argument. Parse errors end the process with status 1.
uint32 ParseCommandLineFlags(int* argc, char*** argv, bool remove_flags);

// Acts on the first help flag that is set and ends the process with
// status 0: helpshort, help/helpfull, helpon, helpmatch, helppackage,
// helpxml (gflags's outputs), version (the library's version text),
// flag_dump_file (the flag dump). Returns when none is set.
void HandleCommandLineHelpFlags();

// Sets flags from the text of a flag file, then runs
// HandleCommandLineHelpFlags. Returns false on errors (which end the process
// with status 1 when errors_are_fatal). gflags runs its own help handling
// while reading (its help outputs end the process with status 0 here too),
// so a "--version" line in the text writes gflags's version line instead.
bool ReadFlagsFromString(const std::string& flagfilecontents,
                         const char* prog_name, bool errors_are_fatal);

// Flag validators for counts and sizes that cannot be negative: register
// one with DEFINE_validator(name, &base::NonNegativeInt32Flag), so that
// every way of setting the flag (command line, SetCommandLineOption, the
// C interface) refuses a negative value and keeps the one it had.
bool NonNegativeInt32Flag(const char* name, int32 value);
bool NonNegativeInt64Flag(const char* name, int64 value);

}  // namespace base

#endif  // BASE_FLAGS_H_
