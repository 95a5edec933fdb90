// The composed back end: every bound service, made by composition in one
// order and handed over whole, and the window's start and stop hooks (the
// window context, the event bridge to the page, the rate limiter's set-up,
// the tool servers' start).
//
// Thread safety: the services are fixed at construction; each guards its
// own state (see their headers). The start hook runs once, on the window's
// thread, before the page calls; the event bridge has a lock of its own,
// and the window context is atomic.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "cmd/app/agents_service.h"
#include "cmd/app/dialogs_service.h"
#include "cmd/app/providers_service.h"
#include "cmd/app/search_service.h"
#include "cmd/app/settings_service.h"
#include "cmd/app/setup_service.h"
#include "cmd/app/tool_servers_service.h"
#include "cmd/app/window_context.h"
#include "cmd/services/conversations_service.h"
#include "cmd/services/corpus_service.h"
#include "cmd/services/projects_service.h"
#include "pkg/events/event_bus.h"
#include "pkg/events/frontend_bridge.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/rate_limiter/rate_limiter.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/shell.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

// Addresses and limits that tests replace; the program uses the defaults.
struct AppOptions {
  std::string openai_base_url;  // empty: the fixed address
  std::string claude_base_url;
  std::string voyage_base_url;
  std::chrono::milliseconds voyage_timeout{std::chrono::seconds(10)};
  // Makes the search container; absent: the data folder's index.
  SearchContainerFactory new_search_container;
  // Makes the in-process tool servers; absent: the program's own four.
  mcp_collection::InProcessFamilyFactory in_process_servers;
};

// What composition made. The services bound under names of their own are
// null when composition could not make them.
struct AppServices {
  std::shared_ptr<WindowContext> window;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<ProvidersService> providers;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<DialogsService> dialogs;
  std::shared_ptr<SetupService> setup;
  std::shared_ptr<ToolServersService> tool_servers;
  std::shared_ptr<SearchService> search;
  std::shared_ptr<ProjectsService> projects;
  std::shared_ptr<CorpusService> corpus;
  std::shared_ptr<AgentsService> agents;
  std::shared_ptr<ConversationsService> conversations;
};

class App {
 public:
  explicit App(AppServices services);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppServices& services() const { return services_; }

  // Window hooks.
  void SetMenuContext(const desktop::Shell* shell) { services_.window->Set(shell); }
  const desktop::Shell* window_context() const { return services_.window->Get(); }
  // Stores the window, makes the "default" project and moves loose
  // conversations into it, bridges the bus to the page, sets the rate
  // limiter up and starts the tool servers in the background.
  void startup(const desktop::Shell& shell);
  void configureRateLimiter(rate_limiter::RateLimiter& limiter);
  // The limiter's callback: the page's "rate_limit_events" record, a log
  // line, and a back-off after a 429 answer.
  void OnRateLimitEvent(rate_limiter::RateLimiter& limiter, std::string_view event, const std::string& model,
                        rate_limiter::Duration wait);
  bool has_frontend_bridge() const;
  // The stop hook's part, and the tool servers' start (see ToolServersService).
  void StopAllMCPServers() { services_.tool_servers->StopAllMCPServers(); }
  void StartMCPServersInBackground(std::function<void()> done = nullptr) {
    services_.tool_servers->StartMCPServersInBackground(std::move(done));
  }

  // Shortcuts into the services.
  std::shared_ptr<SearchContainer> search_container() const { return services_.search->search_container(); }
  std::shared_ptr<CorpusService> corpus_service() const { return services_.corpus; }
  std::shared_ptr<events::EventBus> event_bus() const { return services_.bus; }
  Result<RateLimiterTable> getModelLimitsForRateLimiter() { return services_.providers->getModelLimitsForRateLimiter(); }

  // Binds every page-facing operation of every service, in the window's order.
  void Register(bridge::Registry& registry);

 private:
  const AppServices services_;
  mutable std::mutex bridge_mu_;
  std::unique_ptr<events::FrontendBridge> bridge_;
};

}  // namespace tolvar::cmd
