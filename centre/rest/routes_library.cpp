// Routes of the workload library and VM operations: templates, clone,
// capture, storage moves, guest actions, datastores and the ISO library.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// clang-format off
const Row kRows[] = {
    {"GET", "/api/v1/templates", "handleListTemplates", notBuilt},
    {"GET", "/api/v1/templates/{name}", "handleGetTemplate", notBuilt},
    {"PUT", "/api/v1/templates/{name}", "handlePutTemplate", notBuilt},
    {"DELETE", "/api/v1/templates/{name}", "handleDeleteTemplate", notBuilt},
    {"POST", "/api/v1/templates/{name}/deploy", "handleTemplateDeploy", notBuilt},
    {"POST", "/api/v1/vms/{name}/clone", "handleVMClone", method<&Server::handleVMClone>},
    {"POST", "/api/v1/vms/{name}/capture", "handleVMCapture", notBuilt},
    {"POST", "/api/v1/vms/{name}/move-storage", "handleVMMoveStorage", method<&Server::handleVMMoveStorage>},
    {"POST", "/api/v1/vms/{name}/rename", "handleVMRename", method<&Server::handleVMRename>},
    {"POST", "/api/v1/vms/{name}/guest/join-domain", "handleGuestJoinDomain", notBuilt},
    {"POST", "/api/v1/vms/{name}/guest/activate", "handleGuestActivateAVMA", notBuilt},
    {"POST", "/api/v1/vms/{name}/guest/set-ip", "handleGuestSetIP", notBuilt},
    {"POST", "/api/v1/storage/browse", "handleStorageBrowse", method<&Server::handleStorageBrowse>},
    {"POST", "/api/v1/storage/mkdir", "handleStorageMkdir", method<&Server::handleStorageMkdir>},
    {"POST", "/api/v1/storage/delete", "handleStorageDelete", method<&Server::handleStorageDelete>},
    {"POST", "/api/v1/storage/upload", "handleStorageUpload", method<&Server::handleStorageUpload>},
    {"POST", "/api/v1/storage/fetch", "handleStorageFetch", method<&Server::handleStorageFetch>},
    {"GET", "/api/v1/isos", "handleListISOs", method<&Server::handleListISOs>},
    {"POST", "/api/v1/isos/{name}", "handleUploadISO", method<&Server::handleUploadISO>},
    {"GET", "/api/v1/isos/{name}", "handleServeISO", method<&Server::handleServeISO>},
    {"DELETE", "/api/v1/isos/{name}", "handleDeleteISO", method<&Server::handleDeleteISO>},
    {"POST", "/api/v1/isos/{name}/deploy", "handleDeployISO", method<&Server::handleDeployISO>},
};
// clang-format on

}  // namespace

std::span<const Row> libraryRows() { return kRows; }

}  // namespace wendrel::rest::routes
