// What a pull hands to an agent besides its desired host: the cluster
// assignment, the VMs it must run, the secrets its specs name and its
// pending jobs, with the rules that pick each of them.
//
// The pure rules (rankFormer, clusterVMOwner, FNV1a32) stand alone. The
// rest read the store through a Handout, which lives for one pull only: it
// reads the host's cluster once and each member's host view once, and
// shares them between the parts, so a pull costs a fixed number of keyed
// reads whatever the size of the fleet. A Handout is used by one thread.
//
// No part fails the pull: a failed read is logged with the part's own
// message and leaves that part empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "centre/quiesce/quiesce.h"
#include "centre/store/store.h"
#include "wendrel.pb.h"

namespace wendrel::agent {

// The facts that rank one cluster member as the former.
struct formerCandidate {
  bool speaks = false;  // its cluster service is usable
  bool fresh = false;   // it is online
};

// A member's candidate facts from its reported status and online flag:
// speaks unless its node is "Down", "Isolated" or "Quarantined" (exact
// case) or its cluster service is set to anything but "Running" (any case).
formerCandidate candidateFrom(const types::HostStatus& status, bool online);

// The former among members, as spelled in the list: the first member of
// the best rank (0 speaks and fresh, 1 speaks only, 2 fresh only), looked
// up in candidates by its lower-cased name. Members without a candidate or
// a rank are passed over; when none ranks, the first member; with no
// members, "".
std::string rankFormer(const std::vector<std::string>& members,
                       const std::map<std::string, formerCandidate>& candidates);

// FNV-1a 32-bit over the bytes of s.
uint32_t FNV1a32(std::string_view s);

// The member that owns the clustered VM called vmName: the first non-empty
// owner the cluster status reports for that exact name, when it is a member
// (ignoring case) or the desired cluster lists no members; otherwise the member at
// FNV1a32(vmName) modulo the member count. "" when there are no members and
// no owner is reported.
std::string clusterVMOwner(std::string_view vmName, const types::Cluster& cluster);

// One pull's reads for the host called hostName.
class Handout {
 public:
  // The registry may be null. Everything given must outlive the Handout.
  Handout(const Context& ctx, store::Store& store, const Logger& log,
          const quiesce::Registry* quiesce, std::string hostName);

  // The host's cluster assignment, or none when its spec names no cluster
  // or the cluster cannot be read or is not authored.
  std::optional<v1::ClusterAssignment> clusterAssignmentFor(const types::Host& desired);

  // The former member of cluster, as spelled in its spec; "" without members.
  std::string formerFor(const types::Cluster& cluster);

  // Whether every member of cluster has a desired record and a status that
  // has caught up with it; the members that have not, in spec order and
  // spelling.
  std::pair<bool, std::vector<std::string>> membersSettled(const types::Cluster& cluster);

  // The VMs the host runs: those pinned to it, then its cluster's VMs that
  // it owns, in name order.
  void vmsForProto(const types::Host& desired, google::protobuf::RepeatedPtrField<v1::VM>& out);

  // The stored secrets the host's spec and its cluster's spec name, never
  // the management controller's credential.
  void secretsForProto(const types::Host& desired,
                       google::protobuf::RepeatedPtrField<v1::Secret>& out);

  // The host's pending jobs, oldest first; none while it is quiesced.
  void jobsForProto(google::protobuf::RepeatedPtrField<v1::Job>& out);

 private:
  // The cluster named name as one read for the whole pull: an error, none
  // (missing) or the cluster.
  const Result<std::optional<types::Cluster>>& cluster(const std::string& name);
  // The member's host view, read once: by the name as spelled, else by the
  // first stored name equal to it ignoring case. Null when it cannot be
  // read or does not exist.
  const store::HostView* memberView(const std::string& member);

  const Context& ctx_;
  store::Store& store_;
  const Logger& log_;
  const quiesce::Registry* quiesce_;
  std::string host_;

  std::optional<std::string> clusterName_;
  std::optional<Result<std::optional<types::Cluster>>> cluster_;
  std::map<std::string, std::optional<store::HostView>> views_;  // by the spelling asked for
};

}  // namespace wendrel::agent
