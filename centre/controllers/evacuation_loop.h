// The evacuation controller: the background task that drives every
// unfinished evacuation. Each tick it works out which VMs are on the source
// and where each really runs, learns how the moves it started ended, lets
// decideEvacuation choose, queues the moves that are due, rewrites the
// desired records of moved VMs and writes the evacuation back. It keeps
// nothing between ticks; after a restart it resumes from the stored records
// and the job queue.
//
// The world of a tick is built by pure functions (buildEvacWorld and the
// source predicates), so the choices test without a store; the store reads
// and writes stay in advanceEvacuation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/types/operations.h"
#include "api/types/vm.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/controllers/evacuation.h"
#include "centre/store/store.h"

namespace wendrel::controllers {

// The period of the loop when it is given none.
inline constexpr Duration kEvacuationPeriod = std::chrono::seconds(15);

// How far back the move jobs of an evacuation are looked for: never before
// this long ago, and always a minute before the evacuation started.
inline constexpr Duration kEvacJobHorizon = std::chrono::hours(36);
inline constexpr Duration kEvacJobSlack = std::chrono::seconds(60);

// Why a VM exposing virtualisation extensions is never started.
inline constexpr std::string_view kCannotLiveMigrate =
    "nested virtualisation is on, and Hyper-V cannot live migrate a VM exposing virtualisation "
    "extensions. Stop it and move it cold, or turn nested virtualisation off first";

// What buildEvacWorld found: the world decideEvacuation reads (without the
// job outcomes) and, by name, the record each candidate's move is queued
// from. A VM only a host reports has a record holding just its name and
// placement hostName; a reported VM's placement hostName is the host that
// reports it, so its move runs where it is.
struct EvacWorldBuild {
  EvacWorld world;
  std::map<std::string, types::VM> records;
};

// Advances every evacuation not "Done", "Failed" or "Cancelled" once per
// interval (zero or less means 15 s), the first pass one interval after the
// start, until ctx ends. Failures are logged at WARN and the loop goes on.
void Evacuations(const Context& ctx, store::Store& st, const Logger& log, Duration interval);

// One pass of the loop: lists the evacuations and advances the unfinished.
void evacuationPass(const Context& ctx, store::Store& st, const Logger& log);

// One tick of one evacuation, on the store's clock. A failed read of the
// VMs, the hosts or the source or target cluster returns before anything
// is written. An operator's cancel (or delete) that lands during the tick
// stands: nothing is queued once it is seen, and a cancel seen only at the
// write keeps its phase and message while the tick's VM entries, with the
// moves just queued, are recorded.
Status advanceEvacuation(const Context& ctx, store::Store& st, const Logger& log,
                         const types::Evacuation& evac);

// The candidates, their records and the unmovable reasons, from the VM
// list and the host list (steps one to four of the world; the job outcomes
// are read by evacJobOutcomes).
EvacWorldBuild buildEvacWorld(const std::vector<types::VM>& vms,
                              const std::vector<store::HostView>& hosts,
                              const types::Evacuation& evac);

// Whether any entry is "Moving" with a job to look for.
bool evacAwaitsJobs(const types::EvacuationStatus& s);

// The earliest update time a move job of the evacuation may carry to count:
// startedAt, or now less 36 h when unset or earlier, less a minute.
Time evacJobWindowStart(const types::EvacuationStatus& s, Time now);

// How the jobs of the "Moving" entries ended, by job ID: each job looked up
// by its ID and counted only when updated at or after the window's start.
// A failed read gives no outcomes at all this tick.
std::map<std::string, evacJob> evacJobOutcomes(const Context& ctx, store::Store& st,
                                               const types::EvacuationStatus& s, Time now);

// Is the VM placed on the source (its placement cluster or host, ignoring
// letter case)?
bool onEvacSource(const types::VM& vm, const types::EvacuationSpec& spec);

// Is the host (one of) the source: the source host by name, or a host whose
// desired record declares it a member of the source cluster, ignoring case.
bool hostIsEvacSource(const store::HostView& host, const types::EvacuationSpec& spec);

// The host that runs the moves of VMs the world gives no host for: the
// source cluster's first member, or empty text for a source host.
Result<std::string> evacRunOnHost(const Context& ctx, store::Store& st,
                                  const types::Evacuation& evac);

// The target cluster's members in order, or none for a target host.
Result<std::vector<std::string>> evacTargetNodes(const Context& ctx, store::Store& st,
                                                 const types::Evacuation& evac);

// The entry of that exact name becomes "Failed" with message and endedAt.
void failEvacVM(types::Evacuation& evac, const std::string& vm, const std::string& message,
                Time now);

// The entry of that exact name records its move job and destination host.
void recordEvacJob(types::Evacuation& evac, const std::string& vm, const std::string& jobId,
                   const std::string& node);

}  // namespace wendrel::controllers
