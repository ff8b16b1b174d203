// VM records: the desired state of a virtual machine (VMSpec), what its host
// reports about it (VMStatus), what a host sees of every VM it runs
// (ObservedVM, VMObserved) and the templates of the VM library.
//
// The VM envelope itself (meta, spec, status) lives in objects.h; this
// header only needs the shared metadata records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/meta.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// ---------------------------------------------------------------------------
// Hardware shapes, shared by the desired state, the observed configuration
// and the templates.

// Where a VM runs: exactly one member is set (the REST handler checks it).
struct VMPlacementSpec {
  std::string hostName;
  std::string clusterName;
};
WENDREL_JSON(VMPlacementSpec,
             F("hostName", &R::hostName, OmitEmpty),
             F("clusterName", &R::clusterName, OmitEmpty))

// A dynamic memory range; its absence means fixed memory.
struct DynamicMemorySpec {
  uint64_t minBytes = 0;
  uint64_t maxBytes = 0;
};
WENDREL_JSON(DynamicMemorySpec,
             F("minBytes", &R::minBytes),
             F("maxBytes", &R::maxBytes))

// One virtual disk, desired or observed.
struct VMDiskSpec {
  std::string path;
  uint64_t sizeBytes = 0;
  bool dynamic = false;
};
WENDREL_JSON(VMDiskSpec,
             F("path", &R::path),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("dynamic", &R::dynamic, OmitEmpty))

// One network adapter, desired or observed. dvportName is resolved to
// switchName/vlanID by the centre before a spec is stored or handed out.
struct VMNetworkAdapterSpec {
  std::string name;
  std::string switchName;
  int64_t vlanID = 0;
  std::string dvportName;
  std::string macAddress;
};
WENDREL_JSON(VMNetworkAdapterSpec,
             F("name", &R::name),
             F("switchName", &R::switchName),
             F("vlanID", &R::vlanID, OmitEmpty),
             F("dvportName", &R::dvportName, OmitEmpty),
             F("macAddress", &R::macAddress, OmitEmpty))

// Integration services to set. Each is tri-state: unset leaves the service
// as the host has it, so an explicit false must survive a round trip.
struct VMIntegrationServices {
  std::optional<bool> guestServiceInterface;
  std::optional<bool> heartbeat;
  std::optional<bool> keyValuePairExchange;
  std::optional<bool> shutdown;
  std::optional<bool> timeSynchronisation;
  std::optional<bool> vss;
};
WENDREL_JSON(VMIntegrationServices,
             F("guestServiceInterface", &R::guestServiceInterface, OmitEmpty),
             F("heartbeat", &R::heartbeat, OmitEmpty),
             F("keyValuePairExchange", &R::keyValuePairExchange, OmitEmpty),
             F("shutdown", &R::shutdown, OmitEmpty),
             F("timeSynchronisation", &R::timeSynchronisation, OmitEmpty),
             F("vss", &R::vss, OmitEmpty))

// Hyper-V Replica of a VM; failover flips rewrite it.
struct VMReplicationSpec {
  bool enabled = false;
  std::string targetHost;
  std::string targetCluster;
  std::string replicaServer;
  int64_t frequencySeconds = 0;
  std::string authenticationType;
  int64_t port = 0;
};
WENDREL_JSON(VMReplicationSpec,
             F("enabled", &R::enabled),
             F("targetHost", &R::targetHost, OmitEmpty),
             F("targetCluster", &R::targetCluster, OmitEmpty),
             F("replicaServer", &R::replicaServer, OmitEmpty),
             F("frequencySeconds", &R::frequencySeconds, OmitEmpty),
             F("authenticationType", &R::authenticationType, OmitEmpty),
             F("port", &R::port, OmitEmpty))

// ---------------------------------------------------------------------------
// What a host observes.

// One integration service as Hyper-V reports it.
struct VMIntegrationServiceState {
  std::string name;
  bool enabled = false;
};
WENDREL_JSON(VMIntegrationServiceState,
             F("name", &R::name),
             F("enabled", &R::enabled))

