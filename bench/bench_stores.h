// The stores the benchmarks run on: the memory store, and PostgreSQL on a
// database of its own made on the server WENDREL_TEST_PG names (skipped
// without it), both stamping the time BenchClock gives.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/id.h"
#include "base/time.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/store.h"

namespace wendrel::benchstores {

using store::Store;

// The time every store stamps, set by the thread that calls it: a fill can
// spread its records over months, from several threads at once. Zero means
// the system clock.
inline thread_local Time tlNow;

inline Time BenchClock() { return tlNow.IsZero() ? Time::Now() : tlNow; }

// Databases made for the PostgreSQL instances, dropped at exit. Declared
// before any store is made, so it goes after every cached store is closed.
class BenchDatabases {
 public:
  ~BenchDatabases() {
    std::lock_guard lock(mu_);
    for (const auto& name : names_) (void)exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
  // Refreshes the planner's statistics of the database of url, as the
  // server's autovacuum does some time after a bulk fill: the benchmarks
  // measure a settled database, not the minute after a load.
  Status Analyze(const std::string& url) {
    std::unique_ptr<store::pg::Conn> conn;
    WTRY(store::pg::Conn::Connect(url, conn));
    WTRY(conn->Simple(Context::Background(), "ANALYZE"));
    return Ok();
  }

  // A new, empty database; its URL, or "" with the reason in *why.
  std::string Create(std::string* why) {
    const char* server = std::getenv("WENDREL_TEST_PG");
    if (server == nullptr || *server == '\0') {
      *why = "WENDREL_TEST_PG is not set";
      return "";
    }
    server_ = server;
    auto id = NewID();
    if (!id) {
      *why = id.error().message();
      return "";
    }
    const std::string name = "wendrel_bench_" + id->substr(0, 16);
    if (auto made = exec("CREATE DATABASE " + name); !made) {
      *why = made.error().message();
      return "";
    }
    std::lock_guard lock(mu_);
    names_.push_back(name);
    return withDatabase(server_, name);
  }

 private:
  // Fixed texts with a name of our own making; nothing from outside.
  Status exec(const std::string& sql) {
    std::unique_ptr<store::pg::Conn> conn;
    WTRY(store::pg::Conn::Connect(server_, conn));
    WTRY(conn->Simple(Context::Background(), sql.c_str()));
    return Ok();
  }
  static std::string withDatabase(const std::string& url, const std::string& db) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const size_t query = url.find('?');
    const std::string base =
        slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
    return base + "/" + db + (query == std::string::npos ? "" : url.substr(query));
  }

  std::mutex mu_;
  std::string server_;
  std::vector<std::string> names_;
};
inline BenchDatabases databases;

// Opens an empty store on BenchClock, or gives null with a reason when it
// cannot run here (no database configured). settle, when set, runs after a
// store has been filled.
struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<Store>(std::string* skipReason)> open;
  std::function<bool(Store&)> settle;
};

// The database URL of each PostgreSQL store the benchmarks opened.
inline std::mutex postgresMu;
inline std::map<const Store*, std::string> postgresURLs;

inline std::unique_ptr<Store> OpenPostgres(std::string* why) {
  const std::string url = databases.Create(why);
  if (url.empty()) return nullptr;
  auto s = store::OpenPostgres(Context::Background(), url, nullptr);
  if (!s) {
    *why = s.error().message();
    return nullptr;
  }
  (*s)->SetClock(BenchClock);
  std::lock_guard lock(postgresMu);
  postgresURLs[s->get()] = url;
  return std::move(*s);
}

inline bool SettlePostgres(Store& s) {
  std::string url;
  {
    std::lock_guard lock(postgresMu);
    url = postgresURLs[&s];
  }
  return databases.Analyze(url).has_value();
}

inline std::vector<StoreFactory>& Factories() {
  static std::vector<StoreFactory> factories = {
      {"memory", [](std::string*) { return std::make_unique<store::Memory>(BenchClock); }, {}},
      {"postgres", OpenPostgres, SettlePostgres},
  };
  return factories;
}

// A fresh store of the factory, or null after marking the run skipped.
inline std::unique_ptr<Store> Open(benchmark::State& state, const StoreFactory& f) {
  std::string reason;
  auto s = f.open(&reason);
  if (!s) state.SkipWithError(reason.empty() ? "store unavailable" : reason.c_str());
  return s;
}

// Registers fn once per store, named <name>/<store>.
inline bool RegisterPerStore(const std::string& name,
                             void (*fn)(benchmark::State&, const StoreFactory&),
                             benchmark::TimeUnit unit) {
  for (const StoreFactory& f : Factories()) {
    benchmark::RegisterBenchmark((name + "/" + f.name).c_str(),
                                 [fn, f](benchmark::State& st) { fn(st, f); })
        ->Unit(unit);
  }
  return true;
}

}  // namespace wendrel::benchstores
