/*
 * Finds test servers through environment variables and manages a throwaway PostgreSQL database on
 * one of them. Create makes the database over a short-lived connection and derives its URL; a
 * non-empty name_ then tells the destructor that there is something to drop.
 */
#include "testing/servers.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "base/id.h"

namespace wendrel::testing {

std::optional<std::string> ServerURL(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool InCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string(v) == "true";
}

namespace {

// Runs one statement on the server's maintenance database.
std::string Exec(const std::string& url, const std::string& sql) {
  // PQfinish has to run even when connecting failed, which the deleter ensures on each return.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return PQresultErrorMessage(res.get());
  return "";
}

// The server URL with its database replaced.
std::string WithDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  // The search starts behind "://" so that its slashes are not taken for the path. With db b, both
  // "host/a?x=1" and "host?x=1" become "host/b?x=1".
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string base = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
  std::string rest = query == std::string::npos ? "" : url.substr(query);
  return base + "/" + db + rest;
}

}  // namespace

std::string TestDatabase::Create(const std::string& serverURL) {
  auto id = NewID();
  if (!id) return id.error().message();
  serverURL_ = serverURL;
  // 13 characters of prefix plus at most 16 of the id stay well under PostgreSQL's 63-byte limit
  // for names.
  name_ = "wendrel_test_" + id->substr(0, 16);
  if (auto err = Exec(serverURL_, "CREATE DATABASE " + name_); !err.empty()) {
    name_.clear();
    return err;
  }
  url_ = WithDatabase(serverURL_, name_);
  return "";
}

TestDatabase::~TestDatabase() {
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  if (!name_.empty()) Exec(serverURL_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

}  // namespace wendrel::testing
