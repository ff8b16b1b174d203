/*
 * Drives migrationPass tick by tick on a fake clock and checks the stored record, the queued jobs
 * and the log in between. The tests play the other parties themselves: finish ends a job as an
 * agent would, reportPasses puts reports on the host's status, and put stores an operator's
 * request. Hooks on the store make a call fail or slip a write in between the tick's read and its
 * own write. The last suites repeat the snapshot removal against a simulated vCenter and the cold
 * path on both kinds of store.
 */
#include "centre/controllers/migration_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "centre/controllers/migration_import.h"
#include "centre/controllers/migration_testing.h"
#include "centre/store/postgres/contract_factory.h"
#include "testing/servers.h"

namespace wendrel::controllers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MigrationFixture;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// Follows "migrated to h1" in the message of a finished migration and, for a warm one, the number
// of sync passes.
const std::string kDoneTail =
    ". The source VM is powered off and still registered in VMware — nothing there was deleted.";

// One disk's figures in a pass report. The final pass builds its markers from the key and the
// change ID, so key 2000 with "52 7" comes back as {"2000":"52 7"}.
types::MigrationPassDisk passDisk(int32_t key, int64_t copied, std::string next) {
  types::MigrationPassDisk d;
  d.key = key;
  d.label = "Hard disk 1";
  d.sourcePath = "[ds] web/web.vmdk";
  d.destPath = "D:\\Migrations\\m1\\web.vhdx";
  d.sizeBytes = 50 * kGiB;
  d.copiedBytes = copied;
  d.nextChangeId = std::move(next);
  return d;
}

// A report on one disk of m1, with the total equal to that disk's bytes. The job ID ties it to its
// pass, and inProgress separates live figures from the finished report that gets folded into the
// record.
types::MigrationPassResult passReport(const std::string& job, bool inProgress, int64_t copied,
                                      std::string next = "52 7") {
  types::MigrationPassResult r;
  r.migration = "m1";
  r.jobId = job;
  r.inProgress = inProgress;
  r.copiedBytes = copied;
  r.disks = {passDisk(2000, copied, std::move(next))};
  return r;
}

class MigrationController : public MigrationFixture {
 public:
  // One pass of the loop at the fake clock's time.
  void tick() { migrationPass(ctx_, st_, connector_, log_, clock_.AsFunction()); }
  // Compared before and after a tick, this shows whether the tick stored anything, which the
  // record alone would not tell.
  int64_t writes() const { return st_.Calls("PutMigration"); }
  // The parameters of a job that is not a pass. Tests compare whole maps with it, so a key too
  // many fails as well as one missing.
  std::map<std::string, std::string> sourceParams() const {
    return {{"migration", "m1"},         {"moRef", "vm-42"},       {"address", "vc.lab.test"},
            {"username", "admin@vsphere.local"}, {"password", "s3cret"}, {"insecure", "true"}};
  }
  // Starts m1 up to its base copy and returns the pass job. A warm one
  // has change tracking on already, so it skips Preparing.
  std::string startCopy(bool warm = false) {
    auto m = newMigration(warm);
    m.status.cbtEnabledByWendrel = warm;
    put(m);
    tick();
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_EQ(get().status.phase, "BaseCopy");
    return get().status.jobId;
  }
};

