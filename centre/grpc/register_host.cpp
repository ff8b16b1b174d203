// RegisterHost: not answered yet; the call's own work replaces this body.
#include "centre/grpc/server.h"

namespace wendrel::agent {

::grpc::Status Server::registerHost(::grpc::ServerContext& /*context*/,
                                    const v1::RegisterHostRequest& /*request*/,
                                    v1::RegisterHostResponse& /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method RegisterHost not implemented");
}

}  // namespace wendrel::agent
