// Directory sign-in through the REST chain on each store: the settings
// routes, sign-in by the directory's verdict, and the revalidation pass.
// The directory is scripted (FakeDirectory) except in the cases against
// slapd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/directory/directory_testing.h"
#include "centre/rest/auth.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/rest/start.h"
#include "testing/vcsim/tls_listener.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using directory::Cause;
using directory::testing::FakeDirectory;
using directory::testing::Slapd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ErrorBody;

// The three group DNs are written out again as literals in settingsBody and configure. Change one
// here alone and the mapped group no longer exists in dir_, so roles and the replies of the test
// route change with it.
constexpr char kAdmins[] = "cn=admins,dc=x";
constexpr char kOperators[] = "cn=operators,dc=x";
constexpr char kReaders[] = "cn=readers,dc=x";
// A whole reply body, newline included, compared as it is. A wrong password, an unknown user, a
// disabled account and a clash with a local name all get this same text, so the reply does not
// tell them apart.
constexpr std::string_view kInvalidLogin = "{\"error\":\"invalid username or password\"}\n";
// Bare message text, unlike kInvalidLogin: it goes through ErrorBody before it is compared.
constexpr char kUnreachable[] =
    "the directory could not be reached to check this sign-in. Use a local account, or ask an "
    "administrator to check Settings, Directory";

// Settings as a PUT or test body carries them.
std::string settingsBody(std::string_view extra = {}, bool enabled = true,
                         std::string_view url = "ldaps://dc.example") {
  // The extra text is raw JSON members without a leading comma, put last. For example
  // "bindPassword":"pw" makes the body end in ,"bindPassword":"pw"}. Leaving it empty leaves the
  // member out, which the PUT route must treat like null but not like "".
  std::string out = "{\"enabled\":";
  out += enabled ? "true" : "false";
  out += ",\"url\":";
  json::AppendQuoted(out, url);
  out += R"(,"baseDN":"dc=x","bindDN":"cn=svc,dc=x","adminGroups":["cn=admins,dc=x"],)"
         R"("operatorGroups":["cn=operators,dc=x"],"readOnlyGroups":["cn=readers,dc=x"])";
  if (!extra.empty()) {
    out += ",";
    out += extra;
  }
  return out + "}";
}

// Both values are quoted by the JSON helper because some logins hold a backslash: WENDREL\alice
// would not be valid JSON if pasted in raw.
std::string creds(std::string_view user, std::string_view password) {
  std::string out = "{\"username\":";
  json::AppendQuoted(out, user);
  out += ",\"password\":";
  json::AppendQuoted(out, password);
  return out + "}";
}

// The base class depends on Factory, so its members are reached through this-> here and in the
// tests. Without it the names would not be looked up in the base.
template <class Factory>
class RestDirectory : public testing::StoreServerTest<Factory> {
 protected:
  // Sign-in is on, so that call() needs a session, and the failing store is asked for because
  // several tests arm failing_ to break a chosen store call.
  RestDirectory()
      : testing::StoreServerTest<Factory>({.auth = true,
                                           .failing = true,
                                           .step = std::chrono::seconds(1),
                                           .families = {"Users", "Sessions", "Jobs", "Settings",
                                                        "Secrets"}}) {}

  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would go on to use a store and server that may not be there.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    // The administrator's session, which call() sends unless told otherwise.
    session("adm", "root", "admin");
    dir_.serviceDN = "cn=svc,dc=x";
    dir_.servicePassword = "svc-pw";
    dir_.users = {
        {"cn=Alice,dc=x", "alice@x.test", "alice", "512", "alice-pw"},
        {"cn=Bob,dc=x", "", "bob", "", "bob-pw"},
        {"cn=Dora,dc=x", "", "dora", "514", "dora-pw"},
        {"cn=Nora,dc=x", "", "nora", "", "nora-pw"},
    };
    // The readers group has no members but must be present, since the test route reports a mapped
    // group that is not found as an error.
    dir_.groups = {{kAdmins, {"cn=Alice,dc=x", "cn=Dora,dc=x"}},
                   {kOperators, {"cn=Bob,dc=x"}},
                   {kReaders, {}}};
    // The client works on dir_ itself: tests change users, groups and failures after this point
    // and the server sees the change at its next request.
    this->srv_->SetDirectory(dir_.client());
  }

  // The default token is root's administrator session from SetUp. Sign-in calls pass an empty
  // token instead, so that they do not lean on that session.
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}, std::string_view token = "adm") {
    return testing::StoreServerTest<Factory>::call(method, target, std::move(body),
                                                   testing::Bearer(token));
  }

  // Writes the row straight to the store with an empty password hash, past sign-in and createUser,
  // so a test can set up any mix of role and source, even ones the routes would refuse.
  void putUser(const std::string& name, const std::string& role, const std::string& source) {
    ASSERT_TRUE(this->S().PutUser(Context(), types::User{name, "", role, source, {}}));
  }
  // An absent user and a failed read both come back as nullopt; the expectation marks the failed
  // read, so a test that wants the user gone cannot pass because of a broken store.
  std::optional<types::User> user(const std::string& name) {
    auto got = this->S().GetUser(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  void session(std::string_view token, const std::string& user, const std::string& role) {
    testing::PutSessionFor(this->S(), token, user, role, Time::Now().Add(1h));
  }
  // Sessions are stored under the hash of their token, so the plain token has to be hashed before
  // the lookup.
  bool sessionOf(std::string_view token) {
    auto got = this->S().GetSession(Context(), hashToken(token));
    EXPECT_TRUE(got.has_value());
    return got && got->has_value();
  }
  std::vector<store::UserView> views() {
    auto got = this->S().ListUserViews(Context());
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<store::UserView>{});
  }
  // A setting that was never stored reads as "", so a failed read is turned into "?" to keep the
  // checks for "" from passing on an error.
  std::string setting() { return this->S().GetSetting(Context(), "auth.directory").value_or("?"); }
  // Gives nullopt when no secret is stored, which is not the same as a stored password that is
  // blank. The secret's type is checked on the way.
  std::optional<std::string> storedPassword() {
    auto s = this->S().GetSecret(Context(), "__directoryBindPassword");
    EXPECT_TRUE(s.has_value());
    if (!s || !*s) return std::nullopt;
    EXPECT_EQ((*s)->type, "directory");
    return (*s)->data["password"];
  }
  // Stores enabled settings and the service password, as a PUT would.
  void configure(std::string_view url = "ldaps://dc.example") {
    // Going past the route means that no local administrator is needed and no UpdateDirectory job
    // is written, so tests start with neither. The URL is pasted between quotes unescaped and must
    // not need JSON escaping.
    ASSERT_TRUE(this->S().PutSetting(
        Context(), "auth.directory",
        R"({"enabled":true,"url":")" + std::string(url) +
            R"(","startTLS":false,"baseDN":"dc=x","bindDN":"cn=svc,dc=x","adminGroups":["cn=admins,dc=x"],"operatorGroups":["cn=operators,dc=x"],"readOnlyGroups":["cn=readers,dc=x"]})"));
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"__directoryBindPassword", "directory", {{"password", "svc-pw"}}}));
  }
  // Returns a count rather than a yes or no, so that comparing with 1u also catches a message
  // logged twice.
  size_t logged(std::string_view pattern) { return this->log_.matching(pattern).size(); }

  // Besides the scripted answers it records the calls and searches made, which is how tests prove
  // that the directory was not asked. It can be copied whole, and TestMessages saves and restores
  // it that way.
  FakeDirectory dir_;
};
TYPED_TEST_SUITE(RestDirectory, testing::BothStores, testing::FactoryNames);

