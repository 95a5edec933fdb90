// The prompt text of an agent run: its template rendered with the run's variables.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::agent_template {

// Registers lowercase, uppercase and capitalize for every template of the
// process; later calls do nothing. RenderTemplate calls it first.
void RegisterAgentHelpers();

// Fails with "template rendering error: <cause>" when the template does not
// parse or render.
Result<std::string> RenderTemplate(std::string_view text, const std::map<std::string, std::string>& variables);

}  // namespace tolvar::agent_template
