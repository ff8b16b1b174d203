// Cluster records: the desired state of a failover cluster and what its
// members report about it, plus the few members the centre fills in itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/types/host_spec.h"
#include "api/types/host_status.h"
#include "api/types/meta.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// ---------------------------------------------------------------------------
// Desired state.

// Identifies an existing LUN. lun is optional so that LUN 0 can be named.
struct CSVSourceSpec {
  std::string serialNumber;
  std::string targetIQN;
  std::optional<int64_t> lun;
};
WENDREL_JSON(CSVSourceSpec,
             F("serialNumber", &R::serialNumber, OmitEmpty),
             F("targetIQN", &R::targetIQN, OmitEmpty),
             F("lun", &R::lun, OmitEmpty))

struct ClusterStorageSpec {
  std::string kind;  // a ClusterStorageKind text
  std::optional<ISCSIStorageSpec> iscsi;
};
WENDREL_JSON(ClusterStorageSpec,
             F("kind", &R::kind),
             F("iscsi", &R::iscsi, OmitEmpty))

struct WitnessSpec {
  std::string type;  // a WitnessType text; empty and "None" both mean none
  std::string fileSharePath;
  std::string cloudAccount;
  std::optional<CSVSourceSpec> disk;
};
WENDREL_JSON(WitnessSpec,
             F("type", &R::type),
             F("fileSharePath", &R::fileSharePath, OmitEmpty),
             F("cloudAccount", &R::cloudAccount, OmitEmpty),
             F("disk", &R::disk, OmitEmpty))

// A Cluster Shared Volume to create, or to adopt from an existing LUN.
struct CSVSpec {
  std::string name;
  uint64_t sizeBytes = 0;
  std::string resiliencyType;
  int64_t numberOfCopies = 0;
  std::optional<CSVSourceSpec> source;
};
WENDREL_JSON(CSVSpec,
             F("name", &R::name),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("resiliencyType", &R::resiliencyType, OmitEmpty),
             F("numberOfCopies", &R::numberOfCopies, OmitEmpty),
             F("source", &R::source, OmitEmpty))

// A vNIC every member gets on a cluster switch. The per-host maps are keyed
// by the member name exactly as written in ClusterSpec.members.
struct ClusterMgmtVNIC {
  std::string name;
  int64_t vlanID = 0;
  int64_t minBandwidthWeight = 0;
  std::string purpose;  // a VNICPurpose text
  std::map<std::string, std::string> hostAdapters;
  std::optional<bool> rdma;
  int64_t mtuBytes = 0;
  std::map<std::string, std::string> hostIPs;  // CIDR; no entry means DHCP
  std::map<std::string, std::string> hostGateways;
  std::map<std::string, std::vector<std::string>> hostDNS;
};
WENDREL_JSON(ClusterMgmtVNIC,
             F("name", &R::name),
             F("vlanID", &R::vlanID, OmitEmpty),
             F("minBandwidthWeight", &R::minBandwidthWeight, OmitEmpty),
             F("purpose", &R::purpose, OmitEmpty),
             F("hostAdapters", &R::hostAdapters, OmitEmpty),
             F("rdma", &R::rdma, OmitEmpty),
             F("mtuBytes", &R::mtuBytes, OmitEmpty),
             F("hostIPs", &R::hostIPs, OmitEmpty),
             F("hostGateways", &R::hostGateways, OmitEmpty),
             F("hostDNS", &R::hostDNS, OmitEmpty))

// A Switch Embedded Teaming switch declared once for all members.
struct ClusterSwitchSpec {
  std::string name;
  std::string teamingMode;    // empty reaches the members as SwitchIndependent
  std::string loadBalancing;  // empty reaches the members as Dynamic
  bool allowManagementOS = false;
  int64_t mtuBytes = 0;
  // Per member host name, the adapters teamed on that host. Always written:
  // null when never set, {} when set empty.
  std::optional<std::map<std::string, std::vector<std::string>>> hostNICs;
  std::vector<ClusterMgmtVNIC> managementVNICs;
};
WENDREL_JSON(ClusterSwitchSpec,
             F("name", &R::name),
             F("teamingMode", &R::teamingMode, OmitEmpty),
             F("loadBalancing", &R::loadBalancing, OmitEmpty),
             F("allowManagementOS", &R::allowManagementOS, OmitEmpty),
             F("mtuBytes", &R::mtuBytes, OmitEmpty),
             F("hostNICs", &R::hostNICs),
             F("managementVNICs", &R::managementVNICs, OmitEmpty))

struct ReplicaBrokerSpec {
  std::string name;  // a network name: at most 15 characters
  std::string staticIP;
  std::string storagePath;
};
WENDREL_JSON(ReplicaBrokerSpec,
             F("name", &R::name),
             F("staticIP", &R::staticIP, OmitEmpty),
             F("storagePath", &R::storagePath, OmitEmpty))

