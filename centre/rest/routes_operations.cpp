// Routes of the long-running operations: rolling cluster updates,
// runbooks, migration sources, migrations, evacuations and replicas.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// clang-format off
const Row kRows[] = {
    {"POST", "/api/v1/clusters/{name}/update", "handleStartClusterUpdate", method<&Server::handleStartClusterUpdate>},
    {"GET", "/api/v1/cluster-updates", "handleListClusterUpdates", method<&Server::handleListClusterUpdates>},
    {"GET", "/api/v1/cluster-updates/{id}", "handleGetClusterUpdate", method<&Server::handleGetClusterUpdate>},
    {"POST", "/api/v1/cluster-updates/{id}/cancel", "handleCancelClusterUpdate", method<&Server::handleCancelClusterUpdate>},
    {"GET", "/api/v1/runbooks", "handleListRunbooks", notBuilt},
    {"GET", "/api/v1/runbooks/{name}", "handleGetRunbook", notBuilt},
    {"PUT", "/api/v1/runbooks/{name}", "handlePutRunbook", notBuilt},
    {"DELETE", "/api/v1/runbooks/{name}", "handleDeleteRunbook", notBuilt},
    {"POST", "/api/v1/runbooks/{name}/run", "handleStartRunbook", notBuilt},
    {"GET", "/api/v1/runbook-runs", "handleListRunbookRuns", notBuilt},
    {"GET", "/api/v1/runbook-runs/{id}", "handleGetRunbookRun", notBuilt},
    {"POST", "/api/v1/runbook-runs/{id}/halt", "handleHaltRunbookRun", notBuilt},
    {"POST", "/api/v1/runbook-runs/{id}/resume", "handleResumeRunbookRun", notBuilt},
    {"POST", "/api/v1/runbook-runs/{id}/end-test", "handleEndRunbookTest", notBuilt},
    {"GET", "/api/v1/migration-sources", "handleListMigrationSources", notBuilt},
    {"GET", "/api/v1/migration-sources/{name}", "handleGetMigrationSource", notBuilt},
    {"PUT", "/api/v1/migration-sources/{name}", "handlePutMigrationSource", notBuilt},
    {"DELETE", "/api/v1/migration-sources/{name}", "handleDeleteMigrationSource", notBuilt},
    {"POST", "/api/v1/migration-sources/{name}/test", "handleTestMigrationSource", notBuilt},
    {"GET", "/api/v1/migration-sources/{name}/vms", "handleListSourceVMs", notBuilt},
    {"GET", "/api/v1/migrations", "handleListMigrations", notBuilt},
    {"POST", "/api/v1/migrations", "handleCreateMigration", notBuilt},
    {"GET", "/api/v1/migrations/{name}", "handleGetMigration", notBuilt},
    {"DELETE", "/api/v1/migrations/{name}", "handleDeleteMigration", notBuilt},
    {"POST", "/api/v1/migrations/{name}/archive", "handleArchiveMigration", notBuilt},
    {"POST", "/api/v1/migrations/{name}/cutover", "handleReleaseCutover", notBuilt},
    {"POST", "/api/v1/migrations/{name}/cancel", "handleCancelMigration", notBuilt},
    {"POST", "/api/v1/migrations/{name}/cleanup", "handleRetryCleanup", notBuilt},
    {"POST", "/api/v1/migrations/{name}/retry", "handleRetryMigration", notBuilt},
    {"GET", "/api/v1/evacuations", "handleListEvacuations", method<&Server::handleListEvacuations>},
    {"POST", "/api/v1/evacuations", "handleCreateEvacuation", method<&Server::handleCreateEvacuation>},
    {"GET", "/api/v1/evacuations/{name}", "handleGetEvacuation", method<&Server::handleGetEvacuation>},
    {"POST", "/api/v1/evacuations/{name}/cancel", "handleCancelEvacuation", method<&Server::handleCancelEvacuation>},
    {"DELETE", "/api/v1/evacuations/{name}", "handleDeleteEvacuation", method<&Server::handleDeleteEvacuation>},
    {"POST", "/api/v1/vms/{name}/failover", "handleVMFailover", notBuilt},
    {"POST", "/api/v1/vms/{name}/remove-replica", "handleVMRemoveReplica", notBuilt},
};
// clang-format on

}  // namespace

std::span<const Row> operationsRows() { return kRows; }

}  // namespace wendrel::rest::routes
