// Cluster blueprints: named cluster configurations that operators keep to
// apply again later. The centre stores and returns them; it never reads
// their config, which is kept byte for byte as it arrived.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "api/types/validate.h"
#include "base/unicode.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "centre/store/store.h"

namespace wendrel::rest {

void Server::handleListClusterBlueprints(http::ResponseWriter& w, http::Request& r) {
  auto blueprints = store->ListClusterBlueprints(r.context());
  if (!blueprints) {
    serverError(w, "list cluster blueprints", blueprints.error());
    return;
  }
  // Unlike the other lists this one is written as each store gives it:
  // with none stored, the in-memory store gives an empty list and
  // PostgreSQL none at all, and clients have always seen [] and null.
  if (blueprints->empty() && store->Kind() != store::kMemoryKind) {
    writeJSONText(w, 200, "null");
    return;
  }
  writeJSON(w, 200, std::optional<std::vector<types::ClusterBlueprint>>(std::move(*blueprints)));
}

void Server::handleGetClusterBlueprint(http::ResponseWriter& w, http::Request& r) {
  auto got = store->GetClusterBlueprint(r.context(), r.pathValue("name"));
  if (!got) {
    serverError(w, "get cluster blueprint", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "cluster blueprint not found");
    return;
  }
  writeJSON(w, 200, **got);
}

void Server::handlePutClusterBlueprint(http::ResponseWriter& w, http::Request& r) {
  const std::string name(TrimSpace(r.pathValue("name")));
  types::ClusterBlueprint bp;
  if (!decodeStrictBody(w, r, "invalid cluster blueprint body", bp)) {
    return;
  }
  if (auto ok = types::ValidateFileSafeName("cluster blueprint", name); !ok) {
    writeError(w, 400, ok.error().message());
    return;
  }
  // Only an absent member leaves the raw text empty; "config": null is a
  // value like any other and is kept.
  if (bp.config.empty()) {
    writeError(w, 400, "config is required: a blueprint with nothing in it has nothing to reapply");
    return;
  }
  bp.name = name;
  const Context& ctx = r.context();
  auto stored = store->GetClusterBlueprint(ctx, name);
  if (!stored) {
    serverError(w, "get cluster blueprint", stored.error());
    return;
  }
  // Who made it and when belong to the first store; a body cannot set them.
  const bool existed = stored->has_value();
  if (existed) {
    bp.createdAt = (*stored)->createdAt;
    bp.createdBy = (*stored)->createdBy;
  } else {
    bp.createdAt = store->Now().UTC();
    bp.createdBy = jobActor(r);
  }
  if (auto put = store->PutClusterBlueprint(ctx, bp); !put) {
    serverError(w, "put cluster blueprint", put.error());
    return;
  }
  audit(r, "centre", existed ? "EditClusterBlueprint" : "CreateClusterBlueprint",
        "cluster blueprint " + name, {{"blueprint", name}});
  writeJSON(w, 200, bp);
}

void Server::handleDeleteClusterBlueprint(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto got = store->GetClusterBlueprint(ctx, name);
  if (!got) {
    serverError(w, "get cluster blueprint", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "cluster blueprint not found");
    return;
  }
  if (auto del = store->DeleteClusterBlueprint(ctx, name); !del) {
    serverError(w, "delete cluster blueprint", del.error());
    return;
  }
  audit(r, "centre", "DeleteClusterBlueprint", "deleted cluster blueprint " + name,
        {{"blueprint", name}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
