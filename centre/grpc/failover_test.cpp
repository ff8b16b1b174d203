// The failover flip, on each store: what a succeeded failover job makes of
// the VM's desired placement, replication and networking, and of the former
// primary's replica server.
#include <gtest/gtest.h>

#include <cstdint>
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
using Params = types::JobParams;

// A VM on hv1 replicating to hv2, with two adapters.
types::VM Primary() {
  // The values differ from those in FullFlip where it matters: port 80 against 443, frequency 300
  // against 30, so a field the flip failed to write shows up.
  types::VM vm = MakeVM("web1", "hv1");
  vm.spec.replication = types::VMReplicationSpec{.enabled = true,
                                                 .targetHost = "hv2",
                                                 .replicaServer = "hv2.corp",
                                                 .frequencySeconds = 300,
                                                 .authenticationType = "Kerberos",
                                                 .port = 80};
  // One adapter without a distributed port and one with "dp-old", on VLANs 10 and 20: together
  // they show whether a flip clears the port name and whether it keeps or replaces the VLAN.
  vm.spec.networkAdapters = {{"nic0", "sw1", 10, "", "00-15-5D-00-00-01"},
                             {"nic1", "sw1", 20, "dp-old", ""}};
  return vm;
}

// The flip PlanFlip writes for Primary failing over to hv2.
Params FullFlip() {
  // The empty placeCluster makes the flip fall back to placeHost. There is no "network", so the
  // adapters stay unless a test adds one.
  return {{"vm", "web1"},
          {"flip", "full"},
          {"placeCluster", ""},
          {"placeHost", "hv2"},
          {"replTargetCluster", ""},
          {"replTargetHost", "hv1"},
          {"replicaServer", "hv1.corp"},
          {"replEnabled", "true"},
          {"freq", "30"},
          {"auth", "Kerberos"},
          {"port", "443"}};
}

// Entries in more replace those in p; a plain insert would keep the old value. p is taken by
// value, so the caller's base map stays as it was.
Params With(Params p, const Params& more) {
  for (const auto& [k, v] : more) p.insert_or_assign(k, v);
  return p;
}

// Runs the flip straight against a store, without the job handling around it. The typed suite
// repeats each test for the stores listed in settletest::Stores, so the expectations must hold for
// all of them.
template <class Factory>
class FailoverTopology : public settletest::OnStore<Factory> {
 protected:
  // The kind just makes the job look real: what happens is decided by the "flip" parameter.
  void Flip(const Params& params, const std::string& kind = "VMFailover") {
    applyFailoverTopology(this->ctx_, this->S(), this->log_.logger(), JobOf(kind, params));
  }
  // Reads the VM back from the store. A missing one is reported as a non-fatal failure with an
  // empty VM returned, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  types::VM VM() {
    auto vm = this->GetVM("web1");
    if (!vm) {
      ADD_FAILURE() << "web1 is gone";
      return {};
    }
    return *vm;
  }
  // Writes a desired record, which ensureHostReplicaServer needs before it changes anything. The
  // fqdn is there to show that the rest of the record survives the change.
  void PutHost(const std::string& name, std::optional<types::ReplicaServerSpec> replica) {
    types::Host h;
    h.meta.name = name;
    h.spec.fqdn = name + ".corp";
    h.spec.replicaServer = std::move(replica);
    Val(this->S().PutDesiredHost(this->ctx_, h));
  }
  // Empty when the host has no desired record, even if the store knows the host.
  std::optional<types::Host> Host(const std::string& name) {
    return Val(this->S().GetDesiredHost(this->ctx_, name));
  }
  // Counts successful flips of web1 since the log was last cleared, so a flip that wrote nothing
  // leaves the number unchanged.
  size_t Applied() {
    return this->log_.count({"level=INFO msg=\"failover topology applied\"", "vm=web1"});
  }
};
TYPED_TEST_SUITE(FailoverTopology, settletest::Stores, settletest::StoreNames);

