// Shared by the tests of the settle steps (here and in the agent service):
// a fixture that runs each case once per store, a log that keeps its lines,
// and small record builders.
//
// The stores are opened through the StoreContract factories, so a case on
// PostgreSQL gets a fresh database on the server WENDREL_TEST_PG names, and
// is skipped (failed under CI=true) when there is none. A store that does
// not hold one of the record families the settle steps touch yet skips the
// case with the store's own "not built yet" text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "api/types/scrub.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"
#include "testing/log_capture.h"

namespace wendrel::settletest {

using LogLines = ::wendrel::testing::LogCapture;

// The value of a result, or a recorded failure and the empty value.
template <class T>
T Val(Result<T> r, std::source_location loc = std::source_location::current()) {
  if (!r) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << r.error().message();
    return T{};
  }
  return std::move(*r);
}

inline void Done(const Status& s, std::source_location loc = std::source_location::current()) {
  if (!s) ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << s.error().message();
}

// Why this store cannot run the settle cases yet, or "" when it can.
inline std::string NotBuiltYet(store::Store& s) {
  const Context ctx;
  std::string why;
  auto probe = [&](const auto& r) {
    if (why.empty() && !r && r.error().message().find("not built yet") != std::string::npos)
      why = r.error().message();
  };
  probe(s.ListJobs(ctx));
  probe(s.ListVMTemplates(ctx));
  probe(s.ListVMs(ctx));
  probe(s.ListClusters(ctx));
  probe(s.ListHostIdentities(ctx));
  return why;
}

// One case per store: TYPED_TEST_SUITE(Suite, settletest::Stores, settletest::StoreNames)
// over a fixture deriving from OnStore<Factory>.
using Stores = ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;
struct StoreNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

template <class Factory>
class OnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    store_ = factory_.Open(
        [fixed = fixed_] {
          if (std::lock_guard lock(fixed->mu); fixed->at) return *fixed->at;
          return Time::Now();
        },
        &skip);
    if (!store_) {
      if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    if (std::string why = NotBuiltYet(*store_); !why.empty()) GTEST_SKIP() << why;
  }

  store::Store& S() { return *store_; }
  // Stops the store's clock at t; it follows the system clock until then.
  void FixClock(Time t) {
    std::lock_guard lock(fixed_->mu);
    fixed_->at = t;
  }

  // Writers of the records the cases start from.
  types::VM PutVM(const types::VM& vm) { return Val(S().PutVM(ctx_, vm)); }
  std::optional<types::VM> GetVM(const std::string& name) { return Val(S().GetVM(ctx_, name)); }
  std::vector<std::string> VMNames() {
    std::vector<std::string> out;
    for (const auto& v : Val(S().ListVMs(ctx_))) out.push_back(v.meta.name);
    return out;
  }
  types::Job Enqueue(const std::string& host, const std::string& kind, types::JobParams params,
                     const std::string& by = "alice") {
    types::Job j;
    j.hostName = host;
    j.kind = kind;
    j.params = std::move(params);
    j.createdBy = by;
    return Val(S().EnqueueJob(ctx_, j));
  }

  struct FixedAt {
    std::mutex mu;
    std::optional<Time> at;
  };
  std::shared_ptr<FixedAt> fixed_ = std::make_shared<FixedAt>();
  Context ctx_;
  LogLines log_;
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<store::Store> store_;
};

// A job record as a settle step receives it, never stored.
inline types::Job JobOf(std::string kind, types::JobParams params, std::string host = "hv7") {
  types::Job j;
  j.id = "0123456789abcdef0123456789abcdef";
  j.hostName = std::move(host);
  j.kind = std::move(kind);
  j.params = std::move(params);
  j.state = "Running";
  j.createdBy = "alice";
  return j;
}

inline types::VM MakeVM(std::string name, std::string host, std::string cluster = "") {
  types::VM v;
  v.meta.name = std::move(name);
  v.spec.placement.hostName = std::move(host);
  v.spec.placement.clusterName = std::move(cluster);
  v.spec.processorCount = 2;
  return v;
}

}  // namespace wendrel::settletest
