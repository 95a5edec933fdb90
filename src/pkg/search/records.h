// What goes into a semantic index and what comes back out of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::search {

// One entry of an index.
struct Document {
  std::string id{};  // indexing an id already present replaces that entry
  std::string content{};
  Json metadata = Json::object();  // values of any kind; stored as their text
  std::vector<float> embedding{};  // empty: made from the content
};

struct Filter {
  std::string project_id{};
  std::string conversation_id{};
  // Carried along; the index does not restrict by time.
  Timestamp start_time{};
  Timestamp end_time{};
  std::string content_type{};
};

struct SearchOptions {
  int limit = 0;  // 0 or less means 10
  int offset = 0;
  Filter filter{};
  float min_score = 0;  // above 0: lower scores are dropped
};

struct SearchResult {
  std::string id{};
  std::string content{};
  float score = 0;  // cosine similarity of query and document
  std::map<std::string, std::string> metadata{};
  std::vector<std::string> highlights{};
};

struct IndexStats {
  int document_count = 0;
  int64_t index_size = 0;
  Timestamp last_updated{};
};

// A metadata value as the index stores it: strings as they are, numbers and
// booleans in their plain text form.
std::string MetadataText(const Json& value);

void to_json(Json& j, const Document& d);
void to_json(Json& j, const Filter& f);
void to_json(Json& j, const SearchOptions& o);
void to_json(Json& j, const SearchResult& r);
void to_json(Json& j, const IndexStats& s);

}  // namespace tolvar::search
