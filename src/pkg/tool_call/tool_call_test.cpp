#include <gtest/gtest.h>

#include "pkg/tool_call/tool_call.h"

namespace tolvar::tool_call {
namespace {

TEST(ToolCallTest, ResultKeysAndOmissionsRoundTrip) {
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
  EXPECT_EQ(DumpJson(ToJson(ToolResult{.call_id = "c2"})), R"({"call_id":"c2"})");

  ToolCall call{.id = "1", .type = "function", .name = "fs_read", .input = {{"path", "/x"}}};
  EXPECT_EQ(DumpJson(ToJson(call)), R"({"id":"1","type":"function","name":"fs_read","input":{"path":"/x"}})");
  call.server_id = "fs";
  EXPECT_EQ(ToJson(call)["server_id"], "fs");
  EXPECT_EQ(DumpJson(ToJson(LLMToolDefinition{.name = "fs_read", .description = "d"})),
            R"({"name":"fs_read","description":"d","input_schema":null})");
}

TEST(ToolCallTest, FailedDecodeLeavesTargetUntouched) {
  ToolResult r{.call_id = "keep"};
  EXPECT_FALSE(FromJson(Json::parse(R"({"call_id":"x","isError":"yes"})"), r));
  EXPECT_EQ(r.call_id, "keep");
  ToolCall c{.id = "keep"};
  EXPECT_FALSE(FromJson(Json::parse(R"({"id":"x","input":[1]})"), c));
  EXPECT_EQ(c.id, "keep");
}

}  // namespace
}  // namespace tolvar::tool_call
