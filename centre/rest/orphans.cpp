// Orphan records: entries on this centre that point at a host or cluster it
// no longer declares, found on request and removed on the operator's word.
// Removing one drops the centre's record only: no job is queued and nothing
// is sent to a host.
#include "centre/rest/orphans.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/rest/agent_cert_ledger.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

constexpr std::string_view kNote =
    "Nothing here touches a host. Every entry is a record on this centre about an object that "
    "has been removed or moved elsewhere \u2014 removing one drops the record, never the "
    "machine, the VM or the switch it names.";

constexpr std::string_view kNotDeclared = ", which is not declared on this centre";

// What removing an orphan of each kind does.
std::string effectOf(std::string_view kind) {
  if (kind == "host") {
    return "Removing it stops this centre managing the host. The machine keeps running and "
           "stays in its failover cluster \u2014 its membership is not touched.";
  }
  if (kind == "vm") {
    return "Removing it drops the declaration only. The virtual machine itself is untouched, "
           "wherever it runs.";
  }
  if (kind == "dvport") {
    return "Removing it drops the port declaration. No switch on any host is reconfigured.";
  }
  if (kind == "folder") {
    return "Removing it drops the folder. Folders group VMs in the console and exist nowhere "
           "else.";
  }
  return "Removing it forgets this centre's record of having issued it. It is not revocation "
         "\u2014 the certificate stays valid until it expires, and the private key was never "
         "held here.";
}

orphan entry(std::string kind, std::string name, std::string scope, std::string why,
             std::string refCluster = {}, std::string refHost = {}) {
  orphan o{.kind = kind, .name = name, .scope = std::move(scope), .why = std::move(why)};
  o.effect = effectOf(kind);
  o.ref = orphanRef{.kind = std::move(kind),
                    .name = std::move(name),
                    .clusterName = std::move(refCluster),
                    .hostName = std::move(refHost)};
  return o;
}

// The cluster or host a dangling scope points at: the cluster when the
// cluster dangles, else the host.
std::string danglingName(const std::string& cluster, const std::string& host,
                         const std::set<std::string>& declaredClusters) {
  if (!cluster.empty() && !declaredClusters.contains(ToLower(cluster))) return cluster;
  return host;
}

}  // namespace

std::string orphanRef::key() const {
  std::string k = kind;
  for (const std::string* part : {&name, &clusterName, &hostName}) {
    k += '\0';
    k += *part;
  }
  return ToLower(k);
}

std::string danglingScope(const std::string& cluster, const std::string& host,
                          const std::set<std::string>& declaredClusters,
                          const std::set<std::string>& recordedHosts) {
  if (!cluster.empty()) {
    // A declared cluster is the scope, whatever the host says.
    if (declaredClusters.contains(ToLower(cluster))) return {};
    return "scoped to cluster " + cluster + std::string(kNotDeclared);
  }
  if (!host.empty() && !recordedHosts.contains(ToLower(host))) {
    return "scoped to host " + host + std::string(kNotDeclared);
  }
  return {};
}

std::string orphanSummary(const std::vector<orphan>& removed) {
  std::map<std::string, std::vector<std::string>> byKind;
  for (const auto& o : removed) byKind[o.kind].push_back(o.name);
  std::string out;
  for (const auto& [kind, names] : byKind) {
    if (!out.empty()) out += "; ";
    out += kind + " " + fmt::format("{}", fmt::join(names, ", "));
  }
  return out;
}

