// Test support for the cluster suites: a REST server over each store the
// centre runs on, behind a decorator that makes chosen store calls fail,
// and records built from JSON text so that cases read as the API does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "centre/rest/rest_testing.h"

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

// A server over one store, reached through failing_. The store's clock
// starts at the system's now, since a host counts as online by the system
// clock and the reporting fields read the jobs of the last 90 days. Each
// request comes a millisecond after the one before, so that the records it
// leaves sort in the order they were made.
template <class Factory>
class ClusterServerTest : public StoreServerTest<Factory> {
 protected:
  ClusterServerTest()
      : StoreServerTest<Factory>(
            {.failing = true, .start = Time::Now(), .step = std::chrono::milliseconds(1)}) {}

  void putHost(std::string_view name, std::string_view specJSON) {
    auto put = this->S().PutDesiredHost(Context(), HostOf(name, specJSON));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  void putCluster(std::string_view name, std::string_view specJSON) {
    auto put = this->S().PutCluster(Context(), ClusterOf(name, specJSON));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  void putStatus(const std::string& name, const types::HostStatus& status) {
    auto put = this->S().PutStatus(Context(), name, status);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  std::optional<types::Host> desired(const std::string& name) {
    auto got = this->S().GetDesiredHost(Context(), name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  std::optional<types::Cluster> cluster(const std::string& name) {
    auto got = this->S().GetCluster(Context(), name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  std::vector<std::string> hostNames() {
    std::vector<std::string> out;
    auto hosts = this->S().ListHosts(Context());
    EXPECT_TRUE(hosts.has_value());
    if (hosts) {
      for (const auto& h : *hosts) out.push_back(h.name);
    }
    return out;
  }
};

}  // namespace wendrel::rest::testing