// A cold migration needs neither change tracking nor a cutover: it goes from Pending through
// BaseCopy and Importing to Done, and is then followed until its snapshot is off the source.
TEST_F(MigrationController, ColdMigrationFromStartToSnapshotRemoval) {
  ASSERT_TRUE(mem_.PutDvport(ctx_, types::Dvport{.name = "prod", .hostName = "h1", .switchName = "SW1"}));
  auto m = newMigration();
  // The switch is left empty, so the SW1 expected on the imported adapter can only come from the
  // dvport.
  m.spec.networkMap = {{.sourceNetwork = "VM Network", .deviceKey = 0, .switch_ = "", .dvport = "prod"}};
  put(m);
  const Time t0 = clock_.Now();
  // One tick both leaves Pending and queues the pass.
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "BaseCopy");
  EXPECT_EQ(got.status.message, "copying the disks");
  EXPECT_EQ(got.status.startedAt, t0);
  const std::string pass = got.status.jobId;
  ASSERT_FALSE(pass.empty());
  auto j = job(pass);
  EXPECT_EQ(j.kind, "MigrationPass");
  EXPECT_EQ(j.hostName, "h1");
  EXPECT_EQ(j.createdBy, "centre");
  auto want = sourceParams();
  want["destDir"] = "D:\\Migrations\\m1";
  want["markers"] = "";
  EXPECT_EQ(j.params, want);
  EXPECT_EQ(capture_.count({"msg=\"migration: step\"", "migration=m1", "kind=MigrationPass", "host=h1",
                            "job=" + pass}),
            1u);

  // Pending: nothing to write.
  const auto before = writes();
  tick();
  EXPECT_EQ(writes(), before);

  // Live progress, written once per change of the figures.
  reportPasses({passReport(pass, true, 10 * kGiB)});
  tick();
  ASSERT_EQ(get().status.copying.size(), 1u);
  EXPECT_EQ(get().status.copying[0].copiedBytes, 10 * kGiB);
  const auto afterProgress = writes();
  tick();
  EXPECT_EQ(writes(), afterProgress) << "the same figures are not written again";

  // Succeeded with its report: folded, and the VM authored at once.
  finish(pass, "Succeeded");
  reportPasses({passReport(pass, false, 40 * kGiB)});
  // 10 s is well inside the two-minute wait, but the report is already there, so the tick goes on
  // at once.
  clock_.Advance(10s);
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "Importing");
  EXPECT_EQ(got.status.jobId, "");
  EXPECT_TRUE(got.status.copying.empty());
  EXPECT_EQ(got.status.passes, 1);
  ASSERT_EQ(got.status.disks.size(), 1u);
  EXPECT_EQ(got.status.disks[0].copiedBytes, 40 * kGiB);
  auto vm = mem_.GetVM(ctx_, "web-m1");
  ASSERT_TRUE(vm && *vm);
  EXPECT_EQ((*vm)->spec.networkAdapters.at(0).switchName, "SW1");

  // The tick before entered Importing and made the VM; this one ends the migration and queues the
  // clean-up in the same write.
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "Done");
  EXPECT_EQ(got.status.message, "migrated to h1" + kDoneTail);
  const std::string cleanup = got.status.cleanupJobId;
  ASSERT_FALSE(cleanup.empty());
  EXPECT_EQ(job(cleanup).kind, "MigrationCleanup");
  // The clean-up carries the source's parameters alone; a destDir or markers left over from a pass
  // would fail here.
  EXPECT_EQ(job(cleanup).params, sourceParams());

  tick();
  EXPECT_EQ(get().status.cleanupJobId, cleanup) << "running: followed, nothing written";
  finish(cleanup, "Succeeded");
  tick();
  got = get();
  EXPECT_TRUE(got.status.snapshotRemoved);
  EXPECT_EQ(got.status.cleanupJobId, "");
  EXPECT_TRUE(connector_.v->removed.empty()) << "the host removed it";
  // With the job ID cleared and no request on the record, followCleanup returns before it writes.
  const auto settled = writes();
  tick();
  EXPECT_EQ(writes(), settled);
}

// A warm migration enables change tracking first, copies the disks, waits for the operator and
// then copies the changes in a final pass before the import.
TEST_F(MigrationController, WarmMigrationCopiesTwiceAndWaitsForTheCutover) {
  put(newMigration(true));
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "Preparing");
  const std::string cbt = got.status.jobId;
  EXPECT_EQ(job(cbt).kind, "MigrationEnableCBT");
  EXPECT_EQ(job(cbt).params, sourceParams());

  finish(cbt, "Succeeded");
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "BaseCopy");
  EXPECT_TRUE(got.status.cbtEnabledByWendrel);
  const std::string base = got.status.jobId;
  // The first pass has no change ID to start from.
  EXPECT_EQ(job(base).params.at("markers"), "");

  finish(base, "Succeeded");
  reportPasses({passReport(base, false, 40 * kGiB, "52 7")});
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "ReadyToCutOver");
  EXPECT_EQ(got.status.passes, 1);
  // One pass has no earlier one to be compared with.
  EXPECT_FALSE(got.status.convergingKnown);
  tick();
  EXPECT_EQ(get().status.phase, "ReadyToCutOver") << "waits for the operator";

  got = get();
  // The release is stored without a time, so the tick has to supply cutoverRequestedAt; it is
  // compared with cut further down.
  got.status.cutoverReleased = true;
  got.status.cutoverRequestedBy = "ann";
  put(got);
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "CuttingOver");
  const std::string final = got.status.jobId;
  auto params = job(final).params;
  // The change ID that the base pass reported, under its disk's key.
  EXPECT_EQ(params.at("markers"), R"({"2000":"52 7"})");
  EXPECT_EQ(params.at("final"), "true");
  EXPECT_EQ(params.at("destDir"), "D:\\Migrations\\m1");

  finish(final, "Succeeded");
  auto last = passReport(final, false, 200 * kMiB, "52 9");
  last.sourcePoweredOff = true;
  reportPasses({last});
  // The clock moves before the tick so that the time filled in can be told from the time of the
  // release.
  const Time cut = clock_.Advance(1min);
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "Importing");
  EXPECT_EQ(got.status.passes, 2);
  // The second pass copied 200 MiB after the first one's 40 GiB, so the passes are getting
  // smaller.
  EXPECT_TRUE(got.status.converging);
  EXPECT_TRUE(got.status.convergingKnown);
  // The bytes add up over the passes, 40960 MiB and 200 MiB making 41160 MiB, while the change ID
  // is replaced by the newest.
  EXPECT_EQ(got.status.disks.at(0).copiedBytes, 40 * kGiB + 200 * kMiB);
  EXPECT_EQ(got.status.disks.at(0).changeId, "52 9");
  EXPECT_EQ(got.status.cutoverRequestedAt, cut);
  EXPECT_EQ(got.status.cutoverRequestedBy, "ann");
  tick();
  EXPECT_EQ(get().status.message, "migrated to h1 after 2 sync passes" + kDoneTail);
}

