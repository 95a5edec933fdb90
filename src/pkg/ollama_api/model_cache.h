// The server's model list kept in ollama_models.json in the data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::ollama_api {

inline constexpr std::string_view kModelCacheFile = "ollama_models.json";

struct OllamaModelInfo {
  std::string id{};  // "ollama/<name>"
  std::string display_name{};
  std::string provider{};  // "ollama"
  std::string type{};      // "chat"
  Timestamp created_at{};  // the model's modification time as the server gave it
  bool operator==(const OllamaModelInfo&) const = default;
};

// Lists the server's models (empty base address: the local server), writes
// the cache file and returns the entries. A failed listing leaves the file.
Result<std::vector<OllamaModelInfo>> RefreshModelCache(const Context& ctx, const std::string& base_url,
                                                       const std::filesystem::path& data_folder);
// A missing file is an empty list.
Result<std::vector<OllamaModelInfo>> GetCachedModels(const std::filesystem::path& data_folder);
// Writes the whole file atomically, one writer at a time.
Status SaveModelsToCache(const std::filesystem::path& data_folder, const std::vector<OllamaModelInfo>& models);

// "llama3.2:latest" -> "Llama3.2 (latest)".
std::string FormatModelName(std::string_view name);

Json ToJson(const OllamaModelInfo& model);

}  // namespace tolvar::ollama_api
