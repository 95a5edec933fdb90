/*
 * Joins first-run set-up, built-in tool servers, version and reindexing behind one bound service.
 * Most calls pass straight to the settings cache, the version package or the conversations
 * service; only writing the built-in definitions takes several steps, as it also starts what it
 * wrote.
 */
#include "cmd/app/setup_service.h"

#include <set>
#include <string>

#include "pkg/config/mcp_templates.h"
#include "pkg/config/settings_cache.h"
#include "pkg/mcp/config/store.h"

namespace tolvar::cmd {

SetupService::SetupService(std::shared_ptr<mcp_collection::MCPCollection> mcp,
                           std::shared_ptr<ConversationsService> conversations)
    : mcp_(std::move(mcp)), conversations_(std::move(conversations)) {}

bool SetupService::IsFirstRun() { return config::IsFirstRun(); }
Json SetupService::GetStartupNotices() { return config::SettingsNotices(); }
Status SetupService::CompleteSetup() { return config::CompleteSetup(); }

Status SetupService::InitializeBuiltInMCPServers() {
  std::set<std::string> before;
  if (auto configs = mcp::config::LoadMCPServersConfig()) {
    // When this load fails the set stays empty, and every server found afterwards counts as new.
    for (const auto& [id, c] : configs->servers) before.insert(id);
  }
  Status st = config::InitializeBuiltInMCPServers();
  // The definitions written now start at once, as if they had been there
  // at start-up; a part written before a failure starts as well.
  if (auto configs = mcp::config::LoadMCPServersConfig(); configs && mcp_) {
    for (const auto& [id, c] : configs->servers) {
      // With {a} before and {a, b} after, only b is announced; a is left alone.
      if (!before.contains(id)) mcp_->DefinitionChanged(id);
    }
  }
  // The status of the write is returned last, so a failure is still reported after the partly
  // written servers were announced.
  return st;
}

version::VersionInfo SetupService::GetVersion() { return version::GetVersionInfo(); }

Status SetupService::ReindexAllConversations() {
  // Without a conversations service this fails with a message, not a null dereference.
  if (!conversations_) return Fail("conversations service not available");
  return conversations_->ReindexAllConversations();
}

void SetupService::Register(bridge::Registry& r) {
  const char* s = "App";
  r.Bind(s, "IsFirstRun", &SetupService::IsFirstRun, this);
  r.Bind(s, "GetStartupNotices", &SetupService::GetStartupNotices, this);
  r.Bind(s, "CompleteSetup", &SetupService::CompleteSetup, this);
  r.Bind(s, "InitializeBuiltInMCPServers", &SetupService::InitializeBuiltInMCPServers, this);
  r.Bind(s, "GetVersion", &SetupService::GetVersion, this);
  r.Bind(s, "ReindexAllConversations", &SetupService::ReindexAllConversations, this);
}

}  // namespace tolvar::cmd
