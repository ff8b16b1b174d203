// Credentials for operations that accept only a stored credential.
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

Result<credentialPair> Server::resolveSecretCreds(const http::Request& r, const std::string& name) {
  if (TrimSpace(name).empty()) return Fail("no credential selected");
  WASSIGN(auto secret, store->GetSecret(r.context(), name));
  if (!secret) return Fail("credential " + GoQuote(name) + " not found");
  const auto& data = secret->data;
  auto user = data.find("username");
  auto pass = data.find("password");
  if (user == data.end() || user->second.empty() || pass == data.end() || pass->second.empty()) {
    return Fail("credential " + GoQuote(name) + " has no username/password");
  }
  return credentialPair{user->second, pass->second};
}

}  // namespace wendrel::rest
