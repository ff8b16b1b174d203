// The directory client against a scripted directory: what it asks, how it
// reads the answers, and the texts it gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/directory/directory.h"
#include "centre/directory/directory_testing.h"
#include "testing/vcsim/tls_listener.h"

namespace wendrel::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeDirectory;
using testing::FakeUser;
using C = Cause::Class;

// Runs the client's public calls against a FakeDirectory, which holds users and groups, records
// what it is asked and can be told to fail a chosen step. enabledConfig and sampleDirectory supply
// settings and contents that fit together; a test changes one or both, calls through d.client()
// and compares kinds, exact texts and recorded requests. Failure hooks receive a running count of
// binds or searches that starts at 1, so the order of steps in the client is part of what is
// tested. Several tests compare d.dials with d.closes to catch a connection left open.
constexpr char kAdmins[] = "cn=admins,dc=x";
constexpr char kOperators[] = "cn=operators,dc=x";
constexpr char kReaders[] = "cn=readers,dc=x";

// Passes Validate as it stands, so a test that changes one field knows that field caused the
// refusal. The group names are the constants sampleDirectory uses as its keys.
Config enabledConfig() {
  Config c;
  c.enabled = true;
  c.url = "ldaps://dc.example:636";
  c.baseDN = "dc=x";
  c.bindDN = "cn=svc,dc=x";
  c.adminGroups = {kAdmins};
  c.operatorGroups = {kOperators};
  c.readOnlyGroups = {kReaders};
  return c;
}

// A directory with alice (admin), bob (operator, no UPN or UAC), dora
// (disabled admin) and nora (in no group).
FakeDirectory sampleDirectory() {
  FakeDirectory d;
  // The fields are DN, userPrincipalName, sAMAccountName, userAccountControl and password. Only
  // alice has a userPrincipalName, so hers is the case where the resulting Username differs from
  // the login typed.
  d.users = {
      {"cn=Alice,dc=x", "alice@x.test", "alice", "512", "alice-pw"},
      {"cn=Bob,dc=x", "", "bob", "", "bob-pw"},
      {"cn=Dora,dc=x", "", "dora", "514", "dora-pw"},
      {"cn=Nora,dc=x", "", "nora", "", "nora-pw"},
  };
  // Dora is in the admin group on purpose: her refusal must then come from the 514 on her account
  // and not from a missing role.
  d.groups = {{kAdmins, {"cn=Alice,dc=x", "cn=Dora,dc=x"}},
              {kOperators, {"cn=Bob,dc=x"}},
              {kReaders, {}}};
  return d;
}

// An empty result means the Config passed. The two expectations run for each refusal, so every
// failing case also checks that the kind is KindConfig and that no cause is attached.
std::string validateText(const Config& c) {
  auto ok = Validate(c);
  if (ok) return "";
  EXPECT_EQ(ok.error().kind, KindConfig);
  EXPECT_FALSE(ok.error().cause.has_value());
  return ok.error().text();
}

// --- Validate -----------------------------------------------------------------

