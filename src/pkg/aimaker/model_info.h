// One model as listed to the page.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::aimaker {

struct ModelInfo {
  std::string type{};  // "chat", or the OpenAI catalogue's kind
  std::string id{};    // what CreateAIClient takes
  std::string display_name{};
  std::string provider{};  // "anthropic", "ollama" or "openai"
  Timestamp created_at{};
  int max_output_tokens = 0;
  int max_context_size = 0;
  double pricing_input = 0;
  double pricing_output = 0;
  std::int64_t input_tpm = 0;
  std::int64_t output_tpm = 0;
  bool operator==(const ModelInfo&) const = default;
};

// Keys type, id, display_name, provider, created_at (RFC 3339),
// max_output_tokens, max_context_size, pricing_input_tokens,
// pricing_output_tokens, input_tpm, output_tpm.
Json ToJson(const ModelInfo& model);

}  // namespace tolvar::aimaker
