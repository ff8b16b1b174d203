/*
 * Drives the alarm engine through whole passes against the memory and the Postgres store and
 * checks what each pass leaves behind: stored alarms, log lines, events, webhook posts and mails.
 * A typical test reports host memory figures, runs one or more passes and counts the
 * announcements, since the main rule under test is that a raise or clear is announced once. Other
 * tests inject store failures, hold back the VM rules, restart the centre on the same or a fresh
 * store, and run the real loop in a thread. The last one checks only the tick arithmetic.
 */
#include "centre/watch/alarms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/periodic.h"
#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"
#include "centre/store/store_contract.h"
#include "centre/watch/notify_testing.h"
#include "centre/watch/watch_testing.h"
#include "testing/log_capture.h"
#include "testing/servers.h"
#include "testing/webhook_receiver.h"

namespace wendrel::watch {
namespace {

using namespace wendrel::watch::testing;
using std::chrono::minutes;
using ::testing::HasSubstr;
using ::wendrel::testing::LogCapture;
using ::wendrel::testing::WebhookReceiver;

// The 64-bit type matters: 100 * kGiB is 107374182400, which does not fit in 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Passes run against st_, which can be told to fail a named operation, while the tests arrange and
// check through store_. An injected failure therefore hits the engine but not the assertions.
template <class Factory>
class AlarmEngine : public WatchStoreTest<Factory> {
 protected:
  using WatchStoreTest<Factory>::clock_;
  using WatchStoreTest<Factory>::ctx_;
  using WatchStoreTest<Factory>::store_;
  using WatchStoreTest<Factory>::st_;
  using WatchStoreTest<Factory>::log_;

  void SetUp() override {
    WatchStoreTest<Factory>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before the store is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // Mail goes to a recipient of this case's own, when a relay runs.
    if (auto relay = ::wendrel::testing::ServerURL("WENDREL_TEST_SMTP")) {
      to_ = UniqueRecipient("engine");
      put(kSmtpAddrSetting, *relay);
      put(kSmtpFromSetting, "centre@example.test");
      put(kSmtpToSetting, to_);
    }
  }

  void put(std::string_view key, const std::string& value) {
    ASSERT_TRUE(store_->PutSetting(ctx_, std::string(key), value));
  }

  // A host reporting now (online) with the memory figures given.
  void report(const std::string& host, uint64_t total, uint64_t used) {
    types::HostStatus s;
    s.phase = "Ready";
    s.inventory.totalMemoryBytes = total;
    s.metrics.memoryInUseBytes = used;
    // The pass judges by the real Time::Now(), so the fixture's clock is moved to the same moment
    // before the status is stored; otherwise the host might not count as online.
    clock_.Set(Time::Now());
    ASSERT_TRUE(store_->PutStatus(ctx_, host, s));
  }

  // Runs one pass synchronously, so its effects can be checked as soon as it returns. Client and
  // receiver belong to the fixture, so webhook requests add up over the passes of a test.
  void pass(bool startupDone = true, const SmtpOptions& mail = {}) {
    evaluateAlarms(ctx_, *st_, log_.logger(), "1.0.1", hook_.url(), http_, startupDone, mail);
  }

  std::vector<store::Alarm> alarms() {
    auto a = store_->ListAlarms(ctx_);
    EXPECT_TRUE(a.has_value());
    return a ? *a : std::vector<store::Alarm>{};
  }

