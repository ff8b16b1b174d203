// Who may call what: every route of the REST surface against every role,
// and which requests need no session at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "centre/http/httptest.h"
#include "centre/rest/auth.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/routes.h"
#include "centre/rest/server.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using testing::Bearer;
using testing::LogCapture;
using testing::MakeRequest;
using testing::PutSessionFor;

// Who the surface lets through, as operators are told.
enum Who { kOpen, kAdmin, kWrite, kRead };

// One route and who may use it. Method and pattern are compared as plain text with the registered
// routes, so a pattern has to be spelled as it is registered, wildcard names included. A new route
// needs a row here.
struct RoleRow {
  const char* method;
  const char* pattern;
  Who who;
};

// clang-format off
const RoleRow kRoleTable[] = {
    {"GET", "/healthz", kOpen},
    {"GET", "/api/v1/secrets", kRead},
    {"PUT", "/api/v1/secrets/{name}", kAdmin},
    {"DELETE", "/api/v1/secrets/{name}", kAdmin},
    {"GET", "/api/v1/events", kRead},
    {"GET", "/api/v1/alarms", kRead},
    {"POST", "/api/v1/alarms/{rule}/{object}/ack", kWrite},
    {"GET", "/api/v1/jobs", kRead},
    {"GET", "/api/v1/jobs/{id}", kRead},
    {"POST", "/api/v1/jobs", kWrite},
    {"POST", "/api/v1/jobs/{id}/cancel", kWrite},
    {"GET", "/api/v1/auth/me", kOpen},
    {"POST", "/api/v1/auth/bootstrap", kOpen},
    {"POST", "/api/v1/auth/login", kOpen},
    {"POST", "/api/v1/auth/logout", kOpen},
    {"GET", "/api/v1/settings", kRead},
    {"PUT", "/api/v1/settings", kAdmin},
    {"GET", "/api/v1/directory", kAdmin},
    {"PUT", "/api/v1/directory", kAdmin},
    {"POST", "/api/v1/directory/test", kAdmin},
    {"GET", "/api/v1/users", kAdmin},
    {"PUT", "/api/v1/users/{username}", kAdmin},
    {"DELETE", "/api/v1/users/{username}", kAdmin},
    {"GET", "/", kOpen},
    {"GET", "/api/v1/hosts", kRead},
    {"GET", "/api/v1/hosts/{name}", kRead},
    {"PUT", "/api/v1/hosts/{name}", kWrite},
    {"DELETE", "/api/v1/hosts/{name}", kWrite},
    {"GET", "/api/v1/hosts/{name}/status", kRead},
    {"GET", "/api/v1/hosts/{name}/metrics", kRead},
    {"GET", "/api/v1/vms/{name}/metrics", kRead},
    {"GET", "/api/v1/hosts/{name}/history", kRead},
    {"GET", "/api/v1/clusters/{name}/history", kRead},
    {"GET", "/api/v1/vms/{name}/history", kRead},
    {"POST", "/api/v1/hosts/{name}/rollback/{generation}", kWrite},
    {"POST", "/api/v1/clusters/{name}/rollback/{generation}", kWrite},
    {"POST", "/api/v1/vms/{name}/rollback/{generation}", kWrite},
    {"POST", "/api/v1/hosts/{name}/maintenance", kWrite},
    {"GET", "/api/v1/clusters", kRead},
    {"GET", "/api/v1/clusters/{name}", kRead},
    {"PUT", "/api/v1/clusters/{name}", kWrite},
    {"DELETE", "/api/v1/clusters/{name}", kWrite},
    {"GET", "/api/v1/clusters/{name}/volumes/{volume}/references", kRead},
    {"POST", "/api/v1/clusters/{name}/decommission", kWrite},
    {"POST", "/api/v1/clusters/{name}/shutdown", kWrite},
    {"POST", "/api/v1/clusters/{name}/adopt-volume", kWrite},
    {"GET", "/api/v1/vmfolders", kRead},
    {"PUT", "/api/v1/vmfolders/{name}", kWrite},
    {"DELETE", "/api/v1/vmfolders/{name}", kWrite},
    {"GET", "/api/v1/dvports", kRead},
    {"GET", "/api/v1/dvports/{name}", kRead},
    {"PUT", "/api/v1/dvports/{name}", kWrite},
    {"DELETE", "/api/v1/dvports/{name}", kWrite},
    {"GET", "/api/v1/cluster-blueprints", kRead},
    {"GET", "/api/v1/cluster-blueprints/{name}", kRead},
    {"PUT", "/api/v1/cluster-blueprints/{name}", kWrite},
    {"DELETE", "/api/v1/cluster-blueprints/{name}", kWrite},
    {"GET", "/api/v1/sites", kRead},
    {"PUT", "/api/v1/sites/{name}", kWrite},
    {"DELETE", "/api/v1/sites/{name}", kWrite},
    {"GET", "/api/v1/vms", kRead},
    {"GET", "/api/v1/vms/{name}", kRead},
    {"PUT", "/api/v1/vms/{name}", kWrite},
    {"POST", "/api/v1/vms/{name}/power", kWrite},
    {"POST", "/api/v1/vms/{name}/job", kWrite},
    {"POST", "/api/v1/vms/{name}/remove", kWrite},
    {"DELETE", "/api/v1/vms/{name}", kWrite},
    {"GET", "/api/v1/vms/{name}/screen", kRead},
    {"GET", "/api/v1/orphans", kRead},
    {"POST", "/api/v1/orphans/remove", kWrite},
    {"GET", "/api/v1/hosts/{name}/rdp", kRead},
    {"POST", "/api/v1/hosts/{name}/power-on", kWrite},
    {"GET", "/api/v1/console/lock", kRead},
    {"POST", "/api/v1/console/lock/request", kWrite},
    {"POST", "/api/v1/console/lock/respond", kWrite},
    {"POST", "/api/v1/console/lock/takeover", kWrite},
    {"GET", "/api/v1/vms/{name}/console/ws", kWrite},
    {"GET", "/api/v1/hosts/{name}/console/ws", kWrite},
    {"POST", "/api/v1/hosts/{name}/console/credential", kWrite},
    {"GET", "/api/v1/certs", kRead},
    {"GET", "/ca.crt", kOpen},
    {"POST", "/api/v1/certs/{host}/renew", kWrite},
    {"POST", "/api/v1/discover/scan", kWrite},
    {"POST", "/api/v1/hosts/{name}/onboard", kWrite},
    {"POST", "/api/v1/hosts/onboard", kWrite},
    {"GET", "/agent/wendrel-agent.exe", kOpen},
    {"POST", "/api/v1/hosts/{name}/uninstall-agent", kAdmin},
    {"GET", "/downloads/provision-wendrel-agent-account.ps1", kOpen},
    {"GET", "/api/v1/templates", kRead},
    {"GET", "/api/v1/templates/{name}", kRead},
    {"PUT", "/api/v1/templates/{name}", kWrite},
    {"DELETE", "/api/v1/templates/{name}", kWrite},
    {"POST", "/api/v1/templates/{name}/deploy", kWrite},
    {"POST", "/api/v1/vms/{name}/clone", kWrite},
    {"POST", "/api/v1/vms/{name}/capture", kWrite},
    {"POST", "/api/v1/vms/{name}/move-storage", kWrite},
    {"POST", "/api/v1/vms/{name}/rename", kWrite},
    {"POST", "/api/v1/vms/{name}/guest/join-domain", kWrite},
    {"POST", "/api/v1/vms/{name}/guest/activate", kWrite},
    {"POST", "/api/v1/vms/{name}/guest/set-ip", kWrite},
    {"POST", "/api/v1/storage/browse", kWrite},
    {"POST", "/api/v1/storage/mkdir", kWrite},
    {"POST", "/api/v1/storage/delete", kWrite},
    {"POST", "/api/v1/storage/upload", kWrite},
    {"POST", "/api/v1/storage/fetch", kWrite},
    {"GET", "/api/v1/isos", kRead},
    {"POST", "/api/v1/isos/{name}", kWrite},
    {"GET", "/api/v1/isos/{name}", kOpen},
    {"DELETE", "/api/v1/isos/{name}", kWrite},
    {"POST", "/api/v1/isos/{name}/deploy", kWrite},
    {"POST", "/api/v1/clusters/{name}/update", kWrite},
    {"GET", "/api/v1/cluster-updates", kRead},
    {"GET", "/api/v1/cluster-updates/{id}", kRead},
    {"POST", "/api/v1/cluster-updates/{id}/cancel", kWrite},
    {"GET", "/api/v1/runbooks", kRead},
    {"GET", "/api/v1/runbooks/{name}", kRead},
    {"PUT", "/api/v1/runbooks/{name}", kWrite},
    {"DELETE", "/api/v1/runbooks/{name}", kWrite},
    {"POST", "/api/v1/runbooks/{name}/run", kWrite},
    {"GET", "/api/v1/runbook-runs", kRead},
    {"GET", "/api/v1/runbook-runs/{id}", kRead},
    {"POST", "/api/v1/runbook-runs/{id}/halt", kWrite},
    {"POST", "/api/v1/runbook-runs/{id}/resume", kWrite},
    {"POST", "/api/v1/runbook-runs/{id}/end-test", kWrite},
    {"GET", "/api/v1/migration-sources", kRead},
    {"GET", "/api/v1/migration-sources/{name}", kRead},
    {"PUT", "/api/v1/migration-sources/{name}", kWrite},
    {"DELETE", "/api/v1/migration-sources/{name}", kWrite},
    {"POST", "/api/v1/migration-sources/{name}/test", kWrite},
    {"GET", "/api/v1/migration-sources/{name}/vms", kRead},
    {"GET", "/api/v1/migrations", kRead},
    {"POST", "/api/v1/migrations", kWrite},
    {"GET", "/api/v1/migrations/{name}", kRead},
    {"DELETE", "/api/v1/migrations/{name}", kWrite},
    {"POST", "/api/v1/migrations/{name}/archive", kWrite},
    {"POST", "/api/v1/migrations/{name}/cutover", kWrite},
    {"POST", "/api/v1/migrations/{name}/cancel", kWrite},
    {"POST", "/api/v1/migrations/{name}/cleanup", kWrite},
    {"POST", "/api/v1/migrations/{name}/retry", kWrite},
    {"GET", "/api/v1/evacuations", kRead},
    {"POST", "/api/v1/evacuations", kWrite},
    {"GET", "/api/v1/evacuations/{name}", kRead},
    {"POST", "/api/v1/evacuations/{name}/cancel", kWrite},
    {"DELETE", "/api/v1/evacuations/{name}", kWrite},
    {"POST", "/api/v1/vms/{name}/failover", kWrite},
    {"POST", "/api/v1/vms/{name}/remove-replica", kWrite},
    {"GET", "/api/v1/hosts/{name}/export", kRead},
    {"GET", "/api/v1/clusters/{name}/export", kRead},
    {"POST", "/api/v1/import", kWrite},
    {"GET", "/api/v1/export/inventory.xlsx", kRead},
    {"GET", "/api/v1/backup/config.json", kAdmin},
    {"GET", "/api/v1/backup/database.tar", kAdmin},
    {"POST", "/api/v1/backup/key-escrow", kAdmin},
    {"POST", "/api/v1/backup/key-escrow/verify", kAdmin},
};
// clang-format on

