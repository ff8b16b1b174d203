/*
 * Gives callers one shared reading of operation records: the strategy in effect, the tally of VM
 * states, whether a phase is final, and a migration's snapshot name.
 */
#include "api/types/operations.h"

namespace wendrel::types {

// Anything but the exact Copy name, empty included, yields Move, so callers need not handle an
// unknown strategy.
std::string_view EvacuationStrategy(const EvacuationSpec& s) {
  return s.strategy == EvacuationStrategyName::Copy ? EvacuationStrategyName::Copy
                                                    : EvacuationStrategyName::Move;
}

EvacuationCounts Counts(const EvacuationStatus& s) {
  EvacuationCounts c;
  for (const auto& vm : s.vms) {
    if (vm.state == EvacuationVMState::Moved) {
      ++c.moved;
    } else if (vm.state == EvacuationVMState::Failed) {
      ++c.failed;
    } else if (vm.state == EvacuationVMState::Skipped) {
      ++c.skipped;
    } else if (vm.state == EvacuationVMState::Moving) {
      ++c.moving;
    } else {
      // Unlisted states land here, so the five counts add up to s.vms.size().
      ++c.other;
    }
  }
  return c;
}

bool EvacuationTerminal(std::string_view phase) {
  return phase == EvacuationPhase::Done || phase == EvacuationPhase::Failed ||
         phase == EvacuationPhase::Cancelled;
}

bool MigrationTerminal(std::string_view phase) {
  return phase == MigrationPhase::Done || phase == MigrationPhase::Failed ||
         phase == MigrationPhase::Cancelled;
}

std::string MigrationSnapshotName(std::string_view migrationName) {
  std::string out = "wendrel-migration-";
  out += migrationName;
  return out;
}

}  // namespace wendrel::types
