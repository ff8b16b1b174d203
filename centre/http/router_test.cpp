/*
 * Exercises the router in two ways: straight through Find, where the outcome for a method and a
 * raw path is compared field by field, and through Serve, where a recorded reply shows status,
 * headers and body as a client gets them. The sample routes use handlers that echo their own name
 * and captured values, so a reply body tells which route ran. Each test builds its own router, so
 * no routes leak from one test to another. Registration comes before the first lookup throughout,
 * as the router requires.
 */
#include "centre/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/http/httptest.h"

namespace wendrel::http {
namespace {

using Kind = Router::Match::Kind;
using Values = std::vector<std::pair<std::string, std::string>>;

// A handler that answers with its own name and the wildcard values it got,
// so a test sees which route served a request.
Handler named(std::string name) {
  // The name is captured by value because the handler is stored in the router and runs long after
  // this call has returned.
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    // Only these wildcard names are looked up, in this order. A route added with another wildcard
    // name would still match, but its value would not show in the body. For "/api/v1/hosts/a%2Fb"
    // the result is "getHost name=a/b".
    for (const char* k : {"name", "id", "x", "y", "w"}) {
      if (auto v = r.pathValue(k); !v.empty()) body += std::string(" ") + k + "=" + v;
    }
    (void)w.write(body);
  };
}

// A route table shaped like the centre's: a catch-all GET, literal and
// wildcard neighbours, one handler on two patterns.
std::unique_ptr<Router> sampleRouter() {
  // Router can be neither copied nor moved, so the filled table is handed out by pointer.
  auto r = std::make_unique<Router>();
  struct Row {
    const char* method;
    const char* pattern;
    const char* name;
  };
  // Several rows overlap on purpose. "/a/{x}/c" and "/a/b/{y}" both match "/a/b/c", and
  // "/p/lit/other" enters the literal branch of "/p/lit/end" before it has to fall back to
  // "/p/{w}/other". Two rows share the name "onboard", so only the captured values tell them
  // apart.
  const Row rows[] = {
      {"GET", "/", "ui"},
      {"GET", "/healthz", "health"},
      {"GET", "/api/v1/hosts", "listHosts"},
      {"GET", "/api/v1/hosts/{name}", "getHost"},
      {"PUT", "/api/v1/hosts/{name}", "putHost"},
      {"DELETE", "/api/v1/hosts/{name}", "deleteHost"},
      {"POST", "/api/v1/hosts/onboard", "onboard"},
      {"POST", "/api/v1/hosts/{name}/onboard", "onboard"},
      {"GET", "/api/v1/jobs/{id}", "getJob"},
      {"GET", "/api/v1/isos/{name}", "getISO"},
      {"GET", "/api/v1/backup/config.json", "configBackup"},
      {"GET", "/a/{x}/c", "axc"},
      {"GET", "/a/b/{y}", "aby"},
      {"GET", "/p/lit/end", "litEnd"},
      {"GET", "/p/{w}/other", "wOther"},
      {"GET", "/both", "bothGet"},
      {"HEAD", "/both", "bothHead"},
      {"GET", "/dir/", "dirSlash"},
  };
  for (const auto& row : rows) {
    auto s = r->Handle(row.method, row.pattern, row.name, named(row.name));
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns one. The streamed text is evaluated only on failure, so error() is not asked of
    // a successful status.
    EXPECT_TRUE(s) << row.method << " " << row.pattern << ": " << s.error().message();
  }
  return r;
}

// One request to Find and the outcome it must give. A row that sets query must also spell out
// values, since the fields are filled in order.
struct MatchCase {
  const char* method;
  const char* path;
  Kind kind;
  const char* name;  // Route: handler name; 405: Allow; redirect: location
  // Compared as a whole vector, so the default also asserts that a literal route captured nothing.
  Values values = {};
  // Passed without the "?", which the expected redirect location then contains.
  const char* query = "";
};

// The sample's "GET /" shapes many of these results: an unmatched GET or HEAD lands on "ui", and
// other methods get at least "GET, HEAD" in Allow instead of a 404. For PUT on
// "/api/v1/hosts/h1/onboard" the wildcard route adds POST, which gives "GET, HEAD, POST".
const MatchCase kMatchCases[] = {
    // A literal beats a wildcard; the method decides between them.
    MatchCase{"GET", "/api/v1/hosts/onboard", Kind::Route, "getHost", {{"name", "onboard"}}},
    MatchCase{"POST", "/api/v1/hosts/onboard", Kind::Route, "onboard"},
    MatchCase{"POST", "/api/v1/hosts/h1/onboard", Kind::Route, "onboard", {{"name", "h1"}}},
    MatchCase{"PUT", "/api/v1/hosts/onboard", Kind::Route, "putHost", {{"name", "onboard"}}},
    MatchCase{"DELETE", "/api/v1/hosts/onboard", Kind::Route, "deleteHost", {{"name", "onboard"}}},
    // The leftmost difference decides; a dead-end literal backtracks.
    MatchCase{"GET", "/a/b/c", Kind::Route, "aby", {{"y", "c"}}},
    MatchCase{"GET", "/a/z/c", Kind::Route, "axc", {{"x", "z"}}},
    MatchCase{"GET", "/p/lit/end", Kind::Route, "litEnd"},
    MatchCase{"GET", "/p/lit/other", Kind::Route, "wOther", {{"w", "lit"}}},
    // GET serves HEAD; an explicit HEAD route wins for HEAD.
    MatchCase{"HEAD", "/healthz", Kind::Route, "health"},
    MatchCase{"HEAD", "/api/v1/hosts/h1", Kind::Route, "getHost", {{"name", "h1"}}},
    MatchCase{"HEAD", "/both", Kind::Route, "bothHead"},
    MatchCase{"GET", "/both", Kind::Route, "bothGet"},
    // Exact paths: a trailing slash is another path, caught by GET /.
    MatchCase{"GET", "/api/v1/hosts", Kind::Route, "listHosts"},
    MatchCase{"GET", "/api/v1/hosts/", Kind::Route, "ui"},
    MatchCase{"HEAD", "/api/v1/hosts/", Kind::Route, "ui"},
    MatchCase{"GET", "/dir/", Kind::Route, "dirSlash"}, MatchCase{"GET", "/dir", Kind::Route, "ui"},
    MatchCase{"GET", "/healthz/", Kind::Route, "ui"},
    MatchCase{"GET", "/api/v1/jobs/", Kind::Route, "ui"}, MatchCase{"GET", "/", Kind::Route, "ui"},
    MatchCase{"GET", "/api/v1/nothing/here", Kind::Route, "ui"},
    // Segments are decoded after the split: %2F stays in one value.
    MatchCase{"GET", "/api/v1/hosts/a%2Fb", Kind::Route, "getHost", {{"name", "a/b"}}},
    MatchCase{"GET", "/api/v1/hosts/a%20b", Kind::Route, "getHost", {{"name", "a b"}}},
    MatchCase{"GET", "/api/v1/hosts/a+b", Kind::Route, "getHost", {{"name", "a+b"}}},
    MatchCase{"GET", "/api/v1/host%73", Kind::Route, "listHosts"},
    MatchCase{"GET", "/api/v1/hosts%2Fh1", Kind::Route, "ui"},
    // Bad escapes.
    MatchCase{"GET", "/api/v1/hosts/%zz", Kind::BadRequest, ""},
    MatchCase{"GET", "/api/v1/hosts/ab%2", Kind::BadRequest, ""},
    MatchCase{"GET", "/api/v1/hosts/ab%", Kind::BadRequest, ""},
    MatchCase{"POST", "/%G0", Kind::BadRequest, ""},
    // 405 with the matching methods, HEAD beside GET.
    MatchCase{"POST", "/api/v1/hosts", Kind::MethodNotAllowed, "GET, HEAD"},
    MatchCase{"PATCH", "/api/v1/hosts/h1", Kind::MethodNotAllowed, "DELETE, GET, HEAD, PUT"},
    MatchCase{"DELETE", "/api/v1/jobs/abc", Kind::MethodNotAllowed, "GET, HEAD"},
    MatchCase{"PUT", "/no/such/path", Kind::MethodNotAllowed, "GET, HEAD"},
    MatchCase{"OPTIONS", "/healthz", Kind::MethodNotAllowed, "GET, HEAD"},
    MatchCase{"GET", "/api/v1/hosts/h1/onboard", Kind::Route, "ui"},
    MatchCase{"PUT", "/api/v1/hosts/h1/onboard", Kind::MethodNotAllowed, "GET, HEAD, POST"},
    MatchCase{"PUT", "/both", Kind::MethodNotAllowed, "GET, HEAD"},
    // Unclean paths redirect to the clean form, query kept.
    MatchCase{"GET", "/api/v1/isos/../backup/config.json", Kind::Redirect,
              "/api/v1/backup/config.json"},
    MatchCase{"GET", "/api/v1//hosts", Kind::Redirect, "/api/v1/hosts"},
    MatchCase{"POST", "/api/v1//hosts", Kind::Redirect, "/api/v1/hosts"},
    MatchCase{"GET", "/a/./b", Kind::Redirect, "/a/b"},
    MatchCase{"GET", "/a/b/../", Kind::Redirect, "/a/"},
    MatchCase{"GET", "/a/b/..", Kind::Redirect, "/a"},
    MatchCase{"GET", "/a/b/.", Kind::Redirect, "/a/b"},
    MatchCase{"GET", "/..", Kind::Redirect, "/"}, MatchCase{"GET", "/../..//", Kind::Redirect, "/"},
    MatchCase{"GET", "//", Kind::Redirect, "/"},
    MatchCase{"GET", "//evil.example/x", Kind::Redirect, "/evil.example/x"},
    MatchCase{"GET", "/api/v1/hosts//", Kind::Redirect, "/api/v1/hosts/"},
    MatchCase{"GET",
              "/api/v1//hosts",
              Kind::Redirect,
              "/api/v1/hosts?token=x&a=%20",
              {},
              "token=x&a=%20"},
    // Escaped dots are dots; other escapes stay as they came.
    MatchCase{"GET", "/api/v1/isos/%2E%2E/backup/config.json", Kind::Redirect,
              "/api/v1/backup/config.json"},
    MatchCase{"GET", "/x/%2e/a%2Fb//c", Kind::Redirect, "/x/a%2Fb/c"}};

TEST(HttpRouter, MatchTable) {
  auto router = sampleRouter();
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = router->Find(c.method, c.path, c.query);
    // The fields checked below have meaning only for their own kind, so a wrong kind ends the test
    // here.
    ASSERT_EQ(m.kind, c.kind);
    switch (c.kind) {
      case Kind::Route:
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.values, c.values);
        EXPECT_NE(m.handler, nullptr);
        break;
      case Kind::MethodNotAllowed:
        EXPECT_EQ(m.allow, c.name);
        break;
      case Kind::Redirect:
        EXPECT_EQ(m.location, c.name);
        break;
      // A bad request carries no further detail, so the kind compared above is the whole check.
      default:
        break;
    }
  }
}

