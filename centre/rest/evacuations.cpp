// Evacuations over REST: an operator empties a host or a cluster, follows
// it, cancels it and removes its record once it has finished. The
// controller does the moving; these routes only write the record.
#include "centre/rest/evacuations.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/controllers/evacuation.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// A new evacuation is a small record, but its VM list and switch map are
// the operator's to make as long as they need.
constexpr size_t kEvacuationBodyLimit = 1 << 20;

// The members of a cluster on record: "" when it has some, else the text.
Result<std::string> clusterEnd(const Context& ctx, store::Store& st, const std::string& cluster,
                               const std::string& missing, const std::string& empty) {
  // There are three outcomes for the caller to tell apart: a store error as the unexpected value,
  // a text saying why the cluster will not do, or "" when it will.
  auto got = st.GetCluster(ctx, cluster);
  if (!got) return std::unexpected<Error>(std::move(got).error());
  if (!*got) return missing;
  const auto& members = (*got)->spec.members;
  // An absent member list and an empty one are treated alike.
  if (!members || members->empty()) return empty;
  return std::string();
}

}  // namespace

// Looks at the spec alone and asks the store nothing, so the create route runs it before the
// look-ups in checkEvacEnds. Returns "" when the spec passes, else the text for the operator.
std::string checkEvacEndpoints(const types::EvacuationSpec& spec) {
  // The two empty() results are equal when both names are given or both are missing, so one test
  // refuses both. With a host and no cluster it is false == true, and the spec goes on.
  if (spec.sourceHost.empty() == spec.sourceCluster.empty()) {
    return "give exactly one source: a host to empty, or a cluster to empty";
  }
  if (spec.targetHost.empty() == spec.targetCluster.empty()) {
    return "give exactly one destination: a host to move to, or a cluster to move to";
  }
  // Compared without regard to case, so a host given as HV1 and again as hv1 does not pass as two
  // places. It has to follow the tests above, which ensure that each side names exactly one thing.
  if (EqualFold(controllers::sourceLabel(spec), controllers::targetLabel(spec))) {
    return "the source and the destination are the same";
  }
  return "";
}

// Expects a spec that passed checkEvacEndpoints, so one source block and one destination block
// apply. A store failure comes back as an error and a refusal as text; "" means both ends will do.
// The create route answers the first through serverError and the second with a 400.
Result<std::string> checkEvacEnds(const Context& ctx, store::Store& st,
                                  const types::EvacuationSpec& spec) {
  if (!spec.sourceHost.empty()) {
    const std::string& h = spec.sourceHost;
    auto got = st.GetHost(ctx, h);
    if (!got) return std::unexpected<Error>(std::move(got).error());
    if (!*got) return "there is no host called " + h + " to empty";
    // Asked of a source host and not of a destination, because the source is what runs the moves.
    if ((*got)->status.autonomous) {
      return h +
             " is running autonomously — the centre is not in contact with its agent, and the "
             "source host is what runs the moves. Bring the agent back in contact first";
    }
  }
  if (!spec.sourceCluster.empty()) {
    const std::string& c = spec.sourceCluster;
    auto why = clusterEnd(ctx, st, c, "there is no cluster called " + c + " to empty",
                          c + " has no members on record, so there is no host to run the moves on");
    // Returns on a store error or on a refusal; an empty text means the source cluster is fine and
    // the destination is looked at next.
    if (!why || !why->empty()) return why;
  }
  if (!spec.targetHost.empty()) {
    auto got = st.GetHost(ctx, spec.targetHost);
    if (!got) return std::unexpected<Error>(std::move(got).error());
    if (!*got) return "there is no host called " + spec.targetHost + " to move to";
  }
  if (!spec.targetCluster.empty()) {
    const std::string& c = spec.targetCluster;
    auto why = clusterEnd(ctx, st, c, "there is no cluster called " + c + " to move to",
                          c + " has no members on record, so there is nowhere to send the VMs");
    if (!why || !why->empty()) return why;
  }
  return std::string();
}

void Server::handleListEvacuations(http::ResponseWriter& w, http::Request& r) {
  auto all = store->ListEvacuations(r.context());
  if (!all) {
    serverError(w, "list evacuations", all.error());
    return;
  }
  // Set even when empty, so that none reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<types::Evacuation>>(std::move(*all)));
}

// An empty result means the reply has already been written, either a store error or a 404, so the
// caller must return without writing another.
std::optional<types::Evacuation> Server::evacuationOrReply(http::ResponseWriter& w,
                                                           http::Request& r) {
  const std::string name = r.pathValue("name");
  auto got = store->GetEvacuation(r.context(), name);
  if (!got) {
    serverError(w, "get evacuation", got.error());
    return std::nullopt;
  }
  // For an unknown name this writes the 404 and the empty optional then goes back to the caller.
  if (!*got) writeError(w, 404, "no evacuation called " + name);
  return std::move(*got);
}

void Server::handleGetEvacuation(http::ResponseWriter& w, http::Request& r) {
  // No else is needed: when there is no record, evacuationOrReply has already answered.
  if (auto evac = evacuationOrReply(w, r)) writeJSON(w, 200, *evac);
}

