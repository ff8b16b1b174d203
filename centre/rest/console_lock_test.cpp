/*
 * Checks the lock table directly on a hand-moved clock, then the same kind of table through its
 * HTTP routes. In the direct tests time stands still between calls to advance, so limits such as
 * 30 s and 45 s are hit exactly. Closers run on threads of their own and record what they were
 * told; a test waits for their effect before it checks it or lets the captured variables go. The
 * route tests reach into the server's table to place a session, since the routes themselves only
 * report, ask, answer and take over.
 */
#include "centre/rest/console_lock.h"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "centre/rest/console_testing.h"
#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The table on a clock the test moves, with closers that record their
// reasons.
class ConsoleLockTable : public ::testing::Test {
 protected:
  // The table reads now_ through this callback, so an advance takes effect at the next lookup.
  ConsoleLockTable() : locks_([this] { return now_; }) {}

  void advance(Duration d) { now_ = now_.Add(d); }

  // A closer for the session called name; its reasons land in closed().
  consoleCloser closer(std::string name) {
    // name is captured by value because the closer outlives this call; the mutex is needed because
    // each closer runs on its own thread.
    return [this, name](const std::string& reason) {
      std::lock_guard lock(mu_);
      closed_.push_back(name + ": " + reason);
    };
  }
  // Waits until at least want reasons have arrived, then returns a copy. The outcome of the wait
  // is not checked, since the caller's matcher judges the list. closed(0) does not wait and shows
  // only what has arrived so far.
  std::vector<std::string> closed(size_t want) {
    testing::WaitFor([&] {
      std::lock_guard lock(mu_);
      return closed_.size() >= want;
    });
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::string json(const ConsoleLockState& s) { return json::Encode(s); }

  Time now_ = Time::FromUnix(1'709'287'200);
  consoleLocks locks_;
  std::mutex mu_;
  std::vector<std::string> closed_;
};

// The table compares keys exactly, so folding case and trimming blanks is up to consoleKey; this
// is "vm:web01".
const std::string kVM = consoleKey("vm", "web01");

TEST_F(ConsoleLockTable, FreeConsole) {
  // user, heldFor, requestBy, declined and reserved are left out when empty or false; since is
  // written even when zero.
  EXPECT_EQ(json(locks_.state(kVM, "ada")),
            R"({"held":false,"mine":false,"since":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(locks_.request(kVM, "ada"));
  EXPECT_FALSE(locks_.respond(kVM, "ada", true));
  EXPECT_EQ(locks_.takeover(kVM, "ada"), "");
  // A takeover of a free console reserves nothing.
  EXPECT_FALSE(locks_.state(kVM, "ada").held);
}

TEST_F(ConsoleLockTable, HeldRefusedRenewedAndExpiredLazily) {
  auto a = locks_.acquire(kVM, "Ada", closer("ada-1"));
  EXPECT_EQ(a.id, 1);
  const Time since = now_;
  advance(std::chrono::seconds(5));

  // Another user is refused with the holder and since; nothing changes.
  auto b = locks_.acquire(kVM, "bob", closer("bob-1"));
  EXPECT_EQ(b.id, 0);
  EXPECT_EQ(b.holder, "Ada");
  EXPECT_EQ(b.since, since);
  EXPECT_EQ(b.age, std::chrono::seconds(5));

  ConsoleLockState mine = locks_.state(kVM, "ADA");
  // The caller "ADA" matches by folded case, but the name shown is the one given to acquire.
  EXPECT_EQ(json(mine), R"({"held":true,"user":"Ada","mine":true,"since":")" + since.Format() +
                            R"(","heldFor":"5 seconds ago"})");
  EXPECT_FALSE(locks_.state(kVM, "bob").mine);

  // Only the holder's renewal moves the lease.
  advance(std::chrono::seconds(80));
  // This is at 85 s. bob's call changes nothing; ada's moves the lease from 90 s to 175 s, so the
  // console is still held at 170 s and free at 176 s.
  locks_.renew(kVM, "bob");
  locks_.renew(kVM, "ada");
  advance(std::chrono::seconds(85));
  EXPECT_TRUE(locks_.state(kVM, "bob").held);
  advance(std::chrono::seconds(6));  // 91 s after the renewal
  EXPECT_FALSE(locks_.state(kVM, "bob").held);
  // Expiry ends no session, and the old session's release touches the new
  // holder's entry not at all.
  auto c = locks_.acquire(kVM, "bob", closer("bob-2"));
  // The refused attempt drew no number, so this session gets the second one.
  EXPECT_EQ(c.id, 2);
  locks_.release(kVM, a.id);
  EXPECT_EQ(locks_.state(kVM, "bob").user, "bob");
  locks_.release(kVM, c.id);
  EXPECT_FALSE(locks_.state(kVM, "bob").held);
  EXPECT_THAT(closed(0), IsEmpty());
}

TEST_F(ConsoleLockTable, SameUserAgainEndsTheOlderWindow) {
  auto first = locks_.acquire(kVM, "system", closer("first"));
  ASSERT_TRUE(locks_.request(kVM, "bob"));
  auto second = locks_.acquire(kVM, "SYSTEM", closer("second"));
  EXPECT_GT(second.id, first.id);
  EXPECT_THAT(closed(1), ElementsAre("first: opened again in another window"));
  // The pending request went with the old entry, and the old session's
  // release removes nothing.
  EXPECT_EQ(locks_.state(kVM, "system").requestBy, "");
  locks_.release(kVM, first.id);
  EXPECT_TRUE(locks_.state(kVM, "system").held);
}

TEST_F(ConsoleLockTable, RequestsAgeDeclinesAreToldOnceAndAcceptsReserve) {
  auto h = locks_.acquire(kVM, "hana", closer("hana"));
  ASSERT_GT(h.id, 0);
  EXPECT_FALSE(locks_.request(kVM, "Hana"));  // one's own console
  EXPECT_TRUE(locks_.request(kVM, "rex"));
  EXPECT_EQ(locks_.state(kVM, "hana").requestBy, "rex");
  // rex is only the requester; the answer must come from the entry's user, and the request stays
  // pending.
  EXPECT_FALSE(locks_.respond(kVM, "rex", true));  // not the holder

  // Unanswered for more than 45 s: gone, and a late answer finds nothing.
  advance(std::chrono::seconds(45));
  // Exactly 45 s is not yet too old, as the comparison is strict.
  EXPECT_EQ(locks_.state(kVM, "hana").requestBy, "rex");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(locks_.state(kVM, "hana").requestBy, "");
  EXPECT_FALSE(locks_.respond(kVM, "hana", true));

  // A decline shows once to the requester.
  ASSERT_TRUE(locks_.request(kVM, "rex"));
  ASSERT_TRUE(locks_.respond(kVM, "hana", false));
  ConsoleLockState told = locks_.state(kVM, "REX");
  EXPECT_TRUE(told.declined);
  EXPECT_EQ(told.requestBy, "");
  EXPECT_THAT(json(told), ::testing::HasSubstr(R"("declined":true)"));
  // The first look used up the mark, although it asked as "REX".
  EXPECT_FALSE(locks_.state(kVM, "rex").declined);

  // An accept reserves the console for the requester for 30 s and ends the
  // holder's session.
  ASSERT_TRUE(locks_.request(kVM, "rex"));
  // Session 1 gives way to a reservation numbered 2, so releasing h.id further down matches
  // nothing.
  ASSERT_TRUE(locks_.respond(kVM, "hana", true));
  EXPECT_THAT(closed(1), ElementsAre("hana: handed over to rex"));
  ConsoleLockState r = locks_.state(kVM, "rex");
  EXPECT_TRUE(r.reserved);
  EXPECT_TRUE(r.mine);
  EXPECT_EQ(r.user, "rex");
  EXPECT_FALSE(locks_.state(kVM, "hana").reserved);
  // A third user is refused with the new user's name.
  auto third = locks_.acquire(kVM, "tess", closer("tess"));
  EXPECT_EQ(third.id, 0);
  EXPECT_EQ(third.holder, "rex");
  // The old session's release finds the reservation and keeps it.
  locks_.release(kVM, h.id);
  EXPECT_TRUE(locks_.state(kVM, "rex").reserved);
  // rex's own session takes it up.
  auto rex = locks_.acquire(kVM, "Rex", closer("rex"));
  EXPECT_GT(rex.id, 0);
  EXPECT_FALSE(locks_.state(kVM, "rex").reserved);
  EXPECT_EQ(closed(1).size(), 1u);  // a reservation has no session to close
}

TEST_F(ConsoleLockTable, ReservationsLapseAndTakeoversNeedNoAnswer) {
  auto h = locks_.acquire(kVM, "hana", closer("hana"));
  ASSERT_GT(h.id, 0);
  EXPECT_EQ(locks_.takeover(kVM, "tom"), "hana");
  // Waiting here fixes the order of the list: hana's reason is in before the closer of wes is
  // started.
  EXPECT_THAT(closed(1), ElementsAre("hana: taken over by tom"));
  EXPECT_TRUE(locks_.state(kVM, "tom").reserved);
  // A reservation taken over closes nothing.
  EXPECT_EQ(locks_.takeover(kVM, "uma"), "tom");
  EXPECT_TRUE(locks_.state(kVM, "uma").reserved);
  // Requests work against a reservation too.
  EXPECT_TRUE(locks_.request(kVM, "vic"));
  // uma has no session, yet counts as the holder, because a reservation sets user too.
  EXPECT_TRUE(locks_.respond(kVM, "uma", true));
  EXPECT_TRUE(locks_.state(kVM, "vic").reserved);
  // The clock has not moved before this, so the reservation ends at 30 s: it still stands at that
  // instant and is gone 1 ns later.
  advance(std::chrono::seconds(30));
  EXPECT_TRUE(locks_.state(kVM, "vic").held);
  advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(locks_.state(kVM, "vic").held);
  // A caller may take its own console.
  auto mine = locks_.acquire(kVM, "wes", closer("wes"));
  ASSERT_GT(mine.id, 0);
  // takeover returns the previous user even when that is the caller, and closes the session all
  // the same.
  EXPECT_EQ(locks_.takeover(kVM, "wes"), "wes");
  EXPECT_THAT(closed(2), ElementsAre("hana: taken over by tom", "wes: taken over by wes"));
}

TEST_F(ConsoleLockTable, KeysFoldCaseAndKindsAreApart) {
  EXPECT_EQ(consoleKey("VM", " Web01 "), "vm:web01");
  EXPECT_EQ(consoleKey(" host", "HV01"), "host:hv01");
  auto vm = locks_.acquire(consoleKey("VM", " Web01"), "ada", closer("vm"));
  ASSERT_GT(vm.id, 0);
  EXPECT_EQ(locks_.acquire(kVM, "bob", closer("x")).holder, "ada");
  // The host of the same name, and another VM, are other consoles.
  EXPECT_GT(locks_.acquire(consoleKey("host", "web01"), "bob", closer("host")).id, 0);
  EXPECT_GT(locks_.acquire(consoleKey("vm", "web02"), "ada", closer("vm2")).id, 0);
  EXPECT_TRUE(locks_.state(kVM, "ada").mine);
}

TEST_F(ConsoleLockTable, ClosersRunOffTheMutex) {
  // A closer that uses the table itself would deadlock under its mutex.
  std::atomic<bool> ran = false;
  auto held = locks_.acquire(kVM, "ada", [&](const std::string&) {
    (void)locks_.state(kVM, "ada");
    // 1 is the first number a new table gives, as checked below. By the time the closer runs, the
    // entry is bob's reservation with number 2.
    locks_.release(kVM, 1);
    ran = true;
  });
  ASSERT_EQ(held.id, 1);
  EXPECT_EQ(locks_.takeover(kVM, "bob"), "ada");
  // ran is set last, so the release has been done when the wait ends.
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load(); }));
  // The stale release inside the closer left bob's reservation alone.
  EXPECT_TRUE(locks_.state(kVM, "bob").reserved);
}

