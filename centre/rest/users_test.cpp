// Local sign-in and account management through the whole REST chain, on
// each store the centre runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/directory/directory_testing.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/postgres/test_support.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::PutSessionFor;

// Exercises sign-in and account management through the HTTP handler, then looks behind the reply
// at stored users, sessions, job records and log lines. RestUsers runs its tests on each store; a
// case sets up accounts by bootstrap, by createUser or by raw store writes, and passes the token
// to each request itself. The PostgreSQL test reopens one database to show what outlives a server,
// and RestUsersStoreFailures uses a memory store with failure switches. Bootstrap works only while
// no account exists, so tests that need an administrator call it before adding others. It writes
// no job, which is why job counts start at zero after it.
struct tokenReplyView {
  std::string token;
  std::map<std::string, std::string> user;
};
WENDREL_JSON(tokenReplyView, F("token", &R::token), F("user", &R::user))

std::string Creds(std::string_view user, std::string_view password) {
  // Built by hand with quoting from the JSON library, so names with tabs and passwords with a NUL
  // reach the server intact as escapes.
  std::string out = "{\"username\":";
  json::AppendQuoted(out, user);
  out += ",\"password\":";
  json::AppendQuoted(out, password);
  out += "}";
  return out;
}

// The confirm member is sent even when empty, which handlePutUser treats as not given.
std::string Change(std::string_view password, std::string_view role,
                   std::string_view confirm = "") {
  std::string out = "{\"password\":";
  json::AppendQuoted(out, password);
  out += ",\"role\":";
  json::AppendQuoted(out, role);
  out += ",\"confirm\":";
  json::AppendQuoted(out, confirm);
  out += "}";
  return out;
}

// The whole body including the final newline. The login tests compare it exactly, so that no
// refusal tells more than another.
constexpr std::string_view kInvalidLogin = "{\"error\":\"invalid username or password\"}\n";
constexpr std::string_view kNeedAdmin = "{\"error\":\"administrator role required\"}\n";

// Starts with sign-in on and no token of its own. A request is anonymous unless the test passes a
// token, and the store holds no account until the test adds one.
template <class Factory>
class RestUsers : public testing::StoreServerTest<Factory> {
 protected:
  RestUsers()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .families = {"Users", "Sessions", "Jobs", "Settings", "Secrets"}}) {}

  // One request, signed in with token when it is not empty.
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}, std::string_view token = {}) {
    // This call hides the base's function of the same name, so the base is named in full. An
    // unqualified call would find this one again.
    return testing::StoreServerTest<Factory>::call(method, target, std::move(body),
                                                   testing::Bearer(token));
  }

  // The token of a 200 token reply, checking its form.
  std::string tokenOf(const http::httptest::Recorder& rec, std::string_view user,
                      std::string_view role) {
    // The token is random, so it is read from the reply first, and the exact body is then rebuilt
    // around it. That also fixes the order of the members and the final newline. A body that does
    // not parse fails the test and yields an empty token.
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto reply = json::Parse<tokenReplyView>(rec.body());
    EXPECT_TRUE(reply.has_value()) << rec.body();
    if (!reply) return "";
    EXPECT_THAT(reply->token, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(rec.body(), "{\"token\":\"" + reply->token + "\",\"user\":{\"role\":\"" +
                              std::string(role) + "\",\"username\":\"" + std::string(user) +
                              "\"}}\n");
    return reply->token;
  }

  // Works once per store, while it has no accounts. After that the 409 fails the check in tokenOf.
  std::string bootstrap(std::string_view user = "root", std::string_view pw = "root-password") {
    return tokenOf(call("POST", "/api/v1/auth/bootstrap", Creds(user, pw)), user, "admin");
  }
  std::string signIn(std::string_view user, std::string_view pw, std::string_view role) {
    return tokenOf(call("POST", "/api/v1/auth/login", Creds(user, pw)), user, role);
  }
  // Goes to createUser directly, past the request checks and the audit, so the account gets a real
  // hash and adds no job record.
  void addLocal(const std::string& user, const std::string& pw, const std::string& role) {
    auto made = this->srv_->createUser(Context(), user, pw, role);
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
  // Stores the record just as given. Tests use it for accounts the API would not make: malformed
  // hashes, an empty source, a directory source.
  void putUser(types::User u) { ASSERT_TRUE(this->S().PutUser(Context(), u).has_value()); }

  // A store error fails the test and is then returned as a missing account, so callers need to
  // test only one level.
  std::optional<types::User> user(const std::string& name) {
    auto got = this->S().GetUser(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // Takes the token as the client holds it and hashes it, since the hash is the store's key for a
  // session.
  bool sessionOf(std::string_view token) {
    auto got = this->S().GetSession(Context(), hashToken(token));
    EXPECT_TRUE(got.has_value());
    return got && got->has_value();
  }
  // The settings and the bind password are kept apart, the first as a setting and the second as a
  // secret. Both are written here so that the directory configuration loads.
  void enableDirectory() {
    ASSERT_TRUE(this->S().PutSetting(
        Context(), "auth.directory",
        R"({"enabled":true,"url":"ldaps://dc.example","baseDN":"dc=x","bindDN":"cn=svc,dc=x","adminGroups":["cn=a,dc=x"]})"));
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"__directoryBindPassword", "directory", {{"password", "pw"}}}));
  }
  // A directory that cannot be reached, so that no test resolves a name.
  directory::testing::FakeDirectory dir_;
};
TYPED_TEST_SUITE(RestUsers, testing::BothStores, testing::FactoryNames);

// --- Who am I --------------------------------------------------------------

TYPED_TEST(RestUsers, AuthMeStates) {
  this->srv_->SetAuth(false);
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me").body(), "{\"enabled\":false}\n");
  this->srv_->SetAuth(true);

  // No token and no accounts: the one state in which bootstrap is true.
  auto rec = this->call("GET", "/api/v1/auth/me");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"authenticated\":false,\"bootstrap\":true,\"enabled\":true}\n");

  // Unreadable directory settings only leave the member out.
  ASSERT_TRUE(this->S().PutSetting(Context(), "auth.directory", "{not json"));
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me").body(),
            "{\"authenticated\":false,\"bootstrap\":true,\"enabled\":true}\n");
  // Overwrites the broken setting, so the same request now gains the directory member.
  this->enableDirectory();
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me").body(),
            "{\"authenticated\":false,\"bootstrap\":true,\"directory\":true,\"enabled\":true}\n");

  const std::string token = this->bootstrap("root");
  // An unknown token gets the ordinary signed-out reply and not a 401. Bootstrap has turned false
  // because root now exists.
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me", {}, "not-a-token").body(),
            "{\"authenticated\":false,\"bootstrap\":false,\"directory\":true,\"enabled\":true}\n");
  const std::string signedIn =
      "{\"authenticated\":true,\"enabled\":true,\"user\":{\"role\":\"admin\",\"username\":"
      "\"root\"}}\n";
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me", {}, token).body(), signedIn);
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me?token=" + token + "??").body(), signedIn);
}

