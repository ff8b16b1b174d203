/*
 * Keeps the store's records in maps in process memory, so nothing outlives the object. Hosts,
 * clusters, VMs, jobs, spec history, and events with alarms and metrics have a mutex per group;
 * the remaining maps share mu_. A desired write merges the new document with the stored one, swaps
 * the result in as an immutable shared object and may append a history row, so readers can copy
 * pointers under the lock and build their results after it. Secondary indexes change under the
 * same write lock as their main map. historyMu_ is taken after a record type's lock, not before
 * it.
 */
#include "centre/store/memory_store.h"

#include <algorithm>
#include <mutex>

#include "api/types/enums.h"
#include "api/types/scrub.h"
#include "base/unicode.h"
#include "centre/store/nul.h"
#include "centre/store/versioning.h"

namespace wendrel::store {

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// Counted per UID, not per name: an object deleted and created again under its old name starts a
// fresh run of 50 rows.
constexpr size_t kHistoryPerUID = 50;
constexpr size_t kMaxEvents = 2000;
// Works together with the 24-hour window. One sample a minute makes 1440 a day and fits under the
// cap; one every 30 seconds would make 2880, so the cap cuts the series to its latest 1500, about
// 12.5 hours.
constexpr size_t kMaxSamplesPerSeries = 1500;
constexpr Duration kMetricWindow = std::chrono::hours(24);

// EnqueueJob forces this state on a new job, and the pendingByHost_ index holds the jobs that are
// in it.
constexpr std::string_view kPending = types::JobState::Pending;

// The index key of a job's host name. Upper- then lower-casing sends every
// rune of a case-folding orbit to one representative (so "ſ", "s" and "S"
// share a key, as do the Kelvin sign and "k"); the few runes that land
// together without folding equal are filtered with EqualFold on look-up.
std::string hostFoldKey(std::string_view name) { return ToLower(ToUpper(name)); }

// Takes name out of the set filed under key, and the set out of the index
// once it is empty.
void dropFromIndex(std::unordered_map<std::string, std::set<std::string>>& index,
                   const std::string& key, const std::string& name) {
  // A missing key is no error, so callers may drop a name without first checking that it was
  // filed. Removing emptied sets keeps keys that are no longer used from piling up.
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(name);
  if (it->second.empty()) index.erase(it);
}

// Returns a copy of the mapped value, or nullopt when the key is absent. The copy is what lets
// callers return the result after their lock is released.
template <class M>
auto findOpt(const M& m, const typename M::key_type& key)
    -> std::optional<typename M::mapped_type> {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Copies the values out in the map's own iteration order. Callers that need another order sort the
// result afterwards.
template <class M>
auto values(const M& m) -> std::vector<typename M::mapped_type> {
  std::vector<typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

// Newest first by the instant `at` gives, equal instants by the key `tie`
// gives, ascending.
template <class T, class At, class Tie>
void sortNewestFirst(std::vector<T>& v, At at, Tie tie) {
  // std::sort is not stable, so the tie key is what fixes the order of equal instants. For example
  // (10, b), (12, c), (10, a) comes out as c, a, b.
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    const Time& ta = at(a);
    const Time& tb = at(b);
    if (ta != tb) return ta > tb;
    return tie(a) < tie(b);
  });
}

// An empty std::function throws when called, so a missing clock is replaced here, once, and the
// rest of the class can call now_ without a test.
Memory::Clock orSystemClock(Memory::Clock clock) {
  if (clock) return clock;
  return [] { return Time::Now(); };
}

}  // namespace

// Delegates with an empty clock, which orSystemClock turns into Time::Now.
Memory::Memory() : Memory(Clock{}) {}
// The clock passed in supplies the time stamps and the online test. It is called while store locks
// are held, so it must not call back into a method of the store that takes one.
Memory::Memory(Clock clock) : now_(orSystemClock(std::move(clock))) {}
Memory::~Memory() = default;

std::string Memory::Kind() const { return std::string(kMemoryKind); }

Time Memory::Now() const { return now_(); }

// ---------------------------------------------------------------------------
// Spec history.

void Memory::appendHistoryLocked(const Context& ctx, const std::string& objectType,
                                 const std::string& objectName, const std::string& uid,
                                 int64_t generation, std::string spec) {
  // Callers hold the write lock of the record type already; this adds historyMu_ inside it.
  // ListSpecHistory takes the two in the same order, and reversing them in either place could
  // deadlock.
  WriteLock lock(historyMu_);
  HistoryLog& log = history_[{objectType, objectName}];
  std::deque<SpecHistory>& rows = log.byUID[uid];
  // Rows are appended at the back, so the front is the oldest. When the 51st row for a UID
  // arrives, the loop below drops the first.
  rows.push_back(SpecHistory{
      .objectType = objectType,
      .objectName = objectName,
      .generation = generation,
      .changedBy = actorOf(ctx),
      .changedAt = now_(),
      .spec = json::Raw{std::move(spec)},
  });
  while (rows.size() > kHistoryPerUID) rows.pop_front();
  // Remembers which incarnation wrote last, so ListSpecHistory still finds the rows once the
  // object is deleted and has no current UID.
  log.lastUID = uid;
}

// Maps the object type names used by appendHistoryLocked's callers to the mutex that guards their
// map. An unknown type gives null, and ListSpecHistory then goes on with historyMu_ alone.
std::shared_mutex* Memory::kindMutex(const std::string& objectType) const {
  if (objectType == "host") return &hostsMu_;
  if (objectType == "cluster") return &clustersMu_;
  if (objectType == "vm") return &vmsMu_;
  return nullptr;
}

// The caller must hold the mutex kindMutex gives for this type, and may use the pointer only while
// holding it, since it points into the live record. Null means there is no such object now, or no
// such type.
const std::string* Memory::currentUIDLocked(const std::string& objectType,
                                            const std::string& objectName) const {
  if (objectType == "host") {
    if (auto it = hosts_.find(objectName); it != hosts_.end()) return &it->second.uid;
  } else if (objectType == "cluster") {
    if (auto it = clusters_.find(objectName); it != clusters_.end()) return &it->second.uid;
  } else if (objectType == "vm") {
    if (auto it = vms_.find(objectName); it != vms_.end()) return &it->second.uid;
  }
  return nullptr;
}

