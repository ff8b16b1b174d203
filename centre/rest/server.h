// The REST server: one record holding every dependency of the REST handlers,
// and the handler that routes each request through the middleware to them.
//
// The process entry builds one Server with NewServer and the setters before
// the listener starts; afterwards its fields are only read, from any number
// of request threads at once. The objects it points to carry their own
// locks. The Server must outlive every handler Handler() returned.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types/host_spec.h"
#include "api/types/library.h"
#include "api/types/objects.h"
#include "api/types/operations.h"
#include "api/types/scrub.h"
#include "base/embedded.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "centre/ca/ca.h"
#include "centre/directory/directory.h"
#include "centre/http/http.h"
#include "centre/rest/agent_cert_ledger.h"
#include "centre/rest/auth.h"
#include "centre/rest/console_host.h"
#include "centre/rest/console_lock.h"
#include "centre/rest/discover.h"
#include "centre/rest/dump.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/tasks.h"
#include "centre/observe/observe.h"
#include "centre/quiesce/quiesce.h"
#include "centre/vmware/vmware.h"
#include "dump/dump.h"

namespace wendrel::store {
class Store;
struct HostView;
}
namespace wendrel::ca {
class ServingCert;
}
namespace wendrel::http {
class Router;
class TcpConn;
class WebSocket;
}

namespace wendrel::rest {

struct consoleTarget;  // console_vm.h
class templateClusterIndex;  // templates.h
struct deployRequest;         // templates.h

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

// One VM adapter bound to a distributed port (dvports.h).
struct dvportAssignment;
// One record pointing at a host or cluster the centre no longer declares
// (orphans.h).
struct orphan;

// What loadDirectory reads.
struct directorySettings {
  directory::Config config;
  std::string bindPassword;
};

// A guard's refusal of a desired spec: the status and text to answer.
struct specRefusal {
  int code = 0;
  std::string text;
};
using GuardOutcome = Result<std::optional<specRefusal>>;

// What the REST server needs of a directory client (directory::Client has
// the same three operations). Safe for concurrent use.
class directoryAuth {
 public:
  virtual ~directoryAuth() = default;
  virtual directory::Expected<directory::Identity> Authenticate(
      const directory::Config& cfg, const std::string& servicePassword, const std::string& login,
      const std::string& password) = 0;
  virtual directory::Expected<std::vector<directory::GroupCheck>> CheckGroups(
      const directory::Config& cfg, const std::string& servicePassword) = 0;
  virtual directory::Expected<directory::Identity> Revalidate(const directory::Config& cfg,
                                                             const std::string& servicePassword,
                                                             const std::string& username) = 0;
};

// A fixed set of mutexes, one picked by a key's hash: holding For(key)
// keeps out every other holder of the same key (and, now and then, of
// another key that shares its mutex). Keys are compared as given.
class KeyedLocks {
 public:
  std::mutex& For(std::string_view key) {
    return locks_[std::hash<std::string_view>{}(key) % locks_.size()];
  }

 private:
  std::array<std::mutex, 16> locks_;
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
  // What staged-download links are signed under (downloadKeyFor of the
  // secret key; random without one).
  std::string downloadKey;
  std::string guacdAddr;   // empty: consoles are off
  std::string consoleSecret;
  // How long guacd may take over a console's handshake after select.
  Duration consoleHandshakeLimit = std::chrono::seconds(30);
  // Who holds each console, for the life of the process.
  ::wendrel::rest::consoleLocks consoleLocks;
  // The host console's one-time credential tickets.
  ::wendrel::rest::hostConsoleCredentials hostConsoleCreds;
  bool authEnabled = false;
  sessionStore sessions;  // over store and log, on the system clock
  // The directory client of directory sign-in; without one every directory
  // sign-in and test fails as an unreachable directory would.
  std::shared_ptr<directoryAuth> directory;
  std::optional<ca::CA> ca;  // absent without WENDREL_SECRET_KEY
  bool tlsEnabled = false;   // the agent channel runs mutual TLS; false without a CA
  bool restTLS = false;      // this listener serves HTTPS; false without a CA
  std::shared_ptr<ca::ServingCert> servingCert;  // only with -rest-tls
  std::shared_ptr<observe::ChannelObserver> channel;
  // Runs PowerShell on a host over WinRM with the streams merged. Handlers
  // call only this, so their tests can record scripts instead of running them.
  RemoteRunner runRemote = runRemoteOverWinRM;
  // Opens the vSphere sessions of the migration-source routes; tests put a
  // fake in its place.
  std::shared_ptr<vmware::Connector> vsphere = std::make_shared<vmware::SoapConnector>();

  // Where the database backup finds pg_dump and puts its file; tests point
  // them at fakes.
  struct dumpToolsConfig {
    std::string searchPath;  // PATH-style; empty: the centre's PATH
    std::vector<std::string> fallbackDirs = kPgDumpFallbackDirs;
    std::string tempDir;  // empty: $TMPDIR, else /tmp
  };
  dumpToolsConfig dumpTools;

  // The files the browser console is served from (paths under "dist/"),
  // and the handler StartREST builds over them. Without files, GET / keeps
  // answering 501.
  const EmbeddedFiles* webTree = nullptr;
  http::Handler ui;

  // --- Setters: each stores its arguments in the fields of that meaning. --
  // Also derives the staged-download key from it.
  void SetSecretKey(std::string key);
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
  void SetVSphere(std::shared_ptr<vmware::Connector> connector) { vsphere = std::move(connector); }
  void SetDirectory(std::shared_ptr<directoryAuth> client) { directory = std::move(client); }
  void SetDirectory(directory::Client client);
  // files lives as long as the process (an embedded table).
  void SetWebTree(const EmbeddedFiles& files) { webTree = &files; }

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
  // Decides whether the request may reach the route table. With -auth off
  // every request passes, and so do the open paths: all but /api/, the
  // sign-in routes under /api/v1/auth/, /agent/ and a GET under
  // /api/v1/isos/. Any other request needs a live session: its user becomes
  // the request's actor when its role permits the request, and too weak a
  // role gets 403. Without a session the answer is 401, marked "bootstrap"
  // while no account exists.
  http::Handler withAuth(http::Handler next);
  // Logs one INFO "rest request" line when next returns (not when it throws).
  http::Handler withLogging(http::Handler next);

