/*
 * Turns a conversation into a Chat Completions request, sends it, and rebuilds the streamed answer
 * while reporting it piece by piece. SendMessageRequest and SendStreamingRequest both funnel into
 * SendStreamingRequestWithHistory, which converts the history, builds the JSON body, sends it and
 * hands a 200 response to ReadStream. ReadStream parses each data line into a Chunk, gathers text
 * and tool-call fragments, and assembles the final message at [DONE]. System prompts, tools,
 * temperature and logger are kept in the client and read at each send, so they must be set before
 * it. FetchModelsFromAPI is a separate, plain exchange that shares only the headers, the key
 * scrubbing and the options.
 */
#include "pkg/openai_api/client.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/openai_api/catalogue.h"
#include "pkg/utils/json_fields.h"
#include "platform/unicode/unicode.h"

namespace tolvar::openai_api {
namespace {

using aiclient::ContentBlock;
using aiclient::MessageResponse;
using aiclient::StreamingCallbackData;
using aiclient::Usage;

// The wall clock in nanoseconds as decimal digits. It serves as the id that ties a logged request
// to its logged response.
std::string NowNanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

// Packs the image into the request itself as a data URL. With media type "image/png" and data
// "iVBOR" the url becomes "data:image/png;base64,iVBOR"; an empty media type counts as JPEG.
Json ImagePart(const aiclient::FileSource& source) {
  std::string media = source.media_type.empty() ? "image/jpeg" : source.media_type;
  return Json{{"type", "image_url"},
              {"image_url", {{"url", fmt::format("data:{};base64,{}", media, source.data)}, {"detail", "auto"}}}};
}

// One history item: its own message (unless it holds only tool results)
// followed by one "tool" message per tool result.
void ConvertItem(const aiclient::MessageHistoryItem& item, Json& out) {
  const auto& blocks = item.content_blocks.content;
  // Results are collected here and not written to `out` at once, because they have to follow the
  // item's own message, which is built later.
  Json tool_messages = Json::array();
  bool has_tool_use = false;
  bool has_tool_result = false;
  int text_blocks = 0;
  for (const auto& block : blocks) {
    if (const auto* r = std::get_if<aiclient::ToolResultContent>(&block)) {
      has_tool_result = true;
      tool_messages.push_back(Json{{"role", "tool"},
                                   {"content", r->is_error ? fmt::format("Error: {}", r->content) : r->content},
                                   {"tool_call_id", r->tool_use_id}});
    } else if (std::holds_alternative<aiclient::ToolUseContent>(block)) {
      has_tool_use = true;
    } else if (std::holds_alternative<aiclient::TextContent>(block)) {
      ++text_blocks;
    }
  }
  // Each result block added exactly one tool message, so equal sizes mean the item held nothing
  // else. Writing a message of its own here would put an extra one with null content before the
  // results.
  if (tool_messages.size() == blocks.size()) {
    for (auto& m : tool_messages) out.push_back(std::move(m));
    return;
  }

  Json content;  // null unless one of the forms below applies
  // A lone text block goes out as a plain string; the array of parts is kept for items that mix
  // text and images.
  if (blocks.size() == 1 && text_blocks == 1) {
    content = std::get<aiclient::TextContent>(blocks[0]).text;
  } else if (has_tool_use) {
    // Beside tool calls the text has to be one string. The blocks are joined without a separator,
    // so "Let me look. " and "Now." give "Let me look. Now.".
    std::string text;
    for (const auto& block : blocks) {
      if (const auto* t = std::get_if<aiclient::TextContent>(&block)) text += t->text;
    }
    if (!text.empty()) content = std::move(text);
  } else if (!has_tool_result) {
    // Blocks that are neither text nor image add no part. An item holding just a document
    // therefore ends with an empty array, and its content stays null.
    Json parts = Json::array();
    for (const auto& block : blocks) {
      if (const auto* t = std::get_if<aiclient::TextContent>(&block)) {
        Json part{{"type", "text"}};
        if (!t->text.empty()) part["text"] = t->text;
        parts.push_back(std::move(part));
      } else if (const auto* img = std::get_if<aiclient::ImageContent>(&block)) {
        parts.push_back(ImagePart(img->source));
      }
    }
    if (!parts.empty()) content = std::move(parts);
  }

  Json message{{"role", item.role}, {"content", std::move(content)}};
  if (has_tool_use) {
    Json calls = Json::array();
    for (const auto& block : blocks) {
      if (const auto* u = std::get_if<aiclient::ToolUseContent>(&block)) {
        // The API takes the arguments as a string holding JSON, not as a nested object, so the
        // input is dumped first: {"path":"/a"} is sent as "{\"path\":\"/a\"}".
        calls.push_back(Json{{"id", u->id},
                             {"type", "function"},
                             {"function", {{"name", u->name}, {"arguments", DumpJson(u->input)}}}});
      }
    }
    message["tool_calls"] = std::move(calls);
  }
  // The message with the calls goes first and the results after it, since the API accepts a "tool"
  // message only as an answer to a preceding call with the same id.
  out.push_back(std::move(message));
  for (auto& m : tool_messages) out.push_back(std::move(m));
}

// The parts of one stream chunk the reader uses.
struct Fragment {
  // Tells which call the fragment belongs to when several calls arrive interleaved; ReadStream
  // merges by it.
  int index = 0;
  std::string id, type, name, arguments;
};
// The new text, call fragments and finish reason of one choice in one chunk, not the sums so far.
// An empty string stands for a field that brought nothing.
struct Choice {
  std::string content;
  std::vector<Fragment> tool_calls;
  std::string finish_reason;
};
struct Chunk {
  std::string model;
  std::vector<Choice> choices;
  // Unset unless the chunk carried usage that could be read, so ReadStream can tell a missing
  // count from a count of zero.
  std::optional<Usage> usage;
};

// The nested function object writes its name and arguments straight into the same flat Fragment.
// Its status is handed back through the field callback, so that a bad inner field fails the
// fragment.
Status ReadFragment(const Json& v, Fragment& f) {
  JsonFields r(v, "ToolCall");
  r.Int("index", f.index).Str("id", f.id).Str("type", f.type);
  r.Field("function", [&](const Json& fn) {
    JsonFields g(fn, "FunctionCall");
    g.Str("name", f.name).Str("arguments", f.arguments);
    return g.status();
  });
  return r.status();
}

Status ReadChoice(const Json& v, Choice& c) {
  JsonFields r(v, "StreamChoice");
  r.Str("finish_reason", c.finish_reason);
  r.Field("delta", [&](const Json& d) {
    JsonFields g(d, "Delta");
    g.Str("content", c.content);
    g.Field("tool_calls", [&](const Json& calls) -> Status {
      // A wrong kind is reported as an error and not passed over, because skipped fragments would
      // leave holes in a call's arguments.
      if (!calls.is_array()) return Failf("cannot unmarshal {} into field Delta.tool_calls", JsonKindName(calls));
      for (const auto& call : calls) {
        Fragment f;
        if (auto st = ReadFragment(call, f); !st) return st;
        c.tool_calls.push_back(std::move(f));
      }
      return Ok();
    });
    return g.status();
  });
  return r.status();
}

// Reads one payload, the text after "data: ". Any field of the wrong kind fails the whole chunk,
// and ReadStream then fails the answer; broken characters inside strings do not, they come through
// as U+FFFD.
Result<Chunk> ParseChunk(std::string_view payload) {
  auto json = ParseJsonKeepingText(payload);
  if (!json) return Fail(json.error());
  Chunk chunk;
  JsonFields r(*json, "StreamingChunk");
  r.Str("model", chunk.model);
  r.Field("choices", [&](const Json& choices) -> Status {
    if (!choices.is_array()) return Failf("cannot unmarshal {} into choices", JsonKindName(choices));
    for (const auto& item : choices) {
      Choice c;
      if (auto st = ReadChoice(item, c); !st) return st;
      chunk.choices.push_back(std::move(c));
    }
    return Ok();
  });
  r.Field("usage", [&](const Json& u) {
    Usage usage;
    JsonFields g(u, "Usage");
    g.Int("prompt_tokens", usage.input_tokens).Int("completion_tokens", usage.output_tokens);
    // The counts are read into a local first and published when both succeeded, so a half-read
    // usage never reaches the chunk.
    if (g.status()) chunk.usage = usage;
    return g.status();
  });
  if (!r.status()) return Fail(r.status().error());
  return chunk;
}

// Translates two finish reasons into the words the rest of the client interface uses, "length" to
// "max_tokens" and "tool_calls" to "tool_use". Others, such as "stop", and an empty one pass
// through unchanged.
std::string MapStopReason(const std::string& finish_reason) {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls") return "tool_use";
  return finish_reason;
}

// Reads the event stream into the final answer, reporting it as it arrives.
// `ctx` is the caller's: its end stops the reading between lines.
Result<MessageResponse> ReadStream(const Context& ctx, http::Response& body,
                                   const aiclient::StreamingCallback& callback, std::vector<std::string>* raw) {
  callback(StreamingCallbackData{.type = "start"});
  std::string text;
  std::string model;
  std::string finish_reason;
  std::optional<Usage> usage;
  // Keyed by the call's index, so the finished calls come out in index order even if their
  // fragments arrived mixed.
  std::map<int, Fragment> calls;
  for (;;) {
    // Checked before each read, so a callback that cancels the context stops the loop before the
    // next line. The context's own error is returned unwrapped.
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto next = body.ReadLine();
    if (!next) return Fail(Wrap(next.error(), "error reading stream"));
    // Only [DONE] ends an answer: a stream that closes before it is cut off.
    if (!*next) return Fail("error reading stream: the answer was cut off: OpenAI closed the stream before [DONE]");
    std::string_view line = unicode::TrimAsciiSpace(**next);
    // Blank separators, SSE comments and other event fields are passed over here. The prefix
    // "data: " is six characters long, which is what substr(6) cuts off.
    if (line.empty() || !line.starts_with("data: ")) continue;
    std::string_view payload = line.substr(6);
    if (payload == "[DONE]") break;
    // Stored after the [DONE] check, so the log holds the data lines without the end marker.
    if (raw != nullptr) raw->emplace_back(line);
    auto chunk = ParseChunk(payload);
    // A piece that cannot be read fails the answer rather than leave a gap in it.
    if (!chunk) return Fail(Wrap(chunk.error(), "error reading stream: OpenAI sent a chunk that cannot be read"));
    // The first model name seen is kept. It may be more exact than the one asked for, such as a
    // dated name for "gpt-4o".
    if (model.empty()) model = chunk->model;
    for (auto& choice : chunk->choices) {
      if (!choice.content.empty()) {
        text += choice.content;
        callback(StreamingCallbackData{.type = "chunk", .content = choice.content});
      }
      for (auto& f : choice.tool_calls) {
        // The first fragment of an index brings id, type and name and is stored whole; later ones
        // just extend the arguments. Pieces {"a" and :1} under index 0 become {"a":1}.
        auto [it, fresh] = calls.try_emplace(f.index, f);
        if (!fresh) it->second.arguments += f.arguments;
      }
      if (!choice.finish_reason.empty()) finish_reason = choice.finish_reason;
    }
    // Read outside the loop over choices, because the chunk that carries the usage has an empty
    // choices array.
    if (chunk->usage) usage = chunk->usage;
  }

  std::vector<aiclient::ToolCall> tool_calls;
  for (const auto& [index, f] : calls) {
    auto args = ParseJsonKeepingText(f.arguments);
    // Arguments can be parsed only now that they are complete. Text that is no JSON, or JSON that
    // is no object, is kept under "raw_arguments", so the input is an object either way and
    // nothing the model wrote is lost.
    Json input = args && args->is_object() ? std::move(*args) : Json{{"raw_arguments", f.arguments}};
    tool_calls.push_back(aiclient::ToolCall{.id = f.id, .type = f.type, .name = f.name, .input = std::move(input)});
  }
  // The calls are reported once, together and complete. This must come before the loop below,
  // which moves them out of the vector.
  if (!tool_calls.empty()) callback(StreamingCallbackData{.type = "tool_calls", .tool_calls = tool_calls});

  MessageResponse response;
  // The callback got the pieces untrimmed, but the final text loses its outer white space. Text of
  // white space alone adds no block.
  if (std::string_view trimmed = unicode::TrimAsciiSpace(text); !trimmed.empty()) {
    response.content.push_back(ContentBlock{.type = "text", .text = std::string(trimmed)});
  }
  for (auto& call : tool_calls) {
    response.content.push_back(ContentBlock{.type = "tool_use", .tool_calls = {std::move(call)}});
  }
  response.model = model;
  response.stop_reason = MapStopReason(finish_reason);
  // Without usage in the stream the response holds zero counts, while the "complete" record below
  // leaves its usage unset.
  response.usage = usage.value_or(Usage{});
  callback(StreamingCallbackData{.type = "complete", .model = model, .usage = usage});
  return response;
}

// The message of an error body, or the whole body when it is not one.
std::string ErrorMessage(const std::string& body) {
  // Looks for a string at error.message. A body such as {"error":{"type":"x"}} or plain text lacks
  // it and is returned as it came.
  auto json = ParseJson(body);
  if (json && json->is_object()) {
    auto err = json->find("error");
    if (err != json->end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
    }
  }
  return body;
}

// Whatever arrives of an error body, up to the cap.
std::string ReadErrorBody(http::Response& resp) {
  std::string body;
  (void)resp.ReadAll(body, http::kMaxErrorBodyBytes);
  return body;
}

}  // namespace

Client::Client(std::string api_key, std::string model, ClientOptions options)
    : api_key_(std::move(api_key)), model_(std::move(model)), options_(std::move(options)) {}

void Client::AddSystemMessage(const std::string& text) {
  if (!text.empty()) system_messages_.push_back(text);
}

void Client::WithTools(std::vector<tool_call::LLMToolDefinition> tools) { tools_ = std::move(tools); }

Client& Client::WithLogger(std::shared_ptr<aiclient::MessageLogger> logger) {
  logger_ = std::move(logger);
  return *this;
}

http::Headers Client::Headers() const {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key_}};
}

