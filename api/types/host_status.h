// HostStatus: what a host's agent last reported, kept apart from the
// desired HostSpec. Plain data with its single JSON form; every status
// report decodes and encodes it, so it stays flat and cheap to copy.
//
// A few members are the centre's own (the observedAt stamp, licence target
// editions); keeping them off the agent wire is the protocol conversions'
// job, not this record's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/types/meta.h"
#include "api/types/vm.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// What the agent found at the ISO library path. machineReadable is unset
// when the computer account's access was not checked; a checked false is
// written.
struct ISOLibraryStatus {
  std::string path;
  bool readable = false;
  // Optional rather than a plain bool, because OmitEmpty drops a plain false: a checked refusal
  // would then look the same as no check.
  std::optional<bool> machineReadable;
  std::string message;
  std::vector<std::string> isos;
  Time checkedAt;
};
// A member reaches the JSON only through its F line, so a new member needs one here too. readable
// has no OmitEmpty, so an unreadable library is stated as false instead of being left out;
// checkedAt is written even when unset.
WENDREL_JSON(ISOLibraryStatus,
             F("path", &R::path, OmitEmpty),
             F("readable", &R::readable),
             F("machineReadable", &R::machineReadable, OmitEmpty),
             F("message", &R::message, OmitEmpty),
             F("isos", &R::isos, OmitEmpty),
             F("checkedAt", &R::checkedAt))

// Windows edition and activation as the host reports them.
struct WindowsLicenceStatus {
  std::string edition;
  std::string description;
  bool evaluation = false;
  std::string status;
  // Zero is left out of the JSON, so no days remaining and no figure reported look alike; do not
  // read a missing key as an expired grace period.
  int64_t graceDaysRemaining = 0;
  std::string channel;
  std::string partialProductKey;
  std::string kmsServer;
  std::vector<std::string> targetEditions;
  std::string message;
};
WENDREL_JSON(WindowsLicenceStatus,
             F("edition", &R::edition, OmitEmpty),
             F("description", &R::description, OmitEmpty),
             F("evaluation", &R::evaluation, OmitEmpty),
             F("status", &R::status, OmitEmpty),
             F("graceDaysRemaining", &R::graceDaysRemaining, OmitEmpty),
             F("channel", &R::channel, OmitEmpty),
             F("partialProductKey", &R::partialProductKey, OmitEmpty),
             F("kmsServer", &R::kmsServer, OmitEmpty),
             F("targetEditions", &R::targetEditions, OmitEmpty),
             F("message", &R::message, OmitEmpty))

struct ISCSISession {
  std::string targetIQN;
  bool connected = false;
  bool persistent = false;  // a favourite target
  int64_t paths = 0;
};
// A missing connected means false, whereas persistent is spelled out either way. A session with
// target "t" that is neither, and has no paths, is {"targetIQN":"t","persistent":false}.
WENDREL_JSON(ISCSISession,
             F("targetIQN", &R::targetIQN),
             F("connected", &R::connected, OmitEmpty),
             F("persistent", &R::persistent),
             F("paths", &R::paths, OmitEmpty))

struct ISCSIDisk {
  std::string serialNumber;
  // Disk 0 and LUN 0 are ordinary values, yet OmitEmpty drops both. A reader has to take a missing
  // number or lun as 0, not as unknown: LUN 0 on disk 3 is written with number 3 and no lun key.
  int64_t number = 0;
  uint64_t sizeBytes = 0;
  std::string targetIQN;
  int64_t lun = 0;
  bool clustered = false;
  bool offline = false;
  std::string contents;
  // An empty contents is left out of the JSON, so the text alone cannot say whether the disk was
  // looked at. This flag keeps a finding of nothing apart from no finding; test it before acting
  // on an empty contents.
  bool contentsKnown = false;
};
WENDREL_JSON(ISCSIDisk,
             F("serialNumber", &R::serialNumber, OmitEmpty),
             F("number", &R::number, OmitEmpty),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("targetIQN", &R::targetIQN, OmitEmpty),
             F("lun", &R::lun, OmitEmpty),
             F("clustered", &R::clustered, OmitEmpty),
             F("offline", &R::offline, OmitEmpty),
             F("contents", &R::contents, OmitEmpty),
             F("contentsKnown", &R::contentsKnown, OmitEmpty))

