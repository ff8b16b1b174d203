/*
 * Tests the request, header and status code without a socket. Requests are built by Request::Make
 * from literal targets, with CountingBody as the body source where reads matter. The recorder
 * tests run handlers against httptest's Recorder in place of a connection and check that it keeps
 * the ResponseWriter rules: the first status wins, the headers freeze with it, and takeover
 * happens once. Each test builds its own objects, so their order does not matter.
 */
#include "centre/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/http/httptest.h"

namespace wendrel::http {
namespace {

// The empty defaults let a refused target be written as just the text and false.
struct TargetCase {
  const char* target;
  bool ok;
  const char* path = "";
  const char* rawPath = "";
  const char* rawQuery = "";
};

const TargetCase kTargetCases[] = {
    TargetCase{"/", true, "/", "/", ""},
    TargetCase{"/a/b?x=1&y=2", true, "/a/b", "/a/b", "x=1&y=2"},
    TargetCase{"/isos/a%20b.iso", true, "/isos/a b.iso", "/isos/a%20b.iso"},
    TargetCase{"/h/a%2Fb", true, "/h/a/b", "/h/a%2Fb"},
    TargetCase{"/a+b", true, "/a+b", "/a+b"},
    TargetCase{"/q?", true, "/q", "/q", ""},
    TargetCase{"/q?a=%zz", true, "/q", "/q", "a=%zz"},
    TargetCase{"http://centre:8080/a/b?c=d", true, "/a/b", "/a/b", "c=d"},
    TargetCase{"https://centre", true, "/", "/", ""},
    TargetCase{"*", true, "*", "*", ""},
    TargetCase{"/a%zz", false},
    TargetCase{"/a%2", false},
    TargetCase{"/a%", false},
    TargetCase{"a/b", false},
    TargetCase{"", false},
    TargetCase{"/a b", false},
    TargetCase{"/a\x01", false},
    TargetCase{"/a\x7f", false},
    TargetCase{"://x/a", false}};

TEST(HttpRequest, Targets) {
  for (const auto& c : kTargetCases) {
    SCOPED_TRACE(c.target);
    auto r = Request::Make("GET", c.target, {}, 0, nullptr);
    // Must be ASSERT: the lines after it use r.error() or r->, and on a mismatch they would reach
    // for the one that is not there.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrorKind::Invalid));
      continue;
    }
    EXPECT_EQ(r->target(), c.target);
    EXPECT_EQ(r->path(), c.path);
    EXPECT_EQ(r->rawPath(), c.rawPath);
    EXPECT_EQ(r->rawQuery(), c.rawQuery);
  }
}

TEST(HttpRequest, Query) {
  // Each odd pair covers one rule: "b+c" decodes to "b c", "bad" and "semi" are dropped, "flag"
  // has no "=", and "=v" has an empty name.
  auto r = Request::Make("GET", "/j?limit=5&tag=a&tag=b+c&sp=%20x&bad=%zz&semi=1;2&flag&=v", {}, 0,
                         nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query("limit"), "5");
  EXPECT_EQ(r->query("tag"), "a");
  EXPECT_EQ(r->queryValues("tag"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(r->query("sp"), " x");
  // hasQuery, because query gives an empty string for a missing and an empty parameter alike.
  EXPECT_FALSE(r->hasQuery("bad"));
  EXPECT_FALSE(r->hasQuery("semi"));
  EXPECT_TRUE(r->hasQuery("flag"));
  EXPECT_EQ(r->query("flag"), "");
  EXPECT_EQ(r->query(""), "v");
  EXPECT_FALSE(r->hasQuery("missing"));
}

TEST(HttpRequest, HeadersIgnoreCase) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}};
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(h.find("Missing").has_value());
  h.add("Empty", "");
  ASSERT_TRUE(h.find("empty").has_value());
  EXPECT_EQ(*h.find("empty"), "");

