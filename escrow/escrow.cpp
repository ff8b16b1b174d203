/*
 * Seals a key text under a passphrase into a File record and opens it again, and computes the
 * short fingerprint that names a key. Seal vets the passphrase, stretches it with argon2id over a
 * fresh salt, and encrypts the text with AES-256-GCM under that derived key. Parse turns file text
 * into a File, and Open repeats the derivation with the salt and settings stored in the file,
 * after checking format, encoding and limits. Failures travel as message text, which Classify maps
 * back to a Failure, so the wording of those messages is part of the contract between the
 * functions.
 */
#include "escrow/escrow.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>
#include <set>

#include "base/base64.h"
#include "base/id.h"
#include "base/unicode.h"

namespace wendrel::escrow {

namespace {

// Seal writes these settings into each file and Open derives from the file's own values, so
// changing them affects new escrows only. The closing sentence of ErrKDFOutOfRange and the tests
// repeat the numbers and must change with them.
constexpr uint32_t kTime = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint8_t kThreads = 4;
constexpr size_t kSaltSize = 16;
// Twelve bytes is OpenSSL's default GCM nonce length, which is why neither seal nor open sets a
// length on the context.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Counted in decoded code points, not bytes.
constexpr size_t kMinLength = 12;
// Never to change: manifests written earlier carry fingerprints made with it.
constexpr std::string_view kFingerprintLabel = "wendrel-key-fingerprint-v1";
// Pins the length HMAC is given: a string_view leaves out the terminating NUL, so 26 bytes are
// authenticated. An edit that alters the length stops the build; one that keeps it does not.
static_assert(kFingerprintLabel.size() == 26);

// These two openings are shared by the functions that build the messages and by Classify, which
// recognises the errors by them, so the two sides cannot drift apart.
constexpr std::string_view kUnsupportedHead = "this escrow is format ";
constexpr std::string_view kKDFHead = "this escrow asks for key-derivation settings";

// Frees the context on every return path, which also wipes the key schedule it holds.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OpenSSL takes unsigned char pointers. Views get the const form here; a non-const std::string
// picks the writable overload below.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that leftovers
// are not blamed on a later, unrelated call.
std::string openSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// AES-256-GCM with a 12-byte nonce over a 32-byte key; sealed output is the
// encrypted bytes followed by the tag. open gives nullopt-like failure as
// ErrWrongPassphrase.
struct aead {
  // A view, not a copy: the caller's key string must outlive the aead, and wiping it is left to
  // the caller.
  std::string_view key;

  Result<std::string> seal(std::string_view nonce, std::string_view plain) const {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail("escrow: cipher: " + openSSLError());
    // GCM ciphertext is as long as its plaintext, so the tag starts at plain.size(). A 45-byte
    // text gives 61 bytes.
    std::string out(plain.size() + kTagSize, '\0');
    int len = 0;
    int tail = 0;
    // The order is fixed by the cipher: the tag exists only once EncryptFinal has run. In GCM that
    // call adds no bytes, so tail stays 0.
    if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            bytes(out) + plain.size()) != 1) {
      return Fail("escrow: cipher: " + openSSLError());
    }
    return out;
  }

  Result<std::string> open(std::string_view nonce, std::string_view sealed) const {
    // Input too short to hold a tag cannot authenticate, so it gets the same answer as a failed
    // tag. The upper bound keeps the casts to int below from overflowing.
    if (sealed.size() < kTagSize || sealed.size() > static_cast<size_t>(INT_MAX)) {
      return Fail(std::string(ErrWrongPassphrase), ErrorKind::Invalid);
    }
    const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
    // Copied because setting the tag takes a non-const pointer, while sealed is a read-only view.
    std::string tag(sealed.substr(body.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail("escrow: cipher: " + openSSLError());
    // A failure here comes from the library, not from the passphrase, so it keeps OpenSSL's own
    // text.
    if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1) {
      return Fail("escrow: cipher: " + openSSLError());
    }
    std::string out(body.size(), '\0');
    int len = 0;
    int tail = 0;
    // DecryptUpdate already writes plaintext before anything is authenticated; DecryptFinal
    // compares the tag and must therefore come after it is set. Until ok is true, out must not be
    // released.
    const bool ok =
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), static_cast<int>(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &tail) == 1;
    if (!ok) {
      // Wipes the unauthenticated plaintext, then empties the error queue so that an ordinary
      // wrong passphrase does not show up in a later openSSLError.
      OPENSSL_cleanse(out.data(), out.size());
      ERR_clear_error();
      return Fail(std::string(ErrWrongPassphrase), ErrorKind::Invalid);
    }
    return out;
  }
};

