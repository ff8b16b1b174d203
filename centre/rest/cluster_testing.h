// Test support for the cluster suites: a REST server over each store the
// centre runs on, behind a decorator that makes chosen store calls fail,
// and records built from JSON text so that cases read as the API does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "centre/failover/failing_store.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/server.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"

namespace wendrel::rest::testing {

// A record decoded strictly from text; a bad text fails the test.
template <class T>
T FromJSON(std::string_view text) {
  T v{};
  if (auto dec = json::DecodeStrict(text, v); !dec) {
    ADD_FAILURE() << "bad test JSON: " << dec.error().message() << "\n" << text;
  }
  return v;
}

inline types::Cluster ClusterOf(std::string_view name, std::string_view specJSON) {
  types::Cluster c;
  c.meta.name = std::string(name);
  c.spec = FromJSON<types::ClusterSpec>(specJSON);
  return c;
}

inline types::Host HostOf(std::string_view name, std::string_view specJSON) {
  types::Host h;
  h.meta.name = std::string(name);
  h.spec = FromJSON<types::HostSpec>(specJSON);
  return h;
}

// The canonical text of a spec written as JSON, for comparing with
// json::Encode of a record.
template <class T>
std::string Canonical(std::string_view text) {
  return json::Encode(FromJSON<T>(text));
}

struct StoreNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

using BothStores =
    ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;

// A server over one store, reached through FailingStore. The store's clock
// starts at the system's now, since a host counts as online by the system
// clock and the reporting fields read the jobs of the last 90 days.
template <class Factory>
class ClusterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    inner_ = factory_.Open(clock_.AsFunction(), &skip);
    if (!inner_) {
      if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    store_ = std::make_unique<failover::testutil::FailingStore>(*inner_);
    srv_ = NewServer(*store_, log_.logger());
    handler_ = srv_->Handler();
  }

  // The store the server writes to, failures and all.
  failover::testutil::FailingStore& S() { return *store_; }

  // Each request a millisecond after the one before, so that the records
  // it leaves sort in the order they were made.
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}, http::Headers headers = {}) {
    clock_.Advance(std::chrono::milliseconds(1));
    return http::httptest::Do(handler_, method, target, std::move(body), std::move(headers));
  }

  void putHost(std::string_view name, std::string_view specJSON) {
    auto put = inner_->PutDesiredHost(Context(), HostOf(name, specJSON));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  void putCluster(std::string_view name, std::string_view specJSON) {
    auto put = inner_->PutCluster(Context(), ClusterOf(name, specJSON));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  void putStatus(const std::string& name, const types::HostStatus& status) {
    auto put = inner_->PutStatus(Context(), name, status);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  std::optional<types::Host> desired(const std::string& name) {
    auto got = inner_->GetDesiredHost(Context(), name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  std::optional<types::Cluster> cluster(const std::string& name) {
    auto got = inner_->GetCluster(Context(), name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  std::vector<std::string> hostNames() {
    std::vector<std::string> out;
    auto hosts = inner_->ListHosts(Context());
    EXPECT_TRUE(hosts.has_value());
    if (hosts) {
      for (const auto& h : *hosts) out.push_back(h.name);
    }
    return out;
  }
  std::vector<types::Job> jobs() {
    auto got = inner_->ListJobs(Context());
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<types::Job>{});
  }

  store::contract::FakeClock clock_{Time::Now()};
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<store::Store> inner_;
  std::unique_ptr<failover::testutil::FailingStore> store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

}  // namespace wendrel::rest::testing
