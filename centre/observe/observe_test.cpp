/*
 * Drives the observer through its public calls with three kinds of clock: a scripted one for exact
 * instants, a counting one to show when no reading happens, and the system clock. The last test
 * overlaps writers and readers on shared hosts.
 */
#include "centre/observe/observe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wendrel::observe {
namespace {

// A clock that hands out the instants it was given, one per reading, each in
// a zone east of UTC so that the conversion to UTC shows.
struct ScriptedClock {
  std::vector<Time> instants;
  size_t next = 0;
  // at() throws once the script runs out, so an unplanned extra reading fails the test instead of
  // passing unnoticed.
  Time operator()() { return instants.at(next++); }
};

TEST(ChannelObserver, RecordsAndReplacesTheWholeEntry) {
  // std::function copies its target, so the lambda holds a shared pointer: whichever copy runs,
  // the same position advances.
  auto clock = std::make_shared<ScriptedClock>();
  clock->instants = {Time::FromUnix(1'700'000'000, 5, 3600),
                     Time::FromUnix(1'700'000'060, 0, 7200)};
  ChannelObserver o([clock] { return (*clock)(); });

  o.Record("hv7", true);
  auto first = o.Get("hv7");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Secure);
  // The 3600-second offset changes the zone and not the instant, so the stored value equals the
  // same Unix second and nanoseconds without an offset.
  EXPECT_EQ(first->LastSeen, Time::FromUnix(1'700'000'000, 5));
  EXPECT_EQ(first->LastSeen.OffsetSeconds(), 0);

  // A plain call afterwards replaces both members.
  o.Record("hv7", false);
  auto second = o.Get("hv7");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->Secure);
  EXPECT_EQ(second->LastSeen, Time::FromUnix(1'700'000'060));
  EXPECT_EQ(second->LastSeen.OffsetSeconds(), 0);
}

TEST(ChannelObserver, SystemClockGivesNowInUTC) {
  ChannelObserver o;
  // The two readings bracket the one Record takes, so the stored instant can be checked without
  // knowing it.
  Time before = Time::Now();
  o.Record("hv7", true);
  Time after = Time::Now();
  auto got = o.Get("hv7");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->LastSeen.Before(before));
  EXPECT_FALSE(got->LastSeen.After(after));
  EXPECT_EQ(got->LastSeen.OffsetSeconds(), 0);
}

TEST(ChannelObserver, KeyIsTheExactName) {
  ChannelObserver o;
  o.Record("Host01", true);
  EXPECT_TRUE(o.Get("Host01").has_value());
  EXPECT_FALSE(o.Get("host01").has_value());
  EXPECT_FALSE(o.Get("HOST01").has_value());
  EXPECT_FALSE(o.Get("Host01 ").has_value());
  EXPECT_FALSE(o.Get("").has_value());
}

TEST(ChannelObserver, EmptyNameIsIgnored) {
  int readings = 0;
  ChannelObserver o([&] {
    ++readings;
    return Time::FromUnix(1);
  });
  o.Record("", true);
  EXPECT_FALSE(o.Get("").has_value());
  // Zero readings show that an empty name returns before the clock is consulted.
  EXPECT_EQ(readings, 0);
}

TEST(ChannelObserver, AbsentObserverRecordsAndFindsNothing) {
  Record(nullptr, "hv7", true);  // must not crash
  EXPECT_FALSE(Get(nullptr, "hv7").has_value());

  auto o = New();
  Record(o.get(), "hv7", true);
  auto got = Get(o.get(), "hv7");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Secure);
}

TEST(ChannelObserver, ConcurrentRecordsAndReads) {
  ChannelObserver o;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&o, t] {
      for (int i = 0; i < 500; ++i) {
        std::string host = "hv" + std::to_string(i % 16);
        // With 500 rounds, i % 16 takes all values 0 to 15 in every thread. For the same i,
        // threads with even and odd t write opposite flags, so entries are replaced under
        // contention.
        o.Record(host, (i + t) % 2 == 0);
        (void)o.Get(host);
      }
    });
  }
  // Destroying a jthread joins it, so all records are finished before the final lookups.
  threads.clear();
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(o.Get("hv" + std::to_string(i)).has_value()) << i;
}

}  // namespace
}  // namespace wendrel::observe
