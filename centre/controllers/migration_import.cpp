/*
 * Builds and stores the Hyper-V VM record for a migration whose disks have been copied.
 * importMigratedVM drives the sequence: it loads the source, signs in through connectSource and
 * sourceCreds, fetches the source VM and closes the session. migratedVMSpec then merges vSphere's
 * figures with the migration's own settings, calling mappingFor for each NIC. The first failing
 * step returns its error, and the single write comes last, so an earlier failure leaves no record
 * behind.
 */
#include "centre/controllers/migration_import.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/dvports/dvports.h"

namespace wendrel::controllers {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;


}  // namespace

Result<SourceCreds> sourceCreds(const Context& ctx, store::Store& st, const types::MigrationSource& src) {
  const std::string name(TrimSpace(src.spec.credentialSecret));
  if (name.empty()) return Fail(fmt::format("the source {} has no credential set", GoQuote(src.meta.name)));
  auto secret = st.GetSecret(ctx, src.spec.credentialSecret);
  if (!secret) return Fail(std::move(secret).error());
  // The lookup has two layers: a failed Result means the store could not answer, while an empty
  // value inside a good Result means the secret is absent.
  if (!*secret) {
    return Fail(fmt::format("the credential {} the source {} names no longer exists",
                            GoQuote(src.spec.credentialSecret), GoQuote(src.meta.name)));
  }
  const auto& data = (*secret)->data;
  auto user = data.find("username");
  auto pass = data.find("password");
  // A key that is present but blank counts as missing, so an empty password fails here and not at
  // the sign-in.
  if (user == data.end() || user->second.empty() || pass == data.end() || pass->second.empty()) {
    return Fail(fmt::format("the credential {} has no username and password",
                            GoQuote(src.spec.credentialSecret)));
  }
  return SourceCreds{user->second, pass->second};
}

Result<std::unique_ptr<vmware::Conn>> connectSource(const Context& ctx, store::Store& st,
                                                    vmware::Connector& connector,
                                                    const types::MigrationSource& src) {
  auto creds = sourceCreds(ctx, st, src);
  if (!creds) return Fail(std::move(creds).error());
  vmware::Connection c = connector.Connect(ctx, creds->username, creds->password, src.spec, src.status);
  // The connector's own error goes first because it says why; a missing session without an error
  // gets a generic message, so callers can rely on a non-null connection.
  if (c.error) return Fail(std::move(*c.error));
  if (!c.conn) return Fail("vmware: connect " + src.spec.address + ": no session");
  return std::move(c.conn);
}

void closeSource(vmware::Conn& conn) { conn.Close(Context::Background()); }

