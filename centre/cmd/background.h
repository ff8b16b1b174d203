// The centre's background loops, each on a thread of its own.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace wendrel::cmd {

// Holds the running loops. Every loop gets the same context, derived from the
// one given here; Stop() cancels it and joins each loop, so nothing is left
// inside a store call when the entry closes the store. Safe to use from one
// thread only (the entry's).
class BackgroundTasks {
 public:
  explicit BackgroundTasks(const Context& parent);
  ~BackgroundTasks() { Stop(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts loop(ctx) on a new thread. The loop is expected to run until ctx
  // ends (RunEvery does).
  void Start(std::string name, std::function<void(const Context&)> loop);
  // Cancels the loops' context and waits for every loop to return. Idempotent.
  void Stop();
  // The names of the loops started, in order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  Context ctx_;
  Canceller cancel_;
  std::vector<std::string> names_;
  std::vector<std::jthread> threads_;
};

}  // namespace wendrel::cmd
