// The client against a vCenter on loopback: the shared instances scripts/test
// starts (WENDREL_TEST_VCSIM, WENDREL_TEST_VCSIM_ESX), which tests only read
// but for one snapshot, and private in-process ones for what changes state
// or needs a special server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/vmware/peek.h"
#include "centre/vmware/soap.h"
#include "centre/vmware/transport.h"
#include "centre/vmware/vmware.h"
#include "testing/process.h"
#include "testing/servers.h"
#include "testing/vcsim/tls_listener.h"
#include "testing/vcsim/vcenter.h"

namespace wendrel::vmware {
namespace {

namespace vcsim = wendrel::testing::vcsim;
using types::MigrationSourceSpec;
using types::MigrationSourceStatus;
using types::VMwareVM;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives Connect and the session it returns against simulated vCenters and compares the results
// with literal expectations, or with a second reading taken by the openssl command line and by the
// small client Raw. Tests go through connectTo, check status and error, and use conn only once it
// is known to be set. The live tests rely on the shared instance's fixed inventory and so leave it
// as they found it, apart from one snapshot; tests that need paging, odd namespaces or slow tasks
// start their own server through startPeer. Trust is switched through the process environment,
// which later connects in the same process also see.
constexpr const char* kUser = "wendrel@vsphere.local";
constexpr const char* kPassword = "vcsim-Pass1";

// The tests compare status.message with these hints as a whole, so any change of wording in the
// client has to be made here too.
constexpr const char* kCredentialHint =
    "the credential was rejected. For vCenter this is usually an SSO account such as "
    "administrator@vsphere.local; a local ESXi account will not authenticate against vCenter, and "
    "the reverse is also true.";
constexpr const char* kUntrustedHint =
    "the certificate is not trusted by this centre. Most vCenters still present their self-signed "
    "installation certificate \u2014 check the subject and fingerprint shown, and tick \u201cskip "
    "verification\u201d only if they are what you expect.";

// A file removed when the test ends.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // The process id keeps parallel test processes apart and the counter keeps files within one
    // process apart: process 4711 makes wendrel-vsphere-4711-0.pem, then
    // wendrel-vsphere-4711-1.pem.
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("wendrel-vsphere-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".pem");
    // The stream is a temporary, so it is flushed and closed at the end of this statement; openssl
    // can then read the complete file as soon as the constructor returns.
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// SSL_CERT_FILE for the life of the object.
class TrustFile {
 public:
  // file_ is a member and therefore written before the body runs, so the variable names a file
  // that already exists. The setting is process-wide and must be in place before the Connect that
  // is meant to trust the certificate.
  explicit TrustFile(const std::string& pem) : file_(pem) { setenv("SSL_CERT_FILE", file_.path().c_str(), 1); }
  // The body runs before file_ is destroyed, so the variable is gone before the file it names.
  ~TrustFile() { unsetenv("SSL_CERT_FILE"); }

 private:
  TempFile file_;
};

// The certificate the server at addr shows, fetched by openssl's own client.
std::string fetchPEM(const std::string& addr) {
  // The address is handed over as $1 (the "sh" before it fills $0), so the shell does not parse it
  // as script text. Empty standard input makes s_client end after the handshake instead of waiting
  // for something to send.
  auto r = wendrel::testing::RunProcess(
      {"/bin/sh", "-c", "openssl s_client -connect \"$1\" </dev/null 2>/dev/null", "sh", addr});
  auto b = r.out.find("-----BEGIN CERTIFICATE-----");
  auto e = r.out.find("-----END CERTIFICATE-----");
  // Without both markers the result is empty; callers notice through a non-empty or a length check
  // before they rely on it.
  if (b == std::string::npos || e == std::string::npos) return "";
  // The end marker is 25 characters long, so the cut runs from the first dash of BEGIN to the last
  // dash of END. The newline is put back to close the PEM block.
  return r.out.substr(b, e + 25 - b) + "\n";
}

// openssl's SHA-256 fingerprint of a PEM certificate, the text after "=".
std::string opensslFingerprint(const std::string& pem) {
  TempFile f(pem);
  // SHA-256 gives 32 bytes, printed as two hex digits each with colons between them: 64 + 31 = 95
  // characters, which is the length the tests check for. Output without "=" yields an empty string
  // and fails that check.
  auto r = wendrel::testing::RunProcess({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", f.path()});
  auto eq = r.out.find('=');
  if (eq == std::string::npos) return "";
  return std::string(TrimSpace(r.out.substr(eq + 1)));
}

// The defaults describe the common case here: verification off, because the simulators'
// certificates are not in the trust store, the right password, nothing pinned and the normal
// limits. Each test overrides just what it is about.
Connection connectTo(const std::string& addr, bool insecure = true, const std::string& password = kPassword,
                     const MigrationSourceStatus& pinned = {}, const Limits& limits = {}) {
  MigrationSourceSpec spec;
  spec.address = addr;
  spec.insecureTLS = insecure;
  return Connect(Context(), kUser, password, spec, pinned, limits);
}

// The pointer leads into the caller's vector, so it is good only while that vector lives
// unchanged. With duplicate names the first wins; null means not found, and tests use that to show
// that a template is left out.
const VMwareVM* byName(const std::vector<VMwareVM>& vms, std::string_view name) {
  for (const auto& vm : vms)
    if (vm.name == name) return &vm;
  return nullptr;
}

// Keeps the order of the list, so a comparison with it also checks the server's order.
std::vector<std::string> names(const std::vector<VMwareVM>& vms) {
  std::vector<std::string> out;
  for (const auto& vm : vms) out.push_back(vm.name);
  return out;
}

// A plain second client that reads behind the client's back what the tests
// check: references by name and snapshot names.
class Raw {
 public:
  // The service content has to come first: it can be read without a login, and its answer holds
  // the references that Login and the later reads address. If it fails, call has already recorded
  // a test failure and the references stay empty.
  explicit Raw(const std::string& addr) : t_("https://" + addr + "/sdk", TlsCheck{false, ""}) {
    auto sc = call("<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance"
                   "</_this></RetrieveServiceContent>");
    if (!sc) return;
    xmlNode* rv = soap::ReturnVal(*sc);
    pc_ = soap::ReadRef(xml::Child(rv, "propertyCollector"));
    sm_ = soap::ReadRef(xml::Child(rv, "sessionManager"));
    vm_ = soap::ReadRef(xml::Child(rv, "viewManager"));
    root_ = soap::ReadRef(xml::Child(rv, "rootFolder"));
    // Login acts on the session of t_, which is why the reads and the logout go through the same
    // transport. A refused login shows up as a test failure recorded by call.
    call("<Login xmlns=\"urn:vim25\">" + soap::Ref("_this", sm_) + soap::Elem("userName", kUser) +
         soap::Elem("password", kPassword) + "</Login>");
  }
  // Lets a Raw be used as a temporary: Raw(addr).refOf(name) logs in, reads and logs out within
  // one statement, leaving no extra session on the server.
  ~Raw() { call("<Logout xmlns=\"urn:vim25\">" + soap::Ref("_this", sm_) + "</Logout>"); }

  // Builds a recursive view of the VMs under the root folder, reads each one's name through it and
  // returns the reference whose name matches, or an empty string. Templates are in the view as
  // well, which is how a test gets hold of a template's reference.
  std::string refOf(const std::string& name) {
    auto view = call("<CreateContainerView xmlns=\"urn:vim25\">" + soap::Ref("_this", vm_) +
                     soap::Ref("container", root_) + "<type>VirtualMachine</type><recursive>true</recursive>"
                     "</CreateContainerView>");
    if (!view) return "";
    soap::MoRef v = soap::ReadRef(soap::ReturnVal(*view));
    // The read starts at the view object, which skip keeps out of the answer, and the traversal
    // follows its "view" property to the VMs. A single answer is read without following a paging
    // token, so use this with servers that answer in one piece.
    auto a = call("<RetrievePropertiesEx xmlns=\"urn:vim25\">" + soap::Ref("_this", pc_) +
                  "<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet><objectSet>" +
                  soap::Ref("obj", v) + "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><name>v</name>"
                  "<type>ContainerView</type><path>view</path></selectSet></objectSet></specSet><options/>"
                  "</RetrievePropertiesEx>");
    // The answer is already held in a, so the view can go before the answer is parsed, and it goes
    // even when the read failed.
    call("<DestroyView xmlns=\"urn:vim25\">" + soap::Ref("_this", v) + "</DestroyView>");
    std::string ref;
    if (a)
      xml::ForEach(soap::ReturnVal(*a), "objects", [&](const xmlNode* o) {
        // Only the name was asked for, so the object's propSet is the name. An object with obj
        // "vm-63" and val "DC0_H0_VM0" gives "vm-63" for that name; if two VMs share a name, the
        // later one wins.
        if (xml::ChildText(xml::Child(o, "propSet"), "val") == name) ref = xml::ChildText(o, "obj");
      });
    return ref;
  }

  // Lists the snapshot names of one VM at every depth, parents before their children. A VM without
  // snapshots has no such property in the answer, so the list comes back empty.
  std::vector<std::string> snapshotNames(const std::string& vmRef) {
    auto a = call("<RetrievePropertiesEx xmlns=\"urn:vim25\">" + soap::Ref("_this", pc_) +
                  "<specSet><propSet><type>VirtualMachine</type><pathSet>snapshot.rootSnapshotList</pathSet>"
                  "</propSet><objectSet>" + soap::Ref("obj", {"VirtualMachine", vmRef}) +
                  "</objectSet></specSet><options/></RetrievePropertiesEx>");
    std::vector<std::string> out;
    if (!a) return out;
    // The lambda is held in a std::function so that it can call itself. It gathers each "name"
    // element on the way down: a root wendrel-migration-m1 with a child rm-me gives those two
    // names in that order.
    std::function<void(const xmlNode*)> walk = [&](const xmlNode* n) {
      for (const xmlNode* c = xml::FirstElement(n); c; c = xml::Next(c, "")) {
        if (xml::LocalName(c) == "name") out.push_back(xml::Text(c));
        walk(c);
      }
    };
    xml::ForEach(soap::ReturnVal(*a), "objects", [&](const xmlNode* o) {
      xml::ForEach(o, "propSet", [&](const xmlNode* ps) { walk(xml::Child(ps, "val")); });
    });
    return out;
  }

 private:
  // Posts one operation in an envelope and parses the answer. A transport error and an error from
  // ReadAnswer are both recorded with ADD_FAILURE, which marks the test failed but lets it run on;
  // ASSERT macros cannot be used in a function that returns a value. Callers that need the answer
  // must therefore check for nullopt.
  std::optional<soap::Answer> call(const std::string& op) {
    auto r = t_.Post(Context(), kNoDeadline, soap::Envelope(op));
    if (!r) {
      ADD_FAILURE() << r.error().text;
      return std::nullopt;
    }
    auto a = soap::ReadAnswer(r->status, r->body);
    if (!a) {
      ADD_FAILURE() << a.error().text;
      return std::nullopt;
    }
    return std::move(*a);
  }

  Transport t_;
  soap::MoRef pc_, sm_, vm_, root_;
};

// The shared instance a variable names, or a skip (a failure under CI).
#define REQUIRE_VCSIM(var, name)                                                   \
  auto var##_opt = ::wendrel::testing::ServerURL(name);                            \
  if (!var##_opt) {                                                                \
    if (::wendrel::testing::InCI()) FAIL() << name << " is not set under CI";       \
    GTEST_SKIP() << name << " is not set";                                         \
  }                                                                                \
  const std::string var = *var##_opt

// --- connecting to the shared instances ----------------------------------------

TEST(VSphereConnectLive, ProductAndVersion) {
  struct Case {
    const char* variable;
    std::string product, version;
  };
  const Case cases[] = {
      {"WENDREL_TEST_VCSIM", "VMware vCenter Server (vCenter)", "6.5.0 build 5973321"},
      {"WENDREL_TEST_VCSIM_ESX", "VMware ESXi (single ESXi host)", "6.5.0 build 5969303"},
  };
  for (const auto& c : cases) {
    // The macro returns from the whole test when the variable is unset, so a missing first
    // variable also leaves the second case unrun.
    REQUIRE_VCSIM(addr, c.variable);
    SCOPED_TRACE(c.variable);
    Time before = Time::Now();
    auto r = connectTo(addr);
    // The message is evaluated only when the assertion fails, and then error is set, because a
    // Connection holds either conn or error.
    ASSERT_TRUE(r.conn) << r.error->message();
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.status.reachable);
    EXPECT_TRUE(r.status.reachableKnown);
    EXPECT_EQ(r.status.message, "");
    EXPECT_EQ(r.status.product, c.product);
    EXPECT_EQ(r.status.version, c.version);
    // The second of slack admits a timestamp cut to whole seconds: a connect begun at 10:00:00.7
    // may be stamped 10:00:00, which lies before the start.
    EXPECT_FALSE(r.status.checkedAt.Before(before.Add(-std::chrono::seconds(1))));
    EXPECT_EQ(r.status.checkedAt.OffsetSeconds(), 0);
    r.conn->Close(Context());
  }
}

TEST(VSphereConnectLive, CertificateAsOpenSSLSeesIt) {
  REQUIRE_VCSIM(addr, "WENDREL_TEST_VCSIM");
  std::string want = opensslFingerprint(fetchPEM(addr));
  // Stops here if openssl could not read the certificate, so that the comparison below is made
  // with a real fingerprint.
  ASSERT_EQ(want.size(), 95u) << want;
  auto r = connectTo(addr);
  ASSERT_TRUE(r.conn);
  EXPECT_EQ(r.status.certFingerprint, want);
  EXPECT_EQ(r.status.certSubject, "O=Acme Co");
  r.conn->Close(Context());
}

// The certificate is seen before the login is refused, so the status still carries subject and
// fingerprint, while the product stays empty.
TEST(VSphereConnectLive, BadPasswordKeepsTheCertificate) {
  REQUIRE_VCSIM(addr, "WENDREL_TEST_VCSIM");
  auto r = connectTo(addr, true, "not-the-password");
  EXPECT_FALSE(r.conn);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message(), StartsWith("vmware: connect " + addr + ": "));
  EXPECT_EQ(r.status.message, kCredentialHint);
  EXPECT_FALSE(r.status.reachable);
  EXPECT_TRUE(r.status.reachableKnown);
  EXPECT_FALSE(r.status.checkedAt.IsZero());
  EXPECT_EQ(r.status.certSubject, "O=Acme Co");
  EXPECT_EQ(r.status.certFingerprint, opensslFingerprint(fetchPEM(addr)));
  EXPECT_EQ(r.status.product, "");
  // The password is nowhere in what the caller might store or log.
  EXPECT_THAT(r.error->message(), ::testing::Not(HasSubstr("not-the-password")));
}

TEST(VSphereConnectLive, VerificationNeedsTrust) {
  REQUIRE_VCSIM(addr, "WENDREL_TEST_VCSIM");
  // This has to run before TrustFile exists: the same call fails here and succeeds below, so the
  // trust file is the only thing that can account for the difference.
  auto untrusted = connectTo(addr, false);
  EXPECT_FALSE(untrusted.conn);
  ASSERT_TRUE(untrusted.error);
  EXPECT_THAT(untrusted.error->message(), StartsWith("vmware: connect " + addr + ": "));
  EXPECT_EQ(untrusted.status.message, kUntrustedHint);
  EXPECT_EQ(untrusted.status.certSubject, "O=Acme Co");

  std::string pem = fetchPEM(addr);
  ASSERT_FALSE(pem.empty());
  // Stays in force to the end of the test, so the connects below also run with the certificate
  // trusted.
  TrustFile trust(pem);
  auto trusted = connectTo(addr, false);
  ASSERT_TRUE(trusted.conn) << trusted.status.message;
  EXPECT_TRUE(trusted.status.reachable);
  trusted.conn->Close(Context());

  // Trusted, but under a name the certificate does not carry.
  std::string port = addr.substr(addr.rfind(':') + 1);
  // The port is the same and the certificate is trusted by now, so only the host name is left to
  // cause the refusal.
  auto wrongName = connectTo("localhost:" + port, false);
  EXPECT_FALSE(wrongName.conn);
  EXPECT_EQ(wrongName.status.message, kUntrustedHint);

  // With verification on, the pin has no say.
  MigrationSourceStatus pinned;
  // This has a fingerprint's length but no colons, so it cannot equal any real one; the connect
  // succeeds only if the pin is left out of the decision.
  pinned.certFingerprint = std::string(95, 'A');
  auto pinIgnored = connectTo(addr, false, kPassword, pinned);
  ASSERT_TRUE(pinIgnored.conn) << pinIgnored.status.message;
  pinIgnored.conn->Close(Context());
}

// The fingerprint put into the text is the one the server showed, not the pinned one; the pinned
// one appears in the error message instead.
std::string refusalMessage(const std::string& seen) {
  return "the server at this address presented a different certificate (SHA-256 " + seen +
         ") from the one pinned when this source was last reached. Nothing was sent to it. If the "
         "certificate was renewed, check the new fingerprint, then remove the source and register it "
         "again: its next test pins what it sees.";
}

TEST(VSphereConnectLive, PinnedCertificate) {
  REQUIRE_VCSIM(addr, "WENDREL_TEST_VCSIM");
  std::string fp = opensslFingerprint(fetchPEM(addr));
  ASSERT_EQ(fp.size(), 95u);
  // Changes only the first byte, so the pin stays well formed: 3A:… becomes 00:…. Should the real
  // fingerprint begin with 00, the next line takes 11, so the two differ in every case.
  std::string other = "00" + fp.substr(2);
  if (other == fp) other = "11" + fp.substr(2);
  struct Case {
    const char* label;
    std::string pin;
    bool connects;
  };
  const Case cases[] = {
      {"no pin", "", true},
      {"the right pin in lower case", ToLower(fp), true},
      {"another pin", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MigrationSourceStatus pinned;
    pinned.certFingerprint = c.pin;
    // Subject and product are markers that no server sends. After a successful connect the subject
    // must be the server's; after a refusal the pinned subject must still be there, while the
    // product must not be copied over.
    pinned.certSubject = "O=Pinned Then";
    pinned.product = "read nowhere";
    auto r = connectTo(addr, true, kPassword, pinned);
    if (c.connects) {
      ASSERT_TRUE(r.conn) << r.status.message;
      EXPECT_EQ(r.status.certFingerprint, fp);
      EXPECT_EQ(r.status.certSubject, "O=Acme Co");
      r.conn->Close(Context());
      continue;
    }
    EXPECT_FALSE(r.conn);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(),
              "vmware: connect " + addr + ": certificate " + fp + " does not match the pinned " + other);
    EXPECT_EQ(r.status.message, refusalMessage(fp));
    EXPECT_TRUE(r.status.reachableKnown);
    EXPECT_FALSE(r.status.reachable);
    EXPECT_FALSE(r.status.checkedAt.IsZero());
    // Storing this status keeps the pin.
    EXPECT_EQ(r.status.certFingerprint, other);
    EXPECT_EQ(r.status.certSubject, "O=Pinned Then");
    EXPECT_EQ(r.status.product, "");
  }
}

// --- connecting where nothing good answers --------------------------------------

TEST(VSphereConnect, BlankAndUnparsableAddresses) {
  MigrationSourceSpec spec;
  // Blanks alone count as no address and get their own error instead of the parser's. The status
  // is still filled in, with the time of the check.
  spec.address = "   ";
  auto blank = Connect(Context(), kUser, kPassword, spec, {});
  EXPECT_FALSE(blank.conn);
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->message(), "vmware: no address");
  EXPECT_EQ(blank.status.message, "no address");
  EXPECT_TRUE(blank.status.reachableKnown);
  EXPECT_FALSE(blank.status.reachable);
  EXPECT_FALSE(blank.status.checkedAt.IsZero());

  spec.address = "https://bad host/";
  auto bad = Connect(Context(), kUser, kPassword, spec, {});
  EXPECT_FALSE(bad.conn);
  ASSERT_TRUE(bad.error);
  EXPECT_THAT(bad.error->message(), ::testing::Not(StartsWith("vmware:")));
  EXPECT_EQ(bad.status.message, "the address could not be parsed: " + bad.error->message());
}

TEST(VSphereConnect, ClosedPortHintsPort443) {
  int port = wendrel::testing::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = connectTo(addr);
  EXPECT_FALSE(r.conn);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message(), StartsWith("vmware: connect " + addr + ": "));
  // The hint speaks of port 443 although the address carries another port; the port actually tried
  // is found in the error, through addr.
  EXPECT_EQ(r.status.message,
            "nothing answered on port 443. The address resolves, so this is a firewall or the wrong host.");
  // The connection was refused before any TLS handshake, so there is no certificate to report.
  EXPECT_EQ(r.status.certFingerprint, "");
  EXPECT_EQ(r.status.certSubject, "");
}

// A socket that takes connections into its backlog and never answers.
class SilentListener {
 public:
  // Nothing ever calls accept: the kernel completes the TCP handshake for connections waiting in
  // the backlog. The client's connect therefore succeeds and its TLS hello goes unanswered, which
  // leads to a timeout and not a refusal.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 8);
    // The address was bound with port 0, which lets the kernel choose a free one; this reads back
    // which it chose.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(VSphereConnect, SilentServerTimesOut) {
  SilentListener silent;
  Limits limits;
  limits.peek = std::chrono::milliseconds(200);
  limits.login = std::chrono::milliseconds(300);
  std::string addr = "127.0.0.1:" + std::to_string(silent.port());
  auto r = connectTo(addr, true, kPassword, {}, limits);
  EXPECT_FALSE(r.conn);
  ASSERT_TRUE(r.error);
  // The message names 300 ms, the login limit, and not the 200 ms of the peek: running out of time
  // in the peek does not decide the outcome.
  EXPECT_EQ(r.status.message,
            "the connection timed out after 300ms. The centre has no route to it, or a firewall is "
            "dropping rather than refusing.");

