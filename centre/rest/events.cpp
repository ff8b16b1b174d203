// The event log over REST: the newest events, newest first.
#include <optional>
#include <vector>

#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// The log only grows; a reply never holds more than this many events.
constexpr int kEventListLimit = 500;

}  // namespace

void Server::handleListEvents(http::ResponseWriter& w, http::Request& r) {
  auto events = store->ListEvents(r.context(), kEventListLimit);
  if (!events) {
    serverError(w, "list events", events.error());
    return;
  }
  // Set even when empty, so that no events reads [] and never null.
  writeJSON(w, 200, std::optional<std::vector<store::Event>>(std::move(*events)));
}

}  // namespace wendrel::rest
