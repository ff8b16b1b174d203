// The refusals of a distributed port's declaration, shared by the port's
// PUT and by the import, so that neither writes a port the other refuses.
#include <optional>
#include <string>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/dvports/dvports.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// Judges one declaration in a fixed order and returns the first refusal it meets, or nullopt when
// the port may be written. Checks on the port's own members come first, then the store look-up of
// a host's cluster, and last the comparison with stored, which callers pass as the port of the
// same scope and name, or nullopt for a new one.
GuardOutcome Server::dvportGuards(const Context& ctx, const types::Dvport& port,
                                  const std::optional<types::Dvport>& stored) {
  const bool cluster = !TrimSpace(port.clusterName).empty();
  const bool host = !TrimSpace(port.hostName).empty();
  if (cluster && host) {
    return specRefusal{400, "a distributed port belongs to a cluster or to a standalone host, not both"};
  }
  if (!cluster && !host) {
    return specRefusal{400,
                       "a distributed port needs a cluster or a host: a port names a vSwitch, and "
                       "a switch only exists on the hosts that have it"};
  }
  if (TrimSpace(port.switchName).empty()) return specRefusal{400, "switchName is required"};
  // Both ends are allowed: 0 and 4094 pass, -1 and 4095 do not. An omitted vlanId stays 0 and
  // passes.
  if (port.vlanId < 0 || port.vlanId > 4094) return specRefusal{400, "vlanId must be 0-4094"};
  if (host) {
    // A member's switches are the cluster's: its ports belong there.
    const std::string hostName(TrimSpace(port.hostName));
    // A failed look-up leaves here as an error, not as a refusal, so the caller can answer it as a
    // server fault.
    WASSIGN(const std::string cluster, clusterOwning(ctx, hostName));
    if (!cluster.empty()) {
      return specRefusal{409, hostName + " is a member of cluster " + cluster +
                                  ", so its distributed ports belong to the cluster rather than "
                                  "the host. Define the port on " +
                                  cluster + " and every member gets it."};
    }
  }
  // Letter case is ignored, so SET1 to set1 passes while SET1 to SET2 is refused.
  if (stored && ToLower(stored->switchName) != ToLower(port.switchName)) {
    return specRefusal{409, dvports::ScopeLabel(port) + " already defines a distributed port named " +
                                GoQuote(port.name) + " on switch " + GoQuote(stored->switchName) +
                                ", and a port's switch cannot change once it exists \u2014 VMs "
                                "bound to it would move to another network on their next "
                                "reconcile. Delete it first, or use a different name."};
  }
  return std::nullopt;
}

}  // namespace wendrel::rest
