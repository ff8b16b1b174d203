// Operations inside a VM's guest: joining a domain, a static address on one
// interface, and activation with an AVMA key. The request names stored
// secrets; the centre copies their values into the job for the agent
// alone, and every reply and log line leaves them out.
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/types/validate.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/controllers/guest_jobs.h"
#include "centre/controllers/job_kinds.h"
#include "centre/failover/failover.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/vms.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// The two Secret fields hold names of stored secrets, never their values. domain and ou reach the
// job as sent, while newName is trimmed and, when blank, gives way to the VM's declared computer
// name.
struct joinBody {
  std::string guestSecret;
  std::string domain;
  std::string ou;
  std::string domainSecret;
  std::string newName;
};
WENDREL_JSON(joinBody,
             F("guestSecret", &R::guestSecret),
             F("domain", &R::domain),
             F("ou", &R::ou),
             F("domainSecret", &R::domainSecret),
             F("newName", &R::newName))

struct setIPBody {
  std::string guestSecret;
  std::string interface;
  std::string address;
  // Optional: blank text passes the check and still goes into the job.
  std::string gateway;
  std::string dns;
};
WENDREL_JSON(setIPBody,
             F("guestSecret", &R::guestSecret),
             F("interface", &R::interface),
             F("address", &R::address),
             F("gateway", &R::gateway),
             F("dns", &R::dns))

struct activateBody {
  std::string guestSecret;
  // Looked up by resolveProductKey, which also takes a secret that holds just a password.
  std::string keySecret;
};
WENDREL_JSON(activateBody, F("guestSecret", &R::guestSecret), F("keySecret", &R::keySecret))

// 4 or 6 when s is an IPv4 or IPv6 address, else 0.
int ipFamily(const std::string& s) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms. The bytes themselves are
  // thrown away; the return code is what counts.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return 6;
  return 0;
}

// Whether s is an address and a prefix length that fits it.
bool isCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos || s.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  const int family = ipFamily(std::string(s.substr(0, slash)));
  if (family == 0) return false;
  const std::string_view bits = s.substr(slash + 1);
  // Empty bits would otherwise count as /0. The cap of three digits keeps n at 999 or less, so the
  // sum below can't overflow.
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    // Digits alone, so a sign is refused: "/+8" fails here, though a number parser might take it.
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // The family sets the limit: /33 fails for IPv4 but fits IPv6, and /129 fits neither. Zero is
  // accepted for both.
  return n <= (family == 4 ? 32 : 128);
}

// The agent writes these values into the guest's network configuration:
// only addresses go through. Empty text accepts.
std::string setIPRefusal(const setIPBody& b) {
  // The trimmed copy serves the check and the message. The job gets the body's own text, so "
  // fd00::5/64 " passes and keeps its spaces.
  const std::string address(TrimSpace(b.address));
  if (!isCIDR(address)) {
    return "address " + GoQuote(address) +
           " is not an IP address with a prefix length (CIDR form, e.g. 192.168.1.50/24)";
  }
  const std::string gateway(TrimSpace(b.gateway));
  if (!gateway.empty() && ipFamily(gateway) == 0) {
    return "gateway " + GoQuote(gateway) + " is not an IP address";
  }
  std::string_view rest = b.dns;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the count is npos and substr takes all that is left, so the last
    // item is checked before the loop ends. " , ," yields three blank items and no refusal.
    const std::string server(TrimSpace(rest.substr(0, comma)));
    if (!server.empty() && ipFamily(server) == 0) {
      return "DNS server " + GoQuote(server) + " is not an IP address";
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return "";
}

}  // namespace

// Trims name for the blank test alone; the lookup uses it exactly as given. Errors quote the
// secret's name and never a value, since the handler sends them to the client.
Result<std::string> Server::resolveProductKey(const http::Request& r, const std::string& name) {
  if (TrimSpace(name).empty()) return Fail("no key selected");
  WASSIGN(auto secret, store->GetSecret(r.context(), name));
  if (!secret) return Fail("key " + GoQuote(name) + " not found");
  // The order is the rule: productKey wins when both are set, and an empty productKey falls
  // through to password.
  for (const char* key : {"productKey", "password"}) {
    auto it = secret->data.find(key);
    if (it != secret->data.end() && !it->second.empty()) return it->second;
  }
  return Fail("secret " + GoQuote(name) + " holds no product key");
}

