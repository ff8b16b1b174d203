// The start-up sweep: removes stored records no agent and no console can
// ever address.
#pragma once

#include "base/context.h"
#include "base/log.h"
#include "centre/store/store.h"

namespace wendrel::store {

// Removes the first VM with an empty name, in list order, and returns the
// number of records removed (0 or 1). Works on any store through its public
// operations; failures are logged, never returned.
int SweepUnreachable(const Context& ctx, Store& store, const Logger& log);

}  // namespace wendrel::store
