// The route table assembled from the family lists, and the stub for rows
// whose handler has not landed.
#include "centre/rest/routes.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "centre/http/router.h"
#include "centre/rest/reply.h"

namespace wendrel::rest {

namespace routes {

http::Handler notBuilt(Server&) {
  return [](http::ResponseWriter& w, http::Request&) { writeError(w, 501, "not implemented yet"); };
}

std::vector<Row> AllRows() {
  std::vector<Row> all;
  for (auto family :
       {coreRows(), fleetRows(), remoteRows(), libraryRows(), operationsRows(), backupRows()}) {
    all.insert(all.end(), family.begin(), family.end());
  }
  return all;
}

}  // namespace routes

Result<std::unique_ptr<http::Router>> Server::Routes() {
  auto router = std::make_unique<http::Router>();
  for (const routes::Row& row : routes::AllRows()) {
    auto added = router->Handle(row.method, row.pattern, std::string(row.name), row.bind(*this));
    if (!added) {
      return Fail(
          added.error().Wrap("route " + std::string(row.method) + " " + std::string(row.pattern)));
    }
  }
  return router;
}

http::Handler Server::Handler() {
  auto made = Routes();
  if (!made) {
    // A broken table is a fault in this file's rows, caught by the route
    // tests; a centre that cannot route must not start.
    log.Error("build REST route table failed", {{"err", made.error()}});
    log.Flush();
    std::abort();
  }
  std::shared_ptr<const http::Router> router = std::move(*made);
  return withMiddleware(
      [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
}

}  // namespace wendrel::rest
