// Migration sources over REST: vCenter or ESXi endpoints registered,
// tested and browsed. Each test and VM list signs in with the source's
// stored credential, pinned to the certificate its status holds, and keeps
// the outcome as the source's status.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// Source documents are read whole into memory: no more than this.
constexpr size_t kSourceBodyLimit = 1 << 20;
// The most a VM list may take, connection included.
constexpr Duration kListVMsLimit = std::chrono::seconds(90);

struct sourceVMsReply {
  std::string source;
  Time readAt;
  std::optional<std::vector<types::VMwareVM>> vms;  // set even when empty: []
};
WENDREL_JSON(sourceVMsReply, F("source", &R::source), F("readAt", &R::readAt), F("vms", &R::vms))

// The source of the path's exact name; answers 500 or 404 and gives
// nullopt when there is none.
std::optional<types::MigrationSource> sourceOrReply(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto got = s.store->GetMigrationSource(r.context(), r.pathValue("name"));
  if (!got) {
    s.serverError(w, "get migration source", got.error());
    return std::nullopt;
  }
  if (!*got) {
    writeError(w, 404, "migration source not found");
    return std::nullopt;
  }
  return std::move(*got);
}

}  // namespace

void Server::handleListMigrationSources(http::ResponseWriter& w, http::Request& r) {
  auto list = store->ListMigrationSources(r.context());
  if (!list) {
    serverError(w, "list migration sources", list.error());
    return;
  }
  // Set even when empty, so that no sources read [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::MigrationSource>>(std::move(*list)));
}

void Server::handleGetMigrationSource(http::ResponseWriter& w, http::Request& r) {
  if (auto src = sourceOrReply(*this, w, r)) writeJSON(w, 200, *src);
}

void Server::handlePutMigrationSource(http::ResponseWriter& w, http::Request& r) {
  const std::string name(TrimSpace(r.pathValue("name")));
  if (name.empty()) {
    writeError(w, 400, "a name is required");
    return;
  }
  auto body = r.readBody(kSourceBodyLimit);
  if (!body) {
    writeError(w, 400, "could not read the request: " + body.error().message());
    return;
  }
  types::MigrationSource src;
  if (auto dec = json::Decode(*body, src); !dec) {
    writeError(w, 400, "could not read the request: " + dec.error().message());
    return;
  }
  src.meta.name = name;
  if (TrimSpace(src.spec.address).empty()) {
    writeError(w, 400, "an address is required — the hostname or IP you would type into vSphere Client");
    return;
  }
  if (TrimSpace(src.spec.credentialSecret).empty()) {
    writeError(w, 400,
               "a credential is required: Wendrel reads the inventory as an authenticated user, never "
               "anonymously");
    return;
  }
  const Context& ctx = r.context();
  // A known source keeps the status its connections left, the pinned
  // certificate among it; a failed look-up counts as a new source.
  if (auto stored = store->GetMigrationSource(ctx, name); stored && *stored) src.status = (*stored)->status;
  if (auto put = store->PutMigrationSource(ctx, src); !put) {
    serverError(w, "put migration source", put.error());
    return;
  }
  audit(r, "centre", "PutMigrationSource", "registered VMware source " + name + " at " + src.spec.address,
        {{"source", name}, {"address", src.spec.address}});
  writeJSON(w, 200, src);
}

void Server::handleDeleteMigrationSource(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  if (auto del = store->DeleteMigrationSource(r.context(), name); !del) {
    serverError(w, "delete migration source", del.error());
    return;
  }
  audit(r, "centre", "DeleteMigrationSource",
        "removed VMware source " + name + "; nothing in VMware was touched", {{"source", name}});
  w.writeHeader(204);
}

void Server::handleTestMigrationSource(http::ResponseWriter& w, http::Request& r) {
  auto src = sourceOrReply(*this, w, r);
  if (!src) return;
  const Context& ctx = r.context();
  auto creds = resolveCredential(ctx, src->spec.credentialSecret, "", "");
  if (!creds) {
    writeError(w, 400, creds.error().message());
    return;
  }
  vmware::Connection c = vsphere->Connect(ctx, creds->username, creds->password, src->spec, src->status);
  if (c.conn) c.conn->Close(ctx);
  src->status = std::move(c.status);
  if (auto put = store->PutMigrationSource(ctx, *src); !put) {
    log.Error("migration source: store test result", {{"source", src->meta.name}, {"err", put.error().message()}});
  }
  if (c.error) {
    log.Info("migration source test failed",
             {{"source", src->meta.name}, {"address", src->spec.address}, {"err", c.error->message()}});
  }
  writeJSON(w, 200, *src);
}

void Server::handleListSourceVMs(http::ResponseWriter& w, http::Request& r) {
  auto src = sourceOrReply(*this, w, r);
  if (!src) return;
  auto creds = resolveCredential(r.context(), src->spec.credentialSecret, "", "");
  if (!creds) {
    writeError(w, 400, creds.error().message());
    return;
  }
  const Context ctx = r.context().WithTimeout(kListVMsLimit);
  vmware::Connection c = vsphere->Connect(ctx, creds->username, creds->password, src->spec, src->status);
  src->status = c.status;
  if (c.error || !c.conn) {
    // Shown on the source whatever the write does; the reply says the same.
    (void)store->PutMigrationSource(ctx, *src);
    std::string why = c.status.message;
    if (why.empty() && c.error) why = c.error->message();
    writeError(w, 502, why);
    return;
  }
  auto vms = c.conn->ListVMs(ctx);
  c.conn->Close(Context::Background());
  if (!vms) {
    writeError(w, 502, "connected, but the inventory could not be read: " + vms.error().message());
    return;
  }
  (void)store->PutMigrationSource(ctx, *src);
  writeJSON(w, 200, sourceVMsReply{.source = src->meta.name, .readAt = store->Now().UTC(), .vms = std::move(*vms)});
}

}  // namespace wendrel::rest
