// vSphere migrations over REST on each store: the sources (registered,
// tested and browsed through a fake vSphere, and once against the loopback
// vCenter) and the migrations with every request an operator can make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/migration.h"
#include "centre/rest/rest_testing.h"
#include "centre/vmware/vmware_testing.h"

namespace wendrel::rest {
namespace {

using testing::ErrorBody;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vmware::testing::FakeConnector;

namespace P = types::MigrationPhase;

// Exercises the migration source and migration routes over HTTP and checks the reply, the stored
// record, the audit jobs and, for failures, the log. MigrationServerTest prepares a server with a
// fake vSphere connector, one credential and one host, and the fixtures for sources and migrations
// build on it. The tests mostly put a record straight into the store, send one request and read
// the record back. Store faults are armed through failing_ just before the request they should
// hit. One test swaps the fake for the real connector, and a fixture of its own checks the
// readonly role.
const std::string kHint = "Wendrel could not sign in with the stored credential. Check the user name and password.";
// Both the source and the migration routes answer an oversized body with this text.
const std::string kTooLarge = "could not read the request: http: request body too large";

// Decoding the error first lets a test compare plain text, or just its start, without minding JSON
// escapes and the closing newline.
struct errorReply {
  std::string error;
};
WENDREL_JSON(errorReply, F("error", &R::error))

struct vmsReply {
  std::string source;
  Time readAt;
  // A plain list, so this type isn't used to check that an empty inventory reads [] and not null;
  // VMList compares the raw body for that.
  std::vector<types::VMwareVM> vms;
};
WENDREL_JSON(vmsReply, F("source", &R::source), F("readAt", &R::readAt), F("vms", &R::vms))

template <class T>
T decoded(const http::httptest::Recorder& rec) {
  // EXPECT is used because ASSERT can't return from a function with a result. After a bad body the
  // test goes on with whatever was decoded.
  T v;
  EXPECT_TRUE(json::Decode(rec.body(), v)) << rec.body();
  return v;
}

// A server over the store with a fake vSphere, the credential "vc" and the
// host "h1" declared.
template <class Factory>
class MigrationServerTest : public testing::StoreServerTest<Factory> {
 protected:
  // Asks for the store wrapper behind failing_, which the tests use to make a chosen store call
  // fail.
  MigrationServerTest() : testing::StoreServerTest<Factory>({.failing = true}) {}

  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would go on to use a server that may not exist.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    // Installed before any request is sent, so no test dials a real vSphere unless it sets another
    // connector.
    this->srv_->SetVSphere(fake_);
    secret("vc", "admin@vsphere.local", "s3cret");
    // Migrations must name a known target host; this is the one createBody and putIn use.
    types::Host h;
    h.meta.name = "h1";
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  }

  void secret(const std::string& name, const std::string& user, const std::string& password) {
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{.name = name, .type = "Credential", .data = {{"username", user}, {"password", password}}}));
  }
  // Writes past the PUT route, so it leaves no audit record and can store what the route would
  // refuse, such as the blank credential in CreateRefusals.
  void putSource(const std::string& name, const std::string& credential = "vc",
                 const types::MigrationSourceStatus& status = {}) {
    types::MigrationSource s;
    s.meta.name = name;
    s.spec.address = "vc.lab.test";
    s.spec.credentialSecret = credential;
    s.status = status;
    ASSERT_TRUE(this->S().PutMigrationSource(Context(), s));
  }
  std::optional<types::MigrationSource> source(const std::string& name) {
    // The outer value tells whether the store call worked, the inner one whether the source
    // exists. A failed call is reported here and then looks like a missing source to the caller.
    auto got = this->S().GetMigrationSource(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }

  // Shared with the server, so a test can change what the fake answers between two requests.
  std::shared_ptr<FakeConnector> fake_ = std::make_shared<FakeConnector>();
};

// --- sources --------------------------------------------------------------------------------

