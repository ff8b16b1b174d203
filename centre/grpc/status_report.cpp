#include "centre/grpc/status_report.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/proto/convert.h"
#include "base/context.h"
#include "base/unicode.h"
#include "centre/grpc/status_merge.h"

namespace wendrel::agent {
namespace {

// How long a VM deleted by an operator or an agent job stays out of reach
// of adoption, while its host may still be reporting it.
constexpr Duration kDeletionMemory = std::chrono::hours(1);

// One call. Lookups the branches may repeat (the reporter's cluster, the
// recent deletions, the reporter's desired cluster) are made at most once.
class Report {
 public:
  Report(const StatusReportEnv& env, const v1::ReportStatusRequest& request)
      : store_(env.store),
        log_(env.log),
        channel_(env.channel),
        request_(request),
        host_(request.host_name()),
        now_((env.now ? env.now() : Time::Now()).UTC()) {}

  ::grpc::Status run(bool secure, v1::ReportStatusResponse& response) {
    if (host_.empty())
      return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "host_name is required");
    observe::Record(channel_, host_, secure);
    if (request_.has_status()) {
      if (auto st = hostBranch(); !st.ok()) return st;
    }
    if (!request_.cluster_name().empty()) {
      if (auto st = clusterBranch(); !st.ok()) return st;
    }
    if (auto st = vmBranch(); !st.ok()) return st;
    response.set_accepted(true);
    return ::grpc::Status::OK;
  }

 private:
  // --- Host ----------------------------------------------------------------

  ::grpc::Status hostBranch() {
    types::HostStatus next = proto::StatusFromProto(request_.status());
    // The status alone: the desired document is of no use here.
    std::optional<types::HostStatus> prev;
    if (auto got = store_.GetStatus(ctx_, host_); got && got->has_value())
      prev = std::move(**got);

    // A keepalive says the host is there, not that it looked again.
    next.observedAt = request_.keepalive() && prev ? prev->observedAt : now_;
    if (prev) {
      const GenerationChoice g =
          chooseObservedGeneration(next.observedGeneration, prev->observedGeneration);
      if (!g.note.empty()) {
        log_.Warn("observed generation", {{"host", host_},
                                          {"note", g.note},
                                          {"reported", next.observedGeneration},
                                          {"recorded", prev->observedGeneration},
                                          {"stored", g.stored}});
      }
      next.observedGeneration = g.stored;
    }

    if (auto put = store_.PutStatus(ctx_, host_, next); !put) {
      log_.Error("put status failed", {{"host", host_}, {"err", put.error()}});
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "status store failed");
    }
    if (prev) appendEvents(hostTransitionEvents(host_, *prev, next));
    log_.Info("status reported", {{"host", host_},
                                  {"phase", next.phase},
                                  {"observedGeneration", next.observedGeneration},
                                  {"autonomous", next.autonomous},
                                  {"rebootRequired", next.rebootRequired}});

    maybeAdoptObservedVMs(next);
    maybeSyncManagedVMDisks(next);
    if (prev && prev->inMaintenance != next.inMaintenance) nudgeClusterFormer();
    foldMemberISCSI(next);
    return ::grpc::Status::OK;
  }

  void appendEvents(const std::vector<store::Event>& events) {
    for (const auto& e : events) {
      if (auto st = store_.AppendEvent(ctx_, e); !st) {
        log_.Warn("append event failed",
                  {{"kind", e.kind}, {"object", e.objectName}, {"err", st.error()}});
      }
    }
  }

  // The named VMs, read together and without their pictures, by exact name;
  // nullopt when the read failed.
  std::optional<std::unordered_map<std::string, types::VM>> storedVMs(
      const std::vector<std::string>& names) {
    std::unordered_map<std::string, types::VM> out;
    if (names.empty()) return out;
    auto got = store_.GetVMsWithoutScreens(ctx_, names);
    if (!got) return std::nullopt;
    for (types::VM& vm : *got) {
      std::string name = vm.meta.name;
      out.emplace(std::move(name), std::move(vm));
    }
    return out;
  }

