// The database dump route on both stores: the refusals, pg_dump's failures
// through fakes, the password kept off the command line, and on PostgreSQL
// real dumps that pg_restore lists.
#include "centre/rest/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/download.h"
#include "centre/rest/rest_testing.h"
#include "dump/dump.h"
#include "escrow/escrow.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

using ::wendrel::testing::TempDir;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// One entry of a tar stream.
struct tarEntry {
  std::string name;
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  std::string owner, group;
  int64_t mtime = 0;
  std::string content;
};

uint64_t octal(std::string_view field) {
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The entries of a tar with the layout the route writes; empty when the
// stream does not end in two zero blocks after its entries.
std::vector<tarEntry> readTar(const std::string& tar) {
  std::vector<tarEntry> out;
  size_t at = 0;
  while (at + 512 <= tar.size()) {
    std::string_view h(tar.data() + at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      if (at + 1024 != tar.size()) return {};
      return out;
    }
    tarEntry e;
    e.name = std::string(h.substr(0, 100).substr(0, h.substr(0, 100).find('\0')));
    e.mode = static_cast<unsigned>(octal(h.substr(100, 8)));
    e.uid = static_cast<unsigned>(octal(h.substr(108, 8)));
    e.gid = static_cast<unsigned>(octal(h.substr(116, 8)));
    const uint64_t size = octal(h.substr(124, 12));
    e.mtime = static_cast<int64_t>(octal(h.substr(136, 12)));
    e.owner = std::string(h.substr(265, 32).substr(0, h.substr(265, 32).find('\0')));
    e.group = std::string(h.substr(297, 32).substr(0, h.substr(297, 32).find('\0')));
    at += 512;
    if (at + size > tar.size()) return {};
    e.content = tar.substr(at, size);
    at += (size + 511) / 512 * 512;
    out.push_back(std::move(e));
  }
  return {};
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files in a folder.
std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// A fake pg_dump: answers --version, and otherwise runs body with $out set
// to the file named by --file=.
std::filesystem::path fakePgDump(const TempDir& dir, std::string_view body) {
  const auto p = dir.write("bin/pg_dump", "#!/bin/sh\n"
                                          "if [ \"$1\" = --version ]; then echo ' pg_dump (PostgreSQL) 99.1 '; exit 0; fi\n"
                                          "for a in \"$@\"; do case \"$a\" in --file=*) out=\"${a#--file=}\";; esac; done\n" +
                                              std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

template <class Factory>
class RestDatabaseBackup : public testing::StoreServerTest<Factory> {
 protected:
  // A second a request, so that the audit records sort in request order.
  RestDatabaseBackup() : testing::StoreServerTest<Factory>({.step = std::chrono::seconds(1)}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    this->srv_->dumpTools.tempDir = spool_.path();
  }
  // The server looks for pg_dump only in the fake's folder.
  void useFake(std::string_view body) {
    fakePgDump(tools_, body);
    this->srv_->dumpTools.searchPath = (tools_.path() / "bin").string();
    this->srv_->dumpTools.fallbackDirs.clear();
  }
  std::vector<types::Job> audits() { return this->jobsOfKind("BackupDatabase"); }

  TempDir spool_{"dump-spool"};
  TempDir tools_{"dump-tools"};
};
TYPED_TEST_SUITE(RestDatabaseBackup, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestDatabaseBackup, RefusalsComeBeforeAnyDump) {
  // The in-memory centre has nothing to dump, whatever else is missing.
  this->srv_->dumpTools.searchPath = (this->tools_.path() / "none").string();
  this->srv_->dumpTools.fallbackDirs.clear();
  auto memory = this->call("GET", "/api/v1/backup/database.tar");
  EXPECT_EQ(memory.code(), 409);
  EXPECT_EQ(memory.body(), testing::ErrorBody("this centre is running on the in-memory store, so "
                                              "there is no database to dump. Start it with -db "
                                              "pointing at PostgreSQL."));

  this->srv_->SetDatabaseDSN("host=127.0.0.1 dbname=wendrel");
  auto missing = this->call("GET", "/api/v1/backup/database.tar?scope=full");
  EXPECT_EQ(missing.code(), 409);
  EXPECT_THAT(missing.body(),
              StartsWith("{\"error\":\"the database is reachable, but pg_dump is not installed on "
                         "the machine running this centre"));
  EXPECT_THAT(this->audits(), IsEmpty());
}

TYPED_TEST(RestDatabaseBackup, AFailedDumpAnswers500AndLeavesNoFile) {
  this->srv_->SetDatabaseDSN("host=127.0.0.1 dbname=wendrel");
  struct failing {
    std::string name, body, logged;
  };
  const failing cases[] = {
      {"empty file", ": > \"$out\"; exit 0", "pg_dump produced an empty file"},
      {"exit 1", "echo 'pg_dump: error: connection refused ' >&2; echo partial > \"$out\"; exit 1",
       "pg_dump: error: connection refused: exit status 1"},
      {"silent exit 3", "exit 3", "exit status 3"},
      {"killed", "kill -9 $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    this->useFake(c.body);
    auto rec = this->call("GET", "/api/v1/backup/database.tar");
    EXPECT_EQ(rec.code(), 500) << c.name;
    EXPECT_EQ(rec.body(), testing::ErrorBody("internal error")) << c.name;
    EXPECT_THAT(this->log_.matching({"rest pg_dump failed", c.logged}), Not(IsEmpty())) << c.name;
    EXPECT_THAT(filesIn(this->spool_.path()), IsEmpty()) << c.name;
  }
  EXPECT_THAT(this->audits(), IsEmpty());
}

TYPED_TEST(RestDatabaseBackup, ThePasswordReachesPgDumpOnlyThroughItsEnvironment) {
  this->srv_->SetSecretKey(std::string(kKey));
  // The fake writes down its arguments and the password it was handed.
  this->useFake("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
                "printf '%s' \"$PGPASSWORD\" > \"$(dirname \"$0\")/password\"\n"
                "printf '%s' \"$WENDREL_SECRET_KEY\" > \"$(dirname \"$0\")/key\"\n"
                "printf 'PGDMP fake dump' > \"$out\"");
  const auto bin = this->tools_.path() / "bin";
  // The centre's own key stays with the centre.
  ::setenv("WENDREL_SECRET_KEY", std::string(kKey).c_str(), 1);
  for (const std::string& dsn :
       {std::string("host=127.0.0.1 port=1 user=wendrel password='s3cret pw' dbname=wendrel"),
        std::string("postgresql://wendrel:s3cret%20pw@127.0.0.1:1/wendrel?sslmode=disable&pool_max_conns=4")}) {
    this->srv_->SetDatabaseDSN(dsn);
    auto rec = this->call("GET", "/api/v1/backup/database.tar");
    ASSERT_EQ(rec.code(), 200) << dsn << ": " << rec.body();
    const std::string argv = readFile(bin / "argv");
    EXPECT_THAT(argv, Not(HasSubstr("s3cret"))) << dsn;
    EXPECT_THAT(argv, HasSubstr("--dbname=")) << dsn;
    EXPECT_THAT(argv, Not(HasSubstr("pool_max_conns"))) << dsn;
    EXPECT_EQ(readFile(bin / "password"), "s3cret pw") << dsn;
    EXPECT_EQ(readFile(bin / "key"), "") << dsn;
    // The arguments in their order: the recovery dump leaves eight
    // tables' rows out.
    std::vector<std::string> lines;
    std::stringstream in(argv);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_THAT(lines, SizeIs(13));
    EXPECT_EQ(lines[0], "--format=custom");
    EXPECT_EQ(lines[1], "--no-owner");
    EXPECT_EQ(lines[2], "--no-privileges");
    EXPECT_THAT(lines[3], StartsWith("--file=" + this->spool_.path().string() + "/wendrel-db-"));
    EXPECT_THAT(lines[4], StartsWith("--dbname="));
    EXPECT_EQ(lines[5], "--exclude-table-data=alarms");
    EXPECT_EQ(lines[12], "--exclude-table-data=spec_history");
    EXPECT_THAT(filesIn(this->spool_.path()), IsEmpty()) << "the dump file outlived the request";
  }
  ::unsetenv("WENDREL_SECRET_KEY");

  // The archive: the manifest, then the dump, as the route streamed them.
  auto rec = this->call("GET", "/api/v1/backup/database.tar");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/x-tar");
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store");
  auto entries = readTar(rec.body());
  ASSERT_THAT(entries, SizeIs(2));
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "wendrel.dump");
  EXPECT_EQ(entries[1].content, "PGDMP fake dump");
  for (const auto& e : entries) {
    EXPECT_EQ(e.mode, 0600u);
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, 0u);
    EXPECT_EQ(e.owner, "");
    EXPECT_EQ(e.group, "");
  }
  auto m = json::Parse<dump::Manifest>(entries[0].content);
  ASSERT_TRUE(m.has_value()) << entries[0].content;
  EXPECT_EQ(m->scope, "recovery");
  EXPECT_EQ(m->pgDumpVersion, "pg_dump (PostgreSQL) 99.1");
  // Port 1 answers nobody: the version is best effort.
  EXPECT_EQ(m->postgresVersion, "");
  EXPECT_EQ(m->postgresMajor, 0);
  EXPECT_EQ(m->keyFingerprint, "8730e58abb5b9f7a");
  EXPECT_THAT(m->excludedTables, ElementsAreArray(dump::recoveryExcludedTables));
  ASSERT_TRUE(m->objectCounts.has_value());
  EXPECT_THAT(*m->objectCounts, SizeIs(9));
  EXPECT_EQ(entries[0].mtime, (m->takenAt.UnixNano() + 500'000'000) / 1'000'000'000);
  EXPECT_EQ(rec.headers().get("Content-Disposition"),
            "attachment; filename=\"wendrel-db-" + fileStamp(m->takenAt) + "-recovery.tar\"");

  auto audited = this->audits();
  ASSERT_FALSE(audited.empty());
  EXPECT_EQ(audited[0].hostName, "centre");
  EXPECT_EQ(audited[0].message,
            "exported a recovery database backup (15 B, PostgreSQL ); it carries the credential "
            "vault and the CA root SEALED with WENDREL_SECRET_KEY, so it must be stored apart from "
            "the key escrow");
  EXPECT_EQ(audited[0].params,
            (types::JobParams{{"file", "wendrel-db-" + fileStamp(m->takenAt) + "-recovery.tar"},
                              {"scope", "recovery"},
                              {"keyFingerprint", "8730e58abb5b9f7a"},
                              {"excluded", "8"}}));
}

TYPED_TEST(RestDatabaseBackup, ScopeIsFullOnlyWhenSaidExactly) {
  this->useFake("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"; printf x > \"$out\"");
  this->srv_->SetDatabaseDSN("host=127.0.0.1 port=1 dbname=wendrel");
  for (const auto& [query, scope] : {std::pair{"", "recovery"}, std::pair{"?scope=FULL", "recovery"},
                                     std::pair{"?scope=full", "full"}, std::pair{"?scope=x", "recovery"}}) {
    auto rec = this->call("GET", std::string("/api/v1/backup/database.tar") + query);
    ASSERT_EQ(rec.code(), 200) << query;
    auto entries = readTar(rec.body());
    ASSERT_THAT(entries, SizeIs(2)) << query;
    auto m = json::Parse<dump::Manifest>(entries[0].content);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->scope, scope) << query;
    const bool full = std::string_view(scope) == "full";
    EXPECT_EQ(entries[0].content.find("excludedTables") == std::string::npos, full) << query;
    EXPECT_EQ(readFile(this->tools_.path() / "bin/argv").find("--exclude-table-data") ==
                  std::string::npos,
              full)
        << query;
    // No key: no fingerprint, and an empty audit parameter.
    EXPECT_EQ(m->keyFingerprint, "");
    EXPECT_EQ(this->audits()[0].params["keyFingerprint"], "");
    EXPECT_EQ(this->audits()[0].params["excluded"], full ? "0" : "8");
  }
}

TYPED_TEST(RestDatabaseBackup, RealDumpsRestoreList) {
  if constexpr (!TestFixture::kPostgres) {
    GTEST_SKIP() << "pg_dump needs the PostgreSQL store";
  } else {
    auto pgDump = findPgDump(std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!pgDump) GTEST_SKIP() << "pg_dump is not installed";
    this->srv_->SetDatabaseDSN(this->factory_.db.url());
    this->srv_->SetSecretKey(std::string(kKey));
    // A job row, so that a full dump has data in jobs to list.
    ASSERT_TRUE(this->S().EnqueueJob(Context(), {.hostName = "h1", .kind = "Resync"}).has_value());
    for (const std::string scope : {"recovery", "full"}) {
      auto rec = this->call("GET", "/api/v1/backup/database.tar?scope=" + scope);
      ASSERT_EQ(rec.code(), 200) << rec.body();
      auto entries = readTar(rec.body());
      ASSERT_THAT(entries, SizeIs(2));
      auto m = json::Parse<dump::Manifest>(entries[0].content);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->postgresMajor, postgresMajor(m->postgresVersion));
      EXPECT_GE(m->postgresMajor, 15);
      EXPECT_THAT(m->pgDumpVersion, StartsWith("pg_dump (PostgreSQL) "));
      EXPECT_EQ(m->keyFingerprint, escrow::KeyFingerprint(kKey).value());
      ASSERT_TRUE(m->objectCounts.has_value());
      EXPECT_THAT(m->READ_THIS_FIRST[4], StartsWith("Taken from PostgreSQL " + m->postgresVersion));

      const auto file = this->spool_.write("restore.dump", entries[1].content);
      // pg_restore sits beside the pg_dump the route ran.
      const std::string pgRestore =
          std::filesystem::path(*pgDump).replace_filename("pg_restore").string();
      auto listed = ::wendrel::testing::RunProcess({pgRestore, "-l", file.string()});
      ASSERT_EQ(listed.exitCode, 0) << listed.err;
      EXPECT_THAT(listed.out, HasSubstr("TABLE public jobs"));
      EXPECT_EQ(listed.out.find("TABLE DATA public jobs") != std::string::npos, scope == "full")
          << scope;
      std::filesystem::remove(file);
    }
    EXPECT_THAT(filesIn(this->spool_.path()), IsEmpty());
  }
}

TEST(RestDatabaseBackup, Parts) {
  EXPECT_EQ(byteSize(0), "0 B");
  EXPECT_EQ(byteSize(1023), "1023 B");
  EXPECT_EQ(byteSize(1024), "1.0 KiB");
  EXPECT_EQ(byteSize(1536), "1.5 KiB");
  EXPECT_EQ(byteSize(1048576), "1.0 MiB");
  EXPECT_EQ(byteSize(uint64_t{5} << 40), "5.0 TiB");

  EXPECT_EQ(postgresMajor("16.4 (Debian 16.4-1.pgdg120+1)"), 16);
  EXPECT_EQ(postgresMajor("15.18"), 15);
  EXPECT_EQ(postgresMajor("abc"), 0);
  EXPECT_EQ(postgresMajor(""), 0);

  auto uri = splitPassword("postgres://u:p%40ss@db:5433/wendrel?sslmode=require&pool_min_conns=1");
  ASSERT_TRUE(uri.has_value()) << uri.error().message();
  EXPECT_EQ(uri->password, "p@ss");
  EXPECT_THAT(uri->conninfo, Not(HasSubstr("p@ss")));
  EXPECT_THAT(uri->conninfo, Not(HasSubstr("pool_")));
  for (const char* setting : {"user='u'", "host='db'", "port='5433'", "dbname='wendrel'", "sslmode='require'"}) {
    EXPECT_THAT(uri->conninfo, HasSubstr(setting));
  }
  // Quotes and backslashes inside values survive the rebuilding.
  auto quoted = splitPassword("host=db user='o\\'k\\\\' password='p w\\'' dbname=wendrel");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message();
  EXPECT_EQ(quoted->password, "p w'");
  EXPECT_THAT(quoted->conninfo, HasSubstr("user='o\\'k\\\\'"));
  auto again = splitPassword(quoted->conninfo + " password='x'");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->conninfo, quoted->conninfo);
  EXPECT_FALSE(splitPassword("host='db").has_value());
  EXPECT_EQ(splitPassword("host=db dbname=x")->password, "");
}

TEST(RestDatabaseBackup, FindPgDumpSearchesThePathThenTheFallbacks) {
  TempDir dir("find-pg-dump");
  const auto a = dir.path() / "a", b = dir.path() / "b", fallback = dir.path() / "fallback";
  std::filesystem::create_directories(a / "pg_dump");  // a folder does not count
  fakePgDump(dir, "exit 0");                            // bin/pg_dump
  dir.write("fallback/pg_dump", "");
  const std::vector<std::string> fallbacks = {(dir.path() / "nowhere").string(), fallback.string()};
  const std::string bin = (dir.path() / "bin").string();

  EXPECT_EQ(findPgDump(a.string() + ":" + bin, fallbacks).value_or(""), bin + "/pg_dump");
  EXPECT_EQ(findPgDump(a.string() + ":" + b.string(), fallbacks).value_or(""),
            fallback.string() + "/pg_dump");
  auto none = findPgDump(a.string(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(),
              StartsWith("the database is reachable, but pg_dump is not installed"));
}

}  // namespace
}  // namespace wendrel::rest