  // --- Helpers every handler uses. ------------------------------------------
  // Logs ERROR "rest <op> failed" with err and answers 500 "internal error";
  // the cause never reaches the client.
  void serverError(http::ResponseWriter& w, std::string_view op, const Error& err) const;
  // For a failed write of what the client sent: a refusal of bad input
  // (kind Invalid, as the stores give for text they cannot keep) answers 400
  // with its reason, anything else goes to serverError.
  void writeFailed(http::ResponseWriter& w, std::string_view op, const Error& err) const;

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

  // --- Directory sign-in. ---------------------------------------------------
  // (directory.cpp)
  // The stored directory settings and the service account's password (empty
  // when none is stored). A store or decoding failure is returned.
  Result<directorySettings> loadDirectory(const Context& ctx);
  // Finishes a sign-in through the directory and writes the reply: the
  // account is stored as a directory user with the role its groups grant,
  // and gets a session. Refusals answer 401 (403 for an account in no
  // mapped group); a directory that cannot be asked answers 503.
  void directoryLogin(const Context& ctx, http::ResponseWriter& w, const directory::Config& cfg,
                      const std::string& bindPassword, const std::string& login,
                      const std::string& password);
  // After a refusal of a found account (disabled, or in no mapped group):
  // revokes the stored directory user of that name, if there is one.
  void signOutRefusedDirectoryUser(const Context& ctx, const directory::Error& err);
  // Deletes the user's sessions and record, logging failures, then logs
  // INFO "directory user signed out" with the reason.
  void revokeDirectoryUser(const Context& ctx, const std::string& username,
                           const std::string& reason);
  // Runs one revalidation pass every interval (15 minutes when zero or
  // less), the first one interval after the start, until ctx ends.
  void RunDirectoryRevalidation(const Context& ctx, Duration interval);
  // One pass: every directory user is asked after again. Users the
  // directory no longer knows, has disabled or maps to no role are signed
  // out; a changed role is stored and the user's sessions end. A directory
  // that cannot be asked ends the pass with nobody removed.
  void revalidateDirectoryUsers(const Context& ctx);
  // Whether a local account with the role "admin" exists.
  Result<bool> hasLocalAdmin(const Context& ctx);
  // GET, PUT and test of the directory settings; administrators only.
  void handleGetDirectory(http::ResponseWriter& w, http::Request& r);
  void handlePutDirectory(http::ResponseWriter& w, http::Request& r);
  void handleTestDirectory(http::ResponseWriter& w, http::Request& r);

  // --- Credentials for remote PowerShell. ------------------------------------
  // (onboard.cpp, guest.cpp)
  // A stored credential when name is set (exact name; its "username" and
  // "password" as stored, even empty), else the inline pair when both are
  // set. Errors: "get credential secret: ...", "credential secret not found:
  // NAME", "a credential (inline username/password or a stored secret) is
  // required".
  Result<credentialPair> resolveCredential(const Context& ctx, const std::string& name,
                                           const std::string& username, const std::string& password);
  // What a remote action checks after its body, in this order: the
  // credential (resolveCredential), then the address, whose absence answers
  // 400 noAddress. A failure is answered 400 and gives nothing.
  std::optional<credentialPair> remoteCredential(http::ResponseWriter& w, const http::Request& r,
                                                 const std::string& credentialSecret,
                                                 const std::string& username,
                                                 const std::string& password,
                                                 const std::string& address,
                                                 std::string_view noAddress);
  // A stored credential only, read under the request's context: "no
  // credential selected" for a blank name, `credential "NAME" not found`,
  // `credential "NAME" has no username/password`; a store error unchanged.
  Result<credentialPair> resolveSecretCreds(const http::Request& r, const std::string& name);
  // A product key from a stored secret: its "productKey", else its
  // "password". Errors: "no key selected", `key "NAME" not found`, `secret
  // "NAME" holds no product key`; a store error unchanged.
  Result<std::string> resolveProductKey(const http::Request& r, const std::string& name);

  // --- Guest operations. -------------------------------------------------------
  // (guest.cpp) Each queues one job on the host running the VM, with the
  // named credentials (and key) copied in for the agent alone, and answers
  // 200 with the job redacted. Not audited.
  // The host that runs the VM of that exact name. Errors (answered 422):
  // "get vm: <cause>", "vm not found", "cannot determine the host running
  // this VM".
  Result<std::string> vmOwnerHost(const http::Request& r, const std::string& name);
  void handleGuestJoinDomain(http::ResponseWriter& w, http::Request& r);
  void handleGuestSetIP(http::ResponseWriter& w, http::Request& r);
  void handleGuestActivateAVMA(http::ResponseWriter& w, http::Request& r);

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

  // --- Jobs, alarms, events and stored credentials. -----------------------
  // (jobs.cpp, alarms.cpp, events.cpp, secrets.cpp)
  // Every job in a reply is redacted; the lists are [] when empty and in
  // the store's order. Get and cancel read the one job by ID.
  void handleListJobs(http::ResponseWriter& w, http::Request& r);
  void handleGetJob(http::ResponseWriter& w, http::Request& r);
  // Marks an unfinished job "Cancelled" (a capture's template turns
  // "Failed"); no agent is told.
  void handleCancelJob(http::ResponseWriter& w, http::Request& r);
  // Queues any kind for any host name, created by jobActor; not audited.
  void handleEnqueueJob(http::ResponseWriter& w, http::Request& r);
  void handleListAlarms(http::ResponseWriter& w, http::Request& r);
  void handleAckAlarm(http::ResponseWriter& w, http::Request& r);
  // The 500 newest events.
  void handleListEvents(http::ResponseWriter& w, http::Request& r);
  // Stored credentials: names beginning "__" are hidden and refused.
  void handleListSecrets(http::ResponseWriter& w, http::Request& r);
  void handlePutSecret(http::ResponseWriter& w, http::Request& r);
  void handleDeleteSecret(http::ResponseWriter& w, http::Request& r);