// --- GET and PUT -------------------------------------------------------------

TYPED_TEST(RestDirectory, FreshViewAndAdministratorsOnly) {
  // Nothing is stored yet, so this is the default view: empty strings are shown for the plain
  // fields, while the user filter and the group lists are left out.
  auto rec = this->call("GET", "/api/v1/directory");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            "{\"enabled\":false,\"url\":\"\",\"startTLS\":false,\"baseDN\":\"\",\"bindDN\":\"\","
            "\"bindPasswordSet\":false}\n");

  this->session("op", "olga", "operator");
  // With sign-in on, the operator's session is refused for its role. With sign-in off, even root's
  // token is refused, so turning sign-in off does not open these routes to everyone.
  for (bool auth : {true, false}) {
    this->srv_->SetAuth(auth);
    for (auto [method, path] : {std::pair{"GET", "/api/v1/directory"},
                                std::pair{"PUT", "/api/v1/directory"},
                                std::pair{"POST", "/api/v1/directory/test"}}) {
      SCOPED_TRACE(std::string(method) + (auth ? " operator" : " without sign-in"));
      // There is no local administrator yet, so this body would be refused by PUT on other grounds
      // too. Getting 403 shows that the role is checked first.
      auto r = this->call(method, path, settingsBody(), auth ? "op" : "adm");
      EXPECT_EQ(r.code(), 403);
      EXPECT_EQ(r.body(), ErrorBody("administrator role required"));
    }
  }
  EXPECT_EQ(this->setting(), "");
  EXPECT_TRUE(this->dir_.calls.empty());
}

