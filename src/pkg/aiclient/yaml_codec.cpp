// The YAML forms of blocks, messages and responses, read from the node tree
// so that errors carry their line and quoted scalars stay strings.
#include <fmt/format.h>

#include "pkg/aiclient/content_blocks.h"
#include "pkg/aiclient/message.h"
#include "pkg/aiclient/yaml_fields.h"
#include "platform/yaml/yaml.h"

namespace tolvar::aiclient {

namespace {

using yaml::Node;

// Writes straight into `out`, which may be half filled on failure; the caller passes a local and
// drops it.
Status ReadSource(const Node& n, FileSource& out) {
  YamlFields f(n, "FileSource");
  f.Str("type", out.type).Str("media_type", out.media_type).Str("data", out.data);
  return f.status();
}

// Reads the item twice: first only its "type", then all fields of the record which that type
// selects. Each stage wraps errors with its own text, so a message tells whether the type or the
// content was at fault.
Result<Block> DecodeYamlBlock(const Node& item) {
  ContentBlockType probe;
  YamlFields pf(item, "ContentBlockType");
  pf.Str("type", probe.type);
  if (!pf.status()) return Fail(Wrap(pf.status().error(), "failed to unmarshal content type from YAML"));

  // Takes the "type" that each second pass reads again; the branch was already chosen from the
  // probe.
  std::string ignored;
  const std::string& type = probe.type;
  if (type == "text") {
    TextContent b;
    YamlFields f(item, "TextContent");
    f.Str("type", ignored).Str("text", b.text);
    if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal text content from YAML"));
    return b;
  }
  // Images and documents differ only in the title, so they share a branch. The title is asked for
  // on documents alone, and `image` also picks the record name and the error text.
  if (type == "image" || type == "document") {
    const bool image = type == "image";
    FileSource src;
    std::string title;
    YamlFields f(item, image ? "ImageContent" : "DocumentContent");
    f.Str("type", ignored).Field("source", [&](const Node& s) { return ReadSource(s, src); });
    if (!image) f.Str("title", title);
    if (!f.status()) {
      return Fail(Wrap(f.status().error(), image ? "failed to unmarshal image content from YAML"
                                                 : "failed to unmarshal document content from YAML"));
    }
    if (image) return ImageContent{std::move(src)};
    return DocumentContent{std::move(src), std::move(title)};
  }
  if (type == "tool_use") {
    ToolUseContent b;
    YamlFields f(item, "ToolUseContent");
    f.Str("type", ignored).Str("id", b.id).Str("name", b.name).Any("input", b.input);
    if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal tool use content from YAML"));
    return b;
  }
  if (type == "tool_result") {
    ToolResultContent b;
    YamlFields f(item, "ToolResultContent");
    f.Str("type", ignored).Str("tool_use_id", b.tool_use_id).Str("content", b.content).Bool("is_error", b.is_error);
    if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal tool result content from YAML"));
    return b;
  }
  // An item without a "type" ends here as well, with nothing after the colon.
  return Failf("unknown content type in YAML: {}", type);
}

Json ToolCallYaml(const ToolCall& c) {
  return Json{{"id", c.id}, {"type", c.type}, {"name", c.name}, {"input", c.input}};
}

// The response form of a block, with all keys written and no underscores in them, such as
// "mediatype". It must stay in step with ReadBlockYaml, which looks for the same names; a missing
// source is written as null.
Json BlockYaml(const ContentBlock& b) {
  Json calls = Json::array();
  for (const auto& c : b.tool_calls) calls.push_back(ToolCallYaml(c));
  Json source = nullptr;
  if (b.source) source = Json{{"type", b.source->type}, {"mediatype", b.source->media_type}, {"data", b.source->data}};
  return Json{{"type", b.type},         {"text", b.text},           {"toolcalls", std::move(calls)},
              {"source", std::move(source)}, {"tooluseid", b.tool_use_id}, {"content", b.content},
              {"iserror", b.is_error}};
}

// Each item is read into a fresh value and appended, and the first failure stops the loop with the
// earlier items still in `out`. `out` should therefore belong to a record that is discarded on
// failure.
template <class T, class Read>
Status ReadList(const Node& n, std::vector<T>& out, Read read) {
  if (!n.IsSequence()) return Fail(yaml::UnmarshalError(n, "list"));
  for (const Node& item : n.items) {
    T value;
    if (Status s = read(item, value); !s) return s;
    out.push_back(std::move(value));
  }
  return Ok();
}

Status ReadToolCallYaml(const Node& n, ToolCall& out) {
  YamlFields f(n, "ToolCall");
  f.Str("id", out.id).Str("type", out.type).Str("name", out.name).Any("input", out.input);
  return f.status();
}

// Fills `out` directly, which is harmless because ReadList hands it a new block for each item and
// appends it only on success.
Status ReadBlockYaml(const Node& n, ContentBlock& out) {
  YamlFields f(n, "ContentBlock");
  f.Str("type", out.type).Str("text", out.text);
  f.Field("toolcalls", [&](const Node& v) { return ReadList(v, out.tool_calls, ReadToolCallYaml); });
  // Built apart and assigned at the end, so the optional is not engaged by a source that could not
  // be read.
  f.Field("source", [&](const Node& v) -> Status {
    ImageSource s;
    YamlFields sf(v, "ImageSource");
    sf.Str("type", s.type).Str("mediatype", s.media_type).Str("data", s.data);
    if (!sf.status()) return sf.status();
    out.source = std::move(s);
    return Ok();
  });
  f.Str("tooluseid", out.tool_use_id).Str("content", out.content).Bool("iserror", out.is_error);
  return f.status();
}

}  // namespace

// Uses the JSON form of each block but never looks at `held_`, so a list without blocks gives an
// empty array where ToJsonValue can give null.
Json ContentBlocks::ToYamlValue() const {
  Json out = Json::array();
  for (const Block& b : content) out.push_back(ToJson(b));
  return out;
}

namespace {

// Keys go out in the order of these calls, and ToYAML must produce the same text, so a new or
// moved key has to change in the JSON form too. Images pass no title, and an empty one writes no
// key. Each BeginMapping needs its End, the inner one before "title", or the title would land
// inside the source.
void WriteSource(yaml::Emitter& out, std::string_view type, const FileSource& s, std::string_view title = {}) {
  out.BeginMapping();
  out.Member("type", type);
  out.Key("source");
  out.BeginMapping();
  out.Member("type", s.type);
  out.Member("media_type", s.media_type);
  out.Key("data");
  out.String(s.data);
  out.End();
  if (!title.empty()) {
    out.Key("title");
    out.String(title);
  }
  out.End();
}

}  // namespace

// Text and files straight, as they are nearly all of a file and its bytes;
// the rarer blocks through their JSON form.
void ContentBlocks::WriteYaml(yaml::Emitter& out) const {
  out.BeginSequence();
  for (const Block& b : content) {
    if (const auto* text = std::get_if<TextContent>(&b)) {
      out.BeginMapping();
      out.Member("type", "text");
      out.Key("text");
      out.String(text->text);
      out.End();
    } else if (const auto* image = std::get_if<ImageContent>(&b)) {
      WriteSource(out, "image", image->source);
    } else if (const auto* document = std::get_if<DocumentContent>(&b)) {
      WriteSource(out, "document", document->source, document->title);
    } else {
      // Only tool uses and tool results get here.
      out.Value(ToJson(b));
    }
  }
  out.End();
}

std::string ContentBlocks::ToYAML() const { return yaml::Emit(ToYamlValue()); }

Result<Block> BlockFromYamlNode(const yaml::Node& item) { return DecodeYamlBlock(item); }

Status ContentBlocks::FromYamlNode(const yaml::Node& node) {
  // Null also resets `held_`, so the list is afterwards written to JSON as null. An empty sequence
  // takes the path below, sets `held_` and is written as "[]".
  if (node.IsNull()) {
    content.clear();
    held_ = false;
    return Ok();
  }
  if (!node.IsSequence()) return Fail("expected sequence node for content blocks");
  // Blocks collect in a local list that replaces `content` only when all have decoded. If the
  // third of five fails, the first two are dropped and the old list stays.
  std::vector<Block> decoded;
  decoded.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto block = DecodeYamlBlock(item);
    if (!block) return Fail(std::move(block.error()));
    decoded.push_back(std::move(*block));
  }
  content = std::move(decoded);
  held_ = true;
  return Ok();
}