Result<std::vector<orphan>> Server::findOrphans(const Context& ctx) {
  auto hosts = store->ListHosts(ctx);
  if (!hosts) return Fail(std::move(hosts).error().Wrap("orphans: list hosts"));
  // Only the declared specs are read: statuses and screens are never needed.
  auto clusters = store->ListClustersWithoutStatus(ctx);
  if (!clusters) return Fail(std::move(clusters).error().Wrap("orphans: list clusters"));
  auto vms = store->ListVMsWithoutScreens(ctx);
  if (!vms) return Fail(std::move(vms).error().Wrap("orphans: list vms"));

  std::set<std::string> recorded;
  for (const auto& h : *hosts) recorded.insert(ToLower(h.name));
  std::set<std::string> declared;
  for (const auto& c : *clusters) declared.insert(ToLower(c.meta.name));

  std::vector<orphan> out;
  for (const auto& h : *hosts) {
    if (!h.hasDesired || !h.desired.spec.clusterMembership) continue;
    const std::string& cluster = h.desired.spec.clusterMembership->clusterName;
    if (cluster.empty() || declared.contains(ToLower(cluster))) continue;
    out.push_back(entry("host", h.name, cluster,
                        "declares membership of cluster " + cluster + std::string(kNotDeclared)));
  }
  for (const auto& vm : *vms) {
    const auto& placement = vm.spec.placement;
    if (!placement.clusterName.empty() && !declared.contains(ToLower(placement.clusterName))) {
      out.push_back(entry("vm", vm.meta.name, placement.clusterName,
                          "placed on cluster " + placement.clusterName + std::string(kNotDeclared)));
    } else if (!placement.hostName.empty() && !recorded.contains(ToLower(placement.hostName))) {
      out.push_back(entry("vm", vm.meta.name, placement.hostName,
                          "placed on host " + placement.hostName + std::string(kNotDeclared)));
    }
  }
  auto ports = store->ListDvports(ctx);
  if (!ports) return Fail(std::move(ports).error().Wrap("orphans: list dvports"));
  for (const auto& p : *ports) {
    const std::string why = danglingScope(p.clusterName, p.hostName, declared, recorded);
    if (why.empty()) continue;
    out.push_back(entry("dvport", p.name, danglingName(p.clusterName, p.hostName, declared),
                        "a distributed port on switch " + p.switchName + ", " + why, p.clusterName,
                        p.hostName));
  }
  auto folders = store->ListVMFolders(ctx);
  if (!folders) return Fail(std::move(folders).error().Wrap("orphans: list folders"));
  for (const auto& f : *folders) {
    const std::string why = danglingScope(f.clusterName, f.hostName, declared, recorded);
    if (why.empty()) continue;
    out.push_back(entry("folder", f.name, danglingName(f.clusterName, f.hostName, declared),
                        "a VM folder " + why, f.clusterName, f.hostName));
  }
  auto certs = loadAgentCerts(ctx);
  if (!certs) return Fail(std::move(certs).error().Wrap("orphans: load agent certs"));
  for (const auto& [host, record] : *certs) {
    if (recorded.contains(ToLower(host))) continue;
    out.push_back(entry("certificate", host, host,
                        "a certificate issued to " + host + std::string(kNotDeclared)));
  }
  std::stable_sort(out.begin(), out.end(), [](const orphan& a, const orphan& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return ToLower(a.name) < ToLower(b.name);
  });
  return out;
}

Status Server::removeOrphan(const Context& ctx, const std::string& kind, const std::string& name,
                            const std::string& clusterName, const std::string& hostName) {
  const std::string k = ToLower(kind);
  if (k == "vm") return store->DeleteVM(ctx, name);
  if (k == "host") return store->DeleteHost(ctx, name);
  if (k == "dvport") {
    return store->DeleteDvport(
        ctx, types::Dvport{.clusterName = clusterName, .hostName = hostName}, name);
  }
  if (k == "folder") {
    return store->DeleteVMFolder(
        ctx, types::VMFolder{.name = name, .clusterName = clusterName, .hostName = hostName});
  }
  if (k == "certificate") return forgetAgentCert(ctx, name);
  return Fail("unknown record kind " + GoQuote(kind));
}

void Server::handleListOrphans(http::ResponseWriter& w, http::Request& r) {
  auto found = findOrphans(r.context());
  if (!found) {
    serverError(w, "list orphans", found.error());
    return;
  }
  writeJSON(w, 200,
            orphanReport{.orphans = std::move(*found), .applied = false, .note = std::string(kNote)});
}

void Server::handleRemoveOrphans(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  // The body has no limit of its own; the usual one keeps a client from
  // making the centre hold an unbounded list.
  auto body = r.readBody(kBodyLimit);
  if (!body) {
    writeError(w, 400, "that request body is not readable: " + body.error().message());
    return;
  }
  orphanRemoval req;
  if (auto dec = json::Decode(*body, req); !dec) {
    writeError(w, 400, "that request body is not readable: " + dec.error().message());
    return;
  }
  if (!req.remove || req.remove->empty()) {
    writeError(w, 400, "name the records to remove; nothing was removed");
    return;
  }
  auto current = findOrphans(ctx);
  if (!current) {
    serverError(w, "remove orphans", current.error());
    return;
  }
  std::map<std::string, const orphan*> byKey;
  for (const auto& o : *current) byKey.emplace(o.ref.key(), &o);

  std::vector<orphan> removed;
  std::set<std::string> done;
  for (const auto& asked : *req.remove) {
    const std::string key = asked.key();
    auto it = byKey.find(key);
    // Only what is still an orphan goes, and each record once.
    if (it == byKey.end() || !done.insert(key).second) continue;
    // The stored identity, not the request's spelling: the deletes match
    // names exactly, and the ledger's keys keep their letter case.
    const orphanRef& ref = it->second->ref;
    if (auto del = removeOrphan(ctx, ref.kind, ref.name, ref.clusterName, ref.hostName); !del) {
      serverError(w, "remove orphan", del.error());
      return;
    }
    removed.push_back(*it->second);
  }
  if (!removed.empty()) {
    audit(r, "", "RemoveOrphans",
          fmt::format("removed {} record(s) referring to objects not declared here: {}",
                      removed.size(), orphanSummary(removed)));
  }
  auto remaining = findOrphans(ctx);
  if (!remaining) {
    serverError(w, "remove orphans", remaining.error());
    return;
  }
  writeJSON(w, 200,
            orphanReport{.orphans = std::move(*remaining),
                         .removed = std::move(removed),
                         .applied = true,
                         .note = std::string(kNote)});
}

}  // namespace wendrel::rest
