// The staged run: a script too long for one command line is written to a
// file on the host in parts, then read, removed and run by a short runner.
#include <fmt/format.h>

#include "base/base64.h"
#include "base/id.h"
#include "base/unicode.h"
#include "centre/remote/runner.h"

namespace wendrel::remote {
namespace {

constexpr int kStagedDetailLines = 20;

}  // namespace

std::string createStagedScript(std::string_view path) {
  // The file starts empty and readable by SYSTEM and Administrators only:
  // the scripts staged this way carry passwords and private keys.
  const std::string p = PSQuote(path);
  return fmt::format(
      "$ErrorActionPreference='Stop'\n"
      "New-Item -ItemType File -Path {0} -Force | Out-Null\n"
      "$acl = New-Object System.Security.AccessControl.FileSecurity\n"
      "$acl.SetAccessRuleProtection($true,$false)\n"
      "foreach ($sid in 'S-1-5-18','S-1-5-32-544') {{\n"
      "  $id = New-Object System.Security.Principal.SecurityIdentifier($sid)\n"
      "  $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule($id,'FullControl','Allow')))\n"
      "}}\n"
      "Set-Acl -LiteralPath {0} -AclObject $acl",
      p);
}

std::string appendStagedScript(std::string_view path, std::string_view part) {
  return fmt::format("Add-Content -LiteralPath {} -Value {} -NoNewline -Encoding ascii",
                     PSQuote(path), PSQuote(part));
}

std::string removeStagedScript(std::string_view path) {
  return fmt::format("Remove-Item -LiteralPath {} -Force -ErrorAction SilentlyContinue", PSQuote(path));
}

std::string runnerScript(std::string_view path) {
  // The removal sits in finally, so the file goes also when the read fails,
  // and still before the payload runs.
  const std::string p = PSQuote(path);
  return fmt::format(
      "$ErrorActionPreference='Stop'\n"
      "try {{ $b = (Get-Content -LiteralPath {0} -Raw) -replace '\\s','' }}\n"
      "finally {{ Remove-Item -LiteralPath {0} -Force -ErrorAction SilentlyContinue }}\n"
      "Invoke-Expression ([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($b)))",
      p);
}

Result<std::string> randomTag(const RandomSource& random) {
  WASSIGN(std::string bytes, random(8));
  return HexEncode(bytes);
}

void cleanupStaged(Shell* shell, const Connect& connect, std::string_view path) {
  // Its own deadline: the run's may be spent, which is often why we are here.
  const Context ctx = Context::Background().WithTimeout(kCleanupTimeout);
  std::unique_ptr<Shell> fresh;
  if (!shell || shell->Broken()) {
    fresh = connect();
    shell = fresh.get();
  }
  (void)shell->RunPowerShell(ctx, removeStagedScript(path));
}

Outcome runLarge(const Context& ctx, const std::string& host, const std::string& user,
                 std::string_view script, const Connect& connect, const RandomSource& random) {
  Outcome out;
  auto tag = randomTag(random);
  if (!tag) {
    out.plain = tag.error().Wrap("stage script");
    return out;
  }
  const std::string path = "C:\\Windows\\Temp\\wendrel-" + *tag + ".b64";
  const std::string payload = EncodeStdBase64(script);
  const size_t parts = (payload.size() + kStagePart - 1) / kStagePart;
  auto shell = connect();

  // Writing stops at the first part that fails; part 0 is the creation of
  // the protected file and counts as part 1.
  for (size_t i = 0; i <= parts; i++) {
    std::string step = i == 0 ? createStagedScript(path)
                              : appendStagedScript(path, std::string_view(payload).substr(
                                                             (i - 1) * kStagePart, kStagePart));
    Client::Outcome r = shell->RunPowerShell(ctx, step);
    if (!r.error && r.output.exitCode == 0) continue;
    cleanupStaged(shell.get(), connect, path);
    if (r.error) {
      out.error = classify(host, user, *r.error, r.output.stderrText);
    } else {
      out.error = Error{host,
                        std::string(kFaultScriptFailed),
                        fmt::format("could not stage the script on {} (part {} of {} failed).", host,
                                    i == 0 ? 1 : i, parts),
                        "",
                        std::string(TrimSpace(r.output.stderrText)),
                        std::nullopt};
    }
    return out;
  }

  Client::Outcome r = shell->RunPowerShell(ctx, runnerScript(path));
  out.Stdout = r.output.stdoutText;
  out.Stderr = r.output.stderrText;
  out.ExitCode = r.output.exitCode;
  if (r.error) {
    cleanupStaged(shell.get(), connect, path);
    out.error = classify(host, user, *r.error, r.output.stderrText);
  } else if (r.output.exitCode != 0) {
    // The runner removed the file itself.
    out.error = scriptFailure(host, r.output.stdoutText, r.output.stderrText, r.output.exitCode,
                              kStagedDetailLines);
  }
  return out;
}

}  // namespace wendrel::remote
