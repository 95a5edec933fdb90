#include "platform/bridge/bridge.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/events/wake_hold.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/json_text.h"
#include "platform/desktop/desktop.h"

namespace tolvar::bridge {

namespace {
// The batch is written in blocks of about this size, so that a batch that
// grows while the carrier is busy is never copied to grow, and emptied
// blocks are written again without new memory.
constexpr std::size_t kBlockRoom = 64 << 10;
// Room enough for what a fast stream writes while the carrier takes one
// early batch: blocks given back past it are new memory on the next turn,
// and new memory costs more to touch than to copy.
constexpr std::size_t kKeptRoom = 4 << 20;
constexpr std::size_t kSpareBlocks = kKeptRoom / kBlockRoom;
// A carrier's batch: a stream that outruns the page hands over a few
// megabytes at a time, which would otherwise be new memory every time.
constexpr std::size_t kKeptBatchRoom = 4 << 20;
// A held wake is given early once this much waits: the carrier then takes
// the batch while the emitter fills kept blocks, so a long run of text is
// neither written into new memory nor copied cold.
constexpr std::size_t kEarlyWakeBytes = 512 << 10;
}  // namespace

struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  State(const Registry& r, desktop::Desktop& d, Wake w) : registry(r), desktop(d), wake(std::move(w)) {
    auto [c, cancel_fn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
  }

  // Queues one envelope, written by `write` straight onto the end of the
  // batch. Only the envelope that finds the batch empty wakes the carrier:
  // later ones ride along in the same hand-over. Under a wake hold of this
  // thread the wake waits for the hold's end.
  template <class Write>
  void PushWritten(Write&& write) {
    // Our own reference while waking: the bridge may go meanwhile.
    std::shared_ptr<State> self;
    bool early = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const bool was_empty = blocks.empty();
      // An envelope goes whole into the last block; a full one gets a
      // follower first.
      const bool new_block = was_empty || blocks.back().size() >= kBlockRoom;
      if (new_block) blocks.push_back(TakeSpare());
      std::string& block = blocks.back();
      const std::size_t before = block.size();
      try {
        block += was_empty ? '[' : ',';
        write(block);
      } catch (...) {
        // The batch stays whole JSON.
        block.resize(before);
        if (new_block) {
          GiveSpare(std::move(block));
          blocks.pop_back();
        }
        throw;
      }
      if (was_empty) queued = 0;
      queued += block.size() - before;
      if (!wake) return;
      if (!was_empty) {
        // The batch's wake is still held: given now when the batch is large.
        if (held_wakes == 0 || queued < kEarlyWakeBytes) return;
        held_wakes = 0;
        ++busy;
        self = shared_from_this();
        early = true;
      } else {
        ++busy;  // the wake may come from any thread; the owner waits for it
        self = shared_from_this();
        if (events::WakeHold::Active()) ++held_wakes;
      }
    }
    if (!early && events::WakeHold::Active()) {
      try {
        events::WakeHold::Defer([self] {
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

  void Push(std::string_view envelope) {
    PushWritten([envelope](std::string& out) { out += envelope; });
  }

  // An empty block with room for a block's worth of envelopes. Under mu.
  std::string TakeSpare() {
    if (spare.empty()) {
      std::string block;
      block.reserve(kBlockRoom + kBlockRoom / 4);
      CommitPages(block.data(), block.capacity());
      return block;
    }
    std::string block = std::move(spare.back());
    spare.pop_back();
    return block;
  }

  // Keeps an emptied block for reuse, unless enough are kept or it grew
  // past a block's room for one large envelope. Under mu.
  void GiveSpare(std::string block) {
    if (spare.size() >= kSpareBlocks || block.capacity() > 2 * kBlockRoom) return;
    block.clear();
    spare.push_back(std::move(block));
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
    if (name != head_name || head.empty()) {
      std::string text = R"({"type":"event","name":)";
      AppendJsonString(text, name);
      text += R"(,"value":)";
      head_name = name;
      head = std::move(text);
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
  // The envelopes not yet handed over, in order: "[" and the envelopes
  // joined by ",", without the closing "]", in blocks that each hold whole
  // envelopes; no block when there are none.
  std::vector<std::string> blocks;
  std::vector<std::string> spare;  // emptied blocks, at most kSpareBlocks
  bool closed = false;
  std::size_t queued = 0;  // bytes of envelopes in `blocks`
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
    TLOG("[Bridge] Ignoring malformed message from the page");
    return;
  }
  const Json& msg = *parsed;
  std::string type = msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
  Json id = msg.contains("id") ? msg["id"] : Json(nullptr);

  if (type == "openURL") {
    const Json& url = msg.contains("url") ? msg["url"] : Json(nullptr);
    if (!url.is_string() || !desktop::IsOpenableURL(url.get_ref<const std::string&>())) {
      TLOG("[Bridge] Refused to open an address that is not http, https or mailto");
      return;
    }
    if (auto st = state_->desktop.OpenURL(url.get<std::string>()); !st) {
      TLOG("[Bridge] Failed to open URL: {}", st.error());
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
      TLOG("[Bridge] Refused a call: {} calls in flight", kMaxCallsInFlight);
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
      TLOG("[Bridge] Failed to start a call: {}", e.what());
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
  state.PushWritten([&](std::string& out) {
    out += state.EventHead(name);
    const std::size_t at = out.size();
    write(out);
    if (out.size() == at) out += "null";
    out += '}';
  });
}

std::string Bridge::Drain() {
  std::string out;
  Drain(out);
  return out;
}

void Bridge::Drain(std::string& out) { Drain(out, {}, {}); }

void Bridge::Drain(std::string& out, std::string_view before, std::string_view after) {
  // Room past what batches usually take is not kept for ever.
  if (out.capacity() > kKeptBatchRoom) {
    std::string().swap(out);
  } else {
    out.clear();
  }
  // The blocks are joined outside the lock, so emitters never wait for it.
  std::vector<std::string> taken;
  {
    std::lock_guard lock(state_->mu);
    taken.swap(state_->blocks);
  }
  if (taken.empty()) return;
  std::size_t size = before.size() + 1 + after.size();
  for (const std::string& block : taken) size += block.size();
  if (size > out.capacity()) {
    out.reserve(size);
    CommitPages(out.data(), size);
  }
  out += before;
  for (const std::string& block : taken) out += block;
  out += ']';
  out += after;
  std::lock_guard lock(state_->mu);
  for (std::string& block : taken) state_->GiveSpare(std::move(block));
}

void Bridge::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->blocks.clear();
  }
  state_->cancel();
}

}  // namespace tolvar::bridge
