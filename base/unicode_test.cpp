/*
 * Checks the Unicode helpers with tables of byte strings, runes and expected results, each run
 * through a loop that prints the failing input. The rows pair ordinary text with malformed UTF-8,
 * limits of the encoded lengths and runes whose case mappings are irregular. Encoders are checked
 * against decoders, and folding is checked in both directions. Results beyond ASCII for case and
 * printability depend on the locale tables of the C library.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace wendrel {
namespace {

TEST(UnicodeText, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int width;
  };
  // Width matters as much as the rune: a failed sequence must use up one byte, so that in "\xc3("
  // the bracket is still decoded next. The width also separates a real U+FFFD from an error. F4 8F
  // BF BF is the highest valid sequence, and F4 90 80 80 is one code point too far.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x84\xaa", 0x212A, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes wide
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xc3", kRuneError, 1},              // truncated
      {"\xc3(", kRuneError, 1},             // bad continuation
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto [r, n] = DecodeRune(c.in);
    EXPECT_EQ(r, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(n, c.width) << testing::PrintToString(c.in);
  }
}

TEST(UnicodeText, AppendRuneRoundTrips) {
  // The values sit on both sides of each change in encoded length: 0x7F is one byte, 0x80 and
  // 0x7FF are two, 0x800 and 0xFFFF three, 0x10000 and 0x10FFFF four.
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    auto [back, n] = DecodeRune(s);
    EXPECT_EQ(back, r);
    EXPECT_EQ(static_cast<size_t>(n), s.size());
  }
  // First and last surrogate and the first value past the Unicode range; each is written as the
  // three bytes of U+FFFD.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(s, bad);
    EXPECT_EQ(s, "\xef\xbf\xbd");
  }
}

TEST(UnicodeText, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  // These bytes have a proper three-byte shape but spell surrogate U+DFFF, so a check of
  // continuation bits alone would let them through.
  EXPECT_FALSE(ValidUTF8("\xed\xbf\xbf"));
  EXPECT_FALSE(ValidUTF8("a\xffz"));
}

TEST(UnicodeText, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Several rows match runes of different byte lengths, such as K and the three-byte Kelvin sign,
  // so comparing sizes first would be wrong. The isolated and isolate rows make sure that leftover
  // text on either side counts as a difference.
  const Case cases[] = {
      {"", "", true},
      {"Host01", "hOST01", true},
      {"K", "\u212a", true},  // Kelvin sign
      {"k", "\u212a", true},
      {"\u017f", "S", true},       // long s
      {"\u03a3", "\u03c2", true},  // sigma and final sigma
      {"\u00b5", "\u039c", true},  // micro sign and capital mu
      {"\u00c5", "\u212b", true},  // angstrom sign
      {"\u01c5", "\u01c4", true},  // title case Dz
      {"\u00df", "\u1e9e", true},  // sharp s, both forms
      {"\u00df", "SS", false},     // full folding is not used
      {"\u0130", "i", false},      // Turkish dotted I folds only to itself
      {"\u0131", "I", false},      // Turkish dotless i folds only to itself
      {"stra\u00dfe", "STRA\u1e9eE", true},
      {"isolated", "isolate", false},
      {"isolate", "isolated", false},
      {"a", "b", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},  // invalid bytes match only themselves
      {"\xff", "\ufffd", false},
      {"Caf\xc3\xa9\xff", "CAF\xc3\x89\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    // The two arguments are walked with separate widths, so swapping them exercises the other
    // side.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << "symmetric";
  }
}

TEST(UnicodeText, HasPrefixFold) {
  EXPECT_TRUE(HasPrefixFold("Quarantined", "quarantine"));
  EXPECT_TRUE(HasPrefixFold("\u212aey", "k"));  // three bytes against one
  EXPECT_TRUE(HasPrefixFold("kEY", "\u212a"));
  EXPECT_TRUE(HasPrefixFold("anything", ""));
  // Here the text runs out before the prefix does.
  EXPECT_FALSE(HasPrefixFold("quar", "quarantine"));
  // A leading blank is not skipped; callers who want that must trim first.
  EXPECT_FALSE(HasPrefixFold(" Quarantined", "quarantine"));
}

TEST(UnicodeText, ToLowerAndToUpper) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Host-01", "host-01", "HOST-01"},
      {"\u00c9COLE", "\u00e9cole", "\u00c9COLE"},
      {"\u212a", "k", "\u212a"},
      {"\u03a3\u03c2", "\u03c3\u03c2", "\u03a3\u03a3"},
      {"\u017f", "\u017f", "S"},
      {"\u0130", "i", "\u0130"},
      {"stra\u00dfe", "stra\u00dfe", "STRA\u00dfE"},  // no one-to-one upper case of sharp s
      {"\u0414\u0436", "\u0434\u0436", "\u0414\u0416"},
      {"Ab\xff", "ab\ufffd", "AB\ufffd"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << testing::PrintToString(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << testing::PrintToString(c.in);
  }
}

TEST(UnicodeText, TrimSpace) {
  struct Case {
    std::string_view in, out;
  };
  // The rows with broken bytes guard the backward step. In "x \xe3\x80" the last two bytes are a
  // cut-off sequence, so trimming stops there and the blank before them stays.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" Isolated ", "Isolated"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"a b", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xa0x\xa0", "\xa0x\xa0"},          // a bare byte 0xA0 is not U+00A0
      {" \xc2", "\xc2"},
      {"x \xe3\x80", "x \xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(UnicodeText, IsPrint) {
  struct Case {
    char32_t r;
    bool print;
  };
  // U+0301 shows that combining marks count as printable. U+0378 is unassigned and U+FFFE is a
  // noncharacter; neither is in the exclusion table, so these two rest on the locale's answer.
  const Case cases[] = {
      {' ', true},       {'a', true},     {'~', true},      {0x00E9, true},   {0x212A, true},
      {0x1F600, true},   {0xFFFD, true},  {0x0301, true},   {0x4E2D, true},   {0x1F, false},
      {0x7F, false},     {0x85, false},   {0x9F, false},    {0x00A0, false},  {0x00AD, false},
      {0x0378, false},   {0x2000, false}, {0x200B, false},  {0x2028, false},  {0x2029, false},
      {0x202E, false},   {0x3000, false}, {0xD800, false},  {0xE000, false},  {0xFDD0, false},
      {0xFEFF, false},   {0xFFFE, false}, {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << uint32_t(c.r);
}

TEST(UnicodeText, UTF16LE) {
  struct Case {
    std::string utf8;
    std::string utf16;
  };
  // Strings with zero bytes are given an explicit length, because a plain literal would end at the
  // first one. Units are low byte first: U+2018 is 18 20.
  const Case cases[] = {
      {"", ""},
      {"Ab", std::string("A\0b\0", 4)},
      {"\xC3\xA9", std::string("\xE9\0", 2)},
      {"\xE2\x80\x98", std::string("\x18\x20", 2)},
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},  // U+1F600 as a pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUTF16LE(c.utf8), c.utf16) << c.utf8;
    // Decoding has to restore the exact UTF-8, including the surrogate pair joined back into four
    // bytes.
    EXPECT_EQ(DecodeUTF16LE(c.utf16), c.utf8) << c.utf8;
  }
  // Broken input never throws: a lone surrogate and an odd byte become U+FFFD.
  EXPECT_EQ(DecodeUTF16LE(std::string("\x00\xD8" "A", 3)), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The invalid byte is replaced by U+FFFD before encoding, which in little-endian order is FD FF.
  EXPECT_EQ(EncodeUTF16LE("\xFF"), std::string("\xFD\xFF", 2));
}

}  // namespace
}  // namespace wendrel
