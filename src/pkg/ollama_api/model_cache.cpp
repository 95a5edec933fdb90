/*
 * Turns the Ollama server's model listing into entries ready for display and keeps them in a JSON
 * file, so a later read needs no server. A refresh lists through Client, builds the entries, saves
 * them and returns them even when the save fails. Reading walks the same JSON back into entries,
 * so the two conversion functions must agree on key names and time format. Writers hold a lock
 * belonging to the path; the reader takes none and depends on the file being replaced in one step.
 */
#include "pkg/ollama_api/model_cache.h"

#include <cstdio>

#include <fmt/format.h>

#include "pkg/ollama_api/client.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json_fields.h"

namespace tolvar::ollama_api {

namespace fs = std::filesystem;

namespace {

// Fills a local entry and moves it to out only at the end, so a failure leaves out untouched. An
// empty created_at is accepted and keeps the default Timestamp.
Status FromJson(const Json& v, OllamaModelInfo& out) {
  OllamaModelInfo m;
  std::string created;
  JsonFields f(v, "OllamaModelInfo");
  f.Str("id", m.id).Str("display_name", m.display_name).Str("provider", m.provider).Str("type", m.type);
  f.Str("created_at", created);
  if (!f.status()) return f.status();
  if (!created.empty()) {
    auto t = ParseRFC3339(created);
    if (!t) return Fail(t.error());
    m.created_at = *t;
  }
  out = std::move(m);
  return Ok();
}

}  // namespace

std::string FormatModelName(std::string_view name) {
  std::string_view first = name.substr(0, name.find(':'));
  std::string out(first);
  // ASCII only: a first letter outside it stays as written.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  // The sizes differ only when a colon was found, so "mistral" gets no parentheses. A second colon
  // ends the tag: "a:b:c" gives "A (b)".
  if (first.size() < name.size()) {
    std::string_view rest = name.substr(first.size() + 1);
    out += fmt::format(" ({})", rest.substr(0, rest.find(':')));
  }
  return out;
}

Json ToJson(const OllamaModelInfo& m) {
  return Json{{"id", m.id},
              {"display_name", m.display_name},
              {"provider", m.provider},
              {"type", m.type},
              {"created_at", FormatRFC3339Nano(m.created_at)}};
}

Result<std::vector<OllamaModelInfo>> RefreshModelCache(const Context& ctx, const std::string& base_url,
                                                       const fs::path& data_folder) {
  Client client(ClientOptions{.base_url = base_url, .model = ""});
  auto listed = client.ListModels(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<OllamaModelInfo> models;
  models.reserve(listed->size());
  for (const auto& m : *listed) {
    std::string display = "Ollama " + FormatModelName(m.name);
    if (!m.details.parameter_size.empty()) display += " - " + m.details.parameter_size;
    models.push_back(OllamaModelInfo{.id = "ollama/" + m.name,
                                     .display_name = std::move(display),
                                     .provider = "ollama",
                                     .type = "chat",
                                     .created_at = m.modified_at});
  }
  // A failed save is only a warning, because the caller still has a good list to use.
  if (auto st = SaveModelsToCache(data_folder, models); !st) {
    std::printf("Warning: failed to save model cache: %s\n", st.error().what());
    std::fflush(stdout);
  }
  return models;
}

Result<std::vector<OllamaModelInfo>> GetCachedModels(const fs::path& data_folder) {
  fs::path path = data_folder / kModelCacheFile;
  auto text = ReadFile(path, kOwnFileLimit);
  // Has to come before the general error check, or a first run without a cache file would fail.
  if (!text && text.error().Is(ErrorKind::kNotFound)) return std::vector<OllamaModelInfo>{};
  if (!text) return Fail(Wrap(text.error(), "failed to read cache file"));
  auto json = ParseJson(*text);
  if (!json) return Fail(Wrap(json.error(), "failed to parse cache file"));
  std::vector<OllamaModelInfo> models;
  JsonFields f(*json, "ModelCache");
  // The first bad entry ends the loop, and its error fails the whole read; a partial list is not
  // returned.
  f.Field("models", [&](const Json& list) -> Status {
    if (!list.is_array()) return Failf("cannot unmarshal {} into field ModelCache.models", JsonKindName(list));
    for (const auto& item : list) {
      OllamaModelInfo m;
      if (auto st = FromJson(item, m); !st) return st;
      models.push_back(std::move(m));
    }
    return Ok();
  });
  if (!f.status()) return Fail(Wrap(f.status().error(), "failed to parse cache file"));
  return models;
}

Status SaveModelsToCache(const fs::path& data_folder, const std::vector<OllamaModelInfo>& models) {
  if (auto st = CreateDirectories(data_folder, 0755); !st) return Fail(Wrap(st.error(), "failed to create data directory"));
  Json list = Json::array();
  for (const auto& m : models) list.push_back(ToJson(m));
  Json cache{{"models", std::move(list)}, {"cached_at", FormatRFC3339Nano(Now())}};
  fs::path path = data_folder / kModelCacheFile;
  // Held until return, so it covers both the serialising and the write.
  std::lock_guard lock(PathLock(path));
  if (auto st = WriteFileAtomic(path, DumpJson(cache, 2), 0644); !st) {
    return Fail(Wrap(st.error(), "failed to write cache file"));
  }
  return Ok();
}

}  // namespace tolvar::ollama_api
