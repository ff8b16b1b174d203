// Alarms and the event log over REST through the whole chain, on each
// store the centre runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/queue_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using testing::OnStore;

using JobParams = std::map<std::string, std::string>;

// --- Alarms -------------------------------------------------------------------

template <class Factory>
class RestAlarms : public OnStore<Factory> {
 protected:
  // Puts an alarm straight into the store, without the engine. The acknowledgement fields are left
  // at their defaults, so it starts out unacknowledged.
  void raise(const std::string& rule, const std::string& object, Time at) {
    store::Alarm a;
    a.rule = rule;
    a.severity = "warn";
    a.objectType = "host";
    a.objectName = object;
    a.message = rule + " on " + object;
    a.raisedAt = at;
    auto up = this->S().UpsertAlarm(Context(), a);
    ASSERT_TRUE(up.has_value()) << up.error().message();
  }
  // Reads the alarms over REST, so that tests see what an operator would. A body that does not
  // parse gives an empty list, but the test has already failed by then, so a check for no alarms
  // cannot pass by mistake.
  std::vector<store::Alarm> listed() {
    auto rec = this->call("GET", "/api/v1/alarms");
    EXPECT_EQ(rec.code(), 200);
    auto v = json::Parse<std::vector<store::Alarm>>(rec.body());
    EXPECT_TRUE(v.has_value()) << rec.body();
    return v.value_or(std::vector<store::Alarm>{});
  }
};
TYPED_TEST_SUITE(RestAlarms, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestAlarms, ListIsAnArrayWithTheZeroAckTimeUntilAcknowledged) {
  auto empty = this->call("GET", "/api/v1/alarms");
  EXPECT_EQ(empty.code(), 200);
  // An empty list has to be an array and not null, since a client would loop over it; the newline
  // is part of the answer.
  EXPECT_EQ(empty.body(), "[]\n");

  const Time t0 = this->clock_.Now();
  // The older alarm is raised first, so that a list in order of insertion would not pass for
  // newest first.
  this->raise("host-offline", "h1", t0);
  this->raise("disk-full", "h2", t0.Add(1min));
  auto rec = this->call("GET", "/api/v1/alarms");
  ASSERT_EQ(rec.code(), 200);
  // Not acknowledged: "ackedBy" is left out and "ackedAt" is written all the
  // same, as the store gives it: the zero time, or the Unix epoch that
  // PostgreSQL reads for a never-acknowledged alarm.
  const std::string unacked = TestFixture::kPostgres ? "1970-01-01T00:00:00Z"
                                                     : "0001-01-01T00:00:00Z";
  // The closing brace in the expected text shows that "ackedAt" is the last member and that
  // nothing follows it.
  EXPECT_THAT(rec.body(), HasSubstr("\"acknowledged\":false,\"ackedAt\":\"" + unacked + "\"}"));
  EXPECT_THAT(rec.body(), Not(HasSubstr("ackedBy")));
  auto alarms = this->listed();
  std::vector<std::string> rules;
  for (const auto& a : alarms) rules.push_back(a.rule);
  // Order is checked on PostgreSQL alone, where "disk-full", raised a minute later, comes first.
  // For the other store only the set of rules counts.
  if constexpr (TestFixture::kPostgres) {
    EXPECT_THAT(rules, ElementsAre("disk-full", "host-offline")) << "newest raised first";
  } else {
    EXPECT_THAT(rules, UnorderedElementsAre("disk-full", "host-offline"));
  }
}

TYPED_TEST(RestAlarms, AckMarksTheAlarmAndAuditsItOnTheObject) {
  // Two alarms share a rule and differ in the object, so an acknowledgement that looked at the
  // rule alone would mark both and fail below.
  this->raise("disk-full", "vm 01", this->clock_.Now());
  this->raise("disk-full", "vm 02", this->clock_.Now());
  // Moves the clock on by 30 seconds, so that the acknowledgement time cannot be confused with the
  // time the alarm was raised.
  const Time ackAt = this->clock_.Advance(30s);
  // The segments are decoded; no body is read, so a junk one changes nothing.
  auto rec = this->call("POST", "/api/v1/alarms/disk-full/vm%2001/ack", "{not json");
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  // A 204 answer has no content, so it names no type either.
  EXPECT_FALSE(rec.headers().has("Content-Type"));

  for (const auto& a : this->listed()) {
    SCOPED_TRACE(a.objectName);
    if (a.objectName == "vm 01") {
      EXPECT_TRUE(a.acknowledged);
      EXPECT_EQ(a.ackedBy, "admin");
      EXPECT_EQ(a.ackedAt, ackAt);
    } else {
      EXPECT_FALSE(a.acknowledged);
      EXPECT_TRUE(a.ackedBy.empty());
    }
  }
  // The audit entry is kept as a job whose kind is the action and whose host is the alarm's
  // object.
  auto audits = this->jobsOfKind("AckAlarm");
  // Has to stop the test on a wrong count, because audits[0] is read next.
  ASSERT_THAT(audits, SizeIs(1));
  EXPECT_EQ(audits[0].hostName, "vm 01");
  EXPECT_EQ(audits[0].state, "Succeeded");
  EXPECT_EQ(audits[0].message, "acknowledged alarm disk-full on vm 01");
  EXPECT_EQ(audits[0].createdBy, "admin");
  EXPECT_EQ(audits[0].params, (JobParams{{"rule", "disk-full"}}));
  // The entry is recorded as already succeeded, so it must not appear among the jobs still waiting
  // for that host.
  EXPECT_THAT(*this->S().ListPendingJobsByHost(Context(), "vm 01"), IsEmpty());
}

