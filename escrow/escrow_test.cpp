/*
 * Exercises the escrow functions from outside: fixed answers for derivation and fingerprint, a
 * round trip through JSON text, the passphrase rules, and the refusals of Parse and Open. Most
 * tests make a real escrow with Seal, alter one thing, and check the resulting Failure or message.
 * A derivation counter, passed to Open in place of the default, shows whether a refusal came
 * before the costly step. The last test opens a file produced by other software, which guards the
 * format itself and not just agreement between Seal and Open.
 */
#include "escrow/escrow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/base64.h"
#include "base/id.h"
#include "base/json_indent.h"

namespace wendrel::escrow {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Decodes to the 32 bytes a key needs, so it serves both as text to seal and as input for
// fingerprints.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPass = "correct horse battery";

// Fixed outputs catch a change that a round trip would miss, since Seal and Open would shift
// together while files already written stopped opening.
TEST(Escrow, KnownAnswers) {
  std::string salt;
  for (int i = 0; i < 16; ++i) salt += static_cast<char>(i);
  // The same time, memory and threads that Seal uses, so this pins the derivation behind real
  // files.
  auto derived = deriveKey(kPass, salt, 3, 65536, 4);
  ASSERT_TRUE(derived.has_value()) << derived.error().message();
  EXPECT_EQ(HexEncode(*derived), "5995fc5ddabdb7f10fae2ad796270c269821d70b0efb8fb60262a81f1b6f0eb8");

  EXPECT_EQ(KeyFingerprint(EncodeStdBase64(std::string(32, '\0'))).value_or(""), "f61956ed485e2b0b");
  EXPECT_EQ(KeyFingerprint(kKey).value_or(""), "8730e58abb5b9f7a");
  // The newline is trimmed before decoding, so the fingerprint equals the one above.
  EXPECT_EQ(KeyFingerprint(std::string(kKey) + "\n").value_or(""), "8730e58abb5b9f7a");
  // One byte either side of 32. Both inputs are valid base64, so it is the length check that
  // refuses them.
  for (size_t n : {31u, 33u}) {
    auto bad = KeyFingerprint(EncodeStdBase64(std::string(n, 'k')));
    ASSERT_FALSE(bad.has_value()) << n;
    EXPECT_EQ(bad.error().message(), errBadKey);
    EXPECT_EQ(Classify(bad.error()), Failure::BadKey);
  }
  // Here the decoding itself fails, the other way to reach the bad-key error.
  EXPECT_FALSE(KeyFingerprint("not base64!").has_value());
}

TEST(Escrow, SealAndOpen) {
  // The key text is sealed as held, trailing newline and all.
  const std::string held = std::string(kKey) + "\n";
  auto f = Seal(held, kPass);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->format, 1);
  EXPECT_EQ(f->kdf, "argon2id");
  EXPECT_EQ(f->argon2Time, 3u);
  EXPECT_EQ(f->argon2MemoryKiB, 65536u);
  EXPECT_EQ(f->argon2Threads, 4);
  EXPECT_EQ(DecodeStdBase64(f->salt).value_or("").size(), 16u);
  EXPECT_EQ(DecodeStdBase64(f->nonce).value_or("").size(), 12u);
  // The 44-character key text and its newline make 45 bytes, and the tag brings the sealed length
  // to 61.
  EXPECT_EQ(DecodeStdBase64(f->ciphertext).value_or("").size(), held.size() + 16);
  EXPECT_EQ(f->takenAt.OffsetSeconds(), 0);
  // Pins the number of notes and the opening one, so editing the notes means editing this test.
  EXPECT_THAT(f->READ_THIS_FIRST, SizeIs(5));
  EXPECT_EQ(f->READ_THIS_FIRST[0], "This file contains WENDREL_SECRET_KEY, encrypted with a passphrase.");

