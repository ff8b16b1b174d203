/*
 * Runs the sweep against the in-memory store and against a subclass whose list or delete can be
 * made to fail. Each scenario checks the returned count together with the captured log lines, and
 * where it matters also what is left in the store. The logger's clock is fixed, so a line can be
 * compared down to its timestamp.
 */
#include "centre/store/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "centre/store/memory_store.h"

namespace wendrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Collects lines from a logger with a fixed clock.
struct Capture {
  // Guards appends from the log callback; the tests read lines without it, once the sweep has
  // returned.
  std::mutex mu;
  std::vector<std::string> lines;

  // The returned logger's callback holds a pointer to this Capture, so the Capture has to outlive
  // the logger.
  Logger logger() {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          // The view is copied into an owned string, so the line stays readable after the callback
          // ends.
          lines.emplace_back(line);
        },
        LogLevel::Debug, [] { return Time::FromUnix(1797529096, 0, 0); });
  }
};

// The message as it appears in the output, quotes included, so that fields can be appended to it
// when matching.
constexpr std::string_view kRemoving =
    "msg=\"startup sweep: removing a VM record with no name — it can never be reconciled by an "
    "agent and no console action can address it\"";

// An empty host or cluster leaves that part of the placement unset; an empty name makes the record
// one the sweep removes.
types::VM vmOn(std::string name, std::string host, std::string cluster) {
  types::VM vm;
  vm.meta.name = std::move(name);
  vm.spec.placement.hostName = std::move(host);
  vm.spec.placement.clusterName = std::move(cluster);
  return vm;
}

TEST(SweepUnreachable, RemovesTheNamelessVM) {
  struct Case {
    const char* host;
    const char* cluster;
    const char* placement;
  };
  // The four combinations of host and cluster. Values containing a space are expected in quotes,
  // so "unplaced" appears bare.
  const Case cases[] = {
      {"h1", "c1", "placement=\"cluster c1\""},  // the cluster wins over the host
      {"", "c1", "placement=\"cluster c1\""},
      {"h1", "", "placement=\"host h1\""},
      {"", "", "placement=unplaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placement);
    Memory mem;
    Context ctx;
    // A named neighbour that must survive, proving that the sweep picks by name and does not clear
    // the store.
    ASSERT_TRUE(mem.PutVM(ctx, vmOn("keep", "h1", "")));
    // The result is kept because its generated UID is needed for the expected log line.
    auto nameless = mem.PutVM(ctx, vmOn("", c.host, c.cluster));
    ASSERT_TRUE(nameless);
    types::VMStatus st;
    st.observedGeneration = 1;
    st.vmId = "4C4C4544-0042";
    // The status is put in by a separate write so that the log line has an observedGeneration and
    // a vmId to show.
    ASSERT_TRUE(mem.PutVMStatus(ctx, "", st));

    Capture cap;
    EXPECT_EQ(SweepUnreachable(ctx, mem, cap.logger()), 1);

    // Exactly one line: a successful delete adds nothing after the warning.
    ASSERT_EQ(cap.lines.size(), 1u);
    const std::string& line = cap.lines[0];
    EXPECT_THAT(line, StartsWith("time=2026-12-17T17:38:16.000+00:00 level=WARN "));
    EXPECT_THAT(
        line, HasSubstr(std::string(kRemoving) + " uid=" + nameless->meta.uid + " " + c.placement +
                        " generation=1 observedGeneration=1 vmId=4C4C4544-0042\n"));
    // Two layers are checked: the read itself succeeded, and it found no record.
    auto gone = mem.GetVM(ctx, "");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    auto kept = mem.GetVM(ctx, "keep");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->has_value());
  }
}

TEST(SweepUnreachable, NothingToRemove) {
  Memory mem;
  Context ctx;
  ASSERT_TRUE(mem.PutVM(ctx, vmOn("a", "h1", "")));
  ASSERT_TRUE(mem.PutVM(ctx, vmOn("b", "", "c1")));
  Capture cap;
  EXPECT_EQ(SweepUnreachable(ctx, mem, cap.logger()), 0);
  EXPECT_THAT(cap.lines, IsEmpty());
  auto vms = mem.ListVMs(ctx);
  ASSERT_TRUE(vms);
  EXPECT_EQ(vms->size(), 2u);

  // An empty list takes the same silent path as a list with only named VMs.
  Memory empty;
  EXPECT_EQ(SweepUnreachable(ctx, empty, cap.logger()), 0);
  EXPECT_THAT(cap.lines, IsEmpty());
}

// A store whose VM list or delete fails.
class Failing : public Memory {
 public:
  bool failList = false;
  bool failDelete = false;
  // Counts attempts, including those that fail, so a test can prove that no delete was tried.
  int deletes = 0;

  Result<std::vector<types::VM>> ListVMs(const Context& ctx) override {
    if (failList) return Fail("list vms: connection refused");
    return Memory::ListVMs(ctx);
  }
  Status DeleteVM(const Context& ctx, const std::string& name) override {
    ++deletes;
    if (failDelete) return Fail("delete vm: connection refused");
    return Memory::DeleteVM(ctx, name);
  }
};

TEST(SweepUnreachable, FailuresAreLoggedAndCountNothing) {
  Context ctx;
  {
    Failing store;
    store.failList = true;
    ASSERT_TRUE(store.PutVM(ctx, vmOn("", "", "c1")));
    Capture cap;
    EXPECT_EQ(SweepUnreachable(ctx, store, cap.logger()), 0);
    EXPECT_THAT(cap.lines,
                ElementsAre(HasSubstr("level=WARN msg=\"startup sweep: could not list VMs\" "
                                      "err=\"list vms: connection refused\"\n")));
    // A failed list ends the sweep before any delete, although a nameless VM is present.
    EXPECT_EQ(store.deletes, 0);
  }
  {
    Failing store;
    store.failDelete = true;
    ASSERT_TRUE(store.PutVM(ctx, vmOn("", "", "c1")));
    Capture cap;
    EXPECT_EQ(SweepUnreachable(ctx, store, cap.logger()), 0);
    // The warning was already written when the delete failed, so the error follows it and the
    // count is still 0.
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_THAT(cap.lines[0], HasSubstr("level=WARN " + std::string(kRemoving)));
    EXPECT_THAT(cap.lines[1],
                HasSubstr("level=ERROR msg=\"startup sweep: could not remove the nameless VM "
                          "record\" err=\"delete vm: connection refused\"\n"));
  }
}

}  // namespace
}  // namespace wendrel::store
