// A vSphere that answers from memory, for the tests of what holds a
// Connector (the migration controller, the migration-source routes): it
// serves chosen VMs, statuses and failures, and records what it was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/operations.h"
#include "centre/vmware/vmware.h"

namespace wendrel::vmware::testing {

// What the fake holds and what it was asked.
struct FakeVSphere {
  std::mutex mu;
  std::map<std::string, types::VMwareVM> vms;  // by moRef
  // The status every Connect returns; reachable unless refused.
  types::MigrationSourceStatus status{.reachable = true, .reachableKnown = true};
  std::optional<Error> refuse;       // Connect fails with this (and status)
  std::optional<Error> listError;    // ListVMs fails with this
  std::optional<Error> removeError;  // RemoveSnapshot fails with this
  // Seen: one entry per Connect, per removal and per close.
  std::vector<std::string> users, passwords;
  std::vector<types::MigrationSourceStatus> pinned;
  std::vector<std::string> removed;  // "moRef/snapshot"
  int closes = 0;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeVSphere> v) : v_(std::move(v)) {}
  Result<std::vector<types::VMwareVM>> ListVMs(const Context&) override {
    std::lock_guard lock(v_->mu);
    if (v_->listError) return Fail(*v_->listError);
    std::vector<types::VMwareVM> out;
    for (const auto& [ref, vm] : v_->vms) out.push_back(vm);
    return out;
  }
  Result<types::VMwareVM> GetVM(const Context&, std::string_view moRef) override {
    std::lock_guard lock(v_->mu);
    auto it = v_->vms.find(std::string(moRef));
    if (it == v_->vms.end()) return Fail("vmware: " + std::string(moRef) + " is no longer a VM this credential can see");
    return it->second;
  }
  Status RemoveSnapshot(const Context&, std::string_view moRef, std::string_view name) override {
    std::lock_guard lock(v_->mu);
    if (v_->removeError) return Fail(*v_->removeError);
    v_->removed.push_back(std::string(moRef) + "/" + std::string(name));
    return {};
  }
  void Close(const Context&) override {
    std::lock_guard lock(v_->mu);
    v_->closes++;
  }

 private:
  std::shared_ptr<FakeVSphere> v_;
};

class FakeConnector final : public Connector {
 public:
  std::shared_ptr<FakeVSphere> v = std::make_shared<FakeVSphere>();
  Connection Connect(const Context&, std::string_view user, std::string_view password,
                     const types::MigrationSourceSpec&, const types::MigrationSourceStatus& pinned) override {
    std::lock_guard lock(v->mu);
    v->users.emplace_back(user);
    v->passwords.emplace_back(password);
    v->pinned.push_back(pinned);
    Connection c;
    c.status = v->status;
    if (v->refuse) {
      c.error = *v->refuse;
      return c;
    }
    c.conn = std::make_unique<FakeConn>(v);
    return c;
  }
};

}  // namespace wendrel::vmware::testing
