// What the client asks of the directory and how it reads the answers. The
// LDAP library itself is behind Conn (ldap_conn.cpp).
#include "centre/directory/directory.h"

#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "base/net.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/directory/pem.h"

namespace wendrel::directory {

namespace {

// Signs operators in, re-checks them and checks the mapped groups by running a fixed sequence of
// binds and searches over one Conn. Each Client method passes Validate, then bindService, which
// dials, upgrades to TLS if asked and binds the service account; user and group searches then use
// that same connection. The order matters because a bind changes who the later searches run as, so
// Authenticate binds the service account again after testing the user's password. A Cause becomes
// an Error through classifyConn while connecting and mostly through classifyOp afterwards.
constexpr std::string_view kLoginPlaceholder = "{login}";
// Both alternatives take the same login, so one search finds an account by either name: alice is
// looked for as userPrincipalName=alice or sAMAccountName=alice.
constexpr std::string_view kDefaultUserFilter =
    "(&(objectCategory=person)(objectClass=user)(|(userPrincipalName={login})(sAMAccountName={"
    "login})))";
// An unfinished filter: isMember appends the escaped user DN and the closing parenthesis.
constexpr std::string_view kInChainPrefix = "(member:1.2.840.113556.1.4.1941:=";
constexpr int kRequestTimeLimit = 15;  // seconds the server may work on a search

// Username and perUser start out empty and false. A caller that knows more sets them on the
// returned Error, as tooMany and Authenticate do.
Error fail(Kind kind, std::string msg, std::optional<Cause> cause = std::nullopt) {
  return Error{.kind = kind, .Msg = std::move(msg), .cause = std::move(cause), .Username = {},
               .perUser = false};
}

bool hasPrefixLower(std::string_view s, std::string_view lowerPrefix) {
  return ToLower(s).starts_with(lowerPrefix);
}

bool isLDAPS(const Config& cfg) { return hasPrefixLower(cfg.url, "ldaps://"); }

// The host of the URL, as a certificate must name it.
std::string serverName(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  if (auto hp = SplitHostPort(url)) return hp->host;
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

TLSConfig tlsConfig(const Config& cfg) {
  TLSConfig out;
  out.serverName = serverName(cfg.url);
  // Blank text leaves rootsPEM empty, which stands for the system's roots. Otherwise the
  // certificates alone are kept and any words around them drop out.
  std::string_view ca = TrimSpace(cfg.caCertPEM);
  if (!ca.empty()) out.rootsPEM = CertificatesPEM(ca);
  return out;
}

// Serves both the dial and StartTLS. The four certificate classes become KindCertificate, because
// the cure lies in the CA field, the URL or the server's certificate; all others become
// KindUnreachable.
Error classifyConn(const Config& cfg, Cause cause) {
  using C = Cause::Class;
  switch (cause.cls) {
    case C::UntrustedCA:
      return fail(KindCertificate,
                  "the directory server's certificate is signed by an authority the centre does "
                  "not trust. Paste the issuing CA certificate into the CA certificate field",
                  std::move(cause));
    case C::WrongName:
      return fail(KindCertificate,
                  "the directory server's certificate does not name the host in the URL. Use the "
                  "name the certificate was issued for, not an IP address",
                  std::move(cause));
    case C::InvalidCert:
      return fail(KindCertificate,
                  "the directory server's certificate is expired or not yet valid",
                  std::move(cause));
    case C::CertRefused:
      return fail(KindCertificate, "the directory server's certificate was refused",
                  std::move(cause));
    // Quotes the bare host and not the URL, since the name is the part that failed.
    case C::Unresolved:
      return fail(KindUnreachable,
                  "the name " + GoQuote(serverName(cfg.url)) + " does not resolve from the centre",
                  std::move(cause));
    default:
      return fail(KindUnreachable,
                  "could not reach the directory at " + cfg.url +
                      ". Check the address and port, and that the centre can reach it",
                  std::move(cause));
  }
}

// For a connection that was already up. Each branch gives KindUnreachable, so an odd answer counts
// as a failure to ask the directory and not as a refusal, which could end an operator's access.
Error classifyOp(const Config& cfg, Cause cause) {
  using C = Cause::Class;
  switch (cause.cls) {
    case C::ConnectionLost:
      return fail(KindUnreachable, "lost the connection to the directory at " + cfg.url,
                  std::move(cause));
    case C::Timeout:
    case C::Network:
      return fail(KindUnreachable, "the directory at " + cfg.url + " stopped responding",
                  std::move(cause));
    // Takes the result codes that the callers did not single out first, such as 53, or 49 at the
    // second service bind.
    default:
      return fail(KindUnreachable, "the directory returned an unexpected error", std::move(cause));
  }
}

// Closes the connection when the operation ends, on every path.
struct connCloser {
  std::unique_ptr<Conn> conn;
  explicit connCloser(std::unique_ptr<Conn> c) : conn(std::move(c)) {}
  connCloser(connCloser&&) = default;
  // A defaulted assignment would replace the held pointer without the Close call below, so a
  // connection can only move into a new object.
  connCloser& operator=(connCloser&&) = delete;
  ~connCloser() {
    // conn is null in a moved-from object, such as the local one in open after its return, so only
    // the last holder closes.
    if (conn) conn->Close();
  }
  Conn* operator->() const { return conn.get(); }
};

Expected<connCloser> open(const Client& client, const Config& cfg) {
  const TLSConfig tls = tlsConfig(cfg);
  auto dialed = client.dial ? client.dial(cfg, tls) : DialLDAP(cfg, tls);
  if (!dialed) return std::unexpected(classifyConn(cfg, std::move(dialed).error()));
  // Owned from here on, so a failed StartTLS below still closes the connection when c goes out of
  // scope.
  connCloser c{std::move(*dialed)};
  if (cfg.startTLS && !isLDAPS(cfg)) {
    if (auto up = c->StartTLS(tls); !up) {
      return std::unexpected(classifyConn(cfg, std::move(up).error()));
    }
  }
  return c;
}

Expected<connCloser> bindService(const Client& client, const Config& cfg,
                                 const std::string& servicePassword) {
  auto c = open(client, cfg);
  if (!c) return c;
  // Only now: an unreachable directory is the better thing to report.
  if (servicePassword.empty()) {
    return std::unexpected(fail(
        KindConfig, "no bind account password is stored. Enter it in the directory settings"));
  }
  if (auto bound = (*c)->Bind(cfg.bindDN, servicePassword); !bound) {
    Cause cause = std::move(bound).error();
    // At this bind a refusal with code 49 concerns the service account, hence KindBindRefused.
    // KindBadCredentials would blame the operator who is signing in.
    if (cause.ResultCode() == 49) {
      return std::unexpected(
          fail(KindBindRefused,
               "the directory refused the bind account " + GoQuote(cfg.bindDN) +
                   ". Check its DN and password, and that it is not locked or expired",
               std::move(cause)));
    }
    return std::unexpected(classifyOp(cfg, std::move(cause)));
  }
  return c;
}

// The search moves forward through text and never looks at what was inserted, so a login that
// itself contains "{login}" is not expanded again. The from argument must not be empty, or the
// loop would find the same place forever.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(from, start);
    // Without a further match at is npos, and at - start is still at least the length left, so
    // substr takes the whole rest.
    out.append(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    out.append(to);
    start = at + from.size();
  }
}

// The login is escaped before it goes in, so typed filter characters stay plain text: a*b becomes
// a\2ab and matches that one name.
std::string fillFilter(std::string_view filter, std::string_view login) {
  return replaceAll(filter, kLoginPlaceholder, EscapeLogin(login));
}

// The configured filter, or the default one, for the login.
std::string userFilter(const Config& cfg, std::string_view login) {
  std::string_view custom = TrimSpace(cfg.userFilter);
  return fillFilter(custom.empty() ? kDefaultUserFilter : custom, login);
}

// Revalidation finds a stored user by the name sign-in stored, which is the
// userPrincipalName or sAMAccountName even when the configured filter
// matches on something else; so the default filter joins a custom one.
std::string revalidationFilter(const Config& cfg, std::string_view username) {
  std::string_view custom = TrimSpace(cfg.userFilter);
  if (custom.empty()) return fillFilter(kDefaultUserFilter, username);
  return "(|" + fillFilter(custom, username) + fillFilter(kDefaultUserFilter, username) + ")";
}

struct foundUser {
  std::string dn;
  std::string upn;
  std::string sam;
  bool disabled = false;

