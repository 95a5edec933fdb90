#include "pkg/claude_api/stream_reader.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/claude_api/event_json.h"
#include "pkg/utils/wake_hold.h"
#include "platform/http/line_buffer.h"

namespace tolvar::claude_api {
namespace {

std::string Testdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/support/testdata/anthropic/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A body that arrives in the given pieces, split into lines as the network
// reader splits them.
class PiecesResponse final : public http::Response {
 public:
  explicit PiecesResponse(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  int status() const override { return 200; }
  const http::Headers& headers() const override { return headers_; }
  Result<std::optional<std::string_view>> ReadLine() override { return Read<&http::LineBuffer::Next>(); }
  Result<std::optional<std::string_view>> ReadLines() override { return Read<&http::LineBuffer::NextLines>(); }
  Status ReadAll(std::string&, std::size_t) override { return Fail("not used"); }
  // Each run is lent for its call only, as the network reader lends it from
  // its own buffer: overwritten once the call returns.
  Status ReadRuns(const RunSink& sink) override {
    for (;;) {
      auto run = ReadLines();
      if (!run) return Fail(std::move(run.error()));
      if (!*run) return Ok();
      std::string lent(**run);
      auto more = sink(lent);
      std::fill(lent.begin(), lent.end(), '#');
      if (!more) return Fail(std::move(more.error()));
      if (!*more) return Ok();
    }
  }

 private:
  template <Result<std::optional<std::string_view>> (http::LineBuffer::*next)()>
  Result<std::optional<std::string_view>> Read() {
    for (;;) {
      auto line = (lines_.*next)();
      if (!line || *line) return line;
      if (next_ == pieces_.size()) return lines_.Rest();
      lines_.Append(pieces_[next_++]);
    }
  }

  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  http::LineBuffer lines_{http::kMaxLineBytes};
  http::Headers headers_;
};

struct Outcome {
  std::vector<std::string> records;  // each record's JSON
  std::string error;                 // empty on success
  aiclient::MessageResponse response;
  std::string raw;
  int lent_json = 0;  // chunks that came with their text's JSON form
};

Outcome Read(std::vector<std::string> pieces, const Context& ctx = Context::Background()) {
  Outcome out;
  out.response.content.push_back(aiclient::ContentBlock{.type = "text"});
  PiecesResponse body(std::move(pieces));
  RawResponseBuffer raw;
  auto st = ProcessStreamingResponse(
      ctx, body, out.response,
      [&](const aiclient::StreamingCallbackData& d) {
        out.records.push_back(DumpJson(aiclient::ToJson(d)));
        // A chunk's JSON form, when lent, is the one its text is written as.
        if (!d.content_json.empty()) {
          ++out.lent_json;
          EXPECT_EQ(d.content_json, DumpJson(Json(d.content)));
        }
      },
      &raw);
  if (!st) out.error = st.error().message();
  out.raw = raw.String();
  return out;
}

constexpr char kCut[] = "error reading stream: the answer was cut off: Claude closed the stream before message_stop";

std::vector<std::string> Dumps(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(DumpJson(r));
  return out;
}

TEST(StreamReaderTest, RecordedStreamsGiveTheirRecordsHoweverTheBytesArrive) {
  auto expected = ParseJson(Testdata("streams.expected.json"));
  ASSERT_TRUE(expected);
  for (const auto& [name, want] : expected->items()) {
    SCOPED_TRACE(name);
    std::string body = Testdata(name);
    ASSERT_FALSE(body.empty());
    std::string want_error = want["error"].is_null() ? "" : want["error"].get<std::string>();

    Outcome whole = Read({body});
    EXPECT_EQ(whole.records, Dumps(want["records"]));
    EXPECT_EQ(whole.error, want_error);
    EXPECT_EQ(whole.response.content[0].text, want["text"].get<std::string>());
    EXPECT_EQ(whole.response.stop_reason, want["stop_reason"].get<std::string>());

    // Every cut for the small streams; a spread of them for the long line.
    std::size_t step = body.size() > 8192 ? 331 : 1;
    for (std::size_t cut = 1; cut < body.size(); cut += step) {
      Outcome split = Read({body.substr(0, cut), body.substr(cut)});
      ASSERT_EQ(split.records, whole.records) << "cut at " << cut;
      ASSERT_EQ(split.error, whole.error) << "cut at " << cut;
    }
  }
}

TEST(StreamReaderTest, ToolCallsLandInTheFirstBlock) {
  Outcome out = Read({Testdata("tool_use.sse")});
  const auto& calls = out.response.content[0].tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "weather_get_forecast");
  EXPECT_EQ(DumpJson(calls[0].input), R"({"city":"Zürich","days":{"n":3}})");
  EXPECT_TRUE(calls[1].input.is_null());
  EXPECT_EQ(out.response.id, "msg_01Tools");
  EXPECT_EQ(out.response.role, "assistant");
  EXPECT_EQ(out.response.type, "message");
  EXPECT_EQ(out.response.usage.input_tokens, 472);
  EXPECT_EQ(out.response.usage.output_tokens, 89);
}

TEST(StreamReaderTest, RawLinesKeepEveryLineWithoutLineEnds) {
  std::string body = Testdata("crlf.sse");
  Outcome out = Read({body});
  std::string lf;
  for (char c : body) {
    if (c != '\r') lf += c;
  }
  EXPECT_EQ(out.raw + "\n", lf);
}

const char* kStart =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"m1","model":"mod","role":"assistant","type":"message","usage":{"input_tokens":7}}})"
    "\n\n";

