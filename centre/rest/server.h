// The REST server: one record holding every dependency of the REST handlers,
// and the handler that routes each request through the middleware to them.
//
// The process entry builds one Server with NewServer and the setters before
// the listener starts; afterwards its fields are only read, from any number
// of request threads at once. The objects it points to carry their own
// locks. The Server must outlive every handler Handler() returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/scrub.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "centre/ca/ca.h"
#include "centre/directory/config.h"
#include "centre/http/http.h"
#include "centre/rest/auth.h"
#include "centre/observe/observe.h"
#include "centre/quiesce/quiesce.h"

namespace wendrel::store {
class Store;
}
namespace wendrel::ca {
class ServingCert;
}
namespace wendrel::http {
class Router;
}

namespace wendrel::rest {

// Push onboarding: what a host is told to download and where its agent
// reports to.
struct OnboardConfig {
  std::string AgentBinaryPath;  // the Windows agent executable served to hosts
  std::string DownloadURL;      // REST base URL + "/agent/wendrel-agent.exe"
  std::string CentreGRPC;       // the advertised address and the agent channel's port

  friend bool operator==(const OnboardConfig&, const OnboardConfig&) = default;
};

// The setting holding the directory settings as JSON, and the secret
// holding the service account's password under "password".
inline constexpr std::string_view kDirectorySetting = "auth.directory";
inline constexpr std::string_view kDirectoryBindSecret = "__directoryBindPassword";

// What loadDirectory reads.
struct directorySettings {
  directory::Config config;
  std::string bindPassword;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Fields, set once at start-up and only read afterwards. -------------
  store::Store* store = nullptr;  // not owned; outlives the server
  std::string secretKeyB64;       // WENDREL_SECRET_KEY as given; empty when unset
  std::string databaseDSN;        // empty with the in-memory store
  Logger log;
  std::optional<OnboardConfig> onboard;  // absent: push onboarding is off
  std::shared_ptr<quiesce::Registry> quiesce;
  std::string isoDir;      // empty: the ISO library is off
  std::string isoBaseURL;  // where hosts fetch ISO images; no trailing "/"
  std::string guacdAddr;   // empty: consoles are off
  std::string consoleSecret;
  // consoleLocks and hostConsoleCreds join here with the consoles.
  bool authEnabled = false;
  sessionStore sessions;  // over store and log, on the system clock
  // directory joins here with the directory client.
  std::optional<ca::CA> ca;  // absent without WENDREL_SECRET_KEY
  bool tlsEnabled = false;   // the agent channel runs mutual TLS; false without a CA
  bool restTLS = false;      // this listener serves HTTPS; false without a CA
  std::shared_ptr<ca::ServingCert> servingCert;  // only with -rest-tls
  std::shared_ptr<observe::ChannelObserver> channel;

  // --- Setters: each stores its arguments in the fields of that meaning. --
  void SetSecretKey(std::string key) { secretKeyB64 = std::move(key); }
  void SetDatabaseDSN(std::string dsn) { databaseDSN = std::move(dsn); }
  void SetQuiesce(std::shared_ptr<quiesce::Registry> registry);
  void SetAuth(bool enabled) { authEnabled = enabled; }
  void SetChannelObserver(std::shared_ptr<observe::ChannelObserver> observer);
  // Only called when a CA exists, so tlsEnabled stays false without one.
  void SetCA(ca::CA authority, bool agentMutualTLS);
  void SetRestTLS(bool on) { restTLS = on; }
  void SetOnboard(OnboardConfig cfg) { onboard = std::move(cfg); }
  void SetISOStore(std::string dir, std::string baseURL) {
    isoDir = std::move(dir);
    isoBaseURL = std::move(baseURL);
  }
  void SetConsole(std::string guacd, std::string credential) {
    guacdAddr = std::move(guacd);
    consoleSecret = std::move(credential);
  }
  void SetServingCert(std::shared_ptr<ca::ServingCert> cert);

  // --- Serving. -----------------------------------------------------------
  // The complete HTTP handler: the route table inside withRecovery, withAuth
  // and withLogging, outermost first.
  http::Handler Handler();
  // The bare route table, every row registered (for tests and benchmarks).
  // Fails only when a row is malformed or registered twice.
  Result<std::unique_ptr<http::Router>> Routes();
  // inner wrapped in the middleware chain exactly as Handler() wraps the
  // route table.
  http::Handler withMiddleware(http::Handler inner);

