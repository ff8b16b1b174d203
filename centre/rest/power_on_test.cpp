// Powering a host on through its management controller, on each store,
// against the fake controller: the refusals in their order, the audit of a
// success (also when the machine was already on), and a power-on that
// outlives its client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "centre/http/httptest.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "testing/fake_redfish/fake_redfish.h"

namespace wendrel::rest {
namespace {

namespace fake = ::wendrel::testing::redfish;

// A fixture run over each store, signed in as ann with the role admin and with a store that can be
// told to fail. A test starts a fake controller, declares a host that points at it, posts the
// power-on, then checks the answer, the fake's log of requests and the jobs left in the store.
template <class Factory>
class HostPowerOn : public testing::StoreServerTest<Factory> {
 protected:
  HostPowerOn()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .failing = true, .token = "tok-ann", .user = "ann", .role = "admin"}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // The base set-up may have skipped or failed the test, and its return does not end this
    // function, so stop before touching the store.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    // The complete credential that fakeBMC names by default.
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"bmc", "credential", {{"username", "root"}, {"password", "calvin"}}}));
    // This one lacks a password, for the refusal of a credential that exists but cannot be used.
    ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{"half", "credential", {{"username", "root"}}}));
  }
  // Port 0 lets the system pick a free port. A second call starts the new fake while the old one
  // still runs, then replaces it, so the log begins afresh and the address changes: call putHost
  // again afterwards, or the host keeps pointing at the old one.
  void startFake(fake::FakeOptions o) {
    auto f = fake::FakeRedfish::Start("127.0.0.1:0", std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    bmc_ = std::move(*f);
  }
  // Declares host h1 with this controller (none when address is unset).
  void putHost(std::optional<types::BMCSpec> bmc, const std::string& name = "h1") {
    types::Host h;
    h.meta.name = name;
    h.spec.bmc = std::move(bmc);
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  }
  // Needs a running fake, as the address is read from it. The last field leaves certificate
  // checking on.
  types::BMCSpec fakeBMC(std::string secret = "bmc") const {
    return types::BMCSpec{bmc_->URL(), std::move(secret), false};
  }
  http::httptest::Recorder powerOn(const std::string& name = "h1") {
    return this->call("POST", "/api/v1/hosts/" + name + "/power-on");
  }

  // Null until startFake has run.
  std::unique_ptr<fake::FakeRedfish> bmc_;
};
TYPED_TEST_SUITE(HostPowerOn, testing::BothStores, testing::FactoryNames);

TYPED_TEST(HostPowerOn, PowersOnAndAudits) {
  this->startFake({.state = "Off"});
  this->putHost(this->fakeBMC());
  auto rec = this->powerOn();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), "{\"host\":\"h1\",\"result\":\"powering on\"}\n");
  // Two requests come before the reset, so the reset is the third entry, at index 2.
  ASSERT_EQ(this->bmc_->Log().size(), 3u);
  EXPECT_EQ(this->bmc_->Log()[2].body, R"({"ResetType":"On"})");
  EXPECT_EQ(this->bmc_->Log()[2].authorization, "Basic cm9vdDpjYWx2aW4=");

  const auto records = this->jobsOfKind("HostPowerOn");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].hostName, "h1");
  EXPECT_EQ(records[0].state, "Succeeded");
  // The handler gives the request a fresh context before auditing and carries over just the actor.
  // Without that, the record would lose ann.
  EXPECT_EQ(records[0].createdBy, "ann");
  EXPECT_EQ(records[0].message, "powered on h1 through its management controller");
  EXPECT_EQ(records[0].params,
            (types::JobParams{{"host", "h1"}, {"bmc", this->bmc_->URL()}, {"result", "powering on"}}));
}

// The handler audits any successful result with the same message, so just the result parameter
// tells this record from a real power-on.
TYPED_TEST(HostPowerOn, AlreadyOnIsAuditedAlike) {
  this->startFake({.state = "on"});
  this->putHost(this->fakeBMC());
  auto rec = this->powerOn();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), "{\"host\":\"h1\",\"result\":\"it was already on\"}\n");
  EXPECT_EQ(this->bmc_->Log().size(), 2u) << "no reset is sent";
  const auto records = this->jobsOfKind("HostPowerOn");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "powered on h1 through its management controller");
  EXPECT_EQ(records[0].params.at("result"), "it was already on");
}

