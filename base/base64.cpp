#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace wendrel {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the alphabet, 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<uint8_t>(i);
  return t;
}();

int base64Value(char c) {
  const uint8_t v = kValues[static_cast<uint8_t>(c)];
  return v == 0xFF ? -1 : v;
}

std::unexpected<Error> illegalAt(size_t pos) {
  return Fail(fmt::format("illegal base64 data at input byte {}", pos), ErrorKind::Invalid);
}

}  // namespace

std::string EncodeStdBase64(std::string_view in) {
  // Screens and keys run to tens of kilobytes: write into a sized buffer
  // rather than growing the string a character at a time.
  std::string out((in.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}


Result<std::string> DecodeStdBase64(std::string_view text) {
  // Fast path: whole quanta of alphabet characters, written into a sized
  // buffer. It stops at the first line break, padding or stray byte, and
  // the careful loop below carries on from there with an empty quantum.
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  size_t start = 0;
  for (; start + 4 <= text.size(); start += 4) {
    const uint32_t a = kValues[static_cast<uint8_t>(text[start])];
    const uint32_t b = kValues[static_cast<uint8_t>(text[start + 1])];
    const uint32_t c = kValues[static_cast<uint8_t>(text[start + 2])];
    const uint32_t d = kValues[static_cast<uint8_t>(text[start + 3])];
    if ((a | b | c | d) & 0x80) break;
    const uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(w >> 16);
    *o++ = static_cast<char>((w >> 8) & 0xFF);
    *o++ = static_cast<char>(w & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));

  int quantum[4];
  size_t n = 0;             // characters in the current quantum
  size_t quantumStart = 0;  // input offset of its first character
  bool ended = false;       // padding seen: only line breaks may follow
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return illegalAt(i);
    if (n == 0) quantumStart = i;
    if (c == '=') {
      // Padding completes a quantum of two or three characters: "xx==" or
      // "xxx=".
      if (n < 2) return illegalAt(i);
      if (n == 2) {
        size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j == text.size() || text[j] != '=') return illegalAt(j == text.size() ? i : j);
        i = j;
      }
      const unsigned v = (unsigned(quantum[0]) << 18) | (unsigned(quantum[1]) << 12) |
                         (n == 3 ? unsigned(quantum[2]) << 6 : 0u);
      out.push_back(static_cast<char>(v >> 16));
      if (n == 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      n = 0;
      ended = true;
      continue;
    }
    const int v = base64Value(c);
    if (v < 0) return illegalAt(i);
    quantum[n++] = v;
    if (n == 4) {
      const unsigned w = (unsigned(quantum[0]) << 18) | (unsigned(quantum[1]) << 12) |
                         (unsigned(quantum[2]) << 6) | unsigned(quantum[3]);
      out.push_back(static_cast<char>(w >> 16));
      out.push_back(static_cast<char>((w >> 8) & 0xFF));
      out.push_back(static_cast<char>(w & 0xFF));
      n = 0;
    }
  }
  // An unpadded tail is refused: the key must be written with its "=".
  if (n != 0) return illegalAt(quantumStart);
  return out;
}

}  // namespace wendrel
