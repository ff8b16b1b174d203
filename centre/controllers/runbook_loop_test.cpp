// The runbook controller on each store: what it observes, the jobs it
// queues with their parameters, what it writes, and an operator's halt, end
// of test or delete landing in the middle of a pass.
#include "centre/controllers/runbook_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/types/scrub.h"
#include "base/json.h"
#include "centre/store/failing_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store_contract.h"
#include "testing/log_capture.h"

namespace wendrel::controllers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The instant the fake clock shows when a case opens. Runs take their startedAt from that clock,
// so tests can place a job exactly before or after the start of a run.
const Time kStart = Time::FromUnix(1'800'000'000);

TEST(RunbookControllerFacts, FirstGuestIP) {
  struct Case {
    std::string addresses, want;
  };
  for (const auto& c : std::vector<Case>{
           {"169.254.10.1, 192.0.2.10", "192.0.2.10"},
           {" 192.0.2.7 ,10.0.0.1", "192.0.2.7"},
           {"fe80::1", ""},
           {"fe80::1,2001:db8::5", ""},
           {"169.254.0.9", ""},
           {",, ,", ""},
           {"", ""},
           {"2001:db8::5, 10.1.2.3", "10.1.2.3"},
       }) {
    SCOPED_TRACE(c.addresses);
    types::VM vm;
    vm.status.ipAddress = c.addresses;
    EXPECT_EQ(firstGuestIP(vm), c.want);
  }
}

// The VLAN travels only with a distributed port. With port "web" an unset VLAN is sent as "0", but
// VLAN 42 without a port yields no parameters at all.
TEST(RunbookControllerFacts, MemberNetwork) {
  struct Case {
    std::string network, dvport;
    int64_t vlan;
    types::JobParams want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", 0, {}},
           {"SW-DR", "", 0, {{"network", "SW-DR"}}},
           {"", "web", 0, {{"dvport", "web"}, {"vlan", "0"}}},
           {"SW", "web", 42, {{"network", "SW"}, {"dvport", "web"}, {"vlan", "42"}}},
           {"", "", 42, {}},
       }) {
    types::RunbookMemberRun m;
    m.network = c.network;
    m.dvport = c.dvport;
    m.vlanId = c.vlan;
    types::JobParams p;
    applyMemberNetwork(p, m);
    // The whole map is compared, so a key that should have been left out fails the case just as a
    // wrong value does.
    EXPECT_EQ(p, c.want) << c.network << "/" << c.dvport << "/" << c.vlan;
  }
}

// Hosts h1 and h2; app1 on h1 replicated to h2 (enabled), app2 on h1
// without replication, app3 on h1 replicated to h2; the guest credential
// "guest". The store's clock is a fake one.
template <class Factory>
class RunbookController : public ::testing::Test {
 protected:
  void SetUp() override {
    store::contract::OpenForCase(factory_, clock_.AsFunction(), store_);
    // Without a store there is nothing to wrap or fill, and the lines below would dereference a
    // null pointer.
    if (!store_) return;
    // The controller under test works through this wrapper, while the fixture reads and writes
    // through S(). Injected failures, hooks and call counts therefore touch only what the
    // controller does.
    st_ = std::make_unique<store::testing::FailingStore>(*store_);
    for (const char* h : {"h1", "h2"}) {
      types::Host host;
      host.meta.name = h;
      val(S().PutDesiredHost(ctx_, host));
    }
    putVM("app1", true);
    putVM("app2", std::nullopt);
    putVM("app3", true);
    ok(S().PutSecret(ctx_, types::Secret{.name = "guest",
                                         .type = "credential",
                                         .data = {{"username", "admin"}, {"password", "pw"}}}));
  }

  store::Store& S() { return *store_; }
  // Unwraps a result or records a test failure and hands back an empty T, so the test goes on. The
  // error text is streamed only when the check fails, which keeps error() from being called on a
  // success.
  template <class T>
  T val(Result<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : T{};
  }
  void ok(const Status& s) { EXPECT_TRUE(s.has_value()) << s.error().message(); }

