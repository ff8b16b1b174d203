// Every REST request crosses the router and the middleware chain: these
// measure that fixed cost per request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/http/router.h"
#include "centre/rest/embedded/rest_ui_fixture.h"
#include "centre/rest/server.h"
#include "centre/rest/ui.h"
#include "api/types/library.h"
#include "api/types/objects.h"
#include "api/types/vm.h"
#include "centre/store/memory_store.h"

namespace {

using namespace wendrel;

// A mix shaped like real traffic: list and get reads, a few writes, deep
// wildcard routes, the catch-all and a 405.
constexpr std::pair<std::string_view, std::string_view> kRequests[] = {
    {"GET", "/healthz"},
    {"GET", "/api/v1/hosts"},
    {"GET", "/api/v1/hosts/host01"},
    {"PUT", "/api/v1/hosts/host01"},
    {"GET", "/api/v1/hosts/host01/status"},
    {"GET", "/api/v1/hosts/host01/metrics"},
    {"GET", "/api/v1/vms"},
    {"GET", "/api/v1/vms/web-042"},
    {"POST", "/api/v1/vms/web-042/power"},
    {"GET", "/api/v1/vms/web-042/console/ws"},
    {"GET", "/api/v1/jobs"},
    {"GET", "/api/v1/jobs/0f3a9c2e7b1d4e5fa6b7c8d9e0f1a2b3"},
    {"POST", "/api/v1/alarms/host-offline/host01/ack"},
    {"GET", "/api/v1/clusters/prod/volumes/csv01/references"},
    {"POST", "/api/v1/clusters/prod/rollback/12"},
    {"GET", "/api/v1/isos/win2022.iso"},
    {"POST", "/api/v1/hosts/onboard"},
    {"GET", "/agent/wendrel-agent.exe"},
    {"GET", "/assets/index-3f2a.js"},
    {"DELETE", "/api/v1/jobs/abc"},
};

void BM_RouteMatch(benchmark::State& state) {
  store::Memory st;
  auto srv = rest::NewServer(st, Logger::Discard());
  auto router = srv->Routes();
  if (!router) {
    state.SkipWithError(router.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    for (const auto& [method, path] : kRequests) {
      auto m = (*router)->Find(method, path);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kRequests)));
}
BENCHMARK(BM_RouteMatch);

// GET /healthz through recovery, the sign-in slot, the request log (a line
// formatted and dropped) and the router, on the in-memory request pair.
void BM_HealthzInProcess(benchmark::State& state) {
  store::Memory st;
  auto srv = rest::NewServer(st, Logger([](std::string_view) {}));
  auto handler = srv->Handler();
  for (auto _ : state) {
    auto rec = http::httptest::Do(handler, "GET", "/healthz");
    benchmark::DoNotOptimize(rec.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthzInProcess);

// GET of the console's hashed script through the whole handler: the tree
// look-up, the cache rule and the body written from the embedded bytes.
void BM_ServeAsset(benchmark::State& state) {
  store::Memory st;
  auto srv = rest::NewServer(st, Logger([](std::string_view) {}));
  auto ui = rest::uiHandler(embedded::rest_ui_fixture());
  if (!ui) {
    state.SkipWithError(ui.error().message().c_str());
    return;
  }
  srv->ui = *ui;
  auto handler = srv->Handler();
  for (auto _ : state) {
    auto rec = http::httptest::Do(handler, "GET", "/assets/index-Ab_c-9.js");
    benchmark::DoNotOptimize(rec.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeAsset);

// GET /api/v1/jobs, the web UI's poll, over a queue of state.range(0) jobs
// in the memory store: half still pending with a credential to scrub, half
// finished with a message. Reports the time per job listed and the reply's
// size; the request passes the whole middleware chain with sign-in off.
void BM_ListJobsReply(benchmark::State& state) {
  const int64_t n = state.range(0);
  store::Memory st;
  const Context ctx;
  for (int64_t i = 0; i < n; ++i) {
    types::Job j;
    j.hostName = "host" + std::to_string(i % 500);
    j.kind = i % 2 == 0 ? "JoinDomain" : "Resync";
    j.params = {{"vm", "web-" + std::to_string(i)}};
    if (i % 2 == 0) j.params["password"] = "hunter2";
    j.createdBy = "admin";
    auto queued = st.EnqueueJob(ctx, j);
    if (!queued) {
      state.SkipWithError(queued.error().message().c_str());
      return;
    }
    if (i % 2 == 1) (void)st.UpdateJobState(ctx, queued->id, "Succeeded", "done in 12 s");
  }
  auto srv = rest::NewServer(st, Logger::Discard());
  auto handler = srv->Handler();
  size_t bytes = 0;
  std::chrono::nanoseconds spent{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rec = http::httptest::Do(handler, "GET", "/api/v1/jobs");
    spent += std::chrono::steady_clock::now() - start;
    if (rec.code() != 200) {
      state.SkipWithError("GET /api/v1/jobs did not answer 200");
      return;
    }
    bytes = rec.body().size();
    benchmark::DoNotOptimize(rec.body().data());
  }
  const double listed = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_job"] = static_cast<double>(spent.count()) / listed;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListJobsReply)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// GET /api/v1/templates over 500 templates whose images lie on the shared
// volumes of 20 clusters reporting 16 CSVs each (one template in ten on a
// volume its cluster no longer reports): the cluster list is read and
// indexed once per request, each template costs one look-up.
void BM_TemplateViews(benchmark::State& state) {
  constexpr int kClusters = 20, kCSVs = 16, kTemplates = 500;
  store::Memory st;
  const Context ctx;
  for (int c = 0; c < kClusters; ++c) {
    types::Cluster cl;
    cl.meta.name = "c" + std::to_string(c);
    cl.spec.members = std::vector<std::string>{cl.meta.name + "-n1", cl.meta.name + "-n2"};
    types::ClusterStatus status;
    for (int v = 0; v < kCSVs; ++v) {
      status.csvs.push_back({.name = "Cluster Disk " + std::to_string(v) + " (Volume" +
                                     std::to_string(v) + ")",
                             .ownerNode = cl.meta.name + "-n1"});
    }
    if (!st.PutCluster(ctx, cl) || !st.PutClusterStatus(ctx, cl.meta.name, status)) {
      state.SkipWithError("seed clusters");
      return;
    }
  }
  for (int i = 0; i < kTemplates; ++i) {
    types::VMTemplate t;
    t.name = "tmpl-" + std::to_string(i);
    t.sourceCluster = "C" + std::to_string(i % kClusters);
    const int volume = i % 10 == 0 ? kCSVs + 1 : i % kCSVs;
    t.sourceDiskPath = "C:\\ClusterStorage\\Volume" + std::to_string(volume) + "\\" + t.name + ".vhdx";
    t.processorCount = 4;
    t.networkAdapters = {{.name = "nic0", .dvportName = "prod"}};
    t.status.phase = "Ready";
    if (!st.PutVMTemplate(ctx, t)) {
      state.SkipWithError("seed templates");
      return;
    }
  }
  auto srv = rest::NewServer(st, Logger::Discard());
  auto handler = srv->Handler();
  size_t bytes = 0;
  for (auto _ : state) {
    auto rec = http::httptest::Do(handler, "GET", "/api/v1/templates");
    if (rec.code() != 200) {
      state.SkipWithError("GET /api/v1/templates did not answer 200");
      return;
    }
    bytes = rec.body().size();
    benchmark::DoNotOptimize(rec.body().data());
  }
  state.SetItemsProcessed(state.iterations() * kTemplates);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TemplateViews)->Unit(benchmark::kMicrosecond);

}  // namespace
