// FailingStore: a Store decorator for tests that fails, counts and
// interleaves chosen operations.
//
// Every operation forwards to the wrapped store unless it has been told to
// fail, in which case it returns an Unavailable error naming the operation
// and leaves the wrapped store untouched. Operations are named as in Store
// ("GetCluster"). Every operation is forwarded, so a test of any code path
// can fail any store call it makes. Safe for concurrent use, like any Store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "centre/store/store.h"

namespace wendrel::store::testing {

// Each store operation is a thin override that passes its own name and a lambda to forward, which
// keeps a call count per name, runs a waiting hook and then either returns the injected error or
// runs the lambda. The test steers this from outside through failing_, all_ and the per-name
// records in ops_, all guarded by mu_. Names are plain strings compared whole and are not checked
// against Store, so a misspelled one is accepted and simply matches no call.
class FailingStore final : public Store {
 public:
  // Only a reference is kept, so the wrapped store must outlive this object. The overload below is
  // needed because, for a FailingStore argument, the copy constructor would otherwise be the
  // better match, and the mutex member makes that one deleted.
  explicit FailingStore(Store& inner) : inner_(inner) {}
  // Wraps another double (one that only counts, say) rather than copying it.
  explicit FailingStore(FailingStore& inner) : inner_(inner) {}

  // From now on, every call of the named operation fails.
  void Fail(std::string op) {
    std::lock_guard lock(mu_);
    // A set, so naming an operation twice changes nothing. A call that has already taken its
    // decision in forward is not affected; the next one is.
    failing_.insert(std::move(op));
  }
  // From now on, every operation fails.
  void FailAll() {
    std::lock_guard lock(mu_);
    // A flag rather than a list of names, so it also covers operations that have not been called
    // or named yet.
    all_ = true;
  }
  // Only the n-th call of op from now on fails (n counts from 1): the
  // second write of a fan-out, say. Calls before and after it forward.
  void FailOnCall(std::string op, int64_t n) {
    std::lock_guard lock(mu_);
    auto& entry = ops_[std::move(op)];
    // Turns the relative n into an absolute call number. After three calls of PutVM,
    // FailOnCall("PutVM", 2) stores 5: call 4 forwards, call 5 fails, call 6 forwards. Several
    // numbers can wait at once. With n of 0 or less the number has already gone by and no call
    // matches it.
    entry.failAt.insert(entry.calls + n);
  }
  // fn runs inside the next call of op, before that call is forwarded (or
  // fails), and only once: a concurrent writer slipping in between a read
  // and the write that follows it. fn may call this store.
  void Before(std::string op, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // There is one slot per name, so a second Before replaces a hook that has not run yet, and an
    // empty function removes it.
    ops_[std::move(op)].before = std::move(fn);
  }
  // How many calls of op this store has seen, failed ones included.
  int64_t Calls(std::string_view op) const {
    std::lock_guard lock(mu_);
    // Uses find, not operator[], so asking about an operation that was never called leaves no
    // entry behind. A call is counted on entry, so one still inside its hook or the wrapped store
    // is already included.
    auto it = ops_.find(op);
    return it == ops_.end() ? 0 : it->second.calls;
  }
  // Back to forwarding everything; counts and pending hooks stay.
  void Heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
    all_ = false;
    // Drops the call numbers still waiting from FailOnCall but leaves calls alone, so a later
    // FailOnCall goes on counting from the true total. If call 5 was due to fail and Heal runs
    // after call 3, call 5 forwards.
    for (auto& [name, op] : ops_) op.failAt.clear();
  }

  // Kind and Now return plain values that cannot carry an error, so they bypass forward: they are
  // not counted, run no hooks and keep working under FailAll.
  std::string Kind() const override { return inner_.Kind(); }
  Time Now() const override { return inner_.Now(); }

