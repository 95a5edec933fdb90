// The typed content of one message: five block kinds in an ordered list,
// written in JSON and YAML as the bare array of its blocks.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::yaml {
struct Node;
class Emitter;
}

namespace tolvar::aiclient {

struct Message;

// Where an image or document comes from: "base64" with the bytes in standard
// Base64, or "url" with the address.
struct FileSource {
  std::string type{};
  std::string media_type{};
  std::string data{};
  bool operator==(const FileSource&) const = default;
};

struct TextContent {
  std::string text{};
  bool operator==(const TextContent&) const = default;
};

struct ImageContent {
  FileSource source{};
  bool operator==(const ImageContent&) const = default;
};

struct DocumentContent {
  FileSource source{};
  // The name of the file it was read from, for the screens; empty when none
  // is known (written and read as "title" only when set).
  std::string title{};
  bool operator==(const DocumentContent&) const = default;
};

struct ToolUseContent {
  std::string id{};    // the provider's id of the call
  std::string name{};  // the tool name as offered to the model
  Json input{};        // the call's arguments, normally a string-keyed map
  bool operator==(const ToolUseContent&) const = default;
};

struct ToolResultContent {
  std::string tool_use_id{};
  std::string content{};
  bool is_error = false;
  bool operator==(const ToolResultContent&) const = default;
};

// One block; its "type" follows from the alternative.
using Block = std::variant<TextContent, ImageContent, DocumentContent, ToolUseContent, ToolResultContent>;

// "text", "image", "document", "tool_use" or "tool_result".
std::string_view BlockType(const Block& block);

// The probe read first when decoding a block.
struct ContentBlockType {
  std::string type{};
  bool operator==(const ContentBlockType&) const = default;
};

Json ToJson(const Block& block);
// Decodes one JSON block into its record.
Result<Block> UnmarshalContent(const Json& value);
Result<Block> UnmarshalContent(std::string_view json_text);

// One item of the YAML form of a list of blocks, as FromYamlNode reads it.
Result<Block> BlockFromYamlNode(const yaml::Node& item);

class ContentBlocks {
 public:
  std::vector<Block> content;

  bool IsEmpty() const { return content.empty(); }

  ContentBlocks& AddMessage(std::string text);
  ContentBlocks& AddToolUse(std::string id, std::string name, Json input);
  // Returns the block as appended.
  ToolResultContent AddToolResult(std::string tool_use_id, std::string result, bool is_error);
  ContentBlocks& AddImage(std::string source_type, std::string media_type, std::string data);
  ContentBlocks& AddImageBase64(std::string media_type, std::string data);
  ContentBlocks& AddImageURL(std::string media_type, std::string url);
  ContentBlocks& AddDocument(std::string source_type, std::string media_type, std::string data);
  ContentBlocks& AddDocumentBase64(std::string media_type, std::string data);
  ContentBlocks& AddDocumentURL(std::string media_type, std::string url);
  ContentBlocks& AddPDFBase64(std::string data);

  // The blocks in the flat form; an empty list gives one empty text block.
  Message ToAPIMessage(std::string role) const;
  // False only when the last block is a tool result.
  bool HasCompleted() const;

  // A list that never held a block is written as null.
  Json ToJsonValue() const;
  std::string ToJSON() const;
  // Replace the list; on failure it stays as it was.
  Status FromJsonValue(const Json& value);
  Status FromJSON(std::string_view text);

  // The YAML form: a sequence of mappings, empty when the list never held a
  // block. A null node leaves the list empty.
  Json ToYamlValue() const;
  // The same form written straight to `out`, without a JSON value between.
  void WriteYaml(yaml::Emitter& out) const;
  std::string ToYAML() const;
  Status FromYamlNode(const yaml::Node& node);
  // What FromYamlNode keeps for a sequence whose items decode to `blocks`.
  void AssignDecoded(std::vector<Block> blocks) {
    content = std::move(blocks);
    held_ = true;
  }
  Status FromYAML(std::string_view text);

  // Compares the blocks only.
  bool operator==(const ContentBlocks& other) const { return content == other.content; }

 private:
  bool held_ = false;  // set once the list has been given blocks or decoded
};


}  // namespace tolvar::aiclient