TEST(ConsoleLock, HumanSinceBounds) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  };
  // Both limits are tried at the edge and just below it: 89 s stays in seconds, while 90 s becomes
  // 1 minute, cut from 1.5. There is no unit above hours, hence 25 hours.
  const Case cases[] = {
      {seconds(-5), "0 seconds ago"},
      {Duration(0), "0 seconds ago"},
      {milliseconds(1999), "1 seconds ago"},
      {seconds(60), "60 seconds ago"},
      {seconds(89), "89 seconds ago"},
      {seconds(90), "1 minutes ago"},
      {minutes(89) + seconds(59), "89 minutes ago"},
      {minutes(90), "1 hours ago"},
      {hours(25), "25 hours ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSince(c.d), c.want) << c.d.count();
}

// --- the four routes ----------------------------------------------------------

template <class Factory>
class ConsoleLockRoutes : public testing::StoreServerTest<Factory> {
 protected:
  // Requests sent with call act as bob, an operator; as() sends one under another token.
  ConsoleLockRoutes()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .token = "tok-bob", .user = "bob", .role = "operator"}) {}

  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (this->IsSkipped() || !this->srv_) return;
    const Time later = Time::Now().Add(std::chrono::hours(1));
    testing::PutSessionFor(this->S(), "tok-ro", "rita", "readonly", later);
  }
  http::httptest::Recorder as(std::string_view token, std::string_view method,
                              std::string_view target) {
    return http::httptest::Do(this->handler_, method, target, "", testing::Bearer(token));
  }
};
TYPED_TEST_SUITE(ConsoleLockRoutes, testing::BothStores, testing::FactoryNames);

