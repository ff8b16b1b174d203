// Test helpers: read issued certificates back with OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "centre/ca/ca_internal.h"

namespace wendrel::ca::testing {

using internal::X509Ptr;
using internal::PKeyPtr;
using internal::BIOPtr;

// The BIO reads directly from pem's memory without copying it, so pem has to stay alive until
// parsing ends. A failed parse marks the test as failed but does not stop it, and the caller then
// gets a null pointer.
inline X509Ptr parsePEM(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(x) << "no certificate in:\n" << pem;
  return x;
}

// Works like parsePEM. No passphrase callback is passed, so OpenSSL's default would prompt on the
// terminal for an encrypted key; give it unencrypted ones.
inline PKeyPtr parseKeyPEM(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(k) << "no key in:\n" << pem;
  return k;
}

// The name's entries in order, as "O=Wendrel" texts.
inline std::vector<std::string> nameEntries(const X509_NAME* name) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // The length is passed explicitly because an ASN1_STRING may hold NUL bytes. The bytes keep
    // their stored encoding.
    out.push_back(std::string(OBJ_nid2sn(nid)) + "=" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                              static_cast<size_t>(ASN1_STRING_length(v))));
  }
  return out;
}

// Whether the extension is present, and critical.
inline std::optional<bool> extCritical(const X509* x, int nid) {
  // Starting at -1 searches from the first extension. A negative result becomes nullopt, so a test
  // can tell a missing extension from one that is present but not critical.
  int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return std::nullopt;
  return X509_EXTENSION_get_critical(X509_get_ext(x, i)) == 1;
}

// Key usage bits as OpenSSL's KU_* mask; 0 without the extension.
inline uint32_t keyUsage(X509* x) {
  // OpenSSL reports a missing extension as UINT32_MAX, which would look like every usage bit being
  // set.
  uint32_t ku = X509_get_key_usage(x);
  return ku == UINT32_MAX ? 0 : ku;
}

// Extended key usages as NIDs, in order.
inline std::vector<int> extKeyUsages(const X509* x) {
  std::vector<int> out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  // Null also covers an extension that cannot be decoded, so an empty result does not prove it is
  // absent.
  if (!eku) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i)
    out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  // The decoded stack belongs to the caller, so its elements and the stack itself are freed here.
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

// Subject alternative names as "DNS:x" and "IP:1.2.3.4" texts, in order.
inline std::vector<std::string> altNames(const X509* x) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!gens) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                             ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(g->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), buf,
                sizeof buf);
      out.push_back(std::string("IP:") + buf);
    } else {
      // A placeholder keeps the entry's position, so an unexpected kind of name breaks a list
      // comparison instead of vanishing.
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

// Verifies leaf against root alone, for the given purpose.
inline bool verifies(X509* leaf, X509* root, int purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The null argument means no intermediates are offered. Init comes before the purpose is set
  // because it resets the context.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  bool ok = X509_verify_cert(ctx) == 1;
  // The context only borrows the store, so it is freed first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

}  // namespace wendrel::ca::testing
