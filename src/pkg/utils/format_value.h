// Values in their generic text form, for messages and log lines: a map as
// "map[a:1 b:x]" with keys sorted, a list as "[1 x]", null as "<nil>",
// strings bare, floats in shortest form with an exponent when large or
// small (1e+06, 0.5, 3.14, 1e-05).
#pragma once

#include <string>

#include "pkg/utils/json.h"

namespace tolvar {

std::string FormatValue(const Json& value);
// A float in the same shortest form ("%g" of the messages).
std::string FormatFloat(double value);

}  // namespace tolvar
