// The REST frame: reply helpers, the middleware chain and the derived
// addresses, all without sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/middleware.h"
#include "centre/rest/reply.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/server.h"
#include "centre/rest/start.h"
#include "centre/store/memory_store.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::LogCapture;

// Runs handlers and reply helpers against an in-memory recorder and checks both the reply and the
// log lines that result. The fixture's server logs into log_, and serve() puts a handler behind
// the real middleware, which writes one request line for a finished request or one panic line for
// a handler that threw. Table tests of the middleware build a new log and server per row, so that
// a count of one belongs to that row alone. The last tests call the address helpers and the CA
// setter directly, with no request.
constexpr std::string_view kRequestLine = "msg=\"rest request\"";
constexpr std::string_view kPanicLine =
    "level=ERROR msg=\"panic in REST handler recovered; centre stays up\"";

class RestFrame : public ::testing::Test {
 protected:
  RestFrame() : srv_(NewServer(store_, log_.logger())) {}

  // inner behind the same middleware chain as the route table.
  http::httptest::Recorder serve(http::Handler inner, std::string_view method,
                                 std::string_view target) {
    return http::httptest::Do(srv_->withMiddleware(std::move(inner)), method, target);
  }

  // The order matters: members are built from top to bottom and destroyed in reverse, and srv_ is
  // made from store_ and log_. Moving srv_ above them would hand NewServer objects that do not
  // exist yet.
  store::Memory store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
};

// --- Reply helpers ---------------------------------------------------------

TEST_F(RestFrame, WriteJSONEscapesAndOrders) {
  struct Case {
    const char* label;
    // Called on a bare recorder, without the middleware, so the reply is the helper's work alone.
    std::function<void(http::ResponseWriter&)> write;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"html-significant text",
       [](http::ResponseWriter& w) { writeJSON(w, 200, std::string("<a&b>")); }, 200,
       "\"\\u003ca\\u0026b\\u003e\"\n"},
      {"map in key order",
       [](http::ResponseWriter& w) {
         writeJSON(w, 201, std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}});
       },
       201, "{\"B\":3,\"a\":1,\"b\":2}\n"},
      {"error object", [](http::ResponseWriter& w) { writeError(w, 404, "job \"x\" not found"); },
       404, "{\"error\":\"job \\\"x\\\" not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::httptest::Recorder rec;
    c.write(rec);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST_F(RestFrame, NoContentCarriesNoTypeAndLogs204) {
  auto rec = serve([](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); }, "DELETE",
                   "/api/v1/secrets/s1");
  EXPECT_EQ(rec.code(), 204);
  // The type is set by the JSON helpers, not by the middleware, so a handler that only sends a
  // status leaves the header out.
  EXPECT_FALSE(rec.headers().has("Content-Type"));
  EXPECT_EQ(rec.body(), "");
  auto lines = log_.matching(kRequestLine);
  // This has to be an ASSERT: with no line logged, lines[0] below would read past the end of an
  // empty vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("method=DELETE path=/api/v1/secrets/s1 status=204 duration="));
}

TEST_F(RestFrame, ServerErrorHidesTheCause) {
  http::httptest::Recorder rec;
  // The second argument becomes part of the message, "rest list jobs failed", while the error text
  // goes to the err field with its inner quotes escaped. The client sees neither.
  srv_->serverError(rec, "list jobs", Error("pq: relation \"jobs\" does not exist"));
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
  auto lines = log_.matching("msg=\"rest list jobs failed\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("err=\"pq: relation \\\"jobs\\\" does not exist\""));
}

TEST_F(RestFrame, RedactJobDropsCredentialsOnly) {
  types::Job job;
  job.id = "j1";
  job.kind = "vm.create";
  // Two of the four keys name a password, one at the end of the key and one as the whole key, and
  // both are removed with their values. The other two pass through unchanged.
  job.params = {{"name", "vm1"}, {"guestPass", "s3cret"}, {"Password", "x"}, {"cpu", "2"}};
  types::Job out = redactJob(job);
  EXPECT_EQ(out.params, (std::map<std::string, std::string>{{"cpu", "2"}, {"name", "vm1"}}));
  EXPECT_EQ(out.id, "j1");
  EXPECT_EQ(out.kind, "vm.create");
  EXPECT_EQ(job.params.size(), 4u) << "the original is left alone";
}

