// Cluster shutdown, decommission and host maintenance on each store: the
// jobs queued and their order, the update runs that block, the member
// unwind, and the last-member rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_ops.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/server.h"

namespace wendrel::rest {
namespace {

using testing::Canonical;

// A cluster of n1 and n2 with a switch, a storage path, live migration (the
// default) and a replica broker, as its PUT fans them out.
constexpr const char* kTwoMembers = R"({"spec":{"members":["n1","n2"],
    "switches":[{"name":"SET1","hostNICs":{"n1":["NIC1","NIC2"],"n2":["NIC1"]}}],
    "defaultStoragePath":"C:\\ClusterStorage\\vol1",
    "replicaBroker":{"name":"rb1","storagePath":"C:\\Replica"}}})";

// The start text must parse: the result of Time::Parse is dereferenced unchecked, so a bad literal
// breaks the test itself rather than a case. The default start is the one the expected refusals
// quote.
types::ClusterUpdateRun run(std::string id, std::string cluster, std::string state,
                            std::string started = "2024-05-01T10:00:00Z") {
  types::ClusterUpdateRun r;
  r.id = std::move(id);
  r.clusterName = std::move(cluster);
  r.state = std::move(state);
  r.startedAt = *Time::Parse(started);
  return r;
}

// Base of the suites that need a server. The members of ClusterServerTest depend on Factory, so
// calls to them are written with this->; a bare name would not be looked up in the dependent base.
template <class Factory>
class ClusterOps : public testing::ClusterServerTest<Factory> {
 protected:
  http::httptest::Recorder post(const std::string& target, std::string body = {},
                                http::Headers headers = {}) {
    return this->call("POST", target, std::move(body), std::move(headers));
  }
  // Writes straight to the store, and a run put again under the same id replaces the one stored.
  // The tests use that to end or pause a run. A failed ASSERT here leaves only this helper, not
  // the test that called it.
  void putRun(const types::ClusterUpdateRun& r) {
    ASSERT_TRUE(this->S().PutClusterUpdateRun(Context(), r).has_value());
  }
  // "host kind" of every job but the audit records, oldest first.
  std::vector<std::string> agentJobs() {
    std::vector<std::string> out;
    auto all = this->jobs();
    // The store lists jobs newest first, so the walk goes backwards. Audit records are told apart
    // by their state alone: work waiting for an agent is Pending, and they are not.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->state == "Pending") out.push_back(it->hostName + " " + it->kind);
    }
    return out;
  }
};

// An empty subclass gives this suite a name of its own, because TYPED_TEST_SUITE binds its list of
// stores to one fixture class.
template <class Factory>
class ClusterShutdown : public ClusterOps<Factory> {};
TYPED_TEST_SUITE(ClusterShutdown, testing::BothStores, testing::FactoryNames);

// The rule is a rotation by one: members a, b, c are shut down as b, c, a, and the reply, its
// message and the audit all show that order. With one member the rotation changes nothing, which
// the cluster solo checks.
TYPED_TEST(ClusterShutdown, TheFirstMemberGoesLast) {
  // This goes to the store and not through the PUT handler, so nothing is fanned out and a, b and
  // c have no desired records. The shutdown needs only the names in the cluster's member list.
  this->putCluster("c3", R"({"members":["a","b","c"]})");
  auto rec = this->post("/api/v1/clusters/c3/shutdown");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  EXPECT_EQ(rec.body(),
            "{\"cluster\":\"c3\",\"hosts\":[\"b\",\"c\",\"a\"],\"message\":\"Shutting down b, c, a. "
            "They will not return until someone powers them on — Wendrel cannot start a host it has no "
            "agent running on.\"}\n");
  // The order queued is the reply's; the jobs share one instant.
  auto pending = this->agentJobs();
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"a ShutdownHost", "b ShutdownHost", "c ShutdownHost"}));
  for (const auto& j : this->jobsOfKind("ShutdownHost")) {
    EXPECT_TRUE(j.params.empty());
    EXPECT_EQ(j.createdBy, "system");
  }
  const auto audits = this->jobsOfKind("ShutdownCluster");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "c3");
  EXPECT_EQ(audits[0].message, "shutting down b, c, a");
  EXPECT_TRUE(audits[0].params.empty());

  this->putCluster("solo", R"({"members":["Only"]})");
  auto one = this->post("/api/v1/clusters/solo/shutdown");
  ASSERT_EQ(one.code(), 202);
  EXPECT_NE(one.body().find("\"hosts\":[\"Only\"]"), std::string::npos);
}