  Result<Registration> RegisterHost(const Context& ctx, const std::string& name,
                                    const std::string& fqdn,
                                    const types::HostInventory& inventory) override {
    // __func__ must be used here, outside the lambda, where it is "RegisterHost"; inside the
    // lambda it would name the lambda's call operator. The name a test passes to Fail or Calls is
    // therefore exactly the method's name, and renaming a method changes it. Capturing by
    // reference is fine because forward runs the lambda, if at all, before it returns. The
    // overrides below follow the same pattern.
    return forward(__func__, [&] { return inner_.RegisterHost(ctx, name, fqdn, inventory); });
  }
  Result<std::optional<types::Host>> GetDesiredHost(const Context& ctx,
                                                    const std::string& name) override {
    // An injected failure comes back as an error, not as an empty optional, so a test can tell how
    // the caller treats an unavailable store from how it treats a missing host.
    return forward(__func__, [&] { return inner_.GetDesiredHost(ctx, name); });
  }
  Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& host) override {
    return forward(__func__, [&] { return inner_.PutDesiredHost(ctx, host); });
  }
  Result<std::optional<types::HostStatus>> GetStatus(const Context& ctx,
                                                     const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetStatus(ctx, name); });
  }
  Status PutStatus(const Context& ctx, const std::string& name,
                   const types::HostStatus& status) override {
    // forward takes its return type from the lambda, so the same call serves methods that return a
    // bare Status and those that return a Result.
    return forward(__func__, [&] { return inner_.PutStatus(ctx, name, status); });
  }
  Result<std::optional<HostView>> GetHost(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetHost(ctx, name); });
  }
  Result<std::vector<HostView>> ListHosts(const Context& ctx) override {
    // Only calls made through this object are seen. If the wrapped store uses one of its own
    // operations to carry out another, that inner call is neither counted nor failed here.
    return forward(__func__, [&] { return inner_.ListHosts(ctx); });
  }
  Result<std::vector<HostIdentity>> ListHostIdentities(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListHostIdentities(ctx); });
  }
  Result<std::vector<HostIdentity>> FindHostIdentities(
      const Context& ctx, const std::vector<std::string>& names) override {
    // One call counts once however many names it carries, so FailOnCall cannot single out one name
    // in the batch.
    return forward(__func__, [&] { return inner_.FindHostIdentities(ctx, names); });
  }
  Status DeleteHost(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteHost(ctx, name); });
  }
  Result<types::Cluster> PutCluster(const Context& ctx, const types::Cluster& cluster) override {
    return forward(__func__, [&] { return inner_.PutCluster(ctx, cluster); });
  }
  Result<std::optional<types::Cluster>> GetCluster(const Context& ctx,
                                                   const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetCluster(ctx, name); });
  }
  Result<std::vector<types::Cluster>> ListClustersWithoutStatus(const Context& ctx) override {
    // Counted apart from ListClusters: failing one of the two leaves the other working, so a test
    // has to name the variant that the code under test really calls.
    return forward(__func__, [&] { return inner_.ListClustersWithoutStatus(ctx); });
  }
  Result<std::vector<types::Cluster>> ListClusters(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListClusters(ctx); });
  }
  Result<std::string> ClusterOfMember(const Context& ctx, const std::string& host) override {
    return forward(__func__, [&] { return inner_.ClusterOfMember(ctx, host); });
  }
  Status PutClusterStatus(const Context& ctx, const std::string& name,
                          const types::ClusterStatus& status) override {
    return forward(__func__, [&] { return inner_.PutClusterStatus(ctx, name, status); });
  }
  Status DeleteCluster(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteCluster(ctx, name); });
  }
  Result<types::VM> PutVM(const Context& ctx, const types::VM& vm) override {
    return forward(__func__, [&] { return inner_.PutVM(ctx, vm); });
  }
  Result<std::optional<types::VM>> GetVM(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetVM(ctx, name); });
  }
  Result<std::vector<types::VM>> ListVMs(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListVMs(ctx); });
  }
  Result<std::vector<types::VM>> ListVMsWithoutScreens(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListVMsWithoutScreens(ctx); });
  }
  Result<std::vector<types::VM>> GetVMsWithoutScreens(
      const Context& ctx, const std::vector<std::string>& names) override {
    return forward(__func__, [&] { return inner_.GetVMsWithoutScreens(ctx, names); });
  }
  Status VisitVMsWithoutScreens(
      const Context& ctx,
      const std::function<void(const types::VM&, const types::VMStatus&)>& visit) override {
    // An injected failure comes before the wrapped store is reached, so visit is not called at
    // all; a listing that breaks off halfway cannot be produced this way. When the call is
    // forwarded, visit runs without mu_ held, so it may use Calls or Fail on this object.
    return forward(__func__, [&] { return inner_.VisitVMsWithoutScreens(ctx, visit); });
  }
  Result<std::vector<types::VM>> ListVMsByHost(const Context& ctx,
                                               const std::string& hostName) override {
    return forward(__func__, [&] { return inner_.ListVMsByHost(ctx, hostName); });
  }
  Result<std::vector<std::string>> ListVMNamesByCluster(const Context& ctx,
                                                        const std::string& clusterName) override {
    return forward(__func__, [&] { return inner_.ListVMNamesByCluster(ctx, clusterName); });
  }
  Result<std::vector<types::VM>> GetVMs(const Context& ctx,
                                        const std::vector<std::string>& names) override {
    // A batch again: reading three VMs with one GetVMs adds 1 to its count, while three GetVM
    // calls add 3 to the count of GetVM.
    return forward(__func__, [&] { return inner_.GetVMs(ctx, names); });
  }
  Status PutVMStatus(const Context& ctx, const std::string& name,
                     const types::VMStatus& status) override {
    return forward(__func__, [&] { return inner_.PutVMStatus(ctx, name, status); });
  }
  Status DeleteVM(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteVM(ctx, name); });
  }
  Status PutSite(const Context& ctx, const types::Site& site) override {
    return forward(__func__, [&] { return inner_.PutSite(ctx, site); });
  }
  Result<std::optional<types::Site>> GetSite(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetSite(ctx, name); });
  }
  Result<std::vector<types::Site>> ListSites(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListSites(ctx); });
  }
  Status DeleteSite(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteSite(ctx, name); });
  }
  Status PutDvport(const Context& ctx, const types::Dvport& port) override {
    return forward(__func__, [&] { return inner_.PutDvport(ctx, port); });
  }
  Result<std::optional<types::Dvport>> GetDvport(const Context& ctx, const types::Dvport& scope,
                                                 const std::string& name) override {
    // The count belongs to the operation's name and ignores the arguments, so lookups in different
    // scopes share one sequence. To fail the lookup of one particular port, a test has to know its
    // place in that sequence.
    return forward(__func__, [&] { return inner_.GetDvport(ctx, scope, name); });
  }
  Result<std::vector<types::Dvport>> ListDvports(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListDvports(ctx); });
  }
  Status DeleteDvport(const Context& ctx, const types::Dvport& scope,
                      const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteDvport(ctx, scope, name); });
  }
  Status PutVMFolder(const Context& ctx, const types::VMFolder& folder) override {
    return forward(__func__, [&] { return inner_.PutVMFolder(ctx, folder); });
  }
  Result<std::vector<types::VMFolder>> ListVMFolders(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListVMFolders(ctx); });
  }
  Status DeleteVMFolder(const Context& ctx, const types::VMFolder& folder) override {
    return forward(__func__, [&] { return inner_.DeleteVMFolder(ctx, folder); });
  }
  Status PutVMTemplate(const Context& ctx, const types::VMTemplate& t) override {
    return forward(__func__, [&] { return inner_.PutVMTemplate(ctx, t); });
  }
  Result<std::optional<types::VMTemplate>> GetVMTemplate(const Context& ctx,
                                                         const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetVMTemplate(ctx, name); });
  }
  Result<std::vector<types::VMTemplate>> ListVMTemplates(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListVMTemplates(ctx); });
  }
  Status DeleteVMTemplate(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteVMTemplate(ctx, name); });
  }
  Result<bool> CreateVMTemplate(const Context& ctx, const types::VMTemplate& t) override {
    // The injected failure is an error and not a false result, so it cannot be mistaken for the
    // wrapped store's own answer of false.
    return forward(__func__, [&] { return inner_.CreateVMTemplate(ctx, t); });
  }
  // "UpdateVMTemplate" fails before fn runs (a failed read);
  // "UpdateVMTemplate:write" fails once fn has asked to write, storing
  // nothing (a failed write).
  Result<std::optional<types::VMTemplate>> UpdateVMTemplate(
      const Context& ctx, const std::string& name,
      const std::function<bool(types::VMTemplate&)>& fn) override {
    // The return type is spelled out because the two return statements yield different types, the
    // failure value and the wrapped store's result, which the compiler could not unify by itself.
    return forward(__func__, [&]() -> Result<std::optional<types::VMTemplate>> {
      // Declared outside the callback so that the verdict taken while the wrapped store is running
      // is still known once it has returned.
      bool writeFails = false;
      auto got = inner_.UpdateVMTemplate(ctx, name, [&](types::VMTemplate& t) {
        // When fn declines to write, the write step is not counted.
        // Calls("UpdateVMTemplate:write") therefore gives the writes asked for, which can be fewer
        // than the calls of UpdateVMTemplate.
        if (!fn(t)) return false;
        // counts takes mu_, which works because forward released it before running this lambda.
        // With FailOnCall("UpdateVMTemplate:write", 1), the first update whose fn returns true
        // gets call number 1 and true here; the next one gets number 2 and is written.
        writeFails = counts("UpdateVMTemplate:write");
        // Answering false makes the wrapped store see an update that wants no write, which is how
        // nothing gets stored.
        return !writeFails;
      });
      // The wrapped store reports success for an update that declined to write, so that success
      // has to be replaced by the injected error. If it failed by itself, its own error is passed
      // on instead.
      if (got && writeFails) {
        return wendrel::Fail("injected failure of UpdateVMTemplate:write", ErrorKind::Unavailable);
      }
      return got;
    });
  }
  Status PutClusterBlueprint(const Context& ctx, const types::ClusterBlueprint& b) override {
    return forward(__func__, [&] { return inner_.PutClusterBlueprint(ctx, b); });
  }
  Result<std::optional<types::ClusterBlueprint>> GetClusterBlueprint(
      const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetClusterBlueprint(ctx, name); });
  }
  Result<std::vector<types::ClusterBlueprint>> ListClusterBlueprints(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListClusterBlueprints(ctx); });
  }
  Status DeleteClusterBlueprint(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteClusterBlueprint(ctx, name); });
  }
  Status PutClusterUpdateRun(const Context& ctx, const types::ClusterUpdateRun& run) override {
    // To break a sequence of saves of one run partway, use FailOnCall with the number of the save;
    // Fail would refuse the first one already.
    return forward(__func__, [&] { return inner_.PutClusterUpdateRun(ctx, run); });
  }
  Result<std::optional<types::ClusterUpdateRun>> GetClusterUpdateRun(
      const Context& ctx, const std::string& id) override {
    return forward(__func__, [&] { return inner_.GetClusterUpdateRun(ctx, id); });
  }
  Result<std::vector<types::ClusterUpdateRun>> ListClusterUpdateRuns(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListClusterUpdateRuns(ctx); });
  }
  Status PutMigrationSource(const Context& ctx, const types::MigrationSource& s) override {
    // As with the other writes, a failure injected here means the write did not happen. The case
    // where the store has written but the reply is lost is not modelled.
    return forward(__func__, [&] { return inner_.PutMigrationSource(ctx, s); });
  }
  Result<std::optional<types::MigrationSource>> GetMigrationSource(
      const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetMigrationSource(ctx, name); });
  }
  Result<std::vector<types::MigrationSource>> ListMigrationSources(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListMigrationSources(ctx); });
  }
  Status DeleteMigrationSource(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteMigrationSource(ctx, name); });
  }
  Status PutMigration(const Context& ctx, const types::Migration& m) override {
    return forward(__func__, [&] { return inner_.PutMigration(ctx, m); });
  }
  Result<std::optional<types::Migration>> GetMigration(const Context& ctx,
                                                       const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetMigration(ctx, name); });
  }
  Result<std::vector<types::Migration>> ListMigrations(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListMigrations(ctx); });
  }
  Status DeleteMigration(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteMigration(ctx, name); });
  }
  Status PutEvacuation(const Context& ctx, const types::Evacuation& e) override {
    // A failed Put leaves the wrapped store's previous record in place, so a test can heal this
    // object and check what a later read finds.
    return forward(__func__, [&] { return inner_.PutEvacuation(ctx, e); });
  }
  Result<std::optional<types::Evacuation>> GetEvacuation(const Context& ctx,
                                                         const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetEvacuation(ctx, name); });
  }
  Result<std::vector<types::Evacuation>> ListEvacuations(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListEvacuations(ctx); });
  }
  Status DeleteEvacuation(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteEvacuation(ctx, name); });
  }
  Status PutRunbook(const Context& ctx, const types::Runbook& r) override {
    return forward(__func__, [&] { return inner_.PutRunbook(ctx, r); });
  }
  Result<std::optional<types::Runbook>> GetRunbook(const Context& ctx,
                                                   const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetRunbook(ctx, name); });
  }
  Result<std::vector<types::Runbook>> ListRunbooks(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListRunbooks(ctx); });
  }
  Status DeleteRunbook(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteRunbook(ctx, name); });
  }
  Status PutRunbookRun(const Context& ctx, const types::RunbookRun& run) override {
    // Names match whole, not by prefix: Fail("PutRunbook") does not touch PutRunbookRun, and the
    // two have separate counts.
    return forward(__func__, [&] { return inner_.PutRunbookRun(ctx, run); });
  }
  Result<std::optional<types::RunbookRun>> GetRunbookRun(const Context& ctx,
                                                         const std::string& id) override {
    return forward(__func__, [&] { return inner_.GetRunbookRun(ctx, id); });
  }
  Result<std::vector<types::RunbookRun>> ListRunbookRuns(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListRunbookRuns(ctx); });
  }
  Status DeleteRunbookRun(const Context& ctx, const std::string& id) override {
    return forward(__func__, [&] { return inner_.DeleteRunbookRun(ctx, id); });
  }
  Status PutSecret(const Context& ctx, const types::Secret& secret) override {
    // The injected error's text holds the operation's name and none of the arguments, so the
    // secret does not end up in it.
    return forward(__func__, [&] { return inner_.PutSecret(ctx, secret); });
  }
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override {
    return forward(__func__, [&] { return inner_.GetSecret(ctx, name); });
  }
  Result<std::vector<SecretView>> ListSecretViews(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListSecretViews(ctx); });
  }
  Status DeleteSecret(const Context& ctx, const std::string& name) override {
    return forward(__func__, [&] { return inner_.DeleteSecret(ctx, name); });
  }
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override {
    // A failure injected here leaves no job behind in the wrapped store, so a test can check that
    // the caller does not act as if one had been queued.
    return forward(__func__, [&] { return inner_.EnqueueJob(ctx, job); });
  }
  Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) override {
    return forward(__func__, [&] { return inner_.RecordJob(ctx, job); });
  }
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override {
    // All jobs and all states share this count. When the code under test changes a job's state
    // twice, FailOnCall("UpdateJobState", 2) lets the first change through and fails the second,
    // leaving the job in its first state.
    return forward(__func__, [&] { return inner_.UpdateJobState(ctx, id, state, message); });
  }
  Result<std::vector<types::Job>> ListJobs(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListJobs(ctx); });
  }
  Result<std::vector<types::Job>> ListJobsOfKindsSince(const Context& ctx,
                                                       const std::vector<std::string>& kinds,
                                                       Time since) override {
    return forward(__func__, [&] { return inner_.ListJobsOfKindsSince(ctx, kinds, since); });
  }
  Result<std::vector<types::Job>> ListPowerJobsSince(const Context& ctx, Time since) override {
    return forward(__func__, [&] { return inner_.ListPowerJobsSince(ctx, since); });
  }
  Result<std::vector<types::Job>> ListJobsSince(const Context& ctx, Time since) override {
    // The job listings differ in their filters but are independent here; code that switches from
    // one to another escapes a failure set on the old name.
    return forward(__func__, [&] { return inner_.ListJobsSince(ctx, since); });
  }
  Result<std::vector<types::Job>> ListUnfinishedJobs(const Context& ctx, const std::string& host,
                                                     const std::string& kind) override {
    return forward(__func__, [&] { return inner_.ListUnfinishedJobs(ctx, host, kind); });
  }
  Result<std::vector<types::Job>> ListPendingJobsByHost(const Context& ctx,
                                                        const std::string& host) override {
    return forward(__func__, [&] { return inner_.ListPendingJobsByHost(ctx, host); });
  }
  Result<std::vector<types::Job>> ListJobsInState(const Context& ctx,
                                                  const std::string& state) override {
    return forward(__func__, [&] { return inner_.ListJobsInState(ctx, state); });
  }
  Result<std::optional<types::Job>> GetJob(const Context& ctx, const std::string& id) override {
    return forward(__func__, [&] { return inner_.GetJob(ctx, id); });
  }
  Status PutUser(const Context& ctx, const types::User& user) override {
    return forward(__func__, [&] { return inner_.PutUser(ctx, user); });
  }
  Result<std::optional<types::User>> GetUser(const Context& ctx,
                                             const std::string& username) override {
    return forward(__func__, [&] { return inner_.GetUser(ctx, username); });
  }
  Result<std::vector<UserView>> ListUserViews(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListUserViews(ctx); });
  }
  Status DeleteUser(const Context& ctx, const std::string& username) override {
    return forward(__func__, [&] { return inner_.DeleteUser(ctx, username); });
  }
  Result<int64_t> CountUsers(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.CountUsers(ctx); });
  }
  Result<bool> CreateFirstUser(const Context& ctx, const types::User& user) override {
    // Before is useful here: a hook set on "CreateFirstUser" runs after the caller's earlier
    // CountUsers and before this call is forwarded, so it can add a user in that gap and show how
    // the caller handles a lost race.
    return forward(__func__, [&] { return inner_.CreateFirstUser(ctx, user); });
  }
  Status PutSession(const Context& ctx, const Session& session) override {
    return forward(__func__, [&] { return inner_.PutSession(ctx, session); });
  }
  Result<std::optional<Session>> GetSession(const Context& ctx,
                                            const std::string& tokenHash) override {
    return forward(__func__, [&] { return inner_.GetSession(ctx, tokenHash); });
  }
  Status DeleteSession(const Context& ctx, const std::string& tokenHash) override {
    return forward(__func__, [&] { return inner_.DeleteSession(ctx, tokenHash); });
  }
  Status DeleteSessionsForUser(const Context& ctx, const std::string& username) override {
    return forward(__func__, [&] { return inner_.DeleteSessionsForUser(ctx, username); });
  }
  Status DeleteExpiredSessions(const Context& ctx, Time before) override {
    // The cut-off is passed through unchanged. Now is forwarded too, so a caller that derives the
    // cut-off from this store's clock gets the wrapped store's time.
    return forward(__func__, [&] { return inner_.DeleteExpiredSessions(ctx, before); });
  }
  Result<std::string> GetSetting(const Context& ctx, const std::string& key) override {
    // The result is a plain string with no optional around it, so the error is what separates an
    // injected failure from whatever the wrapped store answers for a key.
    return forward(__func__, [&] { return inner_.GetSetting(ctx, key); });
  }
  Status PutSetting(const Context& ctx, const std::string& key, const std::string& value) override {
    return forward(__func__, [&] { return inner_.PutSetting(ctx, key, value); });
  }
  Status AppendEvent(const Context& ctx, const Event& event) override {
    // Failing this name alone lets the main operation succeed while its event is refused, which
    // shows whether the caller treats the event as essential.
    return forward(__func__, [&] { return inner_.AppendEvent(ctx, event); });
  }
  Result<std::vector<Event>> ListEvents(const Context& ctx, int limit) override {
    return forward(__func__, [&] { return inner_.ListEvents(ctx, limit); });
  }
  Result<bool> UpsertAlarm(const Context& ctx, const Alarm& alarm) override {
    return forward(__func__, [&] { return inner_.UpsertAlarm(ctx, alarm); });
  }
  Result<std::vector<Alarm>> ListAlarms(const Context& ctx) override {
    return forward(__func__, [&] { return inner_.ListAlarms(ctx); });
  }
  Result<bool> ClearAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName) override {
    // Here too the bool stays the wrapped store's own answer; an injected failure carries no bool
    // at all.
    return forward(__func__, [&] { return inner_.ClearAlarm(ctx, rule, objectName); });
  }
  Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName, const std::string& by) override {
    return forward(__func__, [&] { return inner_.AcknowledgeAlarm(ctx, rule, objectName, by); });
  }
  Status AppendMetric(const Context& ctx, const std::string& objectType,
                      const std::string& objectName, const MetricSample& sample) override {
    // Samples of all objects share one count. If a caller appends two samples for each of two
    // objects in turn, FailOnCall("AppendMetric", 3) refuses the first sample of the second
    // object.
    return forward(__func__,
                   [&] { return inner_.AppendMetric(ctx, objectType, objectName, sample); });
  }
  Result<std::vector<MetricSample>> ListMetrics(const Context& ctx, const std::string& objectType,
                                                const std::string& objectName,
                                                Time since) override {
    return forward(__func__,
                   [&] { return inner_.ListMetrics(ctx, objectType, objectName, since); });
  }
  Result<std::vector<SpecHistory>> ListSpecHistory(const Context& ctx,
                                                   const std::string& objectType,
                                                   const std::string& objectName,
                                                   int limit) override {
    return forward(__func__,
                   [&] { return inner_.ListSpecHistory(ctx, objectType, objectName, limit); });
  }

 private:
  // The record kept for one name, made when the name is first called, given to FailOnCall or given
  // to Before. It is not removed again, so its count lasts as long as the store object.
  struct Op {
    // Raised before it is compared with failAt, so the first call has number 1.
    int64_t calls = 0;
    std::set<int64_t> failAt;  // call numbers that fail
    std::function<void()> before;
  };

  // Counts a step inside an operation (no hook runs there); true when it
  // is to fail.
  bool counts(std::string_view name) {
    // The mutex is not recursive, so this must not be called with mu_ held.
    std::lock_guard lock(mu_);
    auto& op = ops_[std::string(name)];
    ++op.calls;
    // erase both tests for this call number and uses it up. It stands on its own line because
    // inside the || below it could be skipped, leaving a stale number in the set.
    const bool nth = op.failAt.erase(op.calls) > 0;
    return all_ || failing_.contains(name) || nth;
  }

  // Counts the call, runs a pending hook outside the lock, then fails or
  // forwards.
  template <class Call>
  auto forward(std::string_view name, Call&& call) -> decltype(call()) {
    bool fails = false;
    std::function<void()> hook;
    {
      // The lock covers the count and the decision only. Hooks and the wrapped store run without
      // it, so concurrent calls do not wait for each other here, and calls may reach the wrapped
      // store in another order than their numbers.
      std::lock_guard lock(mu_);
      auto& op = ops_[std::string(name)];
      ++op.calls;
      const bool nth = op.failAt.erase(op.calls) > 0;
      // The decision is fixed before the hook runs: a hook that calls Fail or Heal for this
      // operation changes later calls, not the current one.
      fails = all_ || failing_.contains(name) || nth;
      // Taking the hook out under the lock is what makes it run once, even when two threads enter
      // together or the hook calls the same operation again.
      hook = std::exchange(op.before, nullptr);
    }
    // Holding mu_ here would deadlock as soon as the hook used this store. A hook on PutVM that
    // itself calls PutVM is fine: the outer call has number 1, the nested one number 2, and the
    // nested write reaches the wrapped store first.
    if (hook) hook();
    if (fails) {
      // Qualified because the member function Fail hides the namespace's function of that name
      // inside this class.
      return wendrel::Fail("injected failure of " + std::string(name), ErrorKind::Unavailable);
    }
    return call();
  }

  Store& inner_;
  // Mutable so that the const method Calls can lock it. It guards the three members below.
  mutable std::mutex mu_;
  // The std::less<> comparator lets contains and find take a string_view without building a
  // string; operator[] on ops_ still needs a real std::string key.
  std::set<std::string, std::less<>> failing_;
  std::map<std::string, Op, std::less<>> ops_;
  // Kept apart from failing_, so Heal has to reset both.
  bool all_ = false;
};

}  // namespace wendrel::store::testing
