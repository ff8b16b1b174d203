/*
 * Checks decide, and the smaller functions that judge freshness, storage, restarts and nudges, on
 * hand-built values with a fixed time and no store. World describes a run in which draining h2 is
 * allowed; a case spoils one or a few things in it, calls decide and compares the action, the
 * action's host and the run carried in the decision. The first member, h1, differs from the first
 * node of the run, h2, so a mix-up of the two shows. The later tests call the smaller functions
 * directly to pin their exact limits.
 */
#include "centre/controllers/clusterupdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace wendrel {
// Failures show times as text.
inline void PrintTo(const Time& t, std::ostream* os) { *os << (t.IsZero() ? "zero" : t.Format()); }
}  // namespace wendrel

namespace wendrel::controllers {
namespace {

using namespace std::chrono_literals;

// Times in the cases are offsets from this fixed moment, so limits can be tested to the
// nanosecond.
const Time kStart = Time::FromUnix(1'800'000'000);

// A declared host, online, in phase Ready and not in maintenance, so it holds nothing up until a
// case changes a field.
store::HostView hostView(std::string name, bool rebootRequired = false) {
  store::HostView h;
  h.name = std::move(name);
  h.hasDesired = true;
  // Copied from h.name because name has already been moved from.
  h.desired.meta.name = h.name;
  h.hasStatus = true;
  h.online = true;
  h.status.phase = "Ready";
  h.status.rebootRequired = rebootRequired;
  return h;
}

types::ClusterUpdateNode node(std::string name, std::string state = "Pending") {
  return types::ClusterUpdateNode{.name = std::move(name), .state = std::move(state)};
}

// A three-member cluster c1 = [h1, h2, h3] in good health, updated in the
// order h2, h3, h1, ten minutes into a run whose first node is current.
struct World {
  Time now = kStart.Add(10min);
  // Cases reach into the lists by position: hosts and the cluster's nodes both run h1, h2, h3, so
  // index 1 is h2 and index 2 is h3, while in the run index 0 is h2.
  std::vector<store::HostView> hosts{hostView("h1"), hostView("h2", true), hostView("h3")};
  types::ClusterUpdateRun run;
  types::Cluster cluster;

  World() {
    run.id = "r1";
    run.clusterName = "c1";
    run.state = "Running";
    run.startedAt = kStart;
    run.nodes = {node("h2"), node("h3"), node("h1")};
    cluster.meta.name = "c1";
    cluster.spec.members = std::vector<std::string>{"h1", "h2", "h3"};
    // Five minutes after the start and with no disturbance recorded, so the report is fresh. A
    // case makes it stale by moving this time or by recording a later disturbance.
    cluster.status.observedAt = kStart.Add(5min);
    for (const char* n : {"h1", "h2", "h3"}) {
      cluster.status.nodes.push_back(types::ClusterNodeStatus{.name = n, .state = "Up"});
    }
  }

  // Compares names exactly, unlike findHost, so after renaming h2 to H2 a case must ask for H2. An
  // unknown name fails the test and yields the first host so that the case can go on; the list
  // must not be empty.
  store::HostView& host(std::string_view name) {
    for (auto& h : hosts) {
      if (h.name == name) return h;
    }
    ADD_FAILURE() << "no host " << name;
    return hosts.front();
  }
  types::ClusterUpdateNode& first() { return run.nodes.front(); }
  // The first node, current since startedAt, in state.
  void current(std::string state, Time startedAt) {
    first().state = std::move(state);
    first().startedAt = startedAt;
  }
  // Creates the pool on first use. A pool left at its defaults is healthy, but its presence alone
  // makes storageHealthy look at the volumes.
  types::ClusterPoolStatus& pool() {
    if (!cluster.status.pool) cluster.status.pool.emplace();
    return *cluster.status.pool;
  }
};

// One decision on a World changed by setup, with what is expected of it. nodeState and nodeMessage
// are those of the first node, which is the one being worked on.
struct Row {
  std::string name;
  std::function<void(World&)> setup;
  Action action;
  std::string host;  // the action's host
  std::string nodeState;
  std::string nodeMessage;
  std::string runState = "Running";
  std::string runMessage;  // checked when not empty
};

void check(const Row& c) {
  World w;
  c.setup(w);
  // Taken after setup, so the comparison of the other nodes is against exactly what decide was
  // given.
  const types::ClusterUpdateRun before = w.run;
  const UpdateDecision d = decide(w.hosts, w.now, w.run, w.cluster);
  SCOPED_TRACE(c.name);
  // Compared by name so that a failure prints words rather than numbers.
  EXPECT_EQ(ActionName(d.action), ActionName(c.action));
  EXPECT_EQ(d.host, c.host);
  EXPECT_EQ(d.run.state, c.runState);
  EXPECT_EQ(d.run.updatedAt, w.now);
  if (!d.run.nodes.empty()) {
    EXPECT_EQ(d.run.nodes.front().state, c.nodeState);
    EXPECT_EQ(d.run.nodes.front().message, c.nodeMessage);
  }
  if (!c.runMessage.empty()) {
    EXPECT_EQ(d.run.message, c.runMessage);
  }
  // One step of one node: every other node is as it was.
  for (size_t i = 1; i < d.run.nodes.size(); ++i) {
    EXPECT_EQ(json::Encode(d.run.nodes[i]), json::Encode(before.nodes[i])) << "node " << i;
  }
}

TEST(ClusterUpdateDecide, NodeTransitions) {
  // Nine minutes before now, so the hour limit plays no part in these rows.
  const Time since = kStart.Add(1min);
  const std::vector<Row> rows = {
      {"pending without a pending reboot is skipped", [](World& w) { w.host("h2").status.rebootRequired = false; },
       actNone, "", "Skipped", "no reboot pending", "Running", "h2: no reboot pending"},
      {"pending with a reboot and every gate open drains, naming the host as listed",
       [](World& w) {
         // The run keeps saying h2. Names match whatever their case, the drain carries the listed
         // spelling H2, and the run's message keeps its own h2.
         w.host("h2").name = "H2";
         w.cluster.status.nodes[1].name = "H2";
       },
       actDrain, "H2", "Draining", "draining roles off", "Running", "h2: draining roles off"},
      {"forceRebootAll drains a node reporting no pending reboot",
       [](World& w) {
         w.host("h2").status.rebootRequired = false;
         w.run.forceRebootAll = true;
       },
       actDrain, "h2", "Draining", "draining roles off"},
      {"draining waits for roles to move off", [&](World& w) { w.current("Draining", since); },
       actNone, "", "Draining", "waiting for roles to move off"},
      {"draining host in maintenance is rebooted, named as the run spells it",
       [&](World& w) {
         w.current("Draining", since);
         w.host("h2").name = "H2";
         w.host("H2").status.inMaintenance = true;
       },
       actReboot, "h2", "Rebooting", "roles have moved off; rebooting"},
      {"rebooting waits while the host has been up longer than since the reboot",
       [&](World& w) {
         w.current("Rebooting", since);
         w.first().rebootAt = w.now.Add(-60s);
         // Up for 600 s but only 60 s since the reboot was queued, so the host is still in the
         // boot it was in before.
         w.host("h2").status.metrics.uptimeSeconds = 600;
       },
       actNone, "", "Rebooting", "waiting for the host to restart"},
      {"rebooting without rebootAt never rejoins",
       [&](World& w) { w.current("Rebooting", since); },
       actNone, "", "Rebooting", "waiting for the host to restart"},
      {"rebooting host that restarted since rejoins",
       [&](World& w) {
         w.current("Rebooting", since);
         w.first().rebootAt = w.now.Add(-60s);
         // Up for 30 s against 60 s since rebootAt, so the host must have started after the reboot
         // was queued.
         w.host("h2").status.metrics.uptimeSeconds = 30;
       },
       actNone, "", "Rejoining", "host is back; waiting for it to settle"},
      {"rebooting host offline has not restarted yet",
       [&](World& w) {
         w.current("Rebooting", since);
         w.first().rebootAt = w.now.Add(-60s);
         w.host("h2").online = false;
       },
       actNone, "", "Rebooting", "waiting for the host to restart"},
      {"rejoining waits for an online host", [&](World& w) {
         w.current("Rejoining", since);
         w.host("h2").online = false;
       },
       actNone, "", "Rejoining", "waiting for the agent to report ready"},
      {"rejoining waits for phase Ready exactly", [&](World& w) {
         w.current("Rejoining", since);
         w.host("h2").status.phase = "ready";
       },
       actNone, "", "Rejoining", "waiting for the agent to report ready"},
      {"rejoining ready host resumes, named as the run spells it",
       [&](World& w) {
         w.current("Rejoining", since);
         // World gives h2 a pending reboot. Left set, it would fail the node, as the next row
         // shows.
         w.host("h2").status.rebootRequired = false;
         w.host("h2").name = "H2";
       },
       actResume, "h2", "Resuming", "returning to service"},
      {"rejoining with a pending reboot still fails", [&](World& w) { w.current("Rejoining", since); },
       actNone, "", "Failed",
       "still reports a pending reboot after restarting — needs looking at by hand", "Running",
       "h2: still reports a pending reboot after restarting — needs looking at by hand"},
      {"resuming waits to rejoin the cluster",
       [&](World& w) {
         w.current("Resuming", since);
         // The report is fresh and says h2 itself is not up, so the node waits for the cluster and
         // no nudge is sent.
         w.cluster.status.nodes[1].state = "Paused";
       },
       actNone, "", "Resuming", "waiting to rejoin the cluster"},
      {"resuming with a stale report waits and nudges the former",
       [&](World& w) {
         w.current("Resuming", since);
         // The report, two minutes old, is later than the start of the run ten minutes ago but
         // earlier than this disturbance. The later of the two counts, so the report is stale.
         w.run.lastDisturbance = w.now.Add(-1min);
         w.cluster.status.observedAt = w.now.Add(-2min);
       },
       actNudge, "h1", "Resuming",
       "waiting for a current cluster report — the last one predates what this run has "
       "already done"},
      {"resuming with a rebuilding pool waits for storage",
       [&](World& w) {
         w.current("Resuming", since);
         w.pool().resyncing = true;
       },
       actNudge, "h1", "Resuming", "waiting for storage: the pool is still rebuilding"},
      {"resuming up, fresh and healthy is done", [&](World& w) { w.current("Resuming", since); },
       actNone, "", "Done", "up to date and back in service", "Running",
       "h2: up to date and back in service"},
      {"a host missing from the list fails the node",
       [&](World& w) {
         w.current("Rebooting", since);
         // Erases h2, the current node's host. The node fails whatever it was waiting for, while
         // the run stays Running.
         w.hosts.erase(w.hosts.begin() + 1);
       },
       actNone, "", "Failed", "the centre has no record of this host", "Running",
       "h2: the centre has no record of this host"},
      {"an unknown node state changes nothing", [&](World& w) { w.current("Limbo", since); },
       actNone, "", "Limbo", "", "Running", "h2 is limbo"},
  };
  for (const auto& r : rows) check(r);
}

// Covers the times that the table above does not look at, with a separate World for each rule.
TEST(ClusterUpdateDecide, NodeSideEffects) {
  World w;
  w.run.state = "Pending";
  w.run.startedAt = Time();
  w.cluster.status.observedAt = w.now.Add(1ns);  // a report newer than the start about to be set
  UpdateDecision d = decide(w.hosts, w.now, w.run, w.cluster);
  EXPECT_EQ(d.run.state, "Running");
  EXPECT_EQ(d.run.startedAt, w.now) << "an unset start is set on the first decision";
  EXPECT_EQ(d.run.nodes[0].startedAt, w.now);
  // From here on, only a report observed after this moment counts as fresh.
  EXPECT_EQ(d.run.lastDisturbance, w.now) << "a drain is a disturbance";

  World kept;
  kept.run.state = "Pending";
  d = decide(kept.hosts, kept.now, kept.run, kept.cluster);
  EXPECT_EQ(d.run.startedAt, kStart) << "a start already set stays";

  World skip;
  skip.host("h2").status.rebootRequired = false;
  d = decide(skip.hosts, skip.now, skip.run, skip.cluster);
  EXPECT_EQ(d.run.nodes[0].endedAt, skip.now);
  EXPECT_EQ(d.run.nodes[1].state, "Pending") << "the next node waits for the next decision";
  EXPECT_TRUE(d.run.nodes[1].startedAt.IsZero());
  // So the report at hand stays fresh for the next node.
  EXPECT_TRUE(d.run.lastDisturbance.IsZero()) << "a skip disturbs nothing";

  World done;
  done.current("Resuming", kStart);
  d = decide(done.hosts, done.now, done.run, done.cluster);
  EXPECT_EQ(d.run.nodes[0].endedAt, done.now);

  World resume;
  resume.current("Rejoining", kStart);
  resume.host("h2").status.rebootRequired = false;
  d = decide(resume.hosts, resume.now, resume.run, resume.cluster);
  EXPECT_EQ(d.run.lastDisturbance, resume.now) << "a resume is a disturbance";

  World reboot;
  reboot.current("Draining", kStart);
  reboot.host("h2").status.inMaintenance = true;
  d = decide(reboot.hosts, reboot.now, reboot.run, reboot.cluster);
  EXPECT_EQ(d.run.lastDisturbance, reboot.now) << "a reboot is a disturbance";
  // The hour limit is measured from this time, so it spans the node's whole passage through its
  // states rather than each state separately.
  EXPECT_EQ(d.run.nodes[0].startedAt, kStart) << "a node keeps the time it became current";
}

// Done, Skipped and Failed all count as finished, and so does an empty list. A run that is still
// Pending then ends in its first decision.
TEST(ClusterUpdateDecide, FinishedRuns) {
  for (const auto& nodes : std::vector<std::vector<types::ClusterUpdateNode>>{
           {}, {node("h2", "Done"), node("h3", "Skipped"), node("h1", "Failed")}}) {
    World w;
    w.run.state = "Pending";
    w.run.nodes = nodes;
    const UpdateDecision d = decide(w.hosts, w.now, w.run, w.cluster);
    EXPECT_EQ(d.action, actNone);
    EXPECT_EQ(d.run.state, "Succeeded");
    EXPECT_EQ(d.run.message, "every node is up to date");
    EXPECT_EQ(d.run.endedAt, w.now);
  }
}

TEST(ClusterUpdateDecide, HourLimit) {
  struct Case {
    Duration current;
    bool paused;
  };
  // The limit is exclusive: at 3600 s the node goes on, and one nanosecond later the run is
  // paused.
  for (const auto& c : {Case{3600s, false}, Case{3600s + 1ns, true}}) {
    World w;
    w.current("Draining", w.now.Add(-c.current));
    w.hosts.clear();  // the pause test comes before the host lookup
    const UpdateDecision d = decide(w.hosts, w.now, w.run, w.cluster);
    SCOPED_TRACE(FormatDuration(c.current));
    EXPECT_EQ(d.action, actNone);
    if (c.paused) {
      EXPECT_EQ(d.run.state, "Paused");
      EXPECT_EQ(d.run.message,
                "h2 has been draining for over 1h0m0s — paused rather than moving on to the "
                "next node");
      // Pausing leaves the node in the state it had reached.
      EXPECT_EQ(d.run.nodes[0].state, "Draining");
    } else {
      EXPECT_EQ(d.run.state, "Running");
      // Within the limit the decision gets as far as looking up the host, and the empty list fails
      // the node. That is how the two outcomes are told apart.
      EXPECT_EQ(d.run.nodes[0].state, "Failed");
    }
  }
}

TEST(ClusterUpdateDecide, WaitingBeforeDrain) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string message;  // after "waiting before draining: "
    // Waits that rest on the cluster's report nudge the former for a newer one. Waits that rest on
    // the hosts' own records, or on there being too few members, do not.
    bool nudges;
  };
  const std::vector<Case> cases = {
      {"stale report on a new run nudges at once",
       [](World& w) { w.cluster.status.observedAt = kStart.Add(-1s); },
       "waiting for a current cluster report — the last one predates what this run has "
       "already done",
       true},
      {"unhealthy disks", [](World& w) { w.pool().unhealthyDisks = 2; },
       "2 disk(s) unhealthy in the pool", true},
      {"volume health", [](World& w) {
         // The pool must exist for the volume to be looked at. The volume is Online, so its health
         // alone holds the drain back.
         w.pool();
         w.cluster.status.csvs.push_back({.name = "CSV1", .state = "Online", .health = "Warning"});
       },
       "volume \"CSV1\" is Warning", true},
      {"other member not listed", [](World& w) { w.hosts.erase(w.hosts.begin() + 2); },
       "h3 is not reporting", false},
      {"other member offline", [](World& w) { w.host("h1").online = false; }, "h1 is not reporting",
       false},
      {"other member in desired maintenance",
       [](World& w) { w.host("h3").desired.spec.maintenance = types::MaintenanceSpec{true, "x"}; },
       "h3 is already in maintenance", false},
      {"other member down in the cluster", [](World& w) { w.cluster.status.nodes[2].state = "Down"; },
       "h3 is not up in the cluster", true},
      {"a single member never drains",
       [](World& w) {
         // With h2 as the sole member no other member is left to carry the cluster, so the gate
         // stays shut even though h2 is healthy and its report fresh.
         w.cluster.spec.members = std::vector<std::string>{"h2"};
         w.run.nodes = {node("h2")};
       },
       "h2 is the last available member; draining it would stop the cluster rather than pause a "
       "node",
       false},
  };
  for (const auto& c : cases) {
    World w;
    c.setup(w);
    const UpdateDecision d = decide(w.hosts, w.now, w.run, w.cluster);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.run.nodes[0].state, "Pending");
    EXPECT_EQ(d.run.nodes[0].message, "waiting before draining: " + c.message);
    EXPECT_EQ(d.run.message, "h2: waiting before draining: " + c.message);
    EXPECT_EQ(d.action, c.nudges ? actNudge : actNone);
    EXPECT_EQ(d.host, c.nudges ? "h1" : "");
    // The time moves only together with a nudge; a wait without one leaves it unset.
    EXPECT_EQ(d.run.lastObserveNudge, c.nudges ? w.now : Time());
  }
}

