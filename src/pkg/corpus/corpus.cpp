/*
 * Converts corpus records to and from JSON and YAML, makes corpus ids and checks names. Writing
 * has one path: ToJson builds the tree and CorpusToYaml emits that same tree, so a field added
 * there reaches the stored file as well. Reading has two, YAML for stored records and JSON for
 * create and update data, and a new field must be added to each one that needs it. On both,
 * missing fields keep their defaults and the first value of a wrong type ends the parse with an
 * error.
 */
#include "pkg/corpus/corpus.h"

#include "pkg/utils/json_fields.h"
#include "pkg/utils/ksuid.h"
#include "platform/unicode/unicode.h"
#include "platform/yaml/yaml.h"

namespace tolvar::corpus {
namespace {

// Counted in code points. The message in validateCorpusName spells the number out, so the two must
// change together.
constexpr std::size_t kMaxNameLength = 100;
// Counted in bytes. With the dash and eight KSUID characters added, an id has at most 50 + 1 + 8 =
// 59 bytes.
constexpr std::size_t kMaxSlugLength = 50;

Json TimeJson(const Timestamp& t) { return FormatRFC3339Nano(t); }

Result<Timestamp> TimeFromJson(const Json& j, std::string_view field) {
  if (!j.is_string()) return Failf("cannot unmarshal {} into field {} of type time.Time", JsonKindName(j), field);
  auto t = ParseRFC3339(j.get<std::string>());
  if (!t) return Failf("parsing time {} as RFC 3339: {}", j.dump(), t.error().message());
  return *t;
}

Result<std::vector<FolderEntry>> FoldersFromYaml(const yaml::Node& node) {
  std::vector<FolderEntry> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(yaml::UnmarshalError(node, "[]corpus.FolderEntry"));
  for (const auto& item : node.items) {
    FolderEntry f;
    // A null item is let through and still adds an entry to the list.
    if (!item.IsNull() && !item.IsMapping()) return Fail(yaml::UnmarshalError(item, "corpus.FolderEntry"));
    if (const auto* p = item.Find("path")) {
      auto v = yaml::AsString(*p);
      if (!v) return Fail(v.error());
      f.path = std::move(*v);
    }
    if (const auto* r = item.Find("recursive")) {
      auto v = yaml::AsBool(*r);
      if (!v) return Fail(v.error());
      f.recursive = *v;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<URLEntry>> URLsFromYaml(const yaml::Node& node) {
  std::vector<URLEntry> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(yaml::UnmarshalError(node, "[]corpus.URLEntry"));
  for (const auto& item : node.items) {
    URLEntry u;
    if (!item.IsNull() && !item.IsMapping()) return Fail(yaml::UnmarshalError(item, "corpus.URLEntry"));
    if (const auto* p = item.Find("url")) {
      auto v = yaml::AsString(*p);
      if (!v) return Fail(v.error());
      u.url = std::move(*v);
    }
    // A missing or null time leaves last_fetched unset, and ToJson then omits the key, so the
    // unset state survives saving and loading.
    if (const auto* t = item.Find("last_fetched"); t != nullptr && !t->IsNull()) {
      auto v = yaml::AsTimestamp(*t);
      if (!v) return Fail(v.error());
      u.last_fetched = *v;
    }
    out.push_back(std::move(u));
  }
  return out;
}

Result<Documents> DocumentsFromYaml(const yaml::Node& node) {
  Documents d;
  // An empty documents section reads the same as one with no entries.
  if (node.IsNull()) return d;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "corpus.Documents"));
  if (const auto* f = node.Find("folders")) {
    auto v = FoldersFromYaml(*f);
    if (!v) return Fail(v.error());
    d.folders = std::move(*v);
  }
  if (const auto* f = node.Find("files")) {
    auto v = yaml::AsStringList(*f);
    if (!v) return Fail(v.error());
    d.files = std::move(*v);
  }
  if (const auto* u = node.Find("urls")) {
    auto v = URLsFromYaml(*u);
    if (!v) return Fail(v.error());
    d.urls = std::move(*v);
  }
  return d;
}

// Tells "not given" from "given as empty": a missing key or null yields no value, while "" yields
// an empty string. UpdateCorpus relies on it to keep a field in the first case and overwrite it in
// the second.
Result<std::optional<std::string>> OptionalString(const Json& j, std::string_view key, std::string_view record) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Failf("cannot unmarshal {} into field {}.{} of type string", JsonKindName(*it), record, key);
  }
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string generateCorpusID(std::string_view name) {
  std::string slug = unicode::Slug(name, '-');
  if (slug.size() > kMaxSlugLength) slug.resize(kMaxSlugLength);
  // Trimming comes after the cut because the cut may leave a dash at the end. For "-ab-" the first
  // kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. If nothing but dashes is
  // left, the slug is empty and the id begins with the joining dash.
  std::size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return slug + "-" + NewKsuid().substr(0, 8);
}

Status validateCorpusName(std::string_view name) {
  // Trimming serves this test only: outer blanks stay in the stored name and count towards the
  // limit, where 100 code points pass and 101 fail.
  if (unicode::TrimSpace(name).empty()) return Fail("corpus name cannot be empty", ErrorKind::kInvalidArgument);
  if (unicode::CountCodePoints(name) > kMaxNameLength) {
    return Fail("corpus name cannot exceed 100 characters", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

Json ToJson(const Documents& d) {
  // Starting from array() makes an empty list come out as [] and not as null.
  Json folders = Json::array();
  for (const auto& f : d.folders) folders.push_back(Json{{"path", f.path}, {"recursive", f.recursive}});
  Json files = Json::array();
  for (const auto& f : d.files) files.push_back(f);
  Json urls = Json::array();
  for (const auto& u : d.urls) {
    Json e = {{"url", u.url}};
    if (u.last_fetched) e["last_fetched"] = TimeJson(*u.last_fetched);
    urls.push_back(std::move(e));
  }
  return Json{{"folders", std::move(folders)}, {"files", std::move(files)}, {"urls", std::move(urls)}};
}

Json ToJson(const Corpus& c) {
  return Json{{"id", c.id},
              {"name", c.name},
              {"description", c.description},
              {"created_at", TimeJson(c.created_at)},
              {"updated_at", TimeJson(c.updated_at)},
              {"documents", ToJson(c.documents)},
              {"embedding_model", c.embedding_model}};
}

Json ToJson(const CorpusSummary& s) {
  Json j = {{"id", s.id},
            {"name", s.name},
            {"description", s.description},
            {"created_at", TimeJson(s.created_at)},
            {"updated_at", TimeJson(s.updated_at)}};
  // A count of 0 is left out, so readers must take a missing document_count as zero.
  if (s.document_count != 0) j["document_count"] = s.document_count;
  return j;
}

std::string CorpusToYaml(const Corpus& c) { return yaml::Emit(ToJson(c)); }

Result<Corpus> CorpusFromYaml(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  Corpus c;
  // A null document gives a default Corpus with an empty id; ReadCorpus then logs the mismatch and
  // fills in the folder's name.
  if (root->IsNull()) return c;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "corpus.Corpus"));
  // Unknown keys are passed over without an error, and because CorpusToYaml writes only the known
  // fields, the next save drops them.
  for (const auto& [key, value] : root->entries) {
    // In the chained choice below, embedding_model is the final fallback. A key added to this
    // condition without its own branch there would overwrite the model.
    if (key == "id" || key == "name" || key == "description" || key == "embedding_model") {
      auto v = yaml::AsString(value);
      if (!v) return Fail(v.error());
      (key == "id" ? c.id : key == "name" ? c.name : key == "description" ? c.description : c.embedding_model) =
          std::move(*v);
    } else if (key == "created_at" || key == "updated_at") {
      auto v = yaml::AsTimestamp(value);
      if (!v) return Fail(v.error());
      (key == "created_at" ? c.created_at : c.updated_at) = *v;
    } else if (key == "documents") {
      auto v = DocumentsFromYaml(value);
      if (!v) return Fail(v.error());
      c.documents = std::move(*v);
    }
  }
  return c;
}

// A list that is absent or null comes out empty. Since UpdateCorpus replaces the documents as a
// whole, an update that carries only "files" also clears the stored folders and URLs.
Result<Documents> DocumentsFromJson(const Json& j) {
  Documents d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Failf("cannot unmarshal {} into Documents", JsonKindName(j));
  if (auto it = j.find("folders"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("cannot unmarshal {} into field Documents.folders", JsonKindName(*it));
    for (const auto& item : *it) {
      // Null items are accepted here and for URLs, each adding a default entry; in "files" a null
      // is an error, as only strings pass.
      if (!item.is_object() && !item.is_null()) {
        return Failf("cannot unmarshal {} into FolderEntry", JsonKindName(item));
      }
      FolderEntry f;
      if (item.is_object()) {
        JsonFields fields(item, "FolderEntry");
        fields.Str("path", f.path).Bool("recursive", f.recursive);
        if (!fields.status()) return Fail(fields.status().error());
      }
      d.folders.push_back(std::move(f));
    }
  }
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("cannot unmarshal {} into field Documents.files", JsonKindName(*it));
    for (const auto& item : *it) {
      if (!item.is_string()) return Failf("cannot unmarshal {} into field Documents.files of type string", JsonKindName(item));
      d.files.push_back(item.get<std::string>());
    }
  }
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("cannot unmarshal {} into field Documents.urls", JsonKindName(*it));
    for (const auto& item : *it) {
      if (!item.is_object() && !item.is_null()) return Failf("cannot unmarshal {} into URLEntry", JsonKindName(item));
      URLEntry u;
      if (item.is_object()) {
        JsonFields fields(item, "URLEntry");
        fields.Str("url", u.url);
        if (!fields.status()) return Fail(fields.status().error());
        if (auto t = item.find("last_fetched"); t != item.end() && !t->is_null()) {
          auto v = TimeFromJson(*t, "URLEntry.last_fetched");
          if (!v) return Fail(v.error());
          u.last_fetched = *v;
        }
      }
      d.urls.push_back(std::move(u));
    }
  }
  return d;
}

// Checks types only. Null input or a missing name gives an empty name, which CreateCorpus then
// refuses through validateCorpusName.
Result<CreateCorpusData> CreateCorpusDataFromJson(const Json& j) {
  CreateCorpusData d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Failf("cannot unmarshal {} into CreateCorpusData", JsonKindName(j));
  JsonFields fields(j, "CreateCorpusData");
  fields.Str("name", d.name).Str("description", d.description);
  if (!fields.status()) return Fail(fields.status().error());
  return d;
}

Result<UpdateCorpusData> UpdateCorpusDataFromJson(const Json& j) {
  UpdateCorpusData d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Failf("cannot unmarshal {} into UpdateCorpusData", JsonKindName(j));
  // Each pair holds a pointer into d, so writing through out fills the record although the pair
  // itself is a copy.
  for (auto [key, out] : {std::pair{"name", &d.name}, std::pair{"description", &d.description},
                          std::pair{"embedding_model", &d.embedding_model}}) {
    auto v = OptionalString(j, key, "UpdateCorpusData");
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  // Absent or null documents stay unset and the stored lists are kept; an empty object sets three
  // empty lists and so clears them.
  if (auto it = j.find("documents"); it != j.end() && !it->is_null()) {
    auto v = DocumentsFromJson(*it);
    if (!v) return Fail(v.error());
    d.documents = std::move(*v);
  }
  return d;
}

}  // namespace tolvar::corpus
