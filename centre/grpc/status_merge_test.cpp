// The decisions of a status report, without a store or a channel: the
// generation rule, transition events, adoption specs, disk paths, the
// cluster merges and the VM carry-forward.
#include "centre/grpc/status_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"

namespace wendrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed instant keeps the time comparisons independent of the clock. The cluster tests place
// other times around it: the newer report five minutes after, a VM's power observation one minute
// before or one second after.
const Time kT0 = Time::FromUnix(1772359200);  // 2026-03-01T10:00:00Z

// Keeps the order of the events, so comparing the result with a row's list checks count and order
// as well as the kinds themselves.
std::vector<std::string> kinds(const std::vector<store::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// Sets the node and the initiator name and leaves the rest at its defaults. The merge tests use
// the initiator name as a marker: "old", "new" or "v2" tells which of two entries for one node
// survived.
types::ISCSIStatus iscsi(std::string node, std::string iqn = "iqn.init") {
  types::ISCSIStatus s;
  s.node = std::move(node);
  s.initiatorIQN = std::move(iqn);
  return s;
}

// Flattens each entry to "node/initiator" without sorting or changing letter case, so an expected
// "HV7/new" pins the position, the spelling of the node and which entry won.
std::vector<std::string> nodes(const std::vector<types::ISCSIStatus>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.node + "/" + s.initiatorIQN);
  return out;
}

types::Condition cond(std::string type, std::string message) {
  types::Condition c;
  c.type = std::move(type);
  c.message = std::move(message);
  return c;
}

// ===========================================================================

TEST(GenerationRule, Table) {
  // `stored` and `note` are the expected result; the first two columns are the arguments in call
  // order.
  struct Row {
    int64_t reported, recorded, stored;
    std::string_view note;
  };
  // Zero is the value that stands for "no generation carried", and it matters only against a
  // recorded value above zero: 0 over 1 keeps 1 with a note, while 0 over -1 stores 0 silently. A
  // negative report is not treated as absent, so -2 over 5 is stored as -2 and noted as a step
  // back.
  const Row rows[] = {
      {0, 7, 7, kGenerationKeptRecorded},
      {5, 7, 5, kGenerationMovedBackwards},
      {9, 7, 9, ""},
      {7, 7, 7, ""},
      {3, 0, 3, ""},
      {3, -4, 3, ""},  // a recorded value below zero is never "ahead"
      {-2, 5, -2, kGenerationMovedBackwards},
      {0, 0, 0, ""},
      {0, -1, 0, ""},
      {0, 1, 1, kGenerationKeptRecorded},
  };
  for (const Row& r : rows) {
    // Note texts are compared by content through string_view, so the rows with "" demand that no
    // note is given at all.
    const GenerationChoice g = chooseObservedGeneration(r.reported, r.recorded);
    EXPECT_EQ(g.stored, r.stored) << r.reported << " over " << r.recorded;
    EXPECT_EQ(g.note, r.note) << r.reported << " over " << r.recorded;
  }
}

// ===========================================================================

TEST(ReportHostEvents, TransitionsInTableOrder) {
  struct Row {
    const char* what;
    types::HostStatus prev, next;
    std::vector<std::string> kinds;
  };
  // Builds a status from just the three fields that the transitions compare: phase, autonomy and
  // the reboot flag.
  auto st = [](std::string phase, bool autonomous, bool reboot) {
    types::HostStatus s;
    s.phase = std::move(phase);
    s.autonomous = autonomous;
    s.rebootRequired = reboot;
    return s;
  };
  // Autonomy writes an event on both edges, but the reboot flag only when it turns from false to
  // true. A phase change needs both phases non-empty, so a first phase or a lost one writes
  // nothing. In "autonomy ends" the reboot flag is true on both sides and therefore adds no event.
  const Row rows[] = {
      {"nothing changed", st("Ready", false, false), st("Ready", false, false), {}},
      {"everything at once",
       st("Ready", false, false),
       st("Degraded", true, true),
       {"HostAutonomous", "HostPhaseChange", "HostRebootRequired"}},
      {"autonomy ends", st("Ready", true, true), st("Ready", false, true), {"HostAutonomyEnded"}},
      {"reboot no longer required", st("Ready", false, true), st("Ready", false, false), {}},
      {"phase from empty", st("", false, false), st("Ready", false, false), {}},
      {"phase to empty", st("Ready", false, false), st("", false, false), {}},
      {"phase back", st("Degraded", true, false), st("Ready", false, false),
       {"HostAutonomyEnded", "HostPhaseChange"}},
  };
  for (const Row& r : rows) {
    const auto events = hostTransitionEvents("hv7", r.prev, r.next);
    EXPECT_EQ(kinds(events), r.kinds) << r.what;
    // Rows that expect no events pass through here without a check; the comparison of kinds above
    // is what settles their count.
    for (const auto& e : events) {
      EXPECT_EQ(e.objectType, "host");
      EXPECT_EQ(e.objectName, "hv7");
      // The ID and time must still be unset here, because the store assigns them when it writes
      // the event.
      EXPECT_TRUE(e.id.empty());
      EXPECT_TRUE(e.time.IsZero());
    }
  }
}

