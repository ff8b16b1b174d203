// The store operations on the agents' hot paths: every pull reads the
// host's desired state, its cluster, its VMs and its pending jobs, every
// report writes statuses, every job result looks its job up, the watchers
// read the jobs updated lately, and the console lists the fleet.
// Each benchmark runs on every store a factory is listed for, named
// BM_<operation>/<store>/<size>: <store> is memory or postgres, and <size>
// counts the records of the kind the operation reads (jobs, VMs, hosts)
// that the store holds. The PostgreSQL instances run on a database of their
// own made on the server WENDREL_TEST_PG names, and skip without it.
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
#include "base/time.h"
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


const Time kAt = Time::FromUnix(1714550400, 0, 7200);

Host MakeHost(const std::string& name, int variant = 0) {
  Host h;
  h.meta.name = name;
  h.meta.labels = std::map<std::string, std::string>{{"site", "dc1"}, {"rack", "r12"}};
  h.spec.fqdn = name + ".corp.example";
  h.spec.computerName = fmt::format("{}-{}", name, variant);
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
  s.lastContact = kAt;
  s.observedAt = kAt;
  s.inventory.totalMemoryBytes = 512ull << 30;
  s.inventory.logicalCPUs = 64;
  s.inventory.osVersion = "10.0.20348";
  for (int i = 0; i < vms; ++i) {
    ObservedVM vm;
    vm.name = fmt::format("app-{:03}", i);
    vm.vmId = fmt::format("7c9e6679-7425-40de-944b-e07fc1f9{:04x}", i);
    vm.powerState = i % 7 == 0 ? "Off" : "Running";
    vm.managed = true;
    vm.guestOS = "Windows Server 2022 Datacenter";
    vm.ipAddress = fmt::format("10.0.10.{}", i % 250);
    VMObserved cfg;
    cfg.processorCount = 4;
    cfg.memoryStartupBytes = 8ull << 30;
    cfg.generation = 2;
    cfg.disks = {VMDiskSpec{.path = fmt::format(R"(C:\ClusterStorage\Volume1\{}\os.vhdx)", vm.name),
                            .sizeBytes = 127ull << 30,
                            .dynamic = true}};
    cfg.networkAdapters = {VMNetworkAdapterSpec{.name = "Network Adapter",
                                                .switchName = "SET0",
                                                .vlanID = 100,
                                                .macAddress = fmt::format("00155D0A{:04X}", i)}};
    vm.config = std::move(cfg);
    s.observedVMs.push_back(std::move(vm));
  }
  return s;
}

// A store filled once per benchmark and store, then reused by every run the
// library makes of that benchmark: filling it takes far longer than a run.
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

// A desired write that changes nothing: the merge compares and keeps.
void BM_PutDesiredHostUnchanged(benchmark::State& state, const StoreFactory& f, int /*size*/) {
  auto s = Open(state, f);
  if (!s) return;
  Context ctx;
  Host h = MakeHost("hv-node-07");
  if (!s->PutDesiredHost(ctx, h)) return state.SkipWithError("put failed");
  for (auto _ : state) {
    auto r = s->PutDesiredHost(ctx, h);
    benchmark::DoNotOptimize(r);
  }
}

// Every write changes the desired settings: a new generation and a history row each time.
void BM_PutDesiredHostChanged(benchmark::State& state, const StoreFactory& f, int /*size*/) {
  auto s = Open(state, f);
  if (!s) return;
  Context ctx;
  std::vector<Host> variants = {MakeHost("hv-node-07", 0), MakeHost("hv-node-07", 1)};
  size_t i = 0;
  for (auto _ : state) {
    auto r = s->PutDesiredHost(ctx, variants[i++ & 1]);
    benchmark::DoNotOptimize(r);
  }
}

void BM_PutStatus(benchmark::State& state, const StoreFactory& f, int /*size*/) {
  auto s = Open(state, f);
  if (!s) return;
  Context ctx;
  HostStatus st = MakeStatus("hv-node-07", 50);
  for (auto _ : state) {
    auto r = s->PutStatus(ctx, "hv-node-07", st);
    benchmark::DoNotOptimize(r);
  }
}

