// Routes of the workload library and VM operations: templates, clone,
// capture, storage moves, guest actions, datastores and the ISO library.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// clang-format off
const Row kRows[] = {
    {"GET", "/api/v1/templates", "handleListTemplates", method<&Server::handleListTemplates>},
    {"GET", "/api/v1/templates/{name}", "handleGetTemplate", method<&Server::handleGetTemplate>},
    {"PUT", "/api/v1/templates/{name}", "handlePutTemplate", method<&Server::handlePutTemplate>},
    {"DELETE", "/api/v1/templates/{name}", "handleDeleteTemplate", method<&Server::handleDeleteTemplate>},
    {"POST", "/api/v1/templates/{name}/deploy", "handleTemplateDeploy", method<&Server::handleTemplateDeploy>},
    {"POST", "/api/v1/vms/{name}/clone", "handleVMClone", method<&Server::handleVMClone>},
    {"POST", "/api/v1/vms/{name}/capture", "handleVMCapture", method<&Server::handleVMCapture>},
    {"POST", "/api/v1/vms/{name}/move-storage", "handleVMMoveStorage", method<&Server::handleVMMoveStorage>},
    {"POST", "/api/v1/vms/{name}/rename", "handleVMRename", method<&Server::handleVMRename>},
    {"POST", "/api/v1/vms/{name}/guest/join-domain", "handleGuestJoinDomain", method<&Server::handleGuestJoinDomain>},
    {"POST", "/api/v1/vms/{name}/guest/activate", "handleGuestActivateAVMA", method<&Server::handleGuestActivateAVMA>},
    {"POST", "/api/v1/vms/{name}/guest/set-ip", "handleGuestSetIP", method<&Server::handleGuestSetIP>},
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

// One pattern may fill several rows that differ in method: "/api/v1/isos/{name}" is listed for
// POST, GET and DELETE, each with its own handler. The "/api/v1/vms/{name}/..." paths are shared
// with fleetRows() and other families, so check those lists as well before adding a VM action
// here. If the router refuses a row, Routes() returns an error naming its method and pattern, and
// Handler() logs it and aborts, so one bad row stops the whole server. The handlers bound here
// hold a reference to the Server, which must therefore outlive the router.
std::span<const Row> libraryRows() { return kRows; }

}  // namespace wendrel::rest::routes
