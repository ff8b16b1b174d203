/*
 * Drives unfinished evacuations from periodic passes, each building its picture afresh from the
 * store. For one evacuation, advanceEvacuation reads VMs, hosts, job outcomes and cluster members,
 * lets decideEvacuation change a private copy, then queues the chosen moves and writes the copy
 * back. The job ID recorded with a queued move is the link to later ticks, where evacJobOutcomes
 * uses it to learn how the move ended. Reads come before the first write, and the stored
 * evacuation is read again before queueing and before writing, so that an operator's cancel is
 * respected.
 */
#include "centre/controllers/evacuation_loop.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/periodic.h"
#include "base/unicode.h"
#include "centre/controllers/evacuation_move.h"

namespace wendrel::controllers {

namespace {

namespace VMState = types::EvacuationVMState;

// The pointer leads into evac.status.vms and is good only until that vector grows or is moved.
// Null means no entry has exactly this name.
types::EvacuationVM* entryOf(types::Evacuation& evac, const std::string& vm) {
  for (auto& e : evac.status.vms) {
    if (e.name == vm) return &e;
  }
  return nullptr;
}

std::string notReportedReason(const std::string& source) {
  return "no host on " + source +
         " is reporting this VM, so there is nowhere to run the move from. Its record says it is "
         "here, but no member has it registered — check whether it still exists, and on which "
         "node";
}

// A VM with replication in another mode is no mere copy and still counts as present on its host.
bool isReplicaCopy(const types::ObservedVM& vm) {
  return vm.replication && EqualFold(vm.replication->mode, "Replica");
}

// The cluster's members, or the error a missing or empty cluster gives.
Result<std::vector<std::string>> membersOf(const Context& ctx, store::Store& st,
                                           const std::string& cluster, const std::string& role,
                                           const std::string& empty) {
  auto got = st.GetCluster(ctx, cluster);
  if (!got) return Fail(std::move(got).error().Wrap("read " + role + " cluster " + cluster));
  // A missing cluster, an unset member list and an empty one all end as the same error. A
  // successful result therefore has at least one member, which evacRunOnHost needs for front() and
  // advanceEvacuation for its division by the node count.
  if (!*got || !(*got)->spec.members || (*got)->spec.members->empty()) {
    return Fail(role + " cluster " + cluster + " has no members on record, so " + empty);
  }
  return std::move(*(*got)->spec.members);
}

// The evacuation as stored now, or nullopt when it is gone: what an
// operator wrote during the tick.
Result<std::optional<types::Evacuation>> reread(const Context& ctx, store::Store& st,
                                                const std::string& name) {
  auto fresh = st.GetEvacuation(ctx, name);
  if (!fresh) return Fail(std::move(fresh).error().Wrap("get evacuation"));
  return std::move(*fresh);
}

}  // namespace

bool onEvacSource(const types::VM& vm, const types::EvacuationSpec& spec) {
  if (!spec.sourceCluster.empty()) {
    return EqualFold(vm.spec.placement.clusterName, spec.sourceCluster);
  }
  if (!spec.sourceHost.empty()) return EqualFold(vm.spec.placement.hostName, spec.sourceHost);
  // With neither source set nothing matches. Comparing names anyway would pair the empty source
  // with VMs whose placement is empty too.
  return false;
}

bool hostIsEvacSource(const store::HostView& host, const types::EvacuationSpec& spec) {
  if (!spec.sourceHost.empty()) return EqualFold(host.name, spec.sourceHost);
  if (!spec.sourceCluster.empty()) {
    // Membership is taken from the desired record, so a host without one is not part of a cluster
    // source.
    const auto& m = host.desired.spec.clusterMembership;
    return host.hasDesired && m && EqualFold(m->clusterName, spec.sourceCluster);
  }
  return false;
}

EvacWorldBuild buildEvacWorld(const std::vector<types::VM>& vms,
                              const std::vector<store::HostView>& hosts,
                              const types::Evacuation& evac) {
  const types::EvacuationSpec& spec = evac.spec;
  const std::set<std::string> only(spec.vms.begin(), spec.vms.end());
  // An empty list in the spec selects the whole source. These names compare exactly, while
  // placements ignore letter case.
  auto wanted = [&](const std::string& name) { return only.empty() || only.contains(name); };

  EvacWorldBuild out;
  auto& world = out.world;
  for (const auto& vm : vms) {
    const std::string& name = vm.meta.name;
    if (!onEvacSource(vm, spec) || !wanted(name) || out.records.contains(name)) continue;
    out.records.emplace(name, vm);
    world.candidates.push_back(name);
    if (vm.spec.nestedVirtualisation) world.unmovable[name] = std::string(kCannotLiveMigrate);
  }

  const bool clusterSource = !spec.sourceCluster.empty();
  std::set<std::string> reported;
  for (const auto& host : hosts) {
    if (!hostIsEvacSource(host, spec)) continue;
    for (const auto& seen : host.status.observedVMs) {
      if (isReplicaCopy(seen)) continue;
      // Noted before the filters below, so that a recorded VM seen on a source host is not later
      // called unreported.
      reported.insert(seen.name);
      if (auto it = out.records.find(seen.name); it != out.records.end()) {
        // The observed host replaces the one on record, in this tick's copy only, so the move is
        // queued where the VM runs. This branch also catches a VM added from an earlier host in
        // the list, which keeps it from becoming a candidate twice.
        it->second.spec.placement.hostName = host.name;
        continue;
      }
      // A VM without a record on the source is taken only if its kind fits: clustered VMs for a
      // source cluster, unclustered ones for a source host. Emptying a single host thus does not
      // pick up a cluster's VM that happens to run there.
      if (seen.clustered != clusterSource || !wanted(seen.name)) continue;
      types::VM vm;
      vm.meta.name = seen.name;
      vm.spec.placement.hostName = host.name;
      out.records.emplace(seen.name, std::move(vm));
      world.candidates.push_back(seen.name);
    }
  }

  const std::string source = sourceLabel(spec);
  for (const auto& name : world.candidates) {
    // try_emplace keeps a reason already set, so a VM with nested virtualisation that no host
    // reports is still explained by the nested virtualisation.
    if (!reported.contains(name)) world.unmovable.try_emplace(name, notReportedReason(source));
  }
  return out;
}

bool evacAwaitsJobs(const types::EvacuationStatus& s) {
  for (const auto& vm : s.vms) {
    if (vm.state == VMState::Moving && !vm.jobId.empty()) return true;
  }
  return false;
}

Time evacJobWindowStart(const types::EvacuationStatus& s, Time now) {
  const Time horizon = now.Add(-kEvacJobHorizon);
  // At 12:00 on day 3 the horizon is 00:00 on day 2. A start at 10:00 on day 1 is older, so the
  // window opens at 23:59 on day 1; a start at 10:00 on day 3 opens it at 09:59 that day.
  const Time from = s.startedAt.IsZero() || s.startedAt.Before(horizon) ? horizon : s.startedAt;
  return from.Add(-kEvacJobSlack);
}

std::map<std::string, evacJob> evacJobOutcomes(const Context& ctx, store::Store& st,
                                               const types::EvacuationStatus& s, Time now) {
  std::map<std::string, evacJob> out;
  if (!evacAwaitsJobs(s)) return out;
  const Time from = evacJobWindowStart(s, now);
  // Each job by its ID: the queue holds the audit trail too, and scanning
  // it from the start of a long evacuation on every tick would cost far
  // more than the few keyed reads.
  for (const auto& vm : s.vms) {
    if (vm.state != VMState::Moving || vm.jobId.empty() || out.contains(vm.jobId)) continue;
    auto job = st.GetJob(ctx, vm.jobId);
    // Outcomes already collected are dropped as well. Their entries stay Moving and are settled by
    // a later tick whose reads succeed.
    if (!job) return {};
    // A job that is gone or was last updated before the window is left out, which decideEvacuation
    // treats as not yet ended.
    if (!*job || (*job)->updatedAt.Before(from)) continue;
    const std::string& state = (*job)->state;
    out[vm.jobId] = evacJob{
        .done = state == "Succeeded" || state == "Failed" || state == "Cancelled",
        .ok = state == "Succeeded",
        .msg = (*job)->message,
    };
  }
  return out;
}

Result<std::string> evacRunOnHost(const Context& ctx, store::Store& st,
                                  const types::Evacuation& evac) {
  const std::string& cluster = evac.spec.sourceCluster;
  if (cluster.empty()) return std::string();
  auto members = membersOf(ctx, st, cluster, "source", "there is no host to run the moves on");
  if (!members) return Fail(std::move(members).error());
  return std::move(members->front());
}

Result<std::vector<std::string>> evacTargetNodes(const Context& ctx, store::Store& st,
                                                 const types::Evacuation& evac) {
  const std::string& cluster = evac.spec.targetCluster;
  // An empty list is no error: it tells advanceEvacuation that the target is a host, and no node
  // is picked.
  if (cluster.empty()) return std::vector<std::string>{};
  return membersOf(ctx, st, cluster, "target", "there is nowhere to send the VMs");
}

void failEvacVM(types::Evacuation& evac, const std::string& vm, const std::string& message,
                Time now) {
  if (auto* e = entryOf(evac, vm)) {
    e->state = std::string(VMState::Failed);
    e->message = message;
    e->endedAt = now;
  }
}

void recordEvacJob(types::Evacuation& evac, const std::string& vm, const std::string& jobId,
                   const std::string& node) {
  if (auto* e = entryOf(evac, vm)) {
    e->jobId = jobId;
    e->node = node;
  }
}

Status advanceEvacuation(const Context& ctx, store::Store& st, const Logger& log,
                         const types::Evacuation& stored) {
  const Time now = st.Now().UTC();
  auto vms = st.ListVMs(ctx);
  if (!vms) return Fail(std::move(vms).error().Wrap("list vms"));
  auto hosts = st.ListHosts(ctx);
  if (!hosts) return Fail(std::move(hosts).error().Wrap("list hosts"));

  EvacWorldBuild built = buildEvacWorld(*vms, *hosts, stored);
  built.world.jobs = evacJobOutcomes(ctx, st, stored.status, now);

  auto runHost = evacRunOnHost(ctx, st, stored);
  if (!runHost) return Fail(std::move(runHost).error());
  auto targets = evacTargetNodes(ctx, st, stored);
  if (!targets) return Fail(std::move(targets).error());

  // The decision works on a copy, so returning early below discards it whole and the next tick
  // decides again from the stored record.
  types::Evacuation evac = stored;
  const EvacDecision d = decideEvacuation(evac, built.world, now);

  // The operator may have cancelled or deleted it while the world was read:
  // then nothing is started and nothing is written.
  WASSIGN(auto fresh, reread(ctx, st, stored.meta.name));
  if (!fresh || types::EvacuationTerminal(fresh->status.phase)) return {};

  const std::string name = evac.meta.name;
  const std::string to = targetLabel(evac.spec);
  const size_t n = evac.status.vms.size();
  for (size_t i = 0; i < d.start.size(); ++i) {
    const std::string& vm = d.start[i];
    auto record = built.records.find(vm);
    if (record == built.records.end()) {
      // It left the source after it was found: nothing to move, and no
      // reason to stop the evacuation over it.
      if (auto* e = entryOf(evac, vm)) {
        e->state = std::string(VMState::Skipped);
        e->message = "no longer on " + sourceLabel(evac.spec) + ", so there is nothing to move";
        e->endedAt = now;
      }
      continue;
    }
    // Spreads the VMs started in one tick over the target nodes. With 3 nodes and 4 entries, the
    // first three starts take indexes 1, 2 and 0. For a target host the node stays empty.
    const std::string node =
        targets->empty() ? std::string() : (*targets)[(i + n) % targets->size()];
    auto move = enqueueEvacMove(ctx, st, *runHost, node, evac, record->second);
    if (!move) {
      // Only this entry fails and the loop goes on to the next VM. Whether the evacuation stops
      // over it is decided next tick, by continueOnFailure.
      failEvacVM(evac, vm, "the move could not be started: " + move.error().message(), now);
      log.Warn("evacuation: enqueue failed",
               {{"evacuation", name}, {"vm", vm}, {"err", move.error()}});
      continue;
    }
    // The node recorded is the destination the queued move reports, not the one proposed above.
    recordEvacJob(evac, vm, move->job.id, move->destination);
    log.Info("evacuation: moving",
             {{"evacuation", name}, {"vm", vm}, {"job", move->job.id}, {"to", to}});
  }

  for (const auto& entry : evac.status.vms) {
    // Entries moved in earlier ticks are visited again, so a rewrite that failed is retried while
    // the evacuation is unfinished. The loop stands before the early return below, as a retry may
    // be due in a tick that changed nothing else.
    if (entry.state != VMState::Moved) continue;
    if (auto s = settleEvacPlacement(ctx, st, evac, entry); !s) {
      log.Warn("evacuation: could not rewrite placement",
               {{"evacuation", name}, {"vm", entry.name}, {"err", s.error()}});
    }
  }

  if (!d.changed && d.start.empty()) return {};

  // A cancel that landed while the moves were queued keeps its phase and
  // message; the entries still record the moves, which run to their end.
  WASSIGN(fresh, reread(ctx, st, name));
  if (!fresh) return {};
  if (fresh->status.phase == types::EvacuationPhase::Cancelled) {
    // Only the entries are carried over. Without them the job IDs of moves queued in this tick
    // would be lost from the record.
    fresh->status.vms = std::move(evac.status.vms);
    return st.PutEvacuation(ctx, *fresh);
  }
  return st.PutEvacuation(ctx, evac);
}

void evacuationPass(const Context& ctx, store::Store& st, const Logger& log) {
  auto all = st.ListEvacuations(ctx);
  if (!all) {
    log.Warn("evacuation: list failed", {{"err", all.error()}});
    return;
  }
  for (const auto& evac : *all) {
    if (types::EvacuationTerminal(evac.status.phase)) continue;
    // A failure is logged and the pass goes on, so one evacuation with an unreadable cluster does
    // not hold up the others.
    if (auto s = advanceEvacuation(ctx, st, log, evac); !s) {
      log.Warn("evacuation: advance failed", {{"evacuation", evac.meta.name}, {"err", s.error()}});
    }
  }
}

void Evacuations(const Context& ctx, store::Store& st, const Logger& log, Duration interval) {
  // st and log are captured by reference and must outlive the loop.
  RunEvery(ctx, interval, kEvacuationPeriod, "evacuations", log,
           [&](const Context& c) { evacuationPass(c, st, log); });
}

}  // namespace wendrel::controllers