template <class Factory>
class RestMigrationSources : public MigrationServerTest<Factory> {
 protected:
  // The name goes into the URL as it is; callers do their own percent-encoding, as in "%20vc1%20".
  http::httptest::Recorder put(std::string_view name, std::string body) {
    return this->call("PUT", "/api/v1/migration-sources/" + std::string(name), std::move(body));
  }
  http::httptest::Recorder test(std::string_view name) {
    return this->call("POST", "/api/v1/migration-sources/" + std::string(name) + "/test");
  }
  http::httptest::Recorder vms(std::string_view name) {
    return this->call("GET", "/api/v1/migration-sources/" + std::string(name) + "/vms");
  }
};
TYPED_TEST_SUITE(RestMigrationSources, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestMigrationSources, PutStoresUnderThePathNameAndKeepsAKnownStatus) {
  // The path decodes to " vc1 " and is trimmed to "vc1", which wins over the name in the body. The
  // member "extra" is ignored here, whereas the job route refuses members it doesn't know.
  auto rec = this->put("%20vc1%20",
                       R"({"meta":{"name":"other"},"spec":{"address":" vc.lab.test ","credentialSecret":"nosuch",)"
                       R"("kind":"vCenter"},"status":{"certFingerprint":"AA:BB","reachable":true},"extra":1})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto stored = this->source("vc1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(this->source("other"));
  // The handler trims the address to see whether it is blank but stores it untouched, spaces
  // included.
  EXPECT_EQ(stored->spec.address, " vc.lab.test ") << "stored as given";
  EXPECT_EQ(stored->spec.credentialSecret, "nosuch") << "the secret is not checked";
  EXPECT_EQ(stored->status.certFingerprint, "AA:BB") << "a new source takes the body's status";
  EXPECT_EQ(decoded<types::MigrationSource>(rec).meta.name, "vc1");
  auto audits = this->jobsOfKind("PutMigrationSource");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "centre");
  // The double space is right: one ends the fixed text and one starts the address.
  EXPECT_EQ(audits[0].message, "registered VMware source vc1 at  vc.lab.test ");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"source", "vc1"}, {"address", " vc.lab.test "}}));

  // The body brings the pin "CC", but the source is known by now, so the handler replaces the
  // whole status with the stored one. That is also why reachable is still true below, though this
  // body doesn't mention it.
  rec = this->put("vc1", R"({"spec":{"address":"vc2.lab.test","credentialSecret":"vc"},"status":{"certFingerprint":"CC"}})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  stored = this->source("vc1");
  EXPECT_EQ(stored->spec.address, "vc2.lab.test");
  EXPECT_EQ(stored->status.certFingerprint, "AA:BB") << "an existing source keeps its stored status";
  EXPECT_TRUE(stored->status.reachable);
}

TYPED_TEST(RestMigrationSources, PutRefusals) {
  // 2 << 20 is 2,097,152 bytes, twice the limit of 1 << 20 that the handler reads.
  const std::string big = R"({"spec":{"address":")" + std::string(2 << 20, 'a') + R"(","credentialSecret":"vc"}})";
  struct Case {
    const char* name;
    std::string path, body, error;
  };
  // The first case sends a body that isn't JSON, yet expects the error about the name: the name is
  // checked before the body is read. Its path is an encoded space and tab, which trim to nothing.
  const Case cases[] = {
      {"blank name, before the body", "%20%09", "not json", "a name is required"},
      {"bad body", "vc1", "{", "could not read the request: "},
      {"blank address", "vc1", R"({"spec":{"address":"   ","credentialSecret":"vc"}})",
       "an address is required — the hostname or IP you would type into vSphere Client"},
      {"blank credential", "vc1", R"({"spec":{"address":"vc","credentialSecret":" "}})",
       "a credential is required: Wendrel reads the inventory as an authenticated user, never anonymously"},
      {"over 1 MiB", "vc1", big, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->put(c.path, c.body);
    EXPECT_EQ(rec.code(), 400);
    // A prefix match, because the parser's own words follow the fixed text in the bad body case.
    EXPECT_THAT(decoded<errorReply>(rec).error, StartsWith(c.error));
  }
  // After all the refusals there must be neither a source nor an audit record; the handler writes
  // both only once its checks have passed.
  EXPECT_TRUE(this->S().ListMigrationSources(Context())->empty());
  EXPECT_TRUE(this->jobsOfKind("PutMigrationSource").empty());
}

TYPED_TEST(RestMigrationSources, ReadsAndDelete) {
  EXPECT_EQ(this->call("GET", "/api/v1/migration-sources").body(), "[]\n");
  // Stored in the order vc2, vc1, so finding vc1 first shows that the list goes by name and not by
  // insertion.
  this->putSource("vc2");
  this->putSource("vc1");
  auto list = decoded<std::vector<types::MigrationSource>>(this->call("GET", "/api/v1/migration-sources"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].meta.name, "vc1");
  EXPECT_EQ(this->call("GET", "/api/v1/migration-sources/vc2").code(), 200);
  auto missing = this->call("GET", "/api/v1/migration-sources/vc9");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), ErrorBody("migration source not found"));

  // Deleting an unknown source still answers 204 and is audited, since the handler doesn't look
  // the source up first. That makes two audits below.
  EXPECT_EQ(this->call("DELETE", "/api/v1/migration-sources/vc9").code(), 204);
  EXPECT_EQ(this->call("DELETE", "/api/v1/migration-sources/vc2").code(), 204);
  EXPECT_FALSE(this->source("vc2"));
  auto audits = this->jobsOfKind("DeleteMigrationSource");
  ASSERT_EQ(audits.size(), 2u);
  // Both were written at the same instant: either may list first.
  const auto& vc9 = audits[0].params.at("source") == "vc9" ? audits[0] : audits[1];
  EXPECT_EQ(vc9.message, "removed VMware source vc9; nothing in VMware was touched");
  EXPECT_EQ(vc9.params, (types::JobParams{{"source", "vc9"}}));

  // The count starts here: the list calls made earlier in the test don't use it up, and the next
  // one fails.
  this->failing_->FailOnCall("ListMigrationSources", 1);
  EXPECT_EQ(this->call("GET", "/api/v1/migration-sources").code(), 500);
  this->failing_->FailOnCall("GetMigrationSource", 1);
  EXPECT_EQ(this->call("GET", "/api/v1/migration-sources/vc1").code(), 500);
}

