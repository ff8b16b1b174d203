// Subnet discovery: a port sweep of an IPv4 block, then a few facts asked
// over WinRM of every host that answered.
#include "centre/rest/discover.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/http/tcp.h"
#include "centre/remote/remote.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

bool isIPv4(const std::string& s, uint32_t* out = nullptr) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  if (out != nullptr) *out = ntohl(a.s_addr);
  return true;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::string dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

// Runs work(i) for every i below n on at most gate threads at once.
template <class Work>
void fanOut(size_t n, size_t gate, const Work& work) {
  // Guards next, the one thing the workers share here. What work itself writes needs a lock of its
  // own, which both callers bring.
  std::mutex mu;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next >= n) return;
        i = next++;
      }
      // Runs outside the lock; held across this call, the lock would let one item through at a
      // time.
      work(i);
    }
  };
  // Declared last, so the jthreads are joined before next, mu and worker are destroyed. fanOut
  // therefore returns only when the work is done, and callers may capture their locals by
  // reference.
  std::vector<std::jthread> threads;
  // No more threads than items: 6 addresses behind a gate of 64 start 6 threads, and n of 0 starts
  // none.
  for (size_t k = 0; k < std::min(n, gate); k++) threads.emplace_back(worker);
}

struct scanBody {
  std::string subnet;
  std::string credentialSecret;
  std::string username;
  std::string password;
};
WENDREL_JSON(scanBody, F("subnet", &R::subnet), F("credentialSecret", &R::credentialSecret),
             F("username", &R::username), F("password", &R::password))

struct scanReply {
  int64_t scanned = 0;
  // Set even when empty, so that a quiet subnet reads [] and never null.
  std::optional<std::vector<scanCandidate>> candidates = std::vector<scanCandidate>{};
};
WENDREL_JSON(scanReply, F("scanned", &R::scanned), F("candidates", &R::candidates))

// Stops on errors it does not expect; reads what it can of the computer,
// and tells Hyper-V by the installed feature, else by a server edition
// that has the Hyper-V module.
constexpr std::string_view kFactsScript = R"ps($ErrorActionPreference = 'Stop'
$cs = Get-CimInstance -ClassName Win32_ComputerSystem -ErrorAction SilentlyContinue
$caption = [string](Get-CimInstance -ClassName Win32_OperatingSystem -ErrorAction SilentlyContinue).Caption
$hyperv = $false
try {
  $feature = Get-WindowsFeature -Name 'Hyper-V' -ErrorAction SilentlyContinue
  if ($feature -and $feature.Installed) { $hyperv = $true }
} catch {}
if (-not $hyperv) {
  try {
    if ($caption -like '*Server*' -and (Get-Command Get-VMHost -ErrorAction SilentlyContinue)) { $hyperv = $true }
  } catch {}
}
[pscustomobject]@{
  name = [string]$cs.Name
  domain = [string]$cs.Domain
  partOfDomain = [bool]$cs.PartOfDomain
  os = $caption
  hyperv = [bool]$hyperv
  agent = [bool](Test-Path -LiteralPath 'C:\wendrel\wendrel-agent.exe')
} | ConvertTo-Json -Compress
)ps";

}  // namespace

std::string_view scanFactsScript() { return kFactsScript; }

// Checks run from cheap to costly: a bare address returns at once, then the prefix, the family and
// the size are settled before anything is allocated for the list.
Result<std::vector<std::string>> expandCIDR(std::string_view input) {
  const std::string text(TrimSpace(input));
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    if (isIPv4(text) || isIPv6(text)) return std::vector<std::string>{text};
    return Fail("not a valid IP or CIDR: " + GoQuote(text));
  }
  const std::string ip = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  // Decided on the part before the slash alone. Text that is neither family leaves v6 false and
  // fails the isIPv4 check below.
  const bool v6 = !isIPv4(ip) && isIPv6(ip);
  const int max = v6 ? 128 : 32;
  // Stays -1 unless the text after the slash is one to three digits, so "/", "/-1" and "/x" all
  // fall to the range check. The length limit also keeps std::stoi from overflowing and throwing.
  int prefix = -1;
  if (!bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    prefix = std::stoi(bits);
  }
  uint32_t addr = 0;
  if ((!v6 && !isIPv4(ip, &addr)) || prefix < 0 || prefix > max) {
    return Fail("invalid CIDR " + GoQuote(text) + ": invalid CIDR address: " + text);
  }
  // Comes after the range check, so fe80::/129 is reported as an invalid CIDR and fe80::/64 as an
  // unsupported family.
  if (v6) return Fail("only IPv4 subnets are supported");
  // Needs 64 bits: a prefix of 0 gives 2^32, which a 32-bit shift could not hold.
  const uint64_t size = uint64_t(1) << (32 - prefix);
  // Sizes are powers of two, so /22 with 1024 addresses is the widest block let through; /21 with
  // 2048 is refused.
  if (size > kMaxScanHosts + 2) {
    return Fail("subnet too large (>" + std::to_string(kMaxScanHosts) + " hosts) — scan a smaller range");
  }
  const uint32_t network = prefix == 0 ? 0 : addr & ~((uint32_t(1) << (32 - prefix)) - 1);
  std::vector<std::string> out;
  out.reserve(size);
  for (uint64_t i = 0; i < size; i++) out.push_back(dotted(network + uint32_t(i)));
  // A /30 lists four addresses and keeps the middle two. A /31 or /32 has no network or broadcast
  // address to spare and stays whole.
  if (out.size() > 2) {
    out.pop_back();
    out.erase(out.begin());
  }
  return out;
}

