// Cluster Shared Volume references: everything in desired state that points
// into one volume of a cluster, the volumes left to point it at instead, and
// whether a template's image still has its volume.
//
// Every function reads only the records handed in: no store, no I/O, no
// state; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/cluster.h"
#include "api/types/objects.h"
#include "api/types/vm.h"
#include "base/json.h"

namespace wendrel::refs {

// One pointer into a volume.
struct Reference {
  std::string kind;        // "VMDisk", "TemplateImage", "Replication" or "DefaultStorage"
  std::string objectType;  // "VM", "Template", "Cluster" or "Host"
  std::string objectName;
  std::string field;  // where in that record the path stands
  std::string path;   // as written in the record
  bool repointable = false;  // the setting can simply name another volume
};
WENDREL_JSON(Reference,
             F("kind", &R::kind),
             F("objectType", &R::objectType),
             F("objectName", &R::objectName),
             F("field", &R::field),
             F("path", &R::path),
             F("repointable", &R::repointable))

// The folder every volume of a cluster is mounted under on each node.
inline constexpr std::string_view kClusterStorageRoot = "C:\\ClusterStorage\\";

// Every reference into "C:\ClusterStorage\<volume>" (letter case ignored)
// among the templates (all of them), the VMs and hosts that belong to
// cluster, and the cluster itself: template images and VM disks first (at
// most one disk per VM, its first in the volume), then replication paths,
// then default storage paths, each group in the order collected. hosts are
// desired records. Nothing for an empty volume.
std::vector<Reference> FindCSVReferences(std::string_view volume,
                                         const std::vector<types::Host>& hosts,
                                         const std::vector<types::VM>& vms,
                                         const types::Cluster& cluster,
                                         const std::vector<types::VMTemplate>& templates);

// The names of the cluster's other declared volumes in ascending byte
// order: empty names and the one equal to volume exactly (letter case
// counts) are left out.
std::vector<std::string> RemainingVolumes(std::string_view volume, const types::Cluster& cluster);

// Why the template's image is gone: "its image is on Cluster Shared Volume
// V, which C no longer has" when its source cluster (the first of clusters
// of that name, letter case ignored) reports CSVs and none of them is the
// image's volume. Empty text when the image is on no volume, the template
// names no cluster, the cluster is not among clusters or reports no CSVs,
// or the volume is reported.
std::string TemplateImageMissing(std::span<const types::Cluster> clusters,
                                 const types::VMTemplate& t);

// The volume a reported CSV name stands for: the trimmed text between the
// last "(" and the last ")" when the "(" comes first ("Cluster Disk 1
// (Volume1)" gives "Volume1"); otherwise the whole name trimmed.
std::string csvVolumeOfCSVName(std::string_view name);

// --- The steps the functions above are made of, open to tests. -----------

// Whether path lies in the volume whose root ("C:\ClusterStorage\<name>")
// is given. Letter case, surrounding white space and trailing separators
// do not count; the separator after the volume may be either slash, but
// everything before it must be backslashes. An empty path never matches.
bool underVolume(std::string_view path, std::string_view root);

// The desired hosts that belong to cluster: its members (letter case
// ignored), hosts in no cluster at all, and hosts whose membership names it
// (letter case ignored). Order kept.
std::vector<const types::Host*> hostsInScope(const std::vector<types::Host>& hosts,
                                             const types::Cluster& cluster);

// The VMs that belong to cluster: placed on it (letter case ignored), else
// on one of its members, else placed nowhere at all. Order kept.
std::vector<const types::VM*> vmsInScope(const std::vector<types::VM>& vms,
                                         const types::Cluster& cluster);

// The volume name inside a path under "C:\ClusterStorage\" (either slash,
// letter case ignored), with its case kept; empty for any other path.
std::string csvVolumeOf(std::string_view path);

}  // namespace wendrel::refs
