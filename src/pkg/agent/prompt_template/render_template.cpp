/*
 * Turns template text and variables into the final prompt by parsing the text and rendering the
 * tree, with either stage's failure wrapped in the same prefix. String variables are first
 * gathered into a JSON object, so both entry points share one path. The helpers are registered
 * before rendering, because a render works with the set of helpers it finds when it starts.
 */
#include "pkg/agent/prompt_template/render_template.h"

#include <mutex>

#include "pkg/agent/prompt_template/parser.h"
#include "pkg/agent/prompt_template/renderer.h"
#include "platform/unicode/unicode.h"

namespace tolvar::agent::prompt_template {

void RegisterAgentHelpers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBlockHelper("lowercase", [](const BlockCall& call) -> Result<std::string> {
      auto body = call.Body();
      if (!body) return body;
      return unicode::ToLower(*body);
    });
    RegisterBlockHelper("uppercase", [](const BlockCall& call) -> Result<std::string> {
      auto body = call.Body();
      if (!body) return body;
      return unicode::ToUpper(*body);
    });
    RegisterBlockHelper("capitalize", [](const BlockCall& call) -> Result<std::string> {
      auto body = call.Body();
      // An empty body has no first character to decode. Otherwise only that character changes: for
      // "élan" len is 2, so "É" is followed by the bytes from offset 2, "lan".
      if (!body || body->empty()) return body;
      char32_t first;
      std::size_t len = unicode::DecodeRune(*body, 0, &first);
      std::string out;
      unicode::AppendRune(out, unicode::ToUpper(first));
      out.append(*body, len);
      return out;
    });
  });
}

Result<std::string> RenderTemplate(std::string_view text, const std::map<std::string, std::string>& variables) {
  Json context = Json::object();
  for (const auto& [name, value] : variables) context[name] = value;
  return RenderTemplateValues(text, context);
}

Result<std::string> RenderTemplateValues(std::string_view text, const Json& context, std::size_t max_bytes) {
  RegisterAgentHelpers();
  auto program = Parse(text);
  if (!program) return Fail(Wrap(program.error(), "template rendering error"));
  auto out = Render(*program, context, max_bytes);
  if (!out) return Fail(Wrap(out.error(), "template rendering error"));
  return out;
}

}  // namespace tolvar::agent::prompt_template
