// issue-cert against a real PostgreSQL store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "centre/ca/ca.h"
#include "centre/ca/vault.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"
#include "testing/process.h"
#include "testing/servers.h"
#include "tools/agentsim/command_line.h"

namespace wendrel::agentsim {
namespace {

namespace fs = std::filesystem;
using ::wendrel::testing::RunProcess;

// The child process and the test's own sealer share this key, so both open the store in the same
// way.
constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// The secret key is not an argument: each test hands it to the child through the environment.
std::vector<std::string> IssueCert(const std::string& db, const std::string& out) {
  return {WENDREL_AGENTSIM_BIN, "issue-cert", "--db", db, "--name", "hv7", "--out", out};
}

// Covers both spellings of an option, "--db=value" in one argument and "--name value" in two.
TEST(IssueCert, CommandLine) {
  std::vector<std::string_view> good = {"issue-cert", "--db=postgres://x", "--name", "hv7",
                                        "--out", "/tmp/o"};
  auto cmd = ParseCommandLine(good);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->mode, Mode::IssueCert);
  EXPECT_EQ(cmd->issueCert.db, "postgres://x");
  EXPECT_EQ(cmd->issueCert.name, "hv7");
  EXPECT_EQ(cmd->issueCert.out, "/tmp/o");
  // In turn: no options at all, --out left out, --out without its value, and an unknown option.
  for (std::vector<std::string_view> bad :
       {std::vector<std::string_view>{"issue-cert"},
        std::vector<std::string_view>{"issue-cert", "--db", "x", "--name", "h"},
        std::vector<std::string_view>{"issue-cert", "--db", "x", "--name", "h", "--out"},
        std::vector<std::string_view>{"issue-cert", "--bogus", "x"}}) {
    EXPECT_FALSE(ParseCommandLine(bad));
  }
}

// The key is checked before the store is opened, so the unusable address and directory don't
// matter. Status 2 proves that order, since a failed connection would give 1.
TEST(IssueCert, NeedsTheKey) {
  auto r = RunProcess(IssueCert("postgres://127.0.0.1:1/x", "/nonexistent"),
                      {{"WENDREL_SECRET_KEY", ""}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("WENDREL_SECRET_KEY"), std::string::npos) << r.err;
}

TEST(IssueCert, IssuesFromTheStoredRootOnly) {
  WENDREL_TEST_DATABASE(db);
  // A failed ASSERT leaves the test before its last line, so files of an earlier run may still be
  // here.
  fs::path out = fs::temp_directory_path() / ("agentsim-issue-" + db.name());
  fs::remove_all(out);

  // No root yet: refused, and nothing is created.
  auto none = RunProcess(IssueCert(db.url(), out.string()), {{"WENDREL_SECRET_KEY", kKey}});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no CA root in the store; start the centre once with the key"),
            std::string::npos)
      << none.err;

  // The centre's first start stores a root; issue-cert then signs with it.
  const Context ctx = Context::Background();
  auto sealer = store::NewSealer(kKey);
  ASSERT_TRUE(sealer);
  auto st = store::OpenPostgres(ctx, db.url(), *sealer);
  ASSERT_TRUE(st) << st.error().message();
  ca::StoreVault vault(**st);
  // Unlike the tool, which only loads, this call may create the root. It is kept to compare with
  // the file the tool writes.
  auto root = ca::LoadOrCreate(ctx, vault);
  ASSERT_TRUE(root) << root.error().message();
  (*st)->Close();

  auto r = RunProcess(IssueCert(db.url(), out.string()), {{"WENDREL_SECRET_KEY", kKey}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(r.out.rfind("serial=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" notAfter="), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Z\n")) << r.out;

  std::ifstream caFile(out / "ca.crt");
  std::string caPEM((std::istreambuf_iterator<char>(caFile)), std::istreambuf_iterator<char>());
  // An exact match shows that the tool signed with the stored root and did not make one of its
  // own.
  EXPECT_EQ(caPEM, root->CACertPEM());
  struct stat keyStat {};
  ASSERT_EQ(stat((out / "hv7.key").c_str(), &keyStat), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(keyStat.st_mode & 0777, 0600);
  EXPECT_TRUE(fs::exists(out / "hv7.crt"));
  fs::remove_all(out);
}

}  // namespace
}  // namespace wendrel::agentsim
