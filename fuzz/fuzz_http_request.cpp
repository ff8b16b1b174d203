// One HTTP/1.1 request as raw bytes through what the server does before a
// handler runs: Beast's parser, the request's target, path and query
// decoding, and the router holding the REST server's whole route table.
// The outcome is a refusal, the router's own reply (301, 400, 404, 405) or
// a matched route, whose wildcard values are checked against the path
// rather than its handler run: handlers change the store, and one input
// must not leave state for the next.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "centre/http/http.h"
#include "centre/http/httptest.h"
#include "centre/http/parse.h"
#include "centre/http/router.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"

namespace {

using namespace wendrel;

[[noreturn]] void Die(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_http_request: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The REST route table, built once: the server and the store its handlers
// would use stay untouched by the inputs.
const http::Router& Routes() {
  static store::Memory st;
  static std::unique_ptr<rest::Server> server = rest::NewServer(st, Logger::Discard());
  static std::unique_ptr<http::Router> router = [] {
    auto made = server->Routes();
    if (!made) Die("REST route table refused", made.error().message());
    return std::move(*made);
  }();
  return *router;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// A matched route must fit the path segment by segment: literals equal to
// the decoded segment, wildcards capturing it whole and non-empty.
void CheckRoute(const http::Router::Match& m, http::Request& r) {
  if (!m.handler) Die("route without a handler", m.pattern);
  if (m.pattern == "/") {
    if (!m.values.empty()) Die("catch-all route with wildcard values", r.rawPath());
    return;
  }
  auto pattern = Segments(m.pattern);
  auto raw = Segments(r.rawPath());
  if (pattern.size() != raw.size()) Die("route of another length", std::string(m.pattern) + " " + r.rawPath());
  size_t k = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    auto seg = http::PathUnescape(raw[i]);
    if (!seg) Die("matched a path with a bad escape", r.rawPath());
    std::string_view p = pattern[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (k >= m.values.size()) Die("wildcard without a value", m.pattern);
      const auto& [name, value] = m.values[k++];
      if (name != p.substr(1, p.size() - 2) || value != *seg || value.empty()) {
        Die("wildcard value is not its segment", std::string(m.pattern) + " " + r.rawPath());
      }
      r.setPathValue(name, value);
      if (r.pathValue(name) != value) Die("path value lost", name);
    } else {
      auto literal = http::PathUnescape(p);
      if (!literal || *literal != *seg) {
        Die("literal segment differs", std::string(m.pattern) + " " + r.rawPath());
      }
    }
  }
  if (k != m.values.size()) Die("values beyond the pattern's wildcards", m.pattern);
}

void CheckReply(const http::Router& router, http::Request& r, int want) {
  http::httptest::Recorder w(r);
  router.Serve(w, r);
  if (w.code() != want) Die("router answered " + std::to_string(w.code()), r.target());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const http::Router& router = Routes();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto parsed = http::ParseRequest(in);
  if (!parsed) {
    if (!parsed.error().Is(ErrorKind::Invalid)) Die("refusal of another kind", parsed.error().message());
    return 0;
  }
  if (parsed->size > in.size()) Die("request longer than its input", "");
  // The server answers these itself: 505, and OPTIONS * (or 400).
  if (parsed->version < 10 || parsed->version > 19 || parsed->target == "*") return 0;

  auto req = http::MakeRequest(std::move(*parsed));
  if (!req) {
    if (!req.error().Is(ErrorKind::Invalid)) Die("refusal of another kind", req.error().message());
    return 0;
  }
  http::Request& r = *req;
  (void)r.query("name");
  (void)r.queryValues("tag");
  auto body = r.readBody(1 << 20);
  if (!body) Die("in-memory body unreadable", body.error().message());

  auto m = router.Find(r.method(), r.rawPath(), r.rawQuery());
  using Kind = http::Router::Match::Kind;
  switch (m.kind) {
    case Kind::Route:
      CheckRoute(m, r);
      break;
    case Kind::Redirect: {
      std::string_view loc = m.location;
      std::string_view path = loc.substr(0, loc.find('?'));
      if (path.empty() || path.front() != '/') Die("redirect to a path not from the root", loc);
      auto again = router.Find(r.method(), path);
      if (again.kind == Kind::Redirect || again.kind == Kind::BadRequest) {
        Die("redirect to a path that is not clean", std::string(r.rawPath()) + " -> " + m.location);
      }
      CheckReply(router, r, 301);
      break;
    }
    case Kind::BadRequest:
      CheckReply(router, r, 400);
      break;
    case Kind::MethodNotAllowed:
      if (m.allow.empty()) Die("405 without methods", r.rawPath());
      CheckReply(router, r, 405);
      break;
    case Kind::NotFound:
      CheckReply(router, r, 404);
      break;
  }
  return 0;
}
