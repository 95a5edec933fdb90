// The small part of RFC 6455 the dev shell needs: the handshake answer and
// frames (client frames masked, server frames not).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::devshell {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct Frame {
  bool fin = true;
  std::uint8_t opcode = kText;
  std::string payload;
};

// Takes one complete client frame off the front of `buffer`; nullopt while
// it is incomplete. Unmasked frames, reserved bits, unknown opcodes, bad
// control frames and payloads over `max_payload` are errors.
Result<std::optional<Frame>> TakeFrame(std::string& buffer, std::uint64_t max_payload);

// A server frame (unmasked).
std::string EncodeFrame(std::uint8_t opcode, std::string_view payload);

// Joins fragments into messages; answers control frames itself.
class MessageAssembler {
 public:
  explicit MessageAssembler(std::uint64_t max_message) : max_(max_message) {}
  // A complete text message, or nullopt when the frame did not finish one.
  Result<std::optional<std::string>> Add(Frame frame);

 private:
  std::uint64_t max_;
  bool open_ = false;
  std::string partial_;
};

}  // namespace tolvar::devshell
