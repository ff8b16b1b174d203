// Starting a finished migration again: from its copied disks when the copy
// was complete, else from the beginning.
#include <algorithm>
#include <string>

#include "base/unicode.h"
#include "centre/rest/migration.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// Decides whether a retry may keep the copied disks. The empty check matters because all_of is
// true for an empty list, which would let a migration that never listed a disk skip its copy.
// Every disk must have a changeId: with three disks and one changeId missing, the answer is false
// and the whole copy starts over.
bool copyFinished(const types::MigrationStatus& s) {
  return !s.disks.empty() &&
         std::all_of(s.disks.begin(), s.disks.end(), [](const auto& d) { return !d.changeId.empty(); });
}

void Server::handleRetryMigration(http::ResponseWriter& w, http::Request& r) {
  auto m = migrationOrReply(w, r);
  if (!m) return;
  auto& s = m->status;
  if (!types::MigrationTerminal(s.phase)) {
    writeError(w, 409,
               "this migration is still running (" + ToLower(s.phase) + "). Cancel it first if you want to start again.");
    return;
  }
  const Time now = store->Now().UTC();
  s.message.clear();
  s.finishedAt = Time();
  s.jobId.clear();
  s.cancelRequested = false;
  s.cancelRequestedBy.clear();
  s.cancelRequestedAt = Time();
  // The release is withdrawn; when the source was found off stays known.
  s.cutoverReleased = false;
  s.cutoverRequestedBy.clear();
  s.copying.clear();
  s.retriedAt = now;
  s.retriedBy = jobActor(r);
  // Must run before the disks are cleared below. This branch leaves disks, passes and startedAt as
  // they were, so the earlier copy still counts.
  if (copyFinished(s)) {
    s.phase = std::string(types::MigrationPhase::BaseCopy);
    s.message = "starting again from the copied disks";
  } else {
    s.phase = std::string(types::MigrationPhase::Pending);
    s.startedAt = now;
    s.disks.clear();
    s.passes = 0;
    s.outstandingBytes = 0;
    s.message = "starting again from the beginning";
  }
  if (auto put = store->PutMigration(r.context(), *m); !put) {
    serverError(w, "put migration", put.error());
    return;
  }
  // Comes after the write, so a retry that the store refused is not audited. The message is one of
  // the two set above and tells which way the retry went.
  audit(r, m->meta.name, "RetryMigration", s.message);
  writeJSON(w, 200, *m);
}

}  // namespace wendrel::rest
