// Runs in a process of its own: gRPC reads its process-wide settings once, at
// its first use, so TuneGrpcProcess must come before anything else touches
// gRPC, as it does at the start of the centre's and the simulator's main.
#include "api/proto/server_shape.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wendrel.grpc.pb.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace wendrel::proto {
namespace {

// Bytes the process has allocated and not freed.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class Accepting final : public v1::AgentService::Service {
  ::grpc::Status ReportStatus(::grpc::ServerContext*, const v1::ReportStatusRequest*,
                              v1::ReportStatusResponse* reply) override {
    reply->set_accepted(true);
    return ::grpc::Status::OK;
  }
};

// An agent's connections sit idle between reports. Whatever the server keeps
// for an idle connection it keeps ten thousand times over, so a connection
// that has carried large reports must not go on holding a read buffer sized
// for them.
TEST(AgentServerShape, AnIdleConnectionHoldsNoBufferSizedForItsLargestReport) {
  constexpr int kAgents = 40;
  constexpr size_t kReportBytes = 1 << 20;

  Accepting service;
  ::grpc::ServerBuilder builder;
  ShapeAgentServer(builder);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);

  v1::ReportStatusRequest report;
  report.set_host_name("h1");
  report.set_uid(std::string(kReportBytes, 'x'));

  std::vector<std::unique_ptr<v1::AgentService::Stub>> agents;
  for (int i = 0; i < kAgents; ++i) {
    ::grpc::ChannelArguments args;
    // A connection per agent, as on a fleet, not one shared subchannel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    agents.push_back(v1::AgentService::NewStub(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args)));
  }
  auto send = [&](v1::AgentService::Stub& agent, const v1::ReportStatusRequest& request) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::ReportStatusResponse reply;
    ::grpc::Status status = agent.ReportStatus(&ctx, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.accepted());
  };

  // Every connection up and past its first small exchange.
  v1::ReportStatusRequest keepalive;
  keepalive.set_host_name("h1");
  keepalive.set_keepalive(true);
  for (auto& agent : agents) send(*agent, keepalive);
  const size_t before = AllocatedBytes();

  for (int round = 0; round < 3; ++round) {
    for (auto& agent : agents) send(*agent, report);
  }
  // The server re-arms each connection's read once the last report is in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t after = AllocatedBytes();

  // A 64 KiB read per connection, with room to spare; a buffer sized for the
  // reports would hold well over a megabyte each.
  const size_t held = after > before ? after - before : 0;
  EXPECT_LT(held, kAgents * size_t{128 * 1024})
      << held << " bytes still allocated after " << kAgents << " agents sent three " << kReportBytes
      << "-byte reports each";

  agents.clear();
  server->Shutdown();
}

}  // namespace
}  // namespace wendrel::proto

int main(int argc, char** argv) {
  wendrel::proto::TuneGrpcProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
