/*
 * Turns a snapshot of hosts, clusters, VMs, recent jobs and certificate days into the list of
 * alarms that hold at one moment. computeFiringAlarms builds a Fleet index, then appends host,
 * double-registration, iSCSI, cluster and VM alarms to one vector. What was raised earlier enters
 * only through the stored alarms passed in, which escalatingPair reads to tell a new condition
 * from one that has lasted. The time is passed in as well, so one run judges everything against
 * the same instant. Fleet keeps pointers into the host vector, which must therefore outlive it and
 * not be resized meanwhile.
 */
#include "centre/watch/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "base/json.h"
#include "base/unicode.h"

namespace wendrel::watch {
namespace {

using std::chrono::minutes;

// Limits how old a host's observation may be before the cross-host rules ignore it;
// kUnreportedAfter has the same length but times a VM's own last report.
constexpr Duration kFresh = minutes(5);
constexpr Duration kUnreportedAfter = minutes(5);
// How long the first alarm of a pair must have stood before escalatingPair moves on to the second.
constexpr Duration kEscalateAfter = minutes(2);
// Both are fractions of total memory and both are inclusive: exactly 0.90 already warns, and
// exactly 0.96 is already an error.
constexpr double kMemoryWarn = 0.90;
constexpr double kMemoryError = 0.96;
constexpr int64_t kCertWarnDays = 30;

// Searched for in a message that has been lower-cased first, so this text must stay in lower case
// or it would never match.
constexpr std::string_view kHidden = "is marked as hidden from login";

store::Alarm alarm(std::string_view rule, std::string_view severity, std::string_view type,
                   std::string_view object, std::string message) {
  // raisedAt is left at its default here; iscsiTargetMaskedByArray fills it in afterwards for an
  // alarm that continues an earlier one.
  store::Alarm a;
  a.rule = rule;
  a.severity = severity;
  a.objectType = type;
  a.objectName = object;
  a.message = std::move(message);
  return a;
}

store::Alarm hostAlarm(std::string_view rule, std::string_view severity,
                       const store::HostView& h, std::string message) {
  return alarm(rule, severity, "host", h.name, std::move(message));
}

// printf's fixed notation, whose rounding of exact halves (to even) the
// texts keep.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Sorted in byte order, each name once.
std::vector<std::string> sortedUnique(std::vector<std::string> names) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// An observation exactly five minutes old still counts. A host without a status, or with a zero
// observation time, is never fresh.
bool freshlyObserved(const store::HostView& h, Time now) {
  return h.hasStatus && !h.status.observedAt.IsZero() && now.Sub(h.status.observedAt) <= kFresh;
}

// Works as a ladder in which the first matching state decides: no status gives nothing,
// maintenance gives a single info alarm, online gives the health checks, and offline gives exactly
// one alarm chosen by the host's power job.
void hostRules(const store::HostView& h, const Fleet& fleet, std::string_view version,
               const CertDays& certDays, std::vector<store::Alarm>& out) {
  if (!h.hasStatus) return;
  // Tested before the online state, so a host in maintenance gets none of the alarms below, not
  // even memory or certificate ones. inMaintenance has also checked that maintenance is set, which
  // makes the dereference on the next line valid.
  if (inMaintenance(h)) {
    const std::string& reason = h.desired.spec.maintenance->reason;
    std::string msg = reason.empty() ? h.name + " is in maintenance"
                                     : h.name + " is in maintenance (" + reason + ")";
    out.push_back(hostAlarm("HostInMaintenance", "info", h,
                            msg + " — its availability alarms are stood down"));
    return;
  }
  if (h.online) {
    const auto& st = h.status;
    if (st.phase == "Degraded") {
      out.push_back(hostAlarm("HostDegraded", "warn", h,
                              h.name + " is degraded (some desired state is not honoured)"));
    }
    if (st.autonomous) {
      out.push_back(hostAlarm(
          "HostAutonomous", "warn", h,
          h.name + " is running autonomously on cached state (centre unreachable from the agent)"));
    }
    if (auto mem = memoryPressureAlarm(h)) out.push_back(std::move(*mem));
    // Compares for plain inequality, so a newer agent is reported as well as an older one. If
    // either version is unknown, nothing is said.
    if (!version.empty() && !st.agentVersion.empty() && st.agentVersion != version) {
      out.push_back(hostAlarm("AgentOutdated", "info", h,
                              h.name + " runs agent " + st.agentVersion + "; centre is " +
                                  std::string(version)));
    }
    // The days are already cut to whole ones by certDaysLeft, so 30 covers anything short of 31
    // full days. Negative counts are left out.
    if (auto it = certDays.find(h.name);
        it != certDays.end() && it->second >= 0 && it->second <= kCertWarnDays) {
      out.push_back(hostAlarm("CertExpiring", "warn", h,
                              h.name + " agent certificate expires in " +
                                  std::to_string(it->second) + " day(s) — renew it"));
    }
    return;
  }
  // A recent power job is what separates an expected absence from an unexplained one; without it
  // the host is simply offline.
  const types::Job* job = fleet.powerJob(h);
  if (job == nullptr) {
    out.push_back(hostAlarm("HostOffline", "warn", h, h.name + " has stopped reporting to the centre"));
    return;
  }
  const std::string ago = fmtMins(minutesSince(job->updatedAt, fleet.now()));
  // Checked before the grace period, because a shutdown has no deadline: it stays at info however
  // long ago it was, while a reboot turns into a warning once kRebootGrace has passed.
  if (job->kind == "ShutdownHost") {
    out.push_back(hostAlarm("HostPoweredOff", "info", h,
                            h.name + " was shut down from Wendrel " + ago +
                                " ago — it will not return until someone powers it on"));
  } else if (fleet.now().Sub(job->updatedAt) < kRebootGrace) {
    out.push_back(hostAlarm("HostRebooting", "info", h,
                            h.name + " is rebooting (started from Wendrel " + ago +
                                " ago) — its availability alarms are stood down until it returns"));
  } else {
    out.push_back(hostAlarm("HostOffline", "warn", h,
                            h.name + " has not come back from the reboot Wendrel started " + ago +
                                " ago"));
  }
}

// The ledger entry as far as the rules read it.
struct LedgerEntry {
  Time notAfter;
};
WENDREL_JSON(LedgerEntry, F("notAfter", &R::notAfter))

}  // namespace

// ---------------------------------------------------------------------------
// Shared predicates.

bool inMaintenance(const store::HostView& host) {
  // The order matters: the maintenance block is looked at only when a desired state exists and the
  // block is present.
  return host.hasDesired && host.desired.spec.maintenance && host.desired.spec.maintenance->enabled;
}

// Cuts to whole minutes rather than rounding, so 119 seconds gives 1.
int64_t minutesSince(Time then, Time now) {
  return std::chrono::duration_cast<minutes>(now.Sub(then)).count();
}

// ---------------------------------------------------------------------------
// The fleet index.

Fleet::Fleet(const std::vector<store::HostView>& hosts, const std::vector<types::Job>& jobs,
             Time now)
    : hosts_(&hosts), now_(now), jobs_(jobs) {
  // Keys are lower-cased here and again in find, which makes lookups ignore case. try_emplace
  // keeps the first entry, so if two hosts share a name in one index, the earlier in the vector
  // wins.
  for (const auto& h : hosts) {
    std::string key = ToLower(h.name);
    all_.try_emplace(key, &h);
    (h.online ? online_ : offline_).try_emplace(key, &h);
    if (inMaintenance(h)) maintenance_.try_emplace(key, &h);
    anyOnline_ = anyOnline_ || h.online;
  }
}

// Returns null for an unknown name; callers must test the result before using it.
const store::HostView* Fleet::find(const ByName& m, std::string_view name) {
  auto it = m.find(ToLower(name));
  return it == m.end() ? nullptr : it->second;
}

const store::HostView* Fleet::host(std::string_view name) const { return find(all_, name); }
const store::HostView* Fleet::onlineHost(std::string_view name) const {
  return find(online_, name);
}
const store::HostView* Fleet::offlineHost(std::string_view name) const {
  return find(offline_, name);
}
const store::HostView* Fleet::maintenanceHost(std::string_view name) const {
  return find(maintenance_, name);
}

// ---------------------------------------------------------------------------
// Host, VM and iSCSI rules.

std::optional<store::Alarm> memoryPressureAlarm(const store::HostView& host) {
  const uint64_t total = host.status.inventory.totalMemoryBytes;
  const uint64_t used = host.status.metrics.memoryInUseBytes;
  // Missing figures read as zero and mean no verdict. The used > total test also keeps the
  // unsigned subtraction below from wrapping round.
  if (total == 0 || used == 0 || used > total) return std::nullopt;
  const double ratio = static_cast<double>(used) / static_cast<double>(total);
  if (ratio < kMemoryWarn) return std::nullopt;
  // Divides by 2^30. With 64 GiB in total and 60 GiB used, the ratio is 0.9375, so the result is a
  // warning that says 4.0GB free and 94% in use.
  const double freeGB = static_cast<double>(total - used) / static_cast<double>(uint64_t{1} << 30);
  return hostAlarm("HostMemoryPressure", ratio >= kMemoryError ? "error" : "warn", host,
                   host.name + " has " + fixed(freeGB, 1) + "GB of memory free (" +
                       fixed(100 * ratio, 0) +
                       "% in use) — too little to start a VM or receive a live migration, and a "
                       "host this short of memory pages, which makes it miss cluster heartbeats "
                       "and get quarantined for leaving");
}

std::vector<store::Alarm> vmsRegisteredTwice(const std::vector<store::HostView>& hosts,
                                             const std::vector<VMFacts>& vms, Time now) {
  // Seeded with the known VMs, so a name that hosts observe but the VM list lacks is ignored.
  // Lower-cased keys let spellings that differ only in case meet in one entry.
  std::unordered_map<std::string, std::vector<std::string>> notes;
  for (const auto& vm : vms) notes.try_emplace(ToLower(vm.name));
  if (notes.empty()) return {};
  for (const auto& h : hosts) {
    // A stale observation could still list a VM that has since moved away, which would look like a
    // second registration.
    if (!freshlyObserved(h, now)) continue;
    for (const auto& ov : h.status.observedVMs) {
      // A replica is a second registration by design, not a leftover.
      if (ov.replication && !ov.replication->mode.empty()) continue;
      auto it = notes.find(ToLower(ov.name));
      if (it != notes.end()) it->second.push_back(h.name);
    }
  }
  std::vector<store::Alarm> out;
  for (const auto& vm : vms) {
    // Copied rather than moved out, since two VMs whose names differ only in case read the same
    // entry.
    std::vector<std::string> on = notes[ToLower(vm.name)];
    if (on.size() < 2) continue;
    // Keeps the message the same whatever order the hosts arrive in.
    std::sort(on.begin(), on.end());
    out.push_back(alarm(
        "VMRegisteredTwice", "error", "vm", vm.name,
        vm.name + " is registered on " + fmt::format("{}", fmt::join(on, " and ")) +
            " at once, over one set of files. A move or copy removes the original, so this is one "
            "that did not finish — whichever copy is started second will fail to open its disks. "
            "Check which one holds the current files, then remove the other."));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.objectName < b.objectName; });
  return out;
}

