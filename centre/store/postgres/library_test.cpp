// PostgresLibrary: what only the PostgreSQL store does with library records,
// secrets, jobs, events, alarms, metrics, accounts and operation documents.
// The behaviour both stores share is in the StoreContract suite. This file
// holds sites, ports, folders and the library documents; the other families
// have files of their own in the same suite.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using pgtest::Must;

// The members are set by position and most are strings, so their order matters: name, cluster,
// host, switch, VLAN, description. The host stays empty, which makes this a port of cluster scope.
types::Dvport Port(const std::string& name, const std::string& cluster, int64_t vlan) {
  return types::Dvport{name, cluster, "", "SET", vlan, ""};
}

// GetDvport and DeleteDvport take their scope as a port and read only its cluster and host, so
// nothing else is filled in.
types::Dvport InCluster(const std::string& cluster) {
  types::Dvport scope;
  scope.clusterName = cluster;
  return scope;
}

// The spelling and the list order are both kept, so one comparison checks both. An empty host
// shows as two slashes, as in c1//vlan100.
std::string PortNames(const std::vector<types::Dvport>& ports) {
  std::string out;
  for (const auto& p : ports)
    out += (out.empty() ? "" : ",") + p.clusterName + "/" + p.hostName + "/" + p.name;
  return out;
}

// The second put differs from the first only in case and must replace it, VLAN number included:
// 100 becomes 101.
TEST(PostgresLibrary, DvportCaseVariantIsOnePortNewSpellingWins) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutDvport(f.ctx, Port("VLAN100", "c1", 100)));
  Must(f.store->PutDvport(f.ctx, Port("vlan100", "c1", 101)));
  Must(f.store->PutDvport(f.ctx, Port("VLAN100", "c2", 200)));  // another scope: its own port
  EXPECT_EQ(PortNames(Must(f.store->ListDvports(f.ctx))), "c1//vlan100,c2//VLAN100");

  // The look-up uses a third spelling, equal to neither put, so only a comparison that folds case
  // can find the port.
  const auto got = Must(f.store->GetDvport(f.ctx, InCluster("c1"), "Vlan100"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "vlan100");  // as stored, not as asked
  EXPECT_EQ(got->clusterName, "c1");
  EXPECT_EQ(got->vlanId, 101);
}

// The rows go in by plain SQL, because PutDvport would never leave two spellings behind.
TEST(PostgresLibrary, DvportOlderVariantsAreFoldedByWritesAndDeletes) {
  WENDREL_KEYED_STORE(f);
  // Data written before the one-spelling rule may hold several.
  f.sql.Run(
      "INSERT INTO dvports (cluster_name, host_name, name, vlan_id) VALUES "
      "('c1', '', 'Web', 1), ('c1', '', 'WEB', 2), ('c1', '', 'db', 3), ('', 'h1', 'web', 4);");
  const auto one = Must(f.store->GetDvport(f.ctx, InCluster("c1"), "web"));
  ASSERT_TRUE(one.has_value());
  // Either spelling is right: which one sorts first depends on the collation of the test database.
  EXPECT_TRUE(one->name == "Web" || one->name == "WEB") << one->name;

  // A new spelling must clear both old ones, not just one, while db in the same scope stays.
  Must(f.store->PutDvport(f.ctx, Port("wEb", "c1", 9)));
  // The C collation sorts by bytes, so the expected text does not depend on the server's locale.
  EXPECT_EQ(f.sql.Text("SELECT name, vlan_id FROM dvports WHERE cluster_name = 'c1' "
                       "ORDER BY name COLLATE \"C\""),
            "db|3,wEb|9");

  // This puts a second spelling next to wEb, so that the delete has two rows to remove, neither
  // spelled as it asks.
  f.sql.Run("INSERT INTO dvports (cluster_name, host_name, name) VALUES ('c1', '', 'WEB');");
  Must(f.store->DeleteDvport(f.ctx, InCluster("c1"), "Web"));
  // The port of host h1 is also called web but lives in another scope, so it survives. Its empty
  // cluster name sorts it first.
  EXPECT_EQ(PortNames(Must(f.store->ListDvports(f.ctx))), "/h1/web,c1//db");
}

