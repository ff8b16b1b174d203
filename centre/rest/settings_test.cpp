// The centre settings through the whole REST chain, on each store the
// centre runs on, and the serving certificate they re-issue on a real TLS
// listener.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "centre/ca/ca.h"
#include "centre/ca/inspect_test.h"
#include "centre/ca/serving.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/rest/settings.h"
#include "centre/rest/start.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/test_support.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

// Both HTTP helpers of the store fixture send this token by default. The fixture ties it to user
// root with role admin, which is why the audit and history checks expect "root".
constexpr std::string_view kAdminToken = "admin-token";
// Compared byte for byte, so key order, null versus [] and the closing newline all count.
// appliedToHosts is missing because a GET leaves it unset and OmitEmpty then drops the member.
constexpr std::string_view kFreshView =
    "{\"adLeastPrivilegeAcknowledged\":false,\"alarmWebhookURL\":\"\",\"consoleCredential\":\"\","
    "\"dnsServers\":null,\"idleTimeoutMinutes\":30,\"serverCertBaseNames\":null,"
    "\"serverCertNames\":null,\"smtpAddr\":\"\",\"smtpFrom\":\"\",\"smtpPasswordSet\":false,"
    "\"smtpTo\":\"\",\"smtpUser\":\"\"}\n";
// The answer to a PUT that carries serverCertNames, even an empty list, while the server holds no
// serving certificate.
constexpr std::string_view kPlainHTTP =
    "{\"error\":\"the console is served over plain HTTP, so it has no certificate to name. Start "
    "the centre with -rest-tls first.\"}\n";
// What a client sees when the store fails. The store's own error text belongs in the log, so the
// failure tests check this body and the log line separately.
constexpr std::string_view kInternalError = "{\"error\":\"internal error\"}\n";

// Every setting the PUT writes, in the order it writes them.
const std::vector<std::string> kWriteOrder = {
    "console.credential",      "dns.servers",      "onboard.adLeastPrivilegeAcknowledged",
    "auth.idleTimeoutMinutes", "alarm.webhookURL", "alarm.smtp.addr",
    "alarm.smtp.from",         "alarm.smtp.to",    "alarm.smtp.user"};

// A body that sets every member the PUT knows, apart from the certificate
// names.
constexpr std::string_view kEveryMember =
    R"({"consoleCredential":"cred","dnsServers":["10.0.0.1"],"adLeastPrivilegeAcknowledged":true,)"
    R"("idleTimeoutMinutes":15,"alarmWebhookURL":"https://hook.test/x","smtpAddr":"mail:25",)"
    R"("smtpFrom":"from@test","smtpTo":"to@test","smtpUser":"user","smtpPassword":"pw"})";

// A body that does not parse is recorded as a failure, and the caller goes on with a default view
// instead of crashing. That default resembles a fresh centre, so the recorded failure is what
// tells the two apart.
settingsReply parseView(const http::httptest::Recorder& rec) {
  auto v = json::Parse<settingsReply>(rec.body());
  EXPECT_TRUE(v.has_value()) << rec.body();
  return v.value_or(settingsReply{});
}

// The fqdn is derived from the name, so "same" becomes "same.test". The server list is stored
// exactly as given, order included, because the DNS tests depend on order making two lists differ.
types::Host desiredHost(const std::string& name, std::vector<std::string> dns) {
  types::Host h;
  h.meta.name = name;
  h.spec.fqdn = name + ".test";
  h.spec.networking.dnsServers = std::move(dns);
  return h;
}

// A certificate holder issued by a fresh CA for the given base names.
std::shared_ptr<ca::ServingCert> newServingCert(const std::vector<std::string>& base) {
  // Errors are recorded without ending the test, since a function that returns a value cannot use
  // ASSERT. Callers therefore assert that the pointer is set before they use it. The empty last
  // argument to NewServingCert means the holder starts with no extra names.
  auto generated = ca::Generate();
  EXPECT_TRUE(generated) << generated.error().message();
  if (!generated) return nullptr;
  auto serving = ca::NewServingCert(generated->ca, base, {});
  EXPECT_TRUE(serving) << serving.error().message();
  return serving.value_or(nullptr);
}

// The subject alternative names of the holder's current certificate.
std::vector<std::string> currentNames(const ca::ServingCert& serving) {
  // The holder is asked again on each call, so the names are those of the certificate in force
  // after the latest re-issue.
  auto pair = serving.GetCertificate();
  EXPECT_TRUE(pair) << pair.error().message();
  if (!pair) return {};
  return ca::testing::altNames((*pair)->cert());
}

// --- Both stores ------------------------------------------------------------

template <class Factory>
class RestSettings : public testing::StoreServerTest<Factory> {
 protected:
  // Authentication is on for these tests, so a request without a usable token is answered 401
  // until a test turns it off with SetAuth(false).
  RestSettings()
      : testing::StoreServerTest<Factory>(
            {.auth = true,
             .token = kAdminToken,
             .user = "root",
             .role = "admin",
             .families = {"Settings", "Secrets", "Jobs", "Sessions"}}) {}

  // Passing another token acts as another user; an empty one stands for a caller who is not signed
  // in.
  http::httptest::Recorder get(std::string_view token = kAdminToken) {
    return http::httptest::Do(this->handler_, "GET", "/api/v1/settings", {},
                              testing::Bearer(token));
  }
  http::httptest::Recorder put(std::string body, std::string_view token = kAdminToken) {
    return http::httptest::Do(this->handler_, "PUT", "/api/v1/settings", std::move(body),
                              testing::Bearer(token));
  }
  // A PUT that must succeed, as its view.
  settingsReply putOK(std::string body) {
    // The body is copied into put rather than moved, because the failure message on the next line
    // still prints it.
    auto rec = put(body);
    EXPECT_EQ(rec.code(), 200) << body << " -> " << rec.body();
    return parseView(rec);
  }

