// Call mode: one call of the agent protocol, its reply or failure printed the
// way scripts read it.
#pragma once

#include <iosfwd>
#include <string_view>

#include "tools/agentsim/command_line.h"

namespace wendrel::agentsim {

// Exit statuses of call mode.
inline constexpr int kExitOK = 0;
inline constexpr int kExitRPCFailure = 1;
inline constexpr int kExitUsage = 2;

// Makes the call o describes. The request text comes from o.request, or from
// in when it is "-". On success the reply goes to out in protobuf text format
// and the result is kExitOK; an RPC failure is one line "CODE: message" on
// out and kExitRPCFailure; a request that does not parse or a file that
// cannot be read is a message on err and kExitUsage.
// The name of a gRPC status code as scripts see it ("UNAVAILABLE");
// "UNKNOWN" for a number outside the table.
std::string_view StatusCodeName(int code);

int RunCall(const CallOptions& o, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace wendrel::agentsim