// iSCSI state of one host; a cluster status lists one per node, with node
// set.
struct ISCSIStatus {
  std::string node;
  std::string initiatorIQN;
  bool serviceRunning = false;
  std::vector<std::string> portals;
  std::vector<ISCSISession> sessions;
  // Two independent flags, so a record can say that MPIO is installed but not in effect. Nothing
  // here derives one from the other, so whoever fills the record sets both.
  bool mpioInstalled = false;
  bool mpioEffective = false;
  std::vector<ISCSIDisk> disks;
  std::string message;
};
WENDREL_JSON(ISCSIStatus,
             F("node", &R::node, OmitEmpty),
             F("initiatorIQN", &R::initiatorIQN, OmitEmpty),
             F("serviceRunning", &R::serviceRunning, OmitEmpty),
             F("portals", &R::portals, OmitEmpty),
             F("sessions", &R::sessions, OmitEmpty),
             F("mpioInstalled", &R::mpioInstalled, OmitEmpty),
             F("mpioEffective", &R::mpioEffective, OmitEmpty),
             F("disks", &R::disks, OmitEmpty),
             F("message", &R::message, OmitEmpty))

struct VMIncompatibility {
  int32_t code = 0;  // Hyper-V's message identifier
  std::string message;
  std::string kind;
  std::string remedy;
  bool fixable = false;
};
WENDREL_JSON(VMIncompatibility,
             F("code", &R::code, OmitEmpty),
             F("message", &R::message, OmitEmpty),
             F("kind", &R::kind, OmitEmpty),
             F("remedy", &R::remedy, OmitEmpty),
             F("fixable", &R::fixable, OmitEmpty))

// A VM configuration found on the host's storage that this host has not
// registered.
struct ImportableVM {
  std::string name;
  std::string id;
  std::string configPath;
  std::string volume;
  // Hyper-V generations are 1 and 2, so 0 can stand for no figure and its omission loses nothing.
  int32_t generation = 0;
  int32_t processorCount = 0;
  int64_t memoryStartupBytes = 0;
  // Signed here, while StorageVolume holds its sizes unsigned. Take care when comparing the two:
  // C++ converts the signed side, so -1 would become 18446744073709551615 and no volume would look
  // larger.
  int64_t sizeBytes = 0;
  bool savedState = false;
  bool registeredElsewhere = false;
  std::string registeredOn;
  bool inUseElsewhere = false;
  std::vector<VMIncompatibility> incompatibilities;
  // compatible has a meaning only once compatKnown is true, since false is also its default. On
  // the wire, compatKnown true without a compatible key is a VM checked and found incompatible,
  // while neither key means it was not checked. An empty incompatibilities list proves nothing
  // without the flag either.
  bool compatible = false;
  bool compatKnown = false;
  std::string error;
};
WENDREL_JSON(ImportableVM,
             F("name", &R::name, OmitEmpty),
             F("id", &R::id, OmitEmpty),
             F("configPath", &R::configPath, OmitEmpty),
             F("volume", &R::volume, OmitEmpty),
             F("generation", &R::generation, OmitEmpty),
             F("processorCount", &R::processorCount, OmitEmpty),
             F("memoryStartupBytes", &R::memoryStartupBytes, OmitEmpty),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("savedState", &R::savedState, OmitEmpty),
             F("registeredElsewhere", &R::registeredElsewhere, OmitEmpty),
             F("registeredOn", &R::registeredOn, OmitEmpty),
             F("inUseElsewhere", &R::inUseElsewhere, OmitEmpty),
             F("incompatibilities", &R::incompatibilities, OmitEmpty),
             F("compatible", &R::compatible, OmitEmpty),
             F("compatKnown", &R::compatKnown, OmitEmpty),
             F("error", &R::error, OmitEmpty))

