// The in-memory store's own behaviour: its retention bounds and the points
// where it differs from the PostgreSQL store. What both stores share is in
// the StoreContract suite.
#include "centre/store/memory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/types/enums.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/store/versioning.h"

namespace wendrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A store clock the test sets by hand.
class TestClock {
 public:
  // The time sits behind a shared_ptr, so a copy of the clock, or a function already handed out by
  // Fn, sees each later Set or Advance.
  explicit TestClock(Time start) : now_(std::make_shared<Time>(start)) {}
  Time Now() const { return *now_; }
  void Set(Time t) { *now_ = t; }
  Time Advance(Duration d) { return *now_ = now_->Add(d); }
  // The closure captures the shared_ptr, not the time. A store built from it therefore follows the
  // test's clock and can outlive this object.
  Memory::Clock Fn() const {
    return [now = now_] { return *now; };
  }

 private:
  std::shared_ptr<Time> now_;
};

const Time kStart = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

class MemoryStore : public ::testing::Test {
 protected:
  // Declared before mem because members are initialised in declaration order and mem's initialiser
  // calls clock.Fn().
  TestClock clock{kStart};
  Memory mem{clock.Fn()};
  Context ctx;

  // Unwraps a result and moves the value out, so callers get their own object and can chain on it.
  // EXPECT is used because ASSERT expands to a bare return, which does not compile in a function
  // returning a value.
  template <class R>
  static auto must(R r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    return std::move(*r);
  }
  // A failed ASSERT here returns from ok alone. The calling test is marked failed but runs on to
  // its next line.
  static void ok(const Status& s) { ASSERT_TRUE(s.has_value()) << s.error().message(); }
};

types::Host host(std::string name, std::string computerName = "") {
  types::Host h;
  h.meta.name = std::move(name);
  h.spec.computerName = std::move(computerName);
  return h;
}

// An empty onHost with an empty onCluster makes an unplaced VM; both may also be set together.
types::VM vm(std::string name, std::string onHost, std::string onCluster = "") {
  types::VM v;
  v.meta.name = std::move(name);
  v.spec.placement.hostName = std::move(onHost);
  v.spec.placement.clusterName = std::move(onCluster);
  return v;
}

// Picks the naming member at compile time, trying meta.name, then username, then name. VMs and
// migrations take the first branch, user views the second, ports and folders the last. The input
// order is kept, so the result also shows how the store sorted.
template <class T>
std::vector<std::string> names(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) {
    if constexpr (requires { x.meta.name; })
      out.push_back(x.meta.name);
    else if constexpr (requires { x.username; })
      out.push_back(x.username);
    else
      out.push_back(x.name);
  }
  return out;
}

TEST_F(MemoryStore, Kind) { EXPECT_EQ(mem.Kind(), "in-memory (not persisted)"); }

// --- Spec history ----------------------------------------------------------

std::vector<int64_t> generations(const std::vector<SpecHistory>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.generation);
  return out;
}

// Both ends are included: countDown(3, 1) gives 3, 2, 1. A from below to gives an empty list.
std::vector<int64_t> countDown(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t g = from; g >= to; --g) out.push_back(g);
  return out;
}

