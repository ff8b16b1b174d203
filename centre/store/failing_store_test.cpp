// The test double's own behaviour: what it fails, counts and runs, and that
// each operation reaches the same operation of the wrapped store.
#include "centre/store/failing_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/memory_store.h"

namespace wendrel::store {
namespace {

using testing::FailingStore;

const Time kT0 = Time::FromUnix(1714557600);

// A clock that moves one second on each reading, so records written one
// after another are ordered by time rather than by their random IDs. Two
// stores given the same calls read the same times.
Memory::Clock Ticking() {
  return [n = std::make_shared<std::atomic<int64_t>>(0)] {
    return kT0.Add(std::chrono::seconds((*n)++));
  };
}

types::VM NamedVM(const std::string& name) {
  types::VM vm;
  vm.meta.name = name;
  vm.spec.placement.hostName = "hv1";
  vm.spec.placement.clusterName = "c1";
  return vm;
}

// A handful of operations of different shapes, each called with a number
// that keeps the records of repeated calls apart.
struct OpCase {
  std::string op;
  std::function<bool(Store&, const Context&, int)> call;  // true when it succeeded
};

std::vector<OpCase> Handful() {
  return {
      {"PutVM", [](Store& s, const Context& ctx,
                   int i) { return s.PutVM(ctx, NamedVM("vm" + std::to_string(i))).has_value(); }},
      {"GetCluster",
       [](Store& s, const Context& ctx, int) { return s.GetCluster(ctx, "c1").has_value(); }},
      {"ListHosts", [](Store& s, const Context& ctx, int) { return s.ListHosts(ctx).has_value(); }},
      {"UpdateJobState",
       [](Store& s, const Context& ctx, int i) {
         return s.UpdateJobState(ctx, "j" + std::to_string(i), "Running", "").has_value();
       }},
      {"CreateFirstUser",
       [](Store& s, const Context& ctx, int i) {
         return s.CreateFirstUser(ctx, {.username = "u" + std::to_string(i), .role = "admin"})
             .has_value();
       }},
      {"GetJob", [](Store& s, const Context& ctx, int) { return s.GetJob(ctx, "j1").has_value(); }},
  };
}

// The double under test wraps a second one that only counts, so every test
// sees what reached the wrapped store.
struct Stack {
  Memory mem{Ticking()};
  FailingStore probe{mem};
  FailingStore store{probe};
  Context ctx;
};

TEST(FailingStore, FailOnCallFailsOnlyTheNthCallFromNow) {
  for (const OpCase& c : Handful()) {
    for (int n : {1, 2, 3}) {
      SCOPED_TRACE(c.op + " n=" + std::to_string(n));
      Stack s;
      // Calls made before FailOnCall do not count towards n.
      ASSERT_TRUE(c.call(s.store, s.ctx, 100));
      ASSERT_TRUE(c.call(s.store, s.ctx, 101));
      s.store.FailOnCall(c.op, n);
      std::vector<bool> ok;
      for (int i = 1; i <= 4; ++i) ok.push_back(c.call(s.store, s.ctx, i));
      for (int i = 1; i <= 4; ++i) EXPECT_EQ(ok[i - 1], i != n) << "call " << i;
      // The failed call never reached the wrapped store.
      EXPECT_EQ(s.probe.Calls(c.op), 2 + 4 - 1);
      EXPECT_EQ(s.store.Calls(c.op), 2 + 4);
    }
  }
}

TEST(FailingStore, FailOnCallOfAnotherOperationLeavesThisOneAlone) {
  Stack s;
  s.store.FailOnCall("PutCluster", 1);
  EXPECT_TRUE(s.store.PutVM(s.ctx, NamedVM("a")).has_value());
  EXPECT_TRUE(s.store.PutVM(s.ctx, NamedVM("b")).has_value());
  EXPECT_FALSE(s.store.PutCluster(s.ctx, {}).has_value());
  // A failure set up and healed before its call never fires.
  s.store.FailOnCall("PutVM", 1);
  s.store.Heal();
  EXPECT_TRUE(s.store.PutVM(s.ctx, NamedVM("c")).has_value());
}

TEST(FailingStore, BeforeRunsOnceInsideTheNextCallAheadOfTheForward) {
  for (const OpCase& c : Handful()) {
    SCOPED_TRACE(c.op);
    Stack s;
    ASSERT_TRUE(c.call(s.store, s.ctx, 1));
    int runs = 0;
    int64_t seenByDouble = -1;
    int64_t seenByWrapped = -1;
    s.store.Before(c.op, [&] {
      ++runs;
      seenByDouble = s.store.Calls(c.op);
      seenByWrapped = s.probe.Calls(c.op);
      // The hook may call the double itself, even the same operation.
      EXPECT_TRUE(c.call(s.store, s.ctx, 99));
    });
    EXPECT_EQ(runs, 0);  // setting it runs nothing
    ASSERT_TRUE(c.call(s.store, s.ctx, 2));
    ASSERT_TRUE(c.call(s.store, s.ctx, 3));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seenByDouble, 2);   // inside the second call: already counted
    EXPECT_EQ(seenByWrapped, 1);  // not yet forwarded
    EXPECT_EQ(s.probe.Calls(c.op), 4);
  }
}

TEST(FailingStore, BeforeSeesItsWriteInTheCallItPrecedes) {
  // "A concurrent writer between a read and the write that follows it":
  // the hooked read must see what the hook wrote.
  Stack s;
  s.store.Before("ListHosts", [&] {
    ASSERT_TRUE(s.store.RegisterHost(s.ctx, "late", "late.example", {}).has_value());
  });
  auto hosts = s.store.ListHosts(s.ctx);
  ASSERT_TRUE(hosts.has_value());
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].name, "late");
}

