// Agent runs through the request runner, and their saved executions.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "pkg/agent/container.h"
#include "pkg/agent/prompt_template/render_template.h"
#include "pkg/aimaker/aimaker.h"
#include "pkg/convo_archiver/convo_archiver.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "platform/unicode/unicode.h"

namespace tolvar::agent {
namespace {

namespace fs = std::filesystem;

// The system message when the settings hold no prompt for agents or cannot be read.
constexpr const char* kDefaultAgentPrompt = "Follow the instructions in the user message. Respond in plain text.";

Error AgentNotFoundError(const std::string& id) {
  return Error(fmt::format("agent not found: {}", id), ErrorKind::kNotFound);
}

Error ExecutionNotFound(const std::string& id) {
  return Error(fmt::format("execution not found: {}", id), ErrorKind::kNotFound);
}

// The receiver of a saved run: gathers the answer and, with a window, sends
// every record to the page.
class responseCollector : public aiwrapper::ResponseStreamer {
 public:
  // The window is borrowed and may be null; it must outlive the collector.
  responseCollector(desktop::EventEmitter* window, std::string execution_id)
      : window_(window), execution_id_(std::move(execution_id)) {}

  // Chunks add up in text_, and a complete record may bring the model and the token counts.
  // Records of other types change nothing here but still go on to the window.
  void Emit(const aiwrapper::StreamingCallbackData& record) override {
    if (record.type == "chunk") text_ += record.content;
    if (record.type == "complete") {
      if (!record.model.empty()) model_ = record.model;
      if (record.token_usage) usage_ = *record.token_usage;
    }
    // Both closing records build the response anew from the totals, so getting the two of them
    // does not double the text. Before the first of them response() is still empty.
    if (record.type == "complete" || record.type == "end") {
      response_ = aiclient::MessageResponse{};
      response_.content.push_back(aiclient::ContentBlock{.type = "text", .text = text_});
      response_.model = model_;
      response_.usage = {static_cast<int>(usage_.input_tokens), static_cast<int>(usage_.output_tokens)};
    }
    // Only the window may carry named page events.
    if (window_ != nullptr) {
      // The event name is the execution id with "stream" joined on without a separator: "exec-one"
      // gives "exec-onestream". The page must listen under exactly that name.
      window_->EmitWritten(execution_id_ + "stream", [&record](std::string& out) { aiwrapper::AppendJson(out, record); });
    }
  }

  // The reference lives as long as the collector; ExecuteAndSaveAgent copies it into the record.
  const aiclient::MessageResponse& response() const { return response_; }

