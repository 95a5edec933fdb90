// Where named events for the page go: the window, or a fake in tests.
// Emitters are called from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/utils/json.h"

namespace tolvar::desktop {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(const std::string& name, const Json& value) = 0;

  // Writes the value's compact JSON text (as DumpJson gives it) into `out`.
  using ValueWriter = std::function<void(std::string& out)>;
  // The same event with its value written by `write`, for values sent often
  // (stream records): an emitter that carries text has it written straight
  // into what it sends. Here it is read back for Emit.
  virtual void EmitWritten(const std::string& name, const ValueWriter& write) {
    std::string text;
    write(text);
    auto value = ParseJson(text);
    Emit(name, value ? *value : Json(nullptr));
  }
  // The same for a value whose text is `parts` joined, nearly every record
  // of a stream: an emitter that carries text copies them in as they are.
  virtual void EmitJoined(const std::string& name, std::span<const std::string_view> parts) {
    EmitWritten(name, [parts](std::string& out) {
      for (std::string_view part : parts) out += part;
    });
  }
};

}  // namespace tolvar::desktop