// --- Bootstrap -------------------------------------------------------------

TYPED_TEST(RestUsers, BootstrapChecksInOrderThenSignsTheAdminIn) {
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string reply;
  };
  // A blank name and a short password share one message, so the reply does not say which of the
  // two was wrong.
  const std::string shortOrBlank =
      "{\"error\":\"username required and password must be at least 8 characters\"}\n";
  // An empty reply marks a decoding error, of which only the start is compared. The NUL case gives
  // its length, 9, explicitly: taken as a plain C string it would end after "12345678" and be a
  // valid password.
  const Case cases[] = {
      {"not an object", "[1]", 400, ""},
      {"empty body", "", 400, "{\"error\":\"invalid body: EOF\"}\n"},
      {"7 bytes", Creds("root", "1234567"), 400, shortOrBlank},
      {"blank name", Creds("   ", "root-password"), 400, shortOrBlank},
      {"73 bytes", Creds("root", std::string(73, 'p')), 400,
       "{\"error\":\"password must be at most 72 bytes\"}\n"},
      {"NUL byte", Creds("root", std::string("12345678\0", 9)), 400,
       "{\"error\":\"password must not contain a NUL character\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("POST", "/api/v1/auth/bootstrap", c.body);
    EXPECT_EQ(rec.code(), c.status);
    if (c.reply.empty()) {
      EXPECT_THAT(rec.body(), ::testing::StartsWith("{\"error\":\"invalid body: json: "));
    } else {
      EXPECT_EQ(rec.body(), c.reply);
    }
  }
  // None of the refusals created an account, so the bootstrap that follows is still the first.
  EXPECT_EQ(*this->S().CountUsers(Context()), 0);

  // 72 bytes is the longest password bcrypt takes whole; the name is trimmed.
  const std::string pw72(72, 'p');
  const std::string token = this->tokenOf(
      this->call("POST", "/api/v1/auth/bootstrap", Creds("  root\t", pw72)), "root", "admin");
  auto root = this->user("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->role, "admin");
  EXPECT_EQ(root->source, "local");
  // The prefix names the bcrypt variant, 2b, and its cost, 10.
  EXPECT_TRUE(root->PasswordHash.starts_with("$2b$10$")) << root->PasswordHash;
  EXPECT_TRUE(passwordMatches(root->PasswordHash, pw72));
  // Only the hash of the token is stored.
  EXPECT_TRUE(this->sessionOf(token));
  EXPECT_FALSE(this->S().GetSession(Context(), token)->has_value());
  EXPECT_TRUE(this->jobs().empty()) << "bootstrap is not audited";

  // From now on: 409, before the body is even read.
  for (std::string body : {Creds("other", "other-password"), std::string("[")}) {
    // The body "[" would give 400 if it were decoded. Its 409 shows that the count is checked
    // first.
    auto rec = this->call("POST", "/api/v1/auth/bootstrap", body);
    EXPECT_EQ(rec.code(), 409);
    EXPECT_EQ(rec.body(), "{\"error\":\"already initialised; sign in instead\"}\n");
  }
  EXPECT_EQ(this->signIn("root", pw72, "admin").size(), 64u);
}

TYPED_TEST(RestUsers, ConcurrentBootstrapsHaveOneWinner) {
  constexpr int kCallers = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<int> codes(kCallers);
  {
    // The jthreads join when this block ends, so the codes are complete before they are counted
    // below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([this, i, &codes] {
        codes[i] = this->call("POST", "/api/v1/auth/bootstrap",
                              Creds("admin" + std::to_string(i), "password" + std::to_string(i)))
                       .code();
      });
    }
  }
  // One 200 and seven 409s out of eight. A loser may be turned away by the early count or by the
  // store's own check when creating, and both give 409.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), kCallers - 1);
  EXPECT_EQ(*this->S().CountUsers(Context()), 1);
}

