/*
 * Turns host, cluster and VM indexes into simulated records. Small helpers make up inventories,
 * addresses and identities, the private status methods assemble them into types objects, and
 * Registration, Report and SteadyPull convert those into protobuf messages. The shape and one
 * screen buffer are the shared state; the constructor sets both and the methods just read them, so
 * they can be called in any order. Reports, desired records and no-op replies draw on the same
 * naming and VM configuration methods, so a change there shows on each side. Callers pass indexes
 * that lie within the shape.
 */
#include "tools/agentsim/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "api/proto/convert.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {

namespace {

// Memory and virtual disks are counted in binary units, physical disks, volumes and link speeds in
// decimal ones. The 64-bit type matters: a product such as 3840 * kGB would not fit in an int.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kGB = 1000ull * 1000 * 1000;
constexpr uint64_t kTB = 1000 * kGB;

// A fixed instant for the times the agents report (checkpoints, condition
// transitions): the bytes of a report do not depend on when it was built.
const Time kReportedAt = Time::FromUnix(1714550400);

// Addresses come from the range set aside for benchmarks (198.18.0.0/15);
// nothing ever connects to them, they only fill the records. Every octet
// has three digits, so that all hosts' reports have the same size.
std::string benchAddress(int network, int index) {
  return fmt::format("198.{}.{}.{}", 18 + network, 100 + (index / 150) % 150, 100 + index % 150);
}

// A GUID-shaped identity that differs for every host and VM.
std::string guid(int host, int vm) {
  // Both numbers are written in hexadecimal with fixed padding, and counting from one keeps either
  // part from being all zeros: host 9, VM 1 gives 0000000a-5eed-4000-8000-000000000002.
  return fmt::format("{:08x}-5eed-4000-8000-{:012x}", host + 1, vm + 1);
}

// The number after text's prefix when text is exactly prefix and digits.
int numberAfter(std::string_view text, std::string_view prefix) {
  // Returns -1 for a wrong prefix, no digits, trailing characters or a number too large for int.
  // Leading zeros and a minus sign still parse, so "simh-1" and "simh-0001" both give 1; callers
  // must check the range and compare the whole name themselves.
  if (!text.starts_with(prefix)) return -1;
  std::string_view digits = text.substr(prefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return n;
}

// The host number goes into the MAC addresses, the management address and the disk identities,
// each padded to a fixed width. The inventory therefore has the same length for hosts with low and
// high numbers, which LargestReportBytes relies on.
types::HostInventory inventory(int host) {
  types::HostInventory inv;
  for (int i = 0; i < 4; ++i) {
    types::PhysicalAdapter a;
    a.name = fmt::format("NIC{}", i + 1);
    // The two middle bytes are the low 16 bits of the host index and the last byte is the adapter:
    // host 300 is 0x012C, so its first adapter gets 00-15-5D-01-2C-00.
    a.mac = fmt::format("00-15-5D-{:02X}-{:02X}-{:02X}", (host >> 8) & 0xff, host & 0xff, i);
    a.linkSpeedBps = 25 * kGB;
    a.up = true;
    a.mtuBytes = 1514;
    a.rscEnabled = true;
    a.lsoEnabled = true;
    // The first adapter alone has an address, gateway and DNS servers. Its name and the second
    // one's, NIC1 and NIC2, are repeated in the SET0 switch of hostStatus and DesiredHost and have
    // to stay in step with them.
    if (i == 0) {
      a.isManagement = true;
      a.ipv4 = benchAddress(0, host);
      a.anyIPv4 = a.ipv4;
      a.prefixLength = 16;
      a.gateway = "198.18.100.1";
      a.dnsServers = {"198.18.100.53", "198.18.101.53"};
      a.registersDNS = true;
    }
    inv.physicalAdapters.push_back(std::move(a));
  }
  for (int i = 0; i < 4; ++i) {
    types::PhysicalDisk d;
    d.deviceId = std::to_string(i);
    d.uniqueId = fmt::format("5000C500{:08X}{:04X}", host, i);
    d.partitionStyle = i == 0 ? "GPT" : "RAW";
    d.layoutKnown = true;
    // Disk 0 is the system disk, fully allocated and barred from pooling. The other three are
    // empty NVMe disks whose largest free extent is the whole disk, so they count as poolable.
    if (i == 0) {
      d.busType = "SATA";
      d.mediaType = "SSD";
      d.sizeBytes = 480 * kGB;
      d.allocatedBytes = d.sizeBytes;
      d.isOSDisk = true;
      d.driveLetter = "C";
      d.cannotPoolReason = "Insufficient Capacity";
    } else {
      d.busType = "NVMe";
      d.mediaType = "SSD";
      d.sizeBytes = 3840 * kGB;
      d.largestFreeExtentBytes = d.sizeBytes;
      d.canPool = true;
    }
    inv.physicalDisks.push_back(std::move(d));
  }
  inv.totalMemoryBytes = 512 * kGiB;
  inv.logicalCPUs = 64;
  inv.osVersion = "10.0.20348";
  inv.usedDriveLetters = {"C"};
  inv.manufacturer = "Simulated";
  inv.model = "Bench Node";
  inv.cpuModel = "Simulated CPU @ 2.60GHz";
  inv.cpuMaxMHz = 2600;
  inv.cpuCores = 32;
  return inv;
}

// Pseudo-random bytes from splitmix64: cheap, and they do not compress.
std::string randomBytes(uint64_t seed, int64_t n) {
  // The size must not be negative, since the cast would turn it into a huge length. Zero gives an
  // empty picture.
  std::string out(static_cast<size_t>(n), '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < out.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Each step yields eight bytes, lowest first, so the result does not depend on the machine's
    // byte order. The second condition cuts the last step short: 100 bytes take 13 steps, and the
    // last one writes four.
    for (size_t b = 0; b < 8 && i + b < out.size(); ++b)
      out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

}  // namespace

// shape_ is declared before screen_ in the class and so is initialised first; screen_ takes its
// size from the member because the parameter has been moved from by then. The constant seed gives
// any two fleets with the same screen size the same picture.
Fleet::Fleet(FleetShape shape)
    : shape_(std::move(shape)), screen_(randomBytes(1000003u, shape_.screenBytes)) {}

std::string Fleet::HostName(int host) const {
  // Four digits is a minimum, not a limit: index 9999 becomes PREFIX-10000, one character longer
  // than its neighbours. Cluster and VM names grow in the same way past three and two digits.
  return fmt::format("{}-{:04}", shape_.prefix, host + 1);
}

std::string Fleet::ClusterName(int cluster) const {
  return fmt::format("{}-c{:03}", shape_.prefix, cluster + 1);
}

std::string Fleet::VMName(int host, int vm) const {
  return fmt::format("{}-vm{:02}", HostName(host), vm + 1);
}

std::vector<std::string> Fleet::Members(int cluster) const {
  std::vector<std::string> out;
  const int first = cluster * kClusterSize;
  // The upper bound trims the last cluster: with 100 hosts, cluster 12 starts at index 96 and
  // stops at 100, giving four names. A cluster index past the end gives an empty list.
  for (int h = first; h < std::min(first + kClusterSize, shape_.hosts); ++h) {
    out.push_back(HostName(h));
  }
  return out;
}

int Fleet::HostIndex(std::string_view name) const {
  int n = numberAfter(name, shape_.prefix + "-");
  // Formatting the number again and comparing refuses spellings that parse to a valid number but
  // are not the name itself, such as "simh-1" or "simh-00001". The range test comes first, which
  // also throws out the -1 of a failed parse.
  if (n < 1 || n > shape_.hosts || HostName(n - 1) != name) return -1;
  return n - 1;
}

int Fleet::VMIndex(int host, std::string_view name) const {
  int n = numberAfter(name, HostName(host) + "-vm");
  if (n < 1 || n > shape_.vms || VMName(host, n - 1) != name) return -1;
  return n - 1;
}

double Fleet::StartOffsetSeconds(int host, double periodSeconds) const {
  // The product is taken in floating point before dividing, so no fraction is lost: host 1 of 4
  // with a 30 second period starts at 7.5. Any valid index gives an offset below the period.
  return periodSeconds * host / shape_.hosts;
}

// observedVM, vmStatus and DesiredVM all take their configuration from here, which keeps the
// reported processors, memory, disks and adapters in line with the desired ones. Change a value
// here rather than in one of them.
types::VMObserved Fleet::vmConfig(int host, int vm) const {
  const std::string name = VMName(host, vm);
  types::VMObserved c;
  c.processorCount = 4;
  c.memoryStartupBytes = 8 * kGiB;
  c.generation = 2;
  c.disks = {
      {.path = fmt::format(R"(C:\ClusterStorage\Volume1\{}\{}-os.vhdx)", name, name),
       .sizeBytes = 127 * kGiB,
       .dynamic = true},
      {.path = fmt::format(R"(C:\ClusterStorage\Volume1\{}\{}-data.vhdx)", name, name),
       .sizeBytes = 256 * kGiB,
       .dynamic = true},
  };
  c.networkAdapters = {{.name = "Network Adapter",
                        .switchName = "SET0",
                        .vlanID = 100,
                        .macAddress = fmt::format("00155D{:02X}{:02X}{:02X}", (host >> 8) & 0xff,
                                                  host & 0xff, vm & 0xff)}};
  return c;
}

types::ObservedVM Fleet::observedVM(int host, int vm, bool managed) const {
  types::ObservedVM o;
  o.name = VMName(host, vm);
  o.vmId = guid(host, vm);
  o.powerState = "Running";
  o.managed = managed;
  o.clustered = shape_.clustered;
  o.guestOS = "Windows Server 2022 Datacenter";
  // Each host gets a block of 100 indexes, so host 2, VM 5 is index 205 and gets 198.19.101.155.
  // vmStatus uses the same expression and must keep doing so for the two reports of a VM to agree.
  o.ipAddress = benchAddress(1, host * 100 + vm);
  o.config = vmConfig(host, vm);
  return o;
}

types::HostStatus Fleet::hostStatus(int host, bool managed) const {
  const std::string name = HostName(host);
  types::HostStatus s;
  s.phase = "Ready";
  s.hyperVInstalled = true;
  s.computerName = name;
  s.domain = "sim.example";
  s.clusterNode = "Up";
  s.clusterService = "Running";
  s.agentVersion = "agentsim-bench";
  s.networkProfile = "DomainAuthenticated";
  s.inventory = inventory(host);
  s.metrics = {.cpuUsagePercent = 37, .memoryInUseBytes = 200 * kGiB, .uptimeSeconds = 864000};
  s.resources.switches = {"SET0"};
  s.resources.switchDetails = {
      {.name = "SET0", .netAdapters = {"NIC1", "NIC2"}, .allowManagementOS = true, .vlanId = 0}};
  s.resources.volumes = {
      {.name = "C:",
       .path = R"(C:\)",
       .sizeBytes = 480 * kGB,
       .usedBytes = 120 * kGB,
       .sharesDiskWithOS = true},
      {.name = "Volume1",
       .path = R"(C:\ClusterStorage\Volume1)",
       .sizeBytes = 10 * kTB,
       .usedBytes = 6 * kTB,
       .shared = true,
       .unlettered = true},
  };
  s.resources.managementVNICs = {
      {.name = "Management",
       .switchName = "SET0",
       .vlanID = 0,
       .dnsServers = {"198.18.100.53", "198.18.101.53"},
       .profile = "DomainAuthenticated",
       .addresses = {{.address = benchAddress(0, host) + "/16", .kind = "Static"}},
       .gateway = "198.18.100.1",
       .mtuBytes = 1500},
      {.name = "Storage",
       .switchName = "SET0",
       .vlanID = 200,
       .profile = "Public",
       .addresses = {{.address = benchAddress(1, host) + "/16", .kind = "Static"}},
       .lsoEnabled = true,
       .mtuBytes = 9000},
  };
  for (int v = 0; v < shape_.vms; ++v) s.observedVMs.push_back(observedVM(host, v, managed));
  s.conditions = {
      {.type = "HyperVReady",
       .status = true,
       .reason = "Installed",
       .message = "the Hyper-V role is installed",
       .lastTransitionTime = kReportedAt},
      {.type = "NetworkReady",
       .status = true,
       .reason = "SwitchesPresent",
       .message = "every declared switch exists",
       .lastTransitionTime = kReportedAt},
  };
  return s;
}

// Covers the whole cluster, not just one host's share, so each member's report repeats it: eight
// hosts with 20 VMs list 160 roles. The cluster must have at least one member, because the volume
// owners are picked modulo the member count.
types::ClusterStatus Fleet::clusterStatus(int cluster) const {
  const std::vector<std::string> members = Members(cluster);
  types::ClusterStatus s;
  s.phase = "Ready";
  s.formedMembers = members;
  s.s2dEnabled = true;
  for (const std::string& m : members) s.nodes.push_back({.name = m, .state = "Up"});
  for (int i = 0; i < 2; ++i) {
    s.csvs.push_back({.name = fmt::format("Cluster Virtual Disk (Volume{})", i + 1),
                      .ownerNode = members[i % members.size()],
                      .state = "Online",
                      .health = "Healthy",
                      .operational = "OK",
                      .sizeBytes = 10 * kTB,
                      .freeBytes = 4 * kTB});
  }
  // Every VM role of the cluster, each owned by the host that runs it.
  const int first = cluster * kClusterSize;
  for (size_t m = 0; m < members.size(); ++m) {
    for (int v = 0; v < shape_.vms; ++v) {
      // Members lists hosts in index order, so the position added to the cluster's first index
      // gives the host again: position 1 in cluster 1 is host 9.
      s.vms.push_back({.name = VMName(first + static_cast<int>(m), v),
                       .ownerNode = members[m],
                       .state = "Online"});
    }
  }
  return s;
}

types::VMStatus Fleet::vmStatus(int host, int vm) const {
  const std::string name = VMName(host, vm);
  types::VMStatus s;
  s.phase = "Ready";
  s.powerState = "Running";
  s.vmId = guid(host, vm);
  s.guestOS = "Windows Server 2022 Datacenter";
  s.ipAddress = benchAddress(1, host * 100 + vm);
  s.guestFQDN = name + ".sim.example";
  s.assignedMemoryBytes = 8 * kGiB;
  s.memoryDemandBytes = 6 * kGiB;
  s.memoryStatus = "OK";
  s.heartbeat = "OkApplicationsHealthy";
  s.cpuUsagePercent = 12;
  s.uptimeSeconds = 86400;
  s.screenPng = Bytes(screen_);
  s.checkpoints = {
      {.name = "before-patching", .type = "Standard", .createdAt = kReportedAt, .isCurrent = true}};
  s.observed = vmConfig(host, vm);
  return s;
}

v1::RegisterHostRequest Fleet::Registration(int host) const {
  v1::RegisterHostRequest r;
  r.set_host_name(HostName(host));
  r.set_fqdn(HostName(host) + ".sim.example");
  *r.mutable_inventory() = proto::InventoryToProto(inventory(host));
  r.set_agent_version("agentsim-bench");
  return r;
}

// The UID is left unset along with the generations. Screens travel in the VM statuses added at the
// end, not in the host status, while each VM's configuration is carried in both.
v1::ReportStatusRequest Fleet::Report(int host, bool managed) const {
  v1::ReportStatusRequest r;
  r.set_host_name(HostName(host));
  *r.mutable_status() = proto::StatusToProto(hostStatus(host, managed));
  r.set_cluster_name(ClusterName(ClusterOf(host)));
  *r.mutable_cluster_status() = proto::ClusterStatusToProto(clusterStatus(ClusterOf(host)));
  for (int v = 0; v < shape_.vms; ++v) {
    v1::VMStatusReport* vs = r.add_vm_statuses();
    vs->set_name(VMName(host, v));
    *vs->mutable_status() = proto::VMStatusToProto(vmStatus(host, v));
  }
  return r;
}

size_t Fleet::ReportBytes(int host) const {
  // As a steady run sends it: a UID from the centre, generation 1 for the
  // host, its cluster and every VM.
  v1::ReportStatusRequest r = Report(host, true);
  // The length is what counts here: SteadyPull formats its UIDs to 32 characters as well.
  r.set_uid(std::string(32, 'f'));
  r.mutable_status()->set_observed_generation(1);
  r.mutable_cluster_status()->set_observed_generation(1);
  for (v1::VMStatusReport& vs : *r.mutable_vm_statuses()) {
    vs.mutable_status()->set_observed_generation(1);
  }
  return r.ByteSizeLong();
}

size_t Fleet::LargestReportBytes() const {
  // Reports differ only in the length of names, which grows with the
  // numbers, and in the size of the host's cluster: the first host (a full
  // cluster), the first host of the last full cluster (the longest names in
  // a full one) and the last host (the longest names) cover every case.
  const int lastFull = (shape_.hosts / kClusterSize - 1) * kClusterSize;
  size_t most = ReportBytes(0);
  if (lastFull > 0) most = std::max(most, ReportBytes(lastFull));
  if (shape_.hosts > 1) most = std::max(most, ReportBytes(shape_.hosts - 1));
  return most;
}

types::Host Fleet::DesiredHost(int host) const {
  types::Host h;
  h.meta.name = HostName(host);
  h.spec.fqdn = HostName(host) + ".sim.example";
  h.spec.enableHyperVRole = true;
  h.spec.rebootPolicy = "IfNeeded";
  if (shape_.clustered) {
    // What an operator declares for a clustered node; a self-seeding fleet
    // gets the bare record the centre writes at first registration.
    types::VirtualSwitchSpec sw;
    // Name, team members and management access repeat the SET0 switch that hostStatus reports, so
    // the declared state and the reported state agree.
    sw.name = "SET0";
    sw.teamMembers = std::vector<std::string>{"NIC1", "NIC2"};
    sw.teamingMode = "SwitchIndependent";
    sw.allowManagementOS = true;
    h.spec.networking.switches.push_back(std::move(sw));
    h.spec.clusterMembership = types::ClusterMembershipSpec{ClusterName(ClusterOf(host))};
  }
  return h;
}

types::Cluster Fleet::DesiredCluster(int cluster) const {
  types::Cluster c;
  c.meta.name = ClusterName(cluster);
  c.spec.members = Members(cluster);
  c.spec.enableS2D = true;
  c.spec.storage = types::ClusterStorageSpec{.kind = "S2D"};
  for (int i = 0; i < 2; ++i) {
    // Names and sizes correspond to the two volumes clusterStatus reports as online.
    c.spec.volumes.push_back({.name = fmt::format("Volume{}", i + 1),
                              .sizeBytes = 10 * kTB,
                              .resiliencyType = "Mirror",
                              .numberOfCopies = 2});
  }
  return c;
}

types::VM Fleet::DesiredVM(int host, int vm) const {
  const types::VMObserved c = vmConfig(host, vm);
  types::VM v;
  v.meta.name = VMName(host, vm);
  // Exactly one of the two placements is set: the cluster for a seeded fleet, the host for VMs the
  // centre adopted.
  if (shape_.clustered) {
    v.spec.placement.clusterName = ClusterName(ClusterOf(host));
  } else {
    v.spec.placement.hostName = HostName(host);
  }
  v.spec.hyperVGeneration = c.generation;
  v.spec.processorCount = c.processorCount;
  v.spec.memoryStartupBytes = c.memoryStartupBytes;
  v.spec.desiredPowerState = "Running";
  // A self-seeding fleet's VMs are adopted: the centre copies disk paths
  // and adapters and nothing more.
  for (const types::VMDiskSpec& d : c.disks) {
    v.spec.disks.push_back(shape_.clustered ? d : types::VMDiskSpec{.path = d.path});
  }
  for (const types::VMNetworkAdapterSpec& a : c.networkAdapters) {
    // The MAC address in the configuration is left out on purpose of both kinds of record, so it
    // appears in what is reported but not in what is desired.
    v.spec.networkAdapters.push_back(
        {.name = a.name, .switchName = a.switchName, .vlanID = a.vlanID});
  }
  return v;
}

v1::PullDesiredStateResponse Fleet::SteadyPull(int host, bool full) const {
  auto meta = [](types::ObjectMeta& m, uint64_t id) {
    // Identities are numbers padded to 32 hexadecimal digits. Host 3 gets 0x10000003, cluster 3
    // gets 0x20000003, and VM 2 of host 3 gets 0x30002, with the host index above the low 16 bits.
    m.uid = fmt::format("{:032x}", id);
    m.generation = kBaselineGeneration;
  };
  v1::PullDesiredStateResponse r;
  r.set_has_desired_state(true);
  // An unchanged reply leaves out the host record only; the cluster assignment and the VMs are
  // sent either way.
  r.set_unchanged(!full);
  if (full) {
    types::Host h = DesiredHost(host);
    meta(h.meta, 0x10000000u + static_cast<uint64_t>(host));
    *r.mutable_host() = proto::HostToProto(h);
  }
  if (shape_.clustered) {
    const int c = ClusterOf(host);
    types::Cluster cluster = DesiredCluster(c);
    meta(cluster.meta, 0x20000000u + static_cast<uint64_t>(c));
    cluster.status = clusterStatus(c);
    v1::ClusterAssignment* a = r.mutable_cluster_assignment();
    a->set_is_member(true);
    // Every member speaks and is online, so the first listed one forms.
    a->set_is_former(host % kClusterSize == 0);
    *a->mutable_cluster() = proto::ClusterToProto(cluster);
  }
  for (int v = 0; v < shape_.vms; ++v) {
    types::VM vm = DesiredVM(host, v);
    meta(vm.meta, (static_cast<uint64_t>(host) << 16) + static_cast<uint64_t>(v));
    // Clustered VMs go out with the status their host last reported; the
    // in-memory store hands pinned VMs out without one.
    if (shape_.clustered) {
      // This status includes the screen, so a clustered reply is nearly as heavy as a report: 20
      // VMs with 16,384-byte screens carry 327,680 bytes of pictures.
      vm.status = vmStatus(host, v);
      vm.status.observedGeneration = kBaselineGeneration;
    }
    *r.add_vms() = proto::VMToProto(vm);
  }
  return r;
}

}  // namespace wendrel::agentsim