TEST(ClusterUpdateDecide, StorageHealth) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string reason;  // empty: healthy
  };
  auto csv = [](std::string name, std::string state, std::string health) {
    return types::CSVStatus{.name = std::move(name), .state = std::move(state),
                            .health = std::move(health)};
  };
  // Rows with several faults at once fix the order of the checks: unhealthy disks come before
  // disks in maintenance, those before rebuilding, and a volume's health before its state. Only
  // the first fault found is reported.
  const std::vector<Case> cases = {
      {"no pool: volumes are not looked at",
       [&](World& w) { w.cluster.status.csvs.push_back(csv("CSV1", "Failed", "Unhealthy")); }, ""},
      {"healthy pool", [](World& w) { w.pool().health = "Healthy"; }, ""},
      {"unhealthy disks come first",
       [](World& w) {
         w.pool().unhealthyDisks = 3;
         w.pool().disksInMaintenance = 1;
         w.pool().resyncing = true;
       },
       "3 disk(s) unhealthy in the pool"},
      {"disks in maintenance",
       [](World& w) {
         w.pool().disksInMaintenance = 1;
         w.pool().resyncing = true;
       },
       "1 disk(s) still in storage maintenance mode"},
      {"rebuilding", [](World& w) { w.pool().resyncing = true; }, "the pool is still rebuilding"},
      {"pool health compared exactly", [](World& w) { w.pool().health = "healthy"; },
       "the pool reports healthy"},
      {"volume health wins over its state",
       [&](World& w) {
         w.pool();
         // The name contains quotes, which the reason escapes inside its own pair of quotes.
         w.cluster.status.csvs.push_back(csv("Vol \"A\"", "Offline", "Degraded"));
       },
       "volume \"Vol \\\"A\\\"\" is Degraded"},
      {"volume state other than Online",
       [&](World& w) {
         w.pool();
         // An empty health and a state in capitals both pass, so the reason names the second
         // volume, whose good health does not make up for being Offline.
         w.cluster.status.csvs.push_back(csv("CSV1", "ONLINE", ""));
         w.cluster.status.csvs.push_back(csv("CSV2", "Offline", "Healthy"));
       },
       "volume \"CSV2\" is Offline"},
      {"volumes online in any case or without state pass",
       [&](World& w) {
         w.pool();
         // The state of a volume is compared without regard to case, while the pool's health above
         // must match exactly.
         w.cluster.status.csvs.push_back(csv("CSV1", "oNLINE", ""));
         w.cluster.status.csvs.push_back(csv("CSV2", "", "Healthy"));
       },
       ""},
  };
  for (const auto& c : cases) {
    World w;
    c.setup(w);
    SCOPED_TRACE(c.name);
    const Verdict v = storageHealthy(w.cluster);
    EXPECT_EQ(v.ok, c.reason.empty());
    EXPECT_EQ(v.reason, c.reason);
  }
}

