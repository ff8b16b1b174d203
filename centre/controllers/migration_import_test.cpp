/*
 * Tests the import at three levels. The MigrationImportSpec tests call the spec builder and its
 * helpers on plain values, without a store. MigrationImport runs the whole import against an
 * in-memory store and a fake connector, and its parameterised subclass breaks one precondition at
 * a time to show that no VM is written. MigrationImportLive swaps the fake for the SOAP connector
 * and talks to a simulated vCenter. Writes go in through st_, which can be told to fail, and are
 * checked through mem_.
 */
#include "centre/controllers/migration_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/controllers/migration_testing.h"

namespace wendrel::controllers {
namespace {

using ::testing::HasSubstr;
using testing::MigrationFixture;
using testing::SourceVM;

constexpr uint64_t kMiB = 1024 * 1024;

// Appends one disk per path to the ones already there. Keys restart at 2000 on each call, which
// does not matter to the spec builder: it reads only the paths, and keeps their order.
types::Migration withDisks(types::Migration m, std::vector<std::string> destPaths) {
  int32_t key = 2000;
  for (auto& p : destPaths) {
    types::MigrationDisk d;
    d.key = key++;
    d.destPath = std::move(p);
    m.status.disks.push_back(std::move(d));
  }
  return m;
}

// The least migratedVMSpec accepts: a target host and one disk with a path. Processor count and
// memory stay unset, so they come from the source VM.
types::Migration base() {
  types::Migration m;
  m.meta.name = "m1";
  m.spec.targetHost = "h1";
  return withDisks(m, {"D:\\m1\\a.vhdx"});
}

TEST(MigrationImportSpec, FirmwareGuestAndSizes) {
  struct Case {
    const char* name;
    std::string firmware, guestId, guestOs;
    int64_t cpus;
    uint64_t memory;
    int generation;
    const char* secureBoot;
    // The expected figures differ from the inputs where an input means "use the source's":
    // SourceVM has 2 processors and 2048 MB.
    int64_t wantCPUs;
    uint64_t wantMemory;
  };
  // Firmware is tried in both cases, and Linux is recognised from the id alone or from the OS name
  // alone. The bios row shows that a Linux guest gets no secureBoot value on Generation 1, and the
  // -3 row that a count below 1 falls back to the source's 2.
  const Case cases[] = {
      {"EFI Ubuntu", "EFI", "ubuntu64Guest", "Ubuntu Linux (64-bit)", 0, 0, 2, "linux", 2, 2048 * kMiB},
      {"bios Linux", "bios", "otherLinux64Guest", "Other Linux", 0, 0, 1, "", 2, 2048 * kMiB},
      {"efi Windows", "efi", "windows2019srv_64Guest", "Microsoft Windows Server 2019", 4, 8 * 1024 * kMiB, 2, "",
       4, 8 * 1024 * kMiB},
      {"efi SUSE by name only", "efi", "other", "SUSE Linux Enterprise 15", 1, 0, 2, "linux", 1, 2048 * kMiB},
      {"efi RHEL by id only", "efi", "rhel8_64Guest", "", -3, 0, 2, "linux", 2, 2048 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = SourceVM();
    vm.firmware = c.firmware;
    vm.guestId = c.guestId;
    vm.guestOs = c.guestOs;
    auto m = base();
    m.spec.processorCount = c.cpus;
    m.spec.memoryStartupBytes = c.memory;
    auto spec = migratedVMSpec(m, vm);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->hyperVGeneration, c.generation);
    EXPECT_EQ(spec->secureBoot, c.secureBoot);
    EXPECT_EQ(spec->processorCount, c.wantCPUs);
    EXPECT_EQ(spec->memoryStartupBytes, c.wantMemory);
  }
}

TEST(MigrationImportSpec, UnreadableFirmwareIsRefused) {
  // Blank, a trailing space and a near synonym: matching is exact apart from case, and the message
  // quotes the text as read so that stray spaces show.
  for (const std::string fw : {"", "Bios ", "uefi"}) {
    auto vm = SourceVM();
    vm.firmware = fw;
    auto spec = migratedVMSpec(base(), vm);
    ASSERT_FALSE(spec) << fw;
    EXPECT_EQ(spec.error().message(),
              "the source's firmware could not be read, and it decides the Hyper-V generation: a BIOS guest "
              "cannot boot as Generation 2 and a UEFI one cannot boot as Generation 1. Read \"" +
                  fw + "\"");
  }
}

TEST(MigrationImportSpec, PlacementDisksAdaptersAndPower) {
  // Gives three disks in the order a.vhdx, no path, b.vhdx. Two must remain, still in that order.
  auto m = withDisks(base(), {"", "D:\\m1\\b.vhdx"});
  m.spec.keepMac = true;
  m.spec.startAfterCutover = true;
  // Both entries fit the first NIC, one by its network's name and one by its key 4000. The name
  // entry is listed first, so a single pass over the list taking the first fit would choose
  // wrongly. Neither fits the second NIC.
  m.spec.networkMap = {
      {.sourceNetwork = "vm network", .deviceKey = 0, .switch_ = "SW-name", .dvport = "", .vlanId = 5},
      {.sourceNetwork = "", .deviceKey = 4000, .switch_ = "SW-key", .dvport = "web", .vlanId = 7},
  };
  auto spec = migratedVMSpec(m, SourceVM());
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->placement.hostName, "h1");
  EXPECT_EQ(spec->placement.clusterName, "");
  ASSERT_EQ(spec->disks.size(), 2u) << "the disk without a path is left out";
  EXPECT_EQ(spec->disks[0].path, "D:\\m1\\a.vhdx");
  EXPECT_EQ(spec->disks[1].path, "D:\\m1\\b.vhdx");
  // Only the path is passed on; size and type keep their defaults because the disk file already
  // exists.
  EXPECT_EQ(spec->disks[0].sizeBytes, 0u);
  EXPECT_FALSE(spec->disks[0].dynamic);
  ASSERT_EQ(spec->networkAdapters.size(), 2u);
  EXPECT_EQ(spec->networkAdapters[0].name, "net0");
  EXPECT_EQ(spec->networkAdapters[0].switchName, "SW-key") << "by device key over by name";
  EXPECT_EQ(spec->networkAdapters[0].dvportName, "web");
  EXPECT_EQ(spec->networkAdapters[0].vlanID, 7);
  EXPECT_EQ(spec->networkAdapters[0].macAddress, "00:50:56:a1:00:01");
  EXPECT_EQ(spec->networkAdapters[1].name, "net1");
  EXPECT_EQ(spec->networkAdapters[1].switchName, "") << "no entry: no switch";
  EXPECT_EQ(spec->desiredPowerState, "Running");

