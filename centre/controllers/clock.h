// Where the controllers read the current instant.
#pragma once

#include <functional>

#include "base/time.h"

namespace wendrel::controllers {

// A clock for the controllers; null means Time::Now.
using Clock = std::function<Time()>;

// The clock's instant in UTC.
inline Time clockNow(const Clock& clock) { return (clock ? clock() : Time::Now()).UTC(); }

}  // namespace wendrel::controllers
