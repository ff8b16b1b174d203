// What the rolling update routes decide on their own: the order a new run
// takes the members in, and which node a cancelled run leaves drained.
#pragma once

#include <string>
#include <vector>

#include "api/types/runbooks.h"
#include "base/context.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::rest {

// One "Pending" node per member: the second member through the last, then
// the first. The first member is the cluster's former, which goes last so
// that it keeps the cluster's own reports coming while the others restart.
std::vector<types::ClusterUpdateNode> planNodes(const std::vector<std::string>& members);

// The run's current node when its desired host is in maintenance (by this
// run or by hand), else empty text; a failed read counts as not drained.
std::string drainedNode(const Context& ctx, store::Store& st, const types::ClusterUpdateRun& run);

}  // namespace wendrel::rest
