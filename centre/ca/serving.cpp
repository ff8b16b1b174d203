/*
 * Builds the certificate a TLS server presents and swaps it while the server runs. Names are
 * trimmed, checked and stripped of duplicates, then the CA issues a leaf for them, and its PEM
 * texts are parsed into an immutable pair that replaces the current one under a write lock. The
 * handshake callback fetches that pair through a holder stored in the SSL_CTX, so the context
 * itself needs no change when the names do. Shared pointers let a replaced pair live on until its
 * last reader lets go.
 */
#include "centre/ca/serving.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/ca/ca_internal.h"

namespace wendrel::ca {

using namespace internal;

// --- KeyPair ---------------------------------------------------------------

Result<std::shared_ptr<const KeyPair>> KeyPair::FromPEM(std::string_view certPEM,
                                                        std::string_view keyPEM) {
  ErrorScope scope;
  auto memBIO = [](std::string_view s) {
    return BIOPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
  };
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to call strlen, so
  // oversized texts must be refused before memBIO casts their size.
  if (certPEM.size() > INT_MAX || keyPEM.size() > INT_MAX) return Fail("PEM text too large");
  BIOPtr cb = memBIO(certPEM);
  // The PEM reader skips blocks of other types, so a text holding only a private key ends up in
  // the error below.
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Fail("failed to find certificate PEM data");
  BIOPtr kb = memBIO(keyPEM);
  PKeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Fail("failed to find private key PEM data");
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return Fail("private key does not match public key");
  // release() hands both references to the KeyPair, whose destructor frees them. Plain new is used
  // because make_shared cannot reach the private constructor.
  return std::shared_ptr<const KeyPair>(
      new KeyPair(cert.release(), key.release(), std::string(certPEM)));
}

KeyPair::~KeyPair() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// --- names -----------------------------------------------------------------

std::vector<std::string> normaliseNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string_view name = TrimSpace(raw);
    if (name.empty()) continue;
    bool seen = false;
    // Comparing with the names already kept makes the first spelling win: "Host1", " host1 ", "b"
    // gives "Host1", "b".
    for (const std::string& kept : out)
      if (EqualFold(kept, name)) {
        seen = true;
        break;
      }
    if (!seen) out.emplace_back(name);
  }
  return out;
}

