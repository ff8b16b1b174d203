// fake-winrm: a fake Windows host's WinRM endpoint for tests and manual
// checks. Prints "listening ADDR:PORT" once bound; runs until killed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/flags.h"
#include "testing/winrm/fake_winrm.h"

using namespace wendrel;

// Turns the flags into FakeOptions, starts the server and then only keeps the process alive, since
// requests are served on the thread that Start() creates. Exit status 2 means the rules file could
// not be read or parsed, 1 that the server did not start.
int main(int argc, char** argv) {
  FlagSet flags("fake-winrm");
  auto& listen = flags.String("listen", "127.0.0.2:5985", "`address` to listen on");
  auto& users = flags.String("users", "", "`file` of users, lines DOMAIN:user:password");
  auto& rulesPath = flags.String("rules", "", "`file` of rules, one JSON object a line");
  auto& logPath = flags.String("log", "", "`file` the JSON log lines are appended to");
  flags.ParseOrExit(argc, argv);

  testing::winrm::FakeOptions opts;
  opts.usersFile = users;
  opts.logPath = logPath;
  // Without a rules file opts.rules stays as FakeOptions sets it.
  if (!rulesPath.empty()) {
    std::ifstream in(rulesPath);
    if (!in) {
      std::fprintf(stderr, "fake-winrm: cannot read %s\n", rulesPath.c_str());
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto rules = testing::winrm::ParseRules(text.str());
    if (!rules) {
      std::fprintf(stderr, "fake-winrm: %s\n", rules.error().message().c_str());
      return 2;
    }
    opts.rules = std::move(*rules);
  }
  auto fake = testing::winrm::FakeWinRM::Start(listen, std::move(opts));
  if (!fake) {
    std::fprintf(stderr, "fake-winrm: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*fake)->Addr().c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting for
  // the address would not see it.
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