std::string Client::Scrub(std::string text) const {
  // An empty key would be found at every position, and the loop below would never end.
  if (api_key_.empty()) return text;
  for (auto pos = text.find(api_key_); pos != std::string::npos; pos = text.find(api_key_, pos)) {
    text.replace(pos, api_key_.size(), "[REDACTED]");
  }
  return text;
}

Result<Json> Client::ConvertHistory(const std::vector<aiclient::MessageHistoryItem>& history) const {
  Json messages = Json::array();
  if (!system_messages_.empty()) {
    // All prompts go into one message, parted by blank lines: "A" and "B" become "A\n\nB".
    std::string joined;
    for (const auto& m : system_messages_) {
      if (!joined.empty()) joined += "\n\n";
      joined += m;
    }
    auto info = GetModelInfo(model_);
    // Just a catalogue entry that rules system messages out, as that of o3-mini does, changes the
    // role to "user". A model missing from the catalogue gets "system".
    std::string role = info && !info->supports_system_messages ? "user" : "system";
    messages.push_back(Json{{"role", role}, {"content", joined}});
  }
  for (const auto& item : history) {
    if (!item.content_blocks.IsEmpty()) ConvertItem(item, messages);
  }
  return messages;
}

// The one path by which chat requests leave this client. `callback` runs on the calling thread
// during the stream; a failure before the stream begins returns without any record, and one in the
// middle leaves the records already delivered standing.
Result<aiclient::MessageResponse> Client::SendStreamingRequestWithHistory(
    const Context& ctx, const std::vector<aiclient::MessageHistoryItem>& history,
    const aiclient::StreamingCallback& callback) {
  std::string request_id = logger_ ? NowNanos() : std::string();
  auto messages = ConvertHistory(history);
  if (!messages) return Fail(Wrap(messages.error(), "failed to convert messages"));

  Json request{{"model", model_}, {"messages", std::move(*messages)}};
  if (temperature_ && *temperature_ != 0) request["temperature"] = *temperature_;
  request["stream"] = true;
  if (!tools_.empty()) {
    Json tools = Json::array();
    for (const auto& t : tools_) {
      // Description and parameters are left out when unset, so a tool with a name alone is sent as
      // {"name":"files_read_file"}.
      Json fn{{"name", t.name}};
      if (!t.description.empty()) fn["description"] = t.description;
      if (!t.input_schema.is_null()) fn["parameters"] = t.input_schema;
      tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
    }
    request["tools"] = std::move(tools);
    request["tool_choice"] = "auto";
  }
  // Without this option a stream carries no token counts, and the response's usage would stay
  // zero.
  request["stream_options"] = Json{{"include_usage", true}};
  std::string body = DumpJson(request);
  // Logged before the body is moved into the request below. A logger's failure is noted and the
  // request goes on.
  if (logger_) {
    if (auto st = logger_->LogRequest(request_id, model_, body); !st) TLOG("Error logging request: {}", st.error());
  }

  // A stream is bounded by its silence, not its length, so a long answer is
  // never cut off while it still arrives.
  http::Request req{.method = "POST",
                    .url = options_.base_url + "/v1/chat/completions",
                    .headers = Headers(),
                    .body = std::move(body),
                    .idle_timeout = options_.timeout,
                    .peer = "OpenAI"};
  auto resp = http_.Send(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "failed to send request"));
  http::Response& r = **resp;
  if (r.status() != 200) {
    // Scrubbed before anything else uses it, since an error about a bad key can quote the key, and
    // this text goes both to the log and to the caller.
    std::string err_body = Scrub(ReadErrorBody(r));
    TLOG("OpenAI Error Response (Status {}): {}", r.status(), err_body);
    return Fail(fmt::format("OpenAI API error: {}", ErrorMessage(err_body)));
  }

  std::vector<std::string> raw;
  auto result = ReadStream(ctx, r, callback, logger_ ? &raw : nullptr);
  // An answer that failed is returned here, so LogResponse sees whole answers alone.
  if (!result) return result;
  if (logger_) {
    std::string joined;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += raw[i];
    }
    if (auto st = logger_->LogResponse(request_id, *result, joined); !st) {
      TLOG("Error logging response: {}", st.error());
    }
  }
  return result;
}

