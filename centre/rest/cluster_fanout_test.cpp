// The cluster fan-out: the per-host rules as case tables, then the run over
// the members on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_fanout.h"
#include "centre/rest/cluster_testing.h"
#include "centre/store/memory_store.h"

namespace wendrel::rest {
namespace {

using testing::Canonical;
using testing::ClusterOf;
using ::testing::ElementsAre;
using testing::FromJSON;
using ::testing::HasSubstr;
using testing::HostOf;

// --- One member's share ------------------------------------------------------

struct hostCase {
  // Shown through the scoped trace, so a failure in the table names its case.
  const char* label;
  std::string host;     // the member's spec before
  // The runner names the cluster "c1", which is why hosts already naming "c1" start without a
  // pending membership change.
  std::string cluster;  // the desired spec of cluster "c1"
  // Names of switches the cluster has given up, handed to applyClusterToHost as they stand.
  std::vector<std::string> withdrawn;
  // Checked apart from the resulting spec: a wrong true would cause a needless store write even
  // when the spec comes out right, and a wrong false would lose one.
  bool changed;
  std::string want;  // the member's spec after
};

// Applies the cluster to host "n1" once per case, in memory and with no store. Specs are compared
// as encoded text, with the wanted literal put into canonical form first, so its line breaks and
// spacing do not matter.
void runHostCases(const std::vector<hostCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    types::Host host = HostOf("n1", c.host);
    const bool changed = applyClusterToHost(host, c.withdrawn, ClusterOf("c1", c.cluster), "n1");
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(json::Encode(host.spec), Canonical<types::HostSpec>(c.want));
  }
}

// A host already in "c1" and holding nothing else. Starting a case from it takes the membership
// out of the picture, so a reported change must come from the setting under test.
constexpr const char* kMember = R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"}})";

// The cluster name is compared exactly, so "C1" against "c1" is a change. Member names, in
// contrast, find their host record ignoring letter case.
TEST(ClusterFanOutHost, Membership) {
  runHostCases({
      {"a host without membership joins",
       R"({"fqdn":"n1"})",
       R"({"members":["n1"]})",
       {},
       true,
       kMember},
      {"already a member of exactly this cluster",
       kMember,
       R"({"members":["n1"]})",
       {},
       false,
       kMember},
      {"moved from another cluster",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c9"}})",
       R"({"members":["n1"]})",
       {},
       true,
       kMember},
      {"a name differing in letter case is rewritten",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"C1"}})",
       R"({"members":["n1"]})",
       {},
       true,
       kMember},
  });
}

// The member must have a non-empty adapter list under its exact name before anything of the switch
// reaches the host. The four cases fail that condition in different ways: no entry, an empty list,
// a null map and a key in another letter case.
TEST(ClusterFanOutHost, SwitchesReachOnlyMembersWithAdapters) {
  // The vNIC "Own" is not listed by the clusters below. If the prune ran for a switch the member
  // does not carry, it would be removed, so its survival shows that the skip covers the prune as
  // well as the upserts.
  const std::string hostOwn = R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
      "networking":{"switches":[{"name":"SET1","teamMembers":["X1"],"teamingMode":"Lacp",
        "loadBalancing":"HyperVPort","allowManagementOS":true}],
      "managementVNICs":[{"name":"Own","switchName":"SET1"}]}})";
  runHostCases({
      {"no hostNICs entry for the member leaves its same-named switch alone",
       hostOwn,
       R"({"members":["n1","n2"],"switches":[{"name":"SET1","hostNICs":{"n2":["NIC1"]},
           "managementVNICs":[{"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24"}}]}]})",
       {},
       false,
       hostOwn},
      {"an empty adapter list counts as none",
       hostOwn,
       R"({"members":["n1"],"switches":[{"name":"SET1","hostNICs":{"n1":[]},
           "managementVNICs":[{"name":"Storage1"}]}]})",
       {},
       false,
       hostOwn},
      {"hostNICs never set",
       hostOwn,
       R"({"members":["n1"],"switches":[{"name":"SET1","hostNICs":null}]})",
       {},
       false,
       hostOwn},
      {"the entry of another letter case is not the member's",
       hostOwn,
       R"({"members":["n1"],"switches":[{"name":"SET1","hostNICs":{"N1":["NIC1"]}}]})",
       {},
       false,
       hostOwn},
  });
}

// The defaults fill in teaming mode and load balancing separately, each only when left empty. The
// second case lists NIC2 before NIC1 to show that the declared order is kept, and gives n2 other
// adapters to show that they do not leak into n1.
TEST(ClusterFanOutHost, TeamingDefaultsAndCopiedSettings) {
  runHostCases({
      {"empty teaming and load balancing get the defaults",
       kMember,
       R"({"members":["n1"],"switches":[{"name":"SET1","hostNICs":{"n1":["NIC1","NIC2"]}}]})",
       {},
       true,
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1","NIC2"],
             "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}]}})"},
      {"declared teaming, management OS and MTU are copied",
       kMember,
       R"({"members":["n1"],"switches":[{"name":"SET1","teamingMode":"Lacp",
           "loadBalancing":"HyperVPort","allowManagementOS":true,"mtuBytes":9014,
           "hostNICs":{"n1":["NIC2","NIC1"],"n2":["NIC7"]}}]})",
       {},
       true,
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "networking":{"switches":[{"name":"SET1","teamMembers":["NIC2","NIC1"],
             "teamingMode":"Lacp","loadBalancing":"HyperVPort","allowManagementOS":true,
             "mtuBytes":9014}]}})"},
  });
}