  // Filters by kind because the store's list holds events of other kinds too, such as AlarmCleared
  // beside AlarmRaised.
  std::vector<store::Event> events(std::string_view kind) {
    auto all = store_->ListEvents(ctx_, 1000);
    EXPECT_TRUE(all.has_value());
    std::vector<store::Event> out;
    for (auto& e : all.value_or(std::vector<store::Event>{})) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  // The mails this case's recipient received; nullopt without a relay.
  std::optional<size_t> mails(const std::string& subject) {
    // to_ is filled only when SetUp found a relay, so an empty one means that mail cannot be
    // checked, which differs from having received none.
    if (to_.empty()) return std::nullopt;
    size_t n = 0;
    // The envelope recipient is unique to this test, which keeps mails of other tests out of the
    // count. The subject is matched with the line ends around it, so one ending in "h1" does not
    // match a mail about "h10".
    for (const auto& m : Spooled("X-Envelope-To: " + to_ + "\r\n")) {
      if (m.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) ++n;
    }
    return n;
  }

  // Expects n mails with the subject when a relay runs (and under CI).
  void expectMails(const std::string& subject, size_t n) {
    if (auto got = mails(subject)) {
      EXPECT_EQ(*got, n) << subject;
    } else if (::wendrel::testing::InCI()) {
      ADD_FAILURE() << "WENDREL_TEST_SMTP is not set under CI";
    }
  }

  WebhookReceiver hook_;
  WebhookClient http_;
  std::string to_;
};

// Each TYPED_TEST below runs once per store factory, so both stores have to show the same
// behaviour unless a test branches on kPostgres.
TYPED_TEST_SUITE(AlarmEngine, BothStores, FactoryNames);

// The expected text for 95 of 100 GiB in use: 100 - 95 leaves 5.0 free, and 95 / 100 gives the
// 95%. Tests compare the whole message with it, so a change of the rule's wording has to be made
// here too.
const std::string kPressure95 =
    "h1 has 5.0GB of memory free (95% in use) — too little to start a VM or receive a live "
    "migration, and a host this short of memory pages, which makes it miss cluster heartbeats "
    "and get quarantined for leaving";

TYPED_TEST(AlarmEngine, RaisesOnceOverManyPasses) {
  this->report("h1", 100 * kGiB, 95 * kGiB);
  // The first pass raises the alarm; the other two find it stored and must add no log line, event,
  // webhook post or mail.
  for (int i = 0; i < 3; ++i) this->pass();
  auto a = this->alarms();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].rule, "HostMemoryPressure");
  EXPECT_EQ(a[0].severity, "warn");
  EXPECT_EQ(a[0].message, kPressure95);
  EXPECT_FALSE(a[0].raisedAt.IsZero());
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"alarm raised\"", "rule=HostMemoryPressure",
                              "object=h1", "severity=warn"}),
            1u)
      << this->log_.all();
  auto raised = this->events("AlarmRaised");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].severity, "warn");
  EXPECT_EQ(raised[0].objectType, "host");
  EXPECT_EQ(raised[0].objectName, "h1");
  EXPECT_EQ(raised[0].message, "alarm: " + kPressure95);
  ASSERT_EQ(this->hook_.requests().size(), 1u);
  EXPECT_THAT(this->hook_.requests()[0].body, HasSubstr(R"({"event":"raised","rule":"HostMemoryPressure")"));
  this->expectMails("[Wendrel] alarm raised: HostMemoryPressure on h1", 1);
}

// Memory use going from 95% to 97% turns the severity from warn to error under the same rule and
// object. That is an update of the standing alarm, not a new raise, so the acknowledgement and
// raise time survive and nobody is notified again.
TYPED_TEST(AlarmEngine, ChangesAreStoredSilentlyKeepingTheAcknowledgement) {
  this->report("h1", 100 * kGiB, 95 * kGiB);
  this->pass();
  ASSERT_TRUE(this->store_->AcknowledgeAlarm(this->ctx_, "HostMemoryPressure", "h1", "alice"));
  const Time raisedAt = this->alarms().at(0).raisedAt;
  this->report("h1", 100 * kGiB, 97 * kGiB);
  this->pass();
  auto a = this->alarms();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].severity, "error");
  EXPECT_THAT(a[0].message, HasSubstr("(97% in use)"));
  EXPECT_TRUE(a[0].acknowledged);
  EXPECT_EQ(a[0].ackedBy, "alice");
  EXPECT_EQ(a[0].raisedAt, raisedAt);
  // Still the single event and post from the first pass; the change of severity added none.
  EXPECT_EQ(this->events("AlarmRaised").size(), 1u);
  EXPECT_EQ(this->hook_.requests().size(), 1u);
}