TYPED_TEST(RestMigrationSources, TestStoresWhatTheConnectionSaw) {
  // The stored fingerprint is there to be found again in what the fake was given to pin.
  this->putSource("vc1", "vc", {.certFingerprint = "AA:BB"});
  auto rec = this->test("vc1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_TRUE(decoded<types::MigrationSource>(rec).status.reachable);
  EXPECT_TRUE(this->source("vc1")->status.reachable);
  // A reference to the state the server's connector uses, so the changes made below take effect on
  // the next request.
  auto& v = *this->fake_->v;
  ASSERT_EQ(v.pinned.size(), 1u);
  EXPECT_EQ(v.pinned[0].certFingerprint, "AA:BB") << "the stored status is the pin";
  EXPECT_EQ(v.users[0], "admin@vsphere.local");
  // The handler closes the connection before it stores the status, so a failed write can't leave a
  // session open.
  EXPECT_EQ(v.closes, 1) << "closed at once";

  // Unreachable: still 200, the hint shown and stored.
  v.refuse = Error("vmware: connect vc.lab.test: login refused");
  v.status = {.reachable = false, .reachableKnown = true, .message = kHint, .checkedAt = this->clock_.Now(),
              .certFingerprint = "AA:BB"};
  rec = this->test("vc1");
  // The request did its work, so it answers 200; that the source can't be reached is told by the
  // status inside the reply.
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto st = this->source("vc1")->status;
  EXPECT_FALSE(st.reachable);
  EXPECT_TRUE(st.reachableKnown);
  EXPECT_EQ(st.message, kHint);
  EXPECT_FALSE(st.checkedAt.IsZero());
  // The log keeps the connector's raw error, while the operator is shown the hint.
  EXPECT_EQ(this->log_.count({"msg=\"migration source test failed\"", "source=vc1", "address=vc.lab.test",
                              "login refused"}),
            1u);

  // A failed write of the outcome is logged; the answer stands.
  this->failing_->FailOnCall("PutMigrationSource", 1);
  EXPECT_EQ(this->test("vc1").code(), 200);
  EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"migration source: store test result\"", "source=vc1"}), 1u);
  EXPECT_TRUE(this->jobsOfKind("TestMigrationSource").empty()) << "not audited";
}

TYPED_TEST(RestMigrationSources, TestWithoutItsCredentialChangesNothing) {
  // The message "before" is a marker: it must still be there once both routes have refused.
  this->putSource("vc1", "nosuch", {.message = "before"});
  auto rec = this->test("vc1");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), ErrorBody("credential secret not found: nosuch"));
  EXPECT_EQ(this->source("vc1")->status.message, "before");
  // The credential is resolved before the connection is made, so a missing one ends the request
  // without calling the connector.
  EXPECT_TRUE(this->fake_->v->pinned.empty()) << "nothing was dialled";
  EXPECT_EQ(this->test("vc9").code(), 404);
  EXPECT_EQ(this->vms("vc9").code(), 404);
  EXPECT_EQ(this->vms("vc1").body(), ErrorBody("credential secret not found: nosuch"));
}

TYPED_TEST(RestMigrationSources, VMList) {
  this->putSource("vc1", "vc", {.message = "before"});
  auto rec = this->vms("vc1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // Compared as raw text to pin three things: vms is [] and not null, readAt comes from the test
  // clock in UTC, and the members keep this order.
  EXPECT_EQ(rec.body(), R"({"source":"vc1","readAt":")" + this->clock_.Now().UTC().Format() + R"(","vms":[]})" "\n");
  EXPECT_TRUE(this->source("vc1")->status.reachable) << "a good connection's status is written";

  types::VMwareVM vm;
  vm.moRef = "vm-42";
  vm.name = "web";
  // Keyed by the managed-object reference; the entry turns up in the next list without a new
  // connector.
  this->fake_->v->vms["vm-42"] = vm;
  auto reply = decoded<vmsReply>(this->vms("vc1"));
  EXPECT_EQ(reply.source, "vc1");
  ASSERT_EQ(reply.vms.size(), 1u);
  EXPECT_EQ(reply.vms[0].name, "web");

  // A list failure after a good connection leaves the status as stored.
  auto before = json::Encode(this->source("vc1")->status);
  this->fake_->v->listError = Error("vmware: property collector fault");
  // Makes the fresh status differ from the stored one. If the handler saved the status before
  // reading the inventory, this text would end up in the store.
  this->fake_->v->status.message = "would be new";
  rec = this->vms("vc1");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), ErrorBody("connected, but the inventory could not be read: vmware: property collector fault"));
  EXPECT_EQ(json::Encode(this->source("vc1")->status), before);

  // Unreachable: 502 with the hint, which the stored status shows.
  this->fake_->v->refuse = Error("vmware: connect: login refused");
  this->fake_->v->status = {.reachable = false, .reachableKnown = true, .message = kHint};
  rec = this->vms("vc1");
  EXPECT_EQ(rec.code(), 502);
  // The handler prefers the status message to the raw error, which is why "login refused" isn't in
  // the reply.
  EXPECT_EQ(rec.body(), ErrorBody(kHint));
  EXPECT_EQ(this->source("vc1")->status.message, kHint);
}

