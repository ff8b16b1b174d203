// Sessions, tokens and the sign-in check in front of the handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/auth.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/server.h"
#include "centre/store/store_contract.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using testing::Bearer;
using testing::FlakyMemory;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeRequest;
using ::testing::Not;
using testing::PutSessionFor;

// Checks how session tokens are made, read from a request, kept, extended and revoked, and what
// the auth middleware answers in each case. One fixture drives the session store directly; the
// other sends requests through a server's middleware to a small handler that records what reached
// it. Both run on a fake clock that starts at kT0 and on a memory store whose operations can be
// told to fail, so expiry and outages are exact and repeatable. A test sets up its users and
// sessions first and turns failures on afterwards, because the same switches would also break the
// setup.
const Time kT0 = Time::FromUnix(1'709'287'200);  // 2024-03-01T10:00:00Z

bool IsLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- The session store -----------------------------------------------------

class RestSessions : public ::testing::Test {
 protected:
  // The store and the session store are handed the clock and the logger here, so clock_ and log_
  // must stay declared above them: members are built in declaration order, whatever this list
  // says.
  RestSessions()
      : store_(clock_.AsFunction()), sessions_(store_, log_.logger(), clock_.AsFunction()) {}

  // Reads the stored session behind a token by its hash. The Memory:: call goes past the failure
  // switches and the read counter, so a check made through it works during a simulated outage and
  // doesn't disturb the counts.
  std::optional<store::Session> stored(std::string_view token) {
    auto got = store_.Memory::GetSession(ctx_, hashToken(token));
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }

  // Signs a user in and returns the token. A failure marks the test as failed but doesn't stop it,
  // and the caller then gets an empty string.
  std::string created(const std::string& user = "alice", const std::string& role = "admin") {
    auto t = sessions_.create(ctx_, user, role);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
    return t.value_or("");
  }

  Context ctx_;
  store::contract::FakeClock clock_{kT0};
  LogCapture log_;
  FlakyMemory store_;
  sessionStore sessions_;
};

// --- Tokens ---------------------------------------------------------------

TEST_F(RestSessions, TokensAreFreshLowerHexAndHashedWithSHA256) {
  // Two tokens are drawn so that they can be compared: a generator that returned a constant would
  // pass the length and alphabet checks but not the inequality.
  auto a = newToken();
  auto b = newToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*a)) << *a;
  EXPECT_NE(*a, *b);
  // The digest of the token's text, not of the bytes it spells.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The header and the query string compete in many of these rows. Where the target carries token=q,
// a result of "q" means the header was passed over, and an empty result means the header won
// although it held no token.
TEST_F(RestSessions, BearerTokenTable) {
  struct Case {
    const char* label;
    const char* target;
    const char* authorization;  // null: no header
    const char* want;
  };
  const Case cases[] = {
      {"bearer header", "/api/v1/jobs", "Bearer abc", "abc"},
      {"blanks around the token", "/api/v1/jobs", "Bearer   abc \t", "abc"},
      {"blanks only: empty, no fallback", "/api/v1/jobs?token=q", "Bearer    ", ""},
      {"exactly the scheme and a space", "/api/v1/jobs?token=q", "Bearer ", ""},
      {"scheme without the space falls back", "/api/v1/jobs?token=q", "Bearer", "q"},
      {"lower-case scheme falls back", "/api/v1/jobs?token=q", "bearer abc", "q"},
      {"two spaces is still the scheme", "/api/v1/jobs?token=q", "Bearer  abc", "abc"},
      {"basic falls back", "/api/v1/jobs?token=q", "Basic dXNlcjpwYXNz", "q"},
      {"query only", "/api/v1/console/ws?token=abc", nullptr, "abc"},
      {"trailing question marks dropped", "/x?token=abc??", nullptr, "abc"},
      {"escaped question marks dropped", "/x?token=abc%3F%3F", nullptr, "abc"},
      {"question marks inside kept", "/x?token=a%3Fb?", nullptr, "a?b"},
      {"query decoded", "/x?token=a%2Bb+c", nullptr, "a+b c"},
      {"none", "/api/v1/jobs", nullptr, ""},
      {"empty header, no query", "/api/v1/jobs", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::Headers h;
    // A null entry sends no header at all, whereas the last row sends one with an empty value;
    // both have to end in an empty token.
    if (c.authorization) h.add("Authorization", c.authorization);
    auto r = MakeRequest("GET", c.target, h);
    EXPECT_EQ(bearerToken(r), c.want);
  }
}

TEST_F(RestSessions, CreateStoresTheHashNeverTheToken) {
  const std::string token = created("alice", "operator");
  // Stops here if the sign-in failed, since the checks below mean nothing without a real token.
  ASSERT_EQ(token.size(), 64u);
  auto s = stored(token);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tokenHash, hashToken(token));
  EXPECT_EQ(s->username, "alice");
  EXPECT_EQ(s->role, "operator");
  EXPECT_EQ(s->expires, kT0.Add(12h));
  // Looking the session up by the raw token must find nothing; otherwise the token itself would be
  // serving as the key.
  EXPECT_FALSE(store_.Memory::GetSession(ctx_, token)->has_value());
}

