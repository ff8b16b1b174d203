// The parameters of the guest jobs that more than one queuer builds, so
// that the agent reads the same members whoever queued the job.
#pragma once

#include <string>

#include "api/types/scrub.h"

namespace wendrel::controllers {

// The parameters of a "GuestSetIP" job: the VM, the guest interface and its
// address (CIDR), gateway and DNS servers (comma-separated) as given, and
// the credential the agent signs in to the guest with.
inline types::JobParams guestSetIPParams(std::string vm, std::string interface,
                                         std::string address, std::string gateway,
                                         std::string dns, std::string user,
                                         std::string password) {
  return {{"vm", std::move(vm)},
          {"interface", std::move(interface)},
          {"address", std::move(address)},
          {"gateway", std::move(gateway)},
          {"dns", std::move(dns)},
          {"guestUser", std::move(user)},
          {"guestPass", std::move(password)}};
}

}  // namespace wendrel::controllers