Result<std::vector<SpecHistory>> Memory::ListSpecHistory(const Context&,
                                                         const std::string& objectType,
                                                         const std::string& objectName, int limit) {
  // The record type's lock first, as the desired writes take them.
  std::shared_lock<std::shared_mutex> kindLock;
  // Holding the type's lock during the whole look-up keeps the current UID and the history rows
  // consistent: no desired write or delete of that type can fall between the two reads.
  if (std::shared_mutex* m = kindMutex(objectType)) kindLock = std::shared_lock(*m);
  ReadLock lock(historyMu_);
  std::vector<SpecHistory> out;
  auto logIt = history_.find({objectType, objectName});
  if (logIt == history_.end()) return out;
  const HistoryLog& log = logIt->second;
  // Only the rows of the incarnation that exists now; with none, those of
  // the one written last, so a deleted object's history stays readable.
  const std::string* uid = currentUIDLocked(objectType, objectName);
  // Suppose UID A wrote three rows and was deleted: lastUID is A and the three rows are returned.
  // If the name is then registered again as UID B without a desired write, B has no rows and the
  // result is empty.
  auto rowsIt = log.byUID.find(uid ? *uid : log.lastUID);
  if (rowsIt == log.byUID.end()) return out;
  const auto& rows = rowsIt->second;
  size_t n = rows.size();
  // A limit of zero or less means no limit. With 50 rows and a limit of 10, the reverse walk below
  // returns the latest 10, newest first.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  out.reserve(n);
  for (auto it = rows.rbegin(); it != rows.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

// ---------------------------------------------------------------------------
// Hosts.

Memory::HostSnapshot Memory::snapshotLocked(const std::string& name, const HostRecord& r) {
  // Copies strings and shared pointers, not the documents behind them, which keeps the time under
  // hostsMu_ short. The caller holds that lock; viewOf does the heavier copying later without it.
  return HostSnapshot{.name = name,
                      .uid = r.uid,
                      .fqdn = r.fqdn,
                      .desired = r.desired,
                      .status = r.status,
                      .lastContact = r.lastContact};
}

// Works on a snapshot alone, so it needs no lock. The has flags tell an absent document from one
// that is merely default-valued.
HostView Memory::viewOf(const HostSnapshot& s, Time now) {
  HostView v;
  v.name = s.name;
  v.uid = s.uid;
  v.fqdn = s.fqdn;
  v.hasDesired = s.desired != nullptr;
  if (s.desired) v.desired = *s.desired;
  v.hasStatus = s.status != nullptr;
  if (s.status) v.status = *s.status;
  v.lastContact = s.lastContact;
  // Being online takes a reported status, a contact time that is set, and a contact younger than
  // kOnlineWindow. The comparison is strict, so a contact exactly as old as the window counts as
  // offline, and a host that has only registered is not online yet.
  v.online = v.hasStatus && !s.lastContact.IsZero() && now.Sub(s.lastContact) < kOnlineWindow;
  return v;
}

// Finds a host's record or creates one with a fresh UID, so registration, status and desired
// writes may arrive in any order. The caller holds hostsMu_ for writing and must not use the
// pointer after releasing it.
Result<Memory::HostRecord*> Memory::hostLocked(const std::string& name) {
  auto it = hosts_.find(name);
  if (it == hosts_.end()) {
    // The UID is obtained before the record is inserted, so no record or index entry exists
    // without one.
    WASSIGN(std::string uid, newUID());
    it = hosts_.emplace(name, HostRecord{.uid = std::move(uid)}).first;
    // The folded index must gain the name whenever hosts_ does, since FindHostIdentities looks
    // only there. DeleteHost undoes both.
    hostsByFold_[hostFoldKey(name)].insert(name);
  }
  return &it->second;
}

Result<Registration> Memory::RegisterHost(const Context&, const std::string& name,
                                          const std::string& fqdn,
                                          const types::HostInventory& inventory) {
  // Copied before the lock is taken, so a large inventory does not hold up other users of the host
  // map.
  auto inv = std::make_shared<const types::HostInventory>(inventory);
  WriteLock lock(hostsMu_);
  WASSIGN(HostRecord * r, hostLocked(name));
  r->fqdn = fqdn;
  inv.swap(r->inventory);  // the one replaced is freed after the lock is released
  r->lastContact = now_();
  // A host counts as known only when a desired document is stored for it. One that has merely
  // registered or reported a status gets known as false, however often it calls.
  return Registration{.uid = r->uid, .known = r->desired != nullptr};
}

Result<std::optional<types::Host>> Memory::GetDesiredHost(const Context&, const std::string& name) {
  // Only the pointer is copied under the lock. A stored document is replaced as a whole and not
  // edited, so the deep copy below can run unlocked while a writer swaps in a newer one.
  std::shared_ptr<const types::Host> desired;
  {
    ReadLock lock(hostsMu_);
    auto it = hosts_.find(name);
    if (it != hosts_.end()) desired = it->second.desired;
  }
  if (!desired) return std::optional<types::Host>();
  return std::optional<types::Host>(*desired);
}

Result<types::Host> Memory::PutDesiredHost(const Context& ctx, const types::Host& host) {
  // Checked before hostLocked runs, so a refused document does not create a host record as a side
  // effect.
  WTRY(RefuseNUL(host));
  // Declared before the lock because locals are destroyed in reverse order: the old document this
  // receives is released after the mutex is.
  std::shared_ptr<const types::Host> replaced;
  WriteLock lock(hostsMu_);
  const std::string& name = host.meta.name;
  WASSIGN(HostRecord * r, hostLocked(name));
  std::optional<types::Host> prior;
  // The prior document is copied out because both applyDesired and needsHistory compare against
  // it. With no desired document yet, even if the host has registered, prior stays empty.
  if (r->desired) prior = *r->desired;
  auto merged = std::make_shared<const types::Host>(applyDesired(prior, host, r->uid, now_()));
  const bool history = needsHistory(prior, *merged);
  replaced = std::exchange(r->desired, merged);
  // The row is added while hostsMu_ is still held, so history rows follow the order in which the
  // writes took effect. The spec recorded is the merged one, not the one the caller sent.
  if (history)
    appendHistoryLocked(ctx, "host", name, r->uid, merged->meta.generation,
                        json::Encode(merged->spec));
  return *merged;
}

Result<std::optional<types::HostStatus>> Memory::GetStatus(const Context&,
                                                           const std::string& name) {
  std::shared_ptr<const types::HostStatus> status;
  {
    ReadLock lock(hostsMu_);
    auto it = hosts_.find(name);
    if (it != hosts_.end()) status = it->second.status;
  }
  if (!status) return std::optional<types::HostStatus>();
  return std::optional<types::HostStatus>(*status);
}

// Stores a host's reported status and counts as a contact. A host not seen before gets a record,
// so a status may come before registration; it then has a status but no desired document.
Status Memory::PutStatus(const Context&, const std::string& name, const types::HostStatus& status) {
  auto next = std::make_shared<const types::HostStatus>(status);
  WriteLock lock(hostsMu_);
  WASSIGN(HostRecord * r, hostLocked(name));
  next.swap(r->status);  // the one replaced is freed after the lock is released
  r->lastContact = now_();
  return Ok();
}

Result<std::optional<HostView>> Memory::GetHost(const Context&, const std::string& name) {
  std::optional<HostSnapshot> snap;
  {
    ReadLock lock(hostsMu_);
    auto it = hosts_.find(name);
    if (it == hosts_.end()) return std::optional<HostView>();
    snap = snapshotLocked(it->first, it->second);
  }
  // The clock is read after the lock is released, and the online flag is worked out for that
  // instant, not stored.
  return std::optional<HostView>(viewOf(*snap, now_()));
}

Result<std::vector<HostIdentity>> Memory::ListHostIdentities(const Context&) {
  ReadLock lock(hostsMu_);
  std::vector<HostIdentity> out;
  out.reserve(hosts_.size());
  for (const auto& [name, r] : hosts_) {
    // Two host names are given besides the record's own: the one the host registered with and the
    // one in its desired spec. The latter is an empty string when no desired document exists.
    out.push_back({name, r.fqdn, r.desired ? r.desired->spec.fqdn : std::string()});
  }
  return out;
}

Result<std::vector<HostIdentity>> Memory::FindHostIdentities(
    const Context&, const std::vector<std::string>& names) {
  // The folded key gathers every spelling that folds alike; EqualFold then
  // drops the few runes that share a key without being equal.
  std::set<std::string> matched;
  std::vector<HostIdentity> out;
  ReadLock lock(hostsMu_);
  for (const std::string& wanted : names) {
    auto idx = hostsByFold_.find(hostFoldKey(wanted));
    if (idx == hostsByFold_.end()) continue;
    for (const std::string& name : idx->second) {
      if (EqualFold(name, wanted)) matched.insert(name);
    }
  }
  out.reserve(matched.size());
  for (const std::string& name : matched) {
    // at() relies on the index holding only names that exist in hosts_, which hostLocked and
    // DeleteHost keep true under the write lock.
    const HostRecord& r = hosts_.at(name);
    out.push_back({name, r.fqdn, r.desired ? r.desired->spec.fqdn : std::string()});
  }
  return out;
}

Result<std::vector<HostView>> Memory::ListHosts(const Context&) {
  std::vector<HostSnapshot> snaps;
  {
    ReadLock lock(hostsMu_);
    snaps.reserve(hosts_.size());
    for (const auto& [name, r] : hosts_) snaps.push_back(snapshotLocked(name, r));
  }
  // One instant serves the whole list, so the hosts' online flags are measured against the same
  // moment.
  const Time now = now_();
  std::vector<HostView> out;
  out.reserve(snaps.size());
  for (const HostSnapshot& s : snaps) out.push_back(viewOf(s, now));
  return out;
}

Status Memory::DeleteHost(const Context&, const std::string& name) {
  std::optional<HostRecord> removed;  // freed after the lock is released
  WriteLock lock(hostsMu_);
  auto it = hosts_.find(name);
  if (it == hosts_.end()) return Ok();
  // Moved out before the erase, which would otherwise free the record's documents while the lock
  // is held. History is left alone, so ListSpecHistory can still read it through lastUID.
  removed = std::move(it->second);
  hosts_.erase(it);
  dropFromIndex(hostsByFold_, hostFoldKey(name), name);
  return Ok();
}

// ---------------------------------------------------------------------------
// Clusters.

namespace {

// The folded names of a desired cluster's members.
std::set<std::string> memberKeys(const types::Cluster* c) {
  std::set<std::string> keys;
  if (c && c->spec.members) {
    for (const std::string& m : *c->spec.members) keys.insert(hostFoldKey(m));
  }
  return keys;
}

// Shared blanks given to new records so that the status pointer is not null and readers can
// dereference it directly. They are safe to share because a status write swaps the pointer and
// leaves the object untouched.
const auto kNoClusterStatus = std::make_shared<const types::ClusterStatus>();
const auto kNoVMStatus = std::make_shared<const types::VMStatus>();

}  // namespace

Result<types::Cluster> Memory::PutCluster(const Context& ctx, const types::Cluster& cluster) {
  WTRY(RefuseNUL(cluster));
  std::shared_ptr<const types::Cluster> replaced;
  WriteLock lock(clustersMu_);
  const std::string& name = cluster.meta.name;
  auto it = clusters_.find(name);
  if (it == clusters_.end()) {
    // A record created here starts without a desired document, which is filled in further down. If
    // PutClusterStatus came first, the record already exists and its UID is kept.
    WASSIGN(std::string uid, newUID());
    it = clusters_.emplace(name, ClusterRecord{.uid = std::move(uid), .status = kNoClusterStatus})
             .first;
  }
  ClusterRecord& r = it->second;
  std::optional<types::Cluster> prior;
  if (r.desired) prior = *r.desired;
  auto merged =
      std::make_shared<const types::Cluster>(applyDesiredCluster(prior, cluster, r.uid, now_()));
  const bool history = needsHistory(prior, *merged);
  // The old member keys must be dropped while r.desired still holds the old document. Going from
  // members a, b to b, c removes a and b, then files b and c, so b is taken out and put back and a
  // no longer leads to this cluster.
  for (const std::string& key : memberKeys(r.desired.get())) {
    dropFromIndex(clustersByMember_, key, name);
  }
  for (const std::string& key : memberKeys(merged.get())) clustersByMember_[key].insert(name);
  replaced = std::exchange(r.desired, merged);
  if (history)
    appendHistoryLocked(ctx, "cluster", name, r.uid, merged->meta.generation,
                        json::Encode(merged->spec));
  return *merged;
}

Result<std::optional<types::Cluster>> Memory::GetCluster(const Context&, const std::string& name) {
  std::shared_ptr<const types::Cluster> desired;
  std::shared_ptr<const types::ClusterStatus> status;
  {
    ReadLock lock(clustersMu_);
    auto it = clusters_.find(name);
    // A record that has only a status is treated as absent here, as it is in both list methods.
    if (it == clusters_.end() || !it->second.desired) return std::optional<types::Cluster>();
    desired = it->second.desired;
    status = it->second.status;
  }
  std::optional<types::Cluster> out(*desired);
  // The status lives beside the desired document in the record, so it is placed into the copy on
  // the way out. This lets status writes leave the desired document alone.
  out->status = *status;
  return out;
}

Result<std::vector<types::Cluster>> Memory::ListClusters(const Context&) {
  std::vector<std::pair<std::shared_ptr<const types::Cluster>,
                        std::shared_ptr<const types::ClusterStatus>>>
      snaps;
  {
    ReadLock lock(clustersMu_);
    for (const auto& [name, r] : clusters_) {
      if (r.desired) snaps.emplace_back(r.desired, r.status);
    }
  }
  std::vector<types::Cluster> out;
  out.reserve(snaps.size());
  for (const auto& [desired, status] : snaps) {
    out.push_back(*desired);
    out.back().status = *status;
  }
  return out;
}

Result<std::vector<types::Cluster>> Memory::ListClustersWithoutStatus(const Context&) {
  std::vector<std::shared_ptr<const types::Cluster>> snaps;
  {
    ReadLock lock(clustersMu_);
    for (const auto& [name, r] : clusters_) {
      if (r.desired) snaps.push_back(r.desired);
    }
  }
  std::vector<types::Cluster> out;
  out.reserve(snaps.size());
  for (const auto& d : snaps) out.push_back(*d);  // the stored desired copy has no status
  return out;
}

// Finds the cluster whose desired members include the host, ignoring case. If several clusters
// claim it, the first by name wins; if none does, the result is an empty string.
Result<std::string> Memory::ClusterOfMember(const Context&, const std::string& host) {
  ReadLock lock(clustersMu_);
  auto idx = clustersByMember_.find(hostFoldKey(host));
  if (idx == clustersByMember_.end()) return std::string();
  // The set holds the names in ListClusters order.
  for (const std::string& name : idx->second) {
    const ClusterRecord& r = clusters_.at(name);
    if (!r.desired || !r.desired->spec.members) continue;
    // The folded key only narrows the search. The spelling is compared again with EqualFold,
    // because a few distinct characters share a key without being equal.
    for (const std::string& m : *r.desired->spec.members) {
      if (EqualFold(m, host)) return name;
    }
  }
  return std::string();
}

Status Memory::PutClusterStatus(const Context&, const std::string& name,
                                const types::ClusterStatus& status) {
  auto next = std::make_shared<const types::ClusterStatus>(status);
  WriteLock lock(clustersMu_);
  auto it = clusters_.find(name);
  // A status for an unknown cluster creates a record with no desired document, so the status is
  // there when PutCluster arrives. PutVMStatus differs and drops a status for an unknown VM.
  if (it == clusters_.end()) {
    WASSIGN(std::string uid, newUID());
    it = clusters_.emplace(name, ClusterRecord{.uid = std::move(uid), .status = kNoClusterStatus})
             .first;
  }
  next.swap(it->second.status);  // the one replaced is freed after the lock is released
  return Ok();
}

Status Memory::DeleteCluster(const Context&, const std::string& name) {
  std::optional<ClusterRecord> removed;  // freed after the lock is released
  WriteLock lock(clustersMu_);
  auto it = clusters_.find(name);
  if (it == clusters_.end()) return Ok();
  // The index keys come from the desired document, so this must run before the record is moved
  // away.
  for (const std::string& key : memberKeys(it->second.desired.get())) {
    dropFromIndex(clustersByMember_, key, name);
  }
  removed = std::move(it->second);
  clusters_.erase(it);
  return Ok();
}

// ---------------------------------------------------------------------------
// VMs.

namespace {

// A VM as returned: the desired record with its status placed in it.
types::VM withStatus(const types::VM& desired, const types::VMStatus& status) {
  types::VM out = desired;
  out.status = status;
  return out;
}

using VMSnapshot = std::pair<std::shared_ptr<const types::VM>, std::shared_ptr<const types::VMStatus>>;

}  // namespace

Result<types::VM> Memory::PutVM(const Context& ctx, const types::VM& vm) {
  WTRY(RefuseNUL(vm));
  std::shared_ptr<const types::VM> replaced;
  WriteLock lock(vmsMu_);
  const std::string& name = vm.meta.name;
  auto it = vms_.find(name);
  std::optional<types::VM> stored;
  std::string uid;
  if (it == vms_.end()) {
    // A new VM gets its UID before any map or index is touched. An existing one keeps its UID, so
    // its history continues under the same key.
    WASSIGN(uid, newUID());
  } else {
    // Dereferenced without a test because a VM record is created only below, together with its
    // desired document.
    stored = *it->second.desired;
    uid = it->second.uid;
  }
  auto merged = std::make_shared<const types::VM>(applyDesiredVM(stored, vm, uid, now_()));
  const bool history = needsHistory(stored, *merged);
  const std::string& onHost = merged->spec.placement.hostName;
  // Only a changed placement needs the old entry removed. A VM moving from host h1 to h2 is
  // dropped from h1 and filed under h2; if it stays on h1, the insert below finds it there and
  // changes nothing. The cluster index follows the same steps.
  if (stored && stored->spec.placement.hostName != onHost)
    dropFromIndex(vmsByHost_, stored->spec.placement.hostName, name);
  vmsByHost_[onHost].insert(name);
  const std::string& onCluster = merged->spec.placement.clusterName;
  if (stored && stored->spec.placement.clusterName != onCluster)
    dropFromIndex(vmsByCluster_, stored->spec.placement.clusterName, name);
  vmsByCluster_[onCluster].insert(name);
  // The iterator from the first look-up is still good, since vms_ has not been changed in between.
  // New records start with the shared blank status; existing ones keep the status they have.
  if (it == vms_.end()) {
    vms_.emplace(name, VMRecord{.uid = uid, .desired = merged, .status = kNoVMStatus});
  } else {
    replaced = std::exchange(it->second.desired, merged);
  }
  if (history)
    appendHistoryLocked(ctx, "vm", name, uid, merged->meta.generation, json::Encode(merged->spec));
  return *merged;
}

Result<std::optional<types::VM>> Memory::GetVM(const Context&, const std::string& name) {
  VMSnapshot snap;
  {
    ReadLock lock(vmsMu_);
    auto it = vms_.find(name);
    if (it == vms_.end()) return std::optional<types::VM>();
    // Copying the two pointers together pairs a desired document with the status that stood beside
    // it at the same moment.
    snap = {it->second.desired, it->second.status};
  }
  return std::optional<types::VM>(withStatus(*snap.first, *snap.second));
}

Result<std::vector<types::VM>> Memory::ListVMs(const Context&) {
  std::vector<VMSnapshot> snaps;
  {
    ReadLock lock(vmsMu_);
    snaps.reserve(vms_.size());
    for (const auto& [name, r] : vms_) snaps.emplace_back(r.desired, r.status);
  }
  std::vector<types::VM> out;
  out.reserve(snaps.size());
  for (const auto& [desired, status] : snaps) out.push_back(withStatus(*desired, *status));
  return out;
}

Result<std::vector<types::VM>> Memory::ListVMsWithoutScreens(const Context& ctx) {
  WASSIGN(std::vector<types::VM> out, ListVMs(ctx));
  // Clears the picture in the returned copies only; the stored status keeps it.
  for (types::VM& vm : out) vm.status.screenPng = Bytes();
  return out;
}

// Calls visit once per VM without building a result list. The references handed over are good only
// during the call, since noScreen is reused from one VM to the next, so a visitor that wants to
// keep something must copy it.
Status Memory::VisitVMsWithoutScreens(
    const Context&, const std::function<void(const types::VM&, const types::VMStatus&)>& visit) {
  std::vector<VMSnapshot> snaps;
  {
    ReadLock lock(vmsMu_);
    snaps.reserve(vms_.size());
    for (const auto& [name, r] : vms_) snaps.emplace_back(r.desired, r.status);
  }
  // Records are never changed in place, so visiting outside the lock reads
  // the same values a copy would have held, and no writer waits for it.
  types::VMStatus noScreen;
  for (const auto& [desired, status] : snaps) {
    // With no picture to remove, the stored status is passed as it stands and no copy is made.
    // Otherwise the copy is blanked, because the stored one is shared and must not change.
    if (status->screenPng.empty()) {
      visit(*desired, *status);
      continue;
    }
    noScreen = *status;
    noScreen.screenPng = Bytes();
    visit(*desired, noScreen);
  }
  return {};
}

// Looks up the placement's host name exactly as stored, with no case folding, unlike the cluster
// member index. The records are the desired documents without the reported status placed in them,
// so a caller that needs it should use GetVMs or ListVMs.
Result<std::vector<types::VM>> Memory::ListVMsByHost(const Context&, const std::string& hostName) {
  std::vector<std::shared_ptr<const types::VM>> snaps;
  {
    ReadLock lock(vmsMu_);
    auto idx = vmsByHost_.find(hostName);
    if (idx == vmsByHost_.end()) return std::vector<types::VM>();
    snaps.reserve(idx->second.size());
    for (const std::string& name : idx->second) snaps.push_back(vms_.at(name).desired);
  }
  std::vector<types::VM> out;
  out.reserve(snaps.size());
  for (const auto& d : snaps) out.push_back(*d);
  return out;
}

Result<std::vector<std::string>> Memory::ListVMNamesByCluster(const Context&,
                                                              const std::string& clusterName) {
  ReadLock lock(vmsMu_);
  auto idx = vmsByCluster_.find(clusterName);
  if (idx == vmsByCluster_.end()) return std::vector<std::string>();
  // The names come straight from the index, so no VM document is read or copied.
  return std::vector<std::string>(idx->second.begin(), idx->second.end());
}

Result<std::vector<types::VM>> Memory::GetVMsWithoutScreens(
    const Context& ctx, const std::vector<std::string>& names) {
  // Screens are shared, not copied, so dropping them after costs nothing.
  WASSIGN(std::vector<types::VM> out, GetVMs(ctx, names));
  for (types::VM& vm : out) vm.status.screenPng = Bytes();
  return out;
}

Result<std::vector<types::VM>> Memory::GetVMs(const Context&,
                                              const std::vector<std::string>& names) {
  // The set also removes repeats, so a name asked for twice gives one VM. Names with no record are
  // skipped without an error, and the result may therefore be shorter than the request.
  const std::set<std::string> wanted(names.begin(), names.end());  // in ListVMs order
  std::vector<VMSnapshot> snaps;
  {
    ReadLock lock(vmsMu_);
    snaps.reserve(wanted.size());
    for (const std::string& name : wanted) {
      if (auto it = vms_.find(name); it != vms_.end())
        snaps.emplace_back(it->second.desired, it->second.status);
    }
  }
  std::vector<types::VM> out;
  out.reserve(snaps.size());
  for (const auto& [desired, status] : snaps) out.push_back(withStatus(*desired, *status));
  return out;
}

Status Memory::PutVMStatus(const Context&, const std::string& name, const types::VMStatus& status) {
  auto next = std::make_shared<const types::VMStatus>(status);
  WriteLock lock(vmsMu_);
  // A status for a VM that does not exist is dropped and still reported as Ok. A late report
  // therefore cannot bring back a VM that was just deleted.
  if (auto it = vms_.find(name); it != vms_.end()) {
    next.swap(it->second.status);  // the one replaced is freed after the lock is released
  }
  return Ok();
}

Status Memory::DeleteVM(const Context&, const std::string& name) {
  std::optional<VMRecord> removed;  // freed after the lock is released
  WriteLock lock(vmsMu_);
  auto it = vms_.find(name);
  if (it == vms_.end()) return Ok();
  // Both index entries are found through the placement in the desired document, so they are
  // removed before the record is moved out.
  dropFromIndex(vmsByHost_, it->second.desired->spec.placement.hostName, name);
  dropFromIndex(vmsByCluster_, it->second.desired->spec.placement.clusterName, name);
  removed = std::move(it->second);
  vms_.erase(it);
  return Ok();
}

// ---------------------------------------------------------------------------
// Sites, ports, folders, templates, blueprints, update runs.

Status Memory::PutSite(const Context&, const types::Site& site) {
  WriteLock lock(mu_);
  sites_.insert_or_assign(site.name, site);
  return Ok();
}

Result<std::optional<types::Site>> Memory::GetSite(const Context&, const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(sites_, name);
}

Result<std::vector<types::Site>> Memory::ListSites(const Context&) {
  ReadLock lock(mu_);
  return values(sites_);
}

Status Memory::DeleteSite(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  sites_.erase(name);
  return Ok();
}

namespace {

// Only the name is lower-cased; the cluster and host names stay as given. "Web" and "web" in one
// scope are thus one entry, where the later put replaces the earlier, while the stored value keeps
// the spelling it was put with.
template <class T>
auto scopedKey(const T& scope, std::string_view name) {
  return std::tuple<std::string, std::string, std::string>(scope.clusterName, scope.hostName,
                                                           ToLower(name));
}

// By the scope's cluster and host names joined into one text, then by name.
template <class T>
void sortScoped(std::vector<T>& v) {
  // The joined text means that a cluster "c2" with no host and a host "c2" with no cluster sort as
  // one group, ordered by name within it. This is an ordering only; scopedKey keeps the two apart.
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) {
    std::string sa = a.clusterName + a.hostName;
    std::string sb = b.clusterName + b.hostName;
    if (sa != sb) return sa < sb;
    return a.name < b.name;
  });
}

}  // namespace