TYPED_TEST(RestDirectory, PutChecksInOrderAndStoresTheSettingsAlone) {
  // An error ending in "..." is compared as a prefix; one without is compared as the whole body.
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string error;
  };
  // The rows follow the order of the checks: parsing, validation, then the local administrator.
  // The second row also lacks an administrator, so its 400 shows validation comes first. The third
  // carries a password, so that a missing one cannot be the reason for its 409.
  const Case refused[] = {
      {"not JSON", "{", 400, "invalid body: ..."},
      {"invalid while enabled", settingsBody({}, true, "https://dc"), 400,
       "the directory URL must start with ldaps:// or ldap://"},
      {"enabling without a local administrator", settingsBody(R"("bindPassword":"pw")"), 409,
       "keep at least one local administrator before enabling the directory. It is the way in "
       "when a domain controller cannot be reached"},
  };
  // Only an account of source "" or "local" whose role is exactly "admin"
  // counts as a way in.
  this->putUser("dirboss", "admin", "ldap");
  this->putUser("reader", "readonly", "local");
  // The empty source would count as local, so this row fails on the letter case of its role alone.
  this->putUser("Admin", "Admin", "");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("PUT", "/api/v1/directory", c.body);
    EXPECT_EQ(rec.code(), c.status);
    // The parser's own wording follows the colon and is left open. Cutting the three dots turns
    // "invalid body: ..." into the 14 characters "invalid body: ".
    if (c.error.ends_with("...")) {
      EXPECT_THAT(rec.body(), HasSubstr(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  EXPECT_EQ(this->setting(), "");

  // A disabled configuration is stored as sent, without validation, and
  // normalised.
  auto off = this->call(
      "PUT", "/api/v1/directory",
      R"({"enabled":false,"url":"  http://dc  ","adminGroups":[" cn=a,dc=x ","","  ","cn=a,dc=x"],"readOnlyGroups":["  "],"userFilter":" (cn={login}) ","bindPassword":"first pw "})");
  EXPECT_EQ(off.code(), 200) << off.body();
  // Of the four admin entries the two blank ones are dropped and the others trimmed, but the
  // duplicate stays. The read-only list held blanks alone, so it ends up empty and is left out.
  // The j delimiter is needed because the filter's )" would end a plain raw string.
  const std::string offView =
      R"j({"enabled":false,"url":"http://dc","startTLS":false,"baseDN":"","bindDN":"","userFilter":"(cn={login})","adminGroups":["cn=a,dc=x","cn=a,dc=x"],"bindPasswordSet":true})j"
      "\n";
  EXPECT_EQ(off.body(), offView);
  // The stored text is the view without bindPasswordSet: that flag comes from the secret, which is
  // kept apart from the setting.
  EXPECT_EQ(this->setting(),
            R"j({"enabled":false,"url":"http://dc","startTLS":false,"baseDN":"","bindDN":"","userFilter":"(cn={login})","adminGroups":["cn=a,dc=x","cn=a,dc=x"]})j");
  // The password is not trimmed like the other fields, since a trailing space can be part of it.
  EXPECT_EQ(this->storedPassword(), "first pw ");
  EXPECT_EQ(this->call("GET", "/api/v1/directory").body(), offView);

  // With a local administrator, enabling needs a password: a stored one, or
  // one that is not blank.
  ASSERT_TRUE(this->S().DeleteSecret(Context(), "__directoryBindPassword"));
  // From here on the local administrator check passes, so the 400 below can come from the password
  // check.
  this->putUser("root", "admin", "local");
  // The empty entry sends no bindPassword at all. With no secret stored, absent, null, blank and
  // "" are all refused alike.
  for (const char* pw : {"", R"("bindPassword":null)", R"("bindPassword":"   ")",
                         R"("bindPassword":"")"}) {
    SCOPED_TRACE(pw);
    auto rec = this->call("PUT", "/api/v1/directory", settingsBody(pw));
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), ErrorBody("enter the bind account's password"));
  }
  auto on = this->call("PUT", "/api/v1/directory", settingsBody(R"("bindPassword":"svc-pw")"));
  EXPECT_EQ(on.code(), 200) << on.body();
  EXPECT_THAT(on.body(), HasSubstr("\"bindPasswordSet\":true}"));
  // The setting must hold neither the password nor the member's name: the password belongs in the
  // secret store.
  EXPECT_THAT(this->setting(), Not(HasSubstr("svc-pw")));
  EXPECT_THAT(this->setting(), Not(HasSubstr("bindPassword")));

  // With a password stored: absent and null keep it, blanks replace it,
  // "" deletes it (also while enabling).
  const std::pair<std::string, std::optional<std::string>> triState[] = {
      {"", "svc-pw"},
      {R"("bindPassword":null)", "svc-pw"},
      {R"("bindPassword":"   ")", "   "},
      {R"("bindPassword":"")", std::nullopt},
  };
  // The rows share one stored password and must stay in this order: the blanks replace svc-pw, and
  // the delete comes last. Blanks and "" pass here, though both were refused above, because the
  // check for enabling is met by the password stored at that moment.
  for (const auto& [member, want] : triState) {
    SCOPED_TRACE(member);
    auto rec = this->call("PUT", "/api/v1/directory", settingsBody(member));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(this->storedPassword(), want);
    // The flag describes the state after the write, and a password of three spaces counts as set.
    EXPECT_THAT(rec.body(), HasSubstr(want ? "\"bindPasswordSet\":true}" : "\"bindPasswordSet\":false}"));
  }

  // Each stored change is audited.
  auto audits = this->jobsOfKind("UpdateDirectory");
  // Six is the disabled PUT, the enabling one and the four rows above. The three refusals at the
  // start and the four without a password add nothing.
  ASSERT_EQ(audits.size(), 6u);
  // The newest job comes first, so front is the last row of the table and back is the disabled
  // PUT. The creator is root because call() sends root's session.
  EXPECT_EQ(audits.front().hostName, "centre");
  EXPECT_EQ(audits.front().createdBy, "root");
  // The directory was already enabled before this last PUT, and the audit still says enabled, so
  // the text does not depend on the switch having been turned.
  EXPECT_EQ(audits.front().message, "enabled directory sign-in against ldaps://dc.example");
  EXPECT_EQ(audits.front().params,
            (types::JobParams{{"enabled", "true"}, {"url", "ldaps://dc.example"}}));
  EXPECT_EQ(audits.back().message, "updated the directory sign-in configuration");
  EXPECT_EQ(audits.back().params, (types::JobParams{{"enabled", "false"}, {"url", "http://dc"}}));
  EXPECT_TRUE(this->dir_.calls.empty()) << "storing settings asks no directory";
}

TYPED_TEST(RestDirectory, PutAndGetStoreFailures) {
  // Without a local administrator the PUTs would stop at 409 before reaching the later store
  // calls.
  this->putUser("root", "admin", "local");
  struct Case {
    const char* op;
    int n;
    std::string body;
    const char* logged;
  };
  const Case cases[] = {
      {"ListUserViews", 1, settingsBody(R"("bindPassword":"pw")"), "check local admin"},
      {"GetSetting", 1, settingsBody(R"("bindPassword":"pw")"), "load directory"},
      {"PutSetting", 1, settingsBody(R"("bindPassword":"pw")"), "store directory"},
      {"PutSecret", 1, settingsBody(R"("bindPassword":"pw")"), "store bind password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Cleared for each case, so that the count of one below cannot be met by a line from an
    // earlier case.
    this->log_.clear();
    this->failing_->FailOnCall(c.op, c.n);
    auto rec = this->call("PUT", "/api/v1/directory", c.body);
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(this->logged(std::string("level=ERROR msg=\"rest ") + c.logged + " failed\""), 1u)
        << this->log_.all();
  }
  // This has to come before the PUT below, which succeeds. It shows that a PUT that ends in 500 is
  // not audited, not even when storing the password is what failed.
  EXPECT_TRUE(this->jobsOfKind("UpdateDirectory").empty());
  // A failed delete of the password changes nothing for the caller.
  this->failing_->FailOnCall("DeleteSecret", 1);
  // Sent disabled, so that the password needed for enabling cannot lead to a 400 before the delete
  // is tried.
  EXPECT_EQ(this->call("PUT", "/api/v1/directory", settingsBody(R"("bindPassword":"")", false))
                .code(),
            200);
  // A failed read must be an error and not the default view, which would tell the administrator
  // that no directory is configured.
  this->failing_->FailOnCall("GetSetting", 1);
  EXPECT_EQ(this->call("GET", "/api/v1/directory").code(), 500);
}

// --- The test route ----------------------------------------------------------

TYPED_TEST(RestDirectory, TestMessages) {
  // The change is applied to the fake for one case, and null means the directory is left as SetUp
  // made it.
  struct Case {
    const char* label;
    std::string body;
    std::function<void(FakeDirectory&)> change;
    std::string reply;
  };
  // A reply grows with how far the test got: a message alone when the settings, the connection or
  // the bind fail, the groups once they were looked up, and the user when the sign-in worked. In
  // the raw string, WENDREL\\alice is the JSON escape for a single backslash.
  const Case cases[] = {
      {"bind fails", settingsBody(R"("bindPassword":"wrong")"), nullptr,
       R"({"ok":false,"message":"the directory refused the bind account \"cn=svc,dc=x\". Check its DN and password, and that it is not locked or expired: LDAP result code 49"})"},
      {"unreachable", settingsBody(R"("bindPassword":"svc-pw")"),
       [](FakeDirectory& d) { d.dialFailure = FakeDirectory::of(Cause::Class::Network, "refused"); },
       R"({"ok":false,"message":"could not reach the directory at ldaps://dc.example. Check the address and port, and that the centre can reach it: refused"})"},
      {"a group is missing", settingsBody(R"("bindPassword":"svc-pw")"),
       [](FakeDirectory& d) { d.groups.erase(kOperators); },
       R"({"ok":false,"message":"the bind account works, but the group cn=operators,dc=x was not found. Check the DN","groups":[{"dn":"cn=admins,dc=x","role":"admin","exists":true},{"dn":"cn=operators,dc=x","role":"operator","exists":false},{"dn":"cn=readers,dc=x","role":"readonly","exists":true}]})"},
      {"groups only", settingsBody(R"("bindPassword":"svc-pw")", false), nullptr,
       R"({"ok":true,"message":"the bind account works and every mapped group exists. Enter a user below to test a sign-in","groups":[{"dn":"cn=admins,dc=x","role":"admin","exists":true},{"dn":"cn=operators,dc=x","role":"operator","exists":true},{"dn":"cn=readers,dc=x","role":"readonly","exists":true}]})"},
      {"a user signs in", settingsBody(R"("bindPassword":"svc-pw","login":"WENDREL\\alice","password":"alice-pw")"),
       nullptr,
       R"({"ok":true,"message":"alice@x.test signs in as admin","groups":[{"dn":"cn=admins,dc=x","role":"admin","exists":true},{"dn":"cn=operators,dc=x","role":"operator","exists":true},{"dn":"cn=readers,dc=x","role":"readonly","exists":true}],"user":{"username":"alice@x.test","role":"admin"}})"},
      {"a user's password is wrong", settingsBody(R"("bindPassword":"svc-pw","login":"bob","password":"nope")"),
       nullptr,
       R"({"ok":false,"message":"the bind account works and the groups exist, but signing bob in failed: the directory refused the password: LDAP result code 49","groups":[{"dn":"cn=admins,dc=x","role":"admin","exists":true},{"dn":"cn=operators,dc=x","role":"operator","exists":true},{"dn":"cn=readers,dc=x","role":"readonly","exists":true}]})"},
      {"invalid settings", settingsBody(R"("bindPassword":"svc-pw")", true, "dc.example"), nullptr,
       R"({"ok":false,"message":"the directory URL must start with ldaps:// or ldap://"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without the copy, a change such as the erased operators group or the dial failure would
    // carry over into the following cases.
    FakeDirectory saved = this->dir_;
    if (c.change) c.change(this->dir_);
    auto rec = this->call("POST", "/api/v1/directory/test", c.body);
    // A test that fails is still an answered request: the outcome is in "ok", not in the status.
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), c.reply + "\n");
    this->dir_ = saved;
  }
  EXPECT_TRUE(this->jobs().empty()) << "a test is not audited";
  EXPECT_EQ(this->setting(), "") << "a test stores nothing";
  // Alice signed in through the test route above, yet no account was made for her.
  EXPECT_TRUE(this->views().empty());
}

TYPED_TEST(RestDirectory, TestUsesTheStoredPasswordOnlyForTheStoredServerAndAccount) {
  this->configure();
  // The body has no bindPassword, but its server and bind account equal the stored ones, so svc-pw
  // is taken from the store and the bind shows up in the recorded calls.
  const std::string sameSettings = settingsBody();
  auto same = this->call("POST", "/api/v1/directory/test", sameSettings);
  EXPECT_EQ(same.code(), 200);
  EXPECT_THAT(same.body(), HasSubstr("\"ok\":true")) << same.body();
  EXPECT_THAT(this->dir_.calls, ::testing::Contains("bind cn=svc,dc=x"));

  // Another server, the real client: nothing may reach it.
  auto cert = wendrel::testing::vcsim::MakeCertificate("Elsewhere");
  ASSERT_TRUE(cert.has_value());
  // Port 0 lets the system pick a free port, which is read back below to build the URL. The
  // listener has nothing to say after the handshake; it is here to count connections.
  auto listener = wendrel::testing::vcsim::TlsListener::Start(
      "127.0.0.1:0", [&](int) -> const auto& { return *cert; }, [](SSL*, int) {});
  ASSERT_TRUE(listener.has_value());
  // The fake opens no sockets, so with it the listener's count would stay at zero whatever the
  // server did.
  this->srv_->SetDirectory(directory::NewClient());
  const std::string elsewhere = "ldaps://127.0.0.1:" + std::to_string((*listener)->port());
  // The 11 is the length of cn=svc,dc=x. The URL stays the stored one, so this body differs in the
  // bind account alone.
  const std::string otherAccount = std::string(settingsBody()).replace(
      settingsBody().find("cn=svc,dc=x"), 11, "cn=other,dc=x");
  // For the other server, absent, "" and null all count as giving no password. The last body shows
  // that a changed account is refused even on the stored server.
  for (const std::string& body :
       {settingsBody({}, true, elsewhere), settingsBody(R"("bindPassword":"")", true, elsewhere),
        settingsBody(R"("bindPassword":null)", true, elsewhere), otherAccount}) {
    SCOPED_TRACE(body);
    auto rec = this->call("POST", "/api/v1/directory/test", body);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(),
              R"({"ok":false,"message":"enter the bind account's password to test against a different server or bind account"})"
              "\n");
  }
  // Zero connections means the refusal came before any dialling, so the stored password cannot
  // have been sent there.
  EXPECT_EQ((*listener)->accepted(), 0);
  // With a password of its own the test goes there.
  (void)this->call("POST", "/api/v1/directory/test",
                   settingsBody(R"("bindPassword":"their-pw")", true, elsewhere));
  // What the call answers does not matter, since the listener speaks no LDAP. The arrival also
  // proves that the listener could be reached, so the zero above was not down to a dead port.
  EXPECT_GE((*listener)->accepted(), 1);
}

// --- Sign-in ---------------------------------------------------------------------

TYPED_TEST(RestDirectory, SignInByKind) {
  this->configure();
  // Dora and Nora get a stored account and a session beforehand, so that their refusal has
  // something to remove.
  this->putUser("dora", "admin", "ldap");
  this->putUser("nora", "readonly", "ldap");
  this->session("dora-t", "dora", "admin");
  this->session("nora-t", "nora", "readonly");
  struct Case {
    const char* label;
    std::string login, password;
    int status;
    std::string body;
  };
  // Nora gets 403 with a reason, not the common 401, because her password was accepted and what
  // she lacks is a role.
  const Case cases[] = {
      {"wrong password", "alice", "nope", 401, std::string(kInvalidLogin)},
      {"no such user", "zed", "zed-pw", 401, std::string(kInvalidLogin)},
      {"disabled", "dora", "dora-pw", 401, std::string(kInvalidLogin)},
      {"in no group", "nora", "nora-pw", 403,
       ErrorBody("signed in to the directory, but this account is not in any group mapped to a "
                 "Wendrel role")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("POST", "/api/v1/auth/login", creds(c.login, c.password), "");
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
  // Kinds 6 and 7 sign the stored directory user out.
  EXPECT_FALSE(this->user("dora"));
  EXPECT_FALSE(this->user("nora"));
  // The session has to go along with the account, or an open browser would keep its access.
  EXPECT_FALSE(this->sessionOf("dora-t"));
  EXPECT_FALSE(this->sessionOf("nora-t"));
  EXPECT_EQ(this->logged("level=INFO msg=\"directory user signed out\" user=dora "
                         "why=\"the account is disabled in the directory\""),
            1u)
      << this->log_.all();
  EXPECT_EQ(this->logged("msg=\"directory user signed out\" user=nora why=\"signed in to the "
                         "directory, but this account is not in any group mapped to a Wendrel "
                         "role\""),
            1u);

  // A directory that cannot be asked.
  this->dir_.dialFailure = FakeDirectory::of(Cause::Class::Network, "connection refused");
  this->log_.clear();
  // The password is right, so the 503 comes from the failed dial alone. The caller gets general
  // advice, while the server's address and the cause go to the log.
  auto down = this->call("POST", "/api/v1/auth/login", creds("alice", "alice-pw"), "");
  EXPECT_EQ(down.code(), 503);
  EXPECT_EQ(down.body(), ErrorBody(kUnreachable));
  EXPECT_EQ(this->logged("level=WARN msg=\"directory sign-in unavailable\" err=\"could not reach "
                         "the directory at ldaps://dc.example. Check the address and port, and "
                         "that the centre can reach it: connection refused\""),
            1u)
      << this->log_.all();
  // The failure stays set until it is taken away, and the sign-in below would meet it again.
  this->dir_.dialFailure.reset();

  // Accepted: stored as a directory user, with a session of its role.
  auto ok = this->call("POST", "/api/v1/auth/login", creds("WENDREL\\alice", "alice-pw"), "");
  EXPECT_EQ(ok.code(), 200) << ok.body();
  // The name typed with its domain comes back as the UPN, and the account is stored under that
  // name.
  EXPECT_THAT(ok.body(), HasSubstr(R"("user":{"role":"admin","username":"alice@x.test"})"));
  auto alice = this->user("alice@x.test");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->source, "ldap");
  EXPECT_EQ(alice->role, "admin");
  // A directory account keeps no password hash here, as the directory judges the password at
  // sign-in.
  EXPECT_EQ(alice->PasswordHash, "");
  // The log was cleared above, so these two checks cover the unavailable and the accepted sign-in.
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("alice-pw")));
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("svc-pw")));
}