TEST_F(MemoryStore, HistoryKeepsTheLast50Rows) {
  // Each pass writes a different computerName, so each is a real spec change and the generation
  // equals i. The 51st write is one past the bound and pushes out generation 1.
  for (int i = 1; i <= 51; ++i) {
    clock.Advance(std::chrono::seconds(1));
    auto put = must(mem.PutDesiredHost(ctx, host("h1", "pc" + std::to_string(i))));
    ASSERT_EQ(put.meta.generation, i);
  }
  struct Case {
    int limit;
    std::vector<int64_t> want;
  };
  // A limit of 0, a negative one and one above the bound all return the 50 kept rows, 51 down to
  // 2. Smaller limits cut from the old end: 5 gives 51 to 47.
  const Case cases[] = {
      {0, countDown(51, 2)},  {-1, countDown(51, 2)},  {5, countDown(51, 47)},
      {50, countDown(51, 2)}, {100, countDown(51, 2)}, {1, {51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto rows = must(mem.ListSpecHistory(ctx, "host", "h1", c.limit));
    EXPECT_EQ(generations(rows), c.want);
  }
  // The newest row is the last write, byte for byte as the desired spec encodes.
  auto rows = must(mem.ListSpecHistory(ctx, "host", "h1", 1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].spec.text, json::Encode(host("h1", "pc51").spec));
  // The clock has not moved since the last write, so its present is still that write's time.
  EXPECT_EQ(rows[0].changedAt, clock.Now());
  EXPECT_EQ(rows[0].objectName, "h1");
}

TEST_F(MemoryStore, HistoryRetentionIsPerIncarnation) {
  // Fills the history to its bound, so that old rows leaking into the next incarnation, or
  // crowding out its rows, would show.
  for (int i = 1; i <= 50; ++i) must(mem.PutVM(ctx, vm("v", "h" + std::to_string(i))));
  ok(mem.DeleteVM(ctx, "v"));
  // The deleted incarnation's 50 rows stay readable while no VM "v" exists.
  EXPECT_EQ(must(mem.ListSpecHistory(ctx, "vm", "v", 0)).size(), 50u);

  // The new "v" starts again at generation 1. Its list is 3, 2, 1 with none of the 50 earlier
  // rows, although the limit of 0 asks for all.
  for (int i = 1; i <= 3; ++i) must(mem.PutVM(ctx, vm("v", "x" + std::to_string(i))));
  EXPECT_EQ(generations(must(mem.ListSpecHistory(ctx, "vm", "v", 0))), countDown(3, 1));
  // Other kinds of the same name have histories of their own.
  EXPECT_THAT(must(mem.ListSpecHistory(ctx, "host", "v", 0)), IsEmpty());

  // A host record re-created by a registration is a new incarnation with no
  // desired write yet: none of the old rows are its own.
  must(mem.PutDesiredHost(ctx, host("h", "a")));
  must(mem.PutDesiredHost(ctx, host("h", "b")));
  ok(mem.DeleteHost(ctx, "h"));
  EXPECT_EQ(must(mem.ListSpecHistory(ctx, "host", "h", 0)).size(), 2u);
  must(mem.RegisterHost(ctx, "h", "", {}));
  EXPECT_THAT(must(mem.ListSpecHistory(ctx, "host", "h", 0)), IsEmpty());
}

// --- Hosts, clusters, VMs --------------------------------------------------

TEST_F(MemoryStore, HostNamesAreExactKeys) {
  auto reg = must(mem.RegisterHost(ctx, "node1", "node1.example.test", {}));
  auto put = must(mem.PutDesiredHost(ctx, host("Node1")));
  EXPECT_NE(reg.uid, put.meta.uid);
  EXPECT_EQ(put.meta.name, "Node1");
  // The order is by bytes: "N" (0x4E) sorts before "n" (0x6E).
  EXPECT_THAT(names(must(mem.ListHosts(ctx))), ElementsAre("Node1", "node1"));
  // Registering under yet another letter case makes a third record.
  auto again = must(mem.RegisterHost(ctx, "NODE1", "", {}));
  // known is false because neither existing record has exactly this spelling.
  EXPECT_FALSE(again.known);
  EXPECT_EQ(must(mem.ListHosts(ctx)).size(), 3u);
}

TEST_F(MemoryStore, OnlineFollowsTheStoreClockNotTheSystemClock) {
  // The store clock far behind the system clock: a report it stamps just
  // now is fresh on it, however old by the system clock.
  ok(mem.PutStatus(ctx, "current", {}));
  // A report ten minutes before the store clock's present is too old.
  clock.Set(kStart.Add(-std::chrono::minutes(10)));
  // PutStatus takes no time argument and stamps the report from the store clock, so the clock is
  // moved back for this one write and then restored.
  ok(mem.PutStatus(ctx, "behind", {}));
  clock.Set(kStart);
  // Registered only: never online however fresh.
  must(mem.RegisterHost(ctx, "registered", "r.example.test", {}));

  auto views = must(mem.ListHosts(ctx));
  ASSERT_EQ(views.size(), 3u);
  // The list is sorted by name, not by order of writing, which fixes the indexes used here.
  EXPECT_FALSE(views[0].online);  // behind
  EXPECT_TRUE(views[1].online);   // current
  EXPECT_FALSE(views[2].online);  // registered
  EXPECT_EQ(views[2].fqdn, "r.example.test");
  EXPECT_FALSE(views[2].hasStatus);
  // Registering alone counts as contact, even though no status has been reported.
  EXPECT_FALSE(views[2].lastContact.IsZero());
}

TEST_F(MemoryStore, ListVMsByHostMatchesThePlacementHostExactly) {
  must(mem.PutVM(ctx, vm("a", "h1")));
  must(mem.PutVM(ctx, vm("b", "H1")));
  must(mem.PutVM(ctx, vm("c", "", "c1")));
  must(mem.PutVM(ctx, vm("d", "")));
  must(mem.PutVM(ctx, vm("e", "h1", "c1")));
  // The trailing space makes this a different host, so "f" must not turn up under "h1".
  must(mem.PutVM(ctx, vm("f", "h1 ")));
  // "a" gets a stored status so that the empty phase checked below shows the list leaving the
  // status out, not a status that was never there.
  types::VMStatus st;
  st.phase = "Running";
  ok(mem.PutVMStatus(ctx, "a", st));

  struct Case {
    const char* host;
    std::vector<std::string> want;
  };
  // "e" names both a host and a cluster and is listed under its host. "h1" and "H1" stay apart
  // because letter case counts.
  const Case cases[] = {
      {"h1", {"a", "e"}},
      {"H1", {"b"}},
      {"", {"c", "d"}},  // no host named: cluster-placed and unplaced alike
      {"h2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = must(mem.ListVMsByHost(ctx, c.host));
    EXPECT_THAT(names(got), ElementsAreArray(c.want));
    for (const auto& v : got) EXPECT_EQ(v.status.phase, "") << "status is left empty";
  }
  // GetVM does carry the status.
  EXPECT_EQ(must(mem.GetVM(ctx, "a"))->status.phase, "Running");

  // A VM moved to another host, or deleted, leaves its old host's list.
  must(mem.PutVM(ctx, vm("a", "h2")));
  // "c" had no host and was listed under the empty name. Naming one must take it out of that list
  // too, leaving only "d" there.
  must(mem.PutVM(ctx, vm("c", "h2")));
  ok(mem.DeleteVM(ctx, "e"));
  // Deleting a VM that does not exist succeeds and changes nothing.
  ok(mem.DeleteVM(ctx, "missing"));
  EXPECT_THAT(names(must(mem.ListVMsByHost(ctx, "h1"))), IsEmpty());
  EXPECT_THAT(names(must(mem.ListVMsByHost(ctx, "h2"))), ElementsAre("a", "c"));
  EXPECT_THAT(names(must(mem.ListVMsByHost(ctx, ""))), ElementsAre("d"));
  // A labels-only write keeps the VM where it was.
  types::VM relabel = vm("a", "h2");
  // The placement equals the one last written, so "a" must neither drop out of the h2 list nor
  // appear in it twice.
  relabel.meta.labels = std::map<std::string, std::string>{{"tier", "web"}};
  must(mem.PutVM(ctx, relabel));
  EXPECT_THAT(names(must(mem.ListVMsByHost(ctx, "h2"))), ElementsAre("a", "c"));
}

// --- Ports and folders -----------------------------------------------------

types::Dvport port(std::string name, std::string cluster, std::string host, int64_t vlan = 0) {
  return types::Dvport{.name = std::move(name),
                       .clusterName = std::move(cluster),
                       .hostName = std::move(host),
                       .switchName = "sw",
                       .vlanId = vlan,
                       .description = ""};
}

TEST_F(MemoryStore, DvportCaseVariantReplacesAndItsLetterCaseWins) {
  ok(mem.PutDvport(ctx, port("Trunk", "c1", "", 10)));
  // Same scope, name differing only in case: the second write replaces the whole record, so both
  // the spelling and the VLAN come from it.
  ok(mem.PutDvport(ctx, port("trunk", "c1", "", 20)));
  auto list = must(mem.ListDvports(ctx));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "trunk");
  EXPECT_EQ(list[0].vlanId, 20);

  // The scope is passed as a port whose own name is left empty; the name to find is the separate
  // argument.
  auto got = must(mem.GetDvport(ctx, port("", "c1", ""), "TRUNK"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "trunk");  // the stored name, not the one asked
  EXPECT_EQ(got->vlanId, 20);

  // Only the scope's two names are read; the scope must match exactly.
  types::Dvport scope = port("ignored", "c1", "");
  scope.switchName = "other";
  scope.vlanId = 99;
  EXPECT_TRUE(must(mem.GetDvport(ctx, scope, "Trunk")));
  EXPECT_FALSE(must(mem.GetDvport(ctx, port("", "C1", ""), "trunk")));

  // The same name in another scope is another port.
  ok(mem.PutDvport(ctx, port("trunk", "", "h1")));
  EXPECT_EQ(must(mem.ListDvports(ctx)).size(), 2u);

  // Deletion folds the name as lookup does, so "TRUNK" removes the stored "trunk". It stays within
  // its scope: the port of the same name on h1 remains.
  ok(mem.DeleteDvport(ctx, port("", "c1", ""), "TRUNK"));
  EXPECT_THAT(must(mem.ListDvports(ctx)),
              ElementsAre(::testing::Field(&types::Dvport::hostName, "h1")));
}

TEST_F(MemoryStore, ScopedListsSortByJoinedScopeThenName) {
  // Joined scopes: "a", "ab" (host ab), "ab" (cluster ab), "ab" (cluster a,
  // host b). A cluster-then-host order would put the host-only port first.
  ok(mem.PutDvport(ctx, port("z", "a", "")));
  ok(mem.PutDvport(ctx, port("c", "ab", "")));
  ok(mem.PutDvport(ctx, port("a", "", "ab")));
  ok(mem.PutDvport(ctx, port("b", "a", "b")));
  // The joined scope is the cluster name followed directly by the host name. "z" leads because "a"
  // sorts before "ab"; the other three all join to "ab" and fall back to their names a, b, c.
  EXPECT_THAT(names(must(mem.ListDvports(ctx))), ElementsAre("z", "a", "b", "c"));

  // Folders get the same four scopes and names, so they must come out in the same order as the
  // ports.
  ok(mem.PutVMFolder(ctx, {.name = "z", .clusterName = "a", .hostName = ""}));
  ok(mem.PutVMFolder(ctx, {.name = "c", .clusterName = "ab", .hostName = ""}));
  ok(mem.PutVMFolder(ctx, {.name = "a", .clusterName = "", .hostName = "ab"}));
  ok(mem.PutVMFolder(ctx, {.name = "b", .clusterName = "a", .hostName = "b"}));
  EXPECT_THAT(names(must(mem.ListVMFolders(ctx))), ElementsAre("z", "a", "b", "c"));
}

TEST_F(MemoryStore, ScopeNamesContainingTheSeparatorDoNotAlias) {
  // Joined with a bar, both scopes would read "a|b|": "a|b" plus an empty host, and "a" plus "b|".
  // A key built that way would let the second port overwrite the first.
  ok(mem.PutDvport(ctx, port("p", "a|b", "")));
  ok(mem.PutDvport(ctx, port("p", "a", "b|")));
  EXPECT_EQ(must(mem.ListDvports(ctx)).size(), 2u);
}

TEST_F(MemoryStore, VMFolderCaseVariantReplacesAndItsLetterCaseWins) {
  ok(mem.PutVMFolder(ctx, {.name = "Prod", .clusterName = "c1", .hostName = ""}));
  ok(mem.PutVMFolder(ctx, {.name = "PROD", .clusterName = "c1", .hostName = ""}));
  EXPECT_THAT(names(must(mem.ListVMFolders(ctx))), ElementsAre("PROD"));
  // The stored name is "PROD" by now; the delete finds it under a third spelling.
  ok(mem.DeleteVMFolder(ctx, {.name = "prod", .clusterName = "c1", .hostName = ""}));
  EXPECT_THAT(must(mem.ListVMFolders(ctx)), IsEmpty());
}

// --- Free JSON and secrets -------------------------------------------------

TEST_F(MemoryStore, BlueprintConfigComesBackByteForByte) {
  types::ClusterBlueprint b;
  b.name = "bp";
  // The uneven spacing, and "z" placed before "a", would be lost if the store parsed the text and
  // wrote it out again in a compact or sorted form.
  b.config.text = R"({ "z" : 1,"a":[ 2 ,3] })";
  ok(mem.PutClusterBlueprint(ctx, b));
  EXPECT_EQ(must(mem.GetClusterBlueprint(ctx, "bp"))->config.text, b.config.text);
  EXPECT_EQ(must(mem.GetClusterBlueprint(ctx, "bp"))->createdAt, Time()) << "no time stamped";
}

TEST_F(MemoryStore, SecretsNeedNoKey) {
  ok(mem.PutSecret(
      ctx,
      {.name = "dom", .type = "DomainCredential", .data = {{"username", "u"}, {"password", "p"}}}));
  auto got = must(mem.GetSecret(ctx, "dom"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.at("password"), "p");
  auto views = must(mem.ListSecretViews(ctx));
  ASSERT_EQ(views.size(), 1u);
  // The secret was put without a time, so this one comes from the store clock, which this test
  // never moves.
  EXPECT_EQ(views[0].updatedAt, kStart);
}

// --- Jobs ------------------------------------------------------------------

TEST_F(MemoryStore, PendingJobsMatchTheHostUnderCaseFolding) {
  struct Case {
    const char* jobHost;
    const char* asked;
    bool listed;
  };
  const Case cases[] = {
      {"NODE7", "node7", true},
      {"\u017frv", "SRV", true},               // long s
      {"\u212a1", "k1", true},                 // Kelvin sign
      {"\u03a3\u03c3", "\u03c3\u03c2", true},  // sigma forms
      {"stra\u00dfe", "STRA\u1e9eE", true},
      {"\u0130x", "ix", false},  // dotted capital I folds only to itself
      {"\u0131x", "Ix", false},  // dotless small i likewise
      {"node7", "node7 ", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},  // invalid bytes match only themselves
  };
  for (const Case& c : cases) {
    // Converting to std::string makes PrintToString show the text with unprintable bytes escaped,
    // without the pointer value it would add for a char pointer.
    SCOPED_TRACE(testing::PrintToString(std::string(c.jobHost)) + " asked as " +
                 testing::PrintToString(std::string(c.asked)));
    // A fresh store for each case, so that a job queued by an earlier row cannot answer a later
    // one.
    Memory store;
    types::Job job{.hostName = c.jobHost, .kind = "Noop"};
    auto queued = must(store.EnqueueJob(ctx, job));
    auto got = must(store.ListPendingJobsByHost(ctx, c.asked));
    if (c.listed) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].id, queued.id);
    } else {
      EXPECT_THAT(got, IsEmpty());
    }
  }
}

// Drives a long random sequence of job writes and checks every indexed
// answer against a plain filter of the full job list.
TEST_F(MemoryStore, JobIndexesAgreeWithTheJobList) {
  // "h1" and "H1" fold together, as do "nodek" and its Kelvin sign form, so one question must
  // gather jobs stored under two spellings. The empty name is a host like the others.
  const std::vector<std::string> hostNames = {"h1", "H1", "h2", "node\u212a", "nodek", ""};
  // Lower-case "pending" is there because states, unlike host names, are compared exactly: such a
  // job must not be listed as pending.
  const std::vector<std::string> states = {"Pending",   "Running", "Succeeded", "Failed",
                                           "Cancelled", "pending", "Queued"};
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  std::vector<std::string> ids;
  for (int step = 0; step < 3000; ++step) {
    // Whole seconds, often unchanged, so that equal times occur.
    if (rng() % 3 == 0) clock.Advance(std::chrono::seconds(1));
    // Values 2 and 3 both reach the default branch, so about half the steps are updates. They may
    // move a job out of "Pending", back into it, or to the state it already has, and the pending
    // index has to follow each change.
    switch (rng() % 4) {
      case 0:
        ids.push_back(must(mem.EnqueueJob(ctx, {.hostName = pick(hostNames), .kind = "K"})).id);
        break;
      case 1:
        ids.push_back(
            must(mem.RecordJob(ctx,
                               {.hostName = pick(hostNames), .kind = "K", .state = pick(states)}))
                .id);
        break;
      default:
        if (!ids.empty()) ok(mem.UpdateJobState(ctx, pick(ids), pick(states), "m"));
    }
  }
  auto all = must(mem.ListJobs(ctx));
  ASSERT_EQ(all.size(), ids.size());
  // Only a rise in time is an error; equal times are expected, since the clock often stands still
  // between steps.
  for (size_t i = 1; i < all.size(); ++i)
    ASSERT_FALSE(all[i - 1].updatedAt < all[i].updatedAt) << "newest updated first";

  // "NODEK" and the Kelvin sign spelling must find the same jobs. "h3" is never used above, so its
  // answer must be empty.
  for (std::string h : {"h1", "h2", "NODEK", "node\u212a", "", "h3"}) {
    SCOPED_TRACE(h);
    std::vector<types::Job> want;
    for (const auto& j : all)
      if (j.state == "Pending" && EqualFold(j.hostName, h)) want.push_back(j);
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
    auto got = must(mem.ListPendingJobsByHost(ctx, h));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].state, "Pending");
      EXPECT_TRUE(EqualFold(got[i].hostName, h));
      if (i > 0) {
        EXPECT_FALSE(got[i].createdAt < got[i - 1].createdAt) << "oldest first";
      }
    }
    // Jobs created in the same second have no order this test relies on. The ids are therefore
    // compared as sorted sets, while the creation order was checked in the loop above.
    std::vector<std::string> gotIDs, wantIDs;
    for (const auto& j : got) gotIDs.push_back(j.id);
    for (const auto& j : want) wantIDs.push_back(j.id);
    std::sort(gotIDs.begin(), gotIDs.end());
    std::sort(wantIDs.begin(), wantIDs.end());
    EXPECT_EQ(gotIDs, wantIDs);
  }

  // The clock moves at most 3000 seconds in 3000 steps, so 10000 reaches back before the first job
  // and must return them all. 0 leaves those updated at the current instant.
  for (int back : {0, 1, 5, 100, 10000}) {
    Time since = clock.Now().Add(-std::chrono::seconds(back));
    // The bound is inclusive: a job updated exactly at since counts.
    size_t want = std::count_if(all.begin(), all.end(),
                                [&](const auto& j) { return !j.updatedAt.Before(since); });
    auto got = must(mem.ListJobsSince(ctx, since));
    EXPECT_EQ(got.size(), want) << back;
    // The since list is a prefix of the full list.
    for (size_t i = 0; i < got.size() && i < all.size(); ++i)
      EXPECT_EQ(got[i].updatedAt, all[i].updatedAt);
  }
}