TYPED_TEST(ConsoleLockRoutes, BadTargetsFreeStateAndNothingToAnswer) {
  // All four are refused by targetFrom before the table is touched: a wrong kind, a name that
  // trims to nothing, no kind, and no name.
  for (std::string q : {"kind=disk&name=web01", "kind=vm&name=%20", "name=web01", "kind=vm"}) {
    for (std::string route : {"", "/request", "/respond", "/takeover"}) {
      auto rec = this->call(route.empty() ? "GET" : "POST", "/api/v1/console/lock" + route + "?" + q);
      EXPECT_EQ(rec.code(), 400) << route << "?" << q;
      EXPECT_EQ(rec.body(), testing::ErrorBody("kind must be vm or host, and name is required"));
    }
  }
  // Passes because kind is folded and name trimmed before the check.
  auto free = this->call("GET", "/api/v1/console/lock?kind=VM&name=%20Web01");
  EXPECT_EQ(free.code(), 200);
  EXPECT_EQ(free.body(), "{\"held\":false,\"mine\":false,\"since\":\"0001-01-01T00:00:00Z\"}\n");
  auto respond = this->call("POST", "/api/v1/console/lock/respond?kind=vm&name=web01&accept=true");
  EXPECT_EQ(respond.code(), 409);
  EXPECT_EQ(respond.body(), testing::ErrorBody(
                                "there is no pending request for this console, or you are not "
                                "holding it"));
  auto ask = this->call("POST", "/api/v1/console/lock/request?kind=vm&name=web01");
  // Asking for a free console is answered with asked false and its state, not with an error.
  EXPECT_EQ(ask.body(),
            "{\"asked\":false,\"state\":{\"held\":false,\"mine\":false,\"since\":\"0001-01-01T00:"
            "00:00Z\"}}\n");
  auto take = this->call("POST", "/api/v1/console/lock/takeover?kind=vm&name=web01");
  EXPECT_EQ(take.body(),
            "{\"taken\":false,\"state\":{\"held\":false,\"mine\":false,\"since\":\"0001-01-01T00:"
            "00:00Z\"}}\n");
  // None of the calls above took a console, so no audit record was written.
  EXPECT_THAT(this->jobs(), IsEmpty());
}

