// Subnet discovery: the expansion of a subnet, the candidates built from
// probe orders and facts, and whole scans of a loopback block holding fake
// Windows hosts, one that accepts the credential and one that refuses it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/discover.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/winrm/fake_winrm.h"

namespace wendrel::rest {
namespace {

namespace fake = ::wendrel::testing::winrm;

// The first and last address and the count pin down the range; the set at the end shows that no
// address is listed twice.
TEST(ExpandCIDR, Table) {
  struct Case {
    const char* text;
    size_t count;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {"10.1.2.3", 1, "10.1.2.3", "10.1.2.3"},
      {"10.1.2.0/30", 2, "10.1.2.1", "10.1.2.2"},
      {"10.1.2.0/31", 2, "10.1.2.0", "10.1.2.1"},
      {"10.1.2.7/32", 1, "10.1.2.7", "10.1.2.7"},
      {"10.1.2.5/30", 2, "10.1.2.5", "10.1.2.6"},  // counted from the network address
      {" \t10.1.2.0/30\n", 2, "10.1.2.1", "10.1.2.2"},
      {"10.0.0.0/22", 1022, "10.0.0.1", "10.0.3.254"},
      {"10.0.0.0/24", 254, "10.0.0.1", "10.0.0.254"},
      {"255.255.255.252/30", 2, "255.255.255.253", "255.255.255.254"},
      {"::1", 1, "::1", "::1"},
      {"fe80::1", 1, "fe80::1", "fe80::1"},
  };
  // The trace names the failing subnet, since the cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = expandCIDR(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), c.count);
    EXPECT_EQ(got->front(), c.first);
    EXPECT_EQ(got->back(), c.last);
    EXPECT_EQ(std::set<std::string>(got->begin(), got->end()).size(), c.count);
  }
}

// Compares only the start of each message, because the invalid CIDR text goes on to repeat the
// input. The cases also fix the order of the checks: fe80::/129 fails on its prefix before its
// family is considered.
TEST(ExpandCIDR, Refusals) {
  struct Case {
    const char* text;
    std::string error;  // a prefix of the message
  };
  const Case cases[] = {
      {"abc", "not a valid IP or CIDR: \"abc\""},
      {"  ", "not a valid IP or CIDR: \"\""},
      {"10.0.0", "not a valid IP or CIDR: \"10.0.0\""},
      {"010.0.0.1", "not a valid IP or CIDR: \"010.0.0.1\""},
      {"10.0.0.0/33", "invalid CIDR \"10.0.0.0/33\": "},
      {"10.0.0.0/", "invalid CIDR \"10.0.0.0/\": "},
      {"10.0.0.0/-1", "invalid CIDR \"10.0.0.0/-1\": "},
      {"10.0.0/24", "invalid CIDR \"10.0.0/24\": "},
      {"abc/24", "invalid CIDR \"abc/24\": "},
      {"fe80::/129", "invalid CIDR \"fe80::/129\": "},
      {"fe80::/64", "only IPv4 subnets are supported"},
      {"::1/128", "only IPv4 subnets are supported"},
      {"10.0.0.0/21", "subnet too large (>1024 hosts) — scan a smaller range"},
      {"0.0.0.0/0", "subnet too large (>1024 hosts) — scan a smaller range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = expandCIDR(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

// Covers empty and blank text, carriage returns, noise before the JSON, and two JSON lines, of
// which the later one must win.
TEST(DiscoverScan, LastJSONLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \r\n \n", ""},
      {"{\"a\":1}", "{\"a\":1}"},
      {"WARNING: noise\r\n{\"a\":1}\r\n\r\n", "{\"a\":1}"},
      {"{\"a\":1}\n  {\"b\":2}  \n", "{\"b\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastJSONLine(c.text), c.want) << c.text;
}

TEST(DiscoverScan, CandidatesFollowTheProbeOrder) {
  std::map<std::string, scanFacts> facts = {
      {"10.0.0.5", {"HOST01", "corp.example", true, "Windows Server 2022", true, true, "10.0.0.5"}},
      {"10.0.0.6", {"app7", "corp.example", true, "Windows Server 2019", false, false, "10.0.0.6"}},
      {"10.0.0.7", {"wg1", "WORKGROUP", false, "Windows Server 2022", false, false, "10.0.0.7"}},
      {"10.0.0.8", {"hv9", "corp.example", true, "Windows Server 2022", true, false, "10.0.0.8"}},
  };
  // Lower case on purpose: the host reports HOST01 and must still be recognised as managed.
  const std::set<std::string> known = {"host01"};
  const std::vector<std::string> order = {"10.0.0.8", "10.0.0.9", "10.0.0.5", "10.0.0.7", "10.0.0.6"};
  auto got = buildCandidates(order, facts, known);
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> lines;
  for (const auto& c : got) lines.push_back(json::Encode(c));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"address":"10.0.0.8","reachable":true,"winrm":true,"computerName":"hv9","domain":"corp.example","domainJoined":true,"os":"Windows Server 2022","hyperVCapable":true,"agentInstalled":false,"alreadyManaged":false})",
                       R"({"address":"10.0.0.9","reachable":true,"winrm":false,"domainJoined":false,"hyperVCapable":false,"agentInstalled":false,"alreadyManaged":false,"note":"WinRM open but the credential could not query it"})",
                       R"({"address":"10.0.0.5","reachable":true,"winrm":true,"computerName":"HOST01","domain":"corp.example","domainJoined":true,"os":"Windows Server 2022","hyperVCapable":true,"agentInstalled":true,"alreadyManaged":true,"note":"already managed by Wendrel"})",
                       R"({"address":"10.0.0.7","reachable":true,"winrm":true,"computerName":"wg1","domain":"WORKGROUP","domainJoined":false,"os":"Windows Server 2022","hyperVCapable":false,"agentInstalled":false,"alreadyManaged":false,"note":"workgroup host — can be onboarded now; join it to the domain from Wendrel before adding it to a cluster"})",
                       R"({"address":"10.0.0.6","reachable":true,"winrm":true,"computerName":"app7","domain":"corp.example","domainJoined":true,"os":"Windows Server 2019","hyperVCapable":false,"agentInstalled":false,"alreadyManaged":false,"note":"Hyper-V role not present"})",
                   }));
}

