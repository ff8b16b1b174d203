// The REST listener as the process entry starts it, on a real socket.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "centre/ca/inspect_test.h"
#include "centre/ca/serving.h"
#include "centre/rest/embedded/rest_ui_fixture.h"
#include "centre/rest/start.h"
#include "centre/store/memory_store.h"
#include "testing/log_capture.h"

namespace wendrel::rest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

using Lines = ::wendrel::testing::LogCapture;

// What one request over a fresh connection gave back.
struct Exchange {
  // Stays false when addr cannot be split, the connect fails or the TLS handshake fails, so tests
  // assert it before they look at the other fields.
  bool connected = false;
  std::string reply;                   // the raw reply, head and body
  std::vector<std::string> peerNames;  // SANs of the server certificate (TLS)
  std::string peerIssuer;
};

// Sends request to addr ("127.0.0.1:port"), over TLS when tls is set, and
// reads until the server closes.
Exchange roundTrip(const std::string& addr, const std::string& request, bool tls) {
  Exchange ex;
  auto hp = SplitHostPort(addr);
  if (!hp) return ex;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // IPv4 only: the host must be a dotted address, since no name is looked up.
  sa.sin_family = AF_INET;
  // std::stoi throws on an empty or non-numeric port, so addr must carry a real one, as
  // RestListener::Addr() does.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return ex;
  }
  // Both stay null on a plain connection; the code below tests ssl to choose between the TLS and
  // the socket calls.
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    // The handshake accepts any certificate, because the test CA is in no trust store. The names
    // and the issuer are collected below for the tests to judge.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, so every path closes
    // it itself.
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "centre.test");
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      return ex;
    }
    // This call returns a reference of its own, which is why X509_free follows.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer) {
      ex.peerNames = ca::testing::altNames(peer);
      char buf[256] = {};
      X509_NAME_oneline(X509_get_issuer_name(peer), buf, sizeof buf);
      ex.peerIssuer = buf;
      X509_free(peer);
    }
  }
  // Set only here, after the handshake, so that for TLS it means more than an open socket.
  ex.connected = true;
  if (ssl) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  } else {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  char buf[4096];
  // Ends on a close and on an error alike. The request must ask for "Connection: close", or the
  // read would wait until the server gives up on the idle connection.
  while (true) {
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) break;
    ex.reply.append(buf, static_cast<size_t>(n));
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  return ex;
}

const std::string kHealthRequest =
    "GET /healthz HTTP/1.1\r\nHost: centre.test\r\nConnection: close\r\n\r\n";
// The whole body with its newline. The store text is that of store::Memory, and the version is
// spelled out, so a change to either has to be made here too.
const std::string kHealthBody =
    "{\"status\":\"ok\",\"store\":\"in-memory (not persisted)\",\"version\":\"1.0.1\"}\n";

TEST(RestHttpServer, PlainListenerServesHealthAndLogsStartInOrder) {
  store::Memory st;
  Lines log;
  auto srv = NewServer(st, log.logger());
  srv->SetAuth(false);
  RestStartOptions opts;
  // Port 0 lets the system pick a free port. Only Addr() knows the real one; the logged address
  // and the derived URLs keep the 0 from the option.
  opts.restListen = "127.0.0.1:0";
  // Only the port is used: joined with the advertised name it gives "centre.test:9443" for the
  // agents.
  opts.listen = "127.0.0.1:9443";
  opts.advertise = "centre.test";
  opts.agentBinary = "/opt/wendrel/wendrel-agent.exe";
  opts.isoDir = "/srv/iso";
  opts.guacd = "127.0.0.1:4822";
  opts.consoleSecret = "console-admin";
  // Declared after st, log and srv and so destroyed before them: the listener's destructor joins
  // the threads that still use them.
  auto started = StartREST(opts, *srv);
  ASSERT_TRUE(started) << started.error().message();

  // ElementsAre allows no further lines, so a new log line at start has to be added here in its
  // place.
  EXPECT_THAT(log.messages(),
              ElementsAre("operator authentication disabled (-auth=false); the REST/UI surface is "
                          "open",
                          "push onboarding enabled", "iso library enabled",
                          "interactive console enabled", "centre REST listening"));
  EXPECT_THAT(log.find("push onboarding enabled"),
              HasSubstr("advertise=centre.test agentBinary=/opt/wendrel/wendrel-agent.exe"));
  EXPECT_THAT(log.find("iso library enabled"),
              HasSubstr("dir=/srv/iso baseURL=http://centre.test:0"));
  EXPECT_THAT(log.find("interactive console enabled"),
              HasSubstr("guacd=127.0.0.1:4822 credential=console-admin"));
  EXPECT_THAT(log.find("centre REST listening"), HasSubstr("addr=127.0.0.1:0 scheme=http"));
  ASSERT_TRUE(srv->onboard.has_value());
  // RestBaseURL drops the port only for http with 80 and https with 443, so the 0 is written out.
  EXPECT_EQ(srv->onboard->DownloadURL, "http://centre.test:0/agent/wendrel-agent.exe");
  EXPECT_EQ(srv->onboard->CentreGRPC, "centre.test:9443");
  EXPECT_EQ(srv->isoDir, "/srv/iso");
  EXPECT_EQ(srv->isoBaseURL, "http://centre.test:0");
  EXPECT_EQ(srv->guacdAddr, "127.0.0.1:4822");
  EXPECT_EQ(srv->consoleSecret, "console-admin");

  // Bound on return: no waiting for the serve task.
  auto ex = roundTrip((*started)->Addr(), kHealthRequest, false);
  ASSERT_TRUE(ex.connected);
  EXPECT_THAT(ex.reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ex.reply, HasSubstr("Content-Type: application/json\r\n"));
  // The blank line directly before the body shows that it is sent as is, with no chunk sizes
  // around it.
  EXPECT_THAT(ex.reply, ::testing::EndsWith("\r\n\r\n" + kHealthBody));
  EXPECT_THAT(log.find("msg=\"rest request\""),
              HasSubstr("method=GET path=/healthz status=200 duration="));
}

