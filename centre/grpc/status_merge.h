// The decisions a status report makes, without any I/O: which observed
// generation to keep, which events a transition writes, how an unmanaged VM
// is adopted, how the members' cluster reports merge and what a VM report
// carries over from the stored status. status_report.cpp reads and writes
// the store around them.
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/cluster.h"
#include "api/types/host_status.h"
#include "api/types/meta.h"
#include "api/types/vm.h"
#include "base/time.h"
#include "centre/store/store.h"

namespace wendrel::agent {

// ---------------------------------------------------------------------------
// The observed generation a report leaves in a record that already has one.

inline constexpr std::string_view kGenerationMovedBackwards = "observed generation moved backwards";
inline constexpr std::string_view kGenerationKeptRecorded =
    "report carried no observed generation; keeping the recorded one";

struct GenerationChoice {
  int64_t stored = 0;
  std::string_view note;  // one of the two texts above, or empty
};

// Given the generation a report carries and the one the previous record
// holds. A report moving backwards is believed (a restored agent really is
// behind); a report carrying none keeps what was recorded. Only for records
// that already exist: a first report is stored as it comes.
GenerationChoice chooseObservedGeneration(int64_t reported, int64_t recorded);

// ---------------------------------------------------------------------------
// Events.

// The events a host's new status writes against its previous one, in this
// order: HostAutonomous, HostAutonomyEnded, HostPhaseChange,
// HostRebootRequired. ID and time are left for the store.
std::vector<store::Event> hostTransitionEvents(const std::string& host,
                                               const types::HostStatus& prev,
                                               const types::HostStatus& next);

// ClusterPhaseChange when both phases are set and differ.
std::optional<store::Event> clusterPhaseEvent(const std::string& cluster, const std::string& prev,
                                              const std::string& next);

// VMPowerChange when both power states are set and differ. It warns when
// the VM's desired power state is set and is not the new state.
std::optional<store::Event> vmPowerEvent(const std::string& vm, const std::string& prev,
                                         const std::string& next, const std::string& desired);

// ---------------------------------------------------------------------------
// The host branch: adoption and disk paths.

// An observed VM the centre would take into desired state: unmanaged, with
// its configuration known, not part of a replication pair, not a
// test-failover copy (" - Test", as written), and with a name to key it by.
bool adoptionCandidate(const types::ObservedVM& vm);

// The desired spec an adopted VM starts with; placement is the caller's.
// The entry must carry its config.
types::VMSpec adoptedVMSpec(const types::ObservedVM& vm);

// A managed VM whose observed entry holds a replica copy, whose disks are
// not the host's to report.
bool holdsReplica(const types::ObservedVM& vm);

// Takes the observed disk paths into the desired disks, position by
// position, where they differ ignoring letter case; a changed disk's size is
// no longer known. A different number of disks changes nothing. True when
// any disk changed.
bool syncDiskPaths(std::vector<types::VMDiskSpec>& spec,
                   const std::vector<types::VMDiskSpec>& observed);

// ---------------------------------------------------------------------------
// The cluster branch.

// Whether host is among members, ignoring letter case.
bool listsMember(const std::vector<std::string>& members, std::string_view host);

// Rewrites the node names a member reported (formed members, owners of
// groups, CSVs and VMs, node names) to the letter case of the host records
// they name. Names that match no host stay as reported. hosts must hold at
// least every stored host whose name equals one of clusterNodeNames(status)
// ignoring letter case, in ListHosts order.
void normalizeClusterNodeNames(types::ClusterStatus& status,
                               const std::vector<store::HostIdentity>& hosts);
// The distinct non-empty node names normalizeClusterNodeNames rewrites.
std::vector<std::string> clusterNodeNames(const types::ClusterStatus& status);

// The per-node iSCSI list after a member's entries arrive: an incoming
// entry replaces the stored entry of its node, other nodes keep theirs, and
// with a member list only members' entries remain. Entries without a node
// are dropped.
std::vector<types::ISCSIStatus> mergeISCSIStatus(const std::vector<types::ISCSIStatus>& stored,
                                                 const std::vector<types::ISCSIStatus>& incoming,
                                                 const std::vector<std::string>& members);

// Equality of two per-node iSCSI lists in what a reader of the cluster
// sees of them; text compares exactly.
bool iscsiListEqual(const std::vector<types::ISCSIStatus>& a,
                    const std::vector<types::ISCSIStatus>& b);

// A member that cannot read its cluster must not wipe out what another
// member read: when next is unreadable and the existing cluster's stored
// status is readable with formed members, the stored status stays, taking
// only next's observation time, iSCSI list and (marked with the reporter)
// conditions. Otherwise next.
types::ClusterStatus keepReadableClusterStatus(bool exists, const std::string& reporter,
                                               const types::ClusterStatus& stored,
                                               const types::ClusterStatus& next);

// The stored conditions with the incoming ones merged in by exact type, each
// incoming message prefixed "<reporter>: " unless it already names the
// reporter.
std::vector<types::Condition> withReporter(const std::vector<types::Condition>& stored,
                                           const std::vector<types::Condition>& incoming,
                                           const std::string& reporter);

// A cluster role's state that is not "Online" (ignoring letter case); an
// empty state is not online either.
bool roleOffline(std::string_view state);

// The corrected status of a VM whose cluster role is offline, or nullopt
// when it needs none: it is already "Offline" or has no power state, or a
// host observed its power after the cluster report was observed.
std::optional<types::VMStatus> offlineRolePower(Time clusterObservedAt,
                                                const types::VMStatus& stored);

// ---------------------------------------------------------------------------
// The VM branch.

// Fills what a VM report leaves out from the stored status: the observed
// configuration and VM ID always; the power state (with the checkpoints)
// when no power state was reported; the screen, address, guest OS and guest
// name only while the VM is reported running or its power is not reported.
void carryForwardObservations(types::VMStatus& next, const types::VMStatus& stored);
// Whether carryForwardObservations gives next the stored screen picture:
// next has none and is running or says nothing of its power.
bool keepsStoredScreen(const types::VMStatus& next);

// formedMembers as one log value: "[hv7 hv8]".
std::string memberListText(const std::vector<std::string>& members);

}  // namespace wendrel::agent
