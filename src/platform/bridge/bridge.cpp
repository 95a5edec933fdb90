#include "platform/bridge/bridge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/utils/wake_hold.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/json_text.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/log.h"

namespace tolvar::bridge {

namespace {
// A carrier's batch and the room kept for the next: a stream that outruns
// the page hands over a few megabytes at a time, which would otherwise be
// new memory every time. Room past it is not kept for ever.
constexpr std::size_t kKeptBatchRoom = 4 << 20;
// A held wake is given early once this much waits: the carrier then takes
// the batch while the emitter fills the kept room, so a long run of text is
// neither written into new memory nor held back long.
constexpr std::size_t kEarlyWakeBytes = 512 << 10;
// Room made before each envelope is written: nearly every envelope is far
// smaller, and is then written without growing the batch.
constexpr std::size_t kEnvelopeRoom = 4 << 10;
// How far ahead of the end of the batch its lines are asked for: a few
// envelopes' worth, so that they are there when written.
constexpr std::size_t kFetchAhead = 2 << 10;
constexpr std::size_t kLine = 64;

// Room past kKeptBatchRoom serves one batch, which is mostly handed over
// long before it fills: committed whole, it cost as much as the copy into
// it. Its pages are committed a run ahead of the writes instead.
constexpr std::size_t kCommitRun = 512 << 10;

// How far such a room is committed; only a hint (a wrong one costs a call).
struct CommitMark {
  const char* room = nullptr;
  std::size_t to = 0;
};

// Makes room in `s` for `extra` more bytes, at least doubling it. Room that
// may be kept is committed whole when it is made: it is written again batch
// after batch, so its pages are then never faulted in nor asked for again.
[[gnu::noinline]] void GrowRoom(std::string& s, std::size_t extra, CommitMark& mark) {
  std::string bigger;
  bigger.reserve(std::max({s.size() + extra, 2 * s.capacity(), std::size_t{64} << 10}));
  if (bigger.capacity() <= kKeptBatchRoom) {
    CommitPages(bigger.data(), bigger.capacity());
    mark = {};
  } else {
    mark = {bigger.data(), std::min(bigger.capacity(), s.size() + extra + kCommitRun)};
    CommitPages(bigger.data(), mark.to);
  }
  bigger.append(s);
  s.swap(bigger);
}

[[gnu::noinline]] void CommitAhead(std::string& s, std::size_t extra, CommitMark& mark) {
  const std::size_t to = std::min(s.capacity(), s.size() + extra + kCommitRun);
  if (to > mark.to) CommitPages(s.data() + mark.to, to - mark.to);
  mark.to = to;
}

// Checked for every envelope, grown seldom.
inline void MakeRoom(std::string& s, std::size_t extra, CommitMark& mark) {
  if (s.capacity() - s.size() < extra) [[unlikely]] {
    GrowRoom(s, extra, mark);
  } else if (s.data() == mark.room && s.size() + extra > mark.to) [[unlikely]] {
    CommitAhead(s, extra, mark);
  }
}

// Copies `n` bytes to `w` and returns the end: the short parts of a stream
// record in a few loads and stores, never reading past the part's end.
inline char* Put(char* w, const char* from, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16 && n <= 256) {
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16)));
    return w + n;
  }
#endif
  if (n >= 8 && n < 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + n - 8, &b, 8);
    return w + n;
  }
  std::memcpy(w, from, n);
  return w + n;
}

// An event's envelope whose value is `parts` joined (`value` bytes, "null"
// when none), after a "," when `comma`, in one write onto `out`, with room
// past it for `tail` more bytes and the batch's closing "]".
inline void WriteEnvelope(std::string& out, bool comma, const std::string& head,
                          std::span<const std::string_view> parts, std::size_t value, std::size_t tail,
                          CommitMark& mark) {
  const std::size_t n = (comma ? 1 : 0) + head.size() + (value == 0 ? 4 : value) + 1;
  MakeRoom(out, n + tail + 1, mark);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    char* w = p + at;
    if (comma) *w++ = ',';
    w = Put(w, head.data(), head.size());
    if (value == 0) {
      std::memcpy(w, "null", 4);
      w += 4;
    }
    for (std::string_view part : parts) w = Put(w, part.data(), part.size());
    *w = '}';
    return at + n;
  });
}

// The sum of the parts' sizes; a stream record has three.
inline std::size_t JoinedSize(std::span<const std::string_view> parts) {
  if (parts.size() == 3) return parts[0].size() + parts[1].size() + parts[2].size();
  std::size_t value = 0;
  for (std::string_view part : parts) value += part.size();
  return value;
}

