// The runbook run's decision: given one stored run, a snapshot of the jobs
// and the member VMs, and the current instant, advance the current group
// and name the agent jobs to queue. Groups come up one after the other; a
// failed group or one over its time budget pauses the run for an operator;
// the end of a test tears the copies down.
//
// Every function here is pure: none reads a store, a clock or a log, and
// the same inputs always give the same result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "api/types/runbooks.h"
#include "base/time.h"

namespace wendrel::controllers {

// What the controller found out about one member VM this pass.
struct memberFacts {
  bool known = false;           // the VM has a desired record
  bool hasReplication = false;  // its spec has a replication section, enabled or not
  std::string replicaHost;      // the host holding its replica; "" when it cannot be told
  std::string currentHost;      // the host running it now; "" when it cannot be told
  std::string guestIP;          // the first usable IPv4 address it reports; "" when none
};

// The world one pass decides on: the run's jobs by ID, and the facts of
// every member VM by name.
struct RunbookWorld {
  std::map<std::string, types::Job> jobs;
  std::map<std::string, memberFacts> members;

  // The job of that ID, or null.
  const types::Job* job(const std::string& id) const;
  // The facts of the VM; all false and empty for one the world lacks.
  memberFacts member(const std::string& vm) const;
};

// What an action asks the controller to queue.
enum class rbActionKind {
  rbEnsureTestSwitch,  // "EnsureTestSwitch"
  rbFailover,          // "VMPlannedFailover", "VMFailover" or "VMTestFailover", by mode
  rbGuestSetIP,        // "GuestSetIP"
  rbHealthProbe,       // "VMHealthProbe"
  rbStopTestFailover,  // "VMStopTestFailover"
  rbRemoveTestSwitch,  // "RemoveTestSwitch": no member, no VM
};

// One agent job to queue, and the member whose jobId records it.
struct rbAction {
  rbActionKind kind = rbActionKind::rbFailover;
  int64_t group = -1;
  int64_t member = -1;
  std::string host;  // where the job runs
  std::string vm;    // the VM the job names (a test copy's name for a test probe)
  std::string addr;  // the probe address, probes only

  friend bool operator==(const rbAction&, const rbAction&) = default;
};

struct RunbookDecision {
  types::RunbookRun run;
  std::vector<rbAction> actions;  // in member order
};

// How a step's job ended, as far as the world tells.
struct jobOutcomeResult {
  bool done = false;
  bool ok = false;
  std::string message;
};

// One pass over the run at now (UTC): every time written is now.
RunbookDecision decideRunbook(const RunbookWorld& world, Time now, types::RunbookRun run);

// The pass of a run that is tearing its test copies down.
RunbookDecision decideTeardown(const RunbookWorld& world, Time now, types::RunbookRun run);

// One member of the current group (group gi, member mi of run), changed in
// place; the action to queue for it, if any. A member in a step whose job
// was never queued (a pause discarded it, or the queue failed) is asked
// again, state and message unchanged, so that a resumed run always moves.
std::optional<rbAction> decideMember(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                     size_t gi, size_t mi);
// The failover succeeded: re-address the guest, else start the gate.
std::optional<rbAction> afterBoot(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                  size_t gi, size_t mi);
// The member is up: wait for the group's gate, or finish without one.
std::optional<rbAction> startGate(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                  size_t gi, size_t mi);
// One step of a gating member: read the last probe, or ask for the next.
std::optional<rbAction> decideGate(const RunbookWorld& world, Time now, types::RunbookRun& run,
                                   size_t gi, size_t mi);
// "Failed" with message and no job; endedAt is left as it was.
void failMember(types::RunbookMemberRun& m, std::string message);

// The group's state and message from its members' states.
std::pair<std::string, std::string> summariseGroup(const types::RunbookGroupRun& g);
// "still waiting on vm2 is gating, vm3 is failingover", or "nothing
// outstanding" when every member is finished.
std::string outstanding(const types::RunbookGroupRun& g);
// The gate's texts while it is waited for and once it has passed on host.
std::string gateWaitingMessage(const types::HealthCheckConfig& gate);
std::string gatePassedMessage(std::string_view host, const types::HealthCheckConfig& gate);
// Closes a run that has no unfinished group left.
void finishRunbook(types::RunbookRun& run, Time now);
// How the job of that ID ended. An empty ID is not done; an ID the world
// lacks is done and failed, since the centre lost track of it.
jobOutcomeResult jobOutcome(const RunbookWorld& world, const std::string& id);

}  // namespace wendrel::controllers
