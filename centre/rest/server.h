// The REST server: one record holding every dependency of the REST handlers,
// and the handler that routes each request through the middleware to them.
//
// The process entry builds one Server with NewServer and the setters before
// the listener starts; afterwards its fields are only read, from any number
// of request threads at once. The objects it points to carry their own
// locks. The Server must outlive every handler Handler() returned.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/host_spec.h"
#include "api/types/objects.h"
#include "api/types/scrub.h"
#include "base/embedded.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "centre/ca/ca.h"
#include "centre/directory/config.h"
#include "centre/http/http.h"
#include "centre/rest/auth.h"
#include "centre/rest/remote_run.h"
#include "centre/observe/observe.h"
#include "centre/quiesce/quiesce.h"

namespace wendrel::store {
class Store;
struct HostView;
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
  // What staged-download links are signed under (downloadKeyFor of the
  // secret key; random without one).
  std::string downloadKey;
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
  // Runs PowerShell on a host over WinRM with the streams merged. Handlers
  // call only this, so their tests can record scripts instead of running them.
  RemoteRunner runRemote = runRemoteOverWinRM;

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

  // --- Directory sign-in, as sign-in reaches it. ------------------------------
  // The stored directory settings and the service account's password (empty
  // when none is stored). A store or decoding failure is returned.
  Result<directorySettings> loadDirectory(const Context& ctx);
  // Finishes a sign-in through the directory and writes the reply.
  void directoryLogin(const Context& ctx, http::ResponseWriter& w, const directory::Config& cfg,
                      const std::string& bindPassword, const std::string& login,
                      const std::string& password);

  // --- Credentials for remote PowerShell. ------------------------------------
  // (onboard.cpp, guest.cpp)
  // A stored credential when name is set (exact name; its "username" and
  // "password" as stored, even empty), else the inline pair when both are
  // set. Errors: "get credential secret: ...", "credential secret not found:
  // NAME", "a credential (inline username/password or a stored secret) is
  // required".
  Result<credentialPair> resolveCredential(const Context& ctx, const std::string& name,
                                           const std::string& username, const std::string& password);
  // A stored credential only, read under the request's context: "no
  // credential selected" for a blank name, `credential "NAME" not found`,
  // `credential "NAME" has no username/password`; a store error unchanged.
  Result<credentialPair> resolveSecretCreds(const http::Request& r, const std::string& name);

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

  // --- VMs and VM actions. ----------------------------------------------------
  // (vms.cpp)
  // The host that runs vm now (failover::ExecHost). Without one it answers
  // 409 "cannot determine the host running <name>" and gives nullopt.
  std::optional<std::string> vmExecHost(http::ResponseWriter& w, const Context& ctx,
                                        const types::VM& vm);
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
  std::array<std::mutex, 16> clusterUpdateStarts;

 private:
  friend std::unique_ptr<Server> NewServer(store::Store& st, Logger log);
  Server(store::Store& st, Logger log);
};

// A server over the store (not owned), logging to log (standard output when
// not given). Further fields come through the setters.
std::unique_ptr<Server> NewServer(store::Store& st, Logger log = Logger());

}  // namespace wendrel::rest
