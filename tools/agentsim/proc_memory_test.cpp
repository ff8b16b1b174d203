/*
 * Checks the parsing against fixed status text, then reads and samples the test's own process,
 * where only bounds can be asserted because real figures vary between runs.
 */
#include "tools/agentsim/proc_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wendrel::agentsim {
namespace {

TEST(AgentsimProcMemory, ParsesTheResidentLines) {
  const std::string status =
      "Name:\twendrel-centre\nVmPeak:\t 9000 kB\nVmHWM:\t  524288 kB\nVmRSS:\t  262144 kB\n"
      "Threads:\t27\n";
  auto m = ParseProcStatus(status);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rssBytes, 262144 * 1024);
  EXPECT_EQ(m->hwmBytes, 524288 * 1024);

  // One fault per text: no VmHWM line, a value that is no number, a unit other than kB, and a
  // longer key that merely starts with VmRSS.
  for (const std::string bad : {"VmRSS:\t 12 kB\n", "VmHWM:\t1 kB\nVmRSS:\tmany kB\n",
                                "VmHWM:\t1 kB\nVmRSS:\t12 MB\n", "VmHWM:\t1 kB\nVmRSSx:\t1 kB\n"}) {
    EXPECT_FALSE(ParseProcStatus(bad)) << bad;
  }
}

TEST(AgentsimProcMemory, ReadsALiveProcessAndSamplesIt) {
  auto self = ReadProcMemory(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->rssBytes, 0);
  EXPECT_GE(self->hwmBytes, self->rssBytes);
  EXPECT_FALSE(ReadProcMemory(999999999));

  MemorySampler sampler(getpid());
  // Touch memory while it samples.
  std::vector<char> block(8 << 20, 'x');
  sampler.Stop();
  ASSERT_TRUE(sampler.Last());
  // Half the earlier reading leaves room for resident pages to be dropped in between.
  EXPECT_GE(sampler.MaxRSSBytes(), self->rssBytes / 2);
  EXPECT_EQ(block.back(), 'x');
}

}  // namespace
}  // namespace wendrel::agentsim
