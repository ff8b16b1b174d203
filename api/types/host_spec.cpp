/*
 * Queries and edits a host's networking and iSCSI settings in memory. The storage queries copy out
 * of the vNIC list, while the two removals change the caller's spec in place. The multipath and
 * CHAP decisions depend only on their arguments.
 */
#include "api/types/host_spec.h"

#include "api/types/enums.h"

namespace wendrel::types {

bool IsStorage(std::string_view purpose) { return purpose == VNICPurpose::Storage; }

std::vector<ManagementVNICSpec> StorageVNICs(const HostNetworkingSpec& n) {
  std::vector<ManagementVNICSpec> out;
  for (const auto& v : n.managementVNICs) {
    if (IsStorage(v.purpose)) out.push_back(v);
  }
  return out;
}

std::vector<std::string> StorageAddresses(const HostNetworkingSpec& n) {
  std::vector<std::string> out;
  for (const auto& v : n.managementVNICs) {
    if (!IsStorage(v.purpose) || !v.ipConfig || v.ipConfig->address.empty()) continue;
    out.push_back(v.ipConfig->address);
  }
  return out;
}

// Leaves vNICs that name this switch in place; RemoveHostVNICsOnSwitch takes those out separately.
bool RemoveHostSwitch(HostNetworkingSpec& n, std::string_view name) {
  return std::erase_if(n.switches, [&](const VirtualSwitchSpec& s) { return s.name == name; }) > 0;
}

bool RemoveHostVNICsOnSwitch(HostNetworkingSpec& n, std::string_view switchName) {
  return std::erase_if(n.managementVNICs,
                       [&](const ManagementVNICSpec& v) { return v.switchName == switchName; }) > 0;
}

MPIODecision MPIORequired(const ISCSIStorageSpec& s) {
  // Counts entries without comparing them, so one portal listed twice makes two; null portals give
  // false.
  const bool multiPath = s.portals && s.portals->size() >= 2;
  if (!s.enableMPIO) return {.required = multiPath, .overridden = false};
  // An explicit "on" holds even with one portal or none.
  if (*s.enableMPIO) return {.required = true, .overridden = false};
  // An explicit "off" does not stand against two paths: without multipath
  // the host would log in twice to the same LUNs.
  return {.required = multiPath, .overridden = multiPath};
}

bool AuthenticatesDiscovery(std::string_view chapScope) { return chapScope == CHAPScope::DiscoveryAndTarget; }

bool MayRetryDiscoveryWithCHAP(std::string_view chapScope) { return chapScope == CHAPScope::Automatic; }

}  // namespace wendrel::types
