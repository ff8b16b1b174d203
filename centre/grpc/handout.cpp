/*
 * Gathers what the centre sends one host: its cluster assignment, its VMs, the secrets its specs
 * refer to and its pending jobs. A Handout keeps the last cluster it read and the member views it
 * looked up, so the assignment, VM and secret steps for the same cluster share one read. Two
 * choices are made here for a whole cluster: which member forms it, and which member owns a VM.
 * They depend on cluster and member data rather than on who asks, so hosts served from the same
 * data get matching answers. A failed store read is logged or treated as missing data, and the
 * other parts can still be built.
 */
#include "centre/grpc/handout.h"

#include <set>

#include "api/proto/convert.h"
#include "base/unicode.h"

namespace wendrel::agent {
namespace {

constexpr int kNoRank = 3;  // worse than every rank a candidate can have

// Lower is better, and a usable cluster service outweighs being online: an offline member that
// speaks ranks 1, an online one that does not ranks 2.
int rankOf(const formerCandidate& c) {
  if (c.speaks && c.fresh) return 0;
  if (c.speaks) return 1;
  if (c.fresh) return 2;
  return kNoRank;
}

// Returns a reference, hence the static empty list for a cluster without members; otherwise the
// reference points into the cluster, which must outlive it.
const std::vector<std::string>& membersOf(const types::Cluster& cluster) {
  static const std::vector<std::string> none;
  return cluster.spec.members ? *cluster.spec.members : none;
}

// Ignores letter case, as specs and agents may spell a host differently.
bool isMember(const std::vector<std::string>& members, std::string_view host) {
  for (const std::string& m : members) {
    if (EqualFold(m, host)) return true;
  }
  return false;
}

// The names as one log value: "[hv1 hv2]".
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}

// An empty name means that no secret is set. The set also drops a secret named in several places.
void addName(std::set<std::string>& names, const std::string& name) {
  if (!name.empty()) names.insert(name);
}

}  // namespace

// Only the three listed node states rule a host out, so an empty or unknown state counts as
// usable. An empty service state does too, while a reported one must be "Running".
formerCandidate candidateFrom(const types::HostStatus& status, bool online) {
  const std::string& node = status.clusterNode;
  const bool nodeUsable = node != "Down" && node != "Isolated" && node != "Quarantined";
  const bool serviceUsable =
      status.clusterService.empty() || EqualFold(status.clusterService, "Running");
  return {.speaks = nodeUsable && serviceUsable, .fresh = online};
}

// Picks the member with the lowest rank, the earlier one on a tie. With hv1 at rank 1, hv2 at 0
// and hv3 at 0 the result is hv2. The name is returned as the member list spells it.
std::string rankFormer(const std::vector<std::string>& members,
                       const std::map<std::string, formerCandidate>& candidates) {
  int best = kNoRank;
  const std::string* chosen = nullptr;
  for (const std::string& m : members) {
    // The map is keyed by lower-case name, as formerFor fills it.
    auto it = candidates.find(ToLower(m));
    if (it == candidates.end()) continue;
    const int rank = rankOf(it->second);
    // Since best starts at kNoRank, a candidate that is neither speaking nor fresh is not chosen
    // here.
    if (rank >= best) continue;
    best = rank;
    chosen = &m;
    if (rank == 0) break;
  }
  if (chosen) return *chosen;
  // Without a usable candidate the first member is named, so a cluster whose members have not
  // reported yet still gets a former.
  return members.empty() ? std::string() : members.front();
}

// 32-bit FNV-1a: XOR first, then multiply, with unsigned wrap-around. A change to it would place
// hashed VMs on other members. Bytes are read as unsigned so that those above 127 are not
// sign-extended.
uint32_t FNV1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char b : s) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// Names the member that should get a clustered VM: the reported owner if there is a usable one,
// otherwise a member picked by hash. Empty when there is neither.
std::string clusterVMOwner(std::string_view vmName, const types::Cluster& cluster) {
  const std::vector<std::string>& members = membersOf(cluster);
  for (const types::ClusterVMStatus& e : cluster.status.vms) {
    if (e.name != vmName || e.ownerNode.empty()) continue;
    // The first owner reported decides; one that is no member (a node the
    // desired cluster has dropped) is not trusted and the hash places the VM instead.
    if (members.empty() || isMember(members, e.ownerNode)) return e.ownerNode;
    break;
  }
  if (members.empty()) return {};
  // A hash of 7 with three members gives index 1, the second one. The result depends on the order
  // and number of members, so editing the list can move VMs that have no reported owner.
  return members[FNV1a32(vmName) % members.size()];
}

