// Tokens, password hashes, the session store, and the sign-in check that
// runs in front of every handler.
#include "centre/rest/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/unicode.h"
#include "centre/rest/isos.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

std::string lowerHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0f]);
  }
  return out;
}

// The scratch space of one crypt_rn call, wiped afterwards: it held the
// password. Tens of kilobytes, so it lives on the heap, not on a request
// thread's stack.
struct cryptScratch {
  cryptScratch() : data(std::make_unique<crypt_data>()) {}
  ~cryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  cryptScratch(const cryptScratch&) = delete;
  cryptScratch& operator=(const cryptScratch&) = delete;
  std::unique_ptr<crypt_data> data;
};

bool usablePassword(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

// Generated once from 32 random bytes that were then thrown away.
const std::string_view kDummyPasswordHash =
    "$2b$10$W23j9sBuaGKet/qzeqBOu.sxDT8cgCHOCuYEsPjYS97od2.l4KB12";

// ---------------------------------------------------------------------------
// Tokens and hashes.

Result<std::string> newToken() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail("draw session token: random source failed");
  }
  return lowerHex(raw.data(), raw.size());
}

std::string hashToken(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) {
    // SHA-256 of a buffer in memory does not fail short of a broken
    // library; an empty hash then matches no stored session.
    return "";
  }
  return lowerHex(digest.data(), n);
}

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail("hash password: longer than 72 bytes", ErrorKind::Invalid);
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail("hash password: holds a NUL byte", ErrorKind::Invalid);
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(std::string("hash password: make salt: ") + std::strerror(errno));
  }
  const std::string phrase(password);
  cryptScratch scratch;
  const char* out = crypt_rn(phrase.c_str(), salt, scratch.data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return Fail(std::string("hash password: ") + std::strerror(errno));
  }
  return std::string(out);
}