TYPED_TEST(RestUsers, SignInRoutesRefuseWithAuthOff) {
  this->srv_->SetAuth(false);
  // The credentials are good enough for a bootstrap, so only the switch can refuse them. The count
  // below shows that nothing was created.
  for (auto path : {"/api/v1/auth/bootstrap", "/api/v1/auth/login"}) {
    auto rec = this->call("POST", path, Creds("root", "root-password"));
    EXPECT_EQ(rec.code(), 400) << path;
    EXPECT_EQ(rec.body(), "{\"error\":\"authentication is disabled\"}\n");
  }
  EXPECT_EQ(*this->S().CountUsers(Context()), 0);
}

// --- Sign-in and sign-out -----------------------------------------------------

TYPED_TEST(RestUsers, LoginTable) {
  // Alice is the only account that can sign in here, which is why every 200 in the table is
  // checked against the role operator.
  this->addLocal("alice", "alice-password", "operator");
  this->putUser(types::User{"carol", "", "readonly", "ldap", {}});
  this->putUser(types::User{"dave", "not-a-crypt-hash", "admin", "local", {}});
  // An empty source counts as local, so erin's empty hash really is compared, and an empty
  // password must not match it.
  this->putUser(types::User{"erin", "", "admin", "", {}});
  struct Case {
    const char* label;
    std::string body;
    int status;
    const char* user;  // signed in as, for 200
  };
  // Lengths in the table: 14 bytes of password and 60 more make 74, past the 72 that bcrypt reads.
  // The NUL case has 16 bytes, the right password, a NUL and an "x", and a comparison that stopped
  // at the NUL would accept it.
  const Case cases[] = {
      {"local account", Creds("alice", "alice-password"), 200, "alice"},
      {"name trimmed", Creds(" alice\n", "alice-password"), 200, "alice"},
      {"password never trimmed", Creds("alice", "alice-password "), 401, nullptr},
      {"wrong password", Creds("alice", "alice-passwore"), 401, nullptr},
      {"names are exact", Creds("Alice", "alice-password"), 401, nullptr},
      {"no such account", Creds("zed", "alice-password"), 401, nullptr},
      {"directory account, directory off", Creds("carol", ""), 401, nullptr},
      {"malformed stored hash", Creds("dave", "not-a-crypt-hash"), 401, nullptr},
      {"empty stored hash", Creds("erin", ""), 401, nullptr},
      {"password too long for crypt", Creds("alice", std::string(600, 'a')), 401, nullptr},
      {"password past bcrypt's 72 bytes", Creds("alice", "alice-password" + std::string(60, 'x')),
       401, nullptr},
      {"NUL cuts nothing short", Creds("alice", std::string("alice-password\0x", 16)), 401,
       nullptr},
      {"extra members ignored", R"({"username":"alice","password":"alice-password","x":1})", 200,
       "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("POST", "/api/v1/auth/login", c.body);
    if (c.status == 200) {
      this->tokenOf(rec, c.user, "operator");
    } else {
      EXPECT_EQ(rec.code(), c.status);
      // Unknown name, wrong password, directory account and malformed hash all read the same to
      // the caller.
      EXPECT_EQ(rec.body(), kInvalidLogin);
    }
  }
  EXPECT_TRUE(this->jobs().empty()) << "sign-ins are not audited";
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("alice-password")));
  // A stored hash that cannot be parsed counts as a wrong password and not as a server error.
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("level=ERROR")));
}