 private:
  desktop::EventEmitter* window_;
  std::string execution_id_;
  std::string text_;
  std::string model_;
  aiwrapper::Usage usage_;
  aiclient::MessageResponse response_;
};

}  // namespace

// Needs no container: it finds the agents directory itself. Both ids must pass as single path
// components before they are joined, since an id such as "../x" would lead out of the agent's
// folder.
Result<fs::path> GetExecutionPath(const std::string& execution_id, const std::string& agent_id) {
  auto dir = GetAgentsDirectory();
  if (!dir) return Fail(Wrap(dir.error(), "failed to get agents directory"));
  if (auto st = CheckPathComponent("execution id", execution_id); !st) return Fail(st.error());
  if (auto st = CheckPathComponent("agent id", agent_id); !st) return Fail(st.error());
  return *dir / agent_id / "executions" / (execution_id + ".yaml");
}

// The container's own form, rooted in its executions directory. ExecuteAndSaveAgent passes the
// error on as it is, while GetAgentExecution and DeleteAgentExecution turn it into "execution not
// found".
Result<fs::path> AgentContainer::ExecutionPath(const std::string& execution_id, const std::string& agent_id) const {
  if (auto st = CheckPathComponent("execution id", execution_id); !st) {
    return Fail(Wrap(st.error(), "failed to determine execution path"));
  }
  if (auto st = CheckPathComponent("agent id", agent_id); !st) {
    return Fail(Wrap(st.error(), "failed to determine execution path"));
  }
  return GetAgentExecutionsDir(agent_id) / (execution_id + ".yaml");
}

// Runs without a message logger and saves no execution. The input is taken by reference, so
// defaults that Run fills in show up in the caller's map.
Result<aiwrapper::MessageResponse> AgentContainer::ExecuteAgent(const std::string& agent_id, AgentInput& input,
                                                                aiwrapper::ResponseStreamer& streamer, int depth) {
  return Run(agent_id, input, streamer, nullptr, depth);
}

// The common path of both ways to run an agent. Variables are checked and the prompt is rendered
// before a client is made, and SendRequest comes last, so an error on the way returns before the
// request goes out. The answer reaches the caller through the streamer as well as in the result.
Result<aiwrapper::MessageResponse> AgentContainer::Run(const std::string& agent_id, AgentInput& input,
                                                       aiwrapper::ResponseStreamer& streamer,
                                                       std::shared_ptr<aiclient::MessageLogger> logger, int depth) {
  // A depth equal to the limit still runs; with a limit of 5, depth 6 is the first to be refused.
  if (depth > kMaxAgentRunDepth) {
    return Failf("agent runs nest too deeply: at most {} agent runs may run inside one another", kMaxAgentRunDepth);
  }
  auto a = GetAgent(agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to load agent"));
  auto prompt_template = GetAgentPromptTemplate(agent_id);
  if (!prompt_template) return Fail(Wrap(prompt_template.error(), "failed to load prompt template"));

  // Only a required variable left out takes its default (into the caller's
  // map, so the saved run shows it); an optional one left out stays absent
  // and renders empty. A blank number or boolean is no value: for a required
  // one it counts as left out.
  for (const auto& v : a->variables) {
    if (!v.required) continue;
    if (auto it = input.variables.find(v.name); it != input.variables.end()) {
      // For a text variable even "" counts as given and is kept. A number given as "  " falls
      // through and is replaced by its default.
      if (!IsTypedScalar(v) || !unicode::TrimSpace(it->second).empty()) continue;
    }
    // An empty default means there is none, so the run stops here and names the variable.
    if (v.default_value.empty()) return Failf("missing required variable: {}", v.name);
    input.variables[v.name] = v.default_value;
  }
  // A second pass, after the defaults are in, so that they are checked like given values: a number
  // with the default "many" fails here. Input names that the agent does not declare are not
  // checked.
  for (const auto& v : a->variables) {
    if (auto it = input.variables.find(v.name); it != input.variables.end()) {
      if (auto st = CheckVariableValue(v, it->second); !st) return Fail(st.error());
    }
  }
  // The context gives the template typed values made from the texts, and input.variables keeps the
  // texts for the saved run. The byte limit is enforced during rendering, so an oversized prompt
  // comes back as an error.
  auto rendered = agent::prompt_template::RenderTemplateValues(*prompt_template, TemplateContext(a->variables, input.variables),
                                                 kMaxRenderedPromptBytes);
  if (!rendered) return Fail(Wrap(rendered.error(), "failed to render prompt template"));

  std::string context_text;
  // The context is an extra: if it cannot be built, the run goes on with the rendered template
  // alone.
  if (auto c = BuildAgentContext(agent_id); c) {
    context_text = std::move(*c);
  } else {
    TLOG("Warning: Failed to build agent context: {}", c.error());
  }
  // The context goes first, with a blank line between it and the template. With no context the
  // prompt is exactly the rendered text.
  std::string prompt = context_text.empty() ? std::move(*rendered) : context_text + "\n\n" + *rendered;

  // The shared pointers keep the creator and the tool source alive until the run returns. Without
  // run_tools_ both are null and the check of creator ends the run, which is why run_tools_ can be
  // used unchecked further down.
  std::shared_ptr<aiwrapper::AIWrapperCreator> creator = run_tools_ ? run_tools_->creator.Get() : nullptr;
  std::shared_ptr<tool_source::IMCPServer> tools_source = run_tools_ ? run_tools_->tools.Get() : nullptr;
  if (!creator) return Fail("AIWrapper not initialized");
  auto runner = creator->CreateAIWrapper();
  if (!runner) return Fail(runner.error());
  // The logger is null for a run through ExecuteAgent, and also when the archiver could not be
  // created.
  auto client = aimaker::CreateAIClient(a->model, logger);
  if (!client) {
    // Say which provider the model needs and where to mend it.
    const std::string_view provider = aimaker::ProviderOfModel(a->model);
    // An agent without a model of its own shows the default one in the message, so the user sees
    // which provider is meant even though none was chosen.
    return Failf(
        "failed to create AI client: {}: the agent's model {} is served by {}. Set up {} in Settings, or choose "
        "another model in the agent's Settings",
        client.error().message(), a->model.empty() ? fmt::format("(default, {})", aimaker::kDefaultModel) : a->model,
        provider, provider);
  }
  if (!tools_source) return Fail("Agent - MCP server container is not initialized");

  // The depth travels with the request, so that an agent run started by one of its tools can be
  // counted one deeper.
  aiwrapper::LLMRequestOptions options{.message = std::move(prompt), .markdown_response = true, .agent_depth = depth};
  // The switch for all tools wins over a selection. With neither, the options keep their empty
  // tool list.
  if (a->enable_all_mcp_tools) {
    options.tools = tools_source->GetAllTools();
  } else if (!a->selected_mcp_tools.empty()) {
    options.tools = tools_source->GetFilteredToolsList(a->selected_mcp_tools);
  }

  std::string all_agents;
  // The settings are read for each run, so a changed prompt takes effect on the next run without a
  // restart. Without a source set, the settings file is used.
  const auto source = run_tools_->settings ? run_tools_->settings : config::FileSettingsSource();
  // On failure all_agents stays empty, the same as a prompt left blank in the settings, and both
  // lead to the built-in prompt.
  if (auto settings = source->Current(); settings) {
    all_agents = std::move(settings->prompts.all_agents);
  } else {
    TLOG("Warning: Failed to load settings for agent prompts: {}. Using defaults.", settings.error());
  }
  (*client)->AddSystemMessage(all_agents.empty() ? std::string(kDefaultAgentPrompt) : all_agents);

  // Runs are not stopped from outside: they end when the runner ends them.
  return (*runner)->SendRequest(Context::Background(), options, streamer, **client, nullptr);
}

// The input is taken by value: Run writes the defaults into this copy, which then moves into the
// record. The execution path and its directory are settled before the run, so a bad id or a folder
// that cannot be made fails before the model is asked.
Result<AgentExecution> AgentContainer::ExecuteAndSaveAgent(desktop::EventEmitter* window,
                                                           const std::string& execution_id,
                                                           const std::string& agent_id, AgentInput input,
                                                           const std::string& project_id, int depth) {
  // Loaded here as well as in Run, because the record needs the agent's name; it holds the name as
  // it was when the run began.
  auto a = GetAgent(agent_id);
  if (!a) return Fail(Wrap(a.error(), "failed to load agent"));
  auto path = ExecutionPath(execution_id, agent_id);
  if (!path) return Fail(path.error());
  if (auto st = CreateDirectories(path->parent_path(), 0755); !st) {
    return Fail(Wrap(st.error(), "failed to create execution directory"));
  }
  std::shared_ptr<aiclient::MessageLogger> logger;
  // The archive of the exchange is optional. Without it the logger stays null and the run is still
  // made and saved.
  if (auto archiver = convo_archiver::CreateAgentArchiver(agent_id, execution_id); archiver) {
    logger = std::make_shared<convo_archiver::FileArchiver>(std::move(*archiver));
  } else {
    TLOG("WARNING: Failed to create agent archiver: {}", archiver.error());
  }
  responseCollector collector(window, execution_id);
  // A failed run returns here, before a record exists, so a half-streamed answer is not saved. The
  // message that Run returns is dropped; the record takes the collector's response instead.
  if (auto r = Run(agent_id, input, collector, logger, depth); !r) return Fail(r.error());

  // The time is taken after the answer has come, so executions sort by when they finished, not by
  // when they started.
  AgentExecution e{.id = execution_id,
                   .agent_id = agent_id,
                   .agent_name = a->name,
                   .variables = std::move(input.variables),
                   .response = collector.response(),
                   .created_at = Now(),
                   .project_id = project_id};
  if (auto st = SaveAgentExecution(e); !st) return Fail(Wrap(st.error(), "failed to save execution"));
  return e;
}

Status AgentContainer::SaveAgentExecution(const AgentExecution& execution) {
  auto path = ExecutionPath(execution.id, execution.agent_id);
  if (!path) return Fail(path.error());
  // A shared hold is enough to write one execution: saves and reads may overlap, while
  // DeleteAgentExecution takes the lock alone and waits for them.
  std::shared_lock lock(mu_);
  if (auto st = CreateDirectories(path->parent_path(), 0755); !st) {
    return Fail(Wrap(st.error(), "failed to create execution directory"));
  }
  if (auto st = WriteFileAtomic(*path, ExecutionToYaml(execution), 0644); !st) {
    return Fail(Wrap(st.error(), "failed to write execution file"));
  }
  return Ok();
}

// An id that is no valid path component is reported as not found, like a file that is absent.
// Other read errors keep their own text, so a caller can tell a missing run from an unreadable
// one.
Result<AgentExecution> AgentContainer::GetAgentExecution(const std::string& execution_id,
                                                         const std::string& agent_id) {
  auto path = ExecutionPath(execution_id, agent_id);
  if (!path) return Fail(ExecutionNotFound(execution_id));
  std::shared_lock lock(mu_);
  auto text = ReadFile(*path);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return Fail(ExecutionNotFound(execution_id));
    return Fail(Wrap(text.error(), "failed to read execution file"));
  }
  auto e = ExecutionFromYaml(*text);
  if (!e) return Fail(Wrap(e.error(), "failed to parse execution file"));
  return e;
}

// The caller must hold mu_, at least shared, as no lock is taken here. A file that cannot be read
// or parsed does not fail the listing; it becomes an entry with damaged_error set, so the user can
// see it and the good runs stay visible.
Result<std::vector<AgentExecution>> AgentContainer::ReadExecutionsLocked(const std::string& agent_id,
                                                                         bool only_this_agent) {
  if (!IsSinglePathComponent(agent_id)) return Fail(AgentNotFoundError(agent_id));
  const fs::path dir = GetAgentExecutionsDir(agent_id);
  std::error_code ec;
  // Only a clear "does not exist" means an empty list. If the check itself fails, the code goes on
  // and opening the directory reports the error.
  if (!fs::exists(dir, ec) && !ec) return std::vector<AgentExecution>{};  // no run saved yet
  fs::directory_iterator it(dir, ec);
  if (ec) return Failf("failed to read executions directory: open {}: {}", dir.string(), ec.message());
  std::vector<fs::path> files;
  // On an error increment sets the iterator to the end, so the loop stops and ec is looked at
  // after it. The type check has its own error code so that it cannot overwrite that one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The extension is compared with its case, so "x.YAML" is passed over, as is a folder named
    // "exec-4.yaml". An entry whose type cannot be found out is kept, and reading it then shows
    // the damage.
    if (!it->is_directory(type_ec) && it->path().extension() == ".yaml") files.push_back(it->path());
  }
  if (ec) return Failf("failed to read executions directory: {}", ec.message());
  std::vector<AgentExecution> out;
  for (const auto& f : files) {
    auto damaged = [&](std::string error) {
      TLOG("Warning: damaged execution file {}: {}", f.string(), error);
      AgentExecution e;
      e.id = f.stem().string();
      e.agent_id = agent_id;
      std::error_code time_ec;
      auto mtime = fs::last_write_time(f, time_ec);
      // The file clock may count from another epoch than the system clock, hence the conversion.
      if (!time_ec) e.created_at = FromTimePoint(std::chrono::file_clock::to_sys(mtime));
      e.damaged_error = std::move(error);
      e.damaged_path = f.string();
      out.push_back(std::move(e));
    };
    auto text = ReadFile(f);
    if (!text) {
      damaged(Wrap(text.error(), "failed to read execution file").message());
      continue;
    }
    auto e = ExecutionFromYaml(*text);
    if (!e) {
      damaged(Wrap(e.error(), "failed to parse execution file").message());
      continue;
    }
    // A readable record in the wrong folder is shown as damaged in the list of one agent, but the
    // list over all agents takes it as it is.
    if (only_this_agent && e->agent_id != agent_id) {
      damaged(fmt::format("execution file names agent {:?}, but it lies in the folder of agent {:?}", e->agent_id,
                          agent_id));
      continue;
    }
    out.push_back(std::move(*e));
  }
  // Oldest first by the time of each run; ids in the same second are not in
  // order of creation, so they only break ties.
  std::stable_sort(out.begin(), out.end(), [](const AgentExecution& x, const AgentExecution& y) {
    if (x.created_at.Before(y.created_at)) return true;
    // When neither time is before the other they are equal, and the id decides.
    if (y.created_at.Before(x.created_at)) return false;
    return x.id < y.id;
  });
  return out;
}