// --- against the loopback vCenter ------------------------------------------------------------

#define REQUIRE_VCSIM(var) WENDREL_REQUIRE_SERVER(var, "WENDREL_TEST_VCSIM")

TYPED_TEST(RestMigrationSources, AgainstTheLoopbackVCenter) {
  REQUIRE_VCSIM(addr);
  // Replaces the fake installed by SetUp, so the requests below make real connections to addr.
  this->srv_->SetVSphere(std::make_shared<vmware::SoapConnector>());
  this->secret("vcsim", "wendrel@vsphere.local", "vcsim-Pass1");
  // The added text lands after the closed spec object, so it must start with its own comma, as in
  // ,"status":{...}; an empty string leaves a body with spec alone.
  auto body = [&](std::string status) {
    return R"({"spec":{"address":")" + addr + R"(","credentialSecret":"vcsim","insecureTLS":true})" + status + "}";
  };
  ASSERT_EQ(this->put("vc1", body("")).code(), 200);
  auto rec = this->test("vc1");
  ASSERT_EQ(rec.code(), 200);
  auto src = decoded<types::MigrationSource>(rec);
  EXPECT_TRUE(src.status.reachable) << src.status.message;
  EXPECT_EQ(src.status.product, "VMware vCenter Server (vCenter)");
  EXPECT_EQ(src.status.certSubject, "O=Acme Co");
  const std::string pin = src.status.certFingerprint;
  // 32 bytes as two hex digits each, plus 31 colons between them: 64 + 31 = 95 characters.
  ASSERT_EQ(pin.size(), 95u);
  rec = this->vms("vc1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr("\"DC0_C0_RP0_VM0\""));
  EXPECT_THAT(rec.body(), ::testing::Not(HasSubstr("\"DC0_C0_RP0_VM1\""))) << "the template is left out";

  // A source registered with another pin is refused, and keeps its pin
  // until it is registered anew.
  const std::string zeros = "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00";
  // The source is new, so the route takes the status from the body, and the made-up pin is stored
  // with it.
  ASSERT_EQ(this->put("vcpin", body(R"(,"status":{"certFingerprint":")" + zeros + "\"}")).code(), 200);
  rec = this->test("vcpin");
  ASSERT_EQ(rec.code(), 200);
  src = decoded<types::MigrationSource>(rec);
  EXPECT_FALSE(src.status.reachable);
  EXPECT_THAT(src.status.message, StartsWith("the server at this address presented a different certificate"));
  // The refused certificate must not replace the stored pin, or the next test would accept it.
  EXPECT_EQ(this->source("vcpin")->status.certFingerprint, zeros);
  rec = this->vms("vcpin");
  // The same mismatch is a 200 with a status on the test route but a 502 here, because without a
  // connection there is no list to return.
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), ErrorBody(src.status.message));
  // Needed before the PUT: registering over a known source keeps its stored status, and the wrong
  // pin with it. After the delete the source counts as new and starts without a pin.
  ASSERT_EQ(this->call("DELETE", "/api/v1/migration-sources/vcpin").code(), 204);
  ASSERT_EQ(this->put("vcpin", body("")).code(), 200);
  src = decoded<types::MigrationSource>(this->test("vcpin"));
  EXPECT_TRUE(src.status.reachable);
  // With no pin stored, the connection records the certificate it is shown, the same one vc1 got
  // from this server.
  EXPECT_EQ(src.status.certFingerprint, pin);
}

// --- migrations ------------------------------------------------------------------------------

