// GET /healthz: a liveness answer that needs no session and touches nothing
// that could fail, so a load balancer's probe never depends on the store.
#include "base/json.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"
#include "version/version.h"

namespace wendrel::rest {

struct healthReply {
  std::string status;
  std::string store;
  std::string version;
};
WENDREL_JSON(healthReply, F("status", &R::status), F("store", &R::store), F("version", &R::version))

void Server::handleHealth(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, healthReply{"ok", store->Kind(), std::string(version::kVersion)});
}

}  // namespace wendrel::rest
