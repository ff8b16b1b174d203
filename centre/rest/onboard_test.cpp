// Push onboarding on each store: the request's order of checks, the host
// name query, the drain, the task's progress and outcome, the bootstrap
// script, and one onboarding per host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/ca/ca.h"
#include "centre/quiesce/quiesce.h"
#include "centre/rest/embedded/rest_scripts.h"
#include "centre/rest/onboard.h"
#include "centre/rest/remote_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "testing/temp_dir.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;

// Sends onboarding requests to a real Server whose remote runner is a ScriptRecorder, so scripts
// are captured and answered without a host. A typical case posts a body, decodes the 202 with
// accepted(), lets the background task end through finished(), then reads the job, the scripts,
// the log and the store. The typed fixture repeats its cases for each store and shares one quiesce
// registry with the server, so a case can see whether a host is still held. Cases that need a
// bootstrap in progress close the recorder's gate, and TearDown opens it again before it waits for
// the tasks. The plain tests cover the script text, the output helpers and the progress ticker.
const std::string kAgentBytes = "wendrel agent\n";
// Has to change together with kAgentBytes: the fixture writes those bytes as the agent file, and
// the script case expects this digest in $agentSha256.
const std::string kAgentSHA256 = "5fc7de7b21afed107d21a831c1489a75f1e385a4f72604f196c104081bcbeb36";
const OnboardConfig kConfig{.AgentBinaryPath = "",
                            .DownloadURL = "http://centre.lab:8080/agent/wendrel-agent.exe",
                            .CentreGRPC = "centre.lab:9443"};

using testing::TestCA;

// True when s is 32 lower-case hexadecimal characters.
bool isJobID(const std::string& s) {
  // The length test carries weight of its own: find_first_not_of finds nothing in an empty string
  // and would let it pass.
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

template <class Factory>
class RestOnboard : public testing::StoreServerTest<Factory> {
 protected:
  // The failing option gives the cases failing_, through which they count store calls by name and
  // make a chosen one fail.
  RestOnboard() : testing::StoreServerTest<Factory>({.failing = true}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it is tested
    // here before srv_ is dereferenced. TearDown tests srv_ for the same reason.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    Server& srv = *this->srv_;
    OnboardConfig cfg = kConfig;
    cfg.AgentBinaryPath = dir_.write("wendrel-agent.exe", kAgentBytes).string();
    srv.SetOnboard(cfg);
    srv.SetCA(TestCA(), true);
    registry_ = quiesce::New();
    srv.SetQuiesce(registry_);
    srv.onboardTiming.drainPoll = 1ms;
    srv.onboardTiming.tickerPeriod = 1h;  // no progress unless a case asks
    hosts_.install(srv);
    // The default host answers two scripts. One that mentions Win32_ComputerSystem and has no
    // -install is taken for the name query, and anything else for the bootstrap. The noise line
    // ahead of the JSON means that cases using this answer also depend on the reader picking the
    // last line with text.
    hosts_.answer([](const testing::ScriptRecorder::Run& run) {
      if (run.script.find("Win32_ComputerSystem") != std::string::npos &&
          run.script.find("-install") == std::string::npos) {
        return remoteOutput{"WARNING: noise\r\n{\"name\":\"HV01\",\"fqdn\":\"hv01.lab\"}\r\n"};
      }
      return remoteOutput{"agent installed and started\r\n"};
    });
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"hostadmin", "credential",
                                 {{"username", "TESTDOM\\alice"}, {"password", "S3cret!"}}}));
  }
  // The gate is opened before the wait, since a case may end with it closed and its task would
  // then never finish. The wait itself is needed because hosts_ belongs to the derived class and
  // is destroyed before the base's srv_, so a task still running would call into a dead recorder.
  void TearDown() override {
    if (this->srv_) {
      hosts_.open();
      this->srv_->tasks.wait();
    }
  }

  // Uses EXPECT, not ASSERT, because a function that returns a value cannot hold a fatal
  // assertion. After a wrong status the case goes on with whatever was decoded, and its later
  // checks fail too.
  onboardReply accepted(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 202) << rec.body();
    onboardReply reply;
    EXPECT_TRUE(json::DecodeStrict(rec.body(), reply, true)) << rec.body();
    return reply;
  }
  // The job once the onboarding's task has ended.
  types::Job finished(const std::string& id) {
    // Waits for the server's whole task group, not just this job, so the recorder's gate must be
    // open by now. An unknown id gives an empty Job, whose state then fails the caller's
    // comparison.
    this->srv_->tasks.wait();
    return this->job(id).value_or(types::Job{});
  }
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& r : hosts_.runs()) out.push_back(r.script);
    return out;
  }
  // Puts a running job straight into the store. The clock moves on a second first, so that
  // successive jobs get different creation times and the drain's oldest-first order is fixed. The
  // returned copy dates from before the move to Running, so use it for its id, not its state.
  types::Job running(const std::string& host, const std::string& kind) {
    this->clock_.Advance(1s);
    auto j = this->S().EnqueueJob(Context(), types::Job{.hostName = host, .kind = kind});
    EXPECT_TRUE(j.has_value());
    EXPECT_TRUE(this->S().UpdateJobState(Context(), j->id, "Running", ""));
    return *j;
  }

  ::wendrel::testing::TempDir dir_{"onboard"};
  // Shared with the server by SetQuiesce, so what the cases read here is the hold that drainHost
  // takes and releases.
  std::shared_ptr<quiesce::Registry> registry_;
  testing::ScriptRecorder hosts_;
};
TYPED_TEST_SUITE(RestOnboard, testing::BothStores, testing::FactoryNames);