TEST_F(MigrationController, SucceededPassWaitsTwoMinutesForItsReport) {
  // A warm copy, so that moving on shows as ReadyToCutOver with no import in between.
  const std::string pass = startCopy(true);
  finish(pass, "Succeeded");
  const auto before = writes();
  clock_.Advance(30s);
  tick();
  EXPECT_EQ(writes(), before) << "30 s without a report: untouched";
  EXPECT_EQ(get().status.jobId, pass);
  // 30 s and 89 s make 119 s since the job's last update, one second short of the limit.
  clock_.Advance(89s);
  tick();
  EXPECT_EQ(writes(), before);
  clock_.Advance(1s);  // 120 s after the job's last update
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "ReadyToCutOver") << "moves on without a fold";
  // A pass is counted when its report is folded in, so giving up on the report leaves the count at
  // 0.
  EXPECT_EQ(got.status.passes, 0);
}

// Each case takes away one thing that startMigrationStep needs and expects the refusal as the
// message of a failed migration.
TEST_F(MigrationController, StepsThatCannotStartFailTheMigration) {
  struct Case {
    const char* name;
    std::function<void(MigrationController&, types::Migration&)> arrange;
    std::string want;
  };
  // The first two cases change the stored secret or source, the next two the migration itself, and
  // the last makes the store refuse the job.
  const std::vector<Case> cases = {
      {"credential without a password",
       [](auto& f, auto&) {
         // Replaces the fixture's secret with one that has a username alone.
         ASSERT_TRUE(f.mem_.PutSecret(f.ctx_, types::Secret{.name = "vc", .type = "Credential",
                                                             .data = {{"username", "u"}}}));
       },
       "the credential \"vc\" has no username and password"},
      {"no credential named",
       [](auto& f, auto&) {
         auto s = **f.mem_.GetMigrationSource(f.ctx_, "vc1");
         // Blank rather than empty, as a name of spaces has to count as none.
         s.spec.credentialSecret = "  ";
         ASSERT_TRUE(f.mem_.PutMigrationSource(f.ctx_, s));
       },
       "the source \"vc1\" has no credential set"},
      {"source gone", [](auto&, auto& m) { m.spec.sourceName = "old"; },
       "the migration source \"old\" no longer exists, so there is nothing to copy from. Register it again with "
       "the same name and this migration can continue"},
      {"no target host", [](auto&, auto& m) { m.spec.targetHost = " "; },
       "this migration has no target host, so there is nowhere to run MigrationPass"},
      {"enqueue fails", [](auto& f, auto&) { f.st_.FailOnCall("EnqueueJob", 1); }, "enqueue MigrationPass on h1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the record is deleted and SetUp puts back the secret and the
    // source that an earlier case changed.
    ASSERT_TRUE(mem_.DeleteMigration(ctx_, "m1"));
    SetUp();
    st_.Heal();
    auto m = newMigration();
    c.arrange(*this, m);
    put(m);
    tick();
    auto got = get();
    EXPECT_EQ(got.status.phase, "Failed");
    // A part of the text is enough, because the enqueue case ends in the store's own error.
    EXPECT_THAT(got.status.message, HasSubstr(c.want));
    EXPECT_EQ(got.status.finishedAt, clock_.Now());
    EXPECT_EQ(got.status.jobId, "");
    EXPECT_EQ(got.status.cleanupJobId, "") << "no clean-up is queued";
    // At least one, since the capture may still hold lines from the cases before.
    EXPECT_GE(capture_.count({"msg=\"migration: step could not start\"", "migration=m1"}), 1u);
  }
}

TEST_F(MigrationController, JobsAreFoundWithin36HoursOfTheirLastUpdate) {
  // A migration started 40 h ago whose job was updated 35 h ago is found.
  auto m = newMigration();
  m.status.phase = "BaseCopy";
  // By the first tick the start lies 75 h back, far behind the 36 h floor, so the job's own last
  // update decides.
  m.status.startedAt = clock_.Now().Add(-40h);
  auto queued = mem_.EnqueueJob(ctx_, types::Job{.hostName = "h1", .kind = "MigrationPass"});
  ASSERT_TRUE(queued);
  m.status.jobId = queued->id;
  put(m);
  clock_.Advance(35h);
  const auto before = writes();
  tick();
  EXPECT_EQ(writes(), before) << "found, still pending";

  // Past 36 h and 60 s it reads as not on record any more.
  clock_.Advance(1h + 61s);
  // 35 h, 1 h and 61 s put the job's update one second outside the window of 36 h and 60 s.
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "Failed");
  EXPECT_EQ(got.status.message, "h1: " + std::string(kMigrationJobGone));
  // A lost pass still gets its clean-up, unlike a step that could not be started.
  EXPECT_FALSE(got.status.cleanupJobId.empty());

  // With a recent start the window begins there, a minute earlier.
  const Time now = clock_.Now();
  auto recent = mem_.EnqueueJob(ctx_, types::Job{.hostName = "h1", .kind = "Resync"});
  ASSERT_TRUE(recent);
  // A start 60 s ahead makes the window open exactly at now, where the job was last updated, and
  // that bound is inside. With 61 s it opens one second too late.
  EXPECT_TRUE(*findJob(ctx_, st_, recent->id, now.Add(60s), now));
  EXPECT_FALSE(*findJob(ctx_, st_, recent->id, now.Add(61s), now));
  EXPECT_FALSE(*findJob(ctx_, st_, "no-such-job", Time(), now));
  st_.FailOnCall("GetJob", 1);
  // A store error makes the outer result fail. In the lines above the call succeeds and the
  // optional inside it is empty, which callers take as a job gone from the record.
  EXPECT_FALSE(findJob(ctx_, st_, recent->id, Time(), now));
}

