/*
 * Tests the alarm rules on small hand-built fleets at the fixed time kNow, so that every age and
 * limit is exact. Some tests fill a Snapshot and call its fire, which sends all the lists through
 * computeFiringAlarms; others call one rule, text form or index directly. Many are tables of cases
 * run in a loop under SCOPED_TRACE, where an empty expected text means that nothing may fire. Long
 * messages are often compared by their opening words only. The last test has no fixed answers: it
 * checks PowerJobIndex against LastPowerJob over a generated job history.
 */
#include "centre/watch/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/watch/rules_testing.h"

namespace wendrel::watch {
namespace {

using namespace wendrel::watch::testing;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The centre's version in every Snapshot. An agent reporting exactly this text raises no
// AgentOutdated.
constexpr std::string_view kVersion = "1.0.1";
// Kept in 64 bits because products such as 100 * kGiB do not fit in 32.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Holds every input of computeFiringAlarms except the version, each list empty until a test fills
// it, so a test states only what it is about. Nothing is sorted here: a test must list hosts,
// clusters and VMs by name and jobs newest first, as the function expects.
struct Snapshot {
  std::vector<store::HostView> hosts;
  std::vector<types::Cluster> clusters;
  std::vector<types::VM> vms;
  std::vector<types::Job> jobs;
  std::vector<store::Alarm> stored;
  CertDays certDays;
  Time now = kNow;

