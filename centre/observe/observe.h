// The channel observer: per host, whether its agent's last status report
// came over a channel with a client certificate, and when.
//
// One observer lives for the whole process, shared by the agent service
// (which records) and the REST server (which reads). It lives in memory
// only: it starts empty, and entries are replaced but never removed.
//
// A ChannelObserver is safe for concurrent use from any number of threads.
// Each operation takes the lock for one map access and calls nothing else
// while holding it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace wendrel::observe {

// What the observer keeps for one host.
struct Observation {
  bool Secure = false;  // the last ReportStatus carried a client certificate
  Time LastSeen;        // when that call arrived, in UTC
};

class ChannelObserver {
 public:
  using Clock = std::function<Time()>;

  // An empty observer on the system clock.
  ChannelObserver() = default;
  // An empty observer whose LastSeen comes from clock (converted to UTC).
  explicit ChannelObserver(Clock clock) : clock_(std::move(clock)) {}

  ChannelObserver(const ChannelObserver&) = delete;
  ChannelObserver& operator=(const ChannelObserver&) = delete;

  // Sets host's entry to {secure, now in UTC}, replacing any earlier one.
  // The host name is the key exactly as given (letter case counts); an
  // empty name records nothing.
  void Record(std::string_view host, bool secure);

  // The entry of exactly that host name, or std::nullopt when there is none.
  std::optional<Observation> Get(std::string_view host) const;

 private:
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Observation, std::less<>> hosts_;
};

// An empty observer, ready to share.
std::shared_ptr<ChannelObserver> New();

// The same operations on an observer that may be absent (null): Record does
// nothing and Get finds nothing.
void Record(ChannelObserver* observer, std::string_view host, bool secure);
std::optional<Observation> Get(const ChannelObserver* observer, std::string_view host);

}  // namespace wendrel::observe
