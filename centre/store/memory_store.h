// Memory: the Store the centre runs on when no database is configured.
//
// Every record lives in maps inside the process; nothing is written anywhere
// and nothing survives a restart. Secrets are held in clear. Each family of
// records has a reader/writer lock of its own: writes exclude everyone from
// that family, reads share it and copy out only what they return. Records
// cross the boundary as copies, so a caller never shares mutable data with
// a stored value (a VM's screen picture is shared, but no one can change it).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "centre/store/store.h"

namespace wendrel::store {

// What Memory::Kind() gives.
inline constexpr std::string_view kMemoryKind = "in-memory (not persisted)";

class Memory : public Store {
 public:
  // The store's clock: every time stamp the store sets comes from it, and
  // whether a host is online is judged at its reading. The default is the
  // system clock in the local zone.
  using Clock = std::function<Time()>;

  Memory();
  explicit Memory(Clock clock);
  ~Memory() override;

  // --- Hosts
  Result<Registration> RegisterHost(const Context& ctx, const std::string& name,
                                    const std::string& fqdn,
                                    const types::HostInventory& inventory) override;
  Result<std::optional<types::Host>> GetDesiredHost(const Context& ctx,
                                                    const std::string& name) override;
  Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& host) override;
  Result<std::optional<types::HostStatus>> GetStatus(const Context& ctx,
                                                     const std::string& name) override;
  Status PutStatus(const Context& ctx, const std::string& name,
                   const types::HostStatus& status) override;
  Result<std::optional<HostView>> GetHost(const Context& ctx, const std::string& name) override;
  Result<std::vector<HostView>> ListHosts(const Context& ctx) override;
  Result<std::vector<HostIdentity>> ListHostIdentities(const Context& ctx) override;
  Result<std::vector<HostIdentity>> FindHostIdentities(
      const Context& ctx, const std::vector<std::string>& names) override;
  Status DeleteHost(const Context& ctx, const std::string& name) override;

  // --- Clusters
  Result<types::Cluster> PutCluster(const Context& ctx, const types::Cluster& cluster) override;
  Result<std::optional<types::Cluster>> GetCluster(const Context& ctx,
                                                   const std::string& name) override;
  Result<std::vector<types::Cluster>> ListClusters(const Context& ctx) override;
  Result<std::vector<types::Cluster>> ListClustersWithoutStatus(const Context& ctx) override;
  Result<std::string> ClusterOfMember(const Context& ctx, const std::string& host) override;
  Status PutClusterStatus(const Context& ctx, const std::string& name,
                          const types::ClusterStatus& status) override;
  Status DeleteCluster(const Context& ctx, const std::string& name) override;

  // --- VMs
  Result<types::VM> PutVM(const Context& ctx, const types::VM& vm) override;
  Result<std::optional<types::VM>> GetVM(const Context& ctx, const std::string& name) override;
  Result<std::vector<types::VM>> ListVMs(const Context& ctx) override;
  Result<std::vector<types::VM>> ListVMsWithoutScreens(const Context& ctx) override;
  Status VisitVMsWithoutScreens(
      const Context& ctx,
      const std::function<void(const types::VM&, const types::VMStatus&)>& visit) override;
  // Status left empty; "" gives the VMs whose placement names no host.
  Result<std::vector<types::VM>> ListVMsByHost(const Context& ctx,
                                               const std::string& hostName) override;
  // "" gives the VMs whose placement names no cluster.
  Result<std::vector<std::string>> ListVMNamesByCluster(const Context& ctx,
                                                        const std::string& clusterName) override;
  Result<std::vector<types::VM>> GetVMs(const Context& ctx,
                                        const std::vector<std::string>& names) override;
  Result<std::vector<types::VM>> GetVMsWithoutScreens(
      const Context& ctx, const std::vector<std::string>& names) override;
  Status PutVMStatus(const Context& ctx, const std::string& name,
                     const types::VMStatus& status) override;
  Status DeleteVM(const Context& ctx, const std::string& name) override;

