// Turns conversations into search documents (one for the title, one per
// message with text) and reads conversation files for indexing. Keeps no
// state besides its engine, whose lock serialises the writes, so it may be
// called from any task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config_provider.h"
#include "pkg/convo/conversation.h"
#include "pkg/search/engine.h"
#include "pkg/utils/time.h"

namespace tolvar::search {

using Conversation = convo::ConversationData;

// The documents of one conversation: the title first, then the messages in
// history order, numbered by their position among all messages.
std::vector<Document> ConversationDocuments(const Conversation& conversation);
// A message's text: its blocks' pieces joined with one space.
std::string MessageText(const convo::Message& message);

class ConversationIndexer {
 public:
  ConversationIndexer(std::shared_ptr<Engine> engine, const config::ConfigProvider& config)
      : engine_(std::move(engine)), config_(config) {}

  // Writes under fixed ids, so indexing again replaces; never deletes.
  Status IndexConversation(const Context& ctx, const Conversation* conversation);
  // From the conversation's file (an empty project id: the data folder).
  Status IndexConversationByID(const Context& ctx, const std::string& conversation_id, const std::string& project_id);
  Status RemoveConversation(const Context& ctx, const std::string& conversation_id);
  Status ReindexConversation(const Context& ctx, const Conversation& conversation);
  // Every conversation file, synchronously; one that fails is reported on
  // standard output and skipped.
  Status IndexAllConversations(const Context& ctx);

  Result<Conversation> loadConversationByID(const std::string& conversation_id, const std::string& project_id) const;
  static Result<Conversation> loadConversationFromFile(const std::filesystem::path& path,
                                                       const std::string& conversation_id,
                                                       const std::string& project_id);

  const std::shared_ptr<Engine>& engine() const { return engine_; }

 private:
  Status indexConversationsInDirectory(const Context& ctx, const std::filesystem::path& dir,
                                       const std::string& project_id);

  std::shared_ptr<Engine> engine_;
  const config::ConfigProvider& config_;
};

// One conversation file found by the reindex listing.
struct ConversationInfo {
  std::string id{};
  std::string project_id{};  // empty for files directly in the data folder
  Timestamp created_at{};    // the file's modification time
};

// Every conversation file: those in the data folder, then those of each
// project's "conversations" folder, projects and files in name order. A
// project folder that cannot be listed is logged and passed over, and then
// `complete` (when given) is set false.
Result<std::vector<ConversationInfo>> ListConversationFiles(const config::ConfigProvider& config,
                                                            bool* complete = nullptr);

// The conversation id of a file name, or empty when the file is no
// conversation: not ending in ".yaml", or named ".yaml" or ".<x>.yaml".
std::string ConversationIDFromFileName(const std::string& name);

// The program's own YAML files that can lie beside loose conversations in
// the data folder (the recently-used list, the settings when both folders
// are one): never conversations.
bool IsProgramFile(const config::ConfigProvider& config, const std::filesystem::path& file);

}  // namespace tolvar::search
