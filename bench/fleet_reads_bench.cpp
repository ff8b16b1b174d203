// The fleet reads the web UI polls: every open browser asks for the host,
// cluster and VM lists every few seconds, so each is measured as the whole
// REST handler answers it (middleware, store reads, decisions, JSON), on
// every store, named BM_<read>/<store>. The PostgreSQL instances run on a
// database of their own made on the server WENDREL_TEST_PG names, and skip
// without it.
//
// Each benchmark is a function taking the store factory, registered for
// every store by one RegisterPerStore line right after it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/types/objects.h"
#include "base/context.h"
#include "base/id.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/http/httptest.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/store.h"
#include "bench/bench_stores.h"

namespace {

using namespace wendrel;
using namespace wendrel::types;
using store::Store;

using namespace wendrel::benchstores;


// A store filled once per fill name and store, then reused by every run
// the library makes of the benchmarks sharing it.
Store* Filled(benchmark::State& state, const StoreFactory& f, const std::string& what,
              const std::function<bool(Store&)>& fill) {
  static std::map<std::string, std::unique_ptr<Store>> cache;
  auto& slot = cache[what + "/" + f.name];
  if (!slot) {
    auto s = Open(state, f);
    if (!s) return nullptr;
    if (!fill(*s) || (f.settle && !f.settle(*s))) {
      state.SkipWithError("filling the store failed");
      return nullptr;
    }
    slot = std::move(s);
  }
  return slot.get();
}

// Writes count records from several threads at once, so that a database
// fill takes minutes, not hours: write(i) writes the i-th and says whether
// it succeeded.
bool FillInParallel(int count, const std::function<bool(int)>& write) {
  constexpr int kWriters = 8;
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = w; i < count && ok; i += kWriters) {
          if (!write(i)) ok = false;
        }
        tlNow = Time();
      });
    }
  }
  return ok.load();
}

// The REST server over s, logging nothing, and its whole request handler.
struct Rest {
  std::unique_ptr<rest::Server> server;
  http::Handler handler;
};
Rest RestOver(Store& s) {
  Rest r;
  r.server = rest::NewServer(s, Logger::Discard());
  r.handler = r.server->Handler();
  return r;
}

// One GET through the handler; a reply other than 200 stops the benchmark.
bool Get(benchmark::State& state, const http::Handler& h, std::string_view target) {
  auto rec = http::httptest::Do(h, "GET", target);
  if (rec.code() != 200) {
    state.SkipWithError(fmt::format("GET {} answered {}", target, rec.code()).c_str());
    return false;
  }
  benchmark::DoNotOptimize(rec.body().data());
  return true;
}

// ---------------------------------------------------------------------------
// Records of a busy fleet.

Host MakeHost(const std::string& name) {
  Host h;
  h.meta.name = name;
  h.meta.labels = std::map<std::string, std::string>{{"site", "dc1"}, {"rack", "r12"}};
  h.spec.fqdn = name + ".corp.example";
  h.spec.enableHyperVRole = true;
  h.spec.rebootPolicy = "IfRequired";
  h.spec.networking.dnsServers = {"10.0.0.53", "10.0.1.53"};
  for (int i = 0; i < 2; ++i) {
    VirtualSwitchSpec sw;
    sw.name = fmt::format("SET{}", i);
    sw.teamMembers =
        std::vector<std::string>{fmt::format("NIC{}", 2 * i + 1), fmt::format("NIC{}", 2 * i + 2)};
    sw.teamingMode = "SwitchIndependent";
    sw.allowManagementOS = i == 0;
    h.spec.networking.switches.push_back(std::move(sw));
  }
  return h;
}

// A status as a busy host reports it, with vms observed VMs.
HostStatus MakeStatus(const std::string& name, int vms) {
  HostStatus s;
  s.phase = "Ready";
  s.observedGeneration = 3;
  s.hyperVInstalled = true;
  s.computerName = name;
  s.domain = "corp.example";
  s.agentVersion = "1.14.2";
  s.inventory.totalMemoryBytes = 512ull << 30;
  s.inventory.logicalCPUs = 64;
  s.inventory.osVersion = "10.0.20348";
  for (int i = 0; i < vms; ++i) {
    ObservedVM vm;
    vm.name = fmt::format("{}-app-{:03}", name, i);
    vm.vmId = fmt::format("7c9e6679-7425-40de-944b-e07fc1f9{:04x}", i);
    vm.powerState = i % 7 == 0 ? "Off" : "Running";
    vm.managed = true;
    vm.guestOS = "Windows Server 2022 Datacenter";
    vm.ipAddress = fmt::format("10.0.10.{}", i % 250);
    s.observedVMs.push_back(std::move(vm));
  }
  return s;
}