  // Without a replication value the spec has no replication part at all, which differs from one
  // that is present but disabled. The address belongs to the status and needs its own write, made
  // once the VM exists. Calling this again for a name already stored, as ProbeParameters does for
  // app1, gives that VM an address.
  void putVM(const std::string& name, std::optional<bool> replication, const std::string& ip = "") {
    types::VM vm;
    vm.meta.name = name;
    vm.spec.placement.hostName = "h1";
    vm.spec.processorCount = 2;
    vm.spec.networkAdapters = {{.name = "nic", .switchName = "SW"}};
    if (replication) {
      vm.spec.replication = types::VMReplicationSpec{.enabled = *replication,
                                                     .targetHost = "h2",
                                                     .frequencySeconds = 300,
                                                     .authenticationType = "Kerberos",
                                                     .port = 80};
    }
    val(S().PutVM(ctx_, vm));
    if (!ip.empty()) {
      types::VMStatus status;
      status.ipAddress = ip;
      ok(S().PutVMStatus(ctx_, name, status));
    }
  }

  static types::RunbookGroupRun group(std::string name, std::vector<std::string> vms,
                                      types::HealthCheckConfig gate = {}) {
    types::RunbookGroupRun g;
    g.name = std::move(name);
    g.state = "Pending";
    g.gate = std::move(gate);
    for (auto& vm : vms) g.members.push_back({.vmName = std::move(vm), .state = "Pending"});
    return g;
  }
  // A run "run1" of rb1 as the REST start writes it.
  types::RunbookRun putRun(std::string mode, std::vector<types::RunbookGroupRun> groups,
                           std::string id = "run1") {
    types::RunbookRun r;
    r.id = std::move(id);
    r.runbookName = "rb1";
    r.mode = std::move(mode);
    r.state = "Pending";
    r.message = "waiting to start";
    r.groups = std::move(groups);
    // Reads r.mode because the mode parameter has been moved from by now. Only a Test run carries
    // an isolation switch and the testActive flag that its teardown later clears.
    if (r.mode == "Test") {
      r.testIsolation = types::TestIsolationSpec{.switchName = "ISO", .removeOnTeardown = true};
      r.testActive = true;
    }
    r.createdBy = "alice";
    // Jobs queued by later passes are stamped at or after this time, which is what lets the
    // controller accept them as belonging to the run.
    r.startedAt = clock_.Now();
    ok(S().PutRunbookRun(ctx_, r));
    return r;
  }
  // Reads the record, changes it and writes it back whole through the plain store. It can
  // therefore run inside a hook of the wrapper, in the middle of a pass, without adding to the
  // wrapper's counts.
  void edit(const std::function<void(types::RunbookRun&)>& fn, const std::string& id = "run1") {
    types::RunbookRun r = stored(id);
    fn(r);
    ok(S().PutRunbookRun(ctx_, r));
  }
  // A missing run fails the test and gives an empty record. A member lookup on that record then
  // throws from at() instead of reading out of range.
  types::RunbookRun stored(const std::string& id = "run1") {
    auto got = val(S().GetRunbookRun(ctx_, id));
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(types::RunbookRun{});
  }
  // Moves the clock first, so each pass has a time of its own, then hands over the run as stored
  // at that moment. Whatever a hook writes during the pass is newer than this snapshot, which is
  // how the tests stage an operator acting in between.
  Status pass(const std::string& id = "run1") {
    clock_.Advance(5s);
    return advanceRunbook(ctx_, *st_, log_.logger(), stored(id));
  }
  std::vector<types::Job> jobsOf(std::string_view kind) {
    std::vector<types::Job> out;
    for (auto& j : val(S().ListJobs(ctx_))) {
      if (j.kind == kind) out.push_back(std::move(j));
    }
    return out;
  }
  // Expects exactly one job of the kind. With none it returns an empty job and with several the
  // first, so the checks after it still run.
  types::Job only(std::string_view kind) {
    auto jobs = jobsOf(kind);
    EXPECT_EQ(jobs.size(), 1u) << kind;
    return jobs.empty() ? types::Job{} : jobs.front();
  }
  // Stands in for the agent reporting the end of a job. The update carries the time of the fake
  // clock, which OldJobsAreNotOnRecord uses to make a job look older than its run.
  void finish(const std::string& id, const std::string& state = "Succeeded",
              const std::string& message = "") {
    ok(S().UpdateJobState(ctx_, id, state, message));
  }
  const types::RunbookMemberRun member(size_t g, size_t m, const std::string& id = "run1") {
    return stored(id).groups.at(g).members.at(m);
  }
  // The operator's halt, as the REST route writes it.
  void halt(const std::string& id = "run1") {
    edit(
        [&](types::RunbookRun& r) {
          r.state = "Cancelled";
          r.message = "halted by hand";
          r.endedAt = clock_.Now();
          r.updatedAt = clock_.Now();
        },
        id);
  }

