/*
 * Advances one stored run by a single pass, as a state machine over its members. decideRunbook
 * picks the current group and gives each member to decideMember, which reads how the member's job
 * ended and moves it on: Preparing for a test, then FailingOver, Addressing, Gating and Done. An
 * action returned here is only a request: jobId stays empty until the caller has queued the job
 * and stored its ID, and an empty jobId in a job step means the step must be asked for. Member
 * states are then folded into the group's and the run's, while a run being torn down takes its own
 * path through decideTeardown.
 */
#include "centre/controllers/runbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/unicode.h"

namespace wendrel::controllers {

namespace {

namespace RunState = types::RunbookRunState;
namespace GroupState = types::RunbookGroupState;
namespace MemberState = types::RunbookMemberState;
namespace Mode = types::RunbookMode;
namespace Check = types::HealthCheckKind;

// No guestNetwork and one with an empty address both give "", which afterBoot takes as nothing to
// set.
std::string guestAddress(const types::RunbookMemberRun& m) {
  return m.guestNetwork ? m.guestNetwork->address : std::string();
}

// The host comes from m.targetHost, so that must be set before an action is built; decidePending
// sets it ahead of its first call. addr stays empty here, and decideGate fills it in for a probe.
rbAction memberAction(rbActionKind kind, size_t gi, size_t mi, const types::RunbookMemberRun& m) {
  return rbAction{.kind = kind,
                  .group = static_cast<int64_t>(gi),
                  .member = static_cast<int64_t>(mi),
                  .host = m.targetHost,
                  .vm = m.vmName};
}

// An empty state is not terminal, so a teardown that finds preTeardownState empty closes the run
// as Cancelled.
bool isTerminalState(std::string_view s) {
  return s == RunState::Succeeded || s == RunState::Failed || s == RunState::Cancelled;
}

// The member's step whose job was never queued, asked for again.
std::optional<rbAction> reissue(const types::RunbookMemberRun& m, size_t gi, size_t mi) {
  // Gating has no branch here: between two probes an empty jobId is normal, and decideGate handles
  // it by the probe interval.
  if (m.state == MemberState::Preparing) {
    return memberAction(rbActionKind::rbEnsureTestSwitch, gi, mi, m);
  }
  if (m.state == MemberState::FailingOver) return memberAction(rbActionKind::rbFailover, gi, mi, m);
  if (m.state == MemberState::Addressing)
    return memberAction(rbActionKind::rbGuestSetIP, gi, mi, m);
  return std::nullopt;
}

// Chooses a member's first step from the world's facts. The checks run from the VM's record to its
// replication to its hosts, so the message names the first thing that is missing. A nullopt from
// here means that the member has just been failed.
std::optional<rbAction> decidePending(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                      size_t gi, size_t mi) {
  auto& m = run.groups[gi].members[mi];
  m.startedAt = now;
  const memberFacts facts = world.member(m.vmName);
  if (!facts.known) {
    failMember(m,
               "the centre has no record of this VM — it was removed after the runbook was "
               "written");
    return std::nullopt;
  }
  if (!facts.hasReplication) {
    failMember(m, m.vmName +
                      " has no replication configured, so there is no replica to fail "
                      "over to");
    return std::nullopt;
  }
  if (facts.replicaHost.empty()) {
    failMember(m, "cannot work out which host holds the replica of " + m.vmName +
                      " — check its replication target");
    return std::nullopt;
  }
  // Fixed once for the whole run: later steps, the gate's message and the teardown use this stored
  // host, so a change in the observed replica host does not send the member's next job elsewhere.
  m.targetHost = facts.replicaHost;
  // Only a planned failover needs the source host. An unplanned one goes on with currentHost
  // unknown, as it must when the primary is gone.
  if (run.mode == Mode::Planned) {
    if (facts.currentHost.empty()) {
      failMember(m, "cannot work out which host is currently running " + m.vmName +
                        ", which a planned failover has to stop first — use an unplanned "
                        "failover if the primary is gone");
      return std::nullopt;
    }
    m.sourceHost = facts.currentHost;
  }
  if (run.mode != Mode::Test) {
    m.state = std::string(MemberState::FailingOver);
    m.message = "failing over to " + m.targetHost;
    return memberAction(rbActionKind::rbFailover, gi, mi, m);
  }
  // The isolated switch has to exist before the copy boots on it, so a test starts one step
  // earlier than a real failover. An isolation entry with an empty switch name counts as none, and
  // the member fails below.
  if (run.testIsolation && !run.testIsolation->switchName.empty()) {
    m.state = std::string(MemberState::Preparing);
    m.message = "preparing the isolated network on " + m.targetHost;
    return memberAction(rbActionKind::rbEnsureTestSwitch, gi, mi, m);
  }
  failMember(m,
             "this run has no isolated network declared, and a test failover will not boot a "
             "copy onto the production one");
  return std::nullopt;
}

}  // namespace

// The pointer leads into the jobs map, so use it only while the world lives and the entry stays in
// it.
const types::Job* RunbookWorld::job(const std::string& id) const {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : &it->second;
}

memberFacts RunbookWorld::member(const std::string& vm) const {
  auto it = members.find(vm);
  return it == members.end() ? memberFacts{} : it->second;
}

jobOutcomeResult jobOutcome(const RunbookWorld& world, const std::string& id) {
  if (id.empty()) return {};
  const types::Job* job = world.job(id);
  // Reporting a lost job as ended keeps a step from waiting for a result that cannot come. In a
  // gate the same outcome only resets the count of successes, and another probe follows.
  if (!job) return {true, false, "the centre lost track of this step (job " + id + ")"};
  if (job->state == "Succeeded") return {true, true, job->message};
  if (job->state == "Cancelled") return {true, false, "the step was cancelled"};
  if (job->state == "Failed") {
    return {true, false,
            job->message.empty() ? "the step failed without saying why" : job->message};
  }
  // A job in any other state counts as still under way, and the caller looks again on the next
  // pass.
  return {};
}

// targetHost is kept on purpose: a member that failed after its copy was started still needs that
// host, because decideTeardown skips members without one.
void failMember(types::RunbookMemberRun& m, std::string message) {
  m.state = std::string(MemberState::Failed);
  m.message = std::move(message);
  m.jobId.clear();
}

std::string gateWaitingMessage(const types::HealthCheckConfig& gate) {
  if (gate.kind == Check::TCP) return fmt::format("waiting for port {} to answer", gate.port);
  if (gate.kind == Check::ICMP) return "waiting for the guest to answer a ping";
  if (gate.kind == Check::Script) return "waiting for " + gate.scriptPath + " to report healthy";
  if (gate.kind == Check::Heartbeat) return "waiting for the guest to report a heartbeat";
  return "waiting";
}

std::string gatePassedMessage(std::string_view host, const types::HealthCheckConfig& gate) {
  if (gate.kind == Check::TCP) {
    return fmt::format("running on {} and answering on port {}", host, gate.port);
  }
  const std::string on = "running on " + std::string(host);
  if (gate.kind == Check::ICMP) return on + " and answering a ping";
  if (gate.kind == Check::Script) return on + "; " + gate.scriptPath + " reports healthy";
  if (gate.kind == Check::Heartbeat) return on + " and reporting a heartbeat";
  return on;
}

// Works in two halves told apart by jobId: with an ID it reads that probe's result, without one it
// decides whether the next probe is due. The first half returns on every path, so one call never
// both reads a result and asks for another probe.
std::optional<rbAction> decideGate(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                   size_t gi, size_t mi) {
  const auto& gate = run.groups[gi].gate;
  auto& m = run.groups[gi].members[mi];
  if (!m.jobId.empty()) {
    const jobOutcomeResult out = jobOutcome(world, m.jobId);
    if (!out.done) return std::nullopt;
    m.jobId.clear();
    // The interval restarts when the result is read. With an interval of 10 seconds, a probe asked
    // for at 0 and read at 4 is followed by the next one at 14 at the earliest.
    m.lastProbeAt = now;
    if (!out.ok) {
      // A failing probe never fails the member: the group's budget ends
      // the wait.
      m.gateSuccesses = 0;
      m.message = gateWaitingMessage(gate) + ": " + out.message;
      return std::nullopt;
    }
    // Since a failure sets the count to 0, the successes must be consecutive: with 3 required,
    // pass, pass, fail, pass leaves the count at 1 and the member still gating.
    ++m.gateSuccesses;
    const int64_t required = types::RequiredSuccesses(gate);
    if (m.gateSuccesses < required) {
      m.message = fmt::format("{} ({} of {})", gateWaitingMessage(gate), m.gateSuccesses, required);
      return std::nullopt;
    }
    m.state = std::string(MemberState::Done);
    m.message = gatePassedMessage(m.targetHost, gate);
    m.endedAt = now;
    return std::nullopt;
  }
  // A zero lastProbeAt means no probe has been asked for yet, so the first one is due at once. A
  // wait of exactly the interval is long enough.
  if (!m.lastProbeAt.IsZero() && now.Sub(m.lastProbeAt) < types::ProbeInterval(gate)) {
    return std::nullopt;
  }
  const std::string addr = gate.address.empty() ? world.member(m.vmName).guestIP : gate.address;
  // TCP and ICMP probes need an address, while the other kinds go out with an empty one.
  // lastProbeAt is not touched here, so the probe leaves on the first pass that sees an address.
  if (addr.empty() && (gate.kind == Check::TCP || gate.kind == Check::ICMP)) {
    m.message = "waiting for " + m.vmName + " to report an address to probe";
    return std::nullopt;
  }
  // Also set when asking, so if the job never gets queued the member waits one interval before
  // asking again, not just one pass.
  m.lastProbeAt = now;
  if (m.message.empty()) m.message = gateWaitingMessage(gate);
  rbAction probe = memberAction(rbActionKind::rbHealthProbe, gi, mi, m);
  // The copy runs under its own name, so the probe must name the copy and not the original. The
  // address above was still looked up under the member's own name.
  if (run.mode == Mode::Test) probe.vm = types::TestVMName(m.vmName);
  probe.addr = addr;
  return probe;
}

// The caller must clear m.jobId first, or decideGate would take the previous step's job for a
// successful probe.
std::optional<rbAction> startGate(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                  size_t gi, size_t mi) {
  auto& m = run.groups[gi].members[mi];
  if (types::Needed(run.groups[gi].gate)) {
    // The failover's (or re-addressing's) message stays until the first
    // probe's result is in.
    m.state = std::string(MemberState::Gating);
    m.gateSuccesses = 0;
    // A zero time lifts the interval check, so the call below can ask for the first probe in this
    // same pass.
    m.lastProbeAt = Time();
    return decideGate(world, now, run, gi, mi);
  }
  m.state = std::string(MemberState::Done);
  m.message = "running on " + m.targetHost;
  m.endedAt = now;
  return std::nullopt;
}

std::optional<rbAction> afterBoot(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                  size_t gi, size_t mi) {
  auto& m = run.groups[gi].members[mi];
  const std::string addr = guestAddress(m);
  // A test copy sits on an isolated switch: it is never re-addressed.
  if (addr.empty() || run.mode == Mode::Test) return startGate(world, now, run, gi, mi);
  // The gate starts only after this job has succeeded, so no probe is sent before the new address
  // is set.
  m.state = std::string(MemberState::Addressing);
  m.message = "setting " + addr + " inside the guest";
  return memberAction(rbActionKind::rbGuestSetIP, gi, mi, m);
}

// Acts on at most one job result per call. Pending and Gating are dispatched first because an
// empty jobId has its own meaning there; the other three steps share the code below, which needs a
// job to read.
std::optional<rbAction> decideMember(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                     size_t gi, size_t mi) {
  auto& m = run.groups[gi].members[mi];
  if (m.state.empty() || m.state == MemberState::Pending) {
    return decidePending(world, now, run, gi, mi);
  }
  if (m.state == MemberState::Gating) return decideGate(world, now, run, gi, mi);
  // Done, Failed and the teardown states have nothing left to do here, so such members pass
  // through unchanged.
  if (m.state != MemberState::Preparing && m.state != MemberState::FailingOver &&
      m.state != MemberState::Addressing) {
    return std::nullopt;
  }
  // Must come before jobOutcome: an empty ID reads as not done there, so the member would wait for
  // ever.
  if (m.jobId.empty()) return reissue(m, gi, mi);

  const jobOutcomeResult out = jobOutcome(world, m.jobId);
  if (m.state == MemberState::Preparing) {
    if (!out.done) {
      m.message = "preparing the isolated network on " + m.targetHost;
      return std::nullopt;
    }
    if (!out.ok) {
      failMember(m, "could not prepare the isolated network: " + out.message);
      return std::nullopt;
    }
    // Cleared together with the change of state, so the finished job cannot be read as the
    // failover's result. If the action below is then dropped, the empty ID makes reissue ask for
    // it again.
    m.jobId.clear();
    m.state = std::string(MemberState::FailingOver);
    m.message = "starting a test copy on " + m.targetHost;
    return memberAction(rbActionKind::rbFailover, gi, mi, m);
  }
  if (m.state == MemberState::FailingOver) {
    if (!out.done) {
      m.message = "failing over to " + m.targetHost;
      return std::nullopt;
    }
    if (!out.ok) {
      failMember(m, out.message);
      return std::nullopt;
    }
    m.jobId.clear();
    return afterBoot(world, now, run, gi, mi);
  }
  // Only Addressing is left at this point, as the two branches above return on every path.
  const std::string addr = guestAddress(m);
  if (!out.done) {
    m.message = "setting " + addr + " inside the guest";
    return std::nullopt;
  }
  if (!out.ok) {
    // The failover itself has succeeded by now, so the message says that the VM is running even
    // though the member ends as Failed.
    failMember(m, m.vmName + " is running but could not be re-addressed: " + out.message +
                      " — set " + addr +
                      " inside the guest, or fix the credential and run this group again");
    return std::nullopt;
  }
  m.jobId.clear();
  return startGate(world, now, run, gi, mi);
}

// Reports a finished group first, otherwise the least advanced step. With one member done and two
// gating, the result is Gating with "2 of 3 still to pass"; if one of those two were still failing
// over, it would be FailingOver with "1 of 3 up so far".
std::pair<std::string, std::string> summariseGroup(const types::RunbookGroupRun& g) {
  int64_t done = 0, failed = 0, gating = 0, preparing = 0, addressing = 0, other = 0;
  std::string failure;
  for (const auto& m : g.members) {
    if (m.state == MemberState::Done) {
      ++done;
    } else if (m.state == MemberState::Failed) {
      // Only the first failure in member order supplies the group's text; later ones are just
      // counted.
      if (failed++ == 0) failure = m.vmName + " — " + m.message;
    } else if (m.state == MemberState::Gating) {
      ++gating;
    } else if (m.state == MemberState::Preparing) {
      ++preparing;
    } else if (m.state == MemberState::Addressing) {
      ++addressing;
    } else {
      ++other;
    }
  }
  const auto n = static_cast<int64_t>(g.members.size());
  if (done + failed == n) {
    // With continueOnMemberFailure, 2 up of 3 is Done, but a group whose members all failed is
    // Failed whatever the flag says. The n > 0 test keeps an empty group out of this branch, so it
    // ends as Done.
    if ((failed > 0 && !g.continueOnMemberFailure) || (n > 0 && failed == n)) {
      return {std::string(GroupState::Failed), failure};
    }
    if (failed == 0) return {std::string(GroupState::Done), fmt::format("all {} up", done)};
    return {std::string(GroupState::Done), fmt::format("up on {} of {} ({})", done, n, failure)};
  }
  // Failed and finished members do not stand in the way; only a member in an earlier step keeps
  // the group from showing as Gating.
  if (gating > 0 && other == 0 && preparing == 0 && addressing == 0) {
    return {std::string(GroupState::Gating),
            fmt::format("{} ({} of {} still to pass)", gateWaitingMessage(g.gate), gating, n)};
  }
  if (addressing > 0 && other == 0 && preparing == 0) {
    return {std::string(GroupState::Addressing),
            fmt::format("re-addressing {} guests", addressing)};
  }
  return {std::string(GroupState::FailingOver), fmt::format("{} of {} up so far", done, n)};
}

std::string outstanding(const types::RunbookGroupRun& g) {
  std::string out;
  for (const auto& m : g.members) {
    if (types::Done(m)) continue;
    out += out.empty() ? "still waiting on " : ", ";
    out += m.vmName + " is " + ToLower(m.state);
  }
  return out.empty() ? "nothing outstanding" : out;
}

void finishRunbook(types::RunbookRun& run, Time now) {
  // A failed group marks the whole run Failed even if the others came up: 1 failed of 3 gives
  // "finished with 1 of 3 groups failed".
  const auto failed = std::count_if(run.groups.begin(), run.groups.end(),
                                    [](const auto& g) { return g.state == GroupState::Failed; });
  if (failed > 0) {
    run.state = std::string(RunState::Failed);
    run.message = fmt::format("finished with {} of {} groups failed", failed, run.groups.size());
  } else {
    run.state = std::string(RunState::Succeeded);
    run.message = "every group is up";
  }
  // The run ends here but its test copies do not, so the reminder is added to a failed result as
  // well as to a good one.
  if (run.mode == Mode::Test && run.testActive) {
    run.message += " — the test copies are still running; end the test to remove them";
  }
  run.endedAt = now;
}

// Visits every group, not just the current one, since earlier groups have copies too. It is
// repeated until left is 0: with two copies, the first pass asks for both removals and leaves 2,
// and later passes read the results and count down.
RunbookDecision decideTeardown(const RunbookWorld& world, Time now, types::RunbookRun run) {
  std::vector<std::string> hosts;
  std::vector<rbAction> actions;
  int64_t left = 0;
  for (size_t gi = 0; gi < run.groups.size(); ++gi) {
    for (size_t mi = 0; mi < run.groups[gi].members.size(); ++mi) {
      auto& m = run.groups[gi].members[mi];
      // Nothing was started for a member that never got past preparing.
      if (m.targetHost.empty() || m.state.empty() || m.state == MemberState::Pending ||
          m.state == MemberState::Preparing) {
        continue;
      }
      // Collected before the TornDown check, so that the last pass still knows the hosts whose
      // copies were removed in earlier passes and can clear their switches.
      if (std::find(hosts.begin(), hosts.end(), m.targetHost) == hosts.end()) {
        hosts.push_back(m.targetHost);
      }
      if (m.state == MemberState::TornDown) continue;
      if (m.state == MemberState::TearingDown) {
        if (m.jobId.empty()) {
          // Its removal was never queued: ask again, or the test never ends.
          actions.push_back(memberAction(rbActionKind::rbStopTestFailover, gi, mi, m));
          ++left;
          continue;
        }
        const jobOutcomeResult out = jobOutcome(world, m.jobId);
        if (!out.done) {
          ++left;
          continue;
        }
        m.jobId.clear();
        if (out.ok) {
          m.state = std::string(MemberState::TornDown);
          m.message = "test copy removed";
        } else {
          m.state = std::string(MemberState::Failed);
          m.message = "the test copy of " + m.vmName + " could not be removed from " +
                      m.targetHost + ": " + out.message +
                      " — it is still running and still using that host's storage";
        }
        continue;
      }
      // Reached from every other state with a host, Failed and Done included, because a failed
      // member may also have left a copy running.
      m.state = std::string(MemberState::TearingDown);
      m.message = "removing the test copy on " + m.targetHost;
      // The ID may belong to the step that the teardown interrupted; kept, its result would be
      // read as that of the removal.
      m.jobId.clear();
      actions.push_back(memberAction(rbActionKind::rbStopTestFailover, gi, mi, m));
      ++left;
    }
  }
  // Switches wait until no removal is open, since copies may still be attached to them. The run's
  // state is unchanged, so the next pass comes back here.
  if (left > 0) {
    run.message = fmt::format("ending the test: {} copies still to remove", left);
    return {std::move(run), std::move(actions)};
  }
  if (run.testIsolation && run.testIsolation->removeOnTeardown) {
    for (const auto& h : hosts) {
      // The list is empty before this loop, because each removal added above also raised left.
      // There is one action per distinct host, and group and member stay at -1 since no member
      // records the job.
      actions.push_back(rbAction{.kind = rbActionKind::rbRemoveTestSwitch, .host = h});
    }
  }
  run.testActive = false;
  // A test ended before its run finished ends the run too: were it to go
  // back to running, members not yet started would start test copies that
  // nothing would ever remove.
  if (isTerminalState(run.preTeardownState)) {
    run.state = run.preTeardownState;
    run.message = "test ended; the copies have been removed";
  } else {
    run.state = std::string(RunState::Cancelled);
    run.message =
        "test ended before the run finished; the copies have been removed and nothing further "
        "was started";
  }
  run.preTeardownState.clear();
  // A run that had already finished keeps its end time; only one cut short by the teardown gets
  // this one.
  if (run.endedAt.IsZero()) run.endedAt = now;
  return {std::move(run), std::move(actions)};
}

// Works on its own copy of the run, so the caller can compare the result with the run it passed
// in.
RunbookDecision decideRunbook(const RunbookWorld& world, Time now, types::RunbookRun run) {
  run.updatedAt = now;
  if (run.state == RunState::TearingDown) return decideTeardown(world, now, std::move(run));
  // A pending run does not stop here: its first group starts in this same pass.
  if (run.state == RunState::Pending) {
    run.state = std::string(RunState::Running);
    if (run.startedAt.IsZero()) run.startedAt = now;
  }
  const auto [gi, found] = types::CurrentGroup(run);
  if (!found) {
    finishRunbook(run, now);
    return {std::move(run), {}};
  }
  if (run.groups[gi].startedAt.IsZero()) {
    // The budget below is measured from this instant, so it is set only while it is still zero.
    run.groups[gi].startedAt = now;
    run.groups[gi].state = std::string(GroupState::FailingOver);
  }
  std::vector<rbAction> actions;
  // All members are decided in one pass and so come up side by side; only groups wait for one
  // another.
  for (size_t mi = 0; mi < run.groups[gi].members.size(); ++mi) {
    if (auto a = decideMember(world, now, run, gi, mi)) actions.push_back(std::move(*a));
  }
  auto& g = run.groups[gi];
  std::tie(g.state, g.message) = summariseGroup(g);
  // Tested before the budget, so a group that finishes in the pass that runs over time still
  // counts as finished. The next group has to wait for a later pass, because gi is chosen once per
  // call.
  if (g.state == GroupState::Done) {
    g.endedAt = now;
    run.message = g.name + " is up";
  } else if (g.state == GroupState::Failed) {
    // No actions are lost by this pause: a group is Failed only when every member is Done or
    // Failed, and such members ask for nothing.
    g.endedAt = now;
    run.state = std::string(RunState::Paused);
    run.message = g.name + ": " + g.message +
                  " — paused rather than starting the next group, which depends on it";
  } else if (now.Sub(g.startedAt) > types::Budget(g)) {
    // The member changes of this pass stay; the steps it asked for do not
    // start, and the members that needed them ask again after a resume.
    run.state = std::string(RunState::Paused);
    run.message = g.name + " has been running for over " + FormatDuration(types::Budget(g)) + ": " +
                  outstanding(g) + " — paused rather than starting the next group";
    return {std::move(run), {}};
  } else {
    run.message = g.name + ": " + g.message;
  }
  return {std::move(run), std::move(actions)};
}

}  // namespace wendrel::controllers
