// Plain-text logs of what the provider clients send and receive, one file
// per exchange (chat turn) or per agent run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/aiclient/client.h"
#include "pkg/utils/error.h"

namespace tolvar::convo_archiver {

struct Config {
  std::filesystem::path archive_dir;
  int max_file_count = 20;
  bool enabled = false;
  bool format_json = false;
  bool log_raw_response = false;
};

class FileArchiver : public aiclient::MessageLogger {
 public:
  explicit FileArchiver(Config config) : config_(std::move(config)) {}

  void SetConversationID(std::string id) { conversation_id_ = std::move(id); }
  void SetConvoID(std::string id) { convo_id_ = std::move(id); }
  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& convo_id() const { return convo_id_; }
  const Config& config() const { return config_; }

  Status LogRequest(const std::string& request_id, const std::string& model, const std::string& body) override;
  Status LogResponse(const std::string& request_id, const aiclient::MessageResponse& response,
                     const std::string& raw) override;
  bool WantsRawResponse() const override {
    return config_.enabled && config_.log_raw_response && !conversation_id_.empty();
  }
  // An absent answer is logged as an error block.
  Status LogMissingResponse(const std::string& request_id);

 private:
  Status WriteRecord(const std::string& message_id, const std::string& model, const std::string& body,
                     const aiclient::Usage& usage, const std::string& stop_reason);

  Config config_;
  std::string conversation_id_;
  std::string convo_id_;
};

// Creates the folder (also when logging is off).
Result<FileArchiver> NewFileArchiver(std::filesystem::path archive_dir, int max_file_count, bool enabled,
                                     bool format_json, bool log_raw_response);
// The chat archiver, with the switches read anew from the settings file.
Result<FileArchiver> CreateDefaultArchiver();
Result<FileArchiver> CreateAgentArchiver(const std::string& agent_id, const std::string& execution_id);

Result<bool> HasConversationLog(std::string_view conversation_id, std::string_view exchange_id);
Result<std::string> GetConversationLog(std::string_view conversation_id, std::string_view exchange_id);
Result<bool> HasAgentExecutionLog(std::string_view agent_id, std::string_view execution_id);
Result<std::string> GetAgentExecutionLog(std::string_view agent_id, std::string_view execution_id);

// The request-body rule: re-indented JSON when asked and the body parses.
std::string FormatBodyForLog(const std::string& body, bool format_json);
std::string FormatResponseForLog(const aiclient::MessageResponse& response, const std::string& raw,
                                 bool format_json, bool log_raw_response);

}  // namespace tolvar::convo_archiver
