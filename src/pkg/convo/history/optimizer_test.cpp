#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/convo/history/optimizer.h"

namespace tolvar::convo::history {
namespace {

using aiclient::BlockRecords;
using aiclient::ContentBlock;
using aiclient::ContentBlocks;
using aiclient::Message;
using aiclient::ToolCall;

std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " w" : "w";
  return s;
}

Message User(const std::string& text) {
  return Message{.role = "user", .content = std::vector<ContentBlock>{{.type = "text", .text = text}}};
}
Message Assistant(const std::string& text) { return Message{.role = "assistant", .content = Json(text)}; }
Message System(const std::string& text) { return Message{.role = "system", .content = Json(text)}; }
Message ToolResults() {
  return Message{.role = "user",
                 .content = std::vector<ContentBlock>{{.type = "tool_result", .tool_use_id = "t1",
                                                       .content = Words(5000)}}};
}
Message ToolCallMessage() {
  return Message{.role = "assistant",
                 .content = BlockRecords{{Json{{"type", "text"}, {"text", Words(300)}},
                                          Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "fs_read"},
                                               {"input", Json::object()}}}}};
}

std::vector<std::string> Texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (const auto* j = std::get_if<Json>(&m.content); j && j->is_string()) out.push_back(j->get<std::string>());
    else if (const auto* f = std::get_if<std::vector<ContentBlock>>(&m.content)) out.push_back(f->front().type == "text" ? f->front().text : f->front().type);
    else out.push_back(m.role + "-records");
  }
  return out;
}

int Estimate(const aiclient::MessageContent& c) { return TokenEstimator().EstimateTokens("user", c); }

TEST(TokenEstimatorTest, ContentForms) {
  std::vector<ContentBlock> images(15, ContentBlock{.type = "image", .source = aiclient::ImageSource{"base64", "image/png", "AA=="}});
  EXPECT_EQ(Estimate(images), 15366);
  images.push_back(images.front());
  EXPECT_EQ(Estimate(images), 16390);
  EXPECT_EQ(Estimate(User(Words(12303)).content), 15999);
  EXPECT_EQ(Estimate(User(Words(12304)).content), 16001);
  EXPECT_EQ(Estimate(ToolResults().content), 6);
  EXPECT_EQ(Estimate(Json(Words(100))), 136);
  EXPECT_EQ(Estimate(ToolCallMessage().content), 6);

  // A flat tool call: name bytes + JSON bytes / 3 + 10, inside 1 + ... + 5.
  std::vector<ContentBlock> call{{.type = "tool_use",
                                  .tool_calls = {ToolCall{.name = "fs_read", .input = Json{{"path", "/tmp/x"}}}}}};
  EXPECT_EQ(Estimate(call), 1 + 7 + 17 / 3 + 10 + 5);

  // Generic maps: text by words, images 1024, anything else 100; non-maps nothing.
  Json generic = Json::parse(R"([{"type":"text","text":"a b c d e f g h i j"},{"type":"image"},{"type":"x"},{},7])");
  EXPECT_EQ(Estimate(generic), 1 + 13 + 1024 + 100 + 100 + 5);
  EXPECT_EQ(Estimate(Json()), 4 / 3 + 6);
  ContentBlocks typed;
  typed.AddMessage("hi");
  EXPECT_EQ(Estimate(typed), static_cast<int>(typed.ToJSON().size() / 3) + 6);

  EXPECT_EQ(CountWords("  one\ttwo\u00a0three\u3000four\u2028five\n"), 5);
  EXPECT_EQ(CountWords(""), 0);
}

TEST(OptimizerTest, CountLimitThenBudgetAndTheirLogLines) {
  std::vector<Message> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(i % 2 ? Assistant(fmt::format("a{}", i)) : User(fmt::format("u{}", i)));
  testing::internal::CaptureStderr();
  auto kept = OptimizeClaudeMessages(twelve);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(Texts(kept).front(), "u2");
  EXPECT_EQ(Texts(kept).back(), "a11");
  EXPECT_NE(log.find("History optimizer: limited from 12 to 10 messages"), std::string::npos) << log;
  EXPECT_NE(log.find("History optimizer: token-limited from 10 to 10 messages (est. tokens: 70/16000)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("History optimized: 12 \u2192 10 messages in "), std::string::npos) << log;

  std::vector<Message> eight(twelve.begin(), twelve.begin() + 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OptimizeClaudeMessages(eight), eight);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("token-limited from 8 to 8 messages"), std::string::npos) << log;
  EXPECT_EQ(log.find("History optimized"), std::string::npos) << log;

  testing::internal::CaptureStderr();
  EXPECT_TRUE(OptimizeClaudeMessages({}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(OptimizerTest, BudgetWalksFromTheNewest) {
  // 15999 fits alone; with an older message of 7 the budget is passed.
  auto kept = NewOptimizer().OptimizeHistory({User("old"), User(Words(12303))});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Estimate(kept[0].content), 15999);

  // System messages come first, are kept past the count and use up the budget.
  auto with_system = NewOptimizer()
                         .WithConfig({.max_messages = 2, .max_tokens = 200, .preserve_system = true})
                         .OptimizeHistory({System("s1"), User("u1"), Assistant("a1"), System(Words(100)), User("u2"),
                                           Assistant(Words(40)), User("u3")});
  // s1 7 + system 136 = 143; u3 7 -> 150; the 40-word answer (58) would make 208.
  EXPECT_EQ(Texts(with_system), (std::vector<std::string>{"s1", Words(100), "u3"}));

  // Without PreserveSystem system messages are counted as others.
  auto plain = NewOptimizer()
                   .WithConfig({.max_messages = 1, .max_tokens = 0, .preserve_system = false})
                   .OptimizeHistory({User("u1"), System("s")});
  EXPECT_EQ(Texts(plain), std::vector<std::string>{"s"});

  std::vector<Message> all{System("s"), User(Words(20000)), Assistant("a")};
  EXPECT_EQ(NewOptimizer().WithConfig({.max_messages = 0, .max_tokens = 0}).OptimizeHistory(all), all);
}

TEST(OptimizerTest, KeepsAValidRequest) {
  // One message over the budget is still sent rather than nothing.
  auto over = NewOptimizer().OptimizeHistory({User("old"), Assistant("older"), User(Words(12304))});
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(Estimate(over[0].content), 16001);
  auto system_over = NewOptimizer().OptimizeHistory({System(Words(13000)), User("q"), Assistant("a")});
  EXPECT_EQ(Texts(system_over), (std::vector<std::string>{Words(13000), "a"}));

  // A cut that leaves tool results without their call drops those results.
  std::vector<Message> turn{User("question"), ToolCallMessage(), ToolResults(), ToolCallMessage(), ToolResults(),
                            Assistant("done")};
  auto cut = NewOptimizer().WithConfig({.max_messages = 4, .max_tokens = 0}).OptimizeHistory(turn);
  EXPECT_EQ(Texts(cut), (std::vector<std::string>{"assistant-records", "tool_result", "done"}));

  // When only the newest tool results fit, their call comes along.
  std::vector<Message> loop{User(Words(12000)), ToolCallMessage(), ToolResults()};
  auto tail = NewOptimizer().WithConfig({.max_messages = 10, .max_tokens = 10}).OptimizeHistory(loop);
  EXPECT_EQ(Texts(tail), (std::vector<std::string>{"assistant-records", "tool_result"}));
}

}  // namespace
}  // namespace tolvar::convo::history