  // The directory's own names come first, so an account gets the same name however the login was
  // typed. The login is the last resort, for an entry that has neither attribute.
  std::string username(std::string_view login) const {
    if (!upn.empty()) return upn;
    if (!sam.empty()) return sam;
    return std::string(TrimSpace(login));
  }
};

// Both signs of an ambiguous filter end here: result code 4, which brings a cause, and an answer
// of two entries, which has none.
Error tooMany(const std::string& login, std::optional<Cause> cause) {
  Error e = fail(KindConfig,
                 "the user filter matched more than one account for " + GoQuote(login) +
                     ". Tighten it",
                 std::move(cause));
  e.perUser = true;
  return e;
}

// userAccountControl as a decimal integer; anything unreadable counts as 0.
long long accountControl(const std::string& text) {
  if (text.empty()) return 0;
  long long v = 0;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    // Keeps v * 10 + 9 within range, since signed overflow is undefined. A number too long for
    // this counts as unreadable and gives 0.
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) return 0;
    v = v * 10 + (text[i] - '0');
  }
  return neg ? -v : v;
}

Expected<foundUser> findUser(Conn& conn, const Config& cfg, const std::string& login,
                             const std::string& filter) {
  // Two entries are enough to tell one match from several, so the server is asked for no more than
  // that.
  SearchRequest req{.baseDN = cfg.baseDN,
                    .scope = SearchRequest::Scope::WholeSubtree,
                    .sizeLimit = 2,
                    .timeLimit = kRequestTimeLimit,
                    .filter = filter,
                    .attributes = {"userPrincipalName", "sAMAccountName", "userAccountControl"}};
  auto found = conn.Search(req);
  if (!found) {
    Cause cause = std::move(found).error();
    if (cause.ResultCode() == 4) return std::unexpected(tooMany(login, std::move(cause)));
    // A missing base here is a mistake in the settings, whereas isMember reads the same code as an
    // empty group.
    if (cause.ResultCode() == 32) {
      return std::unexpected(fail(
          KindConfig, "the base DN " + GoQuote(cfg.baseDN) + " does not exist in the directory",
          std::move(cause)));
    }
    return std::unexpected(classifyOp(cfg, std::move(cause)));
  }
  if (found->empty()) return std::unexpected(fail(KindNoSuchUser, "no such user in the directory"));
  if (found->size() > 1) return std::unexpected(tooMany(login, std::nullopt));
  const Entry& e = found->front();
  // Copies everything out of the entry, because found ends with this function. Bit 0x2 marks a
  // disabled account: 514 & 0x2 is 2, while 512 & 0x2 is 0. An absent attribute reads as 0 and so
  // as enabled.
  return foundUser{.dn = e.DN,
                   .upn = e.First("userPrincipalName"),
                   .sam = e.First("sAMAccountName"),
                   .disabled = (accountControl(e.First("userAccountControl")) & 0x2) != 0};
}

