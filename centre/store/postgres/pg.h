// A thin layer over libpq for the PostgreSQL store: connections and results
// as RAII values, a small pool, statements prepared once per connection,
// transactions, and SQLSTATEs turned into errors.
//
// Every value reaches the server as a bound text parameter, never inside the
// SQL text. A running statement is cancelled (PQcancel) when the caller's
// Context ends; the call then fails with the context's error.
#pragma once

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace wendrel::store::pg {

// A statement with a fixed name, prepared on a connection the first time it
// runs there. Declare each one once, as a constant with static storage; the
// name must be unique in the program, since sessions are shared by every
// family of the store.
struct Statement {
  const char* name;
  const char* sql;
};

// One bound parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// Parameter helpers: the text PostgreSQL reads for each kind of value.
Param Text(std::string_view s);
Param Int(int64_t v);
// An instant, truncated to whole microseconds (what TIMESTAMPTZ keeps).
Param Timestamp(Time t);
Param Bytea(std::string_view raw);  // hex form "\x…"
// A TEXT[] value: every element double-quoted, so that no text can end an
// element or the array early.
Param TextArray(const std::vector<std::string>& items);

// The instant a TIMESTAMPTZ column holds, in the process's local zone. The
// store's sessions run with DateStyle ISO and TimeZone UTC.
Result<Time> ParseTimestamp(std::string_view text);
// The bytes a BYTEA column holds (hex output form).
Result<std::string> ParseBytea(std::string_view text);
// The value of an INTEGER or BIGINT column; a BIGINT read into an unsigned
// value must not be negative.
Result<int64_t> ParseInt(std::string_view text);
Result<uint64_t> ParseUint(std::string_view text);

// The result of one statement.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int size() const;
  int columns() const;
  bool null(int row, int col) const;
  std::string_view text(int row, int col) const;  // "" for NULL
  std::string str(int row, int col) const { return std::string(text(row, col)); }
  // The number of rows an INSERT, UPDATE or DELETE touched.
  int64_t affected() const;
  // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", …).
  std::string_view command() const;

 private:
  struct Clear {
    void operator()(PGresult* r) const;
  };
  std::unique_ptr<PGresult, Clear> res_;
};

// One server session. Not for concurrent use: the pool lends it to one
// caller at a time.
class Conn {
 public:
  // Connects with a libpq connection string and sets the session up. On
  // failure the error carries libpq's message, which never holds the
  // password.
  static Status Connect(const std::string& conninfo, std::unique_ptr<Conn>& out);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a prepared statement with bound parameters.
  Result<Rows> Exec(const Context& ctx, const Statement& st, std::initializer_list<Param> params);
  Result<Rows> Exec(const Context& ctx, const Statement& st, const std::vector<Param>& params);
  // Runs a parameterless text, which may hold several statements; the server
  // runs such a text as one implicit transaction. Only for fixed texts of
  // the program (the schema, BEGIN, COMMIT).
  Result<Rows> Simple(const Context& ctx, const char* sql);

  // Whether the session can go back to the pool: connected, outside any
  // transaction, and never sent a cancel request.
  bool Reusable() const;

 private:
  explicit Conn(PGconn* c) : conn_(c) {}
  // Waits for the statement sent last and returns its final result, sending
  // a cancel request when ctx ends first.
  Result<Rows> await(const Context& ctx);
  Result<Rows> execPrepared(const Context& ctx, const Statement& st, const Param* params, size_t n);

  PGconn* conn_;
  std::unordered_set<std::string_view> prepared_;
  bool cancelled_ = false;
};

class Pool;

// A connection borrowed from the pool; given back when it goes.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// Where the pool connects and how many sessions it may hold.
struct PoolConfig {
  std::string conninfo;  // for libpq, pool settings removed
  int maxConns = 0;
  int minConns = 0;
};

// Splits the pool settings (pool_max_conns, pool_min_conns and any other
// "pool_" key) out of a URL or key/value connection string, so that libpq
// never sees them, and checks that libpq can parse the rest. The default
// size is twice the number of cores. The error says nothing of the string:
// libpq's own messages can echo the password.
Result<PoolConfig> ParseConfig(const std::string& dsn);

// A bounded set of sessions, opened on demand. Safe for concurrent use.
class Pool {
 public:
  explicit Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free session, or a new one while fewer than maxConns exist; otherwise
  // waits until one comes back or ctx ends.
  Result<Lease> Acquire(const Context& ctx);
  // Opens sessions up to minConns.
  Status Warm(const Context& ctx);
  // Closes every idle session; sessions still lent out are closed when they
  // come back, and later Acquires fail.
  void Close();

  // One statement on a borrowed session.
  Result<Rows> Exec(const Context& ctx, const Statement& st, std::initializer_list<Param> params);

  int maxConns() const { return cfg_.maxConns; }

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Conn> conn);
  // Frees the place of a session that is gone, or hands it to a waiter.
  void releaseSlotLocked();

  // A caller waiting for a session, woken alone when one is handed to it:
  // with a thousand callers waiting, waking them all on every return would
  // cost more than the statements they wait to run.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;  // a returned session handed over
    bool mayOpen = false;        // a closed session's place handed over
    bool woken = false;          // set with either, or by Close
  };

  const PoolConfig cfg_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  std::deque<Waiter*> waiters_;              // oldest first; guarded by mu_
  int open_ = 0;                             // sessions idle or lent; guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// A transaction on one borrowed session. It rolls back when it goes
// without a successful Commit.
class Tx {
 public:
  // Borrows a session and sends BEGIN; errors are returned unwrapped.
  static Result<Tx> Begin(const Context& ctx, Pool& pool);
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<Rows> Exec(const Context& ctx, const Statement& st, std::initializer_list<Param> params) {
    return lease_->Exec(ctx, st, params);
  }
  Status Commit(const Context& ctx);

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = false;
};

}  // namespace wendrel::store::pg
