// The host console's one-time credential tickets. The operator's typed
// credential never travels in the console socket's URL: the page exchanges
// it for a ticket that lives 30 s, bound to the operator who asked and the
// host it was asked for, and the first socket that presents it spends it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/time.h"
#include "centre/rest/console_guac.h"

namespace wendrel::rest {

// How long a ticket stays live after it was made.
inline constexpr Duration kConsoleTicketLife = std::chrono::seconds(30);

// What a ticket stands for.
struct hostConsoleCred {
  std::string username;  // for the RDP logon, without a domain part
  std::string password;
  std::string domain;  // may be empty
  Time expires;
  std::string user;  // the operator who asked for the ticket
  std::string host;  // the host it was asked for
};

// The ticket table: in memory only, lost on restart. Safe for concurrent
// use: put and take each hold one mutex for their whole run.
class hostConsoleCredentials {
 public:
  using Clock = std::function<Time()>;
  // Fills its buffer from a cryptographic random source; false on failure.
  using Random = std::function<bool(std::span<unsigned char>)>;

  // Defaults: Time::Now and OpenSSL's random source.
  explicit hostConsoleCredentials(Clock clock = nullptr, Random random = nullptr);
  hostConsoleCredentials(const hostConsoleCredentials&) = delete;
  hostConsoleCredentials& operator=(const hostConsoleCredentials&) = delete;

  // Stores the credential under a new ticket (40 lower-case hex characters
  // from 20 random bytes), live for 30 s, for user at host. Tickets already
  // expired are swept first; nothing else sweeps. "" when the random source
  // fails.
  std::string put(const std::string& username, const std::string& password,
                  const std::string& domain, const std::string& user, const std::string& host);

  struct taken {
    std::string username;
    std::string password;
    std::string domain;
    bool live = false;
  };
  // Spends ticket: deletes it whatever it holds. It is live when it was
  // found, now is not past its expiry, and it was made for this user and
  // this host (both ignoring case). An empty ticket is never live and leaves
  // the table alone.
  taken take(const std::string& ticket, const std::string& user, const std::string& host);

  // For tests.
  void setClock(Clock clock);
  void setRandom(Random random);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, hostConsoleCred> by_;
  Clock now_;
  Random random_;
};

// (username, domain) for the logon. The down-level form: with no domain
// given, "CORP\admin" gives user "admin" and domain "CORP" (split at the
// first backslash, the rest kept whole). With a domain, or without a
// backslash, both pass unchanged; "admin@corp.example" stays as typed.
std::pair<std::string, std::string> splitDomainUsername(const std::string& username,
                                                        const std::string& domain);

// The connection arguments of a host console: RDP on port 3389 with the
// ticket's credential, no preconnection blob.
guacParams hostConsoleParams(const std::string& address, const hostConsoleCredentials::taken& cred,
                             const std::string& width, const std::string& height,
                             const std::string& dpi);

}  // namespace wendrel::rest