// Stored in each file as READ_THIS_FIRST for whoever finds it. Open never looks at these lines,
// and they lie outside the encrypted text.
std::vector<std::string> notes() {
  return {
      "This file contains WENDREL_SECRET_KEY, encrypted with a passphrase.",
      "That key seals the credential vault AND the centre's CA root private key. Anyone who opens "
      "this file can read every stored credential and can sign certificates as the centre, which "
      "means impersonating it to every agent.",
      "Store it somewhere your configuration backups are NOT. Keeping both together recreates "
      "exactly the single-artefact risk this file is split out to avoid.",
      "Wendrel does not store the passphrase, cannot recover it, and cannot tell you whether it is "
      "correct except by trying it. If it is lost, this file is lost.",
      "Verify it: Settings -> Backup -> Verify escrow will decrypt this file and confirm it "
      "matches the key the centre is running on. An escrow nobody has opened is a belief, not a "
      "backup.",
  };
}

}  // namespace

// Goes by message text alone. NotEscrow, Unsupported and KDFOutOfRange carry variable detail after
// a fixed opening and are matched by prefix; the others must match whole, so adding context to one
// of them turns it into Other.
Failure Classify(const Error& err) {
  const std::string& m = err.message();
  if (m.starts_with(ErrNotEscrow)) return Failure::NotEscrow;
  if (m == ErrCorrupt) return Failure::Corrupt;
  if (m == ErrWrongPassphrase) return Failure::WrongPassphrase;
  if (m == errBadKey) return Failure::BadKey;
  if (m.starts_with(kUnsupportedHead)) return Failure::Unsupported;
  if (m.starts_with(kKDFHead)) return Failure::KDFOutOfRange;
  return Failure::Other;
}

std::string UnsupportedFormatError(int64_t format, std::string_view kdf, std::string_view who) {
  return std::string(kUnsupportedHead) + std::to_string(format) + "/" + std::string(kdf) + " and " +
         std::string(who) + " understands format " + std::to_string(kFormat) + "/argon2id";
}

std::string ErrKDFOutOfRange(const File& f) {
  return std::string(kKDFHead) + " this centre will not run (time " + std::to_string(f.argon2Time) +
         ", memory " + std::to_string(f.argon2MemoryKiB) + " KiB, threads " +
         std::to_string(f.argon2Threads) +
         "): it accepts a time of 1 to 10, 1 to 16 threads and 8 KiB per thread up to 1048576 "
         "KiB. Escrows written by Wendrel use 3, 65536 KiB and 4.";
}

// The rules run in a fixed order and the first one broken supplies the answer. The length rule
// also guarantees that runes is not empty when front and back are read further down.
std::string CheckPassphrase(std::string_view passphrase) {
  std::vector<char32_t> runes;
  for (std::string_view rest = passphrase; !rest.empty();) {
    auto [r, width] = DecodeRune(rest);
    runes.push_back(r);
    // Advances by at least one byte, so the loop ends even if the decoder reports a width of zero.
    rest.remove_prefix(static_cast<size_t>(std::max(width, 1)));
  }
  if (runes.size() < kMinLength) {
    return "the passphrase must be at least " + std::to_string(kMinLength) +
           " characters \u2014 it is the only thing protecting this file, and there is no rate "
           "limit on someone who has a copy of it";
  }
  // A space counts as a character here: "abcd abcd abcd" has five distinct ones and is refused,
  // while "abcde abcde ab" has six and passes.
  const std::set<char32_t> distinct(runes.begin(), runes.end());
  if (distinct.size() <= 5) {
    return "the passphrase uses only " + std::to_string(distinct.size()) +
           " distinct characters, so its length is not buying real protection";
  }
  if (IsSpace(runes.front()) || IsSpace(runes.back())) {
    return "the passphrase begins or ends with a space, which is very easily mistyped when it is "
           "needed";
  }
  bool anySpace = false;
  for (char32_t r : runes) anySpace = anySpace || IsSpace(r);
  // Applies only to 12 to 15 characters without white space. "abcdefghiabc" has 9 distinct
  // characters and is refused; "abcdefghijab" has 10 and passes, as does a text of 16 or more.
  if (!anySpace && runes.size() < 16 && distinct.size() <= 9) {
    return "a single short word is guessable however it is hashed \u2014 use several words, or a "
           "longer mix";
  }
  return {};
}

