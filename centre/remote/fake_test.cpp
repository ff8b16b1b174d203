// Runs against the fake host: NTLM through gss-ntlmssp, sealed messages,
// the shell actions and the staged files, in process and as executables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "centre/remote/remote.h"
#include "testing/process.h"
#include "testing/winrm/fake_winrm.h"

namespace wendrel::remote {
namespace {

namespace fake = ::wendrel::testing::winrm;
// The account must agree with the line SetUp writes to the users file, or every sign-in in these
// tests is refused.
const std::string kUser = "TESTDOM\\alice";
const std::string kPassword = "S3cret!";

class RemoteRunFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing one file.
    users_ = ::testing::TempDir() + "winrm-users-" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // start() hands the file to the fake.
    std::ofstream(users_) << "TESTDOM:alice:S3cret!\n";
  }
  void TearDown() override {
    // The fake goes first, so it is no longer running when its users file is deleted.
    fake_.reset();
    std::remove(users_.c_str());
  }
  // Every test must call this before log(), find() or run(), since fake_ is null and host_ empty
  // until then. A failed ASSERT here leaves only this function; the test body goes on.
  void start(std::vector<fake::Rule> rules = {}) {
    fake::FakeOptions o;
    o.usersFile = users_;
    o.rules = std::move(rules);
    auto f = fake::FakeWinRM::StartOnLoopback(std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
    // The host comes without a port; tests that need one add ":5985" themselves.
    host_ = fake_->Host();
  }
  Outcome run(std::string_view script, const Context& ctx = Context::Background(),
              const std::string& password = kPassword) {
    return remote::Run(ctx, host_, kUser, password, script);
  }
  std::vector<std::string> log() const { return fake_->Log(); }
  bool logged(const std::string& line) const {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Index of the first line containing text, or -1.
  long find(const std::string& text, long from = 0) const {
    // Each call takes the log afresh. To look for a second occurrence, tests pass the first index
    // plus one; if there was no first, -1 + 1 starts the search at the beginning again.
    auto l = log();
    for (size_t i = size_t(from); i < l.size(); i++)
      if (l[i].find(text) != std::string::npos) return long(i);
    return -1;
  }

  std::string users_;
  std::unique_ptr<fake::FakeWinRM> fake_;
  std::string host_;
};

fake::Rule rule(std::string match) {
  fake::Rule r;
  r.match = std::move(match);
  return r;
}

// A script of exactly n bytes that the fake's rules can recognise.
std::string scriptOf(size_t n) {
  std::string s = "Write-Output staged;#";
  // The "#" opens a PowerShell comment, so the padding has no effect as script. The fixed part is
  // 21 bytes; a smaller n would cut into it.
  s.resize(n, 'p');
  return s;
}

TEST_F(RemoteRunFake, DirectRunSealedEndToEnd) {
  auto hi = rule("Write-Output hi");
  hi.stdoutText = "hi\r\n";
  start({hi});
  Outcome o = run("Write-Output hi");
  ASSERT_TRUE(o.ok()) << o.ErrorText();
  EXPECT_EQ(o.Stdout, "hi\r\n");
  EXPECT_EQ(o.ExitCode, 0);

  // The log is compared as a whole, so an extra sign-in, an unsealed action or a shell left
  // undeleted would fail the test as surely as a missing step.
  const std::vector<std::string> want = {
      R"({"event":"auth","user":"TESTDOM\\alice","ok":true})",
      R"({"event":"action","action":"Create","encrypted":true})",
      R"({"event":"action","action":"Command","encrypted":true})",
      R"({"event":"script","script":"Write-Output hi","prefixed":true})",
      R"({"event":"action","action":"Receive","encrypted":true})",
      R"({"event":"action","action":"Signal","encrypted":true})",
      R"({"event":"action","action":"Delete","encrypted":true})",
  };
  EXPECT_EQ(log(), want);
}

TEST_F(RemoteRunFake, OutputInChunksAndExitCodes) {
  auto big = rule("big");
  // The text is 2502 bytes and ends in a two-byte UTF-8 character, so lost, repeated or damaged
  // bytes at the joins between chunks show up in the comparison below.
  big.stdoutText = std::string(2500, 'o') + "\xC3\xA9";
  big.stderrText = "Get-Big : it went wrong";
  big.exit = 7;
  start({big});
  Outcome o = run("big");
  // A non-zero exit code is reported as an error, yet the output gathered so far is still in the
  // outcome.
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.Stdout, big.stdoutText);
  EXPECT_EQ(o.ExitCode, 7);
  EXPECT_EQ(o.error->Fault, kFaultScriptFailed);
  // The command name before " : " is gone from the summary, in line with FirstMeaningfulLine: the
  // separator stands at offset 7, within its limit of 39.
  EXPECT_EQ(o.error->Summary, "on " + host_ + ": it went wrong");
}

TEST_F(RemoteRunFake, CredentialFailures) {
  start();
  Outcome wrong = run("x", Context::Background(), "wrong");
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->Fault, kFaultAuthFailed);
  // The account appears quoted with its backslash escaped, so the text itself holds two
  // backslashes where kUser has one.
  EXPECT_EQ(wrong.error->Summary, host_ + " refused the credential presented as \"TESTDOM\\\\alice\".");
  EXPECT_TRUE(logged(R"({"event":"auth","user":"TESTDOM\\alice","ok":false})"));
  EXPECT_EQ(find("\"action\""), -1) << "nothing is sent after a refused sign-in";

