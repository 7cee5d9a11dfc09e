/*
 * Sorts the command line into option values, switches, the help flag and positional arguments,
 * asking the table of declared names whether an option consumes a value. Options must therefore be
 * declared before Parse runs, and the getters read what Parse stored. Repeated options pile up in
 * a multimap, so GetAll can return them all while Get picks the last. When Parse fails, what it
 * stored before the bad argument stays in place.
 */
#include "tools/args.h"

#include <cerrno>
#include <cstdlib>

namespace sstable_tool {

bool Args::Parse(int argc, char** argv, int first, std::string* error) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is shorter than two characters, so it counts as positional.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      help_ = true;
      continue;
    }
    if (arg.compare(0, 2, "--") != 0) {
      *error = "unknown option " + arg;
      return false;
    }
    const size_t eq = arg.find('=');
    const std::string name =
        arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    auto kind = takes_value_.find(name);
    if (kind == takes_value_.end()) {
      *error = "unknown option --" + name;
      return false;
    }
    if (!kind->second) {
      if (eq != std::string::npos) {
        *error = "option --" + name + " takes no value";
        return false;
      }
      values_.emplace(name, "");
    } else if (eq != std::string::npos) {
      values_.emplace(name, arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "--input --hex" stores "--hex" as the
      // input.
      values_.emplace(name, argv[++i]);
    } else {
      *error = "option --" + name + " needs a value";
      return false;
    }
  }
  return true;
}

std::string Args::Get(const std::string& name,
                      const std::string& fallback) const {
  auto range = values_.equal_range(name);
  if (range.first == range.second) return fallback;
  // Equal keys keep insertion order, so the entry just before the range's end is the latest one;
  // the range is known to be non-empty here.
  return (--range.second)->second;
}

std::vector<std::string> Args::GetAll(const std::string& name) const {
  std::vector<std::string> result;
  auto range = values_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    result.push_back(it->second);
  }
  return result;
}

bool Args::GetInt64(const std::string& name, long long fallback, long long* out,
                    std::string* error) const {
  if (!Has(name)) {
    *out = fallback;
    return true;
  }
  const std::string text = Get(name, "");
  char* end = nullptr;
  // strtoll leaves errno alone on success, so a stale value would be taken for an overflow.
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  // For "12x" the parse stops at 'x', so *end is not the terminator and the text is refused.
  if (text.empty() || *end != '\0' || errno != 0 || v < 0) {
    *error = "--" + name + " wants a non-negative integer, got '" + text + "'";
    return false;
  }
  *out = v;
  return true;
}

}  // namespace sstable_tool