TEST_F(RestFrame, HealthBody) {
  auto rec = serve([this](http::ResponseWriter& w, http::Request& r) { srv_->handleHealth(w, r); },
                   "GET", "/healthz?token=SEKRIT");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  // The whole body is compared, so a change to the reported version or to the memory store's
  // description must be made here too.
  EXPECT_EQ(rec.body(),
            "{\"status\":\"ok\",\"store\":\"in-memory (not persisted)\",\"version\":\"1.0.1\"}\n");
  // The query never reaches the log.
  auto lines = log_.matching(kRequestLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"rest request\" method=GET path=/healthz "
                                  "status=200 duration="));
  // Searches everything logged, not just the request line, so a query leaked by any other message
  // would fail the test as well.
  EXPECT_THAT(log_.all(), Not(HasSubstr("SEKRIT")));
}

// --- Middleware --------------------------------------------------------------

TEST_F(RestFrame, ThrowingHandlerIsRecovered) {
  // The last row throws nothing itself: writeHeader refuses 7 as a status by throwing, and the
  // middleware treats that like any other exception. Its expected text stops at "panic=" so the
  // wording stays open.
  struct {
    const char* label;
    http::Handler handler;
    const char* panic;
  } cases[] = {
      {"std::exception",
       [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom at row 3"); },
       "panic=\"boom at row 3\""},
      {"anything else", [](http::ResponseWriter&, http::Request&) { throw 42; },
       "panic=\"unknown exception\""},
      {"bad status code", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(7); },
       "panic="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the server that logs into it, so it is destroyed after that server.
    LogCapture log;
    auto srv = NewServer(store_, log.logger());
    auto h = srv->withMiddleware(c.handler);
    auto rec = http::httptest::Do(h, "POST", "/api/v1/jobs?x=1");
    // Nothing had been sent when the handler threw, so the middleware is still free to choose the
    // status and send a complete JSON error.
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
    auto panics = log.matching(kPanicLine);
    ASSERT_EQ(panics.size(), 1u);
    // The request was for /api/v1/jobs?x=1; the panic line shows the path without its query, as
    // the request line does.
    EXPECT_THAT(panics[0], HasSubstr(" method=POST path=/api/v1/jobs " + std::string(c.panic)));
    EXPECT_THAT(panics[0], HasSubstr(" stack="));
    EXPECT_TRUE(log.matching(kRequestLine).empty()) << "a failed request writes no request line";
  }
}

TEST_F(RestFrame, NextRequestAfterAPanicIsServed) {
  // Captured by reference, so one wrapped handler throws on the first call and answers on the
  // second. Using the same chain twice shows that a failure leaves nothing behind in it.
  bool fail = true;
  auto h = srv_->withMiddleware([&](http::ResponseWriter& w, http::Request&) {
    if (fail) throw std::logic_error("first");
    writeJSON(w, 200, std::string("fine"));
  });
  EXPECT_EQ(http::httptest::Do(h, "GET", "/x").code(), 500);
  fail = false;
  auto rec = http::httptest::Do(h, "GET", "/x");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "\"fine\"\n");
  // Counted over both requests: the first gives the single panic line, the second the single
  // request line.
  EXPECT_EQ(log_.matching(kPanicLine).size(), 1u);
  auto lines = log_.matching(kRequestLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("status=200"));
}

TEST_F(RestFrame, ThrowAfterPartOfTheReplyKeepsTheStatus) {
  auto rec = serve(
      [](http::ResponseWriter& w, http::Request&) {
        w.header().set("Content-Type", "application/json");
        // From here on the status is fixed. The recovery code can no longer turn the reply into a
        // 500, so the client keeps 202.
        w.writeHeader(202);
        (void)w.write("[{\"a\":1},");
        throw std::runtime_error("lost the store");
      },
      "GET", "/api/v1/hosts");
  EXPECT_EQ(rec.code(), 202);
  // The error object is appended straight after the part already written, which leaves the array
  // unclosed. A client that parses the body fails instead of taking a cut list for a whole one.
  EXPECT_EQ(rec.body(), "[{\"a\":1},{\"error\":\"internal error\"}\n");
  EXPECT_EQ(log_.matching(kPanicLine).size(), 1u);
  EXPECT_TRUE(log_.matching(kRequestLine).empty());
}

