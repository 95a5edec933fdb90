/*
 * Turns raw bytes into WebSocket frames and messages and back. The caller appends received bytes
 * to a buffer, calls TakeFrame until it yields nothing, and passes data frames to
 * MessageAssembler, which keeps the partial text between calls. After an error the stream cannot
 * be resumed, so the connection should end.
 */
#include "websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tolvar::devshell {

std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 20-byte digest takes 4 * 7 = 28 characters, plus one for the NUL that
  // EVP_EncodeBlock writes but does not count.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

Result<std::optional<Frame>> TakeFrame(std::string& buffer, std::uint64_t max_payload) {
  auto byte = [&](size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
  if (buffer.size() < 2) return std::nullopt;
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  if (byte(0) & 0x70) return Fail("websocket: reserved bits set");
  f.opcode = byte(0) & 0x0F;
  bool control = f.opcode >= 0x8;
  if (f.opcode != kContinuation && f.opcode != kText && f.opcode != kBinary && f.opcode != kClose &&
      f.opcode != kPing && f.opcode != kPong) {
    return Failf("websocket: unknown opcode {}", f.opcode);
  }
  if (!(byte(1) & 0x80)) return Fail("websocket: client frame not masked");
  std::uint64_t len = byte(1) & 0x7F;
  size_t pos = 2;
  if (len == 126) {
    if (buffer.size() < 4) return std::nullopt;
    // Lengths are big-endian: bytes 1 and 44 give 256 + 44 = 300. With the 4-byte mask, that frame
    // needs 308 bytes in all.
    len = (std::uint64_t{byte(2)} << 8) | byte(3);
    pos = 4;
  } else if (len == 127) {
    if (buffer.size() < 10) return std::nullopt;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
    if (len >> 63) return Fail("websocket: bad length");
    pos = 10;
  }
  if (control && (!f.fin || len > 125)) return Fail("websocket: bad control frame");
  // Refused from the header alone, before the payload is buffered; this also bounds len for the
  // sum below.
  if (len > max_payload) return Failf("websocket: frame of {} bytes is too large", len);
  if (buffer.size() < pos + 4 + len) return std::nullopt;
  const std::uint8_t* mask = reinterpret_cast<const std::uint8_t*>(buffer.data() + pos);
  pos += 4;
  f.payload.resize(len);
  for (std::uint64_t i = 0; i < len; ++i) {
    f.payload[i] = static_cast<char>(byte(pos + i) ^ mask[i % 4]);
  }
  // Must follow the unmasking, since mask points into the buffer.
  buffer.erase(0, pos + len);
  return std::optional<Frame>(std::move(f));
}

std::string EncodeFrame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  std::uint64_t len = payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(len >> 8));
    // A payload of 300 bytes is announced as 126, 1, 44.
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

Result<std::optional<std::string>> MessageAssembler::Add(Frame frame) {
  if (frame.opcode == kBinary) return Fail("websocket: binary messages are not accepted");
  if (frame.opcode == kText) {
    if (open_) return Fail("websocket: new message inside a fragmented one");
    partial_ = std::move(frame.payload);
    open_ = true;
  } else if (frame.opcode == kContinuation) {
    if (!open_) return Fail("websocket: continuation without a message");
    partial_ += frame.payload;
  } else {
    return std::nullopt;  // control frames are the caller's
  }
  // Checked on the joined text, so many small fragments cannot pass the limit together.
  if (partial_.size() > max_) return Fail("websocket: message too large");
  if (!frame.fin) return std::nullopt;
  open_ = false;
  return std::optional<std::string>(std::move(partial_));
}

}  // namespace tolvar::devshell