// Nested membership counts, through Active Directory's in-chain rule.
Expected<bool> isMember(Conn& conn, const Config& cfg, const std::string& userDN,
                        const std::string& groupDN) {
  // Looks at the group's own entry alone, which matches when userDN is a member directly or
  // through other groups. The answer is one entry or none, and no member list has to be fetched.
  SearchRequest req{.baseDN = groupDN,
                    .scope = SearchRequest::Scope::BaseObject,
                    .sizeLimit = 1,
                    .timeLimit = kRequestTimeLimit,
                    .filter = std::string(kInChainPrefix) + EscapeFilterValue(userDN) + ")",
                    .attributes = {"distinguishedName"}};
  auto found = conn.Search(req);
  if (!found) {
    // The group does not exist: nobody is in it.
    if (found.error().ResultCode() == 32) return false;
    return std::unexpected(classifyOp(cfg, std::move(found).error()));
  }
  return !found->empty();
}

// Calls fn(group, role) for every non-blank group, admin first, then
// operator, then read-only, each list in its stored order; stops when fn
// gives false.
template <class Fn>
void forEachGroup(const Config& cfg, Fn&& fn) {
  // Pointers spare a copy of the lists, and cfg outlives the call. Each group reaches fn exactly
  // as stored, since the blank test trims only its own view.
  const std::pair<const std::vector<std::string>*, const char*> lists[] = {
      {&cfg.adminGroups, "admin"},
      {&cfg.operatorGroups, "operator"},
      {&cfg.readOnlyGroups, "readonly"},
  };
  for (const auto& [groups, role] : lists) {
    for (const std::string& g : *groups) {
      if (TrimSpace(g).empty()) continue;
      if (!fn(g, role)) return;
    }
  }
}

