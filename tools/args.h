// Command-line parsing for the sstable tool's subcommands.
//
// An option is "--name VALUE", "--name=VALUE" or, for a switch, "--name".
// Options may come before, between or after the positional arguments;
// "--" ends the options. "-h" and "--help" set help().
// Thread-safety: a value type used by one thread.
#ifndef TOOLS_ARGS_H_
#define TOOLS_ARGS_H_

#include <map>
#include <string>
#include <vector>

namespace sstable_tool {

class Args {
 public:
  // Declares an option that takes a value (repeatable) or a switch.
  void AddValueOption(const std::string& name) { takes_value_[name] = true; }
  void AddSwitch(const std::string& name) { takes_value_[name] = false; }

  // Parses argv[first..argc). False with a one-line reason in *error for an
  // unknown option or a missing value.
  bool Parse(int argc, char** argv, int first, std::string* error);

  bool help() const { return help_; }
  const std::vector<std::string>& positional() const { return positional_; }
  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  // Last value given for `name`, or `fallback`.
  std::string Get(const std::string& name, const std::string& fallback) const;
  // Every value given for `name`, in order.
  std::vector<std::string> GetAll(const std::string& name) const;

  // Parses the value of `name` as a non-negative integer (fallback when
  // absent). False with a reason in *error when it is not one.
  bool GetInt64(const std::string& name, long long fallback, long long* out,
                std::string* error) const;

 private:
  std::map<std::string, bool> takes_value_;
  std::multimap<std::string, std::string> values_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

}  // namespace sstable_tool

#endif  // TOOLS_ARGS_H_
