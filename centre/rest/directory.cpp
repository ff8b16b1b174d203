// Directory (LDAP) sign-in on the REST side: the stored settings and the
// service account's password, the administrators' routes that read, change
// and test them, the sign-in of directory operators, and the background
// pass that signs out those the directory no longer accepts.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/periodic.h"
#include "base/unicode.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/users.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

constexpr size_t kDirectoryBodyLimit = 128 << 10;
constexpr Duration kRevalidationPeriod = std::chrono::minutes(15);

// The members of a PUT or test body beyond the settings themselves.
struct directoryBodyExtra {
  // Absent or null keeps the stored password; "" deletes it.
  std::optional<std::string> bindPassword;
  std::string login;     // test only
  std::string password;  // test only
};
WENDREL_JSON(directoryBodyExtra, F("bindPassword", &R::bindPassword), F("login", &R::login),
             F("password", &R::password))

// A PUT or test body: every member of the settings at the top level, and
// the extras.
struct directoryBody {
  directory::Config config;
  directoryBodyExtra extra;
};

struct directoryTestUser {
  std::string username;
  std::string role;
};
WENDREL_JSON(directoryTestUser, F("username", &R::username), F("role", &R::role))

struct directoryTestResult {
  bool ok = false;
  std::string message;
  std::vector<directory::GroupCheck> groups;
  std::optional<directoryTestUser> user;
};
WENDREL_JSON(directoryTestResult, F("ok", &R::ok), F("message", &R::message),
             F("groups", &R::groups, json::OmitEmpty), F("user", &R::user, json::OmitEmpty))

// Every entry trimmed and blank ones dropped; order and duplicates kept.
std::vector<std::string> cleanGroups(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string_view t = TrimSpace(g);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The settings as they are stored: text members trimmed, group lists clean.
// The passwords are left as sent.
void normalise(directoryBody& b) {
  directory::Config& c = b.config;
  for (std::string* s : {&c.url, &c.baseDN, &c.bindDN, &c.userFilter, &c.caCertPEM}) {
    *s = std::string(TrimSpace(*s));
  }
  c.adminGroups = cleanGroups(c.adminGroups);
  c.operatorGroups = cleanGroups(c.operatorGroups);
  c.readOnlyGroups = cleanGroups(c.readOnlyGroups);
}

// Reads the body of a PUT or test (leniently, both parts from the one
// object) and normalises it; a bad body answers 400 and gives nothing.
std::optional<directoryBody> decodeDirectoryBody(http::ResponseWriter& w, http::Request& r) {
  auto text = r.readBody(kDirectoryBodyLimit);
  if (!text) {
    writeError(w, 400, "invalid body: " + text.error().message());
    return std::nullopt;
  }
  directoryBody b;
  auto dec = json::Decode(*text, b.config);
  if (dec) dec = json::Decode(*text, b.extra);
  if (!dec) {
    writeError(w, 400, "invalid body: " + dec.error().message());
    return std::nullopt;
  }
  normalise(b);
  return b;
}

// The view of GET and PUT: the settings' members, then bindPasswordSet.
std::string directoryView(const directorySettings& s) {
  std::string out = json::Encode(s.config);
  out.pop_back();  // the closing brace
  out += s.bindPassword.empty() ? ",\"bindPasswordSet\":false}" : ",\"bindPasswordSet\":true}";
  return out;
}

// A directory client that is the library's own.
class clientAuth final : public directoryAuth {
 public:
  explicit clientAuth(directory::Client c) : c_(std::move(c)) {}
  directory::Expected<directory::Identity> Authenticate(const directory::Config& cfg,
                                                        const std::string& servicePassword,
                                                        const std::string& login,
                                                        const std::string& password) override {
    return c_.Authenticate(cfg, servicePassword, login, password);
  }
  directory::Expected<std::vector<directory::GroupCheck>> CheckGroups(
      const directory::Config& cfg, const std::string& servicePassword) override {
    return c_.CheckGroups(cfg, servicePassword);
  }
  directory::Expected<directory::Identity> Revalidate(const directory::Config& cfg,
                                                      const std::string& servicePassword,
                                                      const std::string& username) override {
    return c_.Revalidate(cfg, servicePassword, username);
  }

 private:
  const directory::Client c_;
};

// The error of a server built without a directory client.
directory::Error noClient() {
  return directory::Error{.kind = directory::KindUnreachable,
                          .Msg = "no directory client is configured"};
}

}  // namespace