// The last scan for importable VMs.
struct ImportScanStatus {
  std::vector<std::string> roots;
  Time scannedAt;
  int64_t elapsedMs = 0;
  // While true, a VM missing from HostStatus::importableVMs is no proof that its configuration is
  // absent from the storage, because the scan stopped short.
  bool truncated = false;
  std::string message;
};
WENDREL_JSON(ImportScanStatus,
             F("roots", &R::roots, OmitEmpty),
             F("scannedAt", &R::scannedAt),
             F("elapsedMs", &R::elapsedMs, OmitEmpty),
             F("truncated", &R::truncated, OmitEmpty),
             F("message", &R::message, OmitEmpty))

// The per-disk figures of one vSphere copy pass. key is the disk's identity
// when passes are merged, so it is written even when 0.
struct MigrationPassDisk {
  int32_t key = 0;
  std::string label;
  std::string sourcePath;
  std::string destPath;
  int64_t sizeBytes = 0;
  int64_t copiedBytes = 0;
  // vSphere issues change IDs per virtual disk, and a query for changed blocks needs the ID of
  // that same disk, so this lives here and not on the pass.
  std::string nextChangeId;
};
WENDREL_JSON(MigrationPassDisk,
             F("key", &R::key),
             F("label", &R::label, OmitEmpty),
             F("sourcePath", &R::sourcePath, OmitEmpty),
             F("destPath", &R::destPath, OmitEmpty),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("copiedBytes", &R::copiedBytes, OmitEmpty),
             F("nextChangeId", &R::nextChangeId, OmitEmpty))

// One copy pass the host runs or ran for a vSphere migration.
struct MigrationPassResult {
  std::string migration;
  std::string jobId;
  bool inProgress = false;
  bool final = false;
  bool sourcePoweredOff = false;
  bool fullRead = false;
  std::vector<MigrationPassDisk> disks;
  int64_t copiedBytes = 0;
  Time startedAt;
  Time finishedAt;
  Time retriedAt;
  std::string retriedBy;
  std::string error;
  bool cbtReset = false;
};
// The three times have no OmitEmpty, so a pass still running is written with an unset finishedAt,
// and one never retried with an unset retriedAt. Readers must judge by inProgress and by the
// time's value, not by whether the key is there. retriedBy, by contrast, disappears when empty.
WENDREL_JSON(MigrationPassResult,
             F("migration", &R::migration),
             F("jobId", &R::jobId, OmitEmpty),
             F("inProgress", &R::inProgress, OmitEmpty),
             F("final", &R::final, OmitEmpty),
             F("sourcePoweredOff", &R::sourcePoweredOff, OmitEmpty),
             F("fullRead", &R::fullRead, OmitEmpty),
             F("disks", &R::disks, OmitEmpty),
             F("copiedBytes", &R::copiedBytes, OmitEmpty),
             F("startedAt", &R::startedAt),
             F("finishedAt", &R::finishedAt),
             F("retriedAt", &R::retriedAt),
             F("retriedBy", &R::retriedBy, OmitEmpty),
             F("error", &R::error, OmitEmpty),
             F("cbtReset", &R::cbtReset, OmitEmpty))

struct PhysicalAdapter {
  std::string name;
  std::string mac;
  uint64_t linkSpeedBps = 0;
  bool up = false;
  bool isManagement = false;
  std::string ipv4;
  std::vector<std::string> dnsServers;
  bool registersDNS = false;
  std::string gateway;
  int64_t prefixLength = 0;
  std::string anyIPv4;
  int64_t mtuBytes = 0;
  std::string jumboKeyword;  // the driver's advanced-property keyword for jumbo frames
  // Kept as text because these are values of a driver property, and drivers differ in what they
  // accept. They need not equal mtuBytes, as a driver may count the 14-byte Ethernet header: 9014
  // for an MTU of 9000.
  std::vector<std::string> jumboValues;
  std::string jumboSetting;
  bool rscEnabled = false;
  bool lsoEnabled = false;
};
WENDREL_JSON(PhysicalAdapter,
             F("name", &R::name),
             F("mac", &R::mac),
             F("linkSpeedBps", &R::linkSpeedBps, OmitEmpty),
             F("up", &R::up),
             F("isManagement", &R::isManagement, OmitEmpty),
             F("ipv4", &R::ipv4, OmitEmpty),
             F("dnsServers", &R::dnsServers, OmitEmpty),
             F("registersDNS", &R::registersDNS, OmitEmpty),
             F("gateway", &R::gateway, OmitEmpty),
             F("prefixLength", &R::prefixLength, OmitEmpty),
             F("anyIPv4", &R::anyIPv4, OmitEmpty),
             F("mtuBytes", &R::mtuBytes, OmitEmpty),
             F("jumboKeyword", &R::jumboKeyword, OmitEmpty),
             F("jumboValues", &R::jumboValues, OmitEmpty),
             F("jumboSetting", &R::jumboSetting, OmitEmpty),
             F("rscEnabled", &R::rscEnabled, OmitEmpty),
             F("lsoEnabled", &R::lsoEnabled, OmitEmpty))