// The same tick that sees the failed job ends the migration, puts the host's name before the job's
// message and queues the clean-up.
TEST_F(MigrationController, AFailedJobFailsTheMigrationAndCleansUp) {
  const std::string pass = startCopy();
  finish(pass, "Failed", "disk full on D:");
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "Failed");
  EXPECT_EQ(got.status.message, "h1: disk full on D:");
  EXPECT_EQ(job(got.status.cleanupJobId).kind, "MigrationCleanup");
}

// --- the snapshot clean-up ------------------------------------------------------------------

class MigrationControllerCleanup : public MigrationController {
 public:
  // m1 ended as Failed with its clean-up job queued; returns the job.
  std::string ended() {
    const std::string pass = startCopy();
    finish(pass, "Failed", "gone");
    tick();
    return get().status.cleanupJobId;
  }
};

TEST_F(MigrationControllerCleanup, TheCentreRemovesWhatTheHostCouldNot) {
  const std::string cleanup = ended();
  finish(cleanup, "Failed", "   ");
  tick();
  auto got = get();
  EXPECT_TRUE(got.status.snapshotRemoved);
  EXPECT_EQ(got.status.snapshotProblem, "");
  EXPECT_EQ(got.status.cleanupJobId, "");
  // Source VM and snapshot name as the centre asked for them, the name being derived from m1.
  EXPECT_EQ(connector_.v->removed, std::vector<std::string>{"vm-42/wendrel-migration-m1"});
  EXPECT_EQ(connector_.v->pinned.back().certFingerprint, "AA:BB");
  // The centre's one session was closed; a removal that returned before the close would show 0.
  EXPECT_EQ(connector_.v->closes, 1);
  EXPECT_EQ(capture_.count({"msg=\"migration: snapshot removed by the centre after the host could not\"",
                            "migration=m1", "vm=web", "host=h1", "hostErr=\"the job gave no reason\""}),
            1u);
}

