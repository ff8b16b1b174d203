// The desired state of VMs and the one-shot actions on a single VM. No
// handler here talks to a host: each action becomes one job for the agent
// of the host that runs the VM now, plus one audit record on the VM.
#include "centre/rest/vms.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/scrub.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/dvports/dvports.h"
#include "centre/failover/failover.h"
#include "centre/rest/audit.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

const std::set<std::string, std::less<>> vmJobKinds = {
    "VMCheckpoint",  "VMApplyCheckpoint", "VMRemoveCheckpoint",  "VMExport",
    "ClusterMoveVM", "MigrateVM",         "VMDiscardSavedState", "VMDiscardSavedStateAndStart",
};

std::optional<types::VM> vmOrReply(Server& s, http::ResponseWriter& w, const Context& ctx,
                                   const std::string& name) {
  auto vm = s.store->GetVM(ctx, name);
  if (!vm) {
    s.serverError(w, "get vm", vm.error());
    return std::nullopt;
  }
  if (!*vm) {
    writeError(w, 404, "vm not found");
    return std::nullopt;
  }
  return std::move(**vm);
}

namespace {

constexpr size_t kVMBodyLimit = 1 << 20;

constexpr std::string_view kNoPlacement =
    "spec.placement requires either hostName (standalone) or clusterName (HA cluster role)";
constexpr std::string_view kBothPlacements =
    "spec.placement.hostName and clusterName are mutually exclusive";
constexpr std::string_view kNestedDynamic =
    "spec.nestedVirtualisation and spec.dynamicMemory cannot both be set: Hyper-V will not start "
    "a nested-enabled VM whose memory is dynamic. Give this VM a fixed memory assignment (clear "
    "dynamic memory) or turn nested virtualisation off";

struct powerBody {
  std::string action;
};
WENDREL_JSON(powerBody, F("action", &R::action))

struct jobBody {
  std::string kind;
  std::map<std::string, std::string> params;
};
WENDREL_JSON(jobBody, F("kind", &R::kind), F("params", &R::params))

struct removeBody {
  std::string host;
};
WENDREL_JSON(removeBody, F("host", &R::host))

types::Job vmJob(std::string host, std::string kind, types::JobParams params,
                 std::string createdBy) {
  types::Job job;
  job.hostName = std::move(host);
  job.kind = std::move(kind);
  job.params = std::move(params);
  job.createdBy = std::move(createdBy);
  return job;
}

}  // namespace

std::string vmSpecRefusal(types::VMSpec& spec, const std::optional<types::VM>& stored) {
  auto& placement = spec.placement;
  if (!placement.hostName.empty() && !placement.clusterName.empty() && stored &&
      stored->spec.placement.hostName == placement.hostName &&
      stored->spec.placement.clusterName == placement.clusterName) {
    placement.hostName.clear();
  }
  if (placement.hostName.empty() && placement.clusterName.empty()) {
    return std::string(kNoPlacement);
  }
  if (!placement.hostName.empty() && !placement.clusterName.empty()) {
    return std::string(kBothPlacements);
  }
  if (spec.nestedVirtualisation && spec.dynamicMemory.has_value()) {
    return std::string(kNestedDynamic);
  }
  return "";
}

// ---------------------------------------------------------------------------
// Helpers shared with the VM operations.

std::optional<std::string> Server::vmExecHost(http::ResponseWriter& w, const Context& ctx,
                                              const types::VM& vm) {
  std::string host = failover::ExecHost(ctx, *store, vm);
  if (host.empty()) {
    writeError(w, 409, "cannot determine the host running " + vm.meta.name);
    return std::nullopt;
  }
  return host;
}

Status Server::resolveDvports(const Context& ctx, types::VM& vm) {
  return dvports::Resolve(ctx, *store, vm);
}

// ---------------------------------------------------------------------------
// Desired state.

GuardOutcome Server::vmSpecGuards(const Context& ctx, types::VM& next,
                                  const std::optional<types::VM>& stored) {
  if (std::string refusal = vmSpecRefusal(next.spec, stored); !refusal.empty()) {
    return specRefusal{400, std::move(refusal)};
  }
  if (auto bound = resolveDvports(ctx, next); !bound) {
    return specRefusal{400, bound.error().message()};
  }
  return std::nullopt;
}

void Server::handleListVMs(http::ResponseWriter& w, http::Request& r) {
  // The fleet list never shows pictures, so the store leaves them unread.
  auto vms = store->ListVMsWithoutScreens(r.context());
  if (!vms) {
    serverError(w, "list vms", vms.error());
    return;
  }
  for (auto& vm : *vms) vm.status.screenPng = {};
  // Set even when empty, so that no VMs reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::VM>>(std::move(*vms)));
}

void Server::handleGetVM(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  auto vm = vmOrReply(*this, w, r.context(), name);
  if (!vm) return;
  vm->status.screenPng = {};
  writeJSON(w, 200, *vm);
}

void Server::handleGetVMScreen(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  auto vm = store->GetVM(r.context(), name);
  if (!vm) {
    serverError(w, "get vm screen", vm.error());
    return;
  }
  if (!*vm || (*vm)->status.screenPng.empty()) {
    writeError(w, 404, "no screen available");
    return;
  }
  w.header().set("Content-Type", "image/png");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write((*vm)->status.screenPng.str());
}