// Lets a host print warnings ahead of its facts: of "WARNING: noise\r\n{...}\r\n" the last line
// wins. Trimming each line also takes off the carriage return. Whether the line is JSON is left to
// the caller's decoder.
std::string lastJSONLine(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  std::string last;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty()) last = std::string(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return last;
}

std::vector<std::string> probeWinRM(const std::vector<std::string>& addrs) {
  std::mutex mu;
  std::vector<std::string> open;
  const std::string port = std::to_string(remote::kWinRMPort);
  fanOut(addrs.size(), kProbeGate, [&](size_t i) {
    auto conn = http::DialTCP(JoinHostPort(addrs[i], port), kProbeLimit);
    if (!conn) return;
    (*conn)->Close();
    // Taken only after the connection succeeded, so a slow dial holds up no other probe. The order
    // of open is therefore the order of success, not that of addrs.
    std::lock_guard lock(mu);
    open.push_back(addrs[i]);
  });
  return open;
}

std::vector<scanCandidate> buildCandidates(const std::vector<std::string>& answered,
                                           const std::map<std::string, scanFacts>& facts,
                                           const std::set<std::string>& known) {
  std::vector<scanCandidate> out;
  out.reserve(answered.size());
  for (const auto& addr : answered) {
    scanCandidate c;
    c.address = addr;
    c.reachable = true;
    auto f = facts.find(addr);
    // No facts covers a failed sign-in, a failed run and unreadable output alike; winrm stays
    // false although the port is open.
    if (f == facts.end()) {
      c.note = "WinRM open but the credential could not query it";
      out.push_back(std::move(c));
      continue;
    }
    const scanFacts& ff = f->second;
    c.winrm = true;
    c.computerName = ff.name;
    c.domain = ff.domain;
    c.domainJoined = ff.partOfDomain;
    c.os = ff.os;
    c.hyperVCapable = ff.hyperV;
    c.agentInstalled = ff.agent;
    // The name is lowered to match known, which must hold lower-cased names: a host calling itself
    // HOST01 is found as "host01".
    c.alreadyManaged = known.contains(ToLower(ff.name));
    // One note at most, the first that fits: a workgroup host without Hyper-V gets the workgroup
    // note. A joined, unmanaged host with Hyper-V gets none, and the field is left out of the
    // JSON.
    if (c.alreadyManaged) {
      c.note = "already managed by Wendrel";
    } else if (!ff.partOfDomain) {
      c.note = "workgroup host — can be onboarded now; join it to the domain from Wendrel before "
               "adding it to a cluster";
    } else if (!ff.hyperV) {
      c.note = "Hyper-V role not present";
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, scanFacts> Server::winrmScanFacts(const Context& ctx,
                                                        const std::vector<std::string>& addrs,
                                                        const std::string& user,
                                                        const std::string& password) {
  std::mutex mu;
  std::map<std::string, scanFacts> out;
  constexpr size_t kWorkers = 16;
  fanOut(addrs.size(), kWorkers, [&](size_t i) {
    // Once the request has ended, the addresses not yet handed out get no
    // facts.
    if (ctx.Cancelled()) return;
    const std::string& addr = addrs[i];
    remote::Outcome run = remote::Run(ctx, addr, user, password, kFactsScript);
    if (!run.ok()) {
      log.Debug("subnet scan: host did not answer",
                {{"addr", addr},
                 {"fault", run.error ? run.error->Fault : std::string(remote::kFaultUnrecognised)}});
      return;
    }
    scanFacts f;
    if (auto dec = json::Decode(lastJSONLine(run.Stdout), f); !dec) {
      log.Debug("subnet scan: unreadable facts", {{"addr", addr}, {"err", dec.error().message()}});
      return;
    }
    // Set after decoding, so the address asked replaces an addr the host's own JSON might carry.
    f.addr = addr;
    std::lock_guard lock(mu);
    out[addr] = std::move(f);
  });
  return out;
}

void Server::handleDiscoverScan(http::ResponseWriter& w, http::Request& r) {
  scanBody body;
  if (!decodeSmallBody(w, r, body, "invalid body: ", kBodyLimit)) return;
  // The subnet and the credential are both settled before the first probe, so a refused request
  // causes no traffic to the block.
  auto addrs = expandCIDR(body.subnet);
  if (!addrs) {
    writeError(w, 400, addrs.error().message());
    return;
  }
  const Context& ctx = r.context();
  auto creds = resolveCredential(ctx, body.credentialSecret, body.username, body.password);
  if (!creds) {
    writeError(w, 400, creds.error().message());
    return;
  }
  scanReply reply;
  // Counts the addresses probed, not those that answered: a /29 reports 6.
  reply.scanned = static_cast<int64_t>(addrs->size());
  const auto answered = probeWinRM(*addrs);
  // With nobody to ask, the store is not read and no credential is sent; the reply carries its
  // default empty list.
  if (answered.empty()) {
    writeJSON(w, 200, reply);
    return;
  }
  // Names only: the identities spare decoding every host's documents. A
  // failed read leaves nothing marked as managed.
  std::set<std::string> known;
  if (auto ids = store->ListHostIdentities(ctx)) {
    for (const auto& id : *ids) known.insert(ToLower(id.name));
  }
  const auto facts = winrmScanFacts(ctx, answered, creds->username, creds->password);
  reply.candidates = buildCandidates(answered, facts, known);
  writeJSON(w, 200, reply);
}

}  // namespace wendrel::rest
