// The phase machine of one vSphere-to-Hyper-V migration, and the folds that
// carry a copy pass's report from the target host into the record.
//
// Every function here is pure apart from the record it is handed; none
// reads a store, a clock or a log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/host_status.h"
#include "api/types/operations.h"
#include "base/time.h"

namespace wendrel::controllers {

// What the controller is to start after a decision.
enum class MigrationStep {
  None,
  EnableCBT,  // queue "MigrationEnableCBT" on the target host
  BasePass,   // queue "MigrationPass" without change markers
  FinalPass,  // queue "MigrationPass" with the markers and "final"
  Import,     // author the arriving VM's record in the centre; no job
  Cleanup,    // queue "MigrationCleanup", which removes the source snapshot
};

struct MigrationDecision {
  MigrationStep step = MigrationStep::None;
  bool changed = false;  // the record is to be written
};

// The job message handed to the machine when the job it waits on is gone.
inline constexpr std::string_view kMigrationJobGone =
    "the job this step was waiting on is not on record any more. It may well have completed; "
    "the migration is stopping rather than assuming either way.";

// One step of the machine, changing m.status in place. ended and succeeded
// describe the job the migration waits on (neither when none is recorded);
// jobMsg is that job's message. now is the current instant in UTC. At most
// one transition per call.
MigrationDecision decideMigration(types::Migration& m, bool ended, bool succeeded,
                                  std::string_view jobMsg, bool cutoverReleased,
                                  bool cancelRequested, Time now);

// The message of a finished migration.
std::string doneMessage(const types::Migration& m);

// A failure's text, prefixed with "host: " when it does not name the host.
std::string whoFailed(std::string_view host, std::string_view text);

// The change markers the final pass copies since: a JSON object of each
// disk's decimal key to its changeId, for the disks that have one, members
// ordered by the key's text; "" when no disk has one.
std::string markersJSON(const std::vector<types::MigrationDisk>& disks);

// Folds a finished pass's disks into the recorded ones, by key.
void mergeDisks(std::vector<types::MigrationDisk>& disks,
                const std::vector<types::MigrationPassDisk>& reported);

// Counts one finished pass of copied bytes, at now.
void recordPass(types::MigrationStatus& s, int64_t copied, Time now);

// Whether two progress lists show the same disks with the same figures.
bool sameDiskProgress(const std::vector<types::MigrationDisk>& a,
                      const std::vector<types::MigrationDisk>& b);

// The first report of this migration and job that is (or is not) still in
// progress; null when the host carries none.
const types::MigrationPassResult* findPassReport(
    const std::vector<types::MigrationPassResult>& reports, std::string_view migration,
    std::string_view jobId, bool inProgress);

// Copies the live progress of the job's pass into status.copying. Returns
// whether copying changed.
bool applyLiveProgress(types::Migration& m, const std::vector<types::MigrationPassResult>& reports,
                       std::string_view jobId);

// Folds the job's finished pass into the record: disks, change tracking,
// pass counters and the source's power-off. Returns whether a report was
// found (and so folded).
bool applyPassResult(types::Migration& m, const std::vector<types::MigrationPassResult>& reports,
                     std::string_view jobId, Time now);

}  // namespace wendrel::controllers
