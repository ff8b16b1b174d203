// Rolling cluster updates over REST on each store: the start with its body,
// refusals and one-active-run rule, the reads, and the cancel with the node
// it leaves drained.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/clusterupdates.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using testing::ErrorBody;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the update routes through HTTP calls against a test server, with the suite repeated for
// each store type in BothStores. SetUp gives each test a cluster c1 with members a, b and c. Tests
// start and cancel runs through the routes, or write runs straight into the store with runIn and
// putRun to get states that a start never produces. They then compare the reply, the stored run
// and the audit records. A run left Pending or Running blocks the next start on its cluster, so
// loops that start several must end each one first. The last test needs no server and checks the
// node order alone.
template <class Factory>
class RestClusterUpdates : public testing::ClusterServerTest<Factory> {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it is tested
  // here before the server is used.
  void SetUp() override {
    testing::ClusterServerTest<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->putCluster("c1", R"({"members":["a","b","c"]})");
  }

  // With the default argument the request has an empty body, which the route takes as a start with
  // defaults.
  http::httptest::Recorder start(std::string_view cluster, std::string body = {}) {
    return this->call("POST", "/api/v1/clusters/" + std::string(cluster) + "/update",
                      std::move(body));
  }
  http::httptest::Recorder cancel(std::string_view id) {
    return this->call("POST", "/api/v1/cluster-updates/" + std::string(id) + "/cancel");
  }
  // Uses EXPECT because ASSERT needs a function returning void; after a failed decode the caller
  // gets whatever was filled in, and the test is already marked failed.
  static types::ClusterUpdateRun runOf(const http::httptest::Recorder& rec) {
    types::ClusterUpdateRun run;
    EXPECT_TRUE(json::DecodeStrict(rec.body(), run, true)) << rec.body();
    return run;
  }
  // Goes past the routes, so it can store any state and overwrite a run with the same id. The
  // ASSERT ends this helper but not the test that called it.
  void putRun(const types::ClusterUpdateRun& run) {
    auto put = this->S().PutClusterUpdateRun(Context(), run);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // A missing run fails the test and yields a default run, so that the caller's comparison never
  // dereferences an empty result.
  types::ClusterUpdateRun storedRun(const std::string& id) {
    auto got = this->S().GetClusterUpdateRun(Context(), id);
    EXPECT_TRUE(got.has_value() && got->has_value()) << id;
    return got && *got ? **got : types::ClusterUpdateRun{};
  }
  // Nodes, message and the other times keep their defaults; a test that needs nodes sets them
  // afterwards.
  static types::ClusterUpdateRun runIn(std::string id, std::string cluster, std::string state,
                                       Time startedAt) {
    types::ClusterUpdateRun run;
    run.id = std::move(id);
    run.clusterName = std::move(cluster);
    run.state = std::move(state);
    run.startedAt = startedAt;
    return run;
  }
  // The audit records of kind, oldest first, as "target: message".
  std::vector<types::Job> audits(std::string_view kind) {
    // Reversed so that back() is the latest record, which the loops below rely on after each start
    // or cancel.
    auto out = this->jobsOfKind(kind);
    std::reverse(out.begin(), out.end());
    return out;
  }
};
TYPED_TEST_SUITE(RestClusterUpdates, testing::BothStores, testing::FactoryNames);

// Joins name and state, as in "b/Pending", so that one vector comparison checks order, states and
// length together.
std::vector<std::string> nodeNames(const types::ClusterUpdateRun& run) {
  std::vector<std::string> out;
  for (const auto& n : run.nodes) out.push_back(n.name + "/" + n.state);
  return out;
}

TYPED_TEST(RestClusterUpdates, StartWritesAPendingRun) {
  // Taken on both sides of the call, these bound startedAt without needing a fixed clock.
  const Time before = Time::Now();
  auto rec = this->start("c1");
  const Time after = Time::Now();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const auto run = this->runOf(rec);
  EXPECT_THAT(run.id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(run.clusterName, "c1");
  EXPECT_EQ(run.state, "Pending");
  EXPECT_EQ(run.message, "waiting to start");
  // The stored members are a, b, c; the first one moves to the end.
  EXPECT_EQ(nodeNames(run), (std::vector<std::string>{"b/Pending", "c/Pending", "a/Pending"}));
  EXPECT_FALSE(run.forceRebootAll);
  EXPECT_EQ(run.createdBy, "system");
  EXPECT_FALSE(run.startedAt.Before(before));
  EXPECT_FALSE(run.startedAt.After(after));
  EXPECT_EQ(run.startedAt.OffsetSeconds(), 0) << "started in UTC";
  // A new run has not been changed or ended, so both times stay zero until something writes them.
  EXPECT_TRUE(run.updatedAt.IsZero());
  EXPECT_TRUE(run.endedAt.IsZero());
  // Every time is written, a node's included; empty members are left out.
  EXPECT_THAT(rec.body(), HasSubstr(R"("lastObserveNudge":"0001-01-01T00:00:00Z")"));
  EXPECT_THAT(rec.body(), HasSubstr(R"({"name":"b","state":"Pending","rebootAt":"0001-01-01T00:00:00Z","startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})"));
  // A false flag is left out of the JSON, unlike zero times, which are written in full.
  EXPECT_THAT(rec.body(), ::testing::Not(HasSubstr("forceRebootAll")));

  // Comparing encoded text covers all encoded fields at once, so a field lost in the store shows
  // up here.
  EXPECT_EQ(json::Encode(this->storedRun(run.id)), json::Encode(run));
  auto got = this->call("GET", "/api/v1/cluster-updates/" + run.id);
  EXPECT_EQ(got.code(), 200);
  // The start reply and a later read must match byte for byte, since both encode the same run.
  EXPECT_EQ(got.body(), rec.body());

  const auto audits = this->audits("ClusterUpdate");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "c1");
  EXPECT_EQ(audits[0].message, "rolling update of c1 started");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"cluster", "c1"}, {"run", run.id}}));
  EXPECT_EQ(audits[0].createdBy, "system");
}