TEST(DirectoryClient, ValidateRulesInOrder) {
  // A real certificate is needed for the last case, where the CA text must be accepted despite the
  // words around it.
  auto caPEM = wendrel::testing::vcsim::MakeCertificate("Directory CA");
  ASSERT_TRUE(caPEM.has_value());
  struct Case {
    const char* label;
    std::function<void(Config&)> change;
    const char* want;  // "" passes
  };
  // Several cases break two rules at once, and the expected text shows which is tested first. A
  // blank URL comes before a blank base DN, the base DN before the bind account, and the bind
  // account before a filter without {login}. Reordering the checks in Validate would fail here.
  const Case cases[] = {
      {"complete", [](Config&) {}, ""},
      {"disabled holds anything", [](Config& c) { c = Config{}; c.url = "http://x"; }, ""},
      {"URL blank", [](Config& c) { c.url = "  "; c.baseDN = ""; },
       "the directory server URL is required"},
      {"scheme", [](Config& c) { c.url = "https://dc"; c.baseDN = ""; },
       "the directory URL must start with ldaps:// or ldap://"},
      {"scheme in capitals", [](Config& c) { c.url = "LDAPS://DC.EXAMPLE"; }, ""},
      {"scheme after blanks", [](Config& c) { c.url = "  ldaps://dc"; }, ""},
      {"ldap without StartTLS", [](Config& c) { c.url = "ldap://dc"; c.baseDN = ""; },
       "ldap:// sends the operator's password unencrypted. Use ldaps://, or keep ldap:// and turn "
       "on StartTLS"},
      {"ldap with StartTLS", [](Config& c) { c.url = "LDAP://dc"; c.startTLS = true; }, ""},
      {"base DN", [](Config& c) { c.baseDN = " "; c.bindDN = ""; }, "the base DN is required"},
      {"bind DN", [](Config& c) { c.bindDN = "\t"; c.userFilter = "x"; },
       "the bind account is required"},
      {"filter without login", [](Config& c) { c.userFilter = "(mail=x)"; c.adminGroups.clear(); },
       "the user filter must contain {login}, where the name typed at sign-in goes"},
      {"filter with login", [](Config& c) { c.userFilter = "(mail={login})"; }, ""},
      {"no groups",
       [](Config& c) {
         c.adminGroups.clear();
         c.operatorGroups.clear();
         c.readOnlyGroups.clear();
         // Junk that the CA rule would refuse, so the expected text proves that the group rule is
         // tested earlier.
         c.caCertPEM = "junk";
       },
       "map at least one group to a role. With none, every directory sign-in would be refused"},
      {"one read-only group",
       [](Config& c) {
         // One list with an entry is enough, whichever role it maps to, because the rule adds up
         // the three sizes.
         c.adminGroups.clear();
         c.operatorGroups.clear();
       },
       ""},
      {"CA not PEM", [](Config& c) { c.caCertPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n"; },
       "the CA certificate is not valid PEM"},
      {"CA blank", [](Config& c) { c.caCertPEM = " \n"; }, ""},
      {"CA with text around it",
       [&](Config& c) { c.caCertPEM = "issuer: us\n" + caPEM->pem + "\ntrailing words"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from a fresh Config for each case, so one case's change cannot reach the next.
    Config cfg = enabledConfig();
    c.change(cfg);
    EXPECT_EQ(validateText(cfg), c.want);
  }
}

// --- Escaping and filters -------------------------------------------------------

TEST(DirectoryClient, EscapeLogin) {
  // The NUL case gives its length explicitly, because a plain literal would end at the NUL. The
  // two bytes c3 a9 are escaped one by one into \c3\a9. With several backslashes the cut is after
  // the last, so "A\B\c(d)" keeps c(d).
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "alice"},
      {"  alice\t", "alice"},
      {"a*b", "a\\2ab"},
      {"DOM\\x", "x"},
      {"A\\B\\c(d)", "c\\28d\\29"},
      {"\xc3\xa9", "\\c3\\a9"},
      {std::string("n\0l", 3), "n\\00l"},
      {"trailing\\", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeLogin(in), want) << in;
}

TEST(DirectoryClient, UserSearchFieldsAndFilters) {
  struct Case {
    const char* label;
    std::string filter;  // configured
    std::string login;
    bool revalidate;
    std::string want;
  };
  // In the first case the login " WENDREL\a*b " is trimmed, cut to a*b and escaped to a\2ab, which
  // then appears in both halves of the default filter. The last case expects the custom filter
  // first and the default second, inside one (| ... ).
  const Case cases[] = {
      {"default", "", " WENDREL\\a*b ", false,
       "(&(objectCategory=person)(objectClass=user)(|(userPrincipalName=a\\2ab)(sAMAccountName="
       "a\\2ab)))"},
      {"custom, every placeholder", "  (|(mail={login})(cn={login}))  ", "x", false,
       "(|(mail=x)(cn=x))"},
      {"revalidation with the default", "", "alice@wendrel.test", true,
       "(&(objectCategory=person)(objectClass=user)(|(userPrincipalName=alice@wendrel.test)("
       "sAMAccountName=alice@wendrel.test)))"},
      {"revalidation joins the default to a custom filter", "(sAMAccountName={login})",
       "alice@wendrel.test", true,
       "(|(sAMAccountName=alice@wendrel.test)(&(objectCategory=person)(objectClass=user)(|("
       "userPrincipalName=alice@wendrel.test)(sAMAccountName=alice@wendrel.test))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDirectory d = sampleDirectory();
    Config cfg = enabledConfig();
    cfg.userFilter = c.filter;
    // The results are dropped because only the recorded request matters here, whether or not the
    // user is found.
    if (c.revalidate) {
      (void)d.client().Revalidate(cfg, "svc-pw", c.login);
    } else {
      (void)d.client().Authenticate(cfg, "svc-pw", c.login, "pw");
    }
    // Stops the test before front() is called on an empty list, which would be undefined.
    ASSERT_FALSE(d.searches.empty());
    // The user search is the first one sent; searches for membership can only follow once it has
    // found somebody.
    const SearchRequest& s = d.searches.front();
    EXPECT_EQ(s.filter, c.want);
    EXPECT_EQ(s.baseDN, "dc=x");
    EXPECT_EQ(s.scope, SearchRequest::Scope::WholeSubtree);
    // Two, so that a second match shows up and can be refused as ambiguous.
    EXPECT_EQ(s.sizeLimit, 2);
    EXPECT_EQ(s.timeLimit, 15);
    EXPECT_TRUE(s.derefNever);
    EXPECT_FALSE(s.typesOnly);
    EXPECT_THAT(s.attributes, ElementsAre("userPrincipalName", "sAMAccountName",
                                          "userAccountControl"));
  }
}

// --- Finding the user -----------------------------------------------------------

TEST(DirectoryClient, FindUserOutcomes) {
  struct Case {
    const char* label;
    std::vector<FakeUser> users;
    std::optional<Cause> searchFails;
    int kind;  // -1: signed in
    std::string text;
    bool perUser = false;
  };
  // Has no userAccountControl. The groups still come from sampleDirectory, where this DN is an
  // operator, so a sign-in that gets through ends with that role.
  const FakeUser bob{"cn=Bob,dc=x", "", "bob", "", "bob-pw"};
  // Gives a directory with bob as its one user, differing only in userAccountControl, so the
  // outcome depends on that value alone.
  auto withUAC = [&](std::string uac) {
    FakeUser u = bob;
    u.uac = std::move(uac);
    return std::vector<FakeUser>{u};
  };
  // The texts quote the login as typed, with its leading blank and with the backslash doubled by
  // the quoting, although the search itself used bob. In the case of two entries one account
  // matches by sAMAccountName and the other by userPrincipalName, so both fit the default filter.
  // That refusal carries no cause, while the one from the size limit does.
  const Case cases[] = {
      {"size limit", {bob}, FakeDirectory::result(4), KindConfig,
       "the user filter matched more than one account for \" DOM\\\\bob\". Tighten it: LDAP "
       "result code 4",
       true},
      {"no base DN", {bob}, FakeDirectory::result(32), KindConfig,
       "the base DN \"dc=x\" does not exist in the directory: LDAP result code 32"},
      {"other result", {bob}, FakeDirectory::result(1), KindUnreachable,
       "the directory returned an unexpected error: LDAP result code 1"},
      {"no entry", {}, std::nullopt, KindNoSuchUser, "no such user in the directory"},
      {"two entries", {bob, FakeUser{"cn=Bob2,dc=x", "bob", "", "", "x"}}, std::nullopt, KindConfig,
       "the user filter matched more than one account for \" DOM\\\\bob\". Tighten it", true},
      {"UAC 512", withUAC("512"), std::nullopt, -1, ""},
      {"UAC absent", withUAC(""), std::nullopt, -1, ""},
      {"UAC unreadable", withUAC("x"), std::nullopt, -1, ""},
      {"UAC 514", withUAC("514"), std::nullopt, KindDisabled,
       "the account is disabled in the directory"},
      {"UAC 2 alone", withUAC("2"), std::nullopt, KindDisabled,
       "the account is disabled in the directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDirectory d = sampleDirectory();
    // Replaces the users only and leaves the sample groups in place.
    d.users = c.users;
    if (c.searchFails) {
      d.searchFailure = [&](const SearchRequest&, int n) -> std::optional<Cause> {
        // The first search is the one for the user, so the failure is read by findUser and not by
        // the membership check.
        if (n == 1) return c.searchFails;
        return std::nullopt;
      };
    }
    auto got = d.client().Authenticate(enabledConfig(), "svc-pw", " DOM\\bob", "bob-pw");
    // A negative kind marks the cases that must sign in. They include an absent and an unreadable
    // userAccountControl, which both count as 0.
    if (c.kind < 0) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->Username, "bob");
      EXPECT_EQ(got->Role, "operator");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().text(), c.text);
      EXPECT_EQ(got.error().PerUser(), c.perUser);
    }
    EXPECT_EQ(d.dials, d.closes) << "the connection is closed on every path";
  }
}

TEST(DirectoryClient, UsernameAndWhatEachStepSends) {
  FakeDirectory d = sampleDirectory();
  // The domain prefix is cut off before the search, and the userPrincipalName the directory
  // returns replaces what was typed.
  auto alice = d.client().Authenticate(enabledConfig(), "svc-pw", "WENDREL\\alice", "alice-pw");
  ASSERT_TRUE(alice.has_value()) << alice.error().text();
  EXPECT_EQ(alice->Username, "alice@x.test");
  EXPECT_EQ(alice->DN, "cn=Alice,dc=x");
  EXPECT_EQ(alice->Role, "admin");
  // The second service bind must stand between the user's bind and the group search, or that
  // search would run as the user. One group search is enough, since alice is found in the first
  // group tried.
  EXPECT_THAT(d.calls,
              ElementsAre("dial", "bind cn=svc,dc=x", ::testing::StartsWith("search dc=x "),
                          "bind cn=Alice,dc=x", "bind cn=svc,dc=x",
                          "search cn=admins,dc=x (member:1.2.840.113556.1.4.1941:=cn=Alice,dc=x)",
                          "close"));

  // Without UPN or sAMAccountName the login as typed, trimmed, names the
  // operator.
  d.users.push_back({"cn=Anon,dc=x", "", "", "", "anon-pw", "anon@mail"});
  d.groups[kReaders].push_back("cn=Anon,dc=x");
  Config cfg = enabledConfig();
  cfg.userFilter = "(mail={login})";
  auto anon = d.client().Authenticate(cfg, "svc-pw", "  anon@mail ", "anon-pw");
  ASSERT_TRUE(anon.has_value()) << anon.error().text();
  EXPECT_EQ(anon->Username, "anon@mail");
  EXPECT_EQ(anon->Role, "readonly");
}

// --- Membership and roles -----------------------------------------------------

TEST(DirectoryClient, MembershipSearchFieldsAndRoleOrder) {
  FakeDirectory d = sampleDirectory();
  // In the source "\\," is a single backslash before the comma, as a DN writes a comma inside a
  // name. The case shows that this backslash is escaped again when the DN goes into a filter.
  d.users.push_back({"cn=Doe\\, J,dc=x", "", "jdoe", "", "jdoe-pw"});
  d.groups[kReaders].push_back("cn=Doe\\, J,dc=x");
  // In the admin and the read-only group at once, so the expected role shows which list is asked
  // first.
  d.groups[kAdmins].push_back("cn=Doe\\, J,dc=x");
  Config cfg = enabledConfig();
  // Blank entries are skipped; the admin list comes first whatever order
  // the user's groups are in.
  cfg.readOnlyGroups = {kReaders};
  // The real group comes third, behind a blank entry and a group the directory does not have, and
  // neither may stop the walk.
  cfg.adminGroups = {"  ", "cn=missing,dc=x", kAdmins};
  auto got = d.client().Authenticate(cfg, "svc-pw", "jdoe", "jdoe-pw");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Role, "admin");
  std::vector<std::string> bases;
  for (const auto& s : d.searches) {
    // Leaves out the user search, which covers the whole subtree; what remains are the membership
    // searches.
    if (s.scope != SearchRequest::Scope::BaseObject) continue;
    bases.push_back(s.baseDN);
    // The DN's one backslash appears as \5c, while the comma after it needs no escape in a filter.
    EXPECT_EQ(s.filter, "(member:1.2.840.113556.1.4.1941:=cn=Doe\\5c, J,dc=x)");
    EXPECT_EQ(s.sizeLimit, 1);
    EXPECT_EQ(s.timeLimit, 15);
    EXPECT_TRUE(s.derefNever);
    EXPECT_FALSE(s.typesOnly);
    EXPECT_THAT(s.attributes, ElementsAre("distinguishedName"));
  }
  // The missing group (32) is "not a member"; the search stops at the first match.
  EXPECT_THAT(bases, ElementsAre("cn=missing,dc=x", kAdmins));

  // Operator before read-only.
  d.groups[kAdmins].clear();
  // Now in the operator and the read-only group, with the admin group emptied, so the walk has to
  // pass the admin list before it matches.
  d.groups[kOperators].push_back("cn=Doe\\, J,dc=x");
  auto op = d.client().Authenticate(cfg, "svc-pw", "jdoe", "jdoe-pw");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Role, "operator");

  // A membership search that fails ends the lookup with its error.
  d.searchFailure = [](const SearchRequest& r, int) -> std::optional<Cause> {
    // Fails the group searches only. The user search and all binds succeed, so the error can come
    // only from the role lookup.
    if (r.scope == SearchRequest::Scope::BaseObject) return FakeDirectory::of(C::Timeout, "i/o timeout");
    return std::nullopt;
  };
  auto failed = d.client().Authenticate(cfg, "svc-pw", "jdoe", "jdoe-pw");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "the directory at ldaps://dc.example:636 stopped responding: i/o timeout");
  EXPECT_EQ(d.dials, d.closes);
}

