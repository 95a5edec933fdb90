// The prompt text of an agent run: its template rendered with the run's variables.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::agent::prompt_template {

// Registers lowercase, uppercase and capitalize for every template of the
// process; later calls do nothing. RenderTemplate calls it first.
void RegisterAgentHelpers();

// Fails with "template rendering error: <cause>" when the template does not
// parse or render.
Result<std::string> RenderTemplate(std::string_view text, const std::map<std::string, std::string>& variables);
// The same over values of any JSON kind, so a false or a 0 is falsy in if
// and unless; the text may not grow past max_bytes.
Result<std::string> RenderTemplateValues(std::string_view text, const Json& context,
                                         std::size_t max_bytes = std::string::npos);

}  // namespace tolvar::agent::prompt_template
