// The records on the status-report path: every agent report decodes and
// re-encodes a host status, and a VM's status carries its console thumbnail.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "api/types/host_status.h"
#include "api/types/objects.h"
#include "api/types/vm.h"
#include "base/json.h"
#include "base/time.h"

namespace {

using namespace wendrel;
using namespace wendrel::types;

// Measures how fast the real API records are encoded to JSON and decoded again, with two
// differently shaped loads. MakeHostStatus builds a wide record of many small members, and MakeVM
// a small one dominated by a single binary picture. The encode benchmarks build their record once
// and write it repeatedly into a reused buffer; the decode benchmarks encode once before the loop
// and fill a new record each pass. Both builders stamp their times from this one constant, so the
// data does not depend on when the benchmark runs.
const Time kAt = Time::FromUnix(1714550400, 123456789, 7200);

// A host as a busy cluster member reports it: 50 VMs, 8 adapters, 12 disks.
HostStatus MakeHostStatus() {
  HostStatus s;
  s.phase = "Ready";
  s.observedGeneration = 42;
  s.hyperVInstalled = true;
  s.computerName = "HV-NODE-07";
  s.domain = "corp.example";
  s.clusterNode = "Up";
  s.clusterService = "Running";
  s.clusterNodeOf = "cl01";
  s.agentVersion = "1.14.2";
  s.networkProfile = "DomainAuthenticated";
  s.lastContact = kAt;
  s.observedAt = kAt;
  // In the raw string the backslashes are literal, so the path starts with two of them, as a UNC
  // path does; each is escaped in the JSON.
  s.isoLibrary = ISOLibraryStatus{.path = R"(\\files\iso)", .readable = true, .machineReadable = true,
                                  .isos = {"ws2022.iso", "ubuntu-24.04.iso"}, .checkedAt = kAt};
  s.iscsi = ISCSIStatus{.initiatorIQN = "iqn.1991-05.com.example:hv-node-07",
                        .serviceRunning = true,
                        .portals = {"10.0.1.10", "10.0.2.10"},
                        .sessions = {ISCSISession{.targetIQN = "iqn.2001-04.com.array:lun", .connected = true,
                                                  .persistent = true, .paths = 2}},
                        .mpioInstalled = true,
                        .mpioEffective = true};

  // A reference, so the writes below land in s itself.
  auto& inv = s.inventory;
  inv.totalMemoryBytes = 512ull << 30;
  inv.logicalCPUs = 64;
  inv.osVersion = "10.0.20348";
  inv.manufacturer = "Example Systems";
  inv.model = "R760";
  inv.cpuModel = "Example Xeon 6430";
  inv.cpuMaxMHz = 3400;
  inv.cpuCores = 32;
  inv.usedDriveLetters = {"C", "D"};
  // Only the first adapter carries an address, DNS servers and a gateway. The other seven leave
  // these empty or zero, so the codec meets both filled and empty members.
  for (int i = 0; i < 8; ++i) {
    // C++20 designated initialisers must follow the order in which the struct declares its
    // members, so a new field has to be slotted in at its declared place. Both arms of a
    // conditional need a common type, which is why the empty DNS list is spelled out as a vector.
    inv.physicalAdapters.push_back(PhysicalAdapter{
        .name = fmt::format("NIC{}", i + 1),
        .mac = fmt::format("00-15-5D-01-02-{:02X}", i),
        .linkSpeedBps = 25'000'000'000ull,
        .up = true,
        .isManagement = i == 0,
        .ipv4 = i == 0 ? "10.0.0.27" : "",
        .dnsServers = i == 0 ? std::vector<std::string>{"10.0.0.2", "10.0.0.3"} : std::vector<std::string>{},
        .registersDNS = i == 0,
        .gateway = i == 0 ? "10.0.0.1" : "",
        .prefixLength = i == 0 ? 24 : 0,
        .mtuBytes = 9014,
        .jumboKeyword = "*JumboPacket",
        .jumboValues = {"1514", "4088", "9014"},
        .jumboSetting = "9014",
        .rscEnabled = true,
        .lsoEnabled = true,
    });
  }
  // Disk 0 plays the OS disk: GPT, drive letter C, partly allocated and not poolable. The other
  // eleven are raw pool members. The index fills eight hex digits of the unique id, so disk 11
  // ends in 0000A00B.
  for (int i = 0; i < 12; ++i) {
    inv.physicalDisks.push_back(PhysicalDisk{
        .deviceId = std::to_string(i),
        .uniqueId = fmt::format("5000C500{:08X}", 0xA000 + i),
        .busType = i == 0 ? "RAID" : "NVMe",
        .sizeBytes = 3'840'000'000'000ull,
        .mediaType = "SSD",
        .canPool = i != 0,
        .isOSDisk = i == 0,
        .partitionStyle = i == 0 ? "GPT" : "RAW",
        .allocatedBytes = i == 0 ? 960'000'000'000ull : 0,
        .largestFreeExtentBytes = 1'000'000'000ull,
        .layoutKnown = true,
        .driveLetter = i == 0 ? "C" : "",
        .poolName = i == 0 ? "" : "S2D on cl01",
        .usage = i == 0 ? "" : "Auto-Select",
    });
  }
  // Memory in use is 301 GiB of the 512 GiB set in the inventory above, about 59 percent.
  s.metrics = HostMetrics{.cpuUsagePercent = 37, .memoryInUseBytes = 301ull << 30, .uptimeSeconds = 1'234'567};

  auto& res = s.resources;
  res.switches = {"SET"};
  // The switch is tied to other records by name alone: NIC1 and NIC2 are the first two adapters
  // built above, and the management and VM adapters below name SET in turn.
  res.switchDetails = {VirtualSwitchInfo{.name = "SET", .netAdapters = {"NIC1", "NIC2"}, .allowManagementOS = true}};
  for (int i = 0; i < 4; ++i) {
    res.volumes.push_back(StorageVolume{.name = fmt::format("Volume{}", i + 1),
                                        .path = fmt::format(R"(C:\ClusterStorage\Volume{})", i + 1),
                                        .sizeBytes = 8'000'000'000'000ull,
                                        .usedBytes = 2'500'000'000'000ull,
                                        .shared = true});
  }
  for (const char* name : {"Management", "Storage1", "Storage2", "LiveMigration"}) {
    res.managementVNICs.push_back(ManagementVNICInfo{
        .name = name, .switchName = "SET", .vlanID = 20,
        .addresses = {VNICAddress{.address = "10.0.1.27", .kind = "IPv4"}}, .mtuBytes = 9014});
  }

  // Each VM adds its own disks, adapter and services, so this loop sets most of the document's
  // size; changing the count shifts the results of both host benchmarks.
  for (int i = 0; i < 50; ++i) {
    ObservedVM vm;
    vm.name = fmt::format("app-{:03}", i);
    // Four hex digits complete the 12-digit last group of the GUID: i = 49 gives e07fc1f90031.
    vm.vmId = fmt::format("7c9e6679-7425-40de-944b-e07fc1f9{:04x}", i);
    // Indexes 0, 7, 14 and so on up to 49 are off, which makes 8 VMs off and 42 running.
    vm.powerState = i % 7 == 0 ? "Off" : "Running";
    vm.managed = true;
    vm.clustered = true;
    vm.guestOS = "Windows Server 2022 Datacenter";
    vm.ipAddress = fmt::format("10.0.10.{}", i + 10);
    VMObserved cfg;
    cfg.processorCount = 4;
    // Startup memory lies between the 2 GiB minimum and the 16 GiB maximum, as dynamic memory
    // requires.
    cfg.memoryStartupBytes = 8ull << 30;
    cfg.dynamicMemory = true;
    cfg.minBytes = 2ull << 30;
    cfg.maxBytes = 16ull << 30;
    cfg.generation = 2;
    // The paths are built from vm.name, so the name has to be set before this point.
    cfg.disks = {VMDiskSpec{.path = fmt::format(R"(C:\ClusterStorage\Volume1\{}\os.vhdx)", vm.name),
                            .sizeBytes = 127ull << 30, .dynamic = true},
                 VMDiskSpec{.path = fmt::format(R"(C:\ClusterStorage\Volume1\{}\data.vhdx)", vm.name),
                            .sizeBytes = 500ull << 30, .dynamic = true}};
    // Eight fixed digits plus four from the index make the 12 of a MAC address without separators:
    // i = 10 gives 00155D0A000A.
    cfg.networkAdapters = {VMNetworkAdapterSpec{.name = "Network Adapter", .switchName = "SET", .vlanID = 100,
                                                .macAddress = fmt::format("00155D0A{:04X}", i)}};
    cfg.integrationServices = {VMIntegrationServiceState{.name = "Heartbeat", .enabled = true},
                               VMIntegrationServiceState{.name = "Shutdown", .enabled = true}};
    // cfg is moved from here on; the next pass declares a new one.
    vm.config = std::move(cfg);
    s.observedVMs.push_back(std::move(vm));
  }
  s.conditions = {Condition{.type = "ReconcilePass", .status = true, .reason = "Applied",
                            .message = "desired state applied", .lastTransitionTime = kAt}};
  return s;
}

void BM_EncodeHostStatus(benchmark::State& state) {
  const HostStatus s = MakeHostStatus();
  std::string out;
  for (auto _ : state) {
    // Drops the text but keeps the allocation, so after the first pass the loop measures encoding,
    // not buffer growth.
    out.clear();
    json::EncodeTo(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last pass's text. The record is const and every pass writes the same
  // document, so its size times the iterations is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeHostStatus);

void BM_DecodeHostStatus(benchmark::State& state) {
  const std::string text = json::Encode(MakeHostStatus());
  for (auto _ : state) {
    // Declared inside the loop so that no pass starts with vectors filled by the one before;
    // building and destroying the record is part of the time.
    HostStatus s;
    auto st = json::DecodeStrict(text, s);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed.
      break;
    }
    benchmark::DoNotOptimize(s.observedVMs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeHostStatus);

// A running VM with a 20 KB console thumbnail, the largest member a VM
// status carries.
VM MakeVM() {
  VM v;
  v.meta.name = "app-001";
  v.meta.uid = "0123456789abcdef0123456789abcdef";
  v.meta.generation = 3;
  v.meta.labels = std::map<std::string, std::string>{{"folder", "prod"}};
  v.meta.createdAt = kAt;
  v.meta.updatedAt = kAt;
  v.spec.placement.clusterName = "cl01";
  v.spec.hyperVGeneration = 2;
  v.spec.processorCount = 4;
  v.spec.memoryStartupBytes = 8ull << 30;
  v.spec.disks = {VMDiskSpec{.path = R"(C:\ClusterStorage\Volume1\app-001\os.vhdx)", .sizeBytes = 127ull << 30}};
  v.spec.networkAdapters = {VMNetworkAdapterSpec{.name = "nic0", .switchName = "SET", .vlanID = 100}};
  v.spec.desiredPowerState = "Running";
  auto& st = v.status;
  st.phase = "Ready";
  st.observedGeneration = 3;
  st.powerObservedAt = kAt;
  st.reportedBy = "hv-node-07";
  st.powerState = "Running";
  st.lastReportedAt = kAt;
  st.vmId = "7c9e6679-7425-40de-944b-e07fc1f90001";
  st.guestOS = "Windows Server 2022 Datacenter";
  st.ipAddress = "10.0.10.11";
  st.assignedMemoryBytes = 8ull << 30;
  st.heartbeat = "OkApplicationsHealthy";
  st.cpuUsagePercent = 12;
  st.uptimeSeconds = 86'400;
  // 20480 bytes become 27308 characters of base64, four for every three bytes with the last group
  // padded, which far outweighs the rest of the record.
  std::string png(20 * 1024, '\0');
  uint32_t x = 2463534242u;  // xorshift: bytes that do not compress into a pattern
  // The state must start non-zero, since xorshift never leaves zero, and must stay 32 bits wide so
  // that the left shifts drop their high bits. The fixed seed yields the same bytes on every run.
  for (auto& c : png) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  // Hands the buffer over instead of copying it; png is not used afterwards.
  st.screenPng = Bytes(std::move(png));
  return v;
}

void BM_EncodeVM(benchmark::State& state) {
  const VM v = MakeVM();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::EncodeTo(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the JSON text, base64 included, not the smaller raw picture.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeVM);

// The stores decode every VM read, screen included: the base64 of the
// picture is most of the work.
void BM_DecodeVM(benchmark::State& state) {
  const std::string text = json::Encode(MakeVM());
  for (auto _ : state) {
    VM v;
    // Uses Decode, where the host status benchmark uses DecodeStrict, so the two decode rates
    // differ in mode as well as in data.
    auto st = json::Decode(text, v);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    // Touches the decoded picture so that the compiler cannot discard the work that produced it.
    benchmark::DoNotOptimize(v.status.screenPng.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeVM);

}  // namespace
