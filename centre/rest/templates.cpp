// The template library: list, read, declare or edit, and delete templates,
// each shown with whether it can be deployed now.
//
// A template's record is shared by three writers: an operator's edit, a
// capture recording its job, and the settlement of that job. Each changes
// only its own members inside one atomic update of the stored record, so
// none undoes another's change.
#include "centre/rest/templates.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/types/enums.h"
#include "api/types/validate.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/refs/csv.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// --- the rules ------------------------------------------------------------------

templateClusterIndex::templateClusterIndex(std::vector<types::Cluster> clusters)
    : clusters_(std::move(clusters)) {
  // The map holds positions in clusters_, not copies, so clusters_ must keep its order and size
  // once the index is built.
  byName_.reserve(clusters_.size());
  for (size_t i = 0; i < clusters_.size(); ++i) {
    // Keys are lower-cased, and try_emplace keeps the first entry for a key. With "Lab" at 0 and
    // "LAB" at 1, both spellings find the cluster at 0.
    byName_.try_emplace(ToLower(clusters_[i].meta.name), i);
  }
}

// Lower-cases the name just as the constructor did, so the lookup ignores case. The pointer refers
// into clusters_ and must not outlive the index; null means no cluster has that name.
const types::Cluster* templateClusterIndex::find(std::string_view name) const {
  auto it = byName_.find(ToLower(name));
  return it == byName_.end() ? nullptr : &clusters_[it->second];
}

// An empty result means there is no known objection, not that the image was seen. A template
// without a source cluster, or whose cluster is not in the index, gets the empty answer too, so an
// empty index marks nothing as unavailable.
std::string templateUnavailable(const templateClusterIndex& clusters, const types::VMTemplate& t) {
  if (t.sourceCluster.empty()) return {};
  const types::Cluster* c = clusters.find(t.sourceCluster);
  if (!c) return {};
  // The check is handed a span of one, so that only the template's own source cluster is
  // considered.
  return refs::TemplateImageMissing(std::span<const types::Cluster>(c, 1), t);
}

// Deployable takes all three: phase Ready, an image path, and no objection from
// templateUnavailable. A template still at Capturing can therefore show deployable false with no
// "unavailable" text beside it.
std::string viewTemplate(const templateClusterIndex& clusters, const types::VMTemplate& t) {
  const std::string unavailable = templateUnavailable(clusters, t);
  const bool deployable = t.status.phase == types::VMTemplatePhase::Ready &&
                          !t.sourceDiskPath.empty() && unavailable.empty();
  // The record's own members first, then the two the view adds, inside the
  // same object.
  std::string out = json::Encode(t);
  // Works on the encoded text: {"name":"a"} loses its brace, gains ,"deployable":true and is
  // closed again below. The leading comma relies on the record encoding as an object with at least
  // one member.
  out.pop_back();  // the record's closing brace
  out += deployable ? ",\"deployable\":true" : ",\"deployable\":false";
  if (!unavailable.empty()) {
    out += ",\"unavailable\":";
    json::AppendQuoted(out, unavailable);
  }
  out += '}';
  return out;
}

