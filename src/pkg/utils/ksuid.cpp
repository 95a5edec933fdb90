/*
 * Packs a 32-bit time and a random payload into 20 bytes and writes them as text. The time comes
 * first, high byte first, and the digits have ascending ASCII codes and a fixed width, so
 * comparing two texts compares their seconds; ids from the same second fall in payload order.
 */
#include "pkg/utils/ksuid.h"

#include <openssl/rand.h>

#include <random>

namespace tolvar {
namespace {

constexpr std::int64_t kEpoch = 1400000000;
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

Ksuid Ksuid::New() {
  std::array<std::uint8_t, 16> payload{};
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  }
  return At(std::chrono::system_clock::now(), payload);
}

Ksuid Ksuid::At(std::chrono::system_clock::time_point t, const std::array<std::uint8_t, 16>& payload) {
  Ksuid k;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() - kEpoch;
  auto ts = static_cast<std::uint32_t>(secs);
  k.bytes_[0] = static_cast<std::uint8_t>(ts >> 24);
  k.bytes_[1] = static_cast<std::uint8_t>(ts >> 16);
  k.bytes_[2] = static_cast<std::uint8_t>(ts >> 8);
  k.bytes_[3] = static_cast<std::uint8_t>(ts);
  std::copy(payload.begin(), payload.end(), k.bytes_.begin() + 4);
  return k;
}

std::string Ksuid::String() const {
  // Base-62 of the 160-bit big-endian number, left-padded with '0' to 27.
  std::array<std::uint32_t, 5> parts{};
  for (int i = 0; i < 5; ++i) {
    parts[i] = (std::uint32_t{bytes_[4 * i]} << 24) | (std::uint32_t{bytes_[4 * i + 1]} << 16) |
               (std::uint32_t{bytes_[4 * i + 2]} << 8) | std::uint32_t{bytes_[4 * i + 3]};
  }
  std::string out(27, '0');
  int pos = 27;
  bool nonzero = true;
  // Long division of the whole number by 62, highest part first; each pass yields one digit,
  // filled in from the right. For 63 the first pass leaves quotient 1 and remainder 1, the second
  // quotient 0 and remainder 1, so the text ends in "11". 27 digits are enough because 62^27
  // exceeds 2^160.
  while (nonzero && pos > 0) {
    nonzero = false;
    std::uint64_t rem = 0;
    for (auto& part : parts) {
      std::uint64_t acc = (rem << 32) | part;
      part = static_cast<std::uint32_t>(acc / 62);
      rem = acc % 62;
      if (part != 0) nonzero = true;
    }
    out[--pos] = kAlphabet[rem];
  }
  return out;
}

std::chrono::system_clock::time_point Ksuid::Time() const {
  std::uint32_t ts = (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
                     (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
  // Widened to 64 bits before adding, as a large count plus the epoch passes 32 bits.
  return std::chrono::system_clock::time_point(std::chrono::seconds(std::int64_t{ts} + kEpoch));
}

std::string NewKsuid() { return Ksuid::New().String(); }

}  // namespace tolvar
