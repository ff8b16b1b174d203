/*
 * Checks how finished capture, deploy and storage move jobs become stored state. For each of the
 * three operations a typed fixture builds a job, runs it against the stores in settletest::Stores
 * and then compares the stored record and the log lines. Failures of the store itself are tested
 * apart, on a memory store behind a decorator that fails a named operation. Many tests compare
 * records as JSON, so that a change to a field they do not name still shows.
 */
#include "centre/templates/settle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/templates/settle_test_support.h"

namespace wendrel::templates_test {
namespace {

using settletest::JobOf;
using settletest::MakeVM;
using settletest::Val;

// ===========================================================================
// SettleCapture

types::VMTemplate CapturingTemplate(std::string name, std::string phase = "Capturing") {
  // The size, message and capture time start with values that no settlement below produces, so a
  // field left alone can be told from one that was set or cleared. A size of 777 afterwards means
  // that nobody touched it.
  types::VMTemplate t;
  t.name = std::move(name);
  t.description = "golden image";
  t.sourceDiskPath = "C:\\Images\\golden.vhdx";
  t.sourceHost = "hv7";
  t.diskSizeBytes = 777;
  t.status.phase = std::move(phase);
  t.status.message = "capture queued";
  t.status.jobId = "cap-job-1";
  t.status.capturedAt = Time::FromUnix(1700000000);
  return t;
}

template <class Factory>
class SettleCapture : public settletest::OnStore<Factory> {
 protected:
  void PutTemplate(const types::VMTemplate& t) {
    settletest::Done(this->S().PutVMTemplate(this->ctx_, t));
  }
  // A missing template is reported with ADD_FAILURE and an empty record is returned, because the
  // ASSERT macros can only be used in functions that return void.
  types::VMTemplate Template(const std::string& name) {
    auto t = Val(this->S().GetVMTemplate(this->ctx_, name));
    if (!t) {
      ADD_FAILURE() << "template " << name << " is gone";
      return {};
    }
    return *t;
  }
  void Settle(std::string_view state, std::string_view message, const types::JobParams& params) {
    templates::SettleCapture(this->ctx_, this->S(), this->log_.logger(), state, message,
                             JobOf("VMCaptureTemplate", params));
  }
};
TYPED_TEST_SUITE(SettleCapture, settletest::Stores, settletest::StoreNames);

TYPED_TEST(SettleCapture, SucceededMakesReadyWithTheLastReportedSize) {
  struct Case {
    const char* message;
    uint64_t size;
  };
  // The last byte count in the message wins, so the first case gives 4096 and not 123. The second
  // size is above the 32-bit limit of 4294967295. A message without a count gives 0, which
  // replaces the 777 the template started with.
  const Case cases[] = {
      {"copied (123 bytes) ok (4096 bytes)", 4096},
      {"captured (5368709120 bytes)", 5368709120ULL},
      {"captured, size unknown", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Put again for each case, since the settlement before it left the template "Ready" and only
    // one that is "Capturing" moves.
    this->PutTemplate(CapturingTemplate("t1"));
    // A store clock far from the system clock: the stamp must be the store's.
    const Time captured = Time::FromUnix(1600000000);
    this->FixClock(captured);
    this->Settle("Succeeded", c.message, {{"template", "t1"}});

    const types::VMTemplate t = this->Template("t1");
    EXPECT_EQ(t.status.phase, "Ready");
    EXPECT_EQ(t.status.message, "");
    // The job id must outlive the settlement: it still tells which job made the capture.
    EXPECT_EQ(t.status.jobId, "cap-job-1");
    EXPECT_EQ(t.diskSizeBytes, c.size);
    EXPECT_EQ(t.status.capturedAt, captured) << t.status.capturedAt.Format();
    // The rest of the record is written back as read.
    EXPECT_EQ(t.description, "golden image");
    EXPECT_EQ(t.sourceDiskPath, "C:\\Images\\golden.vhdx");
    EXPECT_EQ(t.sourceHost, "hv7");
  }
}

TYPED_TEST(SettleCapture, FailedOrCancelledMakesFailedAndKeepsTheSize) {
  struct Case {
    const char* state;
    const char* message;
    const char* want;
  };
  // White space around a message is trimmed off. When nothing is left, as with " \t ", a sentence
  // is built from the state instead, so a failed template does not end up without a reason.
  const Case cases[] = {
      {"Failed", "  disk is locked by another process\n", "disk is locked by another process"},
      {"Cancelled", "cancelled by bob", "cancelled by bob"},
      {"Failed", " \t ", "the capture job ended as Failed without reporting why"},
      {"Cancelled", "", "the capture job ended as Cancelled without reporting why"},
      // A byte count in a failure is not a size.
      {"Failed", "gave up after (4096 bytes)", "gave up after (4096 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + std::string(" ") + c.message);
    this->PutTemplate(CapturingTemplate("t1"));
    this->Settle(c.state, c.message, {{"template", "t1"}});
    const types::VMTemplate t = this->Template("t1");
    EXPECT_EQ(t.status.phase, "Failed");
    EXPECT_EQ(t.status.message, c.want);
    EXPECT_EQ(t.status.jobId, "cap-job-1");
    // The template started with a capture time, so a zero here shows that the failure cleared it.
    EXPECT_TRUE(t.status.capturedAt.IsZero()) << t.status.capturedAt.Format();
    // The size is left as it was even when the failure message holds "(4096 bytes)", because the
    // message is only parsed for a size on success.
    EXPECT_EQ(t.diskSizeBytes, 777u);
  }
}

TYPED_TEST(SettleCapture, OnlyATemplateStillCapturingMoves) {
  // "Failed" stands for a template whose capture an operator already
  // cancelled: the agent's late result must not revive it.
  for (const char* phase : {"Ready", "Failed", "capturing", ""}) {
    SCOPED_TRACE(phase);
    // The lower-case "capturing" and the empty phase show that the phase is compared exactly, with
    // no default for a missing one.
    const types::VMTemplate before = CapturingTemplate("t1", phase);
    this->PutTemplate(before);
    // All three states run against the same stored template. None may change it, so a single
    // comparison after the loop covers them.
    for (const char* state : {"Succeeded", "Failed", "Cancelled"}) {
      this->Settle(state, "(10 bytes)", {{"template", "t1"}});
    }
    EXPECT_EQ(json::Encode(this->Template("t1")), json::Encode(before));
  }
  // Leaving a template alone is a normal outcome and not an error: the update callback returns
  // false and nothing is logged.
  EXPECT_TRUE(this->log_.lines().empty());
}

// An edit of the template's profile that reaches the store just before
// the settlement does stands: the settlement changes only the status and
// size of the record stored at that moment.
TYPED_TEST(SettleCapture, AnEditJustBeforeTheSettlementStands) {
  // Wraps the same store the fixture uses, so the settlement goes through the hook while the test
  // can still reach the store directly.
  store::testing::FailingStore hooked(this->S());
  for (const char* state : {"Succeeded", "Cancelled"}) {
    SCOPED_TRACE(state);
    this->PutTemplate(CapturingTemplate("t1"));
    // The hook runs once the settlement has called the update but before the store carries it out,
    // the latest moment at which another writer could get in.
    hooked.Before("UpdateVMTemplate", [&] {
      // Made on the inner store and not through hooked, so the edit does not set off the hook
      // again.
      auto edited = this->S().UpdateVMTemplate(this->ctx_, "t1", [](types::VMTemplate& t) {
        t.description = "edited while capturing";
        t.processorCount = 8;
        return true;
      });
      ASSERT_TRUE(edited.has_value());
    });
    templates::SettleCapture(this->ctx_, hooked, this->log_.logger(), state, "(42 bytes)",
                             JobOf("VMCaptureTemplate", {{"template", "t1"}}));
    const types::VMTemplate t = this->Template("t1");
    // Both outcomes are tried because success and failure change different fields, and neither may
    // undo the edit.
    EXPECT_EQ(t.status.phase, std::string(state) == "Succeeded" ? "Ready" : "Failed");
    EXPECT_EQ(t.description, "edited while capturing");
    EXPECT_EQ(t.processorCount, 8);
  }
  // A write of the whole template would bring back stale fields, so the settlement must not use
  // one. The test's own PutTemplate calls go to the inner store and are not counted here.
  EXPECT_EQ(hooked.Calls("PutVMTemplate"), 0);
}

TYPED_TEST(SettleCapture, OtherStatesChangeNothing) {
  const types::VMTemplate before = CapturingTemplate("t1");
  this->PutTemplate(before);
  // "succeeded" and "FAILED" differ from real states only in letter case and must be ignored like
  // the unfinished ones.
  for (const char* state : {"Running", "Pending", "succeeded", "FAILED", ""}) {
    this->Settle(state, "(10 bytes)", {{"template", "t1"}});
  }
  EXPECT_EQ(json::Encode(this->Template("t1")), json::Encode(before));
}

// The first two jobs name no template and return before the store is asked. The last two name one
// that is not stored: the update then finds nothing to change, and that is not logged as a failure
// either.
TYPED_TEST(SettleCapture, NoTemplateToSettleDoesNothing) {
  this->PutTemplate(CapturingTemplate("t1"));
  this->Settle("Succeeded", "", {});
  this->Settle("Succeeded", "", {{"template", ""}});
  this->Settle("Succeeded", "", {{"template", "T1"}});  // names match exactly
  this->Settle("Succeeded", "", {{"template", "t2"}});
  EXPECT_EQ(this->Template("t1").status.phase, "Capturing");
  // A count of 1 shows that settling an unknown name did not create a template.
  EXPECT_EQ(Val(this->S().ListVMTemplates(this->ctx_)).size(), 1u);
  EXPECT_TRUE(this->log_.lines().empty());
}

// Store failures, on the memory store behind a decorator that fails chosen
// operations.
class SettleOnFailingStore : public ::testing::Test {
 protected:
  Context ctx_;
  store::Memory mem_;
  store::testing::FailingStore store_{mem_};
  settletest::LogLines log_;
};

using SettleCaptureFailures = SettleOnFailingStore;

// Both failures come from the same store call, and the log line depends on whether the update
// callback ran. Failing the whole operation means the template was never read, which gives "get
// template". Failing only its write comes after the callback, which gives "update template" with
// the phase it had chosen.
TEST_F(SettleCaptureFailures, ReadAndWriteFailuresAreLogged) {
  ASSERT_TRUE(mem_.PutVMTemplate(ctx_, CapturingTemplate("t1")));
  store_.Fail("UpdateVMTemplate");
  templates::SettleCapture(ctx_, store_, log_.logger(), "Succeeded", "(5 bytes)",
                JobOf("VMCaptureTemplate", {{"template", "t1"}}));
  EXPECT_EQ(log_.count({"level=ERROR", "msg=\"template capture: get template\"", "template=t1",
                        "err=\"injected failure of UpdateVMTemplate\""}),
            1u);

  store_.Heal();
  store_.Fail("UpdateVMTemplate:write");
  templates::SettleCapture(ctx_, store_, log_.logger(), "Cancelled", "cancelled by bob",
                JobOf("VMCaptureTemplate", {{"template", "t1"}}));
  EXPECT_EQ(log_.count({"level=ERROR", "msg=\"template capture: update template\"",
                        "template=t1", "phase=Failed", "err="}),
            1u);
  // The callback had already set its copy to "Failed", but a write that fails must leave the
  // stored phase as it was.
  EXPECT_EQ(Val(mem_.GetVMTemplate(ctx_, "t1"))->status.phase, "Capturing");
}

// ===========================================================================
// SettleDeploy

template <class Factory>
class SettleDeploy : public settletest::OnStore<Factory> {
 protected:
  void Settle(std::string_view state, const types::JobParams& params) {
    templates::SettleDeploy(this->ctx_, this->S(), this->log_.logger(), state,
                            JobOf("VMDeployFromTemplate", params));
  }
};
TYPED_TEST_SUITE(SettleDeploy, settletest::Stores, settletest::StoreNames);

TYPED_TEST(SettleDeploy, SucceededAuthorsTheVMFromItsSpec) {
  // A JSON member the record does not define is ignored, not refused.
  this->Settle("Succeeded",
               {{"vm", "web1"},
                {"template", "golden"},
                {"vmspec",
                 R"({"placement":{"hostName":"hv7"},"processorCount":2,"memoryStartupBytes":4096,)"
                 R"("disks":[{"path":"D:\\web1.vhdx"}],"unattendHint":"x"})"}});
  // The spec text holds "unattendHint", which is not a member of the record, and the members
  // around it must still arrive.
  auto vm = this->GetVM("web1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->spec.placement.hostName, "hv7");
  EXPECT_EQ(vm->spec.processorCount, 2);
  EXPECT_EQ(vm->spec.memoryStartupBytes, 4096u);
  ASSERT_EQ(vm->spec.disks.size(), 1u);
  EXPECT_EQ(vm->spec.disks[0].path, "D:\\web1.vhdx");
  // Nothing was stored under this name before, so the write creates the record and its generation
  // starts at 1.
  EXPECT_EQ(vm->meta.generation, 1);
  // The job's spec is the only source of the record, so the status stays empty until something
  // else reports one.
  EXPECT_TRUE(vm->status.phase.empty());
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"deployed VM authored from template\"",
                              "vm=web1", "template=golden"}),
            1u);
}

TYPED_TEST(SettleDeploy, AnExistingVMIsReplacedAsAnEdit) {
  types::VM existing = MakeVM("web1", "hv3");
  existing.spec.processorCount = 8;
  existing.meta.labels = std::map<std::string, std::string>{{"team", "web"}};
  // Keeps the record as stored, with the uid and generation that the checks after the settlement
  // are measured against.
  const types::VM stored = this->PutVM(existing);

  this->Settle("Succeeded",
               {{"vm", "web1"}, {"vmspec", R"({"placement":{"hostName":"hv7"},"processorCount":2})"}});
  auto vm = this->GetVM("web1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->spec.processorCount, 2);
  EXPECT_EQ(vm->spec.placement.hostName, "hv7");
  // The same uid with a generation one higher marks an edit of the existing VM. Deleting and
  // creating it anew would not keep both.
  EXPECT_EQ(vm->meta.uid, stored.meta.uid);
  EXPECT_EQ(vm->meta.generation, stored.meta.generation + 1);
  // Labels the write leaves out stay, as with any desired write.
  EXPECT_EQ(vm->meta.labels.value_or(std::map<std::string, std::string>{}),
            (std::map<std::string, std::string>{{"team", "web"}}));
}

TYPED_TEST(SettleDeploy, OnlySucceededAuthors) {
  for (const char* state : {"Failed", "Cancelled", "Running", "succeeded"}) {
    this->Settle(state, {{"vm", "web1"}, {"vmspec", R"({"processorCount":2})"}});
  }
  EXPECT_TRUE(this->VMNames().empty());
  EXPECT_TRUE(this->log_.lines().empty());
}

TYPED_TEST(SettleDeploy, AJobWithoutNameOrSpecAuthorsNothing) {
  // An absent parameter and an empty one are treated alike: two cases leave a key out, two give it
  // empty text, and all four must log the same error.
  const types::JobParams cases[] = {
      {{"vmspec", R"({"processorCount":2})"}},
      {{"vm", "web1"}},
      {{"vm", ""}, {"vmspec", R"({"processorCount":2})"}},
      {{"vm", "web1"}, {"vmspec", ""}},
  };
  for (const auto& params : cases) this->Settle("Succeeded", params);
  EXPECT_TRUE(this->VMNames().empty());
  EXPECT_EQ(this->log_.count({"level=ERROR",
                              "msg=\"template deploy: job carries no VM spec to author\"",
                              "job=0123456789abcdef0123456789abcdef"}),
            4u);
}

TYPED_TEST(SettleDeploy, ASpecThatDoesNotDecodeAuthorsNothing) {
  // In order: a cut-off object, text where a number belongs, a fraction for a whole number, a
  // second value after the first, and a list in place of an object. The fourth fails although its
  // first value is valid, because text after the value is refused.
  for (const char* spec : {"{", R"({"processorCount":"two"})", R"({"processorCount":1.5})",
                           R"({"processorCount":2} {"processorCount":3})", "[]"}) {
    SCOPED_TRACE(spec);
    // Cleared each time, so the count of 1 below belongs to this spec alone.
    this->log_.clear();
    this->Settle("Succeeded", {{"vm", "web1"}, {"vmspec", spec}});
    EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"template deploy: unmarshal VM spec\"",
                                "vm=web1", "err="}),
              1u);
  }
  EXPECT_TRUE(this->VMNames().empty());
}

