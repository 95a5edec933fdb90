/*
 * Talks to an Ollama server over HTTP: chat requests go to /api/chat and the model list comes from
 * /api/tags. Both streaming entry points convert their own message form into wire JSON, then share
 * Stream, which adds the tools, sends through DoRequest and lets HandleStreamingResponse turn the
 * lines into callbacks and one final answer. SendMessageRequest uses the same conversion and
 * DoRequest but reads a single JSON body. System prompts and tools are kept in the client and go
 * into later requests, so they must be set before sending. Failures come back as Result errors
 * with a prefix naming the step.
 */
#include "pkg/ollama_api/client.h"

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"
#include "pkg/utils/json_fields.h"
#include "platform/unicode/unicode.h"

namespace tolvar::ollama_api {
namespace {

using aiclient::ContentBlock;
using aiclient::MessageResponse;
using aiclient::StreamingCallbackData;
using aiclient::Usage;

// Nanoseconds since the clock's epoch as text, used to tell logged requests apart.
std::string NowNanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A tool's input as the object the wire wants; anything else goes as {}.
Json ToArguments(const Json& input) {
  // A null input is an ordinary call without arguments and becomes {} silently; a string, number
  // or array also becomes {}, but is logged because its value is lost.
  if (input.is_object()) return input;
  if (!input.is_null()) {
    TLOG("Ollama API: Failed to convert tool input to map: cannot unmarshal {} into an object",
         JsonKindName(input));
  }
  return Json::object();
}

Json WireCall(const std::string& name, const Json& input) {
  return Json{{"function", {{"name", name}, {"arguments", ToArguments(input)}}}};
}

// Builds one wire message. "content" is present even when empty, as in an assistant message that
// holds only tool calls, while "images" and "tool_calls" are left out when there are none.
Json WireMessage(const std::string& role, std::string content, const std::vector<std::string>& images = {},
                 const Json& calls = Json::array()) {
  Json m{{"role", role}, {"content", std::move(content)}};
  if (!images.empty()) m["images"] = images;
  if (!calls.empty()) m["tool_calls"] = calls;
  return m;
}

// Both converters start from this list, so the system prompts come before the conversation, in the
// order they were added.
Json SystemMessages(const std::vector<std::string>& prompts) {
  Json out = Json::array();
  for (const auto& p : prompts) out.push_back(WireMessage("system", p));
  return out;
}

// One stream line, or the whole non-streamed answer.
struct ChatResponse {
  std::string model;
  std::string role;
  std::string content;
  Json tool_calls = Json::array();  // [{"function": {"name", "arguments"}}]
  bool done = false;
  int prompt_eval_count = 0;
  int eval_count = 0;
};

// Checks types while copying fields, so a wrongly typed value becomes an error instead of an
// exception. The field readers collect their first failure in status(), which is why each level
// passes its status up to the one above and the outermost is tested before the result is used.
Result<ChatResponse> DecodeChatResponse(const Json& json) {
  if (!json.is_object()) return Failf("cannot unmarshal {} into value of type ChatResponse", JsonKindName(json));
  ChatResponse r;
  JsonFields f(json, "ChatResponse");
  f.Str("model", r.model).Bool("done", r.done);
  f.Int("prompt_eval_count", r.prompt_eval_count).Int("eval_count", r.eval_count);
  f.Field("message", [&](const Json& m) {
    JsonFields g(m, "Message");
    g.Str("role", r.role).Str("content", r.content);
    g.Field("tool_calls", [&](const Json& calls) -> Status {
      if (!calls.is_array()) return Failf("cannot unmarshal {} into field Message.tool_calls", JsonKindName(calls));
      for (const auto& call : calls) {
        std::string name;
        Json args = Json::object();
        JsonFields c(call, "ToolCall");
        c.Field("function", [&](const Json& fn) -> Status {
          JsonFields h(fn, "FunctionCall");
          h.Str("name", name);
          // The name must have been read without error before the arguments are looked at.
          if (auto st = h.status(); !st) return st;
          // Missing or null arguments keep the empty object set above, so a call without
          // parameters is valid; any other non-object fails the whole answer.
          if (auto a = fn.find("arguments"); a != fn.end() && !a->is_null()) {
            if (!a->is_object()) return Failf("cannot unmarshal {} into field FunctionCall.arguments",
                                              JsonKindName(*a));
            args = *a;
          }
          return Ok();
        });
        if (auto st = c.status(); !st) return st;
        // Stored flat as {"name", "arguments"}, without a "function" level;
        // HandleStreamingResponse reads these two keys directly.
        r.tool_calls.push_back(Json{{"name", std::move(name)}, {"arguments", std::move(args)}});
      }
      return Ok();
    });
    return g.status();
  });
  if (!f.status()) return Fail(f.status().error());
  return r;
}

Result<ChatResponse> ParseChatResponse(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  return DecodeChatResponse(*json);
}

// The text of an "error" member, empty when there is none.
std::string ErrorText(const Json& json) {
  if (!json.is_object()) return {};
  auto it = json.find("error");
  if (it == json.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A body that is not JSON, such as a proxy's HTML page, gives an empty string, and DoRequest then
// reports the status and the raw body instead.
std::string BodyErrorText(std::string_view text) {
  auto json = ParseJson(text);
  return json ? ErrorText(*json) : std::string();
}

constexpr char kCutStream[] =
    "error reading stream: the answer was cut off: Ollama closed the stream before its \"done\" line";

// Reads one JSON object per line until the one marked done. The callback gets "start", then
// "chunk" and "tool_calls" as they arrive, and "complete" only after the done line. An error
// return skips "complete", so a caller may already have shown part of an answer that then fails;
// the result value is what tells success.
Result<MessageResponse> HandleStreamingResponse(const Context& ctx, http::Response& body,
                                                const aiclient::StreamingCallback& callback) {
  callback(StreamingCallbackData{.type = "start"});
  std::string text;
  std::string model;
  std::vector<aiclient::ToolCall> calls;
  Usage usage;
  for (;;) {
    // Checked before each line, so a cancelled request ends with the context's own error and not
    // with a read error.
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto next = body.ReadLine();
    if (!next) return Fail(Wrap(next.error(), "error reading stream"));
    // Bytes after the last line feed are not a record. A stream that stops
    // before its "done" line is a cut answer, however cleanly it closed.
    if (!*next || body.LastLineUnterminated()) return Fail(kCutStream);
    // A server that fails mid-answer says so on a line of its own; that
    // fails the request rather than pass for an empty piece.
    // A blank line carries nothing; any other line that cannot be read
    // fails the answer rather than leave a gap in it.
    if (unicode::TrimAsciiSpace(**next).empty()) continue;
    auto json = ParseJsonKeepingText(**next);
    if (!json) {
      // A line nested past the cap is refused as such.
      if (json.error().message().starts_with("JSON nested deeper than")) {
        return Fail(Wrap(json.error(), "error reading stream"));
      }
      return Fail(Wrap(json.error(), "error reading stream: Ollama sent a line that cannot be read"));
    }
    // Tested before decoding, because an error line need not look like a chat answer and would
    // otherwise pass as an empty piece.
    if (std::string err = ErrorText(*json); !err.empty()) return Failf("ollama error: {}", err);
    auto line = DecodeChatResponse(*json);
    if (!line) return Fail(Wrap(line.error(), "error reading stream: Ollama sent a line that cannot be read"));
    // A line without a model name keeps the last one seen, so chunks and the final answer still
    // carry it.
    if (!line->model.empty()) model = line->model;
    if (!line->content.empty()) {
      text += line->content;
      callback(StreamingCallbackData{.type = "chunk", .content = line->content, .model = model});
    }
    if (!line->tool_calls.empty()) {
      TLOG("Ollama API: Received {} tool calls in streaming response", line->tool_calls.size());
      std::vector<aiclient::ToolCall> these;
      for (auto& c : line->tool_calls) {
        // The wire calls have no id here, so one is made from the count over the whole answer, not
        // over the line. Two calls on one line get tool_0 and tool_1, and a call on a later line
        // gets tool_2.
        aiclient::ToolCall call{.id = fmt::format("tool_{}", calls.size()),
                                .type = "function",
                                .name = c["name"].get<std::string>(),
                                .input = std::move(c["arguments"])};
        TLOG("Ollama API: Tool call - Name: {}, Arguments: {}", call.name, FormatValue(call.input));
        // Copied here first and moved into the callback's list after; the other order would leave
        // an empty call in the final answer.
        calls.push_back(call);
        these.push_back(std::move(call));
      }
      callback(StreamingCallbackData{.type = "tool_calls", .tool_calls = std::move(these)});
    }
    // Tested last because the done line may itself carry text or tool calls. The token counts are
    // taken from this line alone.
    if (line->done) {
      usage = Usage{line->prompt_eval_count, line->eval_count};
      TLOG("Ollama API: Stream complete - Input tokens: {}, Output tokens: {}", usage.input_tokens,
           usage.output_tokens);
      break;
    }
  }
  callback(StreamingCallbackData{.type = "complete", .model = model, .usage = usage});
  MessageResponse response{.model = model, .role = "assistant", .usage = usage};
  // The text block comes first and is present even when the answer has only tool calls; then each
  // call gets a "tool_use" block of its own.
  response.content.push_back(ContentBlock{.type = "text", .text = std::move(text)});
  for (auto& call : calls) response.content.push_back(ContentBlock{.type = "tool_use", .tool_calls = {std::move(call)}});
  return response;
}

void LogMessages(const Json& messages) {
  TLOG("Ollama API: Number of messages: {}", messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    TLOG("Ollama API: Message {} - Role: {}, Content length: {}", i, messages[i]["role"].get<std::string>(),
         messages[i]["content"].get_ref<const std::string&>().size());
  }
}

// Names the held alternative for the log line about skipped messages. std::get throws when the
// variant holds something other than Json, so each further alternative needs its own test above
// it.
std::string TypeName(const aiclient::MessageContent& content) {
  if (std::holds_alternative<aiclient::ContentBlocks>(content)) return "aiclient.ContentBlocks";
  if (std::holds_alternative<aiclient::BlockRecords>(content)) return "aiclient.BlockRecords";
  if (std::holds_alternative<std::vector<ContentBlock>>(content)) return "[]aiclient.ContentBlock";
  return std::string(JsonKindName(std::get<Json>(content)));
}

}  // namespace

// An empty base URL falls back to the local default. The paths are appended directly to the URL,
// so it is expected without a trailing slash.
Client::Client(ClientOptions options, std::shared_ptr<aiclient::MessageLogger> logger)
    : base_url_(options.base_url.empty() ? std::string(kDefaultBaseURL) : std::move(options.base_url)),
      model_(std::move(options.model)),
      timeout_(options.timeout),
      logger_(std::move(logger)) {}

void Client::AddSystemMessage(const std::string& text) { system_messages_.push_back(text); }

// Replaces the whole tool list, unlike AddSystemMessage, which appends. An empty list makes later
// requests go without "tools".
void Client::WithTools(std::vector<tool_call::LLMToolDefinition> tools) { tools_ = std::move(tools); }

// One history item may become several wire messages, because a tool result is a message of its own
// with role "tool". Blocks are gathered until such a result or the end of the item and then sent
// out together. A user item with "hi", a result "42" and "ok" becomes user "hi", tool "42", user
// "ok".
Json Client::ConvertMessageHistory(const std::vector<aiclient::MessageHistoryItem>& history) const {
  Json out = SystemMessages(system_messages_);
  for (const auto& item : history) {
    const bool assistant = item.role == "assistant";
    std::vector<std::string> texts;
    std::vector<std::string> images;
    Json calls = Json::array();
    // Writes what has been gathered as one message and resets it. Doing nothing when all three
    // lists are empty keeps results in a row from putting empty messages between them.
    auto emit = [&] {
      if (texts.empty() && images.empty() && calls.empty()) return;
      out.push_back(WireMessage(item.role, Join(texts, " "), images, calls));
      texts.clear();
      images.clear();
      calls = Json::array();
    };
    for (const auto& block : item.content_blocks.content) {
      if (const auto* t = std::get_if<aiclient::TextContent>(&block)) {
        if (!t->text.empty()) texts.push_back(t->text);
      } else if (std::holds_alternative<aiclient::DocumentContent>(block)) {
        texts.push_back("[Document content]");
      } else if (const auto* img = std::get_if<aiclient::ImageContent>(&block)) {
        // Only inline base64 data can go into the message; an image with another kind of source is
        // left out.
        if (img->source.type == "base64") {
          images.push_back(img->source.data);
          TLOG("Ollama API: Added image attachment ({})", img->source.media_type);
        }
      } else if (const auto* u = std::get_if<aiclient::ToolUseContent>(&block)) {
        // Tool calls count only in assistant items; in any other role they are dropped.
        if (assistant) calls.push_back(WireCall(u->name, u->input));
      } else if (const auto* r = std::get_if<aiclient::ToolResultContent>(&block)) {
        // Flushing first keeps the order: text before a result stays before it on the wire.
        emit();
        out.push_back(WireMessage("tool", r->is_error ? "Error: " + r->content : r->content));
      }
    }
    emit();
  }
  return out;
}

// Converts the block form used by SendStreamingRequest and SendMessageRequest. It differs from
// ConvertMessageHistory in joining texts with line feeds and in sending tool results as JSON
// objects. A message with nothing to send produces no wire message.
Json Client::ConvertMessages(const std::vector<aiclient::Message>& messages) const {
  Json out = SystemMessages(system_messages_);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& msg = messages[i];
    // Plain string content goes out unchanged, and an empty string is dropped. Json of another
    // kind falls through and is logged as unknown content.
    if (const auto* j = std::get_if<Json>(&msg.content); j != nullptr && j->is_string()) {
      if (!j->get_ref<const std::string&>().empty()) out.push_back(WireMessage(msg.role, j->get<std::string>()));
      continue;
    }
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&msg.content);
    if (blocks == nullptr) {
      TLOG("Ollama API: Skipping unknown content type in message {}: {}", i, TypeName(msg.content));
      continue;
    }
    std::vector<std::string> texts;
    Json calls = Json::array();
    for (const auto& b : *blocks) {
      if (b.type == "text") {
        if (!b.text.empty()) texts.push_back(b.text);
      } else if (b.type == "tool_use" && msg.role == "assistant") {
        for (const auto& c : b.tool_calls) calls.push_back(WireCall(c.name, c.input));
      } else if (b.type == "tool_result" && msg.role == "user") {
        // Text gathered before a result is sent first, so it keeps its place; text after the
        // result goes out at the end of the message.
        if (!texts.empty()) {
          out.push_back(WireMessage("user", Join(texts, "\n")));
          texts.clear();
        }
        std::string content;
        // Content whose first non-blank character is "{" is taken as an object already and passed
        // on unparsed. Other text is wrapped: 42 becomes {"result": "42"}, and with is_error set,
        // a text "no file" becomes {"error": true, "error_message": "no file"}.
        if (unicode::TrimAsciiSpace(b.content).starts_with("{")) {
          content = b.content;
        } else if (b.is_error) {
          content = DumpJson(Json{{"error", true}, {"error_message", b.content}});
        } else {
          content = DumpJson(Json{{"result", b.content}});
        }
        out.push_back(WireMessage("tool", std::move(content)));
      }
    }
    std::string text = Join(texts, "\n");
    // Calls are sent together with the joined text, so an assistant message with calls but no text
    // still goes out, with empty content.
    if (!text.empty() || !calls.empty()) out.push_back(WireMessage(msg.role, std::move(text), {}, calls));
  }
  return out;
}

// Returns a response only for status 200, with its body still unread, so the caller picks
// line-wise or whole reading. The two time limits are separate: Stream passes an idle timeout,
// SendMessageRequest a context with a deadline.
Result<std::unique_ptr<http::Response>> Client::DoRequest(const Context& exchange, const Json& request,
                                                         std::chrono::milliseconds idle_timeout) {
  std::string url = base_url_ + "/api/chat";
  std::string body = DumpJson(request);
  TLOG("Ollama API: Making request to {}", url);
  TLOG("Ollama API: Request body: {}", body);
  // A failure to log is ignored on purpose, so it cannot stop the request. This has to come before
  // the body is moved into the request below.
  if (logger_) (void)logger_->LogRequest("ollama-" + NowNanos(), model_, body);

  http::Request req{.method = "POST",
                    .url = std::move(url),
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body)};
  if (idle_timeout.count() > 0) {
    req.idle_timeout = idle_timeout;
    req.peer = "Ollama";
  }
  auto resp = http_.Send(exchange, req);
  if (!resp) return Fail(Wrap(resp.error(), "failed to make request"));
  if ((*resp)->status() != 200) {
    std::string err_body;
    (void)(*resp)->ReadAll(err_body, http::kMaxErrorBodyBytes);  // what arrived, up to the cap
    // The server's own message is preferred; without one, the status and the raw text are
    // reported.
    if (std::string err = BodyErrorText(err_body); !err.empty()) return Failf("ollama error: {}", err);
    return Failf("ollama request failed with status {}: {}", (*resp)->status(), err_body);
  }
  return resp;
}

