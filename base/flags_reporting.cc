#include "base/flags_reporting.h"

#include <ctype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/env.h"
#include "base/logging.h"
#include "base/version.h"

DEFINE_string(flag_dump_file, "",
              "the file name to dump all flags currently used");

// gflags's help flags and its exit function (status passed through).
DECLARE_bool(help);
DECLARE_bool(helpfull);
DECLARE_bool(helpshort);
DECLARE_bool(helppackage);
DECLARE_bool(helpxml);
DECLARE_bool(version);
DECLARE_string(helpon);
DECLARE_string(helpmatch);
namespace GFLAGS_NAMESPACE {
extern GFLAGS_DLL_DECL void (*gflags_exitfunc)(int);
}  // namespace GFLAGS_NAMESPACE

namespace base {

const char* const kDumpFlagsBlacklist[] = {"flagfile", nullptr};

namespace {

const size_t kDumpLineWidth = 78;

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// text[beg, end) without leading and trailing white space.
std::string Trimmed(const std::string& text, size_t beg, size_t end) {
  while (beg < end && IsSpace(text[beg])) ++beg;
  while (end > beg && IsSpace(text[end - 1])) --end;
  return text.substr(beg, end - beg);
}

// End of the comment line that starts at beg: the last white space within
// the width, or the end of an overlong word, or an earlier line feed.
size_t LineEnd(const std::string& text, size_t beg) {
  const size_t len = text.size();
  size_t end = beg + kDumpLineWidth;
  if (end < len) {
    while (end > beg && !IsSpace(text[end])) --end;
    if (end == beg) {
      end = beg + kDumpLineWidth;
      while (end < len && !IsSpace(text[end])) ++end;
    }
  } else {
    end = len;
  }
  const size_t feed = text.find('\n', beg + 1);
  if (feed != std::string::npos && feed < end) end = feed;
  return end;
}

void AppendWrappedHelp(const std::string& text, std::string* out) {
  size_t beg = 0;
  while (beg < text.size()) {
    size_t end = LineEnd(text, beg);
    out->append("# ").append(Trimmed(text, beg, end)).append("\n");
    while (end < text.size() && IsSpace(text[end])) ++end;
    beg = end;
  }
}

bool GflagsHelpRequested() {
  return FLAGS_helpshort || FLAGS_help || FLAGS_helpfull ||
         !FLAGS_helpon.empty() || !FLAGS_helpmatch.empty() ||
         FLAGS_helppackage || FLAGS_helpxml;
}

// gflags's exit function: status 0 after a help output (gflags itself
// passes 1), any other status (a fatal parse error) unchanged.
void ExitAfterHelp(int status) { exit(GflagsHelpRequested() ? 0 : status); }

// Defining file of each flag the library defines, as the library names it.
// gflags defines its own flags in its sources and the compiler may report
// the library's with a path of the building machine; the dump shows these.
const struct {
  const char* flag;
  const char* file;
} kFlagFiles[] = {
    {"on_disk_sstable_block_cache", "file/sstable/internal/on_disk_sstable.cc"},
    {"output_path_as_temp_sstable_dir",
     "file/sstable/internal/sstable_builder.cc"},
    {"temp_sstable_dir", "file/sstable/internal/sstable_builder.cc"},
    {"tmp_dir_and_prefix", "file/sstable/internal/sstable_builder.cc"},
    {"codec", "file/sstable/internal/sstable_builder.cc"},
    {"tolerate_sstable_open_failure",
     "file/sstable/internal/merged_sstable.cc"},
    {"ignore_sstable_setid", "file/sstable/internal/merged_sstable.cc"},
    {"v", "base/logging.cc"},
    {"enable_addition_info_business_id", "base/logging.cc"},
    {"is_unit_test", "base/env.cc"},
    {"flagfile", "base/flags.cc"},
    {"fromenv", "base/flags.cc"},
    {"tryfromenv", "base/flags.cc"},
    {"undefok", "base/flags.cc"},
    {"help", "base/flags_reporting.cc"},
    {"helpfull", "base/flags_reporting.cc"},
    {"helpshort", "base/flags_reporting.cc"},
    {"helpon", "base/flags_reporting.cc"},
    {"helpmatch", "base/flags_reporting.cc"},
    {"helppackage", "base/flags_reporting.cc"},
    {"helpxml", "base/flags_reporting.cc"},
    {"version", "base/flags_reporting.cc"},
    {"flag_dump_file", "base/flags_reporting.cc"},
};

// gflags's shell-completion flags: not the library's, left out of a dump.
const char* const kCompletionFlags[] = {"tab_completion_columns",
                                        "tab_completion_word"};

const char* LibraryFlagFile(const std::string& name) {
  for (const auto& entry : kFlagFiles) {
    if (name == entry.flag) return entry.file;
  }
  return nullptr;
}

bool IsCompletionFlag(const std::string& name) {
  for (const char* flag : kCompletionFlags) {
    if (name == flag) return true;
  }
  return false;
}

// `file` without the parts that name the building machine: leading "./"
// and "../" steps, and the directories of an absolute path.
std::string WithoutBuildPath(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file.substr(file.rfind('/') + 1);
  size_t start = 0;
  while (file.compare(start, 2, "./") == 0 ||
         file.compare(start, 3, "../") == 0)
    start = file.find('/', start) + 1;
  return file.substr(start);
}

}  // namespace

bool IsInDumpFlagsBlacklist(const std::string& flag_name) {
  for (const char* const* name = kDumpFlagsBlacklist; *name; ++name) {
    if (flag_name == *name) return true;
  }
  return false;
}

std::string DumpOneFlag(const CommandLineFlagInfo& flag) {
  std::string out = "\n";
  AppendWrappedHelp(flag.description, &out);
  out.append("# type: ").append(flag.type).append("\n# default:");
  if (!flag.default_value.empty()) out.append(" ").append(flag.default_value);
  out.append("\n--").append(flag.name).append("=");
  out.append(flag.current_value).append("\n");
  return out;
}

std::vector<CommandLineFlagInfo> FlagsForDump(
    const std::vector<CommandLineFlagInfo>& flags) {
  std::vector<CommandLineFlagInfo> result;
  for (const CommandLineFlagInfo& flag : flags) {
    if (IsCompletionFlag(flag.name)) continue;
    result.push_back(flag);
    const char* file = LibraryFlagFile(flag.name);
    result.back().filename = file ? file : WithoutBuildPath(flag.filename);
  }
  return result;
}

void UseSuccessStatusForHelp() {
  GFLAGS_NAMESPACE::gflags_exitfunc = &ExitAfterHelp;
}

std::string FormatFlagDump(const std::string& target,
                           std::vector<CommandLineFlagInfo> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              if (a.filename != b.filename) return a.filename < b.filename;
              return a.name < b.name;
            });
  const std::string separator(80, '#');
  std::string out = "# binary:" + target + "\n\n";
  const std::string* last_file = nullptr;
  for (const CommandLineFlagInfo& flag : flags) {
    if (IsInDumpFlagsBlacklist(flag.name)) continue;
    if (last_file == nullptr || *last_file != flag.filename) {
      if (last_file != nullptr) out.append(separator).append("\n\n\n");
      out.append(separator).append("\n");
      out.append("# filename: ").append(flag.filename).append("\n");
      last_file = &flag.filename;
    }
    out += DumpOneFlag(flag);
  }
  out += separator;
  return out;
}

void DumpFlagsToFile() {
  const std::string name = FLAGS_flag_dump_file;
  FLAGS_flag_dump_file.clear();
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::string target;
  CHECK(base::GetBuildingEnv("target", &target));
  const std::string text = FormatFlagDump(target, FlagsForDump(flags));
  FILE* file = fopen(name.c_str(), "w");
  CHECK(file) << "can not write flag dump file: " << name;
  if (file == nullptr) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

void HandleCommandLineHelpFlags() {
  if (GflagsHelpRequested()) {
    // gflags writes the help and ends the process through its exit
    // function, with status 0 as for the library's own outputs.
    UseSuccessStatusForHelp();
    GFLAGS_NAMESPACE::HandleCommandLineHelpFlags();
  }
  if (FLAGS_version) {
    ShowVersion();
    GFLAGS_NAMESPACE::gflags_exitfunc(0);
  } else if (!FLAGS_flag_dump_file.empty()) {
    DumpFlagsToFile();
    GFLAGS_NAMESPACE::gflags_exitfunc(0);
  }
}

}  // namespace base
