// The client of the Anthropic Messages API.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiclient/content_blocks.h"
#include "pkg/aiclient/message.h"
#include "pkg/claude_api/catalogue.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "platform/http/client.h"

namespace tolvar::claude_api {

using namespace std::chrono_literals;

inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultModel = "claude-3-5-sonnet-20241022";
inline constexpr int kDefaultMaxTokens = 4096;

struct ClientOptions {
  // Tests point this at a local server; the program never changes it.
  std::string base_url = std::string(kAnthropicBaseURL);
  std::chrono::milliseconds connect_timeout = 30s;
  // Longest silence while waiting for the answer's next bytes.
  std::chrono::milliseconds idle_timeout = 10min;
  // The process-wide limiter when null.
  rate_limiter::RateLimiter* limiter = nullptr;
};

struct ToolDef {
  std::string name;
  std::string description;
  Json input_schema;
  bool cache_control = false;  // {"type": "ephemeral"} when set
};

class Client final : public aiclient::AIClient {
 public:
  explicit Client(std::string api_key, ClientOptions options = {});

  Client& WithModel(std::string id);
  Client& WithMaxTokens(int max_tokens);
  Client& WithLogger(std::shared_ptr<aiclient::MessageLogger> logger);
  void WithTools(std::vector<tool_call::LLMToolDefinition> tools) override;
  void AddSystemMessage(const std::string& text) override;
  const std::vector<std::string>& GetSystemMessages() const { return system_messages_; }
  const std::string& model() const { return model_; }
  int max_tokens() const { return max_tokens_; }

  Result<aiclient::MessageResponse> SendStreamingRequestWithHistory(
      const Context& ctx, const std::vector<aiclient::MessageHistoryItem>& history,
      const aiclient::StreamingCallback& callback) override;
  // A failure after the stream began carries the partly filled response as
  // its payload (aiclient::MessageResponse).
  Result<aiclient::MessageResponse> SendStreamingRequest(const Context& ctx,
                                                         const std::vector<aiclient::Message>& messages,
                                                         const aiclient::StreamingCallback& callback) override;
  Result<aiclient::MessageResponse> SendRequest(const Context& ctx, const std::vector<aiclient::Message>& messages);
  // One user message with the text; `max_tokens` applies to this call only.
  Result<aiclient::MessageResponse> SendMessageRequest(const Context& ctx, const std::string& text,
                                                       int max_tokens) override;
  // The model-list call, used to check a key.
  Result<std::vector<ModelInfo>> FetchModelsFromAPI(const Context& ctx);

  // The request body as sent; also rewrites the tools' cache marks.
  std::string PrepareRequest(const std::vector<aiclient::Message>& messages, bool stream);

 private:
  rate_limiter::RateLimiter& Limiter() const {
    return options_.limiter != nullptr ? *options_.limiter : rate_limiter::GetLimiter();
  }
  http::Request CreateHTTPRequest(std::string body, bool stream) const;
  Result<std::unique_ptr<http::Response>> Exchange(const Context& ctx, const http::Request& request,
                                                   int estimate);

  std::string api_key_;
  ClientOptions options_;
  std::string model_ = std::string(kDefaultModel);
  int max_tokens_ = kDefaultMaxTokens;
  std::vector<std::string> system_messages_;
  std::vector<ToolDef> tools_;
  std::shared_ptr<aiclient::MessageLogger> logger_;
  http::Client http_;
};

std::unique_ptr<Client> NewClient(std::string api_key, ClientOptions options = {});

// History in the API's message form, trimmed by the history optimiser.
std::vector<aiclient::Message> MessageHistoryToClaudeMessages(const std::vector<aiclient::MessageHistoryItem>& history);
// One history item; a user item always gives one message, another item one
// message per run of blocks that belong to the same side.
std::vector<aiclient::Message> ToClaudeAPIMessages(const std::string& role, const aiclient::ContentBlocks& blocks);
int EstimateMessageTokens(const std::vector<aiclient::Message>& messages);

}  // namespace tolvar::claude_api
