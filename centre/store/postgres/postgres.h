// Postgres: the Store on a PostgreSQL database.
//
// OpenPostgres connects, checks the server and applies the schema (all 23
// tables, moves from older layouts, open-time clean-ups). Every operation
// borrows a pooled session for its statement or transaction and honours the
// caller's Context: a cancelled context cancels the running query. The store
// keeps nothing in memory and takes no lock of its own; desired writes
// serialise on the object's row.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "centre/store/sealer.h"
#include "centre/store/store.h"

namespace wendrel::store {

namespace pg {
class Pool;
}

class Postgres final : public Store {
 public:
  using Clock = std::function<Time()>;

  ~Postgres() override;

  // Closes every session of the pool. Not part of the Store contract: the
  // process entry closes the pool when it returns. Operations after Close
  // fail.
  void Close();

  // Replaces the store's clock, which stamps every time the store writes
  // and judges whether a host is online. The default is the system clock.
  // Readings are cut to whole microseconds, as TIMESTAMPTZ keeps them, so
  // that a time a write returns equals what a later read gives. Call it
  // before the store is shared.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // --- Hosts, clusters and VMs (fleet.cpp)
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
  // Candidates by the server's lower(), kept when they are equal under the
  // centre's own case folding.
  Result<std::vector<HostIdentity>> FindHostIdentities(
      const Context& ctx, const std::vector<std::string>& names) override;
  Status DeleteHost(const Context& ctx, const std::string& name) override;
  Result<types::Cluster> PutCluster(const Context& ctx, const types::Cluster& cluster) override;
  Result<std::optional<types::Cluster>> GetCluster(const Context& ctx,
                                                   const std::string& name) override;
  Result<std::vector<types::Cluster>> ListClusters(const Context& ctx) override;
  Result<std::vector<types::Cluster>> ListClustersWithoutStatus(const Context& ctx) override;
  // Candidates by the server's lower() of the member names, then compared
  // as the centre compares host names.
  Result<std::string> ClusterOfMember(const Context& ctx, const std::string& host) override;
  Status PutClusterStatus(const Context& ctx, const std::string& name,
                          const types::ClusterStatus& status) override;
  Status DeleteCluster(const Context& ctx, const std::string& name) override;
  Result<types::VM> PutVM(const Context& ctx, const types::VM& vm) override;
  Result<std::optional<types::VM>> GetVM(const Context& ctx, const std::string& name) override;
  Result<std::vector<types::VM>> ListVMs(const Context& ctx) override;
  Result<std::vector<types::VM>> ListVMsWithoutScreens(const Context& ctx) override;
  Status VisitVMsWithoutScreens(
      const Context& ctx,
      const std::function<void(const types::VM&, const types::VMStatus&)>& visit) override;
  Result<std::vector<types::VM>> ListVMsByHost(const Context& ctx,
                                               const std::string& hostName) override;
  // "" lists nothing, as ListVMsByHost does.
  Result<std::vector<std::string>> ListVMNamesByCluster(const Context& ctx,
                                                        const std::string& clusterName) override;
  Result<std::vector<types::VM>> GetVMs(const Context& ctx,
                                        const std::vector<std::string>& names) override;
  Result<std::vector<types::VM>> GetVMsWithoutScreens(
      const Context& ctx, const std::vector<std::string>& names) override;
  Status PutVMStatus(const Context& ctx, const std::string& name,
                     const types::VMStatus& status) override;
  Status DeleteVM(const Context& ctx, const std::string& name) override;

  // --- Sites, distributed ports, VM folders, templates, blueprints and
  // cluster update runs (library.cpp)
  Status PutSite(const Context& ctx, const types::Site& site) override;
  Result<std::optional<types::Site>> GetSite(const Context& ctx, const std::string& name) override;
  Result<std::vector<types::Site>> ListSites(const Context& ctx) override;
  Status DeleteSite(const Context& ctx, const std::string& name) override;
  Status PutDvport(const Context& ctx, const types::Dvport& port) override;
  Result<std::optional<types::Dvport>> GetDvport(const Context& ctx, const types::Dvport& scope,
                                                 const std::string& name) override;
  Result<std::vector<types::Dvport>> ListDvports(const Context& ctx) override;
  Status DeleteDvport(const Context& ctx, const types::Dvport& scope,
                      const std::string& name) override;
  Status PutVMFolder(const Context& ctx, const types::VMFolder& folder) override;
  Result<std::vector<types::VMFolder>> ListVMFolders(const Context& ctx) override;
  Status DeleteVMFolder(const Context& ctx, const types::VMFolder& folder) override;
  Status PutVMTemplate(const Context& ctx, const types::VMTemplate& t) override;
  Result<std::optional<types::VMTemplate>> GetVMTemplate(const Context& ctx,
                                                         const std::string& name) override;
  Result<std::vector<types::VMTemplate>> ListVMTemplates(const Context& ctx) override;
  Status DeleteVMTemplate(const Context& ctx, const std::string& name) override;
  Result<bool> CreateVMTemplate(const Context& ctx, const types::VMTemplate& t) override;
  Result<std::optional<types::VMTemplate>> UpdateVMTemplate(
      const Context& ctx, const std::string& name,
      const std::function<bool(types::VMTemplate&)>& fn) override;
  Status PutClusterBlueprint(const Context& ctx, const types::ClusterBlueprint& b) override;
  Result<std::optional<types::ClusterBlueprint>> GetClusterBlueprint(
      const Context& ctx, const std::string& name) override;
  Result<std::vector<types::ClusterBlueprint>> ListClusterBlueprints(const Context& ctx) override;
  Status DeleteClusterBlueprint(const Context& ctx, const std::string& name) override;
  Status PutClusterUpdateRun(const Context& ctx, const types::ClusterUpdateRun& run) override;
  Result<std::optional<types::ClusterUpdateRun>> GetClusterUpdateRun(
      const Context& ctx, const std::string& id) override;
  Result<std::vector<types::ClusterUpdateRun>> ListClusterUpdateRuns(const Context& ctx) override;

