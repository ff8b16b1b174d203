// Listening on the agent channel's address.
#pragma once

#include <string>

#include "base/error.h"

namespace wendrel::cmd {

// Binds a plain socket to addr (SO_REUSEADDR, never SO_REUSEPORT) and closes
// it again, so that a busy or bad address ends the start before any
// certificate is issued. The error reads like
// "listen tcp 127.0.0.1:9443: bind: address already in use".
Status ProbeListen(const std::string& addr);

// The address in the form the gRPC server takes: an empty host means every
// address.
std::string GrpcListenAddress(const std::string& addr);

}  // namespace wendrel::cmd
