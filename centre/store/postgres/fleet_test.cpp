// PostgresFleet: what only the PostgreSQL store does with hosts, clusters
// and VMs. The behaviour both stores share is in the StoreContract suite.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/store/postgres/fleet.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "centre/store/versioning.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using pgtest::Sql;

// Builds a host with a fixed reboot policy, so that the FQDN is the one part of the spec a caller
// varies. Two calls with the same arguments give equal specs, and a different fqdn makes the next
// write a spec change.
types::Host host(const std::string& name, const std::string& fqdn = "h.example") {
  types::Host h;
  h.meta.name = name;
  h.spec.fqdn = fqdn;
  h.spec.rebootPolicy = "Never";
  return h;
}

// Leaves members unset, which the store keeps apart from a list that is present and empty.
types::Cluster cluster(const std::string& name, const std::string& ip = "10.0.0.1") {
  types::Cluster c;
  c.meta.name = name;
  c.spec.managementIP = ip;
  return c;
}

// Either placement name may be empty, and the listings by host and by cluster rely on that. A
// different onHost or onCluster is enough to make the spec differ.
types::VM vm(const std::string& name, const std::string& onHost,
             const std::string& onCluster = "") {
  types::VM v;
  v.meta.name = name;
  v.spec.placement.hostName = onHost;
  v.spec.placement.clusterName = onCluster;
  v.spec.processorCount = 2;
  return v;
}

// Unwraps a result without stopping the test: a failed one is recorded as a test failure and a
// default T is returned, so the checks after it still run, on empty data. The error is read only
// when the expectation fails, because gtest evaluates the streamed message on failure alone.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : T{};
}

// The same check for calls that return no value.
void must(Status s) { EXPECT_TRUE(s.has_value()) << s.error().message(); }

// A store on a fresh database, and a session of its own to look behind it.
struct Fixture {
  // Members are initialised in the order they are declared, so sql connects before the store is
  // opened on the same database. The store pointer may come back null, which FLEET checks before a
  // test uses it.
  explicit Fixture(const testing::TestDatabase& db)
      : sql(db.url()), store(pgtest::Open(db.url())) {}
  // A separate session sees only what the store has committed, so its queries also show that a
  // write was finished or rolled back. Declared first, it outlives the store.
  Sql sql;
  std::unique_ptr<Postgres> store;
  Context ctx;
};

// Declares db and f in the calling test's scope, f last so that it is destroyed before db.
// ASSERT_TRUE returns from the enclosing function on failure, so this belongs directly in a test
// body, and the caller supplies the final semicolon.
#define FLEET(f)             \
  WENDREL_TEST_DATABASE(db); \
  Fixture f(db);             \
  ASSERT_TRUE(f.store)

TEST(PostgresFleet, RepeatedSpecKeepsItsGenerationThroughTheDocument) {
  FLEET(f);
  // The prior spec is decoded from the stored document; equal canonical
  // encodings keep the generation whatever JSONB did to the text.
  types::Host h = host("node1");
  h.spec.networking.dnsServers = {};
  types::Cluster c = cluster("c1");
  c.spec.members = std::vector<std::string>{};  // present and empty: "members":[]
  types::Cluster unset = cluster("c2");         // "members":null
  // The first round creates the rows; the second and third compare each spec with the one read
  // back from JSONB.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(must(f.store->PutDesiredHost(f.ctx, h)).meta.generation, 1);
    EXPECT_EQ(must(f.store->PutCluster(f.ctx, c)).meta.generation, 1);
    EXPECT_EQ(must(f.store->PutCluster(f.ctx, unset)).meta.generation, 1);
  }
  // Three writes of each object leave one history row, so a write that keeps the generation adds
  // no history either.
  EXPECT_EQ(f.sql.Text("SELECT object_name, count(*) FROM spec_history "
                       "GROUP BY object_name ORDER BY object_name"),
            "c1|1,c2|1,node1|1");
  // Members set empty and members unset are different specs.
  c.spec.members.reset();
  EXPECT_EQ(must(f.store->PutCluster(f.ctx, c)).meta.generation, 2);
}

