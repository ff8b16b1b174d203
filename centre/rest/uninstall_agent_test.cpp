// Taking the agent off a host over WinRM, and forgetting the host, on each
// store: administrators only, the order of the checks, the outcomes.
#include <gtest/gtest.h>

#include <string>

#include "centre/rest/onboard.h"
#include "centre/rest/remote_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"

namespace wendrel::rest {
namespace {

// Posts to a host's uninstall-agent route through the whole handler, once per store, with a script
// recorder answering in place of the remote host. SetUp leaves the case that succeeds: an
// administrator's session, host01 in the store, a stored credential and a recorder that answers
// RESULT=OK. Each test then changes one part and checks the same four traces: the reply, the
// recorded script runs, the job records and the log. A refused request must leave no run and no
// job, and a failed run must leave the host's record in place.
template <class Factory>
class UninstallAgent : public testing::StoreServerTest<Factory> {
 protected:
  UninstallAgent()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .failing = true, .token = "tok-ann", .user = "ann", .role = "admin"}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // An ASSERT or a skip in the base SetUp returns only from that function, so the outcome is
    // tested here before srv_ and the store are used.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    hosts_.install(*this->srv_);
    // The answer given to each run until a test replaces it with fail() or answer().
    hosts_.succeed("RESULT=OK\r\n");
    types::Host h;
    h.meta.name = "host01";
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
    // The username holds a domain and one backslash once the C++ escape is read. It differs from
    // the inline "u" that the tests send, so a run shows which credential was used.
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"hostadmin", "credential",
                                 {{"username", "TESTDOM\\alice"}, {"password", "S3cret!"}}}));
  }
  http::httptest::Recorder uninstall(const std::string& body, const std::string& name = "host01") {
    return this->call("POST", "/api/v1/hosts/" + name + "/uninstall-agent", body);
  }
  bool hostExists(const std::string& name) {
    auto h = this->S().GetHost(Context(), name);
    // The outer value says the store could be read, the inner one that the host was found. A store
    // error fails the test and then counts as "not there".
    EXPECT_TRUE(h.has_value());
    return h.has_value() && h->has_value();
  }

  testing::ScriptRecorder hosts_;
};
TYPED_TEST_SUITE(UninstallAgent, testing::BothStores, testing::FactoryNames);

TYPED_TEST(UninstallAgent, RefusalsInTheirOrder) {
  struct Case {
    const char* label;
    std::string body;
    std::string error;  // a prefix of the message
  };
  // The order of the checks shows in bodies with two faults: "{}" lacks both credential and
  // address and gets the credential's message. The oversized body is 12 bytes of opening,
  // 1,048,576 letters and 2 bytes of closing, so it passes 1 MiB by 14 bytes.
  const Case cases[] = {
      {"not JSON", "{", "invalid uninstall body: "},
      {"an undefined member, before any run", R"({"address":"a","username":"u","password":"p","force":true})",
       "invalid uninstall body: "},
      {"removeHost that is not a boolean", R"({"address":"a","username":"u","password":"p","removeHost":"yes"})",
       "invalid uninstall body: "},
      {"over 1 MiB", R"({"address":")" + std::string(1 << 20, 'a') + "\"}",
       "invalid uninstall body: http: request body too large"},
      {"the credential before the address", "{}",
       "a credential (inline username/password or a stored secret) is required"},
      {"a stored credential that is not there", R"({"address":"a","credentialSecret":"gone"})",
       "credential secret not found: gone"},
      {"no address", R"({"username":"u","password":"p"})", "address is required to reach the host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->uninstall(c.body);
    EXPECT_EQ(rec.code(), 400);
    const std::string want = testing::ErrorBody(c.error);
    // Drops the last three characters of the expected reply, the closing quote, the brace and the
    // newline, so that c.error is compared as a prefix. The decoder's own words may then follow
    // "invalid uninstall body: ".
    EXPECT_TRUE(rec.body().starts_with(want.substr(0, want.size() - 3))) << rec.body();
  }
  // Checked once after the loop, since a run or a job from any of the cases would still be there.
  EXPECT_TRUE(this->hosts_.runs().empty());
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(UninstallAgent, AnOperatorIsRefusedBeforeTheBodyIsRead) {
  testing::PutSessionFor(this->S(), "tok-olga", "olga", "operator", Time::Now().Add(std::chrono::hours(1)));
  // The body "{" would be answered with 400 if it were decoded, so the 403 shows that the role is
  // checked first.
  auto rec = http::httptest::Do(this->handler_, "POST", "/api/v1/hosts/host01/uninstall-agent", "{",
                                testing::Bearer("tok-olga"));
  EXPECT_EQ(rec.code(), 403);
  EXPECT_EQ(rec.body(), testing::ErrorBody("your role (operator) does not permit this action"));
  EXPECT_TRUE(this->hosts_.runs().empty());
}

TYPED_TEST(UninstallAgent, RemovesTheAgentAndKeepsTheHost) {
  // The stored credential wins over the inline pair.
  auto rec = this->uninstall(
      R"({"address":"10.0.0.5","credentialSecret":"hostadmin","username":"u","password":"p"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(),
            "{\"status\":\"uninstalled\",\"host\":\"host01\",\"message\":\"The agent service was "
            "stopped and removed from 10.0.0.5. The host record itself remains in Wendrel -- delete "
            "it separately (Remove from management) if you also want to forget this host.\"}\n");
  const auto runs = this->hosts_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].host, "10.0.0.5");
  // The name comes from the stored hostadmin secret. "u" here would mean the inline pair had been
  // taken.
  EXPECT_EQ(runs[0].user, "TESTDOM\\alice");
  EXPECT_EQ(runs[0].script, uninstallScript());
  EXPECT_TRUE(this->hostExists("host01"));

  const auto records = this->jobsOfKind("UninstallAgent");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].hostName, "host01");
  EXPECT_EQ(records[0].state, "Succeeded");
  EXPECT_EQ(records[0].message, "removed the Wendrel agent service from 10.0.0.5");
  EXPECT_TRUE(records[0].params.empty());
  EXPECT_EQ(records[0].createdBy, "ann");
  // Without removeHost only the uninstall is recorded.
  EXPECT_TRUE(this->jobsOfKind("DeleteHost").empty());
  EXPECT_EQ(this->log_.count({"level=INFO", "agent uninstalled", "host=host01", "address=10.0.0.5"}),
            1u);
}

