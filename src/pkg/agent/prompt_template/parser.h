// Parsing of Handlebars templates into their parse tree.
#pragma once

#include <string_view>

#include "pkg/agent/prompt_template/ast.h"
#include "pkg/utils/error.h"

namespace tolvar::agent::prompt_template {

// Blocks and sub-expressions nest at most this deep, so neither the parser
// nor the renderer can run out of stack on a hostile template.
inline constexpr int kMaxNesting = 100;

// The template's parse tree with white-space control applied (standalone
// tags and "~" trim the content beside them). A template that does not parse
// fails with "Parse error on line L, column C: ...".
Result<Program> Parse(std::string_view text);

}  // namespace tolvar::agent::prompt_template
