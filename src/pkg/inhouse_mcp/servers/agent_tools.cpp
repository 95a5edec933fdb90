/*
 * Offers exposed agents as callable tools and keeps the tool set in step with the agents while the
 * program runs. At start the exposed agents are registered, the server is started and connected,
 * and only then are agent events subscribed to; later events add, replace or remove single tools
 * and refresh the client's list. A call runs the agent with the arguments as text variables and
 * returns the streamed text. owners_ records which agent holds a tool name, so that one agent's
 * event does not remove another's tool.
 */
#include "pkg/inhouse_mcp/servers/agent_tools.h"

#include <fmt/format.h>

#include "pkg/inhouse_mcp/servers/tool_helpers.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"
#include "platform/unicode/unicode.h"

namespace tolvar::inhouse_mcp::servers {

namespace {

using framework::ToolInput;
using framework::ToolResult;

const tool_source::MCPServerInfo kInfo{
    .id = std::string(kAgentToolsServerID),
    .name = "Tolvar Agent Tools",
    .short_description = "Agents exposed as MCP tools",
    .description = "Internal MCP server providing access to agents as callable tools",
    .type = "internal",
};

// Gathers the text a run streamed, across all its requests.
class toolResponseCollector : public aiwrapper::ResponseStreamer {
 public:
  void Emit(const aiwrapper::StreamingCallbackData& record) override {
    if (record.type == "chunk" && !record.content.empty()) fullText += record.content;
  }
  std::string fullText;
};

// The type is matched without regard to case, so Integer and int both give number; an unknown or
// empty type falls back to string.
Json agentVariableToJSONSchema(const agent::AgentVariable& v) {
  Json j{{"description", v.description}};
  const std::string type = unicode::ToLower(v.type);
  if (type == "int" || type == "integer" || type == "number") {
    j["type"] = "number";
  } else if (type == "bool" || type == "boolean") {
    j["type"] = "boolean";
  } else if (type == "object") {
    j["type"] = "object";
  } else if (type == "array") {
    j["type"] = "array";
    j["items"] = Json{{"type", "string"}};
  } else {
    j["type"] = "string";
  }
  if (!v.default_value.empty()) j["default"] = v.default_value;
  return j;
}

// The description set for the tool wins; the agent's own is used when that one is absent or empty.
std::string ToolDescription(const agent::Agent& a) {
  if (a.mcp_tool_settings && !a.mcp_tool_settings->description.empty()) return a.mcp_tool_settings->description;
  return a.description;
}

// A non-empty string of the event's data, else the fallback.
std::string DataString(const Json& data, const char* key, const std::string& fallback) {
  if (data.is_object()) {
    if (auto it = data.find(key); it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return fallback;
}

}  // namespace

Json agentToJSONSchema(const agent::Agent& a) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& v : a.variables) {
    properties[v.name] = agentVariableToJSONSchema(v);
    if (v.required) required.push_back(v.name);
  }
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out when no variable is required, instead of being sent as an empty list.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Strings pass through without JSON quotes; null, arrays and objects become JSON text. Numbers of
// any kind go through double first, so 5 and 5.0 give the same text.
Result<std::string> convertToString(const Json& value) {
  if (value.is_number()) return FormatFloat(value.get<double>());
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_string()) return value.get<std::string>();
  return DumpJsonForModel(value);
}

// No manager, an empty id or an unknown exchange counts as 0, the depth of a call with no agent
// known behind it. Callers add 1 for the run they start.
int CallerAgentDepth(const exchange::ExchangeContextManager* exchanges, const std::string& exchange_id) {
  if (exchanges == nullptr || exchange_id.empty()) return 0;
  auto ctx = exchanges->GetContext(exchange_id);
  return ctx ? ctx->agent_depth : 0;
}

AgentToolsServer::AgentToolsServer(std::shared_ptr<framework::Server> server, std::shared_ptr<framework::Client> client,
                                   std::shared_ptr<agent::AgentContainer> agents,
                                   std::shared_ptr<events::EventBus> bus,
                                   std::shared_ptr<exchange::ExchangeContextManager> exchanges)
    : server_(std::move(server)),
      client_(std::move(client)),
      agentContainer_(std::move(agents)),
      eventBus_(std::move(bus)),
      exchangeManager_(std::move(exchanges)) {}

AgentToolsServer::~AgentToolsServer() {
  // Empty when there is no bus or when creation failed before Subscribe.
  if (unsubscribe_) unsubscribe_();
}

Result<std::shared_ptr<AgentToolsServer>> NewAgentToolsServer(
    framework::InternalMCPServerCollection& collection, std::shared_ptr<agent::AgentContainer> agents,
    std::shared_ptr<events::EventBus> bus, std::shared_ptr<exchange::ExchangeContextManager> exchanges) {
  auto pair = collection.CreateServer(kInfo);
  if (!pair) return Fail(pair.error());
  auto self = std::make_shared<AgentToolsServer>(pair->first, pair->second, std::move(agents), std::move(bus),
                                                 std::move(exchanges));
  if (auto s = self->registerAgentTools(); !s) return Fail(Wrap(s.error(), "failed to register agent tools"));
  if (auto s = StartAndConnect(collection, kInfo.id); !s) return Fail(s.error());
  // Comes last because an event makes HandleEvent refresh client_, which has to be connected by
  // then.
  self->Subscribe();
  return self;
}

Status AgentToolsServer::registerAgentTools() {
  auto agents = agentContainer_->ListAgents();
  if (!agents) return Fail(Wrap(agents.error(), "failed to list agents"));
  for (const auto& a : *agents) {
    if (a.expose_as_mcp_tool) RegisterAgentTool(a, "Registered agent as MCP tool: {} (tool_id: {})");
  }
  return Ok();
}

void AgentToolsServer::Subscribe() {
  if (!eventBus_) return;
  // The bus holds the handler for as long as the subscription lasts; a shared pointer inside it
  // would keep this object alive, and the destructor that unsubscribes would not run.
  std::weak_ptr<AgentToolsServer> weak = weak_from_this();
  unsubscribe_ = eventBus_->SubscribeToNames(
      {"agent.mcp.enabled", "agent.mcp.disabled", "agent.mcp.updated", "agent.deleted"},
      [weak](const events::Event& event) -> Status {
        auto self = weak.lock();
        if (!self) return Ok();
        return self->HandleEvent(event);
      });
  TLOG("[AgentToolsServer] Subscribed to agent events for dynamic tool management");
}

void AgentToolsServer::RegisterAgentTool(const agent::Agent& a, const char* log_line) {
  const std::string name = agent::EffectiveToolID(a);
  // Models refuse tool names outside this form; such an agent is not offered.
  if (auto st = agent::CheckToolID(name); !st) {
    TLOG("[AgentToolsServer] Warning: agent {} is not offered as a tool: {}", a.name, st.error());
    return;
  }
  // This object holds server_, which in turn holds the handler, so a shared pointer here would
  // form a cycle. Only the agent's id is captured; CallAgent loads the agent afresh on each call.
  std::weak_ptr<AgentToolsServer> weak = weak_from_this();
  server_->UpdateTool(name, ToolDescription(a), agentToJSONSchema(a),
                      [weak, agent_id = a.id](const ToolInput& in) -> Result<ToolResult> {
                        auto self = weak.lock();
                        if (!self) return Fail("tool server is shut down");
                        return self->CallAgent(agent_id, in);
                      });
  {
    std::lock_guard lock(owners_mu_);
    owners_[name] = a.id;
  }
  // fmt::runtime moves the format check to run time: log_line may use two arguments, the agent's
  // name and then the tool's.
  logger::Write(fmt::format(fmt::runtime(log_line), a.name, name));
}

// Removes a tool unless another agent holds its name. If agents A and B both registered the name
// search, B last, owners_ maps search to B: disabling A leaves the tool in place, and disabling B
// removes it. A name without an entry is still passed to the server for removal.
void AgentToolsServer::UnregisterAgentTool(const std::string& name, const std::string& agent_id,
                                           const char* log_line) {
  {
    std::lock_guard lock(owners_mu_);
    auto it = owners_.find(name);
    if (it != owners_.end() && it->second != agent_id) {
      TLOG("[AgentToolsServer] Tool {} belongs to agent {}; left in place", name, it->second);
      return;
    }
    if (it != owners_.end()) owners_.erase(it);
  }
  server_->UnregisterTool(name);
  logger::Write(fmt::format(fmt::runtime(log_line), name));
}

Result<ToolResult> AgentToolsServer::CallAgent(const std::string& agent_id, const ToolInput& in) {
  auto a = agentContainer_->GetAgent(agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to get agent"));
  // The agent may have been withdrawn since its tool was registered, so the flag is checked on
  // each call.
  if (!a->expose_as_mcp_tool) return Fail("agent is not exposed as MCP tool");
  agent::AgentInput input;
  // Input that is absent or not an object runs the agent without variables.
  if (in.input && in.input->is_object()) {
    for (const auto& [name, value] : in.input->items()) {
      auto text = convertToString(value);
      if (!text) return Fail(Wrap(text.error(), fmt::format("failed to convert parameter {}", name)));
      input.variables[name] = std::move(*text);
    }
  }
  toolResponseCollector collector;
  const int depth = CallerAgentDepth(exchangeManager_.get(), in.exchange_id) + 1;
  if (auto r = agentContainer_->ExecuteAgent(agent_id, input, collector, depth); !r) {
    return Fail(Wrap(r.error(), "failed to execute agent"));
  }
  return Text(std::move(collector.fullText));
}

Status AgentToolsServer::RefreshClientTools() {
  TLOG("[AgentToolsServer] Refreshing client tools cache");
  if (auto s = client_->RefreshTools(); !s) {
    TLOG("[AgentToolsServer] Failed to refresh client tools: {}", s.error());
    return s;
  }
  return Ok();
}

// Applies one agent event to the tool set. Events without a usable agentId and events of unknown
// name are logged and count as handled; a failed agent lookup or client refresh is returned as an
// error.
Status AgentToolsServer::HandleEvent(const events::Event& event) {
  TLOG("[AgentToolsServer] Received event: {} from {}", event.name, event.source);
  const Json& data = event.data;
  if (!data.is_object() || !data.contains("agentId") || !data["agentId"].is_string()) {
    TLOG("[AgentToolsServer] Warning: Event {} missing agentId", event.name);
    return Ok();
  }
  const std::string agent_id = data["agentId"].get<std::string>();

  if (event.name == "agent.mcp.enabled") {
    TLOG("[AgentToolsServer] Agent {} enabled as MCP tool", agent_id);
    auto a = agentContainer_->GetAgent(agent_id);
    if (!a) {
      TLOG("[AgentToolsServer] Failed to get agent {}: {}", agent_id, a.error());
      return Fail(a.error());
    }
    RegisterAgentTool(*a, "[AgentToolsServer] Registered new agent MCP tool: {} (tool_id: {})");
    return RefreshClientTools();
  }
  if (event.name == "agent.mcp.disabled") {
    TLOG("[AgentToolsServer] Agent {} disabled as MCP tool", agent_id);
    // The name is taken from the event, not from the agent's current settings; without oldToolId
    // the agent's id stands in.
    UnregisterAgentTool(DataString(data, "oldToolId", agent_id), agent_id,
                        "[AgentToolsServer] Unregistered agent MCP tool: {}");
    return RefreshClientTools();
  }
  if (event.name == "agent.mcp.updated") {
    TLOG("[AgentToolsServer] Agent {} MCP settings updated", agent_id);
    const std::string old_name = DataString(data, "oldToolId", agent_id);
    const std::string new_name = DataString(data, "newToolId", agent_id);
    // When the name is unchanged, nothing is removed and the tool is updated in place below. If
    // the event gives neither id, both fall back to the agent's id and count as equal.
    if (old_name != new_name) {
      UnregisterAgentTool(old_name, agent_id, "[AgentToolsServer] Unregistered old tool ID: {}");
    }
    auto a = agentContainer_->GetAgent(agent_id);
    if (!a) {
      TLOG("[AgentToolsServer] Failed to get agent {}: {}", agent_id, a.error());
      return Fail(a.error());
    }
    // The name registered comes from the agent itself; newToolId only served the comparison above.
    RegisterAgentTool(*a, "[AgentToolsServer] Updated agent MCP tool: {} (tool_id: {})");
    return RefreshClientTools();
  }
  if (event.name == "agent.deleted") {
    TLOG("[AgentToolsServer] Agent {} deleted", agent_id);
    // A missing or non-boolean flag counts as false.
    if (auto it = data.find("wasMCPTool"); it == data.end() || !it->is_boolean() || !it->get<bool>()) {
      TLOG("[AgentToolsServer] Deleted agent {} was not exposed as MCP tool", agent_id);
      return Ok();
    }
    // The agent is not looked up here, since it is already deleted; the event has to supply the
    // tool's name.
    UnregisterAgentTool(DataString(data, "toolId", agent_id), agent_id,
                        "[AgentToolsServer] Unregistered deleted agent's MCP tool: {}");
    return RefreshClientTools();
  }
  TLOG("[AgentToolsServer] Unhandled event: {}", event.name);
  return Ok();
}

}  // namespace tolvar::inhouse_mcp::servers
