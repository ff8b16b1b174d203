// The rules over failover clusters: the cluster's health, its storage pool,
// its shared volumes and its quorum witness, as the cluster last reported
// them. Most texts tell a planned drain or a rebuild apart from a fault.
#include <fmt/format.h>

#include <unordered_set>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/watch/rules.h"

namespace wendrel::watch {
namespace {

// Compared with >=, so a pool at exactly 85 of 100 warns and one at 849 of 1000 does not. The
// alarm text in clusterAlarms spells out "85%" by hand, so the two must be changed together.
constexpr double kPoolNearFull = 0.85;

// Returns a reference, so the cluster must outlive its use. When the optional list is unset it
// refers to a static empty vector, which lets callers loop or take the size without checking.
const std::vector<std::string>& members(const types::Cluster& c) {
  static const std::vector<std::string> kNone;
  return c.spec.members ? *c.spec.members : kNone;
}

// Volume alarms are built here too: their type stays "cluster" and the object name carries
// "cluster/volume". raisedAt is left at its default; volume() sets it itself for a volume that is
// stuck.
store::Alarm clusterAlarm(std::string_view rule, std::string_view severity,
                          std::string objectName, std::string message) {
  store::Alarm a;
  a.rule = rule;
  a.severity = severity;
  a.objectType = "cluster";
  a.objectName = std::move(objectName);
  a.message = std::move(message);
  return a;
}

// "X is" for one name, "X, Y are" for several.
std::string isAre(const std::vector<std::string>& names) {
  // The list must not be empty, since that would give a bare " are"; the callers here test for
  // empty first. One name gives "h2 is", two give "h2, h3 are".
  return names.size() == 1 ? names.front() + " is" : fmt::format("{}", fmt::join(names, ", ")) + " are";
}

// Uses membersAwayByDesign rather than outOfServiceMembers, because a member that is in
// maintenance but still online does not explain a degraded cluster. One member away by design is
// enough to replace the error with the info alarm.
void degraded(const types::Cluster& c, const Fleet& fleet, std::vector<store::Alarm>& out) {
  const std::string& name = c.meta.name;
  const auto away = membersAwayByDesign(c, fleet);
  if (away.empty()) {
    out.push_back(clusterAlarm("ClusterDegraded", "error", name, name + " is degraded"));
    return;
  }
  out.push_back(clusterAlarm(
      "ClusterMemberAway", "info", name,
      name + " is degraded because " + isAre(away) +
          " out of service on purpose — cluster-level changes cannot be made until it returns, "
          "and the cluster recovers on its own when it does. Nothing to repair."));
}

// Raises exactly one alarm, and the first match wins: rebuild, foreign pool name, unhealthy disks,
// then the bare health text. The caller enters only with unhealthy disks or a non-empty health
// other than Healthy, so once the disk count is ruled out there is a health to print. The names in
// s are the members out of service.
void poolHealth(const types::Cluster& c, const types::ClusterPoolStatus& pool,
                const std::vector<std::string>& s, std::vector<store::Alarm>& out) {
  const std::string& name = c.meta.name;
  // Tested before the name and the disk count because both can look bad during a rebuild, and
  // those alarms advise a repair or Rebuild, which this text tells the operator not to run.
  if (pool.resyncing) {
    const std::string job = pool.resyncJob.empty() ? "rebuild" : ToLower(pool.resyncJob);
    // Left out when nothing remains, so the bracket closes right after the percentage; 1536 bytes
    // adds ", 1.5 KB still to copy".
    const std::string remaining = pool.resyncRemainingBytes > 0
                                      ? ", " + fmtBytes(pool.resyncRemainingBytes) + " still to copy"
                                      : "";
    out.push_back(clusterAlarm(
        "ClusterPoolResyncing", "warn", name,
        fmt::format("{} storage pool is rebuilding ({}, {}% of the current job{}) — this is normal "
                    "and clears itself; do not run Repair or Rebuild while it runs. Volume creation "
                    "and disk I/O are slower until it finishes. The percentage restarts with each "
                    "job, so watch the remaining figure to tell progress from a repair that keeps "
                    "restarting",
                    name, job, pool.resyncPercent, remaining)));
    return;
  }
  // For cluster c1 the expected name is "S2D on c1", compared case-sensitively, so "s2d on c1"
  // counts as stale. An empty name is taken as not reported and falls through.
  if (!pool.name.empty() && pool.name != "S2D on " + name) {
    out.push_back(clusterAlarm(
        "ClusterPoolDegraded", "error", name,
        fmt::format("{} has a stale storage pool {} left over from a torn-down cluster ({} "
                    "unhealthy disk(s)); Rebuild the pool",
                    name, GoQuote(pool.name), pool.unhealthyDisks)));
    return;
  }
  if (pool.unhealthyDisks > 0) {
    const std::string degradedText = fmt::format(
        "{} storage pool is degraded — {} unhealthy disk(s); repair the pool before creating "
        "volumes",
        name, pool.unhealthyDisks);
    // Disks in maintenance mode show that the agent counts drained disks separately, so with a
    // member out the unhealthy ones are still a fault and the error stays. If that count is zero
    // while a member is out, the two kinds cannot be told apart and the alarm drops to a warning.
    if (s.empty()) {
      out.push_back(clusterAlarm("ClusterPoolDegraded", "error", name, degradedText));
    } else if (pool.disksInMaintenance != 0) {
      out.push_back(clusterAlarm(
          "ClusterPoolDegraded", "error", name,
          degradedText + fmt::format(". {} out of service, but that accounts for the {} disk(s) "
                                     "in storage maintenance mode, not these",
                                     isAre(s), pool.disksInMaintenance)));
    } else {
      out.push_back(clusterAlarm(
          "ClusterPoolMemberDrained", "warn", name,
          fmt::format("{} storage pool reports {} unhealthy disk(s) while {} out of service, on an "
                      "agent too old to separate disks taken out for the drain from disks that "
                      "have failed — so this count cannot be trusted either way. Update the agent "
                      "to tell them apart before acting on it",
                      name, pool.unhealthyDisks, isAre(s))));
    }
    return;
  }
  // From here on no disk is counted unhealthy and only the health text is off. With nobody out
  // there is no drain to blame, so it is an error.
  if (s.empty()) {
    out.push_back(
        clusterAlarm("ClusterPoolDegraded", "error", name, name + " storage pool is " + pool.health));
    return;
  }
  out.push_back(clusterAlarm(
      "ClusterPoolMemberDrained", "warn", name,
      fmt::format("{} storage pool reports {} while {} out of service — {} of {} disk(s) are in "
                  "storage maintenance mode, which the cluster does as part of the drain and "
                  "reverses on resume. No disk has failed and no repair is needed; the pool "
                  "returns to Healthy when the node does",
                  name, pool.health, isAre(s), pool.disksInMaintenance, pool.totalDisks)));
}

// The health, with the operational state in brackets; the state when both
// are empty.
std::string healthText(const types::CSVStatus& v) {
  // "Warning" with "Degraded" becomes "Warning (Degraded)". A volume that reports only a state,
  // such as "Offline", still gets a word to show.
  std::string t = v.health;
  if (!v.operational.empty()) t += " (" + v.operational + ")";
  return t.empty() ? v.state : t;
}

// Raises at most one alarm per volume. Transitional states are settled first and return; after
// that a down volume outranks a rebuild, and a rebuild outranks a drained member.
void volume(const types::Cluster& c, const types::CSVStatus& v, const std::vector<std::string>& s,
            const Fleet& fleet, const std::vector<store::Alarm>& stored,
            std::vector<store::Alarm>& out) {
  const std::string& name = c.meta.name;
  const bool transitional = csvTransitional(v.state);
  // An empty state means nothing was reported and does not count as down. Transitional states are
  // excluded so that they get time to settle.
  const bool down = !v.state.empty() && !transitional && !EqualFold(v.state, "Online");
  const bool unhealthy = !v.health.empty() && v.health != "Healthy";
  // A detach reason of "By Policy" silences an unhealthy or transitional volume, but not one that
  // is down: its files are unavailable whatever the reason.
  if (!down && !((unhealthy || transitional) && v.detachedReason != "By Policy")) return;

  // For volume vol1 of c1 this is "c1/vol1". The stored alarms are looked up under the same text,
  // so changing its form would restart the wait of volumes that are already settling.
  const std::string object = name + "/" + v.name;
  const std::string quoted = GoQuote(v.name);
  if (transitional) {
    // The stored alarms are the memory between passes: this call looks for a standing alarm of
    // either rule on this object to decide whether the volume has been settling too long. Both
    // rule names must match the ones raised below, or the escalation loses its start time.
    const PairStage stage = escalatingPair(stored, "ClusterVolumeSettling",
                                           "ClusterVolumeUnhealthy", object, fleet.now());
    if (!stage.escalated) {
      out.push_back(clusterAlarm(
          "ClusterVolumeSettling", "info", object,
          fmt::format("{} volume {} is {} — the cluster is bringing it online, which is what a "
                      "volume does after its owner node reboots or while the pool rebuilds. It "
                      "clears itself and needs no action.{}",
                      name, quoted, v.state, observedAgo(c, fleet.now()))));
      return;
    }
    store::Alarm a = clusterAlarm(
        "ClusterVolumeUnhealthy", "error", object,
        fmt::format("{} volume {} has been {} for {} — it is stuck part-way, not settling. VMs and "
                    "files on it are unavailable until it completes. This is the VOLUME, not the "
                    "pool; check the disk and the owner node before repairing the pool.{}",
                    name, quoted, v.state, fmtMins(minutesSince(stage.raisedAt, fleet.now())),
                    observedAgo(c, fleet.now())));
    // Keeps the time the trouble began instead of the time of this pass. The next pass reads it
    // back from the stored alarm, so the "for N minutes" text goes on growing after the
    // escalation.
    a.raisedAt = stage.raisedAt;
    out.push_back(std::move(a));
    return;
  }
  const std::string health = healthText(v);
  if (down) {
    out.push_back(clusterAlarm(
        "ClusterVolumeUnhealthy", "error", object,
        fmt::format("{} volume {} is {} — VMs and files on it are unavailable while it stays that "
                    "way. This is the VOLUME, not the pool; check the disk before repairing the "
                    "pool.{}",
                    name, quoted, health, observedAgo(c, fleet.now()))));
  } else if (c.status.pool && c.status.pool->resyncing) {
    // Checked before the members out of service, so a volume that is unhealthy during a rebuild is
    // put down to the rebuild even while a node is drained.
    out.push_back(clusterAlarm(
        "ClusterVolumeRebuilding", "warn", object,
        fmt::format("{} volume {} is {} while the storage pool rebuilds ({}% complete) — it stays "
                    "online and serving throughout, with reduced resiliency until the rebuild "
                    "finishes. No action needed",
                    name, quoted, health, c.status.pool->resyncPercent)));
  } else if (s.empty()) {
    out.push_back(clusterAlarm(
        "ClusterVolumeUnhealthy", "warn", object,
        fmt::format("{} volume {} is {} — it is still online and serving, but a copy of its data "
                    "is missing, so it has lost resilience and a further disk failure could lose "
                    "it. Check the physical disks; this is the VOLUME, not the pool",
                    name, quoted, health)));
  } else {
    out.push_back(clusterAlarm(
        "ClusterVolumeMemberDrained", "warn", object,
        fmt::format("{} volume {} is {} because {} out of service — it stays online and serving, "
                    "but its copy on that node is out, so resilience is reduced until the node "
                    "returns. Expected during a planned drain; there is no disk to check. A "
                    "failure elsewhere in the pool while it is out is the risk, so keep the window "
                    "short",
                    name, quoted, health, isAre(s))));
  }
}

// An absent witness is judged by the parity of the node count, a configured one by its state.
void witness(const types::Cluster& c, const types::ClusterWitnessStatus& w,
             std::vector<store::Alarm>& out) {
  const std::string& name = c.meta.name;
  if (w.type.empty() || w.type == "None") {
    // The nodes the cluster reported win over the configured members, which serve only while no
    // node has been reported. With neither, n is 0, which counts as even and gives the error.
    const size_t n = c.status.nodes.empty() ? members(c).size() : c.status.nodes.size();
    const bool odd = n % 2 == 1;
    const std::string reason =
        odd ? fmt::format("losing one of its {} nodes leaves quorum on a single vote, so the next "
                          "node to go — including a planned reboot — stops the cluster",
                          n)
            : fmt::format("with an even {} nodes and no witness the cluster can split evenly and "
                          "stop entirely",
                          n);
    out.push_back(clusterAlarm(
        "ClusterNoWitness", odd ? "warn" : "error", name,
        fmt::format("{} has no quorum witness — {}. Configure a file share witness on the "
                    "cluster's quorum settings",
                    name, reason)));
    return;
  }
  // A witness that reports no state raises nothing; the state is compared without regard to case,
  // so "ONLINE" passes.
  if (!w.state.empty() && !EqualFold(w.state, "Online")) {
    out.push_back(clusterAlarm(
        "ClusterWitnessOffline", "error", name,
        fmt::format("{} has a {} witness ({}) that is {} — it is configured but not voting, so the "
                    "cluster has the fault tolerance of one with no witness at all",
                    name, w.type, w.path, w.state)));
  }
}

}  // namespace

// Joins two sources: members whose host is in maintenance, online or not, then nodes the cluster
// itself reports as Paused, even if they are not in the member list. The order is kept because the
// names go into alarm texts.
std::vector<std::string> outOfServiceMembers(const types::Cluster& cluster, const Fleet& fleet) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& name) {
    // The lower-case form is only the key; the first spelling found is the one returned. A host
    // "h1" in maintenance that is also the paused node "H1" is listed once, as "h1".
    if (seen.insert(ToLower(name)).second) out.push_back(name);
  };
  for (const auto& m : members(cluster)) {
    if (const store::HostView* h = fleet.maintenanceHost(m)) add(h->name);
  }
  for (const auto& node : cluster.status.nodes) {
    if (!node.name.empty() && EqualFold(node.state, "Paused")) add(node.name);
  }
  return out;
}

