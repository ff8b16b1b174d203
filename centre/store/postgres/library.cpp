// Library records: sites, distributed ports and declared VM folders as
// plain rows; VM templates, cluster blueprints and cluster update runs as
// whole JSONB documents under their key.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/postgres/documents.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"

namespace wendrel::store {

namespace {

using pg::Int;
using pg::Statement;
using pg::Text;
using pg::Timestamp;

// --- sites ------------------------------------------------------------------

const Statement kPutSite{"put_site",
                         "INSERT INTO sites (name, location, description) "
                         "VALUES ($1::text, $2::text, $3::text) "
                         "ON CONFLICT (name) DO UPDATE SET location = EXCLUDED.location, "
                         "description = EXCLUDED.description"};
// The name is matched exactly, unlike ports and folders, whose look-ups fold letter case. It is
// not selected, because GetSite fills it in from its own argument.
const Statement kGetSite{"get_site",
                         "SELECT location, description FROM sites WHERE name = $1::text"};
const Statement kListSites{"list_sites",
                           "SELECT name, location, description FROM sites ORDER BY name"};
const Statement kDeleteSite{"delete_site", "DELETE FROM sites WHERE name = $1::text"};

// --- distributed ports --------------------------------------------------------

// One port per scope and name whatever its letter case, as in the in-memory
// store: a write first removes the scope's other spellings of the name, so
// the new spelling wins. The table's key is the exact name (older data may
// hold several spellings), so concurrent writers of two spellings are kept
// apart by a transaction lock on the scope and the lower-cased name.
const Statement kLockDvport{
    "lock_dvport",
    "SELECT pg_advisory_xact_lock(hashtextextended("
    "'dvport' || chr(31) || $1::text || chr(31) || $2::text || chr(31) || lower($3::text), 0))"};
// The exact spelling is spared, so that kPutDvport can update that row in place. With Web and WEB
// stored, a put of WEB removes Web here and then overwrites WEB; a put of wEb removes both and
// inserts a new row.
const Statement kDropDvportVariants{
    "drop_dvport_variants",
    "DELETE FROM dvports WHERE cluster_name = $1::text AND host_name = $2::text "
    "AND lower(name) = lower($3::text) AND name <> $3::text"};
// The conflict target is the exact name, so on its own this statement would add a second row for
// another spelling. It keeps one port per name only when kLockDvport and kDropDvportVariants have
// run before it in the same transaction.
const Statement kPutDvport{
    "put_dvport",
    "INSERT INTO dvports (cluster_name, host_name, name, switch_name, vlan_id, description) "
    "VALUES ($1::text, $2::text, $3::text, $4::text, $5::integer, $6::text) "
    "ON CONFLICT (cluster_name, host_name, name) DO UPDATE SET "
    "switch_name = EXCLUDED.switch_name, vlan_id = EXCLUDED.vlan_id, "
    "description = EXCLUDED.description"};
// Older data may hold several spellings that match, and LIMIT 1 settles on the first in the
// database's own collation. The stored name is selected because it may differ in case from the one
// asked for.
const Statement kGetDvport{
    "get_dvport",
    "SELECT name, switch_name, vlan_id, description FROM dvports "
    "WHERE cluster_name = $1::text AND host_name = $2::text AND lower(name) = lower($3::text) "
    "ORDER BY name LIMIT 1"};
// The first three columns must stay cluster, host and name, in that order: scanScope reads them by
// position, and ListDvports reads the rest from column 3 on.
const Statement kListDvports{
    "list_dvports",
    "SELECT cluster_name, host_name, name, switch_name, vlan_id, description FROM dvports "
    "ORDER BY cluster_name, host_name, name"};
// Every spelling goes: data from before the write rule may hold several.
const Statement kDeleteDvport{
    "delete_dvport",
    "DELETE FROM dvports WHERE cluster_name = $1::text AND host_name = $2::text "
    "AND lower(name) = lower($3::text)"};

// --- VM folders -----------------------------------------------------------------

// The first spelling declared stays: vm_folders_scope_name makes a folder
// unique in its scope whatever the letter case.
const Statement kPutVMFolder{"put_vm_folder",
                             "INSERT INTO vm_folders (cluster_name, host_name, name) "
                             "VALUES ($1::text, $2::text, $3::text) "
                             "ON CONFLICT (cluster_name, host_name, lower(name)) DO NOTHING"};
// Like kListDvports, this must start with the three columns that scanScope reads by position.
const Statement kListVMFolders{"list_vm_folders",
                               "SELECT cluster_name, host_name, name FROM vm_folders "
                               "ORDER BY cluster_name, host_name, name"};
// Any spelling removes the folder. At most one row can match, since the table allows one spelling
// per scope.
const Statement kDeleteVMFolder{
    "delete_vm_folder",
    "DELETE FROM vm_folders WHERE cluster_name = $1::text AND host_name = $2::text "
    "AND lower(name) = lower($3::text)"};

// --- documents ------------------------------------------------------------------

const pg::DocKind kTemplateKind{"vm template", "vm templates", true};
const pg::DocKind kBlueprintKind{"cluster blueprint", "cluster blueprints", true};
const pg::DocKind kUpdateRunKind{"cluster update run", "cluster update runs", true};

// A put replaces the whole document and merges nothing: a member missing from the new text is gone
// from the row.
const Statement kPutVMTemplate{"put_vm_template",
                               "INSERT INTO vm_templates (name, doc) VALUES ($1::text, $2::jsonb) "
                               "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc"};
const Statement kGetVMTemplate{"get_vm_template",
                               "SELECT doc FROM vm_templates WHERE name = $1::text"};
const Statement kListVMTemplates{"list_vm_templates",
                                 "SELECT name, doc FROM vm_templates ORDER BY name"};
const Statement kDeleteVMTemplate{"delete_vm_template",
                                  "DELETE FROM vm_templates WHERE name = $1::text"};
// On a conflict DO NOTHING returns no row, so the number of rows returned tells CreateVMTemplate
// whether this call made the template. An existing document is left as it was.
const Statement kCreateVMTemplate{"create_vm_template",
                                  "INSERT INTO vm_templates (name, doc) VALUES ($1::text, $2::jsonb) "
                                  "ON CONFLICT (name) DO NOTHING RETURNING name"};
// The row stays locked until the update's transaction ends, so that
// concurrent updates of one template queue on it.
const Statement kLockVMTemplate{"lock_vm_template",
                                "SELECT doc FROM vm_templates WHERE name = $1::text FOR UPDATE"};
// A plain UPDATE is enough here, as UpdateVMTemplate has already found the row and holds its lock,
// so it cannot vanish in between.
const Statement kUpdateVMTemplate{"update_vm_template",
                                  "UPDATE vm_templates SET doc = $2::jsonb WHERE name = $1::text"};

const Statement kPutBlueprint{"put_cluster_blueprint",
                              "INSERT INTO cluster_blueprints (name, doc) "
                              "VALUES ($1::text, $2::jsonb) "
                              "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc"};
// Blueprint and template names are compared exactly, so two spellings of one name are two separate
// documents.
const Statement kGetBlueprint{"get_cluster_blueprint",
                              "SELECT doc FROM cluster_blueprints WHERE name = $1::text"};
const Statement kListBlueprints{"list_cluster_blueprints",
                                "SELECT name, doc FROM cluster_blueprints ORDER BY name"};
const Statement kDeleteBlueprint{"delete_cluster_blueprint",
                                 "DELETE FROM cluster_blueprints WHERE name = $1::text"};

// started_at exists only to order the list, and follows every put.
const Statement kPutUpdateRun{
    "put_cluster_update_run",
    "INSERT INTO cluster_update_runs (id, started_at, doc) "
    "VALUES ($1::text, $2::timestamptz, $3::jsonb) "
    "ON CONFLICT (id) DO UPDATE SET started_at = EXCLUDED.started_at, doc = EXCLUDED.doc"};
const Statement kGetUpdateRun{"get_cluster_update_run",
                              "SELECT doc FROM cluster_update_runs WHERE id = $1::text"};
// The id settles the order of runs that started at the same instant, so that repeated lists agree.
const Statement kListUpdateRuns{
    "list_cluster_update_runs",
    "SELECT id, doc FROM cluster_update_runs ORDER BY started_at DESC, id"};

// These three setters put the row's key back into a decoded record. The key column is what
// look-ups use, so it overrides whatever name or ID the JSON carries.
void templateKey(types::VMTemplate& t, const std::string& key) { t.name = key; }
void blueprintKey(types::ClusterBlueprint& b, const std::string& key) { b.name = key; }
void updateRunKey(types::ClusterUpdateRun& r, const std::string& key) { r.id = key; }

// A scoped row (cluster_name, host_name, name, …) at columns 0–2.
template <class T>
void scanScope(const pg::Rows& rows, int i, T& rec) {
  // T needs only string members clusterName, hostName and name, which is how ports and folders
  // share this. The caller's SELECT must put those columns first.
  rec.clusterName = rows.str(i, 0);
  rec.hostName = rows.str(i, 1);
  rec.name = rows.str(i, 2);
}

}  // namespace

// --- sites ------------------------------------------------------------------

Status Postgres::PutSite(const Context& ctx, const types::Site& site) {
  // One upsert statement needs no transaction of its own. An existing site has both its location
  // and its description overwritten, even by empty texts.
  auto r = pool_->Exec(ctx, kPutSite,
                       {Text(site.name), Text(site.location), Text(site.description)});
  if (!r) return Fail(std::move(r).error().Wrap("put site"));
  return Ok();
}

Result<std::optional<types::Site>> Postgres::GetSite(const Context& ctx, const std::string& name) {
  auto rows = pool_->Exec(ctx, kGetSite, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get site"));
  // No row is a successful, empty answer; only a failed query is an error. The other single-record
  // reads of this store keep the same distinction.
  if (rows->size() == 0) return std::optional<types::Site>();
  // Columns 0 and 1 are location and description here, whereas in ListSites the name takes column
  // 0 and shifts them by one.
  return std::optional<types::Site>(types::Site{name, rows->str(0, 0), rows->str(0, 1)});
}

Result<std::vector<types::Site>> Postgres::ListSites(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListSites, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list sites"));
  std::vector<types::Site> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    out.push_back(types::Site{rows->str(i, 0), rows->str(i, 1), rows->str(i, 2)});
  return out;
}

Status Postgres::DeleteSite(const Context& ctx, const std::string& name) {
  // The number of deleted rows is not looked at, so deleting a site that does not exist succeeds.
  // The same holds for ports and folders below.
  if (auto r = pool_->Exec(ctx, kDeleteSite, {Text(name)}); !r)
    return Fail(std::move(r).error().Wrap("delete site"));
  return Ok();
}

// --- distributed ports --------------------------------------------------------

Status Postgres::PutDvport(const Context& ctx, const types::Dvport& port) {
  // The three statements must share one transaction: the lock lasts only as long as it does, and
  // readers must not see the moment when the old spelling is gone and the new one not yet there.
  // Every early return leaves without a commit, so nothing of a failed put remains.
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(std::move(tx).error().Wrap("put dvport"));
  const pg::Param cluster = Text(port.clusterName), host = Text(port.hostName),
                  name = Text(port.name);
  // The lock comes first. Without it, writers of trunk and TRUNK could each find no variant to
  // delete, since neither sees the other's uncommitted row, and both would insert. The lock key is
  // built from the lower-cased name, so both spellings wait on the same lock, and the chr(31)
  // separators keep scope ab with host c apart from scope a with host bc.
  if (auto r = tx->Exec(ctx, kLockDvport, {cluster, host, name}); !r)
    return Fail(std::move(r).error().Wrap("put dvport"));
  // This has to precede the upsert only in effect, not for the key's sake: the table itself would
  // accept both spellings side by side.
  if (auto r = tx->Exec(ctx, kDropDvportVariants, {cluster, host, name}); !r)
    return Fail(std::move(r).error().Wrap("put dvport"));
  if (auto r = tx->Exec(ctx, kPutDvport,
                        {cluster, host, name, Text(port.switchName), Int(port.vlanId),
                         Text(port.description)});
      !r)
    return Fail(std::move(r).error().Wrap("put dvport"));
  // The commit publishes the new spelling and releases the advisory lock together, so the next
  // writer of this name finds the row and can remove it.
  if (auto c = tx->Commit(ctx); !c) return Fail(std::move(c).error().Wrap("put dvport"));
  return Ok();
}

Result<std::optional<types::Dvport>> Postgres::GetDvport(const Context& ctx,
                                                         const types::Dvport& scope,
                                                         const std::string& name) {
  // Only the cluster and host names of scope are used; its other members are ignored.
  auto rows =
      pool_->Exec(ctx, kGetDvport, {Text(scope.clusterName), Text(scope.hostName), Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get dvport"));
  if (rows->size() == 0) return std::optional<types::Dvport>();
  types::Dvport p;
  // The name is taken from the row and not from the argument: asking for Vlan100 may answer
  // vlan100.
  p.name = rows->str(0, 0);
  p.clusterName = scope.clusterName;
  p.hostName = scope.hostName;
  p.switchName = rows->str(0, 1);
  // The number arrives as text. If it does not parse, the whole get fails, so a caller never
  // receives a port with a made-up VLAN.
  auto vlan = pg::ParseInt(rows->text(0, 2));
  if (!vlan) return Fail(std::move(vlan).error().Wrap("get dvport"));
  p.vlanId = *vlan;
  p.description = rows->str(0, 3);
  return std::optional<types::Dvport>(std::move(p));
}

Result<std::vector<types::Dvport>> Postgres::ListDvports(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListDvports, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list dvports"));
  std::vector<types::Dvport> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    types::Dvport p;
    // scanScope fills columns 0 to 2, so the port's own columns begin at 3.
    scanScope(*rows, i, p);
    p.switchName = rows->str(i, 3);
    auto vlan = pg::ParseInt(rows->text(i, 4));
    // One row that does not parse fails the whole list, and the ports already read are discarded.
    // The message says "scan dvport" to tell this from a failed query.
    if (!vlan) return Fail(std::move(vlan).error().Wrap("scan dvport"));
    p.vlanId = *vlan;
    p.description = rows->str(i, 5);
    out.push_back(std::move(p));
  }
  return out;
}

Status Postgres::DeleteDvport(const Context& ctx, const types::Dvport& scope,
                              const std::string& name) {
  // One statement removes all spellings of the name in this scope, so no transaction is opened
  // here. The same name in another cluster or on another host stays.
  if (auto r = pool_->Exec(ctx, kDeleteDvport,
                           {Text(scope.clusterName), Text(scope.hostName), Text(name)});
      !r)
    return Fail(std::move(r).error().Wrap("delete dvport"));
  return Ok();
}

// --- VM folders -----------------------------------------------------------------

Status Postgres::PutVMFolder(const Context& ctx, const types::VMFolder& folder) {
  // Success does not mean that a row was written. When Production exists, a put of production
  // changes nothing and still returns Ok, so a caller that wants the spelling in force must list
  // the folders.
  if (auto r = pool_->Exec(ctx, kPutVMFolder,
                           {Text(folder.clusterName), Text(folder.hostName), Text(folder.name)});
      !r)
    return Fail(std::move(r).error().Wrap("put vm folder"));
  return Ok();
}

Result<std::vector<types::VMFolder>> Postgres::ListVMFolders(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListVMFolders, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list vm folders"));
  std::vector<types::VMFolder> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    types::VMFolder f;
    // A folder is nothing but its scope and name, so scanScope fills it completely.
    scanScope(*rows, i, f);
    out.push_back(std::move(f));
  }
  return out;
}

Status Postgres::DeleteVMFolder(const Context& ctx, const types::VMFolder& folder) {
  // The folder given serves only as a key: cluster and host must match exactly, the name in any
  // letter case.
  if (auto r = pool_->Exec(ctx, kDeleteVMFolder,
                           {Text(folder.clusterName), Text(folder.hostName), Text(folder.name)});
      !r)
    return Fail(std::move(r).error().Wrap("delete vm folder"));
  return Ok();
}

// --- VM templates ---------------------------------------------------------------
// The codec cannot fail to encode a record: no "marshal …" failure arises.

Status Postgres::PutVMTemplate(const Context& ctx, const types::VMTemplate& t) {
  // The name is bound twice, as the row's key and inside the encoded document. Reads trust the
  // key, so the copy in the document never decides which template this is.
  return pg::docExec(ctx, *pool_, kPutVMTemplate, {Text(t.name), Text(json::Encode(t))}, "put",
                     kTemplateKind);
}

Result<std::optional<types::VMTemplate>> Postgres::GetVMTemplate(const Context& ctx,
                                                                 const std::string& name) {
  // templateKey is passed along so that the decoded record carries the key it was found under.
  return pg::docGet<types::VMTemplate>(ctx, *pool_, kGetVMTemplate, kTemplateKind, name,
                                       templateKey);
}

Result<std::vector<types::VMTemplate>> Postgres::ListVMTemplates(const Context& ctx) {
  return pg::docList<types::VMTemplate>(ctx, *pool_, kListVMTemplates, kTemplateKind,
                                        templateKey);
}

Status Postgres::DeleteVMTemplate(const Context& ctx, const std::string& name) {
  return pg::docExec(ctx, *pool_, kDeleteVMTemplate, {Text(name)}, "delete", kTemplateKind);
}

Result<bool> Postgres::CreateVMTemplate(const Context& ctx, const types::VMTemplate& t) {
  // The existence check and the insert are one statement, so of several concurrent creators of one
  // name exactly one gets true. A get followed by a put would let the later one overwrite the
  // earlier.
  auto rows = pool_->Exec(ctx, kCreateVMTemplate, {Text(t.name), Text(json::Encode(t))});
  if (!rows) return Fail(std::move(rows).error().Wrap("create vm template"));
  // False means that the name was taken, which is not an error.
  return rows->size() == 1;
}

Result<std::optional<types::VMTemplate>> Postgres::UpdateVMTemplate(
    const Context& ctx, const std::string& name,
    const std::function<bool(types::VMTemplate&)>& fn) {
  // Failures up to fn are reads ("get vm template: …"), after it writes
  // ("put vm template: …"); the transaction rolls back either way.
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(std::move(tx).error().Wrap("get vm template"));
  // FOR UPDATE makes a second update of this template wait here until the first has ended, so that
  // it builds on the first one's result. Plain reads are not held up and see the last committed
  // document.
  auto locked = tx->Exec(ctx, kLockVMTemplate, {Text(name)});
  if (!locked) return Fail(std::move(locked).error().Wrap("get vm template"));
  // A missing template gives an empty answer without calling fn: an update never creates one.
  if (locked->size() == 0) return std::optional<types::VMTemplate>();
  types::VMTemplate stored{};
  // Decoding comes before fn, so a document that cannot be read is reported and left untouched.
  if (auto d = json::Decode(locked->text(0, 0), stored); !d)
    return Fail(std::move(d).error().Wrap("unmarshal vm template"));
  templateKey(stored, name);

  // fn edits a copy, so that stored can still be returned unchanged if fn declines.
  types::VMTemplate next = stored;
  // False from fn means no write: the record is returned as it was read, and anything fn changed
  // in its copy is dropped. fn runs while the row is locked, so a slow one holds up other writers
  // of this template.
  if (!fn(next)) return std::optional<types::VMTemplate>(std::move(stored));
  // fn may have changed the name. Setting it back keeps the document in step with its row, as this
  // update cannot rename a template.
  templateKey(next, name);
  if (auto r = tx->Exec(ctx, kUpdateVMTemplate, {Text(name), Text(json::Encode(next))}); !r)
    return Fail(std::move(r).error().Wrap("put vm template"));
  // Until the commit succeeds nothing has changed for others, so next is returned only after it.
  if (auto c = tx->Commit(ctx); !c) return Fail(std::move(c).error().Wrap("put vm template"));
  return std::optional<types::VMTemplate>(std::move(next));
}

// --- cluster blueprints -----------------------------------------------------------

Status Postgres::PutClusterBlueprint(const Context& ctx, const types::ClusterBlueprint& b) {
  // JSONB keeps the value and not the text: spacing, member order and repeated members of a
  // blueprint's config may read back differently from what was put.
  return pg::docExec(ctx, *pool_, kPutBlueprint, {Text(b.name), Text(json::Encode(b))}, "put",
                     kBlueprintKind);
}

Result<std::optional<types::ClusterBlueprint>> Postgres::GetClusterBlueprint(
    const Context& ctx, const std::string& name) {
  // The match is on the exact name, and an absent blueprint is an empty answer, not an error.
  return pg::docGet<types::ClusterBlueprint>(ctx, *pool_, kGetBlueprint, kBlueprintKind, name,
                                             blueprintKey);
}

Result<std::vector<types::ClusterBlueprint>> Postgres::ListClusterBlueprints(const Context& ctx) {
  return pg::docList<types::ClusterBlueprint>(ctx, *pool_, kListBlueprints, kBlueprintKind,
                                              blueprintKey);
}

Status Postgres::DeleteClusterBlueprint(const Context& ctx, const std::string& name) {
  return pg::docExec(ctx, *pool_, kDeleteBlueprint, {Text(name)}, "delete", kBlueprintKind);
}

// --- cluster update runs ------------------------------------------------------------

Status Postgres::PutClusterUpdateRun(const Context& ctx, const types::ClusterUpdateRun& run) {
  // The start time goes both into its own column and into the document. Both come from the same
  // run in the same statement, so the order of the list follows the time the document shows.
  return pg::docExec(ctx, *pool_, kPutUpdateRun,
                     {Text(run.id), Timestamp(run.startedAt), Text(json::Encode(run))}, "put",
                     kUpdateRunKind);
}

Result<std::optional<types::ClusterUpdateRun>> Postgres::GetClusterUpdateRun(
    const Context& ctx, const std::string& id) {
  return pg::docGet<types::ClusterUpdateRun>(ctx, *pool_, kGetUpdateRun, kUpdateRunKind, id,
                                             updateRunKey);
}

Result<std::vector<types::ClusterUpdateRun>> Postgres::ListClusterUpdateRuns(const Context& ctx) {
  // The newest start comes first. The kind and setter passed here must belong to the same record
  // type as the statement, as with each docList call above.
  return pg::docList<types::ClusterUpdateRun>(ctx, *pool_, kListUpdateRuns, kUpdateRunKind,
                                              updateRunKey);
}

}  // namespace wendrel::store
