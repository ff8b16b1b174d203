// What the migration routes share: how a migration names its VM in
// messages, and whether its copy is complete enough to start again from.
#pragma once

#include <string>

#include "api/types/operations.h"

namespace wendrel::rest {

// The migration's label in messages: the source VM's name trimmed, or its
// managed-object reference when the name is blank.
std::string nameOrRef(const types::Migration& m);

// At least one disk is recorded and every recorded disk has a change id:
// a retry can start again from the copied disks.
bool copyFinished(const types::MigrationStatus& s);

}  // namespace wendrel::rest
