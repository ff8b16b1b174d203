// Starting the REST listener at process start, and the addresses derived
// from the command line that hosts are told to use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "centre/rest/server.h"

namespace wendrel::http {
class Server;
}

namespace wendrel::rest {

// --- Derived addresses. ----------------------------------------------------
// An IPv6 literal given as the advertised address is written in brackets
// wherever it meets a port or goes into a URL.

// "https" when the listener serves TLS, else "http".
std::string RestScheme(bool restTLS);

// scheme "://" advertise, then ":" and the port of restListen, except that
// ("https", "443") and ("http", "80") write no port. An address that cannot
// be split gives an empty port.
std::string RestBaseURL(std::string_view scheme, std::string_view advertise,
                        std::string_view restListen);

// Push onboarding for the agent at agentBinary: the download URL under
// baseURL, and the advertised address with the port of the agent channel's
// listen address (empty when it cannot be split).
OnboardConfig NewOnboardConfig(std::string_view agentBinary, std::string_view advertise,
                               std::string_view baseURL, std::string_view grpcListen);

// The ISO base URL as logged: baseURL when advertise is set, else empty.
std::string ISOBaseURL(std::string_view advertise, std::string_view baseURL);

// s without its trailing "/" characters.
std::string TrimTrailingSlashes(std::string_view s);

// --- Start-up. -------------------------------------------------------------

// The command line as the REST listener uses it.
struct RestStartOptions {
  std::string restListen;  // -rest-listen; not empty
  std::string listen;      // -listen, for the agent channel's port
  std::string advertise;
  std::string agentBinary;
  std::string isoDir;
  std::string guacd;
  std::string consoleSecret;
  bool restTLS = false;  // -rest-tls; needs the Server's CA
  // How long a request's head may take to arrive, and how long a kept-alive
  // connection may stay silent between requests.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // What a failure of the running listener does after its ERROR line. The
  // default flushes the log and ends the process with status 1.
  std::function<void()> onServeFailure;
  // The period of the directory revalidation task; zero means its own (15
  // minutes).
  Duration revalidationInterval{};
};

// The running REST listener and the tasks of the REST server. The process
// keeps it for its whole life; destroying it (tests only) stops the tasks,
// closes the listener and waits for its task.
class RestListener {
 public:
  RestListener(std::unique_ptr<http::Server> server, std::function<void()> onServeFailure,
               const Logger& log);
  ~RestListener();
  RestListener(const RestListener&) = delete;
  RestListener& operator=(const RestListener&) = delete;

  // The bound address, "127.0.0.1:8080".
  std::string Addr() const;
  // Runs loop(ctx) on a thread of its own until the listener goes; ctx then
  // ends.
  void StartTask(std::function<void(const Context&)> loop);

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  Context tasksCtx_;
  Canceller stopTasks_;
  std::vector<std::jthread> tasks_;
};

// Completes srv from opts and starts serving its Handler(), with the
// directory revalidation task when srv.authEnabled, logging in this order: the sign-in mode (from srv.authEnabled), "push onboarding enabled",
// "iso library enabled", "interactive console enabled", "console certificate
// issued" (with -rest-tls) and "centre REST listening". The address is bound
// before this returns, so the listener accepts from then on; serving runs on
// a thread of its own, and a later failure there logs ERROR "rest serve
// failed" and calls opts.onServeFailure.
//
// With srv.webTree set, the console's handler is built from it first; a
// tree without the console's files fails the start with the builder's
// message ("frontend dist missing from embed: ...") as the ERROR line.
//
// A failure to start has already been logged at ERROR ("issue REST server
// cert failed", the console's message, or "rest serve failed", with err)
// when this returns it; the caller ends the process with status 1.
Result<std::unique_ptr<RestListener>> StartREST(const RestStartOptions& opts, Server& srv);

}  // namespace wendrel::rest
