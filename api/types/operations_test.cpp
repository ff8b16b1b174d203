/*
 * Pins how the operation, runbook and cluster update records look as JSON and how the small
 * functions over them decide. The first tests encode records and compare the whole text, so a
 * renamed, reordered, newly written or newly omitted member fails them; one more decodes a
 * migration again and checks spellings and integer ranges. The rest are mostly tables that feed
 * one state, count or configuration to a function and compare its result. Phase, state and kind
 * texts are matched exactly, so many tables carry a row with the wrong letter case that must land
 * in the fallback. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "api/types/operations.h"
#include "api/types/runbooks.h"
#include "base/json.h"

namespace wendrel::types {
namespace {

// An unset Time as the encoder writes it. The time members carry no OmitEmpty, so this text shows
// up in the goldens wherever a time was left unset.
constexpr const char* kZ = "0001-01-01T00:00:00Z";

// The JSON of a default ObjectMeta, closing brace included, so a caller goes on with a comma and
// the next member. Its times are already quoted and expanded, which is why it is joined outside
// golden().
std::string emptyMeta() {
  return std::string(R"({"name":"","uid":"","generation":0,"createdAt":")") + kZ +
         R"(","updatedAt":")" + kZ + R"("})";
}

// Writes each @ of a golden text as the quoted zero time, so the goldens stay
// readable.
std::string golden(std::string text) {
  // Every @ is replaced, so a golden text cannot hold a literal one. For example "startedAt":@
  // becomes "startedAt":"0001-01-01T00:00:00Z"; the quotes are added here and must not be typed
  // around the @.
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += '"';
      out += kZ;
      out += '"';
    } else {
      out += c;
    }
  }
  return out;
}

// Default documents show exactly which members are written while empty. Adding a member without
// OmitEmpty to one of these records changes its text here.
TEST(OperationRecords, GoldenEmptyDocuments) {
  // Of the spec only destinationPath remains, since the other members are marked OmitEmpty. An
  // empty phase is still written.
  EXPECT_EQ(json::Encode(Evacuation{}),
            R"({"meta":)" + emptyMeta() +
                golden(R"(,"spec":{"destinationPath":""},"status":{"phase":"","startedAt":@,)"
                       R"("finishedAt":@,"cancelledAt":@}})"));
  // Seven unset times stay in the status, while flags, counters and both disk lists vanish at
  // false, 0 and empty. A reader must therefore take an absent member as its default.
  EXPECT_EQ(
      json::Encode(Migration{}),
      R"({"meta":)" + emptyMeta() +
          golden(
              R"(,"spec":{"sourceName":"","moRef":"","targetHost":"","destinationPath":""},)"
              R"("status":{"phase":"","startedAt":@,"finishedAt":@,"retriedAt":@,)"
              R"("archivedAt":@,"lastPassAt":@,"cancelRequestedAt":@,"cutoverRequestedAt":@}})"));
  EXPECT_EQ(
      json::Encode(MigrationSource{}),
      R"({"meta":)" + emptyMeta() +
          golden(R"(,"spec":{"address":"","credentialSecret":""},"status":{"checkedAt":@}})"));
  // A nested record is written even when nothing inside it is, hence "spec":{} rather than no spec
  // at all.
  EXPECT_EQ(json::Encode(Runbook{}), R"({"meta":)" + emptyMeta() + R"(,"spec":{}})");
  EXPECT_EQ(json::Encode(RunbookRun{}),
            golden(R"({"id":"","mode":"","state":"","startedAt":@,"updatedAt":@,"endedAt":@})"));
  EXPECT_EQ(json::Encode(ClusterUpdateRun{}),
            golden(R"({"id":"","clusterName":"","state":"","lastObserveNudge":@,)"
                   R"("lastDisturbance":@,"startedAt":@,"updatedAt":@,"endedAt":@})"));
}

// Small records written in full: member order, spellings, and which empty
// members are written.
TEST(OperationRecords, GoldenSubRecords) {
  // Both texts are built before the comparison loop runs; what names the record when a row fails.
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // The two ways to map a card: by network name with deviceKey left at 0 and so omitted, and by
  // device key, where the empty sourceNetwork is still written because it has no OmitEmpty.
  MigrationNIC byName{.sourceNetwork = "VM Network", .switch_ = "Storage", .vlanId = 20};
  MigrationNIC byKey{.sourceNetwork = "", .deviceKey = 4000, .dvport = "p1"};
  MigrationSourceSpec src{
      .address = "vc.example", .kind = "vCenter", .credentialSecret = "vc", .insecureTLS = true};
  VMwareVM vm{.moRef = "vm-42",
              .name = "web01",
              .guestId = "windows2019srv_64Guest",
              .guestOs = "Microsoft Windows Server 2019",
              .cpuCount = 4,
              .memoryMb = 8192};
  // One default disk makes the list non-empty, so disks is written as [{"key":0}], while the empty
  // copying list is left out.
  MigrationStatus st;
  st.phase = "Done";
  st.cbtEnabledByWendrel = true;
  st.disks = {MigrationDisk{}};
  RunbookGroup group{.name = "db"};
  RunbookRun run;
  run.groups = {RunbookGroupRun{.name = "db", .state = "Pending"}};

  // The key 0 rows matter because a disk's key is the identity copy passes merge by: it has to
  // appear even at 0, unlike sizes and flags.
  const Case cases[] = {
      {"EvacuationNIC", json::Encode(EvacuationNIC{.sourceSwitch = "s", .vlanId = 7}),
       R"({"sourceSwitch":"s","vlanId":7})"},
      {"EvacuationNIC empty", json::Encode(EvacuationNIC{}), R"({"sourceSwitch":""})"},
      {"MigrationNIC by name", json::Encode(byName),
       R"({"sourceNetwork":"VM Network","switch":"Storage","vlanId":20})"},
      {"MigrationNIC by key", json::Encode(byKey),
       R"({"sourceNetwork":"","deviceKey":4000,"dvport":"p1"})"},
      {"MigrationSpec", json::Encode(MigrationSpec{.sourceVm = "web01", .keepMac = true}),
       R"({"sourceName":"","moRef":"","sourceVm":"web01","targetHost":"","destinationPath":"","keepMac":true})"},
      {"MigrationSourceSpec", json::Encode(src),
       R"({"address":"vc.example","kind":"vCenter","credentialSecret":"vc","insecureTLS":true})"},
      {"MigrationDisk key 0 written", json::Encode(MigrationDisk{}), R"({"key":0})"},
      {"VMwareDisk key 0 written", json::Encode(VMwareDisk{}), R"({"key":0})"},
      {"VMwareNIC key 0 written", json::Encode(VMwareNIC{}), R"({"key":0})"},
      {"VMwareBlocker", json::Encode(VMwareBlocker{}), R"({"kind":"","summary":""})"},
      {"VMwareVM", json::Encode(vm),
       R"({"moRef":"vm-42","name":"web01","guestId":"windows2019srv_64Guest",)"
       R"("guestOs":"Microsoft Windows Server 2019","cpuCount":4,"memoryMb":8192})"},
      {"MigrationStatus", json::Encode(st),
       golden(R"({"phase":"Done","startedAt":@,"finishedAt":@,"retriedAt":@,"disks":[{"key":0}],)"
              R"("archivedAt":@,"lastPassAt":@,"cbtEnabledByWendrel":true,"cancelRequestedAt":@,)"
              R"("cutoverRequestedAt":@})")},
      {"EvacuationVM", json::Encode(EvacuationVM{.name = "a", .state = "Moving", .jobId = "j1"}),
       golden(R"({"name":"a","state":"Moving","jobId":"j1","startedAt":@,"endedAt":@})")},
      // The gate is a record and always written; an absent testIsolation is left out.
      {"RunbookGroup", json::Encode(group), R"({"name":"db","gate":{}})"},
      {"RunbookSpec with isolation",
       json::Encode(RunbookSpec{.testIsolation = TestIsolationSpec{}}),
       R"({"testIsolation":{"switchName":""}})"},
      {"RunbookMember", json::Encode(RunbookMember{.vmName = "web01", .vlanId = 12}),
       R"({"vmName":"web01","vlanId":12})"},
      {"RunbookGuestNetwork", json::Encode(RunbookGuestNetwork{}), R"({"address":""})"},
      {"RunbookRun groups", json::Encode(run),
       golden(R"({"id":"","mode":"","state":"","groups":[{"name":"db","state":"Pending","gate":{},)"
              R"("startedAt":@,"endedAt":@}],"startedAt":@,"updatedAt":@,"endedAt":@})")},
      {"RunbookMemberRun", json::Encode(RunbookMemberRun{}),
       golden(R"({"vmName":"","state":"","lastProbeAt":@,"startedAt":@,"endedAt":@})")},
      {"ClusterUpdateNode", json::Encode(ClusterUpdateNode{.name = "n1", .rebootJobId = "r"}),
       golden(
           R"({"name":"n1","state":"","rebootJobId":"r","rebootAt":@,"startedAt":@,"endedAt":@})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(OperationRecords, MigrationRoundTripsAndDecodesSpellings) {
  Migration m;
  m.meta.name = "m1";
  m.spec.moRef = "vm-7";
  // The largest uint64_t, 18446744073709551615, is beyond int64_t and cannot be held exactly by a
  // double, so a codec that passes through either would fail the round trip.
  m.spec.memoryStartupBytes = std::numeric_limits<uint64_t>::max();
  // A negative key is not empty: only 0 is left out, so -1 has to survive encoding. switch_ is
  // spelled "switch" in JSON, as the bare word is a C++ keyword.
  m.spec.networkMap = {
      MigrationNIC{.sourceNetwork = "VM Network", .deviceKey = -1, .switch_ = "sw"}};
  m.status.copying = {MigrationDisk{.key = 2000, .copiedBytes = 5, .changeId = "52 a"}};
  m.status.cutoverRequestedAt = Time::FromUnix(1714550400, 120000000, 7200);
  auto back = json::Parse<Migration>(json::Encode(m));
  // Stops the test on a parse failure, because the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Migration defines no operator==, so the comparison goes through the JSON layer.
  EXPECT_TRUE(json::Equal(*back, m));
  EXPECT_EQ(back->spec.networkMap.at(0).switch_, "sw");

  // Names are matched exactly first, then ignoring case, so the other
  // records' spellings still land.
  auto nic = json::Parse<EvacuationNIC>(R"({"vlanID":7,"SourceSwitch":"a"})");
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(nic->vlanId, 7);
  EXPECT_EQ(nic->sourceSwitch, "a");
  auto spec = json::Parse<MigrationSourceSpec>(R"({"insecureTls":true})");
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->insecureTLS);

  // int32 keys refuse what does not fit.
  EXPECT_FALSE(json::Parse<MigrationDisk>(R"({"key":2147483648})").has_value());
  // The member is unsigned, so -1 has to be refused instead of wrapping to 18446744073709551615.
  // The key above is one past the int32_t maximum of 2147483647.
  EXPECT_FALSE(json::Parse<MigrationSpec>(R"({"memoryStartupBytes":-1})").has_value());
}

// There is no trimming and no case folding, and nothing is rejected: " copy" and "clone" quietly
// become a move. A caller that wants to refuse unknown strategies has to check the text itself.
TEST(OperationRecords, EvacuationStrategyTable) {
  struct Case {
    const char* strategy;
    std::string_view want;
  };
  const Case cases[] = {{"", "move"},     {"move", "move"},  {"copy", "copy"}, {"Copy", "move"},
                        {"COPY", "move"}, {" copy", "move"}, {"clone", "move"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EvacuationStrategy(EvacuationSpec{.strategy = c.strategy}), c.want) << c.strategy;
  }
}

TEST(OperationRecords, CountsTable) {
  // Builds a status with one VM per listed state. The VMs share a name, as counting looks only at
  // the state.
  auto status = [](std::initializer_list<const char*> states) {
    EvacuationStatus s;
    for (const char* st : states) s.vms.push_back(EvacuationVM{.name = "vm", .state = st});
    return s;
  };
  struct Case {
    const char* what;
    EvacuationStatus status;
    EvacuationCounts want;
  };
  // The expected numbers are positional: moved, failed, skipped, other, moving. In the "order of
  // results" row two Moving, one Moved and three Skipped give {1, 0, 3, 0, 2}. Wrongly cased and
  // empty states go to other, so no VM drops out of the sum.
  const Case cases[] = {
      {"no VMs", status({}), {0, 0, 0, 0, 0}},
      {"pending is other", status({"Pending"}), {0, 0, 0, 1, 0}},
      {"each state", status({"Moved", "Failed", "Skipped", "Pending", "Moving"}), {1, 1, 1, 1, 1}},
      {"order of results",
       status({"Moving", "Moving", "Moved", "Skipped", "Skipped", "Skipped"}),
       {1, 0, 3, 0, 2}},
      {"case counts", status({"moved", "FAILED", "", "Unknown"}), {0, 0, 0, 4, 0}},
  };
  for (const auto& c : cases) {
    const EvacuationCounts got = Counts(c.status);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The binding follows the declaration order of EvacuationCounts. All five members are int64_t,
  // so swapping two of them would still compile and only swap their meaning; this check and the
  // positional rows catch that.
  const auto [moved, failed, skipped, other, moving] =
      Counts(status({"Failed", "Failed", "Moving"}));
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(moving, 1);
}

TEST(OperationRecords, TerminalPhaseTable) {
  struct Case {
    const char* phase;
    bool evacuation;
    bool migration;
  };
  // The near misses are deliberate: "done" differs in case, "Canceled" has one l, and "Succeeded"
  // ends a runbook run but neither of these operations. An empty phase counts as Pending, so it is
  // not terminal.
  const Case cases[] = {
      {"Done", true, true},          {"Failed", true, true},
      {"Cancelled", true, true},     {"", false, false},
      {"Pending", false, false},     {"Moving", false, false},
      {"CuttingOver", false, false}, {"Importing", false, false},
      {"done", false, false},        {"Canceled", false, false},
      {"Succeeded", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvacuationTerminal(c.phase), c.evacuation) << c.phase;
    EXPECT_EQ(MigrationTerminal(c.phase), c.migration) << c.phase;
  }
}

// The name is appended unchanged, and an empty one leaves the bare prefix. The exact text matters
// because the cleanup has to remove the snapshot the migration left under it.
TEST(OperationRecords, MigrationSnapshotName) {
  EXPECT_EQ(MigrationSnapshotName("web01-move"), "wendrel-migration-web01-move");
  EXPECT_EQ(MigrationSnapshotName(""), "wendrel-migration-");
}

// ---------------------------------------------------------------------------
// Runbook and cluster update predicates.

TEST(OperationRecords, RunStateTable) {
  struct Case {
    const char* state;
    bool updateActive, updateTerminal, runbookActive, runbookTerminal;
  };
  // Active and Terminal are not opposites: Paused, an empty state and a wrongly cased one are
  // neither. TearingDown is active for a runbook run but not for a cluster update, which is the
  // one difference between the two types here.
  const Case cases[] = {
      {"Pending", true, false, true, false},      {"Running", true, false, true, false},
      {"TearingDown", false, false, true, false}, {"Paused", false, false, false, false},
      {"Succeeded", false, true, false, true},    {"Failed", false, true, false, true},
      {"Cancelled", false, true, false, true},    {"running", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    const ClusterUpdateRun u{.state = c.state};
    const RunbookRun r{.state = c.state};
    EXPECT_EQ(Active(u), c.updateActive) << c.state;
    EXPECT_EQ(Terminal(u), c.updateTerminal) << c.state;
    EXPECT_EQ(Active(r), c.runbookActive) << c.state;
    EXPECT_EQ(Terminal(r), c.runbookTerminal) << c.state;
  }
}

// Both functions return the index of the first unfinished entry and whether there is one. Without
// one the result is {0, false}, so the index means nothing until the flag is checked.
TEST(OperationRecords, CurrentNodeAndGroupTable) {
  struct Case {
    std::vector<std::string> states;
    std::pair<size_t, bool> node;   // CurrentNode over these node states
    std::pair<size_t, bool> group;  // CurrentGroup over these group states
  };
  // A node is passed over when Done, Skipped or Failed, a group only when Done or Failed. With
  // Done, Skipped, Failed, Pending the current node is therefore 3 but the current group is 1. An
  // unknown state such as "done" counts as unfinished.
  const Case cases[] = {
      {{}, {0, false}, {0, false}},
      {{"Done", "Skipped", "Failed", "Pending"}, {3, true}, {1, true}},
      {{"Done", "Done"}, {0, false}, {0, false}},
      {{"Failed", "Done", "Failed"}, {0, false}, {0, false}},
      {{"Done", "Rebooting", "Pending"}, {1, true}, {1, true}},
      {{"Done", "Gating"}, {1, true}, {1, true}},
      {{"Skipped"}, {0, false}, {0, true}},
      {{"done", "Pending"}, {0, true}, {0, true}},
  };
  for (const auto& c : cases) {
    ClusterUpdateRun u;
    RunbookRun r;
    for (const auto& s : c.states) {
      u.nodes.push_back(ClusterUpdateNode{.name = "n", .state = s});
      r.groups.push_back(RunbookGroupRun{.name = "g", .state = s});
    }
    EXPECT_EQ(CurrentNode(u), c.node) << ::testing::PrintToString(c.states);
    EXPECT_EQ(CurrentGroup(r), c.group) << ::testing::PrintToString(c.states);
  }
}

TEST(OperationRecords, DurationsWithDefaultsAndSaturation) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    int64_t count;
    Duration budget;
    Duration interval;
  };
  // Counts below 1 take the defaults, 20 minutes for the budget and 15 seconds for the interval.
  // The upper edge is that of a signed 64-bit nanosecond count, which ends at 9223372036.854775807
  // seconds: 9223372036 still fits, and from 9223372037 on the result stays at Duration::max()
  // instead of overflowing.
  const Case cases[] = {
      {0, minutes(20), seconds(15)},
      {-5, minutes(20), seconds(15)},
      {std::numeric_limits<int64_t>::min(), minutes(20), seconds(15)},
      {1, seconds(1), seconds(1)},
      {90, seconds(90), seconds(90)},
      // The largest count that still fits, and the first that does not.
      {9'223'372'036, seconds(9'223'372'036), seconds(9'223'372'036)},
      {9'223'372'037, Duration::max(), Duration::max()},
      {9'300'000'000, Duration::max(), Duration::max()},
      {std::numeric_limits<int64_t>::max(), Duration::max(), Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Budget(RunbookGroupRun{.timeoutSeconds = c.count}), c.budget) << c.count;
    EXPECT_EQ(ProbeInterval(HealthCheckConfig{.intervalSeconds = c.count}), c.interval) << c.count;
  }
}

TEST(OperationRecords, MemberDoneNeededAndRequiredSuccesses) {
  struct DoneCase {
    const char* state;
    bool done;
  };
  // Failed counts as done, so done means finished, not successful. TornDown does not count.
  const DoneCase done[] = {{"Done", true},    {"Failed", true},    {"Pending", false},
                           {"Gating", false}, {"TornDown", false}, {"done", false}};
  for (const auto& c : done) EXPECT_EQ(Done(RunbookMemberRun{.state = c.state}), c.done) << c.state;

  // Only an empty kind means no check. "bogus" is still needed, so a mistyped kind is not silently
  // skipped; telling good kinds from bad is left to Valid.
  EXPECT_FALSE(Needed(HealthCheckConfig{}));
  EXPECT_TRUE(Needed(HealthCheckConfig{.kind = "ICMP"}));
  EXPECT_TRUE(Needed(HealthCheckConfig{.kind = "bogus"}));

  struct SuccessCase {
    int64_t configured, want;
  };
  // Anything below 1, negative values included, is raised to 1, so a gate cannot pass without a
  // success.
  const SuccessCase successes[] = {{0, 1}, {1, 1}, {-3, 1}, {2, 2}, {7, 7}};
  for (const auto& c : successes) {
    EXPECT_EQ(RequiredSuccesses(HealthCheckConfig{.consecutiveSuccesses = c.configured}), c.want)
        << c.configured;
  }
}

TEST(OperationRecords, HealthCheckValidTable) {
  struct Case {
    HealthCheckConfig gate;
    bool ok;
    std::string reason;
  };
  // A TCP port must lie in 1 to 65535, with both ends and the first value above tested; a missing
  // port is 0 and fails the same way. A port does not stand in for a script's path, and "tcp" is
  // refused as unknown even with a usable port. The reason is empty when the gate is valid.
  const Case cases[] = {
      {{}, true, ""},
      {{.kind = "ICMP"}, true, ""},
      {{.kind = "Heartbeat"}, true, ""},
      {{.kind = "TCP", .port = 1}, true, ""},
      {{.kind = "TCP", .port = 65535}, true, ""},
      {{.kind = "TCP"}, false, "a TCP gate needs a port"},
      {{.kind = "TCP", .port = 65536}, false, "a TCP gate needs a port"},
      {{.kind = "TCP", .port = -80}, false, "a TCP gate needs a port"},
      {{.kind = "Script", .scriptPath = "C:\\check.ps1"}, true, ""},
      {{.kind = "Script", .port = 80},
       false,
       "a script gate needs the path of a script on the host"},
      {{.kind = "tcp", .port = 80}, false, "unknown health check tcp"},
      {{.kind = "HTTP"}, false, "unknown health check HTTP"},
  };
  for (const auto& c : cases) {
    const auto [ok, reason] = Valid(c.gate);
    EXPECT_EQ(ok, c.ok) << c.gate.kind << " " << c.gate.port;
    EXPECT_EQ(reason, c.reason) << c.gate.kind << " " << c.gate.port;
  }
}

TEST(OperationRecords, IsolationNamesAndModes) {
  struct IsolationCase {
    const char* kind;
    std::string_view type;
    bool reachable;
  };
  // Only exactly "Internal" gives an internal switch, the one kind that is reachable. Everything
  // else falls back to Private, "External" included, so a mistyped kind ends in the stricter
  // isolation.
  const IsolationCase isolation[] = {{"", "Private", false},
                                     {"Internal", "Internal", true},
                                     {"internal", "Private", false},
                                     {"Private", "Private", false},
                                     {"External", "Private", false}};
  for (const auto& c : isolation) {
    const TestIsolationSpec t{.switchName = "iso", .kind = c.kind};
    EXPECT_EQ(SwitchType(t), c.type) << c.kind;
    EXPECT_EQ(Reachable(t), c.reachable) << c.kind;
  }

  EXPECT_EQ(TestVMName("web01"), "web01 - Test");

  struct ModeCase {
    const char* mode;
    bool valid;
  };
  // Unlike the strategy and the switch kind, a mode has no fallback: an empty text, another case
  // or a trailing space is refused.
  const ModeCase modes[] = {{"Test", true},  {"Planned", true}, {"Unplanned", true},
                            {"test", false}, {"", false},       {"Planned ", false}};
  for (const auto& c : modes) EXPECT_EQ(ValidRunbookMode(c.mode), c.valid) << c.mode;
}

}  // namespace
}  // namespace wendrel::types
