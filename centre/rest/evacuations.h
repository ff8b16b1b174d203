// What the evacuation routes check before a new evacuation is stored: the
// shape of its endpoints, and that they exist in the fleet.
#pragma once

#include <string>

#include "api/types/operations.h"
#include "base/context.h"
#include "base/error.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::rest {

// Exactly one source, exactly one destination, and not the same one twice
// (ignoring letter case): the refusal text, or empty text.
std::string checkEvacEndpoints(const types::EvacuationSpec& spec);

// That the source and the destination exist: a missing host or cluster, a
// cluster without members, or a source host whose agent runs on its own
// (it is what runs the moves) gives the refusal text; empty text accepts.
// A failed store read is returned.
Result<std::string> checkEvacEnds(const Context& ctx, store::Store& st,
                                  const types::EvacuationSpec& spec);

}  // namespace wendrel::rest
