// The evacuation controller on each store: the world it builds from the
// records and the hosts' reports, the move jobs it queues and where they
// go, how it learns their outcomes, what it writes, and an operator's
// cancel or delete landing in the middle of a tick.
#include "centre/controllers/evacuation_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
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

// The tests' fixed "now": the fake clock starts here and hostEvac uses it as createdAt, so
// startedAt, endedAt and finishedAt can be compared exactly instead of within a tolerance.
const Time kStart = Time::FromUnix(1'800'000'000);

// The full text expected for a VM that no host of source h1 reports. ClusterSourceRunsWhereTheVMIs
// spells out the same sentence with c1 in place of h1, so a change of wording has to be made in
// both.
const std::string kNoHostOnH1 =
    "no host on h1 is reporting this VM, so there is nowhere to run the move from. Its record "
    "says it is here, but no member has it registered — check whether it still exists, and on "
    "which node";

// An empty mode leaves replication unset rather than set to a blank mode, which keeps an ordinary
// VM distinct from one that is reported as a replica copy.
types::ObservedVM seen(std::string name, bool clustered = false, std::string mode = "") {
  types::ObservedVM vm;
  vm.name = std::move(name);
  vm.clustered = clustered;
  if (!mode.empty()) vm.replication = types::VMReplicationStatus{.mode = std::move(mode)};
  return vm;
}

// The processor count of 2 is a marker. A record built from a host's report alone has 0, so a test
// can tell whether the controller kept the stored record or made a bare one.
types::VM vmOn(std::string name, std::string host, std::string cluster = "", bool nested = false) {
  types::VM vm;
  vm.meta.name = std::move(name);
  vm.spec.placement.hostName = std::move(host);
  vm.spec.placement.clusterName = std::move(cluster);
  vm.spec.processorCount = 2;
  vm.spec.nestedVirtualisation = nested;
  return vm;
}

// Membership goes into the desired half of the view and the observed VMs into the status half,
// because the source predicate reads a host's cluster from what was declared for it. Without a
// cluster the desired half is not marked as present.
store::HostView hostView(std::string name, std::vector<types::ObservedVM> vms,
                         std::string cluster = "") {
  store::HostView h;
  h.name = std::move(name);
  h.hasStatus = true;
  h.status.observedVMs = std::move(vms);
  if (!cluster.empty()) {
    h.hasDesired = true;
    h.desired.spec.clusterMembership = types::ClusterMembershipSpec{.clusterName = cluster};
  }
  return h;
}

// A Pending evacuation that has not been ticked yet. Strategy, concurrency and continueOnFailure
// stay at their defaults, and an empty target leaves room for a test to fill in a target cluster
// instead.
types::Evacuation hostEvac(std::string name = "e1", std::string source = "h1",
                           std::string target = "h2") {
  types::Evacuation e;
  e.meta.name = std::move(name);
  e.meta.createdAt = kStart;
  e.spec.sourceHost = std::move(source);
  e.spec.targetHost = std::move(target);
  e.spec.destinationPath = "D:\\VMs";
  e.status.phase = "Pending";
  e.status.message = "waiting to start";
  return e;
}

// Clears both host names first, so that the cluster is the one source set. With an empty target
// cluster the caller has to supply a targetHost.
types::Evacuation clusterEvac(std::string source, std::string target, int64_t concurrency) {
  types::Evacuation e = hostEvac("e1", "", "");
  e.spec.sourceCluster = std::move(source);
  e.spec.targetCluster = std::move(target);
  e.spec.destinationPath = "C:\\ClusterStorage\\Volume1";
  e.spec.concurrency = concurrency;
  return e;
}

// Flattens the entries to "name/state", so that a single ElementsAre checks their number, order
// and state together.
std::vector<std::string> states(const types::Evacuation& e) {
  std::vector<std::string> out;
  for (const auto& vm : e.status.vms) out.push_back(vm.name + "/" + vm.state);
  return out;
}

// --- The world, without a store ---------------------------------------------

TEST(EvacuationControllerWorld, SourcePredicates) {
  // The specs use capitals and the VMs and hosts lower case, so these checks also fix that host
  // and cluster names match regardless of case. A spec with no source at all must match nothing,
  // even a VM that has no cluster.
  types::EvacuationSpec host{.sourceHost = "H1"};
  types::EvacuationSpec cluster{.sourceCluster = "C1"};
  types::EvacuationSpec none;
  EXPECT_TRUE(onEvacSource(vmOn("a", "h1"), host));
  EXPECT_FALSE(onEvacSource(vmOn("a", "h2"), host));
  EXPECT_TRUE(onEvacSource(vmOn("a", "", "c1"), cluster));
  EXPECT_FALSE(onEvacSource(vmOn("a", "h1", "c2"), cluster)) << "the cluster alone decides";
  EXPECT_FALSE(onEvacSource(vmOn("a", "h1"), none));

  // The second check gives h2 a cluster that is itself called h1: a host source is matched by the
  // host's own name, just as a cluster source is matched by membership.
  EXPECT_TRUE(hostIsEvacSource(hostView("h1", {}), host));
  EXPECT_FALSE(hostIsEvacSource(hostView("h2", {}, "h1"), host));
  EXPECT_TRUE(hostIsEvacSource(hostView("n1", {}, "c1"), cluster));
  EXPECT_FALSE(hostIsEvacSource(hostView("c1", {}), cluster)) << "membership, not the name";
  store::HostView declaredElsewhere = hostView("n2", {}, "c2");
  EXPECT_FALSE(hostIsEvacSource(declaredElsewhere, cluster));
  EXPECT_FALSE(hostIsEvacSource(hostView("h1", {}), none));
}

TEST(EvacuationControllerWorld, CandidatesAndReasons) {
  const types::Evacuation e = hostEvac();
  const std::vector<types::VM> vms = {
      vmOn("b", "h1"),    vmOn("a", "H1", "", true),  // nested: skipped whatever the strategy
      vmOn("gone", "h1"),                             // no source host reports it
      vmOn("far", "h9"),                              // not on the source
      vmOn("rep", "h1"),                              // only a replica copy of it is reported
  };
  // "new" has no record but is reported by the source, so it becomes a candidate. "ghost" has no
  // record and is reported as a replica, so it is dropped entirely. The two spellings of the mode
  // show that its case does not matter. "gone" is reported by h9, which does not help, because h9
  // is not a source host.
  const std::vector<store::HostView> hosts = {
      hostView("h1", {seen("a"), seen("b"), seen("new"), seen("clu", true),
                      seen("rep", false, "REPLICA"), seen("ghost", false, "replica")}),
      hostView("h9", {seen("gone"), seen("other")}),
  };
  // Four records sit on h1 (b, a, gone, rep) and one report adds "new", which makes five
  // candidates. Three of them are unmovable, leaving b and new to be moved. Unmovable VMs remain
  // candidates so that each can get a Skipped entry with its reason.
  const EvacWorldBuild w = buildEvacWorld(vms, hosts, e);
  EXPECT_THAT(w.world.candidates, ElementsAre("b", "a", "gone", "rep", "new"))
      << "records in list order, then reports; a clustered VM is not taken from a host source";
  EXPECT_EQ(w.world.unmovable.size(), 3u);
  EXPECT_EQ(w.world.unmovable.at("a"), std::string(kCannotLiveMigrate));
  EXPECT_EQ(w.world.unmovable.at("gone"), kNoHostOnH1);
  EXPECT_EQ(w.world.unmovable.at("rep"), kNoHostOnH1) << "a replica copy is no report";
  EXPECT_EQ(w.records.at("b").spec.processorCount, 2) << "the stored record";
  EXPECT_EQ(w.records.at("a").spec.placement.hostName, "h1") << "the host as it reports";
  EXPECT_EQ(w.records.at("new").spec.placement.hostName, "h1");
  EXPECT_EQ(w.records.at("new").spec.processorCount, 0) << "only a name and a host";
  EXPECT_FALSE(w.records.contains("ghost"));

  // Copying does not rescue a nested VM: the reason is the same as under the default strategy.
  types::Evacuation copy = e;
  copy.spec.strategy = "copy";
  EXPECT_EQ(buildEvacWorld(vms, hosts, copy).world.unmovable.at("a"),
            std::string(kCannotLiveMigrate));
}

TEST(EvacuationControllerWorld, ClusterSourceAndWantedNames) {
  types::Evacuation e = clusterEvac("c1", "c2", 0);
  const std::vector<types::VM> vms = {vmOn("x", "", "C1"), vmOn("y", "", "c1")};
  // x is reported by both members, which sets up the tie checked below. q is on the target cluster
  // and must not be picked up.
  const std::vector<store::HostView> hosts = {
      hostView("n1", {seen("x", true), seen("solo"), seen("z", true)}, "c1"),
      hostView("n2", {seen("x", true), seen("y", true)}, "c1"),
      hostView("n3", {seen("q", true)}, "c2"),
  };
  EvacWorldBuild w = buildEvacWorld(vms, hosts, e);
  EXPECT_THAT(w.world.candidates, ElementsAre("x", "y", "z"))
      << "an unclustered VM is not taken from a cluster source";
  // n2 comes after n1 in the list, so it overwrites n1 as the host that will run x's move. The
  // cluster name is kept as the record spells it, C1, although the evacuation says c1.
  EXPECT_EQ(w.records.at("x").spec.placement.hostName, "n2") << "the last reporting host wins";
  EXPECT_EQ(w.records.at("x").spec.placement.clusterName, "C1");
  EXPECT_EQ(w.records.at("z").spec.placement.hostName, "n1");
  EXPECT_TRUE(w.world.unmovable.empty());

  // "Z" does not select z, unlike host and cluster names, where case is ignored. A wanted name
  // that matches no candidate is dropped without an entry in the world.
  e.spec.vms = {"y", "Z"};
  w = buildEvacWorld(vms, hosts, e);
  EXPECT_THAT(w.world.candidates, ElementsAre("y")) << "names compare exactly";
}

TEST(EvacuationControllerWorld, JobWindow) {
  // The window is how far back the controller looks for job outcomes: since the start of the
  // evacuation plus 60 s of slack, but at most 36 h plus that slack. A start 2 h ago gives 2 h 1
  // min, and a start 40 h ago gives 36 h 1 min, the same as no start at all.
  const Time now = kStart;
  types::EvacuationStatus s;
  EXPECT_EQ(evacJobWindowStart(s, now), now.Add(-36h - 60s)) << "unset";
  s.startedAt = now.Add(-2h);
  EXPECT_EQ(evacJobWindowStart(s, now), now.Add(-2h - 60s));
  s.startedAt = now.Add(-40h);
  EXPECT_EQ(evacJobWindowStart(s, now), now.Add(-36h - 60s)) << "capped";

  EXPECT_FALSE(evacAwaitsJobs(s));
  // Both conditions are needed before there is an outcome to wait for: the state is Moving and a
  // job id is recorded. Each of these two entries meets just one of them.
  s.vms = {{.name = "a", .state = "Moving"}, {.name = "b", .state = "Moved", .jobId = "j"}};
  EXPECT_FALSE(evacAwaitsJobs(s)) << "a move without a job, and a finished one";
  s.vms.push_back({.name = "c", .state = "Moving", .jobId = "j2"});
  EXPECT_TRUE(evacAwaitsJobs(s));
}

// --- The controller on each store --------------------------------------------

template <class Factory>
class EvacuationController : public ::testing::Test {
 protected:
  // The early return matters because the next line dereferences store_. The wrapper sits on the
  // same store, so the controller's calls can be failed, counted or interrupted while the test
  // still sees the same data.
  void SetUp() override {
    store::contract::OpenForCase(factory_, clock_.AsFunction(), store_);
    if (!store_) return;
    st_ = std::make_unique<store::testing::FailingStore>(*store_);
  }

  // Direct access, past the failing wrapper. Setup and checks made through it are neither counted
  // by Calls() nor hit by an injected failure.
  store::Store& S() { return *store_; }

  template <class T>
  T val(Result<T> r) {
    // A failed expectation does not stop the test, so a default value is returned and the caller
    // can go on. error() is reached only on failure, as gtest evaluates the streamed text only
    // then.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : T{};
  }
  void ok(const Status& s) { EXPECT_TRUE(s.has_value()) << s.error().message(); }

  // Writes what is declared for the host. What the host observes is written apart from it, by
  // report(), so a host can exist here without having reported anything, as h2 and h3 do in
  // hostFleet.
  void putHost(const std::string& name, const std::string& cluster = "") {
    types::Host h;
    h.meta.name = name;
    if (!cluster.empty()) h.spec.clusterMembership = types::ClusterMembershipSpec{cluster};
    val(S().PutDesiredHost(ctx_, h));
  }
  // The list stands for everything the host sees now. Calling this again without a VM is how a
  // test makes that VM disappear from the host.
  void report(const std::string& host, std::vector<types::ObservedVM> vms) {
    types::HostStatus s;
    s.phase = "Ready";
    s.observedVMs = std::move(vms);
    ok(S().PutStatus(ctx_, host, s));
  }
  void putCluster(const std::string& name, std::vector<std::string> members) {
    types::Cluster c;
    c.meta.name = name;
    c.spec.members = std::move(members);
    val(S().PutCluster(ctx_, c));
  }
  void putVM(const types::VM& vm) { val(S().PutVM(ctx_, vm)); }
  void putEvac(const types::Evacuation& e) { ok(S().PutEvacuation(ctx_, e)); }
  // Reads the store directly, so it works while a failure is injected. A missing evacuation is
  // recorded as a test failure and yields a default one.
  types::Evacuation stored(const std::string& name = "e1") {
    auto got = val(S().GetEvacuation(ctx_, name));
    EXPECT_TRUE(got.has_value()) << name;
    return got.value_or(types::Evacuation{});
  }
  // One step of the controller, through the failing wrapper. The evacuation is read before the
  // step begins, so anything a Before hook changes happens behind the back of the copy the
  // controller holds. The cancel and delete tests depend on that.
  Status tick(const std::string& name = "e1") {
    return advanceEvacuation(ctx_, *st_, log_.logger(), stored(name));
  }
  // Looks for both kinds of move job, so an empty result means that nothing at all was queued for
  // the VM. The jobs are local copies, so operator[] adding an empty "vm" to one that lacks it
  // does not touch the store.
  std::vector<types::Job> movesOf(const std::string& vm) {
    std::vector<types::Job> out;
    for (auto& j : val(S().ListJobs(ctx_))) {
      if ((j.kind == "MigrateVM" || j.kind == "CopyVM") && j.params["vm"] == vm) {
        out.push_back(std::move(j));
      }
    }
    return out;
  }
  // Also asserts that there is exactly one job, which catches a second move queued for the same
  // VM. With none it returns a blank job, so the caller does not read past an empty list.
  types::Job onlyMove(const std::string& vm) {
    auto jobs = movesOf(vm);
    EXPECT_EQ(jobs.size(), 1u) << vm;
    return jobs.empty() ? types::Job{} : jobs.front();
  }
  // Plays the host's part by recording how a job went. The state is passed on as it is, so tests
  // can also send one that does not end the job. Set the clock first where the time of the update
  // matters.
  void finish(const std::string& jobId, const std::string& state, const std::string& msg = "") {
    ok(S().UpdateJobState(ctx_, jobId, state, msg));
  }
  types::EvacuationVM entry(const std::string& vm, const std::string& evac = "e1") {
    // The loop runs over a member of the temporary that stored() returns. The language keeps the
    // whole temporary alive for the loop, and the entry is returned by value.
    for (const auto& e : stored(evac).status.vms) {
      if (e.name == vm) return e;
    }
    ADD_FAILURE() << "no entry " << vm;
    return {};
  }
  // The operator's cancel, as the REST route writes it.
  void cancel(const std::string& name = "e1") {
    // Starts from the evacuation as stored at this moment, so entries already written are kept. It
    // writes past the wrapper, and so does not add to the PutEvacuation count that
    // ACancelBeforeTheMovesIsNeverLost expects to be 0.
    types::Evacuation e = stored(name);
    e.status.phase = "Cancelled";
    e.status.message = "cancelled by hand";
    e.status.cancelledBy = "alice";
    e.status.cancelledAt = clock_.Now();
    e.status.finishedAt = clock_.Now();
    ok(S().PutEvacuation(ctx_, e));
  }

  // h1 (vm1, vm2 and nested vm3 placed there and reported), h2 and h3.
  void hostFleet() {
    // h2 and h3 are declared but report nothing. vm3 is the one that gets skipped, which gives
    // most host tests a finished entry from their first tick.
    for (const char* h : {"h1", "h2", "h3"}) putHost(h);
    putVM(vmOn("vm1", "h1"));
    putVM(vmOn("vm2", "h1"));
    putVM(vmOn("vm3", "h1", "", true));
    report("h1", {seen("vm1"), seen("vm2"), seen("vm3")});
  }

  const Context ctx_;
  // Declared ahead of the factory and the store because the store is opened with a function taken
  // from this clock. Members are destroyed in reverse order, so the clock is still there when the
  // store goes.
  store::contract::FakeClock clock_{kStart};
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<store::Store> store_;
  // Holds a reference to *store_, so it must stay below store_ in order to be destroyed before it.
  std::unique_ptr<store::testing::FailingStore> st_;
  ::wendrel::testing::LogCapture log_;
};

// Runs every TYPED_TEST below once per store. The fixture is a template base of each test, so its
// members have to be reached through this->.
TYPED_TEST_SUITE(EvacuationController, store::contract::BothStores, store::contract::StoreNames);

// Follows one evacuation through three ticks: one that starts the moves, one where no job has
// ended, and one that takes in the outcomes and finishes.
TYPED_TEST(EvacuationController, HostToHostFromStartToDone) {
  this->hostFleet();
  types::Evacuation e = hostEvac();
  // Two slots let vm1 and vm2 start on the same tick. vm3 is skipped and takes up neither.
  e.spec.concurrency = 2;
  this->putEvac(e);

  this->ok(this->tick());
  auto got = this->stored();
  EXPECT_EQ(got.status.phase, "Moving");
  EXPECT_EQ(got.status.startedAt, kStart);
  EXPECT_THAT(states(got), ElementsAre("vm1/Moving", "vm2/Moving", "vm3/Skipped"));
  EXPECT_EQ(this->entry("vm3").message, std::string(kCannotLiveMigrate));
  // The one already done is vm3: a skipped VM counts towards the progress.
  EXPECT_EQ(got.status.message, "moving h1 to h2 — 1 of 3 done");
  const types::Job j1 = this->onlyMove("vm1");
  EXPECT_EQ(j1.kind, "MigrateVM");
  EXPECT_EQ(j1.hostName, "h1");
  EXPECT_EQ(j1.createdBy, "evacuation/e1");
  // Compares the whole map, so an extra key fails too. A move from host to host with no network
  // map carries no sourceCluster, targetCluster or networkMap.
  EXPECT_EQ(j1.params,
            (types::JobParams{{"vm", "vm1"}, {"destHost", "h2"}, {"destPath", "D:\\VMs"}}));
  EXPECT_EQ(this->entry("vm1").jobId, j1.id);
  EXPECT_EQ(this->entry("vm1").node, "h2");
  EXPECT_EQ(this->log_.count({"level=INFO", "evacuation: moving", "evacuation=e1", "vm=vm1",
                              "job=" + j1.id, "to=h2"}),
            1u);

  // Nothing has ended: nothing changes, nothing is written.
  this->clock_.Advance(15s);
  // Compares the count with the one just before the tick, since the first tick has already
  // written. An idle tick must leave the stored evacuation alone.
  const int64_t puts = this->st_->Calls("PutEvacuation");
  this->ok(this->tick());
  EXPECT_EQ(this->st_->Calls("PutEvacuation"), puts);
  EXPECT_EQ(this->movesOf("vm1").size(), 1u);

  this->finish(j1.id, "Succeeded", "moved");
  this->finish(this->onlyMove("vm2").id, "Succeeded");
  this->clock_.Advance(15s);
  this->ok(this->tick());
  got = this->stored();
  EXPECT_EQ(got.status.phase, "Done");
  EXPECT_EQ(got.status.finishedAt, this->clock_.Now());
  EXPECT_EQ(got.status.message,
            "moved 2 VM(s) from h1 to h2. 1 could not be live migrated and are still on h1");
  EXPECT_THAT(states(got), ElementsAre("vm1/Moved", "vm2/Moved", "vm3/Skipped"));
  // The placement follows the VM on the very tick that ends the evacuation.
  for (const char* vm : {"vm1", "vm2"}) {
    auto rec = this->val(this->S().GetVM(this->ctx_, vm));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->spec.placement.hostName, "h2");
    // hostFleet's put made generation 1 and the placement rewrite made 2. A needless second write
    // would show up here as 3.
    EXPECT_EQ(rec->meta.generation, 2);
  }
  EXPECT_EQ(this->val(this->S().GetVM(this->ctx_, "vm3"))->spec.placement.hostName, "h1");
}

