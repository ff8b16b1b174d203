/*
 * Moves one cluster update run forward by a single step and returns the changed run with the
 * action to carry out. decide handles the run as a whole: start, success, time limit and run
 * message. It hands the current node to stepNode, which takes it from Pending through Draining,
 * Rebooting, Rejoining and Resuming to Done. The run travels by value, so progress lasts only if
 * the caller stores the returned run. Drain, reboot and resume each set lastDisturbance, and
 * snapshotFresh then rejects cluster reports from before it.
 */
#include "centre/controllers/clusterupdate.h"

#include <limits>
#include <utility>

#include "api/types/enums.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace wendrel::controllers {

namespace {

namespace RunState = types::ClusterUpdateRunState;
namespace NodeState = types::ClusterUpdateNodeState;

constexpr std::string_view kWaitBeforeDrain = "waiting before draining: ";

// Whether the spec of a listed host carries an enabled maintenance flag.
bool desiredInMaintenance(const store::HostView& h) {
  return h.hasDesired && h.desired.spec.maintenance && h.desired.spec.maintenance->enabled;
}

// more than `seconds` seconds lie in d; false for a count no Duration holds.
bool longerThanSeconds(Duration d, int64_t seconds) {
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<Duration::rep>::max() /
      std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  // Comparing durations converts the seconds to a common unit, which could overflow beyond this
  // limit. An uptime that large cannot be shorter than d, so the answer is false.
  if (seconds > kMaxSeconds) return false;
  return d > std::chrono::seconds(seconds);
}

}  // namespace

std::string_view ActionName(Action a) {
  switch (a) {
    case actNone: return "none";
    case actDrain: return "drain";
    case actResume: return "resume";
    case actReboot: return "reboot";
    case actNudge: return "nudge";
  }
  return "unknown";
}

// The pointer leads into hosts, so it is good only while that vector lives and is not changed.
const store::HostView* findHost(const std::vector<store::HostView>& hosts, std::string_view name) {
  for (const auto& h : hosts) {
    if (EqualFold(h.name, name)) return &h;
  }
  return nullptr;
}

std::string formerOf(const types::Cluster& cluster) {
  const auto& members = cluster.spec.members;
  if (!members || members->empty()) return "";
  return members->front();
}

bool nodeUp(std::string_view name, const types::Cluster& cluster) {
  for (const auto& n : cluster.status.nodes) {
    if (EqualFold(n.name, name)) return EqualFold(n.state, "Up");
  }
  return false;
}

// With a reboot queued at 12:00:00 and now at 12:05:00, 300 seconds have passed: an uptime of 40
// means the host has restarted since, an uptime of 86400 means it has not yet gone down. A zero
// rebootAt or an offline host gives false.
bool rebooted(Time rebootAt, Time now, const store::HostView& host) {
  if (rebootAt.IsZero() || !host.online) return false;
  return longerThanSeconds(now.Sub(rebootAt), host.status.metrics.uptimeSeconds);
}

Verdict snapshotFresh(const types::ClusterUpdateRun& run, const types::Cluster& cluster) {
  // The later of the two instants counts. With a start at 10:00 and a drain at 10:20, a report
  // observed at 10:15 or at exactly 10:20 is too old, and one at 10:21 passes.
  const Time ref = run.lastDisturbance.After(run.startedAt) ? run.lastDisturbance : run.startedAt;
  if (ref.IsZero() || cluster.status.observedAt.After(ref)) return {true, ""};
  return {false,
          "waiting for a current cluster report — the last one predates what this run has "
          "already done"};
}

Verdict storageHealthy(const types::Cluster& cluster) {
  const auto& pool = cluster.status.pool;
  if (!pool) return {true, ""};
  if (pool->unhealthyDisks > 0) {
    return {false, std::to_string(pool->unhealthyDisks) + " disk(s) unhealthy in the pool"};
  }
  if (pool->disksInMaintenance > 0) {
    return {false, std::to_string(pool->disksInMaintenance) +
                       " disk(s) still in storage maintenance mode"};
  }
  if (pool->resyncing) return {false, "the pool is still rebuilding"};
  if (!pool->health.empty() && pool->health != "Healthy") {
    return {false, "the pool reports " + pool->health};
  }
  for (const auto& csv : cluster.status.csvs) {
    std::string_view what;
    if (!csv.health.empty() && csv.health != "Healthy") {
      what = csv.health;
    } else if (!csv.state.empty() && !EqualFold(csv.state, "Online")) {
      what = csv.state;
    }
    if (!what.empty()) return {false, "volume " + GoQuote(csv.name) + " is " + std::string(what)};
  }
  return {true, ""};
}

