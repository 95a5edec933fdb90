// Forwards every bus event to the page.
//
// Thread safety: events are forwarded on the publishing task; Stop may be
// called from any task, more than once (mu_ hands the subscription to one).
#pragma once

#include <memory>
#include <mutex>

#include "platform/desktop/emitter.h"
#include "pkg/events/event_bus.h"

namespace tolvar::events {

// The page hears "a.b.c" as "a:b:c", with the one value {name (dotted),
// source, timestamp (whole Unix seconds), data}.
class FrontendBridge {
 public:
  FrontendBridge(std::shared_ptr<EventBus> bus, std::shared_ptr<desktop::EventEmitter> emitter);
  ~FrontendBridge();
  FrontendBridge(const FrontendBridge&) = delete;
  FrontendBridge& operator=(const FrontendBridge&) = delete;

  // Removes the subscription; later calls do nothing.
  void Stop();

 private:
  std::shared_ptr<EventBus> bus_;
  std::mutex mu_;
  UnsubscribeFunc unsubscribe_;
};

std::unique_ptr<FrontendBridge> NewFrontendBridge(std::shared_ptr<EventBus> bus,
                                                  std::shared_ptr<desktop::EventEmitter> emitter);

}  // namespace tolvar::events
