// Sites: named places with a location and a description. Hosts and
// clusters name theirs in their "site" label, which nothing here touches.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "centre/rest/audit.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

void Server::handleListSites(http::ResponseWriter& w, http::Request& r) {
  auto sites = store->ListSites(r.context());
  if (!sites) {
    serverError(w, "list sites", sites.error());
    return;
  }
  // Set even when empty, so that no sites reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::Site>>(std::move(*sites)));
}

void Server::handlePutSite(http::ResponseWriter& w, http::Request& r) {
  types::Site site;
  if (!decodeStrictBody(w, r, "invalid site body", site)) return;
  site.name = r.pathValue("name");
  if (auto put = store->PutSite(r.context(), site); !put) {
    serverError(w, "put site", put.error());
    return;
  }
  // The client may name its action (assigning, creating, editing), but only
  // one the audit trail knows: no site record can pass for another kind.
  std::string kind = auditAction(r);
  if (kind.empty()) kind = "PutSite";
  audit(r, "centre", kind, "site " + site.name, {{"site", site.name}});
  writeJSON(w, 200, site);
}

void Server::handleDeleteSite(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  if (auto del = store->DeleteSite(r.context(), name); !del) {
    serverError(w, "delete site", del.error());
    return;
  }
  audit(r, "centre", "DeleteSite", "deleted site " + name, {{"site", name}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
