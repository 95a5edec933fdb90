// One chat: its record, its file, and the request runner that carries out
// a turn on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiclient/content_blocks.h"
#include "pkg/aiwrapper/aiwrapper.h"
#include "pkg/convo/turn_services.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/tool_source/tool_source.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::convo {

inline constexpr int kMaxRequestsPerTurn = 999;
inline constexpr std::string_view kInterruptMarker = "[Response interrupted by user]";
// A failed turn's answer ends in "[Response failed: <error>]".
inline constexpr std::string_view kFailureMarkerStart = "[Response failed: ";
inline constexpr std::string_view kTitlePrompt =
    "Generate a very brief, concise title (3-5 words) for a conversation that starts with this message. "
    "Respond with just the title, no quotes or explanation: ";
extern const std::string_view kDefaultToolUsePrompt;
extern const std::string_view kDefaultFormattingPrompt;

struct Message {
  std::string role{};  // "user" or "assistant"
  aiclient::ContentBlocks content{};
  std::string model{};                      // the first model a response of the turn named
  std::optional<aiwrapper::Usage> usage{};  // summed over the turn's requests
  std::vector<aiwrapper::ToolUsage> tool_usage{};
  std::string exchange_id{};
  bool operator==(const Message&) const = default;
};

// The stored part of a conversation.
struct ConversationData {
  std::string id{};
  std::string title{};
  std::string project_id{};
  std::vector<Message> message_history{};
  bool operator==(const ConversationData&) const = default;
};

// The file's form: id, title, project_id (left out when empty) and
// message_history, in that order.
std::string EncodeConversationYAML(const ConversationData& data);
// The same text into `out`, written in the room `out` has.
void EncodeConversationYAML(const ConversationData& data, std::string& out);
// The same text, of which `sink` takes each piece of some hundred KiB as it
// is made; `out` gets the rest.
void EncodeConversationYAML(const ConversationData& data, std::string& out,
                            const std::function<void(std::string_view)>& sink);
Result<ConversationData> DecodeConversationYAML(std::string_view text);
namespace internal {
// The reading through the whole node tree, which DecodeConversationYAML's
// reading straight from the events must agree with.
Result<ConversationData> DecodeConversationTree(std::string_view text);
}  // namespace internal
// The page's form (the same keys).
Json ToJson(const Message& message);
Json ToJson(const ConversationData& data);

// What the page sends with a turn.
struct ConversationRequest {
  std::string message{};
  std::vector<std::string> file_paths{};
  std::string model_name{};
};
Result<ConversationRequest> ConversationRequestFromJson(const Json& value);

// The user message of a turn with its attachments: a text block, then one
// image or document block per file whose leading bytes say image or PDF.
// Other files are left out; each one left out adds a sentence that says so
// to `skipped` when given.
Result<Message> BuildUserMessageWithFiles(const std::string& message, const std::vector<std::string>& paths,
                                          std::vector<std::string>* skipped = nullptr);

// "Conversation Mar 7, 09:05" in the local zone.
std::string FallbackTitle();

class Conversation : public aiwrapper::AIWrapper {
 public:
  // An empty id gets a new KSUID, an empty project id becomes "default".
  Conversation(std::string id, std::string project_id, std::shared_ptr<tool_source::IMCPServer> tool_source,
               bool saveable, TurnServices services = DefaultTurnServices());
  // A conversation read from its file.
  Conversation(ConversationData data, std::shared_ptr<tool_source::IMCPServer> tool_source, bool saveable,
               TurnServices services = DefaultTurnServices());

  std::string ID() const;
  std::string Title() const;
  std::string ProjectID() const;
  void SetTitle(std::string title);
  void SetProjectID(std::string project_id);
  // A whole copy, taken under the state lock.
  ConversationData Snapshot() const;

  Conversation& WithMCPServer(std::shared_ptr<tool_source::IMCPServer> tool_source);
  Conversation& WithArchiver(std::shared_ptr<convo_archiver::FileArchiver> archiver);
  std::shared_ptr<convo_archiver::FileArchiver> archiver() const { return archiver_; }
  bool saveable() const;
  void SetSaveable(bool saveable);
  // A deleted conversation is never written again.
  void MarkDeleted();
  void UnmarkDeleted();

