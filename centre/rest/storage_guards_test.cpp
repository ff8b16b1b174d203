// The iSCSI claim and storage-network guards: the pure rules as case
// tables, and the gathering of other claims over each store.
#include "centre/rest/storage_guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::HostNetworkingSpec;
using types::ISCSIStorageSpec;
using types::ManagementVNICSpec;
using types::VirtualSwitchSpec;

// The tail every claim refusal carries after the conflict.
constexpr std::string_view kClaimTail =
    ". Two objects logged in to one LUN each believe they own it \u2014 a failover cluster "
    "arbitrates its own disks and cannot arbitrate against another cluster or a standalone host, "
    "so the first metadata write from each side destroys the volume. Point one of them at a "
    "different target, or remove the array connection from whichever should not have it.";

// The portal list is set here even when it is empty, so Spec({}) means "declared, but with no
// portal". The case of portals never declared has to build its ISCSIStorageSpec by hand with
// nullopt.
ISCSIStorageSpec Spec(std::vector<std::string> portals, std::vector<std::string> targets = {}) {
  ISCSIStorageSpec s;
  s.portals = std::move(portals);
  s.targets = std::move(targets);
  return s;
}

// Inputs go through claimFromSpec, so tests may write ports, blanks and capitals and still compare
// claims in the normalised form the server uses. A portal list that is empty or blank yields no
// claim; because this helper returns a value it cannot use ASSERT, so it records a failure and
// hands back an empty claim.
iscsiClaim Claim(std::string kind, std::string name, std::vector<std::string> portals,
                 std::vector<std::string> targets = {}) {
  auto c = claimFromSpec(kind, name, Spec(std::move(portals), std::move(targets)));
  if (!c) {
    ADD_FAILURE() << "no claim from " << kind << " " << name;
    return {};
  }
  return *c;
}

// --- Building a claim --------------------------------------------------------

TEST(IscsiClaim, PortalForms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.0.0.5:3260", "10.0.0.5"},
      {" 10.0.0.5 ", "10.0.0.5"},
      {"\t10.0.0.5:3260\n", "10.0.0.5"},
      {"Array.Lab:3260", "array.lab"},
      {"ARRAY.LAB", "array.lab"},
      {":3260", ":3260"},            // the only ':' is the first character
      {"fd00::10", "fd00:"},         // no '.' after the last ':', so it is cut
      {"[fd00::10]:3260", "[fd00::10]"},
      {"array:lab.example", "array:lab.example"},  // a '.' after the last ':'
      {"array:", "array"},
      {"   ", ""},
      {"", ""},
  };
  // The printed input is quoted so that a failing row made of blanks can still be told from the
  // empty one.
  for (const auto& c : cases) {
    EXPECT_EQ(normalisePortal(c.in), c.want) << "portal \"" << c.in << "\"";
  }
}