TYPED_TEST(RestClusterUpdates, StartBodies) {
  struct Case {
    std::string body;
    int code;
    bool force;
    std::string audit;
  };
  // Blank, null and {} all mean the defaults, unknown members are ignored and member names match
  // in any case. The last body is 65536 spaces and two braces, 65538 bytes: it would parse as {},
  // so only the size limit can refuse it.
  const std::vector<Case> cases = {
      {"", 200, false, "rolling update of c1 started"},
      {"  \n", 200, false, "rolling update of c1 started"},
      {"null", 200, false, "rolling update of c1 started"},
      {"{}", 200, false, "rolling update of c1 started"},
      {R"({"forceRebootAll":true,"unknownMember":[1]})", 200, true,
       "rolling update of c1 started (rebooting every node)"},
      {R"({"FORCEREBOOTALL":true})", 200, true,
       "rolling update of c1 started (rebooting every node)"},
      {R"({"forceRebootAll":"x"})", 400, false, ""},
      {"[", 400, false, ""},
      {std::string(64 << 10, ' ') + "{}", 400, false, ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the oversized body does not flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto rec = this->start("c1", c.body);
    ASSERT_EQ(rec.code(), c.code) << rec.body();
    if (c.code != 200) {
      EXPECT_THAT(rec.body(), StartsWith(R"({"error":"invalid body: )"));
      // A refused body stored no run, so there is nothing to cancel before the next case.
      continue;
    }
    const auto run = this->runOf(rec);
    EXPECT_EQ(run.forceRebootAll, c.force);
    EXPECT_EQ(this->audits("ClusterUpdate").back().message, c.audit);
    ASSERT_EQ(this->cancel(run.id).code(), 200);  // so that the next start may run
  }
}

TYPED_TEST(RestClusterUpdates, StartRefusals) {
  // One cluster has an empty member list and the other has none at all; both must give the same
  // refusal.
  this->putCluster("empty", R"({"members":[]})");
  this->putCluster("never", R"({})");
  EXPECT_EQ(this->start("c9").body(), ErrorBody("cluster not found"));
  // The lookup is exact although the check for an active run ignores case, so C1 is not found
  // while c1 exists.
  EXPECT_EQ(this->start("C1").code(), 404) << "the cluster is read by its exact name";
  auto rec = this->start("empty");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), ErrorBody("empty has no members to update"));
  EXPECT_EQ(this->start("never").body(), ErrorBody("never has no members to update"));
  // A refused start must leave no audit record behind.
  EXPECT_TRUE(this->audits("ClusterUpdate").empty());
}

