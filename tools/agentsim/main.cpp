// wendrel-agentsim: a scriptable client of the agent protocol, for tests,
// acceptance scripts and load.
#include <iostream>
#include <string_view>
#include <vector>

#include "api/proto/server_shape.h"
#include "tools/agentsim/bench.h"
#include "tools/agentsim/call.h"
#include "tools/agentsim/command_line.h"
#include "tools/agentsim/issue_cert.h"

// Picks the mode from the command line and returns that mode's exit status. Asking for help prints
// the usage to stdout and succeeds, while a command line that doesn't parse goes to stderr with
// the usage status.
int main(int argc, char** argv) {
  namespace as = wendrel::agentsim;
  wendrel::proto::TuneGrpcProcess();
  // Skips the program name. The views point into argv, which lasts as long as the process.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  wendrel::Result<as::Command> cmd = as::ParseCommandLine(args);
  if (!cmd) {
    std::cerr << "wendrel-agentsim: " << cmd.error().message() << "\n"
              << "Run 'wendrel-agentsim --help' for usage.\n";
    return as::kExitUsage;
  }
  switch (cmd->mode) {
    case as::Mode::Help:
      std::cout << as::Usage();
      return as::kExitOK;
    case as::Mode::IssueCert:
      return as::RunIssueCert(cmd->issueCert, std::cout, std::cerr);
    case as::Mode::Bench:
      return as::RunBench(cmd->bench, std::cout, std::cerr);
    case as::Mode::NoopServer:
      return as::RunNoopServer(cmd->noop, std::cout, std::cerr);
    // Leaves the switch for the return below it.
    case as::Mode::Call:
      break;
  }
  return as::RunCall(cmd->call, std::cin, std::cout, std::cerr);
}
