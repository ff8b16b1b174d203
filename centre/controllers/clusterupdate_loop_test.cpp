/*
 * Runs advance, clusterUpdatePass and ClusterUpdates against an in-memory store and checks what
 * they leave behind: the run, the queued jobs, the maintenance flag and the log lines. The fixture
 * seeds one healthy cluster on a fake clock that the store and the tested code share. A case
 * stores a run, moves its first node to the state it needs, takes a step and reads the run back.
 * Failures are injected by a wrapper around the same store, so the state after a failed step is
 * read through the unwrapped one.
 */
#include "centre/controllers/clusterupdate_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/store/store_contract.h"
#include "testing/log_capture.h"

namespace wendrel::controllers {
namespace {

using namespace std::chrono_literals;
using store::contract::FakeClock;

// The in-memory store with a hook run at the start of ListHosts and of
// EnqueueJob, so that a case can change the store in the middle of a tick,
// as an operator's request on another thread would.
class HookedMemory final : public store::Memory {
 public:
  using Memory::Memory;
  // An empty hook does nothing. A hook runs before Memory's own method is entered, so it can call
  // the store itself, as cancel does, and the call it precedes already sees what it wrote.
  std::function<void()> beforeListHosts;
  std::function<void()> beforeEnqueue;

  Result<std::vector<store::HostView>> ListHosts(const Context& ctx) override {
    if (beforeListHosts) beforeListHosts();
    return Memory::ListHosts(ctx);
  }
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override {
    if (beforeEnqueue) beforeEnqueue();
    return Memory::EnqueueJob(ctx, job);
  }
};

template <class T>
T Val(Result<T> r) {
  // The message is streamed only when the check fails, which is also the only time r holds an
  // error to read. The test then goes on with an empty T.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : T{};
}
void Done(const Status& s) { EXPECT_TRUE(s.has_value()) << s.error().message(); }

// A cluster c1 = [h1, h2, h3] whose members all report, online and up,
// with h2 needing a reboot, and a run r1 over it in the order h2, h3, h1.
// The clock starts at the system's now, since whether a host is online is
// judged by the system clock.
class ClusterUpdateController : public ::testing::Test {
 protected:
  ClusterUpdateController() : clock_(Time::Now().UTC()), mem_(clock_.AsFunction()), failing_(mem_) {}

  void SetUp() override {
    for (const char* h : {"h1", "h2", "h3"}) {
      types::Host host;
      host.meta.name = h;
      Val(mem_.PutDesiredHost(ctx_, host));
      report(h, [](types::HostStatus&) {});
    }
    report("h2", [](types::HostStatus& s) { s.rebootRequired = true; });
    Val(mem_.PutCluster(ctx_, cluster("c1", {"h1", "h2", "h3"})));
    reportCluster("c1", {"h1", "h2", "h3"});
    clock_.Advance(1s);
  }

  static types::Cluster cluster(std::string name, std::vector<std::string> members) {
    types::Cluster c;
    c.meta.name = std::move(name);
    c.spec.members = std::move(members);
    return c;
  }
  // A full report of host in phase Ready, changed by edit.
  void report(const std::string& host, const std::function<void(types::HostStatus&)>& edit) {
    types::HostStatus s;
    s.phase = "Ready";
    // A stored status replaces the default whole, so edits add up over calls: h2 keeps the pending
    // reboot set in SetUp until a case clears it.
    if (auto stored = Val(mem_.GetStatus(ctx_, host))) s = *stored;
    edit(s);
    Done(mem_.PutStatus(ctx_, host, s));
  }
  // The cluster's report as of now, listing up.
  void reportCluster(const std::string& name, const std::vector<std::string>& up) {
    types::ClusterStatus s;
    s.observedAt = clock_.Now();
    for (const auto& n : up) s.nodes.push_back({.name = n, .state = "Up"});
    Done(mem_.PutClusterStatus(ctx_, name, s));
  }