  // --- Sites
  Status PutSite(const Context& ctx, const types::Site& site) override;
  Result<std::optional<types::Site>> GetSite(const Context& ctx, const std::string& name) override;
  Result<std::vector<types::Site>> ListSites(const Context& ctx) override;
  Status DeleteSite(const Context& ctx, const std::string& name) override;

  // --- Distributed ports: a write under a case variant of a stored name
  // replaces that port, the new letter case winning.
  Status PutDvport(const Context& ctx, const types::Dvport& port) override;
  Result<std::optional<types::Dvport>> GetDvport(const Context& ctx, const types::Dvport& scope,
                                                 const std::string& name) override;
  Result<std::vector<types::Dvport>> ListDvports(const Context& ctx) override;
  Status DeleteDvport(const Context& ctx, const types::Dvport& scope,
                      const std::string& name) override;

  // --- VM folders: as ports
  Status PutVMFolder(const Context& ctx, const types::VMFolder& folder) override;
  Result<std::vector<types::VMFolder>> ListVMFolders(const Context& ctx) override;
  Status DeleteVMFolder(const Context& ctx, const types::VMFolder& folder) override;

  // --- VM templates
  Status PutVMTemplate(const Context& ctx, const types::VMTemplate& t) override;
  Result<std::optional<types::VMTemplate>> GetVMTemplate(const Context& ctx,
                                                         const std::string& name) override;
  Result<std::vector<types::VMTemplate>> ListVMTemplates(const Context& ctx) override;
  Status DeleteVMTemplate(const Context& ctx, const std::string& name) override;
  Result<bool> CreateVMTemplate(const Context& ctx, const types::VMTemplate& t) override;
  Result<std::optional<types::VMTemplate>> UpdateVMTemplate(
      const Context& ctx, const std::string& name,
      const std::function<bool(types::VMTemplate&)>& fn) override;

  // --- Cluster blueprints
  Status PutClusterBlueprint(const Context& ctx, const types::ClusterBlueprint& b) override;
  Result<std::optional<types::ClusterBlueprint>> GetClusterBlueprint(
      const Context& ctx, const std::string& name) override;
  Result<std::vector<types::ClusterBlueprint>> ListClusterBlueprints(const Context& ctx) override;
  Status DeleteClusterBlueprint(const Context& ctx, const std::string& name) override;

  // --- Cluster update runs
  Status PutClusterUpdateRun(const Context& ctx, const types::ClusterUpdateRun& run) override;
  Result<std::optional<types::ClusterUpdateRun>> GetClusterUpdateRun(
      const Context& ctx, const std::string& id) override;
  Result<std::vector<types::ClusterUpdateRun>> ListClusterUpdateRuns(const Context& ctx) override;

  // --- Operation documents
  Status PutMigrationSource(const Context& ctx, const types::MigrationSource& s) override;
  Result<std::optional<types::MigrationSource>> GetMigrationSource(
      const Context& ctx, const std::string& name) override;
  Result<std::vector<types::MigrationSource>> ListMigrationSources(const Context& ctx) override;
  Status DeleteMigrationSource(const Context& ctx, const std::string& name) override;

  // Listed by the current meta.createdAt, newest first, then by name.
  Status PutMigration(const Context& ctx, const types::Migration& m) override;
  Result<std::optional<types::Migration>> GetMigration(const Context& ctx,
                                                       const std::string& name) override;
  Result<std::vector<types::Migration>> ListMigrations(const Context& ctx) override;
  Status DeleteMigration(const Context& ctx, const std::string& name) override;

  Status PutEvacuation(const Context& ctx, const types::Evacuation& e) override;
  Result<std::optional<types::Evacuation>> GetEvacuation(const Context& ctx,
                                                         const std::string& name) override;
  Result<std::vector<types::Evacuation>> ListEvacuations(const Context& ctx) override;
  Status DeleteEvacuation(const Context& ctx, const std::string& name) override;

