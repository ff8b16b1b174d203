// Mutual TLS and the identity check, over a real loopback channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/grpc/agent_test_support.h"

namespace wendrel::agent {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr Call kAllCalls[] = {Call::RegisterHost, Call::PullDesiredState, Call::ReportStatus,
                              Call::ReportJobResult};

TEST(ChannelSecurity, MismatchedHostIsDeniedOnEveryCall) {
  struct Case {
    std::string cert;  // the client certificate's common name
    std::string host;  // host_name of the request
    std::string wantMessage;
    std::string wantLog;  // the attributes of the WARN line, before method
  };
  const Case cases[] = {
      {"host01", "Host01", R"(certificate identity "host01" may not act for host "Host01")",
       "certCN=host01 requestHost=Host01"},
      {"hv7", "HV7", R"(certificate identity "hv7" may not act for host "HV7")",
       "certCN=hv7 requestHost=HV7"},
      {"hv7", "host01", R"(certificate identity "hv7" may not act for host "host01")",
       "certCN=hv7 requestHost=host01"},
      // Go-style escapes in the answer, quoting in the log.
      {"hv7", "hv7\n", R"(certificate identity "hv7" may not act for host "hv7\n")",
       R"(certCN=hv7 requestHost="hv7\n")"},
      {"hv7", "hv7 ", R"(certificate identity "hv7" may not act for host "hv7 ")",
       R"(certCN=hv7 requestHost="hv7 ")"},
      // A certificate without a common name is still a certificate.
      {"", "hv7", R"(certificate identity "" may not act for host "hv7")",
       R"(certCN="" requestHost=hv7)"},
  };
  Centre centre(/*tls=*/true);
  ASSERT_TRUE(centre.ok());
  for (const Case& c : cases) {
    auto stub = newStub(centre.port(), tlsClient(pki().clients.at(c.cert)));
    for (Call call : kAllCalls) {
      SCOPED_TRACE(std::string(callName(call)) + " by " + c.cert + " for " + c.host);
      ::grpc::Status st = callWith(*stub, call, c.host);
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(st.error_message(), c.wantMessage);
      std::string line = " level=WARN msg=\"agent identity mismatch; request denied\" " +
                         c.wantLog + " method=/wendrel.v1.AgentService/" +
                         std::string(callName(call)) + "\n";
      EXPECT_EQ(centre.log().matching({line}).size(), 1u) << line;
    }
  }
  EXPECT_THAT(centre.service().reached(), IsEmpty());
}

TEST(ChannelSecurity, MatchingOrEmptyHostPasses) {
  struct Case {
    std::string cert;
    std::string host;
  };
  const Case cases[] = {{"host01", "host01"}, {"hv7", "hv7"}, {"hv7", ""}, {"", ""}};
  Centre centre(/*tls=*/true);
  ASSERT_TRUE(centre.ok());
  for (const Case& c : cases) {
    auto stub = newStub(centre.port(), tlsClient(pki().clients.at(c.cert)));
    for (Call call : kAllCalls) {
      SCOPED_TRACE(std::string(callName(call)) + " by " + c.cert + " for " + c.host);
      ::grpc::Status st = callWith(*stub, call, c.host);
      EXPECT_TRUE(st.ok()) << st.error_code() << ": " << st.error_message();
    }
  }
  std::vector<Reached> reached = centre.service().reached();
  ASSERT_EQ(reached.size(), std::size(cases) * std::size(kAllCalls));
  for (size_t i = 0; i < reached.size(); ++i) {
    const Case& c = cases[i / std::size(kAllCalls)];
    EXPECT_EQ(reached[i].call, kAllCalls[i % std::size(kAllCalls)]);
    EXPECT_EQ(reached[i].hostName, c.host);
    // The body sees the certificate the handshake verified.
    EXPECT_EQ(reached[i].certCN, std::optional<std::string>(c.cert)) << i;
  }
  EXPECT_THAT(centre.log().matching({"agent identity mismatch"}), IsEmpty());
}

TEST(ChannelSecurity, HandshakeWithoutTrustedClientCertificateFails) {
  struct Case {
    std::string name;
    ClientCreds creds;
  };
  const Case cases[] = {
      {"no client certificate", tlsClient(std::nullopt)},
      {"certificate of another CA", tlsClient(pki().foreignHv7)},
      // The foreign root also trusted for the server changes nothing.
      {"another CA, both roots trusted",
       {.tls = true, .rootPEM = pki().caPEM + pki().foreignCAPEM, .pair = pki().foreignHv7}},
  };
  Centre centre(/*tls=*/true);
  ASSERT_TRUE(centre.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = newStub(centre.port(), c.creds);
    ::grpc::Status st = callWith(*stub, Call::PullDesiredState, "hv7");
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }
  // No step ran: nothing reached a body and neither step logged.
  EXPECT_THAT(centre.service().reached(), IsEmpty());
  EXPECT_THAT(centre.log().matching({"agent identity mismatch"}), IsEmpty());
  EXPECT_THAT(centre.log().matching({"panic in gRPC handler"}), IsEmpty());

  // The same channel with the right certificate gets through.
  auto good = newStub(centre.port(), tlsClient(pki().clients.at("hv7")));
  EXPECT_TRUE(callWith(*good, Call::PullDesiredState, "hv7").ok());
}

TEST(ChannelSecurity, PlainChannelHasNoIdentityCheck) {
  Centre centre(/*tls=*/false);
  ASSERT_TRUE(centre.ok());
  auto stub = newStub(centre.port(), plainClient());
  for (Call call : kAllCalls) {
    ::grpc::Status st = callWith(*stub, call, "Any-Host");
    EXPECT_TRUE(st.ok()) << callName(call) << ": " << st.error_message();
  }
  std::vector<Reached> reached = centre.service().reached();
  ASSERT_EQ(reached.size(), std::size(kAllCalls));
  for (const Reached& r : reached) {
    EXPECT_EQ(r.hostName, "Any-Host");
    EXPECT_EQ(r.certCN, std::nullopt);
  }

  // A TLS client cannot talk to a plain centre.
  auto tls = newStub(centre.port(), tlsClient(pki().clients.at("hv7")));
  EXPECT_EQ(callWith(*tls, Call::ReportStatus, "hv7").error_code(),
            ::grpc::StatusCode::UNAVAILABLE);
}

TEST(ChannelSecurity, IdentityStepWithoutCertificateIsUnauthenticated) {
  // Only reachable when the step runs on a channel without TLS, which the
  // centre never builds; the step must still refuse rather than pass.
  store::Memory store;
  CapturedLog log;
  auto service = std::make_shared<RecordingServer>(store, log.logger());
  service->SetChain(Chain({IdentityUnaryInterceptor(log.logger())}));
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto stub = newStub(port, plainClient());
  for (std::string host : {"hv7", ""}) {
    ::grpc::Status st = callWith(*stub, Call::ReportStatus, host);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED) << host;
    EXPECT_EQ(st.error_message(), "a client certificate is required");
  }
  EXPECT_THAT(service->reached(), IsEmpty());
  server->Shutdown(std::chrono::system_clock::now());
}