Status ContentBlocks::FromYAML(std::string_view text) {
  auto node = yaml::Parse(text);
  // Parser errors pass through without a prefix of their own, unlike those of single blocks.
  if (!node) return Fail(std::move(node.error()));
  return FromYamlNode(*node);
}

// Typed blocks take their YAML form, so a list that never held one is an empty sequence and not
// null. Other content uses its JSON form, so flat blocks keep keys such as "tool_use_id" here,
// while a response writes "tooluseid".
Json ToYamlValue(const Message& message) {
  const auto* blocks = std::get_if<ContentBlocks>(&message.content);
  return Json{{"role", message.role}, {"content", blocks ? blocks->ToYamlValue() : ToJson(message.content)}};
}

Status FromYamlNode(const yaml::Node& node, Message& out) {
  Message m;
  Json content;
  YamlFields f(node, "Message");
  f.Str("role", m.role).Any("content", content);
  if (!f.status()) return f.status();
  // The content stays a generic value; a caller who wants typed blocks has to decode them
  // separately.
  m.content = std::move(content);
  out = std::move(m);
  return Ok();
}

std::string Message::ToYAML() const { return yaml::Emit(ToYamlValue(*this)); }

Status Message::FromYAML(std::string_view text) {
  auto node = yaml::Parse(text);
  if (!node) return Fail(std::move(node.error()));
  return FromYamlNode(*node, *this);
}