// Each row compares the whole claim through its defaulted operator==, so a field added to
// iscsiClaim takes part without a change here. The name keeps its capitals ("H1") because it is
// shown to people, whereas portals and targets are lower-cased because they are compared. "all"
// follows from the targets that are left: {" ", ""} loses both entries and therefore claims every
// target.
TEST(IscsiClaim, ClaimFromSpec) {
  const struct {
    const char* label;
    std::optional<ISCSIStorageSpec> spec;
    std::optional<iscsiClaim> want;
  } cases[] = {
      {"absent settings", std::nullopt, std::nullopt},
      {"portals never set", ISCSIStorageSpec{.portals = std::nullopt, .targets = {"iqn.x:t1"}},
       std::nullopt},
      {"no portals", Spec({}, {"iqn.x:t1"}), std::nullopt},
      {"only blank portals", Spec({" ", ""}, {"iqn.x:t1"}), std::nullopt},
      {"targets trimmed and lower-cased, blanks dropped",
       Spec({"10.0.0.5:3260", " ", "Array.Lab"}, {" IQN.2024-01.LAB:T1 ", "", "  "}),
       iscsiClaim{.kind = "host",
                  .name = "H1",
                  .portals = {"10.0.0.5", "array.lab"},
                  .targets = {"iqn.2024-01.lab:t1"},
                  .all = false}},
      {"no target left claims every target", Spec({"10.0.0.5"}, {" ", ""}),
       iscsiClaim{.kind = "host", .name = "H1", .portals = {"10.0.0.5"}, .targets = {}, .all = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claimFromSpec("host", "H1", c.spec), c.want) << c.label;
  }
}

// Conflict sentences are built from shared lists and later compared word for word, so the result
// must not depend on the order or repetition in which an object declared its portals and targets.
// Case is not folded here; the inputs are expected to be normalised already.
TEST(IscsiClaim, IntersectIsDistinctAndSorted) {
  EXPECT_THAT(intersect({"b", "a", "c", "a"}, {"a", "c", "c", "d"}), ElementsAre("a", "c"));
  EXPECT_THAT(intersect({"a"}, {}), ElementsAre());
  EXPECT_THAT(intersect({"B", "a"}, {"b", "A"}), ElementsAre());  // exact bytes
}

// The kind gains a capital first letter and the name is printed untouched, as the inner capital of
// "lab-Cluster" shows.
TEST(IscsiClaim, Labels) {
  EXPECT_EQ(Claim("host", "h1", {"p"}).label(), "Host h1");
  EXPECT_EQ(Claim("cluster", "c1", {"p"}).label(), "Cluster c1");
  EXPECT_EQ(Claim("cluster", "lab-Cluster", {"p"}).label(), "Cluster lab-Cluster");
}

// --- The conflict rule -------------------------------------------------------

TEST(IscsiClaim, ConflictOutcomes) {
  const struct {
    const char* label;
    iscsiClaim self;
    iscsiClaim other;
    std::string want;
  } cases[] = {
      {"shared targets, across letter case and ports",
       Claim("host", "a", {"10.0.0.5:3260", "10.0.0.6"}, {"IQN.X:T2", "iqn.x:t1", "iqn.x:t9"}),
       Claim("host", "b", {"10.0.0.6:3260", "10.0.0.5"}, {"iqn.x:t1", "iqn.x:t2", "iqn.x:t2"}),
       "both declare the target iqn.x:t1, iqn.x:t2"},
      {"both log in to every target", Claim("host", "a", {"10.0.0.6", "10.0.0.5"}),
       Claim("cluster", "c", {"10.0.0.5", "10.0.0.6", "10.0.0.7"}),
       "both log in to every target advertised by 10.0.0.5, 10.0.0.6"},
      {"this one logs in to every target", Claim("host", "a", {"10.0.0.5"}),
       Claim("host", "b", {"10.0.0.5"}, {"iqn.x:t2", "iqn.x:t1"}),
       "this one logs in to EVERY target advertised by 10.0.0.5, which includes iqn.x:t2, "
       "iqn.x:t1"},
      {"the other logs in to every target", Claim("host", "a", {"10.0.0.5"}, {"iqn.x:t3"}),
       Claim("host", "b", {"10.0.0.5:3260"}),
       "the other logs in to EVERY target advertised by 10.0.0.5, which includes iqn.x:t3"},
      {"different targets behind a shared portal",
       Claim("host", "a", {"10.0.0.5"}, {"iqn.x:t1"}),
       Claim("host", "b", {"10.0.0.5"}, {"iqn.x:t2"}), ""},
      {"no shared portal, same target", Claim("host", "a", {"10.0.0.5"}, {"iqn.x:t1"}),
       Claim("host", "b", {"10.0.0.6"}, {"iqn.x:t1"}), ""},
      {"no shared portal, both every target", Claim("host", "a", {"10.0.0.5"}),
       Claim("host", "b", {"10.0.0.6"}), ""},
  };
  // The rule is asked from one side at a time. "this one" and "the other" depend on which claim is
  // self, so swapping the two arguments would change the expected text of the one-sided rows.
  for (const auto& c : cases) {
    EXPECT_EQ(c.self.conflictsWith(c.other), c.want) << c.label;
  }
}

// Order decides which conflict is reported. c1 names the same target but shares no portal, so it
// is passed over; h1 is the first real conflict. h3 names no target on the shared portal and would
// conflict as well, yet it comes later and is not mentioned.
TEST(IscsiClaim, RefusalIsTheFullSentenceForTheFirstConflict) {
  const iscsiClaim next = Claim("host", "h2", {" 10.0.0.5 "}, {"IQN.2024-01.LAB:T1"});
  const std::vector<iscsiClaim> others = {
      Claim("cluster", "c1", {"10.0.0.9"}, {"iqn.2024-01.lab:t1"}),  // no shared portal
      Claim("host", "h1", {"10.0.0.5:3260"}, {"iqn.2024-01.lab:t1"}),
      Claim("host", "h3", {"10.0.0.5"}),
  };
  EXPECT_EQ(iscsiClaimRefusal(next, std::nullopt, others),
            "Host h1 already claims this storage: both declare the target iqn.2024-01.lab:t1" +
                std::string(kClaimTail));
  EXPECT_EQ(iscsiClaimRefusal(next, std::nullopt, {}), "");
}

// Old and new conflicts are compared by their sentence. The stored claim of h1 conflicts with c1
// as "both declare the target iqn.x:t1". Rewriting the portal with a port and the target in
// capitals gives that sentence again and is accepted; adding t2 turns it into "iqn.x:t1,
// iqn.x:t2", which differs and is refused even though t1 was shared before.
TEST(IscsiClaim, AConflictTheStoredClaimHadIsPassedOverButANewOneIsNot) {
  const std::vector<iscsiClaim> others = {
      Claim("cluster", "c1", {"10.0.0.5"}, {"iqn.x:t1", "iqn.x:t2"}),
  };
  // This is the claim as it stood before the edit. It already conflicts with c1, which is what
  // gives the rule something to pass over.
  const iscsiClaim before = Claim("host", "h1", {"10.0.0.5"}, {"iqn.x:t1"});
  const struct {
    const char* label;
    iscsiClaim next;
    std::string wantConflict;  // empty accepts
  } cases[] = {
      {"the same conflict, other settings edited", Claim("host", "h1", {"10.0.0.5:3260"}, {"IQN.X:T1"}),
       ""},
      {"a second shared target changes the conflict",
       Claim("host", "h1", {"10.0.0.5"}, {"iqn.x:t1", "iqn.x:t2"}),
       "both declare the target iqn.x:t1, iqn.x:t2"},
      {"dropping the targets makes it log in to every one", Claim("host", "h1", {"10.0.0.5"}),
       "this one logs in to EVERY target advertised by 10.0.0.5, which includes iqn.x:t1, iqn.x:t2"},
  };
  for (const auto& c : cases) {
    const std::string got = iscsiClaimRefusal(c.next, before, others);
    if (c.wantConflict.empty()) {
      EXPECT_EQ(got, "") << c.label;
    } else {
      EXPECT_EQ(got, "Cluster c1 already claims this storage: " + c.wantConflict +
                         std::string(kClaimTail))
          << c.label;
    }
  }
  // Without the stored claim the same edit is a new conflict.
  EXPECT_THAT(iscsiClaimRefusal(cases[0].next, std::nullopt, others),
              HasSubstr("Cluster c1 already claims this storage: both declare the target iqn.x:t1."));
}

// --- The other claims, over each store ----------------------------------------

template <class Factory>
class IscsiClaimStored : public testing::StoreServerTest<Factory> {
 protected:
  // The last test of this suite needs store calls that fail on demand, so the fixture asks for the
  // failing store that it then drives through failing_.
  IscsiClaimStored() : testing::StoreServerTest<Factory>({.failing = true}) {}

  // An empty cluster leaves the membership unset, which makes the host standalone and lets it
  // claim storage in its own right. The ASSERT here returns from this helper alone, so a test
  // carries on after a failed put.
  void putHost(const std::string& name, std::optional<ISCSIStorageSpec> iscsi,
               std::string cluster = "") {
    types::Host h;
    h.meta.name = name;
    h.spec.storage.iscsi = std::move(iscsi);
    if (!cluster.empty()) h.spec.clusterMembership = types::ClusterMembershipSpec{cluster};
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h).has_value());
  }
  // The s2d flag and the storage kind are set independently, so a test can store an S2D cluster
  // that still has an iSCSI section.
  void putCluster(const std::string& name, std::optional<types::ClusterStorageSpec> storage,
                  bool s2d = false) {
    types::Cluster c;
    c.meta.name = name;
    c.spec.enableS2D = s2d;
    c.spec.storage = std::move(storage);
    ASSERT_TRUE(this->S().PutCluster(Context(), c).has_value());
  }
  // The labels of the claims srv_ gathers for kind and name.
  std::vector<std::string> others(std::string_view kind, const std::string& name) {
    // The error text is read only when the expectation fails, because gtest evaluates what is
    // streamed to it on failure alone. On success there is no error to ask for.
    auto got = this->srv_->otherISCSIClaims(Context(), kind, name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const auto& c : *got) out.push_back(c.label());
    }
    return out;
  }
};
TYPED_TEST_SUITE(IscsiClaimStored, testing::BothStores, testing::FactoryNames);

