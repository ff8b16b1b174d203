// The rolling cluster update's decision: given one run, the host list and
// the cluster, move the run's current node by at most one step and name at
// most one thing for the controller to do. The gates (a fresh cluster
// report, healthy storage, every other member up, the restart seen) are
// what keep an update from stopping the cluster.
//
// Every function here is pure: no store, no clock, no log. The same inputs
// always give the same result, and any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/cluster.h"
#include "api/types/runbooks.h"
#include "base/time.h"
#include "centre/store/store.h"

namespace wendrel::controllers {

// What the controller is asked to carry out. Every action but actNone names
// one host.
enum Action {
  actNone,
  actDrain,   // set the host's desired maintenance flag
  actResume,  // remove it
  actReboot,  // queue a reboot of the host
  actNudge,   // ask the cluster's former to report the cluster afresh
};

// "none", "drain", "resume", "reboot" or "nudge".
std::string_view ActionName(Action a);

// A node stays current this long before the run pauses rather than moves on.
inline constexpr Duration kNodeTimeLimit = std::chrono::hours(1);
// A re-observe nudge is asked for at most once in this long.
inline constexpr Duration kNudgeInterval = std::chrono::seconds(60);

struct UpdateDecision {
  Action action = actNone;
  std::string host;  // empty with actNone, and with a nudge of a memberless cluster
  types::ClusterUpdateRun run;
};

// One step of the run's current node. A Pending run starts running; a run
// with no unfinished node succeeds. now is the current instant in UTC.
UpdateDecision decide(const std::vector<store::HostView>& hosts, Time now,
                      types::ClusterUpdateRun run, const types::Cluster& cluster);

// The step of a current node (index idx) still "Pending", whose host is
// host: skip it, wait, or drain it. The run message is left to decide.
UpdateDecision decidePending(const std::vector<store::HostView>& hosts, Time now,
                             types::ClusterUpdateRun run, const types::Cluster& cluster,
                             size_t idx, const store::HostView& host);

struct Verdict {
  bool ok = false;
  std::string reason;  // empty when ok
};

// Whether the cluster's last report is newer than anything this run has
// already done (its start or its last disturbance).
Verdict snapshotFresh(const types::ClusterUpdateRun& run, const types::Cluster& cluster);

struct DrainReadiness {
  bool ready = false;
  std::string reason;
  bool nudge = false;  // a newer cluster report could end the wait
};

// Whether host can be taken out of service now: storage healthy, and every
// other member reporting, out of maintenance and up in the cluster.
DrainReadiness clusterReadyForDrain(const std::vector<store::HostView>& hosts,
                                    std::string_view host, const types::Cluster& cluster);

// Whether the cluster's storage pool and volumes report healthy. A cluster
// without a pool is healthy.
Verdict storageHealthy(const types::Cluster& cluster);

// Whether the host has restarted since the reboot queued at rebootAt: it
// is online and has been up for less time than has passed since.
bool rebooted(Time rebootAt, Time now, const store::HostView& host);

// Whether the cluster reports the member up; the first entry of that name
// (letter case ignored) decides.
bool nodeUp(std::string_view name, const types::Cluster& cluster);

// A re-observe nudge of the cluster's former when more than a minute has
// passed since the last one, with lastObserveNudge moved to now; else no
// action and the run unchanged.
UpdateDecision nudge(Time now, types::ClusterUpdateRun run, const types::Cluster& cluster);

// The first listed host whose name equals name, letter case ignored.
const store::HostView* findHost(const std::vector<store::HostView>& hosts, std::string_view name);

// The cluster's first listed member, or empty text.
std::string formerOf(const types::Cluster& cluster);

}  // namespace wendrel::controllers
