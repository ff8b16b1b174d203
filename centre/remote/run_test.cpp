// The runner's decisions over a scripted connection: no network.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/base64.h"
#include "centre/remote/runner.h"

namespace wendrel::remote {
namespace {

// What every connection of one run saw, and what it answers.
struct Host {
  // Answers a script; the default: exit 0, no output.
  std::function<Client::Outcome(const std::string& script, int connection)> answer;
  // The log outlives the shells, so a test can see which connection carried each script and in
  // what order.
  std::vector<std::pair<int, std::string>> scripts;  // connection number, script
  std::vector<bool> deadlineLeft;                     // per script: the context still ran
  int connections = 0;
  bool breakOnError = true;  // a transport error leaves the connection unusable
};

// Records every script in the shared Host before answering it. Broken state belongs to the single
// shell, as with a real connection, so a replacement shell starts usable.
class FakeShell : public Shell {
 public:
  FakeShell(Host& h, int n) : host_(h), n_(n) {}
  Client::Outcome RunPowerShell(const Context& ctx, std::string_view script) override {
    host_.scripts.emplace_back(n_, std::string(script));
    // Sampled before the answer runs, so an answer that cancels the context affects only the
    // entries of later scripts.
    host_.deadlineLeft.push_back(!ctx.Cancelled());
    Client::Outcome r = host_.answer ? host_.answer(std::string(script), n_) : Client::Outcome{};
    if (r.error && host_.breakOnError) broken_ = true;
    return r;
  }
  bool Broken() const override { return broken_; }