// A well-formed id of an agent without an executions folder gives an empty list, not an error.
Result<std::vector<AgentExecution>> AgentContainer::ListAgentExecutions(const std::string& agent_id) {
  if (!IsSinglePathComponent(agent_id)) return Fail(AgentNotFoundError(agent_id));
  std::shared_lock lock(mu_);
  return ReadExecutionsLocked(agent_id, true);
}

// One shared hold covers the list of agents and the reading of their folders, so no execution is
// deleted in between. The Locked forms are used because a thread must not take the same shared
// mutex twice. The result is grouped by agent, with each group oldest first, and is not sorted as
// a whole.
Result<std::vector<AgentExecution>> AgentContainer::ListAllAgentExecutions() {
  std::shared_lock lock(mu_);
  auto agents = ListAgentsLocked();
  if (!agents) return Fail(Wrap(agents.error(), "failed to list agents"));
  std::vector<AgentExecution> out;
  for (const auto& a : *agents) {
    auto these = ReadExecutionsLocked(a.id, false);
    if (!these) continue;  // a folder that cannot be read
    for (auto& e : *these) out.push_back(std::move(e));
  }
  return out;
}

Result<int> AgentContainer::CountAgentExecutions(const std::string& agent_id) {
  // Damaged entries are in the list and so in the count. The lock is taken inside this call, so it
  // must not be held here.
  auto all = ListAgentExecutions(agent_id);
  if (!all) return Fail(all.error());
  return static_cast<int>(all->size());
}

Status AgentContainer::DeleteAgentExecution(const std::string& execution_id, const std::string& agent_id) {
  auto path = ExecutionPath(execution_id, agent_id);
  if (!path) return Fail(ExecutionNotFound(execution_id));
  // Held alone, so that no listing or read is under way while the file goes.
  std::unique_lock lock(mu_);
  std::error_code ec;
  if (!fs::exists(*path, ec)) return Fail(ExecutionNotFound(execution_id));
  // The call also returns false without an error when the file was already gone, hence the two
  // conditions.
  if (!fs::remove(*path, ec) || ec) {
    return Failf("failed to remove execution file: remove {}: {}", path->string(), ec.message());
  }
  return Ok();
}

}  // namespace tolvar::agent