// --- Events, alarms, metrics -----------------------------------------------

TEST_F(MemoryStore, EventsKeepTheLast2000Appended) {
  // One event more than the store keeps. Numbering the messages shows which was dropped: "1" goes,
  // and the newest-first list runs from "2001" to "2".
  for (int i = 1; i <= 2001; ++i)
    ok(mem.AppendEvent(ctx, {.id = "",
                             .time = Time(),
                             .severity = "info",
                             .kind = "K",
                             .objectType = "host",
                             .objectName = "h",
                             .message = std::to_string(i)}));
  auto all = must(mem.ListEvents(ctx, 0));
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().message, "2001");
  EXPECT_EQ(all.back().message, "2");
  EXPECT_EQ(must(mem.ListEvents(ctx, 5000)).size(), 2000u);
  // The limit counts from the newest: 2001, 2000, 1999.
  EXPECT_EQ(must(mem.ListEvents(ctx, 3)).back().message, "1999");
}

TEST_F(MemoryStore, EventsListInAppendOrderNotTimeOrder) {
  ok(mem.AppendEvent(ctx, {.message = "now"}));
  ok(mem.AppendEvent(ctx, {.time = kStart.Add(-std::chrono::hours(1)), .message = "backdated"}));
  auto got = must(mem.ListEvents(ctx, 0));
  ASSERT_EQ(got.size(), 2u);
  // Appended last, so listed first, although its time is an hour earlier. A time given by the
  // caller is kept as it is.
  EXPECT_EQ(got[0].message, "backdated");
  // This event came without a time and was stamped from the store clock.
  EXPECT_EQ(got[1].time, kStart);
  // An event appended without an id is given one of 32 characters.
  EXPECT_EQ(got[0].id.size(), 32u);
}

