#include "cmd/app/compose.h"

#include <chrono>

#include "pkg/aimaker/aimaker.h"
#include "pkg/config/config_provider.h"
#include "pkg/convo/container.h"
#include "pkg/convo/recovery.h"
#include "pkg/config/settings_cache.h"
#include "pkg/config/settings_source.h"
#include "pkg/convo/turn_services.h"
#include "pkg/inhouse_mcp/servers/servers.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::cmd {

namespace {

// Logs "NewApp: <message>" and gives the error made from it (the cause as text).
Error Fatal(const std::string& message) {
  TLOG("NewApp: {}", message);
  return Error(message);
}

}  // namespace

Result<std::shared_ptr<App>> NewApp(AppOptions options) {
  const auto started = std::chrono::system_clock::now();
  TLOG("NewApp: Starting application initialization");

  TLOG("NewApp: Initializing runtime config");
  if (auto st = config::InitRuntimeConfig(); !st) {
    return std::unexpected(Fatal(fmt::format("failed to initialize runtime config: {}", st.error().message())));
  }
  TLOG("NewApp: Runtime config initialized successfully");

  // What a crash left in the stored conversations is put right before any
  // call can reach them.
  if (auto st = convo::RecoverStoredConversations(started); !st) {
    TLOG("NewApp: Warning: failed to check the stored conversations: {}", st.error());
  }

  TLOG("NewApp: Initializing projects service");
  auto projects = NewProjectsService(config::GetConfigProvider(), [] {
    std::vector<std::string> ids;
    for (const auto& m : aimaker::GetModels()) ids.push_back(m.id);
    return ids;
  });
  if (!projects) {
    return std::unexpected(Fatal(fmt::format("failed to initialize project service: {} ", projects.error().message())));
  }
  TLOG("NewApp: Projects service initialized successfully");

  TLOG("NewApp: Initializing corpus service");
  auto corpus = NewCorpusService(config::GetConfigProvider());
  if (!corpus) {
    return std::unexpected(Fatal(fmt::format("failed to initialize corpus service: {} ", corpus.error().message())));
  }
  TLOG("NewApp: Corpus service initialized successfully");

  TLOG("NewApp: Initializing agents service");
  auto agents = NewAgentsService();
  TLOG("NewApp: Agents service initialized successfully");

  TLOG("NewApp: Initializing event system");
  auto bus = events::NewEventBus(1000);
  TLOG("NewApp: Event bus initialized successfully");

  TLOG("NewApp: Setting event bus for services");
  agents->SetEventBus(bus);
  if ((*projects)->container()) (*projects)->container()->SetEventBus(bus);

  TLOG("NewApp: Initializing MCP collection");
  // The four in-process servers come up inside the collection, over its
  // exchange registry; the first two failing fails composition.
  std::shared_ptr<project::ProjectContainer> project_store = (*projects)->container();
  std::shared_ptr<agent::AgentContainer> agent_store = agents->agents();
  auto collection = mcp_collection::NewMCPCollection(
      [project_store, agent_store, bus](std::shared_ptr<exchange::ExchangeContextManager> exchanges)
          -> Result<std::shared_ptr<mcp_collection::MCPServerCollection>> {
        auto family = inhouse_mcp::servers::InitializeInternalServers(project_store, agent_store, bus,
                                                                      std::move(exchanges));
        if (!family) return std::unexpected(family.error());
        return std::shared_ptr<mcp_collection::MCPServerCollection>(*family);
      });
  if (!collection) return std::unexpected(Fatal(collection.error().message()));
  std::shared_ptr<mcp_collection::MCPCollection> mcp = *collection;
  TLOG("NewApp: MCP collection initialized successfully");

  TLOG("NewApp: Initializing conversations service");
  // A turn takes its prompts from the settings cache, which every save goes
  // through, and its clients from the program's factory.
  convo::TurnServices turns = convo::DefaultTurnServices();  // the project store's loader
  turns.clients = aimaker::SharedAIMaker();
  turns.settings = config::CachedSettingsSource();
  auto conversation_store = std::make_shared<convo::ConversationContainer>(mcp, std::move(turns));
  auto conversations = std::make_shared<ConversationsService>(conversation_store, (*projects)->container());
  std::weak_ptr<convo::ConversationContainer> weak_store = conversation_store;
  (*projects)->SetOnProjectDeleted([weak_store](const std::string& project_id) {
    if (auto store = weak_store.lock()) store->ForgetProject(project_id);
  });
  TLOG("NewApp: Conversations service initialized successfully");

  TLOG("NewApp: Initializing AI connectors for agents");
  // Runs go through the conversation store's runner over unsaved
  // conversations, with the program's tools.
  agents->InitAIConnectors(conversation_store, mcp);
  TLOG("NewApp: AI connectors initialized successfully");

  TLOG("NewApp: Checking search container initialization");
  std::shared_ptr<SearchContainer> search;
  (void)config::GetConfigProvider();
  if (!options.new_search_container) options.new_search_container = DefaultSearchContainerFactory(options.voyage_base_url);
  auto key = secrets::GetSecret(secrets::kVoyageAccount);
  // A local model needs no key, so a chosen one sets search up as a key does.
  const bool local = LocalSearchModelChosen();
  if ((!key || key->empty()) && !local) {
    TLOG("NewApp: Search container not initialized - Voyage API key not configured");
  } else {
    if (local) {
      TLOG("NewApp: Local embedding model chosen, initializing search container");
    } else {
      TLOG("NewApp: Voyage API key found, initializing search container");
    }
    if (!options.new_search_container) {
      TLOG("NewApp: Warning: failed to initialize search container: {}", "semantic search not available");
    } else if (auto c = options.new_search_container(); !c) {
      TLOG("NewApp: Warning: failed to initialize search container: {}", c.error());
    } else {
      search = std::move(*c);
      TLOG("NewApp: Search container initialized successfully");
    }
  }

  TLOG("NewApp: Creating app instance");
  auto app = std::make_shared<App>(std::move(options), *corpus, agents, mcp, bus);
  app->projects_svc = *projects;
  app->conversations_svc = conversations;
  if (auto store = (*projects)->container()) {
    app->ensure_default_project = [store] { return store->EnsureDefaultProject(); };
  }
  std::weak_ptr<ConversationsService> weak_conversations = conversations;
  app->on_search_container.push_back([weak_conversations](std::shared_ptr<SearchContainer> c) {
    if (auto svc = weak_conversations.lock()) svc->SetSearchContainer(std::move(c));
  });
  std::weak_ptr<App> weak_app = app;
  conversations->SetSearchMaker([weak_app](const std::string& model_id) -> Status {
    auto a = weak_app.lock();
    if (!a) return Fail(kSearchUnavailable);
    return a->setUpSearchWithModel(model_id);
  });
  app->on_window_context.push_back([weak_conversations](const desktop::Shell* shell) {
    auto svc = weak_conversations.lock();
    if (!svc || !shell || !shell->events) return;
    // The window outlives every turn: the service does not own it.
    svc->SetContext(std::shared_ptr<events::EventEmitter>(std::shared_ptr<void>(), shell->events));
  });
  if (search) {
    TLOG("NewApp: Setting search container for services");
    app->set_search_container(std::move(search));
  }
  TLOG("NewApp: Application initialization completed successfully");
  return app;
}

void BindServices(App& app, bridge::Registry& registry) {
  app.Register(registry);
  if (app.projects_svc) app.projects_svc->Register(registry);
  if (auto corpus = app.corpus_service()) corpus->Register(registry);
  if (auto agents = app.agents_service()) agents->Register(registry);
  if (app.conversations_svc) app.conversations_svc->Register(registry);
}

}  // namespace tolvar::cmd