  // The target host is still set here, so the empty hostName below proves that the cluster
  // replaces it and is not merely added.
  m.spec.targetCluster = "c1";
  m.spec.keepMac = false;
  m.spec.startAfterCutover = false;
  spec = migratedVMSpec(m, SourceVM());
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->placement.clusterName, "c1");
  EXPECT_EQ(spec->placement.hostName, "");
  EXPECT_EQ(spec->networkAdapters[0].macAddress, "");
  EXPECT_EQ(spec->desiredPowerState, "Off");

  // Differs from having no disks at all: the list has one entry, but filtering leaves nothing.
  auto pathless = base();
  pathless.status.disks[0].destPath = "";
  auto none = migratedVMSpec(pathless, SourceVM());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "none of the copied disks has a path on this host, so the VM would arrive with no storage");
}

TEST(MigrationImportSpec, MappingFor) {
  // The blank-name entry is there to be passed over: it has neither a key nor a network, so it
  // must not catch NICs that lack a network name. The last entry repeats the first one's network
  // in another case to show that the earlier one wins.
  const std::vector<types::MigrationNIC> map = {
      {.sourceNetwork = "Prod", .deviceKey = 0, .switch_ = "by-name"},
      {.sourceNetwork = "", .deviceKey = 4001, .switch_ = "by-key"},
      {.sourceNetwork = "", .deviceKey = 0, .switch_ = "blank-name"},
      {.sourceNetwork = "prod", .deviceKey = 0, .switch_ = "second-by-name"},
  };
  struct Case {
    int32_t key;
    const char* network;
    const char* want;  // switch, or "" for none
  };
  // The first row fits by key and by name, and the key wins. Key 4000 is in no entry, so those
  // rows depend on the name. In the last row the NIC's own key is 0, which must not pair with the
  // entries whose key is 0; it still finds "Prod" by name.
  const Case cases[] = {
      {4001, "Prod", "by-key"},
      {4000, "PROD", "by-name"},
      {4000, "Other", ""},
      {4000, "", ""},
      {0, "prod", "by-name"},
  };
  for (const auto& c : cases) {
    types::VMwareNIC nic;
    nic.key = c.key;
    nic.network = c.network;
    const auto* e = mappingFor(map, nic);
    // Every entry in the map has a switch name, so an empty string here can only mean that no
    // entry was found.
    EXPECT_EQ(e ? e->switch_ : "", c.want) << c.key << " " << c.network;
  }
}

