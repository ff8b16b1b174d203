// Hosts, clusters and VMs on the tables hosts, clusters and vms: one row
// per object, keyed by its exact name, with a UID fixed at the row's first
// insert and separate desired and status documents.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/store/nul.h"
#include "centre/store/postgres/fleet.h"
#include "centre/store/postgres/history.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/versioning.h"

namespace wendrel::store {

namespace pg {

const Statement kFindHostIdentities{
    "find_host_identities",
    "SELECT name, fqdn, COALESCE(desired->'spec'->>'fqdn', '') FROM hosts "
    "WHERE lower(name) = ANY (ARRAY(SELECT lower(n) FROM unnest($1::text[]) AS n)) "
    "ORDER BY name"};

// The members come back for the exact comparison.
const Statement kClustersOfMember{
    "clusters_of_member",
    "SELECT name, desired->'spec'->'members' FROM clusters "
    "WHERE desired IS NOT NULL AND wendrel_member_keys(desired) @> ARRAY[lower($1::text)] "
    "ORDER BY name"};

const Statement kListVMNamesByCluster{
    "list_vm_names_by_cluster",
    "SELECT name FROM vms WHERE desired IS NOT NULL "
    "AND desired->'spec'->'placement'->>'clusterName' = $1::text ORDER BY name"};

}  // namespace pg

namespace {

using pg::Statement;
using pg::Text;
using pg::Timestamp;

// --- hosts ------------------------------------------------------------------

const Statement kCanonicalHost{
    "canonical_host",
    "SELECT name FROM hosts WHERE lower(name) = lower($1::text) "
    "ORDER BY (desired IS NOT NULL) DESC, last_contact DESC NULLS LAST, name LIMIT 1"};

// Gives case variants the reported name unless a row has exactly that name.
// With two variants the statement fails on the key as a whole and no row
// is renamed.
const Statement kRenameHostVariants{"rename_host_variants",
                                    "UPDATE hosts SET name = $1::text "
                                    "WHERE lower(name) = lower($1::text) AND name <> $1::text "
                                    "AND NOT EXISTS (SELECT 1 FROM hosts WHERE name = $1::text)"};

const Statement kRegisterHost{
    "register_host",
    "INSERT INTO hosts (name, uid, fqdn, inventory, last_contact) "
    "VALUES ($1::text, $2::text, $3::text, $4::jsonb, $5::timestamptz) "
    "ON CONFLICT (name) DO UPDATE SET fqdn = EXCLUDED.fqdn, inventory = EXCLUDED.inventory, "
    "last_contact = EXCLUDED.last_contact "
    "RETURNING uid, desired IS NOT NULL"};

const Statement kPutStatus{"put_host_status",
                           "INSERT INTO hosts (name, uid, status, last_contact) "
                           "VALUES ($1::text, $2::text, $3::jsonb, $4::timestamptz) "
                           "ON CONFLICT (name) DO UPDATE SET status = EXCLUDED.status, "
                           "last_contact = EXCLUDED.last_contact"};

const Statement kGetDesiredHost{"get_desired_host",
                                "SELECT desired FROM hosts WHERE name = $1::text"};
const Statement kGetStatus{"get_host_status", "SELECT status FROM hosts WHERE name = $1::text"};
const Statement kGetHost{
    "get_host",
    "SELECT name, uid, fqdn, desired, status, last_contact FROM hosts WHERE name = $1::text"};
const Statement kListHosts{
    "list_hosts", "SELECT name, uid, fqdn, desired, status, last_contact FROM hosts ORDER BY name"};
const Statement kDeleteHost{"delete_host", "DELETE FROM hosts WHERE name = $1::text"};
// Names only, in ListHosts order: no desired or status document is decoded.
const Statement kListHostIdentities{
    "list_host_identities",
    "SELECT name, fqdn, COALESCE(desired->'spec'->>'fqdn', '') FROM hosts ORDER BY name"};

// --- clusters ---------------------------------------------------------------

const Statement kPutClusterStatus{
    "put_cluster_status",
    "INSERT INTO clusters (name, uid, status) VALUES ($1::text, $2::text, $3::jsonb) "
    "ON CONFLICT (name) DO UPDATE SET status = EXCLUDED.status"};
const Statement kGetCluster{"get_cluster",
                            "SELECT desired, status FROM clusters WHERE name = $1::text"};
const Statement kListClusters{
    "list_clusters",
    "SELECT desired, status FROM clusters WHERE desired IS NOT NULL ORDER BY name"};
const Statement kListClustersWithoutStatus{
    "list_clusters_without_status",
    "SELECT desired, NULL::jsonb FROM clusters WHERE desired IS NOT NULL ORDER BY name"};
const Statement kDeleteCluster{"delete_cluster", "DELETE FROM clusters WHERE name = $1::text"};

// --- VMs --------------------------------------------------------------------

// A VM's screen picture is kept in the column screen, apart from its status
// document: it is most of a VM's bytes, and the reads that do not hand it
// out (the fleet list, a pull's routing) never fetch or decode it. A status
// written before the column existed may still carry it as "screenPng"; the
// column, when set, wins.

// Update only: a status report for a VM without a row must not create a
// phantom row.
const Statement kPutVMStatus{
    "put_vm_status", "UPDATE vms SET status = $2::jsonb, screen = $3::bytea WHERE name = $1::text"};
const Statement kGetVM{"get_vm", "SELECT desired, status, screen FROM vms WHERE name = $1::text"};
const Statement kListVMs{
    "list_vms", "SELECT desired, status, screen FROM vms WHERE desired IS NOT NULL ORDER BY name"};
const Statement kListVMsWithoutScreens{
    "list_vms_without_screens",
    "SELECT desired, status FROM vms WHERE desired IS NOT NULL ORDER BY name"};
const Statement kListVMsByHost{
    "list_vms_by_host",
    "SELECT desired, status, screen FROM vms WHERE desired IS NOT NULL "
    "AND desired->'spec'->'placement'->>'hostName' = $1::text ORDER BY name"};
const Statement kGetVMs{"get_vms",
                        "SELECT desired, status, screen FROM vms WHERE desired IS NOT NULL "
                        "AND name = ANY ($1::text[]) ORDER BY name"};
const Statement kGetVMsWithoutScreens{
    "get_vms_without_screens",
    "SELECT desired, status FROM vms WHERE desired IS NOT NULL "
    "AND name = ANY ($1::text[]) ORDER BY name"};
const Statement kDeleteVM{"delete_vm", "DELETE FROM vms WHERE name = $1::text"};

// --- the desired write --------------------------------------------------------

// The per-kind parts of the one desired-write procedure.
struct DesiredKind {
  std::string_view historyType;
  std::string_view lockFailure;
  std::string_view decodeFailure;
  std::string_view storeFailure;
  Statement stub;   // inserts (name, uid) with no desired document, unless the name exists
  Statement lock;   // reads uid and desired with the row locked
  Statement store;  // sets the desired document
};

const DesiredKind kHostKind{
    "host",
    "lock host",
    "unmarshal prior desired",
    "store desired host",
    {"stub_host",
     "INSERT INTO hosts (name, uid) VALUES ($1::text, $2::text) "
     "ON CONFLICT (name) DO NOTHING"},
    {"lock_host", "SELECT uid, desired FROM hosts WHERE name = $1::text FOR UPDATE"},
    {"store_desired_host",
     "INSERT INTO hosts (name, uid, desired) VALUES ($1::text, $2::text, $3::jsonb) "
     "ON CONFLICT (name) DO UPDATE SET desired = EXCLUDED.desired"},
};

const DesiredKind kClusterKind{
    "cluster",
    "lock cluster",
    "unmarshal prior cluster",
    "store cluster",
    {"stub_cluster",
     "INSERT INTO clusters (name, uid) VALUES ($1::text, $2::text) "
     "ON CONFLICT (name) DO NOTHING"},
    {"lock_cluster", "SELECT uid, desired FROM clusters WHERE name = $1::text FOR UPDATE"},
    {"store_cluster",
     "INSERT INTO clusters (name, uid, desired) VALUES ($1::text, $2::text, $3::jsonb) "
     "ON CONFLICT (name) DO UPDATE SET desired = EXCLUDED.desired"},
};

const DesiredKind kVMKind{
    "vm",
    "lock vm",
    "unmarshal prior vm",
    "store vm",
    {"stub_vm",
     "INSERT INTO vms (name, uid) VALUES ($1::text, $2::text) "
     "ON CONFLICT (name) DO NOTHING"},
    {"lock_vm", "SELECT uid, desired FROM vms WHERE name = $1::text FOR UPDATE"},
    {"store_vm",
     "INSERT INTO vms (name, uid, desired) VALUES ($1::text, $2::text, $3::jsonb) "
     "ON CONFLICT (name) DO UPDATE SET desired = EXCLUDED.desired"},
};

// One desired write of a host, cluster or VM, in one transaction:
//  1. a stub row (name, new UID, no desired document) unless the name
//     exists, then the row's UID and desired document under a row lock.
//     The stub makes concurrent first writes of one new name queue on the
//     row like any other writes, so the document's UID always equals the
//     row's; a rollback takes the stub with it;
//  2. the prior document decoded (a row without one is no prior record but
//     keeps its UID), then merged over at now;
//  3. the desired document stored, and a history row when there was no
//     prior record or the generation moved;
//  4. commit.
// Any failure rolls the whole write back.
template <class T, class Merge, class Now>
Result<T> putDesired(const Context& ctx, pg::Pool& pool, const DesiredKind& kind, const T& next,
                     Merge merge, Now now) {
  const std::string& name = next.meta.name;
  WASSIGN(std::string freshUID, newUID());

  auto tx = pg::Tx::Begin(ctx, pool);
  if (!tx) return Fail(std::move(tx).error().Wrap("begin"));

  if (auto r = tx->Exec(ctx, kind.stub, {Text(name), Text(freshUID)}); !r)
    return Fail(std::move(r).error().Wrap(kind.lockFailure));
  auto locked = tx->Exec(ctx, kind.lock, {Text(name)});
  if (!locked) return Fail(std::move(locked).error().Wrap(kind.lockFailure));

  // A row deleted between the stub and the lock (by a concurrent delete) is
  // written anew under the fresh UID.
  std::string uid = freshUID;
  std::optional<T> prior;
  if (locked->size() > 0) {
    uid = locked->str(0, 0);
    if (!locked->null(0, 1)) {
      T p{};
      if (auto d = json::Decode(locked->text(0, 1), p); !d)
        return Fail(std::move(d).error().Wrap(kind.decodeFailure));
      prior = std::move(p);
    }
  }

  const Time at = now();
  T merged = merge(prior, next, uid, at);
  // The codec cannot fail to encode: there is no "marshal …" failure to
  // report here.
  const std::string doc = json::Encode(merged);

  if (auto r = tx->Exec(ctx, kind.store, {Text(name), Text(uid), Text(doc)}); !r)
    return Fail(std::move(r).error().Wrap(kind.storeFailure));

  if (needsHistory(prior, merged)) {
    WTRY(pg::appendHistoryTx(ctx, *tx, kind.historyType, name, uid, merged.meta.generation,
                             json::Encode(merged.spec), at));
  }
  if (auto c = tx->Commit(ctx); !c) return Fail(std::move(c).error().Wrap("commit"));
  return merged;
}

// --- reading rows -------------------------------------------------------------

// A host row (name, uid, fqdn, desired, status, last_contact) as a view;
// online is judged at now, the store's clock.
Result<HostView> scanHostView(const pg::Rows& rows, int i, Time now) {
  HostView v;
  v.name = rows.str(i, 0);
  v.uid = rows.str(i, 1);
  v.fqdn = rows.str(i, 2);
  if (!rows.null(i, 3)) {
    if (auto d = json::Decode(rows.text(i, 3), v.desired); !d)
      return Fail(std::move(d).error().Wrap("unmarshal desired"));
    v.hasDesired = true;
  }
  if (!rows.null(i, 4)) {
    if (auto d = json::Decode(rows.text(i, 4), v.status); !d)
      return Fail(std::move(d).error().Wrap("unmarshal status"));
    v.hasStatus = true;
  }
  if (!rows.null(i, 5)) {
    WASSIGN(v.lastContact, pg::ParseTimestamp(rows.text(i, 5)));
  }
  v.online = v.hasStatus && !v.lastContact.IsZero() && now.Sub(v.lastContact) < kOnlineWindow;
  return v;
}

// A cluster or VM row (desired, status): the desired record with the
// stored status placed in it.
template <class T>
Result<T> scanObject(const pg::Rows& rows, int i, std::string_view decodeFailure,
                     std::string_view statusFailure) {
  T obj{};
  if (auto d = json::Decode(rows.text(i, 0), obj); !d)
    return Fail(std::move(d).error().Wrap(decodeFailure));
  obj.status = {};
  if (!rows.null(i, 1)) {
    if (auto d = json::Decode(rows.text(i, 1), obj.status); !d)
      return Fail(std::move(d).error().Wrap(statusFailure));
  }
  return obj;
}

template <class T>
Result<std::vector<T>> scanObjects(const pg::Rows& rows, std::string_view decodeFailure,
                                   std::string_view statusFailure) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    WASSIGN(T obj, scanObject<T>(rows, i, decodeFailure, statusFailure));
    out.push_back(std::move(obj));
  }
  return out;
}

