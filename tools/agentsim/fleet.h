// The simulated fleet of `wendrel-agentsim bench`: its names, its schedule
// and every message and record it sends, seeds or expects back. Pure: the
// same shape always gives the same bytes, and nothing here touches the
// network or a store.
//
// Hosts are PREFIX-0001, PREFIX-0002 and on (index 0 is PREFIX-0001), in
// clusters of eight: PREFIX-c001 holds hosts 1 to 8, and the last cluster may
// be smaller. Host h runs the VMs <host>-vm01 and on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/objects.h"

namespace wendrel::v1 {
class RegisterHostRequest;
class ReportStatusRequest;
class PullDesiredStateResponse;
}  // namespace wendrel::v1

namespace wendrel::agentsim {

// The agent channel refuses any message larger than this.
inline constexpr size_t kMaxMessageBytes = 4194304;

struct FleetShape {
  int hosts = 100;
  int vms = 20;  // per host
  int64_t screenBytes = 16384;
  std::string prefix = "simh";
  // True when the database was seeded: VMs are placed on their host's
  // cluster and the hosts are desired members of it. False when the fleet
  // seeds itself through the protocol: the centre adopts each VM pinned to
  // the host that reports it, and no cluster is desired.
  bool clustered = false;
};

class Fleet {
 public:
  static constexpr int kClusterSize = 8;

  explicit Fleet(FleetShape shape);

  const FleetShape& shape() const { return shape_; }
  int Hosts() const { return shape_.hosts; }
  int VMsPerHost() const { return shape_.vms; }
  int Clusters() const { return (shape_.hosts + kClusterSize - 1) / kClusterSize; }

  // Names; every index counts from 0.
  std::string HostName(int host) const;
  std::string ClusterName(int cluster) const;
  std::string VMName(int host, int vm) const;
  int ClusterOf(int host) const { return host / kClusterSize; }
  // The members of a cluster, in host order.
  std::vector<std::string> Members(int cluster) const;
  // The index of a host of this fleet by its exact name, or -1.
  int HostIndex(std::string_view name) const;
  // The index of one of host's VMs by its exact name, or -1.
  int VMIndex(int host, std::string_view name) const;

  // Host h starts its cycles h*P/N seconds into each period, so the calls of
  // the fleet are spread evenly instead of arriving together.
  double StartOffsetSeconds(int host, double periodSeconds) const;

  // --- what the agents send ------------------------------------------------
  v1::RegisterHostRequest Registration(int host) const;
  // A full status report: host status with inventory, metrics, resources,
  // conditions and one observed VM per VM; the host's cluster and the
  // cluster's status as a member sees it; and one VM status per VM, screen
  // included. managed says whether the observed VMs are under management
  // already; the first report of a self-seeding fleet says no, so the
  // centre adopts them. Generations are left at 0 for the caller to fill.
  v1::ReportStatusRequest Report(int host, bool managed) const;
  // The encoded size of host's steady report, as a run sends it.
  size_t ReportBytes(int host) const;
  // The largest ReportBytes of any host of the fleet.
  size_t LargestReportBytes() const;
  // The screen picture every VM reports: screenBytes pseudo-random bytes,
  // one buffer for the whole fleet. Only its size matters to the centre,
  // and a fleet of 200,000 pictures need not be held by the bench.
  const std::string& Screen() const { return screen_; }

  // --- what the centre holds ---------------------------------------------
  // The desired records --seed db writes.
  types::Host DesiredHost(int host) const;
  types::Cluster DesiredCluster(int cluster) const;
  types::VM DesiredVM(int host, int vm) const;

  // --- what the no-op server answers --------------------------------------
  // The generation the no-op server gives every desired host.
  static constexpr int64_t kBaselineGeneration = 1;
  // The reply the centre gives host in steady state: its VMs (with the
  // statuses its last report left, where the centre hands statuses out),
  // its cluster assignment and no jobs. full adds the desired host, as on
  // a first pull.
  v1::PullDesiredStateResponse SteadyPull(int host, bool full) const;

 private:
  types::HostStatus hostStatus(int host, bool managed) const;
  types::ClusterStatus clusterStatus(int cluster) const;
  types::VMStatus vmStatus(int host, int vm) const;
  types::ObservedVM observedVM(int host, int vm, bool managed) const;
  types::VMObserved vmConfig(int host, int vm) const;

  FleetShape shape_;
  std::string screen_;
};

}  // namespace wendrel::agentsim
