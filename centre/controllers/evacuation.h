// The evacuation's decision: given one Evacuation record, what the tick
// found on the source and how the running moves ended, settle finished
// moves, take up new VMs, skip the ones that cannot move, and name the moves
// to start now within the concurrency limit.
//
// Every function here is pure apart from the record decideEvacuation is
// handed; none reads a store, a clock or a log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/operations.h"
#include "base/time.h"

namespace wendrel::controllers {

// How a move job ended, as far as the tick saw it.
struct evacJob {
  bool done = false;  // "Succeeded", "Failed" or "Cancelled"
  bool ok = false;    // "Succeeded"
  std::string msg;    // the job's message
};

// What the controller found this tick.
struct EvacWorld {
  std::vector<std::string> candidates;           // VMs on the source, in a fixed order
  std::map<std::string, evacJob> jobs;           // by job ID
  std::map<std::string, std::string> unmovable;  // why a VM cannot move, by VM name
};

struct EvacDecision {
  std::vector<std::string> start;  // the VMs to start moving now, in order
  bool changed = false;            // the record is to be written
};

// One step of the evacuation, changing e.status in place. A finished
// evacuation is left alone. now is the current instant in UTC.
EvacDecision decideEvacuation(types::Evacuation& e, const EvacWorld& world, Time now);

// The closing message of an evacuation that moved or skipped what it found.
std::string doneEvacMessage(int64_t moved, int64_t skipped, std::string_view source,
                            std::string_view target);

// The first failed entry as "name (message)", or its name alone without a
// message; "a VM" when none failed.
std::string firstFailure(const types::EvacuationStatus& s);

// The source cluster when set, else the source host; likewise the target.
std::string sourceLabel(const types::EvacuationSpec& s);
std::string targetLabel(const types::EvacuationSpec& s);

}  // namespace wendrel::controllers