// Names are matched without regard to case, but only within one kind: asking for host "H1" drops
// host h1 and keeps cluster h1. c3 has no storage record and c4 has a blank portal, so neither
// makes a claim. m1 stays out of the list even when its cluster c1 is the one being asked about,
// since membership alone decides that.
TYPED_TEST(IscsiClaimStored, ClustersFirstThenStandaloneHostsSkippingOnlyTheSameKindAndName) {
  this->putCluster("c1", types::ClusterStorageSpec{.kind = "iSCSI", .iscsi = Spec({"10.0.0.5"})});
  // An S2D cluster still carrying an iSCSI section logs in with it.
  this->putCluster("c2", types::ClusterStorageSpec{.kind = "S2D", .iscsi = Spec({"10.0.0.6"})},
                   true);
  this->putCluster("c3", std::nullopt);  // no storage record
  this->putCluster("c4", types::ClusterStorageSpec{.kind = "iSCSI", .iscsi = Spec({" "})});
  this->putCluster("h1", types::ClusterStorageSpec{.kind = "iSCSI", .iscsi = Spec({"10.0.0.7"})});
  this->putHost("h1", Spec({"10.0.0.5"}, {"iqn.x:t1"}));
  this->putHost("h2", Spec({"10.0.0.5"}));
  this->putHost("m1", Spec({"10.0.0.5"}), "c1");  // a member: its cluster claims for it
  this->putHost("m2", Spec({"10.0.0.5"}), "");    // empty membership is none
  this->putHost("h3", std::nullopt);

  EXPECT_THAT(this->others("host", "H1"),
              ElementsAre("Cluster c1", "Cluster c2", "Cluster h1", "Host h2", "Host m2"));
  EXPECT_THAT(this->others("cluster", "C1"),
              ElementsAre("Cluster c2", "Cluster h1", "Host h1", "Host h2", "Host m2"));
  EXPECT_THAT(this->others("cluster", "h1"),
              ElementsAre("Cluster c1", "Cluster c2", "Host h1", "Host h2", "Host m2"));
}