  // Runs next and turns an exception escaping it into a 500 and one ERROR
  // line; the connection and the process carry on.
  http::Handler withRecovery(http::Handler next);
  // Decides whether the request may reach the route table. Every request
  // passes for now, as with -auth=false.
  http::Handler withAuth(http::Handler next);
  // Logs one INFO "rest request" line when next returns (not when it throws).
  http::Handler withLogging(http::Handler next);

  // --- Helpers every handler uses. ------------------------------------------
  // Logs ERROR "rest <op> failed" with err and answers 500 "internal error";
  // the cause never reaches the client.
  void serverError(http::ResponseWriter& w, std::string_view op, const Error& err) const;

  // --- Operator access. ----------------------------------------------------
  // The signed-in username, or "system" without a session (also always with
  // -auth=false): the creator of jobs and the actor of audit records.
  std::string jobActor(const http::Request& r) const;
  // True when the request carries a session whose role is exactly "admin";
  // otherwise answers 403 "administrator role required".
  bool requireAdmin(http::ResponseWriter& w, const http::Request& r) const;
  // Hashes password (bcrypt, cost 10) and stores a local account of that
  // name and role, replacing any. A password over 72 bytes is an error.
  Status createUser(const Context& ctx, const std::string& username, const std::string& password,
                    const std::string& role);
  // Opens a session and answers 200 {"token", "user": {"role", "username"}};
  // a failure answers 500 ("create session").
  void issueToken(const Context& ctx, http::ResponseWriter& w, const std::string& username,
                  const std::string& role);
  // The sign-in body (64 KiB at most, unknown members ignored), the
  // username trimmed and the password as sent. A bad body answers 400
  // "invalid body: ..." and gives nothing.
  std::optional<credsBody> decodeCreds(http::ResponseWriter& w, http::Request& r) const;

  // --- Audit trail. ---------------------------------------------------------
  // Writes one audit record, already "Succeeded", with jobActor as its
  // creator; the store drops sensitive parameters. A failure is logged and
  // changes nothing for the caller, whose change has already been made.
  void audit(const http::Request& r, std::string_view target, std::string_view kind,
             std::string_view message, types::JobParams params = {});
  // Audits a desired-state save once the store has written it: noun is
  // "Host", "Cluster" or "VM"; changed comes from specChanges. A save that
  // changed no generation is audited only when the client named an action.
  void auditWrite(const http::Request& r, std::string_view noun, std::string_view name,
                  bool existed, int64_t previousGeneration, int64_t newGeneration,
                  const std::vector<std::string>& changed);

  // --- Directory sign-in, as sign-in reaches it. ------------------------------
  // The stored directory settings and the service account's password (empty
  // when none is stored). A store or decoding failure is returned.
  Result<directorySettings> loadDirectory(const Context& ctx);
  // Finishes a sign-in through the directory and writes the reply.
  void directoryLogin(const Context& ctx, http::ResponseWriter& w, const directory::Config& cfg,
                      const std::string& bindPassword, const std::string& login,
                      const std::string& password);

  // --- Handlers. ------------------------------------------------------------
  // GET /healthz: open, touches nothing but the store's Kind.
  void handleHealth(http::ResponseWriter& w, http::Request& r);

  // Sign-in: GET auth/me, POST auth/bootstrap, auth/login and auth/logout.
  void handleAuthMe(http::ResponseWriter& w, http::Request& r);
  void handleAuthBootstrap(http::ResponseWriter& w, http::Request& r);
  void handleAuthLogin(http::ResponseWriter& w, http::Request& r);
  void handleAuthLogout(http::ResponseWriter& w, http::Request& r);
  // Local accounts, administrators only.
  void handleListUsers(http::ResponseWriter& w, http::Request& r);
  void handlePutUser(http::ResponseWriter& w, http::Request& r);
  void handleDeleteUser(http::ResponseWriter& w, http::Request& r);

 private:
  friend std::unique_ptr<Server> NewServer(store::Store& st, Logger log);
  Server(store::Store& st, Logger log);
};

// A server over the store (not owned), logging to log (standard output when
// not given). Further fields come through the setters.
std::unique_ptr<Server> NewServer(store::Store& st, Logger log = Logger());

}  // namespace wendrel::rest
