#include "centre/quiesce/quiesce.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wendrel::quiesce {
namespace {

TEST(Quiesce, KeyLowersOnlyASCIILetters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"HOST1", "host1"},
      {"Hv-7_X.Lab", "hv-7_x.lab"},
      {"\xC3\x84rger", "\xC3\x84rger"},  // "Ärger": Ä stays
      {"\xC3\x84RGER", "\xC3\x84rger"},  // only the ASCII part lowers
      {"@[`{", "@[`{"},                  // neighbours of A-Z and a-z
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Key(c.in), c.want) << c.in;
}

TEST(Quiesce, LookupIgnoresASCIILetterCaseOnly) {
  struct Case {
    std::string marked, asked;
    bool found;
  };
  const Case cases[] = {
      {"HOST1", "host1", true},
      {"HOST1", "Host1", true},
      {"HOST1", "HOST1", true},
      {"host1", "HOST1", true},
      {"Host1", "hOST1", true},
      {"HOST1", "host2", false},
      {"HOST1", "host1 ", false},
      // Non-ASCII capitals match only in their own case.
      {"\xC3\x84-host", "\xC3\x84-HOST", true},   // Ä-host / Ä-HOST
      {"\xC3\x84-host", "\xC3\xA4-host", false},  // Ä-host / ä-host
      {"\xC3\xA4-host", "\xC3\x84-host", false},
  };
  for (const Case& c : cases) {
    Registry r;
    r.Begin(c.marked, "agent update");
    auto got = r.Quiesced(c.asked);
    EXPECT_EQ(got.has_value(), c.found) << c.marked << " asked as " << c.asked;
    if (c.found && got) {
      EXPECT_EQ(*got, "agent update");
    }
  }
}

TEST(Quiesce, SecondBeginReplacesTheReason) {
  Registry r;
  r.Begin("hv7", "agent update");
  r.Begin("HV7", "maintenance");
  EXPECT_EQ(r.Quiesced("hv7"), "maintenance");
}

TEST(Quiesce, FirstReleaseRemovesTheMarkWhoeverSetIt) {
  Registry r;
  Release first = r.Begin("hv7", "first");
  Release second = r.Begin("HV7", "second");
  first();
  EXPECT_FALSE(r.Quiesced("hv7").has_value());
  // The second holder's release finds nothing left and does no harm.
  second();
  EXPECT_FALSE(r.Quiesced("hv7").has_value());
}

TEST(Quiesce, OneReleaseRemovesAtMostOnce) {
  Registry r;
  Release release = r.Begin("hv7", "first");
  release();
  EXPECT_FALSE(r.Quiesced("hv7").has_value());

  r.Begin("hv7", "again");
  release();  // already used: the newer mark stays
  EXPECT_EQ(r.Quiesced("hv7"), "again");

  // Copies of a used release are used too.
  Release copy = release;
  copy();
  EXPECT_EQ(r.Quiesced("hv7"), "again");
}

TEST(Quiesce, ReleaseTouchesOnlyItsHost) {
  Registry r;
  Release a = r.Begin("hv1", "a");
  r.Begin("hv2", "b");
  a();
  EXPECT_FALSE(r.Quiesced("hv1").has_value());
  EXPECT_EQ(r.Quiesced("hv2"), "b");
}

TEST(Quiesce, EmptyNameOrAbsentRegistryMarksNothing) {
  Registry r;
  Release none = r.Begin("", "agent update");
  EXPECT_FALSE(r.Quiesced("").has_value());
  none();  // does nothing, and may be called again
  none();

  Release absent = Begin(nullptr, "hv7", "agent update");
  absent();
  EXPECT_FALSE(Quiesced(nullptr, "hv7").has_value());

  auto shared = New();
  Release release = Begin(shared.get(), "hv7", "agent update");
  EXPECT_EQ(Quiesced(shared.get(), "HV7"), "agent update");
  release();
  EXPECT_FALSE(Quiesced(shared.get(), "hv7").has_value());
}

TEST(Quiesce, ReleaseMayOutliveTheRegistry) {
  Release release;
  {
    Registry r;
    release = r.Begin("hv7", "agent update");
  }
  release();  // nothing left to remove; must not touch freed memory
}

TEST(Quiesce, ReleaseIsSafeFromManyThreads) {
  Registry r;
  for (int round = 0; round < 50; ++round) {
    Release release = r.Begin("hv7", "agent update");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&release] { release(); });
    threads.clear();
    EXPECT_FALSE(r.Quiesced("hv7").has_value());
    // Had more than one call gone through, this later mark could be gone.
    r.Begin("hv7", "later");
    release();
    EXPECT_EQ(r.Quiesced("hv7"), "later");
    r.Begin("hv7", "reset")();
  }
}

}  // namespace
}  // namespace wendrel::quiesce
