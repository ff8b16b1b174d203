// The end of a cluster decommission, on each store: the desired state it
// drops and the clean-up jobs it queues on the former members.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/grpc/settle.h"
#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/templates/settle_test_support.h"

namespace wendrel::agent {
namespace {

using settletest::JobOf;
using settletest::MakeVM;
using settletest::Val;
using Names = std::vector<std::string>;
using Params = types::JobParams;

// Passing std::nullopt leaves the members unset, which differs from an empty list in the spec but
// must lead to the same clean-up.
types::Cluster MakeCluster(const std::string& name, std::optional<Names> members,
                           const Names& switches = {}) {
  types::Cluster c;
  c.meta.name = name;
  c.spec.members = std::move(members);
  for (const auto& sw : switches) c.spec.switches.push_back({.name = sw});
  return c;
}

// A queued job as "host kind params by creator", sorted for comparison.
std::vector<std::string> QueuedJobs(store::Store& s, const Context& ctx) {
  // Reads every job in the store, so a comparison with the full list also catches jobs that should
  // not have been queued.
  std::vector<std::string> out;
  for (const auto& j : Val(s.ListJobs(ctx))) {
    std::string line = j.hostName + " " + j.kind;
    for (const auto& [k, v] : j.params) line += " " + k + "=" + v;
    line += " by " + j.createdBy;
    out.push_back(line);
  }
  // Makes the result independent of the order in which a store lists its jobs. The sort goes by
  // character code, so "HV2" comes before "hv1" in the expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Typed fixture: each test below runs once for every store in settletest::Stores, so the outcome
// has to be the same on all of them. Members of the base class need this-> because the base
// depends on the template parameter.
template <class Factory>
class Decommission : public settletest::OnStore<Factory> {
 protected:
  void PutCluster(const types::Cluster& c) { Val(this->S().PutCluster(this->ctx_, c)); }
  bool HasCluster(const std::string& name) {
    return Val(this->S().GetCluster(this->ctx_, name)).has_value();
  }
  // Runs completeDecommission directly with a finished job. former is the host the job ran on, and
  // the creator "alice" is what the queued jobs must carry on.
  void Complete(const Params& params, const std::string& former = "hv1") {
    types::Job job = JobOf("ClusterDestroy", params, former);
    job.createdBy = "alice";
    completeDecommission(this->ctx_, this->S(), this->log_.logger(), job);
  }
  std::vector<std::string> Queued() { return QueuedJobs(this->S(), this->ctx_); }
  // Returns the host as the store gave it back, so a test can compare its generation before and
  // after the decommission.
  types::Host PutHost(const std::string& name, const Names& switches,
                      const std::vector<std::pair<std::string, std::string>>& vnics) {
    types::Host h;
    h.meta.name = name;
    h.spec.fqdn = name + ".corp";
    for (const auto& sw : switches) h.spec.networking.switches.push_back({.name = sw});
    // Each pair is a vNIC name followed by the switch it hangs on.
    for (const auto& [vnic, sw] : vnics)
      h.spec.networking.managementVNICs.push_back({.name = vnic, .switchName = sw});
    return Val(this->S().PutDesiredHost(this->ctx_, h));
  }
};
TYPED_TEST_SUITE(Decommission, settletest::Stores, settletest::StoreNames);

// Two clusters whose names differ only in case show that both the VM filter and the cluster delete
// match exactly.
TYPED_TEST(Decommission, DropsTheClusterAndItsVMs) {
  this->PutCluster(MakeCluster("c1", Names{"hv1", "hv2"}));
  this->PutCluster(MakeCluster("C1", Names{"hv3"}));
  this->PutVM(MakeVM("db1", "", "c1"));
  this->PutVM(MakeVM("db2", "", "c1"));
  this->PutVM(MakeVM("other", "", "C1"));  // placement clusters match exactly
  // Placed without the cluster, so it has to survive along with "other".
  this->PutVM(MakeVM("web1", "hv1"));
  this->Complete({{"cluster", "c1"}});
  EXPECT_FALSE(this->HasCluster("c1"));
  EXPECT_TRUE(this->HasCluster("C1"));
  EXPECT_EQ(this->VMNames(), (Names{"other", "web1"}));
  EXPECT_EQ(this->log_.count({"level=INFO msg=\"cluster decommissioned; desired state dropped\"",
                              "cluster=c1", "former=hv1",
                              "job=0123456789abcdef0123456789abcdef"}),
            1u);
  // No clean-up was asked for.
  EXPECT_TRUE(this->Queued().empty());
  EXPECT_EQ(this->log_.count({"decommission cleanup"}), 0u);
}

// The clean-up parameter is set in both runs to show that it has no effect without a cluster name.
TYPED_TEST(Decommission, ADestroyWithoutAClusterNameLeavesEverything) {
  this->PutCluster(MakeCluster("c1", Names{"hv1"}));
  this->PutVM(MakeVM("db1", "", "c1"));
  // First the parameter is absent, then present but empty. Both take the same early return, hence
  // two warnings below.
  this->Complete({{"cleanupIscsi", "true"}});
  this->Complete({{"cluster", ""}, {"cleanupIscsi", "true"}});
  EXPECT_TRUE(this->HasCluster("c1"));
  EXPECT_EQ(this->VMNames(), Names{"db1"});
  EXPECT_TRUE(this->Queued().empty());
  EXPECT_EQ(this->log_.count({"level=WARN",
                              "msg=\"cluster destroy succeeded but carried no cluster name; "
                              "desired state left in place\"",
                              "job=0123456789abcdef0123456789abcdef", "host=hv1"}),
            2u);
}

// Each member gets one iSCSI reset, one disk release and one removal for each of the two switches:
// four jobs a member, eight in all.
TYPED_TEST(Decommission, QueuesTheCleanUpsAskedForOnEveryMember) {
  this->PutCluster(MakeCluster("c1", Names{"hv1", "HV2"}, {"S1", "S2"}));
  this->Complete({{"cluster", "c1"},
                  {"cleanupIscsi", "true"},
                  {"cleanupStorage", "true"},
                  {"cleanupSwitches", "true"}});
  EXPECT_EQ(this->Queued(), (std::vector<std::string>{
                                "HV2 ReleasePoolDisks by alice",
                                "HV2 RemoveSwitch switch=S1 by alice",
                                "HV2 RemoveSwitch switch=S2 by alice",
                                "HV2 ResetISCSIInitiator by alice",
                                "hv1 ReleasePoolDisks by alice",
                                "hv1 RemoveSwitch switch=S1 by alice",
                                "hv1 RemoveSwitch switch=S2 by alice",
                                "hv1 ResetISCSIInitiator by alice",
                            }));
  // The member spelled "HV2" gets its jobs whatever its host's stored case.
  EXPECT_EQ(Val(this->S().ListPendingJobsByHost(this->ctx_, "hv2")).size(), 4u);
  // The list keeps the order and spelling of the spec. It is quoted in the log because the value
  // contains a space.
  EXPECT_EQ(this->log_.count({"level=INFO",
                              "msg=\"decommission cleanup: iSCSI reset requested on every member\"",
                              "cluster=c1", "members=\"[hv1 HV2]\""}),
            1u);
  EXPECT_EQ(this->log_.count({"level=INFO",
                              "msg=\"decommission cleanup: pool disk release requested on every "
                              "member\"",
                              "cluster=c1", "members=\"[hv1 HV2]\""}),
            1u);
  // Logged once for the whole clean-up, with the number of switches, not once for each switch.
  EXPECT_EQ(this->log_.count({"level=INFO",
                              "msg=\"decommission cleanup: switch removal requested on every "
                              "member\"",
                              "cluster=c1", "members=\"[hv1 HV2]\"", "switches=2"}),
            1u);
}

// Three near misses of "true", one for each clean-up. A looser comparison would queue jobs on hv1
// and write summaries.
TYPED_TEST(Decommission, ACleanUpRunsOnlyForExactlyTrue) {
  this->PutCluster(MakeCluster("c1", Names{"hv1"}, {"S1"}));
  this->Complete({{"cluster", "c1"},
                  {"cleanupIscsi", "True"},
                  {"cleanupStorage", "1"},
                  {"cleanupSwitches", "TRUE"}});
  EXPECT_TRUE(this->Queued().empty());
  EXPECT_EQ(this->log_.count({"decommission cleanup"}), 0u);
  // The clean-up parameters have no say in the drop itself, so the cluster is gone all the same.
  EXPECT_FALSE(this->HasCluster("c1"));
}

// Unset members and an empty switch list leave every loop without work, but the three requested
// clean-ups still each write their summary.
TYPED_TEST(Decommission, SummariesAreLoggedWithoutMembersOrSwitches) {
  this->PutCluster(MakeCluster("c1", std::nullopt));
  this->Complete({{"cluster", "c1"},
                  {"cleanupIscsi", "true"},
                  {"cleanupStorage", "true"},
                  {"cleanupSwitches", "true"}});
  EXPECT_TRUE(this->Queued().empty());
  // One summary each for iSCSI, storage and switches; the unset members show as an empty list.
  EXPECT_EQ(this->log_.count({"level=INFO msg=\"decommission cleanup:", "members=[]"}), 3u);
  EXPECT_EQ(this->log_.count({"switch removal requested", "switches=0"}), 1u);
}

// Three members cover the three outcomes of a withdrawal: hv1 has nothing to remove, hv2 is
// changed, and hv3 cannot be read.
TYPED_TEST(Decommission, SwitchesAreWithdrawnFromMembersUnderTheirStoredNames) {
  // The cluster's desired members name "HV2"; the host is stored as "hv2".
  this->PutCluster(MakeCluster("c1", Names{"hv1", "HV2", "hv3"}, {"S1"}));
  const types::Host hv1 = this->PutHost("hv1", {"S9"}, {{"mgmt", "S9"}});
  // "s1" sits beside "S1" to show that switch names are compared by case, although the host name
  // "HV2" is resolved to "hv2". Two vNICs hang on S1, so removal must not stop at the first.
  const types::Host hv2 =
      this->PutHost("hv2", {"S1", "S9", "s1"}, {{"mgmt", "S9"}, {"c1-mgmt", "S1"}, {"lm", "S1"}});
  this->Complete({{"cluster", "c1"}, {"cleanupSwitches", "true"}});

  // Looked up by the stored name, where the edited record has to be.
  auto got = Val(this->S().GetDesiredHost(this->ctx_, "hv2"));
  ASSERT_TRUE(got);
  Names switches;
  for (const auto& sw : got->spec.networking.switches) switches.push_back(sw.name);
  Names vnics;
  for (const auto& v : got->spec.networking.managementVNICs) vnics.push_back(v.name);
  EXPECT_EQ(switches, (Names{"S9", "s1"}));  // names match exactly
  EXPECT_EQ(vnics, Names{"mgmt"});
  // The switch and both of its vNICs go in a single write, so the generation rises by exactly one.
  EXPECT_EQ(got->meta.generation, hv2.meta.generation + 1);

  // hv1 held nothing of S1: not written.
  EXPECT_EQ(Val(this->S().GetDesiredHost(this->ctx_, "hv1"))->meta.generation,
            hv1.meta.generation);
  // hv3 has no desired record.
  EXPECT_EQ(this->log_.count({"level=WARN",
                              "msg=\"decommission cleanup: could not read member desired state to "
                              "withdraw switch\"",
                              "cluster=c1", "host=hv3", "switch=S1"}),
            1u);
  // The queued jobs keep the member names as the cluster declares them.
  EXPECT_EQ(this->Queued(), (std::vector<std::string>{"HV2 RemoveSwitch switch=S1 by alice",
                                                       "hv1 RemoveSwitch switch=S1 by alice",
                                                       "hv3 RemoveSwitch switch=S1 by alice"}));
}

// Store failures, on the memory store behind a decorator that fails chosen
// operations.
class DecommissionFailures : public ::testing::Test {
 protected:
  // Seeds the memory store directly, not through the decorator. Only hv1 gets a desired host
  // record, so in the switch clean-up hv1 reaches the write while hv2 stops at the read.
  void SetUp() override {
    ASSERT_TRUE(mem_.PutCluster(ctx_, MakeCluster("c1", Names{"hv1", "hv2"}, {"S1"})));
    ASSERT_TRUE(mem_.PutVM(ctx_, MakeVM("db1", "", "c1")));
    ASSERT_TRUE(mem_.PutVM(ctx_, MakeVM("db2", "", "c1")));
    types::Host h;
    h.meta.name = "hv1";
    h.spec.networking.switches.push_back({.name = "S1"});
    ASSERT_TRUE(mem_.PutDesiredHost(ctx_, h));
  }
  // Goes through the failing store. Storage clean-up is not asked for, so a full run queues four
  // jobs (a reset and one switch removal for each of two members) and writes two summaries.
  void Complete() {
    types::Job job = JobOf("ClusterDestroy", {{"cluster", "c1"},
                                              {"cleanupIscsi", "true"},
                                              {"cleanupSwitches", "true"}});
    completeDecommission(ctx_, store_, log_.logger(), job);
  }
  // Reads from the memory store itself, so an injected failure cannot disturb the check of what is
  // left.
  Names VMNames() {
    Names out;
    for (const auto& v : Val(mem_.ListVMs(ctx_))) out.push_back(v.meta.name);
    return out;
  }
  bool HasCluster() { return Val(mem_.GetCluster(ctx_, "c1")).has_value(); }

  Context ctx_;
  store::Memory mem_;
  // Declared after mem_, which it wraps: members are initialised in the order of declaration.
  store::testing::FailingStore store_{mem_};
  settletest::LogLines log_;
};

// The member list comes from the failed read, so the VMs and the cluster go but there is no one to
// queue clean-ups for.
TEST_F(DecommissionFailures, AFailedClusterReadStillDropsButQueuesNothing) {
  store_.Fail("GetCluster");
  Complete();
  EXPECT_EQ(log_.count({"level=ERROR msg=\"decommission: get cluster failed\"", "cluster=c1",
                        "err=\"injected failure of GetCluster\""}),
            1u);
  EXPECT_FALSE(HasCluster());
  EXPECT_TRUE(VMNames().empty());
  EXPECT_EQ(log_.count({"msg=\"cluster decommissioned; desired state dropped\""}), 1u);
  EXPECT_TRUE(QueuedJobs(mem_, ctx_).empty());
}

// Two runs in one test: first the listing fails, then the single deletes. In both the cluster must
// still go.
TEST_F(DecommissionFailures, FailedVMStepsGoOn) {
  store_.Fail("ListVMs");
  Complete();
  EXPECT_EQ(log_.count({"level=ERROR msg=\"decommission: list vms failed\"", "cluster=c1"}), 1u);
  // With no listing there is nothing to loop over, so both VMs stay; the second run relies on
  // them.
  EXPECT_EQ(VMNames(), (Names{"db1", "db2"}));
  EXPECT_FALSE(HasCluster());
  EXPECT_EQ(QueuedJobs(mem_, ctx_).size(), 4u);  // two resets, two switch removals

  // The first run deleted the record, so it is put back for the second, this time without
  // switches.
  ASSERT_TRUE(mem_.PutCluster(ctx_, MakeCluster("c1", Names{"hv1"})));
  // Lifts the ListVMs failure; otherwise the second run would find no VMs and never get to
  // DeleteVM.
  store_.Heal();
  store_.Fail("DeleteVM");
  // Drops the lines of the first run, so the counts below belong to the second alone.
  log_.clear();
  Complete();
  // One warning each for db1 and db2: the first failed delete does not end the loop.
  EXPECT_EQ(log_.count({"level=WARN msg=\"decommission: delete vm failed\"", "cluster=c1",
                        "err=\"injected failure of DeleteVM\""}),
            2u);
  EXPECT_FALSE(HasCluster());
}

// The one store failure that ends the run early. The record survives with its members and
// switches, and neither the success line nor a job may appear.
TEST_F(DecommissionFailures, AFailedClusterDeleteStopsBeforeTheCleanUps) {
  store_.Fail("DeleteCluster");
  Complete();
  EXPECT_EQ(log_.count({"level=ERROR msg=\"decommission: delete cluster desired failed\"",
                        "cluster=c1", "err=\"injected failure of DeleteCluster\""}),
            1u);
  EXPECT_TRUE(VMNames().empty());  // the VMs went first
  EXPECT_TRUE(HasCluster());
  EXPECT_EQ(log_.count({"cluster decommissioned"}), 0u);
  EXPECT_TRUE(QueuedJobs(mem_, ctx_).empty());
}

// Fails both kinds of write the clean-ups make, the queued jobs and the edited host records, while
// the drop before them works normally.
TEST_F(DecommissionFailures, FailedCleanUpsAreLoggedAndTheSummariesStillWritten) {
  store_.Fail("EnqueueJob");
  store_.Fail("PutDesiredHost");
  Complete();
  // One for each member, so a failure on hv1 does not keep hv2 from being tried.
  EXPECT_EQ(log_.count({"level=WARN msg=\"decommission cleanup: enqueue failed\"", "cluster=c1",
                        "kind=ResetISCSIInitiator"}),
            2u);
  EXPECT_EQ(log_.count({"level=WARN msg=\"decommission cleanup: enqueue failed\"", "cluster=c1",
                        "host=hv2", "kind=RemoveSwitch"}),
            1u);
  // Only hv1 gets as far as the write, since hv2 has no desired record to change.
  EXPECT_EQ(log_.count({"level=WARN",
                        "msg=\"decommission cleanup: could not withdraw switch from member desired "
                        "state\"",
                        "cluster=c1", "host=hv1", "switch=S1",
                        "err=\"injected failure of PutDesiredHost\""}),
            1u);
  // The iSCSI and the switch summary: they tell what was requested, not what succeeded.
  EXPECT_EQ(log_.count({"level=INFO", "requested on every member"}), 2u);
}

}  // namespace
}  // namespace wendrel::agent