// Narrower than outOfServiceMembers: the host must be offline, and either be in maintenance or
// have a power job that accounts for it.
std::vector<std::string> membersAwayByDesign(const types::Cluster& cluster, const Fleet& fleet) {
  std::vector<std::string> out;
  for (const auto& m : members(cluster)) {
    const store::HostView* h = fleet.offlineHost(m);
    if (h == nullptr) continue;
    bool away = inMaintenance(*h);
    if (!away) {
      if (const types::Job* job = fleet.powerJob(*h)) {
        // A shutdown explains the absence without a time limit, since the host is meant to stay
        // off. A reboot explains it only within kRebootGrace of the job's last update; after that
        // the host should have been back.
        away = job->kind == "ShutdownHost" ||
               (job->kind == "RebootHost" && fleet.now().Sub(job->updatedAt) < kRebootGrace);
      }
    }
    if (away) out.push_back(h->name);
  }
  return out;
}

std::string observedAgo(const types::Cluster& cluster, Time now) {
  const Time at = cluster.status.observedAt;
  // A cluster that has not reported yet gives no text at all. Otherwise the sentence starts with a
  // space, so callers can append it straight after a full stop.
  if (at.IsZero()) return "";
  return " Observed " + fmtMins(minutesSince(at, now)) + " ago, when the cluster last reported.";
}

