#include "centre/quiesce/quiesce.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace wendrel::quiesce {

struct Registry::State {
  mutable std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> hosts;
};

Registry::Registry() : state_(std::make_shared<State>()) {}
Registry::~Registry() = default;

std::string Key(std::string_view host) {
  std::string key(host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Release Begin(Registry* registry, std::string_view host, std::string reason) {
  if (!registry) return [] {};
  return registry->Begin(host, std::move(reason));
}

std::optional<std::string> Quiesced(const Registry* registry, std::string_view host) {
  if (!registry) return std::nullopt;
  return registry->Quiesced(host);
}

Release Registry::Begin(std::string_view host, std::string reason) {
  if (host.empty()) return [] {};
  std::string key = Key(host);
  {
    std::unique_lock lock(state_->mu);
    state_->hosts.insert_or_assign(key, std::move(reason));
  }
  // The flag is shared by every copy of the release, so the mark goes at
  // most once whichever copy runs first. The state is held weakly: a release
  // kept past the registry's end has nothing left to remove.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<State> weak = state_;
  return [done, weak, key = std::move(key)] {
    if (done->exchange(true)) return;
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mu);
    state->hosts.erase(key);
  };
}

std::optional<std::string> Registry::Quiesced(std::string_view host) const {
  if (host.empty()) return std::nullopt;
  std::string key = Key(host);
  std::shared_lock lock(state_->mu);
  auto it = state_->hosts.find(key);
  if (it == state_->hosts.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<Registry> New() { return std::make_shared<Registry>(); }

}  // namespace wendrel::quiesce
