#include "centre/vmware/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/vmware/peek.h"
#include "centre/vmware/xml.h"

namespace wendrel::vmware {
namespace {

using types::VMwareBlocker;
using types::VMwareDisk;
using types::VMwareVM;
using ::testing::ElementsAre;

// --- addresses ----------------------------------------------------------------

TEST(VSphereConvertAddress, Table) {
  struct Case {
    std::string address, url, hostPart;
  };
  const Case cases[] = {
      {"vc01.lab.example", "https://vc01.lab.example/sdk", "vc01.lab.example"},
      {"  vc01.lab.example\t", "https://vc01.lab.example/sdk", "vc01.lab.example"},
      {"vc01.lab.example:8443/", "https://vc01.lab.example:8443/sdk", "vc01.lab.example:8443"},
      {"https://10.0.0.5/custom/sdk", "https://10.0.0.5/custom/sdk", "10.0.0.5"},
      {"https://[fd00::5]:9443", "https://[fd00::5]:9443/sdk", "[fd00::5]:9443"},
      // User information never reaches the URL the calls go to.
      {"https://admin:secret@vc01/sdk", "https://vc01/sdk", "vc01"},
  };
  for (const auto& c : cases) {
    auto ep = ParseAddress(c.address);
    ASSERT_TRUE(ep) << c.address << ": " << ep.error().message;
    EXPECT_EQ(ep->url, c.url) << c.address;
    EXPECT_EQ(ep->hostPart, c.hostPart) << c.address;
  }
}

TEST(VSphereConvertAddress, BlankAndUnparsable) {
  auto blank = ParseAddress(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "no address");
  EXPECT_EQ(blank.error().error.message(), "vmware: no address");

  auto bad = ParseAddress("https://vc 01/sdk");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("the address could not be parsed: "));
  // The parser's own text, without our prefix.
  EXPECT_FALSE(bad.error().error.message().empty());
  EXPECT_EQ(bad.error().message, "the address could not be parsed: " + bad.error().error.message());
}

TEST(VSphereConvertAddress, PeekAddsPort443OnlyWithoutColon) {
  EXPECT_EQ(PeekAddress("vc01"), "vc01:443");
  EXPECT_EQ(PeekAddress("vc01:8443"), "vc01:8443");
  EXPECT_EQ(PeekAddress("[fd00::5]:9443"), "[fd00::5]:9443");
}

// --- operator hints -----------------------------------------------------------

constexpr const char* kCredential =
    "the credential was rejected. For vCenter this is usually an SSO account such as "
    "administrator@vsphere.local; a local ESXi account will not authenticate against vCenter, and "
    "the reverse is also true.";
constexpr const char* kUntrusted =
    "the certificate is not trusted by this centre. Most vCenters still present their self-signed "
    "installation certificate \u2014 check the subject and fingerprint shown, and tick \u201cskip "
    "verification\u201d only if they are what you expect.";
constexpr const char* kDNS = "the address did not resolve. Wendrel asked DNS for it exactly as typed.";
constexpr const char* kRefused =
    "nothing answered on port 443. The address resolves, so this is a firewall or the wrong host.";
constexpr const char* kTimedOut =
    "the connection timed out after 20s. The centre has no route to it, or a firewall is dropping "
    "rather than refusing.";

TEST(VSphereConvertExplain, Table) {
  struct Case {
    const char* label;
    Condition condition;
    std::string text;
    bool insecure;
    std::string want;
  };
  const Case cases[] = {
      // By condition, whatever the text says.
      {"invalid login fault", Condition::InvalidLogin, "Login failure", false, kCredential},
      {"verification failed", Condition::Certificate, "SSL peer verification failed", false, kUntrusted},
      {"verification failed, skipped", Condition::Certificate, "SSL Peer Verification failed", true,
       "the certificate was refused even with verification skipped: SSL Peer Verification failed"},
      {"name did not resolve", Condition::NoSuchHost, "Could not resolve host: vc01", false, kDNS},
      {"refused on another port", Condition::Refused, "Failed to connect to 127.0.0.1 port 8443", false,
       kRefused},
      {"deadline", Condition::TimedOut, "Connection timed out after 20001 milliseconds", false, kTimedOut},
      // By text, in the table's order.
      {"incorrect password text", Condition::None,
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password.", false,
       kCredential},
      {"x509 text", Condition::None, "x509: certificate signed by unknown authority", false, kUntrusted},
      {"x509 text, skipped", Condition::None, "X509: Bad Thing", true,
       "the certificate was refused even with verification skipped: X509: Bad Thing"},
      {"credential wins over certificate", Condition::None,
       "cannot complete login: certificate of user", true, kCredential},
      {"no such host", Condition::None, "dial tcp: lookup vc01: no such host", false, kDNS},
      {"server misbehaving", Condition::None, "lookup vc01: Server Misbehaving", false, kDNS},
      {"connection refused text", Condition::None, "dial tcp 10.0.0.5:443: connect: connection refused",
       false, kRefused},
      {"timeout text", Condition::None, "i/o Timeout", false, kTimedOut},
      {"deadline text", Condition::None, "context deadline exceeded", false, kTimedOut},
      {"anything else", Condition::None, "Unexpected EOF", false, "Unexpected EOF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExplainConnectError(Failure{c.condition, c.text, ""}, c.insecure, std::chrono::seconds(20)),
              c.want)
        << c.label;
}

TEST(VSphereConvertExplain, ProductText) {
  EXPECT_EQ(ProductText("VMware vCenter Server", "VirtualCenter"), "VMware vCenter Server (vCenter)");
  EXPECT_EQ(ProductText("VMware ESXi", "HostAgent"), "VMware ESXi (single ESXi host)");
  EXPECT_EQ(ProductText("Something", "Other"), "Something");
}

// --- blockers ---------------------------------------------------------------------

VMwareDisk disk(int key, std::string label, bool rdm, bool sharing) {
  VMwareDisk d;
  d.key = key;
  d.label = std::move(label);
  d.rdm = rdm;
  d.sharing = sharing;
  return d;
}

std::vector<std::string> summaries(const std::vector<VMwareBlocker>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.kind + ": " + b.summary + (b.warm ? " (warm)" : ""));
  return out;
}

TEST(VSphereConvertBlockers, Table) {
  struct Case {
    const char* label;
    VMwareVM vm;
    std::vector<std::string> want;
  };
  VMwareVM threeRDM;
  threeRDM.disks = {disk(2000, "A", true, false), disk(2001, "B", true, false), disk(2002, "C", true, false)};
  VMwareVM oneRDM;
  oneRDM.disks = {disk(2000, "A", true, false), disk(2001, "B", false, false)};
  VMwareVM blankLabels;
  blankLabels.disks = {disk(2000, "Hard disk 1", false, false), disk(2001, "  ", false, true),
                       disk(2002, " Hard disk 3 ", false, true)};
  VMwareVM everything;
  everything.disks = {disk(2000, "Hard disk 1", true, true)};
  everything.snapshots = 1;
  everything.powerState = "poweredOn";
  VMwareVM onWithCBT;
  onWithCBT.disks = {disk(2000, "Hard disk 1", false, false)};
  onWithCBT.powerState = "poweredOn";
  onWithCBT.cbtEnabled = true;
  onWithCBT.snapshots = 4;
  VMwareVM offNoDisks;
  offNoDisks.powerState = "poweredOff";
  VMwareVM suspended;
  suspended.disks = {disk(2000, "Hard disk 1", false, false)};
  suspended.powerState = "suspended";

  const Case cases[] = {
      {"three raw device mappings", threeRDM, {"rdm: A, B and C are raw device mappings"}},
      {"one raw device mapping", oneRDM, {"rdm: A is a raw device mapping"}},
      {"blank label named by key, others trimmed", blankLabels,
       {"sharedDisk: disk 2001 and Hard disk 3 are shared disks"}},
      {"every blocker in order", everything,
       {"rdm: Hard disk 1 is a raw device mapping", "sharedDisk: Hard disk 1 is a shared disk",
        "snapshot: has a snapshot", "cbt: Changed Block Tracking is off (warm)"}},
      {"many snapshots, tracking on", onWithCBT, {"snapshot: has 4 snapshots"}},
      {"powered off without disks", offNoDisks, {"noDisks: no virtual disks"}},
      {"only exactly poweredOn lacks tracking", suspended, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summaries(blockersFor(c.vm)), c.want) << c.label;
}

TEST(VSphereConvertBlockers, RemediesAndJSON) {
  VMwareVM vm;
  vm.powerState = "poweredOn";
  vm.snapshots = 2;
  auto bs = blockersFor(vm);
  ASSERT_EQ(bs.size(), 3u);
  for (const auto& b : bs) EXPECT_FALSE(b.remedy.empty()) << b.kind;
  EXPECT_EQ(bs[1].remedy,
            "Each disk is copied as a file, and a snapshot leaves the disk as a chain of files that "
            "cannot be put back together from here. Delete the snapshots in vSphere Client (Snapshots "
            "\u2192 Delete All), which consolidates each disk back to one file, then rescan.");
  EXPECT_EQ(bs[2].remedy,
            "Warm migration needs it, and enabling it takes effect only after a power cycle \u2014 "
            "restart the VM once, then migrate with no further downtime until cutover. It copies cold "
            "as it stands.");
}

// --- conversion of canned answers ---------------------------------------------------

// An <objects> element as the property collector sends it, with the instance
// namespace under the given prefix.
std::string objects(std::string_view prefix, std::string_view ref, std::string_view props) {
  return "<objects xmlns=\"urn:vim25\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:" +
         std::string(prefix) + "=\"http://www.w3.org/2001/XMLSchema-instance\"><obj type=\"VirtualMachine\">" +
         std::string(ref) + "</obj>" + std::string(props) + "</objects>";
}

std::string prop(std::string_view name, std::string_view prefix, std::string_view type, std::string_view inner) {
  return "<propSet><name>" + std::string(name) + "</name><val " + std::string(prefix) + ":type=\"" +
         std::string(type) + "\">" + std::string(inner) + "</val></propSet>";
}

std::optional<VMwareVM> convert(const std::string& text, const NameMaps& names = {}) {
  auto doc = xml::Doc::Parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  if (!doc) return std::nullopt;
  return ConvertVM(doc->root(), names);
}

// A VM with every kind of device the conversion tells apart, written with
// the given instance prefix.
std::string wideVM(std::string_view p) {
  auto dev = [&](std::string_view type, std::string_view inner) {
    return "<VirtualDevice " + std::string(p) + ":type=\"" + std::string(type) + "\">" + std::string(inner) +
           "</VirtualDevice>";
  };
  auto backing = [&](std::string_view type, std::string_view inner) {
    return "<backing " + std::string(p) + ":type=\"" + std::string(type) + "\">" + std::string(inner) +
           "</backing>";
  };
  std::string devices =
      dev("VirtualLsiLogicController", "<key>1000</key><deviceInfo><label>SCSI controller 0</label></deviceInfo>") +
      dev("VirtualDisk", "<key>2000</key><deviceInfo><label>Hard disk 1</label><summary>x</summary></deviceInfo>" +
                             backing("VirtualDiskFlatVer2BackingInfo",
                                     "<fileName>[ds1] web/web.vmdk</fileName><thinProvisioned>true</thinProvisioned>"
                                     "<sharing>sharingNone</sharing>") +
                             "<capacityInKB>1024</capacityInKB><capacityInBytes>2097152</capacityInBytes>") +
      dev("VirtualDisk", "<key>2001</key><deviceInfo><label>Hard disk 2</label></deviceInfo>" +
                             backing("VirtualDiskSparseVer2BackingInfo", "<fileName>[ds1] web/sparse.vmdk</fileName>") +
                             "<capacityInKB>2048</capacityInKB>") +
      dev("VirtualDisk", "<key>2002</key>" +
                             backing("VirtualDiskSeSparseBackingInfo", "<fileName>[ds1] web/se.vmdk</fileName>") +
                             "<capacityInKB>1</capacityInKB>") +
      dev("VirtualVmxnet3", "<key>4000</key><deviceInfo><label>Network adapter 1</label><summary>nsx-seg"
                            "</summary></deviceInfo>" +
                                backing("VirtualEthernetCardOpaqueNetworkBackingInfo",
                                        "<opaqueNetworkId>seg-1</opaqueNetworkId><opaqueNetworkType>nsx.LogicalSwitch"
                                        "</opaqueNetworkType>") +
                                "<connectable><connected>true</connected></connectable>"
                                "<macAddress>00:50:56:00:00:01</macAddress>") +
      dev("VirtualE1000e", "<key>4001</key><deviceInfo><label>Network adapter 2</label><summary>DVSwitch: 1 2"
                           "</summary></deviceInfo>" +
                               backing("VirtualEthernetCardDistributedVirtualPortBackingInfo",
                                       "<port><portgroupKey>dvportgroup-99</portgroupKey></port>") +
                               "<macAddress>00:50:56:00:00:02</macAddress>") +
      dev("VirtualE1000", "<key>4002</key>" +
                              backing("VirtualEthernetCardNetworkBackingInfo", "<deviceName>VM Network</deviceName>") +
                              "<macAddress>00:50:56:00:00:03</macAddress>") +
      dev("VirtualVmxnet2", "<key>4003</key><macAddress>00:50:56:00:00:04</macAddress>") +
      dev("VirtualSriovEthernetCard", "<key>4004</key><macAddress>00:50:56:00:00:05</macAddress>");
  return objects(p, "vm-7",
                 prop("name", p, "xsd:string", "web &amp; db") + prop("config.firmware", p, "xsd:string", "efi") +
                     prop("config.hardware.numCPU", p, "xsd:int", "4") +
                     prop("config.hardware.memoryMB", p, "xsd:int", "8192") +
                     prop("config.template", p, "xsd:boolean", "false") +
                     prop("config.hardware.device", p, "ArrayOfVirtualDevice", devices) +
                     prop("runtime.powerState", p, "VirtualMachinePowerState", "poweredOff") +
                     prop("runtime.host", p, "ManagedObjectReference", "host-9") +
                     prop("guest.guestFullName", p, "xsd:string", "Microsoft Windows Server 2019 (64-bit)") +
                     prop("guest.guestId", p, "xsd:string", "windows2019srv_64Guest") +
                     prop("summary.storage.committed", p, "xsd:long", "123456789"));
}

TEST(VSphereConvertVM, DevicesByTypeWhateverThePrefix) {
  NameMaps names;
  names.hosts["host-9"] = "esx09";
  names.networks["dvportgroup-99"] = "Prod";
  names.networks["seg-1"] = "Segment One";
  for (std::string_view prefix : {"xsi", "XMLSchema-instance", "i"}) {
    SCOPED_TRACE(prefix);
    auto vm = convert(wideVM(prefix), names);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->moRef, "vm-7");
    EXPECT_EQ(vm->name, "web & db");
    EXPECT_EQ(vm->firmware, "efi");
    EXPECT_EQ(vm->cpuCount, 4);
    EXPECT_EQ(vm->memoryMb, 8192);
    EXPECT_EQ(vm->powerState, "poweredOff");
    EXPECT_EQ(vm->host, "esx09");
    EXPECT_EQ(vm->guestOs, "Microsoft Windows Server 2019 (64-bit)");
    EXPECT_EQ(vm->guestId, "windows2019srv_64Guest");
    EXPECT_EQ(vm->usedBytes, 123456789);
    EXPECT_FALSE(vm->cbtEnabled);
    EXPECT_EQ(vm->datastore, "");
    EXPECT_EQ(vm->snapshots, 0);
    // Bytes win over KB; KB alone counts 1024 each.
    EXPECT_EQ(vm->provisionedBytes, 2097152 + 2048 * 1024 + 1024);
    ASSERT_EQ(vm->disks.size(), 3u);
    EXPECT_EQ(vm->disks[0].path, "[ds1] web/web.vmdk");
    EXPECT_TRUE(vm->disks[0].thin);
    EXPECT_FALSE(vm->disks[0].sharing);
    EXPECT_EQ(vm->disks[0].sizeBytes, 2097152);
    EXPECT_EQ(vm->disks[1].path, "[ds1] web/sparse.vmdk");
    EXPECT_EQ(vm->disks[1].label, "Hard disk 2");
    EXPECT_EQ(vm->disks[2].path, "");  // another backing: no path, no flags
    EXPECT_EQ(vm->disks[2].label, "");
    ASSERT_EQ(vm->nics.size(), 3u);
    EXPECT_EQ(vm->nics[0].type, "vmxnet3");
    EXPECT_EQ(vm->nics[0].network, "Segment One");
    EXPECT_TRUE(vm->nics[0].connected);
    EXPECT_EQ(vm->nics[0].mac, "00:50:56:00:00:01");
    EXPECT_EQ(vm->nics[1].type, "e1000e");
    EXPECT_EQ(vm->nics[1].network, "Prod");
    EXPECT_FALSE(vm->nics[1].connected);
    EXPECT_EQ(vm->nics[2].type, "e1000");
    EXPECT_EQ(vm->nics[2].network, "VM Network");
    EXPECT_EQ(vm->nics[2].key, 4002);
    EXPECT_TRUE(vm->blockers.empty());
  }
}

TEST(VSphereConvertVM, UnknownNamesKeepWhatTheDeviceSaid) {
  auto vm = convert(wideVM("xsi"));  // empty maps, as after failed look-ups
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->host, "");
  ASSERT_EQ(vm->nics.size(), 3u);
  EXPECT_EQ(vm->nics[0].network, "nsx-seg");
  EXPECT_EQ(vm->nics[1].network, "DVSwitch: 1 2");
}