TEST_F(MemoryStore, NeverAcknowledgedAlarmCarriesTheZeroTime) {
  // The result is true when the upsert adds an alarm, as it does for both rules here.
  EXPECT_TRUE(must(mem.UpsertAlarm(ctx, {.rule = "HostOffline", .objectName = "h1"})));
  auto alarms = must(mem.ListAlarms(ctx));
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_TRUE(alarms[0].ackedAt.IsZero());
  EXPECT_EQ(alarms[0].raisedAt, kStart);
  // The in-memory store keeps acknowledgement fields passed with a new alarm.
  EXPECT_TRUE(must(mem.UpsertAlarm(
      ctx, {.rule = "R", .objectName = "x", .acknowledged = true, .ackedBy = "op"})));
  auto x = must(mem.ListAlarms(ctx));
  // Both alarms are raised at the same instant, so this one is looked up by rule and not by
  // position.
  auto it = std::find_if(x.begin(), x.end(), [](const Alarm& a) { return a.rule == "R"; });
  ASSERT_NE(it, x.end());
  EXPECT_TRUE(it->acknowledged);
  EXPECT_EQ(it->ackedBy, "op");
}

TEST_F(MemoryStore, The1501stSampleDropsTheOldest) {
  // The samples span 1500 seconds, or 25 minutes, so it is the count that drops sample 0 and not
  // its age.
  for (int i = 0; i < 1501; ++i)
    ok(mem.AppendMetric(ctx, "host", "h1",
                        {.time = kStart.Add(std::chrono::seconds(i)), .cpuPercent = i}));
  // The zero time as lower bound admits all samples. They come oldest first, unlike events: 1 at
  // the front, 1500 at the back.
  auto got = must(mem.ListMetrics(ctx, "host", "h1", Time()));
  ASSERT_EQ(got.size(), 1500u);
  EXPECT_EQ(got.front().cpuPercent, 1);
  EXPECT_EQ(got.back().cpuPercent, 1500);
}

