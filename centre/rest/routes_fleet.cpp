// Routes of the fleet configuration: hosts, clusters, VM folders, port
// groups, blueprints, sites, VMs and orphans.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// clang-format off
const Row kRows[] = {
    {"GET", "/api/v1/hosts", "handleListHosts", method<&Server::handleListHosts>},
    {"GET", "/api/v1/hosts/{name}", "handleGetHost", method<&Server::handleGetHost>},
    {"PUT", "/api/v1/hosts/{name}", "handlePutHost", method<&Server::handlePutHost>},
    {"DELETE", "/api/v1/hosts/{name}", "handleDeleteHost", method<&Server::handleDeleteHost>},
    {"GET", "/api/v1/hosts/{name}/status", "handleGetStatus", method<&Server::handleGetStatus>},
    {"GET", "/api/v1/hosts/{name}/metrics", "metricsHandler(\"host\")", factory<&Server::metricsHandler, kHost>},
    {"GET", "/api/v1/vms/{name}/metrics", "metricsHandler(\"vm\")", factory<&Server::metricsHandler, kVM>},
    {"GET", "/api/v1/hosts/{name}/history", "specHistoryHandler(\"host\")", factory<&Server::specHistoryHandler, kHost>},
    {"GET", "/api/v1/clusters/{name}/history", "specHistoryHandler(\"cluster\")", factory<&Server::specHistoryHandler, kCluster>},
    {"GET", "/api/v1/vms/{name}/history", "specHistoryHandler(\"vm\")", factory<&Server::specHistoryHandler, kVM>},
    {"POST", "/api/v1/hosts/{name}/rollback/{generation}", "rollbackHandler(\"host\")", factory<&Server::rollbackHandler, kHost>},
    {"POST", "/api/v1/clusters/{name}/rollback/{generation}", "rollbackHandler(\"cluster\")", factory<&Server::rollbackHandler, kCluster>},
    {"POST", "/api/v1/vms/{name}/rollback/{generation}", "rollbackHandler(\"vm\")", factory<&Server::rollbackHandler, kVM>},
    {"POST", "/api/v1/hosts/{name}/maintenance", "handleHostMaintenance", method<&Server::handleHostMaintenance>},
    {"GET", "/api/v1/clusters", "handleListClusters", method<&Server::handleListClusters>},
    {"GET", "/api/v1/clusters/{name}", "handleGetCluster", method<&Server::handleGetCluster>},
    {"PUT", "/api/v1/clusters/{name}", "handlePutCluster", method<&Server::handlePutCluster>},
    {"DELETE", "/api/v1/clusters/{name}", "handleDeleteCluster", method<&Server::handleDeleteCluster>},
    {"GET", "/api/v1/clusters/{name}/volumes/{volume}/references", "handleCSVReferences", method<&Server::handleCSVReferences>},
    {"POST", "/api/v1/clusters/{name}/decommission", "handleClusterDecommission", method<&Server::handleClusterDecommission>},
    {"POST", "/api/v1/clusters/{name}/shutdown", "handleClusterShutdown", method<&Server::handleClusterShutdown>},
    {"POST", "/api/v1/clusters/{name}/adopt-volume", "handleAdoptVolume", method<&Server::handleAdoptVolume>},
    {"GET", "/api/v1/vmfolders", "handleListVMFolders", method<&Server::handleListVMFolders>},
    {"PUT", "/api/v1/vmfolders/{name}", "handlePutVMFolder", method<&Server::handlePutVMFolder>},
    {"DELETE", "/api/v1/vmfolders/{name}", "handleDeleteVMFolder", method<&Server::handleDeleteVMFolder>},
    {"GET", "/api/v1/dvports", "handleListDvports", notBuilt},
    {"GET", "/api/v1/dvports/{name}", "handleGetDvport", notBuilt},
    {"PUT", "/api/v1/dvports/{name}", "handlePutDvport", notBuilt},
    {"DELETE", "/api/v1/dvports/{name}", "handleDeleteDvport", notBuilt},
    {"GET", "/api/v1/cluster-blueprints", "handleListClusterBlueprints", method<&Server::handleListClusterBlueprints>},
    {"GET", "/api/v1/cluster-blueprints/{name}", "handleGetClusterBlueprint", method<&Server::handleGetClusterBlueprint>},
    {"PUT", "/api/v1/cluster-blueprints/{name}", "handlePutClusterBlueprint", method<&Server::handlePutClusterBlueprint>},
    {"DELETE", "/api/v1/cluster-blueprints/{name}", "handleDeleteClusterBlueprint", method<&Server::handleDeleteClusterBlueprint>},
    {"GET", "/api/v1/sites", "handleListSites", method<&Server::handleListSites>},
    {"PUT", "/api/v1/sites/{name}", "handlePutSite", method<&Server::handlePutSite>},
    {"DELETE", "/api/v1/sites/{name}", "handleDeleteSite", method<&Server::handleDeleteSite>},
    {"GET", "/api/v1/vms", "handleListVMs", method<&Server::handleListVMs>},
    {"GET", "/api/v1/vms/{name}", "handleGetVM", method<&Server::handleGetVM>},
    {"PUT", "/api/v1/vms/{name}", "handlePutVM", method<&Server::handlePutVM>},
    {"POST", "/api/v1/vms/{name}/power", "handleVMPower", method<&Server::handleVMPower>},
    {"POST", "/api/v1/vms/{name}/job", "handleVMJob", method<&Server::handleVMJob>},
    {"POST", "/api/v1/vms/{name}/remove", "handleVMRemove", method<&Server::handleVMRemove>},
    {"DELETE", "/api/v1/vms/{name}", "handleDeleteVM", method<&Server::handleDeleteVM>},
    {"GET", "/api/v1/vms/{name}/screen", "handleGetVMScreen", method<&Server::handleGetVMScreen>},
    {"GET", "/api/v1/orphans", "handleListOrphans", notBuilt},
    {"POST", "/api/v1/orphans/remove", "handleRemoveOrphans", notBuilt},
};
// clang-format on

}  // namespace

// Three kinds of binder meet in this list. A method<> row calls its Server member per request, a
// factory<> row calls its member once while the table is built and registers the handler it
// returns, and a notBuilt row is registered too but answers 501, as the dvports and orphans rows
// do. The compiler does not tie a factory's word to its path: kVM on a "/hosts/{name}/history" row
// would still build, yet pass "vm" to specHistoryHandler. History and rollback have host, cluster
// and VM rows, metrics only host and VM. The name column spells out the argument, as in
// metricsHandler("host").
std::span<const Row> fleetRows() { return kRows; }

}  // namespace wendrel::rest::routes
