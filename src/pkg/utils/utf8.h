// UTF-8 sequence checks shared by the JSON readers and writers; inline, since
// the stream decoders call them per character.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvar {

// Length of the well-formed UTF-8 sequence at the start of s (first byte
// 0x80 or above), 0 when it is not one: the check nlohmann's dump makes.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The bytes one U+FFFD stands for at the start of `s` (no valid sequence
// there): the longest start of a sequence, or the one byte.
inline std::size_t InvalidSequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need = 0;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) need = 2;
  else if (c >= 0xF0 && c <= 0xF4) need = 3;
  else return 1;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return 1;
  std::size_t i = 2;
  while (i <= need && i < s.size() && (b(i) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace tolvar