// Shared end of both streaming calls. It takes the finished wire messages by value, logs their
// sizes and then moves them into the request.
Result<MessageResponse> Client::Stream(const Context& ctx, Json messages,
                                       const aiclient::StreamingCallback& callback) {
  LogMessages(messages);
  Json request{{"model", model_}, {"messages", std::move(messages)}};
  if (!tools_.empty()) {
    TLOG("Ollama API: Converting {} MCP tools to Ollama format", tools_.size());
    Json tools = Json::array();
    for (const auto& t : tools_) {
      TLOG("Ollama API: Tool '{}' - Description: {}", t.name, t.description);
      std::string schema = DumpJson(t.input_schema, 2);
      // Indents each line after the first by two more spaces for the log. With a line feed at 1,
      // the spaces go in at 2 and the search resumes at 4, just past them. Only this text copy
      // changes; the request gets the schema itself.
      for (auto pos = schema.find('\n'); pos != std::string::npos; pos = schema.find('\n', pos + 3)) {
        schema.insert(pos + 1, "  ");
      }
      TLOG("Ollama API: Tool '{}' - Parameters: {}", t.name, schema);
      tools.push_back(Json{{"type", "function"},
                           {"function", {{"name", t.name}, {"description", t.description},
                                         {"parameters", t.input_schema}}}});
    }
    TLOG("Ollama API: Number of tools: {}", tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
      // Indexing tools_ with a position in tools works because the loop above adds exactly one
      // entry per tool, in order.
      TLOG("Ollama API: Tool {} - Name: {}, Type: {}", i, tools_[i].name, "function");
    }
    request["tools"] = std::move(tools);
  }
  request["stream"] = true;

  // A stream is bounded by its silence, not its length: a local model may
  // take minutes to load, and a long answer may stream for longer still.
  auto resp = DoRequest(ctx, request, timeout_);
  if (!resp) return Fail(resp.error());
  return HandleStreamingResponse(ctx, **resp, callback);
}

