// Runs PowerShell on Windows hosts over WinRM (HTTP on port 5985, NTLM sign-in,
// every message sealed) and turns every failure into an Error that names
// the host, a fault category, a one-sentence summary and a remedy.
//
// Run is safe to call from many threads at once: each call owns its client,
// connection and deadline, and calls share only read-only patterns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace wendrel::remote {

// The category of a failed run, as operators and the subnet scan see it.
inline constexpr std::string_view kFaultNameNotResolved = "name-not-resolved";
inline constexpr std::string_view kFaultAuthFailed = "auth-failed";
inline constexpr std::string_view kFaultUnreachable = "unreachable";
inline constexpr std::string_view kFaultTimedOut = "timed-out";
inline constexpr std::string_view kFaultUnrecognised = "unrecognised";
inline constexpr std::string_view kFaultScriptFailed = "script-failed";

// WinRM's port: fixed, plain HTTP; the sealing protects the messages.
inline constexpr int kWinRMPort = 5985;

// A failed run.
struct Error {
  std::string Host;  // as the caller gave it; empty only when none was given
  std::string Fault;
  std::string Summary;
  std::string Remedy;  // may be empty
  std::string Detail;  // the underlying error or the script's output; may be empty
  // The transport error that was classified; absent for script failures and
  // for missing arguments.
  std::optional<wendrel::Error> cause;

  // Summary, then " " and Remedy; without a remedy, " " and Detail when
  // there is one. Detail never follows a remedy.
  std::string Text() const;
};

// What a run gives. Outputs come with any error of the script's own command
// (the direct run or a staged run's runner); they are empty, with exit code
// 0, after missing arguments or a failed staging part.
struct Outcome {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  std::optional<Error> error;
  // A failure outside the categories: only the random source failing while
  // a long script is staged ("stage script: ...").
  std::optional<wendrel::Error> plain;

  bool ok() const { return !error && !plain; }
  // The failure's text; empty when the run succeeded.
  std::string ErrorText() const;
};

// Where a run connects. Tests give a resolver of their own so that no test
// asks DNS; production uses the system's.
struct Options {
  // Resolves a host name to an address; "" when the name does not resolve.
  // Unset: the system resolver. IP literals never reach it.
  std::function<std::optional<std::string>(const std::string& host)> resolve;
};

// Runs script on host as user ("DOMAIN\user"; any other form is a user with
// no domain) with password, within 300 s of now or the caller's earlier
// deadline. Scripts up to 2000 bytes travel as one encoded command; longer
// ones are staged in a file only SYSTEM and Administrators can read, which
// is removed before the script runs and, after a failure, by a best-effort
// removal with a deadline of its own.
Outcome Run(const Context& ctx, const std::string& host, const std::string& user,
            const std::string& password, std::string_view script, const Options& options = {});

// A PowerShell error stream sent as CLIXML, as plain lines; other text is
// returned unchanged.
std::string DecodeCLIXML(std::string_view text);

// The first line of PowerShell error output worth showing: blank lines,
// "+ ..." and "At line:" lines are skipped; a short prefix ending in " : "
// (the failing command's name) is dropped.
std::string FirstMeaningfulLine(std::string_view text);

// text as a PowerShell single-quoted literal: every character PowerShell
// ends such a literal with (' and the four single quotation marks
// U+2018..U+201B) is doubled. Everything the centre puts into a script
// goes through it.
std::string PSQuote(std::string_view text);

}  // namespace wendrel::remote
