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

  // Every turn and every model list takes its clients from here; turns and
  // agent runs read their prompts from the settings file each time.
  const std::shared_ptr<const config::SettingsSource> settings = config::FileSettingsSource();
  const std::shared_ptr<aimaker::AIMaker> clients = aimaker::SharedAIMaker();
  auto window = std::make_shared<WindowContext>();

  TLOG("NewApp: Initializing event system");
  auto bus = events::NewEventBus(1000);
  TLOG("NewApp: Event bus initialized successfully");
  // The stores and services that publish get the bus as they are made below.
  TLOG("NewApp: Setting event bus for services");

  // Two pairs need each other, so what the earlier one needs of the later is
  // made first and filled once the later exists: agent runs need the
  // conversation store and the tool collection, whose servers hold the agent
  // store; conversation search is made by the search service, which goes
  // after the corpus and conversations services that read it.
  auto agent_runs = std::make_shared<agent::RunTools>();
  agent_runs->settings = settings;
  auto search_slot = std::make_shared<SearchContainerSlot>();

  TLOG("NewApp: Initializing projects service");
  auto project_store = NewProjectStore(
      config::GetConfigProvider(),
      [clients] {
        std::vector<std::string> ids;
        for (const auto& m : clients->GetModels()) ids.push_back(m.id);
        return ids;
      },
      bus);
  if (!project_store) {
    return std::unexpected(
        Fatal(fmt::format("failed to initialize project service: {} ", project_store.error().message())));
  }
  TLOG("NewApp: Projects service initialized successfully");

  TLOG("NewApp: Initializing corpus service");
  auto corpus = NewCorpusService(config::GetConfigProvider(), EmbedderFactoryOf(search_slot));
  if (!corpus) {
    return std::unexpected(Fatal(fmt::format("failed to initialize corpus service: {} ", corpus.error().message())));
  }
  TLOG("NewApp: Corpus service initialized successfully");

  TLOG("NewApp: Initializing agents service");
  auto agents = NewAgentsService(window, agent_runs, bus);
  TLOG("NewApp: Agents service initialized successfully");

  TLOG("NewApp: Initializing MCP collection");
  // The four in-process servers come up inside the collection, over its
  // exchange registry; the first two failing fails composition.
  std::shared_ptr<project::ProjectContainer> projects_for_tools = *project_store;
  std::shared_ptr<agent::AgentContainer> agent_store = agents->agents();
  if (!options.in_process_servers) {
    options.in_process_servers = [projects_for_tools, agent_store, bus](
                                     std::shared_ptr<exchange::ExchangeContextManager> exchanges)
        -> Result<std::shared_ptr<tool_source::MCPServerCollection>> {
      auto family = inhouse_mcp::servers::InitializeInternalServers(projects_for_tools, agent_store, bus,
                                                                    std::move(exchanges));
      if (!family) return std::unexpected(family.error());
      return std::shared_ptr<tool_source::MCPServerCollection>(*family);
    };
  }
  auto collection = mcp_collection::NewMCPCollection(options.in_process_servers);
  if (!collection) {
    return std::unexpected(
        Fatal(fmt::format("failed to initialize mcp collection: {} ", collection.error().message())));
  }
  std::shared_ptr<mcp_collection::MCPCollection> mcp = *collection;
  TLOG("NewApp: MCP collection initialized successfully");

  TLOG("NewApp: Initializing conversations service");
  convo::TurnServices turns = convo::DefaultTurnServices();  // the project store's loader
  turns.clients = clients;
  turns.settings = settings;
  auto conversation_store = std::make_shared<convo::ConversationContainer>(mcp, std::move(turns));
  std::weak_ptr<convo::ConversationContainer> weak_store = conversation_store;
  auto projects = std::make_shared<ProjectsService>(*project_store, [weak_store](const std::string& project_id) {
    if (auto store = weak_store.lock()) store->ForgetProject(project_id);
  });

  if (!options.new_search_container) options.new_search_container = DefaultSearchContainerFactory(options.voyage_base_url);
  auto search = std::make_shared<SearchService>(options.new_search_container, search_slot);
  auto conversations = std::make_shared<ConversationsService>(
      conversation_store, *project_store, search_slot,
      [search](const std::string& model_id) { return search->setUpSearchWithModel(model_id); });
  TLOG("NewApp: Conversations service initialized successfully");

  TLOG("NewApp: Initializing AI connectors for agents");
  // Runs go through the conversation store's runner over unsaved
  // conversations, with the program's tools.
  agent_runs->creator.Fill(conversation_store);
  agent_runs->tools.Fill(mcp);
  TLOG("NewApp: AI connectors initialized successfully");

  TLOG("NewApp: Checking search container initialization");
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
    if (auto c = search->MakeContainer(); !c) {
      TLOG("NewApp: Warning: failed to initialize search container: {}", c.error());
    } else {
      TLOG("NewApp: Search container initialized successfully");
      TLOG("NewApp: Setting search container for services");
      search->set_search_container(std::move(*c));
    }
  }

  TLOG("NewApp: Creating app instance");
  AppServices services{
      .window = window,
      .bus = bus,
      .providers = std::make_shared<ProvidersService>(
          ProviderEndpoints{.openai_base_url = options.openai_base_url,
                            .claude_base_url = options.claude_base_url,
                            .voyage_base_url = options.voyage_base_url,
                            .voyage_timeout = options.voyage_timeout},
          clients, search),
      .settings = std::make_shared<SettingsService>(),
      .dialogs = std::make_shared<DialogsService>(window),
      .setup = std::make_shared<SetupService>(mcp, conversations),
      .tool_servers = std::make_shared<ToolServersService>(
          mcp, bus,
          [projects_for_tools](const std::string& server_id) {
            // Its tools are gone: no project keeps them selected.
            if (auto st = projects_for_tools->ForgetServerTools(server_id); !st) {
              TLOG("Warning: failed to drop the tools of server {} from the projects: {}", server_id, st.error());
            }
          }),
      .search = search,
      .projects = projects,
      .corpus = *corpus,
      .agents = agents,
      .conversations = conversations,
  };
  auto app = std::make_shared<App>(std::move(services));
  TLOG("NewApp: Application initialization completed successfully");
  return app;
}

void BindServices(App& app, bridge::Registry& registry) { app.Register(registry); }

}  // namespace tolvar::cmd
