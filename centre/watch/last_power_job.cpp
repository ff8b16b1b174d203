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

}  // namespace

std::optional<types::Job> LastPowerJob(const std::vector<types::Job>& jobs,
                                       const store::HostView& view) {
  const std::string host = ToLower(view.name);
  for (const auto& job : jobs) {
    if (job.state != types::JobState::Succeeded) continue;
    if (job.kind != kRebootHost && job.kind != kShutdownHost) continue;
    if (ToLower(job.hostName) != host) continue;
    // A host that never made contact has no instant to measure against;
    // the zero time is tested, never shifted.
    if (!view.lastContact.IsZero()) {
      const Duration window = job.kind == kShutdownHost ? kShutdownWindow : kRebootWindow;
      if (job.updatedAt < view.lastContact.Add(-window)) return std::nullopt;
    }
    return job;
  }
  return std::nullopt;
}

PowerJobsByHost GroupPowerJobsByHost(std::vector<types::Job> jobs) {
  PowerJobsByHost out;
  for (auto& job : jobs) {
    if (job.state != types::JobState::Succeeded) continue;
    if (job.kind != kRebootHost && job.kind != kShutdownHost) continue;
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
