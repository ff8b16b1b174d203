// Runbooks over REST: operators keep disaster-recovery runbooks, check a
// run against the fleet as it stands, start it, and halt, resume or end
// the test of its runs. The runbook controller does the work; these routes
// write the records it reads.
#include "centre/rest/runbooks.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/failover/failover.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

namespace RunState = types::RunbookRunState;
namespace MemberState = types::RunbookMemberState;

// 1 << 20 is 1,048,576, the limit handlePutRunbook gives to readBody; a body here is a whole
// runbook with its groups and members.
constexpr size_t kRunbookBodyLimit = 1 << 20;
// 64 << 10 is 65,536, smaller because a start request carries just a mode and a flag.
constexpr size_t kStartBodyLimit = 64 << 10;

struct startRunbookBody {
  std::string mode;
  // False unless asked for, so a request that leaves it out starts a real run.
  bool dryRun = false;
};
WENDREL_JSON(startRunbookBody, F("mode", &R::mode), F("dryRun", &R::dryRun))

// The answer of a dry run that passed.
struct dryRunReply {
  // Not set to false in these handlers: a dry run that finds problems is answered with a
  // fleetRefusal and 409 instead.
  bool ok = true;
  std::string mode;
  std::string message;
  std::optional<std::vector<std::string>> problems;  // set, so [] and never null
};
WENDREL_JSON(dryRunReply, F("ok", &R::ok), F("mode", &R::mode), F("message", &R::message),
             F("problems", &R::problems))

// The refusal of a run the fleet cannot take now.
struct fleetRefusal {
  std::string error;
  // Holds at least one entry when sent, since the refusal is written only for a non-empty list.
  std::optional<std::vector<std::string>> problems;
};
WENDREL_JSON(fleetRefusal, F("error", &R::error), F("problems", &R::problems))

bool isGateProbed(std::string_view kind) {
  // The gate kinds that are checked from outside the VM over the network. They cannot pass for
  // copies on a private test network, which is why validateRunAgainstFleet singles them out.
  return kind == types::HealthCheckKind::TCP || kind == types::HealthCheckKind::ICMP;
}

// The first run of the runbook that still holds something: one in progress,
// or a test whose copies still run. Names compare ignoring letter case.
const types::RunbookRun* liveRunOf(const std::vector<types::RunbookRun>& runs,
                                   const std::string& name) {
  // A halted test is Cancelled but keeps testActive, so it still counts as live. The result points
  // into runs and is valid only while that vector is alive and unchanged; callers ask Active again
  // to tell the two cases apart and word their refusal.
  for (const auto& run : runs) {
    if (EqualFold(run.runbookName, name) && (types::Active(run) || run.testActive)) return &run;
  }
  return nullptr;
}

// The run of the path's ID; nullopt once the reply (404, or 500) is written.
std::optional<types::RunbookRun> runOrReply(Server& s, http::ResponseWriter& w, http::Request& r) {
  // The result has two layers: an error when the store failed, and an empty optional when there is
  // no such run.
  auto got = s.store->GetRunbookRun(r.context(), r.pathValue("id"));
  if (!got) {
    s.serverError(w, "get runbook run", got.error());
    return std::nullopt;
  }
  if (!*got) writeError(w, 404, "run not found");
  // After the 404 this hands on the empty optional, so a caller only has to return when it gets
  // nothing and must not write a second reply.
  return std::move(*got);
}

}  // namespace