TEST(ReportHostEvents, SeveritiesAndTexts) {
  types::HostStatus prev, next;
  prev.phase = "Ready";
  next.phase = "Degraded";
  next.autonomous = true;
  next.rebootRequired = true;
  const auto e = hostTransitionEvents("hv7", prev, next);
  // A fatal assertion, since the lines below index the vector and would read past its end if an
  // event were missing.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].severity, "warn");
  EXPECT_EQ(e[0].message,
            "running autonomously on cached desired state (agent cannot reach the centre)");
  EXPECT_EQ(e[1].severity, "warn");
  EXPECT_EQ(e[1].message, "phase Ready -> Degraded");
  EXPECT_EQ(e[2].severity, "info");
  EXPECT_EQ(e[2].message,
            "a pending change requires a reboot (governed by the host's reboot policy)");

  // Swapping the arguments plays the recovery. Autonomy ends and the phase returns, but the reboot
  // flag going from true to false writes nothing, hence two events instead of three.
  const auto back = hostTransitionEvents("hv7", next, prev);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].severity, "info");
  EXPECT_EQ(back[0].message, "reconnected to the centre; autonomous operation ended");
  EXPECT_EQ(back[1].severity, "info");  // only a new "Degraded" warns
  EXPECT_EQ(back[1].message, "phase Degraded -> Ready");

  // Starts from `prev` so that the phase is the sole difference, which makes the event at index 0
  // the phase event. `at` throws if no event was produced, so a missing one still fails the test.
  types::HostStatus lower = prev;
  lower.phase = "degraded";  // compared exactly
  EXPECT_EQ(hostTransitionEvents("hv7", prev, lower).at(0).severity, "info");
}

// The first three calls cover the cases that write nothing: an empty phase on either side and an
// unchanged phase. As with hosts, a change to "Degraded" warns and the way back is informational.
TEST(ReportClusterEvents, PhaseChange) {
  EXPECT_FALSE(clusterPhaseEvent("c1", "", "Ready"));
  EXPECT_FALSE(clusterPhaseEvent("c1", "Ready", ""));
  EXPECT_FALSE(clusterPhaseEvent("c1", "Ready", "Ready"));
  auto e = clusterPhaseEvent("c1", "Ready", "Degraded");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "ClusterPhaseChange");
  EXPECT_EQ(e->objectType, "cluster");
  EXPECT_EQ(e->objectName, "c1");
  EXPECT_EQ(e->severity, "warn");
  EXPECT_EQ(e->message, "phase Ready -> Degraded");
  EXPECT_EQ(clusterPhaseEvent("c1", "Degraded", "Ready")->severity, "info");
}

TEST(ReportVmEvents, PowerChange) {
  struct Row {
    std::string prev, next, desired;
    bool written;
    std::string severity, message;
  };
  // Severity depends on the desired state against the new state, not on the direction of the
  // change: Running to Off warns when Running is desired and is plain information when Off is
  // desired or nothing is. The desired state is compared exactly, so "off" does not match "Off"
  // and warns. The last three rows have a desired state that differs or an incomplete pair, yet
  // without two set and different power states no event is written.
  const Row rows[] = {
      {"Running", "Off", "Running", true, "warn", "power state Running -> Off (desired Running)"},
      {"Running", "Off", "Off", true, "info", "power state Running -> Off"},
      {"Running", "Off", "", true, "info", "power state Running -> Off"},
      {"Running", "Off", "off", true, "warn", "power state Running -> Off (desired off)"},
      {"Off", "Running", "Running", true, "info", "power state Off -> Running"},
      {"Running", "Running", "Off", false, "", ""},
      {"", "Running", "Off", false, "", ""},
      {"Running", "", "Off", false, "", ""},
  };
  for (const Row& r : rows) {
    auto e = vmPowerEvent("web1", r.prev, r.next, r.desired);
    // Fatal on purpose: presence must agree with the row before the optional is dereferenced. A
    // mismatch ends the test, so later rows are then not checked.
    ASSERT_EQ(e.has_value(), r.written) << r.prev << "->" << r.next;
    if (!e) continue;
    EXPECT_EQ(e->kind, "VMPowerChange");
    EXPECT_EQ(e->objectType, "vm");
    EXPECT_EQ(e->objectName, "web1");
    EXPECT_EQ(e->severity, r.severity) << r.message;
    EXPECT_EQ(e->message, r.message);
  }
}

