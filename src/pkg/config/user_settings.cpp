/*
 * Builds the default settings and converts the record to and from the JSON that the page uses.
 * Writing is one nested expression. Reading checks each section through JsonReader, which leaves a
 * field untouched when its key is missing or null and fails when the type is wrong. The section
 * lambdas in UserSettingsFromJson share one pointer to the current section, so they must run one
 * after another. The JSON keys differ from the YAML ones, so a new field has to be added to both
 * forms.
 */
#include "pkg/config/user_settings.h"

#include <fmt/format.h>

namespace tolvar::config {

// Fields not set here keep their empty values: setup is not completed, no embedding model is named
// and the prompts are blank. A caller that caches these defaults therefore still counts as a first
// run.
UserSettings DefaultUserSettings() {
  UserSettings s;
  s.conversation_archiver = {.enabled = false, .max_file_count = 20, .format_json = true,
                             .log_raw_response = false};
  s.agent_archiver = {.enabled = false, .max_file_count = 50, .format_json = true,
                      .log_raw_response = false};
  s.rate_limiting = {.enabled = true, .enable_retries = true, .max_wait_time = 60};
  s.ollama = {.enabled = false, .base_url = std::string(kDefaultOllamaBaseURL)};
  s.openai = {.enabled = false, .base_url = std::string(kDefaultOpenAIBaseURL)};
  s.claude = {.enabled = false, .base_url = std::string(kDefaultClaudeBaseURL)};
  return s;
}

namespace {

// The keys here must match those the archiver lambda in UserSettingsFromJson looks up; a renamed
// key would be taken as missing there and raise no error.
Json ArchiverJSON(const ArchiverSettings& a) {
  return Json{{"Enabled", a.enabled},
              {"MaxFileCount", a.max_file_count},
              {"FormatJSON", a.format_json},
              {"LogRawResponse", a.log_raw_response}};
}

Json ProviderJSON(const ProviderSettings& p) {
  return Json{{"Enabled", p.enabled}, {"BaseURL", p.base_url}};
}

// The page's record: a missing key keeps the empty value, a wrong type fails.
class JsonReader {
 public:
  Status Bool(const Json& obj, const char* key, const std::string& where, bool& out) {
    return Field(obj, key, where, "a boolean", [&](const Json& v) {
      if (!v.is_boolean()) return false;
      out = v.get<bool>();
      return true;
    });
  }
  Status Int(const Json& obj, const char* key, const std::string& where, int64_t& out) {
    return Field(obj, key, where, "an integer", [&](const Json& v) {
      // Tests the stored number type, not the value: 60 passes, but 60.0 is a floating-point
      // number and is refused.
      if (!v.is_number_integer()) return false;
      out = v.get<int64_t>();
      return true;
    });
  }
  Status String(const Json& obj, const char* key, const std::string& where, std::string& out) {
    return Field(obj, key, where, "a string", [&](const Json& v) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    });
  }
  Status Object(const Json& obj, const char* key, const std::string& where, const Json*& out) {
    // Reset first because callers reuse one pointer. Without this, a missing "OpenAI" would leave
    // the pointer on the "Ollama" section just read, and its values would be copied into the wrong
    // provider.
    out = nullptr;
    return Field(obj, key, where, "an object", [&](const Json& v) {
      if (!v.is_object()) return false;
      // Points into the caller's JSON, so it is valid only while that document lives and is not
      // changed.
      out = &v;
      return true;
    });
  }

 private:
  // The shared path of the typed readers: `take` checks the type, stores the value and returns
  // false to refuse it.
  template <typename F>
  Status Field(const Json& obj, const char* key, const std::string& where, const char* want,
               F&& take) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (take(*it)) return Ok();
    // Gives "Ollama.Enabled must be a boolean" inside a section and "SetupCompleted must be a
    // boolean" at the top level.
    std::string name = where.empty() ? key : where + "." + key;
    return Fail(Error(fmt::format("invalid settings: {} must be {}", name, want),
                      ErrorKind::kInvalidArgument));
  }
};

}  // namespace