// A cluster that is stored but lists no members gets 400, which sets it apart from the 404 of an
// unknown name. Neither refusal leaves an audit record, so the job list stays entirely empty.
TYPED_TEST(ClusterShutdown, NotFoundAndNoMembers) {
  auto missing = this->post("/api/v1/clusters/c9/shutdown");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), testing::ErrorBody("cluster not found: c9"));
  this->putCluster("empty", R"({})");
  auto empty = this->post("/api/v1/clusters/empty/shutdown");
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.body(),
            testing::ErrorBody("this cluster has no members on record, so there is nothing to shut down"));
  EXPECT_TRUE(this->jobs().empty());
}

// Two comparisons differ on purpose: the cluster name is matched without regard to letter case,
// the state exactly. So a run of "C3" blocks c3, while the state "running" does not block.
TYPED_TEST(ClusterShutdown, OnlyARunningOrPendingUpdateBlocks) {
  this->putCluster("c3", R"({"members":["a","b","c"]})");
  // The text names the cluster as c3 even when the run was stored for "C3": the name comes from
  // the cluster asked for, not from the run.
  const std::string blocked =
      "an update of c3 is running (started 2024-05-01T10:00:00Z). It is draining and rebooting nodes, "
      "and shutting the cluster down underneath it would leave a node held out of the cluster. Cancel "
      "the update first, then shut down.";
  struct Case {
    const char* label;
    std::vector<types::ClusterUpdateRun> runs;
    std::string error;  // empty: the shutdown goes ahead
  };
  // The name c30 guards against matching by prefix. In the last case r1 has succeeded and is
  // passed over, so r2 is quoted: 12:00:00.75+02:00 becomes 12:00:00+02:00. That is the same
  // instant as 10:00:00Z, so the case would fail if the time were turned into UTC or kept its
  // fraction.
  const Case cases[] = {
      {"running, in other letter case", {run("r1", "C3", "Running")}, blocked},
      {"pending", {run("r1", "c3", "Pending")}, blocked},
      {"paused", {run("r1", "c3", "Paused")}, ""},
      {"succeeded", {run("r1", "c3", "Succeeded")}, ""},
      {"failed", {run("r1", "c3", "Failed")}, ""},
      {"a state in other letter case", {run("r1", "c3", "running")}, ""},
      {"another cluster's", {run("r1", "c30", "Running")}, ""},
      {"a fraction dropped, the offset kept",
       {run("r1", "c3", "Succeeded"), run("r2", "c3", "Running", "2024-05-01T12:00:00.75+02:00")},
       "an update of c3 is running (started 2024-05-01T12:00:00+02:00). It is draining and rebooting "
       "nodes, and shutting the cluster down underneath it would leave a node held out of the cluster. "
       "Cancel the update first, then shut down."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& r : c.runs) this->putRun(r);
    // All cases share one store, and each accepted shutdown leaves three host jobs and an audit
    // behind. A refusal can therefore only be checked against the count taken just before it, not
    // against an empty list.
    const size_t before = this->jobs().size();
    auto rec = this->post("/api/v1/clusters/c3/shutdown");
    if (c.error.empty()) {
      EXPECT_EQ(rec.code(), 202) << rec.body();
    } else {
      EXPECT_EQ(rec.code(), 409);
      EXPECT_EQ(rec.body(), testing::ErrorBody(c.error));
      EXPECT_EQ(this->jobs().size(), before);
    }
    // Ended before the next case.
    for (auto r : c.runs) {
      r.state = "Cancelled";
      this->putRun(r);
    }
  }
}

