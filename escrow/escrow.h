// The key escrow file: the centre's secret key text sealed under an
// operator's passphrase, so that the key can be kept apart from the dumps
// it opens; and the key fingerprint that names a key without revealing it.
// Nothing here keeps state; every function is safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::escrow {

inline constexpr int64_t kFormat = 1;
inline constexpr std::string_view kKDF = "argon2id";

struct File {
  int64_t format = 0;
  std::string kdf;
  uint32_t argon2Time = 0;
  uint32_t argon2MemoryKiB = 0;
  uint8_t argon2Threads = 0;
  std::string salt;        // standard base64
  std::string nonce;       // standard base64
  std::string ciphertext;  // standard base64: sealed bytes, then the 16-byte tag
  Time takenAt;
  std::vector<std::string> READ_THIS_FIRST;
};
WENDREL_JSON(File, F("format", &R::format), F("kdf", &R::kdf), F("argon2Time", &R::argon2Time),
             F("argon2MemoryKiB", &R::argon2MemoryKiB), F("argon2Threads", &R::argon2Threads),
             F("salt", &R::salt), F("nonce", &R::nonce), F("ciphertext", &R::ciphertext),
             F("takenAt", &R::takenAt), F("READ_THIS_FIRST", &R::READ_THIS_FIRST))

inline constexpr std::string_view ErrNotEscrow = "that file is not a Wendrel key escrow";
inline constexpr std::string_view ErrCorrupt =
    "the escrow file is incomplete or corrupt \u2014 re-export it";
inline constexpr std::string_view ErrWrongPassphrase =
    "that passphrase does not open this file. It is either wrong, or the file has been altered "
    "\u2014 authenticated encryption cannot tell those apart.";
inline constexpr std::string_view errBadKey = "not a base64-encoded 32-byte key";

// What an escrow error is, for callers that answer each differently.
enum class Failure { Other, NotEscrow, Corrupt, WrongPassphrase, BadKey, Unsupported, KDFOutOfRange };
Failure Classify(const Error& err);

// "this escrow is format %d/%s and <who> understands format 1/argon2id".
std::string UnsupportedFormatError(int64_t format, std::string_view kdf,
                                   std::string_view who = "this build");

// The derivation settings a file may ask for; anything else is refused
// before any derivation runs, so that a crafted file cannot make the centre
// allocate without bound or fail inside the library.
inline constexpr uint32_t kMaxTime = 10;
inline constexpr uint32_t kMaxThreads = 16;
inline constexpr uint32_t kMaxMemoryKiB = 1u << 20;
std::string ErrKDFOutOfRange(const File& f);

// The first rule the passphrase breaks; empty when it passes.
std::string CheckPassphrase(std::string_view passphrase);

// A new escrow of keyText (exactly as held) under passphrase, taken now.
Result<File> Seal(std::string_view keyText, std::string_view passphrase);
// Decodes a file leniently (unknown members ignored) and checks its format.
Result<File> Parse(std::string_view data);
// Empty for format 1 with argon2id, else the unsupported-format text.
std::string Supported(const File& f);
// argon2id, 32 bytes. Exposed for the known-answer test.
Result<std::string> deriveKey(std::string_view passphrase, std::string_view salt, uint32_t time,
                              uint32_t memoryKiB, uint32_t threads);
using KDF = Result<std::string> (*)(std::string_view passphrase, std::string_view salt,
                                    uint32_t time, uint32_t memoryKiB, uint32_t threads);

// The key text the file holds; kdf derives the sealing key (a test may
// count the derivations).
Result<std::string> Open(const File& f, std::string_view passphrase, KDF kdf = deriveKey);
// "wendrel-key-escrow-YYYYMMDD-HHMM.json" from takenAt in UTC, minutes cut.
std::string Filename(const File& f);

// 16 lower-case hex characters naming the key: HMAC-SHA256 keyed with the
// decoded key over a fixed label. The label never changes, so fingerprints
// written into earlier dump manifests keep matching.
Result<std::string> KeyFingerprint(std::string_view keyText);
// The 32 bytes of the key text, white space at either end ignored.
Result<std::string> decodeKey(std::string_view keyText);

}  // namespace wendrel::escrow
