// PostgresLibrary: the job queue (see library_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/types/scrub.h"
#include "centre/store/postgres/jobs.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using pgtest::FailureOf;
using pgtest::Must;
using pgtest::Plan;

types::Job MakeJob(const std::string& host, types::JobParams params = {}) {
  types::Job j;
  j.hostName = host;
  j.kind = "ConfigureGuest";
  j.params = std::move(params);
  j.createdBy = "alice";
  return j;
}

TEST(PostgresLibrary, JobWithoutParamsIsStoredAsJSONNull) {
  WENDREL_KEYED_STORE(f);
  const types::Job bare = Must(f.store->EnqueueJob(f.ctx, MakeJob("node1")));
  const types::Job onlySecret =
      Must(f.store->EnqueueJob(f.ctx, MakeJob("node1", {{"password", "pw"}})));
  auto columns = [&](const types::Job& j) {
    return f.sql.Text("SELECT params::text, sealed_params IS NULL FROM jobs WHERE id = '" + j.id +
                      "'");
  };
  EXPECT_EQ(columns(bare), "null|t");
  // A job with parameters never stores null, even with all of them sealed.
  EXPECT_EQ(columns(onlySecret), "{}|f");
  EXPECT_TRUE(Must(f.store->GetJob(f.ctx, bare.id)).value_or(types::Job{}).params.empty());
  EXPECT_EQ(Must(f.store->GetJob(f.ctx, onlySecret.id)).value_or(types::Job{}).params,
            (types::JobParams{{"password", "pw"}}));

  Must(f.store->UpdateJobState(f.ctx, bare.id, "Succeeded", "done"));
  Must(f.store->UpdateJobState(f.ctx, onlySecret.id, "Failed", "no"));
  EXPECT_EQ(columns(bare), "null|t");
  EXPECT_EQ(columns(onlySecret), "{}|t");
  for (const auto& j : Must(f.store->ListJobs(f.ctx))) {
    SCOPED_TRACE(j.id);
    EXPECT_TRUE(j.params.empty());
  }
}

// D5: the pending look-up on every agent pull folds the host's letter case,
// takes the state exactly, and reads the partial index, never the table.
TEST(PostgresLibrary, JobPendingLookupFoldsCaseAndUsesItsIndex) {
  WENDREL_KEYED_STORE(f);
  const types::Job mine = Must(f.store->EnqueueJob(f.ctx, MakeJob("NODE7")));
  const types::Job lower = Must(f.store->EnqueueJob(f.ctx, MakeJob("node7")));
  Must(f.store->UpdateJobState(f.ctx, lower.id, "pending", ""));
  // The audit trail of a long-running centre: mostly finished jobs over 90
  // days, a few still pending.
  f.sql.Run(R"sql(
    INSERT INTO jobs (id, host_name, kind, params, state, created_at, updated_at)
    SELECT md5(i::text), 'node' || (i % 100), 'ApplyHost', 'null',
           CASE WHEN i % 50 = 0 THEN 'Pending' ELSE 'Succeeded' END,
           now() - (i || ' minutes')::interval * 13, now() - (i || ' minutes')::interval * 13
      FROM generate_series(1, 10000) AS i;
    ANALYZE jobs;
  )sql");

  std::vector<std::string> ids;
  for (const auto& j : Must(f.store->ListPendingJobsByHost(f.ctx, "node7"))) ids.push_back(j.id);
  // The generated jobs of node7 have all finished; "pending" is not "Pending".
  EXPECT_EQ(ids, std::vector<std::string>{mine.id});
  const std::string pending = Plan(f.sql, pg::kListPendingJobsByHost, "'node7'");
  EXPECT_NE(pending.find("jobs_pending_host"), std::string::npos) << pending;
  EXPECT_EQ(pending.find("Seq Scan"), std::string::npos) << pending;

  // The in-flight check of a placement reads the unfinished jobs alone.
  const std::string unfinished = Plan(f.sql, pg::kListUnfinishedJobs, "'node7', 'FetchISO'");
  EXPECT_NE(unfinished.find("jobs_unfinished_host"), std::string::npos) << unfinished;
  EXPECT_EQ(unfinished.find("Seq Scan"), std::string::npos) << unfinished;

  const std::string running = Plan(f.sql, pg::kListRunningJobs, "");
  EXPECT_NE(running.find("jobs_running_created"), std::string::npos) << running;
  EXPECT_EQ(running.find("Seq Scan"), std::string::npos) << running;

  const std::string since = Plan(f.sql, pg::kListJobsSince, "now() - interval '1 hour'");
  EXPECT_NE(since.find("jobs_updated"), std::string::npos) << since;
  EXPECT_EQ(since.find("Seq Scan"), std::string::npos) << since;
}

