/*
 * Turns an index run's saved progress into JSON and YAML and back, and caps its error list. YAML
 * is written from the same JSON object that ToJson builds, so both forms share one set of keys.
 * Reading goes in two stages: ParseIndexState checks types and ranges field by field, then
 * IndexStateFromYaml checks that the result is a usable state and trims its counts. A key renamed
 * on the writing side alone would be skipped on reading without an error, leaving that field at
 * its default.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pkg/corpus/index_manager.h"
#include "platform/yaml/yaml.h"

namespace tolvar::corpus {

void AppendIndexError(IndexState& state, IndexError e) {
  state.errors.push_back(std::move(e));
  // Parsing does not apply the cap, so the excess can be more than one: 150 errors read back plus
  // this one make 151, and the 51 oldest go at once.
  if (state.errors.size() > kMaxIndexErrors) {
    state.errors.erase(state.errors.begin(),
                       state.errors.begin() + static_cast<std::ptrdiff_t>(state.errors.size() - kMaxIndexErrors));
  }
}

// Optional fields are left out when empty or zero; reading gives them the same defaults, so
// leaving them out loses nothing.
Json ToJson(const IndexState& s) {
  Json j = {{"session_id", s.session_id},
            {"status", s.status},
            {"embedding_model", s.embedding_model},
            {"start_time", FormatRFC3339Nano(s.start_time)},
            {"last_update_time", FormatRFC3339Nano(s.last_update_time)},
            {"total_documents", s.total_documents},
            {"processed_count", s.processed_count},
            {"failed_count", s.failed_count}};
  if (!s.current_file.empty()) j["current_file"] = s.current_file;
  if (!s.errors.empty()) {
    Json errors = Json::array();
    for (const auto& e : s.errors) {
      errors.push_back(Json{{"file_path", e.file_path}, {"error", e.error}, {"timestamp", FormatRFC3339Nano(e.timestamp)}});
    }
    j["errors"] = std::move(errors);
  }
  // The occurrence means something only beside its path, so the two are written or left out
  // together.
  if (!s.next_file.empty()) {
    j["next_file"] = s.next_file;
    j["next_occurrence"] = s.next_occurrence;
  }
  j["files_done"] = s.files_done;
  // The hash only vouches for chunks already stored, so with none stored it is dropped along with
  // the chunk total.
  if (s.next_chunk > 0) {
    j["next_chunk"] = s.next_chunk;
    j["next_file_hash"] = s.next_file_hash;
    if (s.next_file_chunks > 0) j["next_file_chunks"] = s.next_file_chunks;
  }
  if (!s.damaged_file.empty()) j["damaged_file"] = s.damaged_file;
  return j;
}

std::string IndexStateToYaml(const IndexState& s) { return yaml::Emit(ToJson(s)); }

namespace {

// The range is checked before the cast, since narrowing would change the value: 2147483648 is
// refused rather than becoming a negative count.
Result<int> AsCount(const yaml::Node& node) {
  auto v = yaml::AsInt(node);
  if (!v) return Fail(v.error());
  if (*v < 0 || *v > std::numeric_limits<int>::max()) return Fail(yaml::UnmarshalError(node, "int"));
  return static_cast<int>(*v);
}

// A null entry gives an empty error rather than failing the whole state, and unknown keys are
// skipped.
Result<IndexError> ErrorFromYaml(const yaml::Node& node) {
  IndexError e;
  if (node.IsNull()) return e;
  if (!node.IsMapping()) return Fail(yaml::UnmarshalError(node, "corpus.IndexError"));
  for (const auto& [key, value] : node.entries) {
    if (key == "file_path" || key == "error") {
      auto v = yaml::AsString(value);
      if (!v) return Fail(v.error());
      (key == "file_path" ? e.file_path : e.error) = std::move(*v);
    } else if (key == "timestamp") {
      auto v = yaml::AsTimestamp(value);
      if (!v) return Fail(v.error());
      e.timestamp = *v;
    }
  }
  return e;
}

}  // namespace

namespace {

// An empty (null) document parses to a default state; it is IndexStateFromYaml that then refuses
// it, for its missing session_id.
Result<IndexState> ParseIndexState(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  IndexState s;
  if (root->IsNull()) return s;
  if (!root->IsMapping()) return Fail(yaml::UnmarshalError(*root, "corpus.IndexState"));
  for (const auto& [key, value] : root->entries) {
    std::string* text_field = key == "session_id"        ? &s.session_id
                              : key == "status"          ? &s.status
                              : key == "embedding_model" ? &s.embedding_model
                              : key == "current_file"    ? &s.current_file
                              : key == "next_file"       ? &s.next_file
                              : key == "next_file_hash"  ? &s.next_file_hash
                              : key == "damaged_file"    ? &s.damaged_file
                                                         : nullptr;
    // For a key that is unknown or handled further down, both pointers stay null.
    int* count_field = key == "total_documents"   ? &s.total_documents
                       : key == "processed_count" ? &s.processed_count
                       : key == "failed_count"    ? &s.failed_count
                       : key == "next_occurrence" ? &s.next_occurrence
                       : key == "files_done"      ? &s.files_done
                                                  : nullptr;
    if (text_field) {
      auto v = yaml::AsString(value);
      if (!v) return Fail(v.error());
      *text_field = std::move(*v);
    } else if (count_field) {
      auto v = AsCount(value);
      if (!v) return Fail(v.error());
      *count_field = *v;
    } else if (key == "next_chunk" || key == "next_file_chunks") {
      auto v = yaml::AsInt(value);
      // Covers two failures: a value that is no integer keeps its own error, while a negative one
      // gets a type error.
      if (!v || *v < 0) return Fail(v ? yaml::UnmarshalError(value, "int64") : v.error());
      (key == "next_chunk" ? s.next_chunk : s.next_file_chunks) = *v;
    } else if (key == "start_time" || key == "last_update_time") {
      auto v = yaml::AsTimestamp(value);
      if (!v) return Fail(v.error());
      (key == "start_time" ? s.start_time : s.last_update_time) = *v;
    } else if (key == "errors") {
      if (value.IsNull()) continue;
      if (!value.IsSequence()) return Fail(yaml::UnmarshalError(value, "[]corpus.IndexError"));
      for (const auto& item : value.items) {
        auto e = ErrorFromYaml(item);
        if (!e) return Fail(e.error());
        s.errors.push_back(std::move(*e));
      }
    }
  }
  return s;
}

}  // namespace

Result<IndexState> IndexStateFromYaml(std::string_view text) {
  auto s = ParseIndexState(text);
  // Every parse failure is given this kind, because LoadHealed sets a damaged state aside only on
  // kInvalidArgument and passes other errors on.
  if (!s) return Fail(Error(s.error().message(), ErrorKind::kInvalidArgument));
  if (s->session_id.empty()) return Fail(Error("no session_id", ErrorKind::kInvalidArgument));
  if (s->status != kIndexRunning && s->status != kIndexPaused && s->status != kIndexCompleted &&
      s->status != kIndexFailed) {
    return Fail(Error(fmt::format("unknown status {:?}", s->status), ErrorKind::kInvalidArgument));
  }
  // Processed is cut first and failed gets what remains, so their sum never exceeds the total:
  // total 10, processed 8, failed 5 becomes 8 and 2. AsCount has ruled out negatives, so the
  // remainder is at least 0.
  s->processed_count = std::min(s->processed_count, s->total_documents);
  s->failed_count = std::min(s->failed_count, s->total_documents - s->processed_count);
  return s;
}

}  // namespace tolvar::corpus
