// The provider client as its users see it, and the receiver of raw bodies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/aiclient/message.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::aiclient {

// Called on the requesting thread, one record at a time, in order, before the
// request returns.
// The record is valid only for the call.
using StreamingCallback = std::function<void(const StreamingCallbackData&)>;

// Hands raw request and answer texts to the turn logs. A failure here never
// fails the request.
class MessageLogger {
 public:
  virtual ~MessageLogger() = default;
  virtual Status LogRequest(const std::string& request_id, const std::string& model, const std::string& body) = 0;
  virtual Status LogResponse(const std::string& request_id, const MessageResponse& response,
                             const std::string& raw) = 0;
  // False when LogResponse would not use the raw text, so streams need not
  // keep it.
  virtual bool WantsRawResponse() const { return true; }
};

// One provider client, used by one task at a time.
class AIClient {
 public:
  virtual ~AIClient() = default;

  // Every prompt added goes with each later request, in the order added.
  virtual void AddSystemMessage(const std::string& text) = 0;
  // One user message holding the prompt, answered whole.
  virtual Result<MessageResponse> SendMessageRequest(const Context& ctx, const std::string& prompt,
                                                     int max_tokens) = 0;
  virtual Result<MessageResponse> SendStreamingRequest(const Context& ctx, const std::vector<Message>& messages,
                                                       const StreamingCallback& callback) = 0;
  // When ctx is cancelled the error is, or wraps, its cancellation.
  virtual Result<MessageResponse> SendStreamingRequestWithHistory(const Context& ctx,
                                                                  const std::vector<MessageHistoryItem>& history,
                                                                  const StreamingCallback& callback) = 0;
  // Replaces the tools offered with each later request.
  virtual void WithTools(std::vector<tool_call::LLMToolDefinition> tools) = 0;
};

}  // namespace tolvar::aiclient