  // --- Centre settings. ----------------------------------------------------
  // (settings.cpp; the keys and the view's record are in settings.h)
  // GET: every signed-in role. PUT: the role rules admit administrators.
  void handleGetSettings(http::ResponseWriter& w, http::Request& r);
  void handlePutSettings(http::ResponseWriter& w, http::Request& r);
  // The stored idle time-out as the UI applies it; 30 when it cannot be
  // read or is not a decimal integer of 0 or more.
  int64_t idleTimeoutMinutes(const Context& ctx);
  // Writes servers as every desired host's DNS servers, under ctx (whose
  // actor the spec history names), where they differ exactly. Returns how
  // many hosts were written; a listing failure writes none and gives 0,
  // and a host whose write fails is skipped.
  int64_t applyDNSToHosts(const Context& ctx, const std::vector<std::string>& servers);
  // The settings view (settingsReply, defined in settings.h) from the two
  // values the caller has read already; every other read failure gives
  // empty text or false.
  struct settingsReply settingsView(const http::Request& r, const std::string& dnsServers,
                                    const std::string& alarmWebhookURL);

  // --- The guards every writer of a desired spec runs. ----------------------
  // (hosts.cpp, clusters.cpp, vms.cpp) Each runs the refusals of the
  // object's PUT against the record stored now (nullopt when there is none
  // or it cannot be read), so that a PUT, a rollback and an import refuse
  // alike. nullopt accepts; a refusal carries the status and text to
  // answer. An error is a store failure while checking the iSCSI claims,
  // which refuses the write too.
  GuardOutcome hostSpecGuards(const Context& ctx, const std::string& name,
                              const types::HostSpec& next,
                              const std::optional<types::Host>& stored);
  // Gives next its default live migration first.
  GuardOutcome clusterSpecGuards(const Context& ctx, types::Cluster& next,
                                 const std::optional<types::Cluster>& stored);
  // Drops next's host when the stored placement pairs it with the same
  // cluster, and binds its distributed ports to their current switch and VLAN.
  GuardOutcome vmSpecGuards(const Context& ctx, types::VM& next,
                            const std::optional<types::VM>& stored);
  // Answers a refusal (its text after prefix), or a store failure through
  // serverError with op; true when it wrote a reply.
  bool answerGuards(http::ResponseWriter& w, const GuardOutcome& outcome,
                    std::string_view op = "check iscsi claims", std::string_view prefix = {});

  // The refusals of a distributed port's PUT (dvport_guards.cpp): both or
  // neither scope, a blank switch, a VLAN out of range, a port of a cluster
  // member's host, and a changed switch against stored, the port as stored
  // now in its scope. An error is a failed cluster listing.
  GuardOutcome dvportGuards(const Context& ctx, const types::Dvport& port,
                            const std::optional<types::Dvport>& stored);

  // --- Backup, scoped export and import. -------------------------------------
  // (backup.cpp, import.cpp) The backup of everything declared, read from
  // the store only; the first failing list is returned.
  Result<struct configBackup> buildConfigBackup(const Context& ctx);
  // The export of one scope: members are the host names of the scope,
  // cluster the exported cluster (none for a host export).
  Result<struct configBackup> buildScopedExport(const Context& ctx, const std::string& scope,
                                                const std::vector<std::string>& members,
                                                const std::optional<types::Cluster>& cluster);
  // Sends e as the attachment "<baseName>-YYYYMMDD-HHMM.json", compact.
  void writeExport(http::ResponseWriter& w, const std::string& baseName,
                   const struct configBackup& e);
  void handleConfigBackup(http::ResponseWriter& w, http::Request& r);
  // (escrow.cpp)
  void handleEscrowExport(http::ResponseWriter& w, http::Request& r);
  void handleEscrowVerify(http::ResponseWriter& w, http::Request& r);
  // (dump.cpp) The manifest of a dump just taken; every part of it is best
  // effort, so it never fails.
  dump::Manifest buildDumpManifest(const Context& ctx, const dump::Scope& scope,
                                   const std::string& pgDump);
  void handleDatabaseBackup(http::ResponseWriter& w, http::Request& r);
  void handleExportCluster(http::ResponseWriter& w, http::Request& r);
  void handleExportHost(http::ResponseWriter& w, http::Request& r);
  void handleImport(http::ResponseWriter& w, http::Request& r);
  // (inventory.cpp) The inventory workbook of the fleet, a cluster or a host.
  void handleExportInventory(http::ResponseWriter& w, http::Request& r);

  // --- Spec history, rollback and metric read-outs. ---------------------------
  // (history.cpp) Each makes the handler for one object type word, "host",
  // "cluster" or "vm".
  http::Handler specHistoryHandler(std::string_view kind);
  http::Handler rollbackHandler(std::string_view kind);
  http::Handler metricsHandler(std::string_view kind);
  // The spec recorded for the object at generation, among the generations
  // the store holds; nullopt when none matches. A listing error is returned.
  Result<std::optional<json::Raw>> specAtGeneration(const http::Request& r,
                                                    std::string_view kind,
                                                    const std::string& name, int64_t generation);

  // --- Hosts and the storage guards. ----------------------------------------
  // (hosts.cpp, storage_guards.cpp)
  // The refusal text when the object's iSCSI logins would collide with
  // another host's or cluster's; empty accepts. kind is "host" or
  // "cluster"; stored is the object's iSCSI settings before this write
  // (absent for a new object or one without them). A store failure while
  // listing the other claims is returned, so the caller refuses the write.
  Result<std::string> checkISCSIClaim(const Context& ctx, std::string_view kind,
                                      const std::string& name,
                                      const std::optional<types::ISCSIStorageSpec>& next,
                                      const std::optional<types::ISCSIStorageSpec>& stored);
  // What one object declares about the array storage it logs in to
  // (storage_guards.h).
  struct iscsiClaim;
  // The claims of every object but the caller: clusters with a storage
  // record first, then hosts that belong to no cluster, each in name order.
  // The object of kind and name itself is left out (names compared ignoring
  // case). A failing listing is returned.
  Result<std::vector<iscsiClaim>> otherISCSIClaims(const Context& ctx, std::string_view kind,
                                                   const std::string& name);
  // Fills the quiet reason of every offline host in views from the power
  // jobs of the last 90 days. Reads no job when every host is online; when
  // the jobs cannot be read, the views stay without reasons.
  void withQuietReasons(const Context& ctx, std::vector<store::HostView>& views);
  // GET /hosts, GET /hosts/{name}, GET /hosts/{name}/status,
  // PUT /hosts/{name} (behind both storage guards), DELETE /hosts/{name}.
  void handleListHosts(http::ResponseWriter& w, http::Request& r);
  void handleGetHost(http::ResponseWriter& w, http::Request& r);
  void handleGetStatus(http::ResponseWriter& w, http::Request& r);
  void handlePutHost(http::ResponseWriter& w, http::Request& r);
  void handleDeleteHost(http::ResponseWriter& w, http::Request& r);