  // The caller's own context bounds it too.
  auto [ctx, cancel] = Context().WithCancel();
  // The context is cancelled before Connect starts and the limits are back at their defaults, so
  // the expected text can come only from the context and not from a timeout.
  cancel.Cancel();
  MigrationSourceSpec spec;
  spec.address = addr;
  auto cancelled = Connect(ctx, kUser, kPassword, spec, {});
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->message(), "vmware: connect " + addr + ": context canceled");
}

// The peek sees the pinned certificate; the login's own connection is shown
// another one and must not carry a byte of the request.
TEST(VSpherePin, SecondHandshakeIsCheckedToo) {
  auto pinnedCert = vcsim::MakeCertificate("Pinned Co");
  auto otherCert = vcsim::MakeCertificate("Interceptor Ltd");
  ASSERT_TRUE(pinnedCert && otherCert);
  // The listener's handler uses both mu and received, so they are declared before the listener and
  // outlive it.
  std::mutex mu;
  std::map<int, size_t> received;  // connection index -> bytes of request read
  auto listener = vcsim::TlsListener::Start(
      "127.0.0.1:0",
      [&](int index) -> const vcsim::Certificate& { return index == 0 ? *pinnedCert : *otherCert; },
      [&](SSL* ssl, int index) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          std::lock_guard lock(mu);
          received[index] += static_cast<size_t>(n);
        }
      });
  ASSERT_TRUE(listener) << listener.error().message();
  std::string addr = "127.0.0.1:" + std::to_string((*listener)->port());
  std::string pin = opensslFingerprint(pinnedCert->pem);
  std::string seen = opensslFingerprint(otherCert->pem);
  ASSERT_EQ(pin.size(), 95u);

  MigrationSourceStatus pinned;
  pinned.certFingerprint = pin;
  pinned.certSubject = "O=Pinned Co";
  Limits limits;
  limits.login = std::chrono::seconds(2);
  auto r = connectTo(addr, true, kPassword, pinned, limits);
  (*listener)->Stop();
  EXPECT_FALSE(r.conn);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "vmware: connect " + addr + ": certificate " + seen + " does not match the pinned " + pin);
  EXPECT_EQ(r.status.message, refusalMessage(seen));
  EXPECT_EQ(r.status.certFingerprint, pin);
  EXPECT_EQ(r.status.certSubject, "O=Pinned Co");
  // Without this check the byte count below would also pass if the login had never opened a
  // connection of its own.
  EXPECT_GE((*listener)->accepted(), 2) << "the login never tried its own connection";
  std::lock_guard lock(mu);
  // An entry is made only when bytes were read, so the expected map is empty and any entry is a
  // failure that names its connection.
  for (const auto& [index, bytes] : received)
    EXPECT_EQ(bytes, 0u) << "connection " << index << " received part of a request";
}