  const Context ctx_;
  // Members are destroyed in reverse order: the wrapper goes before the store it refers to, and
  // the store before the factory and the clock it was opened with. Keep this order when adding
  // fields.
  store::contract::FakeClock clock_{kStart};
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::testing::FailingStore> st_;
  ::wendrel::testing::LogCapture log_;
};

// Every TYPED_TEST below runs once for each store type in the list. The fixture is a template, so
// its members have to be reached through "this->".
TYPED_TEST_SUITE(RunbookController, store::contract::BothStores, store::contract::StoreNames);

// Follows one member through failover, re-addressing and health gate, one step per pass. Each step
// is queued only by a pass that runs after the job before it has ended.
TYPED_TEST(RunbookController, PlannedRunFromStartToEnd) {
  auto g = this->group("g1", {"app1"}, types::HealthCheckConfig{.kind = "Heartbeat"});
  auto& m = g.members[0];
  m.network = "SW-DR";
  m.guestNetwork = types::RunbookGuestNetwork{.interfaceAlias = "Ethernet",
                                              .address = "10.9.0.5/24",
                                              .gateway = "10.9.0.1",
                                              .dnsServers = {"10.9.0.2", "10.9.0.3"},
                                              .credentialSecret = "guest"};
  this->putRun("Planned", {g});

  this->ok(this->pass());
  types::Job failover = this->only("VMPlannedFailover");
  // The job goes to h2, the replication target of app1, while primaryHost names h1, where the VM
  // is placed.
  EXPECT_EQ(failover.hostName, "h2");
  EXPECT_EQ(failover.createdBy, "centre");
  EXPECT_EQ(failover.params["vm"], "app1");
  EXPECT_EQ(failover.params["primaryHost"], "h1");
  EXPECT_EQ(failover.params["network"], "SW-DR");
  EXPECT_EQ(failover.params["flip"], "full");
  EXPECT_EQ(failover.params["placeHost"], "h2");
  EXPECT_EQ(failover.params["replEnabled"], "true");
  // Uses contains() because operator[] would insert the missing key and return an empty value.
  EXPECT_FALSE(failover.params.contains("dvport"));
  auto run = this->stored();
  EXPECT_EQ(run.state, "Running");
  EXPECT_EQ(run.message, "g1: 0 of 1 up so far");
  EXPECT_EQ(run.groups[0].members[0].jobId, failover.id);
  EXPECT_EQ(run.groups[0].members[0].sourceHost, "h1");
  EXPECT_EQ(this->log_.count({"level=INFO", "runbook: step", "run=run1", "vm=app1",
                              "kind=VMPlannedFailover", "host=h2", "job=" + failover.id}),
            1u);
  EXPECT_EQ(this->log_.count({"level=INFO", "runbook: run state", "run=run1", "runbook=rb1",
                              "mode=Planned", "state=Running"}),
            1u);

  // Nothing has ended: the run is still written on every pass.
  const int64_t puts = this->st_->Calls("PutRunbookRun");
  this->ok(this->pass());
  EXPECT_EQ(this->st_->Calls("PutRunbookRun"), puts + 1);
  // The clock stands still within a pass, so an equal time proves that this pass wrote the record,
  // even though no step had moved.
  EXPECT_EQ(this->stored().updatedAt, this->clock_.Now());

  this->finish(failover.id);
  this->ok(this->pass());
  const types::Job setIP = this->only("GuestSetIP");
  EXPECT_EQ(setIP.hostName, "h2");
  // The DNS servers are joined with a comma, and the secret named by the member is resolved to a
  // user name and password when the job is queued.
  EXPECT_EQ(setIP.params, (types::JobParams{{"vm", "app1"},
                                            {"interface", "Ethernet"},
                                            {"address", "10.9.0.5/24"},
                                            {"gateway", "10.9.0.1"},
                                            {"dns", "10.9.0.2,10.9.0.3"},
                                            {"guestUser", "admin"},
                                            {"guestPass", "pw"}}));
  EXPECT_EQ(this->member(0, 0).state, "Addressing");

  this->finish(setIP.id);
  // The job is read again because setIP is a copy taken before the end and still holds the
  // credential.
  EXPECT_EQ(this->val(this->S().GetJob(this->ctx_, setIP.id))->params,
            (types::JobParams{{"vm", "app1"},
                              {"interface", "Ethernet"},
                              {"address", "10.9.0.5/24"},
                              {"gateway", "10.9.0.1"},
                              {"dns", "10.9.0.2,10.9.0.3"}}))
      << "the guest credential goes once the job ends";
  this->ok(this->pass());
  const types::Job probe = this->only("VMHealthProbe");
  // app1 has reported no address, so the key is sent empty rather than left out. The expected exit
  // code is sent for a heartbeat check too, although the port is not.
  EXPECT_EQ(probe.params,
            (types::JobParams{
                {"vm", "app1"}, {"check", "Heartbeat"}, {"address", ""}, {"expectExit", "0"}}));
  EXPECT_EQ(this->member(0, 0).state, "Gating");

  this->finish(probe.id);
  this->ok(this->pass());
  run = this->stored();
  EXPECT_EQ(run.groups[0].state, "Done");
  EXPECT_EQ(run.groups[0].message, "all 1 up");
  EXPECT_EQ(run.groups[0].members[0].message, "running on h2 and reporting a heartbeat");
  EXPECT_EQ(run.message, "g1 is up");
  // The group and the run end in separate passes: the one before marked g1 "Done", and this one
  // finds no group left and closes the run.
  this->ok(this->pass());
  run = this->stored();
  EXPECT_EQ(run.state, "Succeeded");
  EXPECT_EQ(run.message, "every group is up");
  EXPECT_EQ(run.endedAt, this->clock_.Now());
}