// nudge is true where the reason comes from the cluster report, which a newer report could change,
// and false where it comes from the host list or the member list.
DrainReadiness clusterReadyForDrain(const std::vector<store::HostView>& hosts,
                                    std::string_view host, const types::Cluster& cluster) {
  if (auto storage = storageHealthy(cluster); !storage.ok) {
    return {false, std::move(storage.reason), true};
  }
  int others = 0;
  if (cluster.spec.members) {
    for (const auto& m : *cluster.spec.members) {
      if (EqualFold(m, host)) continue;
      ++others;
      const store::HostView* h = findHost(hosts, m);
      if (h == nullptr || !h->online) return {false, m + " is not reporting", false};
      // The desired flag is tested, not the reported status, so a member counts as out from the
      // moment its drain is stored.
      if (desiredInMaintenance(*h)) return {false, m + " is already in maintenance", false};
      if (!nodeUp(m, cluster)) return {false, m + " is not up in the cluster", true};
    }
  }
  // others leaves host itself out. A list of just that host, or no list, keeps it at 0 and the
  // drain is refused.
  if (others == 0) {
    return {false,
            std::string(host) +
                " is the last available member; draining it would stop the cluster rather than "
                "pause a node",
            false};
  }
  return {true, "", false};
}

UpdateDecision nudge(Time now, types::ClusterUpdateRun run, const types::Cluster& cluster) {
  // At exactly 60 seconds it is still too early for another nudge.
  if (now.Sub(run.lastObserveNudge) <= kNudgeInterval) return {actNone, "", std::move(run)};
  run.lastObserveNudge = now;
  return {actNudge, formerOf(cluster), std::move(run)};
}

UpdateDecision decidePending(const std::vector<store::HostView>& hosts, Time now,
                             types::ClusterUpdateRun run, const types::Cluster& cluster,
                             size_t idx, const store::HostView& host) {
  auto& node = run.nodes[idx];
  // This comes before the gates, so a node with no reboot pending is skipped without waiting on
  // cluster health, unless the run forces a reboot of all.
  if (!host.status.rebootRequired && !run.forceRebootAll) {
    node.state = NodeState::Skipped;
    node.message = "no reboot pending";
    node.endedAt = now;
    return {actNone, "", std::move(run)};
  }
  if (auto fresh = snapshotFresh(run, cluster); !fresh.ok) {
    node.message = std::string(kWaitBeforeDrain) + fresh.reason;
    return nudge(now, std::move(run), cluster);
  }
  if (auto ready = clusterReadyForDrain(hosts, host.name, cluster); !ready.ready) {
    node.message = std::string(kWaitBeforeDrain) + ready.reason;
    if (ready.nudge) return nudge(now, std::move(run), cluster);
    return {actNone, "", std::move(run)};
  }
  node.state = NodeState::Draining;
  node.message = "draining roles off";
  run.lastDisturbance = now;
  return {actDrain, host.name, std::move(run)};
}