// --- reading the shared inventory --------------------------------------------------

TEST(VSphereInventoryLive, ExpectedReads) {
  REQUIRE_VCSIM(addr, "WENDREL_TEST_VCSIM");
  auto r = connectTo(addr);
  ASSERT_TRUE(r.conn) << r.status.message;
  auto vms = r.conn->ListVMs(Context());
  ASSERT_TRUE(vms) << vms.error().message();
  EXPECT_FALSE(byName(*vms, "DC0_C0_RP0_VM1")) << "the template is listed";

  const VMwareVM* wide = byName(*vms, "DC0_H0_VM0");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->host, "DC0_H0");
  EXPECT_EQ(wide->powerState, "poweredOn");
  EXPECT_TRUE(wide->cbtEnabled);
  ASSERT_EQ(wide->disks.size(), 4u);
  EXPECT_TRUE(wide->disks[0].thin);
  EXPECT_EQ(wide->disks[0].sizeBytes, 1024 * 1024);
  EXPECT_TRUE(wide->disks[1].sharing && wide->disks[2].sharing);
  EXPECT_TRUE(wide->disks[3].rdm);
  // 1 MiB for the first disk plus 3 GiB makes 3,222,274,048 bytes. The LL keeps the product in 64
  // bits, since 3 GiB does not fit a 32-bit int.
  EXPECT_EQ(wide->provisionedBytes, 1024 * 1024 + 3LL * 1024 * 1024 * 1024);
  ASSERT_EQ(wide->nics.size(), 3u);
  EXPECT_EQ(wide->nics[0].type + " " + wide->nics[0].network, "e1000 DC0_DVPG0");
  EXPECT_EQ(wide->nics[1].type + " " + wide->nics[1].network, "vmxnet3 VM Network");
  EXPECT_EQ(wide->nics[2].type + " " + wide->nics[2].network, "e1000e VM Network");
  std::vector<std::string> blockers;
  for (const auto& b : wide->blockers) blockers.push_back(b.kind + ": " + b.summary);
  // Labels count from 1 and the vector from 0: "Hard disk 4" is disks[3], and the two sharing
  // disks, disks[1] and disks[2], are joined into one blocker.
  EXPECT_EQ(blockers, (std::vector<std::string>{"rdm: Hard disk 4 is a raw device mapping",
                                                "sharedDisk: Hard disk 2 and Hard disk 3 are shared disks"}));

  const VMwareVM* tree = byName(*vms, "DC0_H0_VM1");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->snapshots, 4);
  ASSERT_EQ(tree->blockers.size(), 2u);
  EXPECT_EQ(tree->blockers[0].summary, "has 4 snapshots");
  EXPECT_EQ(tree->blockers[1].kind, "cbt");
  EXPECT_TRUE(tree->blockers[1].warm);

  const VMwareVM* efi = byName(*vms, "DC0_C0_RP0_VM0");
  ASSERT_TRUE(efi);
  EXPECT_EQ(efi->firmware, "efi");
  EXPECT_EQ(efi->cpuCount, 2);
  EXPECT_EQ(efi->memoryMb, 2048);
  EXPECT_EQ(efi->guestId, "ubuntu64Guest");
  EXPECT_EQ(efi->guestOs, "Ubuntu Linux (64-bit)");

  // One VM read alone is the same record.
  auto one = r.conn->GetVM(Context(), wide->moRef);
  ASSERT_TRUE(one) << one.error().message();
  // Comparing the encoded text covers every encoded field at once and shows a readable difference
  // when one deviates.
  EXPECT_EQ(json::Encode(*one), json::Encode(*wide));

  // Raw proves that the template exists and has a reference, so the error below comes from its
  // being a template and not from a wrong reference.
  std::string tmpl = Raw(addr).refOf("DC0_C0_RP0_VM1");
  ASSERT_FALSE(tmpl.empty());
  auto gone = r.conn->GetVM(Context(), tmpl);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "vmware: " + tmpl + " is no longer a VM this credential can see. It has been removed from "
            "inventory, or moved somewhere this account cannot reach");
  r.conn->Close(Context());
}

