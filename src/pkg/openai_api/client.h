// The client of the OpenAI Chat Completions API.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiclient/message.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "platform/http/client.h"

namespace tolvar::openai_api {

using namespace std::chrono_literals;

inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com";
// Bounds each whole exchange; for a streamed answer, each silence instead.
inline constexpr std::chrono::milliseconds kExchangeTimeout = 300s;

struct ClientOptions {
  // Tests point this at a local server; the program never changes it.
  std::string base_url = std::string(kOpenAIBaseURL);
  std::chrono::milliseconds timeout = kExchangeTimeout;
};

struct ModelData {
  std::string id{};
  std::string object{};
  std::int64_t created = 0;
  std::string owned_by{};
};

struct ModelsResponse {
  std::string object{};
  std::vector<ModelData> data{};
};

class Client final : public aiclient::AIClient {
 public:
  // `model` is sent as given: callers strip the "openai/" prefix.
  Client(std::string api_key, std::string model, ClientOptions options = {});

  // An empty prompt is ignored.
  void AddSystemMessage(const std::string& text) override;
  void WithTools(std::vector<tool_call::LLMToolDefinition> tools) override;
  Client& WithLogger(std::shared_ptr<aiclient::MessageLogger> logger);
  void SetTemperature(double value) { temperature_ = value; }
  void ClearTemperature() { temperature_.reset(); }
  const std::string& GetModel() const { return model_; }

  Result<aiclient::MessageResponse> SendStreamingRequestWithHistory(
      const Context& ctx, const std::vector<aiclient::MessageHistoryItem>& history,
      const aiclient::StreamingCallback& callback) override;
  // Each message's content must be a ContentBlocks.
  Result<aiclient::MessageResponse> SendStreamingRequest(const Context& ctx,
                                                         const std::vector<aiclient::Message>& messages,
                                                         const aiclient::StreamingCallback& callback) override;
  // Streams one user message; the answer holds only the model id.
  Result<aiclient::MessageResponse> SendMessageRequest(const Context& ctx, const std::string& prompt,
                                                       int max_tokens) override;
  // The model-list call; success means the key is good.
  Result<ModelsResponse> FetchModelsFromAPI();

  // The messages of a request: the joined system prompts, then the history.
  Result<Json> ConvertHistory(const std::vector<aiclient::MessageHistoryItem>& history) const;

 private:
  http::Headers Headers() const;
  // Removes the key from a text that came back from the server.
  std::string Scrub(std::string text) const;

  std::string api_key_;
  std::string model_;
  ClientOptions options_;
  std::vector<std::string> system_messages_;
  std::vector<tool_call::LLMToolDefinition> tools_;
  std::shared_ptr<aiclient::MessageLogger> logger_;
  std::optional<double> temperature_;
  http::Client http_;
};

}  // namespace tolvar::openai_api
