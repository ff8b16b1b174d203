// The VM console: target resolution, its credential and the socket route.
#include "centre/rest/console_vm.h"

#include <charconv>
#include <ctime>
#include <memory>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/failover/failover.h"
#include "centre/http/tcp.h"
#include "centre/http/websocket.h"
#include "centre/rest/console_lock.h"
#include "centre/rest/rdp.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// Moves are looked for this far back when the VM was never observed.
constexpr Duration kMoveLookBack = std::chrono::hours(24);

// "15:04:05 on 2 Jan" in the centre's local time.
std::string localClockText(Time t) {
  // Indexed by tm_mon, which counts from 0 for January.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Time local = t.Local();
  // The zone's offset goes into the seconds first, because gmtime_r applies no zone of its own.
  // Five hours west of UTC, 20:04:05 is shifted by -18000 seconds and comes out as 15:04:05.
  std::time_t secs = static_cast<std::time_t>(local.Unix() + local.OffsetSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d on %d %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_mday, kMonths[tm.tm_mon]);
  return buf;
}

}  // namespace

std::string consoleTarget::handshakeFailure(const Error& err) const {
  if (!hostOffline) return "console handshake failed: " + err.message();
  // A zero lastContact gets its own wording, since formatting it would print a clock time at which
  // nobody was in contact.
  const std::string when = lastContact.IsZero() ? "at all" : "since " + localClockText(lastContact);
  return hostName + " has not reported to Wendrel " + when +
         ", so it may be down or still restarting. If this VM has failed over, its console is on "
         "another node and will be reachable once that node reports. Underlying error: " +
         err.message();
}

std::string queryDefault(const http::Request& r, std::string_view name, std::string_view def) {
  // The view s below points into this copy, which is also what the function returns. An accepted
  // value therefore keeps its spelling: "+7" comes back as "+7", not "7".
  const std::string v = r.query(name);
  std::string_view s = v;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off by hand. Without
  // the test for a minus behind it, "+-5" would be read as -5 and pass.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::string(def);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both checks are needed. The error code catches overflow, as with 9223372036854775808, while
  // the end pointer catches trailing text: "12.5" parses as 12 and stops at the point.
  if (ec != std::errc() || p != s.data() + s.size()) return std::string(def);
  return v;
}

bool hostDomainJoined(const store::HostView& host) {
  const std::string_view domain = TrimSpace(host.status.domain);
  // The answer steers resolveConsoleCredential, so a host with an unknown domain is first tried
  // with a domain credential.
  return domain.empty() || !EqualFold(domain, "WORKGROUP");
}

Time vmObservedAt(const types::VM& vm) {
  return vm.status.powerObservedAt.IsZero() ? vm.status.lastReportedAt : vm.status.powerObservedAt;
}

Time newestObservationOf(Time clusterObservedAt, const types::VM& vm) {
  const Time v = vmObservedAt(vm);
  return clusterObservedAt.After(v) ? clusterObservedAt : v;
}

bool reporterStillSpeaksForVM(std::string_view owner, Time clusterObservedAt, bool reporterOnline,
                              const types::VM& vm) {
  // Without an owner nothing contradicts the reporter, so this is true even when the VM has no
  // reporter. Callers that need a name must check reportedBy themselves, as consoleHostFor does.
  if (owner.empty() || EqualFold(owner, vm.status.reportedBy)) return true;
  if (!reporterOnline) return false;
  const Time v = vmObservedAt(vm);
  // With one of the two times missing there is no order to judge by, and the online reporter keeps
  // its say.
  if (v.IsZero() || clusterObservedAt.IsZero()) return true;
  return !clusterObservedAt.After(v);
}

std::string consoleHostFor(std::string_view owner, Time clusterObservedAt, bool reporterOnline,
                           const types::VM& vm) {
  const std::string& reporter = vm.status.reportedBy;
  // The check for an empty reporter has to stand here, because reporterStillSpeaksForVM answers
  // true for an empty owner and would otherwise let an empty host name through.
  if (!reporter.empty() && reporterStillSpeaksForVM(owner, clusterObservedAt, reporterOnline, vm)) {
    return reporter;
  }
  if (!owner.empty()) return std::string(owner);
  if (!reporter.empty()) return reporter;
  return vm.spec.placement.hostName;
}

