// The bench's fleet model: names, schedule offsets, the messages the agents
// send and the records and replies they are measured against.
#include "tools/agentsim/fleet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/proto/convert.h"
#include "base/json.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {
namespace {

using ::testing::ElementsAre;

// Screens are 64 bytes unless a test asks for more, which keeps messages small where their size is
// not the subject.
Fleet fleetOf(int hosts, int vms, bool clustered, int64_t screen = 64) {
  return Fleet(FleetShape{
      .hosts = hosts, .vms = vms, .screenBytes = screen, .prefix = "simh", .clustered = clustered});
}

TEST(AgentsimFleet, NamesAndClusters) {
  struct Case {
    int hosts;
    int clusters;
    int lastClusterSize;
  };
  // The sizes sit on and just past multiples of eight, where the rounding up in Clusters could
  // slip: 17 hosts give (17 + 7) / 8 = 3 clusters, and the last one holds a single host.
  for (const Case& c : std::vector<Case>{
           {1, 1, 1}, {8, 1, 8}, {9, 2, 1}, {16, 2, 8}, {17, 3, 1}, {100, 13, 4}, {1000, 125, 8}}) {
    SCOPED_TRACE(c.hosts);
    const Fleet f = fleetOf(c.hosts, 2, false);
    EXPECT_EQ(f.Clusters(), c.clusters);
    EXPECT_EQ(static_cast<int>(f.Members(c.clusters - 1).size()), c.lastClusterSize);
    EXPECT_EQ(f.ClusterOf(c.hosts - 1), c.clusters - 1);
  }

  const Fleet f = fleetOf(100, 20, false);
  EXPECT_EQ(f.HostName(0), "simh-0001");
  EXPECT_EQ(f.HostName(99), "simh-0100");
  EXPECT_EQ(f.ClusterName(0), "simh-c001");
  EXPECT_EQ(f.ClusterName(12), "simh-c013");
  EXPECT_EQ(f.VMName(0, 0), "simh-0001-vm01");
  EXPECT_EQ(f.VMName(41, 19), "simh-0042-vm20");
  EXPECT_THAT(f.Members(0), ElementsAre("simh-0001", "simh-0002", "simh-0003", "simh-0004",
                                        "simh-0005", "simh-0006", "simh-0007", "simh-0008"));
  EXPECT_THAT(f.Members(12), ElementsAre("simh-0097", "simh-0098", "simh-0099", "simh-0100"));
  EXPECT_EQ(f.ClusterOf(7), 0);
  EXPECT_EQ(f.ClusterOf(8), 1);

  // A prefix that contains a dash itself must pass into the names untouched.
  Fleet other(FleetShape{.hosts = 3, .vms = 1, .prefix = "rack-a"});
  EXPECT_EQ(other.HostName(2), "rack-a-0003");
  EXPECT_EQ(other.ClusterName(0), "rack-a-c001");
}

TEST(AgentsimFleet, IndexOfNamesRoundTripsAndRefusesStrangers) {
  const Fleet f = fleetOf(100, 20, false);
  // Hosts 7 and 8 lie on either side of a cluster boundary; 0 and 99 are the ends of the fleet.
  for (int h : {0, 7, 8, 99}) {
    EXPECT_EQ(f.HostIndex(f.HostName(h)), h);
    for (int v : {0, 19}) EXPECT_EQ(f.VMIndex(h, f.VMName(h, v)), v);
  }
  // The first two numbers fall just outside 1 to 100. The next two parse to 1 but have the wrong
  // padding, so just the comparison with the formatted name stops them. The others differ in case,
  // trailing text, missing digits or prefix.
  for (const char* name : {"simh-0000", "simh-0101", "simh-1", "simh-00001", "SIMH-0001",
                           "simh-0001x", "simh-", "other-0001", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.HostIndex(name), -1);
  }
  // Asked of host 0, a well-formed VM name of host 1 must fail too, because the expected prefix
  // includes the full host name.
  for (const char* name : {"simh-0001-vm00", "simh-0001-vm21", "simh-0001-vm1", "simh-0002-vm01",
                           "simh-0001-vm01 ", "simh-0001"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.VMIndex(0, name), -1);
  }
}

TEST(AgentsimFleet, StartOffsetsSpreadOverThePeriod) {
  const Fleet f = fleetOf(4, 1, false);
  std::vector<double> got;
  for (int h = 0; h < 4; ++h) got.push_back(f.StartOffsetSeconds(h, 30));
  // Exact comparison works here because these quarters of 30 have exact binary forms; 29.97 below
  // has none and is compared with a tolerance.
  EXPECT_THAT(got, ElementsAre(0, 7.5, 15, 22.5));
  EXPECT_DOUBLE_EQ(fleetOf(1000, 1, false).StartOffsetSeconds(999, 30), 29.97);
}

TEST(AgentsimFleet, RegistrationCarriesTheInventory) {
  const v1::RegisterHostRequest r = fleetOf(10, 2, false).Registration(4);
  EXPECT_EQ(r.host_name(), "simh-0005");
  EXPECT_EQ(r.fqdn(), "simh-0005.sim.example");
  EXPECT_EQ(r.inventory().physical_adapters_size(), 4);
  EXPECT_EQ(r.inventory().physical_disks_size(), 4);
  EXPECT_EQ(r.inventory().total_memory_bytes(), 512ull << 30);
  EXPECT_EQ(r.inventory().logical_cpus(), 64);
}

TEST(AgentsimFleet, ReportShape) {
  for (bool clustered : {false, true}) {
    SCOPED_TRACE(clustered);
    const Fleet f = fleetOf(10, 3, clustered, 100);
    for (bool managed : {false, true}) {
      SCOPED_TRACE(managed);
      // Host 9 is in the second cluster, which has two members.
      const v1::ReportStatusRequest r = f.Report(9, managed);
      EXPECT_EQ(r.host_name(), "simh-0010");
      EXPECT_EQ(r.cluster_name(), "simh-c002");

      // Decoding with the matching FromProto function checks the conversion in both directions, so
      // a field dropped on the way shows up as a wrong count here.
      const types::HostStatus st = proto::StatusFromProto(r.status());
      EXPECT_EQ(st.phase, "Ready");
      EXPECT_EQ(st.inventory.physicalAdapters.size(), 4u);
      EXPECT_EQ(st.resources.volumes.size(), 2u);
      EXPECT_EQ(st.resources.switches.size(), 1u);
      EXPECT_EQ(st.resources.managementVNICs.size(), 2u);
      EXPECT_EQ(st.conditions.size(), 2u);
      // This has to be an ASSERT, since the loop indexes the list; the same goes for the optional
      // configuration, which is dereferenced right after its check.
      ASSERT_EQ(st.observedVMs.size(), 3u);
      for (int v = 0; v < 3; ++v) {
        const types::ObservedVM& o = st.observedVMs[v];
        EXPECT_EQ(o.name, f.VMName(9, v));
        EXPECT_EQ(o.managed, managed);
        EXPECT_EQ(o.clustered, clustered);
        ASSERT_TRUE(o.config.has_value());
        EXPECT_EQ(o.config->disks.size(), 2u);
        EXPECT_EQ(o.config->networkAdapters.size(), 1u);
      }

      const types::ClusterStatus cs = proto::ClusterStatusFromProto(r.cluster_status());
      EXPECT_THAT(cs.formedMembers, ElementsAre("simh-0009", "simh-0010"));
      EXPECT_EQ(cs.nodes.size(), 2u);
      EXPECT_EQ(cs.csvs.size(), 2u);
      // Every VM role of the cluster, each owned by the host that runs it.
      ASSERT_EQ(cs.vms.size(), 6u);
      for (const types::ClusterVMStatus& role : cs.vms) {
        EXPECT_EQ(role.state, "Online");
        EXPECT_TRUE(role.name.starts_with(role.ownerNode + "-vm")) << role.name;
      }

      ASSERT_EQ(r.vm_statuses_size(), 3);
      for (int v = 0; v < 3; ++v) {
        const v1::VMStatusReport& vs = r.vm_statuses(v);
        EXPECT_EQ(vs.name(), f.VMName(9, v));
        EXPECT_EQ(vs.status().phase(), v1::PHASE_READY);
        EXPECT_EQ(vs.status().power_state(), v1::VM_POWER_STATE_RUNNING);
        EXPECT_EQ(vs.status().checkpoints_size(), 1);
        EXPECT_FALSE(vs.status().observed_json().empty());
        EXPECT_FALSE(vs.status().guest_os().empty());
        EXPECT_EQ(vs.status().screen_png(), f.Screen());
      }
    }
  }
}

// Two separate builds are compared byte for byte, so a clock reading or unseeded random value
// slipped into a report would fail here.
TEST(AgentsimFleet, ReportsAreTheSameBytesEveryTime) {
  const Fleet f = fleetOf(20, 4, true, 512);
  EXPECT_EQ(f.Report(3, true).SerializeAsString(), f.Report(3, true).SerializeAsString());
  EXPECT_EQ(f.Screen().size(), 512u);
  // The second fleet differs in hosts and VMs but not in screen size.
  EXPECT_EQ(f.Screen(), fleetOf(3, 1, false, 512).Screen()) << "the bytes depend on the size only";
}

TEST(AgentsimFleet, LargestReportCoversEveryHost) {
  struct Case {
    int hosts, vms;
  };
  // Full and partial last clusters, and names that grow a digit: host 10000
  // and cluster c1000.
  for (const Case& c : std::vector<Case>{{1, 3}, {9, 5}, {16, 2}, {17, 1}, {8001, 0}, {10000, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.hosts << " hosts, " << c.vms << " VMs");
    const Fleet f = fleetOf(c.hosts, c.vms, true, 1000);
    const size_t largest = f.LargestReportBytes();
    size_t most = 0;
    // Measures each host the slow way, to check the shortcut of LargestReportBytes, which looks at
    // three hosts at most.
    for (int h = 0; h < f.Hosts(); ++h) most = std::max(most, f.ReportBytes(h));
    EXPECT_EQ(largest, most);
  }
  // What a run sends is what is counted.
  const Fleet f = fleetOf(9, 5, true, 1000);
  v1::ReportStatusRequest r = f.Report(0, true);
  EXPECT_LT(r.ByteSizeLong(), f.ReportBytes(0)) << "the UID and generations add bytes";

  // Screens are most of a report: 300 VMs of 16 KiB are over the limit.
  EXPECT_GT(fleetOf(16, 300, false, 16384).LargestReportBytes(), kMaxMessageBytes);
  // 20 screens come to 327,680 bytes against a limit of 4,194,304, while the 300 above already
  // reach 4,915,200 before anything else is counted.
  EXPECT_LT(fleetOf(16, 20, false, 16384).LargestReportBytes(), kMaxMessageBytes);
}

// Host 9 of ten is the second member of the short last cluster, so a mix-up between host and
// cluster indexes would show in the names.
TEST(AgentsimFleet, SeededRecords) {
  const Fleet f = fleetOf(10, 2, true);
  const types::Host h = f.DesiredHost(9);
  EXPECT_EQ(h.meta.name, "simh-0010");
  ASSERT_TRUE(h.spec.clusterMembership.has_value());
  EXPECT_EQ(h.spec.clusterMembership->clusterName, "simh-c002");
  EXPECT_TRUE(h.spec.enableHyperVRole);

  const types::Cluster c = f.DesiredCluster(1);
  EXPECT_EQ(c.meta.name, "simh-c002");
  EXPECT_THAT(c.spec.members.value_or(std::vector<std::string>{}),
              ElementsAre("simh-0009", "simh-0010"));
  EXPECT_EQ(types::StorageKind(c.spec), "S2D");

  const types::VM vm = f.DesiredVM(9, 1);
  EXPECT_EQ(vm.meta.name, "simh-0010-vm02");
  EXPECT_EQ(vm.spec.placement.clusterName, "simh-c002");
  // An empty host name shows that the VM is placed on the cluster alone; the self-seeding case
  // further down expects the reverse.
  EXPECT_EQ(vm.spec.placement.hostName, "");
  EXPECT_EQ(vm.spec.desiredPowerState, "Running");

  // A self-seeding fleet: the bare record the centre writes at
  // registration, and VMs pinned to their host as adoption places them.
  const Fleet self = fleetOf(10, 2, false);
  EXPECT_FALSE(self.DesiredHost(9).spec.clusterMembership.has_value());
  EXPECT_EQ(self.DesiredHost(9).spec.rebootPolicy, "IfNeeded");
  EXPECT_EQ(self.DesiredVM(9, 1).spec.placement.hostName, "simh-0010");
  EXPECT_EQ(self.DesiredVM(9, 1).spec.placement.clusterName, "");
}

TEST(AgentsimFleet, SteadyPullMirrorsTheCentresReply) {
  const Fleet clustered = fleetOf(10, 3, true, 200);
  // Hosts 0 and 8 are the first of their clusters and host 1 is not, so both outcomes of the
  // former flag are covered, and in more than one cluster.
  for (int h : {0, 1, 8}) {
    SCOPED_TRACE(h);
    const v1::PullDesiredStateResponse r = clustered.SteadyPull(h, false);
    EXPECT_TRUE(r.has_desired_state());
    EXPECT_TRUE(r.unchanged());
    EXPECT_FALSE(r.has_host());
    EXPECT_EQ(r.jobs_size(), 0);
    // Stops the test if the assignment is absent, before its fields are read.
    ASSERT_TRUE(r.has_cluster_assignment());
    EXPECT_TRUE(r.cluster_assignment().is_member());
    EXPECT_EQ(r.cluster_assignment().is_former(), h == 0 || h == 8);
    EXPECT_EQ(r.cluster_assignment().cluster().meta().name(),
              clustered.ClusterName(clustered.ClusterOf(h)));
    ASSERT_EQ(r.vms_size(), 3);
    for (int v = 0; v < 3; ++v) {
      EXPECT_EQ(r.vms(v).meta().name(), clustered.VMName(h, v));
      EXPECT_EQ(r.vms(v).meta().generation(), Fleet::kBaselineGeneration);
      EXPECT_EQ(r.vms(v).status().screen_png(), clustered.Screen());
    }
  }
  // A full pull is the one that carries the host record, here with its cluster membership because
  // the fleet is seeded.
  const v1::PullDesiredStateResponse full = clustered.SteadyPull(3, true);
  EXPECT_FALSE(full.unchanged());
  EXPECT_EQ(full.host().meta().name(), "simh-0004");
  EXPECT_EQ(full.host().meta().generation(), Fleet::kBaselineGeneration);
  EXPECT_EQ(full.host().spec().cluster_membership().cluster_name(), "simh-c001");

  // Pinned VMs come out of the in-memory store without their status.
  const v1::PullDesiredStateResponse self = fleetOf(10, 3, false, 200).SteadyPull(3, false);
  EXPECT_FALSE(self.has_cluster_assignment());
  ASSERT_EQ(self.vms_size(), 3);
  EXPECT_EQ(self.vms(0).spec().placement().host_name(), "simh-0004");
  // The same request on a clustered fleet returned the screen above, so this checks that the
  // status depends on how the fleet was seeded.
  EXPECT_EQ(self.vms(0).status().screen_png(), "");
}

}  // namespace
}  // namespace wendrel::agentsim