  // --- Operation documents (operations.cpp)
  Status PutMigrationSource(const Context& ctx, const types::MigrationSource& s) override;
  Result<std::optional<types::MigrationSource>> GetMigrationSource(
      const Context& ctx, const std::string& name) override;
  Result<std::vector<types::MigrationSource>> ListMigrationSources(const Context& ctx) override;
  Status DeleteMigrationSource(const Context& ctx, const std::string& name) override;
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

  // --- Secrets, sealed (secrets.cpp). Without a Sealer puts and gets fail
  // and the list is empty.
  Status PutSecret(const Context& ctx, const types::Secret& secret) override;
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override;
  Result<std::vector<SecretView>> ListSecretViews(const Context& ctx) override;
  Status DeleteSecret(const Context& ctx, const std::string& name) override;

  // --- The job queue (jobs.cpp). With a Sealer, sensitive parameters are
  // sealed at rest until the job ends.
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
  Result<std::vector<types::Job>> ListJobsInState(const Context& ctx,
                                                  const std::string& state) override;
  Result<std::optional<types::Job>> GetJob(const Context& ctx, const std::string& id) override;

  // --- Users, sessions and settings (users.cpp)
  Status PutUser(const Context& ctx, const types::User& user) override;
  Result<std::optional<types::User>> GetUser(const Context& ctx,
                                             const std::string& username) override;
  Result<std::vector<UserView>> ListUserViews(const Context& ctx) override;
  Status DeleteUser(const Context& ctx, const std::string& username) override;
  Result<int64_t> CountUsers(const Context& ctx) override;
  Result<bool> CreateFirstUser(const Context& ctx, const types::User& user) override;
  Status PutSession(const Context& ctx, const Session& session) override;
  Result<std::optional<Session>> GetSession(const Context& ctx,
                                            const std::string& tokenHash) override;
  Status DeleteSession(const Context& ctx, const std::string& tokenHash) override;
  Status DeleteSessionsForUser(const Context& ctx, const std::string& username) override;
  Status DeleteExpiredSessions(const Context& ctx, Time before) override;
  Result<std::string> GetSetting(const Context& ctx, const std::string& key) override;
  Status PutSetting(const Context& ctx, const std::string& key, const std::string& value) override;

  // --- Events, alarms and metrics (events.cpp)
  Status AppendEvent(const Context& ctx, const Event& event) override;
  Result<std::vector<Event>> ListEvents(const Context& ctx, int limit) override;
  Result<bool> UpsertAlarm(const Context& ctx, const Alarm& alarm) override;
  Result<std::vector<Alarm>> ListAlarms(const Context& ctx) override;
  Result<bool> ClearAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName) override;
  Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName, const std::string& by) override;
  Status AppendMetric(const Context& ctx, const std::string& objectType,
                      const std::string& objectName, const MetricSample& sample) override;
  Result<std::vector<MetricSample>> ListMetrics(const Context& ctx, const std::string& objectType,
                                                const std::string& objectName, Time since) override;

  // --- Spec history (history.cpp)
  Result<std::vector<SpecHistory>> ListSpecHistory(const Context& ctx,
                                                   const std::string& objectType,
                                                   const std::string& objectName,
                                                   int limit) override;

  // "PostgreSQL", whatever the state of the server.
  std::string Kind() const override;
  Time Now() const override { return now(); }

 private:
  friend Result<std::unique_ptr<Postgres>> OpenPostgres(const Context& ctx, const std::string& dsn,
                                                        std::shared_ptr<Sealer> sealer);
  Postgres(std::unique_ptr<pg::Pool> pool, std::shared_ptr<Sealer> sealer);

  // The store clock's now, cut to whole microseconds.
  Time now() const;
  // The stored spelling of a host name in any letter case: the row with a
  // desired document first, then the latest contact. The name itself when
  // nothing matches or the look-up fails.
  std::string canonicalHostName(const Context& ctx, const std::string& name);

  std::unique_ptr<pg::Pool> pool_;
  std::shared_ptr<Sealer> sealer_;  // null without WENDREL_SECRET_KEY
  Clock clock_;
};

// Connects with a URL ("postgres://user:password@host:port/db?…") or
// key/value connection string, pings the server and applies the schema.
// The pool holds pool_max_conns sessions (default twice the cores); pool
// settings are taken out before libpq reads the string. sealer may be null.
// Failures: "connect postgres: the connection string could not be parsed. …
// (<dsnShape>)", "ping postgres: …", "apply schema: …".
Result<std::unique_ptr<Postgres>> OpenPostgres(const Context& ctx, const std::string& dsn,
                                               std::shared_ptr<Sealer> sealer);

// A summary of a connection string that names the scheme, the user, whether
// a password is present, the host and the database, and never shows the
// password or anything after "?":
// "postgres://... user app with a password, host localhost:5432, database fleet".
std::string dsnShape(std::string_view dsn);

}  // namespace wendrel::store