void Server::SetDirectory(directory::Client client) {
  directory = std::make_shared<clientAuth>(std::move(client));
}

Result<directorySettings> Server::loadDirectory(const Context& ctx) {
  directorySettings out;
  WASSIGN(std::string text, store->GetSetting(ctx, std::string(kDirectorySetting)));
  // Never configured: no settings, and no password was ever stored with
  // them. Not reading the secret then keeps a centre without a secret key
  // (whose store refuses every secret) from warning on each sign-in.
  if (TrimSpace(text).empty()) return out;
  if (auto dec = json::Decode(text, out.config); !dec) {
    return Fail(dec.error().Wrap("decode directory settings"));
  }
  WASSIGN(auto secret, store->GetSecret(ctx, std::string(kDirectoryBindSecret)));
  if (secret) {
    auto it = secret->data.find("password");
    if (it != secret->data.end()) out.bindPassword = it->second;
  }
  return out;
}

Result<bool> Server::hasLocalAdmin(const Context& ctx) {
  WASSIGN(auto users, store->ListUserViews(ctx));
  for (const auto& u : users) {
    if (isLocalSource(u.source) && u.role == "admin") return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Routes.

void Server::handleGetDirectory(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto dir = loadDirectory(r.context());
  if (!dir) {
    serverError(w, "load directory", dir.error());
    return;
  }
  writeJSONText(w, 200, directoryView(*dir));
}

void Server::handlePutDirectory(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto body = decodeDirectoryBody(w, r);
  if (!body) return;
  const directory::Config& cfg = body->config;
  if (auto valid = directory::Validate(cfg); !valid) {
    writeError(w, 400, valid.error().text());
    return;
  }
  const Context& ctx = r.context();
  if (cfg.enabled) {
    auto admin = hasLocalAdmin(ctx);
    if (!admin) {
      serverError(w, "check local admin", admin.error());
      return;
    }
    if (!*admin) {
      writeError(w, 409,
                 "keep at least one local administrator before enabling the directory. It is the "
                 "way in when a domain controller cannot be reached");
      return;
    }
    auto stored = loadDirectory(ctx);
    if (!stored) {
      serverError(w, "load directory", stored.error());
      return;
    }
    const auto& given = body->extra.bindPassword;
    if (stored->bindPassword.empty() && (!given || TrimSpace(*given).empty())) {
      writeError(w, 400, "enter the bind account's password");
      return;
    }
  }
  if (auto put = store->PutSetting(ctx, std::string(kDirectorySetting), json::Encode(cfg)); !put) {
    serverError(w, "store directory", put.error());
    return;
  }
  if (const auto& pw = body->extra.bindPassword) {
    if (pw->empty()) {
      // Gone already is as good as deleted.
      (void)store->DeleteSecret(ctx, std::string(kDirectoryBindSecret));
    } else if (auto put = store->PutSecret(
                   ctx, types::Secret{std::string(kDirectoryBindSecret), "directory",
                                      {{"password", *pw}}});
               !put) {
      serverError(w, "store bind password", put.error());
      return;
    }
  }
  audit(r, "centre", "UpdateDirectory",
        cfg.enabled ? "enabled directory sign-in against " + cfg.url
                    : "updated the directory sign-in configuration",
        {{"enabled", cfg.enabled ? "true" : "false"}, {"url", cfg.url}});
  auto dir = loadDirectory(ctx);
  if (!dir) {
    serverError(w, "load directory", dir.error());
    return;
  }
  writeJSONText(w, 200, directoryView(*dir));
}

void Server::handleTestDirectory(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto body = decodeDirectoryBody(w, r);
  if (!body) return;
  directory::Config cfg = body->config;
  // Settings can be tried before they are switched on.
  cfg.enabled = true;
  directoryTestResult out;
  std::string servicePassword;
  if (const auto& pw = body->extra.bindPassword; pw && !pw->empty()) {
    servicePassword = *pw;
  } else {
    auto stored = loadDirectory(r.context());
    if (!stored) {
      serverError(w, "load directory", stored.error());
      return;
    }
    // The stored password goes only to the server and account it was
    // stored for: otherwise an administrator could point the test at a
    // server of their own and have the centre send it the password.
    if (cfg.url != stored->config.url || cfg.bindDN != stored->config.bindDN) {
      out.message =
          "enter the bind account's password to test against a different server or bind account";
      writeJSON(w, 200, out);
      return;
    }
    servicePassword = stored->bindPassword;
  }
  if (!directory) {
    out.message = noClient().text();
    writeJSON(w, 200, out);
    return;
  }
  auto groups = directory->CheckGroups(cfg, servicePassword);
  if (!groups) {
    out.message = groups.error().text();
    writeJSON(w, 200, out);
    return;
  }
  out.groups = std::move(*groups);
  for (const auto& g : out.groups) {
    if (!g.exists) {
      out.message = "the bind account works, but the group " + g.dn + " was not found. Check the DN";
      writeJSON(w, 200, out);
      return;
    }
  }
  const std::string& login = body->extra.login;
  if (login.empty()) {
    out.ok = true;
    out.message =
        "the bind account works and every mapped group exists. Enter a user below to test a "
        "sign-in";
    writeJSON(w, 200, out);
    return;
  }
  auto id = directory->Authenticate(cfg, servicePassword, login, body->extra.password);
  if (!id) {
    out.message = "the bind account works and the groups exist, but signing " + login +
                  " in failed: " + id.error().text();
  } else {
    out.ok = true;
    out.message = id->Username + " signs in as " + id->Role;
    out.user = directoryTestUser{id->Username, id->Role};
  }
  writeJSON(w, 200, out);
}

// ---------------------------------------------------------------------------
// Sign-in.

void Server::directoryLogin(const Context& ctx, http::ResponseWriter& w,
                            const directory::Config& cfg, const std::string& bindPassword,
                            const std::string& login, const std::string& password) {
  auto id = directory ? directory->Authenticate(cfg, bindPassword, login, password)
                      : directory::Expected<directory::Identity>(std::unexpected(noClient()));
  if (!id) {
    const directory::Error& err = id.error();
    switch (err.kind) {
      case directory::KindBadCredentials:
      case directory::KindNoSuchUser:
        writeError(w, 401, "invalid username or password");
        return;
      case directory::KindDisabled:
        signOutRefusedDirectoryUser(ctx, err);
        writeError(w, 401, "invalid username or password");
        return;
      case directory::KindNoRole:
        signOutRefusedDirectoryUser(ctx, err);
        writeError(w, 403, err.text());
        return;
      default:
        log.Warn("directory sign-in unavailable", {{"err", err.text()}});
        writeError(w, 503,
                   "the directory could not be reached to check this sign-in. Use a local "
                   "account, or ask an administrator to check Settings, Directory");
        return;
    }
  }
  auto existing = store->GetUser(ctx, id->Username);
  if (!existing) {
    serverError(w, "get user", existing.error());
    return;
  }
  // A directory account never takes over a local one of the same name.
  if (*existing && isLocal(**existing)) {
    log.Warn("directory sign-in refused: the name belongs to a local account",
             {{"user", id->Username}});
    writeError(w, 401, "invalid username or password");
    return;
  }
  if (auto put = store->PutUser(ctx, types::User{.username = id->Username,
                                                 .PasswordHash = {},
                                                 .role = id->Role,
                                                 .source = "ldap",
                                                 .updatedAt = {}});
      !put) {
    serverError(w, "store directory user", put.error());
    return;
  }
  // Sessions carry the role they were opened with, so a new role ends them.
  if (*existing && (*existing)->role != id->Role) {
    if (auto del = store->DeleteSessionsForUser(ctx, id->Username); !del) {
      log.Warn("revoke user sessions", {{"user", id->Username}, {"err", del.error()}});
    }
  }
  issueToken(ctx, w, id->Username, id->Role);
}

void Server::signOutRefusedDirectoryUser(const Context& ctx, const directory::Error& err) {
  if (err.Username.empty()) return;
  auto user = store->GetUser(ctx, err.Username);
  if (!user || !*user || (*user)->source != "ldap") return;
  revokeDirectoryUser(ctx, err.Username, err.Msg);
}

void Server::revokeDirectoryUser(const Context& ctx, const std::string& username,
                                 const std::string& reason) {
  if (auto del = store->DeleteSessionsForUser(ctx, username); !del) {
    log.Warn("revoke user sessions", {{"user", username}, {"err", del.error()}});
  }
  if (auto del = store->DeleteUser(ctx, username); !del) {
    log.Warn("remove directory user", {{"user", username}, {"err", del.error()}});
  }
  log.Info("directory user signed out", {{"user", username}, {"why", reason}});
}

// ---------------------------------------------------------------------------
// Revalidation.

void Server::RunDirectoryRevalidation(const Context& ctx, Duration interval) {
  RunEvery(ctx, interval, kRevalidationPeriod, "directory revalidation", log,
           [this](const Context& c) { revalidateDirectoryUsers(c); });
}

void Server::revalidateDirectoryUsers(const Context& ctx) {
  auto dir = loadDirectory(ctx);
  if (!dir) {
    log.Warn("directory revalidation: load configuration", {{"err", dir.error()}});
    return;
  }
  auto users = store->ListUserViews(ctx);
  if (!users) {
    log.Warn("directory revalidation: list users", {{"err", users.error()}});
    return;
  }
  for (const auto& u : *users) {
    if (u.source != "ldap") continue;
    if (!dir->config.enabled) {
      revokeDirectoryUser(ctx, u.username, "the directory sign-in was turned off");
      continue;
    }
    auto id = directory ? directory->Revalidate(dir->config, dir->bindPassword, u.username)
                        : directory::Expected<directory::Identity>(std::unexpected(noClient()));
    if (!id) {
      const directory::Error& err = id.error();
      switch (err.kind) {
        case directory::KindNoSuchUser:
        case directory::KindDisabled:
        case directory::KindNoRole:
          revokeDirectoryUser(ctx, u.username, err.text());
          continue;
        default:
          break;
      }
      // One account the filter cannot tell apart says nothing about the
      // others, nor that this one lost its access.
      if (err.PerUser()) {
        log.Warn("directory revalidation: user skipped", {{"user", u.username}, {"err", err.text()}});
        continue;
      }
      // Nobody loses access because the directory did not answer.
      log.Warn("directory revalidation skipped: the directory could not be asked",
               {{"user", u.username}, {"err", err.text()}});
      return;
    }
    if (id->Role == u.role) continue;
    if (auto put = store->PutUser(ctx, types::User{.username = u.username,
                                                   .PasswordHash = {},
                                                   .role = id->Role,
                                                   .source = "ldap",
                                                   .updatedAt = {}});
        !put) {
      log.Warn("directory revalidation: update role", {{"user", u.username}, {"err", put.error()}});
      continue;
    }
    if (auto del = store->DeleteSessionsForUser(ctx, u.username); !del) {
      log.Warn("revoke user sessions", {{"user", u.username}, {"err", del.error()}});
    }
    log.Info("directory user's role changed", {{"user", u.username}, {"from", u.role}, {"to", id->Role}});
  }
}

}  // namespace wendrel::rest