// This exercises the advisory lock in PutDvport: without it, spellings written at the same moment
// could each be inserted and the count could exceed 1.
TEST(PostgresLibrary, DvportConcurrentSpellingsLeaveOnePort) {
  WENDREL_KEYED_STORE(f);
  const std::vector<std::string> spellings = {"trunk", "TRUNK", "Trunk", "tRuNk"};
  constexpr int kRounds = 10;
  // The barrier is sized to one arrival per writer, so a round begins only when all four are
  // ready.
  std::barrier start(static_cast<std::ptrdiff_t>(spellings.size()));
  {
    // The writers are joined when this inner scope closes, so the count below is taken after the
    // last put.
    std::vector<std::jthread> writers;
    for (const auto& name : spellings) {
      writers.emplace_back([&, name] {
        for (int i = 0; i < kRounds; ++i) {
          // Meeting here in every round makes the four puts overlap again each time, instead of
          // the threads drifting apart after the first.
          start.arrive_and_wait();
          Must(f.store->PutDvport(f.ctx, Port(name, "c1", i)));
        }
      });
    }
  }
  // Whichever writer commits last is in its own last round, so the one port left holds VLAN 9,
  // whatever its spelling.
  EXPECT_EQ(f.sql.Text("SELECT count(*), max(vlan_id) FROM dvports"),
            "1|" + std::to_string(kRounds - 1));
}

TEST(PostgresLibrary, FolderFirstSpellingStays) {
  WENDREL_KEYED_STORE(f);
  // Unlike a port, a folder keeps the spelling it was first given: the second put succeeds but
  // changes nothing. The third is in another cluster and so becomes a folder of its own.
  Must(f.store->PutVMFolder(f.ctx, types::VMFolder{"Production", "c1", ""}));
  Must(f.store->PutVMFolder(f.ctx, types::VMFolder{"production", "c1", ""}));
  Must(f.store->PutVMFolder(f.ctx, types::VMFolder{"production", "c2", ""}));
  auto folders = Must(f.store->ListVMFolders(f.ctx));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].clusterName, "c1");
  EXPECT_EQ(folders[0].name, "Production");
  EXPECT_EQ(folders[1].clusterName, "c2");
  EXPECT_EQ(folders[1].name, "production");

  // The delete names production while the row says Production, so it also checks that deletes fold
  // case. The folder in c2 must stay.
  Must(f.store->DeleteVMFolder(f.ctx, types::VMFolder{"production", "c1", ""}));
  folders = Must(f.store->ListVMFolders(f.ctx));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].clusterName, "c2");
}

// Scopes list column by column: cluster, then host, then name. Joining the
// two scope names into one text first would put ab// before a/c/.
TEST(PostgresLibrary, DvportAndFolderListsOrderScopeColumnByColumn) {
  WENDREL_KEYED_STORE(f);
  struct Row {
    const char *cluster, *host, *name;
  };
  // The rows are given out of order, so a list in insertion order would fail. Two of them share
  // both cluster and host, so that the name has to decide between w and z.
  const Row rows[] = {{"ab", "", "x"}, {"a", "c", "y"}, {"a", "b", "z"}, {"a", "b", "w"}};
  for (const Row& r : rows) {
    Must(f.store->PutDvport(f.ctx, types::Dvport{r.name, r.cluster, r.host, "", 0, ""}));
    Must(f.store->PutVMFolder(f.ctx, types::VMFolder{r.name, r.cluster, r.host}));
  }
  // Ports and folders are held to the same text, since both lists promise the same order.
  const std::string want = "a/b/w,a/b/z,a/c/y,ab//x";
  EXPECT_EQ(PortNames(Must(f.store->ListDvports(f.ctx))), want);
  std::string folders;
  for (const auto& fd : Must(f.store->ListVMFolders(f.ctx)))
    folders += (folders.empty() ? "" : ",") + fd.clusterName + "/" + fd.hostName + "/" + fd.name;
  EXPECT_EQ(folders, want);
}

TEST(PostgresLibrary, SiteGetAnswersWithTheNameAsAsked) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutSite(f.ctx, types::Site{"dc1", "York", "main"}));
  const auto got = Must(f.store->GetSite(f.ctx, "dc1"));
  ASSERT_TRUE(got.has_value());
  // Comparing the encoded record covers all three members at once, along with the order in which
  // they are written.
  EXPECT_EQ(json::Encode(*got), R"({"name":"dc1","location":"York","description":"main"})");
  // Site names are case-sensitive, so DC1 is a different site and is simply absent.
  EXPECT_FALSE(Must(f.store->GetSite(f.ctx, "DC1")).has_value());
}

