/*
 * Checks the host console's credential tickets at two levels: the in-memory table alone, under a
 * clock that the tests set by hand, and the two HTTP routes that issue and spend tickets, run on
 * each store. The route tests first post a credential to get a ticket, then present it to the
 * socket route and look at the reply, the audit records, the log and the number of tickets left.
 * Failures before the upgrade are seen with plain recorded requests. Opening a desktop needs a
 * live server, a WebSocket client and a fake guacd process.
 */
#include "centre/rest/console_host.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/rest/console_testing.h"
#include "centre/rest/rest_testing.h"
#include "testing/wsprobe/ws_client.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using wendrel::testing::WsClient;
using wendrel::testing::WsEvent;

// A fixed starting point, so that the distances to a ticket's expiry are exact to the nanosecond.
const Time kT0 = Time::FromUnix(1'709'287'200);

TEST(SplitDomainUsername, DownLevelFormOnlyWithoutADomain) {
  struct Case {
    std::string user, domain, wantUser, wantDomain;
  };
  // The split is at the first backslash: "A\b\c" gives domain "A" and keeps "b\c" whole. A domain
  // given separately turns the splitting off, so "CORP\admin" with "LAB" stays as typed.
  const Case cases[] = {
      {"CORP\\admin", "", "admin", "CORP"},
      {"A\\b\\c", "", "b\\c", "A"},
      {"CORP\\admin", "LAB", "CORP\\admin", "LAB"},
      {"admin@corp.example", "", "admin@corp.example", ""},
      {"CORP/admin", "", "CORP/admin", ""},  // not the VM console's split
      {"admin", "", "admin", ""},
      {"\\admin", "", "admin", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitDomainUsername(c.user, c.domain), std::make_pair(c.wantUser, c.wantDomain))
        << c.user << " / " << c.domain;
  }
}

class ConsoleTicketTable : public ::testing::Test {
 protected:
  // The clock reads the fixture's now_ on each call, so a test moves time by assigning to it.
  ConsoleTicketTable() : creds_([this] { return now_; }) {}
  Time now_ = kT0;
  hostConsoleCredentials creds_;
};

TEST_F(ConsoleTicketTable, LiveOnlyForItsUserHostAndThirtySeconds) {
  struct Case {
    std::string what;
    std::string user;
    std::string host;
    Duration after;
    bool live;
  };
  using namespace std::chrono;
  // Each row presents a ticket made for "Ada" on "host01" at kT0. The two time rows fix the edge:
  // at exactly 30 s now isn't yet after the expiry and the ticket is live, and one nanosecond
  // later it's refused.
  const Case cases[] = {
      {"same user and host", "ada", "host01", seconds(1), true},
      {"another host", "ada", "host02", seconds(1), false},
      {"another user", "bob", "host01", seconds(1), false},
      {"letter case of both", "ADA", "HOST01", seconds(1), true},
      {"at exactly 30 s", "ada", "host01", seconds(30), true},
      {"a moment after", "ada", "host01", seconds(30) + nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    // The previous row left the clock later, so it goes back before a new ticket is made.
    now_ = kT0;
    const std::string t = creds_.put("admin", "pw", "CORP", "Ada", "host01");
    ASSERT_THAT(t, MatchesRegex("[0-9a-f]{40}"));
    now_ = kT0.Add(c.after);
    auto got = creds_.take(t, c.user, c.host);
    EXPECT_EQ(got.live, c.live) << c.what;
    if (c.live) {
      EXPECT_EQ(got.username, "admin");
      EXPECT_EQ(got.password, "pw");
      EXPECT_EQ(got.domain, "CORP");
    } else {
      // A refused take must not hand out the credential along with its live flag set to false.
      EXPECT_EQ(got.password, "") << c.what;
    }
    // Spent, live or not.
    EXPECT_EQ(creds_.size(), 0u) << c.what;
    // The same arguments again: even the rows that were live the first time must now fail.
    EXPECT_FALSE(creds_.take(t, c.user, c.host).live) << c.what;
  }
}

TEST_F(ConsoleTicketTable, PutSweepsOnlyTheExpiredAndEmptyTicketsTouchNothing) {
  // Ticket a expires at 30 s and b, made at 20 s, at 50 s. At 31 s, then, a is past its time and b
  // is not.
  const std::string a = creds_.put("u", "p", "", "system", "h1");
  now_ = kT0.Add(std::chrono::seconds(20));
  const std::string b = creds_.put("u", "p", "", "system", "h1");
  // The same credential, user and host give a different ticket each time, since the ticket comes
  // from random bytes alone.
  EXPECT_NE(a, b);
  now_ = kT0.Add(std::chrono::seconds(31));
  EXPECT_FALSE(creds_.take("", "system", "h1").live);
  EXPECT_EQ(creds_.size(), 2u);  // a is past its time, but nothing swept it yet
  const std::string c = creds_.put("u", "p", "", "system", "h1");
  // The count is the same as before for another reason: a was removed and c added. The two takes
  // below show which ones stayed.
  EXPECT_EQ(creds_.size(), 2u);  // a swept; b and c stay
  EXPECT_TRUE(creds_.take(b, "system", "h1").live);
  EXPECT_TRUE(creds_.take(c, "system", "h1").live);

  creds_.setRandom([](std::span<unsigned char>) { return false; });
  EXPECT_EQ(creds_.put("u", "p", "", "system", "h1"), "");
  // b and c were spent above, and the failed put stored nothing.
  EXPECT_EQ(creds_.size(), 0u);
}

TEST(HostConsole, ConnectionArguments) {
  hostConsoleCredentials::taken cred{"admin", "pw", "CORP", true};
  // The whole set is compared, so an argument added to hostConsoleParams, dropped from it or
  // changed fails here.
  EXPECT_EQ(hostConsoleParams("10.0.0.21", cred, "1024", "800", "96"),
            (guacParams{{"hostname", "10.0.0.21"},
                        {"port", "3389"},
                        {"security", "any"},
                        {"ignore-cert", "true"},
                        {"resize-method", "display-update"},
                        {"disable-bitmap-caching", "true"},
                        {"disable-offscreen-caching", "true"},
                        {"disable-glyph-caching", "true"},
                        {"username", "admin"},
                        {"password", "pw"},
                        {"domain", "CORP"},
                        {"width", "1024"},
                        {"height", "800"},
                        {"dpi", "96"}}));
}

// --- the two routes, on each store --------------------------------------------

const std::string kRefused401 =
    "no valid console credential for host01 \u2014 the \"connect as\" prompt's ticket is missing, "
    "already used, or expired (they last 30s). Reconnect and enter the credential again.";

// Runs the routes against a server with one stored host, host01. The base class supplies the
// store, the server, the log capture and failing_, with which a test makes a chosen store call
// fail.
template <class Factory>
class HostConsoleRoutes : public testing::StoreServerTest<Factory> {
 protected:
  HostConsoleRoutes()
      : testing::StoreServerTest<Factory>({.failing = true,
                                           .start = Time::FromUnix(Time::Now().Unix()),
                                           .step = std::chrono::milliseconds(10)}) {}

  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skipped or failed base set-up leaves no server to work with, so nothing is stored then.
    if (this->IsSkipped() || !this->srv_) return;
    types::Host h;
    h.meta.name = "host01";
    types::ManagementVNICSpec v;
    v.name = "mgmt";
    v.ipConfig = types::IPConfig{.address = "10.0.0.21/24", .gateway = "10.0.0.1"};
    h.spec.networking.managementVNICs = {v};
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  }

  // The default body covers three rules at once: member names match in any letter case, an unknown
  // member is ignored, and a domain typed in front of the username is split off. In the JSON text
  // the doubled backslash stands for one. An unreadable reply gives "", which callers notice by
  // its length or by a refused console.
  std::string ticket(std::string body = R"({"USERNAME":"CORP\\admin","password":"pw","extra":1})",
                     std::string host = "host01") {
    auto rec = this->call("POST", "/api/v1/hosts/" + host + "/console/credential", std::move(body));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto reply = json::Parse<std::map<std::string, std::string>>(rec.body());
    return reply ? (*reply)["ticket"] : "";
  }
  // A recorded request without a real socket, so it suits the answers given before the upgrade.
  http::httptest::Recorder open(const std::string& target) {
    return this->call("GET", target);
  }
};
TYPED_TEST_SUITE(HostConsoleRoutes, testing::BothStores, testing::FactoryNames);

TYPED_TEST(HostConsoleRoutes, CredentialBodies) {
  struct Case {
    std::string body;
    int code;
    std::string error;  // prefix of the error text
  };
  // The last two rows fail in decoding and the two above them after it. For the decoding errors
  // just the fixed start of the text is compared, as the decoder's own words follow it.
  const Case cases[] = {
      {R"({"username":"admin","password":"pw"})", 200, ""},
      {R"({"Username":" ","PASSWORD":" "})", 200, ""},  // nothing is trimmed
      {R"({"username":"admin"})", 400, "username and password are both required"},
      {R"({"username":"","password":"pw"})", 400, "username and password are both required"},
      {"not json", 400, "invalid credential body: "},
      {R"(["admin","pw"])", 400, "invalid credential body: "},
  };
  for (const auto& c : cases) {
    auto rec = this->call("POST", "/api/v1/hosts/host01/console/credential", c.body);
    EXPECT_EQ(rec.code(), c.code) << c.body;
    if (c.code == 200) {
      EXPECT_THAT(rec.body(), MatchesRegex("\\{\"ticket\":\"[0-9a-f]{40}\"\\}\n")) << c.body;
    } else {
      EXPECT_THAT(rec.body(), HasSubstr("{\"error\":\"" + c.error)) << c.body;
    }
  }
  // Nothing is stored or audited.
  EXPECT_THAT(this->jobs(), IsEmpty());

  // Comes last because the failing source stays in place for the rest of the test.
  this->srv_->hostConsoleCreds.setRandom([](std::span<unsigned char>) { return false; });
  auto failed = this->call("POST", "/api/v1/hosts/host01/console/credential",
                           R"({"username":"admin","password":"pw"})");
  EXPECT_EQ(failed.code(), 500);
  // The client gets a general text; the cause is in the log line checked next.
  EXPECT_EQ(failed.body(), testing::ErrorBody("internal error"));
  EXPECT_EQ(this->log_.count({"level=ERROR", "rest issue console credential ticket failed",
                              "random source"}),
            1u);
}

// Walks one ticket through the failures in the order in which the handler meets them, to show at
// which step it is spent.
TYPED_TEST(HostConsoleRoutes, FailuresBeforeTheTakeLeaveTheTicketLive) {
  const std::string t = this->ticket();
  ASSERT_EQ(t.size(), 40u);
  const std::string q = "?ticket=" + t;
  // No guacd address has been set yet, so the handler stops at its first check.
  auto off = this->open("/api/v1/hosts/host01/console/ws" + q);
  EXPECT_EQ(off.code(), 503);
  EXPECT_EQ(off.body(), testing::ErrorBody("interactive console not configured (no -guacd)"));

  // A free port with nothing listening on it: the route now counts as configured, yet the dial
  // will fail.
  this->srv_->SetConsole("127.0.0.1:" + std::to_string(wendrel::testing::FreePort()), "");
  auto missing = this->open("/api/v1/hosts/host09/console/ws" + q);
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), testing::ErrorBody("no host named host09"));
  // Makes the next host lookup return an error, so this request ends in 500 with the ticket still
  // unspent.
  this->failing_->FailOnCall("GetHost", 1);
  EXPECT_EQ(this->open("/api/v1/hosts/host01/console/ws" + q).code(), 500);
  // Three failed requests have gone by, and the ticket is still there with nothing audited.
  EXPECT_EQ(this->srv_->hostConsoleCreds.size(), 1u);
  EXPECT_THAT(this->jobs(), IsEmpty());

  // Now spent by a request that fails later, at the dial: audited as
  // opened (its username scrubbed from the stored record), then 500.
  auto dial = this->open("/api/v1/hosts/host01/console/ws" + q);
  EXPECT_EQ(dial.code(), 500);
  EXPECT_EQ(this->log_.count({"level=ERROR", "rest dial guacd failed"}), 1u);
  // The reply is 500 as it was for the failed lookup, but this time the ticket is gone, because it
  // was taken before the dial.
  EXPECT_EQ(this->srv_->hostConsoleCreds.size(), 0u);

  // The same ticket again, no ticket, and a ticket for another host.
  auto again = this->open("/api/v1/hosts/host01/console/ws" + q);
  EXPECT_EQ(again.code(), 401);
  EXPECT_EQ(again.body(), testing::ErrorBody(kRefused401));
  EXPECT_EQ(this->open("/api/v1/hosts/host01/console/ws").code(), 401);
  types::Host h2;
  h2.meta.name = "host02";
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), h2));
  // Made for host01 and presented on host02, so it's found in the table but refused, and spent all
  // the same.
  const std::string other = this->ticket();
  auto elsewhere = this->open("/api/v1/hosts/host02/console/ws?ticket=" + other);
  EXPECT_EQ(elsewhere.code(), 401);
  EXPECT_THAT(elsewhere.body(), HasSubstr("no valid console credential for host02 "));

  auto audits = this->jobsOfKind("OpenHostConsole");
  // One opening and three refusals. The 503, the 404 and the failed lookup left no record.
  ASSERT_EQ(audits.size(), 4u);
  // Newest first: host02 refused, two host01 refusals, then the opening.
  EXPECT_EQ(audits[0].hostName, "host02");
  // host02 was stored without a management address, so its name stands where the address would be.
  EXPECT_EQ(audits[0].message,
            "console open REFUSED for host host02 (host02): no valid one-time credential presented");
  for (int i : {1, 2}) {
    EXPECT_EQ(audits[i].message,
              "console open REFUSED for host host01 (10.0.0.21): no valid one-time credential "
              "presented");
    EXPECT_EQ(audits[i].params, (types::JobParams{{"address", "10.0.0.21"}}));
  }
  EXPECT_EQ(audits[3].message,
            "interactive console opened on host host01 (10.0.0.21) authenticating as admin");
  EXPECT_EQ(audits[3].params, (types::JobParams{{"address", "10.0.0.21"}}));
  // The record reads as succeeded although the dial failed, since it's written before guacd is
  // contacted.
  EXPECT_EQ(audits[3].state, "Succeeded");
  EXPECT_EQ(audits[3].createdBy, "system");
  EXPECT_EQ(this->log_.all().find("pw\""), std::string::npos);
}