TYPED_TEST(RunbookController, FailoverParametersByMode) {
  auto unplanned = this->group("g1", {"app1", "app3"});
  // The blanks around the recovery point are deliberate: the value must reach the job untouched,
  // not trimmed.
  unplanned.members[0].recoveryPoint = " rp1 ";
  unplanned.members[0].dvport = "web";
  unplanned.members[1].vlanId = 7;
  unplanned.continueOnMemberFailure = true;
  this->putRun("Unplanned", {unplanned});
  this->ok(this->pass());
  auto jobs = this->jobsOf("VMFailover");
  ASSERT_EQ(jobs.size(), 2u);
  std::map<std::string, types::JobParams> byVM;
  // Keyed by VM so that the checks don't depend on the order in which the store lists the jobs.
  for (const auto& j : jobs) byVM[j.params.at("vm")] = j.params;
  EXPECT_EQ(byVM["app1"]["recoveryPoint"], " rp1 ");
  EXPECT_EQ(byVM["app1"]["dvport"], "web");
  EXPECT_EQ(byVM["app1"]["vlan"], "0");
  // app1 has replication enabled in its spec, yet an unplanned failover sends "false", where the
  // planned one in the test above sends "true". It also names no primary host.
  EXPECT_EQ(byVM["app1"]["replEnabled"], "false");
  EXPECT_FALSE(byVM["app1"].contains("primaryHost"));
  EXPECT_FALSE(byVM["app3"].contains("recoveryPoint"));
  EXPECT_FALSE(byVM["app3"].contains("vlan")) << "a VLAN goes only with a distributed port";

  // run1 is still active here, but pass() advances only the run it is given, so the jobs of the
  // two runs don't mix.
  this->putRun("Test", {this->group("g1", {"app1"})}, "run2");
  this->ok(this->pass("run2"));
  const types::Job ensure = this->only("EnsureTestSwitch");
  EXPECT_EQ(ensure.params, (types::JobParams{{"switch", "ISO"}, {"type", "Private"}}));
  // The test failover waits for the switch: it is queued only after this job has ended, and it
  // then names ISO as its network.
  this->finish(ensure.id);
  this->ok(this->pass("run2"));
  const types::Job test = this->only("VMTestFailover");
  EXPECT_EQ(test.hostName, "h2");
  EXPECT_EQ(test.params, (types::JobParams{{"vm", "app1"}, {"network", "ISO"}}));
}