// Needs contrast between hosts: at least one fresh host whose iSCSI message says the target is
// hidden, and at least one that is not refused and has a connected session with more than one
// path. If every host is refused, or none is, there is no alarm.
std::optional<store::Alarm> iscsiTargetMaskedByArray(const std::vector<store::HostView>& hosts,
                                                     Time now,
                                                     const std::vector<store::Alarm>& stored) {
  std::vector<std::string> refused, able;
  std::string target;
  for (const auto& h : hosts) {
    if (!freshlyObserved(h, now) || !h.status.iscsi) continue;
    const auto& iscsi = *h.status.iscsi;
    const bool isRefused = ToLower(iscsi.message).find(kHidden) != std::string::npos;
    if (isRefused) refused.push_back(h.name);
    bool canLogIn = false;
    for (const auto& s : iscsi.sessions) {
      // The target's name may come from any session of a refused host, but from a host that is not
      // refused only when the session proves it can log in. The first name found is kept.
      const bool mayGive = isRefused || (s.connected && s.paths > 1);
      canLogIn = canLogIn || (!isRefused && mayGive);
      if (mayGive && target.empty()) target = s.targetIQN;
    }
    if (canLogIn) able.push_back(h.name);
  }
  if (refused.empty() || able.empty()) return std::nullopt;
  // The joined names become the alarm's object, which escalatingPair compares with stored alarms.
  // Sorting makes the same set of hosts give the same object on every run; a changed set gives a
  // new object and starts the wait again.
  refused = sortedUnique(std::move(refused));
  able = sortedUnique(std::move(able));
  const std::string object = fmt::format("{}", fmt::join(refused, ", "));
  const std::string others = fmt::format("{}", fmt::join(able, " and "));
  const PairStage stage =
      escalatingPair(stored, "ISCSITargetLoginRefused", "ISCSITargetMasked", object, now);
  if (!stage.escalated) {
    return alarm("ISCSITargetLoginRefused", "info", "cluster", object,
                 object + " cannot log in to " + target + " while " + others +
                     " can through the same portal. A node rebuilding its discovery portals "
                     "looks exactly like this for a minute or so, so nothing is concluded yet — "
                     "if it is still true shortly, Wendrel will say what to do about it.");
  }
  store::Alarm a = alarm(
      "ISCSITargetMasked", "warn", "cluster", object,
      fmt::format("{}", fmt::join(refused, " and ")) + " cannot log in to " + target + ", while " + others +
          " can through the same portal. Most often this is the node's own discovered-target "
          "list gone stale rather than anything on the array: run Rediscover on the storage tab, "
          "which clears the discovery portals and lets the next reconcile rebuild them from the "
          "spec without touching existing sessions. If it survives that, the target really is "
          "masked to specific initiators — add these nodes' initiator IQNs to it on the array, "
          "which Wendrel has no presence on. Each node's initiator IQN is on its storage tab.");
  // Carries over the time the trouble was first seen, so the escalated alarm does not look newly
  // raised and the next run can still measure from it.
  a.raisedAt = stage.raisedAt;
  return a;
}