std::string moveDestination(const types::Job& job) {
  // The returned view points into the job's own parameters and is valid only while the job lives.
  // A missing key and a blank value both come out empty, so either one leads on to "destHost".
  auto param = [&](const char* k) -> std::string_view {
    auto it = job.params.find(k);
    return it == job.params.end() ? std::string_view() : TrimSpace(it->second);
  };
  std::string_view node = param("node");
  return std::string(node.empty() ? param("destHost") : node);
}

std::pair<std::string, Time> latestMove(const std::vector<types::Job>& jobs, std::string_view vm) {
  std::pair<std::string, Time> best;
  // Kept apart from best, whose zero time would otherwise turn away a first match that has a zero
  // updatedAt itself.
  bool found = false;
  for (const auto& j : jobs) {
    // State and kind must match to the letter, while the VM's name below is compared ignoring
    // case.
    if (j.state != "Succeeded" || (j.kind != "ClusterMoveVM" && j.kind != "MigrateVM")) continue;
    auto it = j.params.find("vm");
    if (it == j.params.end() || !EqualFold(it->second, vm)) continue;
    std::string dest = moveDestination(j);
    if (dest.empty()) continue;
    // Only a strictly later job replaces the best so far, so of two moves with the same time the
    // first in the list stays.
    if (!found || j.updatedAt.After(best.second)) {
      best = {std::move(dest), j.updatedAt};
      found = true;
    }
  }
  return best;
}

std::string preferCompletedMove(const std::string& host, Time since, const std::string& dest,
                                Time movedAt) {
  if (dest.empty() || movedAt.IsZero() || EqualFold(dest, host)) return host;
  // A move that ended at the very moment of the observation does not count as newer, so the
  // observed host stays.
  if (!since.IsZero() && !movedAt.After(since)) return host;
  return dest;
}

std::pair<std::string, std::string> pickObservedVM(const std::vector<store::HostView>& hosts,
                                                   std::string_view vm, bool idRequired) {
  std::pair<std::string, std::string> best;
  // A match scores at least 1, so starting from 0 lets the first one in. Off on an online host
  // makes 1 + 0 + 2 = 3 and beats running on an offline one, 1 + 1 + 0 = 2.
  int bestScore = 0;
  for (const auto& h : hosts) {
    for (const auto& o : h.status.observedVMs) {
      if (!EqualFold(o.name, vm) || (idRequired && o.vmId.empty())) continue;
      int score = 1 + (o.powerState == "Running" ? 1 : 0) + (h.online ? 2 : 0);
      if (score > bestScore) {
        bestScore = score;
        best = {h.name, o.vmId};
      }
    }
  }
  return best;
}

guacParams vmConsoleParams(const consoleTarget& t, const std::string& width,
                           const std::string& height, const std::string& dpi) {
  // Width, height and dpi are passed on as text without another check, so callers have to bring
  // them through queryDefault or an equal test first.
  return {
      {"hostname", t.address},
      {"port", "2179"},
      {"security", "vmconnect"},
      {"preconnection-blob", t.vmID},
      {"username", t.username},
      {"password", t.password},
      {"domain", t.domain},
      // Hyper-V hosts present self-signed certificates and the centre holds
      // no CA for them; keep guacd and the hosts on an isolated network.
      {"ignore-cert", "true"},
      {"resize-method", "none"},
      {"disable-bitmap-caching", "true"},
      {"disable-offscreen-caching", "true"},
      {"disable-glyph-caching", "true"},
      {"width", width},
      {"height", height},
      {"dpi", dpi},
  };
}

// ---------------------------------------------------------------------------
// Resolution against the store.

