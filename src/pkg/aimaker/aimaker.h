// Which provider serves a model id, the client for it, and every model the
// user can pick.
//
//   auto client = aimaker::CreateAIClient("ollama/llama3.2", logger);
//   auto models = aimaker::GetModels();
//
// Tests point the fixed Claude and OpenAI addresses at a local server by
// installing a factory of their own:
//   aimaker::testing::SetAIMaker(std::make_shared<aimaker::ProductionAIMaker>(
//       aimaker::MakerOptions{.claude_base_url = server.base_url(), .openai_base_url = server.base_url()}));
// The Ollama address is a user setting (config::UpdateOllamaSettings).
//
// Thread safety: a maker is called from any task at once; ProductionAIMaker
// keeps only the Ollama list, under ollama_mu_, which is never held while the
// server is asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aimaker/model_info.h"
#include "pkg/utils/error.h"

namespace tolvar::aimaker {

inline constexpr std::string_view kDefaultModel = "claude-3-7-sonnet-20250219";
inline constexpr std::string_view kLightModel = "claude-3-5-haiku-20241022";

using ClientPtr = std::unique_ptr<aiclient::AIClient>;
using LoggerPtr = std::shared_ptr<aiclient::MessageLogger>;

class AIMaker {
 public:
  virtual ~AIMaker() = default;
  // The logger may be null; it is handed to the client unchanged.
  virtual Result<ClientPtr> CreateAIClient(std::string_view model_id, LoggerPtr logger) = 0;
  // A Claude client for kLightModel, for conversation titles.
  virtual Result<ClientPtr> CreateLightAIClient(LoggerPtr logger) = 0;
  // Claude, then Ollama, then OpenAI; never fails.
  virtual std::vector<ModelInfo> GetModels() = 0;
};

struct MakerOptions {
  // Empty: the providers' fixed addresses. Tests only.
  std::string claude_base_url{};
  std::string openai_base_url{};
  // Ages the in-memory Ollama list; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

class ProductionAIMaker final : public AIMaker {
 public:
  explicit ProductionAIMaker(MakerOptions options = {});

  Result<ClientPtr> CreateAIClient(std::string_view model_id, LoggerPtr logger) override;
  Result<ClientPtr> CreateLightAIClient(LoggerPtr logger) override;
  std::vector<ModelInfo> GetModels() override;

  // The Ollama models, asking the server only when the in-memory list is
  // empty or older than the cache age; then the older list, then the file.
  std::vector<ModelInfo> GetOllamaModels();
  // Asks the server now; on success refills the in-memory list.
  Result<std::vector<ModelInfo>> RefreshOllamaModels();
  // The OpenAI catalogue, ids prefixed "openai/".
  std::vector<ModelInfo> GetOpenAIModels();

 private:
  std::chrono::steady_clock::time_point Now() const;
  void StoreOllama(std::vector<ModelInfo> models);

  MakerOptions options_;
  std::mutex ollama_mu_;  // guards the list and its time together
  std::vector<ModelInfo> ollama_models_;
  std::optional<std::chrono::steady_clock::time_point> ollama_filled_at_;
};

// The provider that CreateAIClient asks for the model id: "Ollama", "OpenAI"
// or "Claude" (an empty id is kDefaultModel's).
std::string_view ProviderOfModel(std::string_view model_id);

// The process-wide factory, made on first use and never destroyed.
AIMaker& GetAIMaker();
// The same factory, for holders that keep it.
std::shared_ptr<AIMaker> SharedAIMaker();
Result<ClientPtr> CreateAIClient(std::string_view model_id, LoggerPtr logger);
Result<ClientPtr> CreateLightAIClient(LoggerPtr logger);
std::vector<ModelInfo> GetModels();
// The process-wide ProductionAIMaker's lists.
std::vector<ModelInfo> GetOllamaModels();
Result<std::vector<ModelInfo>> RefreshOllamaModels();
std::vector<ModelInfo> GetOpenAIModels();
// The Claude catalogue as model records.
std::vector<ModelInfo> GetClaudeModels();

namespace testing {
// Replaces what GetAIMaker returns; the old factory stays alive.
void SetAIMaker(std::shared_ptr<AIMaker> maker);
// The same, and the package's model-list operations use this one too.
void SetAIMaker(std::shared_ptr<ProductionAIMaker> maker);
}  // namespace testing

}  // namespace tolvar::aimaker
