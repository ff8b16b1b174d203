// The key escrow routes on both stores: export, verify, and what each
// leaves in the audit trail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "centre/rest/rest_testing.h"
#include "escrow/escrow.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::ErrorBody;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kOtherKey = "HwAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
// 21 characters, 11 of them distinct, so it clears the export's length and variety rules and can
// be used on both routes.
constexpr std::string_view kPass = "correct horse battery";

// The handler's own reply type sits in an unnamed namespace in its source file, so the tests read
// the reply through this copy. Its JSON keys must follow the ones the handler writes.
struct verdict {
  bool decrypted = false;
  bool matches = false;
  std::string message;
  Time takenAt;
};
WENDREL_JSON(verdict, F("decrypted", &R::decrypted), F("matches", &R::matches),
             F("message", &R::message), F("takenAt", &R::takenAt))

template <class Factory>
class RestEscrow : public testing::StoreServerTest<Factory> {
 protected:
  // A second a request, so that the audit records sort in request order.
  RestEscrow() : testing::StoreServerTest<Factory>({.step = std::chrono::seconds(1)}) {}

  // An escrow of key written by a centre that runs on it.
  std::string escrowOf(std::string_view key, std::string_view pass = kPass) {
    // Sealed directly through the escrow package, not the export route, so a test can make a file
    // for one key while the server runs on another, or on none.
    auto f = escrow::Seal(key, pass);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    // On a failed seal the EXPECT above has marked the test failed; value_or then gives an empty
    // File, so that no missing value is read.
    return json::Encode(f.value_or(escrow::File{}));
  }
  // The passphrase is quoted here but file is spliced in as it stands, so it must already be a
  // JSON value, such as the text escrowOf returns.
  http::httptest::Recorder verify(const std::string& file, std::string_view pass = kPass) {
    std::string body = "{\"passphrase\":";
    json::AppendQuoted(body, pass);
    body += ",\"escrow\":" + file + "}";
    return this->call("POST", "/api/v1/backup/key-escrow/verify", body);
  }
  // The tests read element 0 as the latest record, which relies on the one-second clock step in
  // the constructor to keep the times apart.
  std::vector<types::Job> audits() { return this->jobsOfKind("VerifyKeyEscrow"); }
};
// Each TYPED_TEST below runs once for every store factory in BothStores, so the expectations have
// to hold on all of them.
TYPED_TEST_SUITE(RestEscrow, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestEscrow, ExportSealsTheKeyTextAsHeldAndAuditsIt) {
  // The newline makes this text differ from kKey, so the test would fail if the export trimmed or
  // re-encoded the key before sealing it.
  const std::string held = std::string(kKey) + "\n";
  this->srv_->SetSecretKey(held);
  // The unknown member "extra" is there to show that the decoder passes over fields it does not
  // know.
  auto rec = this->call("POST", "/api/v1/backup/key-escrow",
                        "{\"passphrase\":\"correct horse battery\",\"confirm\":\"correct horse "
                        "battery\",\"extra\":1}");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store");
  // Two-space indent and one newline at the end.
  EXPECT_THAT(rec.body(), StartsWith("{\n  \"format\": 1,\n  \"kdf\": \"argon2id\",\n"));
  EXPECT_TRUE(rec.body().ends_with("}\n"));
  auto file = escrow::Parse(rec.body());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // These pin the derivation settings written into new files: 3 passes, 65536 KiB (64 MiB) and 4
  // threads. A change to the defaults in the escrow package has to be made here too.
  EXPECT_EQ(file->argon2Time, 3u);
  EXPECT_EQ(file->argon2MemoryKiB, 65536u);
  EXPECT_EQ(file->argon2Threads, 4);
  // value_or turns a failed open into an empty string, which cannot equal held, so the failure
  // shows up as a mismatch.
  EXPECT_EQ(escrow::Open(*file, kPass).value_or(""), held);
  const std::string name = escrow::Filename(*file);
  // The name is worked out again from the parsed reply, so the header, the audit parameters and
  // the file's own content must all agree on it.
  EXPECT_EQ(rec.headers().get("Content-Disposition"), "attachment; filename=\"" + name + "\"");

  auto audited = this->jobsOfKind("ExportKeyEscrow");
  ASSERT_THAT(audited, SizeIs(1));
  EXPECT_EQ(audited[0].hostName, "centre");
  EXPECT_EQ(audited[0].message,
            "exported a passphrase-encrypted escrow of WENDREL_SECRET_KEY, which seals the "
            "credential vault and the CA root private key");
  EXPECT_EQ(audited[0].params, (types::JobParams{{"kdf", "argon2id"}, {"file", name}}));
}

