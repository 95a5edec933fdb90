// Set-up shared by the turn tests that run against fake provider servers: a
// data folder of the test's own, its default project, and Ollama's streamed
// answer form.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/project/container.h"
#include "pkg/utils/error.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::convo::test_support {

// A fresh folder under the temporary folder, named `prefix` and a unique id,
// made the base of the configuration (with no settings read yet).
inline std::filesystem::path UseFreshDataFolder(std::string_view prefix) {
  const auto base = std::filesystem::temp_directory_path() / (std::string(prefix) + NewKsuid());
  std::filesystem::create_directories(base);
  config::testing::SetConfigProvider(
      std::make_unique<config::ProductionConfig>(base.string(), config::FolderCandidates{}));
  config::testing::ResetSettingsCache();
  return base;
}

// The project "default" names `model` (as the model list gives it) and offers
// every tool.
inline Status UseDefaultProject(const std::string& model) {
  auto projects = project::NewProjectContainer(config::GetConfigProvider(), [model] { return std::vector<std::string>{model}; });
  if (!projects) return Fail(projects.error());
  if (auto made = (*projects)->EnsureDefaultProject(); !made) return made;
  if (auto set = (*projects)->SetProjectDefaultModel("default", model); !set) return set;
  return (*projects)->UpdateMCPToolSelection({.project_id = "default", .enable_all_tools = true, .selected_tools = std::nullopt});
}

// An answer streamed as Ollama does: newline-separated JSON records, chunked.
inline fake_http::Reply Ndjson(std::string body) {
  auto r = fake_http::Reply::Text(200, std::move(body), "application/x-ndjson");
  r.chunked = true;
  return r;
}

}  // namespace tolvar::convo::test_support
