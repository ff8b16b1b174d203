// The records of the orphan finder: entries on this centre that point at a
// host or cluster it no longer declares, and the reply of its two routes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace wendrel::rest {

// The identity of an orphan, as the client sends it back for removal. Only
// ports and folders carry a scope of their own.
struct orphanRef {
  std::string kind;
  std::string name;
  std::string clusterName;
  std::string hostName;

  // The four members joined by NUL bytes, lower-cased: identities that
  // differ only in letter case are one orphan.
  std::string key() const;
};
WENDREL_JSON(orphanRef, F("kind", &R::kind), F("name", &R::name),
             F("clusterName", &R::clusterName, json::OmitEmpty),
             F("hostName", &R::hostName, json::OmitEmpty))

// One orphan: what it is, the missing cluster or host it points at, why it
// is an orphan and what removing it does.
struct orphan {
  std::string kind;  // "host", "vm", "dvport", "folder" or "certificate"
  std::string name;
  std::string scope;
  std::string why;
  std::string effect;
  orphanRef ref;
};
WENDREL_JSON(orphan, F("kind", &R::kind), F("name", &R::name),
             F("scope", &R::scope, json::OmitEmpty), F("why", &R::why),
             F("effect", &R::effect), F("ref", &R::ref))

// The reply of both routes.
struct orphanReport {
  std::optional<std::vector<orphan>> orphans;  // always set, so never null
  std::vector<orphan> removed;
  bool applied = false;
  std::string note;
};
WENDREL_JSON(orphanReport, F("orphans", &R::orphans), F("removed", &R::removed, json::OmitEmpty),
             F("applied", &R::applied), F("note", &R::note))

// The removal's body.
struct orphanRemoval {
  std::optional<std::vector<orphanRef>> remove;
};
WENDREL_JSON(orphanRemoval, F("remove", &R::remove))

// Why a port's or folder's scope points nowhere: "scoped to cluster X, which
// is not declared on this centre" when its cluster is set and not among
// declaredClusters, else the same for a host set and not among
// recordedHosts; "" when it does not dangle. Both sets hold lower-cased
// names.
std::string danglingScope(const std::string& cluster, const std::string& host,
                          const std::set<std::string>& declaredClusters,
                          const std::set<std::string>& recordedHosts);

// The audit text of removed orphans: grouped by kind, kinds in byte order,
// each group the kind, a blank and its names in removal order joined by
// ", "; groups joined by "; ". "folder f; vm a, b".
std::string orphanSummary(const std::vector<orphan>& removed);

}  // namespace wendrel::rest