 private:
  Host& host_;
  int n_;
  bool broken_ = false;
};

// Connections are numbered from 1 in the order they are opened. The factory holds a reference, so
// the Host must outlive it.
Connect connectTo(Host& h) {
  return [&h] { return std::make_unique<FakeShell>(h, ++h.connections); };
}

// Makes the staged file's name predictable: 8 bytes of 0xab become the tag abababababababab, which
// kPath below spells out.
RandomSource fixedRandom() {
  return [](size_t n) -> Result<std::string> { return std::string(n, '\xab'); };
}

const std::string kPath = "C:\\Windows\\Temp\\wendrel-abababababababab.b64";

// Enters at runWith, so Run's argument checks, its timeout and the real client are bypassed.
Outcome run(Host& h, std::string_view script, const Context& ctx = Context::Background()) {
  return runWith(ctx, "win1", "TESTDOM\\alice", script, connectTo(h), fixedRandom());
}

// Leaves the transport error unset, so the code under test must judge the result by its exit code
// alone.
Client::Outcome exitWith(int code, std::string out = "", std::string err = "") {
  Client::Outcome r;
  r.output = {std::move(out), std::move(err), code};
  return r;
}
// The kind is Other, which makes classify decide by the text, and FakeShell marks its connection
// broken.
Client::Outcome transport(std::string text, std::string err = "") {
  Client::Outcome r;
  r.output.stderrText = std::move(err);
  r.error = TransportError{TransportKind::Other, std::move(text)};
  return r;
}

// Gives l1 to l30 with no trailing newline, so a cap of n lines must report exactly 30 - n more.
std::string lines30() {
  std::string s;
  for (int i = 1; i <= 30; i++) s += (i > 1 ? "\n" : "") + ("l" + std::to_string(i));
  return s;
}

bool isAppend(const std::string& s) { return s.starts_with("Add-Content"); }
bool isRemove(const std::string& s) { return s.starts_with("Remove-Item"); }

// A missing argument is reported without a cause, since no transport error was there to classify.
TEST(RemoteRun, ArgumentsAreCheckedBeforeAnyConnection) {
  Outcome noHost = remote::Run(Context::Background(), "", "u", "p", "x");
  ASSERT_TRUE(noHost.error);
  EXPECT_EQ(noHost.error->Fault, kFaultNameNotResolved);
  EXPECT_EQ(noHost.error->Host, "");
  EXPECT_EQ(noHost.error->Summary, "no address was given for the host.");
  EXPECT_FALSE(noHost.error->cause);

  // 127.0.0.1 port 5985 need not be closed: no connection is made at all.
  Outcome noUser = remote::Run(Context::Background(), "127.0.0.1", "", "p", "x");
  ASSERT_TRUE(noUser.error);
  EXPECT_EQ(noUser.error->Fault, kFaultAuthFailed);
  EXPECT_EQ(noUser.error->Summary, "no credential was given for 127.0.0.1.");
  EXPECT_FALSE(noUser.error->cause);
  EXPECT_EQ(noUser.Stdout, "");
}

// Pins both sides of the direct limit and the exact sequence of commands a staged run sends.
TEST(RemoteRun, ThresholdCountsBytes) {
  Host direct;
  std::string at2000(2000, 'a');
  EXPECT_TRUE(run(direct, at2000).ok());
  ASSERT_EQ(direct.scripts.size(), 1u);
  EXPECT_EQ(direct.scripts[0].second, at2000);

  // 1000 two-byte characters are 2000 bytes and still direct; one more byte stages.
  Host twoByte;
  std::string accented;
  for (int i = 0; i < 1000; i++) accented += "\xC3\xA9";
  EXPECT_TRUE(run(twoByte, accented).ok());
  EXPECT_EQ(twoByte.scripts.size(), 1u);

  Host staged;
  // 2001 bytes are 667 groups of three, so the base64 payload has 667 * 4 = 2668 characters: one
  // part of 1800 and one of 868.
  std::string at2001(2001, 'a');
  Outcome o = run(staged, at2001);
  EXPECT_TRUE(o.ok()) << o.ErrorText();
  ASSERT_EQ(staged.scripts.size(), 4u);  // create, two parts, runner
  EXPECT_EQ(staged.connections, 1) << "one connection for every command of the run";
  EXPECT_NE(staged.scripts[0].second.find("New-Item -ItemType File -Path '" + kPath + "' -Force"),
            std::string::npos);
  std::string payload = EncodeStdBase64(at2001);
  ASSERT_EQ(payload.size(), 2668u);
  EXPECT_EQ(staged.scripts[1].second, "Add-Content -LiteralPath '" + kPath + "' -Value '" +
                                          payload.substr(0, 1800) + "' -NoNewline -Encoding ascii");
  EXPECT_EQ(staged.scripts[2].second, "Add-Content -LiteralPath '" + kPath + "' -Value '" +
                                          payload.substr(1800) + "' -NoNewline -Encoding ascii");
  EXPECT_EQ(staged.scripts[3].second, runnerScript(kPath));
}

// Pins the text of the scripts that guard the staged file: the creation must cut inherited access
// and grant it by SID, which does not depend on the host's language.
TEST(RemoteRun, ProtectedFileAndRunnerText) {
  const std::string create = createStagedScript(kPath);
  for (const char* want : {"New-Item -ItemType File -Path", "SetAccessRuleProtection($true,$false)",
                           "'S-1-5-18'", "'S-1-5-32-544'", "'FullControl'", "Set-Acl -LiteralPath"}) {
    EXPECT_NE(create.find(want), std::string::npos) << want;
  }
  // The order inside the runner is the point: the file is read, then removed in finally, and only
  // then is the script invoked, so a script that fails or hangs leaves no file behind.
  EXPECT_EQ(runnerScript(kPath),
            "$ErrorActionPreference='Stop'\n"
            "try { $b = (Get-Content -LiteralPath '" + kPath + "' -Raw) -replace '\\s','' }\n"
            "finally { Remove-Item -LiteralPath '" + kPath + "' -Force -ErrorAction SilentlyContinue }\n"
            "Invoke-Expression ([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($b)))");
  // A quote in the path must be doubled, or it would end the PowerShell literal early.
  EXPECT_EQ(removeStagedScript("C:\\it's"),
            "Remove-Item -LiteralPath 'C:\\it''s' -Force -ErrorAction SilentlyContinue");
}

// Whichever staging command fails, the run must stop there, name the right part and send the
// removal as its last command.
TEST(RemoteRun, FailedPartStopsStagingAndRemovesTheFile) {
  struct Case {
    std::string name;
    int failAt;  // index among the staging commands: 0 creation, 1.. the parts
    bool transportFailure;
    std::string wantSummary;
    std::string wantFault;
  };
  // A 3750-byte script is a 5000-character payload: three parts.
  const std::string script(3750, 'x');
  const Case cases[] = {
      {"third part exits non-zero", 3, false, "could not stage the script on win1 (part 3 of 3 failed).",
       std::string(kFaultScriptFailed)},
      {"creation counts as part 1", 0, false, "could not stage the script on win1 (part 1 of 3 failed).",
       std::string(kFaultScriptFailed)},
      {"transport failure in part 2", 2, true,
       "the connection to win1 failed and Wendrel does not recognise the reason.",
       std::string(kFaultUnrecognised)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    int n = 0;
    h.answer = [&](const std::string& s, int) -> Client::Outcome {
      // Removals are answered before the counter moves, so failAt indexes only the creation and
      // the parts.
      if (isRemove(s)) return {};
      if (n++ == c.failAt) {
        // The exit-code case fills both streams to show that the detail comes from trimmed stderr
        // and that stdout is left out.
        return c.transportFailure ? transport("EOF", "partial") : exitWith(1, "ignored", "  disk full \n");
      }
      return {};
    };
    Outcome o = run(h, script);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->Summary, c.wantSummary);
    EXPECT_EQ(o.error->Fault, c.wantFault);
    // The outputs of a staging command are not the script's own, so they must not appear in the
    // Outcome.
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "");
    EXPECT_EQ(o.ExitCode, 0);
    if (!c.transportFailure) {
      EXPECT_EQ(o.error->Detail, "disk full");
      EXPECT_EQ(o.error->Remedy, "");
      EXPECT_FALSE(o.error->cause);
    } else {
      // The transport error's text comes first and the stderr received with it follows on the next
      // line.
      EXPECT_EQ(o.error->Detail, "EOF\npartial");
    }
    ASSERT_FALSE(h.scripts.empty());
    EXPECT_EQ(h.scripts.back().second, removeStagedScript(kPath));
    // Commands 0 to failAt make failAt + 1, and the removal adds one: a failure at index 2 gives
    // creation, two parts and the removal, 4 in all.
    EXPECT_EQ(size_t(c.failAt) + 2, h.scripts.size()) << "nothing after the failed part but the removal";
    // A broken connection is replaced for the removal.
    EXPECT_EQ(h.scripts.back().first, c.transportFailure ? 2 : 1);
  }
}

// Cancels the run's context in the middle of staging and checks that the file is still removed.
TEST(RemoteRun, RemovalOutlivesTheRunsDeadline) {
  Host h;
  auto [ctx, cancel] = Context::Background().WithCancel();
  int parts = 0;
  h.answer = [&, &cancel = cancel](const std::string& s, int) -> Client::Outcome {
    // 3000 bytes encode to 4000 characters, three parts, so failing the second append leaves a
    // file that is only partly written.
    if (isAppend(s) && ++parts == 2) {
      cancel.Cancel();
      // The text contains "context deadline exceeded", which classify turns into the timed-out
      // fault expected below.
      return transport("Post \"http://win1:5985/wsman\": context deadline exceeded");
    }
    return {};
  };
  Outcome o = run(h, std::string(3000, 'x'), ctx);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Fault, kFaultTimedOut);
  ASSERT_TRUE(isRemove(h.scripts.back().second));
  // The caller's context was already cancelled when the removal was sent, so a live context here
  // cannot be the run's.
  EXPECT_TRUE(h.deadlineLeft.back()) << "the removal runs under a context of its own";
  // The transport error broke connection 1, so the removal has to open a second one.
  EXPECT_EQ(h.scripts.back().first, 2);
}