TEST(MigrationImportSpec, IsLinuxGuest) {
  struct Case {
    const char* id;
    const char* os;
    bool want;
  };
  // The "sles15_64Guest" row matches through its OS name, since "sles" is not among the words
  // looked for. Likewise "Red Hat" matches only through "rhel9". FreeBSD is not Linux, and two
  // blank texts match nothing.
  const Case cases[] = {
      {"ubuntu64Guest", "", true},           {"", "CentOS 7", true},
      {"debian10_64Guest", "", true},        {"", "Red Hat (rhel9)", true},
      {"sles15_64Guest", "SUSE", true},      {"otherLinux64Guest", "", true},
      {"windows9Server64Guest", "Windows", false}, {"", "", false},
      {"freebsd64Guest", "FreeBSD", false},
  };
  for (const auto& c : cases) {
    types::VMwareVM vm;
    vm.guestId = c.id;
    vm.guestOs = c.os;
    EXPECT_EQ(isLinuxGuest(vm), c.want) << c.id << " " << c.os;
  }
}

// --- the import against the store and a fake vSphere ------------------------------------

class MigrationImport : public MigrationFixture {
 protected:
  // A migration at the point of import, with its disk copied. The map entry names only a
  // distributed port and leaves the switch blank, so a switch in the stored VM can only have come
  // from resolving that port. Tests that get as far as binding therefore call addPort first.
  types::Migration copied() {
    auto m = newMigration();
    types::MigrationDisk d;
    d.key = 2000;
    d.destPath = "D:\\Migrations\\m1\\web.vhdx";
    m.status.disks = {d};
    m.spec.networkMap = {{.sourceNetwork = "VM Network", .deviceKey = 0, .switch_ = "", .dvport = "prod"}};
    return m;
  }
  void addPort() {
    ASSERT_TRUE(mem_.PutDvport(ctx_, types::Dvport{.name = "prod", .hostName = "h1", .switchName = "SW1", .vlanId = 12}));
  }
};

