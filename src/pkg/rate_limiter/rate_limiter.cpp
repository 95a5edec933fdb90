/*
 * Decides whether a request to a model may go out now, must wait or is refused, using counters per
 * fixed window. A caller first passes PreemptRateLimits, which compares the counters with
 * scaled-down thresholds and counts nothing, then ExecuteAPICall, which checks the full limits,
 * counts the request and sends it. UpdateTokenUsage follows with the real token numbers. Response
 * headers can overwrite the request count and window ends. The private helpers that touch counters
 * expect the caller to hold mu_, while Notify takes it itself and must be called without it.
 */
#include "pkg/rate_limiter/rate_limiter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/duration.h"

namespace tolvar::rate_limiter {

using namespace std::chrono_literals;

namespace {

constexpr Duration kWindow = 60s;
constexpr Duration kDay = 24h;
// Longest single sleep of the pre-emptive stage. A wait of hours, as for the daily budget, is cut
// to this, so the limiter checks again after 10s.
constexpr Duration kPreemptiveCap = 10s;

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The "default" row is the one LimitsForModel falls back to for a model that has no row.
std::map<std::string, ModelLimits> InitialLimits() {
  return {
      {"claude-3-opus-20240229", {20000, 4000}},   {"claude-3-sonnet-20240229", {40000, 8000}},
      {"claude-3-haiku-20240307", {50000, 10000}}, {"claude-3-5-sonnet-20240620", {40000, 8000}},
      {"claude-3-5-haiku-20240620", {50000, 10000}}, {"default", {20000, 4000}},
  };
}

// A whole number in decimal with an optional sign, nothing else.
std::optional<long long> ParseWhole(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so one plus is removed first; a second plus is
  // refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and leftover characters both count as failure: "1.5" stops at the point and gives no
  // value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads exactly `n` digits from `pos`. The length is checked before any access, so ParseRFC3339
// can ask for positions past the end and simply get false.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index: 19 characters of date and time plus at
  // least one for the zone. Later terms rely on it, so the order of the conditions matters.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Weight of the next fraction digit in nanoseconds: ".25" adds 2 x 100000000 and 5 x 10000000,
    // 250 ms. After nine digits the weight is 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    int oh, om;
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Minutes that local time is ahead of UTC, subtracted below: 14:30 with +02:30 becomes 12:00
    // UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                  std::chrono::day(unsigned(day))};
  // Digits only proves the fields are numeric; this refuses dates such as 30 February and also a
  // leap second written as 60.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) + std::chrono::nanoseconds(nanos) - std::chrono::minutes(offset_minutes);
  // The cast drops whatever is finer than the system clock's own tick.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// The 429 form wins when both flags are set, and it is the one form that leaves out the model.
std::string RateLimitError::Text() const {
  const std::string wait = FormatDuration(wait_time);
  if (is_429) return fmt::format("rate limit exceeded (429), try again in {}", wait);
  if (is_preemptive) return fmt::format("preemptive rate limit applied for model {}, try again in {}", model, wait);
  return fmt::format("rate limit reached for model {}, try again in {}", model, wait);
}

Error ToError(const RateLimitError& e) { return Error(e.Text(), ErrorKind::kRateLimited).WithPayload(e); }

Clock RealClock() {
  return Clock{[] { return std::chrono::system_clock::now(); },
               [](Duration d) {
                 if (d > Duration::zero()) std::this_thread::sleep_for(d);
               }};
}

// Both shared windows start at construction, not at the first request. clock_ does not change
// afterwards, so methods call it with or without mu_.
RateLimiter::RateLimiter(Clock clock) : clock_(std::move(clock)), model_limits_(InitialLimits()) {
  const TimePoint now = clock_.now();
  requests_reset_time_ = now + kWindow;
  daily_tokens_reset_ = now + kDay;
}

std::unique_ptr<RateLimiter> NewRateLimiter() { return std::make_unique<RateLimiter>(); }

RateLimiter& GetLimiter() {
  // A function-local static is initialised once even when several threads arrive together. Leaving
  // the object on the heap lets code that runs during process exit still use it.
  static RateLimiter* const limiter = new RateLimiter();  // never destroyed
  return *limiter;
}

void UpdateModelLimits(const std::map<std::string, ModelLimits>& limits) { GetLimiter().UpdateModelLimits(limits); }

int EstimateJSONTokenCount(const Json& value) {
  if (value.is_null()) return 0;
  return static_cast<int>(DumpJson(value).size() / 3);
}

void RateLimiter::AddCallback(RateLimitCallback callback) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(callback));
}

void RateLimiter::Configure(bool enable_retries, Duration max_wait_time) {
  std::lock_guard lock(mu_);
  enable_retries_ = enable_retries;
  max_wait_time_ = max_wait_time;
}

// The values are logged from the argument after the lock is released, so logging does not hold up
// other threads.
void RateLimiter::ConfigureSafetyFactors(const SafetyFactors& f) {
  {
    std::lock_guard lock(mu_);
    safety_factors_ = f;
  }
  TLOG("Rate limiter safety factors configured: input={:.2f}, output={:.2f}, request={:.2f}, buffer={}, "
       "min_wait={:.2f}s",
       f.input_token_rate, f.output_token_rate, f.request_rate, f.token_buffer, f.min_wait_time);
}

// The lock is taken row by row, so a check running at the same time may see some rows already new
// and others still old.
void RateLimiter::UpdateModelLimits(const std::map<std::string, ModelLimits>& limits) {
  for (const auto& [model, l] : limits) {
    if (l.input_tpm <= 0 || l.output_tpm <= 0) continue;
    {
      std::lock_guard lock(mu_);
      model_limits_[model] = l;
    }
    TLOG("Rate limiter: configured limits for model {}: Input TPM={}, Output TPM={}", model, l.input_tpm,
         l.output_tpm);
  }
}

int RateLimiter::AddSafetyBufferToTokens(int tokens) {
  std::lock_guard lock(mu_);
  return tokens + safety_factors_.token_buffer;
}

// Starts new windows where the old ones have ended; the caller holds mu_. The comparison is
// strict, so at the exact end the old counts still apply. A new window runs from `now`, not from
// the old end, so idle time does not leave a window already half spent.
void RateLimiter::ResetCountersIfNeeded(TimePoint now) {
  if (now > requests_reset_time_) {
    requests_last_minute_ = 0;
    requests_reset_time_ = now + kWindow;
  }
  if (now > daily_tokens_reset_) {
    daily_tokens_used_ = 0;
    daily_tokens_reset_ = now + kDay;
  }
  for (auto& [model, rec] : model_token_usage_) {
    if (now > rec.usage.input_tokens_reset_time) {
      rec.usage.input_tokens_last_minute = 0;
      rec.usage.input_tokens_reset_time = now + kWindow;
      // These estimates were part of the count just set to 0. Kept, they would later be subtracted
      // from tokens of the new window.
      rec.pending_estimates.clear();
    }
    if (now > rec.usage.output_tokens_reset_time) {
      rec.usage.output_tokens_last_minute = 0;
      rec.usage.output_tokens_reset_time = now + kWindow;
    }
  }
}

ModelLimits RateLimiter::LimitsForModel(const std::string& model) const {
  auto it = model_limits_.find(model);
  if (it == model_limits_.end()) it = model_limits_.find("default");
  return it == model_limits_.end() ? ModelLimits{20000, 4000} : it->second;
}

// Thresholds of the pre-emptive stage, taken from the current table rather than from the limits
// copied into a model's record.
std::pair<int, int> RateLimiter::AdjustedLimitsForModel(const std::string& model) const {
  const ModelLimits l = LimitsForModel(model);
  // Scaled limits do not fall below 1000: a row of 1200 at 0.7 gives 840, which is raised to 1000.
  auto adjust = [](int tpm, double rate) { return std::max(1000, static_cast<int>(tpm * rate)); };
  return {adjust(l.input_tpm, safety_factors_.input_token_rate),
          adjust(l.output_tpm, safety_factors_.output_token_rate)};
}

// Finds the model's record or makes one whose two token windows start at `now`. The caller holds
// mu_; the reference stays valid when other models are added, because map nodes do not move.
RateLimiter::ModelRecord& RateLimiter::Record(const std::string& model, TimePoint now) {
  auto it = model_token_usage_.find(model);
  if (it != model_token_usage_.end()) return it->second;
  const ModelLimits l = LimitsForModel(model);
  ModelRecord rec;
  rec.usage.input_tokens_reset_time = now + kWindow;
  rec.usage.output_tokens_reset_time = now + kWindow;
  rec.usage.input_token_limit = l.input_tpm;
  rec.usage.output_token_limit = l.output_tpm;
  return model_token_usage_.emplace(model, std::move(rec)).first->second;
}

// Works on a copy of the list so that callbacks run without mu_ and may call back into the
// limiter, for example ApplyBackoff. Since the mutex is not recursive, calling this with mu_ held
// would deadlock. A callback added meanwhile is first called at the next event.
void RateLimiter::Notify(std::string_view event, const std::string& model, Duration wait) {
  std::vector<RateLimitCallback> callbacks;
  {
    std::lock_guard lock(mu_);
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) cb(event, model, wait);
}

// Tests requests, the day's tokens, the model's input tokens and the spacing between requests, in
// that order; the first one that is hit sets the wait. It adds nothing to the counters, so a pass
// reserves no room.
std::pair<bool, Duration> RateLimiter::ShouldRateLimitRequest(const std::string& model, int tokens) {
  std::unique_lock lock(mu_);
  const TimePoint now = clock_.now();
  ResetCountersIfNeeded(now);
  const SafetyFactors& f = safety_factors_;
  // A window that ends exactly now has 0 left but is not reset yet; 500ms makes the caller's sleep
  // carry it past the end.
  auto positive = [](Duration d) { return d > Duration::zero() ? d : Duration(500ms); };

  // With the default factor, 50 x 0.8 holds requests back once 40 are counted.
  if (requests_last_minute_ >= static_cast<long long>(kRequestsPerWindow * f.request_rate)) {
    return {true, positive(requests_reset_time_ - now)};
  }
  if (daily_tokens_used_ >= static_cast<long long>(kTokensPerDay * f.input_token_rate)) {
    return {true, positive(daily_tokens_reset_ - now)};
  }
  const int safe_limit = AdjustedLimitsForModel(model).first;
  ModelRecord& rec = Record(model, now);
  // The buffer is added here as well, so an estimate that went through AddSafetyBufferToTokens
  // carries it twice. For a row of 40000 the threshold is 28000, and with nothing used 27500
  // tokens still pass.
  const long long buffered = static_cast<long long>(tokens) + f.token_buffer;
  if (buffered + rec.usage.input_tokens_last_minute > safe_limit) {
    // Copied before the unlock, since another thread may change the record while the message is
    // written.
    const long long using_now = rec.usage.input_tokens_last_minute;
    const Duration wait = positive(rec.usage.input_tokens_reset_time - now);
    lock.unlock();
    TLOG("Rate limit prevention: request would exceed safe token limit for model {} (using: {}, new: {}, safe "
         "limit: {})",
         model, using_now, buffered, safe_limit);
    return {true, wait};
  }
  if (f.min_wait_time > 0) {
    auto last = last_request_times_.find(model);
    const auto gap = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(f.min_wait_time));
    if (last != last_request_times_.end() && now - last->second < gap) {
      // The rest of the gap: with 0.5s required and 200ms passed, 300ms remain.
      return {true, gap - (now - last->second)};
    }
  }
  return {false, Duration::zero()};
}

