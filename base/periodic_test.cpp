#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Counts passes and lets a test wait until a number of them have run.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  void hit() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool waitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return n >= want; });
  }
  int count() {
    std::lock_guard lock(mu);
    return n;
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return Logger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
};

TEST(Periodic, NoPassAtStartAndCancelWakesTheWait) {
  // Periods far longer than the test: a pass at start, or a wait that
  // cancelling does not end, would show as a pass or a hang.
  struct Case {
    Duration period, fallback;
  } cases[] = {{hours(1), milliseconds(1)}, {Duration::zero(), hours(1)}, {-hours(1), hours(1)}};
  for (const auto& c : cases) {
    Lines log;
    Passes passes;
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread loop([&, ctx = ctx] {
      RunEvery(ctx, c.period, c.fallback, "test", log.logger(), [&](const Context&) { passes.hit(); });
    });
    cancel.Cancel();
    loop.join();  // returns only because cancelling woke the wait
    EXPECT_EQ(passes.count(), 0);
  }
}

TEST(Periodic, RunsEveryPeriodAndZeroTakesTheFallback) {
  struct Case {
    Duration period, fallback;
  } cases[] = {{milliseconds(1), hours(1)}, {Duration::zero(), milliseconds(1)}};
  for (const auto& c : cases) {
    Lines log;
    Passes passes;
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread loop([&, ctx = ctx] {
      RunEvery(ctx, c.period, c.fallback, "test", log.logger(), [&](const Context& passCtx) {
        EXPECT_FALSE(passCtx.Cancelled());
        passes.hit();
      });
    });
    EXPECT_TRUE(passes.waitFor(3));
    cancel.Cancel();
  }
}

TEST(Periodic, AThrowingPassIsLoggedAndTheLoopGoesOn) {
  Lines log;
  Passes passes;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread loop([&, ctx = ctx] {
    RunEvery(ctx, milliseconds(1), hours(1), "alarm engine", log.logger(), [&](const Context&) {
      passes.hit();
      if (passes.count() == 1) throw std::runtime_error("boom");
      if (passes.count() == 2) throw 42;
    });
  });
  ASSERT_TRUE(passes.waitFor(4));
  cancel.Cancel();
  loop.join();
  std::lock_guard lock(log.mu);
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("level=ERROR"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("loop=\"alarm engine\""), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("err=boom"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("level=ERROR"), std::string::npos) << log.lines[1];
}

TEST(Periodic, TickScheduleKeepsItsPlacesAndCollapsesMissedTicks) {
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  TickSchedule ticks(t0, milliseconds(100));
  struct Step {
    int passEndsAt;  // ms after start
    int nextDue;     // ms after start; -1: at once
  } steps[] = {
      {130, 200},   // a short pass: the next tick keeps its place
      {210, 300},   // started at 200, ended before 300
      {570, -1},    // ticks at 400 and 500 fell during the pass: one pass at once
      {580, 600},   // then the places again, not 580 + 100
      {700, -1},    // started at 600, ended exactly on the next tick: it waits
      {750, 800},
  };
  EXPECT_EQ(ticks.Due(), at(100));  // the first pass one period after start
  for (const auto& s : steps) {
    SCOPED_TRACE(s.passEndsAt);
    ticks.Take();
    ticks.Done(at(s.passEndsAt));
    if (s.nextDue < 0) {
      EXPECT_LE(ticks.Due(), at(s.passEndsAt));
    } else {
      EXPECT_EQ(ticks.Due(), at(s.nextDue));
    }
  }
}

}  // namespace
}  // namespace wendrel