// The audit trail of a long-running centre: n jobs over 100 hosts and 90
// days. The newest five of each host are still pending and twenty spread
// over the history are running, the rest have finished, so a host's
// pending list and the running list are the same whatever the size of the
// history and the sizes compare the look-ups alone. Filled once per size
// for every job benchmark.
constexpr int kJobHosts = 100, kPendingPerHost = 5, kRunningJobs = 20;
constexpr auto kJobSpan = std::chrono::hours(24 * 90);
const Time kJobsEnd = kAt;

// The IDs of each job fill, in the order the jobs were made.
std::mutex jobIDsMu;
std::map<const Store*, std::vector<std::string>> jobIDs;

Store* FilledWithJobs(benchmark::State& state, const StoreFactory& f, int n) {
  return Filled(state, f, fmt::format("jobs/{}", n), [n](Store& s) {
    // Several writers, so that a database fill takes minutes, not hours.
    constexpr int kWriters = 8;
    std::atomic<bool> ok{true};
    std::vector<std::string> ids(n);
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          Context ctx;
          const Time start = kJobsEnd.Add(-kJobSpan);
          for (int i = w; i < n && ok; i += kWriters) {
            tlNow = start.Add(Duration(kJobSpan) / n * i);
            Job j{.hostName = fmt::format("hv-{:04}", i % kJobHosts),
                  .kind = "ApplyHost",
                  .params = {{"generation", "3"}},
                  .createdBy = "system"};
            auto queued = s.EnqueueJob(ctx, j);
            const bool pending = i >= n - kJobHosts * kPendingPerHost;
            const bool running = !pending && i % (n / kRunningJobs) == 0;
            const char* end = running ? "Running" : "Succeeded";
            if (!queued || (!pending && !s.UpdateJobState(ctx, queued->id, end, "done"))) {
              ok = false;
            } else {
              ids[i] = queued->id;
            }
          }
          tlNow = Time();
        });
      }
    }
    std::lock_guard lock(jobIDsMu);
    jobIDs[&s] = std::move(ids);
    return ok.load();
  });
}

void BM_ListPendingJobsByHost(benchmark::State& state, const StoreFactory& f, int size) {
  Context ctx;
  Store* s = FilledWithJobs(state, f, size);
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    // Agents give their own letter case; the look-up folds it.
    auto r = s->ListPendingJobsByHost(ctx, fmt::format("HV-{:04}", n++ % kJobHosts));
    benchmark::DoNotOptimize(r);
  }
}

// What an ISO placement reads before queueing: the host's unfinished jobs of
// one kind, out of the whole history.
void BM_ListUnfinishedJobs(benchmark::State& state, const StoreFactory& f, int size) {
  Context ctx;
  Store* s = FilledWithJobs(state, f, size);
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    auto r = s->ListUnfinishedJobs(ctx, fmt::format("HV-{:04}", n++ % kJobHosts), "ApplyHost");
    benchmark::DoNotOptimize(r);
  }
}

// What every job result does first: find the job by its ID.
void BM_GetJob(benchmark::State& state, const StoreFactory& f, int size) {
  Context ctx;
  Store* s = FilledWithJobs(state, f, size);
  if (!s) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(jobIDsMu);
    ids = jobIDs[s];
  }
  // A stride through the history rather than a walk along it.
  size_t k = 0;
  for (auto _ : state) {
    auto r = s->GetJob(ctx, ids[(k++ * 7919) % ids.size()]);
    benchmark::DoNotOptimize(r);
  }
}

// What an onboarding drain reads every 3 s: the running jobs among the
// whole history.
void BM_ListJobsInState(benchmark::State& state, const StoreFactory& f, int size) {
  Context ctx;
  Store* s = FilledWithJobs(state, f, size);
  if (!s) return;
  for (auto _ : state) {
    auto r = s->ListJobsInState(ctx, "Running");
    if (!r || r->size() != size_t(kRunningJobs)) return state.SkipWithError("running jobs");
    benchmark::DoNotOptimize(r);
  }
}

