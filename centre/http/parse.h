// Parsing one HTTP/1.1 request held whole in memory, with the parser the
// server reads connections with: for recorded requests, tools and fuzzing,
// where there is no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::http {

// One request as it arrived: the head as the parser split it and the whole
// body, chunked framing removed.
struct ParsedRequest {
  std::string method;
  std::string target;         // as received
  unsigned version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
  // In the order received, a repeated name moved up behind its first
  // field (the parser keeps them so; the server's requests have it too).
  Headers headers;
  int64_t contentLength = 0;  // as declared; -1 when chunked, 0 without a body
  std::string body;
  bool keepAlive = true;  // whether the connection may carry another request
  size_t size = 0;        // bytes of the input this request took
};

// Parses the first request in bytes, head and body; bytes after it (a
// pipelined request) are left alone, see size. Fails with kind Invalid on a
// malformed request, on a head larger than maxHeaderBytes, and on input that
// ends before the request does. The version is not judged here: the server
// answers 505 to any but HTTP/1.x.
Result<ParsedRequest> ParseRequest(std::string_view bytes, size_t maxHeaderBytes = 1 << 20);

// The request a handler sees for p, built by Request::Make as the server
// builds it (so it fails where the server answers 400); its body reads
// p.body.
Result<Request> MakeRequest(ParsedRequest p);

}  // namespace wendrel::http
