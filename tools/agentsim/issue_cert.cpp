/*
 * Each step needs the one before it: the key makes the sealer, the sealer opens the store, the
 * store backs the vault, and the vault yields the root that signs the new files. The first step to
 * fail writes one line to err and ends the run, so out gets text only on success.
 */
#include "tools/agentsim/issue_cert.h"

#include <cstdlib>

#include "base/context.h"
#include "centre/ca/ca.h"
#include "centre/ca/vault.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"

namespace wendrel::agentsim {

int RunIssueCert(const IssueCertOptions& opts, std::ostream& out, std::ostream& err) {
  const char* key = std::getenv("WENDREL_SECRET_KEY");
  // A variable set to nothing counts as missing.
  if (key == nullptr || *key == '\0') {
    err << "wendrel-agentsim: issue-cert needs WENDREL_SECRET_KEY, the key the centre runs with\n";
    return 2;
  }
  auto sealer = store::NewSealer(key);
  if (!sealer) {
    err << "wendrel-agentsim: invalid WENDREL_SECRET_KEY: " << sealer.error().message() << "\n";
    return 1;
  }
  const Context ctx = Context::Background();
  auto st = store::OpenPostgres(ctx, opts.db, *sealer);
  if (!st) {
    err << "wendrel-agentsim: " << st.error().message() << "\n";
    return 1;
  }
  ca::StoreVault vault(**st);
  auto root = ca::LoadStored(ctx, vault);
  if (!root) {
    err << "wendrel-agentsim: " << root.error().message() << "\n";
    return 1;
  }
  // The outer result reports a failed load; the inner one is empty when the load worked but found
  // no root.
  if (!*root) {
    err << "wendrel-agentsim: no CA root in the store; start the centre once with the key\n";
    return 1;
  }
  auto files = ca::IssueClientFiles(**root, opts.name, opts.out);
  if (!files) {
    err << "wendrel-agentsim: " << files.error().message() << "\n";
    return 1;
  }
  out << "serial=" << files->serial << " notAfter=" << files->notAfter.UTC().Format() << "\n";
  (*st)->Close();
  return 0;
}

}  // namespace wendrel::agentsim
