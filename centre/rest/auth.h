// Operator sessions and roles: bearer tokens, the session store over the
// Store, which requests need no session, and what each role may do.
//
// A token is 32 random bytes in lower-case hex. The client holds it; the
// centre keeps only its SHA-256 hash, so a read of the sessions table gives
// nobody a way in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/http/http.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::rest {

// A session lives this long from its creation or its last slide.
inline constexpr Duration kSessionLife = std::chrono::hours(12);
// A lookup slides the session when less than this is left, so a session in
// steady use is written about once an hour, not on every request.
inline constexpr Duration kSessionSlideBelow = std::chrono::hours(11);

// 32 bytes from the cryptographic random source as 64 lower-case hex
// characters.
Result<std::string> newToken();

// The SHA-256 digest of the token's text as 64 lower-case hex characters.
std::string hashToken(std::string_view token);

// The signed-in operator a request carries once withAuth let it through.
struct session {
  std::string username;
  std::string role;
  Time expires;
};

// Sessions over the Store. Safe for concurrent use: it keeps no state of its
// own beyond what it was built with, and the Store carries its own locks.
// Two requests sliding one session at once both write about now + 12 h; the
// last write wins.
class sessionStore {
 public:
  using Clock = std::function<Time()>;

  // clock defaults to Time::Now.
  sessionStore(store::Store& st, Logger log, Clock clock = nullptr);

  // Draws a token and stores a session for it, expiring 12 h from now.
  // Nothing is stored when the random source or the store fails.
  Result<std::string> create(const Context& ctx, const std::string& username,
                             const std::string& role);
  // The live session of token, sliding it when under 11 h remain. Never an
  // error: an empty token, a store failure (logged) or an expired session
  // (deleted) all read as none. A session is still valid at the very
  // instant of its expiry.
  std::optional<session> lookup(const Context& ctx, std::string_view token);
  // Deletes the session of token; an empty token does nothing, and a store
  // failure is only logged.
  void revoke(const Context& ctx, std::string_view token);

  // For tests: the clock expiries are judged and set by.
  void setClock(Clock clock);

 private:
  store::Store* st_;
  Logger log_;
  Clock now_;
};

// The token a request presents: the trimmed rest of an "Authorization"
// header beginning exactly "Bearer " (even when that rest is empty),
// otherwise the query parameter "token" without trailing "?" characters.
// Empty when there is none.
std::string bearerToken(const http::Request& r);

// True when the request needs no session: every path outside /api/ and
// /agent/, everything under /api/v1/auth/ and /agent/, and GET (not HEAD)
// of one library file under /api/v1/isos/ (the rest of the path a single
// segment): an image by its name alone, a staged virtual disk only with a
// link signed under downloadKey that has not expired by now.
bool authOpen(const http::Request& r, std::string_view downloadKey, Time now);

// Whether role may make this request. "admin" may do anything; "operator"
// is refused the users and backup paths, settings and credential changes
// and agent removal; every other role text is read-only: GET and HEAD
// only, and neither the console sockets nor the backup paths.
bool roleAllows(std::string_view role, const http::Request& r);

// The session withAuth put into the request; null when there is none.
const session* sessionFromCtx(const http::Request& r);

// The sign-in body.
struct credsBody {
  std::string username;
  std::string password;
};
WENDREL_JSON(credsBody, F("username", &R::username), F("password", &R::password))

// bcrypt takes at most this many bytes of a password; longer ones are
// refused rather than cut short without the owner knowing.
inline constexpr size_t kMaxPasswordBytes = 72;

// A bcrypt "$2b$" hash of password at cost 10 with a fresh salt. Fails for a
// password over 72 bytes or holding a NUL byte (which would end it early).
Result<std::string> hashPassword(std::string_view password);

// Whether password matches the stored crypt hash, in constant time over the
// hash text. Any failure (a malformed hash, a phrase the hash function
// refuses) reads as a mismatch. A hash is computed even then, so a refusal
// costs as much as a wrong password.
bool passwordMatches(std::string_view hash, std::string_view password);

// A well-formed cost-10 bcrypt hash that matches no practical password: a
// sign-in for a name without an account is compared against it, so that it
// takes as long as a wrong password.
extern const std::string_view kDummyPasswordHash;

}  // namespace wendrel::rest