// The node is picked by position among the target's members, counted from the number of entries.
// With four entries and members a and b, the starts of one tick land on (0+4), (1+4) and (2+4) mod
// 2, which is 0, 1, 0, or a, b, a.
TYPED_TEST(EvacuationController, TargetNodeFollowsTheEntryCount) {
  struct Case {
    int64_t concurrency;
    std::vector<std::string> firstTick;  // destination of each VM started on the first tick
  };
  this->putHost("h1");
  this->putCluster("c2", {"a", "b"});
  // All twelve VMs are collected and reported in one go, because a report per case would replace
  // the one before it. Each evacuation then names its own four in spec.vms.
  std::vector<types::ObservedVM> reported;
  const std::vector<Case> cases = {{1, {"a"}}, {2, {"a", "b"}}, {3, {"a", "b", "a"}}};
  for (const auto& c : cases) {
    for (int i = 1; i <= 4; ++i) {
      const std::string vm = "c" + std::to_string(c.concurrency) + "v" + std::to_string(i);
      this->putVM(vmOn(vm, "h1"));
      reported.push_back(seen(vm));
    }
  }
  this->report("h1", reported);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    const std::string evac = "e" + std::to_string(c.concurrency);
    std::vector<std::string> names;
    for (int i = 1; i <= 4; ++i) {
      names.push_back("c" + std::to_string(c.concurrency) + "v" + std::to_string(i));
    }
    types::Evacuation e = hostEvac(evac, "h1", "");
    e.spec.targetCluster = "c2";
    e.spec.concurrency = c.concurrency;
    e.spec.vms = names;
    this->putEvac(e);

    this->ok(this->tick(evac));
    for (size_t i = 0; i < c.firstTick.size(); ++i) {
      const types::Job j = this->onlyMove(names[i]);
      EXPECT_EQ(j.params.at("destHost"), c.firstTick[i]) << names[i];
      EXPECT_EQ(j.params.at("targetCluster"), "c2");
      EXPECT_EQ(this->entry(names[i], evac).node, c.firstTick[i]);
    }
    // The first VM beyond the limit must have no job. The index is in range because at most three
    // of the four names start on the first tick.
    EXPECT_TRUE(this->movesOf(names[c.firstTick.size()]).empty());

    // Ending one move frees the only slot for the next VM. The position is worked out afresh each
    // time, so the moves do not alternate between a and b.
    if (c.concurrency == 1) {
      // One at a time, every VM goes to position (0 + 4) mod 2.
      for (size_t i = 0; i + 1 < names.size(); ++i) {
        this->finish(this->onlyMove(names[i]).id, "Succeeded");
        this->clock_.Advance(15s);
        this->ok(this->tick(evac));
        EXPECT_EQ(this->onlyMove(names[i + 1]).params["destHost"], "a") << names[i + 1];
      }
    }
  }
}

