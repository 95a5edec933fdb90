/*
 * Checks that the ways of writing a stream record agree. The first test compares AppendJson and
 * the Json form with literal texts, the second compares the writers with the Json form on random
 * bytes, and the third follows records through the receivers. The literals fix key order, escaping
 * and which keys are left out when empty; the random test only proves that the routes match, so a
 * change made to both alike shows up in the literals alone.
 */
#include "pkg/aiwrapper/aiwrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolvar::aiwrapper {
namespace {

using ::testing::ElementsAre;

// The page reads these texts: every record of a turn, member by member and
// in this order, as the turn sends it.
TEST(StreamRecordTest, RecordTextsAreTheGolden) {
  // Gives the last case its attachment-style content: one message becomes a list with a single
  // text block.
  aiclient::ContentBlocks sent;
  sent.AddMessage("look at this");
  // Each case pairs a record with its whole expected text. Between them they cover control
  // characters and quotes in a chunk, the byte 0xff replaced by U+FFFD (EF BF BD), a negative
  // token count, and a tool result whose empty content and false is_error leave no keys behind.
  struct Case {
    StreamingCallbackData record;
    std::string json;
  } cases[] = {
      {{.type = "title_update", .title_update = "Trip to Zürich"},
       R"({"type":"title_update","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"title_update":"Trip to Zürich","messageID":""})"},
      {{.type = "start", .exchange_id = "2NxVq3kD0kVb"},
       R"({"type":"start","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"messageID":"","exchange_id":"2NxVq3kD0kVb"})"},
      {{.type = "chunk", .content = "line \"one\"\n\ttab \\ — ok\x01"},
       R"({"type":"chunk","content":"line \"one\"\n\ttab \\ — ok\u0001",)"
       R"("tool_call":{"id":"","type":"","name":"","input":null},"tool_result":{"type":"","tool_use_id":""},"messageID":""})"},
      {{.type = "chunk", .content = "broken \xff end"},
       "{\"type\":\"chunk\",\"content\":\"broken \xEF\xBF\xBD end\","
       R"("tool_call":{"id":"","type":"","name":"","input":null},"tool_result":{"type":"","tool_use_id":""},"messageID":""})"},
      {{.type = "tool_call",
        .tool_call = {"toolu_1", "function", "files_read", Json{{"path", "a.txt"}, {"lines", {1, 2}}}},
        .token_usage = Usage{12, 3},
        .tool_usage = ToolUsage{"toolu_1", "files_read", "tool_use", 12, 3}},
       R"({"type":"tool_call","tool_call":{"id":"toolu_1","type":"function","name":"files_read",)"
       R"("input":{"path":"a.txt","lines":[1,2]}},"tool_result":{"type":"","tool_use_id":""},"messageID":"",)"
       R"("token_usage":{"input_tokens":12,"output_tokens":3},)"
       R"("tool_usage":{"tool_id":"toolu_1","tool_name":"files_read","operation_type":"tool_use","input_tokens":12,"output_tokens":3}})"},
      {{.type = "tool_result",
        .tool_result = {"tool_result", "toolu_1", "no such file", true},
        .token_usage = Usage{12, 3},
        .tool_usage = ToolUsage{"toolu_1", "error_result", "tool_result", 12, 3}},
       R"({"type":"tool_result","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"tool_result","tool_use_id":"toolu_1","content":"no such file","is_error":true},)"
       R"("messageID":"","token_usage":{"input_tokens":12,"output_tokens":3},)"
       R"("tool_usage":{"tool_id":"toolu_1","tool_name":"error_result","operation_type":"tool_result","input_tokens":12,"output_tokens":3}})"},
      {{.type = "tool_result", .tool_result = {"tool_result", "toolu_2", "", false}},
       R"({"type":"tool_result","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"tool_result","tool_use_id":"toolu_2"},"messageID":""})"},
      {{.type = "complete", .model = "claude-sonnet-4-20250514", .token_usage = Usage{1200, -1}},
       R"({"type":"complete","model":"claude-sonnet-4-20250514","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"messageID":"","token_usage":{"input_tokens":1200,"output_tokens":-1}})"},
      {{.type = "error", .content = "failed to create AI client: no key"},
       R"({"type":"error","content":"failed to create AI client: no key","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"messageID":""})"},
      {{.type = "stopped", .content = "Response interrupted by user", .message_id = "2NxVq3kD0kVbB6pQmWv4UuJd9aS"},
       R"({"type":"stopped","content":"Response interrupted by user","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"messageID":"2NxVq3kD0kVbB6pQmWv4UuJd9aS"})"},
      {{.type = "end", .content = "This conversation ended"},
       R"({"type":"end","content":"This conversation ended","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"messageID":""})"},
      {{.type = "user_message", .user_content = sent},
       R"({"type":"user_message","tool_call":{"id":"","type":"","name":"","input":null},)"
       R"("tool_result":{"type":"","tool_use_id":""},"messageID":"","user_content":[{"type":"text","text":"look at this"}]})"},
  };
  // Both routes are held to the same literal, so a failure tells which of them moved. The type
  // printed on failure is not unique: "chunk" and "tool_result" each appear in two cases.
  for (const auto& c : cases) {
    std::string out;
    AppendJson(out, c.record);
    EXPECT_EQ(out, c.json) << c.record.type;
    EXPECT_EQ(DumpJson(ToJson(c.record)), c.json) << c.record.type;
  }
}