using SettleDeployFailures = SettleOnFailingStore;

TEST_F(SettleDeployFailures, AFailedWriteIsLogged) {
  store_.Fail("PutVM");
  // "{}" is a complete spec with no members set, so the job passes the earlier checks and gets as
  // far as the write.
  templates::SettleDeploy(ctx_, store_, log_.logger(), "Succeeded",
               JobOf("VMDeployFromTemplate", {{"vm", "web1"}, {"vmspec", "{}"}}));
  EXPECT_EQ(log_.count({"level=ERROR", "msg=\"template deploy: author VM desired state\"",
                        "vm=web1", "err=\"injected failure of PutVM"}),
            1u);
  // The run must end at the failed write, without also claiming that the VM was authored.
  EXPECT_EQ(log_.count({"deployed VM authored"}), 0u);
}

// ===========================================================================
// ApplyMovedDiskPaths

types::VM VMWithDisks(std::vector<types::VMDiskSpec> disks) {
  // The name is fixed to web1, the VM that the storage move jobs below refer to.
  types::VM vm = MakeVM("web1", "hv7");
  vm.spec.disks = std::move(disks);
  return vm;
}

template <class Factory>
class MovedDiskPaths : public settletest::OnStore<Factory> {
 protected:
  void Apply(std::string_view state, const types::JobParams& params) {
    templates::ApplyMovedDiskPaths(this->ctx_, this->S(), this->log_.logger(), state,
                        JobOf("VMMoveStorage", params));
  }
};
TYPED_TEST_SUITE(MovedDiskPaths, settletest::Stores, settletest::StoreNames);