// ---------------------------------------------------------------------------
// GET /api/v1/hosts.
//
// 500 hosts with a desired spec and a status of 20 VMs; every tenth went
// quiet an hour ago after a reboot or a shutdown, the rest report now. The
// job queue holds 200,000 jobs over the last 90 days, the audit trail and
// agent work mixed, one in a hundred a reboot or shutdown of some host.

constexpr int kFleetHosts = 500;
constexpr int kFleetJobs = 200000;
constexpr auto kFleetJobSpan = std::chrono::hours(24 * 90);

std::string FleetHost(int i) { return fmt::format("hv-{:04}", i); }
bool Offline(int i) { return i % 10 == 0; }

Store* FilledFleet(benchmark::State& state, const StoreFactory& f) {
  return Filled(state, f, "fleet", [](Store& s) {
    // The window of quiet reasons is measured from the real time, so the
    // jobs end now.
    const Time end = Time::Now();
    const Time start = end.Add(-kFleetJobSpan);
    const bool jobs = FillInParallel(kFleetJobs, [&](int i) {
      Context ctx;
      tlNow = start.Add(Duration(kFleetJobSpan) / kFleetJobs * i);
      Job j{.hostName = FleetHost(i % kFleetHosts),
            .kind = i % 100 == 0 ? (i % 200 == 0 ? "RebootHost" : "ShutdownHost")
                    : i % 3 == 0 ? "EditHost"
                                 : "ApplyHost",
            .params = {{"generation", "3"}},
            .state = i % 20 == 0 ? "Failed" : "Succeeded",
            .message = "done",
            .createdBy = "system"};
      return s.RecordJob(ctx, j).has_value();
    });
    if (!jobs) return false;
    const HostStatus status = MakeStatus("hv", 20);
    return FillInParallel(kFleetHosts, [&](int i) {
      Context ctx;
      const std::string name = FleetHost(i);
      if (!s.PutDesiredHost(ctx, MakeHost(name))) return false;
      if (!Offline(i)) return true;
      // Quiet for an hour, after the power job that explains it.
      tlNow = end.Add(-std::chrono::hours(1));
      if (!s.PutStatus(ctx, name, status)) return false;
      tlNow = tlNow.Add(std::chrono::seconds(30));
      Job power{.hostName = name,
                .kind = i % 20 == 0 ? "ShutdownHost" : "RebootHost",
                .state = "Succeeded",
                .createdBy = "operator"};
      const bool ok = s.RecordJob(ctx, power).has_value();
      tlNow = Time();
      return ok;
    });
  });
}

void BM_ListHostsReply(benchmark::State& state, const StoreFactory& f) {
  Store* s = FilledFleet(state, f);
  if (!s) return;
  // Online means a report in the last 75 s of real time: the reporting
  // hosts report again before each run, as their agents would.
  const HostStatus status = MakeStatus("hv", 20);
  const bool reported = FillInParallel(kFleetHosts, [&](int i) {
    return Offline(i) || s->PutStatus(Context(), FleetHost(i), status).has_value();
  });
  if (!reported) return state.SkipWithError("reporting the online hosts failed");
  Rest rest = RestOver(*s);
  for (auto _ : state) {
    if (!Get(state, rest.handler, "/api/v1/hosts")) return;
  }
  state.SetItemsProcessed(state.iterations() * kFleetHosts);
}

// ---------------------------------------------------------------------------
// Registration.

