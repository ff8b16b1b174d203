// A large vCenter's inventory answer: one RetrievePropertiesEx page of 5,000
// VMs, parsed once and converted in place. Peak memory is reported as the
// process's maximum resident size after the runs (maxrss_mb).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include <fmt/format.h>

#include "centre/vmware/convert.h"
#include "centre/vmware/soap.h"

namespace {

using namespace wendrel;
using namespace wendrel::vmware;

// The inner text goes in verbatim, without XML escaping. That lets the device list and the
// snapshot tree pass through as nested markup, and it means plain values must hold no < or &.
std::string p(std::string_view name, std::string_view type, const std::string& inner) {
  return fmt::format("<propSet><name>{}</name><val xsi:type=\"{}\">{}</val></propSet>", name, type, inner);
}

// A VM as a busy vCenter describes it: two disks, two adapters, controllers,
// a snapshot tree of three.
std::string vmObject(int i) {
  // Key 1000 is the one both disks below name in controllerKey, so the disks refer to a controller
  // present in the same list.
  std::string devices =
      "<VirtualDevice xsi:type=\"VirtualLsiLogicSASController\"><key>1000</key><deviceInfo><label>SCSI "
      "controller 0</label><summary>LSI Logic SAS</summary></deviceInfo><busNumber>0</busNumber></VirtualDevice>";
  // VM i keeps its disks in one of 40 datastores: i = 41, d = 1 gives key 2001, "Hard disk 2" and
  // the file [ds-01] vm-41/vm-41_1.vmdk. The two capacities must agree: 41943040 KB times 1024 is
  // 42949672960 bytes, or 40 GiB.
  for (int d = 0; d < 2; ++d)
    devices += fmt::format(
        "<VirtualDevice xsi:type=\"VirtualDisk\"><key>{}</key><deviceInfo><label>Hard disk {}</label><summary>"
        "41,943,040 KB</summary></deviceInfo><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>"
        "[ds-{:02}] vm-{}/vm-{}_{}.vmdk</fileName><diskMode>persistent</diskMode><thinProvisioned>true"
        "</thinProvisioned><sharing>sharingNone</sharing><uuid>6000C29{:09}</uuid></backing><controllerKey>1000"
        "</controllerKey><unitNumber>{}</unitNumber><capacityInKB>41943040</capacityInKB><capacityInBytes>"
        "42949672960</capacityInBytes></VirtualDevice>",
        2000 + d, d + 1, i % 40, i, i, d, i * 10 + d, d);
  // The last three MAC octets are the second and first byte of i and the adapter number, so
  // addresses stay distinct while i is below 65,536: i = 4999, n = 1 ends in 13:87:01. Port groups
  // run from dvportgroup-10 to dvportgroup-17.
  for (int n = 0; n < 2; ++n)
    devices += fmt::format(
        "<VirtualDevice xsi:type=\"VirtualVmxnet3\"><key>{}</key><deviceInfo><label>Network adapter {}</label>"
        "<summary>DVSwitch: 50 2a</summary></deviceInfo><backing xsi:type=\""
        "VirtualEthernetCardDistributedVirtualPortBackingInfo\"><port><switchUuid>50 2a</switchUuid><portgroupKey>"
        "dvportgroup-{}</portgroupKey><portKey>{}</portKey></port></backing><connectable><startConnected>true"
        "</startConnected><allowGuestControl>true</allowGuestControl><connected>true</connected><status>ok"
        "</status></connectable><macAddress>00:50:56:{:02x}:{:02x}:{:02x}</macAddress></VirtualDevice>",
        4000 + n, n + 1, 10 + i % 8, i, (i >> 8) & 255, i & 255, n);
  // The root snapshot has two childSnapshotList elements side by side, so a converter must walk
  // siblings as well as descend.
  std::string tree =
      "<VirtualMachineSnapshotTree><snapshot type=\"VirtualMachineSnapshot\">snapshot-1</snapshot><name>a"
      "</name><childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">snapshot-2</snapshot><name>b</name>"
      "</childSnapshotList><childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">snapshot-3</snapshot>"
      "<name>c</name></childSnapshotList></VirtualMachineSnapshotTree>";
  // The remainders vary the VMs without randomness, so runs stay comparable: odd VMs are efi, one
  // in three has change tracking off, and one in ten (500 of 5,000) has snapshots while the rest
  // lack that property.
  return fmt::format("<objects><obj type=\"VirtualMachine\">vm-{}</obj>", i) +
         p("name", "xsd:string", fmt::format("app-{:05}", i)) +
         p("config.uuid", "xsd:string", fmt::format("4212{:08}-aaaa-bbbb-cccc-000000000000", i)) +
         p("config.firmware", "xsd:string", i % 2 ? "efi" : "bios") +
         p("config.changeTrackingEnabled", "xsd:boolean", i % 3 ? "true" : "false") +
         p("config.hardware.numCPU", "xsd:int", "4") + p("config.hardware.memoryMB", "xsd:int", "16384") +
         p("config.hardware.device", "ArrayOfVirtualDevice", devices) +
         p("config.template", "xsd:boolean", "false") +
         p("runtime.powerState", "VirtualMachinePowerState", "poweredOn") +
         p("runtime.host", "ManagedObjectReference", fmt::format("host-{}", i % 64)) +
         p("guest.guestFullName", "xsd:string", "Microsoft Windows Server 2022 (64-bit)") +
         p("guest.guestId", "xsd:string", "windows2019srvNext_64Guest") +
         p("summary.storage.committed", "xsd:long", "53687091200") +
         p("summary.storage.uncommitted", "xsd:long", "32212254720") +
         (i % 10 == 0 ? p("snapshot.rootSnapshotList", "ArrayOfVirtualMachineSnapshotTree", tree) : "") +
         "</objects>";
}

const std::string& answer() {
  // Built on the first call and then shared by both benchmarks. Each of them calls answer() before
  // its loop starts, which keeps this work out of the measured time.
  static const std::string text = [] {
    std::string body = "<RetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval>";
    for (int i = 0; i < 5000; ++i) body += vmObject(i);
    body += "</returnval></RetrievePropertiesExResponse>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenv=\""
           "http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
           body + "</soapenv:Body></soapenv:Envelope>";
  }();
  return text;
}

void BM_ParseAndConvert5000VMs(benchmark::State& state) {
  const std::string& text = answer();
  NameMaps names;
  // These bounds mirror i % 64 and 10 + i % 8 in vmObject; change them together, or some VMs would
  // refer to hosts or port groups without a name here.
  for (int h = 0; h < 64; ++h) names.hosts[fmt::format("host-{}", h)] = fmt::format("esx{:02}", h);
  for (int g = 10; g < 18; ++g) names.networks[fmt::format("dvportgroup-{}", g)] = fmt::format("VLAN {}", g);
  size_t vms = 0;
  for (auto _ : state) {
    // Parsing is timed together with the conversion and with freeing both results at the end of
    // the pass. The answer must outlive the ForEach call, which walks its nodes.
    auto a = soap::ReadAnswer(200, text);
    if (!a) {
      state.SkipWithError(a.error().text.c_str());
      return;
    }
    std::vector<types::VMwareVM> out;
    out.reserve(5000);
    xml::ForEach(soap::ReturnVal(*a), "objects", [&](const xmlNode* obj) {
      // A VM that yields no value is dropped without failing the run; the vms counter, taken from
      // the last pass, then reads below 5000.
      if (auto vm = ConvertVM(obj, names)) out.push_back(std::move(*vm));
    });
    vms = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  rusage ru{};
  // Linux gives ru_maxrss in KiB, hence one division by 1024 below against two for the answer's
  // bytes. It is a high-water mark of the whole process, so the answer text and earlier benchmarks
  // count too.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["vms"] = static_cast<double>(vms);
  state.counters["answer_mb"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["maxrss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndConvert5000VMs)->Unit(benchmark::kMillisecond);

// The parse alone, to tell its share from the conversion's.
void BM_Parse5000VMs(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto a = soap::ReadAnswer(200, text);
    benchmark::DoNotOptimize(a.has_value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer().size()));
}
BENCHMARK(BM_Parse5000VMs)->Unit(benchmark::kMillisecond);

}  // namespace
