// The bound set-up service: the first run and its completion, what start-up
// had to mend, the built-in tool servers' definitions, the version, and a
// new index of every conversation.
//
// Thread safety: every method may run on any thread at once; the service
// holds only what it was made with, and the settings cache, the collection
// and the conversations service guard themselves.
#pragma once

#include <memory>

#include "cmd/services/conversations_service.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/version/version.h"
#include "platform/bridge/registry.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::cmd {

class SetupService {
 public:
  // Either may be null: definitions written then start with the program,
  // and reindexing fails.
  SetupService(std::shared_ptr<mcp_collection::MCPCollection> mcp,
               std::shared_ptr<ConversationsService> conversations);

  bool IsFirstRun();
  // What start-up had to mend that the user should be told of.
  Json GetStartupNotices();
  Status CompleteSetup();
  Status InitializeBuiltInMCPServers();
  version::VersionInfo GetVersion();
  Status ReindexAllConversations();

  // Binds the operations under "App".
  void Register(bridge::Registry& registry);

 private:
  const std::shared_ptr<mcp_collection::MCPCollection> mcp_;
  const std::shared_ptr<ConversationsService> conversations_;
};

}  // namespace tolvar::cmd