  // Reads the store directly, past the handler, so it shows the stored text and not the view's
  // reading of it. A setting that was never written reads as "", the same as one that was cleared.
  // A failed read gives a text that no test expects as a value.
  std::string setting(std::string_view key) {
    auto got = this->S().GetSetting(Context(), std::string(key));
    EXPECT_TRUE(got.has_value()) << key;
    return got.value_or("<unreadable>");
  }
  // Writes past the PUT handler, so a test can plant text that a PUT would not store, such as
  // "abc" for the time-out or "TRUE" for the flag.
  void store(std::string_view key, const std::string& value) {
    ASSERT_TRUE(this->S().PutSetting(Context(), std::string(key), value));
  }
  // Two outcomes are kept apart: a failing store is a test failure, while an absent secret is a
  // plain nullopt that the caller judges. The name is spelled out instead of taken from the
  // constant, so renaming the stored secret breaks these tests.
  std::optional<types::Secret> smtpSecret() {
    auto got = this->S().GetSecret(Context(), "__alarmSmtpPassword");
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  void putHost(const types::Host& h) { ASSERT_TRUE(this->S().PutDesiredHost(Context(), h)); }
  // nullopt means the host has no desired record, which is also the answer for a host that was
  // merely registered.
  std::optional<types::Host> host(const std::string& name) {
    auto got = this->S().GetDesiredHost(Context(), name);
    EXPECT_TRUE(got.has_value()) << name;
    return got.value_or(std::nullopt);
  }
  // A missing host yields "<missing>" and not an empty list; otherwise a lost host would pass a
  // check that its servers were cleared.
  std::vector<std::string> hostDNS(const std::string& name) {
    auto h = host(name);
    EXPECT_TRUE(h.has_value()) << name;
    return h ? h->spec.networking.dnsServers : std::vector<std::string>{"<missing>"};
  }
  // Tests compare this number before and after a PUT to see whether the host was written: equal
  // means it was left alone, one higher means a single write. A missing host gives -1.
  int64_t generation(const std::string& name) {
    auto h = host(name);
    return h ? h->meta.generation : -1;
  }
  // The audit records, newest first.
  std::vector<types::Job> audits() { return this->jobs(); }
};
// Each TYPED_TEST below runs once for every store type in the list. Because the fixture's base
// depends on that type, the tests must reach its members through this->.
TYPED_TEST_SUITE(RestSettings, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestSettings, FreshCentreShowsDefaultsInKeyOrder) {
  auto rec = this->get();
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body(), kFreshView);
  // Reading stores nothing and audits nothing.
  EXPECT_EQ(this->setting("auth.idleTimeoutMinutes"), "");
  EXPECT_THAT(this->audits(), IsEmpty());
}