TYPED_TEST(RunbookController, ProbeParameters) {
  // Stores app1 again with two reported addresses. The first is link-local, so the probe must go
  // to 192.0.2.10.
  this->putVM("app1", true, "169.254.10.1, 192.0.2.10");
  auto g = this->group("g1", {"app1"}, types::HealthCheckConfig{.kind = "TCP", .port = 0});
  this->putRun("Unplanned", {g});
  this->ok(this->pass());
  this->finish(this->only("VMFailover").id);
  this->ok(this->pass());
  EXPECT_EQ(this->only("VMHealthProbe").params,
            (types::JobParams{
                {"vm", "app1"}, {"check", "TCP"}, {"address", "192.0.2.10"}, {"expectExit", "0"}}))
      << "no port for port 0";

  auto script = this->group(
      "g1", {"app3"},
      types::HealthCheckConfig{
          .kind = "Script", .port = 8080, .scriptPath = "C:\\ok.ps1", .expectedExitCode = 3});
  this->putRun("Test", {script}, "run2");
  this->ok(this->pass("run2"));
  this->finish(this->only("EnsureTestSwitch").id);
  this->ok(this->pass("run2"));
  this->finish(this->only("VMTestFailover").id);
  this->ok(this->pass("run2"));
  // The probe of run1 is on record as well, so the right one is picked by its VM name. In a Test
  // run the probe goes to "app3 - Test" and not to app3 itself. If none matches, the job stays
  // empty and the comparison fails.
  types::Job testProbe;
  for (const auto& j : this->jobsOf("VMHealthProbe")) {
    if (j.params.at("vm") == "app3 - Test") testProbe = j;
  }
  EXPECT_EQ(testProbe.params, (types::JobParams{{"vm", "app3 - Test"},
                                                {"check", "Script"},
                                                {"address", ""},
                                                {"port", "8080"},
                                                {"script", "C:\\ok.ps1"},
                                                {"expectExit", "3"}}));
}

TYPED_TEST(RunbookController, MemberProblemsFailTheMember) {
  // app9 is gone before its failover is queued; app1's credential is
  // deleted before its re-addressing.
  auto g = this->group("g1", {"app1", "app9"});
  g.continueOnMemberFailure = true;
  g.members[0].guestNetwork =
      types::RunbookGuestNetwork{.address = "10.9.0.5/24", .credentialSecret = "guest"};
  this->putVM("app9", true);
  this->putRun("Planned", {g});
  // app9 must still exist when the pass observes it, or this path isn't reached. The hook deletes
  // it as the job of app1 is being queued, so it is gone by the time its own action is performed.
  // The pass still returns success.
  this->st_->Before("EnqueueJob", [this] { this->ok(this->S().DeleteVM(this->ctx_, "app9")); });
  this->ok(this->pass());
  EXPECT_EQ(this->member(0, 1).state, "Failed");
  EXPECT_EQ(this->member(0, 1).message, "the centre no longer holds a record of this VM");

  // The failover of app1 is already queued, so the missing credential shows only when the next
  // pass wants to re-address the guest.
  this->ok(this->S().DeleteSecret(this->ctx_, "guest"));
  this->finish(this->member(0, 0).jobId);
  this->ok(this->pass());
  EXPECT_TRUE(this->jobsOf("GuestSetIP").empty());
  const auto m = this->member(0, 0);
  EXPECT_EQ(m.state, "Failed");
  EXPECT_EQ(m.message,
            "the guest booted but could not be re-addressed: credential \"guest\" no longer "
            "exists — set 10.9.0.5/24 inside app1, or fix the credential and run the group "
            "again");
}

