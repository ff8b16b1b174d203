// The route table, one list of rows per subsystem (routes_<family>.cpp).
//
// A row names its method, its path pattern as registered, the handler's name
// and how to make the handler from the one Server. A handler that is not
// built yet is made by notBuilt; building it means adding the method to
// Server and replacing notBuilt in its rows with method<&Server::name> or
// factory<&Server::name, kHost> (and likewise for kCluster, kVM).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "centre/http/http.h"
#include "centre/rest/server.h"

namespace wendrel::rest::routes {

using Binder = http::Handler (*)(Server&);

struct Row {
  std::string_view method;
  std::string_view pattern;
  std::string_view name;
  Binder bind;
};

// A handler method of Server, bound to s.
template <void (Server::*M)(http::ResponseWriter&, http::Request&)>
http::Handler method(Server& s) {
  return [&s](http::ResponseWriter& w, http::Request& r) { (s.*M)(w, r); };
}

// The object type words the handler factories take.
inline constexpr char kHost[] = "host";
inline constexpr char kCluster[] = "cluster";
inline constexpr char kVM[] = "vm";

// The handler a factory method of Server makes for one object type word.
template <http::Handler (Server::*F)(std::string_view), const char* Kind>
http::Handler factory(Server& s) {
  return (s.*F)(Kind);
}

// A route whose handler has not landed yet: 501 {"error":"not implemented yet"}.
http::Handler notBuilt(Server& s);

std::span<const Row> coreRows();        // REST core and operator access
std::span<const Row> fleetRows();       // fleet configuration
std::span<const Row> remoteRows();      // remote access and host onboarding
std::span<const Row> libraryRows();     // workload library and VM operations
std::span<const Row> operationsRows();  // long-running operations
std::span<const Row> backupRows();      // backup, escrow, export and import

// Every row, in the order above.
std::vector<Row> AllRows();

}  // namespace wendrel::rest::routes
