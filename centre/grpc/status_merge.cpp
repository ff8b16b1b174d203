/*
 * Works out how a host's or cluster's report combines with what the centre has stored, and which
 * events the difference deserves. The functions work on the values passed in and touch no store,
 * lock or clock, so reading the old record, saving the result and recording the events are left to
 * the caller. Two conventions recur: an empty or zero field often means "not reported" and not
 * "now empty", and host names are matched without regard to letter case. Functions that may have
 * nothing to change say so with false or an empty optional.
 */
#include "centre/grpc/status_merge.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "base/unicode.h"

namespace wendrel::agent {
namespace {

store::Event event(std::string severity, std::string kind, std::string objectType,
                   std::string objectName, std::string message) {
  store::Event e;
  e.severity = std::move(severity);
  e.kind = std::move(kind);
  e.objectType = std::move(objectType);
  e.objectName = std::move(objectName);
  e.message = std::move(message);
  return e;
}

std::string phaseMessage(const std::string& prev, const std::string& next) {
  return "phase " + prev + " -> " + next;
}

// Only the new phase counts: entering Degraded warns, while leaving it is plain information.
std::string phaseSeverity(const std::string& next) { return next == "Degraded" ? "warn" : "info"; }

}  // namespace

// A reported 0 means that no generation was given. Reported 3 against recorded 5 yields 3 with the
// moved-backwards note, so the report wins and the drop is only flagged. Reported 0 against
// recorded 5 keeps 5 with the kept-recorded note, and 0 against 0 yields 0 with no note.
GenerationChoice chooseObservedGeneration(int64_t reported, int64_t recorded) {
  if (reported != 0) {
    if (recorded > 0 && recorded > reported) return {reported, kGenerationMovedBackwards};
    return {reported, {}};
  }
  if (recorded >= 1) return {recorded, kGenerationKeptRecorded};
  return {0, {}};
}

// Events come from changes, not states: a host that stays autonomous over ten reports gives one
// event, provided prev is the status from the report before. One report can give several events,
// in the order of the checks below.
std::vector<store::Event> hostTransitionEvents(const std::string& host,
                                               const types::HostStatus& prev,
                                               const types::HostStatus& next) {
  std::vector<store::Event> out;
  if (!prev.autonomous && next.autonomous) {
    out.push_back(event("warn", "HostAutonomous", "host", host,
                        "running autonomously on cached desired state (agent cannot reach the "
                        "centre)"));
  }
  if (prev.autonomous && !next.autonomous) {
    out.push_back(event("info", "HostAutonomyEnded", "host", host,
                        "reconnected to the centre; autonomous operation ended"));
  }
  // An empty phase is unknown, so a host's first phase, or a report without one, is not a change.
  if (!prev.phase.empty() && !next.phase.empty() && prev.phase != next.phase) {
    out.push_back(event(phaseSeverity(next.phase), "HostPhaseChange", "host", host,
                        phaseMessage(prev.phase, next.phase)));
  }
  // Only the flag's appearance is an event; its clearing passes silently.
  if (!prev.rebootRequired && next.rebootRequired) {
    out.push_back(event("info", "HostRebootRequired", "host", host,
                        "a pending change requires a reboot (governed by the host's reboot "
                        "policy)"));
  }
  return out;
}

std::optional<store::Event> clusterPhaseEvent(const std::string& cluster, const std::string& prev,
                                              const std::string& next) {
  if (prev.empty() || next.empty() || prev == next) return std::nullopt;
  return event(phaseSeverity(next), "ClusterPhaseChange", "cluster", cluster,
               phaseMessage(prev, next));
}

// The desired state affects the severity and the wording, not whether there is an event. Running
// to Off with Running desired warns with "power state Running -> Off (desired Running)"; with Off
// desired, or nothing desired, the same change is info without the suffix.
std::optional<store::Event> vmPowerEvent(const std::string& vm, const std::string& prev,
                                         const std::string& next, const std::string& desired) {
  if (prev.empty() || next.empty() || prev == next) return std::nullopt;
  std::string message = "power state " + prev + " -> " + next;
  const bool astray = !desired.empty() && desired != next;
  if (astray) message += " (desired " + desired + ")";
  return event(astray ? "warn" : "info", "VMPowerChange", "vm", vm, std::move(message));
}

// The config is required because adoptedVMSpec builds the desired spec from it. Replicating VMs
// are left out, where an empty mode counts as not replicating. Hyper-V gives the temporary copy
// made by a test failover the suffix " - Test", so such a copy is not adopted either.
bool adoptionCandidate(const types::ObservedVM& vm) {
  // A nameless entry could not be keyed, so it is never adopted.
  return !vm.name.empty() && !vm.managed && vm.config.has_value() &&
         (!vm.replication || vm.replication->mode.empty()) && !vm.name.ends_with(" - Test");
}

types::VMSpec adoptedVMSpec(const types::ObservedVM& vm) {
  types::VMSpec spec;
  // Every state other than Running, such as paused or saved, becomes Off.
  spec.desiredPowerState = vm.powerState == "Running" ? "Running" : "Off";
  if (!vm.config) return spec;
  const types::VMObserved& c = *vm.config;
  // A generation of 0 was not reported, and 2 is assumed for it.
  spec.hyperVGeneration = c.generation != 0 ? c.generation : 2;
  spec.processorCount = c.processorCount;
  spec.memoryStartupBytes = c.memoryStartupBytes;
  spec.disks.reserve(c.disks.size());
  // Only the path is taken from the host; the size stays 0, as it does when syncDiskPaths takes
  // over a path.
  for (const auto& d : c.disks) spec.disks.push_back({.path = d.path, .sizeBytes = 0, .dynamic = false});
  spec.networkAdapters.reserve(c.networkAdapters.size());
  for (const auto& a : c.networkAdapters) {
    spec.networkAdapters.push_back(
        {.name = a.name, .switchName = a.switchName, .vlanID = a.vlanID, .dvportName = {},
         .macAddress = {}});
  }
  // Without a maximum there is no usable range, so the spec then carries the startup memory alone.
  if (c.dynamicMemory && c.maxBytes != 0) {
    spec.dynamicMemory = types::DynamicMemorySpec{.minBytes = c.minBytes, .maxBytes = c.maxBytes};
  }
  return spec;
}

bool holdsReplica(const types::ObservedVM& vm) {
  return vm.replication && EqualFold(vm.replication->mode, "Replica");
}

// Pairs disks by position and takes the host's path where the two differ by more than letter case.
// True means spec was modified and needs saving. For example, a desired a.vhdx of 40 GiB observed
// as b.vhdx becomes b.vhdx with size 0, while A.VHDX observed for a.vhdx changes nothing.
bool syncDiskPaths(std::vector<types::VMDiskSpec>& spec,
                   const std::vector<types::VMDiskSpec>& observed) {
  // With a disk added or removed on the host the positions no longer pair
  // up; the desired disks are left for the operator.
  if (spec.size() != observed.size()) return false;
  bool changed = false;
  for (size_t i = 0; i < spec.size(); ++i) {
    if (EqualFold(spec[i].path, observed[i].path)) continue;
    spec[i].path = observed[i].path;
    // The desired size was given for the old path, so it is not carried over to the new one.
    spec[i].sizeBytes = 0;
    changed = true;
  }
  return changed;
}

bool listsMember(const std::vector<std::string>& members, std::string_view host) {
  for (const auto& m : members)
    if (EqualFold(m, host)) return true;
  return false;
}

// Rewrites node names to the spelling of the stored host records, so that later exact comparisons
// match: with "HV1" stored, a reported "hv1" becomes "HV1". Names with no stored host stay as
// reported. If two stored names differ only in case, the later one in the list wins.
void normalizeClusterNodeNames(types::ClusterStatus& status,
                               const std::vector<store::HostIdentity>& hosts) {
  if (hosts.empty()) return;
  std::unordered_map<std::string, std::string> stored;
  stored.reserve(hosts.size());
  for (const auto& h : hosts) stored.insert_or_assign(ToLower(h.name), h.name);
  auto fix = [&](std::string& name) {
    if (auto it = stored.find(ToLower(name)); it != stored.end()) name = it->second;
  };
  for (auto& m : status.formedMembers) fix(m);
  for (auto& g : status.groups) fix(g.ownerNode);
  for (auto& c : status.csvs) fix(c.ownerNode);
  for (auto& v : status.vms) fix(v.ownerNode);
  for (auto& n : status.nodes) fix(n.name);
}

// Gathers names from the same five places that normalizeClusterNodeNames rewrites; a new field
// holding a node name belongs in both. The set sorts and removes exact duplicates only, so "HV1"
// and "hv1" would both remain unless the status was normalised first.
std::vector<std::string> clusterNodeNames(const types::ClusterStatus& status) {
  std::set<std::string> names;
  auto add = [&](const std::string& n) {
    if (!n.empty()) names.insert(n);
  };
  for (const auto& m : status.formedMembers) add(m);
  for (const auto& g : status.groups) add(g.ownerNode);
  for (const auto& c : status.csvs) add(c.ownerNode);
  for (const auto& v : status.vms) add(v.ownerNode);
  for (const auto& n : status.nodes) add(n.name);
  return {names.begin(), names.end()};
}

// A report replaces the stored entry of its own node and leaves the other nodes' entries. With hv1
// and hv2 stored and HV2 incoming, the result is the stored hv1 followed by the incoming HV2.
// Entries for nodes outside members are dropped from both sides, which clears out former members.
std::vector<types::ISCSIStatus> mergeISCSIStatus(const std::vector<types::ISCSIStatus>& stored,
                                                 const std::vector<types::ISCSIStatus>& incoming,
                                                 const std::vector<std::string>& members) {
  auto allowed = [&](const std::string& node) {
    // An empty member list means the membership is unknown, so it filters nothing; a nameless
    // entry is dropped regardless.
    return !node.empty() && (members.empty() || listsMember(members, node));
  };
  auto replaced = [&](const std::string& node) {
    for (const auto& in : incoming)
      if (!in.node.empty() && EqualFold(in.node, node)) return true;
    return false;
  };
  std::vector<types::ISCSIStatus> out;
  for (const auto& s : stored)
    if (allowed(s.node) && !replaced(s.node)) out.push_back(s);
  for (const auto& in : incoming)
    if (allowed(in.node)) out.push_back(in);
  return out;
}

// Compares position by position, at the top level and within sessions and disks, so the same
// entries in another order count as different. A field added to these types has to be added here,
// or a change in it goes unnoticed.
bool iscsiListEqual(const std::vector<types::ISCSIStatus>& a,
                    const std::vector<types::ISCSIStatus>& b) {
  auto sessionsEqual = [](const types::ISCSISession& x, const types::ISCSISession& y) {
    return x.targetIQN == y.targetIQN && x.connected == y.connected &&
           x.persistent == y.persistent && x.paths == y.paths;
  };
  auto disksEqual = [](const types::ISCSIDisk& x, const types::ISCSIDisk& y) {
    return x.serialNumber == y.serialNumber && x.number == y.number &&
           x.sizeBytes == y.sizeBytes && x.targetIQN == y.targetIQN && x.lun == y.lun &&
           x.clustered == y.clustered && x.offline == y.offline && x.contents == y.contents &&
           x.contentsKnown == y.contentsKnown;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    // The session and disk counts are compared here so that the loops below, which run to x's
    // sizes, stay within y.
    if (x.node != y.node || x.initiatorIQN != y.initiatorIQN ||
        x.serviceRunning != y.serviceRunning || x.mpioInstalled != y.mpioInstalled ||
        x.mpioEffective != y.mpioEffective || x.message != y.message ||
        x.sessions.size() != y.sessions.size() || x.disks.size() != y.disks.size() ||
        x.portals != y.portals)
      return false;
    for (size_t j = 0; j < x.sessions.size(); ++j)
      if (!sessionsEqual(x.sessions[j], y.sessions[j])) return false;
    for (size_t j = 0; j < x.disks.size(); ++j)
      if (!disksEqual(x.disks[j], y.disks[j])) return false;
  }
  return true;
}

// Stops a reporter that could not read the cluster from wiping out a good stored state. The stored
// status is kept only if it exists, was itself readable and has members; otherwise next is
// returned whole. The kept copy still has stateUnreadable false, so a run of unreadable reports
// goes on preserving the same state.
types::ClusterStatus keepReadableClusterStatus(bool exists, const std::string& reporter,
                                               const types::ClusterStatus& stored,
                                               const types::ClusterStatus& next) {
  if (!next.stateUnreadable || !exists || stored.stateUnreadable || stored.formedMembers.empty())
    return next;
  types::ClusterStatus out = stored;
  // These parts come from the new report even when the cluster state could not be read.
  out.observedAt = next.observedAt;
  out.iscsi = next.iscsi;
  out.conditions = withReporter(stored.conditions, next.conditions, reporter);
  return out;
}

// Merges by condition type: an incoming condition replaces the stored one of its type or is
// appended, and stored types that are not reported stay. For reporter hv1, "access denied" becomes
// "hv1: access denied", while a message already containing hv1 is left alone, so the prefix does
// not pile up.
std::vector<types::Condition> withReporter(const std::vector<types::Condition>& stored,
                                           const std::vector<types::Condition>& incoming,
                                           const std::string& reporter) {
  std::vector<types::Condition> out = stored;
  for (types::Condition c : incoming) {
    if (!reporter.empty() && c.message.find(reporter) == std::string::npos)
      c.message = reporter + ": " + c.message;
    bool placed = false;
    for (auto& o : out) {
      if (o.type == c.type) {
        o = c;
        placed = true;
        break;
      }
    }
    if (!placed) out.push_back(std::move(c));
  }
  return out;
}

// Anything but Online counts as offline, including transitional states and an empty one.
bool roleOffline(std::string_view state) { return !EqualFold(state, "Online"); }

// Gives the status to store for a VM whose cluster role is offline, or nothing when no write is
// needed: the power is already Offline or was never reported. A host's power reading wins only if
// it is strictly later than the cluster's; at equal times the cluster's view is taken.
std::optional<types::VMStatus> offlineRolePower(Time clusterObservedAt,
                                                const types::VMStatus& stored) {
  if (stored.powerState == "Offline" || stored.powerState.empty()) return std::nullopt;
  // A host that saw the VM's power after the cluster was read knows better.
  if (!stored.powerObservedAt.IsZero() && stored.powerObservedAt.After(clusterObservedAt))
    return std::nullopt;
  types::VMStatus out = stored;
  out.powerState = "Offline";
  out.guestOS.clear();
  out.ipAddress.clear();
  out.guestFQDN.clear();
  out.assignedMemoryBytes = 0;
  out.memoryDemandBytes = 0;
  out.memoryStatus.clear();
  out.cpuUsagePercent = 0;
  out.uptimeSeconds = 0;
  return out;
}

// An absent power state is treated as possibly still running, so a missing screen then means "not
// sent".
bool keepsStoredScreen(const types::VMStatus& next) {
  return next.screenPng.empty() && (next.powerState.empty() || next.powerState == "Running");
}

// Fills the gaps in next from stored, with the power state deciding how far. A report of Off
// without an address keeps the address empty, while a report of Running, or one without a power
// state, takes over the stored address.
void carryForwardObservations(types::VMStatus& next, const types::VMStatus& stored) {
  // With no power reported and Off stored, asking after the fill would see Off and drop the
  // screen.
  const bool keepScreen = keepsStoredScreen(next);  // before the power is filled in
  if (!next.observed) next.observed = stored.observed;
  if (next.vmId.empty()) next.vmId = stored.vmId;
  if (next.powerState.empty()) {
    next.powerState = stored.powerState;
    // Checkpoints are filled in only when the power is missing too; a report with a power state
    // and no checkpoints means there are none.
    if (next.checkpoints.empty()) next.checkpoints = stored.checkpoints;
  } else if (next.powerState != "Running") {
    // A VM that is not running has no screen, address or guest to speak
    // of: what the host sent is the whole truth.
    return;
  }
  if (keepScreen) next.screenPng = stored.screenPng;
  if (next.ipAddress.empty()) next.ipAddress = stored.ipAddress;
  if (next.guestOS.empty()) next.guestOS = stored.guestOS;
  if (next.guestFQDN.empty()) next.guestFQDN = stored.guestFQDN;
}

// Gives "[hv1 hv2]" for two members and "[]" for none.
std::string memberListText(const std::vector<std::string>& members) {
  std::string out = "[";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ' ';
    out += members[i];
  }
  out += ']';
  return out;
}

}  // namespace wendrel::agent
