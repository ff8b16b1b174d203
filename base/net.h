// Host:port texts as the command line and URLs carry them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel {

struct HostPort {
  std::string host;  // brackets removed from an IPv6 literal
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors name the address the
// way the system's messages do: "address x: missing port in address".
Result<HostPort> SplitHostPort(std::string_view addr);

// Joins host and port, bracketing a host that contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace wendrel