  // --- Clusters and the fan-out to member hosts. ----------------------------
  // (clusters.cpp, cluster_fanout.cpp)
  // Copies cluster's declarations into the desired host of every name in
  // its "members", in that order, after removing the withdrawn switches
  // and their vNICs; a member without a desired host starts as a baseline
  // one. A member already matching is not written. The first store error
  // stops the run and is returned; members before it keep what was written.
  Status applyClusterToHosts(const Context& ctx, const std::vector<std::string>& withdrawn,
                             const types::Cluster& cluster);
  // Adopts into the desired spec what the members report and it lacks (a
  // switch every member has, a replica broker the cluster runs), writes the
  // cluster and fans it out. Gives the cluster to show: as read when
  // nothing was adopted, else with the adopted spec, stored or not.
  types::Cluster maybeAdoptSwitches(const Context& ctx, types::Cluster cluster);
  // Appends every switch all members report and the desired spec does not name;
  // true when any was added. Nothing is adopted while a member has no
  // record or cannot be read.
  bool adoptObservedClusterSwitches(const Context& ctx, types::Cluster& cluster);
  // Declares the broker the status reports when the desired spec has none; true
  // when one was added.
  bool adoptObservedReplicaBroker(types::Cluster& cluster);
  // Fills the member-reporting fields of every cluster's status from one
  // host listing and one read of the recent power jobs. A failed host
  // listing leaves the fields out.
  std::vector<types::Cluster> withClusterReporting(const Context& ctx,
                                                   std::vector<types::Cluster> clusters);
  void handleListClusters(http::ResponseWriter& w, http::Request& r);
  void handleGetCluster(http::ResponseWriter& w, http::Request& r);
  void handlePutCluster(http::ResponseWriter& w, http::Request& r);
  void handleDeleteCluster(http::ResponseWriter& w, http::Request& r);

  // --- Cluster Shared Volumes. ------------------------------------------------
  // (csv_volumes.cpp)
  // GET: everything in desired state that points into one volume, what of
  // it blocks the volume's removal, and the volumes to re-point to; writes
  // nothing. POST adopt-volume: declares an existing LUN a member reports,
  // by its serial, in the cluster's spec (no fan-out); audited "AdoptVolume".
  void handleCSVReferences(http::ResponseWriter& w, http::Request& r);
  void handleAdoptVolume(http::ResponseWriter& w, http::Request& r);

  // --- Template library and capture. ---------------------------------------------
  // (templates.cpp, capture.cpp; the rules are in templates.h)
  // The clusters a request judges availability against, read once. A failed
  // read logs WARN and gives none, so no template gets a reason.
  templateClusterIndex templateClusters(const Context& ctx);
  // Checks that every distributed port t's adapters name exists in some
  // scope (letter case ignored) and clears the switch and VLAN the port will
  // supply at deploy. Lists the ports once, at the first adapter naming one;
  // a failed listing is returned.
  Status resolveTemplateDvports(const Context& ctx, types::VMTemplate& t);
  // Whether t's capture job is still unfinished, and its kind: not without a
  // job ID or when the job is gone or ended; yes, as "its capture job", when
  // the job cannot be read.
  std::pair<bool, std::string> captureStillRunning(const Context& ctx, const types::VMTemplate& t);
  // The template of that exact name; nullopt once 500 ("get template") or
  // 404 "template not found" is written.
  std::optional<types::VMTemplate> templateOrReply(http::ResponseWriter& w, const Context& ctx,
                                                   const std::string& name);
  // GET /templates, GET, PUT and DELETE /templates/{name}: views with their
  // availability; a PUT declares (audited "CreateTemplate") or edits the
  // profile ("EditTemplate"); a delete is refused while a capture writes.
  void handleListTemplates(http::ResponseWriter& w, http::Request& r);
  void handleGetTemplate(http::ResponseWriter& w, http::Request& r);
  void handlePutTemplate(http::ResponseWriter& w, http::Request& r);
  void handleDeleteTemplate(http::ResponseWriter& w, http::Request& r);
  // (deploy.cpp) POST /templates/{name}/deploy: one "VMDeployFromTemplate"
  // job on the chosen host with the new VM's spec and answer file, audited
  // on the new VM and answered 202; the VM's record comes when it succeeds.
  void handleTemplateDeploy(http::ResponseWriter& w, http::Request& r);
  // The host a deploy runs on: the named host, or the first member of the
  // named cluster (in its spec's order) that is registered and not in
  // maintenance. The error's text is the operator's message.
  Result<std::string> deployExecHost(const Context& ctx, const std::string& host,
                                     const std::string& cluster);
  // The stored name of the registered host name stands for (letter case
  // ignored): "look up host N: ..." on a failed read, "host N is not
  // registered with the centre, ..." without one.
  Result<std::string> registeredHostOrError(const Context& ctx, const std::string& name);
  // Whether host can read t's image: its source host itself, or any host
  // for a cluster placement on the source cluster, or a member of it.
  Status checkTemplateReachable(const Context& ctx, const std::string& host,
                                const std::string& cluster, const types::VMTemplate& t);
  // The answer file of a deploy from t's guest profile with its secrets
  // read: empty without a Windows profile.
  Result<std::string> unattendForDeploy(const Context& ctx, const std::string& vm,
                                        const types::VMTemplate& t,
                                        const deployRequest& req);
  // POST /vms/{name}/capture: a new "Capturing" template and one
  // "VMCaptureTemplate" job on the VM's host, answered 202 with the view.
  void handleVMCapture(http::ResponseWriter& w, http::Request& r);

