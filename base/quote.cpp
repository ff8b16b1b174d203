/*
 * Writes texts and single runes in Go's quoted form. Text is decoded rune by rune: a byte that
 * does not decode is written as \x and skipped alone, while decoded runes go through one shared
 * escaping routine that is told which quote delimits the literal. Output is appended, so a quoted
 * value can be built straight into a longer message.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/unicode.h"

namespace wendrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  // Starts at the highest nibble, so leading zeros are kept: 0x85 with four digits gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends rune r as it stands inside a Go-quoted literal delimited by quote.
void appendQuotedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // Tested after the delimiter and the backslash, which are printable and would otherwise go out
  // unescaped.
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < ' ' || r == 0x7F) {
        appendHex(out, "\\x", r, 2);
      } else if (r < 0x10000) {
        appendHex(out, "\\u", r, 4);
      } else {
        appendHex(out, "\\U", r, 8);
      }
  }
}

}  // namespace

void AppendGoQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The width tells an undecodable byte from a real U+FFFD, which takes three bytes and is kept
    // as text.
    if (r == kRuneError && width == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    appendQuotedRune(out, r, '"');
  }
  out.push_back('"');
}

std::string GoQuoteRune(char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  appendQuotedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendGoQuote(out, s);
  return out;
}

}  // namespace wendrel
