// The job queue over REST: the list the web UI polls, one job, the cancel,
// and the generic endpoint that queues any agent job.
#include <map>
#include <string>
#include <vector>

#include "api/types/library.h"
#include "api/types/scrub.h"
#include "base/json.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"
#include "centre/templates/settle.h"

namespace wendrel::rest {

namespace {

// The body of POST /api/v1/jobs.
struct enqueueBody {
  std::string hostName;
  std::string kind;
  std::map<std::string, std::string> params;
};
WENDREL_JSON(enqueueBody, F("hostName", &R::hostName), F("kind", &R::kind),
             F("params", &R::params))

// Writes job as json::Encode(redactJob(job)) would, without copying it:
// the list holds every job and audit record ever written, and the web UI
// asks for it every few seconds.
void writeRedactedJob(json::Writer& out, const types::Job& job) {
  out.BeginObject();
  out.Key("id");
  out.String(job.id);
  out.Key("hostName");
  out.String(job.hostName);
  out.Key("kind");
  out.String(job.kind);
  // "params" is left out when nothing survives the scrub.
  bool opened = false;
  for (const auto& [key, value] : job.params) {
    if (types::IsSensitiveJobParam(key)) continue;
    if (!opened) {
      out.Key("params");
      out.BeginObject();
      opened = true;
    }
    out.Key(key);
    out.String(value);
  }
  if (opened) out.EndObject();
  out.Key("state");
  out.String(job.state);
  if (!job.message.empty()) {
    out.Key("message");
    out.String(job.message);
  }
  if (!job.createdBy.empty()) {
    out.Key("createdBy");
    out.String(job.createdBy);
  }
  out.Key("createdAt");
  json::Codec<Time>::Write(out, job.createdAt);
  out.Key("updatedAt");
  json::Codec<Time>::Write(out, job.updatedAt);
  out.EndObject();
}

// A rough size of one encoded job, so the reply buffer grows a few times
// rather than once per doubling from empty.
constexpr size_t kJobBytesGuess = 256;

}  // namespace

void Server::handleListJobs(http::ResponseWriter& w, http::Request& r) {
  auto jobs = store->ListJobs(r.context());
  if (!jobs) {
    serverError(w, "list jobs", jobs.error());
    return;
  }
  std::string body;
  body.reserve(2 + jobs->size() * kJobBytesGuess);
  json::Writer out(body);
  out.BeginArray();
  for (const types::Job& job : *jobs) writeRedactedJob(out, job);
  out.EndArray();
  writeJSONText(w, 200, std::move(body));
}

void Server::handleGetJob(http::ResponseWriter& w, http::Request& r) {
  auto job = store->GetJob(r.context(), r.pathValue("id"));
  if (!job) {
    serverError(w, "get job", job.error());
    return;
  }
  if (!*job) {
    writeError(w, 404, "job not found");
    return;
  }
  writeJSON(w, 200, redactJob(**job));
}

void Server::handleCancelJob(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto found = store->GetJob(ctx, r.pathValue("id"));
  if (!found) {
    serverError(w, "cancel job", found.error());
    return;
  }
  if (!*found) {
    writeError(w, 404, "job not found");
    return;
  }
  // The record as it stood before the cancel: the capture settle reads its
  // parameters, which the store drops once the job is cancelled.
  const types::Job job = std::move(**found);
  if (types::Terminal(job.state)) {
    writeError(w, 409, "job already finished (" + job.state + ")");
    return;
  }
  const std::string message = "cancelled by " + jobActor(r);
  if (auto upd = store->UpdateJobState(ctx, job.id, std::string(types::JobState::Cancelled),
                                       message);
      !upd) {
    serverError(w, "cancel job", upd.error());
    return;
  }
  if (job.kind == "VMCaptureTemplate") {
    templates::SettleCapture(ctx, *store, log, types::JobState::Cancelled, message, job);
  }
  audit(r, job.hostName, "CancelJob", "cancelled " + job.kind + " job",
        {{"jobId", job.id}, {"kind", job.kind}});
  w.writeHeader(204);
}

void Server::handleEnqueueJob(http::ResponseWriter& w, http::Request& r) {
  enqueueBody body;
  // Members other than the three are refused; text after the object is
  // not read, as with a stream decoder.
  if (!decodeStrictBody(w, r, "invalid job body", body)) return;
  if (body.hostName.empty() || body.kind.empty()) {
    writeError(w, 400, "hostName and kind are required");
    return;
  }
  types::Job job;
  job.hostName = std::move(body.hostName);
  job.kind = std::move(body.kind);
  job.params = std::move(body.params);
  job.createdBy = jobActor(r);
  auto stored = store->EnqueueJob(r.context(), job);
  if (!stored) {
    serverError(w, "enqueue job", stored.error());
    return;
  }
  // No audit record: the job names its creator itself.
  writeJSON(w, 202, redactJob(*stored));
}

}  // namespace wendrel::rest
