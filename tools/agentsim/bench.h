// bench: a simulated fleet against a running centre, with an optional
// baseline run against a no-op server of the same protocol in this process.
#pragma once

#include <ostream>

#include "tools/agentsim/command_line.h"

namespace wendrel::agentsim {

// Runs the bench o describes: checks that one status report fits the agent
// channel's message limit, seeds the database (--seed db), loads the
// centre's CA (--mtls-db), runs the baseline (--baseline), then the centre,
// and prints the figures on out. Progress and failures go to err. Returns
// the exit status: 0 when every call succeeded, 1 when any failed or the
// run could not be set up, 2 for a configuration refused before anything
// started.
int RunBench(const BenchOptions& o, std::ostream& out, std::ostream& err);

// Runs the no-op server o describes until the process is killed. Prints
// "listening addr=HOST:PORT ..." on out once it serves; returns only when it
// cannot start (1, with the reason on err).
int RunNoopServer(const NoopServerOptions& o, std::ostream& out, std::ostream& err);

}  // namespace wendrel::agentsim
