/*
 * Moves one vSphere migration through its phases and does the bookkeeping of its copy passes.
 * decideMigration changes the record and names the next step but queues nothing: the caller
 * carries the step out and has to store the new job's ID in status.jobId, since an empty ID is
 * taken to mean that the phase's work is finished. The apply functions bring pass reports into the
 * same status. A finished pass has to be applied before the decision that follows it, because the
 * decision clears the job ID and reads the disks' change markers.
 */
#include "centre/controllers/migration.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"

namespace wendrel::controllers {

namespace P = types::MigrationPhase;

namespace {

constexpr int64_t kConvergedBytes = 256LL * 1024 * 1024;

constexpr std::string_view kCancelled =
    "stopped at your request. The source VM is untouched and still running where it was; "
    "anything copied here is discarded.";
constexpr std::string_view kPreparing =
    "turning on Changed Block Tracking, which is what lets later passes copy only what changed";
constexpr std::string_view kCopying = "copying the disks";
constexpr std::string_view kCopyingWarm =
    "copying the disks — the guest keeps running, reading from a snapshot";
constexpr std::string_view kNoMarkers =
    "the base copy finished, but the source reported no change-tracking markers, so there is "
    "nothing for a delta pass to copy \"since\" — every further pass would read the whole disk "
    "again. Change tracking takes effect at power-on: restart the source VM in VMware and "
    "migrate it again, or migrate it cold.";
constexpr std::string_view kReady =
    "the disks are copied and the source is still running. Release the cutover when the window "
    "suits: Wendrel will stop the guest, copy what has changed since this copy, and build the VM "
    "here";
constexpr std::string_view kCuttingOver = "shutting the source down and copying the last of it";
constexpr std::string_view kImporting = "building the VM here";

bool anyMarkers(const std::vector<types::MigrationDisk>& disks) {
  return std::any_of(disks.begin(), disks.end(), [](const auto& d) { return !d.changeId.empty(); });
}

void enter(types::MigrationStatus& s, std::string_view phase, std::string_view message) {
  s.phase = std::string(phase);
  s.message = std::string(message);
}


types::MigrationDisk progressDisk(const types::MigrationPassDisk& d) {
  types::MigrationDisk out;
  out.key = d.key;
  out.label = d.label;
  out.sourcePath = d.sourcePath;
  out.destPath = d.destPath;
  out.sizeBytes = d.sizeBytes;
  out.copiedBytes = d.copiedBytes;
  return out;
}

}  // namespace

// Cancelling is tested before the job, so it does not wait for one that is still running.
// Otherwise an unfinished job holds the phase, and one that ends without success fails the
// migration from whichever phase it was in. Done, Failed and Cancelled are each entered with a
// Cleanup step.
MigrationDecision decideMigration(types::Migration& m, bool ended, bool succeeded,
                                  std::string_view jobMsg, bool cutoverReleased,
                                  bool cancelRequested, Time now) {
  auto& s = m.status;
  if (types::MigrationTerminal(s.phase)) return {};
  if (cancelRequested) {
    // Whatever the recorded job is doing is not waited for; its ID stays.
    enter(s, P::Cancelled, kCancelled);
    s.finishedAt = now;
    return {MigrationStep::Cleanup, true};
  }
  bool changed = false;
  if (!s.jobId.empty()) {
    if (!ended) return {};
    // Clearing the ID keeps a finished job from being acted on twice. changed then stays true even
    // if ReadyToCutOver goes nowhere, so the cleared ID is still reported as a change.
    s.jobId.clear();
    if (!succeeded) {
      enter(s, P::Failed, whoFailed(m.spec.targetHost, jobMsg));
      s.finishedAt = now;
      return {MigrationStep::Cleanup, true};
    }
    changed = true;
  }

  const std::string_view phase = s.phase.empty() ? P::Pending : std::string_view(s.phase);
  if (phase == P::Pending) {
    s.startedAt = now;
    if (m.spec.warm && !s.cbtEnabledByWendrel) {
      enter(s, P::Preparing, kPreparing);
      return {MigrationStep::EnableCBT, true};
    }
    enter(s, P::BaseCopy, kCopying);
    return {MigrationStep::BasePass, true};
  }
  if (phase == P::Preparing) {
    s.cbtEnabledByWendrel = true;
    enter(s, P::BaseCopy, kCopyingWarm);
    return {MigrationStep::BasePass, true};
  }
  if (phase == P::BaseCopy) {
    if (!m.spec.warm) {
      enter(s, P::Importing, kImporting);
      return {MigrationStep::Import, true};
    }
    // One marker on any disk is enough to go on, and an empty disk list skips the test. Cold
    // migrations never get here; they go to Importing above, without waiting for a cutover.
    if (!s.disks.empty() && !anyMarkers(s.disks)) {
      enter(s, P::Failed, kNoMarkers);
      s.finishedAt = now;
      return {MigrationStep::Cleanup, true};
    }
    enter(s, P::ReadyToCutOver, kReady);
    return {MigrationStep::None, true};
  }
  if (phase == P::ReadyToCutOver) {
    if (!cutoverReleased) return {MigrationStep::None, changed};
    enter(s, P::CuttingOver, kCuttingOver);
    return {MigrationStep::FinalPass, true};
  }
  if (phase == P::CuttingOver) {
    enter(s, P::Importing, kImporting);
    return {MigrationStep::Import, true};
  }
  if (phase == P::Importing) {
    s.phase = std::string(P::Done);
    s.message = doneMessage(m);
    s.finishedAt = now;
    return {MigrationStep::Cleanup, true};
  }
  return {MigrationStep::None, changed};
}

std::string doneMessage(const types::Migration& m) {
  std::string out = "migrated to " + m.spec.targetHost;
  if (m.spec.warm) {
    out += " after " + std::to_string(m.status.passes);
    out += m.status.passes == 1 ? " sync pass" : " sync passes";
  }
  out += ". The source VM is powered off and still registered in VMware — nothing there was deleted.";
  return out;
}

// Prefixes the host unless the text already names it, ignoring case: for host hv1, "disk full"
// becomes "hv1: disk full" and "HV1 refused" stays as it is. Empty text stays empty.
std::string whoFailed(std::string_view host, std::string_view text) {
  const std::string_view h = TrimSpace(host);
  const std::string_view t = TrimSpace(text);
  if (!h.empty() && !t.empty() && ToLower(t).find(ToLower(h)) == std::string::npos) {
    return std::string(h) + ": " + std::string(t);
  }
  return std::string(t);
}

// Disks without a marker are left out, and with none left the result is an empty string, not "{}".
// Keys sort as text, so disk 10 comes before disk 9.
std::string markersJSON(const std::vector<types::MigrationDisk>& disks) {
  // Ordered by the key's text, as a map of text keys writes them.
  std::map<std::string, std::string> markers;
  for (const auto& d : disks) {
    if (!d.changeId.empty()) markers[std::to_string(d.key)] = d.changeId;
  }
  if (markers.empty()) return "";
  return json::Encode(markers);
}

// Matches disks by key and keeps those the report does not mention. copiedBytes adds up over the
// passes, so 40 GiB and then 2 GiB gives 42 GiB and can exceed sizeBytes, while the marker is
// replaced by the latest one, even an empty one.
void mergeDisks(std::vector<types::MigrationDisk>& disks,
                const std::vector<types::MigrationPassDisk>& reported) {
  for (const auto& r : reported) {
    auto it = std::find_if(disks.begin(), disks.end(), [&](const auto& d) { return d.key == r.key; });
    if (it == disks.end()) {
      types::MigrationDisk d = progressDisk(r);
      d.changeId = r.nextChangeId;
      disks.push_back(std::move(d));
      continue;
    }
    it->label = r.label;
    it->sourcePath = r.sourcePath;
    it->destPath = r.destPath;
    it->sizeBytes = r.sizeBytes;
    it->copiedBytes += r.copiedBytes;
    it->changeId = r.nextChangeId;
  }
}

// The previous values are read before they are overwritten. After a first pass there is nothing to
// compare with, so convergence is unknown. From the second on, 3 GiB after 40 GiB converges; 200
// MiB after 100 MiB does too, being within 256 MiB, but 5 GiB after 3 GiB does not.
void recordPass(types::MigrationStatus& s, int64_t copied, Time now) {
  const int64_t previousPasses = s.passes;
  const int64_t previousOutstanding = s.outstandingBytes;
  s.passes++;
  s.lastPassBytes = copied;
  s.outstandingBytes = copied;
  s.lastPassAt = now;
  if (previousPasses <= 0) {
    s.converging = false;
    s.convergingKnown = false;
    return;
  }
  s.convergingKnown = true;
  s.converging = copied < previousOutstanding || copied <= kConvergedBytes;
}

bool sameDiskProgress(const std::vector<types::MigrationDisk>& a,
                      const std::vector<types::MigrationDisk>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].key != b[i].key || a[i].sizeBytes != b[i].sizeBytes ||
        a[i].copiedBytes != b[i].copiedBytes) {
      return false;
    }
  }
  return true;
}