void Server::handlePutVM(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  if (TrimSpace(name).empty()) {
    writeError(w, 400, "a VM name is required");
    return;
  }
  types::VM vm;
  {
    auto body = r.readBody(kVMBodyLimit);
    if (!body) {
      writeError(w, 400, "invalid vm body: " + body.error().message());
      return;
    }
    // Only the first JSON value is read; what follows it is left alone.
    if (auto dec = json::DecodeStrict(*body, vm, /*allowTrailing=*/true); !dec) {
      writeError(w, 400, "invalid vm body: " + dec.error().message());
      return;
    }
  }
  vm.meta.name = name;
  const Context& ctx = r.context();
  // The stored VM only serves the placement rule and the audit, so a
  // failed read counts as none.
  std::optional<types::VM> stored;
  if (auto got = store->GetVM(ctx, name); got) stored = std::move(*got);

  if (answerGuards(w, vmSpecGuards(ctx, vm, stored))) return;
  auto put = store->PutVM(ctx, vm);
  if (!put) {
    writeFailed(w, "put vm", put.error());
    return;
  }
  const types::VMSpec before = stored ? stored->spec : types::VMSpec{};
  auditWrite(r, "VM", name, stored.has_value(), stored ? stored->meta.generation : 0,
             put->meta.generation, specChanges(before, put->spec));
  writeJSON(w, 200, *put);
}

void Server::handleDeleteVM(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  if (auto del = store->DeleteVM(r.context(), name); !del) {
    serverError(w, "delete vm", del.error());
    return;
  }
  // The record, named after the VM, keeps the agent service from adopting
  // the VM straight back while its host still reports it.
  audit(r, name, "DeleteVM", "removed from management");
  w.writeHeader(204);
}

// ---------------------------------------------------------------------------
// Actions.

void Server::handleVMPower(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  powerBody body;
  if (!decodeActionBody(w, r, body)) return;
  const std::string action = ToLower(body.action);
  std::string kind;
  if (action == "start") {
    kind = "VMStart";
  } else if (action == "stop") {
    kind = "VMStop";
  } else if (action == "restart") {
    kind = "VMRestart";
  } else {
    writeError(w, 400, "action must be start, stop, or restart");
    return;
  }
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, name);
  if (!vm) return;

  std::string host = failover::ExecHost(ctx, *store, *vm);
  // A cluster that has not reported the VM's owner yet still runs it on one
  // of its members; the first one takes the action and the cluster places
  // the role.
  if (host.empty() && !vm->spec.placement.clusterName.empty()) {
    auto cluster = store->GetCluster(ctx, vm->spec.placement.clusterName);
    if (cluster && *cluster) {
      const auto& members = (*cluster)->spec.members;
      if (members && !members->empty()) {
        host = failover::ResolveRegisteredHost(ctx, *store, members->front());
      }
    }
  }
  if (host.empty()) {
    writeError(w, 409, "cannot determine a host to run the power action");
    return;
  }
  auto job = store->EnqueueJob(ctx, vmJob(std::move(host), kind, {{"vm", name}}, jobActor(r)));
  if (!job) {
    serverError(w, "enqueue power job", job.error());
    return;
  }
  audit(r, name, kind, body.action + " " + name, {{"vm", name}});
  writeJSON(w, 202, redactJob(*job));
}

void Server::handleVMJob(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  jobBody body;
  if (!decodeActionBody(w, r, body)) return;
  if (!vmJobKinds.contains(body.kind)) {
    writeError(w, 400, "unsupported VM job kind: " + body.kind);
    return;
  }
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, name);
  if (!vm) return;
  auto host = vmExecHost(w, ctx, *vm);
  if (!host) return;

  types::JobParams params = std::move(body.params);
  params.insert_or_assign("vm", name);
  auto job =
      store->EnqueueJob(ctx, vmJob(std::move(*host), body.kind, std::move(params), jobActor(r)));
  if (!job) {
    serverError(w, "enqueue vm job", job.error());
    return;
  }
  // The caller's parameters stay out of the audit trail: they may carry
  // credentials for the guest.
  audit(r, name, body.kind, body.kind + " " + name, {{"vm", name}});
  writeJSON(w, 202, redactJob(*job));
}

void Server::handleVMRemove(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // The host is only a hint for a VM the centre does not know, so a body
  // that cannot be read simply names none.
  removeBody body;
  if (auto raw = r.readBody(kSmallBodyLimit); !raw || !json::Decode(*raw, body)) {
    body.host.clear();
  }
  const Context& ctx = r.context();
  auto vm = store->GetVM(ctx, name);
  if (!vm) {
    serverError(w, "get vm", vm.error());
    return;
  }
  const bool declared = vm->has_value();
  std::string host;
  if (declared) {
    host = failover::ExecHost(ctx, *store, **vm);
  } else if (!body.host.empty()) {
    host = failover::ResolveRegisteredHost(ctx, *store, body.host);
  }
  if (host.empty()) {
    writeError(w, 409, "cannot determine the host running " + name + " (pass its host)");
    return;
  }
  auto job =
      store->EnqueueJob(ctx, vmJob(std::move(host), "RemoveVM", {{"vm", name}}, jobActor(r)));
  if (!job) {
    serverError(w, "enqueue remove vm", job.error());
    return;
  }
  if (declared) {
    // The job stays queued when this fails: the VM goes from its host
    // either way, and the record can be forgotten again.
    if (auto del = store->DeleteVM(ctx, name); !del) {
      serverError(w, "delete vm desired", del.error());
      return;
    }
  }
  audit(r, name, "DeleteVM", "removed VM " + name, {{"vm", name}});
  writeJSON(w, 202, redactJob(*job));
}

}  // namespace wendrel::rest