struct PhysicalDisk {
  std::string deviceId;
  std::string uniqueId;
  std::string busType;
  uint64_t sizeBytes = 0;
  std::string mediaType;
  bool canPool = false;
  bool isOSDisk = false;
  std::string partitionStyle;
  uint64_t allocatedBytes = 0;
  // Free space can be split, so this, and not sizeBytes less allocatedBytes, bounds one new
  // partition. With 1000 bytes of which 400 are allocated, 600 are free, but gaps of 350 and 250
  // give 350 here.
  uint64_t largestFreeExtentBytes = 0;
  // An unread 0 and a true 0 are both dropped from the JSON, so only this flag separates them:
  // layoutKnown true without largestFreeExtentBytes is a disk with no free extent.
  bool layoutKnown = false;  // the two figures above were read
  std::string driveLetter;
  std::string poolName;
  std::string cannotPoolReason;
  // The record does not normalise this text, so compare it through DiskRetired; a plain == would
  // miss other letter cases and hyphenated forms.
  std::string usage;  // usage in a storage pool; see DiskRetired
};
WENDREL_JSON(PhysicalDisk,
             F("deviceId", &R::deviceId),
             F("uniqueId", &R::uniqueId, OmitEmpty),
             F("busType", &R::busType, OmitEmpty),
             F("sizeBytes", &R::sizeBytes),
             F("mediaType", &R::mediaType, OmitEmpty),
             F("canPool", &R::canPool, OmitEmpty),
             F("isOSDisk", &R::isOSDisk, OmitEmpty),
             F("partitionStyle", &R::partitionStyle, OmitEmpty),
             F("allocatedBytes", &R::allocatedBytes, OmitEmpty),
             F("largestFreeExtentBytes", &R::largestFreeExtentBytes, OmitEmpty),
             F("layoutKnown", &R::layoutKnown, OmitEmpty),
             F("driveLetter", &R::driveLetter, OmitEmpty),
             F("poolName", &R::poolName, OmitEmpty),
             F("cannotPoolReason", &R::cannotPoolReason, OmitEmpty),
             F("usage", &R::usage, OmitEmpty))

// Hardware inventory, sent at registration and in every full report.
struct HostInventory {
  std::vector<PhysicalAdapter> physicalAdapters;
  std::vector<PhysicalDisk> physicalDisks;
  uint64_t totalMemoryBytes = 0;
  // Threads, not cores: 16 cores with two threads each give 32 here and 16 in cpuCores. Both are
  // carried because neither can be worked out from the other.
  int64_t logicalCPUs = 0;
  std::string osVersion;
  std::vector<std::string> usedDriveLetters;
  std::string manufacturer;
  std::string model;
  std::string cpuModel;
  int64_t cpuMaxMHz = 0;
  int64_t cpuCores = 0;
};
WENDREL_JSON(HostInventory,
             F("physicalAdapters", &R::physicalAdapters, OmitEmpty),
             F("physicalDisks", &R::physicalDisks, OmitEmpty),
             F("totalMemoryBytes", &R::totalMemoryBytes, OmitEmpty),
             F("logicalCPUs", &R::logicalCPUs, OmitEmpty),
             F("osVersion", &R::osVersion, OmitEmpty),
             F("usedDriveLetters", &R::usedDriveLetters, OmitEmpty),
             F("manufacturer", &R::manufacturer, OmitEmpty),
             F("model", &R::model, OmitEmpty),
             F("cpuModel", &R::cpuModel, OmitEmpty),
             F("cpuMaxMHz", &R::cpuMaxMHz, OmitEmpty),
             F("cpuCores", &R::cpuCores, OmitEmpty))

