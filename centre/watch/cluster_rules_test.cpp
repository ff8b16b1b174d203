/*
 * Feeds hand-built clusters through clusterAlarms and checks which rule fires, at what severity
 * and with what wording. Most tests are tables: a row sets up hosts, jobs or cluster status, Fire
 * runs the rules over a Fleet at a fixed time, and Rules reduces the alarms to "rule severity"
 * strings. Expected messages are mostly compared as prefixes, so a row may give just the part that
 * matters to it. The settling test differs in that it passes stored alarms in by hand, because
 * that rule depends on what an earlier pass raised.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/watch/rules.h"
#include "centre/watch/rules_testing.h"

namespace wendrel::watch {
namespace {

using namespace wendrel::watch::testing;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;

// The 64-bit operand keeps products such as 100 * kGiB from overflowing 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The alarms of one cluster over the given hosts and jobs.
std::vector<store::Alarm> Fire(const types::Cluster& c, const std::vector<store::HostView>& hosts = {},
                               const std::vector<types::Job>& jobs = {},
                               const std::vector<store::Alarm>& stored = {}, Time now = kNow) {
  // The fleet and the rules share the one time, so ages in the messages come out the same on each
  // run. Tests that move the clock pass their own now.
  const Fleet fleet(hosts, jobs, now);
  std::vector<store::Alarm> out;
  clusterAlarms(c, fleet, stored, out);
  // Checked here so that every test using Fire covers it, including those for volumes, whose
  // object name is "c1/vol1".
  for (const auto& a : out) EXPECT_EQ(a.objectType, "cluster");
  return out;
}

// Joins rule and severity, for example "ClusterDegraded error", so a changed severity fails as
// clearly as a changed rule. The order of the alarms is kept and matters in the comparisons.
std::vector<std::string> Rules(const std::vector<store::Alarm>& alarms) {
  std::vector<std::string> out;
  for (const auto& a : alarms) out.push_back(a.rule + " " + a.severity);
  return out;
}

types::ClusterNodeStatus Node(std::string name, std::string state) {
  types::ClusterNodeStatus n;
  n.name = std::move(name);
  n.state = std::move(state);
  return n;
}

TEST(ClusterAlarmRules, DegradedTellsPlannedAbsenceFromFaults) {
  // "H2" is spelled differently from the host "h2" on purpose: the lookup must ignore case, and
  // the message must show the host's own spelling.
  auto c = Cluster("c1", {"h1", "H2", "h3"});
  c.status.phase = "Degraded";
  const auto h1 = Online("h1");
  const std::string away =
      "c1 is degraded because h2 is out of service on purpose — cluster-level changes cannot be "
      "made until it returns, and the cluster recovers on its own when it does. Nothing to repair.";
  // The rows vary one thing at a time around an absent h2. Maintenance counts only while the host
  // is offline; a reboot 10 minutes old still explains the absence and one 20 minutes old does
  // not; a shutdown explains it even after 5 hours.
  struct Case {
    const char* what;
    std::vector<store::HostView> hosts;
    std::vector<types::Job> jobs;
    std::string rule;
    std::string message;
  } cases[] = {
      {"offline member in maintenance", {h1, InMaintenance(Offline("h2"))}, {},
       "ClusterMemberAway info", away},
      {"the same member online", {h1, InMaintenance(Online("h2"))}, {}, "ClusterDegraded error",
       "c1 is degraded"},
      {"rebooted 10 minutes ago",
       {h1, Offline("h2", Ago(minutes(10)))},
       {PowerJob("RebootHost", "h2", Ago(minutes(10)))},
       "ClusterMemberAway info",
       away},
      {"rebooted 20 minutes ago",
       {h1, Offline("h2", Ago(minutes(20)))},
       {PowerJob("RebootHost", "h2", Ago(minutes(20)))},
       "ClusterDegraded error",
       "c1 is degraded"},
      {"shut down hours ago",
       {h1, Offline("h2", Ago(hours(5))), InMaintenance(Offline("h3"))},
       {PowerJob("ShutdownHost", "h2", Ago(hours(5)))},
       "ClusterMemberAway info",
       "c1 is degraded because h2, h3 are out of service on purpose"},
      {"offline without a reason", {h1, Offline("h2")}, {}, "ClusterDegraded error",
       "c1 is degraded"},
      {"the first offline host of the name decides",
       {h1, Online("h2"), InMaintenance(Offline("h2"))},
       {},
       "ClusterMemberAway info",
       away},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto got = Fire(c, cs.hosts, cs.jobs);
    // Must be an ASSERT: it proves there is exactly one alarm before got[0] is read.
    ASSERT_EQ(Rules(got), std::vector<std::string>{cs.rule});
    EXPECT_EQ(got[0].objectName, "c1");
    // A prefix comparison. "c1 is degraded" also begins the ClusterMemberAway text, so it is the
    // rule check above that tells the two apart.
    EXPECT_EQ(got[0].message.substr(0, cs.message.size()), cs.message);
  }
  // The phase is matched exactly, so the lower-case form raises nothing even with a member
  // offline.
  c.status.phase = "degraded";
  EXPECT_TRUE(Fire(c, {Offline("h2")}).empty());
}

TEST(ClusterAlarmRules, OutOfServiceMembers) {
  auto c = Cluster("c1", {"H1", "h2", "h3"});
  // The node list covers a paused member that is also in maintenance, a paused node outside the
  // member list, a nameless one that must be skipped, and a member that is Up.
  c.status.nodes = {Node("h1", "paused"), Node("N4", "PAUSED"), Node("", "Paused"),
                    Node("h3", "Up")};
  const auto hosts = std::vector<store::HostView>{InMaintenance(Offline("h1")), Online("h2"),
                                                  InMaintenance(Online("h3"))};
  const Fleet f(hosts, {}, kNow);
  // h1 appears once although it is both in maintenance and paused. h3 counts although its host is
  // online and its node is Up, because maintenance alone is enough. N4 comes last, since paused
  // nodes are added after the members.
  EXPECT_EQ(outOfServiceMembers(c, f), (std::vector<std::string>{"h1", "h3", "N4"}));
}

TEST(ClusterAlarmRules, PoolAllocationAndStrandedDisks) {
  // Pins the edges: 85 of 100 GiB is exactly the limit and warns, 849 of 1000 is 0.849 and does
  // not, and a raw size of 0 must not be divided by. The last two rows differ only in the paused
  // node, which is what keeps disks in maintenance from counting as stranded.
  struct Case {
    const char* what;
    uint64_t raw, allocated;
    int64_t inMaintenance;
    bool pausedNode;
    std::vector<std::string> want;
  } cases[] = {
      {"exactly 85 % allocated", 100 * kGiB, 85 * kGiB, 0, false, {"ClusterPoolNearFull warn"}},
      {"just under 85 %", 1000, 849, 0, false, {}},
      {"raw 0 never", 0, 85, 0, false, {}},
      {"stranded disks", 100, 10, 2, false, {"ClusterPoolDisksStranded error"}},
      {"disks in maintenance with a paused node", 100, 10, 2, true, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto c = Cluster("c1", {"h1", "h2"});
    c.status.pool = types::ClusterPoolStatus{};
    // A healthy pool keeps poolHealth silent, so the expected lists hold just the allocation and
    // stranded-disk alarms.
    c.status.pool->health = "Healthy";
    c.status.pool->rawBytes = cs.raw;
    c.status.pool->allocatedBytes = cs.allocated;
    c.status.pool->disksInMaintenance = cs.inMaintenance;
    if (cs.pausedNode) c.status.nodes = {Node("h2", "Paused")};
    auto got = Fire(c);
    EXPECT_EQ(Rules(got), cs.want);
    if (cs.want.size() == 1 && cs.want[0] == "ClusterPoolNearFull warn") {
      EXPECT_EQ(got[0].message, "c1 storage pool is over 85% allocated");
    }
    if (cs.want.size() == 1 && cs.want[0] == "ClusterPoolDisksStranded error") {
      // The length is in bytes, not characters: the dash takes three bytes in UTF-8, so the 78
      // bytes before it and the dash make 81.
      EXPECT_EQ(got[0].message.substr(0, 81),
                "c1 has 2 disk(s) left in storage maintenance mode with no node out of service —");
    }
  }
}

// Walks the branches of poolHealth, including the rows where two conditions hold at once and the
// earlier branch must win.
TEST(ClusterAlarmRules, PoolHealth) {
  struct Case {
    const char* what;
    types::ClusterPoolStatus pool;
    bool paused;  // node h2 paused
    std::string rule;  // empty: none
    std::string message;
  };
  // The name matches cluster c1, so a row reaches the branches after the stale-pool check unless
  // it changes the name.
  auto pool = [](std::string health, int64_t unhealthy, int64_t inMaint = 0) {
    types::ClusterPoolStatus p;
    p.name = "S2D on c1";
    p.health = std::move(health);
    p.unhealthyDisks = unhealthy;
    p.disksInMaintenance = inMaint;
    p.totalDisks = 8;
    return p;
  };
  // Has one unhealthy disk and a Warning health as well, so these rows also show that a rebuild
  // hides both.
  auto resyncing = [&](std::string job, uint64_t remaining) {
    auto p = pool("Warning", 1);
    p.resyncing = true;
    p.resyncPercent = 42;
    p.resyncJob = std::move(job);
    p.resyncRemainingBytes = remaining;
    return p;
  };
  // Swaps in another pool name. With resync set, the row expects the rebuild alarm although the
  // name is stale.
  auto named = [&](std::string name, int64_t unhealthy, bool resync = false) {
    auto p = pool("Warning", unhealthy);
    p.name = std::move(name);
    p.resyncing = resync;
    return p;
  };
  // Shared by two rows: the alarm with nobody out, and the one that appends a sentence about the
  // drained member to the same text.
  const std::string degradedText =
      "c1 storage pool is degraded — 3 unhealthy disk(s); repair the pool before creating volumes";
  Case cases[] = {
      {"healthy pool", pool("Healthy", 0), false, "", ""},
      {"resyncing",
       resyncing("Regeneration", 1536),
       false,
       "ClusterPoolResyncing warn",
       "c1 storage pool is rebuilding (regeneration, 42% of the current job, 1.5 KB still to copy) "
       "— this is normal and clears itself; do not run Repair or Rebuild while it runs. Volume "
       "creation and disk I/O are slower until it finishes. The percentage restarts with each job, "
       "so watch the remaining figure to tell progress from a repair that keeps restarting"},
      {"resyncing, no job name, nothing left",
       resyncing("", 0),
       false,
       "ClusterPoolResyncing warn",
       "c1 storage pool is rebuilding (rebuild, 42% of the current job) — "},
      {"stale pool of another cluster",
       named("S2D on other", 2),
       false,
       "ClusterPoolDegraded error",
       "c1 has a stale storage pool \"S2D on other\" left over from a torn-down cluster (2 "
       "unhealthy disk(s)); Rebuild the pool"},
      {"stale pool with no unhealthy disk", named("S2D on other", 0), false,
       "ClusterPoolDegraded error", "c1 has a stale storage pool \"S2D on other\" left over from a "
                                    "torn-down cluster (0 unhealthy disk(s))"},
      {"stale pool while resyncing", named("S2D on other", 2, true), false,
       "ClusterPoolResyncing warn", "c1 storage pool is rebuilding"},
      {"the pool's name compared exactly", named("s2d on c1", 2), false,
       "ClusterPoolDegraded error", "c1 has a stale storage pool \"s2d on c1\""},
      {"unhealthy disks, nobody out", pool("Unhealthy", 3), false, "ClusterPoolDegraded error",
       degradedText},
      {"unhealthy disks while a member is out with disks in maintenance",
       pool("Unhealthy", 3, 2),
       true,
       "ClusterPoolDegraded error",
       degradedText +
           ". h2 is out of service, but that accounts for the 2 disk(s) in storage maintenance "
           "mode, not these"},
      {"unhealthy disks while a member is out, none in maintenance",
       pool("Unhealthy", 3),
       true,
       "ClusterPoolMemberDrained warn",
       "c1 storage pool reports 3 unhealthy disk(s) while h2 is out of service, on an agent too "
       "old to separate disks taken out for the drain from disks that have failed — so this count "
       "cannot be trusted either way. Update the agent to tell them apart before acting on it"},
      {"Warning, no unhealthy disk, nobody out", pool("Warning", 0), false,
       "ClusterPoolDegraded error", "c1 storage pool is Warning"},
      {"Warning, no unhealthy disk, a paused node",
       pool("Warning", 0, 4),
       true,
       "ClusterPoolMemberDrained warn",
       "c1 storage pool reports Warning while h2 is out of service — 4 of 8 disk(s) are in storage "
       "maintenance mode, which the cluster does as part of the drain and reverses on resume. No "
       "disk has failed and no repair is needed; the pool returns to Healthy when the node does"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto c = Cluster("c1", {"h1", "h2"});
    c.status.pool = cs.pool;
    // Pausing h2 is how a row puts a member out of service; no hosts are passed to Fire, so
    // maintenance plays no part here.
    if (cs.paused) c.status.nodes = {Node("h1", "Up"), Node("h2", "Paused")};
    auto got = Fire(c);
    // Disks in maintenance with nobody paused would raise the stranded alarm too. It has its own
    // test, so it is dropped here and a row is judged on the pool's health alone.
    std::vector<store::Alarm> health;
    for (const auto& a : got) {
      if (a.rule != "ClusterPoolDisksStranded") health.push_back(a);
    }
    if (cs.rule.empty()) {
      EXPECT_TRUE(health.empty());
      continue;
    }
    ASSERT_EQ(Rules(health), std::vector<std::string>{cs.rule});
    EXPECT_EQ(health[0].objectName, "c1");
    EXPECT_EQ(health[0].message.substr(0, cs.message.size()), cs.message);
  }
}

// The name is fixed to vol1, which together with cluster c1 gives the object "c1/vol1" that the
// tests below expect.
types::CSVStatus Volume(std::string state, std::string health, std::string operational = "",
                        std::string detached = "") {
  types::CSVStatus v;
  v.name = "vol1";
  v.state = std::move(state);
  v.health = std::move(health);
  v.operational = std::move(operational);
  v.detachedReason = std::move(detached);
  return v;
}

// Covers the first-pass outcomes of a volume: no alarms are stored, so a transitional one is still
// settling. The "By Policy" rows show that the reason silences an unhealthy or a transitional
// volume but not one that is offline.
TEST(ClusterAlarmRules, Volumes) {
  // Agrees with the observedAt set in the loop, three minutes before now. It begins with a space
  // because the rule appends it directly to its last sentence.
  const std::string observed = " Observed 3 minutes ago, when the cluster last reported.";
  struct Case {
    const char* what;
    types::CSVStatus volume;
    bool resyncing, paused;
    std::string rule;  // empty: none
    std::string message;
  } cases[] = {
      {"healthy and online", Volume("Online", "Healthy"), false, false, "", ""},
      {"settling", Volume(" OnlinePending ", ""), false, false, "ClusterVolumeSettling info",
       "c1 volume \"vol1\" is  OnlinePending  — the cluster is bringing it online, which is what "
       "a volume does after its owner node reboots or while the pool rebuilds. It clears itself "
       "and needs no action." + observed},
      {"transitional by policy raises nothing", Volume("Initializing", "", "", "By Policy"), false,
       false, "", ""},
      {"down",
       Volume("Offline", "Unhealthy", "Detached"),
       false,
       false,
       "ClusterVolumeUnhealthy error",
       "c1 volume \"vol1\" is Unhealthy (Detached) — VMs and files on it are unavailable while it "
       "stays that way. This is the VOLUME, not the pool; check the disk before repairing the "
       "pool." + observed},
      {"down by policy still fires", Volume("Offline", "", "", "By Policy"), false, false,
       "ClusterVolumeUnhealthy error", "c1 volume \"vol1\" is Offline — VMs"},
      {"unhealthy online by policy raises nothing", Volume("Online", "Unhealthy", "", "By Policy"),
       false, false, "", ""},
      {"rebuilding",
       Volume("online", "Warning", "Degraded"),
       true,
       false,
       "ClusterVolumeRebuilding warn",
       "c1 volume \"vol1\" is Warning (Degraded) while the storage pool rebuilds (42% complete) — "
       "it stays online and serving throughout, with reduced resiliency until the rebuild "
       "finishes. No action needed"},
      {"missing copy, nobody out",
       Volume("Online", "Warning"),
       false,
       false,
       "ClusterVolumeUnhealthy warn",
       "c1 volume \"vol1\" is Warning — it is still online and serving, but a copy of its data is "
       "missing, so it has lost resilience and a further disk failure could lose it. Check the "
       "physical disks; this is the VOLUME, not the pool"},
      {"missing copy while a member is out",
       Volume("Online", "Warning", "Incomplete"),
       false,
       true,
       "ClusterVolumeMemberDrained warn",
       "c1 volume \"vol1\" is Warning (Incomplete) because h2 is out of service — it stays online "
       "and serving, but its copy on that node is out, so resilience is reduced until the node "
       "returns. Expected during a planned drain; there is no disk to check. A failure elsewhere "
       "in the pool while it is out is the risk, so keep the window short"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto c = Cluster("c1", {"h1", "h2"});
    c.status.observedAt = Ago(minutes(3));
    c.status.csvs = {cs.volume};
    // The pool is present in every row, with the rebuild flag on or off, so a row without a
    // rebuild tests the flag and not a missing pool.
    c.status.pool = types::ClusterPoolStatus{};
    c.status.pool->resyncing = cs.resyncing;
    c.status.pool->resyncPercent = 42;
    if (cs.paused) c.status.nodes = {Node("h2", "Paused")};
    std::vector<store::Alarm> got;
    for (auto& a : Fire(c)) {
      // The pool and node settings may raise alarms of their own; the shared rule prefix picks out
      // the volume's.
      if (a.rule.starts_with("ClusterVolume")) got.push_back(a);
    }
    if (cs.rule.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(Rules(got), std::vector<std::string>{cs.rule});
    EXPECT_EQ(got[0].objectName, "c1/vol1");
    EXPECT_EQ(got[0].message.substr(0, cs.message.size()), cs.message);
    // Of the volume alarms only a stuck one carries its own start time, and nothing can be stuck
    // without a stored alarm.
    EXPECT_TRUE(got[0].raisedAt.IsZero());
  }
}

// Plays successive passes over one volume that stays OnlinePending, moving the clock and the
// stored alarms by hand.
TEST(ClusterAlarmRules, SettlingVolumeEscalates) {
  auto c = Cluster("c1");
  c.status.csvs = {Volume("OnlinePending", "")};
  const Time first = kNow;
  // Each pass sees what the previous one stored, as the engine would.
  auto pass = [&](Time now, std::vector<store::Alarm> stored) {
    auto got = Fire(c, {}, {}, stored, now);
    EXPECT_EQ(got.size(), 1u);
    // The EXPECT above does not stop the test, so an empty result must not be indexed; a blank
    // alarm makes the checks that follow fail instead.
    return got.empty() ? store::Alarm{} : got[0];
  };
  auto a = pass(first, {});
  EXPECT_EQ(a.rule, "ClusterVolumeSettling");

  // One second short of two minutes the volume is still settling; the next pass, at exactly two
  // minutes, escalates. Together they fix the limit as inclusive.
  a = pass(first.Add(minutes(2) - std::chrono::seconds(1)),
           {Stored("ClusterVolumeSettling", "c1/vol1", first)});
  EXPECT_EQ(a.rule, "ClusterVolumeSettling");

  a = pass(first.Add(minutes(2)), {Stored("ClusterVolumeSettling", "c1/vol1", first)});
  EXPECT_EQ(a.rule, "ClusterVolumeUnhealthy");
  EXPECT_EQ(a.severity, "error");
  EXPECT_EQ(a.raisedAt, first);
  // Compared in full, which works because this cluster has no observedAt and so nothing is
  // appended about when it last reported.
  EXPECT_EQ(a.message,
            "c1 volume \"vol1\" has been OnlinePending for 2 minutes — it is stuck part-way, not "
            "settling. VMs and files on it are unavailable until it completes. This is the VOLUME, "
            "not the pool; check the disk and the owner node before repairing the pool.");

  // The stored alarm is now the escalated one, with its start time carried over. The count reaches
  // 7 minutes instead of starting again at the escalation.
  a = pass(first.Add(minutes(7)), {Stored("ClusterVolumeUnhealthy", "c1/vol1", first)});
  EXPECT_EQ(a.rule, "ClusterVolumeUnhealthy");
  EXPECT_THAT(a.message, HasSubstr("has been OnlinePending for 7 minutes"));
  EXPECT_EQ(a.raisedAt, first);

  // A volume that was down for 2 minutes and turns transitional is stuck at once.
  a = pass(kNow, {Stored("ClusterVolumeUnhealthy", "c1/vol1", kNow.Add(-minutes(2)))});
  EXPECT_EQ(a.rule, "ClusterVolumeUnhealthy");
  EXPECT_THAT(a.message, HasSubstr("has been OnlinePending for 2 minutes"));
  EXPECT_EQ(a.raisedAt, kNow.Add(-minutes(2)));

  // Another volume's standing alarm does not count.
  a = pass(kNow, {Stored("ClusterVolumeUnhealthy", "c1/vol2", kNow.Add(-hours(1)))});
  EXPECT_EQ(a.rule, "ClusterVolumeSettling");
}

// The severity follows the node count: even without a witness is an error, odd a warning. The row
// with three nodes but two members shows that reported nodes win, and the row with no nodes that
// the members then step in.
TEST(ClusterAlarmRules, Witness) {
  struct Case {
    const char* what;
    // The first three values are used as type, path and state, in that order. "None" is matched
    // exactly, so the row with "none" in lower case counts as a configured witness and, being
    // online, raises nothing.
    types::ClusterWitnessStatus witness;
    int nodes;
    std::vector<std::string> members;
    std::string rule;  // empty: none
    std::string message;
  } cases[] = {
      {"none with two nodes", {"None", "", "", ""}, 2, {}, "ClusterNoWitness error",
       "c1 has no quorum witness — with an even 2 nodes and no witness the cluster can split "
       "evenly and stop entirely. Configure a file share witness on the cluster's quorum settings"},
      {"none with three nodes", {"", "", "", ""}, 3, {"a", "b"}, "ClusterNoWitness warn",
       "c1 has no quorum witness — losing one of its 3 nodes leaves quorum on a single vote, so "
       "the next node to go — including a planned reboot — stops the cluster. Configure a file "
       "share witness on the cluster's quorum settings"},
      {"no nodes: the members count", {"None", "", "", ""}, 0, {"a", "b", "c"},
       "ClusterNoWitness warn", "c1 has no quorum witness — losing one of its 3 nodes"},
      {"no nodes and no members", {"None", "", "", ""}, 0, {}, "ClusterNoWitness error",
       "c1 has no quorum witness — with an even 0 nodes"},
      {"a type of none in lower case is a witness", {"none", "p", "online", ""}, 2, {}, "", ""},
      {"online in any case", {"FileShare", "\\\\fs\\w", "ONLINE", ""}, 2, {}, "", ""},
      {"no state reported", {"FileShare", "\\\\fs\\w", "", ""}, 2, {}, "", ""},
      {"offline", {"FileShare", "\\\\fs\\w", "Offline", ""}, 2, {}, "ClusterWitnessOffline error",
       "c1 has a FileShare witness (\\\\fs\\w) that is Offline — it is configured but not voting, "
       "so the cluster has the fault tolerance of one with no witness at all"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto c = Cluster("c1", cs.members);
    c.status.witness = cs.witness;
    // The nodes are all Up, so none counts as out of service and their number alone decides the
    // outcome.
    for (int i = 0; i < cs.nodes; ++i) c.status.nodes.push_back(Node("n" + std::to_string(i), "Up"));
    auto got = Fire(c);
    if (cs.rule.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(Rules(got), std::vector<std::string>{cs.rule});
    EXPECT_EQ(got[0].message.substr(0, cs.message.size()), cs.message);
  }
  // No witness record: nothing.
  EXPECT_TRUE(Fire(Cluster("c1", {"a", "b"})).empty());
}

TEST(ClusterAlarmRules, ObservedAgoAndTransitional) {
  auto c = Cluster("c1");
  EXPECT_EQ(observedAgo(c, kNow), "");
  // Ninety minutes reads "1 hour": the text gives whole hours here and drops the rest.
  c.status.observedAt = Ago(minutes(90));
  EXPECT_EQ(observedAgo(c, kNow), " Observed 1 hour ago, when the cluster last reported.");
  for (const char* s : {"Pending", " initializing", "ONLINEPENDING", "OfflinePending\t"}) {
    EXPECT_TRUE(csvTransitional(s)) << s;
  }
  // An empty state is not transitional, and neither is "Online Pending", since only the blanks
  // around the word are trimmed.
  for (const char* s : {"", "Online", "Offline", "Online Pending", "Failed"}) {
    EXPECT_FALSE(csvTransitional(s)) << s;
  }
}

}  // namespace
}  // namespace wendrel::watch
