// The inventory workbook of a large fleet, as GET /api/v1/export/inventory.xlsx
// answers it through the whole REST handler: 1,000 hosts reporting with
// their hardware and networks, 100 clusters of 10 with four volumes each,
// and 10,000 VMs with two disks and a status each, on the memory store.
// The workbook is built whole before the first byte goes out, so besides
// the time the run reports the process's peak resident size (maxrss_mb)
// against its size once the store is filled (filled_rss_mb), and the size
// of the file (file_mb).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/types/objects.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "bench/bench_stores.h"
#include "centre/http/httptest.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace {

using namespace wendrel;
using namespace wendrel::types;
using store::Store;
using namespace wendrel::benchstores;

// The divisions must come out exact. With 1,000 hosts in 100 clusters the size is 10, so the last
// host, 999, falls in cluster 99. With 1,005 hosts the size would still be 10, but host 1000 would
// name cluster 100, which the fill never makes. The size must also stay at 4 or more, because each
// cluster's four volumes are owned by its first four members.
constexpr int kHosts = 1000;
constexpr int kClusters = 100;
constexpr int kClusterSize = kHosts / kClusters;
constexpr int kVMs = 10000;

// Records refer to each other by these names alone, so every builder derives them from the index
// here: host 7 is hv-0007 wherever it appears.
std::string hostName(int i) { return fmt::format("hv-{:04}", i); }
std::string clusterName(int c) { return fmt::format("cl-{:03}", c); }

// Linux gives ru_maxrss in KiB, hence one division by 1024. It is a high-water mark: it does not
// fall when memory is freed, so a later reading shows growth only beyond the highest point reached
// before.
double maxRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

Host makeHost(int i) {
  Host h;
  h.meta.name = hostName(i);
  h.spec.enableHyperVRole = true;
  // The inverse of the member list in makeCluster: hosts 30 to 39 give 3, and cl-003 lists hv-0030
  // to hv-0039.
  h.spec.clusterMembership = ClusterMembershipSpec{.clusterName = clusterName(i / kClusterSize)};
  for (int s = 0; s < 2; ++s) {
    VirtualSwitchSpec sw;
    sw.name = fmt::format("SET{}", s);
    // SET0 takes NIC1 and NIC2, SET1 takes NIC3 and NIC4, the four adapter names makeHostStatus
    // reports.
    sw.teamMembers =
        std::vector<std::string>{fmt::format("NIC{}", 2 * s + 1), fmt::format("NIC{}", 2 * s + 2)};
    sw.teamingMode = "SwitchIndependent";
    sw.loadBalancing = "Dynamic";
    sw.allowManagementOS = s == 0;
    sw.mtuBytes = s == 1 ? 9014 : 0;
    h.spec.networking.switches.push_back(std::move(sw));
  }
  // Splitting the index by 250 keeps the last octet below 250 and each address distinct: host 999
  // gets 10.0.3.249.
  h.spec.networking.managementVNICs = {
      ManagementVNICSpec{.name = "Mgmt",
                         .switchName = "SET0",
                         .vlanID = 10,
                         .ipConfig = IPConfig{.address = fmt::format("10.0.{}.{}/16", i / 250, i % 250)}},
      ManagementVNICSpec{.name = "SMB1", .switchName = "SET1", .vlanID = 20, .purpose = "Storage",
                         .mtuBytes = 9000},
  };
  return h;
}

