// Vault: where the certificate authority keeps its root.
#pragma once

#include <optional>
#include <string>

#include "api/types/library.h"
#include "base/context.h"
#include "base/error.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::ca {

// What the CA needs of a secret store. Implementations are safe for
// concurrent use.
class Vault {
 public:
  virtual ~Vault() = default;

  // The secret called name, or std::nullopt when there is none (not an
  // error). An error means the store could not be read.
  virtual Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                         const std::string& name) = 0;
  // Creates or replaces the secret of that name.
  virtual Status PutSecret(const Context& ctx, const types::Secret& secret) = 0;
};

// The centre's Store seen as a Vault. The store must outlive the adapter.
class StoreVault final : public Vault {
 public:
  explicit StoreVault(store::Store& s) : store_(s) {}

  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override;
  Status PutSecret(const Context& ctx, const types::Secret& secret) override;

 private:
  store::Store& store_;
};

}  // namespace wendrel::ca
