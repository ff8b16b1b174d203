// The pure parts of the cluster operations: which update run stands in the
// way of a shutdown or a decommission, and what a decommission body asks
// for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/runbooks.h"

namespace wendrel::rest {

// The first run, in the order given, of cluster (ignoring letter case)
// whose state is exactly "Pending" or "Running"; none when no run blocks.
std::optional<types::ClusterUpdateRun> blockingUpdateRun(const std::vector<types::ClusterUpdateRun>& runs,
                                                         std::string_view cluster);

// When the run started, as the refusals quote it: RFC 3339 in whole
// seconds, in the offset it was stored with.
std::string runStarted(const types::ClusterUpdateRun& run);

// The three cleanups a decommission asks for after the teardown.
struct decommissionFlags {
  bool cleanupIscsi = false;
  bool cleanupStorage = false;
  bool cleanupSwitches = false;
  bool any() const { return cleanupIscsi || cleanupStorage || cleanupSwitches; }
};

// Reads the flags one by one from a JSON object, so that one member of the
// wrong type costs only itself; a body that is no JSON object leaves all
// three false, and members the body does not define are ignored.
decommissionFlags decodeDecommissionFlags(std::string_view body);

}  // namespace wendrel::rest
