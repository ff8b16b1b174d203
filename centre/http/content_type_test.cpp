#include "centre/http/content_type.h"

#include <gtest/gtest.h>

namespace wendrel::http {
namespace {

using namespace std::string_literals;

TEST(ContentType, ByExtension) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.webmanifest", "application/manifest+json"},
      {"logo.png", "image/png"},
      {"icon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"server.iso", "application/x-iso9660-image"},
      {"setup.exe", "application/x-msdos-program"},
      {"join.ps1", "text/plain; charset=utf-8"},
      {"agent.msi", "application/x-msi"},
      {"inventory.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"dump.tar.gz", "application/gzip"},
      {"dump.tar", "application/x-tar"},
      {"WIN.ISO", "application/x-iso9660-image"},  // letter case ignored
      {"App.Js", "text/javascript; charset=utf-8"},
      {"README", ""},
      {"archive.unknownext", ""},
      {"dir.d/file", ""},  // the dot is in a folder name
      {"trailing.", ""},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.want) << c.name;
}

TEST(ContentType, Sniffing) {
  struct Case {
    std::string label;
    std::string data;
    std::string want;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><html>", html},
      {"html lower case after blanks", " \t\r\n<html><body>", html},
      {"html tag then blank", "<p class=x>", html},
      {"comment", "<!-- x -->", html},
      {"a tag needs its end", "<abbr>x</abbr>", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be mark", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le mark", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 mark", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\x00"s, "image/gif"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"riff of another kind", "RIFF\x10\x20\x30\x40XXXX\x01"s, "application/octet-stream"},
      {"mp4", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp41"s, "video/mp4"},
      {"ftyp without mp4 brand", "\x00\x00\x00\x10" "ftypqt  \x00\x00\x02\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      {"wasm", "\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"text with escape and form feed", "a\x1B[0m\x0C", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01"s, "application/octet-stream"},
      {"NUL byte", "abc\x00"s, "application/octet-stream"},
      // Only the first 512 bytes count: a binary byte after them does not.
      {"binary past the window", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.label;
}

}  // namespace
}  // namespace wendrel::http
