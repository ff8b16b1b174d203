/*
 * Tests name checking, certificate reissue and the TLS side of serving certificates, using a
 * freshly generated CA wherever a certificate is needed. The name tests compare whole results or
 * exact error messages from tables. The ServingCert tests read the issued leaf back with the
 * OpenSSL helpers, to show that the names reported and the names in the certificate agree. The
 * handshake tests run real connections over loopback sockets, and the last test reads from several
 * threads while the extra names change.
 */
#include "centre/ca/serving.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "centre/ca/inspect_test.h"

namespace wendrel::ca {
namespace {

using namespace testing;  // wendrel::ca::testing helpers
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

CA mustCA() {
  auto g = Generate();
  if (!g) ADD_FAILURE() << g.error().message();
  return std::move(g->ca);
}

// Returns null after recording a failure, so callers assert on the result before using it.
// ADD_FAILURE serves here because the ASSERT macros only work in functions returning void.
std::shared_ptr<ServingCert> mustServing(const CA& ca, const std::vector<std::string>& base,
                                         const std::vector<std::string>& extra) {
  auto sc = NewServingCert(ca, base, extra);
  if (!sc) ADD_FAILURE() << sc.error().message();
  return sc.value_or(nullptr);
}

std::vector<std::string> currentAltNames(const ServingCert& sc) {
  auto pair = sc.GetCertificate();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(pair) << pair.error().message();
  if (!pair) return {};
  return altNames((*pair)->cert());
}

// --- ValidateNames -------------------------------------------------------------

TEST(ValidateNames, Refused) {
  // Each case gives the whole argument list and the exact message. For "bad\xff" the stray byte
  // shows up in two ways: escaped as \xff in the quoted name, and as U+FFFD where the single
  // character is named.
  struct {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"https://wendrel.example.com"},
       "\"https://wendrel.example.com\" is a URL, not a name \u2014 give just the host, like "
       "wendrel.example.com"},
      {{"wendrel.example.com:8443"},
       "\"wendrel.example.com:8443\" includes a port \u2014 a certificate names a host, not a "
       "port"},
      {{"10.0.0.1:443"}, "\"10.0.0.1:443\" includes a port \u2014 a certificate names a host, not a port"},
      {{"[::1]"}, "\"[::1]\" includes a port \u2014 a certificate names a host, not a port"},
      {{"a b"}, "\"a b\" is not a valid host name or IP address"},
      {{"a\tb"}, "\"a\\tb\" is not a valid host name or IP address"},
      {{"a/b"}, "\"a/b\" is not a valid host name or IP address"},
      {{"a\\b"}, "\"a\\\\b\" is not a valid host name or IP address"},
      {{"a,b"}, "\"a,b\" is not a valid host name or IP address"},
      {{"*"}, "\"*\" is not a valid host name \u2014 \"*\" is not allowed in one"},
      {{"a_b"}, "\"a_b\" is not a valid host name \u2014 \"_\" is not allowed in one"},
      {{"*.*.example.com"},
       "\"*.*.example.com\" is not a valid host name \u2014 \"*\" is not allowed in one"},
      {{":80"}, "\":80\" is not a valid host name \u2014 \":\" is not allowed in one"},
      {{"h\xc3\xa9.example.com"},
       "\"h\xc3\xa9.example.com\" is not a valid host name \u2014 \"\xc3\xa9\" is not allowed in "
       "one"},
      {{"bad\xff"}, "\"bad\\xff\" is not a valid host name \u2014 \"\xef\xbf\xbd\" is not allowed in one"},
      {{".x"}, "\".x\" is not a valid host name"},
      {{"x."}, "\"x.\" is not a valid host name"},
      {{"*."}, "\"*.\" is not a valid host name"},
      {{"*..x"}, "\"*..x\" is not a valid host name"},
      // The message quotes the name as given, blanks and all.
      {{"  a_b \t"}, "\"  a_b \\t\" is not a valid host name \u2014 \"_\" is not allowed in one"},
      // The first bad name ends the check.
      {{"ok.example.com", "", "a_b", "http://x"},
       "\"a_b\" is not a valid host name \u2014 \"_\" is not allowed in one"},
  };
  for (const auto& c : cases) {
    auto r = ValidateNames(c.names);
    // Has to be fatal, since error() below makes sense only for a refused list. The names are
    // printed to identify the case.
    ASSERT_FALSE(r) << ::testing::PrintToString(c.names);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrorKind::Invalid));
  }
}

