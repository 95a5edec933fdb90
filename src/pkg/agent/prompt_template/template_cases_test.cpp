// The case table that the reference Handlebars package also renders
// (tests/handlebars_oracle): our engine must give the same text, or fail
// where it fails, with our own message.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pkg/agent/prompt_template/parser.h"
#include "pkg/agent/prompt_template/render_template.h"
#include "pkg/agent/prompt_template/renderer.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"

namespace tolvar::agent::prompt_template {
namespace {

// A file that can't be read or parsed adds a test failure and yields an empty array instead of
// throwing, so the caller has to check for emptiness before it loops.
Json LoadCases() {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/src/pkg/agent/prompt_template/testdata/render_cases.json";
  auto text = ReadFile(path);
  if (!text) ADD_FAILURE() << text.error().message();
  auto cases = ParseJson(text ? *text : "[]");
  if (!cases) ADD_FAILURE() << cases.error().message();
  return cases ? *cases : Json::array();
}

TEST(TemplateCasesTest, RendersLikeTheReference) {
  // Block helpers are process-wide, so this has to run before the first Render.
  RegisterAgentHelpers();
  Json cases = LoadCases();
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    Json data = c.contains("data") ? c.at("data") : Json::object();
    // Parse and render failures end up in one Result, so a case's expected error may come from
    // either stage.
    Result<std::string> got = [&]() -> Result<std::string> {
      auto program = Parse(c.at("template").get<std::string>());
      if (!program) return Fail(program.error());
      return Render(*program, data);
    }();
    // A case without "output" must carry "error", since at() throws on a missing key. A failed
    // ASSERT leaves the whole test and skips the remaining cases, while a failed EXPECT goes on to
    // the next.
    if (c.contains("output")) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.at("output").get<std::string>());
    } else {
      ASSERT_FALSE(got.has_value()) << "rendered " << *got;
      EXPECT_NE(got.error().message().find(c.at("error").get<std::string>()), std::string::npos)
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tolvar::agent::prompt_template