// Must be given the same index as makeHost, so that the cluster reported here is the one the spec
// declares.
HostStatus makeHostStatus(int i) {
  HostStatus s;
  s.phase = "Ready";
  s.observedGeneration = 1;
  s.computerName = fmt::format("HV{:04}", i);
  s.domain = "corp.example";
  s.clusterNodeOf = clusterName(i / kClusterSize);
  s.agentVersion = "1.14.2";
  s.inventory.osVersion = "10.0.20348";
  s.inventory.manufacturer = "Contoso";
  s.inventory.model = "R760";
  s.inventory.cpuModel = "Xeon Gold 6430";
  s.inventory.cpuMaxMHz = 2100;
  s.inventory.cpuCores = 64;
  s.inventory.logicalCPUs = 128;
  s.inventory.totalMemoryBytes = 1024ull << 30;
  for (int a = 0; a < 4; ++a) {
    PhysicalAdapter pa;
    pa.name = fmt::format("NIC{}", a + 1);
    // The index is split over two bytes and the adapter takes the last, so no two adapters share
    // an address: the fourth adapter of host 999 is 00-15-5D-03-E7-03.
    pa.mac = fmt::format("00-15-5D-{:02X}-{:02X}-{:02X}", i / 256, i % 256, a);
    pa.linkSpeedBps = 25'000'000'000;
    pa.up = true;
    pa.isManagement = a == 0;
    // The larger MTU goes to NIC3 and NIC4, the team of SET1, whose spec asks for the same 9014.
    pa.mtuBytes = a < 2 ? 1514 : 9014;
    s.inventory.physicalAdapters.push_back(std::move(pa));
  }
  return s;
}

Cluster makeCluster(int c) {
  Cluster cl;
  cl.meta.name = clusterName(c);
  std::vector<std::string> members;
  for (int m = 0; m < kClusterSize; ++m) members.push_back(hostName(c * kClusterSize + m));
  cl.spec.members = members;
  cl.spec.witness.type = "FileShare";
  return cl;
}

ClusterStatus makeClusterStatus(int c) {
  ClusterStatus s;
  s.phase = "Ready";
  s.observedGeneration = 1;
  s.functionalLevel = 12;
  for (int m = 0; m < kClusterSize; ++m) {
    s.nodes.push_back(ClusterNodeStatus{.name = hostName(c * kClusterSize + m), .state = "Up"});
  }
  s.witness = ClusterWitnessStatus{.type = "FileShare", .state = "Online",
                                   .quorumType = "NodeAndFileShareMajority"};
  for (int v = 0; v < 4; ++v) {
    // Volume v belongs to member v, so in cluster 3 CSV1 is owned by hv-0030 and CSV4 by hv-0033.
    s.csvs.push_back(CSVStatus{.name = fmt::format("CSV{}", v + 1),
                               .ownerNode = hostName(c * kClusterSize + v),
                               .state = "Online",
                               .health = "Healthy",
                               .operational = "OK",
                               .sizeBytes = 4ull << 40,
                               .freeBytes = 1ull << 40});
  }
  return s;
}

VM makeVM(int i) {
  VM vm;
  vm.meta.name = fmt::format("vm-{:05}", i);
  vm.meta.labels = std::map<std::string, std::string>{{"folder", "apps"}};
  // Taking the remainder gives every cluster 100 VMs: vm-00123 goes to cl-023.
  vm.spec.placement.clusterName = clusterName(i % kClusters);
  vm.spec.computerName = fmt::format("APP{:05}", i);
  vm.spec.processorCount = 4;
  vm.spec.memoryStartupBytes = 8ull << 30;
  vm.spec.hyperVGeneration = 2;
  vm.spec.secureBoot = "On";
  vm.spec.desiredPowerState = "Running";
  for (int d = 0; d < 2; ++d) {
    // The remainder plus one stays within CSV1 to CSV4, the volumes makeClusterStatus reports.
    vm.spec.disks.push_back(VMDiskSpec{
        .path = fmt::format("C:\\ClusterStorage\\CSV{}\\{}\\disk{}.vhdx", i % 4 + 1, vm.meta.name, d),
        .sizeBytes = 80ull << 30,
        .dynamic = true});
  }
  return vm;
}