std::string Delta(std::string_view text) {
  return fmt::format("event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
                     "\"delta\":{{\"type\":\"text_delta\",\"text\":\"{}\"}}}}\n\n",
                     text);
}

// Past the start of the body the usual text delta is read whole, without
// its lines being split; the raw lines and the records stay those of the
// lines read one by one, whether an event is cut across reads or not.
TEST(StreamReaderTest, LongStreamsKeepEveryRawLineAndRecord) {
  std::string body = kStart;
  std::vector<std::string> want = {R"({"type":"start","content":"","messageID":"m1"})"};
  for (int i = 0; i < 60; ++i) {
    const std::string text = fmt::format("piece {} Grüße", i);
    // Now and then a form the whole-event reading leaves to the line reader.
    body += i % 9 == 4 ? fmt::format("event: content_block_delta\r\ndata: {{\"type\":\"content_block_delta\","
                                     "\"index\":0,\"delta\":{{\"type\":\"text_delta\",\"text\":\"{}\"}}}} \n\n",
                                     text)
                       : Delta(text);
    if (i % 13 == 0) body += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    want.push_back(fmt::format(R"({{"type":"chunk","content":"{}","messageID":"m1"}})", text));
  }
  std::string lines;
  for (char c : body) {
    if (c != '\r') lines += c;
  }
  for (std::size_t cut = 0; cut < body.size(); cut += 7) {
    Outcome out = Read({body.substr(0, cut), body.substr(cut)});
    ASSERT_EQ(out.records, want) << "cut at " << cut;
    ASSERT_EQ(out.raw + "\n", lines) << "cut at " << cut;
    // Past the body's start the usual events lend their text's JSON form.
    EXPECT_GT(out.lent_json, 20) << "cut at " << cut;
  }
}

// An answer of megabytes, as the network hands it over in runs of any size:
// the response's text is every piece decoded, in order, and each chunk
// record carries its own piece.
TEST(StreamReaderTest, AnAnswerOfMegabytesIsKeptWhole) {
  // Each piece as written on the wire, and as text.
  const std::pair<std::string_view, std::string_view> pieces[] = {
      {"plain words ", "plain words "},
      {R"(\"quoted\" \\ \/ )", "\"quoted\" \\ / "},
      {R"(line\nnext\r\n\t)", "line\nnext\r\n\t"},
      {"Grüße — ✓ ", "Grüße — ✓ "},
      {R"(\u00e9\ud83d\ude00)", "é😀"},
      {"'#: - '", "'#: - '"}};
  std::string body = kStart;
  std::string want;
  std::vector<std::string_view> texts;
  for (int i = 0; want.size() < (400u << 10); ++i) {
    const auto& [wire, text] = pieces[i % 6];
    body += Delta(wire);
    want += text;
    texts.push_back(text);
    if (i % 1000 == 0) body += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  for (const std::size_t run : {std::size_t{4093}, body.size()}) {
    SCOPED_TRACE(run);
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < body.size(); at += run) parts.push_back(body.substr(at, run));
    Outcome out = Read(std::move(parts));
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.records.size(), texts.size() + 2);  // start, the chunks, complete
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(Json::parse(out.records[i + 1])["content"], texts[i]) << i;
    }
    EXPECT_TRUE(out.response.content[0].text == want);
  }
}

