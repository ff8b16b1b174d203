/*
 * Exercises contexts through their public interface: the actor's name, cancellation, deadlines and
 * the blocking wait. The tests derive small chains of contexts, end one link and check which
 * others end with it. Most use deadlines an hour away or an hour past, so the outcome does not
 * hang on how fast the machine runs.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace wendrel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Context, Actor) {
  const Context bg = Context::Background();
  EXPECT_EQ(bg.actor(), "");
  const Context alice = bg.WithActor("alice");
  EXPECT_EQ(alice.actor(), "alice");
  EXPECT_EQ(bg.actor(), "") << "the parent is unchanged";
  EXPECT_EQ(alice.WithActor("").actor(), "alice") << "an empty name keeps the outer actor";
  EXPECT_EQ(alice.WithActor("bob").actor(), "bob");
  auto [child, cancel] = alice.WithCancel();
  EXPECT_EQ(child.WithTimeout(hours(1)).actor(), "alice") << "derived contexts keep the actor";
}

TEST(Context, BackgroundNeverEnds) {
  const Context bg;
  EXPECT_FALSE(bg.Cancelled());
  // Err() converts to true while the context runs, the opposite sense of Cancelled().
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::Background().WithActor("op").WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  // This one has no canceller of its own: its node copies the pointer to child's signal, so
  // cancelChild ends it directly.
  const Context grandchild = child.WithActor("other").WithTimeout(hours(1));
  auto [sibling, cancelSibling] = parent.WithCancel();

  cancelChild.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());

  cancelParent.Cancel();
  cancelParent.Cancel();  // a second call changes nothing
  EXPECT_TRUE(parent.Cancelled());
  // The sibling has its own signal, reached through the list its parent keeps.
  EXPECT_TRUE(sibling.Cancelled());
  auto err = parent.Err();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "context canceled");
  EXPECT_TRUE(err.error().Is(ErrorKind::Cancelled));

  // A child made after the cancel starts ended.
  auto [late, cancelLate] = parent.WithCancel();
  EXPECT_TRUE(late.Cancelled());
}

TEST(Context, Deadline) {
  const Context past = Context::Background().WithDeadline(Context::Clock::now() - hours(1));
  EXPECT_TRUE(past.Cancelled());
  EXPECT_EQ(past.Err().error().message(), "context deadline exceeded");
  // The wait is cut to the earlier of d and the deadline, which here lies an hour back.
  EXPECT_TRUE(past.WaitFor(hours(1))) << "returns at once";

  // A later deadline does not extend an earlier one.
  EXPECT_TRUE(past.WithTimeout(hours(1)).Cancelled());
  EXPECT_FALSE(Context::Background().WithTimeout(hours(1)).Cancelled());

  // Cancellation is reported before the deadline.
  auto [c, cancel] = past.WithCancel();
  // c inherits the passed deadline, so it had ended before this call; only the reported reason
  // changes.
  cancel.Cancel();
  EXPECT_EQ(c.Err().error().message(), "context canceled");
}

TEST(Context, DeadlineIsTheEarliestOnTheChain) {
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  const auto soon = Context::Clock::now() + hours(1);
  const Context outer = Context::Background().WithDeadline(soon);
  EXPECT_EQ(outer.Deadline(), soon);
  EXPECT_EQ(outer.WithTimeout(hours(5)).Deadline(), soon) << "a later deadline does not extend";
  auto [child, cancel] = outer.WithActor("a").WithCancel();
  EXPECT_EQ(child.Deadline(), soon);
  // One millisecond after the clock reading that soon was built from. Only the stored value is
  // compared, so it does not matter if it has passed by then.
  const auto sooner = soon - hours(1) + milliseconds(1);
  EXPECT_EQ(child.WithDeadline(sooner).Deadline(), sooner);
}

TEST(Context, WaitForWakesOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Waiting on a derived context shows that it shares the signal of the one being cancelled.
  const Context child = ctx.WithActor("loop");
  // The lambda holds its own copy of the canceller, and copies act on the same signal. The short
  // sleep gives the main thread time to block first; if the cancel came earlier, WaitFor() would
  // still return true.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c.Cancel();
  });
  // Hangs (and the run times out) unless the cancel wakes the wait.
  EXPECT_TRUE(child.WaitFor(hours(24)));
  // A std::thread destroyed while still joinable terminates the program.
  canceller.join();
}

}  // namespace
}  // namespace wendrel
