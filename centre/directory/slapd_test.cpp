// The directory client over the LDAP library against a real slapd on
// loopback (testing/ldap), and against TLS listeners whose certificates the
// client must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "centre/directory/directory.h"
#include "centre/directory/directory_testing.h"
#include "testing/process.h"
#include "testing/vcsim/tls_listener.h"

namespace wendrel::directory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Slapd;

Client realClient() { return NewClient(); }

// slapd does not resolve in-chain membership, so tests that need a user to end up in a group dial
// through this replacement. The rest of the client is unchanged.
Client rewritingClient() {
  Client c;
  c.dial = testing::DialRewritingInChain();
  return c;
}

// Runs the same check over ldaps, over StartTLS and with a scheme in capitals, and expects
// identical rows. A group missing from the directory must be reported with exists false and not
// fail the whole call.
TEST(DirectorySlapd, LdapsAndStartTLSBindAndCheckGroups) {
  WENDREL_TEST_SLAPD(slapd);
  Config ldaps = slapd.config();
  ldaps.operatorGroups.push_back("cn=wendrel-nobody,ou=groups,dc=wendrel,dc=test");
  // Copied after the extra group was added, so that all three configurations share one expected
  // result.
  Config startTLS = ldaps;
  startTLS.url = slapd.ldapURL;
  startTLS.startTLS = true;
  // The scheme is read without regard to case.
  Config capitals = ldaps;
  capitals.url = "LDAPS://" + slapd.ldapsURL.substr(8);
  for (const Config* cfg : {&ldaps, &startTLS, &capitals}) {
    SCOPED_TRACE(cfg->url);
    auto rows = realClient().CheckGroups(*cfg, Slapd::kServicePassword);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    // Comparing the encoded text checks the fields and the order together: admin groups first,
    // then operator, then readonly, each in the order configured. That is why the added group
    // comes third.
    EXPECT_EQ(json::Encode(*rows),
              R"([{"dn":"cn=wendrel-admins,ou=groups,dc=wendrel,dc=test","role":"admin","exists":true},)"
              R"({"dn":"cn=wendrel-operators,ou=groups,dc=wendrel,dc=test","role":"operator","exists":true},)"
              R"({"dn":"cn=wendrel-nobody,ou=groups,dc=wendrel,dc=test","role":"operator","exists":false},)"
              R"({"dn":"cn=wendrel-readonly,ou=groups,dc=wendrel,dc=test","role":"readonly","exists":true}])");
  }
}

TEST(DirectorySlapd, SignInAndRevalidateWithMembershipRewritten) {
  WENDREL_TEST_SLAPD(slapd);
  Config cfg = slapd.config();
  struct Case {
    const char* login;
    const char* password;
    const char* username;
    const char* role;
  };
  const Case cases[] = {
      {"alice", "alice-password", "alice@wendrel.test", "admin"},
      {"WENDREL\\alice", "alice-password", "alice@wendrel.test", "admin"},
      {"alice@wendrel.test", "alice-password", "alice@wendrel.test", "admin"},
      {" bob ", "bob-password", "bob", "operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto id = rewritingClient().Authenticate(cfg, Slapd::kServicePassword, c.login, c.password);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(id->Username, c.username);
    EXPECT_EQ(id->Role, c.role);
  }
  EXPECT_EQ(rewritingClient()
                .Authenticate(cfg, Slapd::kServicePassword, "alice", "alice-password")
                ->DN,
            "cn=Alice Admin,ou=people,dc=wendrel,dc=test");

  // A custom filter on sAMAccountName alone still finds the name stored
  // under the userPrincipalName again.
  cfg.userFilter = "(sAMAccountName={login})";
  auto again = rewritingClient().Revalidate(cfg, Slapd::kServicePassword, "alice@wendrel.test");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Role, "admin");
  // A directory without those attributes is still found through its own
  // filter.
  cfg.userFilter = "(cn={login})";
  auto byCN = rewritingClient().Revalidate(cfg, Slapd::kServicePassword, "Bob Oper");
  ASSERT_TRUE(byCN.has_value()) << byCN.error().text();
  // The lookup was by common name, yet the result carries the account's username and not the name
  // that was searched for.
  EXPECT_EQ(byCN->Username, "bob");

  // Moved out of every mapped group.
  cfg.userFilter.clear();
  // Only a group that bob is not in stays mapped. The account is still found, so the expected
  // error is KindNoRole and not KindNoSuchUser.
  cfg.adminGroups = {Slapd::kReaders};
  cfg.operatorGroups.clear();
  cfg.readOnlyGroups.clear();
  auto gone = rewritingClient().Revalidate(cfg, Slapd::kServicePassword, "bob");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, KindNoRole);
}

