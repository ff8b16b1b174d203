// The quiesce registry: hosts marked so that the agent service withholds
// their pending jobs, each with the reason it logs while it does.
//
// One registry lives for the whole process, shared by the agent service
// (which asks Quiesced on every pull) and the REST server (which marks a
// host while it replaces the host's agent). It lives in memory only.
//
// Hosts are keyed by their name with the ASCII letters A-Z lowered and
// every other byte kept, so "HOST1" and "host1" are one host while "Ä" and
// "ä" stay two.
//
// The registry keeps one mark per host, not a count: a second Begin replaces
// the reason, and the first release that runs removes the mark, whoever set
// it.
//
// A Registry is safe for concurrent use from any number of threads, and so
// is every release it hands out. Each operation takes the lock for one map
// access and calls nothing else while holding it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::quiesce {

// Ends one Begin. The first call removes the host's mark; later calls (of
// this release or of any copy of it) do nothing, even when a newer Begin
// has marked the host again meanwhile. A release may outlive its registry;
// it then does nothing.
using Release = std::function<void()>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Marks host with reason, replacing any reason already stored for it, and
  // returns the release that removes the mark. An empty host name marks
  // nothing and returns a release that does nothing.
  Release Begin(std::string_view host, std::string reason);

  // The reason host is marked with, or std::nullopt when it is not marked
  // (and always for an empty name).
  std::optional<std::string> Quiesced(std::string_view host) const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the releases
};

// An empty registry, ready to share.
std::shared_ptr<Registry> New();

// The same operations on a registry that may be absent (null): Begin marks
// nothing and returns a release that does nothing; Quiesced finds nothing.
Release Begin(Registry* registry, std::string_view host, std::string reason);
std::optional<std::string> Quiesced(const Registry* registry, std::string_view host);

// host with the ASCII letters A-Z lowered, every other byte unchanged.
std::string Key(std::string_view host);

}  // namespace wendrel::quiesce