TEST_F(MigrationControllerCleanup, WhenNeitherCanRemoveItBothReasonsAreKept) {
  struct Case {
    const char* name;
    std::function<void(MigrationControllerCleanup&)> arrange;
    std::string centre;
  };
  // Each case stops the centre at a different point: at the removal, at the connection, and at the
  // lookup of the source before it connects.
  const std::vector<Case> cases = {
      {"removal fails",
       [](auto& f) { f.connector_.v->removeError = Error("vmware: snapshot wendrel-migration-m1: busy"); },
       "vmware: snapshot wendrel-migration-m1: busy"},
      {"pin refused",
       [](auto& f) { f.connector_.v->refuse = Error("vmware: connect vc.lab.test: another certificate"); },
       "vmware: connect vc.lab.test: another certificate"},
      {"source gone", [](auto& f) { ASSERT_TRUE(f.mem_.DeleteMigrationSource(f.ctx_, "vc1")); },
       "the source \"vc1\" is no longer registered, so there is no route to the snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mem_.DeleteMigration(ctx_, "m1"));
    SetUp();
    // An error set by the case before would otherwise carry over into this one.
    connector_.v->refuse.reset();
    connector_.v->removeError.reset();
    const std::string cleanup = ended();
    // Arranged only now, because the copy in ended() needs a source that still works.
    c.arrange(*this);
    // The spaces around the message must be gone from the stored problem.
    finish(cleanup, "Failed", " snapshot locked ");
    tick();
    auto got = get();
    EXPECT_FALSE(got.status.snapshotRemoved);
    EXPECT_EQ(got.status.snapshotProblem,
              "h1 could not remove it (snapshot locked), and neither could the centre (" + c.centre + ").");
    EXPECT_GE(capture_.count({"msg=\"migration: snapshot left on the source\"", "source=vc1"}), 1u);
  }
}

TEST_F(MigrationControllerCleanup, ALostJobAndAnOperatorsRequest) {
  const std::string cleanup = ended();
  // The job is no longer on record: the clock passes its window.
  clock_.Advance(37h);
  tick();
  auto got = get();
  EXPECT_EQ(got.status.cleanupJobId, "");
  EXPECT_EQ(got.status.snapshotProblem,
            "the job that was removing Wendrel's snapshot from the source VM is not on record any more, so whether "
            "it came off is not known. Check the source VM in vSphere Client, or try the removal again.");
  const auto before = writes();
  // The job ID was cleared together with reporting the loss, so there is nothing left to follow.
  tick();
  EXPECT_EQ(writes(), before) << "nothing asked, nothing written";

  // The operator asks again, with the source gone: the request is dropped
  // and says why.
  ASSERT_TRUE(mem_.DeleteMigrationSource(ctx_, "vc1"));
  got.status.snapshotCleanupRequested = true;
  put(got);
  tick();
  got = get();
  // The refused request is used up, or the next tick would try it again.
  EXPECT_FALSE(got.status.snapshotCleanupRequested);
  EXPECT_THAT(got.status.snapshotProblem, HasSubstr("the migration source \"vc1\" no longer exists"));
  // Once it is back, the request queues the clean-up.
  SetUp();
  // got still holds the problem of the refused request, so the empty text below shows that queuing
  // the clean-up cleared it.
  got.status.snapshotCleanupRequested = true;
  put(got);
  tick();
  got = get();
  EXPECT_FALSE(got.status.snapshotCleanupRequested);
  EXPECT_EQ(got.status.snapshotProblem, "");
  EXPECT_EQ(job(got.status.cleanupJobId).kind, "MigrationCleanup");
}

// After the import a clean-up that cannot start must not turn Done into Failed: its reason is
// appended to the message and kept alone in snapshotProblem.
TEST_F(MigrationController, ACleanUpThatCannotStartKeepsTheEnding) {
  const std::string pass = startCopy();
  finish(pass, "Succeeded");
  reportPasses({passReport(pass, false, kGiB)});
  tick();
  ASSERT_EQ(get().status.phase, "Importing");
  // The source's secret goes after the import.
  ASSERT_TRUE(mem_.DeleteSecret(ctx_, "vc"));
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "Done");
  EXPECT_EQ(got.status.message, "migrated to h1" + kDoneTail +
                                    " The snapshot clean-up could not be started: the credential \"vc\" the source "
                                    "\"vc1\" names no longer exists");
  EXPECT_EQ(got.status.snapshotProblem, "the credential \"vc\" the source \"vc1\" names no longer exists");
  EXPECT_EQ(got.status.cleanupJobId, "");
  // The end time comes from the decision, since the failed start sets one only for a migration
  // that has not ended.
  EXPECT_FALSE(got.status.finishedAt.IsZero());
  EXPECT_EQ(capture_.count({"msg=\"migration: step could not start\"", "migration=m1"}), 1u);

  // Once the secret is back, an operator's request and one tick queue it.
  SetUp();
  got.status.snapshotCleanupRequested = true;
  put(got);
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "Done");
  EXPECT_EQ(job(got.status.cleanupJobId).kind, "MigrationCleanup");
  EXPECT_EQ(got.status.snapshotProblem, "");
}

