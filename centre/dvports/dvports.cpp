/*
 * Fills in the switch and VLAN of a VM's network adapters from the distributed ports they name,
 * looking each port up only within the cluster or host where the VM is placed.
 */
#include "centre/dvports/dvports.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "centre/store/store.h"

namespace wendrel::dvports {

// The cluster wins when both are set. With neither, the scope stays empty and ScopeLabel says so.
types::Dvport ScopeOf(const types::VM& vm) {
  types::Dvport scope;
  if (!vm.spec.placement.clusterName.empty()) {
    scope.clusterName = vm.spec.placement.clusterName;
  } else {
    scope.hostName = vm.spec.placement.hostName;
  }
  return scope;
}

std::string ScopeLabel(const types::Dvport& scope) {
  auto [kind, name, ok] = types::Scope(scope);
  if (!ok) return "no cluster or host";
  return kind + " " + name;
}

// Adapters are changed in place one by one, so a failure leaves the earlier ones already filled
// in.
Status Resolve(const Context& ctx, store::Store& store, types::VM& vm) {
  const types::Dvport scope = ScopeOf(vm);
  for (auto& nic : vm.spec.networkAdapters) {
    if (nic.dvportName.empty()) continue;
    auto port = store.GetDvport(ctx, scope, nic.dvportName);
    if (!port) return Fail(std::move(port).error().Wrap("resolve dvport"));
    // The outer result reports a failed lookup, the inner one a port that does not exist.
    if (!*port) {
      return Fail(
          fmt::format("no distributed port named {} is defined on {}, which is where {} runs. A "
                      "port belongs to one cluster or host, so a port of that name elsewhere is "
                      "a different port on a different switch",
                      GoQuote(nic.dvportName), ScopeLabel(scope), vm.meta.name),
          ErrorKind::Invalid);
    }
    const types::Dvport& p = **port;
    if (p.clusterName.empty() && p.hostName.empty()) {
      return Fail(
          fmt::format("distributed port {} cannot be used: {}", GoQuote(p.name), kUnscopedProblem),
          ErrorKind::Invalid);
    }
    nic.switchName = p.switchName;
    nic.vlanID = p.vlanId;
  }
  return Ok();
}

}  // namespace wendrel::dvports
