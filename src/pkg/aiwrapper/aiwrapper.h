// The request runner as conversations, agents and the validation mode see
// it: the records of one turn, the receiver of its stream records, and the
// runner with its factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiclient/message.h"
#include "platform/desktop/emitter.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::aiwrapper {

// What one turn is asked to do.
struct LLMRequestOptions {
  std::string message{};
  std::vector<std::string> file_paths{};
  std::string context_contents{};  // the first system message; empty for none
  bool markdown_response = false;  // add the formatting prompt
  std::string project_id{};        // carried for callers only
  std::vector<tool_call::LLMToolDefinition> tools{};
  // How many agent runs enclose this request (0 for a chat turn); its
  // exchange is registered with it so nested runs can be bounded.
  int agent_depth = 0;
};

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ToolUsage {
  std::string tool_id{};
  std::string tool_name{};
  std::string operation_type{};  // "tool_use" or "tool_result"
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  bool operator==(const ToolUsage&) const = default;
};

// The runner's twin of the tool-result block.
struct ToolResultContent {
  std::string type{};
  std::string tool_use_id{};
  std::string content{};
  bool is_error = false;
  bool operator==(const ToolResultContent&) const = default;
};

// One stream record of a turn: "title_update", "start", "chunk", "tool_call",
// "tool_result", "complete", "error", "stopped" or "end".
struct StreamingCallbackData {
  std::string type{};
  std::string content{};
  std::string model{};
  aiclient::ToolCall tool_call{};
  ToolResultContent tool_result{};
  std::string title_update{};
  std::string message_id{};
  std::optional<Usage> token_usage{};
  std::optional<ToolUsage> tool_usage{};
  std::string exchange_id{};
  // "user_message": the turn's user message as sent, attachments included.
  std::optional<aiclient::ContentBlocks> user_content{};
  bool operator==(const StreamingCallbackData&) const = default;
};

// The runner's result; only model and usage are filled.
struct MessageResponse {
  std::string id{};
  std::string model{};
  std::string stop_reason{};
  Usage usage{};
  bool operator==(const MessageResponse&) const = default;
};

Json ToJson(const LLMRequestOptions& options);
Json ToJson(const Usage& usage);
Json ToJson(const ToolUsage& usage);
Json ToJson(const ToolResultContent& result);
Json ToJson(const StreamingCallbackData& record);
// Appends the record's JSON text, the same as DumpJson(ToJson(record)),
// written straight from the fields.
void AppendJson(std::string& out, const StreamingCallbackData& record);
// The same text for {type "chunk", content `text`}; `json`, when not empty,
// is the text's JSON form as DumpJson writes it.
void AppendChunkJson(std::string& out, std::string_view text, std::string_view json = {});
Json ToJson(const MessageResponse& response);

// Receives each record of a turn, in order, on the turn's thread.
class ResponseStreamer {
 public:
  virtual ~ResponseStreamer() = default;
  virtual void Emit(const StreamingCallbackData& record) = 0;
  // Emit of {type "chunk", content `text`}, nearly every record of a turn:
  // a receiver that writes records out writes this one without the record,
  // taking `json` (when not empty) as the text's JSON form, as DumpJson
  // writes it.
  virtual void EmitChunk(std::string_view text, std::string_view json = {});

 private:
  StreamingCallbackData chunk_{.type = "chunk"};  // EmitChunk's, its room reused
};

// Called after every request that succeeded.
using AfterRequestCallback = std::function<void()>;

class AIWrapper {
 public:
  virtual ~AIWrapper() = default;
  // Runs the whole turn on the calling thread.
  virtual Result<MessageResponse> SendRequest(const Context& ctx, const LLMRequestOptions& options,
                                              ResponseStreamer& streamer, aiclient::AIClient& client,
                                              const AfterRequestCallback& after_request) = 0;
};

class AIWrapperCreator {
 public:
  virtual ~AIWrapperCreator() = default;
  virtual Result<std::shared_ptr<AIWrapper>> CreateAIWrapper() = 0;
};

// A chat's receiver: each record goes to the page as the only argument of
// the event "<conversation id>stream", written once, straight into what the
// emitter sends. Without a window it drops them.
class FrontendStreamer : public ResponseStreamer {
 public:
  FrontendStreamer(std::string conversation_id, desktop::EventEmitter* app_ctx)
      : conversation_id_(std::move(conversation_id)), app_ctx_(app_ctx) {}
  void Emit(const StreamingCallbackData& record) override;
  void EmitChunk(std::string_view text, std::string_view json = {}) override;
  const std::string& ConversationID() const { return conversation_id_; }

 private:
  std::string conversation_id_;
  desktop::EventEmitter* app_ctx_;
  std::string event_name_;  // made at the first record
};

}  // namespace tolvar::aiwrapper
