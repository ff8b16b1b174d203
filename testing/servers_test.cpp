/*
 * Checks the database fixture end to end: it writes and reads through the new database, lets the
 * object go, then asks the server's own catalog whether the name is gone.
 */
#include "testing/servers.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace wendrel::testing {
namespace {

// The fixture every database test relies on: a fresh database that takes
// writes and is gone afterwards.
TEST(PostgresFixture, FreshDatabaseTakesWritesAndIsDropped) {
  std::string name;
  {
    WENDREL_TEST_DATABASE(db);
    name = db.name();
    PGconn* conn = PQconnectdb(db.url().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // PQexec returns the result of the last statement only, here the SELECT, hence PGRES_TUPLES_OK
    // and 41 + 1 = 42.
    PGresult* r = PQexec(conn, "CREATE TABLE t (v int); INSERT INTO t VALUES (41); SELECT v + 1 FROM t");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "42");
    PQclear(r);
    PQfinish(conn);
  }
  // The variable is set here, since the macro above would have left the test otherwise.
  PGconn* conn = PQconnectdb(ServerURL("WENDREL_TEST_PG")->c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  std::string q = "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'";
  PGresult* r = PQexec(conn, q.c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "0");
  PQclear(r);
  PQfinish(conn);
}

}  // namespace
}  // namespace wendrel::testing
