// VM folders: named groups of VMs within one cluster or one standalone
// host. A folder record only declares that the folder exists; a VM joins it
// through its own "folder" label, which nothing here touches.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "base/unicode.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

struct folderScope {
  std::string cluster;
  std::string host;
};

// The scope the query names: "cluster" and "host", trimmed.
folderScope vmFolderScopeFromQuery(const http::Request& r) {
  return {std::string(TrimSpace(r.query("cluster"))), std::string(TrimSpace(r.query("host")))};
}

}  // namespace

void Server::handleListVMFolders(http::ResponseWriter& w, http::Request& r) {
  auto folders = store->ListVMFolders(r.context());
  if (!folders) {
    serverError(w, "list vm folders", folders.error());
    return;
  }
  // Set even when empty, so that no folders reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::VMFolder>>(std::move(*folders)));
}

void Server::handlePutVMFolder(http::ResponseWriter& w, http::Request& r) {
  const std::string name(TrimSpace(r.pathValue("name")));
  types::VMFolder folder;
  // A request framed as empty declares from the path and query alone; any
  // other (a chunked one included) carries a body.
  if (r.contentLength() != 0 &&
      !decodeStrictBody(w, r, "invalid folder body", folder)) {
    return;
  }
  folder.name = name;
  if (folder.clusterName.empty() && folder.hostName.empty()) {
    folderScope q = vmFolderScopeFromQuery(r);
    folder.clusterName = std::move(q.cluster);
    folder.hostName = std::move(q.host);
  }
  folder.clusterName = std::string(TrimSpace(folder.clusterName));
  folder.hostName = std::string(TrimSpace(folder.hostName));
  if (folder.name.empty()) {
    writeError(w, 400, "a folder needs a name");
    return;
  }
  if (folder.clusterName.empty() && folder.hostName.empty()) {
    writeError(w, 400,
               "a folder needs a cluster or a host: it groups VMs within one of them, and is "
               "shown inside that branch of the inventory");
    return;
  }
  if (!folder.clusterName.empty() && !folder.hostName.empty()) {
    writeError(w, 400, "a folder belongs to a cluster or to a standalone host, not both");
    return;
  }
  if (auto put = store->PutVMFolder(r.context(), folder); !put) {
    serverError(w, "put vm folder", put.error());
    return;
  }
  writeJSON(w, 200, folder);
}

void Server::handleDeleteVMFolder(http::ResponseWriter& w, http::Request& r) {
  types::VMFolder folder;
  folder.name = std::string(TrimSpace(r.pathValue("name")));
  if (folder.name.empty()) {
    writeError(w, 400, "a folder needs a name");
    return;
  }
  folderScope q = vmFolderScopeFromQuery(r);
  folder.clusterName = std::move(q.cluster);
  folder.hostName = std::move(q.host);
  if (auto del = store->DeleteVMFolder(r.context(), folder); !del) {
    serverError(w, "delete vm folder", del.error());
    return;
  }
  w.writeHeader(204);
}

}  // namespace wendrel::rest
