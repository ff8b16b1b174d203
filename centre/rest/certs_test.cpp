// Agent certificates over REST, on each store: the overview, renewal with
// its push, and the CA download.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/ca/ca.h"
#include "centre/ca/serving.h"
#include "centre/observe/observe.h"
#include "centre/rest/onboard.h"
#include "centre/rest/remote_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;

// The overview as a client reads it.
struct rowView {
  std::string host;
  bool hasCert = false;
  std::string serial, issuedAt, notAfter;
  int64_t daysLeft = 0;
  bool expired = false, secureChannel = false;
  std::string channelSeen;
};
WENDREL_JSON(rowView, F("host", &R::host), F("hasCert", &R::hasCert), F("serial", &R::serial),
             F("issuedAt", &R::issuedAt), F("notAfter", &R::notAfter),
             F("daysLeft", &R::daysLeft), F("expired", &R::expired),
             F("secureChannel", &R::secureChannel), F("channelSeen", &R::channelSeen))
struct caView {
  std::string subject, notBefore, notAfter, fingerprint;
};
WENDREL_JSON(caView, F("subject", &R::subject), F("notBefore", &R::notBefore),
             F("notAfter", &R::notAfter), F("fingerprint", &R::fingerprint))
struct overviewView {
  bool tlsEnabled = false, restTLS = false;
  std::optional<std::vector<std::string>> serverCertNames, serverCertBaseNames;
  caView ca;
  std::vector<rowView> agents;
};
WENDREL_JSON(overviewView, F("tlsEnabled", &R::tlsEnabled), F("restTLS", &R::restTLS),
             F("serverCertNames", &R::serverCertNames),
             F("serverCertBaseNames", &R::serverCertBaseNames), F("ca", &R::ca),
             F("agents", &R::agents))

using testing::TestCA;

template <class Factory>
class RestCerts : public testing::StoreServerTest<Factory> {
 protected:
  RestCerts() : testing::StoreServerTest<Factory>({.failing = true}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->srv_->SetCA(TestCA(), true);
    observer_ = observe::New();
    this->srv_->SetChannelObserver(observer_);
    hosts_.install(*this->srv_);
    hosts_.succeed("certs written\r\n");
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"hostadmin", "credential",
                                 {{"username", "TESTDOM\\alice"}, {"password", "S3cret!"}}}));
  }
  overviewView overview() {
    auto rec = this->call("GET", "/api/v1/certs");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    overviewView v;
    EXPECT_TRUE(json::DecodeStrict(rec.body(), v, true)) << rec.body();
    return v;
  }
  agentCertMap ledger() {
    auto got = this->srv_->loadAgentCerts(Context());
    EXPECT_TRUE(got.has_value());
    return got.value_or(agentCertMap{});
  }
  void putHost(const std::string& name) {
    types::Host h;
    h.meta.name = name;
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  }

  std::shared_ptr<observe::ChannelObserver> observer_;
  testing::ScriptRecorder hosts_;
};
TYPED_TEST_SUITE(RestCerts, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestCerts, WithoutACertificateAuthority) {
  this->srv_->ca.reset();
  this->srv_->tlsEnabled = false;
  auto list = this->call("GET", "/api/v1/certs");
  EXPECT_EQ(list.code(), 503);
  EXPECT_EQ(list.body(), testing::ErrorBody("certificate authority unavailable (start the centre "
                                            "with WENDREL_SECRET_KEY)"));
  auto renew = this->call("POST", "/api/v1/certs/host01/renew", R"({"address":"10.0.0.5"})");
  EXPECT_EQ(renew.code(), 503);
  EXPECT_EQ(renew.body(), testing::ErrorBody("certificate authority unavailable"));
  auto download = this->call("GET", "/ca.crt");
  EXPECT_EQ(download.code(), 404);
  EXPECT_EQ(download.body(),
            testing::ErrorBody("no certificate authority (set WENDREL_SECRET_KEY)"));
}

