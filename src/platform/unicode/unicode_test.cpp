#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.h"

namespace tolvar::unicode {
namespace {

// The two trims differ on spaces past ASCII: a protocol field keeps them.
TEST(TrimTest, AsciiAndUnicodeSpace) {
  struct Case {
    std::string in;
    std::string ascii;
    std::string any;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\r\n{\"x\":1}\n", "{\"x\":1}", "{\"x\":1}"},
      {"\u00a0name\u3000", "\u00a0name\u3000", "name"},
      {" \u00e9 ", "\u00e9", "\u00e9"},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.any) << c.in;
  }
}

}  // namespace
}  // namespace tolvar::unicode
