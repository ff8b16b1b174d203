/*
 * Checks ParseRequest and MakeRequest on literal HTTP text. Two tables drive most of it: Accepted
 * lists inputs with the fields they should parse to, and Refused lists cut-short or malformed
 * inputs with the error they should give. The other tests cover the head limit, repeated headers,
 * and the step from a parsed request to the one a handler sees.
 */
#include "centre/http/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace wendrel::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct ParseCase {
  const char* name;
  std::string input;
  std::string method;
  std::string target;
  unsigned version;
  int64_t contentLength;
  std::string body;
  bool keepAlive;
  size_t size;  // npos: the whole input
};

// In the pipelined row size is 39: 17 bytes of request line, 19 of Content-Length, 2 for the blank
// line and 1 of body, so the second GET stays unread. In the chunked row the chunks of 3 and 2
// bytes join to "abcde", while size still counts the framing and the extension.
std::vector<ParseCase> Accepted() {
  constexpr size_t all = std::string::npos;
  return {
      {"bare GET", "GET /healthz HTTP/1.1\r\nHost: c\r\n\r\n", "GET", "/healthz", 11, 0, "", true,
       all},
      {"sized body", "PUT /api/v1/hosts/h1 HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}\r\n", "PUT",
       "/api/v1/hosts/h1", 11, 4, "{}\r\n", true, all},
      {"chunked body decoded",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST", "/x", 11, -1, "abcde", true, all},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", 10, 0, "", false, all},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", 11,
       0, "", false, all},
      {"pipelined: first request only",
       "GET /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /b HTTP/1.1\r\n\r\n", "GET", "/a", 11, 1,
       "x", true, 39},
      {"absolute target kept as received", "GET http://c:1/a?b HTTP/1.1\r\n\r\n", "GET",
       "http://c:1/a?b", 11, 0, "", true, all},
  };
}

TEST(HttpParseRequest, Accepted) {
  for (const auto& c : Accepted()) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequest(c.input);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->method, c.method);
    EXPECT_EQ(p->target, c.target);
    EXPECT_EQ(p->version, c.version);
    EXPECT_EQ(p->contentLength, c.contentLength);
    EXPECT_EQ(p->body, c.body);
    EXPECT_EQ(p->keepAlive, c.keepAlive);
    EXPECT_EQ(p->size, c.size == std::string::npos ? c.input.size() : c.size);
  }
}

// The EOF message is reached in three ways: empty input never starts the parser, cut-short input
// fails when the parser is told of the end, and the length 1099511627776 exceeds the body limit,
// which is the input's own size.
TEST(HttpParseRequest, Refused) {
  const struct {
    const char* name;
    std::string input;
    // Null where the text after the prefix comes from Beast; then only the prefix is compared.
    const char* message;
  } cases[] = {
      {"empty", "", "http: unexpected EOF in request"},
      {"head cut short", "GET / HTTP/1.1\r\nHost: c\r\n", "http: unexpected EOF in request"},
      {"sized body cut short", "PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "http: unexpected EOF in request"},
      // Declared far beyond the input: refused without reserving the length.
      {"huge declared length", "PUT /a HTTP/1.1\r\nContent-Length: 1099511627776\r\n\r\nabc",
       "http: unexpected EOF in request"},
      {"chunked body without its last chunk",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "http: unexpected EOF in request"},
      {"bad chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       nullptr},
      {"two lengths that differ", "PUT /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       nullptr},
      {"garbage request line", "\x01\x02 / HTTP/1.1\r\n\r\n", nullptr},
      {"no version", "GET /\r\n\r\n", nullptr},
      {"blank in a field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequest(c.input);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrorKind::Invalid));
    if (c.message) {
      EXPECT_EQ(p.error().message(), c.message);
    } else {
      EXPECT_THAT(p.error().message(), ::testing::StartsWith("http: malformed request: "));
    }
  }
}

// The head is 227 bytes: 16 of request line, 7 of "X-Big: ", 200 of value and 4 of line ends. That
// fits in 1024 but not in 100.
TEST(HttpParseRequest, HeadLimit) {
  std::string input = "GET / HTTP/1.1\r\nX-Big: " + std::string(200, 'a') + "\r\n\r\n";
  EXPECT_TRUE(ParseRequest(input, 1024));
  auto p = ParseRequest(input, 100);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "http: request head too large");
}

TEST(HttpParseRequest, HeadersWithRepeats) {
  auto p = ParseRequest("GET / HTTP/1.1\r\nA: 1\r\nb: 2\r\nA: 3\r\nc: 4\r\n\r\n");
  ASSERT_TRUE(p);
  EXPECT_THAT(p->headers.fields(),
              ElementsAre(Pair("A", "1"), Pair("A", "3"), Pair("b", "2"), Pair("c", "4")));
  // Looking up "a" finds both A fields: names match without regard to case, and the values keep
  // their order.
  EXPECT_THAT(p->headers.values("a"), ElementsAre("1", "3"));
}

TEST(HttpMakeRequest, AsTheServerBuildsIt) {
  auto p = ParseRequest(
      "POST /isos/a%20b.iso?x=1+2 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
      "hello");
  ASSERT_TRUE(p);
  auto r = MakeRequest(std::move(*p));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method(), "POST");
  // The path is percent-decoded while rawPath keeps the %20; in the query, the plus becomes a
  // space.
  EXPECT_EQ(r->path(), "/isos/a b.iso");
  EXPECT_EQ(r->rawPath(), "/isos/a%20b.iso");
  EXPECT_EQ(r->query("x"), "1 2");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(r->contentLength(), 5);
  auto body = r->readBody(1024);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");

  // A target the server answers 400 to fails here too.
  auto bad = ParseRequest("GET /a%zz HTTP/1.1\r\n\r\n");
  // Parsing succeeds because ParseRequest does not check escapes in the target; the refusal comes
  // from Request::Make.
  ASSERT_TRUE(bad);
  auto refused = MakeRequest(std::move(*bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::Invalid));
}

}  // namespace
}  // namespace wendrel::http
