// The bench's arithmetic and its printed lines.
#include "tools/agentsim/bench_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace wendrel::agentsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both ends are included, so range(1, 100) has 100 values and each value equals its rank, which
// lets the cases below be read as ranks.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v(static_cast<size_t>(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(AgentsimBenchReport, PercentilesAreExactNearestRank) {
  struct Case {
    std::vector<int64_t> samples;
    double p;
    std::optional<int64_t> want;
  };
  // The expected values do not depend on the order, so it does not matter that std::shuffle may
  // order the values differently in another standard library.
  std::vector<int64_t> shuffled = range(1, 1000);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // Worked ranks: for {3, 1, 2} at p50, 1.5 rounds up to rank 2, which is 2 once sorted. Four
  // samples at p50 give exactly rank 2, the lower middle one, with no averaging. At p99, 10
  // samples give 9.9 and so rank 10, and 1001 samples give 990.99 and so rank 991.
  const std::vector<Case> cases = {
      {{}, 50, std::nullopt},  {{42}, 50, 42},
      {{42}, 99, 42},          {{3, 1, 2}, 50, 2},
      {{1, 2, 3, 4}, 50, 2},   {range(1, 100), 50, 50},
      {range(1, 100), 99, 99}, {range(1, 100), 100, 100},
      {range(1, 10), 99, 10},  {shuffled, 50, 500},
      {shuffled, 99, 990},     {range(1, 1001), 99, 991},
  };
  // Each case is copied because Percentile sorts its argument and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples.size() << " samples, p" << c.p);
    EXPECT_EQ(Percentile(c.samples, c.p), c.want);
  }
}

TEST(AgentsimBenchReport, RecordAndMergeCountCallsAndErrors) {
  RpcFigures a, b;
  a.Record(10, "", "");
  a.Record(20, "UNAVAILABLE", "connection refused");
  a.Record(30, "UNAVAILABLE", "later");
  b.Record(40, "UNAVAILABLE", "from b");
  b.Record(50, "INTERNAL", "status store failed");
  a.Merge(std::move(b));
  EXPECT_EQ(a.calls, 5);
  EXPECT_EQ(a.errors, 4);
  EXPECT_EQ(a.latencyNs.size(), 5u);
  // Two from a and one from b; the message stays the one a recorded first.
  EXPECT_EQ(a.errorsByCode["UNAVAILABLE"].count, 3);
  EXPECT_EQ(a.errorsByCode["UNAVAILABLE"].first, "connection refused");
  EXPECT_EQ(a.errorsByCode["INTERNAL"].count, 1);
  EXPECT_EQ(a.errorsByCode["INTERNAL"].first, "status store failed");

  // A collector that saw a code first hands its first message over.
  RpcFigures empty;
  RpcFigures c;
  c.Record(1, "INTERNAL", "only");
  empty.Merge(std::move(c));
  EXPECT_EQ(empty.errorsByCode["INTERNAL"].first, "only");
}

// Fills figures so that every call has n samples of a ms each.
RunFigures runOf(int n, double msEach, double warmup = 2, double measured = 8) {
  RunFigures r;
  r.measuredSeconds = measured;
  r.warmupSeconds = warmup;
  for (int i = 0; i < kRpcCount; ++i) {
    // The samples are nanoseconds, so 1.5 ms is recorded as 1500000.
    for (int k = 0; k < n; ++k) r.rpcs[i].Record(static_cast<int64_t>(msEach * 1e6), "", "");
  }
  // Three of the four calls count as measured; registrations belong to the warm-up and are left
  // out.
  r.offeredCalls = 3 * n;
  r.succeededCalls = 3 * n;
  // Equal to the window, so the run counts as having kept up and both rates of the total line come
  // out the same.
  r.servedSeconds = measured;
  return r;
}

const BenchHeader kHeader{.hosts = 16,
                          .clusters = 2,
                          .vmsPerHost = 4,
                          .periodSeconds = 2,
                          .durationSeconds = 8,
                          .screenBytes = 16384};

