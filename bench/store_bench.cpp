// The store operations on the agents' hot paths: every pull reads the
// host's desired state and pending jobs, every report writes a status, and
// the console lists the fleet. Each benchmark runs on every store a factory
// is listed for, named BM_<operation>[/<variant>]/<store>.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/types/objects.h"
#include "base/context.h"
#include "base/time.h"
#include "centre/store/memory_store.h"
#include "centre/store/store.h"

namespace {

using namespace wendrel;
using namespace wendrel::types;
using store::Store;

// Opens an empty store, or gives null with a reason when it cannot run here
// (no database configured).
struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<Store>(std::string* skipReason)> open;
};

std::vector<StoreFactory>& Factories() {
  static std::vector<StoreFactory> factories = {
      {"Memory", [](std::string*) { return std::make_unique<store::Memory>(); }},
  };
  return factories;
}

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

std::unique_ptr<Store> Open(benchmark::State& state, const StoreFactory& f) {
  std::string reason;
  auto s = f.open(&reason);
  if (!s) state.SkipWithError(reason.empty() ? "store unavailable" : reason.c_str());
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
    if (!fill(*s)) {
      state.SkipWithError("filling the store failed");
      return nullptr;
    }
    slot = std::move(s);
  }
  return slot.get();
}

// A desired write that changes nothing: the merge compares and keeps.
void BM_PutDesiredHostUnchanged(benchmark::State& state, const StoreFactory& f) {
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

// Every write changes the spec: a new generation and a history row each time.
void BM_PutDesiredHostChanged(benchmark::State& state, const StoreFactory& f) {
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

void BM_PutStatus(benchmark::State& state, const StoreFactory& f) {
  auto s = Open(state, f);
  if (!s) return;
  Context ctx;
  HostStatus st = MakeStatus("hv-node-07", 50);
  for (auto _ : state) {
    auto r = s->PutStatus(ctx, "hv-node-07", st);
    benchmark::DoNotOptimize(r);
  }
}

// 200,000 jobs over 1,000 hosts, the audit trail of a long-running centre:
// all but every twentieth have finished, so each host holds 10 pending.
void BM_ListPendingJobsByHost(benchmark::State& state, const StoreFactory& f) {
  constexpr int kHosts = 1000, kJobs = 200000;
  Context ctx;
  Store* s = Filled(state, f, "jobs", [&](Store& s) {
    for (int i = 0; i < kJobs; ++i) {
      Job j{.hostName = fmt::format("hv-{:04}", i % kHosts),
            .kind = "ApplyHost",
            .params = {{"generation", "3"}},
            .createdBy = "system"};
      auto queued = s.EnqueueJob(ctx, j);
      if (!queued) return false;
      if (i % 20 != 0 && !s.UpdateJobState(ctx, queued->id, "Succeeded", "done")) return false;
    }
    return true;
  });
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    // Agents give their own letter case; the look-up folds it.
    auto r = s->ListPendingJobsByHost(ctx, fmt::format("HV-{:04}", n++ % kHosts));
    benchmark::DoNotOptimize(r);
  }
}

// 1,000 hosts, each with a desired spec and a status of 20 observed VMs.
void BM_ListHosts(benchmark::State& state, const StoreFactory& f) {
  Context ctx;
  Store* s = Filled(state, f, "hosts", [&](Store& s) {
    HostStatus st = MakeStatus("x", 20);
    for (int i = 0; i < 1000; ++i) {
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
  state.SetItemsProcessed(state.iterations() * 1000);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const StoreFactory& f : Factories()) {
    auto reg = [&f](const std::string& name, void (*fn)(benchmark::State&, const StoreFactory&)) {
      return benchmark::RegisterBenchmark((name + "/" + f.name).c_str(),
                                          [fn, f](benchmark::State& st) { fn(st, f); });
    };
    reg("BM_PutDesiredHost/unchanged", BM_PutDesiredHostUnchanged);
    reg("BM_PutDesiredHost/changed", BM_PutDesiredHostChanged);
    reg("BM_PutStatus", BM_PutStatus);
    reg("BM_ListPendingJobsByHost", BM_ListPendingJobsByHost)->Unit(benchmark::kMicrosecond);
    reg("BM_ListHosts", BM_ListHosts)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