// The order runs from cheap to costly: the body and name, a look-up for a duplicate, the shape of
// the spec, then the look-ups of both ends. Nothing is stored until all of them pass.
void Server::handleCreateEvacuation(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readBody(kEvacuationBodyLimit);
  if (!body) {
    writeError(w, 400, "could not read the request: " + body.error().message());
    return;
  }
  types::Evacuation evac;
  if (auto dec = json::Decode(*body, evac); !dec) {
    writeError(w, 400, "could not read the request: " + dec.error().message());
    return;
  }
  // The trimmed name is used for the duplicate check, the stored record and the audit, so " move-a
  // " and "move-a" are one evacuation.
  const std::string name(TrimSpace(evac.meta.name));
  if (name.empty()) {
    writeError(w, 400, "a name is required");
    return;
  }
  const Context& ctx = r.context();
  // A failed look-up counts as none: the write below decides.
  if (auto existing = store->GetEvacuation(ctx, name); existing && *existing) {
    writeError(w, 409, "an evacuation called " + name + " already exists");
    return;
  }
  types::EvacuationSpec& spec = evac.spec;
  if (std::string why = checkEvacEndpoints(spec); !why.empty()) {
    writeError(w, 400, why);
    return;
  }
  if (TrimSpace(spec.destinationPath).empty()) {
    writeError(w, 400,
               "a destination path is required — where the VMs' files should land on the "
               "destination, e.g. a CSV mount. Without one Hyper-V puts them on the "
               "destination's system volume");
    return;
  }
  // Two layers to unwrap: no value means the store failed, while a value that is not empty is a
  // reason to refuse the request.
  auto ends = checkEvacEnds(ctx, *store, spec);
  if (!ends) {
    serverError(w, "check evacuation endpoints", ends.error());
    return;
  }
  if (!ends->empty()) {
    writeError(w, 400, *ends);
    return;
  }
  // An empty strategy is accepted and stored as empty; no default is filled in here.
  if (!spec.strategy.empty() && spec.strategy != types::EvacuationStrategyName::Move &&
      spec.strategy != types::EvacuationStrategyName::Copy) {
    writeError(w, 400, R"(strategy must be "move" or "copy")");
    return;
  }

  const Time now = store->Now().UTC();
  // From here the server's own values replace what the client sent for the name and both times.
  // One reading of the clock serves both, so a new record has equal created and updated times.
  evac.meta.name = name;
  evac.meta.createdAt = now;
  evac.meta.updatedAt = now;
  // A negative number is raised to 0 and not refused, so -3 is stored as 0.
  if (spec.concurrency < 0) spec.concurrency = 0;
  // The whole status is replaced, so a phase or progress sent in the request body cannot reach the
  // store and each new record starts as pending.
  evac.status = types::EvacuationStatus{
      .phase = std::string(types::EvacuationPhase::Pending),
      .message = "waiting to start",
  };
  // Stored before the audit, so a failed write does not leave a record of an evacuation that was
  // not created.
  if (auto put = store->PutEvacuation(ctx, evac); !put) {
    serverError(w, "put evacuation", put.error());
    return;
  }
  const std::string source = controllers::sourceLabel(spec);
  const std::string target = controllers::targetLabel(spec);
  audit(r, name, "Evacuation", "evacuate " + source + " to " + target,
        {{"source", source}, {"target", target}});
  writeJSON(w, 200, evac);
}

// Stops nothing itself: it marks the record cancelled and stores it. A finished evacuation is
// refused with 409, which keeps its outcome and finish time from being overwritten.
void Server::handleCancelEvacuation(http::ResponseWriter& w, http::Request& r) {
  auto got = evacuationOrReply(w, r);
  if (!got) return;
  types::Evacuation evac = std::move(*got);
  // A reference into evac, so evac must outlive it and its name must not change before the audit
  // below.
  const std::string& name = evac.meta.name;
  if (types::EvacuationTerminal(evac.status.phase)) {
    writeError(w, 409, "this evacuation has already finished");
    return;
  }
  // Moves under way are left to finish: a live migration stopped halfway
  // is worse than either end of it, so the message says how many there are.
  const int64_t moving = types::Counts(evac.status).moving;
  const Time now = store->Now().UTC();
  evac.status.phase = std::string(types::EvacuationPhase::Cancelled);
  evac.status.cancelledBy = jobActor(r);
  evac.status.cancelledAt = now;
  // Set along with cancelledAt, from the same clock reading, so the record shows its end at the
  // moment of cancelling even while moves are still finishing.
  evac.status.finishedAt = now;
  // With no moves under way the text is just "cancelled"; with 2 it begins "cancelled; 2 move(s)
  // already under way".
  evac.status.message =
      moving == 0 ? std::string("cancelled")
                  : "cancelled; " + std::to_string(moving) +
                        " move(s) already under way are being left to finish, because a live "
                        "migration stopped halfway is worse than either end of it";
  if (auto put = store->PutEvacuation(r.context(), evac); !put) {
    serverError(w, "put evacuation", put.error());
    return;
  }
  audit(r, name, "Evacuation", "cancelled the evacuation of " + controllers::sourceLabel(evac.spec),
        {{"evacuation", name}});
  writeJSON(w, 200, evac);
}

// Reads the store itself instead of using evacuationOrReply, because a missing record is not a 404
// here. An unknown name goes on to the delete, and the reply is 204 if the store reports no error.
void Server::handleDeleteEvacuation(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  const Context& ctx = r.context();
  auto got = store->GetEvacuation(ctx, name);
  if (!got) {
    serverError(w, "get evacuation", got.error());
    return;
  }
  // The first half guards the second: the phase is read only when a record was found.
  if (*got && !types::EvacuationTerminal((*got)->status.phase)) {
    writeError(w, 409,
               "this evacuation is still running. Cancel it first — deleting the record would "
               "leave its moves running with nothing watching them");
    return;
  }
  if (auto del = store->DeleteEvacuation(ctx, name); !del) {
    serverError(w, "delete evacuation", del.error());
    return;
  }
  w.writeHeader(204);
}

}  // namespace wendrel::rest