  // --- ISO library. ----------------------------------------------------------
  // (isos.cpp; the shared name and path rules are in isos.h)
  // A link a host fetches a staged file with, without a session: isoBaseURL
  // + "/api/v1/isos/" + the escaped name + "?expires=E&sig=S", valid for
  // 24 h from now.
  std::string stagedDownloadURL(std::string_view name, Time now) const;
  // The registered name of the node that owns the Cluster Shared Volume
  // path lies on ("C:\ClusterStorage\<volume>"), among the clusters host
  // belongs to (declared or reported, letter case ignored); empty when
  // none does or the clusters cannot be read.
  std::string csvOwnerForPath(const Context& ctx, std::string_view path, std::string_view host);
  // The host's unfinished FetchISO job writing dest (letter case ignored),
  // newest updated first; nullopt when there is none.
  Result<std::optional<types::Job>> inflightISOFetch(const Context& ctx, const std::string& host,
                                                     const std::string& dest);
  // GET /isos (an empty list without a library), POST /isos/{name} (the raw
  // body streamed to disk), GET /isos/{name} (ranges, conditionals, HEAD),
  // DELETE /isos/{name}, POST /isos/{name}/deploy (one FetchISO per host
  // and destination in flight). None is audited.
  void handleListISOs(http::ResponseWriter& w, http::Request& r);
  void handleUploadISO(http::ResponseWriter& w, http::Request& r);
  void handleServeISO(http::ResponseWriter& w, http::Request& r);
  void handleDeleteISO(http::ResponseWriter& w, http::Request& r);
  void handleDeployISO(http::ResponseWriter& w, http::Request& r);
  // The operation names a failed staging step is logged under.
  struct stagingOps {
    std::string_view makeDir, temp, write, rename;
  };
  // Streams r's body into the library folder under name: a temporary file
  // of its own, then one rename over any file of that name. Gives the bytes
  // copied; on failure the temporary file is gone, the failed step's
  // operation has answered 500 and nothing is given.
  std::optional<int64_t> stageLibraryFile(http::ResponseWriter& w, http::Request& r,
                                          const std::string& name, const stagingOps& ops);

  // --- Host storage browser. --------------------------------------------------
  // (storage.cpp; the pure path rules are in storage.h) Every path is
  // confined to the host's storage roots; browse, mkdir and delete run a
  // script through runRemote, upload and fetch queue one FetchISO.
  // The host's roots: "C:\ClusterStorage" first for a cluster member, then
  // its reported data volumes; "C:\ClusterStorage" alone when that gives
  // none. Never fails.
  std::vector<std::string> storageRootsFor(const Context& ctx, std::string_view host);
  // Where and as whom to reach a host: its address and a credential, or
  // the refusal's text (each answered 400).
  struct storageTarget {
    std::string address;
    credentialPair creds;
  };
  Result<storageTarget> resolveStorageTarget(const Context& ctx, const std::string& host,
                                             const std::string& credentialSecret,
                                             const std::string& username,
                                             const std::string& password);
  // The host a placement into folder goes to: the owner of the Cluster
  // Shared Volume it names among host's clusters, else host as stored.
  std::string storagePlacementHost(const Context& ctx, const std::string& folder,
                                   const std::string& host);
  // Queues FetchISO {url, dest, name} on host by the request's actor; a
  // store failure answers 500 ("enqueue fetch") and gives nothing.
  std::optional<types::Job> queueFetch(http::ResponseWriter& w, const http::Request& r,
                                       const std::string& host, const std::string& url,
                                       const std::string& dest, const std::string& name);
  void handleStorageBrowse(http::ResponseWriter& w, http::Request& r);
  void handleStorageMkdir(http::ResponseWriter& w, http::Request& r);
  void handleStorageDelete(http::ResponseWriter& w, http::Request& r);
  void handleStorageUpload(http::ResponseWriter& w, http::Request& r);
  void handleStorageFetch(http::ResponseWriter& w, http::Request& r);

  // --- VMs and VM actions. ----------------------------------------------------
  // (vms.cpp)
  // The host that runs vm now (failover::ExecHost). Without one it answers
  // 409 "cannot determine the host running <name>" and gives nullopt.
  std::optional<std::string> vmExecHost(http::ResponseWriter& w, const Context& ctx,
                                        const types::VM& vm);
  // (vmops.cpp) Whether the host's desired record has maintenance on:
  // (" (" + reason + ")", true), or ("", true) without a reason, for the
  // host's name in a message; ("", false) otherwise, a failed read included.
  std::pair<std::string, bool> hostInMaintenance(const Context& ctx, const std::string& host);
  // Clone, storage move and rename: each queues one job on the VM's host,
  // audited on the VM, and answers 202 with it.
  void handleVMClone(http::ResponseWriter& w, http::Request& r);
  void handleVMMoveStorage(http::ResponseWriter& w, http::Request& r);
  void handleVMRename(http::ResponseWriter& w, http::Request& r);
  // Binds every adapter of vm that names a distributed port to that port's
  // switch and VLAN, looked up in the VM's scope; the error text is meant
  // for the operator.
  Status resolveDvports(const Context& ctx, types::VM& vm);
  void handleListVMs(http::ResponseWriter& w, http::Request& r);
  void handleGetVM(http::ResponseWriter& w, http::Request& r);
  void handleGetVMScreen(http::ResponseWriter& w, http::Request& r);
  void handlePutVM(http::ResponseWriter& w, http::Request& r);
  void handleVMPower(http::ResponseWriter& w, http::Request& r);
  void handleVMJob(http::ResponseWriter& w, http::Request& r);
  void handleVMRemove(http::ResponseWriter& w, http::Request& r);
  void handleDeleteVM(http::ResponseWriter& w, http::Request& r);

