// HostSpec: the operator's desired state of one Hyper-V host, as the agent
// receives it and the cluster fan-out writes parts of it. Plain data with
// its single JSON form, plus the few pure predicates the centre decides on.
//
// Enumerated members (rebootPolicy, purpose, chapScope, ...) are kept as
// text: any text is stored, and the predicates compare exactly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wendrel::types {

// Static IPv4 settings. An absent IPConfig on a vNIC means DHCP.
struct IPConfig {
  std::string address;  // CIDR form, such as 10.0.0.21/24
  std::string gateway;
  std::vector<std::string> dnsServers;
};
WENDREL_JSON(IPConfig,
             F("address", &R::address),
             F("gateway", &R::gateway, OmitEmpty),
             F("dnsServers", &R::dnsServers, OmitEmpty))

// IP settings of one physical adapter, named as the host reports it.
struct PhysicalNICConfig {
  std::string adapterName;
  IPConfig ipConfig;
};
WENDREL_JSON(PhysicalNICConfig,
             F("adapterName", &R::adapterName),
             F("ipConfig", &R::ipConfig))

// The host's management controller, reached over Redfish for power-on. The
// credential secret is never handed to agents.
struct BMCSpec {
  std::string address;
  std::string credentialSecret;
  bool insecureTls = false;
};
WENDREL_JSON(BMCSpec,
             F("address", &R::address),
             F("credentialSecret", &R::credentialSecret),
             F("insecureTls", &R::insecureTls, OmitEmpty))

struct DomainJoinSpec {
  std::string domainName;
  std::string ouPath;
  std::string credentialSecret;
};
WENDREL_JSON(DomainJoinSpec,
             F("domainName", &R::domainName),
             F("ouPath", &R::ouPath, OmitEmpty),
             F("credentialSecret", &R::credentialSecret))

// One Switch Embedded Teaming switch. teamMembers keeps "never set" (null)
// apart from "set to no adapters" ([]).
struct VirtualSwitchSpec {
  std::string name;
  std::optional<std::vector<std::string>> teamMembers;
  std::string teamingMode;
  std::string loadBalancing;
  bool allowManagementOS = false;
  int64_t mtuBytes = 0;  // 0 declares none: the Ethernet default of 1500
};
WENDREL_JSON(VirtualSwitchSpec,
             F("name", &R::name),
             F("teamMembers", &R::teamMembers),
             F("teamingMode", &R::teamingMode),
             F("loadBalancing", &R::loadBalancing),
             F("allowManagementOS", &R::allowManagementOS),
             F("mtuBytes", &R::mtuBytes, OmitEmpty))

// One vNIC of the management operating system.
struct ManagementVNICSpec {
  std::string name;
  std::string switchName;
  int64_t vlanID = 0;  // 0 is untagged
  std::optional<IPConfig> ipConfig;  // absent means DHCP
  int64_t minBandwidthWeight = 0;
  std::string purpose;  // VNICPurpose; empty is management
  std::string teamMemberAdapter;
  int64_t mtuBytes = 0;
  std::optional<bool> rdma;  // unset leaves RDMA as the host has it
};
WENDREL_JSON(ManagementVNICSpec,
             F("name", &R::name),
             F("switchName", &R::switchName),
             F("vlanID", &R::vlanID, OmitEmpty),
             F("ipConfig", &R::ipConfig, OmitEmpty),
             F("minBandwidthWeight", &R::minBandwidthWeight, OmitEmpty),
             F("purpose", &R::purpose, OmitEmpty),
             F("teamMemberAdapter", &R::teamMemberAdapter, OmitEmpty),
             F("mtuBytes", &R::mtuBytes, OmitEmpty),
             F("rdma", &R::rdma, OmitEmpty))