Json UserSettingsToJson(const UserSettings& s) {
  // An empty map is sent as null, not as {}. UserSettingsFromJson treats null as missing, so the
  // map comes back empty.
  Json model_specific = nullptr;
  if (!s.prompts.model_specific.empty()) {
    model_specific = Json::object();
    for (const auto& [k, v] : s.prompts.model_specific) model_specific[k] = v;
  }
  return Json{
      {"SetupCompleted", s.setup_completed},
      {"ConversationArchiver", ArchiverJSON(s.conversation_archiver)},
      {"AgentArchiver", ArchiverJSON(s.agent_archiver)},
      {"RateLimiting", Json{{"Enabled", s.rate_limiting.enabled},
                            {"EnableRetries", s.rate_limiting.enable_retries},
                            {"MaxWaitTime", s.rate_limiting.max_wait_time}}},
      {"Ollama", ProviderJSON(s.ollama)},
      {"OpenAI", ProviderJSON(s.openai)},
      {"Claude", ProviderJSON(s.claude)},
      {"Search", Json{{"EmbeddingModel", s.search.embedding_model}}},
      {"Prompts", Json{{"AllConversations", s.prompts.all_conversations},
                       {"ToolUse", s.prompts.tool_use},
                       {"AllAgents", s.prompts.all_agents},
                       {"ModelSpecific", model_specific}}},
  };
}

Result<UserSettings> UserSettingsFromJson(const Json& json) {
  if (!json.is_object()) {
    return Fail(Error("invalid settings: expected an object", ErrorKind::kInvalidArgument));
  }
  // Begins empty and is not merged with the defaults or the cached record. A page that leaves out
  // "ConversationArchiver" gets max_file_count 0, so it has to send back the whole record.
  UserSettings s;
  JsonReader r;
  const Json* o = nullptr;
  auto archiver = [&](const char* key, ArchiverSettings& a) -> Status {
    // Covers two cases: a wrong type returns its error, and a missing section returns Ok with the
    // fields left empty.
    if (auto st = r.Object(json, key, "", o); !st || o == nullptr) return st;
    const Json& sec = *o;
    if (auto st = r.Bool(sec, "Enabled", key, a.enabled); !st) return st;
    if (auto st = r.Int(sec, "MaxFileCount", key, a.max_file_count); !st) return st;
    if (auto st = r.Bool(sec, "FormatJSON", key, a.format_json); !st) return st;
    return r.Bool(sec, "LogRawResponse", key, a.log_raw_response);
  };
  auto provider = [&](const char* key, ProviderSettings& p) -> Status {
    if (auto st = r.Object(json, key, "", o); !st || o == nullptr) return st;
    const Json& sec = *o;
    if (auto st = r.Bool(sec, "Enabled", key, p.enabled); !st) return st;
    return r.String(sec, "BaseURL", key, p.base_url);
  };
  auto rate = [&]() -> Status {
    if (auto st = r.Object(json, "RateLimiting", "", o); !st || o == nullptr) return st;
    const Json& sec = *o;
    auto& rl = s.rate_limiting;
    if (auto st = r.Bool(sec, "Enabled", "RateLimiting", rl.enabled); !st) return st;
    if (auto st = r.Bool(sec, "EnableRetries", "RateLimiting", rl.enable_retries); !st) return st;
    return r.Int(sec, "MaxWaitTime", "RateLimiting", rl.max_wait_time);
  };
  auto search = [&]() -> Status {
    if (auto st = r.Object(json, "Search", "", o); !st || o == nullptr) return st;
    return r.String(*o, "EmbeddingModel", "Search", s.search.embedding_model);
  };
  auto prompts = [&]() -> Status {
    if (auto st = r.Object(json, "Prompts", "", o); !st || o == nullptr) return st;
    const Json& sec = *o;
    auto& p = s.prompts;
    if (auto st = r.String(sec, "AllConversations", "Prompts", p.all_conversations); !st) return st;
    if (auto st = r.String(sec, "ToolUse", "Prompts", p.tool_use); !st) return st;
    if (auto st = r.String(sec, "AllAgents", "Prompts", p.all_agents); !st) return st;
    // Uses its own pointer, as `sec` still refers to the section found through `o`.
    const Json* m = nullptr;
    if (auto st = r.Object(sec, "ModelSpecific", "Prompts", m); !st || m == nullptr) return st;
    for (const auto& [k, v] : m->items()) {
      // Stricter than a plain field: a null value for a model is an error here, not a missing key.
      if (!v.is_string()) {
        return Fail(Error(fmt::format("invalid settings: Prompts.ModelSpecific.{} must be a string", k),
                          ErrorKind::kInvalidArgument));
      }
      p.model_specific[k] = v.get<std::string>();
    }
    return Ok();
  };
  // The braced list is evaluated in full, left to right, before the loop starts. Every section is
  // thus read even after one fails, and the error returned is the first in this order, not the
  // order of the keys in the JSON.
  for (Status st : {r.Bool(json, "SetupCompleted", "", s.setup_completed),
                    archiver("ConversationArchiver", s.conversation_archiver),
                    archiver("AgentArchiver", s.agent_archiver), rate(),
                    provider("Ollama", s.ollama), provider("OpenAI", s.openai),
                    provider("Claude", s.claude), search(), prompts()}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

}  // namespace tolvar::config
