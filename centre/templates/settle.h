// Settling finished library jobs: a template capture, a deployment from a
// template and a storage move, each turned into the desired state the
// agents read.
//
// Every operation reads the job's parameters as queued, does its reads and
// writes through the store one after the other, and logs what it did or why
// it could not. None returns an error and none throws: a finished job has
// already been recorded, so a settle step can only report. A step that
// takes a state acts only on the states its comment names, compared
// exactly. A capture is settled in one atomic update of its template; the
// other steps read and then write, so a write made between those two is
// overwritten (whole records win, as everywhere).
#pragma once

#include <string_view>

#include "api/types/library.h"
#include "base/context.h"
#include "base/log.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::templates {

// Settles a template capture on "Succeeded", "Failed" or "Cancelled"; any
// other state does nothing. Only a template whose phase is still
// "Capturing" moves: on success to "Ready" with the capture time (now, UTC)
// and the size the message reports last as "(N bytes)"; otherwise to
// "Failed" with the trimmed message or a sentence naming the state. The
// change is made to the template as stored at that moment, so an edit of
// its profile made meanwhile stays. The REST job cancel calls it too, with
// "Cancelled" and "cancelled by <user>".
void SettleCapture(const Context& ctx, store::Store& store, const Logger& log,
                   std::string_view state, std::string_view message, const types::Job& job);

// On "Succeeded": writes the deployed VM's desired record from the job's
// "vmspec" (members a VMSpec does not define are ignored) under "vm", with
// no status. An existing record of that name is replaced as an edit.
void SettleDeploy(const Context& ctx, store::Store& store, const Logger& log,
                  std::string_view state, const types::Job& job);

// On "Succeeded": gives the VM's disks the destination paths the job
// carries in "disks" (a JSON list, one path per disk, in order), with their
// sizes cleared. A VM whose disk count changed since the move was queued is
// left to the observed sync; a VM already in that shape is not written.
void ApplyMovedDiskPaths(const Context& ctx, store::Store& store, const Logger& log,
                         std::string_view state, const types::Job& job);

}  // namespace wendrel::templates
