// GET /api/v1/backup/config.json, GET /api/v1/clusters/{name}/export and
// GET /api/v1/hosts/{name}/export.
#include "centre/rest/backup.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/json_indent.h"
#include "base/unicode.h"
#include "centre/rest/download.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "version/version.h"

namespace wendrel::rest {

namespace {

// Walks one JSON value, adding the credential names under name to out.
void walkSecretRefs(json::Reader& r, const std::string& name, std::set<std::string>& out) {
  // Each value is judged by the key it sits under. In {"iscsi":{"chapSecret":"san-a"}} the walk
  // reaches the string with the name "chapSecret" and adds "san-a".
  switch (r.Peek()) {
    case json::Reader::Token::Object: {
      if (!r.BeginObject()) return;
      std::string key;
      while (r.NextKey(key)) walkSecretRefs(r, key, out);
      return;
    }
    // Elements have no key, so they inherit the array's: {"poolSecret":["a","b"]} yields both "a"
    // and "b".
    case json::Reader::Token::Array:
      if (!r.BeginArray()) return;
      while (r.NextElement()) walkSecretRefs(r, name, out);
      return;
    case json::Reader::Token::String: {
      std::string v;
      if (!r.ReadString(v)) return;
      // The key has to end in "secret", in any letter case: "chapSecret" counts and "secretName"
      // doesn't. A new field that refers to a credential must follow this ending or exports will
      // leave its name out. Empty strings refer to nothing and are dropped.
      if (!v.empty() && ToLower(name).ends_with("secret")) out.insert(std::move(v));
      return;
    }
    default:
      // Numbers, booleans and nulls must still be consumed, or the reader would stay on them and
      // the loops above could not go on.
      r.Skip();
  }
}

// The count just decides whether the warning appears; it isn't printed.
std::vector<std::string> credentialLines(size_t n) {
  if (n == 0) return {};
  return {"This state REFERS to stored credentials by name and carries none of their values. The "
          "destination centre needs credentials with these names or the references resolve to "
          "nothing \u2014 iSCSI that never connects, a domain join that never happens, and no "
          "error saying so."};
}

// Lower-cased names.
std::unordered_set<std::string> lowerSet(const std::vector<std::string>& names) {
  // Names that differ in letter case fall together, so "HV1" and "hv1" make one entry. Whoever
  // searches the set must lower-case the name first.
  std::unordered_set<std::string> out;
  for (const auto& n : names) out.insert(ToLower(n));
  return out;
}

}  // namespace

// The std::set gives each name once and in sorted order, so the same input yields the same list.
std::vector<std::string> secretRefsInJSON(std::string_view text) {
  std::set<std::string> found;
  json::Reader r(text, json::DecodeOptions{});
  walkSecretRefs(r, "", found);
  // The walk returns early on broken JSON without reporting it, so the reader is asked afterwards.
  // Names found before the break are thrown away too: the result is complete or empty.
  if (!r.ok()) return {};
  return {found.begin(), found.end()};
}

// Both numbers are printed in the second consequence, so the caller has to pass them after its
// lists of credentials and users are filled.
std::vector<std::string> readThisFirst(size_t secrets, size_t users) {
  return {
      "This is a CONFIGURATION backup: the desired state and settings an operator declared.",
      "It contains NO secret values. It cannot contain them.",
      "The credential vault and the centre's CA root private key are sealed with "
      "WENDREL_SECRET_KEY, which is an environment variable and is NOT stored in the database.",
      "Consequence 1: this file is safe to keep alongside your other configuration. Losing it "
      "does not leak a single credential.",
      "Consequence 2: restoring it recreates every host, cluster, VM, site, dvport, folder and "
      "template, plus centre settings \u2014 but the " +
          std::to_string(secrets) +
          " stored credential(s) it references by name must be re-entered, and the " +
          std::to_string(users) + " local user account(s) need passwords set again.",
      "Consequence 3 \u2014 THE ONE THAT BITES: a full PostgreSQL dump is also useless without "
      "WENDREL_SECRET_KEY. Restored without it you get the whole fleet back with no usable "
      "credentials AND a CA that cannot sign, so no agent can be re-onboarded and mutual TLS is "
      "dead. Back that key up somewhere else, now, and verify you can read it.",
      "Restoring desired state onto a LIVE fleet is not a no-op: every object's generation "
      "advances and every agent reconciles towards what this file says. If it is older than your "
      "fleet, it will undo changes made since it was taken.",
      "Host and cluster status, inventory and job history are deliberately absent. Agents "
      "re-report all of it within a cycle of the centre returning; restoring a stale copy would "
      "put readings into the database that no host has confirmed.",
  };
}

// Keeps ASCII letters, digits, "-" and "_", and turns each other character into one dash: "node
// 1.lab" becomes "node-1-lab". Different names can give the same result, so it serves for file
// names and not as a key.
std::string safeFileName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto [r, width] = DecodeRune(name);
    const bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
                      (r >= '0' && r <= '9') || r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '-';
    // Moves on by at least one byte whatever width the decoder reports, so the loop must end.
    name.remove_prefix(std::max(width, 1));
  }
  return out;
}

