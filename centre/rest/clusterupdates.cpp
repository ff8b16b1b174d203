// Rolling cluster updates over REST: an operator starts a run, follows it
// and cancels it. The controller does the work; these routes only write
// the run.
#include "centre/rest/clusterupdates.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/clusters.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// Serves the start, list, get and cancel routes for rolling updates by reading and writing run
// records in the store. A start checks the body, then the cluster, then under a per-cluster lock
// looks for an active run and stores a new one as Pending. A cancel loads one run, refuses it if
// finished, and writes it back as Cancelled with its nodes untouched. Both write the audit record
// after the store has accepted the run, so a failed write leaves none. Store errors go through
// serverError, while refusals carry their reason to the caller.
constexpr size_t kStartBodyLimit = 64 << 10;

// Members missing from the body keep these defaults, so {} and null both start a run without
// forced reboots.
struct startUpdateBody {
  bool forceRebootAll = false;
};
WENDREL_JSON(startUpdateBody, F("forceRebootAll", &R::forceRebootAll))

}  // namespace

std::vector<types::ClusterUpdateNode> planNodes(const std::vector<std::string>& members) {
  std::vector<types::ClusterUpdateNode> nodes;
  nodes.reserve(members.size());
  auto add = [&](const std::string& name) {
    nodes.push_back({.name = name, .state = std::string(types::ClusterUpdateNodeState::Pending)});
  };
  // Starting at 1 skips the first member, which is added after the loop: a, b, c becomes b, c, a.
  // An empty list fails 1 < 0 at once and a single member comes only from the line below.
  for (size_t i = 1; i < members.size(); ++i) add(members[i]);
  if (!members.empty()) add(members.front());
  return nodes;
}

std::string drainedNode(const Context& ctx, store::Store& st, const types::ClusterUpdateRun& run) {
  // The index is meaningful only when found is true, so it must be tested before nodes is indexed.
  const auto [idx, found] = types::CurrentNode(run);
  if (!found) return "";
  const std::string& name = run.nodes[idx].name;
  auto host = st.GetDesiredHost(ctx, name);
  // The first test covers a failed read, the second a host with no desired record.
  if (!host || !*host) return "";
  const auto& m = (*host)->spec.maintenance;
  return m && m->enabled ? name : "";
}

void Server::handleStartClusterUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // The limit is 65536 bytes; a longer body is an error here and is answered 400 before any
  // parsing.
  auto body = r.readBody(kStartBodyLimit);
  if (!body) {
    writeError(w, 400, "invalid body: " + body.error().message());
    return;
  }
  startUpdateBody req;
  // No body at all is a start with the defaults.
  if (json::Reader(*body, {}).Peek() != json::Reader::Token::End) {
    if (auto dec = json::Decode(*body, req); !dec) {
      writeError(w, 400, "invalid body: " + dec.error().message());
      return;
    }
  }

  const Context& ctx = r.context();
  // On failure the helper has already written the reply, so a second one must not follow.
  auto cluster = clusterOrReply(*this, w, ctx, name);
  if (!cluster) return;
  const auto& members = cluster->spec.members;
  // The member list is optional, so an absent list and an empty one are refused alike, before the
  // lock is taken.
  if (!members || members->empty()) {
    writeError(w, 400, name + " has no members to update");
    return;
  }

  // Held until the function returns, so the listing and the put below act as one step; without it
  // two starts could both see no active run. The key is lowercased to match the EqualFold test: C1
  // and c1 share a lock.
  std::lock_guard lock(clusterUpdateStarts.For(ToLower(name)));
  auto runs = store->ListClusterUpdateRuns(ctx);
  if (!runs) {
    serverError(w, "list cluster update runs", runs.error());
    return;
  }
  for (const auto& other : *runs) {
    if (types::Active(other) && EqualFold(other.clusterName, name)) {
      writeError(w, 409,
                 "an update of " + name + " is already running (started " +
                     other.startedAt.FormatSeconds() + "); cancel it before starting another");
      return;
    }
  }

  auto id = NewID();
  if (!id) {
    serverError(w, "new run id", id.error());
    return;
  }
  types::ClusterUpdateRun run;
  run.id = std::move(*id);
  run.clusterName = name;
  run.state = std::string(types::ClusterUpdateRunState::Pending);
  run.message = "waiting to start";
  run.nodes = planNodes(*members);
  run.forceRebootAll = req.forceRebootAll;
  run.createdBy = jobActor(r);
  run.startedAt = Time::Now().UTC();
  // The run must be stored before the audit below, which would otherwise record a start that never
  // took place.
  if (auto put = store->PutClusterUpdateRun(ctx, run); !put) {
    serverError(w, "put cluster update run", put.error());
    return;
  }
  std::string message = "rolling update of " + name + " started";
  if (run.forceRebootAll) message += " (rebooting every node)";
  audit(r, name, "ClusterUpdate", message, {{"cluster", name}, {"run", run.id}});
  writeJSON(w, 200, run);
}

void Server::handleListClusterUpdates(http::ResponseWriter& w, http::Request& r) {
  auto runs = store->ListClusterUpdateRuns(r.context());
  if (!runs) {
    serverError(w, "list cluster update runs", runs.error());
    return;
  }
  // Set even when empty, so that no runs read [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::ClusterUpdateRun>>(std::move(*runs)));
}

void Server::handleGetClusterUpdate(http::ResponseWriter& w, http::Request& r) {
  auto run = store->GetClusterUpdateRun(r.context(), r.pathValue("id"));
  if (!run) {
    serverError(w, "get cluster update run", run.error());
    return;
  }
  // The outer result tells whether the read worked, the inner one whether the run exists: 500 for
  // the first, 404 here.
  if (!*run) {
    writeError(w, 404, "run not found");
    return;
  }
  writeJSON(w, 200, **run);
}

void Server::handleCancelClusterUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  const Context& ctx = r.context();
  auto got = store->GetClusterUpdateRun(ctx, id);
  if (!got) {
    serverError(w, "get cluster update run", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "run not found");
    return;
  }
  types::ClusterUpdateRun run = std::move(**got);
  // This is not the opposite of Active: a Paused run does not block a new start, yet it can still
  // be cancelled here.
  if (types::Terminal(run)) {
    writeError(w, 409, "this run has already finished (" + run.state + ")");
    return;
  }
  // One reading of the clock serves both fields, so endedAt and updatedAt are equal.
  const Time now = Time::Now().UTC();
  run.state = std::string(types::ClusterUpdateRunState::Cancelled);
  run.endedAt = now;
  run.updatedAt = now;
  run.message = "cancelled";
  // Nothing is undone: a drained node stays out of service until the
  // operator returns it, so the message says which one.
  if (std::string drained = drainedNode(ctx, *store, run); !drained.empty()) {
    run.message = "cancelled with " + drained +
                  " still in maintenance — return it to service when you are ready";
  }
  if (auto put = store->PutClusterUpdateRun(ctx, run); !put) {
    serverError(w, "put cluster update run", put.error());
    return;
  }
  audit(r, run.clusterName, "ClusterUpdateCancel", run.message,
        {{"cluster", run.clusterName}, {"run", id}});
  writeJSON(w, 200, run);
}

}  // namespace wendrel::rest
