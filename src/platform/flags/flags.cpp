/*
 * Reads boolean command-line flags. Bool registers a flag and hands out a reference to its stored
 * value, which Parse later writes through, so definitions have to come before the parse. Parse
 * leaves the arguments after the flags in rest_, and Usage prints from the same map.
 */
#include "platform/flags/flags.h"

#include <fmt/format.h>

namespace tolvar::flags {
namespace {

// The accepted spellings of a boolean value.
bool ParseBool(const std::string& text, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

// The bool sits behind its own pointer, so the reference stays good while other flags are added. A
// name must be defined once: a second definition frees the bool that the first reference points
// to.
const bool& FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  auto& f = flags_[name];
  f.usage = std::move(usage);
  f.value = std::make_unique<bool>(default_value);
  return *f.value;
}

ParseResult FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an argument, so it stops the loop and stays in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::kError, fmt::format("bad flag syntax: {}", arg)};
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised just when the program defines no flag of that name.
      if (name == "h" || name == "help") return {ParseStatus::kHelp, ""};
      return {ParseStatus::kError, fmt::format("flag provided but not defined: -{}", name)};
    }
    bool v = true;
    // Flags ahead of a bad one keep the values already written.
    if (has_value && !ParseBool(value, v)) {
      return {ParseStatus::kError,
              fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name)};
    }
    *it->second.value = v;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    // Two blanks and a dash make three characters, so a length of four means a one-letter name.
    std::string line = "  -" + name;
    // One-letter flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + flag.usage + "\n";
  }
  return out;
}

}  // namespace tolvar::flags