  // A stored run with the same id is overwritten, which the loops over cases use to start each
  // case afresh.
  types::ClusterUpdateRun newRun(std::string id = "r1", std::string clusterName = "c1",
                                 std::vector<std::string> order = {"h2", "h3", "h1"}) {
    types::ClusterUpdateRun run;
    run.id = std::move(id);
    run.clusterName = std::move(clusterName);
    run.state = "Pending";
    run.message = "waiting to start";
    // SetUp reports the cluster at T and moves the clock to T+1s, so a run made then starts at
    // T-59s and the report counts as fresh. Cases about stale reports move the start past T.
    run.startedAt = clock_.Now().Add(-1min);
    for (auto& n : order) run.nodes.push_back({.name = std::move(n), .state = "Pending"});
    Done(mem_.PutClusterUpdateRun(ctx_, run));
    return run;
  }
  types::ClusterUpdateRun stored(const std::string& id = "r1") {
    auto got = Val(mem_.GetClusterUpdateRun(ctx_, id));
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(types::ClusterUpdateRun{});
  }
  // Sets the stored run's first node to state, current since a minute ago.
  void firstNode(std::string state, const std::function<void(types::ClusterUpdateNode&)>& edit =
                                        [](types::ClusterUpdateNode&) {}) {
    types::ClusterUpdateRun run = stored();
    run.state = "Running";
    run.nodes[0].state = std::move(state);
    // A minute is well inside the hour after which decide pauses the run instead of looking at the
    // node.
    run.nodes[0].startedAt = clock_.Now().Add(-1min);
    edit(run.nodes[0]);
    Done(mem_.PutClusterUpdateRun(ctx_, run));
  }
  // One advance of the stored run through store st (the hooked store
  // itself unless a case fails calls).
  Status step(store::Store* st = nullptr, const std::string& id = "r1") {
    // The run is read from mem_ even when st is the failing store, so an injected failure can hit
    // only the calls advance makes itself.
    return advance(ctx_, st ? *st : mem_, log_.logger(), stored(id), clock_.AsFunction());
  }
  std::vector<types::Job> jobsOf(std::string_view kind) {
    std::vector<types::Job> out;
    for (auto& j : Val(mem_.ListJobs(ctx_))) {
      if (j.kind == kind) out.push_back(std::move(j));
    }
    return out;
  }
  std::optional<types::MaintenanceSpec> maintenance(const std::string& host) {
    auto h = Val(mem_.GetDesiredHost(ctx_, host));
    // Empty both for a host without a desired record and for a record without the flag.
    return h ? h->spec.maintenance : std::nullopt;
  }
  // Writes the operator's cancel, as the REST route does.
  void cancel(const std::string& id = "r1") {
    types::ClusterUpdateRun run = stored(id);
    run.state = "Cancelled";
    run.message = "cancelled";
    run.endedAt = clock_.Now();
    Done(mem_.PutClusterUpdateRun(ctx_, run));
  }

  Context ctx_;
  // The order of these members matters: mem_ is built from clock_ and failing_ from mem_, and C++
  // initialises members in the order they are declared.
  FakeClock clock_;
  HookedMemory mem_;
  store::testing::FailingStore failing_;
  testing::LogCapture log_;
};

TEST_F(ClusterUpdateController, DrainSetsTheFlagAndWritesTheRun) {
  newRun();
  Done(step());
  const auto run = stored();
  EXPECT_EQ(run.state, "Running");
  EXPECT_EQ(run.nodes[0].state, "Draining");
  EXPECT_EQ(run.message, "h2: draining roles off");
  EXPECT_EQ(run.updatedAt, clock_.Now());
  ASSERT_TRUE(maintenance("h2").has_value());
  EXPECT_TRUE(maintenance("h2")->enabled);
  EXPECT_EQ(maintenance("h2")->reason, "cluster update r1");
  const auto history = Val(mem_.ListSpecHistory(ctx_, "host", "h2", 1));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].changedBy, "system");
  EXPECT_EQ(log_.count({"level=INFO", "cluster update: draining node", "run=r1", "node=h2"}), 1u);
  EXPECT_EQ(log_.count({"cluster update: run state", "run=r1", "cluster=c1", "state=Running"}), 1u);

  // h2 has not reported maintenance yet, so this step leaves the node Draining. The run stays
  // Running, which is no change of state to log.
  Done(step());
  EXPECT_EQ(log_.count({"cluster update: run state"}), 1u) << "logged only when the state changes";
}

