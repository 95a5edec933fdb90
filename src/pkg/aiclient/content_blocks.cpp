/*
 * Turns the typed content blocks of a chat message into JSON and back, and flattens them into the
 * provider-neutral message that requests carry. The add methods append typed blocks to one list;
 * from there ToJsonValue writes each through ToJson, while ToAPIMessage maps each onto a flat
 * record. Reading runs the other way: FromJSON parses text, FromJsonValue walks the value, and
 * UnmarshalContent looks at the type before DecodeTyped fills the matching struct. The held_ flag
 * is shared by all these paths and keeps a list that was never filled (null) apart from one that
 * is merely empty ([]).
 */
#include "pkg/aiclient/content_blocks.h"

#include <fmt/format.h>

#include "pkg/aiclient/message.h"
#include "pkg/utils/json_fields.h"

namespace tolvar::aiclient {

namespace {

// Joins several lambdas into one visitor with an overload per block kind. If a kind has no
// matching lambda, std::visit does not compile, so ToJson and ToAPIMessage cannot silently miss
// one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} take its base types from the lambdas, whose types cannot be spelled out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Images and documents both write their source here, under the same three keys that ReadSource
// reads.
Json SourceJson(const FileSource& s) {
  return Json{{"type", s.type}, {"media_type", s.media_type}, {"data", s.data}};
}

// Callers use `out` only after checking the status, since a failure can come after some fields
// were already set.
Status ReadSource(const Json& v, FileSource& out) {
  JsonFields f(v, "FileSource");
  f.Str("type", out.type).Str("media_type", out.media_type).Str("data", out.data);
  return f.status();
}

// Reads the fields of the record picked by the probe; `type` is checked again
// for its kind only.
Result<Block> DecodeTyped(const Json& v, const std::string& type) {
  std::string ignored;
  if (type == "text") {
    TextContent b;
    JsonFields f(v, "TextContent");
    f.Str("type", ignored).Str("text", b.text);
    if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal text content"));
    return b;
  }
  // The two kinds differ only in the title, the struct built and the error wording, so one branch
  // serves both.
  if (type == "image" || type == "document") {
    const bool image = type == "image";
    FileSource src;
    std::string title;
    JsonFields f(v, image ? "ImageContent" : "DocumentContent");
    f.Str("type", ignored).Field("source", [&](const Json& s) { return ReadSource(s, src); });
    // Asked for on documents only; a title on an image is never read.
    if (!image) f.Str("title", title);
    if (!f.status()) {
      return Fail(Wrap(f.status().error(), image ? "failed to unmarshal image content"
                                                 : "failed to unmarshal document content"));
    }
    if (image) return ImageContent{std::move(src)};
    return DocumentContent{std::move(src), std::move(title)};
  }
  if (type == "tool_use") {
    ToolUseContent b;
    JsonFields f(v, "ToolUseContent");
    f.Str("type", ignored).Str("id", b.id).Str("name", b.name).Any("input", b.input);
    if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal tool use content"));
    return b;
  }
  if (type == "tool_result") {
    ToolResultContent b;
    JsonFields f(v, "ToolResultContent");
    f.Str("type", ignored).Str("tool_use_id", b.tool_use_id).Str("content", b.content).Bool("is_error", b.is_error);
    if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal tool result content"));
    return b;
  }
  // A new block kind needs its own branch above. Nothing at compile time points out a missing one;
  // its blocks would simply end here when read back.
  return Failf("unknown content type: {}", type);
}

}  // namespace

// Indexes the names by the variant's position, so their order must follow the alternatives of
// Block: index 2 gives "document". Reordering either one alone would mislabel blocks without a
// compile error.
std::string_view BlockType(const Block& block) {
  static constexpr std::string_view kNames[] = {"text", "image", "document", "tool_use", "tool_result"};
  return kNames[block.index()];
}

// The type strings must match the ones DecodeTyped compares against, or written blocks could not
// be read back.
Json ToJson(const Block& block) {
  return std::visit(Overload{
                        [](const TextContent& b) { return Json{{"type", "text"}, {"text", b.text}}; },
                        [](const ImageContent& b) { return Json{{"type", "image"}, {"source", SourceJson(b.source)}}; },
                        [](const DocumentContent& b) {
                          Json j{{"type", "document"}, {"source", SourceJson(b.source)}};
                          // Optional fields are written only when set: an empty title here, and
                          // empty content or a false is_error on tool results, leave no key at
                          // all.
                          if (!b.title.empty()) j["title"] = b.title;
                          return j;
                        },
                        [](const ToolUseContent& b) {
                          return Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
                        },
                        [](const ToolResultContent& b) {
                          Json j{{"type", "tool_result"}, {"tool_use_id", b.tool_use_id}};
                          if (!b.content.empty()) j["content"] = b.content;
                          if (b.is_error) j["is_error"] = true;
                          return j;
                        },
                    },
                    block);
}

// Reads the value twice: first only its type, to choose the struct, then the whole record in
// DecodeTyped.
Result<Block> UnmarshalContent(const Json& value) {
  ContentBlockType probe;
  JsonFields f(value, "ContentBlockType");
  f.Str("type", probe.type);
  if (!f.status()) return Fail(Wrap(f.status().error(), "failed to unmarshal content type"));
  return DecodeTyped(value, probe.type);
}

// Text that does not parse is reported with the same prefix as a value whose type cannot be read.
Result<Block> UnmarshalContent(std::string_view json_text) {
  auto value = ParseJson(json_text);
  if (!value) return Fail(Wrap(value.error(), "failed to unmarshal content type"));
  return UnmarshalContent(*value);
}

// Like the other add methods, sets held_, so that the list is written as an array from now on,
// even if it later becomes empty.
ContentBlocks& ContentBlocks::AddMessage(std::string text) {
  content.emplace_back(TextContent{std::move(text)});
  held_ = true;
  return *this;
}

ContentBlocks& ContentBlocks::AddToolUse(std::string id, std::string name, Json input) {
  content.emplace_back(ToolUseContent{std::move(id), std::move(name), std::move(input)});
  held_ = true;
  return *this;
}

// Returns a copy of the new block rather than the list, so unlike the other add methods it ends a
// chain of calls. The block is copied into the list because the caller gets it too.
ToolResultContent ContentBlocks::AddToolResult(std::string tool_use_id, std::string result, bool is_error) {
  ToolResultContent block{std::move(tool_use_id), std::move(result), is_error};
  content.emplace_back(block);
  held_ = true;
  return block;
}

ContentBlocks& ContentBlocks::AddImage(std::string source_type, std::string media_type, std::string data) {
  content.emplace_back(ImageContent{{std::move(source_type), std::move(media_type), std::move(data)}});
  held_ = true;
  return *this;
}

ContentBlocks& ContentBlocks::AddImageBase64(std::string media_type, std::string data) {
  return AddImage("base64", std::move(media_type), std::move(data));
}

// The address travels in the data field of the source; the type "url" tells it apart from encoded
// bytes.
ContentBlocks& ContentBlocks::AddImageURL(std::string media_type, std::string url) {
  return AddImage("url", std::move(media_type), std::move(url));
}

// Sets no title, so ToJson writes the block without one.
ContentBlocks& ContentBlocks::AddDocument(std::string source_type, std::string media_type, std::string data) {
  content.emplace_back(DocumentContent{{std::move(source_type), std::move(media_type), std::move(data)}});
  held_ = true;
  return *this;
}

ContentBlocks& ContentBlocks::AddDocumentBase64(std::string media_type, std::string data) {
  return AddDocument("base64", std::move(media_type), std::move(data));
}

ContentBlocks& ContentBlocks::AddDocumentURL(std::string media_type, std::string url) {
  return AddDocument("url", std::move(media_type), std::move(url));
}

ContentBlocks& ContentBlocks::AddPDFBase64(std::string data) {
  return AddDocument("base64", "application/pdf", std::move(data));
}

// Builds new records and leaves the list unchanged, so it can be called repeatedly, with different
// roles.
Message ContentBlocks::ToAPIMessage(std::string role) const {
  std::vector<ContentBlock> flat;
  // At least one slot, because an empty list still yields one block below.
  flat.reserve(content.empty() ? 1 : content.size());
  for (const Block& block : content) {
    flat.push_back(std::visit(
        Overload{
            [](const TextContent& b) { return ContentBlock{.type = "text", .text = b.text}; },
            [](const ImageContent& b) {
              return ContentBlock{.type = "image", .source = ImageSource{b.source.type, b.source.media_type,
                                                                         b.source.data}};
            },
            [](const DocumentContent& b) {
              return ContentBlock{.type = "document", .source = ImageSource{b.source.type, b.source.media_type,
                                                                            b.source.data}};
            },
            [](const ToolUseContent& b) {
              // A tool use becomes a text-less block holding exactly one call, with the id, name
              // and input moved down into that call.
              return ContentBlock{.type = "tool_use",
                                  .tool_calls = {ToolCall{.id = b.id, .type = "function", .name = b.name,
                                                          .input = b.input}}};
            },
            [](const ToolResultContent& b) {
              return ContentBlock{.type = "tool_result", .tool_use_id = b.tool_use_id, .content = b.content,
                                  .is_error = b.is_error};
            },
        },
        block));
  }
  // A message always carries at least one block: an empty list is sent as a single text block
  // without text.
  if (flat.empty()) flat.push_back(ContentBlock{.type = "text"});
  return Message{.role = std::move(role), .content = std::move(flat)};
}

// Looks at the last block only: a tool result followed by text gives true, text followed by a tool
// result gives false, and an empty list gives true.
bool ContentBlocks::HasCompleted() const {
  return content.empty() || !std::holds_alternative<ToolResultContent>(content.back());
}

// Never filled gives null; filled once but empty now, or read from [], gives [].
Json ContentBlocks::ToJsonValue() const {
  if (content.empty() && !held_) return nullptr;
  Json out = Json::array();
  for (const Block& b : content) out.push_back(ToJson(b));
  return out;
}

std::string ContentBlocks::ToJSON() const { return DumpJson(ToJsonValue()); }

// Accepts null, an array of blocks or one bare block, which becomes a list of one.
Status ContentBlocks::FromJsonValue(const Json& value) {
  // null is what a list that never held a block is written as: read it back
  // as such rather than as one block without a type.
  if (value.is_null()) {
    content.clear();
    held_ = false;
    return Ok();
  }
  // Blocks are gathered here first and the first bad one ends the call, so on failure the list and
  // held_ keep their former state.
  std::vector<Block> decoded;
  auto add = [&](const Json& element) -> Status {
    auto block = UnmarshalContent(element);
    if (!block) return Fail(std::move(block.error()));
    decoded.push_back(std::move(*block));
    return Ok();
  };
  if (value.is_array()) {
    decoded.reserve(value.size());
    for (const Json& element : value) {
      if (Status s = add(element); !s) return s;
    }
  } else if (Status s = add(value); !s) {
    return s;
  }
  content = std::move(decoded);
  // Set even for an empty array, so that [] is written back as [] and not as null.
  held_ = true;
  return Ok();
}

// Puts brackets around text that does not start with '[', so {"type":"text","text":"hi"} is read
// as a list of one block. Only the very first character is examined, so a list must begin with its
// bracket, without leading space.
Status ContentBlocks::FromJSON(std::string_view text) {
  // Declared outside the branch because `text` may point into it until parsing is done; being
  // non-empty later also shows that brackets were added.
  std::string wrapped;
  // Empty text has no front() to look at, and wrapping it would turn it into a valid empty list.
  if (!text.empty() && text.front() != '[') {
    wrapped = fmt::format("[{}]", text);
    text = wrapped;
  }
  auto value = ParseJson(text);
  if (!value) return Fail(Wrap(value.error(), "failed to unmarshal content blocks"));
  if (!value->is_array()) {
    return Fail(Wrap(Error(fmt::format("cannot unmarshal {} into a list", JsonKindName(*value))),
                     "failed to unmarshal content blocks"));
  }
  // The list of one null that the written form of an empty list becomes.
  if (value->size() == 1 && value->front().is_null() && !wrapped.empty()) return FromJsonValue(nullptr);
  return FromJsonValue(*value);
}

}  // namespace tolvar::aiclient
