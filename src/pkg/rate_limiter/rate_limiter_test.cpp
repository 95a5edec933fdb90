/*
 * Exercises the limiter without real waiting. FakeClock stands in for time and records each sleep,
 * Fixture joins it to a fresh limiter and collects the events, and Answer supplies canned
 * responses to ExecuteAPICall. Tests then compare sleeps, events, error payloads and State
 * snapshots with exact values. Most numbers follow from the default factors: 0.7 for tokens, 0.8
 * for requests and a buffer of 500.
 */
#include <atomic>
#include <thread>
#include <tuple>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "pkg/rate_limiter/rate_limiter.h"

namespace tolvar::rate_limiter {
namespace {

using namespace std::chrono_literals;

// Time moves only when the limiter sleeps (at least a tick, as real time
// would) or the test advances it.
class FakeClock {
 public:
  // Starts on a whole second, so times that Rfc3339 writes without a fraction parse back to
  // exactly the same point.
  FakeClock() : now_(*ParseRFC3339("2026-03-01T12:00:00Z")) {}
  // Both functions keep a pointer to this object, so it has to outlive the limiter that uses them.
  Clock clock() {
    return Clock{[this] {
                   std::lock_guard lock(mu_);
                   return now_;
                 },
                 [this](Duration d) {
                   std::lock_guard lock(mu_);
                   sleeps_.push_back(d);
                   // A window resets only after its end has passed. If a sleep of 0 left time
                   // unchanged, ExecuteAPICall would find the same wait of 0 again and never
                   // finish.
                   now_ += std::max(d, Duration(1));
                 }};
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

// Carries only a status and headers, which is what the limiter looks at; the body readers yield
// nothing.
class FakeResponse : public http::Response {
 public:
  FakeResponse(int status, http::Headers headers) : status_(status), headers_(std::move(headers)) {}
  int status() const override { return status_; }
  const http::Headers& headers() const override { return headers_; }
  Result<std::optional<std::string_view>> ReadLine() override { return std::optional<std::string_view>(); }
  Result<std::optional<std::string_view>> ReadLines() override { return std::optional<std::string_view>(); }
  Status ReadAll(std::string&, std::size_t) override { return Ok(); }

 private:
  int status_;
  http::Headers headers_;
};

Result<std::unique_ptr<http::Response>> Answer(int status, http::Headers headers = {}) {
  return std::unique_ptr<http::Response>(new FakeResponse(status, std::move(headers)));
}

// Drops fractions of a second, so comparing the parsed value with the original works only for
// whole-second times.
std::string Rfc3339(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
}

using Event = std::tuple<std::string, std::string, Duration>;

// The clock is declared before the limiter because the limiter's constructor already asks for the
// time, and members are destroyed in reverse order. The events have their own mutex since
// callbacks run on whichever thread triggered them.
struct Fixture {
  FakeClock time;
  RateLimiter limiter{time.clock()};
  std::mutex mu;
  std::vector<Event> events;

  Fixture() {
    limiter.AddCallback([this](std::string_view e, const std::string& m, Duration w) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(e), m, w);
    });
  }
  // Sends one exchange answered with `status` and `headers`.
  Status Send(const std::string& model, int tokens, int status = 200, http::Headers headers = {}) {
    auto r = limiter.ExecuteAPICall(model, tokens, [&] { return Answer(status, headers); });
    if (!r) return Fail(r.error());
    return Ok();
  }
};

// Falls back to an empty error when the payload is missing, so the test records a failure and
// carries on instead of following a null pointer.
const RateLimitError& Payload(const Error& e) {
  const RateLimitError* p = e.Payload<RateLimitError>();
  EXPECT_NE(p, nullptr);
  static const RateLimitError kNone;
  return p ? *p : kNone;
}

constexpr const char* kModel = "claude-3-5-sonnet-20240620";  // 40000 input TPM

TEST(RateLimiterTest, DailyThresholdWaitsThreeTimesThenRefuses) {
  Fixture f;
  // 300000 x 0.7 = 210000, exactly the point where the daily threshold takes hold.
  f.limiter.UpdateTokenUsage(kModel, 210000, 0);
  Status s = f.limiter.PreemptRateLimits(kModel, 100);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "preemptive rate limit applied for model " + std::string(kModel) +
                                     ", try again in 30s");
  EXPECT_TRUE(s.error().Is(ErrorKind::kRateLimited));
  EXPECT_TRUE(Payload(s.error()).is_preemptive);
  EXPECT_EQ(Payload(s.error()).wait_time, 30s);
  // Nearly a day is left, but each wait is cut to 10s. Three of them change nothing, and the
  // fourth check refuses with the fixed 30s.
  EXPECT_EQ(f.time.Sleeps(), (std::vector<Duration>{10s, 10s, 10s}));
  std::vector<Event> want;
  for (int i = 0; i < 3; ++i) {
    want.emplace_back("limit_reached", kModel, 10s);
    want.emplace_back("retrying", kModel, 10s);
  }
  EXPECT_EQ(f.events, want);
}

TEST(RateLimiterTest, PreemptiveWaitAboveMaxWaitFailsWithoutSleeping) {
  Fixture f;
  // The wait is first cut to 10s and then compared with this 5s maximum, so the refusal reports
  // 10s and nothing is slept.
  f.limiter.Configure(true, 5s);
  f.limiter.UpdateTokenUsage(kModel, 210000, 0);
  Status s = f.limiter.PreemptRateLimits(kModel, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(Payload(s.error()).wait_time, 10s);
  EXPECT_TRUE(f.time.Sleeps().empty());
}

TEST(RateLimiterTest, RequestWindowPreemptiveAtFortyHardAtFifty) {
  Fixture f;
  // 50 x 0.8 = 40 sends reach the pre-emptive threshold while the hard stage still has ten slots
  // left.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.Send(kModel, 1));
  f.time.Advance(15s);
  auto [limited, wait] = f.limiter.ShouldRateLimitRequest(kModel, 1);
  EXPECT_TRUE(limited);
  // The window began when the limiter was built, so 15s later 45s of it remain.
  EXPECT_EQ(wait, 45s);

  // The hard stage lets requests through up to 50 and then refuses.
  for (int i = 40; i < 50; ++i) ASSERT_TRUE(f.Send(kModel, 1));
  f.limiter.Configure(false, 60s);
  Status s = f.Send(kModel, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), std::string("rate limit reached for model ") + kModel + ", try again in 45s");
  EXPECT_FALSE(Payload(s.error()).is_429);
  EXPECT_FALSE(Payload(s.error()).is_preemptive);

  // With retries the refused call sleeps out the window and is then sent.
  f.limiter.Configure(true, 60s);
  ASSERT_TRUE(f.Send(kModel, 1));
  // The window ends only once its end has passed: the first check after the
  // sleep finds a wait of 0.
  EXPECT_EQ(f.time.Sleeps(), (std::vector<Duration>{45s, 0s}));
  // The old window's 50 are gone and only the call just sent is counted.
  EXPECT_EQ(f.limiter.State().requests_last_minute, 1);
}

TEST(RateLimiterTest, ResponseHeadersMoveCountsAndWindows) {
  Fixture f;
  ASSERT_TRUE(f.Send(kModel, 1, 200, {{"anthropic-ratelimit-requests-remaining", "999"}}));
  // 50 - 999: the provider allows more than the local window, and the count goes negative to
  // reflect that.
  EXPECT_EQ(f.limiter.State().requests_last_minute, -949);

  const TimePoint reset = f.time.Now() + 90s;
  const TimePoint tokens_reset = f.time.Now() + 30s;
  // Mixed case in the first name checks that header lookup ignores case; otherwise the count would
  // not become 50.
  ASSERT_TRUE(f.Send(kModel, 1, 200,
                     {{"Anthropic-RateLimit-Requests-Remaining", "0"},
                      {"anthropic-ratelimit-requests-reset", Rfc3339(reset)},
                      {"anthropic-ratelimit-tokens-reset", Rfc3339(tokens_reset)}}));
  auto st = f.limiter.State();
  EXPECT_EQ(st.requests_last_minute, 50);
  EXPECT_EQ(st.requests_reset_time, reset);
  EXPECT_EQ(st.models.at(kModel).input_tokens_reset_time, tokens_reset);
  EXPECT_EQ(st.models.at(kModel).output_tokens_reset_time, tokens_reset);

  // Headers that do not parse change nothing.
  f.limiter.Configure(false, 60s);
  ASSERT_FALSE(f.Send(kModel, 1));  // 50 requests: refused by the hard stage
  // One second past the 90s end set by the header, so the next send opens a new window.
  f.time.Advance(91s);
  ASSERT_TRUE(f.Send(kModel, 1, 200,
                     {{"anthropic-ratelimit-requests-remaining", "1.5"},
                      {"anthropic-ratelimit-requests-reset", "Tue, 03 Mar 2026 12:00:00 GMT"}}));
  st = f.limiter.State();
  // "1.5" is not a whole number, so the count remains the limiter's own: one send since the reset.
  EXPECT_EQ(st.requests_last_minute, 1);
  // The HTTP date is not taken over; the end is the one set when the new window opened.
  EXPECT_EQ(st.requests_reset_time, f.time.Now() + 60s);

  // The pre-emptive stage waits for the header's window end and gives up after three waits.
  ASSERT_TRUE(f.Send(kModel, 1, 200,
                     {{"anthropic-ratelimit-requests-remaining", "0"},
                      {"anthropic-ratelimit-requests-reset", Rfc3339(f.time.Now() + 300s)}}));
  f.events.clear();
  EXPECT_FALSE(f.limiter.PreemptRateLimits(kModel, 1));
  // Retries were switched off above, yet the waits happen: the pre-emptive stage looks at the
  // maximum wait but not at that setting. The 300s left are cut to 10s each time.
  EXPECT_EQ(f.time.Sleeps().size(), 3u);
}

TEST(RateLimiterTest, RetryAfterForms) {
  struct Case {
    std::string name;
    // A function of the time, so that timestamps are written relative to the moment the 429 is
    // answered.
    std::function<std::string(TimePoint)> value;
    Duration want;
  };
  const Case cases[] = {
      {"integer", [](TimePoint) { return "7"; }, 7s},
      {"rfc3339 ahead", [](TimePoint now) { return Rfc3339(now + 20s); }, 20s},
      {"http date", [](TimePoint) { return "Wed, 21 Oct 2026 07:28:00 GMT"; }, 5s},
      {"past", [](TimePoint now) { return Rfc3339(now - 20s); }, 5s},
      {"empty", [](TimePoint) { return ""; }, 5s},
      {"zero", [](TimePoint) { return "0"; }, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int calls = 0;
    auto r = f.limiter.ExecuteAPICall(kModel, 10, [&]() -> Result<std::unique_ptr<http::Response>> {
      // The first call gets the 429 under test and the second succeeds, so exactly one wait is
      // seen in each case.
      if (++calls == 1) return Answer(429, {{"Retry-After", c.value(f.time.Now())}});
      return Answer(200);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status(), 200);
    EXPECT_EQ(calls, 2);
    // The zero case still records a sleep of 0s: a Retry-After of "0" is a valid wait and does not
    // turn into the 5s fallback.
    EXPECT_EQ(f.time.Sleeps(), std::vector<Duration>{c.want});
    EXPECT_EQ(f.events, (std::vector<Event>{{"received_429", kModel, c.want}, {"retrying", kModel, c.want}}));
  }
}

TEST(RateLimiterTest, TooManyRequestsRefusals) {
  {  // the provider's wait above the longest accepted one
    Fixture f;
    f.limiter.Configure(true, 120s);
    // 300s exceeds the accepted 120s, so the call fails at once and the error reports the full
    // wait as "5m0s".
    Status s = f.Send(kModel, 10, 429, {{"retry-after", "300"}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "rate limit exceeded (429), try again in 5m0s");
    EXPECT_TRUE(Payload(s.error()).is_429);
    EXPECT_TRUE(f.time.Sleeps().empty());
  }
  {  // retries off
    Fixture f;
    f.limiter.Configure(false, 120s);
    Status s = f.Send(kModel, 10, 429, {{"retry-after", "3"}});
    ASSERT_FALSE(s);
    EXPECT_EQ(Payload(s.error()).wait_time, 3s);
    // No "retrying" event, since that one is sent only when another attempt follows.
    EXPECT_EQ(f.events, (std::vector<Event>{{"received_429", kModel, 3s}}));
  }
  {  // a provider that keeps answering 429
    Fixture f;
    int calls = 0;
    auto r = f.limiter.ExecuteAPICall(kModel, 10, [&] {
      ++calls;
      return Answer(429, {{"retry-after", "2"}});
    });
    ASSERT_FALSE(r);
    // One first send plus five repeats; the sixth 429 ends the call without another sleep, which
    // leaves five sleeps.
    EXPECT_EQ(calls, kMax429Retries + 1);
    EXPECT_EQ(f.time.Sleeps().size(), size_t(kMax429Retries));
    EXPECT_EQ(r.error().message(), "rate limit exceeded (429), try again in 2s");
  }
  {  // a transport failure comes back unchanged and stays counted
    Fixture f;
    auto r = f.limiter.ExecuteAPICall(kModel, 10, []() -> Result<std::unique_ptr<http::Response>> {
      return Fail("connection refused");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection refused");
    // The request was counted before sending, and the failure does not give its slot back.
    EXPECT_EQ(f.limiter.State().requests_last_minute, 1);
  }
}

TEST(RateLimiterTest, TokenBufferBoundaryAndDefaultRow) {
  Fixture f;
  // 40000 x 0.7 = 28000; the buffer counts once in the estimate and once in the check.
  EXPECT_FALSE(f.limiter.ShouldRateLimitRequest(kModel, f.limiter.AddSafetyBufferToTokens(27000)).first);
  // 27001 + 500 + 500 = 28001, one above the threshold, while 27000 lands exactly on 28000 and
  // passes. Time has not moved, so the wait is the full 60s.
  auto [limited, wait] = f.limiter.ShouldRateLimitRequest(kModel, f.limiter.AddSafetyBufferToTokens(27001));
  EXPECT_TRUE(limited);
  EXPECT_EQ(wait, 60s);
  // A model without a row: 20000 x 0.7 = 14000.
  EXPECT_FALSE(f.limiter.ShouldRateLimitRequest("some-model", 13500).first);
  // 13501 + 500 = 14001, one above the threshold for the default row.
  EXPECT_TRUE(f.limiter.ShouldRateLimitRequest("some-model", 13501).first);
}

TEST(RateLimiterTest, MinWaitBetweenRequestsOfOneModel) {
  Fixture f;
  ASSERT_TRUE(f.limiter.PreemptRateLimits(kModel, 10));
  f.time.Advance(200ms);
  ASSERT_TRUE(f.limiter.PreemptRateLimits(kModel, 10));
  // Only 200ms of the 0.5s gap have passed, so the second call sleeps the missing 300ms and is
  // then admitted.
  EXPECT_EQ(f.time.Sleeps(), std::vector<Duration>{300ms});
  ASSERT_TRUE(f.limiter.PreemptRateLimits("claude-3-opus-20240229", 10));  // another model is not held up
  EXPECT_EQ(f.time.Sleeps().size(), 1u);
}

TEST(RateLimiterTest, BackoffFromInsideCallback) {
  Fixture f;
  f.limiter.AddCallback([&](std::string_view e, const std::string& m, Duration) {
    // ApplyBackoff takes the limiter's lock, so this would hang if callbacks ran with that lock
    // held.
    if (e == kReceived429) f.limiter.ApplyBackoff(m, 2);
  });
  // Leaves 20s in the token windows, which the factor of 2 turns into 40s counted from the 429.
  ASSERT_TRUE(f.Send(kModel, 1, 200, {{"anthropic-ratelimit-tokens-reset", Rfc3339(f.time.Now() + 20s)}}));
  TimePoint at_429;
  int calls = 0;
  auto r = f.limiter.ExecuteAPICall(kModel, 1, [&]() -> Result<std::unique_ptr<http::Response>> {
    if (++calls > 1) return Answer(200);
    at_429 = f.time.Now();
    // The 1s wait is shorter than the stretched windows, and the second answer brings no headers,
    // so the ends set by the backoff remain to be checked.
    return Answer(429, {{"retry-after", "1"}});
  });
  ASSERT_TRUE(r);
  auto st = f.limiter.State();
  EXPECT_EQ(st.models.at(kModel).input_tokens_reset_time, at_429 + 40s);
  EXPECT_EQ(st.models.at(kModel).output_tokens_reset_time, at_429 + 40s);
  EXPECT_EQ(st.requests_reset_time, at_429 + 40s);

  // A window that has ended is left alone.
  f.time.Advance(45s);
  f.limiter.ApplyBackoff(kModel, 2);
  EXPECT_EQ(f.limiter.State().models.at(kModel).input_tokens_reset_time, at_429 + 40s);
}

TEST(RateLimiterTest, RacingCallsForTheLastSlotSendOnce) {
  // Thread timing differs from run to run; repeating gives the race more chances to show.
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    // One request remaining sets the count to 50 - 1 = 49, leaving a single slot.
    ASSERT_TRUE(f.Send(kModel, 1, 200, {{"anthropic-ratelimit-requests-remaining", "1"}}));
    ASSERT_EQ(f.limiter.State().requests_last_minute, 49);
    // Without retries the losing call is refused at once. With them it would sleep the fake clock
    // past the window and be sent as well.
    f.limiter.Configure(false, 60s);
    std::atomic<int> sent{0}, refused{0};
    {
      // jthread joins on destruction, so both calls have finished at the end of this block, before
      // the counters are read.
      std::vector<std::jthread> tasks;
      for (int i = 0; i < 2; ++i) {
        tasks.emplace_back([&] {
          auto r = f.limiter.ExecuteAPICall(kModel, 1, [&] {
            ++sent;
            return Answer(200);
          });
          if (!r && r.error().Payload<RateLimitError>()) ++refused;
        });
      }
    }
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(f.limiter.State().requests_last_minute, 50);
  }
}

TEST(RateLimiterTest, ModelLimitsTokenUsageAndEstimates) {
  Fixture f;
  // A record made before the update keeps its limits for the hard stage.
  ASSERT_TRUE(f.Send("new-model", 100));
  // The second row has an input value of 0 and is skipped as a whole, even though its output value
  // is above 0.
  f.limiter.UpdateModelLimits({{"new-model", {100000, 20000}}, {"skipped", {0, 5}}});
  EXPECT_EQ(f.limiter.State().models.at("new-model").input_token_limit, 20000);
  // 60000 + 500 buffer + 100 already used = 60600, which fits under 100000 x 0.7.
  EXPECT_FALSE(f.limiter.ShouldRateLimitRequest("new-model", 60000).first);  // the new row: 70000
  f.limiter.Configure(false, 60s);
  // 100 + 20000 exceeds the limit the record copied from the default row when it was made.
  EXPECT_FALSE(f.Send("new-model", 20000));  // the copied 20000
  EXPECT_TRUE(f.limiter.ShouldRateLimitRequest("skipped", 13501).first);  // still the default row

  // The answer's actual count replaces the admitted estimate; the day adds it.
  ASSERT_TRUE(f.Send(kModel, 1000));
  f.limiter.UpdateTokenUsage(kModel, 400, 50);
  auto st = f.limiter.State();
  EXPECT_EQ(st.models.at(kModel).input_tokens_last_minute, 400);
  EXPECT_EQ(st.models.at(kModel).output_tokens_last_minute, 50);
  // 100 is the first model's estimate, 1000 the estimate just admitted and 450 the answer's actual
  // count. The refused send added nothing.
  EXPECT_EQ(st.daily_tokens_used, 100 + 1000 + 450);

  EXPECT_EQ(EstimateJSONTokenCount(Json::parse(R"({"a":"12"})")), 3);  // 10 bytes
  EXPECT_EQ(EstimateJSONTokenCount(Json()), 0);
}

TEST(RateLimiterTest, WaitForTokenAvailability) {
  Fixture f;
  // No record exists for the model yet, so the whole scaled limit of 28000 is available.
  auto ok = f.limiter.WaitForTokenAvailability(kModel, 28000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 28000);
  // Leaves 1000 tokens, fewer than the 5000 asked for next.
  ASSERT_TRUE(f.Send(kModel, 27000));
  auto r = f.limiter.WaitForTokenAvailability(kModel, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(Payload(r.error()).wait_time, 120s);
  EXPECT_TRUE(Payload(r.error()).is_preemptive);
  // Five sleeps cover 25s of a 60s window, so no reset comes in time and the call gives up.
  EXPECT_EQ(f.time.Sleeps(), (std::vector<Duration>{5s, 5s, 5s, 5s, 5s}));
}

TEST(RateLimiterTest, TextForms) {
  EXPECT_EQ(ParseRFC3339("2026-03-01T12:00:00Z"), ParseRFC3339("2026-03-01T14:30:00+02:30"));
  EXPECT_EQ(*ParseRFC3339("2026-03-01T12:00:00.25Z") - *ParseRFC3339("2026-03-01T12:00:00Z"), 250ms);
  // In turn: a space instead of "T", a day that does not exist, no zone, and two texts that are
  // too short.
  for (const char* bad : {"2026-03-01 12:00:00Z", "2026-02-30T12:00:00Z", "2026-03-01T12:00:00", "7", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_EQ((RateLimitError{.model = "m", .wait_time = 1500ms}).Text(), "rate limit reached for model m, try again in 1.5s");
}

TEST(RateLimiterTest, GetLimiterIsOneInstance) {
  RateLimiter* seen[4] = {};
  {
    // Each thread writes its own slot, so no lock is needed, and all are joined before the
    // comparison below.
    std::vector<std::jthread> tasks;
    for (auto& slot : seen) tasks.emplace_back([&slot] { slot = &GetLimiter(); });
  }
  for (RateLimiter* p : seen) EXPECT_EQ(p, &GetLimiter());
}

}  // namespace
}  // namespace tolvar::rate_limiter