// A ReportStatus request whose encoding is exactly size bytes.
v1::ReportStatusRequest requestOfSize(size_t size) {
  v1::ReportStatusRequest req;
  req.set_host_name("hv7");
  size_t fill = size;
  for (;;) {
    req.set_cluster_name(std::string(fill, 'c'));
    size_t got = req.ByteSizeLong();
    if (got == size) return req;
    fill -= got - size;  // the length prefix only grows, so this converges from above
  }
}

TEST(ChannelSecurity, RequestOver4MiBIsRefusedBeforeAnyHandler) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "mutual TLS" : "plain");
    Centre centre(tls);
    ASSERT_TRUE(centre.ok());
    auto stub = newStub(centre.port(), tls ? tlsClient(pki().clients.at("hv7")) : plainClient());
    struct Case {
      size_t size;
      ::grpc::StatusCode want;
    };
    const Case cases[] = {{4 * 1024 * 1024, ::grpc::StatusCode::OK},
                          {4 * 1024 * 1024 + 1, ::grpc::StatusCode::RESOURCE_EXHAUSTED},
                          {5'300'000, ::grpc::StatusCode::RESOURCE_EXHAUSTED}};
    for (const Case& c : cases) {
      v1::ReportStatusRequest req = requestOfSize(c.size);
      ASSERT_EQ(req.ByteSizeLong(), c.size);
      ::grpc::ClientContext ctx;
      setDeadline(ctx);
      v1::ReportStatusResponse resp;
      ::grpc::Status st = stub->ReportStatus(&ctx, req, &resp);
      EXPECT_EQ(st.error_code(), c.want) << c.size << ": " << st.error_message();
    }
    // Only the request at the limit reached its body.
    EXPECT_EQ(centre.service().reached().size(), 1u);
  }
}

TEST(ChannelSecurity, CompressedRequestIsRefusedBeforeAnyHandler) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "mutual TLS" : "plain");
    Centre centre(tls);
    ASSERT_TRUE(centre.ok());
    ClientCreds creds = tls ? tlsClient(pki().clients.at("hv7")) : plainClient();
    // 64 KiB that gzip shrinks, or gRPC would send it uncompressed anyway.
    v1::ReportStatusRequest req;
    req.set_host_name("hv7");
    req.set_cluster_name(std::string(64 * 1024, 'c'));

    auto gz = newStub(centre.port(), creds, /*gzip=*/true);
    ::grpc::ClientContext ctx;
    setDeadline(ctx);
    v1::ReportStatusResponse resp;
    ::grpc::Status st = gz->ReportStatus(&ctx, req, &resp);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(resp.accepted());
    EXPECT_THAT(st.error_message(), HasSubstr("gzip"));
    EXPECT_THAT(centre.service().reached(), IsEmpty());

    // The same request uncompressed is served.
    auto plain = newStub(centre.port(), creds);
    ::grpc::ClientContext ctx2;
    setDeadline(ctx2);
    EXPECT_TRUE(plain->ReportStatus(&ctx2, req, &resp).ok());
    EXPECT_TRUE(resp.accepted());
  }
}

}  // namespace
}  // namespace wendrel::agent
