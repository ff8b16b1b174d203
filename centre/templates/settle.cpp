#include "centre/templates/settle.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/enums.h"
#include "api/types/scrub.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "centre/store/store.h"

namespace wendrel::templates {
namespace {

// A parameter as queued; a key that is absent reads as empty text.
std::string param(const types::Job& job, std::string_view key) {
  auto it = job.params.find(std::string(key));
  return it == job.params.end() ? std::string() : it->second;
}

// A parameter holds one JSON value: members a record does not define are
// ignored, anything after the value is refused.
constexpr json::DecodeOptions kParamJSON{.strict = false, .allowTrailing = false};

}  // namespace

void SettleCapture(const Context& ctx, store::Store& store, const Logger& log,
                   std::string_view state, std::string_view message, const types::Job& job) {
  const std::string name = param(job, "template");
  if (name.empty()) return;
  const bool succeeded = state == types::JobState::Succeeded;
  if (!succeeded && state != types::JobState::Failed && state != types::JobState::Cancelled) {
    return;
  }
  // The change is made to the record as stored at that moment, so that an
  // edit of the template's profile made while the capture ran stands.
  const Time now = store.Now().UTC();
  bool read = false;
  std::string phase;
  auto settled = store.UpdateVMTemplate(ctx, name, [&](types::VMTemplate& t) {
    read = true;
    if (t.status.phase != types::VMTemplatePhase::Capturing) return false;
    if (succeeded) {
      t.status.phase = types::VMTemplatePhase::Ready;
      t.status.message.clear();
      t.status.capturedAt = now;
      t.diskSizeBytes = types::ParseCapturedBytes(message);
    } else {
      t.status.phase = types::VMTemplatePhase::Failed;
      t.status.message = std::string(TrimSpace(message));
      if (t.status.message.empty()) {
        t.status.message =
            "the capture job ended as " + std::string(state) + " without reporting why";
      }
      t.status.capturedAt = Time();
    }
    // The status keeps the jobId the capture was started with.
    phase = t.status.phase;
    return true;
  });
  if (settled) return;
  if (!read) {
    log.Error("template capture: get template", {{"template", name}, {"err", settled.error()}});
    return;
  }
  log.Error("template capture: update template",
            {{"template", name}, {"phase", phase}, {"err", settled.error()}});
}

void SettleDeploy(const Context& ctx, store::Store& store, const Logger& log,
                  std::string_view state, const types::Job& job) {
  if (state != types::JobState::Succeeded) return;
  const std::string vmName = param(job, "vm");
  const std::string specText = param(job, "vmspec");
  if (vmName.empty() || specText.empty()) {
    log.Error("template deploy: job carries no VM spec to author",
              {{"job", job.id}, {"vm", vmName}});
    return;
  }
  types::VM vm;
  if (auto decoded = json::Decode(specText, vm.spec, kParamJSON); !decoded) {
    log.Error("template deploy: unmarshal VM spec",
              {{"job", job.id}, {"vm", vmName}, {"err", decoded.error()}});
    return;
  }
  vm.meta.name = vmName;
  if (auto put = store.PutVM(ctx, vm); !put) {
    log.Error("template deploy: author VM desired state",
              {{"job", job.id}, {"vm", vmName}, {"err", put.error()}});
    return;
  }
  log.Info("deployed VM authored from template",
           {{"vm", vmName}, {"template", param(job, "template")}});
}

void ApplyMovedDiskPaths(const Context& ctx, store::Store& store, const Logger& log,
                         std::string_view state, const types::Job& job) {
  if (state != types::JobState::Succeeded) return;
  const std::string vmName = param(job, "vm");
  const std::string disksText = param(job, "disks");
  if (vmName.empty() || disksText.empty()) {
    log.Error("move storage: job carries no destination paths", {{"job", job.id}, {"vm", vmName}});
    return;
  }
  std::vector<std::string> paths;
  if (auto decoded = json::Decode(disksText, paths, kParamJSON); !decoded) {
    log.Error("move storage: unmarshal destination paths",
              {{"job", job.id}, {"vm", vmName}, {"err", decoded.error()}});
    return;
  }
  auto got = store.GetVM(ctx, vmName);
  if (!got || !*got) {
    log.Error("move storage: get vm", {{"vm", vmName},
                                       {"ok", got.has_value() && got->has_value()},
                                       {"err", got ? std::string() : got.error().message()}});
    return;
  }
  types::VM vm = std::move(**got);
  auto& disks = vm.spec.disks;
  if (paths.size() != disks.size()) {
    // The disks were added or removed after the move was queued: which path
    // belongs to which disk is no longer known.
    log.Warn("move storage: disk count changed since the move was queued; leaving paths to the "
             "observed sync",
             {{"vm", vmName}, {"planned", paths.size()}, {"now", disks.size()}});
    return;
  }
  bool changed = false;
  for (size_t i = 0; i < disks.size(); ++i) {
    // A size on a moved disk is stale: the copy keeps whatever the agent
    // observes next.
    if (EqualFold(disks[i].path, paths[i]) && disks[i].sizeBytes == 0) continue;
    disks[i].path = paths[i];
    disks[i].sizeBytes = 0;
    changed = true;
  }
  if (!changed) return;
  if (auto put = store.PutVM(ctx, vm); !put) {
    log.Error("move storage: author moved disk paths", {{"vm", vmName}, {"err", put.error()}});
    return;
  }
  log.Info("authored moved disk paths", {{"vm", vmName}, {"dest", param(job, "dest")}});
}

}  // namespace wendrel::templates
