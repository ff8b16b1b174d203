// For the suites that pin where credentials in jobs may be kept: on the
// PostgreSQL store, every version of every jobs row the store ever wrote,
// so a test can show a secret never reached the table in clear, not even
// for a moment between two writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "centre/store/postgres/test_support.h"

namespace wendrel::rest::testing {

class JobRowsLog {
 public:
  // Starts keeping the rows written to jobs in the database at url from
  // now on.
  explicit JobRowsLog(const std::string& url) : sql_(url) {
    sql_.Run(R"sql(
      CREATE TABLE job_rows (id text, state text, row_text text);
      CREATE FUNCTION keep_job_row() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        INSERT INTO job_rows VALUES (NEW.id, NEW.state, NEW::text);
        RETURN NEW;
      END $$;
      CREATE TRIGGER keep_job_row AFTER INSERT OR UPDATE ON jobs
        FOR EACH ROW EXECUTE FUNCTION keep_job_row();
    )sql");
  }

  // How many row versions were kept.
  std::string versions() { return sql_.Text("SELECT count(*) FROM job_rows"); }
  // How many kept row versions hold needle anywhere in their text (the
  // parameters, the sealed parameters as stored, the message).
  std::string holding(std::string_view needle) {
    return sql_.Text("SELECT count(*) FROM job_rows WHERE strpos(row_text, " + literal(needle) +
                     ") > 0");
  }
  // "sealed_params IS NULL|params" of the job as stored now.
  std::string stored(const std::string& id) {
    return sql_.Text("SELECT sealed_params IS NULL, params::text FROM jobs WHERE id = " +
                     literal(id));
  }
  store::pgtest::Sql& sql() { return sql_; }

 private:
  static std::string literal(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  store::pgtest::Sql sql_;
};

}  // namespace wendrel::rest::testing
