/*
 * Keeps a bounded history of object specs in PostgreSQL and reads it back newest first. The write
 * half works on the caller's transaction: it upserts the row of one generation, then trims old
 * generations of the same UID. The read half goes through the pool, lets SQL choose which UID to
 * show, and turns the text columns into records. Both halves share the table spec_history and the
 * retention constant, which is also the default read limit.
 */
#include "centre/store/postgres/history.h"

#include <charconv>

#include "centre/store/postgres/postgres.h"
#include "centre/store/versioning.h"

namespace wendrel::store {

namespace pg {

namespace {

// The conflict target needs a unique index on exactly these four columns. Writing a generation
// again overwrites its row, so a repeat adds no duplicate.
const Statement kInsertHistory{
    "insert_spec_history",
    "INSERT INTO spec_history (object_type, object_name, uid, generation, changed_by, "
    "changed_at, spec) VALUES ($1::text, $2::text, $3::text, $4::bigint, $5::text, "
    "$6::timestamptz, $7::jsonb) "
    "ON CONFLICT (object_type, object_name, uid, generation) DO UPDATE SET "
    "changed_by = EXCLUDED.changed_by, changed_at = EXCLUDED.changed_at, spec = EXCLUDED.spec"};

// Bound to one UID, so rows left by an earlier object of the same name are not touched.
const Statement kPruneHistory{
    "prune_spec_history",
    "DELETE FROM spec_history WHERE object_type = $1::text AND object_name = $2::text "
    "AND uid = $3::text AND generation <= $4::bigint"};

// The rows of the object's current incarnation: the UID of the row of that
// name in the kind's table, else the UID written last under the name.
const Statement kListHistory{
    "list_spec_history",
    "SELECT generation, changed_by, changed_at, spec FROM spec_history "
    "WHERE object_type = $1::text AND object_name = $2::text AND uid = COALESCE("
    "  CASE $1::text"
    "    WHEN 'host' THEN (SELECT uid FROM hosts WHERE name = $2::text)"
    "    WHEN 'cluster' THEN (SELECT uid FROM clusters WHERE name = $2::text)"
    "    WHEN 'vm' THEN (SELECT uid FROM vms WHERE name = $2::text)"
    "  END,"
    "  (SELECT uid FROM spec_history WHERE object_type = $1::text AND object_name = $2::text"
    "    ORDER BY changed_at DESC, generation DESC LIMIT 1)) "
    "ORDER BY generation DESC LIMIT $3::bigint"};

}  // namespace

Status appendHistoryTx(const Context& ctx, Tx& tx, std::string_view objectType,
                       const std::string& name, const std::string& uid, int64_t generation,
                       const std::string& specJSON, Time now) {
  auto stored = tx.Exec(ctx, kInsertHistory,
                        {Text(objectType), Text(name), Text(uid), Int(generation),
                         Text(actorOf(ctx)), Timestamp(now), Text(specJSON)});
  if (!stored) return Fail(std::move(stored).error().Wrap("store spec history"));
  // The cut-off is by generation number, not by row count. At generation 50 nothing is pruned; at
  // 51 the bound is 51 − 50 = 1, so generations 2 to 51 may stay.
  if (generation > kHistoryRetention) {
    auto pruned =
        tx.Exec(ctx, kPruneHistory,
                {Text(objectType), Text(name), Text(uid), Int(generation - kHistoryRetention)});
    if (!pruned) return Fail(std::move(pruned).error().Wrap("prune spec history"));
  }
  return Ok();
}

}  // namespace pg

Result<std::vector<SpecHistory>> Postgres::ListSpecHistory(const Context& ctx,
                                                           const std::string& objectType,
                                                           const std::string& objectName,
                                                           int limit) {
  // Zero or a negative limit means the full retention of 50 rows.
  if (limit <= 0) limit = static_cast<int>(pg::kHistoryRetention);
  // A name with no row in its kind's table and no history makes the UID NULL, which matches
  // nothing: the result is an empty list, not an error.
  auto rows = pool_->Exec(ctx, pg::kListHistory,
                          {pg::Text(objectType), pg::Text(objectName), pg::Int(limit)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list spec history"));
  std::vector<SpecHistory> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    // Fresh for each row, so a NULL spec leaves the default text, not that of the previous row.
    SpecHistory h;
    h.objectType = objectType;
    h.objectName = objectName;
    // Columns are read by position, so the indexes 0 to 3 must follow the SELECT list of the
    // statement.
    const std::string_view gen = rows->text(i, 0);
    // Empty text or a value too large for the field fails the whole call, and rows already read
    // are dropped.
    if (std::from_chars(gen.data(), gen.data() + gen.size(), h.generation).ec != std::errc())
      return Fail("scan spec history: generation " + std::string(gen) + " is not an integer");
    h.changedBy = rows->str(i, 1);
    auto at = pg::ParseTimestamp(rows->text(i, 2));
    if (!at) return Fail(std::move(at).error().Wrap("scan spec history"));
    h.changedAt = *at;
    // As the server renders the stored JSONB: members may come back
    // reordered and spaced differently from what was written.
    if (!rows->null(i, 3)) h.spec.text = rows->str(i, 3);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace wendrel::store