TEST_F(RestSessions, CreateFailsWhenTheStoreFails) {
  store_.failPutSession = true;
  auto t = sessions_.create(ctx_, "alice", "admin");
  ASSERT_FALSE(t.has_value());
  // The store's own text has to survive in the error that create returns.
  EXPECT_THAT(t.error().message(), HasSubstr("db down: put session"));
}

// Sessions last 12 hours from kT0, and a lookup renews them to a full 12 hours once less than 11
// remain. At 90 minutes in, 10.5 hours are left, so the expiry moves from 22:00 to 23:30; at
// exactly one hour in, 11 hours are left and nothing is written.
TEST_F(RestSessions, SlidesOnlyUnderElevenHoursLeft) {
  struct Case {
    const char* label;
    Duration after;
    bool slides;
  };
  const Case cases[] = {
      {"30 minutes in: 11.5 h left", 30min, false},
      {"exactly 1 h in: 11 h left", 1h, false},
      {"90 minutes in: 10.5 h left", 90min, true},
      {"at the expiry instant", 12h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous row moved the clock, so it goes back to kT0 before a new session is created.
    clock_.Set(kT0);
    const std::string token = created();
    // Taken after the sign-in, which writes a session itself, so the difference below counts just
    // the writes made by the lookup.
    const int writes = store_.putSessionCalls;
    const Time at = clock_.Advance(c.after);
    auto s = sessions_.lookup(ctx_, token);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->username, "alice");
    EXPECT_EQ(s->role, "admin");
    const Time want = c.slides ? at.Add(12h) : kT0.Add(12h);
    EXPECT_EQ(s->expires, want);
    // The renewed expiry must be in the store too, not just in the copy that lookup returned.
    EXPECT_EQ(stored(token)->expires, want);
    EXPECT_EQ(store_.putSessionCalls - writes, c.slides ? 1 : 0);
  }
}

TEST_F(RestSessions, ExpiredSessionIsRemoved) {
  const std::string token = created();
  // One nanosecond past the end is the first moment at which the session is dead; at the exact
  // expiry instant it still counts and is renewed, as the table above shows.
  clock_.Advance(12h + 1ns);
  EXPECT_FALSE(sessions_.lookup(ctx_, token).has_value());
  EXPECT_FALSE(stored(token).has_value());
  // Running out is an ordinary end for a session, so nothing is logged.
  EXPECT_EQ(log_.all(), "");
}

TEST_F(RestSessions, FailuresReadAsNoSessionOrPass) {
  const std::string token = created();
  // A failed slide keeps the session valid for this request.
  store_.failPutSession = true;
  // Two hours in leaves ten, which is under the eleven-hour mark, so the lookup tries to extend
  // the session and runs into the failing write.
  clock_.Advance(2h);
  auto s = sessions_.lookup(ctx_, token);
  ASSERT_TRUE(s.has_value());
  // The old expiry is reported, because the new one was not stored.
  EXPECT_EQ(s->expires, kT0.Add(12h));
  EXPECT_EQ(
      log_.matching("level=WARN msg=\"session slide failed\" err=\"db down: put session\"").size(),
      1u);

  // A failed read is no session, and says so.
  store_.failGetSession = true;
  EXPECT_FALSE(sessions_.lookup(ctx_, token).has_value());
  EXPECT_EQ(
      log_.matching("level=WARN msg=\"session lookup failed\" err=\"db down: get session\"").size(),
      1u);

  // An empty token reads nothing at all.
  const int reads = store_.getSessionCalls;
  // The read switch is still on, but the unchanged counter shows that the store isn't even asked.
  EXPECT_FALSE(sessions_.lookup(ctx_, "").has_value());
  EXPECT_EQ(store_.getSessionCalls, reads);
}

TEST_F(RestSessions, RevokeDeletesAndOnlyLogsAFailure) {
  const std::string token = created();
  const std::string other = created("bob");
  // Revoking an empty token must do no harm: the other session is still there below, and no
  // warning is logged for it.
  sessions_.revoke(ctx_, "");
  sessions_.revoke(ctx_, token);
  EXPECT_FALSE(stored(token).has_value());
  EXPECT_TRUE(stored(other).has_value());
  store_.failDeleteSession = true;
  sessions_.revoke(ctx_, other);
  // revoke returns nothing, so the log is where a failure shows. A count of one also proves that
  // the two earlier calls logged none.
  EXPECT_EQ(log_.matching("level=WARN msg=\"session revoke failed\"").size(), 1u);
}

