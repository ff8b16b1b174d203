// Migrations over REST: operators create a migration and steer it. Each
// action checks the request against the migration's state and records it
// in the migration's status; the controller acts on it at its next tick.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/migration.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace P = types::MigrationPhase;

namespace {

// Migration documents are read whole into memory: no more than this.
constexpr size_t kMigrationBodyLimit = 1 << 20;

// The refusal shared by the cutover and cancel handlers, both of which steer only a migration that
// has not reached a terminal phase.
std::string finishedText(const types::Migration& m) {
  return "this migration has already finished — it is " + ToLower(m.status.phase);
}

// Ends in mid-sentence on purpose: archive and delete each append their own ending, so the
// trailing space has to stay. They wrap it in std::string first, because a string_view and a
// literal cannot be joined with +.
constexpr std::string_view kStillRunning =
    "this migration is still running. Cancel it first — that stops it AND removes the snapshot Wendrel left "
    "on the source, which ";

// Writes the migration with the operator's request and answers it.
void saveAndAnswer(Server& srv, http::ResponseWriter& w, const http::Request& r, const types::Migration& m) {
  // On a failed write the operator gets the error and not the changed record, so an answer of 200
  // means the request is stored.
  if (auto put = srv.store->PutMigration(r.context(), m); !put) {
    srv.serverError(w, "put migration", put.error());
    return;
  }
  writeJSON(w, 200, m);
}

// Has no full stop, because callers continue the sentence with a clause that starts with a comma.
std::string snapshotOn(const types::Migration& m) {
  return "Wendrel's snapshot is still on " + nameOrRef(m) + " in " + m.spec.sourceName;
}

}  // namespace

// Gives a label for messages and the audit trail. A sourceVm of only spaces counts as missing and
// falls back to moRef, which handleCreateMigration requires to be non-blank. The trimmed view is
// copied into a string before it is returned, so the result does not depend on m staying alive.
std::string nameOrRef(const types::Migration& m) {
  const std::string_view vm = TrimSpace(m.spec.sourceVm);
  return vm.empty() ? m.spec.moRef : std::string(vm);
}

// Loads the migration named in the path. When it returns nullopt the reply has already been
// written, so the caller must return at once and write nothing more.
std::optional<types::Migration> Server::migrationOrReply(http::ResponseWriter& w, http::Request& r) {
  auto got = store->GetMigration(r.context(), r.pathValue("name"));
  if (!got) {
    serverError(w, "get migration", got.error());
    return std::nullopt;
  }
  // The result has two layers: the outer one says whether the store could be read, the inner one
  // whether the record exists. Only a successful read that found nothing becomes a 404.
  if (!*got) {
    writeError(w, 404, "migration not found");
    return std::nullopt;
  }
  return std::move(*got);
}

void Server::handleListMigrations(http::ResponseWriter& w, http::Request& r) {
  auto list = store->ListMigrations(r.context());
  if (!list) {
    serverError(w, "list migrations", list.error());
    return;
  }
  // Set even when empty, so that no migrations read [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::Migration>>(std::move(*list)));
}

void Server::handleGetMigration(http::ResponseWriter& w, http::Request& r) {
  if (auto m = migrationOrReply(w, r)) writeJSON(w, 200, *m);
}

