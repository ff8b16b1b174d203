// A Store decorator for tests that makes chosen operations fail.
//
// Every operation forwards to the wrapped store unless it has been told to
// fail, in which case it returns an Unavailable error naming the operation
// and leaves the wrapped store untouched. Lookups that must fall back when
// the store fails are tested through it. Safe for concurrent use, like any
// Store.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "centre/store/store.h"

namespace wendrel::failover::testutil {

// Tests can seed or inspect the wrapped store directly while the code under test goes through this
// object. Each operation that takes a Context works in the same two steps: it asks failing() about
// its own name and returns failure() if that is true, else it passes its arguments unchanged to
// the same method of the wrapped store. The method name is thus the key that Fail expects, case
// included. An operation added here needs the same name in both calls, or Fail will not reach it
// or the message will name the wrong one.
class FailingStore final : public store::Store {
 public:
  // Keeps a reference and takes no ownership, so the wrapped store must outlive this object.
  // Nothing fails at first: the set of names is empty and all_ is false.
  explicit FailingStore(store::Store& inner) : inner_(inner) {}

  // From now on, the named operation ("GetCluster") fails.
  void Fail(std::string op) {
    // The same lock guards the check in failing(), so a test may switch a failure on while other
    // threads are calling operations.
    std::lock_guard lock(mu_);
    // Names add up: Fail("GetVM") followed by Fail("PutVM") makes both fail, and giving a name
    // twice changes nothing. The name is not checked against the operations, so one that matches
    // none of them has no effect.
    failing_.insert(std::move(op));
  }
  // From now on, every operation fails.
  void FailAll() {
    std::lock_guard lock(mu_);
    // The names already in failing_ are kept but make no difference while this flag is set.
    all_ = true;
  }
  // Back to forwarding everything.
  void Heal() {
    std::lock_guard lock(mu_);
    // Both kinds of failure are cleared under one lock, so no operation can see the names gone but
    // the flag still set. There is no way to heal a single name; a test that needs that heals
    // everything and calls Fail again for the rest.
    failing_.clear();
    all_ = false;
  }

  // Returns a plain string with no room for an error, so it forwards even after FailAll.
  std::string Kind() const override { return inner_.Kind(); }