// A PUT forces the number into 0 to 1440 instead of refusing it: 5000 and 1441 become 1440, -3
// becomes 0, and both ends stay as they are. The clamped number must appear in the PUT's reply, in
// the stored text and in a later GET.
TYPED_TEST(RestSettings, IdleTimeoutIsClampedToADay) {
  const struct {
    int64_t sent;
    int64_t stored;
  } cases[] = {{5000, 1440}, {-3, 0},      {45, 45},       {0, 0},
               {1440, 1440}, {1441, 1440}, {INT64_MIN, 0}, {INT64_MAX, 1440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // INT64_MIN and INT64_MAX still fit the 64-bit member, so they reach the clamp. A number too
    // large for 64 bits is refused as a bad body instead, as BadBodiesAreRefusedBeforeAnyWrite
    // checks.
    auto view = this->putOK("{\"idleTimeoutMinutes\":" + std::to_string(c.sent) + "}");
    EXPECT_EQ(view.idleTimeoutMinutes, c.stored);
    EXPECT_EQ(this->setting("auth.idleTimeoutMinutes"), std::to_string(c.stored));
    EXPECT_EQ(parseView(this->get()).idleTimeoutMinutes, c.stored);
  }
}

// Reading is looser at the top than writing: the one-day limit applies on a PUT, so a planted
// INT64_MAX is returned whole. Below zero there is no clamp either: "-5" falls back to 30 and does
// not become 0, while "-0" is simply 0.
TYPED_TEST(RestSettings, StoredIdleTimeoutReadsAsDecimalOrThirty) {
  const struct {
    const char* stored;
    int64_t minutes;
  } cases[] = {
      {"abc", 30},
      {"-5", 30},
      {" 45 ", 45},
      {"", 30},
      {"   ", 30},
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"1.5", 30},
      {"45min", 30},
      {"0x10", 30},
      {"1e3", 30},
      {"++7", 30},
      {"+-7", 30},
      {"99999999999999999999", 30},
      {"9223372036854775807", INT64_MAX},
      {"\t1440\n", 1440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
    this->store("auth.idleTimeoutMinutes", c.stored);
    EXPECT_EQ(parseView(this->get()).idleTimeoutMinutes, c.minutes);
    // The server's own reader must agree with the view for each text, or the web UI would show a
    // different time-out from the one the server works with.
    EXPECT_EQ(this->srv_->idleTimeoutMinutes(Context()), c.minutes);
  }
}

// Follows one list through the view, the setting and the hosts. Only hosts whose desired list
// differs are written, and order counts as a difference, so appliedToHosts is the number of hosts
// changed and not the number that now carry the list.
TYPED_TEST(RestSettings, DNSServersAreSplitStoredAndWrittenToDifferingHosts) {
  const std::vector<std::string> want = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  this->putHost(desiredHost("same", want));
  this->putHost(desiredHost("reordered", {"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
  this->putHost(desiredHost("shorter", {"10.0.0.1", "10.0.0.2"}));
  this->putHost(desiredHost("none", {}));
  // This host is registered but has no desired record. The DNS change must not create one for it,
  // and it is not part of the count.
  ASSERT_TRUE(this->S().RegisterHost(Context(), "registered", "registered.test", {}));
  const int64_t sameGen = this->generation("same");
  const int64_t noneGen = this->generation("none");

  // The first entry splits at its comma into two trimmed servers and the blank entry is dropped,
  // leaving three. "reordered", "shorter" and "none" differ from that list and are written; "same"
  // already matches, which gives the 3 below.
  auto view = this->putOK(R"({"dnsServers":["10.0.0.1, 10.0.0.2","","10.0.0.3"]})");
  EXPECT_EQ(view.appliedToHosts, 3);
  EXPECT_EQ(view.dnsServers, want);
  EXPECT_EQ(this->setting("dns.servers"), "10.0.0.1,10.0.0.2,10.0.0.3");
  for (const char* name : {"same", "reordered", "shorter", "none"}) {
    EXPECT_EQ(this->hostDNS(name), want) << name;
  }
  // An unchanged generation proves that "same" was skipped. Comparing its servers alone could not
  // show that, as rewriting it would leave the same list.
  EXPECT_EQ(this->generation("same"), sameGen);
  EXPECT_EQ(this->generation("none"), noneGen + 1);
  // Hosts without a desired record are left alone.
  EXPECT_FALSE(this->host("registered").has_value());
  // The history names the operator who changed the setting.
  auto history = this->S().ListSpecHistory(Context(), "host", "none", 1);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().changedBy, "root");

  // The same list again changes no host.
  view = this->putOK(R"({"dnsServers":["10.0.0.1","10.0.0.2","10.0.0.3"]})");
  EXPECT_EQ(view.appliedToHosts, 0);
  EXPECT_EQ(this->generation("none"), noneGen + 1);

  // A PUT without the member writes no host and reports 0.
  this->putHost(desiredHost("late", {"192.0.2.53"}));
  // Host "late" holds a server that differs from the stored list, so it would change if the PUT
  // applied the stored servers whenever the member is missing. null counts as missing here.
  view = this->putOK(R"({"dnsServers":null,"smtpUser":"x"})");
  // The member is optional, so this comparison also fails if it is left out: a PUT reports 0
  // explicitly.
  EXPECT_EQ(view.appliedToHosts, 0);
  EXPECT_EQ(view.dnsServers, want);
  EXPECT_THAT(this->hostDNS("late"), ElementsAre("192.0.2.53"));

  // [] clears the setting and every host that has servers.
  auto rec = this->put(R"({"dnsServers":[]})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // All five hosts hold servers at this point, the first four from the earlier PUT and "late" its
  // own, so each one is written. The raw text is checked because null and [] would both parse to
  // an empty vector.
  EXPECT_THAT(rec.body(), HasSubstr("\"appliedToHosts\":5,"));
  EXPECT_THAT(rec.body(), HasSubstr("\"dnsServers\":null,"));
  EXPECT_EQ(this->setting("dns.servers"), "");
  for (const char* name : {"same", "reordered", "shorter", "none", "late"}) {
    EXPECT_THAT(this->hostDNS(name), IsEmpty()) << name;
  }
  // Blank entries alone are the same as [].
  EXPECT_EQ(this->putOK(R"({"dnsServers":[" , ",""]})").appliedToHosts, 0);
}

TYPED_TEST(RestSettings, SmtpPasswordIsStoredTrimmedAndNeverReturned) {
  auto rec = this->put(R"({"smtpPassword":"  s3cret-pw  "})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The raw reply is searched because settingsReply has no member that could carry the password,
  // so a parsed view would not reveal it.
  EXPECT_THAT(rec.body(), Not(HasSubstr("s3cret")));
  EXPECT_TRUE(parseView(rec).smtpPasswordSet);
  auto secret = this->smtpSecret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->type, "smtp");
  // Comparing the whole map proves that the text was trimmed and that nothing is stored beside the
  // password.
  EXPECT_EQ(secret->data, (std::map<std::string, std::string>{{"password", "s3cret-pw"}}));
  EXPECT_THAT(this->get().body(), Not(HasSubstr("s3cret")));

  // Leaving the member out, or null, keeps it.
  EXPECT_TRUE(this->putOK(R"({"smtpUser":"mailer"})").smtpPasswordSet);
  EXPECT_TRUE(this->putOK(R"({"smtpPassword":null})").smtpPasswordSet);
  ASSERT_TRUE(this->smtpSecret().has_value());

  // Spaces only delete it; deleting it again is no error.
  EXPECT_FALSE(this->putOK(R"({"smtpPassword":"   "})").smtpPasswordSet);
  EXPECT_FALSE(this->smtpSecret().has_value());
  EXPECT_FALSE(this->putOK(R"({"smtpPassword":""})").smtpPasswordSet);
  EXPECT_FALSE(parseView(this->get()).smtpPasswordSet);
}

TYPED_TEST(RestSettings, TextsAreTrimmedAndNullOrAbsentLeavesThemAlone) {
  auto view = this->putOK(
      R"({"consoleCredential":"  console-admin ","alarmWebhookURL":" https://hook.test/a ",)"
      R"("smtpAddr":" mail.test:25 ","smtpFrom":" from@test ","smtpTo":" to@test ",)"
      R"("smtpUser":" mailer ","adLeastPrivilegeAcknowledged":true})");
  EXPECT_EQ(view.consoleCredential, "console-admin");
  EXPECT_EQ(view.alarmWebhookURL, "https://hook.test/a");
  EXPECT_EQ(view.smtpAddr, "mail.test:25");
  EXPECT_EQ(view.smtpFrom, "from@test");
  EXPECT_EQ(view.smtpTo, "to@test");
  EXPECT_EQ(view.smtpUser, "mailer");
  EXPECT_TRUE(view.adLeastPrivilegeAcknowledged);
  // The keys are written out literally. Existing centres hold data under these names, so a changed
  // constant must fail here and not quietly lose the stored values.
  const std::map<std::string, std::string> stored = {
      {"console.credential", "console-admin"},
      {"alarm.webhookURL", "https://hook.test/a"},
      {"alarm.smtp.addr", "mail.test:25"},
      {"alarm.smtp.from", "from@test"},
      {"alarm.smtp.to", "to@test"},
      {"alarm.smtp.user", "mailer"},
      {"onboard.adLeastPrivilegeAcknowledged", "true"},
  };
  for (const auto& [key, value] : stored) EXPECT_EQ(this->setting(key), value) << key;

  const std::string before = this->get().body();
  // Every member the PUT knows is sent as null, then none at all. Comparing the complete GET body
  // before and after catches a change to any of them.
  this->putOK(
      R"({"consoleCredential":null,"dnsServers":null,"idleTimeoutMinutes":null,)"
      R"("serverCertNames":null,"alarmWebhookURL":null,"smtpAddr":null,"smtpFrom":null,)"
      R"("smtpTo":null,"smtpUser":null,"smtpPassword":null,"adLeastPrivilegeAcknowledged":null})");
  this->putOK("{}");
  EXPECT_EQ(this->get().body(), before);
  for (const auto& [key, value] : stored) EXPECT_EQ(this->setting(key), value) << key;
  // The view shows 30 whether the default was stored or merely assumed, so the setting itself is
  // read to prove that null wrote nothing.
  EXPECT_EQ(this->setting("auth.idleTimeoutMinutes"), "");

  // Empty text clears; false is stored as "false"; member names match
  // regardless of letter case, and unknown members are ignored.
  view = this->putOK(
      R"({"CONSOLECREDENTIAL":"","adLeastPrivilegeAcknowledged":false,"unknown":[1,2]})");
  EXPECT_EQ(view.consoleCredential, "");
  EXPECT_FALSE(view.adLeastPrivilegeAcknowledged);
  EXPECT_EQ(this->setting("onboard.adLeastPrivilegeAcknowledged"), "false");

  // Only the exact text "true" acknowledges.
  for (const char* text : {"TRUE", "True", " true", "1", "yes"}) {
    // Planted straight into the store, as a PUT takes a JSON boolean and writes only "true" or
    // "false". The comparison neither trims nor ignores letter case, unlike the reading of the
    // time-out.
    this->store("onboard.adLeastPrivilegeAcknowledged", text);
    EXPECT_FALSE(parseView(this->get()).adLeastPrivilegeAcknowledged) << text;
  }
  this->store("onboard.adLeastPrivilegeAcknowledged", "true");
  EXPECT_TRUE(parseView(this->get()).adLeastPrivilegeAcknowledged);
}

TYPED_TEST(RestSettings, CertificateNamesOverPlainHTTPAreRefused) {
  auto rec = this->put(R"({"serverCertNames":["extra.test"]})");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), kPlainHTTP);
  EXPECT_EQ(this->setting("ca.restCertNames"), "");
  // A refused PUT leaves no audit record, even in the second case below, where the credential had
  // already been stored.
  EXPECT_THAT(this->audits(), IsEmpty());

  // The credential comes first and stays stored; nothing after the names
  // is written. An empty list is refused the same way.
  rec =
      this->put(R"({"consoleCredential":" cred ","serverCertNames":[],"dnsServers":["10.0.0.9"]})");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), kPlainHTTP);
  EXPECT_EQ(this->setting("console.credential"), "cred");
  EXPECT_EQ(this->setting("dns.servers"), "");
  EXPECT_THAT(this->audits(), IsEmpty());
}