// Hosts are queued in the order b, c, a, and the first failure ends the loop. Failing call 1
// queues nothing; failing call 2 leaves b queued, names c as the one that failed and never tries
// a. The audit belongs to a shutdown queued in full, so neither request writes one.
TYPED_TEST(ClusterShutdown, AQueueFailureStopsAtOnce) {
  this->putCluster("c3", R"({"members":["a","b","c"]})");
  this->failing_->FailOnCall("EnqueueJob", 1);
  auto first = this->post("/api/v1/clusters/c3/shutdown");
  EXPECT_EQ(first.code(), 500);
  EXPECT_EQ(first.body(),
            testing::ErrorBody("shut down c3: queued  but could not queue b: injected failure of "
                               "EnqueueJob. Those hosts are going down; shut down b from its own page."));
  EXPECT_TRUE(this->jobs().empty()) << "no job and no audit";

  this->failing_->FailOnCall("EnqueueJob", 2);  // the second of the next request
  auto second = this->post("/api/v1/clusters/c3/shutdown");
  EXPECT_EQ(second.code(), 500);
  EXPECT_EQ(second.body(),
            testing::ErrorBody("shut down c3: queued b but could not queue c: injected failure of "
                               "EnqueueJob. Those hosts are going down; shut down c from its own page."));
  EXPECT_EQ(this->agentJobs(), std::vector<std::string>{"b ShutdownHost"});
  EXPECT_TRUE(this->jobsOfKind("ShutdownCluster").empty());

  // When the runs cannot be listed, nobody knows whether an update is in progress, so the request
  // ends in a 500 instead of going ahead as if none were.
  this->failing_->Fail("ListClusterUpdateRuns");
  EXPECT_EQ(this->post("/api/v1/clusters/c3/shutdown").code(), 500);
  EXPECT_EQ(this->log_.count({"rest list cluster update runs failed"}), 1u);
}

// Needs no server or store, so it is a plain TEST and runs once. A value counts only when it is a
// JSON boolean: "yes", 1 and null all leave their flag false without harming the others. Member
// names match in any letter case. A syntax error costs everything, even a complete member before
// it: the cut-off text with "cleanupIscsi":true yields false.
TEST(ClusterDecommission, FlagsAreReadOneByOne) {
  struct Case {
    const char* body;
    bool iscsi, storage, switches;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"{}", false, false, false},
      {R"({"cleanupSwitches":true})", false, false, true},
      {R"({"cleanupIscsi":"yes","cleanupSwitches":true})", false, false, true},
      {R"({"cleanupIscsi":true,"cleanupStorage":1,"cleanupSwitches":null})", true, false, false},
      {R"({"CLEANUPSTORAGE":true,"other":{"x":[1]}})", false, true, false},
      {R"({"cleanupIscsi":true,)", false, false, false},
      {R"([{"cleanupIscsi":true}])", false, false, false},
      {"null", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto f = decodeDecommissionFlags(c.body);
    EXPECT_EQ(f.cleanupIscsi, c.iscsi);
    EXPECT_EQ(f.cleanupStorage, c.storage);
    EXPECT_EQ(f.cleanupSwitches, c.switches);
  }
}

template <class Factory>
class ClusterDecommission : public ClusterOps<Factory> {
 protected:
  // Goes through the PUT handler, unlike putCluster, because the decommission can only take back
  // what a fan-out has written. It is the handler that fills in live migration and creates the
  // desired records of n1 and n2.
  void putTwoMembers() {
    auto rec = this->call("PUT", "/api/v1/clusters/c1", kTwoMembers);
    ASSERT_EQ(rec.code(), 200) << rec.body();
  }
  // unwound is optional so that a reply without the member can be told from one with an empty
  // list; the tests rely on its absence when there was nothing to take back.
  struct reply {
    std::string status, cluster, former, jobId, note;
    std::optional<std::vector<std::string>> unwound;
  };
  // Each member is kept raw and decoded on its own, so one that is absent or of another type reads
  // as empty text and fails only the comparison that needs it. An unwound of the wrong type still
  // counts as present, as an empty list.
  static reply parse(const http::httptest::Recorder& rec) {
    auto m = json::Parse<std::map<std::string, json::Raw>>(rec.body());
    EXPECT_TRUE(m.has_value()) << rec.body();
    reply out;
    if (!m) return out;
    auto text = [&](const char* k) {
      auto it = m->find(k);
      return it == m->end() ? std::string() : json::Parse<std::string>(it->second.text).value_or("");
    };
    out.status = text("status");
    out.cluster = text("cluster");
    out.former = text("former");
    out.jobId = text("jobId");
    out.note = text("note");
    if (m->contains("unwound")) out.unwound = json::Parse<std::vector<std::string>>(m->at("unwound").text).value_or(std::vector<std::string>{});
    return out;
  }
};
TYPED_TEST_SUITE(ClusterDecommission, testing::BothStores, testing::FactoryNames);

