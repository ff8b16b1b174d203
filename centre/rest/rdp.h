// How a managed host is reached directly: the one rule for its address,
// and the Remote Desktop connection file handed to operators.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::store {
struct HostView;
}

namespace wendrel::rest {

// The address to reach host at, the first non-empty of: the first desired
// management vNIC with a gateway, the first with an address (each address
// cut at its "/"), the first reported management adapter's IPv4, the first
// reported adapter's IPv4, the reported computer name (with "." and the
// reported domain when there is one), the registered FQDN, the name. Never
// empty for a stored host.
std::string rdpAddress(const store::HostView& host);

// The .rdp file for address: eleven settings, each line ended by CRLF.
std::string buildRDPFile(std::string_view address);

}  // namespace wendrel::rest
