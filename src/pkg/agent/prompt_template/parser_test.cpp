/*
 * Checks the parse trees built from small templates, and the exact messages for templates that
 * must fail, against hand-written expectations. The path and error cases are tables, and
 * SCOPED_TRACE adds the template text to the report of a failing row. Tests that read a tree first
 * assert that parsing succeeded, because a failed result holds no program to look into. The
 * nesting test also renders its tree, which shows that the depth the parser accepts is one the
 * renderer can walk.
 */
#include "pkg/agent/prompt_template/parser.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/prompt_template/renderer.h"

namespace tolvar::agent::prompt_template {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Takes the first statement of the body and returns a reference into the program, so the program
// must outlive the result. An empty body makes at(0) throw, which fails the test instead of
// reading past the end.
const Expression& HeadOf(const Program& p) { return p.body.at(0).call.head; }

// Parts drop "this", "./" and "../", while depth counts the "../" steps: "../../a.b" gives parts a
// and b at depth 2. The original text keeps those prefixes and loses only the brackets, so "[a
// b].c" reads back as "a b.c".
TEST(ParserTest, PathsKeepTheirPartsDepthAndWrittenText) {
  struct Case {
    std::string path;
    std::vector<std::string> parts;
    int depth;
    bool data;
    std::string original;
  };
  const Case cases[] = {
      {"user.name", {"user", "name"}, 0, false, "user.name"},
      {"user/name", {"user", "name"}, 0, false, "user/name"},
      {"../title", {"title"}, 1, false, "../title"},
      {"../../a.b", {"a", "b"}, 2, false, "../../a.b"},
      {"this.title", {"title"}, 0, false, "this.title"},
      {"./x", {"x"}, 0, false, "./x"},
      {"this", {}, 0, false, "this"},
      {".", {}, 0, false, "."},
      {"@index", {"index"}, 0, true, "@index"},
      {"@../index", {"index"}, 1, true, "@../index"},
      {"[a b].c", {"a b", "c"}, 0, false, "a b.c"},
      {"a.[this]", {"a", "this"}, 0, false, "a.this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto program = Parse("{{" + c.path + "}}");
    ASSERT_TRUE(program.has_value()) << program.error().message();
    const Expression& head = HeadOf(*program);
    EXPECT_TRUE(head.IsPath());
    EXPECT_EQ(head.parts, c.parts);
    EXPECT_EQ(head.depth, c.depth);
    EXPECT_EQ(head.data, c.data);
    EXPECT_EQ(head.original, c.original);
  }
}

// The sub-expression must arrive as one parameter that owns its own call, not as extra parameters
// of lookup. Written 1.50, the number is compared by value as 1.5. Hash pairs are checked by
// position, which pins them to the order they were written in.
TEST(ParserTest, CallsHoldParametersHashesAndSubExpressions) {
  auto program = Parse("{{lookup map (concat \"a\" 1.50) key=true other=null}}");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  const Call& call = program->body.at(0).call;
  EXPECT_EQ(call.head.original, "lookup");
  ASSERT_EQ(call.params.size(), 2u);
  EXPECT_EQ(call.params[0].original, "map");
  ASSERT_EQ(call.params[1].kind, Expression::Kind::kSubExpression);
  const Call& sub = *call.params[1].sub;
  EXPECT_EQ(sub.head.original, "concat");
  ASSERT_EQ(sub.params.size(), 2u);
  EXPECT_EQ(sub.params[0].kind, Expression::Kind::kString);
  EXPECT_EQ(sub.params[0].string_value, "a");
  EXPECT_EQ(sub.params[1].kind, Expression::Kind::kNumber);
  EXPECT_EQ(sub.params[1].number_value, 1.5);
  ASSERT_EQ(call.hash.size(), 2u);
  EXPECT_EQ(call.hash[0].key, "key");
  EXPECT_EQ(call.hash[0].value.kind, Expression::Kind::kBoolean);
  EXPECT_EQ(call.hash[1].value.kind, Expression::Kind::kNull);
}

// The "else if" has no closing tag of its own: it becomes an inner if block, the first statement
// of the outer inverse, and the final else belongs to that inner block. The chained flag marks
// such an inverse.
TEST(ParserTest, ElseChainsNestAsBlocksInTheInverse) {
  auto program = Parse("{{#if a}}x{{else if b}}y{{else}}z{{/if}}");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  const Statement& outer = program->body.at(0);
  ASSERT_EQ(outer.kind, Statement::Kind::kBlock);
  EXPECT_EQ(outer.program->body.at(0).value, "x");
  ASSERT_TRUE(outer.inverse && outer.inverse->chained);
  const Statement& inner = outer.inverse->body.at(0);
  EXPECT_EQ(inner.kind, Statement::Kind::kBlock);
  EXPECT_EQ(inner.call.head.original, "if");
  EXPECT_EQ(inner.call.params.at(0).original, "b");
  EXPECT_EQ(inner.program->body.at(0).value, "y");
  EXPECT_EQ(inner.inverse->body.at(0).value, "z");
}

// An inverted block leaves its main program null and puts the body in the inverse, so code that
// runs blocks has to accept a null program.
TEST(ParserTest, InvertedBlocksAndBlockParams) {
  auto inverted = Parse("{{^x}}a{{/x}}");
  ASSERT_TRUE(inverted.has_value()) << inverted.error().message();
  EXPECT_EQ(inverted->body.at(0).program, nullptr);
  EXPECT_EQ(inverted->body.at(0).inverse->body.at(0).value, "a");

  auto each = Parse("{{#each items as |item i|}}{{item}}{{/each}}");
  ASSERT_TRUE(each.has_value()) << each.error().message();
  EXPECT_THAT(each->body.at(0).program->block_params, ElementsAre("item", "i"));
}

// Lines and columns count from 1, and columns count characters, not bytes: "é" takes two bytes in
// UTF-8, yet the tag after it and a space is at column 3. An unclosed block is reported at the end
// of the text, with the opening tag's position inside the message.
TEST(ParserTest, ErrorsNameTheLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"line one\n  {{#if x}}",
       "Parse error on line 2, column 12: {{#if}} opened at line 2, column 3 is never closed, got the end of the "
       "template"},
      {"é {{/if}}", "Parse error on line 1, column 3: {{/if}} closes no open block"},
      {"{{a}}\n{{b c=}}", "Parse error on line 2, column 7: expected a value for c=, got '}}'"},
      {"{{#each a}}\n{{/if}}", "Parse error on line 2, column 1: each doesn't match if"},
      {"{{#if a}}x{{else}}y{{else}}z{{/if}}",
       "Parse error on line 1, column 20: a second {{else}} in {{#if}} opened at line 1, column 1"},
      {"{{{{raw}}}}", "Parse error on line 1, column 1: raw blocks ({{{{...}}}}) are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto program = Parse(c.text);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().message(), c.message);
    EXPECT_TRUE(program.error().Is(ErrorKind::kInvalidArgument));
  }
}

std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{{#if a}}";
  text += "x";
  for (int i = 0; i < levels; ++i) text += "{{/if}}";
  return text;
}

// Exactly kMaxNesting levels must parse and one more must fail, which fixes the limit as
// inclusive. In the sub-expression case the prefix takes 4 columns and each "(a " takes 3, so the
// 101st parenthesis stands at 4 + 300 + 1 = 305, where the error must point.
TEST(ParserTest, NestingIsLimited) {
  auto at_limit = Parse(Nested(kMaxNesting));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  auto rendered = Render(*at_limit, Json{{"a", "1"}});
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  EXPECT_EQ(*rendered, "x");

  auto over = Parse(Nested(kMaxNesting + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().message(), HasSubstr("nest deeper than 100 levels"));

  // Far beyond the limit: a clear error, not a crash.
  EXPECT_FALSE(Parse(Nested(20000)).has_value());
  std::string subs = "{{x ";
  for (int i = 0; i < 20000; ++i) subs += "(a ";
  subs += "b" + std::string(20000, ')') + "}}";
  auto deep = Parse(subs);
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message(), StartsWith("Parse error on line 1, column 305:"));
}

TEST(ParserTest, EmptyTemplate) {
  auto program = Parse("");
  ASSERT_TRUE(program.has_value());
  EXPECT_THAT(program->body, IsEmpty());
}

}  // namespace
}  // namespace tolvar::agent::prompt_template