  std::vector<store::Alarm> fire() const {
    // The VMs are reduced to their facts on each call, so a test may change vms between two calls
    // and the second sees the change.
    return computeFiringAlarms(hosts, clusters, vmFacts(vms), kVersion, certDays, now, jobs,
                               stored);
  }
};

// "rule severity object" of each alarm, in order.
std::vector<std::string> Keys(const std::vector<store::Alarm>& alarms) {
  std::vector<std::string> out;
  for (const auto& a : alarms) out.push_back(a.rule + " " + a.severity + " " + a.objectName);
  return out;
}

// Works on its own copy of the host and checks nothing, so a test can also build reports that make
// no sense, such as a total of 0 or more memory used than there is.
store::HostView WithMemory(store::HostView h, uint64_t total, uint64_t used) {
  h.status.inventory.totalMemoryBytes = total;
  h.status.metrics.memoryInUseBytes = used;
  return h;
}

// Generation 1 is the default because a VM of generation 0 never raises VMUnenforced, which would
// hide what a test is after.
types::VM VM(std::string name, int64_t generation = 1) {
  types::VM vm;
  vm.meta.name = std::move(name);
  vm.meta.generation = generation;
  return vm;
}

// An empty mode leaves replication unset altogether, which is how a plain, unreplicated VM is
// reported here.
types::ObservedVM Observed(std::string name, std::string replicationMode = "") {
  types::ObservedVM o;
  o.name = std::move(name);
  if (!replicationMode.empty()) {
    // The optional must hold a value before the mode can be written through it.
    o.replication = types::VMReplicationStatus{};
    o.replication->mode = std::move(replicationMode);
  }
  return o;
}

// ---------------------------------------------------------------------------

TEST(AlarmRules, HostBranches) {
  // Each case is a single host with its own jobs. The list in want is complete and ordered, so an
  // alarm too many fails a case just as a missing one does.
  struct Case {
    const char* what;
    store::HostView host;
    std::vector<types::Job> jobs;
    std::vector<std::string> want;  // "rule severity"
    std::string message;            // of the first alarm, when not empty
  } cases[] = {
      {"no status raises nothing, even in maintenance",
       [] {
         // Maintenance and being offline would each raise an alarm by themselves; without a status
         // neither is looked at.
         auto h = InMaintenance(Offline("h1"));
         h.hasStatus = false;
         return h;
       }(),
       {},
       {},
       ""},
      {"maintenance wins over offline, degraded and memory",
       [] {
         // Memory at 99%, a degraded phase and a recent shutdown job would each bring their own
         // alarm, so a single HostInMaintenance shows that maintenance is decided first and ends
         // the host's rules.
         auto h = InMaintenance(WithMemory(Offline("h1"), 100 * kGiB, 99 * kGiB));
         h.status.phase = "Degraded";
         return h;
       }(),
       {PowerJob("ShutdownHost", "h1", Ago(hours(1)))},
       {"HostInMaintenance info"},
       "h1 is in maintenance — its availability alarms are stood down"},
      {"maintenance with a reason, online and short of memory",
       InMaintenance(WithMemory(Online("h1"), 100 * kGiB, 99 * kGiB), "firmware"),
       {},
       {"HostInMaintenance info"},
       "h1 is in maintenance (firmware) — its availability alarms are stood down"},
      {"a reported maintenance flag alone is not maintenance",
       [] {
         auto h = Offline("h1");
         // Set in the status only, not in the desired spec, so the host is still judged as
         // offline.
         h.status.inMaintenance = true;
         return h;
       }(),
       {},
       {"HostOffline warn"},
       "h1 has stopped reporting to the centre"},
      {"a desired maintenance entry that is not enabled is not maintenance",
       [] {
         auto h = InMaintenance(Online("h1"));
         // The maintenance entry stays present with its flag off, which separates a check of the
         // flag from a check that the entry exists.
         h.desired.spec.maintenance->enabled = false;
         return h;
       }(),
       {},
       {},
       ""},
      {"every online rule in order",
       [] {
         // 95 of 100 GiB is enough for a HostMemoryPressure warning but not for its error level.
         // With the fields below and the certificate added in the loop, all five online rules hold
         // at once and their order can be checked.
         auto h = WithMemory(Online("h1"), 100 * kGiB, 95 * kGiB);
         h.status.phase = "Degraded";
         h.status.autonomous = true;
         h.status.agentVersion = "1.0.0";
         return h;
       }(),
       {},
       {"HostDegraded warn", "HostAutonomous warn", "HostMemoryPressure warn", "AgentOutdated info",
        "CertExpiring warn"},
       "h1 is degraded (some desired state is not honoured)"},
      {"autonomous text",
       [] {
         auto h = Online("h1");
         h.status.autonomous = true;
         return h;
       }(),
       {},
       {"HostAutonomous warn"},
       "h1 is running autonomously on cached state (centre unreachable from the agent)"},
      {"outdated agent text",
       [] {
         auto h = Online("h1");
         // The trailing space matters: versions are compared as exact text, so this counts as a
         // different one, and the message prints it with the space.
         h.status.agentVersion = "1.0.1 ";
         return h;
       }(),
       {},
       {"AgentOutdated info"},
       "h1 runs agent 1.0.1 ; centre is 1.0.1"},
      {"the same agent version and an empty one raise nothing",
       [] {
         auto h = Online("h2");
         h.status.agentVersion = "1.0.1";
         return h;
       }(),
       {},
       {},
       ""},
      {"a phase other than exactly Degraded",
       [] {
         auto h = Online("h2");
         // Differs from the real phase only in its first letter, which shows that the phase is
         // compared with case.
         h.status.phase = "degraded";
         return h;
       }(),
       {},
       {},
       ""},
      {"offline without a power job",
       Offline("h1"),
       {PowerJob("RebootHost", "h1", Ago(hours(3)))},  // older than the window
       {"HostOffline warn"},
       "h1 has stopped reporting to the centre"},
      {"reboot 14 minutes ago",
       Offline("h1", Ago(minutes(14))),
       {PowerJob("RebootHost", "H1", Ago(minutes(14)))},
       {"HostRebooting info"},
       "h1 is rebooting (started from Wendrel 14 minutes ago) — its availability alarms are stood "
       "down until it returns"},
      {"reboot 15 minutes ago",
       Offline("h1", Ago(minutes(15))),
       {PowerJob("RebootHost", "h1", Ago(minutes(15)))},
       {"HostOffline warn"},
       "h1 has not come back from the reboot Wendrel started 15 minutes ago"},
      {"reboot 15 minutes less a second ago is still rebooting",
       Offline("h1", Ago(minutes(15))),
       {PowerJob("RebootHost", "h1", Ago(minutes(15) - seconds(1)))},
       {"HostRebooting info"},
       "h1 is rebooting (started from Wendrel 14 minutes ago) — its availability alarms are stood "
       "down until it returns"},
      {"shutdown 3 hours ago",
       Offline("h1", Ago(hours(3) - minutes(1))),
       {PowerJob("ShutdownHost", "h1", Ago(hours(3)))},
       {"HostPoweredOff info"},
       "h1 was shut down from Wendrel 3 hours ago — it will not return until someone powers it on"},
      {"a failed shutdown is no power job",
       Offline("h1", Ago(minutes(5))),
       {PowerJob("ShutdownHost", "h1", Ago(minutes(5)), "Failed")},
       {"HostOffline warn"},
       "h1 has stopped reporting to the centre"},
  };
  // The reboot cases meet at kRebootGrace. A job 14m59s old still gives HostRebooting and prints
  // 14 minutes, because whole minutes are truncated; at exactly 15m the grace is over and
  // HostOffline fires with the text about the reboot. A shutdown has no such limit at 15 minutes:
  // after 3 hours it still gives HostPoweredOff. The job's host name may differ in case, as H1
  // does for h1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    s.hosts = {c.host};
    s.jobs = c.jobs;
    // Only the case that expects it carries a certificate running out.
    if (std::find(c.want.begin(), c.want.end(), "CertExpiring warn") != c.want.end()) {
      s.certDays = {{"h1", 3}};
    }
    auto got = s.fire();
    std::vector<std::string> rules;
    for (const auto& a : got) {
      rules.push_back(a.rule + " " + a.severity);
      EXPECT_EQ(a.objectType, "host");
      EXPECT_EQ(a.objectName, c.host.name);
      // Host rules leave the raise time unset; of the alarms tested here, only an escalated one
      // carries it.
      EXPECT_TRUE(a.raisedAt.IsZero());
    }
    EXPECT_EQ(rules, c.want);
    // EXPECT_EQ does not stop the test, so got may be empty here, and front() on an empty vector
    // is undefined.
    if (!c.message.empty() && !got.empty()) {
      EXPECT_EQ(got.front().message, c.message);
    }
  }
}

// The limits are inclusive and the share is not rounded before it is compared: 90 of 100 warns but
// 899 of 1000, or 89.9%, does not; 96 of 100 is an error but 959 of 1000, or 95.9%, is still a
// warning. A total of 0, a use of 0 and a use above the total raise nothing, since no meaningful
// share can be taken from them.
TEST(AlarmRules, MemoryPressure) {
  struct Case {
    uint64_t total, used;
    std::string severity;  // empty: nothing fires
  } cases[] = {
      {100, 90, "warn"},       {100, 89, ""},          {1000, 899, ""},  {100, 96, "error"},
      {1000, 959, "warn"},     {100, 100, "error"},    {0, 90, ""},      {100, 0, ""},
      {100, 101, ""},          {16 * kGiB, 15 * kGiB, "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.total));
    auto a = memoryPressureAlarm(WithMemory(Online("h1"), c.total, c.used));
    if (c.severity.empty()) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->severity, c.severity);
    EXPECT_EQ(a->rule, "HostMemoryPressure");
  }

  // The free amount is the total less the use, 100 - 95 = 5 GiB, printed here without a space
  // before the unit, unlike the form fmtBytes gives.
  auto a = memoryPressureAlarm(WithMemory(Online("h1"), 100 * kGiB, 95 * kGiB));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->message,
            "h1 has 5.0GB of memory free (95% in use) — too little to start a VM or receive a live "
            "migration, and a host this short of memory pages, which makes it miss cluster "
            "heartbeats and get quarantined for leaving");
  // An exact half in use rounds to even, as printf does: 92.5 % prints 92.
  a = memoryPressureAlarm(WithMemory(Online("h1"), 200 * kGiB, 185 * kGiB));
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(a->message, HasSubstr("15.0GB of memory free (92% in use)"));
}

