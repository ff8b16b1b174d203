/*
 * Runs a small private certificate authority on OpenSSL: a self-signed P-256 root that signs
 * server and client certificates, each with a fresh key. LoadOrCreate takes the root from the
 * vault or has Generate build one and stores it; both ways end in Load, which turns PEM text into
 * the certificate and key a CA holds. Issuing then goes through CA::issue, which fills in a
 * certificate, adds its extensions and signs it last. OpenSSL's per-thread error queue is the
 * shared state here: helpers turn its entries into Result errors, and ErrorScope keeps it empty
 * around the larger operations.
 */
#include "centre/ca/ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "api/types/enums.h"
#include "base/id.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/ca/ca_internal.h"

namespace wendrel::ca {
namespace internal {

// Clearing on entry stops a leftover error from being reported as the cause of a later failure;
// clearing on exit leaves nothing for other OpenSSL users on the thread. Scopes may nest, as when
// Generate calls Load, because failures have become text by the time the inner scope ends.
ErrorScope::ErrorScope() { ERR_clear_error(); }
ErrorScope::~ErrorScope() { ERR_clear_error(); }

// Reports the oldest queued error, which is usually the root cause, and drops the rest. Call it
// once per failure: a second call finds the queue empty and returns its fallback.
std::string takeError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e)) {
      out = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out = buf;
    }
  }
  ERR_clear_error();
  if (out.empty()) out = fallback;
  return out;
}

bool firstPemBlock(std::string_view text, PemBlock& out) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a C string, so larger text is
  // refused before the cast.
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  // The BIO reads text in place without copying it, so text has to stay alive until the block is
  // read.
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool ok = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  if (ok) {
    out.type = name;
    out.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  // PEM_read_bio allocates these three for the caller. After a failed read they are null, which
  // OPENSSL_free accepts, so one cleanup serves both outcomes; out is then left as it was.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Running out of text leaves "no start line" on the queue; it is not an
  // error of any later operation.
  ERR_clear_error();
  return ok;
}

// Sixteen bytes read as an unsigned big-endian number make a serial that is not negative. With the
// top bit set, DER adds a zero octet, giving 17, still within the 20 that RFC 5280 allows.
Result<BNPtr> randSerial() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(std::move(bytes).error().Wrap("serial"));
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                     static_cast<int>(bytes->size()), nullptr));
  if (!bn) return Fail("serial: " + takeError("out of memory"));
  return bn;
}

namespace {

Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || (len > 0 && data == nullptr)) return Fail("read memory buffer");
  // The buffer belongs to the BIO and goes away with it, so the text is copied out here.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<std::string> marshalKey(EVP_PKEY* key) {
  // "type-specific" is the SEC 1 ECPrivateKey structure, which PEM labels
  // "EC PRIVATE KEY"; PKCS#8 would say "PRIVATE KEY".
  std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  // OpenSSL hands back a context even when no encoder fits the key, so the count has to be checked
  // as well as the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    return Fail("marshal key: " + takeError("no SEC 1 encoder for the key"));
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail("marshal key: " + takeError("out of memory"));
  if (OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1)
    return Fail("marshal key: " + takeError("encoding failed"));
  auto text = bioText(bio.get());
  if (!text) return Fail(std::move(text).error().Wrap("marshal key"));
  return text;
}

Result<PKeyPtr> newKey() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(takeError("key generation failed"));
  return key;
}

Result<std::string> certToPEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return Fail(takeError("encode certificate"));
  return bioText(bio.get());
}