  // --- Consoles. -------------------------------------------------------------
  // (console_guac.cpp, rdp.cpp)
  // Performs the Guacamole handshake with guacd for the browser behind ws
  // and relays the session both ways until both directions have ended. A
  // failed handshake sends the browser one error instruction with
  // wording(err) and "512", and is returned; ws is never closed here.
  // target ("vm NAME" or "host NAME") and addr label the log lines.
  Status runConsoleSession(http::WebSocket& ws, http::TcpConn& guacd,
                           const std::map<std::string, std::string>& params,
                           const std::string& width, const std::string& height,
                           const std::string& dpi, const std::string& target,
                           const std::string& addr,
                           const std::function<std::string(const Error&)>& wording);
  // GET /hosts/{name}/rdp: the host's .rdp file; queues "EnableRDP" for
  // callers who may change the host.
  void handleHostRDP(http::ResponseWriter& w, http::Request& r);
  // The console lock routes (console_lock.cpp): GET renews the caller's
  // lease and reports; the POSTs ask, answer and take over.
  void handleConsoleLock(http::ResponseWriter& w, http::Request& r);
  void handleConsoleRequest(http::ResponseWriter& w, http::Request& r);
  void handleConsoleRespond(http::ResponseWriter& w, http::Request& r);
  void handleConsoleTakeover(http::ResponseWriter& w, http::Request& r);
  // GET /vms/{name}/console/ws (console_vm.cpp): the VM's console through
  // guacd on the host that runs it now.
  void handleVMConsole(http::ResponseWriter& w, http::Request& r);
  // POST /hosts/{name}/console/credential and GET /hosts/{name}/console/ws
  // (console_host.cpp): a typed credential for a one-time ticket, and the
  // host's own desktop through guacd for a live ticket.
  void handleHostConsoleCredential(http::ResponseWriter& w, http::Request& r);
  void handleHostConsole(http::ResponseWriter& w, http::Request& r);
  // Where the VM console of name goes, with the shared credential; the
  // error is the text the operator reads (422).
  Result<consoleTarget> resolveConsoleTarget(const Context& ctx, const std::string& name);
  // The shared console credential (user as stored, password): the setting
  // "console.credential", else -console-secret, else the single stored
  // credential of the host's kind, else the single one of either kind.
  Result<std::pair<std::string, std::string>> resolveConsoleCredential(const Context& ctx,
                                                                       bool domainJoined);
  // Whether the host of that name (any case) is checking in.
  bool hostOnline(const Context& ctx, const std::string& name);
  // The newest completed move of vm finished at or after since (the last
  // 24 h when since is zero); nothing when the jobs cannot be read.
  std::pair<std::string, Time> movedTo(const Context& ctx, const std::string& vm, Time since);
  // pickObservedVM over the listed hosts (the online ones only when asked);
  // nothing when the hosts cannot be listed.
  std::pair<std::string, std::string> observedVM(const Context& ctx, const std::string& vm,
                                                 bool idRequired, bool onlineOnly);
  // Ends a console socket the lock refused: close 1008 "held by H, opened
  // ...", then guacd and the socket closed.
  void refuseHeldConsole(http::WebSocket& ws, http::TcpConn& guacd, const std::string& key,
                         const consoleLocks::acquired& held, const std::string& user);
  // What a console route hands the socket steps it shares with the other.
  struct consoleSocket {
    std::string key;   // the console's lock key
    std::string user;  // the caller, for the lock
    std::map<std::string, std::string> params;
    std::string width, height, dpi;
    std::string label;    // "vm NAME" or "host NAME", for the log
    std::string address;  // where guacd connects, for the log
    std::function<std::string(const Error&)> wording;
    // Either is called when set: the upgrade failed (guacd already
    // closed), or it succeeded.
    std::function<void(const Error&)> upgradeFailed;
    std::function<void()> upgraded;
  };
  // Once a console route has its target: dials guacd (500 "dial guacd" when
  // it cannot), upgrades, takes the lock (refusing with close 1008 when
  // another user holds it), runs the session, then releases the lock and
  // closes guacd and the socket. The session's error when the handshake
  // failed; Ok otherwise, also when no session ran.
  Status serveConsoleSocket(http::ResponseWriter& w, http::Request& r, const consoleSocket& s);

  // --- Distributed ports. -----------------------------------------------------
  // (dvports.cpp; the reply records are in dvports.h)
  // The scope the query names: clusterName and hostName from "cluster" and
  // "host", trimmed; every other member empty.
  types::Dvport dvportScopeFromQuery(const http::Request& r) const;
  // Every adapter of a VM in the port's scope (compared exactly) that names
  // the port (ignoring letter case), in VM list order and then adapter
  // order, with how far its VM has caught up. A VM listing error is
  // returned.
  Result<std::vector<dvportAssignment>> dvportAssignments(const Context& ctx,
                                                          const types::Dvport& port);
  // The first cluster, in name order, whose members include host ignoring
  // letter case; "" when none does.
  Result<std::string> clusterOwning(const Context& ctx, const std::string& host);
  // Writes the port's switch and VLAN into every adapter bound to it in its
  // scope that differs, one PutVM per changed VM under ctx. The first store
  // error ends the run and is returned; VMs written before it stay written.
  Status refanDvport(const Context& ctx, const types::Dvport& port);
  void handleListDvports(http::ResponseWriter& w, http::Request& r);
  void handleGetDvport(http::ResponseWriter& w, http::Request& r);
  // Declares or edits a port under the scope rules, adopting an unscoped
  // port of the same name and switch, and pushes the port into the VMs
  // bound to it.
  void handlePutDvport(http::ResponseWriter& w, http::Request& r);
  // Removes a port no adapter in its scope uses.
  void handleDeleteDvport(http::ResponseWriter& w, http::Request& r);

  // --- Orphan records. ----------------------------------------------------------
  // (orphans.cpp; the records are in orphans.h)
  // Every record pointing at a cluster not declared or a host not recorded
  // here, sorted by kind and then by name ignoring letter case. The first
  // failing read fails the whole finder ("orphans: list hosts: ...").
  Result<std::vector<orphan>> findOrphans(const Context& ctx);
  // Drops one record on this centre by kind (ignoring letter case): "vm",
  // "host", "dvport" and "folder" (in the scope given), and "certificate"
  // (a ledger record). Nothing is sent to any host.
  Status removeOrphan(const Context& ctx, const std::string& kind, const std::string& name,
                      const std::string& clusterName, const std::string& hostName);
  void handleListOrphans(http::ResponseWriter& w, http::Request& r);
  // Removes the named records that are orphans still, each once, with one
  // audit record for them all.
  void handleRemoveOrphans(http::ResponseWriter& w, http::Request& r);

  // --- VM folders, sites and cluster blueprints. ------------------------------
  // (folders.cpp, sites.cpp, blueprints.cpp) Catalogues only: no handler
  // here touches the "folder" or "site" labels of hosts, clusters or VMs,
  // and a blueprint's config is kept and never read. Sites and blueprints
  // are audited, folders are not.
  void handleListVMFolders(http::ResponseWriter& w, http::Request& r);
  // Declares a folder in the scope the body or else the query names.
  void handlePutVMFolder(http::ResponseWriter& w, http::Request& r);
  // Removes the folder of that name in the query's scope; a missing one is
  // no error.
  void handleDeleteVMFolder(http::ResponseWriter& w, http::Request& r);
  void handleListSites(http::ResponseWriter& w, http::Request& r);
  void handlePutSite(http::ResponseWriter& w, http::Request& r);
  void handleDeleteSite(http::ResponseWriter& w, http::Request& r);
  void handleListClusterBlueprints(http::ResponseWriter& w, http::Request& r);
  void handleGetClusterBlueprint(http::ResponseWriter& w, http::Request& r);
  // Stores the blueprint whole, keeping the first store's createdAt and
  // createdBy.
  void handlePutClusterBlueprint(http::ResponseWriter& w, http::Request& r);
  void handleDeleteClusterBlueprint(http::ResponseWriter& w, http::Request& r);