TYPED_TEST(RestUsers, LoginHandsOverToTheDirectoryOnlyWithoutALocalAccount) {
  this->addLocal("alice", "alice-password", "admin");
  this->putUser(types::User{"carol", "", "readonly", "ldap", {}});
  this->enableDirectory();
  // Each dial fails at once with a network error, so the test needs no real directory and always
  // gets the "unreachable" reply.
  this->dir_.dialFailure =
      directory::Cause{.cls = directory::Cause::Class::Network, .code = 0, .text = "refused"};
  this->srv_->SetDirectory(this->dir_.client());
  const std::string unreachable =
      "{\"error\":\"the directory could not be reached to check this sign-in. Use a local "
      "account, or ask an administrator to check Settings, Directory\"}\n";
  // Zed has no account at all and carol has one with a directory source. Both are handed to the
  // directory.
  for (auto name : {"zed", "carol"}) {
    SCOPED_TRACE(name);
    this->log_.clear();
    auto rec = this->call("POST", "/api/v1/auth/login", Creds(name, "some-password"));
    EXPECT_EQ(rec.code(), 503);
    EXPECT_EQ(rec.body(), unreachable);
    EXPECT_EQ(this->log_.matching("level=WARN msg=\"directory sign-in unavailable\"").size(), 1u);
  }
  // One dial for each of the two sign-ins, and no further call after a failed dial.
  EXPECT_THAT(this->dir_.calls, ::testing::ElementsAre("dial", "dial"));
  // A local account never asks the directory, not even on a wrong password.
  EXPECT_EQ(this->call("POST", "/api/v1/auth/login", Creds("alice", "wrong-pass")).code(), 401);
  this->signIn("alice", "alice-password", "admin");
  // Still two: neither the wrong nor the right password of the local account led to a dial.
  EXPECT_EQ(this->dir_.calls.size(), 2u);

  // Settings that cannot be read are logged, and the sign-in is refused.
  ASSERT_TRUE(this->S().PutSetting(Context(), "auth.directory", "[]"));
  this->log_.clear();
  auto rec = this->call("POST", "/api/v1/auth/login", Creds("zed", "some-password"));
  // 401 and not the 503 from above: with settings that cannot be read no directory is asked, so
  // the name is merely unknown.
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), kInvalidLogin);
  EXPECT_EQ(this->log_.matching("level=WARN msg=\"load directory configuration\"").size(), 1u);
}

TYPED_TEST(RestUsers, LogoutAlwaysAnswers204) {
  const std::string token = this->bootstrap();
  for (auto t : {std::string(), std::string("unknown-token")}) {
    auto rec = this->call("POST", "/api/v1/auth/logout", {}, t);
    EXPECT_EQ(rec.code(), 204);
    EXPECT_EQ(rec.body(), "");
  }
  // Signing out with no token or an unknown one has not ended the real session.
  EXPECT_TRUE(this->sessionOf(token));
  auto rec = this->call("POST", "/api/v1/auth/logout?token=" + token);
  EXPECT_EQ(rec.code(), 204);
  EXPECT_FALSE(this->sessionOf(token));
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me", {}, token).body(),
            "{\"authenticated\":false,\"bootstrap\":false,\"enabled\":true}\n");
  // The same dead token gives a plain signed-out reply on auth/me but 401 on a route that needs a
  // session.
  EXPECT_EQ(this->call("GET", "/api/v1/jobs", {}, token).code(), 401);
}

// --- Accounts ----------------------------------------------------------------

