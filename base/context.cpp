/*
 * Builds contexts as shared read-only nodes: deriving copies the node, changes one field and wraps
 * the copy, so the parent stays as it was. A node points to the nearest cancellation signal and
 * carries the deadline by value. Err() polls both and WaitFor() sleeps against both, so a deadline
 * needs no timer thread.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wendrel {

// One cancellation signal. A child registers with its parent so that
// cancelling the parent reaches it; a child created after the parent was
// cancelled starts cancelled.
struct Context::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<CancelState>> children;  // guarded by mu

  void cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      // Set under mu, so a waiter in WaitFor() cannot miss the change between testing its
      // predicate and going to sleep. A repeated call finds the flag set and leaves.
      if (cancelled.exchange(true)) return;
      // Taking the list out lets the children be cancelled after mu is released.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids)
      if (auto child = weak.lock()) child->cancel();
  }
};

struct Context::Node {
  std::string actor;
  std::shared_ptr<CancelState> cancel;        // the nearest cancellation signal, if any
  std::optional<Clock::time_point> deadline;  // the earliest deadline on the chain
};

namespace {

// actor() returns a reference, so a context without a node needs a string that outlives the call.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace

Context Context::WithActor(std::string actor) const {
  if (actor.empty()) return *this;
  auto node = node_ ? std::make_shared<Node>(*node_) : std::make_shared<Node>();
  node->actor = std::move(actor);
  return Context(std::move(node));
}

const std::string& Context::actor() const { return node_ ? node_->actor : emptyText(); }

std::pair<Context, Canceller> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  if (node_ && node_->cancel) {
    CancelState& parent = *node_->cancel;
    // The parent's lock orders this against cancel(): the new state is either listed before the
    // list is taken, or it sees the flag already set.
    std::lock_guard lock(parent.mu);
    if (parent.cancelled) {
      state->cancelled = true;
    } else {
      // Expired entries go here, or a long-lived parent's list would grow with each short-lived
      // child.
      std::erase_if(parent.children, [](const auto& w) { return w.expired(); });
      parent.children.push_back(state);
    }
  }
  auto node = node_ ? std::make_shared<Node>(*node_) : std::make_shared<Node>();
  node->cancel = state;
  return {Context(std::move(node)), Canceller(std::move(state))};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  if (node_ && node_->deadline && *node_->deadline <= deadline) return *this;
  auto node = node_ ? std::make_shared<Node>(*node_) : std::make_shared<Node>();
  node->deadline = deadline;
  return Context(std::move(node));
}

bool Context::Cancelled() const { return !Err(); }

Status Context::Err() const {
  if (!node_) return Ok();
  // Tested before the deadline, so a context ended both ways reports the cancellation.
  if (node_->cancel && node_->cancel->cancelled)
    return Fail("context canceled", ErrorKind::Cancelled);
  if (node_->deadline && Clock::now() >= *node_->deadline)
    return Fail("context deadline exceeded", ErrorKind::Cancelled);
  return Ok();
}

bool Context::WaitFor(Duration d) const {
  // Cap the wait so that "now + d" cannot overflow the clock.
  constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);
  // A negative d counts as zero.
  auto until = Clock::now() + std::min(std::max(d, Duration(0)), kLongest);
  if (node_ && node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (node_ && node_->cancel) {
    CancelState& state = *node_->cancel;
    std::unique_lock lock(state.mu);
    // The predicate returns at once if the signal is already set and sleeps on through spurious
    // wakeups.
    state.cv.wait_until(lock, until, [&] { return state.cancelled.load(); });
  } else {
    std::this_thread::sleep_until(until);
  }
  return Cancelled();
}

void Canceller::Cancel() const {
  if (state_) state_->cancel();
}

}  // namespace wendrel
