// A fake management controller for tests: the Redfish systems collection,
// its computer systems with a power state, and the reset action, over HTTP
// or HTTPS with a throwaway self-signed certificate. Every request is
// logged as one JSON line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::testing::redfish {

struct FakeOptions {
  bool tls = false;
  // The power state each system reports; "none" leaves PowerState out.
  std::string state = "On";
  int64_t members = 1;
  // Put, as given, in the first member's "@odata.id".
  std::optional<std::string> memberPath;
  // When not zero, every GET answers this status with errorBody.
  int64_t getStatus = 0;
  // The reset's status; errorBody goes with one of 300 or more.
  int64_t resetStatus = 204;
  std::string errorBody;
  int64_t delayMs = 0;  // before every answer
  bool lowercase = false;      // member names written in lower case
  bool trailingSlash = false;  // each member's path ends in "/"
  std::string logPath;         // empty: the log is kept in memory only
};

// One logged request.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string accept;
  std::string contentType;
  std::string body;
};
WENDREL_JSON(LoggedRequest, F("method", &R::method), F("path", &R::path),
             F("authorization", &R::authorization), F("accept", &R::accept),
             F("contentType", &R::contentType), F("body", &R::body))

class FakeRedfish {
 public:
  // Listens on addr ("127.0.0.1:0" picks a port) and serves on a thread of
  // its own until destroyed; a delayed answer is cut short then.
  static Result<std::unique_ptr<FakeRedfish>> Start(const std::string& addr, FakeOptions options);
  ~FakeRedfish();

  std::string Addr() const;
  // "https://ADDR" or "http://ADDR".
  std::string URL() const;
  std::vector<LoggedRequest> Log() const;
  // The power state now: "On" after an accepted reset.
  std::string State() const;

 private:
  FakeRedfish();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::testing::redfish