// Reads the lists one after another and gives up at the first that fails, naming it in the error,
// so a backup with a missing list is not handed out as if it were whole. Settings are the
// exception. The counts and the opening notes come last because they are worked out from the
// filled lists.
Result<configBackup> Server::buildConfigBackup(const Context& ctx) {
  configBackup b;
  b.format = kExportFormat;
  b.wendrelVersion = std::string(version::kVersion);
  // The store's clock is used, and the file name is later stamped from this same value, so the two
  // agree.
  b.takenAt = store->Now().UTC();
  b.store = store->Kind();

  auto hosts = store->ListHosts(ctx);
  if (!hosts) return std::unexpected(hosts.error().Wrap("backup: list hosts"));
  for (auto& v : *hosts) {
    // A host can be known without having a declared state; there is nothing to restore for it.
    if (!v.hasDesired) continue;
    // Status is what was observed, not what was declared, so it is emptied before the object moves
    // into the backup. Clusters and VMs get the same treatment below.
    v.desired.status = {};
    b.hosts.push_back(std::move(v.desired));
  }
  auto clusters = store->ListClusters(ctx);
  if (!clusters) return std::unexpected(clusters.error().Wrap("backup: list clusters"));
  for (auto& c : *clusters) c.status = {};
  b.clusters = std::move(*clusters);
  auto vms = store->ListVMs(ctx);
  if (!vms) return std::unexpected(vms.error().Wrap("backup: list vms"));
  for (auto& vm : *vms) vm.status = {};
  b.vms = std::move(*vms);
  auto sites = store->ListSites(ctx);
  if (!sites) return std::unexpected(sites.error().Wrap("backup: list sites"));
  b.sites = std::move(*sites);
  auto dvports = store->ListDvports(ctx);
  if (!dvports) return std::unexpected(dvports.error().Wrap("backup: list dvports"));
  b.dvports = std::move(*dvports);
  auto folders = store->ListVMFolders(ctx);
  if (!folders) return std::unexpected(folders.error().Wrap("backup: list vm folders"));
  b.vmFolders = std::move(*folders);
  auto templates = store->ListVMTemplates(ctx);
  if (!templates) return std::unexpected(templates.error().Wrap("backup: list templates"));
  b.vmTemplates = std::move(*templates);
  auto users = store->ListUserViews(ctx);
  if (!users) return std::unexpected(users.error().Wrap("backup: list users"));
  b.users = std::move(*users);
  // Asks for the views and not the secrets themselves; they become the list of names that must be
  // entered again.
  auto secrets = store->ListSecretViews(ctx);
  if (!secrets) return std::unexpected(secrets.error().Wrap("backup: list secrets"));
  b.secretNames = std::move(*secrets);

  // Makes the map exist even if no setting is found, and the assignment in the loop relies on it
  // being there.
  b.settings.emplace();
  for (std::string_view key : backupSettingKeys) {
    // A setting that cannot be read is left out; the backup goes on.
    auto value = store->GetSetting(ctx, std::string(key));
    // An empty value is treated like an unset one and gets no entry.
    if (value && !value->empty()) (*b.settings)[std::string(key)] = std::move(*value);
  }
  // Counted from the backup's own lists, after the moves above, so hosts that were skipped are not
  // included.
  b.objectCounts = {{"hosts", std::ssize(b.hosts)},
                    {"clusters", std::ssize(b.clusters)},
                    {"vms", std::ssize(b.vms)},
                    {"sites", std::ssize(b.sites)},
                    {"dvports", std::ssize(b.dvports)},
                    {"vmFolders", std::ssize(b.vmFolders)},
                    {"vmTemplates", std::ssize(b.vmTemplates)},
                    {"users", std::ssize(b.users)},
                    {"secrets", std::ssize(b.secretNames)}};
  b.READ_THIS_FIRST = readThisFirst(b.secretNames.size(), b.users.size());
  return b;
}

