// The client of the Ollama chat API, and the server's model list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiclient/message.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"
#include "platform/http/client.h"

namespace tolvar::ollama_api {

using namespace std::chrono_literals;

// The local server, used when the settings name none.
inline constexpr std::string_view kDefaultBaseURL = "http://localhost:11434";
// Bounds each whole exchange; for a streamed answer, each silence instead.
inline constexpr std::chrono::milliseconds kExchangeTimeout = 300s;

struct ClientOptions {
  std::string base_url{};  // empty: kDefaultBaseURL
  std::string model{};     // without the "ollama/" prefix
  std::chrono::milliseconds timeout = kExchangeTimeout;
};

struct ModelDetails {
  std::string parent_model{};
  std::string format{};
  std::string family{};
  std::vector<std::string> families{};
  std::string parameter_size{};
  std::string quantization_level{};
};

// One model as the server lists it.
struct ModelInfo {
  std::string name{};
  std::string model{};
  Timestamp modified_at{};
  std::int64_t size = 0;
  std::string digest{};
  ModelDetails details{};
};

class Client final : public aiclient::AIClient {
 public:
  explicit Client(ClientOptions options, std::shared_ptr<aiclient::MessageLogger> logger = nullptr);

  // An empty prompt is kept and sent as an empty system message.
  void AddSystemMessage(const std::string& text) override;
  void WithTools(std::vector<tool_call::LLMToolDefinition> tools) override;

  Result<aiclient::MessageResponse> SendStreamingRequestWithHistory(
      const Context& ctx, const std::vector<aiclient::MessageHistoryItem>& history,
      const aiclient::StreamingCallback& callback) override;
  Result<aiclient::MessageResponse> SendStreamingRequest(const Context& ctx,
                                                         const std::vector<aiclient::Message>& messages,
                                                         const aiclient::StreamingCallback& callback) override;
  // Not streamed; max_tokens > 0 becomes num_predict.
  Result<aiclient::MessageResponse> SendMessageRequest(const Context& ctx, const std::string& text,
                                                       int max_tokens) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx);

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const std::vector<std::string>& system_messages() const { return system_messages_; }

  // The wire messages of a request: the system prompts, then the history.
  Json ConvertMessageHistory(const std::vector<aiclient::MessageHistoryItem>& history) const;
  Json ConvertMessages(const std::vector<aiclient::Message>& messages) const;

 private:
  Result<aiclient::MessageResponse> Stream(const Context& ctx, Json messages,
                                           const aiclient::StreamingCallback& callback);
  // Sends one chat request; the exchange context bounds the whole reading,
  // a non-zero idle_timeout bounds each wait for the next byte.
  Result<std::unique_ptr<http::Response>> DoRequest(const Context& exchange, const Json& request,
                                                    std::chrono::milliseconds idle_timeout = {});

  std::string base_url_;
  std::string model_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> system_messages_;
  std::vector<tool_call::LLMToolDefinition> tools_;
  std::shared_ptr<aiclient::MessageLogger> logger_;
  http::Client http_;
};

}  // namespace tolvar::ollama_api