// The cases follow the handler's checks in order: host, configured controller, credential, then
// the client's own check of the address. Each later case passes the checks before it, so its error
// shows which one refused.
TYPED_TEST(HostPowerOn, RefusalsBeforeAnyExchange) {
  this->startFake({.state = "Off"});
  const std::string noBMC =
      " has no management controller configured. Add its iLO/iDRAC address and a credential in the "
      "host's settings — powering a machine on is the one thing no agent can do for it, because the "
      "machine is off.";
  const std::string unreadable = "the credential for h1's management controller could not be read: ";
  struct Case {
    const char* label;
    std::optional<types::BMCSpec> bmc;
    std::string target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no such host", std::nullopt, "h9", 404, "no host called h9"},
      {"no controller", std::nullopt, "h1", 400, "h1" + noBMC},
      {"an empty address", types::BMCSpec{"", "bmc", false}, "h1", 400, "h1" + noBMC},
      {"no credential named", types::BMCSpec{this->bmc_->URL(), " ", false}, "h1", 400,
       unreadable + "no credential selected"},
      {"a missing credential", types::BMCSpec{this->bmc_->URL(), "gone", false}, "h1", 400,
       unreadable + "credential \"gone\" not found"},
      {"a credential without a password", types::BMCSpec{this->bmc_->URL(), "half", false}, "h1", 400,
       unreadable + "credential \"half\" has no username/password"},
      {"an address of spaces", types::BMCSpec{"   ", "bmc", false}, "h1", 400,
       "no management controller address"},
  };
  // Each pass declares h1 anew with the case's controller. The first case posts to h9 instead,
  // which is never declared. The address of three spaces is not empty to the handler, so it gets
  // past that check and the credential lookup and is refused when the client is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    this->putHost(c.bmc);
    auto rec = this->powerOn(c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), testing::ErrorBody(c.error));
  }
  // Checked once after the loop, this covers every case: no refusal reached the fake or left a
  // job.
  EXPECT_TRUE(this->bmc_->Log().empty());
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(HostPowerOn, ControllerFailuresAnswer502WithoutAudit) {
  this->startFake({.getStatus = 401});
  this->putHost(this->fakeBMC());
  auto rec = this->powerOn();
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(),
            testing::ErrorBody("the controller rejected the credential (401 Unauthorized). Check the "
                               "username and password stored for it, and that the account has the "
                               "privilege to read and control power"));
  // This must stay ahead of the last power-on below, which succeeds and so writes a record.
  EXPECT_TRUE(this->jobs().empty());

  // A verified controller whose certificate is its own.
  this->startFake({.tls = true, .state = "Off"});
  this->putHost(types::BMCSpec{this->bmc_->Addr(), "bmc", false});
  auto tls = this->powerOn();
  EXPECT_EQ(tls.code(), 502);
  EXPECT_NE(tls.body().find("the controller's certificate could not be verified: "), std::string::npos)
      << tls.body();
  // The same controller is accepted once the host's settings turn certificate checking off, so the
  // certificate alone caused the 502.
  this->putHost(types::BMCSpec{this->bmc_->Addr(), "bmc", true});
  EXPECT_EQ(this->powerOn().code(), 200);
}

// No fake or host is needed, since the host lookup is the handler's first step and fails at once.
TYPED_TEST(HostPowerOn, AStoreFailureIs500) {
  this->failing_->Fail("GetHost");
  auto rec = this->powerOn();
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(this->log_.count({"rest get host failed", "injected failure of GetHost"}), 1u);
}

TYPED_TEST(HostPowerOn, ReadOnlyUsersAreRefused) {
  testing::PutSessionFor(this->S(), "tok-rita", "rita", "readonly", Time::Now().Add(std::chrono::hours(1)));
  this->startFake({.state = "Off"});
  this->putHost(this->fakeBMC());
  // Sent directly, because powerOn would use ann's token. The empty log then shows that the role
  // is refused before the controller is contacted.
  auto rec = http::httptest::Do(this->handler_, "POST", "/api/v1/hosts/h1/power-on", "",
                                testing::Bearer("tok-rita"));
  EXPECT_EQ(rec.code(), 403);
  EXPECT_TRUE(this->bmc_->Log().empty());
}

TYPED_TEST(HostPowerOn, AGoneClientDoesNotStopIt) {
  // The client goes away once the first exchange is under way.
  auto leaving = [this](http::httptest::Recorder& rec) {
    auto req = http::httptest::NewRequest("POST", "/api/v1/hosts/h1/power-on", "", testing::Bearer("tok-ann"));
    ASSERT_TRUE(req.has_value());
    auto [ctx, cancel] = Context().WithCancel();
    req->setContext(ctx);
    std::atomic<bool> answered{false};
    // The thread polls until the fake has logged a request, then cancels the request's context.
    // The answered flag ends the polling if the handler returns without reaching the fake;
    // otherwise the join would wait forever.
    std::thread client([&, cancel] {
      while (!answered && this->bmc_->Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancel.Cancel();
    });
    this->handler_(rec, *req);
    answered = true;
    client.join();
  };
  this->startFake({.state = "Off", .delayMs = 200});
  this->putHost(this->fakeBMC());
  http::httptest::Recorder done;
  leaving(done);
  EXPECT_EQ(done.code(), 200) << done.body();
  EXPECT_EQ(this->bmc_->State(), "On");
  // The record is written after the client has gone, so it depends on the audit having a context
  // of its own.
  EXPECT_EQ(this->jobsOfKind("HostPowerOn").size(), 1u);

  // Its own limits still hold: each exchange, then the whole.
  this->startFake({.state = "Off", .delayMs = 3000});
  this->putHost(this->fakeBMC());
  // The handler reads the limits on each request, so a change here applies to the next one. At 300
  // ms an exchange is cut off long before the fake's 3000 ms delay is over.
  this->srv_->powerOnLimits.request = std::chrono::milliseconds(300);
  http::httptest::Recorder late;
  leaving(late);
  EXPECT_EQ(late.code(), 502);
  EXPECT_NE(late.body().find("the controller did not answer: "), std::string::npos) << late.body();

  // Now a single exchange may take 15 s, so it is the 300 ms for the whole that runs out. No
  // client leaves this time.
  this->srv_->powerOnLimits = {std::chrono::seconds(15), std::chrono::milliseconds(300)};
  auto whole = this->powerOn();
  EXPECT_EQ(whole.code(), 502);
  EXPECT_NE(whole.body().find("the controller did not answer: "), std::string::npos) << whole.body();
}

}  // namespace
}  // namespace wendrel::rest
