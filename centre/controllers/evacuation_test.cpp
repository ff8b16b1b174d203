/*
 * Checks decideEvacuation, which is called on one evacuation record without a store. Each call
 * gets the record, a view of the world (the VMs found on the source, the reasons some cannot move,
 * the job results so far) and the time; it updates the record in place and returns the VMs to
 * start and whether the record changed. Since nothing queues jobs here, the tests write job IDs
 * and results themselves between calls. The last test covers the source and target labels and the
 * first-failure text.
 */
#include "centre/controllers/evacuation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace wendrel::controllers {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time::FromUnix(1'800'000'000);

// The defaults are the strictest settings: a concurrency of 0 runs one move at a time, and without
// continueOnFailure the first failed move stops further starts.
types::Evacuation evacuation(int64_t concurrency = 0, bool continueOnFailure = false) {
  types::Evacuation e;
  e.meta.name = "e1";
  e.spec.sourceHost = "h1";
  e.spec.targetHost = "h2";
  e.spec.destinationPath = "D:\\VMs";
  e.spec.concurrency = concurrency;
  e.spec.continueOnFailure = continueOnFailure;
  return e;
}

types::EvacuationVM entry(std::string name, std::string state, std::string jobId = "",
                          std::string message = "") {
  return {.name = std::move(name), .state = std::move(state), .jobId = std::move(jobId),
          .message = std::move(message)};
}

// "name/state" of every entry, in order.
std::vector<std::string> states(const types::Evacuation& e) {
  std::vector<std::string> out;
  for (const auto& vm : e.status.vms) out.push_back(vm.name + "/" + vm.state);
  return out;
}

TEST(EvacuationDecide, NothingFound) {
  struct Case {
    std::string sourceHost, sourceCluster;
    std::string label;
  };
  // One call takes an evacuation from no phase to Done, which is why both stamps are the same
  // instant. The second case names only a cluster, and the label in the message follows it.
  for (const auto& c : {Case{"h1", "", "h1"}, Case{"", "c1", "c1"}}) {
    types::Evacuation e = evacuation();
    e.spec.sourceHost = c.sourceHost;
    e.spec.sourceCluster = c.sourceCluster;
    const EvacDecision d = decideEvacuation(e, {}, kNow);
    EXPECT_TRUE(d.changed);
    EXPECT_TRUE(d.start.empty());
    EXPECT_EQ(e.status.phase, "Done");
    EXPECT_EQ(e.status.startedAt, kNow);
    EXPECT_EQ(e.status.finishedAt, kNow);
    EXPECT_EQ(e.status.message,
              "no VMs were found on " + c.label +
                  " to move. That is what Wendrel could see — confirm the source is actually "
                  "empty before decommissioning anything");
  }
}

TEST(EvacuationDecide, FinishedEvacuationsAreLeftAlone) {
  for (const char* phase : {"Done", "Failed", "Cancelled"}) {
    types::Evacuation e = evacuation();
    e.status.phase = phase;
    // There is work left on purpose, a pending entry and a new candidate, so an untouched record
    // shows that the phase alone ends the decision.
    e.status.vms = {entry("vm1", "Pending")};
    const std::string before = json::Encode(e);
    const EvacDecision d = decideEvacuation(e, {.candidates = {"vm2"}}, kNow);
    EXPECT_FALSE(d.changed) << phase;
    EXPECT_TRUE(d.start.empty());
    EXPECT_EQ(json::Encode(e), before);
  }
}

