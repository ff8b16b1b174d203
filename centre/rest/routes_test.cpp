/*
 * Pins the REST surface: which method and path reach which handler, and what a client gets when a
 * request is malformed or fits no route. A hand-kept route table is checked both ways, by sending
 * a filled-in path for each row through the router and by comparing the whole table with the rows
 * the server registers. The fixture gives each test a server over an in-memory store and two ways
 * in. The router alone tells what a request matches, with route name and captured values; the full
 * handler answers it, so status, headers and body can be checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/http/router.h"
#include "centre/rest/routes.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"

namespace wendrel::rest {
namespace {

using http::Router;
using Kind = Router::Match::Kind;

// The centre's whole REST surface as operators and hosts know it: method,
// pattern and the handler each route reaches. Kept apart from the rows the
// server registers, so a row lost, moved or renamed there shows up here.
struct TableRow {
  // HEAD has no rows of its own, because the GET row of a path serves it too; later tests check
  // that separately.
  const char* method;
  // A segment in braces is a wildcard, captured under the name inside the braces, and a pattern
  // may hold two of them, as the alarm and rollback rows do. The lone "/" is the catch-all for GET
  // paths that no other row takes.
  const char* pattern;
  // Compared as text with the name the router reports. Where one factory makes several handlers,
  // its argument is part of the name, so swapping metricsHandler("host") and metricsHandler("vm")
  // fails the tests.
  const char* handler;
};
// clang-format off
const TableRow kSurface[] = {
    {"GET", "/healthz", "handleHealth"},
    {"GET", "/api/v1/secrets", "handleListSecrets"},
    {"PUT", "/api/v1/secrets/{name}", "handlePutSecret"},
    {"DELETE", "/api/v1/secrets/{name}", "handleDeleteSecret"},
    {"GET", "/api/v1/events", "handleListEvents"},
    {"GET", "/api/v1/alarms", "handleListAlarms"},
    {"POST", "/api/v1/alarms/{rule}/{object}/ack", "handleAckAlarm"},
    {"GET", "/api/v1/jobs", "handleListJobs"},
    {"GET", "/api/v1/jobs/{id}", "handleGetJob"},
    {"POST", "/api/v1/jobs", "handleEnqueueJob"},
    {"POST", "/api/v1/jobs/{id}/cancel", "handleCancelJob"},
    {"GET", "/api/v1/auth/me", "handleAuthMe"},
    {"POST", "/api/v1/auth/bootstrap", "handleAuthBootstrap"},
    {"POST", "/api/v1/auth/login", "handleAuthLogin"},
    {"POST", "/api/v1/auth/logout", "handleAuthLogout"},
    {"GET", "/api/v1/settings", "handleGetSettings"},
    {"PUT", "/api/v1/settings", "handlePutSettings"},
    {"GET", "/api/v1/directory", "handleGetDirectory"},
    {"PUT", "/api/v1/directory", "handlePutDirectory"},
    {"POST", "/api/v1/directory/test", "handleTestDirectory"},
    {"GET", "/api/v1/users", "handleListUsers"},
    {"PUT", "/api/v1/users/{username}", "handlePutUser"},
    {"DELETE", "/api/v1/users/{username}", "handleDeleteUser"},
    {"GET", "/", "uiHandler"},
    {"GET", "/api/v1/hosts", "handleListHosts"},
    {"GET", "/api/v1/hosts/{name}", "handleGetHost"},
    {"PUT", "/api/v1/hosts/{name}", "handlePutHost"},
    {"DELETE", "/api/v1/hosts/{name}", "handleDeleteHost"},
    {"GET", "/api/v1/hosts/{name}/status", "handleGetStatus"},
    {"GET", "/api/v1/hosts/{name}/metrics", "metricsHandler(\"host\")"},
    {"GET", "/api/v1/vms/{name}/metrics", "metricsHandler(\"vm\")"},
    {"GET", "/api/v1/hosts/{name}/history", "specHistoryHandler(\"host\")"},
    {"GET", "/api/v1/clusters/{name}/history", "specHistoryHandler(\"cluster\")"},
    {"GET", "/api/v1/vms/{name}/history", "specHistoryHandler(\"vm\")"},
    {"POST", "/api/v1/hosts/{name}/rollback/{generation}", "rollbackHandler(\"host\")"},
    {"POST", "/api/v1/clusters/{name}/rollback/{generation}", "rollbackHandler(\"cluster\")"},
    {"POST", "/api/v1/vms/{name}/rollback/{generation}", "rollbackHandler(\"vm\")"},
    {"POST", "/api/v1/hosts/{name}/maintenance", "handleHostMaintenance"},
    {"GET", "/api/v1/clusters", "handleListClusters"},
    {"GET", "/api/v1/clusters/{name}", "handleGetCluster"},
    {"PUT", "/api/v1/clusters/{name}", "handlePutCluster"},
    {"DELETE", "/api/v1/clusters/{name}", "handleDeleteCluster"},
    {"GET", "/api/v1/clusters/{name}/volumes/{volume}/references", "handleCSVReferences"},
    {"POST", "/api/v1/clusters/{name}/decommission", "handleClusterDecommission"},
    {"POST", "/api/v1/clusters/{name}/shutdown", "handleClusterShutdown"},
    {"POST", "/api/v1/clusters/{name}/adopt-volume", "handleAdoptVolume"},
    {"GET", "/api/v1/vmfolders", "handleListVMFolders"},
    {"PUT", "/api/v1/vmfolders/{name}", "handlePutVMFolder"},
    {"DELETE", "/api/v1/vmfolders/{name}", "handleDeleteVMFolder"},
    {"GET", "/api/v1/dvports", "handleListDvports"},
    {"GET", "/api/v1/dvports/{name}", "handleGetDvport"},
    {"PUT", "/api/v1/dvports/{name}", "handlePutDvport"},
    {"DELETE", "/api/v1/dvports/{name}", "handleDeleteDvport"},
    {"GET", "/api/v1/cluster-blueprints", "handleListClusterBlueprints"},
    {"GET", "/api/v1/cluster-blueprints/{name}", "handleGetClusterBlueprint"},
    {"PUT", "/api/v1/cluster-blueprints/{name}", "handlePutClusterBlueprint"},
    {"DELETE", "/api/v1/cluster-blueprints/{name}", "handleDeleteClusterBlueprint"},
    {"GET", "/api/v1/sites", "handleListSites"},
    {"PUT", "/api/v1/sites/{name}", "handlePutSite"},
    {"DELETE", "/api/v1/sites/{name}", "handleDeleteSite"},
    {"GET", "/api/v1/vms", "handleListVMs"},
    {"GET", "/api/v1/vms/{name}", "handleGetVM"},
    {"PUT", "/api/v1/vms/{name}", "handlePutVM"},
    {"POST", "/api/v1/vms/{name}/power", "handleVMPower"},
    {"POST", "/api/v1/vms/{name}/job", "handleVMJob"},
    {"POST", "/api/v1/vms/{name}/remove", "handleVMRemove"},
    {"DELETE", "/api/v1/vms/{name}", "handleDeleteVM"},
    {"GET", "/api/v1/vms/{name}/screen", "handleGetVMScreen"},
    {"GET", "/api/v1/orphans", "handleListOrphans"},
    {"POST", "/api/v1/orphans/remove", "handleRemoveOrphans"},
    {"GET", "/api/v1/hosts/{name}/rdp", "handleHostRDP"},
    {"POST", "/api/v1/hosts/{name}/power-on", "handleHostPowerOn"},
    {"GET", "/api/v1/console/lock", "handleConsoleLock"},
    {"POST", "/api/v1/console/lock/request", "handleConsoleRequest"},
    {"POST", "/api/v1/console/lock/respond", "handleConsoleRespond"},
    {"POST", "/api/v1/console/lock/takeover", "handleConsoleTakeover"},
    {"GET", "/api/v1/vms/{name}/console/ws", "handleVMConsole"},
    {"GET", "/api/v1/hosts/{name}/console/ws", "handleHostConsole"},
    {"POST", "/api/v1/hosts/{name}/console/credential", "handleHostConsoleCredential"},
    {"GET", "/api/v1/certs", "handleListCerts"},
    {"GET", "/ca.crt", "handleCACert"},
    {"POST", "/api/v1/certs/{host}/renew", "handleRenewCert"},
    {"POST", "/api/v1/discover/scan", "handleDiscoverScan"},
    {"POST", "/api/v1/hosts/{name}/onboard", "handleOnboard"},
    {"POST", "/api/v1/hosts/onboard", "handleOnboard"},
    {"GET", "/agent/wendrel-agent.exe", "handleServeAgent"},
    {"POST", "/api/v1/hosts/{name}/uninstall-agent", "handleUninstallAgent"},
    {"GET", "/downloads/provision-wendrel-agent-account.ps1", "handleServeProvisionScript"},
    {"GET", "/api/v1/templates", "handleListTemplates"},
    {"GET", "/api/v1/templates/{name}", "handleGetTemplate"},
    {"PUT", "/api/v1/templates/{name}", "handlePutTemplate"},
    {"DELETE", "/api/v1/templates/{name}", "handleDeleteTemplate"},
    {"POST", "/api/v1/templates/{name}/deploy", "handleTemplateDeploy"},
    {"POST", "/api/v1/vms/{name}/clone", "handleVMClone"},
    {"POST", "/api/v1/vms/{name}/capture", "handleVMCapture"},
    {"POST", "/api/v1/vms/{name}/move-storage", "handleVMMoveStorage"},
    {"POST", "/api/v1/vms/{name}/rename", "handleVMRename"},
    {"POST", "/api/v1/vms/{name}/guest/join-domain", "handleGuestJoinDomain"},
    {"POST", "/api/v1/vms/{name}/guest/activate", "handleGuestActivateAVMA"},
    {"POST", "/api/v1/vms/{name}/guest/set-ip", "handleGuestSetIP"},
    {"POST", "/api/v1/storage/browse", "handleStorageBrowse"},
    {"POST", "/api/v1/storage/mkdir", "handleStorageMkdir"},
    {"POST", "/api/v1/storage/delete", "handleStorageDelete"},
    {"POST", "/api/v1/storage/upload", "handleStorageUpload"},
    {"POST", "/api/v1/storage/fetch", "handleStorageFetch"},
    {"GET", "/api/v1/isos", "handleListISOs"},
    {"POST", "/api/v1/isos/{name}", "handleUploadISO"},
    {"GET", "/api/v1/isos/{name}", "handleServeISO"},
    {"DELETE", "/api/v1/isos/{name}", "handleDeleteISO"},
    {"POST", "/api/v1/isos/{name}/deploy", "handleDeployISO"},
    {"POST", "/api/v1/clusters/{name}/update", "handleStartClusterUpdate"},
    {"GET", "/api/v1/cluster-updates", "handleListClusterUpdates"},
    {"GET", "/api/v1/cluster-updates/{id}", "handleGetClusterUpdate"},
    {"POST", "/api/v1/cluster-updates/{id}/cancel", "handleCancelClusterUpdate"},
    {"GET", "/api/v1/runbooks", "handleListRunbooks"},
    {"GET", "/api/v1/runbooks/{name}", "handleGetRunbook"},
    {"PUT", "/api/v1/runbooks/{name}", "handlePutRunbook"},
    {"DELETE", "/api/v1/runbooks/{name}", "handleDeleteRunbook"},
    {"POST", "/api/v1/runbooks/{name}/run", "handleStartRunbook"},
    {"GET", "/api/v1/runbook-runs", "handleListRunbookRuns"},
    {"GET", "/api/v1/runbook-runs/{id}", "handleGetRunbookRun"},
    {"POST", "/api/v1/runbook-runs/{id}/halt", "handleHaltRunbookRun"},
    {"POST", "/api/v1/runbook-runs/{id}/resume", "handleResumeRunbookRun"},
    {"POST", "/api/v1/runbook-runs/{id}/end-test", "handleEndRunbookTest"},
    {"GET", "/api/v1/migration-sources", "handleListMigrationSources"},
    {"GET", "/api/v1/migration-sources/{name}", "handleGetMigrationSource"},
    {"PUT", "/api/v1/migration-sources/{name}", "handlePutMigrationSource"},
    {"DELETE", "/api/v1/migration-sources/{name}", "handleDeleteMigrationSource"},
    {"POST", "/api/v1/migration-sources/{name}/test", "handleTestMigrationSource"},
    {"GET", "/api/v1/migration-sources/{name}/vms", "handleListSourceVMs"},
    {"GET", "/api/v1/migrations", "handleListMigrations"},
    {"POST", "/api/v1/migrations", "handleCreateMigration"},
    {"GET", "/api/v1/migrations/{name}", "handleGetMigration"},
    {"DELETE", "/api/v1/migrations/{name}", "handleDeleteMigration"},
    {"POST", "/api/v1/migrations/{name}/archive", "handleArchiveMigration"},
    {"POST", "/api/v1/migrations/{name}/cutover", "handleReleaseCutover"},
    {"POST", "/api/v1/migrations/{name}/cancel", "handleCancelMigration"},
    {"POST", "/api/v1/migrations/{name}/cleanup", "handleRetryCleanup"},
    {"POST", "/api/v1/migrations/{name}/retry", "handleRetryMigration"},
    {"GET", "/api/v1/evacuations", "handleListEvacuations"},
    {"POST", "/api/v1/evacuations", "handleCreateEvacuation"},
    {"GET", "/api/v1/evacuations/{name}", "handleGetEvacuation"},
    {"POST", "/api/v1/evacuations/{name}/cancel", "handleCancelEvacuation"},
    {"DELETE", "/api/v1/evacuations/{name}", "handleDeleteEvacuation"},
    {"POST", "/api/v1/vms/{name}/failover", "handleVMFailover"},
    {"POST", "/api/v1/vms/{name}/remove-replica", "handleVMRemoveReplica"},
    {"GET", "/api/v1/hosts/{name}/export", "handleExportHost"},
    {"GET", "/api/v1/clusters/{name}/export", "handleExportCluster"},
    {"POST", "/api/v1/import", "handleImport"},
    {"GET", "/api/v1/export/inventory.xlsx", "handleExportInventory"},
    {"GET", "/api/v1/backup/config.json", "handleConfigBackup"},
    {"GET", "/api/v1/backup/database.tar", "handleDatabaseBackup"},
    {"POST", "/api/v1/backup/key-escrow", "handleEscrowExport"},
    {"POST", "/api/v1/backup/key-escrow/verify", "handleEscrowVerify"},
};
// clang-format on

// The pattern with each "{w}" filled with "v-w", and the values the router
// must capture for it.
std::string fill(std::string_view pattern,
                 std::vector<std::pair<std::string, std::string>>* values) {
  // For "/api/v1/alarms/{rule}/{object}/ack" the result is "/api/v1/alarms/v-rule/v-object/ack",
  // and (rule, v-rule) and (object, v-object) are appended to values in path order. As each value
  // carries the name of its wildcard, two captures that change places show up as a mismatch.
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      // Each '{' needs a '}' after it, since the scan goes on from one past that brace. In
      // "/api/v1/jobs/{id}" the braces sit at 13 and 16, so the name is 16 - 13 - 1 = 2 characters
      // long and i becomes 17, the end of the pattern.
      size_t close = pattern.find('}', i);
      std::string name(pattern.substr(i + 1, close - i - 1));
      // The "v-" prefix keeps a filled value from equalling a literal segment such as "onboard",
      // which could lead the path to a sibling route.
      out += "v-" + name;
      values->emplace_back(name, "v-" + name);
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// googletest builds a new fixture for each test, so nothing one test leaves in the store reaches
// the next.
class RestRouter : public ::testing::Test {
 protected:
  // The server is built from store_, which is declared before srv_ and so is constructed before it
  // and destroyed after it. Keep that order when adding members.
  RestRouter() : srv_(NewServer(store_, Logger::Discard())) {
    auto made = srv_->Routes();
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor. The error text is read only when the check fails, so made.error() is not
    // touched on success.
    EXPECT_TRUE(made) << made.error().message();
    // When Routes() fails, router_ stays null and the constructor still finishes.
    if (made) router_ = std::move(*made);
    // Taken from the server, not from router_: requests sent here pass through whatever the server
    // puts around its routes.
    handler_ = srv_->Handler();
  }

  // Needs a router_ that was built. The path goes in still escaped, which the "%2F" cases of
  // MatchingRules depend on, and the query is left empty by the tests here.
  Router::Match find(std::string_view method, std::string_view rawPath,
                     std::string_view rawQuery = {}) {
    return router_->Find(method, rawPath, rawQuery);
  }

  store::Memory store_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Router> router_;
  http::Handler handler_;
};

// Goes from the table to the router: each row must be reachable by a path made from its own
// pattern. The opposite direction, a registered row the table lacks, is left to
// RegistersExactlyTheSurface.
TEST_F(RestRouter, EveryRouteReachesItsHandler) {
  ASSERT_TRUE(router_);
  // A fixed number, so that taking the same row out of both the table and the server's rows still
  // fails a test, although the two would then agree with each other.
  EXPECT_EQ(std::size(kSurface), 154u);
  for (const auto& row : kSurface) {
    std::vector<std::pair<std::string, std::string>> want;
    std::string path = fill(row.pattern, &want);
    SCOPED_TRACE(std::string(row.method) + " " + path);
    auto m = find(row.method, path);
    // Stops the test at the first path that finds no route, since name, pattern and values are
    // compared on the understanding that a route matched.
    ASSERT_EQ(m.kind, Kind::Route);
    EXPECT_EQ(m.name, row.handler);
    // The handler name alone does not identify the route: handleOnboard stands behind both
    // "/api/v1/hosts/{name}/onboard" and "/api/v1/hosts/onboard".
    EXPECT_EQ(m.pattern, row.pattern);
    // Compares names, values and their order, with want built by fill in path order.
    EXPECT_EQ(m.values, want);
  }
}

// Turns both lists into sets of "method pattern handler" strings, such as "GET /healthz
// handleHealth", so the order of registration does not matter and a change to one of the three
// parts shows as one string missing and another one extra.
TEST_F(RestRouter, RegistersExactlyTheSurface) {
  std::set<std::string> surface;
  for (const auto& row : kSurface) {
    surface.insert(std::string(row.method) + " " + row.pattern + " " + row.handler);
  }
  // A set drops repeats silently, so its size is held against the array. Without this, a row
  // pasted twice would still count towards the 154 and hide one that is absent.
  EXPECT_EQ(surface.size(), std::size(kSurface)) << "the surface table repeats a row";
  std::set<std::string> registered;
  for (const auto& row : routes::AllRows()) {
    registered.insert(std::string(row.method) + " " + std::string(row.pattern) + " " +
                      std::string(row.name));
  }
  // Counts the rows themselves and not the set. Together with the comparison below it rules out a
  // row registered twice, which the set would have merged.
  EXPECT_EQ(routes::AllRows().size(), 154u);
  EXPECT_EQ(registered, surface);
}

// Sends requests through handler_, so it checks the answers a client sees and not just which route
// was picked.
TEST_F(RestRouter, StubRowsAnswerNotImplementedThroughTheChain) {
  // Rows whose handler has not landed are reachable, through the chain, and
  // say so plainly; the health check is already real.
  // The first row still unbuilt, with "abc" for its path values: the rows
  // are built one by one, so no fixed route stays a stub.
  std::string stubMethod = "GET", stubTarget = "/api/v1/no-such-thing";
  // Takes the first row bound to notBuilt, in the order of AllRows. If no such row is left, the
  // defaults above stand: a GET of an unknown path, which falls to the "/" route and is expected
  // to give the same 501 as the third case below.
  for (const auto& row : routes::AllRows()) {
    if (row.bind != &routes::notBuilt) continue;
    stubMethod = std::string(row.method);
    stubTarget = std::string(row.pattern);
    // The placeholders filled in here are {name} and {id}, so "/api/v1/vms/{name}/clone" would
    // become "/api/v1/vms/abc/clone".
    for (const char* v : {"{name}", "{id}"}) {
      // Searches from the start again after each replacement. This ends because "abc" contains
      // neither placeholder, so each round leaves one fewer to find.
      for (size_t at; (at = stubTarget.find(v)) != std::string::npos;) {
        stubTarget.replace(at, std::string_view(v).size(), "abc");
      }
    }
    break;
  }
  // method and target are std::string because the stub's pair is worked out at run time. The 503
  // case is a real handler refusing: this server was given a store and a logger, and nothing that
  // sets an agent binary.
  struct {
    std::string method;
    std::string target;
    int status;
    // Compared byte for byte, including the newline that ends each JSON body and the order of the
    // keys in the health reply.
    const char* body;
  } cases[] = {
      {stubMethod, stubTarget, 501, "{\"error\":\"not implemented yet\"}\n"},
      {"POST", "/api/v1/hosts/onboard", 503,
       "{\"error\":\"push onboarding is not configured (no -agent-binary)\"}\n"},
      {"GET", "/api/v1/no-such-thing", 501, "{\"error\":\"not implemented yet\"}\n"},
      {"GET", "/", 501, "{\"error\":\"not implemented yet\"}\n"},
      {"GET", "/healthz", 200,
       "{\"status\":\"ok\",\"store\":\"in-memory (not persisted)\",\"version\":\"1.0.1\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto rec = http::httptest::Do(handler_, c.method, c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    // Errors and the health reply alike are JSON here; the 405 answers tested further down are
    // plain text.
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  }
}

// "onboard" is a literal segment in one POST route and also a possible host name. The literal
// exists for POST alone, so GET, HEAD, PUT and DELETE of the same path must still reach the {name}
// routes with "onboard" as the host, and a host of that name can itself be onboarded through the
// longer path.
TEST_F(RestRouter, OnboardPathsAndAHostNamedOnboard) {
  struct {
    const char* method;
    const char* path;
    const char* handler;
    const char* name;  // the {name} value, "" when the route has none
  } cases[] = {
      {"GET", "/api/v1/hosts/onboard", "handleGetHost", "onboard"},
      {"HEAD", "/api/v1/hosts/onboard", "handleGetHost", "onboard"},
      {"PUT", "/api/v1/hosts/onboard", "handlePutHost", "onboard"},
      {"DELETE", "/api/v1/hosts/onboard", "handleDeleteHost", "onboard"},
      {"POST", "/api/v1/hosts/onboard", "handleOnboard", ""},
      {"POST", "/api/v1/hosts/h1/onboard", "handleOnboard", "h1"},
      {"POST", "/api/v1/hosts/onboard/onboard", "handleOnboard", "onboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = find(c.method, c.path);
    ASSERT_EQ(m.kind, Kind::Route);
    EXPECT_EQ(m.name, c.handler);
    std::vector<std::pair<std::string, std::string>> want;
    // Tests the first character: for "" that is the terminating zero, so want stays empty and the
    // route must have captured nothing.
    if (*c.name) want.emplace_back("name", c.name);
    EXPECT_EQ(m.values, want);
  }
}

// Asks the router alone, so a case that names uiHandler says only where the request would go, not
// how it is answered.
TEST_F(RestRouter, MatchingRules) {
  struct {
    const char* method;
    const char* path;
    const char* handler;
    // Expected values are the decoded ones. "/api/v1/hosts/a%2Fb/status" must be split into
    // segments before it is unescaped: decoded first, it would read "/api/v1/hosts/a/b/status",
    // which fits no host route and would fall to the catch-all.
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      // HEAD is served by the GET route.
      {"HEAD", "/healthz", "handleHealth", {}},
      // A trailing slash is a different path, taken by the catch-all.
      {"GET", "/api/v1/hosts/", "uiHandler", {}},
      {"HEAD", "/api/v1/hosts/", "uiHandler", {}},
      {"GET", "/healthz/", "uiHandler", {}},
      // An escaped slash stays inside its segment.
      {"GET", "/api/v1/hosts/a%2Fb", "handleGetHost", {{"name", "a/b"}}},
      {"GET", "/api/v1/hosts/a%2Fb/status", "handleGetStatus", {{"name", "a/b"}}},
      {"GET", "/api/v1/isos/win%20server.iso", "handleServeISO", {{"name", "win server.iso"}}},
      // Unknown paths under the API reach the web UI, never a 404.
      {"GET", "/api/v1/nothing/here", "uiHandler", {}},
      // A literal segment beats a wildcard in the same place.
      {"POST", "/api/v1/migrations", "handleCreateMigration", {}},
      {"GET", "/api/v1/export/inventory.xlsx", "handleExportInventory", {}},
      {"POST", "/api/v1/backup/key-escrow/verify", "handleEscrowVerify", {}},
      // Two wildcards in one route.
      {"POST",
       "/api/v1/alarms/disk-full/h1/ack",
       "handleAckAlarm",
       {{"rule", "disk-full"}, {"object", "h1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = find(c.method, c.path);
    ASSERT_EQ(m.kind, Kind::Route);
    EXPECT_EQ(m.name, c.handler);
    EXPECT_EQ(m.values, c.values);
  }
}

// MatchingRules shows that HEAD finds the GET route; this shows the rest of the rule, that status
// and headers are those of a GET while the body is dropped.
TEST_F(RestRouter, HeadOfHealthzAnswersWithoutBody) {
  auto rec = http::httptest::Do(handler_, "HEAD", "/healthz");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "");
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
}

// The "/" route takes GET for otherwise unmatched paths, so a POST to an unknown path is answered
// 405 and not 404.
TEST_F(RestRouter, MethodNotAllowedListsTheOthers) {
  struct {
    const char* method;
    const char* target;
    // The exact header: methods in alphabetical order, with HEAD added wherever GET is.
    // "/api/v1/hosts/h1" has GET, PUT and DELETE rows, which gives "DELETE, GET, HEAD, PUT".
    const char* allow;
  } cases[] = {
      {"POST", "/api/v1/hosts", "GET, HEAD"},
      {"PATCH", "/api/v1/hosts/h1", "DELETE, GET, HEAD, PUT"},
      {"DELETE", "/api/v1/jobs/abc", "GET, HEAD"},
      {"POST", "/no/such/path", "GET, HEAD"},
      {"PUT", "/healthz", "GET, HEAD"},
      {"DELETE", "/api/v1/migrations", "GET, HEAD, POST"},
      {"PUT", "/api/v1/isos/x.iso", "DELETE, GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto rec = http::httptest::Do(handler_, c.method, c.target);
    EXPECT_EQ(rec.code(), 405);
    EXPECT_EQ(rec.headers().get("Allow"), c.allow);
    EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.body(), "Method Not Allowed\n");
  }
}

// A path with "." or ".." segments or doubled slashes is answered with a redirect to its clean
// form. In the first case ".." cancels "isos", leaving "/api/v1/backup/config.json"; "%2E%2E" must
// count as ".." as well.
TEST_F(RestRouter, UncleanPathsRedirectAndAreNeverServed) {
  struct {
    const char* target;
    // The whole header: a path without a host, keeping a trailing slash ("/a/b/../" gives "/a/")
    // and carrying the query over unchanged.
    const char* location;
  } cases[] = {
      // Must never reach the backup handler on the way.
      {"/api/v1/isos/../backup/config.json", "/api/v1/backup/config.json"},
      {"/api/v1/isos/%2E%2E/backup/config.json", "/api/v1/backup/config.json"},
      {"/api/v1//hosts", "/api/v1/hosts"},
      {"/a/./b", "/a/b"},
      {"/a/b/../", "/a/"},
      {"/api/v1//jobs?state=running&token=x", "/api/v1/jobs?state=running&token=x"},
  };
  // POST is tried too because the redirect must come before the method is looked at:
  // "/api/v1/hosts" has no POST row, yet "/api/v1//hosts" has to answer 301 and not 405.
  for (const char* method : {"GET", "POST"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      auto rec = http::httptest::Do(handler_, method, c.target);
      EXPECT_EQ(rec.code(), 301);
      EXPECT_EQ(rec.headers().get("Location"), c.location);
    }
  }
}

// "%zz" is not a percent sign with two hex digits, so the path cannot be decoded. It must be
// refused as such instead of being taken by a host route or the catch-all.
TEST_F(RestRouter, BadEscapeIsABadRequest) {
  auto rec = http::httptest::Do(handler_, "GET", "/api/v1/hosts/a%zz");
  EXPECT_EQ(rec.code(), 400);
}

}  // namespace
}  // namespace wendrel::rest