TYPED_TEST(RestSettings, CertificateNamesReissueTheServingCertificate) {
  auto serving = newServingCert({"centre.test", "localhost", "127.0.0.1"});
  ASSERT_TRUE(serving);
  // From here on the server has a certificate to name, so serverCertNames leads to a re-issue
  // where it was refused before, and the two name lists in the view change from null to arrays.
  this->srv_->SetServingCert(serving);

  auto view = parseView(this->get());
  EXPECT_EQ(view.serverCertBaseNames,
            (std::vector<std::string>{"centre.test", "localhost", "127.0.0.1"}));
  EXPECT_THAT(this->get().body(), HasSubstr("\"serverCertNames\":[],"));

  // "EXTRA.test" repeats the first name in another letter case and is dropped, the blank entry
  // goes too, and the first spelling stays. Two names remain, and the address becomes an IP entry
  // in the certificate, not a DNS one.
  auto rec = this->put(R"({"serverCertNames":["extra.test","EXTRA.test"," ","10.1.2.3"]})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr("\"serverCertNames\":[\"extra.test\",\"10.1.2.3\"],"));
  EXPECT_EQ(this->setting("ca.restCertNames"), "extra.test,10.1.2.3");
  EXPECT_THAT(currentNames(*serving), Contains("DNS:extra.test"));
  EXPECT_THAT(currentNames(*serving), Contains("IP:10.1.2.3"));
  auto logged = this->log_.matching("re-issued the console certificate");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("level=INFO"));
  // The log lists the full set on the certificate, the base names first and then the extra ones.
  // The setting holds the extra names alone.
  EXPECT_THAT(logged[0],
              HasSubstr("names=\"[centre.test localhost 127.0.0.1 extra.test 10.1.2.3]\""));

  // A refused name answers with the check's own message and changes
  // nothing, neither the certificate nor the setting.
  const struct {
    std::vector<std::string> names;
    std::string_view body;
  } refused[] = {
      {{"https://x"}, R"({"serverCertNames":["https://x"]})"},
      {{"ok.test", "host:8443"}, R"({"serverCertNames":["ok.test","host:8443"]})"},
      {{"a.test,b.test"}, R"({"serverCertNames":["a.test,b.test"]})"},
      {{"bad_name"}, R"({"serverCertNames":["bad_name"]})"},
  };
  // The expected text comes from ca::ValidateNames itself, so the handler must pass that message
  // on unaltered. In the second case "ok.test" is sent beside "host:8443" and is not added either:
  // one refused name refuses the whole list.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto want = ca::ValidateNames(c.names);
    ASSERT_FALSE(want.has_value());
    auto bad = this->put(std::string(c.body));
    EXPECT_EQ(bad.code(), 400);
    EXPECT_EQ(
        bad.body(),
        json::EncodeLine(std::map<std::string, std::string>{{"error", want.error().message()}}));
    EXPECT_EQ(this->setting("ca.restCertNames"), "extra.test,10.1.2.3");
    EXPECT_THAT(serving->ExtraNames(), ElementsAre("extra.test", "10.1.2.3"));
  }
  // The loop compares the check with itself and would accept any wording, so one message is pinned
  // here by its words.
  EXPECT_THAT(this->put(R"({"serverCertNames":["https://x"]})").body(),
              HasSubstr("is a URL, not a name"));

  // [] removes every extra name.
  rec = this->put(R"({"serverCertNames":[]})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr("\"serverCertNames\":[],"));
  EXPECT_EQ(this->setting("ca.restCertNames"), "");
  EXPECT_THAT(currentNames(*serving), Not(Contains("DNS:extra.test")));
}