  Result<store::Registration> RegisterHost(const Context& ctx, const std::string& name,
                                           const std::string& fqdn,
                                           const types::HostInventory& inventory) override {
    // The lock is taken and released inside failing(), before the call is forwarded. A Fail that
    // arrives after this check therefore affects the next call, not the one under way.
    if (failing("RegisterHost")) return failure("RegisterHost");
    return inner_.RegisterHost(ctx, name, fqdn, inventory);
  }
  // The result has two layers: an injected failure is an error, while a success may still hold an
  // empty optional. Code under test can thus be checked for treating "could not read" differently
  // from "nothing there".
  Result<std::optional<types::Host>> GetDesiredHost(const Context& ctx,
                                                    const std::string& name) override {
    if (failing("GetDesiredHost")) return failure("GetDesiredHost");
    return inner_.GetDesiredHost(ctx, name);
  }
  // A forwarded call returns the Host that the wrapped store hands back. A failing one gives the
  // caller no Host at all, only the error.
  Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& host) override {
    if (failing("PutDesiredHost")) return failure("PutDesiredHost");
    return inner_.PutDesiredHost(ctx, host);
  }
  // Has its own key, so a test can fail status reads while GetHost and GetDesiredHost go on
  // answering.
  Result<std::optional<types::HostStatus>> GetStatus(const Context& ctx,
                                                     const std::string& name) override {
    if (failing("GetStatus")) return failure("GetStatus");
    return inner_.GetStatus(ctx, name);
  }
  // Reads and writes fail separately: after Fail("PutStatus") the status already in the wrapped
  // store can still be read with GetStatus.
  Status PutStatus(const Context& ctx, const std::string& name,
                   const types::HostStatus& status) override {
    if (failing("PutStatus")) return failure("PutStatus");
    return inner_.PutStatus(ctx, name, status);
  }
  // Failing this does not affect ListHosts, so code that falls back from one to the other can be
  // tested by failing just the first.
  Result<std::optional<store::HostView>> GetHost(const Context& ctx,
                                                 const std::string& name) override {
    if (failing("GetHost")) return failure("GetHost");
    return inner_.GetHost(ctx, name);
  }
  // A failure is an error and not an empty list, so a caller that treats the two alike can be
  // caught.
  Result<std::vector<store::HostView>> ListHosts(const Context& ctx) override {
    if (failing("ListHosts")) return failure("ListHosts");
    return inner_.ListHosts(ctx);
  }
  // Keyed apart from ListHosts although both list hosts, so a test must name the one that the code
  // under test really calls.
  Result<std::vector<store::HostIdentity>> ListHostIdentities(const Context& ctx) override {
    if (failing("ListHostIdentities")) return failure("ListHostIdentities");
    return inner_.ListHostIdentities(ctx);
  }
  // After Fail("DeleteHost"), deleting "hv1" returns "injected failure of DeleteHost", and the
  // wrapped store never hears of the request.
  Status DeleteHost(const Context& ctx, const std::string& name) override {
    if (failing("DeleteHost")) return failure("DeleteHost");
    return inner_.DeleteHost(ctx, name);
  }
  // When this fails, no part of the cluster is written, so a test can check that the caller does
  // not go on as if it had been stored.
  Result<types::Cluster> PutCluster(const Context& ctx, const types::Cluster& cluster) override {
    if (failing("PutCluster")) return failure("PutCluster");
    return inner_.PutCluster(ctx, cluster);
  }
  // Only the single lookup is covered by this key. Both cluster lists still forward unless they
  // are named as well.
  Result<std::optional<types::Cluster>> GetCluster(const Context& ctx,
                                                   const std::string& name) override {
    if (failing("GetCluster")) return failure("GetCluster");
    return inner_.GetCluster(ctx, name);
  }
  // Matching is on the whole name, so Fail("ListClusters") does not stop this call, nor does
  // failing this one stop ListClusters.
  Result<std::vector<types::Cluster>> ListClustersWithoutStatus(const Context& ctx) override {
    if (failing("ListClustersWithoutStatus")) return failure("ListClustersWithoutStatus");
    return inner_.ListClustersWithoutStatus(ctx);
  }
  Result<std::vector<types::Cluster>> ListClusters(const Context& ctx) override {
    if (failing("ListClusters")) return failure("ListClusters");
    return inner_.ListClusters(ctx);
  }
  // Separate from PutCluster, which allows a test where the cluster itself is stored but its
  // status update is refused.
  Status PutClusterStatus(const Context& ctx, const std::string& name,
                          const types::ClusterStatus& status) override {
    if (failing("PutClusterStatus")) return failure("PutClusterStatus");
    return inner_.PutClusterStatus(ctx, name, status);
  }
  Status DeleteCluster(const Context& ctx, const std::string& name) override {
    if (failing("DeleteCluster")) return failure("DeleteCluster");
    return inner_.DeleteCluster(ctx, name);
  }
  // Failing this while GetVM still forwards gives a store that can be read but refuses changes to
  // VMs.
  Result<types::VM> PutVM(const Context& ctx, const types::VM& vm) override {
    if (failing("PutVM")) return failure("PutVM");
    return inner_.PutVM(ctx, vm);
  }
  // Forwarded calls read the wrapped store afresh, since nothing is cached here. After Heal, the
  // next call sees whatever was put there in the meantime.
  Result<std::optional<types::VM>> GetVM(const Context& ctx, const std::string& name) override {
    if (failing("GetVM")) return failure("GetVM");
    return inner_.GetVM(ctx, name);
  }
  // One of three VM lists with keys of their own. To cut off all of them without FailAll, a test
  // has to name each one.
  Result<std::vector<types::VM>> ListVMs(const Context& ctx) override {
    if (failing("ListVMs")) return failure("ListVMs");
    return inner_.ListVMs(ctx);
  }
  Result<std::vector<types::VM>> ListVMsWithoutScreens(const Context& ctx) override {
    if (failing("ListVMsWithoutScreens")) return failure("ListVMsWithoutScreens");
    return inner_.ListVMsWithoutScreens(ctx);
  }
  // The host name plays no part in the check: when this operation is failing, it fails for every
  // host alike.
  Result<std::vector<types::VM>> ListVMsByHost(const Context& ctx,
                                               const std::string& hostName) override {
    if (failing("ListVMsByHost")) return failure("ListVMsByHost");
    return inner_.ListVMsByHost(ctx, hostName);
  }
  // Failing this alone leaves PutVM working, so changes to a VM and reports on its state can be
  // made to diverge.
  Status PutVMStatus(const Context& ctx, const std::string& name,
                     const types::VMStatus& status) override {
    if (failing("PutVMStatus")) return failure("PutVMStatus");
    return inner_.PutVMStatus(ctx, name, status);
  }
  Status DeleteVM(const Context& ctx, const std::string& name) override {
    if (failing("DeleteVM")) return failure("DeleteVM");
    return inner_.DeleteVM(ctx, name);
  }
  Status PutSite(const Context& ctx, const types::Site& site) override {
    if (failing("PutSite")) return failure("PutSite");
    return inner_.PutSite(ctx, site);
  }
  // An injected failure is returned whatever the name is, even for a site the wrapped store holds.
  Result<std::optional<types::Site>> GetSite(const Context& ctx, const std::string& name) override {
    if (failing("GetSite")) return failure("GetSite");
    return inner_.GetSite(ctx, name);
  }
  Result<std::vector<types::Site>> ListSites(const Context& ctx) override {
    if (failing("ListSites")) return failure("ListSites");
    return inner_.ListSites(ctx);
  }
  Status DeleteSite(const Context& ctx, const std::string& name) override {
    if (failing("DeleteSite")) return failure("DeleteSite");
    return inner_.DeleteSite(ctx, name);
  }
  // Tests that need ports in place can put them into the wrapped store directly, which works even
  // while this operation is failing.
  Status PutDvport(const Context& ctx, const types::Dvport& port) override {
    if (failing("PutDvport")) return failure("PutDvport");
    return inner_.PutDvport(ctx, port);
  }
  // Both the scope and the name are passed on, so which port is meant is decided by the wrapped
  // store. The failure is the same for every scope.
  Result<std::optional<types::Dvport>> GetDvport(const Context& ctx, const types::Dvport& scope,
                                                 const std::string& name) override {
    if (failing("GetDvport")) return failure("GetDvport");
    return inner_.GetDvport(ctx, scope, name);
  }
  Result<std::vector<types::Dvport>> ListDvports(const Context& ctx) override {
    if (failing("ListDvports")) return failure("ListDvports");
    return inner_.ListDvports(ctx);
  }
  // Takes the scope as GetDvport does, because a port name alone does not say which cluster or
  // host it belongs to.
  Status DeleteDvport(const Context& ctx, const types::Dvport& scope,
                      const std::string& name) override {
    if (failing("DeleteDvport")) return failure("DeleteDvport");
    return inner_.DeleteDvport(ctx, scope, name);
  }
  Status PutVMFolder(const Context& ctx, const types::VMFolder& folder) override {
    if (failing("PutVMFolder")) return failure("PutVMFolder");
    return inner_.PutVMFolder(ctx, folder);
  }
  Result<std::vector<types::VMFolder>> ListVMFolders(const Context& ctx) override {
    if (failing("ListVMFolders")) return failure("ListVMFolders");
    return inner_.ListVMFolders(ctx);
  }
  // Receives the whole folder object instead of a name and passes it on untouched.
  Status DeleteVMFolder(const Context& ctx, const types::VMFolder& folder) override {
    if (failing("DeleteVMFolder")) return failure("DeleteVMFolder");
    return inner_.DeleteVMFolder(ctx, folder);
  }
  Status PutVMTemplate(const Context& ctx, const types::VMTemplate& t) override {
    if (failing("PutVMTemplate")) return failure("PutVMTemplate");
    return inner_.PutVMTemplate(ctx, t);
  }
  // Failing this leaves ListVMTemplates working, so the templates can still be listed while single
  // lookups are refused.
  Result<std::optional<types::VMTemplate>> GetVMTemplate(const Context& ctx,
                                                         const std::string& name) override {
    if (failing("GetVMTemplate")) return failure("GetVMTemplate");
    return inner_.GetVMTemplate(ctx, name);
  }
  Result<std::vector<types::VMTemplate>> ListVMTemplates(const Context& ctx) override {
    if (failing("ListVMTemplates")) return failure("ListVMTemplates");
    return inner_.ListVMTemplates(ctx);
  }
  Status DeleteVMTemplate(const Context& ctx, const std::string& name) override {
    if (failing("DeleteVMTemplate")) return failure("DeleteVMTemplate");
    return inner_.DeleteVMTemplate(ctx, name);
  }
  Status PutClusterBlueprint(const Context& ctx, const types::ClusterBlueprint& b) override {
    if (failing("PutClusterBlueprint")) return failure("PutClusterBlueprint");
    return inner_.PutClusterBlueprint(ctx, b);
  }
  // The error carries the operation's name and not the blueprint's, so an expected message does
  // not depend on which blueprint was asked for.
  Result<std::optional<types::ClusterBlueprint>> GetClusterBlueprint(
      const Context& ctx, const std::string& name) override {
    if (failing("GetClusterBlueprint")) return failure("GetClusterBlueprint");
    return inner_.GetClusterBlueprint(ctx, name);
  }
  Result<std::vector<types::ClusterBlueprint>> ListClusterBlueprints(const Context& ctx) override {
    if (failing("ListClusterBlueprints")) return failure("ListClusterBlueprints");
    return inner_.ListClusterBlueprints(ctx);
  }
  Status DeleteClusterBlueprint(const Context& ctx, const std::string& name) override {
    if (failing("DeleteClusterBlueprint")) return failure("DeleteClusterBlueprint");
    return inner_.DeleteClusterBlueprint(ctx, name);
  }
  // Failing this during a test stops further changes to a run from being stored, while runs saved
  // earlier remain readable through GetClusterUpdateRun.
  Status PutClusterUpdateRun(const Context& ctx, const types::ClusterUpdateRun& run) override {
    if (failing("PutClusterUpdateRun")) return failure("PutClusterUpdateRun");
    return inner_.PutClusterUpdateRun(ctx, run);
  }
  Result<std::optional<types::ClusterUpdateRun>> GetClusterUpdateRun(
      const Context& ctx, const std::string& id) override {
    if (failing("GetClusterUpdateRun")) return failure("GetClusterUpdateRun");
    return inner_.GetClusterUpdateRun(ctx, id);
  }
  Result<std::vector<types::ClusterUpdateRun>> ListClusterUpdateRuns(const Context& ctx) override {
    if (failing("ListClusterUpdateRuns")) return failure("ListClusterUpdateRuns");
    return inner_.ListClusterUpdateRuns(ctx);
  }
  Status PutMigrationSource(const Context& ctx, const types::MigrationSource& s) override {
    if (failing("PutMigrationSource")) return failure("PutMigrationSource");
    return inner_.PutMigrationSource(ctx, s);
  }
  // As with the other lookups, an injected failure is never turned into an empty optional.
  Result<std::optional<types::MigrationSource>> GetMigrationSource(
      const Context& ctx, const std::string& name) override {
    if (failing("GetMigrationSource")) return failure("GetMigrationSource");
    return inner_.GetMigrationSource(ctx, name);
  }
  Result<std::vector<types::MigrationSource>> ListMigrationSources(const Context& ctx) override {
    if (failing("ListMigrationSources")) return failure("ListMigrationSources");
    return inner_.ListMigrationSources(ctx);
  }
  Status DeleteMigrationSource(const Context& ctx, const std::string& name) override {
    if (failing("DeleteMigrationSource")) return failure("DeleteMigrationSource");
    return inner_.DeleteMigrationSource(ctx, name);
  }
  // Keyed apart from PutMigrationSource. Because the whole name must match, failing one leaves the
  // other alone.
  Status PutMigration(const Context& ctx, const types::Migration& m) override {
    if (failing("PutMigration")) return failure("PutMigration");
    return inner_.PutMigration(ctx, m);
  }
  Result<std::optional<types::Migration>> GetMigration(const Context& ctx,
                                                       const std::string& name) override {
    if (failing("GetMigration")) return failure("GetMigration");
    return inner_.GetMigration(ctx, name);
  }
  Result<std::vector<types::Migration>> ListMigrations(const Context& ctx) override {
    if (failing("ListMigrations")) return failure("ListMigrations");
    return inner_.ListMigrations(ctx);
  }
  Status DeleteMigration(const Context& ctx, const std::string& name) override {
    if (failing("DeleteMigration")) return failure("DeleteMigration");
    return inner_.DeleteMigration(ctx, name);
  }
  // A failure can be switched on between two calls, for example to let the first write of an
  // evacuation through and refuse the next.
  Status PutEvacuation(const Context& ctx, const types::Evacuation& e) override {
    if (failing("PutEvacuation")) return failure("PutEvacuation");
    return inner_.PutEvacuation(ctx, e);
  }
  Result<std::optional<types::Evacuation>> GetEvacuation(const Context& ctx,
                                                         const std::string& name) override {
    if (failing("GetEvacuation")) return failure("GetEvacuation");
    return inner_.GetEvacuation(ctx, name);
  }
  Result<std::vector<types::Evacuation>> ListEvacuations(const Context& ctx) override {
    if (failing("ListEvacuations")) return failure("ListEvacuations");
    return inner_.ListEvacuations(ctx);
  }
  Status DeleteEvacuation(const Context& ctx, const std::string& name) override {
    if (failing("DeleteEvacuation")) return failure("DeleteEvacuation");
    return inner_.DeleteEvacuation(ctx, name);
  }
  Status PutRunbook(const Context& ctx, const types::Runbook& r) override {
    if (failing("PutRunbook")) return failure("PutRunbook");
    return inner_.PutRunbook(ctx, r);
  }
  // Covers the runbook itself; its runs are read through GetRunbookRun, which has a key of its
  // own.
  Result<std::optional<types::Runbook>> GetRunbook(const Context& ctx,
                                                   const std::string& name) override {
    if (failing("GetRunbook")) return failure("GetRunbook");
    return inner_.GetRunbook(ctx, name);
  }
  Result<std::vector<types::Runbook>> ListRunbooks(const Context& ctx) override {
    if (failing("ListRunbooks")) return failure("ListRunbooks");
    return inner_.ListRunbooks(ctx);
  }
  Status DeleteRunbook(const Context& ctx, const std::string& name) override {
    if (failing("DeleteRunbook")) return failure("DeleteRunbook");
    return inner_.DeleteRunbook(ctx, name);
  }
  // Refusing this while GetRunbook forwards lets a test see what happens when a runbook can be
  // read but its run cannot be recorded.
  Status PutRunbookRun(const Context& ctx, const types::RunbookRun& run) override {
    if (failing("PutRunbookRun")) return failure("PutRunbookRun");
    return inner_.PutRunbookRun(ctx, run);
  }
  Result<std::optional<types::RunbookRun>> GetRunbookRun(const Context& ctx,
                                                         const std::string& id) override {
    if (failing("GetRunbookRun")) return failure("GetRunbookRun");
    return inner_.GetRunbookRun(ctx, id);
  }
  Result<std::vector<types::RunbookRun>> ListRunbookRuns(const Context& ctx) override {
    if (failing("ListRunbookRuns")) return failure("ListRunbookRuns");
    return inner_.ListRunbookRuns(ctx);
  }
  Status DeleteRunbookRun(const Context& ctx, const std::string& id) override {
    if (failing("DeleteRunbookRun")) return failure("DeleteRunbookRun");
    return inner_.DeleteRunbookRun(ctx, id);
  }
  Status PutSecret(const Context& ctx, const types::Secret& secret) override {
    if (failing("PutSecret")) return failure("PutSecret");
    return inner_.PutSecret(ctx, secret);
  }
  // The error text holds only the operation name, so neither the secret's name nor its content
  // appears in it.
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override {
    if (failing("GetSecret")) return failure("GetSecret");
    return inner_.GetSecret(ctx, name);
  }
  // Returns views, unlike GetSecret, which returns the Secret itself. The two can be failed
  // independently.
  Result<std::vector<store::SecretView>> ListSecretViews(const Context& ctx) override {
    if (failing("ListSecretViews")) return failure("ListSecretViews");
    return inner_.ListSecretViews(ctx);
  }
  Status DeleteSecret(const Context& ctx, const std::string& name) override {
    if (failing("DeleteSecret")) return failure("DeleteSecret");
    return inner_.DeleteSecret(ctx, name);
  }
  // On failure the caller gets no Job back, so it has no returned id or state to go on with.
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override {
    if (failing("EnqueueJob")) return failure("EnqueueJob");
    return inner_.EnqueueJob(ctx, job);
  }
  // Not the same operation as EnqueueJob: code that uses both needs both names failed before all
  // its job writes are refused.
  Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) override {
    if (failing("RecordJob")) return failure("RecordJob");
    return inner_.RecordJob(ctx, job);
  }
  // The state and message are passed on as given, with no check here that the state is a known
  // one.
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override {
    if (failing("UpdateJobState")) return failure("UpdateJobState");
    return inner_.UpdateJobState(ctx, id, state, message);
  }
  Result<std::vector<types::Job>> ListJobs(const Context& ctx) override {
    if (failing("ListJobs")) return failure("ListJobs");
    return inner_.ListJobs(ctx);
  }
  // Differs from ListJobsSince in its key as well as its result, so failing one of them still
  // leaves the other answering.
  Result<std::vector<types::Job>> ListPowerJobsSince(const Context& ctx, Time since) override {
    if (failing("ListPowerJobsSince")) return failure("ListPowerJobsSince");
    return inner_.ListPowerJobsSince(ctx, since);
  }
  Result<std::vector<types::Job>> ListJobsSince(const Context& ctx, Time since) override {
    if (failing("ListJobsSince")) return failure("ListJobsSince");
    return inner_.ListJobsSince(ctx, since);
  }
  // Failing this stands for a store that cannot say which jobs are waiting, which a caller must
  // not confuse with a host that has none.
  Result<std::vector<types::Job>> ListPendingJobsByHost(const Context& ctx,
                                                        const std::string& host) override {
    if (failing("ListPendingJobsByHost")) return failure("ListPendingJobsByHost");
    return inner_.ListPendingJobsByHost(ctx, host);
  }
  Status PutUser(const Context& ctx, const types::User& user) override {
    if (failing("PutUser")) return failure("PutUser");
    return inner_.PutUser(ctx, user);
  }
  // A login path tested with this failing gets an Unavailable error, which is distinct from a
  // success holding no user.
  Result<std::optional<types::User>> GetUser(const Context& ctx,
                                             const std::string& username) override {
    if (failing("GetUser")) return failure("GetUser");
    return inner_.GetUser(ctx, username);
  }
  Result<std::vector<store::UserView>> ListUserViews(const Context& ctx) override {
    if (failing("ListUserViews")) return failure("ListUserViews");
    return inner_.ListUserViews(ctx);
  }
  Status DeleteUser(const Context& ctx, const std::string& username) override {
    if (failing("DeleteUser")) return failure("DeleteUser");
    return inner_.DeleteUser(ctx, username);
  }
  // The failure comes back as an error and not as a count of 0, so it cannot pass for a store
  // without users.
  Result<int64_t> CountUsers(const Context& ctx) override {
    if (failing("CountUsers")) return failure("CountUsers");
    return inner_.CountUsers(ctx);
  }
  Status PutSession(const Context& ctx, const store::Session& session) override {
    if (failing("PutSession")) return failure("PutSession");
    return inner_.PutSession(ctx, session);
  }
  // The lookup is by token hash, and the hash is not copied into the injected error.
  Result<std::optional<store::Session>> GetSession(const Context& ctx,
                                                   const std::string& tokenHash) override {
    if (failing("GetSession")) return failure("GetSession");
    return inner_.GetSession(ctx, tokenHash);
  }
  Status DeleteSession(const Context& ctx, const std::string& tokenHash) override {
    if (failing("DeleteSession")) return failure("DeleteSession");
    return inner_.DeleteSession(ctx, tokenHash);
  }
  // Has its own key, so a test can let DeleteUser succeed and then refuse the removal of that
  // user's sessions.
  Status DeleteSessionsForUser(const Context& ctx, const std::string& username) override {
    if (failing("DeleteSessionsForUser")) return failure("DeleteSessionsForUser");
    return inner_.DeleteSessionsForUser(ctx, username);
  }
  // The cut-off time is supplied by the caller and passed on; this class reads no clock.
  Status DeleteExpiredSessions(const Context& ctx, Time before) override {
    if (failing("DeleteExpiredSessions")) return failure("DeleteExpiredSessions");
    return inner_.DeleteExpiredSessions(ctx, before);
  }
  // Returns a plain string inside the Result, with no optional, so what a missing key looks like
  // is left to the wrapped store.
  Result<std::string> GetSetting(const Context& ctx, const std::string& key) override {
    if (failing("GetSetting")) return failure("GetSetting");
    return inner_.GetSetting(ctx, key);
  }
  Status PutSetting(const Context& ctx, const std::string& key, const std::string& value) override {
    if (failing("PutSetting")) return failure("PutSetting");
    return inner_.PutSetting(ctx, key, value);
  }
  // Can be failed on its own to check whether an action still completes when its event cannot be
  // recorded.
  Status AppendEvent(const Context& ctx, const store::Event& event) override {
    if (failing("AppendEvent")) return failure("AppendEvent");
    return inner_.AppendEvent(ctx, event);
  }
  Result<std::vector<store::Event>> ListEvents(const Context& ctx, int limit) override {
    if (failing("ListEvents")) return failure("ListEvents");
    return inner_.ListEvents(ctx, limit);
  }
  // The bool comes from the wrapped store. On an injected failure there is no bool at all, so
  // callers must check the Result before reading it.
  Result<bool> UpsertAlarm(const Context& ctx, const store::Alarm& alarm) override {
    if (failing("UpsertAlarm")) return failure("UpsertAlarm");
    return inner_.UpsertAlarm(ctx, alarm);
  }
  Result<std::vector<store::Alarm>> ListAlarms(const Context& ctx) override {
    if (failing("ListAlarms")) return failure("ListAlarms");
    return inner_.ListAlarms(ctx);
  }
  // Here too an error is not the same as false: a successful call can hold false, while a failing
  // one holds no answer.
  Result<bool> ClearAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName) override {
    if (failing("ClearAlarm")) return failure("ClearAlarm");
    return inner_.ClearAlarm(ctx, rule, objectName);
  }
  Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName, const std::string& by) override {
    if (failing("AcknowledgeAlarm")) return failure("AcknowledgeAlarm");
    return inner_.AcknowledgeAlarm(ctx, rule, objectName, by);
  }
  // The failure applies to the operation as a whole, so samples cannot be refused for one object
  // type and accepted for another.
  Status AppendMetric(const Context& ctx, const std::string& objectType,
                      const std::string& objectName, const store::MetricSample& sample) override {
    if (failing("AppendMetric")) return failure("AppendMetric");
    return inner_.AppendMetric(ctx, objectType, objectName, sample);
  }
  Result<std::vector<store::MetricSample>> ListMetrics(const Context& ctx,
                                                       const std::string& objectType,
                                                       const std::string& objectName,
                                                       Time since) override {
    if (failing("ListMetrics")) return failure("ListMetrics");
    return inner_.ListMetrics(ctx, objectType, objectName, since);
  }
  // The limit is passed through unchanged, so its meaning for zero or negative values is up to the
  // wrapped store.
  Result<std::vector<store::SpecHistory>> ListSpecHistory(const Context& ctx,
                                                          const std::string& objectType,
                                                          const std::string& objectName,
                                                          int limit) override {
    if (failing("ListSpecHistory")) return failure("ListSpecHistory");
    return inner_.ListSpecHistory(ctx, objectType, objectName, limit);
  }

 private:
  // Decides whether an operation fails: true after FailAll, or when the exact name is in the set.
  // After Fail("ListVMs"), "ListVMs" gives true but "ListVMsByHost" gives false. The view is
  // turned into a std::string because this set's default ordering only looks up its own key type.
  bool failing(std::string_view op) const {
    std::lock_guard lock(mu_);
    return all_ || failing_.contains(std::string(op));
  }
  // The unexpected value converts to Status and to a Result of any type, so this one helper serves
  // operations with different return types. It needs no object state, hence static.
  static std::unexpected<Error> failure(std::string_view op) {
    // The namespace is spelled out because the member function Fail would otherwise hide the free
    // function. For "GetVM" the message is "injected failure of GetVM", which tests can compare
    // exactly.
    return wendrel::Fail("injected failure of " + std::string(op), ErrorKind::Unavailable);
  }

  // Not owned, and not covered by mu_: forwarded calls run without that lock, so one slow
  // operation does not hold up the others here.
  store::Store& inner_;
  // Guards failing_ and all_. It is mutable because the const method failing() has to lock it.
  mutable std::mutex mu_;
  // Holds exact operation names, which stay until Heal clears them; a failing call does not use
  // its name up.
  std::set<std::string> failing_;
  bool all_ = false;
};

}  // namespace wendrel::failover::testutil