// Whatever text a model sends, the written record is the one the Json form
// gives.
TEST(StreamRecordTest, WrittenRecordMatchesTheJsonFormForAnyText) {
  // A fixed seed, so a failing text comes back on the next run.
  std::mt19937 rng(11);
  // Bytes that need care in JSON or UTF-8: a quote, a backslash, control characters, and pieces of
  // multi-byte characters. Drawn one at a time, c3 a9 may form a valid letter, but mostly the
  // pieces come out broken, and 0xff is never valid.
  const unsigned char pool[] = {'a', ' ', '"', '\\', '\n', 0x01, 0x7f, 0x80, 0xc3, 0xa9, 0xe2, 0x80, 0x94, 0xf0, 0xff};
  auto text = [&] {
    // Lengths run from 0 to 23, so empty strings turn up too; each 'x' is replaced below.
    std::string s(rng() % 24, 'x');
    for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    StreamingCallbackData d{.type = "chunk", .content = text(), .model = text()};
    // Parts of a tool call or result left empty, one by one or all.
    auto some = [&](std::string s) { return rng() % 2 ? s : std::string(); };
    // The input is null for even i and an object for odd i. With the other parts dropped at
    // random, this reaches both the fixed tool_call text and the field-by-field one, including
    // calls with only some parts set.
    d.tool_call = {some(text()), some("function"), some(text()), i % 2 ? Json{{"q", text()}} : Json()};
    // is_error is true for every third record, so a result can have that flag set while its
    // strings are all empty; it must then not be written as the fixed empty result.
    d.tool_result = {some("tool_result"), some(text()), some(text()), i % 3 == 0};
    d.title_update = text();
    d.message_id = text();
    d.exchange_id = text();
    // For i = 4 the counts are 4 and -4, which puts a minus sign through the integer writer.
    if (i % 4 == 0) d.tool_usage = ToolUsage{text(), text(), "tool_use", i, -i};
    // The leading bracket stands for text already in the buffer: the writer has to append after
    // it, not replace it.
    std::string out = "[";
    AppendJson(out, d);
    EXPECT_EQ(out, "[" + DumpJson(ToJson(d)));
    // A record with only its type and text, as nearly all are.
    StreamingCallbackData plain{.type = i % 3 ? "chunk" : text(), .content = i % 5 ? text() : ""};
    // This record fills nothing else, so it takes AppendJson's short path. Content is empty for
    // every fifth i, which must drop the key, and the type is random text for every third, so it
    // has to be escaped as well.
    out = "[";
    AppendJson(out, plain);
    EXPECT_EQ(out, "[" + DumpJson(ToJson(plain)));
    // A chunk written from its text alone.
    StreamingCallbackData chunk{.type = "chunk", .content = i % 5 ? text() : ""};
    out = "[";
    // With no JSON form given, the text is escaped on the way in.
    AppendChunkJson(out, chunk.content);
    EXPECT_EQ(out, "[" + DumpJson(ToJson(chunk)));
    // And from the JSON form a provider lent with it.
    out = "[";
    // For empty content the JSON form is a pair of quotes, not an empty string; it must be ignored
    // so that the content key is still left out.
    AppendChunkJson(out, chunk.content, DumpJson(Json(chunk.content)));
    EXPECT_EQ(out, "[" + DumpJson(ToJson(chunk)));
  }
}