// Days are the time left divided by 24 hours, truncated toward zero: 743 hours give 30, -12 hours
// give 0 and -36 hours give -1. An entry without notAfter is dropped alone, while a date that
// cannot be read leaves no days at all.
TEST(AlarmRules, CertificateDays) {
  struct Case {
    const char* what;
    std::string ledger;
    CertDays want;
  } cases[] = {
      {"30 days and 23 hours truncate to 30",
       R"({"h1":{"host":"h1","serial":"1","notAfter":")" + kNow.Add(hours(30 * 24 + 23)).Format() +
           R"("}})",
       {{"h1", 30}}},
      {"12 hours past the end is 0 days",
       R"({"h1":{"notAfter":")" + Ago(hours(12)).Format() + R"("}})",
       {{"h1", 0}}},
      {"36 hours past the end is -1",
       R"({"h1":{"notAfter":")" + Ago(hours(36)).Format() + R"("}})",
       {{"h1", -1}}},
      {"names kept as written, an entry without notAfter left out",
       R"({"H1":{"notAfter":")" + kNow.Add(hours(24 * 31)).Format() + R"("},"h2":{"serial":"2"}})",
       {{"H1", 31}}},
      {"undecodable text", R"({"h1":{"notAfter":"yesterday"}})", {}},
      {"not an object", "[1,2]", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so that no ledger is left over from the case before.
    store::Memory mem([] { return kNow; });
    // Must stop the case on failure: with no ledger written, the cases that expect no days would
    // pass without testing anything.
    ASSERT_TRUE(mem.PutSetting(Context::Background(), "ca.agentCerts", c.ledger));
    EXPECT_EQ(certDaysLeft(Context::Background(), mem, kNow), c.want);
  }

  store::Memory mem([] { return kNow; });
  // This ledger is valid and would give one day for h1, so an empty result below can only come
  // from the failed read.
  ASSERT_TRUE(mem.PutSetting(Context::Background(), "ca.agentCerts",
                             R"({"h1":{"notAfter":")" + kNow.Add(hours(24)).Format() + R"("}})"));
  store::testing::FailingStore failing(mem);
  failing.Fail("GetSetting");
  EXPECT_TRUE(certDaysLeft(Context::Background(), failing, kNow).empty());

  // Which days fire, and that the ledger key must match the stored name.
  struct Fire {
    // Both ends of the range count: 30 days and 0 days fire, 31 and -1 do not.
    CertDays days;
    bool fires;
  } fires[] = {{{{"h1", 30}}, true},  {{{"h1", 31}}, false}, {{{"h1", 0}}, true},
               {{{"h1", -1}}, false}, {{{"H1", 5}}, false}};
  for (const auto& f : fires) {
    Snapshot s;
    s.hosts = {Online("h1")};
    s.certDays = f.days;
    // The bare online host raises nothing by itself, so the count is that of CertExpiring alone.
    auto got = s.fire();
    EXPECT_EQ(got.size(), f.fires ? 1u : 0u) << f.days.begin()->first << " " << f.days.begin()->second;
    if (f.fires && !got.empty()) {
      EXPECT_EQ(got[0].message, "h1 agent certificate expires in " +
                                    std::to_string(f.days.begin()->second) +
                                    " day(s) — renew it");
    }
  }
}

