// The single-VM failover actions over REST on each store: the checks in
// their order, the job each action queues on which host with which
// parameters, the audit, and the removal of a leftover replica copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using testing::ErrorBody;
using ::testing::StartsWith;

// Hosts h1 and h2; app1 on h1 replicated to h2, app2 on h1 without
// replication, app3 on h1 replicated to h2 with replication disabled, app4
// on a cluster nobody knows replicated to h2, app5 replicated to a cluster
// nobody knows.
template <class Factory>
class RestFailover : public testing::ClusterServerTest<Factory> {
 protected:
  void SetUp() override {
    testing::ClusterServerTest<Factory>::SetUp();
    // The fatal failure of a base SetUp does not stop this one, so it has to be asked for.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->putHost("h1", "{}");
    this->putHost("h2", "{}");
    // Starts with a comma and leaves the spec open, because it is spliced in after the placement
    // and the caller adds the last brace.
    const std::string repl =
        R"(,"replication":{"enabled":true,"targetHost":"h2","frequencySeconds":30,"authenticationType":"Kerberos","port":80})";
    putVM("app1", R"({"placement":{"hostName":"h1"})" + repl + "}");
    putVM("app2", R"({"placement":{"hostName":"h1"}})");
    // Frequency, authentication and port are left out on purpose: the cancel of app3 expects them
    // as "0", empty and "0" in its flip.
    putVM("app3",
          R"({"placement":{"hostName":"h1"},"replication":{"enabled":false,"targetHost":"h2"}})");
    // The replica host is known here but the primary is not, so only the planned failover's extra
    // check can refuse it. app5 is the reverse case, with a known primary and no replica host.
    putVM("app4", R"({"placement":{"clusterName":"c9"})" + repl + "}");
    putVM("app5",
          R"({"placement":{"hostName":"h1"},"replication":{"enabled":true,"targetCluster":"c8"}})");
  }
  // Stores the VM directly, without going through a route, which is how app4 and app5 can name
  // clusters that do not exist.
  void putVM(const std::string& name, const std::string& specJSON) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec = testing::FromJSON<types::VMSpec>(specJSON);
    auto put = this->S().PutVM(Context(), vm);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  http::httptest::Recorder failover(std::string_view vm, std::string body) {
    return this->call("POST", "/api/v1/vms/" + std::string(vm) + "/failover", std::move(body));
  }
  http::httptest::Recorder removeReplica(std::string_view vm, std::string body) {
    return this->call("POST", "/api/v1/vms/" + std::string(vm) + "/remove-replica",
                      std::move(body));
  }
  // The newest audit record of kind: an audit is stored "Succeeded", the
  // agent's job "Pending".
  types::Job lastAudit(std::string_view kind) {
    // The audit and the agent's job have the same kind, so the state is what tells them apart. The
    // list is newest first, which matters in Actions, where several rows share a kind and the
    // first match must be the one from the current row.
    for (auto& j : this->jobsOfKind(kind)) {
      if (j.state == "Succeeded") return j;
    }
    ADD_FAILURE() << "no audit of " << kind;
    // An empty record lets the caller's comparisons fail normally instead of reading something
    // that is not there.
    return {};
  }
};
// Each test below runs once for every store in BothStores.
TYPED_TEST_SUITE(RestFailover, testing::BothStores, testing::FactoryNames);

// The flip of app1 (on h1, replica on h2) as PlanFlip writes it, with
// replEnabled as given.
types::JobParams flipOfApp1(std::string enabled) {
  // The two hosts change places: the VM is placed on h2, and h1 becomes its replica target. The
  // frequency and port of app1's spec appear as text, because job parameters are strings.
  return {{"flip", "full"},
          {"placeHost", "h2"},
          {"replTargetHost", "h1"},
          {"replicaServer", "h1"},
          {"ensureReplicaHost", "h1"},
          {"ensureReplicaPath", ""},
          {"replEnabled", enabled},
          {"freq", "30"},
          {"auth", "Kerberos"},
          {"port", "80"}};
}