Handout::Handout(const Context& ctx, store::Store& store, const Logger& log,
                 const quiesce::Registry* quiesce, std::string hostName)
    : ctx_(ctx), store_(store), log_(log), quiesce_(quiesce), host_(std::move(hostName)) {}

// Remembers one result, a failure or a missing cluster included, so neither is read again for the
// same name. Asking for another name overwrites what the returned reference points to.
const Result<std::optional<types::Cluster>>& Handout::cluster(const std::string& name) {
  if (!cluster_ || clusterName_ != name) {
    cluster_ = store_.GetCluster(ctx_, name);
    clusterName_ = name;
  }
  return *cluster_;
}

// Finds a member's view by its exact name, then by a spelling that differs in letter case. Null
// means not found or not readable.
const store::HostView* Handout::memberView(const std::string& member) {
  if (auto it = views_.find(member); it != views_.end()) {
    return it->second ? &*it->second : nullptr;
  }
  // The empty entry is made before the reads, so a failed or fruitless lookup is remembered and
  // not repeated by later calls.
  std::optional<store::HostView>& view = views_[member];
  auto exact = store_.GetHost(ctx_, member);
  if (!exact) return nullptr;
  if (*exact) {
    view = std::move(**exact);
    return &*view;
  }
  // Specs may spell a member in another letter case than the agent that
  // registered it; the stored spelling is the one with a view. A keyed
  // read: a member with no record must not cost every pull a fleet walk.
  auto found = store_.FindHostIdentities(ctx_, {member});
  if (!found) return nullptr;
  for (const store::HostIdentity& id : *found) {
    if (!EqualFold(id.name, member)) continue;
    if (id.name == member) break;  // the exact read just missed it
    auto folded = store_.GetHost(ctx_, id.name);
    if (folded && *folded) {
      view = std::move(**folded);
      return &*view;
    }
    break;
  }
  return nullptr;
}

std::string Handout::formerFor(const types::Cluster& cluster) {
  const std::vector<std::string>& members = membersOf(cluster);
  std::map<std::string, formerCandidate> candidates;
  for (const std::string& m : members) {
    const store::HostView* view = memberView(m);
    // A member without status is left out, so it can be named just through the fallback in
    // rankFormer.
    if (!view || !view->hasStatus) continue;
    candidates[ToLower(m)] = candidateFrom(view->status, view->online);
  }
  return rankFormer(members, candidates);
}

// Settled means that the host's reported generation has caught up with its desired one: desired 5
// and observed 4 is still waiting. A member without a view, desired state or status waits too.
std::pair<bool, std::vector<std::string>> Handout::membersSettled(const types::Cluster& cluster) {
  std::vector<std::string> waiting;
  for (const std::string& m : membersOf(cluster)) {
    const store::HostView* view = memberView(m);
    const bool settled = view && view->hasDesired && view->hasStatus &&
                         view->status.observedGeneration >= view->desired.meta.generation;
    if (!settled) waiting.push_back(m);
  }
  // Braces evaluate from left to right, so the flag is taken before the list is moved away.
  return {waiting.empty(), std::move(waiting)};
}

// Builds the assignment for a host that declares a cluster. No declaration, a failed read and an
// unknown cluster all give none.
std::optional<v1::ClusterAssignment> Handout::clusterAssignmentFor(const types::Host& desired) {
  const auto& membership = desired.spec.clusterMembership;
  if (!membership || membership->clusterName.empty()) return std::nullopt;
  const std::string& name = membership->clusterName;
  const auto& read = cluster(name);
  if (!read) {
    log_.Error("get cluster for assignment failed", {{"cluster", name}, {"err", read.error()}});
    return std::nullopt;
  }
  if (!*read) {
    log_.Warn("host declares cluster membership but cluster is not authored",
              {{"host", host_}, {"cluster", name}});
    return std::nullopt;
  }
  const types::Cluster& c = **read;

  v1::ClusterAssignment out;
  // Decided by the cluster's own list, not by the host's declaration: a host that is not listed
  // still gets the cluster, with is_member false. The check also spares it the member reads in
  // formerFor.
  const bool member = isMember(membersOf(c), host_);
  bool former = member && EqualFold(formerFor(c), host_);
  // Nobody forms a cluster with switches before every member has applied
  // its own desired state: the members' switches must exist first.
  if (former && !c.spec.switches.empty() && c.status.formedMembers.empty()) {
    auto [settled, waiting] = membersSettled(c);
    if (!settled) {
      log_.Info("withholding cluster formation: members not settled",
                {{"cluster", c.meta.name}, {"waitingOn", listText(waiting)}});
      former = false;
    }
  }
  out.set_is_member(member);
  out.set_is_former(former);
  *out.mutable_cluster() = proto::ClusterToProto(c);
  return out;
}