  // --- Rolling cluster updates. --------------------------------------------
  // (clusterupdates.cpp) Starting writes a "Pending" run for the controller;
  // cancelling marks a run "Cancelled" and touches no host.
  void handleStartClusterUpdate(http::ResponseWriter& w, http::Request& r);
  void handleListClusterUpdates(http::ResponseWriter& w, http::Request& r);
  void handleGetClusterUpdate(http::ResponseWriter& w, http::Request& r);
  void handleCancelClusterUpdate(http::ResponseWriter& w, http::Request& r);
  // Held from the check for an active run of a cluster to the write of its
  // new run, so that two starts of one cluster cannot both pass the check.
  // The lower-cased cluster name picks the lock.
  KeyedLocks clusterUpdateStarts;

  // --- vSphere migrations. ----------------------------------------------------
  // (migration.cpp) Sources: registering keeps a known source's status; the
  // test and the VM list sign in with the source's credential, pinned to
  // its stored certificate, and store the outcome as its status.
  void handleListMigrationSources(http::ResponseWriter& w, http::Request& r);
  void handleGetMigrationSource(http::ResponseWriter& w, http::Request& r);
  void handlePutMigrationSource(http::ResponseWriter& w, http::Request& r);
  void handleDeleteMigrationSource(http::ResponseWriter& w, http::Request& r);
  void handleTestMigrationSource(http::ResponseWriter& w, http::Request& r);
  void handleListSourceVMs(http::ResponseWriter& w, http::Request& r);
  // (migrationrun.cpp, migrationretry.cpp) Migrations: each action records
  // the operator's request in the record for the controller to act on.
  void handleListMigrations(http::ResponseWriter& w, http::Request& r);
  void handleGetMigration(http::ResponseWriter& w, http::Request& r);
  void handleCreateMigration(http::ResponseWriter& w, http::Request& r);
  void handleDeleteMigration(http::ResponseWriter& w, http::Request& r);
  void handleReleaseCutover(http::ResponseWriter& w, http::Request& r);
  void handleCancelMigration(http::ResponseWriter& w, http::Request& r);
  void handleRetryCleanup(http::ResponseWriter& w, http::Request& r);
  void handleArchiveMigration(http::ResponseWriter& w, http::Request& r);
  void handleRetryMigration(http::ResponseWriter& w, http::Request& r);
  // The migration of the path's exact name; answers 500 ("get migration")
  // or 404 "migration not found" and gives nullopt when there is none.
  std::optional<types::Migration> migrationOrReply(http::ResponseWriter& w, http::Request& r);
  // --- Evacuations. ---------------------------------------------------------
  // (evacuations.cpp) Creating writes a "Pending" evacuation for the
  // controller; cancelling marks it "Cancelled" and leaves the moves under
  // way to finish; only a finished one may be deleted.
  void handleListEvacuations(http::ResponseWriter& w, http::Request& r);
  void handleCreateEvacuation(http::ResponseWriter& w, http::Request& r);
  void handleGetEvacuation(http::ResponseWriter& w, http::Request& r);
  void handleCancelEvacuation(http::ResponseWriter& w, http::Request& r);
  void handleDeleteEvacuation(http::ResponseWriter& w, http::Request& r);
  // The evacuation of the path's name; a failed read answers 500 and a
  // missing one 404, and both give nullopt.
  std::optional<types::Evacuation> evacuationOrReply(http::ResponseWriter& w, http::Request& r);

  // --- Runbooks and single-VM failover. --------------------------------------
  // (runbooks.cpp) Runbooks are saved whole after the shape check; a start
  // writes a "Pending" run for the controller once the runbook and the
  // fleet pass; halt, resume and end-test only rewrite the run. A runbook
  // with a run in progress, or a test whose copies still run, is not deleted.
  void handleListRunbooks(http::ResponseWriter& w, http::Request& r);
  void handleGetRunbook(http::ResponseWriter& w, http::Request& r);
  void handlePutRunbook(http::ResponseWriter& w, http::Request& r);
  void handleDeleteRunbook(http::ResponseWriter& w, http::Request& r);
  void handleStartRunbook(http::ResponseWriter& w, http::Request& r);
  void handleListRunbookRuns(http::ResponseWriter& w, http::Request& r);
  void handleGetRunbookRun(http::ResponseWriter& w, http::Request& r);
  void handleHaltRunbookRun(http::ResponseWriter& w, http::Request& r);
  void handleResumeRunbookRun(http::ResponseWriter& w, http::Request& r);
  void handleEndRunbookTest(http::ResponseWriter& w, http::Request& r);
  // Held by a start from the runbook's read to its run's write, and by a
  // delete across its check and its deletes, so that one start of a runbook
  // runs at a time and no run is written for a runbook being deleted. The
  // lower-cased runbook name picks the lock.
  KeyedLocks runbookStarts;
  // (failover.cpp) Each queues one agent job on the host holding the
  // replica (or running the VM) and answers 202 with it.
  void handleVMFailover(http::ResponseWriter& w, http::Request& r);
  void handleVMRemoveReplica(http::ResponseWriter& w, http::Request& r);

  // --- Agent certificates. ----------------------------------------------------
  // (agent_cert_ledger.cpp, certs.cpp)
  // The ledger of issued certificates (agent_cert_ledger.h): a store error
  // is returned unchanged, a text that does not decode as "decode agent cert
  // records: ...".
  Result<agentCertMap> loadAgentCerts(const Context& ctx);
  // Loads the ledger, sets host's record (exact name, replacing one) and
  // writes the whole ledger back. A load error writes nothing.
  Status recordAgentCert(const Context& ctx, const std::string& host, const std::string& serial,
                         Time issuedAt, Time notAfter);
  // Loads the ledger and removes host's record; without one nothing is
  // written and the call succeeds.
  Status forgetAgentCert(const Context& ctx, const std::string& host);
  // Held from the load to the write of every ledger change, so that two
  // changes at once cannot lose one another's record.
  std::mutex agentCertsMu;