// An event that differs from the usual text delta in any one byte of its
// fixed parts, or has another index, reads past the start of the body, where
// whole events are taken at once, as it reads at the start, line by line.
TEST(StreamReaderTest, NearMissesOfTheUsualEventReadAsLineByLine) {
  std::string pings;
  while (pings.size() < 1200) pings += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  // An event that no longer reads fails the answer, at the start or past it alike.
  auto records_after_start = [](const Outcome& out) {
    return std::pair(std::vector<std::string>(out.records.begin() + std::min<std::size_t>(1, out.records.size()),
                                              out.records.end()),
                     out.error);
  };
  std::vector<std::string> events;
  const std::string usual = Delta("t\u00e9xt");
  const std::size_t fixed = usual.find("\"text\":\"") + 8;
  for (std::size_t at = 0; at < fixed; ++at) {
    for (char c : {'X', '\n', ' '}) {
      if (usual[at] == c) continue;
      std::string e = usual;
      e[at] = c;
      events.push_back(e);
    }
  }
  for (const char* index : {"9", "10", "00", "-1"}) {
    std::string e = usual;
    events.push_back(e.replace(e.find("\"index\":0") + 8, 1, index));
  }
  for (const std::string& e : events) {
    const std::string tail = e + Delta("end") + "event: message_stop\ndata: {}\n\n";
    const auto at_start = records_after_start(Read({kStart + tail}));
    const auto past_start = records_after_start(Read({kStart + pings + tail}));
    ASSERT_EQ(past_start, at_start) << e;
  }
}

TEST(StreamReaderTest, EventRules) {
  const std::string start = R"({"type":"start","content":"","messageID":"m1"})";
  auto chunk = [](std::string t) { return fmt::format(R"({{"type":"chunk","content":"{}","messageID":"m1"}})", t); };
  const std::string complete =
      R"({"type":"complete","content":"","messageID":"m1","model":"mod","usage":{"input_tokens":7,"output_tokens":0}})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> records;
  } cases[] = {
      {"only the second of two data lines counts",
       std::string(kStart) + "event: content_block_delta\ndata: {\"bad\"\n" +
           R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})" + "\n\n",
       {start, chunk("b")}},
      {"data without an event line is never dispatched",
       std::string(kStart) + R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})" +
           "\n\n" + Delta("y"),
       {start, chunk("y")}},
      {"a last event without its blank line is not dispatched",
       std::string(kStart) + "event: message_stop\ndata: {\"type\":\"message_stop\"}", {start}},
      {"message_stop sends complete", std::string(kStart) + "event: message_stop\ndata: {}\n\n", {start, complete}},
      {"a delta whose data type differs is ignored",
       std::string(kStart) + "event: content_block_delta\n" +
           R"(data: {"type":"other","index":0,"delta":{"type":"text_delta","text":"x"}})" + "\n\n",
       {start}},
      {"data that is not JSON, of an event that carries no piece, is dropped and reading goes on",
       std::string(kStart) + "event: ping\ndata: {\"type\":\n\n" + Delta("ok"), {start, chunk("ok")}},
      {"a message_start that does not fit its record sends no start",
       "event: message_start\n" R"(data: {"message":{"id":"m1","usage":{"input_tokens":"7"}}})" "\n\n" + Delta("t"),
       {R"({"type":"chunk","content":"t","messageID":""})"}},
      {"comment, id and ping lines change nothing",
       std::string(kStart) + ": keep-alive\nid: 5\nevent: ping\ndata: {\"type\":\"ping\"}\n\n" + Delta("z"),
       {start, chunk("z")}},
      {"a stop for a text block sends nothing",
       std::string(kStart) + "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
       {start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Read({c.body});
    EXPECT_EQ(out.records, c.records);
    // A stream that ends before message_stop is cut off, whatever it held.
    EXPECT_EQ(out.error, c.records.back() == complete ? "" : kCut);
  }
}

TEST(StreamReaderTest, CancelledContextSendsNoRecord) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Outcome out = Read({Testdata("text_multibyte.sse")}, ctx);
  EXPECT_TRUE(out.records.empty());
  EXPECT_EQ(out.error, "context canceled");
}

