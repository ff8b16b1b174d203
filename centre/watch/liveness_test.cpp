/*
 * Drives the liveness watcher against stores on a clock the tests move, and checks the events,
 * jobs and log lines each tick leaves behind. Most tests follow one pattern: report hosts, tick
 * once so the watcher records their flags, change something, tick again. Fixture writes and reads
 * go through store_, while the watcher gets st_, on which tests make named calls fail and count
 * them. The last test needs no store: it checks the wording and the order of the quiet events
 * directly.
 */
#include "centre/watch/liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "centre/watch/watch_testing.h"

namespace wendrel::watch {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Written out rather than built from store::kOnlineWindow, so a change to that window or to how
// durations print shows up here.
const std::string kNoCheckIn =
    "no agent check-in for over 1m15s; last-known status is no longer current";

// The host is inserted as the job spells it: a job for "H1" says "H1" even when the host is listed
// as "h1".
std::string strandedMessage(const std::string& host) {
  return "cancelled: " + host +
         " went offline before its agent claimed this, and a re-read of the cluster from a host "
         "that is not running cannot happen. It is re-issued if the condition returns";
}

// Runs ticks of one watcher over a store on a clock the test moves. A host
// reports "now" to be online; a report more than 75 s old reads offline.
template <class Factory>
class LivenessWatcher : public testing::WatchStoreTest<Factory> {
 protected:
  void SetUp() override {
    testing::WatchStoreTest<Factory>::SetUp();
    // A skip or fatal failure in the base's SetUp returns only from that function, so it is tested
    // here before st_ is dereferenced.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    restart();
  }
  using testing::WatchStoreTest<Factory>::clock_;
  using testing::WatchStoreTest<Factory>::ctx_;
  using testing::WatchStoreTest<Factory>::store_;
  // A new watcher, as after a restart of the centre.
  void restart() {
    // The full qualification is needed because the fixture has the same name as the class it
    // tests. Replacing the watcher drops all remembered flags.
    watcher_ = std::make_unique<::wendrel::watch::LivenessWatcher>(*this->st_, this->log_.logger());
  }

  Time now() const { return clock_.Now(); }

  // Writes host's status stamped at `at`, then puts the clock back.
  void reportAt(const std::string& host, Time at) {
    // The status is stamped from the clock, not from an argument, so the clock is moved for the
    // write and then restored.
    const Time back = now();
    clock_.Set(at);
    types::HostStatus s;
    s.phase = "Ready";
    ASSERT_TRUE(store_->PutStatus(ctx_, host, s));
    clock_.Set(back);
  }
  void online(const std::string& host) { reportAt(host, now()); }
  // 80 s is just past the 75 s limit. Writing an old report turns a host offline at once, without
  // moving the clock and ageing the other hosts.
  void offline(const std::string& host) { reportAt(host, now().Add(-seconds(80))); }

  void desired(const std::string& host, const std::string& cluster, bool maintenance = false) {
    types::Host h;
    h.meta.name = host;
    // An empty cluster name leaves the membership unset, which is a different early exit from
    // naming a cluster that does not exist.
    if (!cluster.empty()) h.spec.clusterMembership = types::ClusterMembershipSpec{cluster};
    if (maintenance) h.spec.maintenance = types::MaintenanceSpec{true, "patching"};
    ASSERT_TRUE(store_->PutDesiredHost(ctx_, h));
  }
  void cluster(const std::string& name, std::vector<std::string> members) {
    types::Cluster c;
    c.meta.name = name;
    c.spec.members = std::move(members);
    ASSERT_TRUE(store_->PutCluster(ctx_, c));
  }
  // A finished power job, stamped at `at`.
  void powerJob(const std::string& host, const std::string& kind, Time at) {
    const Time back = now();
    clock_.Set(at);
    ASSERT_TRUE(store_->RecordJob(
        ctx_, types::Job{.hostName = host, .kind = kind, .state = "Succeeded", .createdBy = "alice"}));
    clock_.Set(back);
  }
  // A pending job created at `at`; its ID.
  std::string pendingAt(const std::string& host, const std::string& kind, Time at) {
    const Time back = now();
    clock_.Set(at);
    // No state is given; a job queued this way starts out as "Pending".
    auto j = store_->EnqueueJob(ctx_, types::Job{.hostName = host, .kind = kind, .createdBy = "t"});
    clock_.Set(back);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void;
    // hence the fallback value on the next line.
    EXPECT_TRUE(j.has_value());
    return j ? j->id : "";
  }

