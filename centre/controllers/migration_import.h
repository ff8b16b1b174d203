// The arriving VM of a migration: once its disks are on the Hyper-V side,
// the centre writes the VM's desired record itself, built from the source
// VM as vSphere describes it and from the migration's own settings. The
// agent of the host the record places it on then builds the VM through the
// ordinary desired-state path.
#pragma once

#include <string>
#include <vector>

#include "api/types/operations.h"
#include "api/types/vm.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "centre/vmware/vmware.h"

namespace wendrel::controllers {

// The sign-in of a migration source, from its credential secret.
struct SourceCreds {
  std::string username;
  std::string password;
};

// Reads the source's credential secret. Errors: no credential named, the
// store's lookup failure unchanged, the secret gone, or a secret without a
// username and password.
Result<SourceCreds> sourceCreds(const Context& ctx, store::Store& st, const types::MigrationSource& src);

// Opens a session on the source with its credential. pinned is the source's
// stored status, so that a server showing another certificate than the one
// stored is refused; nothing is stored here.
Result<std::unique_ptr<vmware::Conn>> connectSource(const Context& ctx, store::Store& st,
                                                    vmware::Connector& connector,
                                                    const types::MigrationSource& src);

// Closes a session with a context of its own, so that a caller being
// cancelled still logs the session out.
void closeSource(vmware::Conn& conn);

// Whether the guest looks like Linux, by its guest id and OS name.
bool isLinuxGuest(const types::VMwareVM& vm);

// The network-map entry that applies to one source NIC: by device key
// first, else by network name ignoring case; null when none does.
const types::MigrationNIC* mappingFor(const std::vector<types::MigrationNIC>& map,
                                      const types::VMwareNIC& nic);

// The arriving VM's spec, or why it cannot be built.
Result<types::VMSpec> migratedVMSpec(const types::Migration& m, const types::VMwareVM& source);

// Authors the arriving VM's desired record: reads the source VM, checks the
// name is free, builds the spec, binds distributed ports and writes it.
// Nothing is written before the final PutVM.
Status importMigratedVM(const Context& ctx, store::Store& st, vmware::Connector& connector,
                        const Logger& log, const types::Migration& m, Time now);

}  // namespace wendrel::controllers
