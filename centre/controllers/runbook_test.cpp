// The runbook run's decision, without a store: scenario tables per mode
// built by hand, the gate, the group summary, the budget, the end of a run
// and the teardown of a test.
#include "centre/controllers/runbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendrel::controllers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Fixed clock for the passes: decideRunbook takes the time as an argument, so stamps can be
// compared for equality. kEarlier lies one minute back, which is past the 15 s between probes yet
// well inside the 20 minutes a group gets by default.
const Time kNow = Time::FromUnix(1'800'000'000);
const Time kEarlier = kNow.Add(-1min);

// Builds a member as a stored run would hold it. Facts about the VM go in through world() instead,
// under the same name, so a row can vary the two independently.
types::RunbookMemberRun member(std::string vm, std::string state = "Pending",
                               std::string jobId = "") {
  types::RunbookMemberRun m;
  m.vmName = std::move(vm);
  m.state = std::move(state);
  m.jobId = std::move(jobId);
  // Reads m.state because the parameter has been moved from by now. A started member needs its
  // host recorded: later steps and the teardown take the host from here. The value matches the
  // default replica host in replicated().
  if (m.state != "Pending") m.targetHost = "r1";
  return m;
}

// The group starts out Pending whatever states its members are in; a caller that wants it under
// way sets the state itself. The timeout and continueOnMemberFailure keep their defaults, under
// which one failed member fails the group.
types::RunbookGroupRun group(std::string name, std::vector<types::RunbookMemberRun> members,
                             types::HealthCheckConfig gate = {}) {
  types::RunbookGroupRun g;
  g.name = std::move(name);
  g.state = "Pending";
  g.members = std::move(members);
  g.gate = std::move(gate);
  return g;
}

// Wraps groups into a run that has been going for a minute. The group states are read here, so a
// caller that changes one afterwards also has to set that group's startedAt.
types::RunbookRun runOf(std::string mode, std::vector<types::RunbookGroupRun> groups,
                        std::string state = "Running") {
  types::RunbookRun r;
  r.id = "run1";
  r.runbookName = "rb1";
  r.mode = std::move(mode);
  r.state = std::move(state);
  r.groups = std::move(groups);
  r.startedAt = kEarlier;
  for (auto& g : r.groups) {
    // The group's time budget is measured from startedAt, so a group already under way needs a
    // real stamp. A Pending one is left without, and the pass that starts it puts in its own time.
    if (g.state != "Pending") g.startedAt = kEarlier;
  }
  if (r.mode == "Test") {
    // A Test run without an isolated network has its members failed before any copy boots, so the
    // default run declares one. PendingMembersByMode resets it to reach that refusal.
    r.testIsolation = types::TestIsolationSpec{.switchName = "ISO"};
    r.testActive = true;
  }
  return r;
}

// The run's first group, already started.
types::RunbookRun started(std::string mode, std::vector<types::RunbookMemberRun> members,
                          types::HealthCheckConfig gate = {}) {
  // The state is set before runOf is called, so that runOf sees a started group and stamps it.
  auto g = group("g1", std::move(members), std::move(gate));
  g.state = "FailingOver";
  return runOf(std::move(mode), {std::move(g)});
}

// Facts of a VM that can be failed over: replica on r1, running on p1. With no guest address by
// default, TCP and ICMP gates have nothing to probe unless a test passes one.
memberFacts replicated(std::string replica = "r1", std::string current = "p1",
                       std::string ip = "") {
  return {.known = true,
          .hasReplication = true,
          .replicaHost = std::move(replica),
          .currentHost = std::move(current),
          .guestIP = std::move(ip)};
}

types::Job job(std::string state, std::string message = "") {
  types::Job j;
  j.state = std::move(state);
  j.message = std::move(message);
  return j;
}

// Facts are keyed by VM name and jobs by id. A missing entry carries meaning: an id that a member
// holds but the map lacks is read as a lost step and fails that member.
RunbookWorld world(std::map<std::string, memberFacts> facts,
                   std::map<std::string, types::Job> jobs = {}) {
  RunbookWorld w;
  w.members = std::move(facts);
  w.jobs = std::move(jobs);
  return w;
}

// An expected action. g and m are positions in run.groups and in that group's members, not names,
// so the third member of the first group is 0, 2.
rbAction act(rbActionKind kind, int64_t g, int64_t m, std::string host, std::string vm,
             std::string addr = "") {
  return {.kind = kind,
          .group = g,
          .member = m,
          .host = std::move(host),
          .vm = std::move(vm),
          .addr = std::move(addr)};
}

// successes left at 0 behaves as 1, so a gate built with the defaults passes on its first good
// probe. The kind is compared exactly, case included, here and in the texts.
types::HealthCheckConfig gate(std::string kind, int64_t port = 0, int64_t successes = 0) {
  types::HealthCheckConfig c;
  c.kind = std::move(kind);
  c.port = port;
  c.consecutiveSuccesses = successes;
  if (c.kind == "Script") c.scriptPath = "C:\\check.ps1";
  return c;
}

types::RunbookGuestNetwork guestNet(std::string address) {
  return {.interfaceAlias = "Ethernet", .address = std::move(address), .credentialSecret = "guest"};
}

// The reference points into d, so d has to outlive it and must hold at least one group with one
// member.
const types::RunbookMemberRun& m0(const RunbookDecision& d) { return d.run.groups[0].members[0]; }

TEST(RunbookDecide, JobOutcome) {
  // One job per final and unfinished state, plus a lower-case "succeeded" to pin down that states
  // are matched by exact case: that job counts as still running.
  const RunbookWorld w = world({}, {{"s", job("Succeeded", "fine")},
                                    {"f", job("Failed", "disk full")},
                                    {"e", job("Failed")},
                                    {"c", job("Cancelled", "ignored")},
                                    {"r", job("Running")},
                                    {"p", job("Pending")},
                                    {"l", job("succeeded")}});
  struct Case {
    std::string id;
    bool done, ok;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"", false, false, ""},
           {"gone", true, false, "the centre lost track of this step (job gone)"},
           {"s", true, true, "fine"},
           {"f", true, false, "disk full"},
           {"e", true, false, "the step failed without saying why"},
           {"c", true, false, "the step was cancelled"},
           {"r", false, false, ""},
           {"p", false, false, ""},
           {"l", false, false, ""},
       }) {
    SCOPED_TRACE(c.id);
    const auto out = jobOutcome(w, c.id);
    EXPECT_EQ(out.done, c.done);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(RunbookDecide, PendingMembersByMode) {
  // What is known of the VM against what the first pass makes of it. A row that leaves out actions
  // and source expects no action and no recorded source host.
  struct Case {
    std::string name;
    std::string mode;
    memberFacts facts;
    bool isolation = true;
    std::string state, message;
    std::vector<rbAction> actions;
    std::string source;
  };
  // Planned and unplanned runs ask for the same action; the mode shows in the checks made before
  // it and in the recorded source host.
  const auto failover = act(rbActionKind::rbFailover, 0, 0, "r1", "app1");
  // The rows follow the checks a start has to pass: a known VM, replication, a replica host, then
  // what the mode needs. A missing current host stops a planned run, which must first shut the
  // primary down, but not an unplanned one, where the primary may be gone. A Test run asks for its
  // isolated switch first and for no failover yet.
  const std::vector<Case> cases = {
      {"unknown VM",
       "Planned",
       {},
       true,
       "Failed",
       "the centre has no record of this VM — it was removed after the runbook was written"},
      {"no replication",
       "Unplanned",
       {.known = true},
       true,
       "Failed",
       "app1 has no replication configured, so there is no replica to fail over to"},
      {"no replica host",
       "Test",
       {.known = true, .hasReplication = true},
       true,
       "Failed",
       "cannot work out which host holds the replica of app1 — check its replication target"},
      {"planned without a current host", "Planned", replicated("r1", ""), true, "Failed",
       "cannot work out which host is currently running app1, which a planned failover has to "
       "stop first — use an unplanned failover if the primary is gone"},
      {"unplanned without a current host",
       "Unplanned",
       replicated("r1", ""),
       true,
       "FailingOver",
       "failing over to r1",
       {failover}},
      {"planned",
       "Planned",
       replicated(),
       true,
       "FailingOver",
       "failing over to r1",
       {failover},
       "p1"},
      {"unplanned",
       "Unplanned",
       replicated(),
       true,
       "FailingOver",
       "failing over to r1",
       {failover}},
      {"test",
       "Test",
       replicated(),
       true,
       "Preparing",
       "preparing the isolated network on r1",
       {act(rbActionKind::rbEnsureTestSwitch, 0, 0, "r1", "app1")}},
      {"test without isolation", "Test", replicated(), false, "Failed",
       "this run has no isolated network declared, and a test failover will not boot a copy onto "
       "the production one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing has started: the run is Pending, and the member's empty state has to be treated like
    // Pending. The start time is cleared so that the stamp put in by the pass can be seen.
    auto run = runOf(c.mode, {group("g1", {member("app1", "")})}, "Pending");
    run.startedAt = Time();
    if (!c.isolation) run.testIsolation.reset();
    const auto d = decideRunbook(world({{"app1", c.facts}}), kNow, run);
    // One pass starts the run, its first group and that group's member, so all three carry the
    // same time.
    EXPECT_EQ(d.run.startedAt, kNow);
    EXPECT_EQ(d.run.updatedAt, kNow);
    EXPECT_EQ(d.run.groups[0].startedAt, kNow);
    EXPECT_EQ(m0(d).state, c.state);
    EXPECT_EQ(m0(d).message, c.message);
    EXPECT_EQ(m0(d).startedAt, kNow);
    EXPECT_TRUE(m0(d).endedAt.IsZero()) << "failMember leaves endedAt";
    // The source is filled in for the planned row that starts. The unplanned and test rows leave
    // it empty although p1 is known.
    EXPECT_EQ(m0(d).sourceHost, c.source);
    EXPECT_EQ(d.actions, c.actions);
    // With a single member and no continueOnMemberFailure, the member's failure ends the group and
    // pauses the run in the same pass. The message is built outwards: group, VM, reason, then why
    // the run stopped.
    if (c.state == "Failed") {
      EXPECT_EQ(d.run.groups[0].state, "Failed");
      EXPECT_EQ(d.run.state, "Paused");
      EXPECT_EQ(d.run.message, "g1: app1 — " + c.message +
                                   " — paused rather than starting the next group, which "
                                   "depends on it");
    } else {
      EXPECT_EQ(d.run.state, "Running");
      EXPECT_EQ(m0(d).targetHost, "r1");
      // A group has no Preparing state of its own; while a member prepares its network the group
      // reads FailingOver.
      EXPECT_EQ(d.run.groups[0].state, c.state == "Preparing" ? "FailingOver" : c.state);
      EXPECT_EQ(d.run.message, "g1: 0 of 1 up so far");
    }
  }
}

// One member through its steps, one job outcome per row: the state and
// message it ends in and the action the pass asks for.
struct Step {
  std::string name;
  std::string mode;
  types::RunbookMemberRun before;
  types::HealthCheckConfig gate;
  std::map<std::string, types::Job> jobs;
  std::string state, message;
  std::optional<rbAction> action;
  // The job id expected after the pass. It stays while the job is unfinished and is cleared once
  // the outcome has been read. An action leaves it empty too: the id belongs to whoever queues the
  // action, which is why the longer tests write it in by hand between passes.
  std::string jobId = "";
};

// Each row is a fresh run with one started group and one member, put through a single pass, so
// expected actions carry the indexes 0, 0. The group is a minute old, which keeps the time budget
// out of these rows.
void runSteps(const std::vector<Step>& steps, const memberFacts& facts = replicated()) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto run = started(s.mode, {s.before}, s.gate);
    const auto d = decideRunbook(world({{"app1", facts}}, s.jobs), kNow, run);
    EXPECT_EQ(m0(d).state, s.state);
    EXPECT_EQ(m0(d).message, s.message);
    EXPECT_EQ(m0(d).jobId, s.jobId);
    if (s.action) {
      // ElementsAre matches the whole list, so a second, unexpected action would fail the row as
      // well.
      EXPECT_THAT(d.actions, ElementsAre(*s.action));
    } else {
      EXPECT_TRUE(d.actions.empty());
    }
  }
}