Result<X509Ptr> parseCertDER(std::string_view der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return Fail("certificate too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(takeError("malformed certificate"));
  // d2i_X509 moves p past the bytes it used. A 600-byte input whose certificate takes 598 leaves p
  // two short of end and is refused.
  if (p != end) return Fail("trailing data after certificate");
  return cert;
}

namespace {

// True when der has the outer shape of an RFC 5915 ECPrivateKey: a
// sequence of version 1, the private key as an octet string and optional
// tagged parameters and public key. A PKCS#8 PrivateKeyInfo (version 0 and
// an algorithm sequence) does not, and OpenSSL's decoders would otherwise
// unwrap it.
bool sec1Shape(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The length cast relies on parseECKeyDER having checked the size first; its || tests the size
  // before it calls this function.
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (seq == nullptr) return false;
  int n = sk_ASN1_TYPE_num(seq);
  // Counting alone is not enough: a key with both optional fields has 4 elements, but a PKCS#8 key
  // commonly has 3 and fits the range too. The version and the type of the second element tell
  // them apart.
  bool ok = n >= 2 && n <= 4;
  if (ok) {
    const ASN1_TYPE* version = sk_ASN1_TYPE_value(seq, 0);
    ok = ASN1_TYPE_get(version) == V_ASN1_INTEGER &&
         ASN1_INTEGER_get(version->value.integer) == 1 &&
         ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, 1)) == V_ASN1_OCTET_STRING;
  }
  // The version read above is borrowed from seq, so the elements are freed after the last look at
  // them.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

}  // namespace

Result<PKeyPtr> parseECKeyDER(std::string_view der) {
  if (der.size() > static_cast<size_t>(LONG_MAX) || !sec1Shape(der)) {
    ERR_clear_error();
    return Fail("not an EC private key in SEC 1 form");
  }
  // The decoder context stores the address of raw, so raw is declared first and outlives it.
  EVP_PKEY* raw = nullptr;
  // The stored form is always SEC 1; sec1Shape has refused anything else.
  std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR,
                                    nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0)
    return Fail(takeError("no SEC 1 decoder"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || raw == nullptr) {
    // A decoder may have set raw before failing; freeing null is allowed, so no separate check is
    // needed.
    EVP_PKEY_free(raw);
    ERR_clear_error();  // decoders report every attempt; none says more than this
    return Fail("not an EC private key in SEC 1 form");
  }
  return PKeyPtr(raw);
}

// Gives a serial one spelling, so that equal numbers compare equal as text: lower case, without
// leading zeros. BN_bn2hex pads to whole bytes in upper case, so "0A3F" becomes "a3f", "-0A"
// becomes "-a", and "00" or an empty string becomes "0".
std::string serialText(std::string_view bnHex) {
  std::string out;
  if (!bnHex.empty() && bnHex.front() == '-') {
    out.push_back('-');
    bnHex.remove_prefix(1);
  }
  size_t i = bnHex.find_first_not_of('0');
  if (i == std::string_view::npos) return "0";
  for (char c : bnHex.substr(i)) out.push_back(c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c);
  return out;
}

Result<std::string> certSerial(const X509* cert) {
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return Fail(takeError("read serial"));
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return Fail(takeError("read serial"));
  std::string out = serialText(hex);
  OPENSSL_free(hex);
  return out;
}

Result<Time> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm reads a null time as the current time, so null is refused first. The result is
  // in UTC, which is why timegm is used and not mktime, which would apply the local zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Fail(takeError("invalid time"));
  return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

}  // namespace internal

using namespace internal;

namespace {

// Ties an OpenSSL type to its free function at compile time, so the early returns below release
// what they hold.
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

// Owned needs a free function with one argument; this one releases the elements along with the
// stack.
void freeObjects(STACK_OF(ASN1_OBJECT) * s) { sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free); }

// Adds one extension built from its OpenSSL structure.
Status addExt(X509* x, int nid, void* value, bool critical) {
  // The value is encoded into the certificate, so the caller still owns it and frees it.
  // X509V3_ADD_REPLACE overwrites an extension with the same nid, so a repeated call does not
  // leave a duplicate.
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1)
    return Fail(takeError(fmt::format("add extension {}", OBJ_nid2sn(nid))));
  return Ok();
}

Status setName(X509_NAME* name, std::string_view commonName) {
  // UTF8String given directly: the length bounds of the MBSTRING path
  // (64 characters for a common name) would refuse long host names.
  auto add = [&](int nid, std::string_view v) {
    // The -1 appends and the 0 starts a new name component, so the subject reads organisation,
    // then common name. Appending also means setName belongs on a fresh certificate: a second call
    // would add two more entries.
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!add(NID_organizationName, kOrganisation) || !add(NID_commonName, commonName))
    return Fail(takeError("set subject"));
  return Ok();
}

