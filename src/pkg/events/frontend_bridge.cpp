/*
 * Subscribes one handler to the event bus that renames each event, wraps it in a JSON envelope and
 * emits it to the page. The subscription lasts from construction until Stop, which the destructor
 * also calls.
 */
#include "pkg/events/frontend_bridge.h"

#include <algorithm>

#include "pkg/logger/logger.h"

namespace tolvar::events {
namespace {

// Works on its own copy, so the envelope still carries the dotted name.
std::string ConvertEventNameForFrontend(std::string name) {
  std::replace(name.begin(), name.end(), '.', ':');
  return name;
}

Json Envelope(const Event& event) {
  Json envelope = Json::object();
  envelope["name"] = event.name;
  envelope["source"] = event.source;
  // floor rounds down: 1700000000.9 becomes 1700000000.
  envelope["timestamp"] =
      std::chrono::floor<std::chrono::seconds>(event.timestamp.time_since_epoch()).count();
  envelope["data"] = event.data;
  return envelope;
}

}  // namespace

FrontendBridge::FrontendBridge(std::shared_ptr<EventBus> bus, std::shared_ptr<desktop::EventEmitter> emitter)
    : bus_(std::move(bus)) {
  // The handler owns what it uses, so a delivery already under way outlives Stop.
  unsubscribe_ = bus_->Subscribe([emitter = std::move(emitter)](const Event& event) -> Status {
    std::string page_name = ConvertEventNameForFrontend(event.name);
    emitter->Emit(page_name, Envelope(event));
    TLOG("[FrontendBridge] Forwarded event {} to frontend as {}", event.name, page_name);
    return Ok();
  });
  TLOG("[FrontendBridge] Started frontend event bridge");
}

FrontendBridge::~FrontendBridge() { Stop(); }

void FrontendBridge::Stop() {
  UnsubscribeFunc unsubscribe;
  {
    std::lock_guard lock(mu_);
    // One caller takes the function and the others find it empty. It is called after the lock is
    // released, so no bus code runs under mu_.
    unsubscribe = std::exchange(unsubscribe_, nullptr);
  }
  if (!unsubscribe) return;
  unsubscribe();
  TLOG("[FrontendBridge] Stopped frontend event bridge");
}

std::unique_ptr<FrontendBridge> NewFrontendBridge(std::shared_ptr<EventBus> bus,
                                                  std::shared_ptr<desktop::EventEmitter> emitter) {
  return std::make_unique<FrontendBridge>(std::move(bus), std::move(emitter));
}

}  // namespace tolvar::events
