// Helpers for the PostgreSQL store's tests: opening the store on a test
// database, and plain SQL to set up and inspect tables behind its back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"
#include "testing/servers.h"

namespace wendrel::store::pgtest {

// The store on url, or null after recording the failure.
inline std::unique_ptr<Postgres> Open(const std::string& url,
                                      std::shared_ptr<Sealer> sealer = nullptr) {
  auto s = OpenPostgres(Context::Background(), url, std::move(sealer));
  if (!s) {
    ADD_FAILURE() << "open postgres: " << s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// A session of its own on url, for SQL the store would never run.
class Sql {
 public:
  explicit Sql(const std::string& url) {
    if (auto r = pg::Conn::Connect(url, conn_); !r) ADD_FAILURE() << r.error().message();
  }
  // Runs fixed test SQL (one or more statements) and gives the last result.
  pg::Rows Run(const char* sql) {
    if (!conn_) return {};
    auto r = conn_->Simple(Context::Background(), sql);
    if (!r) {
      ADD_FAILURE() << r.error().message() << "\n in: " << sql;
      return {};
    }
    return std::move(*r);
  }
  pg::Rows Run(const std::string& sql) { return Run(sql.c_str()); }
  // The rows of a query, each row's columns joined with "|", rows with ",".
  std::string Text(const std::string& sql) {
    pg::Rows rows = Run(sql);
    std::string out;
    for (int i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ",";
      for (int c = 0; c < rows.columns(); ++c) {
        if (c > 0) out += "|";
        out += rows.null(i, c) ? "<null>" : rows.str(i, c);
      }
    }
    return out;
  }

 private:
  std::unique_ptr<pg::Conn> conn_;
};

// A plan for one of the store's own statement texts, as the server picks it
// for the given arguments (SQL literals).
inline std::string Plan(Sql& sql, const pg::Statement& st, const std::string& args) {
  const std::string name = std::string("plan_") + st.name;
  // A statement without parameters is executed without the parentheses.
  const std::string call = args.empty() ? name : name + "(" + args + ")";
  return sql.Text("PREPARE " + name + " AS " + st.sql + "; EXPLAIN EXECUTE " + call + "; ");
}

// Keys for tests only: 32 bytes 0x00…0x1f, and 32 bytes 0x20…0x3f.
inline constexpr const char* kTestKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kOtherKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

inline std::shared_ptr<Sealer> SealerFor(const char* key) {
  auto s = NewSealer(key);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// The value of a result, or a recorded failure and the empty value.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : T{};
}
inline void Must(const Status& s) { EXPECT_TRUE(s.has_value()) << s.error().message(); }

// The message of a failed result, or "" after recording that it succeeded.
template <class T>
std::string FailureOf(const Result<T>& r) {
  EXPECT_FALSE(r.has_value()) << "succeeded";
  return r ? std::string() : r.error().message();
}

// A store on a fresh database, with the test key unless told otherwise, and
// a session of its own to look behind it.
struct Keyed {
  explicit Keyed(const ::wendrel::testing::TestDatabase& db, const char* key = kTestKey)
      : url(db.url()), sql(db.url()), store(Open(db.url(), key ? SealerFor(key) : nullptr)) {}
  std::string url;
  Sql sql;
  std::unique_ptr<Postgres> store;
  Context ctx;
};

}  // namespace wendrel::store::pgtest

// Declares f, a keyed store on a fresh database, or skips the test without
// a server (fails under CI=true).
#define WENDREL_KEYED_STORE(f)  \
  WENDREL_TEST_DATABASE(db);    \
  ::wendrel::store::pgtest::Keyed f(db); \
  ASSERT_TRUE(f.store)