TYPED_TEST(RestCerts, OverviewRows) {
  this->putHost("host01");
  this->putHost("host02");
  const Time now = Time::Now();
  Server& srv = *this->srv_;
  // Exact names: HOST01 is not host01.
  ASSERT_TRUE(srv.recordAgentCert(Context(), "HOST01", "0a", now, now.Add(36h)));
  ASSERT_TRUE(srv.recordAgentCert(Context(), "host02", "0b", now.Add(-800h), now.Add(-36h)));
  this->observer_->Record("host02", true);
  this->observer_->Record("Host01", true);

  const overviewView v = this->overview();
  EXPECT_TRUE(v.tlsEnabled);
  EXPECT_FALSE(v.restTLS);
  ASSERT_EQ(v.agents.size(), 3u);
  const rowView& h1 = v.agents[0];
  EXPECT_EQ(h1.host, "host01");
  EXPECT_FALSE(h1.hasCert);
  EXPECT_EQ(h1.daysLeft, 0);
  EXPECT_FALSE(h1.expired);
  EXPECT_FALSE(h1.secureChannel);  // only Host01 reported
  EXPECT_EQ(h1.channelSeen, "");
  EXPECT_EQ(h1.serial, "");

  const rowView& h2 = v.agents[1];
  EXPECT_EQ(h2.host, "host02");
  EXPECT_TRUE(h2.hasCert);
  EXPECT_EQ(h2.serial, "0b");
  EXPECT_EQ(h2.daysLeft, -1);
  EXPECT_TRUE(h2.expired);
  EXPECT_TRUE(h2.secureChannel);
  EXPECT_TRUE(h2.channelSeen.ends_with("Z")) << h2.channelSeen;
  EXPECT_EQ(h2.notAfter, Time::FromUnix(now.Add(-36h).Unix()).Format());
  EXPECT_EQ(h2.issuedAt.find('.'), std::string::npos) << "whole seconds: " << h2.issuedAt;

  const rowView& ledgerOnly = v.agents[2];
  EXPECT_EQ(ledgerOnly.host, "HOST01");
  EXPECT_TRUE(ledgerOnly.hasCert);
  EXPECT_EQ(ledgerOnly.daysLeft, 1);
  EXPECT_FALSE(ledgerOnly.expired);
}

TYPED_TEST(RestCerts, OverviewMembersAndTheCA) {
  auto rec = this->call("GET", "/api/v1/certs");
  ASSERT_EQ(rec.code(), 200);
  const ca::RootInfo root = TestCA().Describe();
  const std::string fingerprint = ca::Fingerprint(TestCA().CACertPEM());
  ASSERT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(rec.body(),
            R"({"tlsEnabled":true,"restTLS":false,"serverCertNames":null,)"
            R"("serverCertBaseNames":null,"ca":{"subject":"Wendrel Root CA","notBefore":")" +
                root.notBefore.Format() + R"(","notAfter":")" + root.notAfter.Format() +
                R"(","fingerprint":")" + fingerprint + R"("},"agents":[]})" + "\n");
}

TYPED_TEST(RestCerts, ServingCertificateNames) {
  struct Case {
    const char* label;
    bool serving;
    std::vector<std::string> extra;
    std::string wantNames;
  };
  const Case cases[] = {
      {"no serving certificate", false, {}, "\"serverCertNames\":null,\"serverCertBaseNames\":null"},
      {"no extra names", true, {}, "\"serverCertNames\":[],\"serverCertBaseNames\":[\"centre.lab\"]"},
      {"extra names", true, {"a.lab", "10.1.1.1"},
       "\"serverCertNames\":[\"a.lab\",\"10.1.1.1\"],\"serverCertBaseNames\":[\"centre.lab\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    this->srv_->servingCert.reset();
    if (c.serving) {
      auto cert = ca::NewServingCert(TestCA(), {"centre.lab"}, c.extra);
      ASSERT_TRUE(cert.has_value()) << cert.error().message();
      this->srv_->SetServingCert(*cert);
    }
    auto rec = this->call("GET", "/api/v1/certs");
    EXPECT_NE(rec.body().find(c.wantNames), std::string::npos) << rec.body();
  }
}

TYPED_TEST(RestCerts, OverviewStoreFailures) {
  for (const char* op : {"GetSetting", "ListHosts"}) {
    SCOPED_TRACE(op);
    this->failing_->Heal();
    this->failing_->Fail(op);
    auto rec = this->call("GET", "/api/v1/certs");
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), testing::ErrorBody("internal error"));
  }
  EXPECT_EQ(this->log_.count({"rest load agent certs failed"}), 1u);
  EXPECT_EQ(this->log_.count({"rest list hosts failed"}), 1u);
  this->failing_->Heal();
  ASSERT_TRUE(this->S().PutSetting(Context(), "ca.agentCerts", "[1]"));
  EXPECT_EQ(this->call("GET", "/api/v1/certs").code(), 500);
}