TYPED_TEST(MovedDiskPaths, PathsTakeTheNewSpellingAndLoseTheirSize) {
  struct Case {
    const char* name;
    std::vector<types::VMDiskSpec> disks;
    const char* paths;
    // Whether the settlement should write the VM. A write shows as a generation one higher and one
    // info line, no write as the same generation and an empty log.
    bool written;
    std::vector<types::VMDiskSpec> want;
  };
  // A disk is skipped when its path matches apart from letter case and it has no size; otherwise
  // it takes the job's path and a size of 0. In the third case a.vhdx is skipped while b.vhdx,
  // with its size of 100, is changed, and that one change is enough for the VM to be written.
  const std::vector<Case> cases = {
      {"moved",
       {{"C:\\VMs\\a.vhdx", 0, true}, {"C:\\VMs\\b.vhdx", 0, false}},
       R"(["D:\\VMs\\a.vhdx","D:\\VMs\\b.vhdx"])",
       true,
       {{"D:\\VMs\\a.vhdx", 0, true}, {"D:\\VMs\\b.vhdx", 0, false}}},
      {"only letter case differs, no sizes",
       {{"C:\\VMs\\a.vhdx", 0, false}},
       R"(["c:\\vms\\A.VHDX"])",
       false,
       {{"C:\\VMs\\a.vhdx", 0, false}}},
      {"only letter case differs, one size",
       {{"C:\\VMs\\a.vhdx", 0, false}, {"C:\\VMs\\b.vhdx", 100, false}},
       R"(["c:\\vms\\a.vhdx","c:\\vms\\b.vhdx"])",
       true,
       // Each disk by itself: the one without a size keeps its spelling.
       {{"C:\\VMs\\a.vhdx", 0, false}, {"c:\\vms\\b.vhdx", 0, false}}},
      {"same path with a size",
       {{"C:\\VMs\\a.vhdx", 5, false}},
       R"(["C:\\VMs\\a.vhdx"])",
       true,
       {{"C:\\VMs\\a.vhdx", 0, false}}},
      {"no disks, empty list", {}, "[]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->log_.clear();
    // The cases share one VM, whose generation carries on from case to case, so the expected value
    // is counted from this record and not from 1.
    const types::VM before = this->PutVM(VMWithDisks(c.disks));
    this->Apply("Succeeded", {{"vm", "web1"}, {"disks", c.paths}, {"dest", "D:\\VMs"}});
    auto vm = this->GetVM("web1");
    ASSERT_TRUE(vm);
    EXPECT_EQ(json::Encode(vm->spec.disks), json::Encode(c.want));
    EXPECT_EQ(vm->meta.generation, before.meta.generation + (c.written ? 1 : 0));
    EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"authored moved disk paths\"", "vm=web1",
                                "dest=D:\\VMs"}),
              c.written ? 1u : 0u);
    if (!c.written) {
      EXPECT_TRUE(this->log_.lines().empty());
    }
  }
}

