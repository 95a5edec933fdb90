/*
 * Checks variable extraction, the JSON form of an entry and the rendering entry point with its
 * error wrapping. The extraction tests compare whole entries through the defaulted equality, so
 * path, helper name and full match all count. The rendering tests go through RenderTemplate and
 * register no helpers themselves.
 */
#include "pkg/agent/prompt_template/variables.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/prompt_template/render_template.h"

namespace tolvar::agent::prompt_template {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// The full match is built from the path alone, so a parameter gets braces it never had in the
// template: key in {{lookup map key}} expects "{{key}}".
TemplateVariable Var(std::string name, std::string path, std::string helper = "") {
  return TemplateVariable{name, path, false, helper, "{{" + path + "}}"};
}

TEST(ExtractTemplateVariablesTest, FindsRootVariables) {
  struct Case {
    std::string text;
    std::vector<TemplateVariable> want;
  };
  // In the case that mixes this.title, this and @index, only a is left: the first is dropped by
  // its prefix, the second as a reserved word, the third as data. The block parameter u is
  // recorded like any other root name, because the walk does not track names that a block
  // introduces.
  const Case cases[] = {
      {"# {{name}}\n\n{{description}}\n\n", {Var("name", "name"), Var("description", "description")}},
      {"{{#if urgent}}{{topic}}{{else}}{{other}}{{/if}}",
       {Var("urgent", "urgent", "if"), Var("topic", "topic"), Var("other", "other")}},
      {"{{lookup map key}}", {Var("map", "map", "lookup"), Var("key", "key", "lookup")}},
      {"{{user.name}} {{user.email}}", {Var("user", "user.email")}},
      {"{{#each items}}{{title}}{{/each}}", {Var("items", "items", "each"), Var("title", "title")}},
      {"{{foo bar}}", {Var("foo", "foo"), Var("bar", "bar")}},
      {"{{../title}}", {Var("title", "../title")}},
      {"{{#if a}}{{this.title}}{{this}}{{@index}}{{else}}{{/if}}", {Var("a", "a", "if")}},
      // A sub-expression's parameters take its own helper; hash values take none.
      {"{{#if (eq status \"done\")}}{{/if}}", {Var("status", "status", "eq")}},
      {"{{#each items key=sortKey}}{{/each}}", {Var("items", "items", "each"), Var("sortKey", "sortKey")}},
      {"{{#uppercase}}{{name}}{{/uppercase}}", {Var("name", "name")}},
      // The partial's name is no variable; its parameters are.
      {"{{> card person title=heading}}", {Var("person", "person"), Var("heading", "heading")}},
      {"{{\"literal\" x}} {{true}} {{null.y}}", {Var("x", "x")}},
      {"{{#with user as |u|}}{{u.name}}{{/with}}", {Var("user", "user", "with"), Var("u", "u.name")}},
      {"plain text {{! comment {{x}} }}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ExtractTemplateVariables(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The matcher ignores order but not extra or missing entries, so the first-met order of
    // Variables is not pinned here.
    EXPECT_THAT(*got, UnorderedElementsAreArray(c.want));
  }
}

TEST(ExtractTemplateVariablesTest, ParseErrorsComeBackUnchanged) {
  auto got = ExtractTemplateVariables("{{#if x}}never closed");
  ASSERT_FALSE(got.has_value());
  // The text is 21 characters long, 9 for the opening tag and 12 for the rest, so column 22 is
  // just past its end, where the missing close is noticed.
  EXPECT_THAT(got.error().message(), StartsWith("Parse error on line 1, column 22:"));

  auto rendered = RenderTemplate("{{#if x}}never closed", {});
  ASSERT_FALSE(rendered.has_value());
  // The same parser message comes through both calls; rendering only puts its own prefix before
  // it.
  EXPECT_EQ(rendered.error().message(), "template rendering error: " + got.error().message());
}

TEST(TemplateVariableTest, JsonKeysInOrderWithoutAnEmptyHelperName) {
  EXPECT_EQ(DumpJson(ToJson(Var("user", "user.name"))),
            R"({"name":"user","path":"user.name","is_helper":false,"full_match":"{{user.name}}"})");
  EXPECT_EQ(DumpJson(ToJson(Var("items", "items", "each"))),
            R"({"name":"items","path":"items","is_helper":false,"helper_name":"each","full_match":"{{items}}"})");
}

TEST(RenderTemplateTest, RendersTheRunsVariables) {
  // The helper gets its body already rendered, so the inserted "ann" is uppercased along with
  // "hello". The value v is escaped in double braces and left as it is in triple ones, and the
  // missing name leaves the brackets empty.
  auto got = RenderTemplate("{{#uppercase}}hello {{name}}{{/uppercase}}: {{v}} / {{{v}}} [{{missing}}]",
                            {{"name", "ann"}, {"v", "a < b & c"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "HELLO ANN: a &lt; b &amp; c / a < b & c []");
}

TEST(RenderTemplateTest, RenderFailuresAreWrapped) {
  // With a parameter, foo has to be a helper, so rendering fails, although extraction accepts the
  // same text and lists foo and bar as variables.
  auto got = RenderTemplate("{{foo bar}}", {{"bar", "x"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "template rendering error: Missing helper: \"foo\"");
  auto partial = RenderTemplate("{{> header}}", {});
  ASSERT_FALSE(partial.has_value());
  // Only the beginning of the partial's message is matched, which leaves the rest of its wording
  // free to change.
  EXPECT_THAT(partial.error().message(), HasSubstr("template rendering error: The partial header"));
}

}  // namespace
}  // namespace tolvar::agent::prompt_template