// ===========================================================================

TEST(ReportAdoptSpec, Candidates) {
  // Gives an entry that qualifies for adoption apart from its name: not managed, no replication,
  // and a config that is present though empty. Each row or block below then changes one thing, so
  // a refusal can be traced to that one condition.
  auto vm = [](std::string name) {
    types::ObservedVM o;
    o.name = std::move(name);
    o.config = types::VMObserved{};
    return o;
  };
  struct Row {
    const char* what;
    types::ObservedVM vm;
    bool candidate;
  };
  // The suffix test is exact, blanks and letter case included. "db1 - Test" is refused, while "db1
  // - test" and "db1-Test" count as ordinary names.
  std::vector<Row> rows = {
      {"plain", vm("web1"), true},
      {"test-failover copy", vm("db1 - Test"), false},
      {"another letter case", vm("db1 - test"), true},
      {"Test without the blanks", vm("db1-Test"), true},
      {"no name", vm(""), false},
  };
  {
    auto o = vm("web2");
    o.managed = true;
    rows.push_back({"managed", o, false});
  }
  {
    auto o = vm("web3");
    // Without a config there is nothing to build a spec from, and adoptedVMSpec requires one, so
    // this check guards that later call.
    o.config.reset();
    rows.push_back({"no config", o, false});
  }
  {
    auto o = vm("web4");
    // An empty replication record does not make the VM part of a pair; a non-empty mode does.
    o.replication = types::VMReplicationStatus{};
    rows.push_back({"replication without a mode", o, true});
    // The row above holds its own copy of `o`, so setting the mode here leaves that row without
    // one.
    o.replication->mode = "Primary";
    rows.push_back({"replication with a mode", o, false});
  }
  for (const Row& r : rows) EXPECT_EQ(adoptionCandidate(r.vm), r.candidate) << r.what;
}

TEST(ReportAdoptSpec, SpecFromTheObservedConfig) {
  types::ObservedVM o;
  o.name = "web1";
  o.powerState = "Running";
  o.vmId = "id-1";
  types::VMObserved c;
  c.processorCount = 4;
  // The `ull` suffix makes the shift 64 bits wide. With a plain int, 4 << 30 would not fit; here
  // it yields 4294967296 bytes.
  c.memoryStartupBytes = 4ull << 30;
  c.dynamicMemory = true;
  c.minBytes = 1ull << 30;
  c.maxBytes = 8ull << 30;
  c.generation = 1;
  // Size and the dynamic flag are filled in so that the check on the encoded disk can show that
  // neither reaches the spec.
  c.disks = {{.path = "C:\\vms\\web1.vhdx", .sizeBytes = 99, .dynamic = true}};
  c.networkAdapters = {{.name = "nic0", .switchName = "LAN", .vlanID = 12, .dvportName = "p",
                        .macAddress = "00:15:5d:00:00:01"}};
  o.config = c;

  const types::VMSpec s = adoptedVMSpec(o);
  EXPECT_EQ(s.desiredPowerState, "Running");
  EXPECT_EQ(s.hyperVGeneration, 1);
  EXPECT_EQ(s.processorCount, 4);
  EXPECT_EQ(s.memoryStartupBytes, 4ull << 30);
  ASSERT_TRUE(s.dynamicMemory);
  EXPECT_EQ(s.dynamicMemory->minBytes, 1ull << 30);
  EXPECT_EQ(s.dynamicMemory->maxBytes, 8ull << 30);
  ASSERT_EQ(s.disks.size(), 1u);
  // Comparing the encoded text covers the disk as a whole: any extra field that was set would
  // appear in it. Just the path is taken over, not the size of 99 or the dynamic flag.
  EXPECT_EQ(json::Encode(s.disks[0]), R"({"path":"C:\\vms\\web1.vhdx"})");
  ASSERT_EQ(s.networkAdapters.size(), 1u);
  // The adapter keeps its name, switch and VLAN; the port name and MAC address given above are
  // left behind.
  EXPECT_EQ(json::Encode(s.networkAdapters[0]),
            R"({"name":"nic0","switchName":"LAN","vlanID":12})");
  // Placement stays empty because the caller decides it, so a caller must fill it in before the
  // spec is complete.
  EXPECT_TRUE(s.placement.hostName.empty());
  EXPECT_TRUE(s.placement.clusterName.empty());
  EXPECT_FALSE(s.replication);
  EXPECT_TRUE(s.isoPath.empty());
}

