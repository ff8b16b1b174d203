// The host address rule, the .rdp file and its download.
#include "centre/rest/rdp.h"

#include "base/quote.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

std::string_view beforeSlash(std::string_view address) {
  return address.substr(0, address.find('/'));
}

}  // namespace

std::string rdpAddress(const store::HostView& host) {
  const auto& vnics = host.desired.spec.networking.managementVNICs;
  for (const auto& v : vnics) {
    if (v.ipConfig && !v.ipConfig->gateway.empty()) {
      if (auto a = beforeSlash(v.ipConfig->address); !a.empty()) return std::string(a);
    }
  }
  for (const auto& v : vnics) {
    if (!v.ipConfig) continue;
    if (auto a = beforeSlash(v.ipConfig->address); !a.empty()) return std::string(a);
  }
  const auto& adapters = host.status.inventory.physicalAdapters;
  for (const auto& a : adapters) {
    if (a.isManagement && !a.ipv4.empty()) return a.ipv4;
  }
  for (const auto& a : adapters) {
    if (!a.ipv4.empty()) return a.ipv4;
  }
  // With no address known, a name must do: computer "n1" in domain "lab.local" gives
  // "n1.lab.local".
  if (!host.status.computerName.empty()) {
    if (host.status.domain.empty()) return host.status.computerName;
    return host.status.computerName + "." + host.status.domain;
  }
  if (!host.fqdn.empty()) return host.fqdn;
  return host.name;
}

// The address line stays open until the line break that starts the fixed settings.
std::string buildRDPFile(std::string_view address) {
  std::string out = "full address:s:";
  out.append(address);
  out.append(
      "\r\n"
      "prompt for credentials:i:1\r\n"
      "administrative session:i:0\r\n"
      "screen mode id:i:2\r\n"
      "use multimon:i:0\r\n"
      "desktopwidth:i:1280\r\n"
      "desktopheight:i:800\r\n"
      "authentication level:i:2\r\n"
      "redirectclipboard:i:1\r\n"
      "redirectprinters:i:0\r\n"
      "audiomode:i:2\r\n");
  return out;
}

void Server::handleHostRDP(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto host = store->GetHost(ctx, name);
  if (!host) {
    serverError(w, "get host", host.error());
    return;
  }
  if (!*host) {
    writeError(w, 404, "host not found");
    return;
  }
  const std::string address = rdpAddress(**host);

  // A download is a read for everyone; only callers who may change the
  // host also have the agent turn Remote Desktop on.
  const session* s = sessionFromCtx(r);
  // With sign-in off there is no session to ask, so every caller counts; with it on, a missing
  // session does not.
  const bool mayChange = !authEnabled || (s != nullptr && (s->role == "admin" || s->role == "operator"));
  if (mayChange) {
    types::Job job;
    job.hostName = name;
    job.kind = "EnableRDP";
    job.createdBy = jobActor(r);
    // A failed enqueue is just logged, as the file is useful without the job. Each permitted
    // download queues another job.
    if (auto queued = store->EnqueueJob(ctx, job); !queued) {
      log.Warn("enqueue EnableRDP failed", {{"host", name}, {"err", queued.error()}});
    }
  }

  // Headers go in before the status is written. Host h1 is offered as "h1.rdp", quoted.
  w.header().set("Content-Type", "application/x-rdp");
  w.header().set("Content-Disposition", "attachment; filename=" + GoQuote(name + ".rdp"));
  w.writeHeader(200);
  (void)w.write(buildRDPFile(address));
}

}  // namespace wendrel::rest