  void tick() { watcher_->tick(ctx_, now()); }

  // Newest first: after a host goes quiet and returns, the return is at index 0.
  std::vector<store::Event> events() {
    auto all = store_->ListEvents(ctx_, 1000);
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<store::Event>{});
  }
  std::vector<types::Job> jobs(const std::string& kind) {
    auto all = store_->ListJobs(ctx_);
    EXPECT_TRUE(all.has_value());
    std::vector<types::Job> out;
    for (auto& j : all.value_or(std::vector<types::Job>{})) {
      if (j.kind == kind) out.push_back(std::move(j));
    }
    // Sorted by host so that tests can index the result. Capitals sort before small letters, so
    // "H2" precedes "h5". Jobs of the same host come in no fixed order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.hostName < b.hostName;
    });
    return out;
  }
  types::Job job(const std::string& id) {
    auto j = store_->GetJob(ctx_, id);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : types::Job{};
  }

  std::unique_ptr<::wendrel::watch::LivenessWatcher> watcher_;
};

// Each TYPED_TEST below runs once per store type in the list. Fixture members need this-> there,
// as they belong to a base that depends on the type.
TYPED_TEST_SUITE(LivenessWatcher, testing::BothStores, testing::FactoryNames);

TYPED_TEST(LivenessWatcher, FirstSightAndARestartAreSilent) {
  this->desired("h1", "c1");
  this->cluster("c1", {"h1", "h2"});
  this->online("h1");
  this->offline("h2");
  this->tick();
  // The first tick records the flags and the second finds them unchanged; neither may say
  // anything.
  this->tick();
  EXPECT_TRUE(this->events().empty());
  EXPECT_TRUE(this->jobs("Resync").empty());

  // h1 goes quiet and h2 comes back while no watcher runs: a new one
  // records both flags and says nothing.
  this->offline("h1");
  this->online("h2");
  this->restart();
  this->tick();
  // Both flags differ from what the old watcher knew, but the new one has nothing to compare them
  // with.
  EXPECT_TRUE(this->events().empty());
  EXPECT_TRUE(this->jobs("Resync").empty());
  EXPECT_EQ(this->log_.count({"watch: host transition"}), 0u) << this->log_.all();
}

TYPED_TEST(LivenessWatcher, AHostGoingQuietWarnsAndNudgesItsOnlinePeers) {
  // h3 is offline, h4 has no record at all; "H2" is written in the spec as
  // the operator typed it.
  this->desired("h1", "c1");
  // "H1" is the changed host itself in another case. It must be left out of the nudge, which works
  // only if both names are lower-cased.
  this->cluster("c1", {"H1", "H2", "h3", "h4", "h5"});
  for (auto h : {"h1", "h2", "h5"}) this->online(h);
  this->offline("h3");
  this->tick();

  this->offline("h1");
  this->tick();

  auto ev = this->events();
  // Just h1 flipped. h3 was already offline at the first tick, so it raises no event.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].severity, "warn");
  EXPECT_EQ(ev[0].kind, "HostOffline");
  EXPECT_EQ(ev[0].objectType, "host");
  EXPECT_EQ(ev[0].objectName, "h1");
  EXPECT_EQ(ev[0].message, kNoCheckIn);
  EXPECT_FALSE(ev[0].id.empty());
  EXPECT_FALSE(ev[0].time.IsZero());

  auto rs = this->jobs("Resync");
  // Of five members, H1 is the changed host, h3 is offline and h4 is unknown, which leaves two.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].hostName, "H2");
  EXPECT_EQ(rs[1].hostName, "h5");
  for (const auto& j : rs) {
    EXPECT_EQ(j.state, "Pending");
    EXPECT_EQ(j.createdBy, "centre");
    EXPECT_EQ(j.params, (std::map<std::string, std::string>{
                            {"reason", "h1 stopped reporting; re-read the cluster without it"}}));
  }
  // The peers value is quoted because it contains a space; a single peer is logged without quotes,
  // as peers=[h3].
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"asked cluster peers to re-observe\"",
                              "cluster=c1", "changed=h1", "peers=\"[H2 h5]\"",
                              "reason=\"h1 stopped reporting; re-read the cluster without it\""}),
            1u)
      << this->log_.all();
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"watch: host transition\"", "host=h1",
                              "online=false"}),
            1u);

  // Nothing more while nothing changes.
  this->tick();
  EXPECT_EQ(this->events().size(), 1u);
  EXPECT_EQ(this->jobs("Resync").size(), 2u);
}