constexpr const char* kNote =
    "ClusterDestroy job enqueued on the former. The cluster stays in desired state until the teardown "
    "succeeds, so a failure can be read and retried. Hosts remain onboarded as standalone. For a full "
    "baseline reset (agent uninstall, disk wipe), use scripts/reset-rig.ps1.";
// Begins with a space because it is appended directly to kNote when a cleanup was asked for.
constexpr const char* kCleanupNote =
    " The requested per-member cleanup (see completeDecommission) runs only once the teardown has "
    "actually succeeded, not before.";

// The request has no body, so all cleanup flags are false and the note ends without the cleanup
// sentence. The first member, n1, is the former and receives the teardown job.
TYPED_TEST(ClusterDecommission, UnwindsEveryMemberAndQueuesTheTeardown) {
  this->putTwoMembers();
  auto rec = this->post("/api/v1/clusters/c1/decommission");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto got = this->parse(rec);
  EXPECT_EQ(got.status, "decommissioning");
  EXPECT_EQ(got.cluster, "c1");
  EXPECT_EQ(got.former, "n1");
  EXPECT_EQ(got.jobId.size(), 32u);
  EXPECT_EQ(got.note, kNote);
  // Lines are grouped by member in the order of the member list, three for each. Switches do not
  // appear, because the members keep them.
  EXPECT_EQ(got.unwound, (std::vector<std::string>{
                             "n1: default VM and VHD path C:\\ClusterStorage\\vol1",
                             "n1: live migration settings",
                             "n1: replica server storage C:\\Replica",
                             "n2: default VM and VHD path C:\\ClusterStorage\\vol1",
                             "n2: live migration settings",
                             "n2: replica server storage C:\\Replica",
                         }));

  auto job = this->job(got.jobId);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->hostName, "n1");
  EXPECT_EQ(job->kind, "ClusterDestroy");
  EXPECT_EQ(job->state, "Pending");
  // The flags travel with the teardown job as text, written out even when false. The audit repeats
  // them and carries the job's id in place of the cluster name, so the request can be traced to
  // the job it queued.
  EXPECT_EQ(job->params, (types::JobParams{{"cluster", "c1"},
                                           {"cleanupIscsi", "false"},
                                           {"cleanupStorage", "false"},
                                           {"cleanupSwitches", "false"}}));
  const auto audits = this->jobsOfKind("DecommissionCluster");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "c1");
  EXPECT_EQ(audits[0].message, "decommission requested; ClusterDestroy queued on n1");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"jobId", got.jobId},
                                                {"cleanupIscsi", "false"},
                                                {"cleanupStorage", "false"},
                                                {"cleanupSwitches", "false"}}));
  EXPECT_EQ(this->log_.count({"level=INFO", "cluster decommission requested", "cluster=c1", "former=n1",
                              "job=" + got.jobId, "cleanupIscsi=false", "cleanupSwitches=false"}),
            1u);

  // The members stand alone and keep their switch; the cluster stays until
  // the teardown succeeds.
  auto n1 = this->desired("n1");
  ASSERT_TRUE(n1.has_value());
  // The whole spec is compared, so a leftover of storage, live migration, replica settings or
  // membership fails the test as surely as a lost switch. The two adapters are those that hostNICs
  // gave n1; the teaming mode and load balancing were not in the cluster's PUT.
  EXPECT_EQ(json::Encode(n1->spec), Canonical<types::HostSpec>(R"({"fqdn":"n1",
      "enableHyperVRole":true,"rebootPolicy":"IfNeeded",
      "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1","NIC2"],
          "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}]}})"));
  EXPECT_FALSE(this->desired("n2")->spec.clusterMembership.has_value());
  EXPECT_TRUE(this->cluster("c1").has_value());

  // Again: another teardown, and nothing left to unwind.
  auto again = this->post("/api/v1/clusters/c1/decommission");
  ASSERT_EQ(again.code(), 200);
  EXPECT_FALSE(this->parse(again).unwound.has_value()) << again.body();
  EXPECT_EQ(this->jobsOfKind("ClusterDestroy").size(), 2u);
}

