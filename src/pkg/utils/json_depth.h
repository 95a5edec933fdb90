// The nesting cap for JSON from outside the program (the page, model and
// tool servers, embedders, stored files): ParseJson refuses text nested
// deeper than kMaxJsonDepth with "JSON nested deeper than 512 levels"
// (kInvalidArgument) before anything is built, so that no parse or later
// walk of the value recurses without bound.
#pragma once

#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar {

inline constexpr int kMaxJsonDepth = 512;

// The check alone, for text that goes elsewhere; it looks only at brackets
// outside strings and never recurses.
Status CheckJsonDepth(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace tolvar
