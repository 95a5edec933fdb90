#include "pkg/convo_archiver/convo_archiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/config_provider.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/redact.h"
#include "pkg/utils/sys_error.h"
#include "pkg/utils/time.h"
#include "platform/unicode/unicode.h"

namespace tolvar::convo_archiver {
namespace fs = std::filesystem;

namespace {

Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error(ec.message(), ErrorKind::kIO));
  return Ok();
}

// Keys come out sorted, as the logs have always shown them.
std::string IndentSorted(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

int EffectiveMaxFiles(int64_t n) { return n <= 0 ? 20 : static_cast<int>(n); }

// The app-data folder: ~/.tolvar, or a new temporary folder under test.
Result<fs::path> AppDataFolder() {
  const char* test_mode = std::getenv("TEST_MODE");
  if (test_mode != nullptr && std::string_view(test_mode) == "1") {
    std::string pattern = (fs::temp_directory_path() / "archiver-test-appdata-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Fail(Wrap(ErrnoError(errno), "failed to create temporary app-data folder"));
    }
    return fs::path(pattern);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("failed to get user home directory");
  return fs::path(home) / ".tolvar";
}

config::UserSettings SettingsOrDefaults(bool log_failure) {
  auto settings = config::LoadSettings();
  if (settings) return *settings;
  if (log_failure) TLOG("Failed to load user settings: {}, using defaults", settings.error());
  return config::DefaultUserSettings();
}

Status CheckIds(std::string_view first, std::string_view second, std::string_view required_text) {
  if (first.empty() || second.empty()) return Fail(std::string(required_text), ErrorKind::kInvalidArgument);
  if (auto s = CheckPathComponent("log id", first); !s) return s;
  return CheckPathComponent("log id", second);
}

struct FoundLog {
  fs::path path;
  bool found = false;
};

Result<FoundLog> FindLog(const fs::path& folder, std::string_view first, std::string_view second) {
  fs::path nested = folder / std::string(first) / (std::string(second) + ".log");
  std::error_code ec;
  bool exists = fs::exists(nested, ec);
  if (ec) return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to check log file"));
  if (exists) return FoundLog{nested, true};
  fs::path flat = folder / (std::string(first) + "_" + std::string(second) + ".log");
  if (fs::exists(flat, ec) && !ec) return FoundLog{flat, true};
  return FoundLog{};
}

Result<bool> HasLog(Result<fs::path> folder, std::string_view first, std::string_view second,
                    std::string_view required_text) {
  if (auto s = CheckIds(first, second, required_text); !s) return Fail(s.error());
  if (!folder) return Fail(Wrap(folder.error(), "failed to get archive directory"));
  auto found = FindLog(*folder, first, second);
  if (!found) return Fail(found.error());
  return found->found;
}

Result<std::string> GetLog(Result<fs::path> folder, std::string_view first, std::string_view second,
                           std::string_view required_text) {
  if (auto s = CheckIds(first, second, required_text); !s) return Fail(s.error());
  if (!folder) return Fail(Wrap(folder.error(), "failed to get archive directory"));
  auto found = FindLog(*folder, first, second);
  if (!found) return Fail(found.error());
  if (!found->found) return Fail("log not found - it may have been cleared due to retention policy", ErrorKind::kNotFound);
  auto text = ReadFile(found->path);
  if (!text) return Fail(Wrap(text.error(), "failed to read log file"));
  return *text;
}

}  // namespace

std::string FormatBodyForLog(const std::string& body, bool format_json) {
  if (!format_json) return body;
  std::string trimmed(unicode::TrimAsciiSpace(body));
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return body;
  // A body nested past the cap is logged as it came, never walked.
  if (!CheckJsonDepth(trimmed)) return body;
  auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
  if (parsed.is_discarded()) return body;
  return IndentSorted(parsed);
}

std::string FormatResponseForLog(const aiclient::MessageResponse& response, const std::string& raw, bool format_json,
                                 bool log_raw_response) {
  std::string out = "=== Response Content ===\n";
  int n = 0;
  for (const auto& block : response.content) {
    ++n;
    if (!block.type.empty()) {
      out += fmt::format("Block {} (Type: {}):\n", n, block.type);
    } else {
      out += fmt::format("Block {}:\n", n);
    }
    if (!block.text.empty()) out += block.text + "\n\n";
    if (!block.tool_calls.empty()) {
      out += "Tool Calls:\n";
      int t = 0;
      for (const auto& call : block.tool_calls) {
        ++t;
        out += fmt::format("  Tool {}: {} (ID: {})\n", t, call.name, call.id);
        out += fmt::format("  Input: {}\n\n", FormatValue(call.input));
      }
    }
  }
  if (log_raw_response) {
    if (raw.find("event:") != std::string::npos || raw.find("data:") != std::string::npos) {
      out += "\n\n=== Raw Streaming Response Events ===\n" + raw;
    } else {
      out += "\n\n=== Raw Response JSON ===\n" + FormatBodyForLog(raw, format_json);
    }
  }
  return out;
}

Status FileArchiver::LogRequest(const std::string& request_id, const std::string& model, const std::string& body) {
  if (!config_.enabled || conversation_id_.empty()) return Ok();
  return WriteRecord("req-" + request_id, model, FormatBodyForLog(body, config_.format_json), {}, "");
}

Status FileArchiver::LogResponse(const std::string& request_id, const aiclient::MessageResponse& response,
                                 const std::string& raw) {
  if (!config_.enabled || conversation_id_.empty()) return Ok();
  return WriteRecord("resp-" + request_id, response.model,
                     FormatResponseForLog(response, raw, config_.format_json, config_.log_raw_response),
                     response.usage, response.stop_reason);
}

Status FileArchiver::LogMissingResponse(const std::string& request_id) {
  if (!config_.enabled || conversation_id_.empty()) return Ok();
  return WriteRecord("resp-" + request_id, "unknown", "ERROR: Nil response received", {}, "error");
}

Status FileArchiver::WriteRecord(const std::string& message_id, const std::string& model, const std::string& body,
                                 const aiclient::Usage& usage, const std::string& stop_reason) {
  if (!convo_id_.empty() && !IsSinglePathComponent(convo_id_)) {
    return Fail(fmt::format("invalid exchange id \"{}\"", convo_id_), ErrorKind::kInvalidArgument);
  }
  std::string now = FormatRFC3339(Now());
  if (auto s = MakeDirs(config_.archive_dir); !s) return Fail(Wrap(s.error(), "failed to create archive directory"));

  fs::path dir = config_.archive_dir / conversation_id_;
  std::string file_name = (convo_id_.empty() ? std::string("default") : convo_id_) + ".log";
  fs::path file;
  // Ids are single path components; anything else goes nowhere near a path.
  if (IsSinglePathComponent(conversation_id_) && MakeDirs(dir)) {
    file = dir / file_name;
  } else {
    file = config_.archive_dir / file_name;
  }
  std::string text;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    text += fmt::format("Conversation ID: {}\n", conversation_id_);
    text += fmt::format("Start Time: {}\n\n", now);
  }
  text += fmt::format("\n--- {}: {} ---\n", message_id, now);
  text += fmt::format("Model: {}\n", model);
  if (usage.input_tokens > 0 || usage.output_tokens > 0) {
    text += fmt::format("Tokens: {} input, {} output\n", usage.input_tokens, usage.output_tokens);
  }
  if (!stop_reason.empty()) text += fmt::format("Stop Reason: {}\n", stop_reason);
  text += "\n";
  text += body;
  text += "\n\n";
  // Request bodies carry tool results and may carry what a server echoed.
  text = RedactKnownSecrets(text);

  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrap(ErrnoError(errno), "failed to open log file"));
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    return Fail(Wrap(n < 0 ? ErrnoError(err) : Error("short write", ErrorKind::kIO), "failed to write to log file"));
  }
  return Ok();
}

