// A corpus: a named set of sources (folders, files, web addresses) indexed
// for search by meaning, kept in corpus/<id>/config.yaml.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::corpus {

inline constexpr const char* kCorpusFileName = "config.yaml";

struct FolderEntry {
  std::string path;  // as the page sent it
  bool recursive = false;

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct URLEntry {
  std::string url;
  std::optional<Timestamp> last_fetched;

  friend bool operator==(const URLEntry&, const URLEntry&) = default;
};

struct Documents {
  std::vector<FolderEntry> folders;
  std::vector<std::string> files;
  std::vector<URLEntry> urls;

  friend bool operator==(const Documents&, const Documents&) = default;
};

struct Corpus {
  std::string id;  // also the name of the corpus folder
  std::string name;
  std::string description;
  Timestamp created_at;
  Timestamp updated_at;
  Documents documents;
  std::string embedding_model;
};

struct CorpusSummary {
  std::string id;
  std::string name;
  std::string description;
  Timestamp created_at;
  Timestamp updated_at;
  int document_count = 0;  // source entries, not files on disk
};

struct CreateCorpusData {
  std::string name;
  std::string description;
};

// Each part absent (or null in the page's JSON) stays as it is.
struct UpdateCorpusData {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Documents> documents;
  std::optional<std::string> embedding_model;
};

// The slug of the name (at most 50 characters, no outer dashes), "-" and
// eight characters of a new KSUID.
std::string generateCorpusID(std::string_view name);
// Trimmed, the name must be non-empty; untrimmed, at most 100 code points.
Status validateCorpusName(std::string_view name);

Json ToJson(const Documents& d);
Json ToJson(const Corpus& c);
Json ToJson(const CorpusSummary& s);
std::string CorpusToYaml(const Corpus& c);
Result<Corpus> CorpusFromYaml(std::string_view text);
Result<Documents> DocumentsFromJson(const Json& j);
Result<CreateCorpusData> CreateCorpusDataFromJson(const Json& j);
Result<UpdateCorpusData> UpdateCorpusDataFromJson(const Json& j);

}  // namespace tolvar::corpus