// Registers fn once for every store as name/<store>, in unit.
[[maybe_unused]] const bool kListHostsReply =
    RegisterPerStore("BM_ListHostsReply", BM_ListHostsReply, benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// GET /api/v1/clusters.
//
// The fleet above with 40 clusters of 8 hosts (hv-0000 to hv-0319), each
// declaring the two switches its members report, a storage vNIC addressed
// on every member, a default path and a broker, and fanned out once: every
// read adopts nothing and writes nothing, as in a settled centre. The
// clusters join the fleet's store, so the hosts read above runs first.

constexpr int kClusters = 40;
constexpr int kClusterSize = 8;

std::string FleetCluster(int c) { return fmt::format("cl-{:02}", c); }

// A cluster spec over members, as an operator declares one.
ClusterSpec MakeClusterSpec(const std::vector<std::string>& members) {
  ClusterSpec spec;
  spec.members = members;
  for (int i = 0; i < 2; ++i) {
    ClusterSwitchSpec sw;
    sw.name = fmt::format("SET{}", i);
    sw.allowManagementOS = i == 0;
    sw.hostNICs.emplace();
    for (const auto& m : members) {
      (*sw.hostNICs)[m] = {fmt::format("NIC{}", 2 * i + 1), fmt::format("NIC{}", 2 * i + 2)};
    }
    if (i == 1) {
      ClusterMgmtVNIC storage;
      storage.name = "Storage1";
      storage.purpose = "Storage";
      storage.vlanID = 30;
      for (size_t k = 0; k < members.size(); ++k) {
        storage.hostIPs[members[k]] = fmt::format("10.30.{}.{}/24", k / 200, 10 + k % 200);
      }
      sw.managementVNICs.push_back(std::move(storage));
    }
    spec.switches.push_back(std::move(sw));
  }
  spec.defaultStoragePath = "C:\\ClusterStorage\\vol1";
  spec.liveMigration = LiveMigrationSpec{.enabled = true, .authenticationType = "Kerberos"};
  spec.replicaBroker = ReplicaBrokerSpec{.name = "rb", .storagePath = "C:\\Replica"};
  return spec;
}

// What a reporting member says about its switches, beside MakeStatus.
HostStatus MakeClusterMemberStatus(const std::string& name) {
  HostStatus s = MakeStatus(name, 20);
  for (int i = 0; i < 2; ++i) {
    s.resources.switchDetails.push_back(VirtualSwitchInfo{
        .name = fmt::format("SET{}", i),
        .netAdapters = {fmt::format("NIC{}", 2 * i + 1), fmt::format("NIC{}", 2 * i + 2)},
        .allowManagementOS = i == 0});
  }
  return s;
}

Store* ClusteredFleet(benchmark::State& state, const StoreFactory& f) {
  Store* s = FilledFleet(state, f);
  if (!s) return nullptr;
  static std::mutex mu;
  static std::map<Store*, bool> clustered;
  std::lock_guard lock(mu);
  if (clustered[s]) return s;
  auto server = rest::NewServer(*s, Logger::Discard());
  for (int c = 0; c < kClusters; ++c) {
    std::vector<std::string> members;
    for (int k = 0; k < kClusterSize; ++k) members.push_back(FleetHost(c * kClusterSize + k));
    Cluster cluster;
    cluster.meta.name = FleetCluster(c);
    cluster.spec = MakeClusterSpec(members);
    auto written = s->PutCluster(Context(), cluster);
    if (!written || !server->applyClusterToHosts(Context(), {}, *written)) {
      state.SkipWithError("declaring the clusters failed");
      return nullptr;
    }
  }
  if (f.settle && !f.settle(*s)) {
    state.SkipWithError("settling the store failed");
    return nullptr;
  }
  clustered[s] = true;
  return s;
}

void BM_ListClusters(benchmark::State& state, const StoreFactory& f) {
  Store* s = ClusteredFleet(state, f);
  if (!s) return;
  const bool reported = FillInParallel(kFleetHosts, [&](int i) {
    return Offline(i) ||
           s->PutStatus(Context(), FleetHost(i), MakeClusterMemberStatus(FleetHost(i)))
               .has_value();
  });
  if (!reported) return state.SkipWithError("reporting the online hosts failed");
  Rest rest = RestOver(*s);
  for (auto _ : state) {
    if (!Get(state, rest.handler, "/api/v1/clusters")) return;
  }
  state.SetItemsProcessed(state.iterations() * kClusters);
}

// ---------------------------------------------------------------------------
// PUT /api/v1/clusters/{name} with 16 members.
//
// "first": the cluster and its members are new, so every member gets a
// baseline desired host; the previous run's records are removed outside
// the timing. "repeat": the same PUT of a cluster already fanned out, which
// writes no host.

constexpr int kPutMembers = 16;

std::string ClusterPutBody(const std::string& prefix) {
  std::vector<std::string> members;
  for (int k = 0; k < kPutMembers; ++k) members.push_back(fmt::format("{}-m{:02}", prefix, k));
  Cluster c;
  c.spec = MakeClusterSpec(members);
  return json::Encode(c);
}

Store* EmptyForPuts(benchmark::State& state, const StoreFactory& f) {
  return Filled(state, f, "cluster-puts", [](Store&) { return true; });
}

bool Put(benchmark::State& state, const http::Handler& h, const std::string& target,
         const std::string& body) {
  auto rec = http::httptest::Do(h, "PUT", target, body);
  if (rec.code() != 200) {
    state.SkipWithError(fmt::format("PUT {} answered {}", target, rec.code()).c_str());
    return false;
  }
  return true;
}

void BM_ClusterPutFanOutFirst(benchmark::State& state, const StoreFactory& f) {
  Store* s = EmptyForPuts(state, f);
  if (!s) return;
  Rest rest = RestOver(*s);
  const std::string body = ClusterPutBody("pf");
  for (auto _ : state) {
    state.PauseTiming();
    bool removed = s->DeleteCluster(Context(), "pf").has_value();
    for (int k = 0; k < kPutMembers; ++k) {
      removed = removed && s->DeleteHost(Context(), fmt::format("pf-m{:02}", k)).has_value();
    }
    state.ResumeTiming();
    if (!removed) return state.SkipWithError("removing the previous run's records failed");
    if (!Put(state, rest.handler, "/api/v1/clusters/pf", body)) return;
  }
  state.SetItemsProcessed(state.iterations() * kPutMembers);
}

void BM_ClusterPutFanOutRepeat(benchmark::State& state, const StoreFactory& f) {
  Store* s = EmptyForPuts(state, f);
  if (!s) return;
  Rest rest = RestOver(*s);
  const std::string body = ClusterPutBody("pr");
  if (!Put(state, rest.handler, "/api/v1/clusters/pr", body)) return;
  for (auto _ : state) {
    if (!Put(state, rest.handler, "/api/v1/clusters/pr", body)) return;
  }
  state.SetItemsProcessed(state.iterations() * kPutMembers);
}

[[maybe_unused]] const bool kListClusters =
    RegisterPerStore("BM_ListClusters", BM_ListClusters, benchmark::kMillisecond);
[[maybe_unused]] const bool kClusterPutFanOutFirst = RegisterPerStore(
    "BM_ClusterPutFanOut/first", BM_ClusterPutFanOutFirst, benchmark::kMillisecond);
[[maybe_unused]] const bool kClusterPutFanOutRepeat = RegisterPerStore(
    "BM_ClusterPutFanOut/repeat", BM_ClusterPutFanOutRepeat, benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// GET /api/v1/vms.
//
// 5,000 VMs spread over the fleet's hosts, each with the 20 KB screen the
// agents last reported. The list shows no pictures, so what is measured is
// how much of them the read still carries.

constexpr int kFleetVMs = 5000;
constexpr size_t kScreenBytes = 20 << 10;

VM MakeVM(int i) {
  VM vm;
  vm.meta.name = fmt::format("vm-{:05}", i);
  vm.meta.labels = std::map<std::string, std::string>{{"folder", "apps"}, {"tier", "web"}};
  vm.spec.placement.hostName = FleetHost(i % kFleetHosts);
  vm.spec.hyperVGeneration = 2;
  vm.spec.processorCount = 4;
  vm.spec.memoryStartupBytes = 8ull << 30;
  vm.spec.desiredPowerState = "Running";
  vm.spec.disks.push_back(
      VMDiskSpec{.path = fmt::format("C:\\ClusterStorage\\vol1\\{}\\os.vhdx", vm.meta.name),
                 .sizeBytes = 80ull << 30,
                 .dynamic = true});
  vm.spec.networkAdapters.push_back(
      VMNetworkAdapterSpec{.name = "nic0", .switchName = "SET0", .vlanID = 10});
  return vm;
}

VMStatus MakeVMStatus(int i) {
  VMStatus st;
  st.phase = "Ready";
  st.observedGeneration = 1;
  st.reportedBy = FleetHost(i % kFleetHosts);
  st.powerState = "Running";
  st.vmId = fmt::format("5b0e2d51-1c2a-4f7e-9d3a-{:012x}", i);
  st.guestOS = "Windows Server 2022 Datacenter";
  st.ipAddress = fmt::format("10.0.{}.{}", i / 250, i % 250);
  st.assignedMemoryBytes = 8ull << 30;
  st.cpuUsagePercent = i % 100;
  st.uptimeSeconds = 86400 + i;
  // Bytes that do not repeat, as a compressed picture's would not.
  std::string screen(kScreenBytes, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(i);
  for (char& c : screen) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  st.screenPng = Bytes(std::move(screen));
  return st;
}

Store* FilledVMs(benchmark::State& state, const StoreFactory& f) {
  return Filled(state, f, "vms", [](Store& s) {
    return FillInParallel(kFleetVMs, [&](int i) {
      Context ctx;
      const VM vm = MakeVM(i);
      return s.PutVM(ctx, vm).has_value() &&
             s.PutVMStatus(ctx, vm.meta.name, MakeVMStatus(i)).has_value();
    });
  });
}

void BM_ListVMs(benchmark::State& state, const StoreFactory& f) {
  Store* s = FilledVMs(state, f);
  if (!s) return;
  Rest rest = RestOver(*s);
  for (auto _ : state) {
    if (!Get(state, rest.handler, "/api/v1/vms")) return;
  }
  state.SetItemsProcessed(state.iterations() * kFleetVMs);
}

[[maybe_unused]] const bool kListVMs =
    RegisterPerStore("BM_ListVMs", BM_ListVMs, benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// GET /api/v1/dvports.
//
// 300 ports, ten on each of 30 clusters, and 5,000 VMs on those clusters
// with two adapters bound to two of their cluster's ports and the screen
// the agents last reported. Every port's use comes from one VM listing.

constexpr int kPortClusters = 30;
constexpr int kPortsPerCluster = 10;
constexpr int kPorts = kPortClusters * kPortsPerCluster;

std::string PortName(int p) { return fmt::format("net-{:02}", p); }

Store* FilledPorts(benchmark::State& state, const StoreFactory& f) {
  return Filled(state, f, "dvports", [](Store& s) {
    const bool ports = FillInParallel(kPorts, [&](int i) {
      return s
          .PutDvport(Context(), Dvport{.name = PortName(i % kPortsPerCluster),
                                       .clusterName = FleetCluster(i / kPortsPerCluster),
                                       .switchName = "SET0",
                                       .vlanId = 100 + i})
          .has_value();
    });
    if (!ports) return false;
    return FillInParallel(kFleetVMs, [&](int i) {
      Context ctx;
      VM vm = MakeVM(i);
      vm.spec.placement = VMPlacementSpec{.clusterName = FleetCluster(i % kPortClusters)};
      vm.spec.networkAdapters.clear();
      for (int k = 0; k < 2; ++k) {
        vm.spec.networkAdapters.push_back(
            VMNetworkAdapterSpec{.name = fmt::format("nic{}", k),
                                 .switchName = "SET0",
                                 .vlanID = 100,
                                 .dvportName = PortName((i + k) % kPortsPerCluster)});
      }
      return s.PutVM(ctx, vm).has_value() &&
             s.PutVMStatus(ctx, vm.meta.name, MakeVMStatus(i)).has_value();
    });
  });
}

void BM_ListDvports(benchmark::State& state, const StoreFactory& f) {
  Store* s = FilledPorts(state, f);
  if (!s) return;
  Rest rest = RestOver(*s);
  for (auto _ : state) {
    if (!Get(state, rest.handler, "/api/v1/dvports")) return;
  }
  state.SetItemsProcessed(state.iterations() * kPorts);
}

[[maybe_unused]] const bool kListDvports =
    RegisterPerStore("BM_ListDvports", BM_ListDvports, benchmark::kMillisecond);

}  // namespace