// How a VM row's picture is read.
enum class Screen { Read, Drop };

// A VM row (desired, status[, screen]).
Result<types::VM> scanVM(const pg::Rows& rows, int i, Screen screen) {
  WASSIGN(types::VM vm, scanObject<types::VM>(rows, i, "unmarshal vm", "unmarshal vm status"));
  if (screen == Screen::Drop) {
    vm.status.screenPng = Bytes();
  } else if (!rows.null(i, 2)) {
    auto raw = pg::ParseBytea(rows.text(i, 2));
    if (!raw) return Fail(std::move(raw).error().Wrap("unmarshal vm screen"));
    vm.status.screenPng = Bytes(*raw);
  }
  return vm;
}

Result<std::vector<types::VM>> scanVMs(const pg::Rows& rows, Screen screen) {
  std::vector<types::VM> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    WASSIGN(types::VM vm, scanVM(rows, i, screen));
    out.push_back(std::move(vm));
  }
  return out;
}

}  // namespace

// --- hosts ------------------------------------------------------------------

std::string Postgres::canonicalHostName(const Context& ctx, const std::string& name) {
  auto rows = pool_->Exec(ctx, kCanonicalHost, {Text(name)});
  if (!rows || rows->size() == 0 || rows->text(0, 0).empty()) return name;
  return rows->str(0, 0);
}

