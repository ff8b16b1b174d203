// ReportStatus: the agent's report of its host, its cluster and its VMs.
// The work itself is in status_report.cpp; the service runs it on the
// system clock.
#include "centre/grpc/server.h"
#include "centre/grpc/status_report.h"
#include "centre/grpc/tls.h"

namespace wendrel::agent {

::grpc::Status Server::reportStatus(::grpc::ServerContext& context,
                                    const v1::ReportStatusRequest& request,
                                    v1::ReportStatusResponse& response) {
  const StatusReportEnv env{.store = store_, .log = log_, .channel = channel_.get(), .now = {}};
  return RunStatusReport(env, clientCertCN(context).has_value(), request, response);
}

}  // namespace wendrel::agent
