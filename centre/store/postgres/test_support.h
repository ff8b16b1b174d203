// Helpers for the PostgreSQL store's tests: opening the store on a test
// database, and plain SQL to set up and inspect tables behind its back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"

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

}  // namespace wendrel::store::pgtest