// Each wait is followed by a call one level deeper, which checks everything again. Depths 0 to 2
// may sleep, so there are at most three waits; depth 3 refuses with a fixed 30s, whatever time is
// really left.
Status RateLimiter::PreemptRateLimitsWithDepth(const std::string& model, int tokens, int depth) {
  if (depth > 2) {
    TLOG("Rate limit prevention: reached maximum recursion depth ({}), returning error", depth);
    return Fail(ToError(RateLimitError{.model = model, .wait_time = 30s, .is_preemptive = true}));
  }
  auto [limited, wait] = ShouldRateLimitRequest(model, tokens);
  if (!limited) {
    std::lock_guard lock(mu_);
    // Stamped only on admission; this is the time the minimum gap is measured from.
    last_request_times_[model] = clock_.now();
    return Ok();
  }
  // The cut comes before the comparison with max_wait_time_. A wait of 24h therefore counts as 10s
  // and is slept under the default maximum of 60s, while a maximum of 5s refuses it.
  const Duration w = std::min(wait, kPreemptiveCap);
  Notify(kLimitReached, model, w);
  Duration max_wait;
  {
    std::lock_guard lock(mu_);
    max_wait = max_wait_time_;
  }
  if (w > max_wait) return Fail(ToError(RateLimitError{.model = model, .wait_time = w, .is_preemptive = true}));
  TLOG("Rate limit prevention: preemptively waiting {:.2f}s before request", Seconds(w));
  Notify(kRetrying, model, w);
  clock_.sleep(w);
  {
    std::lock_guard lock(mu_);
    ResetCountersIfNeeded(clock_.now());
  }
  return PreemptRateLimitsWithDepth(model, tokens, depth + 1);
}