// With the host gone no rule yields an alarm for it, so there is no fresh text to announce. The
// clear notice has to use the message saved when the alarm was raised.
TYPED_TEST(AlarmEngine, ADeletedHostClearsItsAlarmWithTheStoredMessage) {
  this->report("h1", 100 * kGiB, 95 * kGiB);
  this->pass();
  ASSERT_TRUE(this->store_->DeleteHost(this->ctx_, "h1"));
  this->pass();
  EXPECT_TRUE(this->alarms().empty());
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"alarm cleared\"", "rule=HostMemoryPressure",
                              "object=h1"}),
            1u);
  auto cleared = this->events("AlarmCleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].severity, "info");
  EXPECT_EQ(cleared[0].objectName, "h1");
  EXPECT_EQ(cleared[0].message, "alarm cleared: " + kPressure95);
  ASSERT_EQ(this->hook_.requests().size(), 2u);
  // The webhook repeats the alarm's own severity, warn, whereas the event for the same clear is
  // stored as info.
  EXPECT_THAT(this->hook_.requests()[1].body, HasSubstr(R"({"event":"cleared","rule":"HostMemoryPressure","severity":"warn","object":"h1","objectType":"host","message":")"));
  this->expectMails("[Wendrel] alarm cleared: HostMemoryPressure on h1", 1);
  // Nothing more on the next pass.
  this->pass();
  EXPECT_EQ(this->hook_.requests().size(), 2u);
}

// Each case makes one store operation fail and checks how far the pass gets. A failed list of
// hosts, clusters, VMs or alarms stops it before any write, so h0 stays and h1 is not raised. A
// failed job list does not stop it, so both changes happen. A failed clear comes after the raises,
// so h1 is raised while h0 stays.
TYPED_TEST(AlarmEngine, StoreFailures) {
  struct Case {
    const char* what;
    const char* op;
    const char* warn;
    bool alarmStays;  // the standing alarm of h0, whose host is gone
    bool raisesH1;
  } cases[] = {
      {"list hosts", "ListHosts", "alarms: list hosts failed", true, false},
      {"list clusters", "ListClusters", "alarms: list clusters failed", true, false},
      {"list vms", "VisitVMsWithoutScreens", "alarms: list vms failed", true, false},
      {"list alarms", "ListAlarms", "alarms: list failed", true, false},
      {"list jobs goes on", "ListPowerJobsSince", "alarms: list recent jobs failed", false, true},
      {"clear", "ClearAlarm", "alarms: clear failed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The failure of the previous case has to be lifted first: with ListAlarms still failing, for
    // instance, the job case would stop early instead of going on.
    this->st_->Heal();
    // A stored alarm whose object no longer fires, and h1 starting to fire.
    store::Alarm gone{.rule = "HostOffline", .severity = "warn", .objectType = "host",
                      .objectName = "h0", .message = "h0 has stopped reporting to the centre"};
    ASSERT_TRUE(this->store_->UpsertAlarm(this->ctx_, gone));
    // The job case leaves HostMemoryPressure/h1 standing. It is removed so that finding it after
    // the next pass proves that this pass raised it.
    for (const auto& a : this->alarms()) {
      if (a.rule == "HostMemoryPressure") {
        ASSERT_TRUE(this->store_->ClearAlarm(this->ctx_, a.rule, a.objectName));
      }
    }
    this->report("h1", 100 * kGiB, 95 * kGiB);
    this->st_->Fail(c.op);
    // The log is shared by all cases, so only lines from this index on belong to the current pass.
    const size_t mark = this->log_.lines().size();
    this->pass();
    const auto lines = this->log_.lines();
    // Counts the new lines that contain every given part, in whatever order; adding the bool adds
    // 1 for a match and 0 otherwise.
    auto logged = [&](std::initializer_list<std::string_view> parts) {
      size_t n = 0;
      for (size_t i = mark; i < lines.size(); ++i) {
        bool all = true;
        for (auto p : parts) all = all && lines[i].find(p) != std::string::npos;
        n += all;
      }
      return n;
    };
    std::vector<std::string> keys;
    for (const auto& a : this->alarms()) keys.push_back(a.rule + "/" + a.objectName);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "HostOffline/h0"), c.alarmStays ? 1 : 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "HostMemoryPressure/h1"), c.raisesH1 ? 1 : 0);
    EXPECT_EQ(logged({"level=WARN", c.warn}), 1u) << this->log_.all();
    if (std::string(c.op) == "ClearAlarm") {
      EXPECT_EQ(logged({"rule=HostOffline", "object=h0", "err="}), 1u);
    }
  }
}

// The second pass still finds h1 firing but cannot save it. The alarm's key is noted before the
// write, so the clearing loop must see it as firing and leave the stored alarm alone.
TYPED_TEST(AlarmEngine, AFailedUpsertDoesNotClear) {
  this->report("h1", 100 * kGiB, 95 * kGiB);
  this->pass();
  this->st_->Fail("UpsertAlarm");
  this->pass();
  // The alarm saved by the first pass is still there, although the update failed.
  ASSERT_EQ(this->alarms().size(), 1u);
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"alarms: upsert failed\"",
                              "rule=HostMemoryPressure", "object=h1", "err="}),
            1u);
  EXPECT_EQ(this->log_.count({"alarm cleared"}), 0u);
  EXPECT_TRUE(this->events("AlarmCleared").empty());
}

// A VM the rules call unenforced: reported by h1, which is online, but not
// for 10 minutes.
void PutUnenforcedVM(store::Store& st, const Context& ctx, Time lastReported) {
  types::VM vm;
  vm.meta.name = "v1";
  vm.spec.processorCount = 1;
  ASSERT_TRUE(st.PutVM(ctx, vm));
  types::VMStatus s;
  s.phase = "Running";
  s.observedGeneration = 1;
  s.reportedBy = "h1";
  s.lastReportedAt = lastReported;
  ASSERT_TRUE(st.PutVMStatus(ctx, "v1", s));
}

