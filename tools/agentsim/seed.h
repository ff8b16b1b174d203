// --seed db: the fleet's desired records and job history, written through
// the PostgreSQL store into the centre's database before a run.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/error.h"
#include "tools/agentsim/fleet.h"

namespace wendrel::agentsim {

// Who the seeded jobs name as their creator.
inline constexpr const char* kSeedCreator = "agentsim-bench";

// Writes, for a clustered fleet:
//  - one desired cluster per eight hosts, with its members and storage kind
//    "S2D"; each host's desired record naming its cluster; each host's VMs,
//    placed on the host's cluster. These are upserts: a second run with the
//    same prefix changes nothing.
//  - finished jobs, spread over the hosts, until the database holds jobs
//    finished jobs of this seeder for the fleet's hosts;
//  - one pending Resync per host that has no pending one of this seeder.
// Nothing is ever deleted. Progress goes to log.
Status SeedDatabase(const Fleet& fleet, const std::string& dsn, int64_t jobs, std::ostream& log);

}  // namespace wendrel::agentsim
