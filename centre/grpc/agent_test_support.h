// Shared by the agent channel tests: certificates made in-process by the
// centre's CA, a service whose bodies record what reached them, a log that
// keeps its lines, and clients over plain or mutual-TLS channels.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "centre/ca/ca.h"
#include "centre/grpc/serve.h"
#include "centre/grpc/server.h"
#include "centre/grpc/tls.h"
#include "centre/store/memory_store.h"
#include "wendrel.grpc.pb.h"
#include "testing/log_capture.h"

namespace wendrel::agent::testsupport {

// A client's key and certificate.
struct ClientPair {
  std::string certPEM;
  std::string keyPEM;
};

// The centre's root with a server leaf for 127.0.0.1, client leaves for a
// few hosts, and a second root standing in for a foreign CA. Made once per
// test binary: key generation is the slow part.
struct Pki {
  std::string caPEM;
  ca::ServerCert server;
  std::map<std::string, ClientPair> clients;  // by common name
  std::string foreignCAPEM;
  ClientPair foreignHv7;  // CN "hv7", signed by the foreign root
};

inline ClientPair mustIssueClient(const ca::CA& authority, std::string_view cn) {
  auto leaf = authority.IssueClient(cn, Duration::zero());
  if (!leaf) {
    ADD_FAILURE() << leaf.error().message();
    return {};
  }
  return {leaf->certPEM, leaf->keyPEM};
}

inline const Pki& pki() {
  static const Pki made = [] {
    Pki p;
    auto root = ca::Generate();
    if (!root) {
      ADD_FAILURE() << root.error().message();
      return p;
    }
    p.caPEM = root->certPEM;
    auto server =
        root->ca.IssueServer({"wendrel-centre", "localhost", "127.0.0.1"}, Duration::zero());
    if (!server) ADD_FAILURE() << server.error().message();
    p.server = server.value_or(ca::ServerCert{});
    for (std::string cn : {"host01", "hv7", ""}) p.clients[cn] = mustIssueClient(root->ca, cn);

    auto foreign = ca::Generate();
    if (!foreign) {
      ADD_FAILURE() << foreign.error().message();
      return p;
    }
    p.foreignCAPEM = foreign->certPEM;
    p.foreignHv7 = mustIssueClient(foreign->ca, "hv7");
    return p;
  }();
  return made;
}

using CapturedLog = ::wendrel::testing::LogCapture;

// Which of the four calls.
enum class Call { RegisterHost, PullDesiredState, ReportStatus, ReportJobResult };

inline std::string_view callName(Call c) {
  switch (c) {
    case Call::RegisterHost:
      return "RegisterHost";
    case Call::PullDesiredState:
      return "PullDesiredState";
    case Call::ReportStatus:
      return "ReportStatus";
    case Call::ReportJobResult:
      return "ReportJobResult";
  }
  return "";
}

// What reached one body.
struct Reached {
  Call call;
  std::string hostName;
  std::optional<std::string> certCN;  // clientCertCN as the body saw it
};

// The agent service with bodies that record each call and answer OK, or
// run whatever the test put in behaviour.
class RecordingServer : public Server {
 public:
  explicit RecordingServer(store::Store& store, Logger log) : Server(store, std::move(log)) {}

  // Runs inside every body before it answers; may throw.
  void setBehaviour(std::function<void()> behaviour) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(behaviour);
  }
  std::vector<Reached> reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }

 private:
  ::grpc::Status body(Call call, ::grpc::ServerContext& context, const std::string& host) {
    std::function<void()> behaviour;
    {
      std::lock_guard lock(mu_);
      reached_.push_back({call, host, clientCertCN(context)});
      behaviour = behaviour_;
    }
    if (behaviour) behaviour();
    return ::grpc::Status::OK;
  }
  ::grpc::Status registerHost(::grpc::ServerContext& c, const v1::RegisterHostRequest& r,
                              v1::RegisterHostResponse& out) override {
    out.set_uid("uid-" + r.host_name());
    return body(Call::RegisterHost, c, r.host_name());
  }
  ::grpc::Status pullDesiredState(::grpc::ServerContext& c, const v1::PullDesiredStateRequest& r,
                                  v1::PullDesiredStateResponse& /*out*/) override {
    return body(Call::PullDesiredState, c, r.host_name());
  }
  ::grpc::Status reportStatus(::grpc::ServerContext& c, const v1::ReportStatusRequest& r,
                              v1::ReportStatusResponse& out) override {
    out.set_accepted(true);
    return body(Call::ReportStatus, c, r.host_name());
  }
  ::grpc::Status reportJobResult(::grpc::ServerContext& c, const v1::ReportJobResultRequest& r,
                                 v1::ReportJobResultResponse& out) override {
    out.set_accepted(true);
    return body(Call::ReportJobResult, c, r.host_name());
  }

  std::mutex mu_;
  std::function<void()> behaviour_;
  std::vector<Reached> reached_;
};