// D6: with a key, credentials are sealed at rest while the job waits, and
// dropped for good when it ends.
TEST(PostgresLibrary, JobSensitiveParamsAreSealedAtRest) {
  WENDREL_KEYED_STORE(f);
  const types::JobParams params = {{"guestPass", "pw-123"}, {"vm", "a"}};
  const types::Job job = Must(f.store->EnqueueJob(f.ctx, MakeJob("node1", params)));
  EXPECT_EQ(job.params, params);
  EXPECT_EQ(f.sql.Text("SELECT position('pw-123' in params::text || "
                       "coalesce(encode(sealed_params, 'escape'), '')) FROM jobs"),
            "0");

  const auto pending = Must(f.store->ListPendingJobsByHost(f.ctx, "node1"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].params, params);
  EXPECT_EQ(Must(f.store->ListJobs(f.ctx)).at(0).params, params);

  // Without the key, or under another one, the sealed entries are left out
  // and nothing fails.
  auto keyless = pgtest::Open(f.url);
  auto other = pgtest::Open(f.url, pgtest::SealerFor(pgtest::kOtherKey));
  ASSERT_TRUE(keyless && other);
  for (Store* s : {static_cast<Store*>(keyless.get()), static_cast<Store*>(other.get())}) {
    const auto seen = Must(s->ListPendingJobsByHost(f.ctx, "node1"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].params, (types::JobParams{{"vm", "a"}}));
  }

  Must(f.store->UpdateJobState(f.ctx, job.id, "Running", "started"));
  EXPECT_EQ(f.sql.Text("SELECT sealed_params IS NULL FROM jobs"), "f");
  Must(f.store->UpdateJobState(f.ctx, job.id, "Cancelled", "stopped"));
  EXPECT_EQ(f.sql.Text("SELECT sealed_params IS NULL, params::text FROM jobs"), R"(t|{"vm": "a"})");
  EXPECT_EQ(Must(f.store->GetJob(f.ctx, job.id)).value_or(types::Job{}).params,
            (types::JobParams{{"vm", "a"}}));
}

TEST(PostgresLibrary, JobWithoutKeyKeepsParamsAsGivenUntilTheyAreScrubbed) {
  WENDREL_TEST_DATABASE(db);
  pgtest::Keyed f(db, nullptr);
  ASSERT_TRUE(f.store);
  const types::JobParams params = {{"password", "pw-456"}, {"vm", "b"}};
  const types::Job job = Must(f.store->EnqueueJob(f.ctx, MakeJob("node1", params)));
  EXPECT_EQ(f.sql.Text("SELECT position('pw-456' in params::text) > 0, sealed_params IS NULL "
                       "FROM jobs"),
            "t|t");
  EXPECT_EQ(Must(f.store->GetJob(f.ctx, job.id)).value_or(types::Job{}).params, params);
  Must(f.store->UpdateJobState(f.ctx, job.id, "Succeeded", ""));
  EXPECT_EQ(f.sql.Text("SELECT params::text FROM jobs"), R"({"vm": "b"})");
}

