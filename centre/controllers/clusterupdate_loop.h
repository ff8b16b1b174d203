// The rolling update controller: the background task that drives every
// active cluster update run through decide and carries out what it names.
// It keeps nothing between ticks; after a restart each run resumes where
// its stored record stands.
#pragma once

#include <functional>
#include <string>

#include "api/types/runbooks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/controllers/clock.h"
#include "centre/store/store.h"

namespace wendrel::controllers {

// The period of the loop when it is given none.
inline constexpr Duration kClusterUpdatePeriod = std::chrono::seconds(15);

// Advances every "Pending" or "Running" run once per interval (zero or less
// means 15 s), the first pass one interval after the start, until ctx
// ends. Failures are logged at WARN and the loop goes on.
void ClusterUpdates(const Context& ctx, store::Store& st, const Logger& log, Duration interval,
                    Clock clock = nullptr);

// One pass of the loop: lists the runs and advances the active ones.
void clusterUpdatePass(const Context& ctx, store::Store& st, const Logger& log,
                       const Clock& clock);

// One step of one run: reads the cluster and the hosts, decides, carries
// out the action and writes the run whole. A failed read, drain, resume or
// reboot returns before the run is written, so the next tick tries again.
// An operator's cancel that lands during the step is never overwritten.
Status advance(const Context& ctx, store::Store& st, const Logger& log,
               const types::ClusterUpdateRun& run, const Clock& clock = nullptr);

// Sets (on) or removes (off) the maintenance flag of the host's desired
// record and writes it under ctx, whose actor the loop leaves unset, so the
// spec history names "system". Off removes the flag whatever reason it
// carried. A host without a desired record is an error.
Status setMaintenance(const Context& ctx, store::Store& st, const std::string& host, bool on,
                      const std::string& reason);

}  // namespace wendrel::controllers
