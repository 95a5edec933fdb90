// A small command-line flag parser with the single-dash rules: "-name" or
// "--name", "-name=value"; a boolean flag takes no separate value; parsing
// stops at the first argument that is not a flag, or after "--".
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolvar::flags {

enum class ParseStatus { kOk, kHelp, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string error;  // set for kError, as "flag provided but not defined: -x"
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a boolean flag; the returned value is set by Parse.
  const bool& Bool(const std::string& name, bool default_value, std::string usage);

  ParseResult Parse(std::span<const std::string> args);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::unique_ptr<bool> value;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tolvar::flags