TYPED_TEST(RestSettings, EverySuccessfulPutIsAuditedOnce) {
  // An empty object changes no setting and still counts as a successful PUT, so it is audited.
  this->putOK("{}");
  auto jobs = this->audits();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].hostName, "centre");
  EXPECT_EQ(jobs[0].kind, "UpdateSettings");
  EXPECT_EQ(jobs[0].message, "updated centre settings");
  EXPECT_EQ(jobs[0].state, "Succeeded");
  EXPECT_EQ(jobs[0].createdBy, "root");
  EXPECT_THAT(jobs[0].params, IsEmpty());

  // The same message whatever changed, and never the password.
  this->putOK(std::string(kEveryMember));
  jobs = this->audits();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) {
    EXPECT_EQ(j.kind, "UpdateSettings");
    EXPECT_EQ(j.message, "updated centre settings");
    // The records carry neither parameters nor a message that varies, so no submitted value, the
    // SMTP password included, can show up in them.
    EXPECT_THAT(j.params, IsEmpty());
  }
}

TYPED_TEST(RestSettings, BadBodiesAreRefusedBeforeAnyWrite) {
  const struct {
    const char* label;
    std::string body;
    std::string reply;  // exact when set, else only the prefix is checked
  } cases[] = {
      {"empty", "", "{\"error\":\"invalid body: EOF\"}\n"},
      {"not JSON", "{\"consoleCredential\":", ""},
      {"not an object", "[1]", ""},
      {"fraction", R"({"consoleCredential":"c","idleTimeoutMinutes":1.5})", ""},
      {"text for the integer", R"({"idleTimeoutMinutes":"30"})", ""},
      {"integer out of range", R"({"idleTimeoutMinutes":99999999999999999999})", ""},
      {"text for a list", R"({"dnsServers":"10.0.0.1"})", ""},
      {"number in a list", R"({"serverCertNames":[1]})", ""},
      {"text for the flag", R"({"adLeastPrivilegeAcknowledged":"true"})", ""},
      {"number for a text", R"({"consoleCredential":"c","smtpUser":7})", ""},
      {"over 64 KiB",
       R"({"consoleCredential":"c","smtpUser":")" + std::string(64 << 10, 'u') + "\"}",
       "{\"error\":\"invalid body: http: request body too large\"}\n"},
  };
  // Several bodies pair a valid consoleCredential with a faulty later member. As the credential is
  // the first setting a PUT writes, finding it empty afterwards proves that the whole body is
  // decoded before the first write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->put(c.body);
    EXPECT_EQ(rec.code(), 400);
    if (c.reply.empty()) {
      EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"invalid body: "));
    } else {
      EXPECT_EQ(rec.body(), c.reply);
    }
  }
  EXPECT_EQ(this->setting("console.credential"), "");
  EXPECT_EQ(this->setting("auth.idleTimeoutMinutes"), "");
  EXPECT_THAT(this->audits(), IsEmpty());

  // Exactly 64 KiB is read.
  std::string body = R"({"smtpUser":")";
  // The opening text takes 13 bytes and the closing quote and brace 2, so 65536 - 13 - 2 = 65521
  // letters bring the body to exactly the limit.
  body += std::string((64 << 10) - body.size() - 2, 'u') + "\"}";
  ASSERT_EQ(body.size(), size_t{64 << 10});
  EXPECT_EQ(this->put(body).code(), 200);
}

TYPED_TEST(RestSettings, EveryRoleReadsOnlyAdministratorsWrite) {
  // Each session is valid for another hour, so the 403 answers below come from the role and not
  // from an expired sign-in.
  testing::PutSessionFor(this->S(), "ro", "viewer", "readonly", Time::Now().Add(1h));
  testing::PutSessionFor(this->S(), "op", "oper", "operator", Time::Now().Add(1h));
  EXPECT_EQ(this->get("ro").body(), kFreshView);
  EXPECT_EQ(this->get("op").body(), kFreshView);
  for (const char* token : {"ro", "op"}) {
    auto rec = this->put(R"({"consoleCredential":"x"})", token);
    EXPECT_EQ(rec.code(), 403) << token;
  }
  EXPECT_EQ(this->setting("console.credential"), "");
  // No usable token gives 401, in contrast to the 403 for a known user whose role may not write.
  EXPECT_EQ(this->get("").code(), 401);

  // With authentication off both routes are open and the actor is "system".
  this->srv_->SetAuth(false);
  EXPECT_EQ(this->put(R"({"consoleCredential":"x"})", "").code(), 200);
  auto jobs = this->audits();
  // A single record also shows that the two refused PUTs above were not audited.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].createdBy, "system");
}

// --- Store failures ---------------------------------------------------------

// FlakyMemory, with chosen settings and host calls failing too.
class SettingsFlaky : public testing::FlakyMemory {
 public:
  using FlakyMemory::FlakyMemory;