Status Memory::PutDvport(const Context&, const types::Dvport& port) {
  WriteLock lock(mu_);
  dvports_.insert_or_assign(scopedKey(port, port.name), port);
  return Ok();
}

Result<std::optional<types::Dvport>> Memory::GetDvport(const Context&, const types::Dvport& scope,
                                                       const std::string& name) {
  // The scope argument supplies just its cluster and host names; the port looked for is the one
  // given by name, not scope.name.
  ReadLock lock(mu_);
  return findOpt(dvports_, scopedKey(scope, name));
}

Result<std::vector<types::Dvport>> Memory::ListDvports(const Context&) {
  ReadLock lock(mu_);
  auto out = values(dvports_);
  sortScoped(out);
  return out;
}

Status Memory::DeleteDvport(const Context&, const types::Dvport& scope, const std::string& name) {
  WriteLock lock(mu_);
  dvports_.erase(scopedKey(scope, name));
  return Ok();
}

Status Memory::PutVMFolder(const Context&, const types::VMFolder& folder) {
  WriteLock lock(mu_);
  vmFolders_.insert_or_assign(scopedKey(folder, folder.name), folder);
  return Ok();
}

Result<std::vector<types::VMFolder>> Memory::ListVMFolders(const Context&) {
  ReadLock lock(mu_);
  auto out = values(vmFolders_);
  sortScoped(out);
  return out;
}

