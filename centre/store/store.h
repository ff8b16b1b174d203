// Store: the one persistence interface of the centre.
//
// Every package reads and writes desired state, status, library records,
// operation documents, jobs, secrets, users, sessions, settings, events,
// alarms, metrics and spec history through it and nothing else. Two
// implementations exist: Memory (nothing survives a restart) and Postgres.
//
// A Store is safe for concurrent use by any number of threads without
// external synchronisation. Each single operation is atomic against the
// others; a sequence of operations is not (the last write wins).
//
// Rules every caller may rely on:
//  - Lookups return std::nullopt for a missing record; that is not an error.
//  - Puts are upserts that replace the stored record whole. The two
//    update-only writes, PutVMStatus and UpdateJobState, silently do nothing
//    when the record is missing.
//  - Deleting a missing record succeeds. No delete cascades: spec history,
//    jobs and runbook runs stay.
//  - Desired writes (PutDesiredHost, PutCluster, PutVM) keep the UID, merge
//    labels and annotations, raise the generation only when the desired spec changed,
//    and return the record as stored; status writes never touch a desired
//    spec and desired writes never touch the status.
//  - The store keeps no cross-record rules (a VM's host need not exist).
//  - A failing list returns an error and no records.
//  - Jobs are never deleted: the queue is also the audit trail.
//  - Errors are returned, never logged; their texts name the failed step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types/cluster.h"
#include "api/types/host_spec.h"
#include "api/types/host_status.h"
#include "api/types/library.h"
#include "api/types/meta.h"
#include "api/types/objects.h"
#include "api/types/operations.h"
#include "api/types/runbooks.h"
#include "api/types/vm.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::store {

// Why an offline host is expected to be silent; filled by the hosts API from
// the host's newest succeeded power job, never by the store.
struct QuietBecause {
  std::string reason;  // "shutdown", "rebooting" or "rebootOverdue"
  Time at;
  std::string by;
};
WENDREL_JSON(QuietBecause, F("reason", &R::reason), F("at", &R::at), F("by", &R::by, OmitEmpty))

// A host as listed: desired state and status side by side.
struct HostView {
  std::string name;
  std::string uid;
  std::string fqdn;  // from the agent's last registration, not the desired spec
  bool hasDesired = false;
  types::Host desired;  // meta and spec; empty when hasDesired is false
  bool hasStatus = false;
  types::HostStatus status;
  Time lastContact;
  bool online = false;  // a status exists and lastContact is under 75 s old by the store clock
  std::optional<QuietBecause> quiet;
};
WENDREL_JSON(HostView, F("name", &R::name), F("uid", &R::uid), F("fqdn", &R::fqdn, OmitEmpty),
             F("hasDesired", &R::hasDesired), F("desired", &R::desired),
             F("hasStatus", &R::hasStatus), F("status", &R::status),
             F("lastContact", &R::lastContact), F("online", &R::online),
             F("quiet", &R::quiet, OmitEmpty))

// How long after its last contact a reporting host still counts as online.
inline constexpr Duration kOnlineWindow = std::chrono::seconds(75);

// One row of a desired object's spec history.
struct SpecHistory {
  std::string objectType;  // "host", "cluster" or "vm"
  std::string objectName;
  int64_t generation = 0;
  std::string changedBy;
  Time changedAt;
  json::Raw spec;  // the merged spec as JSON
};
WENDREL_JSON(SpecHistory, F("objectType", &R::objectType), F("objectName", &R::objectName),
             F("generation", &R::generation), F("changedBy", &R::changedBy),
             F("changedAt", &R::changedAt), F("spec", &R::spec))

struct Event {
  std::string id;
  Time time;
  std::string severity;  // "info", "warn" or "error"
  std::string kind;
  std::string objectType;
  std::string objectName;
  std::string message;
};
WENDREL_JSON(Event, F("id", &R::id), F("time", &R::time), F("severity", &R::severity),
             F("kind", &R::kind), F("objectType", &R::objectType), F("objectName", &R::objectName),
             F("message", &R::message))

