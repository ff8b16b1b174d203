// Hyper-V Replica for one VM over REST: test, planned and unplanned
// failovers, stopping a test, cancelling a failover, reversing replication
// and removing a leftover replica copy. Each request becomes one agent job;
// a failover that succeeds flips the VM's record when its result comes in.
#include <string>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/controllers/job_kinds.h"
#include "centre/failover/failover.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/vms.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

namespace Kind = controllers::JobKind;
namespace Key = failover::FlipKey;

// One body serves every action, and fields an action has no use for are ignored rather than
// refused. Only the action is required. A vlan sent as text does not decode and is refused.
struct failoverBody {
  std::string action;
  std::string recoveryPoint;
  std::string network;
  std::string dvport;
  int64_t vlan = 0;
};
WENDREL_JSON(failoverBody, F("action", &R::action), F("recoveryPoint", &R::recoveryPoint),
             F("network", &R::network), F("dvport", &R::dvport), F("vlan", &R::vlan))

struct removeReplicaBody {
  std::string host;
};
WENDREL_JSON(removeReplicaBody, F("host", &R::host))

}  // namespace

// The checks run from the general to the particular: body, VM, replication, replica host, and the
// action's name last. An unknown action on a VM without replication is therefore answered with the
// replication refusal. Nothing is queued or audited until each check has passed.
void Server::handleVMFailover(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  failoverBody body;
  if (!decodeActionBody(w, r, body)) return;
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, name);
  if (!vm) return;
  const auto& repl = vm->spec.replication;
  if (!repl) {
    writeError(w, 409,
               name + " has no replication configured — enable replication before a failover");
    return;
  }
  // Matched exactly, so "Cancel" is not a restoring action and is refused while replication is
  // disabled.
  const std::string& action = body.action;
  // Cancelling a failover and reversing replication are how a VM gets its
  // replication back, so they go ahead while it is disabled.
  const bool restores = action == "cancel" || action == "reverse";
  if (!repl->enabled && !restores) {
    writeError(w, 409, name + " has replication disabled — enable it before a failover");
    return;
  }
  // While replication is enabled, the job goes to the host that holds the replica. A cancel or
  // reverse with replication disabled goes to the host the VM runs on. For a VM on h1 with its
  // replica on h2, that is h2 in the first case and h1 in the second.
  const std::string host = repl->enabled || !restores ? failover::ReplicaExecHost(ctx, *store, *vm)
                                                      : failover::ExecHost(ctx, *store, *vm);
  if (host.empty()) {
    writeError(w, 409,
               "cannot determine the replica host for " + name + " (check its replication target)");
    return;
  }

  types::JobParams params{{std::string(Key::vm), name}};
  if (auto network = TrimSpace(body.network); !network.empty()) {
    params[std::string(Key::network)] = std::string(network);
  }
  // The VLAN travels only with a port. A vlan of 12 without a dvport is dropped, and a dvport
  // without a vlan sends "0".
  if (auto dvport = TrimSpace(body.dvport); !dvport.empty()) {
    params[std::string(Key::dvport)] = std::string(dvport);
    params[std::string(Key::vlan)] = std::to_string(body.vlan);
  }
  std::string_view kind;
  if (action == "test") {
    kind = Kind::VMTestFailover;
  } else if (action == "stop-test") {
    kind = Kind::VMStopTestFailover;
  } else if (action == "planned") {
    kind = Kind::VMPlannedFailover;
    // A planned failover also needs the host the VM runs on now, which can be unknown even when
    // the replica host was found.
    const std::string primary = failover::ExecHost(ctx, *store, *vm);
    if (primary.empty()) {
      writeError(w, 409, "cannot determine the current primary host for " + name);
      return;
    }
    params["primaryHost"] = primary;
    failover::PlanFlip(ctx, *store, params, true, *vm);
  } else if (action == "unplanned") {
    kind = Kind::VMFailover;
    // Passed on exactly as given, spaces included, unlike the network and the port. Only an
    // unplanned failover carries it.
    if (!body.recoveryPoint.empty()) params["recoveryPoint"] = body.recoveryPoint;
    failover::PlanFlip(ctx, *store, params, false, *vm);
  } else if (action == "cancel") {
    kind = Kind::VMCancelFailover;
    // With replication enabled, a cancel changes nothing in the record, so the job carries no
    // flip. With it disabled, the job carries a full flip that has replication enabled.
    if (!repl->enabled) failover::PlanFlip(ctx, *store, params, true, *vm);
  } else if (action == "reverse") {
    kind = Kind::VMReverseReplication;
    params[std::string(Key::flip)] = std::string(failover::FlipMode::Enable);
  } else {
    writeError(w, 400, "unknown failover action: " + action);
    return;
  }
  // The parameters are moved into the job, so they must be complete by now and not be read
  // afterwards.
  auto job = store->EnqueueJob(ctx, vmJob(host, std::string(kind), std::move(params), jobActor(r)));
  if (!job) {
    serverError(w, "enqueue failover job", job.error());
    return;
  }
  // Written only once the job is queued, so a failed enqueue leaves no audit.
  audit(r, name, kind, action + " failover of " + name, {{"vm", name}, {"action", action}});
  writeJSON(w, 202, redactJob(*job));
}

void Server::handleVMRemoveReplica(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  removeReplicaBody body;
  if (!decodeActionBody(w, r, body)) return;
  const Context& ctx = r.context();
  // The VM is not looked up: a leftover copy may belong to a VM the centre
  // no longer declares.
  const std::string_view given = TrimSpace(body.host);
  if (given.empty()) {
    writeError(w, 400, "the replica copy's host is required");
    return;
  }
  // Gives the host its registered spelling, so " H2 " becomes h2. A name that is not registered is
  // used as typed. The trimmed text is a view into the body, which has to stay alive until here.
  const std::string host = failover::ResolveRegisteredHost(ctx, *store, given);
  auto job = store->EnqueueJob(
      ctx, vmJob(host, std::string(Kind::VMRemoveReplica), {{"vm", name}}, jobActor(r)));
  if (!job) {
    serverError(w, "enqueue remove-replica job", job.error());
    return;
  }
  audit(r, name, Kind::VMRemoveReplica, "removed replica copy of " + name + " on " + host,
        {{"vm", name}, {"host", host}});
  writeJSON(w, 202, redactJob(*job));
}

}  // namespace wendrel::rest