TEST(FailingStore, BeforeRunsEvenWhenTheCallFails) {
  Stack s;
  bool ran = false;
  s.store.Fail("GetVM");
  s.store.Before("GetVM", [&] { ran = true; });
  auto vm = s.store.GetVM(s.ctx, "x");
  ASSERT_FALSE(vm.has_value());
  EXPECT_TRUE(vm.error().Is(ErrorKind::Unavailable));
  EXPECT_EQ(vm.error().message(), "injected failure of GetVM");
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.probe.Calls("GetVM"), 0);
}

// An atomic update fails either before fn runs (its read) or after fn
// asked to write (its write, storing nothing), so that callers can word each.
TEST(FailingStore, UpdateVMTemplateFailsItsReadOrItsWrite) {
  Stack s;
  ASSERT_TRUE(s.store.PutVMTemplate(s.ctx, types::VMTemplate{.name = "t1"}));
  int runs = 0;
  auto bump = [&](types::VMTemplate& t) {
    ++runs;
    ++t.processorCount;
    return true;
  };
  auto stored = [&] {
    return s.probe.GetVMTemplate(s.ctx, "t1").value().value_or(types::VMTemplate{}).processorCount;
  };

  s.store.Fail("UpdateVMTemplate");
  auto read = s.store.UpdateVMTemplate(s.ctx, "t1", bump);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "injected failure of UpdateVMTemplate");
  EXPECT_EQ(runs, 0);
  s.store.Heal();

  s.store.FailOnCall("UpdateVMTemplate:write", 1);
  auto write = s.store.UpdateVMTemplate(s.ctx, "t1", bump);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "injected failure of UpdateVMTemplate:write");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stored(), 0);

  // An update that writes nothing has no write to fail.
  s.store.Fail("UpdateVMTemplate:write");
  auto declined = s.store.UpdateVMTemplate(s.ctx, "t1", [](types::VMTemplate&) { return false; });
  EXPECT_TRUE(declined.has_value());
  s.store.Heal();
  ASSERT_TRUE(s.store.UpdateVMTemplate(s.ctx, "t1", bump).has_value());
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(s.store.Calls("UpdateVMTemplate"), 4);
  EXPECT_EQ(s.store.Calls("UpdateVMTemplate:write"), 2);
}