// The console is checked before the listener binds, and served once it is.
TEST(RestUIStart, ListenerServesTheTreeAndRefusesToStartWithoutIt) {
  {
    store::Memory st;
    Lines log;
    auto srv = NewServer(st, log.logger());
    // Static, so that the tree outlives the server that is told to use it.
    static const EmbeddedFiles kEmpty({});
    srv->SetWebTree(kEmpty);
    auto started = StartREST({.restListen = "127.0.0.1:0"}, *srv);
    ASSERT_FALSE(started);
    // The builder's error is returned unwrapped, and the same text is the message of the ERROR
    // line.
    EXPECT_EQ(started.error().message(), "frontend dist missing from embed: no files under dist/");
    EXPECT_THAT(log.find("frontend dist missing from embed"), HasSubstr("level=ERROR"));
    // That line is logged just before the address is bound, so its absence shows that the start
    // ended earlier.
    EXPECT_THAT(log.messages(), ::testing::Not(::testing::Contains("centre REST listening")));
  }
  {
    store::Memory st;
    Lines log;
    auto srv = NewServer(st, log.logger());
    // With sign-in on, the request below carries no session and still gets 200: the console page
    // has to load before anyone can sign in. It also starts the revalidation task, which the
    // listener's destructor cancels and joins.
    srv->SetAuth(true);
    srv->SetWebTree(embedded::rest_ui_fixture());
    auto started = StartREST({.restListen = "127.0.0.1:0"}, *srv);
    ASSERT_TRUE(started) << started.error().message();
    // A path of the console's own, not a file in the tree, so the reply is dist/index.html.
    auto ex = roundTrip((*started)->Addr(),
                        "GET /hosts/h1 HTTP/1.1\r\nHost: centre.test\r\nConnection: close\r\n\r\n",
                        false);
    ASSERT_TRUE(ex.connected);
    EXPECT_THAT(ex.reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(ex.reply, HasSubstr("Cache-Control: no-cache\r\n"));
    EXPECT_THAT(ex.reply, ::testing::EndsWith(
                              std::string(embedded::rest_ui_fixture().Find("dist/index.html")->bytes())));
  }
}

TEST(RestHttpServer, OptionalFeaturesStayQuietWhenOff) {
  store::Memory st;
  Lines log;
  auto srv = NewServer(st, log.logger());
  srv->SetAuth(true);
  RestStartOptions opts;
  opts.restListen = "127.0.0.1:0";
  opts.agentBinary = "/opt/agent.exe";  // no -advertise: no onboarding
  opts.isoDir = "/srv/iso";             // no -advertise: empty base URL
  auto started = StartREST(opts, *srv);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_THAT(log.messages(),
              ElementsAre("operator authentication enabled (first visit sets the admin password)",
                          "iso library enabled", "centre REST listening"));
  EXPECT_THAT(log.find("iso library enabled"), HasSubstr("baseURL=\"\""));
  // Onboarding needs both the agent binary and an advertised name, and only the first is set.
  EXPECT_FALSE(srv->onboard.has_value());
  EXPECT_EQ(srv->isoBaseURL, "");
  EXPECT_EQ(srv->guacdAddr, "");
}

TEST(RestHttpServer, TLSPresentsTheServingCertificate) {
  store::Memory st;
  ASSERT_TRUE(st.PutSetting(Context::Background(), "ca.restCertNames", "extra.test, 10.9.8.7"));
  auto generated = ca::Generate();
  ASSERT_TRUE(generated) << generated.error().message();
  Lines log;
  auto srv = NewServer(st, log.logger());
  // StartREST with restTLS refuses to start unless the server has a CA.
  srv->SetCA(generated->ca, false);
  srv->SetRestTLS(true);
  RestStartOptions opts;
  opts.restListen = "127.0.0.1:0";
  opts.advertise = "centre.test";
  opts.restTLS = true;
  auto started = StartREST(opts, *srv);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(srv->servingCert);
  // The closing bracket is left out on purpose: this machine's host name, when it can be read,
  // comes after the fixed names.
  EXPECT_THAT(log.find("console certificate issued"),
              HasSubstr("names=\"[centre.test wendrel-centre localhost 127.0.0.1"));
  EXPECT_THAT(log.find("centre REST listening"), HasSubstr("scheme=https"));

  auto ex = roundTrip((*started)->Addr(), kHealthRequest, true);
  ASSERT_TRUE(ex.connected) << "TLS handshake failed";
  // A superset, because the machine's host name may add an entry that the test cannot know.
  EXPECT_THAT(ex.peerNames, IsSupersetOf({"DNS:centre.test", "DNS:wendrel-centre", "DNS:localhost",
                                          "IP:127.0.0.1", "DNS:extra.test", "IP:10.9.8.7"}));
  EXPECT_THAT(ex.peerIssuer, HasSubstr("CN=Wendrel Root CA"));
  EXPECT_THAT(ex.reply, ::testing::EndsWith("\r\n\r\n" + kHealthBody));

  // New names reach the next handshake without a restart.
  ASSERT_TRUE(srv->servingCert->SetExtra({"renamed.test"}));
  // A new connection means a new handshake, which reads the holder's current certificate; the
  // listener is the same one as before.
  auto again = roundTrip((*started)->Addr(), kHealthRequest, true);
  ASSERT_TRUE(again.connected);
  EXPECT_THAT(again.peerNames, Contains("DNS:renamed.test"));
  // SetExtra replaces the extra names and does not add to them, so the ones from the setting are
  // gone.
  EXPECT_THAT(again.peerNames, ::testing::Not(Contains("DNS:extra.test")));
}

TEST(RestHttpServer, StartFailuresAreLoggedAndReturned) {
  store::Memory st;

  // -rest-tls without a CA: the certificate cannot be issued.
  {
    Lines log;
    auto srv = NewServer(st, log.logger());
    RestStartOptions opts;
    opts.restListen = "127.0.0.1:0";
    opts.restTLS = true;
    auto started = StartREST(opts, *srv);
    EXPECT_FALSE(started);
    EXPECT_THAT(log.find("level=ERROR msg=\"issue REST server cert failed\""), HasSubstr("err="));
    // The certificate is issued before the bind, so a failure there leaves no listener behind.
    EXPECT_THAT(log.messages(), ::testing::Not(Contains("centre REST listening")));
  }

  // The address is taken.
  Lines firstLog;
  // Has a log of its own, so the lines checked below come only from the second server.
  auto first = NewServer(st, firstLog.logger());
  RestStartOptions opts;
  opts.restListen = "127.0.0.1:0";
  // Stays alive to the end of the test, which keeps the port taken.
  auto running = StartREST(opts, *first);
  ASSERT_TRUE(running) << running.error().message();

  Lines log;
  auto srv = NewServer(st, log.logger());
  opts.restListen = (*running)->Addr();
  auto started = StartREST(opts, *srv);
  EXPECT_FALSE(started);
  auto msgs = log.messages();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // value.
  ASSERT_GE(msgs.size(), 2u);
  // Logged before the bind is tried, so it appears even though the listener never came up; the
  // ERROR line after it tells the outcome.
  EXPECT_EQ(msgs[msgs.size() - 2], "centre REST listening");
  EXPECT_EQ(msgs.back(), "rest serve failed");
  EXPECT_THAT(log.find("rest serve failed"), HasSubstr("level=ERROR"));
  EXPECT_THAT(log.find("rest serve failed"), HasSubstr("listen tcp " + opts.restListen));
}

}  // namespace
}  // namespace wendrel::rest