// Checks what can be judged from the spec alone, without the store, and returns the first fault as
// text for the operator, or "" when there is none. handlePutRunbook turns a fault into a 400, and
// handleStartRunbook runs the same check on the stored runbook and answers 409.
std::string validateRunbookShape(const types::RunbookSpec& spec) {
  if (spec.groups.empty()) return "a runbook needs at least one group";
  std::map<std::string, std::string> firstGroup;  // lower-cased VM name -> group
  for (size_t i = 0; i < spec.groups.size(); ++i) {
    const auto& g = spec.groups[i];
    // Comes before the other group checks because their messages identify the group by its name;
    // here only the position is available, counted from 1.
    if (g.name.empty()) {
      return fmt::format(
          "group {} has no name — the name is what an operator reads while the "
          "run is walking it",
          i + 1);
    }
    const std::string group = GoQuote(g.name);
    if (g.members.empty()) return group + " has no VMs in it";
    if (auto [ok, why] = types::Valid(g.gate); !ok) return group + ": " + why;
    for (const auto& m : g.members) {
      if (TrimSpace(m.vmName).empty()) return group + " has a member with no VM name";
      // try_emplace keeps an existing entry, so at->second remains the group where the VM was
      // first seen. With "DB1" in group "core" and "db1" in "apps", both give the key "db1" and
      // the second is refused, naming both groups. A repeat within one group is caught the same
      // way.
      auto [at, fresh] = firstGroup.try_emplace(ToLower(m.vmName), g.name);
      if (!fresh) {
        return m.vmName + " appears in both " + GoQuote(at->second) + " and " + group +
               "; a VM can only be failed over once";
      }
      // Re-addressing is optional, and what follows concerns only members that ask for it. A new
      // check meant for each member has to go above this line.
      if (!m.guestNetwork || m.guestNetwork->address.empty()) continue;
      const std::string& addr = m.guestNetwork->address;
      if (addr.find('/') == std::string::npos) {
        return m.vmName + ": the guest address " + GoQuote(addr) + " needs a prefix length, e.g. " +
               addr + "/24";
      }
      // Only asks that a credential is named. Whether the secret exists is looked up when a run
      // starts, because it can be removed after the runbook was saved.
      if (m.guestNetwork->credentialSecret.empty()) {
        return m.vmName +
               ": re-addressing the guest needs a credential for it — Wendrel sets the address "
               "inside the guest over PowerShell Direct, which needs to log in";
      }
    }
  }
  // Leaving the isolation out altogether is allowed here, since planned and unplanned runs do
  // without it. A test run is refused later by validateRunAgainstFleet.
  if (spec.testIsolation && TrimSpace(spec.testIsolation->switchName).empty()) {
    return "the test isolation needs a switch name";
  }
  return "";
}

// Compares the runbook with the store as it is now and changes nothing. Problems are gathered
// across all groups and members so that the operator sees them in one answer; an empty result
// means the run may start.
std::vector<std::string> validateRunAgainstFleet(const Context& ctx, store::Store& st,
                                                 std::string_view mode, const types::Runbook& rb) {
  std::vector<std::string> problems;
  const bool test = mode == types::RunbookMode::Test;
  const bool planned = mode == types::RunbookMode::Planned;
  const auto& iso = rb.spec.testIsolation;
  // Returns at once with this single problem. It also guarantees that a test run has an isolation
  // by the time *iso is read below.
  if (test && (!iso || TrimSpace(iso->switchName).empty())) {
    return {
        "this runbook has no isolated network declared, and a test failover will not boot "
        "copies onto the production one. Add a test network to the runbook first."};
  }
  // Adds one problem for each group with a TCP or ICMP gate. The test flag comes first, so *iso is
  // not read for other modes, where it may be unset.
  if (test && !types::Reachable(*iso)) {
    for (const auto& g : rb.spec.groups) {
      if (!isGateProbed(g.gate.kind)) continue;
      problems.push_back(
          GoQuote(g.name) + " uses a " + g.gate.kind + " gate, but the test network " +
          GoQuote(iso->switchName) +
          " is private — nothing outside it can reach the copies, so that gate can never pass. "
          "Use a heartbeat or script gate for tests, or make the test network internal so the "
          "host can probe it.");
    }
  }
  for (const auto& g : rb.spec.groups) {
    for (const auto& m : g.members) {
      const std::string in = m.vmName + " (in " + g.name + ")";
      auto got = st.GetVM(ctx, m.vmName);
      // A failed read becomes a problem of that one VM, and the remaining members are still
      // checked.
      if (!got) {
        problems.push_back(m.vmName +
                           ": could not be read from the store: " + got.error().message());
        continue;
      }
      if (!*got) {
        problems.push_back(in +
                           " no longer exists — it was removed after this runbook was "
                           "written");
        continue;
      }
      const types::VM& vm = **got;
      // Must skip the rest of the member, as the checks below read through vm.spec.replication.
      if (!vm.spec.replication) {
        problems.push_back(in +
                           " has no replication configured, so there is no replica to fail "
                           "over to");
        continue;
      }
      // An empty host name means it could not be worked out. The replica's host is needed in each
      // mode, so this is not tied to planned runs.
      if (failover::ReplicaExecHost(ctx, st, vm).empty()) {
        problems.push_back(in +
                           ": cannot work out which host holds its replica — check its "
                           "replication target");
      }
      // Only a planned failover stops the VM at its present host first. An unplanned one has to
      // work with the primary site gone, so a missing host does not hold it back.
      if (planned && failover::ExecHost(ctx, st, vm).empty()) {
        problems.push_back(in +
                           ": a planned failover has to stop the VM where it runs now, and the "
                           "centre cannot tell where that is — use an unplanned failover if the "
                           "primary site is gone");
      }
      // Test and unplanned runs are let through with replication disabled; only the planned one
      // wants a final delta.
      if (planned && !vm.spec.replication->enabled) {
        problems.push_back(in +
                           " has replication disabled, so a planned failover has nothing "
                           "to flush a final delta into");
      }
      if (m.guestNetwork && !m.guestNetwork->credentialSecret.empty()) {
        const std::string& secret = m.guestNetwork->credentialSecret;
        auto cred = st.GetSecret(ctx, secret);
        // A secret that cannot be read and one that is absent give the same message.
        if (!cred || !*cred) {
          problems.push_back(in + ": the credential " + secret +
                             " it needs to re-address the guest no longer exists");
        }
      }
    }
  }
  return problems;
}