bool isLinuxGuest(const types::VMwareVM& vm) {
  // The space keeps the end of the id and the start of the OS name from joining into a word, as
  // none of the words contains a space.
  const std::string text = ToLower(vm.guestId + " " + vm.guestOs);
  static constexpr std::array<std::string_view, 6> kWords = {"linux", "ubuntu", "centos",
                                                             "rhel",  "debian", "suse"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

const types::MigrationNIC* mappingFor(const std::vector<types::MigrationNIC>& map,
                                      const types::VMwareNIC& nic) {
  // Keys get a full pass of their own, so a key match late in the list still beats an earlier name
  // match. Key 0 means "no key given" and is skipped. The result points into map, which must
  // outlive it.
  for (const auto& e : map) {
    if (e.deviceKey != 0 && e.deviceKey == nic.key) return &e;
  }
  const std::string network = ToLower(nic.network);
  for (const auto& e : map) {
    // An entry that carries a key is not tried by name, and a blank network name matches nothing.
    // With duplicate names the first entry wins.
    if (e.deviceKey == 0 && !e.sourceNetwork.empty() && ToLower(e.sourceNetwork) == network) return &e;
  }
  return nullptr;
}

Result<types::VMSpec> migratedVMSpec(const types::Migration& m, const types::VMwareVM& source) {
  types::VMSpec spec;
  // Case is ignored but nothing is trimmed, so "EFI" gives Generation 2 while "Bios " or "uefi" is
  // refused.
  const std::string firmware = ToLower(source.firmware);
  if (firmware == "efi") {
    spec.hyperVGeneration = 2;
  } else if (firmware == "bios") {
    spec.hyperVGeneration = 1;
  } else {
    return Fail(
        "the source's firmware could not be read, and it decides the Hyper-V generation: a BIOS "
        "guest cannot boot as Generation 2 and a UEFI one cannot boot as Generation 1. Read " +
        GoQuote(source.firmware));
  }
  // A cluster takes precedence, and exactly one of the two placement fields is filled in.
  if (!m.spec.targetCluster.empty()) {
    spec.placement.clusterName = m.spec.targetCluster;
  } else {
    spec.placement.hostName = m.spec.targetHost;
  }
  // Secure Boot exists only on Generation 2, so a BIOS Linux guest keeps the default.
  if (spec.hyperVGeneration == 2 && isLinuxGuest(source)) spec.secureBoot = "linux";
  spec.processorCount = m.spec.processorCount >= 1 ? m.spec.processorCount : source.cpuCount;
  // An override of 0 means the source's size: 2048 MB becomes 2048 * 1048576 = 2147483648 bytes.
  // Clamping at 0 keeps a negative figure from wrapping to a huge unsigned one.
  spec.memoryStartupBytes = m.spec.memoryStartupBytes != 0
                                ? m.spec.memoryStartupBytes
                                : uint64_t(std::max<int32_t>(source.memoryMb, 0)) * kMiB;
  for (const auto& d : m.status.disks) {
    if (!d.destPath.empty()) spec.disks.push_back(types::VMDiskSpec{.path = d.destPath});
  }
  // Tested after the filtering, so it catches both an empty disk list and one where every path is
  // blank.
  if (spec.disks.empty()) {
    return Fail("none of the copied disks has a path on this host, so the VM would arrive with no storage");
  }
  for (size_t i = 0; i < source.nics.size(); i++) {
    const auto& nic = source.nics[i];
    types::VMNetworkAdapterSpec a;
    // Numbered by position in the source's list, so an unmapped NIC still takes its number and
    // arrives as an adapter without a switch.
    a.name = "net" + std::to_string(i);
    if (m.spec.keepMac) a.macAddress = nic.mac;
    if (const auto* e = mappingFor(m.spec.networkMap, nic)) {
      a.switchName = e->switch_;
      a.dvportName = e->dvport;
      a.vlanID = e->vlanId;
    }
    spec.networkAdapters.push_back(std::move(a));
  }
  spec.desiredPowerState = m.spec.startAfterCutover ? "Running" : "Off";
  return spec;
}

Status importMigratedVM(const Context& ctx, store::Store& st, vmware::Connector& connector,
                        const Logger& log, const types::Migration& m, Time now) {
  if (m.status.disks.empty()) return Fail("no disks were copied, so there is nothing to build a VM from");
  auto src = st.GetMigrationSource(ctx, m.spec.sourceName);
  if (!src) return Fail(std::move(src).error());
  if (!*src) {
    return Fail(fmt::format(
        "the migration source {} no longer exists, so the VM's processor, memory and firmware "
        "cannot be read",
        GoQuote(m.spec.sourceName)));
  }
  auto conn = connectSource(ctx, st, connector, **src);
  if (!conn) return Fail(std::move(conn).error());
  auto source = (*conn)->GetVM(ctx, m.spec.moRef);
  // Closed before the result is looked at, so the session ends whether or not the VM was read.
  closeSource(**conn);
  if (!source) return Fail(std::move(source).error());

  std::string name(TrimSpace(m.spec.newName));
  if (name.empty()) name = source->name;
  // A failed look-up counts as no such VM: PutVM would then meet the same
  // store and fail on its own.
  if (auto existing = st.GetVM(ctx, name); existing && *existing) {
    return Fail(fmt::format(
        "a VM called {} already exists in Wendrel. Give this migration a new name for the arriving "
        "VM, or rename the existing one — two VMs with one name is a fault that presents as "
        "intermittent and takes a day to find",
        GoQuote(name)));
  }
  auto spec = migratedVMSpec(m, *source);
  if (!spec) return Fail(std::move(spec).error());

  types::VM vm;
  vm.meta.name = name;
  vm.meta.createdAt = now.UTC();
  vm.spec = std::move(*spec);
  // Needs the complete spec: it fills in the switch and VLAN of adapters that name a distributed
  // port, and must precede the write for the stored record to hold them.
  if (auto bound = dvports::Resolve(ctx, st, vm); !bound) return Fail(std::move(bound).error());
  if (auto put = st.PutVM(ctx, vm); !put) return Fail(std::move(put).error().Wrap("author " + name));
  log.Info("migration: authored VM", {{"migration", m.meta.name}, {"vm", name}, {"host", m.spec.targetHost}});
  return {};
}

}  // namespace wendrel::controllers
