/*
 * Pins down how a tool source with no servers behaves: it lists nothing, and a well-formed call
 * gets an error as its value.
 */
#include <gtest/gtest.h>

#include "pkg/tool_source/empty_collection.h"

namespace tolvar::tool_source {
namespace {

TEST(EmptyMCPCollectionTest, OffersNothingAndAnswersUnroutable) {
  EmptyMCPCollection tools;
  EXPECT_TRUE(tools.GetAllTools().empty());
  EXPECT_TRUE(tools.GetFilteredToolsList({"fs.read"}).empty());
  tools.RegisterExchangeContext("e", "c", "p");
  tools.UnregisterExchangeContext("e");

  auto v = tools.ExecuteTool(Context::Background(),
                             Json{{"id", "call-7"}, {"type", "function"}, {"name", "fs_read"}, {"input", {{"a", 1}}}}, "e");
  ASSERT_TRUE(v);
  EXPECT_EQ(DumpJson(*v), R"({"call_id":"call-7","error":"no server found for tool: fs_read"})");

  // A string where a map is expected fails decoding, so the Result itself fails, while the
  // unroutable call above succeeds with the error inside its value.
  auto bad = tools.ExecuteTool(Context::Background(), Json{{"id", "x"}, {"input", "text"}}, "e");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to unmarshal tool call: cannot unmarshal string into field ToolCall.input of type map");
}

}  // namespace
}  // namespace tolvar::tool_source