TEST(VSphereSnapshotLive, RemoveTwiceThenGone) {
  REQUIRE_VCSIM(addr, "WENDREL_TEST_VCSIM");
  auto r = connectTo(addr);
  ASSERT_TRUE(r.conn) << r.status.message;
  std::string ref = Raw(addr).refOf("DC0_C0_RP0_VM0");
  ASSERT_FALSE(ref.empty());
  // Whether rm-me was there beforehand is not checked, because an absent snapshot also counts as
  // success. That lets the test run again on a shared instance from which an earlier run has
  // already removed it.
  auto first = r.conn->RemoveSnapshot(Context(), ref, "rm-me");
  EXPECT_TRUE(first) << first.error().message();
  auto second = r.conn->RemoveSnapshot(Context(), ref, "rm-me");
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_THAT(Raw(addr).snapshotNames(ref), ::testing::Not(::testing::Contains("rm-me")));
  r.conn->Close(Context());
}

// --- private instances ------------------------------------------------------------------

std::unique_ptr<vcsim::Server> startPeer(vcsim::Options o = {}) {
  auto s = vcsim::Server::Start(o);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(VSphereXmlSession, PagedAnswersReadWholeAndNothingLeftBehind) {
  vcsim::Options o;
  // With one object per page, a client that stopped after the first answer would return at most
  // one VM.
  o.pageSize = 1;
  auto peer = startPeer(o);
  ASSERT_TRUE(peer);
  auto r = connectTo(peer->address());
  ASSERT_TRUE(r.conn) << r.status.message;
  auto vms = r.conn->ListVMs(Context());
  ASSERT_TRUE(vms) << vms.error().message();
  EXPECT_EQ(names(*vms), (std::vector<std::string>{"DC0_H0_VM0", "DC0_H0_VM1", "DC0_C0_RP0_VM0"}));
  // The name maps were paged as well.
  EXPECT_EQ(vms->at(0).host, "DC0_H0");
  EXPECT_EQ(vms->at(2).host, "DC0_C0_H0");
  ASSERT_FALSE(vms->at(0).nics.empty());
  EXPECT_EQ(vms->at(0).nics[0].network, "DC0_DVPG0");
  // Checked after a successful list and again after a failed GetVM, so that neither path leaves a
  // view open on the server.
  EXPECT_EQ(peer->openViews(), 0);

  auto missing = r.conn->GetVM(Context(), "vm-999");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("vmware: read vm-999: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("has already been deleted"));
  EXPECT_EQ(peer->openViews(), 0);

  EXPECT_EQ(peer->openSessions(), 1);
  r.conn->Close(Context());
  EXPECT_EQ(peer->openSessions(), 0);
  r.conn->Close(Context());  // a second close does nothing
}

TEST(VSphereXmlSession, LongInstancePrefixReadsTheSame) {
  vcsim::Options o;
  // Devices are told apart by their XML type attribute. A reader tied to the usual xsi prefix, and
  // not to its namespace, would find no disks or NICs here.
  o.typePrefix = "XMLSchema-instance";
  auto peer = startPeer(o);
  ASSERT_TRUE(peer);
  auto r = connectTo(peer->address());
  ASSERT_TRUE(r.conn) << r.status.message;
  auto vms = r.conn->ListVMs(Context());
  ASSERT_TRUE(vms);
  const VMwareVM* wide = byName(*vms, "DC0_H0_VM0");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->disks.size(), 4u);
  EXPECT_EQ(wide->nics.size(), 3u);
  EXPECT_EQ(wide->blockers.size(), 2u);
}

TEST(VSphereXmlSession, SessionEndsWithTheConnection) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  {
    // The block ends the Connection without a Close, so its destructor has to log out before the
    // count below is taken.
    auto r = connectTo(peer->address());
    ASSERT_TRUE(r.conn);
    EXPECT_EQ(peer->openSessions(), 1);
  }
  EXPECT_EQ(peer->openSessions(), 0) << "a connection dropped unclosed kept its session";
}