TYPED_TEST(LivenessWatcher, DesiredMaintenanceExplainsSilenceWhateverThePowerJobs) {
  this->desired("h1", "", /*maintenance=*/true);
  this->online("h1");
  this->tick();
  // On its own this shutdown, 5 s after the last report, would give "HostPoweredOff"; the
  // maintenance flag has to win over it.
  this->powerJob("h1", "ShutdownHost", this->now().Add(seconds(5)));
  // 90 s without a new report is beyond the 75 s limit, so h1 goes offline by the passing of time
  // alone.
  this->clock_.Advance(seconds(90));
  this->tick();
  auto ev = this->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].severity, "info");
  EXPECT_EQ(ev[0].kind, "HostInMaintenance");
  EXPECT_EQ(ev[0].message,
            "stopped reporting while in maintenance — expected, and its availability alarms are "
            "stood down");
}

TYPED_TEST(LivenessWatcher, ARebootFromTheCentreThenTheReturn) {
  this->desired("h1", "c1");
  this->cluster("c1", {"h1", "h2"});
  this->online("h1");
  this->online("h2");
  this->tick();
  const Time reboot = this->now().Add(seconds(10));
  this->powerJob("h1", "RebootHost", reboot);
  // The tick falls 3 min 20 s after the reboot job, which the message gives as "3 minutes", and 3
  // min 30 s after h1's last report.
  this->clock_.Set(reboot.Add(minutes(3)).Add(seconds(20)));
  // Without a fresh report h2 would go offline in the same tick, raise its own event and not be
  // nudged.
  this->online("h2");
  this->tick();

  auto ev = this->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].severity, "info");
  EXPECT_EQ(ev[0].kind, "HostRebooting");
  EXPECT_EQ(ev[0].message,
            "stopped reporting after a reboot started from Wendrel 3 minutes ago — expected until "
            "it returns");

  this->clock_.Advance(minutes(1));
  this->online("h1");
  this->online("h2");
  this->tick();
  ev = this->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].severity, "info");
  EXPECT_EQ(ev[0].kind, "HostOnline");
  EXPECT_EQ(ev[0].message, "agent reporting again");
  auto rs = this->jobs("Resync");
  // One job for h1 going quiet and one for its return, both for h2.
  ASSERT_EQ(rs.size(), 2u);
  std::vector<std::string> reasons;
  for (const auto& j : rs) {
    EXPECT_EQ(j.hostName, "h2");
    reasons.push_back(j.params.at("reason"));
  }
  // Both jobs are for the same host, so the sort in jobs() does not settle which comes first.
  EXPECT_THAT(reasons, ::testing::UnorderedElementsAre(
                           "h1 stopped reporting; re-read the cluster without it",
                           "h1 came back; re-observe the VMs that moved while it was away"));
  EXPECT_EQ(this->log_.count({"msg=\"watch: host transition\"", "host=h1", "online=true"}), 1u);
}

TYPED_TEST(LivenessWatcher, AStandaloneHostGetsEventsAndNoJob) {
  // No desired record, a desired record without a cluster, and a member of
  // a cluster that does not exist: none of them nudges anyone.
  this->desired("h2", "");
  this->desired("h3", "gone");
  // h4 stays online throughout, so the test would notice a nudge that reached a host outside the
  // cluster.
  for (auto h : {"h1", "h2", "h3", "h4"}) this->online(h);
  this->tick();
  for (auto h : {"h1", "h2", "h3"}) this->offline(h);
  this->tick();
  EXPECT_EQ(this->events().size(), 3u);
  EXPECT_TRUE(this->jobs("Resync").empty());
  EXPECT_EQ(this->log_.count({"asked cluster peers"}), 0u);
}

