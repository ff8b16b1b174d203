// What the runbook routes decide besides the handlers: the structural rules
// a runbook keeps, what stops a run against the fleet as it stands, the
// one-line summary of a dry run, and the groups a new run starts from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types/runbooks.h"
#include "base/context.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::rest {

// The first structural problem of the runbook, groups numbered from 1; empty
// text when there is none.
std::string validateRunbookShape(const types::RunbookSpec& spec);

// Every problem that stops a run of the runbook in mode now, in the order
// an operator fixes them; none when it can run. A Test run without an
// isolated network gives only that one.
std::vector<std::string> validateRunAgainstFleet(const Context& ctx, store::Store& st,
                                                 std::string_view mode, const types::Runbook& rb);

// "planned failover of 1 VMs across 1 groups (0 gated) onto 1 hosts — ...".
std::string dryRunSummary(const Context& ctx, store::Store& st, std::string_view mode,
                          const types::Runbook& rb);

// The run's groups: each group and member as the runbook writes it, every
// state "Pending" and nothing else set.
std::vector<types::RunbookGroupRun> planRunbookGroups(const types::Runbook& rb);

}  // namespace wendrel::rest
