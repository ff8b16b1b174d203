// The move job of one evacuated VM and the rewrite of its desired record,
// on each store: PostgreSQL compares specs itself when it decides whether
// a write raises the generation.
#include "centre/controllers/evacuation_move.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/failing_store.h"
#include "centre/templates/settle_test_support.h"

namespace wendrel::controllers {
namespace {

using settletest::Done;
using settletest::MakeVM;
using settletest::Val;

// Leaves strategy unset, which the Jobs cases expect to queue as "MigrateVM", and names both
// hosts, so a VM placed on h1 needs neither a run host nor a target node from the caller.
types::Evacuation hostToHost() {
  types::Evacuation e;
  e.meta.name = "e1";
  e.spec.sourceHost = "h1";
  e.spec.targetHost = "h2";
  e.spec.destinationPath = "D:\\VMs";
  return e;
}

// Has no targetHost, so the destination of a move has to come from the targetNode argument;
// JobErrors uses this to reach the missing-destination error.
types::Evacuation clusterToCluster() {
  types::Evacuation e;
  e.meta.name = "e2";
  e.spec.sourceCluster = "c1";
  e.spec.targetCluster = "c2";
  e.spec.destinationPath = "C:\\ClusterStorage\\Volume1";
  return e;
}

// An empty vm makes a fleet entry. The default VLAN of 0 means that adapters keep their own, and
// the JSON of an entry then leaves out vlanId, as it does an empty target.
types::EvacuationNIC nic(std::string vm, std::string from, std::string to, int64_t vlan = 0) {
  return {.vm = std::move(vm), .sourceSwitch = std::move(from), .targetSwitch = std::move(to),
          .vlanId = vlan};
}

// Every adapter gets the same MAC address, so comparing whole encoded adapters after a settle also
// shows that the address came through the rewrite unchanged.
types::VMNetworkAdapterSpec adapter(std::string name, std::string sw, int64_t vlan = 0,
                                    std::string dvport = "") {
  return {.name = std::move(name), .switchName = std::move(sw), .vlanID = vlan,
          .dvportName = std::move(dvport), .macAddress = "00155D000001"};
}

types::EvacuationVM moved(std::string name) {
  return {.name = std::move(name), .state = "Moved"};
}

// Pins the text form: the input order B, A comes out as A, B, and zero or empty members are
// omitted. The entry for B has no target yet keeps its place in the map.
TEST(EvacuationMove, NetworkMapJson) {
  const auto map = networkMapFor({nic("", "B", ""), nic("", "A", "C", 20)}, "vm1");
  EXPECT_EQ(json::Encode(map),
            R"([{"sourceSwitch":"A","targetSwitch":"C","vlanId":20},{"sourceSwitch":"B"}])");
}

TEST(EvacuationMove, NetworkMapFor) {
  // The expected value is JSON text, in which an empty result reads "null" rather than "[]".
  struct Case {
    std::string name;
    std::vector<types::EvacuationNIC> map;
    std::string vm;
    std::string want;
  };
  // In the byte-order case B is 0x42, a is 0x61 and b is 0x62, which gives B, a, b; a sort that
  // ignores case would put a first.
  const std::vector<Case> cases = {
      {"empty", {}, "x", "null"},
      {"a later fleet entry wins", {nic("", "A", "B"), nic("", "A", "D", 5)}, "x",
       R"([{"sourceSwitch":"A","targetSwitch":"D","vlanId":5}])"},
      {"the VM's own entry wins whatever the order", {nic("x", "A", "C"), nic("", "A", "B")}, "x",
       R"([{"sourceSwitch":"A","targetSwitch":"C"}])"},
      {"another VM's entry does not apply", {nic("x", "A", "C"), nic("", "A", "B")}, "y",
       R"([{"sourceSwitch":"A","targetSwitch":"B"}])"},
      {"VM names match exactly", {nic("X", "A", "C")}, "x", "null"},
      {"entries without a source switch are ignored", {nic("", "", "B"), nic("x", "", "C")}, "x",
       "null"},
      {"byte order", {nic("", "b", "1"), nic("", "B", "2"), nic("", "a", "3")}, "x",
       R"([{"sourceSwitch":"B","targetSwitch":"2"},{"sourceSwitch":"a","targetSwitch":"3"},)"
       R"({"sourceSwitch":"b","targetSwitch":"1"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(networkMapFor(c.map, c.vm)), c.want) << c.name;
  }
}

template <class Factory>
class EvacuationMove : public settletest::OnStore<Factory> {};
TYPED_TEST_SUITE(EvacuationMove, settletest::Stores, settletest::StoreNames);

TYPED_TEST(EvacuationMove, Jobs) {
  struct Case {
    std::string name;
    types::Evacuation evac;
    types::VM vm;
    std::string runHost, targetNode;
    std::string host, kind, dest;
    std::map<std::string, std::string> params;
  };
  types::Evacuation copy = clusterToCluster();
  copy.spec.strategy = "copy";
  types::Evacuation capitalCopy = hostToHost();
  capitalCopy.spec.strategy = "Copy";
  // The second case passes competing hosts for both ends: placement h7 beats run host h1, and
  // target host h2 beats node n9. In the last one the VM is placed on a cluster only and the spec
  // names no target host, so n1 and n5 are used.
  const std::vector<Case> cases = {
      {"host to host", hostToHost(), MakeVM("vm1", "h1"), "", "", "h1", "MigrateVM", "h2",
       {{"vm", "vm1"}, {"destHost", "h2"}, {"destPath", "D:\\VMs"}}},
      {"placement host first", hostToHost(), MakeVM("vm1", "h7"), "h1", "n9", "h7", "MigrateVM",
       "h2", {{"vm", "vm1"}, {"destHost", "h2"}, {"destPath", "D:\\VMs"}}},
      {"only exactly copy copies", capitalCopy, MakeVM("vm1", "h1"), "", "", "h1", "MigrateVM",
       "h2", {{"vm", "vm1"}, {"destHost", "h2"}, {"destPath", "D:\\VMs"}}},
      {"cluster to cluster on the run host", copy, MakeVM("vm2", "", "c1"), "n1", "n5", "n1",
       "CopyVM", "n5",
       {{"vm", "vm2"},
        {"destHost", "n5"},
        {"destPath", "C:\\ClusterStorage\\Volume1"},
        {"sourceCluster", "c1"},
        {"targetCluster", "c2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = enqueueEvacMove(this->ctx_, this->S(), c.runHost, c.targetNode, c.evac, c.vm);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->destination, c.dest);
    EXPECT_EQ(got->job.hostName, c.host);
    EXPECT_EQ(got->job.kind, c.kind);
    EXPECT_EQ(got->job.state, "Pending");
    EXPECT_EQ(got->job.createdBy, "evacuation/" + c.evac.meta.name);
    // The whole map is compared, so an extra parameter fails too: a host-to-host move carries no
    // sourceCluster or targetCluster, and without switch entries there is no networkMap.
    EXPECT_EQ(got->job.params, c.params);
    const auto stored = Val(this->S().GetJob(this->ctx_, got->job.id));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(json::Encode(*stored), json::Encode(got->job));
  }
}

TYPED_TEST(EvacuationMove, JobErrors) {
  types::Evacuation toCluster = clusterToCluster();
  auto noHost = enqueueEvacMove(this->ctx_, this->S(), "", "n5", toCluster, MakeVM("vm1", "", "c1"));
  ASSERT_FALSE(noHost.has_value());
  EXPECT_EQ(noHost.error().message(), R"(no host to run the move on: vm1 is placed on ""/"c1")");
  auto noDest = enqueueEvacMove(this->ctx_, this->S(), "n1", "", toCluster, MakeVM("vm1", "", "c1"));
  ASSERT_FALSE(noDest.has_value());
  EXPECT_EQ(noDest.error().message(), "no destination node resolved for c2");
  // Checked before the failing store comes in, so an empty list shows that neither refusal left a
  // job behind.
  EXPECT_TRUE(Val(this->S().ListJobs(this->ctx_)).empty()) << "nothing is queued";

  store::testing::FailingStore failing(this->S());
  // Both hosts are given here, so the call gets as far as the queue, and the store's own error has
  // to come back with its text unaltered.
  failing.Fail("EnqueueJob");
  auto queue = enqueueEvacMove(this->ctx_, failing, "n1", "n5", toCluster, MakeVM("vm1", "", "c1"));
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().message(), "injected failure of EnqueueJob");
}

// The fleet maps A to B; x has its own entry A to C; D has a source and no
// target; E moves to F on VLAN 0, so adapters keep their own VLAN.
TYPED_TEST(EvacuationMove, SwitchMapInTheJobAndTheRecord) {
  types::Evacuation e = hostToHost();
  e.spec.networkMap = {nic("", "A", "B"), nic("x", "A", "C", 30), nic("", "D", ""),
                       nic("", "E", "F")};
  for (const char* name : {"x", "y"}) {
    types::VM vm = MakeVM(name, "h1");
    vm.spec.networkAdapters = {adapter("n1", "A", 10, "port1"), adapter("n2", "D", 7, "port2"),
                               adapter("n3", "E", 8), adapter("n4", "G", 9)};
    this->PutVM(vm);
  }
  auto jx = enqueueEvacMove(this->ctx_, this->S(), "", "", e, *this->GetVM("x"));
  auto jy = enqueueEvacMove(this->ctx_, this->S(), "", "", e, *this->GetVM("y"));
  ASSERT_TRUE(jx && jy);
  // For x its own entry replaces the fleet's A to B, and the D entry is still sent although it has
  // no target.
  EXPECT_EQ(jx->job.params.at("networkMap"),
            R"([{"sourceSwitch":"A","targetSwitch":"C","vlanId":30},{"sourceSwitch":"D"},)"
            R"({"sourceSwitch":"E","targetSwitch":"F"}])");
  EXPECT_EQ(jy->job.params.at("networkMap"),
            R"([{"sourceSwitch":"A","targetSwitch":"B"},{"sourceSwitch":"D"},)"
            R"({"sourceSwitch":"E","targetSwitch":"F"}])");

  Done(settleEvacPlacement(this->ctx_, this->S(), e, moved("x")));
  const auto x = this->GetVM("x");
  ASSERT_TRUE(x.has_value());
  // n1 goes from A to C, takes VLAN 30 in place of 10 and loses port1. n2 stays on D with VLAN 7
  // and port2, since an entry without a target moves nothing. n3 reaches F with its own VLAN 8,
  // and n4 on G is untouched.
  EXPECT_EQ(json::Encode(x->spec.networkAdapters),
            json::Encode(std::vector<types::VMNetworkAdapterSpec>{
                adapter("n1", "C", 30), adapter("n2", "D", 7, "port2"), adapter("n3", "F", 8),
                adapter("n4", "G", 9)}));
  const auto yBefore = this->GetVM("y");
  EXPECT_EQ(yBefore->spec.networkAdapters[0].switchName, "A") << "x's settle leaves y alone";

  Done(settleEvacPlacement(this->ctx_, this->S(), e, moved("y")));
  const auto y = this->GetVM("y");
  // Only n1 differs from x: the fleet entry sends it to B with VLAN 0, so it keeps its VLAN 10.
  EXPECT_EQ(json::Encode(y->spec.networkAdapters),
            json::Encode(std::vector<types::VMNetworkAdapterSpec>{
                adapter("n1", "B", 10), adapter("n2", "D", 7, "port2"), adapter("n3", "F", 8),
                adapter("n4", "G", 9)}));
}

// Each adapter is mapped once, by the switch it had before the rewrite. Applying the entries one
// after another would carry n1 from A to B and on to C, leaving both adapters on C.
TYPED_TEST(EvacuationMove, SwitchesNeverChain) {
  types::Evacuation e = hostToHost();
  e.spec.networkMap = {nic("", "A", "B"), nic("", "B", "C")};
  types::VM vm = MakeVM("vm1", "h1");
  vm.spec.networkAdapters = {adapter("n1", "A"), adapter("n2", "B")};
  this->PutVM(vm);
  Done(settleEvacPlacement(this->ctx_, this->S(), e, moved("vm1")));
  const auto got = this->GetVM("vm1");
  EXPECT_EQ(got->spec.networkAdapters[0].switchName, "B");
  EXPECT_EQ(got->spec.networkAdapters[1].switchName, "C");
}

TYPED_TEST(EvacuationMove, PlacementFollowsTheTarget) {
  struct Case {
    std::string name;
    types::Evacuation evac;
    types::VM vm;
    std::string host, cluster;
  };
  types::Evacuation both = clusterToCluster();
  both.spec.targetHost = "h9";  // a cluster target wins
  const std::vector<Case> cases = {
      {"to a host", hostToHost(), MakeVM("vm1", "h1"), "h2", ""},
      {"to a cluster, the host cleared", clusterToCluster(), MakeVM("vm2", "n1", "c1"), "", "c2"},
      {"cluster wins over host", both, MakeVM("vm3", "n1", "c1"), "", "c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The generation of the fresh record is the baseline, so the checks below can tell one write
    // (gen + 1) from two, or from none.
    const int64_t gen = this->PutVM(c.vm).meta.generation;
    Done(settleEvacPlacement(this->ctx_, this->S(), c.evac, moved(c.vm.meta.name)));
    auto got = this->GetVM(c.vm.meta.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->spec.placement.hostName, c.host);
    EXPECT_EQ(got->spec.placement.clusterName, c.cluster);
    EXPECT_EQ(got->meta.generation, gen + 1);
    const auto history = Val(this->S().ListSpecHistory(this->ctx_, "vm", c.vm.meta.name, 1));
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].changedBy, "system");

    // Later ticks settle again and write nothing.
    Done(settleEvacPlacement(this->ctx_, this->S(), c.evac, moved(c.vm.meta.name)));
    // Still gen + 1, not gen + 2: the second settle finds the record already matching. Otherwise a
    // caller that settles on every tick would raise the generation each time.
    EXPECT_EQ(this->GetVM(c.vm.meta.name)->meta.generation, gen + 1);
  }
}

TYPED_TEST(EvacuationMove, NothingToSettle) {
  // A VM that is gone, and an evacuation without a target.
  Done(settleEvacPlacement(this->ctx_, this->S(), hostToHost(), moved("ghost")));
  EXPECT_TRUE(this->VMNames().empty());
  // Clearing targetHost leaves no target at all, because hostToHost sets no cluster. The empty
  // value must not be written as a placement, or vm1 would end up placed nowhere.
  types::Evacuation noTarget = hostToHost();
  noTarget.spec.targetHost.clear();
  const int64_t gen = this->PutVM(MakeVM("vm1", "h1")).meta.generation;
  Done(settleEvacPlacement(this->ctx_, this->S(), noTarget, moved("vm1")));
  EXPECT_EQ(this->GetVM("vm1")->meta.generation, gen);
  EXPECT_EQ(this->GetVM("vm1")->spec.placement.hostName, "h1");

  // vm1 does exist in the wrapped store, so this error comes from the read itself: a failed read
  // has to be reported, unlike a VM that is not found, which counts as success.
  store::testing::FailingStore failing(this->S());
  failing.Fail("GetVM");
  const Status s = settleEvacPlacement(this->ctx_, failing, hostToHost(), moved("vm1"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "injected failure of GetVM");
}

}  // namespace
}  // namespace wendrel::controllers