TEST_F(ClusterUpdateController, RebootQueuesTheJobAndRecordsIt) {
  newRun();
  firstNode("Draining");
  report("h2", [](types::HostStatus& s) { s.inMaintenance = true; });
  // The queue takes a second: the reboot's time is read after it.
  mem_.beforeEnqueue = [&] { clock_.Advance(1s); };
  const Time before = clock_.Now();
  Done(step());

  const auto jobs = jobsOf("RebootHost");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].hostName, "h2");
  EXPECT_EQ(jobs[0].createdBy, "centre");
  EXPECT_EQ(jobs[0].params, (std::map<std::string, std::string>{{"reason", "cluster update r1"}}));
  const auto run = stored();
  EXPECT_EQ(run.nodes[0].state, "Rebooting");
  EXPECT_EQ(run.nodes[0].rebootJobId, jobs[0].id);
  // If the decision falls at T, lastDisturbance is T and rebootAt T+1s. Taking T for both would
  // count the queueing as time since the reboot, and a longer span makes it easier for a host that
  // has not restarted to pass for one that has.
  EXPECT_EQ(run.nodes[0].rebootAt, before.Add(1s));
  EXPECT_EQ(run.lastDisturbance, before);
  EXPECT_EQ(log_.count({"cluster update: rebooting node", "node=h2", "job=" + jobs[0].id}), 1u);
}

TEST_F(ClusterUpdateController, ResumeRemovesAnyMaintenanceFlag) {
  newRun();
  firstNode("Rejoining");
  types::Host h2 = *Val(mem_.GetDesiredHost(ctx_, "h2"));
  // The reason is not the one a run writes, which shows that the removal does not depend on who
  // set the flag.
  h2.spec.maintenance = types::MaintenanceSpec{.enabled = true, .reason = "patched by hand"};
  Val(mem_.PutDesiredHost(ctx_, h2));
  // h2 still has the pending reboot from SetUp; left in place, it would fail the node instead of
  // resuming it.
  report("h2", [](types::HostStatus& s) { s.rebootRequired = false; });

  Done(step());
  EXPECT_FALSE(maintenance("h2").has_value());
  EXPECT_EQ(stored().nodes[0].state, "Resuming");
  EXPECT_EQ(log_.count({"cluster update: returning node to service", "node=h2"}), 1u);
}

TEST_F(ClusterUpdateController, NudgeQueuesAResyncOnTheFormer) {
  newRun();
  clock_.Advance(1s);
  // The run started after the last cluster report.
  types::ClusterUpdateRun run = stored();
  run.startedAt = clock_.Now();
  Done(mem_.PutClusterUpdateRun(ctx_, run));
  clock_.Advance(1s);

  Done(step());
  const auto jobs = jobsOf("Resync");
  ASSERT_EQ(jobs.size(), 1u);
  // The job goes to the first declared member, h1, although the run's first node is h2.
  EXPECT_EQ(jobs[0].hostName, "h1");
  EXPECT_EQ(jobs[0].createdBy, "centre");
  EXPECT_EQ(jobs[0].params,
            (std::map<std::string, std::string>{{"reason", "cluster update r1 waiting on cluster health"}}));
  EXPECT_EQ(stored().lastObserveNudge, clock_.Now());

  clock_.Advance(30s);
  Done(step());
  EXPECT_EQ(jobsOf("Resync").size(), 1u) << "at most one nudge a minute";
}

TEST_F(ClusterUpdateController, MemberlessNudgeQueuesNothingButMovesTheTime) {
  Val(mem_.PutCluster(ctx_, cluster("c3", {})));  // no report: stale for any run
  newRun("r3", "c3", {"h2"});
  Done(step(nullptr, "r3"));
  // The decision is still a nudge, but with an empty host, so there is nowhere to queue a job. The
  // time moves all the same, and the next nudge is again held back for a minute.
  EXPECT_TRUE(jobsOf("Resync").empty());
  const auto run = stored("r3");
  EXPECT_EQ(run.lastObserveNudge, clock_.Now());
  EXPECT_EQ(run.nodes[0].message,
            "waiting before draining: waiting for a current cluster report — the last one "
            "predates what this run has already done");
}

TEST_F(ClusterUpdateController, FailedResyncIsOnlyLogged) {
  newRun();
  types::ClusterUpdateRun run = stored();
  run.startedAt = clock_.Now().Add(1s);  // after the last report
  Done(mem_.PutClusterUpdateRun(ctx_, run));
  // The same failure during a reboot ends the step before the write. For a nudge it costs one
  // warning, and since the time still moves, the next attempt waits its minute.
  failing_.Fail("EnqueueJob");
  Done(step(&failing_));
  EXPECT_EQ(log_.count({"level=WARN", "cluster update: could not ask the former to re-observe",
                        "run=r1", "former=h1", "injected failure of EnqueueJob"}),
            1u);
  EXPECT_EQ(stored().lastObserveNudge, clock_.Now()) << "the run is still written";
}

