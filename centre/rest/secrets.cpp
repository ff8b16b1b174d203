// Stored credentials over REST: names, types and key names go out, values
// never do. Names beginning "__" are the centre's own (its CA root, the
// alarm mail password, the directory bind password) and are neither shown
// nor written here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/library.h"
#include "base/json.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// The body of PUT /api/v1/secrets/{name}.
struct secretBody {
  std::string type;
  std::map<std::string, std::string> data;
};
WENDREL_JSON(secretBody, F("type", &R::type), F("data", &R::data))

bool reservedSecret(std::string_view name) { return name.size() >= 2 && name.starts_with("__"); }

}  // namespace

void Server::handleListSecrets(http::ResponseWriter& w, http::Request& r) {
  auto views = store->ListSecretViews(r.context());
  if (!views) {
    serverError(w, "list secrets", views.error());
    return;
  }
  std::erase_if(*views, [](const store::SecretView& v) { return reservedSecret(v.name); });
  // Set even when empty, so that no secrets reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<store::SecretView>>(std::move(*views)));
}

void Server::handlePutSecret(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // Refused before the body is read: nothing a client sends can reach a
  // centre-internal secret.
  if (reservedSecret(name)) {
    writeError(w, 400, "the __ prefix is reserved for centre-internal secrets");
    return;
  }
  secretBody body;
  // Members other than the two are refused; text after the object is not
  // read, as with a stream decoder.
  if (!decodeStrictBody(w, r, "invalid secret body", body)) return;
  if (body.data.empty()) {
    writeError(w, 400, "secret data is required");
    return;
  }
  store::SecretView view{.name = name, .type = body.type, .keys = std::vector<std::string>{},
                         .updatedAt = {}};
  view.keys->reserve(body.data.size());
  for (const auto& [key, value] : body.data) view.keys->push_back(key);
  if (auto put = store->PutSecret(r.context(), types::Secret{name, body.type, std::move(body.data)});
      !put) {
    writeFailed(w, "put secret", put.error());
    return;
  }
  audit(r, "centre", "PutCredential", "stored credential " + name,
        {{"name", name}, {"type", view.type}});
  writeJSON(w, 200, view);
}

void Server::handleDeleteSecret(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  if (reservedSecret(name)) {
    writeError(w, 400, "centre-internal secrets cannot be deleted");
    return;
  }
  if (auto del = store->DeleteSecret(r.context(), name); !del) {
    serverError(w, "delete secret", del.error());
    return;
  }
  audit(r, "centre", "DeleteCredential", "deleted credential " + name, {{"name", name}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
