// The agent service: the centre's side of wendrel.v1.AgentService.
//
// Each of the four calls runs the interceptor chain (recovery, then
// identity with mutual TLS) and then its body. The service shares the
// store, the channel observer and the quiesce registry with the rest of the
// centre; it keeps nothing of its own between calls. Safe for concurrent
// calls once set up: the setters run before serving, never during.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"
#include "centre/grpc/interceptors.h"
#include "centre/observe/observe.h"
#include "centre/quiesce/quiesce.h"
#include "centre/store/store.h"
#include "wendrel.grpc.pb.h"

namespace wendrel::agent {

// The full method paths, as the chain reports them under "method".
inline constexpr std::string_view kRegisterHostMethod = "/wendrel.v1.AgentService/RegisterHost";
inline constexpr std::string_view kPullDesiredStateMethod =
    "/wendrel.v1.AgentService/PullDesiredState";
inline constexpr std::string_view kReportStatusMethod = "/wendrel.v1.AgentService/ReportStatus";
inline constexpr std::string_view kReportJobResultMethod =
    "/wendrel.v1.AgentService/ReportJobResult";

class Server : public v1::AgentService::Service {
 public:
  // The store must outlive the service.
  Server(store::Store& store, Logger log);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The shared observer and registry; either may stay absent (null).
  void SetChannelObserver(std::shared_ptr<observe::ChannelObserver> channel);
  void SetQuiesce(std::shared_ptr<quiesce::Registry> quiesce);
  // The steps every call runs before its body; BuildAgentServer sets them.
  // Without it a call runs its body alone.
  void SetChain(Chain chain);

  ::grpc::Status RegisterHost(::grpc::ServerContext* context,
                              const v1::RegisterHostRequest* request,
                              v1::RegisterHostResponse* response) final;
  ::grpc::Status PullDesiredState(::grpc::ServerContext* context,
                                  const v1::PullDesiredStateRequest* request,
                                  v1::PullDesiredStateResponse* response) final;
  ::grpc::Status ReportStatus(::grpc::ServerContext* context,
                              const v1::ReportStatusRequest* request,
                              v1::ReportStatusResponse* response) final;
  ::grpc::Status ReportJobResult(::grpc::ServerContext* context,
                                 const v1::ReportJobResultRequest* request,
                                 v1::ReportJobResultResponse* response) final;

 private:
  // The bodies, each in its own file, run after the chain has let the call
  // through. Virtual so that tests can stand in bodies of their own.
  virtual ::grpc::Status registerHost(::grpc::ServerContext& context,
                                      const v1::RegisterHostRequest& request,
                                      v1::RegisterHostResponse& response);
  virtual ::grpc::Status pullDesiredState(::grpc::ServerContext& context,
                                          const v1::PullDesiredStateRequest& request,
                                          v1::PullDesiredStateResponse& response);
  virtual ::grpc::Status reportStatus(::grpc::ServerContext& context,
                                      const v1::ReportStatusRequest& request,
                                      v1::ReportStatusResponse& response);
  virtual ::grpc::Status reportJobResult(::grpc::ServerContext& context,
                                         const v1::ReportJobResultRequest& request,
                                         v1::ReportJobResultResponse& response);

  store::Store& store_;
  Logger log_;
  std::shared_ptr<observe::ChannelObserver> channel_;  // may be null
  std::shared_ptr<quiesce::Registry> quiesce_;         // may be null
  Chain chain_;
};

// A service on store logging to log, with no observer, no registry and no
// chain yet.
std::shared_ptr<Server> NewServer(store::Store& store, Logger log = Logger());

}  // namespace wendrel::agent