TEST(ReportAdoptSpec, Defaults) {
  struct Row {
    std::string power;
    int64_t generation;
    bool dynamic;
    uint64_t maxBytes;
    std::string desired;
    int64_t hyperVGeneration;
    bool hasDynamic;
  };
  // A generation of 0 becomes 2, while 1 and 2 are kept. A memory range needs both the flag and a
  // non-zero maximum: flag with 0 gives none, and a maximum of 5 without the flag gives none
  // either. An empty or "Paused" power state becomes a desired "Off".
  const Row rows[] = {
      {"Running", 0, true, 0, "Running", 2, false},  // a flag without a maximum is no range
      {"running", 2, true, 5, "Off", 2, true},       // power compared as written
      {"", 1, false, 5, "Off", 1, false},
      {"Paused", 0, false, 0, "Off", 2, false},
  };
  for (const Row& r : rows) {
    types::ObservedVM o;
    o.name = "x";
    o.powerState = r.power;
    // The optional must hold a value before its members are assigned through `->` on the next
    // lines.
    o.config = types::VMObserved{};
    o.config->generation = r.generation;
    o.config->dynamicMemory = r.dynamic;
    o.config->maxBytes = r.maxBytes;
    const types::VMSpec s = adoptedVMSpec(o);
    EXPECT_EQ(s.desiredPowerState, r.desired) << r.power;
    EXPECT_EQ(s.hyperVGeneration, r.hyperVGeneration);
    EXPECT_EQ(s.dynamicMemory.has_value(), r.hasDynamic);
  }
}

// ===========================================================================

TEST(ReportHostDisks, PathsFollowTheHost) {
  using D = types::VMDiskSpec;
  // Both disks start with a known size, so that a cleared size can be told from one that was kept.
  std::vector<D> spec = {{.path = "C:\\VMs\\a.vhdx", .sizeBytes = 10, .dynamic = true},
                         {.path = "C:\\VMs\\b.vhdx", .sizeBytes = 20, .dynamic = true}};
  // a differs in letter case only; b moved.
  EXPECT_TRUE(syncDiskPaths(spec, {{.path = "c:\\vms\\A.VHDX"}, {.path = "D:\\b.vhdx"}}));
  // The first disk differs in letter case alone, so it keeps its own spelling and its size of 10.
  // The second takes the new path and loses its size of 20, because that belonged to the old file,
  // but its dynamic flag stays.
  EXPECT_EQ(json::Encode(spec),
            R"([{"path":"C:\\VMs\\a.vhdx","sizeBytes":10,"dynamic":true},)"
            R"({"path":"D:\\b.vhdx","dynamic":true}])");

  // Compared with the spec as just updated, both paths now differ in case alone. A host repeating
  // its report therefore causes no further change, and the caller sees false.
  EXPECT_FALSE(syncDiskPaths(spec, {{.path = "c:\\vms\\a.vhdx"}, {.path = "d:\\B.vhdx"}}));

  // Disks are paired by position, so with one or three observed paths against two desired disks
  // there is no sure pairing. The snapshot proves that the refusal leaves no partial update
  // behind.
  const std::string before = json::Encode(spec);
  EXPECT_FALSE(syncDiskPaths(spec, {{.path = "E:\\a.vhdx"}}));  // a disk fewer
  EXPECT_FALSE(syncDiskPaths(spec, {{.path = "E:\\a"}, {.path = "E:\\b"}, {.path = "E:\\c"}}));
  EXPECT_EQ(json::Encode(spec), before);
}

TEST(ReportHostDisks, ReplicaCopies) {
  types::ObservedVM o;
  EXPECT_FALSE(holdsReplica(o));
  o.replication = types::VMReplicationStatus{};
  // A replication record without a mode is not enough to count as a replica.
  EXPECT_FALSE(holdsReplica(o));
  // The mode is compared ignoring letter case, unlike the power states and the name suffix in the
  // adoption tests.
  for (std::string mode : {"Replica", "replica", "REPLICA"}) {
    o.replication->mode = mode;
    EXPECT_TRUE(holdsReplica(o)) << mode;
  }
  o.replication->mode = "Primary";
  EXPECT_FALSE(holdsReplica(o));
}

// ===========================================================================

