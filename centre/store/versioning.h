// Desired-state versioning: the merge every desired write passes through,
// identifiers, and the actor a write is recorded under.
#pragma once

#include <optional>
#include <string>

#include "api/types/objects.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrel::store {

// 32 lower-case hex characters from 16 random bytes; a failure of the
// random source is returned unchanged.
Result<std::string> NewID();
inline Result<std::string> newUID() { return NewID(); }

// A context whose writes are recorded as made by actor; the same context
// when actor is empty.
inline Context WithActor(const Context& ctx, const std::string& actor) {
  return ctx.WithActor(actor);
}
// The actor a write is recorded under: the context's, else "system".
std::string actorOf(const Context& ctx);

// Whether two specs are the same: their canonical encodings are equal.
bool SameSpec(const types::HostSpec& a, const types::HostSpec& b);
bool SameSpec(const types::ClusterSpec& a, const types::ClusterSpec& b);
bool SameSpec(const types::VMSpec& a, const types::VMSpec& b);

// The record a desired write stores, given the stored desired record (or
// none), the new one, the UID to use and now: the UID is kept, absent labels
// and annotations carry over, the generation rises only with a changed spec,
// and the status is emptied.
types::Host applyDesired(const std::optional<types::Host>& stored, const types::Host& next,
                         const std::string& uid, Time now);
types::Cluster applyDesiredCluster(const std::optional<types::Cluster>& stored,
                                   const types::Cluster& next, const std::string& uid, Time now);
types::VM applyDesiredVM(const std::optional<types::VM>& stored, const types::VM& next,
                         const std::string& uid, Time now);

// Whether a desired write leaves a spec-history row: there was no stored
// desired record, or the generation changed.
template <class T>
bool needsHistory(const std::optional<T>& stored, const T& merged) {
  return !stored || stored->meta.generation != merged.meta.generation;
}

}  // namespace wendrel::store
