// Cluster shutdown, decommission and host maintenance: operations on a
// whole cluster or one host through the job queue and desired state. None
// of them talks to a host.
#include "centre/rest/cluster_ops.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/failover/failover.h"
#include "centre/rest/cluster_fanout.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/vms.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// The hosts field lists members in the order their jobs were queued, not the order of the
// cluster's member list.
struct shutdownReply {
  std::string cluster;
  std::vector<std::string> hosts;
  std::string message;
};
WENDREL_JSON(shutdownReply, F("cluster", &R::cluster), F("hosts", &R::hosts), F("message", &R::message))

struct decommissionReply {
  std::string status;
  std::string cluster;
  // The member that gets the ClusterDestroy job: the first one in the cluster's member list.
  std::string former;
  std::string jobId;
  std::string note;
  // One line for each remnant found, in the form "member: text"; the key is left out of the JSON
  // when there are none.
  std::vector<std::string> unwound;
};
WENDREL_JSON(decommissionReply, F("status", &R::status), F("cluster", &R::cluster),
             F("former", &R::former), F("jobId", &R::jobId), F("note", &R::note),
             F("unwound", &R::unwound, OmitEmpty))

struct maintenanceBody {
  bool enabled = false;
  std::string reason;
};
WENDREL_JSON(maintenanceBody, F("enabled", &R::enabled), F("reason", &R::reason))

// The decommission body's bound: nothing it needs comes near it.
constexpr size_t kDecommissionBodyLimit = 64 << 10;

// Puts the separator before every name but the first, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Job parameters and audit details carry text, so the cleanup flags are spelled out there; the log
// takes the bools as they are.
std::string flag(bool v) { return v ? "true" : "false"; }

}  // namespace

// Returns a copy of the first run, in list order, that belongs to the cluster and has not
// finished. The cluster name is matched in any letter case, but the two states must match exactly;
// a run in any other state does not block.
std::optional<types::ClusterUpdateRun> blockingUpdateRun(const std::vector<types::ClusterUpdateRun>& runs,
                                                         std::string_view cluster) {
  for (const auto& run : runs) {
    if (EqualFold(run.clusterName, cluster) && (run.state == "Pending" || run.state == "Running")) {
      return run;
    }
  }
  return std::nullopt;
}

// Rebuilds the time from whole seconds, with zero for the fraction, so the text shown to the user
// has no sub-second digits. The run's own UTC offset is kept.
std::string runStarted(const types::ClusterUpdateRun& run) {
  return Time::FromUnix(run.startedAt.Unix(), 0, run.startedAt.OffsetSeconds()).Format();
}

// Reports no error: an empty body, one that is not a JSON object, or one that does not decode
// gives the default flags. Each flag is then read separately, so one bad value does not lose the
// other two.
decommissionFlags decodeDecommissionFlags(std::string_view body) {
  decommissionFlags out;
  std::map<std::string, json::Raw> members;
  std::string_view text = TrimSpace(body);
  if (text.empty() || text.front() != '{' || !json::Decode(text, members)) return out;
  // As a record decodes: the exact name first, else one differing only in
  // letter case.
  auto read = [&](std::string_view name, bool& into) {
    const json::Raw* raw = nullptr;
    if (auto it = members.find(std::string(name)); it != members.end()) {
      raw = &it->second;
    } else {
      // The map is sorted by byte value, so among several inexact spellings the lowest wins: with
      // both "CleanupIscsi" and "CLEANUPISCSI" present, the second is taken, because 'L' sorts
      // before 'l'.
      for (const auto& [k, v] : members) {
        if (EqualFold(k, name)) {
          raw = &v;
          break;
        }
      }
    }
    bool v = false;
    // Decoding goes into a local first, so that a value that is not a bool leaves the flag at its
    // default.
    if (raw != nullptr && json::Decode(raw->text, v)) into = v;
  };
  read("cleanupIscsi", out.cleanupIscsi);
  read("cleanupStorage", out.cleanupStorage);
  read("cleanupSwitches", out.cleanupSwitches);
  return out;
}

