// White-space control: standalone tags and "~" trim the text beside them.
#pragma once

#include "pkg/agent/prompt_template/ast.h"

namespace tolvar::agent::prompt_template {

// A block tag, {{else}}, comment or partial alone on its line takes that
// line's indentation and line break with it; "{{~" and "~}}" trim all white
// space on their side.
void ApplyWhitespaceControl(Program& root);

}  // namespace tolvar::agent::prompt_template
