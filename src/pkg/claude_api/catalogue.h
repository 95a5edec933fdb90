// The built-in catalogue of Claude models, compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::claude_api {

struct ModelInfo {
  std::string type{};
  std::string id{};
  std::string display_name{};
  std::string created_at{};  // RFC 3339
  int max_output_tokens = 0;
  int max_context_size = 0;
  double pricing_input_tokens = 0;
  double pricing_output_tokens = 0;
  int input_tpm = 0;
  int output_tpm = 0;
  bool supports_cache_control = false;
};

struct CachedModels {
  std::string last_updated{};
  std::vector<ModelInfo> models{};
};

// Every entry in file order.
std::vector<ModelInfo> GetAllClaudeModels();
// The first entry with exactly this id.
std::optional<ModelInfo> GetModelInfo(std::string_view id);
bool IsCacheControlSupported(std::string_view id);
const CachedModels& Catalogue();

// Reads one model record; fields absent or null stay at their defaults.
Status FromJson(const Json& value, ModelInfo& out);
Result<CachedModels> ParseCachedModels(std::string_view text);

}  // namespace tolvar::claude_api