// Four vNICs cover the ways an address can be given or left out. "Mgmt" has no address entry,
// "Storage1" has one with an empty gateway and DNS, "Storage2" has them filled, and "Live" has an
// empty address beside a real gateway.
TEST(ClusterFanOutHost, VNICAddressing) {
  const std::string cluster = R"({"members":["n1"],"switches":[{"name":"SET1",
      "hostNICs":{"n1":["NIC1","NIC2"]},
      "managementVNICs":[
        {"name":"Mgmt","vlanID":10,"minBandwidthWeight":5,"hostAdapters":{"n1":"NIC1","n2":"NIC9"}},
        {"name":"Storage1","purpose":"Storage","mtuBytes":9000,"rdma":true,
         "hostIPs":{"n1":"10.1.0.11/24"},"hostGateways":{"n1":""},"hostDNS":{"n1":[]}},
        {"name":"Storage2","purpose":"Storage","rdma":false,
         "hostIPs":{"n1":"10.2.0.11/24","n2":"10.2.0.12/24"},
         "hostGateways":{"n1":"10.2.0.1"},"hostDNS":{"n1":["10.0.0.53","10.0.0.54"]}},
        {"name":"Live","hostIPs":{"n1":""},"hostGateways":{"n1":"10.3.0.1"}}]}]})";
  runHostCases({
      {"DHCP without an address entry; addressed with empty gateway and DNS entries",
       kMember,
       cluster,
       {},
       true,
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET1","teamMembers":["NIC1","NIC2"],
             "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}],
           "managementVNICs":[
             {"name":"Mgmt","switchName":"SET1","vlanID":10,"minBandwidthWeight":5,
              "teamMemberAdapter":"NIC1"},
             {"name":"Storage1","switchName":"SET1","ipConfig":{"address":"10.1.0.11/24"},
              "purpose":"Storage","mtuBytes":9000,"rdma":true},
             {"name":"Storage2","switchName":"SET1","ipConfig":{"address":"10.2.0.11/24",
              "gateway":"10.2.0.1","dnsServers":["10.0.0.53","10.0.0.54"]},
              "purpose":"Storage","rdma":false},
             {"name":"Live","switchName":"SET1"}]}})"},
  });

  // An address entry makes an address record even when gateway and DNS are
  // empty, and no entry leaves it out entirely.
  const auto sw = FromJSON<types::ClusterSwitchSpec>(R"({"name":"SET1","hostNICs":{}})");
  // Called directly and not through the table, because the encoded spec cannot be relied on to
  // show whether empty gateway and DNS entries were set.
  const auto addressed = FromJSON<types::ClusterMgmtVNIC>(
      R"({"name":"S","hostIPs":{"n1":"10.1.0.11/24"},"hostGateways":{"n1":""},"hostDNS":{"n1":[]}})");
  ASSERT_TRUE(hostVNICFor(sw, addressed, "n1").ipConfig.has_value());
  // Member n2 has no address entry, so the record is unset and not present with an empty address.
  EXPECT_FALSE(hostVNICFor(sw, addressed, "n2").ipConfig.has_value());
  EXPECT_FALSE(hostVNICFor(sw, addressed, "N1").ipConfig.has_value()) << "keys match exactly";
}

