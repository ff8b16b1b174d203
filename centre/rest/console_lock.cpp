// The console lock table and its four routes.
#include "centre/rest/console_lock.h"

#include <thread>

#include "base/unicode.h"
#include "centre/http/http.h"
#include "centre/http/websocket.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

// An entry is either a live session, which has close and ends by lease, or a reservation, which
// has reservedFor and ends by reservedUntil. Both set user, so checks against the holder work the
// same on either kind.
struct consoleLocks::entry {
  std::string user;  // the holder; in a reservation, whom it is for
  // Drawn from next_ for sessions and reservations alike, so the release of a replaced session
  // matches no later entry.
  int64_t id = 0;
  Time since;
  Time lease;           // read only while close is set
  consoleCloser close;  // none in a reservation
  std::string requestBy;
  Time requestAt;
  // Stays until this user reads the state, somebody asks again or the entry goes; it has no age
  // limit of its own.
  std::string declinedFor;
  std::string reservedFor;
  Time reservedUntil;
};

// An empty clock is replaced here and in setClock because calling an empty std::function throws.
consoleLocks::consoleLocks(Clock clock) : now_(clock ? std::move(clock) : Clock(Time::Now)) {}

void consoleLocks::setClock(Clock clock) {
  std::lock_guard lock(mu_);
  now_ = clock ? std::move(clock) : Clock(Time::Now);
}

// The thread lets a closer take its time, or call back into the table, without holding up the
// caller. It is detached, so close and reason are moved into it, and whatever close refers to must
// still exist when it runs.
void consoleLocks::runCloser(consoleCloser close, std::string reason) {
  if (!close) return;
  std::thread([close = std::move(close), reason = std::move(reason)] { close(reason); }).detach();
}

// Call with mu_ held. Returns null for a free console, so callers need no expiry checks of their
// own. The limits are strict: a lease taken at 0 s still holds at exactly 90 s and is dropped at
// the first lookup after that.
std::shared_ptr<consoleLocks::entry> consoleLocks::expire(const std::string& key, Time now) {
  auto it = by_.find(key);
  if (it == by_.end()) return nullptr;
  auto& e = it->second;
  if (!e->close && !e->reservedFor.empty() && e->reservedUntil.Before(now)) {
    by_.erase(it);
    return nullptr;
  }
  // A lapsed lease frees the console; the session itself runs on until it
  // ends by itself, and its release then finds nothing of its own.
  if (e->close && e->lease.Before(now)) {
    by_.erase(it);
    return nullptr;
  }
  // Only the request goes, not the entry: one made at 0 s is still pending at 45 s and gone at 46
  // s.
  if (!e->requestBy.empty() && now.Sub(e->requestAt) > kConsoleRequestLife) {
    e->requestBy.clear();
    e->requestAt = Time();
  }
  return e;
}

// Only builds the entry; the caller stores it, and must hold mu_ because of next_. The new entry
// carries no request or decline, so storing it over an old one drops both.
std::shared_ptr<consoleLocks::entry> consoleLocks::heldBy(const std::string& user, Time now,
                                                          consoleCloser close) {
  auto e = std::make_shared<entry>();
  e->user = user;
  e->id = ++next_;
  e->since = now;
  e->lease = now.Add(kConsoleLease);
  e->close = std::move(close);
  return e;
}

std::shared_ptr<consoleLocks::entry> consoleLocks::reservedFor(const std::string& user, Time now) {
  auto e = std::make_shared<entry>();
  e->user = user;
  e->reservedFor = user;
  e->id = ++next_;
  e->since = now;
  e->reservedUntil = now.Add(kConsoleReservation);
  return e;
}

