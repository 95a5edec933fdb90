/*
 * Carries an already composed set of services through the window's life. The constructor only
 * stores them; startup then publishes the window pointer, attaches the page's emitter, prepares
 * the default project, bridges the bus and sets up the rate limiter before starting the tool
 * servers. Failures in the project, migration and model-limit steps are logged and startup goes
 * on. Later limiter events come back through OnRateLimitEvent, which reads the same window
 * pointer.
 */
#include "cmd/app/app.h"

#include "pkg/convo/recovery.h"
#include "pkg/logger/logger.h"

namespace tolvar::cmd {

App::App(AppServices services) : services_(std::move(services)) {}

// The event bridge goes first (declared last); a tool-server start still
// under way is stopped by its service.
App::~App() = default;

bool App::has_frontend_bridge() const {
  // startup assigns the pointer under this same lock, so a caller on another thread never reads it
  // mid-write.
  std::lock_guard lock(bridge_mu_);
  return bridge_ != nullptr;
}

void App::configureRateLimiter(rate_limiter::RateLimiter& limiter) {
  limiter.Configure(true, std::chrono::seconds(120));
  limiter.ConfigureSafetyFactors(rate_limiter::SafetyFactors{.input_token_rate = 0.7,
                                                             .output_token_rate = 0.7,
                                                             .request_rate = 0.8,
                                                             .token_buffer = 500,
                                                             .min_wait_time = 0.5});
  limiter.AddCallback([this, &limiter](std::string_view event, const std::string& model, rate_limiter::Duration wait) {
    OnRateLimitEvent(limiter, event, model, wait);
  });
}

void App::OnRateLimitEvent(rate_limiter::RateLimiter& limiter, std::string_view event, const std::string& model,
                           rate_limiter::Duration wait) {
  // Fractional seconds, so a wait of 1500 ms is reported as 1.5.
  double seconds = std::chrono::duration<double>(wait).count();
  Json record = {{"event", std::string(event)}, {"model", model}, {"wait_time", seconds}};
  // Without a window or emitter only the page's record is skipped; the log line and the back-off
  // below still happen.
  if (const desktop::Shell* shell = window_context(); shell && shell->events) {
    shell->events->Emit("rate_limit_events", record);
  }
  TLOG("Rate limit event: {} for model {}, wait time: {:.2f}s", event, model, seconds);
  if (event == "received_429") limiter.ApplyBackoff(model, 2.0);
}

void App::startup(const desktop::Shell& shell) {
  TLOG("App.startup: Starting application startup sequence");
  services_.window->Set(&shell);

  TLOG("App.startup: Setting context for services");
  // The aliasing constructor over an empty owner gives a non-null pointer with a use count of
  // zero, so dropping the last copy never deletes the emitter.
  if (services_.conversations && shell.events) {
    // The window outlives every turn: the service does not own it.
    services_.conversations->AttachWindow(std::shared_ptr<desktop::EventEmitter>(std::shared_ptr<void>(), shell.events));
  }

  TLOG("App.startup: Initializing default project and migrations");
  if (auto store = services_.projects ? services_.projects->container() : nullptr) {
    // Goes before the migration, which moves conversations into this project; a failure here does
    // not stop the migration from being tried.
    if (auto st = store->EnsureDefaultProject(); !st) {
      TLOG("App.startup: Warning: failed to ensure default project: {}", st.error());
    } else {
      TLOG("App.startup: Default project initialized successfully");
    }
    if (auto st = convo::MigrateConversationsToDefaultProject(); !st) {
      TLOG("App.startup: Warning: failed to migrate conversations: {}", st.error());
    } else {
      TLOG("App.startup: Conversation migration completed successfully");
    }
  }

  TLOG("App.startup: Initializing frontend event bridge");
  if (services_.bus && shell.events) {
    // The window outlives every subscriber: the bridge does not own it.
    std::shared_ptr<desktop::EventEmitter> emitter(std::shared_ptr<void>(), shell.events);
    auto bridge = events::NewFrontendBridge(services_.bus, emitter);
    {
      // The bridge is built before locking, so the lock covers just the pointer's assignment.
      std::lock_guard lock(bridge_mu_);
      bridge_ = std::move(bridge);
    }
    TLOG("App.startup: Frontend event bridge initialized successfully");
  }

  TLOG("App.startup: Initializing rate limiter");
  auto limits = getModelLimitsForRateLimiter();
  if (!limits) {
    TLOG("App.startup: Warning: Rate limiter initialization with model info failed: {}", limits.error());
    TLOG("App.startup: Rate limiter will use default limits");
  } else {
    rate_limiter::UpdateModelLimits(*limits);
    TLOG("App.startup: Rate limiter initialized with model-specific limits");
  }

  TLOG("App.startup: Setting up rate limiter callbacks");
  configureRateLimiter(rate_limiter::GetLimiter());

  // Comes after the bridge is in place, so bus events published during the start can reach the
  // page.
  StartMCPServersInBackground();
  TLOG("App.startup: Application startup sequence completed");
}

void App::Register(bridge::Registry& registry) {
  // These first five are called without a check and must be non-null; the four after them may be
  // null, which leaves their operations unbound.
  services_.providers->Register(registry);
  services_.settings->Register(registry);
  services_.dialogs->Register(registry);
  services_.setup->Register(registry);
  services_.tool_servers->Register(registry);
  if (services_.projects) services_.projects->Register(registry);
  if (services_.corpus) services_.corpus->Register(registry);
  if (services_.agents) services_.agents->Register(registry);
  if (services_.conversations) services_.conversations->Register(registry);
}

}  // namespace tolvar::cmd
