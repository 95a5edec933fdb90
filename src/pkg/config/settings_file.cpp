/*
 * Turns the settings record into YAML text and back, and gives ProductionConfig its load and save.
 * Loading reads the file, parses it into a node tree and lets Decoder walk that tree, one Section
 * call per mapping, writing into a record that starts empty. The first error stops the walk, and
 * the partly filled record is dropped. Saving goes the other way through a Json object. The key
 * strings in Decoder and in the encoder must stay in step, since a key known to one side alone is
 * lost on the next load or save.
 */
#include <fmt/format.h>

#include "pkg/config/production_config.h"
#include "pkg/config/user_settings.h"
#include "pkg/utils/fs.h"
#include "platform/yaml/yaml.h"

namespace tolvar::config {

namespace {

using yaml::Node;

// Decodes one mapping; each known key's handler fills its field. Keys the
// record does not have are dropped, as the next write drops them.
class Decoder {
 public:
  // Keeps a view, not a copy: the source text must outlive the Decoder. DecodeUserSettingsYAML
  // meets this by using the Decoder within a single statement.
  explicit Decoder(std::string_view source) : source_(source) {}

  // Puts the file and the dotted key before the cause, as in "invalid settings file F:
  // ollama.enabled: ...". An empty key, used for the root, leaves out the key part.
  Error Wrong(const std::string& key, const Error& cause) const {
    std::string where = key.empty() ? "" : key + ": ";
    return Error(fmt::format("invalid settings file {}: {}{}", source_, where, cause.message()),
                 ErrorKind::kInvalidArgument);
  }

  // Like Int and String below, writes `out` only on success, so a failed value leaves the field as
  // it was.
  Status Bool(const Node& n, const std::string& key, bool& out) const {
    auto v = yaml::AsBool(n);
    if (!v) return Fail(Wrong(key, v.error()));
    out = *v;
    return Ok();
  }
  Status Int(const Node& n, const std::string& key, int64_t& out) const {
    auto v = yaml::AsInt(n);
    if (!v) return Fail(Wrong(key, v.error()));
    out = *v;
    return Ok();
  }
  Status String(const Node& n, const std::string& key, std::string& out) const {
    auto v = yaml::AsString(n);
    if (!v) return Fail(Wrong(key, v.error()));
    out = *v;
    return Ok();
  }
  Status StringMap(const Node& n, const std::string& key,
                   std::map<std::string, std::string>& out) const {
    // Cleared before the null check, so a null mapping means an empty map rather than the earlier
    // entries.
    out.clear();
    if (n.IsNull()) return Ok();
    if (!n.IsMapping()) return Fail(Wrong(key, yaml::UnmarshalError(n, "map[string]string")));
    for (const auto& [k, v] : n.entries) {
      // out[k] adds the entry before its value is decoded, so a failure leaves an empty entry
      // behind. That does no harm because the caller drops the whole record on error.
      if (auto s = String(v, key + "." + k, out[k]); !s) return s;
    }
    return Ok();
  }

  // Runs `field(key, node)` for every entry of a section; a null section is
  // the empty record.
  template <typename F>
  Status Section(const Node& n, const std::string& key, std::string_view type_name,
                 F&& field) const {
    // The fields keep the values they had, which are the empty ones. An "agent_archiver:" with a
    // null value therefore gives max_file_count 0, not the default 50.
    if (n.IsNull()) return Ok();
    if (!n.IsMapping()) return Fail(Wrong(key, yaml::UnmarshalError(n, type_name)));
    for (const auto& [k, v] : n.entries) {
      // Builds the path shown in errors: "enabled" under "ollama" becomes "ollama.enabled", while
      // a root key stands alone. The handler matches on the short key and reports with the full
      // one.
      std::string full = key.empty() ? k : key + "." + k;
      if (auto s = field(k, full, v); !s) return s;
    }
    return Ok();
  }

  Status Archiver(const Node& n, const std::string& key, ArchiverSettings& a) const {
    return Section(n, key, "ArchiverSettings",
                   [&](const std::string& k, const std::string& full, const Node& v) -> Status {
                     if (k == "enabled") return Bool(v, full, a.enabled);
                     if (k == "max_file_count") return Int(v, full, a.max_file_count);
                     if (k == "format_json") return Bool(v, full, a.format_json);
                     if (k == "log_raw_response") return Bool(v, full, a.log_raw_response);
                     return Ok();
                   });
  }

  Status Provider(const Node& n, const std::string& key, ProviderSettings& p) const {
    return Section(n, key, "ProviderSettings",
                   [&](const std::string& k, const std::string& full, const Node& v) -> Status {
                     if (k == "enabled") return Bool(v, full, p.enabled);
                     if (k == "base_url") return String(v, full, p.base_url);
                     return Ok();
                   });
  }