template <class Factory>
class RestMigrations : public MigrationServerTest<Factory> {
 protected:
  void SetUp() override {
    MigrationServerTest<Factory>::SetUp();
    // Checked again, since the early return in the parent's SetUp doesn't stop this one.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->putSource("vc1");
  }
  // The extra text is inserted inside spec, just before the two closing braces. It may therefore
  // add a spec member, or close spec and open another object that the first of those braces then
  // ends. The spaces in " app1 " let later messages show that the name is trimmed.
  static std::string createBody(std::string name, std::string extra = "") {
    return R"({"meta":{"name":")" + name +
           R"("},"spec":{"sourceName":"vc1","moRef":"vm-42","sourceVm":" app1 ","targetHost":"h1",)"
           R"("destinationPath":"D:\\m1")" +
           extra + "}}";
  }
  http::httptest::Recorder create(std::string body) {
    return this->call("POST", "/api/v1/migrations", std::move(body));
  }
  // Covers the five POST actions on a migration: cutover, cancel, cleanup, archive and retry.
  http::httptest::Recorder act(std::string_view name, std::string_view action) {
    return this->call("POST", "/api/v1/migrations/" + std::string(name) + "/" + std::string(action));
  }
  // Stores m1 in phase, changed by edit.
  void putIn(std::string_view phase, const std::function<void(types::Migration&)>& edit = nullptr) {
    // Built from scratch and written past the routes, so a test can start in any phase and nothing
    // from an earlier case stays on m1.
    types::Migration m;
    m.meta.name = "m1";
    m.spec.sourceName = "vc1";
    m.spec.moRef = "vm-42";
    m.spec.sourceVm = " app1 ";
    m.spec.targetHost = "h1";
    m.spec.destinationPath = "D:\\m1";
    m.status.phase = std::string(phase);
    // Runs last, so it can override each of the defaults above, as the archive test does with
    // sourceVm.
    if (edit) edit(m);
    ASSERT_TRUE(this->S().PutMigration(Context(), m));
  }
  std::optional<types::Migration> stored(const std::string& name = "m1") {
    auto got = this->S().GetMigration(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
};
TYPED_TEST_SUITE(RestMigrations, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestMigrations, CreateStoresAFreshStatusUnderTheTrimmedName) {
  // The extra text ends spec after "warm" and opens a status object, which the first closing brace
  // of createBody then ends. The body so claims to be "Done" after five passes, and none of that
  // may be stored.
  auto rec = this->create(this->createBody(" m1 ", R"(,"warm":true},"status":{"phase":"Done","passes":5)"));
  ASSERT_EQ(rec.code(), 201) << rec.body();
  auto m = this->stored("m1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->meta.name, "m1");
  EXPECT_EQ(m->meta.createdAt, this->clock_.Now().UTC());
  EXPECT_TRUE(m->spec.warm);
  types::MigrationStatus want;
  want.phase = "Pending";
  want.message = "waiting to start";
  // Comparing the whole encoded status catches each encoded field taken over from the body, not
  // just the phase.
  EXPECT_EQ(json::Encode(m->status), json::Encode(want));
  EXPECT_EQ(json::Encode(decoded<types::Migration>(rec)), json::Encode(*m));
  // Jobs and audit records share one list, so this also shows that creating a migration queues no
  // work for the host yet.
  EXPECT_TRUE(this->jobs().empty()) << "not audited";

  // The first request used " m1 " and this one "m1". They clash because the name is trimmed before
  // it is compared and stored.
  rec = this->create(this->createBody("m1"));
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), ErrorBody("a migration called m1 already exists"));
  EXPECT_EQ(decoded<std::vector<types::Migration>>(this->call("GET", "/api/v1/migrations")).size(), 1u);
  EXPECT_EQ(this->call("GET", "/api/v1/migrations/m1").code(), 200);
}

