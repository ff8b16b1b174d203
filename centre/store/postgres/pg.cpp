#include "centre/store/postgres/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/id.h"

namespace wendrel::store::pg {

namespace {

// How often a wait for the server looks at the caller's context. The wait
// itself ends as soon as the server answers; this only bounds how late a
// cancellation is noticed.
constexpr int kPollMillis = 20;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

ErrorKind kindOf(std::string_view sqlstate) {
  if (sqlstate == "23505") return ErrorKind::Conflict;
  if (sqlstate == "57014") return ErrorKind::Cancelled;
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P")) return ErrorKind::Unavailable;
  if (sqlstate.starts_with("22") || sqlstate.starts_with("23")) return ErrorKind::Invalid;
  return ErrorKind::Other;
}

// "ERROR: <message> (SQLSTATE <code>)" from a failed result.
Error resultError(const PGresult* res, PGconn* conn) {
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (sqlstate == nullptr || primary == nullptr) {
    std::string msg = trimRight(PQresultErrorMessage(res));
    if (msg.empty()) msg = trimRight(PQerrorMessage(conn));
    return Error(msg.empty() ? "unknown PostgreSQL error" : msg, ErrorKind::Unavailable);
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  return Error(
      fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, sqlstate),
      kindOf(sqlstate));
}

Error connError(PGconn* conn) {
  std::string msg = trimRight(PQerrorMessage(conn));
  return Error(msg.empty() ? "connection lost" : msg, ErrorKind::Unavailable);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseCount(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Key/value connection strings: "key = value" pairs, values bare or in
// single quotes, backslash escaping the next character in either.
struct Pair {
  size_t begin, end;  // the pair's span in the text
  std::string key, value;
};

std::optional<std::vector<Pair>> splitKeyValues(std::string_view s) {
  std::vector<Pair> out;
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  for (;;) {
    space();
    if (i == s.size()) return out;
    Pair p;
    p.begin = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i])))
      p.key.push_back(s[i++]);
    space();
    if (i == s.size() || s[i] != '=' || p.key.empty()) return std::nullopt;
    ++i;
    space();
    if (i < s.size() && s[i] == '\'') {
      ++i;
      for (;;) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '\\' && i + 1 < s.size()) {
          p.value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          break;
        } else {
          p.value.push_back(s[i++]);
        }
      }
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          p.value.push_back(s[i + 1]);
          i += 2;
        } else {
          p.value.push_back(s[i++]);
        }
      }
    }
    p.end = i;
    out.push_back(std::move(p));
  }
}

}  // namespace

// --- parameters and values ------------------------------------------------

Param Text(std::string_view s) { return std::string(s); }
Param Int(int64_t v) { return std::to_string(v); }

Param Timestamp(Time t) {
  const int32_t micros = t.Nanosecond() / 1000 * 1000;
  return Time::FromUnix(t.Unix(), micros, 0).Format();
}

Param Bytea(std::string_view raw) {
  std::string out = "\\x";
  out += HexEncode(raw);
  return out;
}

Param TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Result<Time> ParseTimestamp(std::string_view text) {
  // ISO output in UTC: "2024-05-01 10:00:00.123456+00".
  std::string s(text);
  if (s.size() < 20 || s[10] != ' ')
    return Fail(fmt::format("unexpected timestamp {}", s), ErrorKind::Invalid);
  s[10] = 'T';
  const size_t sign = s.find_last_of("+-");
  if (sign != std::string::npos && sign > 18 && s.size() - sign == 3) s += ":00";
  auto t = Time::Parse(s);
  if (!t) return Fail(fmt::format("unexpected timestamp {}", text), ErrorKind::Invalid);
  return t->Local();
}

Result<std::string> ParseBytea(std::string_view text) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0)
    return Fail("unexpected bytea text", ErrorKind::Invalid);
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("unexpected bytea text", ErrorKind::Invalid);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return Fail(fmt::format("unexpected integer {}", text), ErrorKind::Invalid);
  return v;
}

Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return Fail(fmt::format("unexpected unsigned integer {}", text), ErrorKind::Invalid);
  return v;
}

// --- Rows -----------------------------------------------------------------

void Rows::Clear::operator()(PGresult* r) const { PQclear(r); }

Rows::Rows(PGresult* res) : res_(res) {}

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Rows::null(int row, int col) const { return !res_ || PQgetisnull(res_.get(), row, col) != 0; }

