#include "pkg/claude_api/stream_reader.h"

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <optional>

#include "pkg/claude_api/event_json.h"
#include "pkg/claude_api/json_fields.h"
#include "pkg/utils/wake_hold.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/json.h"
#include "platform/unicode/unicode.h"

namespace tolvar::claude_api {
namespace {

constexpr std::size_t kDiagnosticBytes = 1000;
// Half a frame of the page: text held back longer would show late.
constexpr auto kHoldSpan = std::chrono::milliseconds(8);

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string_view Trim(std::string_view s) {
  // The usual field: one space after its colon, none at its end.
  if (s.size() >= 2 && s[0] == ' ' && !IsSpace(s[1]) && !IsSpace(s.back())) [[likely]] return s.substr(1);
  return unicode::TrimAsciiSpace(s);
}

// The events the reader acts on, told apart once per event line.
enum class EventKind { kOther, kMessageStart, kBlockStart, kBlockDelta, kBlockStop, kMessageDelta, kMessageStop, kError };

EventKind KindOf(std::string_view name) {
  switch (name.size()) {
    case 5:
      return name == "error" ? EventKind::kError : EventKind::kOther;
    case 12:
      return name == "message_stop" ? EventKind::kMessageStop : EventKind::kOther;
    case 13:
      if (name == "message_start") return EventKind::kMessageStart;
      return name == "message_delta" ? EventKind::kMessageDelta : EventKind::kOther;
    case 18:
      return name == "content_block_stop" ? EventKind::kBlockStop : EventKind::kOther;
    case 19:
      if (name == "content_block_delta") return EventKind::kBlockDelta;
      return name == "content_block_start" ? EventKind::kBlockStart : EventKind::kOther;
    default:
      return EventKind::kOther;
  }
}

// The name of a kind other than kOther.
std::string_view NameOf(EventKind kind) {
  switch (kind) {
    case EventKind::kMessageStart: return "message_start";
    case EventKind::kBlockStart: return "content_block_start";
    case EventKind::kBlockDelta: return "content_block_delta";
    case EventKind::kBlockStop: return "content_block_stop";
    case EventKind::kMessageDelta: return "message_delta";
    case EventKind::kMessageStop: return "message_stop";
    case EventKind::kError: return "error";
    case EventKind::kOther: break;
  }
  return {};
}

// Events that may pass on a record other than text (a tool call runs
// inside its record): those go at once. The rest (text, pings, block
// starts, the closing usage) keep the run's wake held.
bool SendsOtherRecord(EventKind kind) {
  return kind == EventKind::kMessageStart || kind == EventKind::kBlockStop || kind == EventKind::kMessageStop ||
         kind == EventKind::kError;
}

struct ToolUseBlock {
  std::string id;
  std::string name;
  Json input;  // null until a piece parsed
  std::string input_partial;
};

class Reader {
 public:
  Reader(aiclient::MessageResponse& response, const aiclient::StreamingCallback& callback)
      : resp_(response), callback_(callback) {
    if (resp_.content.empty()) resp_.content.push_back(aiclient::ContentBlock{.type = "text"});
    std::string& answer = resp_.content[0].text;
    if (answer.empty()) answer = KeptRoom::Take();
    chunk_.type = "chunk";
  }
  // The answer goes on in the room it was read into (a turn gives it back
  // when done with it), unless that room is far larger than the answer.
  ~Reader() {
    std::string& answer = resp_.content[0].text;
    if (answer.capacity() <= 2 * answer.size() + kGrowAheadFrom) return;
    try {
      answer = KeptRoom::CopyOut(answer);
    } catch (const std::bad_alloc&) {
      // Left in the room it has.
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A whole text-delta event at the start of `rest` in its usual form, read
  // in one pass and passed on as Dispatch passes it: the bytes it spans, 0
  // when `rest` does not start with one.
  std::size_t TextDeltaEvent(std::string_view rest) {
    const std::size_t n = ScanTextDeltaEvent(rest, chunk_.content, resp_.content[0].text, chunk_.content_json);
    if (n != 0) callback_(chunk_);
    // The text it lends is the reader's for this call only.
    chunk_.content_json = {};
    return n;
  }

  // Returns an error only for a failure that ends the answer.
  Status Dispatch(EventKind kind, std::string_view name, std::string_view data) {
    // Nearly every event is a text delta: its text goes straight into the
    // record that is passed on.
    if (kind == EventKind::kBlockDelta && ScanTextDelta(data, chunk_.content, chunk_.content_json)) {
      PassChunk();
      // Lent by `data`, for this call only.
      chunk_.content_json = {};
      return Ok();
    }
    if (auto st = ScanEvent(data, ev_); !st) {
      TLOG("Error parsing event data: {}\nEvent type: {}\nRaw event data: {}", st.error(), name, logger::Body(data));
      // A piece of the answer (text, a tool call or its input) that cannot be
      // read fails the answer rather than leave a gap in it.
      if (kind == EventKind::kBlockStart || kind == EventKind::kBlockDelta || kind == EventKind::kBlockStop) {
        return Fail(fmt::format("error reading stream: Claude sent a {} event that cannot be read: {}", name,
                                st.error().message()));
      }
      return Ok();
    }
    switch (kind) {
      case EventKind::kMessageStart:
        MessageStart(data);
        break;
      case EventKind::kBlockStart:
        BlockStart();
        break;
      case EventKind::kBlockDelta:
        if (ev_.type == "content_block_delta") Delta();
        break;
      case EventKind::kBlockStop:
        BlockStop();
        break;
      case EventKind::kMessageDelta:
        MessageDelta(data);
        break;
      case EventKind::kMessageStop: {
        stopped_ = true;
        aiclient::StreamingCallbackData d;
        d.type = "complete";
        d.message_id = message_id_;
        d.model = resp_.model;
        d.usage = resp_.usage;
        callback_(d);
        break;
      }
      case EventKind::kError:
        return StreamError(data);
      case EventKind::kOther:
        break;
    }
    return Ok();
  }

  // Whether message_stop came: without it the answer is cut off.
  bool Stopped() const { return stopped_; }

 private:
  // The text decoded into the chunk record joins the answer and is passed on.
  void PassChunk() {
    resp_.content[0].text += chunk_.content;
    callback_(chunk_);
  }

  void MessageStart(std::string_view data) {
    auto json = ParseJsonKeepingText(data);
    std::string id, model, role, type;
    int input_tokens = 0;
    Status st = json ? Ok() : Status(Fail(json.error()));
    if (st) {
      FieldReader top(*json);
      std::string ignored;
      top.String("type", ignored);
      if (const Json* msg = top.Object("message")) {
        FieldReader m(*msg);
        m.String("id", id).String("model", model).String("role", role).String("type", type);
        m.Array("content");
        if (const Json* usage = m.Object("usage")) {
          FieldReader u(*usage);
          int ignored = 0;
          u.Int("input_tokens", input_tokens).Int("cache_creation_input_tokens", ignored);
          u.Int("cache_read_input_tokens", ignored).Int("output_tokens", ignored);
          st = u.status();
        }
        if (st) st = m.status();
      }
      if (st) st = top.status();
    }
    if (!st) {
      TLOG("Error parsing message_start event: {}", st.error());
      return;
    }
    TLOG("Claude API message_start event: {}", logger::Body(data));
    resp_.id = id;
    resp_.model = model;
    resp_.role = role;
    resp_.type = type;
    resp_.usage.input_tokens = input_tokens;
    message_id_ = id;
    chunk_.message_id = id;
    TLOG("Captured model from message_start: {}, input tokens: {}", model, input_tokens);
    if (!id.empty()) {
      aiclient::StreamingCallbackData d;
      d.type = "start";
      d.message_id = id;
      callback_(d);
    }
  }

  void BlockStart() {
    if (!ev_.has_block || ev_.block_type != "tool_use") return;
    blocks_[ev_.index] = ToolUseBlock{ev_.block_id, ev_.block_name, Json(), {}};
    TLOG("Found tool_use block: {} - {} at index {}", ev_.block_id, ev_.block_name, ev_.index);
  }

  void Delta() {
    if (!ev_.has_delta) return;
    if (ev_.delta_type == "text_delta" && ev_.has_text) {
      resp_.content[0].text += ev_.text;
      // One record for every chunk; its text is lent by the event, not copied.
      chunk_.content.swap(ev_.text);
      callback_(chunk_);
      chunk_.content.swap(ev_.text);
    } else if (ev_.delta_type == "input_json_delta" && ev_.has_partial_json) {
      auto it = blocks_.find(ev_.index);
      if (it == blocks_.end()) return;
      ToolUseBlock& b = it->second;
      b.input_partial += ev_.partial_json;
      if (b.input_partial.ends_with('}')) {
        if (auto parsed = ParseJsonKeepingText(b.input_partial)) b.input = std::move(*parsed);
      }
    }
  }

  void BlockStop() {
    auto it = blocks_.find(ev_.index);
    if (it == blocks_.end() || it->second.name.empty()) return;
    ToolUseBlock& b = it->second;
    aiclient::ToolCall call{b.id, "function", b.name, b.input};
    resp_.content[0].tool_calls.push_back(call);
    aiclient::StreamingCallbackData d;
    d.type = "tool_calls";
    d.message_id = message_id_;
    d.tool_calls.push_back(call);
    d.usage = resp_.usage;
    callback_(d);
    TLOG("Completed tool call: {} with input: {}", b.name, logger::Body(DumpJson(b.input)));
    blocks_.erase(it);
  }

  void MessageDelta(std::string_view data) {
    auto json = ParseJsonKeepingText(data);
    std::string stop_reason;
    const Json* stop_sequence = nullptr;
    int output_tokens = 0;
    Status st = json ? Ok() : Status(Fail(json.error()));
    if (st) {
      FieldReader top(*json);
      std::string ignored;
      top.String("type", ignored);
      if (const Json* delta = top.Object("delta")) {
        FieldReader d(*delta);
        d.String("type", ignored).String("text", ignored).String("partial_json", ignored);
        d.String("stop_reason", stop_reason);
        stop_sequence = d.Any("stop_sequence");
        st = d.status();
      }
      if (const Json* usage = top.Object("usage"); usage && st) {
        FieldReader u(*usage);
        u.Int("output_tokens", output_tokens);
        st = u.status();
      }
      if (st) st = top.status();
    }
    if (!st) {
      TLOG("Error parsing message_delta event: {}", st.error());
      return;
    }
    if (!stop_reason.empty()) resp_.stop_reason = stop_reason;
    if (stop_sequence != nullptr) resp_.stop_sequence = *stop_sequence;
    resp_.usage.output_tokens = output_tokens;
    TLOG("Captured output tokens: {}, stop reason: {}", output_tokens, resp_.stop_reason);
  }

  // The service ended the answer with an error (an overload, say): the
  // request failed, whatever streamed before it.
  Status StreamError(std::string_view data) {
    std::string type, message;
    if (auto json = ParseJsonKeepingText(data); json && json->is_object()) {
      if (auto it = json->find("error"); it != json->end() && it->is_object()) {
        FieldReader e(*it);
        e.String("type", type).String("message", message);
      }
    }
    std::string text = type.empty() && message.empty()
                           ? fmt::format("Claude API stream error: {}", data)
                           : fmt::format("Claude API stream error ({}): {}", type, message);
    TLOG("{}", text);
    aiclient::StreamingCallbackData d;
    d.type = "error";
    d.content = text;
    callback_(d);
    return Fail(std::move(text));
  }

  aiclient::MessageResponse& resp_;
  const aiclient::StreamingCallback& callback_;
  EventFields ev_;
  std::map<std::int64_t, ToolUseBlock> blocks_;
  std::string message_id_;
  aiclient::StreamingCallbackData chunk_;
  bool stopped_ = false;
};

}  // namespace

Status ProcessStreamingResponse(const Context& ctx, http::Response& body, aiclient::MessageResponse& response,
                                const aiclient::StreamingCallback& callback, RawResponseBuffer* raw) {
  TLOG("processStreamingResponse: Starting to process streaming response");
  // Looked at before every line, so kept to one atomic load.
  std::atomic<bool> cancelled = ctx.Done();
  ScopedOnCancel on_cancel(ctx, [&cancelled] { cancelled = true; });
  Reader reader(response, callback);
  // A known event's name is not copied; only another one is kept here. The
  // data is a view into the lines read, copied only when its event goes on
  // past them.
  std::string other_name, kept_data;
  std::string_view event_name, event_data;
  EventKind event_kind = EventKind::kOther;
  int events = 0;
  std::string diagnostic;    // the start of the body; only that much is ever shown
  bool own_failure = false;  // the failure is the reader's, not the transfer's
  bool done_line = false;    // "[DONE]" ends the stream as message_stop does
  auto fail = [&own_failure](Error e) -> Result<bool> {
    own_failure = true;
    return Fail(std::move(e));
  };
  // The text records of what arrives together reach the page in one
  // hand-over: their wake waits for the end of a run that ends kHoldSpan or
  // more after the hold began, for the body to wait for more (it gives the
  // held wakes before it waits), or for the next event that may pass on
  // another record, which goes at once (a tool call may run inside it).
  std::optional<WakeHold> hold;
  std::chrono::steady_clock::time_point hold_since;
  auto open_hold = [&] {
    if (hold) return;
    hold.emplace();
    hold_since = std::chrono::steady_clock::now();
  };
  auto read = [&](std::string_view run) -> Result<bool> {
    http::RunLines lines(run);
    for (std::string_view line;;) {
      if (cancelled.load(std::memory_order_relaxed)) {
        TLOG("Streaming response processing cancelled due to context cancellation");
        return fail(ctx.Err().error());
      }
      // Nearly every event is a text delta in one form: taken whole, without
      // looking for its line ends, once nothing is pending and the start of
      // the body is kept.
      if (event_name.empty() && event_data.empty() && diagnostic.size() >= kDiagnosticBytes) {
        const std::string_view rest = lines.Rest();
        open_hold();
        if (const std::size_t n = reader.TextDeltaEvent(rest)) {
          if (raw != nullptr) {
            static constexpr std::string_view kEventLine = "event: content_block_delta";
            const std::size_t data_at = kEventLine.size() + 1;
            raw->Add(kEventLine);
            raw->Add(rest.substr(data_at, n - 2 - data_at));
            raw->Add({});
          }
          lines.Skip(n);
          events += 2;
          continue;
        }
      }
      if (!lines.Next(line)) break;
      if (diagnostic.size() < kDiagnosticBytes) {
        diagnostic.append(line.substr(0, kDiagnosticBytes - diagnostic.size()));
        if (diagnostic.size() < kDiagnosticBytes) diagnostic += '\n';
      }
      if (raw != nullptr) raw->Add(line);
      if (line.empty()) {
        if (!event_name.empty() && !event_data.empty()) {
          if (SendsOtherRecord(event_kind)) {
            hold.reset();
          } else {
            open_hold();
          }
          if (auto st = reader.Dispatch(event_kind, event_name, event_data); !st) return fail(std::move(st.error()));
          event_name = {};
          event_data = {};
          ++events;
        }
      } else if (line.starts_with("event:")) {
        std::string_view name = Trim(line.substr(6));
        event_kind = KindOf(name);
        if (event_kind == EventKind::kOther) {
          other_name.assign(name);
          event_name = other_name;
        } else {
          event_name = NameOf(event_kind);
        }
        ++events;
      } else if (line.starts_with("data:")) {
        event_data = Trim(line.substr(5));
        if (event_data == "[DONE]") {
          done_line = true;
          return false;
        }
      }
    }
    // The run is lent for this call only.
    if (!event_data.empty() && event_data.data() != kept_data.data()) {
      kept_data.assign(event_data);
      event_data = kept_data;
    }
    // While text keeps coming the page still gets it at least this often.
    if (hold && std::chrono::steady_clock::now() - hold_since >= kHoldSpan) hold.reset();
    return true;
  };
  if (auto st = body.ReadRuns(read); !st) {
    if (own_failure) return st;
    if (ctx.Done()) {
      TLOG("Streaming response processing cancelled due to context cancellation");
      return Fail(ctx.Err().error());
    }
    TLOG("Error reading stream: {}", st.error());
    return Fail(Wrap(st.error(), "error reading stream"));
  }
  if (events > 0 && !reader.Stopped() && !done_line) {
    TLOG("Stream ended without message_stop after {} events", events);
    return Fail("error reading stream: the answer was cut off: Claude closed the stream before message_stop");
  }
  if (events > 0) {
    TLOG("Streaming complete. Final response: Model={}, InputTokens={}, OutputTokens={}, StopReason={} "
         "(Events received: {})",
         response.model, response.usage.input_tokens, response.usage.output_tokens, response.stop_reason, events);
    return Ok();
  }
  TLOG("WARNING: No streaming events received from Claude API");
  if (diagnostic.empty()) {
    TLOG("Raw HTTP response body is empty");
  } else {
    TLOG("Raw HTTP response body (first {} chars): {}", diagnostic.size(), diagnostic);
  }
  if (raw != nullptr) {
    if (raw->empty()) {
      TLOG("Raw response buffer is empty");
    } else {
      TLOG("Raw response buffer contents: {}", logger::Body(raw->String()));
    }
  }
  aiclient::StreamingCallbackData d;
  d.type = "error";
  d.content = "No response received from Claude API";
  callback(d);
  return Fail("no streaming events received from Claude API");
}

}  // namespace tolvar::claude_api
