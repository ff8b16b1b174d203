/*
 * Answers questions about update runs, runbook runs, health checks and test settings from the
 * record passed in alone. Nothing is changed or remembered, so calls can come in any order. Time
 * settings of zero or less fall back to a default, and positive ones share one saturating
 * conversion.
 */
#include "api/types/runbooks.h"

#include <chrono>
#include <limits>

namespace wendrel::types {
namespace {

constexpr Duration kDefaultBudget = std::chrono::minutes(20);
constexpr Duration kDefaultProbeInterval = std::chrono::seconds(15);

// seconds as a Duration, saturating at the largest one instead of
// overflowing; only called with a positive count.
Duration saturatingSeconds(int64_t seconds) {
  // The largest count of whole seconds that still fits. With 64-bit nanosecond ticks, for example,
  // it would be 9223372036, and the conversion below would overflow beyond that.
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<Duration::rep>::max() /
      std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

// Not simply the opposite of Terminal: a state that neither function lists makes both return
// false.
bool Active(const ClusterUpdateRun& r) {
  return r.state == ClusterUpdateRunState::Pending || r.state == ClusterUpdateRunState::Running;
}

bool Terminal(const ClusterUpdateRun& r) {
  return r.state == ClusterUpdateRunState::Succeeded || r.state == ClusterUpdateRunState::Failed ||
         r.state == ClusterUpdateRunState::Cancelled;
}

// Finds the first node that is not finished, so states Done, Skipped, Pending give {2, true}. When
// the flag is false the index is only a filler and must not be used.
std::pair<size_t, bool> CurrentNode(const ClusterUpdateRun& r) {
  for (size_t i = 0; i < r.nodes.size(); ++i) {
    const std::string& s = r.nodes[i].state;
    if (s != ClusterUpdateNodeState::Done && s != ClusterUpdateNodeState::Failed &&
        s != ClusterUpdateNodeState::Skipped)
      return {i, true};
  }
  return {0, false};
}

// A run that is tearing down still counts as active.
bool Active(const RunbookRun& r) {
  return r.state == RunbookRunState::Pending || r.state == RunbookRunState::Running ||
         r.state == RunbookRunState::TearingDown;
}

bool Terminal(const RunbookRun& r) {
  return r.state == RunbookRunState::Succeeded || r.state == RunbookRunState::Failed ||
         r.state == RunbookRunState::Cancelled;
}

// Works like CurrentNode, but only Done and Failed count as finished for a group.
std::pair<size_t, bool> CurrentGroup(const RunbookRun& r) {
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const std::string& s = r.groups[i].state;
    if (s != RunbookGroupState::Done && s != RunbookGroupState::Failed) return {i, true};
  }
  return {0, false};
}

Duration Budget(const RunbookGroupRun& g) {
  if (g.timeoutSeconds <= 0) return kDefaultBudget;
  return saturatingSeconds(g.timeoutSeconds);
}

bool Done(const RunbookMemberRun& m) {
  return m.state == RunbookMemberState::Done || m.state == RunbookMemberState::Failed;
}

bool Needed(const HealthCheckConfig& c) { return !c.kind.empty(); }

Duration ProbeInterval(const HealthCheckConfig& c) {
  if (c.intervalSeconds <= 0) return kDefaultProbeInterval;
  return saturatingSeconds(c.intervalSeconds);
}

// Zero, negative and 1 all mean one success; 3 stays 3.
int64_t RequiredSuccesses(const HealthCheckConfig& c) {
  return c.consecutiveSuccesses < 2 ? 1 : c.consecutiveSuccesses;
}

// The text is empty on success and otherwise gives the reason.
std::pair<bool, std::string> Valid(const HealthCheckConfig& c) {
  if (c.kind == HealthCheckKind::None || c.kind == HealthCheckKind::ICMP ||
      c.kind == HealthCheckKind::Heartbeat)
    return {true, ""};
  if (c.kind == HealthCheckKind::TCP) {
    if (c.port >= 1 && c.port <= 65535) return {true, ""};
    return {false, "a TCP gate needs a port"};
  }
  if (c.kind == HealthCheckKind::Script) {
    if (!c.scriptPath.empty()) return {true, ""};
    return {false, "a script gate needs the path of a script on the host"};
  }
  return {false, "unknown health check " + c.kind};
}

// Any kind other than Internal, even an unknown one, gives "Private", in line with Reachable
// returning false for it.
std::string_view SwitchType(const TestIsolationSpec& t) {
  return t.kind == TestIsolationKind::Internal ? "Internal" : "Private";
}

bool Reachable(const TestIsolationSpec& t) { return t.kind == TestIsolationKind::Internal; }

std::string TestVMName(std::string_view vmName) {
  std::string out(vmName);
  out += " - Test";
  return out;
}

bool ValidRunbookMode(std::string_view mode) {
  return mode == RunbookMode::Test || mode == RunbookMode::Planned ||
         mode == RunbookMode::Unplanned;
}

}  // namespace wendrel::types