TYPED_TEST(EvacuationController, ClusterSourceRunsWhereTheVMIs) {
  this->putHost("n1", "c1");
  this->putHost("n2", "c1");
  this->putCluster("c1", {"n1", "n2"});
  this->putHost("t1");
  this->putVM(vmOn("x", "", "c1"));
  this->putVM(vmOn("y", "", "c1"));
  // Neither of n1's VMs may be moved: solo is not clustered, and rep is a replica copy. That
  // leaves n2 as the node with something to move, although n1 is the first member.
  this->report("n1", {seen("solo"), seen("rep", true, "Replica")});
  this->report("n2", {seen("x", true), seen("orphan", true)});
  // A cluster source with a single host as target. The five slots are more than the VMs need, so y
  // is held back by its missing report and not by the limit.
  types::Evacuation e = clusterEvac("c1", "", 5);
  e.spec.targetHost = "t1";
  this->putEvac(e);

  this->ok(this->tick());
  EXPECT_THAT(states(this->stored()), ElementsAre("x/Moving", "y/Skipped", "orphan/Moving"));
  EXPECT_EQ(this->entry("y").message,
            "no host on c1 is reporting this VM, so there is nowhere to run the move from. Its "
            "record says it is here, but no member has it registered — check whether it still "
            "exists, and on which node");
  EXPECT_EQ(this->onlyMove("x").hostName, "n2") << "the node reporting it, not the first member";
  const types::Job orphan = this->onlyMove("orphan");
  EXPECT_EQ(orphan.hostName, "n2");
  // The VM has no record, so all of this comes from the report and the evacuation. sourceCluster
  // is present because the source is a cluster, and targetCluster is absent because the target is
  // a host.
  EXPECT_EQ(orphan.params, (types::JobParams{{"vm", "orphan"},
                                             {"destHost", "t1"},
                                             {"destPath", "C:\\ClusterStorage\\Volume1"},
                                             {"sourceCluster", "c1"}}));
  EXPECT_TRUE(this->movesOf("rep").empty());
  EXPECT_TRUE(this->movesOf("solo").empty());
}

