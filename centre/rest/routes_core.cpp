// Routes of the REST core and operator access: health, credentials,
// events, alarms, jobs, sign-in, settings, directory, users and the web UI.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// The console's handler once StartREST has built it from the embedded
// files; the stub without them.
http::Handler uiRoute(Server& s) { return s.ui ? s.ui : notBuilt(s); }

// clang-format off
const Row kRows[] = {
    {"GET", "/healthz", "handleHealth", method<&Server::handleHealth>},
    {"GET", "/api/v1/secrets", "handleListSecrets", method<&Server::handleListSecrets>},
    {"PUT", "/api/v1/secrets/{name}", "handlePutSecret", method<&Server::handlePutSecret>},
    {"DELETE", "/api/v1/secrets/{name}", "handleDeleteSecret", method<&Server::handleDeleteSecret>},
    {"GET", "/api/v1/events", "handleListEvents", method<&Server::handleListEvents>},
    {"GET", "/api/v1/alarms", "handleListAlarms", method<&Server::handleListAlarms>},
    {"POST", "/api/v1/alarms/{rule}/{object}/ack", "handleAckAlarm", method<&Server::handleAckAlarm>},
    {"GET", "/api/v1/jobs", "handleListJobs", method<&Server::handleListJobs>},
    {"GET", "/api/v1/jobs/{id}", "handleGetJob", method<&Server::handleGetJob>},
    {"POST", "/api/v1/jobs", "handleEnqueueJob", method<&Server::handleEnqueueJob>},
    {"POST", "/api/v1/jobs/{id}/cancel", "handleCancelJob", method<&Server::handleCancelJob>},
    {"GET", "/api/v1/auth/me", "handleAuthMe", method<&Server::handleAuthMe>},
    {"POST", "/api/v1/auth/bootstrap", "handleAuthBootstrap", method<&Server::handleAuthBootstrap>},
    {"POST", "/api/v1/auth/login", "handleAuthLogin", method<&Server::handleAuthLogin>},
    {"POST", "/api/v1/auth/logout", "handleAuthLogout", method<&Server::handleAuthLogout>},
    {"GET", "/api/v1/settings", "handleGetSettings", method<&Server::handleGetSettings>},
    {"PUT", "/api/v1/settings", "handlePutSettings", method<&Server::handlePutSettings>},
    {"GET", "/api/v1/directory", "handleGetDirectory", method<&Server::handleGetDirectory>},
    {"PUT", "/api/v1/directory", "handlePutDirectory", method<&Server::handlePutDirectory>},
    {"POST", "/api/v1/directory/test", "handleTestDirectory", method<&Server::handleTestDirectory>},
    {"GET", "/api/v1/users", "handleListUsers", method<&Server::handleListUsers>},
    {"PUT", "/api/v1/users/{username}", "handlePutUser", method<&Server::handlePutUser>},
    {"DELETE", "/api/v1/users/{username}", "handleDeleteUser", method<&Server::handleDeleteUser>},
    {"GET", "/", "uiHandler", uiRoute},
};
// clang-format on

}  // namespace

// AllRows() puts these rows first, so the router receives them before any other family's. The last
// one differs from the rest: uiRoute is a plain function that fits Binder, and it reads s.ui at
// the moment Routes() calls row.bind. The handler is returned by value, so s.ui has to be set
// before Server::Handler() runs; if it is still empty then, "/" is bound to the 501 stub and a
// later assignment does not change the router already built. The method<> rows look nothing up
// while binding, as they keep a reference to the Server and call the member on each request.
std::span<const Row> coreRows() { return kRows; }

}  // namespace wendrel::rest::routes
