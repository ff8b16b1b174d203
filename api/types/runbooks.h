// Runbooks (disaster-recovery plans over Hyper-V Replica), their runs, and
// rolling cluster update runs. Documents are stored and returned whole;
// the predicates below are their only behaviour, and every state text is
// compared exactly, letter case included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types/meta.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// ---------------------------------------------------------------------------
// Vocabularies.

// The check a group's gate runs; empty text means no gate.
namespace HealthCheckKind {
inline constexpr std::string_view None = "";
inline constexpr std::string_view TCP = "TCP";
inline constexpr std::string_view ICMP = "ICMP";
inline constexpr std::string_view Script = "Script";
inline constexpr std::string_view Heartbeat = "Heartbeat";
}  // namespace HealthCheckKind

// The switch test copies connect to; empty text is a private switch.
namespace TestIsolationKind {
inline constexpr std::string_view Private = "";
inline constexpr std::string_view Internal = "Internal";
}  // namespace TestIsolationKind

namespace RunbookMode {
inline constexpr std::string_view Test = "Test";
inline constexpr std::string_view Planned = "Planned";
inline constexpr std::string_view Unplanned = "Unplanned";
}  // namespace RunbookMode

// States of a runbook run. Paused is neither active nor terminal.
namespace RunbookRunState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Running = "Running";
inline constexpr std::string_view Paused = "Paused";
inline constexpr std::string_view Succeeded = "Succeeded";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view Cancelled = "Cancelled";
inline constexpr std::string_view TearingDown = "TearingDown";
}  // namespace RunbookRunState

namespace RunbookGroupState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view FailingOver = "FailingOver";
inline constexpr std::string_view Addressing = "Addressing";
inline constexpr std::string_view Gating = "Gating";
inline constexpr std::string_view Done = "Done";
inline constexpr std::string_view Failed = "Failed";
}  // namespace RunbookGroupState

namespace RunbookMemberState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Preparing = "Preparing";
inline constexpr std::string_view FailingOver = "FailingOver";
inline constexpr std::string_view Addressing = "Addressing";
inline constexpr std::string_view Gating = "Gating";
inline constexpr std::string_view Done = "Done";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view TearingDown = "TearingDown";
inline constexpr std::string_view TornDown = "TornDown";
}  // namespace RunbookMemberState

namespace ClusterUpdateRunState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Running = "Running";
inline constexpr std::string_view Paused = "Paused";
inline constexpr std::string_view Succeeded = "Succeeded";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view Cancelled = "Cancelled";
}  // namespace ClusterUpdateRunState

namespace ClusterUpdateNodeState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Draining = "Draining";
inline constexpr std::string_view Rebooting = "Rebooting";
inline constexpr std::string_view Rejoining = "Rejoining";
inline constexpr std::string_view Resuming = "Resuming";
inline constexpr std::string_view Done = "Done";
inline constexpr std::string_view Skipped = "Skipped";
inline constexpr std::string_view Failed = "Failed";
}  // namespace ClusterUpdateNodeState

// ---------------------------------------------------------------------------
// Runbooks.

// Guest addressing applied inside a VM after failover.
struct RunbookGuestNetwork {
  std::string interfaceAlias;
  std::string address;  // IPv4 with prefix length
  std::string gateway;
  std::vector<std::string> dnsServers;
  std::string credentialSecret;  // "username" and "password" for the guest
};
WENDREL_JSON(RunbookGuestNetwork,
             F("interfaceAlias", &R::interfaceAlias, OmitEmpty),
             F("address", &R::address),
             F("gateway", &R::gateway, OmitEmpty),
             F("dnsServers", &R::dnsServers, OmitEmpty),
             F("credentialSecret", &R::credentialSecret, OmitEmpty))

// A group's gate: the check every member passes before the group is done.
struct HealthCheckConfig {
  std::string kind;  // HealthCheckKind; empty means no gate
  std::string address;  // empty probes the address the guest reports
  int64_t port = 0;
  std::string scriptPath;
  int64_t expectedExitCode = 0;
  int64_t intervalSeconds = 0;       // see ProbeInterval
  int64_t consecutiveSuccesses = 0;  // see RequiredSuccesses
};
WENDREL_JSON(HealthCheckConfig,
             F("kind", &R::kind, OmitEmpty),
             F("address", &R::address, OmitEmpty),
             F("port", &R::port, OmitEmpty),
             F("scriptPath", &R::scriptPath, OmitEmpty),
             F("expectedExitCode", &R::expectedExitCode, OmitEmpty),
             F("intervalSeconds", &R::intervalSeconds, OmitEmpty),
             F("consecutiveSuccesses", &R::consecutiveSuccesses, OmitEmpty))

