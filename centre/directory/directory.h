// The directory (LDAP) client: checks operators against an LDAP directory,
// normally Active Directory.
//
// The client is stateless and knows nothing of the REST server, the store or
// sessions. Every operation is handed the settings (Config) and the service
// account's password, opens one connection of its own, does its work,
// closes the connection on every path, and returns a result or an Error
// whose text an operator can act on. Calls are independent and may run at
// the same time from any number of threads. Nothing is logged here.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "centre/directory/config.h"

namespace wendrel::directory {

// The class of a failure, in this order. At sign-in 4 and 5 are a plain
// refusal; 4 to 7 are the directory's refusals, which may end an operator's
// access, while 0 to 3 are failures to ask it.
enum Kind : int {
  KindConfig = 0,          // the settings or the request cannot be used
  KindUnreachable = 1,     // unreachable, or failed during an operation
  KindCertificate = 2,     // the server's certificate was refused
  KindBindRefused = 3,     // the service account was refused
  KindBadCredentials = 4,  // no login or password, or the password was refused
  KindNoSuchUser = 5,      // no account matches the login
  KindDisabled = 6,        // the account is disabled in the directory
  KindNoRole = 7,          // the account is in no group mapped to a role
};

// What failed underneath an Error: the LDAP library's or the network's own
// account of it.
struct Cause {
  enum class Class {
    Result,          // the server answered with result code `code`
    ConnectionLost,  // the connection failed or was already closed
    Timeout,         // no answer in time
    Network,         // another network failure (refused, reset, ...)
    UntrustedCA,     // the certificate's issuer is not trusted
    WrongName,       // the certificate does not name the host
    InvalidCert,     // expired, not yet valid, or otherwise invalid
    CertRefused,     // any other certificate verification failure
    Unresolved,      // the host name does not resolve
    Other,
  };
  Class cls = Class::Other;
  int code = 0;  // the LDAP result code, with Class::Result
  std::string text;

  // code when the server answered, else -1.
  int ResultCode() const { return cls == Class::Result ? code : -1; }
};

// Every failure the client reports.
struct Error {
  Kind kind = KindConfig;
  std::string Msg;           // one sentence for the operator
  std::optional<Cause> cause;
  // The account's name, filled only when Authenticate refuses an account it
  // found (kinds 6 and 7), so the caller can act on the stored user.
  std::string Username;
  // The failure belongs to the one account asked about (the user filter
  // matched several), not to the directory as a whole.
  bool perUser = false;

  // Msg, or Msg + ": " + the cause's text.
  std::string text() const;
  // The cause, or null.
  const Cause* Unwrap() const { return cause ? &*cause : nullptr; }
  bool PerUser() const { return perUser; }
};

template <class T>
using Expected = std::expected<T, Error>;

// An operator the directory accepted.
struct Identity {
  // The account's userPrincipalName, else its sAMAccountName, else the
  // login as typed without surrounding white space.
  std::string Username;
  std::string DN;
  std::string Role;  // "admin", "operator" or "readonly"
};

// One row of CheckGroups.
struct GroupCheck {
  std::string dn;  // as configured
  std::string role;
  bool exists = false;
};
WENDREL_JSON(GroupCheck, F("dn", &R::dn), F("role", &R::role), F("exists", &R::exists))

// The TLS settings of one connection, built afresh from the Config.
struct TLSConfig {
  // TLS 1.2 at least, always; a certificate is always demanded.
  std::string serverName;  // expected in the certificate; empty: none given
  // PEM of the trusted roots, when the Config's CA text held any; empty
  // means the system's roots.
  std::string rootsPEM;
};

// A search as the client asks it. Aliases are never dereferenced, types-only
// is off and no controls are sent.
struct SearchRequest {
  enum class Scope { BaseObject, WholeSubtree };
  std::string baseDN;
  Scope scope = Scope::WholeSubtree;
  int sizeLimit = 0;
  int timeLimit = 0;  // seconds
  std::string filter;
  std::vector<std::string> attributes;
  bool derefNever = true;
  bool typesOnly = false;
};

// One entry a search found: its DN and attribute values by the names the
// server gave.
struct Entry {
  std::string DN;
  std::map<std::string, std::vector<std::string>> attributes;
  // The first value of the attribute named exactly so; empty when absent.
  std::string First(const std::string& name) const;
};

// An open connection to a directory. Not safe for concurrent use; one
// operation owns it.
class Conn {
 public:
  virtual ~Conn() = default;
  // A simple bind.
  virtual std::expected<void, Cause> Bind(const std::string& dn, const std::string& password) = 0;
  // The entries found. A search that stops at its size limit fails with
  // result code 4, whatever it found by then.
  virtual std::expected<std::vector<Entry>, Cause> Search(const SearchRequest& req) = 0;
  virtual std::expected<void, Cause> StartTLS(const TLSConfig& tls) = 0;
  // Idempotent.
  virtual void Close() = 0;
};

// Opens a connection to the Config's URL: TLS from the first byte for
// ldaps://, with tls; a dial time-out of 10 s and 15 s per request.
using DialFunc =
    std::function<std::expected<std::unique_ptr<Conn>, Cause>(const Config&, const TLSConfig&)>;

// The real dial through the LDAP library, which a hook may wrap.
std::expected<std::unique_ptr<Conn>, Cause> DialLDAP(const Config& cfg, const TLSConfig& tls);

// The eight rules a Config must pass before it is stored or used; a disabled
// Config always passes. The first rule broken gives its kind-0 Error.
std::expected<void, Error> Validate(const Config& cfg);

// v escaped as a value in a search filter: "\", "*", "(", ")", NUL and
// bytes above 0x7F become "\" and two lower-case hex digits.
std::string EscapeFilterValue(std::string_view v);

// The text that stands for "{login}" in a user filter: the login trimmed,
// cut after its last "\" (so "DOMAIN\user" searches for "user"), then
// escaped as a filter value ("\", "*", "(", ")", NUL and bytes above 0x7F as
// "\" and two lower-case hex digits).
std::string EscapeLogin(std::string_view login);

// The directory client. Its one field is the dial hook; without one it dials
// for real.
class Client {
 public:
  DialFunc dial;

  // Signs an operator in with the login and password typed at sign-in and
  // finds the role their groups grant. An empty login or password fails
  // with kind 4 before anything is sent.
  Expected<Identity> Authenticate(const Config& cfg, const std::string& servicePassword,
                                  const std::string& login, const std::string& password) const;
  // Re-checks an operator signed in earlier, by the stored username:
  // still there, still enabled, and which role now. Does not test enabled.
  Expected<Identity> Revalidate(const Config& cfg, const std::string& servicePassword,
                                const std::string& username) const;
  // Binds the service account and checks that every mapped group exists:
  // one row per non-blank group, admin, operator, then read-only lists.
  Expected<std::vector<GroupCheck>> CheckGroups(const Config& cfg,
                                                const std::string& servicePassword) const;
};

// A client that dials for real.
Client NewClient();

}  // namespace wendrel::directory