void Server::handleCreateMigration(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readBody(kMigrationBodyLimit);
  if (!body) {
    writeError(w, 400, "could not read the request: " + body.error().message());
    return;
  }
  types::Migration m;
  if (auto dec = json::Decode(*body, m); !dec) {
    writeError(w, 400, "could not read the request: " + dec.error().message());
    return;
  }
  // The trimmed name is used for the duplicate check and is also the one stored further down, so "
  // web1 " and "web1" collide and give a 409.
  const std::string name(TrimSpace(m.meta.name));
  if (name.empty()) {
    writeError(w, 400, "a name is required");
    return;
  }
  const Context& ctx = r.context();
  // A failed look-up counts as none: the write below meets the same store.
  if (auto existing = store->GetMigration(ctx, name); existing && *existing) {
    writeError(w, 409, "a migration called " + name + " already exists");
    return;
  }
  if (TrimSpace(m.spec.moRef).empty()) {
    writeError(w, 400, "no source VM was chosen");
    return;
  }
  // The source and the host are looked up now so that a wrong name is refused while the operator
  // is still there to correct it, before any record exists.
  auto src = store->GetMigrationSource(ctx, m.spec.sourceName);
  if (!src) {
    serverError(w, "get migration source", src.error());
    return;
  }
  if (!*src) {
    writeError(w, 400, "there is no migration source called " + m.spec.sourceName);
    return;
  }
  if (TrimSpace((*src)->spec.credentialSecret).empty()) {
    writeError(w, 400, "the source " + (*src)->meta.name + " has no credential set, so nothing can connect to it");
    return;
  }
  auto host = store->GetHost(ctx, m.spec.targetHost);
  if (!host) {
    serverError(w, "get host", host.error());
    return;
  }
  if (!*host) {
    writeError(w, 400, "there is no host called " + m.spec.targetHost + " to run the copy on");
    return;
  }
  // The autonomous flag is read only when the host has a status. A host without one passes this
  // check.
  if ((*host)->hasStatus && (*host)->status.autonomous) {
    writeError(w, 400,
               m.spec.targetHost +
                   " is running autonomously — the centre is not in contact with its agent, so it cannot be given "
                   "the copy to run. Bring the agent back in contact first.");
    return;
  }
  if (TrimSpace(m.spec.destinationPath).empty()) {
    writeError(w, 400, "no destination path was given, so there is nowhere to write the disks");
    return;
  }
  // The body is decoded into a whole migration, so it can carry fields that are not the client's
  // to set. The creation time is overwritten and the status replaced, otherwise a request could
  // arrive already finished, or with its cutover released.
  m.meta.name = name;
  m.meta.createdAt = store->Now().UTC();
  m.status = types::MigrationStatus{};
  m.status.phase = std::string(P::Pending);
  m.status.message = "waiting to start";
  if (auto put = store->PutMigration(ctx, m); !put) {
    serverError(w, "put migration", put.error());
    return;
  }
  writeJSON(w, 201, m);
}

void Server::handleReleaseCutover(http::ResponseWriter& w, http::Request& r) {
  auto m = migrationOrReply(w, r);
  if (!m) return;
  auto& s = m->status;
  if (types::MigrationTerminal(s.phase)) {
    writeError(w, 409, finishedText(*m));
    return;
  }
  // An empty phase counts as not started, the same as Pending. These checks come before any field
  // is changed, so a refused release leaves the record as it was.
  if (s.phase.empty() || s.phase == P::Pending || s.phase == P::Preparing) {
    writeError(w, 409,
               "nothing has been copied yet, so a cutover now would stop the source and leave you with nothing "
               "here. Wait for the base copy to finish.");
    return;
  }
  // Nothing is cut over here; only the request is recorded. Releasing again replaces the earlier
  // name and time with the latest ones.
  s.cutoverReleased = true;
  s.cutoverRequestedBy = jobActor(r);
  s.cutoverRequestedAt = store->Now().UTC();
  saveAndAnswer(*this, w, r, *m);
}

void Server::handleCancelMigration(http::ResponseWriter& w, http::Request& r) {
  auto m = migrationOrReply(w, r);
  if (!m) return;
  auto& s = m->status;
  if (types::MigrationTerminal(s.phase)) {
    writeError(w, 409, finishedText(*m));
    return;
  }
  // The phase is left alone, so the migration still counts as running and cannot be retried,
  // archived or deleted until its phase becomes terminal. A later retry clears these three fields
  // again.
  s.cancelRequested = true;
  s.cancelRequestedBy = jobActor(r);
  s.cancelRequestedAt = store->Now().UTC();
  saveAndAnswer(*this, w, r, *m);
}

// Asks for another attempt at removing the snapshot from the source. The checks go from the most
// settled state to the least: already removed, being removed now, then still in use by a running
// migration. Each has its own 409, so the operator learns which one applies.
void Server::handleRetryCleanup(http::ResponseWriter& w, http::Request& r) {
  auto m = migrationOrReply(w, r);
  if (!m) return;
  auto& s = m->status;
  if (s.snapshotRemoved) {
    writeError(w, 409, "the snapshot has already been removed from the source VM, so there is nothing left to clean up");
    return;
  }
  if (!s.cleanupJobId.empty()) {
    writeError(w, 409,
               "the snapshot is already being removed. Removing one waits for the data to merge back, which on a "
               "large disk takes a while — starting a second attempt on top of it would not make it finish sooner.");
    return;
  }
  if (!types::MigrationTerminal(s.phase)) {
    writeError(w, 409,
               "this migration is still running and is still using its snapshot. Stop it instead — that removes "
               "the snapshot on the way out.");
    return;
  }
  // The old problem text goes because a new attempt has been asked for. Deleting the record stays
  // blocked meanwhile, since handleDeleteMigration also refuses while this flag is set.
  s.snapshotCleanupRequested = true;
  s.snapshotProblem.clear();
  saveAndAnswer(*this, w, r, *m);
}