namespace {

// The path's cluster, once it has passed what a shutdown and a
// decommission both check, in this order: it exists (404), it has members
// (400 noMembers), and no update of it is pending or running (409, saying
// what doing would strand and what to do after cancelling). Nothing once
// the refusal or the store failure is answered.
std::optional<types::Cluster> clusterToTearDown(Server& s, http::ResponseWriter& w, const http::Request& r,
                                                const std::string& name, std::string_view noMembers,
                                                std::string_view doing, std::string_view then) {
  const Context& ctx = r.context();
  auto cluster = s.store->GetCluster(ctx, name);
  // The result has two layers: the outer one is empty when the store failed, the inner one when
  // there is no such cluster. They must be tested in this order.
  if (!cluster) {
    s.serverError(w, "get cluster", cluster.error());
    return std::nullopt;
  }
  if (!*cluster) {
    writeError(w, 404, "cluster not found: " + name);
    return std::nullopt;
  }
  // Both callers take the first member without a test of their own, so this check is what makes
  // that valid.
  if (!(*cluster)->spec.members || (*cluster)->spec.members->empty()) {
    writeError(w, 400, noMembers);
    return std::nullopt;
  }
  // The store lists the runs of every cluster; blockingUpdateRun picks out this one's.
  auto runs = s.store->ListClusterUpdateRuns(ctx);
  if (!runs) {
    s.serverError(w, "list cluster update runs", runs.error());
    return std::nullopt;
  }
  if (auto run = blockingUpdateRun(*runs, name)) {
    writeError(w, 409,
               "an update of " + name + " is running (started " + runStarted(*run) +
                   "). It is draining and rebooting nodes, and " + std::string(doing) +
                   " underneath it would leave a node held out of the cluster. Cancel the update "
                   "first, then " + std::string(then) + ".");
    return std::nullopt;
  }
  return std::move(**cluster);
}

}  // namespace

// Queues one ShutdownHost job per member and answers 202, since at that point the jobs are queued
// and not yet done.
void Server::handleClusterShutdown(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto cluster = clusterToTearDown(*this, w, r, name,
                                   "this cluster has no members on record, so there is nothing to shut down",
                                   "shutting the cluster down", "shut down");
  if (!cluster) return;
  const std::vector<std::string> members = cluster->spec.members.value_or(std::vector<std::string>{});
  // The first member goes last, so that the cluster keeps a node while the
  // others go down.
  std::vector<std::string> order(members.begin() + 1, members.end());
  // Members {a, b, c} are queued as b, c, a. With a single member the copied range is empty and
  // only this line adds it.
  order.push_back(members.front());
  std::vector<std::string> queued;
  for (const auto& member : order) {
    types::Job job;
    job.hostName = member;
    job.kind = "ShutdownHost";
    job.createdBy = jobActor(r);
    // Jobs queued before a failure are not withdrawn, so the reply has to name the hosts that are
    // already going down.
    if (auto put = store->EnqueueJob(ctx, job); !put) {
      writeError(w, 500,
                 "shut down " + name + ": queued " + joined(queued) + " but could not queue " + member +
                     ": " + put.error().message() + ". Those hosts are going down; shut down " +
                     member + " from its own page.");
      return;
    }
    queued.push_back(member);
  }
  const std::string hosts = joined(queued);
  audit(r, name, "ShutdownCluster", "shutting down " + hosts);
  writeJSON(w, 202,
            shutdownReply{name, queued,
                          "Shutting down " + hosts +
                              ". They will not return until someone powers them on — Wendrel cannot "
                              "start a host it has no agent running on."});
}

void Server::handleClusterDecommission(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  // Keeps its defaults when there is no body or the body cannot be read within the limit.
  decommissionFlags flags;
  // Read unless the framing says there is nothing; a chunked body is read.
  if (r.contentLength() != 0) {
    if (auto body = r.readBody(kDecommissionBodyLimit)) flags = decodeDecommissionFlags(*body);
  }
  // A running update drains and reboots nodes: destroying the cluster
  // under it would strand the node it holds out.
  auto cluster = clusterToTearDown(*this, w, r, name, "cluster has no members to decommission",
                                   "destroying the cluster", "decommission");
  if (!cluster) return;
  const types::Cluster& c = *cluster;
  const std::vector<std::string> members = c.spec.members.value_or(std::vector<std::string>{});

  const std::string former = members.front();
  types::Job job;
  job.hostName = former;
  job.kind = "ClusterDestroy";
  job.params = {{"cluster", name},
                {"cleanupIscsi", flag(flags.cleanupIscsi)},
                {"cleanupStorage", flag(flags.cleanupStorage)},
                {"cleanupSwitches", flag(flags.cleanupSwitches)}};
  job.createdBy = jobActor(r);
  // Queued before any host's desired state is touched, so a failure here leaves the members'
  // settings as they were. The job that comes back supplies the id for the audit entry, the log
  // and the reply.
  auto queued = store->EnqueueJob(ctx, job);
  if (!queued) {
    serverError(w, "enqueue cluster destroy", queued.error());
    return;
  }

  // The members keep no cluster settings from now on, so that they stand
  // alone once the teardown is done. A member written in other letter case
  // is the record the fan-out wrote.
  std::vector<std::string> unwound;
  memberHosts resolver(*store);
  for (const auto& member : members) {
    auto rec = resolver.desired(ctx, member);
    // A member whose lookup fails or that has no desired state has nothing to unwind, and the
    // others still get their turn.
    if (!rec || !rec->host) continue;
    types::Host host = std::move(*rec->host);
    // Collected before unwindClusterFanOut is given the host, and reported even when that call
    // returns false and nothing is written.
    for (const auto& text : clusterRemnants(host, c)) unwound.push_back(member + ": " + text);
    if (!unwindClusterFanOut(host, c)) continue;
    // Only logged, because the destroy job is already queued: the remaining members are still
    // unwound and the request still succeeds.
    if (auto put = store->PutDesiredHost(ctx, host); !put) {
      log.Warn("decommission: unwind fan-out failed", {{"host", rec->name}, {"err", put.error()}});
    }
  }

  audit(r, name, "DecommissionCluster", "decommission requested; ClusterDestroy queued on " + former,
        {{"jobId", queued->id},
         {"cleanupIscsi", flag(flags.cleanupIscsi)},
         {"cleanupStorage", flag(flags.cleanupStorage)},
         {"cleanupSwitches", flag(flags.cleanupSwitches)}});
  log.Info("cluster decommission requested",
           {{"cluster", name},
            {"former", former},
            {"job", queued->id},
            {"cleanupIscsi", flags.cleanupIscsi},
            {"cleanupStorage", flags.cleanupStorage},
            {"cleanupSwitches", flags.cleanupSwitches}});
  std::string note =
      "ClusterDestroy job enqueued on the former. The cluster stays in desired state until the "
      "teardown succeeds, so a failure can be read and retried. Hosts remain onboarded as "
      "standalone. For a full baseline reset (agent uninstall, disk wipe), use scripts/reset-rig.ps1.";
  if (flags.any()) {
    note += " The requested per-member cleanup (see completeDecommission) runs only once the teardown "
            "has actually succeeded, not before.";
  }
  writeJSON(w, 200, decommissionReply{"decommissioning", name, former, queued->id, note, unwound});
}