struct HostMetrics {
  // An idle host's 0 is dropped, so a missing key can mean 0 percent or no figure at all.
  int64_t cpuUsagePercent = 0;
  // The total lives in HostInventory::totalMemoryBytes, which is 0 until reported, so test it
  // before dividing. Multiply first, as both are integers: 48 * 100 / 64 is 75, while 48 / 64 *
  // 100 is 0.
  uint64_t memoryInUseBytes = 0;
  int64_t uptimeSeconds = 0;
};
WENDREL_JSON(HostMetrics,
             F("cpuUsagePercent", &R::cpuUsagePercent, OmitEmpty),
             F("memoryInUseBytes", &R::memoryInUseBytes, OmitEmpty),
             F("uptimeSeconds", &R::uptimeSeconds, OmitEmpty))

struct VirtualSwitchInfo {
  std::string name;
  std::vector<std::string> netAdapters;
  bool allowManagementOS = false;
  int64_t vlanId = 0;
};
WENDREL_JSON(VirtualSwitchInfo,
             F("name", &R::name),
             F("netAdapters", &R::netAdapters, OmitEmpty),
             F("allowManagementOS", &R::allowManagementOS, OmitEmpty),
             F("vlanId", &R::vlanId, OmitEmpty))

struct StorageVolume {
  std::string name;
  std::string path;
  uint64_t sizeBytes = 0;
  // Both sizes are unsigned and nothing here keeps usedBytes at or below sizeBytes, so check
  // before subtracting: 100 - 120 would wrap to a value near 2^64.
  uint64_t usedBytes = 0;
  bool shared = false;  // a Cluster Shared Volume
  bool unlettered = false;
  // Two empty ids compare equal, so test for empty before matching against PhysicalDisk::uniqueId,
  // or a volume without an id would match every disk without one.
  std::string diskUniqueId;
  bool sharesDiskWithOS = false;
};
WENDREL_JSON(StorageVolume,
             F("name", &R::name),
             F("path", &R::path),
             F("sizeBytes", &R::sizeBytes, OmitEmpty),
             F("usedBytes", &R::usedBytes, OmitEmpty),
             F("shared", &R::shared, OmitEmpty),
             F("unlettered", &R::unlettered, OmitEmpty),
             F("diskUniqueId", &R::diskUniqueId, OmitEmpty),
             F("sharesDiskWithOS", &R::sharesDiskWithOS, OmitEmpty))

struct VNICAddress {
  std::string address;
  std::string kind;
};
WENDREL_JSON(VNICAddress,
             F("address", &R::address),
             F("kind", &R::kind, OmitEmpty))

// A vNIC of the management operating system as observed.
struct ManagementVNICInfo {
  std::string name;
  std::string switchName;
  // The JSON key is "vlanID", but VirtualSwitchInfo uses "vlanId". The strings in the F lines are
  // the wire contract, so aligning the spelling changes what other readers have to look for.
  int64_t vlanID = 0;
  std::vector<std::string> dnsServers;
  std::string profile;  // Windows network location of its network
  std::vector<VNICAddress> addresses;
  std::string gateway;
  bool lsoEnabled = false;
  int64_t mtuBytes = 0;
};
WENDREL_JSON(ManagementVNICInfo,
             F("name", &R::name),
             F("switchName", &R::switchName, OmitEmpty),
             F("vlanID", &R::vlanID, OmitEmpty),
             F("dnsServers", &R::dnsServers, OmitEmpty),
             F("profile", &R::profile, OmitEmpty),
             F("addresses", &R::addresses, OmitEmpty),
             F("gateway", &R::gateway, OmitEmpty),
             F("lsoEnabled", &R::lsoEnabled, OmitEmpty),
             F("mtuBytes", &R::mtuBytes, OmitEmpty))

