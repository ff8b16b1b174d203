/*
 * Checks the re-keying of a VM's desired record after a rename, through the store's contents and
 * the log lines. The typed suite runs the outcomes that depend on the job and the stored records
 * against the stores in settletest::Stores. A second fixture puts a failing decorator before a
 * memory store, to show what is left behind when a single store operation fails.
 */
#include "centre/templates/renamevm.h"

#include <gtest/gtest.h>

#include <map>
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
using Names = std::vector<std::string>;

// Names from the base class need this-> here and in the typed tests, because the base depends on
// the template parameter.
template <class Factory>
class ApplyRename : public settletest::OnStore<Factory> {
 protected:
  void Rename(std::string_view state, const types::JobParams& params) {
    templates::ApplyRename(this->ctx_, this->S(), this->log_.logger(), state,
                           JobOf("VMRename", params));
  }
  // Sets a processor count, a disk and a label besides the name, so a re-key that dropped part of
  // the record would show.
  types::VM Web1() {
    types::VM vm = MakeVM("web1", "hv7");
    vm.spec.processorCount = 4;
    vm.spec.disks = {{"C:\\VMs\\web1.vhdx", 0, true}};
    vm.meta.labels = std::map<std::string, std::string>{{"folder", "web"}};
    return vm;
  }
};
TYPED_TEST_SUITE(ApplyRename, settletest::Stores, settletest::StoreNames);

TYPED_TEST(ApplyRename, SucceededReKeysTheRecordUnderTheTrimmedNewName) {
  const types::VM before = this->PutVM(this->Web1());
  this->Rename("Succeeded", {{"vm", " web1\t"}, {"newName", " web2 "}});
  // Comparing the full list of names proves both halves of the move: web2 is there and web1 is
  // gone.
  EXPECT_EQ(this->VMNames(), Names{"web2"});
  auto vm = this->GetVM("web2");
  ASSERT_TRUE(vm);
  // Spec and labels are compared apart from the rest of the record, since its name is meant to
  // differ.
  EXPECT_EQ(json::Encode(vm->spec), json::Encode(before.spec));
  EXPECT_EQ(vm->meta.labels, before.meta.labels);
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"re-keyed desired state after rename\"",
                              "from=web1", "to=web2"}),
            1u);
}

TYPED_TEST(ApplyRename, NothingMovesWithoutAChangeOfName) {
  const types::VM before = this->PutVM(this->Web1());
  // Another letter case is the same VM; other states and misspelt states
  // settle nothing.
  this->Rename("Succeeded", {{"vm", "web1"}, {"newName", "WEB1"}});
  // The lower-case "succeeded" is here because states are compared exactly, unlike VM names.
  for (const char* state : {"Failed", "Cancelled", "Running", "succeeded"}) {
    this->Rename(state, {{"vm", "web1"}, {"newName", "web2"}});
  }
  EXPECT_EQ(this->VMNames(), Names{"web1"});
  EXPECT_EQ(json::Encode(*this->GetVM("web1")), json::Encode(before));
  EXPECT_TRUE(this->log_.lines().empty());
}

TYPED_TEST(ApplyRename, AJobWithoutBothNamesIsLogged) {
  this->PutVM(this->Web1());
  // Two jobs lack a key and two hold a name that trims to nothing. All four must end in the same
  // error, hence the count of 4 below.
  const types::JobParams cases[] = {
      {{"newName", "web2"}},
      {{"vm", "web1"}},
      {{"vm", "  "}, {"newName", "web2"}},
      {{"vm", "web1"}, {"newName", "\t"}},
  };
  for (const auto& params : cases) this->Rename("Succeeded", params);
  EXPECT_EQ(this->VMNames(), Names{"web1"});
  EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"rename: job carries no names\"",
                              "job=0123456789abcdef0123456789abcdef"}),
            4u);
}

TYPED_TEST(ApplyRename, NoRecordUnderTheOldNameIsOnlyNoted) {
  this->Rename("Succeeded", {{"vm", "web1"}, {"newName", "web2"}});
  EXPECT_TRUE(this->VMNames().empty());
  EXPECT_EQ(this->log_.count({"level=INFO",
                              "msg=\"rename: no desired state under the old name; nothing to "
                              "re-key\"",
                              "from=web1", "to=web2"}),
            1u);
}

TYPED_TEST(ApplyRename, ARecordUnderTheNewNameBlocksTheReKey) {
  const types::VM web1 = this->PutVM(this->Web1());
  // The blocking record sits on another host than web1, so overwriting either record with the
  // other would change its JSON.
  const types::VM web2 = this->PutVM(MakeVM("web2", "hv9"));
  this->Rename("Succeeded", {{"vm", "web1"}, {"newName", "web2"}});
  EXPECT_EQ(json::Encode(*this->GetVM("web1")), json::Encode(web1));
  EXPECT_EQ(json::Encode(*this->GetVM("web2")), json::Encode(web2));
  EXPECT_EQ(this->log_.count({"level=ERROR",
                              "msg=\"rename: a VM is already declared under the new name; "
                              "desired state was NOT re-keyed\"",
                              "from=web1", "to=web2"}),
            1u);
}

class ApplyRenameFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    types::VM vm = MakeVM("web1", "hv7");
    ASSERT_TRUE(mem_.PutVM(ctx_, vm));
  }
  void Rename() {
    templates::ApplyRename(ctx_, store_, log_.logger(), "Succeeded",
                           JobOf("VMRename", {{"vm", "web1"}, {"newName", "web2"}}));
  }
  // Reads mem_ and not store_, so an injected failure cannot disturb the check itself.
  Names VMNames() {
    Names out;
    for (const auto& v : Val(mem_.ListVMs(ctx_))) out.push_back(v.meta.name);
    return out;
  }

  Context ctx_;
  store::Memory mem_;
  // Built on mem_, which must therefore be declared before it.
  store::testing::FailingStore store_{mem_};
  settletest::LogLines log_;
};

TEST_F(ApplyRenameFailures, EachFailedStepIsLoggedAndStops) {
  struct Case {
    const char* op;
    std::vector<std::string_view> line;
    Names after;
  };
  // The GetVM case stops at the first lookup, which is why its line names web1 and not web2.
  const Case cases[] = {
      {"GetVM", {"level=ERROR", "msg=\"rename: get vm\"", "vm=web1", "err="}, {"web1"}},
      {"PutVM",
       {"level=ERROR", "msg=\"rename: write the new record\"", "from=web1", "to=web2", "err="},
       {"web1"}},
      // The new record is written first, so a failed delete leaves both.
      {"DeleteVM",
       {"level=ERROR",
        "msg=\"rename: the new record was written and the old one could not be removed; the VM "
        "is declared twice\"",
        "from=web1", "to=web2", "err=\"injected failure of DeleteVM\""},
       {"web1", "web2"}},
  };
  // The order of the cases matters: the stored records carry over from one to the next. DeleteVM
  // comes last because it leaves web2 behind, and a later run would then stop at the check for a
  // taken name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    log_.clear();
    // Lifts the failure set by the previous case, so that only the operation under test fails.
    store_.Heal();
    store_.Fail(c.op);
    Rename();
    const auto lines = log_.lines();
    // Exactly one line proves that the run stopped at the failed step and logged nothing further.
    ASSERT_EQ(lines.size(), 1u);
    for (std::string_view part : c.line) EXPECT_NE(lines[0].find(part), std::string::npos) << part;
    EXPECT_EQ(VMNames(), c.after);
  }
}

}  // namespace
}  // namespace wendrel::templates_test