// Members are skipped when claims are gathered, not when they make one. m1 checking its own iSCSI
// settings therefore meets c1 as a separate owner, and the refusal names its own cluster. The
// differing port and letter case show that both sides are normalised before the comparison.
TYPED_TEST(IscsiClaimStored, AMemberHostIsComparedWithItsOwnCluster) {
  this->putCluster("c1", types::ClusterStorageSpec{.kind = "iSCSI",
                                                   .iscsi = Spec({"10.0.0.5:3260"}, {"iqn.x:t1"})});
  auto got = this->srv_->checkISCSIClaim(Context(), "host", "m1",
                                         Spec({"10.0.0.5"}, {"IQN.X:T1"}), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "Cluster c1 already claims this storage: both declare the target iqn.x:t1" +
                      std::string(kClaimTail));
}

// The same rule holds in the other direction: here the new cluster names a target and the stored
// host does not, so the sentence says "the other". A host with no named target blocks any claim on
// a portal it shares.
TYPED_TEST(IscsiClaimStored, AClusterIsRefusedOverAStandaloneHost) {
  this->putHost("h1", Spec({"10.0.0.5"}));
  auto got = this->srv_->checkISCSIClaim(Context(), "cluster", "c9",
                                         Spec({"10.0.0.5"}, {"iqn.x:t1"}), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            "Host h1 already claims this storage: the other logs in to EVERY target advertised by "
            "10.0.0.5, which includes iqn.x:t1" +
                std::string(kClaimTail));
}