Result<FileArchiver> NewFileArchiver(fs::path archive_dir, int max_file_count, bool enabled, bool format_json,
                                     bool log_raw_response) {
  if (auto s = MakeDirs(archive_dir); !s) return Fail(Wrap(s.error(), "failed to create archive directory"));
  return FileArchiver(Config{std::move(archive_dir), EffectiveMaxFiles(max_file_count), enabled, format_json,
                             log_raw_response});
}

Result<FileArchiver> CreateDefaultArchiver() {
  fs::path folder;
  if (auto p = config::GetConvoArchivePath()) {
    folder = *p;
  } else {
    auto app_data = AppDataFolder();
    if (!app_data) return Fail(app_data.error());
    folder = *app_data / "logs" / "conversations";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the next step
  auto s = SettingsOrDefaults(false).conversation_archiver;
  return NewFileArchiver(folder, static_cast<int>(s.max_file_count), s.enabled, s.format_json, s.log_raw_response);
}

Result<FileArchiver> CreateAgentArchiver(const std::string& agent_id, const std::string& execution_id) {
  auto folder = config::GetAgentArchivePath();
  if (!folder) {
    TLOG("WARNING: Failed to get agent archive path: {}", folder.error());
    return Fail(Wrap(folder.error(), "failed to get agent archive path"));
  }
  auto s = SettingsOrDefaults(true).agent_archiver;
  auto archiver =
      NewFileArchiver(*folder, static_cast<int>(s.max_file_count), s.enabled, s.format_json, s.log_raw_response);
  if (!archiver) return archiver;
  archiver->SetConversationID(agent_id);
  archiver->SetConvoID(execution_id);
  return archiver;
}

Result<bool> HasConversationLog(std::string_view conversation_id, std::string_view exchange_id) {
  return HasLog(config::GetConvoArchivePath(), conversation_id, exchange_id, "conversationID and exchangeID are required");
}

Result<std::string> GetConversationLog(std::string_view conversation_id, std::string_view exchange_id) {
  return GetLog(config::GetConvoArchivePath(), conversation_id, exchange_id, "conversationID and exchangeID are required");
}

Result<bool> HasAgentExecutionLog(std::string_view agent_id, std::string_view execution_id) {
  return HasLog(config::GetAgentArchivePath(), agent_id, execution_id, "agentID and executionID are required");
}

Result<std::string> GetAgentExecutionLog(std::string_view agent_id, std::string_view execution_id) {
  return GetLog(config::GetAgentArchivePath(), agent_id, execution_id, "agentID and executionID are required");
}

}  // namespace tolvar::convo_archiver
