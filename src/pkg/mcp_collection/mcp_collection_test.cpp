/*
 * Pins the JSON form of the tool types and the replies of the empty collection. Encoded values are
 * compared as whole strings, so key names, key order and left-out fields all count. Failed decodes
 * are also checked for what they leave in the target.
 */
#include <gtest/gtest.h>

#include "pkg/mcp_collection/empty_collection.h"
#include "pkg/mcp_collection/tool_types.h"

namespace tolvar::mcp_collection {
namespace {

TEST(ToolTypesTest, ResultKeysAndOmissionsRoundTrip) {
  ToolResult r{.call_id = "c1", .is_error = true,
               .content = {{.type = "text", .text = "boom"},
                           {.type = "image", .data = "AAA=", .mime_type = "image/png"},
                           {.type = "resource", .resource = ToolResource{.uri = "file:///a", .mime_type = "text/plain"}}},
               .error = "boom"};
  const char* want =
      R"({"call_id":"c1","isError":true,"content":[{"type":"text","text":"boom"},)"
      R"({"type":"image","data":"AAA=","mimeType":"image/png"},)"
      R"({"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain"}}],"error":"boom"})";
  EXPECT_EQ(DumpJson(ToJson(r)), want);
  ToolResult back;
  ASSERT_TRUE(FromJson(ToJson(r), back));
  EXPECT_EQ(DumpJson(ToJson(back)), want);
  // A false is_error, empty content and empty error are left out, so only call_id remains.
  EXPECT_EQ(DumpJson(ToJson(ToolResult{.call_id = "c2"})), R"({"call_id":"c2"})");

  ToolCall call{.id = "1", .type = "function", .name = "fs_read", .input = {{"path", "/x"}}};
  EXPECT_EQ(DumpJson(ToJson(call)), R"({"id":"1","type":"function","name":"fs_read","input":{"path":"/x"}})");
  // The unset server_id was missing from the text above; once set, it must appear.
  call.server_id = "fs";
  EXPECT_EQ(ToJson(call)["server_id"], "fs");
  // Unlike those optional fields, a null input_schema is still written.
  EXPECT_EQ(DumpJson(ToJson(LLMToolDefinition{.name = "fs_read", .description = "d"})),
            R"({"name":"fs_read","description":"d","input_schema":null})");
}

TEST(ToolTypesTest, FailedDecodeLeavesTargetUntouched) {
  ToolResult r{.call_id = "keep"};
  // The call_id here is valid and only isError has the wrong type, so a decoder that stored fields
  // as it went would leave "x" behind.
  EXPECT_FALSE(FromJson(Json::parse(R"({"call_id":"x","isError":"yes"})"), r));
  EXPECT_EQ(r.call_id, "keep");
  ToolCall c{.id = "keep"};
  EXPECT_FALSE(FromJson(Json::parse(R"({"id":"x","input":[1]})"), c));
  EXPECT_EQ(c.id, "keep");
}

TEST(EmptyMCPCollectionTest, OffersNothingAndAnswersUnroutable) {
  EmptyMCPCollection tools;
  EXPECT_TRUE(tools.GetAllTools().empty());
  EXPECT_TRUE(tools.GetFilteredToolsList({"fs.read"}).empty());
  tools.RegisterExchangeContext("e", "c", "p");
  tools.UnregisterExchangeContext("e");

  auto v = tools.ExecuteTool(Context::Background(),
                             Json{{"id", "call-7"}, {"type", "function"}, {"name", "fs_read"}, {"input", {{"a", 1}}}}, "e");
  // Having no server is an answer, not a failure: the Result holds a value and the error sits
  // inside its JSON.
  ASSERT_TRUE(v);
  EXPECT_EQ(DumpJson(*v), R"({"call_id":"call-7","error":"no server found for tool: fs_read"})");

  // A string input fails decoding, so the Result itself fails; DecodeToolCall adds the message's
  // prefix.
  auto bad = tools.ExecuteTool(Context::Background(), Json{{"id", "x"}, {"input", "text"}}, "e");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to unmarshal tool call: cannot unmarshal string into field ToolCall.input of type map");
}

}  // namespace
}  // namespace tolvar::mcp_collection
