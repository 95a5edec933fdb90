#include "platform/yaml/yaml.h"

#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/yaml/scalar.h"

namespace tolvar::yaml {
namespace {

Json RoundTrip(const Json& j) {
  std::string text = Emit(j);
  auto back = ParseToJson(text);
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message()) << "\n" << text;
  return back.value_or(Json());
}

// Strings that a careless writer leaves plain and a reader then takes for
// something else, or that need escapes or block style.
const char* const kAwkward[] = {
    "123", "-7", "+1", "1.5", "1e3", "0x1F", "0o17", "0b101", "0777", ".inf", "-.inf", ".nan",
    "1_000", "1:20", "2024-01-02", "2024-01-02T10:00:00Z", "true", "False", "TRUE", "yes", "No",
    "on", "OFF", "y", "n", "~", "null", "Null", "", " ", "  lead", "trail ", "- a", "-", "--- x",
    "...", "a: b", "a:", "key:value", "#x", "a #b", "a#b", "? x", "?", ":x", "&a", "*a", "!tag",
    "|", ">", "'q'", "\"dq\"", "%x", "@x", "`x`", "[1]", "{a: 1}", ",", "a, b", "tab\there",
    "\ttab", "back\\slash", "multi\nline", "multi\nline\n", "trailing\n\n\n", "\n", "\n\n",
    "\nlead newline", "  indented\nsecond", "first\n  indented\n", "line\n\ttab", "a\n \nb",
    "ends in spaces\n   ", "cr\r\nlf", "nul\x01here", "del\x7f", "bell\a", "esc\x1b",
    "héllo wörld ✓ 日本", "emoji 😀", "nel\xc2\x85x", "ls\xe2\x80\xa8x", "bom\xef\xbb\xbfx",
    "nonchar\xef\xbf\xbe", "c1\xc2\x90", "nbsp\xc2\xa0", "---\nx", "x\n---\ny", "x\n...\n",
    "# not a comment\nreally", "- item\n- item", "key: value\nother: 1",
};

TEST(YamlEmitTest, AwkwardStringsRoundTripInEveryPosition) {
  for (const char* s : kAwkward) {
    SCOPED_TRACE(testing::Message() << "string: " << Json(s).dump());
    Json value = s;
    EXPECT_EQ(RoundTrip(value), value);
    EXPECT_EQ(RoundTrip(Json{{"k", value}, {"z", 1}}), (Json{{"k", value}, {"z", 1}}));
    EXPECT_EQ(RoundTrip(Json::array({value, value})), Json::array({value, value}));
    Json nested = {{"a", {{"b", Json::array({Json{{"c", value}, {"d", value}}})}}}};
    EXPECT_EQ(RoundTrip(nested), nested);
    if (std::string_view(s).size() > 0) {
      Json keyed = Json::object({{s, value}, {"after", true}});
      EXPECT_EQ(RoundTrip(keyed), keyed);
    }
  }
}

// Long texts are written many bytes at a time: every awkward string at
// every offset of one, in each style the writer picks (a leading space
// forces double quotes, a line break a block).
// Keys and values that come again are written as they were the first time:
// near misses of one another in turn, also as keys, each one alone and in a
// long record where they repeat.
TEST(YamlEmitTest, RepeatedStringsAreWrittenAsAlone) {
  const std::vector<std::string> words = {"text", "tex", "texts", "yes", "ye", "y", "no", "nod", "null", "nul",
                                          "true", "tru", "007", "7a", "a:b", "a: b", "role", "r", "bad \xff",
                                          "bad \xfe", std::string(31, 'k'), std::string(32, 'k'), "k"};
  Json all = Json::array();
  for (int round = 0; round < 3; ++round) {
    for (const std::string& w : words) all.push_back(Json{{w, w}});
  }
  const std::string text = Emit(all);
  std::string want;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& w : words) want += "- " + Emit(Json{{w, w}});
  }
  EXPECT_EQ(text, want);
  EXPECT_EQ(RoundTrip(all).size(), all.size());
}