// Words the success message of a dry run. Groups of 2 and 3 VMs in Test mode, one of them gated
// and all replicas on one host, give "test failover of 5 VMs across 2 groups (1 gated) onto 1
// hosts", then the closing remark. Hosts are kept in a set, so each is counted once however many
// VMs it receives.
std::string dryRunSummary(const Context& ctx, store::Store& st, std::string_view mode,
                          const types::Runbook& rb) {
  size_t members = 0;
  size_t gated = 0;
  std::set<std::string> hosts;
  for (const auto& g : rb.spec.groups) {
    members += g.members.size();
    if (!g.gate.kind.empty()) ++gated;
    for (const auto& m : g.members) {
      auto got = st.GetVM(ctx, m.vmName);
      // The VMs are read again here and may have changed since the check. One that is gone adds no
      // host but stays in the member count.
      if (!got || !*got) continue;
      if (std::string h = failover::ReplicaExecHost(ctx, st, **got); !h.empty()) hosts.insert(h);
    }
  }
  return fmt::format(
      "{} failover of {} VMs across {} groups ({} gated) onto {} hosts — checked against the "
      "fleet as it is now",
      ToLower(mode), members, rb.spec.groups.size(), gated, hosts.size());
}

// Writes the runbook's settings into the run's own record, groups and members in the same order
// and each Pending. Saving the runbook again replaces the runbook record alone, so a run already
// recorded keeps the plan it was started with.
std::vector<types::RunbookGroupRun> planRunbookGroups(const types::Runbook& rb) {
  std::vector<types::RunbookGroupRun> groups;
  groups.reserve(rb.spec.groups.size());
  for (const auto& g : rb.spec.groups) {
    types::RunbookGroupRun run;
    run.name = g.name;
    run.state = std::string(types::RunbookGroupState::Pending);
    run.gate = g.gate;
    run.timeoutSeconds = g.timeoutSeconds;
    run.continueOnMemberFailure = g.continueOnMemberFailure;
    for (const auto& m : g.members) {
      run.members.push_back(types::RunbookMemberRun{
          .vmName = m.vmName,
          .state = std::string(MemberState::Pending),
          .network = m.network,
          .dvport = m.dvport,
          .vlanId = m.vlanId,
          .recoveryPoint = m.recoveryPoint,
          .guestNetwork = m.guestNetwork,
      });
    }
    groups.push_back(std::move(run));
  }
  return groups;
}

void Server::handleListRunbooks(http::ResponseWriter& w, http::Request& r) {
  auto all = store->ListRunbooks(r.context());
  if (!all) {
    serverError(w, "list runbooks", all.error());
    return;
  }
  // Wrapped in a set optional so that an empty list is written as [] and not null, as with the
  // problems of a dry run.
  writeJSON(w, 200, std::optional<std::vector<types::Runbook>>(std::move(*all)));
}