Status Memory::DeleteVMFolder(const Context&, const types::VMFolder& folder) {
  WriteLock lock(mu_);
  vmFolders_.erase(scopedKey(folder, folder.name));
  return Ok();
}

Status Memory::PutVMTemplate(const Context&, const types::VMTemplate& t) {
  WriteLock lock(mu_);
  templates_.insert_or_assign(t.name, t);
  return Ok();
}

Result<std::optional<types::VMTemplate>> Memory::GetVMTemplate(const Context&,
                                                               const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(templates_, name);
}

Result<std::vector<types::VMTemplate>> Memory::ListVMTemplates(const Context&) {
  ReadLock lock(mu_);
  return values(templates_);
}

Status Memory::DeleteVMTemplate(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  templates_.erase(name);
  return Ok();
}

Result<bool> Memory::CreateVMTemplate(const Context&, const types::VMTemplate& t) {
  WriteLock lock(mu_);
  // try_emplace leaves an existing template untouched, so false means the name was taken. Check
  // and insert happen under one lock, so of two callers creating the same name only one gets true.
  return templates_.try_emplace(t.name, t).second;
}

Result<std::optional<types::VMTemplate>> Memory::UpdateVMTemplate(
    const Context&, const std::string& name, const std::function<bool(types::VMTemplate&)>& fn) {
  // Held while fn runs, so no other change can slip between reading and writing the template. The
  // mutex is not recursive: fn must not call a method that takes mu_.
  WriteLock lock(mu_);
  auto it = templates_.find(name);
  if (it == templates_.end()) return std::optional<types::VMTemplate>();
  // fn edits a copy. When it returns false the copy is discarded and the stored template is
  // returned as it was. An unknown name returns nullopt without calling fn.
  types::VMTemplate next = it->second;
  if (fn(next)) {
    next.name = name;  // the key stays the key
    it->second = std::move(next);
  }
  return std::optional<types::VMTemplate>(it->second);
}