TEST(YamlEmitTest, AwkwardStringsRoundTripAtEveryOffsetOfALongText) {
  for (const char* lead : {" ", "", "x\n"}) {
    for (const char* s : kAwkward) {
      SCOPED_TRACE(testing::Message() << "string: " << Json(s).dump() << " after " << Json(lead).dump());
      for (std::size_t at = 0; at < 40; ++at) {
        std::string text = lead + std::string(at, 'a') + s + std::string(37, 'b') + s + std::string(at % 17, 'c');
        Json value = {{"text", text}};
        ASSERT_EQ(RoundTrip(value), value) << "at " << at;
      }
    }
  }
}

// A long double-quoted text is written a piece of 16 KiB at a time: every
// escape, one-byte and multi-byte, right across a piece's end, also where
// the last block looked at runs past it.
TEST(YamlEmitTest, EscapesAcrossTheWritersPiecesRoundTrip) {
  const char* const kEscaped[] = {"\"",         "\\",           "\n",          "\t",           "\x01",
                                  "\x7f",       "\xc2\x85",       "\xc2\x90",     "\xe2\x80\xa8",   "\xef\xbb\xbf",
                                  "\xef\xbf\xbf", "\xe2\x80\x94x", "\xc3\xbc\\", "\"\"\"\"\"\"\"\"\"\""};
  constexpr std::size_t kPiece = 16 << 10;
  for (const char* s : kEscaped) {
    SCOPED_TRACE(testing::Message() << "string: " << Json(s).dump());
    for (std::size_t at = kPiece - 24; at < kPiece + 4; ++at) {
      // The leading space keeps it double-quoted.
      std::string text = " " + std::string(at - 1, 'a') + s + std::string(kPiece + 7, 'b') + s;
      Json value = {{"text", text}};
      ASSERT_EQ(RoundTrip(value), value) << "at " << at;
    }
  }
}

// An emitter that drains into a sink gives, pieces and rest together, the
// text it gives without one, and drains within a long scalar too, in pieces
// of at least the size asked.
TEST(YamlEmitTest, DrainedTextIsTheWholeText) {
  std::string quoted = " ", block = "x\n";
  for (int i = 0; quoted.size() < (600u << 10); ++i) {
    const std::string piece = fmt::format("{} the \"quick\" fox — Grüße,\n", i);
    quoted += piece;
    block += piece;
  }
  // An attachment's Base64, written plain.
  std::string base64;
  for (int i = 0; base64.size() < (700u << 10); ++i) base64 += fmt::format("iVBORw0KGgo{}AAAANSUhEUgAA+/", i % 10);
  for (const std::string& text : {quoted, block, base64}) {
    auto write = [&](Emitter& e) {
      e.BeginMapping();
      e.Key("first");
      e.String("small");
      e.Key("list");
      e.BeginSequence();
      e.String(text);
      e.Int(7);
      e.End();
      e.Key("last");
      e.String(text.substr(0, 1000));
      e.End();
    };
    Emitter plain;
    write(plain);
    const std::string want = plain.Finish();
    constexpr std::size_t kEvery = 64 << 10;
    Emitter drained;
    std::string got;
    std::vector<std::size_t> pieces;
    drained.DrainInto([&](std::string_view piece) { got += piece; pieces.push_back(piece.size()); }, kEvery);
    write(drained);
    got += drained.Finish();
    EXPECT_EQ(got, want);
    EXPECT_GE(pieces.size(), text.size() / kEvery - 1);
    for (std::size_t n : pieces) EXPECT_GE(n, kEvery);
    EXPECT_EQ(ParseToJson(got).value()["list"][0], text);
  }
}