// An upsert replaces the entry as a whole and does not merge it. A VLAN or MTU set on the host
// alone disappears when the cluster declares the same switch or vNIC without one.
TEST(ClusterFanOutHost, UpsertReplacesClusterManagedEntriesWhole) {
  const std::string cluster = R"({"members":["n1"],"switches":[{"name":"SET1",
      "hostNICs":{"n1":["NIC1","NIC2"]},
      "managementVNICs":[{"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24"}}]}]})";
  // SET0 is not declared by the cluster and has odd teaming values. It must come through unchanged
  // and keep its place ahead of SET1, which is replaced where it stands.
  const std::string want = R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
      "switches":[{"name":"SET0","teamMembers":["A"],"teamingMode":"x","loadBalancing":"y"},
                  {"name":"SET1","teamMembers":["NIC1","NIC2"],
                   "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}],
      "managementVNICs":[{"name":"Storage1","switchName":"SET1",
                          "ipConfig":{"address":"10.1.0.11/24"}}]}})";
  // The first case drops vlanID 7 and the MTU of 9000, as the cluster declares neither. The last
  // one starts with an empty gateway and DNS list; its encoding equals the cluster's, so no change
  // is reported.
  runHostCases({
      {"host-level edits to a cluster switch and vNIC do not survive",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET0","teamMembers":["A"],"teamingMode":"x","loadBalancing":"y"},
                       {"name":"SET1","teamMembers":["NIC1"],"teamingMode":"SwitchIndependent",
                        "loadBalancing":"HyperVPort","mtuBytes":9000}],
           "managementVNICs":[{"name":"Storage1","switchName":"SET1","vlanID":7,
                               "ipConfig":{"address":"10.9.9.9/24"}}]}})",
       cluster,
       {},
       true,
       want},
      {"team member order counts",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET0","teamMembers":["A"],"teamingMode":"x","loadBalancing":"y"},
                       {"name":"SET1","teamMembers":["NIC2","NIC1"],
                        "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}],
           "managementVNICs":[{"name":"Storage1","switchName":"SET1",
                               "ipConfig":{"address":"10.1.0.11/24"}}]}})",
       cluster,
       {},
       true,
       want},
      {"equal entries, present-but-empty members included, change nothing",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET0","teamMembers":["A"],"teamingMode":"x","loadBalancing":"y"},
                       {"name":"SET1","teamMembers":["NIC1","NIC2"],
                        "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}],
           "managementVNICs":[{"name":"Storage1","switchName":"SET1",
                               "ipConfig":{"address":"10.1.0.11/24","gateway":"",
                                           "dnsServers":[]}}]}})",
       cluster,
       {},
       false,
       want},
  });
}

TEST(ClusterFanOutHost, PruneKeepsCaseVariantsAndOtherSwitches) {
  // The upsert runs first and finds no exact "Storage1", so it appends one. The prune then folds
  // case: "Stale" on "set1" and "Gone" go, "storage1" stays because the cluster lists "Storage1",
  // and "Other" stays because it is on SET2. The survivor also keeps its VLAN 3, since nothing
  // replaced it.
  runHostCases({
      {"a vNIC the cluster switch no longer lists goes, also on a case-variant switch name",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET1","teamMembers":["NIC1"],"teamingMode":"SwitchIndependent",
                        "loadBalancing":"Dynamic"}],
           "managementVNICs":[
             {"name":"Stale","switchName":"set1"},
             {"name":"storage1","switchName":"SET1","vlanID":3},
             {"name":"Other","switchName":"SET2"},
             {"name":"Gone","switchName":"SET1"}]}})",
       R"({"members":["n1"],"switches":[{"name":"SET1","hostNICs":{"n1":["NIC1"]},
           "managementVNICs":[{"name":"Storage1"}]}]})",
       {},
       true,
       // The cluster's "Storage1" is appended next to the host's "storage1":
       // the upsert matches exactly, the prune ignoring case.
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET1","teamMembers":["NIC1"],"teamingMode":"SwitchIndependent",
                        "loadBalancing":"Dynamic"}],
           "managementVNICs":[
             {"name":"storage1","switchName":"SET1","vlanID":3},
             {"name":"Other","switchName":"SET2"},
             {"name":"Storage1","switchName":"SET1"}]}})"},
  });
}

// The three settings treat absence differently. An undeclared path or live migration leaves the
// host's value, while an undeclared broker removes the host's replica server.
TEST(ClusterFanOutHost, PathsMigrationAndReplica) {
  // The broker's own name appears nowhere in the host spec below; only its storage path is carried
  // over.
  const std::string all = R"({"members":["n1"],"defaultStoragePath":"C:\\ClusterStorage\\vol1",
      "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
      "replicaBroker":{"name":"rb1","storagePath":"C:\\Replica"}})";
  // Serves as the result of the first case and the start of the second, so together they show that
  // a second application changes nothing. The replica server has no port in its JSON, which
  // compares equal to the port 0 that replicaServerFor writes.
  const std::string allApplied = R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
      "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1",
                 "defaultVHDPath":"C:\\ClusterStorage\\vol1"},
      "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
      "replicaServer":{"enabled":true,"authenticationType":"Kerberos",
                       "defaultStorageLocation":"C:\\Replica"}})";
  // In the fourth case the host's maxConcurrent of 4 disappears along with enabled false, because
  // live migration is replaced whole. Port 8080 alone is enough to make the replica server differ.
  runHostCases({
      {"all three applied", kMember, all, {}, true, allApplied},
      {"all three already there", allApplied, all, {}, false, allApplied},
      {"one path differing sets both",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1","defaultVHDPath":"D:\\VHD"},
           "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
           "replicaServer":{"enabled":true,"authenticationType":"Kerberos",
                            "defaultStorageLocation":"C:\\Replica"}})",
       all,
       {},
       true,
       allApplied},
      {"a differing live migration and replica server are replaced",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1",
                      "defaultVHDPath":"C:\\ClusterStorage\\vol1"},
           "liveMigration":{"enabled":false,"maxConcurrent":4},
           "replicaServer":{"enabled":true,"authenticationType":"Kerberos","port":8080,
                            "defaultStorageLocation":"C:\\Replica"}})",
       all,
       {},
       true,
       allApplied},
      {"no path and no live migration leave the host's own",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "storage":{"defaultVMPath":"D:\\VMs"},"liveMigration":{"enabled":false}})",
       R"({"members":["n1"]})",
       {},
       false,
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "storage":{"defaultVMPath":"D:\\VMs"},"liveMigration":{"enabled":false}})"},
      {"no broker removes a replica server set on the host",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
           "replicaServer":{"enabled":true,"authenticationType":"CertificateBased","port":443}})",
       R"({"members":["n1"]})",
       {},
       true,
       kMember},
  });
}

