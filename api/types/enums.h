// The value texts of the records' string enumerations.
//
// Members holding these stay plain text: whatever an operator sends is
// stored as it is, and only the values named here are ever compared, always
// exactly (letter case counts). Empty text is a meaningful value for a few
// of them and is named too.
#pragma once

#include <string_view>

namespace wendrel::types {

// Reconcile phase of a host, cluster or VM status; reported by agents only.
namespace Phase {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Progressing = "Progressing";
inline constexpr std::string_view Ready = "Ready";
inline constexpr std::string_view Degraded = "Degraded";
inline constexpr std::string_view Error = "Error";
}  // namespace Phase

// Whether the agent may restart the host to apply its spec.
namespace RebootPolicy {
inline constexpr std::string_view Never = "Never";
inline constexpr std::string_view IfNeeded = "IfNeeded";
}  // namespace RebootPolicy

// Teaming mode of a Switch Embedded Teaming switch.
namespace SETTeamingMode {
inline constexpr std::string_view SwitchIndependent = "SwitchIndependent";
}  // namespace SETTeamingMode

// Load balancing of a Switch Embedded Teaming switch.
namespace SETLoadBalancing {
inline constexpr std::string_view HyperVPort = "HyperVPort";
inline constexpr std::string_view Dynamic = "Dynamic";
}  // namespace SETLoadBalancing

// Shared storage of a cluster.
namespace ClusterStorageKind {
inline constexpr std::string_view S2D = "S2D";
inline constexpr std::string_view ISCSI = "iSCSI";
}  // namespace ClusterStorageKind

// Quorum witness kind; empty text means no witness, like None.
namespace WitnessType {
inline constexpr std::string_view None = "None";
inline constexpr std::string_view FileShare = "FileShare";
inline constexpr std::string_view Cloud = "Cloud";
inline constexpr std::string_view Disk = "Disk";
}  // namespace WitnessType

// Desired and observed power state of a VM. Agents report the first four;
// Offline is the centre's own, for a clustered VM whose role is offline.
namespace VMPowerState {
inline constexpr std::string_view Running = "Running";
inline constexpr std::string_view Off = "Off";
inline constexpr std::string_view Paused = "Paused";
inline constexpr std::string_view Saved = "Saved";
inline constexpr std::string_view Offline = "Offline";
}  // namespace VMPowerState

// What Hyper-V does with a VM when its host starts; empty text sets nothing.
namespace VMStartAction {
inline constexpr std::string_view Nothing = "Nothing";
inline constexpr std::string_view StartIfRunning = "StartIfRunning";
inline constexpr std::string_view Start = "Start";
}  // namespace VMStartAction

// What a host vNIC carries; empty text is management.
namespace VNICPurpose {
inline constexpr std::string_view Management = "";
inline constexpr std::string_view Cluster = "Cluster";
inline constexpr std::string_view LiveMigration = "LiveMigration";
inline constexpr std::string_view Storage = "Storage";
}  // namespace VNICPurpose

// Where iSCSI CHAP is presented. Automatic (empty) discovers without CHAP
// and retries with it when the array asks.
namespace CHAPScope {
inline constexpr std::string_view Automatic = "";
inline constexpr std::string_view TargetOnly = "TargetOnly";
inline constexpr std::string_view DiscoveryAndTarget = "DiscoveryAndTarget";
}  // namespace CHAPScope

// State of a Job; the last three are terminal (see Terminal in library.h).
namespace JobState {
inline constexpr std::string_view Pending = "Pending";
inline constexpr std::string_view Running = "Running";
inline constexpr std::string_view Succeeded = "Succeeded";
inline constexpr std::string_view Failed = "Failed";
inline constexpr std::string_view Cancelled = "Cancelled";
}  // namespace JobState

// Kinds of stored secret. The last three belong to the centre itself.
namespace SecretType {
inline constexpr std::string_view DomainCredential = "DomainCredential";
inline constexpr std::string_view LocalCredential = "LocalCredential";
inline constexpr std::string_view GuestCredential = "GuestCredential";
inline constexpr std::string_view CHAPCredential = "CHAPCredential";
inline constexpr std::string_view ProductKey = "ProductKey";
inline constexpr std::string_view CARoot = "CARoot";
inline constexpr std::string_view SMTP = "smtp";
inline constexpr std::string_view Directory = "directory";
}  // namespace SecretType

// Operator roles and account sources of a User. An empty source counts as
// local.
namespace UserRole {
inline constexpr std::string_view Admin = "admin";
inline constexpr std::string_view Operator = "operator";
inline constexpr std::string_view ReadOnly = "readonly";
}  // namespace UserRole
namespace UserSource {
inline constexpr std::string_view Local = "local";
inline constexpr std::string_view LDAP = "ldap";
}  // namespace UserSource

// Label and annotation keys the centre reads.
namespace LabelKey {
inline constexpr std::string_view Site = "site";      // a host or cluster names its Site
inline constexpr std::string_view Folder = "folder";  // a VM names its VMFolder
inline constexpr std::string_view Role = "role";
}  // namespace LabelKey
namespace AnnotationKey {
inline constexpr std::string_view Notes = "notes";
}  // namespace AnnotationKey

}  // namespace wendrel::types
