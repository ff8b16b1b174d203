// ReportJobResult: an agent tells how one of its jobs ended. The outcome is
// stored on the job, and a job that has just reached an end is settled:
// whoever queued it, its consequences for desired state are drawn here.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "api/types/enums.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/grpc/server.h"
#include "centre/grpc/settle.h"
#include "centre/templates/renamevm.h"
#include "centre/templates/settle.h"

namespace wendrel::agent {
namespace {

namespace State = types::JobState;

// The job with exactly this ID, as stored. A keyed read: the queue holds the
// whole audit trail and only grows.
Result<std::optional<types::Job>> findJob(const Context& ctx, store::Store& store,
                                          const std::string& id) {
  return store.GetJob(ctx, id);
}

bool isFailoverKind(std::string_view kind) {
  return kind == "VMFailover" || kind == "VMCancelFailover" || kind == "VMPlannedFailover" ||
         kind == "VMReverseReplication";
}

// Draws the consequences of a job that has reached state. The first rule
// that matches decides; kinds and states compare exactly. A failover test
// leaves no trace in desired state, so VMTestFailover matches none.
void settle(const Context& ctx, store::Store& store, const Logger& log, std::string_view state,
            std::string_view message, const types::Job& job) {
  const bool succeeded = state == State::Succeeded;
  const std::string_view kind = job.kind;
  if (succeeded && isFailoverKind(kind)) {
    applyFailoverTopology(ctx, store, log, job);
  } else if (kind == "VMCaptureTemplate") {
    templates::SettleCapture(ctx, store, log, state, message, job);
  } else if (kind == "VMMoveStorage") {
    templates::ApplyMovedDiskPaths(ctx, store, log, state, job);
  } else if (kind == "VMRename") {
    templates::ApplyRename(ctx, store, log, state, job);
  } else if (kind == "VMDeployFromTemplate") {
    templates::SettleDeploy(ctx, store, log, state, job);
  } else if (succeeded && kind == "ClusterDestroy") {
    completeDecommission(ctx, store, log, job);
  } else if (succeeded && (kind == "ClusterMoveVM" || kind == "MigrateVM")) {
    nudgeAfterMove(ctx, store, log, job);
  }
}

}  // namespace

::grpc::Status Server::reportJobResult(::grpc::ServerContext& /*context*/,
                                       const v1::ReportJobResultRequest& request,
                                       v1::ReportJobResultResponse& response) {
  const std::string& id = request.job_id();
  const std::string& host = request.host_name();
  const std::string& state = request.state();
  if (id.empty()) return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "job_id is required");

  // The settle steps run to their end even when the agent goes away: a
  // rename cut off between its write and its delete would leave the VM
  // declared twice.
  const Context ctx;
  auto found = findJob(ctx, store_, id);
  if (!found) {
    // Answered as a failure so that the agent reports again: taking the
    // result as accepted would leave the job pending, to be handed out and
    // run a second time.
    log_.Error("find job failed", {{"job", id}, {"err", found.error()}});
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "job lookup failed");
  }
  const std::optional<types::Job>& job = *found;
  // Job host names compare ignoring letter case everywhere.
  if (job && !EqualFold(job->hostName, host)) {
    return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                          fmt::format("job {} is not a job of host {}", GoQuote(id), GoQuote(host)));
  }
  if (job) {
    if (auto updated = store_.UpdateJobState(ctx, id, state, request.message()); !updated) {
      log_.Error("update job state failed", {{"job", id}, {"err", updated.error()}});
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "job update failed");
    }
  }
  log_.Info("job result", {{"job", id}, {"state", state}, {"host", host}});

  // Settled once per change of state: a repeated report (an agent retrying
  // after a lost reply) must not redo a deployment over later edits or drop
  // a cluster re-created under the same name. A result that replaces an
  // operator's "Cancelled" is a change and settles.
  if (job && types::Terminal(state) && state != job->state) {
    settle(ctx, store_, log_, state, request.message(), *job);
  }
  response.set_accepted(true);
  return ::grpc::Status::OK;
}

}  // namespace wendrel::agent