// Names are matched without regard to case, so web on hB and WEB on hA are one VM, named in the
// alarm as the VM list spells it. An observation takes part up to an age of exactly 5 minutes: hE
// counts towards solo, while hC at 6 minutes is left out of web.
TEST(AlarmRules, VMRegisteredTwice) {
  auto seen = [](std::string name, std::vector<types::ObservedVM> vms, Duration age = {}) {
    auto h = Online(std::move(name));
    // The default age of zero makes the observation as fresh as kNow.
    h.status.observedAt = Ago(age);
    h.status.observedVMs = std::move(vms);
    return h;
  };
  Snapshot s;
  s.hosts = {
      seen("hB", {Observed("web"), Observed("db")}),
      seen("hA", {Observed("WEB"), Observed("Db", "Replica")}),
      seen("hC", {Observed("web")}, minutes(6)),          // too old to count
      seen("hD", {Observed("app"), Observed("APP")}),      // one host, two entries
      seen("hE", {Observed("solo")}, minutes(5)),          // exactly 5 minutes still counts
      seen("hF", {Observed("solo", "")}),
      seen("hG", {Observed("unmanaged"), Observed("unmanaged")}),
  };
  // Only listed VMs are judged. The name unmanaged is missing here, so its two entries on hG raise
  // nothing.
  s.vms = {VM("web"), VM("db"), VM("app"), VM("solo")};
  auto got = vmsRegisteredTwice(s.hosts, vmFacts(s.vms), kNow);
  // No alarm for db: the copy on hA is a replication replica, which is meant to exist beside the
  // original. The assertion also guards the indexing below.
  ASSERT_EQ(Keys(got), (std::vector<std::string>{"VMRegisteredTwice error app",
                                                  "VMRegisteredTwice error solo",
                                                  "VMRegisteredTwice error web"}));
  // Entries are counted, not hosts, so app and APP on hD make two registrations and the host is
  // named twice.
  EXPECT_EQ(got[0].message.substr(0, 34), "app is registered on hD and hD at ");
  EXPECT_EQ(got[1].message.substr(0, 26), "solo is registered on hE a");
  // The hosts are named in sorted order, although hB stands before hA in the list.
  EXPECT_EQ(got[2].message,
            "web is registered on hA and hB at once, over one set of files. A move or copy removes "
            "the original, so this is one that did not finish — whichever copy is started second "
            "will fail to open its disks. Check which one holds the current files, then remove the "
            "other.");
  EXPECT_EQ(got[2].objectType, "vm");

  // During the engine's start-up wait no VM is listed, so nothing fires.
  s.vms.clear();
  EXPECT_TRUE(vmsRegisteredTwice(s.hosts, vmFacts(s.vms), kNow).empty());
}