bool Server::hostOnline(const Context& ctx, const std::string& name) {
  if (name.empty()) return false;
  auto host = store->GetHost(ctx, failover::ResolveRegisteredHost(ctx, *store, name));
  // A failed lookup, an unknown host and a silent one all give false. For resolveConsoleTarget
  // that means a reporter it cannot read loses to a cluster owner that is a different host.
  return host && *host && (*host)->online;
}

std::pair<std::string, Time> Server::movedTo(const Context& ctx, const std::string& vm,
                                             Time since) {
  // The store's clock is used here rather than the system's, so the window lies on the same time
  // line as the job times it is compared with.
  const Time from = since.IsZero() ? store->Now().Add(-kMoveLookBack) : since;
  auto jobs = store->ListJobsSince(ctx, from);
  // A failed listing counts as no move, and the host found so far stays in use instead of the
  // console being refused.
  if (!jobs) return {};
  return latestMove(*jobs, vm);
}

std::pair<std::string, std::string> Server::observedVM(const Context& ctx, const std::string& vm,
                                                       bool idRequired, bool onlineOnly) {
  auto hosts = store->ListHosts(ctx);
  if (!hosts) return {};
  if (onlineOnly) std::erase_if(*hosts, [](const store::HostView& h) { return !h.online; });
  return pickObservedVM(*hosts, vm, idRequired);
}

Result<std::pair<std::string, std::string>> Server::resolveConsoleCredential(const Context& ctx,
                                                                             bool domainJoined) {
  // A secret is usable when it exists, reads, and names a user; its
  // password may be empty.
  auto usable = [&](const std::string& name) -> std::optional<std::pair<std::string, std::string>> {
    auto secret = store->GetSecret(ctx, name);
    // A store error is treated like a missing secret: the search goes on with the next pass and
    // nothing is reported.
    if (!secret || !*secret) return std::nullopt;
    const auto& data = (*secret)->data;
    auto user = data.find("username");
    if (user == data.end() || user->second.empty()) return std::nullopt;
    auto pass = data.find("password");
    return std::make_pair(user->second, pass == data.end() ? std::string() : pass->second);
  };

  std::string chosen;
  // A failed read of the setting counts as no setting. Only one name is tried, though: when the
  // setting names an unusable secret, consoleSecret is not consulted and the search by type
  // begins.
  if (auto setting = store->GetSetting(ctx, "console.credential"); setting && !setting->empty()) {
    chosen = *setting;
  } else {
    chosen = consoleSecret;
  }
  if (!chosen.empty()) {
    if (auto cred = usable(chosen)) return *cred;
  }

  auto views = store->ListSecretViews(ctx);
  if (!views) {
    return Fail("no console credential: could not read the stored credentials (" +
                views.error().message() + ")");
  }
  // The one credential of a kind, when there is exactly one.
  auto single = [&](auto matches) -> std::optional<std::pair<std::string, std::string>> {
    // Points into views, which outlives the call. The loop counts to the end because a second
    // match has to void the first: choosing between two would be a guess.
    const store::SecretView* only = nullptr;
    int n = 0;
    for (const auto& v : *views) {
      if (!matches(v.type)) continue;
      only = &v;
      ++n;
    }
    if (n != 1) return std::nullopt;
    return usable(only->name);
  };
  const std::string preferred = domainJoined ? "DomainCredential" : "LocalCredential";
  // The kind that suits the host goes first, then both kinds together. On a workgroup host with
  // two local and one domain credential the counts are 2 and then 3, so neither pass succeeds and
  // the error below is returned.
  if (auto cred = single([&](const std::string& t) { return t == preferred; })) return *cred;
  if (auto cred = single([](const std::string& t) {
        return t == "DomainCredential" || t == "LocalCredential";
      })) {
    return *cred;
  }
  return Fail(std::string("no console credential for this host: it is ") +
              (domainJoined ? "domain" : "workgroup") +
              "-joined, and there is no single " + (domainJoined ? "domain" : "local") +
              " credential stored to reach it with. Choose one in Settings > Console credential");
}