// Keeps three failures apart by their text: the store could not be read, the VM is not declared,
// or no host is known for it.
Result<std::string> Server::vmOwnerHost(const http::Request& r, const std::string& name) {
  auto vm = store->GetVM(r.context(), name);
  if (!vm) return Fail("get vm: " + vm.error().message());
  if (!*vm) return Fail("vm not found");
  // Takes the whole VM, since a clustered one names no host itself and runs where its cluster
  // reports it. Empty means no owner is known, and a job without a host must not be queued.
  std::string host = failover::ExecHost(r.context(), *store, **vm);
  if (host.empty()) return Fail("cannot determine the host running this VM");
  return host;
}

namespace {

// The host running vm; nullopt once 422 with the reason is written.
std::optional<std::string> ownerOrReply(Server& s, http::ResponseWriter& w,
                                        const http::Request& r, const std::string& vm) {
  auto host = s.vmOwnerHost(r, vm);
  if (!host) {
    // Each failure of vmOwnerHost becomes 422, a failed store read included.
    writeError(w, 422, host.error().message());
    return std::nullopt;
  }
  return std::move(*host);
}

// The stored credential name holds; nullopt once 400 "<role> credential:
// <reason>" is written.
std::optional<credentialPair> credsOrReply(Server& s, http::ResponseWriter& w,
                                           const http::Request& r, const std::string& name,
                                           std::string_view role) {
  auto creds = s.resolveSecretCreds(r, name);
  if (!creds) {
    writeError(w, 400, std::string(role) + " credential: " + creds.error().message());
    // nullopt tells the caller that the reply is already written, so it must return without
    // writing another.
    return std::nullopt;
  }
  return std::move(*creds);
}

// Queues kind on host for vm and answers 200 with the job redacted; the
// job's ID, or nullopt once the store's failure is answered (op names it).
std::optional<std::string> queueOrReply(Server& s, http::ResponseWriter& w,
                                        const http::Request& r, const std::string& host,
                                        std::string_view kind, types::JobParams params,
                                        std::string_view op) {
  auto queued = s.store->EnqueueJob(
      r.context(), vmJob(host, std::string(kind), std::move(params), s.jobActor(r)));
  if (!queued) {
    // op goes to the log with the cause; the client sees no more than a general 500.
    s.serverError(w, op, queued.error());
    return std::nullopt;
  }
  // The params hold passwords by now, so the job must pass through redactJob before it is written.
  writeJSON(w, 200, redactJob(*queued));
  return queued->id;
}

}  // namespace

// Steps run in a fixed order, and the first refusal is the reply: body, domain, owner, computer
// name, guest credential, domain credential. Nothing is queued until all have passed.
void Server::handleGuestJoinDomain(http::ResponseWriter& w, http::Request& r) {
  const std::string vm = r.pathValue("name");
  joinBody body;
  if (!decodeActionBody(w, r, body)) return;
  if (TrimSpace(body.domain).empty()) {
    writeError(w, 400, "domain is required");
    return;
  }
  auto host = ownerOrReply(*this, w, r, vm);
  if (!host) return;
  std::string newName(TrimSpace(body.newName));
  if (newName.empty()) {
    // A second read of the VM, after the one in vmOwnerHost. If it fails or finds nothing, the
    // join goes on with an empty name instead of being refused.
    if (auto declared = store->GetVM(r.context(), vm); declared && *declared) {
      newName = std::string(TrimSpace((*declared)->spec.computerName));
    }
  }
  // Checks the declared name as well as one from the body. An empty name skips the rule and goes
  // into the job as it is.
  if (!newName.empty()) {
    if (auto valid = types::ValidateNetBIOSName("computer", newName); !valid) {
      writeError(w, 400, valid.error().message());
      return;
    }
  }
  auto guest = credsOrReply(*this, w, r, body.guestSecret, "guest");
  if (!guest) return;
  auto joiner = credsOrReply(*this, w, r, body.domainSecret, "domain");
  if (!joiner) return;
  auto job = queueOrReply(*this, w, r, *host, controllers::JobKind::GuestJoinDomain,
                          {{"vm", vm},
                           {"domain", body.domain},
                           {"ou", body.ou},
                           {"newName", newName},
                           {"guestUser", guest->username},
                           {"guestPass", guest->password},
                           {"domainUser", joiner->username},
                           {"domainPass", joiner->password}},
                          "enqueue guest join");
  if (!job) return;
  log.Info("guest join domain enqueued", {{"vm", vm},
                                          {"host", *host},
                                          {"domain", body.domain},
                                          {"newName", newName},
                                          {"job", *job}});
}