// Follows one VM through the start-up wait: nothing is raised while the flag is false, a standing
// alarm is left untouched, then it is updated once the flag is true and cleared once when the VM
// is reported again.
TYPED_TEST(AlarmEngine, VMRulesWaitForTheStartupFlag) {
  // Zero memory figures put h1 online without setting off HostMemoryPressure, so the alarm list
  // shows the VM rule alone.
  this->report("h1", 0, 0);
  PutUnenforcedVM(*this->store_, this->ctx_, Time::Now().Add(-minutes(10)));

  // Before the flag no VM rule fires.
  this->pass(false);
  EXPECT_TRUE(this->alarms().empty());

  // A stored, acknowledged VM alarm from before a restart.
  store::Alarm standing{.rule = "VMUnenforced", .severity = "warn", .objectType = "vm",
                        .objectName = "v1", .message = "old text",
                        .raisedAt = Time::Now().Add(-std::chrono::hours(2))};
  ASSERT_TRUE(this->store_->UpsertAlarm(this->ctx_, standing));
  ASSERT_TRUE(this->store_->AcknowledgeAlarm(this->ctx_, "VMUnenforced", "v1", "bob"));
  // Taken after the acknowledgement, so the comparison below covers that as well as the text and
  // the raise time.
  const store::Alarm before = this->alarms().at(0);
  for (int i = 0; i < 2; ++i) this->pass(false);
  ASSERT_EQ(this->alarms().size(), 1u);
  // Comparing the JSON form checks the whole alarm at once: even the message "old text" must still
  // be there, since a pass without VMs has nothing to replace it with.
  EXPECT_TRUE(json::Equal(this->alarms()[0], before)) << json::Encode(this->alarms()[0]);
  EXPECT_TRUE(this->hook_.requests().empty());
  EXPECT_TRUE(this->events("AlarmCleared").empty());

  // After it, still unenforced: updated silently, raise time and ack kept.
  this->pass(true);
  auto a = this->alarms();
  ASSERT_EQ(a.size(), 1u);
  // The last report lies ten minutes back, and the message gives that as 10m0s; "old text" has
  // been replaced.
  EXPECT_THAT(a[0].message, HasSubstr("v1 has not been reported for 10m0s, but its host h1"));
  EXPECT_EQ(a[0].raisedAt, before.raisedAt);
  EXPECT_TRUE(a[0].acknowledged);
  EXPECT_TRUE(this->hook_.requests().empty());
  EXPECT_TRUE(this->events("AlarmRaised").empty());

  // Enforced again: cleared once.
  PutUnenforcedVM(*this->store_, this->ctx_, Time::Now());
  // The first of these passes clears the alarm and the second finds nothing left, hence one event
  // and one post in all.
  this->pass(true);
  this->pass(true);
  EXPECT_TRUE(this->alarms().empty());
  EXPECT_EQ(this->events("AlarmCleared").size(), 1u);
  EXPECT_EQ(this->hook_.requests().size(), 1u);
}

// What a restart does depends on the store. The usage rises from 95% to 96% in between, which
// makes the severity error, so in the Postgres branch an updated alarm can be told from one that
// was merely left alone.
TYPED_TEST(AlarmEngine, ARestart) {
  this->report("h1", 100 * kGiB, 95 * kGiB);
  this->pass();
  ASSERT_EQ(this->events("AlarmRaised").size(), 1u);
  this->report("h1", 100 * kGiB, 96 * kGiB);
  if constexpr (TestFixture::kPostgres) {
    // A new centre on the same database: the alarm survives, is updated and
    // is not announced again.
    auto sealer = store::NewSealer(store::contract::PostgresFactory::kTestKey);
    ASSERT_TRUE(sealer.has_value());
    auto again = store::OpenPostgres(this->ctx_, this->factory_.db.url(), std::move(*sealer));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Log, receiver and client are new, so their counts hold only what the second centre did, not
    // the raise announced before.
    LogCapture log;
    WebhookReceiver hook;
    WebhookClient http;
    // startupDone is false, as it would be just after a start; that holds back the VM rules only,
    // so the host alarm is still updated.
    evaluateAlarms(this->ctx_, **again, log.logger(), "1.0.1", hook.url(), http, false);
    EXPECT_EQ(log.count({"alarm raised"}), 0u);
    EXPECT_TRUE(hook.requests().empty());
    auto a = (*again)->ListAlarms(this->ctx_);
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ((*a)[0].severity, "error");
    EXPECT_EQ(this->events("AlarmRaised").size(), 1u);
    (*again)->Close();
  } else {
    // The memory store keeps nothing over a restart: a new centre raises
    // and announces the alarm again.
    store::Memory fresh;
    // Only the host's status is carried over, as if the agent had reported again; the fresh store
    // has no alarm, so the same condition counts as a new raise.
    ASSERT_TRUE(fresh.PutStatus(this->ctx_, "h1", this->store_->GetStatus(this->ctx_, "h1")->value()));
    LogCapture log;
    WebhookReceiver hook;
    WebhookClient http;
    evaluateAlarms(this->ctx_, fresh, log.logger(), "1.0.1", hook.url(), http, false);
    EXPECT_EQ(log.count({"alarm raised", "rule=HostMemoryPressure"}), 1u);
    EXPECT_EQ(hook.requests().size(), 1u);
  }
}

