/*
 * Runs the sampler as typed tests over the stores the shared fixture supplies, on a clock the
 * tests set by hand. Records are written and series read back through store_, while the tick works
 * through st_, which counts calls and can be told to fail one. Set-up and checks therefore do not
 * disturb the counts or use up an injected failure. Hosts and VMs have to be stored before tick(),
 * which samples what is there at that moment.
 */
#include "centre/watch/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "centre/watch/watch_testing.h"

namespace wendrel::watch {
namespace {

using std::chrono::seconds;

template <class Factory>
class MetricSampler : public testing::WatchStoreTest<Factory> {
 protected:
  using testing::WatchStoreTest<Factory>::clock_;
  using testing::WatchStoreTest<Factory>::ctx_;
  using testing::WatchStoreTest<Factory>::store_;
  using testing::WatchStoreTest<Factory>::st_;
  using testing::WatchStoreTest<Factory>::log_;

  // A host reporting the metrics given, now or 80 s ago (offline).
  void host(const std::string& name, types::HostMetrics m, bool online = true) {
    const Time back = clock_.Now();
    // PutStatus is given no time, so the clock is what ages a report. It must be put back
    // afterwards, or later records and samples would be dated 80 s early.
    if (!online) clock_.Set(back.Add(-seconds(80)));
    types::HostStatus s;
    s.phase = "Ready";
    s.metrics = m;
    ASSERT_TRUE(store_->PutStatus(ctx_, name, s));
    clock_.Set(back);
  }
  void vm(const std::string& name, const std::string& power, int64_t cpu, uint64_t assigned,
          uint64_t demand) {
    types::VM v;
    v.meta.name = name;
    v.spec.processorCount = 2;
    ASSERT_TRUE(store_->PutVM(ctx_, v));
    types::VMStatus s;
    s.powerState = power;
    s.cpuUsagePercent = cpu;
    s.assignedMemoryBytes = assigned;
    s.memoryDemandBytes = demand;
    // Gives each VM record a picture, so there is something for the visit without screens to leave
    // out.
    s.screenPng = Bytes{std::string(64, 'x')};
    ASSERT_TRUE(store_->PutVMStatus(ctx_, name, s));
  }

  void tick() { sampleMetrics(ctx_, *st_, log_.logger()); }