TYPED_TEST(FailoverTopology, AFullFlipTurnsPlacementAndReplicationRound) {
  // PutVM returns the VM as stored, whose generation is the base for the check below.
  const types::VM before = this->PutVM(Primary());
  this->Flip(FullFlip());
  const types::VM vm = this->VM();
  EXPECT_EQ(vm.spec.placement.hostName, "hv2");
  EXPECT_EQ(vm.spec.placement.clusterName, "");
  ASSERT_TRUE(vm.spec.replication);
  // Comparing the encoded spec covers the fields together, so one left over from the old direction
  // fails the test.
  EXPECT_EQ(json::Encode(*vm.spec.replication),
            json::Encode(types::VMReplicationSpec{.enabled = true,
                                                  .targetHost = "hv1",
                                                  .targetCluster = "",
                                                  .replicaServer = "hv1.corp",
                                                  .frequencySeconds = 30,
                                                  .authenticationType = "Kerberos",
                                                  .port = 443}));
  // Without "network" the adapters stay as they were.
  EXPECT_EQ(json::Encode(vm.spec.networkAdapters), json::Encode(before.spec.networkAdapters));
  // One step up means the flip reached the store as a single spec change, not as one write per
  // field.
  EXPECT_EQ(vm.meta.generation, before.meta.generation + 1);
  EXPECT_EQ(this->log_.count({"level=INFO msg=\"failover topology applied\"", "vm=web1",
                              "flip=full"}),
            1u);
}

TYPED_TEST(FailoverTopology, APlacementClusterWinsOverAHost) {
  this->PutVM(Primary());
  // placeHost is still "hv2" from FullFlip, so the empty hostName below proves that it was ignored
  // and that the old "hv1" was dropped.
  this->Flip(With(FullFlip(), {{"placeCluster", "c2"}, {"replTargetHost", ""},
                               {"replTargetCluster", "c1"}, {"replEnabled", "false"}}));
  const types::VM vm = this->VM();
  EXPECT_EQ(vm.spec.placement.clusterName, "c2");
  EXPECT_EQ(vm.spec.placement.hostName, "");
  ASSERT_TRUE(vm.spec.replication);
  EXPECT_FALSE(vm.spec.replication->enabled);
  EXPECT_EQ(vm.spec.replication->targetCluster, "c1");
  EXPECT_EQ(vm.spec.replication->targetHost, "");
}

// Sends the same text as frequency and port; their different defaults, 300 and 0, tell a refused
// number from one that was read.
TYPED_TEST(FailoverTopology, NumbersAreReadAsPlainDecimals) {
  struct Case {
    const char* text;
    int64_t freq;  // the default is 300
    int64_t port;  // the default is 0
  };
  // The last three rows sit at the edges of int64_t: 9223372036854775807 is the highest value, one
  // more falls back to the defaults, and that same magnitude with a minus is the lowest value and
  // is accepted.
  const Case cases[] = {
      {"45", 45, 45},
      {"+45", 45, 45},
      {"-5", -5, -5},
      {"", 300, 0},
      {"abc", 300, 0},
      {" 45", 300, 0},
      {"45s", 300, 0},
      {"4.5", 300, 0},
      {"+", 300, 0},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807LL},
      {"9223372036854775808", 300, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Puts the unflipped VM back for each row. Its port of 80 also means that an expected 0 must
    // come from the flip and not from what was stored.
    this->PutVM(Primary());
    this->Flip(With(FullFlip(), {{"freq", c.text}, {"port", c.text}}));
    const types::VM vm = this->VM();
    ASSERT_TRUE(vm.spec.replication);
    EXPECT_EQ(vm.spec.replication->frequencySeconds, c.freq);
    EXPECT_EQ(vm.spec.replication->port, c.port);
  }
  // Absent keys read as empty text.
  this->PutVM(Primary());
  Params bare = FullFlip();
  // Removing a key takes the same path as the "" row above; without replEnabled the text is not
  // "true", so replication ends up off.
  bare.erase("freq");
  bare.erase("port");
  bare.erase("replEnabled");
  this->Flip(bare);
  const types::VM vm = this->VM();
  EXPECT_EQ(vm.spec.replication->frequencySeconds, 300);
  EXPECT_EQ(vm.spec.replication->port, 0);
  EXPECT_FALSE(vm.spec.replication->enabled);
}

