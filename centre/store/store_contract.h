// What the StoreContract suite needs from each store it runs on: a clock the
// test drives, and a factory that opens an empty store on that clock.
//
// A factory is a default-constructible struct, held by the test fixture for
// the length of one test, with
//
//   static constexpr const char* kName;   // the instance name: "Memory"
//   std::unique_ptr<Store> Open(std::function<Time()> clock, std::string* skipReason);
//
// Open gives a fresh, empty store whose every time stamp comes from clock.
// When the store cannot run here (no database server configured), it
// returns null and sets *skipReason; the test is then skipped, or failed
// under CI=true. Any other trouble is reported with ADD_FAILURE() and null.
// Whatever the store needs beyond that (a test database, a sealer for
// secrets) the factory owns as members, so it lives exactly as long as the
// test; the fixture destroys the store before the factory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "centre/store/memory_store.h"
#include "centre/store/store.h"

namespace wendrel::store::contract {

// A clock that stands still until the test moves it. Copies share one time,
// so the copy handed to a store follows the test's Set and Advance.
class FakeClock {
 public:
  explicit FakeClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }

  Time Now() const {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }
  void Set(Time t) {
    std::lock_guard lock(state_->mu);
    state_->now = t;
  }
  // Moves the clock on and returns the new time.
  Time Advance(Duration d) {
    std::lock_guard lock(state_->mu);
    state_->now = state_->now.Add(d);
    return state_->now;
  }
  std::function<Time()> AsFunction() const {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      return state->now;
    };
  }

 private:
  struct State {
    std::mutex mu;
    Time now;
  };
  std::shared_ptr<State> state_;
};

struct MemoryFactory {
  static constexpr const char* kName = "Memory";
  std::unique_ptr<Store> Open(std::function<Time()> clock, std::string* /*skipReason*/) {
    return std::make_unique<Memory>(std::move(clock));
  }
};

}  // namespace wendrel::store::contract