// The operator's desired state of a failover cluster. switches and
// defaultStoragePath are the centre's own: the cluster fan-out writes them
// into each member's HostSpec and they never reach an agent as they are.
struct ClusterSpec {
  // Member host names, matched against hosts ignoring letter case. Always
  // written: null when never set, [] when set empty.
  std::optional<std::vector<std::string>> members;
  std::string managementIP;
  WitnessSpec witness;
  bool enableS2D = false;
  std::optional<ClusterStorageSpec> storage;
  std::vector<CSVSpec> volumes;
  std::vector<ClusterSwitchSpec> switches;
  std::string defaultStoragePath;
  std::optional<LiveMigrationSpec> liveMigration;
  std::optional<ReplicaBrokerSpec> replicaBroker;
  std::optional<ISOLibrarySpec> isoLibrary;
};
WENDREL_JSON(ClusterSpec,
             F("members", &R::members),
             F("managementIP", &R::managementIP),
             F("witness", &R::witness),
             F("enableS2D", &R::enableS2D, OmitEmpty),
             F("storage", &R::storage, OmitEmpty),
             F("volumes", &R::volumes, OmitEmpty),
             F("switches", &R::switches, OmitEmpty),
             F("defaultStoragePath", &R::defaultStoragePath, OmitEmpty),
             F("liveMigration", &R::liveMigration, OmitEmpty),
             F("replicaBroker", &R::replicaBroker, OmitEmpty),
             F("isoLibrary", &R::isoLibrary, OmitEmpty))

// ---------------------------------------------------------------------------
// Reported status.

struct ClusterResourceStatus {
  std::string name;
  std::string type;
  std::string state;
};
WENDREL_JSON(ClusterResourceStatus,
             F("name", &R::name),
             F("type", &R::type, OmitEmpty),
             F("state", &R::state, OmitEmpty))

// A cluster group (role).
struct ClusterGroupStatus {
  std::string name;
  std::string ownerNode;
  std::string state;
  std::string groupType;
  std::vector<ClusterResourceStatus> resources;
};
WENDREL_JSON(ClusterGroupStatus,
             F("name", &R::name),
             F("ownerNode", &R::ownerNode, OmitEmpty),
             F("state", &R::state, OmitEmpty),
             F("groupType", &R::groupType, OmitEmpty),
             F("resources", &R::resources, OmitEmpty))

// A clustered VM role; its owner node decides which member realises the VM.
struct ClusterVMStatus {
  std::string name;
  std::string ownerNode;
  std::string state;
};
WENDREL_JSON(ClusterVMStatus,
             F("name", &R::name),
             F("ownerNode", &R::ownerNode, OmitEmpty),
             F("state", &R::state, OmitEmpty))

struct CSVStatus {
  std::string name;
  std::string ownerNode;
  std::string state;
  std::string serialNumber;
  std::string health;
  std::string operational;
  std::string detachedReason;
  uint64_t sizeBytes = 0;
  uint64_t freeBytes = 0;
};
WENDREL_JSON(CSVStatus,
             F("name", &R::name),
             F("ownerNode", &R::ownerNode, OmitEmpty),
             F("state", &R::state, OmitEmpty),
             F("serialNumber", &R::serialNumber, OmitEmpty),
             F("health", &R::health, OmitEmpty),
             F("operational", &R::operational, OmitEmpty),
             F("detachedReason", &R::detachedReason, OmitEmpty),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("freeBytes", &R::freeBytes, OmitEmpty))

// The Storage Spaces Direct pool.
struct ClusterPoolStatus {
  std::string name;
  uint64_t rawBytes = 0;
  uint64_t allocatedBytes = 0;
  std::string health;
  std::string operational;
  int64_t unhealthyDisks = 0;
  int64_t disksInMaintenance = 0;
  int64_t totalDisks = 0;
  bool resyncing = false;
  int64_t resyncPercent = 0;
  uint64_t resyncRemainingBytes = 0;
  std::string resyncJob;
};
WENDREL_JSON(ClusterPoolStatus,
             F("name", &R::name, OmitEmpty),
             F("rawBytes", &R::rawBytes, OmitEmpty),
             F("allocatedBytes", &R::allocatedBytes, OmitEmpty),
             F("health", &R::health, OmitEmpty),
             F("operational", &R::operational, OmitEmpty),
             F("unhealthyDisks", &R::unhealthyDisks, OmitEmpty),
             F("disksInMaintenance", &R::disksInMaintenance, OmitEmpty),
             F("totalDisks", &R::totalDisks, OmitEmpty),
             F("resyncing", &R::resyncing, OmitEmpty),
             F("resyncPercent", &R::resyncPercent, OmitEmpty),
             F("resyncRemainingBytes", &R::resyncRemainingBytes, OmitEmpty),
             F("resyncJob", &R::resyncJob, OmitEmpty))