  void maybeAdoptObservedVMs(const types::HostStatus& status) {
    std::vector<std::string> candidates;
    for (const auto& o : status.observedVMs)
      if (adoptionCandidate(o)) candidates.push_back(o.name);
    if (candidates.empty()) return;
    // A failed read adopts nothing: adoption waits for the next report.
    auto known = storedVMs(candidates);
    if (!known) return;
    for (const auto& o : status.observedVMs) {
      if (!adoptionCandidate(o)) continue;
      if (known->contains(o.name)) continue;
      if (recentlyDeleted(o.name)) continue;

      types::VM vm;
      vm.meta.name = o.name;
      vm.spec = adoptedVMSpec(o);
      if (o.clustered) {
        const std::string& cluster = hostClusterName();
        if (cluster.empty()) continue;
        vm.spec.placement.clusterName = cluster;
      } else {
        vm.spec.placement.hostName = host_;
      }
      if (auto put = store_.PutVM(ctx_, vm); !put) {
        log_.Error("auto-adopt vm: put failed",
                   {{"vm", o.name}, {"host", host_}, {"err", put.error()}});
        continue;
      }
      known->emplace(o.name, std::move(vm));  // a second entry of the name finds it
      log_.Info("auto-adopted observed VM into desired state",
                {{"vm", o.name}, {"host", host_}, {"clustered", o.clustered}});
    }
  }

  // Whether a deletion job for name was updated within the last hour. The
  // audit record of a VM deleted through the API carries the VM's name as
  // its host name; an agent's RemoveVM carries it as "vm".
  bool recentlyDeleted(const std::string& name) {
    if (!recentDeletions_) {
      recentDeletions_.emplace();
      const Time cutoff = now_.Add(-kDeletionMemory);
      // A failed read adopts rather than blocking adoption for good.
      if (auto jobs = store_.ListJobsOfKindsSince(ctx_, {"DeleteVM", "RemoveVM"}, cutoff)) {
        for (auto& j : *jobs) {
          if (j.updatedAt.After(cutoff)) recentDeletions_->push_back(std::move(j));
        }
      }
    }
    for (const auto& j : *recentDeletions_) {
      auto vm = j.params.find("vm");
      if ((vm != j.params.end() && EqualFold(vm->second, name)) || EqualFold(j.hostName, name))
        return true;
    }
    return false;
  }

  void maybeSyncManagedVMDisks(const types::HostStatus& status) {
    // A replica copy's disks live where the replica lives, not where the
    // VM's desired state puts it.
    const auto syncable = [&](const types::ObservedVM& o) {
      return o.managed && o.config && !o.config->disks.empty() && !holdsReplica(o);
    };
    std::vector<std::string> names;
    for (const auto& o : status.observedVMs)
      if (syncable(o)) names.push_back(o.name);
    auto stored = storedVMs(names);
    if (!stored) return;
    for (const auto& o : status.observedVMs) {
      if (!syncable(o)) continue;
      auto found = stored->find(o.name);
      if (found == stored->end()) continue;
      types::VM& vm = found->second;  // kept up to date for a second entry of the name
      if (!placedHere(vm.spec.placement)) continue;
      if (!syncDiskPaths(vm.spec.disks, o.config->disks)) continue;
      if (auto put = store_.PutVM(ctx_, vm); !put) {
        log_.Error("sync vm disks: put failed",
                   {{"vm", o.name}, {"host", host_}, {"err", put.error()}});
        continue;
      }
      log_.Info("synced managed VM disk paths from observed", {{"vm", o.name}, {"host", host_}});
    }
  }

  bool placedHere(const types::VMPlacementSpec& p) {
    if (!p.hostName.empty()) return EqualFold(p.hostName, host_);
    if (!p.clusterName.empty()) return EqualFold(hostClusterName(), p.clusterName);
    return false;
  }

  // The first cluster (by name) whose spec lists the reporter, or "". A
  // keyed read: a walk over every cluster would make each report cost more
  // the larger the fleet.
  const std::string& hostClusterName() {
    if (!clusterOfHost_) {
      clusterOfHost_.emplace();
      if (auto cluster = store_.ClusterOfMember(ctx_, host_)) *clusterOfHost_ = std::move(*cluster);
    }
    return *clusterOfHost_;
  }

  // The cluster the reporter's desired spec makes it a member of, when that
  // cluster exists.
  const std::optional<types::Cluster>& desiredCluster() {
    if (!desiredCluster_) {
      desiredCluster_.emplace();
      auto desired = store_.GetDesiredHost(ctx_, host_);
      if (!desired || !desired->has_value()) return *desiredCluster_;
      const auto& membership = (*desired)->spec.clusterMembership;
      if (!membership || membership->clusterName.empty()) return *desiredCluster_;
      if (auto got = store_.GetCluster(ctx_, membership->clusterName); got && got->has_value())
        *desiredCluster_ = std::move(*got);
    }
    return *desiredCluster_;
  }

