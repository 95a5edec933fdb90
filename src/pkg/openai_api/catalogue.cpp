/*
 * Parses the model catalogue built into the program and offers it as a list and as a map looked up
 * by id. The first successful load parses the text and keeps the result for the life of the
 * process; the map is then built from that result and kept as well. Both are guarded by their own
 * mutex and never freed, so the pointers and references handed out stay valid. A failed load is
 * not remembered, and the next call tries again.
 */
#include "pkg/openai_api/catalogue.h"

#include <mutex>

#include "pkg/utils/json.h"
#include "pkg/utils/json_fields.h"

namespace tolvar::openai_api {

// A const at namespace scope is local to its source file unless declared extern, so the linker
// could not match it without this.
extern const std::string_view kModelsInfoJson;  // generated from models_info.json

namespace {

// An absent or null key leaves out at the value it already had; any other type than a number is an
// error.
Status ReadNumber(const Json& v, std::string_view key, double& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Failf("cannot unmarshal {} into field JSONModelInfo.{} of type float64",
                                     JsonKindName(*it), key);
  out = it->get<double>();
  return Ok();
}

Status ReadTime(const Json& v, std::string_view key, Timestamp& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("cannot unmarshal {} into field {} of type time", JsonKindName(*it), key);
  auto t = ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status ReadModel(const Json& v, JSONModelInfo& m) {
  JsonFields f(v, "JSONModelInfo");
  f.Str("id", m.id).Str("display_name", m.display_name).Str("type", m.type);
  f.Int("max_output_tokens", m.max_output_tokens).Int("max_context_size", m.max_context_size);
  f.Bool("supports_vision", m.supports_vision).Bool("supports_tools", m.supports_tools);
  f.Bool("supports_system_messages", m.supports_system_messages);
  f.Int64("input_tpm", m.input_tpm).Int64("output_tpm", m.output_tpm).Int64("rpm_limit", m.rpm_limit);
  if (!f.status()) return f.status();
  // ReadTime and ReadNumber look keys up with find, so a value that is no object stops here with m
  // as it stands.
  if (!v.is_object()) return Ok();
  if (auto st = ReadTime(v, "created_at", m.created_at); !st) return st;
  // The pairs hold pointers because the loop works on copies; the numbers still land in m.
  for (auto [key, out] : {std::pair{"pricing_input_tokens", &m.pricing_input_tokens},
                          std::pair{"pricing_output_tokens", &m.pricing_output_tokens},
                          std::pair{"cached_pricing", &m.cached_pricing}}) {
    if (auto st = ReadNumber(v, key, *out); !st) return st;
  }
  return Ok();
}

std::mutex g_mu;
const ModelsCatalogue* g_catalogue = nullptr;  // kept for the life of the process

}  // namespace

Result<ModelsCatalogue> ParseModelsInfo(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Failf("cannot unmarshal {} into value of type CachedModels", JsonKindName(*json));
  ModelsCatalogue c;
  if (auto st = ReadTime(*json, "last_updated", c.last_updated); !st) return Fail(st.error());
  if (auto it = json->find("models"); it != json->end() && !it->is_null()) {
    if (!it->is_array()) return Failf("cannot unmarshal {} into field CachedModels.models", JsonKindName(*it));
    for (const auto& item : *it) {
      JSONModelInfo m;
      if (auto st = ReadModel(item, m); !st) return Fail(st.error());
      c.models.push_back(std::move(m));
    }
  }
  return c;
}

// Returns a pointer to the shared catalogue, which the caller must not delete.
Result<const ModelsCatalogue*> LoadModelsFromJSON() {
  std::lock_guard lock(g_mu);
  if (g_catalogue != nullptr) return g_catalogue;
  auto parsed = ParseModelsInfo(kModelsInfoJson);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse models_info.json"));
  g_catalogue = new ModelsCatalogue(std::move(*parsed));
  return g_catalogue;
}

const ModelsMap& GetModelsMap() {
  // Built once from the kept catalogue; until that loads, every call tries anew.
  static const ModelsMap* empty = new ModelsMap();
  static std::mutex mu;
  static const ModelsMap* map = nullptr;
  // Held while LoadModelsFromJSON takes g_mu. Code that already holds g_mu must not call this
  // function, or the two locks could block each other.
  std::lock_guard lock(mu);
  if (map == nullptr) {
    auto catalogue = LoadModelsFromJSON();
    if (!catalogue) return *empty;
    auto* m = new ModelsMap();
    // If two entries share an id, the later one replaces the earlier. tpm_limit takes the input
    // limit; output_tpm is not carried over.
    for (const auto& e : (*catalogue)->models) {
      (*m)[e.id] = ModelInfo{
          .id = e.id,
          .context_window = e.max_context_size,
          .max_output = e.max_output_tokens,
          .input_pricing = e.pricing_input_tokens,
          .output_pricing = e.pricing_output_tokens,
          .cached_pricing = e.cached_pricing,
          .supports_vision = e.supports_vision,
          .supports_tools = e.supports_tools,
          .supports_system_messages = e.supports_system_messages,
          .rpm_limit = e.rpm_limit,
          .tpm_limit = e.input_tpm,
      };
    }
    // Set only once the map is filled.
    map = m;
  }
  return *map;
}

// Returns a copy, so a caller may change it without touching the shared map.
std::optional<ModelInfo> GetModelInfo(std::string_view id) {
  const auto& models = GetModelsMap();
  auto it = models.find(id);
  if (it == models.end()) return std::nullopt;
  return it->second;
}

// The prefix alone is enough: an "openai/" id counts even if the catalogue does not list it, and
// no lookup is made.
bool IsOpenAIModel(std::string_view id) { return id.starts_with("openai/") || GetModelInfo(id).has_value(); }

}  // namespace tolvar::openai_api
