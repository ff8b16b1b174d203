/*
 * Turns store records into host names, DNS names and the string map a failover job carries. Each
 * store read passes through found() or a direct check of the result, so a failure becomes an empty
 * value that the next step can fall back from. Cluster lookups take the owner from reportedOwner,
 * and the host lookups for a VM finish in ResolveRegisteredHost, which swaps the spelling for the
 * stored one. PlanFlip builds on the DNS and path helpers: it asks FleetDomain once and hands the
 * suffix to whichever name helper fits the placement.
 */
#include "centre/failover/failover.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "centre/store/store.h"

namespace wendrel::failover {
namespace {

// A failed read and a missing record lead to the same fallback.
template <class T>
std::optional<T> found(Result<std::optional<T>> r) {
  if (!r) return std::nullopt;
  // The result was taken by value, so the record can be moved out of it instead of copied.
  return std::move(*r);
}

std::string withDomain(std::string_view name, std::string_view domain) {
  std::string out(name);
  // Without a suffix the dot is left out too: "hv1" with "corp.example" gives "hv1.corp.example",
  // with "" it stays "hv1" and not "hv1.".
  if (!domain.empty()) {
    out += '.';
    out += domain;
  }
  return out;
}

// The owner node the cluster reports for the VM, as the cluster spells it;
// nullopt when the cluster does not report the VM with an owner.
std::optional<std::string> reportedOwner(const types::Cluster& cluster, std::string_view vmName) {
  for (const auto& v : cluster.status.vms) {
    // Both tests sit in one condition so that an entry without an owner does not end the search:
    // {"web", ""} followed by {"WEB", "NODE2"} still gives "NODE2" for "web".
    if (!v.ownerNode.empty() && EqualFold(v.name, vmName)) return v.ownerNode;
  }
  return std::nullopt;
}

void set(std::map<std::string, std::string>& params, std::string_view key, std::string value) {
  params.insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

std::string ResolveRegisteredHost(const Context& ctx, store::Store& store, std::string_view name) {
  if (name.empty()) return {};
  auto hosts = store.ListHostIdentities(ctx);
  if (!hosts) return std::string(name);
  for (auto& h : *hosts) {
    // The name is moved out of the local list, which is fine only because the function returns at
    // once.
    if (EqualFold(h.name, name)) return std::move(h.name);
  }
  return std::string(name);
}

std::string ExecHost(const Context& ctx, store::Store& store, const types::VM& vm) {
  const auto& placement = vm.spec.placement;
  if (!placement.clusterName.empty()) {
    // A miss at either step, no cluster record or no owner in it, drops through to the placement
    // host below instead of returning.
    if (auto cluster = found(store.GetCluster(ctx, placement.clusterName))) {
      if (auto owner = reportedOwner(*cluster, vm.meta.name)) {
        return ResolveRegisteredHost(ctx, store, *owner);
      }
    }
  }
  if (!placement.hostName.empty()) return ResolveRegisteredHost(ctx, store, placement.hostName);
  return {};
}

std::string ReplicaExecHost(const Context& ctx, store::Store& store, const types::VM& vm) {
  if (!vm.spec.replication) return {};
  const auto& repl = *vm.spec.replication;
  if (!repl.targetHost.empty()) return ResolveRegisteredHost(ctx, store, repl.targetHost);
  // From here on a miss ends in "": the placement names the side the VM itself runs on, so it
  // cannot stand in for the replica's.
  if (repl.targetCluster.empty()) return {};
  auto cluster = found(store.GetCluster(ctx, repl.targetCluster));
  if (!cluster) return {};
  if (auto owner = reportedOwner(*cluster, vm.meta.name)) {
    return ResolveRegisteredHost(ctx, store, *owner);
  }
  const auto& members = cluster->spec.members;
  // The member list is optional, so it is tested for being set before being empty; both cases end
  // in "".
  if (members && !members->empty()) return ResolveRegisteredHost(ctx, store, members->front());
  return {};
}

void PlanFlip(const Context& ctx, store::Store& store, std::map<std::string, std::string>& params,
              bool enable, const types::VM& vm) {
  if (!vm.spec.replication) return;
  const auto& repl = *vm.spec.replication;
  const auto& placement = vm.spec.placement;

  set(params, FlipKey::flip, std::string(FlipMode::Full));
  // Here the target cluster wins when both targets are set, while ReplicaExecHost looks at the
  // target host first.
  if (!repl.targetCluster.empty()) {
    set(params, FlipKey::placeCluster, repl.targetCluster);
  } else {
    set(params, FlipKey::placeHost, repl.targetHost);
  }

  // Only a placed VM gets a new replication target, and only that target
  // needs the fleet's DNS suffix.
  if (!placement.clusterName.empty() || !placement.hostName.empty()) {
    const std::string domain = FleetDomain(ctx, store);
    // A clustered VM takes this branch even if it also has a host name, and then no ensureReplica
    // keys are written.
    if (!placement.clusterName.empty()) {
      set(params, FlipKey::replTargetCluster, placement.clusterName);
      set(params, FlipKey::replicaServer,
          ClusterBrokerFQDN(ctx, store, placement.clusterName, domain));
    } else {
      set(params, FlipKey::replTargetHost, placement.hostName);
      set(params, FlipKey::replicaServer, HostFQDN(ctx, store, placement.hostName, domain));
      set(params, FlipKey::ensureReplicaHost, placement.hostName);
      set(params, FlipKey::ensureReplicaPath, FirstReplicaPath(ctx, store, placement.hostName));
    }
  }

  set(params, FlipKey::replEnabled, enable ? "true" : "false");
  set(params, FlipKey::freq, fmt::format("{}", repl.frequencySeconds));
  set(params, FlipKey::auth, repl.authenticationType);
  set(params, FlipKey::port, fmt::format("{}", repl.port));
}

std::string FleetDomain(const Context& ctx, store::Store& store) {
  auto hosts = store.ListHostIdentities(ctx);
  if (!hosts) return {};
  for (const auto& h : *hosts) {
    // The choice is made per host before looking for a dot, so a registered "hv1" hides a desired
    // "hv1.lab.example" and the host is passed over.
    const std::string& fqdn = h.fqdn.empty() ? h.desiredFQDN : h.fqdn;
    const auto dot = fqdn.find('.');
    // ".x" has its dot at 0 and is skipped. "hv1." has it at 3, so substr(4) starts at the end of
    // the text and returns "", which ends the search with an empty suffix.
    if (dot != std::string::npos && dot >= 1) return fqdn.substr(dot + 1);
  }
  return {};
}

std::string HostFQDN(const Context& ctx, store::Store& store, std::string_view host,
                     std::string_view domain) {
  if (auto view = found(store.GetHost(ctx, std::string(host)))) {
    if (!view->fqdn.empty()) return std::move(view->fqdn);
    if (!view->desired.spec.fqdn.empty()) return std::move(view->desired.spec.fqdn);
  }
  return withDomain(host, domain);
}

std::string ClusterBrokerFQDN(const Context& ctx, store::Store& store, std::string_view cluster,
                              std::string_view domain) {
  auto c = found(store.GetCluster(ctx, std::string(cluster)));
  // The order matters: each test guards the dereference in the next one.
  if (!c || !c->spec.replicaBroker || c->spec.replicaBroker->name.empty()) return {};
  return withDomain(c->spec.replicaBroker->name, domain);
}

std::string FirstReplicaPath(const Context& ctx, store::Store& store, std::string_view host) {
  auto view = found(store.GetHost(ctx, std::string(host)));
  if (!view) return {};
  for (const auto& volume : view->status.resources.volumes) {
    if (volume.path.empty()) continue;
    // A view is trimmed rather than the stored path, and it stays valid because the host record
    // outlives it. "C:\" shrinks to "C:" and becomes "C:\Replica".
    std::string_view path = volume.path;
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    return std::string(path) + "\\Replica";
  }
  return {};
}

}  // namespace wendrel::failover
