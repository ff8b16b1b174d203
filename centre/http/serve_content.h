// Serving one file's content with everything a download needs: its type,
// conditional requests, byte ranges and HEAD. The web UI's embedded files,
// installers and ISO images all go out through it.
#pragma once

#include <string_view>

#include "base/time.h"
#include "centre/http/http.h"

namespace wendrel::http {

// What ServeContent serves: bytes in memory, or an open file read in place
// (never whole: an ISO is gigabytes).
class ContentSource {
 public:
  // Bytes that stay valid until ServeContent returns (embedded files).
  static ContentSource Bytes(std::string_view bytes) { return ContentSource(bytes, -1); }
  // A regular file open for reading. It is read with pread, so its offset
  // is left alone; its size is taken when serving starts. The caller keeps
  // it open until ServeContent returns and closes it afterwards.
  static ContentSource File(int fd) { return ContentSource({}, fd); }

  bool isFile() const { return fd_ >= 0; }
  std::string_view bytes() const { return bytes_; }
  int fd() const { return fd_; }

 private:
  ContentSource(std::string_view bytes, int fd) : bytes_(bytes), fd_(fd) {}
  std::string_view bytes_;
  int fd_;
};

// Answers r with source's content, as the standard content server of an
// HTTP stack does:
//  - Content-Type: left as the caller set it; else by name's extension;
//    else judged from the first 512 bytes (DetectContentType).
//  - Last-Modified from modTime unless it is the zero time; If-Modified-
//    Since gives 304 and If-Unmodified-Since 412 against it (to the second).
//  - If-Match, If-None-Match and If-Range compare with the ETag the caller
//    set on w before the call (there is none by default): If-Match failing
//    gives 412, If-None-Match matching gives 304 to GET and HEAD, 412 to
//    other methods.
//  - Accept-Ranges: bytes always. A Range of GET or HEAD with one
//    satisfiable range gives 206 with Content-Range; with several, 206 as
//    multipart/byteranges; with none satisfiable, 416 with "Content-Range:
//    bytes */SIZE". A malformed Range, or ranges larger together than the
//    content, are ignored: 200 with the whole body.
//  - Content-Length always; HEAD gets the same header fields and no body.
// The body is written through w in pieces as it is read. A file that fails
// to read midway ends the body short, which the server answers by closing
// the connection, so the client never takes a truncated body as whole.
void ServeContent(Request& r, ResponseWriter& w, std::string_view name, Time modTime,
                  const ContentSource& source);

}  // namespace wendrel::http
