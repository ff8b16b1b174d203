/*
 * Turns results and failures into JSON replies. The error paths form a chain: writeFailed sends an
 * Invalid error's own message as a 400 and passes other kinds to serverError, which logs the cause
 * and shows the client a fixed text; both end in writeError and then writeJSONText.
 */
#include "centre/rest/reply.h"

#include "api/types/scrub.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

void writeJSONText(http::ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  json::Writer out(body);
  out.BeginObject();
  out.Key("error");
  out.String(message);
  out.EndObject();
  writeJSONText(w, status, std::move(body));
}

types::Job redactJob(const types::Job& job) {
  types::Job out = job;
  // Only the copy is scrubbed; the caller's job keeps its parameters.
  out.params = types::ScrubSensitiveParams(job.params);
  return out;
}

void Server::serverError(http::ResponseWriter& w, std::string_view op, const Error& err) const {
  log.Error("rest " + std::string(op) + " failed", {{"err", err}});
  writeError(w, 500, "internal error");
}

void Server::writeFailed(http::ResponseWriter& w, std::string_view op, const Error& err) const {
  if (err.Is(ErrorKind::Invalid)) {
    writeError(w, 400, err.message());
    return;
  }
  serverError(w, op, err);
}

}  // namespace wendrel::rest
