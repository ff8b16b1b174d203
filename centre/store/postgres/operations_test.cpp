// PostgresLibrary: the operation documents (see library_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using namespace std::chrono_literals;
using pgtest::Must;

const Time kT1 = Time::FromUnix(1709251200);  // 2024-03-01T00:00:00Z

// A migration or an evacuation keeps its place in the list by the createdAt
// of its first insert; later puts replace the document only.
TEST(PostgresLibrary, MigrationAndEvacuationListByTheFirstCreatedAt) {
  // The macro declares f, which supplies the store, the context for its calls and a direct SQL
  // handle; the other tests here start the same way.
  WENDREL_KEYED_STORE(f);
  Store& s = *f.store;
  // One row of closures per document type. Migrations and evacuations have different C++ types but
  // must obey the same ordering rule, so the loop below can run identical steps on both.
  struct Kind {
    const char* name;
    std::function<void(const std::string&, Time)> put;
    std::function<std::string()> list;
    std::function<Time(const std::string&)> createdAt;
  };
  // Generic over the document type; it joins the names with commas in list order, so a single
  // string comparison checks both content and order. An empty list gives an empty string.
  auto names = [](const auto& docs) {
    std::string out;
    for (const auto& d : docs) out += (out.empty() ? "" : ",") + d.meta.name;
    return out;
  };
  const Kind kinds[] = {
      {"migration",
       [&](const std::string& n, Time t) {
         types::Migration m;
         m.meta.name = n;
         m.meta.createdAt = t;
         Must(s.PutMigration(f.ctx, m));
       },
       [&] { return names(Must(s.ListMigrations(f.ctx))); },
       [&](const std::string& n) {
         // value_or turns an absent document into a default one, so a lost row shows up as a
         // failed comparison of times instead of a read from an empty optional.
         return Must(s.GetMigration(f.ctx, n)).value_or(types::Migration{}).meta.createdAt;
       }},
      {"evacuation",
       [&](const std::string& n, Time t) {
         types::Evacuation e;
         e.meta.name = n;
         e.meta.createdAt = t;
         Must(s.PutEvacuation(f.ctx, e));
       },
       [&] { return names(Must(s.ListEvacuations(f.ctx))); },
       [&](const std::string& n) {
         return Must(s.GetEvacuation(f.ctx, n)).value_or(types::Evacuation{}).meta.createdAt;
       }},
  };
  // SCOPED_TRACE adds the kind's name to any failure, since both kinds run through the same
  // expectations.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    k.put("first", kT1);
    k.put("middle", kT1.Add(12h));
    k.put("first", kT1.Add(24h));  // T2: the document changes, its place does not
    // The rows sort at T1 for "first" and T1+12h for "middle", newest first. Had the third put
    // moved created_at to T1+24h, the result would be "first,middle".
    EXPECT_EQ(k.list(), "middle,first");
    // Shows that the put was not ignored: the document carries the new time although the row kept
    // its old place.
    EXPECT_EQ(k.createdAt("first"), kT1.Add(24h));
  }
}

TEST(PostgresLibrary, RunbookListsByLowerCasedNameAndReadsItsKey) {
  WENDREL_KEYED_STORE(f);
  // Stored out of order on purpose; plain insertion order would read "beta,Alpha,gamma".
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    types::Runbook r;
    r.meta.name = name;
    Must(f.store->PutRunbook(f.ctx, r));
  }
  types::MigrationSource src;
  src.meta.name = "vc1";
  Must(f.store->PutMigrationSource(f.ctx, src));
  // Edits the JSON directly and leaves the name columns alone, a mismatch that the put methods
  // cannot produce because they take both from one record. The second UPDATE has no WHERE, as
  // there is just one source.
  f.sql.Run(R"sql(
    UPDATE runbooks SET doc = jsonb_set(doc, '{meta,name}', '"renamed"') WHERE name = 'beta';
    UPDATE migration_sources SET doc = jsonb_set(doc, '{meta,name}', '"inside"');
  )sql");

  std::string names;
  for (const auto& r : Must(f.store->ListRunbooks(f.ctx)))
    names += (names.empty() ? "" : ",") + r.meta.name;
  // With names taken from the documents this would read "Alpha,renamed,gamma".
  EXPECT_EQ(names, "Alpha,beta,gamma");
  EXPECT_EQ(Must(f.store->GetRunbook(f.ctx, "beta")).value_or(types::Runbook{}).meta.name, "beta");
  // A migration source keeps the name written inside its document.
  EXPECT_EQ(
      Must(f.store->GetMigrationSource(f.ctx, "vc1")).value_or(types::MigrationSource{}).meta.name,
      "inside");
}

TEST(PostgresLibrary, RunbookRunReadsItsIDFromTheRowKey) {
  WENDREL_KEYED_STORE(f);
  types::RunbookRun run;
  run.id = "0123456789abcdef0123456789abcdef";
  run.runbookName = "failover-web";
  run.mode = "Failover";
  run.startedAt = kT1;
  Must(f.store->PutRunbookRun(f.ctx, run));
  // Only the id inside the document changes; the id column still holds run.id, so the lookup below
  // finds the row.
  f.sql.Run(R"sql(UPDATE runbook_runs SET doc = jsonb_set(doc, '{id}', '"someone-else"'))sql");

  const auto got = Must(f.store->GetRunbookRun(f.ctx, run.id));
  // ASSERT ends the test here if nothing was found, before got is dereferenced.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, run.id);
  EXPECT_EQ(got->runbookName, "failover-web");
  EXPECT_EQ(Must(f.store->ListRunbookRuns(f.ctx)).at(0).id, run.id);

  // started_at follows every put.
  run.startedAt = kT1.Add(1h);
  // Same id, so this updates the one existing row, and the subquery-free SELECT below still
  // returns a single value.
  Must(f.store->PutRunbookRun(f.ctx, run));
  // The comparison runs in SQL against a literal with an explicit Z, so the session's time zone
  // cannot affect it. PostgreSQL writes a true boolean as "t" in text form.
  EXPECT_EQ(f.sql.Text("SELECT started_at = '2024-03-01T01:00:00Z' FROM runbook_runs"), "t");
}

}  // namespace
}  // namespace wendrel::store
