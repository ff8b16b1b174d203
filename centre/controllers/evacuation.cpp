/*
 * Turns an evacuation record and a snapshot of its source into the next record, the VMs to start
 * and the texts an operator reads. An entry goes from Pending to Skipped, or through Moving to
 * Moved or Failed. decideEvacuation settles ended jobs, adds newly found VMs and skips unmovable
 * ones before it counts, so the choice to stop, start or finish rests on this tick's facts. The
 * caller has to queue the returned names and record their job IDs, because a Moving entry without
 * one is not settled here.
 */
#include "centre/controllers/evacuation.h"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace wendrel::controllers {

namespace {

namespace Phase = types::EvacuationPhase;
namespace VMState = types::EvacuationVMState;

std::string describe(const types::EvacuationVM& vm) {
  return vm.message.empty() ? vm.name : vm.name + " (" + vm.message + ")";
}

// The closing message of a finished evacuation. The failed VMs of one that
// went on past failures are named, so that it never reads as a clean success.
std::string closingMessage(const types::Evacuation& e, const types::EvacuationCounts& c) {
  const std::string source = sourceLabel(e.spec);
  const std::string target = targetLabel(e.spec);
  if (c.failed == 0) return doneEvacMessage(c.moved, c.skipped, source, target);
  // With no VM moved or skipped, doneEvacMessage would say that no VMs were found, which is untrue
  // after failures. Two failures give "nothing was moved from A to B; 2 could not be moved: vm1
  // (reason), vm2".
  std::string out = c.moved == 0 && c.skipped == 0
                        ? fmt::format("nothing was moved from {} to {}", source, target)
                        : doneEvacMessage(c.moved, c.skipped, source, target);
  out += fmt::format("; {} could not be moved: ", c.failed);
  bool first = true;
  for (const auto& vm : e.status.vms) {
    if (vm.state != VMState::Failed) continue;
    if (!first) out += ", ";
    out += describe(vm);
    first = false;
  }
  return out;
}

}  // namespace

std::string sourceLabel(const types::EvacuationSpec& s) {
  return s.sourceCluster.empty() ? s.sourceHost : s.sourceCluster;
}

std::string targetLabel(const types::EvacuationSpec& s) {
  return s.targetCluster.empty() ? s.targetHost : s.targetCluster;
}

std::string firstFailure(const types::EvacuationStatus& s) {
  for (const auto& vm : s.vms) {
    if (vm.state == VMState::Failed) return describe(vm);
  }
  return "a VM";
}

std::string doneEvacMessage(int64_t moved, int64_t skipped, std::string_view source,
                            std::string_view target) {
  if (moved > 0 && skipped == 0) {
    return fmt::format("moved {} VM(s) from {} to {}", moved, source, target);
  }
  if (moved > 0) {
    return fmt::format(
        "moved {} VM(s) from {} to {}. {} could not be live migrated and are still on {}", moved,
        source, target, skipped, source);
  }
  if (skipped > 0) {
    return fmt::format(
        "nothing was moved: {} VM(s) on {} cannot be live migrated and are still there", skipped,
        source);
  }
  return fmt::format(
      "no VMs were found on {} to move. That is what Wendrel could see — confirm the source is "
      "actually empty before decommissioning anything",
      source);
}

EvacDecision decideEvacuation(types::Evacuation& e, const EvacWorld& world, Time now) {
  auto& st = e.status;
  if (types::EvacuationTerminal(st.phase)) return {};
  bool changed = false;

  // An empty phase counts as Pending. The start time set here later bounds which jobs
  // evacJobWindowStart accepts.
  if (st.phase.empty() || st.phase == Phase::Pending) {
    st.phase = std::string(Phase::Moving);
    st.startedAt = now;
    changed = true;
  }

  for (auto& vm : st.vms) {
    if (vm.state != VMState::Moving || vm.jobId.empty()) continue;
    auto it = world.jobs.find(vm.jobId);
    // A job missing from the map says nothing about its outcome, so the entry stays Moving and is
    // looked at again next tick.
    if (it == world.jobs.end() || !it->second.done) continue;
    vm.endedAt = now;
    if (it->second.ok) {
      vm.state = std::string(VMState::Moved);
      vm.message.clear();
    } else {
      vm.state = std::string(VMState::Failed);
      vm.message = it->second.msg;
    }
    changed = true;
  }

  std::set<std::string_view> known;
  for (const auto& vm : st.vms) known.insert(vm.name);
  // New names are gathered first because known holds views into the names in st.vms, and growing
  // that vector inside the search could leave them dangling. The insert also drops a candidate
  // listed twice.
  std::vector<std::string> fresh;
  for (const auto& name : world.candidates) {
    if (known.insert(name).second) fresh.push_back(name);
  }
  for (auto& name : fresh) {
    st.vms.push_back({.name = std::move(name), .state = std::string(VMState::Pending)});
    changed = true;
  }

  for (auto& vm : st.vms) {
    // A move already under way is left to its job, even if the VM has become unmovable since.
    if (vm.state != VMState::Pending) continue;
    auto why = world.unmovable.find(vm.name);
    if (why == world.unmovable.end()) continue;
    vm.state = std::string(VMState::Skipped);
    vm.message = why->second;
    vm.endedAt = now;
    changed = true;
  }

  const types::EvacuationCounts c = types::Counts(st);
  const std::string source = sourceLabel(e.spec);

  if (c.failed > 0 && !e.spec.continueOnFailure) {
    // Running moves are waited for before the phase turns Failed, since a terminal evacuation
    // returns at the top and would no longer settle them.
    if (c.moving > 0) {
      st.message = fmt::format(
          "{} could not be moved, so nothing further is being started; {} move(s) still "
          "finishing",
          firstFailure(st), c.moving);
      return {{}, true};
    }
    st.phase = std::string(Phase::Failed);
    st.finishedAt = now;
    st.message = fmt::format(
        "stopped after {} could not be moved. {} moved, {} still on {}. The first failure is "
        "usually about the two hosts rather than the one VM — check it, then start another "
        "evacuation to pick up the rest",
        firstFailure(st), c.moved, c.other + c.failed, source);
    return {{}, true};
  }

  if (c.other > 0 || c.moving > 0) {
    // A limit of zero or less acts as 1. With a limit of 3, one move running and four VMs pending,
    // the loop starts two.
    const int64_t limit = e.spec.concurrency > 0 ? e.spec.concurrency : 1;
    int64_t moving = c.moving;
    std::vector<std::string> start;
    for (auto& vm : st.vms) {
      if (moving >= limit) break;
      if (vm.state != VMState::Pending) continue;
      vm.state = std::string(VMState::Moving);
      vm.startedAt = now;
      start.push_back(vm.name);
      ++moving;
    }
    if (!start.empty() || changed) {
      st.message = fmt::format("moving {} to {} — {} of {} done", source, targetLabel(e.spec),
                               c.moved + c.skipped, st.vms.size());
    }
    // Worked out before the return, because braces evaluate left to right and start.empty() would
    // otherwise read a vector already moved from.
    const bool write = changed || !start.empty();
    return {std::move(start), write};
  }

  // An evacuation with no entries also ends here, on its first tick, with the "no VMs were found"
  // text.
  st.phase = std::string(Phase::Done);
  st.finishedAt = now;
  st.message = closingMessage(e, c);
  return {{}, true};
}

}  // namespace wendrel::controllers