// Both hosts fire, at 95% and 99%, and each mail runs into its one-second limit. The alarms must
// be stored and posted to the webhook all the same, and each failed mail logs its own warning.
TYPED_TEST(AlarmEngine, ARelayThatNeverAnswersHoldsOnlyItsOwnMail) {
  SilentListener listener;
  const std::string silent = listener.addr();
  // These settings replace any relay that SetUp entered, so the mails go to the listener that does
  // not answer.
  this->put(kSmtpAddrSetting, silent);
  this->put(kSmtpFromSetting, "centre@example.test");
  this->put(kSmtpToSetting, "ops@example.test");

  this->report("h1", 100 * kGiB, 95 * kGiB);
  this->report("h2", 100 * kGiB, 99 * kGiB);
  this->pass(true, SmtpOptions{.timeout = std::chrono::seconds(1)});
  EXPECT_EQ(this->hook_.requests().size(), 2u);
  EXPECT_EQ(this->alarms().size(), 2u);
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"alarm email failed\"", "addr=" + silent,
                              "within 1s"}),
            2u)
      << this->log_.all();
}

// Runs the real loop in a thread with a 20 ms interval. HostMemoryPressure is not one of the VM
// rules, so the raise does not have to wait for the start-up period to end.
TYPED_TEST(AlarmEngine, TheLoopReadsTheURLEveryPassAndStopsWithItsContext) {
  // Counted in the loop's thread and polled here, so it has to be atomic.
  std::atomic<int> reads = 0;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread loop([&, ctx = ctx] {
    Alarms(ctx, *this->st_, this->log_.logger(), std::chrono::milliseconds(20), "1.0.1",
           [&](const Context&) -> Result<std::string> {
             if (++reads == 1) return Fail("setting unreadable");
             return this->hook_.url();
           });
  });
  // The host starts to fire only after the first passes have run: its
  // raise is posted to the URL read for that later pass.
  while (reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  this->report("h1", 100 * kGiB, 95 * kGiB);
  EXPECT_TRUE(this->hook_.waitFor(1));
  // The raise may come from the pass that was running when the host reported;
  // the pass after it must read the URL again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline keeps the test from hanging if the loop stops reading; the check for at least
  // three reads then fails instead.
  while (reads.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel.Cancel();
  // The thread uses the store, the log and the receiver by reference, so it must have ended before
  // the test does.
  loop.join();
  EXPECT_GE(reads.load(), 3);
  EXPECT_EQ(this->alarms().size(), 1u);
  // However many passes ran after the raise, the alarm was posted once.
  EXPECT_EQ(this->hook_.requests().size(), 1u);
}

TEST(AlarmEngine, MissedTicksCollapseIntoOnePass) {
  // The engine's 20 s period: a pass of 65 s misses the ticks at 40, 60 and
  // 80 s; one pass follows at once, then the ticks keep their places.
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  TickSchedule ticks(t0, kAlarmPeriod);
  EXPECT_EQ(ticks.Due(), t0 + std::chrono::seconds(20));
  ticks.Take();
  ticks.Done(t0 + std::chrono::seconds(85));
  // A due time at or before the present means that a pass starts at once, so the exact instant
  // does not matter here.
  EXPECT_LE(ticks.Due(), t0 + std::chrono::seconds(85));
  ticks.Take();
  ticks.Done(t0 + std::chrono::seconds(86));
  // Ticks stay on multiples of 20 s from t0: after 86 s the next is 100 s, not 106 s, which would
  // be a period counted from the end of the late pass.
  EXPECT_EQ(ticks.Due(), t0 + std::chrono::seconds(100));
}

}  // namespace
}  // namespace wendrel::watch
