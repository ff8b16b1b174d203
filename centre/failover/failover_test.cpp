/*
 * Pins down the spelling, the fallback order and the exact parameter map that the failover
 * functions produce. Fixture seeds are written straight to the in-memory store, while the calls
 * under test mostly go through the failing wrapper around it, so a switched-on failure hits the
 * lookup and not the setup. Tables that need different hosts per case build a fresh store inside
 * the loop. The last test keeps one set of records and moves through stages of failure, healing
 * the wrapper between them so that each stage shows the effect of its own failures alone.
 */
#include "centre/failover/failover.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"

namespace wendrel::failover {
namespace {

using Params = std::map<std::string, std::string>;

// The fields that are filled in decide which store writes SeedHostIn makes, so a test can create a
// host known only by registration, only by desired spec or only by status.
struct HostSeed {
  std::string name;
  std::string registeredFQDN;                 // empty: never registered
  std::string desiredFQDN;                    // empty: no desired spec
  std::vector<std::string> volumePaths = {};  // empty: no status reported
};

// Members and broker are optional so that "never set" and "set but empty" can be seeded apart; the
// code under test has a separate check for each.
struct ClusterSeed {
  std::string name;
  std::optional<std::vector<std::string>> members = std::nullopt;
  std::optional<std::string> broker = std::nullopt;           // replica broker name
  std::vector<std::pair<std::string, std::string>> vms = {};  // {name, ownerNode}
};

// Every case runs on the in-memory store behind a decorator that can make
// any operation fail.
class Placement : public ::testing::Test {
 protected:
  // Writes to mem_ directly, so seeding does not depend on what store_ has been told to fail.
  void SeedHost(const HostSeed& h) { SeedHostIn(mem_, h); }
  // Takes the store as an argument so that table cases can fill their own. It has to return void,
  // because ASSERT_TRUE leaves the function with a plain return; that return ends this helper and
  // not the test that called it.
  void SeedHostIn(store::Store& s, const HostSeed& h) {
    if (!h.registeredFQDN.empty()) {
      ASSERT_TRUE(s.RegisterHost(ctx_, h.name, h.registeredFQDN, {}));
    }
    if (!h.desiredFQDN.empty()) {
      types::Host host;
      host.meta.name = h.name;
      host.spec.fqdn = h.desiredFQDN;
      ASSERT_TRUE(s.PutDesiredHost(ctx_, host));
    }
    if (!h.volumePaths.empty()) {
      types::HostStatus status;
      for (const auto& p : h.volumePaths) status.resources.volumes.push_back({.path = p});
      ASSERT_TRUE(s.PutStatus(ctx_, h.name, status));
    }
    // A seed with nothing but a name has triggered none of the writes above. Registering it with
    // an empty FQDN puts it in the host list, which is all the spelling tests need.
    if (h.registeredFQDN.empty() && h.desiredFQDN.empty() && h.volumePaths.empty()) {
      ASSERT_TRUE(s.RegisterHost(ctx_, h.name, "", {}));
    }
  }
  void SeedHosts(const std::vector<HostSeed>& hosts) {
    for (const auto& h : hosts) SeedHost(h);
  }
  void SeedCluster(const ClusterSeed& c) {
    types::Cluster cluster;
    cluster.meta.name = c.name;
    cluster.spec.members = c.members;
    // A broker of "" still creates the broker spec, with an empty name, which is a different case
    // from having no spec.
    if (c.broker) cluster.spec.replicaBroker = types::ReplicaBrokerSpec{.name = *c.broker};
    ASSERT_TRUE(mem_.PutCluster(ctx_, cluster));
    types::ClusterStatus status;
    for (const auto& [vm, owner] : c.vms) status.vms.push_back({.name = vm, .ownerNode = owner});
    // Written even when no VMs are given, so a cluster seeded by name alone has a status that
    // reports none.
    ASSERT_TRUE(mem_.PutClusterStatus(ctx_, c.name, status));
  }

