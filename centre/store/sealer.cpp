/*
 * Turns key text into a Sealer and runs AES-256-GCM through OpenSSL's EVP calls. NewSealer checks
 * the key and fetches the cipher, and the Sealer owns both until its destructor wipes the one and
 * frees the other. Seal and Open make a context of their own per call and only read the shared key
 * and cipher. They cut the blob at the same offsets, so neither can change its layout alone.
 */
#include "centre/store/sealer.h"

#include "base/base64.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include <fmt/core.h>

#include "base/id.h"

namespace wendrel::store {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// What every authentication failure reads, whatever OpenSSL said: callers
// and tests depend on one stable text.
constexpr std::string_view kAuthFailed = "cipher: message authentication failed";

// Reports the oldest queued error and drops the rest, so a later failure on this thread does not
// pick up a stale one.
std::string openSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace


Result<std::shared_ptr<Sealer>> NewSealer(std::string_view keyText) {
  auto key = DecodeStdBase64(keyText);
  if (!key) return Fail(std::move(key).error().Wrap("decode secret key"));
  if (key->size() != kKeySize) {
    const size_t got = key->size();
    // The decoded key is wiped on each refusal below, since freeing a string does not clear its
    // memory.
    OPENSSL_cleanse(key->data(), key->size());
    return Fail(fmt::format("secret key must be {} bytes (got {})", kKeySize, got),
                ErrorKind::Invalid);
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail("aes cipher: " + openSSLError());
  }
  // The constructor is private, which rules out make_shared. The key and the fetched cipher pass
  // to the Sealer here.
  return std::shared_ptr<Sealer>(new Sealer(std::move(*key), cipher));
}

Sealer::~Sealer() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

Result<std::string> Sealer::Seal(std::string_view plaintext) const {
  // EVP lengths are ints. Leaving room for nonce and tag keeps the whole blob within INT_MAX, the
  // limit Open applies.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize)
    return Fail("seal: plaintext too large", ErrorKind::Invalid);
  // Drawn anew for each call: repeating a nonce under one key breaks GCM's secrecy and its
  // authentication.
  WASSIGN(std::string nonce, RandomBytes(kNonceSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("gcm: " + openSSLError());
  // For 5 bytes of plaintext this is 33 bytes: nonce at 0, ciphertext at 12, tag at 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  out.replace(0, kNonceSize, nonce);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher_, bytes(key_), bytes(nonce), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1)
    return Fail("gcm: " + openSSLError());
  int tail = 0;
  // The tag exists only after the final step, so the order of these two calls matters.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(out) + kNonceSize + plaintext.size()) != 1)
    return Fail("gcm: " + openSSLError());
  return out;
}

Result<std::string> Sealer::Open(std::string_view blob) const {
  if (blob.size() < kNonceSize) return Fail("sealed blob too short", ErrorKind::Invalid);
  // Also keeps the subtraction below from wrapping around for blobs of 12 to 27 bytes.
  if (blob.size() < kNonceSize + kTagSize || blob.size() > static_cast<size_t>(INT_MAX))
    return Fail(std::string(kAuthFailed), ErrorKind::Invalid);
  const std::string_view nonce = blob.substr(0, kNonceSize);
  const std::string_view cipherText = blob.substr(kNonceSize, blob.size() - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("gcm: " + openSSLError());
  std::string out(cipherText.size(), '\0');
  int len = 0;
  int tail = 0;
  // The final step compares the tag, so the tag must be set before it. Until it succeeds, out
  // holds unverified plaintext.
  const bool ok =
      EVP_DecryptInit_ex2(ctx.get(), cipher_, bytes(key_), bytes(nonce), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(cipherText),
                        static_cast<int>(cipherText.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          bytes(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &tail) == 1;
  if (!ok) {
    // Never hand back a plaintext that did not authenticate.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return Fail(std::string(kAuthFailed), ErrorKind::Invalid);
  }
  return out;
}

}  // namespace wendrel::store