struct HostNetworkingSpec {
  std::vector<VirtualSwitchSpec> switches;
  std::vector<ManagementVNICSpec> managementVNICs;
  std::vector<std::string> dnsServers;
  std::vector<PhysicalNICConfig> nicConfigs;
};
WENDREL_JSON(HostNetworkingSpec,
             F("switches", &R::switches, OmitEmpty),
             F("managementVNICs", &R::managementVNICs, OmitEmpty),
             F("dnsServers", &R::dnsServers, OmitEmpty),
             F("nicConfigs", &R::nicConfigs, OmitEmpty))

// iSCSI initiator settings of a host or, inside a cluster's storage, of
// every member. portals keeps null apart from [].
struct ISCSIStorageSpec {
  std::optional<std::vector<std::string>> portals;
  std::vector<std::string> targets;
  std::string credentialSecret;  // a "CHAPCredential" secret; empty means no CHAP
  bool mutualCHAP = false;
  std::string chapScope;  // CHAPScope
  std::optional<bool> enableMPIO;  // unset decides by the number of portals
};
WENDREL_JSON(ISCSIStorageSpec,
             F("portals", &R::portals),
             F("targets", &R::targets, OmitEmpty),
             F("credentialSecret", &R::credentialSecret, OmitEmpty),
             F("mutualCHAP", &R::mutualCHAP, OmitEmpty),
             F("chapScope", &R::chapScope, OmitEmpty),
             F("enableMPIO", &R::enableMPIO, OmitEmpty))

struct HostStorageSpec {
  bool contributeToS2D = false;
  std::map<std::string, std::string> eligibleDiskSelector;  // passed to the agent unchanged
  std::string defaultVMPath;
  std::string defaultVHDPath;
  std::optional<ISCSIStorageSpec> iscsi;
};
WENDREL_JSON(HostStorageSpec,
             F("contributeToS2D", &R::contributeToS2D, OmitEmpty),
             F("eligibleDiskSelector", &R::eligibleDiskSelector, OmitEmpty),
             F("defaultVMPath", &R::defaultVMPath, OmitEmpty),
             F("defaultVHDPath", &R::defaultVHDPath, OmitEmpty),
             F("iscsi", &R::iscsi, OmitEmpty))

// Edition conversion and activation of the managed host's own Windows.
struct WindowsLicenceSpec {
  std::string edition;
  std::string productKeySecret;
  std::string activation;  // "", "MAK" or "KMS"
  std::string activationKeySecret;
  std::string kmsServer;
  std::vector<std::string> targetEditions;  // the centre's own; never sent to the agent
};
WENDREL_JSON(WindowsLicenceSpec,
             F("edition", &R::edition),
             F("productKeySecret", &R::productKeySecret),
             F("activation", &R::activation, OmitEmpty),
             F("activationKeySecret", &R::activationKeySecret, OmitEmpty),
             F("kmsServer", &R::kmsServer, OmitEmpty),
             F("targetEditions", &R::targetEditions, OmitEmpty))

struct ClusterMembershipSpec {
  std::string clusterName;
};
WENDREL_JSON(ClusterMembershipSpec, F("clusterName", &R::clusterName))

// Live-migration settings of a host or a cluster.
struct LiveMigrationSpec {
  bool enabled = false;
  std::string authenticationType;  // "Kerberos" or "CredSSP"
  int64_t maxConcurrent = 0;
  std::vector<std::string> networks;
};
WENDREL_JSON(LiveMigrationSpec,
             F("enabled", &R::enabled),
             F("authenticationType", &R::authenticationType, OmitEmpty),
             F("maxConcurrent", &R::maxConcurrent, OmitEmpty),
             F("networks", &R::networks, OmitEmpty))

// The host as a Hyper-V Replica server.
struct ReplicaServerSpec {
  bool enabled = false;
  std::string authenticationType;
  int64_t port = 0;
  std::string defaultStorageLocation;
};
WENDREL_JSON(ReplicaServerSpec,
             F("enabled", &R::enabled),
             F("authenticationType", &R::authenticationType, OmitEmpty),
             F("port", &R::port, OmitEmpty),
             F("defaultStorageLocation", &R::defaultStorageLocation, OmitEmpty))

