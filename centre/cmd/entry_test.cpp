// The process entry, run as the real executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/process.h"
#include "testing/servers.h"

namespace wendrel::cmd {
namespace {

using ::wendrel::testing::CanConnect;
using ::wendrel::testing::Child;
using ::wendrel::testing::FreePort;
using ::wendrel::testing::RunProcess;

const std::map<std::string, std::string> kNoKey = {{"WENDREL_SECRET_KEY", ""}};

std::vector<std::string> Centre(std::vector<std::string> args) {
  args.insert(args.begin(), WENDREL_CENTRE_BIN);
  return args;
}

TEST(Entry, BadFlagPrintsUsageAndExits2) {
  auto r = RunProcess(Centre({"-nosuch"}), kNoKey);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("flag provided but not defined: -nosuch"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-seed-vnic-gateway"), std::string::npos);
  EXPECT_EQ(RunProcess(Centre({"-h"}), kNoKey).exitCode, 0);
  EXPECT_EQ(RunProcess(Centre({"-help"}), kNoKey).exitCode, 0);
}

TEST(Entry, NoKeyWithTLSEndsAfterSeeding) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-tls", "false"}}) {
    auto r = RunProcess(Centre(args), kNoKey);
    EXPECT_EQ(r.exitCode, 1);
    auto store = r.out.find("msg=\"using in-memory store\"");
    auto seeded = r.out.find("msg=\"seeded demo desired state\" host=host01 uid=");
    auto fatal = r.out.find("level=ERROR msg=\"mutual TLS is on by default but requires");
    ASSERT_NE(store, std::string::npos) << r.out;
    ASSERT_NE(seeded, std::string::npos) << r.out;
    ASSERT_NE(fatal, std::string::npos) << r.out;
    EXPECT_LT(store, seeded);
    EXPECT_LT(seeded, fatal);
    EXPECT_NE(r.out.find("generation=1\n"), std::string::npos) << r.out;
  }
  auto rest = RunProcess(Centre({"-tls=false", "-rest-tls"}), kNoKey);
  EXPECT_EQ(rest.exitCode, 1);
  EXPECT_NE(rest.out.find("msg=\"-rest-tls requires WENDREL_SECRET_KEY"), std::string::npos)
      << rest.out;
}

TEST(Entry, InsecureChannelListens) {
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Child c(Centre({"-tls=false", "-listen", addr, "-rest-listen=", "-seed-host="}), kNoKey);
  ASSERT_TRUE(c.WaitForOutput("msg=\"centre listening\"")) << c.Output();
  std::string out = c.Output();
  auto warn = out.find("level=WARN msg=\"agent channel is INSECURE (-tls=false)");
  auto listening = out.find("msg=\"centre listening\" addr=" + addr +
                            " versionTag=wendrel-version:1.0.1;");
  ASSERT_NE(warn, std::string::npos) << out;
  ASSERT_NE(listening, std::string::npos) << out;
  EXPECT_LT(warn, listening);
  EXPECT_EQ(out.find("seeded"), std::string::npos) << out;
  EXPECT_TRUE(CanConnect(port));
}

TEST(Entry, BusyPortEndsWithListenFailed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto r = RunProcess(Centre({"-tls=false", "-listen", addr, "-rest-listen="}), kNoKey);
  close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=\"listen failed\" addr=" + addr +
                       " err=\"listen tcp " + addr + ": bind: address already in use\""),
            std::string::npos)
      << r.out;
}

TEST(Entry, PostgresStoreWithoutKeyWarnsThenKeepsGenerationAcrossStarts) {
  WENDREL_TEST_DATABASE(db);
  for (int start = 0; start < 2; ++start) {
    int port = FreePort();
    Child c(Centre({"-db", db.url(), "-tls=false", "-rest-listen=", "-listen",
                    "127.0.0.1:" + std::to_string(port)}),
            kNoKey);
    ASSERT_TRUE(c.WaitForOutput("msg=\"centre listening\"")) << c.Output();
    std::string out = c.Output();
    auto warn = out.find("level=WARN msg=\"no WENDREL_SECRET_KEY set; the secrets API will be "
                         "unavailable\"");
    auto opened = out.find("msg=\"using postgres store\"");
    ASSERT_NE(warn, std::string::npos) << out;
    ASSERT_NE(opened, std::string::npos) << out;
    EXPECT_LT(warn, opened);
    // The demo spec is written again at the second start without a new generation.
    EXPECT_NE(out.find("host=host01 uid="), std::string::npos) << out;
    EXPECT_NE(out.find(" generation=1\n"), std::string::npos) << out;
  }
}

TEST(Entry, BadKeysAndConnectionStringsEndTheStart) {
  auto shortKey = RunProcess(Centre({"-tls=false", "-rest-listen="}),
                             {{"WENDREL_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  EXPECT_EQ(shortKey.exitCode, 1);
  EXPECT_NE(shortKey.out.find("msg=\"invalid WENDREL_SECRET_KEY\" err=\"secret key must be 32 "
                              "bytes (got 16)\""),
            std::string::npos)
      << shortKey.out;

  auto badDSN = RunProcess(
      Centre({"-db", "postgres://app:pa%zzss@127.0.0.1/x", "-tls=false", "-rest-listen="}), kNoKey);
  EXPECT_EQ(badDSN.exitCode, 1);
  EXPECT_NE(badDSN.out.find("msg=\"open postgres failed\""), std::string::npos) << badDSN.out;
  EXPECT_NE(badDSN.out.find("(postgres://... user app with a password, host 127.0.0.1, database x)"),
            std::string::npos)
      << badDSN.out;
  EXPECT_EQ(badDSN.out.find("zzss"), std::string::npos) << badDSN.out;
}

}  // namespace
}  // namespace wendrel::cmd