// History rows are tied to the UID of a row, not just to its name. Deleting a host keeps its
// history, and declaring the name again starts a new UID at generation 1 whose listing leaves out
// the earlier rows.
TEST(PostgresFleet, HistoryBelongsToOneIncarnation) {
  FLEET(f);
  must(f.store->PutDesiredHost(f.ctx, host("node1", "a")));
  must(f.store->PutDesiredHost(f.ctx, host("node1", "b")));
  must(f.store->DeleteHost(f.ctx, "node1"));

  // Without a row, the rows of the UID written last.
  auto old = must(f.store->ListSpecHistory(f.ctx, "host", "node1", 0));
  // The limit of 0 passed above does not cut the list to nothing: both rows come back, newest
  // first.
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].generation, 2);
  EXPECT_EQ(old[1].generation, 1);

  const types::Host again = must(f.store->PutDesiredHost(f.ctx, host("node1", "c")));
  auto now = must(f.store->ListSpecHistory(f.ctx, "host", "node1", 0));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].generation, 1);
  EXPECT_EQ(json::Parse<types::HostSpec>(now[0].spec.text).value_or(types::HostSpec{}).fqdn, "c");
  // Three rows under two UIDs: generations 1 and 2 of the deleted host and generation 1 of the new
  // one. The old rows are still stored, although the listing above no longer shows them.
  EXPECT_EQ(f.sql.Text("SELECT count(*), count(DISTINCT uid) FROM spec_history"), "3|2");
  EXPECT_EQ(f.sql.Text("SELECT uid FROM hosts"), again.meta.uid);
  EXPECT_EQ(f.sql.Text("SELECT generation FROM spec_history WHERE uid = (SELECT uid FROM hosts)"),
            "1");
}

// Two writers race to create the same row. The later one has to wait, find the winner's document
// and build on it, so neither call fails and every name ends at generation 2 under a single UID.
TEST(PostgresFleet, ConcurrentFirstWritesQueueOnTheRow) {
  FLEET(f);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("new" + std::to_string(i));
  std::atomic<int> failures{0};
  // Both threads start each name together, so that their first writes
  // overlap.
  std::barrier sync(2);
  // Each pass waits twice, once before the host write and once before the VM write. The barrier
  // expects two arrivals, so both threads must reach it equally often; a failed write is therefore
  // counted and the loop goes on, as leaving early would block the other thread for good.
  auto writer = [&](const std::string& fqdn) {
    for (const auto& n : names) {
      sync.arrive_and_wait();
      if (!f.store->PutDesiredHost(f.ctx, host(n, fqdn))) ++failures;
      sync.arrive_and_wait();
      // The thread's fqdn doubles as the VM's host name here, so the two VM specs differ and the
      // second write raises the generation.
      if (!f.store->PutVM(f.ctx, vm(n, fqdn))) ++failures;
    }
  };
  {
    // The jthreads join at the end of this block, so the failure count and the tables are read
    // after both writers are done.
    std::jthread a(writer, "one");
    std::jthread b(writer, "two");
  }
  EXPECT_EQ(failures.load(), 0);
  for (const char* table : {"hosts", "vms"}) {
    SCOPED_TRACE(table);
    // Compares the UID inside the document with the row's own. A loser that kept a UID it had made
    // for itself would show up as a mismatch here.
    EXPECT_EQ(f.sql.Text(std::string("SELECT count(*) FROM ") + table +
                         " WHERE desired->'meta'->>'uid' = uid"
                         " AND desired->'meta'->>'generation' = '2'"),
              "20");
  }
  // 20 names times 2 generations gives 40 rows, counted only where the history UID is that of the
  // row now in the table.
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM spec_history s WHERE s.object_type = 'host' AND "
                       "s.uid = (SELECT uid FROM hosts h WHERE h.name = s.object_name)"),
            "40");
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM spec_history s WHERE s.object_type = 'vm' AND "
                       "s.uid = (SELECT uid FROM vms v WHERE v.name = s.object_name)"),
            "40");
}

TEST(PostgresFleet, ConcurrentChangesKeepEveryGenerationInOrder) {
  FLEET(f);
  must(f.store->PutDesiredHost(f.ctx, host("busy", "start")));
  std::atomic<int> failures{0};
  // The thread id and counter make each fqdn unique, such as w1-0 or w2-49, so that no write
  // repeats the stored spec and every one must raise the generation.
  auto writer = [&](int id) {
    for (int i = 0; i < 50; ++i) {
      auto r = f.store->PutDesiredHost(
          f.ctx, host("busy", "w" + std::to_string(id) + "-" + std::to_string(i)));
      if (!r) ++failures;
    }
  };
  {
    std::jthread a(writer, 1);
    std::jthread b(writer, 2);
  }
  EXPECT_EQ(failures.load(), 0);
  // One starting write and 2 times 50 changes give generation 101; a lost update would leave it
  // lower.
  EXPECT_EQ(must(f.store->GetDesiredHost(f.ctx, "busy")).value_or(types::Host{}).meta.generation,
            101);
  // The limit of 100 is above what is kept: 50 rows come back, running from 101 down to 52 without
  // a gap.
  auto rows = must(f.store->ListSpecHistory(f.ctx, "host", "busy", 100));
  ASSERT_EQ(rows.size(), 50u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].generation, 101 - int64_t(i));
  // Counted in the table itself, so the older rows 1 to 51 are really gone and not just left out
  // by the listing.
  EXPECT_EQ(f.sql.Text("SELECT min(generation), max(generation), count(*) FROM spec_history"),
            "52|101|50");
}

