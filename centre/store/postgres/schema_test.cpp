#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using pgtest::Sql;

const char* const kTables =
    "alarms,cluster_blueprints,cluster_update_runs,clusters,dvports,evacuations,events,hosts,"
    "jobs,metrics,migration_sources,migrations,runbook_runs,runbooks,secrets,sessions,settings,"
    "sites,spec_history,users,vm_folders,vm_templates,vms";

std::string tables(Sql& sql) {
  return sql.Text(
      "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
      "WHERE schemaname = 'public'");
}

// Every column: table.column type null/notnull default, one per line.
std::string layout(Sql& sql) {
  return sql.Text(
      "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || "
      "is_nullable || ' ' || coalesce(column_default, '-'), E'\\n' "
      "ORDER BY table_name, column_name) "
      "FROM information_schema.columns WHERE table_schema = 'public'");
}

std::string indexes(Sql& sql) {
  return sql.Text(
      "SELECT string_agg(indexname || ' ' || indexdef, E'\\n' ORDER BY indexname) "
      "FROM pg_indexes WHERE schemaname = 'public'");
}

TEST(PostgresSchema, FreshDatabaseGetsEveryTableAndIndex) {
  WENDREL_TEST_DATABASE(db);
  auto store = pgtest::Open(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Kind(), "PostgreSQL");
  Sql sql(db.url());
  EXPECT_EQ(sql.Text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "23");
  EXPECT_EQ(tables(sql), kTables);

  for (const char* index :
       {"jobs_host_state", "vm_folders_scope_name", "migrations_created", "evacuations_created",
        "cluster_update_runs_started", "runbook_runs_started", "events_time", "metrics_obj_time",
        "jobs_pending_host", "jobs_unfinished_host", "jobs_updated", "jobs_running_created",
        "dvports_pkey", "spec_history_pkey", "alarms_pkey", "vms_placement_host",
        "vms_placement_cluster", "clusters_member_keys", "jobs_kind_updated"}) {
    EXPECT_EQ(
        sql.Text(std::string("SELECT count(*) FROM pg_indexes WHERE indexname = '") + index + "'"),
        "1")
        << index;
  }
  EXPECT_EQ(sql.Text("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                     "WHERE conname = 'dvports_pkey'"),
            "PRIMARY KEY (cluster_name, host_name, name)");
  EXPECT_EQ(sql.Text("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                     "WHERE conname = 'spec_history_pkey'"),
            "PRIMARY KEY (object_type, object_name, uid, generation)");
  EXPECT_EQ(sql.Text("SELECT indexdef FROM pg_indexes WHERE indexname = 'jobs_pending_host'"),
            "CREATE INDEX jobs_pending_host ON public.jobs USING btree (lower(host_name), "
            "created_at) WHERE (state = 'Pending'::text)");
  EXPECT_EQ(sql.Text("SELECT indexdef FROM pg_indexes WHERE indexname = 'vm_folders_scope_name'"),
            "CREATE UNIQUE INDEX vm_folders_scope_name ON public.vm_folders USING btree "
            "(cluster_name, host_name, lower(name))");

  // Column types, nullability and defaults the other store files rely on.
  struct Column {
    const char* table;
    const char* column;
    const char* want;  // data_type is_nullable default
  };
  const std::vector<Column> columns = {
      {"hosts", "name", "text NO -"},
      {"hosts", "fqdn", "text NO ''::text"},
      {"hosts", "desired", "jsonb YES -"},
      {"hosts", "last_contact", "timestamp with time zone YES -"},
      {"clusters", "status", "jsonb YES -"},
      {"secrets", "data", "bytea NO -"},
      {"jobs", "params", "jsonb YES -"},
      {"jobs", "message", "text NO ''::text"},
      {"jobs", "created_by", "text NO ''::text"},
      {"jobs", "sealed_params", "bytea YES -"},
      {"sites", "location", "text NO ''::text"},
      {"sites", "description", "text NO ''::text"},
      {"vm_folders", "cluster_name", "text NO ''::text"},
      {"dvports", "switch_name", "text NO ''::text"},
      {"dvports", "vlan_id", "integer NO 0"},
      {"dvports", "host_name", "text NO ''::text"},
      {"migrations", "created_at", "timestamp with time zone NO -"},
      {"runbook_runs", "started_at", "timestamp with time zone NO -"},
      {"cluster_blueprints", "doc", "jsonb NO -"},
      {"users", "role", "text NO 'operator'::text"},
      {"users", "source", "text NO 'local'::text"},
      {"users", "password_hash", "text NO ''::text"},
      {"settings", "value", "text NO ''::text"},
      {"sessions", "role", "text NO 'operator'::text"},
      {"events", "severity", "text NO 'info'::text"},
      {"events", "object_name", "text NO ''::text"},
      {"spec_history", "uid", "text NO ''::text"},
      {"spec_history", "generation", "bigint NO -"},
      {"spec_history", "spec", "jsonb YES -"},
      {"alarms", "severity", "text NO 'warn'::text"},
      {"alarms", "acknowledged", "boolean NO false"},
      {"alarms", "acked_by", "text YES -"},
      {"alarms", "acked_at", "timestamp with time zone YES -"},
      {"metrics", "object_type", "text NO 'host'::text"},
      {"metrics", "mem_used_bytes", "bigint NO 0"},
      {"vms", "screen", "bytea YES -"},
  };
  for (const auto& c : columns) {
    EXPECT_EQ(sql.Text(std::string("SELECT data_type || ' ' || is_nullable || ' ' || "
                                   "coalesce(column_default, '-') FROM information_schema.columns "
                                   "WHERE table_schema = 'public' AND table_name = '") +
                       c.table + "' AND column_name = '" + c.column + "'"),
              c.want)
        << c.table << "." << c.column;
  }
}

TEST(PostgresSchema, SecondOpenChangesNothing) {
  WENDREL_TEST_DATABASE(db);
  Sql sql(db.url());
  std::string before, beforeIndexes;
  {
    auto store = pgtest::Open(db.url());
    ASSERT_TRUE(store);
    before = layout(sql);
    beforeIndexes = indexes(sql);
  }
  auto again = pgtest::Open(db.url());
  ASSERT_TRUE(again);
  EXPECT_EQ(layout(sql), before);
  EXPECT_EQ(indexes(sql), beforeIndexes);
}

TEST(PostgresSchema, OlderLayoutsAreBroughtUpToDate) {
  WENDREL_TEST_DATABASE(db);
  Sql sql(db.url());
  sql.Run(R"sql(
    CREATE TABLE dvports (
      name TEXT PRIMARY KEY, switch_name TEXT NOT NULL DEFAULT '',
      vlan_id INTEGER NOT NULL DEFAULT 0, description TEXT NOT NULL DEFAULT '');
    INSERT INTO dvports (name, switch_name, vlan_id) VALUES ('p1', 'sw', 100);
    CREATE TABLE metrics (
      host_name TEXT NOT NULL, time TIMESTAMPTZ NOT NULL,
      cpu_pct INTEGER NOT NULL DEFAULT 0, mem_used_bytes BIGINT NOT NULL DEFAULT 0);
    CREATE INDEX metrics_host_time ON metrics (host_name, time);
    INSERT INTO metrics (host_name, time, cpu_pct) VALUES ('h1', '2024-01-01 10:00Z', 42);
    CREATE TABLE spec_history (
      object_type TEXT NOT NULL, object_name TEXT NOT NULL, generation BIGINT NOT NULL,
      changed_by TEXT NOT NULL DEFAULT '', changed_at TIMESTAMPTZ NOT NULL, spec JSONB,
      PRIMARY KEY (object_type, object_name, generation));
    INSERT INTO spec_history VALUES ('host', 'h1', 3, 'alice', '2024-01-01 10:00Z', '{"a": 1}');
    CREATE TABLE jobs (
      id TEXT PRIMARY KEY, host_name TEXT NOT NULL, kind TEXT NOT NULL, params JSONB,
      state TEXT NOT NULL, message TEXT NOT NULL DEFAULT '',
      created_at TIMESTAMPTZ NOT NULL, updated_at TIMESTAMPTZ NOT NULL);
    INSERT INTO jobs (id, host_name, kind, params, state, created_at, updated_at)
      VALUES ('j1', 'h1', 'RebootHost', 'null', 'Pending', now(), now());
  )sql");
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "first open" : "second open");
    auto store = pgtest::Open(db.url());
    ASSERT_TRUE(store);
    EXPECT_EQ(tables(sql), kTables);
    EXPECT_EQ(sql.Text("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                       "WHERE conname = 'dvports_pkey'"),
              "PRIMARY KEY (cluster_name, host_name, name)");
    EXPECT_EQ(sql.Text("SELECT name, switch_name, vlan_id, cluster_name = '', host_name = '' "
                       "FROM dvports"),
              "p1|sw|100|t|t");
    EXPECT_EQ(sql.Text("SELECT object_type, object_name, cpu_pct FROM metrics"), "host|h1|42");
    EXPECT_EQ(sql.Text("SELECT count(*) FROM pg_indexes WHERE indexname = 'metrics_host_time'"),
              "0");
    EXPECT_EQ(sql.Text("SELECT indexdef FROM pg_indexes WHERE indexname = 'metrics_obj_time'"),
              "CREATE INDEX metrics_obj_time ON public.metrics USING btree (object_type, "
              "object_name, \"time\")");
    EXPECT_EQ(sql.Text("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                       "WHERE conrelid = 'spec_history'::regclass AND contype = 'p'"),
              "PRIMARY KEY (object_type, object_name, uid, generation)");
    EXPECT_EQ(sql.Text("SELECT object_name, uid = '', generation, changed_by, spec::text "
                       "FROM spec_history"),
              "h1|t|3|alice|{\"a\": 1}");
    EXPECT_EQ(sql.Text("SELECT id, created_by = '', sealed_params IS NULL, params::text FROM jobs"),
              "j1|t|t|null");
  }
}

TEST(PostgresSchema, OpenRemovesUnmanagedCaseVariantsAndPhantomVMs) {
  WENDREL_TEST_DATABASE(db);
  Sql sql(db.url());
  // Of two unmanaged variants seen at the same time, the one that sorts
  // last in the database's ordering of text stays.
  const std::string sortsLast = sql.Text("SELECT max(n) FROM (VALUES ('e5'), ('E5')) v(n)");
  ASSERT_FALSE(sortsLast.empty());
  sql.Run(R"sql(
    CREATE TABLE hosts (
      name TEXT PRIMARY KEY, uid TEXT NOT NULL, fqdn TEXT NOT NULL DEFAULT '',
      desired JSONB, status JSONB, inventory JSONB, last_contact TIMESTAMPTZ);
    INSERT INTO hosts (name, uid, desired, last_contact) VALUES
      ('node7', 'u1', NULL, '2024-01-01 10:00Z'),  -- removed: NODE7 is managed
      ('NODE7', 'u2', '{}', NULL),
      ('a1',    'u3', NULL, '2024-01-01 10:00Z'),  -- removed: A1 was seen later
      ('A1',    'u4', NULL, '2024-01-01 10:05Z'),
      ('b2',    'u5', NULL, NULL),                 -- both stay: no contact times
      ('B2',    'u6', NULL, NULL),
      ('c3',    'u7', '{}', '2024-01-01 10:00Z'),  -- both stay: both managed
      ('C3',    'u8', '{}', '2024-01-01 10:05Z'),
      ('d4',    'u9', NULL, NULL),                 -- stays: D4's contact alone decides nothing
      ('D4',    'u10', NULL, '2024-01-01 10:05Z'),
      ('e5',    'u11', NULL, '2024-01-01 10:00Z'),
      ('E5',    'u12', NULL, '2024-01-01 10:00Z'),
      ('solo',  'u13', NULL, NULL);
    CREATE TABLE vms (name TEXT PRIMARY KEY, uid TEXT NOT NULL, desired JSONB, status JSONB);
    INSERT INTO vms VALUES ('ghost', 'v1', NULL, '{}'), ('real', 'v2', '{}', NULL);
  )sql");
  auto store = pgtest::Open(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(sql.Text("SELECT string_agg(name, ',' ORDER BY name COLLATE \"C\") FROM hosts"),
            "A1,B2,C3,D4," + std::string(sortsLast == "E5" ? "E5," : "") + "NODE7,b2,c3,d4," +
                (sortsLast == "e5" ? "e5," : "") + "solo");
  EXPECT_EQ(sql.Text("SELECT string_agg(name, ',') FROM vms"), "real");
}

// Pictures inside the status documents of an older centre move to their
// own column when they are the standard base64 the centre writes; anything
// else is left where it is.
TEST(PostgresSchema, OlderVMStatusesGiveTheirScreensAColumn) {
  WENDREL_TEST_DATABASE(db);
  Sql sql(db.url());
  sql.Run(R"sql(
    CREATE TABLE vms (name TEXT PRIMARY KEY, uid TEXT NOT NULL, desired JSONB, status JSONB);
    INSERT INTO vms VALUES
      ('moved', 'v1', '{"meta": {"name": "moved"}}', '{"phase": "Running", "screenPng": "UE5H"}'),
      ('odd',   'v2', '{"meta": {"name": "odd"}}',   '{"phase": "Running", "screenPng": "not base64!"}'),
      ('none',  'v3', '{"meta": {"name": "none"}}',  '{"phase": "Off"}'),
      ('bare',  'v4', '{"meta": {"name": "bare"}}',  NULL);
  )sql");
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "first open" : "second open");
    auto store = pgtest::Open(db.url());
    ASSERT_TRUE(store);
    EXPECT_EQ(sql.Text("SELECT name, status::text, encode(screen, 'escape') FROM vms ORDER BY uid"),
              "moved|{\"phase\": \"Running\"}|PNG,"
              "odd|{\"phase\": \"Running\", \"screenPng\": \"not base64!\"}|<null>,"
              "none|{\"phase\": \"Off\"}|<null>,"
              "bare|<null>|<null>");
    auto moved = store->GetVM(Context(), "moved");
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ((*moved)->status.screenPng.view(), "PNG");
    EXPECT_EQ((*moved)->status.phase, "Running");
  }
}

TEST(PostgresSchema, FailingStepUndoesTheWholeSchema) {
  WENDREL_TEST_DATABASE(db);
  Sql sql(db.url());
  // Renaming host_name to object_name cannot work when both exist.
  sql.Run(
      "CREATE TABLE metrics (host_name TEXT NOT NULL, object_name TEXT NOT NULL, "
      "time TIMESTAMPTZ NOT NULL)");
  auto store = OpenPostgres(Context(), db.url(), nullptr);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message().rfind("apply schema: ", 0), 0u) << store.error().message();
  EXPECT_NE(store.error().message().find("object_name"), std::string::npos)
      << store.error().message();
  EXPECT_EQ(tables(sql), "metrics");
}