// True only for a host that is known, offline and has a power job. computeFiringAlarms uses it to
// skip the VMs of such a host, whose absence hostRules already explains.
bool hostDownFromWendrel(std::string_view reportedBy, const Fleet& fleet) {
  if (TrimSpace(reportedBy).empty()) return false;
  const store::HostView* h = fleet.host(reportedBy);
  return h != nullptr && !h->online && fleet.powerJob(*h) != nullptr;
}

std::string vmUnenforcedMessage(const VMFacts& vm, const Fleet& fleet) {
  // Only an online host counts as a reporter. An empty, unknown or offline one leads to the plain
  // stale-snapshot text.
  const store::HostView* h = vm.reportedBy.empty() ? nullptr : fleet.onlineHost(vm.reportedBy);
  if (h == nullptr) {
    return vm.name +
           " is not being reported by any agent — its shown state is a stale snapshot and its "
           "desired state is not being enforced";
  }
  std::string msg = vm.name + " has not been reported for " +
                    roundish(fleet.now().Sub(vm.lastReportedAt)) + ", but its host " + h->name +
                    " is still online — so the VM is most likely running and unreported rather "
                    "than missing. A host reports its VMs at the end of a reconcile pass, so this "
                    "is that host's pass not completing";
  // Adds the message of the first failed ReconcilePass condition that has one, so the reader sees
  // why the pass is stuck; without one the sentence just ends.
  for (const auto& c : h->status.conditions) {
    if (c.type == "ReconcilePass" && !c.status && !c.message.empty()) {
      msg += ": " + c.message;
      break;
    }
  }
  msg += ". Until it completes, this VM's shown state is a stale snapshot and desired-state "
         "changes to it wait.";
  return msg;
}