TYPED_TEST(RestDirectory, SignInNeverTakesOverALocalAccount) {
  this->configure();
  // The identity's name is the UPN; the local account of that name stays.
  ASSERT_TRUE(this->srv_->createUser(Context(), "alice@x.test", "local-password", "readonly"));
  auto rec = this->call("POST", "/api/v1/auth/login", creds("alice", "alice-pw"), "");
  // The caller sees the answer for a wrong password, and the real reason is in the log.
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), kInvalidLogin);
  EXPECT_EQ(this->logged("level=WARN msg=\"directory sign-in refused: the name belongs to a local "
                         "account\" user=alice@x.test"),
            1u);
  auto local = this->user("alice@x.test");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->source, "local");
  // The directory would have made her admin, so an unchanged readonly shows that nothing was
  // written over the local account.
  EXPECT_EQ(local->role, "readonly");
  // Typed exactly as the local name, the directory is never asked.
  this->dir_.calls.clear();
  // This is Alice's real UPN and directory password, which the directory would accept. The 401
  // shows that the local account decides for its own name.
  EXPECT_EQ(this->call("POST", "/api/v1/auth/login", creds("alice@x.test", "alice-pw"), "").code(),
            401);
  EXPECT_TRUE(this->dir_.calls.empty());
}

TYPED_TEST(RestDirectory, RoleChangeAtSignInEndsTheOldSessions) {
  this->configure();
  // Bob's stored role differs from the operator role his group gives, while Alice's stored role
  // already matches hers. One sign-in thus changes a role and the other does not.
  this->putUser("bob", "readonly", "ldap");
  this->session("bob-old", "bob", "readonly");
  this->putUser("alice@x.test", "admin", "ldap");
  this->session("alice-old", "alice@x.test", "admin");
  auto bob = this->call("POST", "/api/v1/auth/login", creds("bob", "bob-pw"), "");
  EXPECT_EQ(bob.code(), 200);
  EXPECT_EQ(this->user("bob")->role, "operator");
  EXPECT_FALSE(this->sessionOf("bob-old"));
  // The same role keeps them.
  EXPECT_EQ(this->call("POST", "/api/v1/auth/login", creds("alice", "alice-pw"), "").code(), 200);
  EXPECT_TRUE(this->sessionOf("alice-old"));

  // A failed revoke is logged and the sign-in goes on.
  this->putUser("bob", "admin", "ldap");
  // Bob is set back to admin first, because sessions are revoked at sign-in when the role changes.
  // Otherwise the armed failure would not be met.
  this->failing_->FailOnCall("DeleteSessionsForUser", 1);
  EXPECT_EQ(this->call("POST", "/api/v1/auth/login", creds("bob", "bob-pw"), "").code(), 200);
  EXPECT_EQ(this->logged("level=WARN msg=\"revoke user sessions\" user=bob"), 1u);
  // Store failures at sign-in are server errors.
  for (auto [op, logged] : {std::pair{"GetUser", "get user"},
                            std::pair{"PutUser", "store directory user"}}) {
    SCOPED_TRACE(op);
    // GetUser fails at its second call, so the sign-in gets past its first lookup. By now Bob is
    // already operator, so the PutUser case shows that an account is stored again even when its
    // role is the same. The comparison goes through std::string because op is a plain pointer.
    this->failing_->FailOnCall(op, op == std::string("GetUser") ? 2 : 1);
    EXPECT_EQ(this->call("POST", "/api/v1/auth/login", creds("bob", "bob-pw"), "").code(), 500);
    EXPECT_EQ(this->logged(std::string("level=ERROR msg=\"rest ") + logged + " failed\""), 1u)
        << this->log_.all();
  }
}