  Context ctx_;
  // Declared before store_, because members are initialised in declaration order and store_ is
  // built from this one.
  store::Memory mem_;
  store::testing::FailingStore store_{mem_};
};

// An empty host or cluster means the VM is not placed there; the lookups test for empty text and
// not for a missing field.
types::VM MakeVM(std::string name, std::string host, std::string cluster) {
  types::VM vm;
  vm.meta.name = std::move(name);
  vm.spec.placement.hostName = std::move(host);
  vm.spec.placement.clusterName = std::move(cluster);
  return vm;
}

// Works on its own copy of the VM, so one base such as onA can serve many cases without carrying a
// replication from one to the next.
types::VM Replicated(types::VM vm, types::VMReplicationSpec repl) {
  vm.spec.replication = std::move(repl);
  return vm;
}

// ---------------------------------------------------------------------------
// ResolveRegisteredHost

TEST_F(Placement, ResolveRegisteredHostGivesStoredSpelling) {
  // "HV2" and "hv2" are both stored: the list order (by name) decides.
  SeedHosts({{.name = "node2"}, {.name = "HV2"}, {.name = "hv2"}, {.name = "Straße"}});
  // "hv2" gives "HV2" although it is stored exactly, since the first match in the list wins and
  // there is no second pass for an exact one. "STRASSE" comes back as written because the
  // comparison does not equate "ß" with "ss", while "STRAßE" differs from the stored name only in
  // the case of its other letters.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"NODE2", "node2"},     {"node2", "node2"},   {"Hv2", "HV2"},         {"hv2", "HV2"},
      {"STRASSE", "STRASSE"}, {"STRAßE", "Straße"}, {"unknown", "unknown"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRegisteredHost(ctx_, store_, c.in), c.want) << c.in;
  }
}

TEST_F(Placement, ResolveRegisteredHostNeedsNoFullHostList) {
  // The per-request lookups read host identities, never the whole host
  // documents.
  SeedHosts({{.name = "node2", .registeredFQDN = "node2.corp.example"}});
  // With these two reads failing, a lookup that relied on either would fall back to "NODE2" and to
  // an empty domain, so the full answers below show that neither is used.
  store_.Fail("ListHosts");
  store_.Fail("GetHost");
  EXPECT_EQ(ResolveRegisteredHost(ctx_, store_, "NODE2"), "node2");
  EXPECT_EQ(FleetDomain(ctx_, store_), "corp.example");
}

// ---------------------------------------------------------------------------
// ExecHost and ReplicaExecHost

TEST_F(Placement, ExecHost) {
  SeedHosts({{.name = "node1"}, {.name = "node2"}, {.name = "hv1"}});
  // For "web" the first entry has no owner and is passed over, "WEB" matches next with "NODE2",
  // and the later "node1" is not reached. Resolving then turns "NODE2" into the stored "node2".
  SeedCluster({.name = "c1",
               .members = std::vector<std::string>{"node1", "node2"},
               .vms = {{"db", "NODE1"}, {"web", ""}, {"WEB", "NODE2"}, {"web", "node1"}}});
  // c2 has a member but reports no owner. ExecHost does not fall back to members, so a VM with no
  // host gets "" here and not "node1".
  SeedCluster({.name = "c2", .members = std::vector<std::string>{"node1"}, .vms = {{"web", ""}}});
  struct Case {
    const char* what;
    types::VM vm;
    std::string want;
  } cases[] = {
      {"owner reported in other case, name matched ignoring case", MakeVM("web", "", "c1"),
       "node2"},
      {"owner wins over placement host", MakeVM("web", "hv1", "c1"), "node2"},
      {"no owner reported and no host", MakeVM("web", "", "c2"), ""},
      {"no owner reported falls back to the host", MakeVM("web", "HV1", "c2"), "hv1"},
      {"VM not reported by its cluster", MakeVM("absent", "HV1", "c1"), "hv1"},
      {"unknown cluster falls back to the host", MakeVM("web", "HV1", "nosuch"), "hv1"},
      {"host only", MakeVM("web", "HV1", ""), "hv1"},
      {"host not stored stays as written", MakeVM("web", "HV9", ""), "HV9"},
      {"no placement", MakeVM("web", "", ""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecHost(ctx_, store_, c.vm), c.want) << c.what;
  }
}

// Resolving an owner that is not stored leaves it unchanged; it does not count as a miss, so the
// placement host "hv1" is not tried.
TEST_F(Placement, ExecHostOwnerNotStoredComesBackAsReported) {
  SeedCluster({.name = "c1", .vms = {{"web", "NODE7"}}});
  EXPECT_EQ(ExecHost(ctx_, store_, MakeVM("web", "hv1", "c1")), "NODE7");
}

TEST_F(Placement, ReplicaExecHost) {
  SeedHosts({{.name = "node1"}, {.name = "node2"}, {.name = "hvb"}, {.name = "hva"}});
  // "web" has no owner in D, so the first member "NODE1" is used and resolved to "node1". "DB"
  // matches "db" and gives "Node2", resolved to "node2", which shows that a reported owner goes
  // before the member list.
  SeedCluster({.name = "D",
               .members = std::vector<std::string>{"NODE1", "node2"},
               .vms = {{"web", ""}, {"db", "Node2"}}});
  // E has an empty member list and F has none at all. Both must give "", but they are stopped by
  // different halves of the same condition.
  SeedCluster({.name = "E", .members = std::vector<std::string>{}});
  SeedCluster({.name = "F"});
  // "HVA" is stored as "hva", so a lookup that wrongly fell back to the placement would return a
  // visible name where these cases expect "".
  const types::VM onA = MakeVM("web", "HVA", "");
  struct Case {
    const char* what;
    types::VM vm;
    std::string want;
  } cases[] = {
      {"no replication", onA, ""},
      {"target host", Replicated(onA, {.targetHost = "HVB"}), "hvb"},
      {"target host beats target cluster",
       Replicated(onA, {.targetHost = "HVB", .targetCluster = "D"}), "hvb"},
      {"cluster reports no owner: first member", Replicated(onA, {.targetCluster = "D"}), "node1"},
      {"cluster reports the owner", Replicated(MakeVM("DB", "HVA", ""), {.targetCluster = "D"}),
       "node2"},
      {"cluster with no members and no owner", Replicated(onA, {.targetCluster = "E"}), ""},
      {"cluster with members never set", Replicated(onA, {.targetCluster = "F"}), ""},
      {"unknown cluster: no fallback to the placement",
       Replicated(onA, {.targetCluster = "nosuch"}), ""},
      {"neither target: no fallback to the placement", Replicated(onA, {.enabled = true}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplicaExecHost(ctx_, store_, c.vm), c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Names in DNS

TEST_F(Placement, FleetDomain) {
  // The seeds are named a1, a2 and so on because the list is ordered by name, which fixes the host
  // that decides. In the second case "hostA" has no dot, ".x" has nothing before it, a3 gives
  // "corp.example" and a4 is not reached.
  struct Case {
    const char* what;
    std::vector<HostSeed> hosts;
    std::string want;
  } cases[] = {
      {"no hosts", {}, ""},
      {"skips no dot and a leading dot",
       {{.name = "a1", .registeredFQDN = "hostA"},
        {.name = "a2", .registeredFQDN = ".x"},
        {.name = "a3", .registeredFQDN = "hv3.corp.example"},
        {.name = "a4", .registeredFQDN = "hv4.other.example"}},
       "corp.example"},
      {"desired FQDN when never registered",
       {{.name = "a1", .desiredFQDN = "hv1.lab.example"}},
       "lab.example"},
      {"a registered FQDN without a dot hides the desired one",
       {{.name = "a1", .registeredFQDN = "hv1", .desiredFQDN = "hv1.lab.example"},
        {.name = "a2", .registeredFQDN = "hv2.corp.example"}},
       "corp.example"},
      {"a trailing dot decides with an empty domain",
       {{.name = "a1", .registeredFQDN = "hv1."}, {.name = "a2", .registeredFQDN = "hv2.corp"}},
       ""},
      {"everything after the first dot", {{.name = "a1", .registeredFQDN = "h.a.b.c"}}, "a.b.c"},
      {"none qualifies",
       {{.name = "a1", .registeredFQDN = "hostA"}, {.name = "a2", .desiredFQDN = ".x"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store per case, since hosts left over from an earlier row could supply the domain for
    // a later one.
    store::Memory mem;
    for (const auto& h : c.hosts) SeedHostIn(mem, h);
    EXPECT_EQ(FleetDomain(ctx_, mem), c.want);
  }
}

TEST_F(Placement, HostFQDN) {
  // "reg" has both names, and they differ, so the answer shows which one wins. "bare" is seeded by
  // a volume alone and so has neither, which leads to the name joined with the domain.
  SeedHosts(
      {{.name = "reg", .registeredFQDN = "reg.agent.example", .desiredFQDN = "reg.op.example"},
       {.name = "desired", .desiredFQDN = "desired.op.example"},
       {.name = "bare", .volumePaths = {"C:\\"}}});
  struct Case {
    std::string host, domain, want;
  } cases[] = {
      {"reg", "corp.example", "reg.agent.example"},
      {"desired", "corp.example", "desired.op.example"},
      {"bare", "corp.example", "bare.corp.example"},
      {"bare", "", "bare"},
      {"unknown", "corp.example", "unknown.corp.example"},
      {"unknown", "", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostFQDN(ctx_, store_, c.host, c.domain), c.want) << c.host << " / " << c.domain;
  }
}

TEST_F(Placement, ClusterBrokerFQDN) {
  SeedCluster({.name = "nobroker"});
  SeedCluster({.name = "emptybroker", .broker = ""});
  SeedCluster({.name = "c", .broker = "c-rb"});
  // The rows without a usable broker pass a domain on purpose: the answer has to be "" and not
  // ".corp.example". With a broker the domain is optional, so "c" and "" give "c-rb".
  struct Case {
    std::string cluster, domain, want;
  } cases[] = {
      {"nobroker", "corp.example", ""},
      {"emptybroker", "corp.example", ""},
      {"c", "corp.example", "c-rb.corp.example"},
      {"c", "", "c-rb"},
      {"unknown", "corp.example", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClusterBrokerFQDN(ctx_, store_, c.cluster, c.domain), c.want) << c.cluster;
  }
}

TEST_F(Placement, FirstReplicaPath) {
  // The paths are C++ literals, so "D:\\VMs\\\\" is D:\VMs with two trailing backslashes. Both are
  // removed before the folder is added, giving D:\VMs\Replica. A path made only of backslashes
  // shrinks to nothing, yet it still counts as a path and gives \Replica.
  struct Case {
    const char* what;
    std::vector<std::string> volumes;
    std::string want;
  } cases[] = {
      {"drive root", {"C:\\"}, "C:\\Replica"},
      {"several trailing backslashes", {"D:\\VMs\\\\"}, "D:\\VMs\\Replica"},
      {"no trailing backslash", {"E:\\Hyper-V"}, "E:\\Hyper-V\\Replica"},
      {"first volume with a path",
       {"", "C:\\ClusterStorage\\V1\\\\", "D:\\"},
       "C:\\ClusterStorage\\V1\\Replica"},
      {"no volume with a path", {"", ""}, ""},
      {"a path of backslashes only", {"\\\\"}, "\\Replica"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes the same host "hv", so it gets a store of its own and no volumes carry
    // over.
    store::Memory mem;
    types::HostStatus status;
    for (const auto& p : c.volumes) status.resources.volumes.push_back({.name = "v", .path = p});
    ASSERT_TRUE(mem.PutStatus(ctx_, "hv", status));
    EXPECT_EQ(FirstReplicaPath(ctx_, mem, "hv"), c.want);
  }
  // The two empty answers below come from different exits: "unknown" has no host record, while
  // "nostatus" has one that reports no volumes.
  EXPECT_EQ(FirstReplicaPath(ctx_, store_, "unknown"), "");
  SeedHost({.name = "nostatus", .registeredFQDN = "nostatus.corp"});
  EXPECT_EQ(FirstReplicaPath(ctx_, store_, "nostatus"), "");
}

// ---------------------------------------------------------------------------
// PlanFlip

TEST_F(Placement, PlanFlipHostToHost) {
  // The volume path of hvA ends in two backslashes, so the expected ensureReplicaPath also shows
  // that PlanFlip gets its path from FirstReplicaPath, trimmed.
  SeedHosts({{.name = "hvA",
              .registeredFQDN = "hvA.corp.example",
              .volumePaths = {"C:\\ClusterStorage\\V1\\\\"}},
             {.name = "hvB", .registeredFQDN = "hvB.corp.example"}});
  // The VM runs on hvA and replicates to hvB. After the flip the roles are swapped: placeHost is
  // "hvB" and replTargetHost is "hvA".
  const types::VM vm = Replicated(
      MakeVM("web", "hvA", ""),
      {.targetHost = "hvB", .frequencySeconds = 300, .authenticationType = "Kerberos", .port = 0});
  Params params;
  PlanFlip(ctx_, store_, params, true, vm);
  // The whole map is compared, so a key too many fails the test just as a missing or wrong one
  // does.
  EXPECT_EQ(params, (Params{{"flip", "full"},
                            {"placeHost", "hvB"},
                            {"replTargetHost", "hvA"},
                            {"replicaServer", "hvA.corp.example"},
                            {"ensureReplicaHost", "hvA"},
                            {"ensureReplicaPath", "C:\\ClusterStorage\\V1\\Replica"},
                            {"replEnabled", "true"},
                            {"freq", "300"},
                            {"auth", "Kerberos"},
                            {"port", "0"}}));
}

TEST_F(Placement, PlanFlipClusterToCluster) {
  // This host takes no part in the flip. It is there only to supply the suffix "corp.example",
  // which turns the broker "C-RB" into "C-RB.corp.example".
  SeedHosts({{.name = "n1", .registeredFQDN = "n1.corp.example"}});
  SeedCluster({.name = "C", .broker = "C-RB"});
  SeedCluster({.name = "D", .broker = "D-RB"});
  // The spec says enabled but the call below passes false, and replEnabled comes out "false": the
  // argument decides, not the VM's current setting.
  const types::VM vm = Replicated(MakeVM("web", "", "C"), {.enabled = true,
                                                           .targetCluster = "D",
                                                           .frequencySeconds = 30,
                                                           .authenticationType = "Certificate",
                                                           .port = 443});
  Params params;
  PlanFlip(ctx_, store_, params, false, vm);
  // No ensureReplica keys are expected, as they are written only for a VM placed on a host.
  EXPECT_EQ(params, (Params{{"flip", "full"},
                            {"placeCluster", "D"},
                            {"replTargetCluster", "C"},
                            {"replicaServer", "C-RB.corp.example"},
                            {"replEnabled", "false"},
                            {"freq", "30"},
                            {"auth", "Certificate"},
                            {"port", "443"}}));
}

TEST_F(Placement, PlanFlipWithoutReplicationLeavesParamsAlone) {
  SeedHosts({{.name = "hvA", .registeredFQDN = "hvA.corp.example"}});
  // "flip" starts as "enable" so that a write made before the replication check would show, by
  // turning it into "full".
  Params params{{"vm", "web"}, {"flip", "enable"}};
  const Params before = params;
  PlanFlip(ctx_, store_, params, true, MakeVM("web", "hvA", ""));
  EXPECT_EQ(params, before);
}

TEST_F(Placement, PlanFlipVariants) {
  // The last case places the VM on "HVA", which the host read does not match to "hvA". The server
  // name is therefore built from the fleet suffix, "HVA.corp.example", and the path is "" although
  // hvA has a volume.
  SeedHosts({{.name = "hvA", .registeredFQDN = "hvA.corp.example", .volumePaths = {"D:\\"}}});
  // C has no broker, hence the empty replicaServer. The target cluster D is not seeded at all,
  // because PlanFlip copies its name without looking it up.
  SeedCluster({.name = "C"});
  // The before map holds what the caller had already put in: keys that PlanFlip does not write,
  // such as "vm" and "network", have to survive, while old values of its own keys are replaced.
  struct Case {
    const char* what;
    types::VM vm;
    Params before;
    Params want;
  } cases[] = {
      {"unplaced VM: no replica side, empty target host still written",
       Replicated(MakeVM("web", "", ""), {}),
       {{"vm", "web"}},
       {{"vm", "web"},
        {"flip", "full"},
        {"placeHost", ""},
        {"replEnabled", "true"},
        {"freq", "0"},
        {"auth", ""},
        {"port", "0"}}},
      {"target cluster beats target host; cluster without broker plans an empty server",
       Replicated(MakeVM("web", "hvA", "C"), {.targetHost = "hvB", .targetCluster = "D"}),
       {},
       {{"flip", "full"},
        {"placeCluster", "D"},
        {"replTargetCluster", "C"},
        {"replicaServer", ""},
        {"replEnabled", "true"},
        {"freq", "0"},
        {"auth", ""},
        {"port", "0"}}},
      {"placement written as stored in the VM, not resolved; keys overwritten",
       Replicated(MakeVM("web", "HVA", ""), {.targetHost = "hvB", .frequencySeconds = 900}),
       {{"flip", "enable"}, {"replEnabled", "x"}, {"placeHost", "old"}, {"network", "LAN"}},
       {{"flip", "full"},
        {"network", "LAN"},
        {"placeHost", "hvB"},
        {"replTargetHost", "HVA"},
        {"replicaServer", "HVA.corp.example"},
        {"ensureReplicaHost", "HVA"},
        {"ensureReplicaPath", ""},
        {"replEnabled", "true"},
        {"freq", "900"},
        {"auth", ""},
        {"port", "0"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Params params = c.before;
    // Replication is switched on in every case, so the "x" seeded for replEnabled has to become
    // "true".
    PlanFlip(ctx_, store_, params, true, c.vm);
    EXPECT_EQ(params, c.want);
  }
}

// ---------------------------------------------------------------------------
// A failing store reads as "nothing found".

TEST_F(Placement, LookupsFallBackWhenTheStoreFails) {
  // Hosts are stored in lower case and the VMs and the cluster name them in upper case. The case
  // of an answer thus tells whether the host list was read: "hv1" was resolved, "HV1" is the
  // fallback.
  SeedHosts({{.name = "hv1", .registeredFQDN = "hv1.corp.example", .volumePaths = {"C:\\"}},
             {.name = "node2"}});
  SeedCluster({.name = "c1",
               .members = std::vector<std::string>{"node2"},
               .broker = "c1-rb",
               .vms = {{"web", "NODE2"}}});
  const types::VM clustered = MakeVM("web", "HV1", "c1");
  const types::VM toCluster = Replicated(MakeVM("web", "HV1", ""), {.targetCluster = "c1"});
  const types::VM toHost = Replicated(MakeVM("web", "HV1", ""), {.targetHost = "NODE2"});

  // Everything failing.
  store_.FailAll();
  EXPECT_EQ(ResolveRegisteredHost(ctx_, store_, "HV1"), "HV1");
  // Two fallbacks in a row: the cluster cannot be read, so the placement host is used, and the
  // host list cannot be read, so it keeps its spelling.
  EXPECT_EQ(ExecHost(ctx_, store_, clustered), "HV1");
  EXPECT_EQ(ReplicaExecHost(ctx_, store_, toCluster), "");
  EXPECT_EQ(ReplicaExecHost(ctx_, store_, toHost), "NODE2");
  EXPECT_EQ(FleetDomain(ctx_, store_), "");
  // The same text as the registered FQDN, but here it is put together from the name and the domain
  // passed in; the next line shows it with no domain.
  EXPECT_EQ(HostFQDN(ctx_, store_, "hv1", "corp.example"), "hv1.corp.example");
  EXPECT_EQ(HostFQDN(ctx_, store_, "hv1", ""), "hv1");
  EXPECT_EQ(ClusterBrokerFQDN(ctx_, store_, "c1", "corp.example"), "");
  EXPECT_EQ(FirstReplicaPath(ctx_, store_, "hv1"), "");
  Params params;
  // With every read failing the plan still has its full set of keys. FleetDomain gives "", so the
  // replica server is the bare "HV1", and the ensured path is empty.
  PlanFlip(ctx_, store_, params, true, toHost);
  EXPECT_EQ(params, (Params{{"flip", "full"},
                            {"placeHost", "NODE2"},
                            {"replTargetHost", "HV1"},
                            {"replicaServer", "HV1"},
                            {"ensureReplicaHost", "HV1"},
                            {"ensureReplicaPath", ""},
                            {"replEnabled", "true"},
                            {"freq", "0"},
                            {"auth", ""},
                            {"port", "0"}}));

  // Only the cluster read failing: the host fallback still resolves.
  store_.Heal();
  store_.Fail("GetCluster");
  // Lower case this time: the owner is lost with the cluster read, but the placement host is still
  // resolved through the list.
  EXPECT_EQ(ExecHost(ctx_, store_, clustered), "hv1");
  // The replica side has no such second source, so losing the cluster leaves it empty even though
  // the VM has a placement host.
  EXPECT_EQ(ReplicaExecHost(ctx_, store_, toCluster), "");
  EXPECT_EQ(ClusterBrokerFQDN(ctx_, store_, "c1", ""), "");

  // Only the host list failing: the owner comes back as the cluster spells it.
  store_.Heal();
  store_.Fail("ListHostIdentities");
  EXPECT_EQ(ExecHost(ctx_, store_, clustered), "NODE2");
  EXPECT_EQ(ReplicaExecHost(ctx_, store_, toCluster), "NODE2");
  EXPECT_EQ(FleetDomain(ctx_, store_), "");
  // HostFQDN reads the one host record and not the list, so the registered name is still found,
  // even with no domain passed.
  EXPECT_EQ(HostFQDN(ctx_, store_, "hv1", ""), "hv1.corp.example");

  // Only the host read failing.
  store_.Heal();
  store_.Fail("GetHost");
  // "lab" differs from the registered suffix, so "hv1.lab" can only have been built from the
  // arguments.
  EXPECT_EQ(HostFQDN(ctx_, store_, "hv1", "lab"), "hv1.lab");
  EXPECT_EQ(FirstReplicaPath(ctx_, store_, "hv1"), "");

  // And healed, the same store answers in full.
  store_.Heal();
  // The lookups keep nothing between calls, so once the wrapper is healed the stored spelling is
  // back without seeding again.
  EXPECT_EQ(ExecHost(ctx_, store_, clustered), "node2");
  EXPECT_EQ(FirstReplicaPath(ctx_, store_, "hv1"), "C:\\Replica");
  EXPECT_EQ(ClusterBrokerFQDN(ctx_, store_, "c1", "corp.example"), "c1-rb.corp.example");
}

}  // namespace
}  // namespace wendrel::failover
