// One ReportStatus call's work after the interceptor chain: the host
// status with its events, adoption, disk paths, maintenance nudge and iSCSI
// fold, then the cluster status merge, then the VM statuses.
//
// Kept apart from Server so that the clock can be chosen: time stamps and
// the one-hour look-back of recent deletions come from it. The call keeps
// nothing between calls and takes no lock; each store operation is atomic
// on its own and a report's reads and writes form no transaction.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>

#include "base/log.h"
#include "base/time.h"
#include "centre/observe/observe.h"
#include "centre/store/store.h"
#include "wendrel.pb.h"

namespace wendrel::agent {

struct StatusReportEnv {
  store::Store& store;
  const Logger& log;
  observe::ChannelObserver* channel = nullptr;  // may be null
  std::function<Time()> now;                    // null: the system clock
};

// Answers request. secure tells whether the call carried a client
// certificate, for the channel observer. Errors: INVALID_ARGUMENT
// "host_name is required"; INTERNAL "status store failed", "cluster status
// store failed" or "vm status store failed" when a write fails, leaving what
// was written before it.
::grpc::Status RunStatusReport(const StatusReportEnv& env, bool secure,
                               const v1::ReportStatusRequest& request,
                               v1::ReportStatusResponse& response);

}  // namespace wendrel::agent