TEST_F(RestFrame, LoggedStatusIsTheOneSent) {
  struct {
    const char* label;
    http::Handler handler;
    int status;
    // The status in the log must equal the one the recorder received, also where a handler tries
    // to change it too late.
    const char* logged;
  } cases[] = {
      {"body without a status",
       [](http::ResponseWriter& w, http::Request&) { (void)w.write("hello"); }, 200, "status=200"},
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, 200, "status=200"},
      {"explicit status", [](http::ResponseWriter& w, http::Request&) { writeError(w, 409, "x"); },
       409, "status=409"},
      {"second status ignored",
       [](http::ResponseWriter& w, http::Request&) {
         w.writeHeader(201);
         // The first status wins for both the client and the log; were the log to take the latest
         // call, it would show 500 for a reply sent as 201.
         w.writeHeader(500);
       },
       201, "status=201"},
      {"status after the body ignored",
       [](http::ResponseWriter& w, http::Request&) {
         (void)w.write("x");
         // Writing the body has already sent an implied 200, so this call changes neither the
         // reply nor the logged status.
         w.writeHeader(404);
       },
       200, "status=200"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    auto srv = NewServer(store_, log.logger());
    auto rec = http::httptest::Do(srv->withMiddleware(c.handler), "GET", "/api/v1/x");
    EXPECT_EQ(rec.code(), c.status);
    auto lines = log.matching(kRequestLine);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.logged));
  }
}

TEST_F(RestFrame, TakenOverConnectionLogsWhenTheHandlerEnds) {
  struct {
    const char* label;
    // A status given before the takeover is the one logged later, such as 101. With none, the line
    // falls back to 200, the same as for a handler that writes nothing.
    int statusBefore;  // 0: none
    const char* logged;
  } cases[] = {
      {"no status first", 0, "status=200"},
      {"switching protocols first", 101, "status=101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    auto srv = NewServer(store_, log.logger());
    // A start value that cannot pass the check for 0. An ASSERT inside the lambda leaves only the
    // lambda, so if the handler stops early the value stays 99 and the test still fails.
    size_t linesAtEnd = 99;
    auto h = srv->withMiddleware([&](http::ResponseWriter& w, http::Request&) {
      if (c.statusBefore) w.writeHeader(c.statusBefore);
      auto stream = w.takeover();
      ASSERT_TRUE(stream) << stream.error().message();
      char buf[16];
      auto n = (*stream)->read(buf);
      ASSERT_TRUE(n);
      // Only the *n bytes read are echoed, since buf is not terminated: the 4 bytes of "ping" go
      // back as "echo:ping".
      ASSERT_TRUE((*stream)->write("echo:" + std::string(buf, *n)));
      // Taken as the handler's last step, while the session is still open. The request line may
      // appear only after the handler returns, so that its duration covers the whole session.
      linesAtEnd = log.matching(kRequestLine).size();
    });
    // The request and recorder are made by hand instead of through Do, because the recorder must
    // be given its stream input before the handler runs.
    auto r = http::httptest::NewRequest("GET", "/api/v1/vms/vm1/console/ws");
    ASSERT_TRUE(r);
    http::httptest::Recorder rec;
    rec.allowTakeover("ping");
    h(rec, *r);
    EXPECT_TRUE(rec.takenOver());
    EXPECT_THAT(rec.streamOutput(), HasSubstr("echo:ping"));
    EXPECT_EQ(linesAtEnd, 0u) << "logged before the session ended";
    auto lines = log.matching(kRequestLine);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("path=/api/v1/vms/vm1/console/ws " + std::string(c.logged)));
  }
}

TEST_F(RestFrame, StatusRecorderPassesThrough) {
  http::httptest::Recorder inner;
  statusRecorder rec(inner);
  // The default of 200 is what gets logged for a handler that never sets a status; statusWritten()
  // is what tells that apart from a 200 really sent.
  EXPECT_EQ(rec.status, 200);
  EXPECT_FALSE(rec.statusWritten());
  rec.header().set("X-A", "1");
  rec.writeHeader(418);
  // Checked on the inner writer: the wrapper must forward each call as well as note the status,
  // otherwise the client would receive nothing.
  EXPECT_TRUE(inner.statusWritten());
  EXPECT_EQ(rec.status, 418);
  ASSERT_TRUE(rec.write("tea"));
  EXPECT_EQ(inner.code(), 418);
  EXPECT_EQ(inner.headers().get("X-A"), "1");
  EXPECT_EQ(inner.body(), "tea");
  // No connection behind the in-memory writer: takeover fails as it does.
  EXPECT_FALSE(rec.takeover());
}