std::string_view Rows::text(int row, int col) const {
  if (null(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

int64_t Rows::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string_view Rows::command() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

// --- Conn -------------------------------------------------------------------

Status Conn::Connect(const std::string& conninfo, std::unique_ptr<Conn>& out) {
  PGconn* raw = PQconnectdb(conninfo.c_str());
  if (raw == nullptr) return Fail("out of memory", ErrorKind::Unavailable);
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) != CONNECTION_OK) return Fail(connError(raw));
  // libpq prints server notices to standard error by default; the schema's
  // "already exists, skipping" would land there at every open. The store
  // reports through its errors only.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // Times are read back as UTC ISO text and turned into local instants by
  // ParseTimestamp, whatever the database's own defaults are.
  WTRY(conn->Simple(Context::Background(),
                    "SET client_encoding TO 'UTF8'; SET TimeZone TO 'UTC'; "
                    "SET DateStyle TO 'ISO, YMD'"));
  out = std::move(conn);
  return Ok();
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::Reusable() const {
  return !cancelled_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Result<Rows> Conn::await(const Context& ctx) {
  bool cancelSent = false;
  std::optional<Error> failure;
  Rows last;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!cancelSent && ctx.Cancelled()) {
        // Ask the server to stop; the statement then ends with an error
        // (or completes, if it was already done) and the session stays
        // usable.
        if (PGcancel* c = PQgetCancel(conn_)) {
          char err[256];
          PQcancel(c, err, sizeof err);
          PQfreeCancel(c);
        }
        cancelSent = true;
        // A cancel request that reaches the server after this statement
        // ended would hit whatever runs next on the session: it is not
        // lent out again.
        cancelled_ = true;
      }
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      if (fd.fd < 0) return Fail(connError(conn_));
      const int rc = poll(&fd, 1, kPollMillis);
      if (rc < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", std::strerror(errno)));
      if (rc > 0 && PQconsumeInput(conn_) == 0) return Fail(connError(conn_));
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!failure)
          last = Rows(res);
        else
          PQclear(res);
        break;
      default:
        if (!failure) failure = resultError(res, conn_);
        PQclear(res);
        break;
    }
  }
  if (failure) {
    if (cancelSent) {
      if (auto err = ctx.Err(); !err) return Fail(err.error());
    }
    return Fail(std::move(*failure));
  }
  return last;
}

Result<Rows> Conn::Simple(const Context& ctx, const char* sql) {
  WTRY(ctx.Err());
  if (PQsendQuery(conn_, sql) == 0) return Fail(connError(conn_));
  return await(ctx);
}

Result<Rows> Conn::execPrepared(const Context& ctx, const Statement& st, const Param* params,
                                size_t n) {
  WTRY(ctx.Err());
  // A text parameter ends at its first NUL byte: sent as it is, a key with
  // one inside would silently read, change or delete another record.
  for (size_t i = 0; i < n; ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos)
      return Fail("parameter $" + std::to_string(i + 1) + " must not contain the NUL character",
                  ErrorKind::Invalid);
  }
  if (!prepared_.contains(st.name)) {
    if (PQsendPrepare(conn_, st.name, st.sql, 0, nullptr) == 0) return Fail(connError(conn_));
    WTRY(await(ctx));
    prepared_.insert(st.name);
  }
  std::vector<const char*> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;
  if (PQsendQueryPrepared(conn_, st.name, static_cast<int>(n), values.data(), nullptr, nullptr,
                          0) == 0)
    return Fail(connError(conn_));
  return await(ctx);
}

Result<Rows> Conn::Exec(const Context& ctx, const Statement& st,
                        std::initializer_list<Param> params) {
  return execPrepared(ctx, st, params.begin(), params.size());
}

Result<Rows> Conn::Exec(const Context& ctx, const Statement& st, const std::vector<Param>& params) {
  return execPrepared(ctx, st, params.data(), params.size());
}

// --- Pool -------------------------------------------------------------------