// Each case breaks one thing and expects its own kind and message. The two wrong passwords matter
// most: a refused service account is a configuration problem (KindBindRefused), while a refused
// user is KindBadCredentials, and the two must not be confused.
TEST(DirectorySlapd, RefusalsAndConfigurationFailures) {
  WENDREL_TEST_SLAPD(slapd);
  const Config cfg = slapd.config();
  struct Case {
    const char* label;
    // Applied to a fresh copy of the configuration, so no case affects the next.
    std::function<void(Config&)> change;
    std::string servicePassword;
    std::string login, password;
    int kind;
    std::string text;  // exact, or the start when it ends in "..."
  };
  const Case cases[] = {
      {"wrong service password", [](Config&) {}, "nope", "alice", "alice-password",
       KindBindRefused,
       "the directory refused the bind account \"cn=svc-wendrel,ou=people,dc=wendrel,dc=test\". "
       "Check its DN and password, and that it is not locked or expired: ..."},
      {"wrong user password", [](Config&) {}, Slapd::kServicePassword, "alice", "nope",
       KindBadCredentials, "the directory refused the password: ..."},
      {"disabled", [](Config&) {}, Slapd::kServicePassword, "dora", "dora-password", KindDisabled,
       "the account is disabled in the directory"},
      {"no such user", [](Config&) {}, Slapd::kServicePassword, "zed", "zed-password",
       KindNoSuchUser, "no such user in the directory"},
      {"two accounts", [](Config& c) { c.userFilter = "(sn={login})"; }, Slapd::kServicePassword,
       "Twin", "twin-password", KindConfig,
       "the user filter matched more than one account for \"Twin\". Tighten it"},
      {"missing base DN", [](Config& c) { c.baseDN = "ou=nowhere,dc=wendrel,dc=test"; },
       Slapd::kServicePassword, "alice", "alice-password", KindConfig,
       "the base DN \"ou=nowhere,dc=wendrel,dc=test\" does not exist in the directory: ..."},
      // slapd finds no in-chain membership, so alice ends in no group; that
      // she gets this far shows her password was accepted.
      {"in-chain unknown to slapd", [](Config&) {}, Slapd::kServicePassword, "WENDREL\\alice",
       "alice-password", KindNoRole,
       "signed in to the directory, but this account is not in any group mapped to a Wendrel "
       "role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config changed = cfg;
    c.change(changed);
    auto got = realClient().Authenticate(changed, c.servicePassword, c.login, c.password);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text();
    // The end of some messages comes from the server, so only the part before "..." is fixed. For
    // "the directory refused the password: ..." the text must start with everything up to the
    // colon and space.
    if (c.text.ends_with("...")) {
      EXPECT_THAT(got.error().text(), StartsWith(c.text.substr(0, c.text.size() - 3)));
      // The prefix alone would also match a message that stops after the colon, so something has
      // to follow it.
      EXPECT_GT(got.error().text().size(), c.text.size() - 3) << "the cause follows";
    } else {
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

// A certificate from an authority the client does not trust must give the same message over ldaps
// and StartTLS, and with the system roots. Over StartTLS this depends on the probe asking for TLS
// before its own handshake.
TEST(DirectorySlapd, ForeignCAIsRefused) {
  WENDREL_TEST_SLAPD(slapd);
  auto foreign = wendrel::testing::vcsim::MakeCertificate("Someone else's CA");
  ASSERT_TRUE(foreign.has_value());
  Config ldaps = slapd.config();
  // A well-formed certificate that did not sign slapd's. The roots therefore load without trouble
  // and the failure comes from the chain, which is the case under test.
  ldaps.caCertPEM = foreign->pem;
  Config startTLS = ldaps;
  startTLS.url = slapd.ldapURL;
  startTLS.startTLS = true;
  // Without a CA of its own the system roots decide, and they do not know
  // the test CA either.
  Config system = slapd.config();
  system.caCertPEM.clear();
  for (const Config* cfg : {&ldaps, &startTLS, &system}) {
    SCOPED_TRACE(cfg->url);
    auto got = realClient().CheckGroups(*cfg, Slapd::kServicePassword);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, KindCertificate) << got.error().text();
    // Msg is compared in full because it tells the administrator what to do; the underlying cause
    // is left to text().
    EXPECT_EQ(got.error().Msg,
              "the directory server's certificate is signed by an authority the centre does not "
              "trust. Paste the issuing CA certificate into the CA certificate field");
  }
}

// Uses a bare TLS listener, because the handshake has to fail before any LDAP is spoken. Each case
// spoils one property of the certificate: its name or its dates.
TEST(DirectorySlapd, WrongNameAndExpiredCertificates) {
  using wendrel::testing::vcsim::CertificateOptions;
  using wendrel::testing::vcsim::MakeCertificate;
  using wendrel::testing::vcsim::TlsListener;
  struct Case {
    const char* label;
    CertificateOptions cert;
    std::string msg;
  };
  // The dates are offsets in seconds, with 86400 to a day. The expired certificate ran from three
  // days ago until yesterday, and the last one starts tomorrow.
  const Case cases[] = {
      {"names another host",
       {.organisation = "Directory", .subjectAltName = "DNS:ldap.elsewhere.test"},
       "the directory server's certificate does not name the host in the URL. Use the name the "
       "certificate was issued for, not an IP address"},
      {"expired",
       {.organisation = "Directory", .notBeforeSeconds = -3 * 86400, .notAfterSeconds = -86400},
       "the directory server's certificate is expired or not yet valid"},
      {"not yet valid",
       {.organisation = "Directory", .notBeforeSeconds = 86400, .notAfterSeconds = 3 * 86400},
       "the directory server's certificate is expired or not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cert = MakeCertificate(c.cert);
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    // Port 0 lets the system choose a free port, which is read back for the URL below. The
    // callback returns cert by reference, so cert is declared first and outlives the listener. The
    // session handler is empty because no session is expected.
    auto listener = TlsListener::Start(
        "127.0.0.1:0", [&](int) -> const auto& { return *cert; }, [](SSL*, int) {});
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    Config cfg;
    cfg.enabled = true;
    cfg.url = "ldaps://127.0.0.1:" + std::to_string((*listener)->port());
    // The certificate is its own trusted root, so the chain is accepted and only the name or the
    // dates are left to fail.
    cfg.caCertPEM = cert->pem;
    // The names from here on are never looked up, as the connection ends in the handshake. They
    // only fill in the configuration.
    cfg.baseDN = "dc=x";
    cfg.bindDN = "cn=svc,dc=x";
    cfg.adminGroups = {"cn=admins,dc=x"};
    auto got = realClient().CheckGroups(cfg, "svc-pw");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, KindCertificate) << got.error().text();
    EXPECT_EQ(got.error().Msg, c.msg);
  }
}

// Covers both ways of connecting when nothing listens. The StartTLS configuration fails already at
// the TCP connection, so both must give the same kind and message.
TEST(DirectorySlapd, ClosedPortIsUnreachable) {
  const int port = wendrel::testing::FreePort();
  Config cfg;
  cfg.enabled = true;
  cfg.url = "ldaps://127.0.0.1:" + std::to_string(port);
  cfg.baseDN = "dc=x";
  cfg.bindDN = "cn=svc,dc=x";
  cfg.adminGroups = {"cn=admins,dc=x"};
  Config plain = cfg;
  plain.url = "ldap://127.0.0.1:" + std::to_string(port);
  plain.startTLS = true;
  for (const Config* c : {&cfg, &plain}) {
    // The empty password shows that an unreachable server is reported as such even when there is
    // no password to bind with.
    for (const char* password : {"svc-pw", ""}) {
      SCOPED_TRACE(c->url + " password " + password);
      auto got = realClient().CheckGroups(*c, password);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, KindUnreachable);
      EXPECT_EQ(got.error().Msg, "could not reach the directory at " + c->url +
                                     ". Check the address and port, and that the centre can "
                                     "reach it");
      // The library says only that it cannot contact the server. The word "refused" comes from the
      // second dial in diagnose, where connectTCP adds the system's error text.
      EXPECT_THAT(got.error().text(), HasSubstr("refused"));
    }
  }
}

}  // namespace
}  // namespace wendrel::directory