// Withdrawal matches exact names, unlike the prune, which folds case. That keeps the operator's
// "set0" and its vNIC when the cluster withdraws "SET0".
TEST(ClusterFanOutHost, Withdrawal) {
  // In the second case only the vNIC is left on the host. It is still removed and counts as a
  // change, so the two removals must both run and both feed the result.
  runHostCases({
      {"a withdrawn switch and its vNICs go by exact name",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"SET0","teamMembers":["A"],"teamingMode":"x","loadBalancing":"y"},
                       {"name":"set0","teamMembers":["B"],"teamingMode":"x","loadBalancing":"y"}],
           "managementVNICs":[{"name":"V0","switchName":"SET0"},
                              {"name":"V1","switchName":"set0"}]}})",
       R"({"members":["n1"]})",
       {"SET0"},
       true,
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "switches":[{"name":"set0","teamMembers":["B"],"teamingMode":"x","loadBalancing":"y"}],
           "managementVNICs":[{"name":"V1","switchName":"set0"}]}})"},
      {"a vNIC left on a withdrawn switch goes without its switch",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},"networking":{
           "managementVNICs":[{"name":"V0","switchName":"SET0"}]}})",
       R"({"members":["n1"]})",
       {"SET0"},
       true,
       kMember},
      {"withdrawing what the host does not have changes nothing",
       kMember,
       R"({"members":["n1"]})",
       {"SET0", "SET9"},
       false,
       kMember},
  });
}

// --- The list helpers -----------------------------------------------------------