Status Memory::PutClusterBlueprint(const Context&, const types::ClusterBlueprint& b) {
  WriteLock lock(mu_);
  blueprints_.insert_or_assign(b.name, b);
  return Ok();
}

Result<std::optional<types::ClusterBlueprint>> Memory::GetClusterBlueprint(
    const Context&, const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(blueprints_, name);
}

Result<std::vector<types::ClusterBlueprint>> Memory::ListClusterBlueprints(const Context&) {
  ReadLock lock(mu_);
  return values(blueprints_);
}

Status Memory::DeleteClusterBlueprint(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  blueprints_.erase(name);
  return Ok();
}

Status Memory::PutClusterUpdateRun(const Context&, const types::ClusterUpdateRun& run) {
  WriteLock lock(mu_);
  updateRuns_.insert_or_assign(run.id, run);
  return Ok();
}

Result<std::optional<types::ClusterUpdateRun>> Memory::GetClusterUpdateRun(const Context&,
                                                                           const std::string& id) {
  ReadLock lock(mu_);
  return findOpt(updateRuns_, id);
}

Result<std::vector<types::ClusterUpdateRun>> Memory::ListClusterUpdateRuns(const Context&) {
  ReadLock lock(mu_);
  auto out = values(updateRuns_);
  sortNewestFirst(
      out, [](const types::ClusterUpdateRun& r) -> const Time& { return r.startedAt; },
      [](const types::ClusterUpdateRun& r) -> const std::string& { return r.id; });
  return out;
}

// ---------------------------------------------------------------------------
// Operation documents.

Status Memory::PutMigrationSource(const Context&, const types::MigrationSource& s) {
  WriteLock lock(mu_);
  migSources_.insert_or_assign(s.meta.name, s);
  return Ok();
}

Result<std::optional<types::MigrationSource>> Memory::GetMigrationSource(const Context&,
                                                                         const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(migSources_, name);
}

Result<std::vector<types::MigrationSource>> Memory::ListMigrationSources(const Context&) {
  ReadLock lock(mu_);
  return values(migSources_);
}

Status Memory::DeleteMigrationSource(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  migSources_.erase(name);
  return Ok();
}

namespace {
// Shared by the migration and evacuation lists. Documents created at the same instant are ordered
// by name, ascending.
template <class T>
void sortByCreatedNewest(std::vector<T>& v) {
  sortNewestFirst(
      v, [](const T& d) -> const Time& { return d.meta.createdAt; },
      [](const T& d) -> const std::string& { return d.meta.name; });
}
}  // namespace