// The page's carrier is woken once for the text records of what arrived
// together, pings among them included, but every other record goes at
// once: a tool call runs inside its record, and the page shows what came
// before it meanwhile.
TEST(StreamReaderTest, TextRecordsOfARunShareOneWakeAndOtherRecordsGoAtOnce) {
  std::string text_events;
  for (int i = 0; i < 40; ++i) {
    // Past the first thousand bytes these take the reader's shortcut.
    text_events += "event: content_block_delta\n"
                   "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"word \"}}\n\n";
    if (i % 10 == 5) text_events += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  std::string tool = Testdata("tool_use.sse");
  const std::size_t block_stop = tool.find("event: content_block_stop");
  ASSERT_NE(block_stop, std::string::npos);
  // The recorded tool-use answer with forty more text deltas before its
  // first text block ends, all in one piece.
  const std::string body = tool.substr(0, block_stop) + text_events + tool.substr(block_stop);

  struct Seen {
    std::string type;
    bool held;
    int wakes_given;
  };
  std::vector<Seen> seen;
  int wakes_held = 0, wakes_given = 0;
  aiclient::MessageResponse response;
  response.content.push_back(aiclient::ContentBlock{.type = "text"});
  PiecesResponse piece({body});
  auto st = ProcessStreamingResponse(
      Context::Background(), piece, response,
      [&](const aiclient::StreamingCallbackData& d) {
        // As the bridge does: a record that would wake the page leaves its
        // wake to the hold when one is open.
        const bool held = WakeHold::Active();
        seen.push_back({d.type, held, wakes_given});
        if (held) {
          ++wakes_held;
          WakeHold::Defer([&] { ++wakes_given; });
        } else {
          ++wakes_given;
        }
      },
      nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(WakeHold::Active());

  int chunks = 0;
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.type);
    if (s.type == "chunk") {
      ++chunks;
      EXPECT_TRUE(s.held);
      // No wake was given between the first text record and this one.
      EXPECT_EQ(s.wakes_given, 1);
    } else {
      EXPECT_FALSE(s.held);
      // Every wake held for the records before this one was given.
      EXPECT_EQ(s.wakes_given, static_cast<int>(&s - seen.data()));
    }
  }
  EXPECT_EQ(chunks, 41);
  EXPECT_EQ(wakes_held, chunks);
  EXPECT_EQ(wakes_given, static_cast<int>(seen.size()));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == "tool_calls"; }), 2);
}

TEST(StreamReaderTest, ReadFailureIsWrapped) {
  Outcome out = Read({std::string(kStart) + "data: " + std::string(http::kMaxLineBytes + 1, 'x')});
  EXPECT_TRUE(out.error.starts_with("error reading stream: line exceeds 16777216 bytes")) << out.error;
}

