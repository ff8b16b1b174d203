// Every REST request crosses the router and the middleware chain: these
// measure that fixed cost per request.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <utility>

#include "centre/http/httptest.h"
#include "centre/http/router.h"
#include "centre/rest/server.h"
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

}  // namespace