// Checks only what an operator may edit, and stops at the first problem, whose text
// handlePutTemplate sends back with a 400. Nothing is changed, so values keep the spelling they
// came in.
Status validateTemplateProfile(const types::VMTemplate& t) {
  // 0 passes as well as 1 and 2: it stands for a generation left unset, which the message does not
  // mention.
  if (t.hyperVGeneration < 0 || t.hyperVGeneration > 2) {
    return Fail("hyperVGeneration must be 1 or 2");
  }
  const std::string secureBoot = ToLower(t.secureBoot);
  if (!secureBoot.empty() && secureBoot != "off" && secureBoot != "linux" &&
      secureBoot != "windows") {
    return Fail("secureBoot must be \"windows\", \"linux\" or \"off\"");
  }
  if (t.processorCount < 0) return Fail("processorCount cannot be negative");
  // A maximum of 0 means none was given, so the comparison is skipped: a minimum of 4 GiB with a
  // maximum of 0 passes, as does a minimum equal to the maximum. Only a minimum above a non-zero
  // maximum is refused.
  if (t.dynamicMemory && t.dynamicMemory->maxBytes != 0 &&
      t.dynamicMemory->minBytes > t.dynamicMemory->maxBytes) {
    return Fail("dynamic memory minimum is above its maximum");
  }
  for (size_t i = 0; i < t.additionalDisks.size(); ++i) {
    if (t.additionalDisks[i].sizeBytes == 0) {
      // Disks are numbered from 1 in the message, so index 0 is reported as "additional disk 1".
      return Fail("additional disk " + std::to_string(i + 1) +
                  " has no size; a data disk created at deploy needs one");
    }
  }
  // Everything below concerns the guest profile, which is optional; a template without one is
  // already valid here.
  if (!t.guest) return Ok();
  const types::GuestProfileSpec& g = *t.guest;
  const std::string os = ToLower(g.osFamily);
  if (!os.empty() && os != "windows") {
    return Fail(
        "guest.osFamily must be \"windows\" (Linux guests use cloud-init, which is not "
        "implemented)");
  }
  if (g.domainJoin) {
    if (TrimSpace(g.domainJoin->domain).empty()) {
      return Fail("guest.domainJoin.domain is required when joining a domain");
    }
    if (TrimSpace(g.domainJoin->credentialSecret).empty()) {
      return Fail(
          "guest.domainJoin.credentialSecret is required: joining a domain needs an account "
          "permitted to do it");
    }
    // Tested only when a domain join is present, so a workgroup on its own is accepted.
    if (!g.workgroup.empty()) {
      return Fail("a guest cannot both join a domain and a workgroup; clear one of them");
    }
  }
  return Ok();
}

// Replaces rather than merges: a member left empty in from empties it in to. The members not
// listed here (name, source, generalised, creation and status) survive an edit, so a new member of
// the record must be added here if operators are to edit it.
void takeTemplateProfile(types::VMTemplate& to, const types::VMTemplate& from) {
  to.description = from.description;
  to.hyperVGeneration = from.hyperVGeneration;
  to.secureBoot = from.secureBoot;
  to.processorCount = from.processorCount;
  to.memoryStartupBytes = from.memoryStartupBytes;
  to.dynamicMemory = from.dynamicMemory;
  to.bootOrder = from.bootOrder;
  to.networkAdapters = from.networkAdapters;
  to.additionalDisks = from.additionalDisks;
  to.guest = from.guest;
}

// Builds the record for a capture from the machine's spec and the request, without touching the
// store. Additional disks and the guest profile are not taken from the machine; they stay at their
// defaults until an edit sets them.
types::VMTemplate templateFromVM(const types::VM& vm, const captureRequest& req) {
  const types::VMSpec& spec = vm.spec;
  types::VMTemplate t;
  t.name = req.name;
  t.description = req.description;
  t.sourceDiskPath = req.dest;
  t.sourceCluster = spec.placement.clusterName;
  // The host is recorded only when the machine has no cluster, so a captured template names one
  // source or the other, never both.
  if (t.sourceCluster.empty()) t.sourceHost = req.host;
  t.generalised = req.generalise;
  t.hyperVGeneration = spec.hyperVGeneration;
  t.secureBoot = spec.secureBoot;
  t.processorCount = spec.processorCount;
  t.memoryStartupBytes = spec.memoryStartupBytes;
  t.dynamicMemory = spec.dynamicMemory;
  t.bootOrder = spec.bootOrder;
  t.networkAdapters = spec.networkAdapters;
  t.createdAt = req.now;
  t.createdBy = req.actor;
  // Capturing keeps viewTemplate from calling the template deployable, and makes
  // handleDeleteTemplate look at the job before removing the record.
  t.status.phase = std::string(types::VMTemplatePhase::Capturing);
  t.status.message = "copying the image into the library";
  return t;
}

// --- the server's steps -----------------------------------------------------------

templateClusterIndex Server::templateClusters(const Context& ctx) {
  auto clusters = store->ListClusters(ctx);
  if (!clusters) {
    log.Warn("template availability: list clusters failed", {{"err", clusters.error()}});
    // A failed listing is logged and yields an empty index, so templates can still be read; none
    // is then shown as unavailable.
    return {};
  }
  return templateClusterIndex(std::move(*clusters));
}