TYPED_TEST(RestMigrations, CreateRefusals) {
  types::HostStatus autonomous;
  autonomous.phase = "Ready";
  autonomous.autonomous = true;
  // h4 has a reported status but was not declared like h1. It still counts as known, so it gets
  // the autonomous refusal and not the one for an unknown host.
  ASSERT_TRUE(this->S().PutStatus(Context(), "h4", autonomous));
  this->putSource("nocred", " ");
  const std::string body = this->createBody("m2");
  // Swaps the first occurrence of a text in an otherwise valid body. The text must be in there: if
  // it isn't, find returns npos and replace throws std::out_of_range.
  auto with = [&](std::string from, std::string to) {
    std::string b = body;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string error;
  };
  // Apart from the first, each case changes a single value of a body that is otherwise accepted,
  // so the error can be traced to that value.
  const std::vector<Case> cases = {
      {"bad body", "[", 400, "could not read the request: "},
      {"over 1 MiB", with(R"("D:\\m1")", "\"" + std::string(2 << 20, 'x') + "\""), 400, kTooLarge},
      {"blank name", with(R"("name":"m2")", R"("name":"  ")"), 400, "a name is required"},
      {"no VM", with(R"("moRef":"vm-42")", R"("moRef":" ")"), 400, "no source VM was chosen"},
      {"unknown source", with(R"("sourceName":"vc1")", R"("sourceName":"vc9")"), 400,
       "there is no migration source called vc9"},
      {"source without a credential", with(R"("sourceName":"vc1")", R"("sourceName":"nocred")"), 400,
       "the source nocred has no credential set, so nothing can connect to it"},
      {"unknown host", with(R"("targetHost":"h1")", R"("targetHost":"h9")"), 400,
       "there is no host called h9 to run the copy on"},
      {"autonomous host", with(R"("targetHost":"h1")", R"("targetHost":"h4")"), 400,
       "h4 is running autonomously — the centre is not in contact with its agent, so it cannot be given the copy "
       "to run. Bring the agent back in contact first."},
      {"no destination", with(R"("D:\\m1")", R"(" ")"), 400,
       "no destination path was given, so there is nowhere to write the disks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->create(c.body);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    EXPECT_THAT(decoded<errorReply>(rec).error, StartsWith(c.error));
  }
  EXPECT_TRUE(this->S().ListMigrations(Context())->empty());

  // The body is the valid one here, so a 500 can only come from the failed store call. None of
  // these attempts stores m2, which is why the next one doesn't run into a 409.
  for (const char* op : {"GetMigrationSource", "GetHost", "PutMigration"}) {
    SCOPED_TRACE(op);
    this->failing_->FailOnCall(op, 1);
    EXPECT_EQ(this->create(body).code(), 500);
  }
}

TYPED_TEST(RestMigrations, CutoverAndCancel) {
  // The phase appears in lower case at the end of the message: "Done" reads as "done".
  const std::string done = "this migration has already finished — it is done";
  const std::string nothing =
      "nothing has been copied yet, so a cutover now would stop the source and leave you with nothing here. Wait "
      "for the base copy to finish.";
  struct Case {
    std::string_view phase;
    const char* action;
    int code;
    std::string error;
  };
  // A cutover needs copied data, so Pending, Preparing and an empty phase are refused, while
  // BaseCopy is already enough. A cancel is accepted before anything has been copied and even
  // during the cutover. Both actions are refused once the migration has finished.
  const Case cases[] = {
      {P::Pending, "cutover", 409, nothing},   {P::Preparing, "cutover", 409, nothing},
      {"", "cutover", 409, nothing},           {P::Done, "cutover", 409, done},
      {P::Cancelled, "cutover", 409, "this migration has already finished — it is cancelled"},
      {P::BaseCopy, "cutover", 200, ""},       {P::ReadyToCutOver, "cutover", 200, ""},
      {P::Done, "cancel", 409, done},          {P::Failed, "cancel", 409, "this migration has already finished — it is failed"},
      {P::Pending, "cancel", 200, ""},         {P::CuttingOver, "cancel", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + c.action);
    this->putIn(c.phase);
    // Moves the clock after the record is stored, so the request time checked below has to be the
    // one stamped by this request.
    this->clock_.Advance(std::chrono::seconds(1));
    auto rec = this->act("m1", c.action);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    auto s = this->stored()->status;
    if (c.code != 200) {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
      // A refusal must leave both request flags unset in the store, as well as answering 409.
      EXPECT_FALSE(s.cutoverReleased || s.cancelRequested);
      continue;
    }
    const bool cutover = std::string_view(c.action) == "cutover";
    EXPECT_TRUE(cutover ? s.cutoverReleased : s.cancelRequested);
    // This server runs without sign-in, so requests are put down to "system".
    EXPECT_EQ(cutover ? s.cutoverRequestedBy : s.cancelRequestedBy, "system");
    EXPECT_EQ(cutover ? s.cutoverRequestedAt : s.cancelRequestedAt, this->clock_.Now().UTC());
    EXPECT_EQ(json::Encode(decoded<types::Migration>(rec).status), json::Encode(s));
  }
  // Each action looks the migration up first and gives the same 404 when there is none.
  for (const char* action : {"cutover", "cancel", "cleanup", "archive", "retry"}) {
    auto rec = this->act("m9", action);
    EXPECT_EQ(rec.code(), 404) << action;
    EXPECT_EQ(rec.body(), ErrorBody("migration not found"));
  }
  this->failing_->FailOnCall("GetMigration", 1);
  EXPECT_EQ(this->act("m1", "cancel").code(), 500);
}

TYPED_TEST(RestMigrations, Cleanup) {
  struct Case {
    const char* name;
    std::string_view phase;
    std::function<void(types::Migration&)> edit;
    int code;
    std::string error;
  };
  // The first three are refused for different reasons: the snapshot is gone, a removal is under
  // way, or the running copy still needs it. The last is the case the route exists for, a finished
  // migration whose snapshot stayed behind.
  const std::vector<Case> cases = {
      {"removed", P::Done, [](auto& m) { m.status.snapshotRemoved = true; }, 409,
       "the snapshot has already been removed from the source VM, so there is nothing left to clean up"},
      {"being removed", P::Failed, [](auto& m) { m.status.cleanupJobId = "j1"; }, 409,
       "the snapshot is already being removed. Removing one waits for the data to merge back, which on a large "
       "disk takes a while — starting a second attempt on top of it would not make it finish sooner."},
      {"running", P::BaseCopy, nullptr, 409,
       "this migration is still running and is still using its snapshot. Stop it instead — that removes the "
       "snapshot on the way out."},
      {"left behind", P::Cancelled, [](auto& m) { m.status.snapshotProblem = "locked"; }, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->putIn(c.phase, c.edit);
    auto rec = this->act("m1", "cleanup");
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    if (c.code != 200) {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
      continue;
    }
    // The route records a request for the clean-up. The old problem text is cleared with it, so a
    // problem seen later belongs to the new attempt.
    EXPECT_TRUE(this->stored()->status.snapshotCleanupRequested);
    EXPECT_EQ(this->stored()->status.snapshotProblem, "");
  }
}

TYPED_TEST(RestMigrations, ArchiveOnceAuditedOnce) {
  this->putIn(P::BaseCopy);
  auto rec = this->act("m1", "archive");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), ErrorBody("this migration is still running. Cancel it first — that stops it AND removes the "
                                  "snapshot Wendrel left on the source, which archiving the record would leave "
                                  "nobody watching."));
  // Overwrites the whole of m1. The phase alone would allow archiving now; the recorded snapshot
  // problem is what refuses it. The message says "app1" although " app1 " is stored.
  this->putIn(P::Failed, [](auto& m) { m.status.snapshotProblem = "locked"; });
  rec = this->act("m1", "archive");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), ErrorBody("Wendrel's snapshot is still on app1 in vc1, and this record is what keeps that "
                                  "on screen. Remove the snapshot first — archiving now puts the warning away while "
                                  "the snapshot goes on growing on the source datastore."));

  // With a blank VM name the label falls back to the managed-object reference, so the audit below
  // speaks of vm-42.
  this->putIn(P::Done, [](auto& m) { m.spec.sourceVm = "  "; });
  EXPECT_EQ(this->act("m1", "archive").code(), 200);
  const auto first = this->stored()->status;
  EXPECT_TRUE(first.archived);
  EXPECT_EQ(first.archivedBy, "system");
  // Without this step a second write would stamp the same archivedAt and go unnoticed.
  this->clock_.Advance(std::chrono::minutes(1));
  rec = this->act("m1", "archive");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(this->stored()->status.archivedAt, first.archivedAt) << "nothing written the second time";
  auto audits = this->jobsOfKind("ArchiveMigration");
  // The repeated archive answers 200 as well, so the single audit is what shows that it did
  // nothing.
  ASSERT_EQ(audits.size(), 1u);
  // The audit is filed under the migration's own name, not under its target host h1.
  EXPECT_EQ(audits[0].hostName, "m1");
  EXPECT_EQ(audits[0].message, "archived the migration record for vm-42; the record is kept so the VM still reads as migrated");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"vm", "vm-42"}, {"source", "vc1"}}));
}

