// The centre's vSphere client: it opens a session on a vCenter or a single
// ESXi host, says what answered (reachability, product, version, server
// certificate), reads the VM inventory with what blocks each VM's migration,
// and removes a snapshot.
//
// A Conn belongs to the one task that opened it and is not safe for
// concurrent use; callers open a connection per operation and Close it.
// Errors start with "vmware: ", except an address that does not parse,
// whose error is the parser's text alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/operations.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrel::vmware {

// An open session.
class Conn {
 public:
  virtual ~Conn() = default;

  // Every VM the credential sees under the inventory root, templates left
  // out, in the server's order.
  virtual Result<std::vector<types::VMwareVM>> ListVMs(const Context& ctx) = 0;
  // One VM by its managed-object reference ("vm-63"). A template, or a
  // reference the credential cannot see, is an error.
  virtual Result<types::VMwareVM> GetVM(const Context& ctx, std::string_view moRef) = 0;
  // Removes the VM's snapshot of that name, keeping its children and
  // consolidating the disks, and waits for the merge. A blank name, or a
  // snapshot or VM already gone, succeeds without doing anything.
  virtual Status RemoveSnapshot(const Context& ctx, std::string_view moRef, std::string_view name) = 0;
  // Logs the session out (within 5 s); the outcome is ignored. Calling it
  // again does nothing.
  virtual void Close(const Context& ctx) = 0;
};

// The outcome of Connect: the status is always filled, so that callers can
// store it whatever happened; conn is set exactly when error is not.
struct Connection {
  std::unique_ptr<Conn> conn;
  types::MigrationSourceStatus status;
  std::optional<Error> error;
};

// The fixed limits; tests shorten them.
struct Limits {
  Duration peek = std::chrono::seconds(8);
  Duration login = std::chrono::seconds(20);
  Duration logout = std::chrono::seconds(5);
  Duration snapshot = std::chrono::minutes(10);
};

// Connects and logs in with the credential. The credential travels only in
// the login request's body. pinned is the source's stored status: with
// spec.insecureTLS and a stored certFingerprint, a server showing another
// certificate is refused before anything is sent to it; nothing else of
// pinned is read.
Connection Connect(const Context& ctx, std::string_view user, std::string_view password,
                   const types::MigrationSourceSpec& spec, const types::MigrationSourceStatus& pinned,
                   const Limits& limits = {});

// What the source routes and the migration controller hold, so that their
// tests can put a fake in its place.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Connection Connect(const Context& ctx, std::string_view user, std::string_view password,
                             const types::MigrationSourceSpec& spec,
                             const types::MigrationSourceStatus& pinned) = 0;
};

// The Connector that speaks to real servers.
class SoapConnector : public Connector {
 public:
  explicit SoapConnector(Limits limits = {}) : limits_(limits) {}
  Connection Connect(const Context& ctx, std::string_view user, std::string_view password,
                     const types::MigrationSourceSpec& spec,
                     const types::MigrationSourceStatus& pinned) override {
    return vmware::Connect(ctx, user, password, spec, pinned, limits_);
  }

 private:
  Limits limits_;
};

}  // namespace wendrel::vmware
