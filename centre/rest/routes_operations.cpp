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
    {"GET", "/api/v1/runbooks", "handleListRunbooks", method<&Server::handleListRunbooks>},
    {"GET", "/api/v1/runbooks/{name}", "handleGetRunbook", method<&Server::handleGetRunbook>},
    {"PUT", "/api/v1/runbooks/{name}", "handlePutRunbook", method<&Server::handlePutRunbook>},
    {"DELETE", "/api/v1/runbooks/{name}", "handleDeleteRunbook", method<&Server::handleDeleteRunbook>},
    {"POST", "/api/v1/runbooks/{name}/run", "handleStartRunbook", method<&Server::handleStartRunbook>},
    {"GET", "/api/v1/runbook-runs", "handleListRunbookRuns", method<&Server::handleListRunbookRuns>},
    {"GET", "/api/v1/runbook-runs/{id}", "handleGetRunbookRun", method<&Server::handleGetRunbookRun>},
    {"POST", "/api/v1/runbook-runs/{id}/halt", "handleHaltRunbookRun", method<&Server::handleHaltRunbookRun>},
    {"POST", "/api/v1/runbook-runs/{id}/resume", "handleResumeRunbookRun", method<&Server::handleResumeRunbookRun>},
    {"POST", "/api/v1/runbook-runs/{id}/end-test", "handleEndRunbookTest", method<&Server::handleEndRunbookTest>},
    {"GET", "/api/v1/migration-sources", "handleListMigrationSources", method<&Server::handleListMigrationSources>},
    {"GET", "/api/v1/migration-sources/{name}", "handleGetMigrationSource", method<&Server::handleGetMigrationSource>},
    {"PUT", "/api/v1/migration-sources/{name}", "handlePutMigrationSource", method<&Server::handlePutMigrationSource>},
    {"DELETE", "/api/v1/migration-sources/{name}", "handleDeleteMigrationSource", method<&Server::handleDeleteMigrationSource>},
    {"POST", "/api/v1/migration-sources/{name}/test", "handleTestMigrationSource", method<&Server::handleTestMigrationSource>},
    {"GET", "/api/v1/migration-sources/{name}/vms", "handleListSourceVMs", method<&Server::handleListSourceVMs>},
    {"GET", "/api/v1/migrations", "handleListMigrations", method<&Server::handleListMigrations>},
    {"POST", "/api/v1/migrations", "handleCreateMigration", method<&Server::handleCreateMigration>},
    {"GET", "/api/v1/migrations/{name}", "handleGetMigration", method<&Server::handleGetMigration>},
    {"DELETE", "/api/v1/migrations/{name}", "handleDeleteMigration", method<&Server::handleDeleteMigration>},
    {"POST", "/api/v1/migrations/{name}/archive", "handleArchiveMigration", method<&Server::handleArchiveMigration>},
    {"POST", "/api/v1/migrations/{name}/cutover", "handleReleaseCutover", method<&Server::handleReleaseCutover>},
    {"POST", "/api/v1/migrations/{name}/cancel", "handleCancelMigration", method<&Server::handleCancelMigration>},
    {"POST", "/api/v1/migrations/{name}/cleanup", "handleRetryCleanup", method<&Server::handleRetryCleanup>},
    {"POST", "/api/v1/migrations/{name}/retry", "handleRetryMigration", method<&Server::handleRetryMigration>},
    {"GET", "/api/v1/evacuations", "handleListEvacuations", method<&Server::handleListEvacuations>},
    {"POST", "/api/v1/evacuations", "handleCreateEvacuation", method<&Server::handleCreateEvacuation>},
    {"GET", "/api/v1/evacuations/{name}", "handleGetEvacuation", method<&Server::handleGetEvacuation>},
    {"POST", "/api/v1/evacuations/{name}/cancel", "handleCancelEvacuation", method<&Server::handleCancelEvacuation>},
    {"DELETE", "/api/v1/evacuations/{name}", "handleDeleteEvacuation", method<&Server::handleDeleteEvacuation>},
    {"POST", "/api/v1/vms/{name}/failover", "handleVMFailover", method<&Server::handleVMFailover>},
    {"POST", "/api/v1/vms/{name}/remove-replica", "handleVMRemoveReplica", method<&Server::handleVMRemoveReplica>},
};
// clang-format on

}  // namespace

// Some work is started under one path and followed under another: POST "/clusters/{name}/update"
// starts an update that is listed and cancelled under "/cluster-updates/{id}", and POST
// "/runbooks/{name}/run" pairs with "/runbook-runs/{id}". Migrations and evacuations are instead
// created by a POST to their own collection and addressed by {name}. The last path word is not
// always the handler's: "cutover" goes to handleReleaseCutover and "cleanup" to
// handleRetryCleanup, so search by pattern as well as by name. The compiler checks the member
// pointer in method<> but not the name string beside it, so a renamed handler needs both changed.
std::span<const Row> operationsRows() { return kRows; }

}  // namespace wendrel::rest::routes