Result<MessageResponse> Client::SendStreamingRequestWithHistory(const Context& ctx,
                                                                const std::vector<aiclient::MessageHistoryItem>& history,
                                                                const aiclient::StreamingCallback& callback) {
  TLOG("Ollama API: Preparing streaming request with history for model {}", model_);
  return Stream(ctx, ConvertMessageHistory(history), callback);
}

Result<MessageResponse> Client::SendStreamingRequest(const Context& ctx, const std::vector<aiclient::Message>& messages,
                                                     const aiclient::StreamingCallback& callback) {
  TLOG("Ollama API: Preparing streaming request for model {}", model_);
  return Stream(ctx, ConvertMessages(messages), callback);
}

// Sends one user text with the system prompts and reads the answer as a single JSON document. The
// tools set with WithTools are not part of this request. With an empty text, the conversion yields
// no user message and just the system prompts go out.
Result<MessageResponse> Client::SendMessageRequest(const Context& ctx, const std::string& text, int max_tokens) {
  Json messages = ConvertMessages({aiclient::Message{.role = "user", .content = Json(text)}});
  Json request{{"model", model_}, {"messages", std::move(messages)}};
  // Zero or a negative limit leaves "options" out, so the server's own limit applies.
  if (max_tokens > 0) request["options"] = Json{{"num_predict", max_tokens}};
  request["stream"] = false;

  auto [exchange, cancel] = WithTimeout(ctx, timeout_);
  auto resp = DoRequest(exchange, request);
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  std::string body;
  auto read = (*resp)->ReadAll(body, http::kMaxLineBytes);
  // The exchange is cancelled only after the body has been read, since its deadline has to cover
  // the reading too; from here on only the local copy is used.
  cancel();
  if (!read) return Fail(Wrap(read.error(), "failed to decode response"));
  auto answer = ParseChatResponse(body);
  if (!answer) return Fail(Wrap(answer.error(), "failed to decode response"));
  MessageResponse response{.model = answer->model,
                           .role = answer->role,
                           .usage = Usage{answer->prompt_eval_count, answer->eval_count}};
  response.content.push_back(ContentBlock{.type = "text", .text = answer->content});
  return response;
}