// What the host offers to VMs.
struct HostResources {
  std::vector<std::string> switches;
  // Details beside the plain names in switches. Nothing here ties the two lists together, so look
  // an entry up by name, not by index, and allow for a switch that appears in only one of them.
  std::vector<VirtualSwitchInfo> switchDetails;
  std::vector<StorageVolume> volumes;
  std::vector<std::string> isos;
  std::vector<ManagementVNICInfo> managementVNICs;
};
WENDREL_JSON(HostResources,
             F("switches", &R::switches, OmitEmpty),
             F("switchDetails", &R::switchDetails, OmitEmpty),
             F("volumes", &R::volumes, OmitEmpty),
             F("isos", &R::isos, OmitEmpty),
             F("managementVNICs", &R::managementVNICs, OmitEmpty))

struct HostStatus {
  std::string phase;  // Phase
  // To be compared with ObjectMeta::generation, which has the same type: with generation 5 there
  // and 4 here, the status still describes the earlier spec.
  int64_t observedGeneration = 0;
  bool hyperVInstalled = false;
  std::string computerName;
  std::string domain;
  std::string clusterNode;  // the host's own view of its node state ("Up", "Paused")
  std::string clusterService;
  std::string clusterNodeOf;
  bool rebootRequired = false;
  bool inMaintenance = false;
  bool autonomous = false;  // enforcing its cached desired state on its own
  // These records and importScan are optional so that not reported can be told from a report full
  // of default values. Check for a value before reading, as dereferencing an empty optional is
  // undefined behaviour.
  std::optional<ISOLibraryStatus> isoLibrary;
  std::optional<WindowsLicenceStatus> windowsLicence;
  std::optional<ISCSIStatus> iscsi;
  std::vector<ImportableVM> importableVMs;
  // An empty importableVMs is dropped from the JSON, so this record is what shows that a scan ran
  // and found nothing.
  std::optional<ImportScanStatus> importScan;
  std::vector<MigrationPassResult> migrationPasses;
  std::string agentVersion;
  std::string networkProfile;
  // As the report carries it; the centre's own record of the last contact
  // is kept by the store beside the status.
  Time lastContact;
  Time observedAt;  // the centre's time of the last full report
  // Inventory, metrics and resources are plain members and always written, so a host that never
  // reported still carries all three as empty objects. Look at the values inside, not for the key.
  HostInventory inventory;
  HostMetrics metrics;
  HostResources resources;
  std::vector<ObservedVM> observedVMs;  // every VM the host sees, managed or not
  std::vector<Condition> conditions;
};
// hyperVInstalled, rebootRequired and autonomous are written even when false, but inMaintenance is
// not, so its absence means false. Nested records are written through their own forms, which
// therefore have to be declared before this one.
WENDREL_JSON(HostStatus,
             F("phase", &R::phase),
             F("observedGeneration", &R::observedGeneration),
             F("hyperVInstalled", &R::hyperVInstalled),
             F("computerName", &R::computerName, OmitEmpty),
             F("domain", &R::domain, OmitEmpty),
             F("clusterNode", &R::clusterNode, OmitEmpty),
             F("clusterService", &R::clusterService, OmitEmpty),
             F("clusterNodeOf", &R::clusterNodeOf, OmitEmpty),
             F("rebootRequired", &R::rebootRequired),
             F("inMaintenance", &R::inMaintenance, OmitEmpty),
             F("autonomous", &R::autonomous),
             F("isoLibrary", &R::isoLibrary, OmitEmpty),
             F("windowsLicence", &R::windowsLicence, OmitEmpty),
             F("iscsi", &R::iscsi, OmitEmpty),
             F("importableVMs", &R::importableVMs, OmitEmpty),
             F("importScan", &R::importScan, OmitEmpty),
             F("migrationPasses", &R::migrationPasses, OmitEmpty),
             F("agentVersion", &R::agentVersion, OmitEmpty),
             F("networkProfile", &R::networkProfile, OmitEmpty),
             F("lastContact", &R::lastContact),
             F("observedAt", &R::observedAt),
             F("inventory", &R::inventory),
             F("metrics", &R::metrics),
             F("resources", &R::resources),
             F("observedVMs", &R::observedVMs, OmitEmpty),
             F("conditions", &R::conditions, OmitEmpty))

// True when a pool disk's usage is "retired", ignoring letter case,
// surrounding blanks and hyphens ("Re-Tired" counts); further letters do
// not.
bool DiskRetired(const PhysicalDisk& d);

}  // namespace wendrel::types