  h.set("X-MULTI", "3");
  EXPECT_EQ(h.values("x-multi"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.fields()[1].first, "X-Multi");  // the first field keeps its place
  h.del("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  // Three fields plus "Empty" make four; set removed one repeat and del one field, leaving X-Multi
  // and Empty.
  EXPECT_EQ(h.size(), 2u);
}

TEST(HttpRequest, PathValuesAndContext) {
  auto r = Request::Make("GET", "/", {}, 0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pathValue("name"), "");
  r->setPathValue("name", "h1");
  r->setPathValue("id", "7");
  r->setPathValue("name", "h2");
  EXPECT_EQ(r->pathValue("name"), "h2");
  EXPECT_EQ(r->pathValue("id"), "7");

  EXPECT_EQ(r->context().actor(), "");
  r->setContext(r->context().WithActor("alice"));
  EXPECT_EQ(r->context().actor(), "alice");
  // The std::string matters: a bare literal would put a const char* in the any, and the any_cast
  // below would throw.
  r->session() = std::string("session-1");
  EXPECT_EQ(std::any_cast<std::string>(r->session()), "session-1");
}

// A body source that counts what was asked of it.
class CountingBody final : public BodySource {
 public:
  // reads points at the test's own counter, since the Request owns this object; the counter must
  // outlive the request.
  CountingBody(std::string data, int* reads) : data_(std::move(data)), reads_(reads) {}
  Result<size_t> read(std::span<char> buf) override {
    ++*reads_;
    // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0, which
    // signals the end of the body.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  int* reads_;
};

TEST(HttpRequest, ReadBodyLimit) {
  struct Case {
    size_t bodySize;
    int64_t declared;  // -1: chunked
    size_t limit;
    bool ok;
    bool readsNothing;
  } cases[] = {
      {10, 10, 10, true, false},   // exactly the limit
      {11, 11, 10, false, true},   // declared too large: nothing read
      {11, -1, 10, false, false},  // chunked: found out while reading
      {0, 0, 0, true, false},      // empty body, zero limit
      {200000, -1, 150000, false, false},
      {200000, 200000, 200000, true, false},
      {70000, -1, SIZE_MAX, true, false},  // no limit at all
  };
  for (const auto& c : cases) {
    int reads = 0;
    std::string data(c.bodySize, 'x');
    auto r =
        Request::Make("POST", "/", {}, c.declared, std::make_unique<CountingBody>(data, &reads));
    ASSERT_TRUE(r);
    // For 200000 bytes with limit 150000, two chunks of 65536 make 131072, the next read asks for
    // 18928 + 1 bytes, and 150001 > 150000 fails.
    auto body = r->readBody(c.limit);
    SCOPED_TRACE(::testing::Message() << "size " << c.bodySize << " limit " << c.limit);
    EXPECT_EQ(body.has_value(), c.ok);
    EXPECT_EQ(r->bodyTooLarge(), !c.ok);
    if (c.ok) {
      EXPECT_EQ(*body, data);
    } else {
      EXPECT_EQ(body.error().message(), "http: request body too large");
    }
    if (c.readsNothing) {
      EXPECT_EQ(reads, 0);
    }
  }
}

TEST(HttpRequest, ReadSomeStreamsThenEnds) {
  int reads = 0;
  auto r = Request::Make("PUT", "/", {}, 5, std::make_unique<CountingBody>("hello", &reads));
  ASSERT_TRUE(r);
  char buf[2];
  std::string got;
  while (true) {
    // Two bytes at a time give "he", "ll", "o", then 0.
    auto n = r->readSome(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  int before = reads;
  auto n = r->readSome(buf);  // ended: the source is not asked again
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(reads, before);
}

TEST(HttpRequest, UnescapeRefusesBadEscapes) {
  EXPECT_EQ(PathUnescape("a%41+%2f").value(), "aA+/");
  EXPECT_EQ(QueryUnescape("a%41+b").value(), "aA b");
  // In order: too short twice, a bad low digit, a bad high digit, and a bad escape amid text.
  for (const char* bad : {"%", "%4", "%4g", "%g4", "a%zzb"}) {
    EXPECT_FALSE(PathUnescape(bad)) << bad;
    EXPECT_FALSE(QueryUnescape(bad)) << bad;
  }
  EXPECT_EQ(PathUnescape("%zz").error().message(), "invalid URL escape \"%zz\"");
}

TEST(HttpRecorder, RecordsLikeTheServer) {
  // A body without a status is a 200; the head is the one at the status.
  auto rec = httptest::Do(
      [](ResponseWriter& w, Request&) {
        // The first write sends the head with status 200, so X-A is in it and X-B, set afterwards,
        // is not.
        w.header().set("X-A", "1");
        (void)w.write("abc");
        w.header().set("X-B", "late");
        w.writeHeader(500);  // ignored: the status is out
        (void)w.write("def");
      },
      "GET", "/");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "abcdef");
  EXPECT_EQ(rec.headers().get("X-A"), "1");
  EXPECT_FALSE(rec.headers().has("X-B"));

  // No body on HEAD, nor with 204 or 304.
  rec = httptest::Do([](ResponseWriter& w, Request&) { (void)w.write("abc"); }, "HEAD", "/");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "");
  for (int status : {204, 304}) {
    Status wrote;
    rec = httptest::Do(
        [&](ResponseWriter& w, Request&) {
          w.writeHeader(status);
          // wrote lives outside the handler, so the failure can be checked once Do returns.
          wrote = w.write("x");
        },
        "GET", "/");
    EXPECT_EQ(rec.code(), status);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(rec.body(), "");
  }

  // Nothing written at all still answers 200, and says no status was written.
  httptest::Recorder quiet;
  EXPECT_FALSE(quiet.statusWritten());
  EXPECT_EQ(quiet.code(), 200);

  EXPECT_THROW(quiet.writeHeader(42), std::invalid_argument);
}

TEST(HttpRecorder, TextError) {
  auto rec = httptest::Do(
      [](ResponseWriter& w, Request&) {
        // The body is five bytes, "nope\n"; with 99 left in place a client would wait for more.
        w.header().set("Content-Length", "99");
        TextError(w, "nope", 418);
      },
      "GET", "/");
  EXPECT_EQ(rec.code(), 418);
  EXPECT_EQ(rec.body(), "nope\n");
  EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(rec.headers().has("Content-Length"));
}

TEST(HttpRecorder, Takeover) {
  httptest::Recorder plain;
  EXPECT_FALSE(plain.takeover());

  httptest::Recorder rec;
  // Without this call takeover fails, as for plain above; "ping" is what the stream then gives to
  // read.
  rec.allowTakeover("ping");
  rec.writeHeader(101);
  {
    // s closes the stream when the block ends, so streamClosed is checked after it.
    auto s = rec.takeover();
    ASSERT_TRUE(s);
    EXPECT_FALSE(rec.takeover());  // once only
    char buf[16];
    auto n = (*s)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ping");
    ASSERT_TRUE((*s)->write("pong"));
    EXPECT_FALSE(rec.write("late"));  // the writer is done
  }
  EXPECT_TRUE(rec.takenOver());
  EXPECT_TRUE(rec.streamClosed());
  // The status written before the takeover goes out first, with no header fields; "late" is absent
  // because the writer refused it.
  EXPECT_EQ(rec.streamOutput(), "HTTP/1.1 101 Switching Protocols\r\n\r\npong");
}

TEST(HttpStatus, Texts) {
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(599), "");
  // 101 stands for the 1xx range, which is refused as a whole.
  EXPECT_FALSE(StatusAllowsBody(101));
  EXPECT_FALSE(StatusAllowsBody(204));
  EXPECT_FALSE(StatusAllowsBody(304));
  EXPECT_TRUE(StatusAllowsBody(200));
  EXPECT_TRUE(StatusAllowsBody(404));
}

}  // namespace
}  // namespace wendrel::http
