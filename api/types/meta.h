// Metadata of the reconciled objects and the conditions their statuses carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// Metadata of a Host, Cluster or VM and of the operation documents. For the
// three reconciled objects the store owns uid, generation and the two times
// (a writer's uid is never kept); operation documents are stored as written.
struct ObjectMeta {
  std::string name;  // the key, looked up exactly as written
  std::string uid;   // 32 lower-case hex characters
  int64_t generation = 0;
  // Absent and empty are different on a write: absent keeps the stored map,
  // an empty one clears it. Both are left out when written.
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::map<std::string, std::string>> annotations;  // never sent to agents
  Time createdAt;
  Time updatedAt;
};
WENDREL_JSON(ObjectMeta,
             F("name", &R::name),
             F("uid", &R::uid),
             F("generation", &R::generation),
             F("labels", &R::labels, OmitEmpty),
             F("annotations", &R::annotations, OmitEmpty),
             F("createdAt", &R::createdAt),
             F("updatedAt", &R::updatedAt))

// One status condition as an agent reports it.
struct Condition {
  std::string type;
  bool status = false;
  std::string reason;
  std::string message;
  Time lastTransitionTime;
};
WENDREL_JSON(Condition,
             F("type", &R::type),
             F("status", &R::status),
             F("reason", &R::reason),
             F("message", &R::message),
             F("lastTransitionTime", &R::lastTransitionTime))

}  // namespace wendrel::types
