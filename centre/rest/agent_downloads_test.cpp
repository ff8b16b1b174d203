// What hosts and directory administrators download: the agent file, read
// afresh on every request with ranges and conditional requests, and the
// provisioning script, served byte for byte and checked statically here
// (PowerShell is not on this machine).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "centre/http/httptest.h"
#include "centre/rest/embedded/rest_scripts.h"
#include "centre/rest/onboard.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "testing/temp_dir.h"

namespace wendrel::rest {
namespace {

// Requests the agent file and the provisioning script through the Server's handler, and searches
// the provisioning, uninstall and bootstrap scripts as plain text without running them. For the
// agent, SetUp writes a small file with a fixed modification time and points the onboarding
// settings at it; tests then replace or remove that file, or change the settings, and ask again
// through get. For the provisioning script, the embedded copy is the reference for what is served
// and, when the source tree can be found, is itself compared with the file there. The checks on
// script text depend on exact wording and line ends, so an edit to a script can require an edit
// here.
const char kAgentPath[] = "/agent/wendrel-agent.exe";
const char kScriptPath[] = "/downloads/provision-wendrel-agent-account.ps1";

class AgentDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = NewServer(store_, log_.logger());
    // Sign-in on: both downloads are open all the same.
    srv_->SetAuth(true);
    // 1000 bytes of 'a' and the four of "tail" make 1004. The different ending lets a range test
    // tell the end of the file from its start.
    agent_ = dir_.write("wendrel-agent.exe", std::string(1000, 'a') + "tail").string();
    // This Unix time is Tue, 14 Nov 2023 22:13:20 GMT, the date that the Last-Modified and
    // If-Modified-Since checks are built on.
    setModTime(agent_, 1'700'000'000);
    srv_->SetOnboard(OnboardConfig{agent_, "http://c/agent/wendrel-agent.exe", "c:9443"});
    handler_ = srv_->Handler();
  }
  // Sets access and modification time alike, in whole seconds, which is also the resolution of an
  // HTTP date.
  static void setModTime(const std::string& path, time_t t) {
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  // Sends a request with an empty body to the handler built in SetUp. The same handler is used for
  // the whole test, so later changes to the file or to srv_->onboard have to show through it.
  http::httptest::Recorder get(std::string_view target, http::Headers headers = {},
                               std::string_view method = "GET") {
    return http::httptest::Do(handler_, method, target, "", std::move(headers));
  }

  ::wendrel::testing::TempDir dir_{"agent-download"};
  std::string agent_;
  // The store and the log are declared before the server that is built on them, so they are
  // destroyed after it.
  store::Memory store_;
  testing::LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

TEST_F(AgentDownload, WholeFileWithItsHeaders) {
  auto rec = get(kAgentPath);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), std::string(1000, 'a') + "tail");
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(rec.headers().get("Content-Disposition"), "attachment; filename=\"wendrel-agent.exe\"");
  EXPECT_EQ(rec.headers().get("Content-Length"), "1004");
  EXPECT_EQ(rec.headers().get("Accept-Ranges"), "bytes");
  EXPECT_EQ(rec.headers().get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(AgentDownload, RangesConditionalsAndHead) {
  // One request and its expected answer; an empty contentRange stands for an answer without that
  // header.
  struct Case {
    const char* label;
    http::Headers headers;
    const char* method;
    int status;
    std::string body;
    std::string contentRange;
  };
  // Byte positions run from 0 to 1003. "bytes=-4" means the last four, so 1004 - 4 = 1000 up to
  // 1003, while 2000 lies past the end and gets 416 with only the size in Content-Range. For
  // If-Modified-Since, the file's own time or a later one gives 304, and one second earlier gives
  // the whole file.
  const Case cases[] = {
      {"the first ten bytes", {{"Range", "bytes=0-9"}}, "GET", 206, "aaaaaaaaaa", "bytes 0-9/1004"},
      {"the last four", {{"Range", "bytes=-4"}}, "GET", 206, "tail", "bytes 1000-1003/1004"},
      {"past the end", {{"Range", "bytes=2000-"}}, "GET", 416, "", "bytes */1004"},
      {"not modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "GET", 304, "",
       ""},
      {"not modified, later", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, "GET", 304,
       "", ""},
      {"modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 200,
       std::string(1000, 'a') + "tail", ""},
      {"head", {}, "HEAD", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = get(kAgentPath, c.headers, c.method);
    EXPECT_EQ(rec.code(), c.status);
    // The text of a 416 answer is left open; only its status and Content-Range are held.
    if (c.status != 416) {
      EXPECT_EQ(rec.body(), c.body);
    }
    EXPECT_EQ(rec.headers().get("Content-Range"), c.contentRange);
  }
  // HEAD has no body but still states the length that GET would send.
  EXPECT_EQ(get(kAgentPath, {}, "HEAD").headers().get("Content-Length"), "1004");
}

TEST_F(AgentDownload, AReplacedFileIsServedAtOnceAndAMissingOneGivesTheHint) {
  // Fetching the old file first gives any caching a chance to take hold, so that the new body
  // below proves a fresh read.
  ASSERT_EQ(get(kAgentPath).body().size(), 1004u);
  std::filesystem::remove(agent_);
  dir_.write("wendrel-agent.exe", "new agent");
  // The new time is Fri, 15 Jan 2027 08:00:00 GMT, so Last-Modified has to follow the replaced
  // file as well.
  setModTime(agent_, 1'800'000'000);
  auto fresh = get(kAgentPath);
  EXPECT_EQ(fresh.body(), "new agent");
  EXPECT_EQ(fresh.headers().get("Last-Modified"), "Fri, 15 Jan 2027 08:00:00 GMT");

  std::filesystem::remove(agent_);
  auto gone = get(kAgentPath);
  EXPECT_EQ(gone.code(), 503);
  EXPECT_TRUE(gone.body().starts_with("this centre is configured to serve the Windows agent from " +
                                      agent_ + ", and there is no file there."))
      << gone.body();
  // The whole body is agentMissingText and a newline; the prefix check above holds the wording
  // itself, which this comparison alone would not.
  EXPECT_EQ(gone.body(), agentMissingText(agent_) + "\n");
  EXPECT_NE(gone.body().find("Wendrel Manager (Status → Agent binary)"), std::string::npos);
  EXPECT_TRUE(gone.headers().get("Content-Type").starts_with("text/plain"));

  // A folder cannot be served.
  srv_->onboard->AgentBinaryPath = dir_.path().string();
  auto folder = get(kAgentPath);
  EXPECT_EQ(folder.code(), 500);
  EXPECT_EQ(log_.count({"rest open agent binary failed"}), 1u);
}

TEST_F(AgentDownload, NotConfigured) {
  // Two states count as not configured: onboarding settings with an empty path, here, and no
  // settings at all, after the reset below. Both answer 503.
  srv_->onboard->AgentBinaryPath.clear();
  auto empty = get(kAgentPath);
  EXPECT_EQ(empty.code(), 503);
  EXPECT_EQ(empty.body(),
            testing::ErrorBody("push onboarding is not configured (no -agent-binary)"));
  srv_->onboard.reset();
  EXPECT_EQ(get(kAgentPath).code(), 503);
}

TEST_F(AgentDownload, ProvisionScriptIsServedByteForByte) {
  const EmbeddedFile* script = embedded::rest_scripts().Find("provision-wendrel-agent-account.ps1");
  // Stops the test here, since script is dereferenced below.
  ASSERT_NE(script, nullptr);
  auto rec = get(kScriptPath);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), script->bytes());
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(rec.headers().get("Content-Disposition"),
            "attachment; filename=\"provision-wendrel-agent-account.ps1\"");
  EXPECT_FALSE(rec.headers().has("Last-Modified"));
  // No modification time, so nothing is ever "not modified"; ranges work.
  EXPECT_EQ(get(kScriptPath, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}).code(), 200);
  auto part = get(kScriptPath, {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), script->bytes().substr(0, 2));
  // The file on disk is what went in, so the tree's line ends are kept.
  const char* source = std::getenv("WENDREL_SOURCE_DIR");
  // Without the environment variable the comparison with the source tree is skipped and the test
  // can still pass.
  if (source != nullptr) {
    // Binary mode keeps the CRLF line ends as they are on disk.
    std::ifstream in(std::string(source) + "/centre/rest/scripts/provision-wendrel-agent-account.ps1",
                     std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(disk, script->bytes());
  }
}

TEST(ProvisionScript, StaticChecks) {
  const EmbeddedFile* file = embedded::rest_scripts().Find("provision-wendrel-agent-account.ps1");
  ASSERT_NE(file, nullptr);
  const std::string s(file->bytes());
  ASSERT_FALSE(s.empty());

  // CRLF everywhere, no bare LF and no lone CR.
  size_t lines = 0;
  // Checks both directions: each LF needs a CR before it, and each CR needs an LF after it. The
  // index tests keep the first and last byte from reading outside the string.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++lines;
      ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (s[i] == '\r') {
      ASSERT_TRUE(i + 1 < s.size() && s[i + 1] == '\n') << "lone CR at " << i;
    }
  }
  EXPECT_TRUE(s.ends_with("\r\n"));
  EXPECT_GT(lines, 100u);

  EXPECT_NE(s.find("[CmdletBinding(SupportsShouldProcess=$true, ConfirmImpact='High')]"),
            std::string::npos);
  const size_t param = s.find("\r\nparam(");
  ASSERT_NE(param, std::string::npos);
  // The block ends at the first line that holds nothing but a closing parenthesis, so those inside
  // it, as in "@()", do not cut it short.
  const size_t paramEnd = s.find("\r\n)\r\n", param);
  ASSERT_NE(paramEnd, std::string::npos);
  const std::string block = s.substr(param, paramEnd - param);
  struct Param {
    const char* declaration;
  };
  // The comma after a declaration is part of the match, so giving a default value to a parameter
  // listed without one fails the test.
  const Param params[] = {
      {"[string]$OuDistinguishedName,"},
      {"[string]$ServiceAccountName,"},
      {"[string]$LocalAdminGroupName = 'WendrelAgentLocalAdmins',"},
      {"[ValidateSet('Gpo', 'Direct')]\r\n  [string]$LocalAdminMode = 'Gpo',"},
      {"[string]$GpoName = 'Wendrel Agent - Local Admins',"},
      {"[string[]]$TargetHosts = @(),"},
      {"[SecureString]$ServiceAccountPassword,"},
      {"[switch]$AllowHostConsole,"},
      {"[string]$HostConsoleGpoName = 'Wendrel Agent - Host Console (NLA)',"},
      {"[switch]$AllowDomainJoin,"},
      {"[switch]$Remove"},
  };
  for (const auto& p : params) EXPECT_NE(block.find(p.declaration), std::string::npos) << p.declaration;
  // Counts the places where a type's closing bracket meets a variable name. The total equals the
  // list above, so a parameter added to the script but not to the list is noticed.
  size_t declared = 0;
  for (size_t at = block.find("]$"); at != std::string::npos; at = block.find("]$", at + 2)) ++declared;
  EXPECT_EQ(declared, 11u) << block;
  EXPECT_NE(block.find("[Parameter(Mandatory=$true)]\r\n  [ValidateNotNullOrEmpty()]\r\n  "
                       "[string]$OuDistinguishedName"),
            std::string::npos);

  // The account name's pattern, as PowerShell would apply it.
  std::string pattern;
  // Captures what stands between the single quotes of the ValidatePattern directly above
  // ServiceAccountName; another attribute placed between the two would break the match.
  ASSERT_TRUE(RE2::PartialMatch(s, R"(\[ValidatePattern\('([^']*)'\)\]\r\n  \[string\]\$ServiceAccountName)",
                                &pattern));
  // ValidatePattern ignores letter case by default, hence the flag. The tests use PartialMatch, so
  // the pattern's own anchors have to reject the names with a bad part.
  const RE2 name("(?i)" + pattern);
  ASSERT_TRUE(name.ok()) << pattern;
  // The last name has 20 characters and is accepted; the first of the bad ones adds one more and
  // is refused.
  for (const char* ok : {"svc-wendrel", "a.b_c", "A", "abcdefghij0123456789"}) {
    EXPECT_TRUE(RE2::PartialMatch(ok, name)) << ok;
  }
  for (const char* bad : {"abcdefghij0123456789x", "bad name", "", "a/b", "svc$"}) {
    EXPECT_FALSE(RE2::PartialMatch(bad, name)) << bad;
  }

  // Only the presence of each text is checked, not its place or order.
  for (const char* text : {
           "'Precondition failed: ' + $What + [Environment]::NewLine + 'Remedy: ' + $Remedy",
           "Write-Output 'Created:'", "Write-Output 'Already present:'", "Write-Output 'Failed:'",
           "if ($failed.Count -gt 0) { exit 1 }", "$AdministratorsSid = 'S-1-5-32-544'",
           "<Properties action=\"U\"", "deleteAllUsers=\"0\" deleteAllGroups=\"0\"",
           "-ValueName 'UserAuthentication' -Type DWord -Value 0", "'/I:T' 'CC;computer'",
           "'/I:T' 'WP;msDS-AllowedToDelegateTo'", "'/I:S' 'CA;Reset Password;computer'",
           "-PasswordNeverExpires $true", "$PSCmdlet.ShouldProcess(", "Get-LinkedGpo",
           "No delegation privilege"}) {
    EXPECT_NE(s.find(text), std::string::npos) << text;
  }
  // The host console switch: off by default, and its help and its
  // confirmation both say what turning Network Level Authentication off
  // exposes, and that the console does not need it.
  EXPECT_EQ(s.find("$AllowHostConsole ="), std::string::npos);
  const size_t help = s.find(".PARAMETER AllowHostConsole");
  // Starts one past the heading just found, so that it finds the next parameter's heading and not
  // the same one.
  const size_t helpEnd = s.find(".PARAMETER", help + 1);
  ASSERT_NE(help, std::string::npos);
  const std::string helpText = s.substr(help, helpEnd - help);
  // The step is cut out between two comments of the script, so those comments have to keep their
  // wording for this test to work.
  const size_t step3 = s.find("# 3. Network Level Authentication");
  ASSERT_NE(step3, std::string::npos);
  const std::string step3Text = s.substr(step3, s.find("# 4 and 5.", step3) - step3);
  for (const std::string& text : {helpText, step3Text}) {
    EXPECT_NE(text.find("Network Level"), std::string::npos);
    EXPECT_NE(text.find("logon screen"), std::string::npos);
    EXPECT_NE(text.find("host console"), std::string::npos);
  }
  EXPECT_NE(step3Text.find("Network Level Authentication"), std::string::npos);
  EXPECT_NE(step3Text.find("ShouldProcess"), std::string::npos);
}

TEST(UninstallScript, FixedTextAndItsSteps) {
  const std::string s = uninstallScript();
  EXPECT_EQ(s.find("@@"), std::string::npos);
  EXPECT_TRUE(s.ends_with("Write-Output 'RESULT=OK'\n")) << s;
  // Gives the first position of a text. A missing text fails the test at once, so the npos it then
  // returns cannot let a comparison below hide the loss.
  auto at = [&s](std::string_view text) {
    size_t i = s.find(text);
    EXPECT_NE(i, std::string::npos) << text;
    return i;
  };
  // The comparisons from here on hold the order of the script: errors made fatal first, then the
  // service stopped, the agent's own uninstall run, and leftover processes stopped after it.
  EXPECT_LT(at("$ErrorActionPreference = 'Stop'"), at("$agentExe = 'C:\\wendrel\\wendrel-agent.exe'"));
  EXPECT_LT(at("Stop-Service -Name WendrelAgent -Force"), at("& $agentExe -uninstall"));
  EXPECT_LT(at("& $agentExe -uninstall"), at("Stop-Process -Force"));
  EXPECT_LT(at("$i -lt 20"), at("Start-Sleep -Milliseconds 500"));
  // Called for its presence check alone; the position is not used.
  at("$i -lt 30");
  // The agent file's removal stands before the message about a service that is still there.
  EXPECT_LT(at("Remove-Item -LiteralPath $agentExe"),
            at("WendrelAgent service still present after uninstall -- it may be held by another "
               "process."));
  // The folder, its certificates and the log stay.
  EXPECT_EQ(s.find("Remove-Item -LiteralPath $dir"), std::string::npos);
  EXPECT_EQ(s.find("agent.log"), std::string::npos);
  // The same removal runs at the start of every onboarding.
  const std::string boot = buildBootstrapScript(OnboardConfig{}, "h", "u", "p", "", "", "", "x");
  EXPECT_NE(boot.find("Stop-Service -Name WendrelAgent -Force -ErrorAction SilentlyContinue"),
            std::string::npos);
}

}  // namespace
}  // namespace wendrel::rest
