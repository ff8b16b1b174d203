// Onboarding and renewal against the fake Windows host: NTLM, sealed
// messages and the staged bootstrap, end to end through the real runner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/ca/ca.h"
#include "centre/rest/onboard.h"
#include "centre/rest/remote_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "testing/temp_dir.h"
#include "testing/winrm/fake_winrm.h"

namespace wendrel::rest {
namespace {

namespace fake = ::wendrel::testing::winrm;
const std::string kDigest = "5fc7de7b21afed107d21a831c1489a75f1e385a4f72604f196c104081bcbeb36";

// One line of the fake's log, as far as the tests read it.
struct fakeEvent {
  std::string event;
  std::string script;
};
WENDREL_JSON(fakeEvent, F("event", &R::event), F("script", &R::script))

fake::Rule rule(std::string match, std::string out, std::string err = "", int64_t exit = 0) {
  fake::Rule r;
  r.match = std::move(match);
  r.stdoutText = std::move(out);
  r.stderrText = std::move(err);
  r.exit = exit;
  return r;
}

class OnboardOverWinRM : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = dir_.write("users", "TESTDOM:alice:S3cret!\n").string();
    srv_ = NewServer(store_, log_.logger());
    srv_->SetCA(testing::TestCA(), true);
    srv_->SetOnboard(OnboardConfig{dir_.write("wendrel-agent.exe", "wendrel agent\n").string(),
                                   "http://127.0.0.1:8080/agent/wendrel-agent.exe",
                                   "127.0.0.1:9443"});
    handler_ = srv_->Handler();
  }
  void TearDown() override {
    if (srv_) srv_->tasks.wait();
  }
  void start(std::vector<fake::Rule> rules) {
    fake::FakeOptions o;
    o.usersFile = users_;
    o.rules = std::move(rules);
    auto f = fake::FakeWinRM::StartOnLoopback(std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    host_ = std::move(*f);
  }
  // The scripts the fake ran, a staged one as its payload.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& line : host_->Log()) {
      fakeEvent e;
      if (!json::Decode(line, e)) continue;
      if (e.event == "script" || e.event == "payload") out.push_back(e.script);
    }
    return out;
  }
  types::Job onboard(const std::string& target, const std::string& body) {
    auto rec = http::httptest::Do(handler_, "POST", target, body);
    EXPECT_EQ(rec.code(), 202) << rec.body();
    onboardReply reply;
    EXPECT_TRUE(json::Decode(rec.body(), reply));
    srv_->tasks.wait();
    auto job = store_.GetJob(Context(), reply.jobId);
    EXPECT_TRUE(job.has_value() && job->has_value());
    return job.value_or(std::nullopt).value_or(types::Job{});
  }

  ::wendrel::testing::TempDir dir_{"onboard-winrm"};
  std::string users_;
  store::Memory store_;
  testing::LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
  std::unique_ptr<fake::FakeWinRM> host_;
};

TEST_F(OnboardOverWinRM, TheHostNamesItselfAndTakesTheStagedBootstrap) {
  start({rule("Win32_ComputerSystem", "{\"name\":\"HV07\",\"fqdn\":\"hv07.testdom\"}\r\n"),
         rule("-install -centre", "agent installed and started\r\n")});
  const types::Job job = onboard(
      "/api/v1/hosts/onboard",
      R"({"address":")" + host_->Host() + R"(","username":"TESTDOM\\alice","password":"S3cret!"})");
  EXPECT_EQ(job.hostName, "HV07");
  EXPECT_EQ(job.state, "Succeeded") << job.message;
  EXPECT_EQ(job.message, "agent deployed via onboard — 100%");
  auto desired = store_.GetDesiredHost(Context(), "HV07");
  ASSERT_TRUE(desired.has_value() && desired->has_value());
  EXPECT_EQ((*desired)->spec.fqdn, "hv07.testdom");

  const auto ran = scripts();
  std::string bootstrap;
  for (const auto& s : ran) {
    if (s.find("$agentSha256 = ") != std::string::npos) bootstrap = s;
  }
  ASSERT_FALSE(bootstrap.empty()) << "the bootstrap ran as a staged payload";
  EXPECT_NE(bootstrap.find("$agentSha256 = '" + kDigest + "'"), std::string::npos);
  EXPECT_NE(bootstrap.find("$hostName = 'HV07'"), std::string::npos);
  EXPECT_NE(bootstrap.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
}

TEST_F(OnboardOverWinRM, AFailedBootstrapKeepsThePasswordOutOfTheLogAndTheJob) {
  start({rule("-install -centre", "", "Access is denied.\r\nat step 7", 1)});
  const types::Job job = onboard(
      "/api/v1/hosts/h7/onboard",
      R"({"address":")" + host_->Host() + R"(","username":"TESTDOM\\alice","password":"S3cret!"})");
  EXPECT_EQ(job.state, "Failed");
  EXPECT_TRUE(job.message.starts_with("access denied deploying to the host — ")) << job.message;
  EXPECT_EQ(log_.count({"level=ERROR", "onboard bootstrap failed", "fault=script-failed"}), 1u);
  EXPECT_EQ(log_.all().find("S3cret!"), std::string::npos) << log_.all();
  EXPECT_EQ(json::Encode(job).find("S3cret!"), std::string::npos);
  // The host did get it, inside the script.
  bool sent = false;
  for (const auto& s : scripts()) sent = sent || s.find("'S3cret!'") != std::string::npos;
  EXPECT_TRUE(sent);
}

TEST_F(OnboardOverWinRM, RenewalPushesTheCertificate) {
  start({rule("certs written", "certs written\r\n")});
  auto rec = http::httptest::Do(handler_, "POST", "/api/v1/certs/host01/renew",
                                R"({"address":")" + host_->Host() +
                                    R"(","username":"TESTDOM\\alice","password":"S3cret!"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  bool pushed = false;
  for (const auto& s : scripts()) {
    pushed = pushed || s.find("'C:\\wendrel\\agent-key.pem'") != std::string::npos;
  }
  EXPECT_TRUE(pushed);

  // A refused credential is the runner's text, then the output.
  auto refused = http::httptest::Do(handler_, "POST", "/api/v1/certs/host01/renew",
                                    R"({"address":")" + host_->Host() +
                                        R"(","username":"TESTDOM\\alice","password":"wrong"})");
  EXPECT_EQ(refused.code(), 502);
  EXPECT_NE(refused.body().find("cert push failed: " + host_->Host() + " refused the credential"),
            std::string::npos)
      << refused.body();
}

}  // namespace
}  // namespace wendrel::rest
