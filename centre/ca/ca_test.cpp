#include "centre/ca/ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/id.h"
#include "centre/ca/ca_internal.h"
#include "centre/ca/inspect_test.h"

namespace wendrel::ca {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // wendrel::ca::testing helpers
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Generated mustGenerate() {
  auto g = Generate();
  if (!g) ADD_FAILURE() << g.error().message();
  return std::move(*g);
}

Time certTime(const ASN1_TIME* t) {
  auto r = internal::asn1Time(t);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(Time());
}

// --- templates ---------------------------------------------------------------

TEST(CAIssue, RootTemplate) {
  Time before = Time::FromUnix(Time::Now().Unix());
  Generated g = mustGenerate();
  Time after = Time::Now();

  EXPECT_EQ(g.ca.CACertPEM(), g.certPEM);
  EXPECT_THAT(g.certPEM, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(g.keyPEM, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));

  X509Ptr root = parsePEM(g.certPEM);
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_cmp(root.get(), g.ca.Cert()), 0);
  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
  EXPECT_THAT(nameEntries(X509_get_subject_name(root.get())),
              ElementsAre("O=Wendrel", "CN=Wendrel Root CA"));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(root.get()), X509_get_subject_name(root.get())),
            0);

  // Self-signed with ECDSA SHA-256 by a P-256 key, which the key PEM holds.
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(root.get());
  EXPECT_EQ(X509_verify(root.get(), pub), 1);
  char group[64] = {};
  EXPECT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  PKeyPtr key = parseKeyPEM(g.keyPEM);
  EXPECT_EQ(X509_check_private_key(root.get(), key.get()), 1);

  EXPECT_EQ(extCritical(root.get(), NID_basic_constraints), true);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(root.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  ASSERT_NE(bc->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);

  EXPECT_EQ(extCritical(root.get(), NID_key_usage), true);
  EXPECT_EQ(keyUsage(root.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(extCritical(root.get(), NID_ext_key_usage), std::nullopt);
  EXPECT_EQ(extCritical(root.get(), NID_subject_alt_name), std::nullopt);

  Time nb = certTime(X509_get0_notBefore(root.get()));
  Time na = certTime(X509_get0_notAfter(root.get()));
  EXPECT_GE(nb, before.Add(-5min));
  EXPECT_LE(nb, after.Add(-5min));
  EXPECT_EQ(na.Sub(nb), Duration(24h * 3650 + 5min));

  const RootInfo info = g.ca.Describe();
  EXPECT_EQ(info.subject, "Wendrel Root CA");
  EXPECT_EQ(info.notBefore, nb);
  EXPECT_EQ(info.notAfter, na);
}

struct LeafCase {
  const char* label;
  bool server;
  Duration validity;
  Duration wantLifetime;  // notAfter - now
};

void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.label; }

class CAIssueLeaf : public ::testing::TestWithParam<LeafCase> {};

TEST_P(CAIssueLeaf, Template) {
  const LeafCase& c = GetParam();
  Generated g = mustGenerate();
  X509Ptr root = parsePEM(g.certPEM);

  Time before = Time::FromUnix(Time::Now().Unix());
  std::string certPEM, keyPEM;
  Time notAfter;
  if (c.server) {
    auto s = g.ca.IssueServer({"wendrel.example.com"}, c.validity);
    ASSERT_TRUE(s) << s.error().message();
    certPEM = s->certPEM, keyPEM = s->keyPEM, notAfter = s->notAfter;
  } else {
    auto s = g.ca.IssueClient("hv7", c.validity);
    ASSERT_TRUE(s) << s.error().message();
    certPEM = s->certPEM, keyPEM = s->keyPEM, notAfter = s->notAfter;
  }
  Time after = Time::Now();

  X509Ptr leaf = parsePEM(certPEM);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);
  EXPECT_THAT(nameEntries(X509_get_subject_name(leaf.get())),
              ElementsAre("O=Wendrel", c.server ? "CN=wendrel-centre" : "CN=hv7"));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(root.get())),
            0);
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1);

  // A new P-256 key of its own, in SEC 1 form.
  EXPECT_THAT(keyPEM, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  PKeyPtr key = parseKeyPEM(keyPEM);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), X509_get0_pubkey(root.get())), 1);
  char group[64] = {};
  EXPECT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(extCritical(leaf.get(), NID_basic_constraints), std::nullopt);
  EXPECT_TRUE(extCritical(leaf.get(), NID_key_usage).has_value());
  EXPECT_EQ(keyUsage(leaf.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_THAT(extKeyUsages(leaf.get()),
              ElementsAre(c.server ? NID_server_auth : NID_client_auth));
  if (c.server) {
    EXPECT_THAT(altNames(leaf.get()), ElementsAre("DNS:wendrel.example.com"));
  } else {
    EXPECT_EQ(extCritical(leaf.get(), NID_subject_alt_name), std::nullopt);
  }

  Time nb = certTime(X509_get0_notBefore(leaf.get()));
  Time na = certTime(X509_get0_notAfter(leaf.get()));
  EXPECT_EQ(na, notAfter) << "the returned notAfter is the certificate's";
  EXPECT_EQ(na.Sub(nb), c.wantLifetime + Duration(5min));
  EXPECT_GE(na, before.Add(c.wantLifetime));
  EXPECT_LE(na, after.Add(c.wantLifetime));

  EXPECT_TRUE(verifies(leaf.get(), root.get(),
                       c.server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(leaf.get(), root.get(),
                        c.server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER))
      << "one extended key usage only";
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, CAIssueLeaf,
    ::testing::Values(LeafCase{"ServerDefault", true, Duration::zero(), 24h * 730},
                      LeafCase{"ServerNegative", true, -1h, 24h * 730},
                      LeafCase{"ServerTwoHours", true, 2h, 2h},
                      LeafCase{"ClientDefault", false, Duration::zero(), 24h * 730},
                      LeafCase{"ClientNinetyDays", false, 24h * 90, 24h * 90}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CAIssue, ServerAltNames) {
  Generated g = mustGenerate();
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;  // empty: no SAN extension at all
  } cases[] = {
      {{}, {}},
      {{"", "  ", "\t"}, {}},
      {{" a.example.com ", "", "10.0.0.1", "::1", "fe80::1:2", "A.example.com", "a.example.com",
        "*.w.example.com", "localhost"},
       {"DNS:a.example.com", "IP:10.0.0.1", "IP:::1", "IP:fe80::1:2", "DNS:A.example.com",
        "DNS:a.example.com", "DNS:*.w.example.com", "DNS:localhost"}},
      // Not addresses by inet_pton's rules, so DNS names.
      {{"10.0.0", "1.2.3.4.5"}, {"DNS:10.0.0", "DNS:1.2.3.4.5"}},
  };
  for (const Case& c : cases) {
    auto s = g.ca.IssueServer(c.names, Duration::zero());
    ASSERT_TRUE(s) << s.error().message();
    X509Ptr leaf = parsePEM(s->certPEM);
    if (c.want.empty()) {
      EXPECT_EQ(extCritical(leaf.get(), NID_subject_alt_name), std::nullopt)
          << ::testing::PrintToString(c.names);
    } else {
      EXPECT_EQ(extCritical(leaf.get(), NID_subject_alt_name), false);
      EXPECT_EQ(altNames(leaf.get()), c.want);
    }
    EXPECT_THAT(nameEntries(X509_get_subject_name(leaf.get())),
                ElementsAre("O=Wendrel", "CN=wendrel-centre"));
  }
}

TEST(CAIssue, NonASCIIHostNameIsRefused) {
  Generated g = mustGenerate();
  auto s = g.ca.IssueServer({"ok.example.com", "h\xc3\xa9llo"}, Duration::zero());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sign leaf: \"h\xc3\xa9llo\" cannot be encoded as an IA5String");
}

TEST(CAIssue, ClientVerifiesOnlyAgainstItsRoot) {
  Generated a = mustGenerate();
  Generated b = mustGenerate();
  auto leaf = a.ca.IssueClient("hv7", Duration::zero());
  ASSERT_TRUE(leaf) << leaf.error().message();
  X509Ptr x = parsePEM(leaf->certPEM);
  EXPECT_TRUE(verifies(x.get(), a.ca.Cert(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(x.get(), b.ca.Cert(), X509_PURPOSE_SSL_CLIENT));
  // Same subject, other key: the authority key identifier tells them apart.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(a.ca.Cert()), X509_get_subject_name(b.ca.Cert())),
            0);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x.get());
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(a.ca.Cert())), 0);
}