  // The failure lasts until the store is gone, as only host writes can be healed. It is tied to
  // one key, so a test can break a single step of a request and let the others through.
  void failGet(std::string key) { add(getFails_, std::move(key)); }
  void failPut(std::string key) { add(putFails_, std::move(key)); }
  void failHostWrite(std::string name) { add(hostFails_, std::move(name)); }
  void healHostWrites() {
    std::lock_guard l(mu_);
    hostFails_.clear();
  }
  std::atomic<bool> failListHosts{false};
  std::atomic<int> listHostsCalls{0};
  // Counts attempts, not successes: the counter rises before the failure check, so a refused host
  // write is included.
  std::atomic<int> putDesiredHostCalls{0};

  Result<std::string> GetSetting(const Context& ctx, const std::string& key) override {
    // The key is part of the error text, which lets a test tell from the log which read failed.
    if (has(getFails_, key)) return Fail("db down: get setting " + key);
    return Memory::GetSetting(ctx, key);
  }
  Status PutSetting(const Context& ctx, const std::string& key, const std::string& value) override {
    if (has(putFails_, key)) return Fail("db down: put setting " + key);
    return Memory::PutSetting(ctx, key, value);
  }
  Result<std::vector<store::HostView>> ListHosts(const Context& ctx) override {
    ++listHostsCalls;
    if (failListHosts) return Fail("db down: list hosts");
    return Memory::ListHosts(ctx);
  }
  Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& h) override {
    ++putDesiredHostCalls;
    if (has(hostFails_, h.meta.name)) return Fail("db down: put host");
    return Memory::PutDesiredHost(ctx, h);
  }

 private:
  void add(std::set<std::string>& set, std::string key) {
    std::lock_guard l(mu_);
    set.insert(std::move(key));
  }
  bool has(const std::set<std::string>& set, const std::string& key) {
    std::lock_guard l(mu_);
    return set.contains(key);
  }
  // Guards the three sets of failing names. The flag and the counters are atomic and do without
  // it.
  std::mutex mu_;
  std::set<std::string> getFails_, putFails_, hostFails_;
};

class RestSettingsFailures : public ::testing::Test {
 protected:
  // No authentication is set up and the helpers send no token, so these tests deal with store
  // failures alone.
  RestSettingsFailures() : srv_(NewServer(st_, log_.logger())), handler_(srv_->Handler()) {}

  http::httptest::Recorder get() { return http::httptest::Do(handler_, "GET", "/api/v1/settings"); }
  http::httptest::Recorder put(std::string body) {
    return http::httptest::Do(handler_, "PUT", "/api/v1/settings", std::move(body));
  }
  // The qualified call goes past the overrides in SettingsFlaky, so the real content can be read
  // even for a key that is set to fail.
  std::string setting(const std::string& key) {
    return st_.Memory::GetSetting(Context(), key).value_or("<unreadable>");
  }
  size_t auditCount() { return st_.ListJobs(Context()).value_or(std::vector<types::Job>{}).size(); }
  bool smtpStored() {
    auto s = st_.Memory::GetSecret(Context(), "__alarmSmtpPassword");
    return s && s->has_value();
  }

  // The store and the log are declared ahead of the server because members are built in this order
  // and destroyed in reverse. The server is handed both, so they must exist before it and outlast
  // it.
  SettingsFlaky st_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

TEST_F(RestSettingsFailures, GetFailsOnlyWhenTheDNSServersCannotBeRead) {
  // Real values are stored before any failure is switched on, so an empty member in the reply
  // comes from the failed read and not from an empty store.
  ASSERT_TRUE(st_.PutSetting(Context(), "dns.servers", "10.0.0.1"));
  ASSERT_TRUE(st_.PutSetting(Context(), "console.credential", "cred"));
  ASSERT_TRUE(st_.PutSecret(
      Context(), {.name = "__alarmSmtpPassword", .type = "smtp", .data = {{"password", "pw"}}}));

  // Every other read failing leaves its member empty, false or 30.
  for (const auto& key : kWriteOrder) {
    if (key != "dns.servers") st_.failGet(key);
  }
  st_.failGetSecret = true;
  auto rec = get();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(),
            "{\"adLeastPrivilegeAcknowledged\":false,\"alarmWebhookURL\":\"\","
            "\"consoleCredential\":\"\",\"dnsServers\":[\"10.0.0.1\"],\"idleTimeoutMinutes\":30,"
            "\"serverCertBaseNames\":null,\"serverCertNames\":null,\"smtpAddr\":\"\","
            "\"smtpFrom\":\"\",\"smtpPasswordSet\":false,\"smtpTo\":\"\",\"smtpUser\":\"\"}\n");

  st_.failGet("dns.servers");
  rec = get();
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), kInternalError);
  auto logged = log_.matching("rest get settings failed");
  // One line for two GETs: the first, which lost all its other reads but still answered 200, did
  // not log this message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(logged[0], HasSubstr("db down: get setting dns.servers"));
}

TEST_F(RestSettingsFailures, AFailedWriteEndsThePutAndKeepsEarlierWrites) {
  // Each round breaks a different setting on a fresh store, so the values found afterwards come
  // from that round's PUT alone.
  for (size_t failing = 0; failing < kWriteOrder.size(); ++failing) {
    SCOPED_TRACE(kWriteOrder[failing]);
    SettingsFlaky st;
    LogCapture log;
    auto srv = NewServer(st, log.logger());
    st.failPut(kWriteOrder[failing]);
    auto rec =
        http::httptest::Do(srv->Handler(), "PUT", "/api/v1/settings", std::string(kEveryMember));
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), kInternalError);
    EXPECT_THAT(log.matching("rest put settings failed"), ::testing::SizeIs(1));
    for (size_t i = 0; i < kWriteOrder.size(); ++i) {
      const std::string value = st.Memory::GetSetting(Context(), kWriteOrder[i]).value_or("?");
      // kEveryMember gives each setting a non-empty value, so "" reliably means not written. With
      // a failure at index 2, for example, indexes 0 and 1 must hold text and 2 to 8 must be
      // empty.
      if (i < failing) {
        EXPECT_NE(value, "") << kWriteOrder[i] << " was written before the failure";
      } else {
        EXPECT_EQ(value, "") << kWriteOrder[i] << " comes after the failure";
      }
    }
    // The DNS servers reach the hosts only once their setting is stored.
    EXPECT_EQ(st.listHostsCalls.load(), failing > 1 ? 1 : 0);
    // The password is written after all nine settings, so no failure among them may leave a secret
    // behind.
    EXPECT_FALSE(st.Memory::GetSecret(Context(), "__alarmSmtpPassword").value_or(std::nullopt));
    EXPECT_THAT(st.ListJobs(Context()).value_or(std::vector<types::Job>{}), IsEmpty());
  }
}