TEST(ValidateNames, Accepted) {
  // An empty or blank list is accepted and gives an empty one, which is what lets SetExtra({})
  // clear the extra names. The IPv6 entries contain colons past the first character, yet pass the
  // port check because they parse as addresses. The "xn--" name passes as plain ASCII.
  struct {
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"", "  ", "\t"}, {}},
      {{" 10.0.0.1 ", "::1", "fe80::1:2", "2001:db8::ffff:1.2.3.4", "host-1", "wendrel.example.com",
        "*.example.com", "xn--bcher-kva.example"},
       {"10.0.0.1", "::1", "fe80::1:2", "2001:db8::ffff:1.2.3.4", "host-1", "wendrel.example.com",
        "*.example.com", "xn--bcher-kva.example"}},
      // Differences in letter case only: the first spelling stays.
      {{"Api.Example.com", "api.example.com", " API.EXAMPLE.COM "}, {"Api.Example.com"}},
      {{"a", "b", "A", "c", "B"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto r = ValidateNames(c.names);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << ::testing::PrintToString(c.names);
  }
}

TEST(ValidateNames, Normalise) {
  // normaliseNames does no validation, so non-ASCII names come through here although ValidateNames
  // would refuse them. Some literals are split because a hex escape runs on as long as hex digits
  // follow: "\xaa1" and "\x9fe" would each be read as a single escape. The last case shows that
  // trimming also covers the no-break and ideographic spaces.
  struct {
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{" a ", "", "A", "b"}, {"a", "b"}},
      // Simple Unicode folding: the Kelvin sign matches "k".
      {{"k1", "\xe2\x84\xaa" "1"}, {"k1"}},
      // Unlike full folding, "ß" and "ss" stay apart.
      {{"stra\xc3\x9f" "e", "STRASSE"}, {"stra\xc3\x9f" "e", "STRASSE"}},
      {{"Host", "\u00a0host\u3000"}, {"Host"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseNames(c.names), c.want);
}

// --- ServingCert ---------------------------------------------------------------

TEST(ServingCert, NamesJoinBaseAndExtraWithBaseSpelling) {
  CA ca = mustCA();
  // One host appears in three spellings, twice in base and once in extra. Base keeps "Host1", and
  // the extra list keeps "HOST1" because it is normalised on its own. The combined list drops
  // "HOST1" as a repeat, leaving four names.
  auto sc = mustServing(ca, {"wendrel-centre", " Host1 ", "host1", "", "127.0.0.1"},
                        {"HOST1", "api.example.com", "API.example.com"});
  ASSERT_TRUE(sc);
  EXPECT_THAT(sc->BaseNames(), ElementsAre("wendrel-centre", "Host1", "127.0.0.1"));
  EXPECT_THAT(sc->ExtraNames(), ElementsAre("HOST1", "api.example.com"));
  EXPECT_THAT(sc->Names(), ElementsAre("wendrel-centre", "Host1", "127.0.0.1", "api.example.com"));
  // The certificate must carry the same names in the same order as Names(), with the address
  // stored as an IP entry and not as DNS text.
  EXPECT_THAT(currentAltNames(*sc), ElementsAre("DNS:wendrel-centre", "DNS:Host1", "IP:127.0.0.1",
                                                "DNS:api.example.com"));

  auto pair = sc->GetCertificate();
  ASSERT_TRUE(pair);
  // The root is the only certificate offered, so this passes only if the CA's own certificate
  // signed the leaf directly.
  EXPECT_TRUE(verifies((*pair)->cert(), ca.Cert(), X509_PURPOSE_SSL_SERVER));
  EXPECT_THAT(extKeyUsages((*pair)->cert()), ElementsAre(NID_server_auth));
  EXPECT_THAT(nameEntries(X509_get_subject_name((*pair)->cert())),
              ElementsAre("O=Wendrel", "CN=wendrel-centre"));
}

TEST(ServingCert, SetExtraReissues) {
  CA ca = mustCA();
  auto sc = mustServing(ca, {"wendrel-centre"}, {});
  ASSERT_TRUE(sc);
  EXPECT_THAT(sc->ExtraNames(), IsEmpty());
  EXPECT_THAT(currentAltNames(*sc), ElementsAre("DNS:wendrel-centre"));
  // This shared pointer keeps the first pair alive through the swap below, so both certificates
  // can be compared.
  auto before = sc->GetCertificate();
  ASSERT_TRUE(before);

  ASSERT_TRUE(sc->SetExtra({" new.example.com ", "10.1.2.3"}));
  EXPECT_THAT(sc->ExtraNames(), ElementsAre("new.example.com", "10.1.2.3"));
  EXPECT_THAT(currentAltNames(*sc),
              ElementsAre("DNS:wendrel-centre", "DNS:new.example.com", "IP:10.1.2.3"));
  auto after = sc->GetCertificate();
  ASSERT_TRUE(after);
  // X509_cmp gives 0 for identical certificates, so a nonzero result proves a new one was issued.
  EXPECT_NE(X509_cmp((*before)->cert(), (*after)->cert()), 0);
  // A pair handed out earlier stays usable after the swap.
  EXPECT_THAT(altNames((*before)->cert()), ElementsAre("DNS:wendrel-centre"));

  // An empty list still triggers an issue, this time for the base names alone. It also shows that
  // SetExtra replaces the earlier extra names and does not add to them.
  ASSERT_TRUE(sc->SetExtra({}));
  EXPECT_THAT(sc->ExtraNames(), IsEmpty());
  EXPECT_THAT(sc->Names(), ElementsAre("wendrel-centre"));
  EXPECT_THAT(currentAltNames(*sc), ElementsAre("DNS:wendrel-centre"));
}

TEST(ServingCert, RefusedExtraChangesNothing) {
  CA ca = mustCA();
  auto sc = mustServing(ca, {"wendrel-centre"}, {"old.example.com"});
  ASSERT_TRUE(sc);
  auto before = sc->GetCertificate();
  ASSERT_TRUE(before);
  // The second list starts with a good name, so it checks that nothing from a partly valid list is
  // kept. The type is spelled out on the first element because the loop could not deduce it from
  // nested braces alone.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"a_b"}, {"new.example.com", "https://x.example.com"},
        {"host:80"}, {"*."}}) {
    auto r = sc->SetExtra(bad);
    ASSERT_FALSE(r);
    // Comparing with ValidateNames directly shows that SetExtra adds no prefix to a validation
    // error.
    EXPECT_EQ(r.error().message(), ValidateNames(bad).error().message());
    EXPECT_THAT(sc->ExtraNames(), ElementsAre("old.example.com"));
    // The pointers are compared, not the certificates, so even a reissue for the same names would
    // be noticed.
    auto now = sc->GetCertificate();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->get(), before->get()) << "the same pair goes on serving";
  }
}