TYPED_TEST(RunbookController, GuestCreds) {
  this->ok(this->S().PutSecret(
      this->ctx_,
      types::Secret{.name = "half", .type = "credential", .data = {{"username", "u"}}}));
  struct Case {
    std::string name, error;
  };
  // A blank name counts as no credential set, even though it isn't empty. The "half" secret exists
  // but lacks its password, which must be an error and not an empty password.
  for (const auto& c : std::vector<Case>{
           {"  ", "no guest credential is set on this member"},
           {"nope", "credential \"nope\" no longer exists"},
           {"half", "credential \"half\" has no username and password"},
       }) {
    auto got = guestCreds(this->ctx_, this->S(), c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto good = guestCreds(this->ctx_, this->S(), "guest");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, (std::pair<std::string, std::string>{"admin", "pw"}));
}

TYPED_TEST(RunbookController, RunsNotActiveAreLeftAlone) {
  // Each state also serves as the run's ID, which gives four separate runs. They are stored as
  // "Pending" first and then edited.
  for (const char* state : {"Paused", "Succeeded", "Failed", "Cancelled"}) {
    this->putRun("Planned", {this->group("g1", {"app1"})}, state);
    this->edit([&](types::RunbookRun& r) { r.state = state; }, state);
  }
  runbookPass(this->ctx_, *this->st_, this->log_.logger());
  EXPECT_TRUE(this->val(this->S().ListJobs(this->ctx_)).empty());
  EXPECT_EQ(this->st_->Calls("PutRunbookRun"), 0);
  EXPECT_EQ(this->st_->Calls("GetJob"), 0);
}

TYPED_TEST(RunbookController, ObservationFailuresWriteNothing) {
  auto g = this->group("g1", {"app1"});
  this->putRun("Planned", {g});
  // This first pass queues a job, so the passes below have an ID to look up. Without one, the
  // GetJob failure would have nothing to act on.
  this->ok(this->pass());
  const types::RunbookRun before = this->stored();
  struct Case {
    std::string op, want;
  };
  for (const auto& c : std::vector<Case>{{"GetJob", "list jobs: "}, {"GetVM", "get vm app1: "}}) {
    this->st_->Fail(c.op);
    auto s = this->pass();
    this->st_->Heal();
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith(c.want));
    // The whole encoded record is compared, so even a new updatedAt would show. The clock has
    // moved by five seconds since the earlier state was taken.
    EXPECT_EQ(json::Encode(this->stored()), json::Encode(before));
  }
  // The failures above went back to the caller of advanceRunbook. Going through runbookPass, the
  // same error ends up as a single WARN line instead.
  this->st_->Fail("GetVM");
  runbookPass(this->ctx_, *this->st_, this->log_.logger());
  this->st_->Heal();
  EXPECT_EQ(this->log_.count({"level=WARN", "runbook: advance failed", "run=run1", "runbook=rb1",
                              "get vm app1: "}),
            1u);
  this->st_->Fail("ListRunbookRuns");
  runbookPass(this->ctx_, *this->st_, this->log_.logger());
  EXPECT_EQ(this->log_.count({"level=WARN", "runbook: list runs failed", "err="}), 1u);
}

TYPED_TEST(RunbookController, OldJobsAreNotOnRecord) {
  this->putRun("Planned", {this->group("g1", {"app1"})});
  this->ok(this->pass());
  const std::string id = this->member(0, 0).jobId;
  // The job was last heard of before the run started: lost track of.
  this->clock_.Set(kStart.Add(-1s));
  // The run started at kStart and this update is stamped one second before it. The job therefore
  // counts as not on record, and its member fails although the job itself says "Succeeded".
  this->finish(id);
  this->clock_.Set(kStart.Add(1min));
  this->ok(this->pass());
  EXPECT_EQ(this->member(0, 0).state, "Failed");
  EXPECT_EQ(this->member(0, 0).message, "the centre lost track of this step (job " + id + ")");
}

