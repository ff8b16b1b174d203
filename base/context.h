// The request context handed to every store operation and background task:
// who acts, and whether the work should stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace wendrel {

class Canceller;

// An immutable value, cheap to copy and safe to share between threads. A
// derived context keeps everything of its parent and changes one thing; it
// ends when its parent ends, when its own canceller is called or when its
// deadline passes, whichever comes first.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: no actor, never ends. Same as a default-built one.
  Context() = default;
  static Context Background() { return Context(); }

  // A context carrying the acting user's name; the same context when actor
  // is empty, so an unnamed caller never hides an outer actor.
  Context WithActor(std::string actor) const;
  // The acting user's name, empty when none was set.
  const std::string& actor() const;

  // A child that ends when the returned canceller's Cancel() is called (or
  // when this context ends).
  std::pair<Context, Canceller> WithCancel() const;
  // A child that ends at the deadline (or earlier when this context ends).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Duration d) const { return WithDeadline(Clock::now() + d); }

  // The earliest deadline on the chain; nullopt when none was set. Callers
  // that hand a time limit to a library (a socket, an HTTP transfer) read it.
  std::optional<Clock::time_point> Deadline() const;

  // True once the context has ended, by cancellation or deadline.
  bool Cancelled() const;
  // Ok while the context runs; afterwards an error of kind Cancelled saying
  // "context canceled" or "context deadline exceeded".
  Status Err() const;
  // Blocks for d or until the context ends, whichever is first; true when the
  // context has ended. Background loops use it as their timer.
  bool WaitFor(Duration d) const;

 private:
  struct Node;
  struct CancelState;
  friend class Canceller;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;  // null for the background context
};

// Ends the context WithCancel made and every context derived from it.
// Copies share the signal; calling Cancel() more than once does nothing more.
class Canceller {
 public:
  Canceller() = default;
  void Cancel() const;

 private:
  friend class Context;
  explicit Canceller(std::shared_ptr<Context::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::CancelState> state_;
};

}  // namespace wendrel
