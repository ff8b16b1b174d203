/*
 * Keeps the latest sighting of each host in one map guarded by a shared mutex: a record takes the
 * lock exclusively, a lookup shares it and leaves with a copy of the entry. The free functions add
 * a null check and forward to the same methods.
 */
#include "centre/observe/observe.h"

#include <mutex>

namespace wendrel::observe {

void ChannelObserver::Record(std::string_view host, bool secure) {
  if (host.empty()) return;
  // The clock is read before the lock: nothing outside runs under it.
  Observation seen{.Secure = secure, .LastSeen = (clock_ ? clock_() : Time::Now()).UTC()};
  std::unique_lock lock(mu_);
  // The map's transparent comparator accepts a string_view directly, so a std::string is built
  // only when a host is first inserted.
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    hosts_.emplace(std::string(host), seen);
  } else {
    it->second = seen;
  }
}

std::optional<Observation> ChannelObserver::Get(std::string_view host) const {
  std::shared_lock lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ChannelObserver> New() { return std::make_shared<ChannelObserver>(); }

void Record(ChannelObserver* observer, std::string_view host, bool secure) {
  if (observer) observer->Record(host, secure);
}

std::optional<Observation> Get(const ChannelObserver* observer, std::string_view host) {
  if (!observer) return std::nullopt;
  return observer->Get(host);
}

}  // namespace wendrel::observe