// Adds the VMs pinned to the host, then those of its cluster that clusterVMOwner gives to it. A
// failure to list the pinned ones does not hold back the clustered ones.
void Handout::vmsForProto(const types::Host& desired,
                          google::protobuf::RepeatedPtrField<v1::VM>& out) {
  const std::string& hostName = desired.meta.name;
  if (auto pinned = store_.ListVMsByHost(ctx_, hostName); !pinned) {
    log_.Error("list vms for host failed", {{"host", hostName}, {"err", pinned.error()}});
  } else {
    for (const types::VM& vm : *pinned) *out.Add() = proto::VMToProto(vm);
  }

  const auto& membership = desired.spec.clusterMembership;
  if (!membership || membership->clusterName.empty()) return;
  const std::string& name = membership->clusterName;
  const auto& read = cluster(name);
  if (!read) {
    log_.Error("get cluster for vm routing failed", {{"cluster", name}, {"err", read.error()}});
    return;
  }
  // Silent, since clusterAssignmentFor is where a missing cluster is warned about.
  if (!*read) return;
  auto clustered = store_.ListVMsByCluster(ctx_, name);
  if (!clustered) {
    log_.Error("list vms for cluster routing failed", {{"err", clustered.error()}});
    return;
  }
  for (const types::VM& vm : *clustered) {
    // The owner's spelling comes from the cluster's status or member list, so letter case is
    // ignored here too.
    if (EqualFold(clusterVMOwner(vm.meta.name, **read), hostName)) {
      *out.Add() = proto::VMToProto(vm);
    }
  }
}

// Collects secret names from the host's spec and its cluster's spec, then resolves each name once.
void Handout::secretsForProto(const types::Host& desired,
                              google::protobuf::RepeatedPtrField<v1::Secret>& out) {
  const types::HostSpec& spec = desired.spec;
  std::set<std::string> names;
  if (spec.domainJoin) addName(names, spec.domainJoin->credentialSecret);
  if (spec.windowsLicence) {
    addName(names, spec.windowsLicence->productKeySecret);
    addName(names, spec.windowsLicence->activationKeySecret);
  }
  if (spec.storage.iscsi) addName(names, spec.storage.iscsi->credentialSecret);
  if (spec.isoLibrary) addName(names, spec.isoLibrary->credentialSecret);
  // spec.bmc names the management controller's credential: it stays with
  // the centre, which alone talks to the controller.

  if (spec.clusterMembership && !spec.clusterMembership->clusterName.empty()) {
    const std::string& name = spec.clusterMembership->clusterName;
    const auto& read = cluster(name);
    if (!read) {
      log_.Error("get cluster for secret delivery failed",
                 {{"cluster", name}, {"host", host_}, {"err", read.error()}});
    } else if (*read) {
      const types::ClusterSpec& cs = (*read)->spec;
      if (cs.storage && cs.storage->iscsi) addName(names, cs.storage->iscsi->credentialSecret);
      if (cs.isoLibrary) addName(names, cs.isoLibrary->credentialSecret);
    }
  }

  // A secret that fails to load or does not exist is logged and skipped, so the rest still go out.
  for (const std::string& name : names) {
    auto secret = store_.GetSecret(ctx_, name);
    if (!secret) {
      log_.Error("resolve secret for host failed", {{"secret", name}, {"err", secret.error()}});
      continue;
    }
    if (!*secret) {
      log_.Warn("host references unknown secret", {{"secret", name}, {"host", host_}});
      continue;
    }
    v1::Secret& m = *out.Add();
    m.set_name(name);
    m.set_type((*secret)->type);
    for (const auto& [k, v] : (*secret)->data) (*m.mutable_data())[k] = v;
  }
}

// Copies the host's pending jobs into the message and changes no job in the store. For a quiesced
// host it returns before reading them, so they are still there for a later call.
void Handout::jobsForProto(google::protobuf::RepeatedPtrField<v1::Job>& out) {
  if (auto reason = quiesce::Quiesced(quiesce_, host_)) {
    log_.Info("withholding jobs from a quiesced host", {{"host", host_}, {"reason", *reason}});
    return;
  }
  auto jobs = store_.ListPendingJobsByHost(ctx_, host_);
  if (!jobs) {
    log_.Error("list pending jobs failed", {{"host", host_}, {"err", jobs.error()}});
    return;
  }
  for (const types::Job& j : *jobs) {
    v1::Job& m = *out.Add();
    m.set_id(j.id);
    m.set_host_name(j.hostName);
    m.set_kind(j.kind);
    for (const auto& [k, v] : j.params) (*m.mutable_params())[k] = v;
    m.set_state(j.state);
    m.set_message(j.message);
  }
}

}  // namespace wendrel::agent