// A body that cannot be used is not refused here: the decommission goes ahead with the flags off.
// The oversized case is valid JSON with cleanupSwitches true and 71680 bytes of padding against a
// limit of 65536, so its false comes from the size alone.
TYPED_TEST(ClusterDecommission, TheBody) {
  struct Case {
    const char* label;
    std::string body;
    http::Headers headers;
    bool switches;
    bool iscsi;
  };
  const Case cases[] = {
      {"none", "", {}, false, false},
      {"cleanupSwitches", R"({"cleanupSwitches":true})", {}, true, false},
      {"one of the wrong type", R"({"cleanupIscsi":"yes","cleanupSwitches":true})", {}, true, false},
      {"a syntax error", R"({"cleanupSwitches":true)", {}, false, false},
      {"chunked and empty", "", {{"Transfer-Encoding", "chunked"}}, false, false},
      {"chunked", R"({"cleanupIscsi":true})", {{"Transfer-Encoding", "chunked"}}, false, true},
      {"over 64 KiB", R"({"cleanupSwitches":true,"pad":")" + std::string(70 << 10, 'x') + "\"}", {}, false,
       false},
  };
  // Stored directly, so x and y have no desired records and there is nothing to unwind. The same
  // cluster is decommissioned once for each case, and the jobId in each reply picks out the right
  // teardown job.
  this->putCluster("c2", R"({"members":["x","y"]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->post("/api/v1/clusters/c2/decommission", c.body, c.headers);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    auto got = this->parse(rec);
    EXPECT_EQ(got.note, std::string(kNote) + (c.switches || c.iscsi ? kCleanupNote : ""));
    // Members without desired records are passed over without a word.
    EXPECT_FALSE(got.unwound.has_value());
    auto job = this->job(got.jobId);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->hostName, "x");
    EXPECT_EQ(job->params.at("cleanupSwitches"), c.switches ? "true" : "false");
    EXPECT_EQ(job->params.at("cleanupIscsi"), c.iscsi ? "true" : "false");
    EXPECT_EQ(job->params.at("cleanupStorage"), "false");
  }
}

TYPED_TEST(ClusterDecommission, RefusalsAndStoreFailures) {
  EXPECT_EQ(this->post("/api/v1/clusters/c9/decommission").body(), testing::ErrorBody("cluster not found: c9"));
  this->putCluster("empty", R"({})");
  auto empty = this->post("/api/v1/clusters/empty/decommission");
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.body(), testing::ErrorBody("cluster has no members to decommission"));

  // With EnqueueJob failing, n1 still has its membership afterwards. The teardown must be queued
  // before the members are unwound; the other way round, a queue failure would strip the hosts of
  // their settings with no job to take the cluster apart.
  this->putTwoMembers();
  this->failing_->Fail("EnqueueJob");
  EXPECT_EQ(this->post("/api/v1/clusters/c1/decommission").code(), 500);
  EXPECT_EQ(this->log_.count({"rest enqueue cluster destroy failed"}), 1u);
  EXPECT_TRUE(this->desired("n1")->spec.clusterMembership.has_value()) << "nothing unwound";
}

// Fail stays in force for later calls, so the writes of both n1 and n2 fail, and a warning for
// each shows that the loop did not stop at the first. The teardown is already queued by then, so
// the reply is still 200. The six lines are what the unwind set out to remove, three for each
// member, whether or not the write was stored.
TYPED_TEST(ClusterDecommission, AFailedMemberWriteIsLoggedAndTheLoopGoesOn) {
  this->putTwoMembers();
  this->failing_->Fail("PutDesiredHost");
  auto rec = this->post("/api/v1/clusters/c1/decommission");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(this->parse(rec).unwound->size(), 6u);
  EXPECT_EQ(this->log_.count({"level=WARN", "decommission: unwind fan-out failed", "host=n1"}), 1u);
  EXPECT_EQ(this->log_.count({"level=WARN", "decommission: unwind fan-out failed", "host=n2"}), 1u);
  EXPECT_EQ(this->jobsOfKind("ClusterDestroy").size(), 1u);
  EXPECT_EQ(this->jobsOfKind("DecommissionCluster").size(), 1u);
}