TEST(ServingCert, NewServingCertErrors) {
  CA ca = mustCA();
  // The extra names are validated before anything is issued, so the message has no "issue server
  // certificate" prefix.
  auto bad = NewServingCert(ca, {"wendrel-centre"}, {"a_b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "\"a_b\" is not a valid host name \u2014 \"_\" is not allowed in one");

  // Base names are not validated; one the issue cannot encode fails it.
  auto unencodable = NewServingCert(ca, {"wendrel-centre", "h\xc3\xa9llo"}, {"x.example.com"});
  ASSERT_FALSE(unencodable);
  // The prefix comes from SetExtra and lists the names in issue order, base first; the part from
  // "sign leaf" on comes from the CA. An IA5String holds only ASCII, so the "é" cannot be stored.
  EXPECT_EQ(unencodable.error().message(),
            "issue server certificate for wendrel-centre, h\xc3\xa9llo, x.example.com: sign leaf: "
            "\"h\xc3\xa9llo\" cannot be encoded as an IA5String");
}

TEST(ServingCert, KeyPairFromPEM) {
  CA ca = mustCA();
  // Two leaves from one CA have different keys, which the last case below needs to pair a valid
  // certificate with a valid but wrong key.
  auto a = ca.IssueServer({"a.example.com"}, Duration::zero());
  auto b = ca.IssueServer({"b.example.com"}, Duration::zero());
  ASSERT_TRUE(a && b);
  auto ok = KeyPair::FromPEM(a->certPEM, a->keyPEM);
  ASSERT_TRUE(ok) << ok.error().message();
  // The PEM text is kept exactly as given, not written out again from the parsed certificate.
  EXPECT_EQ((*ok)->certPEM(), a->certPEM);
  EXPECT_EQ(X509_check_private_key((*ok)->cert(), (*ok)->key()), 1);

  // Each case gets one step further through FromPEM than the checks before it allow: no
  // certificate, a block of the wrong type, no key, then two readable parts that do not match.
  struct {
    std::string cert, key, want;
  } cases[] = {
      {"", a->keyPEM, "failed to find certificate PEM data"},
      {a->keyPEM, a->keyPEM, "failed to find certificate PEM data"},
      {a->certPEM, "", "failed to find private key PEM data"},
      {a->certPEM, b->keyPEM, "private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto r = KeyPair::FromPEM(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// --- TLS handshakes through InstallServingCert -------------------------------------

using CtxPtr = std::unique_ptr<SSL_CTX, internal::Deleter<SSL_CTX, SSL_CTX_free>>;

// ok is the client's view of the handshake alone. peer stays null unless ok is true, and it owns
// its own reference to the certificate.
struct Handshake {
  bool ok = false;
  X509Ptr peer;
};

// One TLS connection over 127.0.0.1: the server side uses server, the client
// side client, asking for host by SNI and checking it against the peer's
// names when verify is set.
Handshake handshake(SSL_CTX* server, SSL_CTX* client, const std::string& host) {
  // A side that writes its alert after the other has gone must see EPIPE,
  // not die of SIGPIPE.
  static const bool ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below writes it back into addr for
  // the client to connect to. No fixed port can then clash with another process.
  addr.sin_port = 0;
  EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client connects, so the kernel queues the connection even if the
  // server thread has not reached accept yet.
  EXPECT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The server needs its own thread because SSL_accept and SSL_connect both block while waiting
  // for the other side's messages.
  std::thread serverSide([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char b;
      SSL_read(ssl, &b, 1);  // until the client goes away
    }
    // SSL_set_fd does not give the descriptor to the SSL object, so it has to be closed
    // separately. The same holds on the client side.
    SSL_free(ssl);
    close(fd);
    // OpenSSL's error queue belongs to the thread, so each side clears its own.
    ERR_clear_error();
  });

  Handshake out;
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(client);
  SSL_set_fd(ssl, cfd);
  // This sends the name to the server. SSL_set1_host on the next line is separate: it makes
  // certificate verification compare the name, which stops the handshake only when the client
  // verifies its peer.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  out.ok = SSL_connect(ssl) == 1;
  // get1 takes a reference, so the certificate outlives the SSL object freed next.
  if (out.ok) out.peer.reset(SSL_get1_peer_certificate(ssl));
  SSL_free(ssl);
  // The client's socket must be closed before the join. After a good handshake the server thread
  // sits in SSL_read until the connection ends, so joining first would wait forever.
  close(cfd);
  serverSide.join();
  // Closed only after the join, because the server thread accepts on this descriptor.
  close(lfd);
  ERR_clear_error();
  return out;
}

// With a null root the context keeps the client default of no verification and accepts any
// certificate under any name. Otherwise root becomes trusted and verification is required.
CtxPtr clientTrusting(X509* root) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (root != nullptr) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The store takes its own reference, so the caller keeps ownership of root.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
  }
  return ctx;
}

TEST(ServingCert, HandshakePresentsTheCurrentCertificate) {
  CA ca = mustCA();
  auto sc = mustServing(ca, {"wendrel-centre", "localhost", "127.0.0.1"}, {"old.example.com"});
  ASSERT_TRUE(sc);
  CtxPtr server(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(InstallServingCert(server.get(), sc));
  // The context keeps the holder alive on its own.
  std::weak_ptr<ServingCert> weak = sc;
  CtxPtr client = clientTrusting(ca.Cert());

  auto h = handshake(server.get(), client.get(), "old.example.com");
  ASSERT_TRUE(h.ok);
  EXPECT_THAT(altNames(h.peer.get()), ElementsAre("DNS:wendrel-centre", "DNS:localhost",
                                                  "IP:127.0.0.1", "DNS:old.example.com"));
  // The chain is good here, so the refusal comes from the host name check set up in handshake().
  EXPECT_FALSE(handshake(server.get(), client.get(), "new.example.com").ok)
      << "the client refuses a name the certificate lacks";

  // Nothing is installed again; the same SSL_CTX has to pick up the new pair through its callback.
  ASSERT_TRUE(sc->SetExtra({"new.example.com"}));
  h = handshake(server.get(), client.get(), "new.example.com");
  ASSERT_TRUE(h.ok);
  EXPECT_THAT(altNames(h.peer.get()), ElementsAre("DNS:wendrel-centre", "DNS:localhost",
                                                  "IP:127.0.0.1", "DNS:new.example.com"));
  auto current = sc->GetCertificate();
  ASSERT_TRUE(current);
  EXPECT_EQ(X509_cmp(h.peer.get(), (*current)->cert()), 0);
  // The old extra name was replaced, so a client asking for it must now fail.
  EXPECT_FALSE(handshake(server.get(), client.get(), "old.example.com").ok);

  // The server name asked for makes no difference.
  CtxPtr anyClient = clientTrusting(nullptr);
  // This client checks nothing, so the handshake succeeds and shows which certificate the server
  // picks for a name it does not carry.
  h = handshake(server.get(), anyClient.get(), "unrelated.test");
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(X509_cmp(h.peer.get(), (*current)->cert()), 0);

  // A client that trusts another root refuses the server.
  CA other = mustCA();
  CtxPtr stranger = clientTrusting(other.Cert());
  EXPECT_FALSE(handshake(server.get(), stranger.get(), "new.example.com").ok);

  // This drops the test's last strong reference, so whatever keeps weak alive now is the holder
  // inside the context.
  sc.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(handshake(server.get(), client.get(), "new.example.com").ok);
  // An SSL object holds a reference to its context, but handshake() has freed all of its own, so
  // this reset really frees the context and runs freeHolder.
  server.reset();
  EXPECT_TRUE(weak.expired()) << "freeing the context releases the holder";
}

TEST(ServingCert, InstallAgainReplacesTheHolder) {
  CA ca = mustCA();
  auto first = mustServing(ca, {"first.example.com"}, {});
  auto second = mustServing(ca, {"second.example.com"}, {});
  ASSERT_TRUE(first && second);
  std::weak_ptr<ServingCert> weakFirst = first;
  CtxPtr server(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(InstallServingCert(server.get(), first));
  ASSERT_TRUE(InstallServingCert(server.get(), second));
  // The second install has already deleted the first holder, so this was the last reference and
  // the object must be gone at once, while the context still lives.
  first.reset();
  EXPECT_TRUE(weakFirst.expired());
  CtxPtr client = clientTrusting(ca.Cert());
  auto h = handshake(server.get(), client.get(), "second.example.com");
  ASSERT_TRUE(h.ok);
  EXPECT_THAT(altNames(h.peer.get()), ElementsAre("DNS:second.example.com"));

  // Each argument is tested as null on its own; both calls must return an error.
  EXPECT_FALSE(InstallServingCert(nullptr, second));
  EXPECT_FALSE(InstallServingCert(server.get(), nullptr));
}

TEST(ServingCert, ReadersSeeWholePairsWhileExtrasChange) {
  CA ca = mustCA();
  auto sc = mustServing(ca, {"wendrel-centre"}, {"n0.example.com"});
  ASSERT_TRUE(sc);
  // Readers run until done is set. They count problems in an atomic, which is checked once after
  // they have all stopped.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        auto pair = sc->GetCertificate();
        if (!pair) {
          ++bad;
          continue;
        }
        // Cert and key always belong together, and the SANs are one of the
        // lists set below.
        if (X509_check_private_key((*pair)->cert(), (*pair)->key()) != 1) ++bad;
        auto names = altNames((*pair)->cert());
        // Every list set in this test has one extra name starting with "n", so a correct
        // certificate has exactly two entries, such as "DNS:wendrel-centre" and
        // "DNS:n3.example.com".
        if (names.size() != 2 || names[0] != "DNS:wendrel-centre" ||
            !names[1].starts_with("DNS:n"))
          ++bad;
        // This takes the lock separately from GetCertificate, so a SetExtra may fall between the
        // two. Only the size is checked, since the name may rightly differ from the one in the
        // pair.
        auto extra = sc->ExtraNames();
        if (extra.size() != 1) ++bad;
      }
    });
  // Each round takes the write lock while the four readers compete for it. The last one sets n5,
  // which is what the final check expects.
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(sc->SetExtra({"n" + std::to_string(i) + ".example.com"}));
  done = true;
  // The readers capture sc, done and bad by reference, so they must finish before the test reads
  // the count and leaves the scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(sc->ExtraNames(), ElementsAre("n5.example.com"));
}

}  // namespace
}  // namespace wendrel::ca