void Server::handleArchiveMigration(http::ResponseWriter& w, http::Request& r) {
  auto m = migrationOrReply(w, r);
  if (!m) return;
  auto& s = m->status;
  if (!types::MigrationTerminal(s.phase)) {
    writeError(w, 409, std::string(kStillRunning) + "archiving the record would leave nobody watching.");
    return;
  }
  if (!s.snapshotProblem.empty()) {
    writeError(w, 409,
               snapshotOn(*m) +
                   ", and this record is what keeps that on screen. Remove the snapshot first — archiving now puts "
                   "the warning away while the snapshot goes on growing on the source datastore.");
    return;
  }
  // Archiving a second time skips the write and the audit entry, keeps the first archivedAt and
  // archivedBy, and still answers 200 with the record.
  if (!s.archived) {
    s.archived = true;
    s.archivedAt = store->Now().UTC();
    s.archivedBy = jobActor(r);
    // Does not go through saveAndAnswer, because the audit entry belongs between the write and the
    // answer and must not appear when the write failed.
    if (auto put = store->PutMigration(r.context(), *m); !put) {
      serverError(w, "put migration", put.error());
      return;
    }
    const std::string label = nameOrRef(*m);
    audit(r, m->meta.name, "ArchiveMigration",
          "archived the migration record for " + label + "; the record is kept so the VM still reads as migrated",
          {{"vm", label}, {"source", m->spec.sourceName}});
  }
  writeJSON(w, 200, *m);
}

// Reads the store directly instead of through migrationOrReply, because a missing record is not
// answered with a 404 here: the checks are skipped and the name goes straight to the store's
// delete.
void Server::handleDeleteMigration(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string name = r.pathValue("name");
  auto got = store->GetMigration(ctx, name);
  if (!got) {
    serverError(w, "get migration", got.error());
    return;
  }
  if (*got) {
    const types::Migration& m = **got;
    const auto& s = m.status;
    const std::string label = nameOrRef(m);
    if (!types::MigrationTerminal(s.phase)) {
      writeError(w, 409, std::string(kStillRunning) + "deleting the record would strand.");
      return;
    }
    // The controller follows a clean-up through this record alone: without
    // it, a removal that fails would go unnoticed.
    if (!s.cleanupJobId.empty() || s.snapshotCleanupRequested) {
      writeError(w, 409,
                 "Wendrel's snapshot is still being removed from " + label + " in " + m.spec.sourceName +
                     ", and this record is what follows that removal. Wait for it to finish — deleting the record "
                     "now would leave nothing to notice if it fails.");
      return;
    }
    // Reached only when no removal is under way or requested, so the operator is told to remove
    // the snapshot, not to wait for it.
    if (!s.snapshotProblem.empty()) {
      writeError(w, 409,
                 snapshotOn(m) +
                     ", and this record is the only thing that knows it is there. Remove the snapshot first — "
                     "deleting this now leaves it growing on the source datastore with nothing to trace it back to.");
      return;
    }
    // Checked last, so a finished migration with a snapshot problem hears about the snapshot
    // first. What can be deleted is a record in a terminal phase other than Done, with no clean-up
    // pending and no snapshot problem noted.
    if (s.phase == P::Done) {
      writeError(w, 409,
                 label +
                     " was migrated successfully, and this record is the only thing that says so — the source "
                     "inventory reads it to mark that VM as already moved. Deleting it would make " +
                     label +
                     " read as untouched and invite copying it again. Archive it instead: that puts it away "
                     "without losing what it knows.");
      return;
    }
  }
  if (auto del = store->DeleteMigration(ctx, name); !del) {
    serverError(w, "delete migration", del.error());
    return;
  }
  w.writeHeader(204);
}

}  // namespace wendrel::rest
