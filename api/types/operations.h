// Documents of two long-running operations: the evacuation of a host or
// cluster onto another, and the migration of one VM from vSphere to
// Hyper-V with the vSphere endpoints migrations copy from. Documents are
// stored and returned whole; the predicates below are their only behaviour.
// Phase and state texts are compared exactly, letter case included.
//
// The vSphere inventory records at the end are never stored: they are built
// from a live connection when a migration is planned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/host_status.h"  // MigrationPassDisk: one disk of a copy pass
#include "api/types/meta.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// ---------------------------------------------------------------------------
// Vocabularies.

// How an evacuation moves VMs; anything but exactly "copy" is a move.
namespace EvacuationStrategyName {
inline constexpr std::string_view Move = "move";
inline constexpr std::string_view Copy = "copy";
}  // namespace EvacuationStrategyName

// An empty phase is treated like Pending.
namespace EvacuationPhase {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Moving = "Moving";
inline constexpr std::string_view Done = "Done";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view Cancelled = "Cancelled";
}  // namespace EvacuationPhase

namespace EvacuationVMState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Moving = "Moving";
inline constexpr std::string_view Moved = "Moved";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view Skipped = "Skipped";
}  // namespace EvacuationVMState

// An empty phase is treated like Pending.
namespace MigrationPhase {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Preparing = "Preparing";
inline constexpr std::string_view BaseCopy = "BaseCopy";
inline constexpr std::string_view ReadyToCutOver = "ReadyToCutOver";
inline constexpr std::string_view CuttingOver = "CuttingOver";
inline constexpr std::string_view Importing = "Importing";
inline constexpr std::string_view Done = "Done";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view Cancelled = "Cancelled";
}  // namespace MigrationPhase

// Why a vSphere VM cannot be migrated (VMwareBlocker.kind).
namespace VMwareBlockerKind {
inline constexpr std::string_view RDM = "rdm";
inline constexpr std::string_view SharedDisk = "sharedDisk";
inline constexpr std::string_view NoDisks = "noDisks";
inline constexpr std::string_view Snapshot = "snapshot";
inline constexpr std::string_view CBT = "cbt";
inline constexpr std::string_view Unreadable = "unreadable";
}  // namespace VMwareBlockerKind

// ---------------------------------------------------------------------------
// Evacuations.

// One switch mapping applied to moved VMs.
struct EvacuationNIC {
  std::string vm;  // empty applies to every VM
  std::string sourceSwitch;  // a mapping without one is ignored
  std::string targetSwitch;
  int64_t vlanId = 0;
};
WENDREL_JSON(EvacuationNIC,
             F("vm", &R::vm, OmitEmpty),
             F("sourceSwitch", &R::sourceSwitch),
             F("targetSwitch", &R::targetSwitch, OmitEmpty),
             F("vlanId", &R::vlanId, OmitEmpty))

// Exactly one source (host or cluster) and one destination, never the same.
struct EvacuationSpec {
  std::string sourceHost;
  std::string sourceCluster;
  std::string targetHost;
  std::string targetCluster;
  std::string destinationPath;
  std::vector<std::string> vms;  // empty takes every VM on the source
  std::string strategy;          // see EvacuationStrategy
  std::vector<EvacuationNIC> networkMap;
  int64_t concurrency = 0;  // fewer than 1 means 1
  bool continueOnFailure = false;
};
WENDREL_JSON(EvacuationSpec,
             F("sourceHost", &R::sourceHost, OmitEmpty),
             F("sourceCluster", &R::sourceCluster, OmitEmpty),
             F("targetHost", &R::targetHost, OmitEmpty),
             F("targetCluster", &R::targetCluster, OmitEmpty),
             F("destinationPath", &R::destinationPath),
             F("vms", &R::vms, OmitEmpty),
             F("strategy", &R::strategy, OmitEmpty),
             F("networkMap", &R::networkMap, OmitEmpty),
             F("concurrency", &R::concurrency, OmitEmpty),
             F("continueOnFailure", &R::continueOnFailure, OmitEmpty))

