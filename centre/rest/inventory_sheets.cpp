// The eight data sheets of the inventory workbook. The workbook is read by
// people, so every column is fixed: one row per object in the order the
// lists come, each writer ending with its column widths.
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.h"
#include "centre/rest/inventory.h"

namespace wendrel::rest {

namespace {

using Row = std::vector<xlsx::Value>;

// Brings integer fields and the signed results of std::ssize to one type before the cell value is
// built, so counts and generations are stored as numbers that a spreadsheet can sort and sum.
xlsx::Value num(int64_t n) { return n; }

// An empty list gives an empty string and a single part comes without a separator, so callers need
// no check before they join.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// The text as reported when it holds anything but white space, else what
// stands for nothing reported.
std::string orElse(const std::string& text, std::string_view fallback) {
  // Trimming decides but does not alter: "  " gives the fallback, while a text with blanks around
  // it is returned with them.
  return TrimSpace(text).empty() ? std::string(fallback) : text;
}

// An MTU of 0 is one nobody set or reported: an empty cell, not "0".
std::string mtuText(int64_t mtu) { return mtu > 0 ? std::to_string(mtu) : std::string(); }

// The replication cell: nothing unless replication is declared on; then
// what the host reports of it, else that it is enabled.
std::string replicationText(const types::VM& vm) {
  // A reported record wins by being there, not by its text. A record with an empty state therefore
  // leaves the cell empty and does not fall back to "enabled".
  const auto& declared = vm.spec.replication;
  if (!declared || !declared->enabled) return {};
  if (vm.status.replication) return vm.status.replication->state;
  return "enabled";
}

// A declared disk as the sheet shows it: the reported size and type when
// the host reports that path (exactly) with a size, else as declared.
types::VMDiskSpec shownDisk(const types::VM& vm, const types::VMDiskSpec& declared) {
  // The paths are compared case-sensitively, so "d:\VMs\data.vhdx" does not match a declared
  // "D:\VMs\data.vhdx". An entry of size 0 is passed over and the search goes on; the first match
  // with a size is returned as a copy.
  if (vm.status.observed) {
    for (const auto& seen : vm.status.observed->disks) {
      if (seen.path == declared.path && seen.sizeBytes > 0) return seen;
    }
  }
  return declared;
}

// The fixed text, or the first failed condition that says why.
std::string clusterMessage(const types::ClusterStatus& s) {
  // This test must stay ahead of the loop: when the state could not be read, that outweighs a
  // failed condition reported beside it.
  if (s.stateUnreadable) return "cluster state could not be read at last report";
  for (const auto& c : s.conditions) {
    // A failed condition without a message is skipped. With A passed, B failed but silent and
    // Quorum failed with "lost quorum", the result is "Quorum: lost quorum".
    if (!c.status && !c.message.empty()) return c.type + ": " + c.message;
  }
  return {};
}

// The used share of a volume, cut to whole percent; "" when it cannot be
// told. The quotient comes first, as a spreadsheet would compute it.
std::string usedPercent(uint64_t size, uint64_t free) {
  // A size of 0 would divide by zero, and free above size would wrap round in the unsigned
  // subtraction below and show an enormous share.
  if (size == 0 || free > size) return {};
  const double share = static_cast<double>(size - free) / static_cast<double>(size);
  // For 100 GiB with 71 free the share is 0.29, which times 100 falls just below 29 in floating
  // point and is cut to "28%". Multiplying before dividing would give 29.
  return std::to_string(static_cast<int64_t>(share * 100)) + "%";
}

}  // namespace

std::string hostFQDN(const store::HostView& v) {
  // The registered name is returned as it is, even when the host reports a workgroup, because the
  // checks below apply to the composed name alone.
  if (!v.fqdn.empty()) return v.fqdn;
  const auto& computer = v.status.computerName;
  const auto& domain = v.status.domain;
  if (computer.empty() || domain.empty() || EqualFold(domain, "workgroup")) return {};
  return computer + "." + domain;
}

// Builds a lookup of the hosts' online flags, then writes one row per VM. Cells are matched to
// headers by position alone, so a column added or moved in one list needs the same change in the
// other.
void writeVMSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                  const std::vector<store::HostView>& hosts, const std::vector<types::VM>& vms,
                  Time now) {
  // Only the scoped hosts are asked: a VM whose reporter lies outside the
  // scope reads as not checking in. A later host of the same lower-cased
  // name decides.
  std::unordered_map<std::string, bool> online;
  // Keys are lower-cased here and again at the lookup, so a VM reported by "H1" finds the host
  // stored as "h1".
  for (const auto& h : hosts) online[ToLower(h.name)] = h.online;

  // The auto-filter's width comes from the number of texts given here: 25 headers make it A1:Y1.
  header(book, sheet,
         {"VM", "Computer name", "Guest FQDN", "Guest OS", "Power", "Host", "Cluster", "Folder",
          "vCPU", "Memory startup (GiB)", "Dynamic memory", "Memory demand (GiB)", "IPv4",
          "Disks", "Gen", "Secure Boot", "Checkpoints", "Replication", "Generation",
          "Observed generation", "Settled", "Reported by", "Last reported (UTC)", "Age",
          "Host reporting"});
  // setRow counts rows from 1 and the header holds row 1. The counter moves on only when a row is
  // written, so the data has no gaps.
  int row = 2;
  for (const auto& vm : vms) {
    const auto& spec = vm.spec;
    const auto& st = vm.status;
    std::string folder;
    if (vm.meta.labels) {
      if (auto it = vm.meta.labels->find("folder"); it != vm.meta.labels->end()) folder = it->second;
    }
    // A VM that was never reported has an empty reporter, which normally matches no host, so it
    // reads as not checking in.
    const auto reporter = online.find(ToLower(st.reportedBy));
    const bool checkingIn = reporter != online.end() && reporter->second;
    // Dynamic memory shows "yes" when the block is declared at all, even with zero bounds. The
    // Host column falls back to the reporter when no placement host is declared, as for a VM
    // placed on a cluster.
    setRow(sheet, row++,
           Row{vm.meta.name,
               spec.computerName,
               st.guestFQDN,
               st.guestOS,
               st.powerState,
               spec.placement.hostName.empty() ? st.reportedBy : spec.placement.hostName,
               spec.placement.clusterName,
               folder,
               num(spec.processorCount),
               gib(spec.memoryStartupBytes),
               yesNo(spec.dynamicMemory.has_value()),
               gib(st.memoryDemandBytes),
               st.ipAddress,
               num(std::ssize(spec.disks)),
               num(spec.hyperVGeneration),
               spec.secureBoot,
               num(std::ssize(st.checkpoints)),
               replicationText(vm),
               num(vm.meta.generation),
               num(st.observedGeneration),
               yesNo(vm.meta.generation == st.observedGeneration),
               st.reportedBy,
               stamp(st.lastReportedAt),
               ageOf(st.lastReportedAt, now),
               checkingIn ? "checking in" : "NOT CHECKING IN"});
  }
  (void)sheet.SetColumnWidth(0, 2, 24);
}