Result<Registration> Postgres::RegisterHost(const Context& ctx, const std::string& name,
                                            const std::string& fqdn,
                                            const types::HostInventory& inventory) {
  const std::string inv = json::Encode(inventory);
  WASSIGN(std::string uid, newUID());
  // Host identity ignores letter case: a row first seen under another
  // spelling takes the name the agent reports. Rename and upsert are two
  // statements; a failed rename leaves every row as it was.
  if (auto r = pool_->Exec(ctx, kRenameHostVariants, {Text(name)}); !r)
    return Fail(std::move(r).error().Wrap("canonicalise host name"));
  auto rows = pool_->Exec(ctx, kRegisterHost,
                          {Text(name), Text(uid), Text(fqdn), Text(inv), Timestamp(now())});
  if (!rows) return Fail(std::move(rows).error().Wrap("register host"));
  if (rows->size() != 1) return Fail("register host: no row returned");
  return Registration{rows->str(0, 0), rows->text(0, 1) == "t"};
}

Result<std::optional<types::Host>> Postgres::GetDesiredHost(const Context& ctx,
                                                            const std::string& name) {
  auto rows = pool_->Exec(ctx, kGetDesiredHost, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get desired host"));
  if (rows->size() == 0 || rows->null(0, 0)) return std::optional<types::Host>();
  types::Host h;
  if (auto d = json::Decode(rows->text(0, 0), h); !d)
    return Fail(std::move(d).error().Wrap("unmarshal desired host"));
  return std::optional<types::Host>(std::move(h));
}

Result<types::Host> Postgres::PutDesiredHost(const Context& ctx, const types::Host& host) {
  WTRY(RefuseNUL(host));
  // The write lands on the stored spelling of the name; the document, the
  // history row and the returned record all carry it.
  types::Host next = host;
  next.meta.name = canonicalHostName(ctx, host.meta.name);
  return putDesired(ctx, *pool_, kHostKind, next, applyDesired, [this] { return now(); });
}

Result<std::optional<types::HostStatus>> Postgres::GetStatus(const Context& ctx,
                                                             const std::string& name) {
  auto rows = pool_->Exec(ctx, kGetStatus, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get status"));
  if (rows->size() == 0 || rows->null(0, 0)) return std::optional<types::HostStatus>();
  types::HostStatus s;
  if (auto d = json::Decode(rows->text(0, 0), s); !d)
    return Fail(std::move(d).error().Wrap("unmarshal status"));
  return std::optional<types::HostStatus>(std::move(s));
}

Status Postgres::PutStatus(const Context& ctx, const std::string& name,
                           const types::HostStatus& status) {
  const std::string doc = json::Encode(status);
  WASSIGN(std::string uid, newUID());
  auto r = pool_->Exec(ctx, kPutStatus, {Text(name), Text(uid), Text(doc), Timestamp(now())});
  if (!r) return Fail(std::move(r).error().Wrap("put status"));
  return Ok();
}

Result<std::optional<HostView>> Postgres::GetHost(const Context& ctx, const std::string& name) {
  auto rows = pool_->Exec(ctx, kGetHost, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get host"));
  if (rows->size() == 0) return std::optional<HostView>();
  auto v = scanHostView(*rows, 0, now());
  if (!v) return Fail(std::move(v).error().Wrap("get host"));
  return std::optional<HostView>(std::move(*v));
}

Result<std::vector<HostView>> Postgres::ListHosts(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListHosts, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list hosts"));
  const Time at = now();
  std::vector<HostView> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto v = scanHostView(*rows, i, at);
    if (!v) return Fail(std::move(v).error().Wrap("scan host"));
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<HostIdentity>> Postgres::ListHostIdentities(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListHostIdentities, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list host identities"));
  std::vector<HostIdentity> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    out.push_back(HostIdentity{rows->str(i, 0), rows->str(i, 1), rows->str(i, 2)});
  return out;
}

Result<std::vector<HostIdentity>> Postgres::FindHostIdentities(
    const Context& ctx, const std::vector<std::string>& names) {
  std::vector<HostIdentity> out;
  if (names.empty()) return out;
  auto rows = pool_->Exec(ctx, pg::kFindHostIdentities, {pg::TextArray(names)});
  if (!rows) return Fail(std::move(rows).error().Wrap("find host identities"));
  for (int i = 0; i < rows->size(); ++i) {
    HostIdentity id{rows->str(i, 0), rows->str(i, 1), rows->str(i, 2)};
    // The server's lower() found the candidates; the match is the one the
    // rest of the centre makes.
    const bool equal = std::ranges::any_of(
        names, [&](const std::string& n) { return EqualFold(n, id.name); });
    if (equal) out.push_back(std::move(id));
  }
  return out;
}

Status Postgres::DeleteHost(const Context& ctx, const std::string& name) {
  if (auto r = pool_->Exec(ctx, kDeleteHost, {Text(name)}); !r)
    return Fail(std::move(r).error().Wrap("delete host"));
  return Ok();
}

// --- clusters ---------------------------------------------------------------

Result<types::Cluster> Postgres::PutCluster(const Context& ctx, const types::Cluster& cluster) {
  WTRY(RefuseNUL(cluster));
  return putDesired(ctx, *pool_, kClusterKind, cluster, applyDesiredCluster,
                    [this] { return now(); });
}

Result<std::optional<types::Cluster>> Postgres::GetCluster(const Context& ctx,
                                                           const std::string& name) {
  auto rows = pool_->Exec(ctx, kGetCluster, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get cluster"));
  // A row that only holds a reported status is not a declared cluster.
  if (rows->size() == 0 || rows->null(0, 0)) return std::optional<types::Cluster>();
  WASSIGN(types::Cluster c,
          scanObject<types::Cluster>(*rows, 0, "unmarshal cluster", "unmarshal cluster status"));
  return std::optional<types::Cluster>(std::move(c));
}

Result<std::vector<types::Cluster>> Postgres::ListClusters(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListClusters, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list clusters"));
  return scanObjects<types::Cluster>(*rows, "unmarshal cluster", "unmarshal cluster status");
}

Result<std::vector<types::Cluster>> Postgres::ListClustersWithoutStatus(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListClustersWithoutStatus, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list clusters"));
  return scanObjects<types::Cluster>(*rows, "unmarshal cluster", "unmarshal cluster status");
}

Result<std::string> Postgres::ClusterOfMember(const Context& ctx, const std::string& host) {
  auto rows = pool_->Exec(ctx, pg::kClustersOfMember, {Text(host)});
  if (!rows) return Fail(std::move(rows).error().Wrap("cluster of member"));
  for (int i = 0; i < rows->size(); ++i) {
    std::vector<std::string> members;
    if (rows->null(i, 1) || !json::Decode(rows->text(i, 1), members)) continue;
    if (std::ranges::any_of(members, [&](const std::string& m) { return EqualFold(m, host); }))
      return rows->str(i, 0);
  }
  return std::string();
}

Status Postgres::PutClusterStatus(const Context& ctx, const std::string& name,
                                  const types::ClusterStatus& status) {
  const std::string doc = json::Encode(status);
  WASSIGN(std::string uid, newUID());
  auto r = pool_->Exec(ctx, kPutClusterStatus, {Text(name), Text(uid), Text(doc)});
  if (!r) return Fail(std::move(r).error().Wrap("put cluster status"));
  return Ok();
}

Status Postgres::DeleteCluster(const Context& ctx, const std::string& name) {
  if (auto r = pool_->Exec(ctx, kDeleteCluster, {Text(name)}); !r)
    return Fail(std::move(r).error().Wrap("delete cluster"));
  return Ok();
}

// --- VMs --------------------------------------------------------------------

Result<types::VM> Postgres::PutVM(const Context& ctx, const types::VM& vm) {
  WTRY(RefuseNUL(vm));
  return putDesired(ctx, *pool_, kVMKind, vm, applyDesiredVM, [this] { return now(); });
}

Result<std::optional<types::VM>> Postgres::GetVM(const Context& ctx, const std::string& name) {
  auto rows = pool_->Exec(ctx, kGetVM, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get vm"));
  if (rows->size() == 0 || rows->null(0, 0)) return std::optional<types::VM>();
  WASSIGN(types::VM vm, scanVM(*rows, 0, Screen::Read));
  return std::optional<types::VM>(std::move(vm));
}

Result<std::vector<types::VM>> Postgres::ListVMs(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListVMs, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list vms"));
  return scanVMs(*rows, Screen::Read);
}

Result<std::vector<types::VM>> Postgres::ListVMsWithoutScreens(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListVMsWithoutScreens, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list vms"));
  return scanVMs(*rows, Screen::Drop);
}

Status Postgres::VisitVMsWithoutScreens(
    const Context& ctx, const std::function<void(const types::VM&, const types::VMStatus&)>& visit) {
  auto rows = pool_->Exec(ctx, kListVMsWithoutScreens, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list vms"));
  // Decoded one at a time, so the pass never holds every decoded VM.
  for (int i = 0; i < rows->size(); ++i) {
    WASSIGN(types::VM vm, scanVM(*rows, i, Screen::Drop));
    visit(vm, vm.status);
  }
  return {};
}

Result<std::vector<types::VM>> Postgres::ListVMsByHost(const Context& ctx,
                                                       const std::string& hostName) {
  // A VM placed on a cluster names no host; an empty name lists nothing.
  if (hostName.empty()) return std::vector<types::VM>();
  auto rows = pool_->Exec(ctx, kListVMsByHost, {Text(hostName)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list vms by host"));
  return scanVMs(*rows, Screen::Read);
}

Result<std::vector<std::string>> Postgres::ListVMNamesByCluster(const Context& ctx,
                                                                const std::string& clusterName) {
  // As by host: an empty name lists nothing.
  std::vector<std::string> out;
  if (clusterName.empty()) return out;
  auto rows = pool_->Exec(ctx, pg::kListVMNamesByCluster, {Text(clusterName)});
  if (!rows) return Fail(std::move(rows).error().Wrap("list vm names by cluster"));
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->str(i, 0));
  return out;
}

Result<std::vector<types::VM>> Postgres::GetVMs(const Context& ctx,
                                                const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<types::VM>();
  auto rows = pool_->Exec(ctx, kGetVMs, {pg::TextArray(names)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get vms"));
  return scanVMs(*rows, Screen::Read);
}

Result<std::vector<types::VM>> Postgres::GetVMsWithoutScreens(
    const Context& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<types::VM>();
  auto rows = pool_->Exec(ctx, kGetVMsWithoutScreens, {pg::TextArray(names)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get vms"));
  return scanVMs(*rows, Screen::Drop);
}

Status Postgres::PutVMStatus(const Context& ctx, const std::string& name,
                             const types::VMStatus& status) {
  // The picture goes to its own column; the document is the rest.
  types::VMStatus rest = status;
  rest.screenPng = Bytes();
  const std::string doc = json::Encode(rest);
  const pg::Param screen =
      status.screenPng.empty() ? pg::Param() : pg::Bytea(status.screenPng.view());
  if (auto r = pool_->Exec(ctx, kPutVMStatus, {Text(name), Text(doc), screen}); !r)
    return Fail(std::move(r).error().Wrap("put vm status"));
  return Ok();
}

Status Postgres::DeleteVM(const Context& ctx, const std::string& name) {
  if (auto r = pool_->Exec(ctx, kDeleteVM, {Text(name)}); !r)
    return Fail(std::move(r).error().Wrap("delete vm"));
  return Ok();
}

}  // namespace wendrel::store
