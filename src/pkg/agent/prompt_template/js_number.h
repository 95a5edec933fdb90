// Numbers written the way the template language's reference runtime writes them.
#pragma once

#include <string>

namespace tolvar::agent::prompt_template {

// 3 for 3.0, 1.5, 1e+21, -0 as 0.
std::string FormatNumber(double value);

}  // namespace tolvar::agent::prompt_template
