// The hosts resource: operators declare, read, list and forget hosts; reads
// add why an offline host is silent.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/enums.h"
#include "api/types/objects.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/audit.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/storage_guards.h"
#include "centre/store/store.h"
#include "centre/watch/last_power_job.h"

namespace wendrel::rest {

namespace {

constexpr size_t kHostBodyLimit = 1 << 20;
// How far back the power jobs that may explain a silence are read.
constexpr Duration kQuietJobWindow = std::chrono::hours(24 * 90);

}  // namespace

// ---------------------------------------------------------------------------
// Quiet reasons.

std::vector<store::HostView> markHostsQuiet(std::vector<store::HostView> views,
                                            const std::vector<types::Job>& jobs, Time now) {
  const watch::PowerJobsByHost byHost = watch::GroupPowerJobsByHost(jobs);
  for (auto& view : views) {
    view.quiet.reset();
    if (view.online) continue;
    const auto job = watch::LastPowerJob(byHost, view);
    if (!job) continue;
    std::string reason;
    if (job->kind == "ShutdownHost") {
      reason = "shutdown";
    } else if (now.Sub(job->updatedAt) >= kRebootOverdueAfter) {
      reason = "rebootOverdue";
    } else {
      reason = "rebooting";
    }
    view.quiet = store::QuietBecause{std::move(reason), job->updatedAt, job->createdBy};
  }
  return views;
}

void Server::withQuietReasons(const Context& ctx, std::vector<store::HostView>& views) {
  bool anyOffline = false;
  for (const auto& v : views) anyOffline = anyOffline || !v.online;
  if (!anyOffline) return;
  const Time now = Time::Now();
  // A failed read only costs the reasons: the hosts themselves were read.
  auto jobs = store->ListPowerJobsSince(ctx, now.Add(-kQuietJobWindow));
  if (!jobs) return;
  views = markHostsQuiet(std::move(views), *jobs, now);
}

// ---------------------------------------------------------------------------
// Handlers.

void Server::handleListHosts(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto hosts = store->ListHosts(ctx);
  if (!hosts) {
    serverError(w, "list hosts", hosts.error());
    return;
  }
  withQuietReasons(ctx, *hosts);
  // Set even when empty, so that an empty fleet reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<store::HostView>>(std::move(*hosts)));
}

void Server::handleGetHost(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto host = store->GetHost(ctx, r.pathValue("name"));
  if (!host) {
    serverError(w, "get host", host.error());
    return;
  }
  if (!*host) {
    writeError(w, 404, "host not found");
    return;
  }
  std::vector<store::HostView> one{std::move(**host)};
  withQuietReasons(ctx, one);
  writeJSON(w, 200, one.front());
}

void Server::handleGetStatus(http::ResponseWriter& w, http::Request& r) {
  auto status = store->GetStatus(r.context(), r.pathValue("name"));
  if (!status) {
    serverError(w, "get status", status.error());
    return;
  }
  if (!*status) {
    writeError(w, 404, "no status reported for host");
    return;
  }
  writeJSON(w, 200, **status);
}

GuardOutcome Server::hostSpecGuards(const Context& ctx, const std::string& name,
                                    const types::HostSpec& next,
                                    const std::optional<types::Host>& stored) {
  WASSIGN(const std::string claim,
          checkISCSIClaim(ctx, "host", name, next.storage.iscsi,
                          stored ? stored->spec.storage.iscsi : std::nullopt));
  if (!claim.empty()) return specRefusal{409, claim};
  const types::HostNetworkingSpec none;
  if (auto refusal = storageNetworkRefusal(stored ? stored->spec.networking : none, next.networking);
      !refusal.empty()) {
    return specRefusal{400, std::move(refusal)};
  }
  return std::nullopt;
}

bool Server::answerGuards(http::ResponseWriter& w, const GuardOutcome& outcome,
                          std::string_view op, std::string_view prefix) {
  if (!outcome) {
    serverError(w, op, outcome.error());
    return true;
  }
  if (!*outcome) return false;
  writeError(w, (*outcome)->code, std::string(prefix) + (*outcome)->text);
  return true;
}

void Server::handlePutHost(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // A body over the limit is a bad body like any other: 400, never 413.
  auto body = r.readBody(kHostBodyLimit);
  if (!body) {
    writeError(w, 400, "invalid host body: " + body.error().message());
    return;
  }
  types::Host host;
  // Strict at every depth, so a misspelt member is refused rather than
  // silently dropped from the host's desired state; only the first JSON
  // value is read.
  if (auto dec = json::DecodeStrict(*body, host, /*allowTrailing=*/true); !dec) {
    writeError(w, 400, "invalid host body: " + dec.error().message());
    return;
  }
  host.meta.name = name;

  const Context& ctx = r.context();
  // A stored record that cannot be read counts as none: the guards then
  // judge the whole spec as new, which refuses more, never less.
  std::optional<types::Host> stored;
  if (auto got = store->GetDesiredHost(ctx, name); got && *got) stored = std::move(**got);
  const types::HostSpec storedSpec = stored ? stored->spec : types::HostSpec{};

  if (answerGuards(w, hostSpecGuards(ctx, name, host.spec, stored))) return;

  auto written = store->PutDesiredHost(ctx, host);
  if (!written) {
    writeFailed(w, "put desired host", written.error());
    return;
  }
  auditWrite(r, "Host", name, stored.has_value(), stored ? stored->meta.generation : 0,
             written->meta.generation, specChanges(storedSpec, written->spec));
  writeJSON(w, 200, *written);
}

void Server::handleDeleteHost(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // Only the centre forgets the host: nothing is sent to its agent.
  if (auto del = store->DeleteHost(r.context(), name); !del) {
    serverError(w, "delete host", del.error());
    return;
  }
  audit(r, name, "DeleteHost", "removed from management");
  w.writeHeader(204);
}

}  // namespace wendrel::rest