TEST_F(RestSettingsFailures, CertificateNamesSettingFailureKeepsTheNewCertificate) {
  auto serving = newServingCert({"centre.test"});
  ASSERT_TRUE(serving);
  srv_->SetServingCert(serving);
  st_.failPut("ca.restCertNames");
  auto rec = put(R"({"serverCertNames":["extra.test"],"smtpUser":"u"})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(log_.matching("rest put settings failed"), ::testing::SizeIs(1));
  // The re-issue is logged only once the setting is stored, so the message is missing here
  // although the certificate did change.
  EXPECT_THAT(log_.matching("re-issued the console certificate"), IsEmpty());
  EXPECT_EQ(setting("alarm.smtp.user"), "");
  // The certificate was issued before the write; the client reads the
  // settings again and sees the names it now carries.
  EXPECT_THAT(serving->ExtraNames(), ElementsAre("extra.test"));
}

TEST_F(RestSettingsFailures, SmtpPasswordWriteFailureIsAServerError) {
  st_.failPutSecret = true;
  auto rec = put(R"({"smtpUser":"mailer","smtpPassword":"hunter2"})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), kInternalError);
  auto logged = log_.matching("rest store smtp password failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(log_.all(), Not(HasSubstr("hunter2")));
  // The password comes after the texts, so the user name stored just before stays in place when
  // the secret cannot be written.
  EXPECT_EQ(setting("alarm.smtp.user"), "mailer");
  EXPECT_EQ(auditCount(), 0u);

  // A delete that fails is ignored.
  st_.failPutSecret = false;
  ASSERT_EQ(put(R"({"smtpPassword":"pw"})").code(), 200);
  st_.failDeleteSecret = true;
  rec = put(R"({"smtpPassword":" "})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // The reply reflects what the store still holds and not what was asked for, so a client can see
  // that the password was not removed.
  EXPECT_TRUE(parseView(rec).smtpPasswordSet);
  EXPECT_TRUE(smtpStored());
  // Two PUTs succeeded: the one that stored the password and the one whose delete failed. The
  // first PUT of the test ended in a 500 and left no record.
  EXPECT_EQ(auditCount(), 2u);
}

TEST_F(RestSettingsFailures, HostFailuresNeitherFailThePutNorCount) {
  for (const char* name : {"h1", "h2", "h3"}) {
    ASSERT_TRUE(st_.PutDesiredHost(Context(), desiredHost(name, {"192.0.2.1"})));
  }
  // Setting up the three hosts went through the same counting override, so the counter is reset
  // before the PUT under test.
  st_.putDesiredHostCalls = 0;
  st_.failHostWrite("h2");
  auto view = parseView(put(R"({"dnsServers":["10.0.0.1"]})"));
  EXPECT_EQ(view.appliedToHosts, 2);
  // Three attempts for two successes: the failure at "h2" does not stop the round, and the
  // remaining hosts still get their turn.
  EXPECT_EQ(st_.putDesiredHostCalls.load(), 3);
  EXPECT_THAT(st_.GetDesiredHost(Context(), "h2")->value().spec.networking.dnsServers,
              ElementsAre("192.0.2.1"));

  // The failed host still differs, so the same PUT writes it once the
  // store takes it; the others are equal now and are not written again.
  st_.healHostWrites();
  st_.putDesiredHostCalls = 0;
  view = parseView(put(R"({"dnsServers":["10.0.0.1"]})"));
  EXPECT_EQ(view.appliedToHosts, 1);
  EXPECT_EQ(st_.putDesiredHostCalls.load(), 1);

  // A listing failure writes no host; the setting stands.
  st_.failListHosts = true;
  st_.putDesiredHostCalls = 0;
  auto rec = put(R"({"dnsServers":["10.0.0.2"]})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(parseView(rec).appliedToHosts, 0);
  EXPECT_EQ(st_.putDesiredHostCalls.load(), 0);
  EXPECT_EQ(setting("dns.servers"), "10.0.0.2");
  // Each of the three PUTs answered 200 and was audited, whatever happened to the hosts.
  EXPECT_EQ(auditCount(), 3u);
}

// --- PostgreSQL without a secret key ------------------------------------------

TEST(RestSettingsPostgres, SmtpPasswordNeedsTheSecretKey) {
  WENDREL_TEST_DATABASE(db);
  auto st = store::pgtest::Open(db.url());
  ASSERT_TRUE(st);
  LogCapture log;
  auto srv = NewServer(*st, log.logger());
  auto h = srv->Handler();

  // smtpHost is not a member the PUT knows and is ignored. The user name is written first and
  // needs no key; the password that follows does.
  auto rec = http::httptest::Do(h, "PUT", "/api/v1/settings",
                                R"({"smtpHost":"x","smtpUser":"mailer","smtpPassword":"pw"})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), kInternalError);
  auto logged = log.matching("rest store smtp password failed");
  ASSERT_EQ(logged.size(), 1u);
  // The operator finds the cause in the log, while the client gets the general error body.
  EXPECT_THAT(logged[0], HasSubstr("no encryption key configured"));
  EXPECT_EQ(st->GetSetting(Context(), "alarm.smtp.user").value_or(""), "mailer");

  // Reading cannot tell whether one is stored, which shows as none; the
  // rest of the view is served.
  rec = http::httptest::Do(h, "GET", "/api/v1/settings");
  ASSERT_EQ(rec.code(), 200);
  auto view = parseView(rec);
  EXPECT_FALSE(view.smtpPasswordSet);
  EXPECT_EQ(view.smtpUser, "mailer");
  // Deleting works without the key.
  EXPECT_EQ(http::httptest::Do(h, "PUT", "/api/v1/settings", R"({"smtpPassword":""})").code(), 200);
}

// --- A real TLS listener --------------------------------------------------------

// What one request over a fresh TLS connection gave back.
struct TLSExchange {
  // Stays false if the address, the connection or the handshake fails. Tests check it before the
  // names, since an empty name list would otherwise pass for a certificate that lacks a name.
  bool handshake = false;
  std::vector<std::string> peerNames;  // SANs of the certificate presented
  std::string reply;                   // head and body
};

// Opens a new connection for each request, because a certificate is presented during the handshake
// and an open connection would never show a newer one. All failures come back as an exchange with
// empty fields and do not end the test here.
TLSExchange tlsRoundTrip(const std::string& addr, const std::string& request) {
  TLSExchange ex;
  auto hp = SplitHostPort(addr);
  if (!hp) return ex;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return ex;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With the chain unchecked, a certificate from the test's own CA completes the handshake, and
  // the tests judge the names themselves.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The client asks for "extra.test" even on the first connection, when the certificate does not
  // carry that name yet; the handshake is expected to succeed all the same.
  SSL_set_tlsext_host_name(ssl, "extra.test");
  if (SSL_connect(ssl) == 1) {
    ex.handshake = true;
    // The call returns a reference that the caller owns, hence the X509_free once the names have
    // been copied out.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      ex.peerNames = ca::testing::altNames(peer);
      X509_free(peer);
    }
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    // Reading goes on until the server ends the connection, so requests must carry "Connection:
    // close"; with a connection kept open the loop would wait for more data.
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) ex.reply.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd does not hand over the socket, so freeing the SSL object leaves it open and it has
  // to be closed separately below.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ex;
}

// Content-Length is taken from the body, so the server knows where it ends without waiting for the
// client to close.
std::string putRequest(std::string_view body) {
  return "PUT /api/v1/settings HTTP/1.1\r\nHost: centre.test\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(RestSettingsTLS, NewNamesReachTheNextHandshakeWithoutARestart) {
  store::Memory st;
  auto generated = ca::Generate();
  ASSERT_TRUE(generated) << generated.error().message();
  LogCapture log;
  auto srv = NewServer(st, log.logger());
  // The raw requests carry no token, so authentication has to be off for them to reach the
  // settings handlers.
  srv->SetAuth(false);
  srv->SetCA(generated->ca, false);
  srv->SetRestTLS(true);
  RestStartOptions opts;
  // Port 0 lets the system pick a free port, so the address to connect to is known only from
  // Addr() after the start.
  opts.restListen = "127.0.0.1:0";
  opts.advertise = "centre.test";
  opts.restTLS = true;
  auto started = StartREST(opts, *srv);
  ASSERT_TRUE(started) << started.error().message();
  const std::string addr = (*started)->Addr();

  // The PUT itself travels over the certificate it replaces.
  auto ex = tlsRoundTrip(addr, putRequest(R"({"serverCertNames":["extra.test","EXTRA.test"]})"));
  ASSERT_TRUE(ex.handshake);
  // The handshake is over before the PUT is read, so this connection still shows the old
  // certificate although its reply already lists the new name.
  EXPECT_THAT(ex.peerNames, Not(Contains("DNS:extra.test")));
  EXPECT_THAT(ex.reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ex.reply, HasSubstr("\"serverCertNames\":[\"extra.test\"],"));
  // The pattern stops before the closing bracket, so further base names may follow these four. The
  // advertised name comes first.
  EXPECT_THAT(ex.reply, HasSubstr("\"serverCertBaseNames\":[\"centre.test\",\"wendrel-centre\","
                                  "\"localhost\",\"127.0.0.1\""));
  EXPECT_EQ(st.GetSetting(Context(), "ca.restCertNames").value_or(""), "extra.test");

  auto next = tlsRoundTrip(
      addr, "GET /api/v1/settings HTTP/1.1\r\nHost: centre.test\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(next.handshake);
  EXPECT_THAT(next.peerNames, Contains("DNS:extra.test"));
  EXPECT_THAT(next.peerNames, Contains("DNS:centre.test"));
  // The name was sent twice in different letter case and must end up on the certificate once.
  EXPECT_EQ(std::count(next.peerNames.begin(), next.peerNames.end(), "DNS:extra.test"), 1);
  EXPECT_THAT(next.reply, HasSubstr("\"serverCertNames\":[\"extra.test\"],"));

  // A URL is refused over the wire with the check's message, and the
  // certificate stays as it was.
  auto refused = tlsRoundTrip(addr, putRequest(R"({"serverCertNames":["https://x"]})"));
  EXPECT_THAT(refused.reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // The message quotes the refused name, and inside a JSON string those quotes are escaped, hence
  // the backslashes in the expected text.
  EXPECT_THAT(refused.reply, HasSubstr("{\"error\":\"\\\"https://x\\\" is a URL, not a name"));
  auto after =
      tlsRoundTrip(addr, "GET /healthz HTTP/1.1\r\nHost: centre.test\r\nConnection: close\r\n\r\n");
  // Only the handshake matters in this last exchange: the certificate presented after the refused
  // PUT must still carry the name added earlier.
  ASSERT_TRUE(after.handshake);
  EXPECT_THAT(after.peerNames, Contains("DNS:extra.test"));
}

}  // namespace
}  // namespace wendrel::rest
