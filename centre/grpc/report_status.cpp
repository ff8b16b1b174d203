// ReportStatus: not answered yet; the call's own work replaces this body.
#include "centre/grpc/server.h"

namespace wendrel::agent {

::grpc::Status Server::reportStatus(::grpc::ServerContext& /*context*/,
                                    const v1::ReportStatusRequest& /*request*/,
                                    v1::ReportStatusResponse& /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method ReportStatus not implemented");
}

}  // namespace wendrel::agent
