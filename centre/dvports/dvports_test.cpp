/*
 * The tests run the port binding functions against an in-memory store seeded with ports in two
 * scopes, cluster c1 and host hv1. Seeding goes straight into the memory store, while Resolve
 * reads through a failing wrapper around it, so a test can break a lookup without disturbing the
 * data. Adapters are flattened to strings, so each comparison covers the whole list, including
 * adapters that must stay as they were. Error texts are compared in full, so a change of wording
 * in the code under test has to be made here too.
 */
#include "centre/dvports/dvports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"

namespace wendrel::dvports {
namespace {

// The VM is always named "web", and kNotFoundTail contains that name, so the two must change
// together.
types::VM MakeVM(std::string host, std::string cluster,
                 std::vector<types::VMNetworkAdapterSpec> nics) {
  types::VM vm;
  vm.meta.name = "web";
  vm.spec.placement.hostName = std::move(host);
  vm.spec.placement.clusterName = std::move(cluster);
  vm.spec.networkAdapters = std::move(nics);
  return vm;
}

// The defaults describe an adapter not bound yet. One that Resolve never reached therefore shows
// as "n1||0|prod", with an empty switch and VLAN 0.
types::VMNetworkAdapterSpec Nic(std::string name, std::string dvport, std::string switchName = "",
                                int64_t vlan = 0) {
  return {.name = std::move(name),
          .switchName = std::move(switchName),
          .vlanID = vlan,
          .dvportName = std::move(dvport)};
}

// The adapters as {name, switch, vlan, dvport}, for whole-list comparisons.
std::vector<std::string> Adapters(const types::VM& vm) {
  std::vector<std::string> out;
  for (const auto& n : vm.spec.networkAdapters) {
    // For example, Nic("mgmt", "", "Manual", 5) becomes "mgmt|Manual|5|", the last field being
    // empty because it names no port.
    out.push_back(n.name + "|" + n.switchName + "|" + std::to_string(n.vlanID) + "|" +
                  n.dvportName);
  }
  return out;
}

constexpr const char* kNotFoundTail =
    ", which is where web runs. A port belongs to one cluster or host, so a port of that name "
    "elsewhere is a different port on a different switch";

// GoogleTest builds a new fixture for every test, so an extra port or an injected failure in one
// test does not reach the next.
class DvportResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names overlap across the two scopes on purpose, and "Prod" and "prod" also differ in
    // case. A lookup that ignored the scope could return the wrong switch and VLAN, which the
    // expected strings would reveal.
    const types::Dvport ports[] = {
        {.name = "Prod", .clusterName = "c1", .switchName = "SET-c1", .vlanId = 10},
        {.name = "prod", .hostName = "hv1", .switchName = "vSwitch-hv1", .vlanId = 20},
        {.name = "Backup", .clusterName = "c1", .switchName = "SET-c1", .vlanId = 30},
        {.name = "Backup", .hostName = "hv1", .switchName = "vSwitch-hv1", .vlanId = 0},
    };
    // A failed assertion here ends SetUp, and GoogleTest then skips the test body instead of
    // running it on partial data.
    for (const auto& p : ports) ASSERT_TRUE(mem_.PutDvport(ctx_, p));
  }

  Context ctx_;
  store::Memory mem_;
  // Declared after mem_ because it is built from it: members are constructed in declaration order
  // and destroyed in reverse.
  store::testing::FailingStore store_{mem_};
};

TEST_F(DvportResolve, BindsPortsOfTheVMsScopeOnly) {
  struct Case {
    const char* what;
    types::VM vm;
    std::vector<std::string> want;
  } cases[] = {
      {"a cluster VM ignores its host's port of the same name",
       MakeVM("hv1", "c1", {Nic("n1", "prod"), Nic("n2", "Backup")}),
       {"n1|SET-c1|10|prod", "n2|SET-c1|30|Backup"}},
      {"a host VM takes its host's port",
       MakeVM("hv1", "", {Nic("n1", "prod")}),
       {"n1|vSwitch-hv1|20|prod"}},
      {"a case variant is found and dvportName keeps its own case",
       MakeVM("", "c1", {Nic("n1", "PROD")}),
       {"n1|SET-c1|10|PROD"}},
      {"a port's VLAN 0 clears an adapter's old VLAN",
       MakeVM("hv1", "", {Nic("n1", "backup", "old", 99)}),
       {"n1|vSwitch-hv1|0|backup"}},
      {"adapters without a port are not touched",
       MakeVM("hv1", "", {Nic("mgmt", "", "Manual", 5), Nic("n1", "prod"), Nic("x", "", "", 0)}),
       {"mgmt|Manual|5|", "n1|vSwitch-hv1|20|prod", "x||0|"}},
      {"no adapters", MakeVM("hv1", "", {}), {}},
  };
  // The loop variable is not const because Resolve writes the switch and VLAN into the case's own
  // VM.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = Resolve(ctx_, store_, c.vm);
    // The message is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Adapters(c.vm), c.want);
  }
}