TYPED_TEST(ConsoleLockRoutes, AskAnswerAndTakeOverThroughTheRoutes) {
  auto& locks = this->srv_->consoleLocks;
  std::atomic<int> ended = 0;
  std::mutex mu;
  std::string reason;
  auto held = locks.acquire(consoleKey("vm", "web01"), "ada", [&](const std::string& why) {
    std::lock_guard lock(mu);
    // reason is set before ended is counted up, so once the count reads 1 the reason is there too.
    reason = why;
    ++ended;
  });
  ASSERT_GT(held.id, 0);

  auto ask = this->call("POST", "/api/v1/console/lock/request?kind=vm&name=Web01");
  EXPECT_EQ(ask.code(), 200);
  EXPECT_THAT(ask.body(), ::testing::StartsWith(R"({"asked":true,"state":{"held":true,"user":"ada","mine":false,)"));
  EXPECT_THAT(ask.body(), ::testing::HasSubstr(R"("requestBy":"bob")"));
  EXPECT_EQ(this->log_.count({"msg=\"console handover requested\"", "target=\"vm Web01\"", "by=bob"}), 1u);

  // bob holds nothing: his answer is refused.
  EXPECT_EQ(this->call("POST", "/api/v1/console/lock/respond?kind=vm&name=web01&accept=TRUE").code(),
            409);

  // A readonly user may look but not act.
  EXPECT_EQ(this->as("tok-ro", "GET", "/api/v1/console/lock?kind=vm&name=web01").code(), 200);
  // Refused before the table changes, so ada still holds the console for bob's takeover below.
  EXPECT_EQ(this->as("tok-ro", "POST", "/api/v1/console/lock/takeover?kind=vm&name=web01").code(), 403);

  auto take = this->call("POST", "/api/v1/console/lock/takeover?kind=VM&name=%20Web01%20");
  EXPECT_EQ(take.code(), 200);
  // mine is true although bob has no session yet: the reservation carries his name as user.
  EXPECT_THAT(take.body(), ::testing::StartsWith(R"({"taken":true,"from":"ada","state":{"held":true,"user":"bob","mine":true,)"));
  EXPECT_THAT(take.body(), ::testing::HasSubstr(R"("reserved":true)"));
  EXPECT_TRUE(testing::WaitFor([&] { return ended.load() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reason, "taken over by bob");
  }
  auto audits = this->jobsOfKind("TakeOverConsole");
  // Only the takeover that went through is audited; the 403 left no record.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "Web01");
  EXPECT_EQ(audits[0].createdBy, "bob");
  EXPECT_EQ(audits[0].state, "Succeeded");
  EXPECT_EQ(audits[0].message, "took the vm Web01 console from ada, ending their session");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"from", "ada"}}));
  EXPECT_EQ(this->log_.count({"msg=\"console taken over\"", "by=bob", "from=ada"}), 1u);

  // The holder's poll renews; bob's GET shows his reservation.
  auto poll = this->call("GET", "/api/v1/console/lock?kind=vm&name=web01");
  // renew also matches the reservation, but moves only lease, which is not read while close is
  // empty, so polling does not prolong the 30 s.
  EXPECT_THAT(poll.body(), ::testing::HasSubstr(R"("mine":true)"));
}