bool passwordMatches(std::string_view hash, std::string_view password) {
  const bool usable = usablePassword(password);
  // An unusable password still costs one hash: against the dummy when the
  // stored one cannot take it, so the reply time gives nothing away.
  const std::string phrase(usable ? password : std::string_view("x"));
  const std::string setting(hash);
  cryptScratch scratch;
  const char* out = crypt_rn(phrase.c_str(), usable ? setting.c_str() : kDummyPasswordHash.data(),
                             scratch.data.get(), sizeof(crypt_data));
  if (!usable || out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  return n == setting.size() && CRYPTO_memcmp(out, setting.data(), n) == 0;
}

// ---------------------------------------------------------------------------
// The session store.

sessionStore::sessionStore(store::Store& st, Logger log, Clock clock)
    : st_(&st), log_(std::move(log)), now_(clock ? std::move(clock) : Clock(&Time::Now)) {}

void sessionStore::setClock(Clock clock) { now_ = clock ? std::move(clock) : Clock(&Time::Now); }

Result<std::string> sessionStore::create(const Context& ctx, const std::string& username,
                                         const std::string& role) {
  WASSIGN(std::string token, newToken());
  store::Session s{hashToken(token), username, role, now_().Add(kSessionLife)};
  WTRY_WRAP(st_->PutSession(ctx, s), "store session");
  return token;
}

std::optional<session> sessionStore::lookup(const Context& ctx, std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string key = hashToken(token);
  auto got = st_->GetSession(ctx, key);
  if (!got) {
    log_.Warn("session lookup failed", {{"err", got.error()}});
    return std::nullopt;
  }
  if (!got->has_value()) return std::nullopt;
  store::Session s = std::move(**got);
  const Time now = now_();
  if (now.After(s.expires)) {
    (void)st_->DeleteSession(ctx, key);
    return std::nullopt;
  }
  if (s.expires.Sub(now) < kSessionSlideBelow) {
    store::Session slid = s;
    slid.expires = now.Add(kSessionLife);
    if (auto put = st_->PutSession(ctx, slid); !put) {
      // The session stays valid for this request with the expiry it has.
      log_.Warn("session slide failed", {{"err", put.error()}});
    } else {
      s.expires = slid.expires;
    }
  }
  return session{std::move(s.username), std::move(s.role), s.expires};
}

void sessionStore::revoke(const Context& ctx, std::string_view token) {
  if (token.empty()) return;
  if (auto del = st_->DeleteSession(ctx, hashToken(token)); !del) {
    log_.Warn("session revoke failed", {{"err", del.error()}});
  }
}

// ---------------------------------------------------------------------------
// What a request carries and may do.

std::string bearerToken(const http::Request& r) {
  const std::string h = r.header("Authorization");
  if (h.size() >= 7 && std::string_view(h).starts_with("Bearer ")) {
    return std::string(TrimSpace(std::string_view(h).substr(7)));
  }
  std::string t = r.query("token");
  while (!t.empty() && t.back() == '?') t.pop_back();
  return t;
}

bool authOpen(const http::Request& r, std::string_view downloadKey, Time now) {
  std::string_view p = r.path();
  if (!p.starts_with("/api/") && !p.starts_with("/agent/")) return true;
  if (p.starts_with("/api/v1/auth/") || p.starts_with("/agent/")) return true;
  constexpr std::string_view kISOs = "/api/v1/isos/";
  if (r.method() != "GET" || !p.starts_with(kISOs)) return false;
  // One clean segment only: "isos/../backup/x.iso" names no library file.
  const std::string_view name = p.substr(kISOs.size());
  if (name.find('/') != std::string_view::npos) return false;
  // Hosts fetch images with no token; a staged disk is a whole VM's disk,
  // so only the link the centre handed out opens it.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && EqualFold(name.substr(dot), ".iso")) return true;
  return isStagedDisk(name) &&
         downloadLinkValid(downloadKey, name, r.query("expires"), r.query("sig"), now);
}

bool roleAllows(std::string_view role, const http::Request& r) {
  std::string_view p = r.path();
  std::string_view m = r.method();
  if (role == "admin") return true;
  if (role == "operator") {
    if (p.starts_with("/api/v1/users")) return false;
    if (p.starts_with("/api/v1/backup")) return false;
    if (p == "/api/v1/settings" && m != "GET") return false;
    if (p.starts_with("/api/v1/secrets/") && m != "GET") return false;
    if (p.ends_with("/uninstall-agent")) return false;
    return true;
  }
  if (p.ends_with("/console/ws") || p.starts_with("/api/v1/backup")) return false;
  return m == "GET" || m == "HEAD";
}

const session* sessionFromCtx(const http::Request& r) {
  return std::any_cast<session>(&r.session());
}

// ---------------------------------------------------------------------------
// The middleware and what handlers ask of it.

std::string Server::jobActor(const http::Request& r) const {
  const session* s = sessionFromCtx(r);
  if (s == nullptr || s->username.empty()) return "system";
  return s->username;
}

bool Server::requireAdmin(http::ResponseWriter& w, const http::Request& r) const {
  const session* s = sessionFromCtx(r);
  if (s != nullptr && s->role == "admin") return true;
  writeError(w, 403, "administrator role required");
  return false;
}

http::Handler Server::withAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!authEnabled || authOpen(r, downloadKey, store->Now())) {
      next(w, r);
      return;
    }
    const std::string token = bearerToken(r);
    if (auto s = sessions.lookup(r.context(), token)) {
      if (!roleAllows(s->role, r)) {
        writeError(w, 403, "your role (" + s->role + ") does not permit this action");
        return;
      }
      r.setContext(r.context().WithActor(s->username));
      r.session() = std::move(*s);
      next(w, r);
      return;
    }
    auto users = store->CountUsers(r.context());
    if (users && *users == 0) {
      writeJSONText(w, 401, R"({"bootstrap":true,"error":"bootstrap required"})");
      return;
    }
    // The path is the decoded one without the query, so a token given as
    // a query parameter never reaches the log.
    log.Warn("auth blocked request",
             {{"path", r.path()}, {"method", r.method()}, {"hasToken", !token.empty()}});
    writeError(w, 401, "authentication required");
  };
}

}  // namespace wendrel::rest