TEST(FailingStore, CallsCountsEveryCallOfItsOperationOnly) {
  for (const OpCase& c : Handful()) {
    SCOPED_TRACE(c.op);
    Stack s;
    EXPECT_EQ(s.store.Calls(c.op), 0);
    ASSERT_TRUE(c.call(s.store, s.ctx, 1));
    s.store.Fail(c.op);
    EXPECT_FALSE(c.call(s.store, s.ctx, 2));
    s.store.Heal();
    ASSERT_TRUE(c.call(s.store, s.ctx, 3));
    EXPECT_EQ(s.store.Calls(c.op), 3);  // the failed call counts too
    EXPECT_EQ(s.probe.Calls(c.op), 2);
    for (const OpCase& other : Handful()) {
      if (other.op != c.op) {
        EXPECT_EQ(s.store.Calls(other.op), 0) << other.op;
      }
    }
  }
}

TEST(FailingStore, FailAllFailsEveryOperationUntilHealed) {
  Stack s;
  s.store.FailAll();
  for (const OpCase& c : Handful()) EXPECT_FALSE(c.call(s.store, s.ctx, 1)) << c.op;
  s.store.Heal();
  for (const OpCase& c : Handful()) EXPECT_TRUE(c.call(s.store, s.ctx, 1)) << c.op;
  for (const OpCase& c : Handful()) EXPECT_EQ(s.probe.Calls(c.op), 1) << c.op;
}

// --- Every operation reaches the same operation of the wrapped store ------

// What an operation returned, comparable between two stores: generated IDs
// and UIDs differ between stores and are left out.
std::string Blank(std::string text) {
  static const std::regex ids(R"re("(uid|id)":"[0-9a-f]*")re");
  return std::regex_replace(text, ids, "\"$1\":\"\"");
}
template <class T>
std::string Show(const T& v) {
  return Blank(json::Encode(v));
}
std::string Show(const Registration& r) { return "known=" + std::to_string(r.known); }
std::string Show(const std::vector<HostIdentity>& ids) {
  std::string out;
  for (const auto& i : ids) out += i.name + "/" + i.fqdn + "/" + i.desiredFQDN + ";";
  return out;
}
std::string Show(const std::optional<Session>& s) {
  return s ? s->tokenHash + "/" + s->username + "/" + s->role + "/" + json::Encode(s->expires)
           : "none";
}
template <class T>
std::string Show(const Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return Show(*r);
  }
}

struct Forward {
  std::string op;
  std::function<std::string(Store&, const Context&)> call;
};

// One table line: the operation's name and a call of it with the given
// arguments, copied into the line.
// clang-format off
#define FORWARD(op, ...) \
  Forward{#op, [=](Store& s, const Context& ctx) { \
    return Show(s.op(ctx __VA_OPT__(, ) __VA_ARGS__)); }}
// clang-format on

