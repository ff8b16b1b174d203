/*
 * Copies load figures from the store's host and VM records into the same store's metric series,
 * hosts first and then VMs. A failed listing ends the tick, while a failed append costs just that
 * object its sample. Nothing is kept between ticks, so a lost sample is not made up later.
 */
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
  // The sampler reads only each running VM's load figures: it takes those,
  // not copies of every VM record.
  std::vector<std::pair<std::string, store::MetricSample>> samples;
  // The visitor just collects; the appends wait until the visit has returned, so the store is not
  // written to from inside its own callback.
  auto visited =
      st.VisitVMsWithoutScreens(ctx, [&](const types::VM& vm, const types::VMStatus& status) {
        if (status.powerState != "Running") return;
        // Zero demand falls back to the assigned size: demand 0 with 2,000,000,000 assigned
        // records 2,000,000,000, while demand 3,000,000,000 of 4,000,000,000 assigned records
        // 3,000,000,000.
        const uint64_t mem =
            status.memoryDemandBytes != 0 ? status.memoryDemandBytes : status.assignedMemoryBytes;
        samples.emplace_back(vm.meta.name, store::MetricSample{.cpuPercent = status.cpuUsagePercent,
                                                               .memUsedBytes = mem});
      });
  if (!visited) {
    log.Warn("metrics: list vms failed", {{"err", visited.error()}});
    return;
  }
  for (const auto& [name, sample] : samples) {
    if (auto done = st.AppendMetric(ctx, "vm", name, sample); !done) {
      log.Warn("metrics: append vm failed", {{"vm", name}, {"err", done.error()}});
    }
  }
}

void Metrics(const Context& ctx, store::Store& st, const Logger& log, Duration interval) {
  RunEvery(ctx, interval, kMetricsPeriod, "metrics", log,
           [&](const Context& tickCtx) { sampleMetrics(tickCtx, st, log); });
}

}  // namespace wendrel::watch
