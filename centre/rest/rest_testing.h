// Test support for the REST suites that run on each store the centre runs
// on: a typed fixture that opens the store a factory gives on a fake clock,
// serves it through a Server whose log is captured, and reads back the jobs
// the cases leave. What differs between suites (sign-in, a session, a layer
// that fails chosen calls, the clock) is asked for through ServerSetup; each
// suite keeps its own helpers in its own file. Also the expected body of an
// error reply.
//
//   template <class Factory>
//   class RestThings : public testing::StoreServerTest<Factory> {
//    protected:
//     RestThings() : testing::StoreServerTest<Factory>({.auth = true}) {}
//   };
//   TYPED_TEST_SUITE(RestThings, testing::BothStores, testing::FactoryNames);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/server.h"
#include "centre/store/failing_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"

namespace wendrel::rest::testing {

// The store clock's start for suites that need no real time.
inline Time FixedStart() { return Time::FromUnix(1'709'287'200); }

// What a suite asks of StoreServerTest.
struct ServerSetup {
  // Sign-in on, so that a request without a session is refused.
  bool auth = false;
  // The server reaches the store through failing_, so that a case can make
  // chosen calls fail; the fixture's own reads and writes go to the store
  // itself.
  bool failing = false;
  // A session stored before each case, valid for an hour, whose token
  // call() sends as a bearer token; none when token is empty.
  std::string_view token;
  std::string user;
  std::string role;
  // Where the store clock starts.
  Time start = FixedStart();
  // How far call() moves the clock before each request, so that the
  // records the requests leave sort in the order they were made.
  Duration step{};
  // The store families the cases use. A factory still being built may
  // name some of them as not served yet; the cases are skipped there.
  std::vector<const char*> families;
};

// A server over the store Factory opens, set up as ServerSetup says. A
// factory that gives no store skips the case, or fails it under CI.
template <class Factory>
class StoreServerTest : public ::testing::Test {
 protected:
  explicit StoreServerTest(ServerSetup setup = {})
      : setup_(std::move(setup)), clock_(setup_.start) {}

  void SetUp() override {
    if constexpr (requires { Factory::NotYetApplicable(""); }) {
      for (const char* family : setup_.families) {
        const std::string why = Factory::NotYetApplicable(family);
        if (!why.empty()) GTEST_SKIP() << Factory::kName << ": " << why;
      }
    }
    std::string skip;
    store_ = factory_.Open(clock_.AsFunction(), &skip);
    if (!store_) {
      if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    store::Store* served = store_.get();
    if (setup_.failing) {
      failing_ = std::make_unique<store::testing::FailingStore>(*store_);
      served = failing_.get();
    }
    srv_ = NewServer(*served, log_.logger());
    if (setup_.auth) srv_->SetAuth(true);
    handler_ = srv_->Handler();
    if (!setup_.token.empty()) {
      PutSessionFor(*store_, setup_.token, setup_.user, setup_.role,
                    Time::Now().Add(std::chrono::hours(1)));
    }
  }

  static constexpr bool kPostgres = std::is_same_v<Factory, store::contract::PostgresFactory>;

  // The store itself, past failing_.
  store::Store& S() { return *store_; }

  // One request, carrying the session's token when there is one and then
  // the extra headers.
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}, http::Headers extra = {}) {
    clock_.Advance(setup_.step);
    http::Headers headers = Bearer(setup_.token);
    for (const auto& [name, value] : extra.fields()) headers.add(name, value);
    return http::httptest::Do(handler_, method, target, std::move(body), std::move(headers));
  }

  // Every stored job, newest updated first.
  std::vector<types::Job> jobs() {
    auto got = S().ListJobs(Context());
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::vector<types::Job>{});
  }
  // The stored jobs of one kind, newest updated first.
  std::vector<types::Job> jobsOfKind(std::string_view kind) {
    std::vector<types::Job> out;
    for (auto& j : jobs()) {
      if (j.kind == kind) out.push_back(std::move(j));
    }
    return out;
  }
  // The jobs still waiting for an agent.
  std::vector<types::Job> pending() {
    std::vector<types::Job> out;
    for (auto& j : jobs()) {
      if (j.state == "Pending") out.push_back(std::move(j));
    }
    return out;
  }
  std::optional<types::Job> job(const std::string& id) {
    auto got = S().GetJob(Context(), id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }
  // The job of a 202 reply.
  types::Job queued(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 202) << rec.body();
    auto queuedJob = json::Parse<types::Job>(rec.body());
    EXPECT_TRUE(queuedJob.has_value()) << rec.body();
    return queuedJob.value_or(types::Job{});
  }

  const ServerSetup setup_;
  store::contract::FakeClock clock_;
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::testing::FailingStore> failing_;  // with ServerSetup::failing
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

// The body of an error reply carrying message.
inline std::string ErrorBody(std::string_view message) {
  std::string out = "{\"error\":";
  json::AppendQuoted(out, message);
  out += "}\n";
  return out;
}

// Names the typed cases after the store: RestThings/Memory.Case.
struct FactoryNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

using BothStores =
    ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;

}  // namespace wendrel::rest::testing