// Walks through the refusals from the earliest to the latest check. What each step leaves wrong,
// or puts right, shows which check comes first.
TYPED_TEST(RestOnboard, RefusalsInTheirOrder) {
  const std::string creds = R"("username":"u","password":"p")";
  struct Case {
    const char* label;
    std::string target;
    std::string body;
    int status;
    std::string error;  // a prefix of the message
  };
  const std::string missing = this->dir_.path() / "gone.exe";
  // The empty object lacks both a credential and an address, and the credential message wins. In
  // the row with a missing secret, the inline username and password do not rescue the request: a
  // named secret takes precedence. The oversized address alone is 1 << 20 = 1,048,576 bytes, so
  // the JSON around it takes the body past the limit.
  const Case cases[] = {
      {"not JSON", "/api/v1/hosts/onboard", "{", 400, "invalid onboard body: "},
      {"an undefined member", "/api/v1/hosts/h9/onboard",
       R"({"address":"a",)" + creds + R"(,"port":5986})", 400, "invalid onboard body: "},
      {"over 1 MiB", "/api/v1/hosts/h9/onboard",
       R"({"address":")" + std::string(1 << 20, 'a') + "\"}", 400,
       "invalid onboard body: http: request body too large"},
      {"the credential before the address", "/api/v1/hosts/h9/onboard", "{}", 400,
       "a credential (inline username/password or a stored secret) is required"},
      {"a stored credential that is not there", "/api/v1/hosts/h9/onboard",
       R"({"address":"a","credentialSecret":"gone","username":"u","password":"p"})", 400,
       "credential secret not found: gone"},
      {"no address", "/api/v1/hosts/h9/onboard", "{" + creds + "}", 400, "address is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("POST", c.target, c.body);
    EXPECT_EQ(rec.code(), c.status);
    const std::string want = testing::ErrorBody(c.error);
    // Dropping the last three characters removes the end of the JSON body after the message, which
    // leaves a prefix. The decoder's own detail may then follow "invalid onboard body: ".
    EXPECT_TRUE(rec.body().starts_with(want.substr(0, want.size() - 3))) << rec.body();
  }

  // The agent file is read after the address check: a missing one is the
  // upload hint, with no job and no certificate.
  Server& srv = *this->srv_;
  // The path is changed on the live server and the next request follows it, so the file is looked
  // up per request rather than once in SetOnboard.
  srv.onboard->AgentBinaryPath = missing;
  auto gone = this->call("POST", "/api/v1/hosts/h9/onboard", R"({"address":"a",)" + creds + "}");
  EXPECT_EQ(gone.code(), 503);
  EXPECT_EQ(gone.body(), testing::ErrorBody(agentMissingText(missing)));
  EXPECT_TRUE(gone.body().find("this centre is configured to serve the Windows agent from " +
                               missing + ", and there is no file there.") != std::string::npos);
  srv.onboard->AgentBinaryPath = this->dir_.path().string();  // a folder cannot be read
  auto folder = this->call("POST", "/api/v1/hosts/h9/onboard", R"({"address":"a",)" + creds + "}");
  // A path that exists but cannot be read is a fault of the centre: it gives 500 and a log line,
  // not the upload hint.
  EXPECT_EQ(folder.code(), 500);
  EXPECT_EQ(this->log_.count({"rest open agent binary failed"}), 1u);

  srv.onboard.reset();
  // The body is broken as well, yet the answer is 503 and not 400: whether onboarding is
  // configured is tested before the body is decoded.
  auto off = this->call("POST", "/api/v1/hosts/onboard", "{");
  EXPECT_EQ(off.code(), 503);
  EXPECT_EQ(off.body(), testing::ErrorBody("push onboarding is not configured (no -agent-binary)"));

  // Covers the whole case: none of the refusals above ran a script, recorded a job or wrote a
  // setting. The certificate ledger is kept as a setting, so a count of zero also means that no
  // certificate was entered.
  EXPECT_TRUE(this->hosts_.runs().empty());
  EXPECT_TRUE(this->jobs().empty());
  EXPECT_EQ(this->failing_->Calls("PutSetting"), 0) << "no certificate was recorded";
}