// What a watcher tick reads: the jobs of the last hour (about 90) out of 90
// days of them.
void BM_ListJobsSince(benchmark::State& state, const StoreFactory& f, int size) {
  Context ctx;
  Store* s = FilledWithJobs(state, f, size);
  if (!s) return;
  const Time since = kJobsEnd.Add(-std::chrono::hours(1));
  for (auto _ : state) {
    auto r = s->ListJobsSince(ctx, since);
    benchmark::DoNotOptimize(r);
  }
}

// 1,000 hosts, each with a desired spec and a status of 20 observed VMs.
void BM_ListHosts(benchmark::State& state, const StoreFactory& f, int size) {
  Context ctx;
  Store* s = Filled(state, f, fmt::format("hosts/{}", size), [&](Store& s) {
    HostStatus st = MakeStatus("x", 20);
    for (int i = 0; i < size; ++i) {
      std::string name = fmt::format("hv-{:04}", i);
      if (!s.PutDesiredHost(ctx, MakeHost(name)) || !s.PutStatus(ctx, name, st)) return false;
    }
    return true;
  });
  if (!s) return;
  for (auto _ : state) {
    auto r = s->ListHosts(ctx);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * size);
}

// A clustered fleet as the agents see it: hosts of 20 VMs in clusters of
// eight, every host with a desired spec naming its cluster and a status of
// 20 observed VMs, every cluster with its members' report, every VM placed
// on its cluster with a reported status and a 4 KiB screen (small enough
// that a 10,000-host fill stays within minutes and gigabytes; the size of
// the pictures does not change how a read scales), and per host one pending
// job among ten finished ones and one VM deletion two days old. Twenty VM
// deletions fall within the last hour, whatever the size. Filled once per
// size (in hosts).
constexpr int kVMsPerHost = 20, kClusterSize = 8, kScreenBytes = 4096, kRecentDeletions = 20;

std::string FleetHost(int h) { return fmt::format("node-{:05}", h); }
std::string FleetCluster(int c) { return fmt::format("clu-{:04}", c); }
std::string FleetVM(int h, int v) { return fmt::format("node-{:05}-vm{:02}", h, v); }

std::vector<std::string> FleetMembers(int c, int hosts) {
  std::vector<std::string> out;
  for (int h = c * kClusterSize; h < std::min((c + 1) * kClusterSize, hosts); ++h) {
    out.push_back(FleetHost(h));
  }
  return out;
}

ClusterStatus FleetClusterStatus(int c, int hosts) {
  ClusterStatus cs;
  cs.phase = "Ready";
  cs.formedMembers = FleetMembers(c, hosts);
  cs.s2dEnabled = true;
  for (const std::string& m : cs.formedMembers) cs.nodes.push_back({.name = m, .state = "Up"});
  for (int h = c * kClusterSize; h < std::min((c + 1) * kClusterSize, hosts); ++h) {
    for (int v = 0; v < kVMsPerHost; ++v) {
      cs.vms.push_back({.name = FleetVM(h, v), .ownerNode = FleetHost(h), .state = "Online"});
    }
  }
  return cs;
}