std::vector<Forward> EveryOperation() {
  types::Host host;
  host.meta.name = "hv1";
  host.spec.fqdn = "hv1.example";
  types::HostStatus hostStatus;
  hostStatus.phase = "Ready";
  types::Cluster cluster;
  cluster.meta.name = "c1";
  types::ClusterStatus clusterStatus;
  clusterStatus.phase = "Ready";
  types::VMStatus vmStatus;
  vmStatus.phase = "Running";
  const types::Dvport port{.name = "dp1", .clusterName = "c1", .switchName = "sw", .vlanId = 7};
  const types::VMFolder folder{.name = "f1", .clusterName = "c1"};
  types::VMTemplate tmpl;
  tmpl.name = "t1";
  const std::function<bool(types::VMTemplate&)> bump = [](types::VMTemplate& t) {
    ++t.processorCount;
    return true;
  };
  types::ClusterBlueprint blueprint;
  blueprint.name = "b1";
  types::ClusterUpdateRun update;
  update.id = "run1";
  update.clusterName = "c1";
  types::MigrationSource source;
  source.meta.name = "src1";
  types::Migration migration;
  migration.meta.name = "m1";
  types::Evacuation evacuation;
  evacuation.meta.name = "e1";
  types::Runbook runbook;
  runbook.meta.name = "rb1";
  types::RunbookRun run;
  run.id = "rr1";
  run.runbookName = "rb1";
  const types::Secret secret{.name = "s1", .type = "Generic", .data = {{"k", "v"}}};
  const types::Job job{.hostName = "hv1", .kind = "RebootHost", .state = "Succeeded"};
  const types::User user{.username = "ann", .role = "admin"};
  const Session session{.tokenHash = "ab", .username = "ann", .role = "admin", .expires = kT0};
  const Event event{.severity = "info", .kind = "k", .objectName = "hv1", .message = "m"};
  const Alarm alarm{.rule = "r", .severity = "warn", .objectName = "hv1", .message = "m"};
  const MetricSample sample{.time = kT0, .cpuPercent = 5};
  const Time before = kT0.Add(-std::chrono::hours(1));

  return {
      FORWARD(RegisterHost, "hv1", "hv1.reg", types::HostInventory{}),
      FORWARD(PutDesiredHost, host),
      FORWARD(GetDesiredHost, "hv1"),
      FORWARD(PutStatus, "hv1", hostStatus),
      FORWARD(GetStatus, "hv1"),
      FORWARD(GetHost, "hv1"),
      FORWARD(ListHosts),
      FORWARD(ListHostIdentities),
      FORWARD(FindHostIdentities, std::vector<std::string>{"HV1", "hv2"}),
      FORWARD(PutCluster, cluster),
      FORWARD(PutClusterStatus, "c1", clusterStatus),
      FORWARD(GetCluster, "c1"),
      FORWARD(ListClusters),
      FORWARD(ListClustersWithoutStatus),
      FORWARD(ClusterOfMember, "HV1"),
      FORWARD(PutVM, NamedVM("vm1")),
      FORWARD(PutVMStatus, "vm1", vmStatus),
      FORWARD(GetVM, "vm1"),
      FORWARD(ListVMs),
      FORWARD(ListVMsByHost, "hv1"),
      FORWARD(ListVMNamesByCluster, "c1"),
      FORWARD(GetVMs, std::vector<std::string>{"vm1", "vm2"}),
      FORWARD(ListVMsWithoutScreens),
      FORWARD(PutSite, types::Site{.name = "site1"}),
      FORWARD(GetSite, "site1"),
      FORWARD(ListSites),
      FORWARD(PutDvport, port),
      FORWARD(GetDvport, port, "DP1"),
      FORWARD(ListDvports),
      FORWARD(PutVMFolder, folder),
      FORWARD(ListVMFolders),
      FORWARD(PutVMTemplate, tmpl),
      FORWARD(GetVMTemplate, "t1"),
      FORWARD(ListVMTemplates),
      FORWARD(CreateVMTemplate, types::VMTemplate{.name = "t1"}),
      FORWARD(UpdateVMTemplate, "t1", bump),
      FORWARD(PutClusterBlueprint, blueprint),
      FORWARD(GetClusterBlueprint, "b1"),
      FORWARD(ListClusterBlueprints),
      FORWARD(PutClusterUpdateRun, update),
      FORWARD(GetClusterUpdateRun, "run1"),
      FORWARD(ListClusterUpdateRuns),
      FORWARD(PutMigrationSource, source),
      FORWARD(GetMigrationSource, "src1"),
      FORWARD(ListMigrationSources),
      FORWARD(PutMigration, migration),
      FORWARD(GetMigration, "m1"),
      FORWARD(ListMigrations),
      FORWARD(PutEvacuation, evacuation),
      FORWARD(GetEvacuation, "e1"),
      FORWARD(ListEvacuations),
      FORWARD(PutRunbook, runbook),
      FORWARD(GetRunbook, "rb1"),
      FORWARD(ListRunbooks),
      FORWARD(PutRunbookRun, run),
      FORWARD(GetRunbookRun, "rr1"),
      FORWARD(ListRunbookRuns),
      FORWARD(PutSecret, secret),
      FORWARD(GetSecret, "s1"),
      FORWARD(ListSecretViews),
      FORWARD(EnqueueJob, types::Job{.hostName = "hv1", .kind = "InstallRole"}),
      FORWARD(RecordJob, job),
      FORWARD(UpdateJobState, "none", "Running", "m"),
      FORWARD(ListJobs),
      FORWARD(ListJobsSince, before),
      FORWARD(ListPowerJobsSince, before),
      FORWARD(ListJobsOfKindsSince, std::vector<std::string>{"RebootHost"}, before),
      FORWARD(ListPendingJobsByHost, "HV1"),
      FORWARD(ListUnfinishedJobs, "HV1", "InstallRole"),
      FORWARD(ListJobsInState, "Running"),
      FORWARD(GetJob, "none"),
      FORWARD(CreateFirstUser, user),
      FORWARD(PutUser, types::User{.username = "bob", .role = "reader"}),
      FORWARD(GetUser, "ann"),
      FORWARD(ListUserViews),
      FORWARD(CountUsers),
      FORWARD(PutSession, session),
      FORWARD(GetSession, "ab"),
      FORWARD(PutSetting, "k", "v"),
      FORWARD(GetSetting, "k"),
      FORWARD(AppendEvent, event),
      FORWARD(ListEvents, 10),
      FORWARD(UpsertAlarm, alarm),
      FORWARD(AcknowledgeAlarm, "r", "hv1", "ann"),
      FORWARD(ListAlarms),
      FORWARD(ClearAlarm, "r", "hv1"),
      FORWARD(AppendMetric, "host", "hv1", sample),
      FORWARD(ListMetrics, "host", "hv1", before),
      FORWARD(ListSpecHistory, "vm", "vm1", 10),
      // The deletes last, so that every read above finds its record.
      FORWARD(DeleteExpiredSessions, kT0.Add(std::chrono::hours(1))),
      FORWARD(DeleteSession, "ab"),
      FORWARD(DeleteSessionsForUser, "ann"),
      FORWARD(DeleteUser, "bob"),
      FORWARD(DeleteSecret, "s1"),
      FORWARD(DeleteRunbookRun, "rr1"),
      FORWARD(DeleteRunbook, "rb1"),
      FORWARD(DeleteEvacuation, "e1"),
      FORWARD(DeleteMigration, "m1"),
      FORWARD(DeleteMigrationSource, "src1"),
      FORWARD(DeleteClusterBlueprint, "b1"),
      FORWARD(DeleteVMTemplate, "t1"),
      FORWARD(DeleteVMFolder, folder),
      FORWARD(DeleteDvport, port, "dp1"),
      FORWARD(DeleteSite, "site1"),
      FORWARD(DeleteVM, "vm1"),
      FORWARD(DeleteCluster, "c1"),
      FORWARD(DeleteHost, "hv1"),
  };
}

#undef FORWARD

TEST(FailingStore, EveryOperationAnswersAsTheWrappedStore) {
  // The same calls in the same order on a store reached through the double
  // and on a plain one, both starting empty on like clocks: each answer
  // must match, and each call must reach the wrapped store exactly once,
  // under its own name.
  Stack through;
  Memory direct(Ticking());
  const std::vector<Forward> ops = EveryOperation();
  int64_t reached = 0;
  for (const Forward& f : ops) {
    SCOPED_TRACE(f.op);
    EXPECT_EQ(f.call(through.store, through.ctx), f.call(direct, through.ctx));
    EXPECT_EQ(through.probe.Calls(f.op), 1);
    ++reached;
    int64_t total = 0;
    for (const Forward& g : ops) total += through.probe.Calls(g.op);
    EXPECT_EQ(total, reached) << "a call reached the wrapped store under another name";
  }
  EXPECT_EQ(through.store.Kind(), direct.Kind());
  // Both clocks have been read as often: the double reads the wrapped one.
  EXPECT_EQ(through.store.Now(), direct.Now());
  EXPECT_EQ(through.store.Now(), direct.Now());
}

}  // namespace
}  // namespace wendrel::store
