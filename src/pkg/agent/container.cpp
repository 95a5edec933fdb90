/*
 * Keeps agents on disk, one folder each under base_dir_, holding a config, a prompt, a files/
 * folder and a context/ folder; no agent is cached, so each load parses its config again. The
 * entry methods take mu_, shared to read and unique to change, and then call the helpers ending in
 * Locked, which expect it to be held and must not take it again. Changes to an existing config run
 * through ChangeAgentLocked, which loads, edits, stamps and saves. Creating, deleting and changing
 * the exposure of an agent publish events, after mu_ is released.
 */
#include "pkg/agent/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::agent {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr int kNumberedToolIDs = 10;  // base_2 .. base_10

Error AgentNotFound(std::string_view id) {
  return Error(fmt::format("agent not found: {}", id), ErrorKind::kNotFound);
}

// A null text leaves the error unwrapped; ChangeAgentLocked passes its two message arguments
// through here, and either may be null.
Error WithContextText(Error e, const char* text) { return text == nullptr ? std::move(e) : Wrap(std::move(e), text); }

// Makes the folder of a new agent under a fresh id; a folder that already
// exists is never shared, another id is drawn instead.
Result<std::string> ClaimAgentDir(const fs::path& base_dir, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    std::string id = generateAgentID(name);
    fs::path dir = base_dir / id;
    // mkdir tests and claims in one step: it fails with EEXIST if the id is taken, so two creators
    // cannot both get the same folder, as they could with a separate check.
    if (::mkdir(dir.c_str(), kDirMode) == 0) return id;
    int e = errno;
    // A missing base folder is created once, on the first attempt. A second ENOENT falls to the
    // check below and fails, so this cannot loop.
    if (e == ENOENT && attempt == 0) {
      if (auto st = CreateDirectories(base_dir, kDirMode); !st) return Fail(st.error());
      continue;
    }
    // Only a taken id leads to another draw. Attempts 0 to 99 may retry and attempt 100 gives up,
    // so at most 101 folders are tried.
    if (e != EEXIST || attempt >= 100) {
      return Fail(ErrnoError("mkdir", dir, e));
    }
  }
}

// The id as stored, empty if there are no settings. UpdateAgentMCPExposure compares it before and
// after a change.
std::string RawToolID(const Agent& a) { return a.mcp_tool_settings ? a.mcp_tool_settings->tool_id : std::string(); }

// Free unless another exposed agent with settings already answers to it.
bool ToolIDAvailable(const std::string& candidate, const std::string& agent_id, const std::vector<Agent>& agents) {
  return std::none_of(agents.begin(), agents.end(), [&](const Agent& other) {
    // The agent itself is left out, so an id it already uses still counts as free for it.
    return other.id != agent_id && other.expose_as_mcp_tool && other.mcp_tool_settings &&
           EffectiveToolID(other) == candidate;
  });
}

}  // namespace

AgentContainer::AgentContainer(fs::path base_dir, std::shared_ptr<const RunTools> run_tools,
                               std::shared_ptr<events::EventBus> bus)
    : base_dir_(std::move(base_dir)), run_tools_(std::move(run_tools)), bus_(std::move(bus)) {}

// Creates the base folder up front, so that a listing of a new, empty store finds a folder to walk
// instead of failing.
Result<std::shared_ptr<AgentContainer>> NewAgentContainer(const fs::path& base_dir,
                                                          std::shared_ptr<const RunTools> run_tools,
                                                          std::shared_ptr<events::EventBus> bus) {
  if (auto st = CreateDirectories(base_dir, kDirMode); !st) {
    return Fail(Wrap(st.error(), "failed to create agents directory"));
  }
  return std::make_shared<AgentContainer>(base_dir, std::move(run_tools), std::move(bus));
}

Result<fs::path> GetAgentsDirectory() {
  auto dir = config::GetUserDataFilePath("agents");
  if (!dir) return Fail(Wrap(dir.error(), "failed to get agents directory"));
  return *dir;
}