Result<consoleTarget> Server::resolveConsoleTarget(const Context& ctx, const std::string& name) {
  auto vm = store->GetVM(ctx, name);
  if (!vm) return Fail(vm.error().Wrap("get vm"));

  std::string host;
  std::string id;
  // The record is used only when it holds an id; otherwise host and id are both taken from one
  // observation, so that they belong together.
  if (*vm && !(*vm)->status.vmId.empty()) {
    const types::VM& v = **vm;
    id = v.status.vmId;
    std::string owner;
    Time clusterObservedAt;
    if (!v.spec.placement.clusterName.empty()) {
      auto cluster = store->GetCluster(ctx, v.spec.placement.clusterName);
      // When the cluster can't be read, owner stays empty and its time zero, which makes
      // consoleHostFor go by the reporter.
      if (cluster && *cluster) {
        clusterObservedAt = (*cluster)->status.observedAt;
        // The first entry of the name decides, even one without an owner.
        for (const auto& entry : (*cluster)->status.vms) {
          if (EqualFold(entry.name, name)) {
            owner = entry.ownerNode;
            break;
          }
        }
      }
    }
    const bool reporterOnline = hostOnline(ctx, v.status.reportedBy);
    host = consoleHostFor(owner, clusterObservedAt, reporterOnline, v);
    // Measured from the newer of both reports, because a move that ended before either of them is
    // already reflected in what that report says.
    const Time since = newestObservationOf(clusterObservedAt, v);
    auto [dest, movedAt] = movedTo(ctx, name, since);
    host = preferCompletedMove(host, since, dest, movedAt);
  } else {
    std::tie(host, id) = observedVM(ctx, name, /*idRequired=*/true, /*onlineOnly=*/false);
  }
  // The id becomes the preconnection blob, so without one there is nothing to connect to, whatever
  // host is known.
  if (id.empty()) {
    return Fail("no VM named " + GoQuote(name) +
                " with a console id found (is it created and its host's agent up?)");
  }
  // The id is settled by now, so an observer that reports none will do as well.
  if (host.empty()) host = observedVM(ctx, name, false, false).first;
  if (host.empty()) {
    return Fail(
        "cannot determine the host currently running this VM (no cluster owner reported and no "
        "host observes it)");
  }

  const std::string resolved = failover::ResolveRegisteredHost(ctx, *store, host);
  auto view = store->GetHost(ctx, resolved);
  if (!view || !*view) return Fail("owner host " + GoQuote(resolved) + " not found");
  store::HostView serving = std::move(**view);

  // Only the host is exchanged here; the id stays the one found above. If no online host sees the
  // VM, the silent host is kept and the attempt goes ahead.
  if (!serving.online) {
    const std::string other = observedVM(ctx, name, false, /*onlineOnly=*/true).first;
    if (!other.empty() && !EqualFold(other, serving.name)) {
      auto seen = store->GetHost(ctx, failover::ResolveRegisteredHost(ctx, *store, other));
      if (seen && *seen) {
        log.Info("console: resolved host is not reporting; using the host that can see the VM now",
                 {{"vm", name}, {"was", serving.name}, {"now", (*seen)->name}});
        serving = std::move(**seen);
      }
    }
  }
  consoleTarget t;
  if (!serving.online) {
    log.Warn("console: the host holding this VM is not checking in; opening it anyway",
             {{"vm", name}, {"host", serving.name}, {"lastContact", serving.lastContact}});
    t.hostOffline = true;
    t.lastContact = serving.lastContact;
  }
  t.hostName = serving.name;
  t.vmID = id;
  t.address = rdpAddress(serving);
  // Has to come after the possible change of host, since the choice depends on the domain of the
  // host that finally serves.
  auto cred = resolveConsoleCredential(ctx, hostDomainJoined(serving));
  if (!cred) return Fail(cred.error());
  t.password = std::move(cred->second);
  // "CORP\svc" or "CORP/svc" carries its domain; "svc@corp.example" stays
  // whole.
  const std::string& user = cred->first;
  // Cuts at the first separator. In "CORP\svc" that is position 4, giving domain "CORP" and user
  // "svc".
  if (size_t cut = user.find_first_of("\\/"); cut != std::string::npos) {
    t.domain = user.substr(0, cut);
    t.username = user.substr(cut + 1);
  } else {
    t.username = user;
  }
  return t;
}

