// Settling a finished VM rename: re-keying the VM's desired record from its
// old name to its new one. Like every settle step it logs instead of
// returning errors (see settle.h).
#pragma once

#include <string_view>

#include "api/types/library.h"
#include "base/context.h"
#include "base/log.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::templates {

// On "Succeeded": moves the desired record under the job's "vm" to its
// "newName" (both trimmed). Nothing moves when the names differ only in
// letter case, when nothing is declared under the old name, or when
// something already is under the new one. The new record is written before
// the old one is deleted, so a failure in between leaves the VM declared
// twice rather than not at all.
void ApplyRename(const Context& ctx, store::Store& store, const Logger& log,
                 std::string_view state, const types::Job& job);

}  // namespace wendrel::templates
