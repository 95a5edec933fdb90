// Rendering of a parsed template against a JSON context, with the built-in
// helpers (if, unless, each, with, lookup, log) and process-wide block helpers.
#pragma once

#include <functional>
#include <string>

#include "pkg/agent/prompt_template/ast.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::agent::prompt_template {

// What a registered block helper sees of its call.
class BlockCall {
 public:
  virtual ~BlockCall() = default;
  // The block's body rendered with the current context.
  virtual Result<std::string> Body() const = 0;
};

// A helper used as {{#name}}...{{/name}}, without parameters; its text goes
// out unescaped, as every block's does.
using BlockHelper = std::function<Result<std::string>(const BlockCall&)>;

// Makes the helper known to every template of the process; the same name
// again replaces it.
void RegisterBlockHelper(std::string name, BlockHelper helper);

// {{x}} inserts x with &, ', <, > and " escaped; {{{x}}} and {{&x}} insert it
// as it is; a path without a value inserts nothing. Output that would grow
// past max_bytes fails the render before it is built.
Result<std::string> Render(const Program& program, const Json& context,
                           std::size_t max_bytes = std::string::npos);

// The escaping of {{x}}.
std::string EscapeHtml(std::string_view text);

}  // namespace tolvar::agent::prompt_template
