// The centre's operational history: the event log (kept for ever), the
// alarms firing now, and 24 hours of metric samples per series.

#include <string>
#include <vector>

#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/versioning.h"

namespace wendrel::store {

namespace {

using namespace std::chrono_literals;
using pg::Int;
using pg::Statement;
using pg::Text;
using pg::Timestamp;

// A list asked for with no limit reads this many, newest first.
constexpr int kDefaultEventLimit = 500;

// How far behind its newest sample a series keeps older ones.
constexpr Duration kMetricWindow = 24h;

const Statement kAppendEvent{
    "append_event",
    "INSERT INTO events (id, time, severity, kind, object_type, object_name, message) "
    "VALUES ($1::text, $2::timestamptz, $3::text, $4::text, $5::text, $6::text, $7::text)"};
// The ID settles equal times, so the order is fixed and a limit cuts the list at the same place on
// each read.
const Statement kListEvents{
    "list_events",
    "SELECT id, time, severity, kind, object_type, object_name, message FROM events "
    "ORDER BY time DESC, id DESC LIMIT $1::bigint"};

// One atomic statement: of two concurrent raises of a new alarm exactly one
// inserts. A raise of a firing alarm refreshes only what it says and how
// loud; when it was raised and who acknowledged it stay.
const Statement kUpsertAlarm{
    "upsert_alarm",
    "INSERT INTO alarms (rule, object_name, severity, object_type, message, raised_at) "
    "VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::timestamptz) "
    "ON CONFLICT (rule, object_name) DO UPDATE SET message = EXCLUDED.message, "
    "severity = EXCLUDED.severity RETURNING (xmax = 0)"};
// The latest raise comes first; rule and object name, the pair an alarm is keyed by, settle equal
// times.
const Statement kListAlarms{
    "list_alarms",
    "SELECT rule, object_name, severity, object_type, message, raised_at, acknowledged, "
    "acked_by, acked_at FROM alarms ORDER BY raised_at DESC, rule, object_name"};
const Statement kClearAlarm{"clear_alarm",
                            "DELETE FROM alarms WHERE rule = $1::text AND object_name = $2::text"};
// Update only: acknowledging an alarm that is not firing creates no row. A second acknowledgement
// replaces the first one's name and time.
const Statement kAcknowledgeAlarm{
    "acknowledge_alarm",
    "UPDATE alarms SET acknowledged = true, acked_by = $3::text, acked_at = $4::timestamptz "
    "WHERE rule = $1::text AND object_name = $2::text"};

const Statement kAppendMetric{
    "append_metric",
    "INSERT INTO metrics (object_type, object_name, time, cpu_pct, mem_used_bytes) "
    "VALUES ($1::text, $2::text, $3::timestamptz, $4::integer, $5::bigint)"};
// The comparison is strict, so a sample exactly at the cutoff stays. The object type and name
// confine the delete to one series.
const Statement kPruneMetrics{
    "prune_metrics",
    "DELETE FROM metrics WHERE object_type = $1::text AND object_name = $2::text "
    "AND time < $3::timestamptz"};
// Strict as well: a sample taken exactly at the given time is left out. The oldest comes first,
// the reverse of the event and alarm lists.
const Statement kListMetrics{
    "list_metrics",
    "SELECT time, cpu_pct, mem_used_bytes FROM metrics "
    "WHERE object_type = $1::text AND object_name = $2::text AND time > $3::timestamptz "
    "ORDER BY time"};

// Columns are read by position, so the indexes must follow the SELECT list of kListEvents; a
// column added in the middle there shifts each one after it here.
Result<Event> scanEvent(const pg::Rows& rows, int i) {
  Event e;
  e.id = rows.str(i, 0);
  WASSIGN(e.time, pg::ParseTimestamp(rows.text(i, 1)));
  e.severity = rows.str(i, 2);
  e.kind = rows.str(i, 3);
  e.objectType = rows.str(i, 4);
  e.objectName = rows.str(i, 5);
  e.message = rows.str(i, 6);
  return e;
}

// The indexes follow the SELECT list of kListAlarms, which puts object_name before severity and
// object_type.
Result<Alarm> scanAlarm(const pg::Rows& rows, int i) {
  Alarm a;
  a.rule = rows.str(i, 0);
  a.objectName = rows.str(i, 1);
  a.severity = rows.str(i, 2);
  a.objectType = rows.str(i, 3);
  a.message = rows.str(i, 4);
  WASSIGN(a.raisedAt, pg::ParseTimestamp(rows.text(i, 5)));
  // PostgreSQL writes a boolean in text form as "t" or "f".
  a.acknowledged = rows.text(i, 6) == "t";
  a.ackedBy = rows.str(i, 7);  // "" for NULL
  // Never acknowledged: the Unix epoch, which callers can tell from the
  // zero time of an alarm that did not come from the database.
  if (rows.null(i, 8)) {
    a.ackedAt = Time::FromUnix(0);
  } else {
    WASSIGN(a.ackedAt, pg::ParseTimestamp(rows.text(i, 8)));
  }
  return a;
}

// Reads the three columns of kListMetrics. The series' type and name are not among them, since the
// caller asked by them.
Result<MetricSample> scanSample(const pg::Rows& rows, int i) {
  MetricSample m;
  WASSIGN(m.time, pg::ParseTimestamp(rows.text(i, 0)));
  WASSIGN(m.cpuPercent, pg::ParseInt(rows.text(i, 1)));
  WASSIGN(m.memUsedBytes, pg::ParseUint(rows.text(i, 2)));
  return m;
}

}  // namespace

// --- events -------------------------------------------------------------------

Status Postgres::AppendEvent(const Context& ctx, const Event& event) {
  // The ID and time are filled in on a copy, so the caller's event stays as it was. A generated ID
  // is not handed back; it is seen only by listing.
  Event e = event;
  if (e.id.empty()) {
    WASSIGN(e.id, newUID());
  }
  // An event that brings its own time keeps it, even one in the past, and the list then places it
  // by that time rather than by when it was appended.
  if (e.time.IsZero()) e.time = now();
  auto r = pool_->Exec(ctx, kAppendEvent,
                       {Text(e.id), Timestamp(e.time), Text(e.severity), Text(e.kind),
                        Text(e.objectType), Text(e.objectName), Text(e.message)});
  if (!r) return Fail(std::move(r).error().Wrap("store event"));
  return Ok();
}

Result<std::vector<Event>> Postgres::ListEvents(const Context& ctx, int limit) {
  // Zero and negative limits both mean the default of 500; a positive one goes to the statement as
  // given, with no upper bound.
  if (limit <= 0) limit = kDefaultEventLimit;
  auto rows = pool_->Exec(ctx, kListEvents, {Int(limit)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list events"));
  std::vector<Event> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto e = scanEvent(*rows, i);
    // One row that cannot be read fails the whole list, so a caller never takes a partial history
    // for a full one.
    if (!e) return Fail(std::move(e).error().Wrap("scan event"));
    out.push_back(std::move(*e));
  }
  return out;
}

// --- alarms -------------------------------------------------------------------

Result<bool> Postgres::UpsertAlarm(const Context& ctx, const Alarm& alarm) {
  // This time counts only when the alarm is new: the statement's update branch does not touch
  // raised_at, so raising a firing alarm again keeps its first time.
  const Time raised = alarm.raisedAt.IsZero() ? now() : alarm.raisedAt;
  auto rows = pool_->Exec(ctx, kUpsertAlarm,
                          {Text(alarm.rule), Text(alarm.objectName), Text(alarm.severity),
                           Text(alarm.objectType), Text(alarm.message), Timestamp(raised)});
  if (!rows) return Fail(std::move(rows).error().Wrap("upsert alarm"));
  // Insert and update both return their row, so success means exactly one; any other count is
  // reported as a failure instead of being read as "not new".
  if (rows->size() != 1) return Fail("upsert alarm: no row returned");
  // True when this call inserted the alarm. A freshly inserted row has xmax 0, while one that went
  // through the conflict update does not, so a repeated raise gives false.
  return rows->text(0, 0) == "t";
}

Result<std::vector<Alarm>> Postgres::ListAlarms(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListAlarms, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list alarms"));
  std::vector<Alarm> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto a = scanAlarm(*rows, i);
    if (!a) return Fail(std::move(a).error().Wrap("scan alarm"));
    out.push_back(std::move(*a));
  }
  return out;
}

Result<bool> Postgres::ClearAlarm(const Context& ctx, const std::string& rule,
                                  const std::string& objectName) {
  auto r = pool_->Exec(ctx, kClearAlarm, {Text(rule), Text(objectName)});
  if (!r) return Fail(std::move(r).error().Wrap("clear alarm"));
  // False means no such alarm was firing, which is not an error. Clearing deletes the
  // acknowledgement with the row, so the next raise is a new alarm and reports true again.
  return r->affected() > 0;
}

Status Postgres::AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                                  const std::string& objectName, const std::string& by) {
  // The acknowledgement is stamped with the store's clock; callers supply only who made it.
  const Time at = now();
  if (auto r = pool_->Exec(ctx, kAcknowledgeAlarm,
                           {Text(rule), Text(objectName), Text(by), Timestamp(at)});
      !r)
    return Fail(std::move(r).error().Wrap("acknowledge alarm"));
  return Ok();
}