consoleLocks::acquired consoleLocks::acquire(const std::string& key, const std::string& user,
                                             consoleCloser close) {
  // Declared outside the locked block so that the old session's closer starts after mu_ is free.
  consoleCloser ended;
  acquired out;
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    auto e = expire(key, now);
    if (e && !e->close && !e->reservedFor.empty() && EqualFold(e->reservedFor, user)) {
      e = nullptr;  // the reservation has no session to end
    } else if (e && EqualFold(e->user, user)) {
      ended = e->close;  // another window of the same user
      e = nullptr;
    }
    // Numbers start at 1, so id 0 marks the refusal. The caller's close is dropped without being
    // run.
    if (e) return {0, e->user, e->since, now.Sub(e->since)};
    auto fresh = heldBy(user, now, std::move(close));
    out.id = fresh->id;
    by_[key] = std::move(fresh);
  }
  runCloser(std::move(ended), "opened again in another window");
  return out;
}

// expire comes first, so a poll that arrives after the lease has run out finds nothing to renew
// and does not bring the session back.
void consoleLocks::renew(const std::string& key, const std::string& user) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  auto e = expire(key, now);
  if (e && EqualFold(e->user, user)) e->lease = now.Add(kConsoleLease);
}

// Matches by number, not by user: if ada's session 1 lapsed and bob now holds the console as 2,
// ada's late release(key, 1) leaves bob's entry alone.
void consoleLocks::release(const std::string& key, int64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_.find(key);
  if (it != by_.end() && it->second->id == id) by_.erase(it);
}

bool consoleLocks::request(const std::string& key, const std::string& user) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  auto e = expire(key, now);
  if (!e || EqualFold(e->user, user)) return false;
  e->requestBy = user;
  e->requestAt = now;
  e->declinedFor.clear();
  return true;
}

bool consoleLocks::respond(const std::string& key, const std::string& user, bool accept) {
  consoleCloser ended;
  std::string requester;
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    auto e = expire(key, now);
    if (!e || !EqualFold(e->user, user) || e->requestBy.empty()) return false;
    // Copied because a decline clears the entry's own field, and because the closer's reason needs
    // the name after unlocking.
    requester = e->requestBy;
    if (!accept) {
      e->requestBy.clear();
      e->requestAt = Time();
      e->declinedFor = requester;
      return true;
    }
    ended = e->close;
    by_[key] = reservedFor(requester, now);
  }
  runCloser(std::move(ended), "handed over to " + requester);
  return true;
}

// Does not compare user with the holder: a caller who takes its own console also has its session
// closed and gets a reservation in its place.
std::string consoleLocks::takeover(const std::string& key, const std::string& user) {
  consoleCloser ended;
  std::string previous;
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    auto e = expire(key, now);
    if (!e) return "";
    previous = e->user;
    ended = e->close;
    by_[key] = reservedFor(user, now);
  }
  runCloser(std::move(ended), "taken over by " + user);
  return previous;
}

ConsoleLockState consoleLocks::state(const std::string& key, const std::string& user) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  auto e = expire(key, now);
  ConsoleLockState s;
  if (!e) return s;
  s.held = true;
  s.user = e->user;
  s.mine = EqualFold(e->user, user);
  s.since = e->since;
  s.heldFor = humanSince(now.Sub(e->since));
  s.requestBy = e->requestBy;
  // Only the user who was declined uses up the mark; a poll by the holder or a third user leaves
  // it in place.
  if (!e->declinedFor.empty() && EqualFold(e->declinedFor, user)) {
    s.declined = true;
    e->declinedFor.clear();  // told once
  }
  s.reserved = !e->reservedFor.empty() && EqualFold(e->reservedFor, user);
  return s;
}

std::string consoleKey(std::string_view kind, std::string_view name) {
  std::string key(TrimSpace(kind));
  key.push_back(':');
  key.append(TrimSpace(name));
  return ToLower(key);
}

std::string humanSince(Duration d) {
  using namespace std::chrono;
  // A negative age, as after the clock was set back, also lands here and is shown as 0.
  if (d < seconds(90)) {
    const auto s = duration_cast<seconds>(d).count();
    return std::to_string(s > 0 ? s : 0) + " seconds ago";
  }
  if (d < minutes(90)) return std::to_string(duration_cast<minutes>(d).count()) + " minutes ago";
  return std::to_string(duration_cast<hours>(d).count()) + " hours ago";
}