// D7: a record is one insert of its final row. A trigger keeps every state
// the row was ever written with.
TEST(PostgresLibrary, JobRecordIsOneInsertOfTheFinalRow) {
  WENDREL_KEYED_STORE(f);
  f.sql.Run(R"sql(
    CREATE TABLE job_states (id text, state text);
    CREATE FUNCTION keep_job_state() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      INSERT INTO job_states VALUES (NEW.id, NEW.state);
      RETURN NEW;
    END $$;
    CREATE TRIGGER keep_job_state AFTER INSERT OR UPDATE ON jobs
      FOR EACH ROW EXECUTE FUNCTION keep_job_state();
  )sql");
  types::Job in = MakeJob("centre", {{"password", "pw"}, {"a", "1"}});
  in.kind = "AuditUserCreate";
  in.state = "Succeeded";
  in.message = "created user dave";
  const types::Job done = Must(f.store->RecordJob(f.ctx, in));
  EXPECT_EQ(f.sql.Text("SELECT string_agg(state, ',') FROM job_states WHERE id = '" + done.id +
                       "'"),
            "Succeeded");
  EXPECT_EQ(f.sql.Text("SELECT params::text, sealed_params IS NULL, message FROM jobs"),
            R"({"a": "1"}|t|created user dave)");
  EXPECT_TRUE(Must(f.store->ListPendingJobsByHost(f.ctx, "centre")).empty());

  // A record that has not ended seals its credentials like an enqueued job.
  in.state = "Running";
  const types::Job running = Must(f.store->RecordJob(f.ctx, in));
  EXPECT_EQ(f.sql.Text("SELECT params::text, sealed_params IS NULL FROM jobs WHERE id = '" +
                       running.id + "'"),
            R"({"a": "1"}|f)");
  EXPECT_EQ(Must(f.store->GetJob(f.ctx, running.id)).value_or(types::Job{}).params, in.params);
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM job_states WHERE state = 'Pending'"), "0");
}

TEST(PostgresLibrary, JobParamsThatDoNotDecodeAreDroppedOnRead) {
  WENDREL_KEYED_STORE(f);
  const types::Job a =
      Must(f.store->EnqueueJob(f.ctx, MakeJob("node1", {{"vm", "a"}, {"pw", "x"}})));
  f.sql.Run(R"sql(UPDATE jobs SET params = '"not an object"', sealed_params = '\x00ff')sql");

  const auto listed = Must(f.store->ListJobs(f.ctx));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].params.empty());
  EXPECT_EQ(listed[0].createdBy, "alice");

  // Ending it must scrub what is stored, which it cannot read: it fails and
  // changes nothing.
  const std::string err = FailureOf(f.store->UpdateJobState(f.ctx, a.id, "Succeeded", ""));
  EXPECT_EQ(err.rfind("decode job params: ", 0), 0u) << err;
  EXPECT_EQ(f.sql.Text("SELECT state FROM jobs"), "Pending");
  Must(f.store->UpdateJobState(f.ctx, a.id, "Running", "touched"));
  EXPECT_EQ(f.sql.Text("SELECT state, params::text FROM jobs"), R"(Running|"not an object")");
}

TEST(PostgresLibrary, JobTimesAreStampedInWholeMicroseconds) {
  WENDREL_KEYED_STORE(f);
  const Time at = Time::FromUnix(1714550400, 123456789, 7200);
  f.store->SetClock([at] { return at; });
  const types::Job j = Must(f.store->EnqueueJob(f.ctx, MakeJob("node1")));
  EXPECT_EQ(j.createdAt, Time::FromUnix(1714550400, 123456000));
  const auto got = Must(f.store->GetJob(f.ctx, j.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->createdAt, j.createdAt);
  EXPECT_EQ(got->updatedAt, j.updatedAt);
  EXPECT_EQ(Must(f.store->ListJobsSince(f.ctx, j.updatedAt)).size(), 1u);
}

}  // namespace
}  // namespace wendrel::store