TYPED_TEST(EvacuationController, OnlyTheNamedVMsAndCopies) {
  this->hostFleet();
  types::Evacuation e = hostEvac();
  e.spec.vms = {"vm2", "vm3"};
  e.spec.strategy = "copy";
  // Four slots would have room for vm1 as well, so its absence below is due to the list of names
  // and not to the limit.
  e.spec.concurrency = 4;
  this->putEvac(e);
  this->ok(this->tick());
  EXPECT_THAT(states(this->stored()), ElementsAre("vm2/Moving", "vm3/Skipped"));
  EXPECT_EQ(this->onlyMove("vm2").kind, "CopyVM");
  EXPECT_TRUE(this->movesOf("vm1").empty());
}

TYPED_TEST(EvacuationController, JobOutcomesWithinTheWindow) {
  this->hostFleet();
  // Began 40 h ago; its move's job was last heard of 37 h ago, and another
  // 35 h ago.
  types::Evacuation e = hostEvac();
  e.spec.vms = {"vm1", "vm2"};
  e.spec.concurrency = 2;
  e.spec.continueOnFailure = true;
  this->putEvac(e);
  // The clock goes back before the first tick so that startedAt is 40 h before kStart. That is
  // older than the cap, so the window reaches back 36 h 1 min and not to the start of the
  // evacuation.
  this->clock_.Set(kStart.Add(-40h));
  this->ok(this->tick());
  const types::Job j1 = this->onlyMove("vm1");
  const types::Job j2 = this->onlyMove("vm2");
  this->clock_.Set(kStart.Add(-37h));
  this->finish(j1.id, "Succeeded");
  this->clock_.Set(kStart.Add(-35h));
  this->finish(j2.id, "Failed", "the destination refused it");

  this->clock_.Set(kStart);
  this->ok(this->tick());
  // vm1's job was last updated 37 h ago, outside the window, so its success goes unseen and it
  // stays Moving. vm2's, at 35 h, is inside.
  EXPECT_THAT(states(this->stored()), ElementsAre("vm1/Moving", "vm2/Failed"));
  EXPECT_EQ(this->entry("vm2").message, "the destination refused it");
  // The end time is that of the tick which learned the outcome, not that of the job's update 35 h
  // earlier.
  EXPECT_EQ(this->entry("vm2").endedAt, kStart);

  // A store that cannot read a job gives no outcomes at all this tick.
  this->clock_.Set(kStart.Add(-36h - 30s));
  this->finish(j1.id, "Succeeded");  // now inside the window
  this->clock_.Set(kStart);
  // The tick still succeeds: a job that cannot be read leaves the entry as it was, and the next
  // tick learns the outcome.
  this->st_->FailOnCall("GetJob", 1);
  this->ok(this->tick());
  EXPECT_EQ(this->entry("vm1").state, "Moving");
  EXPECT_TRUE(this->log_.matching("GetJob").empty()) << "not logged";
  this->ok(this->tick());
  EXPECT_EQ(this->entry("vm1").state, "Moved");
}

