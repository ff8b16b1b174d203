// The steps every agent call passes before its body.
//
// grpc++'s own server interceptors cannot end a call, so each of the
// service's methods hands its call to a Chain, whose steps run in order and
// whose last step runs the body. The process builds the chain once:
// recovery then identity with mutual TLS, recovery alone on a plain channel.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace google::protobuf {
class Message;
}

namespace wendrel::agent {

// What a step sees of one call.
struct UnaryCall {
  ::grpc::ServerContext& context;
  std::string_view method;  // full path: "/wendrel.v1.AgentService/PullDesiredState"
  const google::protobuf::Message& request;
  // The request's host_name, field 1 of every agent request; std::nullopt
  // for a request without one.
  std::optional<std::string_view> hostName;
};

// The rest of the chain and the body, as one call.
using UnaryNext = std::function<::grpc::Status()>;

// One step: answers the call itself, or returns next().
using UnaryInterceptor = std::function<::grpc::Status(const UnaryCall&, const UnaryNext& next)>;

// Steps run in the order given, the first outermost. An empty chain runs
// the body alone. Fixed once built; safe to run from any number of threads.
class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<UnaryInterceptor> steps) : steps_(std::move(steps)) {}

  ::grpc::Status Run(const UnaryCall& call, const UnaryNext& body) const;
  size_t size() const { return steps_.size(); }

 private:
  ::grpc::Status runFrom(size_t i, const UnaryCall& call, const UnaryNext& body) const;
  std::vector<UnaryInterceptor> steps_;
};

// Runs the rest of the chain and turns anything it throws into INTERNAL
// "internal error", after logging ERROR "panic in gRPC handler recovered;
// centre stays up" with method, panic (what() or "unknown exception") and
// stack (the stack where the step caught it). The process stays up and the
// next call is served as usual. A call that returns passes unchanged.
UnaryInterceptor RecoveryUnaryInterceptor(Logger log = Logger());

// Binds the client certificate to the host a request names:
//  - no client certificate: UNAUTHENTICATED "a client certificate is
//    required";
//  - a host name that is not empty and differs from the certificate's
//    common name byte for byte: WARN "agent identity mismatch; request
//    denied" (certCN, requestHost, method) and PERMISSION_DENIED
//    `certificate identity "<cn>" may not act for host "<host>"`;
//  - otherwise the call goes on; an empty host name always passes here.
UnaryInterceptor IdentityUnaryInterceptor(Logger log = Logger());

}  // namespace wendrel::agent