void Server::handleGetRunbook(http::ResponseWriter& w, http::Request& r) {
  auto got = store->GetRunbook(r.context(), r.pathValue("name"));
  if (!got) {
    serverError(w, "get runbook", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "runbook not found");
    return;
  }
  writeJSON(w, 200, **got);
}

void Server::handlePutRunbook(http::ResponseWriter& w, http::Request& r) {
  const std::string name(TrimSpace(r.pathValue("name")));
  auto body = r.readBody(kRunbookBodyLimit);
  if (!body) {
    writeError(w, 400, "invalid body: " + body.error().message());
    return;
  }
  types::Runbook rb;
  if (auto dec = json::Decode(*body, rb); !dec) {
    writeError(w, 400, "invalid body: " + dec.error().message());
    return;
  }
  if (name.empty()) {
    writeError(w, 400, "a runbook needs a name");
    return;
  }
  // The name in the path decides; one given in the body is overwritten.
  rb.meta.name = name;
  if (std::string why = validateRunbookShape(rb.spec); !why.empty()) {
    writeError(w, 400, why);
    return;
  }
  if (auto put = store->PutRunbook(r.context(), rb); !put) {
    serverError(w, "put runbook", put.error());
    return;
  }
  // Placed after the write, so the audit log has no entry for a save that failed.
  audit(r, name, "PutRunbook", "saved runbook " + name, {{"runbook", name}});
  writeJSON(w, 200, rb);
}

void Server::handleDeleteRunbook(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  // No start of this runbook may write a run while it is being deleted.
  std::lock_guard lock(runbookStarts.For(ToLower(name)));
  // Read under the lock, so the list stays complete with regard to new starts while it serves both
  // the check for a live run and the deletion further down.
  auto runs = store->ListRunbookRuns(ctx);
  if (!runs) {
    serverError(w, "list runbook runs", runs.error());
    return;
  }
  // The runs are the only record of failovers and test copies still under
  // way: deleting them while they run would leave nothing watching.
  if (const types::RunbookRun* live = liveRunOf(*runs, name)) {
    // The two cases need different action from the operator: a run in progress is halted, a
    // finished or halted test is ended.
    if (types::Active(*live)) {
      writeError(w, 409,
                 "a run of " + name + " is still in progress (started " +
                     live->startedAt.FormatSeconds() + "); halt it before deleting the runbook");
    } else {
      writeError(w, 409,
                 "the copies from a test of " + name +
                     " are still running; end that test before deleting the runbook");
    }
    return;
  }
  // The runbook goes first. If that fails, its runs are all still there and nothing has been lost.
  if (auto del = store->DeleteRunbook(ctx, name); !del) {
    serverError(w, "delete runbook", del.error());
    return;
  }
  int64_t deleted = 0;
  for (const auto& run : *runs) {
    // A run that cannot be deleted is left out of the count and does not fail the request; the
    // audit entry gives the number that really went. Names are compared ignoring case, in line
    // with the lower-cased lock key.
    if (EqualFold(run.runbookName, name) && store->DeleteRunbookRun(ctx, run.id)) ++deleted;
  }
  audit(r, name, "DeleteRunbook",
        "deleted runbook " + name + " and " + std::to_string(deleted) + " run(s) of it",
        {{"runbook", name}});
  w.writeHeader(204);
}