TEST(ClusterFanOutUpsert, FirstExactNameDecides) {
  // Builds a switch with a set list of team members, even when the list is empty. The last case
  // needs that to differ from a switch whose members were never set.
  auto sw = [](std::string name, std::vector<std::string> nics) {
    types::VirtualSwitchSpec s;
    s.name = std::move(name);
    s.teamMembers = std::move(nics);
    return s;
  };
  // The list before and after, with the switch put into it. Comparing whole lists also catches an
  // entry that was moved or an extra one that was added.
  struct Case {
    const char* label;
    std::vector<types::VirtualSwitchSpec> before;
    types::VirtualSwitchSpec put;
    bool changed;
    std::vector<types::VirtualSwitchSpec> after;
  };
  // The duplicate case shows the reach of the search: putting A with adapter 3 over two entries
  // named A changes the first and leaves the second at 2. In the last case a set but empty list
  // encodes differently from an unset one, so the entry is replaced.
  const Case cases[] = {
      {"none: appended at the end",
       {sw("A", {"1"})},
       sw("B", {"2"}),
       true,
       {sw("A", {"1"}), sw("B", {"2"})}},
      {"equal: no change",
       {sw("A", {"1"}), sw("B", {"2"})},
       sw("A", {"1"}),
       false,
       {sw("A", {"1"}), sw("B", {"2"})}},
      {"different: replaced in place",
       {sw("A", {"1"}), sw("B", {"2"})},
       sw("A", {"3"}),
       true,
       {sw("A", {"3"}), sw("B", {"2"})}},
      {"only the first of two same-named entries",
       {sw("A", {"1"}), sw("A", {"2"})},
       sw("A", {"3"}),
       true,
       {sw("A", {"3"}), sw("A", {"2"})}},
      {"a case variant is another entry",
       {sw("a", {"1"})},
       sw("A", {"1"}),
       true,
       {sw("a", {"1"}), sw("A", {"1"})}},
      {"set-empty team members differ from never set",
       {sw("A", {})},
       types::VirtualSwitchSpec{.name = "A", .teamMembers = std::nullopt},
       true,
       {types::VirtualSwitchSpec{.name = "A", .teamMembers = std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, because the cases are const and the upsert edits its list in place.
    auto list = c.before;
    EXPECT_EQ(upsertHostSwitch(list, c.put), c.changed);
    EXPECT_EQ(json::Encode(list), json::Encode(c.after));
  }

  // vNICs: the address record compared by value, an absent RDMA setting
  // differs from false.
  auto vnic = [](std::string_view text) { return FromJSON<types::ManagementVNICSpec>(text); };
  std::vector<types::ManagementVNICSpec> vnics = {vnic(
      R"({"name":"S","switchName":"SET1","ipConfig":{"address":"10.0.0.1/24"},"rdma":false})")};
  // The empty DNS list is left out of the encoding, so the stored entry counts as equal and stays
  // as it is.
  EXPECT_FALSE(upsertHostVNIC(
      vnics, vnic(R"({"name":"S","switchName":"SET1","ipConfig":{"address":"10.0.0.1/24",
                      "dnsServers":[]},"rdma":false})")));
  // The only difference is RDMA, false in the stored entry and absent here. Absent means not
  // stated, so the entry is replaced and the next check finds no RDMA setting left in it.
  EXPECT_TRUE(upsertHostVNIC(
      vnics, vnic(R"({"name":"S","switchName":"SET1","ipConfig":{"address":"10.0.0.1/24"}})")));
  EXPECT_EQ(json::Encode(vnics),
            json::Encode(std::vector{
                vnic(R"({"name":"S","switchName":"SET1","ipConfig":{"address":"10.0.0.1/24"}})")}));
}

// Tests the prune alone, without the upsert that precedes it in the fan-out, so the kept names and
// the host's vNICs can differ freely in letter case.
TEST(ClusterFanOutPrune, ByCaseInsensitiveNames) {
  auto vnics = [](std::string_view text) {
    return FromJSON<std::vector<types::ManagementVNICSpec>>(text);
  };
  // Fills in just the names, as the prune reads nothing else of a cluster vNIC.
  auto keep = [](std::vector<std::string> names) {
    std::vector<types::ClusterMgmtVNIC> out;
    for (auto& n : names) out.push_back(types::ClusterMgmtVNIC{.name = std::move(n)});
    return out;
  };
  struct Case {
    const char* label;
    std::string before;
    std::string sw;
    std::vector<std::string> keep;
    bool changed;
    std::string after;
  };
  // In the first case "a" keeps A, and "B" keeps b although that one sits on "set1". C is on the
  // switch but not kept, so it goes, and D is on another switch and is not considered. The
  // survivors stay in their order.
  const Case cases[] = {
      {"kept names in any case stay, the rest of the switch goes",
       R"([{"name":"A","switchName":"SET1"},{"name":"b","switchName":"set1"},
           {"name":"C","switchName":"SET1"},{"name":"D","switchName":"SET2"}])",
       "SET1",
       {"a", "B"},
       true,
       R"([{"name":"A","switchName":"SET1"},{"name":"b","switchName":"set1"},
           {"name":"D","switchName":"SET2"}])"},
      {"a cluster switch without vNICs clears its own",
       R"([{"name":"A","switchName":"SET1"},{"name":"D","switchName":"SET2"}])",
       "set1",
       {},
       true,
       R"([{"name":"D","switchName":"SET2"}])"},
      {"nothing to remove",
       R"([{"name":"A","switchName":"SET1"}])",
       "SET1",
       {"A"},
       false,
       R"([{"name":"A","switchName":"SET1"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto list = vnics(c.before);
    EXPECT_EQ(pruneHostVNICsOnSwitch(list, c.sw, keep(c.keep)), c.changed);
    EXPECT_EQ(json::Encode(list), json::Encode(vnics(c.after)));
  }
}

// --- Unwinding and remnants -----------------------------------------------------

constexpr const char* kFullCluster = R"({"members":["n1"],
    "switches":[{"name":"SET1","hostNICs":{"n1":["NIC1"]}}],
    "defaultStoragePath":"C:\\CS",
    "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
    "replicaBroker":{"name":"rb1","storagePath":"C:\\Replica"}})";

// What kFullCluster makes of a bare host "n1". The two constants must be changed together: a later
// test applies the one and expects the other, and the first unwind case relies on the values still
// matching.
constexpr const char* kCarriesAll = R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"},
    "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1"],
      "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}]},
    "storage":{"defaultVMPath":"C:\\CS","defaultVHDPath":"C:\\CS"},
    "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
    "replicaServer":{"enabled":true,"authenticationType":"Kerberos",
                     "defaultStorageLocation":"C:\\Replica"}})";

