// The agent's own context store, reached by agent id.
#include <fmt/format.h>

#include "pkg/agent/container.h"

namespace tolvar::agent {

// Runs op on a freshly loaded context of the agent and returns what op returns. The caller must
// already hold mu_: shared when op only reads, unique when it changes something. The context is a
// local here, so op must hand back values and not references into it. Its return type R has to be
// a Result or Status, because a failed load is turned into that same type.
template <typename F>
auto AgentContainer::WithContextLocked(const std::string& agent_id, F&& op) {
  using R = decltype(op(std::declval<context::Context&>()));
  // Loading the agent comes first for two reasons: it turns away ids that are not a single path
  // component, and it tries to create a missing context folder before LoadContext reads from
  // there.
  auto a = LoadAgentLocked(agent_id);
  if (!a) return R(Fail(Wrap(a.error(), "failed to load agent")));
  auto ctx = context::LoadContext((AgentDir(agent_id) / "context").string());
  if (!ctx) return R(Fail(Wrap(ctx.error(), "failed to load agent context")));
  return op(*ctx);
}

// Takes the same two loading steps as WithContextLocked but returns the whole context, and a
// failed agent load is wrapped with "agent not found" instead of "failed to load agent".
Result<context::Context> AgentContainer::GetAgentContext(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  auto a = LoadAgentLocked(agent_id);
  if (!a) return Fail(Wrap(a.error(), "agent not found"));
  auto ctx = context::LoadContext((AgentDir(agent_id) / "context").string());
  if (!ctx) return Fail(Wrap(ctx.error(), "failed to load agent context"));
  return ctx;
}

// The shared lock lets several readers run side by side while it keeps out the methods that change
// a context. The container holds no context between calls, so each one goes through LoadContext
// again.
Result<std::vector<context::MemoryItem>> AgentContainer::ListMemories(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.ListMemories(); });
}

Result<context::MemoryItem> AgentContainer::GetMemory(const std::string& agent_id, const std::string& memory_id) {
  std::shared_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.GetMemory(memory_id); });
}

// Needs the unique lock because the context is changed. Nothing here writes the context back, and
// the loaded object is gone on return, so the change lasts only as far as the Context method
// stores it. The same holds for the other changing methods below.
Result<std::string> AgentContainer::AddMemory(const std::string& agent_id, const std::string& content) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.AddMemory(content); });
}

// Failures from loading carry the wrap text of WithContextLocked; a failure of the update itself
// comes back unwrapped.
Status AgentContainer::UpdateMemory(const std::string& agent_id, const std::string& memory_id,
                                    const std::string& content) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.UpdateMemory(memory_id, content); });
}

Status AgentContainer::DeleteMemory(const std::string& agent_id, const std::string& memory_id) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.DeleteMemory(memory_id); });
}

Result<std::vector<context::InstructionItem>> AgentContainer::ListInstructions(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.ListInstructions(); });
}

Result<context::InstructionItem> AgentContainer::GetInstruction(const std::string& agent_id,
                                                                const std::string& instruction_id) {
  std::shared_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.GetInstruction(instruction_id); });
}

Result<std::string> AgentContainer::AddInstruction(const std::string& agent_id, const std::string& content) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.AddInstruction(content); });
}

Status AgentContainer::UpdateInstruction(const std::string& agent_id, const std::string& instruction_id,
                                         const std::string& content) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.UpdateInstruction(instruction_id, content); });
}

Status AgentContainer::DeleteInstruction(const std::string& agent_id, const std::string& instruction_id) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.DeleteInstruction(instruction_id); });
}

// The path, mode and patterns are not checked at this level; the answer of AddFolder is returned
// as it is.
Status AgentContainer::AddContextFolder(const std::string& agent_id, const std::string& folder_path, int mode,
                                        const context::PatternSettings& patterns) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.AddFolder(folder_path, mode, patterns); });
}

Status AgentContainer::RemoveContextFolder(const std::string& agent_id, const std::string& folder_path) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.RemoveFolder(folder_path); });
}

Status AgentContainer::UpdateContextFolderSettings(const std::string& agent_id, const std::string& folder_path,
                                                   int mode, const context::PatternSettings& patterns) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id,
                           [&](context::Context& c) { return c.UpdateFolderSettings(folder_path, mode, patterns); });
}

Result<std::vector<context::ContextFolder>> AgentContainer::ListContextFolders(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  // The return type is spelled out because the body yields a plain vector. Left to deduction, R
  // would be that vector, and WithContextLocked could not build a failure from it.
  return WithContextLocked(agent_id, [&](context::Context& c) -> Result<std::vector<context::ContextFolder>> {
    // Moving the folders out is fine, since c is the copy loaded for this call and is dropped
    // right after.
    return std::move(c.folders);
  });
}

// Computes the estimate from the folder's stored mode and patterns and stores nothing here, so a
// shared lock is enough.
Result<std::int64_t> AgentContainer::EstimateFolderTokens(const std::string& agent_id, const std::string& folder_path) {
  std::shared_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) -> Result<std::int64_t> {
    for (const auto& f : c.folders) {
      // The path must match the stored text exactly: "/a/b/" does not find a folder stored as
      // "/a/b". The context:: prefix is needed because the member of the same name would hide the
      // free function.
      if (f.path == folder_path) return context::EstimateFolderTokens(f.path, f.inclusion_mode, f.pattern_settings);
    }
    return Failf("folder not found in context: {}", folder_path);
  });
}

// Refreshes folder by folder and stops at the first failure. With three folders and a failure at
// index 1, folder 0 has been refreshed, folder 2 is not tried, and the error names folder 1. An
// agent without folders gives Ok.
Status AgentContainer::RefreshFolderTokens(const std::string& agent_id) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) -> Status {
    for (int i = 0; i < static_cast<int>(c.folders.size()); ++i) {
      if (auto n = c.RefreshFolderTokens(i); !n) {
        return Fail(Wrap(n.error(), fmt::format("failed to refresh tokens for folder {}", i)));
      }
    }
    return Ok();
  });
}

// The index is the position in the context's folder list, counted from 0 as in
// RefreshFolderTokens. It is passed on without a range check here, and a failure names it.
Result<std::int64_t> AgentContainer::RefreshFolderTokensByIndex(const std::string& agent_id, int index) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) -> Result<std::int64_t> {
    auto n = c.RefreshFolderTokens(index);
    if (!n) return Fail(Wrap(n.error(), fmt::format("failed to refresh tokens for folder {}", index)));
    return n;
  });
}

// Changes the context, hence the unique lock, and returns the bool reported by the Context method
// of the same name.
Result<bool> AgentContainer::ToggleFolderVisibility(const std::string& agent_id, int index) {
  std::unique_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) -> Result<bool> {
    auto hidden = c.ToggleFolderVisibility(index);
    if (!hidden) return Fail(Wrap(hidden.error(), fmt::format("failed to toggle visibility for folder {}", index)));
    return hidden;
  });
}

Result<std::string> AgentContainer::BuildAgentContext(const std::string& agent_id) {
  std::shared_lock lock(mu_);
  return WithContextLocked(agent_id, [&](context::Context& c) { return c.BuildContext(); });
}

}  // namespace tolvar::agent