// The result points into reports and is valid only while that vector is left unchanged.
const types::MigrationPassResult* findPassReport(
    const std::vector<types::MigrationPassResult>& reports, std::string_view migration,
    std::string_view jobId, bool inProgress) {
  for (const auto& r : reports) {
    if (r.migration == migration && r.jobId == jobId && r.inProgress == inProgress) return &r;
  }
  return nullptr;
}

// Replaces status.copying and leaves status.disks alone, so the bytes of a running pass are not
// counted twice when its final report is merged.
bool applyLiveProgress(types::Migration& m, const std::vector<types::MigrationPassResult>& reports,
                       std::string_view jobId) {
  const auto* r = findPassReport(reports, m.meta.name, jobId, true);
  if (r == nullptr) return false;
  std::vector<types::MigrationDisk> live;
  live.reserve(r->disks.size());
  for (const auto& d : r->disks) live.push_back(progressDisk(d));
  if (sameDiskProgress(m.status.copying, live)) return false;
  m.status.copying = std::move(live);
  return true;
}

// Call it once for a finished report: a second call would add its bytes again and count another
// pass.
bool applyPassResult(types::Migration& m, const std::vector<types::MigrationPassResult>& reports,
                     std::string_view jobId, Time now) {
  const auto* r = findPassReport(reports, m.meta.name, jobId, false);
  if (r == nullptr) return false;
  auto& s = m.status;
  mergeDisks(s.disks, r->disks);
  if (r->fullRead) s.noChangeTracking = true;
  recordPass(s, r->copiedBytes, now);
  if (r->sourcePoweredOff && s.cutoverRequestedAt.IsZero()) s.cutoverRequestedAt = now;
  return true;
}

}  // namespace wendrel::controllers