TYPED_TEST(RestCerts, RenewalRefusals) {
  struct Case {
    const char* label;
    bool tls;
    std::string body;
    int status;
    std::string error;
  };
  const std::string noTLS =
      "mutual TLS is not enabled (start the centre with -tls); renewing a certificate would only "
      "restart the agent with no effect. To put a host on mTLS, enable -tls and re-onboard it.";
  const Case cases[] = {
      {"-tls off comes before the body", false, "{", 400, noTLS},
      {"not JSON", true, "{", 400, "invalid renew body: "},
      {"an undefined member", true, R"({"address":"a","username":"u","password":"p","port":1})",
       400, "invalid renew body: "},
      {"over 1 MiB", true, R"({"address":")" + std::string(1 << 20, 'a') + "\"}", 400,
       "invalid renew body: http: request body too large"},
      {"the credential before the address", true, "{}", 400,
       "a credential (inline username/password or a stored secret) is required"},
      {"a stored credential that is not there", true,
       R"({"address":"a","credentialSecret":"gone"})", 400, "credential secret not found: gone"},
      {"no address", true, R"({"username":"u","password":"p"})", 400,
       "address is required to reach the host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    this->srv_->tlsEnabled = c.tls;
    auto rec = this->call("POST", "/api/v1/certs/host01/renew", c.body);
    EXPECT_EQ(rec.code(), c.status);
    const std::string want = testing::ErrorBody(c.error);
    EXPECT_TRUE(rec.body().starts_with(want.substr(0, want.size() - 3))) << rec.body();
  }
  EXPECT_TRUE(this->hosts_.runs().empty());
  EXPECT_TRUE(this->ledger().empty());
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(RestCerts, RenewalIssuesRecordsAndPushes) {
  // No host record: the name is used as sent, and the stored credential
  // wins over the inline pair.
  auto rec = this->call("POST", "/api/v1/certs/host01/renew",
                        R"({"address":"10.0.0.5","credentialSecret":"hostadmin",)"
                        R"("username":"bob","password":"pw"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), "{\"status\":\"renewed\",\"host\":\"host01\"}\n");

  const auto runs = this->hosts_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].host, "10.0.0.5");
  EXPECT_EQ(runs[0].user, "TESTDOM\\alice");
  EXPECT_EQ(runs[0].password, "S3cret!");
  EXPECT_NE(runs[0].script.find(remote::PSQuote(TestCA().CACertPEM())), std::string::npos);
  EXPECT_NE(runs[0].script.find("C:\\wendrel\\agent-key.pem"), std::string::npos);
  EXPECT_NE(runs[0].script.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  const agentCertMap ledger = this->ledger();
  ASSERT_EQ(ledger.count("host01"), 1u);
  const agentCertRecord& cert = ledger.at("host01");
  EXPECT_FALSE(cert.serial.empty());
  EXPECT_EQ(cert.serial.find_first_not_of("0123456789abcdef"), std::string::npos) << cert.serial;
  // 730 days from the CA's now, cut to whole seconds; issued just after.
  const Duration life = cert.notAfter.Sub(cert.issuedAt);
  EXPECT_LE(life, Duration(24h * 730));
  EXPECT_GT(life, Duration(24h * 730 - 1min));
  EXPECT_EQ(cert.issuedAt.OffsetSeconds(), 0);
  EXPECT_EQ(this->S().GetSetting(Context(), "ca.agentCerts")->find("PRIVATE"), std::string::npos)
      << "no key in the ledger";

  // The record of the renewal is written once, already finished.
  const auto records = this->jobsOfKind("RenewCertificate");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "Succeeded");
  EXPECT_EQ(records[0].message, "agent certificate renewed and pushed");
  EXPECT_EQ(records[0].hostName, "host01");
  EXPECT_EQ(records[0].createdBy, "system");
  EXPECT_EQ(records[0].params, (types::JobParams{{"address", "10.0.0.5"}}));
  EXPECT_EQ(this->failing_->Calls("EnqueueJob"), 0);
  EXPECT_EQ(this->failing_->Calls("RecordJob"), 1);
  EXPECT_EQ(this->log_.count({"level=INFO", "renewed agent certificate", "host=host01"}), 1u);

  const overviewView v = this->overview();
  ASSERT_EQ(v.agents.size(), 1u);
  EXPECT_TRUE(v.agents[0].hasCert);
  EXPECT_TRUE(v.agents[0].daysLeft == 729 || v.agents[0].daysLeft == 730) << v.agents[0].daysLeft;
}

