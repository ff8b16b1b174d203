// Building the agent channel's server, the placeholder bodies, and gRPC's
// own log lines.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "centre/grpc/agent_test_support.h"

namespace wendrel::agent {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Port 0 gives each build a free loopback port, so tests do not collide. The PEMs are filled in
// even for a plain channel, which lets a test switch tls on the returned options without setting
// anything else.
AgentServerOptions optionsFor(std::shared_ptr<Server> service, Logger log, bool tls) {
  AgentServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = tls;
  o.caPEM = pki().caPEM;
  o.certPEM = pki().server.certPEM;
  o.keyPEM = pki().server.keyPEM;
  o.service = std::move(service);
  o.log = std::move(log);
  return o;
}

// Each mode has to log its own line once and nothing of the other mode's, so a build that logged
// both would fail here.
TEST(AgentServer, LogsHowTheChannelIsSecured) {
  {
    Centre centre(/*tls=*/true);
    ASSERT_TRUE(centre.ok());
    EXPECT_THAT(
        centre.log().matching({" level=INFO msg=\"agent channel secured with mutual TLS\"\n"}),
        SizeIs(1));
    EXPECT_THAT(centre.log().matching({"INSECURE"}), IsEmpty());
  }
  {
    Centre centre(/*tls=*/false);
    ASSERT_TRUE(centre.ok());
    EXPECT_THAT(centre.log().matching(
                    {" level=WARN msg=\"agent channel is INSECURE (-tls=false); desired state and "
                     "secrets cross the wire in clear \xE2\x80\x94 development only\"\n"}),
                SizeIs(1));
    EXPECT_THAT(centre.log().matching({"mutual TLS"}), IsEmpty());
  }
}

// Both failures come out of ServerTLSConfig, and BuildAgentServer returns them before it reaches
// its own log line or binds a port.
TEST(AgentServer, TLSConfigFailureEndsTheBuildBeforeAnyLog) {
  store::Memory store;
  CapturedLog log;
  AgentServerOptions o = optionsFor(NewServer(store, log.logger()), log.logger(), true);
  o.keyPEM = pki().clients.at("hv7").keyPEM;  // not the server certificate's key
  auto built = BuildAgentServer(o);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().Is(ErrorKind::Invalid));
  EXPECT_EQ(built.error().message(), "server keypair: private key does not match public key");
  EXPECT_THAT(log.lines(), IsEmpty());

  o = optionsFor(NewServer(store, log.logger()), log.logger(), true);
  o.caPEM = "";
  built = BuildAgentServer(o);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "append CA cert to client pool");

  // The plain channel never looks at the PEMs.
  o.tls = false;
  // Only the success of the build is checked; the temporary result shuts its server down as soon
  // as it is dropped.
  EXPECT_TRUE(BuildAgentServer(o));
}

// This depends on port sharing being off: gRPC on Linux would otherwise let two servers bind the
// same port, and the second build would succeed. Both transports are tried, since both must report
// the bind failure with the same kind and text.
TEST(AgentServer, BusyPortFailsToListen) {
  Centre first(/*tls=*/true);
  ASSERT_TRUE(first.ok());
  store::Memory store;
  CapturedLog log;
  for (bool tls : {true, false}) {
    AgentServerOptions o = optionsFor(NewServer(store, log.logger()), log.logger(), tls);
    o.address = "127.0.0.1:" + std::to_string(first.port());
    auto built = BuildAgentServer(o);
    ASSERT_FALSE(built) << tls;
    EXPECT_TRUE(built.error().Is(ErrorKind::Unavailable));
    EXPECT_EQ(built.error().message(), "listen tcp " + o.address + ": bind failed");
  }
  // The first centre still serves.
  auto stub = newStub(first.port(), tlsClient(pki().clients.at("hv7")));
  EXPECT_TRUE(callWith(*stub, Call::ReportStatus, "hv7").ok());
}

// A generic stub calls a method by its path alone, so services that have no generated client here
// can still be probed.
TEST(AgentServer, ServesTheAgentServiceAlone) {
  Centre centre(/*tls=*/false);
  ASSERT_TRUE(centre.ok());
  ::grpc::ChannelArguments args;
  // A proxy set in the environment could otherwise be used for the loopback address.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(centre.port()),
                                             ::grpc::InsecureChannelCredentials(), args);
  // Any other service's method is unknown: no health or reflection service.
  for (std::string method : {"/grpc.health.v1.Health/Check",
                             "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"}) {
    ::grpc::GenericStub generic(channel);
    ::grpc::ClientContext ctx;
    // The wait below has no timeout of its own and relies on the call's deadline to end it.
    setDeadline(ctx);
    ::grpc::ByteBuffer reply;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ::grpc::Status st;
    ::grpc::Slice nothing(std::string(""));
    ::grpc::ByteBuffer empty(&nothing, 1);
    // The callback runs on one of gRPC's threads and writes to this iteration's locals, so the
    // iteration must not end before done is set.
    generic.UnaryCall(&ctx, method, ::grpc::StubOptions(), &empty, &reply, [&](::grpc::Status s) {
      // Notifying with the mutex held stops the waiter from waking, leaving the scope and
      // destroying cv while notify_one is still running.
      std::lock_guard lock(mu);
      st = std::move(s);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << method;
  }
}

// Ties the hand-written path constants to the compiled schema, so a renamed package, service or
// method fails here.
TEST(AgentServer, MethodPathsAreTheSchemas) {
  const google::protobuf::ServiceDescriptor* service =
      v1::RegisterHostRequest::descriptor()->file()->FindServiceByName("AgentService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 4);
  // The order must be the schema's declaration order, because the loop pairs by index: entry 0 is
  // compared with "/wendrel.v1.AgentService/RegisterHost".
  const std::string_view paths[] = {kRegisterHostMethod, kPullDesiredStateMethod,
                                    kReportStatusMethod, kReportJobResultMethod};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(paths[i], "/" + service->full_name() + "/" + service->method(i)->name());
  }
}

TEST(AgentServer, GrpcLogLinesGoToOurLog) {
  // Kept for the whole process: gRPC's threads may still hold the logger.
  static CapturedLog* log = new CapturedLog();
  // Each run of the test logs its own text, since the log outlives runs.
  static int run = 0;
  const int mark = ++run;
  // gRPC reads its verbosity when first initialised; before that it drops
  // every line, routed or not.
  grpc_init();
  RouteGrpcLogs(log->logger());
  gpr_log(GPR_ERROR, "test line %d", mark);
  // The hook stays installed and only its logger changes, so the next line still reaches
  // logFromGrpc but must not appear in the captured log.
  RouteGrpcLogs(Logger::Discard());
  gpr_log(GPR_ERROR, "after the switch %d", mark);
  grpc_shutdown();

  const std::string text = "test line " + std::to_string(mark);
  std::vector<std::string> lines = log->matching({text});
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(" level=ERROR msg=\"" + text + "\" component=grpc source="));
  EXPECT_THAT(lines[0], HasSubstr("serve_test.cpp:"));
  EXPECT_THAT(log->matching({"after the switch " + std::to_string(mark)}), IsEmpty());
}

}  // namespace
}  // namespace wendrel::agent