TYPED_TEST(EvacuationController, UnfinishedJobStatesKeepMoving) {
  this->hostFleet();
  types::Evacuation e = hostEvac();
  e.spec.vms = {"vm1"};
  this->putEvac(e);
  this->ok(this->tick());
  const types::Job j = this->onlyMove("vm1");
  // Lower-case "succeeded" is among them because states are compared exactly, so it does not end
  // the move.
  for (const char* state : {"Running", "succeeded", "Pending"}) {
    this->finish(j.id, state, "x");
    this->ok(this->tick());
    EXPECT_EQ(this->entry("vm1").state, "Moving") << state;
  }
  // A cancelled job counts as a failed move and passes on its message. As this is the only VM, the
  // evacuation ends Failed on the same tick.
  this->finish(j.id, "Cancelled", "stopped by hand");
  this->ok(this->tick());
  EXPECT_EQ(this->entry("vm1").state, "Failed");
  EXPECT_EQ(this->entry("vm1").message, "stopped by hand");
  EXPECT_EQ(this->stored().status.phase, "Failed");
}

TYPED_TEST(EvacuationController, FailuresThatWriteNothing) {
  this->hostFleet();
  // evac builds the evacuation for the case. An empty failOp means that no store call fails and
  // the error comes from the records themselves. want is a prefix, because the store's own error
  // text follows it in the read failures.
  struct Case {
    std::string name;
    std::function<types::Evacuation()> evac;
    std::string failOp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"list vms", [] { return hostEvac(); }, "ListVMs", "list vms: "},
      {"list hosts", [] { return hostEvac(); }, "ListHosts", "list hosts: "},
      {"read source cluster", [] { return clusterEvac("c1", "c2", 0); }, "GetCluster",
       "read source cluster c1: "},
      {"no source cluster", [] { return clusterEvac("c9", "c2", 0); }, "",
       "source cluster c9 has no members on record, so there is no host to run the moves on"},
      {"memberless source", [] { return clusterEvac("empty", "c2", 0); }, "",
       "source cluster empty has no members on record, so there is no host to run the moves on"},
      {"no target cluster",
       [] {
         types::Evacuation e = hostEvac("e1", "h1", "");
         e.spec.targetCluster = "c9";
         return e;
       },
       "", "target cluster c9 has no members on record, so there is nowhere to send the VMs"},
      {"read target cluster",
       [] {
         types::Evacuation e = hostEvac("e1", "h1", "");
         e.spec.targetCluster = "c2";
         return e;
       },
       "GetCluster", "read target cluster c2: "},
  };
  this->putCluster("c1", {"h1"});
  this->putCluster("c2", {"h2"});
  this->putCluster("empty", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is stored under the name e1, so this put also resets the evacuation to Pending for
    // the next round.
    this->putEvac(c.evac());
    if (!c.failOp.empty()) this->st_->Fail(c.failOp);
    auto s = this->tick();
    // Healed before the assertions, so that no injected failure carries over into the next case.
    this->st_->Heal();
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith(c.want));
    // Failing before any move leaves the evacuation Pending with no entries and no job, so a later
    // tick can simply try again.
    const auto got = this->stored();
    EXPECT_EQ(got.status.phase, "Pending");
    EXPECT_TRUE(got.status.vms.empty());
    EXPECT_TRUE(this->movesOf("vm1").empty());
  }
}

