// Test helpers of the migration controller: a vSphere connector that
// answers from memory and records what it was asked, and a fixture with a
// source "vc1" (credential "vc"), a target host "h1" and a migration "m1"
// on the in-memory store under a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/types/operations.h"
#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/store/store_contract.h"
#include "centre/vmware/vmware.h"
#include "centre/vmware/vmware_testing.h"
#include "testing/log_capture.h"
#include "testing/servers.h"

// Skips a case without the shared loopback vCenter (fails under CI), and
// names its address var.
#define REQUIRE_VCSIM(var) WENDREL_REQUIRE_SERVER(var, "WENDREL_TEST_VCSIM")

namespace wendrel::controllers::testing {

using vmware::testing::FakeConnector;
using vmware::testing::FakeVSphere;

// The source VM of the fixture: EFI, 2 CPUs, 2048 MB, an Ubuntu guest with
// two NICs.
inline types::VMwareVM SourceVM() {
  types::VMwareVM vm;
  vm.moRef = "vm-42";
  vm.name = "web";
  vm.firmware = "efi";
  vm.cpuCount = 2;
  vm.memoryMb = 2048;
  vm.guestId = "ubuntu64Guest";
  vm.guestOs = "Ubuntu Linux (64-bit)";
  vm.nics = {{.key = 4000, .label = "Network adapter 1", .mac = "00:50:56:a1:00:01", .network = "VM Network"},
             {.key = 4001, .label = "Network adapter 2", .mac = "00:50:56:a1:00:02", .network = "Backup"}};
  return vm;
}

// A pinned fingerprint no server of ours shows.
inline constexpr const char* kOtherPin =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// The reference of the shared vCenter's fixture VM DC0_C0_RP0_VM0 (EFI,
// 2 CPUs, 2048 MB, Ubuntu, with the snapshot "wendrel-migration-m1"); ""
// when it cannot be read.
inline std::string VcsimFixtureRef(const std::string& addr) {
  types::MigrationSourceSpec spec;
  spec.address = addr;
  spec.insecureTLS = true;
  auto c = vmware::Connect(Context(), "wendrel@vsphere.local", "vcsim-Pass1", spec, {});
  if (!c.conn) return "";
  auto vms = c.conn->ListVMs(Context());
  c.conn->Close(Context());
  if (!vms) return "";
  for (const auto& vm : *vms)
    if (vm.name == "DC0_C0_RP0_VM0") return vm.moRef;
  return "";
}

// The source "vc1" at vc.lab.test (insecure TLS, pinned to "AA:BB") with
// its credential "vc", and the target host "h1" declared.
inline void SeedSource(store::Store& st) {
  const Context ctx;
  EXPECT_TRUE(st.PutSecret(ctx, types::Secret{.name = "vc", .type = "Credential",
                                              .data = {{"username", "admin@vsphere.local"}, {"password", "s3cret"}}}));
  types::MigrationSource src;
  src.meta.name = "vc1";
  src.spec.address = "vc.lab.test";
  src.spec.credentialSecret = "vc";
  src.spec.insecureTLS = true;
  src.status.certFingerprint = "AA:BB";
  EXPECT_TRUE(st.PutMigrationSource(ctx, src));
  types::Host h;
  h.meta.name = "h1";
  EXPECT_TRUE(st.PutDesiredHost(ctx, h));
}

// The in-memory store under a fake clock, a FailingStore over it, a fake
// vSphere with the source VM, the source "vc1" with credential "vc", host
// "h1" declared, and helpers to write and read migration "m1".
class MigrationFixture : public ::testing::Test {
 public:
  MigrationFixture() : clock_(Time::Now().UTC()), mem_(clock_.AsFunction()), st_(mem_) {
    log_ = capture_.logger();
  }

  void SetUp() override {
    connector_.v->vms["vm-42"] = SourceVM();
    SeedSource(mem_);
  }

  // A migration "m1" of vm-42 to h1, cold unless warm.
  types::Migration newMigration(bool warm = false) {
    types::Migration m;
    m.meta.name = "m1";
    m.spec.sourceName = "vc1";
    m.spec.moRef = "vm-42";
    m.spec.sourceVm = "web";
    m.spec.targetHost = "h1";
    m.spec.destinationPath = "D:\\Migrations\\m1";
    m.spec.newName = "web-m1";
    m.spec.warm = warm;
    m.status.phase = "Pending";
    return m;
  }
  // Points source "vc1" at the loopback vCenter at addr, with its sign-in
  // and the given certificate fingerprint as the stored pin.
  void useVcsim(const std::string& addr, const std::string& fingerprint = "") {
    ASSERT_TRUE(mem_.PutSecret(ctx_, types::Secret{.name = "vc", .type = "Credential",
                                                   .data = {{"username", "wendrel@vsphere.local"},
                                                            {"password", "vcsim-Pass1"}}}));
    auto src = mem_.GetMigrationSource(ctx_, "vc1");
    ASSERT_TRUE(src && *src);
    types::MigrationSource s = **src;
    s.spec.address = addr;
    s.status.certFingerprint = fingerprint;
    ASSERT_TRUE(mem_.PutMigrationSource(ctx_, s));
  }
  void put(const types::Migration& m) { ASSERT_TRUE(mem_.PutMigration(ctx_, m)); }
  types::Migration get(const std::string& name = "m1") {
    auto m = mem_.GetMigration(ctx_, name);
    EXPECT_TRUE(m && *m) << name;
    return m && *m ? **m : types::Migration{};
  }
  types::Job job(const std::string& id) {
    auto j = mem_.GetJob(ctx_, id);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : types::Job{};
  }
  // Ends a job as an agent would report it.
  void finish(const std::string& id, std::string_view state, const std::string& message = "") {
    ASSERT_TRUE(mem_.UpdateJobState(ctx_, id, std::string(state), message));
  }
  // Replaces h1's reported migration passes.
  void reportPasses(std::vector<types::MigrationPassResult> passes) {
    types::HostStatus s;
    s.phase = "Ready";
    s.migrationPasses = std::move(passes);
    ASSERT_TRUE(mem_.PutStatus(ctx_, "h1", s));
  }

  const Context ctx_;
  store::contract::FakeClock clock_;
  store::Memory mem_;
  store::testing::FailingStore st_;
  FakeConnector connector_;
  wendrel::testing::LogCapture capture_;
  Logger log_;
};

}  // namespace wendrel::controllers::testing
