/*
 * Drives a repeated pass on a fixed grid of steady-clock ticks. The loop asks the schedule when
 * the next pass is due, waits that long on the context, takes the tick, runs the pass and reports
 * its end, in that order. The schedule is a local of the loop and has no lock.
 */
#include "base/periodic.h"

#include <exception>
#include <string>

namespace wendrel {

TickSchedule::TickSchedule(Clock::time_point start, Duration period)
    : start_(start), period_(period), next_(start + period) {}

TickSchedule::Clock::time_point TickSchedule::Due() const {
  return waiting_ ? Clock::time_point::min() : next_;
}

void TickSchedule::Take() {
  if (waiting_) {
    waiting_ = false;
  } else {
    next_ += period_;
  }
}

void TickSchedule::Done(Clock::time_point now) {
  if (next_ > now) return;
  // One tick waits; those after it while the pass ran are dropped, and the
  // next is the first one after now.
  waiting_ = true;
  // Moves by whole periods to the first tick strictly after now. With period 100, next_ 400 and
  // now 570, (170 / 100 + 1) * 100 adds 200 and gives 600.
  next_ += ((now - next_) / period_ + 1) * period_;
}

void RunEvery(const Context& ctx, Duration period, Duration fallback, std::string_view name,
              const Logger& log, const std::function<void(const Context&)>& pass) {
  const Duration every = period > Duration::zero() ? period : fallback;
  TickSchedule ticks(TickSchedule::Clock::now(), every);
  while (true) {
    const auto now = TickSchedule::Clock::now();
    const auto due = ticks.Due();
    // Compared before subtracting, since Due() may be time_point::min() and subtracting now from
    // it would overflow.
    const Duration wait = due > now ? Duration(due - now) : Duration::zero();
    if (ctx.WaitFor(wait)) return;
    ticks.Take();
    try {
      pass(ctx);
    } catch (const std::exception& e) {
      log.Error("background pass failed", {{"loop", name}, {"err", std::string(e.what())}});
    } catch (...) {
      log.Error("background pass failed", {{"loop", name}, {"err", "unknown exception"}});
    }
    ticks.Done(TickSchedule::Clock::now());
  }
}

}  // namespace wendrel