TYPED_TEST(EvacuationController, AQueueFailureFailsThatVM) {
  this->hostFleet();
  types::Evacuation e = hostEvac();
  e.spec.concurrency = 2;
  this->putEvac(e);
  // Entries are started in order, so the first enqueue is the one for vm1.
  this->st_->FailOnCall("EnqueueJob", 1);
  this->ok(this->tick());
  const auto vm1 = this->entry("vm1");
  EXPECT_EQ(vm1.state, "Failed");
  EXPECT_THAT(vm1.message, StartsWith("the move could not be started: "));
  EXPECT_THAT(vm1.message, HasSubstr("EnqueueJob"));
  EXPECT_EQ(vm1.endedAt, kStart);
  EXPECT_TRUE(vm1.jobId.empty());
  EXPECT_EQ(this->log_.count(
                {"level=WARN", "evacuation: enqueue failed", "evacuation=e1", "vm=vm1", "err="}),
            1u);
  EXPECT_EQ(this->entry("vm2").state, "Moving") << "the other start goes ahead";
  EXPECT_FALSE(this->entry("vm2").jobId.empty());

  // Without continueOnFailure nothing further starts, and it ends Failed
  // once vm2's move has ended.
  this->finish(this->onlyMove("vm2").id, "Succeeded");
  this->ok(this->tick());
  const auto got = this->stored();
  EXPECT_EQ(got.status.phase, "Failed");
  EXPECT_THAT(got.status.message, StartsWith("stopped after vm1 (the move could not be started: "));
}