// Changes t as it goes: each adapter that names a port has its switch and VLAN cleared, so this
// must run before the record is stored. Adapters without a port name keep theirs.
Status Server::resolveTemplateDvports(const Context& ctx, types::VMTemplate& t) {
  std::optional<std::vector<types::Dvport>> ports;
  for (auto& nic : t.networkAdapters) {
    if (nic.dvportName.empty()) continue;
    // The ports are listed on the first adapter that names one and reused for the rest, so a
    // template with no named ports costs no read of the store.
    if (!ports) {
      WASSIGN(auto listed, store->ListDvports(ctx));
      ports = std::move(listed);
    }
    const bool known = std::any_of(ports->begin(), ports->end(), [&](const types::Dvport& p) {
      return EqualFold(p.name, nic.dvportName);
    });
    if (!known) {
      return Fail("no distributed port named " + GoQuote(nic.dvportName) +
                  " is defined on any cluster or host. A template resolves its ports when it is "
                  "deployed, so the name only has to exist somewhere — but it has to exist");
    }
    // The port of the deploy target's own scope supplies both.
    nic.switchName.clear();
    nic.vlanID = 0;
  }
  return Ok();
}

// The second value is wording for the refusal, used only when the first is true: the job's kind,
// or a general phrase if the job could not be read.
std::pair<bool, std::string> Server::captureStillRunning(const Context& ctx,
                                                         const types::VMTemplate& t) {
  if (t.status.jobId.empty()) return {false, ""};
  auto job = store->GetJob(ctx, t.status.jobId);
  // Unable to tell: refusing keeps a copy still writing from losing its record.
  if (!job) return {true, "its capture job"};
  // A job whose record is gone counts as ended; otherwise its template could never be deleted.
  if (!*job) return {false, ""};
  const std::string& state = (*job)->state;
  // Only these three states count as ended. Any other, including one added later, is taken as
  // still running and blocks the delete.
  if (state == types::JobState::Succeeded || state == types::JobState::Failed ||
      state == types::JobState::Cancelled) {
    return {false, ""};
  }
  return {true, (*job)->kind};
}

// --- the routes ---------------------------------------------------------------------

void Server::handleListTemplates(http::ResponseWriter& w, http::Request& r) {
  auto templates = store->ListVMTemplates(r.context());
  if (!templates) {
    serverError(w, "list templates", templates.error());
    return;
  }
  // Clusters are read once for the whole list, not once per template.
  const templateClusterIndex clusters = templateClusters(r.context());
  std::string out = "[";
  for (const auto& t : *templates) {
    // The text starts as "[", so a size above 1 means an element is already there and a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += viewTemplate(clusters, t);
  }
  out += ']';
  writeJSONText(w, 200, std::move(out));
}

// An empty result means the reply, 404 or server error, has already been written; the caller must
// return without writing another.
std::optional<types::VMTemplate> Server::templateOrReply(http::ResponseWriter& w,
                                                         const Context& ctx,
                                                         const std::string& name) {
  auto t = store->GetVMTemplate(ctx, name);
  if (!t) {
    serverError(w, "get template", t.error());
    return std::nullopt;
  }
  if (!*t) {
    writeError(w, 404, "template not found");
    return std::nullopt;
  }
  return std::move(**t);
}

void Server::handleGetTemplate(http::ResponseWriter& w, http::Request& r) {
  auto t = templateOrReply(w, r.context(), r.pathValue("name"));
  if (!t) return;
  writeJSONText(w, 200, viewTemplate(templateClusters(r.context()), *t));
}

