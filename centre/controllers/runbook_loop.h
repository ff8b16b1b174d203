// The runbook controller: the background task that drives every runbook run
// from "Pending" to its end. Each pass of a run observes the jobs and the
// member VMs, lets decideRunbook choose, queues the agent jobs it names,
// records their IDs in the run and writes the run back whole. It keeps
// nothing between passes; after a restart each run resumes where its
// stored record stands.
#pragma once

#include <string>
#include <utility>

#include "api/types/objects.h"
#include "api/types/scrub.h"
#include "api/types/runbooks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/controllers/runbook.h"
#include "centre/store/store.h"

namespace wendrel::controllers {

// The period of the loop when it is given none.
inline constexpr Duration kRunbookPeriod = std::chrono::seconds(5);

// Advances every "Pending", "Running" or "TearingDown" run once per
// interval (zero or less means 5 s), the first pass one interval after the
// start, until ctx ends. Failures are logged at WARN and the loop goes on.
void Runbooks(const Context& ctx, store::Store& st, const Logger& log, Duration interval);

// One pass of the loop: lists the runs and advances the active ones.
void runbookPass(const Context& ctx, store::Store& st, const Logger& log);

// One pass of one run on the store's clock. A failed observation returns
// before anything is queued or written. An operator's halt, end of test or
// delete that lands during the pass stands: once it is seen nothing more is
// queued, and at the write only the pass's member progress (with the jobs
// just queued) is kept, in the record as the operator left it; a deleted
// run is never written back.
Status advanceRunbook(const Context& ctx, store::Store& st, const Logger& log,
                      const types::RunbookRun& run);

// The jobs of the run's members by ID (each looked up by its ID, and kept
// only when updated at or after the run's startedAt, else its updatedAt)
// and the facts of every member VM, each VM read once.
Result<RunbookWorld> observeRunbook(const Context& ctx, store::Store& st,
                                    const types::RunbookRun& run);

// The address a probe of the VM goes to: the first of its reported
// addresses (comma-separated) that has a "." and is not link-local
// (169.254.*); "" when there is none.
std::string firstGuestIP(const types::VM& vm);

// Queues the job of one action and records its ID on the member of run it
// names. Problems of the member (its VM gone, no host, no credential) fail
// that member and are no error; a refused queue is.
Status performRunbook(const Context& ctx, store::Store& st, const Logger& log,
                      types::RunbookRun& run, const rbAction& action);

// Adds the member's switch and, with a distributed port, the port and its
// VLAN ("0" when unset) to params.
void applyMemberNetwork(types::JobParams& params, const types::RunbookMemberRun& m);

// The user name and password of the stored guest credential.
Result<std::pair<std::string, std::string>> guestCreds(const Context& ctx, store::Store& st,
                                                       const std::string& secret);

}  // namespace wendrel::controllers