// --- metrics ------------------------------------------------------------------

// Insert, then prune the series behind the new sample's time (not the
// clock's): two statements, so a failed prune leaves the sample stored and
// the next append prunes again.
Status Postgres::AppendMetric(const Context& ctx, const std::string& objectType,
                              const std::string& objectName, const MetricSample& sample) {
  // One time serves both statements, so a sample without its own time is stored and pruned by the
  // same clock reading.
  const Time at = sample.time.IsZero() ? now() : sample.time;
  if (auto r = pool_->Exec(ctx, kAppendMetric,
                           {Text(objectType), Text(objectName), Timestamp(at),
                            Int(sample.cpuPercent), Text(std::to_string(sample.memUsedBytes))});
      !r)
    return Fail(std::move(r).error().Wrap("append metric"));
  // With a sample at 00:30 on 2 March the cutoff is 00:30 on 1 March, and older samples of this
  // series go. A late sample gives an earlier cutoff, so it cannot remove newer ones. A failure
  // here is returned although the sample is already stored, so repeating the call would insert it
  // again.
  if (auto r = pool_->Exec(ctx, kPruneMetrics,
                           {Text(objectType), Text(objectName), Timestamp(at.Add(-kMetricWindow))});
      !r)
    return Fail(std::move(r).error().Wrap("prune metrics"));
  return Ok();
}

Result<std::vector<MetricSample>> Postgres::ListMetrics(const Context& ctx,
                                                        const std::string& objectType,
                                                        const std::string& objectName,
                                                        Time since) {
  // A zero time as the lower bound reads the whole series, as there is no limit on the number of
  // rows.
  auto rows =
      pool_->Exec(ctx, kListMetrics, {Text(objectType), Text(objectName), Timestamp(since)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list metrics"));
  std::vector<MetricSample> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto m = scanSample(*rows, i);
    if (!m) return Fail(std::move(m).error().Wrap("scan metric"));
    out.push_back(*m);
  }
  return out;
}

}  // namespace wendrel::store