  // Listed by the lower-cased name.
  Status PutRunbook(const Context& ctx, const types::Runbook& r) override;
  Result<std::optional<types::Runbook>> GetRunbook(const Context& ctx,
                                                   const std::string& name) override;
  Result<std::vector<types::Runbook>> ListRunbooks(const Context& ctx) override;
  Status DeleteRunbook(const Context& ctx, const std::string& name) override;

  Status PutRunbookRun(const Context& ctx, const types::RunbookRun& run) override;
  Result<std::optional<types::RunbookRun>> GetRunbookRun(const Context& ctx,
                                                         const std::string& id) override;
  Result<std::vector<types::RunbookRun>> ListRunbookRuns(const Context& ctx) override;
  Status DeleteRunbookRun(const Context& ctx, const std::string& id) override;

  // --- Secrets: kept in clear, no key needed
  Status PutSecret(const Context& ctx, const types::Secret& secret) override;
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override;
  Result<std::vector<SecretView>> ListSecretViews(const Context& ctx) override;
  Status DeleteSecret(const Context& ctx, const std::string& name) override;

  // --- Jobs
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override;
  Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) override;
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override;
  Result<std::vector<types::Job>> ListJobs(const Context& ctx) override;
  Result<std::vector<types::Job>> ListJobsSince(const Context& ctx, Time since) override;
  Result<std::vector<types::Job>> ListPowerJobsSince(const Context& ctx, Time since) override;
  Result<std::vector<types::Job>> ListUnfinishedJobs(const Context& ctx, const std::string& host,
                                                     const std::string& kind) override;
  Result<std::vector<types::Job>> ListJobsOfKindsSince(const Context& ctx,
                                                       const std::vector<std::string>& kinds,
                                                       Time since) override;
  Result<std::vector<types::Job>> ListPendingJobsByHost(const Context& ctx,
                                                        const std::string& host) override;
  // Unfinished states are indexed; a finished one is a scan of the map.
  Result<std::vector<types::Job>> ListJobsInState(const Context& ctx,
                                                  const std::string& state) override;
  // A lookup in the job map, which is keyed by ID.
  Result<std::optional<types::Job>> GetJob(const Context& ctx, const std::string& id) override;

  // --- Users, sessions, settings
  Status PutUser(const Context& ctx, const types::User& user) override;
  Result<std::optional<types::User>> GetUser(const Context& ctx,
                                             const std::string& username) override;
  // By username, byte by byte: every capitalised name before any small one.
  Result<std::vector<UserView>> ListUserViews(const Context& ctx) override;
  Status DeleteUser(const Context& ctx, const std::string& username) override;
  Result<int64_t> CountUsers(const Context& ctx) override;
  // The count and the insert happen under one write lock.
  Result<bool> CreateFirstUser(const Context& ctx, const types::User& user) override;

  Status PutSession(const Context& ctx, const Session& session) override;
  Result<std::optional<Session>> GetSession(const Context& ctx,
                                            const std::string& tokenHash) override;
  Status DeleteSession(const Context& ctx, const std::string& tokenHash) override;
  Status DeleteSessionsForUser(const Context& ctx, const std::string& username) override;
  Status DeleteExpiredSessions(const Context& ctx, Time before) override;

  Result<std::string> GetSetting(const Context& ctx, const std::string& key) override;
  Status PutSetting(const Context& ctx, const std::string& key, const std::string& value) override;

  // --- Events: the last 2000 appended, listed last appended first; a limit
  // of zero or less, or above the number held, lists all.
  Status AppendEvent(const Context& ctx, const Event& event) override;
  Result<std::vector<Event>> ListEvents(const Context& ctx, int limit) override;

  // --- Alarms: listed in no defined order
  Result<bool> UpsertAlarm(const Context& ctx, const Alarm& alarm) override;
  Result<std::vector<Alarm>> ListAlarms(const Context& ctx) override;
  Result<bool> ClearAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName) override;
  Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName, const std::string& by) override;

  // --- Metrics: per series the samples of the last 24 h, at most 1500
  Status AppendMetric(const Context& ctx, const std::string& objectType,
                      const std::string& objectName, const MetricSample& sample) override;
  Result<std::vector<MetricSample>> ListMetrics(const Context& ctx, const std::string& objectType,
                                                const std::string& objectName, Time since) override;

  // --- Spec history: at most 50 rows per incarnation; a limit of zero or
  // less, or above the number held, lists all.
  Result<std::vector<SpecHistory>> ListSpecHistory(const Context& ctx,
                                                   const std::string& objectType,
                                                   const std::string& objectName,
                                                   int limit) override;

  std::string Kind() const override;
  Time Now() const override;

 private:
  // Hosts, clusters and VMs keep each document as an immutable shared
  // value: a read copies pointers under its lock and the documents after
  // releasing it, and a write builds its value before taking the lock and
  // swaps it in. So no lock is held while a record's bytes are copied, and
  // a writer never waits behind a reader copying a cluster's VMs.
  struct HostRecord {
    std::string uid;
    std::shared_ptr<const types::Host> desired;           // null until the first desired write
    std::shared_ptr<const types::HostStatus> status;      // null until the first report
    std::shared_ptr<const types::HostInventory> inventory;  // null until the first registration
    std::string fqdn;
    Time lastContact;
  };
  struct ClusterRecord {
    std::string uid;
    std::shared_ptr<const types::Cluster> desired;  // may be null: a status-only record
    std::shared_ptr<const types::ClusterStatus> status;  // never null
  };
  struct VMRecord {
    std::string uid;
    std::shared_ptr<const types::VM> desired;       // never null: only a desired write creates one
    std::shared_ptr<const types::VMStatus> status;  // never null
  };
  // What a host read takes under the lock; the view is built from it after.
  struct HostSnapshot {
    std::string name;
    std::string uid;
    std::string fqdn;
    std::shared_ptr<const types::Host> desired;
    std::shared_ptr<const types::HostStatus> status;
    Time lastContact;
  };
  struct SecretRecord {
    std::string type;
    std::map<std::string, std::string> data;
    Time updated;
  };
  // The history of one object name: rows grouped by the UID of the record
  // they were written for, each group in the order written.
  struct HistoryLog {
    std::map<std::string, std::deque<SpecHistory>> byUID;
    std::string lastUID;  // the UID of the row written last
  };
  // (cluster name, host name, lower-cased name): the scope compares
  // exactly, the name ignoring letter case. A tuple rather than a joined
  // text, so that no name containing the separator can alias another key.
  using ScopedKey = std::tuple<std::string, std::string, std::string>;
  // (time, job ID): orders the job indexes.
  using JobKey = std::pair<Time, std::string>;
  // Names filed under a key, in byte order.
  using NameIndex = std::unordered_map<std::string, std::set<std::string>>;

  static HostSnapshot snapshotLocked(const std::string& name, const HostRecord& r);
  static HostView viewOf(const HostSnapshot& s, Time now);
  // Finds or creates (with a new UID) the host record of that exact name.
  Result<HostRecord*> hostLocked(const std::string& name);
  void appendHistoryLocked(const Context& ctx, const std::string& objectType,
                           const std::string& objectName, const std::string& uid,
                           int64_t generation, std::string spec);
  // Adds a newly stored job to the indexes.
  void indexJobLocked(const types::Job& job);
  // The UID the object of that type and name has now, if any; the caller
  // holds that type's lock.
  const std::string* currentUIDLocked(const std::string& objectType,
                                      const std::string& objectName) const;
  // The lock of the record type "host", "cluster" or "vm"; null for others.
  std::shared_mutex* kindMutex(const std::string& objectType) const;

  // One lock per family of records, so that the agents' status writes, the
  // job queue and the operators' reads do not queue on each other. An
  // operation that writes spec history takes its record type's lock first
  // and historyMu_ second; nothing takes them the other way round.
  mutable std::shared_mutex hostsMu_;     // hosts_, hostsByFold_
  mutable std::shared_mutex clustersMu_;  // clusters_, clustersByMember_
  mutable std::shared_mutex vmsMu_;       // vms_, vmsByHost_, vmsByCluster_
  mutable std::shared_mutex jobsMu_;      // jobs_ and its indexes
  mutable std::shared_mutex historyMu_;   // history_
  mutable std::shared_mutex eventsMu_;    // events_, alarms_, metrics_
  mutable std::shared_mutex mu_;          // every other map
  Clock now_;

  std::map<std::string, HostRecord> hosts_;
  // Host names by their folded form, so that a spelling in another letter
  // case finds the stored host without a walk over the fleet.
  NameIndex hostsByFold_;
  std::map<std::string, ClusterRecord> clusters_;
  // Desired cluster names by the folded names of their members: a report
  // finds its host's cluster without reading every cluster.
  NameIndex clustersByMember_;
  std::map<std::string, VMRecord> vms_;
  // VM names by their placement's exact host name ("" for none), so that an
  // agent's pull reads only its own host's VMs.
  NameIndex vmsByHost_;
  // VM names by their placement's exact cluster name ("" for none): a
  // member's pull routes its cluster's VMs without walking the fleet.
  NameIndex vmsByCluster_;
  std::map<std::string, SecretRecord> secrets_;
  // Jobs by ID in an open-addressing table: a job result looks its job up
  // by ID, and a node per job added a dependent cache miss to every look-up
  // once the history outgrew the caches (a third of a look-up's time at
  // 120,000 jobs).
  absl::flat_hash_map<std::string, types::Job> jobs_;
  // Every job by (updatedAt, ID), for the newest-first lists.
  std::set<JobKey> jobsByUpdated_;
  // Every job by kind, each set by (updatedAt, ID).
  std::unordered_map<std::string, std::set<JobKey>> jobsByKind_;
  // Pending jobs by folded host name, each set by (createdAt, ID). Agents
  // look here on every pull; the job map also holds the whole audit trail.
  std::unordered_map<std::string, std::set<JobKey>> pendingByHost_;
  // Jobs in no terminal state by folded host name, each set by (updatedAt,
  // ID): the few a host has in flight, out of the whole trail.
  std::unordered_map<std::string, std::set<JobKey>> unfinishedByHost_;
  // The succeeded reboots and shutdowns by (updatedAt, ID): the fleet reads
  // look for them on every poll while an offline host exists.
  std::set<JobKey> powerJobsByUpdated_;
  // Jobs by their state while it is not a finished one, each set by
  // (createdAt, ID): the few running jobs among a long history.
  std::unordered_map<std::string, std::set<JobKey>> unfinishedByState_;
  std::map<std::string, types::Site> sites_;
  std::map<ScopedKey, types::Dvport> dvports_;
  std::map<ScopedKey, types::VMFolder> vmFolders_;
  std::map<std::string, types::VMTemplate> templates_;
  std::map<std::string, types::ClusterBlueprint> blueprints_;
  std::map<std::string, types::MigrationSource> migSources_;
  std::map<std::string, types::Migration> migrations_;
  std::map<std::string, types::Evacuation> evacuations_;
  std::map<std::string, types::ClusterUpdateRun> updateRuns_;
  std::map<std::string, types::Runbook> runbooks_;
  std::map<std::string, types::RunbookRun> rbRuns_;
  std::map<std::string, types::User> users_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> settings_;
  std::deque<Event> events_;
  std::map<std::pair<std::string, std::string>, Alarm> alarms_;  // (rule, object name)
  std::map<std::pair<std::string, std::string>, std::deque<MetricSample>>
      metrics_;                                                        // (object type, object name)
  std::map<std::pair<std::string, std::string>, HistoryLog> history_;  // (object type, object name)
};

}  // namespace wendrel::store