// The isolated switch test failovers connect their copies to.
struct TestIsolationSpec {
  std::string switchName;
  std::string kind;  // TestIsolationKind
  bool removeOnTeardown = false;
};
WENDREL_JSON(TestIsolationSpec,
             F("switchName", &R::switchName),
             F("kind", &R::kind, OmitEmpty),
             F("removeOnTeardown", &R::removeOnTeardown, OmitEmpty))

// One VM of a group.
struct RunbookMember {
  std::string vmName;
  std::string network;
  std::string dvport;
  int64_t vlanId = 0;
  std::string recoveryPoint;  // empty is the latest
  std::optional<RunbookGuestNetwork> guestNetwork;
};
WENDREL_JSON(RunbookMember,
             F("vmName", &R::vmName),
             F("network", &R::network, OmitEmpty),
             F("dvport", &R::dvport, OmitEmpty),
             F("vlanId", &R::vlanId, OmitEmpty),
             F("recoveryPoint", &R::recoveryPoint, OmitEmpty),
             F("guestNetwork", &R::guestNetwork, OmitEmpty))

// VMs failed over together; groups go in list order.
struct RunbookGroup {
  std::string name;
  std::vector<RunbookMember> members;
  HealthCheckConfig gate;
  int64_t timeoutSeconds = 0;  // see Budget
  bool continueOnMemberFailure = false;
};
WENDREL_JSON(RunbookGroup,
             F("name", &R::name),
             F("members", &R::members, OmitEmpty),
             F("gate", &R::gate),
             F("timeoutSeconds", &R::timeoutSeconds, OmitEmpty),
             F("continueOnMemberFailure", &R::continueOnMemberFailure, OmitEmpty))

struct RunbookSpec {
  std::string description;
  std::vector<RunbookGroup> groups;
  std::optional<TestIsolationSpec> testIsolation;
};
WENDREL_JSON(RunbookSpec,
             F("description", &R::description, OmitEmpty),
             F("groups", &R::groups, OmitEmpty),
             F("testIsolation", &R::testIsolation, OmitEmpty))

struct Runbook {
  ObjectMeta meta;
  RunbookSpec spec;
};
WENDREL_JSON(Runbook, F("meta", &R::meta), F("spec", &R::spec))

// ---------------------------------------------------------------------------
// Runbook runs. A run holds its own copy of the plan, so editing or deleting
// the runbook changes neither a finished run nor a paused one.

// A member as run: every member of RunbookMember plus its progress.
struct RunbookMemberRun {
  std::string vmName;
  std::string state;  // RunbookMemberState
  std::string message;
  std::string network;
  std::string dvport;
  int64_t vlanId = 0;
  std::string recoveryPoint;
  std::optional<RunbookGuestNetwork> guestNetwork;
  std::string targetHost;  // where the replica runs
  std::string sourceHost;  // where the VM ran before
  std::string jobId;       // the step in flight; cleared when its job ends
  int64_t gateSuccesses = 0;
  Time lastProbeAt;
  Time startedAt;
  Time endedAt;
};
WENDREL_JSON(RunbookMemberRun,
             F("vmName", &R::vmName),
             F("state", &R::state),
             F("message", &R::message, OmitEmpty),
             F("network", &R::network, OmitEmpty),
             F("dvport", &R::dvport, OmitEmpty),
             F("vlanId", &R::vlanId, OmitEmpty),
             F("recoveryPoint", &R::recoveryPoint, OmitEmpty),
             F("guestNetwork", &R::guestNetwork, OmitEmpty),
             F("targetHost", &R::targetHost, OmitEmpty),
             F("sourceHost", &R::sourceHost, OmitEmpty),
             F("jobId", &R::jobId, OmitEmpty),
             F("gateSuccesses", &R::gateSuccesses, OmitEmpty),
             F("lastProbeAt", &R::lastProbeAt),
             F("startedAt", &R::startedAt),
             F("endedAt", &R::endedAt))

