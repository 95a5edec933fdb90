/*
 * Turns chat history into Messages API requests, sends them through the shared rate limiter, and
 * turns what comes back into a response or an error text. Both sending paths run in the same
 * order: build the body, log it, estimate its tokens, ask the limiter, exchange, then decode and
 * report the real usage. The streaming path also tells the page about failures through the
 * callback, while the plain one only returns them. Model, token limit, system messages and tools
 * live in the client and are read when a body is built, so set them before sending. Sending also
 * writes to some of them and takes no lock here.
 */
#include "pkg/claude_api/client.h"

#include <algorithm>
#include <cctype>

#include "pkg/claude_api/json_fields.h"
#include "pkg/claude_api/stream_reader.h"
#include "pkg/convo/history/optimizer.h"
#include "pkg/logger/logger.h"
#include "pkg/rate_limiter/rate_limiter.h"

namespace tolvar::claude_api {
namespace {

using aiclient::ContentBlock;
using aiclient::Message;
using aiclient::MessageResponse;
using aiclient::StreamingCallbackData;

// The clock's nanosecond count as decimal text. It pairs a LogRequest with its LogResponse and is
// not sent to the service.
std::string RequestID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Only tells the receiver of the stream; the caller must still return its own Fail to end the
// request.
void SendError(const aiclient::StreamingCallback& callback, std::string text) {
  StreamingCallbackData d;
  d.type = "error";
  d.content = std::move(text);
  callback(std::move(d));
}

// The streaming path starts from one empty text block, so content already has an element when the
// stream reader gets it. SendRequest starts from a bare response because its decoder fills the
// whole record.
MessageResponse NewMessageResponse() {
  MessageResponse r;
  r.content.push_back(ContentBlock{.type = "text"});
  return r;
}

Json CacheControl() { return Json{{"type", "ephemeral"}}; }

aiclient::ImageSource ToImageSource(const aiclient::FileSource& s) { return {s.type, s.media_type, s.data}; }

Json SourceJson(const aiclient::FileSource& s) {
  return Json{{"type", s.type}, {"media_type", s.media_type}, {"data", s.data}};
}

// The blocks of a user item, in the flat form.
std::vector<ContentBlock> UserMessagesToClaudeMessages(const aiclient::ContentBlocks& blocks) {
  // Order is kept. A tool_use block matches no branch and is left out, and an item holding only
  // empty texts gives an empty list.
  std::vector<ContentBlock> out;
  for (const auto& b : blocks.content) {
    if (const auto* t = std::get_if<aiclient::TextContent>(&b)) {
      // The service refuses empty text blocks.
      if (!t->text.empty()) out.push_back(ContentBlock{.type = "text", .text = t->text});
    } else if (const auto* i = std::get_if<aiclient::ImageContent>(&b)) {
      out.push_back(ContentBlock{.type = "image", .source = ToImageSource(i->source)});
    } else if (const auto* d = std::get_if<aiclient::DocumentContent>(&b)) {
      out.push_back(ContentBlock{.type = "document", .source = ToImageSource(d->source)});
    } else if (const auto* r = std::get_if<aiclient::ToolResultContent>(&b)) {
      out.push_back(ContentBlock{
          .type = "tool_result", .tool_use_id = r->tool_use_id, .content = r->content, .is_error = r->is_error});
    }
  }
  return out;
}

// Gives a block the JSON shape used inside BlockRecords. Four kinds are tested first, so what
// remains must be a document; a new kind of Block without its own branch would make the std::get
// below throw.
Json ConvertToAPIContentBlock(const aiclient::Block& b) {
  if (const auto* t = std::get_if<aiclient::TextContent>(&b)) return Json{{"type", "text"}, {"text", t->text}};
  if (const auto* u = std::get_if<aiclient::ToolUseContent>(&b)) {
    // A call without arguments still needs an input object.
    return Json{{"type", "tool_use"},
                {"id", u->id},
                {"name", u->name},
                {"input", u->input.is_null() ? Json::object() : u->input}};
  }
  if (const auto* r = std::get_if<aiclient::ToolResultContent>(&b)) {
    // Goes through the flat ContentBlock so that a tool result is written the same way here as in
    // a user item.
    return aiclient::ToJson(
        ContentBlock{.type = "tool_result", .tool_use_id = r->tool_use_id, .content = r->content, .is_error = r->is_error});
  }
  if (const auto* i = std::get_if<aiclient::ImageContent>(&b)) return Json{{"type", "image"}, {"source", SourceJson(i->source)}};
  const auto& d = std::get<aiclient::DocumentContent>(b);
  return Json{{"type", "document"}, {"source", SourceJson(d.source)}};
}

// The run of blocks that belong to one side, as one message.
Message RunMessage(std::string role, const std::vector<const aiclient::Block*>& run) {
  // A lone text becomes a plain JSON string instead of an array of one block;
  // EstimateMessageTokens has a branch for that form.
  if (run.size() == 1) {
    if (const auto* t = std::get_if<aiclient::TextContent>(run[0])) return Message{std::move(role), Json(t->text)};
  }
  aiclient::BlockRecords records;
  records.items.reserve(run.size());
  for (const auto* b : run) records.items.push_back(ConvertToAPIContentBlock(*b));
  return Message{std::move(role), std::move(records)};
}

// The API takes tool results only from the user side, so an assistant item is cut wherever the
// side changes. For example text, tool_use, tool_result, text becomes three messages: assistant
// with two blocks, user with the result, assistant with the last text.
std::vector<Message> AssistantBlocksToClaudeMessages(const aiclient::ContentBlocks& blocks) {
  std::vector<Message> out;
  std::vector<const aiclient::Block*> run;
  std::string run_role;
  for (const auto& b : blocks.content) {
    std::string side = std::holds_alternative<aiclient::ToolResultContent>(b) ? "user" : "assistant";
    // The finished run is written out under its old role before run_role changes. The run holds
    // pointers into `blocks`, which outlives it.
    if (!run.empty() && side != run_role) {
      out.push_back(RunMessage(run_role, run));
      run.clear();
    }
    run_role = side;
    run.push_back(&b);
  }
  // The last run has no change of side after it, so it is written here. An item without blocks
  // yields no message.
  if (!run.empty()) out.push_back(RunMessage(run_role, run));
  return out;
}

// Reads the "message" members of an error body; false when it is not the record.
bool ParseErrorBody(std::string_view body, std::string& outer, std::string& inner) {
  auto json = ParseJson(body);
  if (!json || !(json->is_object() || json->is_null())) return false;
  FieldReader top(*json);
  std::string ignored;
  top.String("type", ignored).String("message", outer);
  // The usual error body nests its text: {"type":"error","error":{"message":"Overloaded"}} leaves
  // outer empty and sets inner to "Overloaded". The nested reader keeps its own status, so it is
  // checked apart from the top one. After a false return the two strings may be partly filled and
  // should not be used.
  if (const Json* e = top.Object("error")) {
    FieldReader r(*e);
    r.String("type", ignored).String("message", inner);
    if (!r.status()) return false;
  }
  return static_cast<bool>(top.status());
}

// Reading uses up the body, so call this once per response and keep the text.
std::string ReadErrorBody(http::Response& resp) {
  std::string body;
  (void)resp.ReadAll(body, http::kMaxErrorBodyBytes);  // a failed read keeps what arrived
  return body;
}

// Prefers the top-level message, then the nested one, then the raw body, so the text is never
// without the status. It reads the body itself; a caller that has already read it must build its
// own text.
std::string HandleErrorResponse(http::Response& resp) {
  std::string body = ReadErrorBody(resp);
  int status = resp.status();
  TLOG("Claude API Error Response (Status {}):\n{}", status, logger::Body(body));
  std::string outer, inner;
  if (ParseErrorBody(body, outer, inner)) {
    if (!outer.empty()) return fmt::format("Claude API error (status {}): {}", status, outer);
    if (!inner.empty()) return fmt::format("Claude API error (status {}): {}", status, inner);
  }
  return fmt::format("unexpected status code: {}, body: {}", status, body);
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Writes to the log only; the response is unchanged and no tool is run.
void CheckForToolCalls(const MessageResponse& resp) {
  for (const auto& block : resp.content) {
    if (block.tool_calls.empty()) continue;
    TLOG("Found {} tool calls in content block type '{}'", block.tool_calls.size(),
         block.type.empty() ? "unknown" : block.type);
    for (std::size_t i = 0; i < block.tool_calls.size(); ++i) {
      TLOG("Tool call {}: {} (ID: {})", i + 1, block.tool_calls[i].name, block.tool_calls[i].id);
    }
  }
}

}  // namespace

Client::Client(std::string api_key, ClientOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {}

std::unique_ptr<Client> NewClient(std::string api_key, ClientOptions options) {
  return std::make_unique<Client>(std::move(api_key), std::move(options));
}

// Takes effect with the next body built. The same id also decides whether cache markers are sent
// and which model the limiter counts against.
Client& Client::WithModel(std::string id) {
  model_ = std::move(id);
  return *this;
}

Client& Client::WithMaxTokens(int max_tokens) {
  max_tokens_ = max_tokens;
  return *this;
}

Client& Client::WithLogger(std::shared_ptr<aiclient::MessageLogger> logger) {
  logger_ = std::move(logger);
  return *this;
}

void Client::WithTools(std::vector<tool_call::LLMToolDefinition> tools) {
  // Replaces the earlier set, unlike AddSystemMessage, which appends. An empty list takes "tools"
  // out of later requests.
  tools_.clear();
  tools_.reserve(tools.size());
  for (auto& t : tools) tools_.push_back(ToolDef{std::move(t.name), std::move(t.description), std::move(t.input_schema)});
}

void Client::AddSystemMessage(const std::string& text) {
  // An empty entry would become a text block the service refuses, and as the last one it would
  // also take the cache marker.
  if (text.empty()) {
    TLOG("Received Empty System Message !");
    return;
  }
  system_messages_.push_back(text);
}

// Builds the JSON body from the client's settings and the given messages. "system", "stream" and
// "tools" appear only when they have something to say. It is not const because it updates the
// cache flags in tools_.
std::string Client::PrepareRequest(const std::vector<Message>& messages, bool stream) {
  bool cache = IsCacheControlSupported(model_);
  Json body = Json::object();
  body["model"] = model_;
  body["max_tokens"] = max_tokens_;
  if (!system_messages_.empty()) {
    Json system = Json::array();
    for (std::size_t i = 0; i < system_messages_.size(); ++i) {
      Json m{{"type", "text"}, {"text", system_messages_[i]}};
      // A cache marker covers everything before it too, so one on the last block is enough: with
      // three system messages only index 2 gets it.
      if (cache && i + 1 == system_messages_.size()) m["cache_control"] = CacheControl();
      system.push_back(std::move(m));
    }
    body["system"] = std::move(system);
  }
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(aiclient::ToJson(m));
  body["messages"] = std::move(list);
  if (stream) body["stream"] = true;
  if (!tools_.empty()) {
    // tools_ outlives a request and the model may have changed since, so old flags are cleared
    // first. Otherwise a marker could reach a model that does not support it.
    for (auto& t : tools_) t.cache_control = false;
    if (cache) tools_.back().cache_control = true;
    Json tools = Json::array();
    for (const auto& t : tools_) {
      Json j{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}};
      if (t.cache_control) j["cache_control"] = CacheControl();
      tools.push_back(std::move(j));
    }
    body["tools"] = std::move(tools);
  }
  return DumpJson(body);
}

http::Request Client::CreateHTTPRequest(std::string body, bool stream) const {
  http::Request req;
  req.method = "POST";
  // The path is joined as is, so base_url must not end in a slash.
  req.url = options_.base_url + "/v1/messages";
  req.headers = {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  if (stream) req.headers.emplace_back("Accept", "text/event-stream");
  req.body = std::move(body);
  req.connect_timeout = options_.connect_timeout;
  req.idle_timeout = options_.idle_timeout;
  req.peer = "Claude";
  return req;
}

// The send runs inside the limiter's call, so a failure can come from the limiter or from the
// network; the callers' messages allow for both.
Result<std::unique_ptr<http::Response>> Client::Exchange(const Context& ctx, const http::Request& request,
                                                         int estimate) {
  return Limiter().ExecuteAPICall(model_, estimate, [&] { return http_.Send(ctx, request); });
}

Result<MessageResponse> Client::SendStreamingRequestWithHistory(
    const Context& ctx, const std::vector<aiclient::MessageHistoryItem>& history,
    const aiclient::StreamingCallback& callback) {
  return SendStreamingRequest(ctx, MessageHistoryToClaudeMessages(history), callback);
}

// Runs one streamed turn and returns the assembled response once the stream has ended. A failure
// to log is only noted and does not stop the turn.
Result<MessageResponse> Client::SendStreamingRequest(const Context& ctx, const std::vector<Message>& messages,
                                                     const aiclient::StreamingCallback& callback) {
  std::string request_id;
  // Raw stream text is collected only when the logger asks for it; otherwise the reader gets a
  // null pointer and the log an empty string.
  std::optional<RawResponseBuffer> raw;
  if (logger_) {
    request_id = RequestID();
    if (logger_->WantsRawResponse()) raw.emplace();
  }
  std::string body = PrepareRequest(messages, true);
  // The body must be logged before the next step moves it into the request.
  if (logger_) {
    if (auto st = logger_->LogRequest(request_id, model_, body); !st) TLOG("Error logging request: {}", st.error());
  }
  http::Request request = CreateHTTPRequest(std::move(body), true);

  int estimate = EstimateMessageTokens(messages);
  auto& limiter = Limiter();
  // The check before sending uses the estimate with its safety margin, while Exchange gets the
  // plain one.
  int buffered = limiter.AddSafetyBufferToTokens(estimate);
  if (auto st = limiter.PreemptRateLimitsWithDepth(model_, buffered, 0); !st) {
    SendError(callback, fmt::format("rate limited: {}", st.error()));
    return Fail(st.error());
  }
  auto answer = Exchange(ctx, request, estimate);
  if (!answer) {
    // A stopped turn is not a failure to report on the page.
    if (ctx.Done()) return Fail(ctx.Err().error());
    SendError(callback, fmt::format("request failed (may be rate limited): {}", answer.error()));
    return Fail(Wrap(answer.error(), "error sending request"));
  }
  http::Response& resp = **answer;
  int status = resp.status();
  if (status == 200) {
    TLOG("Claude API response received: Status={}, Content-Type={}", status, resp.Header("Content-Type"));
    MessageResponse response = NewMessageResponse();
    // The error carries the response as filled so far, so a caller can keep the text and usage
    // that arrived before the break. No error record is sent from here; the reader was given the
    // callback itself.
    if (auto st = ProcessStreamingResponse(ctx, resp, response, callback, raw ? &*raw : nullptr); !st) {
      return Fail(Error(st.error()).WithPayload(std::move(response)));
    }
    if (logger_) {
      if (auto st = logger_->LogResponse(request_id, response, raw ? raw->String() : std::string()); !st) {
        TLOG("Error logging response: {}", st.error());
      }
    }
    // Reports the counts the service returned, not the estimate, and only after a complete stream.
    limiter.UpdateTokenUsage(model_, response.usage.input_tokens, response.usage.output_tokens);
    return response;
  }
  std::string text;
  if (status == 400) {
    // Read here rather than in HandleErrorResponse, because the text is searched first and the
    // body can be read only once.
    std::string error_body = ReadErrorBody(resp);
    TLOG("Claude API 400 Error Response:\n{}", logger::Body(error_body));
    // A 400 that mentions Cloudflare in any letter case is returned as a rate limit error with a
    // 60 second wait and is_429 set, so callers can handle it like a real 429.
    if (Lower(error_body).find("cloudflare") != std::string::npos) {
      SendError(callback, "Cloudflare rate limit detected (400 Bad Request). Please wait before trying again.");
      return Fail(rate_limiter::ToError({.model = model_, .wait_time = 60s, .is_429 = true}));
    }
    std::string outer, inner;
    if (ParseErrorBody(error_body, outer, inner) && !inner.empty()) {
      text = fmt::format("Claude API error: {}", inner);
    } else {
      text = fmt::format("Bad request (400): {}", error_body);
    }
  } else {
    text = HandleErrorResponse(resp);
  }
  // The callback gets a copy; the text is moved out only afterwards, so these two lines must keep
  // their order.
  SendError(callback, text);
  return Fail(std::move(text));
}

// The unstreamed request. There is no callback, so every failure reaches the caller through the
// result alone, and each non-200 status, 400 included, goes through HandleErrorResponse.
Result<MessageResponse> Client::SendRequest(const Context& ctx, const std::vector<Message>& messages) {
  std::string request_id = RequestID();
  std::string body = PrepareRequest(messages, false);
  if (logger_) {
    if (auto st = logger_->LogRequest(request_id, model_, body); !st) TLOG("Error logging request: {}", st.error());
  }
  http::Request request = CreateHTTPRequest(std::move(body), false);
  int estimate = EstimateMessageTokens(messages);
  auto& limiter = Limiter();
  int buffered = limiter.AddSafetyBufferToTokens(estimate);
  if (auto st = limiter.PreemptRateLimitsWithDepth(model_, buffered, 0); !st) {
    return Fail(Wrap(st.error(), "rate limited"));
  }
  auto answer = Exchange(ctx, request, estimate);
  if (!answer) return Fail(Wrap(answer.error(), "request failed (may be rate limited)"));
  http::Response& resp = **answer;
  if (resp.status() != 200) return Fail(HandleErrorResponse(resp));
  std::string raw;
  // Unlike an error body, a partly read answer is useless because its JSON would be cut short, so
  // a failed read ends the request.
  if (auto st = resp.ReadAll(raw, http::kMaxLineBytes); !st) {
    return Fail(Wrap(st.error(), "error reading response body"));
  }
  MessageResponse response;
  auto json = ParseJson(raw);
  // Bad JSON and a wrong record shape are joined into one status, so the raw body is logged in
  // both cases.
  Status decoded = json ? aiclient::FromJson(*json, response) : Status(Fail(json.error()));
  if (!decoded) {
    TLOG("Failed to parse Claude response. Raw body:\n{}", logger::Body(raw));
    return Fail(Wrap(decoded.error(), "error decoding response"));
  }
  if (logger_) {
    if (auto st = logger_->LogResponse(request_id, response, raw); !st) TLOG("Error logging response: {}", st.error());
  }
  CheckForToolCalls(response);
  limiter.UpdateTokenUsage(model_, response.usage.input_tokens, response.usage.output_tokens);
  return response;
}

Result<MessageResponse> Client::SendMessageRequest(const Context& ctx, const std::string& text, int max_tokens) {
  // Puts the old limit back on every way out, exceptions included. `field` refers to max_tokens_
  // and `saved` copies it before the assignment below: with a limit of 4096 and a call asking for
  // 10, the body says 10 and the client is at 4096 again afterwards.
  struct Restore {
    int& field;
    int saved;
    ~Restore() { field = saved; }
  } restore{max_tokens_, max_tokens_};
  max_tokens_ = max_tokens;
  std::vector<Message> messages{Message{"user", std::vector<ContentBlock>{ContentBlock{.type = "text", .text = text}}}};
  return SendRequest(ctx, messages);
}

// Asks the service for its model list directly, without the rate limiter or the message logger.
Result<std::vector<ModelInfo>> Client::FetchModelsFromAPI(const Context& ctx) {
  http::Request req;
  req.url = options_.base_url + "/v1/models";
  req.headers = {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  req.connect_timeout = options_.connect_timeout;
  req.idle_timeout = options_.idle_timeout;
  auto answer = http_.Send(ctx, req);
  if (!answer) return Fail(Wrap(answer.error(), "error sending request"));
  http::Response& resp = **answer;
  if (resp.status() != 200) return Fail(HandleErrorResponse(resp));
  std::string body;
  if (auto st = resp.ReadAll(body, http::kMaxLineBytes); !st) {
    return Fail(Wrap(st.error(), "error reading response body"));
  }
  TLOG("API Call result: {}", logger::Body(body));
  std::vector<ModelInfo> models;
  auto json = ParseJson(body);
  // `st` carries the first failure through the steps below. One bad entry ends the loop and fails
  // the whole call, so a partial list is never returned.
  Status st = json ? Ok() : Status(Fail(json.error()));
  if (st) {
    FieldReader r(*json);
    bool has_more = false;
    std::string first, last;
    r.Bool("has_more", has_more).String("first_id", first).String("last_id", last);
    if (const Json* data = r.Array("data")) {
      for (const auto& item : *data) {
        ModelInfo m;
        if (st = FromJson(item, m); !st) break;
        models.push_back(std::move(m));
      }
    }
    if (st) st = r.status();
    // An array, string or number at the top is refused here. A null is not, but with no entries it
    // ends at the empty list error.
    if (st && !json->is_object() && !json->is_null()) st = Fail("models response is not an object");
  }
  if (!st) return Fail(Wrap(st.error(), "error parsing models response"));
  // Success therefore means at least one model.
  if (models.empty()) return Fail("API returned empty models list");
  return models;
}

// A user item always becomes exactly one message. Any other role is treated as the assistant's and
// may become none, one or several.
std::vector<Message> ToClaudeAPIMessages(const std::string& role, const aiclient::ContentBlocks& blocks) {
  if (role == "user") return {Message{"user", UserMessagesToClaudeMessages(blocks)}};
  return AssistantBlocksToClaudeMessages(blocks);
}

std::vector<Message> MessageHistoryToClaudeMessages(const std::vector<aiclient::MessageHistoryItem>& history) {
  std::vector<Message> out;
  for (const auto& item : history) {
    for (auto& m : ToClaudeAPIMessages(item.role, item.content_blocks)) out.push_back(std::move(m));
  }
  // The optimizer runs once over the complete list, since it needs the messages after the
  // assistant items have been split.
  return convo::history::OptimizeClaudeMessages(std::move(out));
}

// A rough count of four bytes per token, with 50 for the request and 4 for each message. One user
// message with a 400 byte text gives 50 + 4 + 100 = 154. The division is done per block, so a text
// under four bytes adds nothing.
int EstimateMessageTokens(const std::vector<Message>& messages) {
  int total = 50;
  for (const auto& m : messages) {
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content)) {
      total += 4;
      for (const auto& b : *blocks) {
        if (b.type == "text") total += static_cast<int>(b.text.size() / 4);
        // An image counts as a flat 150, whatever the size of its data.
        if (b.type == "image" && b.source) total += 150;
      }
    } else if (const auto* j = std::get_if<Json>(&m.content); j != nullptr && j->is_string()) {
      total += static_cast<int>(j->get_ref<const std::string&>().size() / 4) + 4;
    } else {
      // Block records have no text field to measure, so their JSON form is estimated instead.
      total += rate_limiter::EstimateJSONTokenCount(aiclient::ToJson(m.content)) + 4;
    }
  }
  return total;
}

}  // namespace tolvar::claude_api
