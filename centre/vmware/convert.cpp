#include "centre/vmware/convert.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <charconv>

#include "base/unicode.h"
#include "centre/vmware/xml.h"

namespace wendrel::vmware {

using types::VMwareBlocker;
using types::VMwareDisk;
using types::VMwareNIC;
using types::VMwareVM;

std::expected<Endpoint, AddressProblem> ParseAddress(std::string_view address) {
  std::string addr(TrimSpace(address));
  if (addr.empty()) return std::unexpected(AddressProblem{"no address", Error("vmware: no address")});
  if (addr.find("://") == std::string::npos) addr = "https://" + addr;
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed) {
    std::string why = parsed.error().message();
    return std::unexpected(AddressProblem{"the address could not be parsed: " + why, Error(why)});
  }
  const auto& u = *parsed;
  Endpoint ep;
  ep.hostPart = std::string(u.encoded_host_and_port());
  std::string path(u.encoded_path());
  if (path.empty() || path == "/") path = "/sdk";
  ep.url = std::string(u.scheme()) + "://" + ep.hostPart + path;
  if (u.has_query()) ep.url += "?" + std::string(u.encoded_query());
  return ep;
}

std::string ExplainConnectError(const Failure& f, bool insecureTLS, Duration loginLimit) {
  const std::string credential =
      "the credential was rejected. For vCenter this is usually an SSO account such as "
      "administrator@vsphere.local; a local ESXi account will not authenticate against vCenter, "
      "and the reverse is also true.";
  auto certificate = [&] {
    if (insecureTLS) return "the certificate was refused even with verification skipped: " + f.text;
    return std::string(
        "the certificate is not trusted by this centre. Most vCenters still present their "
        "self-signed installation certificate \u2014 check the subject and fingerprint shown, and "
        "tick \u201cskip verification\u201d only if they are what you expect.");
  };
  const std::string dns = "the address did not resolve. Wendrel asked DNS for it exactly as typed.";
  const std::string refused =
      "nothing answered on port 443. The address resolves, so this is a firewall or the wrong host.";
  const std::string timedOut = "the connection timed out after " + FormatDuration(loginLimit) +
                               ". The centre has no route to it, or a firewall is dropping rather "
                               "than refusing.";
  switch (f.condition) {
    case Condition::InvalidLogin: return credential;
    case Condition::Certificate: return certificate();
    case Condition::NoSuchHost: return dns;
    case Condition::Refused: return refused;
    case Condition::TimedOut: return timedOut;
    case Condition::None:
    case Condition::PinMismatch: break;
  }
  std::string low = ToLower(f.text);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  if (has("incorrect user name or password") || has("cannot complete login")) return credential;
  if (has("certificate") || has("x509")) return certificate();
  if (has("no such host") || has("server misbehaving")) return dns;
  if (has("connection refused")) return refused;
  if (has("timeout") || has("deadline exceeded")) return timedOut;
  return f.text;
}

std::string ProductText(std::string_view name, std::string_view apiType) {
  std::string out(name);
  if (apiType == "HostAgent") out += " (single ESXi host)";
  else if (apiType == "VirtualCenter") out += " (vCenter)";
  return out;
}

const std::vector<std::string_view>& VMProperties() {
  static const std::vector<std::string_view> paths = {
      "name",
      "config.uuid",
      "config.firmware",
      "config.changeTrackingEnabled",
      "config.hardware.numCPU",
      "config.hardware.memoryMB",
      "config.hardware.device",
      "config.template",
      "runtime.powerState",
      "runtime.host",
      "guest.guestFullName",
      "guest.guestId",
      "summary.storage.committed",
      "summary.storage.uncommitted",
      "snapshot.rootSnapshotList",
  };
  return paths;
}

