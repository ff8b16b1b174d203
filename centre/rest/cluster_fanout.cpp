// The cluster fan-out: a cluster's switches, default storage path, live
// migration and replica broker copied into every member's desired host, so
// each agent converges through its own host spec.
#include "centre/rest/cluster_fanout.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// "Equal" throughout the fan-out is equal canonical JSON, the rule the
// stores raise generations by: a member left out when empty is the same
// whether it is absent or present but empty, so a host is written only when
// the agent would see a difference.
template <class T>
bool sameJSON(const T& a, const T& b) {
  // Equality rests on the encoded form, so a type's JSON rules decide it. An optional that encodes
  // as an empty list when set and as null when unset counts as different.
  return json::Equal(a, b);
}

// Chosen when the host's side is optional and the cluster's is not. An unset value never equals a
// set one, so the fan-out writes it, while the unwind and the remnants pass over it.
template <class T>
bool sameJSON(const std::optional<T>& a, const T& b) {
  return a.has_value() && json::Equal(*a, b);
}

// Finds the first entry with exactly this name. A later entry of the same name is neither compared
// nor replaced, and a case variant does not match, so the new entry is appended beside it.
template <class Entry>
bool upsertByName(std::vector<Entry>& list, const Entry& entry) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.name == entry.name; });
  if (it == list.end()) {
    list.push_back(entry);
    return true;
  }
  // Compared before assigning: returning false here is what lets a repeated fan-out skip the write
  // for this host.
  if (sameJSON(*it, entry)) return false;
  *it = entry;
  return true;
}