TEST(YamlEmitTest, InvalidUtf8BecomesReplacementCharacter) {
  Json j = {{"bad\xff", "a\xc3(b\xed\xa0\x80"}};
  EXPECT_EQ(RoundTrip(j), (Json{{"bad\xef\xbf\xbd", "a\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}));
}

// Long texts are checked for broken UTF-8 while they are scanned: each
// broken byte becomes one U+FFFD wherever it falls, also right after a
// whole sequence, across the writer's blocks and at the very end.
TEST(YamlEmitTest, InvalidUtf8AtEveryOffsetOfALongTextIsReplaced) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> kBroken[] = {
      {"\xff", r},
      {"\xc3(", r + "("},
      {"\xed\xa0\x80", r + r + r},
      {"\xc3\xa9\xe2\x82", "\xc3\xa9" + r + r},
      {"\xf0\x9f\x98", r + r + r},
      {"\xe2\x80\xa8\x80", "\xe2\x80\xa8" + r},
  };
  for (const char* lead : {" ", "", "x\n"}) {
    for (const auto& [bad, fixed] : kBroken) {
      SCOPED_TRACE(testing::Message() << "broken: " << Json(fixed).dump() << " after " << Json(lead).dump());
      for (std::size_t at = 0; at < 40; ++at) {
        const std::string head = lead + std::string(at, 'a'), mid = std::string(37, 'b') + "\xc3\xbc";
        Json value = {{"text", head + bad + mid + bad}};
        ASSERT_EQ(RoundTrip(value), (Json{{"text", head + fixed + mid + fixed}})) << "at " << at;
      }
    }
  }
}

TEST(YamlEmitTest, RandomStringsRoundTrip) {
  // Pieces chosen to hit the writer's choices: indicators, white space,
  // line breaks, numbers and words of the core schema.
  const std::vector<std::string> pieces = {"a", "Z", " ", "  ", "\n", "\t", ":", "#", "-", "?",
                                           "'", "\"", "\\", "1", "0x", ".", "e", "true", "~",
                                           "null", ",", "[", "{", "&", "*", "!", "|", ">", "é",
                                           "\r", "\x01", "---", "..."};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    Json j = {{"list", Json::array({s, {{"k", s}}})}, {"v", s}};
    if (s != "list" && s != "v") j[s] = Json::array({s});
    ASSERT_EQ(RoundTrip(j), j) << Json(s).dump() << "\n" << Emit(j);
  }
}

TEST(YamlEmitTest, NestedValuesRoundTrip) {
  const Json cases[] = {
      nullptr,
      true,
      42,
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      1.0,
      -0.5,
      3.14159,
      1e300,
      1e-300,
      Json::object(),
      Json::array(),
      Json::array({Json::array({1, 2}), Json::array({Json::array({3})}), Json::object()}),
      {{"z", 1}, {"a", {{"y", nullptr}, {"b", Json::array()}}}, {"m", Json::object()}},
      {{"messages", Json::array({{{"role", "user"}, {"content", "hi\nthere\n"}},
                                 {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}}})}}})}},
      Json::array({Json::object({{"a", Json::array({1, Json::array({2, 3})})}}), "x"}),
  };
  for (const Json& j : cases) {
    SCOPED_TRACE(j.dump());
    Json back = RoundTrip(j);
    EXPECT_EQ(back, j);
    EXPECT_EQ(back.dump(), j.dump());  // same kinds and key order, not only equal
  }
}

TEST(YamlEmitTest, SpecialFloatsRoundTrip) {
  Json back = RoundTrip(Json::array({INFINITY, -INFINITY, NAN}));
  EXPECT_EQ(back[0].get<double>(), INFINITY);
  EXPECT_EQ(back[1].get<double>(), -INFINITY);
  EXPECT_TRUE(std::isnan(back[2].get<double>()));
}