// Ignores case and outer blanks, so " OnlinePending " matches, but not a blank inside the word, as
// in "Online Pending".
bool csvTransitional(std::string_view state) {
  const std::string s = ToLower(TrimSpace(state));
  return s == "pending" || s == "initializing" || s == "onlinepending" || s == "offlinepending";
}

// Appends to out and leaves what is already there. The list of members out of service is worked
// out once and shared by the pool and volume rules, so both blame the same nodes.
void clusterAlarms(const types::Cluster& c, const Fleet& fleet,
                   const std::vector<store::Alarm>& stored, std::vector<store::Alarm>& out) {
  const auto& st = c.status;
  const std::string& name = c.meta.name;
  if (st.phase == "Degraded") degraded(c, fleet, out);
  const std::vector<std::string> s = outOfServiceMembers(c, fleet);
  if (st.pool) {
    const auto& pool = *st.pool;
    // The first test keeps an unreported size of 0 out of the division. The casts matter as well:
    // integer division would give 0 for any pool that is not full.
    if (pool.rawBytes > 0 &&
        static_cast<double>(pool.allocatedBytes) / static_cast<double>(pool.rawBytes) >=
            kPoolNearFull) {
      out.push_back(clusterAlarm("ClusterPoolNearFull", "warn", name,
                                 name + " storage pool is over 85% allocated"));
    }
    // Independent of the pool's health, so this can fire beside a poolHealth alarm. A single node
    // paused or in maintenance is enough to hold it back, as the disks may then belong to its
    // drain.
    if (pool.disksInMaintenance > 0 && s.empty()) {
      out.push_back(clusterAlarm(
          "ClusterPoolDisksStranded", "error", name,
          fmt::format("{} has {} disk(s) left in storage maintenance mode with no node out of "
                      "service — the cluster releases them on resume, so these are stranded by a "
                      "half-finished operation. They hold the pool's volumes degraded and will "
                      "make the cluster refuse to drain any node. Clear them with "
                      "Disable-StorageMaintenanceMode on the affected physical disks",
                      name, pool.disksInMaintenance)));
    }
    if (pool.unhealthyDisks > 0 || (!pool.health.empty() && pool.health != "Healthy")) {
      poolHealth(c, pool, s, out);
    }
  }
  for (const auto& v : st.csvs) volume(c, v, s, fleet, stored, out);
  if (st.witness) witness(c, *st.witness, out);
}

}  // namespace wendrel::watch