// ASN.1 counts bits from the most significant end of the first octet. The root's bits 0, 5 and 6
// make 0x86, and a leaf's bits 0 and 2 make 0xA0.
Status setKeyUsage(X509* x, std::initializer_list<int> bits) {
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(ASN1_BIT_STRING_new());
  if (!ku) return Fail(takeError("out of memory"));
  for (int b : bits)
    if (ASN1_BIT_STRING_set_bit(ku.get(), b, 1) != 1) return Fail(takeError("key usage"));
  return addExt(x, NID_key_usage, ku.get(), true);
}

// Key usage bits (RFC 5280 4.2.1.3).
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;
constexpr int kCRLSign = 6;

// The fields every certificate here shares: version 3, serial, subject,
// issuer, validity and public key. issuer null means self-signed.
Status fillCommon(X509* x, const BIGNUM* serial, std::string_view commonName, X509* issuer,
                  EVP_PKEY* publicKey, Time notBefore, Time notAfter) {
  if (X509_set_version(x, X509_VERSION_3) != 1) return Fail(takeError("set version"));
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(BN_to_ASN1_INTEGER(serial, nullptr));
  if (!sn || X509_set_serialNumber(x, sn.get()) != 1) return Fail(takeError("set serial"));
  WTRY(setName(X509_get_subject_name(x), commonName));
  // The subject has to be set before this line: a self-signed certificate copies its issuer from
  // its own subject, which would otherwise still be empty.
  X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x);
  if (X509_set_issuer_name(x, issuerName) != 1) return Fail(takeError("set issuer"));
  // ASN1_TIME_set chooses the encoding by year, UTCTime up to 2049 and GeneralizedTime from 2050,
  // and returns null for a time it cannot express.
  if (!ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(notBefore.Unix())) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notAfter.Unix())))
    return Fail(takeError("validity out of range"));
  if (X509_set_pubkey(x, publicKey) != 1) return Fail(takeError("set public key"));
  return Ok();
}

// The SHA-1 of the public key bits, the usual key identifier, so that
// verifiers pick the right root among several of the same name.
Result<std::string> keyID(const X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_pubkey_digest(x, EVP_sha1(), md, &len) != 1) return Fail(takeError("key id"));
  return std::string(reinterpret_cast<const char*>(md), len);
}

Status setSubjectKeyID(X509* x) {
  // The identifier is a digest of the public key already in x, so fillCommon must have run before.
  WASSIGN(std::string id, keyID(x));
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ski(ASN1_OCTET_STRING_new());
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size())) != 1)
    return Fail(takeError("out of memory"));
  return addExt(x, NID_subject_key_identifier, ski.get(), false);
}

Status setAuthorityKeyID(X509* x, const X509* issuer) {
  // The issuer's identifier is copied from its extension, not computed again, so the two match
  // byte for byte. The pointer stays owned by the issuer, hence the duplicate below, which akid
  // frees.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(issuer));
  if (ski == nullptr) return Ok();  // a root without one: nothing to point at
  Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akid(AUTHORITY_KEYID_new());
  if (!akid) return Fail(takeError("out of memory"));
  akid->keyid = ASN1_OCTET_STRING_dup(ski);
  if (!akid->keyid) return Fail(takeError("out of memory"));
  return addExt(x, NID_authority_key_identifier, akid.get(), false);
}

void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }

// Sorts the names into IP addresses and DNS names, since verifiers match an address against
// address entries. Surrounding space is trimmed and blank names are skipped.
Status setSubjectAltNames(X509* x, const std::vector<std::string>& names) {
  Owned<GENERAL_NAMES, freeGeneralNames> gens(GENERAL_NAMES_new());
  if (!gens) return Fail(takeError("out of memory"));
  for (const std::string& raw : names) {
    std::string_view name = TrimSpace(raw);
    if (name.empty()) continue;
    std::string s(name);
    unsigned char ip[16];
    int ipLen = 0;
    if (inet_pton(AF_INET, s.c_str(), ip) == 1) {
      ipLen = 4;
    } else if (inet_pton(AF_INET6, s.c_str(), ip) == 1) {
      ipLen = 16;
    }
    Owned<GENERAL_NAME, GENERAL_NAME_free> gen(GENERAL_NAME_new());
    if (!gen) return Fail(takeError("out of memory"));
    if (ipLen > 0) {
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      if (!os || ASN1_OCTET_STRING_set(os, ip, ipLen) != 1) {
        ASN1_OCTET_STRING_free(os);
        return Fail(takeError("out of memory"));
      }
      // From here gen owns os, so the manual free above covers just the failures before this call.
      // The DNS branch follows the same pattern with ia5.
      GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, os);
    } else {
      // A DNS name is an IA5String: ASCII only.
      for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
          return Fail(fmt::format("{} cannot be encoded as an IA5String", GoQuote(s)));
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      if (!ia5 || ASN1_STRING_set(ia5, s.data(), static_cast<int>(s.size())) != 1) {
        ASN1_IA5STRING_free(ia5);
        return Fail(takeError("out of memory"));
      }
      GENERAL_NAME_set0_value(gen.get(), GEN_DNS, ia5);
    }
    if (sk_GENERAL_NAME_push(gens.get(), gen.get()) <= 0) return Fail(takeError("out of memory"));
    // Ownership passes to the stack once the push has succeeded. Releasing earlier would leak the
    // name if the push failed.
    gen.release();
  }
  // Without usable names the extension is left out instead of being written empty. Client
  // certificates take this path, as IssueClient passes no names.
  if (sk_GENERAL_NAME_num(gens.get()) == 0) return Ok();
  return addExt(x, NID_subject_alt_name, gens.get(), false);
}

Status setExtKeyUsage(X509* x, int nid) {
  Owned<STACK_OF(ASN1_OBJECT), freeObjects> eku(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns a shared built-in object for these nids, and ASN1_OBJECT_free leaves such
  // objects alone, so freeObjects can run on this stack.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) <= 0)
    return Fail(takeError("out of memory"));
  return addExt(x, NID_ext_key_usage, eku.get(), false);
}

Status setCABasicConstraints(X509* x) {
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
  if (!bc) return Fail(takeError("out of memory"));
  // 0xFF is how DER writes true. The path length of 0 below lets this root sign leaf certificates
  // but no further authority beneath it.
  bc->ca = 0xFF;
  bc->pathlen = ASN1_INTEGER_new();
  if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, 0) != 1)
    return Fail(takeError("out of memory"));
  return addExt(x, NID_basic_constraints, bc.get(), true);
}

// Must be the last step of building: the signature covers the other fields, so a change made
// afterwards would invalidate it. X509_sign returns the signature's size, hence the test for zero
// or less.
Status sign(X509* x, EVP_PKEY* key) {
  if (X509_sign(x, key, EVP_sha256()) <= 0) return Fail(takeError("signing failed"));
  return Ok();
}

// Now in whole seconds, so that the returned notAfter is the one written
// into the certificate.
Time nowSeconds() { return Time::FromUnix(Time::Now().Unix()); }

// A peer whose clock runs up to five minutes slow still accepts a new certificate: one issued at
// 12:00:00 is valid from 11:55:00. The end is counted from the issue time, so the whole span is
// five minutes longer than the validity asked for.
constexpr Duration kBackdate = std::chrono::minutes(5);

// The same key is the certificate's public key and its signer, which makes it self-signed. The
// subject key identifier set here is what setAuthorityKeyID later copies into each leaf.
Result<X509Ptr> buildRoot(EVP_PKEY* key, const BIGNUM* serial) {
  X509Ptr x(X509_new());
  if (!x) return Fail(takeError("out of memory"));
  Time now = nowSeconds();
  WTRY(fillCommon(x.get(), serial, kRootCommonName, nullptr, key, now.Add(-kBackdate),
                  now.Add(kRootValidity)));
  WTRY(setCABasicConstraints(x.get()));
  WTRY(setKeyUsage(x.get(), {kDigitalSignature, kKeyCertSign, kCRLSign}));
  WTRY(setSubjectKeyID(x.get()));
  WTRY(sign(x.get(), key));
  return x;
}

Status writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode given
  // here applies to a newly created file and is narrowed by the umask, so fchmod sets it exactly
  // before any data is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  // The error number is passed by value, because close may overwrite errno before the message is
  // built.
  auto fail = [&](int err) {
    ::close(fd);
    return Fail(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  };
  // The file may have existed with wider permissions.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // A write may take fewer bytes than offered, so the loop continues with the rest; an interrupted
  // call wrote nothing and is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a delayed write error at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0)
    return Fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return Ok();
}

}  // namespace