TEST(YamlEmitTest, LayoutIsBlockStyleWithFourSpaces) {
  Json j = {{"title", "Hello"},
            {"count", "123"},
            {"tags", Json::array({"a", "b"})},
            {"messages", Json::array({{{"role", "user"}, {"text", "line 1\nline 2\n"}}})},
            {"empty", Json::object()},
            {"none", nullptr}};
  EXPECT_EQ(Emit(j),
            "title: Hello\n"
            "count: \"123\"\n"
            "tags:\n"
            "    - a\n"
            "    - b\n"
            "messages:\n"
            "    - role: user\n"
            "      text: |\n"
            "          line 1\n"
            "          line 2\n"
            "empty: {}\n"
            "none: null\n");
}

// Member(key, value) is Key(key) then String(value), also once both were
// seen plain, at the first entry of a list's mapping and deeper in.
TEST(YamlEmitTest, MemberWritesWhatKeyAndStringWrite) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"role", "user"}, {"type", "text"}, {"a", "b"}, {"k", ""}, {"", "v"}, {"key", "two\nlines"},
      {"x: y", "z"}, {"yes", "no"}, {std::string(31, 'k'), std::string(31, 'v')}, {std::string(32, 'k'), "v"}};
  for (const char* awkward : kAwkward) pairs.emplace_back("k", awkward), pairs.emplace_back(awkward, "v");
  auto write = [&](bool member) {
    Emitter e;
    e.BeginSequence();
    for (int round = 0; round < 3; ++round) {
      for (const auto& [key, value] : pairs) {
        e.BeginMapping();
        for (int depth = 0; depth < 2; ++depth) {
          if (member) {
            e.Member(key, value);
          } else {
            e.Key(key);
            e.String(value);
          }
          e.Key("inner");
          e.BeginMapping();
        }
        e.End();
        e.End();
        e.End();
      }
    }
    e.End();
    return e.Finish();
  };
  const std::string want = write(false);
  EXPECT_EQ(write(true), want);
  EXPECT_TRUE(ParseToJson(want).has_value());
}

// Dashes, curly quotes and other three-byte characters go as they are; of
// them only the line and paragraph separators are escaped (and keep a text
// out of block style).
TEST(YamlEmitTest, ThreeByteCharactersGoAsTheyAreButTheSeparators) {
  EXPECT_EQ(Emit(Json{{"t", "x \xe2\x80\x94 \xe2\x80\x9cq\xe2\x80\x9d \xe1\x80\x80\xec\xbf\xbf\ny"}}),
            "t: |-\n    x \xe2\x80\x94 \xe2\x80\x9cq\xe2\x80\x9d \xe1\x80\x80\xec\xbf\xbf\n    y\n");
  EXPECT_EQ(Emit(Json{{"t", "x \xe2\x80\x94\xe2\x80\xa8\ny\xe2\x80\xa9\xe2\x80\xaa \""}}),
            "t: \"x \xe2\x80\x94\\L\\ny\\P\xe2\x80\xaa \\\"\"\n");
}

// A long block text is written a piece of 16 KiB at a time: lines of every
// length (blank ones, one longer than a piece) keep their layout right across
// the pieces' ends, at the indents of a mapping and of a list item.
TEST(YamlEmitTest, LongBlockTextKeepsItsLinesAcrossTheWritersPieces) {
  std::string text = "x";
  for (std::size_t i = 0; text.size() < (80u << 10); ++i) {
    text += '\n';
    if (i % 7 == 3) continue;  // a blank line
    text += std::string(i % 61 + 1, static_cast<char>('a' + i % 26));
    if (i == 300) text += std::string(20u << 10, 'L');
  }
  for (const char* tail : {"", "\n", "\n\n\n"}) {
    const std::string value = text + tail;
    auto block = [&](std::size_t indent) {
      std::string out = *tail == 0 ? "|-\n" : tail[1] == 0 ? "|\n" : "|+\n";
      std::size_t pos = 0;
      for (;;) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos);
        if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
        out += '\n';
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (*tail != 0) out += std::string(std::strlen(tail) - 1, '\n');
      return out;
    };
    SCOPED_TRACE(testing::Message() << "tail: " << Json(tail).dump());
    EXPECT_EQ(Emit(Json{{"text", value}}), "text: " + block(4));
    EXPECT_EQ(Emit(Json{{"list", Json::array({value})}}), "list:\n    - " + block(6));
  }
}