// The sample table cannot produce NotFound, because its "GET /" matches any path. This router has
// a single POST route instead.
TEST(HttpRouter, NoCatchAllMeansNotFound) {
  Router r;
  ASSERT_TRUE(r.Handle("POST", "/only", "only", named("only")));
  EXPECT_EQ(r.Find("GET", "/other").kind, Kind::NotFound);
  EXPECT_EQ(r.Find("GET", "/only").kind, Kind::MethodNotAllowed);
  // HEAD is listed only beside GET, so a path known to POST alone gives just "POST".
  EXPECT_EQ(r.Find("GET", "/only").allow, "POST");
  auto rec = httptest::Do([&](ResponseWriter& w, Request& q) { r.Serve(w, q); }, "GET", "/x");
  EXPECT_EQ(rec.code(), 404);
}

// The two valid routes go in first because the rows "/a/{y}" and "/" are refused only as
// duplicates of them.
TEST(HttpRouter, RefusesBadRoutes) {
  Router r;
  ASSERT_TRUE(r.Handle("GET", "/", "ui", named("ui")));
  ASSERT_TRUE(r.Handle("GET", "/a/{x}", "ax", named("ax")));
  // The other rows are malformed by themselves: an empty or spaced method, a missing leading
  // slash, an empty or dot segment, an unnamed or repeated wildcard, braces sharing a segment with
  // text, a bad escape, or a hyphen in a wildcard name.
  struct Case {
    const char* method;
    const char* pattern;
  } bad[] = {
      {"", "/x"},          {"G T", "/x"},      {"GET", "x"},        {"GET", ""},
      {"GET", "/a//b"},    {"GET", "/a/{}"},   {"GET", "/a/{x}y"},  {"GET", "/a/b{x}"},
      {"GET", "/{x}/{x}"}, {"GET", "/a/../b"}, {"GET", "/a/./b"},   {"GET", "/a/%zz"},
      {"GET", "/a/{y}"},   {"GET", "/"},       {"GET", "/a/{x-y}"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(r.Handle(c.method, c.pattern, "bad", named("bad")))
        << c.method << " " << c.pattern;
  }
  // Method and pattern are fine here; the empty handler alone causes the refusal.
  EXPECT_FALSE(r.Handle("GET", "/b", "nohandler", Handler()));
  // The same shape under another method, or a HEAD beside a GET, is fine.
  EXPECT_TRUE(r.Handle("PUT", "/a/{y}", "put", named("put")));
  // The GET route already answers HEAD implicitly, yet this is no duplicate, since shapes are
  // compared within one method.
  EXPECT_TRUE(r.Handle("HEAD", "/a/{z}", "head", named("head")));
  EXPECT_TRUE(r.Handle("POST", "/", "postAll", named("postAll")));
  // Escaped literals match their decoded form.
  EXPECT_TRUE(r.Handle("GET", "/sp%20ace", "space", named("space")));
  // A failed match would show as "ui", because "GET /" is registered too.
  EXPECT_EQ(r.Find("GET", "/sp%20ace").name, "space");
}

TEST(HttpRouter, CatchAllOfAnotherMethodCountsForAllow) {
  Router r;
  ASSERT_TRUE(r.Handle("GET", "/", "ui", named("ui")));
  ASSERT_TRUE(r.Handle("POST", "/", "postAll", named("postAll")));
  ASSERT_TRUE(r.Handle("PUT", "/things/{id}", "put", named("put")));
  // The PUT route fits this path more closely, but POST has its own catch-all, so the request is
  // served and not answered with 405.
  EXPECT_EQ(r.Find("POST", "/things/1").name, "postAll");
  EXPECT_EQ(r.Find("DELETE", "/things/1").allow, "GET, HEAD, POST, PUT");
  // PUT drops out because its pattern needs "/things/" and one more segment.
  EXPECT_EQ(r.Find("DELETE", "/elsewhere").allow, "GET, HEAD, POST");
}

// The router's own replies, as a client gets them.
TEST(HttpRouter, Replies) {
  auto router = sampleRouter();
  Handler h = [&](ResponseWriter& w, Request& q) { router->Serve(w, q); };

  auto rec = httptest::Do(h, "GET", "/api/v1/hosts/a%2Fb");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "getHost name=a/b");

  // The GET route's handler runs and writes its name, but the reply to HEAD carries no body.
  rec = httptest::Do(h, "HEAD", "/api/v1/hosts/h1");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "");

  rec = httptest::Do(h, "PATCH", "/api/v1/hosts/h1");
  EXPECT_EQ(rec.code(), 405);
  EXPECT_EQ(rec.headers().get("Allow"), "DELETE, GET, HEAD, PUT");
  EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.body(), "Method Not Allowed\n");

  rec = httptest::Do(h, "GET", "/api/v1/isos/../backup/config.json?a=1");
  EXPECT_EQ(rec.code(), 301);
  EXPECT_EQ(rec.headers().get("Location"), "/api/v1/backup/config.json?a=1");
  EXPECT_THAT(rec.body(), ::testing::HasSubstr("/api/v1/backup/config.json?a=1"));

  // A literal POST route exists for the clean path, yet the doubled slash is redirected before any
  // handler runs. Unlike the GET redirect above, this one has an empty body.
  rec = httptest::Do(h, "POST", "/api/v1//hosts/onboard");
  EXPECT_EQ(rec.code(), 301);
  EXPECT_EQ(rec.headers().get("Location"), "/api/v1/hosts/onboard");
  EXPECT_EQ(rec.body(), "");

  // A bad escape never reaches the router: the request itself is refused.
  rec = httptest::Do(h, "GET", "/api/v1/hosts/%zz");
  EXPECT_EQ(rec.code(), 400);
}

// The redirect target is echoed in two places with different needs: unchanged in the Location
// header, HTML-escaped in the body.
TEST(HttpRouter, RedirectEscapesWhatItEchoes) {
  Router r;
  ASSERT_TRUE(r.Handle("GET", "/", "ui", named("ui")));
  auto rec = httptest::Do([&](ResponseWriter& w, Request& q) { r.Serve(w, q); }, "GET",
                          "/a//%3Cb%3E?q=\"'<x>");
  EXPECT_EQ(rec.code(), 301);
  EXPECT_EQ(rec.headers().get("Location"), "/a/%3Cb%3E?q=\"'<x>");
  // The query arrives with raw quotes and angle brackets, which would act as markup if they were
  // copied into the body as they are.
  EXPECT_THAT(rec.body(), ::testing::Not(::testing::HasSubstr("<x>")));
  EXPECT_THAT(rec.body(), ::testing::HasSubstr("&#34;&#39;&lt;x&gt;"));
}

}  // namespace
}  // namespace wendrel::http
