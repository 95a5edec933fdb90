// Unicode character classes and UTF-8 decoding, as text handling needs them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvar::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at s[i] (i < s.size()) into *cp and
// returns its length in bytes. A byte that does not start a valid sequence
// decodes as U+FFFD of length 1.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* cp);

// Code points of s, each invalid byte counting as one.
std::size_t CountCodePoints(std::string_view s);

// Runs of characters other than white space (IsSpace); invalid bytes count
// as characters.
std::size_t CountWords(std::string_view s);

// White_Space property (tab to carriage return, NEL, and the Z categories).
bool IsSpace(char32_t c);
// Any punctuation category (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool IsPunct(char32_t c);
// Lu, Ll and Nd.
bool IsUpper(char32_t c);
bool IsLower(char32_t c);
bool IsDigit(char32_t c);

// The simple lower-case mapping of one code point.
char32_t ToLower(char32_t c);
// Each code point lower-cased; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
// For ids made from names: lower-cased, blanks become `blank`, and only
// a-z, 0-9 and `blank` stay.
std::string Slug(std::string_view name, char blank);
// The simple upper-case mapping of one code point, and of each code point.
char32_t ToUpper(char32_t c);
std::string ToUpper(std::string_view s);
// Appends the UTF-8 form of c.
void AppendRune(std::string& out, char32_t c);
// Without white space (IsSpace) at either end.
std::string_view TrimSpace(std::string_view s);
// Without ASCII white space (" \t\n\v\f\r") at either end; for protocol
// fields and settings, where other spaces are data.
std::string_view TrimAsciiSpace(std::string_view s);

}  // namespace tolvar::unicode