  // Through its file form and back.
  const std::string text = json::EncodeIndented(*f);
  // The members appear in the order the WENDREL_JSON list gives them, which keeps the format at
  // the top for a human reader.
  EXPECT_THAT(text, StartsWith("{\n  \"format\": 1,\n  \"kdf\": \"argon2id\",\n  \"argon2Time\": 3,"));
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(Open(*parsed, kPass).value_or(""), held);

  // Differs from the real passphrase only in the case of its last letter.
  auto wrong = Open(*parsed, "correct horse batterY");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(Classify(wrong.error()), Failure::WrongPassphrase);
  // One character of the ciphertext changed, still valid base64.
  File tampered = *parsed;
  // Swapping between A and B guarantees a real change whatever the character was. Position 3 lies
  // in the first base64 group, away from padding, so decoding succeeds and only the tag can expose
  // the edit.
  tampered.ciphertext[3] = tampered.ciphertext[3] == 'A' ? 'B' : 'A';
  auto altered = Open(tampered, kPass);
  ASSERT_FALSE(altered.has_value());
  EXPECT_EQ(altered.error().message(), ErrWrongPassphrase);
  // Shorter than the tag.
  tampered.ciphertext = EncodeStdBase64("short");
  // Five bytes are not empty, so Open does not call the file corrupt; aead::open then refuses them
  // for being below 16.
  EXPECT_EQ(Classify(Open(tampered, kPass).error()), Failure::WrongPassphrase);

  // Both refusals come before any derivation. Each call breaks just one condition, so the message
  // identifies the check that fired.
  EXPECT_EQ(Seal("", kPass).error().message(), "there is no key to escrow");
  EXPECT_THAT(Seal(kKey, "short").error().message(), StartsWith("the passphrase must be at least 12"));
}

