// Distributed ports: named switch-and-VLAN pairs of one cluster or one
// standalone host, which VM adapters name instead of a switch of their own.
// An adapter copies the port's switch and VLAN when its VM is declared, so a
// changed port reaches its VMs only by rewriting their desired records.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "base/unicode.h"
#include "centre/dvports/dvports.h"
#include "centre/rest/dvports.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// A port's key among the adapters of a VM listing: its scope exactly, and
// its name in lower case.
using portKey = std::tuple<std::string, std::string, std::string>;

portKey keyOf(const types::Dvport& scope, std::string_view name) {
  return {scope.clusterName, scope.hostName, ToLower(name)};
}

// How far a VM has caught up with its desired record.
std::string syncOf(const types::VM& vm) {
  if (vm.status.phase == "Error" || vm.status.phase == "Degraded") return "error";
  if (vm.status.observedGeneration < vm.meta.generation) return "out_of_sync";
  return "in_sync";
}

// Every adapter naming a port, grouped by the port it names in its VM's
// scope, in VM order and then adapter order: one pass serves every port of
// a list.
std::map<portKey, std::vector<dvportAssignment>> assignmentsByPort(
    const std::vector<types::VM>& vms) {
  std::map<portKey, std::vector<dvportAssignment>> out;
  for (const auto& vm : vms) {
    const types::Dvport scope = dvports::ScopeOf(vm);
    for (const auto& nic : vm.spec.networkAdapters) {
      if (nic.dvportName.empty()) continue;
      out[keyOf(scope, nic.dvportName)].push_back({vm.meta.name, nic.name, syncOf(vm)});
    }
  }
  return out;
}

// The read view of port with its assignments; the list leaves the
// assignments themselves out.
dvportView viewOf(const types::Dvport& port, std::vector<dvportAssignment> assignments,
                  bool withAssignments) {
  dvportView v{.name = port.name,
               .clusterName = port.clusterName,
               .hostName = port.hostName,
               .switchName = port.switchName,
               .vlanId = port.vlanId,
               .description = port.description};
  std::set<std::string> vms;
  for (const auto& a : assignments) vms.insert(ToLower(a.vm));
  v.assignedCount = static_cast<int64_t>(vms.size());
  v.nicCount = static_cast<int64_t>(assignments.size());
  if (withAssignments) v.assignments = std::move(assignments);
  if (!types::Scope(port).ok) v.problem = std::string(dvports::kUnscopedProblem);
  return v;
}

}  // namespace

types::Dvport Server::dvportScopeFromQuery(const http::Request& r) const {
  return types::Dvport{.clusterName = std::string(TrimSpace(r.query("cluster"))),
                       .hostName = std::string(TrimSpace(r.query("host")))};
}

Result<std::vector<dvportAssignment>> Server::dvportAssignments(const Context& ctx,
                                                                const types::Dvport& port) {
  // Screens are most of a VM record and no assignment needs them.
  WASSIGN(const auto vms, store->ListVMsWithoutScreens(ctx));
  auto byPort = assignmentsByPort(vms);
  auto it = byPort.find(keyOf(port, port.name));
  if (it == byPort.end()) return std::vector<dvportAssignment>{};
  return std::move(it->second);
}

Result<std::string> Server::clusterOwning(const Context& ctx, const std::string& host) {
  return store->ClusterOfMember(ctx, host);
}

Status Server::refanDvport(const Context& ctx, const types::Dvport& port) {
  WASSIGN(auto vms, store->ListVMsWithoutScreens(ctx));
  const std::string wanted = ToLower(port.name);
  for (auto& vm : vms) {
    if (!types::SameScope(dvports::ScopeOf(vm), port)) continue;
    bool changed = false;
    for (auto& nic : vm.spec.networkAdapters) {
      if (nic.dvportName.empty() || ToLower(nic.dvportName) != wanted) continue;
      if (nic.switchName == port.switchName && nic.vlanID == port.vlanId) continue;
      nic.switchName = port.switchName;
      nic.vlanID = port.vlanId;
      changed = true;
    }
    if (!changed) continue;
    if (auto put = store->PutVM(ctx, vm); !put) return Fail(std::move(put).error());
  }
  return Ok();
}

void Server::handleListDvports(http::ResponseWriter& w, http::Request& r) {
  auto ports = store->ListDvports(r.context());
  if (!ports) {
    serverError(w, "list dvports", ports.error());
    return;
  }
  // One VM listing for every port; a failed one shows every port unused
  // rather than failing the list the web UI polls.
  std::map<portKey, std::vector<dvportAssignment>> byPort;
  if (auto vms = store->ListVMsWithoutScreens(r.context())) byPort = assignmentsByPort(*vms);
  std::vector<dvportView> out;
  out.reserve(ports->size());
  for (const auto& p : *ports) {
    auto it = byPort.find(keyOf(p, p.name));
    out.push_back(viewOf(p, it == byPort.end() ? std::vector<dvportAssignment>{} : it->second,
                         /*withAssignments=*/false));
  }
  // Set even when empty, so that no ports reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<dvportView>>(std::move(out)));
}