TEST(ClusterUpdateDecide, SnapshotFreshness) {
  struct Case {
    std::string name;
    Time startedAt, lastDisturbance, observedAt;
    bool fresh;
  };
  const Time t = kStart;
  // The reference is the later of start and disturbance, and the report must be strictly after it.
  // With a start at t and a disturbance at t+60s, a report at t+30s is stale and one at t+60s+1ns
  // is fresh. With a disturbance at t-60s, a report at t-30s follows it but precedes the start, so
  // it is stale. With no reference at all, even an unset report passes.
  const std::vector<Case> cases = {
      {"nothing to compare with", Time(), Time(), Time(), true},
      {"report after the start", t, Time(), t.Add(1ns), true},
      {"report at the start exactly", t, Time(), t, false},
      {"disturbance later than the start is the reference", t, t.Add(1min), t.Add(30s), false},
      {"report after the disturbance", t, t.Add(1min), t.Add(1min + 1ns), true},
      {"an older disturbance leaves the start as the reference", t, t.Add(-1min), t.Add(-30s),
       false},
  };
  for (const auto& c : cases) {
    types::ClusterUpdateRun run{.startedAt = c.startedAt};
    run.lastDisturbance = c.lastDisturbance;
    types::Cluster cluster;
    cluster.status.observedAt = c.observedAt;
    const Verdict v = snapshotFresh(run, cluster);
    EXPECT_EQ(v.ok, c.fresh) << c.name;
    // A reason is given exactly when the verdict is negative.
    EXPECT_EQ(v.reason.empty(), c.fresh) << c.name;
  }
}