// The key column wins over the name or ID written inside the document.
TEST(PostgresLibrary, TemplateBlueprintAndUpdateRunReadTheirKey) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutVMTemplate(f.ctx, types::VMTemplate{.name = "win2022"}));
  Must(f.store->PutClusterBlueprint(f.ctx, types::ClusterBlueprint{.name = "two-node"}));
  types::ClusterUpdateRun run;
  run.id = "aaaa";
  run.clusterName = "c1";
  Must(f.store->PutClusterUpdateRun(f.ctx, run));
  // Only the copy inside each document is altered; the key columns keep their values. A read that
  // trusted the document would now answer other or bbbb.
  f.sql.Run(R"sql(
    UPDATE vm_templates SET doc = jsonb_set(doc, '{name}', '"other"');
    UPDATE cluster_blueprints SET doc = jsonb_set(doc, '{name}', '"other"');
    UPDATE cluster_update_runs SET doc = jsonb_set(doc, '{id}', '"bbbb"');
  )sql");

  // If the record were missing, value_or would give an empty name, and the check would fail
  // without reading an empty optional.
  EXPECT_EQ(Must(f.store->GetVMTemplate(f.ctx, "win2022")).value_or(types::VMTemplate{}).name,
            "win2022");
  // The list is checked as well as the get, because it takes the key from the row and not from an
  // argument.
  EXPECT_EQ(Must(f.store->ListVMTemplates(f.ctx)).at(0).name, "win2022");
  EXPECT_EQ(Must(f.store->GetClusterBlueprint(f.ctx, "two-node"))
                .value_or(types::ClusterBlueprint{})
                .name,
            "two-node");
  EXPECT_EQ(Must(f.store->ListClusterBlueprints(f.ctx)).at(0).name, "two-node");
  EXPECT_EQ(
      Must(f.store->GetClusterUpdateRun(f.ctx, "aaaa")).value_or(types::ClusterUpdateRun{}).id,
      "aaaa");
  EXPECT_EQ(Must(f.store->ListClusterUpdateRuns(f.ctx)).at(0).id, "aaaa");
}

TEST(PostgresLibrary, UpdateRunPutAgainWithLaterStartMovesToTheFront) {
  WENDREL_KEYED_STORE(f);
  const Time t = Time::Parse("2024-01-01T12:00:00Z").value();
  // Putting an id that exists replaces its run, which is how r1 is given a later start below.
  auto put = [&](const std::string& id, Time started) {
    types::ClusterUpdateRun r;
    r.id = id;
    r.clusterName = "c1";
    r.startedAt = started;
    Must(f.store->PutClusterUpdateRun(f.ctx, r));
  };
  // Each id is followed by a space, the last one too, hence the trailing space in the expected
  // texts.
  auto ids = [&] {
    std::string out;
    for (const auto& r : Must(f.store->ListClusterUpdateRuns(f.ctx))) out += r.id + " ";
    return out;
  };
  put("r1", t);
  put("r2", t.Add(std::chrono::hours(1)));
  EXPECT_EQ(ids(), "r2 r1 ");
  // r1 moves from 12:00 to 14:00 and so passes r2 at 13:00. If the upsert replaced only the
  // document, r1 would still sort by 12:00 and stay second.
  put("r1", t.Add(std::chrono::hours(2)));
  EXPECT_EQ(ids(), "r1 r2 ");
  // The column itself is checked too, since the list shows the order but not the value stored.
  EXPECT_EQ(f.sql.Text("SELECT started_at = '2024-01-01T14:00:00Z' FROM cluster_update_runs "
                       "WHERE id = 'r1'"),
            "t");
}

TEST(PostgresLibrary, BlueprintConfigComesBackInTheDatabaseNormalForm) {
  WENDREL_KEYED_STORE(f);
  types::ClusterBlueprint b;
  b.name = "bp";
  // The text has its members out of order, the member a twice and uneven spacing, so each way in
  // which JSONB normalises a value shows in the result.
  b.config = json::Raw{R"({"z":1,"a":{"y":true,"b":null},"a":{"c":[1, 2]}})"};
  Must(f.store->PutClusterBlueprint(f.ctx, b));
  const auto got = Must(f.store->GetClusterBlueprint(f.ctx, "bp"));
  ASSERT_TRUE(got.has_value());
  // Members reordered, the repeated one's last value kept, spaced as the
  // server prints it.
  EXPECT_EQ(got->config.text, R"({"a": {"c": [1, 2]}, "z": 1})");
}