// Fetches the server's models. One entry with a wrong type or an unreadable date fails the whole
// call, so a caller gets either the full list or an error, not a shortened list.
Result<std::vector<ModelInfo>> Client::ListModels(const Context& ctx) {
  auto [exchange, cancel] = WithTimeout(ctx, timeout_);
  http::Request req{.method = "GET", .url = base_url_ + "/api/tags", .headers = {}, .body = ""};
  auto resp = http_.Send(exchange, req);
  if (!resp) return Fail(Wrap(resp.error(), "failed to list models"));
  if ((*resp)->status() != 200) return Failf("failed to list models: status {}", (*resp)->status());
  std::string body;
  if (auto st = (*resp)->ReadAll(body, http::kMaxLineBytes); !st) {
    return Fail(Wrap(st.error(), "failed to decode model list"));
  }
  auto json = ParseJson(body);
  if (!json) return Fail(Wrap(json.error(), "failed to decode model list"));
  std::vector<ModelInfo> models;
  JsonFields top(*json, "ModelListResponse");
  // The lambdas write into models and m by reference, and an error returned inside them ends up in
  // top.status(), which is tested after the walk.
  top.Field("models", [&](const Json& list) -> Status {
    if (!list.is_array()) return Failf("cannot unmarshal {} into field ModelListResponse.models", JsonKindName(list));
    for (const auto& item : list) {
      ModelInfo m;
      std::string modified;
      JsonFields f(item, "ModelInfo");
      f.Str("name", m.name).Str("model", m.model).Str("modified_at", modified).Int64("size", m.size);
      f.Str("digest", m.digest);
      f.Field("details", [&](const Json& d) {
        JsonFields g(d, "ModelDetails");
        g.Str("parent_model", m.details.parent_model).Str("format", m.details.format);
        g.Str("family", m.details.family).Str("parameter_size", m.details.parameter_size);
        g.Str("quantization_level", m.details.quantization_level);
        // Families need a reader of their own because each element is checked to be a string
        // before it is taken.
        g.Field("families", [&](const Json& fam) -> Status {
          if (!fam.is_array()) return Fail("cannot unmarshal families");
          for (const auto& x : fam) {
            if (!x.is_string()) return Fail("cannot unmarshal a family name");
            m.details.families.push_back(x.get<std::string>());
          }
          return Ok();
        });
        return g.status();
      });
      if (auto st = f.status(); !st) return st;
      // A missing or empty date leaves the default timestamp; a date that is present has to parse
      // as RFC 3339.
      if (!modified.empty()) {
        auto t = ParseRFC3339(modified);
        if (!t) return Fail(t.error());
        m.modified_at = *t;
      }
      models.push_back(std::move(m));
    }
    return Ok();
  });
  if (!top.status()) return Fail(Wrap(top.status().error(), "failed to decode model list"));
  return models;
}

}  // namespace tolvar::ollama_api