struct Alarm {
  std::string rule;
  std::string severity;
  std::string objectType;
  std::string objectName;
  std::string message;
  Time raisedAt;
  bool acknowledged = false;
  std::string ackedBy;
  Time ackedAt;
};
WENDREL_JSON(Alarm, F("rule", &R::rule), F("severity", &R::severity),
             F("objectType", &R::objectType), F("objectName", &R::objectName),
             F("message", &R::message), F("raisedAt", &R::raisedAt),
             F("acknowledged", &R::acknowledged), F("ackedBy", &R::ackedBy, OmitEmpty),
             F("ackedAt", &R::ackedAt))

struct MetricSample {
  Time time;
  int64_t cpuPercent = 0;
  uint64_t memUsedBytes = 0;
};
WENDREL_JSON(MetricSample, F("time", &R::time), F("cpuPercent", &R::cpuPercent),
             F("memUsedBytes", &R::memUsedBytes))

// An account as listed, without its password hash.
struct UserView {
  std::string username;
  std::string role;
  std::string source;
  Time updatedAt;
};
WENDREL_JSON(UserView, F("username", &R::username), F("role", &R::role), F("source", &R::source),
             F("updatedAt", &R::updatedAt))

// A stored credential as listed: key names only, never values.
struct SecretView {
  std::string name;
  std::string type;
  std::optional<std::vector<std::string>> keys;  // always set, so [] and never null
  Time updatedAt;
};
WENDREL_JSON(SecretView, F("name", &R::name), F("type", &R::type), F("keys", &R::keys),
             F("updatedAt", &R::updatedAt))

// One login session. It has no JSON form and never leaves the centre.
struct Session {
  std::string tokenHash;  // lower-case hex SHA-256 of the bearer token
  std::string username;
  std::string role;
  Time expires;
};

// A host's names only, for the lookups that run on nearly every request and
// must not decode any host's desired or status document.
struct HostIdentity {
  std::string name;
  std::string fqdn;         // from the agent's last registration
  std::string desiredFQDN;  // the desired spec's fqdn; empty without one
};

// What RegisterHost reports.
struct Registration {
  std::string uid;
  bool known = false;  // the host has a desired spec
};