VMStatus FleetVMStatus(int h, int v) {
  VMStatus st;
  st.phase = "Ready";
  st.observedGeneration = 1;
  st.powerState = "Running";
  st.reportedBy = FleetHost(h);
  st.vmId = fmt::format("7c9e6679-7425-40de-944b-{:08x}{:04x}", h, v);
  st.guestOS = "Windows Server 2022 Datacenter";
  st.ipAddress = fmt::format("10.1.{}.{}", h % 250, v + 1);
  st.assignedMemoryBytes = 8ull << 30;
  st.cpuUsagePercent = 12;
  st.uptimeSeconds = 86400;
  std::string screen(kScreenBytes, '\0');
  for (size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<char>((i * 131 + h * 7 + v) & 0xff);
  st.screenPng = Bytes(std::move(screen));
  st.checkpoints = {{.name = "before-patching", .type = "Standard", .createdAt = kAt}};
  return st;
}

// The jobs of one fleet fill: a pending job per host, in host order.
std::mutex fleetJobsMu;
std::map<const Store*, std::vector<std::string>> fleetPending;

Store* FilledFleet(benchmark::State& state, const StoreFactory& f, int hosts) {
  const int clusters = (hosts + kClusterSize - 1) / kClusterSize;
  return Filled(state, f, fmt::format("fleet/{}", hosts), [=](Store& s) {
    constexpr int kWriters = 8;
    std::atomic<bool> ok{true};
    std::atomic<int> next{0};
    std::vector<std::string> pending(hosts);
    const HostStatus status = MakeStatus("x", kVMsPerHost);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        Context ctx;
        // Clusters first, then hosts, so every host's cluster exists.
        for (int i = next++; i < clusters + hosts && ok; i = next++) {
          if (i < clusters) {
            Cluster c;
            c.meta.name = FleetCluster(i);
            c.spec.members = FleetMembers(i, hosts);
            c.spec.enableS2D = true;
            c.spec.storage = ClusterStorageSpec{.kind = "S2D"};
            if (!s.PutCluster(ctx, c) ||
                !s.PutClusterStatus(ctx, c.meta.name, FleetClusterStatus(i, hosts)))
              ok = false;
            continue;
          }
          const int h = i - clusters;
          Host host = MakeHost(FleetHost(h));
          host.spec.clusterMembership = ClusterMembershipSpec{FleetCluster(h / kClusterSize)};
          if (!s.PutDesiredHost(ctx, host) || !s.PutStatus(ctx, FleetHost(h), status)) ok = false;
          for (int v = 0; v < kVMsPerHost && ok; ++v) {
            VM vm;
            vm.meta.name = FleetVM(h, v);
            vm.spec.placement.clusterName = FleetCluster(h / kClusterSize);
            vm.spec.processorCount = 4;
            vm.spec.memoryStartupBytes = 8ull << 30;
            vm.spec.desiredPowerState = "Running";
            if (!s.PutVM(ctx, vm) || !s.PutVMStatus(ctx, vm.meta.name, FleetVMStatus(h, v)))
              ok = false;
          }
          for (int j = 0; j < 11 && ok; ++j) {
            auto queued = s.EnqueueJob(ctx, {.hostName = FleetHost(h), .kind = "ApplyHost"});
            if (!queued || (j > 0 && !s.UpdateJobState(ctx, queued->id, "Succeeded", "done")))
              ok = false;
            else if (j == 0)
              pending[h] = queued->id;
          }
          // An operator's deletion of one of the host's VMs, long ago; the
          // last few hosts' deletions are recent.
          tlNow = h >= hosts - kRecentDeletions ? Time() : Time::Now().Add(-std::chrono::hours(48));
          if (ok && !s.RecordJob(ctx, {.hostName = FleetVM(h, kVMsPerHost),
                                       .kind = "DeleteVM",
                                       .state = "Succeeded",
                                       .createdBy = "admin"}))
            ok = false;
          tlNow = Time();
        }
      });
    }
    writers.clear();
    std::lock_guard lock(fleetJobsMu);
    fleetPending[&s] = std::move(pending);
    return ok.load();
  });
}

// What a registration asks of the store for a host it knows: the record
// updated with the inventory, and whether a desired spec exists.
void BM_RegisterCall(benchmark::State& state, const StoreFactory& f, int hosts) {
  Context ctx;
  Store* s = FilledFleet(state, f, hosts);
  if (!s) return;
  const HostInventory inventory = MakeStatus("x", 0).inventory;
  int n = 0;
  for (auto _ : state) {
    const std::string host = FleetHost(n++ % hosts);
    auto r = s->RegisterHost(ctx, host, host + ".corp.example", inventory);
    if (!r) return state.SkipWithError("register failed");
    benchmark::DoNotOptimize(r);
  }
}

