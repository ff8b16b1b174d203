#include "centre/store/postgres/postgres.h"

#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/schema.h"

namespace wendrel::store {

namespace {

// Whether text can be the host part of a URL: comma-separated hosts, each a
// name or [address], optionally with a numeric port. Anything else means a
// password held an unencoded "?" that cut it short, and is not shown.
bool looksLikeHosts(std::string_view text) {
  auto port = [](std::string_view p) {
    return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (true) {
    const size_t comma = text.find(',');
    std::string_view h = text.substr(0, comma);
    if (h.starts_with('[')) {
      const size_t close = h.find(']');
      if (close == std::string_view::npos) return false;
      h.remove_prefix(close + 1);
      if (!h.empty() && !(h.front() == ':' && port(h.substr(1)))) return false;
    } else if (h.find_first_of("[]") != std::string_view::npos) {
      return false;
    } else if (const size_t colon = h.find(':'); colon != std::string_view::npos) {
      if (!port(h.substr(colon + 1))) return false;
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string dsnShape(std::string_view dsn) {
  std::string_view scheme = "postgres";
  std::string_view rest = dsn;
  if (const size_t sep = dsn.find("://"); sep != std::string_view::npos) {
    scheme = dsn.substr(0, sep);
    rest = dsn.substr(sep + 3);
  } else if (dsn.find('=') != std::string_view::npos) {
    // Key/value form: any setting, a password among them, could end up in
    // what would be read as the host.
    return "postgres://... ";
  }
  // Options after "?" can carry a password too; none of them is shown.
  rest = rest.substr(0, rest.find('?'));

  std::string out(scheme);
  out += "://... ";
  std::string_view remains = rest;
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    out += "no credentials";
    if (at == 0) remains = rest.substr(1);
  } else {
    const std::string_view userinfo = rest.substr(0, at);
    remains = rest.substr(at + 1);
    if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out += "user ";
      out += userinfo.substr(0, colon);
      out += " with a password";
    } else {
      out += "user ";
      out += userinfo;
      out += ", no password";
    }
  }
  const size_t slash = remains.find('/');
  const std::string_view host = remains.substr(0, slash);
  if (!looksLikeHosts(host)) return std::string(scheme) + "://... ";
  out += ", host ";
  out += host;
  if (slash != std::string_view::npos && slash + 1 < remains.size()) {
    out += ", database ";
    out += remains.substr(slash + 1);
  }
  return out;
}

namespace {

const pg::Statement kPing{"ping", "SELECT 1"};

}  // namespace

Result<std::unique_ptr<Postgres>> OpenPostgres(const Context& ctx, const std::string& dsn,
                                               std::shared_ptr<Sealer> sealer) {
  auto cfg = pg::ParseConfig(dsn);
  if (!cfg) {
    // libpq's own message is left out on purpose: it can echo the password.
    return Fail(
        "connect postgres: the connection string could not be parsed. A password containing "
        "@ : / ? # [ ] or % must be percent-encoded \u2014 an unencoded @ ends the "
        "user:password section early and everything after it is read as the host. (" +
            dsnShape(dsn) + ")",
        ErrorKind::Invalid);
  }
  auto pool = std::make_unique<pg::Pool>(std::move(*cfg));
  if (auto r = pool->Exec(ctx, kPing, {}); !r) {
    pool->Close();
    return Fail(std::move(r).error().Wrap("ping postgres"));
  }
  if (auto r = pool->Warm(ctx); !r) {
    pool->Close();
    return Fail(std::move(r).error().Wrap("ping postgres"));
  }
  std::unique_ptr<Postgres> store(new Postgres(std::move(pool), std::move(sealer)));
  std::optional<Error> failure;
  if (auto lease = store->pool_->Acquire(ctx); !lease) {
    failure = std::move(lease).error();
  } else if (auto applied = (*lease)->Simple(ctx, pg::kSchema); !applied) {
    failure = std::move(applied).error();
  }
  if (failure) {
    store->Close();
    return Fail(std::move(*failure).Wrap("apply schema"));
  }
  return store;
}

Postgres::Postgres(std::unique_ptr<pg::Pool> pool, std::shared_ptr<Sealer> sealer)
    : pool_(std::move(pool)), sealer_(std::move(sealer)), clock_(&Time::Now) {}

Postgres::~Postgres() { Close(); }

void Postgres::Close() {
  if (pool_) pool_->Close();
}

std::string Postgres::Kind() const { return "PostgreSQL"; }

Time Postgres::now() const {
  const Time t = clock_();
  return Time::FromUnix(t.Unix(), t.Nanosecond() / 1000 * 1000, t.OffsetSeconds());
}

}  // namespace wendrel::store
