// The iSCSI claim and storage-network guards of desired hosts and clusters.
#include "centre/rest/storage_guards.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Claims.

std::string normalisePortal(std::string_view portal) {
  std::string_view p = TrimSpace(portal);
  if (p.empty()) return {};
  // A port follows the last ':' unless that is where the text starts or a
  // '.' comes after it; the same address written with and without its port
  // is then one portal.
  if (const size_t colon = p.rfind(':');
      colon != std::string_view::npos && colon > 0 &&
      p.substr(colon + 1).find('.') == std::string_view::npos) {
    p = p.substr(0, colon);
  }
  return ToLower(p);
}

std::optional<iscsiClaim> claimFromSpec(std::string_view kind, std::string_view name,
                                        const std::optional<types::ISCSIStorageSpec>& spec) {
  if (!spec || !spec->portals) return std::nullopt;
  iscsiClaim c;
  c.kind = std::string(kind);
  c.name = std::string(name);
  for (const auto& portal : *spec->portals) {
    std::string p = normalisePortal(portal);
    if (!p.empty()) c.portals.push_back(std::move(p));
  }
  if (c.portals.empty()) return std::nullopt;
  for (const auto& target : spec->targets) {
    std::string_view t = TrimSpace(target);
    if (!t.empty()) c.targets.push_back(ToLower(t));
  }
  c.all = c.targets.empty();
  return c;
}

std::vector<std::string> intersect(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  const std::set<std::string> in(b.begin(), b.end());
  std::set<std::string> both;
  for (const auto& s : a) {
    if (in.contains(s)) both.insert(s);
  }
  return {both.begin(), both.end()};
}

std::string Server::iscsiClaim::label() const {
  std::string out = kind + " " + name;
  // Kinds are ASCII words of this system's own.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string Server::iscsiClaim::conflictsWith(const iscsiClaim& other) const {
  const std::vector<std::string> portalsShared = intersect(portals, other.portals);
  if (portalsShared.empty()) return {};
  if (const auto targetsShared = intersect(targets, other.targets); !targetsShared.empty()) {
    return "both declare the target " + join(targetsShared, ", ");
  }
  const std::string shared = join(portalsShared, ", ");
  if (all && other.all) return "both log in to every target advertised by " + shared;
  if (all) {
    return "this one logs in to EVERY target advertised by " + shared + ", which includes " +
           join(other.targets, ", ");
  }
  if (other.all) {
    return "the other logs in to EVERY target advertised by " + shared + ", which includes " +
           join(targets, ", ");
  }
  return {};
}

std::string iscsiClaimRefusal(const iscsiClaim& next, const std::optional<iscsiClaim>& stored,
                              const std::vector<iscsiClaim>& others) {
  for (const auto& other : others) {
    const std::string conflict = next.conflictsWith(other);
    if (conflict.empty()) continue;
    // A conflict the object already had, word for word, predates this edit:
    // refusing it would lock the object out of every other change.
    if (stored && stored->conflictsWith(other) == conflict) continue;
    return other.label() + " already claims this storage: " + conflict +
           ". Two objects logged in to one LUN each believe they own it \u2014 a failover "
           "cluster arbitrates its own disks and cannot arbitrate against another cluster or a "
           "standalone host, so the first metadata write from each side destroys the volume. "
           "Point one of them at a different target, or remove the array connection from "
           "whichever should not have it.";
  }
  return {};
}

Result<std::vector<iscsiClaim>> Server::otherISCSIClaims(const Context& ctx, std::string_view kind,
                                                         const std::string& name) {
  std::vector<iscsiClaim> out;
  // A listing that fails is returned rather than passed over: a guard that
  // cannot see the other claims must not let the write through.
  auto clusters = store->ListClusters(ctx);
  if (!clusters) return std::unexpected<Error>(std::move(clusters).error().Wrap("list clusters"));
  for (const auto& c : *clusters) {
    // Whatever the storage kind: an S2D cluster still carrying an iSCSI
    // section logs in with it.
    if (!c.spec.storage) continue;
    if (kind == "cluster" && EqualFold(c.meta.name, name)) continue;
    if (auto claim = claimFromSpec("cluster", c.meta.name, c.spec.storage->iscsi)) {
      out.push_back(std::move(*claim));
    }
  }
  auto hosts = store->ListHosts(ctx);
  if (!hosts) return std::unexpected<Error>(std::move(hosts).error().Wrap("list hosts"));
  for (const auto& h : *hosts) {
    if (!h.hasDesired) continue;
    // A member's logins are its cluster's: the cluster's claim stands for it.
    const auto& membership = h.desired.spec.clusterMembership;
    if (membership && !membership->clusterName.empty()) continue;
    if (kind == "host" && EqualFold(h.name, name)) continue;
    if (auto claim = claimFromSpec("host", h.name, h.desired.spec.storage.iscsi)) {
      out.push_back(std::move(*claim));
    }
  }
  return out;
}

Result<std::string> Server::checkISCSIClaim(const Context& ctx, std::string_view kind,
                                            const std::string& name,
                                            const std::optional<types::ISCSIStorageSpec>& next,
                                            const std::optional<types::ISCSIStorageSpec>& stored) {
  const auto claim = claimFromSpec(kind, name, next);
  // No portal, no logins: nothing to compare and nothing listed.
  if (!claim) return std::string();
  WASSIGN(std::vector<iscsiClaim> others, otherISCSIClaims(ctx, kind, name));
  return iscsiClaimRefusal(*claim, claimFromSpec(kind, name, stored), others);
}

// ---------------------------------------------------------------------------
// Storage networking.

std::vector<types::StorageNetworkProblem> fatalNetworkProblems(const types::HostNetworkingSpec& n) {
  std::vector<types::StorageNetworkProblem> all = types::ValidateStorageNetwork(false, n);
  auto mtu = types::ValidateMTU(n);
  all.insert(all.end(), std::make_move_iterator(mtu.begin()), std::make_move_iterator(mtu.end()));
  return types::FatalStorageNetworkProblems(all);
}

std::vector<std::string> newFatalStorageNetworkProblems(const types::HostNetworkingSpec& stored,
                                                        const types::HostNetworkingSpec& next) {
  std::set<std::string> before;
  for (const auto& p : fatalNetworkProblems(stored)) before.insert(p.VNIC + "|" + p.Why);
  std::vector<std::string> out;
  for (const auto& p : fatalNetworkProblems(next)) {
    if (!before.contains(p.VNIC + "|" + p.Why)) out.push_back(p.Error());
  }
  return out;
}

std::string storageNetworkRefusal(const types::HostNetworkingSpec& stored,
                                  const types::HostNetworkingSpec& next) {
  const auto problems = newFatalStorageNetworkProblems(stored, next);
  if (problems.empty()) return {};
  return "this host's networking cannot be applied as declared: " + join(problems, "; and ");
}

}  // namespace wendrel::rest