// --- Derived addresses --------------------------------------------------------

TEST_F(RestFrame, DerivedAddresses) {
  struct {
    const char* advertise;
    bool tls;
    const char* restListen;
    const char* base;
    const char* grpc;
  } cases[] = {
      {"10.1.2.3", false, "0.0.0.0:8080", "http://10.1.2.3:8080", "10.1.2.3:9443"},
      {"10.1.2.3", true, ":443", "https://10.1.2.3", "10.1.2.3:9443"},
      {"10.1.2.3", false, "127.0.0.1:80", "http://10.1.2.3", "10.1.2.3:9443"},
      {"centre.lab", false, "0.0.0.0:8080", "http://centre.lab:8080", "centre.lab:9443"},
      {"centre.lab", true, ":443", "https://centre.lab", "centre.lab:9443"},
      {"centre.lab", false, ":80", "http://centre.lab", "centre.lab:9443"},
      {"fd00::5", false, "[::]:8080", "http://[fd00::5]:8080", "[fd00::5]:9443"},
      {"fd00::5", true, ":443", "https://[fd00::5]", "[fd00::5]:9443"},
      {"fd00::5", false, ":80", "http://[fd00::5]", "[fd00::5]:9443"},
      // Only the scheme's own port is left out.
      {"centre.lab", false, ":443", "http://centre.lab:443", "centre.lab:9443"},
      {"centre.lab", true, ":80", "https://centre.lab:80", "centre.lab:9443"},
      {"centre.lab", true, ":8443", "https://centre.lab:8443", "centre.lab:9443"},
      // Already bracketed: not bracketed twice.
      {"[fd00::5]", false, ":8080", "http://[fd00::5]:8080", "[fd00::5]:9443"},
      // An address that cannot be split gives an empty port.
      {"centre.lab", false, "8080", "http://centre.lab:", "centre.lab:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.advertise) + " " + RestScheme(c.tls) + " " + c.restListen);
    std::string base = RestBaseURL(RestScheme(c.tls), c.advertise, c.restListen);
    EXPECT_EQ(base, c.base);
    OnboardConfig ob =
        NewOnboardConfig("/opt/wendrel-agent.exe", c.advertise, base, "0.0.0.0:9443");
    EXPECT_EQ(ob.AgentBinaryPath, "/opt/wendrel-agent.exe");
    EXPECT_EQ(ob.DownloadURL, std::string(c.base) + "/agent/wendrel-agent.exe");
    EXPECT_EQ(ob.CentreGRPC, c.grpc);
    // With an advertised address the ISO base is the REST base unchanged.
    EXPECT_EQ(ISOBaseURL(c.advertise, base), c.base);
  }
  // Without an advertised address the result is empty, even though a base was passed in: that base
  // has a port but no host.
  EXPECT_EQ(ISOBaseURL("", "http://:8080"), "");
  // "9443" has no colon and cannot be split into host and port, so the port comes out empty and
  // the colon stays.
  EXPECT_EQ(NewOnboardConfig("a", "centre.lab", "http://centre.lab", "9443").CentreGRPC,
            "centre.lab:");
  EXPECT_EQ(TrimTrailingSlashes("http://centre.lab//"), "http://centre.lab");
  EXPECT_EQ(TrimTrailingSlashes("http://centre.lab"), "http://centre.lab");
  // A text of nothing but slashes shrinks to an empty one, so the trimming has to stop at length
  // zero.
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
}

TEST_F(RestFrame, TLSFlagsNeedACA) {
  // Without a key there is no CA, and neither flag can read true.
  EXPECT_FALSE(srv_->ca.has_value());
  EXPECT_FALSE(srv_->tlsEnabled);
  EXPECT_FALSE(srv_->restTLS);
  auto generated = ca::Generate();
  // Stops the test before generated->ca is read, which would be invalid if generation had failed.
  ASSERT_TRUE(generated) << generated.error().message();
  // The CA and the flag are set in one call, so tlsEnabled turns true together with a CA being
  // present.
  srv_->SetCA(generated->ca, true);
  EXPECT_TRUE(srv_->ca.has_value());
  EXPECT_TRUE(srv_->tlsEnabled);
}

}  // namespace
}  // namespace wendrel::rest
