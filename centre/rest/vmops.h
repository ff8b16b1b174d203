// The rules of the VM operations an operator starts on one VM (clone,
// storage move, rename), kept apart from their handlers so that they test
// without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types/vm.h"

namespace wendrel::rest {

// Where a storage move puts each declared disk: dest, a backslash and the
// disk's file name, in disk order; allThere when every disk already has
// its planned path (ignoring letter case), true for no disks.
struct DiskPlan {
  std::vector<std::string> paths;
  bool allThere = true;
};
DiskPlan plannedDiskPaths(const std::vector<types::VMDiskSpec>& disks, std::string_view dest);

// The part of a path after its last backslash or "/"; empty when the path
// ends with one (or is empty).
std::string_view diskFileName(std::string_view path);

// Whether a folder lies on storage every node of a cluster reaches: under
// C:\ClusterStorage\ or a UNC path, with either slash, in any letter case.
bool isClusterSharedPath(std::string_view path);

// The refusal text for a VM's new name (already trimmed); empty accepts.
std::string vmNameRefused(std::string_view name);

}  // namespace wendrel::rest
