// PostgresLibrary: stored secrets, sealed at rest (see library_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/postgres/test_support.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using pgtest::FailureOf;
using pgtest::Must;

// The tests below store this record through a keyed store; the at-rest test searches the stored
// bytes for parts of both its values.
const types::Secret kJoin{"dc-join", "DomainCredential",
                          {{"username", "CORP\\join"}, {"password", "secret-value"}}};

// The row is written with the key first, so the keyless store meets real sealed data. Reading and
// writing need the key, while deleting goes by name alone.
TEST(PostgresLibrary, SecretWithoutKeyIsRefusedListsNothingAndDeletes) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutSecret(f.ctx, kJoin));
  auto keyless = pgtest::Open(f.url);
  ASSERT_TRUE(keyless);

  EXPECT_EQ(FailureOf(keyless->PutSecret(f.ctx, kJoin)),
            "secrets unavailable: no encryption key configured (set WENDREL_SECRET_KEY)");
  // A stored name and an absent one must give the same refusal, so a missing key is not mistaken
  // for a missing secret.
  for (const char* name : {"dc-join", "no-such-secret"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FailureOf(keyless->GetSecret(f.ctx, name)),
              "secrets unavailable: no encryption key configured");
  }
  // The row still exists here; the list is empty for want of a key, and it does not fail.
  EXPECT_TRUE(Must(keyless->ListSecretViews(f.ctx)).empty());

  Must(keyless->DeleteSecret(f.ctx, "dc-join"));
  EXPECT_EQ(f.sql.Text("SELECT count(*) FROM secrets"), "0");
}

TEST(PostgresLibrary, SecretUnderAnotherKeyFailsToOpenButIsListed) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutSecret(f.ctx, kJoin));
  Must(f.store->PutSecret(f.ctx, types::Secret{"key", "ProductKey", {{"key", "AAAAA"}}}));
  auto other = pgtest::Open(f.url, pgtest::SealerFor(pgtest::kOtherKey));
  ASSERT_TRUE(other);

  const std::string err = FailureOf(other->GetSecret(f.ctx, "dc-join"));
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the
  // cipher's own wording open.
  EXPECT_EQ(err.rfind("open secret: ", 0), 0u) << err;
  // With no row there is nothing to open, so even the wrong key gives an empty optional and no
  // error.
  EXPECT_FALSE(Must(other->GetSecret(f.ctx, "missing")).has_value());

  const auto views = Must(other->ListSecretViews(f.ctx));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "dc-join");
  EXPECT_EQ(views[1].name, "key");
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    // The key list must be present yet empty: an unset optional would fail here, before the
    // encoded form is compared.
    ASSERT_TRUE(v.keys.has_value());
    EXPECT_TRUE(v.keys->empty());
    EXPECT_NE(json::Encode(v).find(R"("keys":[])"), std::string::npos) << json::Encode(v);
  }
}

TEST(PostgresLibrary, SecretThatOpensButDoesNotDecode) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutSecret(f.ctx, kJoin));
  Must(f.store->PutSecret(f.ctx, types::Secret{"key", "ProductKey", {{"key", "AAAAA"}}}));
  // Sealed under the key the store itself uses, so opening succeeds. The text is valid JSON but an
  // array, not an object of fields, so the failure comes from decoding.
  auto blob = pgtest::SealerFor(pgtest::kTestKey)->Seal("[1,2]");
  ASSERT_TRUE(blob.has_value());
  f.sql.Run("UPDATE secrets SET data = '" + *pg::Bytea(*blob) + "' WHERE name = 'key'");

  const std::string err = FailureOf(f.store->GetSecret(f.ctx, "key"));
  EXPECT_EQ(err.rfind("unmarshal secret data: ", 0), 0u) << err;
  const auto views = Must(f.store->ListSecretViews(f.ctx));
  ASSERT_EQ(views.size(), 2u);
  // Sorted first, because the test does not rely on the order in which the field names come back.
  std::vector<std::string> keys = views[0].keys.value_or(std::vector<std::string>{});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"password", "username"}));
  // The "unset" fallback tells a missing list from an empty one: only a present, empty list equals
  // the expected value.
  EXPECT_EQ(views[1].keys.value_or(std::vector<std::string>{"unset"}),
            std::vector<std::string>{});
}

TEST(PostgresLibrary, SecretDataIsSealedAtRest) {
  WENDREL_KEYED_STORE(f);
  Must(f.store->PutSecret(f.ctx, kJoin));
  Must(f.store->PutSecret(f.ctx, types::Secret{"empty", "ProductKey", {}}));

  // Searched in the bytes themselves: a blob may hold 0x00, which no text
  // conversion of it accepts.
  EXPECT_EQ(f.sql.Text("SELECT position(convert_to('secret-value', 'UTF8') in data), "
                       "position(convert_to('CORP', 'UTF8') in data) FROM secrets "
                       "WHERE name = 'dc-join'"),
            "0|0");
  // The blob is the JSON of the data, a 12-byte nonce before it and a
  // 16-byte tag after it; no data seals JSON null.
  const std::string dataJSON = json::Encode(kJoin.data);
  // For the row without data this is 4 + 28 = 32 bytes.
  EXPECT_EQ(f.sql.Text("SELECT name, octet_length(data) FROM secrets ORDER BY name"),
            "dc-join|" + std::to_string(dataJSON.size() + 28) + ",empty|" +
                std::to_string(std::string("null").size() + 28));

  // The sealed null must read back as an empty map and not as a decoding failure.
  const auto got = Must(f.store->GetSecret(f.ctx, "empty"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->data.empty());
  const auto views = Must(f.store->ListSecretViews(f.ctx));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].name, "empty");
  EXPECT_EQ(views[1].keys.value_or(std::vector<std::string>{"unset"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace wendrel::store