// Hard check against the unscaled limits and the limits copied into the record; the caller holds
// mu_. The flag means admitted, the reverse of ShouldRateLimitRequest. The wait can be 0 at the
// exact end of a window.
std::pair<bool, Duration> RateLimiter::CheckLimits(const std::string& model, long long estimate, TimePoint now) {
  ResetCountersIfNeeded(now);
  if (requests_last_minute_ >= kRequestsPerWindow) return {false, requests_reset_time_ - now};
  if (daily_tokens_used_ >= kTokensPerDay) return {false, daily_tokens_reset_ - now};
  ModelRecord& rec = Record(model, now);
  if (estimate + rec.usage.input_tokens_last_minute > rec.usage.input_token_limit) {
    return {false, rec.usage.input_tokens_reset_time - now};
  }
  return {true, Duration::zero()};
}

// Loops until a response other than 429 arrives, the exchange itself fails, or waiting is not
// allowed. Every send, repeats included, passes the check and is counted anew.
Result<std::unique_ptr<http::Response>> RateLimiter::ExecuteAPICall(const std::string& model, int token_estimate,
                                                                    const APICallFunc& call) {
  int answers_429 = 0;
  for (;;) {
    bool retries;
    Duration max_wait;
    std::pair<bool, Duration> verdict;
    {
      // Check and count share one lock, so two threads cannot both take the last slot. The
      // estimate is booked before sending and is not taken back if the exchange fails or is
      // answered with 429.
      std::lock_guard lock(mu_);
      const TimePoint now = clock_.now();
      verdict = CheckLimits(model, token_estimate, now);
      retries = enable_retries_;
      max_wait = max_wait_time_;
      if (verdict.first) {
        ModelRecord& rec = Record(model, now);
        ++requests_last_minute_;
        rec.usage.input_tokens_last_minute += token_estimate;
        rec.pending_estimates.push_back(token_estimate);
        daily_tokens_used_ += token_estimate;
      }
    }
    if (!verdict.first) {
      const Duration w = verdict.second;
      Notify(kLimitReached, model, w);
      if (!retries || w > max_wait) return Fail(ToError(RateLimitError{.model = model, .wait_time = w}));
      Notify(kRetrying, model, w);
      // When the wait is 0 the loop simply checks again until the clock has moved past the
      // window's end.
      clock_.sleep(w);
      continue;
    }

    auto response = call();
    // A failed exchange goes back to the caller unchanged and is not repeated.
    if (!response) return response;
    if ((*response)->status() != 429) {
      std::lock_guard lock(mu_);
      ProcessResponseHeaders(model, **response, clock_.now());
      return response;
    }
    // Copied first because the response is destroyed next, so it is not kept alive during the
    // sleep.
    const std::string retry_after = (*response)->Header("retry-after");
    response->reset();
    const Duration w = ParseRetryAfter(retry_after, clock_.now());
    Notify(kReceived429, model, w);
    ++answers_429;
    // The count includes this answer: five 429 answers may be waited out, and the sixth is
    // returned as an error.
    if (!retries || w > max_wait || answers_429 > kMax429Retries) {
      return Fail(ToError(RateLimitError{.model = model, .wait_time = w, .is_429 = true}));
    }
    Notify(kRetrying, model, w);
    clock_.sleep(w);
  }
}

