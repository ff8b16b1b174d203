// The console lock: who holds each console, and the ways a second
// operator asks for a held one or takes it. One viewer per console: two
// viewers of a VM would share one screen, mouse and keyboard, and two
// connections to a host share one Windows session.
//
// The table lives in memory for the life of the process. Expiry is lazy:
// nothing runs on a timer, each operation on a key first drops what has run
// out there. User names compare ignoring letter case throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace wendrel::http {
class Request;
class WebSocket;
}  // namespace wendrel::http

namespace wendrel::rest {

// A held console's lease: moved only by the holder's poll.
inline constexpr Duration kConsoleLease = std::chrono::seconds(90);
// A hand-over or takeover keeps the console for its new user this long.
inline constexpr Duration kConsoleReservation = std::chrono::seconds(30);
// A request nobody answered is dropped once older than this.
inline constexpr Duration kConsoleRequestLife = std::chrono::seconds(45);

// One console as one caller sees it.
struct ConsoleLockState {
  bool held = false;  // an entry exists, held or reserved
  std::string user;   // the holder, or whom it is reserved for
  bool mine = false;  // user is the caller
  Time since;         // when the entry was stored; zero when free
  std::string heldFor;
  std::string requestBy;
  bool declined = false;  // the caller's request was declined (told once)
  bool reserved = false;  // reserved for the caller
};
WENDREL_JSON(ConsoleLockState, F("held", &R::held), F("user", &R::user, OmitEmpty),
             F("mine", &R::mine), F("since", &R::since), F("heldFor", &R::heldFor, OmitEmpty),
             F("requestBy", &R::requestBy, OmitEmpty), F("declined", &R::declined, OmitEmpty),
             F("reserved", &R::reserved, OmitEmpty))

// Ends a holder's console session, given the reason its viewer reads.
using consoleCloser = std::function<void(const std::string& reason)>;

// The table. Safe for concurrent use: every operation holds one mutex for
// its whole run and reads the clock once, at its start. Closers are never
// run under it: each starts on a task of its own.
class consoleLocks {
 public:
  using Clock = std::function<Time()>;

  // clock defaults to Time::Now.
  explicit consoleLocks(Clock clock = nullptr);
  consoleLocks(const consoleLocks&) = delete;
  consoleLocks& operator=(const consoleLocks&) = delete;

  struct acquired {
    int64_t id = 0;      // > 0: the caller holds the console under this number
    std::string holder;  // when refused: who holds it
    Time since;          // and since when
    Duration age{};      // how long before this call that was
  };
  // A console session of user wants key; close ends that session should
  // somebody else get the console. A console that is free, reserved for
  // user, or held by user (whose older session is then closed, "opened
  // again in another window") is granted.
  acquired acquire(const std::string& key, const std::string& user, consoleCloser close);
  // Moves the lease of user's entry to now + 90 s.
  void renew(const std::string& key, const std::string& user);
  // Removes key's entry if it still carries number id.
  void release(const std::string& key, int64_t id);
  // Records user's request for a console somebody else holds; false when
  // the console is free or user's own.
  bool request(const std::string& key, const std::string& user);
  // The holder's answer to the pending request: an accept reserves the
  // console for the requester and closes the holder's session ("handed over
  // to R"); a decline is told to the requester once. False when user does
  // not hold key or nothing is pending.
  bool respond(const std::string& key, const std::string& user, bool accept);
  // Reserves key for user at once, closing the holder's session ("taken
  // over by T"); the previous user, or "" when the console was free (and
  // nothing is reserved).
  std::string takeover(const std::string& key, const std::string& user);
  // key as user sees it; a pending decline for user is reported once.
  ConsoleLockState state(const std::string& key, const std::string& user);

  void setClock(Clock clock);

 private:
  struct entry;
  std::shared_ptr<entry> expire(const std::string& key, Time now);
  std::shared_ptr<entry> heldBy(const std::string& user, Time now, consoleCloser close);
  std::shared_ptr<entry> reservedFor(const std::string& user, Time now);
  static void runCloser(consoleCloser close, std::string reason);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<entry>> by_;
  int64_t next_ = 0;
  Clock now_;
};

// "vm:web01": kind and name trimmed, joined by ":", lower-cased.
std::string consoleKey(std::string_view kind, std::string_view name);

// "89 seconds ago", "1 minutes ago", "1 hours ago": whole units cut toward
// zero, seconds under 90 s, minutes under 90 min; nothing is singular.
std::string humanSince(Duration d);

// The console a lock route's query names: kind "vm" or "host" (trimmed,
// any case) and a non-empty trimmed name.
struct lockTarget {
  std::string key;    // consoleKey(kind, name)
  std::string label;  // "vm Web01": the kind, a blank, the name as given
  std::string name;   // trimmed, case kept
};
std::optional<lockTarget> targetFrom(const http::Request& r);

// The closer of a console socket: a close frame 1008 with the reason,
// written within 2 s, then the connection closed. It holds the socket only
// weakly, so a session that has ended meanwhile is left alone.
consoleCloser closerFor(const std::shared_ptr<http::WebSocket>& ws);

}  // namespace wendrel::rest
