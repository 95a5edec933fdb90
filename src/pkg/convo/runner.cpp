// The request runner: one user turn with its tool-use loop.
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/convo/conversation.h"
#include "pkg/convo/marker.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/ksuid.h"
#include "pkg/utils/redact.h"
#include "platform/unicode/unicode.h"

namespace tolvar::convo {

namespace {

using aiwrapper::StreamingCallbackData;

constexpr auto kTitleTimeout = std::chrono::seconds(30);
constexpr int kTitleMaxTokens = 200;

// Runs the callable on every way out of a scope.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

bool IsToolResult(const aiclient::Block& b) { return std::holds_alternative<aiclient::ToolResultContent>(b); }

aiwrapper::Usage ToUsage(const aiclient::Usage& u) { return {u.input_tokens, u.output_tokens}; }

// Asked of every record: compared in place rather than through a call.
bool IsChunk(const std::string& type) { return type.size() == 5 && std::memcmp(type.data(), "chunk", 5) == 0; }

}  // namespace

// Turns client records into stream records and blocks of the answer.
class Conversation::Handler {
 public:
  Handler(Conversation& convo, size_t answer, aiwrapper::ResponseStreamer& streamer, const Turn& turn)
      : convo_(convo), answer_(answer), streamer_(streamer), turn_(turn), pending_(KeptRoom::Take()) {}
  ~Handler() {
    KeptRoom::Give(std::move(pending_));
    // Text of a turn that was not saved is not left in its streaming room.
    std::lock_guard lock(convo_.state_mu_);
    convo_.FitStreamedTextsLocked();
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void operator()(const aiclient::StreamingCallbackData& record) {
    if (IsChunk(record.type)) {
      // The room of text flushed before went with it.
      if (pending_.empty()) [[unlikely]] TakeRoom();
      AppendAhead(pending_, record.content);
      // Nearly every record is a chunk: passed on without a record of its own.
      streamer_.EmitChunk(record.content, record.content_json);
      return;
    }
    FlushPending();
    if (record.type == "start") {
      streamer_.Emit(StreamingCallbackData{.type = "start", .exchange_id = turn_.exchange_id});
    } else if (record.type == "complete") {
      StreamingCallbackData out{.type = "complete", .model = record.model};
      if (record.usage) out.token_usage = ToUsage(*record.usage);
      streamer_.Emit(out);
    } else if (record.type == "error") {
      streamer_.Emit(StreamingCallbackData{.type = "error", .content = record.content});
    } else if (record.type == "tool_calls") {
      for (const auto& call : record.tool_calls) RunToolCall(call, record.usage);
    }
  }

  // Text that streamed in becomes a block before the turn leaves, so the
  // saved answer holds what the page has shown.
  void FlushPending() {
    if (pending_.empty()) return;
    // The text goes in the room it streamed into: the save that follows
    // moves it into room of its own size while the disk writes, rather than
    // before the disk has anything to write.
    std::lock_guard lock(convo_.state_mu_);
    Answer().content.AddMessage(std::exchange(pending_, {}));
    convo_.streamed_ = answer_;
    ++convo_.revision_;
  }

 private:
  // The largest room kept, for text that streams in after a flush.
  void TakeRoom() {
    if (pending_.capacity() >= kGrowAheadFrom) return;
    if (std::string room = KeptRoom::Take(); room.capacity() > pending_.capacity()) pending_ = std::move(room);
  }

  Message& Answer() { return convo_.data_.message_history[answer_]; }

  void RunToolCall(const aiclient::ToolCall& call, const std::optional<aiclient::Usage>& usage) {
    StreamingCallbackData use{.type = "tool_call", .tool_call = call};
    if (usage) {
      use.token_usage = ToUsage(*usage);
      use.tool_usage = aiwrapper::ToolUsage{call.id, call.name, "tool_use", usage->input_tokens, usage->output_tokens};
    }
    streamer_.Emit(use);
    {
      std::lock_guard lock(convo_.state_mu_);
      Answer().content.AddToolUse(call.id, call.name, call.input.is_null() ? Json::object() : call.input);
      ++convo_.revision_;
    }
    if (!convo_.mcp_server_) {
      std::lock_guard lock(convo_.state_mu_);
      Answer().content.AddToolResult(call.id, "MCP server not available", true);
      ++convo_.revision_;
      return;
    }
    std::string text;
    bool is_error = false;
    std::string tool_name;
    auto value = convo_.mcp_server_->ExecuteTool(turn_.ctx, aiclient::ToJson(call), turn_.exchange_id);
    if (!value) {
      text = value.error().message();
      is_error = true;
      tool_name = "error_result";
    } else {
      text = value->is_string() ? value->get<std::string>() : DumpJson(*value);
      tool_name = call.name + "_result";
    }
    // What a server sends back may echo one of its secrets; it goes to the
    // model, the saved conversation and the page only redacted.
    text = RedactKnownSecrets(text);
    aiclient::ToolResultContent block;
    {
      std::lock_guard lock(convo_.state_mu_);
      block = Answer().content.AddToolResult(call.id, std::move(text), is_error);
      ++convo_.revision_;
    }
    StreamingCallbackData result{
        .type = "tool_result",
        .tool_result = {"tool_result", block.tool_use_id, block.content, block.is_error},
    };
    if (usage) {
      result.token_usage = ToUsage(*usage);
      result.tool_usage =
          aiwrapper::ToolUsage{call.id, tool_name, "tool_result", usage->input_tokens, usage->output_tokens};
    }
    streamer_.Emit(result);
  }

  Conversation& convo_;
  size_t answer_;
  aiwrapper::ResponseStreamer& streamer_;
  const Turn& turn_;
  std::string pending_;
};

Conversation::Turn Conversation::BeginTurn(const Context& ctx) {
  Turn turn;
  turn.exchange_id = NewKsuid().substr(0, 12);
  auto [turn_ctx, cancel] = WithCancel(ctx);
  turn.ctx = std::move(turn_ctx);
  turn.cancel = cancel;
  std::lock_guard lock(cancel_mu_);
  cancel_ = std::move(cancel);
  return turn;
}

Result<aiwrapper::MessageResponse> Conversation::SendRequest(const Context& ctx,
                                                             const aiwrapper::LLMRequestOptions& options,
                                                             aiwrapper::ResponseStreamer& streamer,
                                                             aiclient::AIClient& client,
                                                             const aiwrapper::AfterRequestCallback& after_request) {
  std::lock_guard turn_lock(turn_mu_);
  const Turn turn = BeginTurn(ctx);
  return RunTurn(turn, options, streamer, client, after_request);
}

Result<aiwrapper::MessageResponse> Conversation::RunTurn(const Turn& turn,
                                                         const aiwrapper::LLMRequestOptions& options,
                                                         aiwrapper::ResponseStreamer& streamer,
                                                         aiclient::AIClient& client,
                                                         const aiwrapper::AfterRequestCallback& after_request,
                                                         bool last_after_end) {
  const std::string id = ID();
  // The turn context is cancelled as the very last action, after the
  // exchange has left the tool source.
  Finally cancel_last([&] { turn.cancel(); });
  if (mcp_server_) {
    if (options.agent_depth > 0) {
      mcp_server_->RegisterExchange({.exchange_id = turn.exchange_id,
                                     .conversation_id = id,
                                     .project_id = ProjectID(),
                                     .agent_depth = options.agent_depth});
    } else {
      mcp_server_->RegisterExchangeContext(turn.exchange_id, id, ProjectID());
    }
  }
  Finally unregister([&] {
    if (mcp_server_) mcp_server_->UnregisterExchangeContext(turn.exchange_id);
  });
  if (archiver_) archiver_->SetConvoID(turn.exchange_id);

  if (!options.file_paths.empty()) {
    std::vector<std::string> skipped;
    if (Status s = AddUserMessageWithFiles(options.message, options.file_paths, &skipped); !s) {
      return Fail(std::move(s.error()));
    }
    // The page shows what was sent, and what was not.
    StreamingCallbackData sent{.type = "user_message"};
    {
      std::lock_guard lock(state_mu_);
      sent.user_content = data_.message_history.back().content;
    }
    streamer.Emit(sent);
    for (auto& note : skipped) streamer.Emit(StreamingCallbackData{.type = "attachment_skipped", .content = std::move(note)});
  } else {
    AddUserMessage(options.message);
  }

  // Read for every turn, so a prompt edited in the file by hand counts.
  config::PromptsSettings prompts;
  if (auto settings = services_.settings->Current(); settings) {
    prompts = std::move(settings->prompts);
  } else {
    TLOG("Warning: Failed to load settings for prompts: {}. Using defaults.", settings.error());
  }
  if (!options.context_contents.empty()) client.AddSystemMessage(options.context_contents);
  if (!options.tools.empty()) {
    client.WithTools(options.tools);
    client.AddSystemMessage(prompts.tool_use.empty() ? std::string(kDefaultToolUsePrompt) : prompts.tool_use);
  }
  if (options.markdown_response) {
    client.AddSystemMessage(prompts.all_conversations.empty() ? std::string(kDefaultFormattingPrompt)
                                                              : prompts.all_conversations);
  }

  size_t answer = 0;
  {
    std::lock_guard lock(state_mu_);
    data_.message_history.push_back(Message{.role = "assistant", .exchange_id = turn.exchange_id});
    answer = data_.message_history.size() - 1;
    ++revision_;
  }
  Handler handler(*this, answer, streamer, turn);
  const aiclient::StreamingCallback callback = [&handler](const aiclient::StreamingCallbackData& record) {
    handler(record);
  };

  // A stop before anything of the answer came leaves the question alone:
  // an empty answer is no message.
  bool answer_dropped = false;
  auto cancelled = [&](const Error& err) {
    TLOG("Streaming context was cancelled for conversation {}. Error: {}. Exiting...", id, err);
    handler.FlushPending();
    bool empty = false;
    {
      std::lock_guard lock(state_mu_);
      auto& history = data_.message_history;
      empty = history[answer].content.IsEmpty() && answer + 1 == history.size();
      if (empty) {
        history.erase(history.begin() + static_cast<std::ptrdiff_t>(answer));
        answer_dropped = true;
        ++revision_;
      }
    }
    if (!empty) AppendAnswerMarker(answer, kInterruptMarker);
    TLOG("Sending stopped message to front end for conversation {}...", id);
    streamer.Emit(StreamingCallbackData{.type = "stopped", .content = "Response interrupted by user", .message_id = id});
  };

  for (int request = 1; request <= kMaxRequestsPerTurn; ++request) {
    if (Status s = turn.ctx.Err(); !s) {
      cancelled(s.error());
      break;
    }
    std::vector<aiclient::MessageHistoryItem> history;
    {
      std::lock_guard lock(state_mu_);
      history.reserve(data_.message_history.size());
      for (const auto& m : data_.message_history) history.push_back({m.role, m.content});
    }
    auto response = client.SendStreamingRequestWithHistory(turn.ctx, history, callback);
    if (!response) {
      // Only the turn's own context stops it; a limit of the client (a
      // silent server) is a failure like any other.
      if (turn.ctx.Done()) {
        cancelled(response.error());
        break;
      }
      handler.FlushPending();
      AppendAnswerMarker(answer, fmt::format("{}{}]", kFailureMarkerStart, response.error().message()));
      return Fail(std::move(response.error()));
    }
    bool more = false;
    {
      std::lock_guard lock(state_mu_);
      Message& a = data_.message_history[answer];
      if (!response->model.empty() && a.model.empty()) a.model = response->model;
      if (!a.usage) a.usage = aiwrapper::Usage{};
      a.usage->input_tokens += response->usage.input_tokens;
      a.usage->output_tokens += response->usage.output_tokens;
      ++revision_;
      more = !a.content.IsEmpty() && IsToolResult(a.content.content.back());
    }
    // The answer is kept from the records; the room the client read its
    // text into serves the next request.
    for (auto& block : response->content) KeptRoom::Give(std::move(block.text));
    // After the request's model and counts are in, so that the save of a
    // turn's last request is the turn's whole answer and need not be redone.
    if (after_request && (more || !last_after_end)) after_request();
    if (!more) break;
  }
  if (!answer_dropped) handler.FlushPending();

  streamer.Emit(StreamingCallbackData{.type = "end", .content = "This conversation ended"});
  aiwrapper::MessageResponse result;
  if (!answer_dropped) {
    std::lock_guard lock(state_mu_);
    const Message& a = data_.message_history[answer];
    result.model = a.model;
    if (a.usage) result.usage = *a.usage;
  }
  return result;
}

void Conversation::StopStreaming() {
  const std::string id = ID();
  std::lock_guard lock(cancel_mu_);
  TLOG("StopStreaming call received. conversation ID {} cancel {}", id, cancel_ ? "set" : "<nil>");
  if (cancel_) {
    TLOG("Cancelling streaming context for conversation {}", id);
    cancel_();
    cancel_ = nullptr;
  } else {
    TLOG("No active streaming to cancel for conversation {}", id);
  }
}

Status Conversation::GenerateTitle(const Context& ctx, const std::string& message) {
  auto client = Clients().CreateLightAIClient(archiver_);
  if (!client) return Fail(Wrap(std::move(client.error()), "failed to create light AI client"));
  auto [title_ctx, cancel] = WithTimeout(ctx, kTitleTimeout);
  Finally release([&] { cancel(); });
  auto response = (*client)->SendMessageRequest(title_ctx, std::string(kTitlePrompt) + message, kTitleMaxTokens);
  if (!response) return Fail(Wrap(std::move(response.error()), "failed to generate title"));
  if (!response->content.empty() && !response->content.front().text.empty()) {
    SetTitle(std::string(unicode::TrimAsciiSpace(response->content.front().text)));
  }
  return Ok();
}

aimaker::AIMaker& Conversation::Clients() const {
  return *services_.clients;
}

std::vector<tool_call::LLMToolDefinition> Conversation::GetToolsForRequest(const TurnProject* project) const {
  if (project == nullptr || !project->has_tool_selection || !mcp_server_) return {};
  if (project->enable_all_tools) return mcp_server_->GetAllTools();
  return mcp_server_->GetFilteredToolsList(project->selected_tools);
}

Result<aiwrapper::MessageResponse> Conversation::SendStreamingRequestWithOptions2(const Context& ctx,
                                                                                  const ConversationRequest& request,
                                                                                  aiwrapper::ResponseStreamer& streamer) {
  std::lock_guard turn_lock(turn_mu_);
  // The stop source exists from here on, so a stop during the title or the
  // context step still stops the turn.
  const Turn turn = BeginTurn(ctx);
  Finally release([&] { turn.cancel(); });

  if (Title().empty()) {
    if (Status s = GenerateTitle(turn.ctx, request.message); !s) {
      TLOG("Failed to generate title: {} message {}", s.error(), request.message);
      SetTitle(FallbackTitle());
    }
    streamer.Emit(StreamingCallbackData{.type = "title_update", .title_update = Title()});
  }

  aiwrapper::LLMRequestOptions options{
      .message = request.message,
      .file_paths = request.file_paths,
      .markdown_response = true,
      .project_id = ProjectID(),
  };
  std::string model = request.model_name;
  std::optional<TurnProject> project;
  if (!options.project_id.empty() && services_.load_project) {
    auto loaded = services_.load_project(options.project_id);
    if (!loaded) return Fail(std::move(loaded.error()));
    project = std::move(*loaded);
    options.context_contents = project->context_text;
    if (model.empty()) model = project->default_model;
  }
  options.tools = GetToolsForRequest(project ? &*project : nullptr);

  auto client = Clients().CreateAIClient(model, archiver_);
  if (!client) return Fail(Wrap(std::move(client.error()), "failed to create AI client"));

  size_t history_before = 0;
  {
    std::lock_guard lock(state_mu_);
    history_before = data_.message_history.size();
  }
  // The last request's save comes after the end record: the page shows the
  // answer done while the disk makes it durable, and the call answers once
  // it is.
  auto result = RunTurn(turn, options, streamer, **client, [this] { (void)Save(); }, /*last_after_end=*/true);
  if (!result) {
    // The question and what streamed before the failure are kept.
    bool appended = false;
    {
      std::lock_guard lock(state_mu_);
      appended = data_.message_history.size() > history_before;
    }
    if (appended) {
      if (Status s = Save(); !s) TLOG("Error saving conversation {}", s.error());
    }
    return result;
  }
  // Tried twice, as the save after each request is followed by this one.
  Status saved = SaveIfChanged();
  if (!saved) {
    TLOG("Error saving conversation {}", saved.error());
    saved = SaveIfChanged();
  }
  if (!saved) {
    TLOG("Error saving conversation {}", saved.error());
    // A turn whose answer could not be stored is not reported as done.
    return Fail(Wrap(std::move(saved.error()), "failed to save conversation"));
  }
  return result;
}

Result<aiwrapper::MessageResponse> Conversation::SendStreamingRequest(const Context& ctx, const std::string& message,
                                                                      aiwrapper::ResponseStreamer& streamer) {
  return SendStreamingRequestWithOptions2(ctx, ConversationRequest{.message = message}, streamer);
}

}  // namespace tolvar::convo
