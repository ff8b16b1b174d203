// Routes of backup, key escrow, export and import.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// clang-format off
const Row kRows[] = {
    {"GET", "/api/v1/hosts/{name}/export", "handleExportHost", method<&Server::handleExportHost>},
    {"GET", "/api/v1/clusters/{name}/export", "handleExportCluster", method<&Server::handleExportCluster>},
    {"POST", "/api/v1/import", "handleImport", method<&Server::handleImport>},
    {"GET", "/api/v1/export/inventory.xlsx", "handleExportInventory", method<&Server::handleExportInventory>},
    {"GET", "/api/v1/backup/config.json", "handleConfigBackup", method<&Server::handleConfigBackup>},
    {"GET", "/api/v1/backup/database.tar", "handleDatabaseBackup", method<&Server::handleDatabaseBackup>},
    {"POST", "/api/v1/backup/key-escrow", "handleEscrowExport", method<&Server::handleEscrowExport>},
    {"POST", "/api/v1/backup/key-escrow/verify", "handleEscrowVerify", method<&Server::handleEscrowVerify>},
};
// clang-format on

}  // namespace

// The span points straight at kRows, which has static storage, so it stays valid for the whole run
// and AllRows() copies the rows out of it. The array's length travels in the span, so a row added
// to the table is picked up with no count to update. These rows are appended last, after those of
// operationsRows().
std::span<const Row> backupRows() { return kRows; }

}  // namespace wendrel::rest::routes