TYPED_TEST(IscsiClaimStored, AFailedListingIsReturnedAndASpecWithoutPortalsListsNothing) {
  this->putHost("h1", Spec({"10.0.0.5"}));
  for (const char* op : {"ListClusters", "ListHosts"}) {
    // Healing first leaves one failing operation per round, so the ListHosts round gets past the
    // cluster listing and really fails at the hosts.
    this->failing_->Heal();
    this->failing_->Fail(op);
    auto got = this->srv_->checkISCSIClaim(Context(), "host", "h2", Spec({"10.0.0.9"}),
                                           std::nullopt);
    ASSERT_FALSE(got.has_value()) << op;
    EXPECT_THAT(got.error().message(), HasSubstr(op));
    // No portal makes no claim, so nothing is listed and nothing can fail.
    for (const auto& spec : {std::optional<ISCSIStorageSpec>(), std::optional(Spec({" "}))}) {
      // The failure from above is still armed at this point. An accepted result therefore proves
      // that the store was not listed, for absent settings and for a blank portal alike.
      auto none = this->srv_->checkISCSIClaim(Context(), "host", "h2", spec, std::nullopt);
      ASSERT_TRUE(none.has_value()) << op;
      EXPECT_EQ(*none, "");
    }
  }
}

// --- Storage networking --------------------------------------------------------

constexpr std::string_view kNetPrefix = "this host's networking cannot be applied as declared: ";

// An mtu of 0 stands for a switch that declares none, the state that the text of NoMTUOnSwitch
// describes.
VirtualSwitchSpec Switch(std::string name, std::vector<std::string> members, int64_t mtu = 0) {
  return VirtualSwitchSpec{.name = std::move(name),
                           .teamMembers = std::move(members),
                           .teamingMode = "",
                           .loadBalancing = "",
                           .allowManagementOS = false,
                           .mtuBytes = mtu};
}

// An empty address leaves ipConfig unset, and that is what triggers the fatal no-address problem.
// The adapter and the MTU are optional; a test passes an MTU when it wants the vNIC to ask for
// more than its switch carries.
ManagementVNICSpec StorageVNIC(std::string name, std::string sw, std::string address,
                               std::string adapter = "", int64_t mtu = 0) {
  ManagementVNICSpec v;
  v.name = std::move(name);
  v.switchName = std::move(sw);
  v.purpose = "Storage";
  v.teamMemberAdapter = std::move(adapter);
  v.mtuBytes = mtu;
  if (!address.empty()) v.ipConfig = types::IPConfig{.address = std::move(address)};
  return v;
}

HostNetworkingSpec Net(std::vector<VirtualSwitchSpec> switches,
                       std::vector<ManagementVNICSpec> vnics) {
  HostNetworkingSpec n;
  n.switches = std::move(switches);
  n.managementVNICs = std::move(vnics);
  return n;
}

// The sentence leaves out the vNIC's name because it is held apart from it: fatal[i].Why equals
// this text exactly, and the refusal puts the name in front.
const std::string kNoAddress =
    "is a storage vNIC with no address. Storage paths are chosen by subnet, so a vNIC on DHCP "
    "cannot be matched to an array portal or relied on to keep the same path across a reboot.";