TYPED_TEST(RunbookController, AQueueFailureIsLoggedAndTheRunStillWritten) {
  this->putRun("Planned", {this->group("g1", {"app1", "app3"})});
  // Refuses only the first queue call, which is the one for app1. The call for app3 in the same
  // pass goes through.
  this->st_->FailOnCall("EnqueueJob", 1);
  this->ok(this->pass());
  EXPECT_EQ(this->log_.count({"level=WARN", "runbook: step failed", "run=run1", "vm=app1",
                              "enqueue VMPlannedFailover for app1: "}),
            1u);
  // A member in this state with no job ID marks a step that was chosen but never queued. The next
  // pass recognises it and asks again.
  EXPECT_EQ(this->member(0, 0).state, "FailingOver");
  EXPECT_TRUE(this->member(0, 0).jobId.empty());
  EXPECT_FALSE(this->member(0, 1).jobId.empty()) << "the next action goes ahead";

  // The next pass asks for the lost step again.
  this->ok(this->pass());
  // One job is from app3 in the first pass and one from app1 now. app3 already has its job ID, so
  // it isn't asked a second time.
  EXPECT_EQ(this->jobsOf("VMPlannedFailover").size(), 2u);
  EXPECT_FALSE(this->member(0, 0).jobId.empty());
}

TYPED_TEST(RunbookController, TeardownEndsAfterAFailedQueue) {
  auto g = this->group("g1", {"app1", "app3"});
  this->putRun("Test", {g});
  this->ok(this->pass());
  for (const auto& j : this->jobsOf("EnsureTestSwitch")) this->finish(j.id);
  this->ok(this->pass());
  for (const auto& j : this->jobsOf("VMTestFailover")) this->finish(j.id);
  this->ok(this->pass());
  EXPECT_EQ(this->stored().message, "g1 is up");
  // The operator ends the test.
  this->edit([](types::RunbookRun& r) {
    // The old state has to be saved before the next line overwrites it. It is "Running" here,
    // which is why the run later ends as "Cancelled".
    r.preTeardownState = r.state;
    r.state = "TearingDown";
    r.message = "ending the test";
  });
  // The second queue call of the teardown pass is the stop for app3, so app1 gets its job and app3
  // is left without one.
  this->st_->FailOnCall("EnqueueJob", 2);
  this->ok(this->pass());
  EXPECT_EQ(this->jobsOf("VMStopTestFailover").size(), 1u);
  EXPECT_EQ(this->member(0, 1).state, "TearingDown");
  EXPECT_TRUE(this->member(0, 1).jobId.empty());

  this->ok(this->pass());
  EXPECT_EQ(this->jobsOf("VMStopTestFailover").size(), 2u) << "asked again";
  for (const auto& j : this->jobsOf("VMStopTestFailover")) this->finish(j.id);
  // Both stop jobs have ended, but no pass has seen that yet. The switch is removed only once the
  // controller knows that every member is down.
  EXPECT_TRUE(this->jobsOf("RemoveTestSwitch").empty());
  this->ok(this->pass());
  const auto run = this->stored();
  EXPECT_EQ(run.state, "Cancelled") << "the test ended before the run finished";
  EXPECT_FALSE(run.testActive);
  const auto removals = this->jobsOf("RemoveTestSwitch");
  // app1 and app3 both fail over to h2, so their shared switch is removed there once and not once
  // per member.
  ASSERT_EQ(removals.size(), 1u) << "once per host";
  EXPECT_EQ(removals[0].hostName, "h2");
  EXPECT_EQ(removals[0].params, (types::JobParams{{"switch", "ISO"}}));
  EXPECT_EQ(removals[0].createdBy, "centre");

  // Nothing further is queued for the run.
  runbookPass(this->ctx_, *this->st_, this->log_.logger());
  // The seven are two switch jobs, two test failovers, two stops and one removal. An eighth would
  // mean the finished run was still being driven.
  EXPECT_EQ(this->val(this->S().ListJobs(this->ctx_)).size(), 7u);
}

TYPED_TEST(RunbookController, AHaltBeforeTheStepsIsNeverLost) {
  this->putRun("Planned",
               {this->group("g1", {"app1"}, types::HealthCheckConfig{.kind = "Heartbeat"})});
  // Gives the member a job ID, so that the next pass calls GetJob and the hook set on it fires.
  this->ok(this->pass());
  this->finish(this->member(0, 0).jobId);
  // This pass would ask for the first probe: halted while it reads its jobs.
  this->st_->Before("GetJob", [this] { this->halt(); });
  this->ok(this->pass());
  const auto run = this->stored();
  EXPECT_EQ(run.state, "Cancelled");
  EXPECT_EQ(run.message, "halted by hand");
  EXPECT_EQ(run.groups[0].members[0].state, "FailingOver") << "nothing of the pass is written";
  EXPECT_TRUE(this->jobsOf("VMHealthProbe").empty());
}