// Finds when the condition began by looking in the stored alarms for either rule on exactly this
// object. Nothing stored, or less than two minutes passed, gives the default stage, and the caller
// raises the first alarm.
PairStage escalatingPair(const std::vector<store::Alarm>& stored, std::string_view firstRule,
                         std::string_view escalatedRule, std::string_view objectName, Time now) {
  Time first, escalated;
  for (const auto& a : stored) {
    if (a.objectName != objectName) continue;
    if (a.rule == firstRule && first.IsZero()) first = a.raisedAt;
    if (a.rule == escalatedRule && escalated.IsZero()) escalated = a.raisedAt;
  }
  // Falls back to the escalated alarm's time once the first alarm is no longer stored; without
  // that the pair would drop back to its first stage after escalating.
  const Time t = first.IsZero() ? escalated : first;
  if (t.IsZero() || now.Sub(t) < kEscalateAfter) return {};
  return {true, t};
}

// ---------------------------------------------------------------------------
// Text forms.

std::string fmtMins(int64_t n) {
  if (n <= 0) return "less than a minute";
  if (n < 60) return std::to_string(n) + (n == 1 ? " minute" : " minutes");
  const int64_t h = n / 60;
  return std::to_string(h) + (h == 1 ? " hour" : " hours");
}

Duration roundDuration(Duration d, Duration unit) {
  const int64_t m = unit.count();
  // Returns the value unchanged for a unit that is not positive, which also avoids a division by
  // zero below.
  if (m <= 0) return d;
  // Halves away from zero; a result past the range of a duration stays at
  // its end.
  const int64_t n = d.count();
  // The remainder takes the sign of n, hence the flip for negatives. With a unit of 60, 90 leaves
  // 30 and goes up to 120, -90 goes to -120, and -70 leaves 10 and goes to -60.
  int64_t r = n % m;
  int64_t out;
  if (n < 0) {
    r = -r;
    if (r + r < m) {
      out = n + r;
    } else {
      // The limit is compared before subtracting, because signed overflow is undefined and could
      // not be detected afterwards.
      out = n < INT64_MIN + (m - r) ? INT64_MIN : n - (m - r);
    }
  } else if (r + r < m) {
    out = n - r;
  } else {
    out = n > INT64_MAX - (m - r) ? INT64_MAX : n + (m - r);
  }
  return Duration(out);
}