// The VM configuration a host actually sees.
struct VMObserved {
  int64_t processorCount = 0;
  uint64_t memoryStartupBytes = 0;
  bool dynamicMemory = false;
  uint64_t minBytes = 0;
  uint64_t maxBytes = 0;
  int64_t generation = 0;
  std::vector<VMDiskSpec> disks;
  std::vector<VMNetworkAdapterSpec> networkAdapters;
  std::vector<VMIntegrationServiceState> integrationServices;
};
WENDREL_JSON(VMObserved,
             F("processorCount", &R::processorCount, OmitEmpty),
             F("memoryStartupBytes", &R::memoryStartupBytes, OmitEmpty),
             F("dynamicMemory", &R::dynamicMemory, OmitEmpty),
             F("minBytes", &R::minBytes, OmitEmpty),
             F("maxBytes", &R::maxBytes, OmitEmpty),
             F("generation", &R::generation, OmitEmpty),
             F("disks", &R::disks, OmitEmpty),
             F("networkAdapters", &R::networkAdapters, OmitEmpty),
             F("integrationServices", &R::integrationServices, OmitEmpty))

// Observed Hyper-V Replica state.
struct VMReplicationStatus {
  std::string mode;
  std::string state;
  std::string health;
  std::string primaryServer;
  std::string replicaServer;
  std::string lastReplicationTime;  // as the host words it, not parsed
  int64_t frequencySeconds = 0;
};
WENDREL_JSON(VMReplicationStatus,
             F("mode", &R::mode, OmitEmpty),
             F("state", &R::state, OmitEmpty),
             F("health", &R::health, OmitEmpty),
             F("primaryServer", &R::primaryServer, OmitEmpty),
             F("replicaServer", &R::replicaServer, OmitEmpty),
             F("lastReplicationTime", &R::lastReplicationTime, OmitEmpty),
             F("frequencySeconds", &R::frequencySeconds, OmitEmpty))

// One VM a host reports in its status, whether a desired VM names it or not.
struct ObservedVM {
  std::string name;
  std::string vmId;
  std::string powerState;  // VMPowerState
  bool managed = false;
  bool clustered = false;
  std::string guestOS;
  std::string ipAddress;
  std::optional<VMObserved> config;
  std::optional<VMReplicationStatus> replication;
};
WENDREL_JSON(ObservedVM,
             F("name", &R::name),
             F("vmId", &R::vmId, OmitEmpty),
             F("powerState", &R::powerState, OmitEmpty),
             F("managed", &R::managed, OmitEmpty),
             F("clustered", &R::clustered, OmitEmpty),
             F("guestOS", &R::guestOS, OmitEmpty),
             F("ipAddress", &R::ipAddress, OmitEmpty),
             F("config", &R::config, OmitEmpty),
             F("replication", &R::replication, OmitEmpty))

// ---------------------------------------------------------------------------
// Desired state.

struct VMSpec {
  VMPlacementSpec placement;
  int64_t hyperVGeneration = 0;
  std::string secureBoot;
  std::string videoResolution;
  std::string computerName;
  std::vector<std::string> bootOrder;  // empty leaves the order unmanaged
  int64_t processorCount = 0;
  uint64_t memoryStartupBytes = 0;
  std::optional<DynamicMemorySpec> dynamicMemory;
  bool nestedVirtualisation = false;
  bool tpm = false;
  std::vector<VMDiskSpec> disks;
  std::vector<VMNetworkAdapterSpec> networkAdapters;
  std::optional<VMIntegrationServices> integrationServices;
  std::string isoPath;
  std::string desiredPowerState;     // VMPowerState
  std::string automaticStartAction;  // VMStartAction
  std::optional<VMReplicationSpec> replication;
};
WENDREL_JSON(VMSpec,
             F("placement", &R::placement),
             F("hyperVGeneration", &R::hyperVGeneration, OmitEmpty),
             F("secureBoot", &R::secureBoot, OmitEmpty),
             F("videoResolution", &R::videoResolution, OmitEmpty),
             F("computerName", &R::computerName, OmitEmpty),
             F("bootOrder", &R::bootOrder, OmitEmpty),
             F("processorCount", &R::processorCount),
             F("memoryStartupBytes", &R::memoryStartupBytes),
             F("dynamicMemory", &R::dynamicMemory, OmitEmpty),
             F("nestedVirtualisation", &R::nestedVirtualisation, OmitEmpty),
             F("tpm", &R::tpm, OmitEmpty),
             F("disks", &R::disks, OmitEmpty),
             F("networkAdapters", &R::networkAdapters, OmitEmpty),
             F("integrationServices", &R::integrationServices, OmitEmpty),
             F("isoPath", &R::isoPath, OmitEmpty),
             F("desiredPowerState", &R::desiredPowerState),
             F("automaticStartAction", &R::automaticStartAction, OmitEmpty),
             F("replication", &R::replication, OmitEmpty))

