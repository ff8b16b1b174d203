// issue-cert: issues one agent client certificate from the CA root stored
// in a centre's PostgreSQL store, so mutual-TLS checks can be scripted
// before onboarding exists. It never creates or replaces a root.
#pragma once

#include <ostream>

#include "tools/agentsim/command_line.h"

namespace wendrel::agentsim {

// Reads WENDREL_SECRET_KEY from the environment, opens the store, loads the
// root and writes OUT/ca.crt, OUT/NAME.crt and OUT/NAME.key (0600); prints
// "serial=<hex> notAfter=<RFC 3339 UTC>". Returns the exit status: 0, 1 for
// a failure, 2 when the key is missing.
int RunIssueCert(const IssueCertOptions& opts, std::ostream& out, std::ostream& err);

}  // namespace wendrel::agentsim
