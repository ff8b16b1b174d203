// Work a handler starts and does not wait for (an onboarding's task, say):
// each runs on a thread of its own that outlives the request, and the
// group's owner waits for all of them before it goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace wendrel::rest {

// Safe for concurrent use. Destroying the group waits for every task, so
// a task may use whatever was built before the group and dies after it.
class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup() { wait(); }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Runs fn on a new thread.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // whatever it captured goes before the group may
      std::unique_lock lock(mu_);
      --running_;
      // Wakes the waiters only once this thread has let go of everything,
      // so that the group may be destroyed as soon as they wake.
      std::notify_all_at_thread_exit(done_, std::move(lock));
    }).detach();
  }

  // Returns once no task is running.
  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace wendrel::rest