// How a client reaches the centre.
struct ClientCreds {
  bool tls = true;
  std::string rootPEM;  // the CA the client trusts for the server
  std::optional<ClientPair> pair;
};

inline ClientCreds plainClient() { return {.tls = false, .rootPEM = "", .pair = std::nullopt}; }
inline ClientCreds tlsClient(std::optional<ClientPair> pair) {
  return {.tls = true, .rootPEM = pki().caPEM, .pair = std::move(pair)};
}

inline std::unique_ptr<v1::AgentService::Stub> newStub(int port, const ClientCreds& c,
                                                       bool gzip = false) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Every test's channel stands alone: no connection borrowed from another
  // channel with other credentials.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  std::shared_ptr<::grpc::ChannelCredentials> creds;
  if (c.tls) {
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = c.rootPEM;
    if (c.pair) {
      ssl.pem_cert_chain = c.pair->certPEM;
      ssl.pem_private_key = c.pair->keyPEM;
    }
    creds = ::grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride("wendrel-centre");
  } else {
    creds = ::grpc::InsecureChannelCredentials();
  }
  return v1::AgentService::NewStub(
      ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args));
}

// A deadline only so that a broken server fails the test instead of hanging it.
inline void setDeadline(::grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
}

inline ::grpc::Status callWith(v1::AgentService::Stub& stub, Call call,
                               const std::string& hostName) {
  ::grpc::ClientContext ctx;
  setDeadline(ctx);
  switch (call) {
    case Call::RegisterHost: {
      v1::RegisterHostRequest req;
      req.set_host_name(hostName);
      v1::RegisterHostResponse resp;
      return stub.RegisterHost(&ctx, req, &resp);
    }
    case Call::PullDesiredState: {
      v1::PullDesiredStateRequest req;
      req.set_host_name(hostName);
      v1::PullDesiredStateResponse resp;
      return stub.PullDesiredState(&ctx, req, &resp);
    }
    case Call::ReportStatus: {
      v1::ReportStatusRequest req;
      req.set_host_name(hostName);
      v1::ReportStatusResponse resp;
      return stub.ReportStatus(&ctx, req, &resp);
    }
    case Call::ReportJobResult: {
      v1::ReportJobResultRequest req;
      req.set_host_name(hostName);
      v1::ReportJobResultResponse resp;
      return stub.ReportJobResult(&ctx, req, &resp);
    }
  }
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "no such call");
}

// A centre's agent channel on a free loopback port, built the way the
// entry builds it, around a RecordingServer.
class Centre {
 public:
  explicit Centre(bool tls) {
    service_ = std::make_shared<RecordingServer>(store_, log_.logger());
    AgentServerOptions o;
    o.address = "127.0.0.1:0";
    o.tls = tls;
    o.caPEM = pki().caPEM;
    o.certPEM = pki().server.certPEM;
    o.keyPEM = pki().server.keyPEM;
    o.service = service_;
    o.log = log_.logger();
    auto built = BuildAgentServer(o);
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return;
    }
    server_ = std::move(*built);
  }
  bool ok() const { return server_.server != nullptr; }
  int port() const { return server_.port; }
  RecordingServer& service() { return *service_; }
  CapturedLog& log() { return log_; }

 private:
  store::Memory store_;
  CapturedLog log_;
  std::shared_ptr<RecordingServer> service_;
  AgentServer server_;  // last: shut down before the rest goes
};

}  // namespace wendrel::agent::testsupport
