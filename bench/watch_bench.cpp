// The background watchers over a large fleet of 500 hosts, 50 clusters,
// 5,000 VMs and 100,000 recent jobs: the alarm rules alone, one whole alarm
// engine pass (reads, rules, upserts; no notice settings), one liveness
// tick and one metric sampler tick on every store. They run every 20, 15
// and 60 s, so their times must stay far below that.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/types/objects.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "bench/bench_stores.h"
#include "centre/watch/alarms.h"
#include "centre/watch/liveness.h"
#include "centre/watch/metrics.h"
#include "centre/watch/rules.h"

namespace {

using namespace wendrel;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int kHosts = 500;
constexpr int kClusters = 50;
constexpr int kVMs = 5000;
constexpr int kJobs = 100'000;

struct FleetSnapshot {
  Time now = Time::FromUnix(1'800'000'000);
  std::vector<store::HostView> hosts;
  std::vector<types::Cluster> clusters;
  std::vector<types::VM> vms;
  std::vector<types::Job> jobs;
  std::vector<store::Alarm> stored;
  watch::CertDays certDays;
};

std::string hostName(int i) { return "hv" + std::to_string(10000 + i); }

// A fleet with something for most rules to look at: a tenth of the hosts
// offline, some short of memory, clusters with pools, volumes and witnesses,
// and VMs seen by their hosts, a few of them stale.
FleetSnapshot makeFleet() {
  FleetSnapshot f;
  for (int i = 0; i < kHosts; ++i) {
    store::HostView h;
    h.name = hostName(i);
    h.hasStatus = true;
    h.online = i % 10 != 0;
    h.lastContact = h.online ? f.now : f.now.Add(-minutes(i % 60));
    h.status.observedAt = f.now.Add(-seconds(i % 400));
    h.status.agentVersion = i % 7 == 0 ? "1.0.0" : "1.0.1";
    h.status.inventory.totalMemoryBytes = uint64_t{256} << 30;
    h.status.metrics.memoryInUseBytes = (uint64_t{200} + static_cast<uint64_t>(i % 60)) << 30;
    if (i % 25 == 0) {
      h.hasDesired = true;
      h.desired.spec.maintenance = types::MaintenanceSpec{true, "patching"};
    }
    for (int v = 0; v < kVMs / kHosts; ++v) {
      types::ObservedVM o;
      o.name = "vm" + std::to_string(i * (kVMs / kHosts) + v);
      h.status.observedVMs.push_back(o);
    }
    f.certDays[h.name] = i % 40;
    f.hosts.push_back(std::move(h));
  }
  for (int c = 0; c < kClusters; ++c) {
    types::Cluster cl;
    cl.meta.name = "c" + std::to_string(c);
    std::vector<std::string> members;
    for (int m = 0; m < kHosts / kClusters; ++m) members.push_back(hostName(c * (kHosts / kClusters) + m));
    cl.spec.members = members;
    cl.status.phase = c % 3 == 0 ? "Degraded" : "Healthy";
    cl.status.observedAt = f.now;
    for (const auto& m : members) cl.status.nodes.push_back({m, c % 5 == 0 ? "Paused" : "Up", ""});
    cl.status.pool = types::ClusterPoolStatus{};
    cl.status.pool->name = "S2D on " + cl.meta.name;
    cl.status.pool->rawBytes = 100;
    cl.status.pool->allocatedBytes = static_cast<uint64_t>(80 + c % 10);
    cl.status.pool->health = c % 4 == 0 ? "Warning" : "Healthy";
    for (int v = 0; v < 8; ++v) {
      types::CSVStatus csv;
      csv.name = "vol" + std::to_string(v);
      csv.state = v == 0 && c % 2 == 0 ? "OnlinePending" : "Online";
      csv.health = v == 1 ? "Warning" : "Healthy";
      cl.status.csvs.push_back(csv);
    }
    cl.status.witness = types::ClusterWitnessStatus{c % 2 == 0 ? "None" : "FileShare", "\\\\fs\\w",
                                                    "Online", ""};
    f.clusters.push_back(std::move(cl));
  }
  for (int v = 0; v < kVMs; ++v) {
    types::VM vm;
    vm.meta.name = "vm" + std::to_string(v);
    vm.meta.generation = 1;
    vm.status.observedGeneration = 1;
    vm.status.reportedBy = hostName(v / (kVMs / kHosts));
    vm.status.lastReportedAt = f.now.Add(-minutes(v % 9));
    vm.status.powerState = "Running";
    vm.status.cpuUsagePercent = v % 100;
    vm.status.assignedMemoryBytes = uint64_t{4} << 30;
    vm.status.memoryDemandBytes = v % 3 == 0 ? 0 : uint64_t{3} << 30;
    f.vms.push_back(std::move(vm));
  }
  const char* kinds[] = {"RebootHost", "ShutdownHost", "Resync", "VMStart", "VMStop"};
  for (int j = 0; j < kJobs; ++j) {
    types::Job job;
    job.id = std::to_string(j);
    job.hostName = hostName(j % kHosts);
    job.kind = kinds[j % 5];
    job.state = "Succeeded";
    job.updatedAt = f.now.Add(-seconds(j * 7));
    f.jobs.push_back(std::move(job));
  }
  return f;
}

void BM_ComputeFiringAlarms(benchmark::State& state) {
  const FleetSnapshot f = makeFleet();
  const std::vector<watch::VMFacts> vms = watch::vmFacts(f.vms);
  size_t fired = 0;
  for (auto _ : state) {
    auto alarms = watch::computeFiringAlarms(f.hosts, f.clusters, vms, "1.0.1", f.certDays, f.now,
                                             f.jobs, f.stored);
    fired = alarms.size();
    benchmark::DoNotOptimize(alarms);
  }
  state.counters["alarms"] = static_cast<double>(fired);
}
BENCHMARK(BM_ComputeFiringAlarms)->Unit(benchmark::kMillisecond);

using benchstores::StoreFactory;

// Writes the fleet into st: statuses stamped at their last contact (so a
// tenth of the hosts reads offline), desired clusters and VMs with their
// statuses, and the jobs as finished records, from a few threads at once.
bool fill(store::Store& st, const FleetSnapshot& f) {
  const Context ctx;
  std::atomic<bool> ok = true;
  auto spread = [&](int n, const std::function<bool(int)>& one) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < n; i += kThreads) {
          if (!one(i)) ok = false;
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  spread(kHosts, [&](int i) {
    const auto& h = f.hosts[i];
    benchstores::tlNow = h.online ? Time() : Time::Now().Add(-minutes(10));
    const bool done = st.PutStatus(ctx, h.name, h.status).has_value() &&
                      (!h.hasDesired || st.PutDesiredHost(ctx, types::Host{.meta = {.name = h.name},
                                                                          .spec = h.desired.spec})
                                            .has_value());
    benchstores::tlNow = Time();
    return done;
  });
  spread(kClusters, [&](int i) {
    types::Cluster c = f.clusters[i];
    return st.PutCluster(ctx, c).has_value() && st.PutClusterStatus(ctx, c.meta.name, c.status).has_value();
  });
  spread(kVMs, [&](int i) {
    types::VM vm = f.vms[i];
    vm.spec.processorCount = 2;
    // The VMs were last reported minutes ago, by the centre's real clock.
    vm.status.lastReportedAt = Time::Now().Add(f.vms[i].status.lastReportedAt.Sub(f.now));
    return st.PutVM(ctx, vm).has_value() && st.PutVMStatus(ctx, vm.meta.name, vm.status).has_value();
  });
  spread(kJobs, [&](int i) {
    types::Job j = f.jobs[i];
    benchstores::tlNow = Time::Now().Add(j.updatedAt.Sub(f.now));
    const bool done = st.RecordJob(ctx, j).has_value();
    benchstores::tlNow = Time();
    return done;
  });
  return ok;
}

std::unique_ptr<store::Store> filledStore(benchmark::State& state, const StoreFactory& factory);

void BM_EvaluateAlarms(benchmark::State& state, const StoreFactory& factory) {
  auto st = filledStore(state, factory);
  if (!st) return;
  const Logger quiet([](std::string_view) {});
  watch::WebhookClient http;
  const Context ctx;
  // The first pass raises every alarm; the passes measured update them.
  watch::evaluateAlarms(ctx, *st, quiet, "1.0.1", "", http, true);
  for (auto _ : state) watch::evaluateAlarms(ctx, *st, quiet, "1.0.1", "", http, true);
  auto alarms = st->ListAlarms(ctx);
  state.counters["alarms"] = alarms ? static_cast<double>(alarms->size()) : 0;
}
[[maybe_unused]] const bool kEvaluateAlarms =
    benchstores::RegisterPerStore("BM_EvaluateAlarms", BM_EvaluateAlarms, benchmark::kMillisecond);

// A filled store, or null after marking the run skipped.
std::unique_ptr<store::Store> filledStore(benchmark::State& state, const StoreFactory& factory) {
  auto st = benchstores::Open(state, factory);
  if (!st) return nullptr;
  if (!fill(*st, makeFleet()) || (factory.settle && !factory.settle(*st))) {
    state.SkipWithError("fill failed");
    return nullptr;
  }
  return st;
}

// The steady tick: every host already seen, so the cost is the two reads
// (hosts, 90 days of jobs) and the walks over them.
void BM_LivenessTick(benchmark::State& state, const StoreFactory& factory) {
  auto st = filledStore(state, factory);
  if (!st) return;
  const Logger quiet([](std::string_view) {});
  const Context ctx;
  watch::LivenessWatcher watcher(*st, quiet);
  watcher.tick(ctx, st->Now());
  for (auto _ : state) watcher.tick(ctx, st->Now());
}
[[maybe_unused]] const bool kLivenessTick =
    benchstores::RegisterPerStore("BM_LivenessTick", BM_LivenessTick, benchmark::kMillisecond);

// One sample per online host (nine in ten) and per running VM (all 5,000).
void BM_MetricsTick(benchmark::State& state, const StoreFactory& factory) {
  auto st = filledStore(state, factory);
  if (!st) return;
  const Logger quiet([](std::string_view) {});
  const Context ctx;
  for (auto _ : state) watch::sampleMetrics(ctx, *st, quiet);
}
[[maybe_unused]] const bool kMetricsTick =
    benchstores::RegisterPerStore("BM_MetricsTick", BM_MetricsTick, benchmark::kMillisecond);

}  // namespace