// Makes an online host with an iSCSI report. A refusal is recognised from the text of message, so
// the sessions can be set independently of it.
store::HostView ISCSIHost(std::string name, std::string message,
                          std::vector<types::ISCSISession> sessions, Duration age = {}) {
  auto h = Online(std::move(name));
  h.status.observedAt = Ago(age);
  types::ISCSIStatus st;
  st.message = std::move(message);
  st.sessions = std::move(sessions);
  h.status.iscsi = st;
  return h;
}

// Connected and paths are separate on purpose: a test needs a session that has four paths and yet
// is not connected.
types::ISCSISession Session(std::string iqn, bool connected, int64_t paths) {
  types::ISCSISession s;
  s.targetIQN = std::move(iqn);
  s.connected = connected;
  s.paths = paths;
  return s;
}

// The alarm needs a refused host and another that is not refused and has a connected session with
// at least two paths. One path is not enough, nor are four on a session that is not connected. A
// refused host with such a session does not count as one that gets in, so nothing fires when every
// host is refused.
TEST(AlarmRules, ISCSITargetMasked) {
  // Mixed case with words around the phrase, because it is searched for anywhere in the message
  // and without regard to case.
  constexpr const char* kHiddenMsg = "Target IS MARKED AS HIDDEN FROM LOGIN by the array";
  // In the first case this name has to come from h2: h3 has no session and the one on h1 has an
  // empty IQN, so the refused hosts cannot supply it.
  const std::string kTarget = "iqn.2020-01.test:vol1";
  struct Case {
    const char* what;
    std::vector<store::HostView> hosts;
    std::string object;  // empty: nothing fires
    std::string message;
  } cases[] = {
      {"refused hosts and one that logs in",
       {ISCSIHost("h3", kHiddenMsg, {}), ISCSIHost("h2", "", {Session(kTarget, true, 2)}),
        ISCSIHost("h1", kHiddenMsg, {Session("", false, 0)}),
        ISCSIHost("h4", "", {Session("iqn.other", true, 1), Session(kTarget, true, 4)})},
       "h1, h3",
       "h1, h3 cannot log in to " + kTarget +
           " while h2 and h4 can through the same portal. A node rebuilding its discovery portals "
           "looks exactly like this for a minute or so, so nothing is concluded yet — if it is "
           "still true shortly, Wendrel will say what to do about it."},
      {"the target comes from a refused host's session when it is first",
       {ISCSIHost("h1", kHiddenMsg, {Session("iqn.refused", false, 0)}),
        ISCSIHost("h2", "", {Session(kTarget, true, 2)})},
       "h1",
       "h1 cannot log in to iqn.refused while h2 can"},
      {"every host refused",
       {ISCSIHost("h1", kHiddenMsg, {Session(kTarget, true, 2)}), ISCSIHost("h2", kHiddenMsg, {})},
       "",
       ""},
      {"no session with two paths",
       {ISCSIHost("h1", kHiddenMsg, {}), ISCSIHost("h2", "", {Session(kTarget, true, 1)}),
        ISCSIHost("h3", "", {Session(kTarget, false, 4)})},
       "",
       ""},
      {"a stale observation does not take part",
       {ISCSIHost("h1", kHiddenMsg, {}), ISCSIHost("h2", "", {Session(kTarget, true, 2)}, minutes(6))},
       "",
       ""},
      {"hosts in maintenance take part",
       {InMaintenance(ISCSIHost("h1", kHiddenMsg, {})),
        InMaintenance(ISCSIHost("h2", "", {Session(kTarget, true, 2)}))},
       "h1",
       "h1 cannot log in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With no stored alarms the pair is always at its first stage, hence the info severity and the
    // unset raise time checked below.
    auto got = iscsiTargetMaskedByArray(c.hosts, kNow, {});
    if (c.object.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rule, "ISCSITargetLoginRefused");
    EXPECT_EQ(got->severity, "info");
    EXPECT_EQ(got->objectType, "cluster");
    // The object name is the sorted list of refused hosts joined by commas. It is also what ties
    // the alarm to its stored one, so a change in the set of hosts makes it a different alarm.
    EXPECT_EQ(got->objectName, c.object);
    EXPECT_EQ(got->message.substr(0, c.message.size()), c.message);
    EXPECT_TRUE(got->raisedAt.IsZero());
  }
}

// The stage follows from the stored alarms alone. A first stage 1m59s old stays as it is and at 2m
// it escalates. When both rules are stored the first stage's time decides: it is 1 minute old in
// that case, so the pair does not escalate although the other alarm is 61 minutes old.
TEST(AlarmRules, ISCSIEscalatesAfterTwoMinutes) {
  const std::vector<store::HostView> hosts = {
      ISCSIHost("h1", "is marked as hidden from login", {}),
      ISCSIHost("h3", "is marked as hidden from login", {}),
      ISCSIHost("h2", "", {Session("iqn.t", true, 2)})};
  const Time first = Ago(minutes(10));
  struct Case {
    const char* what;
    std::vector<store::Alarm> stored;
    Time now;
    std::string rule;
  } cases[] = {
      {"nothing stored", {}, kNow, "ISCSITargetLoginRefused"},
      {"first stage 1m59s old",
       {Stored("ISCSITargetLoginRefused", "h1, h3", first)},
       first.Add(minutes(2) - seconds(1)),
       "ISCSITargetLoginRefused"},
      {"first stage 2m old",
       {Stored("ISCSITargetLoginRefused", "h1, h3", first)},
       first.Add(minutes(2)),
       "ISCSITargetMasked"},
      {"escalated stands alone",
       {Stored("ISCSITargetMasked", "h1, h3", first)},
       first.Add(hours(1)),
       "ISCSITargetMasked"},
      {"the first stage's time wins over the escalated one's",
       {Stored("ISCSITargetMasked", "h1, h3", first.Add(-hours(1))),
        Stored("ISCSITargetLoginRefused", "h1, h3", first)},
       first.Add(minutes(1)),
       "ISCSITargetLoginRefused"},
      {"another object's alarm does not count",
       {Stored("ISCSITargetLoginRefused", "h1", first)},
       first.Add(hours(1)),
       "ISCSITargetLoginRefused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<store::HostView> now = hosts;
    // Observations must move with the case's clock. One case runs at first plus an hour, 50
    // minutes after kNow, and reports left at kNow would be too old to take part.
    for (auto& h : now) h.status.observedAt = c.now;
    auto got = iscsiTargetMaskedByArray(now, c.now, c.stored);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rule, c.rule);
    if (c.rule == "ISCSITargetMasked") {
      EXPECT_EQ(got->severity, "warn");
      // The escalated alarm keeps the time the condition was first announced, not the time it
      // escalated.
      EXPECT_EQ(got->raisedAt, first);
      EXPECT_EQ(got->message.substr(0, 59),
                "h1 and h3 cannot log in to iqn.t, while h2 can through the ");
      EXPECT_THAT(got->message, HasSubstr("Each node's initiator IQN is on its storage tab."));
    } else {
      EXPECT_TRUE(got->raisedAt.IsZero());
    }
  }
}

// Sets the observed generation to 1, equal to the generation VM gives, so the age of the report
// and its host decide unless a case changes more.
types::VM Reported(std::string name, std::string by, Time at) {
  types::VM vm = VM(std::move(name));
  vm.status.observedGeneration = 1;
  vm.status.reportedBy = std::move(by);
  vm.status.lastReportedAt = at;
  return vm;
}

// The outcome depends on the host that last reported the VM. If it is online, the message blames
// its reconcile pass; if it is offline with a power job to explain it, nothing fires; if it is
// offline without one, or not in the fleet, the VM is said to be reported by no agent.
TEST(AlarmRules, VMUnenforced) {
  types::Condition pass;
  pass.type = "ReconcilePass";
  pass.status = false;
  pass.message = "WMI timed out";
  // Capitals on purpose: the VMs name their host as h1, and the message must show the name as the
  // fleet has it.
  auto h1 = Online("H1");
  // Three conditions of one type, of which only the last may be quoted: the first did not fail and
  // the second failed without a message.
  h1.status.conditions = {types::Condition{.type = "ReconcilePass", .status = true,
                                           .message = "fine"},
                          types::Condition{.type = "ReconcilePass", .status = false},
                          pass};
  const auto rebooting = Offline("h2", Ago(minutes(3)));
  const auto silent = Offline("h3");
  const std::vector<types::Job> jobs = {PowerJob("RebootHost", "h2", Ago(minutes(3)))};
  struct Case {
    const char* what;
    types::VM vm;
    std::string message;  // empty: nothing fires
  } cases[] = {
      {"stale on an online host, with the failed pass's message",
       Reported("v1", "h1", Ago(minutes(7) + seconds(29))),
       "v1 has not been reported for 7m0s, but its host H1 is still online — so the VM is most "
       "likely running and unreported rather than missing. A host reports its VMs at the end of a "
       "reconcile pass, so this is that host's pass not completing: WMI timed out. Until it "
       "completes, this VM's shown state is a stale snapshot and desired-state changes to it "
       "wait."},
      {"reported 5 minutes ago is not stale", Reported("v1", "h1", Ago(minutes(5))), ""},
      {"never reported at all: the duration saturates",
       [] {
         // A zero report time lies further back than a Duration can hold, so the age stops at the
         // largest value, about 292 years, and prints as 2562047h47m0s.
         auto vm = Reported("v1", "h1", Time());
         vm.status.observedGeneration = 0;
         vm.status.phase = "Pending";
         return vm;
       }(),
       "v1 has not been reported for 2562047h47m0s, but its host H1"},
      {"not yet reported by any host",
       [] {
         auto vm = Reported("v1", "", Time());
         // Unlike the case above, no host is named and no phase is set, so this VM has simply not
         // been picked up yet.
         vm.status.observedGeneration = 0;
         return vm;
       }(),
       ""},
      {"generation zero",
       [] {
         auto vm = Reported("v1", "h1", Ago(hours(1)));
         // Only the generation keeps this one quiet: an hour-old report from an online host would
         // otherwise fire.
         vm.meta.generation = 0;
         return vm;
       }(),
       ""},
      {"its host inside a reboot's window", Reported("v1", "H2", Ago(hours(1))), ""},
      {"its host offline without a power job",
       Reported("v1", "h3", Ago(hours(1))),
       "v1 is not being reported by any agent — its shown state is a stale snapshot and its "
       "desired state is not being enforced"},
      {"no host of that name", Reported("v1", "h9", Ago(hours(1))), "v1 is not being reported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    s.hosts = {h1, rebooting, silent};
    s.jobs = jobs;
    s.vms = {c.vm};
    std::vector<store::Alarm> got;
    // The offline hosts h2 and h3 raise host alarms of their own in each case, so only the rule
    // under test is kept.
    for (auto& a : s.fire()) {
      if (a.rule == "VMUnenforced") got.push_back(a);
    }
    if (c.message.empty()) {
      EXPECT_TRUE(got.empty()) << (got.empty() ? "" : got[0].message);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].severity, "warn");
    EXPECT_EQ(got[0].objectType, "vm");
    EXPECT_EQ(got[0].message.substr(0, c.message.size()), c.message);
  }

  // No host online: no VMUnenforced at all.
  Snapshot s;
  s.hosts = {silent};
  // The same VM fires in the table above, where H1 is online. Here it stays silent, and the single
  // alarm left is the host's own.
  s.vms = {Reported("v1", "h3", Ago(hours(1)))};
  EXPECT_TRUE(s.fire().size() == 1 && s.fire()[0].rule == "HostOffline");
}

// One fleet that sets off every section of computeFiringAlarms. The rules are not sorted by
// severity: the VM error comes after the host warnings and before the iSCSI notice.
TEST(AlarmRules, SectionOrder) {
  Snapshot s;
  auto hB = Offline("hB");
  hB.status.observedVMs = {Observed("dup")};
  // A fresh observation counts even though hB is offline, which is what gives dup its second
  // registration.
  hB.status.observedAt = kNow;
  auto hA = Online("hA");
  hA.status.phase = "Degraded";
  hA.status.observedVMs = {Observed("dup")};
  hA.status.iscsi = types::ISCSIStatus{};
  hA.status.iscsi->message = "is marked as hidden from login";
  auto hC = ISCSIHost("hC", "", {Session("iqn.t", true, 2)});
  s.hosts = {hA, hB, hC};
  auto c = Cluster("c1", {"hA", "hB"});
  c.status.phase = "Degraded";
  s.clusters = {c};
  s.vms = {Reported("dup", "hA", Ago(hours(1))), Reported("zz", "", Time())};
  // With a phase and an observed generation, zz is no longer a VM waiting for its first report, so
  // it fires although no host is named.
  s.vms[1].status.phase = "Running";
  EXPECT_EQ(Keys(s.fire()), (std::vector<std::string>{
                                "HostDegraded warn hA",
                                "HostOffline warn hB",
                                "VMRegisteredTwice error dup",
                                "ISCSITargetLoginRefused info hA",
                                "ClusterDegraded error c1",
                                "VMUnenforced warn dup",
                                "VMUnenforced warn zz",
                            }));
}

// Minutes turn into whole hours from 60 on, truncated, so 119 is 1 hour; there is no unit above
// the hour, so 2880 is 48 hours.
TEST(AlarmRules, TextForms) {
  struct Mins {
    int64_t n;
    const char* want;
  } mins[] = {{-5, "less than a minute"}, {0, "less than a minute"}, {1, "1 minute"},
              {2, "2 minutes"},           {59, "59 minutes"},        {60, "1 hour"},
              {119, "1 hour"},            {120, "2 hours"},          {2880, "48 hours"}};
  for (const auto& c : mins) EXPECT_EQ(fmtMins(c.n), c.want) << c.n;

  // The unit is picked before rounding, so one byte short of 1 MB prints as 1024.0 KB. TB is the
  // largest unit, which is why 2^50 bytes are 1024.0 TB and the largest 64-bit value, divided by
  // 2^40, is 16777216.0 TB.
  struct Bytes {
    uint64_t n;
    const char* want;
  } bytes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1024 * 1024 - 1, "1024.0 KB"},
               {5 * (uint64_t{1} << 30), "5.0 GB"},
               {uint64_t{1} << 50, "1024.0 TB"},
               {UINT64_MAX, "16777216.0 TB"}};
  for (const auto& c : bytes) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;

  // Below a minute the value is rounded to seconds, above it to minutes, halves going up: 500ms
  // gives 1s and 7m30s gives 8m0s, while 7m29s gives 7m0s. The largest Duration must come through
  // without overflowing.
  struct Round {
    Duration d;
    const char* want;
  } rounds[] = {{milliseconds(59'400), "59s"},
                {milliseconds(59'600), "1m0s"},
                {milliseconds(500), "1s"},
                {milliseconds(499), "0s"},
                {minutes(7) + seconds(29), "7m0s"},
                {minutes(7) + seconds(30), "8m0s"},
                {hours(1) + minutes(12) + seconds(10), "1h12m0s"},
                {Duration::max(), "2562047h47m0s"}};
  for (const auto& c : rounds) EXPECT_EQ(roundish(c.d), c.want) << c.d.count();
}

// LastPowerJob is the reference here. A change to which jobs explain a silence has to be made in
// both, or this test fails.
TEST(AlarmRules, PowerJobIndex) {
  // A generated history over a few hosts, mixed case, old and new, in every
  // state: the index must answer as LastPowerJob does for every host view.
  std::mt19937 rng(7);
  // Two spellings of hv1 share one history, and Hv2 is later looked up as hv2, so the index has to
  // ignore case as the reference does.
  const std::vector<std::string> names = {"hv1", "HV1", "Hv2", "hv3", "hv4"};
  const std::vector<std::string> kinds = {"RebootHost", "ShutdownHost", "Resync"};
  const std::vector<std::string> states = {"Succeeded", "Succeeded", "Failed", "Pending"};
  std::vector<types::Job> jobs;
  Time t = kNow;
  for (int i = 0; i < 2000; ++i) {
    // Each step goes back at least one second, so no two jobs share a time and the newest match is
    // never a tie.
    t = t.Add(-seconds(1 + rng() % 600));  // newest updated first
    jobs.push_back(PowerJob(kinds[rng() % kinds.size()], names[rng() % names.size()], t,
                            states[rng() % states.size()]));
    // The position serves as a unique id, so equal ids below mean the very same job and not merely
    // a similar one.
    jobs.back().id = std::to_string(i);
  }
  const PowerJobIndex index(jobs);
  int found = 0;
  // No job names hv5, so this host always takes the path where nothing is found.
  for (const auto& name : {"hv1", "HV1", "hv2", "hv3", "hv4", "hv5"}) {
    for (int back = 0; back < 200; ++back) {
      // The first round uses a zero time; the others step back 7 minutes at a time to about 23
      // hours.
      store::HostView v = Offline(name, back == 0 ? Time() : kNow.Add(-minutes(back * 7)));
      auto want = LastPowerJob(jobs, v);
      const types::Job* got = index.For(v);
      // Has to stop the test on a mismatch, because got is dereferenced below whenever want holds
      // a job.
      ASSERT_EQ(want.has_value(), got != nullptr) << name << " " << back;
      if (want) {
        EXPECT_EQ(want->id, got->id);
        ++found;
      }
    }
  }
  EXPECT_GT(found, 0);  // the generated history must exercise both answers
}

}  // namespace
}  // namespace wendrel::watch