// Separates a runner that finished with an error from one whose connection was lost: only the
// second needs a removal from the centre.
TEST(RemoteRun, RunnerOutcomes) {
  // Exit non-zero: detail cut to 20 lines, no removal (the runner removed it).
  Host failing;
  failing.answer = [](const std::string& s, int) -> Client::Outcome {
    // This prefix is that of runnerScript; the staging commands fall through and succeed.
    if (s.starts_with("$ErrorActionPreference='Stop'\ntry")) return exitWith(2, lines30(), "");
    return {};
  };
  Outcome o = run(failing, std::string(2500, 'y'));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Fault, kFaultScriptFailed);
  EXPECT_EQ(o.error->Summary, "on win1: l1");
  // The staged run keeps 20 lines where the direct run keeps 12, so 30 lines leave 10 uncounted in
  // the detail; Stdout below is still complete.
  EXPECT_TRUE(o.error->Detail.ends_with("l20\n... (10 more lines)")) << o.error->Detail;
  EXPECT_EQ(o.ExitCode, 2);
  EXPECT_EQ(o.Stdout, lines30());
  for (const auto& [conn, s] : failing.scripts) EXPECT_FALSE(isRemove(s));

  // Transport failure of the runner: removal, and its outputs come back.
  Host lost;
  // After a lost connection the centre cannot know whether the runner reached its own removal, so
  // it must send one.
  lost.answer = [](const std::string& s, int) -> Client::Outcome {
    if (s.starts_with("$ErrorActionPreference='Stop'\ntry")) {
      Client::Outcome r = transport("read tcp: connection reset by peer", "half");
      r.output.stdoutText = "so far";
      return r;
    }
    return {};
  };
  o = run(lost, std::string(2500, 'y'));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.Stdout, "so far");
  EXPECT_EQ(o.error->Detail, "read tcp: connection reset by peer\nhalf");
  EXPECT_TRUE(isRemove(lost.scripts.back().second));
}