// The backup is built completely before anything is sent, so a store failure can still be answered
// with a proper error.
void Server::handleConfigBackup(http::ResponseWriter& w, http::Request& r) {
  auto b = buildConfigBackup(r.context());
  if (!b) {
    serverError(w, "build config backup", b.error());
    return;
  }
  // Made once, so the name in the audit entry is the name the browser is offered.
  const std::string file = "wendrel-config-" + fileStamp(b->takenAt) + ".json";
  // Recorded before the body goes out, so an export that breaks off halfway still leaves its
  // trace.
  audit(r, "centre", "BackupConfig",
        "exported a configuration backup (" + std::to_string(b->hosts.size()) + " hosts, " +
            std::to_string(b->clusters.size()) + " clusters, " + std::to_string(b->vms.size()) +
            " VMs); secret VALUES are not included and cannot be, so " +
            std::to_string(b->secretNames.size()) +
            " stored credential(s) must be recreated on restore",
        {{"file", file}, {"format", std::to_string(kExportFormat)}});
  // Headers must be set before writeHeader, which sends them.
  w.header().set("Content-Type", "application/json");
  setAttachment(w, file);
  w.writeHeader(200);
  // The 200 is already out at this point, so a failed write can be logged but no longer turned
  // into an error answer.
  if (auto sent = w.write(json::EncodeIndented(*b)); !sent) {
    log.Warn("backup: write", {{"err", sent.error()}});
  }
}

// Serves both exports. For a cluster, members lists its hosts and cluster is set; for a host,
// members holds that one name and cluster is empty. With cluster "Prod" and member "HV1", a VM is
// taken if its cluster is "prod" or its host is "hv1", since names are compared in lower case.
Result<scopedExport> Server::buildScopedExport(const Context& ctx, const std::string& scope,
                                               const std::vector<std::string>& members,
                                               const std::optional<types::Cluster>& cluster) {
  scopedExport e;
  e.scope = scope;
  e.format = kExportFormat;
  e.wendrelVersion = std::string(version::kVersion);
  e.takenAt = store->Now().UTC();
  e.store = store->Kind();
  // Settings are present but stay empty in a scoped export.
  e.settings.emplace();
  const auto set = lowerSet(members);
  // In a host export there is no exported cluster: an empty cluster name
  // on a VM or a port must not match it.
  const std::string clusterName = cluster ? ToLower(cluster->meta.name) : std::string();
  auto onCluster = [&](const std::string& name) {
    return cluster.has_value() && ToLower(name) == clusterName;
  };

  auto hosts = store->ListHosts(ctx);
  if (!hosts) return std::unexpected(hosts.error().Wrap("export: list hosts"));
  for (auto& v : *hosts) {
    // Goes through the store's hosts and not the member list, so a member that the store doesn't
    // know or that has no declared state is simply absent.
    if (!v.hasDesired || !set.contains(ToLower(v.name))) continue;
    v.desired.status = {};
    e.hosts.push_back(std::move(v.desired));
  }
  if (cluster) {
    // The cluster belongs to the caller and is const, so it is copied first and the status is
    // emptied on the copy.
    e.clusters.push_back(*cluster);
    e.clusters.back().status = {};
  }
  auto vms = store->ListVMs(ctx);
  if (!vms) return std::unexpected(vms.error().Wrap("export: list vms"));
  for (auto& vm : *vms) {
    // VMs at generation 0 stay out of the export even when their placement matches.
    if (vm.meta.generation == 0) continue;
    // One match is enough: a VM on a member host comes along even if it names no cluster, and so
    // does one that names the cluster but sits on no listed host.
    if (!onCluster(vm.spec.placement.clusterName) &&
        !set.contains(ToLower(vm.spec.placement.hostName))) {
      continue;
    }
    vm.status = {};
    e.vms.push_back(std::move(vm));
  }
  // The ports are a convenience of the export: without them it still
  // carries everything declared on the objects.
  if (auto ports = store->ListDvports(ctx); ports) {
    for (auto& p : *ports) {
      // A port without a host is compared by cluster alone; its empty host name is never looked up
      // among the members.
      if (onCluster(p.clusterName) || (!p.hostName.empty() && set.contains(ToLower(p.hostName)))) {
        e.dvports.push_back(std::move(p));
      }
    }
  }
  // Gathered from the objects that made it into the export, not from the whole vault. Two VMs that
  // use the same credential add its name once.
  std::set<std::string> refs;
  for (const auto& h : e.hosts) {
    for (auto& n : secretRefsIn(h)) refs.insert(std::move(n));
  }
  for (const auto& c : e.clusters) {
    for (auto& n : secretRefsIn(c)) refs.insert(std::move(n));
  }
  for (const auto& vm : e.vms) {
    for (auto& n : secretRefsIn(vm)) refs.insert(std::move(n));
  }
  // Just the name is filled in; the other fields keep their defaults.
  for (const auto& n : refs) e.secretNames.push_back(store::SecretView{.name = n});

  // This assignment replaces the whole list, so it has to come before the lines appended below.
  // Without any credential reference the list starts with the declared-state line.
  e.READ_THIS_FIRST = credentialLines(e.secretNames.size());
  e.READ_THIS_FIRST.push_back("This is the DECLARED state of " + scope +
                              " \u2014 what somebody asked Wendrel for, not what any host is doing.");
  e.READ_THIS_FIRST.push_back(
      "It carries NO credentials. The vault and the CA root are sealed with WENDREL_SECRET_KEY, "
      "which is an environment variable and is not in any export.");
  e.READ_THIS_FIRST.push_back(
      "Importing this into another centre moves INTENT only. An agent talks to one centre, "
      "written into its Windows service definition when it was onboarded, so the new centre "
      "holds these objects and drives nothing until an agent connects to it.");
  e.READ_THIS_FIRST.push_back(
      "Making it take effect means re-onboarding the hosts against the new centre \u2014 which is "
      "also when that centre's certificate authority issues their certificates. A host cannot be "
      "adopted by a centre whose CA never signed it.");
  e.objectCounts = {{"hosts", std::ssize(e.hosts)},
                    {"clusters", std::ssize(e.clusters)},
                    {"vms", std::ssize(e.vms)},
                    {"dvports", std::ssize(e.dvports)}};
  return e;
}

