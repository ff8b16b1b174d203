// Mutual TLS on the agent channel: the server's configuration and the name
// of the certificate a call came with.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_context.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::agent {

// The server side of the agent channel's mutual TLS: the one key pair, the
// CA as the only authority for client certificates, and a client
// certificate required and verified on every handshake (gRPC's own floor
// of TLS 1.2 holds). gRPC reads the PEMs only at the first handshake, so
// they are parsed here, and a bad one fails the start instead of every
// connection. Errors (kind Invalid):
//   "server keypair: <cause>": the certificate or the key does not parse,
//     or the key is not the certificate's;
//   "append CA cert to client pool": caPEM holds no usable certificate.
Result<::grpc::SslServerCredentialsOptions> ServerTLSConfig(std::string_view caPEM,
                                                            std::string_view certPEM,
                                                            std::string_view keyPEM);

// The common name of the client certificate a call came with, or
// std::nullopt when it came with none (always so on a plain channel). A
// certificate without a common name gives "", which still counts as one.
std::optional<std::string> clientCertCN(const ::grpc::ServerContext& context);

}  // namespace wendrel::agent