TEST_F(MigrationController, AnImportThatIsRefusedFailsTheMigration) {
  const std::string pass = startCopy();
  finish(pass, "Succeeded");
  reportPasses({passReport(pass, false, kGiB)});
  // Refused after the copy is complete, so it is the import's connection that fails.
  connector_.v->refuse = Error("vmware: connect vc.lab.test: the server's certificate is not the pinned one");
  tick();
  auto got = get();
  EXPECT_EQ(got.status.phase, "Failed");
  EXPECT_EQ(got.status.message, "vmware: connect vc.lab.test: the server's certificate is not the pinned one");
  // The refusal came before a VM was stored, so there is none to remove.
  EXPECT_FALSE(*mem_.GetVM(ctx_, "web-m1"));
}

// --- operators' requests written while a tick works ----------------------------------------

TEST_F(MigrationController, ACancelDuringAPassTickIsActedOnAtTheNext) {
  const std::string pass = startCopy();
  finish(pass, "Succeeded");
  reportPasses({passReport(pass, false, kGiB)});
  // The hook runs inside the tick, after the migrations were listed and before mayStartStep reads
  // the record again, so the tick's own copy knows nothing of the cancel.
  st_.Before("GetJob", [this] {
    auto m = get();
    m.status.cancelRequested = true;
    m.status.cancelRequestedBy = "ann";
    put(m);
  });
  const auto jobsBefore = mem_.ListJobs(ctx_)->size();
  tick();
  auto got = get();
  EXPECT_TRUE(got.status.cancelRequested);
  // mayStartStep saw the new cancel and the tick ended without a write, so even the folded report
  // is left for the next one.
  EXPECT_EQ(got.status.phase, "BaseCopy") << "no step started, nothing written";
  EXPECT_EQ(mem_.ListJobs(ctx_)->size(), jobsBefore);
  EXPECT_FALSE(*mem_.GetVM(ctx_, "web-m1"));
  // This tick reads the cancel from the start, so mayStartStep lets the clean-up begin although
  // cancelRequested is set.
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "Cancelled");
  EXPECT_EQ(got.status.cancelRequestedBy, "ann");
  EXPECT_EQ(job(got.status.cleanupJobId).kind, "MigrationCleanup");
}

TEST_F(MigrationController, RequestsWrittenDuringATickAreKeptByItsWrite) {
  const std::string pass = startCopy(true);
  // A running pass makes the tick write figures without starting a step. mayStartStep is not asked
  // then, and the requests depend on keepRequests alone.
  reportPasses({passReport(pass, true, kGiB)});
  // While the tick reads the host for live progress, the operator cancels
  // and releases the cutover.
  st_.Before("GetHost", [this] {
    auto m = get();
    m.status.cancelRequested = true;
    m.status.cancelRequestedBy = "ann";
    m.status.cutoverReleased = true;
    m.status.cutoverRequestedBy = "bob";
    m.status.cutoverRequestedAt = clock_.Now();
    put(m);
  });
  tick();
  auto got = get();
  // Proves that the tick wrote after the operator did; without a write the checks below would pass
  // for the wrong reason.
  ASSERT_EQ(got.status.copying.size(), 1u) << "the tick wrote its progress";
  EXPECT_TRUE(got.status.cancelRequested);
  EXPECT_EQ(got.status.cancelRequestedBy, "ann");
  EXPECT_TRUE(got.status.cutoverReleased);
  EXPECT_EQ(got.status.cutoverRequestedBy, "bob");
  tick();
  EXPECT_EQ(get().status.phase, "Cancelled");
}

TEST_F(MigrationControllerCleanup, AnArchiveOrARetryDuringTheFollowUpIsKept) {
  std::string cleanup = ended();
  finish(cleanup, "Succeeded");
  // The job is read between the listing and the write, so the archive lands on a record that the
  // tick already holds in an older state.
  st_.Before("GetJob", [this] {
    auto m = get();
    m.status.archived = true;
    m.status.archivedBy = "ann";
    m.status.archivedAt = clock_.Now();
    put(m);
  });
  tick();
  auto got = get();
  // Both writers are kept: snapshotRemoved comes from the tick, the archive fields from the
  // operator.
  EXPECT_TRUE(got.status.snapshotRemoved);
  EXPECT_TRUE(got.status.archived);
  EXPECT_EQ(got.status.archivedBy, "ann");

  // A retry: the record starts again, and the tick's write would undo it.
  ASSERT_TRUE(mem_.DeleteMigration(ctx_, "m1"));
  SetUp();
  cleanup = ended();
  finish(cleanup, "Succeeded");
  // The new retriedAt differs from the one the tick read, so writeMigration drops the tick's
  // result although the clean-up succeeded.
  st_.Before("GetJob", [this] {
    auto m = newMigration();
    m.status.retriedAt = clock_.Now();
    m.status.retriedBy = "ann";
    put(m);
  });
  tick();
  got = get();
  EXPECT_EQ(got.status.phase, "Pending");
  EXPECT_EQ(got.status.retriedBy, "ann");
  EXPECT_FALSE(got.status.snapshotRemoved);
}