// The chat's receiver writes each record once into what the carrier sends,
// under "<conversation id>stream", and never builds a Json for it.
TEST(StreamRecordTest, FrontendStreamerWritesIntoTheCarrier) {
  struct Carrier : desktop::EventEmitter {
    void Emit(const std::string& name, const Json& value) override { built.push_back(name + " " + DumpJson(value)); }
    void EmitWritten(const std::string& name, const ValueWriter& write) override {
      std::string out = name + " ";
      // Run at once, while the record the writer refers to is still alive.
      write(out);
      written.push_back(out);
    }
    std::vector<std::string> built, written;
  } carrier;
  FrontendStreamer streamer("c1", &carrier);
  streamer.Emit({.type = "chunk", .content = "Hi"});
  // Takes the path without a JSON form, so the text is escaped by the writer.
  streamer.EmitChunk("Hi");
  // With the text's JSON form given, the record is joined from its parts.
  streamer.EmitChunk("Hi", R"("Hi")");
  streamer.Emit({.type = "end", .content = "This conversation ended"});
  // Nothing may arrive through the Json overload, for chunks or for other records.
  EXPECT_TRUE(carrier.built.empty());
  // Stops the test here if the count is off, since the lines below index up to 3. Carrier does not
  // override EmitJoined, so the count also expects the joined chunk to end up in EmitWritten.
  ASSERT_EQ(carrier.written.size(), 4u);
  EXPECT_EQ(carrier.written[0],
            R"(c1stream {"type":"chunk","content":"Hi","tool_call":{"id":"","type":"","name":"","input":null},)"
            R"("tool_result":{"type":"","tool_use_id":""},"messageID":""})");
  // The three ways of sending the same chunk must be identical, event name included.
  EXPECT_EQ(carrier.written[1], carrier.written[0]);
  EXPECT_EQ(carrier.written[2], carrier.written[0]);
  EXPECT_TRUE(carrier.written[3].starts_with(R"(c1stream {"type":"end",)"));
  // Without an emitter both calls return before touching it; getting through them is the whole
  // check.
  FrontendStreamer nowhere("c2", nullptr);
  nowhere.Emit({.type = "chunk", .content = "dropped"});
  nowhere.EmitChunk("dropped");

  // A receiver that keeps records gets a chunk as the record it stands for.
  struct Keeper : ResponseStreamer {
    // Turns the record into text at once, because the one passed by EmitChunk is reused for the
    // next chunk.
    void Emit(const StreamingCallbackData& record) override { kept.push_back(DumpJson(ToJson(record))); }
    std::vector<std::string> kept;
  } keeper;
  keeper.EmitChunk("a");
  // The second call has to clear the "a" left in the reused record; otherwise it would be kept
  // twice.
  keeper.EmitChunk("");
  EXPECT_THAT(keeper.kept, ElementsAre(DumpJson(ToJson(StreamingCallbackData{.type = "chunk", .content = "a"})),
                                       DumpJson(ToJson(StreamingCallbackData{.type = "chunk"}))));
}

}  // namespace
}  // namespace tolvar::aiwrapper