TEST(PostgresSchema, OpenFailures) {
  // None of these reaches a server: a string libpq cannot parse, and a
  // port nothing listens on.
  const std::string parseHead =
      "connect postgres: the connection string could not be parsed. A password containing "
      "@ : / ? # [ ] or % must be percent-encoded \u2014 an unencoded @ ends the user:password "
      "section early and everything after it is read as the host. (";
  struct Case {
    std::string dsn;
    std::string want;  // exact message, or the prefix when wantPrefix
    bool wantPrefix;
    std::string secret;  // must appear nowhere in the message
  };
  const std::vector<Case> cases = {
      {"postgres://app:pa%zzss@127.0.0.1/x",
       parseHead + "postgres://... user app with a password, host 127.0.0.1, database x)", false,
       "zzss"},
      {"postgres://127.0.0.1:1/db?password=se@cret&bogus=1",
       parseHead + "postgres://... no credentials, host 127.0.0.1:1, database db)", false,
       "se@cret"},
      {"host=127.0.0.1 password=s3cret bogus=1", parseHead + "postgres://... )", false, "s3cret"},
      {"postgres://127.0.0.1/db?pool_max_conns=none",
       parseHead + "postgres://... no credentials, host 127.0.0.1, database db)", false, ""},
      {"postgres://app:s3cret@127.0.0.1:1/db?connect_timeout=5", "ping postgres: ", true, "s3cret"},
  };
  for (const auto& c : cases) {
    auto store = OpenPostgres(Context(), c.dsn, nullptr);
    ASSERT_FALSE(store.has_value()) << c.dsn;
    const std::string& msg = store.error().message();
    if (c.wantPrefix) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    if (!c.secret.empty()) {
      EXPECT_EQ(msg.find(c.secret), std::string::npos) << msg;
    }
  }
}

TEST(PostgresSchema, KindWhateverTheServer) {
  WENDREL_TEST_DATABASE(db);
  auto store = pgtest::Open(db.url());
  ASSERT_TRUE(store);
  store->Close();
  EXPECT_EQ(store->Kind(), "PostgreSQL");
  auto hosts = store->ListHosts(Context());
  ASSERT_FALSE(hosts.has_value());
  EXPECT_EQ(hosts.error().message(), "list hosts: connection pool closed");
}

}  // namespace
}  // namespace wendrel::store
