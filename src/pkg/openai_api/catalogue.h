// The built-in catalogue of OpenAI models, compiled into the program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/time.h"

namespace tolvar::openai_api {

// One catalogue entry as the file holds it.
struct JSONModelInfo {
  std::string id{};
  std::string display_name{};
  std::string type{};  // "multimodal", "chat" or "reasoning"
  Timestamp created_at{};
  int max_output_tokens = 0;
  int max_context_size = 0;
  double pricing_input_tokens = 0;
  double pricing_output_tokens = 0;
  double cached_pricing = 0;
  bool supports_vision = false;
  bool supports_tools = false;
  bool supports_system_messages = false;
  std::int64_t input_tpm = 0;
  std::int64_t output_tpm = 0;
  std::int64_t rpm_limit = 0;
};

struct ModelsCatalogue {
  Timestamp last_updated{};
  std::vector<JSONModelInfo> models{};
};

// The in-memory view of one entry.
struct ModelInfo {
  std::string id{};
  int context_window = 0;
  int max_output = 0;
  double input_pricing = 0;
  double output_pricing = 0;
  double cached_pricing = 0;
  bool supports_vision = false;
  bool supports_tools = false;
  bool supports_system_messages = false;
  std::int64_t rpm_limit = 0;
  std::int64_t tpm_limit = 0;  // from input_tpm
};

// Parsed on first use and kept; a failure is not kept, so the next call
// tries again. Safe from several threads at once.
Result<const ModelsCatalogue*> LoadModelsFromJSON();
Result<ModelsCatalogue> ParseModelsInfo(std::string_view text);

using ModelsMap = std::map<std::string, ModelInfo, std::less<>>;

// Bare id -> entry; empty when the catalogue cannot be loaded.
const ModelsMap& GetModelsMap();
std::optional<ModelInfo> GetModelInfo(std::string_view id);
// Ids beginning with "openai/" and bare catalogue ids.
bool IsOpenAIModel(std::string_view id);

}  // namespace tolvar::openai_api