TEST(VSphereConvertVM, WithoutConfigOnlyUnreadable) {
  auto vm = convert(objects("xsi", "vm-8",
                            prop("name", "xsi", "xsd:string", "ghost") +
                                prop("runtime.powerState", "xsi", "VirtualMachinePowerState", "poweredOn") +
                                "<missingSet><path>config</path><fault><fault xsi:type=\"NoPermission\"/>"
                                "</fault></missingSet>"));
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->name, "ghost");
  ASSERT_EQ(vm->blockers.size(), 1u);
  EXPECT_EQ(vm->blockers[0].kind, "unreadable");
  EXPECT_EQ(vm->blockers[0].summary, "its configuration could not be read");
  EXPECT_EQ(vm->blockers[0].remedy,
            "The source answered but would not describe this VM, so nothing about it can be planned against.");
  EXPECT_TRUE(vm->disks.empty());
  EXPECT_EQ(vm->cpuCount, 0);
  EXPECT_EQ(vm->firmware, "");
}

TEST(VSphereConvertVM, TemplateGivesNothing) {
  EXPECT_FALSE(convert(objects("xsi", "vm-66",
                               prop("name", "xsi", "xsd:string", "tmpl") +
                                   prop("config.template", "xsi", "xsd:boolean", "true"))));
}

