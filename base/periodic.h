// The timer of every background loop of the centre.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace wendrel {

// When the passes of a loop fall due. Ticks come at start + k·period; ticks
// that fall while a pass runs collapse into one pass at once after it, and
// the ticks after that keep their places. Not safe for concurrent use.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Duration period);

  // When the next pass may start; an instant not after now means at once.
  Clock::time_point Due() const;
  // A pass starts (at Due() or later).
  void Take();
  // The pass that started last ended at now.
  void Done(Clock::time_point now);

 private:
  Clock::time_point start_;
  Duration period_;
  Clock::time_point next_;  // the next tick not yet delivered
  bool waiting_ = false;    // a tick fell while the last pass ran
};

// Runs pass(ctx) one period after the call, then on the ticks of a
// TickSchedule, until ctx ends; then returns. A period of zero or less means
// fallback. A pass reports its own failures; one that throws is logged at
// ERROR under the loop's name and the loop goes on at the next tick, so no
// loop ever ends the process. Cancelling ctx wakes a waiting loop at once.
void RunEvery(const Context& ctx, Duration period, Duration fallback, std::string_view name,
              const Logger& log, const std::function<void(const Context&)>& pass);

}  // namespace wendrel