  std::vector<store::MetricSample> samples(const std::string& type, const std::string& name) {
    auto got = store_->ListMetrics(ctx_, type, name, Time());
    EXPECT_TRUE(got.has_value());
    // A failed read has been reported by now; an empty series lets the caller finish its other
    // checks.
    return got.value_or(std::vector<store::MetricSample>{});
  }
  // (cpu, mem) of the one sample of the series, checking there is one.
  std::pair<int64_t, uint64_t> only(const std::string& type, const std::string& name) {
    auto s = samples(type, name);
    EXPECT_EQ(s.size(), 1u) << type << " " << name;
    // No test expects {-1, 0}, so a missing or doubled sample also fails the caller's comparison,
    // and s[0] is not read from an empty series.
    if (s.size() != 1) return {-1, 0};
    EXPECT_EQ(s[0].time, clock_.Now()) << "stamped by the store";
    return {s[0].cpuPercent, s[0].memUsedBytes};
  }

};

TYPED_TEST_SUITE(MetricSampler, testing::BothStores, testing::FactoryNames);

using Pair = std::pair<int64_t, uint64_t>;

TYPED_TEST(MetricSampler, SamplesOnlineHostsAndRunningVMs) {
  this->host("h1", {.cpuUsagePercent = 37, .memoryInUseBytes = 5'000'000'000});
  this->host("h2", {});
  this->host("h3", {.cpuUsagePercent = 90, .memoryInUseBytes = 1}, /*online=*/false);
  this->vm("busy", "Running", 12, 4'000'000'000, 3'000'000'000);
  this->vm("idle", "Running", 1, 2'000'000'000, 0);
  this->vm("off", "Off", 0, 2'000'000'000, 0);
  this->vm("paused", "Paused", 0, 2'000'000'000, 1'000);
  this->tick();

  EXPECT_EQ(this->only("host", "h1"), (Pair{37, 5'000'000'000}));
  EXPECT_EQ(this->only("host", "h2"), (Pair{0, 0}));
  EXPECT_TRUE(this->samples("host", "h3").empty());
  EXPECT_EQ(this->only("vm", "busy"), (Pair{12, 3'000'000'000}));
  EXPECT_EQ(this->only("vm", "idle"), (Pair{1, 2'000'000'000}));
  EXPECT_TRUE(this->samples("vm", "off").empty());
  EXPECT_TRUE(this->samples("vm", "paused").empty());
  // Four appends: h1, h2, busy and idle. The offline host and the two VMs that are not running
  // cost no call.
  EXPECT_EQ(this->st_->Calls("AppendMetric"), 4);
  // The sampler never asks for the screen pictures.
  EXPECT_EQ(this->st_->Calls("ListVMs"), 0);
  EXPECT_EQ(this->st_->Calls("VisitVMsWithoutScreens"), 1);

  // Each tick adds one sample per series.
  this->clock_.Advance(seconds(80));
  this->host("h1", {.cpuUsagePercent = 40});
  this->tick();
  auto h1 = this->samples("host", "h1");
  ASSERT_EQ(h1.size(), 2u);
  // The newer sample is at index 1, so the series is read oldest first.
  EXPECT_EQ(h1[1].cpuPercent, 40);
  EXPECT_EQ(this->samples("host", "h2").size(), 1u) << "h2 went offline after the first tick";
}

TYPED_TEST(MetricSampler, AFailedHostListSkipsTheVMsToo) {
  this->host("h1", {.cpuUsagePercent = 5});
  this->vm("v1", "Running", 3, 100, 50);
  this->st_->Fail("ListHosts");
  this->tick();
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"metrics: list hosts failed\"", "err="}), 1u);
  // No visit at all shows that the tick ended at the host list, not that v1's sample was lost on
  // the way.
  EXPECT_EQ(this->st_->Calls("VisitVMsWithoutScreens"), 0);
  EXPECT_TRUE(this->samples("vm", "v1").empty());
}

TYPED_TEST(MetricSampler, AFailedVMListKeepsTheHostSamples) {
  this->host("h1", {.cpuUsagePercent = 5});
  this->vm("v1", "Running", 3, 100, 50);
  this->st_->Fail("VisitVMsWithoutScreens");
  this->tick();
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"metrics: list vms failed\"", "err="}), 1u);
  // Host samples are appended before the VMs are visited, so the later failure cannot take them
  // back. The memory is 0 because the host reported none.
  EXPECT_EQ(this->only("host", "h1"), (Pair{5, 0}));
  EXPECT_TRUE(this->samples("vm", "v1").empty());
}

TYPED_TEST(MetricSampler, AFailedAppendMovesOnToTheNextObject) {
  this->host("h1", {.cpuUsagePercent = 1});
  this->host("h2", {.cpuUsagePercent = 2});
  this->vm("v1", "Running", 3, 100, 0);
  this->vm("v2", "Running", 4, 200, 0);
  // Appends are counted across both loops: 1 is h1, 2 is h2, 3 is v1 and 4 is v2. Failing 1 and 3
  // hits the first object of each loop and leaves a second one to prove that the loop went on.
  // This relies on the store listing h1 before h2 and v1 before v2.
  this->st_->FailOnCall("AppendMetric", 1);
  this->st_->FailOnCall("AppendMetric", 3);
  this->tick();
  EXPECT_TRUE(this->samples("host", "h1").empty());
  EXPECT_EQ(this->only("host", "h2"), (Pair{2, 0}));
  EXPECT_TRUE(this->samples("vm", "v1").empty());
  EXPECT_EQ(this->only("vm", "v2"), (Pair{4, 200}));
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"metrics: append host failed\"", "host=h1",
                              "err="}),
            1u)
      << this->log_.all();
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"metrics: append vm failed\"", "vm=v1", "err="}),
            1u);
}

TYPED_TEST(MetricSampler, TheLoopStopsWithItsContext) {
  // The 10 ms interval is passed explicitly because zero would mean the 60 s period, too slow for
  // a test.
  testing::RunTwoTicks(*this->st_, "ListHosts", [&](const Context& ctx) {
    Metrics(ctx, *this->st_, this->log_.logger(), std::chrono::milliseconds(10));
  });
}

}  // namespace
}  // namespace wendrel::watch
