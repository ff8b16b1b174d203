// PostgresLibrary: accounts, sessions and settings (see library_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using pgtest::Must;

// The expected order is asked of the server itself, so the test holds under whichever collation
// the database uses.
TEST(PostgresLibrary, UserListFollowsTheDatabaseCollation) {
  WENDREL_KEYED_STORE(f);
  for (const char* name : {"Zed", "amy", "bob", "Alice"})
    Must(f.store->PutUser(f.ctx, types::User{.username = name, .role = "operator"}));
  // Byte order would give Alice,Zed,amy,bob; the server's collation decides.
  const std::string want = f.sql.Text(
      "SELECT string_agg(n, ',' ORDER BY n) FROM (VALUES ('Zed'), ('amy'), ('bob'), ('Alice')) "
      "AS v(n)");
  // Joined with commas as string_agg does, so the two orders compare as plain strings.
  std::string got;
  for (const auto& v : Must(f.store->ListUserViews(f.ctx)))
    got += (got.empty() ? "" : ",") + v.username;
  EXPECT_EQ(got, want);
}

TEST(PostgresLibrary, UserHashKeptInItsColumnAndUpdateTimeStamped) {
  WENDREL_KEYED_STORE(f);
  // The second argument is in nanoseconds: 5000 is five microseconds, the .000005 below, and a
  // timestamptz keeps no finer unit than the microsecond.
  const Time now = Time::FromUnix(1709251200, 5000);
  f.store->SetClock([now] { return now; });
  // The record carries its own time, 1000 seconds after the epoch, which must not reach the table.
  Must(f.store->PutUser(f.ctx, types::User{"dave", "$2b$10$hash", "admin", "local",
                                           Time::FromUnix(1000)}));
  // The times are compared inside SQL and read as "t", so the session's time zone cannot change
  // the text.
  EXPECT_EQ(f.sql.Text("SELECT password_hash, role, source, updated_at = "
                       "'2024-03-01T00:00:00.000005Z' FROM users"),
            "$2b$10$hash|admin|local|t");
  const auto views = Must(f.store->ListUserViews(f.ctx));
  ASSERT_EQ(views.size(), 1u);
  // The whole encoding is compared, so a password hash appearing in the view would fail the test.
  EXPECT_EQ(json::Encode(views[0]),
            R"({"username":"dave","role":"admin","source":"local",)"
            R"("updatedAt":"2024-03-01T00:00:00.000005Z"})");

  // The first-user bootstrap stamps the same way, and only into an empty
  // table.
  Must(f.store->DeleteUser(f.ctx, "dave"));
  EXPECT_TRUE(Must(f.store->CreateFirstUser(
      f.ctx, types::User{"root", "$2b$10$root", "admin", "local", Time::FromUnix(1)})));
  // A second attempt is answered with false, not with an error, and the query below shows that
  // root is still the only row.
  EXPECT_FALSE(Must(f.store->CreateFirstUser(f.ctx, types::User{.username = "second"})));
  EXPECT_EQ(f.sql.Text("SELECT username, password_hash, updated_at = "
                       "'2024-03-01T00:00:00.000005Z' FROM users"),
            "root|$2b$10$root|t");
}

TEST(PostgresLibrary, UserSessionsAndSettingsNamesAreBoundNeverSpliced) {
  WENDREL_KEYED_STORE(f);
  // Holds both kinds of quote, a semicolon and a comment marker, so splicing it into a statement
  // would break or change that statement.
  const std::string odd = "o'hara\"; DROP TABLE users; --";
  Must(f.store->PutUser(f.ctx, types::User{.username = odd, .role = "operator"}));
  Must(f.store->PutSession(f.ctx, Session{odd, odd, "operator", Time::FromUnix(2000000000)}));
  Must(f.store->PutSetting(f.ctx, odd, odd));
  EXPECT_TRUE(Must(f.store->GetUser(f.ctx, odd)).has_value());
  // value_or turns a missing session into one with an empty username, which fails the comparison
  // without dereferencing an empty optional.
  EXPECT_EQ(Must(f.store->GetSession(f.ctx, odd)).value_or(Session{}).username, odd);
  EXPECT_EQ(Must(f.store->GetSetting(f.ctx, odd)), odd);
  Must(f.store->DeleteSessionsForUser(f.ctx, odd));
  Must(f.store->DeleteUser(f.ctx, odd));
  // Counts are never negative, so a sum of 0 shows both tables empty; the query also fails if the
  // users table is gone.
  EXPECT_EQ(f.sql.Text("SELECT (SELECT count(*) FROM users) + (SELECT count(*) FROM sessions)"),
            "0");
}

}  // namespace
}  // namespace wendrel::store
