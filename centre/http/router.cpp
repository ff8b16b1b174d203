/*
 * Maps a method and path to a handler through a tree with one level per path segment. Handle
 * checks a pattern and adds its route at the node where it ends. Find splits and decodes a path,
 * walks the tree, and falls back on the "/" routes in catchAll_. Serve acts on the result by
 * calling the handler or by writing a redirect or an error. Nothing here locks, so registration
 * must not run alongside serving.
 */
#include "centre/http/router.h"

#include <algorithm>
#include <set>

namespace wendrel::http {

struct Router::Route {
  std::string method;
  std::string name;
  std::string pattern;
  std::vector<std::string> wildcards;  // names, in path order
  Handler handler;
};

// One segment position of the pattern tree. Literal children are keyed by
// their decoded text; all wildcards in one position share one child, their
// names live with the routes.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wildcard;
  std::vector<Route> routes;  // patterns ending here, one per method
};

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isWildcardNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The views point into path, so its characters must outlive the result.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // path starts with "/"; "/" gives one empty segment, "/a/" gives "a", "".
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

// An exact method wins wherever it stands in the list. A GET route is only remembered, and answers
// HEAD when no HEAD route is found; other methods give null.
template <class RouteT>
const RouteT* routeFor(const std::vector<RouteT>& routes, std::string_view method) {
  const RouteT* get = nullptr;
  for (const auto& r : routes) {
    if (r.method == method) return &r;
    if (r.method == "GET") get = &r;
  }
  return method == "HEAD" ? get : nullptr;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because bytes from 0x80 up would read as negative where char is signed. 0xC3 splits
  // into 12 and 3, giving "%C3".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

Status Router::Handle(std::string_view method, std::string_view pattern, std::string name,
                      Handler handler) {
  auto bad = [&](std::string_view why) {
    return Fail(
        "http: route " + std::string(method) + " " + std::string(pattern) + ": " + std::string(why),
        ErrorKind::Invalid);
  };
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
    return bad("invalid method");
  }
  if (!handler) return bad("no handler");
  if (pattern.empty() || pattern.front() != '/') return bad("pattern must begin with \"/\"");

  Route route{std::string(method), std::move(name), std::string(pattern), {}, std::move(handler)};
  // "/" is kept out of the tree: it answers any clean path for which the tree has no route under
  // that method.
  if (pattern == "/") {
    for (const auto& r : catchAll_) {
      if (r.method == method) return bad("already registered");
    }
    catchAll_.push_back(std::move(route));
    return Ok();
  }

  Node* node = root_.get();
  auto segs = splitSegments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    bool last = i + 1 == segs.size();
    // Only the last segment may be empty: "/a/" ends in a literal "" child, which keeps it
    // distinct from "/a".
    if (seg.empty() && !last) return bad("empty segment");
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view wname = seg.substr(1, seg.size() - 2);
      if (wname.empty() || !std::all_of(wname.begin(), wname.end(), isWildcardNameChar)) {
        return bad("invalid wildcard name");
      }
      if (std::find(route.wildcards.begin(), route.wildcards.end(), wname) !=
          route.wildcards.end()) {
        return bad("wildcard name used twice");
      }
      route.wildcards.emplace_back(wname);
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
      continue;
    }
    if (seg.find_first_of("{}") != std::string_view::npos) {
      return bad("a wildcard must be a whole segment");
    }
    auto literal = PathUnescape(seg);
    if (!literal) return bad(literal.error().message());
    // Find redirects paths with dot segments before it matches, so such a pattern could never be
    // reached.
    if (*literal == "." || *literal == "..") return bad("dot segment");
    auto it = node->literal.find(*literal);
    if (it == node->literal.end()) {
      it = node->literal.emplace(std::move(*literal), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  // Wildcard names do not tell routes apart: GET /a/{x} and GET /a/{y} end at the same node and
  // conflict. Nodes created by a registration that fails stay behind, but without routes they
  // match nothing.
  for (const auto& r : node->routes) {
    if (r.method == method) return bad("conflicts with " + r.pattern);
  }
  node->routes.push_back(std::move(route));
  return Ok();
}

namespace {

// Depth-first, literal before wildcard: the first complete match is the most
// specific one.
template <class NodeT, class RouteT>
const RouteT* matchTree(const NodeT& node, const std::vector<std::string>& segs, size_t i,
                        std::string_view method, std::vector<size_t>& captured) {
  // The method is part of the match: with POST /a/b and GET /a/{x}, a GET for /a/b fails at the
  // literal b, backs up and takes the wildcard, leaving index 1 in captured.
  if (i == segs.size()) return routeFor(node.routes, method);
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    if (auto* r = matchTree<NodeT, RouteT>(*it->second, segs, i + 1, method, captured)) return r;
  }
  // A wildcard needs text, so /a/{x} does not match "/a/".
  if (node.wildcard && !segs[i].empty()) {
    captured.push_back(i);
    if (auto* r = matchTree<NodeT, RouteT>(*node.wildcard, segs, i + 1, method, captured)) {
      return r;
    }
    captured.pop_back();
  }
  return nullptr;
}

// Every method some pattern matching the path is registered for.
template <class NodeT>
void collectMethods(const NodeT& node, const std::vector<std::string>& segs, size_t i,
                    std::set<std::string>& out) {
  // Both branches are followed, with no stop at a first match; the set drops duplicates and sorts
  // the names for the Allow header.
  if (i == segs.size()) {
    for (const auto& r : node.routes) out.insert(r.method);
    return;
  }
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    collectMethods(*it->second, segs, i + 1, out);
  }
  if (node.wildcard && !segs[i].empty()) collectMethods(*node.wildcard, segs, i + 1, out);
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view rawPath,
                           std::string_view rawQuery) const {
  Match m;
  if (rawPath.empty() || rawPath.front() != '/') {
    m.kind = Match::Kind::BadRequest;
    return m;
  }
  // Split before decoding, so an escaped slash stays inside its segment.
  auto raw = splitSegments(rawPath);
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  bool clean = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto dec = PathUnescape(raw[i]);
    if (!dec) {
      m.kind = Match::Kind::BadRequest;
      return m;
    }
    // An escaped dot is still a dot: "%2E%2E" must not slip a ".." past the
    // clean-path rule into a wildcard.
    if ((raw[i].empty() && i + 1 != raw.size()) || *dec == "." || *dec == "..") clean = false;
    segs.push_back(std::move(*dec));
  }

  // Decided before any route lookup, so an unclean path is redirected even if nothing matches it.
  // The location is rebuilt from raw segments to keep their escapes: "/a//b/../c" keeps a, skips
  // the empty segment, adds b, drops it at "..", then adds c, giving "/a/c". A ".." with nothing
  // kept is ignored.
  if (!clean) {
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i].empty() || segs[i] == ".") continue;
      if (segs[i] == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(raw[i]);
    }
    std::string loc = "/";
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) loc.push_back('/');
      loc.append(kept[i]);
    }
    // "/a/./" becomes "/a/", keeping its trailing slash; a result of "/" already has one.
    if (rawPath.back() == '/' && loc != "/") loc.push_back('/');
    if (!rawQuery.empty()) {
      loc.push_back('?');
      loc.append(rawQuery);
    }
    m.kind = Match::Kind::Redirect;
    m.location = std::move(loc);
    return m;
  }

  std::vector<size_t> captured;
  const Route* route = matchTree<Node, Route>(*root_, segs, 0, method, captured);
  if (!route) {
    captured.clear();
    route = routeFor(catchAll_, method);
  }
  if (route) {
    m.kind = Match::Kind::Route;
    m.name = route->name;
    m.pattern = route->pattern;
    // Points into a vector of routes, which a later Handle may reallocate, so a Match must be used
    // before more routes are added.
    m.handler = &route->handler;
    m.values.reserve(captured.size());
    // captured and wildcards are both in path order, so entry k of one names entry k of the other.
    for (size_t k = 0; k < captured.size(); ++k) {
      m.values.emplace_back(route->wildcards[k], std::move(segs[captured[k]]));
    }
    return m;
  }

  std::set<std::string> methods;
  collectMethods(*root_, segs, 0, methods);
  for (const auto& r : catchAll_) methods.insert(r.method);
  // Once a "/" route exists this cannot be empty, so a clean path without a route gets 405 rather
  // than 404.
  if (methods.empty()) {
    m.kind = Match::Kind::NotFound;
    return m;
  }
  // Follows routeFor, where a GET route also answers HEAD.
  if (methods.count("GET")) methods.insert("HEAD");
  for (const auto& s : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += s;
  }
  m.kind = Match::Kind::MethodNotAllowed;
  return m;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  Match m = Find(r.method(), r.rawPath(), r.rawQuery());
  switch (m.kind) {
    case Match::Kind::Route:
      for (auto& [k, v] : m.values) r.setPathValue(std::move(k), std::move(v));
      (*m.handler)(w, r);
      return;
    case Match::Kind::Redirect: {
      Headers& h = w.header();
      // Read before Content-Type is set below; read later, it would be true for each GET and the
      // body would be dropped. A type already set by the caller suppresses both the default type
      // and the body.
      bool hadType = h.has("Content-Type");
      std::string loc = hexEscapeNonASCII(m.location);
      h.set("Location", loc);
      if (!hadType && (r.method() == "GET" || r.method() == "HEAD")) {
        h.set("Content-Type", "text/html; charset=utf-8");
      }
      w.writeHeader(301);
      if (!hadType && r.method() == "GET") {
        (void)w.write("<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
    case Match::Kind::BadRequest:
      TextError(w, "400 Bad Request", 400);
      return;
    case Match::Kind::MethodNotAllowed:
      w.header().set("Allow", m.allow);
      TextError(w, "Method Not Allowed", 405);
      return;
    case Match::Kind::NotFound:
      TextError(w, "404 page not found", 404);
      return;
  }
}

}  // namespace wendrel::http