// The full successful path with a stored credential: reply, job, script, desired record, hold, log
// and ledger. The body's name "other" must lose to h9 from the path.
TYPED_TEST(RestOnboard, ThePathNameWinsAndTheTaskFinishes) {
  // Leading blanks and an empty entry are put in on purpose. The baseline record below must hold
  // just the two addresses, trimmed.
  ASSERT_TRUE(this->S().PutSetting(Context(), "dns.servers", " 10.0.0.1, ,10.0.0.2"));
  auto rec = this->call("POST", "/api/v1/hosts/h9/onboard",
                        R"({"address":"127.0.0.2","credentialSecret":"hostadmin",)"
                        R"("name":"other","site":"lab"})");
  const onboardReply reply = this->accepted(rec);
  EXPECT_EQ(reply.status, "deploying");
  EXPECT_EQ(reply.host, "h9");
  // No name query ran, so there is no domain name to report and the host name fills in for it.
  EXPECT_EQ(reply.fqdn, "h9");
  EXPECT_TRUE(isJobID(reply.jobId)) << reply.jobId;
  // Compared as text because decoding would accept the members in another order.
  EXPECT_TRUE(rec.body().starts_with("{\"status\":\"deploying\",\"host\":\"h9\",\"fqdn\":\"h9\","
                                     "\"jobId\":"))
      << rec.body();

  const types::Job job = this->finished(reply.jobId);
  EXPECT_EQ(job.kind, "OnboardAgent");
  EXPECT_EQ(job.hostName, "h9");
  EXPECT_EQ(job.state, "Succeeded");
  EXPECT_EQ(job.message, "agent deployed via onboard — 100%");
  EXPECT_EQ(job.createdBy, "system");
  // An enqueued job could be handed to an agent, so the onboarding's job goes in through RecordJob
  // instead, the call that EarlyFailuresReleaseTheClaim makes fail.
  EXPECT_EQ(this->failing_->Calls("EnqueueJob"), 0) << "never a pending job an agent could pull";

  // The name was given: the host was asked nothing but the bootstrap.
  const auto runs = this->hosts_.runs();
  // Fatal, because runs[0] is read next and an empty list would be indexed out of range.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].host, "127.0.0.2");
  EXPECT_EQ(runs[0].user, "TESTDOM\\alice");
  EXPECT_NE(runs[0].script.find("$hostName = 'h9'\n"), std::string::npos);

  auto host = this->S().GetDesiredHost(Context(), "h9");
  // Two layers are tested: the outer one is empty when the store fails, the inner one when there
  // is no such record.
  ASSERT_TRUE(host.has_value() && host->has_value());
  const types::Host& h = **host;
  EXPECT_EQ(h.spec.fqdn, "h9");
  EXPECT_TRUE(h.spec.enableHyperVRole);
  EXPECT_EQ(h.spec.rebootPolicy, "IfNeeded");
  EXPECT_EQ(h.meta.labels, (std::map<std::string, std::string>{{"site", "lab"}}));
  EXPECT_EQ(h.spec.networking.dnsServers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // The hold from the drain must be gone once the task has ended, or the new agent would get no
  // jobs.
  EXPECT_FALSE(quiesce::Quiesced(this->registry_.get(), "h9").has_value());
  EXPECT_EQ(this->log_.count({"level=INFO", "onboarded host", "host=h9", "address=127.0.0.2"}), 1u);
  EXPECT_EQ(this->log_.count({"level=INFO", "onboard: authored baseline desired", "host=h9"}), 1u);
  // With -tls the host got a certificate, and the ledger knows it.
  auto ledger = this->srv_->loadAgentCerts(Context());
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(ledger->count("h9"), 1u);
}

// With no name in the path or the body, the handler runs the name query itself before replying,
// since the 202 already carries the host's answer. The recorder therefore sees two scripts, the
// query first and the bootstrap second.
TYPED_TEST(RestOnboard, WithoutANameTheHostIsAsked) {
  auto rec = this->call("POST", "/api/v1/hosts/onboard",
                        R"({"address":"10.0.0.9","username":"u","password":"p"})");
  const onboardReply reply = this->accepted(rec);
  EXPECT_EQ(reply.host, "HV01");
  EXPECT_EQ(reply.fqdn, "hv01.lab");
  EXPECT_EQ(this->finished(reply.jobId).state, "Succeeded");
  const auto scripts = this->scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], hostNameScript());
  auto host = this->S().GetDesiredHost(Context(), "HV01");
  ASSERT_TRUE(host.has_value() && host->has_value());
  EXPECT_EQ((*host)->spec.fqdn, "hv01.lab");
  // Labels are optional, so an absent map and an empty one count as the same.
  EXPECT_TRUE(!(*host)->meta.labels || (*host)->meta.labels->empty()) << "no site, no labels";
}

// The name query belongs to the request, not to the task, so its failure is an HTTP error and
// leaves no job behind. A failed bootstrap, by contrast, shows up in the job after a 202.
TYPED_TEST(RestOnboard, ANameQueryThatFailsAnswers502) {
  this->hosts_.fail("auth-failed", "10.0.0.9 refused the credential presented as \"u\".", "");
  auto rec = this->call("POST", "/api/v1/hosts/onboard",
                        R"({"address":"10.0.0.9","username":"u","password":"p"})");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), testing::ErrorBody("could not query the host's name over WinRM: 10.0.0.9 "
                                           "refused the credential presented as \"u\".\n"));
  EXPECT_TRUE(this->jobs().empty());
}