// A value is taken back only while it equals what this cluster would write. The same table checks
// the remnants, so the list shown and the values removed cannot drift apart unnoticed.
TEST(ClusterFanOutUnwind, TakesBackOnlyTheClustersValues) {
  struct Case {
    const char* label;
    std::string host;
    std::string cluster;
    bool changed;
    std::string want;
    // The order is part of the contract: the paths, then live migration, then the replica server.
    std::vector<std::string> remnants;  // of the host before
  };
  // The switch survives the unwind, teaming defaults included. Only the membership, paths, live
  // migration and replica server are gone.
  const std::string switchOnly = R"({"fqdn":"n1",
      "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1"],
        "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}]}})";
  // In the second case the host names cluster "other" and loses its membership all the same. The
  // VHD path matches and goes, the VM path D:\VMs stays, and port 80 makes the replica server the
  // host's own. One matching path is enough for the path entry in the remnants.
  const Case cases[] = {
      {"everything the fan-out wrote but the switches",
       kCarriesAll,
       kFullCluster,
       true,
       switchOnly,
       {"default VM and VHD path C:\\CS", "live migration settings",
        "replica server storage C:\\Replica"}},
      {"a differing live migration stays; the membership goes in every case",
       R"({"fqdn":"n1","clusterMembership":{"clusterName":"other"},
           "storage":{"defaultVMPath":"D:\\VMs","defaultVHDPath":"C:\\CS"},
           "liveMigration":{"enabled":true,"authenticationType":"CredSSP"},
           "replicaServer":{"enabled":true,"authenticationType":"Kerberos","port":80,
                            "defaultStorageLocation":"C:\\Replica"}})",
       kFullCluster,
       true,
       R"({"fqdn":"n1","storage":{"defaultVMPath":"D:\\VMs"},
           "liveMigration":{"enabled":true,"authenticationType":"CredSSP"},
           "replicaServer":{"enabled":true,"authenticationType":"Kerberos","port":80,
                            "defaultStorageLocation":"C:\\Replica"}})",
       {"default VM and VHD path C:\\CS"}},
      {"a cluster declaring none of them takes back only the membership",
       kCarriesAll,
       R"({"members":["n1"]})",
       true,
       R"({"fqdn":"n1","networking":{"switches":[{"name":"SET1","teamMembers":["NIC1"],
             "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}]},
           "storage":{"defaultVMPath":"C:\\CS","defaultVHDPath":"C:\\CS"},
           "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
           "replicaServer":{"enabled":true,"authenticationType":"Kerberos",
                            "defaultStorageLocation":"C:\\Replica"}})",
       {}},
      {"nothing left to take", R"({"fqdn":"n1"})", kFullCluster, false, R"({"fqdn":"n1"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    types::Host host = HostOf("n1", c.host);
    const types::Cluster cluster = ClusterOf("c1", c.cluster);
    // Must come before the unwind, which removes the values this list is drawn from.
    EXPECT_EQ(clusterRemnants(host, cluster), c.remnants);
    EXPECT_EQ(unwindClusterFanOut(host, cluster), c.changed);
    EXPECT_EQ(json::Encode(host.spec), Canonical<types::HostSpec>(c.want));
    // Holds for the cases with kept settings too: a value that differs from the cluster's is not a
    // remnant, even though the host still carries it.
    EXPECT_TRUE(clusterRemnants(host, cluster).empty()) << "nothing remains after the unwind";
  }
}

// Ties the two directions together: what applyClusterToHost writes, unwindClusterFanOut must
// recognise. A change to one side alone, say a new constant in the replica server, would show up
// here.
TEST(ClusterFanOutUnwind, FanOutThenUnwindLeavesOnlyTheSwitches) {
  types::Host host = HostOf("n1", R"({"fqdn":"n1"})");
  const types::Cluster cluster = ClusterOf("c1", kFullCluster);
  ASSERT_TRUE(applyClusterToHost(host, {}, cluster, "n1"));
  EXPECT_EQ(json::Encode(host.spec), Canonical<types::HostSpec>(kCarriesAll));
  ASSERT_TRUE(unwindClusterFanOut(host, cluster));
  // The second unwind finds no membership and no matching value, so it reports no change and a
  // caller would have nothing to write.
  EXPECT_FALSE(unwindClusterFanOut(host, cluster));
  EXPECT_EQ(host.spec.networking.switches.size(), 1u);
  EXPECT_FALSE(host.spec.clusterMembership.has_value());
}

// --- The run over the members, on each store ------------------------------------

template <class Factory>
class ClusterFanOutStore : public testing::ClusterServerTest<Factory> {
 protected:
  // Runs the server's loop over the members against the fixture's store. The withdrawn list is
  // empty unless a test gives one.
  Status fanOut(const types::Cluster& c, std::vector<std::string> withdrawn = {}) {
    return this->srv_->applyClusterToHosts(Context(), withdrawn, c);
  }
};
// The tests below run once for each store, since finding a record by name and raising its
// generation are the store's work and the fan-out depends on both.
TYPED_TEST_SUITE(ClusterFanOutStore, testing::BothStores, testing::FactoryNames);

// With no record for "n1", the host starts from the baseline and receives its share of the cluster
// before the first write. Baseline and cluster settings therefore arrive together.
TYPED_TEST(ClusterFanOutStore, BaselineForAMemberWithoutARecord) {
  const auto c = ClusterOf("c1", R"({"members":["n1"],
      "switches":[{"name":"SET1","hostNICs":{"n1":["NIC1"]}}],
      "defaultStoragePath":"C:\\CS"})");
  ASSERT_TRUE(this->fanOut(c));
  auto n1 = this->desired("n1");
  ASSERT_TRUE(n1.has_value());
  // Generation 1 shows a single write. Storing the baseline first and the cluster's settings after
  // it would have raised the generation to 2.
  EXPECT_EQ(n1->meta.generation, 1);
  EXPECT_EQ(json::Encode(n1->spec), Canonical<types::HostSpec>(R"({"fqdn":"n1",
      "enableHyperVRole":true,"rebootPolicy":"IfNeeded",
      "clusterMembership":{"clusterName":"c1"},
      "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1"],
        "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}]},
      "storage":{"defaultVMPath":"C:\\CS","defaultVHDPath":"C:\\CS"}})"));
  // A cluster with no members list touches nothing.
  ASSERT_TRUE(this->fanOut(ClusterOf("c2", R"({"members":null})")));
  // The null members list ends the run before any lookup, so cluster "c2" has created no host.
  EXPECT_THAT(this->hostNames(), ElementsAre("n1"));
}