TEST(DirectoryClient, RefusalsByKind) {
  FakeDirectory d = sampleDirectory();
  const Config cfg = enabledConfig();
  struct Case {
    const char* login;
    const char* password;
    int kind;
    std::string text;
    std::string username;
  };
  // Username is filled for the disabled account and the one without a role, where the password was
  // accepted. It stays empty for a wrong password and an unknown login. Neither dora nor nora has
  // a userPrincipalName, so the sAMAccountName is expected.
  const Case cases[] = {
      {"alice", "wrong", KindBadCredentials,
       "the directory refused the password: LDAP result code 49", ""},
      {"dora", "dora-pw", KindDisabled, "the account is disabled in the directory", "dora"},
      {"nora", "nora-pw", KindNoRole,
       "signed in to the directory, but this account is not in any group mapped to a Wendrel "
       "role",
       "nora"},
      {"zed", "pw", KindNoSuchUser, "no such user in the directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto got = d.client().Authenticate(cfg, "svc-pw", c.login, c.password);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().Username, c.username);
  }
  // A disabled account is told only after its password was accepted.
  auto wrong = d.client().Authenticate(cfg, "svc-pw", "dora", "nope");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, KindBadCredentials);

  // Revalidation: its own kind-7 text, and no Username.
  for (auto [name, kind, text] :
       {std::tuple{"dora", KindDisabled, "the account is disabled in the directory"},
        std::tuple{"nora", KindNoRole,
                   "the account is no longer in any group mapped to a Wendrel role"},
        std::tuple{"zed", KindNoSuchUser, "no such user in the directory"}}) {
    SCOPED_TRACE(name);
    auto got = d.client().Revalidate(cfg, "svc-pw", name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, kind);
    EXPECT_EQ(got.error().text(), text);
    // The caller supplied the name itself, so the refusal does not repeat it.
    EXPECT_EQ(got.error().Username, "");
  }
  // No password of bob's is passed. The service account alone finds him and his role.
  auto bob = d.client().Revalidate(cfg, "svc-pw", "bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->Role, "operator");
  EXPECT_EQ(d.dials, d.closes);
}

TEST(DirectoryClient, NothingIsSentWithoutLoginPasswordOrEnabledConfig) {
  FakeDirectory d = sampleDirectory();
  struct Case {
    const char* label;
    bool enabled;
    std::string login, password;
    int kind;
    std::string text;
  };
  // The disabled case is refused by Authenticate's own test, since Validate passes a disabled
  // Config. The blank login holds a space and a tab, which shows that the login is trimmed before
  // it is tested.
  const Case cases[] = {
      {"empty password", true, "alice", "", KindBadCredentials,
       "a username and password are required"},
      {"blank login", true, " \t", "alice-pw", KindBadCredentials,
       "a username and password are required"},
      {"disabled", false, "alice", "alice-pw", KindConfig, "the directory is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config cfg = enabledConfig();
    cfg.enabled = c.enabled;
    auto got = d.client().Authenticate(cfg, "svc-pw", c.login, c.password);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // An invalid config is refused as Validate refuses it.
  Config bad = enabledConfig();
  // Uses CheckGroups, so the refusal by Validate is seen on a second method as well.
  bad.baseDN = "";
  auto got = d.client().CheckGroups(bad, "svc-pw");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the base DN is required");
  // One directory serves all the calls above, so an empty record covers each of them, the dial
  // included.
  EXPECT_TRUE(d.calls.empty()) << "nothing was dialled";
}

// --- Connecting and the service bind ------------------------------------------------

TEST(DirectoryClient, ConnectionFailuresAreClassified) {
  struct Case {
    C cls;
    int kind;
    std::string msg;
  };
  // The last three classes have no branch of their own in classifyConn and share its default text.
  // Result is among them, so a server that answers but refuses StartTLS also counts as
  // unreachable.
  const Case cases[] = {
      {C::UntrustedCA, KindCertificate,
       "the directory server's certificate is signed by an authority the centre does not trust. "
       "Paste the issuing CA certificate into the CA certificate field"},
      {C::WrongName, KindCertificate,
       "the directory server's certificate does not name the host in the URL. Use the name the "
       "certificate was issued for, not an IP address"},
      {C::InvalidCert, KindCertificate,
       "the directory server's certificate is expired or not yet valid"},
      {C::CertRefused, KindCertificate, "the directory server's certificate was refused"},
      {C::Unresolved, KindUnreachable, "the name \"dc.example\" does not resolve from the centre"},
      {C::Network, KindUnreachable,
       "could not reach the directory at ldaps://dc.example:636. Check the address and port, and "
       "that the centre can reach it"},
      {C::ConnectionLost, KindUnreachable,
       "could not reach the directory at ldaps://dc.example:636. Check the address and port, and "
       "that the centre can reach it"},
      {C::Result, KindUnreachable,
       "could not reach the directory at ldaps://dc.example:636. Check the address and port, and "
       "that the centre can reach it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // Each class runs twice, once as a failed dial and once as a failed StartTLS, because both go
    // through classifyConn and must give the same kind.
    for (bool startTLS : {false, true}) {
      FakeDirectory d = sampleDirectory();
      Config cfg = enabledConfig();
      Cause cause = FakeDirectory::of(c.cls, "the cause");
      if (startTLS) {
        // Keeps host and port as they were, so the expected text differs in its scheme alone.
        cfg.url = "ldap://dc.example:636";
        cfg.startTLS = true;
        d.startTLSFailure = cause;
      } else {
        d.dialFailure = cause;
      }
      // An empty service password: the unreachable directory is reported.
      auto got = d.client().CheckGroups(cfg, "");
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
      std::string msg = c.msg;
      if (startTLS) {
        // Swaps the five letters of "ldaps" for "ldap". Messages that do not quote the URL stay as
        // they are.
        if (auto at = msg.find("ldaps://"); at != std::string::npos) msg.replace(at, 5, "ldap");
      }
      EXPECT_EQ(got.error().Msg, msg);
      // Unwrap gives null without a cause, so this must hold before the next line follows the
      // pointer.
      ASSERT_NE(got.error().Unwrap(), nullptr);
      EXPECT_EQ(got.error().Unwrap()->cls, c.cls);
      EXPECT_EQ(got.error().text(), msg + ": the cause");
      EXPECT_EQ(d.dials, d.closes);
    }
  }
}

TEST(DirectoryClient, OperationFailuresAreClassified) {
  // Code 53 stands for any result code that the client does not single out. Like Other, it ends in
  // classifyOp's default branch.
  const std::pair<Cause, std::string> cases[] = {
      {FakeDirectory::of(C::ConnectionLost),
       "lost the connection to the directory at ldaps://dc.example:636"},
      {FakeDirectory::of(C::Timeout), "the directory at ldaps://dc.example:636 stopped responding"},
      {FakeDirectory::of(C::Network), "the directory at ldaps://dc.example:636 stopped responding"},
      {FakeDirectory::result(53), "the directory returned an unexpected error"},
      {FakeDirectory::of(C::Other), "the directory returned an unexpected error"},
  };
  for (const auto& [cause, msg] : cases) {
    SCOPED_TRACE(msg);
    // At the service bind, at the user search, and at the second service bind.
    for (int step : {1, 2, 3}) {
      // Steps 1 and 3 are bind numbers, while step 2 stands for the user search. Bind number 2 is
      // the user's own password test and is not failed here.
      FakeDirectory d = sampleDirectory();
      if (step == 2) {
        d.searchFailure = [&](const SearchRequest&, int) { return std::optional<Cause>(cause); };
      } else {
        // Fails the bind whose number equals step and lets the others go on as usual, so for step
        // 3 the user search and the password test have already succeeded.
        d.bindFailure = [&](const std::string&, int n) {
          return n == step ? std::optional<Cause>(cause) : std::nullopt;
        };
      }
      auto got = d.client().Authenticate(enabledConfig(), "svc-pw", "alice", "alice-pw");
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, KindUnreachable);
      EXPECT_EQ(got.error().Msg, msg);
      EXPECT_EQ(d.dials, d.closes);
    }
  }
  // 49 at the second service bind is no refusal of the service account.
  FakeDirectory d = sampleDirectory();
  // The third bind repeats the service account's first. Code 49 would be KindBindRefused at the
  // first and a wrong password at the second, but here it is merely unexpected.
  d.bindFailure = [](const std::string&, int n) {
    return n == 3 ? std::optional<Cause>(FakeDirectory::result(49)) : std::nullopt;
  };
  auto got = d.client().Authenticate(enabledConfig(), "svc-pw", "alice", "alice-pw");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the directory returned an unexpected error: LDAP result code 49");
}

TEST(DirectoryClient, ServiceBind) {
  FakeDirectory d = sampleDirectory();
  const Config cfg = enabledConfig();
  // The missing password is noticed after the dial and before any bind, so the record below holds
  // a dial and a close and nothing between them.
  auto missing = d.client().CheckGroups(cfg, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, KindConfig);
  EXPECT_EQ(missing.error().text(),
            "no bind account password is stored. Enter it in the directory settings");
  EXPECT_THAT(d.calls, ElementsAre("dial", "close"));

  // Any password but the service account's own is refused with code 49, which at the first bind
  // blames the bind account and quotes its DN.
  auto refused = d.client().Revalidate(cfg, "wrong", "alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, KindBindRefused);
  EXPECT_EQ(refused.error().text(),
            "the directory refused the bind account \"cn=svc,dc=x\". Check its DN and password, "
            "and that it is not locked or expired: LDAP result code 49");
  EXPECT_EQ(d.dials, d.closes);
}

TEST(DirectoryClient, StartTLSOnlyForLdapURLsThatAskForIt) {
  struct Case {
    const char* url;
    bool startTLS;
    bool runs;
  };
  // The capitals show that the scheme is compared without regard to case. For an ldaps URL
  // startTLS is accepted and then ignored, because the connection is encrypted already.
  const Case cases[] = {
      {"ldap://dc", true, true},
      {"LDAP://dc", true, true},
      {"ldaps://dc", true, false},
      {"LDAPS://dc", true, false},
      {"ldaps://dc", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeDirectory d = sampleDirectory();
    Config cfg = enabledConfig();
    cfg.url = c.url;
    cfg.startTLS = c.startTLS;
    ASSERT_TRUE(d.client().CheckGroups(cfg, "svc-pw").has_value());
    // Guards the index below; a successful check has at least a dial and a service bind.
    ASSERT_GE(d.calls.size(), 2u);
    // The dial is entry 0, so entry 1 is either the upgrade or the service bind. This also proves
    // that the upgrade comes before the bind.
    EXPECT_EQ(d.calls[1] == "starttls", c.runs);
  }
}

TEST(DirectoryClient, TLSSettingsFromTheConfig) {
  auto ca = wendrel::testing::vcsim::MakeCertificate("Directory CA");
  ASSERT_TRUE(ca.has_value());
  struct Case {
    std::string url;
    std::string ca;
    std::string serverName;
    bool roots;
  };
  // The hosts come with a port, without one, with a closing slash and as a bracketed IPv6 address;
  // the expected name has none of these extras. Text without a certificate gives no roots.
  const Case cases[] = {
      {"ldaps://dc.example:636", "", "dc.example", false},
      {"ldaps://dc.example", "", "dc.example", false},
      {"ldaps://dc.example/", "not pem", "dc.example", false},
      {"ldaps://[::1]:636", ca->pem, "::1", true},
      {"ldap://10.0.0.1:389/", "junk\n" + ca->pem, "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeDirectory d = sampleDirectory();
    Config cfg = enabledConfig();
    cfg.enabled = false;  // so the CA text need not pass
    cfg.url = c.url;
    cfg.caCertPEM = c.ca;
    (void)d.client().Revalidate(cfg, "svc-pw", "alice");
    // Revalidate does not test enabled, so it dials even with this disabled Config and leaves
    // exactly one set of TLS settings to look at.
    ASSERT_EQ(d.dialTLS.size(), 1u);
    EXPECT_EQ(d.dialTLS[0].serverName, c.serverName);
    if (c.roots) {
      // Equal to the certificate alone, so the junk line put before it in the last case must have
      // been dropped.
      EXPECT_EQ(d.dialTLS[0].rootsPEM, ca->pem);
    } else {
      EXPECT_EQ(d.dialTLS[0].rootsPEM, "");
    }
  }
}

// --- CheckGroups -----------------------------------------------------------------

TEST(DirectoryClient, CheckGroupsRows) {
  FakeDirectory d = sampleDirectory();
  Config cfg = enabledConfig();
  // The blank second entry must give no row: four configured entries lead to three rows.
  cfg.adminGroups = {kAdmins, " "};
  cfg.operatorGroups = {"cn=gone,dc=x"};
  cfg.readOnlyGroups = {kReaders};
  auto rows = d.client().CheckGroups(cfg, "svc-pw");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // Comparing the encoded text checks the rows, their order and the JSON field names in one step.
  // The missing group keeps its place with exists false.
  EXPECT_EQ(json::Encode(*rows),
            R"([{"dn":"cn=admins,dc=x","role":"admin","exists":true},)"
            R"({"dn":"cn=gone,dc=x","role":"operator","exists":false},)"
            R"({"dn":"cn=readers,dc=x","role":"readonly","exists":true}])");
  for (const auto& s : d.searches) {
    EXPECT_EQ(s.scope, SearchRequest::Scope::BaseObject);
    EXPECT_EQ(s.filter, "(objectClass=group)");
    EXPECT_EQ(s.sizeLimit, 1);
    EXPECT_EQ(s.timeLimit, 15);
    EXPECT_THAT(s.attributes, ElementsAre("distinguishedName"));
  }

  // Any other failure ends the check with no rows.
  d.searchFailure = [](const SearchRequest&, int n) {
    // The count runs on across calls. The first check used searches 1 to 3, so number 5 is the
    // second group of the next check and fails after a row was already gathered.
    return n == 5 ? std::optional<Cause>(FakeDirectory::result(50)) : std::nullopt;
  };
  auto failed = d.client().CheckGroups(cfg, "svc-pw");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "the directory returned an unexpected error: LDAP result code 50");
  EXPECT_EQ(d.dials, d.closes);
}

// --- Error --------------------------------------------------------------------------

TEST(DirectoryClient, ErrorTextAndCause) {
  // Fields left out take their defaults, so cause is empty and text() is the message with nothing
  // added.
  Error plain{.kind = KindNoSuchUser, .Msg = "no such user in the directory"};
  EXPECT_EQ(plain.text(), "no such user in the directory");
  EXPECT_EQ(plain.Unwrap(), nullptr);
  Error wrapped{.kind = KindBadCredentials,
                .Msg = "the directory refused the password",
                .cause = FakeDirectory::result(49)};
  EXPECT_EQ(wrapped.text(), "the directory refused the password: LDAP result code 49");
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  EXPECT_EQ(wrapped.Unwrap()->ResultCode(), 49);
  // Gives -1 for each class but Result, so a timeout can never pass for one of the codes the
  // client compares with, such as 4, 32 or 49.
  EXPECT_EQ(FakeDirectory::of(C::Timeout).ResultCode(), -1);
}

// --- Per-user failures (D21) ------------------------------------------------------

TEST(DirectoryClient, OnlyAnAmbiguousFilterIsPerUser) {
  FakeDirectory d = sampleDirectory();
  // Shares its sAMAccountName with the sample's alice, so the default filter finds two entries.
  d.users.push_back({"cn=Alice2,dc=x", "", "alice", "", "x"});
  auto two = d.client().Revalidate(enabledConfig(), "svc-pw", "alice");
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(two.error().PerUser());
  EXPECT_EQ(two.error().kind, KindConfig);
  // Code 32 gives KindConfig just as the ambiguous filter does, so the kind alone does not tell
  // them apart. A caller has to ask PerUser to know whether one account or the whole directory is
  // concerned.
  for (auto cause : {FakeDirectory::result(32), FakeDirectory::of(C::ConnectionLost)}) {
    FakeDirectory e = sampleDirectory();
    e.searchFailure = [&](const SearchRequest&, int) { return std::optional<Cause>(cause); };
    auto got = e.client().Revalidate(enabledConfig(), "svc-pw", "alice");
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().PerUser()) << got.error().text();
  }
}

}  // namespace
}  // namespace wendrel::directory
