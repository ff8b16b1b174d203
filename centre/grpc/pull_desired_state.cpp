// PullDesiredState: everything an agent must realise, computed afresh from
// the store on every pull. Only the desired host itself can fail the call;
// each other part is logged and left empty when its reads fail.
#include "api/proto/convert.h"
#include "centre/grpc/handout.h"
#include "centre/grpc/server.h"
#include "wendrel.pb.h"

namespace wendrel::agent {

::grpc::Status Server::pullDesiredState(::grpc::ServerContext& /*context*/,
                                        const v1::PullDesiredStateRequest& request,
                                        v1::PullDesiredStateResponse& response) {
  const std::string& host = request.host_name();
  if (host.empty()) {
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "host_name is required");
  }
  const Context ctx = Context::Background();
  auto desired = store_.GetDesiredHost(ctx, host);
  if (!desired) {
    log_.Error("get desired state failed", {{"host", host}, {"err", desired.error()}});
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "lookup failed");
  }
  // A host nobody has authored gets nothing, not even its pending jobs.
  if (!*desired) return ::grpc::Status::OK;
  const types::Host& h = **desired;

  Handout handout(ctx, store_, log_, quiesce_.get(), host);
  if (auto assignment = handout.clusterAssignmentFor(h)) {
    *response.mutable_cluster_assignment() = std::move(*assignment);
  }
  handout.vmsForProto(h, *response.mutable_vms());
  handout.secretsForProto(h, *response.mutable_secrets());
  handout.jobsForProto(*response.mutable_jobs());

  response.set_has_desired_state(true);
  if (request.known_generation() != 0 && request.known_generation() == h.meta.generation) {
    response.set_unchanged(true);
  } else {
    *response.mutable_host() = proto::HostToProto(h);
  }
  return ::grpc::Status::OK;
}

}  // namespace wendrel::agent