TYPED_TEST(HostConsoleRoutes, OpensTheHostsDesktopAndWordsAFailure) {
  {
    testing::GuacdProcess guacd("ready");
    this->srv_->SetConsole(guacd.addr(), "");
    testing::LiveHTTP live(this->srv_->Handler());
    // The width is given and the others are left out, so the connect arguments below show 1024
    // beside the default height 800 and dpi 96.
    auto c = WsClient::Dial(
        live.ws("/api/v1/hosts/host01/console/ws?w=1024&ticket=" + this->ticket()),
        {.protocol = "guacamole"});
    ASSERT_TRUE(c);
    WsEvent ev;
    // Messages may come ahead of ready, so they are skipped. The loop also stops at anything that
    // isn't text, which the check after it turns into a failure.
    do {
      ev = (*c)->Next();
    } while (ev.kind == WsEvent::Kind::Text && ev.data.find("5.ready,") == std::string::npos);
    EXPECT_EQ(ev.kind, WsEvent::Kind::Text);
    std::string connect = guacd.waitLog({R"("event":"connect")"});
    // The domain and the username arrive apart, split from the "CORP\admin" in the ticket's body.
    EXPECT_THAT(connect, HasSubstr(R"("hostname":"10.0.0.21","port":"3389","domain":"CORP",)"
                                   R"("username":"admin","password":"pw","width":"1024",)"
                                   R"("height":"800","dpi":"96","security":"any",)"
                                   R"("ignore-cert":"true")"));
    // preconnection-blob isn't among the host console's arguments, so it travels empty.
    EXPECT_THAT(connect, HasSubstr(R"("resize-method":"display-update","preconnection-blob":"")"));
    // The client goes first, while the server and guacd are still up to end the session.
    c->reset();
  }
  testing::GuacdProcess guacd("error");
  // The same server is pointed at a second guacd, one that refuses the connection.
  this->srv_->SetConsole(guacd.addr(), "");
  testing::LiveHTTP live(this->srv_->Handler());
  auto c = WsClient::Dial(live.ws("/api/v1/hosts/host01/console/ws?ticket=" + this->ticket()),
                          {.protocol = "guacamole"});
  ASSERT_TRUE(c);
  // guacd's own error is passed on first, unchanged; the route's wording follows as a separate
  // message.
  EXPECT_EQ((*c)->Next().data, "5.error,7.Aborted,3.519;");
  EXPECT_EQ((*c)->Next().data,
            guacEncode({"error",
                        "could not open a console on host01 at 10.0.0.21: guacd error: [Aborted "
                        "519]. Remote Desktop must be enabled on the host and reachable from the "
                        "centre on port 3389.",
                        "512"}));
  // The handler logs after the session has ended and both sockets are closed, so the line can come
  // later than the messages read above.
  EXPECT_TRUE(testing::WaitFor([&] {
    return this->log_.count({"level=WARN", "msg=\"host console handshake failed\"", "host=host01",
                             "addr=10.0.0.21"}) == 1;
  }));
}

}  // namespace
}  // namespace wendrel::rest
