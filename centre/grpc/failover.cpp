// The failover flip: a succeeded failover turns the VM's desired placement,
// replication and networking round, from the parameters PlanFlip and the
// failover caller wrote into the job.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/enums.h"
#include "api/types/objects.h"
#include "centre/failover/failover.h"
#include "centre/grpc/settle.h"
#include "centre/store/store.h"

namespace wendrel::agent {
namespace {

namespace Key = failover::FlipKey;

// A decimal integer as the job's writers format it: an optional sign and
// digits only, within 64 bits; anything else is no number.
std::optional<int64_t> decimal(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars reads no sign into an unsigned value; a
  // second sign, as in "+-5", therefore fails below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Unsigned, so that 9223372036854775808, the magnitude of the lowest int64_t, still fits before
  // the sign is applied.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops at the first non-digit and reports success, so "45s" is refused by the end
  // check; a magnitude beyond 64 bits is refused through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned directly, since kMax + 1 has no positive int64_t that could be
    // negated.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

bool samePlacement(const types::VMPlacementSpec& a, const types::VMPlacementSpec& b) {
  return a.hostName == b.hostName && a.clusterName == b.clusterName;
}

// Compares field by field: a field added to the spec must be added here too, or a flip that
// changes just that field would pass as already done.
bool sameReplication(const types::VMReplicationSpec& a, const types::VMReplicationSpec& b) {
  return a.enabled == b.enabled && a.targetHost == b.targetHost &&
         a.targetCluster == b.targetCluster && a.replicaServer == b.replicaServer &&
         a.frequencySeconds == b.frequencySeconds &&
         a.authenticationType == b.authenticationType && a.port == b.port;
}

// A failure is logged and not returned, as the callers have nothing left to do after it.
void persist(const Context& ctx, store::Store& store, const Logger& log, const types::VM& vm,
             std::string_view flip) {
  if (auto put = store.PutVM(ctx, vm); !put) {
    log.Error("failover topology: persist flipped desired state",
              {{"vm", vm.meta.name}, {"err", put.error()}});
    return;
  }
  log.Info("failover topology applied", {{"vm", vm.meta.name}, {"flip", flip}});
}

}  // namespace

// Reads the VM, edits a local copy by the job's flip mode and stores it once through persist. The
// early returns leave the store untouched.
void applyFailoverTopology(const Context& ctx, store::Store& store, const Logger& log,
                           const types::Job& job) {
  const std::string vmName = jobParam(job, Key::vm);
  if (vmName.empty()) return;
  auto got = store.GetVM(ctx, vmName);
  // A failed read and a missing VM share this branch; for the missing one the logged err is empty.
  if (!got || !*got) {
    log.Error("failover topology: get vm",
              {{"vm", vmName}, {"err", got ? std::string() : got.error().message()}});
    return;
  }
  types::VM vm = std::move(**got);
  const std::string flip = jobParam(job, Key::flip);

  if (flip == failover::FlipMode::Enable) {
    // A reverse replication: the replica already runs the other way round.
    if (!vm.spec.replication || vm.spec.replication->enabled) return;
    // Target, frequency and the rest stay as stored. A repeated job finds the flag set and ends at
    // the check above.
    vm.spec.replication->enabled = true;
    persist(ctx, store, log, vm, flip);
    return;
  }
  if (flip != failover::FlipMode::Full) return;

  // Starts empty, so that a move to a cluster drops the old host name, and a move to a host the
  // old cluster name.
  types::VMPlacementSpec placement;
  if (std::string cluster = jobParam(job, Key::placeCluster); !cluster.empty()) {
    placement.clusterName = std::move(cluster);
  } else {
    placement.hostName = jobParam(job, Key::placeHost);
  }

  types::VMReplicationSpec replication;
  // Other text, "True" or an empty value included, turns replication off.
  replication.enabled = jobParam(job, Key::replEnabled) == "true";
  replication.targetHost = jobParam(job, Key::replTargetHost);
  replication.targetCluster = jobParam(job, Key::replTargetCluster);
  replication.replicaServer = jobParam(job, Key::replicaServer);
  replication.frequencySeconds = decimal(jobParam(job, Key::freq)).value_or(300);
  replication.authenticationType = jobParam(job, Key::auth);
  replication.port = decimal(jobParam(job, Key::port)).value_or(0);

  // Edited as a copy, so the stored adapters remain for the comparison below; fields not set here
  // carry over.
  std::vector<types::VMNetworkAdapterSpec> adapters = vm.spec.networkAdapters;
  if (const std::string network = jobParam(job, Key::network); !network.empty()) {
    const std::string dvport = jobParam(job, Key::dvport);
    // Used just when a dvport is given; text that is no number becomes VLAN 0.
    const int64_t vlan = decimal(jobParam(job, Key::vlan)).value_or(0);
    for (auto& a : adapters) {
      a.switchName = network;
      if (!dvport.empty()) {
        a.dvportName = dvport;
        a.vlanID = vlan;
      } else {
        // A plain switch: the adapter keeps its own VLAN.
        a.dvportName.clear();
      }
    }
  }

  // A repeated result, or a flip an operator already made by hand.
  if (samePlacement(vm.spec.placement, placement) && vm.spec.replication &&
      sameReplication(*vm.spec.replication, replication) &&
      types::SameAdapters(vm.spec.networkAdapters, adapters))
    return;

  vm.spec.placement = std::move(placement);
  vm.spec.replication = std::move(replication);
  vm.spec.networkAdapters = std::move(adapters);
  // The former primary must accept the reverse replication before the VM's
  // new spec asks for it.
  if (const std::string host = jobParam(job, Key::ensureReplicaHost); !host.empty()) {
    ensureHostReplicaServer(ctx, store, log, host, jobParam(job, Key::ensureReplicaPath));
  }
  persist(ctx, store, log, vm, flip);
}

// Turns the replica server on in the host's desired record. A failed read, an unknown host and a
// host without desired state end it silently, as there is no record to edit.
void ensureHostReplicaServer(const Context& ctx, store::Store& store, const Logger& log,
                             std::string_view host, std::string_view replicaPath) {
  auto got = store.GetHost(ctx, std::string(host));
  if (!got || !*got || !(*got)->hasDesired) return;
  types::Host desired = std::move((*got)->desired);
  // An enabled server keeps its own authentication, port and path, even where they differ from
  // those below.
  if (desired.spec.replicaServer && desired.spec.replicaServer->enabled) return;
  // Replaces disabled settings whole, so no old port or authentication type survives.
  desired.spec.replicaServer = types::ReplicaServerSpec{
      .enabled = true,
      .authenticationType = "Kerberos",
      .port = 0,
      .defaultStorageLocation = std::string(replicaPath),
  };
  if (auto put = store.PutDesiredHost(ctx, desired); !put) {
    log.Error("failover topology: enable replica server on former primary",
              {{"host", host}, {"err", put.error()}});
  }
}

}  // namespace wendrel::agent
