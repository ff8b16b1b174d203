#include "centre/cmd/background.h"

#include <utility>

namespace wendrel::cmd {

BackgroundTasks::BackgroundTasks(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void BackgroundTasks::Start(std::string name, std::function<void(const Context&)> loop) {
  names_.push_back(std::move(name));
  threads_.emplace_back([ctx = ctx_, loop = std::move(loop)] { loop(ctx); });
}

void BackgroundTasks::Stop() {
  cancel_.Cancel();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace wendrel::cmd