TEST(VSphereConvertVM, ZeroProcessorsLeftUnset) {
  auto vm = convert(objects("xsi", "vm-9", prop("config.hardware.numCPU", "xsi", "xsd:int", "0")));
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->cpuCount, 0);
  // Configured, but with no disks.
  EXPECT_THAT(summaries(vm->blockers), ElementsAre("noDisks: no virtual disks"));
}

// root{a{a1}, b}: four snapshots, found depth first by name.
constexpr const char* kTree =
    "<val xmlns=\"urn:vim25\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:type=\"ArrayOfVirtualMachineSnapshotTree\">"
    "<VirtualMachineSnapshotTree><snapshot type=\"VirtualMachineSnapshot\">snapshot-1</snapshot><name>root</name>"
    "<childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">snapshot-2</snapshot><name>a</name>"
    "<childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">snapshot-3</snapshot><name>a1</name>"
    "</childSnapshotList></childSnapshotList>"
    "<childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">snapshot-4</snapshot><name>b</name>"
    "</childSnapshotList></VirtualMachineSnapshotTree></val>";

TEST(VSphereConvertSnapshots, CountAndFind) {
  auto doc = xml::Doc::Parse(kTree);
  ASSERT_TRUE(doc);
  EXPECT_EQ(CountSnapshots(doc->root()), 4);
  auto a1 = FindSnapshot(doc->root(), "a1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->value, "snapshot-3");
  EXPECT_EQ(a1->type, "VirtualMachineSnapshot");
  EXPECT_EQ(FindSnapshot(doc->root(), "b")->value, "snapshot-4");
  EXPECT_FALSE(FindSnapshot(doc->root(), "c"));
  EXPECT_EQ(CountSnapshots(nullptr), 0);
}

TEST(VSphereConvertSnapshots, GoneTexts) {
  for (const char* t : {"No snapshots for this VM.", "snapshot not found", "The object has already been deleted",
                        "It could not be found", "managed object not found: VirtualMachineSnapshot:snapshot-77"})
    EXPECT_TRUE(MeansGone(t)) << t;
  for (const char* t : {"Insufficient disk space", "The operation is not allowed in the current state."})
    EXPECT_FALSE(MeansGone(t)) << t;
}

}  // namespace
}  // namespace wendrel::vmware