  void AddUserMessage(std::string text);
  // Appends an empty assistant message and returns a copy of it.
  Message AddAssistantMessage();
  Status AddUserMessageWithFiles(const std::string& message, const std::vector<std::string>& paths,
                                 std::vector<std::string>* skipped = nullptr);

  // Writes the file whole (durable when it returns), then queues the
  // recently-used list's update.
  Status Save();
  // Save, unless the file already holds what is in memory: a turn's last
  // request was saved just before, and its answer is megabytes long.
  Status SaveIfChanged();
  Status UpdateMRU();
  // Moves the conversation to another project: the file is written in the
  // new project's folder first and only then removed from `from`, and the
  // recently-used list follows. A turn's save waits for the move and then
  // lands in the new project. A failed first write leaves all as it was.
  Status MoveTo(const std::string& from, const std::string& to);

  // The runner: one whole turn on the calling thread.
  Result<aiwrapper::MessageResponse> SendRequest(const Context& ctx, const aiwrapper::LLMRequestOptions& options,
                                                 aiwrapper::ResponseStreamer& streamer, aiclient::AIClient& client,
                                                 const aiwrapper::AfterRequestCallback& after_request) override;
  // A chat turn: title, project, tools, client, runner, saves.
  Result<aiwrapper::MessageResponse> SendStreamingRequestWithOptions2(const Context& ctx,
                                                                      const ConversationRequest& request,
                                                                      aiwrapper::ResponseStreamer& streamer);
  Result<aiwrapper::MessageResponse> SendStreamingRequest(const Context& ctx, const std::string& message,
                                                          aiwrapper::ResponseStreamer& streamer);
  // Cancels the running turn, if any.
  void StopStreaming();

 private:
  struct Turn {
    std::string exchange_id;
    Context ctx = Context::Background();
    CancelFunc cancel;
  };
  class Handler;

  // The stop source of a turn, stored before anything else of it runs.
  Turn BeginTurn(const Context& ctx);
  // `after_request` runs after each request, the last one's left to the
  // caller when `last_after_end` (who then runs it after the end record).
  Result<aiwrapper::MessageResponse> RunTurn(const Turn& turn, const aiwrapper::LLMRequestOptions& options,
                                             aiwrapper::ResponseStreamer& streamer, aiclient::AIClient& client,
                                             const aiwrapper::AfterRequestCallback& after_request,
                                             bool last_after_end = false);
  Status GenerateTitle(const Context& ctx, const std::string& message);
  std::vector<tool_call::LLMToolDefinition> GetToolsForRequest(const TurnProject* project) const;
  aimaker::AIMaker& Clients() const;
  void InitializeConversation(std::shared_ptr<tool_source::IMCPServer> tool_source, bool saveable);

  // The file write of Save without its list update; needs save_mu_.
  Status WriteLocked(std::string& id, std::string& title, std::string& project_id);
  // The texts of the message that streamed in last still lie in the room
  // they grew in: each goes into room of its own size, and its room is kept
  // for the next stream. A save does it while the disk takes the file;
  // needs state_mu_.
  void FitStreamedTextsLocked();
  // Ends the answer with `marker` after a blank line, or as a block of its
  // own when the answer does not end in text.
  void AppendAnswerMarker(size_t answer, std::string_view marker);

  // Held from a save's file write to its list update, and by a move from
  // start to end, so the two never interleave. Taken before state_mu_.
  std::mutex save_mu_;
  // Guards data_, deleted_ and the revisions.
  mutable std::mutex state_mu_;
  ConversationData data_;
  bool deleted_ = false;
  // Counts the changes of data_ (every change bumps it); the file holds
  // data_ as of written_revision_. Zero stands for no file written.
  std::uint64_t revision_ = 1;
  std::uint64_t written_revision_ = 0;
  bool saveable_ = false;
  // The message whose texts FitStreamedTextsLocked moves; none when npos.
  size_t streamed_ = static_cast<size_t>(-1);

  // Held by a turn from its start to its end.
  std::mutex turn_mu_;

  std::mutex cancel_mu_;
  CancelFunc cancel_;

  std::shared_ptr<tool_source::IMCPServer> mcp_server_;
  std::shared_ptr<convo_archiver::FileArchiver> archiver_;
  TurnServices services_;
};

}  // namespace tolvar::convo