TEST(CAIssue, SerialText) {
  struct {
    const char* bn;
    const char* want;
  } cases[] = {
      {"0", "0"},        {"00", "0"},       {"0ABC", "abc"}, {"ABC", "abc"},
      {"0102", "102"},   {"FF", "ff"},      {"00FF", "ff"},  {"1000", "1000"},
      {"0123456789ABCDEF", "123456789abcdef"}, {"-0A", "-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::serialText(c.bn), c.want) << c.bn;
}

TEST(CAIssue, SerialsAreRandom128BitAndMatchTheCertificate) {
  Generated g = mustGenerate();
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto leaf = g.ca.IssueClient("hv7", Duration::zero());
    ASSERT_TRUE(leaf) << leaf.error().message();
    X509Ptr x = parsePEM(leaf->certPEM);
    internal::BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    ASSERT_TRUE(bn);
    EXPECT_FALSE(BN_is_negative(bn.get()));
    EXPECT_LE(BN_num_bits(bn.get()), 128);

    // The text parses back to the certificate's serial and is in the
    // ledger's form: lower case, no leading zero.
    const std::string& s = leaf->serial;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    EXPECT_TRUE(s == "0" || s[0] != '0') << s;
    EXPECT_LE(s.size(), 32u);
    BIGNUM* back = nullptr;
    ASSERT_GT(BN_hex2bn(&back, s.c_str()), 0);
    EXPECT_EQ(BN_cmp(back, bn.get()), 0) << s;
    BN_free(back);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// --- Load --------------------------------------------------------------------

std::string pemBlock(const char* type, const std::string& der) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string firstDER(const std::string& pem) {
  internal::PemBlock b;
  EXPECT_TRUE(internal::firstPemBlock(pem, b));
  return b.bytes;
}

std::string pkcs8(const std::string& keyPEM) {
  PKeyPtr key = parseKeyPEM(keyPEM);
  BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

TEST(CALoad, Errors) {
  Generated g = mustGenerate();
  std::string pk8 = pkcs8(g.keyPEM);
  ASSERT_THAT(pk8, StartsWith("-----BEGIN PRIVATE KEY-----"));
  struct Case {
    const char* label;
    std::string cert, key;
    std::string want;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"empty cert", "", g.keyPEM, "ca: invalid cert PEM"},
      {"cert not PEM", "not a certificate", g.keyPEM, "ca: invalid cert PEM"},
      {"cert block of junk", pemBlock("CERTIFICATE", "junk"), g.keyPEM, "ca: parse cert: "},
      {"cert block holds a key", g.keyPEM, g.keyPEM, "ca: parse cert: "},
      {"cert with trailing bytes", pemBlock("CERTIFICATE", firstDER(g.certPEM) + "x"), g.keyPEM,
       "ca: parse cert: "},
      {"empty key", g.certPEM, "", "ca: invalid key PEM"},
      {"key not PEM", g.certPEM, "key", "ca: invalid key PEM"},
      {"key is PKCS#8", g.certPEM, pk8, "ca: parse key: "},
      {"key block holds a certificate", g.certPEM, g.certPEM, "ca: parse key: "},
      {"key block of junk", g.certPEM, pemBlock("EC PRIVATE KEY", "junk"), "ca: parse key: "},
  };
  for (const Case& c : cases) {
    auto r = Load(c.cert, c.key);
    ASSERT_FALSE(r) << c.label;
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.label;
      EXPECT_GT(r.error().message().size(), c.want.size()) << c.label << ": a cause follows";
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.label;
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "no OpenSSL error is left behind";
}

TEST(CALoad, TakesTheFirstBlockOfAnyTypeAndKeepsTheText) {
  Generated g = mustGenerate();
  Generated other = mustGenerate();
  // Block types are not checked, later blocks are ignored, text around the
  // blocks is kept as given.
  std::string cert = "stored root\n" + pemBlock("SOMETHING", firstDER(g.certPEM)) + other.certPEM;
  std::string key = pemBlock("CERTIFICATE", firstDER(g.keyPEM)) + other.keyPEM;
  auto ca = Load(cert, key);
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(ca->CACertPEM(), cert);
  EXPECT_EQ(X509_cmp(ca->Cert(), g.ca.Cert()), 0);

  // The loaded key is the one that signs: leaves verify against g's root.
  auto leaf = ca->IssueClient("hv1", Duration::zero());
  ASSERT_TRUE(leaf) << leaf.error().message();
  X509Ptr x = parsePEM(leaf->certPEM);
  EXPECT_TRUE(verifies(x.get(), g.ca.Cert(), X509_PURPOSE_SSL_CLIENT));
}

TEST(CALoad, DoesNotCheckThatKeyAndCertificateBelongTogether) {
  Generated a = mustGenerate();
  Generated b = mustGenerate();
  auto ca = Load(a.certPEM, b.keyPEM);
  ASSERT_TRUE(ca) << ca.error().message();
  // It issues, signed by b's key under a's name: such leaves verify against
  // neither root.
  auto leaf = ca->IssueClient("hv1", Duration::zero());
  ASSERT_TRUE(leaf);
  X509Ptr x = parsePEM(leaf->certPEM);
  EXPECT_FALSE(verifies(x.get(), a.ca.Cert(), X509_PURPOSE_SSL_CLIENT));
}

// --- Fingerprint ---------------------------------------------------------------

TEST(CAFingerprint, Table) {
  Generated g = mustGenerate();
  Generated other = mustGenerate();
  std::string der = firstDER(g.certPEM);
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  std::string want = HexEncode(std::string_view(reinterpret_cast<const char*>(md), 32));

  struct {
    const char* label;
    std::string pem;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"no PEM", "just text\n", ""},
      {"one block", g.certPEM, want},
      {"first of two", g.certPEM + other.certPEM, want},
      {"leading text", "# root\n" + g.certPEM, want},
      {"any type", pemBlock("WHATEVER", der), want},
  };
  for (const auto& c : cases) EXPECT_EQ(Fingerprint(c.pem), c.want) << c.label;
  EXPECT_EQ(want.size(), 64u);
  EXPECT_NE(Fingerprint(other.certPEM), want);
}

// --- LoadOrCreate --------------------------------------------------------------

class FakeVault : public Vault {
 public:
  Result<std::optional<types::Secret>> GetSecret(const Context&,
                                                 const std::string& name) override {
    ++gets;
    if (getErr) return Fail(*getErr);
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::optional<types::Secret>();
    return std::optional<types::Secret>(it->second);
  }
  Status PutSecret(const Context&, const types::Secret& s) override {
    ++puts;
    if (putErr) return Fail(*putErr);
    secrets[s.name] = s;
    return Ok();
  }

  std::map<std::string, types::Secret> secrets;
  std::optional<std::string> getErr, putErr;
  int gets = 0, puts = 0;
};

TEST(LoadOrCreate, CreatesOnceThenLoads) {
  FakeVault vault;
  Context ctx;
  auto first = LoadOrCreate(ctx, vault);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(vault.puts, 1);
  ASSERT_EQ(vault.secrets.count("__tzdncka_xh"), 1u);
  const types::Secret& stored = vault.secrets["__tzdncka_xh"];
  EXPECT_EQ(stored.name, "__tzdncka_xh");
  EXPECT_EQ(stored.type, "CARoot");
  ASSERT_EQ(stored.data.size(), 2u);
  EXPECT_EQ(stored.data.at("certPem"), first->CACertPEM());
  EXPECT_THAT(stored.data.at("keyPem"), StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));

  auto second = LoadOrCreate(ctx, vault);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(vault.puts, 1) << "a stored root is never replaced";
  EXPECT_EQ(second->CACertPEM(), first->CACertPEM());
  EXPECT_EQ(Fingerprint(second->CACertPEM()), Fingerprint(first->CACertPEM()));

  // The reloaded root signs with the stored key: its leaves verify against
  // the first root.
  auto leaf = second->IssueClient("hv7", Duration::zero());
  ASSERT_TRUE(leaf);
  X509Ptr x = parsePEM(leaf->certPEM);
  EXPECT_TRUE(verifies(x.get(), first->Cert(), X509_PURPOSE_SSL_CLIENT));

  auto stored2 = LoadStored(ctx, vault);
  ASSERT_TRUE(stored2 && stored2->has_value());
  EXPECT_EQ((*stored2)->CACertPEM(), first->CACertPEM());
}

TEST(LoadOrCreate, DamagedRootFailsAndStaysStored) {
  Generated g = mustGenerate();
  struct Case {
    const char* label;
    std::map<std::string, std::string> data;
    std::string want;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"cert not PEM", {{"certPem", "damaged"}, {"keyPem", g.keyPEM}}, "ca: invalid cert PEM"},
      {"cert block damaged",
       {{"certPem", pemBlock("CERTIFICATE", "damaged")}, {"keyPem", g.keyPEM}},
       "ca: parse cert: "},
      {"cert missing", {{"keyPem", g.keyPEM}}, "ca: invalid cert PEM"},
      {"key missing", {{"certPem", g.certPEM}}, "ca: invalid key PEM"},
      {"key PKCS#8", {{"certPem", g.certPEM}, {"keyPem", pkcs8(g.keyPEM)}}, "ca: parse key: "},
  };
  for (const Case& c : cases) {
    FakeVault vault;
    types::Secret s{"__tzdncka_xh", "CARoot", c.data};
    vault.secrets[s.name] = s;
    auto r = LoadOrCreate(Context(), vault);
    ASSERT_FALSE(r) << c.label;
    if (c.want.ends_with(": "))
      EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.label;
    else
      EXPECT_EQ(r.error().message(), c.want) << c.label;
    EXPECT_EQ(vault.puts, 0) << c.label;
    EXPECT_EQ(vault.secrets["__tzdncka_xh"].data, c.data) << c.label;

    auto stored = LoadStored(Context(), vault);
    ASSERT_FALSE(stored) << c.label;
    EXPECT_EQ(stored.error().message(), r.error().message());
  }
}

TEST(LoadOrCreate, VaultFailures) {
  {
    FakeVault vault;
    vault.getErr = "connection refused";
    auto r = LoadOrCreate(Context(), vault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "load ca: connection refused");
    EXPECT_EQ(vault.puts, 0);
  }
  {
    FakeVault vault;
    vault.putErr = "disk full";
    auto r = LoadOrCreate(Context(), vault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "persist ca: disk full");
    EXPECT_TRUE(vault.secrets.empty());
  }
  {
    FakeVault vault;
    auto r = LoadStored(Context(), vault);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(vault.puts, 0) << "LoadStored never writes";
  }
}

TEST(LoadOrCreate, EachEmptyVaultGetsItsOwnRoot) {
  FakeVault a, b;
  auto ra = LoadOrCreate(Context(), a);
  auto rb = LoadOrCreate(Context(), b);
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(Fingerprint(ra->CACertPEM()), Fingerprint(rb->CACertPEM()));
}

// --- client files ----------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wendrel-ca-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t fileMode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CAClientFiles, WritesRootCertificateAndPrivateKey) {
  Generated g = mustGenerate();
  TempDir tmp;
  auto out = tmp.path() / "certs" / "hv7";
  // An existing key file with wide permissions is narrowed.
  std::filesystem::create_directories(out);
  std::ofstream(out / "hv7.key") << "old";
  chmod((out / "hv7.key").c_str(), 0644);

  auto r = IssueClientFiles(g.ca, "hv7", out);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(readFile(out / "ca.crt"), g.certPEM);
  std::string cert = readFile(out / "hv7.crt");
  std::string key = readFile(out / "hv7.key");
  EXPECT_THAT(key, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(fileMode(out / "hv7.key"), 0600u);
  EXPECT_EQ(fileMode(out / "hv7.crt"), 0644u);

  X509Ptr x = parsePEM(cert);
  ASSERT_TRUE(x);
  EXPECT_THAT(nameEntries(X509_get_subject_name(x.get())), ElementsAre("O=Wendrel", "CN=hv7"));
  EXPECT_TRUE(verifies(x.get(), g.ca.Cert(), X509_PURPOSE_SSL_CLIENT));
  PKeyPtr k = parseKeyPEM(key);
  EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
  auto serial = internal::certSerial(x.get());
  ASSERT_TRUE(serial);
  EXPECT_EQ(r->serial, *serial);
  EXPECT_EQ(r->notAfter, certTime(X509_get0_notAfter(x.get())));
}

TEST(CAClientFiles, RefusesHostsThatAreNotFileNames) {
  Generated g = mustGenerate();
  TempDir tmp;
  const std::string hosts[] = {"", ".", "..", "../hv7", "a/b", std::string("a\0b", 3)};
  for (const std::string& h : hosts) {
    auto r = IssueClientFiles(g.ca, h, tmp.path());
    ASSERT_FALSE(r) << h;
    EXPECT_THAT(r.error().message(), HasSubstr("cannot name a file")) << h;
    EXPECT_TRUE(r.error().Is(ErrorKind::Invalid));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "nothing is written";
}

}  // namespace
}  // namespace wendrel::ca