// Whether two event names are the same, told in a few loads at the usual
// length (a conversation id and a suffix): asked for every stream record,
// where a call to memcmp cost more than writing the record's head.
inline bool SameName(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
#if defined(__SSE2__)
  if (n >= 16 && n <= 64) {
    auto differs = [&](std::size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + at));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + at));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xffff;
    };
    for (std::size_t at = 0; at + 16 < n; at += 16) {
      if (differs(at)) return false;
    }
    return !differs(n - 16);
  }
#endif
  return a == b;
}

// The text of an event's envelope up to its value.
std::string EventHeadText(const std::string& name) {
  std::string text = R"({"type":"event","name":)";
  AppendJsonString(text, name);
  text += R"(,"value":)";
  return text;
}

}  // namespace

struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  State(const Registry& r, desktop::Desktop& d, Wake w) : registry(r), desktop(d), wake(std::move(w)) {
    auto [c, cancel_fn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
  }

  // Queues one envelope, written by `write(batch, comma)` straight onto the
  // end of the batch, after a "," when `comma`. Only the envelope that finds
  // the batch empty wakes the carrier: later ones ride along in the same
  // hand-over. Under a wake hold of this thread the wake waits for the
  // hold's end.
  template <class Write>
  void PushWritten(Write&& write) {
    // What this thread staged for this bridge goes first, in order.
    if (Staged& staged = ThreadStaged(); staged.owner == this) [[unlikely]] Publish(staged, false, false);
    // Our own reference while waking: the bridge may go meanwhile.
    std::shared_ptr<State> self;
    bool early = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const bool was_empty = batch.empty();
      const std::size_t before = batch.size();
      try {
        if (was_empty) {
          // The room the carrier gave back, already the stream's size.
          if (batch.capacity() < spare.capacity()) batch.swap(spare);
          batch += frame_head;
          batch_body = frame_head.size();
          batch += '[';
          fetched = 0;
        }
        write(batch, !was_empty);
      } catch (...) {
        // The batch stays whole JSON.
        batch.resize(before);
        throw;
      }
      if (was_empty) queued = 0;
      queued += batch.size() - before;
      FetchAhead();
      if (!wake) return;
      if (!was_empty) {
        // The batch's wake is still held: given now when the batch is large.
        if (held_wakes == 0 || queued < kEarlyWakeBytes) [[likely]] return;
        held_wakes = 0;
        ++busy;
        self = shared_from_this();
        early = true;
      } else {
        ++busy;  // the wake may come from any thread; the owner waits for it
        self = shared_from_this();
        if (WakeHold::Active()) ++held_wakes;
      }
    }
    GiveWake(std::move(self), early);
  }

  // The envelopes of EmitJoined (nearly every stream record) that one thread
  // writes under a wake hold: kept in room of the thread's own until the
  // hold gives its wakes, or the run is as large as an early wake's, and
  // then joined to the FIFO in one go, mostly by handing it the room. The
  // FIFO's lock is then taken once per run instead of once per record. Any
  // other envelope of that thread for the same bridge sends them first, so
  // the page gets the thread's envelopes in the order they were emitted.
  struct Staged {
    State* owner = nullptr;  // the bridge the envelopes are for; none when empty
    // owner's frame_head, "[" and the envelopes joined by ",", as a batch.
    std::string room;
    std::size_t body = 0;  // where room's "[" is
    std::size_t tail = 0;  // the frame's tail, kept room for
    CommitMark mark;
    std::string head_name, head;  // Head's

    // EventHead's text, kept by the thread for its last name.
    const std::string& Head(const std::string& name) {
      if (head.empty() || !SameName(name, head_name)) {
        head = EventHeadText(name);
        head_name = name;
      }
      return head;
    }
  };
  static Staged& ThreadStaged() {
    thread_local Staged staged;
    return staged;
  }

  // Makes this bridge the one this thread stages for, until its hold gives
  // its wakes. False when the envelope is to go the usual way.
  bool Stage(Staged& staged) {
    if (staged.owner != nullptr) staged.owner->Publish(staged, true, false);
    std::shared_ptr<State> self;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      StartRun(staged);
      ++busy;  // the publish at the hold's end keeps the bridge
      self = shared_from_this();
    }
    try {
      WakeHold::Defer([self] {
        if (Staged& staged = ThreadStaged(); staged.owner == self.get()) self->Publish(staged, true, true);
        self->Release();
      });
    } catch (const std::bad_alloc&) {
      Release();
      return false;
    }
    staged.owner = this;
    return true;
  }

  // The staged room starts a run in the carrier's frame. Under mu.
  void StartRun(Staged& staged) {
    staged.room.clear();
    staged.room += frame_head;
    staged.room += '[';
    staged.body = frame_head.size();
    staged.tail = frame_tail.size();
  }

  // Joins this thread's staged envelopes to the FIFO, waking as an envelope
  // pushed now would (at once when `wake_now`: the hold is giving its
  // wakes); `end` ends the staging.
  void Publish(Staged& staged, bool end, bool wake_now) {
    std::shared_ptr<State> self;
    bool now = false;
    {
      std::lock_guard lock(mu);
      const std::size_t bytes = staged.room.size() - staged.body - 1;
      if (bytes > 0 && !closed) {
        const bool was_empty = batch.empty();
        if (was_empty) {
          if (batch.capacity() < spare.capacity()) batch.swap(spare);
          if (staged.body == frame_head.size() && std::string_view(staged.room).substr(0, staged.body) == frame_head) {
            // Written in the carrier's frame: the room itself joins the FIFO.
            batch.swap(staged.room);
            std::swap(batch_mark, staged.mark);
          } else {
            MakeRoom(batch, frame_head.size() + 1 + bytes + frame_tail.size() + 1, batch_mark);
            batch += frame_head;
            batch += '[';
            batch.append(staged.room, staged.body + 1);
          }
          batch_body = frame_head.size();
          fetched = 0;
          queued = bytes;
        } else {
          MakeRoom(batch, 1 + bytes + frame_tail.size() + 1, batch_mark);
          batch += ',';
          batch.append(staged.room, staged.body + 1);
          queued += bytes + 1;
        }
        if (wake) {
          if (!was_empty) {
            // The batch's wake is still held: given now when the batch is large.
            if (held_wakes > 0 && queued >= kEarlyWakeBytes) {
              held_wakes = 0;
              ++busy;
              self = shared_from_this();
              now = true;
            }
          } else {
            ++busy;
            self = shared_from_this();
            now = wake_now || queued >= kEarlyWakeBytes || !WakeHold::Active();
            if (!now) ++held_wakes;
          }
        }
      }
      StartRun(staged);
    }
    if (end) staged.owner = nullptr;
    if (self) GiveWake(std::move(self), now);
  }

  // The wake owed by an envelope that found the batch empty (or one given
  // early for a large batch), now or at the end of this thread's hold.
  void GiveWake(std::shared_ptr<State> self, bool early) {
    if (!early && WakeHold::Active()) {
      try {
        WakeHold::Defer([self] {
          // Not when the batch was already woken for early.
          bool give = false;
          {
            std::lock_guard lock(self->mu);
            give = self->held_wakes > 0;
            if (give) --self->held_wakes;
          }
          if (give) self->wake();
          self->Release();
        });
        return;
      } catch (const std::bad_alloc&) {
        // No room to hold it: woken now, as without a hold.
        std::lock_guard lock(mu);
        if (held_wakes > 0) --held_wakes;
      }
    }
    self->wake();
    self->Release();
  }

  // An envelope written by `write(out)` in room made for most envelopes;
  // the carrier closes the batch in place.
  template <class Write>
  void PushAny(Write&& write) {
    PushWritten([&](std::string& out, bool comma) {
      if (comma) out += ',';
      MakeRoom(out, kEnvelopeRoom, batch_mark);
      write(out);
      MakeRoom(out, frame_tail.size() + 1, batch_mark);
    });
  }

  // Asks for the lines the next envelopes will be written to. The room was
  // last read by the carrier on its own CPU: without this, each envelope's
  // stores wait there for their lines, and the lock's release waits for
  // those stores, once per envelope. Under mu.
  void FetchAhead() {
    const std::size_t from = std::max(fetched, batch.size() & ~(kLine - 1));
    const std::size_t to = std::min(batch.size() + kFetchAhead, batch.capacity());
    for (std::size_t at = from; at < to; at += kLine) __builtin_prefetch(batch.data() + at, 1, 3);
    if (to > fetched) fetched = to;
  }

  void Push(std::string_view envelope) {
    PushAny([envelope](std::string& out) { out += envelope; });
  }

  // Keeps the room of a carrier's last batch for the next, unless more is
  // kept already or it grew past what batches usually take. Under mu.
  void GiveSpare(std::string& room) {
    if (room.capacity() > kKeptBatchRoom || room.capacity() <= spare.capacity()) return;
    room.clear();
    spare.swap(room);
  }

  void Release() {
    std::lock_guard lock(mu);
    if (--busy == 0) idle.notify_all();
  }

  // A call that ends gives its place back.
  void EndCall() {
    {
      std::lock_guard lock(mu);
      --calls;
    }
    Release();
  }

  void Reply(const Json& id, const Result<Json>& result) {
    Json env = {{"type", "reply"}, {"id", id}};
    if (result) {
      env["result"] = *result;
    } else {
      env["error"] = result.error().message();
    }
    Push(DumpJson(env));
  }

  // The envelope's text up to its value, for an event of this name; kept
  // for the last name, since a stream sends thousands under one. Under mu.
  const std::string& EventHead(const std::string& name) {
    if (head.empty() || !SameName(name, head_name)) {
      head = EventHeadText(name);
      head_name = name;
    }
    return head;
  }

  const Registry& registry;
  desktop::Desktop& desktop;
  Wake wake;
  Context ctx = Context::Background();
  CancelFunc cancel;

  std::mutex mu;
  std::condition_variable idle;
  // The envelopes not yet handed over, in order, as the carrier will send
  // them: frame_head, "[" and the envelopes joined by ",", without the
  // closing "]"; empty when there are none.
  std::string batch;
  std::size_t batch_body = 0;  // where batch's "[" is
  std::string spare;           // room for the next batch
  CommitMark batch_mark;       // of a batch's room too large to keep
  // What the carrier last drained around a batch: the next batch is written
  // inside them, so that the carrier takes it without a copy.
  std::string frame_head, frame_tail;
  bool closed = false;
  std::size_t queued = 0;   // bytes of envelopes in `batch`
  std::size_t fetched = 0;  // FetchAhead's: batch is asked for up to here
  // Wakes left to wake holds and not yet given; an early wake takes them all.
  int held_wakes = 0;
  std::string head_name, head;  // EventHead's
  int busy = 0;   // calls in flight and wakes under way
  int calls = 0;  // calls in flight
};

