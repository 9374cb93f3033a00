#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hex.hpp"

namespace quorvel {
namespace {

// The shared decoder leaves every rule about the result (UTF-8, NUL) to its callers: it hands
// back the raw bytes, and it keeps escapes that are not two hex digits exactly as written.
TEST(PercentDecode, DecodesEscapesToRawBytes) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41", "A"},
      {"a%2fb%2Fc", "a/b/c"},
      {"%00x", std::string("\0x", 2)},
      {"x%FFy", "x\xFFy"},
      {"%C3%A9", "\xC3\xA9"},
      {"%", "%"},
      {"a%4", "a%4"},
      {"%zz%4g%g4", "%zz%4g%g4"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"a+b", "a+b"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.expected) << c.text;
}

TEST(PercentDecode, HexDigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : std::string_view("gG/:@`% \0", 9)) EXPECT_EQ(hex_digit_value(c), -1) << int{c};
}

}  // namespace
}  // namespace quorvel