Result<ServerCert> CA::issue(std::string_view commonName, const std::vector<std::string>& names,
                             bool server, Duration validity) const {
  ErrorScope scope;
  auto key = newKey();
  if (!key) return Fail(std::move(key).error().Wrap("generate leaf key"));
  WASSIGN(BNPtr serial, randSerial());
  // Zero or a negative duration asks for the default; IssueClientFiles relies on this by passing
  // zero.
  if (validity <= Duration::zero()) validity = kDefaultLeafValidity;
  Time now = nowSeconds();
  Time notAfter = now.Add(validity);

  // The steps run in a lambda so that a WTRY failure returns to this function, where it gets the
  // "sign leaf" prefix.
  auto build = [&]() -> Result<X509Ptr> {
    X509Ptr x(X509_new());
    if (!x) return Fail(takeError("out of memory"));
    WTRY(fillCommon(x.get(), serial.get(), commonName, cert_.get(), key->get(),
                    now.Add(-kBackdate), notAfter));
    WTRY(setKeyUsage(x.get(), {kDigitalSignature, kKeyEncipherment}));
    WTRY(setExtKeyUsage(x.get(), server ? NID_server_auth : NID_client_auth));
    WTRY(setAuthorityKeyID(x.get(), cert_.get()));
    WTRY(setSubjectAltNames(x.get(), names));
    // The leaf carries its own public key but is signed with the root's private key.
    WTRY(sign(x.get(), key_.get()));
    return x;
  };
  auto x = build();
  if (!x) return Fail(std::move(x).error().Wrap("sign leaf"));
  auto certPEM = certToPEM(x->get());
  if (!certPEM) return Fail(std::move(certPEM).error().Wrap("sign leaf"));
  WASSIGN(std::string keyPEM, marshalKey(key->get()));
  return ServerCert{std::move(*certPEM), std::move(keyPEM), notAfter};
}

Result<ServerCert> CA::IssueServer(const std::vector<std::string>& names,
                                   Duration validity) const {
  // Server certificates share one common name, so hosts are told apart by the alternative names.
  return issue(kServerCommonName, names, true, validity);
}

Result<ClientCert> CA::IssueClient(std::string_view commonName, Duration validity) const {
  WASSIGN(ServerCert leaf, issue(commonName, {}, false, validity));
  ErrorScope scope;
  PemBlock block;
  if (!firstPemBlock(leaf.certPEM, block)) return Fail("issued certificate holds no PEM block");
  // issue returns PEM text without the serial, so the certificate is parsed again to read it in
  // the spelling of serialText.
  WASSIGN(X509Ptr parsed, parseCertDER(block.bytes));
  WASSIGN(std::string serial, certSerial(parsed.get()));
  return ClientCert{std::move(leaf.certPEM), std::move(leaf.keyPEM), std::move(serial),
                    leaf.notAfter};
}

RootInfo CA::Describe() const {
  ErrorScope scope;
  RootInfo out;
  char cn[256] = {};
  // Returns -1 when the root has no common name, and subject then stays empty. Unreadable dates
  // likewise keep their default values, as Describe has no way to report an error.
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert_.get()), NID_commonName, cn,
                                    sizeof cn);
  if (n > 0) out.subject.assign(cn, static_cast<size_t>(n));
  if (auto t = asn1Time(X509_get0_notBefore(cert_.get()))) out.notBefore = *t;
  if (auto t = asn1Time(X509_get0_notAfter(cert_.get()))) out.notAfter = *t;
  return out;
}

Result<Generated> Generate() {
  ErrorScope scope;
  auto key = newKey();
  if (!key) return Fail(std::move(key).error().Wrap("generate ca key"));
  WASSIGN(BNPtr serial, randSerial());
  auto root = buildRoot(key->get(), serial.get());
  if (!root) return Fail(std::move(root).error().Wrap("create ca cert"));
  auto certPEM = certToPEM(root->get());
  if (!certPEM) return Fail(std::move(certPEM).error().Wrap("create ca cert"));
  WASSIGN(std::string keyPEM, marshalKey(key->get()));
  // Loading the fresh PEM sends a new root through the same parsing as a stored one, so text that
  // could not be read back fails here, before LoadOrCreate persists it.
  WASSIGN(CA ca, Load(*certPEM, keyPEM));
  return Generated{std::move(ca), std::move(*certPEM), std::move(keyPEM)};
}

