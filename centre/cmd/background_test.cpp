#include "centre/cmd/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/periodic.h"

namespace wendrel::cmd {
namespace {

TEST(BackgroundTasks, StopCancelsAndJoinsEveryLoop) {
  std::atomic<int> ended = 0;
  std::atomic<int> passes = 0;
  {
    BackgroundTasks tasks(Context::Background());
    for (const char* name : {"host liveness watcher", "alarm engine", "metric sampler"}) {
      tasks.Start(name, [&](const Context& ctx) {
        RunEvery(ctx, std::chrono::hours(1), std::chrono::hours(1), "test", Logger(stderr),
                 [&](const Context&) { ++passes; });
        ++ended;
      });
    }
    EXPECT_EQ(tasks.names().size(), 3u);
    tasks.Stop();
    EXPECT_EQ(ended.load(), 3) << "Stop returns only after every loop has returned";
    tasks.Stop();  // a second stop is harmless
  }
  EXPECT_EQ(passes.load(), 0);
}

}  // namespace
}  // namespace wendrel::cmd