// A document that does not decode fails its get, and ends its list with an
// error; runbooks, runs and the library documents name the row's key.
TEST(PostgresLibrary, UndecodableDocumentsForEveryKind) {
  WENDREL_KEYED_STORE(f);
  Store& s = *f.store;
  const Context& ctx = f.ctx;
  // The quote in the name shows how a key appears in the list's message: quoted, with the inner
  // quote escaped.
  Must(s.PutVMTemplate(ctx, types::VMTemplate{.name = "t\"1"}));
  Must(s.PutClusterBlueprint(ctx, types::ClusterBlueprint{.name = "b1"}));
  Must(s.PutClusterUpdateRun(ctx, types::ClusterUpdateRun{.id = "u1"}));
  types::MigrationSource src;
  src.meta.name = "s1";
  Must(s.PutMigrationSource(ctx, src));
  types::Migration mig;
  mig.meta.name = "m1";
  Must(s.PutMigration(ctx, mig));
  types::Evacuation evac;
  evac.meta.name = "e1";
  Must(s.PutEvacuation(ctx, evac));
  types::Runbook rb;
  rb.meta.name = "rb1";
  Must(s.PutRunbook(ctx, rb));
  Must(s.PutRunbookRun(ctx, types::RunbookRun{.id = "run1"}));
  for (const char* table : {"vm_templates", "cluster_blueprints", "cluster_update_runs",
                            "migration_sources", "migrations", "evacuations", "runbooks",
                            "runbook_runs"}) {
    // An array is valid JSON, so the column accepts it, but each of these records decodes from an
    // object. The update has no WHERE clause, as each table holds just one row.
    f.sql.Run(std::string("UPDATE ") + table + " SET doc = '[1]'");
  }

  // A get and a list have separate prefixes because the caller of a get already knows the key,
  // while a list has to say which row failed for the kinds that name it.
  struct Case {
    const char* kind;
    std::function<std::string()> get, list;
    const char *getPrefix, *listPrefix;
  };
  // It is generic because each call returns another result type. An unexpected success becomes the
  // text "succeeded", which matches no prefix and so fails the check.
  auto err = [](auto r) { return r ? std::string("succeeded") : r.error().message(); };
  const Case cases[] = {
      {"template", [&] { return err(s.GetVMTemplate(ctx, "t\"1")); },
       [&] { return err(s.ListVMTemplates(ctx)); }, "unmarshal vm template: ",
       R"(unmarshal vm template "t\"1": )"},
      {"blueprint", [&] { return err(s.GetClusterBlueprint(ctx, "b1")); },
       [&] { return err(s.ListClusterBlueprints(ctx)); }, "unmarshal cluster blueprint: ",
       R"(unmarshal cluster blueprint "b1": )"},
      {"update run", [&] { return err(s.GetClusterUpdateRun(ctx, "u1")); },
       [&] { return err(s.ListClusterUpdateRuns(ctx)); }, "unmarshal cluster update run: ",
       R"(unmarshal cluster update run "u1": )"},
      {"migration source", [&] { return err(s.GetMigrationSource(ctx, "s1")); },
       [&] { return err(s.ListMigrationSources(ctx)); }, "unmarshal migration source: ",
       "unmarshal migration source: "},
      {"migration", [&] { return err(s.GetMigration(ctx, "m1")); },
       [&] { return err(s.ListMigrations(ctx)); }, "unmarshal migration: ",
       "unmarshal migration: "},
      {"evacuation", [&] { return err(s.GetEvacuation(ctx, "e1")); },
       [&] { return err(s.ListEvacuations(ctx)); }, "unmarshal evacuation: ",
       "unmarshal evacuation: "},
      {"runbook", [&] { return err(s.GetRunbook(ctx, "rb1")); },
       [&] { return err(s.ListRunbooks(ctx)); }, "unmarshal runbook: ",
       R"(unmarshal runbook "rb1": )"},
      {"runbook run", [&] { return err(s.GetRunbookRun(ctx, "run1")); },
       [&] { return err(s.ListRunbookRuns(ctx)); }, "unmarshal runbook run: ",
       R"(unmarshal runbook run "run1": )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string get = c.get(), list = c.list();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the decoder's own wording open.
    EXPECT_EQ(get.rfind(c.getPrefix, 0), 0u) << get;
    EXPECT_EQ(list.rfind(c.listPrefix, 0), 0u) << list;
  }
}

TEST(PostgresLibrary, DvportAndFolderNamesAreBoundNeverSpliced) {
  WENDREL_KEYED_STORE(f);
  // Spliced into the SQL text, this name would end the literal and run a second statement. Bound
  // as a parameter it is only an odd name, and must come back letter for letter.
  const std::string name = "x'); DROP TABLE dvports; --";
  Must(f.store->PutDvport(f.ctx, Port(name, "c'1", 5)));
  Must(f.store->PutVMFolder(f.ctx, types::VMFolder{name, "c'1", ""}));
  EXPECT_EQ(Must(f.store->GetDvport(f.ctx, InCluster("c'1"), name)).value_or(types::Dvport{}).name,
            name);
  EXPECT_EQ(Must(f.store->ListVMFolders(f.ctx)).size(), 1u);
  // The deletes must find the rows by the same odd texts, so they are tested for binding as well.
  Must(f.store->DeleteDvport(f.ctx, InCluster("c'1"), name));
  Must(f.store->DeleteVMFolder(f.ctx, types::VMFolder{name, "c'1", ""}));
  // The query also needs both tables to exist, so it would fail outright, and not answer 0, if
  // dvports had been dropped.
  EXPECT_EQ(
      f.sql.Text("SELECT (SELECT count(*) FROM dvports) + (SELECT count(*) FROM vm_folders)"),
      "0");
}

}  // namespace
}  // namespace wendrel::store