// In the first case n1 is bound, n2 keeps its old "keep" and 7, and n3 stays blank although its
// port exists, because the walk never gets that far.
TEST_F(DvportResolve, MissingPortStopsTheWalk) {
  struct Case {
    const char* what;
    types::VM vm;
    std::string wantMessage;
    std::vector<std::string> wantAdapters;
  } cases[] = {
      {"second adapter missing: the first is already rewritten",
       MakeVM("hv1", "c1", {Nic("n1", "prod"), Nic("n2", "missing", "keep", 7), Nic("n3", "prod")}),
       std::string("no distributed port named \"missing\" is defined on cluster c1") +
           kNotFoundTail,
       {"n1|SET-c1|10|prod", "n2|keep|7|missing", "n3||0|prod"}},
      {"a port of the host is no port of the cluster",
       MakeVM("hv1", "c9", {Nic("n1", "prod")}),
       std::string("no distributed port named \"prod\" is defined on cluster c9") + kNotFoundTail,
       {"n1||0|prod"}},
      {"host scope",
       MakeVM("hv2", "", {Nic("n1", "prod")}),
       std::string("no distributed port named \"prod\" is defined on host hv2") + kNotFoundTail,
       {"n1||0|prod"}},
      {"an unplaced VM",
       MakeVM("", "", {Nic("n1", "prod")}),
       std::string("no distributed port named \"prod\" is defined on no cluster or host") +
           kNotFoundTail,
       {"n1||0|prod"}},
      {"the name is quoted",
       MakeVM("hv1", "", {Nic("n1", "a\"b\tc")}),
       std::string("no distributed port named \"a\\\"b\\tc\" is defined on host hv1") +
           kNotFoundTail,
       {"n1||0|a\"b\tc"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = Resolve(ctx_, store_, c.vm);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.wantMessage);
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(Adapters(c.vm), c.wantAdapters);
  }
}

TEST_F(DvportResolve, UnscopedPortIsRefused) {
  // A port stored before ports were scoped is found only from an unplaced VM.
  ASSERT_TRUE(mem_.PutDvport(ctx_, {.name = "Legacy", .switchName = "Old", .vlanId = 4}));
  // With both placement fields empty the scope is empty too, which matches the stored port. The
  // error then quotes the stored spelling "Legacy", not the adapter's "legacy".
  types::VM vm = MakeVM("", "", {Nic("n1", "legacy")});
  auto st = Resolve(ctx_, store_, vm);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "distributed port \"Legacy\" cannot be used: this port has no cluster or host, so "
            "Wendrel cannot tell which switch it means. It was created before ports were scoped "
            "and its scope could not be worked out from the switch name. Set its cluster or host "
            "and it will resolve again; VMs already using it are unaffected, because a VM's "
            "adapter carries the switch and VLAN it was given at the time.");
  // The port was found, yet neither its switch "Old" nor its VLAN 4 was copied to the adapter.
  EXPECT_EQ(Adapters(vm), std::vector<std::string>{"n1||0|legacy"});
}

TEST_F(DvportResolve, StoreFailureIsWrapped) {
  store_.Fail("GetDvport");
  // The mgmt adapter comes first and names no port, so it is passed over and the failure arises at
  // n1.
  types::VM vm = MakeVM("hv1", "", {Nic("mgmt", "", "Manual", 5), Nic("n1", "prod")});
  auto st = Resolve(ctx_, store_, vm);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "resolve dvport: injected failure of GetDvport");
  // A store failure keeps its own kind, which lets a caller tell it from the Invalid error for a
  // missing port.
  EXPECT_EQ(st.error().kind(), ErrorKind::Unavailable);
  EXPECT_EQ(Adapters(vm), (std::vector<std::string>{"mgmt|Manual|5|", "n1||0|prod"}));

  // A VM with no port to bind never asks the store.
  types::VM plain = MakeVM("hv1", "", {Nic("mgmt", "", "Manual", 5)});
  // The GetDvport failure is still switched on here, so success shows that no lookup was made.
  EXPECT_TRUE(Resolve(ctx_, store_, plain));
}

TEST(DvportScope, ScopeOfAndLabel) {
  struct Case {
    std::string host, cluster;
    std::string wantCluster, wantHost, wantLabel;
  } cases[] = {
      {"hv1", "c1", "c1", "", "cluster c1"},
      {"", "c1", "c1", "", "cluster c1"},
      {"hv1", "", "", "hv1", "host hv1"},
      {"", "", "", "", "no cluster or host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "/" + c.cluster);
    // The adapter names a port so that the empty name and switchName checked below show that the
    // scope takes nothing from the adapters.
    const types::Dvport scope = ScopeOf(MakeVM(c.host, c.cluster, {Nic("n1", "prod")}));
    EXPECT_EQ(scope.clusterName, c.wantCluster);
    EXPECT_EQ(scope.hostName, c.wantHost);
    EXPECT_EQ(scope.name, "");
    EXPECT_EQ(scope.switchName, "");
    EXPECT_EQ(ScopeLabel(scope), c.wantLabel);
  }
  // A port naming both belongs to its cluster.
  EXPECT_EQ(ScopeLabel({.name = "p", .clusterName = "c2", .hostName = "hv2"}), "cluster c2");
}

}  // namespace
}  // namespace wendrel::dvports