TYPED_TEST(RestEscrow, ExportRefusals) {
  // Without a key nothing else is looked at, not even a body that would
  // not decode.
  auto keyless = this->call("POST", "/api/v1/backup/key-escrow", "not json");
  EXPECT_EQ(keyless.code(), 409);
  EXPECT_THAT(keyless.body(), HasSubstr("running without WENDREL_SECRET_KEY, so there is no key"));

  this->srv_->SetSecretKey(std::string(kKey));
  struct refusal {
    std::string body;
    std::string error;
  };
  // Each case gets past the checks before its own. The confirm differs in its last letter's case;
  // "short" has 5 characters; the "ab" text is long enough at 20 but has 2 distinct characters;
  // the last ends in a no-break space, which counts as a space. The last three send no confirm, so
  // the comparison is skipped.
  const refusal cases[] = {
      {"not json", "invalid body: "},
      {"{\"passphrase\":\"correct horse battery\",\"confirm\":\"correct horse batterY\"}",
       "the two passphrases do not match"},
      {"{\"passphrase\":\"short\"}", "the passphrase must be at least 12 characters"},
      {"{\"passphrase\":\"abababababababababab\"}", "the passphrase uses only 2 distinct"},
      {"{\"passphrase\":\"correct horse battery\u00a0\"}", "the passphrase begins or ends with a space"},
  };
  for (const auto& c : cases) {
    auto rec = this->call("POST", "/api/v1/backup/key-escrow", c.body);
    EXPECT_EQ(rec.code(), 400) << c.body;
    EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"" + c.error)) << c.body;
  }
  // A body over 64 KiB.
  auto big = this->call("POST", "/api/v1/backup/key-escrow",
                        "{\"passphrase\":\"" + std::string(70 << 10, 'x') + "\"}");
  EXPECT_EQ(big.code(), 400);
  EXPECT_THAT(big.body(), StartsWith("{\"error\":\"invalid body: "));
  // Covers the whole test: neither the keyless 409 nor any of the 400s above may leave an export
  // record.
  EXPECT_THAT(this->jobsOfKind("ExportKeyEscrow"), IsEmpty());
}

TYPED_TEST(RestEscrow, VerifyVerdicts) {
  // One file serves all the cases; what changes between them is the key the server holds.
  const std::string ours = this->escrowOf(kKey);
  struct verdictCase {
    std::string centreKey;  // empty: a keyless centre
    bool matches;
    std::string message;
  };
  const verdictCase cases[] = {
      {std::string(kKey), true, "decrypts, and matches the key this centre is running on"},
      {"", false,
       "decrypts, but this centre is running without WENDREL_SECRET_KEY so there is nothing to "
       "compare it against"},
      {std::string(kOtherKey), false,
       "decrypts, but it is a DIFFERENT key from the one this centre is running on \u2014 it is "
       "probably an escrow from another centre, or taken before the key was rotated"},
      // The key text as held: a trailing newline is a different text.
      {std::string(kKey) + "\n", false,
       "decrypts, but it is a DIFFERENT key from the one this centre is running on \u2014 it is "
       "probably an escrow from another centre, or taken before the key was rotated"},
  };
  for (const auto& c : cases) {
    // The key is swapped on the running server, so each request must be judged against the key
    // held at that moment. The empty string makes the centre keyless.
    this->srv_->SetSecretKey(c.centreKey);
    auto rec = this->verify(ours);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    // Checked on the raw text because the order of the members matters here, and a parsed struct
    // would lose it.
    EXPECT_THAT(rec.body(), StartsWith("{\"decrypted\":true,\"matches\":"));
    auto v = json::Parse<verdict>(rec.body());
    ASSERT_TRUE(v.has_value()) << rec.body();
    EXPECT_EQ(v->matches, c.matches) << c.centreKey;
    EXPECT_EQ(v->message, c.message);
    // The time must be the one written in the file, not the time of the verify request, which the
    // stepping clock would make different.
    EXPECT_EQ(v->takenAt, escrow::Parse(ours)->takenAt);
    auto audited = this->audits();
    ASSERT_FALSE(audited.empty());
    // Records pile up over the loop, so this looks at the newest and does not count them.
    EXPECT_EQ(audited[0].message, "key escrow verified: " + c.message);
    EXPECT_THAT(audited[0].params, IsEmpty());
  }
}

TYPED_TEST(RestEscrow, AWrongPassphraseAndATamperedFileAreOneAuditedFailure) {
  this->srv_->SetSecretKey(std::string(kKey));
  const std::string ours = this->escrowOf(kKey);
  auto f = escrow::Parse(ours).value();
  // One character of the ciphertext changed, still valid base64.
  f.ciphertext[3] = f.ciphertext[3] == 'A' ? 'B' : 'A';
  const std::string tampered = json::Encode(f);

  // First the right file with a passphrase wrong in its last letter, then the right passphrase
  // with an altered ciphertext. Both must give the same reply and the same audit message, so
  // neither tells which of the two was at fault.
  for (const auto& [file, pass] : {std::pair{ours, std::string("correct horse batterY")},
                                   std::pair{tampered, std::string(kPass)}}) {
    // Counted afresh each round because the first round's record is still there in the second: the
    // size goes from 0 to 1, then from 1 to 2.
    const size_t before = this->audits().size();
    auto rec = this->verify(file, pass);
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), ErrorBody(escrow::ErrWrongPassphrase));
    auto audited = this->audits();
    ASSERT_THAT(audited, SizeIs(before + 1));
    EXPECT_EQ(audited[0].message, "key escrow verification FAILED to decrypt");
    EXPECT_THAT(audited[0].params, IsEmpty());
  }
}

