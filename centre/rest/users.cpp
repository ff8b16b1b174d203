// Local sign-in and the administrators' management of local accounts.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/auth.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/users.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// Answers the sign-in routes and the administrators' account routes, with the accounts in the
// store and the sign-ins in sessions. Bootstrap and login both end in issueToken, which copies the
// role into the session, so a later change of role does not reach sessions already issued. Each
// handler replies exactly once: a helper that returns false or nullopt has already written the
// refusal, and the handler must return at once. The account handlers check the administrator
// first, validate next, write the account, then revoke its sessions and last record the audit
// entry.
constexpr size_t kMinPasswordBytes = 8;

// Role comes before username because reply members are written in ascending key order. The same
// struct serves the token reply and the "user" member of handleAuthMe.
struct tokenUser {
  std::string role;
  std::string username;
};
WENDREL_JSON(tokenUser, F("role", &R::role), F("username", &R::username))

struct tokenReply {
  std::string token;
  tokenUser user;
};
WENDREL_JSON(tokenReply, F("token", &R::token), F("user", &R::user))

// The body of PUT /api/v1/users/{username}.
struct userChangeBody {
  std::string password;
  std::string confirm;
  std::string role;
};
WENDREL_JSON(userChangeBody, F("password", &R::password), F("confirm", &R::confirm),
             F("role", &R::role))

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The password checks that come after the minimum length; the reply is
// written when one fails.
bool passwordStorable(http::ResponseWriter& w, std::string_view password) {
  // bcrypt reads no more than 72 bytes, so in a longer password the rest would count for nothing.
  // 72 bytes pass, 73 are refused, and a letter of two bytes counts twice.
  if (password.size() > kMaxPasswordBytes) {
    writeError(w, 400, "password must be at most 72 bytes");
    return false;
  }
  if (hasNUL(password)) {
    // bcrypt would stop at the NUL, so the password stored would be a
    // shorter one than the operator chose.
    writeError(w, 400, "password must not contain a NUL character");
    return false;
  }
  return true;
}

}  // namespace

bool isLocalSource(std::string_view source) { return source.empty() || source == "local"; }

bool isLocal(const types::User& u) { return isLocalSource(u.source); }

// ---------------------------------------------------------------------------
// Helpers.

Status Server::createUser(const Context& ctx, const std::string& username,
                          const std::string& password, const std::string& role) {
  // Replaces any account of the same name as a whole, and marks it local so that login checks this
  // hash. Length, NUL and role are not checked here, so a caller taking them from a request must
  // do that first.
  WASSIGN(std::string hash, hashPassword(password));
  return store->PutUser(ctx, types::User{.username = username,
                                         .PasswordHash = std::move(hash),
                                         .role = role,
                                         .source = "local",
                                         .updatedAt = {}});
}

// Writes the whole reply, 200 with the token or a 500, so callers do nothing to the response
// afterwards. When the session cannot be stored no token is given out, but an account that
// bootstrap has just created stays.
void Server::issueToken(const Context& ctx, http::ResponseWriter& w, const std::string& username,
                        const std::string& role) {
  auto token = sessions.create(ctx, username, role);
  if (!token) {
    serverError(w, "create session", token.error());
    return;
  }
  writeJSON(w, 200, tokenReply{std::move(*token), tokenUser{role, username}});
}

// An empty result means the refusal is already written. Only the name is trimmed: " alice\n" signs
// in as alice, while a space at the end of a password is part of it.
std::optional<credsBody> Server::decodeCreds(http::ResponseWriter& w, http::Request& r) const {
  credsBody c;
  if (!decodeSmallBody(w, r, c)) return std::nullopt;
  c.username = std::string(TrimSpace(c.username));
  return c;
}

// ---------------------------------------------------------------------------
// Sign-in.