TEST(PostgresFleet, DesiredWriteLandsOnTheStoredSpelling) {
  FLEET(f);
  must(f.store->PutStatus(f.ctx, "node7", types::HostStatus{}));
  must(f.store->PutDesiredHost(f.ctx, host("node7", "first")));
  must(f.store->PutStatus(f.ctx, "NODE7", types::HostStatus{}));  // no desired document

  // A row spelled exactly NODE7 exists, but it has no desired document. The write goes to the
  // managed node7 row instead, keeps that row's spelling in the document and counts on from
  // generation 1 to 2.
  const types::Host got = must(f.store->PutDesiredHost(f.ctx, host("NODE7", "second")));
  EXPECT_EQ(got.meta.name, "node7");
  EXPECT_EQ(got.meta.generation, 2);
  EXPECT_EQ(f.sql.Text("SELECT name, desired->'meta'->>'name', desired->'spec'->>'fqdn' "
                       "FROM hosts WHERE desired IS NOT NULL"),
            "node7|node7|second");
  EXPECT_EQ(f.sql.Text("SELECT object_name, generation FROM spec_history ORDER BY generation"),
            "node7|1,node7|2");
  // Reads match the exact name.
  EXPECT_FALSE(must(f.store->GetDesiredHost(f.ctx, "NODE7")).has_value());
}

// Settles which row a desired write picks when several spellings exist: one that already has a
// desired document comes first, then the one with the latest contact, and with no row at all the
// given name is used.
TEST(PostgresFleet, CanonicalNamePrefersManagedThenLatestContact) {
  FLEET(f);
  Time clock = Time::FromUnix(1714557600);
  // The lambda holds the local variable by reference, so assigning to clock below moves the
  // store's time without another SetClock.
  f.store->SetClock([&clock] { return clock; });
  must(f.store->PutStatus(f.ctx, "web1", types::HostStatus{}));
  clock = clock.Add(std::chrono::minutes(1));
  must(f.store->PutStatus(f.ctx, "WEB1", types::HostStatus{}));  // latest contact
  // Web1 matches neither stored spelling exactly. WEB1 reported one minute after web1, so the
  // document lands there.
  must(f.store->PutDesiredHost(f.ctx, host("Web1")));
  EXPECT_EQ(f.sql.Text("SELECT name FROM hosts WHERE desired IS NOT NULL"), "WEB1");
  // Now WEB1 is managed: it wins over a later contact of web1.
  clock = clock.Add(std::chrono::minutes(1));
  must(f.store->PutStatus(f.ctx, "web1", types::HostStatus{}));
  EXPECT_EQ(must(f.store->PutDesiredHost(f.ctx, host("wEB1"))).meta.name, "WEB1");
  // No row in any spelling: the name as given.
  EXPECT_EQ(must(f.store->PutDesiredHost(f.ctx, host("Fresh"))).meta.name, "Fresh");
}

// With a single case variant on record, registration renames that row to the agent's spelling and
// keeps its UID, so the host stays the same object instead of gaining a second row.
TEST(PostgresFleet, RegistrationRenamesACaseVariant) {
  FLEET(f);
  const types::Host stored = must(f.store->PutDesiredHost(f.ctx, host("NODE7")));
  const Registration reg = must(f.store->RegisterHost(f.ctx, "node7", "node7.example", {}));
  EXPECT_EQ(reg.uid, stored.meta.uid);
  // The row has a desired document here. In RegistrationBesideAnExactRowRenamesNothing the row has
  // only a status, and known is false.
  EXPECT_TRUE(reg.known);
  EXPECT_EQ(f.sql.Text("SELECT name, uid, fqdn, desired->'meta'->>'name' FROM hosts"),
            "node7|" + stored.meta.uid + "|node7.example|NODE7");
  // The document keeps its old name until the next desired write.
  EXPECT_EQ(must(f.store->GetDesiredHost(f.ctx, "node7")).value_or(types::Host{}).meta.name,
            "NODE7");
  EXPECT_EQ(must(f.store->PutDesiredHost(f.ctx, host("node7"))).meta.name, "node7");
  EXPECT_EQ(f.sql.Text("SELECT desired->'meta'->>'name' FROM hosts"), "node7");
}