TEST(ReportClusterMerge, NodeNamesTakeTheStoredCase) {
  types::ClusterStatus s;
  // "stranger" matches none of the host records below and must come through unchanged.
  s.formedMembers = {"HV7", "hv8", "stranger"};
  s.groups = {{.name = "g", .ownerNode = "Hv7", .state = {}, .groupType = {}, .resources = {}}};
  s.csvs.resize(1);
  s.csvs[0].ownerNode = "HV8";
  s.vms = {{.name = "app1", .ownerNode = "hv7", .state = "Online"}};
  s.nodes = {{.name = "HV7", .state = "Up", .statusInformation = {}}};

  // "HV8" and "Hv8" both match the reported "hv8", so the outcome depends on the order of this
  // list: "Hv8" comes last and is the spelling expected below. Reordering the hosts would change
  // the result.
  const std::vector<store::HostIdentity> hosts = {
      {.name = "hv7", .fqdn = {}, .desiredFQDN = {}},
      {.name = "HV8", .fqdn = {}, .desiredFQDN = {}},
      {.name = "Hv8", .fqdn = {}, .desiredFQDN = {}},  // a later host wins
  };
  // Rewrites `s` in place, so the checks below cover each place where a node name can occur:
  // members, groups, CSVs, VMs and nodes.
  normalizeClusterNodeNames(s, hosts);
  EXPECT_THAT(s.formedMembers, ElementsAre("hv7", "Hv8", "stranger"));
  EXPECT_EQ(s.groups[0].ownerNode, "hv7");
  EXPECT_EQ(s.csvs[0].ownerNode, "Hv8");
  EXPECT_EQ(s.vms[0].ownerNode, "hv7");
  EXPECT_EQ(s.nodes[0].name, "hv7");

  // With an empty host list no name can match, so "HV7" keeps its reported case instead of being
  // cleared.
  types::ClusterStatus untouched = s;
  untouched.formedMembers = {"HV7"};
  normalizeClusterNodeNames(untouched, {});
  EXPECT_THAT(untouched.formedMembers, ElementsAre("HV7"));
}