  // The cluster's first member forms it and reads cluster-wide state; after
  // another member enters or leaves maintenance it should look again.
  void nudgeClusterFormer() {
    const auto& cluster = desiredCluster();
    if (!cluster || !cluster->spec.members || cluster->spec.members->empty()) return;
    const std::string former = cluster->spec.members->front();
    if (EqualFold(former, host_)) return;
    types::Job job;
    job.hostName = former;
    job.kind = "Resync";
    job.params["reason"] = "maintenance change on " + host_;
    job.createdBy = "centre";
    if (auto queued = store_.EnqueueJob(ctx_, job); !queued) {
      log_.Warn("nudge cluster former failed",
                {{"cluster", cluster->meta.name}, {"former", former}, {"err", queued.error()}});
      return;
    }
    log_.Info("asked cluster former to re-observe after a maintenance change",
              {{"cluster", cluster->meta.name}, {"former", former}, {"changed", host_}});
  }

  void foldMemberISCSI(const types::HostStatus& status) {
    if (!status.iscsi) return;
    const auto& cluster = desiredCluster();
    if (!cluster) return;
    types::ISCSIStatus entry = *status.iscsi;
    entry.node = host_;
    types::ClusterStatus cs = cluster->status;
    auto merged = mergeISCSIStatus(cs.iscsi, {entry}, cs.formedMembers);
    if (iscsiListEqual(merged, cs.iscsi)) return;
    cs.iscsi = std::move(merged);
    if (auto put = store_.PutClusterStatus(ctx_, cluster->meta.name, cs); !put) {
      log_.Warn("fold member iscsi into cluster failed",
                {{"host", host_}, {"cluster", cluster->meta.name}, {"err", put.error()}});
    }
  }

  // --- Cluster -------------------------------------------------------------

