/*
 * Applies the shared limits to a server builder before it is started, and sets process-wide Abseil
 * and gRPC behaviour through a global mode and an environment variable.
 */
#include "api/proto/server_shape.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace wendrel::proto {

namespace {

// Larger reports arrive in several reads instead of one.
constexpr int kMaxReadChunkBytes = 64 * 1024;

}  // namespace

void ShapeAgentServer(::grpc::ServerBuilder& builder) {
  using Option = ::grpc::ServerBuilder::SyncServerOption;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kMaxReadChunkBytes);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of two. The
  // poller limits below apply per queue: 8 cores give 8 queues and 16 to 32 pollers.
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  builder.SetSyncServerOption(Option::NUM_CQS, cores);
  builder.SetSyncServerOption(Option::MIN_POLLERS, 2);
  builder.SetSyncServerOption(Option::MAX_POLLERS, 4);
}

void TuneGrpcProcess() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // An operator's own say on the experiment stands.
  const char* given = std::getenv("GRPC_EXPERIMENTS");
  std::string experiments = given == nullptr ? "" : given;
  // Matches the name with or without a leading minus, so either choice is kept.
  if (experiments.find("tcp_read_chunks") != std::string::npos) return;
  if (!experiments.empty()) experiments += ",";
  experiments += "-tcp_read_chunks";
  ::setenv("GRPC_EXPERIMENTS", experiments.c_str(), 1);
}

}  // namespace wendrel::proto
