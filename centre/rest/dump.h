// The pieces of GET /api/v1/backup/database.tar that run outside the
// handler: finding and running pg_dump, asking the server its version, and
// the size text of the audit. Exposed for the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrel::rest {

// Where pg_dump is looked for when the search path has none, in order.
inline const std::vector<std::string> kPgDumpFallbackDirs = {
    "/usr/pgsql-18/bin", "/usr/pgsql-17/bin", "/usr/pgsql-16/bin", "/usr/local/bin"};

// The first pg_dump that exists and is not a folder: each folder of
// searchPath (a PATH-style list) in turn, then each of fallbackDirs. None:
// the operator-facing text saying the client tools are missing.
Result<std::string> findPgDump(std::string_view searchPath,
                               std::span<const std::string> fallbackDirs = kPgDumpFallbackDirs);

// A connection string split for a child: conninfo is every setting but the
// password, in key='value' form; password is that setting, empty when the
// string holds none. Pool settings of the centre's own are left out.
struct splitDSN {
  std::string conninfo;
  std::string password;
};
Result<splitDSN> splitPassword(const std::string& dsn);

// The trimmed standard output of `pgDump --version`; empty on any failure.
std::string toolVersion(const Context& ctx, const std::string& pgDump);

// The arguments pg_dump runs with, the program first.
std::vector<std::string> pgDumpArgs(const std::string& pgDump, const std::string& file,
                                    const std::string& conninfo, std::string_view scope);

struct dumpFile {
  std::string path;
  uint64_t size = 0;
};
// Runs pg_dump into a new 0600 file "wendrel-db-XXXXXX.dump" in tempDir
// (empty: $TMPDIR, else /tmp), the password handed over in the child's
// environment only. The child is killed when ctx ends. On any failure the
// file is gone and the error says what pg_dump wrote to its error stream,
// then ": " and how it ended.
Result<dumpFile> runPgDump(const Context& ctx, const std::string& pgDump, const std::string& dsn,
                           std::string_view scope, const std::string& tempDir);

// The server's "SHOW server_version" over a connection of its own, the
// connect and the query together bounded by 8 s (and by ctx).
Result<std::string> serverVersion(const Context& ctx, const std::string& dsn);

// The leading decimal digits of a version text as a number; 0 without any.
int64_t postgresMajor(std::string_view version);

// "1023 B", "1.0 KiB", "1.5 MiB", ...
std::string byteSize(uint64_t n);

}  // namespace wendrel::rest