// Key names must match those in the reader below, which looks for "stopreason" and "inputtokens"
// and not for the JSON spellings.
Json ToYamlValue(const MessageResponse& r) {
  Json content = Json::array();
  for (const auto& b : r.content) content.push_back(BlockYaml(b));
  return Json{{"content", std::move(content)},
              {"id", r.id},
              {"model", r.model},
              {"role", r.role},
              {"stopreason", r.stop_reason},
              {"stopsequence", r.stop_sequence},
              {"type", r.type},
              {"usage", Json{{"inputtokens", r.usage.input_tokens}, {"outputtokens", r.usage.output_tokens}}}};
}

std::string ToYAML(const MessageResponse& response) { return yaml::Emit(ToYamlValue(response)); }

// The list and usage readers write into the local `r` piece by piece, so it may be half filled
// when one fails. The single move at the end keeps that from the caller.
Status FromYamlNode(const yaml::Node& node, MessageResponse& out) {
  MessageResponse r;
  YamlFields f(node, "MessageResponse");
  f.Field("content", [&](const Node& v) { return ReadList(v, r.content, ReadBlockYaml); });
  f.Str("id", r.id).Str("model", r.model).Str("role", r.role).Str("stopreason", r.stop_reason);
  f.Any("stopsequence", r.stop_sequence).Str("type", r.type);
  f.Field("usage", [&](const Node& v) {
    YamlFields uf(v, "Usage");
    uf.Int("inputtokens", r.usage.input_tokens).Int("outputtokens", r.usage.output_tokens);
    // Handing back the inner status makes a bad count, such as "inputtokens: many", fail the whole
    // response.
    return uf.status();
  });
  if (!f.status()) return f.status();
  out = std::move(r);
  return Ok();
}

Status FromYAML(std::string_view text, MessageResponse& out) {
  auto node = yaml::Parse(text);
  if (!node) return Fail(std::move(node.error()));
  return FromYamlNode(*node, out);
}

}  // namespace tolvar::aiclient
