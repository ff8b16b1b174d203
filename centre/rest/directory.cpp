// Directory sign-in as local sign-in reaches it: the stored settings, and
// the hand-over of a sign-in to the directory.
#include <string>

#include "base/unicode.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

Result<directorySettings> Server::loadDirectory(const Context& ctx) {
  directorySettings out;
  WASSIGN(std::string text, store->GetSetting(ctx, std::string(kDirectorySetting)));
  // Never configured: no settings, and no password was ever stored with
  // them. Not reading the secret then keeps a centre without a secret key
  // (whose store refuses every secret) from warning on each sign-in.
  if (TrimSpace(text).empty()) return out;
  if (auto dec = json::Decode(text, out.config); !dec) {
    return Fail(dec.error().Wrap("decode directory settings"));
  }
  WASSIGN(auto secret, store->GetSecret(ctx, std::string(kDirectoryBindSecret)));
  if (secret) {
    auto it = secret->data.find("password");
    if (it != secret->data.end()) out.bindPassword = it->second;
  }
  return out;
}

void Server::directoryLogin(const Context&, http::ResponseWriter& w, const directory::Config&,
                            const std::string&, const std::string&, const std::string&) {
  // No directory client is wired in yet: answer as a directory that cannot
  // be reached, which sends operators to their local accounts.
  log.Warn("directory sign-in unavailable");
  writeError(w, 503,
             "the directory could not be reached to check this sign-in. Use a local account, or "
             "ask an administrator to check Settings, Directory");
}

}  // namespace wendrel::rest
