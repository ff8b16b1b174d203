#include "centre/ca/vault.h"

#include "centre/store/store.h"

namespace wendrel::ca {

Result<std::optional<types::Secret>> StoreVault::GetSecret(const Context& ctx,
                                                           const std::string& name) {
  return store_.GetSecret(ctx, name);
}

Status StoreVault::PutSecret(const Context& ctx, const types::Secret& secret) {
  return store_.PutSecret(ctx, secret);
}

}  // namespace wendrel::ca