Status Memory::PutMigration(const Context&, const types::Migration& m) {
  WriteLock lock(mu_);
  migrations_.insert_or_assign(m.meta.name, m);
  return Ok();
}

Result<std::optional<types::Migration>> Memory::GetMigration(const Context&,
                                                             const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(migrations_, name);
}

Result<std::vector<types::Migration>> Memory::ListMigrations(const Context&) {
  ReadLock lock(mu_);
  auto out = values(migrations_);
  sortByCreatedNewest(out);
  return out;
}

Status Memory::DeleteMigration(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  migrations_.erase(name);
  return Ok();
}

Status Memory::PutEvacuation(const Context&, const types::Evacuation& e) {
  WriteLock lock(mu_);
  evacuations_.insert_or_assign(e.meta.name, e);
  return Ok();
}

Result<std::optional<types::Evacuation>> Memory::GetEvacuation(const Context&,
                                                               const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(evacuations_, name);
}

Result<std::vector<types::Evacuation>> Memory::ListEvacuations(const Context&) {
  ReadLock lock(mu_);
  auto out = values(evacuations_);
  sortByCreatedNewest(out);
  return out;
}

Status Memory::DeleteEvacuation(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  evacuations_.erase(name);
  return Ok();
}

Status Memory::PutRunbook(const Context&, const types::Runbook& r) {
  WriteLock lock(mu_);
  runbooks_.insert_or_assign(r.meta.name, r);
  return Ok();
}

Result<std::optional<types::Runbook>> Memory::GetRunbook(const Context&, const std::string& name) {
  ReadLock lock(mu_);
  return findOpt(runbooks_, name);
}

Result<std::vector<types::Runbook>> Memory::ListRunbooks(const Context&) {
  ReadLock lock(mu_);
  // The map already holds the names in byte order, which settles names that
  // are equal once lower-cased; a stable sort keeps it.
  std::vector<std::pair<std::string, const types::Runbook*>> keyed;
  keyed.reserve(runbooks_.size());
  for (const auto& [name, r] : runbooks_) keyed.emplace_back(ToLower(name), &r);
  // With "Alpha", "Beta" and "alpha" the map gives that byte order; after sorting by the
  // lower-cased key it is "Alpha", "alpha", "Beta".
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<types::Runbook> out;
  out.reserve(keyed.size());
  for (const auto& [key, r] : keyed) out.push_back(*r);
  return out;
}

Status Memory::DeleteRunbook(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  runbooks_.erase(name);
  return Ok();
}

Status Memory::PutRunbookRun(const Context&, const types::RunbookRun& run) {
  WriteLock lock(mu_);
  rbRuns_.insert_or_assign(run.id, run);
  return Ok();
}

Result<std::optional<types::RunbookRun>> Memory::GetRunbookRun(const Context&,
                                                               const std::string& id) {
  ReadLock lock(mu_);
  return findOpt(rbRuns_, id);
}

Result<std::vector<types::RunbookRun>> Memory::ListRunbookRuns(const Context&) {
  ReadLock lock(mu_);
  auto out = values(rbRuns_);
  sortNewestFirst(
      out, [](const types::RunbookRun& r) -> const Time& { return r.startedAt; },
      [](const types::RunbookRun& r) -> const std::string& { return r.id; });
  return out;
}

Status Memory::DeleteRunbookRun(const Context&, const std::string& id) {
  WriteLock lock(mu_);
  rbRuns_.erase(id);
  return Ok();
}

// ---------------------------------------------------------------------------
// Secrets.

Status Memory::PutSecret(const Context&, const types::Secret& secret) {
  WTRY(RefuseNUL(secret));
  WriteLock lock(mu_);
  // The update time is set here and shows up only in ListSecretViews; GetSecret does not return
  // it.
  secrets_.insert_or_assign(
      secret.name, SecretRecord{.type = secret.type, .data = secret.data, .updated = now_()});
  return Ok();
}

Result<std::optional<types::Secret>> Memory::GetSecret(const Context&, const std::string& name) {
  ReadLock lock(mu_);
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::optional<types::Secret>();
  return std::optional<types::Secret>(
      types::Secret{.name = name, .type = it->second.type, .data = it->second.data});
}

Result<std::vector<SecretView>> Memory::ListSecretViews(const Context&) {
  ReadLock lock(mu_);
  std::vector<SecretView> out;
  out.reserve(secrets_.size());
  for (const auto& [name, r] : secrets_) {
    // A view carries the names of the data keys but not their values. keys starts as an empty list
    // rather than unset, so the calls through it below are valid and a secret without data shows
    // an empty list.
    SecretView v{
        .name = name, .type = r.type, .keys = std::vector<std::string>{}, .updatedAt = r.updated};
    v.keys->reserve(r.data.size());
    for (const auto& [key, value] : r.data) v.keys->push_back(key);
    out.push_back(std::move(v));
  }
  return out;
}

Status Memory::DeleteSecret(const Context&, const std::string& name) {
  WriteLock lock(mu_);
  secrets_.erase(name);
  return Ok();
}

// ---------------------------------------------------------------------------
// Jobs.

namespace {
// Selects the jobs for powerJobsByUpdated_. The state is part of the test, so a reboot enters that
// index only once it has succeeded.
bool isPowerJob(const types::Job& job) {
  return job.state == "Succeeded" && (job.kind == "RebootHost" || job.kind == "ShutdownHost");
}
}  // namespace

// Files a job in each index it belongs to. The ID, state and both times must be final before the
// call, because they make up the keys and UpdateJobState later removes entries by those exact
// values. The caller holds jobsMu_ for writing.
void Memory::indexJobLocked(const types::Job& job) {
  jobsByUpdated_.emplace(job.updatedAt, job.id);
  jobsByKind_[job.kind].emplace(job.updatedAt, job.id);
  if (isPowerJob(job)) powerJobsByUpdated_.emplace(job.updatedAt, job.id);
  if (job.state == kPending)
    pendingByHost_[hostFoldKey(job.hostName)].emplace(job.createdAt, job.id);
  if (!types::Terminal(job.state)) {
    // By host the key holds the update time, by state the creation time. UpdateJobState must
    // therefore move the first on each update but the second only when the state changes.
    unfinishedByHost_[hostFoldKey(job.hostName)].emplace(job.updatedAt, job.id);
    unfinishedByState_[job.state].emplace(job.createdAt, job.id);
  }
}

Result<types::Job> Memory::EnqueueJob(const Context&, const types::Job& job) {
  WriteLock lock(jobsMu_);
  WASSIGN(std::string id, newUID());
  Time now = now_();
  // The ID, state, message and times passed in are overwritten, so a caller cannot choose them.
  // Host, kind and parameters are kept, and the stored copy is returned so the caller learns the
  // ID.
  types::Job stored = job;
  stored.id = std::move(id);
  stored.state = kPending;
  stored.message.clear();
  stored.createdAt = now;
  stored.updatedAt = now;
  indexJobLocked(stored);
  jobs_.insert_or_assign(stored.id, stored);
  return stored;
}

Result<types::Job> Memory::RecordJob(const Context&, const types::Job& job) {
  // Unlike EnqueueJob, this keeps the caller's state and message, so a job can be entered when it
  // is already finished. That is why a state is required.
  if (job.state.empty()) return Fail("record job: state is required", ErrorKind::Invalid);
  WriteLock lock(jobsMu_);
  WASSIGN(std::string id, newUID());
  Time now = now_();
  types::Job stored = job;
  stored.id = std::move(id);
  stored.createdAt = now;
  stored.updatedAt = now;
  // A job entered in a terminal state has its parameters scrubbed at once, since no later
  // UpdateJobState call need come to do it.
  if (types::Terminal(stored.state)) stored.params = types::ScrubSensitiveParams(stored.params);
  indexJobLocked(stored);
  jobs_.insert_or_assign(stored.id, stored);
  return stored;
}