  // An empty password is presented to the host, which decides.
  Outcome empty = run("x", Context::Background(), "");
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->Fault, kFaultAuthFailed);
  auto l = log();
  // Two refusals, one for each run, prove that the empty password really reached the host and was
  // not turned down beforehand.
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& x) { return x.find("\"ok\":false") != std::string::npos; }),
            2);
}

TEST_F(RemoteRunFake, UnencryptedRefusalIsUnrecognised) {
  auto refuse = rule("Get-Date");
  // This 401 is the answer to a script, after the sign-in itself was accepted, so it must not be
  // reported as kFaultAuthFailed.
  refuse.http = 401;
  start({refuse});
  Outcome o = run("Get-Date");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Fault, kFaultUnrecognised);
  EXPECT_EQ(o.error->Summary,
            host_ + " answered 401 and the reply was not in the form this connection expected, so "
                    "Wendrel cannot tell whether the credential was refused or the encrypted session "
                    "was never established.");
  EXPECT_EQ(find("\"refused\""), -1) << "everything the client sent was sealed";
}

TEST_F(RemoteRunFake, ReceiveTimeOutsAreAskedAgain) {
  auto slow = rule("slow");
  // Two receives time out and the third brings the output, hence the count of 3 below. A receive
  // that times out is not a failure of the run.
  slow.timedOut = 2;
  slow.stdoutText = "done";
  start({slow});
  Outcome o = run("slow");
  ASSERT_TRUE(o.ok()) << o.ErrorText();
  EXPECT_EQ(o.Stdout, "done");
  auto l = log();
  EXPECT_EQ(std::count(l.begin(), l.end(), R"({"event":"action","action":"Receive","encrypted":true})"), 3);
}

