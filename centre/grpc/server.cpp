/*
 * Takes each agent call from gRPC through the interceptor chain to its body. The public handlers
 * differ only in method path and body: each wraps its private virtual method in a lambda, and
 * run() builds the call description that goes to the chain with it. The chain, the observer and
 * the registry are plain members without a lock, so they have to be set before serving starts.
 */
#include "centre/grpc/server.h"

#include <concepts>
#include <utility>

namespace wendrel::agent {
namespace {

// Every agent request carries the host it acts for as host_name.
template <class Req>
concept HostNamed = requires(const Req& r) {
  { r.host_name() } -> std::convertible_to<std::string_view>;
};

// The view points into the request and is valid only as long as the request is. A request type
// without host_name still compiles and yields no name.
template <class Req>
std::optional<std::string_view> hostNameOf(const Req& request) {
  if constexpr (HostNamed<Req>) {
    return std::string_view(request.host_name());
  } else {
    return std::nullopt;
  }
}

template <class Req, class Body>
::grpc::Status run(const Chain& chain, ::grpc::ServerContext* context, std::string_view method,
                   const Req& request, Body&& body) {
  // The description lives on this stack frame, so an interceptor must not keep a reference to it
  // after Run returns.
  UnaryCall call{*context, method, request, hostNameOf(request)};
  return chain.Run(call, std::forward<Body>(body));
}

}  // namespace

Server::Server(store::Store& store, Logger log) : store_(store), log_(std::move(log)) {}
Server::~Server() = default;

void Server::SetChannelObserver(std::shared_ptr<observe::ChannelObserver> channel) {
  channel_ = std::move(channel);
}
void Server::SetQuiesce(std::shared_ptr<quiesce::Registry> quiesce) {
  quiesce_ = std::move(quiesce);
}
// Replaces the whole chain; steps set earlier are not kept.
void Server::SetChain(Chain chain) { chain_ = std::move(chain); }

::grpc::Status Server::RegisterHost(::grpc::ServerContext* context,
                                    const v1::RegisterHostRequest* request,
                                    v1::RegisterHostResponse* response) {
  // The lambda holds references to the arguments and the body fills response in place, so the body
  // must finish before this returns: gRPC then sends the response or the error status.
  return run(chain_, context, kRegisterHostMethod, *request,
             [&] { return registerHost(*context, *request, *response); });
}

::grpc::Status Server::PullDesiredState(::grpc::ServerContext* context,
                                        const v1::PullDesiredStateRequest* request,
                                        v1::PullDesiredStateResponse* response) {
  return run(chain_, context, kPullDesiredStateMethod, *request,
             [&] { return pullDesiredState(*context, *request, *response); });
}

::grpc::Status Server::ReportStatus(::grpc::ServerContext* context,
                                    const v1::ReportStatusRequest* request,
                                    v1::ReportStatusResponse* response) {
  return run(chain_, context, kReportStatusMethod, *request,
             [&] { return reportStatus(*context, *request, *response); });
}

::grpc::Status Server::ReportJobResult(::grpc::ServerContext* context,
                                       const v1::ReportJobResultRequest* request,
                                       v1::ReportJobResultResponse* response) {
  return run(chain_, context, kReportJobResultMethod, *request,
             [&] { return reportJobResult(*context, *request, *response); });
}

std::shared_ptr<Server> NewServer(store::Store& store, Logger log) {
  return std::make_shared<Server>(store, std::move(log));
}

}  // namespace wendrel::agent