TYPED_TEST(RestClusterUpdates, OneActiveRunPerCluster) {
  // The fraction is there to show that the refusal message cuts the time to whole seconds,
  // 18:00:05Z.
  const Time started = Time::Parse("2026-12-17T18:00:05.123456789Z").value();
  struct Case {
    std::string state;
    bool blocks;
  };
  // Only Pending and Running block a start; Paused does not, though such a run is not finished.
  const std::vector<Case> cases = {{"Pending", true},    {"Running", true},
                                   {"Paused", false},    {"Succeeded", false},
                                   {"Failed", false},    {"Cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Another cluster's active run never blocks.
    this->putRun(this->runIn("other-" + c.state, "c2", "Running", started));
    // Stored under C1 while the start names c1, so a blocking case passes only if the names are
    // compared without case.
    this->putRun(this->runIn("x-" + c.state, "C1", c.state, started));
    auto rec = this->start("c1");
    if (c.blocks) {
      EXPECT_EQ(rec.code(), 409);
      EXPECT_EQ(rec.body(),
                ErrorBody("an update of c1 is already running (started 2026-12-17T18:00:05Z); "
                          "cancel it before starting another"));
      // Overwrites the blocking run under the same id, since a run left active would also refuse
      // the next case.
      this->putRun(this->runIn("x-" + c.state, "C1", "Cancelled", started));
    } else {
      ASSERT_EQ(rec.code(), 200) << rec.body();
      // The run just started is Pending and would block the following case if it were not
      // cancelled.
      ASSERT_EQ(this->cancel(this->runOf(rec).id).code(), 200);
    }
  }
}

TYPED_TEST(RestClusterUpdates, TwoStartsAtOnce) {
  constexpr int kStarts = 4;
  // Counts the threads that have arrived; it is atomic because all of them raise and read it.
  std::atomic<int> ready = 0;
  std::vector<int> codes(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of codes, so the vector needs no lock.
    threads.emplace_back([&, i] {
      // Each thread counts itself and then waits for the fourth, so the starts overlap as closely
      // as possible instead of running one after another.
      ++ready;
      while (ready.load() < kStarts) std::this_thread::yield();
      codes[i] = this->start("c1").code();
    });
  }
  for (auto& t : threads) t.join();
  // Whatever the order, one start stores its run while the other three find it active: one 200 and
  // three 409.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), kStarts - 1);
  auto runs = this->S().ListClusterUpdateRuns(Context());
  ASSERT_TRUE(runs.has_value());
  // The codes alone could hide a second stored run, so the store is counted too.
  EXPECT_EQ(runs->size(), 1u);
}

TYPED_TEST(RestClusterUpdates, Reads) {
  auto empty = this->call("GET", "/api/v1/cluster-updates");
  EXPECT_EQ(empty.code(), 200);
  // An empty list must be an array, not null, for clients that loop over it.
  EXPECT_EQ(empty.body(), "[]\n");
  EXPECT_EQ(this->call("GET", "/api/v1/cluster-updates/nope").body(), ErrorBody("run not found"));

  const Time t = Time::Parse("2026-12-17T18:00:05Z").value();
  this->putRun(this->runIn("old", "c1", "Succeeded", t));
  // One minute later than the first run, 18:01:05 against 18:00:05, so it must be listed ahead of
  // it.
  this->putRun(this->runIn("new", "c2", "Running", t.Add(1min)));
  auto list = this->call("GET", "/api/v1/cluster-updates");
  ASSERT_EQ(list.code(), 200);
  auto runs = json::Parse<std::vector<types::ClusterUpdateRun>>(list.body());
  ASSERT_TRUE(runs.has_value()) << list.body();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, "new") << "newest start first";
  EXPECT_EQ((*runs)[1].id, "old");
}