TEST_F(RemoteRunFake, StagedRunWritesAProtectedFileAndRunsThePayload) {
  auto staged = rule("^Write-Output staged;");
  staged.stdoutText = "staged ok";
  start({staged});
  // Long enough to be staged in a file, where the short scripts of the other tests are sent
  // directly.
  const std::string script = scriptOf(2001);
  Outcome o = run(script);
  ASSERT_TRUE(o.ok()) << o.ErrorText();
  EXPECT_EQ(o.Stdout, "staged ok");

  long create = find("\"event\":\"create\"");
  ASSERT_GE(create, 0);
  const std::string line = log()[size_t(create)];
  // The file must already be protected in its create event, before any part of the script is
  // appended.
  EXPECT_NE(line.find("\"protected\":true"), std::string::npos) << line;
  long first = find("\"event\":\"append\"");
  EXPECT_GT(first, create);
  // The 2001 bytes are 667 groups of three, which base64 turns into 2668 characters: one part of
  // 1800 and one of 868.
  EXPECT_NE(log()[size_t(first)].find("\"chars\":1800"), std::string::npos);
  long second = find("\"event\":\"append\"", first + 1);
  ASSERT_GT(second, first);
  EXPECT_NE(log()[size_t(second)].find("\"chars\":868"), std::string::npos);
  // The expected log line is built with the JSON writer because the script is too long to spell
  // out. It shows that the parts were put together again into exactly the script given.
  std::string payload;
  json::Writer w(payload);
  w.BeginObject();
  w.Key("event");
  w.String("payload");
  w.Key("script");
  w.String(script);
  w.EndObject();
  EXPECT_TRUE(logged(payload));
  EXPECT_TRUE(fake_->Files().empty()) << "the runner removed the file";
  // Looks for a second sign-in after the first; creating, filling, running and removing the file
  // all share one.
  EXPECT_EQ(find("\"event\":\"auth\"", find("\"event\":\"auth\"") + 1), -1) << "one sign-in for the run";
}

TEST_F(RemoteRunFake, FailedPartRemovesTheStagedFile) {
  auto second = rule("Add-Content");
  // The first part is accepted and the second gets a 500, so the file exists and is half written
  // when the run fails.
  second.nth = 2;
  second.http = 500;
  start({second});
  Outcome o = run(scriptOf(2001));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Fault, kFaultUnrecognised);
  EXPECT_NE(o.error->Detail.find("500"), std::string::npos) << o.error->Detail;
  long create = find("\"event\":\"create\"");
  ASSERT_GE(create, 0);
  std::string createLine = log()[size_t(create)];
  // Cuts the path member out of the create event, still JSON-escaped, so that the removal can be
  // matched as an exact line for the same file. This relies on "protected" coming right after
  // "path".
  std::string path = createLine.substr(createLine.find("\"path\":"), createLine.find(",\"protected\"") - createLine.find("\"path\":"));
  long removal = find("{\"event\":\"remove\"," + path + "}");
  // A missing removal gives -1 and fails here as well.
  EXPECT_GT(removal, find("\"event\":\"append\"")) << "removed after the failed part";
  EXPECT_TRUE(fake_->Files().empty());
}

TEST_F(RemoteRunFake, RemovalRunsAfterTheDeadline) {
  auto stall = rule("Add-Content");
  stall.nth = 2;
  // The stall lasts twice as long as the 3000 ms deadline below, so the second part cannot finish
  // in time.
  stall.delayMs = 6000;
  start({stall});
  // The deadline must fall inside the stalled part, after the file exists:
  // generous enough that sign-in, creation and the first part finish on a
  // loaded machine, well short of the stall.
  const Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(3000));
  Outcome o = run(scriptOf(2001), ctx);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Fault, kFaultTimedOut) << o.error->Detail;
  EXPECT_NE(o.error->Detail.find("context deadline exceeded"), std::string::npos) << o.error->Detail;
  // The context has already expired by now, so the removal must not depend on it, or the script
  // would stay behind on the host.
  long removal = find("\"event\":\"remove\"");
  ASSERT_GE(removal, 0);
  // The run's connection died with the deadline; the removal signed in anew.
  EXPECT_GT(find("\"event\":\"auth\"", find("\"event\":\"auth\"") + 1), 0);
  EXPECT_TRUE(fake_->Files().empty());
}