TEST(ReportClusterMerge, ISCSIMerge) {
  struct Row {
    const char* what;
    std::vector<types::ISCSIStatus> stored, incoming;
    std::vector<std::string> members;
    std::vector<std::string> want;
  };
  // The expected order is part of the rule: stored entries that survive come first, then the
  // incoming ones. When "HV7" replaces "hv7", the result is hv8 followed by HV7, with the node
  // spelled as it came in. The member filter applies to both lists, and an empty member list
  // switches it off rather than dropping everything; entries with an empty node are dropped even
  // then.
  const Row rows[] = {
      {"first member", {}, {iscsi("hv7")}, {"hv7", "hv8"}, {"hv7/iqn.init"}},
      {"second member joins",
       {iscsi("hv7")},
       {iscsi("hv8")},
       {"hv7", "hv8"},
       {"hv7/iqn.init", "hv8/iqn.init"}},
      {"a member's new entry replaces its old one, ignoring case",
       {iscsi("hv7", "old"), iscsi("hv8")},
       {iscsi("HV7", "new")},
       {"hv7", "hv8"},
       {"hv8/iqn.init", "HV7/new"}},
      {"a member that left falls out",
       {iscsi("hv7"), iscsi("hv8")},
       {iscsi("hv7", "v2")},
       {"hv7"},
       {"hv7/v2"}},
      {"members compare ignoring case", {iscsi("hv8")}, {iscsi("Hv7")}, {"HV7", "HV8"},
       {"hv8/iqn.init", "Hv7/iqn.init"}},
      {"no member list keeps every node",
       {iscsi("hv8"), iscsi("")},
       {iscsi("hv9"), iscsi("")},
       {},
       {"hv8/iqn.init", "hv9/iqn.init"}},
      {"an outsider's entry is not taken", {}, {iscsi("hv9")}, {"hv7"}, {}},
      {"nothing at all", {}, {}, {"hv7"}, {}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(nodes(mergeISCSIStatus(r.stored, r.incoming, r.members)), r.want) << r.what;
}

TEST(ReportClusterMerge, ISCSIListEquality) {
  // The base entry has one portal, one session and one disk, so that each change below has an
  // element to alter and a missed field comparison shows up.
  types::ISCSIStatus base = iscsi("hv7");
  base.portals = {"10.0.0.1:3260"};
  base.sessions = {{.targetIQN = "iqn.t", .connected = true, .persistent = true, .paths = 2}};
  types::ISCSIDisk disk;
  disk.serialNumber = "S1";
  disk.lun = 1;
  base.disks = {disk};

  EXPECT_TRUE(iscsiListEqual({}, {}));
  EXPECT_TRUE(iscsiListEqual({base}, {base}));
  // Lists of different length are unequal, even where the shorter one matches the start of the
  // longer.
  EXPECT_FALSE(iscsiListEqual({base}, {}));
  EXPECT_FALSE(iscsiListEqual({base, base}, {base}));

  // Each row alters one thing, so a failure names the field that the comparison overlooks. The
  // lambdas capture nothing and so convert to plain function pointers. A field added to the
  // comparison should get its own row here.
  std::vector<std::pair<const char*, void (*)(types::ISCSIStatus&)>> changes = {
      {"node case", [](types::ISCSIStatus& s) { s.node = "HV7"; }},
      {"initiator", [](types::ISCSIStatus& s) { s.initiatorIQN = "other"; }},
      {"service", [](types::ISCSIStatus& s) { s.serviceRunning = true; }},
      {"mpio installed", [](types::ISCSIStatus& s) { s.mpioInstalled = true; }},
      {"mpio effective", [](types::ISCSIStatus& s) { s.mpioEffective = true; }},
      {"message", [](types::ISCSIStatus& s) { s.message = "x"; }},
      {"portal", [](types::ISCSIStatus& s) { s.portals[0] = "10.0.0.2:3260"; }},
      {"portal added", [](types::ISCSIStatus& s) { s.portals.push_back("p"); }},
      {"session target", [](types::ISCSIStatus& s) { s.sessions[0].targetIQN = "x"; }},
      {"session connected", [](types::ISCSIStatus& s) { s.sessions[0].connected = false; }},
      {"session persistent", [](types::ISCSIStatus& s) { s.sessions[0].persistent = false; }},
      {"session paths", [](types::ISCSIStatus& s) { s.sessions[0].paths = 1; }},
      {"session added", [](types::ISCSIStatus& s) { s.sessions.emplace_back(); }},
      {"disk serial", [](types::ISCSIStatus& s) { s.disks[0].serialNumber = "S2"; }},
      {"disk lun", [](types::ISCSIStatus& s) { s.disks[0].lun = 2; }},
      {"disk offline", [](types::ISCSIStatus& s) { s.disks[0].offline = true; }},
      {"disk contents", [](types::ISCSIStatus& s) { s.disks[0].contentsKnown = true; }},
      {"disk removed", [](types::ISCSIStatus& s) { s.disks.clear(); }},
  };
  for (const auto& [what, change] : changes) {
    // A fresh copy for each row keeps the changes from piling up, which would hide a field that is
    // not compared.
    types::ISCSIStatus other = base;
    change(other);
    EXPECT_FALSE(iscsiListEqual({base}, {other})) << what;
  }
}

TEST(ReportClusterMerge, ConditionsWithTheirReporter) {
  const std::vector<types::Condition> stored = {cond("Quorum", "ok"), cond("Storage", "ok")};
  // "Storage" replaces the stored condition in its place, while "Reader" and "quorum" match no
  // stored type and are appended, giving two stored plus two new. "Quorum" was not in the report
  // and keeps its message without a prefix.
  const auto out = withReporter(stored,
                                {cond("Storage", "pool degraded"), cond("Reader", "hv8 lost access"),
                                 cond("quorum", "lost")},
                                "hv8");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, "Quorum");
  EXPECT_EQ(out[0].message, "ok");
  EXPECT_EQ(out[1].type, "Storage");
  EXPECT_EQ(out[1].message, "hv8: pool degraded");
  EXPECT_EQ(out[2].type, "Reader");
  EXPECT_EQ(out[2].message, "hv8 lost access");  // already names the reporter
  EXPECT_EQ(out[3].type, "quorum");                // types compare exactly
  EXPECT_EQ(out[3].message, "hv8: lost");

  // An empty reporter adds no prefix at all, so the message does not begin with a bare ": ".
  const auto anonymous = withReporter({}, {cond("A", "m")}, "");
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].message, "m");
}