Status Memory::UpdateJobState(const Context&, const std::string& id, const std::string& state,
                              const std::string& message) {
  WriteLock lock(jobsMu_);
  auto it = jobs_.find(id);
  // An unknown job ID is ignored and reported as Ok.
  if (it == jobs_.end()) return Ok();
  types::Job& job = it->second;
  Time now = now_();

  // The index changes that follow need the job's old state and old updatedAt to find its entries,
  // so the job itself is changed only after them. Take a job created at 1, last updated at 5 and
  // now going from Pending to a running state at 9: its {5, id} entries become {9, id}, and its
  // {1, id} entry moves from the old state's set to the new one's and leaves the pending set.
  const std::string key = hostFoldKey(job.hostName);
  if (auto u = unfinishedByHost_.find(key); u != unfinishedByHost_.end()) {
    // Done even when the state stays the same, because the key holds the update time. For a job
    // that had already finished there is nothing to erase.
    u->second.erase({job.updatedAt, job.id});
    if (u->second.empty()) unfinishedByHost_.erase(u);
  }
  if (!types::Terminal(state)) unfinishedByHost_[key].emplace(now, job.id);
  bool wasPending = job.state == kPending;
  bool isPending = state == kPending;
  if (wasPending != isPending) {
    // A job may also go back to Pending. It is filed again under its creation time and so regains
    // its old place in the host's queue.
    if (isPending) {
      pendingByHost_[key].emplace(job.createdAt, job.id);
    } else if (auto p = pendingByHost_.find(key); p != pendingByHost_.end()) {
      p->second.erase({job.createdAt, job.id});
      if (p->second.empty()) pendingByHost_.erase(p);
    }
  }
  if (job.state != state) {
    if (auto u = unfinishedByState_.find(job.state); u != unfinishedByState_.end()) {
      u->second.erase({job.createdAt, job.id});
      if (u->second.empty()) unfinishedByState_.erase(u);
    }
    if (!types::Terminal(state)) unfinishedByState_[state].emplace(job.createdAt, job.id);
  }
  jobsByUpdated_.erase({job.updatedAt, job.id});
  jobsByUpdated_.emplace(now, job.id);
  auto& byKind = jobsByKind_[job.kind];
  byKind.erase({job.updatedAt, job.id});
  byKind.emplace(now, job.id);
  // Has no effect for a job that was not in this index. Whether the job belongs there now is
  // decided further down, once the new state is set.
  powerJobsByUpdated_.erase({job.updatedAt, job.id});

  job.state = state;
  job.message = message;
  job.updatedAt = now;
  // Must follow the assignment of job.state, which isPowerJob reads.
  if (isPowerJob(job)) powerJobsByUpdated_.emplace(now, job.id);
  // The parameters are kept while the job can still run and are scrubbed once it reaches a
  // terminal state.
  if (types::Terminal(state)) job.params = types::ScrubSensitiveParams(job.params);
  return Ok();
}

Result<std::vector<types::Job>> Memory::ListJobs(const Context&) {
  ReadLock lock(jobsMu_);
  std::vector<types::Job> out;
  out.reserve(jobsByUpdated_.size());
  // Walks the index backwards, so the latest update comes first; jobs updated at the same instant
  // come in descending ID order.
  for (auto it = jobsByUpdated_.rbegin(); it != jobsByUpdated_.rend(); ++it)
    out.push_back(jobs_.at(it->second));
  return out;
}

Result<std::vector<types::Job>> Memory::ListJobsSince(const Context&, Time since) {
  ReadLock lock(jobsMu_);
  std::vector<types::Job> out;
  // The empty ID sorts before every other, so this is the first key at or
  // after the instant.
  auto first = jobsByUpdated_.lower_bound(JobKey{since, std::string()});
  // Steps back from the end to the first match, so the result is newest first and the bound is
  // inclusive. With updates at 9, 10 and 12 and since at 10, the jobs of 12 and 10 are returned.
  // If nothing matches, first equals the end and the loop does not run.
  for (auto it = jobsByUpdated_.end(); it != first;) {
    --it;
    out.push_back(jobs_.at(it->second));
  }
  return out;
}

Result<std::vector<types::Job>> Memory::ListPowerJobsSince(const Context&, Time since) {
  ReadLock lock(jobsMu_);
  std::vector<types::Job> out;
  auto first = powerJobsByUpdated_.lower_bound(JobKey{since, std::string()});
  for (auto it = powerJobsByUpdated_.end(); it != first;) {
    --it;
    out.push_back(jobs_.at(it->second));
  }
  return out;
}

Result<std::vector<types::Job>> Memory::ListJobsOfKindsSince(const Context&,
                                                             const std::vector<std::string>& kinds,
                                                             Time since) {
  ReadLock lock(jobsMu_);
  std::vector<JobKey> keys;
  // The set removes repeated kinds, which would otherwise return their jobs twice.
  for (const std::string& kind : std::set<std::string>(kinds.begin(), kinds.end())) {
    auto idx = jobsByKind_.find(kind);
    if (idx == jobsByKind_.end()) continue;
    for (auto it = idx->second.lower_bound(JobKey{since, std::string()}); it != idx->second.end();
         ++it)
      keys.push_back(*it);
  }
  // The keys are gathered one kind after another, so they are sorted again as a whole. Descending
  // by time and then ID gives the same order as ListJobs.
  std::sort(keys.begin(), keys.end(), std::greater<>());
  std::vector<types::Job> out;
  out.reserve(keys.size());
  for (const JobKey& k : keys) out.push_back(jobs_.at(k.second));
  return out;
}

Result<std::vector<types::Job>> Memory::ListPendingJobsByHost(const Context&,
                                                              const std::string& host) {
  ReadLock lock(jobsMu_);
  std::vector<types::Job> out;
  auto p = pendingByHost_.find(hostFoldKey(host));
  if (p == pendingByHost_.end()) return out;
  out.reserve(p->second.size());
  // The keys hold the creation time, so the jobs that have waited longest come first. The folded
  // key may also gather a host whose name is not equal, and EqualFold leaves its jobs out.
  for (const auto& [created, id] : p->second) {
    const types::Job& job = jobs_.at(id);
    if (EqualFold(job.hostName, host)) out.push_back(job);
  }
  return out;
}

Result<std::vector<types::Job>> Memory::ListUnfinishedJobs(const Context&, const std::string& host,
                                                           const std::string& kind) {
  ReadLock lock(jobsMu_);
  std::vector<types::Job> out;
  auto u = unfinishedByHost_.find(hostFoldKey(host));
  if (u == unfinishedByHost_.end()) return out;
  // This index is keyed by update time and read backwards, so the most recently updated job comes
  // first. Pending jobs are included, as they are not terminal.
  for (auto it = u->second.rbegin(); it != u->second.rend(); ++it) {
    const types::Job& job = jobs_.at(it->second);
    if (job.kind == kind && EqualFold(job.hostName, host)) out.push_back(job);
  }
  return out;
}

Result<std::vector<types::Job>> Memory::ListJobsInState(const Context&, const std::string& state) {
  ReadLock lock(jobsMu_);
  std::vector<types::Job> out;
  // Only non-terminal states are indexed. A terminal state is answered by scanning jobs_, which
  // costs time in proportion to the jobs held; the sort then gives the same order by creation time
  // and ID as the index does.
  if (!types::Terminal(state)) {
    auto u = unfinishedByState_.find(state);
    if (u == unfinishedByState_.end()) return out;
    out.reserve(u->second.size());
    for (const auto& [created, id] : u->second) out.push_back(jobs_.at(id));
    return out;
  }
  std::vector<JobKey> keys;
  for (const auto& [id, job] : jobs_) {
    if (job.state == state) keys.emplace_back(job.createdAt, id);
  }
  std::sort(keys.begin(), keys.end());
  out.reserve(keys.size());
  for (const auto& [created, id] : keys) out.push_back(jobs_.at(id));
  return out;
}