TYPED_TEST(RestCerts, AFailedPushLeavesTheNewRecord) {
  this->hosts_.fail("unreachable", "nothing is listening on 10.0.0.5:5985.", "partial\nout");
  auto rec = this->call("POST", "/api/v1/certs/ghost/renew",
                        R"({"address":"10.0.0.5","username":"u","password":"p"})");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), testing::ErrorBody("cert push failed: nothing is listening on "
                                           "10.0.0.5:5985.\npartial\nout"));
  EXPECT_EQ(this->ledger().count("ghost"), 1u);
  EXPECT_TRUE(this->jobsOfKind("RenewCertificate").empty());
  EXPECT_EQ(this->log_.count({"level=ERROR", "cert push failed", "host=ghost"}), 1u);
}

TYPED_TEST(RestCerts, AnUnreadableLedgerStopsTheRenewalBeforeThePush) {
  ASSERT_TRUE(this->S().PutSetting(Context(), "ca.agentCerts", "{\"h\":1}"));
  auto rec = this->call("POST", "/api/v1/certs/host01/renew",
                        R"({"address":"10.0.0.5","username":"u","password":"p"})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_TRUE(this->hosts_.runs().empty());
  EXPECT_EQ(this->log_.count({"rest issue agent cert failed", "decode agent cert records"}), 1u);
}

TYPED_TEST(RestCerts, ConcurrentRenewalsAreAllRecorded) {
  std::function<void()> slow;
  slow = [this, &slow] {
    this->failing_->Before("PutSetting", slow);
    std::this_thread::sleep_for(20ms);
  };
  this->failing_->Before("PutSetting", slow);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([this, i] {
        auto rec = this->call("POST", "/api/v1/certs/host" + std::to_string(i) + "/renew",
                              R"({"address":"10.0.0.5","username":"u","password":"p"})");
        EXPECT_EQ(rec.code(), 200) << rec.body();
      });
    }
  }
  this->failing_->Before("PutSetting", nullptr);
  EXPECT_EQ(this->ledger().size(), 8u);
  EXPECT_EQ(this->jobsOfKind("RenewCertificate").size(), 8u);
}

TEST(CertPushScript, LiteralsAndSteps) {
  const std::string s = buildCertPushScript("ca'1", "crt\u20192", "key");
  EXPECT_TRUE(s.starts_with("$ErrorActionPreference = 'Stop'\n")) << s;
  EXPECT_NE(s.find("$ca = 'ca''1'\n"), std::string::npos) << s;
  EXPECT_NE(s.find("$crt = 'crt\u2019\u20192'\n"), std::string::npos) << s;
  EXPECT_NE(s.find("$key = 'key'\n"), std::string::npos) << s;
  const size_t key = s.find("'C:\\wendrel\\agent-key.pem' -Value $key -Encoding ascii");
  const size_t trust = s.find("certutil -f -addstore Root 'C:\\wendrel\\ca.pem'");
  const size_t restart = s.find("Restart-Service -Name WendrelAgent -Force");
  const size_t written = s.find("Write-Output 'certs written'");
  ASSERT_NE(key, std::string::npos);
  EXPECT_LT(key, trust);
  EXPECT_LT(trust, restart);
  EXPECT_LT(restart, written);
  EXPECT_NE(s.find("if (Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue)"),
            std::string::npos);
}

// Sign-in on: the download is open, the overview is any role's, renewal
// is not a reader's.
template <class Factory>
class RestCertsSignedIn : public testing::StoreServerTest<Factory> {
 protected:
  RestCertsSignedIn()
      : testing::StoreServerTest<Factory>({.auth = true, .token = "tok-r", .user = "rita",
                                           .role = "reader"}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->srv_->SetCA(TestCA(), true);
  }
};
TYPED_TEST_SUITE(RestCertsSignedIn, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestCertsSignedIn, DownloadIsOpenAndRenewalNeedsARole) {
  auto ca = http::httptest::Do(this->handler_, "GET", "/ca.crt");
  ASSERT_EQ(ca.code(), 200);
  EXPECT_EQ(ca.headers().get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(ca.headers().get("Content-Disposition"), "attachment; filename=\"wendrel-ca.crt\"");
  EXPECT_EQ(ca.body(), TestCA().CACertPEM());

  EXPECT_EQ(http::httptest::Do(this->handler_, "GET", "/api/v1/certs").code(), 401);
  EXPECT_EQ(this->call("GET", "/api/v1/certs").code(), 200);
  auto renew = this->call("POST", "/api/v1/certs/host01/renew",
                          R"({"address":"a","username":"u","password":"p"})");
  EXPECT_EQ(renew.code(), 403);
}

}  // namespace
}  // namespace wendrel::rest
