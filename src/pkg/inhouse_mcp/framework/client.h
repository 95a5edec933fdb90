// The one client of an in-process tool server: the program's MCP client over
// the client's end of the server's pair, with the server's tool list kept.
//
// Thread safety: every operation may be called from any thread. The lock is
// held over a whole Connect, Disconnect or RefreshTools (their exchanges
// with the server included); ExecuteTool holds it only to read, so calls on
// one client run at the same time.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/inhouse_mcp/framework/transport.h"
#include "pkg/mcp/client/client.h"
#include "pkg/tool_call/tool_call.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::inhouse_mcp::framework {

// The result of a call that did not reach its tool: is_error, one text item
// and `error` all carry the message. Returned as the error's payload too.
tool_call::ToolResult ErrorResult(const std::string& call_id, const std::string& message);
// Fails with `message`, the error result as its payload.
std::unexpected<Error> FailCall(const std::string& call_id, const std::string& message,
                                std::optional<Error> cause = std::nullopt);

class Client {
 public:
  Client(std::string server_id, std::shared_ptr<Transport> transport);

  // "initialize", "initialized" and "tools/list" over the pair; a second
  // call on a connected client does nothing.
  Status Connect();
  // A pair that was closed never carries messages again.
  Status Disconnect();
  bool IsConnected();
  std::vector<tool_call::ToolDefinition> GetTools();
  Status RefreshTools();
  // A non-empty exchange id travels as the argument "__exchange_id"; the
  // caller's call is not changed. The context is not passed on: a
  // cancelled turn does not end a call in progress.
  Result<tool_call::ToolResult> ExecuteTool(const Context& ctx, const tool_call::ToolCall& call,
                                                 const std::string& exchange_id);

  const std::string& server_id() const { return server_id_; }

 private:
  const std::string server_id_;
  std::shared_ptr<Transport> transport_;
  bool connected_ = false;
  std::vector<tool_call::ToolDefinition> tools_;
  std::shared_mutex mu_;
  std::shared_ptr<mcp::client::Client> mcp_client_;
};

}  // namespace tolvar::inhouse_mcp::framework