// The refusal comes before any effect: no teardown, no audit, and the members keep their
// membership. The run is stored for "C1" to check that letter case is ignored here as it is for a
// shutdown.
TYPED_TEST(ClusterDecommission, RefusedUnderARunningUpdate) {
  this->putTwoMembers();
  this->putRun(run("r1", "C1", "Running"));
  auto rec = this->post("/api/v1/clusters/c1/decommission", R"({"cleanupSwitches":true})");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(),
            testing::ErrorBody("an update of c1 is running (started 2024-05-01T10:00:00Z). It is draining "
                               "and rebooting nodes, and destroying the cluster underneath it would leave a "
                               "node held out of the cluster. Cancel the update first, then decommission."));
  EXPECT_TRUE(this->jobsOfKind("ClusterDestroy").empty());
  EXPECT_TRUE(this->jobsOfKind("DecommissionCluster").empty());
  EXPECT_TRUE(this->desired("n1")->spec.clusterMembership.has_value()) << "nothing unwound";

  // Replaces r1 by id. A paused run does not block, so the same request now passes, and the single
  // audit found belongs to it and not to the one refused.
  this->putRun(run("r1", "C1", "Paused"));
  auto paused = this->post("/api/v1/clusters/c1/decommission");
  ASSERT_EQ(paused.code(), 200) << paused.body();
  const auto audits = this->jobsOfKind("DecommissionCluster");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].params.at("jobId"), this->parse(paused).jobId);
}

// The unwind clears a path only where it equals the cluster's defaultStoragePath. The VM path
// D:\\VMs matches and is emptied; the VHD path E:\\Disks differs and stays.
TYPED_TEST(ClusterDecommission, AMemberInOtherLetterCaseUnwindsItsRecord) {
  this->putCluster("c1", R"({"members":["HOST1"],"defaultStoragePath":"D:\\VMs"})");
  this->putHost("host1", R"({"clusterMembership":{"clusterName":"c1"},
      "storage":{"defaultVMPath":"D:\\VMs","defaultVHDPath":"E:\\Disks"}})");
  auto rec = this->post("/api/v1/clusters/c1/decommission");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto got = this->parse(rec);
  EXPECT_EQ(got.former, "HOST1");
  // There is no live migration line: the cluster was stored directly, and its default is filled in
  // only by the checks of a PUT. The line names the member as the cluster spells it, not as the
  // record does.
  EXPECT_EQ(got.unwound, std::vector<std::string>{"HOST1: default VM and VHD path D:\\VMs"});
  auto host1 = this->desired("host1");
  ASSERT_TRUE(host1.has_value());
  EXPECT_FALSE(host1->spec.clusterMembership.has_value());
  EXPECT_EQ(host1->spec.storage.defaultVMPath, "");
  EXPECT_EQ(host1->spec.storage.defaultVHDPath, "E:\\Disks") << "a path of the operator's own stays";
  EXPECT_EQ(this->job(got.jobId)->hostName, "HOST1") << "the job goes to the member as written";
}

// A known gap, kept: the unwind happens when the request is made, so a
// cluster write before the teardown succeeds fans the settings back.
TYPED_TEST(ClusterDecommission, AClusterPutBeforeTheTeardownFansTheSettingsBack) {
  this->putTwoMembers();
  ASSERT_EQ(this->post("/api/v1/clusters/c1/decommission").code(), 200);
  // Shows that the unwind really took place. Without this check the membership found at the end
  // could be left over from the first PUT.
  ASSERT_FALSE(this->desired("n1")->spec.clusterMembership.has_value());
  ASSERT_EQ(this->call("PUT", "/api/v1/clusters/c1", kTwoMembers).code(), 200);
  auto n1 = this->desired("n1");
  ASSERT_TRUE(n1->spec.clusterMembership.has_value());
  EXPECT_EQ(n1->spec.clusterMembership->clusterName, "c1");
  EXPECT_EQ(n1->spec.storage.defaultVMPath, "C:\\ClusterStorage\\vol1");
}

template <class Factory>
class HostMaintenance : public ClusterOps<Factory> {
 protected:
  http::httptest::Recorder maintenance(const std::string& host, std::string body) {
    return this->post("/api/v1/hosts/" + host + "/maintenance", std::move(body));
  }
  // Storing a status is what makes a host count as reporting. The store's clock starts at the
  // system's now, so the contact is recent enough for the host to be online.
  void online(const std::string& name) {
    types::HostStatus st;
    st.phase = "Ready";
    this->putStatus(name, st);
  }
};
TYPED_TEST_SUITE(HostMaintenance, testing::BothStores, testing::FactoryNames);

