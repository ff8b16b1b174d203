/*
 * Decodes, encodes, classifies and compares Unicode text. The loops over non-ASCII UTF-8 take a
 * rune and its width from DecodeRune and step by that width; an invalid byte has width 1, so they
 * always advance, while an empty view gives 0 and has to be checked first. Case mapping and
 * printability beyond ASCII share one locale object, and without it such runes map to themselves
 * and count as not printable. Comparisons reduce runes to a folding key and keep invalid bytes
 * distinct.
 */
#include "base/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace wendrel {
namespace {

// glibc's built-in C.UTF-8 locale carries the full Unicode case and class
// tables, independent of the process's own locale settings.
locale_t utf8Locale() {
  // Created on first use, with initialisation that C++ makes thread-safe, and kept for the life of
  // the process. newlocale gives a null locale on failure, which is why callers test the result
  // before using it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Both ends are inclusive; a single code point has lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Code points glibc counts as printable that Go's IsPrint does not: the
// blanks other than the ASCII space (Zs), the line and paragraph separators,
// format characters (Cf) and private-use areas (Co).
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Needs ranges in ascending order without overlap, since it gives up at the first one that starts
// above r. For 0x2030 it passes 0x2028-0x202F and stops at 0x205F with false; an entry out of
// order could be missed.
bool inRanges(char32_t r, const Range* begin, const Range* end) {
  for (const Range* p = begin; p != end; ++p) {
    if (r < p->lo) return false;
    if (r <= p->hi) return true;
  }
  return false;
}

// The representative of r's simple case-folding class. Upper-casing first
// gathers the odd members (Kelvin sign, long s, final sigma, micro sign) into
// their class; the dotted and dotless Turkish i fold only to themselves.
char32_t foldKey(char32_t r) {
  // Without this, U+0130 would lower-case to i and U+0131 would upper-case to I, and both would
  // then match a plain i.
  if (r == 0x130 || r == 0x131) return r;
  // Final sigma U+03C2 goes up to U+03A3 and down to U+03C3, the same key as the ordinary sigma.
  // Lower-casing alone would leave it apart.
  return ToLowerRune(ToUpperRune(r));
}

// One decoding step that keeps invalid bytes apart: an invalid byte b gives
// 0x80000000 | b, which matches no rune and only the same byte.
std::pair<char32_t, int> decodeDistinct(std::string_view s) {
  auto [r, n] = DecodeRune(s);
  // The width tells an invalid byte from a genuine U+FFFD, which is three bytes long. Byte 0xFF
  // becomes 0x800000FF, well above the largest rune.
  if (r == kRuneError && n == 1) return {0x80000000u | static_cast<unsigned char>(s[0]), 1};
  return {r, n};
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Pure ASCII takes a byte-for-byte path, which requires mapRune to turn ASCII into ASCII, as both
// case mappings do. Otherwise the output length may change: the Kelvin sign shrinks from three
// bytes to one, and an invalid byte grows to the three bytes of U+FFFD.
template <class MapRune>
std::string mapRunes(std::string_view s, MapRune mapRune) {
  std::string out;
  out.reserve(s.size());
  if (isASCII(s)) {
    for (char c : s) out.push_back(static_cast<char>(mapRune(static_cast<unsigned char>(c))));
    return out;
  }
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    AppendRune(out, mapRune(r));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::pair<char32_t, int> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  constexpr std::pair<char32_t, int> bad{kRuneError, 1};
  // Lead bytes C0 and C1 are left out because they could only spell values below 0x80, which
  // belong in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !isContinuation(at(1))) return bad;
    // For C3 A9 this is 3 << 6, or 0xC0, combined with 0x29, which gives U+00E9.
    return {(char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length is checked before any later byte is read, because a view need not end in a
    // terminator.
    if (s.size() < 3) return bad;
    // The second byte's range rules out overlongs (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (at(1) < lo || at(1) > hi || !isContinuation(at(2))) return bad;
    return {(char32_t(b0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4) return bad;
    // Likewise for four-byte overlongs (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < lo || at(1) > hi || !isContinuation(at(2)) || !isContinuation(at(3))) return bad;
    return {(char32_t(b0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) |
                (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F),
            4};
  }
  // Reached by stray continuation bytes and by leads C0, C1 and F5 to FF.
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Must come before the length is chosen, so that the replacement is written with its own three
  // bytes.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  }
  // The last six bits are written the same way for each multi-byte length, so the branches above
  // leave them out.
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(s);
    // A U+FFFD that is really in the text has width 3 and passes.
    if (r == kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r > kMaxRune) return false;
  // Has to run before the locale is asked, since glibc would accept these code points.
  if (inRanges(r, std::begin(kNotPrint), std::end(kNotPrint))) return false;
  const locale_t loc = utf8Locale();
  return loc != locale_t{} && iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const locale_t loc = utf8Locale();
  // Values above the Unicode range come back unchanged and do not reach the C library.
  if (loc == locale_t{} || r > kMaxRune) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  const locale_t loc = utf8Locale();
  if (loc == locale_t{} || r > kMaxRune) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

bool EqualFoldRune(char32_t a, char32_t b) { return a == b || foldKey(a) == foldKey(b); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ca = static_cast<unsigned char>(a[0]), cb = static_cast<unsigned char>(b[0]);
    // The shortcut needs ASCII on both sides: k against the Kelvin sign has to go through the full
    // fold.
    if (ca < 0x80 && cb < 0x80) {
      if (ToLowerRune(ca) != ToLowerRune(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    auto [ra, na] = decodeDistinct(a);
    auto [rb, nb] = decodeDistinct(b);
    // Bit 31 marks an invalid byte. If either side has it and the values differ, there is no
    // match, and folding is not tried.
    if (ra != rb && ((ra | rb) & 0x80000000u || !EqualFoldRune(ra, rb))) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

// Returns true once prefix is used up, so an empty prefix matches any text. The matched part of s
// may be longer than prefix.size(), so that size must not be used to cut it off.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  while (!prefix.empty()) {
    if (s.empty()) return false;
    auto [rs, ns] = decodeDistinct(s);
    auto [rp, np] = decodeDistinct(prefix);
    if (rs != rp && ((rs | rp) & 0x80000000u || !EqualFoldRune(rs, rp))) return false;
    s.remove_prefix(ns);
    prefix.remove_prefix(np);
  }
  return true;
}

std::string ToLower(std::string_view s) { return mapRunes(s, ToLowerRune); }

std::string ToUpper(std::string_view s) { return mapRunes(s, ToUpperRune); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  // Step back over whole runes: find where the last rune starts.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Goes back over at most three continuation bytes, as no rune is longer than four bytes.
    while (start > 0 && s.size() - start < 4 &&
           isContinuation(static_cast<unsigned char>(s[start])))
      --start;
    auto [r, n] = DecodeRune(s.substr(start));
    if (static_cast<size_t>(n) != s.size() - start) {
      // The tail is not one whole rune (stray continuation bytes): not a blank.
      break;
    }
    if (!IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string EncodeUTF16LE(std::string_view utf8) {
  std::string out;
  // Two output bytes per input byte is the upper bound, met by ASCII and by four-byte runes.
  out.reserve(utf8.size() * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(char(u & 0xFF));
    out.push_back(char(u >> 8));
  };
  while (!utf8.empty()) {
    auto [r, n] = DecodeRune(utf8);
    utf8.remove_prefix(size_t(n));
    if (r > 0xFFFF) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      uint32_t v = uint32_t(r) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(uint32_t(r));
    }
  }
  return out;
}

std::string DecodeUTF16LE(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  size_t i = 0;
  auto unitAt = [&bytes](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8;
  };
  for (; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unitAt(i);
    // A high surrogate needs two more bytes after it. If they are not a low surrogate, it alone
    // becomes U+FFFD and the next unit is read afresh.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t low = unitAt(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendRune(out, char32_t(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        // Skips the low half; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    AppendRune(out, (u >= 0xD800 && u < 0xE000) ? kRuneError : char32_t(u));
  }
  // With an odd length the loop stops one byte short of the end, and i points at that byte.
  if (i < bytes.size()) AppendRune(out, kRuneError);
  return out;
}

}  // namespace wendrel