TYPED_TEST(LivenessWatcher, AFailedAppendIsLoggedAndNotRepeated) {
  this->online("h1");
  this->tick();
  this->offline("h1");
  // Fails just the first append, so a second attempt would succeed and show up in events().
  this->st_->FailOnCall("AppendEvent", 1);
  this->tick();
  // The flag was stored before the failed append, so this tick sees no change and makes no second
  // attempt, as the call count confirms.
  this->tick();
  EXPECT_TRUE(this->events().empty());
  EXPECT_EQ(this->st_->Calls("AppendEvent"), 1);
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"watch: append event failed\"", "host=h1",
                              "err="}),
            1u)
      << this->log_.all();
  // The transition line is logged only after a successful append.
  EXPECT_EQ(this->log_.count({"watch: host transition"}), 0u);
}

TYPED_TEST(LivenessWatcher, AFailedHostListSkipsTheTickAndKeepsTheFlags) {
  this->desired("h1", "c1");
  this->cluster("c1", {"h1", "h2"});
  this->online("h1");
  this->online("h2");
  this->tick();
  // At 30 minutes it is old enough to be cancelled as soon as h1 is seen offline.
  const std::string stranded = this->pendingAt("h1", "Resync", this->now().Add(-minutes(30)));
  this->offline("h1");
  // Keeps failing until Heal(), unlike FailOnCall, which picks out a single call.
  this->st_->Fail("ListHosts");
  this->tick();
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"watch: list hosts failed\"", "err="}), 1u);
  EXPECT_EQ(this->st_->Calls("ListJobsSince"), 1);  // only the first tick's
  EXPECT_EQ(this->job(stranded).state, "Pending");
  EXPECT_TRUE(this->events().empty());

  // The next tick still compares with the flag seen before the failure.
  this->st_->Heal();
  this->online("h2");
  this->tick();
  auto ev = this->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "HostOffline");
  // The tick that notices h1 offline also cancels its old resync, as both use the same host list.
  EXPECT_EQ(this->job(stranded).state, "Cancelled");
}

TYPED_TEST(LivenessWatcher, AFailedJobListGoesOnWithoutPowerJobs) {
  this->online("h1");
  this->tick();
  this->powerJob("h1", "ShutdownHost", this->now().Add(seconds(5)));
  // Old enough to be cancelled, so its staying "Pending" below shows that a failed job list
  // cancels nothing.
  const std::string stranded = this->pendingAt("h1", "Resync", this->now().Add(-minutes(30)));
  this->clock_.Advance(seconds(90));
  this->st_->Fail("ListJobsSince");
  this->tick();
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"watch: list recent jobs failed\"", "err="}),
            1u);
  auto ev = this->events();
  ASSERT_EQ(ev.size(), 1u);
  // With the list readable this would be "HostPoweredOff"; without it the shutdown is unknown and
  // the plain warning is used.
  EXPECT_EQ(ev[0].kind, "HostOffline");
  EXPECT_EQ(ev[0].message, kNoCheckIn);
  EXPECT_EQ(this->job(stranded).state, "Pending");
}

TYPED_TEST(LivenessWatcher, AFailedPeerEnqueueIsLoggedAndTheWalkGoesOn) {
  this->desired("h1", "c1");
  this->cluster("c1", {"h1", "h2", "h3"});
  for (auto h : {"h1", "h2", "h3"}) this->online(h);
  this->tick();
  this->offline("h1");
  // Peers are taken in the order of the spec, so the first enqueue is the one for h2, and h3 must
  // still get its job.
  this->st_->FailOnCall("EnqueueJob", 1);
  this->tick();
  auto rs = this->jobs("Resync");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].hostName, "h3");
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"nudge returning host's peers failed\"",
                              "cluster=c1", "peer=h2", "err="}),
            1u)
      << this->log_.all();
  EXPECT_EQ(this->log_.count({"asked cluster peers to re-observe", "peers=[h3]"}), 1u);
  EXPECT_EQ(this->events().size(), 1u);
}