void Server::handleAuthMe(http::ResponseWriter& w, http::Request& r) {
  // Members in ascending key order, as every reply map is written.
  std::string body;
  json::Writer out(body);
  out.BeginObject();
  // With sign-in off the reply is the one member, and neither sessions nor the store are asked.
  if (!authEnabled) {
    out.Key("enabled");
    out.Bool(false);
    out.EndObject();
    writeJSONText(w, 200, std::move(body));
    return;
  }
  const Context& ctx = r.context();
  // Comes before the count, so a caller with a session is answered without it. A missing or
  // unknown token is no error here, it only leads to the signed-out reply.
  if (auto s = sessions.lookup(ctx, bearerToken(r))) {
    out.Key("authenticated");
    out.Bool(true);
    out.Key("enabled");
    out.Bool(true);
    out.Key("user");
    out.RawText(json::Encode(tokenUser{s->role, s->username}));
    out.EndObject();
    writeJSONText(w, 200, std::move(body));
    return;
  }
  // Zero accounts is what lets the console offer bootstrap. A failed count therefore answers 500
  // instead of guessing at either value.
  auto users = store->CountUsers(ctx);
  if (!users) {
    serverError(w, "count users", users.error());
    return;
  }
  auto dir = loadDirectory(ctx);
  out.Key("authenticated");
  out.Bool(false);
  out.Key("bootstrap");
  out.Bool(*users == 0);
  // Settings that cannot be loaded are treated like a directory that is off: the member is left
  // out and the reply still succeeds.
  if (dir && dir->config.enabled) {
    out.Key("directory");
    out.Bool(true);
  }
  out.Key("enabled");
  out.Bool(true);
  out.EndObject();
  writeJSONText(w, 200, std::move(body));
}

void Server::handleAuthBootstrap(http::ResponseWriter& w, http::Request& r) {
  if (!authEnabled) {
    writeError(w, 400, "authentication is disabled");
    return;
  }
  const Context& ctx = r.context();
  // Counted before the body is read, so a centre that has its administrator
  // reads no bodies here at all.
  auto users = store->CountUsers(ctx);
  if (!users) {
    serverError(w, "count users", users.error());
    return;
  }
  if (*users > 0) {
    writeError(w, 409, "already initialised; sign in instead");
    return;
  }
  auto creds = decodeCreds(w, r);
  if (!creds) return;
  // The name is already trimmed, so one of blanks only is empty here. Password length is counted
  // in bytes: 7 are refused, 8 go on to the next check.
  if (creds->username.empty() || creds->password.size() < kMinPasswordBytes) {
    writeError(w, 400, "username required and password must be at least 8 characters");
    return;
  }
  if (!passwordStorable(w, creds->password)) return;
  // Hashed before the store is asked, so no lock is held while bcrypt runs;
  // the store then creates the account only while there is still none, and
  // of two bootstraps that overlap exactly one wins.
  auto hash = hashPassword(creds->password);
  if (!hash) {
    serverError(w, "create admin", hash.error());
    return;
  }
  auto created = store->CreateFirstUser(ctx, types::User{.username = creds->username,
                                                         .PasswordHash = std::move(*hash),
                                                         .role = "admin",
                                                         .source = "local",
                                                         .updatedAt = {}});
  if (!created) {
    writeFailed(w, "create admin", created.error());
    return;
  }
  // Another bootstrap created its account after this one had counted zero. The caller gets the
  // same 409 as from the early check.
  if (!*created) {
    writeError(w, 409, "already initialised; sign in instead");
    return;
  }
  issueToken(ctx, w, creds->username, "admin");
}

void Server::handleAuthLogin(http::ResponseWriter& w, http::Request& r) {
  if (!authEnabled) {
    writeError(w, 400, "authentication is disabled");
    return;
  }
  auto creds = decodeCreds(w, r);
  if (!creds) return;
  const Context& ctx = r.context();
  auto user = store->GetUser(ctx, creds->username);
  if (!user) {
    serverError(w, "get user", user.error());
    return;
  }
  // A local account is settled inside this block. A wrong password ends in 401 and is not passed
  // on to the directory, even when one is enabled.
  if (*user && isLocal(**user)) {
    if (!passwordMatches((*user)->PasswordHash, creds->password)) {
      writeError(w, 401, "invalid username or password");
      return;
    }
    issueToken(ctx, w, (*user)->username, (*user)->role);
    return;
  }
  // Reached for names without an account and for directory accounts. Settings that fail to load
  // are logged, and the sign-in then ends in the common 401 below, as with no directory at all.
  if (auto dir = loadDirectory(ctx); !dir) {
    log.Warn("load directory configuration", {{"err", dir.error()}});
  } else if (dir->config.enabled) {
    directoryLogin(ctx, w, dir->config, dir->bindPassword, creds->username, creds->password);
    return;
  }
  // A name without a local account costs one hash like a wrong password,
  // so the reply time does not tell which names exist.
  (void)passwordMatches(kDummyPasswordHash, creds->password);
  writeError(w, 401, "invalid username or password");
}

