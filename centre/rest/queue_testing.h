// Test support for the jobs, alarms, events and credentials suites: a
// server over each store the centre runs on, signed in as "admin", and a
// memory store whose reads and writes of those families can be made to
// fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"

namespace wendrel::rest::testing {

// The bearer token of the signed-in administrator "admin".
inline constexpr std::string_view kAdminToken = "admin-token";

// A server with sign-in on over a store Factory opens, and a session for
// "admin" (role admin) under kAdminToken.
template <class Factory>
class OnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    store_ = factory_.Open(clock_.AsFunction(), &skip);
    if (!store_) {
      if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    srv_ = NewServer(*store_, log_.logger());
    srv_->SetAuth(true);
    handler_ = srv_->Handler();
    PutSessionFor(*store_, kAdminToken, "admin", "admin", Time::Now().Add(std::chrono::hours(1)));
  }

  static constexpr bool kPostgres = std::is_same_v<Factory, store::contract::PostgresFactory>;

  store::Store& S() { return *store_; }

  // One request as "admin".
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}) {
    return http::httptest::Do(handler_, method, target, std::move(body), Bearer(kAdminToken));
  }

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
  std::optional<types::Job> job(const std::string& id) {
    auto got = S().GetJob(Context(), id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }

  store::contract::FakeClock clock_{Time::FromUnix(1'709'287'200)};
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<store::Store> store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

struct FactoryNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

using BothStores =
    ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;

// The memory store with a switch per operation of the jobs, alarms, events
// and credentials families, and a count of whole-queue reads.
class QueueFaults : public store::Memory {
 public:
  using Memory::Memory;

  std::atomic<bool> failListJobs{false};
  std::atomic<bool> failGetJob{false};
  std::atomic<bool> failUpdateJobState{false};
  std::atomic<bool> failEnqueueJob{false};
  std::atomic<bool> failRecordJob{false};
  std::atomic<bool> failListAlarms{false};
  std::atomic<bool> failAcknowledgeAlarm{false};
  std::atomic<bool> failListEvents{false};
  std::atomic<bool> failListSecretViews{false};
  std::atomic<bool> failPutSecret{false};
  std::atomic<bool> failDeleteSecret{false};
  std::atomic<int> listJobsCalls{0};

  Result<std::vector<types::Job>> ListJobs(const Context& ctx) override {
    ++listJobsCalls;
    if (failListJobs) return Fail("db down: list jobs");
    return Memory::ListJobs(ctx);
  }
  Result<std::optional<types::Job>> GetJob(const Context& ctx, const std::string& id) override {
    if (failGetJob) return Fail("db down: get job");
    return Memory::GetJob(ctx, id);
  }
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override {
    if (failUpdateJobState) return Fail("db down: update job state");
    return Memory::UpdateJobState(ctx, id, state, message);
  }
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override {
    if (failEnqueueJob) return Fail("db down: enqueue job");
    return Memory::EnqueueJob(ctx, job);
  }
  Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) override {
    if (failRecordJob) return Fail("db down: record job");
    return Memory::RecordJob(ctx, job);
  }
  Result<std::vector<store::Alarm>> ListAlarms(const Context& ctx) override {
    if (failListAlarms) return Fail("db down: list alarms");
    return Memory::ListAlarms(ctx);
  }
  Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName, const std::string& by) override {
    if (failAcknowledgeAlarm) return Fail("db down: acknowledge alarm");
    return Memory::AcknowledgeAlarm(ctx, rule, objectName, by);
  }
  Result<std::vector<store::Event>> ListEvents(const Context& ctx, int limit) override {
    if (failListEvents) return Fail("db down: list events");
    return Memory::ListEvents(ctx, limit);
  }
  Result<std::vector<store::SecretView>> ListSecretViews(const Context& ctx) override {
    if (failListSecretViews) return Fail("db down: list secrets");
    return Memory::ListSecretViews(ctx);
  }
  Status PutSecret(const Context& ctx, const types::Secret& secret) override {
    if (failPutSecret) return Fail("db down: put secret");
    return Memory::PutSecret(ctx, secret);
  }
  Status DeleteSecret(const Context& ctx, const std::string& name) override {
    if (failDeleteSecret) return Fail("db down: delete secret");
    return Memory::DeleteSecret(ctx, name);
  }
};

// A server over QueueFaults, signed in as "admin".
class OnFaultyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = NewServer(store_, log_.logger());
    srv_->SetAuth(true);
    handler_ = srv_->Handler();
    PutSessionFor(store_, kAdminToken, "admin", "admin", Time::Now().Add(std::chrono::hours(1)));
  }

  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}) {
    return http::httptest::Do(handler_, method, target, std::move(body), Bearer(kAdminToken));
  }

  // The jobs of one kind, read past the switches.
  std::vector<types::Job> jobsOfKind(std::string_view kind) {
    std::vector<types::Job> out;
    auto all = store_.store::Memory::ListJobs(Context());
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (auto& j : *all) {
      if (j.kind == kind) out.push_back(std::move(j));
    }
    return out;
  }

  QueueFaults store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

}  // namespace wendrel::rest::testing
