/*
 * Finds, loads, moves and deletes conversations, and runs a chat turn on one of them. Lookups go
 * to a map keyed by project and id first and fall back to the YAML file, whose result
 * GetConversation puts into the map. Callers share the cached object, so a stop, a move or a
 * delete reaches the turn that is running on it. Map entries are changed under the exclusive lock,
 * and since the lock is released during file work, code that takes it again checks what the map
 * holds by then.
 */
#include "pkg/convo/container.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/project/container.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::convo {

namespace fs = std::filesystem;

namespace {

// Applied before a key or path is made, so an empty project id and "default" name the same entry
// and file.
std::string OrDefault(const std::string& project_id) { return project_id.empty() ? "default" : project_id; }

// Both ids become parts of a file path and of the cache key, so this has to pass before either is
// used to reach a file.
Status CheckIds(const std::string& id, const std::string& project_id) {
  if (Status s = CheckPathComponent("conversation id", id); !s) return s;
  return CheckPathComponent("project id", project_id);
}

// The project is read from disk anew for every turn.
Result<TurnProject> LoadTurnProject(const std::string& project_id) {
  auto projects = project::NewProjectContainer(config::GetConfigProvider(), nullptr);
  if (!projects) return Fail(std::move(projects.error()));
  auto p = (*projects)->LoadProject(project_id);
  if (!p) return Fail(WrapText(p.error(), fmt::format("error loading project {}, {}", project_id, p.error())));
  TurnProject turn{.default_model = p->default_model};
  if (p->context) {
    auto text = p->context->BuildContext();
    if (!text) return Fail(WrapText(text.error(), fmt::format("error building project context: {}", text.error())));
    turn.context_text = std::move(*text);
  }
  // The flag tells a project without a tool selection from one whose selection is empty; an absent
  // list alone becomes an empty vector.
  if (p->mcp_tool_selection) {
    turn.has_tool_selection = true;
    turn.enable_all_tools = p->mcp_tool_selection->enable_all_tools;
    turn.selected_tools = p->mcp_tool_selection->selected_tools.value_or(std::vector<std::string>{});
  }
  return turn;
}

}  // namespace

TurnServices DefaultTurnServices() { return CompleteTurnServices({nullptr, LoadTurnProject}); }

// Fills only what is unset, so completing twice is harmless: the container does it once and each
// Conversation constructor does it again. A project loader is not filled in here; it comes with
// DefaultTurnServices or from the caller.
TurnServices CompleteTurnServices(TurnServices services) {
  if (!services.clients) services.clients = aimaker::SharedAIMaker();
  if (!services.settings) services.settings = config::FileSettingsSource();
  return services;
}

ConversationContainer::ConversationContainer(std::shared_ptr<tool_source::IMCPServer> tool_source,
                                             TurnServices services)
    : mcp_container_(std::move(tool_source)), services_(CompleteTurnServices(std::move(services))) {}

std::string ConversationContainer::Key(const std::string& project_id, const std::string& id) {
  return OrDefault(project_id) + "/" + id;
}

// Returns a shared pointer, so the conversation stays alive for the caller even if its entry is
// erased once the lock is gone.
std::shared_ptr<Conversation> ConversationContainer::Find(const std::string& project_id, const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = conversations_.find(Key(project_id, id));
  return it == conversations_.end() ? nullptr : it->second;
}

// Scans the whole map, as the key starts with the project. The slash in the suffix keeps id "abc"
// from matching "work/xabc". For the key "work/abc" the suffix has 4 of the 8 characters, which
// leaves "work" as the project.
std::shared_ptr<Conversation> ConversationContainer::FindAny(const std::string& id, std::string* project_id) const {
  const std::string suffix = "/" + id;
  std::shared_lock lock(mu_);
  for (const auto& [key, convo] : conversations_) {
    if (key.size() > suffix.size() && key.ends_with(suffix)) {
      if (project_id) *project_id = key.substr(0, key.size() - suffix.size());
      return convo;
    }
  }
  return nullptr;
}

// Looks at the cache and not at the files, and reserves nothing: the id enters the map only when a
// conversation is cached under it.
std::string ConversationContainer::CreateUniqueConversationID() {
  for (;;) {
    std::string id = NewKsuid();
    if (!FindAny(id)) return id;
  }
}

