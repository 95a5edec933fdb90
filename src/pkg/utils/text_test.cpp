#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utils/duration.h"
#include "pkg/utils/format_value.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/redact.h"
#include "pkg/utils/time.h"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, RFC3339RoundTripsWithOffset) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", 1709622489, 0, 0},
      {"2024-03-05T12:38:09.5+05:30", 1709622489, 500000000, 19800},
      {"2024-03-04T23:08:09.123456789-08:00", 1709622489, 123456789, -28800},
      {"1970-01-01T00:00:00.000000001Z", 0, 1, 0},
      {"1969-12-31T23:59:59.99Z", -1, 990000000, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
    EXPECT_EQ(FormatRFC3339Nano(*t), c.text);
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, FormatsAndParsesEveryFractionLength) {
  Timestamp t = FromUnixNanos(1709622489'120000000LL, 3600);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T08:08:09+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-05T08:08:09.12+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
  std::string text = "2024-03-05T07:08:09";
  for (int digits = 0; digits <= 9; ++digits) {
    std::string s = text + (digits ? "." + std::string(digits, '7') : "") + "Z";
    auto p = ParseRFC3339(s);
    ASSERT_TRUE(p.has_value()) << s;
    int32_t want = 0;
    for (int i = 0; i < digits; ++i) want = want * 10 + 7;
    for (int i = digits; i < 9; ++i) want *= 10;
    EXPECT_EQ(p->nanos, want) << s;
    EXPECT_EQ(FormatRFC3339Nano(*p), s);
  }
  // "+00:00" is the same instant in UTC.
  EXPECT_EQ(FormatRFC3339(ParseRFC3339("2024-03-05T07:08:09+00:00").value()), "2024-03-05T07:08:09Z");
  // The local zone gives a whole local reading of the same instant.
  Timestamp now = Now();
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

TEST(TimeTest, LocalZoneOffset) {
  // A POSIX zone rule needs no zone database.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  Timestamp t = FromUnixNanos(1709622489'000000000LL).Local();
  EXPECT_EQ(t.offset_seconds, 19800);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T12:38:09+05:30");
  EXPECT_EQ(Now().offset_seconds, 19800);
  unsetenv("TZ");
  tzset();
}

TEST(TimeTest, RejectsMalformedTimes) {
  const char* const bad[] = {
      "", "2024-03-05", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
      "2023-02-29T07:08:09Z", "2024-03-05T24:00:00Z", "2024-03-05T07:60:00Z",
      "2024-03-05T07:08:60Z", "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09+0530",
      "2024-03-05T07:08:09Zjunk", "2024-3-05T07:08:09Z",
  };
  for (const char* s : bad) {
    auto t = ParseRFC3339(s);
    ASSERT_FALSE(t.has_value()) << s;
    EXPECT_EQ(t.error().message().rfind(std::string("parsing time \"") + s + "\"", 0), 0u)
        << t.error().message();
  }
}

TEST(DurationTest, UnitLettersLargestFirst) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {2500us, "2.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {24h, "24h0m0s"},
      {3723s + 100ms, "1h2m3.1s"},
      {-2500us, "-2.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  EXPECT_EQ(FormatDuration(std::chrono::seconds(5)), "5s");
}

TEST(FormatValueTest, GenericForm) {
  struct Case {
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "<nil>"},
      {"text with spaces", "text with spaces"},
      {true, "true"},
      {42, "42"},
      {-7, "-7"},
      {18446744073709551615ULL, "18446744073709551615"},
      {0.5, "0.5"},
      {3.14, "3.14"},
      {3.0, "3"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"},
      {Json::array(), "[]"},
      {Json::array({1, "a", nullptr, Json::array({2, 3})}), "[1 a <nil> [2 3]]"},
      {Json::object(), "map[]"},
      {{{"b", 2}, {"a", Json::array({"x", "y"})}, {"c", {{"z", nullptr}, {"d", 1.5}}}},
       "map[a:[x y] b:2 c:map[d:1.5 z:<nil>]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.value.dump();
  EXPECT_EQ(FormatFloat(NAN), "NaN");
  EXPECT_EQ(FormatFloat(-INFINITY), "-Inf");
}

TEST(RedactTest, KnownSecretsAreReplacedEverywhereTheyOccur) {
  ForgetKnownSecretsForTesting();
  EXPECT_EQ(RedactKnownSecrets("nothing known yet abcdef"), "nothing known yet abcdef");
  AddKnownSecret("abcdef");
  AddKnownSecret("abcdef-longer");  // holds the first: replaced whole
  AddKnownSecret("abc");            // too short to tell from words
  AddKnownSecret("quo\"te\\d");     // also in its JSON-escaped form
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key=abcdef", "key=********"},
      {"abcdef-longer and abcdefabcdef", "******** and ****************"},
      {"abc stays", "abc stays"},
      {"raw quo\"te\\d", "raw ********"},
      {R"({"v":"quo\"te\\d"})", R"({"v":"********"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactKnownSecrets(c.text), c.want) << c.text;
  EXPECT_TRUE(HasKnownSecret("x abcdef y"));
  EXPECT_FALSE(HasKnownSecret("x abcde y"));
  Json value = Json::parse(R"({"abcdef":["abcdef-longer",1,{"k":"see abcdef"}]})");
  EXPECT_EQ(RedactKnownSecretsInJson(value), Json::parse(R"({"********":["********",1,{"k":"see ********"}]})"));
  ForgetKnownSecretsForTesting();
}

// Encoders differ: some escape "/", some every character beyond ASCII (in
// upper or lower hex, with surrogate pairs beyond the first plane), some
// any character at all.
TEST(RedactTest, ASecretIsFoundInEverySpellingAJSONEncoderGives) {
  ForgetKnownSecretsForTesting();
  // '/', '"', '\', an e with accent, a clef beyond the first plane.
  AddKnownSecret("pa/ss\"w\\\xc3\xa9\xf0\x9d\x84\x9erd-1");
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"raw", "k=pa/ss\"w\\\xc3\xa9\xf0\x9d\x84\x9erd-1;", "k=********;"},
      {"nlohmann", "{\"k\":\"pa/ss\\\"w\\\\\xc3\xa9\xf0\x9d\x84\x9erd-1\"}", R"({"k":"********"})"},
      {"python ensure_ascii", R"({"k": "pa/ss\"w\\\u00e9\ud834\udd1erd-1"})", R"({"k": "********"})"},
      {"upper hex", R"("pa/ss\"w\\\u00E9\uD834\uDD1Erd-1")", R"("********")"},
      {"php", R"("pa\/ss\"w\\\u00e9\ud834\udd1erd-1")", R"("********")"},
      {"every character", R"("\u0070\u0061\u002F\u0073\u0073\u0022\u0077\u005c\u00e9\ud834\uDD1E\u0072\u0064\u002d\u0031")",
       R"("********")"},
      {"twice", "pa\\/ss\\\"w\\\\\xc3\xa9\xf0\x9d\x84\x9erd-1" R"( pa/ss"w\\\u00e9\ud834\udd1erd-1)", "******** ********"},
      // Not the secret: an escaped backslash before "u00e9", a character off.
      {"escaped backslash", R"("pa/ss\"w\\\\u00e9\ud834\udd1erd-1")", R"("pa/ss\"w\\\\u00e9\ud834\udd1erd-1")"},
      {"one character off", R"("pa/ss\"w\\\u00e8\ud834\udd1erd-1")", R"("pa/ss\"w\\\u00e8\ud834\udd1erd-1")"},
      {"cut short", R"("pa/ss\"w\\\u00e9\ud834")", R"("pa/ss\"w\\\u00e9\ud834")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactKnownSecrets(c.text), c.want) << c.name;
    EXPECT_EQ(HasKnownSecret(c.text), c.want != c.text) << c.name;
  }
  // Inside a value too: a tool's text that holds JSON of its own.
  Json value = Json::array({R"({"token":"pa\/ss\"w\\\u00e9\ud834\udd1erd-1"})"});
  EXPECT_EQ(RedactKnownSecretsInJson(value), Json::array({R"({"token":"********"})"}));
  ForgetKnownSecretsForTesting();
}

TEST(RedactTest, AStreamFindsASecretSplitOverLinesAndHoldsBackOnlyWhatMayStartOne) {
  ForgetKnownSecretsForTesting();
  AddKnownSecret("sk-live-abcdef");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // what each Add gives, then Flush
  };
  const std::vector<Case> cases = {
      {"one line", {"token sk-live-abcdef ok\n"}, {"token ******** ok\n", ""}},
      {"over two lines", {"token sk-live-ab\n", "cdef rest\n"}, {"token ", "********\n rest\n", ""}},
      {"crlf", {"token sk-live-ab\r\n", "cdef\r\n"}, {"token ", "********\n\r\n", ""}},
      {"escaped over lines", {"\"sk-live-\\u0061\n", "b\\u0063def\"\n"}, {"\"", "********\n\"\n", ""}},
      {"over three lines", {"sk-li\n", "ve-abc\n", "def\n"}, {"", "", "********\n\n\n", ""}},
      {"no secret after all", {"token sk-live-ab\n", "other\n"}, {"token ", "sk-live-ab\nother\n", ""}},
      {"ordinary lines pass at once", {"ready\n", "listening\n"}, {"ready\n", "listening\n", ""}},
      // The stream ends inside one: most of a secret is hidden, a little is not.
      {"ends inside most of one", {"token sk-live-abc"}, {"token ", "********"}},
      {"ends inside a little of one", {"token sk-\n"}, {"token ", "sk-\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRedactor r;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) got.push_back(r.Add(p));
    got.push_back(r.Flush());
    EXPECT_EQ(got, c.want);
  }
  // Values of its own besides the known ones.
  StreamRedactor own({"own-secret-value"});
  EXPECT_EQ(own.Add("own-secret-\\u0076alue sk-live-abcdef\n") + own.Flush(), "******** ********\n");
  ForgetKnownSecretsForTesting();
}

// Texts grown through AppendAhead hold exactly what plain appends give,
// from empty or not, with pieces from one byte to more than a run.
TEST(GrowAheadTest, AppendsAsPlainAppendsDo) {
  const std::size_t sizes[] = {1, 7, 4095, 4097, 70000, 200000, 300001};
  for (const std::size_t first : {std::size_t{0}, std::size_t{5}, std::size_t{262143}}) {
    SCOPED_TRACE(first);
    std::string plain(first, 'f');
    std::string ahead = plain;
    for (int i = 0; plain.size() < (3u << 20); ++i) {
      const std::string piece(sizes[i % 7], static_cast<char>('a' + i % 26));
      plain += piece;
      AppendAhead(ahead, piece);
      ASSERT_EQ(ahead.size(), plain.size());
      ASSERT_GE(ahead.capacity(), ahead.size());
    }
    EXPECT_EQ(ahead, plain);
  }
}

// Once a text is large, the room its next writes go to is already present:
// each run of pages is committed in one call, not left to fault page by page.
TEST(GrowAheadTest, RoomAheadOfALargeTextIsPresentBeforeItIsWritten) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  {
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const int rc = ::madvise(probe, page, MADV_POPULATE_WRITE);
    ::munmap(probe, page);
    if (rc != 0) GTEST_SKIP() << "the kernel cannot commit pages ahead";
  }
  auto resident = [&](const char* from, const char* to) {
    const auto start = reinterpret_cast<std::uintptr_t>(from) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(to);
    std::vector<unsigned char> vec((end - start + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(start), end - start, vec.data()) != 0) return false;
    for (unsigned char v : vec) {
      if ((v & 1) == 0) return false;
    }
    return true;
  };
  std::string text;
  const std::string piece(1000, 'p');
  int checked = 0;
  while (text.size() < (4u << 20)) {
    AppendAhead(text, piece);
    if (text.capacity() < kGrowAheadFrom) continue;
    // The rest of the run the text ends in, up to its room.
    const auto end = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
    const auto run_end = std::min((end / kGrowAheadRun + 1) * kGrowAheadRun,
                                  reinterpret_cast<std::uintptr_t>(text.data() + text.capacity()));
    if (run_end <= end) continue;
    ASSERT_TRUE(resident(text.data() + text.size(), reinterpret_cast<const char*>(run_end))) << "at " << text.size();
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

// A turn's text comes out in room of its own size, and the room it grew in
// serves the next one: taken empty (an old answer never leaks into a new
// one), the largest kept first, and neither a small nor a huge room kept.
TEST(KeptRoomTest, TextsComeOutExactAndTheirRoomIsTakenEmpty) {
  while (KeptRoom::Take().capacity() >= kGrowAheadFrom) {
  }
  std::string answer;
  for (int i = 0; answer.size() < (1u << 20) + 123; ++i) AppendAhead(answer, "the quick brown fox ");
  const std::string want = answer;
  const char* room = answer.data();
  const std::size_t room_size = answer.capacity();
  const std::string out = KeptRoom::CopyOut(answer);
  EXPECT_EQ(out, want);
  EXPECT_LT(out.capacity(), want.size() + 4096);
  EXPECT_TRUE(answer.empty());

  std::string smaller;
  smaller.reserve(kGrowAheadFrom);
  smaller.assign("old text");
  KeptRoom::Give(std::move(smaller));
  KeptRoom::Give(std::string(8, 's'));                // too small to keep
  KeptRoom::Give(std::string((16u << 20) + 1, 'h'));  // too large to keep
  std::string next = KeptRoom::Take();
  EXPECT_EQ(next.data(), room);
  EXPECT_EQ(next.capacity(), room_size);
  EXPECT_TRUE(next.empty());
  next = KeptRoom::Take();
  EXPECT_GE(next.capacity(), kGrowAheadFrom);
  EXPECT_TRUE(next.empty());
  EXPECT_LT(KeptRoom::Take().capacity(), kGrowAheadFrom);

  // A small text is handed over as it is.
  std::string small = "short answer";
  EXPECT_EQ(KeptRoom::CopyOut(small), "short answer");
}

}  // namespace
}  // namespace tolvar