// The two members cover both starts: n1 has no record and is created, n2 has one and is updated.
// Neither may be written by the second run.
TYPED_TEST(ClusterFanOutStore, TwiceWritesOnce) {
  // Empty gateway and DNS entries make an address record whose encoding
  // leaves them out: the second run must see it as equal.
  const auto c = ClusterOf("c1", R"({"members":["n1","n2"],
      "switches":[{"name":"SET1","hostNICs":{"n1":["NIC1"],"n2":["NIC1"]},
        "managementVNICs":[{"name":"Storage1","purpose":"Storage",
          "hostIPs":{"n1":"10.1.0.11/24"},"hostGateways":{"n1":""},"hostDNS":{"n1":[]}}]}],
      "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
      "replicaBroker":{"name":"rb1","storagePath":"C:\\Replica"}})");
  // Gives n2 its first generation and settings of its own, so the fan-out has to merge into an
  // existing spec and not start a baseline.
  this->putHost("n2", R"({"fqdn":"n2.lab","networking":{"dnsServers":["10.0.0.53"]}})");
  ASSERT_TRUE(this->fanOut(c));
  ASSERT_TRUE(this->desired("n1").has_value());
  EXPECT_EQ(this->desired("n1")->meta.generation, 1);
  // One generation from the setup and one from the fan-out.
  EXPECT_EQ(this->desired("n2")->meta.generation, 2);

  // Any write now fails, so a second run that wrote would fail.
  this->failing_->Fail("PutDesiredHost");
  // Reads still work, so the run goes through both members and compares them. It succeeds only if
  // both come out unchanged and the write is skipped.
  auto again = this->fanOut(c);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(this->desired("n1")->meta.generation, 1);
  EXPECT_EQ(this->desired("n2")->meta.generation, 2);
}

// Withdrawal reaches a host through the members list alone. A host that has left is not cleaned up
// by this run, even though it still names the cluster.
TYPED_TEST(ClusterFanOutStore, OnlyListedMembersAreVisited) {
  // n3 left the cluster: it keeps the withdrawn switch and its membership.
  const std::string carrying = R"({"fqdn":"%s","clusterMembership":{"clusterName":"c1"},
      "networking":{"switches":[{"name":"SET0","teamMembers":["A"],"teamingMode":"x",
        "loadBalancing":"y"}],"managementVNICs":[{"name":"V0","switchName":"SET0"}]}})";
  // Both hosts get the same spec apart from the fqdn, so the members list is what makes them end
  // up differently.
  for (const char* n : {"n1", "n3"}) {
    std::string spec = carrying;
    spec.replace(spec.find("%s"), 2, n);
    this->putHost(n, spec);
  }
  // Withdraws SET0 from a cluster that declares no switches, so what n1 loses comes from the
  // withdrawal and not from the prune.
  ASSERT_TRUE(this->fanOut(ClusterOf("c1", R"({"members":["n1"]})"), {"SET0"}));
  EXPECT_EQ(
      json::Encode(this->desired("n1")->spec),
      Canonical<types::HostSpec>(R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"}})"));
  EXPECT_EQ(this->desired("n1")->meta.generation, 2);
  // Still the generation from the setup, so n3 was not written at all.
  EXPECT_EQ(this->desired("n3")->meta.generation, 1);
  EXPECT_EQ(this->desired("n3")->spec.networking.switches.size(), 1u);
}