void Server::handleGuestSetIP(http::ResponseWriter& w, http::Request& r) {
  const std::string vm = r.pathValue("name");
  setIPBody body;
  if (!decodeActionBody(w, r, body)) return;
  // Gives blank text its own message; setIPRefusal would quote it as a malformed address.
  if (TrimSpace(body.address).empty()) {
    writeError(w, 400, "address (CIDR, e.g. 192.168.1.50/24) is required");
    return;
  }
  if (std::string refused = setIPRefusal(body); !refused.empty()) {
    writeError(w, 400, refused);
    return;
  }
  // Comes after the address checks, so a bad address gets 400 even when the VM is not declared.
  auto host = ownerOrReply(*this, w, r, vm);
  if (!host) return;
  auto guest = credsOrReply(*this, w, r, body.guestSecret, "guest");
  if (!guest) return;
  auto job = queueOrReply(*this, w, r, *host, controllers::JobKind::GuestSetIP,
                          controllers::guestSetIPParams(vm, body.interface, body.address,
                                                        body.gateway, body.dns, guest->username,
                                                        guest->password),
                          "enqueue guest set ip");
  if (!job) return;
  log.Info("guest set ip enqueued",
           {{"vm", vm}, {"host", *host}, {"address", body.address}, {"job", *job}});
}

void Server::handleGuestActivateAVMA(http::ResponseWriter& w, http::Request& r) {
  const std::string vm = r.pathValue("name");
  activateBody body;
  if (!decodeActionBody(w, r, body)) return;
  auto host = ownerOrReply(*this, w, r, vm);
  if (!host) return;
  // The key is resolved before the guest credential, so a request lacking both is answered about
  // the key.
  auto key = resolveProductKey(r, body.keySecret);
  if (!key) {
    writeError(w, 400, "AVMA key: " + key.error().message());
    return;
  }
  auto guest = credsOrReply(*this, w, r, body.guestSecret, "guest");
  if (!guest) return;
  auto job = queueOrReply(*this, w, r, *host, controllers::JobKind::GuestActivateAVMA,
                          {{"vm", vm},
                           {"avmaKey", *key},
                           {"guestUser", guest->username},
                           {"guestPass", guest->password}},
                          "enqueue guest AVMA");
  if (!job) return;
  log.Info("guest AVMA activation enqueued", {{"vm", vm}, {"host", *host}, {"job", *job}});
}

// Finds the secret by its exact name and doesn't look at its type: whatever holds a username and a
// password will do.
Result<credentialPair> Server::resolveSecretCreds(const http::Request& r, const std::string& name) {
  if (TrimSpace(name).empty()) return Fail("no credential selected");
  WASSIGN(auto secret, store->GetSecret(r.context(), name));
  if (!secret) return Fail("credential " + GoQuote(name) + " not found");
  const auto& data = secret->data;
  auto user = data.find("username");
  auto pass = data.find("password");
  // Missing and empty are treated alike, so a credentialPair returned from here has both parts
  // filled.
  if (user == data.end() || user->second.empty() || pass == data.end() || pass->second.empty()) {
    return Fail("credential " + GoQuote(name) + " has no username/password");
  }
  return credentialPair{user->second, pass->second};
}

}  // namespace wendrel::rest
