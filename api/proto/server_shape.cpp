#include "api/proto/server_shape.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

#include <algorithm>
#include <thread>

namespace wendrel::proto {

void ShapeAgentServer(::grpc::ServerBuilder& builder) {
  using Option = ::grpc::ServerBuilder::SyncServerOption;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  builder.SetSyncServerOption(Option::NUM_CQS, cores);
  builder.SetSyncServerOption(Option::MIN_POLLERS, 2);
  builder.SetSyncServerOption(Option::MAX_POLLERS, 4);
}

void TuneGrpcProcess() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace wendrel::proto
