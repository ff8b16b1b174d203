// PullDesiredState: not answered yet; the call's own work replaces this body.
#include "centre/grpc/server.h"

namespace wendrel::agent {

::grpc::Status Server::pullDesiredState(::grpc::ServerContext& /*context*/,
                                        const v1::PullDesiredStateRequest& /*request*/,
                                        v1::PullDesiredStateResponse& /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method PullDesiredState not implemented");
}

}  // namespace wendrel::agent