// A group as run: the group's members in run form, the rest unchanged.
struct RunbookGroupRun {
  std::string name;
  std::string state;  // RunbookGroupState
  std::string message;
  std::vector<RunbookMemberRun> members;
  HealthCheckConfig gate;
  int64_t timeoutSeconds = 0;
  bool continueOnMemberFailure = false;
  Time startedAt;
  Time endedAt;
};
WENDREL_JSON(RunbookGroupRun,
             F("name", &R::name),
             F("state", &R::state),
             F("message", &R::message, OmitEmpty),
             F("members", &R::members, OmitEmpty),
             F("gate", &R::gate),
             F("timeoutSeconds", &R::timeoutSeconds, OmitEmpty),
             F("continueOnMemberFailure", &R::continueOnMemberFailure, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("endedAt", &R::endedAt))

// One execution of a runbook, keyed by id.
struct RunbookRun {
  std::string id;
  std::string runbookName;
  std::string mode;   // RunbookMode
  std::string state;  // RunbookRunState
  std::string message;
  std::vector<RunbookGroupRun> groups;
  std::optional<TestIsolationSpec> testIsolation;
  std::string preTeardownState;  // restored when a test's teardown finishes
  bool testActive = false;
  std::string createdBy;
  Time startedAt;
  Time updatedAt;
  Time endedAt;
};
WENDREL_JSON(RunbookRun,
             F("id", &R::id),
             F("runbookName", &R::runbookName, OmitEmpty),
             F("mode", &R::mode),
             F("state", &R::state),
             F("message", &R::message, OmitEmpty),
             F("groups", &R::groups, OmitEmpty),
             F("testIsolation", &R::testIsolation, OmitEmpty),
             F("preTeardownState", &R::preTeardownState, OmitEmpty),
             F("testActive", &R::testActive, OmitEmpty),
             F("createdBy", &R::createdBy, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("updatedAt", &R::updatedAt),
             F("endedAt", &R::endedAt))

// ---------------------------------------------------------------------------
// Cluster update runs: drain, reboot and resume the members one at a time.

struct ClusterUpdateNode {
  std::string name;
  std::string state;  // ClusterUpdateNodeState
  std::string message;
  std::string rebootJobId;
  Time rebootAt;
  Time startedAt;
  Time endedAt;
};
WENDREL_JSON(ClusterUpdateNode,
             F("name", &R::name),
             F("state", &R::state),
             F("message", &R::message, OmitEmpty),
             F("rebootJobId", &R::rebootJobId, OmitEmpty),
             F("rebootAt", &R::rebootAt),
             F("startedAt", &R::startedAt),
             F("endedAt", &R::endedAt))

// One rolling update of a cluster, keyed by id.
struct ClusterUpdateRun {
  std::string id;
  std::string clusterName;
  std::string state;  // ClusterUpdateRunState
  std::string message;
  std::vector<ClusterUpdateNode> nodes;  // every member but the first, then the first
  bool forceRebootAll = false;
  Time lastObserveNudge;
  Time lastDisturbance;
  std::string createdBy;
  Time startedAt;
  Time updatedAt;
  Time endedAt;
};
WENDREL_JSON(ClusterUpdateRun,
             F("id", &R::id),
             F("clusterName", &R::clusterName),
             F("state", &R::state),
             F("message", &R::message, OmitEmpty),
             F("nodes", &R::nodes, OmitEmpty),
             F("forceRebootAll", &R::forceRebootAll, OmitEmpty),
             F("lastObserveNudge", &R::lastObserveNudge),
             F("lastDisturbance", &R::lastDisturbance),
             F("createdBy", &R::createdBy, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("updatedAt", &R::updatedAt),
             F("endedAt", &R::endedAt))

// ---------------------------------------------------------------------------
// Predicates.

// An update run still to be advanced: Pending or Running.
bool Active(const ClusterUpdateRun& r);
// Succeeded, Failed or Cancelled.
bool Terminal(const ClusterUpdateRun& r);
// The index of the first node not Done, Failed or Skipped, with true; (0,
// false) when every node is settled.
std::pair<size_t, bool> CurrentNode(const ClusterUpdateRun& r);

// A runbook run still to be advanced: Pending, Running or TearingDown. A
// Paused run is neither active nor terminal.
bool Active(const RunbookRun& r);
// Succeeded, Failed or Cancelled.
bool Terminal(const RunbookRun& r);
// The index of the first group neither Done nor Failed, with true; (0, false)
// when there is none.
std::pair<size_t, bool> CurrentGroup(const RunbookRun& r);

// The group's time budget: timeoutSeconds, or 20 minutes when it is 0 or
// less. A count too large for a Duration gives the largest one.
Duration Budget(const RunbookGroupRun& g);

// A member whose part is over: Done or Failed.
bool Done(const RunbookMemberRun& m);

// Whether the group has a gate at all.
bool Needed(const HealthCheckConfig& c);
// Time between probes: intervalSeconds, or 15 seconds when it is 0 or less.
// A count too large for a Duration gives the largest one.
Duration ProbeInterval(const HealthCheckConfig& c);
// Successful probes needed in a row; 1 when consecutiveSuccesses is below 2.
int64_t RequiredSuccesses(const HealthCheckConfig& c);
// (true, "") when the gate can be run as written, else (false, why).
std::pair<bool, std::string> Valid(const HealthCheckConfig& c);

// The Hyper-V switch type of the isolation: "Internal" or "Private".
std::string_view SwitchType(const TestIsolationSpec& t);
// Whether the host itself can reach the test copies (an internal switch).
bool Reachable(const TestIsolationSpec& t);

// The name of a VM's test copy: "web01" gives "web01 - Test".
std::string TestVMName(std::string_view vmName);
// Test, Planned or Unplanned.
bool ValidRunbookMode(std::string_view mode);

}  // namespace wendrel::types