// Compares whole messages, which also fixes the order of the rules: an input may break several,
// and the first must answer.
TEST(Escrow, PassphraseRules) {
  const std::string tooShort =
      "the passphrase must be at least 12 characters \u2014 it is the only thing protecting this "
      "file, and there is no rate limit on someone who has a copy of it";
  const std::string edge = "the passphrase begins or ends with a space, which is very easily mistyped when it is needed";
  const std::string word = "a single short word is guessable however it is hashed \u2014 use several words, or a longer mix";
  struct Case {
    std::string in;
    std::string want;
  };
  // The cases sit in pairs around each limit, such as 9 against 10 distinct characters. The
  // accented case has enough bytes but too few code points, and the U+00A0 and U+3000 cases show
  // that white space means more than the ASCII space.
  const Case cases[] = {
      {"abcdefghijk", tooShort},                                   // 11
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", tooShort},  // 11 code points, 22 bytes
      {"abababababababababab", "the passphrase uses only 2 distinct characters, so its length is not buying real protection"},
      {"abcde abcde ab", ""},       // 14, inner space, 6 distinct
      {"abcd abcd abcd", "the passphrase uses only 5 distinct characters, so its length is not buying real protection"},
      {" abcdefghijkl", edge},
      {"abcdefghijkl\u00a0", edge},
      {"abcdefghijk\u3000", edge},
      {"abcdefghiabc", word},       // 12, 9 distinct, no space
      {"abcdefghijab", ""},         // 12, 10 distinct
      {"abc def abcde", ""},        // 13, inner space, 7 distinct
      {"abc abc abcde", ""},        // 13, inner spaces, 6 distinct
      {"aab bcc dde ef", ""},       // inner space, 6 distinct + space = 7
      {"abcdefabcdefabcdef", ""},   // 18, 6 distinct
      {kPass.data(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassphrase(c.in), c.want) << "\"" << c.in << "\"";
  // Each invalid byte is one U+FFFD: twelve of them are one distinct character.
  EXPECT_THAT(CheckPassphrase(std::string(12, '\xff')), HasSubstr("only 1 distinct"));
}

TEST(Escrow, ParseRefusals) {
  auto f = Seal(kKey, kPass);
  ASSERT_TRUE(f.has_value());
  struct Case {
    const char* label;
    std::string text;
    Failure want;
    // Only the opening is compared because the decoder's own explanation follows it in the
    // NotEscrow cases.
    std::string message;  // a prefix
  };
  // Replaces one member's value in the encoded escrow, from just after its colon to the next comma
  // or closing brace. It relies on compact JSON with no space after the colon and on old values
  // free of those two characters. The new value is pasted in raw, so it may even bring an extra
  // member with it.
  auto with = [&](const std::string& member, const std::string& value) {
    std::string t = json::Encode(*f);
    const std::string key = "\"" + member + "\":";
    const size_t at = t.find(key) + key.size();
    const size_t end = t.find_first_of(",}", at);
    return t.substr(0, at) + value + t.substr(end);
  };
  // A thread count of 300 does not fit the 8-bit field and must fail in decoding; wrapped, it
  // would become an acceptable-looking 256 less, 44. Format and kdf are altered separately because
  // either one alone makes a file unsupported.
  const Case cases[] = {
      {"not JSON", "nope", Failure::NotEscrow, "that file is not a Wendrel key escrow: "},
      {"threads over u8", with("argon2Threads", "300"), Failure::NotEscrow, "that file is not a Wendrel key escrow: "},
      {"negative time", with("argon2Time", "-1"), Failure::NotEscrow, "that file is not a Wendrel key escrow: "},
      {"format 2", with("format", "2"), Failure::Unsupported,
       "this escrow is format 2/argon2id and this build understands format 1/argon2id"},
      {"scrypt", with("kdf", "\"scrypt\""), Failure::Unsupported,
       "this escrow is format 1/scrypt and this build understands format 1/argon2id"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(Classify(got.error()), c.want) << c.label;
    EXPECT_THAT(got.error().message(), StartsWith(c.message)) << c.label;
  }
  // Unknown members are ignored.
  EXPECT_TRUE(Parse(with("format", "1,\"extra\":true")).has_value());
}

// At namespace scope because KDF is a plain function pointer, which cannot carry captured state.
// It must be reset before each measured call.
std::atomic<int> derivations = 0;
// Counts the call and then derives for real, so Open can still succeed through it.
Result<std::string> countingKDF(std::string_view p, std::string_view s, uint32_t t, uint32_t m,
                                uint32_t th) {
  ++derivations;
  return deriveKey(p, s, t, m, th);
}

TEST(Escrow, CorruptFilesAndUnrunnableSettingsAreRefusedBeforeDerivation) {
  auto sealed = Seal(kKey, kPass);
  ASSERT_TRUE(sealed.has_value());
  // The untouched original; the cases below alter copies, so no change leaks from one into the
  // next.
  const File good = *sealed;
  struct Case {
    const char* label;
    std::function<void(File&)> change;
    Failure want;
  };
  // The first four break the encoding or size of a field and must read as corrupt. The others stay
  // well formed but step just outside a limit, or far outside it: 31 KiB is one short of the 32
  // that 4 threads need, and 11 and 17 are one past their maximum.
  const Case cases[] = {
      {"salt not base64", [](File& f) { f.salt = "!!"; }, Failure::Corrupt},
      {"empty salt", [](File& f) { f.salt = ""; }, Failure::Corrupt},
      {"nonce of 11 bytes", [](File& f) { f.nonce = EncodeStdBase64(std::string(11, 'n')); }, Failure::Corrupt},
      {"empty ciphertext", [](File& f) { f.ciphertext = ""; }, Failure::Corrupt},
      {"memory 4294967295", [](File& f) { f.argon2MemoryKiB = 4294967295u; }, Failure::KDFOutOfRange},
      {"threads 0", [](File& f) { f.argon2Threads = 0; }, Failure::KDFOutOfRange},
      {"time 0", [](File& f) { f.argon2Time = 0; }, Failure::KDFOutOfRange},
      {"memory 31 for 4 threads", [](File& f) { f.argon2MemoryKiB = 31; }, Failure::KDFOutOfRange},
      {"time 11", [](File& f) { f.argon2Time = 11; }, Failure::KDFOutOfRange},
      {"threads 17", [](File& f) { f.argon2Threads = 17; }, Failure::KDFOutOfRange},
  };
  for (const auto& c : cases) {
    File f = good;
    c.change(f);
    derivations = 0;
    auto got = Open(f, kPass, countingKDF);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(Classify(got.error()), c.want) << c.label << ": " << got.error().message();
    // The right error alone would not show when it was raised; a count of zero proves that no
    // derivation had started.
    EXPECT_EQ(derivations.load(), 0) << c.label;
  }
  // Breaks two limits together to check the full text, which reports the values as found. The zero
  // also shows that the 8-bit thread count is printed as a number and not as a character.
  File f = good;
  f.argon2MemoryKiB = 4294967295u;
  f.argon2Threads = 0;
  EXPECT_EQ(Open(f, kPass, countingKDF).error().message(),
            "this escrow asks for key-derivation settings this centre will not run (time 3, "
            "memory 4294967295 KiB, threads 0): it accepts a time of 1 to 10, 1 to 16 threads and "
            "8 KiB per thread up to 1048576 KiB. Escrows written by Wendrel use 3, 65536 KiB and 4.");
  derivations = 0;
  EXPECT_EQ(Open(good, kPass, countingKDF).value_or(""), kKey);
  // Shows that the counter does register a derivation, without which the zeros above would prove
  // nothing.
  EXPECT_EQ(derivations.load(), 1);
}

TEST(Escrow, FilenameCutsToTheMinute) {
  File f;
  // Seconds are dropped, not rounded: rounding 23:59:30.9 up would move the name to the next day.
  f.takenAt = Time::Parse("2026-03-05T23:59:30.9Z").value();
  EXPECT_EQ(Filename(f), "wendrel-key-escrow-20260305-2359.json");
  // Half past midnight at +02:00 is 22:30 UTC on the day before, so both the date and the time in
  // the name must shift.
  f.takenAt = Time::Parse("2026-03-06T00:30:00+02:00").value();
  EXPECT_EQ(Filename(f), "wendrel-key-escrow-20260305-2230.json");
}

// A file sealed by an independent argon2id and AES-GCM implementation
// (Python's argon2-cffi and cryptography) with a fixed salt and nonce: the
// centre opens what other tools write, and they open what it writes.
TEST(Escrow, OpensAFileSealedElsewhere) {
  // Spaces after colons, line breaks, an empty READ_THIS_FIRST and the unknown member writtenBy
  // differ from what Seal produces, and Parse must accept them.
  constexpr std::string_view kForeign =
      R"({"format": 1, "kdf": "argon2id", "argon2Time": 3, "argon2MemoryKiB": 65536,
          "argon2Threads": 4, "salt": "AAECAwQFBgcICQoLDA0ODw==", "nonce": "ZGVmZ2hpamtsbW5v",
          "ciphertext": "EHhSSudud9ig5N9dPacgml0oxyyeO+kbbv4bjz8/xBvTa9RvZiLbsItF1nZy6gIEiyiVr5qpBUrQ66w3fw==",
          "takenAt": "2026-03-05T23:59:30Z", "READ_THIS_FIRST": [], "writtenBy": "python"})";
  auto f = Parse(kForeign);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The other tool sealed the text with its newline, and Open must return it untrimmed.
  EXPECT_EQ(Open(*f, kPass).value_or(""), std::string(kKey) + "\n");
  EXPECT_EQ(Filename(*f), "wendrel-key-escrow-20260305-2359.json");
  // Confirms that the success above depends on the passphrase: one changed letter fails against
  // the foreign tag too.
  auto wrong = Open(*f, "correct horse batterz");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(Classify(wrong.error()), Failure::WrongPassphrase);
}

}  // namespace
}  // namespace wendrel::escrow
