/*
 * Writes the records of a turn as JSON by two routes that have to give the same bytes. The ToJson
 * functions build a Json tree, while AppendJson and AppendChunkJson write straight into a string,
 * using fixed text for the parts a plain record leaves empty. FrontendStreamer takes the direct
 * route into the emitter's buffer, and a receiver without its own EmitChunk gets an ordinary
 * record instead. A key added, dropped or moved in one route must change in the other, and in the
 * fixed texts too.
 */
#include "pkg/aiwrapper/aiwrapper.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "pkg/utils/json_text.h"

namespace tolvar::aiwrapper {

Json ToJson(const LLMRequestOptions& o) {
  Json j{{"message", o.message},
         {"file_paths", o.file_paths},
         {"context_contents", o.context_contents},
         {"markdown_response", o.markdown_response},
         {"project_id", o.project_id}};
  // The key is left out, not written as an empty list, when there are no tools. agent_depth is not
  // written at all.
  if (!o.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : o.tools) tools.push_back(ToJson(t));
    j["tools"] = std::move(tools);
  }
  return j;
}

Json ToJson(const Usage& u) { return Json{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}}; }

Json ToJson(const ToolUsage& u) {
  return Json{{"tool_id", u.tool_id},
              {"tool_name", u.tool_name},
              {"operation_type", u.operation_type},
              {"input_tokens", u.input_tokens},
              {"output_tokens", u.output_tokens}};
}

Json ToJson(const ToolResultContent& r) {
  Json j{{"type", r.type}, {"tool_use_id", r.tool_use_id}};
  // A default result therefore gives just the two keys above, both empty, which is the text
  // kNoToolResult holds.
  if (!r.content.empty()) j["content"] = r.content;
  if (r.is_error) j["is_error"] = true;
  return j;
}

Json ToJson(const StreamingCallbackData& d) {
  Json j{{"type", d.type}};
  if (!d.content.empty()) j["content"] = d.content;
  if (!d.model.empty()) j["model"] = d.model;
  // Written even when empty, as are tool_result and messageID below, so a bare chunk still carries
  // all three. The order of these assignments is the key order AppendJson follows.
  j["tool_call"] = aiclient::ToJson(d.tool_call);
  j["tool_result"] = ToJson(d.tool_result);
  if (!d.title_update.empty()) j["title_update"] = d.title_update;
  j["messageID"] = d.message_id;
  if (d.token_usage) j["token_usage"] = ToJson(*d.token_usage);
  if (d.tool_usage) j["tool_usage"] = ToJson(*d.tool_usage);
  if (!d.exchange_id.empty()) j["exchange_id"] = d.exchange_id;
  if (d.user_content) j["user_content"] = d.user_content->ToJsonValue();
  return j;
}

namespace {

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// `,"key":` then the quoted text.
void AppendField(std::string& out, std::string_view key_part, std::string_view text) {
  out += key_part;
  AppendJsonString(out, text);
}

void AppendUsage(std::string& out, const Usage& u) {
  out += "{\"input_tokens\":";
  AppendInt(out, u.input_tokens);
  out += ",\"output_tokens\":";
  AppendInt(out, u.output_tokens);
  out += '}';
}

// A record with nothing but its type and text: nearly every record of a
// turn (its chunks) and the end.
bool OnlyTypeAndContent(const StreamingCallbackData& d) {
  // Tests each field of the record but type and content. A field added to StreamingCallbackData
  // must be tested here as well, or a record carrying it would take the short path and lose it.
  const aiclient::ToolCall& call = d.tool_call;
  const ToolResultContent& result = d.tool_result;
  return d.model.empty() && call.id.empty() && call.type.empty() && call.name.empty() && call.input.is_null() &&
         result.type.empty() && result.tool_use_id.empty() && result.content.empty() && !result.is_error &&
         d.title_update.empty() && d.message_id.empty() && !d.token_usage && !d.tool_usage && d.exchange_id.empty() &&
         !d.user_content;
}

// Most records (the chunks) carry no tool call and no tool result: those
// parts are written whole.
constexpr std::string_view kNoToolCall = R"(,"tool_call":{"id":"","type":"","name":"","input":null})";
constexpr std::string_view kNoToolResult = R"(,"tool_result":{"type":"","tool_use_id":""})";
// Equals kNoToolCall, then kNoToolResult, then an empty messageID and the closing brace; the three
// constants have to change together.
constexpr std::string_view kPlainTail =
    R"(,"tool_call":{"id":"","type":"","name":"","input":null},"tool_result":{"type":"","tool_use_id":""},"messageID":""})";
// A chunk's text up to its content.
constexpr std::string_view kHead = R"({"type":"chunk","content":)";

}  // namespace

void AppendChunkJson(std::string& out, std::string_view text, std::string_view json) {
  // Both must be present: an empty text drops the content key, and without json the text still has
  // to be escaped.
  if (!text.empty() && !json.empty()) {
    // Nearly every record: its three parts in one write, the fixed ones
    // copied by their known size.
    const std::size_t at = out.size();
    // For the text Hi, json is "Hi" with its quotes, 4 bytes, so n = 26 + 4 + 114 = 144.
    const std::size_t n = kHead.size() + json.size() + kPlainTail.size();
    // Keeps the first `at` bytes and spares filling the new ones before they are copied over. The
    // callback has to write all n bytes and return the full length. Growing may move the buffer,
    // so json must not be a view into out.
    out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
      std::memcpy(p + at, kHead.data(), kHead.size());
      std::memcpy(p + at + kHead.size(), json.data(), json.size());
      std::memcpy(p + at + kHead.size() + json.size(), kPlainTail.data(), kPlainTail.size());
      return at + n;
    });
    return;
  }
  // Empty text wins over json: even if json holds a pair of quotes, the content key is left out,
  // as ToJson does.
  if (text.empty()) {
    out += R"({"type":"chunk")";
  } else {
    out += R"({"type":"chunk","content":)";
    if (json.empty()) {
      AppendJsonString(out, text);
    } else {
      // The provider's own text, already as it is written: not escaped again.
      out += json;
    }
  }
  out += kPlainTail;
}

