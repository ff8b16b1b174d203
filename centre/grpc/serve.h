// Building and starting the agent channel's gRPC server, and routing gRPC's
// own log lines into ours.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "centre/grpc/server.h"

namespace wendrel::agent {

struct AgentServerOptions {
  // Where to listen, in gRPC's form: "127.0.0.1:9443", "[::1]:9443",
  // "[::]:9443" for every address; port 0 takes a free one.
  std::string address;
  // Mutual TLS with the three PEMs below; false: a plain channel.
  bool tls = true;
  std::string caPEM;    // the CA that signs agents' client certificates
  std::string certPEM;  // the server's own certificate and key
  std::string keyPEM;
  // The service; kept alive by the AgentServer.
  std::shared_ptr<Server> service;
  Logger log;
};

// A started server. Destroying it shuts the server down at once, ending
// calls in flight, before the service goes.
struct AgentServer {
  AgentServer() = default;
  AgentServer(AgentServer&&) = default;
  AgentServer& operator=(AgentServer&&) = default;
  ~AgentServer();

  std::shared_ptr<Server> service;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;  // the port bound
};

// Builds the server the agents call and starts it serving:
//  - with tls, the transport is ServerTLSConfig's mutual TLS and the
//    service's chain is recovery then identity; logs INFO "agent channel
//    secured with mutual TLS";
//  - without, the transport is plain and the chain is recovery alone; logs
//    the WARN that the channel is insecure;
//  - the service is the only one on the server; compressed messages are
//    refused, messages over 4 MiB are refused, replies are not limited, and
//    the port is never shared with another process.
// Errors: ServerTLSConfig's, unchanged (kind Invalid), before anything is
// logged; "listen tcp <address>: bind failed" (kind Unavailable) when the
// server cannot listen.
Result<AgentServer> BuildAgentServer(const AgentServerOptions& options);

// From now on gRPC's own log lines go to log instead of standard error
// (level DEBUG, INFO or ERROR as gRPC gives it; msg is gRPC's text, with
// component=grpc and source=<file>:<line>). Call once, early; a later call
// replaces the logger.
void RouteGrpcLogs(Logger log);

}  // namespace wendrel::agent