void Server::handlePutTemplate(http::ResponseWriter& w, http::Request& r) {
  const std::string name(TrimSpace(r.pathValue("name")));
  types::VMTemplate body;
  if (!decodeStrictBody(w, r, "invalid template body", body)) return;
  // A captured template's name becomes its image's file name.
  if (auto safe = types::ValidateFileSafeName("template", name); !safe) {
    writeError(w, 400, safe.error().message());
    return;
  }
  // The name in the path wins over whatever name the body carries.
  body.name = name;
  const Context& ctx = r.context();
  auto stored = store->GetVMTemplate(ctx, name);
  if (!stored) {
    serverError(w, "get template", stored.error());
    return;
  }
  // A first answer only: it decides whether the checks for a new template apply, and the create
  // below may still turn it to true.
  bool existed = stored->has_value();
  if (!existed) {
    const std::string path(TrimSpace(body.sourceDiskPath));
    if (path.empty()) {
      writeError(w, 400,
                 "sourceDiskPath is required: a template declared by hand must point at a VHDX "
                 "already in the library. To build one from a running machine, capture it from "
                 "the VM instead.");
      return;
    }
    if (body.sourceHost.empty() && body.sourceCluster.empty()) {
      writeError(w, 400,
                 "sourceHost or sourceCluster is required: the centre has to know who can read " +
                     path);
      return;
    }
    // Creation and status are set here whatever the body says. The image is declared to exist
    // already, so the template starts at Ready with no capture job.
    body.createdAt = store->Now().UTC();
    body.createdBy = jobActor(r);
    body.status = types::VMTemplateStatus{};
    body.status.phase = std::string(types::VMTemplatePhase::Ready);
    body.status.capturedAt = body.createdAt;
  }
  if (auto valid = validateTemplateProfile(body); !valid) {
    writeError(w, 400, valid.error().message());
    return;
  }
  if (auto ports = resolveTemplateDvports(ctx, body); !ports) {
    writeError(w, 400, ports.error().message());
    return;
  }

  std::optional<types::VMTemplate> saved;
  if (!existed) {
    auto created = store->CreateVMTemplate(ctx, body);
    if (!created) {
      serverError(w, "put template", created.error());
      return;
    }
    if (*created) saved = body;
    // Otherwise a capture or another declaration took the name since it was
    // read: this request edits that template instead of replacing it.
    existed = !*created;
  }
  if (existed) {
    // The profile comes from the body; what the centre owns (the image, its
    // source and size, the status, the creation) stays as stored at the
    // moment of the write, so a capture settled meanwhile stands.
    bool read = false;
    // read is set once the record is in hand, so a failure can be reported as one of reading or
    // one of writing.
    auto edited = store->UpdateVMTemplate(ctx, name, [&](types::VMTemplate& cur) {
      read = true;
      takeTemplateProfile(cur, body);
      return true;
    });
    if (!edited) {
      serverError(w, read ? "put template" : "get template", edited.error());
      return;
    }
    // No record came back: the template was deleted after it was found above, and an edit does not
    // bring it back.
    if (!*edited) {
      writeError(w, 404, "template not found");
      return;
    }
    saved = std::move(*edited);
  }
  audit(r, "centre", existed ? "EditTemplate" : "CreateTemplate", "template " + name,
        {{"template", name}});
  writeJSONText(w, 200, viewTemplate(templateClusters(ctx), *saved));
}

void Server::handleDeleteTemplate(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto got = templateOrReply(w, ctx, name);
  if (!got) return;
  const types::VMTemplate& t = *got;
  if (t.status.phase == types::VMTemplatePhase::Capturing) {
    // Only a template at Capturing gets this check; in any other phase the delete goes ahead
    // without looking at a job.
    if (auto [running, kind] = captureStillRunning(ctx, t); running) {
      writeError(w, 409,
                 "template " + name + " is still being captured (" + kind +
                     " is running); cancel that job first, or the copy carries on writing into "
                     "the library with nothing tracking it");
      return;
    }
    log.Warn("deleting a template left at Capturing by a job that already ended",
             {{"template", name}, {"job", t.status.jobId}});
  }
  if (auto del = store->DeleteVMTemplate(ctx, name); !del) {
    serverError(w, "delete template", del.error());
    return;
  }
  // got is this handler's own copy, so the image path can still be recorded after the stored
  // record is gone.
  audit(r, "centre", "DeleteTemplate",
        "deleted template " + name + " (its image at " + t.sourceDiskPath +
            " was left in place)",
        {{"template", name}, {"image", t.sourceDiskPath}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
