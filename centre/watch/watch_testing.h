// Test support for the watchers' suites that run on both stores: a typed
// fixture opening the store a factory gives on a clock the case moves, with
// FailingStore in front of it for the code under test and the log captured.
//
//   template <class Factory>
//   class Things : public testing::WatchStoreTest<Factory> {};
//   TYPED_TEST_SUITE(Things, testing::BothStores, testing::FactoryNames);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "centre/store/failing_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store.h"
#include "centre/store/store_contract.h"
#include "testing/log_capture.h"
#include "testing/servers.h"

namespace wendrel::watch::testing {

template <class Factory>
class WatchStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    store_ = factory_.Open(clock_.AsFunction(), &skip);
    if (!store_) {
      if (skip.empty()) FAIL() << "the factory gave no store";
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    st_ = std::make_unique<store::testing::FailingStore>(*store_);
  }

  static constexpr bool kPostgres = std::is_same_v<Factory, store::contract::PostgresFactory>;

  const Context ctx_;
  // Starts now, in whole seconds, which PostgreSQL keeps exactly.
  store::contract::FakeClock clock_{Time::FromUnix(Time::Now().Unix())};
  Factory factory_;
  std::unique_ptr<store::Store> store_;                // the store itself
  std::unique_ptr<store::testing::FailingStore> st_;   // what the code under test is given
  ::wendrel::testing::LogCapture log_;
};

// Runs loop(ctx) on a thread until the store has seen two calls of op
// (two ticks, or 30 s at most), then cancels ctx and waits for the loop to
// return: a loop that ignored its context would hang the case here.
inline void RunTwoTicks(const store::testing::FailingStore& st, std::string_view op,
                        const std::function<void(const Context&)>& loop) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&, ctx = ctx] { loop(ctx); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (st.Calls(op) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel.Cancel();
  t.join();
  EXPECT_GE(st.Calls(op), 2);
}

// Names the typed cases after the store: Things/Memory.Case.
struct FactoryNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

using BothStores =
    ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;

}  // namespace wendrel::watch::testing