class Store {
 public:
  Store() = default;
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Hosts -------------------------------------------------------------
  // Creates the host record if missing (new UID) and sets its FQDN,
  // inventory and last contact; the desired spec and status are untouched.
  virtual Result<Registration> RegisterHost(const Context& ctx, const std::string& name,
                                            const std::string& fqdn,
                                            const types::HostInventory& inventory) = 0;
  // The desired host, status empty; nullopt when there is no desired spec.
  virtual Result<std::optional<types::Host>> GetDesiredHost(const Context& ctx,
                                                            const std::string& name) = 0;
  // Merges and stores the desired host; records spec history "host" when
  // the generation changed or there was no desired spec before.
  virtual Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& host) = 0;
  // The last reported status; nullopt when none was reported.
  virtual Result<std::optional<types::HostStatus>> GetStatus(const Context& ctx,
                                                             const std::string& name) = 0;
  // Creates the record if missing; replaces the status whole and stamps the
  // last contact.
  virtual Status PutStatus(const Context& ctx, const std::string& name,
                           const types::HostStatus& status) = 0;
  // Any host record, whatever it holds.
  virtual Result<std::optional<HostView>> GetHost(const Context& ctx, const std::string& name) = 0;
  // Every host record, ordered by name.
  virtual Result<std::vector<HostView>> ListHosts(const Context& ctx) = 0;
  // The name, registration FQDN and desired spec FQDN of every host record,
  // in ListHosts order, without decoding any desired or status document.
  virtual Result<std::vector<HostIdentity>> ListHostIdentities(const Context& ctx) = 0;
  // The identities of the hosts whose names equal one of names ignoring
  // letter case, in ListHostIdentities order, each host once. A keyed read:
  // agents and operators spell hosts in their own letter case, and reports
  // and pulls match those spellings on every call.
  virtual Result<std::vector<HostIdentity>> FindHostIdentities(
      const Context& ctx, const std::vector<std::string>& names) = 0;
  // Removes the whole record; spec history and jobs stay.
  virtual Status DeleteHost(const Context& ctx, const std::string& name) = 0;

  // --- Clusters ----------------------------------------------------------
  virtual Result<types::Cluster> PutCluster(const Context& ctx, const types::Cluster& cluster) = 0;
  // The desired cluster with its stored status; a record that only holds a
  // status is not found.
  virtual Result<std::optional<types::Cluster>> GetCluster(const Context& ctx,
                                                           const std::string& name) = 0;
  virtual Result<std::vector<types::Cluster>> ListClusters(const Context& ctx) = 0;
  // ListClusters with every status left empty, for callers that read only
  // the declared specs: a cluster's status lists every VM role it runs, and
  // agents' reports look the clusters up on every call, so the statuses are
  // never read.
  virtual Result<std::vector<types::Cluster>> ListClustersWithoutStatus(const Context& ctx) = 0;
  // The name of the first cluster, in ListClusters order, whose desired
  // members include host ignoring letter case; "" when none does. A keyed
  // read: agents' reports ask it on every call.
  virtual Result<std::string> ClusterOfMember(const Context& ctx, const std::string& host) = 0;
  // Creates a status-only record when missing; replaces the status whole.
  virtual Status PutClusterStatus(const Context& ctx, const std::string& name,
                                  const types::ClusterStatus& status) = 0;
  virtual Status DeleteCluster(const Context& ctx, const std::string& name) = 0;

  // --- VMs ---------------------------------------------------------------
  virtual Result<types::VM> PutVM(const Context& ctx, const types::VM& vm) = 0;
  virtual Result<std::optional<types::VM>> GetVM(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<types::VM>> ListVMs(const Context& ctx) = 0;
  // The VMs whose placement host equals hostName exactly; only their meta
  // and spec are part of the contract.
  virtual Result<std::vector<types::VM>> ListVMsByHost(const Context& ctx,
                                                       const std::string& hostName) = 0;
  // The names of the VMs whose placement clusterName equals clusterName
  // exactly (letter case included), in ListVMs order. Callers name a
  // cluster: what an empty name lists is left to each store. A keyed read,
  // since agents call it on every pull; the pull then reads only the VMs
  // the host owns, with GetVMs.
  virtual Result<std::vector<std::string>> ListVMNamesByCluster(
      const Context& ctx, const std::string& clusterName) = 0;
  // The VMs whose names equal one of names exactly, with their status, in
  // ListVMs order, each once; names without a VM are passed over. A keyed
  // read.
  virtual Result<std::vector<types::VM>> GetVMs(const Context& ctx,
                                                const std::vector<std::string>& names) = 0;
  // GetVMs with every status's screenPng left empty: what a status report
  // reads of the VMs it names, whose pictures it replaces rather than reads.
  virtual Result<std::vector<types::VM>> GetVMsWithoutScreens(
      const Context& ctx, const std::vector<std::string>& names) = 0;
  // ListVMs with every status's screenPng left empty: the fleet list never
  // shows pictures, and they are most of a VM record's size, so the
  // pictures are never read.
  virtual Result<std::vector<types::VM>> ListVMsWithoutScreens(const Context& ctx) = 0;
  // Calls visit once for each VM of ListVMsWithoutScreens, in its order,
  // with the VM's desired record and its status (screenPng empty). Read
  // the status from the second argument: the first one's status member is
  // left unspecified. The references hold only during the call. For the
  // periodic passes over the whole fleet that read a few fields of each
  // VM: a store that keeps its records immutable hands them out without
  // copying any. An error can come after some calls: callers keep what
  // they saw only when the whole visit succeeded.
  virtual Status VisitVMsWithoutScreens(
      const Context& ctx,
      const std::function<void(const types::VM& vm, const types::VMStatus& status)>& visit) = 0;
  // Replaces the status of an existing VM; does nothing for a missing one.
  virtual Status PutVMStatus(const Context& ctx, const std::string& name,
                             const types::VMStatus& status) = 0;
  virtual Status DeleteVM(const Context& ctx, const std::string& name) = 0;

  // --- Sites -------------------------------------------------------------
  virtual Status PutSite(const Context& ctx, const types::Site& site) = 0;
  virtual Result<std::optional<types::Site>> GetSite(const Context& ctx,
                                                     const std::string& name) = 0;
  virtual Result<std::vector<types::Site>> ListSites(const Context& ctx) = 0;
  virtual Status DeleteSite(const Context& ctx, const std::string& name) = 0;

  // --- Distributed ports: scope matched exactly, name ignoring case ------
  virtual Status PutDvport(const Context& ctx, const types::Dvport& port) = 0;
  virtual Result<std::optional<types::Dvport>> GetDvport(const Context& ctx,
                                                         const types::Dvport& scope,
                                                         const std::string& name) = 0;
  virtual Result<std::vector<types::Dvport>> ListDvports(const Context& ctx) = 0;
  virtual Status DeleteDvport(const Context& ctx, const types::Dvport& scope,
                              const std::string& name) = 0;

  // --- VM folders --------------------------------------------------------
  virtual Status PutVMFolder(const Context& ctx, const types::VMFolder& folder) = 0;
  virtual Result<std::vector<types::VMFolder>> ListVMFolders(const Context& ctx) = 0;
  virtual Status DeleteVMFolder(const Context& ctx, const types::VMFolder& folder) = 0;

  // --- VM templates ------------------------------------------------------
  virtual Status PutVMTemplate(const Context& ctx, const types::VMTemplate& t) = 0;
  virtual Result<std::optional<types::VMTemplate>> GetVMTemplate(const Context& ctx,
                                                                 const std::string& name) = 0;
  virtual Result<std::vector<types::VMTemplate>> ListVMTemplates(const Context& ctx) = 0;
  virtual Status DeleteVMTemplate(const Context& ctx, const std::string& name) = 0;
  // Stores t only when no template of its exact name exists: true when it
  // was stored, false (and nothing written) when the name was taken. Of
  // concurrent creates of one name exactly one gets true.
  virtual Result<bool> CreateVMTemplate(const Context& ctx, const types::VMTemplate& t) = 0;
  // One atomic read-modify-write of the template of that exact name: fn
  // gets a copy of the stored record and returns whether to store it as
  // changed; no other write of that template comes between the read and
  // the write. Gives the record stored afterwards, nullopt (and fn never
  // called) when there is none. fn must not call the store. An error while
  // fn has not run yet is a failed read; one after it a failed write, which
  // stored nothing.
  virtual Result<std::optional<types::VMTemplate>> UpdateVMTemplate(
      const Context& ctx, const std::string& name,
      const std::function<bool(types::VMTemplate&)>& fn) = 0;

  // --- Cluster blueprints ------------------------------------------------
  virtual Status PutClusterBlueprint(const Context& ctx, const types::ClusterBlueprint& b) = 0;
  virtual Result<std::optional<types::ClusterBlueprint>> GetClusterBlueprint(
      const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<types::ClusterBlueprint>> ListClusterBlueprints(
      const Context& ctx) = 0;
  virtual Status DeleteClusterBlueprint(const Context& ctx, const std::string& name) = 0;

  // --- Cluster update runs (no delete) -----------------------------------
  virtual Status PutClusterUpdateRun(const Context& ctx, const types::ClusterUpdateRun& run) = 0;
  virtual Result<std::optional<types::ClusterUpdateRun>> GetClusterUpdateRun(
      const Context& ctx, const std::string& id) = 0;
  // Newest startedAt first, equal times by ID ascending.
  virtual Result<std::vector<types::ClusterUpdateRun>> ListClusterUpdateRuns(
      const Context& ctx) = 0;

  // --- Operation documents: stored whole, nothing stamped ---------------
  virtual Status PutMigrationSource(const Context& ctx, const types::MigrationSource& s) = 0;
  virtual Result<std::optional<types::MigrationSource>> GetMigrationSource(
      const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<types::MigrationSource>> ListMigrationSources(const Context& ctx) = 0;
  virtual Status DeleteMigrationSource(const Context& ctx, const std::string& name) = 0;

  virtual Status PutMigration(const Context& ctx, const types::Migration& m) = 0;
  virtual Result<std::optional<types::Migration>> GetMigration(const Context& ctx,
                                                               const std::string& name) = 0;
  virtual Result<std::vector<types::Migration>> ListMigrations(const Context& ctx) = 0;
  virtual Status DeleteMigration(const Context& ctx, const std::string& name) = 0;

  virtual Status PutEvacuation(const Context& ctx, const types::Evacuation& e) = 0;
  virtual Result<std::optional<types::Evacuation>> GetEvacuation(const Context& ctx,
                                                                 const std::string& name) = 0;
  virtual Result<std::vector<types::Evacuation>> ListEvacuations(const Context& ctx) = 0;
  virtual Status DeleteEvacuation(const Context& ctx, const std::string& name) = 0;

  virtual Status PutRunbook(const Context& ctx, const types::Runbook& r) = 0;
  virtual Result<std::optional<types::Runbook>> GetRunbook(const Context& ctx,
                                                           const std::string& name) = 0;
  virtual Result<std::vector<types::Runbook>> ListRunbooks(const Context& ctx) = 0;
  virtual Status DeleteRunbook(const Context& ctx, const std::string& name) = 0;

  virtual Status PutRunbookRun(const Context& ctx, const types::RunbookRun& run) = 0;
  virtual Result<std::optional<types::RunbookRun>> GetRunbookRun(const Context& ctx,
                                                                 const std::string& id) = 0;
  virtual Result<std::vector<types::RunbookRun>> ListRunbookRuns(const Context& ctx) = 0;
  virtual Status DeleteRunbookRun(const Context& ctx, const std::string& id) = 0;

  // --- Secrets -----------------------------------------------------------
  // Replaces type and data whole and stamps the update time.
  virtual Status PutSecret(const Context& ctx, const types::Secret& secret) = 0;
  virtual Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                         const std::string& name) = 0;
  // Names, types, key names and update times, never values; by name.
  virtual Result<std::vector<SecretView>> ListSecretViews(const Context& ctx) = 0;
  virtual Status DeleteSecret(const Context& ctx, const std::string& name) = 0;

  // --- Jobs --------------------------------------------------------------
  // New ID, state "Pending", empty message, created = updated = now.
  virtual Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) = 0;
  // Stores a finished record in one call (an audit entry, or work the
  // centre ran itself): new ID, created = updated = now, the given state and
  // message, parameters scrubbed when the state is terminal. An empty state
  // is refused.
  virtual Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) = 0;
  // Sets state, message and update time; parameters are scrubbed when the
  // state is exactly "Succeeded", "Failed" or "Cancelled". An unknown ID
  // changes nothing and is no error.
  virtual Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                                const std::string& message) = 0;
  // Newest updated first.
  virtual Result<std::vector<types::Job>> ListJobs(const Context& ctx) = 0;
  // Jobs updated at or after since, newest updated first.
  virtual Result<std::vector<types::Job>> ListJobsSince(const Context& ctx, Time since) = 0;
  // The "Succeeded" "RebootHost" and "ShutdownHost" jobs updated at or after
  // since, newest updated first: the only jobs that explain a quiet host, so
  // the fleet reads need not decode the whole job history: an indexed read.
  virtual Result<std::vector<types::Job>> ListPowerJobsSince(const Context& ctx, Time since) = 0;
  // The jobs whose kind is exactly one of kinds, updated at or after since,
  // newest updated first. An indexed read by kind: reports look for recent
  // deletions while the queue holds the whole audit trail.
  virtual Result<std::vector<types::Job>> ListJobsOfKindsSince(const Context& ctx,
                                                               const std::vector<std::string>& kinds,
                                                               Time since) = 0;
  // The host's jobs in state exactly "Pending", oldest created first; the
  // host name is compared ignoring letter case.
  virtual Result<std::vector<types::Job>> ListPendingJobsByHost(const Context& ctx,
                                                                const std::string& host) = 0;
  // The host's jobs of exactly that kind in none of the three terminal
  // states, newest updated first; the host name is compared ignoring letter
  // case. An indexed read: placements check it before queueing again.
  virtual Result<std::vector<types::Job>> ListUnfinishedJobs(const Context& ctx,
                                                             const std::string& host,
                                                             const std::string& kind) = 0;
  // Every job in state exactly state, oldest created first. A drain waits
  // on the running ones every few seconds for minutes: an indexed read for
  // "Running", never the whole history.
  virtual Result<std::vector<types::Job>> ListJobsInState(const Context& ctx,
                                                          const std::string& state) = 0;
  // The job whose ID equals id exactly, as stored (its parameters scrubbed
  // once it ended); nullopt when there is none. Agents look their jobs up
  // by ID on every result, and the queue only grows: a keyed read.
  virtual Result<std::optional<types::Job>> GetJob(const Context& ctx, const std::string& id) = 0;

  // --- Users -------------------------------------------------------------
  // Inserts or replaces the account; updatedAt is stamped by the store.
  virtual Status PutUser(const Context& ctx, const types::User& user) = 0;
  virtual Result<std::optional<types::User>> GetUser(const Context& ctx,
                                                     const std::string& username) = 0;
  virtual Result<std::vector<UserView>> ListUserViews(const Context& ctx) = 0;
  // Sessions are not touched.
  virtual Status DeleteUser(const Context& ctx, const std::string& username) = 0;
  virtual Result<int64_t> CountUsers(const Context& ctx) = 0;
  // Stores user (updatedAt stamped) only while no account of any source
  // exists, and tells whether it did: of any number of concurrent calls on
  // an empty store exactly one gets true.
  virtual Result<bool> CreateFirstUser(const Context& ctx, const types::User& user) = 0;

  // --- Sessions ----------------------------------------------------------
  virtual Status PutSession(const Context& ctx, const Session& session) = 0;
  // Expiry is not checked: the caller compares it with its clock.
  virtual Result<std::optional<Session>> GetSession(const Context& ctx,
                                                    const std::string& tokenHash) = 0;
  virtual Status DeleteSession(const Context& ctx, const std::string& tokenHash) = 0;
  virtual Status DeleteSessionsForUser(const Context& ctx, const std::string& username) = 0;
  // Removes sessions whose expiry is strictly before the instant.
  virtual Status DeleteExpiredSessions(const Context& ctx, Time before) = 0;

  // --- Settings: a key never written reads as empty text -----------------
  virtual Result<std::string> GetSetting(const Context& ctx, const std::string& key) = 0;
  virtual Status PutSetting(const Context& ctx, const std::string& key,
                            const std::string& value) = 0;

  // --- Events ------------------------------------------------------------
  // An empty ID gets a new one and a zero time the store's now.
  virtual Status AppendEvent(const Context& ctx, const Event& event) = 0;
  // Newest first; a limit of zero or less has a store-defined default.
  virtual Result<std::vector<Event>> ListEvents(const Context& ctx, int limit) = 0;

  // --- Alarms: keyed by rule and object name ------------------------------
  // True when newly raised; an existing alarm only takes the new message
  // and severity.
  virtual Result<bool> UpsertAlarm(const Context& ctx, const Alarm& alarm) = 0;
  virtual Result<std::vector<Alarm>> ListAlarms(const Context& ctx) = 0;
  // True when an alarm was deleted.
  virtual Result<bool> ClearAlarm(const Context& ctx, const std::string& rule,
                                  const std::string& objectName) = 0;
  // An unknown alarm changes nothing and is no error.
  virtual Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                                  const std::string& objectName, const std::string& by) = 0;

  // --- Metrics: keyed by object type and name -----------------------------
  // Appends and prunes samples more than 24 h older than the new one.
  virtual Status AppendMetric(const Context& ctx, const std::string& objectType,
                              const std::string& objectName, const MetricSample& sample) = 0;
  // Samples strictly after since.
  virtual Result<std::vector<MetricSample>> ListMetrics(const Context& ctx,
                                                        const std::string& objectType,
                                                        const std::string& objectName,
                                                        Time since) = 0;

  // --- Spec history ------------------------------------------------------
  // Newest first; rows of the current incarnation of the object only.
  virtual Result<std::vector<SpecHistory>> ListSpecHistory(const Context& ctx,
                                                           const std::string& objectType,
                                                           const std::string& objectName,
                                                           int limit) = 0;

  // "in-memory (not persisted)" or "PostgreSQL".
  virtual std::string Kind() const = 0;
  // The store's clock: the instant a write now would be stamped with, as
  // the store keeps it. Callers that stamp records themselves read it, so
  // that their times agree with the store's own.
  virtual Time Now() const = 0;
};

}  // namespace wendrel::store