TEST_F(MigrationImport, AuthorsTheVMWithItsPortsBound) {
  addPort();
  const Time now = clock_.Now();
  // Takes the path through the store wrapper and the fake connector; the result is then read from
  // mem_ directly, so what is checked is what was really stored.
  ASSERT_TRUE(importMigratedVM(ctx_, st_, connector_, log_, copied(), now));
  auto vm = mem_.GetVM(ctx_, "web-m1");
  ASSERT_TRUE(vm && *vm);
  const auto& spec = (*vm)->spec;
  EXPECT_EQ(spec.placement.hostName, "h1");
  EXPECT_EQ(spec.hyperVGeneration, 2);
  EXPECT_EQ(spec.secureBoot, "linux");
  EXPECT_EQ(spec.processorCount, 2);
  EXPECT_EQ(spec.memoryStartupBytes, 2048 * kMiB);
  ASSERT_EQ(spec.networkAdapters.size(), 2u);
  // The map entry had no switch and no VLAN; SW1 and 12 are the port's own values, which shows
  // that binding happened before the write.
  EXPECT_EQ(spec.networkAdapters[0].switchName, "SW1") << "bound to the port";
  EXPECT_EQ(spec.networkAdapters[0].vlanID, 12);
  EXPECT_EQ(spec.desiredPowerState, "Off");
  // The source's stored status is the pin; the credential signs in.
  ASSERT_EQ(connector_.v->pinned.size(), 1u);
  EXPECT_EQ(connector_.v->pinned[0].certFingerprint, "AA:BB");
  EXPECT_EQ(connector_.v->users[0], "admin@vsphere.local");
  EXPECT_EQ(connector_.v->passwords[0], "s3cret");
  // One session was opened and it was closed once, on the successful path too.
  EXPECT_EQ(connector_.v->closes, 1);
  EXPECT_EQ(capture_.count({"msg=\"migration: authored VM\"", "migration=m1", "vm=web-m1", "host=h1"}), 1u);
}

TEST_F(MigrationImport, BlankNewNameTakesTheSourceName) {
  addPort();
  auto m = copied();
  // Spaces only, so the name must be trimmed before it is tested for being empty. The VM then
  // takes the source's name, "web".
  m.spec.newName = "   ";
  ASSERT_TRUE(importMigratedVM(ctx_, st_, connector_, log_, m, clock_.Now()));
  auto vm = mem_.GetVM(ctx_, "web");
  EXPECT_TRUE(vm && *vm);
}

// One way for the import to fail. arrange receives the fixture and the migration and spoils one of
// them; want is a part of the expected message, so wrapped errors can be matched by their prefix
// or by the name they mention.
struct ImportFailure {
  const char* name;
  std::function<void(MigrationImport&, types::Migration&)> arrange;
  std::string want;
};

// GoogleTest finds this by overload lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const ImportFailure& f, std::ostream* os) { *os << f.name; }

class MigrationImportFailure : public MigrationImport, public ::testing::WithParamInterface<ImportFailure> {};

TEST_P(MigrationImportFailure, WritesNothing) {
  // The port and a valid migration are set up before arrange runs, so the import would succeed but
  // for the one thing that the case changes.
  addPort();
  auto m = copied();
  GetParam().arrange(*this, m);
  // Counted after arrange, because the NameTaken case stores a VM of its own: there the count must
  // stay at 1, elsewhere at 0.
  const auto vmsBefore = mem_.ListVMs(ctx_)->size();
  auto r = importMigratedVM(ctx_, st_, connector_, log_, m, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(GetParam().want));
  EXPECT_EQ(mem_.ListVMs(ctx_)->size(), vmsBefore);
}

