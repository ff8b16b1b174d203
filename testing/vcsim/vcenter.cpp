/*
 * Plays the SOAP endpoint of a vCenter server or an ESXi host over TLS, with a small made-up
 * inventory for a client to read. Server::Start builds the inventory and then opens the listener,
 * whose connection threads run State::serve. serve reads HTTP requests, finds the operation
 * element in the SOAP body, has handle answer it under the State mutex, and wraps the resulting
 * XML or fault in an envelope. Sessions, views, removal tasks and unsent result pages live in
 * State, shared by the connections. A client must log in before it can read properties, and its
 * own polling is what carries a removal task to its end.
 */
#include "testing/vcsim/vcenter.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/id.h"
#include "base/net.h"
#include "testing/vcsim/tls_listener.h"

namespace wendrel::testing::vcsim {

namespace {

// envelope() binds opt.typePrefix to this namespace and t() writes the same prefix before type=,
// so the two must agree or the answer is not valid namespaced XML.
constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";

// Escapes for element text and for attributes in double quotes, so the single quote can stay as it
// is. Pass raw text: a second pass would turn &lt; into &amp;lt;.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// bytes counts the raw random bytes, and the text is twice as long: randomHex(4) gives 8
// characters.
std::string randomHex(int bytes) {
  std::string raw(static_cast<size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return HexEncode(raw);
}

// ---- the inventory ---------------------------------------------------------

struct Disk {
  // Numbered from 2000 up, because disk() derives the unit number by subtracting 2000.
  int key = 0;
  std::string label;
  std::string backing;  // the backing's type
  std::string file;
  bool thin = false;
  std::string sharing;  // left out when empty
  int64_t kb = 0;
  bool bytes = false;   // also carry capacityInBytes, as vCenter does
};

// build() and applyFixtures() fill this, like Disk and Named, by position, so moving a field or
// adding one in the middle shifts the values they pass.
struct Nic {
  int key = 0;
  std::string type;  // VirtualE1000, VirtualVmxnet3, ...
  std::string label;
  std::string summary;
  std::string mac;
  std::string backing;  // Network or DistributedVirtualPort
  std::string target;   // the device name or the portgroup key
  bool connected = true;
};

// Snapshots nest by value: moving or erasing an entry takes its whole subtree along, which is why
// removeFrom saves the children first.
struct Snap {
  std::string ref;
  std::string name;
  std::vector<Snap> children;
};

// An empty guestId or guestName, like an unset cbt, makes vmProp leave the property out instead of
// sending an empty value.
struct Vm {
  std::string ref, name, host, power = "poweredOn", firmware = "bios", guestId, guestName, uuid;
  int cpus = 1, memory = 32;
  std::optional<bool> cbt;  // never set: the property is left out
  bool tmpl = false;
  std::vector<Disk> disks;
  std::vector<Nic> nics;
  std::vector<Snap> snaps;
  int64_t committed = 0, uncommitted = 0;
};

// Hosts, networks and portgroups: objects read for their names only.
struct Named {
  std::string type, ref, name, key;
};

// vm and snapshot say what to take out of the inventory once the last poll is counted. Entries
// stay in State::tasks after that, so a finished task can still be asked for its state.
struct Task {
  int pollsLeft = 0;  // <0: never ends
  std::string vm, snapshot;
};

// type names both the detail element (type plus "Fault") and its type attribute. message is
// escaped by faultBody, while detail goes out as it is and must already be well-formed XML.
struct Fault {
  std::string type;
  std::string message;
  std::string detail;  // inner XML of the detail element
};

// ---- XML reading of requests -------------------------------------------------

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// libxml2 keeps the prefix apart from the name, so this compares local names alone and accepts
// whatever prefix or namespace the client chose. n must not be null.
bool named(xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Takes null and then returns null, so lookups can be chained, as in child(child(op, "options"),
// "maxObjects"), without a check at each level.
xmlNode* child(xmlNode* n, const char* local) {
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (named(c, local)) return c;
  return nullptr;
}

std::vector<xmlNode*> children(xmlNode* n, const char* local) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (named(c, local)) out.push_back(c);
  return out;
}

// A missing element and an empty one both read as "", so callers cannot tell them apart. The
// content is a copy that libxml2 allocates, hence the xmlFree once it is in the string.
std::string text(xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return s;
}

// Skips the whitespace text nodes that an indented envelope has between its elements.
xmlNode* firstElement(xmlNode* n) {
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

// ---- HTTP ----------------------------------------------------------------------

struct HttpRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Reads one request and leaves surplus bytes in buf, so the caller must pass the same buf for the
// whole connection. False means the connection ended, a limit was exceeded or the request line was
// malformed; serve then drops the connection without an answer.
bool readRequest(SSL* ssl, std::string& buf, HttpRequest& req) {
  char chunk[16384];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // Stops a peer that sends data without ever ending its header block from growing buf beyond
    // about 1 MiB.
    if (buf.size() > (1 << 20)) return false;
  }
  std::string head = buf.substr(0, end);
  // Drops the head and its blank line. What remains may already be part of the body, so the body
  // loop below counts it towards length.
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  // serve reuses one HttpRequest, so without this reset a cookie or content-length from the
  // previous request would carry over.
  req = {};
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // With no line break the head is the request line alone; starting at head.size() skips the
  // header loop.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    // After the last line, which has no CRLF of its own here, this lands past head.size() and ends
    // the loop.
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    // Strips leading spaces, and a value of nothing but spaces becomes empty. If a name is
    // repeated, the last value wins.
    size_t v = line.find_first_not_of(' ', colon + 1);
    req.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::stoul(it->second);
  // The 64 MiB cap is checked before the body is read, and it also keeps the size within the int
  // that xmlReadMemory takes in serve.
  if (length > (64u << 20)) return false;
  // A client that sent this header may hold its body back until it sees the interim reply, so the
  // reply has to go out before the loop below waits for that body.
  if (auto it = req.headers.find("expect"); it != req.headers.end() && it->second == "100-continue") {
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    SSL_write(ssl, cont, sizeof cont - 1);
  }
  while (buf.size() < length) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  req.body = buf.substr(0, length);
  // Bytes after the body belong to the next request and stay in buf for the next call.
  buf.erase(0, length);
  return true;
}

bool writeAll(SSL* ssl, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // SSL_write takes an int length, so a long answer goes out in pieces of at most 1 MiB, each
    // starting where the last one ended.
    int n = SSL_write(ssl, s.data() + off, static_cast<int>(std::min<size_t>(s.size() - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Held through a pointer by Server, so its address stays the same while the listener's callbacks
// refer to it.
struct Server::State {
  Options opt;
  Certificate cert;
  std::unique_ptr<TlsListener> listener;

  // Guards what requests change: sessions, views, tasks, pages, the two counters and the snapshot
  // trees inside vms. opt, cert and the four service refs are set before the listener starts and
  // only read afterwards.
  mutable std::mutex mu;
  std::string root, collector, viewManager, sessionManager;
  std::vector<Vm> vms;
  // Inside State's methods this member hides the free function named(), so they search requests
  // through child and children.
  std::vector<Named> named;
  std::map<std::string, std::string> sessions;  // cookie value -> user
  std::map<std::string, std::vector<std::string>> views;  // ref -> types
  std::map<std::string, Task> tasks;
  std::map<std::string, std::deque<std::string>> pages;  // token -> objects still to send
  // One counter serves VM, snapshot and task refs as well as page tokens, so no number is handed
  // out twice.
  int next = 1;
  // Counts each Login call, refused ones included.
  int loginCount = 0;

  // -- inventory ------------------------------------------------------------

  void build();
  void applyFixtures();
  // The pointer goes into vms and is good only until that vector grows. Null when no VM has the
  // name.
  Vm* vmByName(const std::string& name) {
    for (auto& v : vms)
      if (v.name == name) return &v;
    return nullptr;
  }
  // With next at 50, nextRef("vm") returns "vm-50" and leaves next at 51.
  std::string nextRef(const std::string& prefix) { return prefix + "-" + std::to_string(next++); }

  // -- answers --------------------------------------------------------------

  std::string t(std::string_view type) const {
    return opt.typePrefix + ":type=\"" + std::string(type) + "\"";
  }
  // inner must already be escaped or be finished XML. extra is pasted straight after the type
  // attribute and so has to begin with a space.
  std::string val(std::string_view type, std::string_view inner, std::string_view extra = "") const {
    return "<val " + t(type) + std::string(extra) + ">" + std::string(inner) + "</val>";
  }
  std::string envelope(const std::string& body) const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:" +
           opt.typePrefix + "=\"" + kXsi + "\"><soapenv:Body>" + body +
           "</soapenv:Body></soapenv:Envelope>";
  }
  std::string faultBody(const Fault& f) const {
    return "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" + esc(f.message) +
           "</faultstring><detail><" + f.type + "Fault xmlns=\"urn:vim25\" " + t(f.type) + ">" +
           f.detail + "</" + f.type + "Fault></detail></soapenv:Fault>";
  }
  // ref goes raw into the message, because faultBody escapes that, but escaped into the detail,
  // which is sent as it stands.
  static Fault notFound(const std::string& type, const std::string& ref) {
    return {"ManagedObjectNotFound",
            "The object 'vim." + type + ":" + ref +
                "' has already been deleted or has not been completely created",
            "<obj type=\"" + type + "\">" + esc(ref) + "</obj>"};
  }

  std::string serviceContent() const;
  std::string disk(const Disk& d) const;
  std::string nic(const Nic& n) const;
  std::string snapTree(const Snap& s, const Vm& vm, const char* element) const;
  // The value of one property path of an object, or nullopt when unset.
  std::optional<std::string> vmProp(const Vm& vm, const std::string& path) const;
  std::optional<std::string> namedProp(const Named& n, const std::string& path) const;
  std::optional<std::string> taskProp(const Task& task, const std::string& path) const;
  std::string typeOf(const std::string& ref) const;
  std::vector<std::string> members(const std::vector<std::string>& types) const;
  std::optional<std::string> objectContent(const std::string& ref, xmlNode* spec, Fault& fault) const;

  std::string handle(xmlNode* op, const std::string& cookie, std::string& setCookie,
                     std::optional<Fault>& fault);
  std::string retrieve(xmlNode* op, std::optional<Fault>& fault);
  std::string page(std::deque<std::string> objects, int max);
  std::string removeSnapshot(xmlNode* op, std::optional<Fault>& fault);

  void serve(SSL* ssl);
};

// Sets the well-known refs, then the hosts and networks, then the VMs. The VM names and host refs
// here are relied on by applyFixtures and by the runtime.host property, so rename them together.
void Server::State::build() {
  if (opt.esx) {
    root = "ha-folder-root";
    collector = "ha-property-collector";
    viewManager = "ViewManager";
    sessionManager = "ha-sessionmgr";
    named.push_back({"HostSystem", "ha-host", "localhost.localdomain", ""});
    named.push_back({"Network", "HaNetwork-VM Network", "VM Network", ""});
  } else {
    root = "group-d1";
    collector = "propertyCollector";
    viewManager = "ViewManager";
    sessionManager = "SessionManager";
    named.push_back({"HostSystem", "host-21", "DC0_H0", ""});
    named.push_back({"HostSystem", "host-28", "DC0_C0_H0", ""});
    named.push_back({"HostSystem", "host-33", "DC0_C0_H1", ""});
    named.push_back({"HostSystem", "host-38", "DC0_C0_H2", ""});
    named.push_back({"Network", "network-7", "VM Network", ""});
    named.push_back({"DistributedVirtualPortgroup", "dvportgroup-11", "DC0_DVS-DVUplinks-9",
                     "dvportgroup-11"});
    named.push_back({"DistributedVirtualPortgroup", "dvportgroup-13", "DC0_DVPG0", "dvportgroup-13"});
  }
  // Starts above the numbers written out in the refs above, the highest being 38, so a generated
  // ref cannot repeat one of them.
  next = 50;
  auto stock = [&](const std::string& name, const std::string& host) {
    Vm vm;
    // On ESXi a VM's ref is a bare number such as "50"; on vCenter it has a prefix, as in "vm-50".
    vm.ref = opt.esx ? std::to_string(next++) : nextRef("vm");
    vm.name = name;
    vm.host = host;
    // Groups of 4, 2, 2, 2 and 6 bytes give the usual 8-4-4-4-12 digits of a UUID.
    vm.uuid = randomHex(4) + "-" + randomHex(2) + "-" + randomHex(2) + "-" + randomHex(2) + "-" + randomHex(6);
    vm.disks.push_back({2000, "Hard disk 1", "VirtualDiskFlatVer2BackingInfo",
                        "[LocalDS_0] " + name + "/disk1.vmdk", true, "sharingNone", 1024, false});
    Nic n{4000, "VirtualE1000", "Network adapter 1", "", "00:0c:29:" + randomHex(1) + ":" + randomHex(1) + ":" + randomHex(1),
          "", "", true};
    if (opt.esx) {
      n.summary = "VM Network";
      n.backing = "Network";
      // nic() looks this name up among the Network entries to find the ref, so it has to match the
      // "VM Network" entry above.
      n.target = "VM Network";
    } else {
      n.summary = "DVSwitch: fe 3c 1a 55";
      n.backing = "DistributedVirtualPort";
      // Has to equal the key of a DistributedVirtualPortgroup entry above: nic() sends it as
      // portgroupKey, and namedProp reports the same value as that portgroup's key.
      n.target = "dvportgroup-13";
    }
    vm.nics.push_back(n);
    vm.committed = 1024 * 1024;
    vm.uncommitted = 0;
    vms.push_back(std::move(vm));
  };
  if (opt.esx) {
    stock("ha-host_VM0", "ha-host");
    stock("ha-host_VM1", "ha-host");
  } else {
    stock("DC0_H0_VM0", "host-21");
    stock("DC0_H0_VM1", "host-21");
    stock("DC0_C0_RP0_VM0", "host-28");
    stock("DC0_C0_RP0_VM1", "host-33");
  }
}

// The cases the client's tests read: a template, a snapshot tree, shared and
// raw-mapped disks with three kinds of adapter, an EFI guest with snapshots
// to remove.
void Server::State::applyFixtures() {
  // The VMs named below exist only in the vCenter inventory; on ESXi vmByName would return null
  // and the next line would dereference it. For the same reason build() must have run first.
  if (opt.esx) return;
  Vm* tmpl = vmByName("DC0_C0_RP0_VM1");
  tmpl->power = "poweredOff";
  tmpl->tmpl = true;

  Vm* tree = vmByName("DC0_H0_VM1");
  // Builds root with the children a and b, and a1 under a. The four vCenter VMs took numbers 50 to
  // 53, so these become snapshot-54 to snapshot-57 in the order root, a, a1, b.
  tree->snaps.push_back({nextRef("snapshot"), "root", {}});
  tree->snaps[0].children.push_back({nextRef("snapshot"), "a", {}});
  tree->snaps[0].children[0].children.push_back({nextRef("snapshot"), "a1", {}});
  tree->snaps[0].children.push_back({nextRef("snapshot"), "b", {}});

  Vm* wide = vmByName("DC0_H0_VM0");
  // The one VM with change tracking set; for the others the property is missing, which lets a test
  // tell unset from false.
  wide->cbt = true;
  // Disk sizes are in KB, so 1024 * 1024 of them make 1 GiB; disk() reports that as 1073741824 in
  // capacityInBytes.
  int64_t gib = 1024 * 1024;
  wide->disks.push_back({2001, "Hard disk 2", "VirtualDiskFlatVer2BackingInfo",
                         "[LocalDS_0] DC0_H0_VM0/disk2.vmdk", false, "sharingMultiWriter", gib, true});
  wide->disks.push_back({2002, "Hard disk 3", "VirtualDiskFlatVer2BackingInfo",
                         "[LocalDS_0] DC0_H0_VM0/disk3.vmdk", false, "sharingMultiWriter", gib, true});
  wide->disks.push_back({2003, "Hard disk 4", "VirtualDiskRawDiskMappingVer1BackingInfo",
                         "[LocalDS_0] DC0_H0_VM0/disk4.vmdk", false, "", gib, true});
  wide->nics.push_back({4001, "VirtualVmxnet3", "Network adapter 2", "VM Network",
                        "00:50:56:a1:00:01", "Network", "VM Network", true});
  // The adapter that is present but not connected; nic() still reports startConnected as true for
  // it.
  wide->nics.push_back({4002, "VirtualE1000e", "Network adapter 3", "VM Network",
                        "00:50:56:a1:00:02", "Network", "VM Network", false});

  Vm* efi = vmByName("DC0_C0_RP0_VM0");
  efi->firmware = "efi";
  efi->cpus = 2;
  efi->memory = 2048;
  efi->guestId = "ubuntu64Guest";
  efi->guestName = "Ubuntu Linux (64-bit)";
  // The snapshot rm-me sits under wendrel-migration-m1, so removing the parent has to leave rm-me
  // behind at the top level.
  efi->snaps.push_back({nextRef("snapshot"), "wendrel-migration-m1", {}});
  efi->snaps[0].children.push_back({nextRef("snapshot"), "rm-me", {}});
}

std::string Server::State::serviceContent() const {
  std::string about =
      opt.esx ? "<name>VMware ESXi</name><fullName>VMware ESXi 6.5.0 build-5969303</fullName>"
                "<vendor>VMware, Inc.</vendor><version>6.5.0</version><build>5969303</build>"
                "<localeVersion>INTL</localeVersion><localeBuild>000</localeBuild>"
                "<osType>vmnix-x86</osType><productLineId>embeddedEsx</productLineId>"
                "<apiType>HostAgent</apiType><apiVersion>6.5</apiVersion>"
              : "<name>VMware vCenter Server</name><fullName>VMware vCenter Server 6.5.0 "
                "build-5973321</fullName><vendor>VMware, Inc.</vendor><version>6.5.0</version>"
                "<build>5973321</build><localeVersion>INTL</localeVersion><localeBuild>000</localeBuild>"
                "<osType>linux-x64</osType><productLineId>vpx</productLineId>"
                "<apiType>VirtualCenter</apiType><apiVersion>6.5</apiVersion>";
  return "<rootFolder type=\"Folder\">" + root + "</rootFolder><propertyCollector type=\"PropertyCollector\">" +
         collector + "</propertyCollector><viewManager type=\"ViewManager\">" + viewManager +
         "</viewManager><about>" + about + "</about><sessionManager type=\"SessionManager\">" +
         sessionManager + "</sessionManager>";
}

std::string Server::State::disk(const Disk& d) const {
  std::string b = "<backing " + t(d.backing) + "><fileName>" + esc(d.file) + "</fileName>";
  // A raw mapping gets its compatibility mode and device name here; thin and sharing are ignored
  // on this branch.
  if (d.backing == "VirtualDiskRawDiskMappingVer1BackingInfo") {
    b += "<compatibilityMode>physicalMode</compatibilityMode><diskMode>independent_persistent</diskMode>"
         "<deviceName>vml.0200000000600508b1001c</deviceName>";
  } else {
    b += "<diskMode>persistent</diskMode>";
    if (d.thin) b += "<thinProvisioned>true</thinProvisioned>";
    if (!d.sharing.empty()) b += "<sharing>" + d.sharing + "</sharing>";
  }
  b += "</backing>";
  // The unit number comes from the key: 2000 gives unit 0 and 2003 gives unit 3. The controllerKey
  // 1000 is that of the SCSI controller vmProp puts in the same device list.
  std::string out = "<VirtualDevice " + t("VirtualDisk") + "><key>" + std::to_string(d.key) +
                    "</key><deviceInfo><label>" + esc(d.label) + "</label><summary>" +
                    std::to_string(d.kb) + " KB</summary></deviceInfo>" + b +
                    "<controllerKey>1000</controllerKey><unitNumber>" + std::to_string(d.key - 2000) +
                    "</unitNumber><capacityInKB>" + std::to_string(d.kb) + "</capacityInKB>";
  if (d.bytes) out += "<capacityInBytes>" + std::to_string(d.kb * 1024) + "</capacityInBytes>";
  return out + "</VirtualDevice>";
}

std::string Server::State::nic(const Nic& n) const {
  std::string b;
  if (n.backing == "Network") {
    // Stays empty if no Network entry has the target's name; the network element is sent all the
    // same.
    std::string ref;
    for (auto& o : named)
      if (o.type == "Network" && o.name == n.target) ref = o.ref;
    b = "<backing " + t("VirtualEthernetCardNetworkBackingInfo") + "><deviceName>" + esc(n.target) +
        "</deviceName><useAutoDetect>false</useAutoDetect><network type=\"Network\">" + esc(ref) +
        "</network></backing>";
  } else {
    b = "<backing " + t("VirtualEthernetCardDistributedVirtualPortBackingInfo") +
        "><port><switchUuid>fe 3c 1a 55</switchUuid><portgroupKey>" + esc(n.target) +
        "</portgroupKey></port></backing>";
  }
  return "<VirtualDevice " + t(n.type) + "><key>" + std::to_string(n.key) + "</key><deviceInfo><label>" +
         esc(n.label) + "</label><summary>" + esc(n.summary) + "</summary></deviceInfo>" + b +
         "<connectable><startConnected>true</startConnected><allowGuestControl>true</allowGuestControl>"
         "<connected>" +
         (n.connected ? "true" : "false") +
         "</connected><status>ok</status></connectable><controllerKey>100</controllerKey>"
         "<unitNumber>7</unitNumber><addressType>generated</addressType><macAddress>" +
         n.mac + "</macAddress></VirtualDevice>";
}

// Recurses depth first. The caller names the outermost element, while nested levels are written as
// childSnapshotList.
std::string Server::State::snapTree(const Snap& s, const Vm& vm, const char* element) const {
  // The id is the part of the ref after the dash, so snapshot-54 gets id 54.
  std::string out = std::string("<") + element + "><snapshot type=\"VirtualMachineSnapshot\">" + s.ref +
                    "</snapshot><vm type=\"VirtualMachine\">" + vm.ref + "</vm><name>" + esc(s.name) +
                    "</name><description></description><id>" + s.ref.substr(s.ref.find('-') + 1) +
                    "</id><createTime>2024-05-01T10:00:00Z</createTime><state>" + vm.power +
                    "</state><quiesced>false</quiesced>";
  for (auto& c : s.children) out += snapTree(c, vm, "childSnapshotList");
  return out + "</" + element + ">";
}

// A path not listed here gives nullopt just like an unset property, and objectContent then leaves
// it out without a fault. A new property the client reads therefore has to be added here to show
// up.
std::optional<std::string> Server::State::vmProp(const Vm& vm, const std::string& path) const {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  if (path == "name") return val("xsd:string", esc(vm.name));
  if (path == "config.uuid") return val("xsd:string", vm.uuid);
  if (path == "config.firmware") return val("xsd:string", vm.firmware);
  if (path == "config.changeTrackingEnabled") {
    if (!vm.cbt) return std::nullopt;
    return val("xsd:boolean", b(*vm.cbt));
  }
  if (path == "config.hardware.numCPU") return val("xsd:int", std::to_string(vm.cpus));
  if (path == "config.hardware.memoryMB") return val("xsd:int", std::to_string(vm.memory));
  if (path == "config.template") return val("xsd:boolean", b(vm.tmpl));
  if (path == "config.hardware.device") {
    // The two controllers come first and belong to no Disk or Nic entry. They are the same for
    // each VM.
    std::string devs = "<VirtualDevice " + t("VirtualIDEController") +
                       "><key>200</key><deviceInfo><label>IDE 0</label><summary>IDE 0</summary>"
                       "</deviceInfo><busNumber>0</busNumber></VirtualDevice>"
                       "<VirtualDevice " + t("VirtualLsiLogicController") +
                       "><key>1000</key><deviceInfo><label>SCSI controller 0</label><summary>LSI Logic"
                       "</summary></deviceInfo><busNumber>0</busNumber><sharedBus>noSharing</sharedBus>"
                       "</VirtualDevice>";
    for (auto& d : vm.disks) devs += disk(d);
    for (auto& n : vm.nics) devs += nic(n);
    return val("ArrayOfVirtualDevice", devs);
  }
  if (path == "runtime.powerState") return val("VirtualMachinePowerState", vm.power);
  if (path == "runtime.host") return val("ManagedObjectReference", vm.host, " type=\"HostSystem\"");
  if (path == "guest.guestFullName") {
    if (vm.guestName.empty()) return std::nullopt;
    return val("xsd:string", esc(vm.guestName));
  }
  if (path == "guest.guestId") {
    if (vm.guestId.empty()) return std::nullopt;
    return val("xsd:string", esc(vm.guestId));
  }
  if (path == "summary.storage.committed") return val("xsd:long", std::to_string(vm.committed));
  if (path == "summary.storage.uncommitted") return val("xsd:long", std::to_string(vm.uncommitted));
  if (path == "snapshot.rootSnapshotList") {
    // With no snapshots the property is left out instead of being sent as an empty array, so the
    // last removal makes it disappear.
    if (vm.snaps.empty()) return std::nullopt;
    std::string list;
    for (auto& s : vm.snaps) list += snapTree(s, vm, "VirtualMachineSnapshotTree");
    return val("ArrayOfVirtualMachineSnapshotTree", list);
  }
  return std::nullopt;
}

std::optional<std::string> Server::State::namedProp(const Named& n, const std::string& path) const {
  if (path == "name") return val("xsd:string", esc(n.name));
  if (path == "key" && n.type == "DistributedVirtualPortgroup") return val("xsd:string", esc(n.key));
  return std::nullopt;
}

std::optional<std::string> Server::State::taskProp(const Task& task, const std::string& path) const {
  // Exactly 0 means done. A negative count is never decremented by handle, so such a task reads
  // running for good.
  if (path == "info.state") return val("TaskInfoState", task.pollsLeft == 0 ? "success" : "running");
  return std::nullopt;  // no removal task of ours ends in error: info.error stays unset
}

// Searches VMs, named objects, tasks and views in that order and returns "" for an unknown ref,
// which objectContent turns into a ManagedObjectNotFound fault.
std::string Server::State::typeOf(const std::string& ref) const {
  for (auto& v : vms)
    if (v.ref == ref) return "VirtualMachine";
  for (auto& n : named)
    if (n.ref == ref) return n.type;
  if (tasks.count(ref)) return "Task";
  if (views.count(ref)) return "ContainerView";
  return "";
}

// Works out a view's content at the time of the call, VMs first, then named objects in build
// order. Several wanted types matching one object still list it once, and an empty type list
// matches nothing.
std::vector<std::string> Server::State::members(const std::vector<std::string>& types) const {
  auto wanted = [&](const std::string& type) {
    for (auto& w : types) {
      if (w == type || w == "ManagedEntity") return true;
      if (w == "Network" && (type == "DistributedVirtualPortgroup" || type == "OpaqueNetwork")) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (auto& v : vms)
    if (wanted("VirtualMachine")) out.push_back(v.ref);
  for (auto& n : named)
    if (wanted(n.type)) out.push_back(n.ref);
  return out;
}

// The objectContent of one object for the propSets of a spec whose type it
// is; nullopt when no propSet names its type.
std::optional<std::string> Server::State::objectContent(const std::string& ref, xmlNode* spec,
                                                        Fault& fault) const {
  // nullopt has two meanings for the caller: fault filled in when the ref is unknown, or fault
  // untouched when no propSet asks for this type.
  std::string type = typeOf(ref);
  if (type.empty()) {
    fault = notFound("ManagedEntity", ref);
    return std::nullopt;
  }
  std::string props;
  bool matched = false;
  for (xmlNode* ps : children(spec, "propSet")) {
    std::string want = text(child(ps, "type"));
    // A portgroup also answers a propSet for Network, as in members(), but the obj element still
    // carries its own type.
    bool isA = want == type || (want == "Network" && (type == "DistributedVirtualPortgroup" ||
                                                      type == "OpaqueNetwork"));
    if (!isA) continue;
    matched = true;
    for (xmlNode* p : children(ps, "pathSet")) {
      std::string path = text(p);
      std::optional<std::string> v;
      if (type == "VirtualMachine") {
        for (auto& vm : vms)
          if (vm.ref == ref) v = vmProp(vm, path);
      } else if (type == "Task") {
        // at() finds the entry, since typeOf has just seen the ref in tasks and the caller holds
        // the mutex.
        v = taskProp(tasks.at(ref), path);
      } else {
        for (auto& n : named)
          if (n.ref == ref) v = namedProp(n, path);
      }
      // An unset property is simply absent from the answer. The object itself is still returned,
      // even if none of its paths had a value.
      if (v) props += "<propSet><name>" + esc(path) + "</name>" + *v + "</propSet>";
    }
  }
  if (!matched) return std::nullopt;
  return "<objects><obj type=\"" + type + "\">" + esc(ref) + "</obj>" + props + "</objects>";
}

// Sends up to max objects and parks the rest under a new token; max of 0 or less means no limit.
// Five objects with a max of 2 go out as 2, 2 and 1, the first two pages carrying a token. With no
// objects it returns "", without even a returnval.
std::string Server::State::page(std::deque<std::string> objects, int max) {
  if (objects.empty()) return "";
  std::string out = "<returnval>";
  std::string body;
  int n = 0;
  while (!objects.empty() && (max <= 0 || n < max)) {
    body += objects.front();
    objects.pop_front();
    ++n;
  }
  if (!objects.empty()) {
    std::string token = std::to_string(next++);
    pages[token] = std::move(objects);
    out += "<token>" + token + "</token>";
  }
  return out + body + "</returnval>";
}

std::string Server::State::retrieve(xmlNode* op, std::optional<Fault>& fault) {
  std::deque<std::string> objects;
  for (xmlNode* spec : children(op, "specSet")) {
    for (xmlNode* os : children(spec, "objectSet")) {
      xmlNode* obj = child(os, "obj");
      std::string ref = text(obj);
      std::vector<std::string> refs;
      // A client that lists a view's content usually passes the view as obj with skip set, so that
      // the view itself is not reported.
      if (text(child(os, "skip")) != "true") refs.push_back(ref);
      for (xmlNode* sel : children(os, "selectSet")) {
        // The one traversal supported is the view path of a container view; selectSets for other
        // paths are passed over.
        if (text(child(sel, "path")) != "view") continue;
        auto v = views.find(ref);
        if (v == views.end()) {
          fault = notFound("ContainerView", ref);
          return "";
        }
        for (auto& m : members(v->second)) refs.push_back(m);
      }
      for (auto& r : refs) {
        Fault f;
        auto content = objectContent(r, spec, f);
        // Tells a bad ref from an object no propSet asked for. One unknown ref fails the whole
        // call, and the objects gathered so far are dropped.
        if (!f.type.empty()) {
          fault = f;
          return "";
        }
        if (content) objects.push_back(std::move(*content));
      }
    }
  }
  int max = opt.pageSize;
  if (std::string m = text(child(child(op, "options"), "maxObjects")); !m.empty()) {
    int asked = std::stoi(m);
    // A client can lower the configured page size but not raise it: with pageSize 2 a request for
    // 100 still gets 2, while with pageSize 0 it gets 100.
    if (asked > 0 && (max <= 0 || asked < max)) max = asked;
  }
  return page(std::move(objects), max);
}

namespace {

// Removes the snapshot ref from a tree, its children taking its place.
bool removeFrom(std::vector<Snap>& list, const std::string& ref) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].ref == ref) {
      // The children are moved out first because the erase destroys the entry. Inserted at the
      // same index, they keep their order: removing a from [a(a1), b] gives [a1, b].
      std::vector<Snap> kids = std::move(list[i].children);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), kids.begin(), kids.end());
      return true;
    }
    if (removeFrom(list[i].children, ref)) return true;
  }
  return false;
}

// Looks through the whole tree, so a nested snapshot is found as well as a top-level one.
bool holds(const std::vector<Snap>& list, const std::string& ref) {
  for (auto& s : list)
    if (s.ref == ref || holds(s.children, ref)) return true;
  return false;
}

}  // namespace

// Answers with a task at once; the snapshot usually goes later, when handle counts the last poll.
// Children of the removed snapshot are kept.
std::string Server::State::removeSnapshot(xmlNode* op, std::optional<Fault>& fault) {
  std::string ref = text(child(op, "_this"));
  for (auto& vm : vms) {
    if (!holds(vm.snaps, ref)) continue;
    // A removal already under way makes the snapshot unknown to a second one.
    for (auto& [_, task] : tasks)
      if (task.snapshot == ref) {
        fault = notFound("VirtualMachineSnapshot", ref);
        return "";
      }
    std::string task = nextRef("task");
    tasks[task] = Task{opt.taskPolls, vm.ref, ref};
    // With no polls to wait for, nothing would trigger the removal later, so it happens here and
    // the first poll already reads success.
    if (opt.taskPolls == 0) removeFrom(vm.snaps, ref);
    return "<returnval type=\"Task\">" + task + "</returnval>";
  }
  fault = notFound("VirtualMachineSnapshot", ref);
  return "";
}

// Returns the inner XML of the response element, or sets fault and returns "". It touches shared
// state without locking, so the caller must hold mu. The two operations a client needs before it
// has a session come ahead of the session check.
std::string Server::State::handle(xmlNode* op, const std::string& cookie, std::string& setCookie,
                                  std::optional<Fault>& fault) {
  std::string name = reinterpret_cast<const char*>(op->name);
  if (name == "RetrieveServiceContent") return "<returnval>" + serviceContent() + "</returnval>";
  if (name == "Login") {
    ++loginCount;
    std::string user = text(child(op, "userName"));
    if (user != opt.username || text(child(op, "password")) != opt.password) {
      fault = Fault{"InvalidLogin", "Cannot complete login due to an incorrect user name or password.", ""};
      return "";
    }
    // This value is both the key in sessions and what the cookie carries. It goes out in quotes,
    // which serve strips again when the cookie comes back.
    std::string value = randomHex(20);
    sessions[value] = user;
    setCookie = "vmware_soap_session=\"" + value + "\"; Path=/; HttpOnly; Secure;";
    return "<returnval><key>" + randomHex(8) + "</key><userName>" + esc(user) + "</userName><fullName>" +
           esc(user) + "</fullName><loginTime>2024-05-01T10:00:00Z</loginTime><lastActiveTime>"
           "2024-05-01T10:00:00Z</lastActiveTime><locale>en_US</locale><messageLocale>en_US"
           "</messageLocale><extensionSession>false</extensionSession></returnval>";
  }
  // Operations below this point need a live session, Logout included; an unknown operation without
  // one gets NotAuthenticated, not MethodNotFound.
  if (!sessions.count(cookie)) {
    fault = Fault{"NotAuthenticated", "The session is not authenticated.",
                  "<object type=\"Folder\">" + root + "</object><privilegeId>System.View</privilegeId>"};
    return "";
  }
  if (name == "Logout") {
    // Drops the session alone. Views made under it stay until DestroyView, so openViews() still
    // counts them.
    sessions.erase(cookie);
    return "";
  }
  if (name == "CreateContainerView") {
    // Views can be made on the root folder alone; another container gets the not-found fault.
    if (text(child(op, "container")) != root) {
      fault = notFound("Folder", text(child(op, "container")));
      return "";
    }
    std::vector<std::string> types;
    for (xmlNode* ty : children(op, "type")) types.push_back(text(ty));
    std::string ref = "session[" + cookie.substr(0, 8) + "]" + randomHex(8);
    views[ref] = std::move(types);
    return "<returnval type=\"ContainerView\">" + ref + "</returnval>";
  }
  if (name == "DestroyView") {
    std::string ref = text(child(op, "_this"));
    if (views.erase(ref) == 0) fault = notFound("ContainerView", ref);
    return "";
  }
  if (name == "RetrievePropertiesEx") {
    std::string out = retrieve(op, fault);
    // A task answers "running" to as many polls as it was given.
    for (auto& [ref, task] : tasks) {
      // A poll counts only if this answer really reported the task, so the finished XML is
      // searched for its obj element. The > and </obj> around the ref demand a whole match, so
      // task-6 is not found in task-60.
      if (out.find(">" + ref + "</obj>") == std::string::npos || task.pollsLeft <= 0) continue;
      // The answer was built before this decrement. With taskPolls 2, the first two polls read
      // running, the second of them also takes the snapshot out of the tree, and the third reads
      // success.
      if (--task.pollsLeft == 0)
        for (auto& vm : vms)
          if (vm.ref == task.vm) removeFrom(vm.snaps, task.snapshot);
    }
    return out;
  }
  if (name == "ContinueRetrievePropertiesEx") {
    auto it = pages.find(text(child(op, "token")));
    if (it == pages.end()) {
      fault = Fault{"InvalidArgument", "A specified parameter was not correct: token",
                    "<invalidProperty>token</invalidProperty>"};
      return "";
    }
    // Moved out before the erase destroys the entry. A token works once; if objects are still
    // left, page() stores them under a new one.
    auto rest = std::move(it->second);
    pages.erase(it);
    int max = opt.pageSize;
    std::string out = page(std::move(rest), max);
    // The continuation carries no objects wrapper of its own in vim25: the
    // returnval is the RetrieveResult itself.
    return out;
  }
  if (name == "RemoveSnapshot_Task") return removeSnapshot(op, fault);
  fault = Fault{"MethodNotFound", "Method " + name + " is not implemented by this test peer", ""};
  return "";
}

// Serves one connection until the peer closes it, a request cannot be read, a write fails or the
// client asks to close. buf lives outside the loop to carry surplus bytes from one request to the
// next.
void Server::State::serve(SSL* ssl) {
  std::string buf;
  HttpRequest req;
  while (readRequest(ssl, buf, req)) {
    int status = 200;
    std::string body, setCookie;
    if (req.method != "POST" || req.path != "/sdk") {
      status = 404;
      body = "not found\n";
    } else {
      std::string cookie;
      if (auto it = req.headers.find("cookie"); it != req.headers.end()) {
        auto p = it->second.find("vmware_soap_session=");
        if (p != std::string::npos) {
          // 20 is the length of "vmware_soap_session=". The value runs to the next semicolon, or
          // to the end of the header if there is none.
          cookie = it->second.substr(p + 20);
          cookie = cookie.substr(0, cookie.find(';'));
          // Clients may send the value back with the quotes Login put around it; the keys in
          // sessions have none.
          if (cookie.size() >= 2 && cookie.front() == '"') cookie = cookie.substr(1, cookie.size() - 2);
        }
      }
      Doc doc(xmlReadMemory(req.body.data(), static_cast<int>(req.body.size()), "request.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
              &xmlFreeDoc);
      // child and firstElement accept null, so text that is not XML, a missing Body and an empty
      // Body all end as a null op. op points into doc, which must therefore live until the
      // response name is read below.
      xmlNode* op = doc ? firstElement(child(xmlDocGetRootElement(doc.get()), "Body")) : nullptr;
      std::optional<Fault> fault;
      std::string answer;
      if (op == nullptr) {
        fault = Fault{"InvalidRequest", "The request is not a SOAP envelope", ""};
      } else {
        // Held for the operation alone. Reading, parsing and writing happen outside it, so a slow
        // client does not hold up the other connections.
        std::lock_guard lock(mu);
        answer = handle(op, cookie, setCookie, fault);
      }
      if (fault) {
        status = 500;
        body = envelope(faultBody(*fault));
      } else {
        // op cannot be null here, since a null op has set a fault above.
        std::string n = reinterpret_cast<const char*>(op->name);
        body = envelope("<" + n + "Response xmlns=\"urn:vim25\">" + answer + "</" + n + "Response>");
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       (status == 200 ? " OK" : status == 404 ? " Not Found" : " Internal Server Error") +
                       "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    // Filled only by a successful Login.
    if (!setCookie.empty()) head += "Set-Cookie: " + setCookie + "\r\n";
    if (!writeAll(ssl, head + "\r\n" + body)) return;
    if (auto it = req.headers.find("connection"); it != req.headers.end() && it->second == "close") return;
  }
}

// The order matters: a client may connect as soon as the listener is up, so the certificate and
// inventory have to be complete by then. On failure the half-built Server is destroyed and the
// error returned.
Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  std::unique_ptr<Server> s(new Server());
  s->state_ = std::make_unique<State>();
  State& st = *s->state_;
  st.opt = options;
  auto cert = MakeCertificate(options.organisation);
  if (!cert) return Fail(cert.error());
  st.cert = std::move(*cert);
  st.build();
  if (options.fixtures) st.applyFixtures();
  auto l = TlsListener::Start(
      options.listen, [&st](int) -> const Certificate& { return st.cert; },
      [&st](SSL* ssl, int) { st.serve(ssl); });
  if (!l) return Fail(l.error());
  st.listener = std::move(*l);
  return s;
}

// The connection threads use State through a plain reference, and State's members are destroyed in
// reverse order, the maps and the mutex before the listener. Stopping here ends those threads
// while the members still exist.
Server::~Server() { Stop(); }

void Server::Stop() {
  // The listener is null if Start failed before it was opened. Do not take mu around this call:
  // Stop waits for connection threads, and one of them may be waiting for mu.
  if (state_ && state_->listener) state_->listener->Stop();
}

// The port comes from the listener because opt.listen may ask for port 0. A listen address without
// a host is reported as 127.0.0.1.
std::string Server::address() const {
  auto hp = SplitHostPort(state_->opt.listen);
  std::string host = hp && !hp->host.empty() ? hp->host : "127.0.0.1";
  return JoinHostPort(host, std::to_string(state_->listener->port()));
}
// Needs no lock, as the certificate is not changed once Start has returned.
std::string Server::certificatePEM() const { return state_->cert.pem; }
int Server::openSessions() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->sessions.size());
}
// Counts views created and not yet destroyed, so a test can check that a client cleans up after
// itself.
int Server::openViews() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->views.size());
}
// Includes refused attempts, so it shows how often a client tried and not how often it got in.
int Server::logins() const {
  std::lock_guard lock(state_->mu);
  return state_->loginCount;
}

}  // namespace wendrel::testing::vcsim