// ---------------------------------------------------------------------------
// Reported state.

struct VMCheckpoint {
  std::string name;
  std::string parentName;
  std::string type;
  Time createdAt;
  bool isCurrent = false;
};
WENDREL_JSON(VMCheckpoint,
             F("name", &R::name),
             F("parentName", &R::parentName, OmitEmpty),
             F("type", &R::type, OmitEmpty),
             F("createdAt", &R::createdAt),
             F("isCurrent", &R::isCurrent, OmitEmpty))

// What the realising host's agent reports, plus the members the agent
// service stamps itself (powerObservedAt, reportedBy, lastReportedAt).
struct VMStatus {
  std::string phase;  // Phase
  int64_t observedGeneration = 0;
  Time powerObservedAt;
  std::string reportedBy;
  std::string powerState;  // VMPowerState
  Time lastReportedAt;
  std::string vmId;
  std::string guestOS;
  std::string ipAddress;
  std::string guestFQDN;
  uint64_t assignedMemoryBytes = 0;
  uint64_t memoryDemandBytes = 0;
  std::string memoryStatus;
  std::string heartbeat;
  bool screenBlank = false;
  int64_t cpuUsagePercent = 0;
  int64_t uptimeSeconds = 0;
  Bytes screenPng;
  std::vector<VMCheckpoint> checkpoints;
  std::optional<VMObserved> observed;
  std::optional<VMReplicationStatus> replication;
  std::vector<Condition> conditions;
};
WENDREL_JSON(VMStatus,
             F("phase", &R::phase),
             F("observedGeneration", &R::observedGeneration),
             F("powerObservedAt", &R::powerObservedAt),
             F("reportedBy", &R::reportedBy, OmitEmpty),
             F("powerState", &R::powerState, OmitEmpty),
             F("lastReportedAt", &R::lastReportedAt),
             F("vmId", &R::vmId, OmitEmpty),
             F("guestOS", &R::guestOS, OmitEmpty),
             F("ipAddress", &R::ipAddress, OmitEmpty),
             F("guestFQDN", &R::guestFQDN, OmitEmpty),
             F("assignedMemoryBytes", &R::assignedMemoryBytes, OmitEmpty),
             F("memoryDemandBytes", &R::memoryDemandBytes, OmitEmpty),
             F("memoryStatus", &R::memoryStatus, OmitEmpty),
             F("heartbeat", &R::heartbeat, OmitEmpty),
             F("screenBlank", &R::screenBlank, OmitEmpty),
             F("cpuUsagePercent", &R::cpuUsagePercent, OmitEmpty),
             F("uptimeSeconds", &R::uptimeSeconds, OmitEmpty),
             F("screenPng", &R::screenPng, OmitEmpty),
             F("checkpoints", &R::checkpoints, OmitEmpty),
             F("observed", &R::observed, OmitEmpty),
             F("replication", &R::replication, OmitEmpty),
             F("conditions", &R::conditions, OmitEmpty))

// ---------------------------------------------------------------------------
// The VM library.

struct GuestDomainJoinSpec {
  std::string domain;
  std::string ouPath;
  std::string credentialSecret;  // a secret's name, never the credential itself
};
WENDREL_JSON(GuestDomainJoinSpec,
             F("domain", &R::domain),
             F("ouPath", &R::ouPath, OmitEmpty),
             F("credentialSecret", &R::credentialSecret, OmitEmpty))

