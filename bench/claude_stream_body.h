// The ~8 MB Claude answer that the streaming benchmarks serve: text deltas
// of usual size, some with multi-byte text, a ping now and then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvar::bench {

// Frames one server-sent event; the empty line ends it. `data` must hold no line feed, since only
// its first line gets the "data: " prefix.
inline std::string Event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// About `bytes` long (8 MiB unless told).
inline std::string StreamBody(std::size_t bytes = 8u << 20) {
  std::string body = Event("message_start",
                           R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
                           R"("model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,)"
                           R"("usage":{"input_tokens":1200,"output_tokens":1}}})");
  body += Event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // Pasted into the JSON string unchanged, so they are escaped already: `\\n` here is a backslash
  // and an n in the body, which a reader must decode.
  const char* pieces[] = {" the quick brown fox", " jumps over", " the lazy dog,\\n", " Grüße aus Zürich —", " \\\"quoted\\\" text"};
  // Size is checked before each delta, so the body ends somewhat past `bytes`; a tiny `bytes`
  // gives no delta at all.
  for (int i = 0; body.size() < bytes; ++i) {
    // Doubled braces come out of fmt as single ones; only the `{}` takes the piece.
    body += Event("content_block_delta",
                  fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
                              pieces[i % 5]));
    // Pings follow deltas 0, 500, 1000 and so on.
    if (i % 500 == 0) body += Event("ping", R"({"type": "ping"})");
  }
  body += Event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  body += Event("message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":60000}})");
  body += Event("message_stop", R"({"type":"message_stop"})");
  return body;
}

}  // namespace tolvar::bench
