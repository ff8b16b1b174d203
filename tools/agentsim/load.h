// Driving a simulated fleet against one server of the agent protocol, open
// loop: every call goes out when the schedule says, whether or not earlier
// calls have come back, and its latency counts from that moment.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/agentsim/bench_report.h"
#include "tools/agentsim/fleet.h"

namespace wendrel::agentsim {

// A client certificate and its key, PEM.
struct ClientIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// Where the fleet connects, and how.
struct Target {
  std::string addr;
  // Empty: a plain channel. Otherwise mutual TLS: the root that signed the
  // server's certificate, the name that certificate carries, and one
  // identity per host of the fleet, in host order.
  std::string rootPEM;
  std::string serverName = "wendrel-centre";
  std::vector<ClientIdentity> identities;
};

struct Schedule {
  double periodSeconds = 30;     // one cycle per host per period
  double durationSeconds = 120;  // measured, after one period of warm-up
};

// Runs the fleet once against target:
//  - every host opens a connection of its own;
//  - warm-up, one period: host h registers at h*P/N, then pulls, reports
//    its status and one job result; only the registrations are measured;
//  - then every P seconds each host pulls, reports its status and reports
//    one job result, each call going out as soon as the one before it
//    ended; the cycles that start within D seconds are measured;
//  - the run ends when the last call has ended (each has a deadline).
// Progress goes to log.
RunFigures RunFleet(const Fleet& fleet, const Target& target, const Schedule& schedule,
                    std::ostream& log);

// The deadline of each call: a call still out after a period, or after ten
// seconds when periods are shorter, has failed.
double CallDeadlineSeconds(double periodSeconds);

}  // namespace wendrel::agentsim
