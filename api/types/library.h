// The centre's library records: jobs, secrets, sites, operator accounts,
// cluster blueprints, distributed ports and VM folders, with their few
// predicates.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/types/enums.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {

// One unit of agent work, one piece of work the centre ran itself, or one
// audit entry. The queue keeps every job for the life of the data.
struct Job {
  std::string id;        // 32 lower-case hex, assigned on enqueue
  std::string hostName;  // the host that runs it, or the audited target / "centre"
  std::string kind;      // compared exactly
  // Structured values travel as JSON text, booleans as "true"/"false".
  // Credential-bearing keys are scrubbed once the job ends.
  std::map<std::string, std::string> params;
  std::string state;  // a JobState text
  std::string message;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
WENDREL_JSON(Job,
             F("id", &R::id),
             F("hostName", &R::hostName),
             F("kind", &R::kind),
             F("params", &R::params, OmitEmpty),
             F("state", &R::state),
             F("message", &R::message, OmitEmpty),
             F("createdBy", &R::createdBy, OmitEmpty),
             F("createdAt", &R::createdAt),
             F("updatedAt", &R::updatedAt))

// A stored credential or key. Names beginning "__" are the centre's own.
// The data is sealed at rest and never returned over REST.
struct Secret {
  std::string name;
  std::string type;  // a SecretType text
  std::map<std::string, std::string> data;
};
WENDREL_JSON(Secret,
             F("name", &R::name),
             F("type", &R::type),
             F("data", &R::data, OmitEmpty))

// A named place that hosts and clusters name in their "site" label.
struct Site {
  std::string name;
  std::string location;
  std::string description;
};
WENDREL_JSON(Site,
             F("name", &R::name),
             F("location", &R::location, OmitEmpty),
             F("description", &R::description, OmitEmpty))

// An operator account. The password hash never leaves the process through
// JSON, and JSON input cannot set it: the store keeps it in its own column.
struct User {
  std::string username;
  std::string PasswordHash;  // bcrypt; empty for directory accounts
  std::string role;          // a UserRole text
  std::string source;        // a UserSource text; empty counts as local
  Time updatedAt;
};
WENDREL_JSON(User,
             F("username", &R::username),
             F("PasswordHash", &R::PasswordHash, Never),
             F("role", &R::role),
             F("source", &R::source),
             F("updatedAt", &R::updatedAt))

// A named, reusable cluster configuration. The config is any JSON value,
// kept exactly as received; unset writes null.
struct ClusterBlueprint {
  std::string name;
  std::string description;
  json::Raw config;
  Time createdAt;
  std::string createdBy;
};
WENDREL_JSON(ClusterBlueprint,
             F("name", &R::name),
             F("description", &R::description, OmitEmpty),
             F("config", &R::config),
             F("createdAt", &R::createdAt),
             F("createdBy", &R::createdBy, OmitEmpty))

// A distributed port: a named pair of virtual switch and VLAN, scoped to one
// cluster or one standalone host. A port with neither scope (stored before
// ports were scoped) is kept and listed but cannot be bound.
struct Dvport {
  std::string name;
  std::string clusterName;
  std::string hostName;
  std::string switchName;
  int64_t vlanId = 0;  // 0 is untagged
  std::string description;
};
WENDREL_JSON(Dvport,
             F("name", &R::name),
             F("clusterName", &R::clusterName, OmitEmpty),
             F("hostName", &R::hostName, OmitEmpty),
             F("switchName", &R::switchName),
             F("vlanId", &R::vlanId),
             F("description", &R::description, OmitEmpty))

// A declared VM folder, scoped like a distributed port. A VM joins it
// through its "folder" label.
struct VMFolder {
  std::string name;
  std::string clusterName;
  std::string hostName;
};
WENDREL_JSON(VMFolder,
             F("name", &R::name),
             F("clusterName", &R::clusterName, OmitEmpty),
             F("hostName", &R::hostName, OmitEmpty))

// True for the three final job states, compared exactly: "succeeded" is not
// terminal.
inline bool Terminal(std::string_view jobState) {
  return jobState == JobState::Succeeded || jobState == JobState::Failed ||
         jobState == JobState::Cancelled;
}

// Where a port or folder belongs. Usable with structured bindings:
//   auto [kind, name, ok] = Scope(port);
struct ScopeRef {
  std::string kind;  // "cluster" or "host"; empty when unscoped
  std::string name;
  bool ok = false;
};

namespace detail {
template <class T>
ScopeRef ScopeOf(const T& r) {
  // A record with both set belongs to the cluster.
  if (!r.clusterName.empty()) return {"cluster", r.clusterName, true};
  if (!r.hostName.empty()) return {"host", r.hostName, true};
  return {};
}
template <class T>
bool SameScopeOf(const T& a, const T& b) {
  return a.clusterName == b.clusterName && a.hostName == b.hostName;
}
}  // namespace detail

// ("cluster", clusterName, true) when a cluster is named, else ("host",
// hostName, true) when a host is, else ("", "", false).
inline ScopeRef Scope(const Dvport& p) { return detail::ScopeOf(p); }
inline ScopeRef Scope(const VMFolder& f) { return detail::ScopeOf(f); }

// True when both records name exactly the same cluster and host (letter case
// counts); the records' own names are not compared.
inline bool SameScope(const Dvport& a, const Dvport& b) { return detail::SameScopeOf(a, b); }
inline bool SameScope(const VMFolder& a, const VMFolder& b) { return detail::SameScopeOf(a, b); }

}  // namespace wendrel::types