TYPED_TEST(MovedDiskPaths, ADiskCountChangedSinceQueuedLeavesThePaths) {
  // Two disks are stored and the job carries one path, so it cannot be told which disk that path
  // is for. The size of 10 must survive too: a mismatch leaves the whole spec alone, not just the
  // paths.
  const types::VM before =
      this->PutVM(VMWithDisks({{"C:\\a.vhdx", 10, false}, {"C:\\b.vhdx", 0, false}}));
  this->Apply("Succeeded", {{"vm", "web1"}, {"disks", R"(["D:\\a.vhdx"])"}});
  auto vm = this->GetVM("web1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(json::Encode(vm->spec), json::Encode(before.spec));
  EXPECT_EQ(vm->meta.generation, before.meta.generation);
  // planned counts the paths in the job and now counts the disks in the record.
  EXPECT_EQ(this->log_.count({"level=WARN",
                              "msg=\"move storage: disk count changed since the move was queued; "
                              "leaving paths to the observed sync\"",
                              "vm=web1", "planned=1", "now=2"}),
            1u);
}

TYPED_TEST(MovedDiskPaths, BadJobsAndMissingVMsAreLogged) {
  const types::VM before = this->PutVM(VMWithDisks({{"C:\\a.vhdx", 0, false}}));
  struct Case {
    types::JobParams params;
    std::vector<std::string_view> line;
  };
  // The cases follow the order of the checks: missing parameters, then text that does not decode,
  // then the VM lookup. One number among the paths spoils the whole list. A VM that is not there
  // gives ok=false with an empty err, which sets it apart from a read that failed.
  const std::vector<Case> cases = {
      {{{"disks", R"(["D:\\a.vhdx"])"}},
       {"level=ERROR", "msg=\"move storage: job carries no destination paths\"", "vm=\"\""}},
      {{{"vm", "web1"}},
       {"level=ERROR", "msg=\"move storage: job carries no destination paths\"", "vm=web1"}},
      {{{"vm", "web1"}, {"disks", R"(["D:\\a.vhdx",1])"}},
       {"level=ERROR", "msg=\"move storage: unmarshal destination paths\"", "vm=web1", "err="}},
      {{{"vm", "web1"}, {"disks", R"("D:\\a.vhdx")"}},
       {"level=ERROR", "msg=\"move storage: unmarshal destination paths\"", "vm=web1"}},
      {{{"vm", "web9"}, {"disks", R"(["D:\\a.vhdx"])"}},
       {"level=ERROR", "msg=\"move storage: get vm\"", "vm=web9", "ok=false", "err=\"\""}},
  };
  for (const Case& c : cases) {
    this->log_.clear();
    this->Apply("Succeeded", c.params);
    const auto lines = this->log_.lines();
    // A single line shows that the first problem ended the run and later checks were not reached.
    ASSERT_EQ(lines.size(), 1u);
    for (std::string_view part : c.line) EXPECT_NE(lines[0].find(part), std::string::npos) << part;
  }
  // This job would move the disk if it had succeeded, so only the state can be what holds it back.
  for (const char* state : {"Failed", "Cancelled", "Running"}) {
    this->Apply(state, {{"vm", "web1"}, {"disks", R"(["D:\\a.vhdx"])"}});
  }
  auto vm = this->GetVM("web1");
  ASSERT_TRUE(vm);
  // Compares the whole record once at the end, which shows that none of the runs above wrote to
  // web1.
  EXPECT_EQ(json::Encode(*vm), json::Encode(before));
  EXPECT_EQ(this->VMNames(), std::vector<std::string>{"web1"});
}

using MovedDiskPathsFailures = SettleOnFailingStore;

TEST_F(MovedDiskPathsFailures, ReadAndWriteFailuresAreLogged) {
  ASSERT_TRUE(mem_.PutVM(ctx_, VMWithDisks({{"C:\\a.vhdx", 0, false}})));
  // One job serves both runs, because neither failure changes the stored VM.
  const types::Job job = JobOf("VMMoveStorage", {{"vm", "web1"}, {"disks", R"(["D:\\a.vhdx"])"}});
  store_.Fail("GetVM");
  templates::ApplyMovedDiskPaths(ctx_, store_, log_.logger(), "Succeeded", job);
  // Here err carries the store's message, unlike the empty err logged for a VM that does not
  // exist.
  EXPECT_EQ(log_.count({"level=ERROR", "msg=\"move storage: get vm\"", "vm=web1", "ok=false",
                        "err=\"injected failure of GetVM"}),
            1u);
  store_.Heal();
  store_.Fail("PutVM");
  templates::ApplyMovedDiskPaths(ctx_, store_, log_.logger(), "Succeeded", job);
  EXPECT_EQ(log_.count({"level=ERROR", "msg=\"move storage: author moved disk paths\"",
                        "vm=web1", "err=\"injected failure of PutVM"}),
            1u);
  // Read from mem_ directly, past the failing decorator: the new path was set only on the copy,
  // and the stored disk keeps its old one.
  EXPECT_EQ(Val(mem_.GetVM(ctx_, "web1"))->spec.disks[0].path, "C:\\a.vhdx");
}

}  // namespace
}  // namespace wendrel::templates_test