// Takes the member by value, so the edit changes a copy and the row gets the result.
types::RunbookMemberRun with(types::RunbookMemberRun m,
                             const std::function<void(types::RunbookMemberRun&)>& edit) {
  edit(m);
  return m;
}

TEST(RunbookDecide, MemberStepsPlannedAndUnplanned) {
  // The message is set along with the address so that rows can tell a step that writes a new text
  // from one that leaves the old text standing.
  const auto addressed = [](types::RunbookMemberRun& m) {
    m.guestNetwork = guestNet("10.9.0.5/24");
    m.message = "failing over to r1";
  };
  const auto setIP = act(rbActionKind::rbGuestSetIP, 0, 0, "r1", "app1");
  // The address is the one the VM reports, handed to runSteps at the end of this test; the gates
  // used here have none of their own.
  const auto probe = act(rbActionKind::rbHealthProbe, 0, 0, "r1", "app1", "192.0.2.10");
  // The path is FailingOver, then Addressing if the guest has a non-empty address, then Gating if
  // there is a gate, then Done. A finished job moves the member on and asks for the next step in
  // the same pass. An unfinished one asks for nothing. A member in a step with no job id has its
  // action asked for again, with state and message untouched. Entering the gate writes the waiting
  // text only if the message is empty.
  const std::vector<Step> steps = {
      {"failing over, not done",
       "Planned",
       member("app1", "FailingOver", "j"),
       {},
       {{"j", job("Running")}},
       "FailingOver",
       "failing over to r1",
       std::nullopt,
       "j"},
      {"failover failed",
       "Planned",
       member("app1", "FailingOver", "j"),
       {},
       {{"j", job("Failed", "replica not ready")}},
       "Failed",
       "replica not ready"},
      {"failover job lost",
       "Unplanned",
       member("app1", "FailingOver", "j"),
       {},
       {},
       "Failed",
       "the centre lost track of this step (job j)"},
      {"up, no address, no gate",
       "Planned",
       member("app1", "FailingOver", "j"),
       {},
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1"},
      {"up, then re-addressed",
       "Planned",
       with(member("app1", "FailingOver", "j"), addressed),
       {},
       {{"j", job("Succeeded")}},
       "Addressing",
       "setting 10.9.0.5/24 inside the guest",
       setIP},
      {"an empty address is not re-addressed",
       "Unplanned",
       with(member("app1", "FailingOver", "j"),
            [](types::RunbookMemberRun& m) { m.guestNetwork = guestNet(""); }),
       {},
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1"},
      {"addressing, not done",
       "Planned",
       with(member("app1", "Addressing", "j"), addressed),
       {},
       {{"j", job("Pending")}},
       "Addressing",
       "setting 10.9.0.5/24 inside the guest",
       std::nullopt,
       "j"},
      {"addressing failed",
       "Planned",
       with(member("app1", "Addressing", "j"), addressed),
       {},
       {{"j", job("Failed", "access denied")}},
       "Failed",
       "app1 is running but could not be re-addressed: access denied — set 10.9.0.5/24 inside "
       "the guest, or fix the credential and run this group again"},
      {"addressed, then gated at once with the message kept",
       "Planned",
       with(member("app1", "Addressing", "j"), addressed),
       gate("TCP", 443),
       {{"j", job("Succeeded")}},
       "Gating",
       "failing over to r1",
       probe},
      {"up, then gated at once",
       "Unplanned",
       member("app1", "FailingOver", "j"),
       gate("ICMP"),
       {{"j", job("Succeeded")}},
       "Gating",
       "waiting for the guest to answer a ping",
       probe},
      {"a member without a job is asked again as it stands",
       "Planned",
       with(member("app1", "FailingOver"), [](types::RunbookMemberRun& m) { m.message = "kept"; }),
       {},
       {},
       "FailingOver",
       "kept",
       act(rbActionKind::rbFailover, 0, 0, "r1", "app1")},
      {"addressing without a job is asked again",
       "Planned",
       with(member("app1", "Addressing"), addressed),
       {},
       {},
       "Addressing",
       "failing over to r1",
       setIP},
      {"finished members are left alone",
       "Planned",
       with(member("app1", "Done"), [](types::RunbookMemberRun& m) { m.message = "up"; }),
       {},
       {},
       "Done",
       "up"},
  };
  runSteps(steps, replicated("r1", "p1", "192.0.2.10"));
}

TEST(RunbookDecide, MemberStepsTest) {
  // These members do have a guest address, so the rows show that Test mode itself skips the
  // Addressing step.
  const auto test = [](types::RunbookMemberRun& m) { m.guestNetwork = guestNet("10.9.0.5/24"); };
  // A Test member goes from Preparing to FailingOver and then straight to the gate or Done. The
  // switch has to be in place before the copy starts, so the failover is asked for only when the
  // Preparing job succeeds. Probes name the copy, "app1 - Test", since the plain name belongs to
  // the production VM.
  const std::vector<Step> steps = {
      {"preparing, not done",
       "Test",
       with(member("app1", "Preparing", "j"), [](types::RunbookMemberRun& m) { m.message = "x"; }),
       {},
       {{"j", job("Running")}},
       "Preparing",
       "preparing the isolated network on r1",
       std::nullopt,
       "j"},
      {"prepared",
       "Test",
       member("app1", "Preparing", "j"),
       {},
       {{"j", job("Succeeded")}},
       "FailingOver",
       "starting a test copy on r1",
       act(rbActionKind::rbFailover, 0, 0, "r1", "app1")},
      {"could not prepare",
       "Test",
       member("app1", "Preparing", "j"),
       {},
       {{"j", job("Failed", "no such adapter")}},
       "Failed",
       "could not prepare the isolated network: no such adapter"},
      {"preparing without a job is asked again",
       "Test",
       member("app1", "Preparing"),
       {},
       {},
       "Preparing",
       "",
       act(rbActionKind::rbEnsureTestSwitch, 0, 0, "r1", "app1")},
      {"a test copy is never re-addressed",
       "Test",
       with(member("app1", "FailingOver", "j"), test),
       {},
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1"},
      {"a test probe names the copy, at the production VM's address",
       "Test",
       with(member("app1", "FailingOver", "j"), test),
       gate("Heartbeat"),
       {{"j", job("Succeeded")}},
       "Gating",
       "waiting for the guest to report a heartbeat",
       act(rbActionKind::rbHealthProbe, 0, 0, "r1", "app1 - Test", "192.0.2.10")},
  };
  runSteps(steps, replicated("r1", "p1", "192.0.2.10"));
}

TEST(RunbookDecide, Gate) {
  // A member waiting at its gate. An empty job id means no probe is out, and a zero lastProbe
  // means none was ever asked for. The preset message shows which passes rewrite the text: those
  // that read a result do, those that wait or send a probe do not.
  auto gating = [](int64_t successes, std::string jobId, Time lastProbe) {
    auto m = member("app1", "Gating", std::move(jobId));
    m.gateSuccesses = successes;
    m.lastProbeAt = lastProbe;
    m.message = "failing over to r1";
    return m;
  };
  const auto probe = [](std::string vm, std::string addr) {
    return act(rbActionKind::rbHealthProbe, 0, 0, "r1", std::move(vm), std::move(addr));
  };
  // Three successes in a row are needed; a failure starts the count again.
  const auto three = gate("TCP", 443, 3);
  // With three successes needed, a count of 0 becomes "1 of 3", 1 becomes "2 of 3", and 2 plus one
  // more passes. A failed probe at 2 puts its reason in the text in place of the count, and the
  // member stays Gating rather than failing. The interval is inclusive: a probe 14 s old is too
  // recent, one 15 s old lets the next go out.
  const std::vector<Step> steps = {
      {"first success of three",
       "Planned",
       gating(0, "j", kEarlier),
       three,
       {{"j", job("Succeeded")}},
       "Gating",
       "waiting for port 443 to answer (1 of 3)"},
      {"second of three",
       "Planned",
       gating(1, "j", kEarlier),
       three,
       {{"j", job("Succeeded")}},
       "Gating",
       "waiting for port 443 to answer (2 of 3)"},
      {"a failure between starts again",
       "Planned",
       gating(2, "j", kEarlier),
       three,
       {{"j", job("Failed", "connection refused")}},
       "Gating",
       "waiting for port 443 to answer: connection refused"},
      {"third of three",
       "Planned",
       gating(2, "j", kEarlier),
       three,
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1 and answering on port 443"},
      {"one is enough with 0",
       "Planned",
       gating(0, "j", kEarlier),
       gate("ICMP"),
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1 and answering a ping"},
      {"script passed",
       "Planned",
       gating(0, "j", kEarlier),
       gate("Script"),
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1; C:\\check.ps1 reports healthy"},
      {"heartbeat passed",
       "Planned",
       gating(0, "j", kEarlier),
       gate("Heartbeat", 0, 1),
       {{"j", job("Succeeded")}},
       "Done",
       "running on r1 and reporting a heartbeat"},
      {"a probe in flight",
       "Planned",
       gating(1, "j", kEarlier),
       three,
       {{"j", job("Running")}},
       "Gating",
       "failing over to r1",
       std::nullopt,
       "j"},
      {"too soon for the next probe",
       "Planned",
       gating(1, "", kNow.Add(-14s)),
       three,
       {},
       "Gating",
       "failing over to r1"},
      {"the next probe after the interval",
       "Planned",
       gating(1, "", kNow.Add(-15s)),
       three,
       {},
       "Gating",
       "failing over to r1",
       probe("app1", "192.0.2.10")},
  };
  runSteps(steps, replicated("r1", "p1", "192.0.2.10"));

  // The probe counts from when the result was seen.
  auto run = started("Planned", {gating(0, "j", kEarlier)}, three);
  // The old stamp is a minute back, so going by it a new probe would be due at once. Reading a
  // result moves the stamp to now, which is why the rows above that count a success without
  // passing the gate expect no action.
  auto d = decideRunbook(world({{"app1", replicated()}}, {{"j", job("Succeeded")}}), kNow, run);
  EXPECT_EQ(m0(d).lastProbeAt, kNow);
  EXPECT_EQ(m0(d).gateSuccesses, 1);

  // Without a fixed address TCP and ICMP wait for one; Script and Heartbeat
  // probe at once with none.
  for (const char* kind : {"TCP", "ICMP"}) {
    SCOPED_TRACE(kind);
    // A zero lastProbe makes a probe due immediately, so the missing address is the one thing
    // holding it back. This text replaces even a message that is already set. The stamp stays zero
    // because nothing was sent, so the interval does not delay the first probe once an address
    // turns up.
    run = started("Planned", {gating(0, "", Time())}, gate(kind, 80));
    d = decideRunbook(world({{"app1", replicated()}}), kNow, run);
    EXPECT_EQ(m0(d).message, "waiting for app1 to report an address to probe");
    EXPECT_TRUE(m0(d).lastProbeAt.IsZero());
    EXPECT_TRUE(d.actions.empty());
  }
  for (const char* kind : {"Script", "Heartbeat"}) {
    SCOPED_TRACE(kind);
    run = started("Planned", {gating(0, "", Time())}, gate(kind));
    d = decideRunbook(world({{"app1", replicated()}}), kNow, run);
    EXPECT_THAT(d.actions, ElementsAre(probe("app1", "")));
    // Asking for a probe sets the stamp as well as reading its result, so the interval also runs
    // from a probe that was sent.
    EXPECT_EQ(m0(d).lastProbeAt, kNow);
  }
  // The gate's own address wins over the one the VM reports.
  auto fixed = gate("TCP", 22);
  fixed.address = "203.0.113.9";
  run = started("Planned", {gating(0, "", Time())}, fixed);
  // gating() presets a message, and a set message is kept when a probe goes out. Clearing it lets
  // the waiting text appear.
  run.groups[0].members[0].message.clear();
  d = decideRunbook(world({{"app1", replicated("r1", "p1", "192.0.2.10")}}), kNow, run);
  EXPECT_THAT(d.actions, ElementsAre(probe("app1", "203.0.113.9")));
  EXPECT_EQ(m0(d).message, "waiting for port 22 to answer") << "an empty message takes the text";
}

TEST(RunbookDecide, GateTexts) {
  struct Case {
    types::HealthCheckConfig gate;
    std::string waiting, passed;
  };
  // Kinds are matched by exact case: "tcp" and the empty kind fall through to the general texts,
  // which name no check. Only the passed text needs the host.
  for (const auto& c : std::vector<Case>{
           {gate("TCP", 443), "waiting for port 443 to answer",
            "running on h2 and answering on port 443"},
           {gate("ICMP"), "waiting for the guest to answer a ping",
            "running on h2 and answering a ping"},
           {gate("Script"), "waiting for C:\\check.ps1 to report healthy",
            "running on h2; C:\\check.ps1 reports healthy"},
           {gate("Heartbeat"), "waiting for the guest to report a heartbeat",
            "running on h2 and reporting a heartbeat"},
           {gate("tcp"), "waiting", "running on h2"},
           {gate(""), "waiting", "running on h2"},
       }) {
    SCOPED_TRACE(c.gate.kind);
    EXPECT_EQ(gateWaitingMessage(c.gate), c.waiting);
    EXPECT_EQ(gatePassedMessage("h2", c.gate), c.passed);
  }
}

TEST(RunbookDecide, SummariseGroup) {
  // Pairs a state with a message, since a failed member's message becomes part of the group's
  // text.
  auto m = [](std::string vm, std::string state, std::string message = "") {
    auto out = member(std::move(vm), std::move(state));
    out.message = std::move(message);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<types::RunbookMemberRun> members;
    bool keepGoing;
    std::string state, message;
  };
  // Unfinished members decide first, the earliest step winning: Preparing or FailingOver, then
  // Addressing, then Gating. So a failure does not end the group while another member is still
  // moving. Once all have finished, one failure fails the group unless continueOnMemberFailure is
  // set, and even then at least one member must be up. The counts differ by state: "2 of 3" at the
  // gate counts members still to pass, while "1 of 3 up" counts those done.
  const std::vector<Case> cases = {
      {"all up", {m("a", "Done"), m("b", "Done")}, false, "Done", "all 2 up"},
      {"one failed, going on",
       {m("a", "Done"), m("b", "Failed", "boom"), m("c", "Done")},
       true,
       "Done",
       "up on 2 of 3 (b — boom)"},
      {"one failed, stopping",
       {m("a", "Done"), m("b", "Failed", "boom"), m("c", "Done")},
       false,
       "Failed",
       "b — boom"},
      {"all failed, going on",
       {m("a", "Failed", "x"), m("b", "Failed", "y")},
       true,
       "Failed",
       "a — x"},
      {"gating",
       {m("a", "Gating"), m("b", "Done"), m("c", "Gating")},
       false,
       "Gating",
       "waiting for the guest to report a heartbeat (2 of 3 still to pass)"},
      {"addressing",
       {m("a", "Addressing"), m("b", "Gating")},
       false,
       "Addressing",
       "re-addressing 1 guests"},
      {"failing over",
       {m("a", "FailingOver"), m("b", "Gating"), m("c", "Done")},
       false,
       "FailingOver",
       "1 of 3 up so far"},
      {"preparing",
       {m("a", "Preparing"), m("b", "Addressing")},
       false,
       "FailingOver",
       "0 of 2 up so far"},
      {"a failure still running",
       {m("a", "Failed", "x"), m("b", "FailingOver")},
       false,
       "FailingOver",
       "0 of 2 up so far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Heartbeat gate supplies the waiting text for the gating row; it makes no difference to
    // how the states are ranked.
    auto g = group("g1", c.members, gate("Heartbeat"));
    g.continueOnMemberFailure = c.keepGoing;
    const auto [state, message] = summariseGroup(g);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(message, c.message);
  }
  // Done and Failed members are both finished and drop out of the list. States are lower-cased
  // whole, so FailingOver reads "failingover".
  EXPECT_EQ(outstanding(group(
                "g", {m("a", "Done"), m("b", "Gating"), m("c", "FailingOver"), m("d", "Failed")})),
            "still waiting on b is gating, c is failingover");
  EXPECT_EQ(outstanding(group("g", {m("a", "Done")})), "nothing outstanding");
}

TEST(RunbookDecide, Budget) {
  // The group's limit in seconds against how long it has been running, and the limit as the pause
  // message spells it.
  struct Case {
    std::string name;
    int64_t timeoutSeconds;
    Duration age;
    bool paused;
    std::string limit;
  };
  // The limit has to be exceeded, not just reached: exactly 20 minutes goes on and one second more
  // pauses. Zero and negative values both fall back to 20 minutes. A limit of 90 is written
  // "1m30s", minutes and seconds.
  for (const auto& c : std::vector<Case>{
           {"20 minutes", 0, 20min, false, ""},
           {"20 minutes and a second", 0, 20min + 1s, true, "20m0s"},
           {"negative means 20 minutes", -5, 20min + 1s, true, "20m0s"},
           {"90 seconds", 90, 91s, true, "1m30s"},
           {"within 90 seconds", 90, 90s, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    // One member finished, one waiting on a probe, one not started: the pause message has to name
    // the last two and leave out app1.
    auto run = started("Planned", {member("app1", "Done"), member("app2", "Gating", "j"),
                                   member("app3", "Pending")});
    run.groups[0].members[0].message = "up";
    run.groups[0].timeoutSeconds = c.timeoutSeconds;
    run.groups[0].startedAt = kNow.Add(-c.age);
    // Facts are given for app3 alone, as it is the one that starts. A finished member and one with
    // a probe in flight get through the pass without any.
    const auto d =
        decideRunbook(world({{"app3", replicated()}}, {{"j", job("Running")}}), kNow, run);
    // app3 starts failing over in this pass either way.
    EXPECT_EQ(d.run.groups[0].members[2].state, "FailingOver");
    if (!c.paused) {
      EXPECT_EQ(d.run.state, "Running");
      EXPECT_EQ(d.actions.size(), 1u);
      continue;
    }
    EXPECT_EQ(d.run.state, "Paused");
    EXPECT_EQ(d.run.message, "g1 has been running for over " + c.limit +
                                 ": still waiting on app2 is gating, app3 is failingover — "
                                 "paused rather than starting the next group");
    EXPECT_TRUE(d.actions.empty()) << "the pass's actions are discarded";
    // The move to FailingOver is kept although its action was dropped, so app3 now stands in a
    // step with no job behind it. The empty id is what marks it for asking again.
    EXPECT_TRUE(d.run.groups[0].members[2].jobId.empty());

    // After a resume the member that lost its step asks for it again.
    auto resumed = d.run;
    resumed.state = "Running";
    // The resume is played by hand and restarts the group's clock. With the old stamp the group
    // would still be over its limit and the next pass would pause the run again.
    resumed.groups[0].startedAt = kNow;
    const auto again = decideRunbook(world({{"app3", replicated()}}, {{"j", job("Running")}}),
                                     kNow.Add(5s), resumed);
    // app2 still has its probe running and asks for nothing, so the list holds app3's failover
    // alone.
    EXPECT_THAT(again.actions, ElementsAre(act(rbActionKind::rbFailover, 0, 2, "r1", "app3")));
    EXPECT_EQ(again.run.state, "Running");
  }
}

TEST(RunbookDecide, GroupsAndTheEndOfTheRun) {
  // g1 comes up; the run stays Running for one pass; g2 starts on the next.
  auto run = runOf("Planned",
                   {group("g1", {member("a", "FailingOver", "j")}), group("g2", {member("b")})});
  // Changed after runOf has stamped the groups, so the start time has to be set here too.
  run.groups[0].state = "FailingOver";
  run.groups[0].startedAt = kEarlier;
  // b has its own hosts, so the action for g2 can be told from one for g1. The same world serves
  // every pass: once a's job id is cleared, the finished job "j" has no further effect.
  const RunbookWorld w =
      world({{"a", replicated()}, {"b", replicated("r2", "p2")}}, {{"j", job("Succeeded")}});
  // The pass that finishes a group stops there. g2 stays Pending and no action is asked for, even
  // though b could start.
  auto d = decideRunbook(w, kNow, run);
  EXPECT_EQ(d.run.state, "Running");
  EXPECT_EQ(d.run.message, "g1 is up");
  EXPECT_EQ(d.run.groups[0].state, "Done");
  EXPECT_EQ(d.run.groups[0].message, "all 1 up");
  EXPECT_EQ(d.run.groups[0].endedAt, kNow);
  EXPECT_EQ(d.run.groups[1].state, "Pending");
  EXPECT_TRUE(d.actions.empty());

  // The returned run is fed back in as the next pass's input; everything the decision remembers
  // between passes is in it.
  d = decideRunbook(w, kNow.Add(5s), d.run);
  EXPECT_EQ(d.run.groups[1].state, "FailingOver");
  EXPECT_EQ(d.run.groups[1].startedAt, kNow.Add(5s));
  EXPECT_THAT(d.actions, ElementsAre(act(rbActionKind::rbFailover, 1, 0, "r2", "b")));
  EXPECT_EQ(d.run.message, "g2: 0 of 1 up so far");

  // The last group done, then the closing pass.
  d.run.groups[1].members[0].state = "Done";
  d = decideRunbook(w, kNow.Add(10s), d.run);
  EXPECT_EQ(d.run.state, "Running");
  EXPECT_EQ(d.run.message, "g2 is up");
  // With no group left to finish or start, this pass closes the run and stamps its end. Finishing
  // the last group did neither.
  d = decideRunbook(w, kNow.Add(15s), d.run);
  EXPECT_EQ(d.run.state, "Succeeded");
  EXPECT_EQ(d.run.message, "every group is up");
  EXPECT_EQ(d.run.endedAt, kNow.Add(15s));

  struct Case {
    std::string mode;
    bool testActive;
    std::vector<std::string> groupStates;
    std::string state, message;
  };
  // The closing pass alone, for each kind of ending. The note about running copies depends on
  // testActive, not on the mode: a Test run whose test is already over gets the plain text. A run
  // with no groups succeeds, as none of them failed.
  for (const auto& c : std::vector<Case>{
           {"Planned",
            false,
            {"Done", "Failed", "Failed"},
            "Failed",
            "finished with 2 of 3 groups failed"},
           {"Test",
            true,
            {"Done"},
            "Succeeded",
            "every group is up — the test copies are still running; end the test to remove "
            "them"},
           {"Test", false, {"Done"}, "Succeeded", "every group is up"},
           {"Test",
            true,
            {"Failed"},
            "Failed",
            "finished with 1 of 1 groups failed — the test copies are still running; end the "
            "test to remove them"},
           {"Planned", false, {}, "Succeeded", "every group is up"},
       }) {
    SCOPED_TRACE(c.message);
    std::vector<types::RunbookGroupRun> groups;
    for (const auto& s : c.groupStates) {
      // The member is Done even where the group is Failed, so the result has to come from the
      // group's recorded state and not from a new look at its members.
      auto g = group("g", {member("x", "Done")});
      g.state = s;
      groups.push_back(std::move(g));
    }
    auto r = runOf(c.mode, std::move(groups));
    // runOf turns testActive on for every Test run; the row's own value has to replace it
    // afterwards.
    r.testActive = c.testActive;
    const auto out = decideRunbook(world({}), kNow, r);
    EXPECT_EQ(out.run.state, c.state);
    EXPECT_EQ(out.run.message, c.message);
    EXPECT_EQ(out.run.endedAt, kNow);
    EXPECT_TRUE(out.actions.empty());
  }
}

TEST(RunbookDecide, AFailedGroupPausesAndAResumeMovesOn) {
  auto run = runOf("Unplanned",
                   {group("g1", {member("a", "FailingOver", "j")}), group("g2", {member("b")})});
  run.groups[0].state = "FailingOver";
  run.groups[0].startedAt = kEarlier;
  const RunbookWorld w =
      world({{"a", replicated()}, {"b", replicated()}}, {{"j", job("Failed", "no space")}});
  auto d = decideRunbook(w, kNow, run);
  EXPECT_EQ(d.run.state, "Paused");
  EXPECT_EQ(d.run.message,
            "g1: a — no space — paused rather than starting the next group, which depends on it");
  // A failed group is stamped as ended just like one that came up.
  EXPECT_EQ(d.run.groups[0].endedAt, kNow);

  // Resuming takes no more than setting the state back. g1 stays Failed and is not retried, so the
  // next pass goes on to g2.
  d.run.state = "Running";
  d = decideRunbook(w, kNow.Add(5s), d.run);
  EXPECT_EQ(d.run.groups[1].state, "FailingOver") << "the failed group is passed over";
  d.run.groups[1].members[0].state = "Done";
  d = decideRunbook(w, kNow.Add(10s), d.run);
  // The pass before this one finished g2 and this one closes the run. g1's failure still counts
  // after the resume, so the run ends as Failed with 1 of 2.
  d = decideRunbook(w, kNow.Add(15s), d.run);
  EXPECT_EQ(d.run.state, "Failed");
  EXPECT_EQ(d.run.message, "finished with 1 of 2 groups failed");
}

// A Test run ending its test: g1 = [a on r1, b on r2, c still Pending],
// g2 = [d Preparing on r1].
types::RunbookRun tearingDown(bool removeOnTeardown, std::string before) {
  // a and b stand for the members that have a copy to remove: one finished, one still at its gate
  // with a probe out.
  auto a = member("a", "Done");
  auto b = member("b", "Gating", "probe");
  // A second host, so that the switch removal at the end has two places to go.
  b.targetHost = "r2";
  auto c = member("c", "Pending");
  // d has asked for its network and not yet for a failover, so it has no copy to stop.
  auto dm = member("d", "Preparing", "ensure");
  // The groups still read Pending although members have moved on; the teardown goes by the
  // members' states.
  auto run = runOf("Test", {group("g1", {a, b, c}), group("g2", {dm})}, "TearingDown");
  // testIsolation is filled by runOf for the mode "Test" alone, so the arrow relies on the mode
  // given above.
  run.testIsolation->removeOnTeardown = removeOnTeardown;
  // Ending the test overwrites the run's state with TearingDown; this field keeps the one to go
  // back to.
  run.preTeardownState = std::move(before);
  return run;
}

TEST(RunbookDecide, Teardown) {
  // Both settings take the same path until the last pass, where they decide whether the switches
  // go too.
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove);
    // No facts are given: the host of each copy is read from the member's targetHost, so a test
    // can be ended even for VMs the world no longer knows.
    auto d = decideRunbook(world({}), kNow, tearingDown(remove, "Succeeded"));
    EXPECT_EQ(d.run.state, "TearingDown");
    EXPECT_EQ(d.run.message, "ending the test: 2 copies still to remove");
    EXPECT_THAT(d.actions, ElementsAre(act(rbActionKind::rbStopTestFailover, 0, 0, "r1", "a"),
                                       act(rbActionKind::rbStopTestFailover, 0, 1, "r2", "b")));
    EXPECT_EQ(d.run.groups[0].members[0].state, "TearingDown");
    EXPECT_EQ(d.run.groups[0].members[0].message, "removing the test copy on r1");
    EXPECT_TRUE(d.run.groups[0].members[1].jobId.empty()) << "the probe is forgotten";
    EXPECT_EQ(d.run.groups[0].members[2].state, "Pending") << "nothing was started for it";
    EXPECT_EQ(d.run.groups[1].members[0].state, "Preparing");
    // d keeps both its state and its job, and does not hold the teardown open: the run finishes
    // below with d still Preparing.
    EXPECT_EQ(d.run.groups[1].members[0].jobId, "ensure");

    // a's copy goes in one pass, b's in the next.
    d.run.groups[0].members[0].jobId = "sa";
    d.run.groups[0].members[1].jobId = "sb";
    // Members are handled independently: a is finished while b's removal is still running, and b
    // is not asked for a second time.
    d = decideRunbook(world({}, {{"sa", job("Succeeded")}, {"sb", job("Running")}}), kNow.Add(5s),
                      d.run);
    EXPECT_EQ(d.run.groups[0].members[0].state, "TornDown");
    EXPECT_EQ(d.run.groups[0].members[0].message, "test copy removed");
    EXPECT_EQ(d.run.message, "ending the test: 1 copies still to remove");
    EXPECT_TRUE(d.actions.empty());

    // The last copy is gone, so the run goes back to the state saved in preTeardownState, which is
    // then cleared. a is TornDown and its job is not looked up again, so leaving "sa" out does no
    // harm.
    d = decideRunbook(world({}, {{"sb", job("Succeeded")}}), kNow.Add(10s), d.run);
    EXPECT_EQ(d.run.state, "Succeeded");
    EXPECT_EQ(d.run.message, "test ended; the copies have been removed");
    EXPECT_FALSE(d.run.testActive);
    EXPECT_EQ(d.run.preTeardownState, "");
    // The run had no end time before the teardown, so it gets this pass's.
    EXPECT_EQ(d.run.endedAt, kNow.Add(10s));
    // Switches go only after the last copy, since the copies are attached to them. There is one
    // action per host, not per member: r1 holds both a and d and appears once. The action names no
    // VM, and its group and member keep their defaults.
    if (remove) {
      EXPECT_THAT(d.actions,
                  ElementsAre(rbAction{.kind = rbActionKind::rbRemoveTestSwitch, .host = "r1"},
                              rbAction{.kind = rbActionKind::rbRemoveTestSwitch, .host = "r2"}));
    } else {
      EXPECT_TRUE(d.actions.empty());
    }
  }
}

TEST(RunbookDecide, TeardownFailuresAndLostSteps) {
  auto run = tearingDown(true, "Failed");
  // A run that had already ended before its test was torn down; the end time must come through
  // unchanged.
  run.endedAt = kEarlier;
  run.groups[0].members[0].state = "TearingDown";
  run.groups[0].members[0].jobId = "sa";
  run.groups[0].members[1].state = "TearingDown";  // its removal was never queued
  run.groups[0].members[1].jobId.clear();
  run.groups[0].members[1].message = "kept";
  // Two kinds of trouble in one pass: a's removal failed, and b is TearingDown with no job. b's
  // removal is asked for at once with its message kept, while a just records the failure.
  auto d = decideRunbook(world({}, {{"sa", job("Failed", "file in use")}}), kNow, run);
  EXPECT_EQ(d.run.groups[0].members[0].state, "Failed");
  EXPECT_EQ(d.run.groups[0].members[0].message,
            "the test copy of a could not be removed from r1: file in use — it is still running "
            "and still using that host's storage");
  EXPECT_THAT(d.actions, ElementsAre(act(rbActionKind::rbStopTestFailover, 0, 1, "r2", "b")));
  EXPECT_EQ(d.run.groups[0].members[1].message, "kept");
  EXPECT_EQ(d.run.message, "ending the test: 1 copies still to remove");

  // The failed removal is asked again on the next pass.
  d.run.groups[0].members[1].jobId = "sb";
  d = decideRunbook(world({}, {{"sb", job("Succeeded")}}), kNow.Add(5s), d.run);
  // A Failed member without a job is taken up by the teardown again, so a removal that failed is
  // retried until it works and the run does not finish over a copy that still exists.
  EXPECT_THAT(d.actions, ElementsAre(act(rbActionKind::rbStopTestFailover, 0, 0, "r1", "a")));
  d.run.groups[0].members[0].jobId = "sa2";
  d = decideRunbook(world({}, {{"sa2", job("Succeeded")}}), kNow.Add(10s), d.run);
  EXPECT_EQ(d.run.state, "Failed") << "restored";
  EXPECT_EQ(d.run.endedAt, kEarlier) << "kept";
  // The two actions are the switch removals on r1 and r2; they had to wait until a was gone as
  // well.
  EXPECT_EQ(d.actions.size(), 2u);
}

TEST(RunbookDecide, ATestEndedBeforeItsRunFinishedEndsTheRun) {
  struct Case {
    std::string before;
    std::string state, message;
  };
  const std::string early =
      "test ended before the run finished; the copies have been removed and nothing further was "
      "started";
  // A finished state is put back as it was. Running, Pending, Paused, an empty value and
  // TearingDown itself all end as Cancelled: putting back Running would let the next pass start b
  // and g2 in a test that is over.
  for (const auto& c : std::vector<Case>{
           {"Running", "Cancelled", early},
           {"Pending", "Cancelled", early},
           {"Paused", "Cancelled", early},
           {"", "Cancelled", early},
           {"TearingDown", "Cancelled", early},
           {"Succeeded", "Succeeded", "test ended; the copies have been removed"},
           {"Cancelled", "Cancelled", "test ended; the copies have been removed"},
       }) {
    SCOPED_TRACE(c.before);
    // g1 = [a Gating on r1, b Pending], g2 = [c]: the test is ended.
    auto run = runOf(
        "Test",
        {group("g1", {member("a", "Gating", "probe"), member("b")}), group("g2", {member("c")})},
        "TearingDown");
    run.groups[0].state = "Gating";
    run.groups[0].startedAt = kEarlier;
    run.preTeardownState = c.before;
    // b and c have full facts and could start, so their staying Pending shows that the teardown
    // starts nothing new.
    const RunbookWorld w = world({{"a", replicated()}, {"b", replicated()}, {"c", replicated()}});
    auto d = decideRunbook(w, kNow, run);
    EXPECT_THAT(d.actions, ElementsAre(act(rbActionKind::rbStopTestFailover, 0, 0, "r1", "a")));
    d.run.groups[0].members[0].jobId = "stop";
    // Keeps the same facts and adds the finished removal job, so that b still has all it would
    // need to start.
    d = decideRunbook(world(w.members, {{"stop", job("Succeeded")}}), kNow.Add(5s), d.run);
    EXPECT_EQ(d.run.state, c.state);
    EXPECT_EQ(d.run.message, c.message);
    EXPECT_FALSE(d.run.testActive);
    EXPECT_EQ(d.run.endedAt, kNow.Add(5s));
    EXPECT_EQ(d.run.groups[0].members[1].state, "Pending");
    // removeOnTeardown is left at its default here, and no switch removal is asked for.
    EXPECT_TRUE(d.actions.empty());
  }
}

}  // namespace
}  // namespace wendrel::controllers