Result<std::shared_ptr<Conversation>> ConversationContainer::GetConversation(const std::string& id,
                                                                             const std::string& project_id) {
  const std::string project = OrDefault(project_id);
  if (auto cached = Find(project, id)) return cached;
  if (Status s = CheckIds(id, project); !s) return Fail(std::move(s.error()));
  std::string other;
  // The lookup above has already missed for this project, so a hit here means the id is cached
  // under a different one.
  if (FindAny(id, &other)) return Fail("conversation does not belong to specified project");
  // Loaded outside the lock, so a slow file never holds up a stop; the
  // second look keeps one object per project and id.
  auto loaded = LoadConversation(id, project);
  if (!loaded) return loaded;
  std::unique_lock lock(mu_);
  // Two threads may both have loaded the file. try_emplace keeps the first object, and the later
  // thread drops its own and returns the stored one, so both work on the same state.
  auto [it, inserted] = conversations_.try_emplace(Key(project, id), *loaded);
  return it->second;
}

Result<std::shared_ptr<Conversation>> ConversationContainer::GetExistingConversation(const std::string& id,
                                                                                     const std::string& project_id) {
  const std::string project = OrDefault(project_id);
  if (auto cached = Find(project, id)) return cached;
  if (Status s = CheckIds(id, project); !s) return Fail(std::move(s.error()));
  auto path = config::GetConversationPath(id, project);
  if (!path) return Fail(Wrap(std::move(path.error()), "failed to get file path"));
  std::error_code ec;
  // With an error code given, exists returns false on failure too, so a path that cannot be
  // examined is also reported as not found.
  if (!fs::exists(*path, ec)) return Fail(fmt::format("conversation not found: {}", id), ErrorKind::kNotFound);
  // Goes through the cache once more, so a conversation that another thread loaded in the meantime
  // is reused.
  return GetConversation(id, project);
}

// The file is moved before the map changes: if MoveTo fails, the conversation stays cached under
// its old project.
Status ConversationContainer::MoveConversation(const std::string& id, const std::string& from, const std::string& to) {
  auto convo = GetExistingConversation(id, from);
  if (!convo) return Fail(Wrap(std::move(convo.error()), "failed to load conversation"));
  if (Status s = (*convo)->MoveTo(from, to); !s) {
    return Fail(Wrap(std::move(s.error()), "failed to save conversation to new project"));
  }
  std::unique_lock lock(mu_);
  // Erases the old entry only if it still holds the object that was moved; another thread may have
  // changed it while the lock was free. Erasing and inserting under one lock means no lookup finds
  // the conversation missing in between.
  if (auto it = conversations_.find(Key(from, id)); it != conversations_.end() && it->second == *convo) {
    conversations_.erase(it);
  }
  conversations_.insert_or_assign(Key(to, id), *convo);
  return Ok();
}

