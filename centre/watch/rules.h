// The alarm rules: which alarms fire for one snapshot of the fleet. Every
// function here is pure except certDaysLeft, which reads one setting; the
// alarm engine raises, updates and clears stored alarms from the result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/context.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "centre/watch/last_power_job.h"

namespace wendrel::watch {

// Host name, exactly as the agent certificate ledger writes it, to the whole
// days left on that host's certificate (negative once it has run out).
using CertDays = std::map<std::string, int64_t>;

// What the VM rules read of one VM. The alarm pass builds these from the
// store's visit rather than listing whole VM records, which at fleet scale
// would copy gigabytes every pass only to read these fields.
struct VMFacts {
  std::string name;
  int64_t generation = 0;
  int64_t observedGeneration = 0;
  std::string phase;
  std::string reportedBy;
  Time lastReportedAt;
};
VMFacts vmFacts(const types::VM& vm, const types::VMStatus& status);
// The facts of listed VMs, each with its own status.
std::vector<VMFacts> vmFacts(const std::vector<types::VM>& vms);

// Every alarm that fires now, in the order the engine raises them: host
// rules host by host, VMs registered twice (by VM name), the iSCSI alarm,
// cluster rules cluster by cluster, then VMs not enforced (only while some
// host is online). hosts, clusters and vms come ordered by name; jobs are
// those updated in the last 90 days, newest first; stored are the alarms
// standing before this pass, read only by the escalating pairs.
std::vector<store::Alarm> computeFiringAlarms(const std::vector<store::HostView>& hosts,
                                              const std::vector<types::Cluster>& clusters,
                                              const std::vector<VMFacts>& vms,
                                              std::string_view version, const CertDays& certDays,
                                              Time now, const std::vector<types::Job>& recentJobs,
                                              const std::vector<store::Alarm>& storedAlarms);

// The certificate days from the setting "ca.agentCerts". A failed read, an
// empty or undecodable value gives none; so does an entry without notAfter.
CertDays certDaysLeft(const Context& ctx, store::Store& st, Time now);

// --- Shared with the liveness watcher --------------------------------------

// The host's desired spec holds it in maintenance. The agent's own report of
// maintenance never counts: the operator's intent decides.
bool inMaintenance(const store::HostView& host);
// Whole minutes from then to now, truncated toward zero.
int64_t minutesSince(Time then, Time now);
// How long a reboot started from the centre may keep a host silent before
// it counts as not having come back.
inline constexpr Duration kRebootGrace = std::chrono::minutes(15);

// --- The pieces, each pure --------------------------------------------------

// What one pass knows of the fleet, indexed once so that no rule scans the
// hosts or the jobs per object. Holds pointers into the lists it was built
// from, which must outlive it.
class Fleet {
 public:
  Fleet(const std::vector<store::HostView>& hosts, const std::vector<types::Job>& jobs, Time now);

  const std::vector<store::HostView>& hosts() const { return *hosts_; }
  Time now() const { return now_; }
  // The first listed host whose name equals name ignoring case; null if none.
  const store::HostView* host(std::string_view name) const;
  // The first such host that is online, or offline; null if none.
  const store::HostView* onlineHost(std::string_view name) const;
  const store::HostView* offlineHost(std::string_view name) const;
  // The first such host that is in maintenance; null if none.
  const store::HostView* maintenanceHost(std::string_view name) const;
  // The host's power job (LastPowerJob); null when none explains its silence.
  const types::Job* powerJob(const store::HostView& host) const { return jobs_.For(host); }
  bool anyOnline() const { return anyOnline_; }

 private:
  using ByName = std::unordered_map<std::string, const store::HostView*>;
  static const store::HostView* find(const ByName& m, std::string_view name);

  const std::vector<store::HostView>* hosts_;
  Time now_;
  PowerJobIndex jobs_;
  ByName all_, online_, offline_, maintenance_;
  bool anyOnline_ = false;
};

// HostMemoryPressure for an online host, when it holds.
std::optional<store::Alarm> memoryPressureAlarm(const store::HostView& host);

// VMRegisteredTwice alarms, ordered by VM name.
std::vector<store::Alarm> vmsRegisteredTwice(const std::vector<store::HostView>& hosts,
                                             const std::vector<VMFacts>& vms, Time now);

// The one iSCSI alarm across the fleet, when some hosts are refused a target
// that others log in to.
std::optional<store::Alarm> iscsiTargetMaskedByArray(const std::vector<store::HostView>& hosts,
                                                     Time now,
                                                     const std::vector<store::Alarm>& stored);

// The VM's reporting host is offline with a power job explaining it.
bool hostDownFromWendrel(std::string_view reportedBy, const Fleet& fleet);
std::string vmUnenforcedMessage(const types::VM& vm, const Fleet& fleet);

// An escalating pair: a condition announced first mildly, then, once it has
// stood for 2 minutes, as its escalated rule carrying the first raise time.
struct PairStage {
  bool escalated = false;
  Time raisedAt;  // set only when escalated
};
PairStage escalatingPair(const std::vector<store::Alarm>& stored, std::string_view firstRule,
                         std::string_view escalatedRule, std::string_view objectName, Time now);

// Text forms used in messages.
std::string fmtMins(int64_t minutes);
std::string roundish(Duration d);
// d rounded to a multiple of unit, halves away from zero (Go's Round).
Duration roundDuration(Duration d, Duration unit);
std::string fmtBytes(uint64_t n);

// --- Cluster rules ----------------------------------------------------------

// The members out of service on purpose or paused, as named in messages.
std::vector<std::string> outOfServiceMembers(const types::Cluster& cluster, const Fleet& fleet);
// The offline members whose silence the operator or the centre caused.
std::vector<std::string> membersAwayByDesign(const types::Cluster& cluster, const Fleet& fleet);
// " Observed <n> ago, when the cluster last reported." or empty.
std::string observedAgo(const types::Cluster& cluster, Time now);
// The volume state is one the cluster passes through on its way online.
bool csvTransitional(std::string_view state);
// Appends the alarms of one cluster.
void clusterAlarms(const types::Cluster& cluster, const Fleet& fleet,
                   const std::vector<store::Alarm>& stored, std::vector<store::Alarm>& out);

}  // namespace wendrel::watch
