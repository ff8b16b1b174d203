/*
 * Finds the stored paths that lie on one Cluster Shared Volume and tells which must move and which
 * can be pointed elsewhere. FindCSVReferences builds the volume's root path, narrows hosts and VMs
 * to the cluster, tests paths with underVolume and sorts the hits by kind; RemainingVolumes gives
 * the other volumes. TemplateImageMissing goes the opposite way, from a template's path to a
 * volume name, and looks that up among the volumes its source cluster reports. Nothing is kept
 * between calls.
 */
#include "centre/refs/csv.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"

namespace wendrel::refs {

namespace {

namespace Kind {
constexpr std::string_view VMDisk = "VMDisk";
constexpr std::string_view TemplateImage = "TemplateImage";
constexpr std::string_view Replication = "Replication";
constexpr std::string_view DefaultStorage = "DefaultStorage";
}  // namespace Kind

// Disks and images must move with their data; the rest are settings that
// can be pointed elsewhere, replication before default paths.
int weight(std::string_view kind) {
  if (kind == Kind::Replication) return 1;
  if (kind == Kind::DefaultStorage) return 2;
  // A kind not named above sorts in front, with the things that must move.
  return 0;
}

// Names are stored in lower case, so a lookup must lower its key too. An absent member list gives
// an empty set, which matches no name.
std::set<std::string> lowerMembers(const types::Cluster& cluster) {
  std::set<std::string> out;
  if (cluster.spec.members) {
    for (const auto& m : *cluster.spec.members) out.insert(ToLower(m));
  }
  return out;
}

Reference ref(std::string_view kind, std::string_view objectType, const std::string& name,
              std::string_view field, const std::string& path, bool repointable) {
  return Reference{std::string(kind), std::string(objectType), name, std::string(field), path,
                   repointable};
}

}  // namespace

// The volume's root itself counts, as does whatever lies below it. root must come without a final
// separator, because the character after the shared start has to be one: with root "X:\a\vol1", 9
// characters long, "x:\a\vol10\d" has "0" at index 9 and is rejected. A blank path gives false, so
// an unset setting is no reference.
bool underVolume(std::string_view path, std::string_view root) {
  std::string p = ToLower(TrimSpace(path));
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.empty()) return false;
  const std::string r = ToLower(root);
  if (p == r) return true;
  if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0) return false;
  return p[r.size()] == '\\' || p[r.size()] == '/';
}

// A host on the member list is in scope even if its own membership names another cluster. The
// pointers lead into hosts, so that vector must outlive the result unchanged.
std::vector<const types::Host*> hostsInScope(const std::vector<types::Host>& hosts,
                                             const types::Cluster& cluster) {
  const auto members = lowerMembers(cluster);
  std::vector<const types::Host*> out;
  for (const auto& h : hosts) {
    const auto& membership = h.spec.clusterMembership;
    // A standalone host may keep its files on any cluster's volume path.
    if (members.contains(ToLower(h.meta.name)) || !membership ||
        membership->clusterName.empty() || EqualFold(membership->clusterName, cluster.meta.name)) {
      out.push_back(&h);
    }
  }
  return out;
}

std::vector<const types::VM*> vmsInScope(const std::vector<types::VM>& vms,
                                         const types::Cluster& cluster) {
  const auto members = lowerMembers(cluster);
  std::vector<const types::VM*> out;
  for (const auto& vm : vms) {
    const auto& p = vm.spec.placement;
    // A VM placed on neither a host nor a cluster is included, as nothing ties it to another
    // cluster.
    if (EqualFold(p.clusterName, cluster.meta.name) || members.contains(ToLower(p.hostName)) ||
        (p.hostName.empty() && p.clusterName.empty())) {
      out.push_back(&vm);
    }
  }
  return out;
}