// Entries of b replace those of a with the same key. The first map is taken by value, so the
// caller's own copy stays unchanged.
types::JobParams with(types::JobParams a, const types::JobParams& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

TYPED_TEST(RestFailover, Refusals) {
  struct Case {
    std::string name, vm, body;
    int code;
    std::string error;
  };
  // The unknown actions are tried on three VMs to fix the order of the checks. On app2 and app3
  // the state of replication answers first, and only on app1, where those checks pass, is the
  // action itself refused. The oversized row has 64 << 10 = 65536 filler characters, so the JSON
  // around them takes it past the limit.
  const std::vector<Case> cases = {
      {"an empty body", "app1", "", 400, "invalid body: EOF"},
      {"an unreadable body", "app1", "{", 400, "invalid body: …"},
      {"a vlan of the wrong type", "app1", R"({"action":"test","vlan":"1"})", 400,
       "invalid body: …"},
      {"over 64 KiB", "app1",
       R"({"action":"test","network":")" + std::string(64 << 10, 'x') + "\"}", 400,
       "invalid body: http: request body too large"},
      {"no such VM", "nope", R"({"action":"test"})", 404, "vm not found"},
      {"no replication", "app2", R"({"action":"test"})", 409,
       "app2 has no replication configured — enable replication before a failover"},
      {"an unknown action without replication", "app2", R"({"action":"Planned"})", 409,
       "app2 has no replication configured — enable replication before a failover"},
      {"replication disabled", "app3", R"({"action":"planned"})", 409,
       "app3 has replication disabled — enable it before a failover"},
      {"an unknown action on a disabled VM", "app3", R"({"action":"Cancel"})", 409,
       "app3 has replication disabled — enable it before a failover"},
      {"no replica host", "app5", R"({"action":"test"})", 409,
       "cannot determine the replica host for app5 (check its replication target)"},
      {"no primary for a planned failover", "app4", R"({"action":"planned"})", 409,
       "cannot determine the current primary host for app4"},
      {"an unknown action, after the checks", "app1", R"({"action":"Planned"})", 400,
       "unknown failover action: Planned"},
      {"no action", "app1", "{}", 400, "unknown failover action: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->failover(c.vm, c.body);
    EXPECT_EQ(rec.code(), c.code);
    // What follows the prefix is the decoder's wording, so it is not compared.
    if (c.error.ends_with("…")) {
      EXPECT_THAT(rec.body(), StartsWith(R"({"error":"invalid body: )"));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  // The list holds audits as well as agent jobs, so one check covers both.
  EXPECT_TRUE(this->jobs().empty()) << "nothing queued, nothing audited";
}

TYPED_TEST(RestFailover, Actions) {
  struct Case {
    std::string name, vm, body;
    std::string kind, host;
    types::JobParams params;
    std::string action;
  };
  // The rows leave out the last field, which the loop fills from the body. They also pin down what
  // is trimmed: "  ISO " arrives as "ISO" and a blank network is dropped, while the recovery point
  // " rp1 " keeps its spaces. A planned failover drops its recovery point altogether.
  const std::vector<Case> cases = {
      {"test",
       "app1",
       R"({"action":"test","network":"  ISO "})",
       "VMTestFailover",
       "h2",
       {{"vm", "app1"}, {"network", "ISO"}}},
      {"stop-test",
       "app1",
       R"({"action":"stop-test","network":"  "})",
       "VMStopTestFailover",
       "h2",
       {{"vm", "app1"}}},
      {"planned, with no recovery point", "app1", R"({"action":"planned","recoveryPoint":"rp1"})",
       "VMPlannedFailover", "h2",
       with(flipOfApp1("true"), {{"vm", "app1"}, {"primaryHost", "h1"}})},
      {"unplanned", "app1",
       R"({"action":"unplanned","recoveryPoint":" rp1 ","dvport":"web","recoveryPoint2":1})",
       "VMFailover", "h2",
       with(flipOfApp1("false"),
            {{"vm", "app1"}, {"recoveryPoint", " rp1 "}, {"dvport", "web"}, {"vlan", "0"}})},
      {"a VLAN without a port", "app1", R"({"action":"unplanned","vlan":12})", "VMFailover", "h2",
       with(flipOfApp1("false"), {{"vm", "app1"}})},
      {"a port with its VLAN",
       "app1",
       R"({"action":"test","dvport":" web ","vlan":12})",
       "VMTestFailover",
       "h2",
       {{"vm", "app1"}, {"dvport", "web"}, {"vlan", "12"}}},
      {"cancel while enabled",
       "app1",
       R"({"action":"cancel"})",
       "VMCancelFailover",
       "h2",
       {{"vm", "app1"}}},
      {"reverse while enabled",
       "app1",
       R"({"action":"reverse"})",
       "VMReverseReplication",
       "h2",
       {{"vm", "app1"}, {"flip", "enable"}}},
      {"cancel while disabled goes where the VM runs",
       "app3",
       R"({"action":"cancel"})",
       "VMCancelFailover",
       "h1",
       {{"vm", "app3"},
        {"flip", "full"},
        {"placeHost", "h2"},
        {"replTargetHost", "h1"},
        {"replicaServer", "h1"},
        {"ensureReplicaHost", "h1"},
        {"ensureReplicaPath", ""},
        {"replEnabled", "true"},
        {"freq", "0"},
        {"auth", ""},
        {"port", "0"}}},
      {"reverse while disabled",
       "app3",
       R"({"action":"reverse"})",
       "VMReverseReplication",
       "h1",
       {{"vm", "app3"}, {"flip", "enable"}}},
  };
  // Taken by value, because the loop writes to the row.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The text searched for is 10 characters long, so adding 10 gives the start of the value, and
    // the next line cuts it at the closing quote. In {"action":"test","network":...} the match is
    // at 1, the value starts at 11, and "test" is left.
    c.action = c.body.substr(c.body.find(R"("action":")") + 10);
    c.action = c.action.substr(0, c.action.find('"'));
    auto rec = this->failover(c.vm, c.body);
    const types::Job job = this->queued(rec);
    EXPECT_EQ(job.kind, c.kind);
    EXPECT_EQ(job.hostName, c.host);
    EXPECT_EQ(job.params, c.params);
    EXPECT_EQ(job.state, "Pending");
    EXPECT_EQ(job.createdBy, "system");
    // Read back by its id, to show that the parameters in the reply are also the ones the agent's
    // job was stored with.
    const auto stored = this->job(job.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->params, c.params);
    const auto audit = this->lastAudit(c.kind);
    // An audit carries the VM's name in hostName, whereas the agent's job carries the host that is
    // to run it.
    EXPECT_EQ(audit.hostName, c.vm);
    EXPECT_EQ(audit.createdBy, "system");
    EXPECT_EQ(audit.params, (types::JobParams{{"vm", c.vm}, {"action", c.action}}));
    EXPECT_EQ(audit.message, c.action + " failover of " + c.vm);
  }
}

TYPED_TEST(RestFailover, RemoveReplica) {
  struct Case {
    std::string name, vm, body;
    int code;
    // For a 202 this is the host the job must go to, for other codes the refusal text.
    std::string hostOrError;
  };
  // The blank and the missing host get the same refusal. The accepted rows show that a known host
  // gets its registered spelling, that an unknown one is kept as typed, and that the VM itself
  // need not exist.
  const std::vector<Case> cases = {
      {"an empty body", "app1", "", 400, "invalid body: EOF"},
      {"a blank host", "app1", R"({"host":"  "})", 400, "the replica copy's host is required"},
      {"no host", "app1", R"({})", 400, "the replica copy's host is required"},
      {"the registered spelling", "app1", R"({"host":" H2 "})", 202, "h2"},
      {"a host the centre does not know", "app1", R"({"host":"Hx"})", 202, "Hx"},
      {"a VM the centre does not declare", "ghost", R"({"host":"h1"})", 202, "h1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->removeReplica(c.vm, c.body);
    ASSERT_EQ(rec.code(), c.code) << rec.body();
    if (c.code != 202) {
      EXPECT_EQ(rec.body(), ErrorBody(c.hostOrError));
      continue;
    }
    const types::Job job = this->queued(rec);
    EXPECT_EQ(job.kind, "VMRemoveReplica");
    EXPECT_EQ(job.hostName, c.hostOrError);
    // The job names its host only in hostName. The audit uses that field for the VM, so it repeats
    // the host among its parameters.
    EXPECT_EQ(job.params, (types::JobParams{{"vm", c.vm}}));
    EXPECT_EQ(job.createdBy, "system");
    const auto audit = this->lastAudit("VMRemoveReplica");
    EXPECT_EQ(audit.hostName, c.vm);
    EXPECT_EQ(audit.message, "removed replica copy of " + c.vm + " on " + c.hostOrError);
    EXPECT_EQ(audit.params, (types::JobParams{{"vm", c.vm}, {"host", c.hostOrError}}));
  }
}

TYPED_TEST(RestFailover, StoreFailures) {
  struct Case {
    std::string op, path, body, logged;
  };
  // A VM that cannot be read must give a 500, not the 404 of a missing one. Both routes queue
  // through EnqueueJob, but each logs its own text.
  const std::vector<Case> cases = {
      {"GetVM", "/api/v1/vms/app1/failover", R"({"action":"test"})", "get vm"},
      {"EnqueueJob", "/api/v1/vms/app1/failover", R"({"action":"test"})", "enqueue failover job"},
      {"EnqueueJob", "/api/v1/vms/app1/remove-replica", R"({"host":"h2"})",
       "enqueue remove-replica job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    this->failing_->Fail(c.op);
    auto rec = this->call("POST", c.path, c.body);
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    // The log is not cleared between rows, so each row needs a logged text of its own for the
    // count to stay at 1.
    EXPECT_EQ(this->log_.count({"level=ERROR", "rest " + c.logged + " failed"}), 1u);
  }
  // The audit comes after the enqueue, so a job that could not be queued leaves no audit either.
  EXPECT_TRUE(this->jobs().empty());
}

}  // namespace
}  // namespace wendrel::rest
