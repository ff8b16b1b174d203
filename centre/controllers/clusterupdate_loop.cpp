/*
 * Drives the cluster update runs: RunEvery calls clusterUpdatePass, which lists the stored runs
 * and hands each active one to advance. advance reads the cluster and the hosts, lets decide
 * choose the step, carries out its action and only then writes the run. Progress is kept in the
 * store, not in memory between passes. Because an operator may cancel meanwhile, the stored run is
 * read again before an action and before the write.
 */
#include <string>
#include <utility>
#include <vector>

#include "base/periodic.h"
#include "centre/controllers/clusterupdate.h"
#include "centre/controllers/clusterupdate_loop.h"
#include "centre/controllers/job_kinds.h"

namespace wendrel::controllers {

namespace {

Time nowUTC(const Clock& clock) { return (clock ? clock() : Time::Now()).UTC(); }

// Whether the run as stored now is still one the controller may act on and
// write: an operator's cancel written during the tick must stand. Logs when
// it is not; a failed read is returned.
Result<bool> stillActive(const Context& ctx, store::Store& st, const Logger& log,
                         const std::string& id) {
  auto fresh = st.GetClusterUpdateRun(ctx, id);
  if (!fresh) return std::unexpected<Error>(std::move(fresh).error().Wrap("get cluster update run"));
  // A run that is gone from the store counts as inactive too, and is logged with an empty state.
  if (*fresh && types::Active(**fresh)) return true;
  log.Info("cluster update: run changed during the tick; left as stored",
           {{"run", id}, {"state", *fresh ? (*fresh)->state : std::string()}});
  return false;
}

types::Job centreJob(std::string host, std::string_view kind, std::string reason) {
  types::Job job;
  job.hostName = std::move(host);
  job.kind = std::string(kind);
  job.params = {{"reason", std::move(reason)}};
  job.createdBy = std::string(kCentreCreator);
  return job;
}

// Writes next unless the stored run stopped being active meanwhile.
Status writeRun(const Context& ctx, store::Store& st, const Logger& log,
                const types::ClusterUpdateRun& stored, const types::ClusterUpdateRun& next) {
  auto active = stillActive(ctx, st, log, next.id);
  if (!active) return std::unexpected<Error>(std::move(active).error());
  // A dropped write is a success to the caller: the stored run stands, and the next pass reads it
  // afresh.
  if (!*active) return {};
  // stored is the run as this pass listed it, so ticks that change only messages are not logged.
  if (next.state != stored.state) {
    log.Info("cluster update: run state", {{"run", next.id},
                                           {"cluster", next.clusterName},
                                           {"state", next.state},
                                           {"message", next.message}});
  }
  return st.PutClusterUpdateRun(ctx, next);
}

}  // namespace

Status setMaintenance(const Context& ctx, store::Store& st, const std::string& host, bool on,
                      const std::string& reason) {
  // The whole desired host is read, changed and put back, so the rest of its spec is kept.
  auto got = st.GetDesiredHost(ctx, host);
  if (!got) return std::unexpected<Error>(std::move(got).error());
  if (!*got) return Fail("no desired state for " + host, ErrorKind::NotFound);
  types::Host h = std::move(**got);
  if (on) {
    h.spec.maintenance = types::MaintenanceSpec{.enabled = true, .reason = reason};
  } else {
    h.spec.maintenance.reset();
  }
  auto put = st.PutDesiredHost(ctx, h);
  if (!put) return std::unexpected<Error>(std::move(put).error());
  return {};
}

Status advance(const Context& ctx, store::Store& st, const Logger& log,
               const types::ClusterUpdateRun& run, const Clock& clock) {
  auto cluster = st.GetCluster(ctx, run.clusterName);
  if (!cluster) return std::unexpected<Error>(std::move(cluster).error().Wrap("get cluster"));
  if (!*cluster) {
    types::ClusterUpdateRun failed = run;
    failed.state = types::ClusterUpdateRunState::Failed;
    failed.message = run.clusterName + " no longer exists";
    failed.endedAt = nowUTC(clock);
    return writeRun(ctx, st, log, run, failed);
  }
  auto hosts = st.ListHosts(ctx);
  if (!hosts) return std::unexpected<Error>(std::move(hosts).error().Wrap("list hosts"));

  // decide gets a copy, so run still holds the earlier state that writeRun compares with.
  UpdateDecision d = decide(*hosts, nowUTC(clock), run, **cluster);
  // This check keeps a cancelled run from draining, resuming or rebooting a host; the one in
  // writeRun comes only after the action.
  if (d.action != actNone) {
    auto active = stillActive(ctx, st, log, run.id);
    if (!active) return std::unexpected<Error>(std::move(active).error());
    if (!*active) return {};
  }
  const std::string reason = "cluster update " + run.id;
  // An error from the drain, resume or reboot case returns before writeRun, so the stored run
  // keeps its old step. If queueing a reboot fails, the node is still Draining in the store and
  // the next pass decides from there again.
  switch (d.action) {
    case actDrain:
      if (auto s = setMaintenance(ctx, st, d.host, true, reason); !s) {
        return std::unexpected<Error>(std::move(s).error().Wrap("drain " + d.host));
      }
      log.Info("cluster update: draining node", {{"run", run.id}, {"node", d.host}});
      break;
    case actResume:
      if (auto s = setMaintenance(ctx, st, d.host, false, reason); !s) {
        return std::unexpected<Error>(std::move(s).error().Wrap("resume " + d.host));
      }
      log.Info("cluster update: returning node to service", {{"run", run.id}, {"node", d.host}});
      break;
    case actReboot: {
      auto job = st.EnqueueJob(ctx, centreJob(d.host, JobKind::RebootHost, reason));
      if (!job) return std::unexpected<Error>(std::move(job).error().Wrap("reboot " + d.host));
      // The restart is judged against the host's uptime from this instant,
      // so it is read only once the job is queued.
      const Time queuedAt = nowUTC(clock);
      // decide has already set this node to Rebooting in d.run, which is not stored yet, so the
      // job id and the instant are saved together with the new state.
      if (auto [idx, found] = types::CurrentNode(d.run); found) {
        d.run.nodes[idx].rebootJobId = job->id;
        d.run.nodes[idx].rebootAt = queuedAt;
      }
      log.Info("cluster update: rebooting node",
               {{"run", run.id}, {"node", d.host}, {"job", job->id}});
      break;
    }
    case actNudge:
      if (!d.host.empty()) {
        auto job = st.EnqueueJob(
            ctx, centreJob(d.host, JobKind::Resync, reason + " waiting on cluster health"));
        // A failed nudge is only logged. The run is still written with lastObserveNudge moved on,
        // so the next try waits out kNudgeInterval.
        if (!job) {
          log.Warn("cluster update: could not ask the former to re-observe",
                   {{"run", run.id}, {"former", d.host}, {"err", job.error()}});
        }
      }
      break;
    case actNone:
      break;
  }
  return writeRun(ctx, st, log, run, d.run);
}

void clusterUpdatePass(const Context& ctx, store::Store& st, const Logger& log,
                       const Clock& clock) {
  auto runs = st.ListClusterUpdateRuns(ctx);
  if (!runs) {
    log.Warn("cluster update: list runs failed", {{"err", runs.error()}});
    return;
  }
  for (const auto& run : *runs) {
    if (!types::Active(run)) continue;
    // An error ends this run's turn only; the other runs in the list are still advanced.
    if (auto s = advance(ctx, st, log, run, clock); !s) {
      log.Warn("cluster update: advance failed",
               {{"run", run.id}, {"cluster", run.clusterName}, {"err", s.error()}});
    }
  }
}

void ClusterUpdates(const Context& ctx, store::Store& st, const Logger& log, Duration interval,
                    Clock clock) {
  // The callable refers to clock, a parameter of this function, so RunEvery must be finished with
  // it before this returns.
  RunEvery(ctx, interval, kClusterUpdatePeriod, "cluster updates", log,
           [&](const Context& c) { clusterUpdatePass(c, st, log, clock); });
}

}  // namespace wendrel::controllers