// The blanks around the reason are deliberate: the stored record and the audit message must both
// show it trimmed, as "disk swap".
const char* kEnter = R"({"enabled":true,"reason":"  disk swap "})";

std::string lastMemberText(const std::string& host, const std::string& cluster) {
  return host + " is the last member of " + cluster +
         " still available, so draining it would leave the cluster's roles nowhere to go — this stops "
         "the cluster rather than pausing a node. Bring another member back into service first.";
}

// putHost makes generation 1 and entering maintenance makes generation 2. The reply is the stored
// host itself, so the test reads its spec from there.
TYPED_TEST(HostMaintenance, EnterAndLeave) {
  this->putHost("n1", R"({"fqdn":"n1.example"})");
  auto rec = this->maintenance("n1", kEnter);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto stored = json::Parse<types::Host>(rec.body());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::Encode(*stored->spec.maintenance), R"({"enabled":true,"reason":"disk swap"})");
  EXPECT_EQ(stored->meta.generation, 2);
  EXPECT_EQ(stored->spec.fqdn, "n1.example") << "the rest is written back as read";
  auto enter = this->jobsOfKind("EnterMaintenance");
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(enter[0].hostName, "n1");
  EXPECT_EQ(enter[0].message, "n1 placed in maintenance: disk swap");
  EXPECT_EQ(enter[0].params, (types::JobParams{{"host", "n1"}}));

  // A blank reason is left out, of the host's desired maintenance and of the message.
  ASSERT_EQ(this->maintenance("n1", R"({"enabled":true,"reason":"   "})").code(), 200);
  EXPECT_EQ(json::Encode(*this->desired("n1")->spec.maintenance), R"({"enabled":true})");
  // Index 0 is the newest job, here the entry made without a reason.
  EXPECT_EQ(this->jobsOfKind("EnterMaintenance")[0].message, "n1 placed in maintenance");

  auto leave = this->maintenance("n1", R"({"enabled":false})");
  ASSERT_EQ(leave.code(), 200);
  // Leaving removes the maintenance member altogether rather than storing it with enabled false.
  EXPECT_FALSE(this->desired("n1")->spec.maintenance.has_value());
  // Taken after the first leave, so that the second can be shown not to write a new generation.
  // The second body also carries an unknown member, which is accepted, unlike in a cluster PUT.
  const int64_t generation = this->desired("n1")->meta.generation;
  // Leaving again changes nothing and is audited all the same.
  ASSERT_EQ(this->maintenance("n1", R"({"enabled":false,"extra":1})").code(), 200);
  EXPECT_EQ(this->desired("n1")->meta.generation, generation);
  auto exits = this->jobsOfKind("ExitMaintenance");
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[0].message, "n1 returned to service");
}

// Here a body that cannot be decoded is refused with 400, where a decommission would carry on with
// its defaults: entering and leaving are opposite acts, so there is nothing sensible to assume. No
// refused or failed request is audited.
TYPED_TEST(HostMaintenance, RefusalsAndFailures) {
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"an empty body", "", 400, "invalid body: "},
      {"not JSON", "{", 400, "invalid body: "},
      {"enabled of the wrong type", R"({"enabled":"yes"})", 400, "invalid body: "},
      {"over 64 KiB", R"({"reason":")" + std::string(65 << 10, 'r') + "\"}", 400, "invalid body: "},
  };
  this->putHost("n1", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->maintenance("n1", c.body);
    EXPECT_EQ(rec.code(), c.status);
    // Only the start of the error is fixed, since the decoder's own text follows it. Cutting three
    // characters drops the closing quote, the brace and the newline of the expected body, which
    // leaves a prefix to compare.
    const std::string want = testing::ErrorBody(c.error);
    EXPECT_TRUE(rec.body().starts_with(want.substr(0, want.size() - 3))) << rec.body();
  }
  auto missing = this->maintenance("n9", kEnter);
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), testing::ErrorBody("host not found, or the centre holds no desired state for it"));
  EXPECT_TRUE(this->jobs().empty());

  this->failing_->Fail("PutDesiredHost");
  EXPECT_EQ(this->maintenance("n1", kEnter).code(), 500);
  EXPECT_EQ(this->log_.count({"rest put host failed"}), 1u);
  // PutDesiredHost is still failing, but the read comes first, so this request stops at the read
  // and logs that failure instead.
  this->failing_->Fail("GetDesiredHost");
  EXPECT_EQ(this->maintenance("n1", kEnter).code(), 500);
  EXPECT_EQ(this->log_.count({"rest get host failed"}), 1u);
  EXPECT_TRUE(this->jobs().empty());
}

