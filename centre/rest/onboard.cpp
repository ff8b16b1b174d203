// The remote runner as handlers use it, and the credential it runs with.
#include "base/unicode.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

std::string remoteOutput::errorText() const {
  if (error) return error->Text();
  if (plain) return plain->message();
  return "";
}

std::string mergeRemoteOutput(std::string_view out, std::string_view err) {
  if (TrimSpace(err).empty()) return std::string(out);
  return std::string(TrimSpace(std::string(out) + "\n" + std::string(err)));
}

remoteOutput runRemoteOverWinRM(const Context& ctx, const std::string& host,
                                const std::string& user, const std::string& password,
                                std::string_view script) {
  remote::Outcome r = remote::Run(ctx, host, user, password, script);
  return {mergeRemoteOutput(r.Stdout, r.Stderr), std::move(r.error), std::move(r.plain)};
}

Result<credentialPair> Server::resolveCredential(const Context& ctx, const std::string& name,
                                                 const std::string& username,
                                                 const std::string& password) {
  if (!name.empty()) {
    auto secret = store->GetSecret(ctx, name);
    if (!secret) return Fail(secret.error().Wrap("get credential secret"));
    if (!*secret) return Fail("credential secret not found: " + name);
    // Taken as stored, an empty password included: the host decides.
    const auto& data = (*secret)->data;
    auto value = [&data](const char* key) {
      auto it = data.find(key);
      return it == data.end() ? std::string() : it->second;
    };
    return credentialPair{value("username"), value("password")};
  }
  if (!username.empty() && !password.empty()) return credentialPair{username, password};
  return Fail("a credential (inline username/password or a stored secret) is required");
}

}  // namespace wendrel::rest
