// Alarms over REST: the engine raises and clears them, operators list and
// acknowledge them.
#include <optional>
#include <string>
#include <vector>

#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

void Server::handleListAlarms(http::ResponseWriter& w, http::Request& r) {
  auto alarms = store->ListAlarms(r.context());
  if (!alarms) {
    serverError(w, "list alarms", alarms.error());
    return;
  }
  // Set even when empty, so that no alarms reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<store::Alarm>>(std::move(*alarms)));
}

void Server::handleAckAlarm(http::ResponseWriter& w, http::Request& r) {
  const std::string rule = r.pathValue("rule");
  const std::string object = r.pathValue("object");
  // An alarm that is not (or no longer) raised is no failure: the engine may
  // have cleared it while the operator looked at it.
  if (auto ack = store->AcknowledgeAlarm(r.context(), rule, object, jobActor(r)); !ack) {
    serverError(w, "acknowledge alarm", ack.error());
    return;
  }
  audit(r, object, "AckAlarm", "acknowledged alarm " + rule + " on " + object, {{"rule", rule}});
  w.writeHeader(204);
}

}  // namespace wendrel::rest