Bridge::Bridge(const Registry& registry, desktop::Desktop& desktop, Wake wake)
    : state_(std::make_shared<State>(registry, desktop, std::move(wake))) {}

Bridge::~Bridge() {
  Close();
  // The calls were cancelled; they must not outlive what they borrow. The
  // wake goes too: a worker's last release may free the state later.
  Wake wake;
  {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->busy == 0; });
    wake = std::move(state_->wake);
    state_->wake = nullptr;
  }
}

namespace {

// The id of a request whose text is nested past the cap, read without
// building (or recursing into) anything below the top level, so that its
// caller gets an answer instead of waiting for ever.
Json TopLevelID(std::string_view text) {
  Json top = Json::parse(
      text,
      [](int depth, Json::parse_event_t event, Json&) {
        return depth < 1 || (event != Json::parse_event_t::object_start &&
                             event != Json::parse_event_t::array_start);
      },
      /*allow_exceptions=*/false);
  if (!top.is_object() || !top.contains("id")) return nullptr;
  return top["id"];
}

}  // namespace

void Bridge::HandleMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    if (!parsed && parsed.error().Is(ErrorKind::kInvalidArgument) && !CheckJsonDepth(text)) {
      if (Json id = TopLevelID(text); !id.is_null()) {
        state_->Reply(id, Fail(parsed.error()));
        return;
      }
    }
    desktop::Log("[Bridge] Ignoring malformed message from the page");
    return;
  }
  const Json& msg = *parsed;
  std::string type = msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
  Json id = msg.contains("id") ? msg["id"] : Json(nullptr);

  if (type == "openURL") {
    const Json& url = msg.contains("url") ? msg["url"] : Json(nullptr);
    if (!url.is_string() || !desktop::IsOpenableURL(url.get_ref<const std::string&>())) {
      desktop::Log("[Bridge] Refused to open an address that is not http, https or mailto");
      return;
    }
    if (auto st = state_->desktop.OpenURL(url.get<std::string>()); !st) {
      desktop::Log("[Bridge] Failed to open URL: {}", st.error());
    }
    return;
  }

  if (type == "call" || type == "clipboard") {
    // A thread per request: calls run concurrently and may block (dialogs);
    // past the cap a call is refused rather than given a thread.
    bool admitted = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->calls < kMaxCallsInFlight) {
        admitted = true;
        ++state_->calls;
        ++state_->busy;
      }
    }
    if (!admitted) {
      desktop::Log("[Bridge] Refused a call: {} calls in flight", kMaxCallsInFlight);
      state_->Reply(id, Failf("too many calls in flight ({}); try again when some have finished", kMaxCallsInFlight));
      return;
    }
    auto run = [state = state_, type, id, msg = std::move(*parsed)] {
      Result<Json> result = Json(nullptr);
      if (type == "clipboard") {
        auto text = state->desktop.ClipboardText(state->ctx);
        result = text ? Result<Json>(Json(*text)) : std::unexpected(text.error());
      } else if (!msg.contains("method") || !msg["method"].is_string()) {
        result = Fail("call without a method name", ErrorKind::kInvalidArgument);
      } else {
        const Json& args = msg.contains("args") ? msg["args"] : Json::array();
        result = state->registry.Call(state->ctx, msg["method"].get_ref<const std::string&>(), args);
      }
      state->Reply(id, result);
      state->EndCall();
    };
    try {
      std::jthread(std::move(run)).detach();
    } catch (const std::system_error& e) {
      desktop::Log("[Bridge] Failed to start a call: {}", e.what());
      state_->Reply(id, Failf("failed to start the call: {}", e.what()));
      state_->EndCall();
    }
    return;
  }

  if (!id.is_null()) state_->Reply(id, Failf("unknown request type: {}", type));
}

