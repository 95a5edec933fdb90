/*
 * Turns documents, filters, search options, results and statistics into JSON through to_json
 * overloads that the JSON library picks by argument type, so the filter nested in the search
 * options is converted by its own overload. Floats go through FloatJson and times are written as
 * RFC 3339 text.
 */
#include "pkg/search/records.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/utils/format_value.h"

namespace tolvar::search {
namespace {

// A 32-bit float written with its own shortest digits (0.1, not
// 0.10000000149011612).
double FloatJson(float f) { return std::strtod(fmt::format("{}", f).c_str(), nullptr); }

}  // namespace

std::string MetadataText(const Json& value) { return FormatValue(value); }

void to_json(Json& j, const Document& d) {
  j = Json{{"id", d.id}, {"content", d.content}, {"metadata", d.metadata}};
  // An absent embedding key therefore means that none was supplied.
  if (!d.embedding.empty()) {
    Json v = Json::array();
    for (float f : d.embedding) v.push_back(FloatJson(f));
    j["embedding"] = std::move(v);
  }
}

void to_json(Json& j, const Filter& f) {
  j = Json::object();
  if (!f.project_id.empty()) j["project_id"] = f.project_id;
  if (!f.conversation_id.empty()) j["conversation_id"] = f.conversation_id;
  // Unlike the text fields, both times are written even when unset, so a default Filter still
  // yields start_time and end_time.
  j["start_time"] = FormatRFC3339Nano(f.start_time);
  j["end_time"] = FormatRFC3339Nano(f.end_time);
  if (!f.content_type.empty()) j["content_type"] = f.content_type;
}

void to_json(Json& j, const SearchOptions& o) {
  j = Json{{"limit", o.limit}, {"offset", o.offset}, {"filter", o.filter}, {"min_score", FloatJson(o.min_score)}};
}

void to_json(Json& j, const SearchResult& r) {
  j = Json{{"id", r.id}, {"content", r.content}, {"score", FloatJson(r.score)}, {"metadata", r.metadata}};
  if (!r.highlights.empty()) j["highlights"] = r.highlights;
}

void to_json(Json& j, const IndexStats& s) {
  j = Json{{"document_count", s.document_count},
           {"index_size", s.index_size},
           {"last_updated", FormatRFC3339Nano(s.last_updated)}};
}

}  // namespace tolvar::search