// With two variants and no exact row there is no single row to rename, so registration fails and
// leaves both as they were.
TEST(PostgresFleet, RegistrationWithTwoVariantsFails) {
  FLEET(f);
  must(f.store->PutStatus(f.ctx, "Node8", types::HostStatus{}));
  must(f.store->PutStatus(f.ctx, "NODE8", types::HostStatus{}));
  auto reg = f.store->RegisterHost(f.ctx, "node8", "", {});
  ASSERT_FALSE(reg.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(reg.error().message().rfind("canonicalise host name: ", 0), 0u)
      << reg.error().message();
  // The "C" collation sorts by byte, upper case before lower, so NODE8 comes first whatever
  // collation the database uses.
  EXPECT_EQ(f.sql.Text("SELECT string_agg(name, ',' ORDER BY name COLLATE \"C\") FROM hosts"),
            "NODE8,Node8");
}

// An exact match settles the identity, so the other spelling is not ambiguous here: node9 gets the
// FQDN and keeps its UID, and NODE9 is untouched.
TEST(PostgresFleet, RegistrationBesideAnExactRowRenamesNothing) {
  FLEET(f);
  must(f.store->PutStatus(f.ctx, "node9", types::HostStatus{}));
  must(f.store->PutStatus(f.ctx, "NODE9", types::HostStatus{}));
  const std::string uid = f.sql.Text("SELECT uid FROM hosts WHERE name = 'node9'");
  const Registration reg = must(f.store->RegisterHost(f.ctx, "node9", "n9.example", {}));
  EXPECT_EQ(reg.uid, uid);
  EXPECT_FALSE(reg.known);
  EXPECT_EQ(f.sql.Text("SELECT name, fqdn FROM hosts ORDER BY name COLLATE \"C\""),
            "NODE9|,node9|n9.example");
}

TEST(PostgresFleet, StatusWritesNeverMakePhantoms) {
  FLEET(f);
  types::VMStatus st;
  st.phase = "Running";
  // Status for an undeclared VM is accepted without an error but stores no row. A cluster status,
  // further down, does create a row, which stays hidden until the cluster is declared.
  must(f.store->PutVMStatus(f.ctx, "ghost", st));
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM vms"), "0");
  EXPECT_FALSE(must(f.store->GetVM(f.ctx, "ghost")).has_value());

  // A status-only cluster is invisible; declaring it later keeps its UID
  // and merges as a first write.
  types::ClusterStatus cs;
  cs.phase = "Ready";
  must(f.store->PutClusterStatus(f.ctx, "c1", cs));
  const std::string uid = f.sql.Text("SELECT uid FROM clusters");
  EXPECT_FALSE(must(f.store->GetCluster(f.ctx, "c1")).has_value());
  EXPECT_TRUE(must(f.store->ListClusters(f.ctx)).empty());
  const types::Cluster declared = must(f.store->PutCluster(f.ctx, cluster("c1")));
  EXPECT_EQ(declared.meta.uid, uid);
  // The status-only row holds no prior spec, so the declaration counts as generation 1 although
  // the row and its UID already existed.
  EXPECT_EQ(declared.meta.generation, 1);
  EXPECT_EQ(must(f.store->GetCluster(f.ctx, "c1")).value_or(types::Cluster{}).status.phase,
            "Ready");
}

TEST(PostgresFleet, VMsByHostAndByCluster) {
  FLEET(f);
  must(f.store->PutVM(f.ctx, vm("b-vm", "node7")));
  must(f.store->PutVM(f.ctx, vm("a-vm", "node7")));
  must(f.store->PutVM(f.ctx, vm("upper", "NODE7")));
  must(f.store->PutVM(f.ctx, vm("clustered", "", "c1")));
  must(f.store->PutVM(f.ctx, vm("clustered-upper", "", "C1")));
  types::VMStatus st;
  st.phase = "Running";
  must(f.store->PutVMStatus(f.ctx, "a-vm", st));

  // Host names match by exact case: of the three VMs placed on a spelling of node7, upper is left
  // out because it names NODE7.
  auto on = must(f.store->ListVMsByHost(f.ctx, "node7"));
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].meta.name, "a-vm");
  EXPECT_EQ(on[0].status.phase, "Running");  // each VM comes with its status
  EXPECT_EQ(on[1].meta.name, "b-vm");
  // The two clustered VMs have an empty host name, yet an empty argument lists nothing instead of
  // finding them.
  EXPECT_TRUE(must(f.store->ListVMsByHost(f.ctx, "")).empty());
  EXPECT_TRUE(must(f.store->ListVMsByHost(f.ctx, "Node7")).empty());
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM pg_indexes WHERE indexname = 'vms_placement_host'"),
            "1");

  // By cluster: the exact name, and an empty name lists nothing here,
  // though node7's VMs name no cluster.
  EXPECT_EQ(must(f.store->ListVMNamesByCluster(f.ctx, "c1")), std::vector<std::string>{"clustered"});
  EXPECT_TRUE(must(f.store->ListVMNamesByCluster(f.ctx, "")).empty());
  EXPECT_TRUE(must(f.store->ListVMNamesByCluster(f.ctx, "c2")).empty());
}