Result<CA> Load(std::string_view certPEM, std::string_view keyPEM) {
  ErrorScope scope;
  PemBlock block;
  if (!firstPemBlock(certPEM, block)) return Fail("ca: invalid cert PEM");
  auto cert = parseCertDER(block.bytes);
  if (!cert) return Fail(std::move(cert).error().Wrap("ca: parse cert"));
  if (!firstPemBlock(keyPEM, block)) return Fail("ca: invalid key PEM");
  auto key = parseECKeyDER(block.bytes);
  if (!key) return Fail(std::move(key).error().Wrap("ca: parse key"));
  // release hands the certificate and key to shared pointers with their own free functions, so
  // exactly one owner group frees them.
  return CA(std::shared_ptr<X509>(cert->release(), X509_free),
            std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free), std::string(certPEM));
}

Result<std::optional<CA>> LoadStored(const Context& ctx, Vault& vault) {
  auto secret = vault.GetSecret(ctx, std::string(kRootSecretName));
  if (!secret) return Fail(std::move(secret).error().Wrap("load ca"));
  // No secret is an empty optional, not an error. LoadOrCreate creates a root in that case alone.
  if (!secret->has_value()) return std::optional<CA>();
  const auto& data = (*secret)->data;
  // A missing field becomes empty text, which Load refuses. A damaged secret thus surfaces as an
  // error and is not mistaken for an absent one, which would replace the root that issued
  // certificates depend on.
  auto text = [&](std::string_view key) -> std::string_view {
    auto it = data.find(std::string(key));
    return it == data.end() ? std::string_view() : std::string_view(it->second);
  };
  WASSIGN(CA ca, Load(text(kRootCertKey), text(kRootKeyKey)));
  return std::optional<CA>(std::move(ca));
}

Result<CA> LoadOrCreate(const Context& ctx, Vault& vault) {
  WASSIGN(std::optional<CA> stored, LoadStored(ctx, vault));
  if (stored) return std::move(*stored);
  WASSIGN(Generated gen, Generate());
  types::Secret secret;
  secret.name = std::string(kRootSecretName);
  secret.type = std::string(types::SecretType::CARoot);
  secret.data.emplace(std::string(kRootCertKey), gen.certPEM);
  secret.data.emplace(std::string(kRootKeyKey), gen.keyPEM);
  // The root is stored before it is handed out. If storing fails it is discarded, since
  // certificates signed by it would have no root to match after a restart.
  auto put = vault.PutSecret(ctx, secret);
  if (!put) return Fail(std::move(put).error().Wrap("persist ca"));
  return std::move(gen.ca);
}

// Hashes the decoded bytes of the first PEM block with SHA-256, so line breaks or text around the
// block do not change the result. An empty string means no block was found or hashing failed.
std::string Fingerprint(std::string_view pem) {
  PemBlock block;
  if (!firstPemBlock(pem, block)) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(block.bytes.data(), block.bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return "";
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<ClientFiles> IssueClientFiles(const CA& ca, std::string_view host,
                                     const std::filesystem::path& outDir) {
  // The host becomes a file name: nothing in it may leave outDir.
  if (host.empty() || host == "." || host == ".." ||
      host.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return Fail(fmt::format("host name {} cannot name a file", GoQuote(host)),
                ErrorKind::Invalid);
  std::error_code ec;
  // With an error code this overload does not throw for file system errors, and a directory that
  // already exists counts as success.
  std::filesystem::create_directories(outDir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", outDir.string(), ec.message()));
  // Issued before the first file is opened, so a failure here leaves existing files untouched.
  WASSIGN(ClientCert leaf, ca.IssueClient(host, Duration::zero()));
  std::string name(host);
  WTRY(writeFile(outDir / "ca.crt", ca.CACertPEM(), 0644));
  WTRY(writeFile(outDir / (name + ".crt"), leaf.certPEM, 0644));
  // The private key is readable by its owner alone, unlike the two certificates, which are public.
  WTRY(writeFile(outDir / (name + ".key"), leaf.keyPEM, 0600));
  return ClientFiles{std::move(leaf.serial), leaf.notAfter};
}

}  // namespace wendrel::ca
