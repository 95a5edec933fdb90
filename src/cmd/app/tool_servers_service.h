// The bound tool servers service: the stored definitions of the external
// tool servers, their listing for the screens, their tools, and starting,
// restarting and stopping them.
//
// Thread safety: every method may run on any thread at once. The collection
// guards itself; the background start has a lock of its own, and stopping
// waits for a start under way.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/events/event_bus.h"
#include "pkg/mcp_collection/collection.h"
#include "platform/bridge/registry.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::cmd {

class ToolServersService {
 public:
  // Either may be null; without a collection every change fails. The bus
  // hears "mcp.server.changed" when a server starts, fails or stops.
  // `on_deleted`, when given, runs with the id of each server deleted.
  ToolServersService(std::shared_ptr<mcp_collection::MCPCollection> mcp, std::shared_ptr<events::EventBus> bus,
                     std::function<void(const std::string&)> on_deleted = nullptr);
  // A start still under way ends with its servers stopped, not orphaned.
  ~ToolServersService();
  ToolServersService(const ToolServersService&) = delete;
  ToolServersService& operator=(const ToolServersService&) = delete;

  Result<Json> ListMCPServers();
  Result<Json> GetMCPServersList();
  Json GetAllMCPTools();
  Status CreateMCPServer(std::string name, Json details);
  Status UpdateMCPServerConfig(std::string server_id, Json details);
  Status UpdateMCPServerEnvironmentVariable(std::string server_id, std::string name, std::string value, bool secret);
  bool IsMCPEnvironmentVariableSecret(std::string server_id, std::string name);
  Status DeleteMCPServer(std::string server_id);
  Status RestartMCPServer(std::string server_id);
  void StopAllMCPServers();
  // Starts every stored tool server on a task of its own; `done` (for
  // tests) runs when the start has ended.
  void StartMCPServersInBackground(std::function<void()> done = nullptr);

  // Binds the operations under "App".
  void Register(bridge::Registry& registry);

 private:
  const std::shared_ptr<mcp_collection::MCPCollection> mcp_;
  const std::function<void(const std::string&)> on_deleted_;
  std::mutex mcp_start_mu_;
  std::jthread mcp_start_{};
  std::atomic<bool> mcp_start_done_{false};
};

}  // namespace tolvar::cmd