TEST(PostgresFleet, HostView) {
  FLEET(f);
  // The store's clock is the system clock here: Online is judged on it.
  must(f.store->RegisterHost(f.ctx, "registered", "r.example", {}));
  must(f.store->PutStatus(f.ctx, "reporting", types::HostStatus{}));
  must(f.store->PutDesiredHost(f.ctx, host("declared")));
  // Inserted directly, because the contact has to lie in the past by the database's clock. At 76
  // seconds old it must already count as offline.
  f.sql.Run(
      "INSERT INTO hosts (name, uid, status, last_contact) "
      "VALUES ('stale', 'u1', '{}', now() - interval '76 seconds')");

  auto list = must(f.store->ListHosts(f.ctx));
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, HostView> by;
  for (auto& v : list) by[v.name] = v;
  EXPECT_EQ(by["registered"].fqdn, "r.example");
  // Registration records a contact time but does not by itself make a host online; the host that
  // sent a status is.
  EXPECT_FALSE(by["registered"].online);
  EXPECT_FALSE(by["registered"].lastContact.IsZero());
  EXPECT_TRUE(by["reporting"].online);
  EXPECT_TRUE(by["reporting"].hasStatus);
  EXPECT_FALSE(by["reporting"].hasDesired);
  EXPECT_TRUE(by["declared"].hasDesired);
  EXPECT_EQ(by["declared"].desired.meta.name, "declared");
  EXPECT_TRUE(by["declared"].lastContact.IsZero());
  EXPECT_FALSE(by["stale"].online);
  // The contact time must come back carrying the local zone's offset for that moment.
  EXPECT_EQ(by["reporting"].lastContact.OffsetSeconds(),
            by["reporting"].lastContact.Local().OffsetSeconds());
  EXPECT_EQ(by["reporting"].uid, must(f.store->GetHost(f.ctx, "reporting"))->uid);
}

TEST(PostgresFleet, ListsFollowTheDatabaseCollation) {
  FLEET(f);
  // Mixed case, an underscore and digits are where byte order and language-aware order tend to
  // disagree. The same names go into all three tables, so one expected string serves every
  // listing.
  for (const char* n : {"b", "B", "a", "A", "_x", "10", "9"}) {
    must(f.store->PutStatus(f.ctx, n, types::HostStatus{}));
    must(f.store->PutVM(f.ctx, vm(n, "h")));
    must(f.store->PutCluster(f.ctx, cluster(n)));
  }
  // The database sorts the expected list itself with its default collation, so the test holds
  // under whichever one it was created with.
  const std::string want = f.sql.Text("SELECT string_agg(name, ',' ORDER BY name) FROM hosts");
  auto join = [](const auto& items, auto name) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + name(i);
    return out;
  };
  EXPECT_EQ(join(must(f.store->ListHosts(f.ctx)), [](const HostView& v) { return v.name; }), want);
  EXPECT_EQ(join(must(f.store->ListVMs(f.ctx)), [](const types::VM& v) { return v.meta.name; }),
            want);
  EXPECT_EQ(
      join(must(f.store->ListClusters(f.ctx)), [](const types::Cluster& c) { return c.meta.name; }),
      want);
}

TEST(PostgresFleet, TimesReadBackAsWritten) {
  FLEET(f);
  // A clock with nanoseconds: the store cuts them, so what a write returns
  // is what a later read gives.
  const Time t = Time::FromUnix(1714557600, 123456789, 3600);
  f.store->SetClock([t] { return t; });
  const types::Host h = must(f.store->PutDesiredHost(f.ctx, host("node1")));
  // 123456789 ns is cut to 123456000 ns, the microseconds a PostgreSQL timestamp can hold. Were
  // the uncut time returned from the write, the later reads would not equal it.
  EXPECT_EQ(h.meta.createdAt, Time::FromUnix(1714557600, 123456000));
  must(f.store->PutStatus(f.ctx, "node1", types::HostStatus{}));
  auto view = must(f.store->GetHost(f.ctx, "node1"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->desired.meta.createdAt, h.meta.createdAt);
  EXPECT_EQ(view->lastContact, h.meta.createdAt);
  auto hist = must(f.store->ListSpecHistory(f.ctx, "host", "node1", 0));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].changedAt, h.meta.createdAt);
  // This context carries no actor, and the change is put down to "system".
  EXPECT_EQ(hist[0].changedBy, "system");
}

