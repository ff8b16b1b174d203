// The host liveness watcher: notices hosts whose online flag flipped,
// announces each change by event, asks the other online members of the
// host's cluster to re-read it, and cancels "Resync" jobs left waiting for a
// host that went offline.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "api/types/library.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "centre/watch/last_power_job.h"

namespace wendrel::watch {

inline constexpr Duration kLivenessPeriod = std::chrono::seconds(15);
// How far back a tick reads jobs, for power jobs and waiting resyncs alike.
inline constexpr Duration kRecentJobsWindow = std::chrono::hours(24 * 90);
// How long a "Resync" may wait for an offline host before it is cancelled.
inline constexpr Duration kStrandedResyncAge = std::chrono::minutes(20);

// Runs ticks every interval (zero or less: 15 s), the first one interval
// after the start, until ctx ends.
void Hosts(const Context& ctx, store::Store& st, const Logger& log, Duration interval);

// The watcher's memory between ticks: the last online flag seen per host,
// keyed by the name exactly as the store lists it. Entries are never
// removed, so a host deleted and reported again is compared with its old
// flag. Owned by one task; not safe for concurrent use.
class LivenessWatcher {
 public:
  LivenessWatcher(store::Store& st, const Logger& log) : st_(st), log_(log) {}

  // One look at the fleet. now is the tick's instant on the store's clock.
  void tick(const Context& ctx, Time now);

 private:
  store::Store& st_;
  Logger log_;
  std::unordered_map<std::string, bool> seen_;
};

struct QuietEvent {
  std::string severity;
  std::string kind;
  std::string message;
};

// Why a host that went offline is quiet: desired maintenance, then its power
// job (a shutdown, an overdue or a recent reboot), else no known reason.
// The message does not name the host.
QuietEvent hostQuietEvent(const PowerJobIndex& powerJobs, Time now, const store::HostView& host);
// The same over a job list (newest updated first), indexed on the spot.
QuietEvent hostQuietEvent(const std::vector<types::Job>& recentJobs, Time now,
                          const store::HostView& host);

// Queues a "Resync" with reason on every online member of changed's cluster
// other than changed itself. A host without a readable desired record,
// cluster membership or cluster queues nothing and logs nothing.
void nudgeClusterPeers(const Context& ctx, store::Store& st, const Logger& log,
                       const std::vector<store::HostView>& hosts, const std::string& changed,
                       const std::string& reason);

// Cancels every "Pending" "Resync" created kStrandedResyncAge or more before
// now on a host listed offline, and returns how many it cancelled.
int cancelStrandedResyncs(const Context& ctx, store::Store& st, const Logger& log,
                          const std::vector<store::HostView>& hosts,
                          const std::vector<types::Job>& recentJobs, Time now);

}  // namespace wendrel::watch
