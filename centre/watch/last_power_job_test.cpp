/*
 * Checks which power job is taken to explain a host's silence, through the three ways of asking: a
 * walk over the whole list, a walk over jobs grouped by host, and the index. One table of cases
 * feeds all three, so a change that makes them disagree fails here. The cases use instants
 * measured from one fixed last contact, which makes the window edges exact to the second. A second
 * test checks that the chosen job comes back with its other fields intact.
 */
#include "centre/watch/last_power_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "centre/store/store.h"

namespace wendrel::watch {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A fixed instant rather than the wall clock, so the edge cases give the same answer on each run.
const Time kContact = Time::FromUnix(1'800'000'000);

// State and kind are plain text so that a case can pass a near miss such as "succeeded" or
// "rebootHost", which must not match.
types::Job J(std::string id, std::string kind, std::string host, std::string state,
             Time updatedAt) {
  types::Job j;
  j.id = std::move(id);
  j.kind = std::move(kind);
  j.hostName = std::move(host);
  j.state = std::move(state);
  j.updatedAt = updatedAt;
  return j;
}

// Before(minutes(15)) is 1'799'999'100, exactly the shutdown cutoff, and a job at the cutoff still
// counts. One second earlier, 1'799'999'099, is below it and gives no job.
Time Before(Duration d) { return kContact.Add(-d); }

// Sets just the two fields the look-up reads; the rest keep their defaults.
store::HostView View(std::string name, Time lastContact) {
  store::HostView v;
  v.name = std::move(name);
  v.lastContact = lastContact;
  return v;
}

// The order of jobs inside a case matters: the first succeeded power job of the host decides, even
// when an older one further down would fit its own window.
TEST(LastPowerJob, Table) {
  struct Case {
    const char* what;
    std::vector<types::Job> jobs;  // newest updated first
    store::HostView view;
    std::string want;  // the deciding job's ID; empty: none
  } cases[] = {
      {"no jobs", {}, View("hv1", kContact), ""},
      {"shutdown 10 min before counts",
       {J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(10)))},
       View("hv1", kContact),
       "s"},
      {"shutdown exactly 15 min before counts",
       {J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(15)))},
       View("hv1", kContact),
       "s"},
      {"shutdown just over 15 min before does not",
       {J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(15) + seconds(1)))},
       View("hv1", kContact),
       ""},
      {"reboot 10 min before does not count and hides an older shutdown",
       {J("r", "RebootHost", "hv1", "Succeeded", Before(minutes(10))),
        J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(11)))},
       View("hv1", kContact),
       ""},
      {"a stale shutdown hides an older reboot",
       {J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(20))),
        J("r", "RebootHost", "hv1", "Succeeded", Before(minutes(21)))},
       View("hv1", kContact),
       ""},
      {"reboot exactly 2 min before counts",
       {J("r", "RebootHost", "hv1", "Succeeded", Before(minutes(2)))},
       View("hv1", kContact),
       "r"},
      {"reboot after the last contact counts",
       {J("r", "RebootHost", "hv1", "Succeeded", kContact.Add(minutes(30)))},
       View("hv1", kContact),
       "r"},
      {"a zero last contact takes the newest job of any age",
       {J("old", "RebootHost", "hv1", "Succeeded", Time::FromUnix(0)),
        J("older", "ShutdownHost", "hv1", "Succeeded", Time::FromUnix(-86400))},
       View("hv1", Time()),
       "old"},
      {"a zero last contact is tested as such, never shifted by the window",
       {J("bc", "ShutdownHost", "hv1", "Succeeded", Time().Add(-minutes(60)))},
       View("hv1", Time()),
       "bc"},
      {"a zero last contact takes even a job with a zero update time",
       {J("z", "ShutdownHost", "hv1", "Succeeded", Time())},
       View("hv1", Time()),
       "z"},
      {"skips jobs in other states, of other hosts and of other kinds",
       {J("f", "RebootHost", "hv1", "Failed", Before(seconds(1))),
        J("c", "ShutdownHost", "hv1", "Cancelled", Before(seconds(2))),
        J("p", "RebootHost", "hv1", "Pending", Before(seconds(3))),
        J("lower", "RebootHost", "hv1", "succeeded", Before(seconds(4))),
        J("other", "RebootHost", "hv2", "Succeeded", Before(seconds(5))),
        J("prefix", "RebootHost", "hv10", "Succeeded", Before(seconds(6))),
        J("kind", "RestartVM", "hv1", "Succeeded", Before(seconds(7))),
        J("kindcase", "rebootHost", "hv1", "Succeeded", Before(seconds(8))),
        J("stale", "RebootHost", "hv2", "Succeeded", Before(minutes(60))),
        J("win", "ShutdownHost", "hv1", "Succeeded", Before(minutes(5)))},
       View("hv1", kContact),
       "win"},
      {"skipped jobs do not decide, however stale",
       {J("f", "ShutdownHost", "hv1", "Failed", Before(minutes(90))),
        J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(1)))},
       View("hv1", kContact),
       "s"},
      {"host names compared lower-cased",
       {J("s", "ShutdownHost", "HV1", "Succeeded", Before(minutes(1)))},
       View("hv1", kContact),
       "s"},
      {"host names compared lower-cased, the other way",
       {J("s", "ShutdownHost", "hv1", "Succeeded", Before(minutes(1)))},
       View("Hv1", kContact),
       "s"},
      {"lower-casing is Unicode",
       {J("s", "RebootHost", "HÖST-Ä", "Succeeded", kContact)},
       View("höst-ä", kContact),
       "s"},
  };
  // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed EXPECT lets
  // them go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Over the whole list, over the jobs grouped by host, and through the
    // index alike.
    for (const auto& got :
         {LastPowerJob(c.jobs, c.view), LastPowerJob(GroupPowerJobsByHost(c.jobs), c.view)}) {
      if (c.want.empty()) {
        // The streamed text is evaluated only when the check fails, that is when got holds a job,
        // so an empty optional is not dereferenced.
        EXPECT_FALSE(got.has_value()) << "got " << got->id;
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->id, c.want);
      }
    }
    // The index is a temporary, gone after this statement. The pointer stays valid because it
    // points into c.jobs, not into the index.
    const types::Job* indexed = PowerJobIndex(c.jobs).For(c.view);
    if (c.want.empty()) {
      EXPECT_EQ(indexed, nullptr) << "index gave " << indexed->id;
    } else {
      ASSERT_NE(indexed, nullptr);
      EXPECT_EQ(indexed->id, c.want);
    }
  }
}

TEST(LastPowerJob, ReturnsTheWholeJob) {
  types::Job j = J("s", "ShutdownHost", "HV1", "Succeeded", Before(minutes(3)));
  j.createdBy = "alice";
  j.params = {{"force", "true"}};
  j.message = "done";
  // The list passed in is a temporary too; the result outlives it because LastPowerJob returns a
  // copy of the job.
  auto got = LastPowerJob({j}, View("hv1", kContact));
  ASSERT_TRUE(got.has_value());
  // Comparing the encoded forms covers params, message and creator at once, and shows that the
  // host keeps its spelling "HV1" although it was matched lower-cased.
  EXPECT_EQ(json::Encode(*got), json::Encode(j));
}

}  // namespace
}  // namespace wendrel::watch