void Bridge::Emit(const std::string& name, const Json& value) {
  // A value of any size is written before the FIFO is locked.
  const std::string text = DumpJson(value);
  EmitWritten(name, [&text](std::string& out) { out += text; });
}

void Bridge::EmitWritten(const std::string& name, const ValueWriter& write) {
  // The wake, if any, keeps its own reference to the state.
  State& state = *state_;
  state.PushAny([&](std::string& out) {
    out += state.EventHead(name);
    const std::size_t at = out.size();
    write(out);
    if (out.size() == at) out += "null";
    out += '}';
  });
}

void Bridge::EmitJoined(const std::string& name, std::span<const std::string_view> parts) {
  const std::size_t value = JoinedSize(parts);
  State& state = *state_;
  if (WakeHold::Active()) {
    // A run of records under a hold: staged by this thread, without the lock.
    State::Staged& staged = State::ThreadStaged();
    if (staged.owner == &state || state.Stage(staged)) {
      WriteEnvelope(staged.room, staged.room.size() > staged.body + 1, staged.Head(name), parts, value, staged.tail,
                    staged.mark);
      if (staged.room.size() - staged.body >= kEarlyWakeBytes) [[unlikely]] state.Publish(staged, false, false);
      return;
    }
  }
  state.PushWritten([&](std::string& out, bool comma) {
    // The whole envelope in one write, the batch's closing room included.
    WriteEnvelope(out, comma, state.EventHead(name), parts, value, state.frame_tail.size(), state.batch_mark);
  });
}