std::vector<Reference> FindCSVReferences(std::string_view volume,
                                         const std::vector<types::Host>& hosts,
                                         const std::vector<types::VM>& vms,
                                         const types::Cluster& cluster,
                                         const std::vector<types::VMTemplate>& templates) {
  std::vector<Reference> out;
  // Without a name, root would be the common storage root and not a volume.
  if (volume.empty()) return out;
  const std::string root = std::string(kClusterStorageRoot) + std::string(volume);

  for (const auto& t : templates) {
    if (underVolume(t.sourceDiskPath, root)) {
      out.push_back(ref(Kind::TemplateImage, "Template", t.name, "sourceDiskPath",
                        t.sourceDiskPath, false));
    }
  }
  for (const types::VM* vm : vmsInScope(vms, cluster)) {
    for (const auto& disk : vm->spec.disks) {
      if (!underVolume(disk.path, root)) continue;
      out.push_back(
          ref(Kind::VMDisk, "VM", vm->meta.name, "spec.disks[].path", disk.path, false));
      break;  // one disk is enough to say the VM must move
    }
  }
  const auto& spec = cluster.spec;
  if (spec.replicaBroker && underVolume(spec.replicaBroker->storagePath, root)) {
    out.push_back(ref(Kind::Replication, "Cluster", cluster.meta.name,
                      "spec.replicaBroker.storagePath", spec.replicaBroker->storagePath, true));
  }
  if (underVolume(spec.defaultStoragePath, root)) {
    out.push_back(ref(Kind::DefaultStorage, "Cluster", cluster.meta.name, "spec.defaultStoragePath",
                      spec.defaultStoragePath, true));
  }
  for (const types::Host* h : hostsInScope(hosts, cluster)) {
    const auto& hs = h->spec;
    if (hs.replicaServer && underVolume(hs.replicaServer->defaultStorageLocation, root)) {
      out.push_back(ref(Kind::Replication, "Host", h->meta.name,
                        "spec.replicaServer.defaultStorageLocation",
                        hs.replicaServer->defaultStorageLocation, true));
    }
    if (underVolume(hs.storage.defaultVMPath, root)) {
      out.push_back(ref(Kind::DefaultStorage, "Host", h->meta.name, "spec.storage.defaultVMPath",
                        hs.storage.defaultVMPath, true));
    }
    if (underVolume(hs.storage.defaultVHDPath, root)) {
      out.push_back(ref(Kind::DefaultStorage, "Host", h->meta.name, "spec.storage.defaultVHDPath",
                        hs.storage.defaultVHDPath, true));
    }
  }
  // A stable sort keeps the order of the search within a weight: templates before VMs, the cluster
  // before the hosts. Hits with weights 0, 2, 1 come out as 0, 1, 2.
  std::stable_sort(out.begin(), out.end(), [](const Reference& a, const Reference& b) {
    return weight(a.kind) < weight(b.kind);
  });
  return out;
}

std::vector<std::string> RemainingVolumes(std::string_view volume, const types::Cluster& cluster) {
  std::vector<std::string> out;
  for (const auto& v : cluster.spec.volumes) {
    if (v.name.empty() || v.name == volume) continue;
    out.push_back(v.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string csvVolumeOf(std::string_view path) {
  std::string p(TrimSpace(path));
  std::replace(p.begin(), p.end(), '/', '\\');
  // The prefix is ASCII, so comparing it byte by byte keeps the offset of
  // the volume name exact.
  const auto asciiFold = [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  };
  // The length check also keeps std::equal within p, and a path that is just the storage root
  // names no volume.
  if (p.size() <= kClusterStorageRoot.size() ||
      !std::equal(kClusterStorageRoot.begin(), kClusterStorageRoot.end(), p.begin(), asciiFold)) {
    return {};
  }
  const std::string rest = p.substr(kClusterStorageRoot.size());
  // Without a further separator find gives npos and the whole rest is the name, so "vol1\a.vhdx"
  // and "vol1" both give "vol1".
  return rest.substr(0, rest.find('\\'));
}

// The text in the last parentheses is taken as the volume, so "Cluster Disk 1 (Volume1)" gives
// "Volume1". Without a pair in the right order the whole trimmed name is used.
std::string csvVolumeOfCSVName(std::string_view name) {
  const size_t open = name.rfind('(');
  const size_t close = name.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(TrimSpace(name.substr(open + 1, close - open - 1)));
  }
  return std::string(TrimSpace(name));
}

// An empty result means that nothing shows the image to be missing, which includes a path off the
// shared volumes, a template without a source cluster and a cluster not in the list.
std::string TemplateImageMissing(std::span<const types::Cluster> clusters,
                                 const types::VMTemplate& t) {
  const std::string volume = csvVolumeOf(t.sourceDiskPath);
  if (volume.empty() || t.sourceCluster.empty()) return {};
  auto c = std::find_if(clusters.begin(), clusters.end(), [&](const types::Cluster& c) {
    return EqualFold(c.meta.name, t.sourceCluster);
  });
  // Without a report there is nothing to say the volume went.
  if (c == clusters.end() || c->status.csvs.empty()) return {};
  for (const auto& csv : c->status.csvs) {
    if (EqualFold(csvVolumeOfCSVName(csv.name), volume)) return {};
  }
  return "its image is on Cluster Shared Volume " + volume + ", which " + t.sourceCluster +
         " no longer has";
}

}  // namespace wendrel::refs
