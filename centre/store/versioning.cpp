/*
 * Builds the record that a desired write stores, from the stored record, the new one, a UID and
 * the current time. The three applyDesired functions share one template, in which SameSpec decides
 * whether generation and updatedAt move. Both inputs are left untouched.
 */
#include "centre/store/versioning.h"

#include "base/id.h"
#include "base/json.h"

namespace wendrel::store {

Result<std::string> NewID() { return ::wendrel::NewID(); }

std::string actorOf(const Context& ctx) {
  const std::string& a = ctx.actor();
  return a.empty() ? "system" : a;
}

bool SameSpec(const types::HostSpec& a, const types::HostSpec& b) { return json::Equal(a, b); }
bool SameSpec(const types::ClusterSpec& a, const types::ClusterSpec& b) {
  return json::Equal(a, b);
}
bool SameSpec(const types::VMSpec& a, const types::VMSpec& b) { return json::Equal(a, b); }

namespace {

// The UID in stored is not consulted, so on an update the caller has to pass that UID for it to be
// kept.
template <class T>
T merge(const std::optional<T>& stored, const T& next, const std::string& uid, Time now) {
  T out = next;
  out.meta.uid = uid;
  if (stored) {
    // Only an absent map inherits; a present but empty one counts as a value and clears the stored
    // labels.
    if (!next.meta.labels) out.meta.labels = stored->meta.labels;
    if (!next.meta.annotations) out.meta.annotations = stored->meta.annotations;
    out.meta.createdAt = stored->meta.createdAt;
    if (SameSpec(stored->spec, next.spec)) {
      out.meta.generation = stored->meta.generation;
      out.meta.updatedAt = stored->meta.updatedAt;
    } else {
      // Counts on from the stored generation and ignores the one sent: stored 3 and sent 99 give
      // 4.
      out.meta.generation = stored->meta.generation + 1;
      out.meta.updatedAt = now;
    }
  } else {
    // Zero means unset here, so a first write carrying generation 7 keeps 7.
    if (out.meta.generation == 0) out.meta.generation = 1;
    if (out.meta.createdAt.IsZero()) out.meta.createdAt = now;
    out.meta.updatedAt = now;
  }
  out.status = {};
  return out;
}

}  // namespace

types::Host applyDesired(const std::optional<types::Host>& stored, const types::Host& next,
                         const std::string& uid, Time now) {
  return merge(stored, next, uid, now);
}
types::Cluster applyDesiredCluster(const std::optional<types::Cluster>& stored,
                                   const types::Cluster& next, const std::string& uid, Time now) {
  return merge(stored, next, uid, now);
}
types::VM applyDesiredVM(const std::optional<types::VM>& stored, const types::VM& next,
                         const std::string& uid, Time now) {
  return merge(stored, next, uid, now);
}

}  // namespace wendrel::store