// Lets the provider's numbers replace the local ones; a value that does not parse leaves its field
// alone. The caller holds mu_. Answers with status 429 do not get here.
void RateLimiter::ProcessResponseHeaders(const std::string& model, const http::Response& response, TimePoint now) {
  ModelRecord& rec = Record(model, now);
  if (auto n = ParseWhole(response.Header("anthropic-ratelimit-requests-remaining"))) {
    // May go below 0: 999 remaining gives 50 - 999 = -949, which leaves room for more than 50
    // requests in this window.
    requests_last_minute_ = kRequestsPerWindow - *n;
  }
  if (auto t = ParseRFC3339(response.Header("anthropic-ratelimit-requests-reset"))) requests_reset_time_ = *t;
  // Moves both token windows' ends but keeps their counts, which ResetCountersIfNeeded clears once
  // the new end has passed.
  if (auto t = ParseRFC3339(response.Header("anthropic-ratelimit-tokens-reset"))) {
    rec.usage.input_tokens_reset_time = *t;
    rec.usage.output_tokens_reset_time = *t;
  }
}

// Tries whole seconds, then a timestamp still ahead of `now`. Anything else, such as an empty
// value, an HTTP date or a time already past, gives 5s.
Duration RateLimiter::ParseRetryAfter(const std::string& value, TimePoint now) const {
  if (auto n = ParseWhole(value)) return std::chrono::seconds(*n);
  if (auto t = ParseRFC3339(value)) {
    if (*t - now > Duration::zero()) return *t - now;
  }
  return 5s;
}