TEST_F(MemoryStore, OutOfOrderSamplesStayUntilTheRunAheadGoes) {
  const Time t = kStart;
  ok(mem.AppendMetric(ctx, "vm", "v", {.time = t, .cpuPercent = 1}));
  ok(mem.AppendMetric(ctx, "vm", "v", {.time = t.Add(-std::chrono::hours(30)), .cpuPercent = 2}));
  // The second is far older than the window but sits behind a sample that
  // is not, so it stays.
  EXPECT_EQ(must(mem.ListMetrics(ctx, "vm", "v", Time())).size(), 2u);
  // The clock still stands at kStart, so age is measured against the new sample's own time. The
  // first sample is now 24 hours and one second older and goes; that exposes the one 30 hours
  // before it, which goes too.
  ok(mem.AppendMetric(
      ctx, "vm", "v",
      {.time = t.Add(std::chrono::hours(24) + std::chrono::seconds(1)), .cpuPercent = 3}));
  auto got = must(mem.ListMetrics(ctx, "vm", "v", Time()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cpuPercent, 3);
}

// --- Users and documents ---------------------------------------------------

TEST_F(MemoryStore, UsersListByteByByte) {
  for (const char* n : {"bob", "carol", "Alice"})
    ok(mem.PutUser(ctx, {.username = n, .role = "admin"}));
  EXPECT_THAT(names(must(mem.ListUserViews(ctx))), ElementsAre("Alice", "bob", "carol"));

  // The first list would look the same if case were ignored. This pair tells the two apart: "Z"
  // (0x5A) is below "a" (0x61), while a folded order would put "amy" first.
  Memory other;
  ok(other.PutUser(ctx, {.username = "amy"}));
  ok(other.PutUser(ctx, {.username = "Zed"}));
  EXPECT_THAT(names(must(other.ListUserViews(ctx))), ElementsAre("Zed", "amy"));
}

TEST_F(MemoryStore, MigrationsListByTheirCurrentCreatedAt) {
  const Time t1 = kStart, t2 = kStart.Add(std::chrono::hours(2)),
             mid = kStart.Add(std::chrono::hours(1));
  types::Migration a;
  a.meta.name = "a";
  a.meta.createdAt = t1;
  types::Migration b;
  b.meta.name = "b";
  b.meta.createdAt = mid;
  ok(mem.PutMigration(ctx, a));
  ok(mem.PutMigration(ctx, b));
  EXPECT_THAT(names(must(mem.ListMigrations(ctx))), ElementsAre("b", "a"));
  a.meta.createdAt = t2;
  // Newest first, by the createdAt the caller supplies. Replacing "a" moves it from one hour
  // behind "b" to one hour ahead, so its old place in the order must not be kept.
  ok(mem.PutMigration(ctx, a));
  EXPECT_THAT(names(must(mem.ListMigrations(ctx))), ElementsAre("a", "b"));
}

TEST_F(MemoryStore, EvacuationsAreCopiesEvenBeforeTheFirstPut) {
  EXPECT_THAT(must(mem.ListEvacuations(ctx)), IsEmpty());
  EXPECT_FALSE(must(mem.GetEvacuation(ctx, "e")));
  // Reading, listing and deleting all succeed on a store that has never held an evacuation.
  ok(mem.DeleteEvacuation(ctx, "e"));

  types::Evacuation e;
  e.meta.name = "e";
  e.status.vms.push_back({.name = "vm1", .state = "Pending"});
  ok(mem.PutEvacuation(ctx, e));
  auto got = must(mem.GetEvacuation(ctx, "e"));
  // Writes into the nested list, so a copy that still shared its vms with the store would be
  // caught below.
  got->status.vms[0].state = "Moved";
  e.status.vms[0].state = "Failed";  // the caller's own copy changes nothing either
  EXPECT_EQ(must(mem.GetEvacuation(ctx, "e"))->status.vms[0].state, "Pending");
}

// Many readers and writers at once; run under the sanitizers this finds
// unguarded state, and the final counts show that no write was lost.
TEST_F(MemoryStore, ConcurrentUse) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. An ASSERT that fails inside the
    // lambda ends only that thread's work.
    threads.emplace_back([this, t] {
      std::string h = "h" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(mem.PutDesiredHost(ctx, host(h, "pc" + std::to_string(i))));
        ASSERT_TRUE(mem.PutStatus(ctx, h, {}));
        auto job = mem.EnqueueJob(ctx, {.hostName = h, .kind = "K"});
        ASSERT_TRUE(job);
        // Even values of i finish their job: 100 of the 200 in each thread, which leaves 100
        // pending for each host.
        if (i % 2 == 0) {
          ASSERT_TRUE(mem.UpdateJobState(ctx, job->id, "Succeeded", ""));
        }
        ASSERT_TRUE(mem.ListHosts(ctx));
        ASSERT_TRUE(mem.ListPendingJobsByHost(ctx, h));
        ASSERT_TRUE(mem.AppendEvent(ctx, {.message = h}));
      }
    });
  }
  // All writers must be done before the counts are read, and before the fixture they use through
  // this is destroyed.
  for (auto& th : threads) th.join();
  // Desired writes and status reports for one name land on the same record, so there are 8 hosts,
  // not 16.
  EXPECT_EQ(must(mem.ListHosts(ctx)).size(), size_t(kThreads));
  EXPECT_EQ(must(mem.ListJobs(ctx)).size(), size_t(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    std::string h = "h" + std::to_string(t);
    EXPECT_EQ(must(mem.ListPendingJobsByHost(ctx, h)).size(), size_t(kPerThread / 2));
    // Each of the 200 writes changed computerName, so a generation below 200 would mean a lost
    // update.
    EXPECT_EQ(must(mem.GetDesiredHost(ctx, h))->meta.generation, kPerThread);
  }
  // 8 threads times 200 events is 1600, under the 2000 the store keeps, so a smaller count cannot
  // be put down to retention.
  EXPECT_EQ(must(mem.ListEvents(ctx, 0)).size(), 1600u);
}

}  // namespace
}  // namespace wendrel::store
