#include "centre/store/postgres/postgres.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using namespace std::chrono_literals;

TEST(DsnShape, Table) {
  struct Case {
    std::string dsn, want;
  };
  const std::vector<Case> cases = {
      {"postgres://app:p@ss@localhost:5432/fleet?sslmode=disable",
       "postgres://... user app with a password, host localhost:5432, database fleet"},
      {"postgres://h/db?password=se@cret&bogus=1",
       "postgres://... no credentials, host h, database db"},
      {"postgres://app:pa%zzss@127.0.0.1/x",
       "postgres://... user app with a password, host 127.0.0.1, database x"},
      {"postgresql://app@db.example:5432/fleet",
       "postgresql://... user app, no password, host db.example:5432, database fleet"},
      {"postgres://@h/db", "postgres://... no credentials, host h, database db"},
      {"postgres://app:secret@h", "postgres://... user app with a password, host h"},
      {"postgres://app:secret@h/", "postgres://... user app with a password, host h"},
      {"postgres://h:5432", "postgres://... no credentials, host h:5432"},
      {"postgres://a:b:c@h/d", "postgres://... user a with a password, host h, database d"},
      {"postgres://[::1]:5432,h2:5433/db",
       "postgres://... no credentials, host [::1]:5432,h2:5433, database db"},
      // A "?" inside an unencoded password would leave part of it where
      // the host is read: such a host is not shown.
      {"postgres://app:se?cret@h/db", "postgres://... "},
      {"postgres://app:x?y@z@h/db", "postgres://... "},
      {"postgres://app:se?cret", "postgres://... "},
      {"localhost", "postgres://... no credentials, host localhost"},
      {"host=localhost password=s3cret dbname=fleet", "postgres://... "},
      {"", "postgres://... no credentials, host "},
  };
  for (const auto& c : cases) EXPECT_EQ(dsnShape(c.dsn), c.want) << c.dsn;
}

TEST(DsnShape, NeverShowsThePassword) {
  for (const std::string dsn :
       {"postgres://app:Hunter2@h/db", "postgres://app:Hun@ter2@h/db", "postgres://app:Hunter2@",
        "postgres://h/db?password=Hunter2", "postgres://h/db?x=1&password=Hu@nter2",
        "host=h password=Hunter2", "password=Hunter2", "postgres://app:Hunter2",
        "postgres://app:Hun?ter2@h/db", "postgres://app:Hunter2?x@h/db"}) {
    const std::string shape = dsnShape(dsn);
    EXPECT_EQ(shape.find("Hunter2"), std::string::npos) << dsn << " -> " << shape;
    EXPECT_EQ(shape.find("nter2"), std::string::npos) << dsn << " -> " << shape;
  }
}

TEST(PostgresPool, ParseConfig) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int byDefault = cores == 0 ? 4 : 2 * cores;
  struct Case {
    std::string dsn;
    bool ok;
    std::string conninfo;
    int maxConns, minConns;
  };
  const std::vector<Case> cases = {
      {"postgres://u:p@h:5432/db", true, "postgres://u:p@h:5432/db", byDefault, 0},
      {"postgres://u:p@h/db?sslmode=disable&pool_max_conns=3", true,
       "postgres://u:p@h/db?sslmode=disable", 3, 0},
      {"postgres://h/db?pool_max_conns=5&pool_min_conns=2&sslmode=disable&"
       "pool_max_conn_lifetime=1h",
       true, "postgres://h/db?sslmode=disable", 5, 2},
      {"postgres://h/db?pool_min_conns=9&pool_max_conns=4", true, "postgres://h/db", 4, 4},
      {"host=h dbname=db pool_max_conns=7 sslmode=disable", true,
       "host=h dbname=db  sslmode=disable", 7, 0},
      {"host=h pool_max_conns = '2' password='a b\\'c'", true, "host=h  password='a b\\'c'", 2, 0},
      {"postgres://h/db?pool_max_conns=0", false, "", 0, 0},
      {"postgres://h/db?pool_max_conns=many", false, "", 0, 0},
      {"postgres://h/db?pool_min_conns=-1", false, "", 0, 0},
      {"host=h pool_max_conns=x", false, "", 0, 0},
      {"postgres://app:pa%zzss@127.0.0.1/x", false, "", 0, 0},
      {"postgres://h/db?bogus=1", false, "", 0, 0},
      {"host=h bogus=1", false, "", 0, 0},
      {"host='unterminated", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto cfg = pg::ParseConfig(c.dsn);
    ASSERT_EQ(cfg.has_value(), c.ok) << c.dsn;
    if (!c.ok) continue;
    EXPECT_EQ(cfg->conninfo, c.conninfo) << c.dsn;
    EXPECT_EQ(cfg->maxConns, c.maxConns) << c.dsn;
    EXPECT_EQ(cfg->minConns, c.minConns) << c.dsn;
  }
}

