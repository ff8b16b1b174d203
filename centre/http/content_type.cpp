#include "centre/http/content_type.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace wendrel::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct Ext {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension.
constexpr Ext kExtensions[] = {
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"exe", "application/x-msdos-program"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"msi", "application/x-msi"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ps1", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};
static_assert(std::is_sorted(std::begin(kExtensions), std::end(kExtensions),
                             [](const Ext& a, const Ext& b) { return a.ext < b.ext; }));

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A byte no text file holds: the standard's "binary data bytes".
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A leading pattern; mask holds 0xFF where the data must equal the pattern
// and 0x00 where any byte goes (the pattern holds 0x00 there).
struct Masked {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

bool matches(std::string_view data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    unsigned char mask = m.mask.empty() ? 0xff : static_cast<unsigned char>(m.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// In the standard's order; the first match wins.
constexpr Masked kSignatures[] = {
    {"%PDF-", {}, "application/pdf"},
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF", {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Checked after the MP4 box, in the standard's order.
constexpr Masked kLaterSignatures[] = {
    {"\x1A\x45\xDF\xA3", {}, "video/webm"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

// The HTML openings, each to be followed by a blank or ">"; letters match
// in either case.
constexpr std::string_view kHTML[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",  "<BR", "<P",  "<!--",
};

bool isHTML(std::string_view data) {
  for (std::string_view sig : kHTML) {
    if (data.size() < sig.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < sig.size() && same; ++i) same = lower(data[i]) == lower(sig[i]);
    if (same && (data[sig.size()] == ' ' || data[sig.size()] == '>')) return true;
  }
  return false;
}

uint32_t bigEndian32(std::string_view d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
}

// An ISO media file whose "ftyp" box names an mp4 brand.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = bigEndian32(data);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  auto it = std::lower_bound(std::begin(kExtensions), std::end(kExtensions), ext,
                             [](const Ext& e, const std::string& x) { return e.ext < x; });
  if (it == std::end(kExtensions) || it->ext != ext) return {};
  return it->type;
}

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view text = data.substr(first);
  if (isHTML(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Masked& m : kSignatures) {
    if (matches(data, m)) return m.type;
  }
  if (isMP4(data)) return "video/mp4";
  for (const Masked& m : kLaterSignatures) {
    if (matches(data, m)) return m.type;
  }
  if (std::none_of(data.begin(), data.end(),
                   [](char c) { return isBinary(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace wendrel::http
