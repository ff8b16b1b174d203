// The no-op server of `wendrel-agentsim bench --baseline`: the agent protocol
// served by the same gRPC server as the centre's, answering every call from
// replies prepared in advance, so that the centre's figures can be set
// against what the transport and the messages alone cost.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tools/agentsim/fleet.h"

namespace wendrel::agentsim {

// The server side of mutual TLS: the root that signs the clients'
// certificates, and the server's own certificate and key (PEM).
struct ServerIdentity {
  std::string rootPEM;
  std::string certPEM;
  std::string keyPEM;
};

class BaselineServer {
 public:
  // Prepares a reply per host and starts serving on 127.0.0.1 at a free
  // port: a pull gets the host's steady-state reply (with the desired host
  // when the agent does not know its generation yet), a registration a
  // fixed UID, and reports and results "accepted". tls null: a plain
  // channel; else mutual TLS with a client certificate required. listen is
  // HOST:PORT; port 0 takes a free one.
  static Result<std::unique_ptr<BaselineServer>> Start(const Fleet& fleet,
                                                       const ServerIdentity* tls,
                                                       const std::string& listen = "127.0.0.1:0");
  ~BaselineServer();
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  // HOST:PORT as it listens.
  std::string Address() const;
  // Blocks while the server serves: until the process ends.
  void Wait();

 private:
  struct Impl;
  explicit BaselineServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::agentsim
