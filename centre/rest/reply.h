// The reply helpers every REST handler answers through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/types/library.h"
#include "base/json.h"
#include "centre/http/http.h"

namespace wendrel::rest {

// Sends body (one complete JSON text) as the reply: Content-Type
// "application/json", the status, body and one "\n". A failed write is
// ignored: the client has gone and nobody else is waiting for the reply.
void writeJSONText(http::ResponseWriter& w, int status, std::string body);

// Answers status with value as compact JSON: "<", ">" and "&" escaped, map
// keys in ascending order, one trailing newline.
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  std::string body;
  json::EncodeTo(body, value);
  writeJSONText(w, status, std::move(body));
}

// Answers status with {"error": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

// The most a small JSON body (a sign-in, an action on one object) may hold.
inline constexpr size_t kSmallBodyLimit = 64 << 10;

// Reads a JSON body of at most limit bytes leniently into v; a body that
// cannot be read or decoded answers 400 with prefix and the reason, and
// gives false.
template <class T>
bool decodeSmallBody(http::ResponseWriter& w, http::Request& r, T& v,
                     std::string_view prefix = "invalid body: ", size_t limit = kSmallBodyLimit) {
  auto body = r.readBody(limit);
  if (!body) {
    writeError(w, 400, std::string(prefix) + body.error().message());
    return false;
  }
  if (auto dec = json::Decode(*body, v); !dec) {
    writeError(w, 400, std::string(prefix) + dec.error().message());
    return false;
  }
  return true;
}

// The most a body holding a whole request or record may hold.
inline constexpr size_t kBodyLimit = 1 << 20;

// Reads a body of at most limit bytes and decodes it strictly into v:
// members v does not define are refused, and text after the first value
// is not read, as with a stream decoder. A body that cannot be read or
// decoded answers 400 "<what>: <cause>" and gives false.
template <class T>
bool decodeStrictBody(http::ResponseWriter& w, http::Request& r, std::string_view what, T& v,
                      size_t limit = kBodyLimit) {
  auto body = r.readBody(limit);
  if (!body) {
    writeError(w, 400, std::string(what) + ": " + body.error().message());
    return false;
  }
  if (auto dec = json::DecodeStrict(*body, v, /*allowTrailing=*/true); !dec) {
    writeError(w, 400, std::string(what) + ": " + dec.error().message());
    return false;
  }
  return true;
}

// A copy of job whose parameters carry no credential; every reply holding a
// job passes through this first.
types::Job redactJob(const types::Job& job);

}  // namespace wendrel::rest
