// Small pieces every in-process server builds its tools from: argument
// readers, input schemas and one-text results.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/inhouse_mcp/framework/collection.h"
#include "pkg/inhouse_mcp/framework/server.h"
#include "pkg/utils/json.h"

namespace tolvar::inhouse_mcp::servers {

using framework::ToolInput;
using framework::ToolResult;

// One parameter of a schema: name, JSON type, description, required.
struct Param {
  std::string name;
  std::string type = "string";
  std::string description;
  bool required = true;
  std::optional<Json> default_value{};
};

// {"type": "object", "properties": {...}, "required": [...]}; "required"
// only when some parameter is.
Json ObjectSchema(const std::vector<Param>& params);

// The argument when it is present as a JSON string.
std::optional<std::string> StringArg(const ToolInput& in, const char* key);
// The argument when present, else null.
const Json* Arg(const ToolInput& in, const char* key);

inline ToolResult Text(std::string text, bool is_error = false) {
  return ToolResult{{framework::ToolContent{.type = "text", .text = std::move(text)}}, is_error};
}
inline ToolResult ErrorText(std::string text) { return Text(std::move(text), true); }

// Registers a method of a tool server as a handler. The handler holds the
// server object weakly: the object is kept by its owner, and a call that
// arrives after it has gone fails.
template <typename S>
void RegisterMethod(framework::Server& server, const std::shared_ptr<S>& self, const std::string& name,
                    const std::string& description, Json schema,
                    Result<ToolResult> (S::*method)(const ToolInput&)) {
  std::weak_ptr<S> weak = self;
  server.RegisterTool(name, description, std::move(schema), [weak, method](const ToolInput& in) -> Result<ToolResult> {
    auto s = weak.lock();
    if (!s) return Fail("tool server is shut down");
    return ((*s).*method)(in);
  });
}

// Start, then connect the pair's client; a failed connect stops the server.
Status StartAndConnect(framework::InternalMCPServerCollection& collection, const std::string& server_id);

// The first `limit` bytes and "...", or the whole text when it fits.
std::string Preview(const std::string& text, std::size_t limit = 100);

}  // namespace tolvar::inhouse_mcp::servers