// Rows follow the declared disks. A disk that the host reports but the spec does not declare gets
// no row, and the reported record can change just the size and the dynamic flag.
void writeDiskSheet(xlsx::Workbook& book, xlsx::Sheet& sheet, const std::vector<types::VM>& vms) {
  header(book, sheet,
         {"VM", "Disk #", "Path", "Size (GiB)", "Dynamic", "Generation", "Observed generation"});
  int row = 2;
  for (const auto& vm : vms) {
    for (size_t i = 0; i < vm.spec.disks.size(); ++i) {
      const auto& declared = vm.spec.disks[i];
      const types::VMDiskSpec shown = shownDisk(vm, declared);
      // Disk numbers start again at 1 for each VM. Both generations belong to the VM and are
      // repeated on its disk rows.
      setRow(sheet, row++,
             Row{vm.meta.name, num(static_cast<int64_t>(i) + 1), declared.path,
                 gib(shown.sizeBytes), yesNo(shown.dynamic), num(vm.meta.generation),
                 num(vm.status.observedGeneration)});
    }
  }
  (void)sheet.SetColumnWidth(0, 0, 24);
  (void)sheet.SetColumnWidth(2, 2, 60);
}

void writeHostSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                    const std::vector<store::HostView>& hosts, Time now) {
  header(book, sheet,
         {"Host", "FQDN", "Computer name", "Domain", "Cluster", "OS", "Agent version",
          "Manufacturer", "Model", "CPU model", "CPU max MHz", "CPU cores", "Logical processors",
          "Memory (GiB)", "Physical adapters", "Managed", "Generation", "Observed generation",
          "Settled", "Autonomous (centre unreachable)", "Reboot required", "Maintenance",
          "Last contact (UTC)", "Age", "Checking in"});
  int row = 2;
  for (const auto& h : hosts) {
    const auto& st = h.status;
    const auto& inv = st.inventory;
    // The host's own report of its cluster comes first; the declared membership fills in only when
    // the report is empty and a desired record exists.
    std::string cluster = st.clusterNodeOf;
    if (cluster.empty() && h.hasDesired && h.desired.spec.clusterMembership) {
      cluster = h.desired.spec.clusterMembership->clusterName;
    }
    const int64_t generation = h.hasDesired ? h.desired.meta.generation : 0;
    // Settled also asks for a desired record. Without that test an undeclared host would compare
    // generation 0 with observed 0 and read as settled.
    setRow(sheet, row++,
           Row{h.name,
               hostFQDN(h),
               st.computerName,
               st.domain,
               cluster,
               inv.osVersion,
               st.agentVersion,
               orElse(inv.manufacturer, "NA"),
               orElse(inv.model, "NA"),
               orElse(inv.cpuModel, "NA"),
               num(inv.cpuMaxMHz),
               num(inv.cpuCores),
               num(inv.logicalCPUs),
               gib(inv.totalMemoryBytes),
               num(std::ssize(inv.physicalAdapters)),
               yesNo(h.hasDesired),
               num(generation),
               num(st.observedGeneration),
               yesNo(h.hasDesired && generation == st.observedGeneration),
               yesNo(st.autonomous),
               yesNo(st.rebootRequired),
               yesNo(st.inMaintenance),
               stamp(h.lastContact),
               ageOf(h.lastContact, now),
               h.online ? "yes" : "NO"});
  }
  (void)sheet.SetColumnWidth(0, 1, 26);
}

void writeClusterSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                       const std::vector<types::Cluster>& clusters) {
  header(book, sheet,
         {"Cluster", "Members", "Node states", "Quorum", "Witness", "Functional level",
          "Generation", "Observed generation", "Settled", "Phase", "Message"});
  int row = 2;
  for (const auto& c : clusters) {
    const auto& st = c.status;
    std::vector<std::string> nodes;
    for (const auto& n : st.nodes) nodes.push_back(n.name + "=" + n.state);
    const std::string quorum = st.witness ? st.witness->quorumType : std::string();
    // The reported witness is shown only with a state, as in "FileShare (Online)". A report
    // without a state gives way to the declared type, while its quorum type still fills the Quorum
    // column.
    const std::string witness = st.witness && !st.witness->state.empty()
                                    ? st.witness->type + " (" + st.witness->state + ")"
                                    : c.spec.witness.type;
    setRow(sheet, row++,
           Row{c.meta.name, join(c.spec.members.value_or(std::vector<std::string>{}), "; "),
               join(nodes, "; "), quorum, witness, num(st.functionalLevel),
               num(c.meta.generation), num(st.observedGeneration),
               yesNo(c.meta.generation == st.observedGeneration), st.phase,
               clusterMessage(st)});
  }
  (void)sheet.SetColumnWidth(0, 2, 30);
}

// Rows come from the volumes in the cluster's reported status, so a cluster that reports none adds
// no row.
void writeVolumeSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                      const std::vector<types::Cluster>& clusters) {
  header(book, sheet,
         {"Cluster", "Volume (CSV)", "Size (GiB)", "Free (GiB)", "Used %", "State", "Health",
          "Operational", "Owner node", "Detached reason"});
  int row = 2;
  for (const auto& c : clusters) {
    for (const auto& v : c.status.csvs) {
      setRow(sheet, row++,
             Row{c.meta.name, v.name, gib(v.sizeBytes), gib(v.freeBytes),
                 usedPercent(v.sizeBytes, v.freeBytes), v.state,
                 orElse(v.health, "not reported"), orElse(v.operational, "not reported"),
                 v.ownerNode, orElse(v.detachedReason, "NA")});
    }
  }
  (void)sheet.SetColumnWidth(0, 1, 30);
}

void writeNetPhysSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                       const std::vector<store::HostView>& hosts) {
  header(book, sheet,
         {"Host", "Adapter", "MAC", "IPv4", "Link speed (Gbps)", "MTU", "Status", "Role"});
  int row = 2;
  for (const auto& h : hosts) {
    for (const auto& a : h.status.inventory.physicalAdapters) {
      // The adapters are reported inventory, so a host without a desired record is listed too. The
      // speed is divided but not rounded: 2500000000 bits per second shows as 2.5.
      setRow(sheet, row++,
             Row{h.name, a.name, a.mac, a.ipv4, static_cast<double>(a.linkSpeedBps) / 1e9,
                 mtuText(a.mtuBytes), a.up ? "up" : "down",
                 a.isManagement ? "management" : ""});
    }
  }
  (void)sheet.SetColumnWidth(0, 1, 26);
}

void writeNetSwitchSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                         const std::vector<store::HostView>& hosts) {
  header(book, sheet,
         {"Host", "Switch", "Teaming mode", "Load balancing", "Team members", "MTU",
          "Management OS allowed"});
  int row = 2;
  for (const auto& h : hosts) {
    // Switches are read from the desired spec, so a host without a desired record has nothing
    // declared to show.
    if (!h.hasDesired) continue;
    for (const auto& sw : h.desired.spec.networking.switches) {
      setRow(sheet, row++,
             Row{h.name, sw.name, sw.teamingMode, sw.loadBalancing,
                 join(sw.teamMembers.value_or(std::vector<std::string>{}), "; "),
                 mtuText(sw.mtuBytes), yesNo(sw.allowManagementOS)});
    }
  }
  (void)sheet.SetColumnWidth(0, 1, 26);
}

void writeNetPortSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                       const std::vector<store::HostView>& hosts) {
  header(book, sheet, {"Host", "vNIC", "Switch", "Purpose", "VLAN", "IPv4", "MTU"});
  int row = 2;
  for (const auto& h : hosts) {
    if (!h.hasDesired) continue;
    for (const auto& nic : h.desired.spec.networking.managementVNICs) {
      // A VLAN of 0 is written as the number 0, unlike an MTU of 0, which leaves an empty cell.
      // The address is empty when no IP configuration is declared.
      setRow(sheet, row++,
             Row{h.name, nic.name, nic.switchName, nic.purpose, num(nic.vlanID),
                 nic.ipConfig ? nic.ipConfig->address : std::string(), mtuText(nic.mtuBytes)});
    }
  }
  (void)sheet.SetColumnWidth(0, 1, 26);
}

}  // namespace wendrel::rest
