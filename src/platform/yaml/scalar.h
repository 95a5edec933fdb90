// Scalar text rules shared by the reader and the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/yaml/yaml.h"

namespace tolvar::yaml::internal {

struct IntValue {
  int64_t i = 0;
  uint64_t u = 0;
  bool is_unsigned = false;  // above int64's range: in u
  bool overflow = false;     // well-formed but beyond 64 bits
};

// Core-schema integer: [-+]?[0-9]+, [-+]?0o[0-7]+, [-+]?0x[0-9a-fA-F]+.
std::optional<IntValue> ParseInt(std::string_view s);
// Core-schema float, including [-+].inf and .nan in three casings.
std::optional<double> ParseFloat(std::string_view s);
std::optional<bool> ParseBool(std::string_view s);
// YAML 1.1 words: y, yes, on, n, no, off in three casings.
std::optional<bool> ParseOldBool(std::string_view s);
bool IsNullText(std::string_view s);

// Parse without the stand-ins for long runs: what Parse must agree with.
Result<Node> ParseAsGiven(std::string_view text);

}  // namespace tolvar::yaml::internal
