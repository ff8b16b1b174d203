// The clusters API: operators declare failover clusters once, every PUT
// fans the shared settings out to the members' desired hosts, and reads
// adopt what all members report and fill in who is reporting.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "api/types/validate.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/rest/audit.h"
#include "centre/rest/cluster_fanout.h"
#include "centre/rest/clusters.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"
#include "centre/watch/last_power_job.h"

namespace wendrel::rest {

namespace {

constexpr size_t kClusterBodyLimit = 1 << 20;
// How far back a member's power job can explain its silence.
constexpr Duration kReportingJobWindow = std::chrono::hours(24 * 90);

constexpr std::string_view kISCSI = "iSCSI";
constexpr std::string_view kShutdownHost = "ShutdownHost";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

const std::vector<std::string>& membersOf(const types::ClusterSpec& spec) {
  static const std::vector<std::string> kNone;
  return spec.members ? *spec.members : kNone;
}

// --- Reporting ---------------------------------------------------------------

// The lower-cased cluster name a host's desired membership names; empty
// when it names none.
std::string membershipKey(const store::HostView& v) {
  if (!v.hasDesired || !v.desired.spec.clusterMembership) return {};
  return ToLower(v.desired.spec.clusterMembership->clusterName);
}

void fillReporting(types::ClusterStatus& st, const std::vector<const store::HostView*>& members,
                   const watch::PowerJobsByHost& jobs) {
  int64_t online = 0;
  Time lastContact;
  bool allShutDown = true;
  std::optional<types::Job> latest;
  for (const store::HostView* m : members) {
    if (m->online) ++online;
    if (m->lastContact > lastContact) lastContact = m->lastContact;
    if (m->online) continue;
    auto job = watch::LastPowerJob(jobs, *m);
    if (!job || job->kind != kShutdownHost) {
      allShutDown = false;
      continue;
    }
    if (!latest || job->updatedAt > latest->updatedAt) latest = std::move(job);
  }
  st.memberCount = static_cast<int64_t>(members.size());
  st.membersOnline = online;
  st.lastMemberContact = lastContact;
  st.noMemberReporting = !members.empty() && online == 0;
  st.shutDownFromWendrel = st.noMemberReporting && allShutDown && latest.has_value();
  st.shutDownAt = st.shutDownFromWendrel ? latest->updatedAt : Time();
  st.shutDownBy = st.shutDownFromWendrel ? latest->createdBy : std::string();
}

}  // namespace

std::vector<std::string> withdrawnSwitches(const types::ClusterSpec& stored,
                                           const types::ClusterSpec& next) {
  std::vector<std::string> out;
  for (const auto& sw : stored.switches) {
    const bool kept =
        std::any_of(next.switches.begin(), next.switches.end(),
                    [&](const types::ClusterSwitchSpec& n) { return n.name == sw.name; });
    if (!kept) out.push_back(sw.name);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pure rules.

void defaultClusterMigration(types::ClusterSpec& spec) {
  if (spec.liveMigration) return;
  spec.liveMigration = types::LiveMigrationSpec{
      .enabled = true, .authenticationType = "Kerberos", .maxConcurrent = 0, .networks = {}};
}

std::map<std::string, std::string> joiningMembers(bool existed, const types::Cluster& stored,
                                                  const types::Cluster& next) {
  std::map<std::string, std::string> out;
  if (!existed) return out;
  std::set<std::string> known;
  for (const auto& m : membersOf(stored.spec)) known.insert(ToLower(m));
  for (const auto& m : membersOf(next.spec)) {
    std::string key = ToLower(m);
    if (!known.contains(key)) out.emplace(std::move(key), m);
  }
  return out;
}

Status validateJoiningMemberAddresses(bool existed, const types::Cluster& stored,
                                      const types::Cluster& next) {
  const auto joining = joiningMembers(existed, stored, next);
  if (joining.empty()) return Ok();
  std::set<std::string> members;
  for (const auto& m : membersOf(next.spec)) members.insert(ToLower(m));

  std::vector<std::string> problems;
  for (const auto& sw : next.spec.switches) {
    for (const auto& vnic : sw.managementVNICs) {
      std::vector<std::string> peers;
      for (const auto& [host, address] : vnic.hostIPs) {
        if (TrimSpace(address).empty()) continue;
        const std::string key = ToLower(host);
        if (!members.contains(key) || joining.contains(key)) continue;
        peers.push_back(host);
      }
      if (peers.empty()) continue;
      std::sort(peers.begin(), peers.end());
      for (const auto& [key, name] : joining) {
        // Only a newcomer that teams adapters on this switch gets its vNICs.
        if (!sw.hostNICs) continue;
        auto nics = sw.hostNICs->find(name);
        if (nics == sw.hostNICs->end() || nics->second.empty()) continue;
        auto address = vnic.hostIPs.find(name);
        if (address != vnic.hostIPs.end() && !TrimSpace(address->second).empty()) continue;
        problems.push_back(fmt::format("{} has no address on the {} vNIC of switch {}, which {} {}",
                                       name, GoQuote(vnic.name), GoQuote(sw.name),
                                       joined(peers, ", "),
                                       peers.size() == 1 ? "is addressed on" : "are addressed on"));
      }
    }
  }
  if (problems.empty()) return Ok();
  std::sort(problems.begin(), problems.end());
  return Fail(joined(problems, "; ") +
                  ". A vNIC created without an address leaves the node joined and reporting "
                  "healthy while never carrying that traffic — give it an address on every vNIC "
                  "its peers use, or remove the vNIC from the cluster switch",
              ErrorKind::Invalid);
}

types::Cluster markClusterReporting(const std::vector<store::HostView>& views,
                                    const std::vector<types::Job>& jobs, types::Cluster cluster) {
  const std::string key = ToLower(cluster.meta.name);
  std::vector<const store::HostView*> members;
  for (const auto& v : views) {
    if (membershipKey(v) == key) members.push_back(&v);
  }
  fillReporting(cluster.status, members, watch::GroupPowerJobsByHost(jobs));
  return cluster;
}

// ---------------------------------------------------------------------------
// Adoption and reporting on reads.

bool Server::adoptObservedClusterSwitches(const Context& ctx, types::Cluster& cluster) {
  const auto& members = membersOf(cluster.spec);
  if (members.empty()) return false;

  struct observed {
    size_t reports = 0;
    std::map<std::string, std::vector<std::string>> hostNICs;
    bool allowManagementOS = false;
  };
  std::map<std::string, observed> byName;
  memberHosts hosts(*store);
  for (const auto& member : members) {
    // A member that cannot be read may have the switch or not: adopting
    // without it would declare a switch the cluster does not have.
    auto view = hosts.view(ctx, member);
    if (!view || !*view) return false;
    for (const auto& sw : (*view)->status.resources.switchDetails) {
      observed& o = byName[sw.name];
      ++o.reports;
      if (!sw.netAdapters.empty()) o.hostNICs[member] = sw.netAdapters;
      if (sw.allowManagementOS) o.allowManagementOS = true;
    }
  }

  bool added = false;
  for (auto& [name, o] : byName) {
    if (o.reports < members.size()) continue;
    const bool declared =
        std::any_of(cluster.spec.switches.begin(), cluster.spec.switches.end(),
                    [&](const types::ClusterSwitchSpec& sw) { return sw.name == name; });
    if (declared) continue;
    types::ClusterSwitchSpec sw;
    sw.name = name;
    sw.allowManagementOS = o.allowManagementOS;
    sw.hostNICs = std::move(o.hostNICs);
    cluster.spec.switches.push_back(std::move(sw));
    added = true;
  }
  return added;
}

bool Server::adoptObservedReplicaBroker(types::Cluster& cluster) {
  if (cluster.spec.replicaBroker) return false;
  const auto& reported = cluster.status.replicaBroker;
  if (!reported || reported->name.empty()) return false;
  // The cluster reports the broker's DNS name; the desired spec holds its network
  // name, the part before the domain.
  std::string name = reported->name;
  if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  cluster.spec.replicaBroker = types::ReplicaBrokerSpec{
      .name = std::move(name), .staticIP = {}, .storagePath = reported->storageLocation};
  return true;
}

types::Cluster Server::maybeAdoptSwitches(const Context& ctx, types::Cluster cluster) {
  const bool switches = adoptObservedClusterSwitches(ctx, cluster);
  const bool broker = adoptObservedReplicaBroker(cluster);
  if (!switches && !broker) return cluster;
  const std::string& name = cluster.meta.name;
  if (broker) {
    log.Info("adopted observed replica broker into spec",
             {{"cluster", name},
              {"broker", cluster.spec.replicaBroker->name},
              {"storagePath", cluster.spec.replicaBroker->storagePath}});
  }
  // Written under the reader's context, so the spec history names the
  // operator whose read adopted it.
  auto written = store->PutCluster(ctx, cluster);
  if (!written) {
    log.Error("adopt observed switches: put cluster failed",
              {{"cluster", name}, {"err", written.error()}});
    return cluster;
  }
  if (auto fan = applyClusterToHosts(ctx, {}, *written); !fan) {
    log.Error("adopt observed switches: fan-out failed", {{"cluster", name}, {"err", fan.error()}});
  }
  if (switches) log.Info("adopted observed cluster switches into spec", {{"cluster", name}});
  // The stored desired copy carries no status; the reply keeps the one read.
  written->status = std::move(cluster.status);
  return std::move(*written);
}

std::vector<types::Cluster> Server::withClusterReporting(const Context& ctx,
                                                         std::vector<types::Cluster> clusters) {
  if (clusters.empty()) return clusters;
  auto views = store->ListHosts(ctx);
  if (!views) return clusters;
  // Only power jobs can explain a member's silence: the whole job history
  // is never read for this.
  auto jobs = store->ListPowerJobsSince(ctx, Time::Now().Add(-kReportingJobWindow));
  const watch::PowerJobsByHost byHost =
      watch::GroupPowerJobsByHost(jobs ? std::move(*jobs) : std::vector<types::Job>{});

  std::unordered_map<std::string, std::vector<const store::HostView*>> byCluster;
  for (const auto& v : *views) {
    std::string key = membershipKey(v);
    if (!key.empty()) byCluster[std::move(key)].push_back(&v);
  }
  static const std::vector<const store::HostView*> kNoMembers;
  for (auto& c : clusters) {
    auto it = byCluster.find(ToLower(c.meta.name));
    fillReporting(c.status, it == byCluster.end() ? kNoMembers : it->second, byHost);
  }
  return clusters;
}

// ---------------------------------------------------------------------------
// Handlers.

void Server::handleListClusters(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto clusters = store->ListClusters(ctx);
  if (!clusters) {
    serverError(w, "list clusters", clusters.error());
    return;
  }
  for (auto& c : *clusters) c = maybeAdoptSwitches(ctx, std::move(c));
  // Set even when empty, so that no clusters reads [] and never null.
  writeJSON(
      w, 200,
      std::optional<std::vector<types::Cluster>>(withClusterReporting(ctx, std::move(*clusters))));
}

std::optional<types::Cluster> clusterOrReply(Server& s, http::ResponseWriter& w,
                                             const Context& ctx, const std::string& name) {
  auto got = s.store->GetCluster(ctx, name);
  if (!got) {
    s.serverError(w, "get cluster", got.error());
    return std::nullopt;
  }
  if (!*got) {
    writeError(w, 404, "cluster not found");
    return std::nullopt;
  }
  return std::move(**got);
}

void Server::handleGetCluster(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto got = clusterOrReply(*this, w, ctx, r.pathValue("name"));
  if (!got) return;
  std::vector<types::Cluster> one;
  one.push_back(maybeAdoptSwitches(ctx, std::move(*got)));
  one = withClusterReporting(ctx, std::move(one));
  writeJSON(w, 200, one.front());
}

GuardOutcome Server::clusterSpecGuards(const Context& ctx, types::Cluster& next,
                                       const std::optional<types::Cluster>& stored) {
  defaultClusterMigration(next.spec);
  if (auto bad = types::ValidateNetBIOSName("cluster", next.meta.name); !bad) {
    return specRefusal{400, bad.error().message()};
  }
  if (next.spec.replicaBroker) {
    if (auto bad = types::ValidateNetBIOSName("Replica Broker", next.spec.replicaBroker->name);
        !bad) {
      return specRefusal{400, bad.error().message()};
    }
  }
  const types::Cluster none;
  if (auto bad = validateJoiningMemberAddresses(stored.has_value(), stored ? *stored : none, next);
      !bad) {
    return specRefusal{400, bad.error().message()};
  }
  if (next.spec.storage) {
    std::optional<types::ISCSIStorageSpec> before;
    if (stored && stored->spec.storage) before = stored->spec.storage->iscsi;
    // Members are still standalone hosts here (only the fan-out after the
    // write makes them members), so their own iSCSI claims count against
    // the cluster's.
    WASSIGN(const std::string claim,
            checkISCSIClaim(ctx, "cluster", next.meta.name, next.spec.storage->iscsi, before));
    if (!claim.empty()) return specRefusal{409, claim};
  }
  return std::nullopt;
}

void Server::handlePutCluster(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string name = r.pathValue("name");

  auto body = r.readBody(kClusterBodyLimit);
  if (!body) {
    writeError(w, 400, "invalid cluster body: " + body.error().message());
    return;
  }
  types::Cluster next;
  // Members the record does not define are refused at any depth; text
  // after the first value is not read, as with a stream decoder.
  if (auto dec = json::DecodeStrict(*body, next, /*allowTrailing=*/true); !dec) {
    writeError(w, 400, "invalid cluster body: " + dec.error().message());
    return;
  }
  next.meta.name = name;

  // A stored cluster that cannot be read is treated as none: the PUT is a
  // creation, with no joiners, no withdrawals and no status to clear.
  std::optional<types::Cluster> read;
  if (auto got = store->GetCluster(ctx, name); got && *got) read = std::move(**got);
  if (answerGuards(w, clusterSpecGuards(ctx, next, read))) return;
  const bool existed = read.has_value();
  types::Cluster stored = existed ? std::move(*read) : types::Cluster{};

  const std::vector<std::string> withdrawn =
      existed ? withdrawnSwitches(stored.spec, next.spec) : std::vector<std::string>{};

  auto written = store->PutCluster(ctx, next);
  if (!written) {
    writeFailed(w, "put cluster", written.error());
    return;
  }
  auditWrite(r, "Cluster", name, existed, existed ? stored.meta.generation : 0,
             written->meta.generation, specChanges(stored.spec, written->spec));

  // iSCSI status rows of a cluster that no longer runs on iSCSI would keep
  // showing sessions until the next report; they go at once.
  if (existed && types::StorageKind(stored.spec) == kISCSI &&
      types::StorageKind(written->spec) != kISCSI && !stored.status.iscsi.empty()) {
    types::ClusterStatus status = stored.status;
    status.iscsi.clear();
    if (auto put = store->PutClusterStatus(ctx, name, status); !put) {
      log.Warn("could not clear stale iscsi status", {{"cluster", name}, {"err", put.error()}});
    }
  }

  // The cluster is stored: a member the fan-out misses now is completed by
  // the next PUT, rollback or adopting read, so the reply stays a success.
  if (auto fan = applyClusterToHosts(ctx, withdrawn, *written); !fan) {
    log.Error("fan out cluster config to hosts failed", {{"cluster", name}, {"err", fan.error()}});
  }
  writeJSON(w, 200, *written);
}

void Server::handleDeleteCluster(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // Members keep what the fan-out gave them: taking it back is the
  // decommission's work.
  if (auto del = store->DeleteCluster(r.context(), name); !del) {
    serverError(w, "delete cluster", del.error());
    return;
  }
  audit(r, name, "DeleteCluster", "removed from management");
  w.writeHeader(204);
}

}  // namespace wendrel::rest
