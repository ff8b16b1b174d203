// Beast's request parser over a buffer: the parser only, none of Asio's
// sockets, so this file stays cheap beside server.cpp.
#include "centre/http/parse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace wendrel::http {

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::unexpected<Error> refuse(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return Fail("http: request head too large", ErrorKind::Invalid);
  }
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::body_limit) {
    // The body limit is the input's own length: a longer declared body is
    // one the input cut short.
    return Fail("http: unexpected EOF in request", ErrorKind::Invalid);
  }
  return Fail("http: malformed request: " + ec.message(), ErrorKind::Invalid);
}

}  // namespace

Result<ParsedRequest> ParseRequest(std::string_view bytes, size_t maxHeaderBytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The string body reserves the declared length up front: bound it by what
  // the input can hold, so a huge Content-Length costs nothing.
  parser.body_limit(bytes.size());
  parser.eager(true);

  size_t used = 0;
  while (!parser.is_done()) {
    error_code ec;
    size_t n = parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != bhttp::error::need_more) return refuse(ec);
    if (n == 0 && !parser.is_done()) {
      // Everything left was offered and none of it taken: the input ends
      // inside the request (or holds none at all, which put_eof must not
      // be told).
      if (!parser.got_some()) return refuse(bhttp::error::end_of_stream);
      parser.put_eof(ec);
      if (ec) return refuse(ec);
      if (!parser.is_done()) return refuse(bhttp::error::partial_message);
    }
  }

  auto& msg = parser.get();
  ParsedRequest p;
  p.method = std::string(msg.method_string());
  p.target = std::string(msg.target());
  p.version = msg.version();
  for (const auto& f : msg) p.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (parser.chunked()) {
    p.contentLength = -1;
  } else if (auto cl = parser.content_length()) {
    p.contentLength = static_cast<int64_t>(
        std::min<std::uint64_t>(*cl, static_cast<std::uint64_t>(INT64_MAX)));
  }
  p.keepAlive = parser.keep_alive();
  p.body = std::move(msg.body());
  p.size = used;
  return p;
}

Result<Request> MakeRequest(ParsedRequest p) {
  return Request::Make(std::move(p.method), std::move(p.target), std::move(p.headers),
                       p.contentLength, std::make_unique<StringBody>(std::move(p.body)));
}

}  // namespace wendrel::http