  // At the root the full key equals the short one, so the lambda ignores it and passes k on as the
  // prefix for nested sections.
  Status Settings(const Node& root, UserSettings& s) const {
    return Section(root, "", "UserSettings",
                   [&](const std::string& k, const std::string&, const Node& v) -> Status {
      if (k == "setup_completed") return Bool(v, k, s.setup_completed);
      if (k == "conversation_archiver") return Archiver(v, k, s.conversation_archiver);
      if (k == "agent_archiver") return Archiver(v, k, s.agent_archiver);
      if (k == "rate_limiting") {
        auto& r = s.rate_limiting;
        return Section(v, k, "RateLimitingSettings",
                       [&](const std::string& f, const std::string& full, const Node& x) -> Status {
                         if (f == "enabled") return Bool(x, full, r.enabled);
                         if (f == "enable_retries") return Bool(x, full, r.enable_retries);
                         if (f == "max_wait_time") return Int(x, full, r.max_wait_time);
                         return Ok();
                       });
      }
      if (k == "ollama") return Provider(v, k, s.ollama);
      if (k == "openai") return Provider(v, k, s.openai);
      if (k == "claude") return Provider(v, k, s.claude);
      if (k == "search") {
        return Section(v, k, "SearchSettings",
                       [&](const std::string& f, const std::string& full, const Node& x) -> Status {
                         if (f == "embedding_model") return String(x, full, s.search.embedding_model);
                         return Ok();
                       });
      }
      if (k == "prompts") {
        auto& p = s.prompts;
        return Section(v, k, "PromptsSettings",
                       [&](const std::string& f, const std::string& full, const Node& x) -> Status {
                         if (f == "all_conversations") return String(x, full, p.all_conversations);
                         if (f == "tool_use") return String(x, full, p.tool_use);
                         if (f == "all_agents") return String(x, full, p.all_agents);
                         if (f == "model_specific") return StringMap(x, full, p.model_specific);
                         return Ok();
                       });
      }
      return Ok();
    });
  }

 private:
  std::string_view source_;
};

// Serves both archiver sections; the keys must match those in Decoder::Archiver.
Json ArchiverYAML(const ArchiverSettings& a) {
  Json j = Json::object();
  j["enabled"] = a.enabled;
  j["max_file_count"] = a.max_file_count;
  j["format_json"] = a.format_json;
  j["log_raw_response"] = a.log_raw_response;
  return j;
}

Json ProviderYAML(const ProviderSettings& p) {
  Json j = Json::object();
  j["enabled"] = p.enabled;
  j["base_url"] = p.base_url;
  return j;
}

}  // namespace

Result<UserSettings> DecodeUserSettingsYAML(std::string_view text, std::string_view source) {
  auto root = yaml::Parse(text);
  if (!root) {
    return Fail(Error(fmt::format("invalid settings file {}: {}", source, root.error().message()),
                      ErrorKind::kInvalidArgument));
  }
  // Starts from the empty record, not from DefaultUserSettings, so a file that leaves out
  // "rate_limiting" reads with max_wait_time 0 rather than 60.
  UserSettings s;
  if (auto st = Decoder(source).Settings(*root, s); !st) return Fail(st.error());
  return s;
}

// Fields are written even when false, zero or empty, so the file shows the full record. The
// exception is model_specific, where a missing key and an empty map read back the same.
std::string EncodeUserSettingsYAML(const UserSettings& s) {
  Json j = Json::object();
  j["setup_completed"] = s.setup_completed;
  j["conversation_archiver"] = ArchiverYAML(s.conversation_archiver);
  j["agent_archiver"] = ArchiverYAML(s.agent_archiver);
  Json r = Json::object();
  r["enabled"] = s.rate_limiting.enabled;
  r["enable_retries"] = s.rate_limiting.enable_retries;
  r["max_wait_time"] = s.rate_limiting.max_wait_time;
  j["rate_limiting"] = r;
  j["ollama"] = ProviderYAML(s.ollama);
  j["openai"] = ProviderYAML(s.openai);
  j["claude"] = ProviderYAML(s.claude);
  j["search"] = Json{{"embedding_model", s.search.embedding_model}};
  Json p = Json::object();
  p["all_conversations"] = s.prompts.all_conversations;
  p["tool_use"] = s.prompts.tool_use;
  p["all_agents"] = s.prompts.all_agents;
  if (!s.prompts.model_specific.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : s.prompts.model_specific) m[k] = v;
    p["model_specific"] = m;
  }
  j["prompts"] = p;
  return yaml::Emit(j);
}

Result<UserSettings> ProductionConfig::LoadSettings() const {
  auto path = GetUserConfigFilePath();
  if (!path) return Fail(path.error());
  auto text = ReadFile(*path, kOwnFileLimit);
  if (!text) {
    // A missing file is the normal first start and gives the defaults. Other read errors must be
    // passed on: treating them as missing would let the next save replace settings that could not
    // be read.
    if (text.error().Is(ErrorKind::kNotFound)) return DefaultUserSettings();
    return Fail(text.error());
  }
  return DecodeUserSettingsYAML(*text, path->string());
}

Status ProductionConfig::SaveSettings(const UserSettings& settings) const {
  auto path = GetUserConfigFilePath();
  if (!path) return Fail(path.error());
  // The folder may not exist before the first save, so it is made before the file is written.
  if (auto s = CreateDirectories(path->parent_path(), 0755); !s) return s;
  // Mode 0600 lets the owner alone read and write the file, although its folder is open to read.
  return WriteFileAtomic(*path, EncodeUserSettingsYAML(settings), 0600);
}

}  // namespace tolvar::config
