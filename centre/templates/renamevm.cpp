/*
 * Moves a VM's desired record from its old name to its new one once the rename job has succeeded.
 * Both names come from the job's parameters. The old record must exist and the new name must be
 * free before anything is written, and a check or store call that fails ends the run at once, so
 * later steps can rely on what earlier ones found.
 */
#include "centre/templates/renamevm.h"

#include <string>
#include <utility>

#include "api/types/enums.h"
#include "base/unicode.h"
#include "centre/store/store.h"

namespace wendrel::templates {
namespace {

// An absent key and a value of white space alone both come back empty, so one empty() test covers
// either: " \t" reads the same as no key.
std::string trimmedParam(const types::Job& job, std::string_view key) {
  auto it = job.params.find(std::string(key));
  return it == job.params.end() ? std::string() : std::string(TrimSpace(it->second));
}

}  // namespace

void ApplyRename(const Context& ctx, store::Store& store, const Logger& log,
                 std::string_view state, const types::Job& job) {
  if (state != types::JobState::Succeeded) return;
  const std::string from = trimmedParam(job, "vm");
  const std::string to = trimmedParam(job, "newName");
  if (from.empty() || to.empty()) {
    log.Error("rename: job carries no names", {{"job", job.id}, {"from", from}, {"to", to}});
    return;
  }
  // Hyper-V names ignore letter case: a new spelling is the same VM.
  if (EqualFold(from, to)) return;

  // The result has two layers: the outer one is false when the read failed, the inner one when it
  // worked but found no record.
  auto old = store.GetVM(ctx, from);
  if (!old) {
    log.Error("rename: get vm", {{"vm", from}, {"err", old.error()}});
    return;
  }
  if (!*old) {
    log.Info("rename: no desired state under the old name; nothing to re-key",
             {{"from", from}, {"to", to}});
    return;
  }
  auto taken = store.GetVM(ctx, to);
  if (!taken) {
    log.Error("rename: get vm", {{"vm", to}, {"err", taken.error()}});
    return;
  }
  if (*taken) {
    log.Error("rename: a VM is already declared under the new name; desired state was NOT "
              "re-keyed",
              {{"from", from}, {"to", to}});
    return;
  }

  // Only the name is changed, so the spec and labels travel with the record. old is moved from
  // here and must not be read again.
  types::VM renamed = std::move(**old);
  renamed.meta.name = to;
  // Written first: a failure after this leaves the VM declared twice, which
  // an operator can see and fix, rather than not declared at all.
  if (auto put = store.PutVM(ctx, renamed); !put) {
    log.Error("rename: write the new record", {{"from", from}, {"to", to}, {"err", put.error()}});
    return;
  }
  if (auto del = store.DeleteVM(ctx, from); !del) {
    log.Error("rename: the new record was written and the old one could not be removed; the VM "
              "is declared twice",
              {{"from", from}, {"to", to}, {"err", del.error()}});
    return;
  }
  log.Info("re-keyed desired state after rename", {{"from", from}, {"to", to}});
}

}  // namespace wendrel::templates