TYPED_TEST(RestUsers, AccountRoutesNeedAnAdministrator) {
  const Time later = Time::Now().Add(1h);
  // Sessions are written straight to the store and have no accounts behind them, because the role
  // that decides is the one in the session. "auditor" is a role the accounts API would not accept,
  // and it gets no access either.
  PutSessionFor(this->S(), "op", "op1", "operator", later);
  PutSessionFor(this->S(), "ro", "ro1", "readonly", later);
  PutSessionFor(this->S(), "aud", "aud1", "auditor", later);
  this->putUser(types::User{"victim", "h", "operator", "local", {}});
  const std::string opRefused =
      "{\"error\":\"your role (operator) does not permit this action\"}\n";
  struct Case {
    const char* token;
    const char* method;
    const char* path;
    std::string reply;
  };
  // The refusal has two wordings. Readonly reads "administrator role required" when listing but
  // the message with its role when deleting, while operator gets the latter on all three routes.
  const Case cases[] = {
      {"op", "GET", "/api/v1/users", opRefused},
      {"op", "PUT", "/api/v1/users/victim", opRefused},
      {"op", "DELETE", "/api/v1/users/victim", opRefused},
      {"ro", "GET", "/api/v1/users", std::string(kNeedAdmin)},
      {"aud", "GET", "/api/v1/users", std::string(kNeedAdmin)},
      {"ro", "DELETE", "/api/v1/users/victim",
       "{\"error\":\"your role (readonly) does not permit this action\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.method + " " + c.path);
    // The body is valid for a PUT, so nothing but the caller's role can be the reason for a
    // refusal.
    auto rec = this->call(c.method, c.path, Change("new-password", "admin"), c.token);
    EXPECT_EQ(rec.code(), 403);
    EXPECT_EQ(rec.body(), c.reply);
  }
  // No session is ever attached with auth off, so nobody administers then.
  this->srv_->SetAuth(false);
  for (auto [method, path] :
       {std::pair{"GET", "/api/v1/users"}, std::pair{"PUT", "/api/v1/users/victim"},
        std::pair{"DELETE", "/api/v1/users/victim"}}) {
    auto rec = this->call(method, path, Change("new-password", "admin"));
    EXPECT_EQ(rec.code(), 403) << method;
    EXPECT_EQ(rec.body(), kNeedAdmin);
  }
  // The record was not replaced or deleted by any of the requests, with sign-in on or off.
  auto victim = this->user("victim");
  ASSERT_TRUE(victim.has_value());
  EXPECT_EQ(victim->role, "operator");
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(RestUsers, ListShowsNoHashAndEmptyIsAnArray) {
  // An administrator's session without any account behind it.
  PutSessionFor(this->S(), "adm", "ghost", "admin", Time::Now().Add(1h));
  // The session is enough to list accounts. Ghost itself has no account, so the list is empty and
  // must read [] and not null.
  auto rec = this->call("GET", "/api/v1/users", {}, "adm");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "[]\n");

  this->addLocal("bob", "bob-password", "operator");
  this->putUser(types::User{"alice", "", "readonly", "ldap", {}});
  rec = this->call("GET", "/api/v1/users", {}, "adm");
  EXPECT_EQ(rec.code(), 200);
  auto views = json::Parse<std::vector<store::UserView>>(rec.body());
  ASSERT_TRUE(views.has_value()) << rec.body();
  ASSERT_EQ(views->size(), 2u);
  // Alice was added after bob but is listed first: the accounts come in order of their names.
  EXPECT_EQ((*views)[0].username, "alice");
  EXPECT_EQ((*views)[0].source, "ldap");
  EXPECT_EQ((*views)[1].username, "bob");
  EXPECT_EQ((*views)[1].role, "operator");
  EXPECT_EQ((*views)[1].source, "local");
  // Looks for the start of a bcrypt hash as well as for the member name, so a hash under another
  // name would be found too.
  EXPECT_THAT(rec.body(), Not(HasSubstr("$2b$")));
  EXPECT_THAT(rec.body(), Not(HasSubstr("PasswordHash")));
}

TYPED_TEST(RestUsers, PutRoleTable) {
  const std::string admin = this->bootstrap("root");
  const std::string refused =
      "{\"error\":\"role must be \\\"admin\\\", \\\"operator\\\" or \\\"readonly\\\"\"}\n";
  struct Case {
    const char* role;
    const char* stored;  // null: refused, nothing written
  };
  // An empty role is stored as operator. The other accepted names must match in letter case, so
  // "ReadOnly" and "Admin" are refused.
  const Case cases[] = {
      {"", "operator"},      {"admin", "admin"}, {"operator", "operator"}, {"readonly", "readonly"},
      {"ReadOnly", nullptr}, {"Admin", nullptr}, {"root", nullptr},
  };
  int audited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("role \"") + c.role + "\"");
    // The empty role needs a name of its own, "u-empty", since "u-" alone would say nothing in a
    // failure.
    const std::string name = std::string("u-") + (c.role[0] ? c.role : "empty");
    // The account exists and is signed in, so a refusal must leave both.
    PutSessionFor(this->S(), "tok-" + name, name, "operator", Time::Now().Add(1h));
    // "old-hash" is no real hash. It only marks the record, so that a refused change can be seen
    // to have left it alone.
    this->putUser(types::User{name, "old-hash", "operator", "local", {}});
    auto rec = this->call("PUT", "/api/v1/users/" + name, Change("new-password", c.role), admin);
    auto stored = this->user(name);
    ASSERT_TRUE(stored.has_value());
    if (c.stored) {
      EXPECT_EQ(rec.code(), 204);
      EXPECT_EQ(rec.body(), "");
      EXPECT_EQ(stored->role, c.stored);
      EXPECT_TRUE(passwordMatches(stored->PasswordHash, "new-password"));
      // The caller is root and the account is another's, so the change ends that account's
      // session.
      EXPECT_FALSE(this->sessionOf("tok-" + name));
      ++audited;
    } else {
      EXPECT_EQ(rec.code(), 400);
      EXPECT_EQ(rec.body(), refused);
      EXPECT_EQ(stored->PasswordHash, "old-hash");
      EXPECT_TRUE(this->sessionOf("tok-" + name));
    }
    // Compared after each case: an accepted change adds exactly one record, a refused one none.
    EXPECT_EQ(this->jobs().size(), static_cast<size_t>(audited));
  }
}