// --- withAuth --------------------------------------------------------------

// What the handler behind withAuth saw.
struct Seen {
  bool reached = false;
  bool hasSession = false;
  std::string actor;
  std::string jobActor;
};

class RestSessionsMiddleware : public ::testing::Test {
 protected:
  // The server takes the store and logger at construction, so srv_ has to stay declared after
  // both; it is then also destroyed before them.
  RestSessionsMiddleware() : store_(clock_.AsFunction()), srv_(NewServer(store_, log_.logger())) {
    srv_->SetAuth(true);
    // Without this the server would not judge expiry by the fake clock, and the times based on kT0
    // would lose their meaning.
    srv_->sessions.setClock(clock_.AsFunction());
    // Stands where the real handlers would be. It notes the session and the actor as a handler
    // would see them, then answers 200, so a 200 in these tests means that the request got
    // through.
    handler_ = srv_->withMiddleware([this](http::ResponseWriter& w, http::Request& r) {
      seen_.reached = true;
      seen_.hasSession = sessionFromCtx(r) != nullptr;
      seen_.actor = r.context().actor();
      seen_.jobActor = srv_->jobActor(r);
      w.writeHeader(200);
    });
  }

  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                http::Headers h = {}) {
    // Clearing the record and the log makes each check apply to the latest call alone, which is
    // why tests with several calls still expect exactly one log line.
    seen_ = Seen{};
    log_.clear();
    return http::httptest::Do(handler_, method, target, {}, std::move(h));
  }

  // One user is enough to end the bootstrap answer. The ASSERT leaves just this helper on failure,
  // not the test that called it.
  void addUser(const std::string& name = "admin1") {
    ASSERT_TRUE(store_.PutUser(ctx_, types::User{.username = name, .role = "admin"}));
  }

  Context ctx_;
  store::contract::FakeClock clock_{kT0};
  LogCapture log_;
  FlakyMemory store_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
  Seen seen_;
};

// The start of the line logged for a refusal, without its path, method and token fields, so it
// fits whatever request was refused.
constexpr std::string_view kBlocked = "level=WARN msg=\"auth blocked request\"";

TEST_F(RestSessionsMiddleware, AuthOffPassesEverythingWithoutALookup) {
  srv_->SetAuth(false);
  // The session is valid and the token is sent, so an empty actor shows that the middleware didn't
  // look, not that it looked and found nothing.
  PutSessionFor(store_, "tok", "alice", "readonly", kT0.Add(1h));
  for (auto [method, target] :
       {std::pair{"DELETE", "/api/v1/users/bob"}, std::pair{"POST", "/api/v1/backup/key-escrow"}}) {
    auto rec = call(method, target, Bearer("tok"));
    EXPECT_EQ(rec.code(), 200) << target;
    EXPECT_TRUE(seen_.reached);
    EXPECT_FALSE(seen_.hasSession);
    EXPECT_EQ(seen_.actor, "");
    EXPECT_EQ(seen_.jobActor, "system");
  }
  EXPECT_EQ(store_.getSessionCalls, 0);
  EXPECT_EQ(store_.countUsersCalls, 0);
}

TEST_F(RestSessionsMiddleware, OpenPathsPassWithoutALookupEvenWithAToken) {
  PutSessionFor(store_, "tok", "alice", "admin", kT0.Add(1h));
  // The session would be accepted elsewhere, so its absence in the handler comes from the path
  // alone.
  auto rec = call("GET", "/api/v1/isos/win.iso", Bearer("tok"));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_FALSE(seen_.hasSession);
  EXPECT_EQ(seen_.jobActor, "system");
  EXPECT_EQ(store_.getSessionCalls, 0);
}

TEST_F(RestSessionsMiddleware, NoUsersAsksForTheFirstAdministratorSilently) {
  // No user is added here. An unknown token must get the same bootstrap answer as none, since
  // nobody could sign in yet.
  for (auto h : {http::Headers{}, Bearer("unknown")}) {
    auto rec = call("GET", "/api/v1/jobs", h);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.body(), "{\"bootstrap\":true,\"error\":\"bootstrap required\"}\n");
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_FALSE(seen_.reached);
    EXPECT_EQ(log_.all(), "");
  }
}

