// The conversation store: one object per conversation id, kept in memory
// once loaded, stored as projects/<project id>/conversations/<id>.yaml, and
// the chat turn of the page.
//
// Thread safety: every method may be called from any thread. The lock guards
// the cache of conversations only: files are read and written outside it and
// no turn holds it; each conversation guards its own state.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "pkg/aiwrapper/aiwrapper.h"
#include "pkg/convo/conversation.h"
#include "pkg/convo/turn_services.h"
#include "platform/desktop/emitter.h"
#include "pkg/tool_source/tool_source.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::convo {

class ConversationContainer : public aiwrapper::AIWrapperCreator {
 public:
  explicit ConversationContainer(std::shared_ptr<tool_source::IMCPServer> tool_source,
                                 TurnServices services = DefaultTurnServices());

  // A new KSUID text that no cached conversation has.
  std::string CreateUniqueConversationID();
  // The cached conversation of that project and id, else the loaded one,
  // which is then cached. An empty project id is "default". An id cached
  // under another project is refused, so one id never lives in two places.
  Result<std::shared_ptr<Conversation>> GetConversation(const std::string& id, const std::string& project_id);
  // Like GetConversation, but only for a conversation that exists: cached,
  // or with a file. Otherwise a kNotFound error "conversation not found: <id>".
  Result<std::shared_ptr<Conversation>> GetExistingConversation(const std::string& id, const std::string& project_id);
  // Moves the conversation (see Conversation::MoveTo) and keeps the cache
  // keyed by its new project; a running turn moves along with it.
  Status MoveConversation(const std::string& id, const std::string& from, const std::string& to);
  // Drops every cached conversation of a project (after it was deleted).
  void ForgetProject(const std::string& project_id);
  // From its file, or new and empty when there is none; not cached.
  Result<std::shared_ptr<Conversation>> LoadConversation(const std::string& id, const std::string& project_id);
  // A new saveable conversation, not cached.
  std::shared_ptr<Conversation> CreateConversation(const std::string& id, const std::string& project_id);
  // An unsaved conversation for agent runs; not cached.
  Result<std::shared_ptr<aiwrapper::AIWrapper>> CreateAIWrapper() override;
  Status DeleteConversation(const std::string& id, const std::string& project_id);
  // Only a cached conversation can be stopped.
  Status StopConversationStream(const std::string& id);
  std::shared_ptr<tool_source::IMCPServer> GetMCPAdapter() const { return mcp_container_; }

  // The page's chat turn. Records go to `window` under "<id>stream"; a
  // failed turn sends one "error" record and returns the error.
  Result<aiwrapper::MessageResponse> StreamingConversationWithOptions(const Context& ctx,
                                                                      desktop::EventEmitter* window,
                                                                      const std::string& id,
                                                                      const ConversationRequest& request,
                                                                      const std::string& project_id);

 private:
  // "<project>/<id>": ids are single path components, so this is unique.
  static std::string Key(const std::string& project_id, const std::string& id);
  std::shared_ptr<Conversation> Find(const std::string& project_id, const std::string& id) const;
  // Any cached conversation of that id, and the project it is cached under.
  std::shared_ptr<Conversation> FindAny(const std::string& id, std::string* project_id = nullptr) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Conversation>> conversations_;
  std::shared_ptr<tool_source::IMCPServer> mcp_container_;
  TurnServices services_;
};

}  // namespace tolvar::convo
