#include "centre/watch/metrics.h"

#include "base/periodic.h"

namespace wendrel::watch {

void sampleMetrics(const Context& ctx, store::Store& st, const Logger& log) {
  auto hosts = st.ListHosts(ctx);
  if (!hosts) {
    log.Warn("metrics: list hosts failed", {{"err", hosts.error()}});
    return;
  }
  for (const auto& h : *hosts) {
    if (!h.hasStatus || !h.online) continue;
    const store::MetricSample sample{.cpuPercent = h.status.metrics.cpuUsagePercent,
                                     .memUsedBytes = h.status.metrics.memoryInUseBytes};
    if (auto done = st.AppendMetric(ctx, "host", h.name, sample); !done) {
      log.Warn("metrics: append host failed", {{"host", h.name}, {"err", done.error()}});
    }
  }
  // No screen pictures: the sampler reads only the load figures.
  auto vms = st.ListVMsWithoutScreens(ctx);
  if (!vms) {
    log.Warn("metrics: list vms failed", {{"err", vms.error()}});
    return;
  }
  for (const auto& vm : *vms) {
    if (vm.status.powerState != "Running") continue;
    const uint64_t mem = vm.status.memoryDemandBytes != 0 ? vm.status.memoryDemandBytes
                                                          : vm.status.assignedMemoryBytes;
    const store::MetricSample sample{.cpuPercent = vm.status.cpuUsagePercent, .memUsedBytes = mem};
    if (auto done = st.AppendMetric(ctx, "vm", vm.meta.name, sample); !done) {
      log.Warn("metrics: append vm failed", {{"vm", vm.meta.name}, {"err", done.error()}});
    }
  }
}

void Metrics(const Context& ctx, store::Store& st, const Logger& log, Duration interval) {
  RunEvery(ctx, interval, kMetricsPeriod, "metrics", log,
           [&](const Context& tickCtx) { sampleMetrics(tickCtx, st, log); });
}

}  // namespace wendrel::watch