TEST_F(RemoteRunFake, NamesResolveThroughTheGivenResolver) {
  auto hi = rule("hostname");
  hi.stdoutText = "WIN1";
  start({hi});
  Options opts;
  // Only this one name is known and it leads to the fake; nullopt stands for a name that does not
  // resolve.
  opts.resolve = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "win1.corp.test") return host_;
    return std::nullopt;
  };
  Outcome ok = remote::Run(Context::Background(), "win1.corp.test", kUser, kPassword, "hostname", opts);
  ASSERT_TRUE(ok.ok()) << ok.ErrorText();
  EXPECT_EQ(ok.Stdout, "WIN1");

  Outcome missing = remote::Run(Context::Background(), "nowhere.corp.test", kUser, kPassword, "x", opts);
  ASSERT_TRUE(missing.error);
  // A failed lookup has its own fault, distinct from a host that resolves but does not answer.
  EXPECT_EQ(missing.error->Fault, kFaultNameNotResolved);
  EXPECT_EQ(missing.error->Summary, "nowhere.corp.test does not resolve from the centre.");
  EXPECT_EQ(missing.error->Detail, "dial tcp: lookup nowhere.corp.test: no such host");
}

TEST_F(RemoteRunFake, NothingListening) {
  start();
  std::string host = host_;
  fake_.reset();  // the address is now closed
  Outcome o = remote::Run(Context::Background(), host, kUser, kPassword, "x");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Fault, kFaultUnreachable);
  // A refused connection is explained by its likely cause and names the port, 5985, which is
  // WinRM's usual one for HTTP.
  EXPECT_EQ(o.error->Summary, "nothing is listening on " + host + ":5985, so WinRM is not enabled or is "
                                                             "not running on " + host + ".");
}

// The kit's executables, as an operator would run them.
TEST_F(RemoteRunFake, Executables) {
  const std::string rules = ::testing::TempDir() + "winrm-rules-" + std::to_string(::getpid());
  const std::string logPath = ::testing::TempDir() + "winrm-log-" + std::to_string(::getpid());
  // The \r\n inside the raw literal is a JSON escape for the fake to decode, not a line break in
  // the file.
  std::ofstream(rules) << R"({"match":"Write-Output hi","stdout":"hi\r\n"})" << "\n";
  // A log left by an earlier process with the same id would otherwise supply the first line read
  // at the end.
  std::remove(logPath.c_str());
  // Hold a free loopback address with the in-process fake, then hand it over.
  start();
  const std::string host = host_;
  // The address must be free before the child can listen on it.
  fake_.reset();
  ::wendrel::testing::Child child({WENDREL_FAKE_WINRM_BIN, "--listen", host + ":5985", "--users", users_,
                                   "--rules", rules, "--log", logPath});
  // Waiting for this line keeps the client from connecting before the child is listening.
  ASSERT_TRUE(child.WaitForOutput("listening " + host + ":5985")) << child.Output();

  auto ok = ::wendrel::testing::RunProcess(
      {WENDREL_WINRM_RUN_BIN, "--host", host, "--user", kUser, "--password", kPassword, "--script",
       "Write-Output hi"});
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  // The result is printed as JSON, so the line ending shows up in its escaped form.
  EXPECT_NE(ok.out.find(R"("stdout":"hi\r\n")"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(R"("error":null)"), std::string::npos) << ok.out;

  auto bad = ::wendrel::testing::RunProcess(
      {WENDREL_WINRM_RUN_BIN, "--host", host, "--user", kUser, "--password", "wrong", "--script", "x"});
  // A failed run sets the exit code to 1 and still prints its JSON result to standard output,
  // where the fault can be read.
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.out.find(R"("fault":"auth-failed")"), std::string::npos) << bad.out;

  // The child is still running, so its events must reach the file as they happen and not only at
  // exit. The first line belongs to the good run, which came before the refused one.
  std::ifstream in(logPath);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, R"({"event":"auth","user":"TESTDOM\\alice","ok":true})");
  std::remove(rules.c_str());
  std::remove(logPath.c_str());
}

}  // namespace
}  // namespace wendrel::remote