void Server::handleAuthLogout(http::ResponseWriter& w, http::Request& r) {
  const std::string token = bearerToken(r);
  // A request without a token and one with an unknown token get the same 204 as a real sign-out.
  if (!token.empty()) sessions.revoke(r.context(), token);
  w.writeHeader(204);
}

// ---------------------------------------------------------------------------
// Accounts.

void Server::handleListUsers(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto users = store->ListUserViews(r.context());
  if (!users) {
    serverError(w, "list users", users.error());
    return;
  }
  // Set even when empty, so that no accounts reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<store::UserView>>(std::move(*users)));
}

void Server::handlePutUser(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  const std::string username = r.pathValue("username");
  userChangeBody body;
  if (!decodeSmallBody(w, r, body)) return;
  const Context& ctx = r.context();
  auto existing = store->GetUser(ctx, username);
  if (!existing) {
    writeFailed(w, "get user", existing.error());
    return;
  }
  // Such an account is refused before its password or role is looked at. createUser would
  // otherwise overwrite the record with a local one.
  if (*existing && !isLocal(**existing)) {
    writeError(w, 409,
               username +
                   " signs in through the directory, so its password and role are managed there. "
                   "Change the group mapping in Settings, Directory");
    return;
  }
  // Confirm is optional: when it is empty or absent the comparison is skipped.
  if (!body.confirm.empty() && body.confirm != body.password) {
    writeError(w, 400, "the two passwords do not match");
    return;
  }
  if (body.password.size() < kMinPasswordBytes) {
    writeError(w, 400, "password must be at least 8 characters");
    return;
  }
  if (!passwordStorable(w, body.password)) return;
  // A body without a role means operator, for a new account and for a replaced one alike. Role
  // names are compared exactly, so "Admin" is refused.
  std::string role = body.role.empty() ? "operator" : body.role;
  if (role != "admin" && role != "operator" && role != "readonly") {
    writeError(w, 400, R"(role must be "admin", "operator" or "readonly")");
    return;
  }
  if (auto made = createUser(ctx, username, body.password, role); !made) {
    writeFailed(w, "create user", made.error());
    return;
  }
  // Another operator's account signs out everywhere, so the new password
  // and role apply at once; one's own sessions stay with the role they had.
  const session* caller = sessionFromCtx(r);
  if (caller == nullptr || caller->username != username) {
    // The account is already changed at this point, so a failure here is logged and the request
    // still succeeds.
    if (auto del = store->DeleteSessionsForUser(ctx, username); !del) {
      log.Warn("revoke user sessions", {{"user", username}, {"err", del.error()}});
    }
  }
  // The role goes into the entry, the password into neither the message nor the parameters.
  audit(r, "centre", "PutUser",
        "created or replaced operator account " + username + " (" + role + ")",
        {{"username", username}, {"role", role}});
  w.writeHeader(204);
}

void Server::handleDeleteUser(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  const std::string username = r.pathValue("username");
  const session* caller = sessionFromCtx(r);
  if (caller != nullptr && caller->username == username) {
    writeError(w, 400, "you cannot delete your own account");
    return;
  }
  const Context& ctx = r.context();
  // An account that does not exist is not an error: the request goes on to the audit entry and
  // 204.
  if (auto del = store->DeleteUser(ctx, username); !del) {
    serverError(w, "delete user", del.error());
    return;
  }
  // Runs after the account is gone. In the other order, a sign-in between the two steps would
  // leave a session behind.
  if (auto del = store->DeleteSessionsForUser(ctx, username); !del) {
    log.Warn("revoke user sessions", {{"user", username}, {"err", del.error()}});
  }
  audit(r, "centre", "DeleteUser", "deleted operator account " + username,
        {{"username", username}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