struct ClusterNetworkStatus {
  std::string name;
  std::string cidr;
  std::string role;
  std::string state;
  int64_t metric = 0;
};
WENDREL_JSON(ClusterNetworkStatus,
             F("name", &R::name),
             F("cidr", &R::cidr, OmitEmpty),
             F("role", &R::role, OmitEmpty),
             F("state", &R::state, OmitEmpty),
             F("metric", &R::metric, OmitEmpty))

struct ClusterWitnessStatus {
  std::string type;  // a WitnessType text; empty when the cluster has none
  std::string path;
  std::string state;
  std::string quorumType;
};
WENDREL_JSON(ClusterWitnessStatus,
             F("type", &R::type, OmitEmpty),
             F("path", &R::path, OmitEmpty),
             F("state", &R::state, OmitEmpty),
             F("quorumType", &R::quorumType, OmitEmpty))

struct ClusterReplicaBrokerStatus {
  std::string name;
  std::string state;
  std::string storageLocation;
};
WENDREL_JSON(ClusterReplicaBrokerStatus,
             F("name", &R::name, OmitEmpty),
             F("state", &R::state, OmitEmpty),
             F("storageLocation", &R::storageLocation, OmitEmpty))

struct ClusterNodeStatus {
  std::string name;   // aligned with the member names' letter case on report
  std::string state;  // such as "Up" or "Paused"
  std::string statusInformation;  // read by NodeIsolated / NodeQuarantined
};
WENDREL_JSON(ClusterNodeStatus,
             F("name", &R::name),
             F("state", &R::state, OmitEmpty),
             F("statusInformation", &R::statusInformation, OmitEmpty))

// What the members' agents report about the cluster, folded by the agent
// service. observedAt and the members from noMemberReporting on are the
// centre's own: it fills them in when it stores a report or answers the
// clusters API, and no agent sends them.
struct ClusterStatus {
  std::string phase;  // a Phase text
  int64_t observedGeneration = 0;
  std::vector<std::string> formedMembers;
  bool s2dEnabled = false;
  std::vector<Condition> conditions;
  std::vector<ClusterGroupStatus> groups;
  std::vector<CSVStatus> csvs;
  std::vector<ClusterVMStatus> vms;
  std::vector<ClusterNodeStatus> nodes;
  std::optional<ClusterPoolStatus> pool;
  std::vector<ClusterNetworkStatus> networks;
  std::optional<ClusterWitnessStatus> witness;
  std::vector<ISCSIStatus> iscsi;  // one entry per node, from the hosts' own reports
  std::optional<ClusterReplicaBrokerStatus> replicaBroker;
  int64_t functionalLevel = 0;
  int64_t nodeOSBuild = 0;
  Time observedAt;
  bool stateUnreadable = false;
  bool noMemberReporting = false;
  Time lastMemberContact;
  int64_t memberCount = 0;
  int64_t membersOnline = 0;
  bool shutDownFromWendrel = false;
  Time shutDownAt;
  std::string shutDownBy;
};
WENDREL_JSON(ClusterStatus,
             F("phase", &R::phase),
             F("observedGeneration", &R::observedGeneration),
             F("formedMembers", &R::formedMembers, OmitEmpty),
             F("s2dEnabled", &R::s2dEnabled, OmitEmpty),
             F("conditions", &R::conditions, OmitEmpty),
             F("groups", &R::groups, OmitEmpty),
             F("csvs", &R::csvs, OmitEmpty),
             F("vms", &R::vms, OmitEmpty),
             F("nodes", &R::nodes, OmitEmpty),
             F("pool", &R::pool, OmitEmpty),
             F("networks", &R::networks, OmitEmpty),
             F("witness", &R::witness, OmitEmpty),
             F("iscsi", &R::iscsi, OmitEmpty),
             F("replicaBroker", &R::replicaBroker, OmitEmpty),
             F("functionalLevel", &R::functionalLevel, OmitEmpty),
             F("nodeOSBuild", &R::nodeOSBuild, OmitEmpty),
             F("observedAt", &R::observedAt),
             F("stateUnreadable", &R::stateUnreadable, OmitEmpty),
             F("noMemberReporting", &R::noMemberReporting, OmitEmpty),
             F("lastMemberContact", &R::lastMemberContact),
             F("memberCount", &R::memberCount, OmitEmpty),
             F("membersOnline", &R::membersOnline, OmitEmpty),
             F("shutDownFromWendrel", &R::shutDownFromWendrel, OmitEmpty),
             F("shutDownAt", &R::shutDownAt),
             F("shutDownBy", &R::shutDownBy, OmitEmpty))

// ---------------------------------------------------------------------------
// Predicates.

// storage.kind when storage is present with a kind, else "S2D" when
// enableS2D, else empty text.
std::string StorageKind(const ClusterSpec& spec);

// statusInformation, trimmed of surrounding blanks, equals "isolated"
// ignoring letter case.
bool NodeIsolated(const ClusterNodeStatus& node);

// statusInformation, lower-cased but not trimmed, begins with "quarantine":
// a leading blank makes it false.
bool NodeQuarantined(const ClusterNodeStatus& node);

}  // namespace wendrel::types