// Calls discoverHostName directly. The fails flag decides whether the runner itself reports an
// error; rows without it but with an error text are runs that succeeded and printed something
// unusable. An fqdn that is empty or absent falls back to the name, as with HV02 and HV03.
TYPED_TEST(RestOnboard, HostNameQuery) {
  struct Case {
    const char* label;
    std::string output;
    bool fails;
    std::string name, fqdn, error;
  };
  // Longer than the 1500 bytes that error texts keep, so the last row must end in 1500 characters
  // and an ellipsis.
  const std::string big(4000, 'x');
  const Case cases[] = {
      {"a domain member", "{\"name\":\"HV01\",\"fqdn\":\"hv01.lab\"}", false, "HV01", "hv01.lab", ""},
      {"a workgroup host", "{\"name\":\"HV02\",\"fqdn\":\"\"}", false, "HV02", "HV02", ""},
      {"the last non-empty line", "WARNING: x\r\n {\"name\":\"HV03\"} \r\n\r\n  \n", false, "HV03",
       "HV03", ""},
      {"an empty name", "{\"name\":\"\",\"fqdn\":\"x\"}", false, "", "",
       "host returned an empty computer name"},
      {"not JSON", "  line one\nnot json  ", false, "", "",
       "parse computer name: "},
      {"a failed run without output", "", true, "", "", "the command on h exited 1.\n"},
      {"a failed run with a long output", big, true, "", "",
       "the command on h exited 1.\n" + std::string(1500, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.fails) {
      this->hosts_.fail("script-failed", "the command on h exited 1.", c.output);
    } else {
      this->hosts_.succeed(c.output);
    }
    auto got = this->srv_->discoverHostName(Context(), "h", "u", "p");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // A runner failure is matched in full, including the newline that stays when the output is
      // empty. A parse failure is matched by its start only, because the parser's own wording
      // follows.
      if (c.fails) {
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->fqdn, c.fqdn);
  }
  // The error quotes the whole output and not just the line it tried to parse: the outer blanks
  // are trimmed and the inner newline is shown escaped, so the message stays on one line.
  this->hosts_.succeed("  line one\nnot json  ");
  auto bad = this->srv_->discoverHostName(Context(), "h", "u", "p");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().ends_with(" (output: \"line one\\nnot json\")"))
      << bad.error().message();
}