TEST(ClusterUpdateDecide, Rebooted) {
  struct Case {
    std::string name;
    Time rebootAt;
    bool online;
    int64_t uptime;
    bool want;
  };
  const Time now = kStart;
  // A host has restarted when its uptime is strictly less than the time since rebootAt: 60 s up
  // against 60 s is no, and against 60 s plus 1 ns is yes. INT64_MAX seconds do not fit a
  // nanosecond duration, and a wrapped value could come out under 60 s and pass for a restart.
  const std::vector<Case> cases = {
      {"no reboot queued", Time(), true, 0, false},
      {"offline", now.Add(-60s), false, 0, false},
      {"no uptime reported counts once online", now.Add(-1ns), true, 0, true},
      {"up exactly as long as since the reboot", now.Add(-60s), true, 60, false},
      {"up a moment less", now.Add(-60s - 1ns), true, 60, true},
      {"up longer", now.Add(-60s), true, 3600, false},
      {"an uptime no duration holds", now.Add(-60s), true, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    store::HostView h = hostView("h2");
    h.online = c.online;
    h.status.metrics.uptimeSeconds = c.uptime;
    EXPECT_EQ(rebooted(c.rebootAt, now, h), c.want) << c.name;
  }
}

TEST(ClusterUpdateDecide, Nudge) {
  struct Case {
    std::string name;
    Duration sinceLast;  // zero: never nudged
    std::optional<std::vector<std::string>> members;
    Action action;
    std::string host;
  };
  // More than a minute must have passed since the last nudge; exactly 60 s is too soon. An empty
  // member list and one never declared behave alike: the action is still a nudge, with no host to
  // send it to.
  const std::vector<Case> cases = {
      {"never nudged", Duration::zero(), std::vector<std::string>{"h1", "h2"}, actNudge, "h1"},
      {"exactly a minute after the last", 60s, std::vector<std::string>{"h1"}, actNone, ""},
      {"a moment more", 60s + 1ns, std::vector<std::string>{"h1"}, actNudge, "h1"},
      {"no members still moves the time", 60s + 1ns, std::vector<std::string>{}, actNudge, ""},
      {"members never declared", 2min, std::nullopt, actNudge, ""},
  };
  const Time now = kStart;
  for (const auto& c : cases) {
    types::ClusterUpdateRun run;
    // Left unset for the first row, which lets the first nudge go at once.
    if (c.sinceLast != Duration::zero()) run.lastObserveNudge = now.Add(-c.sinceLast);
    types::Cluster cluster;
    cluster.spec.members = c.members;
    const UpdateDecision d = nudge(now, run, cluster);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.host, c.host);
    // When no nudge is due the old time must stay. If each refusal moved it, ticks 15 s apart
    // would keep restarting the minute and no second nudge would ever come.
    EXPECT_EQ(d.run.lastObserveNudge, c.action == actNudge ? now : run.lastObserveNudge);
  }
}