// Call once per answered request. With an estimate of 1000 and an answer of 400 in and 50 out, the
// minute count ends at 400, while the day keeps the 1000 and adds 450.
void RateLimiter::UpdateTokenUsage(const std::string& model, int input_tokens, int output_tokens) {
  std::lock_guard lock(mu_);
  ModelRecord& rec = Record(model, clock_.now());
  daily_tokens_used_ += static_cast<long long>(input_tokens) + output_tokens;
  // The answer's count takes the place of the estimate admitted for it.
  if (!rec.pending_estimates.empty()) {
    rec.usage.input_tokens_last_minute =
        std::max(0LL, rec.usage.input_tokens_last_minute - rec.pending_estimates.front());
    // Estimates leave in the order they were admitted, whichever call the answer belongs to.
    rec.pending_estimates.pop_front();
  }
  rec.usage.input_tokens_last_minute += input_tokens;
  rec.usage.output_tokens_last_minute += output_tokens;
}

// Stretches what is left of the input window: 20s left and a factor of 2 put the end 40s from now.
// The output window and the request window, which all models share, get the same end. A window
// already over is left alone.
void RateLimiter::ApplyBackoff(const std::string& model, double factor) {
  std::unique_lock lock(mu_);
  const TimePoint now = clock_.now();
  ModelRecord& rec = Record(model, now);
  const Duration remaining = rec.usage.input_tokens_reset_time - now;
  if (remaining <= Duration::zero()) return;
  const Duration next(static_cast<Duration::rep>(static_cast<double>(remaining.count()) * factor));
  rec.usage.input_tokens_reset_time = now + next;
  rec.usage.output_tokens_reset_time = now + next;
  requests_reset_time_ = now + next;
  lock.unlock();
  TLOG("Applied backoff for model {}: wait time increased from {:.2f}s to {:.2f}s", model, Seconds(remaining),
       Seconds(next));
}

// Tokens left under the scaled limit, without token_buffer: a row of 40000 with 27000 used leaves
// 28000 - 27000 = 1000. The caller holds mu_. No record is made for an unknown model.
int RateLimiter::SafeTokenAllowance(const std::string& model, TimePoint now) {
  ResetCountersIfNeeded(now);
  const int safe_limit = AdjustedLimitsForModel(model).first;
  auto it = model_token_usage_.find(model);
  if (it == model_token_usage_.end()) return safe_limit;
  const long long left = safe_limit - it->second.usage.input_tokens_last_minute;
  if (left > 0) return static_cast<int>(left);
  TLOG("Rate limit prevention: no tokens available for model {}, need to wait {:.2f}s", model,
       Seconds(it->second.usage.input_tokens_reset_time - now));
  return 0;
}

// Returns the whole allowance, not just the amount asked for, and reserves none of it. It sleeps
// up to five times for at most 5s each, then refuses with a fixed 120s. The settings from
// Configure play no part here.
Result<int> RateLimiter::WaitForTokenAvailability(const std::string& model, int tokens_needed) {
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Duration wait = 5s;
    {
      std::lock_guard lock(mu_);
      const TimePoint now = clock_.now();
      const int allowance = SafeTokenAllowance(model, now);
      if (allowance >= tokens_needed) return allowance;
      auto it = model_token_usage_.find(model);
      if (it != model_token_usage_.end() && it->second.usage.input_tokens_reset_time > now) {
        // The extra second carries the sleep past the end, since a window resets only after its
        // end; waits above 5s are still cut below.
        wait = it->second.usage.input_tokens_reset_time - now + 1s;
      }
    }
    if (wait <= Duration::zero()) wait = 1s;
    if (wait > 5s) wait = 5s;
    Notify(kLimitReached, model, wait);
    TLOG("Rate limit prevention: waiting {:.2f}s for token availability (attempt {}/{})", Seconds(wait), attempt,
         kAttempts);
    clock_.sleep(wait);
    std::lock_guard lock(mu_);
    ResetCountersIfNeeded(clock_.now());
  }
  return Fail(ToError(RateLimitError{.model = model, .wait_time = 120s, .is_preemptive = true}));
}

// Does not reset first, so a window that has ended still shows its old count and end until another
// call moves it.
RateLimiter::Snapshot RateLimiter::State() {
  std::lock_guard lock(mu_);
  Snapshot s{requests_last_minute_, requests_reset_time_, daily_tokens_used_, daily_tokens_reset_, {}};
  for (const auto& [model, rec] : model_token_usage_) s.models.emplace(model, rec.usage);
  return s;
}

}  // namespace tolvar::rate_limiter
