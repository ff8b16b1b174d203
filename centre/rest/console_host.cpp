// The host console: one-time credential tickets and the socket route.
#include "centre/rest/console_host.h"

#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/http/tcp.h"
#include "centre/http/websocket.h"
#include "centre/rest/console_guac.h"
#include "centre/rest/console_lock.h"
#include "centre/rest/console_vm.h"
#include "centre/rest/rdp.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

bool cryptoRandom(std::span<unsigned char> buf) {
  // RAND_bytes gives 1 on success and 0 or -1 on failure, so testing for non-zero would take -1
  // for success.
  return RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1;
}

std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half of each byte comes first: 0xa7 becomes "a7". Leading zeros are kept, so 20
    // bytes make 40 characters every time.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// The body of the credential route; member names match in any case.
struct hostCredentialBody {
  std::string Username;
  std::string Password;
  std::string Domain;
};
WENDREL_JSON(hostCredentialBody, F("Username", &R::Username), F("Password", &R::Password),
             F("Domain", &R::Domain))

struct ticketReply {
  std::string ticket;
};
WENDREL_JSON(ticketReply, F("ticket", &R::ticket))

}  // namespace

// An empty function stands for the default, so a caller can replace the clock alone, the random
// source alone, or neither.
hostConsoleCredentials::hostConsoleCredentials(Clock clock, Random random)
    : now_(clock ? std::move(clock) : Clock(Time::Now)),
      random_(random ? std::move(random) : Random(cryptoRandom)) {}

void hostConsoleCredentials::setClock(Clock clock) {
  // put and take call now_ while holding this mutex, so the clock can't be swapped in the middle
  // of a call.
  std::lock_guard lock(mu_);
  now_ = clock ? std::move(clock) : Clock(Time::Now);
}

void hostConsoleCredentials::setRandom(Random random) {
  std::lock_guard lock(mu_);
  random_ = random ? std::move(random) : Random(cryptoRandom);
}

size_t hostConsoleCredentials::size() {
  std::lock_guard lock(mu_);
  return by_.size();
}

std::string hostConsoleCredentials::put(const std::string& username, const std::string& password,
                                        const std::string& domain, const std::string& user,
                                        const std::string& host) {
  Random random;
  {
    std::lock_guard lock(mu_);
    // The function is copied under the lock and called outside it, so a slow random source doesn't
    // hold up other requests, and setRandom may replace the member meanwhile.
    random = random_;
  }
  // The random source is read before the table is locked.
  unsigned char raw[20];
  // A failure leaves before the table is touched: nothing is stored and nothing is swept.
  if (!random(raw)) return "";
  std::string ticket = lowerHex(raw);
  std::lock_guard lock(mu_);
  // The clock runs with the mutex held, so a clock that called back into this table would
  // deadlock.
  const Time now = now_();
  // A ticket whose expiry is exactly now is kept, which matches take: both treat the last instant
  // as live. One made at 0 s survives a sweep at 30 s and goes at any later one.
  std::erase_if(by_, [&](const auto& kv) { return kv.second.expires.Before(now); });
  by_[ticket] = hostConsoleCred{username, password, domain, now.Add(kConsoleTicketLife), user, host};
  return ticket;
}

hostConsoleCredentials::taken hostConsoleCredentials::take(const std::string& ticket,
                                                           const std::string& user,
                                                           const std::string& host) {
  // Leaves before the lock; a request without a ticket has nothing to look up or spend.
  if (ticket.empty()) return {};
  std::lock_guard lock(mu_);
  const Time now = now_();
  auto it = by_.find(ticket);
  if (it == by_.end()) return {};
  // Moved out before the erase, which destroys the stored entry. Erasing ahead of the checks,
  // under the same lock, means that two sockets presenting one ticket can't both get it.
  hostConsoleCred cred = std::move(it->second);
  by_.erase(it);
  // Spent either way; live only within its time, for the one who asked and
  // the host it was asked for.
  if (now.After(cred.expires) || !EqualFold(cred.user, user) || !EqualFold(cred.host, host)) {
    return {};
  }
  // The refusals above return a default taken, with live false and no credential in it, so a
  // caller gets the password only along with live.
  return {std::move(cred.username), std::move(cred.password), std::move(cred.domain), true};
}

std::pair<std::string, std::string> splitDomainUsername(const std::string& username,
                                                        const std::string& domain) {
  if (domain.empty()) {
    // For "A\b\c" the cut is at index 1, giving user "b\c" and domain "A". A leading backslash
    // gives an empty domain and the name without it.
    if (size_t cut = username.find('\\'); cut != std::string::npos) {
      return {username.substr(cut + 1), username.substr(0, cut)};
    }
  }
  return {username, domain};
}

// ---------------------------------------------------------------------------
// Routes.