// Below a minute it rounds to seconds, otherwise to minutes, so 150 seconds becomes three minutes.
std::string roundish(Duration d) {
  return FormatDuration(roundDuration(d, d < minutes(1) ? Duration(std::chrono::seconds(1)) : Duration(minutes(1))));
}

std::string fmtBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  // Steps are of 1024, so 1536 gives 1.5 KB. The loop stops at the last unit, and larger values
  // simply grow there: 5 * 2^50 bytes gives 5120.0 TB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fixed(v, 1) + " " + kUnits[unit];
}

// ---------------------------------------------------------------------------
// The ledger.

CertDays certDaysLeft(const Context& ctx, store::Store& st, Time now) {
  // A setting that is missing, empty or not decodable gives an empty map, so the certificate rule
  // stays silent and the other rules still run.
  CertDays out;
  auto text = st.GetSetting(ctx, "ca.agentCerts");
  if (!text || text->empty()) return out;
  std::map<std::string, LedgerEntry> ledger;
  if (!json::Decode(*text, ledger)) return out;
  for (const auto& [host, entry] : ledger) {
    // A zero time means no expiry is known; counted as a date it would yield a meaningless number
    // of days.
    if (entry.notAfter.IsZero()) continue;
    const double hours = std::chrono::duration<double, std::ratio<3600>>(entry.notAfter.Sub(now)).count();
    // The cast cuts towards zero: 47 hours left gives 1 day.
    out[host] = static_cast<int64_t>(hours / 24);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The whole set.

VMFacts vmFacts(const types::VM& vm, const types::VMStatus& status) {
  // The status is a separate argument, so a caller can pair a VM with a status other than the one
  // stored in it; the overload below passes the VM's own.
  return VMFacts{.name = vm.meta.name,
                 .generation = vm.meta.generation,
                 .observedGeneration = status.observedGeneration,
                 .phase = status.phase,
                 .reportedBy = status.reportedBy,
                 .lastReportedAt = status.lastReportedAt};
}

std::vector<VMFacts> vmFacts(const std::vector<types::VM>& vms) {
  std::vector<VMFacts> out;
  out.reserve(vms.size());
  for (const auto& vm : vms) out.push_back(vmFacts(vm, vm.status));
  return out;
}

std::vector<store::Alarm> computeFiringAlarms(const std::vector<store::HostView>& hosts,
                                              const std::vector<types::Cluster>& clusters,
                                              const std::vector<VMFacts>& vms,
                                              std::string_view version, const CertDays& certDays,
                                              Time now, const std::vector<types::Job>& recentJobs,
                                              const std::vector<store::Alarm>& storedAlarms) {
  // Built first because the host, cluster and VM rules all look hosts and power jobs up through
  // it.
  const Fleet fleet(hosts, recentJobs, now);
  std::vector<store::Alarm> out;
  for (const auto& h : hosts) hostRules(h, fleet, version, certDays, out);
  for (auto& a : vmsRegisteredTwice(hosts, vms, now)) out.push_back(std::move(a));
  if (auto a = iscsiTargetMaskedByArray(hosts, now, storedAlarms)) out.push_back(std::move(*a));
  for (const auto& c : clusters) clusterAlarms(c, fleet, storedAlarms, out);
  // With no host online, no VM can be reported, and each would raise its own alarm on top of the
  // host alarms. The alarms collected so far are still returned.
  if (!fleet.anyOnline()) return out;
  for (const auto& vm : vms) {
    if (vm.generation == 0) continue;
    // Nothing has been observed for this VM yet, neither a generation nor a phase, so there is no
    // enforcement to have lapsed.
    if (vm.observedGeneration <= 0 && vm.phase.empty()) continue;
    if (hostDownFromWendrel(vm.reportedBy, fleet)) continue;
    // A report exactly five minutes old is still recent enough. A VM with a phase or generation
    // but no report time is not excused here and gets the alarm.
    if (!vm.lastReportedAt.IsZero() && now.Sub(vm.lastReportedAt) <= kUnreportedAfter) continue;
    out.push_back(alarm("VMUnenforced", "warn", "vm", vm.name, vmUnenforcedMessage(vm, fleet)));
  }
  return out;
}

}  // namespace wendrel::watch