TEST(ReportClusterMerge, KeepReadable) {
  types::ClusterStatus stored;
  stored.phase = "Ready";
  stored.observedGeneration = 3;
  stored.formedMembers = {"hv7", "hv8"};
  stored.conditions = {cond("Quorum", "ok")};
  stored.iscsi = {iscsi("hv7", "old")};
  stored.observedAt = kT0;

  // The phase differs from the stored one and no members are set, so the checks below can tell
  // which of the two statuses a value came from.
  types::ClusterStatus next;
  next.phase = "Unknown";
  next.stateUnreadable = true;
  next.conditions = {cond("Quorum", "cannot read cluster state")};
  next.iscsi = {iscsi("hv8", "new")};
  next.observedAt = kT0.Add(std::chrono::minutes(5));

  // All conditions for keeping the stored status hold: the cluster exists, this report is
  // unreadable, and the stored one is readable with members.
  const auto kept = keepReadableClusterStatus(true, "hv8", stored, next);
  EXPECT_EQ(kept.phase, "Ready");
  EXPECT_EQ(kept.observedGeneration, 3);
  EXPECT_THAT(kept.formedMembers, ElementsAre("hv7", "hv8"));
  EXPECT_FALSE(kept.stateUnreadable);
  EXPECT_EQ(kept.observedAt, next.observedAt);
  // The list is taken from `next` as a whole, so the stored hv7 entry is gone. Combining entries
  // by node is the work of mergeISCSIStatus and does not happen here.
  EXPECT_EQ(nodes(kept.iscsi), std::vector<std::string>{"hv8/new"});
  ASSERT_EQ(kept.conditions.size(), 1u);
  EXPECT_EQ(kept.conditions[0].message, "hv8: cannot read cluster state");

  struct Row {
    const char* what;
    bool exists;
    bool nextUnreadable, storedUnreadable;
    std::vector<std::string> storedMembers;
  };
  // Each row breaks one of the conditions met above, which is enough to let the new status
  // through.
  const Row others[] = {
      {"readable report", true, false, false, {"hv7"}},
      {"unknown cluster", false, true, false, {"hv7"}},
      {"stored unreadable too", true, true, true, {"hv7"}},
      {"stored without members", true, true, false, {}},
  };
  for (const Row& r : others) {
    types::ClusterStatus s = stored, n = next;
    n.stateUnreadable = r.nextUnreadable;
    s.stateUnreadable = r.storedUnreadable;
    s.formedMembers = r.storedMembers;
    // Comparing the encoded statuses shows that `next` is returned whole, including its unprefixed
    // condition, with nothing mixed in from the stored status.
    EXPECT_EQ(json::Encode(keepReadableClusterStatus(r.exists, "hv8", s, n)), json::Encode(n))
        << r.what;
  }
}

TEST(ReportClusterMerge, OfflineRolePower) {
  EXPECT_TRUE(roleOffline("Offline"));
  EXPECT_TRUE(roleOffline("Failed"));
  // An empty state counts as offline, so a role reported without a state also leads to a power
  // correction.
  EXPECT_TRUE(roleOffline(""));
  EXPECT_FALSE(roleOffline("Online"));
  EXPECT_FALSE(roleOffline("ONLINE"));

  // The guest and usage fields get non-empty values so that the test can see them cleared. The
  // power was observed one minute before the cluster report, which lets the report win.
  types::VMStatus running;
  running.phase = "Ready";
  running.powerState = "Running";
  running.powerObservedAt = kT0.Add(-std::chrono::minutes(1));
  running.reportedBy = "hv7";
  running.guestOS = "Windows Server";
  running.ipAddress = "10.0.0.5";
  running.guestFQDN = "app1.example.test";
  running.assignedMemoryBytes = 4096;
  running.memoryDemandBytes = 2048;
  running.memoryStatus = "OK";
  running.cpuUsagePercent = 12;
  running.uptimeSeconds = 600;
  running.vmId = "id-1";

  auto fixed = offlineRolePower(kT0, running);
  ASSERT_TRUE(fixed);
  // Starting from the original makes this a list of what may change: the power state, the guest
  // facts and the usage figures. The phase, reporter, VM ID and observation time must stay as they
  // were.
  types::VMStatus want = running;
  want.powerState = "Offline";
  want.guestOS = want.ipAddress = want.guestFQDN = want.memoryStatus = "";
  want.assignedMemoryBytes = want.memoryDemandBytes = 0;
  want.cpuUsagePercent = want.uptimeSeconds = 0;
  EXPECT_EQ(json::Encode(*fixed), json::Encode(want));

  // An observation one second newer than the cluster report is better evidence, so the host's
  // power state stands and no correction is returned.
  types::VMStatus later = running;
  later.powerObservedAt = kT0.Add(std::chrono::seconds(1));
  EXPECT_FALSE(offlineRolePower(kT0, later));
  types::VMStatus same = running;
  same.powerObservedAt = kT0;  // not later: corrected
  EXPECT_TRUE(offlineRolePower(kT0, same));
  types::VMStatus never = running;
  // A zero time means that no power observation is on record. It does not count as later than the
  // report, so the correction applies.
  never.powerObservedAt = Time();
  EXPECT_TRUE(offlineRolePower(kT0, never));
  for (std::string power : {"Offline", ""}) {
    types::VMStatus s = running;
    s.powerState = power;
    EXPECT_FALSE(offlineRolePower(kT0, s)) << power;
  }
}