TYPED_TEST(LivenessWatcher, StrandedResyncsOnOfflineHostsAreCancelledAfterTwentyMinutes) {
  this->online("h2");
  this->offline("h1");
  // A host known only by its desired record is offline too.
  this->desired("h9", "");
  // One instant for all the ages below, so that the 20 minute edge is exact.
  const Time now = this->now();
  // Around the limit: 19 minutes stays and 20 minutes goes. The other jobs vary one thing each:
  // the host's case, a host without status, an online host and another kind of job.
  const std::string young = this->pendingAt("h1", "Resync", now.Add(-minutes(19)));
  const std::string old = this->pendingAt("h1", "Resync", now.Add(-minutes(20)));
  const std::string upper = this->pendingAt("H1", "Resync", now.Add(-minutes(45)));
  const std::string noStatus = this->pendingAt("h9", "Resync", now.Add(-minutes(21)));
  const std::string onlineHost = this->pendingAt("h2", "Resync", now.Add(-hours(2)));
  const std::string reboot = this->pendingAt("h1", "RebootHost", now.Add(-hours(2)));
  // This is the watcher's first tick: cancelling looks at who is offline now and needs no flip to
  // have been seen.
  this->tick();

  EXPECT_EQ(this->job(young).state, "Pending");
  EXPECT_EQ(this->job(onlineHost).state, "Pending");
  EXPECT_EQ(this->job(reboot).state, "Pending");
  for (const auto& [id, host] : std::vector<std::pair<std::string, std::string>>{
           {old, "h1"}, {upper, "H1"}, {noStatus, "h9"}}) {
    auto j = this->job(id);
    EXPECT_EQ(j.state, "Cancelled") << host;
    EXPECT_EQ(j.message, strandedMessage(host));
  }
  // The job of exactly 20 minutes, with its age rounded to whole seconds in the log.
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"cancelled stranded resync\"", "job=" + old,
                              "host=h1", "age=20m0s"}),
            1u)
      << this->log_.all();
  EXPECT_EQ(this->log_.count({"msg=\"cancelled stranded resync\"", "job=" + upper, "host=H1",
                              "age=45m0s"}),
            1u);
}

TYPED_TEST(LivenessWatcher, StrandedResyncCancelFailureIsRetriedNextTick) {
  this->offline("h1");
  const std::string id = this->pendingAt("h1", "Resync", this->now().Add(-minutes(25)));
  // Fails one update, so the job is still "Pending" and listed when the next tick tries again.
  this->st_->FailOnCall("UpdateJobState", 1);
  this->tick();
  EXPECT_EQ(this->job(id).state, "Pending");
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"cancel stranded resync failed\"", "job=" + id,
                              "host=h1", "err="}),
            1u)
      << this->log_.all();
  this->tick();
  EXPECT_EQ(this->job(id).state, "Cancelled");
}

TYPED_TEST(LivenessWatcher, StrandedCountAndNothingWithoutOfflineHosts) {
  this->online("h1");
  const Time now = this->now();
  // Built by hand and not stored. At an hour old it would qualify by age, so only the host being
  // online can keep it from being touched.
  std::vector<types::Job> jobs = {types::Job{.id = "x", .hostName = "h1", .kind = "Resync",
                                             .state = "Pending", .createdAt = now.Add(-hours(1))}};
  auto hosts = this->store_->ListHosts(this->ctx_);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(cancelStrandedResyncs(this->ctx_, *this->st_, this->log_.logger(), *hosts, jobs, now),
            0);
  // With no host offline the function returns before it asks the store for anything.
  EXPECT_EQ(this->st_->Calls("UpdateJobState"), 0);

  this->offline("h1");
  const std::string a = this->pendingAt("h1", "Resync", now.Add(-minutes(30)));
  const std::string b = this->pendingAt("h1", "Resync", now.Add(-minutes(31)));
  // Listed again because the first list is a snapshot that still shows h1 online.
  hosts = this->store_->ListHosts(this->ctx_);
  auto listed = this->store_->ListJobsSince(this->ctx_, now.Add(-hours(24)));
  ASSERT_TRUE(hosts && listed);
  // The jobs are 30 and 31 minutes old, both past the limit, and the result counts both.
  EXPECT_EQ(cancelStrandedResyncs(this->ctx_, *this->st_, this->log_.logger(), *hosts, *listed, now),
            2);
}