Result<std::optional<types::Job>> Memory::GetJob(const Context&, const std::string& id) {
  ReadLock lock(jobsMu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::optional<types::Job>();
  return std::optional<types::Job>(it->second);
}

// ---------------------------------------------------------------------------
// Users, sessions and settings.

Status Memory::PutUser(const Context&, const types::User& user) {
  WTRY(RefuseNUL(user));
  WriteLock lock(mu_);
  types::User stored = user;
  // Replaces whatever update time the caller passed in.
  stored.updatedAt = now_();
  users_.insert_or_assign(stored.username, std::move(stored));
  return Ok();
}

Result<std::optional<types::User>> Memory::GetUser(const Context&, const std::string& username) {
  ReadLock lock(mu_);
  return findOpt(users_, username);
}

Result<std::vector<UserView>> Memory::ListUserViews(const Context&) {
  ReadLock lock(mu_);
  std::vector<UserView> out;
  out.reserve(users_.size());
  // Picks out only the fields of the view, so the rest of the user record is not handed out in a
  // listing.
  for (const auto& [name, u] : users_)
    out.push_back(UserView{
        .username = u.username, .role = u.role, .source = u.source, .updatedAt = u.updatedAt});
  return out;
}

Status Memory::DeleteUser(const Context&, const std::string& username) {
  WriteLock lock(mu_);
  users_.erase(username);
  return Ok();
}

Result<int64_t> Memory::CountUsers(const Context&) {
  ReadLock lock(mu_);
  return static_cast<int64_t>(users_.size());
}

Result<bool> Memory::CreateFirstUser(const Context&, const types::User& user) {
  WTRY(RefuseNUL(user));
  WriteLock lock(mu_);
  // The test and the insert share one write lock, so two simultaneous first-time set-ups cannot
  // both succeed. Calling CountUsers and then PutUser would leave a gap between the two.
  if (!users_.empty()) return false;
  types::User stored = user;
  stored.updatedAt = now_();
  users_.emplace(stored.username, std::move(stored));
  return true;
}

Status Memory::PutSession(const Context&, const Session& session) {
  WriteLock lock(mu_);
  sessions_.insert_or_assign(session.tokenHash, session);
  return Ok();
}

Result<std::optional<Session>> Memory::GetSession(const Context&, const std::string& tokenHash) {
  ReadLock lock(mu_);
  return findOpt(sessions_, tokenHash);
}

Status Memory::DeleteSession(const Context&, const std::string& tokenHash) {
  WriteLock lock(mu_);
  sessions_.erase(tokenHash);
  return Ok();
}

Status Memory::DeleteSessionsForUser(const Context&, const std::string& username) {
  WriteLock lock(mu_);
  // Sessions are keyed by token hash, so finding a user's sessions means going through the whole
  // map.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.username == username; });
  return Ok();
}

Status Memory::DeleteExpiredSessions(const Context&, Time before) {
  WriteLock lock(mu_);
  // The comparison is strict: a session that expires exactly at the given instant stays.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < before; });
  return Ok();
}

Result<std::string> Memory::GetSetting(const Context&, const std::string& key) {
  ReadLock lock(mu_);
  auto it = settings_.find(key);
  // A key that is not set reads as an empty string, so callers cannot tell it from a key stored
  // with an empty value.
  return it == settings_.end() ? std::string() : it->second;
}

Status Memory::PutSetting(const Context&, const std::string& key, const std::string& value) {
  WTRY(RefuseNULInSetting(key, value));
  WriteLock lock(mu_);
  settings_.insert_or_assign(key, value);
  return Ok();
}

// ---------------------------------------------------------------------------
// Events, alarms and metrics.

Status Memory::AppendEvent(const Context&, const Event& event) {
  WriteLock lock(eventsMu_);
  Event e = event;
  // The ID and time are filled in only when the caller left them out.
  if (e.id.empty()) {
    WASSIGN(e.id, newUID());
  }
  if (e.time.IsZero()) e.time = now_();
  // Events are kept in the order they were appended, whatever their own times say. At 2001 events
  // the loop below removes the one appended first.
  events_.push_back(std::move(e));
  while (events_.size() > kMaxEvents) events_.pop_front();
  return Ok();
}

Result<std::vector<Event>> Memory::ListEvents(const Context&, int limit) {
  ReadLock lock(eventsMu_);
  size_t n = events_.size();
  // A limit of zero or less returns everything held. Newest here means appended last.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<Event> out;
  out.reserve(n);
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

Result<bool> Memory::UpsertAlarm(const Context&, const Alarm& alarm) {
  WriteLock lock(eventsMu_);
  // An alarm is identified by its rule and object name. The first call for a pair returns true;
  // further calls return false until ClearAlarm removes it, so a caller can tell a new alarm from
  // a repeated one.
  auto [it, inserted] = alarms_.try_emplace({alarm.rule, alarm.objectName}, alarm);
  if (inserted) {
    if (it->second.raisedAt.IsZero()) it->second.raisedAt = now_();
    return true;
  }
  // A firing alarm keeps when it was raised and who acknowledged it.
  it->second.message = alarm.message;
  it->second.severity = alarm.severity;
  return false;
}

Result<std::vector<Alarm>> Memory::ListAlarms(const Context&) {
  ReadLock lock(eventsMu_);
  return values(alarms_);
}

Result<bool> Memory::ClearAlarm(const Context&, const std::string& rule,
                                const std::string& objectName) {
  WriteLock lock(eventsMu_);
  // True only if the alarm was there. Its acknowledgement goes with it, so the next UpsertAlarm
  // for the pair starts a new alarm.
  return alarms_.erase({rule, objectName}) > 0;
}

Status Memory::AcknowledgeAlarm(const Context&, const std::string& rule,
                                const std::string& objectName, const std::string& by) {
  WriteLock lock(eventsMu_);
  auto it = alarms_.find({rule, objectName});
  // An alarm that was cleared in the meantime is not created again; the call does nothing and
  // returns Ok.
  if (it == alarms_.end()) return Ok();
  it->second.acknowledged = true;
  it->second.ackedBy = by;
  it->second.ackedAt = now_();
  return Ok();
}

Status Memory::AppendMetric(const Context&, const std::string& objectType,
                            const std::string& objectName, const MetricSample& sample) {
  WriteLock lock(eventsMu_);
  MetricSample s = sample;
  if (s.time.IsZero()) s.time = now_();
  // The window follows the new sample's time, not the clock.
  Time cutoff = s.time.Add(-kMetricWindow);
  auto& series = metrics_[{objectType, objectName}];
  // Trimming works from the front and assumes samples arrive roughly in time order. After a sample
  // for 12:00 today, those from before 12:00 yesterday are removed and one from exactly 12:00
  // yesterday stays. The count cap is applied last, to what the window left.
  series.push_back(s);
  while (!series.empty() && series.front().time < cutoff) series.pop_front();
  while (series.size() > kMaxSamplesPerSeries) series.pop_front();
  return Ok();
}

Result<std::vector<MetricSample>> Memory::ListMetrics(const Context&, const std::string& objectType,
                                                      const std::string& objectName, Time since) {
  ReadLock lock(eventsMu_);
  std::vector<MetricSample> out;
  auto it = metrics_.find({objectType, objectName});
  if (it == metrics_.end()) return out;
  // Samples come in the order they were appended. The bound is exclusive here, so a caller can
  // pass the time of the last sample it has and not receive that one again; ListJobsSince includes
  // its bound.
  for (const MetricSample& s : it->second)
    if (s.time > since) out.push_back(s);
  return out;
}

}  // namespace wendrel::store