// Covers both lookups by another spelling: "HOST1" finds a stored desired spec, and "Host2" finds
// a record that so far has only a status.
TYPED_TEST(ClusterFanOutStore, MemberNamesIgnoreLetterCase) {
  this->putHost("host1", R"({"fqdn":"host1.lab.local","rebootPolicy":"Never"})");
  // A registered agent with no desired spec yet.
  this->putStatus("host2", types::HostStatus{.phase = "Ready"});
  // The hostNICs map has both "HOST1" and "host1", the latter with a wrong adapter. Looking the
  // maps up by the stored record's name and not by the member's spelling would put "WRONG" on the
  // host.
  const auto c = ClusterOf("c1", R"({"members":["HOST1","Host2"],
      "switches":[{"name":"SET1","hostNICs":{"HOST1":["NIC1"],"host1":["WRONG"],"Host2":["NIC3"]},
        "managementVNICs":[{"name":"Storage1","hostAdapters":{"HOST1":"NIC1"},
          "hostIPs":{"HOST1":"10.1.0.11/24","Host2":"10.1.0.12/24"}}]}]})");
  ASSERT_TRUE(this->fanOut(c));
  // No second record appeared under the members' spelling.
  EXPECT_THAT(this->hostNames(), ElementsAre("host1", "host2"));

  auto host1 = this->desired("host1");
  ASSERT_TRUE(host1.has_value());
  EXPECT_EQ(host1->meta.generation, 2);
  // The fqdn and the reboot policy "Never" are the host's own. A baseline would have replaced them
  // with the record's name and "IfNeeded", so their survival shows that the stored spec was the
  // starting point.
  EXPECT_EQ(json::Encode(host1->spec), Canonical<types::HostSpec>(R"({
      "fqdn":"host1.lab.local","rebootPolicy":"Never",
      "clusterMembership":{"clusterName":"c1"},
      "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1"],
          "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}],
        "managementVNICs":[{"name":"Storage1","switchName":"SET1",
          "ipConfig":{"address":"10.1.0.11/24"},"teamMemberAdapter":"NIC1"}]}})"));

  // The registered record takes the baseline under its own name.
  auto host2 = this->desired("host2");
  ASSERT_TRUE(host2.has_value());
  // The baseline takes the stored name "host2", not the member's spelling "Host2".
  EXPECT_EQ(host2->spec.fqdn, "host2");
  EXPECT_EQ(host2->spec.rebootPolicy, "IfNeeded");
  ASSERT_EQ(host2->spec.networking.managementVNICs.size(), 1u);
  // The address is still found under "Host2", so the record's name and the map key are in use side
  // by side. The size check above must stop the test first, or this index could run past the end.
  EXPECT_EQ(host2->spec.networking.managementVNICs[0].ipConfig->address, "10.1.0.12/24");

  // A second run finds both records and writes nothing.
  this->failing_->Fail("PutDesiredHost");
  EXPECT_TRUE(this->fanOut(c));
  EXPECT_EQ(this->desired("host1")->meta.generation, 2);
}

// A failed read must not pass for a missing record. If it did, the run would go on to write a
// baseline for n1, and the host list would not be empty.
TYPED_TEST(ClusterFanOutStore, ReadFailureStopsTheRun) {
  this->failing_->Fail("GetDesiredHost");
  auto fan = this->fanOut(ClusterOf("c1", R"({"members":["n1","n2"]})"));
  ASSERT_FALSE(fan);
  EXPECT_THAT(fan.error().message(), HasSubstr("get desired host n1: "));
  EXPECT_TRUE(this->hostNames().empty());
}

// The memory store with the desired writes of chosen hosts failing.
class FailPutsFor : public store::Memory {
 public:
  using Memory::Memory;
  // Names of hosts whose writes fail. A test can change the set between runs to let the store
  // recover.
  std::set<std::string> failing;
  // The writes attempted, in order, including those that then fail.
  std::vector<std::string> puts;
  Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& host) override {
    // Recorded before the failure check, so the list shows where a run stopped and not just what
    // was stored.
    puts.push_back(host.meta.name);
    if (failing.contains(host.meta.name)) return Fail("db down: put " + host.meta.name);
    return Memory::PutDesiredHost(ctx, host);
  }
};

// The fan-out is not a transaction: a failure at n2 leaves n1 written and n3 untouched. What makes
// this recoverable is that the same call can be repeated.
TEST(ClusterFanOutRun, FirstFailingWriteStopsTheRun) {
  FailPutsFor st;
  st.failing = {"n2"};
  auto srv = NewServer(st, Logger::Discard());
  auto fan =
      srv->applyClusterToHosts(Context(), {}, ClusterOf("c1", R"({"members":["n1","n2","n3"]})"));
  ASSERT_FALSE(fan);
  // The fan-out puts the host's name in front of the store's own message, so the failing member
  // can be told even where the store does not name it.
  EXPECT_EQ(fan.error().message(), "put desired host n2: db down: put n2");
  // The attempt on n2 is counted, and n3 is missing because the loop returned at the failure.
  EXPECT_THAT(st.puts, ElementsAre("n1", "n2"));
  EXPECT_TRUE(st.GetDesiredHost(Context(), "n1")->has_value()) << "n1 keeps what was written";
  EXPECT_FALSE(st.GetDesiredHost(Context(), "n3")->has_value()) << "n3 is not visited";

  // A later run completes the rest and leaves n1 alone.
  st.failing.clear();
  st.puts.clear();
  ASSERT_TRUE(
      srv->applyClusterToHosts(Context(), {}, ClusterOf("c1", R"({"members":["n1","n2","n3"]})")));
  // The absence of n1 is the point: its stored spec already equals what the cluster asks for, so
  // the repeated run reads it and writes nothing.
  EXPECT_THAT(st.puts, ElementsAre("n2", "n3"));
}

}  // namespace
}  // namespace wendrel::rest
