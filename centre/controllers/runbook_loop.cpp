/*
 * Carries stored runs forward by reading the world, deciding, queuing jobs and writing the run
 * back. For each active run, observeRunbook collects its jobs and VM facts, decideRunbook returns
 * a changed copy with a list of actions, and performRunbook turns each action into an agent job.
 * Queuing comes before the write because performRunbook puts new job IDs and late failures into
 * that copy, and the next pass finds its jobs through them. An operator can change the record
 * during a pass, so advanceRunbook reads it again both before queuing and before writing.
 */
#include "centre/controllers/runbook_loop.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/periodic.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/controllers/guest_jobs.h"
#include "centre/controllers/job_kinds.h"
#include "centre/failover/failover.h"

namespace wendrel::controllers {

namespace {

namespace Mode = types::RunbookMode;

// The mode matters only for a failover; every other action maps to one kind.
std::string_view kindOf(const types::RunbookRun& run, rbActionKind k) {
  switch (k) {
    case rbActionKind::rbEnsureTestSwitch:
      return JobKind::EnsureTestSwitch;
    case rbActionKind::rbFailover:
      if (run.mode == Mode::Test) return JobKind::VMTestFailover;
      if (run.mode == Mode::Planned) return JobKind::VMPlannedFailover;
      // An unknown mode also ends up here, but memberParams fails that member before a job is
      // queued.
      return JobKind::VMFailover;
    case rbActionKind::rbGuestSetIP:
      return JobKind::GuestSetIP;
    case rbActionKind::rbHealthProbe:
      return JobKind::VMHealthProbe;
    case rbActionKind::rbStopTestFailover:
      return JobKind::VMStopTestFailover;
    case rbActionKind::rbRemoveTestSwitch:
      return JobKind::RemoveTestSwitch;
  }
  return "";
}

std::string isolationSwitch(const types::RunbookRun& run) {
  return run.testIsolation ? run.testIsolation->switchName : std::string();
}

// Keeps two cases apart: an error when the store could not be read, and an empty optional when the
// run no longer exists.
Result<std::optional<types::RunbookRun>> reread(const Context& ctx, store::Store& st,
                                                const std::string& id) {
  auto fresh = st.GetRunbookRun(ctx, id);
  if (!fresh) return Fail(std::move(fresh).error().Wrap("get runbook run"));
  return std::move(*fresh);
}

// The parameters of the member's job, or nullopt when the member failed
// instead (its message says why).
std::optional<types::JobParams> memberParams(const Context& ctx, store::Store& st,
                                             const types::RunbookRun& run,
                                             types::RunbookMemberRun& m, const rbAction& a) {
  types::JobParams p;
  switch (a.kind) {
    case rbActionKind::rbEnsureTestSwitch:
      p["switch"] = isolationSwitch(run);
      p["type"] = run.testIsolation ? std::string(types::SwitchType(*run.testIsolation))
                                    : std::string("Private");
      return p;
    case rbActionKind::rbFailover: {
      // Read again because PlanFlip takes the whole VM record, while the world carries only a few
      // facts about it.
      auto got = st.GetVM(ctx, a.vm);
      if (!got || !*got) {
        failMember(m, "the centre no longer holds a record of this VM");
        return std::nullopt;
      }
      p["vm"] = a.vm;
      // A test returns before applyMemberNetwork and PlanFlip, so its copy gets the isolated
      // switch and never the member's production network settings.
      if (run.mode == Mode::Test) {
        p["network"] = isolationSwitch(run);
        return p;
      }
      if (run.mode == Mode::Planned) {
        if (m.sourceHost.empty()) {
          failMember(m,
                     "cannot determine the host currently running this VM, which a planned "
                     "failover has to stop");
          return std::nullopt;
        }
        // The job itself goes to the replica's host, so the host on which the VM must be stopped
        // has to travel as a parameter.
        p["primaryHost"] = m.sourceHost;
        applyMemberNetwork(p, m);
        failover::PlanFlip(ctx, st, p, true, **got);
        return p;
      }
      if (run.mode == Mode::Unplanned) {
        if (!m.recoveryPoint.empty()) p["recoveryPoint"] = m.recoveryPoint;
        applyMemberNetwork(p, m);
        failover::PlanFlip(ctx, st, p, false, **got);
        return p;
      }
      failMember(m, "unknown failover mode " + run.mode);
      return std::nullopt;
    }
    case rbActionKind::rbGuestSetIP: {
      if (!m.guestNetwork) return std::nullopt;
      const auto& net = *m.guestNetwork;
      // The run holds only the secret's name. The values are read when the job is built, so a
      // corrected credential takes effect the next time this step is asked for.
      auto creds = guestCreds(ctx, st, net.credentialSecret);
      if (!creds) {
        failMember(m, "the guest booted but could not be re-addressed: " + creds.error().message() +
                          " — set " + net.address + " inside " + m.vmName +
                          ", or fix the credential and run the group again");
        return std::nullopt;
      }
      std::string dns;
      // Joins the servers with commas and no spaces: a and b become "a,b", and an empty list gives
      // "".
      for (const auto& d : net.dnsServers) dns += (dns.empty() ? "" : ",") + d;
      return guestSetIPParams(a.vm, net.interfaceAlias, net.address, net.gateway, dns,
                              std::move(creds->first), std::move(creds->second));
    }
    case rbActionKind::rbHealthProbe: {
      const auto& gate = run.groups[static_cast<size_t>(a.group)].gate;
      p["vm"] = a.vm;
      p["check"] = gate.kind;
      p["address"] = a.addr;
      // A port of 0 and an empty script path are left out as not set, whereas the expected exit
      // code is sent for every kind of check, 0 included.
      if (gate.port > 0) p["port"] = std::to_string(gate.port);
      if (!gate.scriptPath.empty()) p["script"] = gate.scriptPath;
      p["expectExit"] = std::to_string(gate.expectedExitCode);
      return p;
    }
    case rbActionKind::rbStopTestFailover:
      p["vm"] = a.vm;
      return p;
    // performRunbook handles this kind itself before it would call here, as it belongs to no
    // member.
    case rbActionKind::rbRemoveTestSwitch:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Takes the first part of a comma-separated list that contains a dot and is not link-local. Given
// an IPv6 address, a 169.254 one and an ordinary IPv4 one, it returns the third. Link-local
// addresses are skipped because they are not routed beyond the guest's own network segment.
std::string firstGuestIP(const types::VM& vm) {
  std::string_view rest = vm.status.ipAddress;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes all that is left and the last
    // part is checked like the others.
    const std::string_view part = TrimSpace(rest.substr(0, comma));
    if (!part.empty() && part.find('.') != std::string_view::npos &&
        !part.starts_with("169.254.")) {
      return std::string(part);
    }
    if (comma == std::string_view::npos) return "";
    rest.remove_prefix(comma + 1);
  }
}

// The VLAN is sent only along with a dvport; a vlanId on a member without one has no effect.
void applyMemberNetwork(types::JobParams& params, const types::RunbookMemberRun& m) {
  if (!m.network.empty()) params["network"] = m.network;
  if (!m.dvport.empty()) {
    params["dvport"] = m.dvport;
    params["vlan"] = std::to_string(m.vlanId);
  }
}

// Returns the user name first and the password second, both non-empty. A blank secret name is
// caught before the lookup, so the message tells a member without a credential from one whose
// credential has been deleted.
Result<std::pair<std::string, std::string>> guestCreds(const Context& ctx, store::Store& st,
                                                       const std::string& secret) {
  if (TrimSpace(secret).empty()) return Fail("no guest credential is set on this member");
  auto got = st.GetSecret(ctx, secret);
  if (!got) return Fail(std::move(got).error());
  if (!*got) return Fail("credential " + GoQuote(secret) + " no longer exists");
  const auto& data = (*got)->data;
  auto user = data.find("username");
  auto pass = data.find("password");
  if (user == data.end() || user->second.empty() || pass == data.end() || pass->second.empty()) {
    return Fail("credential " + GoQuote(secret) + " has no username and password");
  }
  return std::pair{user->second, pass->second};
}

Result<RunbookWorld> observeRunbook(const Context& ctx, store::Store& st,
                                    const types::RunbookRun& run) {
  RunbookWorld world;
  // A run on its first pass has no start time yet, so its last update stands in for it.
  const Time from = run.startedAt.IsZero() ? run.updatedAt : run.startedAt;
  // Each job by its ID: the queue also holds the audit trail, and listing
  // everything a long run has seen on every pass would grow without end.
  for (const auto& g : run.groups) {
    for (const auto& m : g.members) {
      if (m.jobId.empty() || world.jobs.contains(m.jobId)) continue;
      auto job = st.GetJob(ctx, m.jobId);
      // A failed read ends the pass for this run. If the job were merely left out, jobOutcome
      // would call it lost and the member would fail over a passing store error.
      if (!job) return Fail(std::move(job).error().Wrap("list jobs"));
      // A job last updated before the run began is left out, and so counts as lost; one updated at
      // that very instant is kept.
      if (*job && !(*job)->updatedAt.Before(from)) world.jobs.emplace(m.jobId, std::move(**job));
    }
  }
  for (const auto& g : run.groups) {
    for (const auto& m : g.members) {
      // A VM listed in several places is read once, so all its entries are decided on the same
      // facts.
      if (world.members.contains(m.vmName)) continue;
      auto got = st.GetVM(ctx, m.vmName);
      if (!got) return Fail(std::move(got).error().Wrap("get vm " + m.vmName));
      memberFacts facts;
      // A missing VM still gets an entry, with known false, and decidePending turns that into a
      // failed member.
      if (*got) {
        const types::VM& vm = **got;
        facts.known = true;
        facts.hasReplication = vm.spec.replication.has_value();
        facts.replicaHost = failover::ReplicaExecHost(ctx, st, vm);
        facts.currentHost = failover::ExecHost(ctx, st, vm);
        facts.guestIP = firstGuestIP(vm);
      }
      world.members.emplace(m.vmName, std::move(facts));
    }
  }
  return world;
}

// Changes run in place and leaves the writing to the caller. Success covers a member that was
// failed here instead of being given a job; an error means that the job was not queued, and the
// member's empty jobId lets a later pass ask again.
Status performRunbook(const Context& ctx, store::Store& st, const Logger& log,
                      types::RunbookRun& run, const rbAction& a) {
  const std::string kind(kindOf(run, a.kind));
  types::Job job;
  job.hostName = a.host;
  job.kind = kind;
  job.createdBy = std::string(kCentreCreator);
  if (a.kind == rbActionKind::rbRemoveTestSwitch) {
    if (!run.testIsolation || !run.testIsolation->removeOnTeardown) return {};
    job.params["switch"] = run.testIsolation->switchName;
    // The ID is not kept, so the result of a switch removal is never read and cannot hold up or
    // fail the run.
    auto queued = st.EnqueueJob(ctx, job);
    if (!queued) return Fail(std::move(queued).error());
    return {};
  }
  auto& m = run.groups[static_cast<size_t>(a.group)].members[static_cast<size_t>(a.member)];
  auto params = memberParams(ctx, st, run, m, a);
  if (!params) return {};
  // Checked after the parameters, so a more exact reason found by memberParams is the one that
  // gets reported.
  if (a.host.empty()) {
    failMember(m, "no host to run this on — the centre cannot resolve where the replica lives");
    return {};
  }
  job.params = std::move(*params);
  auto queued = st.EnqueueJob(ctx, job);
  if (!queued) return Fail(std::move(queued).error().Wrap("enqueue " + kind + " for " + a.vm));
  // Set only once the store has taken the job, so a jobId always names a job that was queued.
  m.jobId = queued->id;
  log.Info("runbook: step",
           {{"run", run.id}, {"vm", a.vm}, {"kind", kind}, {"host", a.host}, {"job", queued->id}});
  return {};
}

// run stays as it was listed throughout the pass, and d.run carries the changes. Comparing the
// stored state with run.state therefore shows an outside change, not one made by this pass.
Status advanceRunbook(const Context& ctx, store::Store& st, const Logger& log,
                      const types::RunbookRun& run) {
  auto world = observeRunbook(ctx, st, run);
  if (!world) return Fail(std::move(world).error());
  RunbookDecision d = decideRunbook(*world, st.Now().UTC(), run);

  // An operator's halt, end of test or delete landing while the world was
  // read: nothing is started, nothing is written, and the next pass decides
  // from the record as the operator left it.
  WASSIGN(auto fresh, reread(ctx, st, run.id));
  if (!fresh || fresh->state != run.state) return {};

  for (const auto& a : d.actions) {
    // A failed action is logged and the rest still go ahead, so one member's trouble does not hold
    // back the others in its group.
    if (auto s = performRunbook(ctx, st, log, d.run, a); !s) {
      log.Warn("runbook: step failed", {{"run", run.id}, {"vm", a.vm}, {"err", s.error()}});
    }
  }

  // One landing while the jobs were queued keeps its state and messages;
  // the members keep the progress of this pass, with the jobs just queued.
  WASSIGN(fresh, reread(ctx, st, run.id));
  if (!fresh) return {};
  if (fresh->state != run.state) {
    // Carries over the IDs of the jobs just queued. Without them those jobs would run unwatched,
    // and their steps would be asked for a second time.
    fresh->groups = std::move(d.run.groups);
    return st.PutRunbookRun(ctx, *fresh);
  }
  // Logged only when the state changes, since a long run goes through many passes without one.
  if (d.run.state != run.state) {
    log.Info("runbook: run state", {{"run", run.id},
                                    {"runbook", d.run.runbookName},
                                    {"mode", d.run.mode},
                                    {"state", d.run.state},
                                    {"message", d.run.message}});
  }
  return st.PutRunbookRun(ctx, d.run);
}

void runbookPass(const Context& ctx, store::Store& st, const Logger& log) {
  auto runs = st.ListRunbookRuns(ctx);
  if (!runs) {
    log.Warn("runbook: list runs failed", {{"err", runs.error()}});
    return;
  }
  for (const auto& run : *runs) {
    if (!types::Active(run)) continue;
    // An error ends this run's turn only; the remaining runs are still advanced.
    if (auto s = advanceRunbook(ctx, st, log, run); !s) {
      log.Warn("runbook: advance failed",
               {{"run", run.id}, {"runbook", run.runbookName}, {"err", s.error()}});
    }
  }
}

void Runbooks(const Context& ctx, store::Store& st, const Logger& log, Duration interval) {
  // The lambda holds st and log by reference, so both must outlive the periodic loop.
  RunEvery(ctx, interval, kRunbookPeriod, "runbooks", log,
           [&](const Context& c) { runbookPass(c, st, log); });
}

}  // namespace wendrel::controllers