void Server::handleHostConsoleCredential(http::ResponseWriter& w, http::Request& r) {
  // The body has no size limit of its own beyond what one JSON object takes.
  auto body = r.readBody(std::numeric_limits<size_t>::max());
  hostCredentialBody cred;
  if (!body) {
    writeError(w, 400, "invalid credential body: " + body.error().message());
    return;
  }
  if (auto dec = json::Decode(*body, cred); !dec) {
    writeError(w, 400, "invalid credential body: " + dec.error().message());
    return;
  }
  // Only emptiness is tested and nothing is trimmed: a single space passes as a username or a
  // password.
  if (cred.Username.empty() || cred.Password.empty()) {
    writeError(w, 400, "username and password are both required");
    return;
  }
  auto [username, domain] = splitDomainUsername(cred.Username, cred.Domain);
  // The ticket is bound to jobActor and the path's name, the same two values that
  // handleHostConsole hands to take. Deriving either one differently in one place would make every
  // ticket fail. The host isn't looked up here; the socket route does that.
  const std::string ticket =
      hostConsoleCreds.put(username, cred.Password, domain, jobActor(r), r.pathValue("name"));
  if (ticket.empty()) {
    serverError(w, "issue console credential ticket",
                Error("the cryptographic random source is unavailable"));
    return;
  }
  writeJSON(w, 200, ticketReply{ticket});
}

guacParams hostConsoleParams(const std::string& address, const hostConsoleCredentials::taken& cred,
                             const std::string& width, const std::string& height,
                             const std::string& dpi) {
  // The port appears again as text in the failure message built by handleHostConsole, so the two
  // must change together.
  return {
      {"hostname", address},
      {"port", "3389"},
      {"security", "any"},
      // As for the VM console: self-signed host certificates, no CA for them.
      {"ignore-cert", "true"},
      {"resize-method", "display-update"},
      {"disable-bitmap-caching", "true"},
      {"disable-offscreen-caching", "true"},
      {"disable-glyph-caching", "true"},
      {"username", cred.username},
      {"password", cred.password},
      {"domain", cred.domain},
      {"width", width},
      {"height", height},
      {"dpi", dpi},
  };
}

// The order of the steps matters. Whatever can fail without costing the operator the ticket comes
// first: configuration, then the host lookup. After that the ticket is spent, the opening is
// audited, guacd is dialled, the socket is upgraded and the console's lock is taken. Until the
// upgrade a failure is an ordinary HTTP reply; after it the browser can be told only through the
// WebSocket.
void Server::handleHostConsole(http::ResponseWriter& w, http::Request& r) {
  if (guacdAddr.empty()) {
    writeError(w, 503, "interactive console not configured (no -guacd)");
    return;
  }
  const std::string name = r.pathValue("name");
  const std::string user = jobActor(r);
  auto host = store->GetHost(r.context(), name);
  // The lookup has two ways to come back without a host: an error, answered as a server error, and
  // success with an empty result, answered with 404.
  if (!host) {
    serverError(w, "get host", host.error());
    return;
  }
  if (!*host) {
    writeError(w, 404, "no host named " + name);
    return;
  }
  const std::string address = rdpAddress(**host);
  const std::string width = queryDefault(r, "w", "1280");
  const std::string height = queryDefault(r, "h", "800");
  const std::string dpi = queryDefault(r, "dpi", "96");

  // Spent from here on, whatever happens next.
  const auto cred = hostConsoleCreds.take(r.query("ticket"), user, name);
  if (!cred.live) {
    // A refusal is audited too, with the address alone, as no credential came back to name a user
    // from.
    audit(r, name, "OpenHostConsole",
          "console open REFUSED for host " + name + " (" + address +
              "): no valid one-time credential presented",
          {{"address", address}});
    writeError(w, 401,
               "no valid console credential for " + name +
                   " \u2014 the \"connect as\" prompt's ticket is missing, already used, or "
                   "expired (they last 30s). Reconnect and enter the credential again.");
    return;
  }
  // Written before the dial, so an attempt that then fails to reach guacd is still on record as
  // opened.
  audit(r, name, "OpenHostConsole",
        "interactive console opened on host " + name + " (" + address + ") authenticating as " +
            cred.username,
        {{"address", address}, {"username", cred.username}});

  auto guacd = http::DialTCP(guacdAddr, kGuacdDialTimeout);
  if (!guacd) {
    serverError(w, "dial guacd", guacd.error());
    return;
  }
  auto upgraded = http::UpgradeWebSocket(r, w, consoleUpgradeOptions());
  if (!upgraded) {
    (*guacd)->Close();
    return;
  }
  // Shared because the lock table is given a closer for this same socket while this handler goes
  // on using it.
  std::shared_ptr<http::WebSocket> ws = std::move(*upgraded);
  const std::string key = consoleKey("host", name);
  auto held = consoleLocks.acquire(key, user, closerFor(ws));
  // An id of 0 means that the lock wasn't obtained, so this path returns without a release.
  if (held.id == 0) {
    refuseHeldConsole(*ws, **guacd, key, held, user);
    return;
  }
  // Runs for the whole session. The lambda turns a handshake error into the text that the browser
  // shows.
  auto session = runConsoleSession(
      *ws, **guacd, hostConsoleParams(address, cred, width, height, dpi), width, height, dpi,
      "host " + name, address, [&](const Error& e) {
        return "could not open a console on " + name + " at " + address + ": " + e.message() +
               ". Remote Desktop must be enabled on the host and reachable from the centre on "
               "port 3389.";
      });
  // From the acquire to here there is no other return with the lock held; a new one would have to
  // release it, or the console would stay taken.
  consoleLocks.release(key, held.id);
  (*guacd)->Close();
  ws->Close();
  // The HTTP exchange is long over by now, so the log is the remaining place to report the
  // failure.
  if (!session) {
    log.Warn("host console handshake failed",
             {{"host", name}, {"addr", address}, {"err", session.error()}});
  }
}

}  // namespace wendrel::rest
