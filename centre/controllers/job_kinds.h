// The kinds of the jobs the long-running operations, the workload library
// and the watchers queue for host agents. Every controller spells a kind
// through these constants, so that a kind the agent runs is written once.
#pragma once

#include <string_view>

namespace wendrel::controllers {

namespace JobKind {
// Workload library and VM operations.
inline constexpr std::string_view VMCaptureTemplate = "VMCaptureTemplate";
inline constexpr std::string_view VMDeployFromTemplate = "VMDeployFromTemplate";
inline constexpr std::string_view VMClone = "VMClone";
inline constexpr std::string_view VMMoveStorage = "VMMoveStorage";
inline constexpr std::string_view VMRename = "VMRename";
inline constexpr std::string_view GuestJoinDomain = "GuestJoinDomain";
inline constexpr std::string_view GuestSetIP = "GuestSetIP";
inline constexpr std::string_view GuestActivateAVMA = "GuestActivateAVMA";
inline constexpr std::string_view FetchISO = "FetchISO";
// Rolling cluster updates; "Resync" is also the liveness watcher's nudge.
inline constexpr std::string_view RebootHost = "RebootHost";
inline constexpr std::string_view Resync = "Resync";
// Evacuations.
inline constexpr std::string_view MigrateVM = "MigrateVM";
inline constexpr std::string_view CopyVM = "CopyVM";
// Migrations from vSphere.
inline constexpr std::string_view MigrationEnableCBT = "MigrationEnableCBT";
inline constexpr std::string_view MigrationPass = "MigrationPass";
inline constexpr std::string_view MigrationCleanup = "MigrationCleanup";
// Runbooks and the single-VM failover actions.
inline constexpr std::string_view EnsureTestSwitch = "EnsureTestSwitch";
inline constexpr std::string_view VMTestFailover = "VMTestFailover";
inline constexpr std::string_view VMPlannedFailover = "VMPlannedFailover";
inline constexpr std::string_view VMFailover = "VMFailover";
inline constexpr std::string_view VMHealthProbe = "VMHealthProbe";
inline constexpr std::string_view VMStopTestFailover = "VMStopTestFailover";
inline constexpr std::string_view RemoveTestSwitch = "RemoveTestSwitch";
inline constexpr std::string_view VMCancelFailover = "VMCancelFailover";
inline constexpr std::string_view VMReverseReplication = "VMReverseReplication";
inline constexpr std::string_view VMRemoveReplica = "VMRemoveReplica";
}  // namespace JobKind

// The creator of the jobs the centre queues on its own behalf.
inline constexpr std::string_view kCentreCreator = "centre";

}  // namespace wendrel::controllers