struct MaintenanceSpec {
  bool enabled = false;
  std::string reason;
};
WENDREL_JSON(MaintenanceSpec,
             F("enabled", &R::enabled),
             F("reason", &R::reason, OmitEmpty))

// An ISO library share for a host or a cluster.
struct ISOLibrarySpec {
  std::string path;
  std::string credentialSecret;
};
WENDREL_JSON(ISOLibrarySpec,
             F("path", &R::path),
             F("credentialSecret", &R::credentialSecret, OmitEmpty))

struct HostSpec {
  std::string fqdn;
  std::string computerName;
  std::optional<PhysicalNICConfig> managementNIC;
  std::optional<BMCSpec> bmc;
  std::optional<DomainJoinSpec> domainJoin;
  bool enableHyperVRole = false;
  HostNetworkingSpec networking;
  HostStorageSpec storage;
  std::optional<WindowsLicenceSpec> windowsLicence;
  std::optional<ClusterMembershipSpec> clusterMembership;  // owned by the cluster fan-out
  std::string rebootPolicy;  // RebootPolicy
  std::optional<LiveMigrationSpec> liveMigration;
  std::optional<ReplicaServerSpec> replicaServer;
  std::optional<MaintenanceSpec> maintenance;
  std::optional<ISOLibrarySpec> isoLibrary;
};
WENDREL_JSON(HostSpec,
             F("fqdn", &R::fqdn),
             F("computerName", &R::computerName, OmitEmpty),
             F("managementNIC", &R::managementNIC, OmitEmpty),
             F("bmc", &R::bmc, OmitEmpty),
             F("domainJoin", &R::domainJoin, OmitEmpty),
             F("enableHyperVRole", &R::enableHyperVRole),
             F("networking", &R::networking),
             F("storage", &R::storage),
             F("windowsLicence", &R::windowsLicence, OmitEmpty),
             F("clusterMembership", &R::clusterMembership, OmitEmpty),
             F("rebootPolicy", &R::rebootPolicy),
             F("liveMigration", &R::liveMigration, OmitEmpty),
             F("replicaServer", &R::replicaServer, OmitEmpty),
             F("maintenance", &R::maintenance, OmitEmpty),
             F("isoLibrary", &R::isoLibrary, OmitEmpty))

// ---------------------------------------------------------------------------
// Predicates. All compare exactly, letter case included.

// True when a vNIC purpose is exactly "Storage".
bool IsStorage(std::string_view purpose);

// Copies of the vNICs whose purpose is exactly "Storage", in their order.
std::vector<ManagementVNICSpec> StorageVNICs(const HostNetworkingSpec& n);

// The address of each storage vNIC, in order, exactly as written (prefix and
// all); vNICs on DHCP or with an empty address are skipped.
std::vector<std::string> StorageAddresses(const HostNetworkingSpec& n);

// Remove every switch named exactly name, or every vNIC whose switchName is
// exactly name; the rest keep their order. Each reports whether anything
// was removed, so the caller writes the host back only on a change.
bool RemoveHostSwitch(HostNetworkingSpec& n, std::string_view name);
bool RemoveHostVNICsOnSwitch(HostNetworkingSpec& n, std::string_view switchName);

// Whether multipath I/O is required, and whether that overrides an
// operator's explicit "off" (two or more paths do not run without it).
struct MPIODecision {
  bool required = false;
  bool overridden = false;
  friend bool operator==(const MPIODecision&, const MPIODecision&) = default;
};
MPIODecision MPIORequired(const ISCSIStorageSpec& s);

// "DiscoveryAndTarget" presents CHAP at discovery as well as at logins.
bool AuthenticatesDiscovery(std::string_view chapScope);
// The automatic scope (empty text) tries discovery without CHAP and may
// retry with it when the array asks.
bool MayRetryDiscoveryWithCHAP(std::string_view chapScope);

}  // namespace wendrel::types