// Only records the run as Pending; carrying it out is the controller's part. Body and mode are
// checked before the lock is taken. Under it come the runbook, its shape, a live run and the
// fleet, and a dry run passes the same checks as a real one, so it too is refused while another
// run is live.
void Server::handleStartRunbook(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  auto body = r.readBody(kStartBodyLimit);
  if (!body) {
    writeError(w, 400, "invalid body: " + body.error().message());
    return;
  }
  startRunbookBody req;
  // No body at all is an empty request, which names no mode.
  if (json::Reader(*body, {}).Peek() != json::Reader::Token::End) {
    if (auto dec = json::Decode(*body, req); !dec) {
      writeError(w, 400, "invalid body: " + dec.error().message());
      return;
    }
  }
  if (!types::ValidRunbookMode(req.mode)) {
    writeError(w, 400, "mode must be Test, Planned or Unplanned");
    return;
  }

  const Context& ctx = r.context();
  // Held from the check for a run in progress to the write of the new one,
  // so that two starts of one runbook cannot both pass the check.
  std::lock_guard lock(runbookStarts.For(ToLower(name)));
  auto got = store->GetRunbook(ctx, name);
  if (!got) {
    serverError(w, "get runbook", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "runbook not found");
    return;
  }
  const types::Runbook& rb = **got;
  // The request itself is fine at this point and the stored runbook is what fails, hence 409 where
  // saving it would give 400.
  if (std::string why = validateRunbookShape(rb.spec); !why.empty()) {
    writeError(w, 409, why);
    return;
  }
  auto runs = store->ListRunbookRuns(ctx);
  if (!runs) {
    serverError(w, "list runbook runs", runs.error());
    return;
  }
  if (const types::RunbookRun* live = liveRunOf(*runs, name)) {
    if (types::Active(*live)) {
      writeError(w, 409,
                 "a run of " + name + " is already in progress (started " +
                     live->startedAt.FormatSeconds() + "); halt it before starting another");
    } else {
      writeError(w, 409,
                 "the copies from an earlier test of " + name +
                     " are still running; end that test before starting another run");
    }
    return;
  }
  if (auto problems = validateRunAgainstFleet(ctx, *store, req.mode, rb); !problems.empty()) {
    writeJSON(w, 409,
              fleetRefusal{.error = "this runbook cannot run as it stands",
                           .problems = std::move(problems)});
    return;
  }
  // Ends before an ID is made or anything is written, so a dry run leaves neither a run record nor
  // an audit entry.
  if (req.dryRun) {
    writeJSON(w, 200,
              dryRunReply{.mode = req.mode,
                          .message = dryRunSummary(ctx, *store, req.mode, rb),
                          .problems = std::vector<std::string>{}});
    return;
  }

  auto id = NewID();
  if (!id) {
    serverError(w, "new run id", id.error());
    return;
  }
  types::RunbookRun run;
  run.id = std::move(*id);
  // Spelt as in the request path, which may differ in case from the stored runbook; lookups of a
  // runbook's runs therefore use EqualFold.
  run.runbookName = name;
  run.mode = req.mode;
  run.state = std::string(RunState::Pending);
  run.message = "waiting to start";
  run.groups = planRunbookGroups(rb);
  run.testIsolation = rb.spec.testIsolation;
  // Set from the start, before any copy exists, and left alone by a halt. A test therefore blocks
  // other starts and the deletion of its runbook even once it is no longer active.
  run.testActive = req.mode == types::RunbookMode::Test;
  run.createdBy = jobActor(r);
  run.startedAt = store->Now().UTC();
  if (auto put = store->PutRunbookRun(ctx, run); !put) {
    serverError(w, "put runbook run", put.error());
    return;
  }
  audit(r, name, "RunbookStart", ToLower(req.mode) + " failover of " + name + " started",
        {{"runbook", name}, {"run", run.id}, {"mode", req.mode}});
  writeJSON(w, 200, run);
}

void Server::handleListRunbookRuns(http::ResponseWriter& w, http::Request& r) {
  auto runs = store->ListRunbookRuns(r.context());
  if (!runs) {
    serverError(w, "list runbook runs", runs.error());
    return;
  }
  writeJSON(w, 200, std::optional<std::vector<types::RunbookRun>>(std::move(*runs)));
}

void Server::handleGetRunbookRun(http::ResponseWriter& w, http::Request& r) {
  // Empty means runOrReply has already answered.
  if (auto run = runOrReply(*this, w, r)) writeJSON(w, 200, *run);
}

