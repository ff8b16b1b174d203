// The job queue on the table jobs, which is also the audit trail: rows are
// never deleted, so every per-request read goes through an index.
//
// Credential-bearing parameters are sealed at rest when the store has a
// Sealer: they are kept apart from the others, as one JSON object sealed
// into sealed_params, and merged back on every read. Once a job ends its
// sensitive parameters are dropped for good.

#include "centre/store/postgres/jobs.h"

#include <optional>
#include <string>
#include <vector>

#include "api/types/scrub.h"
#include "base/json.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/versioning.h"

namespace wendrel::store {

namespace pg {

#define WENDREL_JOB_COLUMNS                                                             \
  "id, host_name, kind, params, sealed_params, state, message, COALESCE(created_by, ''), " \
  "created_at, updated_at"

// The predicate on state is a literal so that the planner can match the
// partial index.
const Statement kListPendingJobsByHost{
    "list_pending_jobs",
    "SELECT " WENDREL_JOB_COLUMNS " FROM jobs "
    "WHERE lower(host_name) = lower($1::text) AND state = 'Pending' ORDER BY created_at"};

const Statement kListUnfinishedJobs{
    "list_unfinished_jobs",
    "SELECT " WENDREL_JOB_COLUMNS " FROM jobs "
    "WHERE lower(host_name) = lower($1::text) AND kind = $2::text "
    "AND state NOT IN ('Succeeded', 'Failed', 'Cancelled') ORDER BY updated_at DESC"};

const Statement kListJobsSince{"list_jobs_since",
                               "SELECT " WENDREL_JOB_COLUMNS " FROM jobs "
                               "WHERE updated_at >= $1::timestamptz ORDER BY updated_at DESC"};

// Matches the partial index jobs_power_updated.
const Statement kListPowerJobsSince{
    "list_power_jobs_since",
    "SELECT " WENDREL_JOB_COLUMNS " FROM jobs "
    "WHERE updated_at >= $1::timestamptz AND state = 'Succeeded' "
    "AND kind IN ('RebootHost', 'ShutdownHost') ORDER BY updated_at DESC"};

// The predicate is a literal, as for the pending look-up, so that the
// planner can match the partial index.
const Statement kListRunningJobs{
    "list_running_jobs",
    "SELECT " WENDREL_JOB_COLUMNS " FROM jobs WHERE state = 'Running' ORDER BY created_at, id"};

const Statement kListJobsInState{
    "list_jobs_in_state",
    "SELECT " WENDREL_JOB_COLUMNS " FROM jobs WHERE state = $1::text ORDER BY created_at, id"};

// Served by jobs_kind_updated.
const Statement kListJobsOfKindsSince{
    "list_jobs_of_kinds_since",
    "SELECT " WENDREL_JOB_COLUMNS " FROM jobs "
    "WHERE kind = ANY ($1::text[]) AND updated_at >= $2::timestamptz ORDER BY updated_at DESC"};

}  // namespace pg

namespace {

using pg::Statement;
using pg::Text;
using pg::Timestamp;

const Statement kInsertJob{
    "insert_job",
    "INSERT INTO jobs (id, host_name, kind, params, sealed_params, state, message, created_by, "
    "created_at, updated_at) VALUES ($1::text, $2::text, $3::text, $4::jsonb, $5::bytea, "
    "$6::text, $7::text, $8::text, $9::timestamptz, $10::timestamptz)"};

const Statement kListJobs{"list_jobs",
                          "SELECT " WENDREL_JOB_COLUMNS " FROM jobs ORDER BY updated_at DESC"};
const Statement kGetJob{"get_job", "SELECT " WENDREL_JOB_COLUMNS " FROM jobs WHERE id = $1::text"};

const Statement kLoadJobParams{"load_job_params", "SELECT params FROM jobs WHERE id = $1::text"};
const Statement kEndJob{"end_job",
                        "UPDATE jobs SET state = $2::text, message = $3::text, params = $4::jsonb, "
                        "sealed_params = NULL, updated_at = $5::timestamptz WHERE id = $1::text"};
const Statement kSetJobState{"set_job_state",
                             "UPDATE jobs SET state = $2::text, message = $3::text, "
                             "updated_at = $4::timestamptz WHERE id = $1::text"};

#undef WENDREL_JOB_COLUMNS

// The params and sealed_params columns of a job.
struct StoredParams {
  std::string params;  // JSON: null only for a job without parameters
  pg::Param sealed;    // NULL when nothing is sealed
};

// An object's JSON, {} when it is empty: a job that has parameters never
// stores null, even when none of them is left in the column.
std::string objectJSON(const types::JobParams& m) { return m.empty() ? "{}" : json::Encode(m); }

// Splits params for storage: with a sealer the sensitive ones are sealed
// apart, without one everything stays in params as given.
Result<StoredParams> storeParams(const types::JobParams& params, const Sealer* sealer) {
  if (params.empty()) return StoredParams{"null", std::nullopt};
  if (!sealer) return StoredParams{json::Encode(params), std::nullopt};
  types::JobParams plain, sensitive;
  for (const auto& [k, v] : params) (types::IsSensitiveJobParam(k) ? sensitive : plain)[k] = v;
  StoredParams out{objectJSON(plain), std::nullopt};
  if (!sensitive.empty()) {
    auto blob = sealer->Seal(json::Encode(sensitive));
    if (!blob) return Fail(std::move(blob).error().Wrap("seal job params"));
    out.sealed = pg::Bytea(*blob);
  }
  return out;
}

// One job row (the columns above). Parameters that do not decode, and a
// sealed blob that does not open (no key, or another key), are left out
// without an error.
Result<types::Job> scanJob(const pg::Rows& rows, int i, const Sealer* sealer) {
  types::Job j;
  j.id = rows.str(i, 0);
  j.hostName = rows.str(i, 1);
  j.kind = rows.str(i, 2);
  if (!rows.null(i, 3) && !json::Decode(rows.text(i, 3), j.params)) j.params.clear();
  if (!rows.null(i, 4) && sealer) {
    WASSIGN(std::string blob, pg::ParseBytea(rows.text(i, 4)));
    if (auto plain = sealer->Open(blob)) {
      types::JobParams sensitive;
      if (json::Decode(*plain, sensitive)) {
        for (auto& [k, v] : sensitive) j.params.insert_or_assign(k, std::move(v));
      }
    }
  }
  j.state = rows.str(i, 5);
  j.message = rows.str(i, 6);
  j.createdBy = rows.str(i, 7);
  WASSIGN(j.createdAt, pg::ParseTimestamp(rows.text(i, 8)));
  WASSIGN(j.updatedAt, pg::ParseTimestamp(rows.text(i, 9)));
  return j;
}

Result<std::vector<types::Job>> scanJobs(const pg::Rows& rows, const Sealer* sealer) {
  std::vector<types::Job> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto j = scanJob(rows, i, sealer);
    if (!j) return Fail(std::move(j).error().Wrap("scan job"));
    out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace

Result<types::Job> Postgres::EnqueueJob(const Context& ctx, const types::Job& job) {
  WASSIGN(std::string id, newUID());
  const Time at = now();
  types::Job stored = job;
  stored.id = std::move(id);
  stored.state = types::JobState::Pending;
  stored.message.clear();
  stored.createdAt = at;
  stored.updatedAt = at;
  WASSIGN(StoredParams params, storeParams(stored.params, sealer_.get()));
  auto r = pool_->Exec(ctx, kInsertJob,
                       {Text(stored.id), Text(stored.hostName), Text(stored.kind),
                        Text(params.params), params.sealed, Text(stored.state), Text(""),
                        Text(stored.createdBy), Timestamp(at), Timestamp(at)});
  if (!r) return Fail(std::move(r).error().Wrap("enqueue job"));
  return stored;
}

// One insert of the final row: a finished record never passes through
// "Pending", so no agent can pick it up.
Result<types::Job> Postgres::RecordJob(const Context& ctx, const types::Job& job) {
  if (job.state.empty()) return Fail("record job: state is required", ErrorKind::Invalid);
  WASSIGN(std::string id, newUID());
  const Time at = now();
  types::Job stored = job;
  stored.id = std::move(id);
  stored.createdAt = at;
  stored.updatedAt = at;
  if (types::Terminal(stored.state)) stored.params = types::ScrubSensitiveParams(stored.params);
  WASSIGN(StoredParams params, storeParams(stored.params, sealer_.get()));
  auto r = pool_->Exec(ctx, kInsertJob,
                       {Text(stored.id), Text(stored.hostName), Text(stored.kind),
                        Text(params.params), params.sealed, Text(stored.state),
                        Text(stored.message), Text(stored.createdBy), Timestamp(at),
                        Timestamp(at)});
  if (!r) return Fail(std::move(r).error().Wrap("record job"));
  return stored;
}

Status Postgres::UpdateJobState(const Context& ctx, const std::string& id,
                                const std::string& state, const std::string& message) {
  if (!types::Terminal(state)) {
    if (auto r = pool_->Exec(ctx, kSetJobState,
                             {Text(id), Text(state), Text(message), Timestamp(now())});
        !r)
      return Fail(std::move(r).error().Wrap("update job state"));
    return Ok();
  }
  // A job that ends keeps only its harmless parameters: the sealed ones go
  // with sealed_params, and any sensitive one stored in clear (written
  // without a key) is scrubbed from params. A read, then an update; params
  // change nowhere else, so nothing can slip in between.
  auto loaded = pool_->Exec(ctx, kLoadJobParams, {Text(id)});
  if (!loaded) return Fail(std::move(loaded).error().Wrap("load job params"));
  if (loaded->size() == 0) return Ok();
  pg::Param params;  // NULL stays NULL
  if (!loaded->null(0, 0)) {
    const std::string_view text = loaded->text(0, 0);
    types::JobParams kept;
    if (auto d = json::Decode(text, kept); !d)
      return Fail(std::move(d).error().Wrap("decode job params"));
    kept = types::ScrubSensitiveParams(kept);
    params = text == "null" ? std::string("null") : objectJSON(kept);
  }
  if (auto r = pool_->Exec(ctx, kEndJob,
                           {Text(id), Text(state), Text(message), params, Timestamp(now())});
      !r)
    return Fail(std::move(r).error().Wrap("update job state"));
  return Ok();
}

Result<std::vector<types::Job>> Postgres::ListJobs(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListJobs, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list jobs"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::vector<types::Job>> Postgres::ListJobsSince(const Context& ctx, Time since) {
  auto rows = pool_->Exec(ctx, pg::kListJobsSince, {Timestamp(since)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list jobs since"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::vector<types::Job>> Postgres::ListPowerJobsSince(const Context& ctx, Time since) {
  auto rows = pool_->Exec(ctx, pg::kListPowerJobsSince, {Timestamp(since)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list power jobs since"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::vector<types::Job>> Postgres::ListJobsOfKindsSince(
    const Context& ctx, const std::vector<std::string>& kinds, Time since) {
  if (kinds.empty()) return std::vector<types::Job>();
  auto rows =
      pool_->Exec(ctx, pg::kListJobsOfKindsSince, {pg::TextArray(kinds), Timestamp(since)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list jobs of kinds since"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::vector<types::Job>> Postgres::ListPendingJobsByHost(const Context& ctx,
                                                                const std::string& host) {
  auto rows = pool_->Exec(ctx, pg::kListPendingJobsByHost, {Text(host)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list pending jobs"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::vector<types::Job>> Postgres::ListUnfinishedJobs(const Context& ctx,
                                                             const std::string& host,
                                                             const std::string& kind) {
  auto rows = pool_->Exec(ctx, pg::kListUnfinishedJobs, {Text(host), Text(kind)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list unfinished jobs"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::vector<types::Job>> Postgres::ListJobsInState(const Context& ctx,
                                                          const std::string& state) {
  auto rows = state == "Running" ? pool_->Exec(ctx, pg::kListRunningJobs, {})
                                 : pool_->Exec(ctx, pg::kListJobsInState, {Text(state)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list jobs in state"));
  return scanJobs(*rows, sealer_.get());
}

Result<std::optional<types::Job>> Postgres::GetJob(const Context& ctx, const std::string& id) {
  auto rows = pool_->Exec(ctx, kGetJob, {Text(id)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get job"));
  if (rows->size() == 0) return std::optional<types::Job>();
  auto j = scanJob(*rows, 0, sealer_.get());
  if (!j) return Fail(std::move(j).error().Wrap("scan job"));
  return std::optional<types::Job>(std::move(*j));
}

}  // namespace wendrel::store