TYPED_TEST(ConsoleLockRoutes, OnlyATrimmedTrueInAnyCaseAccepts) {
  auto& locks = this->srv_->consoleLocks;
  const std::string key = consoleKey("host", "hv1");
  std::atomic<int> ended = 0;
  // Held as "Bob" while the calls act as bob, so respond has to match without regard to case.
  ASSERT_GT(locks.acquire(key, "Bob", [&](const std::string&) { ++ended; }).id, 0);
  for (std::string accept : {"&accept=yes", "", "&accept=1", "&accept=false"}) {
    // A decline clears the request, so each round has to ask anew; the same session stays in
    // place.
    ASSERT_TRUE(locks.request(key, "ada"));
    auto rec = this->call("POST", "/api/v1/console/lock/respond?kind=host&name=hv1" + accept);
    EXPECT_EQ(rec.code(), 200) << accept;
    EXPECT_TRUE(locks.state(key, "ada").declined) << accept;
  }
  EXPECT_EQ(this->log_.count({"msg=\"console handover answered\"", "target=\"host hv1\"", "by=bob",
                              "accepted=false"}),
            4u);
  ASSERT_TRUE(locks.request(key, "ada"));
  auto yes = this->call("POST", "/api/v1/console/lock/respond?kind=host&name=hv1&accept=%20TRUE%20");
  EXPECT_EQ(yes.code(), 200);
  EXPECT_TRUE(locks.state(key, "ada").reserved);
  // The four declines ran no closer, so the accept brings the count to 1.
  EXPECT_TRUE(testing::WaitFor([&] { return ended.load() == 1; }));
  EXPECT_EQ(this->log_.count({"msg=\"console handover answered\"", "accepted=true"}), 1u);
}

}  // namespace
}  // namespace wendrel::rest