// The attachment header goes first because writeJSON sends the status and body. baseName is put
// into the file name as it is, so callers clean the object's name with safeFileName beforehand.
void Server::writeExport(http::ResponseWriter& w, const std::string& baseName,
                         const scopedExport& e) {
  setAttachment(w, baseName + "-" + fileStamp(e.takenAt) + ".json");
  writeJSON(w, 200, e);
}

void Server::handleExportCluster(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto cluster = store->GetCluster(ctx, name);
  // There are two layers to unpack: the outer one says whether the store could be read, the inner
  // one whether the cluster exists. The first failure is a server error, the second a 404.
  if (!cluster) {
    serverError(w, "export cluster", cluster.error());
    return;
  }
  if (!*cluster) {
    writeError(w, 404, "no cluster named " + name);
    return;
  }
  // A cluster with no member list is exported with an empty one; its VMs and ports can still match
  // by cluster name.
  auto e = buildScopedExport(ctx, "cluster " + name,
                             (*cluster)->spec.members.value_or(std::vector<std::string>{}),
                             **cluster);
  if (!e) {
    serverError(w, "export cluster", e.error());
    return;
  }
  // Written once the export has been built, so a failed attempt isn't audited as an export, and
  // before the reply is sent.
  audit(r, name, "ExportCluster",
        "exported the desired state of cluster " + name + " (" + std::to_string(e->hosts.size()) +
            " hosts, " + std::to_string(e->vms.size()) + " VMs)");
  writeExport(w, "wendrel-cluster-" + safeFileName(name), *e);
}

void Server::handleExportHost(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto host = store->GetHost(ctx, name);
  if (!host) {
    serverError(w, "export host", host.error());
    return;
  }
  // A host that is known but has no declared state gets the same 404 as an unknown one. The check
  // for existence must come first, as the second looks inside the value.
  if (!*host || !(*host)->hasDesired) {
    writeError(w, 404, "no declared host named " + name);
    return;
  }
  auto e = buildScopedExport(ctx, "host " + name, {name}, std::nullopt);
  if (!e) {
    serverError(w, "export host", e.error());
    return;
  }
  // Refers into host, which lives until the handler returns, so nothing is copied.
  const auto& membership = (*host)->desired.spec.clusterMembership;
  if (membership && !membership->clusterName.empty()) {
    // Added after the build, so this warning stands last among the notes. It is needed because a
    // host export passes no cluster, and the cluster object is therefore left out.
    e->READ_THIS_FIRST.push_back(
        "This host is a member of cluster " + membership->clusterName +
        ". Exported on its own it carries its own desired state and not the cluster's \u2014 no "
        "membership, no shared storage, no cluster networking. To move the cluster, export the "
        "CLUSTER.");
  }
  audit(r, name, "ExportHost",
        "exported the desired state of host " + name + " (" + std::to_string(e->vms.size()) +
            " VMs)");
  // The audit entry keeps the name as requested, while the file name uses the cleaned form.
  writeExport(w, "wendrel-host-" + safeFileName(name), *e);
}

}  // namespace wendrel::rest