// Marks the run Cancelled and tells the operator what is left behind. Groups and members keep the
// states they had, so the record shows how far the run got.
void Server::handleHaltRunbookRun(http::ResponseWriter& w, http::Request& r) {
  auto got = runOrReply(*this, w, r);
  if (!got) return;
  types::RunbookRun run = std::move(*got);
  if (types::Terminal(run)) {
    writeError(w, 409, "this run has already finished (" + run.state + ")");
    return;
  }
  int64_t over = 0;
  std::vector<std::string> underway;
  for (const auto& g : run.groups) {
    for (const auto& m : g.members) {
      // Gating and Addressing follow the failover itself, so those VMs count as already over. With
      // members Done, Gating, FailingOver and Pending, over is 2, the third is named as underway
      // and the last is not mentioned.
      if (m.state == MemberState::Done || m.state == MemberState::Gating ||
          m.state == MemberState::Addressing) {
        ++over;
      } else if (m.state == MemberState::FailingOver) {
        // Neither over nor untouched: how it ends is not known yet, so the VM is named for the
        // operator to check.
        underway.push_back(m.vmName);
      }
    }
  }
  const Time now = store->Now().UTC();
  run.state = std::string(RunState::Cancelled);
  run.endedAt = now;
  run.updatedAt = now;
  // Halting undoes nothing and stops no job already queued, so the message
  // says what is left at the target.
  run.message = over == 0 ? std::string("halted")
                          : fmt::format(
                                "halted with {} VMs already failed over — they are still "
                                "running at the target and have NOT been moved back",
                                over);
  if (!underway.empty()) {
    std::string names;
    for (const auto& n : underway) names += (names.empty() ? "" : ", ") + n;
    const bool one = underway.size() == 1;
    run.message += "; " + names + (one ? " was" : " were") +
                   " already underway when this was halted and may have come up at the target "
                   "— check " +
                   (one ? "it" : "them") + " before assuming otherwise";
  }
  // testActive stays true, so the halted test still has to be ended before the runbook can run
  // again or be deleted.
  if (run.testActive) {
    run.message += "; the test copies are still running, end the test to remove them";
  }
  if (auto put = store->PutRunbookRun(r.context(), run); !put) {
    serverError(w, "put runbook run", put.error());
    return;
  }
  audit(r, run.runbookName, "RunbookHalt", run.message, {{"run", run.id}});
  writeJSON(w, 200, run);
}

void Server::handleResumeRunbookRun(http::ResponseWriter& w, http::Request& r) {
  auto got = runOrReply(*this, w, r);
  if (!got) return;
  types::RunbookRun run = std::move(*got);
  // Only Paused will do: setting another state to Running could revive a finished run or overtake
  // a test that is being torn down.
  if (run.state != RunState::Paused) {
    writeError(w, 409, "only a paused run can be resumed; this one is " + run.state);
    return;
  }
  // One instant serves the current group's new start and the run's updatedAt. Without the new
  // start, a group with a budget of 600 seconds that sat paused for an hour would be over its time
  // as soon as it resumed.
  const Time now = store->Now().UTC();
  // The current group's budget starts again from the resume.
  if (auto [gi, found] = types::CurrentGroup(run); found) run.groups[gi].startedAt = now;
  run.state = std::string(RunState::Running);
  run.message = "resumed";
  run.updatedAt = now;
  if (auto put = store->PutRunbookRun(r.context(), run); !put) {
    serverError(w, "put runbook run", put.error());
    return;
  }
  audit(r, run.runbookName, "RunbookResume", "resumed run of " + run.runbookName,
        {{"run", run.id}});
  writeJSON(w, 200, run);
}

// Asks for the teardown by changing the run's state; no copy is removed here. A halted test is
// accepted as well, since neither its mode nor testActive changed.
void Server::handleEndRunbookTest(http::ResponseWriter& w, http::Request& r) {
  auto got = runOrReply(*this, w, r);
  if (!got) return;
  types::RunbookRun run = std::move(*got);
  if (run.mode != types::RunbookMode::Test) {
    writeError(
        w, 409,
        "only a test run has copies to remove; this one is a " + ToLower(run.mode) + " failover");
    return;
  }
  if (!run.testActive) {
    writeError(w, 409, "this test has already been ended");
    return;
  }
  // Needed besides the testActive check, because that flag is still true during the teardown. A
  // repeated request would otherwise store TearingDown as the state to remember.
  if (run.state == RunState::TearingDown) {
    writeError(w, 409, "this test is already being ended");
    return;
  }
  // Has to come before state is overwritten, or the outcome of the run, such as Cancelled after a
  // halt, would be lost.
  run.preTeardownState = run.state;
  run.state = std::string(RunState::TearingDown);
  run.message = "ending the test";
  run.updatedAt = store->Now().UTC();
  if (auto put = store->PutRunbookRun(r.context(), run); !put) {
    serverError(w, "put runbook run", put.error());
    return;
  }
  audit(r, run.runbookName, "RunbookEndTest", "ending the test of " + run.runbookName,
        {{"run", run.id}});
  writeJSON(w, 200, run);
}

}  // namespace wendrel::rest