TYPED_TEST(RestMigrations, RetryFromTheCopyOrFromTheBeginning) {
  // A lambda called on the spot, so that m1 is put into its phase before the reply that
  // initialises rec is fetched.
  auto rec = [&] {
    this->putIn(P::BaseCopy);
    return this->act("m1", "retry");
  }();
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), ErrorBody("this migration is still running (basecopy). Cancel it first if you want to start again."));

  // Three hours back, so a time that was kept can't be mistaken for one set by the retry.
  const Time earlier = this->clock_.Now().Add(-std::chrono::hours(3));
  // Fills in a wide range of status fields, so that the test can tell which ones a retry clears,
  // keeps or sets. The second disk's change id decides the way: with both disks marked
  // copyFinished holds, and with one left blank it doesn't.
  auto failedWarm = [&](bool allMarked) {
    this->putIn(P::Failed, [&](types::Migration& m) {
      auto& s = m.status;
      m.spec.warm = true;
      s.message = "h1: disk full";
      s.startedAt = s.finishedAt = s.cutoverRequestedAt = s.cancelRequestedAt = s.archivedAt = earlier;
      s.jobId = "j9";
      s.cancelRequested = s.cutoverReleased = s.cbtEnabledByWendrel = s.noChangeTracking = s.archived = true;
      s.converging = s.convergingKnown = true;
      s.cancelRequestedBy = s.cutoverRequestedBy = s.archivedBy = "ann";
      s.snapshotProblem = "locked";
      s.passes = 2;
      s.outstandingBytes = 5;
      s.lastPassBytes = 5;
      s.copying = {types::MigrationDisk{.key = 1}};
      s.disks = {types::MigrationDisk{.key = 2000, .changeId = "a"},
                 types::MigrationDisk{.key = 2001, .changeId = allMarked ? "b" : ""}};
    });
  };

  // Both disks carry a change id, so the copy can be built on. The phase goes back to BaseCopy,
  // while the disks, the pass count and the start time stay.
  failedWarm(true);
  rec = this->act("m1", "retry");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto s = this->stored()->status;
  EXPECT_EQ(s.phase, "BaseCopy");
  EXPECT_EQ(s.message, "starting again from the copied disks");
  EXPECT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(s.passes, 2);
  EXPECT_EQ(s.startedAt, earlier);
  // Cleared, kept and set, whichever way it starts.
  auto common = [&](const types::MigrationStatus& st) {
    EXPECT_TRUE(st.finishedAt.IsZero());
    EXPECT_EQ(st.jobId, "");
    EXPECT_FALSE(st.cancelRequested);
    EXPECT_EQ(st.cancelRequestedBy, "");
    EXPECT_TRUE(st.cancelRequestedAt.IsZero());
    EXPECT_FALSE(st.cutoverReleased);
    EXPECT_EQ(st.cutoverRequestedBy, "");
    EXPECT_TRUE(st.copying.empty());
    EXPECT_EQ(st.cutoverRequestedAt, earlier);
    EXPECT_TRUE(st.cbtEnabledByWendrel);
    EXPECT_TRUE(st.noChangeTracking);
    EXPECT_TRUE(st.archived);
    EXPECT_EQ(st.archivedBy, "ann");
    EXPECT_EQ(st.snapshotProblem, "locked");
    EXPECT_TRUE(st.converging && st.convergingKnown);
    EXPECT_EQ(st.lastPassBytes, 5);
    EXPECT_EQ(st.retriedAt, this->clock_.Now().UTC());
    EXPECT_EQ(st.retriedBy, "system");
  };
  common(s);

  // Disk 2001 has no change id now. One unmarked disk is enough to give up the whole copy,
  // including the disk that is marked.
  failedWarm(false);
  // Separates the two retries, so that their audits list newest first and the new start time
  // differs from the earlier one.
  this->clock_.Advance(std::chrono::seconds(5));
  rec = this->act("m1", "retry");
  ASSERT_EQ(rec.code(), 200);
  s = this->stored()->status;
  EXPECT_EQ(s.phase, "Pending");
  EXPECT_EQ(s.message, "starting again from the beginning");
  // Starting over drops what described the old copy: the two disks, the 2 passes and the 5
  // outstanding bytes.
  EXPECT_TRUE(s.disks.empty());
  EXPECT_EQ(s.passes, 0);
  EXPECT_EQ(s.outstandingBytes, 0);
  EXPECT_EQ(s.startedAt, this->clock_.Now().UTC());
  common(s);

  auto audits = this->jobsOfKind("RetryMigration");
  ASSERT_EQ(audits.size(), 2u);
  // Newest first: the second retry, from the beginning, comes before the first.
  EXPECT_EQ(audits[0].message, "starting again from the beginning");
  EXPECT_EQ(audits[1].message, "starting again from the copied disks");
  EXPECT_TRUE(audits[0].params.empty());

  EXPECT_TRUE(copyFinished(types::MigrationStatus{.disks = {types::MigrationDisk{.key = 1, .changeId = "x"}}}));
  // With no disk recorded, "every disk has a change id" would hold trivially. The function also
  // asks for at least one disk, so an empty status is not a finished copy.
  EXPECT_FALSE(copyFinished(types::MigrationStatus{}));
}