// Checks how a short script's non-zero exit becomes a summary and a detail.
TEST(RemoteRun, DirectFailures) {
  Host h;
  h.answer = [](const std::string&, int) { return exitWith(1, lines30(), ""); };
  Outcome o = run(h, "Get-Thing");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Summary, "on win1: l1");
  // 30 lines less the 12 kept for a direct run leave 18.
  EXPECT_TRUE(o.error->Detail.ends_with("l12\n... (18 more lines)")) << o.error->Detail;
  EXPECT_EQ(o.Stdout, lines30()) << "outputs come with the error";

  struct Case {
    std::string name, out, err;
    int code;
    std::string summary, detail;
  };
  // Blank output falls back to the exit code. In the others the summary loses the command name
  // before " : " while the detail keeps it, and the "+ at x" line is passed over for the summary
  // but stays in the detail.
  const Case cases[] = {
      {"silent failure", " \n", "", 3, "the command on win1 exited 3.", ""},
      {"stderr before stdout", "  out  ", " Get-X : broke \n", 1, "on win1: broke", "Get-X : broke\nout"},
      {"CLIXML decoded", "",
       "#< CLIXML\r\n<Objs><S S=\"Error\">Set-Y : denied_x000D__x000A_</S><S S=\"Error\">+ at x_x000D__x000A_</S></Objs>",
       1, "on win1: denied", "Set-Y : denied\n+ at x"},
  };
  for (const auto& c : cases) {
    Host one;
    one.answer = [&c](const std::string&, int) { return exitWith(c.code, c.out, c.err); };
    Outcome r = run(one, "x");
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->Summary, c.summary) << c.name;
    EXPECT_EQ(r.error->Detail, c.detail) << c.name;
    EXPECT_EQ(r.error->Fault, kFaultScriptFailed);
    EXPECT_FALSE(r.error->cause);
  }
}

// A failing random source says nothing about the host, so it must come back in plain and not as a
// categorised Error.
TEST(RemoteRun, RandomSourceFailureIsPlain) {
  Host h;
  // One byte over the limit forces staging, the path that asks for random bytes.
  Outcome o = runWith(Context::Background(), "win1", "u", std::string(2001, 'z'), connectTo(h),
                      [](size_t) -> Result<std::string> { return Fail("entropy gone"); });
  EXPECT_FALSE(o.error);
  ASSERT_TRUE(o.plain);
  EXPECT_EQ(o.plain->message(), "stage script: entropy gone");
  // Shows that the file's tag is drawn before a connection is opened.
  EXPECT_EQ(h.connections, 0) << "nothing runs";
}