// --- Revalidation ----------------------------------------------------------------

TYPED_TEST(RestDirectory, PassTable) {
  this->configure();
  // a: the filter matches two accounts; b: gone; c: moved to another role;
  // d: disabled; e: in no group; f: a local account; g: unchanged.
  this->dir_.users.push_back({"cn=A1,dc=x", "", "a", "", "x"});
  // A1 carries "a" as its login name and A2 carries it as its UPN, so a search for "a" finds both.
  this->dir_.users.push_back({"cn=A2,dc=x", "a", "", "", "x"});
  this->dir_.users.push_back({"cn=C,dc=x", "", "c", "", "x"});
  this->dir_.groups[kAdmins].push_back("cn=C,dc=x");
  this->putUser("a", "operator", "ldap");
  this->putUser("b", "operator", "ldap");
  this->putUser("c", "operator", "ldap");
  this->putUser("dora", "admin", "ldap");
  this->putUser("nora", "readonly", "ldap");
  this->putUser("f", "admin", "local");
  this->putUser("bob", "operator", "ldap");
  // The sessions are all given the operator role, whatever the account's own role is; the pass
  // goes by the stored accounts.
  for (const char* u : {"a", "b", "c", "dora", "nora", "f", "bob"}) {
    this->session(std::string(u) + "-t", u, "operator");
  }
  // Runs one pass directly, without the timer that RevalidationRunsWithSignInOnly tests.
  this->srv_->revalidateDirectoryUsers(Context());

  std::vector<std::string> left;
  for (const auto& u : this->views()) left.push_back(u.username + ":" + u.role);
  // An ambiguous match is no proof that the account is gone, so a stays as it was. The matcher
  // also fixes the order, by name.
  EXPECT_THAT(left, ElementsAre("a:operator", "bob:operator", "c:admin", "f:admin"));
  for (const char* kept : {"a-t", "bob-t", "f-t"}) EXPECT_TRUE(this->sessionOf(kept)) << kept;
  // c is in this list although its account stays: a changed role ends the sessions made with the
  // old one.
  for (const char* gone : {"b-t", "c-t", "dora-t", "nora-t"}) EXPECT_FALSE(this->sessionOf(gone)) << gone;
  EXPECT_EQ(this->logged("level=WARN msg=\"directory revalidation: user skipped\" user=a "
                         "err=\"the user filter matched more than one account for \\\"a\\\". "
                         "Tighten it\""),
            1u)
      << this->log_.all();
  EXPECT_EQ(this->logged("level=INFO msg=\"directory user signed out\" user=b why=\"no such user "
                         "in the directory\""),
            1u);
  EXPECT_EQ(this->logged("msg=\"directory user signed out\" user=dora why=\"the account is "
                         "disabled in the directory\""),
            1u);
  // The pass words this as "no longer in any group", where a refused sign-in uses the sentence
  // from its reply.
  EXPECT_EQ(this->logged("msg=\"directory user signed out\" user=nora why=\"the account is no "
                         "longer in any group mapped to a Wendrel role\""),
            1u);
  EXPECT_EQ(this->logged("level=INFO msg=\"directory user's role changed\" user=c from=operator "
                         "to=admin"),
            1u);

  // Turned off: every directory user goes at the next pass, nobody else.
  ASSERT_TRUE(this->S().PutSetting(Context(), "auth.directory", R"({"enabled":false})"));
  this->dir_.calls.clear();
  this->srv_->revalidateDirectoryUsers(Context());
  left.clear();
  for (const auto& u : this->views()) left.push_back(u.username);
  EXPECT_THAT(left, ElementsAre("f"));
  // The three are a, bob and c, the directory accounts that outlived the first pass.
  EXPECT_EQ(this->logged("why=\"the directory sign-in was turned off\""), 3u);
  // With the directory turned off there is nothing to ask it, so this works even when it cannot be
  // reached.
  EXPECT_TRUE(this->dir_.calls.empty());
}