std::string Bridge::Drain() {
  std::string out;
  Drain(out);
  return out;
}

void Bridge::Drain(std::string& out) { Drain(out, {}, {}); }

void Bridge::Drain(std::string& out, std::string_view before, std::string_view after) {
  State& state = *state_;
  std::string taken;
  std::size_t body = 0;
  {
    std::lock_guard lock(state.mu);
    if (!state.batch.empty()) {
      taken.swap(state.batch);
      body = state.batch_body;
    }
    if (state.frame_head != before) state.frame_head.assign(before);
    if (state.frame_tail != after) state.frame_tail.assign(after);
    // The carrier is done with its last batch: its room serves the next.
    state.GiveSpare(out);
  }
  if (out.capacity() > kKeptBatchRoom) {
    std::string().swap(out);
  } else {
    out.clear();
  }
  if (taken.empty()) return;
  if (body == before.size() && std::string_view(taken).substr(0, body) == before) {
    // Written inside this frame: handed over as it is.
    out.swap(taken);
  } else {
    const std::size_t size = before.size() + (taken.size() - body) + 1 + after.size();
    if (size > out.capacity()) {
      out.reserve(size);
      CommitPages(out.data(), size);
    }
    out += before;
    out.append(taken, body);
  }
  out += ']';
  out += after;
  if (taken.capacity() != 0) {
    std::lock_guard lock(state.mu);
    state.GiveSpare(taken);
  }
}

void Bridge::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->batch.clear();
  }
  state_->cancel();
}

}  // namespace tolvar::bridge