  ::grpc::Status clusterBranch() {
    const std::string& name = request_.cluster_name();
    types::ClusterStatus next = proto::ClusterStatusFromProto(request_.cluster_status());
    // Only the hosts the report names are read, not the fleet.
    if (auto hosts = store_.FindHostIdentities(ctx_, clusterNodeNames(next)))
      normalizeClusterNodeNames(next, *hosts);
    next.observedAt = now_;

    std::optional<types::Cluster> cluster;
    if (auto got = store_.GetCluster(ctx_, name); got && got->has_value())
      cluster = std::move(**got);
    const bool exists = cluster.has_value();
    // Only the members' view of a cluster counts: a host outside it (one
    // removed from the desired members, or a wrong report) must not overwrite it.
    if (exists && cluster->spec.members && !cluster->spec.members->empty() &&
        !listsMember(*cluster->spec.members, host_)) {
      log_.Warn("cluster status from a host that is not a member dropped",
                {{"cluster", name}, {"reportedBy", host_}});
      return ::grpc::Status::OK;
    }
    const types::ClusterStatus stored = exists ? cluster->status : types::ClusterStatus{};

    if (exists) {
      next.iscsi = mergeISCSIStatus(stored.iscsi, next.iscsi, next.formedMembers);
      if (!next.iscsi.empty() && types::StorageKind(cluster->spec) != "iSCSI") next.iscsi.clear();
    }
    next = keepReadableClusterStatus(exists, host_, stored, next);
    if (exists) {
      const GenerationChoice g =
          chooseObservedGeneration(next.observedGeneration, stored.observedGeneration);
      if (!g.note.empty()) {
        log_.Info("cluster " + std::string(g.note), {{"cluster", name},
                                                      {"reportedBy", host_},
                                                      {"reported", next.observedGeneration},
                                                      {"recorded", stored.observedGeneration},
                                                      {"stored", g.stored}});
      }
      next.observedGeneration = g.stored;
    }

    if (auto put = store_.PutClusterStatus(ctx_, name, next); !put) {
      log_.Error("put cluster status failed", {{"cluster", name}, {"err", put.error()}});
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "cluster status store failed");
    }
    if (exists) {
      if (auto e = clusterPhaseEvent(name, stored.phase, next.phase)) appendEvents({*e});
    }
    reconcileOfflineRolePower(name, next);
    log_.Info("cluster status reported", {{"cluster", name},
                                          {"phase", next.phase},
                                          {"formedMembers", memberListText(next.formedMembers)},
                                          {"reportedBy", host_}});
    return ::grpc::Status::OK;
  }

  // A VM whose cluster role went offline is not running anywhere, whatever
  // its last host said; its host may never report it again.
  void reconcileOfflineRolePower(const std::string& clusterName, const types::ClusterStatus& cs) {
    for (const auto& role : cs.vms) {
      if (role.name.empty() || !roleOffline(role.state)) continue;
      auto got = store_.GetVM(ctx_, role.name);
      if (!got || !got->has_value()) continue;
      const types::VM& vm = **got;
      const std::string& placed = vm.spec.placement.clusterName;
      if (!placed.empty() && !EqualFold(placed, clusterName)) continue;
      auto fixed = offlineRolePower(cs.observedAt, vm.status);
      if (!fixed) continue;
      if (auto put = store_.PutVMStatus(ctx_, role.name, *fixed); !put) {
        log_.Error("correct offline-role power failed", {{"vm", role.name}, {"err", put.error()}});
        continue;
      }
      log_.Info("clustered VM role is offline; power corrected", {{"vm", role.name},
                                                                  {"was", vm.status.powerState},
                                                                  {"roleState", role.state},
                                                                  {"owner", role.ownerNode}});
    }
  }

  // --- VMs -----------------------------------------------------------------

  ::grpc::Status vmBranch() {
    // The reported VMs are read together and without their pictures, which
    // the report replaces; a VM whose report keeps the stored picture is
    // read again whole. A failed read leaves each VM as if unknown.
    std::vector<std::string> names;
    for (const auto& report : request_.vm_statuses())
      if (!report.name().empty()) names.push_back(report.name());
    auto stored = storedVMs(names);
    for (const auto& report : request_.vm_statuses()) {
      const std::string& name = report.name();
      if (name.empty()) continue;
      types::VMStatus next = proto::VMStatusFromProto(report.status());
      // Whether the host saw the power state this time, before anything is
      // carried over from the stored status.
      const bool powerReported = !next.powerState.empty();

      std::optional<types::VM> vm;
      if (stored) {
        if (auto found = stored->find(name); found != stored->end()) vm = found->second;
      }
      if (vm && keepsStoredScreen(next)) {
        vm.reset();
        if (auto got = store_.GetVM(ctx_, name); got && got->has_value()) vm = std::move(**got);
      }
      if (vm) {
        const types::VMStatus& stored = vm->status;
        if (!next.replication && stored.replication && vm->spec.replication &&
            vm->spec.replication->enabled)
          next.replication = stored.replication;
        carryForwardObservations(next, stored);
      }
      next.lastReportedAt = now_;
      next.reportedBy = host_;
      if (powerReported) {
        next.powerObservedAt = now_;
      } else if (vm) {
        next.powerObservedAt = vm->status.powerObservedAt;
      }
      if (vm) {
        const GenerationChoice g =
            chooseObservedGeneration(next.observedGeneration, vm->status.observedGeneration);
        if (!g.note.empty()) {
          log_.Warn("observed generation", {{"vm", name},
                                            {"note", g.note},
                                            {"reported", next.observedGeneration},
                                            {"recorded", vm->status.observedGeneration},
                                            {"stored", g.stored}});
        }
        next.observedGeneration = g.stored;
      }

      if (auto put = store_.PutVMStatus(ctx_, name, next); !put) {
        log_.Error("put vm status failed", {{"vm", name}, {"err", put.error()}});
        return ::grpc::Status(::grpc::StatusCode::INTERNAL, "vm status store failed");
      }
      if (stored) {
        // A second report of the name in this call reads what this one wrote.
        if (auto found = stored->find(name); found != stored->end()) {
          found->second.status = next;
          found->second.status.screenPng = Bytes();
        }
      }
      if (vm) {
        if (auto e = vmPowerEvent(name, vm->status.powerState, next.powerState,
                                  vm->spec.desiredPowerState))
          appendEvents({*e});
      }
      log_.Info("vm status reported", {{"vm", name},
                                       {"phase", next.phase},
                                       {"powerState", next.powerState},
                                       {"reportedBy", host_}});
    }
    return ::grpc::Status::OK;
  }

  store::Store& store_;
  const Logger& log_;
  observe::ChannelObserver* channel_;
  const v1::ReportStatusRequest& request_;
  const std::string& host_;
  const Time now_;  // one instant for the whole call, in UTC
  const Context ctx_ = Context::Background();

  std::optional<std::string> clusterOfHost_;
  std::optional<std::vector<types::Job>> recentDeletions_;
  std::optional<std::optional<types::Cluster>> desiredCluster_;
};

}  // namespace

::grpc::Status RunStatusReport(const StatusReportEnv& env, bool secure,
                               const v1::ReportStatusRequest& request,
                               v1::ReportStatusResponse& response) {
  return Report(env, request).run(secure, response);
}

}  // namespace wendrel::agent
