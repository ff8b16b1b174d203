// PostgresLibrary: events, alarms and metrics (see library_test.cpp).
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using namespace std::chrono_literals;
using pgtest::Must;

const Time kT0 = Time::FromUnix(1709251200);  // 2024-03-01T00:00:00Z

// Covers the default limit, the order by time, and the ID as tie-breaker.
TEST(PostgresLibrary, EventListDefaultsTo500NewestTimeFirst) {
  WENDREL_KEYED_STORE(f);
  // Appended out of time order: the list follows the times.
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i) {
    // 7 and 600 share no factor, so the products modulo 600 repeat only after 600 steps. For
    // example, i = 85 gives 595 and i = 86 gives 2.
    const int minute = (i * 7) % kEvents;  // every minute once, scrambled
    Must(f.store->AppendEvent(f.ctx, Event{.time = kT0.Add(minute * 1min), .severity = "info",
                                           .kind = "HostPhaseChange",
                                           .message = std::to_string(minute)}));
  }
  for (int limit : {0, -1}) {
    SCOPED_TRACE(limit);
    const auto events = Must(f.store->ListEvents(f.ctx, limit));
    ASSERT_EQ(events.size(), 500u);
    EXPECT_EQ(events.front().time, kT0.Add((kEvents - 1) * 1min));
    // The newest event is minute 599, so the last of 500 is minute 100; minutes 0 to 99 are cut
    // off.
    EXPECT_EQ(events.back().time, kT0.Add((kEvents - 500) * 1min));
    for (size_t i = 1; i < events.size(); ++i) ASSERT_LT(events[i].time, events[i - 1].time) << i;
  }
  // A limit above the row count returns all 600, so 500 is a default and not a cap.
  EXPECT_EQ(Must(f.store->ListEvents(f.ctx, 700)).size(), 600u);
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM events"), "600");  // never pruned

  // Equal times: the greater ID first.
  const Time late = kT0.Add(24h);
  // The IDs go in as b, c, a, so neither insertion order nor its reverse would give "cba". Their
  // time is minute 1440, past the others' 599, so a limit of 3 returns just these.
  for (const char* id : {"b", "c", "a"})
    Must(f.store->AppendEvent(f.ctx, Event{.id = id, .time = late, .kind = "X"}));
  std::string ids;
  for (const auto& e : Must(f.store->ListEvents(f.ctx, 3))) ids += e.id;
  EXPECT_EQ(ids, "cba");
}

TEST(PostgresLibrary, AlarmNeverAcknowledgedReadsTheUnixEpoch) {
  WENDREL_KEYED_STORE(f);
  const Time acked = kT0.Add(2h);
  // Each alarm below brings its own raise time, so this clock shows only in the acknowledgement.
  f.store->SetClock([acked] { return acked; });
  for (int i = 0; i < 3; ++i) {
    Alarm a{.rule = "HostOffline", .severity = "warn", .objectType = "host",
            .objectName = "node" + std::to_string(i), .message = "silent",
            .raisedAt = kT0.Add(i * 1min)};
    EXPECT_TRUE(Must(f.store->UpsertAlarm(f.ctx, a)));
  }
  Must(f.store->AcknowledgeAlarm(f.ctx, "HostOffline", "node0", "alice"));

  const auto alarms = Must(f.store->ListAlarms(f.ctx));
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_EQ(alarms[0].objectName, "node2");  // raised last, listed first
  EXPECT_EQ(alarms[1].objectName, "node1");
  EXPECT_EQ(alarms[2].objectName, "node0");
  // The epoch is written out as ackedAt, while the empty ackedBy is absent from the JSON.
  EXPECT_EQ(json::Encode(alarms[1]),
            R"({"rule":"HostOffline","severity":"warn","objectType":"host","objectName":"node1",)"
            R"("message":"silent","raisedAt":"2024-03-01T00:01:00Z","acknowledged":false,)"
            R"("ackedAt":"1970-01-01T00:00:00Z"})");
  EXPECT_TRUE(alarms[2].acknowledged);
  EXPECT_EQ(alarms[2].ackedBy, "alice");
  EXPECT_EQ(alarms[2].ackedAt, acked);
}

