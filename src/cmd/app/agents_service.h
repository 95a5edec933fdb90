// The agents service as the rest of the program sees it. Until agents are
// stored, the service has no agent store and every agent operation fails.
#pragma once

#include <memory>
#include <string>

#include "pkg/events/event_bus.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

inline constexpr std::string_view kAgentsUnavailable = "agent functionality not available";

class AgentsService {
 public:
  bool has_agent_store() const { return false; }
  void SetEventBus(std::shared_ptr<events::EventBus> bus);
  void SetAppCtx(const desktop::Shell* shell) { app_ctx_.store(shell); }

  // "exec-" and a KSUID.
  std::string GenerateUniqueExecutionID() const;

  // Binds the operations the page calls.
  void Register(bridge::Registry& registry);

 private:
  std::atomic<const desktop::Shell*> app_ctx_{nullptr};
};

std::shared_ptr<AgentsService> NewAgentsService();

}  // namespace tolvar::cmd