// Guest customisation applied through a deployment's answer file. Passwords
// and keys are referenced by secret name only.
struct GuestProfileSpec {
  std::string osFamily;
  std::string timeZone;
  std::string locale;
  std::string organisationName;
  std::string adminPasswordSecret;
  std::string productKeySecret;
  std::optional<GuestDomainJoinSpec> domainJoin;
  std::string workgroup;
  std::vector<std::string> runOnce;
};
WENDREL_JSON(GuestProfileSpec,
             F("osFamily", &R::osFamily, OmitEmpty),
             F("timeZone", &R::timeZone, OmitEmpty),
             F("locale", &R::locale, OmitEmpty),
             F("organisationName", &R::organisationName, OmitEmpty),
             F("adminPasswordSecret", &R::adminPasswordSecret, OmitEmpty),
             F("productKeySecret", &R::productKeySecret, OmitEmpty),
             F("domainJoin", &R::domainJoin, OmitEmpty),
             F("workgroup", &R::workgroup, OmitEmpty),
             F("runOnce", &R::runOnce, OmitEmpty))

struct VMTemplateStatus {
  std::string phase;  // "Capturing", "Ready" or "Failed"
  std::string message;
  std::string jobId;
  Time capturedAt;
};
WENDREL_JSON(VMTemplateStatus,
             F("phase", &R::phase, OmitEmpty),
             F("message", &R::message, OmitEmpty),
             F("jobId", &R::jobId, OmitEmpty),
             F("capturedAt", &R::capturedAt))

// Phases of a template's capture. A template declared by hand is Ready at
// once.
namespace VMTemplatePhase {
inline constexpr std::string_view Capturing = "Capturing";
inline constexpr std::string_view Ready = "Ready";
inline constexpr std::string_view Failed = "Failed";
}  // namespace VMTemplatePhase

// A template in the VM library, keyed by name.
struct VMTemplate {
  std::string name;
  std::string description;
  std::string sourceDiskPath;
  std::string sourceHost;
  std::string sourceCluster;
  uint64_t diskSizeBytes = 0;
  bool generalised = false;
  int64_t hyperVGeneration = 0;
  std::string secureBoot;
  int64_t processorCount = 0;
  uint64_t memoryStartupBytes = 0;
  std::optional<DynamicMemorySpec> dynamicMemory;
  std::vector<std::string> bootOrder;
  std::vector<VMNetworkAdapterSpec> networkAdapters;
  std::vector<VMDiskSpec> additionalDisks;
  std::optional<GuestProfileSpec> guest;
  Time createdAt;
  std::string createdBy;
  VMTemplateStatus status;
};
WENDREL_JSON(VMTemplate,
             F("name", &R::name),
             F("description", &R::description, OmitEmpty),
             F("sourceDiskPath", &R::sourceDiskPath),
             F("sourceHost", &R::sourceHost, OmitEmpty),
             F("sourceCluster", &R::sourceCluster, OmitEmpty),
             F("diskSizeBytes", &R::diskSizeBytes, OmitEmpty),
             F("generalised", &R::generalised, OmitEmpty),
             F("hyperVGeneration", &R::hyperVGeneration, OmitEmpty),
             F("secureBoot", &R::secureBoot, OmitEmpty),
             F("processorCount", &R::processorCount, OmitEmpty),
             F("memoryStartupBytes", &R::memoryStartupBytes, OmitEmpty),
             F("dynamicMemory", &R::dynamicMemory, OmitEmpty),
             F("bootOrder", &R::bootOrder, OmitEmpty),
             F("networkAdapters", &R::networkAdapters, OmitEmpty),
             F("additionalDisks", &R::additionalDisks, OmitEmpty),
             F("guest", &R::guest, OmitEmpty),
             F("createdAt", &R::createdAt),
             F("createdBy", &R::createdBy, OmitEmpty),
             F("status", &R::status))

// A template can be deployed once its capture is done ("Ready", compared
// exactly) and it names an image to copy.
bool Deployable(const VMTemplate& t);

// Whether two adapter lists are the same, member by member (exact text), in
// order: what decides that a rewritten VM record need not be written.
bool SameAdapters(const std::vector<VMNetworkAdapterSpec>& a,
                  const std::vector<VMNetworkAdapterSpec>& b);

}  // namespace wendrel::types