TYPED_TEST(RestEscrow, MalformedFilesAreRefusedWithoutAnAudit) {
  this->srv_->SetSecretKey(std::string(kKey));
  auto good = escrow::Parse(this->escrowOf(kKey)).value();
  // Applies one change to a fresh copy of the good file, so every other field stays valid and the
  // refusal can be laid to that change alone.
  auto with = [&](auto change) {
    escrow::File f = good;
    change(f);
    return json::Encode(f);
  };
  const std::string kdfRefusal = "this escrow asks for key-derivation settings this centre will not run";
  struct malformed {
    std::string name;
    std::string body;  // the whole request body
    std::string error;  // the start of the error text
  };
  auto body = [](const std::string& file) {
    return "{\"passphrase\":\"correct horse battery\",\"escrow\":" + file + "}";
  };
  // Some cases sit just past a bound: 300 threads does not fit a byte, whose top is 255, and 31
  // KiB is one short of the 32 that the sealed file's 4 threads need at 8 KiB each. The last two
  // fail while the request body is read, before the escrow is parsed.
  const malformed cases[] = {
      {"format 2", body(with([](escrow::File& f) { f.format = 2; })),
       "this escrow is format 2/argon2id and this centre understands format 1/argon2id"},
      {"scrypt", body(with([](escrow::File& f) { f.kdf = "scrypt"; })),
       "this escrow is format 1/scrypt and this centre understands format 1/argon2id"},
      {"no escrow", "{\"passphrase\":\"correct horse battery\"}", std::string(escrow::ErrNotEscrow) + ": "},
      {"not an object", body("[1,2]"), std::string(escrow::ErrNotEscrow) + ": "},
      {"threads over a byte", body(R"({"format":1,"kdf":"argon2id","argon2Threads":300})"),
       std::string(escrow::ErrNotEscrow) + ": "},
      {"short nonce", body(with([](escrow::File& f) { f.nonce = "AAAA"; })),
       std::string(escrow::ErrCorrupt)},
      {"empty salt", body(with([](escrow::File& f) { f.salt = ""; })), std::string(escrow::ErrCorrupt)},
      {"bad base64", body(with([](escrow::File& f) { f.ciphertext = "!!"; })),
       std::string(escrow::ErrCorrupt)},
      {"huge memory", body(with([](escrow::File& f) { f.argon2MemoryKiB = 4294967295u; })), kdfRefusal},
      {"no threads", body(with([](escrow::File& f) { f.argon2Threads = 0; })), kdfRefusal},
      {"no time", body(with([](escrow::File& f) { f.argon2Time = 0; })), kdfRefusal},
      {"under 8 KiB a thread", body(with([](escrow::File& f) { f.argon2MemoryKiB = 31; })), kdfRefusal},
      {"not json", "{\"escrow\":", "invalid body: "},
      {"over a mebibyte", body("\"" + std::string(1 << 20, 'x') + "\""), "invalid body: "},
  };
  for (const auto& c : cases) {
    auto rec = this->call("POST", "/api/v1/backup/key-escrow/verify", c.body);
    EXPECT_EQ(rec.code(), 400) << c.name << ": " << rec.body();
    // The reply is parsed before its text is compared, so quoting and escapes in the JSON do not
    // affect the match.
    auto err = json::Parse<std::map<std::string, std::string>>(rec.body());
    ASSERT_TRUE(err.has_value()) << c.name << ": " << rec.body();
    EXPECT_THAT((*err)["error"], StartsWith(c.error)) << c.name;
  }
  EXPECT_THAT(this->audits(), IsEmpty());
}

TYPED_TEST(RestEscrow, TheVerifyPassphraseIsNotJudged) {
  // A passphrase the export would refuse is tried as it is: the rules
  // guard new files, not the reading of old ones.
  this->srv_->SetSecretKey(std::string(kKey));
  // One character is far below the export's minimum of 12, yet the answer must be the
  // wrong-passphrase error and not a rule about length.
  auto rec = this->verify(this->escrowOf(kKey), "x");
  EXPECT_EQ(rec.body(), ErrorBody(escrow::ErrWrongPassphrase));
  // The record shows that the attempt got as far as opening the file, since refusals before that
  // point are not audited.
  EXPECT_THAT(this->audits(), SizeIs(1));
}

}  // namespace
}  // namespace wendrel::rest
