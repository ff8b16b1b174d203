#include "base/base64.h"

#include <fmt/format.h>

namespace wendrel {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> illegalAt(size_t pos) {
  return Fail(fmt::format("illegal base64 data at input byte {}", pos), ErrorKind::Invalid);
}

}  // namespace

std::string EncodeStdBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}


Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quantum[4];
  size_t n = 0;             // characters in the current quantum
  size_t quantumStart = 0;  // input offset of its first character
  bool ended = false;       // padding seen: only line breaks may follow
  for (size_t i = 0; i < text.size(); ++i) {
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