// With the kind fixed at Other, the text alone decides. The mixed-case entries show that matching
// ignores case.
TEST(RemoteRun, ClassifyByText) {
  struct Case {
    std::string text;
    std::string_view fault;
  };
  const Case cases[] = {
      {"dial tcp: lookup nowhere: no such host", kFaultNameNotResolved},
      {"dial tcp 10.0.0.1:5985: connect: connection refused", kFaultUnreachable},
      {"No connection could be made because the target machine actively refused it", kFaultUnreachable},
      {"read tcp: i/o timeout", kFaultTimedOut},
      {"Post \"x\": context deadline exceeded", kFaultTimedOut},
      {"timeout while unauthorized", kFaultTimedOut},  // the rule order decides
      {"http response error: 401 - invalid content type", kFaultUnrecognised},
      {"http response error: 401 - Unauthorized", kFaultAuthFailed},
      {"Authentication failed", kFaultAuthFailed},
      {"Logon failure: unknown user", kFaultAuthFailed},
      {"EOF", kFaultUnrecognised},
  };
  for (const auto& c : cases) {
    Error e = classify("h", "TESTDOM\\alice", {TransportKind::Other, c.text}, "");
    EXPECT_EQ(e.Fault, c.fault) << c.text;
    ASSERT_TRUE(e.cause);
    // The cause keeps the transport's wording in its original case, not the lowered copy used for
    // matching.
    EXPECT_EQ(e.cause->message(), c.text);
  }
  Error auth = classify("h", "TESTDOM\\alice", {TransportKind::Other, "unauthorized"}, "");
  // The C++ literal halves the backslashes once, so the message itself holds two, the quoted form
  // of the single one in the user name.
  EXPECT_EQ(auth.Summary, "h refused the credential presented as \"TESTDOM\\\\alice\".");
  EXPECT_NE(auth.Remedy.find("svc-wendrel@corp.example.com is taken as an account name"), std::string::npos);
  EXPECT_EQ(auth.Detail, "unauthorized");

  Error rule4 = classify("h", "u", {TransportKind::Other, "invalid content type"}, "");
  EXPECT_EQ(rule4.Summary,
            "h answered 401 and the reply was not in the form this connection expected, so Wendrel "
            "cannot tell whether the credential was refused or the encrypted session was never "
            "established.");
  // With no remedy to offer, the field must be empty and not borrow the credential advice.
  EXPECT_EQ(rule4.Remedy, "");

  Error other = classify("h", "u", {TransportKind::Other, " weird "}, " stderr here \n");
  // Only the outer ends are trimmed; the spaces on either side of the inner newline survive.
  EXPECT_EQ(other.Detail, "weird \n stderr here");
  // This Error has no remedy, so Text() falls back to the detail.
  EXPECT_EQ(other.Text(), "the connection to h failed and Wendrel does not recognise the reason. " +
                              other.Detail);
}

TEST(RemoteRun, ClassifyByKind) {
  // The kind decides even when the wording would say otherwise.
  struct Case {
    TransportKind kind;
    std::string_view fault;
    std::string summary;
  };
  const Case cases[] = {
      {TransportKind::NameNotResolved, kFaultNameNotResolved, "h does not resolve from the centre."},
      {TransportKind::Refused, kFaultUnreachable,
       "nothing is listening on h:5985, so WinRM is not enabled or is not running on h."},
      {TransportKind::Timeout, kFaultTimedOut, "h did not answer on 5985 within the time allowed."},
      {TransportKind::InvalidContentType, kFaultUnrecognised, ""},
      {TransportKind::Unauthorized, kFaultAuthFailed, "h refused the credential presented as \"u\"."},
  };
  for (const auto& c : cases) {
    // "something else" matches none of the text rules, so a classify that ignored the kind would
    // give the unrecognised fault and fail the rows that expect another.
    Error e = classify("h", "u", {c.kind, "something else"}, "");
    EXPECT_EQ(e.Fault, c.fault);
    // An empty summary in the table means not compared here; the test by text checks that wording
    // in full.
    if (!c.summary.empty()) {
      EXPECT_EQ(e.Summary, c.summary);
    }
    EXPECT_EQ(e.Detail, "something else");
  }
}

}  // namespace
}  // namespace wendrel::remote
