// ReportJobResult: not answered yet; the call's own work replaces this body.
#include "centre/grpc/server.h"

namespace wendrel::agent {

::grpc::Status Server::reportJobResult(::grpc::ServerContext& /*context*/,
                                       const v1::ReportJobResultRequest& /*request*/,
                                       v1::ReportJobResultResponse& /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method ReportJobResult not implemented");
}

}  // namespace wendrel::agent