// Registrations are divided by the 2 s warm-up (16 / 2 = 8.0) and the other calls by the 8 s
// window (16 / 8 = 2.0, 65 / 8 = 8.1). The median of the 65 reports is rank 33, or 3.30 ms, and
// their p99 is rank 65, the failed call of 50 ms, which is 100 times the baseline's 0.5 ms. The
// offered rate is 100 / 8 = 12.5.
TEST(AgentsimBenchReport, LinesWithBaseline) {
  RunFigures centre = runOf(16, 1.5);
  RunFigures base = runOf(16, 0.5);
  // Drops the 16 samples from runOf, so that only the 65 recorded below count.
  centre[Rpc::ReportStatus] = RpcFigures{};
  // 0.1 ms to 6.4 ms, and one failure of 50 ms: failed calls are samples
  // too, and with 65 of them the 99th percentile is the largest.
  for (int k = 0; k < 64; ++k) centre[Rpc::ReportStatus].Record((k + 1) * 100000, "", "");
  centre[Rpc::ReportStatus].Record(50000000, "RESOURCE_EXHAUSTED", "message \"too\" large");
  centre.offeredCalls = 100;
  centre.succeededCalls = 96;
  centre.servedSeconds = 10;  // fell behind: the last call ended 2 s late

  std::ostringstream out;
  WriteReport(out, kHeader, centre, &base);
  EXPECT_EQ(out.str(),
            "bench hosts=16 clusters=2 vms_per_host=4 period_s=2 duration_s=8 screen_bytes=16384 "
            "seed=none transport=plain\n"
            "rpc=RegisterHost calls=16 errors=0 rate=8.0 p50_ms=1.50 p99_ms=1.50 "
            "base_p50_ms=0.50 base_p99_ms=0.50 p99_ratio=3.0\n"
            "rpc=PullDesiredState calls=16 errors=0 rate=2.0 p50_ms=1.50 p99_ms=1.50 "
            "base_p50_ms=0.50 base_p99_ms=0.50 p99_ratio=3.0\n"
            "rpc=ReportStatus calls=65 errors=1 rate=8.1 p50_ms=3.30 p99_ms=50.00 "
            "base_p50_ms=0.50 base_p99_ms=0.50 p99_ratio=100.0\n"
            "rpc=ReportJobResult calls=16 errors=0 rate=2.0 p50_ms=1.50 p99_ms=1.50 "
            "base_p50_ms=0.50 base_p99_ms=0.50 p99_ratio=3.0\n"
            "error rpc=ReportStatus code=RESOURCE_EXHAUSTED count=1 first=\"message \\\"too\\\" "
            "large\"\n"
            "note: rpc=RegisterHost has fewer than 1000 samples; p99 is rough\n"
            "note: rpc=PullDesiredState has fewer than 1000 samples; p99 is rough\n"
            "note: rpc=ReportStatus has fewer than 1000 samples; p99 is rough\n"
            "note: rpc=ReportJobResult has fewer than 1000 samples; p99 is rough\n"
            "total calls=113 errors=1 offered_rate=12.5 achieved_rate=9.6 worst_p99_ratio=100.0 "
            "worst_rpc=ReportStatus\n");
}

TEST(AgentsimBenchReport, LinesWithoutBaseline) {
  // The header still says 8 s while the figures say 120 s: the header is printed as given, and the
  // rates come from the figures, here 1000 / 30 = 33.3, 1000 / 120 = 8.3 and 3000 / 120 = 25.0.
  RunFigures centre = runOf(1000, 2.25, 30, 120);
  BenchHeader h = kHeader;
  h.seededDB = true;
  h.mtls = true;
  h.periodSeconds = 0.5;
  std::ostringstream out;
  WriteReport(out, h, centre, nullptr);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("period_s=0.5 duration_s=8 screen_bytes=16384 seed=db "
                              "transport=mtls\n"));
  EXPECT_THAT(text, HasSubstr("rpc=RegisterHost calls=1000 errors=0 rate=33.3 p50_ms=2.25 "
                              "p99_ms=2.25\n"));
  EXPECT_THAT(text, HasSubstr("rpc=ReportJobResult calls=1000 errors=0 rate=8.3 p50_ms=2.25 "
                              "p99_ms=2.25\n"));
  EXPECT_THAT(text, HasSubstr("total calls=4000 errors=0 offered_rate=25.0 achieved_rate=25.0\n"));
  // Base and ratio fields need a baseline; 1000 samples are enough.
  EXPECT_THAT(text, Not(HasSubstr("base_")));
  EXPECT_THAT(text, Not(HasSubstr("p99_ratio")));
  EXPECT_THAT(text, Not(HasSubstr("worst_")));
  EXPECT_THAT(text, Not(HasSubstr("note:")));
  // The newline ties the match to the start of a line, where an error line has its key.
  EXPECT_THAT(text, Not(HasSubstr("\nerror ")));
}

// With no calls the rate is still a number, 0.0, because the window is 8 s long; only the
// percentiles and what is derived from them become n/a. As no call gets a ratio, the total line
// has no worst call to name.
TEST(AgentsimBenchReport, CallsWithoutSamplesPrintNotANumber) {
  RunFigures centre = runOf(0, 0);
  RunFigures base = runOf(3, 1);
  std::ostringstream out;
  WriteReport(out, kHeader, centre, &base);
  EXPECT_THAT(out.str(), HasSubstr("rpc=PullDesiredState calls=0 errors=0 rate=0.0 p50_ms=n/a "
                                   "p99_ms=n/a base_p50_ms=1.00 base_p99_ms=1.00 p99_ratio=n/a\n"));
  EXPECT_THAT(out.str(), HasSubstr("worst_p99_ratio=n/a worst_rpc=n/a\n"));
}

TEST(AgentsimBenchReport, BaselineFailuresArePrintedApart) {
  RunFigures centre = runOf(2, 1);
  RunFigures base = runOf(2, 1);
  // A third sample of 1 ns in the baseline only; the centre's figures must not change because of
  // it.
  base[Rpc::PullDesiredState].Record(1, "UNAVAILABLE", "gone");
  std::ostringstream out;
  WriteReport(out, kHeader, centre, &base);
  EXPECT_THAT(out.str(), HasSubstr("baseline_error rpc=PullDesiredState code=UNAVAILABLE count=1 "
                                   "first=\"gone\"\n"));
  // Two samples for each of the four calls of the centre; the failed baseline call adds neither a
  // call nor an error here.
  EXPECT_THAT(out.str(), HasSubstr("total calls=8 errors=0 "));
  EXPECT_EQ(base.Errors(), 1);
  EXPECT_EQ(centre.Errors(), 0);
}

}  // namespace
}  // namespace wendrel::agentsim