// Returns the refusal text when no other member could take over, or nothing when the host may be
// drained. In a cluster of a, b and c, draining a is refused if b is offline and c is in
// maintenance, and allowed as soon as either is online and in service.
std::optional<std::string> Server::lastAvailableMember(const Context& ctx, const types::Host& host) {
  if (!host.spec.clusterMembership || host.spec.clusterMembership->clusterName.empty()) return std::nullopt;
  const std::string& clusterName = host.spec.clusterMembership->clusterName;
  auto cluster = store->GetCluster(ctx, clusterName);
  // With no cluster record to judge by, whether missing or unreadable, the drain is not refused.
  if (!cluster || !*cluster) return std::nullopt;
  for (const auto& member : (*cluster)->spec.members.value_or(std::vector<std::string>{})) {
    if (EqualFold(member, host.meta.name)) continue;
    const std::string stored = failover::ResolveRegisteredHost(ctx, *store, member);
    auto view = store->GetHost(ctx, stored);
    // A member that cannot be read, is not registered or is offline counts as unavailable.
    if (!view || !*view || !(*view)->online) continue;
    const auto& m = (*view)->desired.spec.maintenance;
    // One available member settles it. An online host without desired state counts as available,
    // since nothing on record puts it in maintenance.
    if (!(*view)->hasDesired || !m || !m->enabled) return std::nullopt;
  }
  return host.meta.name + " is the last member of " + clusterName +
         " still available, so draining it would leave the cluster's roles nowhere to go — this "
         "stops the cluster rather than pausing a node. Bring another member back into service first.";
}

// Changes only the maintenance part of the host's desired state: it reads the record, edits it and
// stores the whole of it again.
void Server::handleHostMaintenance(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  maintenanceBody body;
  if (!decodeActionBody(w, r, body)) return;
  const Context& ctx = r.context();
  auto got = store->GetDesiredHost(ctx, name);
  if (!got) {
    serverError(w, "get host", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "host not found, or the centre holds no desired state for it");
    return;
  }
  types::Host host = std::move(**got);
  // A reason made only of spaces becomes empty, and the audit text then leaves out the colon and
  // the reason.
  const std::string reason(TrimSpace(body.reason));
  if (body.enabled) {
    // Asked only on the way in; returning a host to service cannot take capacity from the cluster.
    if (auto refusal = lastAvailableMember(ctx, host)) {
      writeError(w, 409, *refusal);
      return;
    }
    host.spec.maintenance = types::MaintenanceSpec{true, reason};
  } else {
    // Clearing the whole setting drops the old reason too; lastAvailableMember reads an absent
    // setting as in service.
    host.spec.maintenance.reset();
  }
  // Stored before the audit entry is written, so a failed write is not recorded as a change. The
  // reply carries the host as the store returned it.
  auto stored = store->PutDesiredHost(ctx, host);
  if (!stored) {
    serverError(w, "put host", stored.error());
    return;
  }
  if (body.enabled) {
    audit(r, name, "EnterMaintenance", name + " placed in maintenance" + (reason.empty() ? "" : ": " + reason),
          {{"host", name}});
  } else {
    audit(r, name, "ExitMaintenance", name + " returned to service", {{"host", name}});
  }
  writeJSON(w, 200, *stored);
}

}  // namespace wendrel::rest