// The role of the first group the user is in; empty when none.
Expected<std::string> roleFor(Conn& conn, const Config& cfg, const std::string& userDN) {
  std::string role;
  std::optional<Error> failed;
  forEachGroup(cfg, [&](const std::string& group, const char* groupRole) {
    auto member = isMember(conn, cfg, userDN, group);
    if (!member) {
      // Ends the walk instead of trying the next group. Otherwise an admin whose group search
      // timed out could come back with a lower role or none.
      failed = std::move(member).error();
      return false;
    }
    if (*member) {
      role = groupRole;
      return false;
    }
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return role;
}

}  // namespace

std::string Error::text() const {
  if (!cause) return Msg;
  return Msg + ": " + cause->text;
}

std::string Entry::First(const std::string& name) const {
  auto it = attributes.find(name);
  if (it == attributes.end() || it->second.empty()) return {};
  return it->second.front();
}

std::expected<void, Error> Validate(const Config& cfg) {
  // Passes a disabled Config unread, so half-filled settings can be kept. Authenticate therefore
  // tests enabled itself.
  if (!cfg.enabled) return {};
  std::string_view url = TrimSpace(cfg.url);
  if (url.empty()) return std::unexpected(fail(KindConfig, "the directory server URL is required"));
  const bool ldaps = hasPrefixLower(url, "ldaps://");
  if (!ldaps && !hasPrefixLower(url, "ldap://")) {
    return std::unexpected(
        fail(KindConfig, "the directory URL must start with ldaps:// or ldap://"));
  }
  if (!ldaps && !cfg.startTLS) {
    return std::unexpected(fail(KindConfig,
                                "ldap:// sends the operator's password unencrypted. Use ldaps://, "
                                "or keep ldap:// and turn on StartTLS"));
  }
  if (TrimSpace(cfg.baseDN).empty()) {
    return std::unexpected(fail(KindConfig, "the base DN is required"));
  }
  if (TrimSpace(cfg.bindDN).empty()) {
    return std::unexpected(fail(KindConfig, "the bind account is required"));
  }
  std::string_view filter = TrimSpace(cfg.userFilter);
  // Without the placeholder the same search would run whatever name was typed. A blank filter
  // passes, because userFilter then falls back to the default.
  if (!filter.empty() && filter.find(kLoginPlaceholder) == std::string_view::npos) {
    return std::unexpected(fail(
        KindConfig, "the user filter must contain {login}, where the name typed at sign-in goes"));
  }
  if (cfg.adminGroups.size() + cfg.operatorGroups.size() + cfg.readOnlyGroups.size() == 0) {
    return std::unexpected(fail(KindConfig,
                                "map at least one group to a role. With none, every directory "
                                "sign-in would be refused"));
  }
  std::string_view ca = TrimSpace(cfg.caCertPEM);
  if (!ca.empty() && CertificatesPEM(ca).empty()) {
    return std::unexpected(fail(KindConfig, "the CA certificate is not valid PEM"));
  }
  return {};
}

std::string EscapeFilterValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size());
  // The bytes must be unsigned: as a signed char a byte above 0x7F would be negative, miss the
  // range test and give a bad index into kHex.
  for (unsigned char c : v) {
    if (c == '\\' || c == '*' || c == '(' || c == ')' || c == 0 || c > 0x7f) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapeLogin(std::string_view login) {
  login = TrimSpace(login);
  // Cuts at the last backslash, so "A\B\c(d)" leaves "c(d)", which is escaped to "c\28d\29".
  if (auto slash = login.rfind('\\'); slash != std::string_view::npos) {
    login.remove_prefix(slash + 1);
  }
  return EscapeFilterValue(login);
}

Expected<Identity> Client::Authenticate(const Config& cfg, const std::string& servicePassword,
                                        const std::string& login,
                                        const std::string& password) const {
  if (auto ok = Validate(cfg); !ok) return std::unexpected(std::move(ok).error());
  if (!cfg.enabled) return std::unexpected(fail(KindConfig, "the directory is not enabled"));
  // Never sent: a bind with an empty password is an unauthenticated bind,
  // which some servers accept without checking anything.
  if (TrimSpace(login).empty() || password.empty()) {
    return std::unexpected(fail(KindBadCredentials, "a username and password are required"));
  }
  auto conn = bindService(*this, cfg, servicePassword);
  if (!conn) return std::unexpected(std::move(conn).error());
  auto user = findUser(*conn->conn, cfg, login, userFilter(cfg, login));
  if (!user) return std::unexpected(std::move(user).error());
  // This bind is the password test. It also leaves the connection running as the user.
  if (auto bound = (*conn)->Bind(user->dn, password); !bound) {
    Cause cause = std::move(bound).error();
    if (cause.ResultCode() == 49) {
      return std::unexpected(
          fail(KindBadCredentials, "the directory refused the password", std::move(cause)));
    }
    return std::unexpected(classifyOp(cfg, std::move(cause)));
  }
  const std::string username = user->username(login);
  // Tested after the bind, so a wrong password for a disabled account gives KindBadCredentials and
  // does not reveal the account's state.
  if (user->disabled) {
    Error e = fail(KindDisabled, "the account is disabled in the directory");
    e.Username = username;
    return std::unexpected(std::move(e));
  }
  // The group searches run as the service account again.
  if (auto bound = (*conn)->Bind(cfg.bindDN, servicePassword); !bound) {
    return std::unexpected(classifyOp(cfg, std::move(bound).error()));
  }
  auto role = roleFor(*conn->conn, cfg, user->dn);
  if (!role) return std::unexpected(std::move(role).error());
  if (role->empty()) {
    Error e = fail(KindNoRole,
                   "signed in to the directory, but this account is not in any group mapped to a "
                   "Wendrel role");
    e.Username = username;
    return std::unexpected(std::move(e));
  }
  return Identity{.Username = username, .DN = user->dn, .Role = std::move(*role)};
}

Expected<Identity> Client::Revalidate(const Config& cfg, const std::string& servicePassword,
                                      const std::string& username) const {
  if (auto ok = Validate(cfg); !ok) return std::unexpected(std::move(ok).error());
  auto conn = bindService(*this, cfg, servicePassword);
  if (!conn) return std::unexpected(std::move(conn).error());
  // No user password is involved, so the connection stays bound as the service account and the
  // group searches need no second bind.
  auto user = findUser(*conn->conn, cfg, username, revalidationFilter(cfg, username));
  if (!user) return std::unexpected(std::move(user).error());
  if (user->disabled) {
    return std::unexpected(fail(KindDisabled, "the account is disabled in the directory"));
  }
  auto role = roleFor(*conn->conn, cfg, user->dn);
  if (!role) return std::unexpected(std::move(role).error());
  if (role->empty()) {
    return std::unexpected(
        fail(KindNoRole, "the account is no longer in any group mapped to a Wendrel role"));
  }
  return Identity{.Username = user->username(username), .DN = user->dn, .Role = std::move(*role)};
}

Expected<std::vector<GroupCheck>> Client::CheckGroups(const Config& cfg,
                                                      const std::string& servicePassword) const {
  if (auto ok = Validate(cfg); !ok) return std::unexpected(std::move(ok).error());
  auto conn = bindService(*this, cfg, servicePassword);
  if (!conn) return std::unexpected(std::move(conn).error());
  std::vector<GroupCheck> rows;
  std::optional<Error> failed;
  forEachGroup(cfg, [&](const std::string& group, const char* role) {
    SearchRequest req{.baseDN = group,
                      .scope = SearchRequest::Scope::BaseObject,
                      .sizeLimit = 1,
                      .timeLimit = kRequestTimeLimit,
                      .filter = "(objectClass=group)",
                      .attributes = {"distinguishedName"}};
    auto found = (*conn)->Search(req);
    if (found) {
      rows.push_back(GroupCheck{group, role, true});
    } else if (found.error().ResultCode() == 32) {
      rows.push_back(GroupCheck{group, role, false});
    } else {
      failed = classifyOp(cfg, std::move(found).error());
      return false;
    }
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return rows;
}

// The dial hook stays empty, which makes open call DialLDAP.
Client NewClient() { return Client{}; }

}  // namespace wendrel::directory