std::optional<lockTarget> targetFrom(const http::Request& r) {
  // kind is folded before the comparison, so "VM" passes; name keeps its case for the label and
  // the audit, and only the key folds it.
  const std::string kind = ToLower(TrimSpace(r.query("kind")));
  const std::string name(TrimSpace(r.query("name")));
  if ((kind != "vm" && kind != "host") || name.empty()) return std::nullopt;
  return lockTarget{consoleKey(kind, name), kind + " " + name, name};
}

consoleCloser closerFor(const std::shared_ptr<http::WebSocket>& ws) {
  std::weak_ptr<http::WebSocket> weak = ws;
  return [weak](const std::string& reason) {
    if (auto sock = weak.lock()) {
      // The deadline counts from the moment the closer runs, not from when it was made; sock keeps
      // the socket alive during the call.
      sock->CloseWith(http::kClosePolicyViolation, reason,
                      std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
  };
}

// ---------------------------------------------------------------------------
// Routes.

namespace {

constexpr std::string_view kBadTarget = "kind must be vm or host, and name is required";

struct consoleRequestReply {
  bool asked = false;
  ConsoleLockState state;
};
WENDREL_JSON(consoleRequestReply, F("asked", &R::asked), F("state", &R::state))

struct consoleTakeoverReply {
  bool taken = false;
  std::string from;
  ConsoleLockState state;
};
WENDREL_JSON(consoleTakeoverReply, F("taken", &R::taken), F("from", &R::from, OmitEmpty),
             F("state", &R::state))

}  // namespace

void Server::handleConsoleLock(http::ResponseWriter& w, http::Request& r) {
  auto t = targetFrom(r);
  if (!t) {
    writeError(w, 400, kBadTarget);
    return;
  }
  const std::string user = jobActor(r);
  consoleLocks.renew(t->key, user);
  writeJSON(w, 200, consoleLocks.state(t->key, user));
}

void Server::handleConsoleRequest(http::ResponseWriter& w, http::Request& r) {
  auto t = targetFrom(r);
  if (!t) {
    writeError(w, 400, kBadTarget);
    return;
  }
  const std::string user = jobActor(r);
  const bool asked = consoleLocks.request(t->key, user);
  if (asked) log.Info("console handover requested", {{"target", t->label}, {"by", user}});
  // A request that could not be placed is still a 200: asked is false and state shows whether the
  // console is free or the caller's own. state takes the mutex anew, so another operation may come
  // in between.
  writeJSON(w, 200, consoleRequestReply{asked, consoleLocks.state(t->key, user)});
}

void Server::handleConsoleRespond(http::ResponseWriter& w, http::Request& r) {
  auto t = targetFrom(r);
  if (!t) {
    writeError(w, 400, kBadTarget);
    return;
  }
  const std::string user = jobActor(r);
  // A missing value or any other word counts as a decline.
  const bool accept = EqualFold(TrimSpace(r.query("accept")), "true");
  if (!consoleLocks.respond(t->key, user, accept)) {
    writeError(w, 409, "there is no pending request for this console, or you are not holding it");
    return;
  }
  log.Info("console handover answered", {{"target", t->label}, {"by", user}, {"accepted", accept}});
  writeJSON(w, 200, consoleLocks.state(t->key, user));
}

void Server::handleConsoleTakeover(http::ResponseWriter& w, http::Request& r) {
  auto t = targetFrom(r);
  if (!t) {
    writeError(w, 400, kBadTarget);
    return;
  }
  const std::string user = jobActor(r);
  const std::string from = consoleLocks.takeover(t->key, user);
  // A free console is not an error, but nothing was taken, so no audit or log line is written.
  if (from.empty()) {
    writeJSON(w, 200, consoleTakeoverReply{false, "", consoleLocks.state(t->key, user)});
    return;
  }
  audit(r, t->name, "TakeOverConsole",
        "took the " + t->label + " console from " + from + ", ending their session",
        {{"from", from}});
  log.Info("console taken over", {{"target", t->label}, {"by", user}, {"from", from}});
  writeJSON(w, 200, consoleTakeoverReply{true, from, consoleLocks.state(t->key, user)});
}

}  // namespace wendrel::rest