// Hashes the passphrase bytes as given, without Unicode normalisation, so the same accented letter
// typed in composed and decomposed form gives different keys. Each parameter, threads included,
// changes the result.
Result<std::string> deriveKey(std::string_view passphrase, std::string_view salt, uint32_t time,
                              uint32_t memoryKiB, uint32_t threads) {
  std::string out(kKeySize, '\0');
  const int rc = argon2id_hash_raw(time, memoryKiB, threads, passphrase.data(), passphrase.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Fail(std::string("escrow: argon2id: ") + argon2_error_message(rc));
  return out;
}

// Cheap refusals come first, before random bytes are drawn or 64 MiB is spent on the derivation.
// The key text is not checked to be a valid key; it is sealed byte for byte.
Result<File> Seal(std::string_view keyText, std::string_view passphrase) {
  if (keyText.empty()) return Fail("there is no key to escrow", ErrorKind::Invalid);
  if (auto refusal = CheckPassphrase(passphrase); !refusal.empty()) {
    return Fail(std::move(refusal), ErrorKind::Invalid);
  }
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return Fail(std::move(salt).error().Wrap("escrow: salt"));
  WASSIGN(std::string key, deriveKey(passphrase, *salt, kTime, kMemoryKiB, kThreads));
  // Drawn anew for each seal, as is the salt: repeating a nonce under one key would break GCM.
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(std::move(nonce).error().Wrap("escrow: nonce"));
  auto sealed = aead{key}.seal(*nonce, keyText);
  // Comes before the result is examined, so the derived key is wiped on success and failure alike.
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed) return Fail(std::move(sealed).error());
  return File{.format = kFormat,
              .kdf = std::string(kKDF),
              .argon2Time = kTime,
              .argon2MemoryKiB = kMemoryKiB,
              .argon2Threads = kThreads,
              .salt = EncodeStdBase64(*salt),
              .nonce = EncodeStdBase64(*nonce),
              .ciphertext = EncodeStdBase64(*sealed),
              .takenAt = Time::Now().UTC(),
              .READ_THIS_FIRST = notes()};
}

std::string Supported(const File& f) {
  if (f.format == kFormat && f.kdf == kKDF) return {};
  return UnsupportedFormatError(f.format, f.kdf);
}

// Checks only the JSON shape and the format; base64 and derivation limits wait until Open.
Result<File> Parse(std::string_view data) {
  File f;
  if (auto dec = json::Decode(data, f); !dec) {
    return Fail(std::string(ErrNotEscrow) + ": " + dec.error().message(), ErrorKind::Invalid);
  }
  if (auto unsupported = Supported(f); !unsupported.empty()) {
    return Fail(std::move(unsupported), ErrorKind::Invalid);
  }
  return f;
}

// Checks the format again because a File need not have come from Parse. Everything up to the call
// to kdf is inexpensive and rejects the file before memory is committed.
Result<std::string> Open(const File& f, std::string_view passphrase, KDF kdf) {
  if (auto unsupported = Supported(f); !unsupported.empty()) {
    return Fail(std::move(unsupported), ErrorKind::Invalid);
  }
  auto corrupt = [] { return Fail(std::string(ErrCorrupt), ErrorKind::Invalid); };
  auto salt = DecodeStdBase64(f.salt);
  auto nonce = DecodeStdBase64(f.nonce);
  auto sealed = DecodeStdBase64(f.ciphertext);
  // A ciphertext of 1 to 15 bytes passes this test and is refused later by aead::open as a wrong
  // passphrase.
  if (!salt || !nonce || !sealed || salt->empty() || sealed->empty() || nonce->size() != kNonceSize) {
    return corrupt();
  }
  const uint32_t threads = f.argon2Threads;
  // Threads are bounded before they are multiplied, so 8 * threads is at most 128. With 4 threads
  // the least memory is 32 KiB, and 31 is refused.
  if (f.argon2Time < 1 || f.argon2Time > kMaxTime || threads < 1 || threads > kMaxThreads ||
      f.argon2MemoryKiB < 8 * threads || f.argon2MemoryKiB > kMaxMemoryKiB) {
    return Fail(ErrKDFOutOfRange(f), ErrorKind::Invalid);
  }
  WASSIGN(std::string key, kdf(passphrase, *salt, f.argon2Time, f.argon2MemoryKiB, threads));
  auto opened = aead{key}.open(*nonce, *sealed);
  OPENSSL_cleanse(key.data(), key.size());
  return opened;
}

// Cuts fixed positions out of text shaped like 2026-03-05T23:59:30Z: year at 0, month at 5, day at
// 8, hour at 11, minute at 14. A change in what Format returns would break the name.
std::string Filename(const File& f) {
  const std::string t = f.takenAt.UTC().Format();
  return "wendrel-key-escrow-" + t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" +
         t.substr(11, 2) + t.substr(14, 2) + ".json";
}

Result<std::string> decodeKey(std::string_view keyText) {
  auto key = DecodeStdBase64(TrimSpace(keyText));
  if (!key || key->size() != kKeySize) return Fail(std::string(errBadKey), ErrorKind::Invalid);
  return std::move(*key);
}

// Trims and decodes first, so a key text with and without a trailing newline has one fingerprint,
// although Seal keeps the newline.
Result<std::string> KeyFingerprint(std::string_view keyText) {
  WASSIGN(std::string key, decodeKey(keyText));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const unsigned char* done = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                   bytes(kFingerprintLabel), kFingerprintLabel.size(), mac, &len);
  OPENSSL_cleanse(key.data(), key.size());
  if (done == nullptr) return Fail("escrow: fingerprint: " + openSSLError());
  // Sixteen hex digits are the first 8 of the MAC's 32 bytes: enough to tell keys apart, not the
  // full MAC.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len)).substr(0, 16);
}

}  // namespace wendrel::escrow
