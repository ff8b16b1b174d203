// The distributed-port API's reply records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/types/library.h"
#include "base/json.h"

namespace wendrel::rest {

// One VM adapter bound to a port, and whether its VM has caught up:
// "in_sync", "out_of_sync" or "error".
struct dvportAssignment {
  std::string vm;
  std::string nic;
  std::string sync;
};
WENDREL_JSON(dvportAssignment, F("vm", &R::vm), F("nic", &R::nic), F("sync", &R::sync))

// A port as read: its own members, then how many VMs and adapters use it,
// the adapters themselves (the single read only) and, for a port without a
// scope, why it binds nothing.
struct dvportView {
  std::string name;
  std::string clusterName;
  std::string hostName;
  std::string switchName;
  int64_t vlanId = 0;
  std::string description;
  int64_t assignedCount = 0;
  int64_t nicCount = 0;
  std::vector<dvportAssignment> assignments;
  std::string problem;
};
WENDREL_JSON(dvportView, F("name", &R::name), F("clusterName", &R::clusterName, json::OmitEmpty),
             F("hostName", &R::hostName, json::OmitEmpty), F("switchName", &R::switchName),
             F("vlanId", &R::vlanId), F("description", &R::description, json::OmitEmpty),
             F("assignedCount", &R::assignedCount), F("nicCount", &R::nicCount),
             F("assignments", &R::assignments, json::OmitEmpty),
             F("problem", &R::problem, json::OmitEmpty))

}  // namespace wendrel::rest