// One VM an evacuation has taken up.
struct EvacuationVM {
  std::string name;
  std::string state;  // EvacuationVMState
  std::string jobId;  // the "MigrateVM" or "CopyVM" job
  std::string node;   // the destination host the move went to
  std::string message;
  Time startedAt;
  Time endedAt;
};
WENDREL_JSON(EvacuationVM,
             F("name", &R::name),
             F("state", &R::state),
             F("jobId", &R::jobId, OmitEmpty),
             F("node", &R::node, OmitEmpty),
             F("message", &R::message, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("endedAt", &R::endedAt))

struct EvacuationStatus {
  std::string phase;  // EvacuationPhase
  std::string message;
  Time startedAt;
  Time finishedAt;
  std::vector<EvacuationVM> vms;  // in the order taken up
  std::string cancelledBy;
  Time cancelledAt;
};
WENDREL_JSON(EvacuationStatus,
             F("phase", &R::phase),
             F("message", &R::message, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("finishedAt", &R::finishedAt),
             F("vms", &R::vms, OmitEmpty),
             F("cancelledBy", &R::cancelledBy, OmitEmpty),
             F("cancelledAt", &R::cancelledAt))

struct Evacuation {
  ObjectMeta meta;
  EvacuationSpec spec;
  EvacuationStatus status;
};
WENDREL_JSON(Evacuation, F("meta", &R::meta), F("spec", &R::spec), F("status", &R::status))

// ---------------------------------------------------------------------------
// Migration sources: vCenter or standalone ESXi endpoints.

struct MigrationSourceSpec {
  std::string address;  // no scheme means TLS; no port means 443; no path means /sdk
  std::string kind;     // the operator's label; status.product says what it really is
  std::string credentialSecret;  // "username" and "password"; never held in the document
  bool insecureTLS = false;
  std::string datacenter;
};
WENDREL_JSON(MigrationSourceSpec,
             F("address", &R::address),
             F("kind", &R::kind, OmitEmpty),
             F("credentialSecret", &R::credentialSecret),
             F("insecureTLS", &R::insecureTLS, OmitEmpty),
             F("datacenter", &R::datacenter, OmitEmpty))

// The outcome of the last connection to the endpoint.
struct MigrationSourceStatus {
  bool reachable = false;
  bool reachableKnown = false;  // a connection was tried, so reachable means something
  std::string message;
  Time checkedAt;
  std::string product;
  std::string version;
  std::string certSubject;
  std::string certFingerprint;  // SHA-256 of the DER, upper-case hex pairs joined by colons
};
WENDREL_JSON(MigrationSourceStatus,
             F("reachable", &R::reachable, OmitEmpty),
             F("reachableKnown", &R::reachableKnown, OmitEmpty),
             F("message", &R::message, OmitEmpty),
             F("checkedAt", &R::checkedAt),
             F("product", &R::product, OmitEmpty),
             F("version", &R::version, OmitEmpty),
             F("certSubject", &R::certSubject, OmitEmpty),
             F("certFingerprint", &R::certFingerprint, OmitEmpty))

struct MigrationSource {
  ObjectMeta meta;
  MigrationSourceSpec spec;
  MigrationSourceStatus status;
};
WENDREL_JSON(MigrationSource, F("meta", &R::meta), F("spec", &R::spec), F("status", &R::status))

// ---------------------------------------------------------------------------
// Migrations.

// How one source network card maps to the Hyper-V side: by device key when
// deviceKey is set, else by network name.
struct MigrationNIC {
  std::string sourceNetwork;
  int32_t deviceKey = 0;  // 0 applies by network name
  std::string switch_;
  std::string dvport;
  int64_t vlanId = 0;
};
WENDREL_JSON(MigrationNIC,
             F("sourceNetwork", &R::sourceNetwork),
             F("deviceKey", &R::deviceKey, OmitEmpty),
             F("switch", &R::switch_, OmitEmpty),
             F("dvport", &R::dvport, OmitEmpty),
             F("vlanId", &R::vlanId, OmitEmpty))

struct MigrationSpec {
  std::string sourceName;  // the MigrationSource
  std::string moRef;       // the source VM's managed object reference
  std::string sourceVm;    // display name for messages
  std::string targetHost;
  std::string targetCluster;
  std::string destinationPath;
  std::string newName;
  std::vector<MigrationNIC> networkMap;
  int64_t processorCount = 0;      // fewer than 1 takes the source's
  uint64_t memoryStartupBytes = 0;  // 0 takes the source's
  bool keepMac = false;
  bool warm = false;
  bool startAfterCutover = false;
};
WENDREL_JSON(MigrationSpec,
             F("sourceName", &R::sourceName),
             F("moRef", &R::moRef),
             F("sourceVm", &R::sourceVm, OmitEmpty),
             F("targetHost", &R::targetHost),
             F("targetCluster", &R::targetCluster, OmitEmpty),
             F("destinationPath", &R::destinationPath),
             F("newName", &R::newName, OmitEmpty),
             F("networkMap", &R::networkMap, OmitEmpty),
             F("processorCount", &R::processorCount, OmitEmpty),
             F("memoryStartupBytes", &R::memoryStartupBytes, OmitEmpty),
             F("keepMac", &R::keepMac, OmitEmpty),
             F("warm", &R::warm, OmitEmpty),
             F("startAfterCutover", &R::startAfterCutover, OmitEmpty))

// One disk of a migration: live progress in `copying`, totals over the
// finished passes in `disks`. key is the identity passes merge by.
struct MigrationDisk {
  int32_t key = 0;
  std::string label;
  std::string sourcePath;
  std::string destPath;
  int64_t sizeBytes = 0;
  int64_t copiedBytes = 0;
  std::string changeId;  // where the next pass copies from
  bool done = false;
  std::string message;
};
WENDREL_JSON(MigrationDisk,
             F("key", &R::key),
             F("label", &R::label, OmitEmpty),
             F("sourcePath", &R::sourcePath, OmitEmpty),
             F("destPath", &R::destPath, OmitEmpty),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("copiedBytes", &R::copiedBytes, OmitEmpty),
             F("changeId", &R::changeId, OmitEmpty),
             F("done", &R::done, OmitEmpty),
             F("message", &R::message, OmitEmpty))

struct MigrationStatus {
  std::string phase;  // MigrationPhase
  std::string message;
  std::string jobId;  // the step in flight; cleared when its job ends
  Time startedAt;
  Time finishedAt;
  Time retriedAt;
  std::string retriedBy;
  std::vector<MigrationDisk> copying;
  std::vector<MigrationDisk> disks;
  int64_t passes = 0;
  int64_t outstandingBytes = 0;
  bool archived = false;
  Time archivedAt;
  std::string archivedBy;
  bool noChangeTracking = false;
  int64_t lastPassBytes = 0;
  Time lastPassAt;
  bool converging = false;
  bool convergingKnown = false;  // two passes are known, so converging means something
  std::string snapshotRef;
  std::string cleanupJobId;
  bool snapshotRemoved = false;
  std::string snapshotProblem;  // while set, the record can be neither archived nor deleted
  bool snapshotCleanupRequested = false;
  bool cbtEnabledByWendrel = false;
  bool cancelRequested = false;
  std::string cancelRequestedBy;
  Time cancelRequestedAt;
  bool cutoverReleased = false;
  std::string cutoverRequestedBy;
  Time cutoverRequestedAt;
};
WENDREL_JSON(MigrationStatus,
             F("phase", &R::phase),
             F("message", &R::message, OmitEmpty),
             F("jobId", &R::jobId, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("finishedAt", &R::finishedAt),
             F("retriedAt", &R::retriedAt),
             F("retriedBy", &R::retriedBy, OmitEmpty),
             F("copying", &R::copying, OmitEmpty),
             F("disks", &R::disks, OmitEmpty),
             F("passes", &R::passes, OmitEmpty),
             F("outstandingBytes", &R::outstandingBytes, OmitEmpty),
             F("archived", &R::archived, OmitEmpty),
             F("archivedAt", &R::archivedAt),
             F("archivedBy", &R::archivedBy, OmitEmpty),
             F("noChangeTracking", &R::noChangeTracking, OmitEmpty),
             F("lastPassBytes", &R::lastPassBytes, OmitEmpty),
             F("lastPassAt", &R::lastPassAt),
             F("converging", &R::converging, OmitEmpty),
             F("convergingKnown", &R::convergingKnown, OmitEmpty),
             F("snapshotRef", &R::snapshotRef, OmitEmpty),
             F("cleanupJobId", &R::cleanupJobId, OmitEmpty),
             F("snapshotRemoved", &R::snapshotRemoved, OmitEmpty),
             F("snapshotProblem", &R::snapshotProblem, OmitEmpty),
             F("snapshotCleanupRequested", &R::snapshotCleanupRequested, OmitEmpty),
             F("cbtEnabledByWendrel", &R::cbtEnabledByWendrel, OmitEmpty),
             F("cancelRequested", &R::cancelRequested, OmitEmpty),
             F("cancelRequestedBy", &R::cancelRequestedBy, OmitEmpty),
             F("cancelRequestedAt", &R::cancelRequestedAt),
             F("cutoverReleased", &R::cutoverReleased, OmitEmpty),
             F("cutoverRequestedBy", &R::cutoverRequestedBy, OmitEmpty),
             F("cutoverRequestedAt", &R::cutoverRequestedAt))

struct Migration {
  ObjectMeta meta;
  MigrationSpec spec;
  MigrationStatus status;
};
WENDREL_JSON(Migration, F("meta", &R::meta), F("spec", &R::spec), F("status", &R::status))

// ---------------------------------------------------------------------------
// vSphere inventory, read live and never stored.

struct VMwareDisk {
  int32_t key = 0;
  std::string label;
  std::string path;
  int64_t sizeBytes = 0;
  bool thin = false;
  bool rdm = false;
  bool sharing = false;  // a sharing mode other than "sharingNone"
};
WENDREL_JSON(VMwareDisk,
             F("key", &R::key),
             F("label", &R::label, OmitEmpty),
             F("path", &R::path, OmitEmpty),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("thin", &R::thin, OmitEmpty),
             F("rdm", &R::rdm, OmitEmpty),
             F("sharing", &R::sharing, OmitEmpty))

struct VMwareNIC {
  int32_t key = 0;
  std::string label;
  std::string mac;
  std::string network;
  std::string type;  // "vmxnet3", "e1000" or "e1000e"
  bool connected = false;
};
WENDREL_JSON(VMwareNIC,
             F("key", &R::key),
             F("label", &R::label, OmitEmpty),
             F("mac", &R::mac, OmitEmpty),
             F("network", &R::network, OmitEmpty),
             F("type", &R::type, OmitEmpty),
             F("connected", &R::connected, OmitEmpty))

// A reason a VM cannot be migrated; warm ones block only a warm migration.
struct VMwareBlocker {
  std::string kind;  // VMwareBlockerKind
  std::string summary;
  std::string remedy;
  bool warm = false;
};
WENDREL_JSON(VMwareBlocker,
             F("kind", &R::kind),
             F("summary", &R::summary),
             F("remedy", &R::remedy, OmitEmpty),
             F("warm", &R::warm, OmitEmpty))

struct VMwareVM {
  std::string moRef;
  std::string name;
  std::string powerState;
  std::string guestId;
  std::string guestOs;
  int32_t cpuCount = 0;
  int32_t memoryMb = 0;
  int64_t provisionedBytes = 0;
  int64_t usedBytes = 0;
  std::string firmware;  // "bios" or "efi": Hyper-V generation 1 or 2
  bool cbtEnabled = false;
  std::vector<VMwareDisk> disks;
  std::vector<VMwareNIC> nics;
  std::string host;
  std::string datastore;
  int64_t snapshots = 0;
  std::vector<VMwareBlocker> blockers;
};
WENDREL_JSON(VMwareVM,
             F("moRef", &R::moRef),
             F("name", &R::name),
             F("powerState", &R::powerState, OmitEmpty),
             F("guestId", &R::guestId, OmitEmpty),
             F("guestOs", &R::guestOs, OmitEmpty),
             F("cpuCount", &R::cpuCount, OmitEmpty),
             F("memoryMb", &R::memoryMb, OmitEmpty),
             F("provisionedBytes", &R::provisionedBytes, OmitEmpty),
             F("usedBytes", &R::usedBytes, OmitEmpty),
             F("firmware", &R::firmware, OmitEmpty),
             F("cbtEnabled", &R::cbtEnabled, OmitEmpty),
             F("disks", &R::disks, OmitEmpty),
             F("nics", &R::nics, OmitEmpty),
             F("host", &R::host, OmitEmpty),
             F("datastore", &R::datastore, OmitEmpty),
             F("snapshots", &R::snapshots, OmitEmpty),
             F("blockers", &R::blockers, OmitEmpty))

// ---------------------------------------------------------------------------
// Predicates.

// "copy" when strategy is exactly "copy", else "move" ("Copy" is a move).
std::string_view EvacuationStrategy(const EvacuationSpec& s);

// The VMs of an evacuation by state. Pending and any unknown state count as
// other.
struct EvacuationCounts {
  int64_t moved = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t other = 0;
  int64_t moving = 0;
  friend bool operator==(const EvacuationCounts&, const EvacuationCounts&) = default;
};
EvacuationCounts Counts(const EvacuationStatus& s);

// Done, Failed or Cancelled.
bool EvacuationTerminal(std::string_view phase);
bool MigrationTerminal(std::string_view phase);

// The snapshot a migration leaves on its source VM, which the cleanup
// removes: "wendrel-migration-" and the migration's name.
std::string MigrationSnapshotName(std::string_view migrationName);

}  // namespace wendrel::types
