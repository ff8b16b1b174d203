// Stored secrets, sealed at rest: the data map is written as one JSON object
// sealed under the operator's key, and is opened again only while the centre
// runs with that key. Without a key no secret is written or read, and the
// list is empty; deleting still works, so a stale secret can be removed.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/nul.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/postgres/postgres.h"

namespace wendrel::store {

namespace {

using pg::Statement;
using pg::Text;

const Statement kPutSecret{"put_secret",
                           "INSERT INTO secrets (name, type, data, updated_at) "
                           "VALUES ($1::text, $2::text, $3::bytea, $4::timestamptz) "
                           "ON CONFLICT (name) DO UPDATE SET type = EXCLUDED.type, "
                           "data = EXCLUDED.data, updated_at = EXCLUDED.updated_at"};
const Statement kGetSecret{"get_secret", "SELECT type, data FROM secrets WHERE name = $1::text"};
const Statement kListSecrets{"list_secrets",
                             "SELECT name, type, data, updated_at FROM secrets ORDER BY name"};
const Statement kDeleteSecret{"delete_secret", "DELETE FROM secrets WHERE name = $1::text"};

using SecretData = std::map<std::string, std::string>;

}  // namespace

Status Postgres::PutSecret(const Context& ctx, const types::Secret& secret) {
  WTRY(RefuseNUL(secret));
  if (!sealer_) {
    return Fail("secrets unavailable: no encryption key configured (set WENDREL_SECRET_KEY)",
                ErrorKind::Unavailable);
  }
  // An empty map is written as JSON null, and reads back as no data.
  const std::string plain = json::Encode(secret.data);
  auto sealed = sealer_->Seal(plain);
  if (!sealed) return Fail(std::move(sealed).error().Wrap("seal secret"));
  auto r = pool_->Exec(ctx, kPutSecret,
                       {Text(secret.name), Text(secret.type), pg::Bytea(*sealed),
                        pg::Timestamp(now())});
  if (!r) return Fail(std::move(r).error().Wrap("store secret"));
  return Ok();
}

Result<std::optional<types::Secret>> Postgres::GetSecret(const Context& ctx,
                                                         const std::string& name) {
  // Refused before the look-up, so that a missing name does not read as a
  // secret that merely does not exist.
  if (!sealer_)
    return Fail("secrets unavailable: no encryption key configured", ErrorKind::Unavailable);
  auto rows = pool_->Exec(ctx, kGetSecret, {Text(name)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get secret"));
  if (rows->size() == 0) return std::optional<types::Secret>();
  auto blob = pg::ParseBytea(rows->text(0, 1));
  if (!blob) return Fail(std::move(blob).error().Wrap("get secret"));
  auto plain = sealer_->Open(*blob);
  if (!plain) return Fail(std::move(plain).error().Wrap("open secret"));
  types::Secret out;
  out.name = name;
  out.type = rows->str(0, 0);
  if (auto d = json::Decode(*plain, out.data); !d)
    return Fail(std::move(d).error().Wrap("unmarshal secret data"));
  return std::optional<types::Secret>(std::move(out));
}

Result<std::vector<SecretView>> Postgres::ListSecretViews(const Context& ctx) {
  if (!sealer_) return std::vector<SecretView>();
  auto rows = pool_->Exec(ctx, kListSecrets, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list secrets"));
  std::vector<SecretView> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    SecretView v;
    v.name = rows->str(i, 0);
    v.type = rows->str(i, 1);
    v.keys = std::vector<std::string>{};
    auto updated = pg::ParseTimestamp(rows->text(i, 3));
    if (!updated) return Fail(std::move(updated).error().Wrap("scan secret"));
    v.updatedAt = *updated;
    auto blob = pg::ParseBytea(rows->text(i, 2));
    if (!blob) return Fail(std::move(blob).error().Wrap("scan secret"));
    // Data sealed under another key, or that does not decode, lists with no
    // key names rather than hiding the secret.
    if (auto plain = sealer_->Open(*blob)) {
      SecretData data;
      if (json::Decode(*plain, data)) {
        v.keys->reserve(data.size());
        for (auto& [key, value] : data) v.keys->push_back(key);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Status Postgres::DeleteSecret(const Context& ctx, const std::string& name) {
  if (auto r = pool_->Exec(ctx, kDeleteSecret, {Text(name)}); !r)
    return Fail(std::move(r).error().Wrap("delete secret"));
  return Ok();
}

}  // namespace wendrel::store
