/*
 * Pins down the migration state machine and the helpers that fold copy reports into a migration's
 * status. decideMigration changes the record it is given and returns the step to run next, so the
 * tests check both the returned step and the record left behind. The fold tests build pass reports
 * in memory and check how disks, pass counters, convergence and live progress build up over
 * successive calls. Time is always passed in as an argument, so each timestamp can be compared
 * exactly. The user-facing messages are compared as whole strings, so rewording one means changing
 * it here too.
 */
#include "centre/controllers/migration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace wendrel::controllers {
namespace {

using types::MigrationDisk;
using types::MigrationPassDisk;
using types::MigrationPassResult;

constexpr int64_t kMiB = 1024 * 1024;
// Multiplying by the 64-bit kMiB keeps the arithmetic in int64_t; sizes such as 40 * kGiB would
// overflow a 32-bit int.
constexpr int64_t kGiB = 1024 * kMiB;

const Time kNow = Time::FromUnix(1'750'000'000, 0);
// The helper below puts this in startedAt, so a start time stamped again with kNow shows up as a
// difference.
const Time kEarlier = Time::FromUnix(1'740'000'000, 0);

const std::string kNoMarkers =
    "the base copy finished, but the source reported no change-tracking markers, so there is "
    "nothing for a delta pass to copy \"since\" — every further pass would read the whole disk "
    "again. Change tracking takes effect at power-on: restart the source VM in VMware and "
    "migrate it again, or migrate it cold.";
const std::string kReady =
    "the disks are copied and the source is still running. Release the cutover when the window "
    "suits: Wendrel will stop the guest, copy what has changed since this copy, and build the VM "
    "here";
const std::string kCancelled =
    "stopped at your request. The source VM is untouched and still running where it was; "
    "anything copied here is discarded.";
const std::string kPreparing =
    "turning on Changed Block Tracking, which is what lets later passes copy only what changed";

// An empty changeId stands for a disk whose source reported no change marker, which is what
// decides whether a warm base copy can go on.
MigrationDisk disk(int32_t key, std::string changeId = "") {
  MigrationDisk d;
  d.key = key;
  d.changeId = std::move(changeId);
  return d;
}

// An empty jobId means there is no job to wait for, so decideMigration acts on the phase at once
// even when ended is false.
types::Migration migration(std::string_view phase, bool warm, std::string jobId = "") {
  types::Migration m;
  m.meta.name = "m1";
  m.spec.targetHost = "h1";
  m.spec.warm = warm;
  m.status.phase = std::string(phase);
  m.status.jobId = std::move(jobId);
  m.status.startedAt = kEarlier;
  return m;
}

// One call and its outcome. The fields down to cancel are the input, and the rest is what the
// record and the decision must hold afterwards.
struct DecideCase {
  const char* name;
  types::Migration in;
  bool ended, succeeded;
  const char* jobMsg;
  bool cutover, cancel;
  // Expected:
  MigrationStep step;
  bool changed;
  std::string phase, message, jobId;
  bool finished;  // finishedAt == now
};

// The rows fix the order in which conditions win: a finished phase ignores everything, then comes
// a cancel, then a failed job, then waiting for a running job, and only then the phase's own
// transition. A failure or a normal advance clears jobId, while a cancel leaves it in place.
TEST(MigrationDecide, PhaseTable) {
  // With tracking already recorded as on, Pending goes straight to the base copy and skips
  // Preparing.
  auto warmCBT = migration("Pending", true);
  warmCBT.status.cbtEnabledByWendrel = true;
  // The warm base copy fails only when disks are recorded and none has a marker. One marked disk
  // among two is enough to go on, and so is an empty disk list.
  auto twoUnmarked = migration("BaseCopy", true, "j1");
  twoUnmarked.status.disks = {disk(2000), disk(2001)};
  auto oneMarked = migration("BaseCopy", true, "j1");
  oneMarked.status.disks = {disk(2000), disk(2001, "52 1")};
  auto done = migration("Done", false);
  // A message already in place shows that a finished record is not rewritten.
  done.status.message = "earlier";

  // Rows are filled by position, and swapping two neighbouring bools still compiles, so check new
  // rows against the field order. As an example, the row with the cutover released early has
  // ended, succeeded and cutover all true, yet expects ReadyToCutOver with step None, because one
  // call moves the record by one phase only.
  const std::vector<DecideCase> cases = {
      {"terminal ignores a cancel", done, false, false, "", false, true,  //
       MigrationStep::None, false, "Done", "earlier", "", false},
      {"terminal ignores a failed job", migration("Failed", false, "j1"), true, false, "x", false, false,
       MigrationStep::None, false, "Failed", "", "j1", false},
      {"cancel beats a failed job", migration("BaseCopy", false, "j1"), true, false, "disk full", false, true,
       MigrationStep::Cleanup, true, "Cancelled", kCancelled, "j1", true},
      {"cancel with no job", migration("Pending", false), false, false, "", false, true,  //
       MigrationStep::Cleanup, true, "Cancelled", kCancelled, "", true},
      {"failed job naming the host in another case", migration("BaseCopy", false, "j1"), true, false,
       "H1 refused", false, false, MigrationStep::Cleanup, true, "Failed", "H1 refused", "", true},
      {"failed job not naming the host", migration("BaseCopy", false, "j1"), true, false, " disk full ", false,
       false, MigrationStep::Cleanup, true, "Failed", "h1: disk full", "", true},
      {"failed job without a message", migration("BaseCopy", false, "j1"), true, false, "", false, false,
       MigrationStep::Cleanup, true, "Failed", "", "", true},
      {"job still running", migration("BaseCopy", false, "j1"), false, false, "", true, false,  //
       MigrationStep::None, false, "BaseCopy", "", "j1", false},
      {"pending cold", migration("Pending", false), false, false, "", false, false,  //
       MigrationStep::BasePass, true, "BaseCopy", "copying the disks", "", false},
      {"empty phase warm", migration("", true), false, false, "", false, false,  //
       MigrationStep::EnableCBT, true, "Preparing", kPreparing, "", false},
      {"pending warm, tracking already on", warmCBT, false, false, "", false, false,  //
       MigrationStep::BasePass, true, "BaseCopy", "copying the disks", "", false},
      {"preparing done", migration("Preparing", true, "j1"), true, true, "", false, false,
       MigrationStep::BasePass, true, "BaseCopy",
       "copying the disks — the guest keeps running, reading from a snapshot", "", false},
      {"warm base copy without markers", twoUnmarked, true, true, "", false, false,  //
       MigrationStep::Cleanup, true, "Failed", kNoMarkers, "", true},
      {"warm base copy with one marker", oneMarked, true, true, "", false, false,  //
       MigrationStep::None, true, "ReadyToCutOver", kReady, "", false},
      {"warm base copy with no disks recorded", migration("BaseCopy", true), false, false, "", false, false,
       MigrationStep::None, true, "ReadyToCutOver", kReady, "", false},
      {"warm base copy with the cutover released early", migration("BaseCopy", true, "j1"), true, true, "",
       true, false, MigrationStep::None, true, "ReadyToCutOver", kReady, "", false},
      {"cold base copy", migration("BaseCopy", false), false, false, "", false, false,  //
       MigrationStep::Import, true, "Importing", "building the VM here", "", false},
      {"cold base copy never waits for a cutover", migration("BaseCopy", false, "j1"), true, true, "", true,
       false, MigrationStep::Import, true, "Importing", "building the VM here", "", false},
      {"ready, released", migration("ReadyToCutOver", true), false, false, "", true, false,
       MigrationStep::FinalPass, true, "CuttingOver", "shutting the source down and copying the last of it", "",
       false},
      {"ready, not released", migration("ReadyToCutOver", true), false, false, "", false, false,  //
       MigrationStep::None, false, "ReadyToCutOver", "", "", false},
      {"final pass done", migration("CuttingOver", true, "j1"), true, true, "", true, false,  //
       MigrationStep::Import, true, "Importing", "building the VM here", "", false},
      {"imported", migration("Importing", false), false, false, "", false, false,  //
       MigrationStep::Cleanup, true, "Done",
       "migrated to h1. The source VM is powered off and still registered in VMware — nothing there was "
       "deleted.",
       "", true},
      {"unknown phase", migration("Weird", false), false, false, "", true, false,  //
       MigrationStep::None, false, "Weird", "", "", false},
      {"unknown phase after its job", migration("Weird", false, "j1"), true, true, "", false, false,
       MigrationStep::None, true, "Weird", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // decideMigration writes into its argument, so it works on a copy and c.in stays as the
    // reference for the comparison below.
    types::Migration m = c.in;
    MigrationDecision d = decideMigration(m, c.ended, c.succeeded, c.jobMsg, c.cutover, c.cancel, kNow);
    EXPECT_EQ(d.step, c.step);
    EXPECT_EQ(d.changed, c.changed);
    EXPECT_EQ(m.status.phase, c.phase);
    EXPECT_EQ(m.status.message, c.message);
    EXPECT_EQ(m.status.jobId, c.jobId);
    // Checked in both directions: rows that do not finish must not carry kNow either.
    EXPECT_EQ(m.status.finishedAt == kNow, c.finished);
    if (!c.changed) {
      // Comparing the encoded records also catches a change to an encoded field that has no
      // expectation of its own here.
      EXPECT_EQ(json::Encode(m), json::Encode(c.in)) << "an unchanged record";
    }
  }
}

// The same record goes through two transitions, Pending to Preparing and Preparing to BaseCopy, so
// the second call sees exactly what the first one left.
TEST(MigrationDecide, PendingStampsTheStartAndPreparingTurnsTrackingOn) {
  auto m = migration("Pending", true);
  decideMigration(m, false, false, "", false, false, kNow);
  EXPECT_EQ(m.status.startedAt, kNow);
  EXPECT_FALSE(m.status.cbtEnabledByWendrel);
  // Stands in for the job that turns tracking on. The next call reports it as ended and succeeded,
  // and only then is the tracking flag set.
  m.status.jobId = "cbt";
  // The clock is five seconds further on, so stamping the start again would be noticed.
  decideMigration(m, true, true, "", false, false, kNow.Add(std::chrono::seconds(5)));
  EXPECT_TRUE(m.status.cbtEnabledByWendrel);
  EXPECT_EQ(m.status.startedAt, kNow) << "only Pending stamps the start";
}

// An early release is not lost, but it does not skip ReadyToCutOver: the first call parks the
// record there and the second starts the final pass.
TEST(MigrationDecide, CutoverReleasedDuringTheBaseCopyActsAtTheNextCall) {
  auto m = migration("BaseCopy", true, "base");
  m.status.disks = {disk(2000, "c1")};
  auto first = decideMigration(m, true, true, "", true, false, kNow);
  EXPECT_EQ(first.step, MigrationStep::None);
  EXPECT_EQ(m.status.phase, "ReadyToCutOver");
  // The first call cleared the job id, so ended being false does not mean a job is still running
  // and the release takes effect.
  auto second = decideMigration(m, false, false, "", true, false, kNow);
  EXPECT_EQ(second.step, MigrationStep::FinalPass);
  EXPECT_EQ(m.status.phase, "CuttingOver");
}

TEST(MigrationDecide, NoMarkersMessageIs300Bytes) {
  auto m = migration("BaseCopy", true);
  m.status.disks = {disk(2000), disk(2001)};
  decideMigration(m, false, false, "", false, false, kNow);
  // size() counts UTF-8 bytes, not characters, so the dash in the text counts as three.
  EXPECT_EQ(m.status.message.size(), 300u);
  EXPECT_NE(m.status.message.find(" \"since\" "), std::string::npos);
}

// The number of passes is mentioned only for a warm migration; the cold row has 3 and leaves it
// out. Only exactly 1 gives the singular, so 0 reads "0 sync passes".
TEST(MigrationDecide, DoneMessage) {
  struct Case {
    bool warm;
    int64_t passes;
    std::string want;
  };
  const std::string tail = ". The source VM is powered off and still registered in VMware — nothing there was deleted.";
  const Case cases[] = {
      {true, 2, "migrated to h1 after 2 sync passes" + tail},
      {true, 1, "migrated to h1 after 1 sync pass" + tail},
      {true, 0, "migrated to h1 after 0 sync passes" + tail},
      {false, 3, "migrated to h1" + tail},
  };
  for (const auto& c : cases) {
    auto m = migration("Importing", c.warm);
    m.status.passes = c.passes;
    EXPECT_EQ(doneMessage(m), c.want);
  }
}

// The host is put in front of the text unless the text already contains it, ignoring case. Both
// are trimmed first, so " h1 " with " disk full " gives "h1: disk full". A blank text stays empty
// rather than becoming a bare host name, and a blank host adds no prefix. The match is on a plain
// substring: "host h10 down" contains "h1" and is left as it is.
TEST(MigrationDecide, WhoFailed) {
  struct Case {
    const char* host;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"h1", "H1 refused", "H1 refused"},
      {" h1 ", " disk full ", "h1: disk full"},
      {"h1", "", ""},
      {"h1", "   ", ""},
      {"", "disk full", "disk full"},
      {"  ", " disk full", "disk full"},
      {"Hyper-V-01", "copy to hyper-v-01 failed", "copy to hyper-v-01 failed"},
      {"h1", "host h10 down", "host h10 down"},
  };
  for (const auto& c : cases) EXPECT_EQ(whoFailed(c.host, c.text), c.want) << c.host << " / " << c.text;
}

// --- the folds of the controller -------------------------------------------------------

MigrationPassDisk passDisk(int32_t key, int64_t copied, std::string next, std::string dest = "") {
  MigrationPassDisk d;
  d.key = key;
  d.label = "Hard disk " + std::to_string(key);
  d.sourcePath = "[ds] vm/" + std::to_string(key) + ".vmdk";
  d.destPath = dest;
  // Larger than any total the tests copy, so copiedBytes stays below the size.
  d.sizeBytes = 50 * kGiB;
  d.copiedBytes = copied;
  d.nextChangeId = std::move(next);
  return d;
}

// The default name matches the one migration() gives, so a report belongs to that record unless a
// test says otherwise. Flags such as fullRead are left for the test to set.
MigrationPassResult report(std::string job, bool inProgress, int64_t copied, std::vector<MigrationPassDisk> disks,
                           std::string migration = "m1") {
  MigrationPassResult r;
  r.migration = std::move(migration);
  r.jobId = std::move(job);
  r.inProgress = inProgress;
  r.copiedBytes = copied;
  r.disks = std::move(disks);
  return r;
}

TEST(MigrationControllerFolds, MarkersOrderedByKeyText) {
  EXPECT_EQ(markersJSON({disk(2000, "a"), disk(3000), disk(10000, "b")}), R"({"10000":"b","2000":"a"})");
  EXPECT_EQ(markersJSON({disk(2000), disk(2001)}), "");
  EXPECT_EQ(markersJSON({}), "");
  EXPECT_EQ(markersJSON({disk(7, "52 3/<&>")}), R"({"7":"52 3/\u003c\u0026\u003e"})");
}

// Disks are matched by key. For a known key the copied bytes are added up while the marker and
// destination are replaced; an unknown key is appended.
TEST(MigrationControllerFolds, MergeDisksAddsCopiedBytesAndTakesTheNextMarker) {
  std::vector<MigrationDisk> disks;
  mergeDisks(disks, {passDisk(2000, 40 * kGiB, "c1", "D:\\m1\\a.vhdx")});
  ASSERT_EQ(disks.size(), 1u);
  // Set by hand so that the second merge would have something to lose if it rebuilt the entry
  // instead of updating it.
  disks[0].done = true;
  disks[0].message = "kept";
  mergeDisks(disks, {passDisk(2000, 200 * kMiB, "c2", "D:\\m1\\a2.vhdx"), passDisk(2001, 5, "")});
  ASSERT_EQ(disks.size(), 2u);
  // 40 GiB from the first pass plus 200 MiB from the second, a running total and not the size of
  // the last pass.
  EXPECT_EQ(disks[0].copiedBytes, 40 * kGiB + 200 * kMiB);
  EXPECT_EQ(disks[0].changeId, "c2");
  EXPECT_EQ(disks[0].destPath, "D:\\m1\\a2.vhdx");
  EXPECT_EQ(disks[0].label, "Hard disk 2000");
  EXPECT_TRUE(disks[0].done);
  EXPECT_EQ(disks[0].message, "kept");
  EXPECT_EQ(disks[1].key, 2001);
  EXPECT_EQ(disks[1].copiedBytes, 5);
  // An empty next marker replaces the one recorded.
  mergeDisks(disks, {passDisk(2000, 0, "")});
  EXPECT_EQ(disks[0].changeId, "");
  EXPECT_EQ(disks[0].copiedBytes, 40 * kGiB + 200 * kMiB);
}

// One pass has nothing to be compared with, so convergence is unknown until the second. A pass of
// up to 256 MiB counts as converging even when it is larger than the one before, as with 100 B
// then 256 MiB; one byte more does not. Equal passes of 1 GiB do not converge.
TEST(MigrationControllerFolds, RecordPassAndConvergence) {
  struct Case {
    const char* name;
    std::vector<int64_t> passes;
    bool converging, known;
  };
  const Case cases[] = {
      {"base pass alone", {40 * kGiB}, false, false},
      {"40 GiB then 200 MiB", {40 * kGiB, 200 * kMiB}, true, true},
      {"200 MiB then 300 MiB", {200 * kMiB, 300 * kMiB}, false, true},
      {"1 GiB then 1 GiB", {kGiB, kGiB}, false, true},
      {"100 B then 256 MiB: small enough", {100, 256 * kMiB}, true, true},
      {"100 B then 256 MiB + 1", {100, 256 * kMiB + 1}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::MigrationStatus s;
    Time at = kNow;
    // The assignment inside the argument moves the time on one minute per pass and leaves at
    // holding the time of the last one, which lastPassAt must equal.
    for (int64_t b : c.passes) recordPass(s, b, at = at.Add(std::chrono::minutes(1)));
    EXPECT_EQ(s.passes, int64_t(c.passes.size()));
    EXPECT_EQ(s.lastPassBytes, c.passes.back());
    // The size of the last pass is also what is recorded as still outstanding.
    EXPECT_EQ(s.outstandingBytes, c.passes.back());
    EXPECT_EQ(s.lastPassAt, at);
    EXPECT_EQ(s.converging, c.converging);
    EXPECT_EQ(s.convergingKnown, c.known);
  }
}

TEST(MigrationControllerFolds, PassResultFoldsOnlyTheFinishedReportOfItsJob) {
  auto m = migration("BaseCopy", true, "j2");
  // Each report fails exactly one condition: the first names another migration, the second another
  // job, and the third is still in progress. None may touch the status.
  std::vector<MigrationPassResult> reports = {
      report("j2", false, 9, {passDisk(1, 9, "x")}, "other"),
      report("j1", false, 9, {passDisk(1, 9, "x")}),
      report("j2", true, 1, {passDisk(1, 1, "live")}),
  };
  EXPECT_FALSE(applyPassResult(m, reports, "j2", kNow));
  EXPECT_TRUE(m.status.disks.empty());
  EXPECT_EQ(m.status.passes, 0);

  auto done = report("j2", false, 40 * kGiB, {passDisk(2000, 40 * kGiB, "c1", "D:\\a.vhdx")});
  done.fullRead = true;
  // Together with an empty cutoverRequestedAt, this makes the fold record the time of the call as
  // the cutover time.
  done.sourcePoweredOff = true;
  reports.push_back(done);
  // A second finished report for the same job; if it were folded too, disk 9 would appear and
  // passes would be 2.
  reports.push_back(report("j2", false, 1, {passDisk(9, 1, "second")}));
  ASSERT_TRUE(applyPassResult(m, reports, "j2", kNow));
  ASSERT_EQ(m.status.disks.size(), 1u) << "the first finished report only";
  EXPECT_EQ(m.status.disks[0].changeId, "c1");
  EXPECT_TRUE(m.status.noChangeTracking);
  EXPECT_EQ(m.status.passes, 1);
  EXPECT_EQ(m.status.cutoverRequestedAt, kNow);

  // A later pass without those flags clears neither, and a recorded
  // cutover time stays.
  std::vector<MigrationPassResult> later = {report("j3", false, 200 * kMiB, {passDisk(2000, 200 * kMiB, "c2")})};
  // Reported again an hour later, so a fold that overwrote the recorded cutover time would be
  // caught.
  later[0].sourcePoweredOff = true;
  ASSERT_TRUE(applyPassResult(m, later, "j3", kNow.Add(std::chrono::hours(1))));
  EXPECT_TRUE(m.status.noChangeTracking);
  EXPECT_EQ(m.status.cutoverRequestedAt, kNow);
  EXPECT_EQ(m.status.disks[0].copiedBytes, 40 * kGiB + 200 * kMiB);
  // The passes were 40 GiB and then 200 MiB, so the second fold has a previous pass to compare
  // with and is within the limit.
  EXPECT_TRUE(m.status.converging);
  EXPECT_TRUE(m.status.convergingKnown);
}

// Live figures go to status.copying, apart from the totals in status.disks. The result is true
// only when the figures differ from those held, so repeating the same report yields false.
TEST(MigrationControllerFolds, LiveProgressChangesOnlyWithTheFigures) {
  auto m = migration("BaseCopy", false, "j1");
  auto live = report("j1", true, 0, {passDisk(2000, 10, ""), passDisk(2001, 0, "")});
  EXPECT_TRUE(applyLiveProgress(m, {live}, "j1"));
  ASSERT_EQ(m.status.copying.size(), 2u);
  EXPECT_EQ(m.status.copying[0].copiedBytes, 10);
  EXPECT_EQ(m.status.copying[0].sourcePath, "[ds] vm/2000.vmdk");
  EXPECT_EQ(m.status.copying[0].changeId, "") << "live progress carries no marker";

  live.disks[0].label = "renamed";  // not a figure
  EXPECT_FALSE(applyLiveProgress(m, {live}, "j1"));
  live.disks[0].copiedBytes = 20;
  EXPECT_TRUE(applyLiveProgress(m, {live}, "j1"));
  // Without a report for the job nothing changes, and the figures last seen, 20 bytes here, stay
  // in place.
  EXPECT_FALSE(applyLiveProgress(m, {live}, "other-job"));
  EXPECT_FALSE(applyLiveProgress(m, {}, "j1"));
  EXPECT_EQ(m.status.copying[0].copiedBytes, 20);
}

// Two lists are the same when they have equal length and each disk agrees in key, size and copied
// bytes. The last three checks change one of these at a time to 9, so dropping any of the
// comparisons fails a line.
TEST(MigrationControllerFolds, SameDiskProgress) {
  auto d = [](int32_t key, int64_t size, int64_t copied) {
    MigrationDisk x;
    x.key = key;
    x.sizeBytes = size;
    x.copiedBytes = copied;
    return x;
  };
  EXPECT_TRUE(sameDiskProgress({}, {}));
  EXPECT_TRUE(sameDiskProgress({d(1, 2, 3)}, {d(1, 2, 3)}));
  EXPECT_FALSE(sameDiskProgress({d(1, 2, 3)}, {d(1, 2, 3), d(2, 2, 3)}));
  EXPECT_FALSE(sameDiskProgress({d(1, 2, 3)}, {d(9, 2, 3)}));
  EXPECT_FALSE(sameDiskProgress({d(1, 2, 3)}, {d(1, 9, 3)}));
  EXPECT_FALSE(sameDiskProgress({d(1, 2, 3)}, {d(1, 2, 9)}));
}

}  // namespace
}  // namespace wendrel::controllers
