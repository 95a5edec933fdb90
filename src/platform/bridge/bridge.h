// The back end's side of the page bridge, whatever carries the messages (the
// window's script-message handler or the dev shell's WebSocket).
//
// Page -> back end, one JSON object per message:
//   {"type":"call","id":ID,"method":"cmd.App.GetVersion","args":[...]}
//   {"type":"clipboard","id":ID}
//   {"type":"openURL","url":"https://..."}
// Back end -> page, through one FIFO so that events emitted during a call
// reach the page before the call's reply, handed over in batches (a JSON
// array of envelopes, oldest first):
//   {"type":"reply","id":ID,"result":VALUE} or {"type":"reply","id":ID,"error":"text"}
//   {"type":"event","name":NAME,"value":VALUE}
//
// Thread safety: every method may be called from any thread at once. One
// lock guards the FIFO, the closed mark and the counts of calls and wakes;
// it is never held while a call runs or the carrier is woken. The joined
// envelopes a thread emits under a wake hold are kept by that thread alone
// until they join the FIFO (when the hold gives its wakes, at an early
// wake's size, or before that thread's next other envelope to the bridge). Each call runs
// on a thread of its own, which holds the shared state (not the bridge)
// until it replies; the destructor waits for those threads and wakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/emitter.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/desktop.h"

namespace tolvar::bridge {

// Calls of one page running at once; one more is refused with "too many
// calls in flight (256); try again when some have finished".
inline constexpr int kMaxCallsInFlight = 256;

class Bridge : public desktop::EventEmitter {
 public:
  // Called (from any thread) when the FIFO goes from empty to non-empty, so
  // once per hand-over however many envelopes join it before the carrier
  // drains it on its own thread. The registry, the desktop and
  // what the wake uses must outlive the bridge.
  using Wake = std::function<void()>;

  Bridge(const Registry& registry, desktop::Desktop& desktop, Wake wake);
  // Closes, then waits for the calls still running and any wake under way.
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // One message from the page. Returns at once: each call runs on a thread
  // of its own.
  void HandleMessage(std::string_view text);

  void Emit(const std::string& name, const Json& value) override;
  // The envelope is written once, in place at the end of the FIFO.
  void EmitWritten(const std::string& name, const ValueWriter& write) override;
  void EmitJoined(const std::string& name, std::span<const std::string_view> parts) override;

  // Everything queued for the page, oldest first, as the text of one JSON
  // array of envelopes; empty when nothing is queued.
  std::string Drain();
  // The same text into `out`, whose old text goes; the bridge keeps the
  // room `out` had for the next batch, so a carrier that drains into the
  // same string each time has its batches written without new memory.
  void Drain(std::string& out);
  // The same array between `before` and `after` (the window's delivery
  // script around it); empty when nothing is queued. Envelopes queued after
  // a drain are written inside the frame that drain was given, so a carrier
  // that always asks for the same frame takes each batch without a copy.
  void Drain(std::string& out, std::string_view before, std::string_view after);

  // Cancels the calls in flight without waiting; later replies and events
  // are dropped.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvar::bridge