TEST(VSphereXmlSnapshot, RemovalWaitsForTheTask) {
  vcsim::Options o;
  o.taskPolls = 2;
  auto peer = startPeer(o);
  ASSERT_TRUE(peer);
  auto r = connectTo(peer->address());
  ASSERT_TRUE(r.conn);
  std::string ref = Raw(peer->address()).refOf("DC0_C0_RP0_VM0");
  // The two are wendrel-migration-m1 and its child rm-me; the child has to survive the removal of
  // its parent.
  EXPECT_EQ(r.conn->GetVM(Context(), ref)->snapshots, 2);
  auto done = r.conn->RemoveSnapshot(Context(), ref, "wendrel-migration-m1");
  ASSERT_TRUE(done) << done.error().message();
  // Its child stays: only the named snapshot went.
  EXPECT_EQ(Raw(peer->address()).snapshotNames(ref), (std::vector<std::string>{"rm-me"}));
  EXPECT_TRUE(r.conn->RemoveSnapshot(Context(), ref, "  "));
  EXPECT_TRUE(r.conn->RemoveSnapshot(Context(), ref, "never-made"));
  // A VM without any snapshot tree.
  EXPECT_TRUE(r.conn->RemoveSnapshot(Context(), Raw(peer->address()).refOf("DC0_H0_VM0"), "rm-me"));
  // A VM that is not there.
  EXPECT_TRUE(r.conn->RemoveSnapshot(Context(), "vm-999", "rm-me"));
}