TYPED_TEST(RestUsers, PutPasswordRules) {
  const std::string admin = this->bootstrap("root");
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string reply;
  };
  // The checks run in the order confirm, minimum length, maximum length, NUL, role. The case with
  // 73 bytes and a bad role shows it: the password's message is the one returned.
  const Case cases[] = {
      {"bad body", "{\"password\":1}", 400, ""},
      {"confirm differs", Change("new-password", "operator", "new-passwore"), 400,
       "{\"error\":\"the two passwords do not match\"}\n"},
      {"7 bytes", Change("1234567", "operator"), 400,
       "{\"error\":\"password must be at least 8 characters\"}\n"},
      {"7 bytes confirmed", Change("1234567", "operator", "1234567"), 400,
       "{\"error\":\"password must be at least 8 characters\"}\n"},
      {"73 bytes", Change(std::string(73, 'p'), "operator"), 400,
       "{\"error\":\"password must be at most 72 bytes\"}\n"},
      {"73 bytes, bad role too", Change(std::string(73, 'p'), "root"), 400,
       "{\"error\":\"password must be at most 72 bytes\"}\n"},
      {"NUL byte", Change(std::string("12345678\0", 9), "operator"), 400,
       "{\"error\":\"password must not contain a NUL character\"}\n"},
      {"8 bytes, no confirm", Change("12345678", "operator"), 204, ""},
      {"72 bytes, confirmed", Change(std::string(72, 'q'), "operator", std::string(72, 'q')), 204,
       ""},
  };
  // All cases address the same account. The first 204 creates bob and the second replaces him, so
  // the last password in the table is the one that holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("PUT", "/api/v1/users/bob", c.body, admin);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.status == 204) {
      EXPECT_EQ(rec.body(), "");
    } else if (c.reply.empty()) {
      EXPECT_THAT(rec.body(), ::testing::StartsWith("{\"error\":\"invalid body: json: "));
    } else {
      EXPECT_EQ(rec.body(), c.reply);
    }
  }
  auto bob = this->user("bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_TRUE(passwordMatches(bob->PasswordHash, std::string(72, 'q')));
  // The two accepted changes. Neither the refusals nor the bootstrap of root left a record.
  EXPECT_EQ(this->jobs().size(), 2u);
  this->signIn("bob", std::string(72, 'q'), "operator");
}

TYPED_TEST(RestUsers, DirectoryAccountsAreManagedThere) {
  const std::string admin = this->bootstrap("root");
  this->putUser(types::User{"carol", "", "readonly", "ldap", {}});
  // Password and role would both be accepted for a local account, so the 409 comes from the source
  // alone.
  auto rec = this->call("PUT", "/api/v1/users/carol", Change("new-password", "admin"), admin);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(),
            "{\"error\":\"carol signs in through the directory, so its password and role are "
            "managed there. Change the group mapping in Settings, Directory\"}\n");
  auto carol = this->user("carol");
  ASSERT_TRUE(carol.has_value());
  // Role and source are as they were: the refusal came before anything was written.
  EXPECT_EQ(carol->role, "readonly");
  EXPECT_EQ(carol->source, "ldap");
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(RestUsers, ChangesSignOthersOutButNotOneself) {
  const std::string root = this->bootstrap("root");
  this->addLocal("bob", "bob-password", "operator");
  const std::string bob = this->signIn("bob", "bob-password", "operator");
  EXPECT_EQ(this->call("GET", "/api/v1/auth/me", {}, bob).code(), 200);

  EXPECT_EQ(
      this->call("PUT", "/api/v1/users/bob", Change("bob-password2", "readonly"), root).code(),
      204);
  // The session is gone from the store, and the request below shows that the token no longer opens
  // the API.
  EXPECT_FALSE(this->sessionOf(bob));
  EXPECT_EQ(this->call("GET", "/api/v1/jobs", {}, bob).code(), 401);

  // One's own change keeps one's session, with the role it was issued with.
  EXPECT_EQ(
      this->call("PUT", "/api/v1/users/root", Change("root-password2", "readonly"), root).code(),
      204);
  EXPECT_TRUE(this->sessionOf(root));
  EXPECT_EQ(this->user("root")->role, "readonly");
  // Root is stored as readonly by now, yet the list is still allowed, since requests go by the
  // role in the session.
  EXPECT_EQ(this->call("GET", "/api/v1/users", {}, root).code(), 200);
}