// scanFactsScript takes no arguments, so the text is the same for each request. The pieces looked
// for include keys that scanFacts decodes by name; renaming one in the script alone would leave
// its field at the default.
TEST(DiscoverScan, TheFactsScriptCarriesNothingOfTheRequest) {
  const std::string script(scanFactsScript());
  for (const char* part : {"Win32_ComputerSystem", "Get-WindowsFeature", "Get-VMHost", "ConvertTo-Json -Compress",
                           "C:\\wendrel\\wendrel-agent.exe", "partOfDomain", "hyperv"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

// A listening socket on an address of the block, to tell whether any
// probe reached it.
class Listener {
 public:
  // The socket is non-blocking so that reached can look for a connection without waiting for one.
  // The constructor reports no failure itself; a test must check ok before it relies on the
  // listener.
  explicit Listener(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Allows binding again to an address whose earlier connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5985);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // The port must be the one the scan probes. Once listen succeeds, the kernel completes
    // connections by itself, so a probe is recorded in the queue even though nobody is accepting
    // at that moment.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Takes one waiting connection off the queue, so a second call tells of a second connection.
  // With an empty queue accept fails at once and the answer is false.
  bool reached() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One fact event of the fake's log.
struct fakeEvent {
  std::string event;
  std::string user;
  bool ok = false;
};
WENDREL_JSON(fakeEvent, F("event", &R::event), F("user", &R::user), F("ok", &R::ok))

class DiscoverScanOverWinRM : public ::testing::Test {
 protected:
  void SetUp() override {
    // A block of its own, so that scans running at once see only their
    // own hosts.
    auto b = RandomBytes(1);
    ASSERT_TRUE(b.has_value());
    block_ = "127.77." + std::to_string(8 + uint8_t((*b)[0]) % 240) + ".";
    srv_ = NewServer(store_, log_.logger(LogLevel::Debug));
    handler_ = srv_->Handler();
    // The same account and password that body sends, so a fake host started by startHost accepts
    // the scan's credential.
    users_ = dir_.write("users", "TESTDOM:alice:S3cret!\n").string();
  }
  http::httptest::Recorder scan(const std::string& body) {
    return http::httptest::Do(handler_, "POST", "/api/v1/discover/scan", body);
  }
  // The doubled backslash stands in a raw string, so it reaches the JSON as an escape and decodes
  // to TESTDOM\alice. The unknown key "extra" shows that the handler tolerates fields it does not
  // know.
  std::string body(const std::string& subnet) {
    return R"({"subnet":")" + subnet + R"(","username":"TESTDOM\\alice","password":"S3cret!","extra":1})";
  }
  std::unique_ptr<fake::FakeWinRM> startHost(int last, std::string out) {
    fake::FakeOptions o;
    o.usersFile = users_;
    fake::Rule r;
    // A piece of the facts script, which ties this rule's output to that script.
    r.match = "Win32_ComputerSystem";
    r.stdoutText = std::move(out);
    o.rules.push_back(r);
    auto f = fake::FakeWinRM::Start(block_ + std::to_string(last) + ":5985", std::move(o));
    EXPECT_TRUE(f.has_value()) << f.error().message();
    // Null when the fake could not start; the expectation above has then already failed, and the
    // caller asserts on the pointer before going on.
    return f ? std::move(*f) : nullptr;
  }

  ::wendrel::testing::TempDir dir_{"discover"};
  std::string block_;
  std::string users_;
  // The store and the log capture are declared before the server, so they are destroyed after it.
  store::Memory store_;
  testing::LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

TEST_F(DiscoverScanOverWinRM, RefusalsSendNoProbe) {
  // Host 2 lies inside the /29 of the credential cases and the /21 of the oversized one, so a
  // probe sent too early would land here.
  Listener there(block_ + "2");
  ASSERT_TRUE(there.ok());
  struct Case {
    const char* label;
    std::string body;
    std::string error;  // a prefix
  };
  // Each body is wrong in one respect only: the subnet cases carry a full credential and the
  // credential cases a valid /29, so the message shows which check refused.
  const Case cases[] = {
      {"not JSON", "{", "invalid body: "},
      {"a subnet of the wrong type", R"({"subnet":5})", "invalid body: "},
      {"too large", body(block_ + "0/21"), "subnet too large (>1024 hosts) — scan a smaller range"},
      {"IPv6", body("fe80::/64"), "only IPv4 subnets are supported"},
      {"no credential", R"({"subnet":")" + block_ + R"(0/29"})",
       "a credential (inline username/password or a stored secret) is required"},
      {"a missing stored credential", R"({"subnet":")" + block_ + R"(0/29","credentialSecret":"gone"})",
       "credential secret not found: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = scan(c.body);
    EXPECT_EQ(rec.code(), 400);
    const std::string want = testing::ErrorBody(c.error);
    // Cuts the last three characters, the end of the JSON reply, so that the expected error can be
    // a mere prefix of the message.
    EXPECT_TRUE(rec.body().starts_with(want.substr(0, want.size() - 3))) << rec.body();
  }
  // Checked once after the loop, so it speaks for all the cases above.
  EXPECT_FALSE(there.reached());
}

// The blanks around the subnet show that it is trimmed. A /29 spans 8 addresses and loses 2, hence
// 6 scanned, and the list must read [] rather than null.
TEST_F(DiscoverScanOverWinRM, NothingAnswering) {
  auto rec = scan(body(" " + block_ + "0/29 "));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), "{\"scanned\":6,\"candidates\":[]}\n");
}

TEST_F(DiscoverScanOverWinRM, OneCandidatePerAnsweringHost) {
  // Stored in lower case while the host reports HOST01, so the match has to ignore case from the
  // store through to the candidate.
  types::Host known;
  known.meta.name = "host01";
  ASSERT_TRUE(store_.PutDesiredHost(Context(), known));

  // The warning line ahead of the JSON exercises lastJSONLine over a real exchange.
  auto accepting = startHost(
      2, "WARNING: a line before\r\n"
         R"({"name":"HOST01","domain":"corp.example","partOfDomain":true,"os":"Windows Server 2022 Datacenter","hyperv":true,"agent":false})"
         "\r\n");
  // Accepts the credential and runs the script, but its last line is not JSON, so it ends as a
  // candidate without facts.
  auto unreadable = startHost(4, "no facts here\r\n");
  ASSERT_TRUE(accepting && unreadable);
  // The refusing host runs apart: the fake's users file is the process's.
  const std::string refusingLog = (dir_.path() / "refusing.log").string();
  ::wendrel::testing::Child refusing({WENDREL_FAKE_WINRM_BIN, "--listen", block_ + "3:5985", "--users",
                                      dir_.write("others", "TESTDOM:bob:Other1!\n").string(), "--log",
                                      refusingLog});
  // The child opens its port in its own time; scanning sooner could find it closed and lose the
  // candidate.
  ASSERT_TRUE(refusing.WaitForOutput("listening")) << refusing.Output();

  auto rec = scan(body(block_ + "0/29"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto got = json::Parse<std::map<std::string, json::Raw>>(rec.body());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("scanned").text, "6");
  auto candidates = json::Parse<std::vector<scanCandidate>>(got->at("candidates").text);
  ASSERT_TRUE(candidates.has_value());
  std::map<std::string, scanCandidate> byAddr;
  // Keyed by address because the reply follows the order in which connections succeeded, which
  // differs from run to run.
  for (const auto& c : *candidates) byAddr[c.address] = c;
  ASSERT_EQ(byAddr.size(), 3u) << rec.body();

  const auto& two = byAddr[block_ + "2"];
  EXPECT_EQ(json::Encode(two),
            R"({"address":")" + block_ +
                R"(2","reachable":true,"winrm":true,"computerName":"HOST01","domain":"corp.example","domainJoined":true,"os":"Windows Server 2022 Datacenter","hyperVCapable":true,"agentInstalled":false,"alreadyManaged":true,"note":"already managed by Wendrel"})");
  // A refused credential and unreadable output look the same to the operator; only the debug log,
  // checked below, tells them apart.
  for (const char* last : {"3", "4"}) {
    const auto& c = byAddr[block_ + last];
    EXPECT_TRUE(c.reachable);
    EXPECT_FALSE(c.winrm);
    EXPECT_EQ(c.note, "WinRM open but the credential could not query it");
    EXPECT_EQ(c.computerName, "");
  }
  EXPECT_EQ(log_.count({"level=DEBUG", "subnet scan: host did not answer", "addr=" + block_ + "3",
                        "fault=auth-failed"}),
            1u);
  EXPECT_EQ(log_.count({"level=DEBUG", "subnet scan: unreadable facts", "addr=" + block_ + "4"}), 1u);

  // The refusing host was offered the credential once and given no script.
  std::ifstream in(refusingLog);
  std::string line;
  int failedSignIns = 0, scripts = 0;
  while (std::getline(in, line)) {
    fakeEvent e;
    // Lines that do not decode as an event are passed over.
    if (!json::Decode(line, e)) continue;
    if (e.event == "auth" && !e.ok) failedSignIns++;
    if (e.event == "script" || e.event == "payload") scripts++;
  }
  // Exactly one: repeated attempts with a wrong password could lock the account out.
  EXPECT_EQ(failedSignIns, 1);
  EXPECT_EQ(scripts, 0);
}

}  // namespace
}  // namespace wendrel::rest