TYPED_TEST(RestClusterUpdates, Cancel) {
  // Three kinds of desired host: a has no maintenance block, b has it enabled, and c has the block
  // with the flag off. The name zz used below is never stored.
  this->putHost("a", "{}");
  this->putHost("b", R"({"maintenance":{"enabled":true,"reason":"by hand"}})");
  this->putHost("c", R"({"maintenance":{"enabled":false}})");
  struct Case {
    std::string name;
    std::string state;
    std::vector<types::ClusterUpdateNode> nodes;
    std::string message;
  };
  auto node = [](std::string n, std::string s) {
    return types::ClusterUpdateNode{.name = std::move(n), .state = std::move(s)};
  };
  const std::string drainedB =
      "cancelled with b still in maintenance — return it to service when you are ready";
  // The message depends on the current node, the first one not finished: with a Done and b
  // Draining it is b. In the last case b is in maintenance but already Done, so there is no
  // current node and the message stays plain.
  const std::vector<Case> cases = {
      {"pending, nothing drained", "Pending", {node("a", "Pending")}, "cancelled"},
      {"paused with its current node in maintenance", "Paused",
       {node("a", "Done"), node("b", "Draining"), node("c", "Pending")}, drainedB},
      {"current node drained by hand", "Running",
       {node("a", "Skipped"), node("b", "Pending")}, drainedB},
      {"a flag that is not enabled is no maintenance", "Running", {node("c", "Resuming")},
       "cancelled"},
      {"a node without a desired host", "Running", {node("zz", "Draining")}, "cancelled"},
      {"no current node", "Running", {node("b", "Done")}, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::ClusterUpdateRun run = this->runIn("r-" + c.state, "c1", c.state, Time::Now().UTC());
    // The offset of c in the vector gives run0 to run5. The id built from the state would repeat,
    // as four cases are Running, and would overwrite earlier runs.
    run.id = "run" + std::to_string(&c - cases.data());
    run.nodes = c.nodes;
    this->putRun(run);
    const Time before = Time::Now();
    auto rec = this->cancel(run.id);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    const auto got = this->runOf(rec);
    EXPECT_EQ(got.state, "Cancelled");
    EXPECT_EQ(got.message, c.message);
    EXPECT_FALSE(got.endedAt.Before(before));
    // Both fields come from one clock reading, so they must be equal and not merely close.
    EXPECT_EQ(got.updatedAt, got.endedAt);
    EXPECT_EQ(json::Encode(got.nodes), json::Encode(run.nodes)) << "no node changes";
    // The reply must be what was stored, not a version changed after the write.
    EXPECT_EQ(json::Encode(this->storedRun(run.id)), json::Encode(got));
    const auto audits = this->audits("ClusterUpdateCancel");
    ASSERT_FALSE(audits.empty());
    EXPECT_EQ(audits.back().hostName, "c1");
    EXPECT_EQ(audits.back().message, c.message);
    EXPECT_EQ(audits.back().params, (types::JobParams{{"cluster", "c1"}, {"run", run.id}}));

    // The first cancel left the run in a finished state, so a repeat is refused and the state is
    // named in the reply.
    auto again = this->cancel(run.id);
    EXPECT_EQ(again.code(), 409);
    EXPECT_EQ(again.body(), ErrorBody("this run has already finished (Cancelled)"));
  }
  // The flag stays and no job is queued: only audit records were written.
  EXPECT_TRUE(this->desired("b")->spec.maintenance->enabled);
  // Audit records are jobs already marked Succeeded, so a job in another state would mean that the
  // cancel had queued work.
  for (const auto& j : this->jobs()) EXPECT_EQ(j.state, "Succeeded") << j.kind;

  // A run that ended by itself is refused just like a cancelled one.
  this->putRun(this->runIn("done", "c1", "Succeeded", Time::Now().UTC()));
  EXPECT_EQ(this->cancel("done").body(), ErrorBody("this run has already finished (Succeeded)"));
  EXPECT_EQ(this->cancel("nope").body(), ErrorBody("run not found"));
}

TYPED_TEST(RestClusterUpdates, StoreFailures) {
  // Paused suits both routes: it does not block a start with 409, and it is not finished, so a
  // cancel gets as far as its put.
  this->putRun(this->runIn("r1", "c1", "Paused", Time::Now().UTC()));
  struct Case {
    std::string op;
    std::string method, target;
    std::string logged;
  };
  // Each case fails one store operation, named in op, and names the log line expected from the
  // step that uses it. The same operation appears under several routes because each must handle
  // the failure itself.
  const std::vector<Case> cases = {
      {"GetCluster", "POST", "/api/v1/clusters/c1/update", "rest get cluster failed"},
      {"ListClusterUpdateRuns", "POST", "/api/v1/clusters/c1/update",
       "rest list cluster update runs failed"},
      {"PutClusterUpdateRun", "POST", "/api/v1/clusters/c1/update",
       "rest put cluster update run failed"},
      {"ListClusterUpdateRuns", "GET", "/api/v1/cluster-updates",
       "rest list cluster update runs failed"},
      {"GetClusterUpdateRun", "GET", "/api/v1/cluster-updates/r1",
       "rest get cluster update run failed"},
      {"GetClusterUpdateRun", "POST", "/api/v1/cluster-updates/r1/cancel",
       "rest get cluster update run failed"},
      {"PutClusterUpdateRun", "POST", "/api/v1/cluster-updates/r1/cancel",
       "rest put cluster update run failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.target);
    // Heal clears the failure set by the previous case, so that just one operation fails;
    // otherwise an earlier step could answer first.
    this->failing_->Heal();
    this->failing_->Fail(c.op);
    // Cleared so that the count of one below concerns this case alone.
    this->log_.clear();
    auto rec = this->call(c.method, c.target);
    EXPECT_EQ(rec.code(), 500);
    // The caller gets a general text, while the cause is found in the log.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(this->log_.count({"level=ERROR", c.logged, "injected failure of " + c.op}), 1u)
        << this->log_.all();
  }
  this->failing_->Heal();
  // The failed put in the cancel case must leave the stored run as it was.
  EXPECT_EQ(this->storedRun("r1").state, "Paused");
  // No start or cancel got its run stored, so neither may have left an audit record.
  EXPECT_TRUE(this->audits("ClusterUpdate").empty());
  EXPECT_TRUE(this->audits("ClusterUpdateCancel").empty());
}

// A plain TEST, since planNodes touches no store and need not run once per store type.
TEST(ClusterUpdatePlan, MembersSecondToLastThenTheFirst) {
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"a"}, {"a/Pending"}},
      {{"a", "b"}, {"b/Pending", "a/Pending"}},
      {{"a", "b", "c"}, {"b/Pending", "c/Pending", "a/Pending"}},
  };
  for (const auto& c : cases) {
    types::ClusterUpdateRun run;
    // Wrapped in a run because nodeNames takes one; the other fields play no part.
    run.nodes = planNodes(c.members);
    EXPECT_EQ(nodeNames(run), c.want);
  }
}

}  // namespace
}  // namespace wendrel::rest