TEST(EventJsonTest, ValidatesAndTakesTheMembersUsed) {
  EventFields f;
  ASSERT_TRUE(ScanEvent(R"( {"type":"content_block_delta","index":2.9,"x":[1,{"a":null},-0.5e3,true],)"
                        R"("delta":{"type":"text_delta","text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}} )",
                        f));
  EXPECT_EQ(f.type, "content_block_delta");
  EXPECT_EQ(f.index, 2);
  EXPECT_TRUE(f.has_delta && f.has_text);
  EXPECT_EQ(f.text, "a\"\\/\b\f\n\r\té😀");

  ASSERT_TRUE(ScanEvent(R"({"type":5,"index":"1","content_block":{"type":"tool_use","id":"t","name":"n"}})", f));
  EXPECT_EQ(f.type, "");
  EXPECT_EQ(f.index, 0);
  EXPECT_TRUE(f.has_block);
  EXPECT_EQ(f.block_name, "n");
  ASSERT_TRUE(ScanEvent("null", f));

  for (std::string bad : {"", "[]", "\"x\"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}",
                          "{\"a\":\"\\x\"}", "{} {}", "{\"a\":tru}", "{\"a\":1.}", "{\"a\":-}"}) {
    EXPECT_FALSE(ScanEvent(bad, f)) << bad;
  }
  // Text is kept whole: bytes that are not UTF-8 and a surrogate without its
  // other half each stand as U+FFFD, in member names and skipped values too.
  struct Kept {
    std::string text, want;
  };
  for (const Kept& k : std::vector<Kept>{{"\\ud800", "\uFFFD"},
                                         {"a\\udc00b", "a\uFFFDb"},
                                         {"\\ud83d\\u0041", "\uFFFDA"},
                                         {"\\ud83d\\ud83d\\ude00", "\uFFFD\U0001F600"},
                                         {"\\ud83d\\n", "\uFFFD\n"},
                                         {"\xc3", "\uFFFD"},
                                         {"\xc3(", "\uFFFD("},
                                         {"\xe2\x82", "\uFFFD"},
                                         {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                                         {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                                         {"\xf0\x9f\x98", "\uFFFD"},
                                         {"\xff\xfe", "\uFFFD\uFFFD"}}) {
    const std::string data =
        "{\"x\xff\":[\"\\ud800\"],\"delta\":{\"type\":\"text_delta\",\"text\":\"" + k.text + "\"}}";
    ASSERT_TRUE(ScanEvent(data, f)) << k.text;
    EXPECT_EQ(f.text, k.want) << k.text;
  }
}

// Text deltas that test the shortcut: escapes, surrogate pairs, invalid
// escapes and bytes, other members, another order, white space. `shortcut`
// says whether the shortcut takes the data itself (else the full reader does).
struct TrickyDelta {
  std::string data;
  bool shortcut;
};

std::vector<TrickyDelta> TrickyDeltas() {
  const std::string head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  auto text = [&](std::string raw) { return head + "\"" + raw + "\"}}"; };
  return {
      {text("plain words"), true},
      {text(""), true},
      {text(R"(\"q\" \\ \/ \b\f\n\r\t)"), true},
      {text(R"(\u00e9\u20AC\u0000 \uD83D\uDE00\ud83d\ude00)"), true},
      {text("Grüße — 😀 " + std::string(40, 'x') + "\\n"), true},
      {text("}} \\\"}}"), true},
      {text(R"(\ud83d)"), true},          // a high surrogate alone
      {text(R"(\ud83dx)"), true},
      {text(R"(\ude00)"), true},          // a low surrogate alone
      {text(R"(\ud83d\u0041)"), true},    // a high surrogate before no low one
      {text(R"(\u12)"), false},
      {text(R"(\u12g4)"), false},
      {text(R"(\x41)"), false},
      {text(R"(\')"), false},
      {text(R"(\U0041)"), false},
      {text("tab\there"), false},         // control characters must be escaped
      {text("\x01"), false},
      {text("\xc3"), false},              // a cut, an overlong, a surrogate, past U+10FFFF
      {text("\xc0\xaf"), false},
      {text("\xed\xa0\x80"), false},
      {text("\xf4\x90\x80\x80"), false},
      {text("\xff"), false},
      {head + R"("a\")" + "}}", false},   // the closing quote is escaped
      {head + R"("x","extra":[1,{"y":null}]}})", false},
      {head + R"("a","text":"b"}})", false},
      {head + R"(5}})", false},           // not a string: no text
      {head + R"("x"},"usage":{"n":1}})", false},
      {R"({"index":3,"delta":{"text":"other order","type":"text_delta"},"type":"content_block_delta"})", false},
      {R"({ "type" : "content_block_delta" , "index" : 0 , "delta" : { "type" : "text_delta" , "text" : "spaced" } })", false},
      {text("x") + " ", false},
      {R"({"t\u0079pe":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"escaped name"}})", false},
      {R"({"type":"content_block_delta","index":1e1,"delta":{"type":"text_delta","text":"index"}})", false},
      {R"({"type":"content_block_delta","index":07,"delta":{"type":"text_delta","text":"index"}})", false},
      {R"({"type":"content_block_delta","index":12,"delta":{"type":"input_json_delta","text":"x"}})", false},
      {R"({"type":"other","index":0,"delta":{"type":"text_delta","text":"x"}})", false},
  };
}

auto AllFields(const EventFields& f) {
  return std::tie(f.type, f.index, f.has_block, f.block_type, f.block_id, f.block_name, f.has_delta, f.delta_type,
                  f.has_text, f.text, f.has_partial_json, f.partial_json);
}

TEST(EventJsonTest, TextDeltaShortcutReadsAsTheFullReader) {
  for (const TrickyDelta& c : TrickyDeltas()) {
    SCOPED_TRACE(c.data);
    std::string quick = "left over";
    const bool shortcut = ScanTextDelta(c.data, quick);
    EXPECT_EQ(shortcut, c.shortcut);
    // A space before the object keeps the shortcut away: the full reader alone.
    EventFields full, either;
    const bool full_ok = bool(ScanEvent(" " + c.data, full));
    EXPECT_EQ(bool(ScanEvent(c.data, either)), full_ok);
    EXPECT_EQ(AllFields(either), AllFields(full));
    if (!shortcut) continue;
    ASSERT_TRUE(full_ok);
    EXPECT_EQ(full.type, "content_block_delta");
    EXPECT_TRUE(full.has_delta && full.has_text);
    EXPECT_EQ(full.delta_type, "text_delta");
    EXPECT_EQ(quick, full.text);
  }
}

// Through the whole reader: the records are those the full reader's fields
// give, whole or cut anywhere.
TEST(StreamReaderTest, TrickyDeltasGiveTheFullReadersRecordsHoweverTheyArrive) {
  std::string body = kStart;
  std::vector<std::string> want = {R"({"type":"start","content":"","messageID":"m1"})"};
  for (const TrickyDelta& c : TrickyDeltas()) {
    EventFields f;
    // One that cannot be read at all fails the answer (below).
    if (!ScanEvent(" " + c.data, f)) continue;
    body += "event: content_block_delta\ndata: " + c.data + "\n\n";
    if (f.type != "content_block_delta" || !f.has_delta || f.delta_type != "text_delta" || !f.has_text) continue;
    aiclient::StreamingCallbackData d;
    d.type = "chunk";
    d.content = f.text;
    d.message_id = "m1";
    want.push_back(DumpJson(aiclient::ToJson(d)));
  }
  Outcome whole = Read({body});
  EXPECT_EQ(whole.records, want);
  EXPECT_EQ(whole.error, kCut);
  for (std::size_t cut = 1; cut < body.size(); cut += 3) {
    Outcome split = Read({body.substr(0, cut / 2), body.substr(cut / 2, cut - cut / 2), body.substr(cut)});
    ASSERT_EQ(split.records, want) << "cut at " << cut / 2 << " and " << cut;
  }
}

// A piece of the answer (its text, a tool call or the call's input) that
// cannot be read at all fails the answer after the text before it; an event
// that carries no piece is passed over.
TEST(StreamReaderTest, AnUnreadablePieceFailsTheAnswer) {
  const std::string before = Delta("Hi");
  struct Case {
    std::string event, data, error;
  };
  const std::vector<Case> cases = {
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\x41"}})",
       "error reading stream: Claude sent a content_block_delta event that cannot be read: invalid JSON at offset "},
      {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)",
       "error reading stream: Claude sent a content_block_start event that cannot be read: "},
      {"content_block_stop", R"({"type":"content_block_stop","index":1)",
       "error reading stream: Claude sent a content_block_stop event that cannot be read: "},
      {"ping", R"({"type":"ping")", kCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Outcome out = Read({std::string(kStart) + before + "event: " + c.event + "\ndata: " + c.data + "\n\n" + before});
    EXPECT_TRUE(out.error.starts_with(c.error)) << out.error;
    const bool passed_over = c.event == "ping";
    EXPECT_EQ(out.response.content[0].text, passed_over ? "HiHi" : "Hi");
  }
}

