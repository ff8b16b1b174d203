#include "centre/watch/last_power_job.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "centre/store/store.h"

namespace wendrel::watch {
namespace {

constexpr std::string_view kRebootHost = "RebootHost";
constexpr std::string_view kShutdownHost = "ShutdownHost";

// How long before the host's last contact a power job may have finished and
// still explain the silence that followed.
constexpr Duration kShutdownWindow = std::chrono::minutes(15);
constexpr Duration kRebootWindow = std::chrono::minutes(2);

bool isPowerJob(const types::Job& job) {
  return job.state == types::JobState::Succeeded &&
         (job.kind == kRebootHost || job.kind == kShutdownHost);
}

// Whether the host's newest power job is recent enough to explain its
// silence. A host that never made contact has no instant to measure
// against; the zero time is tested, never shifted.
bool explainsSilence(const types::Job& job, const store::HostView& view) {
  if (view.lastContact.IsZero()) return true;
  const Duration window = job.kind == kShutdownHost ? kShutdownWindow : kRebootWindow;
  return !(job.updatedAt < view.lastContact.Add(-window));
}

}  // namespace

std::optional<types::Job> LastPowerJob(const std::vector<types::Job>& jobs,
                                       const store::HostView& view) {
  const std::string host = ToLower(view.name);
  for (const auto& job : jobs) {
    if (!isPowerJob(job) || ToLower(job.hostName) != host) continue;
    if (!explainsSilence(job, view)) return std::nullopt;
    return job;
  }
  return std::nullopt;
}

PowerJobIndex::PowerJobIndex(const std::vector<types::Job>& jobs) {
  for (const auto& job : jobs) {
    if (isPowerJob(job)) newest_.try_emplace(ToLower(job.hostName), &job);
  }
}

const types::Job* PowerJobIndex::For(const store::HostView& view) const {
  auto it = newest_.find(ToLower(view.name));
  if (it == newest_.end() || !explainsSilence(*it->second, view)) return nullptr;
  return it->second;
}

PowerJobsByHost GroupPowerJobsByHost(std::vector<types::Job> jobs) {
  PowerJobsByHost out;
  for (auto& job : jobs) {
    if (!isPowerJob(job)) continue;
    out[ToLower(job.hostName)].push_back(std::move(job));
  }
  return out;
}

std::optional<types::Job> LastPowerJob(const PowerJobsByHost& jobs, const store::HostView& view) {
  auto it = jobs.find(ToLower(view.name));
  if (it == jobs.end()) return std::nullopt;
  return LastPowerJob(it->second, view);
}

}  // namespace wendrel::watch