// Checks which adapter fields a flip touches, depending on whether network, dvport and vlan are
// given.
TYPED_TEST(FailoverTopology, AdaptersMoveOnlyWithANetwork) {
  using Adapters = std::vector<types::VMNetworkAdapterSpec>;
  struct Case {
    const char* name;
    Params extra;
    Adapters want;
  };
  // In the first row dvport and vlan come without a network and change nothing. In the last, "x"
  // is no number, so VLAN 10 and 20 both become 0 instead of being kept.
  const std::vector<Case> cases = {
      {"no network",
       {{"dvport", "dp9"}, {"vlan", "99"}},
       {{"nic0", "sw1", 10, "", "00-15-5D-00-00-01"}, {"nic1", "sw1", 20, "dp-old", ""}}},
      {"a plain switch keeps each VLAN",
       {{"network", "sw-dr"}},
       {{"nic0", "sw-dr", 10, "", "00-15-5D-00-00-01"}, {"nic1", "sw-dr", 20, "", ""}}},
      {"a distributed port sets the VLAN",
       {{"network", "sw-dr"}, {"dvport", "dp-dr"}, {"vlan", "30"}},
       {{"nic0", "sw-dr", 30, "dp-dr", "00-15-5D-00-00-01"}, {"nic1", "sw-dr", 30, "dp-dr", ""}}},
      {"a distributed port without a VLAN",
       {{"network", "sw-dr"}, {"dvport", "dp-dr"}, {"vlan", "x"}},
       {{"nic0", "sw-dr", 0, "dp-dr", "00-15-5D-00-00-01"}, {"nic1", "sw-dr", 0, "dp-dr", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->PutVM(Primary());
    this->Flip(With(FullFlip(), c.extra));
    // Encoding the whole list also checks the order of the adapters and the address of nic0, which
    // the flip must not touch.
    EXPECT_EQ(json::Encode(this->VM().spec.networkAdapters), json::Encode(c.want));
  }

  // A VM without adapters gets none.
  types::VM bare = Primary();
  // The network is applied to existing adapters in a loop, so an empty list stays empty.
  bare.spec.networkAdapters.clear();
  this->PutVM(bare);
  this->Flip(With(FullFlip(), {{"network", "sw-dr"}}));
  EXPECT_TRUE(this->VM().spec.networkAdapters.empty());
}

TYPED_TEST(FailoverTopology, AFlipAlreadyInPlaceWritesAndLogsNothing) {
  this->PutVM(Primary());
  this->PutHost("hv1", std::nullopt);
  // Uses each part of the flip, adapters and replica server included, so that the second run has
  // all of them to compare.
  const Params flip = With(FullFlip(), {{"network", "sw-dr"},
                                        {"dvport", "dp-dr"},
                                        {"vlan", "30"},
                                        {"ensureReplicaHost", "hv1"}});
  this->Flip(flip);
  // Snapshots taken after the first flip; the second must leave both records equal to them.
  const types::VM flipped = this->VM();
  const types::Host host = *this->Host("hv1");
  // Emptied here so that a line from the second flip cannot hide among those of the first.
  this->log_.clear();

  this->Flip(flip);  // a second report, or a flip made by hand
  EXPECT_EQ(json::Encode(this->VM()), json::Encode(flipped));
  EXPECT_EQ(json::Encode(*this->Host("hv1")), json::Encode(host));
  EXPECT_TRUE(this->log_.lines().empty());

  // One field off is enough to write again.
  types::VM changed = flipped;
  // Just the authentication type differs from what the job asks for, so the write depends on
  // sameReplication comparing that field.
  changed.spec.replication->authenticationType = "Certificate";
  const types::VM stored = this->PutVM(changed);
  this->Flip(flip);
  EXPECT_EQ(this->VM().spec.replication->authenticationType, "Kerberos");
  EXPECT_EQ(this->VM().meta.generation, stored.meta.generation + 1);
  // The log was cleared after the first flip and the repeat wrote nothing, so the one line belongs
  // to this last flip.
  EXPECT_EQ(this->Applied(), 1u);
}

TYPED_TEST(FailoverTopology, AVMWithoutReplicationIsFlippedToOne) {
  types::VM vm = Primary();
  // With placement and adapters already matching, the missing replication is the one difference.
  // It must count as a change, and must not be dereferenced in the comparison.
  vm.spec.replication.reset();
  vm.spec.placement.hostName = "hv2";  // placement and adapters already match
  this->PutVM(vm);
  this->Flip(FullFlip());
  ASSERT_TRUE(this->VM().spec.replication);
  EXPECT_EQ(this->VM().spec.replication->targetHost, "hv1");
  EXPECT_EQ(this->Applied(), 1u);
}

TYPED_TEST(FailoverTopology, TheFormerPrimaryBecomesAReplicaServer) {
  struct Case {
    const char* name;
    std::optional<types::ReplicaServerSpec> before;
    types::ReplicaServerSpec after;
  };
  // What ensureHostReplicaServer writes, with the path taken from ensureReplicaPath.
  const types::ReplicaServerSpec kerberos{.enabled = true,
                                          .authenticationType = "Kerberos",
                                          .port = 0,
                                          .defaultStorageLocation = "D:\\Replica"};
  // Differs from the Kerberos settings in three fields, so overwriting an enabled server would be
  // noticed.
  const types::ReplicaServerSpec ownSettings{.enabled = true,
                                             .authenticationType = "Certificate",
                                             .port = 8443,
                                             .defaultStorageLocation = "E:\\R"};
  const std::vector<Case> cases = {
      {"none yet", std::nullopt, kerberos},
      {"disabled settings are replaced",
       types::ReplicaServerSpec{.enabled = false,
                                .authenticationType = "Certificate",
                                .port = 8443,
                                .defaultStorageLocation = "E:\\R"},
       kerberos},
      {"an enabled server is kept", ownSettings, ownSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The VM has to go back to its unflipped state in each round: were it still flipped, the flip
    // would return as already in place before it looked at the host.
    this->PutVM(Primary());
    this->PutHost("hv1", c.before);
    this->Flip(With(FullFlip(),
                    {{"ensureReplicaHost", "hv1"}, {"ensureReplicaPath", "D:\\Replica"}}));
    auto host = this->Host("hv1");
    ASSERT_TRUE(host && host->spec.replicaServer);
    EXPECT_EQ(json::Encode(*host->spec.replicaServer), json::Encode(c.after));
    EXPECT_EQ(host->spec.fqdn, "hv1.corp");  // the rest of the desired host stays
  }

  // A host the centre holds no desired record for is left alone.
  this->PutVM(Primary());
  // Registers hv5 without a desired record, so the replica server step ends early.
  Val(this->S().RegisterHost(this->ctx_, "hv5", "hv5.corp", {}));
  this->Flip(With(FullFlip(), {{"ensureReplicaHost", "hv5"}}));
  // No desired record was created on the way, and the next check shows that the VM flipped
  // regardless.
  EXPECT_FALSE(this->Host("hv5"));
  EXPECT_EQ(this->VM().spec.placement.hostName, "hv2");
}

TYPED_TEST(FailoverTopology, EnableSwitchesOnOnlyADisabledReplication) {
  // Starts from a disabled replication to hv2, the state in which a flip of "enable" has something
  // to do.
  types::VM vm = Primary();
  vm.spec.replication->enabled = false;
  const types::VM disabled = this->PutVM(vm);
  // placeHost is there to be ignored: enable mode reads no placement, so the VM must stay on hv1
  // and not go to hv9.
  const Params enable = {{"vm", "web1"}, {"flip", "enable"}, {"placeHost", "hv9"}};
  this->Flip(enable, "VMReverseReplication");
  // The stored replication with one flag changed; a difference in another field fails the
  // comparison.
  types::VMReplicationSpec want = *disabled.spec.replication;
  want.enabled = true;
  EXPECT_EQ(json::Encode(*this->VM().spec.replication), json::Encode(want));
  EXPECT_EQ(this->VM().spec.placement.hostName, "hv1");  // nothing else moves
  EXPECT_EQ(this->log_.count({"msg=\"failover topology applied\"", "flip=enable"}), 1u);

  // Already enabled, or no replication at all: nothing to write.
  const types::VM enabled = this->VM();
  this->Flip(enable, "VMReverseReplication");
  EXPECT_EQ(json::Encode(this->VM()), json::Encode(enabled));
  // vm is still the local copy from the start, so storing it without replication replaces the
  // enabled one.
  vm.spec.replication.reset();
  const types::VM without = this->PutVM(vm);
  this->Flip(enable, "VMReverseReplication");
  EXPECT_EQ(json::Encode(this->VM()), json::Encode(without));
  // Still one after three flips: the two later ones neither wrote nor logged.
  EXPECT_EQ(this->Applied(), 1u);
}

TYPED_TEST(FailoverTopology, NothingToFlipChangesNothing) {
  const types::VM before = this->PutVM(Primary());
  // Modes are matched exactly, so other letter case is as unknown as "partial" and is passed over
  // without a log line.
  for (const char* flip : {"", "FULL", "Enable", "partial"}) {
    this->Flip(With(FullFlip(), {{"flip", flip}}));
  }
  Params absent = FullFlip();
  absent.erase("flip");
  this->Flip(absent);
  // An empty VM name ends the flip before the store is read, hence no error line either.
  this->Flip(With(FullFlip(), {{"vm", ""}}));
  EXPECT_EQ(json::Encode(this->VM()), json::Encode(before));
  EXPECT_TRUE(this->log_.lines().empty());

  // A named VM that does not exist is logged, unlike the cases above. The read itself succeeded,
  // so err is empty.
  this->Flip(With(FullFlip(), {{"vm", "web9"}}));
  EXPECT_EQ(this->log_.count({"level=ERROR msg=\"failover topology: get vm\"", "vm=web9",
                              "err=\"\""}),
            1u);
}

// Wraps a memory store in one that fails chosen calls. The flip goes through store_, while setup
// and checks use mem_ directly, so an injected failure does not get in their way.
class FailoverTopologyFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mem_.PutVM(ctx_, Primary()));
    // A desired record without a replica server, so that the flip does attempt PutDesiredHost.
    types::Host h;
    h.meta.name = "hv1";
    ASSERT_TRUE(mem_.PutDesiredHost(ctx_, h));
  }
  void Flip() {
    applyFailoverTopology(ctx_, store_, log_.logger(),
                          JobOf("VMFailover", With(FullFlip(), {{"ensureReplicaHost", "hv1"}})));
  }

  Context ctx_;
  // Must stay declared before store_, which is built from it: members are initialised in order of
  // declaration.
  store::Memory mem_;
  store::testing::FailingStore store_{mem_};
  settletest::LogLines log_;
};

TEST_F(FailoverTopologyFailures, FailuresAreLoggedAndTheRestGoesOn) {
  // With the read failing the flip stops at once, so the VM is still unflipped for the next step.
  store_.Fail("GetVM");
  Flip();
  EXPECT_EQ(log_.count({"level=ERROR msg=\"failover topology: get vm\"", "vm=web1",
                        "err=\"injected failure of GetVM\""}),
            1u);

  // The replica server cannot be enabled: the VM still flips.
  store_.Heal();
  // Fails the host's write, which comes before the VM's.
  store_.Fail("PutDesiredHost");
  Flip();
  EXPECT_EQ(log_.count({"level=ERROR",
                        "msg=\"failover topology: enable replica server on former primary\"",
                        "host=hv1", "err=\"injected failure of PutDesiredHost\""}),
            1u);
  EXPECT_EQ(Val(mem_.GetVM(ctx_, "web1"))->spec.placement.hostName, "hv2");

  store_.Heal();
  // The step before moved the VM to hv2; without this reset the flip would find nothing to change
  // and would not reach PutVM.
  ASSERT_TRUE(mem_.PutVM(ctx_, Primary()));
  store_.Fail("PutVM");
  Flip();
  EXPECT_EQ(log_.count({"level=ERROR msg=\"failover topology: persist flipped desired state\"",
                        "vm=web1", "err=\"injected failure of PutVM\""}),
            1u);
  // The edits were made on a copy, so after the failed write the store still has the VM on hv1.
  EXPECT_EQ(Val(mem_.GetVM(ctx_, "web1"))->spec.placement.hostName, "hv1");
}

}  // namespace
}  // namespace wendrel::agent
