// Capturing a VM into a new template: the centre writes the template
// "Capturing" and queues one "VMCaptureTemplate" job on the host that runs
// the VM; the agent copies the disk (generalising the guest first when
// asked) and the job's result settles the template.
#include <optional>
#include <string>
#include <utility>

#include "api/types/validate.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/controllers/job_kinds.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/templates.h"
#include "centre/rest/vms.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

struct captureBody {
  std::string templateName;
  std::string description;
  std::string library;
  bool generalise = false;
  std::string guestSecret;
  bool discardSavedState = false;
};
WENDREL_JSON(captureBody,
             F("template", &R::templateName),
             F("description", &R::description),
             F("library", &R::library),
             F("generalise", &R::generalise),
             F("guestSecret", &R::guestSecret),
             F("discardSavedState", &R::discardSavedState))

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

void Server::handleVMCapture(http::ResponseWriter& w, http::Request& r) {
  const std::string vmName = r.pathValue("name");
  captureBody body;
  if (!decodeActionBody(w, r, body)) return;
  const std::string name(TrimSpace(body.templateName));
  // The name becomes the image's file name in the library folder.
  if (auto safe = types::ValidateFileSafeName("template", name); !safe) {
    writeError(w, 400, safe.error().message());
    return;
  }
  std::string_view library = TrimSpace(body.library);
  while (!library.empty() && library.back() == '\\') library.remove_suffix(1);
  if (library.empty()) {
    writeError(w, 400, "a library folder is required: it is where the captured image is written");
    return;
  }
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, vmName);
  if (!vm) return;
  const std::string taken = "a template named " + name + " already exists";
  if (auto existing = store->GetVMTemplate(ctx, name); existing && *existing) {
    writeError(w, 409, taken);
    return;
  }
  auto host = holdingHost(*this, w, ctx, *vm);
  if (!host) return;
  credentialPair guest;
  if (body.generalise) {
    auto creds = resolveSecretCreds(r, body.guestSecret);
    if (!creds) {
      writeError(w, 400,
                 "guest credential: " + creds.error().message() +
                     " — sysprep runs inside the guest, so capturing with generalise needs an "
                     "account that can log in there");
      return;
    }
    guest = std::move(*creds);
  }

  const std::string dest = std::string(library) + "\\" + name + ".vhdx";
  const std::string actor = jobActor(r);
  types::VMTemplate t = templateFromVM(*vm, {.name = name,
                                             .description = body.description,
                                             .dest = dest,
                                             .generalise = body.generalise,
                                             .host = *host,
                                             .actor = actor,
                                             .now = store->Now().UTC()});
  // Created only under a free name: of two captures of one name, one gets
  // the name and the other its 409, so they never write one image.
  auto created = store->CreateVMTemplate(ctx, t);
  if (!created) {
    serverError(w, "create template record", created.error());
    return;
  }
  if (!*created) {
    writeError(w, 409, taken);
    return;
  }

  auto queued = store->EnqueueJob(
      ctx, vmJob(*host, std::string(controllers::JobKind::VMCaptureTemplate),
                 {{"vm", vmName},
                  {"template", name},
                  {"dest", dest},
                  {"generalise", boolText(body.generalise)},
                  {"discardSaved", boolText(body.discardSavedState)},
                  {"guestUser", guest.username},
                  {"guestPass", guest.password}},
                 actor));
  if (!queued) {
    const std::string why = "the capture job could not be enqueued: " + queued.error().message();
    auto marked = store->UpdateVMTemplate(ctx, name, [&](types::VMTemplate& cur) {
      cur.status = types::VMTemplateStatus{};
      cur.status.phase = std::string(types::VMTemplatePhase::Failed);
      cur.status.message = why;
      return true;
    });
    if (!marked) {
      log.Error("mark template failed after enqueue failure",
                {{"template", name}, {"err", marked.error()}});
    }
    serverError(w, "enqueue capture job", queued.error());
    return;
  }

  // Only the job ID is added, and only while none is recorded: a settlement
  // that came first (a quick cancel) stands.
  const std::string jobID = queued->id;
  auto recorded = store->UpdateVMTemplate(ctx, name, [&](types::VMTemplate& cur) {
    if (!cur.status.jobId.empty()) return false;
    cur.status.jobId = jobID;
    return true;
  });
  t.status.jobId = jobID;
  if (!recorded) {
    log.Error("record capture job id on template",
              {{"template", name}, {"job", jobID}, {"err", recorded.error()}});
  } else if (*recorded) {
    t = std::move(**recorded);
  }

  std::string message = "capture " + vmName + " as template " + name;
  if (body.generalise) message += " (generalising the source VM with sysprep)";
  audit(r, vmName, controllers::JobKind::VMCaptureTemplate, message,
        {{"vm", vmName}, {"template", name}, {"host", *host}});
  writeJSONText(w, 202, viewTemplate(templateClusters(ctx), t));
}

}  // namespace wendrel::rest
