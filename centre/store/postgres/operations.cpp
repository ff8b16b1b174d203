// The operation documents: migration sources, migrations, evacuations,
// runbooks and runbook runs, each kept whole as a JSONB document under its
// key. The store stamps nothing in them; the last put wins.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/postgres/documents.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"

namespace wendrel::store {

namespace {

using pg::Statement;
using pg::Text;
using pg::Timestamp;

// Only runbooks and their runs name the key when a listed document does not
// decode; the other three keep the name inside the document.
const pg::DocKind kSourceKind{"migration source", "migration sources", false};
// The flag is false, so a migration is read back by what its document holds; GetMigration and
// ListMigrations accordingly pass no key function, unlike the runbook calls.
const pg::DocKind kMigrationKind{"migration", "migrations", false};
const pg::DocKind kEvacuationKind{"evacuation", "evacuations", false};
// The true flag goes together with runbookKey: GetRunbook and ListRunbooks both hand that function
// to the document helpers. Keep the flag and the function in step when adding a kind.
const pg::DocKind kRunbookKind{"runbook", "runbooks", true};
const pg::DocKind kRunbookRunKind{"runbook run", "runbook runs", true};

// An upsert: ON CONFLICT (name) needs a unique index or primary key on name, and EXCLUDED is the
// row that the INSERT proposed. The casts fix the parameter types on the server, so the encoded
// document travels as text and is parsed into jsonb there.
const Statement kPutSource{"put_migration_source",
                           "INSERT INTO migration_sources (name, doc) VALUES ($1::text, $2::jsonb) "
                           "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc"};
const Statement kGetSource{"get_migration_source",
                           "SELECT doc FROM migration_sources WHERE name = $1::text"};
// Key and document are both selected, key first, while the single-row reads select only doc
// because their caller already holds the key. The other list statements have the same two-column
// shape.
const Statement kListSources{"list_migration_sources",
                             "SELECT name, doc FROM migration_sources ORDER BY name"};
// Deleting a name that has no row is not an SQL error; the statement just affects zero rows.
const Statement kDeleteSource{"delete_migration_source",
                              "DELETE FROM migration_sources WHERE name = $1::text"};

// created_at is the document's createdAt at the first insert and never
// moves after it: a resumed operation keeps its place in the list.
const Statement kPutMigration{
    "put_migration",
    "INSERT INTO migrations (name, created_at, doc) "
    "VALUES ($1::text, $2::timestamptz, $3::jsonb) "
    "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc"};
const Statement kGetMigration{"get_migration", "SELECT doc FROM migrations WHERE name = $1::text"};
// Newest first, with name breaking ties so that rows sharing a created_at keep a fixed order. The
// sort uses the column, not the createdAt inside the document, and the two can differ after a
// second put.
const Statement kListMigrations{"list_migrations",
                                "SELECT name, doc FROM migrations ORDER BY created_at DESC, name"};
const Statement kDeleteMigration{"delete_migration",
                                 "DELETE FROM migrations WHERE name = $1::text"};

// The conflict branch sets doc alone, so created_at keeps its first value. Put an evacuation with
// createdAt 00:00 and again with 12:00: the document then says 12:00 while the row still sorts at
// 00:00. Only a delete followed by a new put gives the row a new created_at.
const Statement kPutEvacuation{
    "put_evacuation",
    "INSERT INTO evacuations (name, created_at, doc) "
    "VALUES ($1::text, $2::timestamptz, $3::jsonb) "
    "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc"};
const Statement kGetEvacuation{"get_evacuation",
                               "SELECT doc FROM evacuations WHERE name = $1::text"};
const Statement kListEvacuations{
    "list_evacuations", "SELECT name, doc FROM evacuations ORDER BY created_at DESC, name"};
const Statement kDeleteEvacuation{"delete_evacuation",
                                  "DELETE FROM evacuations WHERE name = $1::text"};

// Runbooks have no time column: they are listed by name, so a put needs only the key and the
// document.
const Statement kPutRunbook{"put_runbook",
                            "INSERT INTO runbooks (name, doc) VALUES ($1::text, $2::jsonb) "
                            "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc"};
const Statement kGetRunbook{"get_runbook", "SELECT doc FROM runbooks WHERE name = $1::text"};
// Names equal once lower-cased fall back to the exact name, so the order is
// at least stable.
const Statement kListRunbooks{"list_runbooks",
                              "SELECT name, doc FROM runbooks ORDER BY lower(name), name"};
const Statement kDeleteRunbook{"delete_runbook", "DELETE FROM runbooks WHERE name = $1::text"};

// started_at follows every put: a run started again moves to the front.
const Statement kPutRunbookRun{
    "put_runbook_run",
    "INSERT INTO runbook_runs (id, started_at, doc) "
    "VALUES ($1::text, $2::timestamptz, $3::jsonb) "
    "ON CONFLICT (id) DO UPDATE SET started_at = EXCLUDED.started_at, doc = EXCLUDED.doc"};
const Statement kGetRunbookRun{"get_runbook_run",
                               "SELECT doc FROM runbook_runs WHERE id = $1::text"};
// Sorted by the latest started_at put for each run, newest first; id settles ties. Since the put
// statement rewrites started_at on conflict, this order can change when an existing run is stored
// again.
const Statement kListRunbookRuns{"list_runbook_runs",
                                 "SELECT id, doc FROM runbook_runs ORDER BY started_at DESC, id"};
const Statement kDeleteRunbookRun{"delete_runbook_run",
                                  "DELETE FROM runbook_runs WHERE id = $1::text"};

// Overwrites the name in a decoded runbook with the row's key. If the row is keyed "beta" but its
// document says "renamed", the caller sees "beta", and a later delete or put by that name reaches
// the same row.
void runbookKey(types::Runbook& r, const std::string& key) { r.meta.name = key; }
// The same rule for runs, whose key is the id and not a name under meta.
void runbookRunKey(types::RunbookRun& r, const std::string& key) { r.id = key; }

}  // namespace

// The codec cannot fail to encode a record: no "marshal …" failure arises.

// --- migration sources ----------------------------------------------------------

Status Postgres::PutMigrationSource(const Context& ctx, const types::MigrationSource& s) {
  // The values bind by position, $1 the name and $2 the document, so their order must match
  // kPutSource. The key column is taken from the same record that is encoded, which makes column
  // and document agree on every put through this method.
  return pg::docExec(ctx, *pool_, kPutSource, {Text(s.meta.name), Text(json::Encode(s))}, "put",
                     kSourceKind);
}

Result<std::optional<types::MigrationSource>> Postgres::GetMigrationSource(
    const Context& ctx, const std::string& name) {
  // No key function is passed, so the name in the result is the one written inside the document,
  // even where it differs from the name asked for.
  return pg::docGet<types::MigrationSource>(ctx, *pool_, kGetSource, kSourceKind, name);
}

Result<std::vector<types::MigrationSource>> Postgres::ListMigrationSources(const Context& ctx) {
  // As in the single read, the name column decides the order here but does not replace the name in
  // the decoded documents.
  return pg::docList<types::MigrationSource>(ctx, *pool_, kListSources, kSourceKind);
}

Status Postgres::DeleteMigrationSource(const Context& ctx, const std::string& name) {
  return pg::docExec(ctx, *pool_, kDeleteSource, {Text(name)}, "delete", kSourceKind);
}

// --- migrations -------------------------------------------------------------------

Status Postgres::PutMigration(const Context& ctx, const types::Migration& m) {
  // createdAt is bound on its own as well as being part of the encoded document, because the list
  // sorts on a column. It is sent on every put, but kPutMigration uses it only when the row is
  // new.
  return pg::docExec(ctx, *pool_, kPutMigration,
                     {Text(m.meta.name), Timestamp(m.meta.createdAt), Text(json::Encode(m))},
                     "put", kMigrationKind);
}

Result<std::optional<types::Migration>> Postgres::GetMigration(const Context& ctx,
                                                               const std::string& name) {
  return pg::docGet<types::Migration>(ctx, *pool_, kGetMigration, kMigrationKind, name);
}

Result<std::vector<types::Migration>> Postgres::ListMigrations(const Context& ctx) {
  return pg::docList<types::Migration>(ctx, *pool_, kListMigrations, kMigrationKind);
}

Status Postgres::DeleteMigration(const Context& ctx, const std::string& name) {
  // Removing the row also drops its created_at, so putting the same name again places it by the
  // createdAt of that new put.
  return pg::docExec(ctx, *pool_, kDeleteMigration, {Text(name)}, "delete", kMigrationKind);
}

// --- evacuations --------------------------------------------------------------------

Status Postgres::PutEvacuation(const Context& ctx, const types::Evacuation& e) {
  // Three positional values: name, time, document. Changing the order here without changing
  // kPutEvacuation would bind a value to a parameter with the wrong cast.
  return pg::docExec(ctx, *pool_, kPutEvacuation,
                     {Text(e.meta.name), Timestamp(e.meta.createdAt), Text(json::Encode(e))},
                     "put", kEvacuationKind);
}

Result<std::optional<types::Evacuation>> Postgres::GetEvacuation(const Context& ctx,
                                                                 const std::string& name) {
  return pg::docGet<types::Evacuation>(ctx, *pool_, kGetEvacuation, kEvacuationKind, name);
}

Result<std::vector<types::Evacuation>> Postgres::ListEvacuations(const Context& ctx) {
  return pg::docList<types::Evacuation>(ctx, *pool_, kListEvacuations, kEvacuationKind);
}

Status Postgres::DeleteEvacuation(const Context& ctx, const std::string& name) {
  return pg::docExec(ctx, *pool_, kDeleteEvacuation, {Text(name)}, "delete", kEvacuationKind);
}

// --- runbooks -------------------------------------------------------------------------

Status Postgres::PutRunbook(const Context& ctx, const types::Runbook& r) {
  // The key is stored exactly as given. Lower-casing happens only in the list's ORDER BY, so
  // "Alpha" and "alpha" are two separate rows.
  return pg::docExec(ctx, *pool_, kPutRunbook, {Text(r.meta.name), Text(json::Encode(r))}, "put",
                     kRunbookKind);
}

Result<std::optional<types::Runbook>> Postgres::GetRunbook(const Context& ctx,
                                                           const std::string& name) {
  // The lookup matches the name exactly, including case. runbookKey then makes the returned name
  // the one that was asked for, whatever the document says.
  return pg::docGet<types::Runbook>(ctx, *pool_, kGetRunbook, kRunbookKind, name, runbookKey);
}

Result<std::vector<types::Runbook>> Postgres::ListRunbooks(const Context& ctx) {
  // Here runbookKey takes its value from the name column of each row, which is why kListRunbooks
  // has to select name beside doc.
  return pg::docList<types::Runbook>(ctx, *pool_, kListRunbooks, kRunbookKind, runbookKey);
}

// The runbook's runs stay: each carries its own copy of the plan.
Status Postgres::DeleteRunbook(const Context& ctx, const std::string& name) {
  return pg::docExec(ctx, *pool_, kDeleteRunbook, {Text(name)}, "delete", kRunbookKind);
}

// --- runbook runs -----------------------------------------------------------------------

Status Postgres::PutRunbookRun(const Context& ctx, const types::RunbookRun& run) {
  // Unlike the createdAt of a migration, startedAt takes effect on every put: the insert stores it
  // and the conflict branch overwrites the column with it, so column and document stay equal.
  return pg::docExec(ctx, *pool_, kPutRunbookRun,
                     {Text(run.id), Timestamp(run.startedAt), Text(json::Encode(run))}, "put",
                     kRunbookRunKind);
}

Result<std::optional<types::RunbookRun>> Postgres::GetRunbookRun(const Context& ctx,
                                                                 const std::string& id) {
  // Runs are looked up by id, and runbookRunKey writes that id over whatever id the document
  // carries.
  return pg::docGet<types::RunbookRun>(ctx, *pool_, kGetRunbookRun, kRunbookRunKind, id,
                                       runbookRunKey);
}

Result<std::vector<types::RunbookRun>> Postgres::ListRunbookRuns(const Context& ctx) {
  return pg::docList<types::RunbookRun>(ctx, *pool_, kListRunbookRuns, kRunbookRunKind,
                                        runbookRunKey);
}

Status Postgres::DeleteRunbookRun(const Context& ctx, const std::string& id) {
  // Deletes one run by its id; the runbook it came from is not touched.
  return pg::docExec(ctx, *pool_, kDeleteRunbookRun, {Text(id)}, "delete", kRunbookRunKind);
}

}  // namespace wendrel::store