TEST(ClusterUpdateDecide, NudgeTakesAMinuteBetweenWaits) {
  World w;
  w.cluster.status.observedAt = kStart.Add(-1s);
  UpdateDecision d = decide(w.hosts, w.now, w.run, w.cluster);
  ASSERT_EQ(d.action, actNudge);
  w.now = w.now.Add(30s);
  // Feeds the decided run back in, as the loop does by way of the store, because the run is what
  // carries the time of the last nudge from one decision to the next.
  d = decide(w.hosts, w.now, d.run, w.cluster);
  EXPECT_EQ(d.action, actNone) << "the second wait comes within the minute";
  EXPECT_EQ(d.run.lastObserveNudge, kStart.Add(10min));
}

TEST(ClusterUpdateDecide, Lookups) {
  // H1 comes before h1, so the lookup for h1 shows both that case is ignored and that list order
  // beats an exact match.
  const std::vector<store::HostView> hosts{hostView("H1"), hostView("h1"), hostView("h2")};
  // Fatal on failure, because the next line dereferences the result.
  ASSERT_NE(findHost(hosts, "h1"), nullptr);
  EXPECT_EQ(findHost(hosts, "h1")->name, "H1") << "the first match in list order";
  EXPECT_EQ(findHost(hosts, "h9"), nullptr);

  types::Cluster c;
  // No members have been declared yet, which gives an empty name rather than an error.
  EXPECT_EQ(formerOf(c), "");
  // Given out of alphabetical order, to show that the first declared member is taken and not the
  // lowest name.
  c.spec.members = std::vector<std::string>{"b", "a"};
  EXPECT_EQ(formerOf(c), "b");

  // The entries A and a are the same node to the lookup, so the first one, up, hides the second,
  // Down. A paused node is not up, and neither is one without an entry.
  c.status.nodes = {{.name = "A", .state = "up"}, {.name = "a", .state = "Down"},
                    {.name = "b", .state = "Paused"}};
  EXPECT_TRUE(nodeUp("a", c)) << "the first entry of the name decides, state case ignored";
  EXPECT_FALSE(nodeUp("b", c));
  EXPECT_FALSE(nodeUp("c", c));
}

}  // namespace
}  // namespace wendrel::controllers
