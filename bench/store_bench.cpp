// The store operations on the agents' hot paths: every pull reads the
// host's desired state and pending jobs, every report writes a status, the
// watchers read the jobs updated lately, and the console lists the fleet.
// Each benchmark runs on every store a factory is listed for, named
// BM_<operation>[/<variant>]/<store>. The PostgreSQL instances run on a
// database of their own made on the server WENDREL_TEST_PG names, and skip
// without it.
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

namespace {

using namespace wendrel;
using namespace wendrel::types;
using store::Store;

// The time every store stamps, set by the thread that calls it: a fill can
// spread its records over months, from several threads at once. Zero means
// the system clock.
thread_local Time tlNow;

Time BenchClock() { return tlNow.IsZero() ? Time::Now() : tlNow; }

// Databases made for the PostgreSQL instances, dropped at exit. Declared
// before any store is made, so it goes after every cached store is closed.
class BenchDatabases {
 public:
  ~BenchDatabases() {
    std::lock_guard lock(mu_);
    for (const auto& name : names_) (void)exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
  // Refreshes the planner's statistics of the database of url, as the
  // server's autovacuum does some time after a bulk fill: the benchmarks
  // measure a settled database, not the minute after a load.
  Status Analyze(const std::string& url) {
    std::unique_ptr<store::pg::Conn> conn;
    WTRY(store::pg::Conn::Connect(url, conn));
    WTRY(conn->Simple(Context::Background(), "ANALYZE"));
    return Ok();
  }

  // A new, empty database; its URL, or "" with the reason in *why.
  std::string Create(std::string* why) {
    const char* server = std::getenv("WENDREL_TEST_PG");
    if (server == nullptr || *server == '\0') {
      *why = "WENDREL_TEST_PG is not set";
      return "";
    }
    server_ = server;
    auto id = NewID();
    if (!id) {
      *why = id.error().message();
      return "";
    }
    const std::string name = "wendrel_bench_" + id->substr(0, 16);
    if (auto made = exec("CREATE DATABASE " + name); !made) {
      *why = made.error().message();
      return "";
    }
    std::lock_guard lock(mu_);
    names_.push_back(name);
    return withDatabase(server_, name);
  }

 private:
  // Fixed texts with a name of our own making; nothing from outside.
  Status exec(const std::string& sql) {
    std::unique_ptr<store::pg::Conn> conn;
    WTRY(store::pg::Conn::Connect(server_, conn));
    WTRY(conn->Simple(Context::Background(), sql.c_str()));
    return Ok();
  }
  static std::string withDatabase(const std::string& url, const std::string& db) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const size_t query = url.find('?');
    const std::string base =
        slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
    return base + "/" + db + (query == std::string::npos ? "" : url.substr(query));
  }

  std::mutex mu_;
  std::string server_;
  std::vector<std::string> names_;
};
BenchDatabases databases;

// Opens an empty store on BenchClock, or gives null with a reason when it
// cannot run here (no database configured). settle, when set, runs after a
// store has been filled.
struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<Store>(std::string* skipReason)> open;
  std::function<bool(Store&)> settle;
};

// The database URL of each PostgreSQL store the benchmarks opened.
std::mutex postgresMu;
std::map<const Store*, std::string> postgresURLs;

std::unique_ptr<Store> OpenPostgres(std::string* why) {
  const std::string url = databases.Create(why);
  if (url.empty()) return nullptr;
  auto s = store::OpenPostgres(Context::Background(), url, nullptr);
  if (!s) {
    *why = s.error().message();
    return nullptr;
  }
  (*s)->SetClock(BenchClock);
  std::lock_guard lock(postgresMu);
  postgresURLs[s->get()] = url;
  return std::move(*s);
}

bool SettlePostgres(Store& s) {
  std::string url;
  {
    std::lock_guard lock(postgresMu);
    url = postgresURLs[&s];
  }
  return databases.Analyze(url).has_value();
}

std::vector<StoreFactory>& Factories() {
  static std::vector<StoreFactory> factories = {
      {"Memory", [](std::string*) { return std::make_unique<store::Memory>(BenchClock); }, {}},
      {"Postgres", OpenPostgres, SettlePostgres},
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
    if (!fill(*s) || (f.settle && !f.settle(*s))) {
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

// The audit trail of a long-running centre: 200,000 jobs over 1,000 hosts
// and 90 days, one every 39 s or so. All but every twentieth have finished,
// so each host holds 10 pending. Filled once for both job benchmarks.
constexpr int kJobHosts = 1000, kJobs = 200000;
constexpr auto kJobSpan = std::chrono::hours(24 * 90);
const Time kJobsEnd = kAt;

Store* FilledWithJobs(benchmark::State& state, const StoreFactory& f) {
  return Filled(state, f, "jobs", [](Store& s) {
    // Several writers, so that a database fill takes minutes, not hours.
    constexpr int kWriters = 8;
    std::atomic<bool> ok{true};
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          Context ctx;
          const Time start = kJobsEnd.Add(-kJobSpan);
          for (int i = w; i < kJobs && ok; i += kWriters) {
            tlNow = start.Add(Duration(kJobSpan) / kJobs * i);
            Job j{.hostName = fmt::format("hv-{:04}", i % kJobHosts),
                  .kind = "ApplyHost",
                  .params = {{"generation", "3"}},
                  .createdBy = "system"};
            auto queued = s.EnqueueJob(ctx, j);
            if (!queued ||
                (i % 20 != 0 && !s.UpdateJobState(ctx, queued->id, "Succeeded", "done")))
              ok = false;
          }
          tlNow = Time();
        });
      }
    }
    return ok.load();
  });
}

void BM_ListPendingJobsByHost(benchmark::State& state, const StoreFactory& f) {
  Context ctx;
  Store* s = FilledWithJobs(state, f);
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    // Agents give their own letter case; the look-up folds it.
    auto r = s->ListPendingJobsByHost(ctx, fmt::format("HV-{:04}", n++ % kJobHosts));
    benchmark::DoNotOptimize(r);
  }
}

// What a watcher tick reads: the jobs of the last hour (about 90) out of 90
// days of them.
void BM_ListJobsSince(benchmark::State& state, const StoreFactory& f) {
  Context ctx;
  Store* s = FilledWithJobs(state, f);
  if (!s) return;
  const Time since = kJobsEnd.Add(-std::chrono::hours(1));
  for (auto _ : state) {
    auto r = s->ListJobsSince(ctx, since);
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
    reg("BM_ListJobsSince", BM_ListJobsSince)->Unit(benchmark::kMicrosecond);
    reg("BM_ListHosts", BM_ListHosts)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
