/*
 * Turns the flat API records into JSON and back. Writers nest: a message or response calls the
 * writers of its parts and returns one Json value, which DumpJson makes into text. Readers fill a
 * local record through JsonFields, look at its collected status once, and only then move the
 * record into the caller's, so a failed read leaves the target as it was. Message content is
 * written according to its variant alternative but is read back as a generic Json value.
 */
#include "pkg/aiclient/message.h"

#include "pkg/utils/json_fields.h"

namespace tolvar::aiclient {

namespace {

// Appends to `out` as it goes, so a bad third call leaves two behind; callers pass the list of a
// local record that is dropped on failure. `record` only names the owner in the error, as in
// "field ContentBlock.tool_calls".
Status ReadToolCalls(const Json& v, std::string_view record, std::vector<ToolCall>& out) {
  if (!v.is_array()) {
    return Failf("cannot unmarshal {} into field {}.tool_calls of type list", JsonKindName(v), record);
  }
  for (const Json& item : v) {
    ToolCall call;
    if (Status s = FromJson(item, call); !s) return s;
    out.push_back(std::move(call));
  }
  return Ok();
}

}  // namespace

Json ToJson(const ToolCall& call) {
  return Json{{"id", call.id}, {"type", call.type}, {"name", call.name}, {"input", call.input}};
}

Json ToJson(const ImageSource& source) {
  return Json{{"type", source.type}, {"media_type", source.media_type}, {"data", source.data}};
}

// Only "type" is certain to be written; other fields appear when they hold something. A text block
// with empty text is therefore just {"type":"text"}.
Json ToJson(const ContentBlock& block) {
  Json j{{"type", block.type}};
  if (!block.text.empty()) j["text"] = block.text;
  if (!block.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : block.tool_calls) calls.push_back(ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  // Presence decides here, not content: a source whose strings are all empty is still written.
  if (block.source) j["source"] = ToJson(*block.source);
  if (!block.tool_use_id.empty()) j["tool_use_id"] = block.tool_use_id;
  if (!block.content.empty()) j["content"] = block.content;
  if (block.is_error) j["is_error"] = true;
  return j;
}

Json ToJson(const Usage& usage) {
  return Json{{"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens}};
}

Json ToJson(const MessageContent& content) {
  // Covers a default message too, whose content is a null Json value.
  if (const auto* v = std::get_if<Json>(&content)) return *v;
  if (const auto* v = std::get_if<ContentBlocks>(&content)) return v->ToJsonValue();
  // Flat blocks and provider records both become an array, "[]" when there are none, whereas
  // ContentBlocks may answer with null.
  Json out = Json::array();
  if (const auto* v = std::get_if<std::vector<ContentBlock>>(&content)) {
    for (const auto& b : *v) out.push_back(ToJson(b));
  } else {
    // BlockRecords is the one alternative left by now, and its items are already JSON, so they are
    // added unchanged.
    for (const auto& item : std::get<BlockRecords>(content).items) out.push_back(item);
  }
  return out;
}

Json ToJson(const Message& message) { return Json{{"role", message.role}, {"content", ToJson(message.content)}}; }

// Empty strings keep their keys at this level; leaving out happens only inside the blocks.
Json ToJson(const MessageResponse& r) {
  Json content = Json::array();
  for (const auto& b : r.content) content.push_back(ToJson(b));
  return Json{{"content", std::move(content)}, {"id", r.id},
              {"model", r.model},               {"role", r.role},
              {"stop_reason", r.stop_reason},   {"stop_sequence", r.stop_sequence},
              {"type", r.type},                 {"usage", ToJson(r.usage)}};
}

// `content_json` is not written: it is a second form of `content`, not a field of its own.
Json ToJson(const StreamingCallbackData& d) {
  Json j{{"type", d.type}, {"content", d.content}, {"messageID", d.message_id}};
  if (!d.model.empty()) j["model"] = d.model;
  if (!d.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : d.tool_calls) calls.push_back(ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  if (d.usage) j["usage"] = ToJson(*d.usage);
  return j;
}

Status FromJson(const Json& value, ToolCall& out) {
  ToolCall c;
  JsonFields f(value, "ToolCall");
  f.Str("id", c.id).Str("type", c.type).Str("name", c.name).Any("input", c.input);
  if (!f.status()) return f.status();
  out = std::move(c);
  return Ok();
}

Status FromJson(const Json& value, ContentBlock& out) {
  ContentBlock b;
  JsonFields f(value, "ContentBlock");
  f.Str("type", b.type).Str("text", b.text);
  f.Field("tool_calls", [&](const Json& v) { return ReadToolCalls(v, "ContentBlock", b.tool_calls); });
  // The source has a reader of its own, whose status is handed to the outer one. `b.source` is set
  // only after success, as an engaged optional means that the block has a source.
  f.Field("source", [&](const Json& v) -> Status {
    ImageSource s;
    JsonFields sf(v, "ImageSource");
    sf.Str("type", s.type).Str("media_type", s.media_type).Str("data", s.data);
    if (!sf.status()) return sf.status();
    b.source = std::move(s);
    return Ok();
  });
  f.Str("tool_use_id", b.tool_use_id).Str("content", b.content).Bool("is_error", b.is_error);
  if (!f.status()) return f.status();
  out = std::move(b);
  return Ok();
}

Status FromJson(const Json& value, Usage& out) {
  Usage u;
  JsonFields f(value, "Usage");
  f.Int("input_tokens", u.input_tokens).Int("output_tokens", u.output_tokens);
  if (!f.status()) return f.status();
  out = u;
  return Ok();
}

// The content is taken as it comes, without a look at its block types, so the result holds the
// Json alternative whichever one was written.
Status FromJson(const Json& value, Message& out) {
  Message m;
  Json content;
  JsonFields f(value, "Message");
  f.Str("role", m.role).Any("content", content);
  if (!f.status()) return f.status();
  m.content = std::move(content);
  out = std::move(m);
  return Ok();
}

Status FromJson(const Json& value, MessageResponse& out) {
  MessageResponse r;
  JsonFields f(value, "MessageResponse");
  f.Field("content", [&](const Json& v) -> Status {
    if (!v.is_array()) {
      return Failf("cannot unmarshal {} into field MessageResponse.content of type list", JsonKindName(v));
    }
    for (const Json& item : v) {
      ContentBlock b;
      if (Status s = FromJson(item, b); !s) return s;
      r.content.push_back(std::move(b));
    }
    return Ok();
  });
  f.Str("id", r.id).Str("model", r.model).Str("role", r.role).Str("stop_reason", r.stop_reason);
  f.Any("stop_sequence", r.stop_sequence).Str("type", r.type);
  // Usage is read into the local response, so an error in any other field can't leave new counts
  // in the caller's.
  f.Field("usage", [&](const Json& v) { return FromJson(v, r.usage); });
  if (!f.status()) return f.status();
  out = std::move(r);
  return Ok();
}

std::string Message::ToJSON() const { return DumpJson(ToJson(*this)); }

Status Message::FromJSON(std::string_view text) {
  auto value = ParseJson(text);
  if (!value) return Fail(value.error());
  // Passing *this is fine for a failed read, since FromJson assigns it only as its last step.
  return FromJson(*value, *this);
}

}  // namespace tolvar::aiclient