Result<PoolConfig> ParseConfig(const std::string& dsn) {
  PoolConfig cfg;
  const unsigned cores = std::thread::hardware_concurrency();
  cfg.maxConns = cores == 0 ? 4 : static_cast<int>(2 * cores);
  std::optional<std::string> maxText, minText;

  const bool url = dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
  if (url) {
    const size_t q = dsn.find('?');
    cfg.conninfo = dsn.substr(0, q);
    if (q != std::string::npos) {
      std::string kept;
      std::string_view query = std::string_view(dsn).substr(q + 1);
      while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string value(eq == std::string_view::npos ? "" : item.substr(eq + 1));
        if (key == "pool_max_conns") {
          maxText = value;
        } else if (key == "pool_min_conns") {
          minText = value;
        } else if (!key.starts_with("pool_")) {
          if (!kept.empty()) kept += '&';
          kept += item;
        }
      }
      if (!kept.empty()) cfg.conninfo += "?" + kept;
    }
  } else {
    auto pairs = splitKeyValues(dsn);
    if (!pairs) return Fail("invalid connection string", ErrorKind::Invalid);
    size_t from = 0;
    for (const auto& p : *pairs) {
      if (!p.key.starts_with("pool_")) continue;
      if (p.key == "pool_max_conns") maxText = p.value;
      if (p.key == "pool_min_conns") minText = p.value;
      cfg.conninfo += dsn.substr(from, p.begin - from);
      from = p.end;
    }
    cfg.conninfo += dsn.substr(from);
  }

  if (maxText && (!parseCount(*maxText, cfg.maxConns) || cfg.maxConns < 1))
    return Fail("invalid pool_max_conns", ErrorKind::Invalid);
  if (minText && (!parseCount(*minText, cfg.minConns) || cfg.minConns < 0))
    return Fail("invalid pool_min_conns", ErrorKind::Invalid);
  cfg.minConns = std::min(cfg.minConns, cfg.maxConns);

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conninfo.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);  // never shown: it can quote the password
    return Fail("invalid connection string", ErrorKind::Invalid);
  }
  PQconninfoFree(opts);
  return cfg;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("connection pool closed", ErrorKind::Unavailable);
  WTRY(ctx.Err());
  if (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  if (open_ < cfg_.maxConns) {
    ++open_;
  } else {
    // Sessions are handed out in the order callers asked for them. The
    // waiter looks at its context now and then, so that a cancelled caller
    // leaves the queue.
    Waiter me;
    waiters_.push_back(&me);
    while (!me.woken) {
      me.cv.wait_for(lock, std::chrono::milliseconds(kPollMillis * 5));
      if (me.woken) break;
      if (auto err = ctx.Err(); !err) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        return Fail(std::move(err).error());
      }
    }
    if (me.conn) return Lease(this, std::move(me.conn));
    if (!me.mayOpen) return Fail("connection pool closed", ErrorKind::Unavailable);
    // open_ already counts the place handed over.
  }
  lock.unlock();
  std::unique_ptr<Conn> conn;
  if (auto made = Conn::Connect(cfg_.conninfo, conn); !made) {
    lock.lock();
    releaseSlotLocked();
    return Fail(std::move(made).error());
  }
  return Lease(this, std::move(conn));
}

void Pool::releaseSlotLocked() {
  // The place of a session that is gone goes to the oldest waiter, which
  // opens a session of its own; without one it is simply free.
  if (!closed_ && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->mayOpen = true;
    w->woken = true;
    w->cv.notify_one();
    return;
  }
  --open_;
}

Status Pool::Warm(const Context& ctx) {
  std::vector<Lease> leases;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (open_ >= cfg_.minConns) return Ok();
    }
    WASSIGN(Lease l, Acquire(ctx));
    leases.push_back(std::move(l));
  }
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_ || !conn->Reusable()) {
    // conn, a parameter, outlives the guard: a session that is not
    // reusable closes after the lock is released.
    releaseSlotLocked();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->woken = true;
    w->cv.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (Waiter* w : waiters_) {
      w->woken = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
}

Result<Rows> Pool::Exec(const Context& ctx, const Statement& st,
                        std::initializer_list<Param> params) {
  WASSIGN(Lease lease, Acquire(ctx));
  return lease->Exec(ctx, st, params);
}

Lease::~Lease() {
  if (conn_ && pool_) pool_->giveBack(std::move(conn_));
}

// --- Tx ---------------------------------------------------------------------

Result<Tx> Tx::Begin(const Context& ctx, Pool& pool) {
  WASSIGN(Lease lease, pool.Acquire(ctx));
  WTRY(lease->Simple(ctx, "BEGIN"));
  return Tx(std::move(lease));
}

Status Tx::Commit(const Context& ctx) {
  auto r = lease_->Simple(ctx, "COMMIT");
  if (!r) return Fail(std::move(r).error());
  // The server answers COMMIT of a failed transaction with a rollback.
  if (r->command() == "ROLLBACK") return Fail("transaction was rolled back");
  done_ = true;
  return Ok();
}

Tx::~Tx() {
  if (done_ || !lease_) return;
  // Not bound to the caller's context: the rollback must run even when that
  // context has ended. A session left inside the transaction is closed, not
  // reused.
  (void)lease_->Simple(Context::Background(), "ROLLBACK");
}

}  // namespace wendrel::store::pg