// The text of the usual event comes with its JSON form only when that form
// is the one DumpJson writes, so that it can go on unescaped and unchanged.
TEST(EventJsonTest, TextDeltaLendsItsJsonOnlyInTheWrittenForm) {
  struct Case {
    const char* quoted;
    bool lent;
  } cases[] = {
      {R"("plain text")", true},
      {R"("")", true},
      {R"("a\"b\\c\nd\te\rf\bg\fh")", true},
      {"\"Gr\xc3\xbc\xc3\x9f""e \xe2\x80\x94 \x7f\"", true},
      {R"("caf\u00e9")", false},
      {R"("a\/b")", false},
      {R"("\u0001")", false},
      {R"("\ud83d\ude00")", false},
      {R"("long enough to be read sixteen bytes at a time, then \u00e9 at the end")", false},
      {R"("long enough to be read sixteen bytes at a time, then \" at the end")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string event = std::string("event: content_block_delta\ndata: ") +
                              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                              c.quoted + "}}\n\nevent: ping\n";
    std::string text, answer;
    std::string_view json = "left over";
    ASSERT_NE(ScanTextDeltaEvent(event, text, answer, json), 0u);
    EXPECT_EQ(text, Json::parse(c.quoted).get<std::string>());
    if (c.lent) {
      EXPECT_EQ(json, c.quoted);
      EXPECT_EQ(json, DumpJson(Json(text)));
    } else {
      EXPECT_EQ(json, "");
    }
  }
  // Not the usual event: nothing lent.
  std::string text, answer;
  std::string_view json = "left over";
  EXPECT_EQ(ScanTextDeltaEvent("event: ping\n", text, answer, json), 0u);
  EXPECT_EQ(json, "");
}

