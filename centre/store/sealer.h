// Sealer: AES-256-GCM under the one key the operator supplies, protecting the
// data of stored secrets at rest.
//
// A sealed blob is a fresh 12-byte nonce, the ciphertext, then the 16-byte
// tag; there is no version byte, key identifier or additional data, so a blob
// is always 28 bytes longer than its plaintext. Databases hold this layout:
// it must never change.
//
// A Sealer does not change after construction and keeps no cipher state
// between calls, so Seal and Open may run on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_cipher_st EVP_CIPHER;

namespace wendrel::store {

class Sealer {
 public:
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // The nonce, then the GCM sealing of plaintext under it. A failure of the
  // random source is returned unchanged.
  Result<std::string> Seal(std::string_view plaintext) const;
  // The plaintext of a blob Seal made with the same key. A blob under 12
  // bytes fails with "sealed blob too short"; anything else that does not
  // authenticate (another key, altered bytes, a missing tag) fails with
  // "cipher: message authentication failed".
  Result<std::string> Open(std::string_view blob) const;

 private:
  friend Result<std::shared_ptr<Sealer>> NewSealer(std::string_view keyText);
  Sealer(std::string key, EVP_CIPHER* cipher) : key_(std::move(key)), cipher_(cipher) {}

  std::string key_;     // 32 bytes
  EVP_CIPHER* cipher_;  // fetched once; shared read-only by every call
};

// A Sealer from the key text: standard base64 with "=" padding (CR and LF
// inside are skipped) of exactly 32 bytes. Refusals read
// "decode secret key: …" and "secret key must be 32 bytes (got N)".
Result<std::shared_ptr<Sealer>> NewSealer(std::string_view keyText);

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding
// required), skipping CR and LF. OpenSSL's decoder also takes text this
// one refuses, so the key check uses its own.

}  // namespace wendrel::store