TYPED_TEST(RestDirectory, PassStopsWhenTheDirectoryCannotBeAsked) {
  this->configure();
  // Each stored account disagrees with the directory: Alice should become admin, Bob operator, and
  // Dora should go. Any account the pass handles therefore shows a change.
  this->putUser("alice@x.test", "operator", "ldap");
  this->putUser("bob", "admin", "ldap");
  this->putUser("dora", "admin", "ldap");
  // The connection is lost at the second user's search.
  this->dir_.searchFailure = [](const directory::SearchRequest& r, int) -> std::optional<Cause> {
    // Matching on Bob's filter lets Alice's search through, and Alice comes before him in the
    // pass.
    if (r.filter.find("sAMAccountName=bob") != std::string::npos) {
      return FakeDirectory::of(Cause::Class::ConnectionLost, "connection reset");
    }
    return std::nullopt;
  };
  this->srv_->revalidateDirectoryUsers(Context());
  EXPECT_EQ(this->user("alice@x.test")->role, "admin") << "the first user was done";
  // The directory would give operator, so admin shows that a lost connection is not taken for a
  // verdict.
  EXPECT_EQ(this->user("bob")->role, "admin");
  EXPECT_TRUE(this->user("dora")) << "the third user is left for the next pass";
  EXPECT_EQ(this->logged("level=WARN msg=\"directory revalidation skipped: the directory could "
                         "not be asked\" user=bob err=\"lost the connection to the directory at "
                         "ldaps://dc.example: connection reset\""),
            1u)
      << this->log_.all();
  // A user who matches twice is skipped and the pass goes on, but a lost connection ends it: Dora
  // is not even searched for.
  for (const auto& s : this->dir_.searches) EXPECT_THAT(s.filter, Not(HasSubstr("dora")));

  // Unreachable from the start: nobody is touched.
  this->dir_.searchFailure = nullptr;
  this->dir_.dialFailure = FakeDirectory::of(Cause::Class::Network, "refused");
  this->srv_->revalidateDirectoryUsers(Context());
  EXPECT_TRUE(this->user("dora"));
  // The log was not cleared in between, so this counts one line from each of the two passes.
  EXPECT_EQ(this->logged("directory revalidation skipped"), 2u);
}

