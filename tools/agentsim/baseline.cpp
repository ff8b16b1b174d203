/*
 * Serves the agent protocol from replies built once, when the service is constructed from a Fleet,
 * so a call costs little more than a lookup and a message copy. Start checks the address, puts the
 * service and the gRPC server together in one Impl, and hands out a BaselineServer only when the
 * port is bound. The handlers only read what the constructor prepared, so they need no lock when
 * gRPC runs them on several threads.
 */
#include "tools/agentsim/baseline.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <utility>
#include <vector>

#include "api/proto/server_shape.h"
#include "wendrel.grpc.pb.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {

namespace {

class NoopService final : public v1::AgentService::Service {
 public:
  explicit NoopService(const Fleet& fleet) : fleet_(fleet) {
    steady_.reserve(fleet.Hosts());
    hosts_.reserve(fleet.Hosts());
    for (int h = 0; h < fleet.Hosts(); ++h) {
      // The full reply is built only for the host inside it. Both vectors are filled in host
      // order, so the index from HostIndex fits either.
      v1::PullDesiredStateResponse full = fleet.SteadyPull(h, true);
      hosts_.push_back(std::move(*full.mutable_host()));
      steady_.push_back(fleet.SteadyPull(h, false));
    }
  }

  grpc::Status RegisterHost(grpc::ServerContext*, const v1::RegisterHostRequest*,
                            v1::RegisterHostResponse* resp) override {
    resp->set_uid("0123456789abcdef0123456789abcdef");
    resp->set_known(true);
    return grpc::Status::OK;
  }

  grpc::Status PullDesiredState(grpc::ServerContext*, const v1::PullDesiredStateRequest* req,
                                v1::PullDesiredStateResponse* resp) override {
    const int h = fleet_.HostIndex(req->host_name());
    if (h < 0) return grpc::Status::OK;  // no desired state for a stranger
    *resp = steady_[h];
    // An agent that sends kBaselineGeneration gets steady_[h] untouched, which servesFleet in
    // bench.cpp compares byte for byte. Any other generation adds the host.
    if (req->known_generation() != Fleet::kBaselineGeneration) {
      resp->set_unchanged(false);
      *resp->mutable_host() = hosts_[h];
    }
    return grpc::Status::OK;
  }

  grpc::Status ReportStatus(grpc::ServerContext*, const v1::ReportStatusRequest*,
                            v1::ReportStatusResponse* resp) override {
    resp->set_accepted(true);
    return grpc::Status::OK;
  }

  grpc::Status ReportJobResult(grpc::ServerContext*, const v1::ReportJobResultRequest*,
                               v1::ReportJobResultResponse* resp) override {
    resp->set_accepted(true);
    return grpc::Status::OK;
  }

 private:
  // Not owned: the caller's Fleet must outlive the server, since each pull looks its host up here.
  const Fleet& fleet_;
  std::vector<v1::PullDesiredStateResponse> steady_;
  std::vector<v1::Host> hosts_;
};

}  // namespace

struct BaselineServer::Impl {
  explicit Impl(const Fleet& fleet) : service(fleet) {}
  // Declared before server and so destroyed after it: the server must be gone before the service
  // it calls into.
  NoopService service;
  std::unique_ptr<grpc::Server> server;
  std::string host;  // as given to listen on
  int port = 0;
};

BaselineServer::BaselineServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BaselineServer::~BaselineServer() {
  // A deadline of now cancels calls still in progress instead of waiting for them.
  if (impl_ && impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now());
}

std::string BaselineServer::Address() const {
  return impl_->host + ":" + std::to_string(impl_->port);
}

void BaselineServer::Wait() { impl_->server->Wait(); }

Result<std::unique_ptr<BaselineServer>> BaselineServer::Start(const Fleet& fleet,
                                                              const ServerIdentity* tls,
                                                              const std::string& listen) {
  // The last colon splits the address, so "[::1]:7000" gives the host "[::1]". ":7000" is refused
  // for its empty host.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail("baseline server: listen address wants HOST:PORT, not " + listen,
                ErrorKind::Invalid);
  }
  auto impl = std::make_unique<Impl>(fleet);
  impl->host = listen.substr(0, colon);
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (tls == nullptr) {
    creds = grpc::InsecureServerCredentials();
  } else {
    grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = tls->rootPEM;
    opts.pem_key_cert_pairs.push_back({tls->keyPEM, tls->certPEM});
    creds = grpc::SslServerCredentials(opts);
  }
  // Built as the centre builds its agent server.
  grpc::ServerBuilder builder;
  proto::ShapeAgentServer(builder);
  // The port is filled in by BuildAndStart, not here. Impl is on the heap, so this pointer holds
  // when the unique_ptr moves.
  builder.AddListeningPort(listen, creds, &impl->port);
  builder.RegisterService(&impl->service);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return Fail("baseline server: listen on " + listen + " failed", ErrorKind::Unavailable);
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<BaselineServer>(new BaselineServer(std::move(impl)));
}

}  // namespace wendrel::agentsim
