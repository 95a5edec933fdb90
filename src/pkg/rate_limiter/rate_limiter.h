// One process-wide limiter in front of every Claude request: a pre-emptive
// check against thresholds below the provider's limits, and a hard stage
// around the exchange that counts fixed windows, reads the provider's
// rate-limit headers and answers 429 by waiting and sending again.
//
// Thread safety: every method may be called from any thread at once; one lock
// guards every counter and setting, and it is never held while the limiter
// sleeps, runs the exchange or calls a callback.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::rate_limiter {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The clock and the sleep the limiter uses; tests inject their own.
struct Clock {
  std::function<TimePoint()> now;
  std::function<void(Duration)> sleep;
};
Clock RealClock();

inline constexpr std::string_view kLimitReached = "limit_reached";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kReceived429 = "received_429";

// (event, model id, wait). Runs on the task that triggered the event, with
// the limiter's lock released.
using RateLimitCallback = std::function<void(std::string_view event, const std::string& model, Duration wait)>;

// Performs one complete exchange, body included, each time it is called.
using APICallFunc = std::function<Result<std::unique_ptr<http::Response>>()>;

// Carried as the payload of the Error a refusal returns.
struct RateLimitError {
  std::string model;
  Duration wait_time{};
  bool is_429 = false;
  bool is_preemptive = false;

  std::string Text() const;
};
Error ToError(const RateLimitError& e);

struct SafetyFactors {
  double input_token_rate = 0.7;
  double output_token_rate = 0.7;
  double request_rate = 0.8;
  int token_buffer = 500;
  double min_wait_time = 0.5;  // seconds between two requests of one model
};

// Tokens per minute of one model.
struct ModelLimits {
  int input_tpm = 0;
  int output_tpm = 0;
};

struct ModelTokenUsage {
  long long input_tokens_last_minute = 0;
  long long output_tokens_last_minute = 0;
  TimePoint input_tokens_reset_time{};
  TimePoint output_tokens_reset_time{};
  int input_token_limit = 0;
  int output_token_limit = 0;
};

inline constexpr int kRequestsPerWindow = 50;
inline constexpr long long kTokensPerDay = 300000;
// Bound on sends after 429 answers for one call.
inline constexpr int kMax429Retries = 5;

class RateLimiter {
 public:
  explicit RateLimiter(Clock clock = RealClock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  void AddCallback(RateLimitCallback callback);
  void Configure(bool enable_retries, Duration max_wait_time);
  void ConfigureSafetyFactors(const SafetyFactors& factors);
  // Rows whose two values are both above 0 are set; model records made
  // earlier keep the limits they copied.
  void UpdateModelLimits(const std::map<std::string, ModelLimits>& limits);

  int AddSafetyBufferToTokens(int tokens);
  Status PreemptRateLimits(const std::string& model, int tokens) { return PreemptRateLimitsWithDepth(model, tokens, 0); }
  Status PreemptRateLimitsWithDepth(const std::string& model, int tokens, int depth);
  // (limited, wait)
  std::pair<bool, Duration> ShouldRateLimitRequest(const std::string& model, int tokens);
  Result<std::unique_ptr<http::Response>> ExecuteAPICall(const std::string& model, int token_estimate,
                                                         const APICallFunc& call);
  void UpdateTokenUsage(const std::string& model, int input_tokens, int output_tokens);
  void ApplyBackoff(const std::string& model, double factor);
  Result<int> WaitForTokenAvailability(const std::string& model, int tokens_needed);

  // A copy of the counters, for diagnostics and tests.
  struct Snapshot {
    long long requests_last_minute = 0;
    TimePoint requests_reset_time{};
    long long daily_tokens_used = 0;
    TimePoint daily_tokens_reset{};
    std::map<std::string, ModelTokenUsage> models;
  };
  Snapshot State();

 private:
  struct ModelRecord {
    ModelTokenUsage usage;
    // Estimates admitted in the current input window, still to be replaced
    // by the answer's actual count.
    std::deque<long long> pending_estimates;
  };

  void ResetCountersIfNeeded(TimePoint now);
  ModelRecord& Record(const std::string& model, TimePoint now);
  ModelLimits LimitsForModel(const std::string& model) const;
  std::pair<int, int> AdjustedLimitsForModel(const std::string& model) const;
  std::pair<bool, Duration> CheckLimits(const std::string& model, long long estimate, TimePoint now);
  void ProcessResponseHeaders(const std::string& model, const http::Response& response, TimePoint now);
  Duration ParseRetryAfter(const std::string& value, TimePoint now) const;
  int SafeTokenAllowance(const std::string& model, TimePoint now);
  void Notify(std::string_view event, const std::string& model, Duration wait);

  const Clock clock_;
  std::mutex mu_;
  long long requests_last_minute_ = 0;
  TimePoint requests_reset_time_;
  std::map<std::string, ModelRecord> model_token_usage_;
  long long daily_tokens_used_ = 0;
  TimePoint daily_tokens_reset_;
  bool enable_retries_ = true;
  Duration max_wait_time_ = std::chrono::seconds(60);
  SafetyFactors safety_factors_;
  std::map<std::string, TimePoint> last_request_times_;
  std::vector<RateLimitCallback> callbacks_;
  std::map<std::string, ModelLimits> model_limits_;
};

// The process-wide limiter, made on first use.
RateLimiter& GetLimiter();
std::unique_ptr<RateLimiter> NewRateLimiter();
// Sets rows of the process-wide limiter's table.
void UpdateModelLimits(const std::map<std::string, ModelLimits>& limits);

// 0 for null, otherwise the byte length of the JSON form divided by 3.
int EstimateJSONTokenCount(const Json& value);

// "2006-01-02T15:04:05Z07:00", fractional seconds allowed.
std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace tolvar::rate_limiter