// Needs the VM made from the same index: the disks come from vm, while the host, address and guest
// name come from i.
VMStatus makeVMStatus(const VM& vm, int i) {
  VMStatus s;
  s.phase = "Ready";
  s.observedGeneration = 1;
  // Picks a member of the cluster makeVM placed the VM in: for 123 that is cluster 23, member 3,
  // so hv-0233.
  s.reportedBy = hostName((i % kClusters) * kClusterSize + i % kClusterSize);
  s.powerState = "Running";
  s.lastReportedAt = Time::Now();
  s.guestOS = "Windows Server 2022 Datacenter";
  s.ipAddress = fmt::format("10.1.{}.{}", i / 250, i % 250);
  s.guestFQDN = fmt::format("app{:05}.corp.example", i);
  s.memoryDemandBytes = 5ull << 30;
  // A screen of the size agents send, which the export must never read.
  s.screenPng = Bytes(std::string(24 << 10, 'x'));
  // The observed disks keep the declared paths but show 31 GiB against the declared 80 GiB, so the
  // two sizes can be told apart.
  VMObserved seen;
  for (const auto& d : vm.spec.disks) {
    seen.disks.push_back(VMDiskSpec{.path = d.path, .sizeBytes = 31ull << 30, .dynamic = true});
  }
  s.observed = std::move(seen);
  return s;
}

// The library may call the benchmark several times while it settles on an iteration count, so the
// filled store is kept for the whole process. The caller gets a borrowed pointer and must not
// delete it.
Store* filledStore(benchmark::State& state) {
  static std::unique_ptr<Store> cached;
  if (cached) return cached.get();
  // Relies on memory being the first entry in Factories().
  auto s = Open(state, Factories().front());  // the memory store
  if (!s) return nullptr;
  Context ctx;
  for (int c = 0; c < kClusters; ++c) {
    if (!s->PutCluster(ctx, makeCluster(c))) return nullptr;
    if (!s->PutClusterStatus(ctx, clusterName(c), makeClusterStatus(c))) return nullptr;
  }
  for (int i = 0; i < kHosts; ++i) {
    if (!s->PutDesiredHost(ctx, makeHost(i))) return nullptr;
    if (!s->PutStatus(ctx, hostName(i), makeHostStatus(i))) return nullptr;
  }
  for (int i = 0; i < kVMs; ++i) {
    const VM vm = makeVM(i);
    if (!s->PutVM(ctx, vm)) return nullptr;
    if (!s->PutVMStatus(ctx, vm.meta.name, makeVMStatus(vm, i))) return nullptr;
  }
  // Cached only once every write has succeeded: a failed fill drops its partial store, and the
  // next call starts again on an empty one.
  cached = std::move(s);
  return cached.get();
}

void BM_InventoryWorkbook(benchmark::State& state) {
  Store* s = filledStore(state);
  if (s == nullptr) return state.SkipWithError("filling the store failed");
  const double filledRSS = maxRSSMiB();
  auto server = rest::NewServer(*s, Logger::Discard());
  const http::Handler handler = server->Handler();
  size_t bytes = 0;
  for (auto _ : state) {
    auto rec = http::httptest::Do(handler, "GET", "/api/v1/export/inventory.xlsx");
    if (rec.code() != 200) {
      // SkipWithError only marks the run, so the return is what leaves the loop.
      return state.SkipWithError(fmt::format("the export answered {}", rec.code()).c_str());
    }
    // Overwritten rather than summed, so file_mb is the size of one workbook.
    bytes = rec.body().size();
    benchmark::DoNotOptimize(rec.body().data());
  }
  state.counters["filled_rss_mb"] = filledRSS;
  state.counters["maxrss_mb"] = maxRSSMiB();
  state.counters["file_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // Counts VMs alone, so the reported rate is VMs exported per second, with hosts and clusters
  // left out.
  state.SetItemsProcessed(state.iterations() * kVMs);
}
BENCHMARK(BM_InventoryWorkbook)->Unit(benchmark::kMillisecond);

}  // namespace
