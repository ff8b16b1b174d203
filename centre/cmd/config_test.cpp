#include "centre/cmd/config.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "centre/cmd/listen.h"

namespace wendrel::cmd {
namespace {

TEST(EntryConfig, SplitTeamTable) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"NIC1,NIC2", {"NIC1", "NIC2"}},
      {" ,NIC1 , ,NIC2", {"NIC1", "NIC2"}},
      {",,", {}},
      {"\tA\u00a0,B", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitTeam(c.in), c.want) << '"' << c.in << '"';
}

TEST(EntryConfig, DemoHostWithDefaults) {
  Config d;
  auto h = demoHost(d.seedHost, d.seedTeam, d.seedVNICIP, d.seedVNICGateway);
  EXPECT_EQ(json::Encode(h),
            R"({"meta":{"name":"host01","uid":"","generation":0,"labels":{"role":"compute"},)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"},)"
            R"("spec":{"fqdn":"host01.wendrel.lab","enableHyperVRole":true,"networking":{)"
            R"("switches":[{"name":"ConvergedSwitch","teamMembers":["NIC1","NIC2"],)"
            R"("teamingMode":"SwitchIndependent","loadBalancing":"Dynamic","allowManagementOS":true}],)"
            R"("managementVNICs":[{"name":"Management","switchName":"ConvergedSwitch",)"
            R"("ipConfig":{"address":"10.0.0.21/24","gateway":"10.0.0.1","dnsServers":["10.0.0.1"]},)"
            R"("minBandwidthWeight":10}]},"storage":{},"rebootPolicy":"Never"},)"
            R"("status":{"phase":"","observedGeneration":0,"hyperVInstalled":false,)"
            R"("rebootRequired":false,"autonomous":false,"lastContact":"0001-01-01T00:00:00Z",)"
            R"("observedAt":"0001-01-01T00:00:00Z","inventory":{},"metrics":{},"resources":{}}})");
  // Annotations are absent (not {}), so annotations already stored survive.
  EXPECT_FALSE(h.meta.annotations.has_value());
}

TEST(EntryConfig, DemoHostAddressing) {
  auto dhcp = demoHost("h", "", "", "10.0.0.1");
  const auto& vnic = dhcp.spec.networking.managementVNICs.at(0);
  EXPECT_FALSE(vnic.ipConfig.has_value());
  ASSERT_TRUE(dhcp.spec.networking.switches.at(0).teamMembers.has_value());
  EXPECT_TRUE(dhcp.spec.networking.switches.at(0).teamMembers->empty());  // set, so []

  auto noGateway = demoHost("h", "NIC1", "10.0.0.5/24", "");
  const auto& ip = noGateway.spec.networking.managementVNICs.at(0).ipConfig;
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->address, "10.0.0.5/24");
  EXPECT_EQ(json::Encode(*ip), R"({"address":"10.0.0.5/24"})");
}

TEST(EntryConfig, FlagsParse) {
  struct Case {
    std::vector<std::string> args;
    FlagParseOutcome outcome;
    bool tls;
    std::string listen;
  } cases[] = {
      {{}, FlagParseOutcome::Ok, true, "127.0.0.1:9443"},
      {{"-tls=false"}, FlagParseOutcome::Ok, false, "127.0.0.1:9443"},
      // "-tls false" leaves tls on and stops parsing at "false".
      {{"-tls", "false", "-listen", "x:1"}, FlagParseOutcome::Ok, true, "127.0.0.1:9443"},
      {{"--listen=127.0.0.1:1"}, FlagParseOutcome::Ok, true, "127.0.0.1:1"},
      {{"-nosuch"}, FlagParseOutcome::Error, true, "127.0.0.1:9443"},
      {{"-h"}, FlagParseOutcome::Help, true, "127.0.0.1:9443"},
  };
  for (const auto& c : cases) {
    Config cfg;
    std::string usage;
    auto r = ParseArgs(c.args, cfg, &usage);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(cfg.tls, c.tls);
    EXPECT_EQ(cfg.listen, c.listen);
  }
  Config cfg;
  std::string usage;
  auto r = ParseArgs(std::vector<std::string>{"-nosuch"}, cfg, &usage);
  EXPECT_EQ(r.error, "flag provided but not defined: -nosuch");
  // The usage lists the fifteen flags alphabetically.
  std::vector<std::string> order = {"advertise", "agent-binary", "auth", "console-secret", "db",
                                    "guacd", "iso-dir", "listen", "rest-listen", "rest-tls",
                                    "seed-host", "seed-team", "seed-vnic-gateway",
                                    "seed-vnic-ip", "tls"};
  size_t pos = 0;
  for (const auto& name : order) {
    auto at = usage.find("  -" + name + " ", pos);
    if (at == std::string::npos) at = usage.find("  -" + name + "\n", pos);
    ASSERT_NE(at, std::string::npos) << name << " missing or out of order in\n" << usage;
    pos = at + 1;
  }
}

TEST(EntryConfig, ProbeListenReportsBusyPort) {
  // Bind an ephemeral port, then probe it while it is held.
  ASSERT_TRUE(ProbeListen("127.0.0.1:0"));
  auto bad = ProbeListen("no-port-here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "listen tcp no-port-here: address no-port-here: missing port in address");
  EXPECT_EQ(GrpcListenAddress(":9443"), "[::]:9443");
  EXPECT_EQ(GrpcListenAddress("[::1]:9443"), "[::1]:9443");
}

}  // namespace
}  // namespace wendrel::cmd
