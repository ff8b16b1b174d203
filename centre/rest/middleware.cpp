// The layers every REST request passes, outermost first: recovery, the
// sign-in check, the request log. The order carries meaning: a request the
// sign-in check refuses, or whose handler fails, leaves no "rest request"
// line, and recovery answers on the connection's own writer.
// Frames are named through the compiler's own libbacktrace (shipped with
// g++), which reads the debug information; no separate stack library needed.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <chrono>
#include <exception>
#include <string>

#include "centre/rest/middleware.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

namespace {

// The stack at the catch site, one frame a line. The frames below the
// handler's call are gone by then, but the chain that led to it names the
// route and the layer.
std::string stackText() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return "";
  }
}

}  // namespace

http::Handler Server::withRecovery(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log.Error(
        "panic in REST handler recovered; centre stays up",
        {{"method", r.method()}, {"path", r.path()}, {"panic", what}, {"stack", stackText()}});
    if (!w.statusWritten()) {
      writeError(w, 500, "internal error");
    } else {
      // The status already went out and stands; the client still learns the
      // reply is broken. A status without a body (204, HEAD) refuses this,
      // which is fine.
      (void)w.write("{\"error\":\"internal error\"}\n");
    }
  };
}

// withAuth, the sign-in check, lives with the sessions in auth.cpp.

http::Handler Server::withLogging(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    statusRecorder rec(w);
    next(rec, r);
    // The decoded path without the query: a token passed as a query
    // parameter never reaches the log.
    log.Info("rest request", {{"method", r.method()},
                              {"path", r.path()},
                              {"status", rec.status},
                              {"duration", std::chrono::duration_cast<Duration>(
                                               std::chrono::steady_clock::now() - start)}});
  };
}

http::Handler Server::withMiddleware(http::Handler inner) {
  return withRecovery(withAuth(withLogging(std::move(inner))));
}

}  // namespace wendrel::rest
