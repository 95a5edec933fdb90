// Bounds the history each Claude request carries: the system messages and
// the newest other messages within a message count and an estimated token
// budget.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/aiclient/message.h"

namespace tolvar::convo::history {

struct Config {
  int max_messages = 10;     // most non-system messages kept; 0 or less: no limit
  int max_tokens = 16000;    // estimated budget, system messages included; 0 or less: none
  bool preserve_system = true;
};

// Rough token counts of message content.
class TokenEstimator {
 public:
  // The role is not used.
  int EstimateTokens(std::string_view role, const aiclient::MessageContent& content) const;
};

class Optimizer {
 public:
  Optimizer& WithConfig(const Config& config);
  const Config& config() const { return config_; }

  // The newest non-system message is always kept, and a kept list never
  // begins with tool results whose calls were cut off.
  std::vector<aiclient::Message> OptimizeHistory(std::vector<aiclient::Message> messages) const;

 private:
  Config config_;
  TokenEstimator estimator_;
};

Optimizer NewOptimizer();

// Trims with the default settings and logs the change.
std::vector<aiclient::Message> OptimizeClaudeMessages(std::vector<aiclient::Message> messages);

// Runs of characters between stretches of Unicode white space.
int CountWords(std::string_view text);

}  // namespace tolvar::convo::history