// ===========================================================================

types::VMStatus storedVM() {
  // Fills each field that carryForwardObservations may bring over with a recognisable value, and
  // leaves the phase empty because that is not carried. Each call returns a new object, so a test
  // can change its copy freely.
  types::VMStatus s;
  s.powerState = "Running";
  s.vmId = "id-1";
  s.guestOS = "Windows Server";
  s.ipAddress = "10.0.0.5";
  s.guestFQDN = "web1.example.test";
  s.screenPng = Bytes{"png"};
  s.checkpoints = {{.name = "cp1", .parentName = {}, .type = {}, .createdAt = kT0, .isCurrent = true}};
  s.observed = types::VMObserved{};
  s.observed->processorCount = 2;
  return s;
}

TEST(ReportVmCarry, PowerOmittedKeepsEverything) {
  types::VMStatus next;
  next.phase = "Ready";
  carryForwardObservations(next, storedVM());
  // The expected value is the stored status with the reported phase on top: with no power state
  // reported, the power, checkpoints, screen and guest facts all come back together.
  types::VMStatus want = storedVM();
  want.phase = "Ready";
  EXPECT_EQ(json::Encode(next), json::Encode(want));
}

TEST(ReportVmCarry, ReportedRunningFillsOnlyWhatIsMissing) {
  types::VMStatus next;
  // A reported "Running" lets missing guest facts be filled, but the address set on the next line
  // must survive against the stored 10.0.0.5.
  next.powerState = "Running";
  next.ipAddress = "10.0.0.9";
  next.checkpoints = {};  // a reported power state never brings back checkpoints
  carryForwardObservations(next, storedVM());
  EXPECT_EQ(next.ipAddress, "10.0.0.9");
  EXPECT_EQ(next.guestOS, "Windows Server");
  EXPECT_EQ(next.guestFQDN, "web1.example.test");
  EXPECT_EQ(next.screenPng, Bytes{"png"});
  EXPECT_EQ(next.vmId, "id-1");
  ASSERT_TRUE(next.observed);
  EXPECT_EQ(next.observed->processorCount, 2);
  EXPECT_THAT(next.checkpoints, IsEmpty());
}

TEST(ReportVmCarry, NotRunningCarriesNoGuestFacts) {
  // "running" in lower case belongs in this list because the state is compared exactly; it is
  // treated as not running and gets no guest facts.
  for (std::string power : {"Off", "Paused", "Saved", "running"}) {
    types::VMStatus next;
    next.powerState = power;
    carryForwardObservations(next, storedVM());
    EXPECT_EQ(next.powerState, power);
    EXPECT_TRUE(next.guestOS.empty()) << power;
    EXPECT_TRUE(next.ipAddress.empty()) << power;
    EXPECT_TRUE(next.guestFQDN.empty()) << power;
    // The old picture would show a machine that is no longer running, so it is withheld along with
    // the guest facts.
    EXPECT_TRUE(next.screenPng.empty()) << power;
    EXPECT_THAT(next.checkpoints, IsEmpty());
    // The configuration and the VM's identity do not depend on its power.
    EXPECT_EQ(next.vmId, "id-1");
    EXPECT_TRUE(next.observed);
  }
}

TEST(ReportVmCarry, ReportedValuesWin) {
  types::VMStatus next;
  next.vmId = "id-2";
  // A config that is present but empty still counts as reported. That is why the processor count
  // below is 0 and not the stored 2.
  next.observed = types::VMObserved{};
  // No power state is reported here, the case in which checkpoints are carried over, yet a
  // non-empty reported list wins over the stored "cp1".
  next.checkpoints = {{.name = "cp2", .parentName = {}, .type = {}, .createdAt = kT0,
                       .isCurrent = false}};
  carryForwardObservations(next, storedVM());
  EXPECT_EQ(next.vmId, "id-2");
  EXPECT_EQ(next.observed->processorCount, 0);
  ASSERT_EQ(next.checkpoints.size(), 1u);
  EXPECT_EQ(next.checkpoints[0].name, "cp2");
  // Each field is decided on its own: the missing power state is filled from the stored status
  // although the checkpoints were not.
  EXPECT_EQ(next.powerState, "Running");
}

TEST(ReportClusterMerge, MemberListText) {
  // An empty list still gives the brackets, so the log value is never blank.
  EXPECT_EQ(memberListText({}), "[]");
  EXPECT_EQ(memberListText({"hv7", "hv8"}), "[hv7 hv8]");
}

}  // namespace
}  // namespace wendrel::agent
