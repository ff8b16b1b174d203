// Checks the REST handlers run on names and on host networking before they
// store a record. All are pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types/host_spec.h"
#include "base/error.h"

namespace wendrel::types {

// Whether name can serve as a file name under the library directory (a
// template, a cluster blueprint, a deployed VM). kind names the thing in the
// message: "template name is required". The first failing check decides:
// blank, longer than 64 bytes, one of \ / : * ? " < > |, a control
// character, a trailing dot or space, a reserved Windows device name.
// Errors are of kind Invalid.
Status ValidateFileSafeName(std::string_view kind, std::string_view name);

// Whether name, trimmed, can be a computer object's name in Active
// Directory: present, at most 15 bytes, and free of the characters a
// computer name may not hold. Errors are of kind Invalid.
Status ValidateNetBIOSName(std::string_view kind, std::string_view name);

// One finding of the storage-network and MTU checks.
struct StorageNetworkProblem {
  std::string VNIC;    // the vNIC it is about; empty when Why names them or it is about a switch
  std::string Why;     // one or two sentences for operators
  bool Fatal = false;  // the networking cannot be applied as declared; false is advice

  // VNIC, a blank and Why; Why alone when VNIC is empty.
  std::string Error() const;

  friend bool operator==(const StorageNetworkProblem&, const StorageNetworkProblem&) = default;
};

// MTU findings, in three groups: switches out of range; vNICs out of range
// or above their uplinks; storage vNICs that leave jumbo frames unused
// (advice). An MTU of 0 declares none.
std::vector<StorageNetworkProblem> ValidateMTU(const HostNetworkingSpec& n);

// Findings about the storage vNICs: pinning to adapters that are not team
// members, unpinned vNICs on teamed switches, storage on DHCP, two vNICs
// sharing one adapter or one subnet, and (with requireRedundant) a single
// storage path. No storage vNIC gives no findings. Groups of vNICs sharing
// an adapter or a subnet come in ascending order of the adapter or subnet.
std::vector<StorageNetworkProblem> ValidateStorageNetwork(bool requireRedundant,
                                                          const HostNetworkingSpec& n);

// The fatal entries of problems, in order.
std::vector<StorageNetworkProblem> FatalStorageNetworkProblems(
    const std::vector<StorageNetworkProblem>& problems);

}  // namespace wendrel::types