void ConversationContainer::ForgetProject(const std::string& project_id) {
  // The closing slash limits the match to this project: "work/" does not match "workshop/abc".
  const std::string prefix = OrDefault(project_id) + "/";
  std::unique_lock lock(mu_);
  std::erase_if(conversations_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

Result<std::shared_ptr<Conversation>> ConversationContainer::LoadConversation(const std::string& id,
                                                                              const std::string& project_id) {
  const std::string project = OrDefault(project_id);
  if (Status s = CheckIds(id, project); !s) return Fail(std::move(s.error()));
  auto path = config::GetConversationPath(id, project);
  if (!path) return Fail(Wrap(std::move(path.error()), "failed to get file path"));
  auto text = ReadFile(*path);
  if (!text) {
    // Only a missing file means a new conversation. Any other read error is returned, since an
    // empty conversation in its place could later be saved over the existing file.
    if (text.error().Is(ErrorKind::kNotFound)) {
      return std::make_shared<Conversation>(id, project, mcp_container_, true, services_);
    }
    return Fail(Wrap(std::move(text.error()), "failed to read conversation file"));
  }
  auto data = DecodeConversationYAML(*text);
  if (!data) return Fail(Wrap(std::move(data.error()), "failed to parse conversation file"));
  if (data->project_id.empty()) data->project_id = "default";
  // A file without a project id counts as "default" and is therefore refused when asked for under
  // "work". When "default" itself is asked for, the project named in the file is not compared.
  if (project != "default" && data->project_id != project) {
    return Fail("conversation does not belong to specified project");
  }
  return std::make_shared<Conversation>(std::move(*data), mcp_container_, true, services_);
}

std::shared_ptr<Conversation> ConversationContainer::CreateConversation(const std::string& id,
                                                                        const std::string& project_id) {
  return std::make_shared<Conversation>(id, OrDefault(project_id), mcp_container_, true, services_);
}

Result<std::shared_ptr<aiwrapper::AIWrapper>> ConversationContainer::CreateAIWrapper() {
  // The false makes it unsaveable, so its saves write nothing. The empty project id becomes
  // "default" in the constructor.
  return std::make_shared<Conversation>(CreateUniqueConversationID(), "", mcp_container_, false, services_);
}

// The order matters: the cached object is marked first, then the file is removed, and the entry is
// erased last.
Status ConversationContainer::DeleteConversation(const std::string& id, const std::string& project_id) {
  const std::string project = OrDefault(project_id);
  if (Status s = CheckIds(id, project); !s) return s;
  auto path = config::GetConversationPath(id, project);
  if (!path) return Fail(Wrap(std::move(path.error()), "failed to get conversation file path"));
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  // Only a definite "not found" stops here; other status errors are left for the remove below to
  // report.
  if (status.type() == fs::file_type::not_found) {
    return Fail(Wrap(Error(fmt::format("stat {}: no such file or directory", path->string()), ErrorKind::kNotFound),
                     "conversation file does not exist"));
  }
  // A turn still running on the conversation must not write it back.
  auto cached = Find(project, id);
  // Waits for a save in progress, because WriteLocked holds the same state lock until its file is
  // written. That file is then removed below, and later saves see the mark and skip.
  if (cached) cached->MarkDeleted();
  // remove returns false without an error if the file has vanished since the check, which counts
  // as deleted. On a real error the mark is taken back, so the conversation can be saved again.
  if (!fs::remove(*path, ec) && ec) {
    if (cached) cached->UnmarkDeleted();
    return Fail(Wrap(Error(fmt::format("remove {}: {}", path->string(), ec.message())),
                     "failed to delete conversation file"));
  }
  std::unique_lock lock(mu_);
  // Erases only the object marked above, not one that was cached under this key since.
  if (auto it = conversations_.find(Key(project, id)); it != conversations_.end() && it->second == cached) {
    conversations_.erase(it);
  }
  return Ok();
}

// Takes no project, so the id is looked up across all of them. The map's lock is already released
// when StopStreaming runs.
Status ConversationContainer::StopConversationStream(const std::string& id) {
  auto convo = FindAny(id);
  if (!convo) return Failf("conversation not found in container: {}", id);
  convo->StopStreaming();
  TLOG("Requested to stop streaming for conversation {}", id);
  return Ok();
}

Result<aiwrapper::MessageResponse> ConversationContainer::StreamingConversationWithOptions(
    const Context& ctx, desktop::EventEmitter* window, const std::string& id, const ConversationRequest& request,
    const std::string& project_id) {
  // The request is const, so the usable paths are gathered in a list of their own. An empty path,
  // or one that cannot be made absolute, is dropped and the turn goes on without it.
  std::vector<std::string> paths;
  for (const std::string& p : request.file_paths) {
    if (p.empty()) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) {
      TLOG("Error getting absolute path for {}: {}", p, ec.message());
      continue;
    }
    paths.push_back(abs.string());
  }
  if (!request.file_paths.empty()) TLOG("Processing request with {} file attachments", paths.size());

  auto convo = GetConversation(id, OrDefault(project_id));
  // Fails before the streamer exists, so this error reaches the caller by the return value alone.
  if (!convo) return Fail(std::move(convo.error()));
  (*convo)->SetSaveable(true);
  aiwrapper::FrontendStreamer streamer((*convo)->ID(), window);
  auto result = (*convo)->SendStreamingRequestWithOptions2(
      ctx, ConversationRequest{request.message, std::move(paths), request.model_name}, streamer);
  if (!result) {
    // The window learns of the failure through this record and the caller through the returned
    // error.
    streamer.Emit(aiwrapper::StreamingCallbackData{.type = "error", .content = result.error().message()});
    return Fail(std::move(result.error()));
  }
  return result;
}

}  // namespace tolvar::convo
