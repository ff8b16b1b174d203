// Before an onboarding replaces a host's agent, the centre stops handing the
// host jobs and waits for the ones it is running: the bootstrap stops the
// agent, which would kill them.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/unicode.h"
#include "centre/rest/onboard.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// Polls the store for a host's running jobs until none is left, the deadline passes or the context
// ends. drainHost takes the quiesce hold first, then lists through runningJobsOn on each pass, and
// describeJobs puts the kinds it found into the messages. The hold goes to the caller only on
// success; the failing returns release it first, so a deferred update does not leave the host
// held.
std::string describeJobs(const std::vector<types::Job>& jobs) {
  std::string out;
  for (const auto& j : jobs) {
    if (!out.empty()) out += ", ";
    out += j.kind;
  }
  return out;
}

Result<std::vector<types::Job>> Server::runningJobsOn(const Context& ctx, const std::string& host,
                                                      const std::string& ownJob) {
  WASSIGN(std::vector<types::Job> running, store->ListJobsInState(ctx, "Running"));
  std::vector<types::Job> out;
  for (auto& j : running) {
    // Another onboarding's job is the centre's own work, never the agent's.
    if (j.state != "Running" || j.id == ownJob || j.kind == kOnboardJobKind) continue;
    // Host names match whatever their case, so a job filed under H9 holds up the drain of h9.
    if (!EqualFold(j.hostName, host)) continue;
    out.push_back(std::move(j));
  }
  // Oldest first, so messages name the kinds in creation order; jobs with equal times keep the
  // store's order.
  std::stable_sort(out.begin(), out.end(), [](const types::Job& a, const types::Job& b) {
    return a.createdAt < b.createdAt;
  });
  return out;
}

Result<quiesce::Release> Server::drainHost(
    const Context& ctx, const std::string& host, const std::string& ownJob,
    const std::function<void(const std::string&)>& progress) {
  // Held before the first listing: a job handed out between an empty listing and a later hold
  // would be killed.
  quiesce::Release release = quiesce::Begin(quiesce.get(), host, "agent update");
  std::function<Time()> clock = onboardTiming.clock;
  if (!clock) clock = [] { return Time::Now(); };
  const Time deadline = clock().Add(onboardTiming.drainDeadline);
  bool sawJobs = false;
  for (;;) {
    auto jobs = runningJobsOn(ctx, host, ownJob);
    if (!jobs) {
      release();
      return Fail(fmt::format("could not check for running jobs on {}: {}", host,
                              jobs.error().message()));
    }
    if (jobs->empty()) {
      if (sawJobs) progress("all jobs on " + host + " finished; updating the agent");
      return release;
    }
    if (!sawJobs) {
      progress(fmt::format("waiting for {} job(s) still running on {} ({}) — the update stops "
                           "the agent, which would kill them",
                           jobs->size(), host, describeJobs(*jobs)));
      sawJobs = true;
    }
    // Tested after the listing, so even a zero deadline gets one look and an idle host passes at
    // once.
    if (clock().After(deadline)) {
      release();
      return Fail(fmt::format(
          "{} still has {} job(s) running after {} ({}); the agent was left alone rather than "
          "interrupted — wait for them, or cancel them in the Tasks dock and update again",
          host, jobs->size(), FormatDuration(onboardTiming.drainDeadline), describeJobs(*jobs)));
    }
    if (ctx.WaitFor(onboardTiming.drainPoll)) {
      release();
      return Fail(ctx.Err().error().message());
    }
  }
}

}  // namespace wendrel::rest