// Returns a pointer into the map, valid while the map is unchanged. Null means no entry, which
// callers can tell apart from an entry that is present but empty. Keys match exactly, letter case
// included.
template <class V>
const V* lookup(const std::map<std::string, V>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Membership is left unset here, so applying a cluster to a baseline reports a change.
types::Host baselineHost(const std::string& name) {
  types::Host h;
  h.meta.name = name;
  h.spec.fqdn = name;
  h.spec.enableHyperVRole = true;
  h.spec.rebootPolicy = "IfNeeded";
  return h;
}

types::VirtualSwitchSpec hostSwitchFor(const types::ClusterSwitchSpec& sw,
                                       const std::vector<std::string>& nics) {
  types::VirtualSwitchSpec out;
  out.name = sw.name;
  // The order of the adapters is kept and counts in the comparison: NIC2, NIC1 on the host against
  // NIC1, NIC2 here makes the upsert replace the switch.
  out.teamMembers = nics;
  out.teamingMode = sw.teamingMode.empty() ? std::string(kDefaultTeamingMode) : sw.teamingMode;
  out.loadBalancing =
      sw.loadBalancing.empty() ? std::string(kDefaultLoadBalancing) : sw.loadBalancing;
  out.allowManagementOS = sw.allowManagementOS;
  out.mtuBytes = sw.mtuBytes;
  return out;
}

types::ManagementVNICSpec hostVNICFor(const types::ClusterSwitchSpec& sw,
                                      const types::ClusterMgmtVNIC& vnic,
                                      const std::string& member) {
  types::ManagementVNICSpec out;
  out.name = vnic.name;
  out.switchName = sw.name;
  out.vlanID = vnic.vlanID;
  out.minBandwidthWeight = vnic.minBandwidthWeight;
  out.purpose = vnic.purpose;
  out.mtuBytes = vnic.mtuBytes;
  out.rdma = vnic.rdma;
  // With no entry for the member the adapter stays unset and the vNIC is not pinned.
  if (const auto* adapter = lookup(vnic.hostAdapters, member)) out.teamMemberAdapter = *adapter;
  const auto* address = lookup(vnic.hostIPs, member);
  // The address gates the whole record. A member with a gateway entry but an empty address gets no
  // IP configuration, and its gateway is dropped.
  if (address != nullptr && !address->empty()) {
    types::IPConfig ip;
    ip.address = *address;
    if (const auto* gw = lookup(vnic.hostGateways, member)) ip.gateway = *gw;
    if (const auto* dns = lookup(vnic.hostDNS, member)) ip.dnsServers = *dns;
    out.ipConfig = std::move(ip);
  }
  return out;
}

// Used to write the value and to recognise it again in the unwind and the remnants. Changing a
// constant here makes replica servers already stored on hosts compare as different, so an unwind
// would then leave them in place.
types::ReplicaServerSpec replicaServerFor(const types::ReplicaBrokerSpec& broker) {
  return types::ReplicaServerSpec{.enabled = true,
                                  .authenticationType = "Kerberos",
                                  .port = 0,
                                  .defaultStorageLocation = broker.storagePath};
}

bool upsertHostSwitch(std::vector<types::VirtualSwitchSpec>& switches,
                      const types::VirtualSwitchSpec& sw) {
  return upsertByName(switches, sw);
}

bool upsertHostVNIC(std::vector<types::ManagementVNICSpec>& vnics,
                    const types::ManagementVNICSpec& vnic) {
  return upsertByName(vnics, vnic);
}

// Both the switch name and the kept names are folded, unlike the exact match of the upserts. With
// an empty keep list, the whole set of vNICs on the switch goes.
bool pruneHostVNICsOnSwitch(std::vector<types::ManagementVNICSpec>& vnics,
                            std::string_view switchName,
                            const std::vector<types::ClusterMgmtVNIC>& keep) {
  auto kept = [&](const types::ManagementVNICSpec& v) {
    return std::any_of(keep.begin(), keep.end(),
                       [&](const types::ClusterMgmtVNIC& k) { return EqualFold(k.name, v.name); });
  };
  const size_t before = vnics.size();
  std::erase_if(vnics, [&](const types::ManagementVNICSpec& v) {
    return EqualFold(v.switchName, switchName) && !kept(v);
  });
  return vnics.size() != before;
}

// Withdrawals run before the upserts, so a name that is both withdrawn and declared ends up
// present where the member has adapters for it. The result gathers over the steps; no later step
// may reset it to false.
bool applyClusterToHost(types::Host& host, const std::vector<std::string>& withdrawn,
                        const types::Cluster& cluster, const std::string& member) {
  types::HostSpec& spec = host.spec;
  const types::ClusterSpec& cs = cluster.spec;
  bool changed = false;

  // A host still naming another cluster is moved without a word: the
  // cluster being declared is the operator's latest statement.
  if (!spec.clusterMembership || spec.clusterMembership->clusterName != cluster.meta.name) {
    spec.clusterMembership = types::ClusterMembershipSpec{cluster.meta.name};
    changed = true;
  }

  for (const auto& name : withdrawn) {
    // Both run: a vNIC may outlive its switch in a hand-edited spec.
    const bool sw = types::RemoveHostSwitch(spec.networking, name);
    const bool vnics = types::RemoveHostVNICsOnSwitch(spec.networking, name);
    changed = changed || sw || vnics;
  }

  for (const auto& sw : cs.switches) {
    // A member the switch has no adapters for does not carry it; whatever
    // the host holds under that name is the operator's own.
    if (!sw.hostNICs) continue;
    const auto* nics = lookup(*sw.hostNICs, member);
    // Skipping here also skips the vNIC upserts and the prune below, so a host's own switch of the
    // same name keeps its vNICs.
    if (nics == nullptr || nics->empty()) continue;
    if (upsertHostSwitch(spec.networking.switches, hostSwitchFor(sw, *nics))) changed = true;
    for (const auto& vnic : sw.managementVNICs) {
      if (upsertHostVNIC(spec.networking.managementVNICs, hostVNICFor(sw, vnic, member))) {
        changed = true;
      }
    }
    // Runs for a declared switch even when it lists no vNICs, which is how removing the last one
    // from the cluster reaches the host.
    if (pruneHostVNICsOnSwitch(spec.networking.managementVNICs, sw.name, sw.managementVNICs)) {
      changed = true;
    }
  }

  // An empty path leaves the host's own paths alone. Otherwise one difference sets both: a VM path
  // already right and a VHD path of D:\VHD both end up as the cluster's.
  const std::string& path = cs.defaultStoragePath;
  if (!path.empty() &&
      (spec.storage.defaultVMPath != path || spec.storage.defaultVHDPath != path)) {
    spec.storage.defaultVMPath = path;
    spec.storage.defaultVHDPath = path;
    changed = true;
  }

  // A cluster without live migration settings leaves the host's in place. The replica server below
  // is handled differently: without a broker it is removed.
  if (cs.liveMigration && !sameJSON(spec.liveMigration, *cs.liveMigration)) {
    spec.liveMigration = cs.liveMigration;
    changed = true;
  }

  if (cs.replicaBroker) {
    types::ReplicaServerSpec want = replicaServerFor(*cs.replicaBroker);
    if (!sameJSON(spec.replicaServer, want)) {
      spec.replicaServer = std::move(want);
      changed = true;
    }
  } else if (spec.replicaServer) {
    // Replication in a cluster runs through the broker; a member serving
    // replicas on its own would compete with it.
    spec.replicaServer.reset();
    changed = true;
  }
  return changed;
}

// The membership goes whichever cluster it names, so the caller must pass the cluster the host is
// really leaving. Its spec is what the remaining values are judged against.
bool unwindClusterFanOut(types::Host& host, const types::Cluster& cluster) {
  types::HostSpec& spec = host.spec;
  const types::ClusterSpec& cs = cluster.spec;
  bool changed = false;
  if (spec.clusterMembership) {
    spec.clusterMembership.reset();
    changed = true;
  }
  // Only values still equal to the cluster's are the cluster's: anything
  // else an operator set on the host since, and it stays.
  if (!cs.defaultStoragePath.empty()) {
    // The two paths are judged separately, unlike in the fan-out: a VM path changed to D:\VMs
    // stays while a VHD path still equal to the cluster's is cleared.
    if (spec.storage.defaultVMPath == cs.defaultStoragePath) {
      spec.storage.defaultVMPath.clear();
      changed = true;
    }
    if (spec.storage.defaultVHDPath == cs.defaultStoragePath) {
      spec.storage.defaultVHDPath.clear();
      changed = true;
    }
  }
  if (cs.liveMigration && sameJSON(spec.liveMigration, *cs.liveMigration)) {
    spec.liveMigration.reset();
    changed = true;
  }
  if (cs.replicaBroker && sameJSON(spec.replicaServer, replicaServerFor(*cs.replicaBroker))) {
    spec.replicaServer.reset();
    changed = true;
  }
  return changed;
}

// The conditions must stay in step with unwindClusterFanOut. To report what an unwind will take
// back, call this first, as afterwards the values no longer match.
std::vector<std::string> clusterRemnants(const types::Host& host, const types::Cluster& cluster) {
  const types::HostSpec& spec = host.spec;
  const types::ClusterSpec& cs = cluster.spec;
  std::vector<std::string> out;
  const std::string& path = cs.defaultStoragePath;
  // One matching path is enough for the entry, and two still give a single entry.
  if (!path.empty() &&
      (spec.storage.defaultVMPath == path || spec.storage.defaultVHDPath == path)) {
    out.push_back("default VM and VHD path " + path);
  }
  if (cs.liveMigration && sameJSON(spec.liveMigration, *cs.liveMigration)) {
    out.push_back("live migration settings");
  }
  if (cs.replicaBroker && sameJSON(spec.replicaServer, replicaServerFor(*cs.replicaBroker))) {
    out.push_back("replica server storage " + cs.replicaBroker->storagePath);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Member names.

Result<std::vector<std::string>> memberHosts::variants(const Context& ctx,
                                                       const std::string& member,
                                                       bool* exactStored) {
  if (!names_) {
    // Names only: no host's desired or status document is decoded.
    WASSIGN(auto ids, st_.ListHostIdentities(ctx));
    // Set only after the listing succeeded, so a failed listing is tried again on the next call.
    // An empty list still counts as loaded.
    names_.emplace();
    names_->reserve(ids.size());
    for (auto& id : ids) names_->push_back(std::move(id.name));
  }
  std::vector<std::string> out;
  *exactStored = false;
  for (const auto& n : *names_) {
    if (n == member) {
      *exactStored = true;
    } else if (EqualFold(n, member)) {
      out.push_back(n);
    }
  }
  return out;
}

Result<memberHosts::desiredRecord> memberHosts::desired(const Context& ctx,
                                                        const std::string& member) {
  // A read error returns at once and is not taken for a missing record, which would start a
  // baseline over a spec that exists.
  auto exact = st_.GetDesiredHost(ctx, member);
  if (!exact) return Fail(exact.error().Wrap("get desired host " + member));
  if (*exact) return desiredRecord{member, std::move(*exact)};
  bool exactStored = false;
  auto others = variants(ctx, member, &exactStored);
  if (!others) return Fail(others.error().Wrap("list hosts"));
  for (const auto& name : *others) {
    auto got = st_.GetDesiredHost(ctx, name);
    if (!got) return Fail(got.error().Wrap("get desired host " + name));
    if (*got) return desiredRecord{name, std::move(*got)};
  }
  // For example, member "Host2" with only a status record "host2" yields the name "host2" and no
  // host, so the baseline is written there and not to a second record.
  if (!exactStored && !others->empty()) return desiredRecord{others->front(), std::nullopt};
  return desiredRecord{member, std::nullopt};
}

Result<std::optional<store::HostView>> memberHosts::view(const Context& ctx,
                                                         const std::string& member) {
  WASSIGN(std::optional<store::HostView> exact, st_.GetHost(ctx, member));
  // A record without a desired spec is not final: a case variant that has one is preferred. The
  // exact record is kept as the first fallback.
  if (exact && exact->hasDesired) return exact;
  bool exactStored = false;
  WASSIGN(auto others, variants(ctx, member, &exactStored));
  std::optional<store::HostView> first = std::move(exact);
  for (const auto& name : others) {
    WASSIGN(std::optional<store::HostView> got, st_.GetHost(ctx, name));
    if (!got) continue;
    if (got->hasDesired) return got;
    if (!first) first = std::move(got);
  }
  return first;
}

// ---------------------------------------------------------------------------
// The fan-out.

Status Server::applyClusterToHosts(const Context& ctx, const std::vector<std::string>& withdrawn,
                                   const types::Cluster& cluster) {
  if (!cluster.spec.members) return Ok();
  // One resolver serves the run, so several members without an exact desired record still cost a
  // single listing.
  memberHosts hosts(*store);
  for (const auto& member : *cluster.spec.members) {
    // The first failure ends the run. Hosts written before it keep their new spec, and a later run
    // skips them as unchanged.
    WASSIGN(memberHosts::desiredRecord rec, hosts.desired(ctx, member));
    const bool fresh = !rec.host.has_value();
    types::Host host = fresh ? baselineHost(rec.name) : std::move(*rec.host);
    host.meta.name = rec.name;
    // The member's spelling is passed, not the record's name, because the per-host maps are keyed
    // as the members list writes it.
    const bool changed = applyClusterToHost(host, withdrawn, cluster, member);
    // A fresh baseline is written in any case, since no stored record holds it yet.
    if (!fresh && !changed) continue;
    if (auto put = store->PutDesiredHost(ctx, host); !put) {
      return Fail(put.error().Wrap("put desired host " + rec.name));
    }
  }
  return Ok();
}

}  // namespace wendrel::rest
