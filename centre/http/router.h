// The router: picks a handler by method and path pattern.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::http {

// Maps (method, path pattern) to handlers.
//
// A pattern is "/" followed by segments separated by "/": a literal segment
// matches itself, a wildcard "{name}" matches exactly one non-empty segment
// and hands its text to the handler as pathValue(name). Paths match exactly,
// so a trailing slash is significant. The one exception is the pattern "/",
// which matches every path and is taken only when no other pattern of its
// method matches.
//
// Matching splits the raw (escaped) path at "/" and decodes each segment
// before comparing or capturing, so "%2F" stays inside one value. Among the
// patterns that match, a literal segment beats a wildcard in the same place
// (the leftmost difference decides). A GET route also serves HEAD unless a
// HEAD route of the same pattern exists.
//
// The router answers by itself:
//  - 301 to the clean form of a path holding an empty, "." or ".." segment
//    (escaped dots count), query kept; such a path is never served;
//  - 400 to a path with a bad percent escape;
//  - 405 "Method Not Allowed" with an Allow header listing, sorted, the
//    methods whose patterns match the path (HEAD added beside GET), when no
//    pattern of the request's method does;
//  - 404 only when no pattern of any method matches, which a "GET /" route
//    rules out.
//
// Register every route before serving: Handle is not safe to call while
// requests are served; Serve and Find are safe from any number of threads.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers handler for method and pattern. name identifies the handler in
  // tests and diagnostics. Fails on a malformed method or pattern, and on a
  // pattern of the same shape (wildcard names aside) already registered for
  // the method.
  Status Handle(std::string_view method, std::string_view pattern, std::string name,
                Handler handler);

  // Serves a request: runs the matched handler with its wildcard values set
  // on the request, or answers 301, 400, 404 or 405 itself.
  void Serve(ResponseWriter& w, Request& r) const;

  // The outcome of matching one request.
  struct Match {
    enum class Kind { Route, Redirect, BadRequest, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    // Route: the handler's name and its pattern as registered; both live as
    // long as the router.
    std::string_view name;
    std::string_view pattern;
    const Handler* handler = nullptr;                         // Route
    std::vector<std::pair<std::string, std::string>> values;  // Route: wildcard values
    std::string location;                                     // Redirect: clean path and query
    std::string allow;  // MethodNotAllowed: the Allow header's value
  };
  // Matches method and the raw (escaped) path; rawQuery only goes into a
  // redirect's location.
  Match Find(std::string_view method, std::string_view rawPath,
             std::string_view rawQuery = {}) const;

 private:
  struct Node;
  struct Route;
  std::unique_ptr<Node> root_;
  std::vector<Route> catchAll_;  // routes of the pattern "/"
};

}  // namespace wendrel::http