TYPED_TEST(EvacuationController, SettlesEveryMovedEntryOnEveryTick) {
  this->hostFleet();
  this->putVM(vmOn("vm4", "h1"));
  this->report("h1", {seen("vm1"), seen("vm2"), seen("vm4")});
  types::Evacuation e = hostEvac();
  e.spec.vms = {"vm1", "vm2", "vm4"};
  // Two slots for three VMs: vm4 starts on the second tick and keeps the evacuation going, which
  // gives the failed rewrite of vm1 a third tick to be retried on.
  e.spec.concurrency = 2;
  this->putEvac(e);
  this->ok(this->tick());
  this->finish(this->onlyMove("vm1").id, "Succeeded");
  this->finish(this->onlyMove("vm2").id, "Succeeded");
  // The first rewrite fails: logged, and the tick goes on.
  this->st_->FailOnCall("PutVM", 1);
  this->ok(this->tick());
  EXPECT_EQ(this->log_.count({"level=WARN", "evacuation: could not rewrite placement",
                              "evacuation=e1", "vm=vm1", "err="}),
            1u);
  EXPECT_EQ(this->val(this->S().GetVM(this->ctx_, "vm1"))->spec.placement.hostName, "h1");
  EXPECT_EQ(this->val(this->S().GetVM(this->ctx_, "vm2"))->spec.placement.hostName, "h2");
  EXPECT_EQ(this->entry("vm4").state, "Moving");

  // The next tick retries it, and leaves the matching vm2 alone.
  this->ok(this->tick());
  EXPECT_EQ(this->val(this->S().GetVM(this->ctx_, "vm1"))->spec.placement.hostName, "h2");
  // Still 2, so the third tick did not write vm2 again: settleEvacPlacement returns before PutVM
  // when the record already matches.
  EXPECT_EQ(this->val(this->S().GetVM(this->ctx_, "vm2"))->meta.generation, 2);
}

TYPED_TEST(EvacuationController, ADepartedVMIsSkipped) {
  this->hostFleet();
  types::Evacuation e = hostEvac();
  e.spec.vms = {"vm1", "vm2"};
  this->putEvac(e);
  this->ok(this->tick());
  EXPECT_THAT(states(this->stored()), ElementsAre("vm1/Moving", "vm2/Pending"));
  // vm2 leaves the source before its turn comes.
  this->putVM(vmOn("vm2", "h3"));
  this->report("h1", {seen("vm1")});
  this->finish(this->onlyMove("vm1").id, "Succeeded");
  this->ok(this->tick());
  const auto vm2 = this->entry("vm2");
  EXPECT_EQ(vm2.state, "Skipped");
  EXPECT_EQ(vm2.message, "no longer on h1, so there is nothing to move");
  EXPECT_EQ(vm2.endedAt, kStart);
  EXPECT_TRUE(this->movesOf("vm2").empty());
  // Skipping vm2 is all that this tick does with it. The next one finds no entry left to run and
  // closes the evacuation.
  EXPECT_EQ(this->stored().status.phase, "Moving") << "not failed";
  this->ok(this->tick());
  EXPECT_EQ(this->stored().status.phase, "Done");
  EXPECT_EQ(this->stored().status.message,
            "moved 1 VM(s) from h1 to h2. 1 could not be live migrated and are still on h1");
}

