/*
 * Holds the model catalogue, parsed once from embedded JSON as the program starts and then only
 * read. Catalogue calls Load, which parses the text through ParseCachedModels and FromJson and
 * ends the program on an error; the lookups search the resulting list and hand out copies.
 */
#include "pkg/claude_api/catalogue.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/claude_api/json_fields.h"

namespace tolvar::claude_api {

extern const std::string_view kModelsInfoJson;  // generated from models_info.json

namespace {

const CachedModels* Load() {
  auto parsed = ParseCachedModels(kModelsInfoJson);
  if (!parsed) {
    std::fprintf(stderr, "failed to parse embedded models_info.json: %s\n", parsed.error().what());
    std::exit(1);
  }
  // Never freed, so references from Catalogue stay good until the program ends.
  return new CachedModels(std::move(*parsed));
}

// Parsed before anything else runs; a broken document stops the program.
[[maybe_unused]] const bool kLoaded = (Catalogue(), true);

}  // namespace

Status FromJson(const Json& v, ModelInfo& out) {
  if (!v.is_object() && !v.is_null()) return Fail("model record is not an object");
  // Filled apart from out, which is left untouched when a field fails.
  ModelInfo m;
  FieldReader r(v);
  r.String("type", m.type);
  r.String("id", m.id);
  r.String("display_name", m.display_name);
  r.String("created_at", m.created_at);
  r.Int("max_output_tokens", m.max_output_tokens);
  r.Int("max_context_size", m.max_context_size);
  r.Number("pricing_input_tokens", m.pricing_input_tokens);
  r.Number("pricing_output_tokens", m.pricing_output_tokens);
  r.Int("input_tpm", m.input_tpm);
  r.Int("output_tpm", m.output_tpm);
  r.Bool("supports_cache_control", m.supports_cache_control);
  if (auto st = r.status(); !st) return st;
  out = std::move(m);
  return Ok();
}

Result<CachedModels> ParseCachedModels(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail("catalogue is not an object");
  CachedModels c;
  FieldReader r(*json);
  r.String("last_updated", c.last_updated);
  if (auto st = r.status(); !st) return Fail(st.error());
  // A missing or null list gives an empty catalogue, but one bad entry fails the whole document.
  if (auto it = json->find("models"); it != json->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("\"models\" is not a list");
    for (const auto& item : *it) {
      ModelInfo m;
      if (auto st = FromJson(item, m); !st) return Fail(st.error());
      c.models.push_back(std::move(m));
    }
  }
  return c;
}

const CachedModels& Catalogue() {
  // Load runs on the first call only, even if several threads arrive together.
  static const CachedModels* catalogue = Load();
  return *catalogue;
}

std::vector<ModelInfo> GetAllClaudeModels() { return Catalogue().models; }

std::optional<ModelInfo> GetModelInfo(std::string_view id) {
  for (const auto& m : Catalogue().models) {
    // Exact match; with duplicate ids the first entry wins.
    if (m.id == id) return m;
  }
  return std::nullopt;
}

bool IsCacheControlSupported(std::string_view id) {
  auto m = GetModelInfo(id);
  // An unknown id counts as unsupported.
  return m && m->supports_cache_control;
}

}  // namespace tolvar::claude_api
