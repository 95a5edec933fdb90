// Messages in the provider-neutral API form, the records of a client's answer
// and of its stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/aiclient/content_blocks.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::yaml {
struct Node;
}

namespace tolvar::aiclient {

// One tool call as a client reports it.
struct ToolCall {
  std::string id{};
  std::string type{};  // "function" from the Claude and Ollama clients
  std::string name{};  // as offered to the model: "<server id>_<tool name>"
  Json input{};        // string-keyed map of the arguments
  bool operator==(const ToolCall&) const = default;
};

// The flat twin of FileSource.
struct ImageSource {
  std::string type{};
  std::string media_type{};
  std::string data{};
  bool operator==(const ImageSource&) const = default;
};

// The flat block of API messages and of responses.
struct ContentBlock {
  std::string type{};
  std::string text{};
  std::vector<ToolCall> tool_calls{};
  std::optional<ImageSource> source{};
  std::string tool_use_id{};
  std::string content{};
  bool is_error = false;
  bool operator==(const ContentBlock&) const = default;
};

struct Usage {
  int input_tokens = 0;
  int output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// Block records of a provider client's own making, already in their JSON
// form (a mixed list of text, tool-use and tool-result records).
struct BlockRecords {
  std::vector<Json> items{};
  bool operator==(const BlockRecords&) const = default;
};

// Plain text or any other generic value (Json), a list of flat blocks, typed
// blocks, or a provider's block records.
using MessageContent = std::variant<Json, std::vector<ContentBlock>, ContentBlocks, BlockRecords>;

struct Message {
  std::string role{};
  MessageContent content{};

  std::string ToJSON() const;
  // Content is read back as a generic value; on failure the message is untouched.
  Status FromJSON(std::string_view text);
  std::string ToYAML() const;
  Status FromYAML(std::string_view text);

  bool operator==(const Message&) const = default;
};

// One entry of the history handed to a client with every request; never written.
struct MessageHistoryItem {
  std::string role{};
  ContentBlocks content_blocks{};
  bool operator==(const MessageHistoryItem&) const = default;
};

// A client's final answer.
struct MessageResponse {
  std::vector<ContentBlock> content{};
  std::string id{};
  std::string model{};
  std::string role{};
  std::string stop_reason{};
  Json stop_sequence{};
  std::string type{};
  Usage usage{};
  bool operator==(const MessageResponse&) const = default;
};

// One record of a streamed answer: "start", "chunk", "tool_calls", "complete"
// or "error".
struct StreamingCallbackData {
  std::string type{};
  std::string content{};
  std::string message_id{};
  std::string model{};
  std::vector<ToolCall> tool_calls{};
  std::optional<Usage> usage{};
  // A "chunk"'s content as JSON text, exactly as DumpJson writes it, when a
  // client has it at hand (the provider sent it so); empty otherwise. Lent
  // for the callback only, and no part of the record's value.
  std::string_view content_json{};
  bool operator==(const StreamingCallbackData& o) const {
    return type == o.type && content == o.content && message_id == o.message_id && model == o.model &&
           tool_calls == o.tool_calls && usage == o.usage;
  }
};

Json ToJson(const ToolCall& call);
Json ToJson(const ImageSource& source);
Json ToJson(const ContentBlock& block);
Json ToJson(const Usage& usage);
Json ToJson(const MessageContent& content);
Json ToJson(const Message& message);
Json ToJson(const MessageResponse& response);
Json ToJson(const StreamingCallbackData& data);

// Each leaves `out` untouched on failure.
Status FromJson(const Json& value, ToolCall& out);
Status FromJson(const Json& value, ContentBlock& out);
Status FromJson(const Json& value, Usage& out);
Status FromJson(const Json& value, Message& out);
Status FromJson(const Json& value, MessageResponse& out);

// YAML: a message under "role" and "content"; a response in the form of agent
// run files, with lower-cased field names as keys and every field written.
Json ToYamlValue(const Message& message);
Status FromYamlNode(const yaml::Node& node, Message& out);
Json ToYamlValue(const MessageResponse& response);
std::string ToYAML(const MessageResponse& response);
Status FromYamlNode(const yaml::Node& node, MessageResponse& out);
Status FromYAML(std::string_view text, MessageResponse& out);


}  // namespace tolvar::aiclient
