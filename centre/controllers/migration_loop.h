// The migration controller: the background task that drives every vSphere
// migration through the phase machine (migration.h), turns its steps into
// agent jobs on the target host or into the import of the arriving VM, and
// then follows the removal of the snapshot the copy left on the source.
// It keeps nothing between ticks; after a restart every migration resumes
// where its stored record stands.
//
// Operators' requests (cancel, cutover, clean-up, archive, retry) are
// written into the same records by the REST handlers while a tick runs:
// the tick reads the record again before it starts a step and before it
// writes, and never overwrites such a request.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "api/types/operations.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/controllers/clock.h"
#include "centre/controllers/migration.h"
#include "centre/store/store.h"
#include "centre/vmware/vmware.h"

namespace wendrel::controllers {

// The period of the loop when it is given none.
inline constexpr Duration kMigrationPeriod = std::chrono::seconds(15);
// How long a succeeded pass job waits for its report on the host's status.
inline constexpr Duration kPassReportWait = std::chrono::seconds(120);
// How far back a job's last update may lie for it still to be found.
inline constexpr Duration kJobWindow = std::chrono::hours(36);

// Advances every migration once per interval (zero or less means 15 s),
// the first pass one interval after the start, until ctx ends.
void Migrations(const Context& ctx, store::Store& st, vmware::Connector& connector,
                const Logger& log, Duration interval, Clock clock = nullptr);

// One pass: lists the migrations and advances or follows each.
void migrationPass(const Context& ctx, store::Store& st, vmware::Connector& connector,
                   const Logger& log, const Clock& clock);

// One tick of one unfinished migration.
Status advanceMigration(const Context& ctx, store::Store& st, vmware::Connector& connector,
                        const Logger& log, const types::Migration& m, Time now);

// One tick of one finished migration: follows its snapshot clean-up.
Status followCleanup(const Context& ctx, store::Store& st, vmware::Connector& connector,
                     const Logger& log, const types::Migration& m, Time now);

// The job of that ID when it was updated inside the migration's window
// (from startedAt, or 36 h back when that is zero or older, less 60 s);
// none when it is missing or older.
Result<std::optional<types::Job>> findJob(const Context& ctx, store::Store& st, const std::string& id,
                                          Time startedAt, Time now);

// Whether a succeeded pass job is still to be waited on: no finished report
// of it on the host, and updated under 2 minutes ago.
bool waitingOnPassResult(const types::Migration& m, const types::Job& job,
                         const std::vector<types::MigrationPassResult>& reports, Time now);

// The parameters every migration job carries: the migration, the source VM
// and the source's address and sign-in.
Result<std::map<std::string, std::string>> migrationJobParams(const Context& ctx, store::Store& st,
                                                               const types::Migration& m);

// Starts one step: the import, or the job of the step on the target host
// (recording its ID in m). The error says why it could not start.
Status startMigrationStep(const Context& ctx, store::Store& st, vmware::Connector& connector,
                          const Logger& log, types::Migration& m, MigrationStep step, Time now);

// Removes the migration's snapshot from the source VM through the centre's
// own vSphere session (up to 10 minutes).
Status removeSnapshotFromCentre(const Context& ctx, store::Store& st, vmware::Connector& connector,
                                const Logger& log, const types::Migration& m);

}  // namespace wendrel::controllers