TYPED_TEST(RestDirectory, PassStoreFailures) {
  this->configure();
  this->putUser("bob", "admin", "ldap");
  this->putUser("dora", "admin", "ldap");
  struct Case {
    const char* op;
    const char* logged;
  };
  // The first two failures end the pass before any account is looked at. The third hits Bob's
  // change from admin to operator, and the pass still goes on to Dora.
  for (auto [op, logged] :
       {Case{"GetSetting", "level=WARN msg=\"directory revalidation: load configuration\""},
        Case{"ListUserViews", "level=WARN msg=\"directory revalidation: list users\""},
        Case{"PutUser", "level=WARN msg=\"directory revalidation: update role\" user=bob"}}) {
    SCOPED_TRACE(op);
    this->log_.clear();
    this->failing_->FailOnCall(op, 1);
    this->srv_->revalidateDirectoryUsers(Context());
    // The loop's own name logged hides the fixture's method, which is why this-> is needed.
    EXPECT_EQ(this->logged(logged), 1u) << this->log_.all();
    // Takes away whatever failure is still armed, so that it cannot strike in the next case.
    this->failing_->Heal();
  }
  // The update failed, so the next pass changes the role; dora went at the
  // first pass that ran.
  EXPECT_EQ(this->user("bob")->role, "admin");
  EXPECT_FALSE(this->user("dora"));
  this->failing_->FailOnCall("DeleteSessionsForUser", 1);
  this->failing_->FailOnCall("DeleteUser", 1);
  // Dora was removed by the loop above and is put back, so that there is an account whose removal
  // can fail.
  this->putUser("dora", "admin", "ldap");
  this->log_.clear();
  this->srv_->revalidateDirectoryUsers(Context());
  // One failure is armed for one call, so a single revoke warning is expected and the pass carries
  // on after it.
  EXPECT_EQ(this->logged("level=WARN msg=\"revoke user sessions\""), 1u) << this->log_.all();
  EXPECT_EQ(this->logged("level=WARN msg=\"remove directory user\" user=dora"), 1u);
  // The failed delete gets its own warning, and the sign-out is logged all the same.
  EXPECT_EQ(this->logged("msg=\"directory user signed out\" user=dora"), 1u);
}