void AgentContainer::Publish(std::string name, Json data) {
  // Without a bus, events are silently dropped and the rest of the container works the same.
  if (!bus_) return;
  // The bus stamps the time of publishing.
  bus_->Publish(events::Event{.name = std::move(name), .source = kEventSource, .data = std::move(data)});
}

// Reads and parses one config; the caller holds mu_. An unsuitable id and a missing config both
// give kNotFound, and ListAgentsLocked and DeleteAgent rely on that kind to tell "no agent here"
// from a damaged one.
Result<Agent> AgentContainer::LoadAgentLocked(const std::string& agent_id) {
  if (!IsSinglePathComponent(agent_id)) return Fail(AgentNotFound(agent_id));
  auto text = ReadFile(AgentDir(agent_id) / kAgentConfigFileName);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return Fail(AgentNotFound(agent_id));
    return Fail(Wrap(text.error(), "failed to read agent config"));
  }
  auto a = AgentFromYaml(*text);
  if (!a) return Fail(Wrap(a.error(), "failed to parse agent config"));
  // Checked before the folder's id is put in below, so a config without an id counts as damaged
  // and is not quietly completed.
  if (a->id.empty()) return Fail(Error("failed to parse agent config: agent config has no id"));
  // The folder that was read is the agent: a copied folder keeps the id of
  // its original in the file, and saves must not go back there.
  if (a->id != agent_id) {
    TLOG("Warning: agent config in folder {} names the id {}; the folder's id is used", agent_id, a->id);
    a->id = agent_id;
  }
  fs::path context_dir = AgentDir(agent_id) / "context";
  std::error_code ec;
  // Creates the context only if it is known to be absent, not if the check itself failed. A
  // failure to create it is just logged, and the agent is still returned.
  if (!fs::exists(context_dir, ec) && !ec) {
    if (auto ctx = context::NewContext(context_dir.string()); ctx) {
      TLOG("Created context directory for existing agent: {}", agent_id);
    } else {
      TLOG("Warning: failed to ensure context for agent {}: {}", agent_id, ctx.error());
    }
  }
  return a;
}

// The record's own id picks the folder to write to, which is why it is checked before a path is
// built from it. updated_at is written as given; setting it is up to the caller.
Status AgentContainer::SaveAgentLocked(const Agent& a) {
  // Records read back carry the id of the folder they came from.
  if (auto st = CheckPathComponent("agent id", a.id); !st) {
    return Fail(Wrap(st.error(), "failed to write agent config"));
  }
  if (auto st = WriteFileAtomic(AgentDir(a.id) / kAgentConfigFileName, AgentToYaml(a), 0644); !st) {
    return Fail(Wrap(st.error(), "failed to write agent config"));
  }
  return Ok();
}

