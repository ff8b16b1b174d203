/*
 * Runs tables of inputs and their exact quoted forms through GoQuote and GoQuoteRune. Where an
 * expected value is a raw string literal, its backslashes are characters the output must hold.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace wendrel {
namespace {

TEST(Quote, GoQuote) {
  struct Case {
    // A string_view, because one input starts with a NUL byte and needs its explicit length of 3.
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"back\\slash", R"("back\\slash")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\tb", R"("a\tb")"},
      {"\n\r\a\b\f\v", R"("\n\r\a\b\f\v")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"ok\xc3(", R"("ok\xc3(")"},            // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"caf\u00e9", "\"caf\u00e9\""},         // printable UTF-8 kept
      {"\u4e2d\U0001f600", "\"\u4e2d\U0001f600\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"'single'", R"("'single'")"},
      {"\u0085", R"("\u0085")"},  // C1 control
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  // PrintToString escapes control bytes, which would otherwise reach the failure message raw.
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Quote, GoQuoteRune) {
  struct Case {
    // A char32_t can hold values that are no valid rune, such as 0xD800 and 0x110000, so their
    // replacement can be tested.
    char32_t in;
    std::string_view out;
  };
  const Case cases[] = {
      {'\n', R"('\n')"},
      {'.', "'.'"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},  // only the delimiting quote is escaped
      {'\\', R"('\\')"},
      {0, R"('\x00')"},
      {0x7f, R"('\x7f')"},
      {U'\u00e9', "'\u00e9'"},
      {kRuneError, "'\ufffd'"},  // what an invalid byte decodes to
      {0xD800, "'\ufffd'"},
      {0x110000, "'\ufffd'"},
      {0x2028, R"('\u2028')"},
      {0xE0001, R"('\U000e0001')"},
  };
  // The cast shows the code point as a number; C++20 deletes the insertion of a char32_t into a
  // narrow stream.
  for (const auto& c : cases) EXPECT_EQ(GoQuoteRune(c.in), c.out) << uint32_t(c.in);
}

}  // namespace
}  // namespace wendrel