namespace {

// The step of the current node idx, whose host is host, by its state.
UpdateDecision stepNode(const std::vector<store::HostView>& hosts, Time now,
                        types::ClusterUpdateRun run, const types::Cluster& cluster, size_t idx,
                        const store::HostView& host) {
  auto& node = run.nodes[idx];
  if (node.state == NodeState::Pending) {
    return decidePending(hosts, now, std::move(run), cluster, idx, host);
  }
  if (node.state == NodeState::Draining) {
    // The host's reported status decides, not the desired flag that the drain set, so the reboot
    // waits until the host itself reports maintenance.
    if (!host.status.inMaintenance) {
      node.message = "waiting for roles to move off";
      return {actNone, "", std::move(run)};
    }
    // rebootAt is not set here: advance fills it in once the job is queued, and while it is zero
    // rebooted answers false.
    node.state = NodeState::Rebooting;
    node.message = "roles have moved off; rebooting";
    run.lastDisturbance = now;
    std::string name = node.name;
    return {actReboot, std::move(name), std::move(run)};
  }
  if (node.state == NodeState::Rebooting) {
    if (rebooted(node.rebootAt, now, host)) {
      node.state = NodeState::Rejoining;
      node.message = "host is back; waiting for it to settle";
    } else {
      node.message = "waiting for the host to restart";
    }
    return {actNone, "", std::move(run)};
  }
  if (node.state == NodeState::Rejoining) {
    if (!host.online || host.status.phase != types::Phase::Ready) {
      node.message = "waiting for the agent to report ready";
      return {actNone, "", std::move(run)};
    }
    // The node fails here rather than being rebooted again. No resume is asked for, so the host's
    // desired maintenance flag is left as it is, and clusterReadyForDrain refuses to drain other
    // members while it is set.
    if (host.status.rebootRequired) {
      node.state = NodeState::Failed;
      node.message =
          "still reports a pending reboot after restarting — needs looking at by hand";
      node.endedAt = now;
      return {actNone, "", std::move(run)};
    }
    node.state = NodeState::Resuming;
    node.message = "returning to service";
    run.lastDisturbance = now;
    std::string name = node.name;
    return {actResume, std::move(name), std::move(run)};
  }
  if (node.state == NodeState::Resuming) {
    if (!nodeUp(node.name, cluster)) {
      node.message = "waiting to rejoin the cluster";
      return {actNone, "", std::move(run)};
    }
    // lastDisturbance was set when the resume was decided, so a report from before the resume that
    // shows the node up cannot finish it.
    if (auto fresh = snapshotFresh(run, cluster); !fresh.ok) {
      node.message = std::move(fresh.reason);
      return nudge(now, std::move(run), cluster);
    }
    if (auto storage = storageHealthy(cluster); !storage.ok) {
      node.message = "waiting for storage: " + storage.reason;
      return nudge(now, std::move(run), cluster);
    }
    node.state = NodeState::Done;
    node.message = "up to date and back in service";
    node.endedAt = now;
    return {actNone, "", std::move(run)};
  }
  return {actNone, "", std::move(run)};
}

}  // namespace

UpdateDecision decide(const std::vector<store::HostView>& hosts, Time now,
                      types::ClusterUpdateRun run, const types::Cluster& cluster) {
  if (run.state == RunState::Pending) {
    run.state = RunState::Running;
    if (run.startedAt.IsZero()) run.startedAt = now;
  }
  run.updatedAt = now;

  const auto [idx, found] = types::CurrentNode(run);
  if (!found) {
    run.state = RunState::Succeeded;
    run.message = "every node is up to date";
    run.endedAt = now;
    return {actNone, "", std::move(run)};
  }
  auto& node = run.nodes[idx];
  // The limit below is measured from the first tick on which the node is current. A node started
  // at 09:00 may still step at 10:00 exactly; if it is unfinished at the first tick after that,
  // the run pauses.
  if (node.startedAt.IsZero()) node.startedAt = now;

  // A node stuck this long needs an operator: moving on would leave it
  // drained, or half-restarted, while the next node leaves service too.
  if (now.Sub(node.startedAt) > kNodeTimeLimit) {
    run.state = RunState::Paused;
    run.message = node.name + " has been " + ToLower(node.state) + " for over " +
                  FormatDuration(kNodeTimeLimit) +
                  " — paused rather than moving on to the next node";
    return {actNone, "", std::move(run)};
  }

  UpdateDecision d;
  if (const store::HostView* host = findHost(hosts, node.name); host == nullptr) {
    node.state = NodeState::Failed;
    node.message = "the centre has no record of this host";
    node.endedAt = now;
    d = {actNone, "", std::move(run)};
  } else {
    d = stepNode(hosts, now, std::move(run), cluster, idx, *host);
  }

  // run has been moved from by now, so the message is built from d.run; idx still fits because no
  // step adds or removes nodes. A node n1 with the message "no reboot pending" gives "n1: no
  // reboot pending".
  if (d.run.state == RunState::Running) {
    const auto& n = d.run.nodes[idx];
    d.run.message = n.message.empty() ? n.name + " is " + ToLower(n.state)
                                      : n.name + ": " + n.message;
  }
  return d;
}

}  // namespace wendrel::controllers