// Eight threads raise the same five alarms, and each alarm must be reported as new to exactly one
// of them.
TEST(PostgresLibrary, AlarmConcurrentRaisesReportNewOnce) {
  WENDREL_KEYED_STORE(f);
  constexpr int kRaisers = 8, kAlarms = 5;
  std::vector<int> newly(kAlarms, 0);
  std::mutex mu;
  std::barrier start(kRaisers);
  {
    // The threads join when this block ends, so the counts can be read after it without the lock.
    std::vector<std::jthread> raisers;
    for (int r = 0; r < kRaisers; ++r) {
      raisers.emplace_back([&, r] {
        for (int a = 0; a < kAlarms; ++a) {
          // All eight threads wait here before each alarm, so their raises of one new key start
          // together and race.
          start.arrive_and_wait();
          const Alarm alarm{.rule = "VMDown", .severity = "error", .objectType = "vm",
                            .objectName = "vm" + std::to_string(a),
                            .message = "raiser " + std::to_string(r)};
          if (Must(f.store->UpsertAlarm(f.ctx, alarm))) {
            // Only the count is locked; holding the mutex around the upsert would run the raises
            // one after another and hide the race.
            std::lock_guard lock(mu);
            ++newly[a];
          }
        }
      });
    }
  }
  EXPECT_EQ(newly, std::vector<int>(kAlarms, 1));
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM alarms"), std::to_string(kAlarms));
}

TEST(PostgresLibrary, MetricSeriesKeepsEverySampleWithin24Hours) {
  WENDREL_KEYED_STORE(f);
  // 1501 samples 30 seconds apart span 12 hours 30 minutes, so none falls behind the 24-hour
  // cutoff.
  constexpr int kSamples = 1501;  // one more than the in-memory store keeps
  for (int i = 0; i < kSamples; ++i) {
    Must(f.store->AppendMetric(f.ctx, "host", "node1",
                               MetricSample{kT0.Add(i * 30s), i % 100, 1000u + i}));
  }
  // The lower bound is exclusive, so the list starts a second early to include the first sample.
  const auto got = Must(f.store->ListMetrics(f.ctx, "host", "node1", kT0.Add(-1s)));
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples));
  EXPECT_EQ(got.front().time, kT0);
  EXPECT_EQ(got.back().time, kT0.Add((kSamples - 1) * 30s));
  EXPECT_EQ(got.back().memUsedBytes, 1000u + kSamples - 1);
}

// The cutoff is the new sample's time less 24 hours, whatever the clock
// says, and it reaches older samples wherever they were appended.
TEST(PostgresLibrary, MetricPruneFollowsTheNewSampleTime) {
  WENDREL_KEYED_STORE(f);
  const Time clock = kT0.Add(24h * 365);  // far ahead: pruning on it would empty the series
  f.store->SetClock([clock] { return clock; });
  auto append = [&](const char* object, Time t) {
    Must(f.store->AppendMetric(f.ctx, "vm", object, MetricSample{t, 1, 1}));
  };
  append("web01", kT0.Add(1h));
  append("web01", kT0);  // out of order
  append("web02", kT0);  // another series: untouched by web01's prune
  // The cutoff becomes kT0 plus 30 minutes: the sample at kT0 goes and the one at one hour stays,
  // although it was appended first.
  append("web01", kT0.Add(24h + 30min));
  auto times = [&](const char* object) {
    std::vector<Time> out;
    // The zero time lies before every sample used here, so this reads what is left of the series.
    for (const auto& m : Must(f.store->ListMetrics(f.ctx, "vm", object, Time()))) out.push_back(m.time);
    return out;
  };
  EXPECT_EQ(times("web01"), (std::vector<Time>{kT0.Add(1h), kT0.Add(24h + 30min)}));
  EXPECT_EQ(times("web02"), std::vector<Time>{kT0});

  // A zero time takes the clock's, and prunes behind it.
  append("web02", Time());
  // The cutoff is now the clock less 24 hours, 364 days after kT0, so the older sample is gone and
  // only the new one remains.
  EXPECT_EQ(times("web02"), std::vector<Time>{clock});
}

}  // namespace
}  // namespace wendrel::store
