// Access to the real servers scripts/test starts for the tests.
#pragma once

#include <optional>
#include <string>

namespace wendrel::testing {

// The value of a server variable such as WENDREL_TEST_PG, or nullopt when it
// is unset or empty.
std::optional<std::string> ServerURL(const char* variable);

// True under CI=true, where a missing server is a failure, not a skip.
bool InCI();

// A fresh, empty PostgreSQL database made on the server WENDREL_TEST_PG names
// and dropped again when this object goes. Use WENDREL_TEST_DATABASE(db) in a
// test body to get one or skip (fail under CI).
class TestDatabase {
 public:
  TestDatabase() = default;
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Creates the database; an empty return means success, else the reason.
  std::string Create(const std::string& serverURL);
  // Connection URL of the new database.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  std::string serverURL_;
  std::string name_;
  std::string url_;
};

}  // namespace wendrel::testing

// Declares `db`, a TestDatabase, or skips the test when no PostgreSQL server is
// configured (and fails it under CI=true).
#define WENDREL_TEST_DATABASE(db)                                                 \
  ::wendrel::testing::TestDatabase db;                                            \
  do {                                                                            \
    auto wendrel_pg_url_ = ::wendrel::testing::ServerURL("WENDREL_TEST_PG");      \
    if (!wendrel_pg_url_) {                                                       \
      if (::wendrel::testing::InCI()) FAIL() << "WENDREL_TEST_PG is not set under CI"; \
      GTEST_SKIP() << "WENDREL_TEST_PG is not set";                               \
    }                                                                             \
    auto wendrel_pg_err_ = db.Create(*wendrel_pg_url_);                           \
    ASSERT_EQ(wendrel_pg_err_, "") << "create test database";                     \
  } while (0)

// Declares `var`, the address of the server the variable name names (such
// as WENDREL_TEST_VCSIM), or skips the test without one (fails it under
// CI=true).
#define WENDREL_REQUIRE_SERVER(var, name)                                        \
  auto var##_opt_ = ::wendrel::testing::ServerURL(name);                        \
  if (!var##_opt_) {                                                            \
    if (::wendrel::testing::InCI()) FAIL() << name << " is not set under CI";   \
    GTEST_SKIP() << name << " is not set";                                      \
  }                                                                             \
  const std::string var = *var##_opt_