namespace {

bool isIP(std::string_view name) {
  // inet_pton needs a terminating NUL, which a string_view does not promise. The 16-byte buffer
  // fits the larger IPv6 form.
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

Status checkName(const std::string& given, std::string_view name) {
  std::string q = GoQuote(given);
  if (name.find("://") != std::string_view::npos)
    return Fail(q + " is a URL, not a name \u2014 give just the host, like wendrel.example.com",
                ErrorKind::Invalid);
  bool ip = isIP(name);
  // The search starts at index 1, so ":80" passes here and fails later on its ":" character. "::1"
  // is spared by the ip test, while "[::1]" is refused here because inet_pton does not accept
  // brackets.
  if (name.find(':', 1) != std::string_view::npos && !ip)
    return Fail(q + " includes a port \u2014 a certificate names a host, not a port",
                ErrorKind::Invalid);
  if (name.find_first_of(" \t/\\,") != std::string_view::npos)
    return Fail(q + " is not a valid host name or IP address", ErrorKind::Invalid);
  if (ip) return Ok();
  std::string_view rest = name;
  // Only one wildcard label is removed: "*.*.example.com" leaves "*.example.com", whose "*" fails
  // in the loop below, and "*." leaves nothing.
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  if (rest.empty() || rest.front() == '.' || rest.back() == '.')
    return Fail(q + " is not a valid host name", ErrorKind::Invalid);
  // Everything before i is single-byte ASCII, so the first refused byte is where a character
  // starts and decoding can begin there.
  for (size_t i = 0; i < rest.size();) {
    if (hostChar(rest[i])) {
      ++i;
      continue;
    }
    // Quote the whole character, so a multi-byte one shows as itself and a
    // stray byte as the replacement character.
    auto [r, width] = DecodeRune(rest.substr(i));
    std::string ch;
    AppendRune(ch, r);
    (void)width;
    return Fail(q + " is not a valid host name \u2014 " + GoQuote(ch) + " is not allowed in one",
                ErrorKind::Invalid);
  }
  return Ok();
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::vector<std::string> concat(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Result<std::vector<std::string>> ValidateNames(const std::vector<std::string>& names) {
  std::vector<std::string> accepted;
  for (const std::string& given : names) {
    std::string_view name = TrimSpace(given);
    if (name.empty()) continue;
    WTRY(checkName(given, name));
    accepted.emplace_back(name);
  }
  return normaliseNames(accepted);
}

// --- ServingCert -----------------------------------------------------------

Result<std::shared_ptr<ServingCert>> NewServingCert(CA ca, const std::vector<std::string>& base,
                                                    const std::vector<std::string>& extra) {
  std::shared_ptr<ServingCert> sc(new ServingCert(std::move(ca), normaliseNames(base)));
  // Runs even when extra is empty, because this call issues the first certificate.
  WTRY(sc->SetExtra(extra));
  return sc;
}

std::vector<std::string> ServingCert::Names() const {
  std::shared_lock lock(mu_);
  // Base names come first, so their spelling wins over an extra name that differs only in letter
  // case.
  return normaliseNames(concat(base_, extra_));
}

// Needs no lock because base_ is const after construction.
std::vector<std::string> ServingCert::BaseNames() const { return base_; }

std::vector<std::string> ServingCert::ExtraNames() const {
  std::shared_lock lock(mu_);
  return extra_;
}

Status ServingCert::SetExtra(const std::vector<std::string>& names) {
  WASSIGN(std::vector<std::string> accepted, ValidateNames(names));
  std::unique_lock lock(mu_);
  // Only the combined list loses extra names that repeat a base name; accepted keeps them, and
  // ExtraNames will show them.
  std::vector<std::string> all = normaliseNames(concat(base_, accepted));
  auto leaf = ca_.IssueServer(all, Duration::zero());
  if (!leaf)
    return Fail(std::move(leaf).error().Wrap("issue server certificate for " + joinNames(all)));
  auto pair = KeyPair::FromPEM(leaf->certPEM, leaf->keyPEM);
  if (!pair) return Fail(std::move(pair).error().Wrap("server keypair"));
  // Both members change only after every step that can fail has succeeded, so names and pair stay
  // in step. Earlier readers still hold the old pair.
  extra_ = std::move(accepted);
  pair_ = std::move(*pair);
  return Ok();
}

Result<std::shared_ptr<const KeyPair>> ServingCert::GetCertificate() const {
  std::shared_lock lock(mu_);
  if (!pair_) return Fail("no serving certificate issued");
  return pair_;
}

// --- TLS -------------------------------------------------------------------

namespace {

using Holder = std::shared_ptr<ServingCert>;

void freeHolder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL may also call this for a context that never had a holder; ptr is then null and the
  // delete does nothing.
  delete static_cast<Holder*>(ptr);
}

int holderIndex() {
  // The static is initialised once, even with several threads, so all contexts share one index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHolder);
  return index;
}

int certCallback(SSL* ssl, void* arg) {
  const Holder& serving = *static_cast<Holder*>(arg);
  auto pair = serving->GetCertificate();
  // Returning 0 from the callback aborts the handshake.
  if (!pair) return 0;
  // Both are referenced by the connection, so a later SetExtra may drop the
  // pair while this handshake still uses it.
  if (SSL_use_cert_and_key(ssl, (*pair)->cert(), (*pair)->key(), nullptr, 1) != 1) {
    // SSL_get_error looks at the thread's error queue, so leftovers could distort a later result.
    ERR_clear_error();
    return 0;
  }
  return 1;
}

}  // namespace

Status InstallServingCert(SSL_CTX* ctx, std::shared_ptr<ServingCert> serving) {
  if (ctx == nullptr || !serving) return Fail("install serving certificate: no context");
  int index = holderIndex();
  if (index < 0) return Fail("install serving certificate: no ex_data index");
  // ex_data stores a bare pointer, so the shared_ptr itself lives on the heap, where it also
  // counts as an owner of the ServingCert.
  auto* holder = new Holder(std::move(serving));
  auto* old = static_cast<Holder*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, holder) != 1) {
    // The earlier holder and callback are still in place here, so the context goes on as before.
    delete holder;
    ERR_clear_error();
    return Fail("install serving certificate: set ex_data");
  }
  SSL_CTX_set_cert_cb(ctx, certCallback, holder);
  // Replacing ex_data does not run freeHolder on the old value, so it is deleted by hand, and only
  // once the callback points to the new holder.
  delete old;
  return Ok();
}

}  // namespace wendrel::ca