TEST_F(MigrationController, DeletedDuringATickStaysDeleted) {
  const std::string pass = startCopy();
  finish(pass, "Failed", "x");
  // The failed job makes the tick want a clean-up, but mayStartStep finds the record gone and the
  // tick ends without queuing or writing.
  st_.Before("GetJob", [this] { ASSERT_TRUE(mem_.DeleteMigration(ctx_, "m1")); });
  tick();
  EXPECT_FALSE(*mem_.GetMigration(ctx_, "m1"));
}

// --- the loop ------------------------------------------------------------------------------

TEST_F(MigrationController, OneMigrationsFailureDoesNotStopTheOthers) {
  auto a = newMigration();
  a.meta.name = "a";
  a.status.phase = "BaseCopy";
  a.status.jobId = "job-a";
  put(a);
  put(newMigration());
  // Hits a, the only one of the two with a job to read: m1 is new and names none yet. m1 must
  // still reach BaseCopy in the same pass.
  st_.FailOnCall("GetJob", 1);
  tick();
  EXPECT_EQ(capture_.count({"msg=\"migration: advance failed\"", "migration=a", "read job job-a: "}), 1u);
  EXPECT_EQ(get().status.phase, "BaseCopy");

  // Without the list there is nothing to work on, so the pass logs the error and ends.
  st_.FailOnCall("ListMigrations", 1);
  tick();
  EXPECT_EQ(capture_.count({"msg=\"migration: list failed\""}), 1u);
}

TEST_F(MigrationController, TheLoopRunsUntilItsContextEnds) {
  put(newMigration());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The loop runs on real time, every 20 ms, while the records get the fake clock's time. The init
  // capture gives the thread its own copy of ctx, which is a structured binding here.
  std::thread loop([&, ctx = ctx] { Migrations(ctx, st_, connector_, log_, 20ms, clock_.AsFunction()); });
  // At most 500 waits of 10 ms, so a loop that does nothing fails the last check after about 5 s
  // instead of hanging the test.
  for (int i = 0; i < 500 && get().status.jobId.empty(); i++) std::this_thread::sleep_for(10ms);
  cancel.Cancel();
  // Returns once Migrations has left its loop, which shows that the cancel reached it.
  loop.join();
  EXPECT_EQ(get().status.phase, "BaseCopy");
}

// --- against the loopback vCenter ------------------------------------------------------------

class MigrationControllerLive : public MigrationController {
 public:
  // m1 of the fixture VM, failed, with its clean-up job failed by the host.
  void hostCouldNotRemove(const std::string& addr, const std::string& pin) {
    useVcsim(addr, pin);
    auto m = newMigration();
    m.spec.moRef = testing::VcsimFixtureRef(addr);
    ASSERT_FALSE(m.spec.moRef.empty());
    // The record is stored as already failed, with a job queued by hand, so the copy does not have
    // to run against the simulator first.
    m.status.phase = "Failed";
    auto cleanup = mem_.EnqueueJob(ctx_, types::Job{.hostName = "h1", .kind = "MigrationCleanup"});
    ASSERT_TRUE(cleanup);
    m.status.cleanupJobId = cleanup->id;
    put(m);
    finish(cleanup->id, "Failed", "");
    // Uses the SOAP connector in place of the fixture's fake one, so the centre opens a real
    // session.
    migrationPass(ctx_, st_, soap_, log_, clock_.AsFunction());
  }
  vmware::SoapConnector soap_;
};

TEST_F(MigrationControllerLive, TheCentreRemovesTheSnapshot) {
  REQUIRE_VCSIM(addr);
  hostCouldNotRemove(addr, "");
  auto got = get();
  EXPECT_TRUE(got.status.snapshotRemoved) << got.status.snapshotProblem;
  EXPECT_EQ(got.status.snapshotProblem, "");
  EXPECT_EQ(capture_.count({"msg=\"migration: snapshot removed by the centre after the host could not\"",
                            "hostErr=\"the job gave no reason\""}),
            1u);
}