// The requested MTU is part of the sentence, and that makes a change from 9000 to 4000 a different
// problem.
std::string NoMTUOnSwitch(int64_t mtu) {
  return "asks for an MTU of " + std::to_string(mtu) +
         " on switch S1, whose uplinks carry 1500. The switch declares no MTU, so its adapters "
         "are left at the Ethernet default of 1500. Declare the MTU on the switch as well \u2014 "
         "that is where jumbo frames are actually enabled, on the physical adapters.";
}

TEST(StorageNetworkGuard, Refusals) {
  const HostNetworkingSpec none;
  const struct {
    const char* label;
    HostNetworkingSpec stored;
    HostNetworkingSpec next;
    std::string want;  // empty accepts
  } cases[] = {
      {"nothing declared", none, none, ""},
      {"one fatal problem", none,
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "", "A")}),
       std::string(kNetPrefix) + "st1 " + kNoAddress},
      {"two, joined", none,
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "", "A", 9000)}),
       std::string(kNetPrefix) + "st1 " + kNoAddress + "; and st1 " + NoMTUOnSwitch(9000)},
      {"a switch problem has no vNIC name", none, Net({Switch("S1", {"A"}, 100)}, {}),
       std::string(kNetPrefix) +
           "switch S1 declares an MTU of 100, which is outside the range any Ethernet adapter "
           "will accept (1500 to 9216). Jumbo frames are normally 9000."},
      {"a problem the stored networking had is kept",
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "10.1.0.5/24", "A", 9000)}),
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "10.1.0.6/24", "A", 9000)}), ""},
      {"an MTU changed to another bad value is new",
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "10.1.0.5/24", "A", 9000)}),
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "10.1.0.5/24", "A", 4000)}),
       std::string(kNetPrefix) + "st1 " + NoMTUOnSwitch(4000)},
      {"the same problem on another vNIC is new",
       Net({Switch("S1", {"A", "B"})}, {StorageVNIC("st1", "S1", "", "A")}),
       Net({Switch("S1", {"A", "B"})},
           {StorageVNIC("st1", "S1", "", "A"), StorageVNIC("st2", "S1", "", "B")}),
       std::string(kNetPrefix) + "st2 " + kNoAddress},
      {"advice never refuses", none,
       Net({Switch("S1", {"A", "B"}, 9000)}, {StorageVNIC("st1", "S1", "10.1.0.5/24")}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storageNetworkRefusal(c.stored, c.next), c.want) << c.label;
  }
}

// An MTU of 20000 lies above the 9216 limit and is fatal for st1, while st2 is fatal for having no
// address. A single walk over the vNICs would report st1 first; the expected order shows that the
// storage checks run over the whole networking before the MTU checks begin.
TEST(StorageNetworkGuard, FatalProblemsPutTheStorageChecksFirst) {
  // The MTU problem of the first vNIC still comes after the storage
  // problem of the second.
  const HostNetworkingSpec n =
      Net({Switch("S1", {"A", "B"})},
          {StorageVNIC("st1", "S1", "10.1.0.5/24", "A", 20000), StorageVNIC("st2", "S1", "", "B")});
  auto fatal = fatalNetworkProblems(n);
  // ASSERT rather than EXPECT, because the lines below index both entries and a shorter list would
  // be read out of range.
  ASSERT_EQ(fatal.size(), 2u);
  EXPECT_EQ(fatal[0].VNIC, "st2");
  EXPECT_EQ(fatal[0].Why, kNoAddress);
  EXPECT_EQ(fatal[1].VNIC, "st1");
  EXPECT_THAT(fatal[1].Why, HasSubstr("declares an MTU of 20000"));
  for (const auto& p : fatal) EXPECT_TRUE(p.Fatal);
  // Networking compared with itself brings in nothing, however many fatal problems it has, so a
  // host stored in a bad state can still be edited elsewhere.
  EXPECT_THAT(newFatalStorageNetworkProblems(n, n), ElementsAre());
}

}  // namespace
}  // namespace wendrel::rest