TYPED_TEST(RestDirectory, RevalidationRunsWithSignInOnly) {
  // With the directory disabled, a pass removes directory users without asking anyone, so Bob's
  // disappearance is the sign that a pass has run.
  ASSERT_TRUE(this->S().PutSetting(Context(), "auth.directory", R"({"enabled":false})"));
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "sign-in on" : "sign-in off");
    // Stored again in each round, so both start with Bob present.
    this->putUser("bob", "operator", "ldap");
    this->srv_->SetAuth(auth);
    this->log_.clear();
    {
      // The inner braces destroy started before Bob is looked up for the last time. With sign-in
      // on, the wait lasts at most 500 times 20 ms, ten seconds, and ends as soon as he is gone;
      // with it off it lasts 200 ms.
      auto started = StartREST({.restListen = "127.0.0.1:0", .revalidationInterval = 20ms},
                               *this->srv_);
      ASSERT_TRUE(started.has_value());
      // Off, no pass may come however long one waits; ten periods stand for
      // that.
      for (int i = 0; i < (auth ? 500 : 10) && this->user("bob"); ++i) std::this_thread::sleep_for(20ms);
    }
    // One comparison covers both rounds: Bob must be gone with sign-in on and still there with it
    // off.
    EXPECT_EQ(!this->user("bob"), auth);
  }
}

// --- Against slapd ----------------------------------------------------------------

TYPED_TEST(RestDirectory, RealSignInRoleChangeAndPass) {
  WENDREL_TEST_SLAPD(slapd);
  directory::Client client;
  client.dial = directory::testing::DialRewritingInChain();
  this->srv_->SetDirectory(client);
  // Enabling through the route is refused with 409 unless a local administrator exists.
  this->putUser("root", "admin", "local");
  directory::Config cfg = slapd.config();
  std::string body = json::Encode(cfg);
  // The encoded settings carry no password, so the closing brace is taken off to add one more
  // member and then put back.
  body.pop_back();
  body += R"(,"bindPassword":"svc-password"})";
  auto put = this->call("PUT", "/api/v1/directory", body);
  ASSERT_EQ(put.code(), 200) << put.body();

  auto signIn = this->call("POST", "/api/v1/auth/login", creds("WENDREL\\alice", "alice-password"), "");
  ASSERT_EQ(signIn.code(), 200) << signIn.body();
  auto token = json::Parse<std::map<std::string, json::Raw>>(signIn.body());
  ASSERT_TRUE(token.has_value());
  std::string t = token->at("token").text;
  // The parsed value is raw JSON text, quotes included, so the first and last characters are cut.
  // This holds as long as the token has no escapes in it.
  t = t.substr(1, t.size() - 2);
  EXPECT_EQ(this->user("alice@wendrel.test")->role, "admin");
  // The route is for administrators, so a 200 shows that the new session carries the admin role.
  EXPECT_EQ(this->call("GET", "/api/v1/directory", {}, t).code(), 200);

  // The admins' group now grants "operator": the pass changes the role and
  // ends the session; the next sign-in gets the new role.
  cfg.adminGroups = {Slapd::kReaders};
  // Both lists have to change: with the admins' group still mapped to admin, Alice would not end
  // up as an operator.
  cfg.operatorGroups = {Slapd::kAdmins};
  body = json::Encode(cfg);
  // No bindPassword is sent this time, so the stored one stays. The call uses root's session,
  // which belongs to a local account and is not touched by the pass.
  ASSERT_EQ(this->call("PUT", "/api/v1/directory", body).code(), 200);
  this->srv_->revalidateDirectoryUsers(Context());
  EXPECT_EQ(this->user("alice@wendrel.test")->role, "operator");
  EXPECT_FALSE(this->sessionOf(t));
  // A 401 and not a 403: the old session is gone, not merely lowered to operator.
  EXPECT_EQ(this->call("GET", "/api/v1/directory", {}, t).code(), 401);
  auto again = this->call("POST", "/api/v1/auth/login", creds("alice", "alice-password"), "");
  EXPECT_EQ(again.code(), 200);
  EXPECT_THAT(again.body(), HasSubstr(R"("user":{"role":"operator","username":"alice@wendrel.test"})"));
  // dora's password is accepted, but her account is disabled.
  EXPECT_EQ(this->call("POST", "/api/v1/auth/login", creds("dora", "dora-password"), "").code(), 401);
}

}  // namespace
}  // namespace wendrel::rest