TEST_F(MigrationControllerLive, AnotherCertificateThanThePinnedOneLeavesTheSnapshot) {
  REQUIRE_VCSIM(addr);
  // The simulator does not present the certificate of this pin, so the centre's connection is
  // refused and the snapshot stays.
  hostCouldNotRemove(addr, testing::kOtherPin);
  auto got = get();
  EXPECT_FALSE(got.status.snapshotRemoved);
  // Stops at the prefix, as the rest is the connector's own wording.
  EXPECT_THAT(got.status.snapshotProblem,
              HasSubstr("h1 could not remove it (the job gave no reason), and neither could the centre (vmware: "));
}

// --- both stores ---------------------------------------------------------------------------

// The cold path's jobs on each store: the agent's pull carries the
// credential, and the stored job drops it once the job has ended.
template <class Factory>
class MigrationControllerStores : public ::testing::Test {
 protected:
  // A factory that cannot open its store here gives a reason in skip. That skips the test on a
  // developer's machine but fails it in CI, so a missing database does not go unnoticed there. No
  // store and no reason is a failure anywhere.
  void SetUp() override {
    std::string skip;
    st_ = factory_.Open(clock_.AsFunction(), &skip);
    if (!st_) {
      if (!skip.empty()) {
        if (::wendrel::testing::InCI()) FAIL() << skip;
        GTEST_SKIP() << skip;
      }
      FAIL() << "store did not open";
    }
  }
  // Declared first because members are destroyed in reverse order: the store goes before the
  // factory that opened it and the clock it was given.
  store::contract::FakeClock clock_{Time::Now().UTC()};
  Factory factory_;
  std::unique_ptr<store::Store> st_;
};

using StoreFactories = ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;
struct FactoryName {
  // GoogleTest calls this for each type in the list, so test names show which store they ran on.
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(MigrationControllerStores, StoreFactories, FactoryName);

TYPED_TEST(MigrationControllerStores, ColdPathAndTheSealedCredential) {
  const Context ctx;
  // this-> is required, as the member belongs to a base class that depends on the template
  // parameter.
  auto& st = *this->st_;
  testing::FakeConnector connector;
  connector.v->vms["vm-42"] = testing::SourceVM();
  wendrel::testing::LogCapture capture;
  const Logger log = capture.logger();
  testing::SeedSource(st);
  types::Migration m;
  m.meta.name = "m1";
  m.spec = {.sourceName = "vc1", .moRef = "vm-42", .sourceVm = "web", .targetHost = "h1",
            .destinationPath = "D:\\m1"};
  m.status.phase = "Pending";
  ASSERT_TRUE(st.PutMigration(ctx, m));

  auto tick = [&] { migrationPass(ctx, st, connector, log, this->clock_.AsFunction()); };
  tick();
  auto got = **st.GetMigration(ctx, "m1");
  ASSERT_EQ(got.status.phase, "BaseCopy");
  const std::string pass = got.status.jobId;
  auto pending = *st.ListPendingJobsByHost(ctx, "h1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].params.at("password"), "s3cret") << "the agent's pull carries it";
  EXPECT_EQ(pending[0].params.at("insecure"), "true");

  // Ended through the store itself, because dropping the password is the store's work and has to
  // hold for both kinds.
  ASSERT_TRUE(st.UpdateJobState(ctx, pass, "Succeeded", ""));
  EXPECT_FALSE((**st.GetJob(ctx, pass)).params.contains("password")) << "dropped once the job ended";
  types::HostStatus status;
  status.phase = "Ready";
  types::MigrationPassResult r;
  r.migration = "m1";
  r.jobId = pass;
  r.copiedBytes = 5;
  // No change ID: a cold migration has no second pass that would need one.
  r.disks = {passDisk(2000, 5, "")};
  status.migrationPasses = {r};
  ASSERT_TRUE(st.PutStatus(ctx, "h1", status));
  // The first tick folds the report and imports the VM, the second ends the migration.
  tick();
  tick();
  got = **st.GetMigration(ctx, "m1");
  EXPECT_EQ(got.status.phase, "Done");
  EXPECT_EQ(got.status.passes, 1);
  auto vm = st.GetVM(ctx, "web");
  ASSERT_TRUE(vm && *vm);
  // The path is the one the report gave for the copied disk, not one built from the migration's
  // destinationPath, which is D:\m1 here.
  EXPECT_EQ((*vm)->spec.disks.at(0).path, "D:\\Migrations\\m1\\web.vhdx");
}

}  // namespace
}  // namespace wendrel::controllers