TYPED_TEST(RestMigrations, DeleteOnlyWhatNothingElseNeeds) {
  const std::string strand =
      "this migration is still running. Cancel it first — that stops it AND removes the snapshot Wendrel left on "
      "the source, which deleting the record would strand.";
  // Expected both when a clean-up job is already named and when a clean-up has merely been asked
  // for.
  const std::string removing =
      "Wendrel's snapshot is still being removed from app1 in vc1, and this record is what follows that removal. "
      "Wait for it to finish — deleting the record now would leave nothing to notice if it fails.";
  struct Case {
    const char* name;
    std::string_view phase;
    std::function<void(types::Migration&)> edit;
    int code;
    std::string error;
  };
  // Being finished isn't enough for a delete: a snapshot still present or being removed blocks it,
  // and so does success, even once archived, because the record marks the VM as moved. What
  // remains deletable is a failed or cancelled migration with no snapshot trouble on record.
  const std::vector<Case> cases = {
      {"running", P::Importing, nullptr, 409, strand},
      {"clean-up job running", P::Cancelled, [](auto& m) { m.status.cleanupJobId = "j1"; }, 409, removing},
      {"clean-up asked for", P::Failed, [](auto& m) { m.status.snapshotCleanupRequested = true; }, 409, removing},
      {"snapshot left", P::Failed, [](auto& m) { m.status.snapshotProblem = "locked"; }, 409,
       "Wendrel's snapshot is still on app1 in vc1, and this record is the only thing that knows it is there. "
       "Remove the snapshot first — deleting this now leaves it growing on the source datastore with nothing to "
       "trace it back to."},
      {"done and archived", P::Done, [](auto& m) { m.status.archived = true; }, 409,
       "app1 was migrated successfully, and this record is the only thing that says so — the source inventory "
       "reads it to mark that VM as already moved. Deleting it would make app1 read as untouched and invite "
       "copying it again. Archive it instead: that puts it away without losing what it knows."},
      {"cancelled, snapshot removed", P::Cancelled, [](auto& m) { m.status.snapshotRemoved = true; }, 204, ""},
      {"failed", P::Failed, nullptr, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts m1 back for every case, which matters after one that was allowed to delete it.
    this->putIn(c.phase, c.edit);
    auto rec = this->call("DELETE", "/api/v1/migrations/m1");
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    if (c.code == 204) {
      EXPECT_FALSE(this->stored());
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
      // After a refusal the record must still be there, since keeping it is the point of refusing.
      EXPECT_TRUE(this->stored());
    }
  }
  // Unlike the POST actions, deleting a migration that doesn't exist answers 204 and not 404.
  EXPECT_EQ(this->call("DELETE", "/api/v1/migrations/m9").code(), 204);
  EXPECT_TRUE(this->jobs().empty()) << "not audited";
}

// Roles come from the middleware: a readonly session reads, and writes nothing.
template <class Factory>
class RestMigrationsReadonly : public testing::StoreServerTest<Factory> {
 protected:
  // Sign-in is switched on here, and requests carry the token of a user whose role is "readonly".
  RestMigrationsReadonly()
      : testing::StoreServerTest<Factory>({.auth = true, .token = "ro-token", .user = "viewer", .role = "readonly"}) {}
};
TYPED_TEST_SUITE(RestMigrationsReadonly, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestMigrationsReadonly, ReadsOnly) {
  EXPECT_EQ(this->call("GET", "/api/v1/migrations").code(), 200);
  EXPECT_EQ(this->call("GET", "/api/v1/migration-sources").code(), 200);
  // Neither m1 nor vc1 exists in this store, and the PUT body has no address. Getting 403 instead
  // of 404 or 400 shows that the role is checked before the handlers run.
  EXPECT_EQ(this->call("POST", "/api/v1/migrations/m1/cancel").code(), 403);
  EXPECT_EQ(this->call("POST", "/api/v1/migration-sources/vc1/test").code(), 403);
  EXPECT_EQ(this->call("PUT", "/api/v1/migration-sources/vc1", "{}").code(), 403);
}

}  // namespace
}  // namespace wendrel::rest