// ---------------------------------------------------------------------------
// The socket.

void Server::refuseHeldConsole(http::WebSocket& ws, http::TcpConn& guacd, const std::string& key,
                               const consoleLocks::acquired& held, const std::string& user) {
  log.Info("console refused: already held",
           {{"target", key}, {"holder", held.holder}, {"asked", user}});
  // The refusal travels as a close reason, which is why the caller upgrades the socket before
  // asking for the lock. The two-second deadline is there so that an unresponsive client does not
  // hold this up for long.
  ws.CloseWith(http::kClosePolicyViolation,
               "held by " + held.holder + ", opened " + humanSince(held.age),
               std::chrono::steady_clock::now() + std::chrono::seconds(2));
  guacd.Close();
  ws.Close();
}

void Server::handleVMConsole(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // Logs whether a token came along, not the token itself.
  log.Info("console: request received", {{"vm", name}, {"hasToken", !bearerToken(r).empty()}});
  if (guacdAddr.empty()) {
    writeError(w, 503, "interactive console not configured (no -guacd)");
    return;
  }
  const Context& ctx = r.context();
  const std::string user = jobActor(r);
  auto target = resolveConsoleTarget(ctx, name);
  if (!target) {
    log.Warn("console: cannot resolve target", {{"vm", name}, {"err", target.error()}});
    writeError(w, 422, target.error().message());
    return;
  }
  const std::string width = queryDefault(r, "w", "1280");
  const std::string height = queryDefault(r, "h", "800");
  const std::string dpi = queryDefault(r, "dpi", "96");
  // Every attempt that gets this far is on record, refused or not.
  audit(r, name, "OpenVMConsole",
        "interactive console opened on " + name + " via host " + target->hostName + " (" +
            target->address + "), authenticating as the shared console credential",
        {{"host", target->hostName}, {"address", target->address}});

  // Dialled before the upgrade, while a failure can still be answered with an ordinary HTTP
  // status.
  auto guacd = http::DialTCP(guacdAddr, kGuacdDialTimeout);
  if (!guacd) {
    serverError(w, "dial guacd", guacd.error());
    return;
  }
  auto upgraded = http::UpgradeWebSocket(r, w, consoleUpgradeOptions());
  if (!upgraded) {
    (*guacd)->Close();
    log.Warn("console websocket upgrade failed", {{"vm", name}, {"err", upgraded.error()}});
    return;
  }
  // Shared ownership, because the socket also goes to closerFor, and that closer can be called by
  // another request while this one is still running.
  std::shared_ptr<http::WebSocket> ws = std::move(*upgraded);
  log.Info("console websocket upgraded; starting guacd handshake",
           {{"vm", name}, {"host", target->address}});

  const std::string key = consoleKey("vm", name);
  // The same user's second window takes the console over and ends the first; another user's gets
  // id 0. In that case nothing was acquired, so the refusal returns without a release.
  auto held = consoleLocks.acquire(key, user, closerFor(ws));
  if (held.id == 0) {
    refuseHeldConsole(*ws, **guacd, key, held, user);
    return;
  }
  // The lambda holds target by reference, which is sound because target lives until the handler
  // returns.
  auto session = runConsoleSession(
      *ws, **guacd, vmConsoleParams(*target, width, height, dpi), width, height, dpi,
      "vm " + name, target->address, [&](const Error& e) { return target->handshakeFailure(e); });
  if (!session) {
    log.Warn("console handshake failed",
             {{"vm", name}, {"host", target->address}, {"err", session.error()}});
  }
  // The id goes along with the key, because a newer window of the same user may have taken over
  // the key while this session was ending.
  consoleLocks.release(key, held.id);
  (*guacd)->Close();
  ws->Close();
}

}  // namespace wendrel::rest
