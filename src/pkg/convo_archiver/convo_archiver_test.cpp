/*
 * Exercises the archiver against real files, each test in a temporary folder of its own. The
 * fixture points the config provider at that folder, so an archiver built directly on dir_ and the
 * free lookup functions, which take no folder, meet in the same tree. Expected logs are compared
 * as literal text, so a changed heading, blank line or key order shows up here.
 */
#include "pkg/convo_archiver/convo_archiver.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::convo_archiver {
namespace {
namespace fs = std::filesystem;

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-arch-" + NewKsuid());
    fs::create_directories(base_);
    // The lookups and CreateAgentArchiver depend on this provider for their root; dir_ below has
    // to name the same conversation folder that they work out from it.
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    dir_ = base_ / "logs" / "conversation";
  }
  void TearDown() override { fs::remove_all(base_); }

  FileArchiver Make(bool enabled, bool format_json = true, bool raw = false) {
    auto a = NewFileArchiver(dir_, 0, enabled, format_json, raw).value();
    a.SetConversationID("conv1");
    a.SetConvoID("ex1");
    return a;
  }

  fs::path base_, dir_;
};

TEST_F(ArchiverTest, OffWritesNothingButTheFolder) {
  auto a = Make(false);
  // Make passes 0 as the count, and the archiver holds 20 instead.
  EXPECT_EQ(a.config().max_file_count, 20);
  ASSERT_TRUE(a.LogRequest("r1", "m", "{}").has_value());
  EXPECT_TRUE(fs::exists(dir_));
  // The empty braces stand for the end iterator, so the distance is the number of entries in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 0);
}

TEST_F(ArchiverTest, RequestAndAnswerShareOneFileWithHeader) {
  auto a = Make(true);
  // The keys go in as b, a and are expected back as a, b, which shows that the body was parsed and
  // printed again, not copied.
  ASSERT_TRUE(a.LogRequest("r1", "claude-x", R"({"b":1,"a":[1,2]})").has_value());
  aiclient::MessageResponse resp;
  resp.model = "claude-x";
  resp.stop_reason = "tool_use";
  resp.usage = {12, 34};
  aiclient::ContentBlock text;
  text.type = "text";
  text.text = "hello";
  // With no type set, the heading loses its bracketed part and nothing follows it, so "Block 2:"
  // runs straight into "Block 3".
  aiclient::ContentBlock untyped;
  aiclient::ContentBlock tools;
  tools.type = "tool_use";
  aiclient::ToolCall call;
  call.id = "t1";
  call.name = "fs_read";
  call.input = Json::parse(R"({"z":"x","a":[1,"b"]})");
  tools.tool_calls.push_back(call);
  resp.content = {text, untyped, tools};
  ASSERT_TRUE(a.LogResponse("r1", resp, "").has_value());

  auto log = ReadFile(dir_ / "conv1" / "ex1.log").value();
  // rfind from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(log.rfind("Conversation ID: conv1\nStart Time: ", 0), 0u) << log;
  EXPECT_NE(log.find("\n--- req-r1: "), std::string::npos);
  EXPECT_NE(log.find("Model: claude-x\n\n{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Tokens: 12 input, 34 output\nStop Reason: tool_use\n\n=== Response Content ===\n"
                     "Block 1 (Type: text):\nhello\n\nBlock 2:\nBlock 3 (Type: tool_use):\nTool Calls:\n"
                     "  Tool 1: fs_read (ID: t1)\n  Input: map[a:[1 b] z:x]\n\n"),
            std::string::npos)
      << log;
  // One header only.
  EXPECT_EQ(log.find("Conversation ID:", 1), std::string::npos);
  EXPECT_EQ(GetConversationLog("conv1", "ex1").value(), log);
  EXPECT_TRUE(HasConversationLog("conv1", "ex1").value());
}

TEST_F(ArchiverTest, BodyAndRawRules) {
  struct Case {
    std::string body;
    bool format;
    std::string want;
  } cases[] = {
      {"not json", true, "not json"},
      {"{broken", true, "{broken"},
      {R"({"a":1})", false, R"({"a":1})"},
      {"  [1]  ", true, "[\n  1\n]"},
  };
  // Text that does not parse comes back unchanged even when formatting is asked for; text that
  // parses loses its outer blanks.
  for (const auto& c : cases) EXPECT_EQ(FormatBodyForLog(c.body, c.format), c.want) << c.body;

  aiclient::MessageResponse resp;
  // Raw text made of event lines gets the streaming heading; the empty raw text below gets the
  // JSON one.
  EXPECT_EQ(FormatResponseForLog(resp, "event: x\ndata: {}\n", true, true),
            "=== Response Content ===\n\n\n=== Raw Streaming Response Events ===\nevent: x\ndata: {}\n");
  EXPECT_EQ(FormatResponseForLog(resp, "", true, true), "=== Response Content ===\n\n\n=== Raw Response JSON ===\n");
}

TEST_F(ArchiverTest, NoTokensNoStopReasonAndDefaultFile) {
  auto a = NewFileArchiver(dir_, 5, true, false, false).value();
  // SetConvoID is not called, so the record lands in default.log.
  a.SetConversationID("conv2");
  ASSERT_TRUE(a.LogMissingResponse("r9").has_value());
  auto log = ReadFile(dir_ / "conv2" / "default.log").value();
  EXPECT_NE(log.find("Model: unknown\nStop Reason: error\n\nERROR: Nil response received\n\n"), std::string::npos);
  EXPECT_EQ(log.find("Tokens:"), std::string::npos);
}

TEST_F(ArchiverTest, LookupsAndFlatLayout) {
  EXPECT_EQ(GetConversationLog("conv1", "").error().message(), "conversationID and exchangeID are required");
  EXPECT_EQ(HasAgentExecutionLog("", "e").error().message(), "agentID and executionID are required");
  EXPECT_FALSE(GetConversationLog("../x", "e").has_value());
  EXPECT_FALSE(HasConversationLog("c", "e").value());
  EXPECT_EQ(GetConversationLog("c", "e").error().message(),
            "log not found - it may have been cleared due to retention policy");
  fs::create_directories(dir_);
  // There is no folder named c, so only the flat name, both ids joined by an underscore, can
  // match.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "c_e.log", "flat", 0644).has_value());
  EXPECT_TRUE(HasConversationLog("c", "e").value());
  EXPECT_EQ(GetConversationLog("c", "e").value(), "flat");
}

TEST_F(ArchiverTest, AgentArchiverUsesAgentFolder) {
  auto a = CreateAgentArchiver("agent-1", "exec-1").value();
  EXPECT_EQ(a.config().archive_dir, base_ / "logs" / "agent");
  EXPECT_EQ(a.config().max_file_count, 50);
  EXPECT_EQ(a.conversation_id(), "agent-1");
  EXPECT_EQ(a.convo_id(), "exec-1");
}

}  // namespace
}  // namespace tolvar::convo_archiver