TYPED_TEST(EvacuationController, ACancelBeforeTheMovesIsNeverLost) {
  this->hostFleet();
  this->putEvac(hostEvac());
  // The cancel lands after the controller was handed its Pending copy and before it has queued
  // anything. It has to look at the stored evacuation again before the first move, or it would
  // start moves for a cancelled evacuation.
  this->st_->Before("ListHosts", [this] { this->cancel(); });
  this->ok(this->tick());
  const auto got = this->stored();
  EXPECT_EQ(got.status.phase, "Cancelled");
  EXPECT_EQ(got.status.message, "cancelled by hand");
  EXPECT_TRUE(got.status.vms.empty());
  EXPECT_TRUE(this->movesOf("vm1").empty());
  EXPECT_EQ(this->st_->Calls("PutEvacuation"), 0);
}

TYPED_TEST(EvacuationController, ACancelDuringTheMovesKeepsThem) {
  this->hostFleet();
  this->putEvac(hostEvac());
  // Here the cancel comes too late to stop vm1's job. The final write must combine both sides: the
  // operator's phase, message and times, and the tick's entries. Without the entries, the job id
  // of a move already under way would be lost.
  this->st_->Before("EnqueueJob", [this] { this->cancel(); });
  this->ok(this->tick());
  const auto got = this->stored();
  EXPECT_EQ(got.status.phase, "Cancelled");
  EXPECT_EQ(got.status.message, "cancelled by hand");
  EXPECT_EQ(got.status.cancelledBy, "alice");
  EXPECT_EQ(got.status.cancelledAt, kStart);
  EXPECT_EQ(got.status.finishedAt, kStart);
  EXPECT_THAT(states(got), ElementsAre("vm1/Moving", "vm2/Pending", "vm3/Skipped"));
  EXPECT_EQ(this->entry("vm1").jobId, this->onlyMove("vm1").id);

  // A cancelled evacuation is not advanced again.
  this->log_.clear();
  // Encoding both sides as JSON compares the whole evacuation, so any field the pass changed would
  // show.
  evacuationPass(this->ctx_, *this->st_, this->log_.logger());
  EXPECT_EQ(json::Encode(this->stored()), json::Encode(got));
}

TYPED_TEST(EvacuationController, ADeleteDuringTheTickWritesNothing) {
  this->hostFleet();
  this->putEvac(hostEvac());
  // The job is queued all the same, but the write at the end of the tick must not bring the
  // deleted evacuation back.
  this->st_->Before("EnqueueJob",
                    [this] { this->ok(this->S().DeleteEvacuation(this->ctx_, "e1")); });
  this->ok(this->tick());
  EXPECT_FALSE(this->val(this->S().GetEvacuation(this->ctx_, "e1")).has_value());

  this->putEvac(hostEvac("e2"));
  // Deleted earlier this time, while the world is being read, so no job may be queued either. The
  // count of one move for vm1 below is what proves it.
  this->st_->Before("ListVMs", [this] { this->ok(this->S().DeleteEvacuation(this->ctx_, "e2")); });
  this->ok(advanceEvacuation(this->ctx_, *this->st_, this->log_.logger(), hostEvac("e2")));
  EXPECT_FALSE(this->val(this->S().GetEvacuation(this->ctx_, "e2")).has_value());
  EXPECT_EQ(this->movesOf("vm1").size(), 1u) << "only e1's move, queued before its delete";
}

TYPED_TEST(EvacuationController, ThePassSkipsFinishedAndLogsFailures) {
  this->hostFleet();
  types::Evacuation done = hostEvac("done");
  done.status.phase = "Done";
  this->putEvac(done);
  // Its source cluster c9 is not in the store, so advancing it returns an error. e1 must still be
  // advanced in the same pass.
  types::Evacuation broken = clusterEvac("c9", "", 0);
  broken.meta.name = "broken";
  broken.spec.targetHost = "h2";
  this->putEvac(broken);
  this->putEvac(hostEvac("e1"));

  evacuationPass(this->ctx_, *this->st_, this->log_.logger());
  EXPECT_EQ(json::Encode(this->stored("done")), json::Encode(done));
  EXPECT_EQ(this->stored("e1").status.phase, "Moving");
  EXPECT_EQ(this->log_.count({"level=WARN", "evacuation: advance failed", "evacuation=broken",
                              "source cluster c9 has no members on record"}),
            1u);

  // The pass returns no status to check, so a failed listing is looked for in the log.
  this->st_->Fail("ListEvacuations");
  evacuationPass(this->ctx_, *this->st_, this->log_.logger());
  EXPECT_EQ(this->log_.count({"level=WARN", "evacuation: list failed", "err="}), 1u);
}

TYPED_TEST(EvacuationController, TheLoopTicks) {
  this->hostFleet();
  this->putEvac(hostEvac());
  auto [loopCtx, cancelLoop] = this->ctx_.WithCancel();
  // The thread uses the fixture's store and log by reference, so it has to be joined before the
  // test ends. The context is copied into the lambda.
  std::thread loop([&, c = loopCtx] { Evacuations(c, *this->st_, this->log_.logger(), 10ms); });
  // Waits for the first tick for up to 500 × 10 ms, about 5 s. No job is ever finished here, so
  // further ticks leave the phase at Moving and the check after the join does not depend on
  // timing.
  for (int i = 0; i < 500 && this->stored().status.phase == "Pending"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  cancelLoop.Cancel();
  loop.join();
  EXPECT_EQ(this->stored().status.phase, "Moving");
}

}  // namespace
}  // namespace wendrel::controllers