TYPED_TEST(UninstallAgent, RemovesTheAgentAndForgetsTheHost) {
  // The name is used as written: no look-up, no letter case resolved.
  auto other = this->uninstall(R"({"address":"a","username":"u","password":"p","removeHost":true})",
                               "HOST01");
  ASSERT_EQ(other.code(), 200);
  // HOST01 got its 200 although no such host is stored, and host01 must be untouched by that
  // request.
  EXPECT_TRUE(this->hostExists("host01"));

  auto rec = this->uninstall(R"({"address":"a","username":"u","password":"p","removeHost":true})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_NE(rec.body().find("\"message\":\"The agent service was stopped and removed from a, and "
                            "the host's record was removed from Wendrel.\""),
            std::string::npos)
      << rec.body();
  EXPECT_FALSE(this->hostExists("host01"));
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/host01").code(), 404);
  const auto deletes = this->jobsOfKind("DeleteHost");
  // One record is from the HOST01 request, which had no host to delete, and one from the host01
  // request. Deleting a name that is not stored therefore counts as done and is recorded too.
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& d : deletes) {
    EXPECT_EQ(d.message, "removed from management as part of agent uninstall");
    EXPECT_EQ(d.createdBy, "ann");
  }
}

TYPED_TEST(UninstallAgent, AFailedDeleteStillAnswers200) {
  // Only the store's DeleteHost fails. The script still succeeds, so the agent is gone by the time
  // the record cannot be removed.
  this->failing_->Fail("DeleteHost");
  auto rec = this->uninstall(R"({"address":"a","username":"u","password":"p","removeHost":true})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_NE(rec.body().find("\"message\":\"The agent was uninstalled from a, but removing the "
                            "host's record from Wendrel failed: injected failure of DeleteHost. "
                            "Remove it separately (Remove from management).\""),
            std::string::npos)
      << rec.body();
  EXPECT_TRUE(this->hostExists("host01"));
  // The two steps are recorded apart: the uninstall that worked has its job, the delete that
  // failed has none and shows only in the reply and the log.
  EXPECT_EQ(this->jobsOfKind("UninstallAgent").size(), 1u);
  EXPECT_TRUE(this->jobsOfKind("DeleteHost").empty());
  EXPECT_EQ(this->log_.count({"level=ERROR", "host record removal after uninstall failed",
                              "host=host01", "injected failure of DeleteHost"}),
            1u);
}

TYPED_TEST(UninstallAgent, AFailedRunAnswers502WithTheOutputCut) {
  // 4003 bytes: two spaces, 4000 letters and a newline. The reply must hold exactly 1500 letters
  // and an ellipsis, so the spaces are trimmed before the cut. Cutting first would leave only 1498
  // letters.
  const std::string output = "  " + std::string(4000, 'z') + "\n";
  this->hosts_.fail("script-failed", "on a: WendrelAgent service still present after uninstall.",
                    output);
  // removeHost is set so that the test can show the delete is not reached when the run fails.
  auto rec = this->uninstall(R"({"address":"a","username":"u","password":"p","removeHost":true})");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(),
            testing::ErrorBody("uninstall failed: on a: WendrelAgent service still present after "
                               "uninstall.\n" +
                               std::string(1500, 'z') + "…"));
  EXPECT_TRUE(this->hostExists("host01")) << "nothing is forgotten after a failed removal";
  EXPECT_TRUE(this->jobs().empty());
  EXPECT_EQ(this->log_.count({"level=ERROR", "agent uninstall failed", "host=host01", "address=a",
                              "fault=script-failed"}),
            1u);

  // An error that is not the runner's is "unrecognised".
  this->hosts_.answer([](const testing::ScriptRecorder::Run&) {
    // The error stands in the third member, with no exit of the script to report, and carries no
    // fault class of the runner's. The reply is 502 all the same, and only the logged fault
    // differs.
    return remoteOutput{"", std::nullopt, Error("stage script: no random source")};
  });
  EXPECT_EQ(this->uninstall(R"({"address":"a","username":"u","password":"p"})").code(), 502);
  EXPECT_EQ(this->log_.count({"agent uninstall failed", "fault=unrecognised"}), 1u);
}

}  // namespace
}  // namespace wendrel::rest