// An alarm the engine already cleared (or never raised) is no failure, and
// the operator's acknowledgement is still on record.
TYPED_TEST(RestAlarms, AckOfAMissingAlarmAnswers204AndIsAudited) {
  // Nothing was raised before this, so the store has no alarm to mark; the handler still goes on
  // to the audit and answers 204.
  auto rec = this->call("POST", "/api/v1/alarms/host-offline/gone/ack");
  EXPECT_EQ(rec.code(), 204);
  EXPECT_THAT(this->listed(), IsEmpty()) << "nothing is raised by an acknowledgement";
  auto audits = this->jobsOfKind("AckAlarm");
  ASSERT_THAT(audits, SizeIs(1));
  EXPECT_EQ(audits[0].hostName, "gone");
  EXPECT_EQ(audits[0].message, "acknowledged alarm host-offline on gone");
  EXPECT_EQ(audits[0].params, (JobParams{{"rule", "host-offline"}}));
}

// --- Events -------------------------------------------------------------------

template <class Factory>
class RestEvents : public OnStore<Factory> {};
TYPED_TEST_SUITE(RestEvents, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestEvents, EmptyLogListsAsAnEmptyArray) {
  auto rec = this->call("GET", "/api/v1/events");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "[]\n");
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
}

TYPED_TEST(RestEvents, AtMostTheNewest500NewestFirst) {
  const Time base = this->clock_.Now();
  // One event more than the list may hold, each a second after the last. Events 500 down to 1
  // remain, and event 0, the oldest, drops out.
  for (int i = 0; i < 501; ++i) {
    store::Event e;
    e.time = base.Add(std::chrono::seconds(i));
    e.severity = "info";
    e.kind = "HostOnline";
    e.objectType = "host";
    e.objectName = "h" + std::to_string(i);
    e.message = "event " + std::to_string(i);
    ASSERT_TRUE(this->S().AppendEvent(Context(), e));
  }
  auto rec = this->call("GET", "/api/v1/events");
  ASSERT_EQ(rec.code(), 200);
  auto events = json::Parse<std::vector<store::Event>>(rec.body());
  ASSERT_TRUE(events.has_value()) << rec.body().substr(0, 200);
  // Stops the test on a wrong size, before front and back are used.
  ASSERT_THAT(*events, SizeIs(500));
  EXPECT_EQ(events->front().message, "event 500");
  EXPECT_EQ(events->front().time, base.Add(500s));
  EXPECT_EQ(events->back().message, "event 1");
  // The comparison is reversed, so sorted here means falling times; as no two events share a time,
  // there is just one valid order.
  EXPECT_TRUE(std::is_sorted(events->begin(), events->end(),
                             [](const store::Event& a, const store::Event& b) {
                               return a.time > b.time;
                             }));
  EXPECT_THAT(rec.body(), Not(HasSubstr("\"event 0\"")));
  // Every member is written.
  EXPECT_THAT(rec.body(), HasSubstr("\"severity\":\"info\",\"kind\":\"HostOnline\","
                                    "\"objectType\":\"host\",\"objectName\":\"h500\","
                                    "\"message\":\"event 500\"}"));
}

// --- Store failures -----------------------------------------------------------

class RestAlarmsStoreFailures : public testing::OnFaultyStore {};

TEST_F(RestAlarmsStoreFailures, FailedReadsAndAcksAnswerInternalError) {
  // One request that is made to fail in the store, with the operation name its log line must
  // carry.
  struct Case {
    const char* label;
    // Points at the store's own switch, which is on for just the one request, so that one case
    // cannot make the next fail.
    std::atomic<bool>* flag;
    const char* method;
    const char* target;
    const char* op;
  };
  const Case cases[] = {
      {"list", &store_.failListAlarms, "GET", "/api/v1/alarms", "list alarms"},
      {"ack", &store_.failAcknowledgeAlarm, "POST", "/api/v1/alarms/r/o/ack",
       "acknowledge alarm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empties the log, so that the count of one below covers this case only.
    log_.clear();
    *c.flag = true;
    auto rec = call(c.method, c.target);
    *c.flag = false;
    EXPECT_EQ(rec.code(), 500);
    // The client gets the same fixed text for either failure; which operation failed is told only
    // in the log.
    EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
    EXPECT_THAT(log_.matching(std::string("msg=\"rest ") + c.op + " failed\""), SizeIs(1))
        << log_.all();
  }
  // handleAckAlarm returns on the store's error before it reaches audit, so no entry claims an
  // acknowledgement that did not happen.
  EXPECT_THAT(jobsOfKind("AckAlarm"), IsEmpty()) << "a failed acknowledgement is not audited";
}

class RestEventsStoreFailures : public testing::OnFaultyStore {};

TEST_F(RestEventsStoreFailures, FailedReadAnswersInternalError) {
  // Stays on until the test ends, since only one request is made.
  store_.failListEvents = true;
  auto rec = call("GET", "/api/v1/events");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
  auto lines = log_.matching("msg=\"rest list events failed\"");
  ASSERT_THAT(lines, SizeIs(1)) << log_.all();
  // The store's own error text belongs in the log line, while the body above gives no cause.
  EXPECT_THAT(lines[0], HasSubstr("db down: list events"));
}

}  // namespace
}  // namespace wendrel::rest
