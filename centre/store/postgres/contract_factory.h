// The PostgreSQL store as a StoreContract factory (see store_contract.h):
// each case gets a fresh database on the server WENDREL_TEST_PG names and a
// store with a sealer under a fixed test key.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/time.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"
#include "centre/store/store.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"

namespace wendrel::store::contract {

struct PostgresFactory {
  static constexpr const char* kName = "Postgres";

  // 32 bytes 0x00…0x1f in standard base64: a key for tests only.
  static constexpr const char* kTestKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

  std::unique_ptr<Store> Open(std::function<Time()> clock, std::string* skipReason) {
    auto server = ::wendrel::testing::ServerURL("WENDREL_TEST_PG");
    if (!server) {
      *skipReason = "WENDREL_TEST_PG is not set";
      return nullptr;
    }
    if (auto err = db.Create(*server); !err.empty()) {
      ADD_FAILURE() << "create test database: " << err;
      return nullptr;
    }
    auto sealer = NewSealer(kTestKey);
    if (!sealer) {
      ADD_FAILURE() << sealer.error().message();
      return nullptr;
    }
    auto store = OpenPostgres(Context::Background(), db.url(), std::move(*sealer));
    if (!store) {
      ADD_FAILURE() << store.error().message();
      return nullptr;
    }
    (*store)->SetClock(std::move(clock));
    return std::move(*store);
  }

  ::wendrel::testing::TestDatabase db;  // dropped after the store, which the fixture destroys first
};

// The stores a typed suite runs each case on, named after them:
//   TYPED_TEST_SUITE(Suite, contract::BothStores, contract::StoreNames);
using BothStores = ::testing::Types<MemoryFactory, PostgresFactory>;
struct StoreNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

// Opens the factory's store on clock into out, for a fixture's SetUp. When
// the store cannot run here the case is skipped (failed under CI=true) and
// out stays null; the case's body then does not run.
template <class Factory>
void OpenForCase(Factory& factory, std::function<Time()> clock, std::unique_ptr<Store>& out) {
  std::string skip;
  out = factory.Open(std::move(clock), &skip);
  if (out) return;
  if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
  if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
  GTEST_SKIP() << skip;
}

}  // namespace wendrel::store::contract