// The usual text delta is read on a shortcut; near misses of its shape must
// read exactly as the full reader reads them.
TEST(EventJsonTest, TextDeltaShapeAndItsNearMisses) {
  struct Case {
    std::string data;
    bool ok;
    std::int64_t index;
    std::string text;
  };
  const std::string head = R"({"type":"content_block_delta","index":)";
  const std::string mid = R"(,"delta":{"type":"text_delta","text":)";
  const Case cases[] = {
      {head + "0" + mid + R"("plain"}})", true, 0, "plain"},
      {head + "12" + mid + R"("Gr\u00fc\u00dfe \"q\" \ud83d\ude00 Zürich"}})", true, 12, "Grüße \"q\" 😀 Zürich"},
      {head + "3" + mid + R"(""}})", true, 3, ""},
      {head + "3" + mid + R"("x"} })", true, 3, "x"},                // space: the full reader
      {head + "1e1" + mid + R"("x"}})", true, 10, "x"},              // exponent: the full reader
      {head + "-2" + mid + R"("x"}})", true, -2, "x"},
      {head + "99999999999999999999" + mid + R"("x"}})", true, 9200000000000000000, "x"},
      {head + "3" + mid + R"("x","extra":1}})", true, 3, "x"},
      {head + "07" + mid + R"("x"}})", false, 0, ""},                // leading zero is not JSON
      {head + "3" + mid + "\"\xc3\"}}", true, 3, "\uFFFD"},        // cut UTF-8: the full reader
      {head + "3" + mid + R"("x"}}})", false, 0, ""},
      {head + "3" + mid + R"("x"})", false, 0, ""},
  };
  for (const Case& c : cases) {
    EventFields f;
    auto st = ScanEvent(c.data, f);
    ASSERT_EQ(bool(st), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(f.type, "content_block_delta") << c.data;
    EXPECT_EQ(f.index, c.index) << c.data;
    EXPECT_TRUE(f.has_delta && f.has_text && !f.has_block && !f.has_partial_json) << c.data;
    EXPECT_EQ(f.delta_type, "text_delta") << c.data;
    EXPECT_EQ(f.text, c.text) << c.data;
  }
}

// Texts long enough for the wide scan, with one byte that needs a look at
// every offset: the shortcut and the full reader agree with an independent
// JSON parser on what is valid and on the decoded text.
TEST(EventJsonTest, LongTextsReadAsAJsonParserReadsThem) {
  const std::string head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  const std::vector<std::string> pieces = {"\"",    "\\n",       "\\u00e9", "\\ud83d\\ude00", "é",
                                           "—",       "😀",          "\x01",     "\xc3",              "\xc3(",
                                           "\xed\xa0\x80", "\xf4\x90\x80\x80", "\\q", "\x7f"};
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = std::string(at, 'a') + piece + std::string(40 - at, 'b');
      const std::string data = head + text + "\"}}";
      // The parser reads text as the stream keeps it: bytes that are not
      // UTF-8 and lone surrogates as U+FFFD.
      std::optional<std::string> want;
      if (auto parsed = ParseJsonKeepingText(data)) want = (*parsed)["delta"]["text"].get<std::string>();
      EventFields f;
      auto full = ScanEvent(data, f);
      ASSERT_EQ(bool(full), want.has_value()) << piece << " at " << at;
      std::string quick;
      // The shortcut leaves raw bytes that are no text to the full reader.
      const bool shortcut = ScanTextDelta(data, quick);
      ASSERT_EQ(shortcut, want.has_value() && ParseJson(data).has_value()) << piece << " at " << at;
      if (!want) continue;
      EXPECT_EQ(f.text, *want) << piece << " at " << at;
      if (shortcut) {
        EXPECT_EQ(quick, *want) << piece << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tolvar::claude_api