TYPED_TEST(RestUsers, PutIsAuditedWithTheRoleOnly) {
  const std::string root = this->bootstrap("root");
  ASSERT_EQ(this->call("PUT", "/api/v1/users/op1", Change("op1-password", "operator"), root).code(),
            204);
  auto all = this->jobs();
  // Only the PUT is here, because bootstrap is not audited.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].hostName, "centre");
  EXPECT_EQ(all[0].kind, "PutUser");
  EXPECT_EQ(all[0].state, "Succeeded");
  EXPECT_EQ(all[0].message, "created or replaced operator account op1 (operator)");
  EXPECT_EQ(all[0].createdBy, "root");
  // The handler passes username and role, but only the role is kept as a parameter. The name can
  // still be read in the message.
  EXPECT_EQ(all[0].params, (types::JobParams{{"role", "operator"}}));
  this->signIn("op1", "op1-password", "operator");
}

TYPED_TEST(RestUsers, DeleteRules) {
  const std::string root = this->bootstrap("root");
  // Root is the caller, so this is refused before the store is asked to delete anything.
  auto rec = this->call("DELETE", "/api/v1/users/root", {}, root);
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), "{\"error\":\"you cannot delete your own account\"}\n");
  EXPECT_TRUE(this->user("root").has_value());

  // A missing account: still 204, still audited, its one parameter dropped.
  rec = this->call("DELETE", "/api/v1/users/nobody", {}, root);
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  auto all = this->jobs();
  // Only the deletion of "nobody" is recorded, the refused one of root is not.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "DeleteUser");
  EXPECT_EQ(all[0].hostName, "centre");
  EXPECT_EQ(all[0].message, "deleted operator account nobody");
  EXPECT_EQ(all[0].createdBy, "root");
  EXPECT_TRUE(all[0].params.empty());
  // An empty parameter list is left out of the JSON altogether and not written as an empty object.
  EXPECT_THAT(json::Encode(all[0]), Not(HasSubstr("\"params\"")));

  // An existing account goes with its sessions.
  this->addLocal("bob", "bob-password", "operator");
  const std::string bob = this->signIn("bob", "bob-password", "operator");
  EXPECT_EQ(this->call("DELETE", "/api/v1/users/bob", {}, root).code(), 204);
  EXPECT_FALSE(this->user("bob").has_value());
  EXPECT_FALSE(this->sessionOf(bob));
  // One record for "nobody" and one for bob.
  EXPECT_EQ(this->jobs().size(), 2u);
}

// With PostgreSQL a session outlives the process that issued it, and the
// database never sees a token.
TEST(RestUsersPostgres, SessionSurvivesARestartAndOnlyItsHashIsStored) {
  WENDREL_TEST_DATABASE(db);
  auto sealer = store::NewSealer(store::contract::PostgresFactory::kTestKey);
  ASSERT_TRUE(sealer.has_value());
  // Declared outside the block, because the token must outlive the first server and be presented
  // to the second.
  std::string token;
  {
    // Store and server live only in this block. Both are destroyed at its end, so whatever the
    // second server knows comes from the database.
    auto st = store::pgtest::Open(db.url(), *sealer);
    ASSERT_NE(st, nullptr);
    auto srv = NewServer(*st, Logger::Discard());
    srv->SetAuth(true);
    auto rec = http::httptest::Do(srv->Handler(), "POST", "/api/v1/auth/bootstrap",
                                  Creds("root", "root-password"));
    ASSERT_EQ(rec.code(), 200) << rec.body();
    token = json::Parse<tokenReplyView>(rec.body())->token;
    rec = http::httptest::Do(srv->Handler(), "PUT", "/api/v1/users/op1",
                             Change("op1-password", "operator"), testing::Bearer(token));
    ASSERT_EQ(rec.code(), 204) << rec.body();
  }
  ASSERT_EQ(token.size(), 64u);

  store::pgtest::Sql sql(db.url());
  // One row with its columns joined by "|". The role is stored with the session, next to the hash
  // of the token.
  EXPECT_EQ(sql.Text("SELECT token_hash, username, role FROM sessions"),
            hashToken(token) + "|root|admin");
  // Searches with the token as the client holds it, and must find no row.
  EXPECT_EQ(sql.Text("SELECT count(*) FROM sessions WHERE token_hash = '" + token + "'"), "0");
  // The account change left one finished record with only its role.
  EXPECT_EQ(sql.Text("SELECT kind, state, params::text FROM jobs"),
            "PutUser|Succeeded|{\"role\": \"operator\"}");

  // A fresh store on the same database with the same sealer, as after a restart.
  auto st = store::pgtest::Open(db.url(), *sealer);
  ASSERT_NE(st, nullptr);
  auto srv = NewServer(*st, Logger::Discard());
  srv->SetAuth(true);
  auto rec =
      http::httptest::Do(srv->Handler(), "GET", "/api/v1/auth/me", {}, testing::Bearer(token));
  EXPECT_EQ(rec.body(),
            "{\"authenticated\":true,\"enabled\":true,\"user\":{\"role\":\"admin\","
            "\"username\":\"root\"}}\n");
}