namespace {

int64_t toInt(const std::string& s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string lookup(const std::unordered_map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

VMwareDisk convertDisk(const xmlNode* dev, int64_t& bytes) {
  VMwareDisk d;
  d.key = static_cast<int32_t>(xml::ChildInt(dev, "key"));
  d.label = xml::ChildText(xml::Child(dev, "deviceInfo"), "label");
  // Older servers give only the size in KB.
  bytes = xml::Child(dev, "capacityInBytes") ? xml::ChildInt(dev, "capacityInBytes")
                                             : xml::ChildInt(dev, "capacityInKB") * 1024;
  d.sizeBytes = bytes;
  const xmlNode* backing = xml::Child(dev, "backing");
  std::string type = xml::Type(backing);
  if (type == "VirtualDiskFlatVer2BackingInfo") {
    d.path = xml::ChildText(backing, "fileName");
    d.thin = xml::ChildBool(backing, "thinProvisioned");
    std::string sharing = xml::ChildText(backing, "sharing");
    d.sharing = !sharing.empty() && sharing != "sharingNone";
  } else if (type == "VirtualDiskSparseVer2BackingInfo") {
    d.path = xml::ChildText(backing, "fileName");
  } else if (type == "VirtualDiskRawDiskMappingVer1BackingInfo") {
    d.path = xml::ChildText(backing, "fileName");
    d.rdm = true;
  }
  return d;
}

std::string_view nicType(std::string_view deviceType) {
  if (deviceType == "VirtualVmxnet3") return "vmxnet3";
  if (deviceType == "VirtualE1000") return "e1000";
  if (deviceType == "VirtualE1000e") return "e1000e";
  return "";
}

VMwareNIC convertNIC(const xmlNode* dev, std::string_view type, const NameMaps& names) {
  VMwareNIC n;
  n.key = static_cast<int32_t>(xml::ChildInt(dev, "key"));
  n.mac = xml::ChildText(dev, "macAddress");
  n.type = std::string(type);
  n.connected = xml::ChildBool(xml::Child(dev, "connectable"), "connected");
  if (const xmlNode* info = xml::Child(dev, "deviceInfo")) {
    n.label = xml::ChildText(info, "label");
    n.network = xml::ChildText(info, "summary");
  }
  const xmlNode* backing = xml::Child(dev, "backing");
  std::string bt = xml::Type(backing);
  std::string name;
  if (bt == "VirtualEthernetCardNetworkBackingInfo") {
    name = xml::ChildText(backing, "deviceName");
  } else if (bt == "VirtualEthernetCardDistributedVirtualPortBackingInfo") {
    name = lookup(names.networks, xml::ChildText(xml::Child(backing, "port"), "portgroupKey"));
  } else if (bt == "VirtualEthernetCardOpaqueNetworkBackingInfo") {
    name = lookup(names.networks, xml::ChildText(backing, "opaqueNetworkId"));
  }
  if (!name.empty()) n.network = std::move(name);
  return n;
}

int64_t countNodes(const xmlNode* parent, std::string_view element) {
  int64_t n = 0;
  xml::ForEach(parent, element, [&](const xmlNode* node) { n += 1 + countNodes(node, "childSnapshotList"); });
  return n;
}

const xmlNode* findNode(const xmlNode* parent, std::string_view element, std::string_view name) {
  for (const xmlNode* node = xml::Child(parent, element); node; node = xml::Next(node, element)) {
    if (xml::ChildText(node, "name") == name) return node;
    if (const xmlNode* found = findNode(node, "childSnapshotList", name)) return found;
  }
  return nullptr;
}

// "A", "A and B", "A, B and C".
std::string joinLabels(const std::vector<VMwareDisk>& disks, bool VMwareDisk::*flag, int& count) {
  std::vector<std::string> labels;
  for (const auto& d : disks) {
    if (!(d.*flag)) continue;
    std::string label(TrimSpace(d.label));
    labels.push_back(label.empty() ? fmt::format("disk {}", d.key) : label);
  }
  count = static_cast<int>(labels.size());
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += i + 1 == labels.size() ? " and " : ", ";
    out += labels[i];
  }
  return out;
}

}  // namespace

int64_t CountSnapshots(const xmlNode* rootList) { return countNodes(rootList, ""); }

std::optional<soap::MoRef> FindSnapshot(const xmlNode* rootList, std::string_view name) {
  const xmlNode* node = findNode(rootList, "", name);
  if (node == nullptr) return std::nullopt;
  return soap::ReadRef(xml::Child(node, "snapshot"));
}

bool MeansGone(std::string_view text) {
  std::string low = ToLower(text);
  for (std::string_view s : {"no snapshots for this vm", "not found", "has already been deleted",
                             "could not be found", "managed object not found"})
    if (low.find(s) != std::string::npos) return true;
  return false;
}

std::optional<VMwareVM> ConvertVM(const xmlNode* objectContent, const NameMaps& names) {
  VMwareVM vm;
  vm.moRef = xml::ChildText(objectContent, "obj");
  bool config = false, isTemplate = false;
  const xmlNode* devices = nullptr;
  xml::ForEach(objectContent, "propSet", [&](const xmlNode* ps) {
    std::string path = xml::ChildText(ps, "name");
    const xmlNode* val = xml::Child(ps, "val");
    if (path.starts_with("config.")) config = true;
    if (path == "name") vm.name = xml::Text(val);
    else if (path == "config.firmware") vm.firmware = xml::Text(val);
    else if (path == "config.changeTrackingEnabled") vm.cbtEnabled = xml::Text(val) == "true";
    else if (path == "config.hardware.numCPU") vm.cpuCount = static_cast<int32_t>(std::max<int64_t>(0, toInt(xml::Text(val))));
    else if (path == "config.hardware.memoryMB") vm.memoryMb = static_cast<int32_t>(toInt(xml::Text(val)));
    else if (path == "config.hardware.device") devices = val;
    else if (path == "config.template") isTemplate = xml::Text(val) == "true";
    else if (path == "runtime.powerState") vm.powerState = xml::Text(val);
    else if (path == "runtime.host") vm.host = lookup(names.hosts, xml::Text(val));
    else if (path == "guest.guestFullName") vm.guestOs = xml::Text(val);
    else if (path == "guest.guestId") vm.guestId = xml::Text(val);
    else if (path == "summary.storage.committed") vm.usedBytes = toInt(xml::Text(val));
    else if (path == "snapshot.rootSnapshotList") vm.snapshots = CountSnapshots(val);
  });
  if (config && isTemplate) return std::nullopt;
  if (!config) {
    vm.blockers.push_back({std::string(types::VMwareBlockerKind::Unreadable),
                           "its configuration could not be read",
                           "The source answered but would not describe this VM, so nothing about it "
                           "can be planned against.",
                           false});
    return vm;
  }
  for (const xmlNode* dev = xml::FirstElement(devices); dev; dev = xml::Next(dev, "")) {
    std::string type = xml::Type(dev);
    if (type == "VirtualDisk") {
      int64_t bytes = 0;
      vm.disks.push_back(convertDisk(dev, bytes));
      vm.provisionedBytes += bytes;
    } else if (auto nic = nicType(type); !nic.empty()) {
      vm.nics.push_back(convertNIC(dev, nic, names));
    }
  }
  auto blockers = blockersFor(vm);
  vm.blockers.insert(vm.blockers.end(), blockers.begin(), blockers.end());
  return vm;
}

std::vector<VMwareBlocker> blockersFor(const VMwareVM& vm) {
  namespace kind = types::VMwareBlockerKind;
  std::vector<VMwareBlocker> out;
  int n = 0;
  std::string rdm = joinLabels(vm.disks, &VMwareDisk::rdm, n);
  if (n > 0)
    out.push_back({std::string(kind::RDM),
                   rdm + (n == 1 ? " is a raw device mapping" : " are raw device mappings"),
                   "A raw device mapping points at a LUN rather than holding data, so there is nothing "
                   "to copy. Present that LUN to Hyper-V instead and attach it after the migration.",
                   false});
  std::string shared = joinLabels(vm.disks, &VMwareDisk::sharing, n);
  if (n > 0)
    out.push_back({std::string(kind::SharedDisk),
                   shared + (n == 1 ? " is a shared disk" : " are shared disks"),
                   "A shared disk is used by more than one VM. Copying would give the migrated VM a "
                   "private copy of something the others still share.",
                   false});
  if (vm.disks.empty())
    out.push_back({std::string(kind::NoDisks), "no virtual disks",
                   "There is nothing to migrate. A VM with no disks is usually a vCLS agent or a "
                   "template.",
                   false});
  if (vm.snapshots > 0)
    out.push_back({std::string(kind::Snapshot),
                   vm.snapshots == 1 ? std::string("has a snapshot")
                                     : fmt::format("has {} snapshots", vm.snapshots),
                   "Each disk is copied as a file, and a snapshot leaves the disk as a chain of files "
                   "that cannot be put back together from here. Delete the snapshots in vSphere "
                   "Client (Snapshots \u2192 Delete All), which consolidates each disk back to one "
                   "file, then rescan.",
                   false});
  if (vm.powerState == "poweredOn" && !vm.cbtEnabled)
    out.push_back({std::string(kind::CBT), "Changed Block Tracking is off",
                   "Warm migration needs it, and enabling it takes effect only after a power cycle "
                   "\u2014 restart the VM once, then migrate with no further downtime until cutover. "
                   "It copies cold as it stands.",
                   true});
  return out;
}

}  // namespace wendrel::vmware