TYPED_TEST(RestOnboard, TheScriptCarriesTheValuesAsLiterals) {
  Server& srv = *this->srv_;
  struct Case {
    const char* label;
    bool tls, restTLS;
    // The CA goes to the host when either the agent channel or the REST side uses TLS, so the host
    // can verify the centre. A certificate and key go along only when the agent channel does.
    bool wantCA, wantCert;
  };
  const Case cases[] = {
      {"mutual TLS", true, false, true, true},
      {"HTTPS only: the CA, no certificate", false, true, true, false},
      {"plain", false, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    srv.tlsEnabled = c.tls;
    srv.restTLS = c.restTLS;
    // A new name for each row keeps the ledger check apart: with a single host, the entry from the
    // mutual TLS row would still be there in the rows that expect none.
    const std::string host = "h" + std::to_string(++n);
    auto rec = this->call("POST", "/api/v1/hosts/" + host + "/onboard",
                          R"({"address":"a","username":"TESTDOM\\alice","password":"p'a’ss"})");
    this->accepted(rec);
    // The reply comes before the bootstrap runs, so without this wait back() could return the
    // previous row's script or find no script at all.
    srv.tasks.wait();
    const std::string script = this->scripts().back();
    // Both quotes in the password are doubled. PowerShell also ends a single-quoted string at a
    // typographic quote, so doubling only the plain one would let the rest of the password run as
    // script.
    EXPECT_NE(script.find("$servicePassword = 'p''a’’ss'\n"), std::string::npos);
    EXPECT_NE(script.find("$serviceUser = 'TESTDOM\\alice'\n"), std::string::npos);
    EXPECT_NE(script.find("$downloadUrl = '" + kConfig.DownloadURL + "'\n"), std::string::npos);
    EXPECT_NE(script.find("$centre = 'centre.lab:9443'\n"), std::string::npos);
    EXPECT_NE(script.find("$agentSha256 = '" + kAgentSHA256 + "'\n"), std::string::npos);
    // The left side is true when the variable is not assigned an empty literal, which is what the
    // want flag says. One line thus checks both directions.
    EXPECT_EQ(script.find("$caPem = ''\n") == std::string::npos, c.wantCA);
    EXPECT_EQ(script.find("$certPem = ''\n") == std::string::npos, c.wantCert);
    EXPECT_EQ(script.find("$keyPem = ''\n") == std::string::npos, c.wantCert);
    if (c.wantCA) {
      EXPECT_NE(script.find(remote::PSQuote(TestCA().CACertPEM())), std::string::npos);
    }
    // A leftover marker would mean a value that was not filled in. The check works because none of
    // the values used here contains two at signs in a row.
    EXPECT_EQ(script.find("@@"), std::string::npos);
    auto ledger = srv.loadAgentCerts(Context());
    ASSERT_TRUE(ledger.has_value());
    EXPECT_EQ(ledger->count(host), c.wantCert ? 1u : 0u);
  }
}

TEST(OnboardBootstrap, TheTemplateAndItsSteps) {
  const EmbeddedFile* tmpl = embedded::rest_scripts().Find("bootstrap.ps1");
  ASSERT_NE(tmpl, nullptr);
  // Each of the nine markers must occur exactly once, which is when the first and the last
  // position agree. A tenth value needs a new marker in the template and a higher bound here.
  for (int i = 1; i <= 9; ++i) {
    const std::string marker = "@@" + std::to_string(i) + "@@";
    const std::string_view text = tmpl->bytes();
    EXPECT_NE(text.find(marker), std::string_view::npos) << marker;
    EXPECT_EQ(text.find(marker), text.rfind(marker)) << marker;
  }

  // A value holding a marker's form is put in as it is, never expanded.
  const std::string s = buildBootstrapScript(kConfig, "@@2@@", "u", "p", "CA", "CRT", "KEY",
                                             kAgentSHA256);
  EXPECT_NE(s.find("$hostName = '@@2@@'\n"), std::string::npos);
  // Gives the offset of a fragment in the finished script, so the comparisons below can check the
  // order of the steps as text. A missing fragment is reported by the EXPECT and gives npos, which
  // is greater than a real offset.
  auto at = [&s](std::string_view text) {
    size_t i = s.find(text);
    EXPECT_NE(i, std::string::npos) << text;
    return i;
  };
  // The CA is trusted before the download; the download is checked before
  // anything is installed; the certificate arguments follow the install's.
  const size_t trust = at("certutil -f -addstore Root $caFile");
  const size_t download = at("Invoke-WebRequest -Uri $downloadUrl -OutFile $agentExe");
  const size_t hash = at("Get-FileHash -LiteralPath $agentExe -Algorithm SHA256");
  const size_t mismatch = at(
      "the downloaded agent does not match the centre's copy (SHA-256 $gotSha256, expected "
      "$agentSha256) — it was changed in transit or replaced on the centre; onboard the host "
      "again");
  const size_t install = at(
      "& $agentExe -install -centre $centre -host $hostName -hyperv powershell -log $logPath "
      "-service-user $serviceUser -service-password $servicePassword @tlsArgs");
  EXPECT_LT(trust, download);
  EXPECT_LT(download, hash);
  EXPECT_LT(hash, mismatch);
  EXPECT_LT(mismatch, install);
  // The install command splats @tlsArgs, so the variable has to be filled before that line.
  EXPECT_LT(at("$tlsArgs = @('-tls-dir', $dir)"), install);
  EXPECT_LT(install, at("WendrelAgent installed but did not reach Running (state: $state)."));
  EXPECT_LT(install, at("Write-Output 'agent installed and started'"));
  at("THE SERVICE COULD NOT LOG ON as");
  at("The agent wrote no log at $logPath, so it never started the process - this is the service "
     "failing to launch, not the agent failing once running.");
}

// The rules are tried in order and the first match wins, so the rows with two triggers matter
// most. "Access is denied. The password has EXPIRED." must name the expired password, not the
// denied access, and a service that did not start because of a logon failure must name the logon.
// Letter case does not count.
TEST(OnboardBootstrap, ClassifyOutput) {
  struct Case {
    std::string output;
    std::string headline;  // a prefix; empty: no rule
  };
  const Case cases[] = {
      {"Access is denied. The password has EXPIRED.", "agent service account password has expired — "},
      {"Logon failure: unknown user name", "agent service could not log on with the configured account"},
      {"the service did not start due to a logon failure", "agent service could not log on"},
      {"Cannot start service WendrelAgent", "agent installed but the service would not start — "},
      {"CouldNotStartService", "agent installed but the service would not start"},
      {"Access is denied.", "access denied deploying to the host — "},
      {"UnauthorizedAccess,AccessDenied", "access denied deploying to the host"},
      {"The WinRM client cannot process the request", "could not open a WinRM session to the host — "},
      {"ServerNotTrusted", "could not open a WinRM session"},
      {"Unable to connect to the remote server", "could not reach the host to deploy the agent — "},
      {"No connection could be made because the target machine actively refused it",
       "could not reach the host"},
      {"something else entirely", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string got = classifyBootstrapError(c.output);
    // Needs its own branch, since starts_with("") is true for whatever text comes back and would
    // hide a rule that matches too much.
    if (c.headline.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.headline)) << got;
    }
  }
  EXPECT_EQ(classifyBootstrapError("logon failure"),
            "agent service could not log on with the configured account — check the password is "
            "current and that the account has the \"Log on as a service\" right, then redeploy");
  EXPECT_EQ(classifyBootstrapError("cannot start service"),
            "agent installed but the service would not start — check the service account "
            "credential and the agent log (C:\\ProgramData\\Wendrel\\agent.log) on the host");
}

// The limit is 1500 bytes after trimming: a text of exactly 1500 stays whole, and one of 1501
// loses its last byte and gains the ellipsis.
TEST(OnboardBootstrap, OutputsAreCutAtACharacter) {
  EXPECT_EQ(trimmedOutput("  short \n"), "short");
  EXPECT_EQ(trimmedOutput(std::string(1500, 'a')), std::string(1500, 'a'));
  EXPECT_EQ(trimmedOutput(std::string(1501, 'a')), std::string(1500, 'a') + "…");
  // A three-byte character across the limit is left out whole.
  const std::string text = std::string(1499, 'a') + "€€";
  // The text is 1499 + 3 + 3 = 1505 bytes long. A plain cut at 1500 would keep one byte of the
  // first euro sign and leave invalid UTF-8, so the cut moves back to 1499.
  EXPECT_EQ(trimmedOutput(text), std::string(1499, 'a') + "…");
  EXPECT_EQ(lastNonEmptyLine("a\n b \n\n \t"), "b");
  EXPECT_EQ(lastNonEmptyLine(""), "");
  EXPECT_EQ(describeJobs({types::Job{.kind = "A"}, types::Job{.kind = "B"}}), "A, B");
}

// A host is claimed from the request until its task has ended, whatever the case of its name: h9
// in progress turns H9 away, and H9 is accepted once h9 is done.
TYPED_TEST(RestOnboard, OneOnboardingPerHost) {
  this->hosts_.close();  // bootstraps wait until the case opens them
  auto first = this->call("POST", "/api/v1/hosts/h9/onboard",
                          R"({"address":"a","username":"u","password":"p"})");
  const onboardReply reply = this->accepted(first);
  // Makes sure the first onboarding has reached its bootstrap and is stopped at the gate, so the
  // second request surely meets one in progress.
  this->hosts_.waitRuns(1);

  auto second = this->call("POST", "/api/v1/hosts/H9/onboard",
                           R"({"address":"a","username":"u","password":"p"})");
  EXPECT_EQ(second.code(), 409);
  EXPECT_EQ(second.body(), testing::ErrorBody("H9 is already being onboarded; wait for its "
                                              "OnboardAgent job to finish before starting "
                                              "another"));
  // The conflict is found before a job is recorded, so the refused request leaves no trace in the
  // job list.
  EXPECT_EQ(this->jobsOfKind("OnboardAgent").size(), 1u);

  this->hosts_.open();
  // finished() also waits for the task to give up its claim, which the third request depends on.
  EXPECT_EQ(this->finished(reply.jobId).state, "Succeeded");
  auto third = this->call("POST", "/api/v1/hosts/H9/onboard",
                          R"({"address":"a","username":"u","password":"p"})");
  this->accepted(third);
}

// Tests that looking for a claim and taking it are one step: if they were separate, both threads
// could find the host free. The gate stays closed throughout, since a winner that finished early
// would let the other request in with a second 202. TearDown opens it.
TYPED_TEST(RestOnboard, TwoAtOnceGiveOneAcceptedAndOneConflict) {
  this->hosts_.close();
  std::atomic<int> ok{0}, conflict{0};
  {
    // The inner block ends the life of the jthreads, which joins them, so both answers are counted
    // before the totals are read.
    std::vector<std::jthread> clients;
    for (const char* name : {"h9", "H9"}) {
      clients.emplace_back([this, name, &ok, &conflict] {
        auto rec = this->call("POST", std::string("/api/v1/hosts/") + name + "/onboard",
                              R"({"address":"a","username":"u","password":"p"})");
        if (rec.code() == 202) ++ok;
        if (rec.code() == 409) ++conflict;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 1);
}

// Between the claim and the start of the task, the handler itself has to give the claim back on an
// error. A claim left behind would answer 409 to later onboardings of this host.
TYPED_TEST(RestOnboard, EarlyFailuresReleaseTheClaim) {
  // A ledger that cannot be read fails the certificate, after the claim.
  ASSERT_TRUE(this->S().PutSetting(Context(), "ca.agentCerts", "[1]"));
  auto broken = this->call("POST", "/api/v1/hosts/h9/onboard",
                           R"({"address":"a","username":"u","password":"p"})");
  EXPECT_EQ(broken.code(), 500);
  EXPECT_EQ(this->log_.count({"rest issue agent cert failed"}), 1u);
  ASSERT_TRUE(this->S().PutSetting(Context(), "ca.agentCerts", ""));
  // Fails the step after the certificate. That this request gets 500 and not 409 already shows
  // that the first failure released its claim.
  this->failing_->Fail("RecordJob");
  auto noJob = this->call("POST", "/api/v1/hosts/h9/onboard",
                          R"({"address":"a","username":"u","password":"p"})");
  EXPECT_EQ(noJob.code(), 500);
  EXPECT_EQ(this->log_.count({"rest enqueue onboard job failed"}), 1u);
  this->failing_->Heal();
  // The same host again, now with a working store: the 202 shows that the failed job record
  // released the claim as well.
  this->accepted(this->call("POST", "/api/v1/hosts/h9/onboard",
                            R"({"address":"a","username":"u","password":"p"})"));
}

// The baseline is written only for a host without a desired record. Settings made by hand must
// survive a new onboarding, even when the request names a site that would have become a label.
TYPED_TEST(RestOnboard, AnExistingDesiredRecordIsKept) {
  types::Host mine;
  mine.meta.name = "h9";
  mine.spec.fqdn = "h9.custom.lab";
  mine.spec.rebootPolicy = "Never";
  auto stored = this->S().PutDesiredHost(Context(), mine);
  ASSERT_TRUE(stored.has_value());
  const onboardReply reply = this->accepted(this->call(
      "POST", "/api/v1/hosts/h9/onboard",
      R"({"address":"a","username":"u","password":"p","site":"lab"})"));
  EXPECT_EQ(this->finished(reply.jobId).state, "Succeeded");
  auto host = this->S().GetDesiredHost(Context(), "h9");
  ASSERT_TRUE(host.has_value() && host->has_value());
  // An unchanged generation, together with the unchanged fields, shows that the stored record was
  // left as it was.
  EXPECT_EQ((*host)->meta.generation, stored->meta.generation);
  EXPECT_EQ((*host)->spec.fqdn, "h9.custom.lab");
  EXPECT_TRUE(!(*host)->meta.labels || (*host)->meta.labels->empty());
  EXPECT_EQ(this->log_.count({"onboard: authored baseline desired"}), 0u);
}

// The job's message is a headline, a newline and the cut output. The first part of this case has
// output that a rule knows, the second has none and falls back to the runner's error.
TYPED_TEST(RestOnboard, AFailedBootstrap) {
  // The first line takes 19 bytes, so 1481 of the 4000 y's remain within the limit of 1500.
  const std::string output = "Access is denied.\r\n" + std::string(4000, 'y');
  this->hosts_.fail("script-failed", "on a: Access is denied.", output);
  const onboardReply reply = this->accepted(this->call(
      "POST", "/api/v1/hosts/h9/onboard", R"({"address":"a","username":"u","password":"S3cr3t-pw"})"));
  const types::Job job = this->finished(reply.jobId);
  EXPECT_EQ(job.state, "Failed");
  EXPECT_EQ(job.message, classifyBootstrapError("access is denied") + "\n" + trimmedOutput(output));
  EXPECT_TRUE(job.message.ends_with(std::string(100, 'y') + "…"));
  EXPECT_EQ(this->log_.count({"level=ERROR", "onboard bootstrap failed", "host=h9", "address=a",
                              "fault=script-failed"}),
            1u);
  EXPECT_FALSE(quiesce::Quiesced(this->registry_.get(), "h9").has_value());
  // The desired record is written after a successful bootstrap, so a failed one must not leave the
  // host behind as managed.
  EXPECT_FALSE(this->S().GetDesiredHost(Context(), "h9")->has_value());
  // The password went to the host inside the script, and nowhere else.
  EXPECT_EQ(this->log_.all().find("S3cr3t-pw"), std::string::npos);
  // Encodes whole jobs, so the password would be found in whichever field it had slipped into.
  for (const auto& j : this->jobs()) {
    EXPECT_EQ(json::Encode(j).find("S3cr3t-pw"), std::string::npos);
  }

  // Output no rule knows: the runner's error is the headline.
  this->hosts_.fail("unreachable", "nothing is listening on a:5985.", "");
  const onboardReply again = this->accepted(this->call(
      "POST", "/api/v1/hosts/h8/onboard", R"({"address":"a","username":"u","password":"p"})"));
  EXPECT_EQ(this->finished(again.jobId).message,
            "bootstrap failed: nothing is listening on a:5985.\n");
}

// Two jobs hold up the drain, a and b, the second filed under H9. Both OnboardAgent jobs are
// passed over, and h10 shows that the whole name is compared and not just its start.
TYPED_TEST(RestOnboard, TheDrainWaitsForTheHostsRunningJobs) {
  Server& srv = *this->srv_;
  const types::Job a = this->running("h9", "CreateVM");
  const types::Job b = this->running("H9", "ApplyHost");
  const types::Job own = this->running("h9", "OnboardAgent");
  this->running("h9", "OnboardAgent");  // another onboarding: never waited for
  this->running("h10", "CreateVM");
  // b started first, a was created first.
  ASSERT_TRUE(this->S().UpdateJobState(Context(), b.id, "Running", "again"));

  std::mutex mu;
  std::vector<std::string> said;
  std::atomic<bool> done{false};
  // drainHost blocks until the jobs end, so it runs on its own thread while the case finishes them
  // one by one. The mutex guards said, which the callback fills over there.
  std::jthread drain([&] {
    auto release = srv.drainHost(Context(), "h9", own.id, [&](const std::string& text) {
      std::lock_guard lock(mu);
      said.push_back(text);
    });
    EXPECT_TRUE(release.has_value());
    // A successful drain returns with the host still held, under another spelling of its name too.
    // Only the returned release frees it.
    EXPECT_EQ(quiesce::Quiesced(this->registry_.get(), "H9"), "agent update");
    if (release) (*release)();
    done = true;
  });
  // Waits up to about five seconds for n messages and reports nothing itself if they do not come;
  // the checks after it would fail instead.
  auto wait = [&](size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu);
        if (said.size() >= n) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  wait(1);
  EXPECT_EQ(quiesce::Quiesced(this->registry_.get(), "h9"), "agent update");
  ASSERT_TRUE(this->S().UpdateJobState(Context(), a.id, "Succeeded", ""));
  // Twenty times the 1 ms poll period, enough for the drain to look again and still find b.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load()) << "b is still running";
  // Failed ends the wait as well as Succeeded: the drain asks only whether a job is still Running.
  ASSERT_TRUE(this->S().UpdateJobState(Context(), b.id, "Failed", ""));
  // After the join no other thread touches said, so it is read and cleared below without the lock.
  drain.join();
  // The kinds stand in creation order, a one second before b. The first message comes once
  // although many polls found jobs.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "waiting for 2 job(s) still running on h9 (CreateVM, ApplyHost) — the "
                      "update stops the agent, which would kill them",
                      "all jobs on h9 finished; updating the agent"}));
  EXPECT_FALSE(quiesce::Quiesced(this->registry_.get(), "h9").has_value());

  // Nothing running: no message at all.
  said.clear();
  auto quiet = srv.drainHost(Context(), "h9", own.id, [&](const std::string& t) { said.push_back(t); });
  ASSERT_TRUE(quiet.has_value());
  (*quiet)();
  EXPECT_TRUE(said.empty());
}

// The three ways a drain can fail: deadline, cancelled context and store error. Each must leave h9
// free again, so the hold is checked after each one.
TYPED_TEST(RestOnboard, TheDrainGivesUp) {
  Server& srv = *this->srv_;
  this->running("h9", "CreateVM");
  // Each reading of the clock is eleven minutes on: the deadline passes on
  // the second pass.
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  // The first reading sets the deadline to minute 20, the first pass reads minute 11 and goes on
  // waiting, and the second reads minute 22 and gives up. The counter sits behind a shared_ptr
  // because std::function needs a copyable callable and drainHost copies the clock; the copies
  // have to count on together.
  srv.onboardTiming.clock = [t] {
    return Time::FromUnix(1'700'000'000 + (*t)++ * 11 * 60);
  };
  std::vector<std::string> said;
  auto late = srv.drainHost(Context(), "h9", "", [&](const std::string& s) { said.push_back(s); });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "h9 still has 1 job(s) running after 20m0s (CreateVM); the agent was left alone "
            "rather than interrupted — wait for them, or cancel them in the Tasks dock and update "
            "again");
  // Two passes found the job, but the waiting message is given on the first one only.
  EXPECT_EQ(said.size(), 1u);
  EXPECT_FALSE(quiesce::Quiesced(this->registry_.get(), "h9").has_value());
  // Without a clock of its own drainHost reads the real time, so the next drain does not run into
  // its deadline early.
  srv.onboardTiming.clock = nullptr;

  // The context ends while the drain waits.
  auto [ctx, cancel] = Context().WithCancel();
  // Cancels from inside the progress callback, which runs after the first listing and before the
  // first wait. The context is therefore already ended when the drain starts to wait, with no
  // timing involved.
  auto cancelled = srv.drainHost(ctx, "h9", "", [&cancel](const std::string&) { cancel.Cancel(); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_FALSE(quiesce::Quiesced(this->registry_.get(), "h9").has_value());

  this->failing_->Fail("ListJobsInState");
  auto broken = srv.drainHost(Context(), "h9", "", [](const std::string&) {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(),
            "could not check for running jobs on h9: injected failure of ListJobsInState");
  EXPECT_FALSE(quiesce::Quiesced(this->registry_.get(), "h9").has_value());
}

TYPED_TEST(RestOnboard, ABusyHostIsLeftAlone) {
  // The deadline equals the starting time, so the drain gives up as soon as the clock has moved
  // past it, at the latest after a few 1 ms polls.
  this->srv_->onboardTiming.drainDeadline = Duration::zero();
  this->running("h9", "CreateVM");
  const onboardReply reply = this->accepted(this->call(
      "POST", "/api/v1/hosts/h9/onboard", R"({"address":"a","username":"u","password":"p"})"));
  const types::Job job = this->finished(reply.jobId);
  EXPECT_EQ(job.state, "Failed");
  // The drain's error becomes the job's message as it is, with no bootstrap headline, since no
  // bootstrap ran.
  EXPECT_TRUE(job.message.starts_with("h9 still has 1 job(s) running after 0s (CreateVM)"))
      << job.message;
  EXPECT_TRUE(this->hosts_.runs().empty()) << "nothing was pushed";
  // A busy host is logged as a warning, unlike the failed bootstrap, which is an error.
  EXPECT_EQ(this->log_.count({"level=WARN", "agent update deferred; host is busy", "host=h9"}), 1u);
}

// The progress of one onboarding, every write of the job's state in order.
class JobLog : public store::Memory {
 public:
  using Memory::Memory;
  // Notes the write before passing it on, so the list keeps the order of the calls. The lock ends
  // with the inner block and is not held while the base class does its own work.
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override {
    {
      std::lock_guard lock(mu_);
      writes_.push_back(state + " " + message);
    }
    return Memory::UpdateJobState(ctx, id, state, message);
  }
  // Returns a copy taken under the lock, because the onboarding's threads may still be adding
  // entries.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Runs against JobLog alone, since the check needs the sequence of writes and not just the job's
// final state. A tick that came after the final write would put a finished job back to Running.
TEST(OnboardProgress, TheTickerStopsBeforeTheLastWord) {
  ::wendrel::testing::TempDir dir("onboard");
  JobLog st;
  testing::LogCapture logs;
  auto srv = NewServer(st, logs.logger());
  OnboardConfig cfg = kConfig;
  cfg.AgentBinaryPath = dir.write("agent.exe", kAgentBytes).string();
  srv->SetOnboard(cfg);
  srv->onboardTiming.tickerPeriod = 1ms;
  testing::ScriptRecorder hosts;
  hosts.install(*srv);
  hosts.answer([](const testing::ScriptRecorder::Run&) {
    // Keeps the bootstrap going for some 300 tick periods, so the percentage reaches its ceiling
    // long before the script ends.
    std::this_thread::sleep_for(300ms);
    return remoteOutput{"agent installed and started"};
  });
  auto handler = srv->Handler();
  auto rec = http::httptest::Do(handler, "POST", "/api/v1/hosts/h9/onboard",
                                R"({"address":"10.1.1.1","username":"u","password":"p"})");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  srv->tasks.wait();
  const auto writes = st.writes();
  // Fatal, because fixed positions are read below. It also gives the loop at least the indexes 16
  // and 17 to check.
  ASSERT_GE(writes.size(), 20u);
  EXPECT_EQ(writes[0], "Running Deploying agent to 10.1.1.1 — 15%");
  EXPECT_EQ(writes[1], "Running Deploying agent to 10.1.1.1 — 20%");
  // In steps of five from 15%, as the first two writes show, index 15 gets 15 + 15 * 5 = 90, so
  // from 16 on the value must stand still. The last two writes are left out, being the finalising
  // one and the outcome.
  for (size_t i = 16; i + 2 < writes.size(); ++i) {
    EXPECT_EQ(writes[i], "Running Deploying agent to 10.1.1.1 — 90%") << i;
  }
  EXPECT_EQ(writes[writes.size() - 2], "Running Deploying agent to 10.1.1.1 — 95% (finalising)");
  EXPECT_EQ(writes.back(), "Succeeded agent deployed via onboard — 100%");
  // Twenty tick periods more: a ticker that was still alive would have added writes by then.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(st.writes().size(), writes.size()) << "nothing follows the last word";
}

}  // namespace
}  // namespace wendrel::rest
