/*
 * Splits a "host:port" address into its two parts and joins them again, with brackets around hosts
 * that contain colons, such as IPv6 addresses. The port is not checked: "host:" yields an empty
 * one.
 */
#include "base/net.h"

namespace wendrel {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(addr) + ": " + std::string(why), ErrorKind::Invalid);
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The last colon must directly follow the bracket. In "[::1]:80" both positions are 5; in
    // "[::1]" the last colon is inside, at 2, so the port is missing.
    if (close + 1 != colon) {
      return fail(close + 1 == addr.size() ? "missing port in address" : "missing port in address");
    }
    hp.host = std::string(addr.substr(1, close - 1));
  } else {
    hp.host = std::string(addr.substr(0, colon));
    // Without brackets, "::1:80" could be split in more than one way, so it is refused.
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace wendrel