// The pattern with every wildcard filled; a library file is named as an
// image, which the open rule asks for.
std::string Fill(std::string_view pattern) {
  // "/api/v1/isos/{name}" becomes "/api/v1/isos/w1.iso". With plain "w1" the GET row, listed as
  // open, would be answered 401 without a session, because the open rule looks at the extension.
  const std::string_view value = pattern.starts_with("/api/v1/isos/") ? "w1.iso" : "w1";
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      // Jumps to the closing brace, and the loop's own step then moves past it, so
      // "/api/v1/alarms/{rule}/{object}/ack" gives "/api/v1/alarms/w1/w1/ack". Each opening brace
      // must have a closing one, or the index would wrap round to the start.
      i = pattern.find('}', i);
      out += value;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// The expected answer for a caller who has a session, stated apart from roleAllows so that the two
// can disagree. kOpen and kRead are alike here; they differ only for a request without a session,
// which the cases check separately. Role names are compared exactly, so an unknown role can do no
// more than read.
bool Allowed(Who who, std::string_view role) {
  switch (who) {
    case kOpen:
      return true;
    case kAdmin:
      return role == "admin";
    case kWrite:
      return role == "admin" || role == "operator";
    case kRead:
      return true;
  }
  // Reached only by a value outside the enumerators, and then it refuses.
  return false;
}

// Puts the real middleware in front of a stub handler, so a case sees the access decision alone:
// no route has to be served, and no host, VM or job has to exist for its path. Sign-in is on
// unless a case turns it off.
class RestRoles : public ::testing::Test {
 protected:
  RestRoles() : srv_(NewServer(store_, log_.logger())) {
    srv_->SetAuth(true);
    // The users and directory handlers begin with requireAdmin; everything
    // else is decided by the middleware alone.
    handler_ = srv_->withMiddleware([this](http::ResponseWriter& w, http::Request& r) {
      std::string_view p = r.path();
      if (p.starts_with("/api/v1/users") || p.starts_with("/api/v1/directory")) {
        // requireAdmin answers the refusal itself when it gives false, so the stub must return
        // without writing a second status.
        if (!srv_->requireAdmin(w, r)) return;
      }
      // Marks a request that got through. Cases compare it with 401 for no session and 403 for a
      // refused caller.
      w.writeHeader(299);
    });
    EXPECT_TRUE(store_.PutUser(Context(), types::User{.username = "root", .role = "admin"}));
  }

  // Fills the pattern and sends the request with an empty body; only the status matters to the
  // cases.
  int status(const RoleRow& row, const http::Headers& h) {
    return http::httptest::Do(handler_, row.method, Fill(row.pattern), {}, h).code();
  }

  // The store and the log come before the server because members are initialised in declaration
  // order and the server is built from both. They are also destroyed after it.
  store::Memory store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

// Comparing for equality catches both a registered route nobody has classified and a row whose
// route is gone. As sets, they do not show a row listed twice.
TEST_F(RestRoles, TableCoversEveryRegisteredRoute) {
  std::set<std::pair<std::string, std::string>> table;
  for (const auto& row : kRoleTable) table.emplace(row.method, row.pattern);
  std::set<std::pair<std::string, std::string>> registered;
  for (const auto& row : routes::AllRows()) registered.emplace(row.method, row.pattern);
  EXPECT_EQ(table, registered);
}

// Sends five requests for each row: one for each role and one with no session. "auditor" is a role
// no rule names, and it must fare like "readonly". For the users and directory routes a reader's
// GET passes the role rule and gets its 403 from requireAdmin instead.
TEST_F(RestRoles, EveryRouteByRole) {
  // The sessions are checked against real time, so the expiry lies well beyond the length of the
  // run.
  const Time later = Time::Now().Add(1h);
  const std::string roles[] = {"admin", "operator", "readonly", "auditor"};
  for (const auto& role : roles) {
    PutSessionFor(store_, "tok-" + role, "user-" + role, role, later);
  }
  for (const auto& row : kRoleTable) {
    for (const auto& role : roles) {
      // The expectations below are shared by all rows, so without the trace a failure would not
      // tell which route and role it belongs to.
      SCOPED_TRACE(std::string(row.method) + " " + row.pattern + " as " + role);
      const int got = status(row, Bearer("tok-" + role));
      if (Allowed(row.who, role)) {
        EXPECT_EQ(got, 299);
      } else {
        EXPECT_EQ(got, 403);
      }
    }
    SCOPED_TRACE(std::string(row.method) + " " + row.pattern + " without a session");
    // An open route lets the request through, while the others answer 401 rather than 403, because
    // the caller is unknown and not merely short of rights.
    EXPECT_EQ(status(row, {}), row.who == kOpen ? 299 : 401);
  }
}

// With sign-in off the middleware stops nobody, so even rows marked kAdmin, such as the backup
// downloads, are let through. The users and directory routes still answer 403, since requireAdmin
// finds no admin behind the request.
TEST_F(RestRoles, AuthOffOpensEveryRouteButAdministration) {
  // The handler was built in the constructor with sign-in on, so this also shows that the setting
  // is consulted for each request and not fixed when the handler is made.
  srv_->SetAuth(false);
  for (const auto& row : kRoleTable) {
    SCOPED_TRACE(std::string(row.method) + " " + row.pattern);
    std::string_view p = row.pattern;
    const bool admin = p.starts_with("/api/v1/users") || p.starts_with("/api/v1/directory");
    EXPECT_EQ(status(row, {}), admin ? 403 : 299);
  }
}

// Asks roleAllows directly, so no session or requireAdmin is involved and the paths need not be
// registered. The users and backup rules match bare prefixes, which is why "usersX" and "backupX"
// are refused to an operator. Methods and roles are compared with case: "get" is no read, and
// "Admin" has no more rights than a reader.
TEST_F(RestRoles, RoleRulesOnPlainPrefixesAndExactMethods) {
  struct Case {
    const char* role;
    const char* method;
    const char* path;
    bool allowed;
  };
  // For an operator the settings rule covers that exact path and spares only GET, so HEAD is
  // refused while PUT on "/settings/x" passes. The secrets rule starts after the slash: HEAD on
  // "/secrets/s1" is refused, PUT on "/secrets" is not. A console socket is opened with GET yet
  // counts as a write, so a reader is turned away.
  const Case cases[] = {
      {"operator", "GET", "/api/v1/usersX", false},
      {"operator", "GET", "/api/v1/backupX", false},
      {"operator", "GET", "/api/v1/settings", true},
      {"operator", "HEAD", "/api/v1/settings", false},
      {"operator", "PUT", "/api/v1/settings/x", true},
      {"operator", "GET", "/api/v1/secrets/s1", true},
      {"operator", "HEAD", "/api/v1/secrets/s1", false},
      {"operator", "PUT", "/api/v1/secrets", true},
      {"operator", "POST", "/api/v1/x/uninstall-agent", false},
      {"operator", "GET", "/api/v1/vms/v/console/ws", true},
      {"readonly", "HEAD", "/api/v1/hosts", true},
      {"readonly", "GET", "/api/v1/users", true},  // requireAdmin refuses it
      {"readonly", "get", "/api/v1/hosts", false},
      {"readonly", "OPTIONS", "/api/v1/hosts", false},
      {"readonly", "GET", "/api/v1/hosts/h/console/ws", false},
      {"readonly", "GET", "/api/v1/backupX", false},
      {"Admin", "POST", "/api/v1/hosts/h/maintenance", false},
      {"", "GET", "/api/v1/hosts", true},
      {"", "POST", "/api/v1/hosts", false},
      {"admin", "POST", "/api/v1/backup/key-escrow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.method + " " + c.path);
    auto r = MakeRequest(c.method, c.path);
    EXPECT_EQ(roleAllows(c.role, r), c.allowed);
  }
}

// Lists which requests need no session. Paths outside "/api/" are open, so "/api" is and "/api/"
// is not. Under it, the auth prefix is open to any method shown but needs its trailing slash,
// while a library image needs GET, a single path segment and the .iso extension in either case.
TEST_F(RestRoles, AuthOpenTable) {
  struct Case {
    const char* method;
    const char* target;
    bool open;
  };
  // The traversal rows guard the image rule: "..%2Fx.iso" ends in .iso, but decodes to "../x.iso",
  // which is more than one segment. Decoding works the other way in the last row, where "%61uth"
  // becomes "auth" and the path is open.
  const Case cases[] = {
      {"GET", "/api/v1/isos/win.iso", true},
      {"GET", "/api/v1/isos/WIN.ISO", true},
      {"HEAD", "/api/v1/isos/win.iso", false},
      {"PUT", "/api/v1/isos/win.iso", false},
      {"GET", "/api/v1/isos", false},
      {"GET", "/api/v1/isos/", false},
      {"GET", "/api/v1/isos/win.iso/deploy", false},
      {"GET", "/api/v1/isos/../backup/config.json", false},
      {"GET", "/api/v1/isos/..%2Fx.iso", false},
      {"GET", "/api/v1/isos/win", false},
      {"GET", "/api/v1/isos/disk.vhdx", false},  // staged disks need their signed link
      {"POST", "/agent/x", true},
      {"DELETE", "/agent/wendrel-agent.exe", true},
      {"POST", "/api/v1/auth/x", true},
      {"DELETE", "/api/v1/auth/login", true},
      {"GET", "/api/v1/auth", false},
      {"GET", "/healthz", true},
      {"GET", "/ca.crt", true},
      {"GET", "/downloads/provision-wendrel-agent-account.ps1", true},
      {"GET", "/", true},
      {"GET", "/assets/app.js", true},
      {"GET", "/api", true},
      {"GET", "/api/", false},
      {"GET", "/agent", true},
      {"GET", "/api/v1/jobs", false},
      {"GET", "/api/v2/anything", false},
      // Tested on the decoded path.
      {"GET", "/api/v1/%61uth/me", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = MakeRequest(c.method, c.target);
    // The key and the time have fixed values because no target here carries a signed link; each
    // answer has to follow from the method and path alone, whatever the real clock says.
    EXPECT_EQ(authOpen(r, "key", Time::FromUnix(1'700'000'000)), c.open);
  }
}

}  // namespace
}  // namespace wendrel::rest