void Server::handleGetDvport(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const types::Dvport scope = dvportScopeFromQuery(r);
  auto port = store->GetDvport(r.context(), scope, name);
  if (!port) {
    serverError(w, "get dvport", port.error());
    return;
  }
  if (!*port) {
    writeError(w, 404, "no distributed port named " + name + " on " + dvports::ScopeLabel(scope));
    return;
  }
  auto assignments = dvportAssignments(r.context(), **port);
  if (!assignments) {
    serverError(w, "dvport assignments", assignments.error());
    return;
  }
  writeJSON(w, 200, viewOf(**port, std::move(*assignments), /*withAssignments=*/true));
}

void Server::handlePutDvport(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  types::Dvport port;
  if (!decodeStrictBody(w, r, "invalid dvport body", port)) return;
  port.name = r.pathValue("name");
  if (port.clusterName.empty() && port.hostName.empty()) {
    const types::Dvport q = dvportScopeFromQuery(r);
    port.clusterName = q.clusterName;
    port.hostName = q.hostName;
  }
  port.clusterName = std::string(TrimSpace(port.clusterName));
  port.hostName = std::string(TrimSpace(port.hostName));

  auto stored = store->GetDvport(ctx, port, port.name);
  if (!stored) {
    serverError(w, "get dvport", stored.error());
    return;
  }
  // The same refusals as the import, the switch change against the port
  // stored in this scope included.
  if (answerGuards(w, dvportGuards(ctx, port, *stored), "list clusters")) return;

  const bool existed = stored->has_value();
  bool adopted = false;
  if (!existed) {
    // A port written before ports had scopes becomes this one when it names
    // the same switch; one on another switch is another network and stays.
    auto unscoped = store->GetDvport(ctx, types::Dvport{}, port.name);
    if (!unscoped) {
      serverError(w, "get unscoped dvport", unscoped.error());
      return;
    }
    adopted = *unscoped && ToLower((*unscoped)->switchName) == ToLower(port.switchName);
  }
  // The scoped port is written before the unscoped one goes, so that a
  // failure in between loses neither.
  if (auto put = store->PutDvport(ctx, port); !put) {
    serverError(w, "put dvport", put.error());
    return;
  }
  if (adopted) {
    if (auto del = store->DeleteDvport(ctx, types::Dvport{}, port.name); !del) {
      serverError(w, "adopt dvport", del.error());
      return;
    }
  }
  // Every save pushes, not only a changed VLAN: the push writes only the
  // adapters that differ, so saving again completes one that failed
  // halfway and puts right an adapter edited behind the port's back.
  Status refan = Ok();
  if (existed) {
    refan = refanDvport(ctx, port);
    if (!refan) log.Error("dvport fan-out failed", {{"dvport", port.name}, {"err", refan.error()}});
  }
  const std::string kind = existed ? "EditDvport" : adopted ? "ScopeDvport" : "CreateDvport";
  audit(r, "centre", kind,
        "dvport " + port.name + " on " + port.switchName + " (" + dvports::ScopeLabel(port) + ")",
        {{"dvport", port.name},
         {"switch", port.switchName},
         {"cluster", port.clusterName},
         {"host", port.hostName}});
  if (!refan) {
    writeError(w, 500,
               "distributed port " + port.name +
                   " was saved, but its switch and VLAN could not be written into every VM that "
                   "uses it; save the port again to retry");
    return;
  }
  writeJSON(w, 200, port);
}

void Server::handleDeleteDvport(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  types::Dvport scope = dvportScopeFromQuery(r);
  scope.name = name;
  auto assignments = dvportAssignments(r.context(), scope);
  if (!assignments) {
    serverError(w, "dvport assignments", assignments.error());
    return;
  }
  const std::string label = dvports::ScopeLabel(scope);
  if (!assignments->empty()) {
    std::string users;
    for (const auto& a : *assignments) {
      if (!users.empty()) users += ", ";
      users += a.vm + " (" + a.nic + ")";
    }
    writeError(w, 409,
               "cannot delete distributed port " + name + " on " + label + ": in use by " + users);
    return;
  }
  if (auto del = store->DeleteDvport(r.context(), scope, name); !del) {
    serverError(w, "delete dvport", del.error());
    return;
  }
  audit(r, "centre", "DeleteDvport", "deleted dvport " + name + " (" + label + ")",
        {{"dvport", name}, {"cluster", scope.clusterName}, {"host", scope.hostName}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
