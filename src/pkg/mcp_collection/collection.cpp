/*
 * Joins the external tool servers and the in-process ones into one set of tools for models, and
 * routes a model's call back to the server it names. Listings ask the families afresh, while
 * routing uses an id map that is rebuilt whole and swapped in. A call is decoded, matched to a
 * server id by the prefix of its name, handed to that server's family, and its result turned into
 * a text or a content list. Create and delete hold the map's lock throughout, so they use the
 * Unsafe rebuild; the plain one would lock the same mutex twice.
 */
#include "pkg/mcp_collection/collection.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <typeinfo>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/tool_source/empty_collection.h"
#include "pkg/utils/redact.h"

namespace tolvar::mcp_collection {
namespace {

// The demangler allocates its result with malloc, so it is copied into a string and then freed;
// freeing null after a failure does nothing. On failure the mangled name is used instead.
std::string TypeName(const tool_source::MCPServerCollection& family) {
  const char* mangled = typeid(family).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : mangled;
  std::free(name);
  return "*" + out;
}

Json ErrorAnswer(const std::string& call_id, const std::string& message) {
  return Json{{"call_id", call_id}, {"error", message}};
}

}  // namespace

Json formatToolResultForAPI(const tool_call::ToolResult& result) {
  // For an error result the explicit error text wins, then the first text item, then the empty
  // string, so an error always gives a plain string, never a list.
  if (result.is_error) {
    if (!result.error.empty()) return result.error;
    for (const auto& c : result.content) {
      if (c.type == "text") return c.text;
    }
    return "";
  }
  if (!result.error.empty()) return result.error;
  if (result.content.empty()) return "";
  // A single text item is unwrapped to a bare string; two texts, or a single image, stay a list.
  if (result.content.size() == 1 && result.content[0].type == "text") return result.content[0].text;
  Json list = Json::array();
  for (const auto& c : result.content) {
    // The type is kept even for a kind not handled below, so an audio item becomes
    // {"type":"audio"}, and a resource item without its resource keeps just its type.
    Json item{{"type", c.type}};
    if (c.type == "text") {
      item["text"] = c.text;
    } else if (c.type == "image") {
      item["data"] = c.data;
      item["mime_type"] = c.mime_type;
    } else if (c.type == "resource" && c.resource) {
      item["uri"] = c.resource->uri;
      if (!c.resource->text.empty()) item["text"] = c.resource->text;
      if (!c.resource->mime_type.empty()) item["mime_type"] = c.resource->mime_type;
    }
    list.push_back(std::move(item));
  }
  return list;
}

Result<std::shared_ptr<MCPCollection>> NewMCPCollection(InProcessFamilyFactory in_process,
                                                        CollectionOptions options) {
  // The constructor is private and this function is a friend, so the object is made with new;
  // make_shared could not reach the constructor.
  std::shared_ptr<MCPCollection> c(new MCPCollection());
  c->container_ = std::make_shared<mcp::external::ServerContainer>(options.container);
  c->container_->SetHealthMonitor(std::make_shared<mcp::external::HealthMonitor>(c->container_, options.monitor));
  // The registry must exist before the factory runs, because the in-process family is built over
  // this same object.
  c->exchange_ = std::make_shared<exchange::ExchangeContextManager>();
  std::shared_ptr<tool_source::MCPServerCollection> internal;
  if (in_process) {
    auto made = in_process(c->exchange_);
    if (!made) return Fail(fmt::format("error: Failed to initialize internal MCP servers: {}", made.error().message()));
    internal = std::move(*made);
  } else {
    internal = std::make_shared<tool_source::EmptyServerCollection>();
  }
  // The order matters: the rebuild and the listing both let a later family overwrite an earlier
  // one, so an id found in both families belongs to the in-process one. A factory that succeeds
  // with a null pointer adds no second family.
  c->collections_ = {c->container_};
  if (internal) c->collections_.push_back(std::move(internal));
  c->initializeServerMapping();
  return c;
}

// Takes the lock itself, so it must not be called by a method that already holds mutex_.
void MCPCollection::initializeServerMapping() {
  std::unique_lock lock(mutex_);
  initializeServerMappingUnsafe();
}

// The caller must hold mutex_ for writing. The new map is built aside and replaces the old one, so
// ids that are gone from the families drop out. A family whose listing fails is skipped, and its
// ids are missing from the map until a later rebuild.
void MCPCollection::initializeServerMappingUnsafe() {
  std::map<std::string, std::shared_ptr<tool_source::MCPServerCollection>> map;
  for (const auto& family : collections_) {
    auto servers = family->GetServers();
    if (!servers) {
      TLOG("Warning: Failed to get servers from collection: {}", servers.error());
      continue;
    }
    for (const auto& [id, d] : *servers) map[id] = family;
  }
  server_to_collection_ = std::move(map);
}

// Takes no lock on mutex_, which lets the delete call it while holding that lock. It works in
// three passes: join the listings, find which tool each model name reaches, then mark the tools
// that cannot be offered.
tool_source::MCPServerDetailsMap MCPCollection::ListAllServers() {
  tool_source::MCPServerDetailsMap all;
  for (const auto& family : collections_) {
    auto servers = family->GetServers();
    if (!servers) {
      TLOG("Warning: Failed to get servers from collection: {}", servers.error());
      continue;
    }
    for (auto& [id, d] : *servers) all[id] = std::move(d);
  }
  // Two tools with one model name make a request that providers refuse;
  // the one that calls of that name reach (the longest server id) stays.
  std::map<std::string, std::pair<std::string, std::string>> reached;  // model name -> server id, tool
  for (const auto& [id, d] : all) {
    for (const auto& t : d.tools) {
      // Tool b_c of server a and tool c of server a_b both make a_b_c. Whichever comes first is
      // stored, and a_b ends up as the owner because its id has 3 characters against 1. This must
      // agree with the prefix match in ExecuteTool, or the tool offered would not be the one that
      // runs.
      auto [it, fresh] = reached.try_emplace(fmt::format("{}_{}", id, t.name), id, t.name);
      if (!fresh && id.size() > it->second.first.size()) it->second = {id, t.name};
    }
  }
  for (auto& [id, d] : all) {
    for (auto& t : d.tools) {
      const std::string name = fmt::format("{}_{}", id, t.name);
      // "<server>_" names no tool a model could tell from the others.
      t.refused = t.name.empty() ? "it has no name" : tool_source::ModelToolNameRefusal(name);
      // The lookup cannot miss, since the pass above entered a name for each of these tools. A
      // name already refused for its form keeps that reason rather than the clash.
      const auto& [server, tool] = reached.at(name);
      if (t.refused.empty() && (server != id || tool != t.name)) {
        t.refused = fmt::format(
            "its model name {} is also that of tool {} of server {}, which calls of that name reach", name, tool,
            server);
      }
    }
  }
  return all;
}

std::vector<tool_call::LLMToolDefinition> MCPCollection::GetAllTools() {
  std::vector<tool_call::LLMToolDefinition> tools;
  for (const auto& [id, d] : ListAllServers()) {
    for (const auto& t : d.tools) {
      std::string name = fmt::format("{}_{}", id, t.name);
      // A provider refuses the whole request over one such name, so one
      // bad server would break every turn.
      if (!t.refused.empty()) {
        // The set has its own mutex, so logging a refusal never waits for a create or delete that
        // holds mutex_. The key is the model name alone: a later refusal of the same name for
        // another reason is not logged again.
        std::lock_guard lock(refused_mu_);
        if (refused_logged_.insert(name).second) {
          TLOG("Tool {} of server {} is not offered to models: {}", t.name, id, t.refused);
        }
        continue;
      }
      // Descriptions and schemas come from the servers, so known secrets are taken out before the
      // text goes to a model.
      tools.push_back({.name = std::move(name), .description = RedactKnownSecrets(t.description),
                       .input_schema = RedactKnownSecretsInJson(t.input_schema)});
    }
  }
  return tools;
}

// Entries may be written "server.tool" or as model names; turning dots into underscores makes
// "fs.read_file" match fs_read_file. The result follows the order of GetAllTools, not of the
// entries. Entries that match nothing are dropped silently, and no entries select no tools.
std::vector<tool_call::LLMToolDefinition> MCPCollection::GetFilteredToolsList(const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  std::set<std::string> wanted;
  for (std::string e : entries) {
    for (char& ch : e) {
      if (ch == '.') ch = '_';
    }
    wanted.insert(std::move(e));
  }
  std::vector<tool_call::LLMToolDefinition> out;
  for (auto& t : GetAllTools()) {
    if (wanted.contains(t.name)) out.push_back(std::move(t));
  }
  return out;
}

// Routing looks at the server id alone and does not check that the tool exists; an unknown tool
// name is left to the server's family to answer.
Result<Json> MCPCollection::ExecuteTool(const Context& ctx, const Json& raw, const std::string& exchange_id) {
  auto decoded = tool_source::DecodeToolCall(raw);
  if (!decoded) return Fail(decoded.error());
  tool_call::ToolCall call = std::move(*decoded);
  std::string server_id;
  std::string tool_name;
  // Every running external server is offered to models, so it is routed
  // too, even before the id map next follows the definitions.
  std::vector<std::string> running = container_ ? container_->GetRunningServers() : std::vector<std::string>{};
  {
    // The longest server id before "_" wins; the tool name may be empty.
    std::shared_lock lock(mutex_);
    // For fs_tools_list the id fs gives a prefix of 3 characters and fs_tools one of 9, so
    // fs_tools wins with the tool name "list". The underscore is part of the prefix, so an id fs
    // does not match a name such as fsx_read. An id that is both mapped and running is simply
    // considered twice.
    std::size_t best = 0;
    auto consider = [&](const std::string& id) {
      const std::string prefix = id + "_";
      if (call.name.starts_with(prefix) && prefix.size() > best) {
        best = prefix.size();
        server_id = id;
        tool_name = call.name.substr(prefix.size());
      }
    };
    for (const auto& [id, family] : server_to_collection_) consider(id);
    for (const auto& id : running) consider(id);
  }
  if (server_id.empty()) return ErrorAnswer(call.id, fmt::format("no server found for tool: {}", call.name));
  // The family expects the bare tool name and the server id apart, so the model name is replaced
  // before the call is passed on.
  call.server_id = server_id;
  call.name = tool_name;
  TLOG("Tool call processed - ServerID: {}, ToolName: {}", server_id, tool_name);
  // The map is asked again because an id taken from the running servers may not be in it;
  // FamilyFor then falls back to the external family. The lock above is already released, as
  // FamilyFor takes it itself.
  std::shared_ptr<tool_source::MCPServerCollection> family = FamilyFor(server_id);
  if (!family) return ErrorAnswer(call.id, fmt::format("server {} not found in collection map", server_id));
  auto result = family->ExecuteTool(ctx, call, exchange_id);
  // Both are failed tool results for the model, the record and the page:
  // the same text as an answer would carry, as an error.
  if (!result) return Fail(DumpJson(ErrorAnswer(call.id, result.error().message())));
  Json answer = formatToolResultForAPI(*result);
  // The model gets a plain text without JSON quotes around it.
  if (result->is_error) return Fail(answer.is_string() ? answer.get<std::string>() : DumpJson(answer));
  return answer;
}

// A failed family does not stop the loop, and the map is rebuilt even then, so the servers that
// did come up can be routed.
Status MCPCollection::StartExternalServers() {
  Status first = Ok();
  for (const auto& family : collections_) {
    if (auto st = family->Start(); !st) {
      TLOG("Warning: Failed to start collection: {}", st.error());
      if (first) first = st;
    }
  }
  initializeServerMapping();
  return first;
}

void MCPCollection::StopAllServers() {
  TLOG("[SHUTDOWN] MCPCollection.StopAllServers called");
  for (std::size_t i = 0; i < collections_.size(); ++i) {
    TLOG("[SHUTDOWN] Stopping collection {}/{} (type: {})", i + 1, collections_.size(), TypeName(*collections_[i]));
    collections_[i]->Stop();
    TLOG("[SHUTDOWN] Collection {} stopped", i + 1);
  }
  TLOG("[SHUTDOWN] MCPCollection.StopAllServers completed");
}

// Must not be called with mutex_ held, as it locks it. The lock covers just the map lookup; the
// container and the definition store are asked after it is released. Null means that no family
// knows the id.
std::shared_ptr<tool_source::MCPServerCollection> MCPCollection::FamilyFor(const std::string& server_id) {
  {
    std::shared_lock lock(mutex_);
    auto it = server_to_collection_.find(server_id);
    if (it != server_to_collection_.end()) return it->second;
  }
  if (!container_) return nullptr;
  if (container_->ConnectorForTesting(server_id) != nullptr || mcp::config::GetMCPServer(server_id)) return container_;
  return nullptr;
}

// The map is rebuilt first so that FamilyFor sees the present state. For a removed definition
// FamilyFor may return null; that case must still reach the container, which is why only a family
// other than the container ends the method early.
void MCPCollection::DefinitionChanged(const std::string& server_id) {
  initializeServerMapping();
  if (!container_) return;
  // The in-process servers have no definition to follow.
  if (auto family = FamilyFor(server_id); family && family != container_) return;
  container_->ApplyDefinition(server_id);
}

Status MCPCollection::StartServer(const std::string& server_id) {
  std::shared_ptr<tool_source::MCPServerCollection> family = FamilyFor(server_id);
  if (!family) return Fail(fmt::format("server {} not found in any collection", server_id));
  return family->StartServer(server_id);
}

Status MCPCollection::StopServer(const std::string& server_id) {
  std::shared_ptr<tool_source::MCPServerCollection> family = FamilyFor(server_id);
  if (!family) return Fail(fmt::format("server {} not found in any collection", server_id));
  return family->StopServer(server_id);
}

Status MCPCollection::CreateAndStartExternalServer(const std::string& server_id,
                                                   const tool_source::MCPServerConfigDetails& details) {
  // Held from saving the definition until the map is rebuilt, so a call arriving meanwhile waits
  // for its routing until the new server is in the map.
  std::unique_lock lock(mutex_);
  if (!container_) return Fail("external server container not found");
  TLOG("Before calling externalServerContainer.AddAndStartServer ");
  if (auto st = mcp::config::CreateMCPServer(server_id, true, container_.get(), details); !st) {
    TLOG("Error in AddAndStartServer {}", st.error());
    // A definition saved before its start failed is listed, routed and
    // restartable like any other.
    initializeServerMappingUnsafe();
    // A recorded start failure tells a definition that was saved but did not start from one that
    // failed earlier. The message changes, but the error kind is kept for callers that test it.
    if (auto reason = container_->GetStartFailure(server_id)) {
      return Fail(Error(fmt::format("server created but failed to start: {}", *reason), st.error().kind()));
    }
    return st;
  }
  TLOG("Before initializeServerMapping ...");
  initializeServerMappingUnsafe();
  TLOG(" after initializeServerMapping ...");
  TLOG("Successfully created and started external server: {}", server_id);
  return Ok();
}

Status MCPCollection::DeleteAndStopExternalServer(const std::string& server_id) {
  std::unique_lock lock(mutex_);
  tool_source::MCPServerDetailsMap all = ListAllServers();
  auto it = all.find(server_id);
  if (it == all.end()) {
    // A definition that cannot be read runs nowhere; its file is all there is.
    if (mcp::config::DeleteDamagedMCPServerConfig(server_id)) return Ok();
    return Fail(fmt::format("server {} not found", server_id));
  }
  // Being in the external family is not enough: a built-in definition runs there too, but its type
  // differs, so it is refused here like an in-process server.
  if (it->second.info.type != mcp::config::kServerTypeExternal) {
    return Fail(fmt::format("cannot delete {} server (type: {})", server_id, it->second.info.type));
  }
  if (!container_) return Fail("external server container not found");
  // A failed stop is logged and the delete goes on, so a server that is already down can still be
  // removed. The definition goes last, after the server has been stopped and taken out of the
  // container.
  if (auto st = container_->StopServer(server_id); !st) {
    TLOG("Warning: Failed to stop server {} before deletion: {}", server_id, st.error());
  }
  container_->RemoveServer(server_id);
  if (auto st = mcp::config::DeleteMCPServerConfig(server_id); !st) {
    return Fail(Wrap(st.error(), "failed to delete server configuration"));
  }
  initializeServerMappingUnsafe();
  TLOG("Successfully deleted external server: {}", server_id);
  return Ok();
}

Status MCPCollection::RestartServer(const std::string& server_id) {
  std::shared_ptr<tool_source::MCPServerCollection> family = FamilyFor(server_id);
  if (!family) return Fail(fmt::format("server {} not found", server_id));
  // A server written after the last rebuild passes this test, because FamilyFor returns the
  // container for any stored definition.
  if (family != container_) return Fail("internal MCP servers cannot be restarted");
  Status st = container_->RestartServer(server_id);
  // A definition written since the last rebuild is routed from now on.
  initializeServerMapping();
  return st;
}

void MCPCollection::RegisterExchangeContext(const std::string& exchange_id, const std::string& conversation_id,
                                            const std::string& project_id) {
  if (!exchange_) return;
  // This short form knows no agent, so that field stays empty; RegisterExchange passes on a full
  // record.
  exchange_->RegisterExchange({.exchange_id = exchange_id, .conversation_id = conversation_id,
                               .project_id = project_id, .agent_id = ""});
}

// The whole record, so the agent-run depth reaches the in-process tools.
void MCPCollection::RegisterExchange(const exchange::ExchangeContext& context) {
  if (exchange_) exchange_->RegisterExchange(context);
}

void MCPCollection::UnregisterExchangeContext(const std::string& exchange_id) {
  if (exchange_) exchange_->UnregisterExchange(exchange_id);
}

namespace {
// Shown in place of a stored secret variable.
constexpr std::string_view kSecretMask = "********";
}  // namespace

// Works on a JSON copy, so the real values in `servers` stay untouched and remain usable by the
// caller.
Json PageServerListing(const tool_source::MCPServerDetailsMap& servers) {
  Json page = ToJson(servers);
  // The screens send a secret back only when the user typed a new one.
  for (const auto& [id, details] : servers) {
    // A reference into the page, so the mask is written in place. A secret that is missing or
    // empty is not masked, which lets the user tell an unset one from a stored one.
    Json& env = page[id]["config"]["envVariables"];
    for (const auto& name : details.secret_keys) {
      if (auto it = env.find(name); it != env.end() && it->is_string() && !it->get<std::string>().empty()) {
        *it = kSecretMask;
      }
    }
  }
  // A damaged definition's file is left as it is.
  if (auto config = mcp::config::LoadMCPServersConfig()) {
    // An id already in the listing keeps its normal entry. If the definitions cannot be loaded at
    // all, the page is returned without damaged entries.
    for (const auto& [id, damage] : config->damaged) {
      if (page.contains(id)) continue;
      // Nothing could be read from the definition, so the id doubles as its name and the command,
      // arguments and variables are blank. Info and config are still present, as for a readable
      // server.
      page[id] = Json{{"info", {{"id", id}, {"name", id}, {"shortDescription", "Damaged definition"},
                                {"description", damage.error}, {"type", mcp::config::kServerTypeExternal}}},
                      {"config", {{"name", id}, {"command", ""}, {"args", Json::array()}, {"envVariables", Json::object()}}},
                      {"status", "damaged"},
                      {"damaged", {{"path", damage.path}, {"error", damage.error}}}};
    }
  }
  return page;
}

}  // namespace tolvar::mcp_collection