Result<aiclient::MessageResponse> Client::SendStreamingRequest(const Context& ctx,
                                                               const std::vector<aiclient::Message>& messages,
                                                               const aiclient::StreamingCallback& callback) {
  std::vector<aiclient::MessageHistoryItem> history;
  history.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Messages may hold other kinds of content, but conversion needs blocks. The first misfit
    // fails the call by its index before anything is sent.
    const auto* blocks = std::get_if<aiclient::ContentBlocks>(&messages[i].content);
    if (blocks == nullptr) return Failf("failed to convert messages: message {} does not hold content blocks", i);
    history.push_back(aiclient::MessageHistoryItem{.role = messages[i].role, .content_blocks = *blocks});
  }
  return SendStreamingRequestWithHistory(ctx, history, callback);
}

Result<aiclient::MessageResponse> Client::SendMessageRequest(const Context& ctx, const std::string& prompt,
                                                             int /*max_tokens*/) {
  aiclient::ContentBlocks blocks;
  blocks.AddMessage(prompt);
  std::vector<aiclient::Message> messages{aiclient::Message{.role = "user", .content = std::move(blocks)}};
  std::optional<MessageResponse> answer;
  // Runs the full streaming path but keeps just the "complete" record. The returned model is the
  // client's own id, not the name the server reported.
  auto result = SendStreamingRequest(ctx, messages, [&](const StreamingCallbackData& d) {
    if (d.type == "complete") answer = MessageResponse{.model = model_};
  });
  if (!result) return Fail(result.error());
  return answer.value_or(MessageResponse{.model = model_});
}

