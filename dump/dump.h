// The database dump archive: a plain ustar stream holding manifest.json,
// which says what the dump is and how to restore it, then wendrel.dump, the
// pg_dump custom-format file. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::dump {

// What a dump holds: "recovery" (history tables without rows) or "full".
using Scope = std::string;
inline constexpr std::string_view kRecovery = "recovery";
inline constexpr std::string_view kFull = "full";

// The tables a recovery dump keeps the definitions of but not the rows.
inline constexpr std::string_view recoveryExcludedTables[] = {
    "alarms", "cluster_update_runs", "events", "jobs", "metrics", "runbook_runs", "sessions",
    "spec_history"};

struct Manifest {
  int64_t format = 1;
  std::string wendrelVersion;
  Time takenAt;
  Scope scope;
  std::string postgresVersion;
  int64_t postgresMajor = 0;
  std::string pgDumpVersion;
  std::string keyFingerprint;
  std::string caFingerprint;
  std::vector<std::string> excludedTables;
  std::optional<std::map<std::string, int64_t>> objectCounts;  // null when unknown
  std::vector<std::string> READ_THIS_FIRST;
};
WENDREL_JSON(Manifest, F("format", &R::format), F("wendrelVersion", &R::wendrelVersion),
             F("takenAt", &R::takenAt), F("scope", &R::scope),
             F("postgresVersion", &R::postgresVersion), F("postgresMajor", &R::postgresMajor),
             F("pgDumpVersion", &R::pgDumpVersion),
             F("keyFingerprint", &R::keyFingerprint, OmitEmpty),
             F("caFingerprint", &R::caFingerprint, OmitEmpty),
             F("excludedTables", &R::excludedTables, OmitEmpty),
             F("objectCounts", &R::objectCounts), F("READ_THIS_FIRST", &R::READ_THIS_FIRST))

// The notes of the manifest, from its other members.
std::vector<std::string> ReadThisFirst(const Manifest& m);
// One line saying what the dump is.
std::string Describe(const Manifest& m);
// The table is among m's excluded tables (exact comparison).
bool Excluded(const Manifest& m, std::string_view table);

// Where the archive goes, piece by piece; an error stops the writing.
using Sink = std::function<Status(std::string_view bytes)>;
// Reads up to n bytes into buf; 0 at the end of the data.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// Writes the whole archive: manifest.json (the manifest indented by two
// spaces, no trailing newline), then wendrel.dump copied from dump, exactly
// dumpSize bytes, then the two end blocks. Both entries are mode 0600, owner
// and group 0 with empty names, stamped with takenAt rounded to the second.
Status Write(const Sink& out, const Manifest& m, uint64_t dumpSize, const Source& dump);

// One entry from bytes, and one copied from a reader (exactly size bytes).
Status writeFile(const Sink& out, std::string_view name, std::string_view content, int64_t mtime);
Status writeStream(const Sink& out, std::string_view name, uint64_t size, const Source& in,
                   int64_t mtime);

}  // namespace wendrel::dump
