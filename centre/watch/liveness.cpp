/*
 * Compares each host's online flag with the one seen on the previous tick and turns a flip into an
 * event, a log line and "Resync" jobs for the host's cluster peers. A tick lists hosts, then
 * recent jobs, cancels stranded resyncs, and then walks the hosts for flips. The memory of flags
 * lives in the watcher, so it starts empty with each new watcher and the first sight of a host is
 * silent. Store failures are logged or passed over and do not end the loop.
 */
#include "centre/watch/liveness.h"

#include <optional>
#include <unordered_set>

#include "base/periodic.h"
#include "base/unicode.h"
#include "centre/watch/rules.h"

namespace wendrel::watch {

namespace {

// A list of names as the log prints one: "[h2 h3]".
std::string listText(const std::vector<std::string>& names) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

QuietEvent hostQuietEvent(const PowerJobIndex& powerJobs, Time now, const store::HostView& host) {
  // Tested before the power jobs: a host shut down during maintenance is reported as in
  // maintenance, not as powered off.
  if (inMaintenance(host)) {
    return {"info", "HostInMaintenance",
            "stopped reporting while in maintenance — expected, and its availability alarms are "
            "stood down"};
  }
  const types::Job* job = powerJobs.For(host);
  if (job == nullptr) {
    return {"warn", "HostOffline",
            "no agent check-in for over " + FormatDuration(store::kOnlineWindow) +
                "; last-known status is no longer current"};
  }
  // Counted from when the job was last updated, not from when the host was last heard. A job
  // updated 6 min 50 s ago reads "6 minutes".
  const std::string ago = fmtMins(minutesSince(job->updatedAt, now));
  if (job->kind == "ShutdownHost") {
    return {"info", "HostPoweredOff",
            "stopped reporting after a shutdown started from Wendrel " + ago +
                " ago — it will not return until someone powers it on"};
  }
  // A reboot exactly kRebootGrace old is already overdue and turns from info to a warning.
  if (now.Sub(job->updatedAt) >= kRebootGrace) {
    return {"warn", "HostOffline", "has not come back from the reboot Wendrel started " + ago + " ago"};
  }
  return {"info", "HostRebooting",
          "stopped reporting after a reboot started from Wendrel " + ago +
              " ago — expected until it returns"};
}

QuietEvent hostQuietEvent(const std::vector<types::Job>& recentJobs, Time now,
                          const store::HostView& host) {
  // The temporary index lives until the call returns, and the event owns its strings, so nothing
  // points back into it.
  return hostQuietEvent(PowerJobIndex(recentJobs), now, host);
}

void nudgeClusterPeers(const Context& ctx, store::Store& st, const Logger& log,
                       const std::vector<store::HostView>& hosts, const std::string& changed,
                       const std::string& reason) {
  // Two layers are tested: the read may fail, or succeed and find no record. Both end the nudge
  // quietly.
  auto desired = st.GetDesiredHost(ctx, changed);
  if (!desired || !*desired || !(*desired)->spec.clusterMembership) return;
  const std::string clusterName = (*desired)->spec.clusterMembership->clusterName;
  if (clusterName.empty()) return;
  auto cluster = st.GetCluster(ctx, clusterName);
  if (!cluster || !*cluster || !(*cluster)->spec.members) return;

  std::unordered_map<std::string, bool> online;
  online.reserve(hosts.size());
  // Keys are lower-cased because the member names in a cluster's spec may be cased differently
  // from the host list. If two hosts fold to one key, the first listed wins.
  for (const auto& h : hosts) online.try_emplace(ToLower(h.name), h.online);

  const std::string changedKey = ToLower(changed);
  std::vector<std::string> queued;
  for (const auto& member : *(*cluster)->spec.members) {
    const std::string key = ToLower(member);
    if (key == changedKey) continue;
    auto it = online.find(key);
    // A peer that is unknown or offline gets no job, as it could not act on it and the job would
    // be left waiting.
    if (it == online.end() || !it->second) continue;
    auto job = st.EnqueueJob(ctx, types::Job{.hostName = member,
                                             .kind = "Resync",
                                             .params = {{"reason", reason}},
                                             .createdBy = "centre"});
    // One failed enqueue must not cost the remaining peers their job, so the walk goes on and the
    // failed peer is left out of the summary line.
    if (!job) {
      log.Warn("nudge returning host's peers failed",
               {{"cluster", clusterName}, {"peer", member}, {"err", job.error()}});
      continue;
    }
    queued.push_back(member);
  }
  if (!queued.empty()) {
    log.Info("asked cluster peers to re-observe", {{"cluster", clusterName},
                                                    {"changed", changed},
                                                    {"peers", listText(queued)},
                                                    {"reason", reason}});
  }
}

int cancelStrandedResyncs(const Context& ctx, store::Store& st, const Logger& log,
                          const std::vector<store::HostView>& hosts,
                          const std::vector<types::Job>& recentJobs, Time now) {
  std::unordered_set<std::string> offline;
  for (const auto& h : hosts) {
    if (!h.online) offline.insert(ToLower(h.name));
  }
  // With nobody offline nothing can be stranded, so the job list is not walked.
  if (offline.empty()) return 0;
  int cancelled = 0;
  for (const auto& job : recentJobs) {
    if (job.state != "Pending" || job.kind != "Resync") continue;
    const Duration age = now.Sub(job.createdAt);
    // An age of exactly 20 minutes is cancelled, 19 minutes is kept. A job whose host is not in
    // the list at all is kept too, since only listed hosts can be in offline.
    if (age < kStrandedResyncAge || !offline.contains(ToLower(job.hostName))) continue;
    const std::string message =
        "cancelled: " + job.hostName +
        " went offline before its agent claimed this, and a re-read of the cluster from a host "
        "that is not running cannot happen. It is re-issued if the condition returns";
    // On failure the job keeps its state and is not counted; a later tick tries again while the
    // job is still listed and its host still offline.
    if (auto done = st.UpdateJobState(ctx, job.id, "Cancelled", message); !done) {
      log.Warn("cancel stranded resync failed",
               {{"job", job.id}, {"host", job.hostName}, {"err", done.error()}});
      continue;
    }
    log.Info("cancelled stranded resync",
             {{"job", job.id},
              {"host", job.hostName},
              {"age", roundDuration(age, std::chrono::seconds(1))}});
    ++cancelled;
  }
  return cancelled;
}

void LivenessWatcher::tick(const Context& ctx, Time now) {
  auto hosts = st_.ListHosts(ctx);
  // Without hosts there is nothing to compare, so the tick ends before touching seen_, and the
  // next one compares against the older flags.
  if (!hosts) {
    log_.Warn("watch: list hosts failed", {{"err", hosts.error()}});
    return;
  }
  // Stays empty when the read fails. The tick then goes on: flips are still announced, but without
  // a power job to explain them, and no resync is cancelled.
  std::vector<types::Job> jobs;
  if (auto listed = st_.ListJobsSince(ctx, now.Add(-kRecentJobsWindow)); listed) {
    jobs = std::move(*listed);
  } else {
    log_.Warn("watch: list recent jobs failed", {{"err", listed.error()}});
  }

  // Runs on each tick, not just on a flip, and before the nudges below, whose new jobs are not in
  // this list.
  cancelStrandedResyncs(ctx, st_, log_, *hosts, jobs, now);

  // Built on the first host that went quiet: most ticks see no change.
  std::optional<PowerJobIndex> powerJobs;
  for (const auto& h : *hosts) {
    // A host known without any status is not remembered, so its first report later counts as first
    // sight and raises no event.
    if (!h.hasStatus) continue;
    // Inserts the flag only if the name is new; otherwise seen points at the stored one.
    auto [seen, first] = seen_.try_emplace(h.name, h.online);
    if (first || seen->second == h.online) continue;
    // Stored before the event is appended, so a failed append loses that event rather than
    // repeating the event and the nudges on the next tick.
    seen->second = h.online;

    store::Event event{.objectType = "host", .objectName = h.name};
    if (h.online) {
      event.severity = "info";
      event.kind = "HostOnline";
      event.message = "agent reporting again";
      nudgeClusterPeers(ctx, st_, log_, *hosts, h.name,
                        h.name + " came back; re-observe the VMs that moved while it was away");
    } else {
      // The index points into jobs, which must not change for the rest of this tick.
      if (!powerJobs) powerJobs.emplace(jobs);
      QuietEvent quiet = hostQuietEvent(*powerJobs, now, h);
      event.severity = std::move(quiet.severity);
      event.kind = std::move(quiet.kind);
      event.message = std::move(quiet.message);
      nudgeClusterPeers(ctx, st_, log_, *hosts, h.name,
                        h.name + " stopped reporting; re-read the cluster without it");
    }
    if (auto appended = st_.AppendEvent(ctx, event); !appended) {
      log_.Warn("watch: append event failed", {{"host", h.name}, {"err", appended.error()}});
    } else {
      log_.Info("watch: host transition", {{"host", h.name}, {"online", h.online}});
    }
  }
}

void Hosts(const Context& ctx, store::Store& st, const Logger& log, Duration interval) {
  // Declared outside the callback so that its flags last from tick to tick; a watcher made per
  // tick would see each host for the first time and never report a flip.
  LivenessWatcher watcher(st, log);
  RunEvery(ctx, interval, kLivenessPeriod, "watch", log,
           [&](const Context& tickCtx) { watcher.tick(tickCtx, st.Now()); });
}

}  // namespace wendrel::watch
