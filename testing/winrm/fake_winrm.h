// A fake Windows host for tests: WinRM on HTTP with NTLM sign-in (through
// gss-ntlmssp) and sealed messages only, the cmd shell's five actions, and
// a table of virtual files the staging scripts write. What each script
// prints and exits with comes from rules; every step is logged as JSON lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::testing::winrm {

// One rule, as a JSON line: the first rule whose pattern (RE2) finds a
// match in a script applies. nth > 0 limits it to the nth script it matches.
// timedOut answers that many Receives with the time-out fault first; http
// answers the Command with that status and an HTML body.
struct Rule {
  std::string match;
  int64_t nth = 0;
  std::string stdoutText;
  std::string stderrText;
  int64_t exit = 0;
  int64_t delayMs = 0;
  int64_t timedOut = 0;
  int64_t http = 0;
};
WENDREL_JSON(Rule, F("match", &R::match), F("nth", &R::nth), F("stdout", &R::stdoutText),
             F("stderr", &R::stderrText), F("exit", &R::exit), F("delayMs", &R::delayMs),
             F("timedOut", &R::timedOut), F("http", &R::http));

// Rules from JSON lines; blank lines are skipped.
Result<std::vector<Rule>> ParseRules(std::string_view text);

struct FakeOptions {
  std::string usersFile;  // lines "DOMAIN:user:password"
  std::vector<Rule> rules;
  std::string logPath;  // empty: the log is kept in memory only
};

class FakeWinRM {
 public:
  // Listens on addr ("127.0.0.2:5985"; port 0 picks one) and serves on a
  // thread of its own until destroyed.
  static Result<std::unique_ptr<FakeWinRM>> Start(const std::string& addr, FakeOptions options);
  // Start on port 5985 of a loopback address (127.42.x.y) nothing else holds,
  // so tests running at once each get a host of their own.
  static Result<std::unique_ptr<FakeWinRM>> StartOnLoopback(FakeOptions options);
  // The address part of Addr(): the host name a run is given.
  std::string Host() const;
  ~FakeWinRM();

  std::string Addr() const;
  // Every log line so far, each one JSON object.
  std::vector<std::string> Log() const;
  // The virtual files now present, by path.
  std::vector<std::string> Files() const;

 private:
  FakeWinRM();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::testing::winrm