// The store reads of one clustered host's pull: its desired record, its
// cluster, the views of the cluster's eight members (to choose the member
// that forms it), its pinned VMs, the names of its cluster's VMs and the
// ones it owns whole, and its pending jobs.
void BM_PullReads(benchmark::State& state, const StoreFactory& f, int hosts) {
  Context ctx;
  Store* s = FilledFleet(state, f, hosts);
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    const int h = n++ % hosts;
    const std::string host = FleetHost(h), cluster = FleetCluster(h / kClusterSize);
    auto desired = s->GetDesiredHost(ctx, host);
    auto c = s->GetCluster(ctx, cluster);
    if (!desired || !*desired || !c || !*c) return state.SkipWithError("fleet record missing");
    for (const std::string& m : FleetMembers(h / kClusterSize, hosts)) {
      auto v = s->GetHost(ctx, m);
      benchmark::DoNotOptimize(v);
    }
    auto pinned = s->ListVMsByHost(ctx, host);
    auto names = s->ListVMNamesByCluster(ctx, cluster);
    if (!names) return state.SkipWithError("no VMs");
    // The cluster reports each host owning its own VMs.
    std::vector<std::string> owned;
    for (const std::string& vm : *names) {
      if (vm.starts_with(host)) owned.push_back(vm);
    }
    auto clustered = s->GetVMs(ctx, owned);
    auto jobs = s->ListPendingJobsByHost(ctx, host);
    if (!clustered || clustered->size() != kVMsPerHost) return state.SkipWithError("no VMs");
    benchmark::DoNotOptimize(pinned);
    benchmark::DoNotOptimize(jobs);
  }
}

// The store reads of one clustered host's full status report: its previous
// status, its cluster by membership (for its cluster-placed VMs), the
// stored spelling of the nodes its cluster report names, the cluster, its
// 20 VMs without their pictures, its desired record (for its iSCSI state), and the VM
// deletions of the last hour (for a VM it runs outside desired state).
void BM_ReportReads(benchmark::State& state, const StoreFactory& f, int hosts) {
  Context ctx;
  Store* s = FilledFleet(state, f, hosts);
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    const int h = n++ % hosts;
    const std::string host = FleetHost(h), cluster = FleetCluster(h / kClusterSize);
    auto prev = s->GetStatus(ctx, host);
    auto of = s->ClusterOfMember(ctx, host);
    if (!of || *of != cluster) return state.SkipWithError("cluster of member missed");
    auto nodes = s->FindHostIdentities(ctx, FleetMembers(h / kClusterSize, hosts));
    auto c = s->GetCluster(ctx, cluster);
    std::vector<std::string> vms;
    for (int v = 0; v < kVMsPerHost; ++v) vms.push_back(FleetVM(h, v));
    // Once for the host's observed VMs (their disk paths), once for the
    // VM statuses: each a read of all 20 by name, without their pictures.
    for (int pass = 0; pass < 2; ++pass) {
      auto got = s->GetVMsWithoutScreens(ctx, vms);
      if (!got || got->size() != vms.size()) return state.SkipWithError("vms missing");
      benchmark::DoNotOptimize(got);
    }
    auto desired = s->GetDesiredHost(ctx, host);
    auto deletions =
        s->ListJobsOfKindsSince(ctx, {"DeleteVM", "RemoveVM"}, Time::Now().Add(-std::chrono::hours(1)));
    if (!deletions || deletions->size() < kRecentDeletions)
      return state.SkipWithError("recent deletions missing");
    benchmark::DoNotOptimize(prev);
    benchmark::DoNotOptimize(nodes);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(desired);
  }
}

// What a job result reads: the job, by its ID.
void BM_JobResultReads(benchmark::State& state, const StoreFactory& f, int hosts) {
  Context ctx;
  Store* s = FilledFleet(state, f, hosts);
  if (!s) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(fleetJobsMu);
    ids = fleetPending[s];
  }
  size_t k = 0;
  for (auto _ : state) {
    auto r = s->GetJob(ctx, ids[(k++ * 7919) % ids.size()]);
    if (!r || !*r) return state.SkipWithError("job missing");
    benchmark::DoNotOptimize(r);
  }
}