// The cases roughly follow the order of the import's steps: disks, source, credential, connection,
// source VM, name, port binding and the write. A new step that can fail belongs here with a case
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationImportFailure,
    ::testing::Values(
        ImportFailure{"NoDisks", [](auto&, auto& m) { m.status.disks.clear(); },
                      "no disks were copied, so there is nothing to build a VM from"},
        ImportFailure{"SourceGone", [](auto&, auto& m) { m.spec.sourceName = "vc9"; },
                      "the migration source \"vc9\" no longer exists, so the VM's processor, memory and firmware "
                      "cannot be read"},
        ImportFailure{"SourceReadFails", [](auto& f, auto&) { f.st_.FailOnCall("GetMigrationSource", 1); },
                      "GetMigrationSource"},
        ImportFailure{"SecretGone", [](auto& f, auto&) { ASSERT_TRUE(f.mem_.DeleteSecret(f.ctx_, "vc")); },
                      "the credential \"vc\" the source \"vc1\" names no longer exists"},
        ImportFailure{"SecretWithoutPassword",
                      [](auto& f, auto&) {
                        // The username is there and the password key exists but is blank, which
                        // must be refused just like a missing key.
                        ASSERT_TRUE(f.mem_.PutSecret(
                            f.ctx_, types::Secret{.name = "vc", .type = "Credential",
                                                  .data = {{"username", "u"}, {"password", ""}}}));
                      },
                      "the credential \"vc\" has no username and password"},
        ImportFailure{"PinRefused",
                      [](auto& f, auto&) {
                        f.connector_.v->refuse = Error("vmware: connect vc.lab.test: the server's certificate changed");
                      },
                      "vmware: connect vc.lab.test: the server's certificate changed"},
        ImportFailure{"SourceVMGone", [](auto&, auto& m) { m.spec.moRef = "vm-99"; },
                      "vmware: vm-99 is no longer a VM this credential can see"},
        ImportFailure{"NameTaken",
                      [](auto& f, auto&) {
                        // The existing VM is placed on h2 while the migration targets h1: the name
                        // has to be free across the whole store, not just on the target host.
                        types::VM vm;
                        vm.meta.name = "web-m1";
                        vm.spec.placement.hostName = "h2";
                        ASSERT_TRUE(f.mem_.PutVM(f.ctx_, vm));
                      },
                      "a VM called \"web-m1\" already exists in Wendrel. Give this migration a new name for the "
                      "arriving VM, or rename the existing one — two VMs with one name is a fault that presents as "
                      "intermittent and takes a day to find"},
        ImportFailure{"UnknownPort", [](auto&, auto& m) { m.spec.networkMap[0].dvport = "nope"; }, "nope"},
        ImportFailure{"WriteFails", [](auto& f, auto&) { f.st_.FailOnCall("PutVM", 1); }, "author web-m1: "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- against the loopback vCenter --------------------------------------------------------

class MigrationImportLive : public MigrationImport {
 protected:
  // Passed to the import in place of the fixture's fake connector, so the sign-in, certificate
  // check and VM read go through the SOAP client.
  vmware::SoapConnector soap_;
};

TEST_F(MigrationImportLive, ReadsTheSourceVM) {
  REQUIRE_VCSIM(addr);
  useVcsim(addr);
  addPort();
  auto m = copied();
  // The simulator assigns its own object references, so the VM's is looked up and not written as a
  // constant.
  m.spec.moRef = testing::VcsimFixtureRef(addr);
  // Stops here if the fixture VM is missing, which would otherwise show up as a less clear import
  // error.
  ASSERT_FALSE(m.spec.moRef.empty());
  ASSERT_TRUE(importMigratedVM(ctx_, st_, soap_, log_, m, clock_.Now()));
  auto vm = mem_.GetVM(ctx_, "web-m1");
  ASSERT_TRUE(vm && *vm);
  // The same figures as the fake's VM gives, so the two tests together show that the fake and the
  // SOAP client describe the guest alike.
  EXPECT_EQ((*vm)->spec.hyperVGeneration, 2);
  EXPECT_EQ((*vm)->spec.secureBoot, "linux");
  EXPECT_EQ((*vm)->spec.processorCount, 2);
  EXPECT_EQ((*vm)->spec.memoryStartupBytes, 2048 * kMiB);
  EXPECT_EQ((*vm)->spec.disks.at(0).path, "D:\\Migrations\\m1\\web.vhdx");
}

TEST_F(MigrationImportLive, AnotherCertificateThanThePinnedOneIsRefused) {
  REQUIRE_VCSIM(addr);
  // Stores a different fingerprint from the one the simulator presents, so the connection itself
  // must fail. No port is added, as the import should not get as far as binding.
  useVcsim(addr, testing::kOtherPin);
  auto m = copied();
  m.spec.moRef = testing::VcsimFixtureRef(addr);
  auto r = importMigratedVM(ctx_, st_, soap_, log_, m, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("vmware: "));
  // The outer Result is unwrapped first, so this asserts that the lookup worked and found no VM.
  EXPECT_FALSE(*mem_.GetVM(ctx_, "web-m1"));
}

}  // namespace
}  // namespace wendrel::controllers
