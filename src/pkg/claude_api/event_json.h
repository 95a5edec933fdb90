// A validating single-pass reader for the data of one stream event. Almost
// every event is a small text or tool-input delta, so this avoids building a
// JSON tree per event; it still checks the whole text against the JSON
// grammar (UTF-8 included) and takes only the members the stream reader uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::claude_api {

struct EventFields {
  std::string type;         // top-level "type" when a string
  std::int64_t index = 0;   // "index" when a number, cut to a whole number

  bool has_block = false;   // "content_block" is an object
  std::string block_type, block_id, block_name;

  bool has_delta = false;   // "delta" is an object
  std::string delta_type;
  bool has_text = false;    // "delta"."text" is a string
  std::string text;
  bool has_partial_json = false;
  std::string partial_json;

  void Clear();
};

// The text of a text delta, the shape nearly every event has, decoded into
// `text` (its capacity kept); false for any other data, which ScanEvent
// then reads to the same effect.
bool ScanTextDelta(std::string_view data, std::string& text);
// The same, with `json` as ScanTextDeltaEvent gives it (a view into `data`).
bool ScanTextDelta(std::string_view data, std::string& text, std::string_view& json);

// A text-delta event at the start of a run of stream lines, in the usual
// form ("event: content_block_delta", its data line, a blank line; line feeds
// alone; up to 64 KiB), its text decoded into `text` and appended to
// `answer`: the bytes the event spans, 0 when the run does not start so
// (`answer` unchanged). Reading those lines one by one comes to the same.
// `json` becomes the text's JSON string in `s` when it is written as DumpJson
// writes the decoded text (no escapes but the short ones), else empty.
std::size_t ScanTextDeltaEvent(std::string_view s, std::string& text, std::string& answer, std::string_view& json);

// Fails when `data` is not one JSON object (null reads as an empty one).
// Keeps the capacity of `out`'s strings, so reuse one record per stream.
Status ScanEvent(std::string_view data, EventFields& out);

}  // namespace tolvar::claude_api
