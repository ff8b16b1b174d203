// The metric sampler: once a minute it copies the last reported load of
// every online host and every running VM into the store's metric series.
#pragma once

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/store/store.h"

namespace wendrel::watch {

inline constexpr Duration kMetricsPeriod = std::chrono::seconds(60);

// Runs ticks every interval (zero or less: 60 s), the first one interval
// after the start, until ctx ends.
void Metrics(const Context& ctx, store::Store& st, const Logger& log, Duration interval);

// One tick: a "host" sample per online host with a status, then a "vm"
// sample per VM whose power state is "Running". The store stamps the time.
void sampleMetrics(const Context& ctx, store::Store& st, const Logger& log);

}  // namespace wendrel::watch