// The store writes of one host's status report: its status, its 20 VMs
// read together, each VM's status written, its cluster's status, and one
// event.
void BM_ReportWrites(benchmark::State& state, const StoreFactory& f, int hosts) {
  Context ctx;
  Store* s = FilledFleet(state, f, hosts);
  if (!s) return;
  const HostStatus status = MakeStatus("x", kVMsPerHost);
  std::vector<VMStatus> vmStatuses;
  for (int v = 0; v < kVMsPerHost; ++v) vmStatuses.push_back(FleetVMStatus(0, v));
  const ClusterStatus clusterStatus = FleetClusterStatus(0, std::min(hosts, kClusterSize));
  int n = 0;
  for (auto _ : state) {
    const int h = n++ % hosts;
    const std::string host = FleetHost(h);
    if (!s->PutStatus(ctx, host, status)) return state.SkipWithError("put status failed");
    std::vector<std::string> names;
    for (int v = 0; v < kVMsPerHost; ++v) names.push_back(FleetVM(h, v));
    auto vms = s->GetVMsWithoutScreens(ctx, names);
    benchmark::DoNotOptimize(vms);
    for (int v = 0; v < kVMsPerHost; ++v) {
      const std::string& name = names[v];
      if (!s->PutVMStatus(ctx, name, vmStatuses[v]))
        return state.SkipWithError("put vm status failed");
    }
    if (!s->PutClusterStatus(ctx, FleetCluster(h / kClusterSize), clusterStatus))
      return state.SkipWithError("put cluster status failed");
    if (!s->AppendEvent(ctx, {.severity = "info",
                              .kind = "HostPhaseChange",
                              .objectType = "host",
                              .objectName = host,
                              .message = "phase Degraded -> Ready"}))
      return state.SkipWithError("append event failed");
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  using Fn = void (*)(benchmark::State&, const StoreFactory&, int);
  for (const StoreFactory& f : Factories()) {
    auto reg = [&f](const std::string& op, Fn fn, int size) {
      return benchmark::RegisterBenchmark(
          fmt::format("{}/{}/{}", op, f.name, size).c_str(),
          [fn, f, size](benchmark::State& st) { fn(st, f, size); });
    };
    // The single-record writes run on a store holding that one record.
    reg("BM_PutDesiredHostUnchanged", BM_PutDesiredHostUnchanged, 1);
    reg("BM_PutDesiredHostChanged", BM_PutDesiredHostChanged, 1);
    reg("BM_PutStatus", BM_PutStatus, 1);
    for (int n : {1000, 100000, 200000}) {
      reg("BM_ListPendingJobsByHost", BM_ListPendingJobsByHost, n)->Unit(benchmark::kMicrosecond);
    }
    for (int n : {1000, 100000}) {
      reg("BM_ListUnfinishedJobs", BM_ListUnfinishedJobs, n)->Unit(benchmark::kMicrosecond);
    }
    for (int n : {1000, 100000}) {
      reg("BM_GetJob", BM_GetJob, n)->Unit(benchmark::kMicrosecond);
    }
    reg("BM_ListJobsSince", BM_ListJobsSince, 200000)->Unit(benchmark::kMicrosecond);
    reg("BM_ListJobsInState", BM_ListJobsInState, 200000)->Unit(benchmark::kMicrosecond);
    reg("BM_ListHosts", BM_ListHosts, 1000)->Unit(benchmark::kMillisecond);
    // The agent calls at a thousand and ten thousand hosts: a call's store
    // work must not grow with the fleet.
    for (int n : {1000, 10000}) {
      reg("BM_RegisterCall", BM_RegisterCall, n)->Unit(benchmark::kMicrosecond);
      reg("BM_PullReads", BM_PullReads, n)->Unit(benchmark::kMicrosecond);
      reg("BM_ReportReads", BM_ReportReads, n)->Unit(benchmark::kMicrosecond);
      reg("BM_JobResultReads", BM_JobResultReads, n)->Unit(benchmark::kMicrosecond);
      reg("BM_ReportWrites", BM_ReportWrites, n)->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
