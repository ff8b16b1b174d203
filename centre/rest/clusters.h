// The clusters API's pure rules, shared with the other writers of cluster
// records inside the REST server (rollback, decommission). All safe on any
// thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/context.h"
#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::store {
struct HostView;
}

namespace wendrel::rest {

class Server;

// The desired cluster of the path with its status; nullopt once the reply
// (404 "cluster not found", or 500 through serverError "get cluster") is
// written.
std::optional<types::Cluster> clusterOrReply(Server& s, http::ResponseWriter& w,
                                             const Context& ctx, const std::string& name);

// Live migration on with Kerberos, set only when the desired spec has no
// "liveMigration" at all: a present setting, even a disabled one, stands.
void defaultClusterMigration(types::ClusterSpec& spec);

// The members of next that stored does not list, ignoring letter case:
// lower-cased name to the name as next writes it. Empty for a new cluster.
std::map<std::string, std::string> joiningMembers(bool existed, const types::Cluster& stored,
                                                  const types::Cluster& next);

// Refuses a joining member that has adapters on a cluster switch but no
// address on a vNIC of that switch its peers are addressed on: such a vNIC
// comes up on DHCP, and the node joins healthy without carrying that
// traffic.
Status validateJoiningMemberAddresses(bool existed, const types::Cluster& stored,
                                      const types::Cluster& next);

// The switches stored has and next no longer names, exactly and in stored's
// order: the fan-out takes them off the members.
std::vector<std::string> withdrawnSwitches(const types::ClusterSpec& stored,
                                           const types::ClusterSpec& next);

// cluster with its member-reporting fields filled from views (every host
// record) and jobs (newest updated first): the members are the hosts whose
// desired membership names the cluster ignoring letter case.
types::Cluster markClusterReporting(const std::vector<store::HostView>& views,
                                    const std::vector<types::Job>& jobs, types::Cluster cluster);

}  // namespace wendrel::rest