TEST(VSphereXmlTask, StillMergingAfterTheLimit) {
  vcsim::Options o;
  o.taskPolls = -1;
  auto peer = startPeer(o);
  ASSERT_TRUE(peer);
  Limits limits;
  // The limit also appears in the expected message, as 50ms, so the two must be changed together.
  limits.snapshot = std::chrono::milliseconds(50);
  auto r = connectTo(peer->address(), true, kPassword, {}, limits);
  ASSERT_TRUE(r.conn);
  std::string ref = Raw(peer->address()).refOf("DC0_C0_RP0_VM0");
  auto stuck = r.conn->RemoveSnapshot(Context(), ref, "wendrel-migration-m1");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(),
            "vmware: snapshot wendrel-migration-m1 on " + ref +
                " was still merging after 50ms, so it is still there. The source datastore is where to look");

  // The caller's own end is not the limit's.
  limits.snapshot = std::chrono::minutes(10);
  auto r2 = connectTo(peer->address(), true, kPassword, {}, limits);
  ASSERT_TRUE(r2.conn);
  auto ctx = Context().WithTimeout(std::chrono::milliseconds(300));
  auto cancelled = r2.conn->RemoveSnapshot(ctx, ref, "rm-me");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "vmware: remove snapshot rm-me: context deadline exceeded");
}

}  // namespace
}  // namespace wendrel::vmware