TEST(PostgresPool, Values) {
  // Parameter texts PostgreSQL reads, and the column texts it writes in the
  // sessions' UTC ISO style.
  const Time t = Time::FromUnix(1714557600, 123456789, 7200);
  EXPECT_EQ(pg::Timestamp(t), "2024-05-01T10:00:00.123456Z");
  EXPECT_EQ(pg::Bytea(std::string("\x00\xff", 2)), "\\x00ff");
  EXPECT_EQ(pg::ParseBytea("\\x00ff").value_or("?"), std::string("\x00\xff", 2));
  EXPECT_FALSE(pg::ParseBytea("\\x0").has_value());
  EXPECT_FALSE(pg::ParseBytea("00ff").has_value());

  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01 10:00:00.123456+00", Time::FromUnix(1714557600, 123456000)},
      {"2024-05-01 10:00:00+00", Time::FromUnix(1714557600)},
      {"2024-05-01 12:00:00+02", Time::FromUnix(1714557600)},
      {"2024-05-01 04:30:00-05:30", Time::FromUnix(1714557600)},
      {"0001-01-01 00:00:00+00", Time()},
      {"infinity", std::nullopt},
      {"2024-05-01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pg::ParseTimestamp(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.text;
    EXPECT_EQ(got->OffsetSeconds(), got->Local().OffsetSeconds()) << "read in the local zone";
  }
}

const pg::Statement kEcho{"test_echo", "SELECT $1::timestamptz, $2::text, $3::bytea"};
const pg::Statement kSleep{"test_sleep", "SELECT pg_sleep(600)"};
const pg::Statement kOne{"test_one", "SELECT 1"};
const pg::Statement kMissing{"test_missing", "SELECT * FROM no_such_table"};
const pg::Statement kInsertT{"test_insert_t", "INSERT INTO t (v) VALUES ($1::text)"};

std::unique_ptr<pg::Pool> poolOn(const std::string& url, int maxConns = 2) {
  auto cfg = pg::ParseConfig(url);
  EXPECT_TRUE(cfg.has_value());
  if (!cfg) return nullptr;
  cfg->maxConns = maxConns;
  return std::make_unique<pg::Pool>(std::move(*cfg));
}

TEST(PostgresPool, RoundTripsBoundValues) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url());
  const Context ctx;
  for (const Time t :
       {Time::FromUnix(1714557600, 123456789, 7200), Time(), Time::FromUnix(-86400 * 365, 5000)}) {
    const std::string text = "it's \"quoted\"; DROP TABLE x; -- ünïcode";
    const std::string raw("\x00\x01\xfe\xff", 4);
    auto rows = pool->Exec(ctx, kEcho, {pg::Timestamp(t), pg::Text(text), pg::Bytea(raw)});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto back = pg::ParseTimestamp(rows->text(0, 0));
    ASSERT_TRUE(back.has_value()) << rows->text(0, 0);
    EXPECT_EQ(*back, Time::FromUnix(t.Unix(), t.Nanosecond() / 1000 * 1000)) << t.Format();
    EXPECT_EQ(rows->str(0, 1), text);
    EXPECT_EQ(pg::ParseBytea(rows->text(0, 2)).value_or(""), raw);
  }
  auto nulls = pool->Exec(ctx, kEcho, {std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->null(0, 0) && nulls->null(0, 1) && nulls->null(0, 2));
}

TEST(PostgresPool, ServerErrorsNameTheirSQLSTATE) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url());
  auto r = pool->Exec(Context(), kMissing, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The failed statement is not remembered as prepared: a later run fails
  // the same way instead of naming an unknown statement.
  auto again = pool->Exec(Context(), kMissing, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), r.error().message());
}

TEST(PostgresPool, CancelledContextCancelsTheQuery) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url(), 1);
  auto [ctx, cancel] = Context().WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  auto r = pool->Exec(ctx, kSleep, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  // The pool serves the next caller (on a new session: the cancelled one
  // is not lent out again).
  auto next = pool->Exec(Context(), kOne, {});
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->str(0, 0), "1");
}