  // A new client certificate for host, already in the ledger.
  struct issuedCert {
    std::string certPEM;
    std::string keyPEM;
  };
  // Errors: "certificate authority unavailable (no secret key)", the CA's,
  // and the ledger's (the certificate is then dropped).
  Result<issuedCert> issueAgentCert(const Context& ctx, const std::string& host);
  // GET /api/v1/certs: the CA, the serving certificate's names and one row
  // per host and ledger record.
  void handleListCerts(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/certs/{host}/renew: issues, records and pushes over WinRM.
  void handleRenewCert(http::ResponseWriter& w, http::Request& r);
  // GET /ca.crt, open to everyone.
  void handleCACert(http::ResponseWriter& w, http::Request& r);

  // --- Cluster shutdown, decommission and host maintenance. ------------------
  // (cluster_ops.cpp) None of them talks to a host: shutdown and decommission
  // queue agent jobs, maintenance changes the host's desired record.
  // POST /api/v1/clusters/{name}/shutdown: "ShutdownHost" on every member,
  // the first one last; refused under a running update.
  void handleClusterShutdown(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/clusters/{name}/decommission: "ClusterDestroy" on the first
  // member, and the cluster's settings taken back off every member at once;
  // refused under a running update.
  void handleClusterDecommission(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/hosts/{name}/maintenance: sets or removes the host's
  // desired maintenance.
  void handleHostMaintenance(http::ResponseWriter& w, http::Request& r);
  // The refusal text when host (a desired record) is the last member of its
  // cluster that is online and in service; nothing otherwise, and nothing
  // when a read fails.
  std::optional<std::string> lastAvailableMember(const Context& ctx, const types::Host& host);

  // --- Power-on and subnet discovery. -----------------------------------------
  // (power_on.cpp, discover.cpp)
  // POST /api/v1/hosts/{name}/power-on: through the host's management
  // controller, within the request; audited on success only.
  void handleHostPowerOn(http::ResponseWriter& w, http::Request& r);
  // How long each exchange with a controller, and the whole power-on, may
  // take; tests shorten them.
  struct powerOnTimings {
    Duration request = std::chrono::seconds(15);
    Duration whole = std::chrono::seconds(30);
  };
  powerOnTimings powerOnLimits;
  // POST /api/v1/discover/scan: the addresses of a subnet whose WinRM port
  // answers, with what each host says of itself. Writes nothing.
  void handleDiscoverScan(http::ResponseWriter& w, http::Request& r);
  // What each address tells over WinRM (16 at a time, under ctx); an
  // address that did not answer or said nothing readable is missing.
  std::map<std::string, scanFacts> winrmScanFacts(const Context& ctx,
                                                  const std::vector<std::string>& addrs,
                                                  const std::string& user,
                                                  const std::string& password);

  // --- Push onboarding. -------------------------------------------------------
  // (onboard.cpp, onboard_drain.cpp)
  // POST /api/v1/hosts/onboard and /api/v1/hosts/{name}/onboard: answers
  // 202 at once and leaves the work to runOnboard on a task of its own.
  void handleOnboard(http::ResponseWriter& w, http::Request& r);
  // The host's computer name and full DNS name, asked over WinRM.
  struct discoveredName {
    std::string name;
    std::string fqdn;
  };
  Result<discoveredName> discoverHostName(const Context& ctx, const std::string& address,
                                          const std::string& user, const std::string& password);
  // The onboarding task: drain, bootstrap, baseline, with the job's
  // progress and outcome. Uses contexts of its own, never the request's.
  void runOnboard(const std::string& jobID, const std::string& host, const std::string& fqdn,
                  const std::string& address, const std::string& user,
                  const std::string& password, const std::string& script,
                  const std::string& site);
  // Quiesces host and waits until none of its jobs but ownJob is running,
  // reporting through progress. Gives the release of the quiesce mark; on
  // failure the mark is already gone.
  Result<quiesce::Release> drainHost(const Context& ctx, const std::string& host,
                                     const std::string& ownJob,
                                     const std::function<void(const std::string&)>& progress);
  // The "Running" jobs of host (ignoring letter case) other than ownJob and
  // other onboardings, oldest created first.
  Result<std::vector<types::Job>> runningJobsOn(const Context& ctx, const std::string& host,
                                                const std::string& ownJob);
  // How long the onboarding steps wait; tests shorten them.
  struct onboardTimings {
    std::chrono::nanoseconds drainPoll = std::chrono::seconds(3);
    std::chrono::nanoseconds drainDeadline = std::chrono::minutes(20);
    std::chrono::nanoseconds drainLimit = std::chrono::minutes(21);  // the drain's context
    std::chrono::nanoseconds bootstrapLimit = std::chrono::seconds(300);
    std::chrono::nanoseconds tickerPeriod = std::chrono::seconds(3);
    std::function<Time()> clock;  // the drain's deadline; Time::Now when unset
  };
  onboardTimings onboardTiming;
  // The hosts being onboarded now, lower-cased: one onboarding per host.
  // In memory only, so that a job left "Running" by a restart blocks
  // nothing.
  std::mutex onboardingMu;
  std::set<std::string> onboardingHosts;
  // Takes the host's claim; false when another onboarding holds it.
  bool claimOnboarding(const std::string& host);
  void releaseOnboarding(const std::string& host);
  // Writes the baseline desired host after a bootstrap, unless a desired
  // record exists.
  void authorBaselineDesired(const std::string& host, const std::string& fqdn,
                             const std::string& site);
  // GET /agent/wendrel-agent.exe, open: the file at the onboarding path,
  // read afresh on every request, with ranges and conditional requests.
  void handleServeAgent(http::ResponseWriter& w, http::Request& r);
  // GET /downloads/provision-wendrel-agent-account.ps1, open: the embedded
  // script that creates the agent's least-privilege directory account.
  void handleServeProvisionScript(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/hosts/{name}/uninstall-agent, administrators only: takes
  // the agent off the host over WinRM and, when asked, forgets the host.
  void handleUninstallAgent(http::ResponseWriter& w, http::Request& r);
  // The tasks handlers started; last, so that they end before anything
  // else of the Server goes.
  taskGroup tasks;

 private:
  friend std::unique_ptr<Server> NewServer(store::Store& st, Logger log);
  Server(store::Store& st, Logger log);
};

// A server over the store (not owned), logging to log (standard output when
// not given). Further fields come through the setters.
std::unique_ptr<Server> NewServer(store::Store& st, Logger log = Logger());

}  // namespace wendrel::rest