TYPED_TEST(RunbookController, AHaltDuringTheStepsKeepsThem) {
  this->putRun("Planned", {this->group("g1", {"app1", "app3"})});
  // The halt lands while the first step is being queued, after the pass has begun its steps. Both
  // jobs still go out, so their IDs must be kept or nothing in the run would point to them.
  this->st_->Before("EnqueueJob", [this] { this->halt(); });
  this->ok(this->pass());
  const auto run = this->stored();
  EXPECT_EQ(run.state, "Cancelled");
  EXPECT_EQ(run.message, "halted by hand");
  EXPECT_EQ(run.endedAt, this->clock_.Now());
  EXPECT_EQ(run.groups[0].members[0].state, "FailingOver");
  const auto queued = this->jobsOf("VMPlannedFailover");
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& j : queued) {
    // Each job is matched to its member by VM name, as the listing order isn't relied on.
    const size_t at = j.params.at("vm") == "app1" ? 0 : 1;
    EXPECT_EQ(run.groups[0].members[at].jobId, j.id) << "the queued steps are recorded";
  }

  // An end of test likewise keeps its state and what it saved.
  this->putRun("Test", {this->group("g1", {"app1"})}, "run2");
  this->st_->Before("EnqueueJob", [this] {
    this->edit(
        [](types::RunbookRun& r) {
          r.preTeardownState = r.state;
          r.state = "TearingDown";
          r.message = "ending the test";
        },
        "run2");
  });
  this->ok(this->pass("run2"));
  const auto ending = this->stored("run2");
  EXPECT_EQ(ending.state, "TearingDown");
  // When the hook ran, the stored run was still "Pending", because the pass writes its own state
  // only at the end. That saved value must survive the write.
  EXPECT_EQ(ending.preTeardownState, "Pending");
  EXPECT_TRUE(ending.testActive);
  // The member's progress and job ID come from the pass, while the run's state and message come
  // from the operator's record.
  EXPECT_EQ(ending.groups[0].members[0].state, "Preparing");
  EXPECT_FALSE(ending.groups[0].members[0].jobId.empty());
}

TYPED_TEST(RunbookController, ADeletedRunIsNeverWrittenBack) {
  for (const char* op : {"GetJob", "EnqueueJob"}) {
    SCOPED_TRACE(op);
    this->putRun("Planned",
                 {this->group("g1", {"app1"}, types::HealthCheckConfig{.kind = "Heartbeat"})});
    this->ok(this->pass());
    this->finish(this->member(0, 0).jobId);
    this->st_->Before(op, [this] { this->ok(this->S().DeleteRunbookRun(this->ctx_, "run1")); });
    // Counted just before the pass because jobs stay on record when their run is deleted, and both
    // rounds share one store.
    const size_t probes = this->jobsOf("VMHealthProbe").size();
    this->ok(this->pass());
    EXPECT_FALSE(this->val(this->S().GetRunbookRun(this->ctx_, "run1")).has_value());
    // Deleted while the jobs were read, nothing is queued; while queued,
    // the one step goes out but nothing is written.
    EXPECT_EQ(this->jobsOf("VMHealthProbe").size(), probes + (std::string(op) == "GetJob" ? 0 : 1));
  }
}

TYPED_TEST(RunbookController, TheLoopTicks) {
  this->putRun("Planned", {this->group("g1", {"app1"})});
  // The loop runs on a context of its own, so it can be stopped without ending the one the fixture
  // uses. The thread keeps its own copy.
  auto [loopCtx, cancelLoop] = this->ctx_.WithCancel();
  std::thread loop([&, c = loopCtx] { Runbooks(c, *this->st_, this->log_.logger(), 10ms); });
  // Polls the stored run instead of sleeping for a fixed time: up to 500 waits of 10 ms, about
  // five seconds, before the check below fails.
  for (int i = 0; i < 500 && this->stored().state == "Pending"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  cancelLoop.Cancel();
  // The loop must have ended before the fixture's store and log are destroyed, and destroying a
  // thread that is still joinable would terminate the program.
  loop.join();
  EXPECT_EQ(this->stored().state, "Running");
}

}  // namespace
}  // namespace wendrel::controllers