TEST(PostgresPool, DeadlineCancelsTheQuery) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url(), 1);
  auto r = pool->Exec(Context().WithTimeout(200ms), kSleep, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(PostgresPool, WaitsForAFreeSessionUntilTheContextEnds) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url(), 1);
  auto held = pool->Acquire(Context());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context().WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  auto second = pool->Acquire(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrorKind::Cancelled));
}

// Waiting callers get sessions in the order they asked, each handed the one
// given back; closing the pool ends every wait.
TEST(PostgresPool, HandsReturnedSessionsToWaitersInOrderAndCloseEndsTheWaits) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url(), 1);
  std::optional<pg::Lease> held;
  if (auto l = pool->Acquire(Context()); l) held.emplace(std::move(*l));
  ASSERT_TRUE(held.has_value());

  std::mutex mu;
  std::vector<std::string> order;
  auto waiter = [&](std::string name) {
    auto got = pool->Acquire(Context().WithTimeout(10s));
    std::lock_guard lock(mu);
    order.push_back(name + (got ? " got" : " " + got.error().message()));
  };
  std::jthread first(waiter, "first");
  std::this_thread::sleep_for(150ms);  // first is queued before second asks
  std::jthread second(waiter, "second");
  std::this_thread::sleep_for(150ms);
  held.reset();  // goes to first, then (when first is done) to second
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first got", "second got"}));

  // A caller waiting when the pool closes is told so, not left waiting.
  if (auto l = pool->Acquire(Context()); l) held.emplace(std::move(*l));
  ASSERT_TRUE(held.has_value());
  std::jthread third(waiter, "third");
  std::this_thread::sleep_for(150ms);
  pool->Close();
  third.join();
  EXPECT_EQ(order.back(), "third connection pool closed");
  held.reset();
}

TEST(PostgresPool, TransactionRollsBackUnlessCommitted) {
  WENDREL_TEST_DATABASE(db);
  pgtest::Sql sql(db.url());
  sql.Run("CREATE TABLE t (v TEXT)");
  auto pool = poolOn(db.url(), 1);
  const Context ctx;
  {
    auto tx = pg::Tx::Begin(ctx, *pool);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx, kInsertT, {pg::Text("dropped")}).has_value());
  }
  {
    auto tx = pg::Tx::Begin(ctx, *pool);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx, kInsertT, {pg::Text("kept")}).has_value());
    ASSERT_TRUE(tx->Commit(ctx).has_value());
  }
  {
    // A failed statement aborts the transaction; the session comes back
    // clean for the next borrower.
    auto tx = pg::Tx::Begin(ctx, *pool);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx, kInsertT, {pg::Text("aborted")}).has_value());
    EXPECT_FALSE(tx->Exec(ctx, kMissing, {}).has_value());
    EXPECT_FALSE(tx->Commit(ctx).has_value());
  }
  EXPECT_EQ(sql.Text("SELECT v FROM t ORDER BY v"), "kept");
  EXPECT_TRUE(pool->Exec(ctx, kOne, {}).has_value());
}

TEST(PostgresPool, PoolSettingsInTheStoreURL) {
  WENDREL_TEST_DATABASE(db);
  const std::string url = db.url() + (db.url().find('?') == std::string::npos ? "?" : "&") +
                          "pool_max_conns=1&pool_min_conns=1";
  auto store = pgtest::Open(url);
  ASSERT_TRUE(store);
  // One session serves every thread in turn.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string name = "h" + std::to_string(t) + "-" + std::to_string(i);
          if (!store->PutStatus(Context(), name, {}) || !store->ListHosts(Context())) ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->ListHosts(Context()).value_or(std::vector<HostView>{}).size(), 40u);
  pgtest::Sql sql(db.url());
  EXPECT_EQ(sql.Text("SELECT count(*) FROM pg_stat_activity "
                     "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            "1");
}

TEST(PostgresPool, ClosedPoolRefuses) {
  WENDREL_TEST_DATABASE(db);
  auto pool = poolOn(db.url());
  ASSERT_TRUE(pool->Exec(Context(), kOne, {}).has_value());
  pool->Close();
  auto r = pool->Exec(Context(), kOne, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection pool closed");
}

}  // namespace
}  // namespace wendrel::store
