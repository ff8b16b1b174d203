/*
 * Builds the REST server and fills in the dependencies its handlers read; the setters take no
 * lock, so they must run before requests are served.
 */
#include "centre/rest/server.h"

#include "centre/ca/serving.h"
#include "centre/rest/isos.h"

namespace wendrel::rest {

// sessions is given the member log, which the moved-from parameter has already filled, so log must
// stay declared before sessions.
Server::Server(store::Store& st, Logger logger)
    : store(&st), log(std::move(logger)), downloadKey(downloadKeyFor("")), sessions(st, log) {}

void Server::SetSecretKey(std::string key) {
  secretKeyB64 = std::move(key);
  downloadKey = downloadKeyFor(secretKeyB64);
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(store::Store& st, Logger log) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(st, std::move(log)));
}

void Server::SetQuiesce(std::shared_ptr<quiesce::Registry> registry) {
  quiesce = std::move(registry);
}

void Server::SetChannelObserver(std::shared_ptr<observe::ChannelObserver> observer) {
  channel = std::move(observer);
}

void Server::SetCA(ca::CA authority, bool agentMutualTLS) {
  ca = std::move(authority);
  tlsEnabled = agentMutualTLS;
}

void Server::SetServingCert(std::shared_ptr<ca::ServingCert> cert) {
  servingCert = std::move(cert);
}

}  // namespace wendrel::rest