void AppendJson(std::string& out, const StreamingCallbackData& d) {
  // One growth is enough for a plain chunk with nothing to escape: its fixed parts and two quotes
  // take 142 bytes, under the 160 allowed. Longer records still come out right, with the string
  // growing as needed.
  if (out.capacity() - out.size() < d.content.size() + 160) out.reserve(out.size() + d.content.size() + 160);
  if (OnlyTypeAndContent(d)) {
    AppendField(out, "{\"type\":", d.type);
    if (!d.content.empty()) AppendField(out, ",\"content\":", d.content);
    out += kPlainTail;
    return;
  }
  AppendField(out, "{\"type\":", d.type);
  if (!d.content.empty()) AppendField(out, ",\"content\":", d.content);
  if (!d.model.empty()) AppendField(out, ",\"model\":", d.model);
  const aiclient::ToolCall& call = d.tool_call;
  // All four must be empty before the fixed text can stand in; an input alone, with no id or name,
  // is still written out in full.
  if (call.id.empty() && call.type.empty() && call.name.empty() && call.input.is_null()) {
    out += kNoToolCall;
  } else {
    AppendField(out, ",\"tool_call\":{\"id\":", call.id);
    AppendField(out, ",\"type\":", call.type);
    AppendField(out, ",\"name\":", call.name);
    out += ",\"input\":";
    if (call.input.is_null()) {
      out += "null";
    } else {
      out += DumpJson(call.input);
    }
    out += '}';
  }
  const ToolResultContent& result = d.tool_result;
  if (result.type.empty() && result.tool_use_id.empty() && result.content.empty() && !result.is_error) {
    out += kNoToolResult;
  } else {
    AppendField(out, ",\"tool_result\":{\"type\":", result.type);
    AppendField(out, ",\"tool_use_id\":", result.tool_use_id);
    if (!result.content.empty()) AppendField(out, ",\"content\":", result.content);
    if (result.is_error) out += ",\"is_error\":true";
    out += '}';
  }
  if (!d.title_update.empty()) AppendField(out, ",\"title_update\":", d.title_update);
  // Not guarded like its neighbours: the key is present even with an empty id.
  AppendField(out, ",\"messageID\":", d.message_id);
  // Presence decides here, not the numbers: a Usage of two zeros is still written.
  if (d.token_usage) {
    out += ",\"token_usage\":";
    AppendUsage(out, *d.token_usage);
  }
  if (d.tool_usage) {
    const ToolUsage& u = *d.tool_usage;
    AppendField(out, ",\"tool_usage\":{\"tool_id\":", u.tool_id);
    AppendField(out, ",\"tool_name\":", u.tool_name);
    AppendField(out, ",\"operation_type\":", u.operation_type);
    out += ",\"input_tokens\":";
    AppendInt(out, u.input_tokens);
    out += ",\"output_tokens\":";
    AppendInt(out, u.output_tokens);
    out += '}';
  }
  if (!d.exchange_id.empty()) AppendField(out, ",\"exchange_id\":", d.exchange_id);
  if (d.user_content) {
    out += ",\"user_content\":";
    out += DumpJson(d.user_content->ToJsonValue());
  }
  out += '}';
}

Json ToJson(const MessageResponse& r) {
  return Json{{"id", r.id}, {"model", r.model}, {"stop_reason", r.stop_reason}, {"usage", ToJson(r.usage)}};
}

// The fallback for receivers that override only Emit; json is not used. chunk_ is overwritten by
// the next call, so a receiver that keeps the record must copy it.
void ResponseStreamer::EmitChunk(std::string_view text, std::string_view) {
  chunk_.content.assign(text);
  Emit(chunk_);
}

namespace {

// A chunk without the provider's JSON form of its text, or without text.
[[gnu::noinline]] void EmitOtherChunk(desktop::EventEmitter& to, const std::string& name, std::string_view text,
                                      std::string_view json) {
  // Two references: small enough for the function wrapper to hold in place.
  to.EmitWritten(name, [&text, &json](std::string& out) { AppendChunkJson(out, text, json); });
}

}  // namespace

void FrontendStreamer::EmitChunk(std::string_view text, std::string_view json) {
  if (app_ctx_ == nullptr) return;
  // Made once and then reused: the id "c1" gives "c1stream". The suffix means the name is never
  // empty afterwards, so this runs for the first record only.
  if (event_name_.empty()) [[unlikely]] event_name_ = conversation_id_ + "stream";
  if (text.empty() || json.empty()) [[unlikely]] {
    EmitOtherChunk(*app_ctx_, event_name_, text, json);
    return;
  }
  // Nearly every record: the provider's text between the fixed parts,
  // copied in as it is.
  const std::string_view parts[] = {kHead, json, kPlainTail};
  // The views borrow the caller's json, so they hold only for the length of this call.
  app_ctx_->EmitJoined(event_name_, parts);
}

void FrontendStreamer::Emit(const StreamingCallbackData& record) {
  if (app_ctx_ == nullptr) return;
  if (event_name_.empty()) event_name_ = conversation_id_ + "stream";
  // The lambda holds the record by reference, so it may only be run while this call lasts.
  app_ctx_->EmitWritten(event_name_, [&record](std::string& out) { AppendJson(out, record); });
}

}  // namespace tolvar::aiwrapper
