// Operator access and centre configuration: accounts (with their password
// hash in a column of its own), login sessions keyed by the token's hash,
// and the named text settings. Names match exactly, letter case included.

#include <optional>
#include <string>
#include <vector>

#include "centre/store/nul.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"

namespace wendrel::store {

namespace {

using pg::Statement;
using pg::Text;
using pg::Timestamp;

// An upsert: a second write of the same username replaces the other four columns and does not
// fail. The parameters are positional, so their order must match the list PutUser builds.
const Statement kPutUser{"put_user",
                         "INSERT INTO users (username, password_hash, role, source, updated_at) "
                         "VALUES ($1::text, $2::text, $3::text, $4::text, $5::timestamptz) "
                         "ON CONFLICT (username) DO UPDATE SET "
                         "password_hash = EXCLUDED.password_hash, role = EXCLUDED.role, "
                         "source = EXCLUDED.source, updated_at = EXCLUDED.updated_at"};
// GetUser reads these columns by index, 0 to 3, so reordering them here means changing it too. The
// username is left out because the caller already holds it.
const Statement kGetUser{
    "get_user",
    "SELECT password_hash, role, source, updated_at FROM users WHERE username = $1::text"};
// The password hash is not selected, so a listing cannot carry it. The order is that of the
// column's collation in the database, not byte order.
const Statement kListUsers{"list_users",
                           "SELECT username, role, source, updated_at FROM users "
                           "ORDER BY username"};
const Statement kDeleteUser{"delete_user", "DELETE FROM users WHERE username = $1::text"};
const Statement kCountUsers{"count_users", "SELECT count(*) FROM users"};

// The bootstrap of the first administrator: the table lock makes the check
// and the insert one step against every other writer of accounts (inserts,
// updates and deletes wait for it), while reads go on.
const Statement kLockUsers{"lock_users", "LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"};
// Gives one row with one boolean whether or not the table is empty; CreateFirstUser compares its
// text form with "t".
const Statement kAnyUser{"any_user", "SELECT EXISTS (SELECT 1 FROM users)"};
// Unlike kPutUser this has no ON CONFLICT clause, so a name that already exists would raise an
// error and never overwrite an account.
const Statement kInsertUser{"insert_user",
                            "INSERT INTO users (username, password_hash, role, source, updated_at) "
                            "VALUES ($1::text, $2::text, $3::text, $4::text, $5::timestamptz)"};

// The token hash is the conflict key: storing the same hash again replaces the user, role and
// expiry of that session.
const Statement kPutSession{"put_session",
                            "INSERT INTO sessions (token_hash, username, role, expires_at) "
                            "VALUES ($1::text, $2::text, $3::text, $4::timestamptz) "
                            "ON CONFLICT (token_hash) DO UPDATE SET username = EXCLUDED.username, "
                            "role = EXCLUDED.role, expires_at = EXCLUDED.expires_at"};
const Statement kGetSession{
    "get_session", "SELECT username, role, expires_at FROM sessions WHERE token_hash = $1::text"};
const Statement kDeleteSession{"delete_session",
                               "DELETE FROM sessions WHERE token_hash = $1::text"};
const Statement kDeleteUserSessions{"delete_user_sessions",
                                    "DELETE FROM sessions WHERE username = $1::text"};
// The comparison is strict, so a session that expires exactly at the given time is kept.
const Statement kDeleteExpiredSessions{"delete_expired_sessions",
                                       "DELETE FROM sessions WHERE expires_at < $1::timestamptz"};

const Statement kGetSetting{"get_setting", "SELECT value FROM settings WHERE key = $1::text"};
const Statement kPutSetting{"put_setting",
                            "INSERT INTO settings (key, value) VALUES ($1::text, $2::text) "
                            "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"};

}  // namespace

// --- users --------------------------------------------------------------------

Status Postgres::PutUser(const Context& ctx, const types::User& user) {
  // Runs before any SQL, because PostgreSQL text cannot hold a zero byte; a refused record leaves
  // the stored account as it was.
  WTRY(RefuseNUL(user));
  // The store stamps the update time, whatever the record carries.
  auto r = pool_->Exec(ctx, kPutUser,
                       {Text(user.username), Text(user.PasswordHash), Text(user.role),
                        Text(user.source), Timestamp(now())});
  if (!r) return Fail(std::move(r).error().Wrap("store user"));
  return Ok();
}

// Has three outcomes: an error when the query or the timestamp fails, an empty optional when no
// row matches, and otherwise the full account with its password hash.
Result<std::optional<types::User>> Postgres::GetUser(const Context& ctx,
                                                     const std::string& username) {
  auto rows = pool_->Exec(ctx, kGetUser, {Text(username)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get user"));
  if (rows->size() == 0) return std::optional<types::User>();
  types::User u;
  u.username = username;
  u.PasswordHash = rows->str(0, 0);
  u.role = rows->str(0, 1);
  u.source = rows->str(0, 2);
  // The time arrives as text and is parsed here; one that does not parse fails the whole read, so
  // no account is returned with a made-up time.
  auto updated = pg::ParseTimestamp(rows->text(0, 3));
  if (!updated) return Fail(std::move(updated).error().Wrap("get user"));
  u.updatedAt = *updated;
  return std::optional<types::User>(std::move(u));
}

// All or nothing: one row whose time does not parse fails the call, and the views gathered so far
// are dropped.
Result<std::vector<UserView>> Postgres::ListUserViews(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kListUsers, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list users"));
  std::vector<UserView> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    UserView v{.username = rows->str(i, 0), .role = rows->str(i, 1), .source = rows->str(i, 2)};
    auto updated = pg::ParseTimestamp(rows->text(i, 3));
    if (!updated) return Fail(std::move(updated).error().Wrap("scan user"));
    v.updatedAt = *updated;
    out.push_back(std::move(v));
  }
  return out;
}

// The number of rows removed is not looked at, so deleting a name that does not exist also
// succeeds.
Status Postgres::DeleteUser(const Context& ctx, const std::string& username) {
  if (auto r = pool_->Exec(ctx, kDeleteUser, {Text(username)}); !r)
    return Fail(std::move(r).error().Wrap("delete user"));
  return Ok();
}

Result<int64_t> Postgres::CountUsers(const Context& ctx) {
  auto rows = pool_->Exec(ctx, kCountUsers, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("count users"));
  // count(*) always yields one row, even for an empty table (the value is then 0). This guards the
  // read of row 0 below.
  if (rows->size() != 1) return Fail("count users: no row returned");
  auto n = pg::ParseInt(rows->text(0, 0));
  if (!n) return Fail(std::move(n).error().Wrap("count users"));
  return *n;
}

// Returns true only when this call created the account, and false when one already existed. With
// two callers on an empty table, the first takes the lock, inserts and commits; the second waits
// at the lock, then finds that row and returns false.
Result<bool> Postgres::CreateFirstUser(const Context& ctx, const types::User& user) {
  WTRY(RefuseNUL(user));
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(std::move(tx).error().Wrap("create first user"));
  // Must come before the check. If the check ran first, two callers could both see an empty table
  // and both go on to insert. The lock is held until the transaction ends.
  if (auto r = tx->Exec(ctx, kLockUsers, {}); !r)
    return Fail(std::move(r).error().Wrap("create first user"));
  auto any = tx->Exec(ctx, kAnyUser, {});
  if (!any) return Fail(std::move(any).error().Wrap("create first user"));
  // An existing account is a normal answer and not an error. Returning without Commit leaves
  // nothing changed and gives up the lock.
  if (any->size() == 1 && any->text(0, 0) == "t") return false;  // rolled back
  // Stamped from the store's clock as in PutUser; the update time in the record is ignored.
  if (auto r = tx->Exec(ctx, kInsertUser,
                        {Text(user.username), Text(user.PasswordHash), Text(user.role),
                         Text(user.source), Timestamp(now())});
      !r)
    return Fail(std::move(r).error().Wrap("create first user"));
  // Success is reported only after the commit, since until then the insert can still be lost.
  if (auto c = tx->Commit(ctx); !c) return Fail(std::move(c).error().Wrap("create first user"));
  return true;
}

// --- sessions -----------------------------------------------------------------

Status Postgres::PutSession(const Context& ctx, const Session& session) {
  // The expiry is stored as the caller set it; the store's clock plays no part here, unlike in
  // PutUser.
  if (auto r = pool_->Exec(ctx, kPutSession,
                           {Text(session.tokenHash), Text(session.username), Text(session.role),
                            Timestamp(session.expires)});
      !r)
    return Fail(std::move(r).error().Wrap("store session"));
  return Ok();
}

// The expiry is returned but not compared with the clock, so a session past its time is still
// found until a delete removes its row. An unknown hash gives an empty optional.
Result<std::optional<Session>> Postgres::GetSession(const Context& ctx,
                                                    const std::string& tokenHash) {
  auto rows = pool_->Exec(ctx, kGetSession, {Text(tokenHash)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get session"));
  if (rows->size() == 0) return std::optional<Session>();
  Session s{.tokenHash = tokenHash, .username = rows->str(0, 0), .role = rows->str(0, 1)};
  auto expires = pg::ParseTimestamp(rows->text(0, 2));
  if (!expires) return Fail(std::move(expires).error().Wrap("get session"));
  s.expires = *expires;
  return std::optional<Session>(std::move(s));
}

// Succeeds for an unknown hash too, so ending the same session twice is harmless.
Status Postgres::DeleteSession(const Context& ctx, const std::string& tokenHash) {
  if (auto r = pool_->Exec(ctx, kDeleteSession, {Text(tokenHash)}); !r)
    return Fail(std::move(r).error().Wrap("delete session"));
  return Ok();
}

// Goes by username and not by token, so it ends all of that user's sessions at once; having none
// is also a success.
Status Postgres::DeleteSessionsForUser(const Context& ctx, const std::string& username) {
  if (auto r = pool_->Exec(ctx, kDeleteUserSessions, {Text(username)}); !r)
    return Fail(std::move(r).error().Wrap("delete user sessions"));
  return Ok();
}

// The cutoff comes from the caller and not from the store's clock, so the caller decides how long
// expired rows stay.
Status Postgres::DeleteExpiredSessions(const Context& ctx, Time before) {
  if (auto r = pool_->Exec(ctx, kDeleteExpiredSessions, {Timestamp(before)}); !r)
    return Fail(std::move(r).error().Wrap("delete expired sessions"));
  return Ok();
}

// --- settings -----------------------------------------------------------------

Result<std::string> Postgres::GetSetting(const Context& ctx, const std::string& key) {
  auto rows = pool_->Exec(ctx, kGetSetting, {Text(key)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get setting"));
  // An absent setting reads as the empty string, so callers cannot tell it from one stored with an
  // empty value.
  if (rows->size() == 0) return std::string();
  return rows->str(0, 0);
}

Status Postgres::PutSetting(const Context& ctx, const std::string& key, const std::string& value) {
  // Both key and value are checked before the write, so a refusal leaves the old value in place.
  WTRY(RefuseNULInSetting(key, value));
  if (auto r = pool_->Exec(ctx, kPutSetting, {Text(key), Text(value)}); !r)
    return Fail(std::move(r).error().Wrap("store setting"));
  return Ok();
}

}  // namespace wendrel::store