TEST_F(RestSessionsMiddleware, WithUsersRefusesAndLogsWithoutTheToken) {
  addUser();
  struct Case {
    const char* label;
    http::Headers headers;
    const char* target;
    bool hasToken;
  };
  // The last row carries a query token, yet counts as having none: a bearer header with blanks
  // alone wins over the query.
  const Case cases[] = {
      {"no token", {}, "/api/v1/jobs", false},
      {"unknown bearer", Bearer("SEKRIT-TOKEN"), "/api/v1/jobs", true},
      {"unknown query token", {}, "/api/v1/jobs?token=SEKRIT-TOKEN", true},
      {"empty bearer", http::Headers{{"Authorization", "Bearer  "}}, "/api/v1/jobs?token=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = call("GET", c.target, c.headers);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.body(), "{\"error\":\"authentication required\"}\n");
    EXPECT_FALSE(seen_.reached);
    auto lines = log_.matching(kBlocked);
    ASSERT_EQ(lines.size(), 1u);
    // The method follows straight after the bare path, so a token in the query string can't leak
    // through the logged target.
    EXPECT_THAT(lines[0], HasSubstr(std::string("path=/api/v1/jobs method=GET hasToken=") +
                                    (c.hasToken ? "true" : "false")));
    // Looks through the whole log, not just the refusal line.
    EXPECT_THAT(log_.all(), Not(HasSubstr("SEKRIT")));
  }
}

TEST_F(RestSessionsMiddleware, ExpiredSessionIsRefusedAndRemoved) {
  addUser();
  // Stored one nanosecond before the clock's present time, so it has already expired when the
  // request comes in.
  PutSessionFor(store_, "tok", "alice", "admin", kT0.Add(-1ns));
  auto rec = call("GET", "/api/v1/jobs", Bearer("tok"));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"authentication required\"}\n");
  EXPECT_FALSE(store_.Memory::GetSession(ctx_, hashToken("tok"))->has_value());
}

TEST_F(RestSessionsMiddleware, FailingLookupOrCountIsAuthenticationRequired) {
  addUser();
  PutSessionFor(store_, "tok", "alice", "admin", kT0.Add(1h));
  store_.failGetSession = true;
  auto rec = call("GET", "/api/v1/jobs", Bearer("tok"));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(log_.matching("level=WARN msg=\"session lookup failed\"").size(), 1u);
  EXPECT_EQ(log_.matching(kBlocked).size(), 1u);

  // A failed count never offers the bootstrap.
  ASSERT_TRUE(store_.DeleteUser(ctx_, "admin1"));
  store_.failCountUsers = true;
  rec = call("GET", "/api/v1/jobs", Bearer("tok"));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(log_.matching(kBlocked).size(), 1u);
}

TEST_F(RestSessionsMiddleware, SessionReachesTheHandlerAsTheActor) {
  addUser();
  PutSessionFor(store_, "tok", "alice", "operator", kT0.Add(1h));
  auto rec = call("POST", "/api/v1/jobs", Bearer("tok"));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(seen_.hasSession);
  EXPECT_EQ(seen_.actor, "alice");
  EXPECT_EQ(seen_.jobActor, "alice");
  EXPECT_EQ(log_.matching(kBlocked).size(), 0u);
  // The lookup slid the session, which had an hour left.
  EXPECT_EQ((*store_.Memory::GetSession(ctx_, hashToken("tok")))->expires, kT0.Add(12h));
}

// A session with no name still authenticates; work started under it is credited to "system".
TEST_F(RestSessionsMiddleware, SessionWithoutAUsernameActsAsSystem) {
  addUser();
  PutSessionFor(store_, "tok", "", "admin", kT0.Add(1h));
  EXPECT_EQ(call("GET", "/api/v1/jobs", Bearer("tok")).code(), 200);
  EXPECT_TRUE(seen_.hasSession);
  EXPECT_EQ(seen_.jobActor, "system");
}

TEST_F(RestSessionsMiddleware, FailingSlideStillPasses) {
  addUser();
  PutSessionFor(store_, "tok", "alice", "admin", kT0.Add(1h));
  store_.failPutSession = true;
  EXPECT_EQ(call("GET", "/api/v1/jobs", Bearer("tok")).code(), 200);
  EXPECT_TRUE(seen_.reached);
  EXPECT_EQ(log_.matching("level=WARN msg=\"session slide failed\"").size(), 1u);
}

TEST_F(RestSessionsMiddleware, RefusedRoleAnswers403AndLogsNothing) {
  addUser();
  // With 11.5 hours left the lookup has no reason to extend the session, so the role check is the
  // one thing under test.
  PutSessionFor(store_, "tok", "ro", "auditor", kT0.Add(11h + 30min));
  auto rec = call("PUT", "/api/v1/hosts/h1", Bearer("tok"));
  EXPECT_EQ(rec.code(), 403);
  EXPECT_EQ(rec.body(), "{\"error\":\"your role (auditor) does not permit this action\"}\n");
  EXPECT_FALSE(seen_.reached);
  EXPECT_EQ(log_.all(), "");
}

}  // namespace
}  // namespace wendrel::rest
