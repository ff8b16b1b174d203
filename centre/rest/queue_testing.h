// Test support for the jobs, alarms, events and credentials suites: a
// server over each store the centre runs on, signed in as "admin", and one
// over a memory store whose reads and writes of those families can be made
// to fail.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"

namespace wendrel::rest::testing {

// The bearer token of the signed-in administrator "admin".
inline constexpr std::string_view kAdminToken = "admin-token";

// A server with sign-in on over a store Factory opens, and a session for
// "admin" (role admin) under kAdminToken that call() sends.
template <class Factory>
class OnStore : public StoreServerTest<Factory> {
 protected:
  OnStore()
      : StoreServerTest<Factory>(
            {.auth = true, .token = kAdminToken, .user = "admin", .role = "admin"}) {}
};

// A server over FlakyMemory, signed in as "admin".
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

  FlakyMemory store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

}  // namespace wendrel::rest::testing
