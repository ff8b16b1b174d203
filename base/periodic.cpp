#include "base/periodic.h"

#include <exception>
#include <string>

namespace wendrel {

void RunEvery(const Context& ctx, Duration period, Duration fallback, std::string_view name,
              const Logger& log, const std::function<void(const Context&)>& pass) {
  const Duration every = period > Duration::zero() ? period : fallback;
  while (!ctx.WaitFor(every)) {
    try {
      pass(ctx);
    } catch (const std::exception& e) {
      log.Error("background pass failed", {{"loop", name}, {"err", std::string(e.what())}});
    } catch (...) {
      log.Error("background pass failed", {{"loop", name}, {"err", "unknown exception"}});
    }
  }
}

}  // namespace wendrel
