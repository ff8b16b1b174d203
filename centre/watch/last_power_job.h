// Why a host went quiet: the power job that explains its silence.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/types/library.h"

namespace wendrel::store {
struct HostView;
}

namespace wendrel::watch {

// The host's newest succeeded "RebootHost" or "ShutdownHost" job, when it is
// recent enough to explain the silence: updated no more than 2 minutes (a
// reboot) or 15 minutes (a shutdown) before the host's last contact, or at
// any time after it. A host that never made contact takes that job whatever
// its age. jobs come newest updated first, as the store lists them; only the
// newest matching job decides, so a stale one hides every older job. Host
// names are compared lower-cased. Pure, so safe on any thread.
std::optional<types::Job> LastPowerJob(const std::vector<types::Job>& jobs,
                                       const store::HostView& view);

// LastPowerJob for many hosts over one job list, walking the list once: it
// keeps each host's first succeeded power job, which is the only one
// LastPowerJob ever weighs, and applies the same window to it on a look-up.
// Holds pointers into jobs, which must outlive it.
class PowerJobIndex {
 public:
  explicit PowerJobIndex(const std::vector<types::Job>& jobs);
  // The job LastPowerJob(jobs, view) would return; null when none.
  const types::Job* For(const store::HostView& view) const;

 private:
  std::unordered_map<std::string, const types::Job*> newest_;  // by lower-cased host
};

// Succeeded power jobs by lower-cased host name, each list in the order
// given (newest updated first). Fleet reads judge many hosts against one
// job list: grouped once, each host walks only its own few jobs.
using PowerJobsByHost = std::unordered_map<std::string, std::vector<types::Job>>;
PowerJobsByHost GroupPowerJobsByHost(std::vector<types::Job> jobs);

// LastPowerJob over the view's own group; the same answer as over the
// whole list.
std::optional<types::Job> LastPowerJob(const PowerJobsByHost& jobs, const store::HostView& view);

}  // namespace wendrel::watch