TEST(YamlEmitTest, LongKeysAndValuesRoundTrip) {
  std::string long_key(3000, 'k');
  std::string base64;
  for (int i = 0; i < 200000; ++i) base64 += "QUJD+/9=";
  Json j = {{long_key, {{"x", 1}}}, {"data", base64}, {"list", Json::array({long_key})}};
  std::string text = Emit(j);
  EXPECT_NE(text.find("data: QUJD+/9="), std::string::npos);  // plain, unfolded
  EXPECT_EQ(RoundTrip(j), j);
}

TEST(YamlParseTest, PlainScalarsResolveByCoreSchema) {
  struct Case {
    const char* text;
    Json want;
  };
  const Case cases[] = {
      {"", nullptr},           {"~", nullptr},        {"null", nullptr},     {"NULL", nullptr},
      {"true", true},          {"True", true},        {"FALSE", false},      {"yes", "yes"},
      {"on", "on"},            {"123", 123},          {"-17", -17},          {"+5", 5},
      {"0x1F", 31},            {"0o17", 15},          {"0777", 777},         {"1.5", 1.5},
      {"1e3", 1000.0},         {"-2.5E-2", -0.025},   {".5", 0.5},           {"5.", 5.0},
      {".inf", INFINITY},      {"-.Inf", -INFINITY},  {"0b101", "0b101"},    {"1_000", "1_000"},
      {"0x", "0x"},            {"1.2.3", "1.2.3"},    {"'123'", "123"},      {"\"true\"", "true"},
      {"'~'", "~"},            {"\"\"", ""},          {"!!str 12", "12"},    {"!!float 3", 3.0},
      {"2024-01-02", "2024-01-02"},                   {"9223372036854775807", 9223372036854775807LL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"hello world", "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = ParseToJson(std::string("v: ") + c.text + "\n");
    ASSERT_TRUE(j.has_value()) << j.error().message();
    EXPECT_EQ((*j)["v"].dump(), c.want.dump());
    EXPECT_EQ((*j)["v"].type(), c.want.type());
  }
  auto nan = ParseToJson("v: .NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan((*nan)["v"].get<double>()));
}

TEST(YamlParseTest, TreeKeepsOrderQuotingAndPositions) {
  auto node = Parse("b: 1\na:\n  - 'x'\n  - y\n  - |\n    block\nc:\n");
  ASSERT_TRUE(node.has_value()) << node.error().message();
  ASSERT_TRUE(node->IsMapping());
  ASSERT_EQ(node->entries.size(), 3u);
  EXPECT_EQ(node->entries[0].first, "b");
  EXPECT_EQ(node->entries[1].first, "a");
  const Node* a = node->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_TRUE(a->items[0].quoted);
  EXPECT_FALSE(a->items[1].quoted);
  EXPECT_EQ(a->items[2].value, "block\n");
  EXPECT_EQ(a->items[1].line, 4);
  EXPECT_EQ(a->items[1].column, 5);
  EXPECT_TRUE(node->Find("c")->IsNull());
  EXPECT_EQ(node->Find("missing"), nullptr);
  EXPECT_EQ(node->Find("b")->tag, "!!int");

  auto empty = Parse("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsNull());
  auto comments = ParseToJson("# only a comment\n");
  ASSERT_TRUE(comments.has_value());
  EXPECT_TRUE(comments->is_null());
  // Only the first document counts.
  EXPECT_EQ(ParseToJson("a: 1\n---\nb: 2\n").value(), (Json{{"a", 1}}));
}

TEST(YamlParseTest, AliasesExpandWithinLimits) {
  auto j = ParseToJson("base: &b {x: 1, y: [2, 3]}\ncopy: *b\n");
  ASSERT_TRUE(j.has_value()) << j.error().message();
  EXPECT_EQ((*j)["copy"], (Json{{"x", 1}, {"y", {2, 3}}}));

  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  auto boom = Parse(bomb);
  ASSERT_FALSE(boom.has_value());
  EXPECT_EQ(boom.error().message(), "yaml: document contains excessive aliasing");

  auto unknown = Parse("a: *nope\n");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "yaml: line 1: unknown anchor 'nope' referenced");
}

TEST(YamlParseTest, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a: 1\nb: [1, 2\n", "yaml: line 3: did not find expected ',' or ']'"},
      {"a: 1\n  b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: 1\nb: \"open\n", "yaml: line 3: found unexpected end of stream"},
      {"a: 1\na: 2\n", "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"a: !!int abc\n", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
  };
  for (const Case& c : cases) {
    auto j = ParseToJson(c.text);
    ASSERT_FALSE(j.has_value()) << c.text;
    EXPECT_EQ(j.error().message(), c.want) << c.text;
  }
  // A repeat in a mapping of many keys, before and after the sixteenth.
  for (int repeat_at : {10, 16, 17, 30}) {
    std::string text;
    for (int k = 0; k < repeat_at; ++k) text += fmt::format("k{}: {}\n", k, k);
    text += "k3: again\n";
    auto j = ParseToJson(text);
    ASSERT_FALSE(j.has_value()) << repeat_at;
    EXPECT_EQ(j.error().message(),
              fmt::format("yaml: line {}: mapping key \"k3\" already defined at line 4", repeat_at + 1));
  }
  std::string deep(5000, '[');
  auto d = Parse(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message().find("exceeded max depth"), std::string::npos);
}

void ExpectSameNode(const Node& got, const Node& want, const std::string& where) {
  ASSERT_EQ(got.kind, want.kind) << where;
  EXPECT_EQ(got.tag, want.tag) << where;
  EXPECT_TRUE(got.value == want.value) << where << ": values differ (" << got.value.size() << " vs "
                                       << want.value.size() << " bytes)";
  EXPECT_EQ(got.quoted, want.quoted) << where;
  EXPECT_EQ(got.line, want.line) << where;
  EXPECT_EQ(got.column, want.column) << where;
  ASSERT_EQ(got.items.size(), want.items.size()) << where;
  for (size_t i = 0; i < got.items.size(); ++i) ExpectSameNode(got.items[i], want.items[i], where + "/" + std::to_string(i));
  ASSERT_EQ(got.entries.size(), want.entries.size()) << where;
  for (size_t i = 0; i < got.entries.size(); ++i) {
    EXPECT_EQ(got.entries[i].first.size(), want.entries[i].first.size()) << where;
    EXPECT_TRUE(got.entries[i].first == want.entries[i].first) << where;
    ExpectSameNode(got.entries[i].second, want.entries[i].second, where + "/" + want.entries[i].first.substr(0, 20));
  }
}

// Long Base64 runs take a shortcut past libyaml; wherever they stand, the
// tree (or the error) is the one of the text as given.
TEST(YamlParseTest, LongRunsReadAsGivenInEveryPosition) {
  const std::string run = [] {
    std::string r;
    for (int i = 0; r.size() < 6000; ++i) r += "iVBORw0KGgo+/AAAA" + std::to_string(i % 10) + "==";
    return r;
  }();
  const std::string digits(5000, '7');
  const std::string cases[] = {
      "data: " + run + "\n",
      "a:\n    - type: image\n      source:\n          data: " + run + "\n          kind: png\n",
      "data: " + run,                                          // no final line feed
      "- " + run + "\n- " + run + "\n- short\n",                 // two runs
      "text: |\n    line\n    data: " + run + "\nnext: 1\n",       // inside a literal block
      "text: >\n    data: " + run + "\n",                        // inside a folded block
      "# data: " + run + "\nx: 1\n",                             // inside a comment
      "data: " + run + "\n    more\n",                            // the plain scalar goes on
      "data: abc " + run + "\n",                                 // starts before the run
      "data: !!binary " + run + "\n",                            // with a tag
      "data: &big " + run + "\ncopy: *big\n",                     // anchored and aliased
      "list: [ " + run + "\n  ]\n",                              // flow context
      "list: [ a,\n  " + run + "\n  , b ]\n",
      "q: \"a\n    " + run + "\"\n",                               // inside a double-quoted scalar
      run + ": 1\n",                                             // too long a key
      "? " + run + "\n: 1\n",                                    // explicit key
      "k " + run + "\n",                                          // a key without ':'
      "n: " + digits + "\n",                                      // a long number
      "a: tolvar-long-scalar-0\nb: " + run + "\n",               // the stand-in's own text
      "a: " + run + "\na: " + run + "\n",                          // a duplicate key
      "a: " + run + "\n  b: 1\n",                                 // an error after the run
  };
  for (const std::string& text : cases) {
    const std::string where = text.substr(0, 30);
    auto got = Parse(text);
    auto want = internal::ParseAsGiven(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << where;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << where;
      continue;
    }
    ExpectSameNode(*got, *want, where);
  }
  // And the usual case really is read right.
  auto doc = ParseToJson("a:\n    data: " + run + "\n    b: 2\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, (Json{{"a", {{"data", run}, {"b", 2}}}}));
}

TEST(YamlDecodeTest, TypedHelpers) {
  auto node = Parse(
      "s: 123\nq: 'text'\ni: 42\nf: 2.5\nwhole: 3.0\nb: yes\nt: true\nn: ~\nm: {x: 1}\nl: [1]\n"
      "big: 99999999999999999999\n");
  ASSERT_TRUE(node.has_value()) << node.error().message();
  auto at = [&](const char* key) -> const Node& { return *node->Find(key); };
  EXPECT_EQ(AsString(at("s")).value(), "123");
  EXPECT_EQ(AsString(at("q")).value(), "text");
  EXPECT_EQ(AsString(at("n")).value(), "");
  EXPECT_EQ(AsInt(at("i")).value(), 42);
  EXPECT_EQ(AsInt(at("whole")).value(), 3);
  EXPECT_EQ(AsInt(at("n")).value(), 0);
  EXPECT_EQ(AsFloat(at("i")).value(), 42.0);
  EXPECT_EQ(AsFloat(at("f")).value(), 2.5);
  EXPECT_EQ(AsBool(at("b")).value(), true);
  EXPECT_EQ(AsBool(at("t")).value(), true);
  EXPECT_EQ(AsUint(at("i")).value(), 42u);

  auto err = [](auto r) { return r ? std::string() : r.error().message(); };
  EXPECT_EQ(err(AsString(at("m"))), "line 9: cannot unmarshal !!map into string");
  EXPECT_EQ(err(AsString(at("l"))), "line 10: cannot unmarshal !!seq into string");
  EXPECT_EQ(err(AsInt(at("q"))), "line 2: cannot unmarshal !!str `text` into int");
  EXPECT_EQ(err(AsInt(at("f"), "int32")), "line 4: cannot unmarshal !!float `2.5` into int32");
  EXPECT_EQ(err(AsInt(at("big"))), "line 11: cannot unmarshal !!float `99999999999999999999` into int");
  EXPECT_EQ(err(AsFloat(at("q"))), "line 2: cannot unmarshal !!str `text` into float64");
  EXPECT_EQ(err(AsBool(at("i"))), "line 3: cannot unmarshal !!int `42` into bool");
  EXPECT_EQ(err(AsBool(at("q"))), "line 2: cannot unmarshal !!str `text` into bool");
  EXPECT_EQ(err(AsUint(at("m"))), "line 9: cannot unmarshal !!map into uint64");
}

}  // namespace
}  // namespace tolvar::yaml