Result<std::vector<Agent>> AgentContainer::ListAgentsLocked() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(base_dir_, ec);
  if (ec) return Failf("failed to read agents directory: open {}: {}", base_dir_.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed type check from overwriting ec, which is tested after
    // the loop. Such an entry is skipped.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return Failf("failed to read agents directory: {}", ec.message());
  // The result is ordered by folder name, which is the agent id, and not by display name.
  std::sort(names.begin(), names.end());
  std::vector<Agent> out;
  for (const auto& name : names) {
    auto a = LoadAgentLocked(name);
    if (!a) {
      TLOG("Error loading agent {}: {}", name, a.error());
      // A folder without a config is no agent (yet); one whose config cannot
      // be read is shown by its folder, left as it is, so the user can see
      // why and delete it.
      if (a.error().Is(ErrorKind::kNotFound)) continue;
      Agent damaged;
      damaged.id = damaged.name = name;
      damaged.damaged_error = a.error().message();
      damaged.damaged_path = (AgentDir(name) / kAgentConfigFileName).string();
      out.push_back(std::move(damaged));
      continue;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

// Loads the agent, lets change edit the copy, stamps updated_at and saves. The caller must hold
// mu_ uniquely. If change fails, nothing is saved and its error is returned unwrapped, so checks
// placed inside change protect the file on disk.
template <typename F>
Result<Agent> AgentContainer::ChangeAgentLocked(const std::string& agent_id, const char* load_failure,
                                                const char* save_failure, F&& change) {
  // LoadAgentLocked makes this check too, but the path of the lock below is built from the id
  // before that.
  if (!IsSinglePathComponent(agent_id)) return Fail(WithContextText(AgentNotFound(agent_id), load_failure));
  // Held from load to save, so that others who take the lock of this path cannot write in between
  // and have their change overwritten.
  std::lock_guard file_lock(PathLock(AgentDir(agent_id) / kAgentConfigFileName));
  auto a = LoadAgentLocked(agent_id);
  if (!a) return Fail(WithContextText(a.error(), load_failure));
  if (Status st = change(*a); !st) return Fail(st.error());
  a->updated_at = Now();
  if (auto st = SaveAgentLocked(*a); !st) return Fail(WithContextText(st.error(), save_failure));
  return a;
}

Result<Agent> AgentContainer::CreateAgent(const std::string& name, const std::string& description) {
  Agent a;
  {
    std::unique_lock lock(mu_);
    // Checked before the folder is claimed, so a refused name leaves nothing on disk.
    if (auto st = validateAgentName(name); !st) return Fail(st.error());
    auto id = ClaimAgentDir(base_dir_, name);
    if (!id) return Fail(Wrap(id.error(), "failed to create agent directory"));
    a.id = *id;
    a.name = name;
    a.description = description;
    // One reading of the clock serves both fields, so a new agent has equal times.
    a.created_at = a.updated_at = Now();
    const fs::path dir = AgentDir(a.id);
    if (auto st = CreateDirectories(dir / "files", kDirMode); !st) {
      return Fail(Wrap(st.error(), "failed to create agent files directory"));
    }
    if (auto ctx = context::NewContext((dir / "context").string()); !ctx) {
      return Fail(Wrap(ctx.error(), "failed to create agent context"));
    }
    if (auto st = WriteFileAtomic(dir / kPromptFileName, kNewAgentPrompt, 0644); !st) {
      return Fail(Wrap(st.error(), "failed to create prompt template"));
    }
    // The config is written last because a folder without one does not count as an agent: if an
    // earlier step fails, what is left behind is not listed.
    if (auto st = SaveAgentLocked(a); !st) return Fail(Wrap(st.error(), "failed to save agent configuration"));
  }
  // Published outside the locked block, since a handler that runs during the call and comes back
  // to the container would otherwise wait on mu_.
  Publish("agent.created", Json{{"agentId", a.id}, {"agentName", a.name}, {"description", a.description}});
  return a;
}

Result<Agent> AgentContainer::GetAgent(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  return LoadAgentLocked(agent_id);
}

Result<std::vector<Agent>> AgentContainer::ListAgents() {
  std::shared_lock lock(mu_);
  return ListAgentsLocked();
}

// An empty argument means "leave as it is": a call with name "" and description "x" changes only
// the description. A name that fails validation stops the whole change, the description included.
Result<Agent> AgentContainer::UpdateAgentNameAndDescription(const std::string& agent_id, const std::string& name,
                                                            const std::string& description) {
  std::unique_lock lock(mu_);
  return ChangeAgentLocked(agent_id, "failed to load agent", "failed to save updated agent", [&](Agent& a) -> Status {
    if (!name.empty()) {
      if (auto st = validateAgentName(name); !st) return st;
      a.name = name;
    }
    if (!description.empty()) a.description = description;
    return Ok();
  });
}

Result<Agent> AgentContainer::UpdateAgentModel(const std::string& agent_id, const std::string& model_id) {
  std::unique_lock lock(mu_);
  return ChangeAgentLocked(agent_id, "failed to load agent", "failed to save updated agent", [&](Agent& a) -> Status {
    // Stored without a check, and an empty id is stored as well, unlike the empty name above.
    a.model = model_id;
    return Ok();
  });
}

Result<Agent> AgentContainer::UpdateAgentVariables(const std::string& agent_id,
                                                   const std::vector<AgentVariable>& variables) {
  std::unique_lock lock(mu_);
  return ChangeAgentLocked(agent_id, "failed to load agent", "failed to save updated agent variables",
                           [&](Agent& a) -> Status {
                             // Replaces the whole list; a variable missing from the new one is
                             // gone.
                             a.variables = variables;
                             return Ok();
                           });
}

Result<std::string> AgentContainer::GetAgentPromptTemplate(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  // The config is not loaded here, so the id is checked directly, and the prompt of an agent with
  // a damaged config can still be read.
  if (!IsSinglePathComponent(agent_id)) return Fail(Wrap(AgentNotFound(agent_id), "failed to read prompt template"));
  auto text = ReadFile(AgentDir(agent_id) / kPromptFileName);
  if (!text) return Fail(Wrap(text.error(), "failed to read prompt template"));
  return text;
}

Status AgentContainer::UpdateAgentPromptTemplate(const std::string& agent_id, const std::string& text) {
  // Tested before the lock and any disk access. A text of exactly the maximum size is accepted.
  if (text.size() > kMaxPromptTemplateBytes) {
    return Failf("prompt template too large: {} bytes (maximum {} bytes)", text.size(), kMaxPromptTemplateBytes);
  }
  std::unique_lock lock(mu_);
  // Loaded only to make sure the agent exists; its config, including updated_at, is not rewritten.
  auto a = LoadAgentLocked(agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to find agent"));
  if (auto st = WriteFileAtomic(AgentDir(agent_id) / kPromptFileName, text, 0644); !st) {
    return Fail(Wrap(st.error(), "failed to update prompt template"));
  }
  return Ok();
}

Result<MCPToolSelection> AgentContainer::GetAgentMCPToolSelection(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  auto a = LoadAgentLocked(agent_id);
  if (!a) return Fail(a.error());
  return MCPToolSelection{agent_id, a->enable_all_mcp_tools, a->selected_mcp_tools};
}

Status AgentContainer::UpdateAgentMCPToolSelection(const UpdateMCPToolSelectionRequest& request) {
  std::unique_lock lock(mu_);
  // The null texts pass load and save errors on unwrapped. Both fields are replaced together.
  auto a = ChangeAgentLocked(request.agent_id, nullptr, nullptr, [&](Agent& a) -> Status {
    a.enable_all_mcp_tools = request.enable_all_tools;
    a.selected_mcp_tools = request.selected_tools;
    return Ok();
  });
  if (!a) return Fail(a.error());
  return Ok();
}

// Switches exposure and settings in one saved change, then picks an event by comparing the state
// before and after. Switching off drops the settings; staying on or switching on without new
// settings keeps those already stored.
Result<Agent> AgentContainer::UpdateAgentMCPExposure(const std::string& agent_id,
                                                     const UpdateAgentMCPExposureData& data) {
  bool was_exposed = false;
  std::string old_tool_id;
  std::unique_lock lock(mu_);
  auto a = ChangeAgentLocked(agent_id, "failed to load agent", "failed to save updated agent", [&](Agent& a) -> Status {
    // The old state is captured inside the change, under the same locks as the save, because the
    // events below need it after the record has been overwritten.
    was_exposed = a.expose_as_mcp_tool;
    old_tool_id = RawToolID(a);
    a.expose_as_mcp_tool = data.expose_as_mcp_tool;
    if (!a.expose_as_mcp_tool) {
      a.mcp_tool_settings.reset();
    } else if (data.mcp_tool_settings) {
      a.mcp_tool_settings = data.mcp_tool_settings;
    }
    // Runs on the edited copy before it is saved, so a clash leaves the file as it was.
    if (a.expose_as_mcp_tool) return CheckToolIDLocked(a);
    return Ok();
  });
  lock.unlock();
  if (!a) return a;

  const std::string new_tool_id = RawToolID(*a);
  // Off to on publishes enabled, on to off publishes disabled, and staying on with the stored id
  // going from "a" to "b" publishes updated. If it stays on with the same id, nothing is
  // published, even if the description changed.
  if (!was_exposed && a->expose_as_mcp_tool) {
    Json d = {{"agentId", a->id}, {"agentName", a->name}, {"description", a->description}};
    if (a->mcp_tool_settings) {
      d["toolId"] = a->mcp_tool_settings->tool_id;
      d["toolDescription"] = a->mcp_tool_settings->description;
    }
    Publish("agent.mcp.enabled", std::move(d));
  } else if (was_exposed && !a->expose_as_mcp_tool) {
    Publish("agent.mcp.disabled", Json{{"agentId", a->id}, {"agentName", a->name}, {"oldToolId", old_tool_id}});
  } else if (was_exposed && old_tool_id != new_tool_id) {
    Json d = {{"agentId", a->id}, {"agentName", a->name}, {"oldToolId", old_tool_id}, {"newToolId", new_tool_id}};
    if (a->mcp_tool_settings) d["toolDescription"] = a->mcp_tool_settings->description;
    Publish("agent.mcp.updated", std::move(d));
  }
  return a;
}

Status AgentContainer::DeleteAgent(const std::string& agent_id) {
  Agent a;
  {
    std::unique_lock lock(mu_);
    // Loaded before the folder goes, because the event afterwards needs the name and the tool id.
    auto loaded = LoadAgentLocked(agent_id);
    std::error_code ec;
    if (loaded) {
      a = std::move(*loaded);
    } else if (loaded.error().Is(ErrorKind::kNotFound) || !fs::is_directory(AgentDir(agent_id), ec)) {
      return Fail(Wrap(loaded.error(), "failed to find agent"));
    } else {
      // A damaged agent is listed so that it can be removed; its folder goes whole.
      TLOG("Deleting damaged agent {}: {}", agent_id, loaded.error());
      a.id = a.name = agent_id;
    }
    fs::remove_all(AgentDir(agent_id), ec);
    if (ec) return Failf("failed to delete agent directory: {}", ec.message());
  }
  Json d = {{"agentId", a.id}, {"agentName", a.name}};
  // The key is present only for an exposed agent; it is left out rather than set to false.
  if (a.expose_as_mcp_tool) {
    d["wasMCPTool"] = true;
    if (a.mcp_tool_settings) d["toolId"] = a.mcp_tool_settings->tool_id;
  }
  Publish("agent.deleted", std::move(d));
  return Ok();
}

// Fails if the agent's effective tool id is malformed or in use by another exposed agent, with or
// without settings. The format is tested first, before all configs are read from disk.
Status AgentContainer::CheckToolIDLocked(const Agent& a) {
  const std::string tool_id = EffectiveToolID(a);
  if (auto st = CheckToolID(tool_id); !st) return st;
  auto agents = ListAgentsLocked();
  if (!agents) return Fail(agents.error());
  for (const auto& other : *agents) {
    // The listing still holds the saved version of this agent, so it is skipped by id to keep it
    // from clashing with itself.
    if (other.id != a.id && other.expose_as_mcp_tool && EffectiveToolID(other) == tool_id) {
      return Failf("tool id {} is already used by agent {}", tool_id, other.name);
    }
  }
  return Ok();
}

// Proposes an id and stores nothing. It tries the plain base, then the base with "_2" to "_10",
// and last a random ending.
Result<std::string> AgentContainer::GenerateDefaultToolID(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  auto a = LoadAgentLocked(agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to get agent"));
  auto agents = ListAgentsLocked();
  if (!agents) return Fail(agents.error());
  // Every proposal fits a model's tool name with the server's prefix.
  const std::string name_base = ToolIDBase(a->name);
  // Cuts the base so that base and suffix together stay within kMaxToolIDLength. For "_10" the
  // base may have up to three characters fewer than the limit; a shorter base is left whole.
  auto base = [&](std::size_t suffix) { return name_base.substr(0, kMaxToolIDLength - suffix); };
  if (ToolIDAvailable(base(0), agent_id, *agents)) return base(0);
  for (int n = 2; n <= kNumberedToolIDs; ++n) {
    const std::string suffix = fmt::format("_{}", n);
    std::string candidate = base(suffix.size()) + suffix;
    if (ToolIDAvailable(candidate, agent_id, *agents)) return candidate;
  }
  // The 9 makes room for the underscore and the eight characters after it.
  return base(9) + "_" + NewKsuid().substr(0, 8);
}

}  // namespace tolvar::agent