// Store failures around the account writes, on the memory store with
// switches.
class RestUsersStoreFailures : public ::testing::Test {
 protected:
  // The server is built on store_ and log_, so both are declared before srv_: they are constructed
  // first and destroyed last. The session "adm" and the account root are written to the store
  // directly, before any test turns on a failure.
  RestUsersStoreFailures() : srv_(NewServer(store_, log_.logger())) {
    srv_->SetAuth(true);
    handler_ = srv_->Handler();
    PutSessionFor(store_, "adm", "root", "admin", Time::Now().Add(1h));
    EXPECT_TRUE(store_.PutUser(Context(), types::User{"root", "h", "admin", "local", {}}));
  }
  // Signed in as the administrator unless the test passes another token. An empty one makes the
  // request anonymous.
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}, std::string_view token = "adm") {
    return http::httptest::Do(handler_, method, target, std::move(body), testing::Bearer(token));
  }

  testing::FlakyMemory store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

TEST_F(RestUsersStoreFailures, FailedRevokeIsLoggedAndTheChangeStands) {
  store_.failDeleteSessionsForUser = true;
  // The PUT creates bob and the DELETE then removes him, so the order matters. The DELETE carries
  // the same body, which its handler does not read.
  for (auto method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    log_.clear();
    auto rec = call(method, "/api/v1/users/bob", Change("bob-password", "operator"));
    EXPECT_EQ(rec.code(), 204);
    auto lines = log_.matching("msg=\"revoke user sessions\"");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
    EXPECT_THAT(lines[0], HasSubstr("user=bob err=\"db down: delete sessions\""));
  }
  // Both changes are audited although the sessions could not be removed.
  EXPECT_EQ(store_.ListJobs(Context())->size(), 2u);
}

TEST_F(RestUsersStoreFailures, CountFailuresAreServerErrors) {
  store_.failCountUsers = true;
  for (auto [method, path] :
       {std::pair{"GET", "/api/v1/auth/me"}, std::pair{"POST", "/api/v1/auth/bootstrap"}}) {
    SCOPED_TRACE(path);
    log_.clear();
    // Sent without a token. With the administrator's session, auth/me would answer before it
    // counts the accounts and the failure would not show.
    auto rec = call(method, path, Creds("root2", "root-password"), "");
    EXPECT_EQ(rec.code(), 500);
    // The caller gets only the general text. Which operation failed is told by the log line
    // checked next.
    EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
    EXPECT_EQ(log_.matching("level=ERROR msg=\"rest count users failed\"").size(), 1u);
  }
}

TEST_F(RestUsersStoreFailures, FailedSessionWriteAnswers500) {
  store_.failPutSession = true;
  // The account and its password are good, so the sign-in gets as far as storing the session, and
  // that is the step that fails.
  ASSERT_TRUE(srv_->createUser(Context(), "bob", "bob-password", "operator"));
  auto rec = call("POST", "/api/v1/auth/login", Creds("bob", "bob-password"), "");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(log_.matching("level=ERROR msg=\"rest create session failed\"").size(), 1u);
}

TEST_F(RestUsersStoreFailures, NeverConfiguredDirectoryReadsNoSecret) {
  // A read of any secret would now fail and be logged as a warning. The absence of warnings below
  // shows that without directory settings the bind password is not asked for.
  store_.failGetSecret = true;
  auto rec = call("POST", "/api/v1/auth/login", Creds("zed", "some-password"), "");
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(log_.matching("level=WARN").size(), 0u) << log_.all();
}

TEST_F(RestUsersStoreFailures, UnreadableBindPasswordLeavesDirectoryOut) {
  ASSERT_TRUE(store_.PutSetting(Context(), "auth.directory", R"({"enabled":true})"));
  // No bind password is stored at this point, and the directory is still reported. A missing
  // secret is accepted, while the failing read below drops the member. Bootstrap is false because
  // the fixture has stored root.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {}, "").body(),
            "{\"authenticated\":false,\"bootstrap\":false,\"directory\":true,\"enabled\":true}\n");
  store_.failGetSecret = true;
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {}, "").body(),
            "{\"authenticated\":false,\"bootstrap\":false,\"enabled\":true}\n");
}

}  // namespace
}  // namespace wendrel::rest