TEST_F(ClusterUpdateController, DeletedClusterFailsTheRun) {
  Val(mem_.PutCluster(ctx_, cluster("c2", {"h9"})));
  newRun("r2", "c2", {"h9"});
  // A cluster that is gone ends the run for good, whereas an error from GetCluster leaves the run
  // as it was for the next tick.
  Done(mem_.DeleteCluster(ctx_, "c2"));
  Done(step(nullptr, "r2"));
  const auto run = stored("r2");
  EXPECT_EQ(run.state, "Failed");
  EXPECT_EQ(run.message, "c2 no longer exists");
  EXPECT_EQ(run.endedAt, clock_.Now());
}

TEST_F(ClusterUpdateController, FailuresBeforeTheWriteLeaveTheRun) {
  struct Case {
    std::string name;
    std::string failOp;
    std::function<void()> setup;
    std::string err;
  };
  // The first three cases need no setup, since a new run over the fixture goes straight to
  // draining h2. Drain fails on writing the desired record and resume on reading it, so both of
  // those store calls are covered.
  const std::vector<Case> cases = {
      {"cluster read", "GetCluster", [] {}, "get cluster: injected failure of GetCluster"},
      {"host list", "ListHosts", [] {}, "list hosts: injected failure of ListHosts"},
      {"drain", "PutDesiredHost", [] {}, "drain h2: injected failure of PutDesiredHost"},
      {"reboot", "EnqueueJob",
       [&] {
         firstNode("Draining");
         report("h2", [](types::HostStatus& s) { s.inMaintenance = true; });
       },
       "reboot h2: injected failure of EnqueueJob"},
      {"resume", "GetDesiredHost",
       [&] {
         firstNode("Rejoining");
         report("h2", [](types::HostStatus& s) { s.rebootRequired = false; });
       },
       "resume h2: injected failure of GetDesiredHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newRun();
    c.setup();
    // Comparing the whole encoded run catches a change to any encoded field, not just to the
    // node's state.
    const std::string before = json::Encode(stored());
    // Drops the previous case's failure first, so that exactly one operation fails in each case.
    failing_.Heal();
    failing_.Fail(c.failOp);
    const Status s = step(&failing_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_EQ(json::Encode(stored()), before) << "the run is not written";
    // Edits to a report persist, so h2 is put back to its state after SetUp; otherwise the
    // maintenance or the cleared reboot of one case would steer the next.
    report("h2", [](types::HostStatus& st) {
      st.inMaintenance = false;
      st.rebootRequired = true;
    });
  }
}

TEST_F(ClusterUpdateController, DrainWithoutDesiredHostKeepsTheNodePending) {
  Done(mem_.DeleteHost(ctx_, "h2"));
  report("h2", [](types::HostStatus& s) { s.rebootRequired = true; });  // reported, not declared
  newRun();
  // Goes through the pass rather than step, because it is the pass that turns the error from
  // advance into a log line.
  clusterUpdatePass(ctx_, mem_, log_.logger(), clock_.AsFunction());
  EXPECT_EQ(stored().nodes[0].state, "Pending");
  EXPECT_EQ(log_.count({"level=WARN", "cluster update: advance failed", "run=r1", "cluster=c1",
                        "err=\"drain h2: no desired state for h2\""}),
            1u)
      << log_.all();
}

TEST_F(ClusterUpdateController, PassAdvancesOnlyActiveRuns) {
  newRun("r1");
  std::vector<std::string> untouched;
  for (const char* state : {"Paused", "Succeeded", "Failed", "Cancelled"}) {
    types::ClusterUpdateRun run = newRun(std::string("x-") + state);
    run.state = state;
    Done(mem_.PutClusterUpdateRun(ctx_, run));
    untouched.push_back(json::Encode(run));
  }
  // A run whose advance fails, listed before r1 (same start, lower ID),
  // does not stop the pass: h4 reports but has no desired record to drain.
  report("h4", [](types::HostStatus& s) { s.rebootRequired = true; });
  // h1 is a member so that h4 is not the last one available, and the cluster gets a report so that
  // it is fresh. Without either, r0 would wait and never reach the drain that fails.
  Val(mem_.PutCluster(ctx_, cluster("c4", {"h1", "h4"})));
  reportCluster("c4", {"h1", "h4"});
  newRun("r0", "c4", {"h4", "h1"});

  clock_.Advance(1s);
  clusterUpdatePass(ctx_, mem_, log_.logger(), clock_.AsFunction());
  EXPECT_EQ(log_.count({"level=WARN", "cluster update: advance failed", "run=r0", "cluster=c4",
                        "err=\"drain h4: no desired state for h4\""}),
            1u)
      << log_.all();
  EXPECT_EQ(stored("r0").nodes[0].state, "Pending");
  EXPECT_EQ(stored("r1").updatedAt, clock_.Now());
  EXPECT_EQ(stored("r1").nodes[0].state, "Draining");
  for (const char* state : {"Paused", "Succeeded", "Failed", "Cancelled"}) {
    const std::string id = std::string("x-") + state;
    // untouched was filled in this same order of states, so its front belongs to the state at
    // hand.
    EXPECT_EQ(json::Encode(stored(id)), untouched.front()) << state;
    untouched.erase(untouched.begin());
  }
}

TEST_F(ClusterUpdateController, FailedListingIsLogged) {
  failing_.Fail("ListClusterUpdateRuns");
  // The pass returns nothing, so the log is the only place where this failure shows.
  clusterUpdatePass(ctx_, failing_, log_.logger(), clock_.AsFunction());
  EXPECT_EQ(log_.count({"level=WARN", "cluster update: list runs failed",
                        "injected failure of ListClusterUpdateRuns"}),
            1u);
}

TEST_F(ClusterUpdateController, CancelDuringTheTickIsKept) {
  struct Case {
    std::string name;
    // Returns a reference so that the assignment in the loop sets the store's own hook; a copy
    // would leave the store unchanged.
    std::function<std::function<void()>&(HookedMemory&)> hook;
    size_t reboots;  // queued before the cancel was seen
  };
  // The two cases pin two looks at the stored run. A cancel during the host read is noticed before
  // the action, so no reboot is queued. A cancel during the queueing comes too late for that, and
  // the job stays, but it is noticed before the write, so the run is not overwritten.
  const std::vector<Case> cases = {
      {"cancelled while the hosts are read",
       [](HookedMemory& m) -> std::function<void()>& { return m.beforeListHosts; }, 0},
      {"cancelled while the reboot is queued",
       [](HookedMemory& m) -> std::function<void()>& { return m.beforeEnqueue; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newRun();
    firstNode("Draining");
    report("h2", [](types::HostStatus& s) { s.inMaintenance = true; });
    // Jobs stay in the store from case to case, so each case counts only those it added.
    const size_t jobsBefore = jobsOf("RebootHost").size();
    c.hook(mem_) = [&] { cancel(); };
    Done(step());
    // Left in place, the first case's hook would cancel the second run before its reboot could be
    // queued.
    c.hook(mem_) = nullptr;
    const auto run = stored();
    EXPECT_EQ(run.state, "Cancelled");
    EXPECT_EQ(run.message, "cancelled");
    EXPECT_EQ(run.nodes[0].state, "Draining");
    EXPECT_EQ(jobsOf("RebootHost").size() - jobsBefore, c.reboots);
    EXPECT_EQ(log_.count({"level=INFO", "cluster update: run changed during the tick; left as stored",
                          "run=r1", "state=Cancelled"}),
              1u);
    log_.clear();
  }
}

TEST_F(ClusterUpdateController, LoopRunsUntilCancelled) {
  report("h2", [](types::HostStatus& s) { s.rebootRequired = false; });
  newRun();
  auto [ctx, stop] = ctx_.WithCancel();
  // The fake clock stands still here: a skip needs no time to pass, so the ticks alone move the
  // run. Three nodes take three ticks, and a fourth ends the run.
  std::thread loop(
      [&, ctx = ctx] { ClusterUpdates(ctx, mem_, log_.logger(), 1ms, clock_.AsFunction()); });
  // Every node is skipped, one per tick, and the run then succeeds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The deadline uses real time, so a loop that makes no progress fails the checks below instead
  // of hanging the test.
  while (stored().state != "Succeeded" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The context must end before the join, or the loop would never return. Keep fatal assertions
  // out of the stretch between starting the thread and joining it: an early return would destroy a
  // joinable thread, which terminates the process.
  stop.Cancel();
  loop.join();
  const auto run = stored();
  EXPECT_EQ(run.state, "Succeeded");
  EXPECT_EQ(run.message, "every node is up to date");
  for (const auto& n : run.nodes) EXPECT_EQ(n.state, "Skipped") << n.name;
}

}  // namespace
}  // namespace wendrel::controllers
