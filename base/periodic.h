// The timer of every background loop of the centre.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace wendrel {

// Runs pass(ctx) one period after the call, then once per period, until ctx
// ends; then returns. A period of zero or less means fallback. A pass reports
// its own failures; one that throws is logged at ERROR under the loop's name
// and the loop goes on at the next period, so no loop ever ends the process.
// Cancelling ctx wakes a waiting loop at once.
void RunEvery(const Context& ctx, Duration period, Duration fallback, std::string_view name,
              const Logger& log, const std::function<void(const Context&)>& pass);

}  // namespace wendrel