// Runs the evacuation to its end over five VMs: each started move gets a
// job, and every job runs for one tick before it succeeds.
TEST(EvacuationDecide, ConcurrencyLimit) {
  struct Case {
    int64_t concurrency;
    size_t limit;
  };
  // A limit below one acts as one. Each move then takes two ticks, so the starts fall on ticks 0,
  // 2, 4, 6 and 8 and the record is Done on tick 10, inside the bound of 20.
  for (const auto& c : {Case{0, 1}, Case{-2, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.concurrency);
    types::Evacuation e = evacuation(c.concurrency);
    EvacWorld w{.candidates = {"vm1", "vm2", "vm3", "vm4", "vm5"}};
    Time now = kNow;
    size_t most = 0, first = 0;
    for (int tick = 0; tick < 20 && e.status.phase != "Done"; ++tick) {
      const EvacDecision d = decideEvacuation(e, w, now);
      if (tick == 0) first = d.start.size();
      // A move first gets its job ID and only on the next tick a result, so every job is seen
      // unfinished once. The candidates are never shortened, so moved VMs keep being offered and
      // must not be added again.
      for (auto& vm : e.status.vms) {
        if (vm.state == "Moving" && vm.jobId.empty()) {
          vm.jobId = "job-" + vm.name;
        } else if (vm.state == "Moving") {
          w.jobs[vm.jobId] = {.done = true, .ok = true};
        }
      }
      const types::EvacuationCounts counts = types::Counts(e.status);
      most = std::max(most, static_cast<size_t>(counts.moving));
      now = now.Add(1s);
    }
    EXPECT_EQ(first, c.limit);
    EXPECT_EQ(most, c.limit);
    EXPECT_EQ(e.status.phase, "Done");
    EXPECT_EQ(e.status.message, "moved 5 VM(s) from h1 to h2");
  }
}

TEST(EvacuationDecide, AppendedAndSkippedInOneCall) {
  types::Evacuation e = evacuation(5);
  // vm2 is appended and skipped within the same call, so it never starts: it gets an end stamp and
  // no start stamp. Five places are free, so the limit is not what holds it back.
  const EvacDecision d = decideEvacuation(
      e, {.candidates = {"vm1", "vm2"}, .unmovable = {{"vm2", "it has a pass-through disk"}}},
      kNow);
  EXPECT_EQ(d.start, std::vector<std::string>{"vm1"});
  EXPECT_EQ(states(e), (std::vector<std::string>{"vm1/Moving", "vm2/Skipped"}));
  EXPECT_EQ(e.status.vms[1].message, "it has a pass-through disk");
  EXPECT_EQ(e.status.vms[1].endedAt, kNow);
  EXPECT_TRUE(e.status.vms[1].startedAt.IsZero());
  EXPECT_EQ(e.status.vms[0].startedAt, kNow);
  EXPECT_EQ(e.status.message, "moving h1 to h2 — 1 of 2 done") << "a skipped VM counts as done";
}

TEST(EvacuationDecide, UnmovableReasonsSkipOnlyPendingEntries) {
  types::Evacuation e = evacuation(5);
  e.status.phase = "Moving";
  e.status.vms = {entry("vm1", "Moving", "j1"), entry("vm2", "Moved")};
  decideEvacuation(e, {.unmovable = {{"vm1", "x"}, {"vm2", "x"}}}, kNow);
  EXPECT_EQ(states(e), (std::vector<std::string>{"vm1/Moving", "vm2/Moved"}));
}

TEST(EvacuationDecide, Outcomes) {
  // Continuing on failure keeps the stop rule out, so the message stays the plain progress count.
  // It goes from 0 to 1 of 4: ok counts as done, while the failed VM does not. j4 has no result in
  // the map and is treated like a running job.
  types::Evacuation e = evacuation(5, true);
  e.status.phase = "Moving";
  e.status.message = "moving h1 to h2 — 0 of 4 done";
  e.status.vms = {entry("ok", "Moving", "j1", "old note"), entry("bad", "Moving", "j2"),
                  entry("running", "Moving", "j3"), entry("unknown", "Moving", "j4")};
  const EvacWorld w{.jobs = {{"j1", {.done = true, .ok = true, .msg = "moved"}},
                             {"j2", {.done = true, .ok = false, .msg = "host refused"}},
                             {"j3", {.done = false}}}};
  const EvacDecision d = decideEvacuation(e, w, kNow);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(states(e), (std::vector<std::string>{"ok/Moved", "bad/Failed", "running/Moving",
                                                 "unknown/Moving"}));
  EXPECT_EQ(e.status.vms[0].message, "") << "a success clears the message";
  EXPECT_EQ(e.status.vms[1].message, "host refused");
  EXPECT_EQ(e.status.vms[0].endedAt, kNow);
  EXPECT_EQ(e.status.vms[1].endedAt, kNow);
  EXPECT_TRUE(e.status.vms[2].endedAt.IsZero());
  EXPECT_EQ(e.status.message, "moving h1 to h2 — 1 of 4 done");
}

TEST(EvacuationDecide, WaitingTickChangesNothing) {
  types::Evacuation e = evacuation();
  e.status.phase = "Moving";
  // This is the text the call would write itself; with any other message the first call would
  // report a change.
  e.status.message = "moving h1 to h2 — 0 of 2 done";
  e.status.vms = {entry("vm1", "Moving", "j1"), entry("vm2", "Pending")};
  const std::string before = json::Encode(e);
  // The job was never reported: the entry keeps moving, the record as it is.
  for (int i = 0; i < 3; ++i) {
    const EvacDecision d = decideEvacuation(e, {.candidates = {"vm1", "vm2"}}, kNow.Add(i * 1h));
    EXPECT_FALSE(d.changed);
    EXPECT_TRUE(d.start.empty());
  }
  EXPECT_EQ(json::Encode(e), before);
}

TEST(EvacuationDecide, NewVMMovesInItsTurn) {
  types::Evacuation e = evacuation();
  EvacDecision d = decideEvacuation(e, {.candidates = {"a"}}, kNow);
  ASSERT_EQ(d.start, std::vector<std::string>{"a"});
  e.status.vms[0].jobId = "ja";

  // The candidates now list b ahead of a, yet a keeps its place and b is appended after it,
  // without a second entry for a.
  d = decideEvacuation(e, {.candidates = {"b", "a"}}, kNow.Add(1s));
  EXPECT_TRUE(d.start.empty()) << "one move at a time";
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(states(e), (std::vector<std::string>{"a/Moving", "b/Pending"}));
  EXPECT_EQ(e.status.message, "moving h1 to h2 — 0 of 2 done");

  // a is no longer found on the source and its job has succeeded; its entry stays as part of the
  // count, and the place it frees goes to b in the same call.
  d = decideEvacuation(e, {.candidates = {"b"}, .jobs = {{"ja", {.done = true, .ok = true}}}},
                       kNow.Add(2s));
  EXPECT_EQ(d.start, std::vector<std::string>{"b"});
  EXPECT_EQ(e.status.message, "moving h1 to h2 — 1 of 2 done");
}

TEST(EvacuationDecide, StopRuleWaitsForRunningMovesThenFails) {
  types::Evacuation e = evacuation(3);
  e.status.phase = "Moving";
  e.status.vms = {entry("vm1", "Moving", "j1"), entry("vm2", "Moving", "j2"),
                  entry("vm3", "Moving", "j3"), entry("vm4", "Pending")};
  EvacWorld w{.jobs = {{"j1", {.done = true, .ok = false, .msg = "host refused"}}}};

  // Nothing in the world differs between the two ticks. vm1's failure frees one of three places,
  // but vm4 stays Pending, and the phase stays Moving while vm2 and vm3 run.
  for (int tick = 0; tick < 2; ++tick) {
    const EvacDecision d = decideEvacuation(e, w, kNow.Add(tick * 1s));
    EXPECT_TRUE(d.start.empty());
    EXPECT_TRUE(d.changed) << "written on every tick while moves finish";
    EXPECT_EQ(e.status.phase, "Moving");
    EXPECT_EQ(e.status.message,
              "vm1 (host refused) could not be moved, so nothing further is being started; 2 "
              "move(s) still finishing");
    EXPECT_EQ(e.status.vms[3].state, "Pending");
  }

  // One of the last two moves succeeds and one fails, which gives 1 moved and 3 still on h1: vm1
  // and vm3 failed, and vm4 never started. The message names vm1, the first failed entry in the
  // list, not vm3.
  w.jobs["j2"] = {.done = true, .ok = true};
  w.jobs["j3"] = {.done = true, .ok = false, .msg = "out of memory"};
  const EvacDecision d = decideEvacuation(e, w, kNow.Add(1min));
  EXPECT_TRUE(d.start.empty());
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(e.status.phase, "Failed");
  EXPECT_EQ(e.status.finishedAt, kNow.Add(1min));
  EXPECT_EQ(e.status.message,
            "stopped after vm1 (host refused) could not be moved. 1 moved, 3 still on h1. The "
            "first failure is usually about the two hosts rather than the one VM — check it, "
            "then start another evacuation to pick up the rest");
}

TEST(EvacuationDecide, ClosingMessages) {
  struct Case {
    std::string name;
    std::vector<types::EvacuationVM> vms;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all moved", {entry("vm1", "Moved"), entry("vm2", "Moved")}, "moved 2 VM(s) from h1 to h2"},
      {"moved and skipped", {entry("vm1", "Moved"), entry("vm2", "Skipped")},
       "moved 1 VM(s) from h1 to h2. 1 could not be live migrated and are still on h1"},
      {"only skipped", {entry("vm1", "Skipped"), entry("vm2", "Skipped")},
       "nothing was moved: 2 VM(s) on h1 cannot be live migrated and are still there"},
      {"1 of 3 failed",
       {entry("vm1", "Moved"), entry("vm2", "Failed", "j", "host refused"), entry("vm3", "Moved")},
       "moved 2 VM(s) from h1 to h2; 1 could not be moved: vm2 (host refused)"},
      {"moved, skipped and two failed",
       {entry("vm1", "Moved"), entry("vm2", "Skipped"), entry("vm3", "Failed", "j", "x"),
        entry("vm4", "Failed")},
       "moved 1 VM(s) from h1 to h2. 1 could not be live migrated and are still on h1; 2 could "
       "not be moved: vm3 (x), vm4"},
      {"the only VM failed", {entry("vm1", "Failed", "j", "x")},
       "nothing was moved from h1 to h2; 1 could not be moved: vm1 (x)"},
  };
  for (const auto& c : cases) {
    // With continueOnFailure a run that has failures still closes as Done, and the failures show
    // only in its entries and message.
    types::Evacuation e = evacuation(1, true);
    e.status.phase = "Moving";
    e.status.vms = c.vms;
    const EvacDecision d = decideEvacuation(e, {}, kNow);
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(d.changed);
    EXPECT_EQ(e.status.phase, "Done");
    EXPECT_EQ(e.status.finishedAt, kNow);
    EXPECT_EQ(e.status.message, c.message);
  }
}

TEST(EvacuationDecide, LabelsAndFirstFailure) {
  types::EvacuationSpec s{.sourceHost = "h1", .sourceCluster = "c1", .targetHost = "h2"};
  EXPECT_EQ(sourceLabel(s), "c1");
  EXPECT_EQ(targetLabel(s), "h2");
  s.targetCluster = "c2";
  EXPECT_EQ(targetLabel(s), "c2");

  types::EvacuationStatus st;
  EXPECT_EQ(firstFailure(st), "a VM");
  st.vms = {entry("vm1", "Moved"), entry("vm2", "Failed"), entry("vm3", "Failed", "", "x")};
  EXPECT_EQ(firstFailure(st), "vm2");
  // Failures are taken in list order, so vm2 hides vm3 until it is erased. An entry without a
  // message gives the bare name.
  st.vms.erase(st.vms.begin() + 1);
  EXPECT_EQ(firstFailure(st), "vm3 (x)");
}

}  // namespace
}  // namespace wendrel::controllers