TYPED_TEST(LivenessWatcher, TheLoopStopsWithItsContext) {
  this->online("h1");
  // Each tick starts by listing hosts, so that call serves to mark the ticks. The 10 ms interval
  // replaces the 15 s default to keep the test short.
  testing::RunTwoTicks(*this->st_, "ListHosts", [&](const Context& ctx) {
    Hosts(ctx, *this->st_, this->log_.logger(), std::chrono::milliseconds(10));
  });
}

// The quiet rows in table order, over a host that last reported at t.
TEST(LivenessWatcher, QuietEventRows) {
  const Time t = Time::FromUnix(1'800'000'000);
  store::HostView h;
  h.name = "h1";
  h.hasStatus = true;
  h.lastContact = t;
  auto job = [&](std::string kind, Time updated) {
    // The host is "H1" here and "h1" in the view, so each row also relies on lower-cased matching.
    // id is copied before kind is moved from, as braced initialisers run left to right.
    return types::Job{.id = kind, .hostName = "H1", .kind = std::move(kind), .state = "Succeeded",
                      .updatedAt = updated};
  };
  struct Case {
    const char* name;
    std::vector<types::Job> jobs;
    Time now;
    QuietEvent want;
  };
  // The times sit on the edges: a reboot at t + 10 s seen at t + 15 min is 14 min 50 s old and
  // still expected, while one at t is exactly 15 minutes old and overdue. The reboot 10 minutes
  // before t misses its 2 minute window and explains nothing.
  const std::vector<Case> cases = {
      {"no job", {}, t.Add(seconds(80)), {"warn", "HostOffline", kNoCheckIn}},
      {"shutdown",
       {job("ShutdownHost", t.Add(seconds(10)))},
       t.Add(minutes(7)),
       {"info", "HostPoweredOff",
        "stopped reporting after a shutdown started from Wendrel 6 minutes ago — it will not "
        "return until someone powers it on"}},
      {"reboot under 15 minutes",
       {job("RebootHost", t.Add(seconds(10)))},
       t.Add(minutes(15)),
       {"info", "HostRebooting",
        "stopped reporting after a reboot started from Wendrel 14 minutes ago — expected until it "
        "returns"}},
      {"reboot of 15 minutes",
       {job("RebootHost", t)},
       t.Add(minutes(15)),
       {"warn", "HostOffline", "has not come back from the reboot Wendrel started 15 minutes ago"}},
      {"reboot of hours",
       {job("RebootHost", t)},
       t.Add(minutes(130)),
       {"warn", "HostOffline", "has not come back from the reboot Wendrel started 2 hours ago"}},
      {"a failed reboot explains nothing",
       {types::Job{.hostName = "h1", .kind = "RebootHost", .state = "Failed", .updatedAt = t}},
       t.Add(minutes(2)),
       {"warn", "HostOffline", kNoCheckIn}},
      {"a reboot long before the last contact",
       {job("RebootHost", t.Add(-minutes(10)))},
       t.Add(minutes(2)),
       {"warn", "HostOffline", kNoCheckIn}},
  };
  for (const auto& c : cases) {
    QuietEvent got = hostQuietEvent(c.jobs, c.now, h);
    EXPECT_EQ(got.severity, c.want.severity) << c.name;
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
  }
  // Maintenance comes first, whatever the jobs say.
  h.hasDesired = true;
  h.desired.spec.maintenance = types::MaintenanceSpec{true, ""};
  // The same row gave "HostPoweredOff" above, so the maintenance flag alone changes the outcome.
  EXPECT_EQ(hostQuietEvent(cases[1].jobs, cases[1].now, h).kind, "HostInMaintenance");
}

}  // namespace
}  // namespace wendrel::watch
