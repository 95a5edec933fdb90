// The in-process family of tool servers: server and client pairs kept by
// server id, listed with the command "internal", calls routed to the right
// client. Pairs live as long as the program; the family never stops or
// removes one on its own.
//
// Thread safety: every operation may be called from any thread. The lock
// guards the two maps only; the collection's lock is taken before a
// client's, never the other way round, and no call into a server or client
// runs under it except the reads of IsConnected and GetTools.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/inhouse_mcp/framework/client.h"
#include "pkg/inhouse_mcp/framework/server.h"
#include "pkg/tool_source/tool_source.h"

namespace tolvar::inhouse_mcp::framework {

inline constexpr std::string_view kInternalCommand = "internal";

class InternalMCPServerCollection : public tool_source::MCPServerCollection {
 public:
  // MCPServerCollection. Tool calls fail with the error result of
  // ErrorResult as the error's payload.
  Result<tool_call::ToolResult> ExecuteTool(const Context& ctx, const tool_call::ToolCall& call,
                                                 const std::string& exchange_id) override;
  std::vector<tool_call::ToolDefinition> GetAllTools() override;
  Result<tool_source::MCPServerDetailsMap> GetServers() override;
  // Starts the servers that are not running; connects no client.
  Status Start() override;
  Status StartServer(const std::string& server_id) override;
  void Stop() override;
  // Always refuses: in-process servers persist for the program's life.
  Status StopServer(const std::string& server_id) override;

  // A new pair under the info's id; nothing is started.
  Result<std::pair<std::shared_ptr<Server>, std::shared_ptr<Client>>> CreateServer(
      const tool_source::MCPServerInfo& info);
  Status ConnectClient(const std::string& server_id);
  std::vector<Error> StartAllServers();
  std::vector<Error> ConnectAllClients();
  // Every client disconnected first, then every server stopped.
  void StopAllServers();
  Result<std::shared_ptr<Server>> GetServer(const std::string& server_id);
  Result<std::shared_ptr<Client>> GetClient(const std::string& server_id);
  // Keeps a tool server's own object (whose handlers hold it weakly) for as
  // long as the collection lives.
  void Keep(std::shared_ptr<void> owner);

 private:
  struct Entry {
    std::shared_ptr<Server> server;
    std::shared_ptr<Client> client;
    tool_source::MCPServerInfo info;
  };
  Result<tool_call::ToolResult> ExecuteOn(const std::string& server_id, const Context& ctx,
                                               const tool_call::ToolCall& call, const std::string& exchange_id);
  // The first connected client listing a tool of that name; under the lock.
  std::shared_ptr<Client> FindProviderLocked(const std::string& tool_name);

  std::map<std::string, Entry> entries_;
  std::vector<std::shared_ptr<void>> owners_;
  std::shared_mutex mu_;
};

}  // namespace tolvar::inhouse_mcp::framework