Result<ModelsResponse> Client::FetchModelsFromAPI() {
  // The deadline spans both the send and the reading of the body, unlike the chat request, whose
  // timeout limits each silence. There is no caller context here, so the timeout is what ends a
  // stuck call.
  auto [exchange, cancel] = WithTimeout(Context::Background(), options_.timeout);
  http::Request req{.method = "GET", .url = options_.base_url + "/v1/models", .headers = Headers(), .body = ""};
  auto resp = http_.Send(exchange, req);
  if (!resp) return Fail(Wrap(resp.error(), "error sending request"));
  http::Response& r = **resp;
  if (r.status() != 200) {
    return Failf("OpenAI API error (status {}): {}", r.status(), Scrub(ReadErrorBody(r)));
  }
  std::string body;
  if (auto st = r.ReadAll(body, http::kMaxLineBytes); !st) return Fail(Wrap(st.error(), "error reading response body"));
  auto json = ParseJson(body);
  if (!json) return Fail(Wrap(json.error(), "error parsing models response"));
  ModelsResponse out;
  JsonFields f(*json, "ModelsResponse");
  f.Str("object", out.object);
  f.Field("data", [&](const Json& list) -> Status {
    if (!list.is_array()) return Failf("cannot unmarshal {} into field ModelsResponse.data", JsonKindName(list));
    for (const auto& item : list) {
      ModelData m;
      JsonFields g(item, "ModelData");
      g.Str("id", m.id).Str("object", m.object).Int64("created", m.created).Str("owned_by", m.owned_by);
      // One unreadable entry fails the whole list instead of being dropped from it.
      if (!g.status()) return g.status();
      out.data.push_back(std::move(m));
    }
    return Ok();
  });
  if (!f.status()) return Fail(Wrap(f.status().error(), "error parsing models response"));
  return out;
}

}  // namespace tolvar::openai_api
