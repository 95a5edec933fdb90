// Work that GTK only allows on the main thread, waited for by a worker.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::window {

// Cancelled when the window closes, so that no worker waits for a main loop
// that has stopped.
const Context& WindowContext();

bool OnMainThread();

// GLib hands an idle callback to the main thread under locks the thread
// sanitizer cannot see (they are not built with it); these tell it that what
// the worker wrote before queueing is visible to the callback.
inline void HandOverToMain([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(token);
#endif
}
inline void TakeOverOnMain([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(token);
#endif
}

// Starts `start` on the main thread; it calls `done` once, there or later
// (for asynchronous GTK operations). The caller waits for `done`, for its
// own context, or for the window to close.
template <typename T>
Result<T> RunOnMain(const Context& ctx, std::function<void(std::function<void(Result<T>)> done)> start) {
  if (OnMainThread()) return Fail("internal error: main-thread wait from the main thread");
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    std::function<void(std::function<void(Result<T>)>)> start;
  };
  auto slot = std::make_shared<Slot>();
  slot->start = std::move(start);
  auto* heap = new std::shared_ptr<Slot>(slot);
  HandOverToMain(heap);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        TakeOverOnMain(data);
        auto s = *static_cast<std::shared_ptr<Slot>*>(data);
        s->start([s](Result<T> r) {
          std::lock_guard lock(s->mu);
          if (!s->result) s->result = std::move(r);
          s->cv.notify_all();
        });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::shared_ptr<Slot>*>(data); });

  auto wake = [slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  };
  ScopedOnCancel on_caller(ctx, wake);
  ScopedOnCancel on_window(WindowContext(), wake);
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result.has_value() || ctx.Done() || WindowContext().Done(); });
  if (slot->result) return std::move(*slot->result);
  return std::unexpected(ctx.Done() ? ctx.Err().error() : Cancelled());
}

}  // namespace tolvar::window