TEST(PostgresFleet, FailedHistoryUndoesTheDesiredWrite) {
  FLEET(f);
  must(f.store->PutDesiredHost(f.ctx, host("node1", "kept")));
  // The constraint refuses history rows by one actor, so that a write fails at its history insert
  // while the same write by others would succeed.
  f.sql.Run("ALTER TABLE spec_history ADD CONSTRAINT no_mallory CHECK (changed_by <> 'mallory')");
  const Context mallory = WithActor(f.ctx, "mallory");

  auto changed = f.store->PutDesiredHost(mallory, host("node1", "changed"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message().rfind("store spec history: ", 0), 0u)
      << changed.error().message();
  // The old FQDN and generation 1 show that the document and its history row are written in one
  // transaction: either both stay or neither does.
  EXPECT_EQ(f.sql.Text("SELECT desired->'spec'->>'fqdn', desired->'meta'->>'generation' "
                       "FROM hosts"),
            "kept|1");

  // A first write that fails leaves no stub row behind.
  auto fresh = f.store->PutVM(mallory, vm("vm1", "node1"));
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM vms"), "0");
  // Labels alone write no history, so that write goes through.
  types::Host labelled = host("node1", "kept");
  // The spec equals the stored one and only the labels differ, so no history row is written and
  // the constraint is not touched.
  labelled.meta.labels = std::map<std::string, std::string>{{"k", "v"}};
  EXPECT_TRUE(f.store->PutDesiredHost(mallory, labelled).has_value());
}

TEST(PostgresFleet, UndecodableDocuments) {
  FLEET(f);
  must(f.store->PutDesiredHost(f.ctx, host("h1")));
  must(f.store->PutStatus(f.ctx, "h2", types::HostStatus{}));
  must(f.store->PutCluster(f.ctx, cluster("c1")));
  must(f.store->PutVM(f.ctx, vm("v1", "h1")));
  // Each value is valid JSON, so the JSONB columns accept it, but has the wrong shape for its
  // type. h1 is broken in its desired document and h2 in its status, so that the two decode errors
  // can be told apart.
  f.sql.Run(R"sql(
    UPDATE hosts SET desired = '{"meta": 5}' WHERE name = 'h1';
    UPDATE hosts SET status = '[]' WHERE name = 'h2';
    UPDATE clusters SET status = '{"phase": 1}';
    UPDATE vms SET desired = '{"spec": {"processorCount": "two"}}';
  )sql");
  // The colon and space are part of the match, so the prefix must be complete and followed by the
  // underlying cause.
  auto starts = [](const Error& e, const std::string& p) {
    return e.message().rfind(p + ": ", 0) == 0;
  };

  auto gh = f.store->GetHost(f.ctx, "h1");
  ASSERT_FALSE(gh.has_value());
  EXPECT_TRUE(starts(gh.error(), "get host: unmarshal desired")) << gh.error().message();
  auto gs = f.store->GetHost(f.ctx, "h2");
  ASSERT_FALSE(gs.has_value());
  EXPECT_TRUE(starts(gs.error(), "get host: unmarshal status")) << gs.error().message();
  // One bad row fails the whole listing. h1 sorts before h2, so its desired document is the one
  // reported.
  auto lh = f.store->ListHosts(f.ctx);
  ASSERT_FALSE(lh.has_value());
  EXPECT_TRUE(starts(lh.error(), "scan host: unmarshal desired")) << lh.error().message();
  auto gd = f.store->GetDesiredHost(f.ctx, "h1");
  ASSERT_FALSE(gd.has_value());
  EXPECT_TRUE(starts(gd.error(), "unmarshal desired host")) << gd.error().message();
  auto st = f.store->GetStatus(f.ctx, "h2");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(starts(st.error(), "unmarshal status")) << st.error().message();
  // A write has to decode the prior document to compare specs, so a broken one stops the write
  // instead of being overwritten.
  auto pd = f.store->PutDesiredHost(f.ctx, host("h1"));
  ASSERT_FALSE(pd.has_value());
  EXPECT_TRUE(starts(pd.error(), "unmarshal prior desired")) << pd.error().message();

  // Clusters and VMs return their decode failures unwrapped.
  auto gc = f.store->GetCluster(f.ctx, "c1");
  ASSERT_FALSE(gc.has_value());
  EXPECT_TRUE(starts(gc.error(), "unmarshal cluster status")) << gc.error().message();
  auto lc = f.store->ListClusters(f.ctx);
  ASSERT_FALSE(lc.has_value());
  EXPECT_TRUE(starts(lc.error(), "unmarshal cluster status")) << lc.error().message();
  auto gv = f.store->GetVM(f.ctx, "v1");
  ASSERT_FALSE(gv.has_value());
  EXPECT_TRUE(starts(gv.error(), "unmarshal vm")) << gv.error().message();
  auto lv = f.store->ListVMs(f.ctx);
  ASSERT_FALSE(lv.has_value());
  EXPECT_TRUE(starts(lv.error(), "unmarshal vm")) << lv.error().message();
  auto pv = f.store->PutVM(f.ctx, vm("v1", "h1"));
  ASSERT_FALSE(pv.has_value());
  EXPECT_TRUE(starts(pv.error(), "unmarshal prior vm")) << pv.error().message();
}

TEST(PostgresFleet, NamesAreBoundNeverSpliced) {
  FLEET(f);
  // The quotes, bracket, semicolon and comment marker would end a literal early in any statement
  // built by joining strings. Each call below must carry the name through unchanged.
  const std::string name = "o'brien\"); DROP TABLE hosts; --";
  must(f.store->RegisterHost(f.ctx, name, "x", {}));
  must(f.store->PutDesiredHost(f.ctx, host(name)));
  must(f.store->PutVM(f.ctx, vm(name, name)));
  EXPECT_EQ(must(f.store->GetDesiredHost(f.ctx, name)).value_or(types::Host{}).meta.name, name);
  EXPECT_EQ(must(f.store->ListVMsByHost(f.ctx, name)).size(), 1u);
  EXPECT_EQ(must(f.store->ListSpecHistory(f.ctx, "host", name, 0)).size(), 1u);
  must(f.store->DeleteHost(f.ctx, name));
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM hosts"), "0");
}

// A report and a pull find hosts by any spelling, a host's cluster by
// member and a cluster's VM names through indexes, never by reading every
// row, however large the fleet.
TEST(PostgresFleet, AgentLookUpsUseTheirIndexes) {
  FLEET(f);
  // Cluster c lists hosts 8c-7 to 8c, so 2500 clusters cover the 20000 hosts once each. VM i goes
  // to cluster i % 2500 + 1, which puts 20 of the 50000 on each. ANALYZE matters: the planner
  // needs statistics of these sizes to choose as it would on a large fleet.
  f.sql.Run(R"sql(
    INSERT INTO hosts (name, uid)
      SELECT 'Node-' || lpad(i::text, 5, '0'), md5(i::text) FROM generate_series(1, 20000) AS i;
    INSERT INTO clusters (name, uid, desired)
      SELECT 'clu-' || lpad(c::text, 4, '0'), md5(c::text),
             jsonb_build_object('meta', jsonb_build_object('name', 'clu-' || lpad(c::text, 4, '0')),
                                'spec', jsonb_build_object('members', (
               SELECT jsonb_agg('Node-' || lpad(h::text, 5, '0'))
                 FROM generate_series(c * 8 - 7, c * 8) AS h)))
        FROM generate_series(1, 2500) AS c;
    INSERT INTO vms (name, uid, desired)
      SELECT 'vm-' || i, md5(i::text),
             jsonb_build_object('meta', jsonb_build_object('name', 'vm-' || i),
                                'spec', jsonb_build_object('placement', jsonb_build_object(
                                  'clusterName', 'clu-' || lpad((i % 2500 + 1)::text, 4, '0'))))
        FROM generate_series(1, 50000) AS i;
    ANALYZE;
  )sql");

  const std::string find = pgtest::Plan(f.sql, pg::kFindHostIdentities, "ARRAY['node-00042']");
  EXPECT_NE(find.find("hosts_lower_name"), std::string::npos) << find;
  const std::string of = pgtest::Plan(f.sql, pg::kClustersOfMember, "'NODE-00042'");
  EXPECT_NE(of.find("clusters_member_keys"), std::string::npos) << of;
  EXPECT_EQ(of.find("Seq Scan"), std::string::npos) << of;
  const std::string names = pgtest::Plan(f.sql, pg::kListVMNamesByCluster, "'clu-0042'");
  EXPECT_NE(names.find("vms_placement_cluster"), std::string::npos) << names;
  EXPECT_EQ(names.find("Seq Scan"), std::string::npos) << names;

  // And what they find.
  EXPECT_EQ(must(f.store->ClusterOfMember(f.ctx, "NODE-00042")), "clu-0006");
  // A name that no cluster lists gives an empty string and not an error.
  EXPECT_EQ(must(f.store->ClusterOfMember(f.ctx, "node-4")), "");
  const auto ids = must(f.store->FindHostIdentities(f.ctx, {"node-00042", "NODE-00043", "x"}));
  // Names without a host, like x, are left out, so the result can be shorter than the request and
  // cannot be matched to it by position.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].name, "Node-00042");
  EXPECT_EQ(must(f.store->ListVMNamesByCluster(f.ctx, "clu-0042")).size(), 20u);
}

// A VM's picture is kept beside its status document, never inside it; a
// picture an older centre left in the document is still read, and the
// column wins over it.
TEST(PostgresFleet, ScreensLiveInAColumnOfTheirOwn) {
  FLEET(f);
  must(f.store->PutVM(f.ctx, vm("a-vm", "node1")));
  must(f.store->PutVM(f.ctx, vm("b-vm", "node1")));
  types::VMStatus st;
  st.phase = "Running";
  // The length is given because the bytes include a NUL, where a string built from the pointer
  // alone would end.
  st.screenPng = Bytes(std::string("\x89PNG\0\xff", 6));
  must(f.store->PutVMStatus(f.ctx, "a-vm", st));
  // The key is absent from the document, while the column holds all 6 bytes, including those after
  // the NUL.
  EXPECT_EQ(f.sql.Text("SELECT status ? 'screenPng', length(screen), status->>'phase' FROM vms "
                       "WHERE name = 'a-vm'"),
            "f|6|Running");
  EXPECT_EQ(must(f.store->GetVM(f.ctx, "a-vm")).value_or(types::VM{}).status.screenPng,
            st.screenPng);
  EXPECT_EQ(must(f.store->GetVMs(f.ctx, {"a-vm"})).at(0).status.screenPng, st.screenPng);
  EXPECT_EQ(must(f.store->ListVMs(f.ctx)).at(0).status.screenPng, st.screenPng);
  EXPECT_EQ(must(f.store->ListVMsByHost(f.ctx, "node1")).at(0).status.screenPng, st.screenPng);
  EXPECT_TRUE(must(f.store->ListVMsWithoutScreens(f.ctx)).at(0).status.screenPng.empty());

  // A status without a picture clears the column.
  st.screenPng = Bytes();
  must(f.store->PutVMStatus(f.ctx, "a-vm", st));
  EXPECT_EQ(f.sql.Text("SELECT screen IS NULL FROM vms WHERE name = 'a-vm'"), "t");

  // Documents written with the picture inside ("UE5H" is "PNG").
  f.sql.Run(R"sql(
    UPDATE vms SET status = '{"phase": "Off", "screenPng": "UE5H"}', screen = NULL
     WHERE name = 'a-vm';
    UPDATE vms SET status = '{"phase": "Off", "screenPng": "UE5H"}', screen = '\x4f4b'
     WHERE name = 'b-vm';
  )sql");
  EXPECT_EQ(must(f.store->GetVM(f.ctx, "a-vm")).value_or(types::VM{}).status.screenPng.view(),
            "PNG");
  EXPECT_EQ(must(f.store->GetVM(f.ctx, "b-vm")).value_or(types::VM{}).status.screenPng.view(),
            "OK");
  // The listing without screens must also drop a picture that sits inside the document, not merely
  // skip the column.
  for (const auto& v : must(f.store->ListVMsWithoutScreens(f.ctx))) {
    EXPECT_TRUE(v.status.screenPng.empty()) << v.meta.name;
  }
}

TEST(PostgresFleet, CancelledContextEndsTheOperation) {
  FLEET(f);
  auto [ctx, cancel] = f.ctx.WithCancel();
  cancel.Cancel();
  auto list = f.store->ListHosts(ctx);
  ASSERT_FALSE(list.has_value());
  // The prefix names the step that was stopped. The put below fails at "begin", before its
  // transaction exists, so no row can be left behind.
  EXPECT_EQ(list.error().message(), "list hosts: context canceled");
  auto put = f.store->PutDesiredHost(ctx, host("h1"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message(), "begin: context canceled");
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM hosts"), "0");
}

}  // namespace
}  // namespace wendrel::store
