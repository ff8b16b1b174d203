/*
 * Takes stored migrations forward one tick at a time: unfinished ones go to advanceMigration,
 * finished ones to followCleanup. Both change a copy of the listed record and look up the job it
 * names through findJob. A new step starts in startMigrationStep, which queues an agent job and
 * puts its ID in the copy, so that a later tick can follow it. The copy is stored through
 * writeMigration, which reads the record again first: a deleted or retried one is left alone, and
 * operators' requests stored meanwhile are merged in.
 */
#include "centre/controllers/migration_loop.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/periodic.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/controllers/job_kinds.h"
#include "centre/controllers/migration_import.h"

namespace wendrel::controllers {

namespace {

// Goes into snapshotProblem when findJob has no clean-up job to show. The outcome is unknown then,
// so followCleanup leaves snapshotRemoved as it was.
constexpr std::string_view kCleanupGone =
    "the job that was removing Wendrel's snapshot from the source VM is not on record any more, "
    "so whether it came off is not known. Check the source VM in vSphere Client, or try the "
    "removal again.";

// The record as it is stored now, or none when it was deleted or retried
// since the tick read it: then the tick's work is void.
Result<std::optional<types::Migration>> stillOurs(const Context& ctx, store::Store& st,
                                                  const types::Migration& read) {
  auto got = st.GetMigration(ctx, read.meta.name);
  if (!got) return std::unexpected<Error>(std::move(got).error().Wrap("get migration"));
  // A retry keeps the record's name and stamps retriedAt, so equal stamps mean the tick still
  // works on the run it read. Two zero stamps, from a migration that was not retried, count as
  // equal.
  if (!*got || !(*got)->status.retriedAt.Equal(read.status.retriedAt)) return std::nullopt;
  return got;
}

// Whether a step may start: not when the record went, was retried, or was
// cancelled since the tick read it (the next tick acts on the cancel).
Result<bool> mayStartStep(const Context& ctx, store::Store& st, const types::Migration& read) {
  auto fresh = stillOurs(ctx, st, read);
  if (!fresh) return std::unexpected<Error>(std::move(fresh).error());
  if (!*fresh) return false;
  // A cancel that the tick had already read must not stop the step: decideMigration has taken it
  // into account, and the step may be the very clean-up that follows the cancel. Refusing it would
  // repeat on each later tick.
  return !((*fresh)->status.cancelRequested && !read.status.cancelRequested);
}

// Takes the operator's requests written since the tick read the record
// from the stored one into the record the tick is about to write.
void keepRequests(types::MigrationStatus& next, const types::MigrationStatus& read,
                  const types::MigrationStatus& stored) {
  // For these fields the stored value wins whatever the tick holds, so a request that was
  // withdrawn is taken over as well.
  next.cancelRequested = stored.cancelRequested;
  next.cancelRequestedBy = stored.cancelRequestedBy;
  next.cancelRequestedAt = stored.cancelRequestedAt;
  next.cutoverReleased = stored.cutoverReleased;
  next.cutoverRequestedBy = stored.cutoverRequestedBy;
  // The tick can fill this time in itself when the cutover was released without one. A zero in the
  // store must not wipe it.
  if (!stored.cutoverRequestedAt.IsZero()) next.cutoverRequestedAt = stored.cutoverRequestedAt;
  next.archived = stored.archived;
  next.archivedAt = stored.archivedAt;
  next.archivedBy = stored.archivedBy;
  // Taken over only when new since the read. The tick clears this flag itself once it has queued
  // the clean-up or failed to start it; copying the stored flag without the comparison would bring
  // the handled request back.
  if (stored.snapshotCleanupRequested && !read.snapshotCleanupRequested) {
    next.snapshotCleanupRequested = true;
    next.snapshotProblem = stored.snapshotProblem;
  }
}

// Writes next whole, unless the record was deleted or retried meanwhile.
Status writeMigration(const Context& ctx, store::Store& st, const Logger& log,
                      const types::Migration& read, types::Migration next) {
  auto fresh = stillOurs(ctx, st, read);
  if (!fresh) return std::unexpected<Error>(std::move(fresh).error());
  // Losing to a deletion or a retry is a normal end, not an error. A write here would create the
  // deleted record again or undo the retry.
  if (!*fresh) {
    log.Info("migration: deleted or retried during the tick; left as stored", {{"migration", read.meta.name}});
    return {};
  }
  // Merges from the record just read, not from the tick's copy, so a cancel stored halfway through
  // the tick is part of what gets written.
  keepRequests(next.status, read.status, (*fresh)->status);
  return st.PutMigration(ctx, next);
}

// The pass reports on the target host's status. A read error, an unknown host and a host without a
// status all give an empty list, so the caller treats the report as not there yet and a succeeded
// pass waits for it instead of failing the tick.
std::vector<types::MigrationPassResult> passReports(const Context& ctx, store::Store& st,
                                                    const types::Migration& m) {
  auto host = st.GetHost(ctx, m.spec.targetHost);
  if (!host || !*host || !(*host)->hasStatus) return {};
  return std::move((*host)->status.migrationPasses);
}

// None and Import have no agent job and give an empty kind; startMigrationStep sends Import
// elsewhere before it asks. With no default label, a compiler that warns of unhandled enum values
// points here when a step is added.
std::string_view kindOf(MigrationStep step) {
  switch (step) {
    case MigrationStep::EnableCBT:
      return JobKind::MigrationEnableCBT;
    case MigrationStep::BasePass:
    case MigrationStep::FinalPass:
      return JobKind::MigrationPass;
    case MigrationStep::Cleanup:
      return JobKind::MigrationCleanup;
    case MigrationStep::None:
    case MigrationStep::Import:
      break;
  }
  return "";
}

// Sorts the records in migrationPass. In advanceMigration it is asked after the decision, to tell
// a clean-up that follows an ending from a step whose failure is itself the ending.
bool terminalPhase(const types::Migration& m) { return types::MigrationTerminal(m.status.phase); }

}  // namespace

Result<std::optional<types::Job>> findJob(const Context& ctx, store::Store& st, const std::string& id,
                                          Time startedAt, Time now) {
  Time from = startedAt;
  const Time floor = now.Add(-kJobWindow);
  // With a start 40 h ago the window opens at the floor, 36 h back, so a job updated 35 h ago is
  // found. With a start 1 h ago it opens there.
  if (from.IsZero() || from.Before(floor)) from = floor;
  // Lets in a job whose last update is stamped up to 60 s before the window would otherwise open.
  from = from.Add(-std::chrono::seconds(60));
  auto job = st.GetJob(ctx, id);
  if (!job) return std::unexpected<Error>(std::move(job).error());
  // Too old reads the same as missing: none, without an error. An update exactly at the opening of
  // the window still counts.
  if (!*job || (*job)->updatedAt.Before(from)) return std::optional<types::Job>();
  return job;
}

bool waitingOnPassResult(const types::Migration& m, const types::Job& job,
                         const std::vector<types::MigrationPassResult>& reports, Time now) {
  // The job's success and the report on the host's status arrive separately, so a pass can read as
  // succeeded before its figures are there. At 119 s after the last update the answer is still
  // yes, at 120 s no, and the migration then goes on without them.
  return job.kind == JobKind::MigrationPass &&
         findPassReport(reports, m.meta.name, job.id, false) == nullptr &&
         now.Sub(job.updatedAt) < kPassReportWait;
}

Result<std::map<std::string, std::string>> migrationJobParams(const Context& ctx, store::Store& st,
                                                               const types::Migration& m) {
  auto src = st.GetMigrationSource(ctx, m.spec.sourceName);
  if (!src) return std::unexpected<Error>(std::move(src).error());
  // Worded for the operator, since the callers put this text on the record when the step cannot
  // start.
  if (!*src) {
    return Fail(fmt::format(
        "the migration source {} no longer exists, so there is nothing to copy from. Register it "
        "again with the same name and this migration can continue",
        GoQuote(m.spec.sourceName)));
  }
  // Looked up again for each job, so a changed credential counts from the next step on, and one
  // deleted in between stops that step.
  auto creds = sourceCreds(ctx, st, **src);
  if (!creds) return std::unexpected<Error>(std::move(creds).error());
  // The password is part of the queued job's parameters, so they must stay out of the log; the
  // step's log line names just the kind, the host and the job.
  std::map<std::string, std::string> params{
      {"migration", m.meta.name},
      {"moRef", m.spec.moRef},
      {"address", (*src)->spec.address},
      {"username", creds->username},
      {"password", creds->password},
  };
  // Left out, not sent as "false", when the source does not ask for it.
  if ((*src)->spec.insecureTLS) params["insecure"] = "true";
  return params;
}

Status startMigrationStep(const Context& ctx, store::Store& st, vmware::Connector& connector,
                          const Logger& log, types::Migration& m, MigrationStep step, Time now) {
  // The import has no agent job to wait for: it runs inside this call, and a refusal comes back at
  // once as the step's error.
  if (step == MigrationStep::Import) return importMigratedVM(ctx, st, connector, log, m, now);
  auto params = migrationJobParams(ctx, st, m);
  if (!params) return std::unexpected<Error>(std::move(params).error());
  const std::string_view kind = kindOf(step);
  // The base pass sends empty markers. The final pass sends the change ID last recorded for each
  // disk under the disk's key, such as {"2000":"52 7"}, so that it can copy what changed since.
  if (step == MigrationStep::BasePass || step == MigrationStep::FinalPass) {
    (*params)["destDir"] = m.spec.destinationPath;
    (*params)["markers"] = step == MigrationStep::FinalPass ? markersJSON(m.status.disks) : "";
    if (step == MigrationStep::FinalPass) (*params)["final"] = "true";
  }
  // Agents pull jobs by host name, so one queued for a blank host would wait with nobody to run
  // it.
  if (TrimSpace(m.spec.targetHost).empty()) {
    return Fail(fmt::format("this migration has no target host, so there is nowhere to run {}", kind));
  }
  types::Job job;
  job.hostName = m.spec.targetHost;
  job.kind = std::string(kind);
  job.params = std::move(*params);
  job.createdBy = std::string(kCentreCreator);
  auto queued = st.EnqueueJob(ctx, job);
  // m is changed only after the job is queued, so on an error the caller's record names no job
  // that does not exist.
  if (!queued) {
    return std::unexpected<Error>(
        std::move(queued).error().Wrap(fmt::format("enqueue {} on {}", kind, m.spec.targetHost)));
  }
  // The clean-up has an ID field of its own because followCleanup tracks it after the migration
  // has ended. The new job answers the operator's request and makes the old problem out of date.
  if (step == MigrationStep::Cleanup) {
    m.status.cleanupJobId = queued->id;
    m.status.snapshotCleanupRequested = false;
    m.status.snapshotProblem.clear();
  } else {
    m.status.jobId = queued->id;
  }
  log.Info("migration: step", {{"migration", m.meta.name}, {"kind", kind}, {"host", m.spec.targetHost},
                               {"job", queued->id}});
  return {};
}

Status advanceMigration(const Context& ctx, store::Store& st, vmware::Connector& connector,
                        const Logger& log, const types::Migration& read, Time now) {
  // The work is done on a copy. read stays as listed, since mayStartStep and writeMigration
  // compare it with the stored record to see what came in meanwhile.
  types::Migration m = read;
  bool ended = false;
  bool succeeded = false;
  std::string jobMsg;
  bool changed = false;
  if (!m.status.jobId.empty()) {
    auto found = findJob(ctx, st, m.status.jobId, m.status.startedAt, now);
    if (!found) {
      return std::unexpected<Error>(std::move(found).error().Wrap("read job " + m.status.jobId));
    }
    if (*found) {
      const types::Job& job = **found;
      ended = types::Terminal(job.state);
      succeeded = job.state == types::JobState::Succeeded;
      jobMsg = job.message;
      const auto reports = job.kind == JobKind::MigrationPass ? passReports(ctx, st, m)
                                                              : std::vector<types::MigrationPassResult>{};
      // Leaves before m is changed or stored, so the job ID stays and the next tick asks again.
      if (succeeded && waitingOnPassResult(m, job, reports, now)) return {};
      // The live figures describe a running job, so they go once it has ended, whether it
      // succeeded or not.
      if (ended && !m.status.copying.empty()) {
        m.status.copying.clear();
        changed = true;
      }
      // A succeeded pass has its finished report folded in; a running one just shows its figures.
      // Both calls say whether they altered m, so the same figures are not written twice.
      if (succeeded && applyPassResult(m, reports, job.id, now)) changed = true;
      if (!ended && applyLiveProgress(m, reports, job.id)) changed = true;
    } else {
      // A job off the record counts as ended without success, so the migration fails with this
      // reason instead of waiting on a job that nobody can report on.
      ended = true;
      jobMsg = std::string(kMigrationJobGone);
    }
  }

  // Runs after the report is folded in, so it decides on the new figures. It moves m to its next
  // phase and names the step to start.
  MigrationDecision d = decideMigration(m, ended, succeeded, jobMsg, m.status.cutoverReleased,
                                        m.status.cancelRequested, now);
  if (d.step != MigrationStep::None) {
    // Asked right before the step, which has effects beyond this record. On a no the changes to m
    // are dropped; the job and its report are still stored, so the next tick reaches this point
    // again.
    auto may = mayStartStep(ctx, st, read);
    if (!may) return std::unexpected<Error>(std::move(may).error());
    if (!*may) return {};
    if (auto started = startMigrationStep(ctx, st, connector, log, m, d.step, now); !started) {
      const std::string err = started.error().message();
      log.Warn("migration: step could not start", {{"migration", m.meta.name}, {"err", err}});
      if (d.step == MigrationStep::Cleanup && terminalPhase(m)) {
        // The ending stands: a migrated VM still reads as migrated, and a
        // failure or cancel keeps its own reason. The snapshot left on the
        // source is recorded so that the operator can ask again.
        m.status.message = m.status.message.empty()
                               ? "The snapshot clean-up could not be started: " + err
                               : m.status.message + " The snapshot clean-up could not be started: " + err;
        m.status.snapshotProblem = err;
      } else {
        // Without this step the migration cannot go on, so it ends here. The job ID is cleared
        // because it may still name the job of the step before. No clean-up is queued on this
        // path.
        m.status.phase = std::string(types::MigrationPhase::Failed);
        m.status.message = err;
        m.status.finishedAt = now;
        m.status.jobId.clear();
      }
    }
  } else if (!d.changed && !changed) {
    // No step, no new phase and no new figures, as when a job is still pending: the store is not
    // written.
    return {};
  }
  // Reached after a failed start too, so the failure is stored by the same write.
  return writeMigration(ctx, st, log, read, std::move(m));
}

Status removeSnapshotFromCentre(const Context& ctx, store::Store& st, vmware::Connector& connector,
                                const Logger& log, const types::Migration& m) {
  if (TrimSpace(m.spec.moRef).empty()) {
    return Fail("the migration does not record which source VM the snapshot is on");
  }
  auto src = st.GetMigrationSource(ctx, m.spec.sourceName);
  if (!src) return std::unexpected<Error>(std::move(src).error());
  if (!*src) {
    return Fail(fmt::format("the source {} is no longer registered, so there is no route to the snapshot",
                            GoQuote(m.spec.sourceName)));
  }
  // The name follows from the migration's, such as wendrel-migration-m1 for m1, so the snapshot
  // can be found without an ID on the record.
  const std::string snapshot = types::MigrationSnapshotName(m.meta.name);
  log.Info("migration: removing the snapshot from the centre",
           {{"migration", m.meta.name}, {"vm", m.spec.sourceVm}, {"snapshot", snapshot}});
  auto conn = connectSource(ctx, st, connector, **src);
  if (!conn) return std::unexpected<Error>(std::move(conn).error());
  // The result is held back so that the session is closed on failure as well.
  Status removed = (*conn)->RemoveSnapshot(ctx, m.spec.moRef, snapshot);
  closeSource(**conn);
  return removed;
}

Status followCleanup(const Context& ctx, store::Store& st, vmware::Connector& connector,
                     const Logger& log, const types::Migration& read, Time now) {
  types::Migration m = read;
  auto& s = m.status;
  // With no job to follow, the only work left is an operator's request to try again.
  if (s.cleanupJobId.empty()) {
    if (!s.snapshotCleanupRequested) return {};
    auto may = mayStartStep(ctx, st, read);
    if (!may) return std::unexpected<Error>(std::move(may).error());
    if (!*may) return {};
    if (auto started = startMigrationStep(ctx, st, connector, log, m, MigrationStep::Cleanup, now); !started) {
      // A request that cannot be started is used up, or each tick would try it again. The reason
      // is kept and the operator can ask once more. On success startMigrationStep has cleared the
      // flag itself.
      s.snapshotCleanupRequested = false;
      s.snapshotProblem = started.error().message();
    }
    return writeMigration(ctx, st, log, read, std::move(m));
  }

  auto found = findJob(ctx, st, s.cleanupJobId, s.startedAt, now);
  if (!found) {
    return std::unexpected<Error>(std::move(found).error().Wrap("read cleanup job " + s.cleanupJobId));
  }
  if (!*found) {
    // Without the ID and without a request the next tick has nothing to follow, so the loss is
    // recorded once.
    s.cleanupJobId.clear();
    s.snapshotProblem = std::string(kCleanupGone);
    return writeMigration(ctx, st, log, read, std::move(m));
  }
  const types::Job& job = **found;
  if (!types::Terminal(job.state)) return {};
  s.cleanupJobId.clear();
  if (job.state == types::JobState::Succeeded) {
    s.snapshotRemoved = true;
    s.snapshotProblem.clear();
    return writeMigration(ctx, st, log, read, std::move(m));
  }
  std::string hostErr(TrimSpace(job.message));
  if (hostErr.empty()) hostErr = "the job gave no reason";
  // After the host's failure the centre tries within the same tick, so the migrations later in the
  // list wait for it.
  if (auto removed = removeSnapshotFromCentre(ctx, st, connector, log, m); removed) {
    s.snapshotRemoved = true;
    s.snapshotProblem.clear();
    log.Info("migration: snapshot removed by the centre after the host could not",
             {{"migration", m.meta.name}, {"vm", m.spec.sourceVm}, {"host", m.spec.targetHost},
              {"hostErr", hostErr}});
  } else {
    s.snapshotProblem = m.spec.targetHost + " could not remove it (" + hostErr +
                        "), and neither could the centre (" + removed.error().message() + ").";
    log.Warn("migration: snapshot left on the source", {{"migration", m.meta.name}, {"vm", m.spec.sourceVm},
                                                        {"source", m.spec.sourceName},
                                                        {"err", s.snapshotProblem}});
  }
  return writeMigration(ctx, st, log, read, std::move(m));
}

void migrationPass(const Context& ctx, store::Store& st, vmware::Connector& connector,
                   const Logger& log, const Clock& clock) {
  auto list = st.ListMigrations(ctx);
  if (!list) {
    log.Warn("migration: list failed", {{"err", list.error().message()}});
    return;
  }
  // An error is logged and the loop goes on, so one migration's trouble does not hold up the rest.
  // The next tick starts again from the stored record.
  for (const auto& m : *list) {
    if (ctx.Cancelled()) return;
    // Read anew for each migration, because an import or a snapshot removal for the one before may
    // have taken a while.
    const Time now = clockNow(clock);
    if (terminalPhase(m)) {
      if (auto r = followCleanup(ctx, st, connector, log, m, now); !r) {
        log.Warn("migration: cleanup follow-up failed", {{"migration", m.meta.name}, {"err", r.error().message()}});
      }
    } else if (auto r = advanceMigration(ctx, st, connector, log, m, now); !r) {
      log.Warn("migration: advance failed", {{"migration", m.meta.name}, {"err", r.error().message()}});
    }
  }
}

void Migrations(const Context& ctx, store::Store& st, vmware::Connector& connector, const Logger& log,
                Duration interval, Clock clock) {
  // Capturing by reference holds because RunEvery keeps this call from returning until the loop is
  // over.
  RunEvery(ctx, interval, kMigrationPeriod, "migrations", log,
           [&](const Context& c) { migrationPass(c, st, connector, log, clock); });
}

}  // namespace wendrel::controllers