// The last-member rule needs a stored cluster to take the other members from. No membership, a
// cluster that does not exist and an empty cluster name each leave it nothing to check, so the
// host may enter.
TYPED_TEST(HostMaintenance, StandaloneOrAMissingClusterIsNeverRefused) {
  this->putHost("solo", "{}");
  EXPECT_EQ(this->maintenance("solo", kEnter).code(), 200);
  this->putHost("orphan", R"({"clusterMembership":{"clusterName":"gone"}})");
  EXPECT_EQ(this->maintenance("orphan", kEnter).code(), 200);
  this->putHost("nameless", R"({"clusterMembership":{"clusterName":""}})");
  EXPECT_EQ(this->maintenance("nameless", kEnter).code(), 200);
}

// Another member counts as available only if it has a record, is reporting and is not in
// maintenance. The steps give n2 these one at a time, and n1 is refused until all three hold.
TYPED_TEST(HostMaintenance, TheLastAvailableMember) {
  // n1 is listed as "N1" on purpose. If the host were compared with the list letter for letter,
  // its own entry would pass for an available peer and the last member could be drained.
  this->putCluster("c1", R"({"members":["N1","n2"]})");
  this->putHost("n1", R"({"clusterMembership":{"clusterName":"c1"}})");
  this->online("n1");  // itself, written in other letter case in members: skipped

  // n2 has no record at all.
  auto noRecord = this->maintenance("n1", kEnter);
  EXPECT_EQ(noRecord.code(), 409);
  EXPECT_EQ(noRecord.body(), testing::ErrorBody(lastMemberText("n1", "c1")));

  // n2 is declared but silent.
  this->putHost("n2", R"({"clusterMembership":{"clusterName":"c1"}})");
  EXPECT_EQ(this->maintenance("n1", kEnter).code(), 409);

  // n2 reports but is in maintenance itself.
  this->online("n2");
  // Replacing the desired record leaves the reported status alone, so n2 stays online from here on
  // and only its maintenance setting changes the outcome.
  this->putHost("n2", R"({"clusterMembership":{"clusterName":"c1"},"maintenance":{"enabled":true}})");
  EXPECT_EQ(this->maintenance("n1", kEnter).code(), 409);
  EXPECT_FALSE(this->desired("n1")->spec.maintenance.has_value()) << "nothing written";
  EXPECT_TRUE(this->jobsOfKind("EnterMaintenance").empty());

  // Maintenance switched off counts as in service.
  this->putHost("n2", R"({"clusterMembership":{"clusterName":"c1"},"maintenance":{"enabled":false}})");
  EXPECT_EQ(this->maintenance("n1", kEnter).code(), 200);

  // Leaving is never refused.
  this->putHost("n2", R"({"clusterMembership":{"clusterName":"c1"},"maintenance":{"enabled":true}})");
  // By now n1 is in maintenance, and so is n2 once more. Applying the rule to leaving as well
  // would keep both out of service for good.
  EXPECT_EQ(this->maintenance("n1", R"({"enabled":false})").code(), 200);
}

// N2 has no membership in its own record and still counts as a peer: the cluster's member list
// decides who belongs, and the record is found from that name in any letter case.
TYPED_TEST(HostMaintenance, AMemberStoredInOtherLetterCaseIsFound) {
  this->putCluster("c1", R"({"members":["n1","n2"]})");
  this->putHost("n1", R"({"clusterMembership":{"clusterName":"c1"}})");
  this->putHost("N2", "{}");
  this->online("N2");
  EXPECT_EQ(this->maintenance("n1", kEnter).code(), 200) << "n2 resolves to the record N2";
}

}  // namespace
}  // namespace wendrel::rest
