/*
 * Checks names and host networking declarations and explains in words what is wrong with them. The
 * name checks stop at the first broken rule and return a Status, while the two network checks go
 * through the spec and collect findings in a list, empty when there is nothing to report. Each
 * finding is marked fatal or advisory, and a last filter picks out the fatal ones. Both network
 * checks look switches up through a case-insensitive index of pointers into the spec, so the spec
 * has to stay unchanged while they run.
 */
#include "api/types/validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unicode.h"

namespace wendrel::types {
namespace {

// Counted in bytes of the encoded text: 22 characters of three bytes each make 66 and are refused.
constexpr size_t kMaxFileNameBytes = 64;
constexpr size_t kNetBIOSMax = 15;
constexpr int64_t kMinMTU = 1500;
constexpr int64_t kMaxMTU = 9216;
// Equal to kMinMTU but used differently: this is the MTU assumed for uplinks whose switch declares
// none.
constexpr int64_t kEthernetMTU = 1500;

// Characters Windows refuses in a file name.
constexpr std::string_view kFileNameForbidden = "\\/:*?\"<>|";
// A computer name refuses those and a few more.
constexpr std::string_view kNetBIOSForbidden = "\\/:*?\"<>|,+=;[]\t";

// Entries must be upper case, because the name's stem is upper-cased before it is looked up here.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

Status invalid(std::string message) { return Fail(std::move(message), ErrorKind::Invalid); }

// The first byte of s that is in set; all of the sets are ASCII, so a byte
// scan never matches inside a multi-byte sequence.
std::optional<char> firstOf(std::string_view s, std::string_view set) {
  const size_t i = s.find_first_of(set);
  if (i == std::string_view::npos) return std::nullopt;
  return s[i];
}

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    // Steps by whole code points. Only those below 32 count, so tab and newline are caught and 127
    // is not.
    auto [r, width] = DecodeRune(s);
    if (r < 32) return true;
    s.remove_prefix(static_cast<size_t>(width));
  }
  return false;
}

bool inMTURange(int64_t mtu) { return mtu >= kMinMTU && mtu <= kMaxMTU; }

// Switches by lower-cased name; a later switch of the same name wins.
std::map<std::string, const VirtualSwitchSpec*> indexSwitches(const HostNetworkingSpec& n) {
  std::map<std::string, const VirtualSwitchSpec*> byName;
  // Stores the address of an element of n.switches, so the map is usable only while n lives and
  // that list is not changed. With "LAN" followed by "lan", the one key "lan" ends up pointing to
  // the second.
  for (const auto& sw : n.switches) byName[ToLower(sw.name)] = &sw;
  return byName;
}

const VirtualSwitchSpec* findSwitch(const std::map<std::string, const VirtualSwitchSpec*>& byName,
                                    std::string_view name) {
  // Folds the name the same way as the index keys. An unknown switch gives null, which callers
  // must test for.
  auto it = byName.find(ToLower(name));
  return it == byName.end() ? nullptr : it->second;
}

// Sorted by lower-cased text; texts equal that way keep their order.
std::vector<std::string> sortedFold(std::vector<std::string> v) {
  // v is the function's own copy, so the caller's list keeps its declared order while messages
  // read the same however the spec was arranged.
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    return ToLower(a) < ToLower(b);
  });
  return v;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

std::vector<std::string> teamMembers(const VirtualSwitchSpec& sw) {
  // A switch with no team list and one with an empty list look the same to callers: no members.
  return sw.teamMembers ? *sw.teamMembers : std::vector<std::string>{};
}

std::string formatIPv4(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// IPv6 text in the canonical short form: lower-case hex, leading zeros
// dropped, the longest run of two or more zero groups (the first of equal
// runs) written as "::". An IPv4-mapped address is written as IPv4.
std::string formatIPv6(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) return formatIPv4(b + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  // Finds the longest zero run. The strict comparison keeps the first of equal runs: in
  // 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 both have length 2, so group 2 wins and the
  // text becomes 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // bestStart stays -1 when no run qualifies, so this never matches then. Otherwise the index
    // moves to the last group of the run and the loop's own increment steps past it.
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there; adding another colon would give ":::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// The network of an address in CIDR form ("10.0.1.5/24" gives
// "10.0.1.0/24"), or nothing when the text is not an IPv4 or IPv6 address
// with a prefix length. Zones are refused.
std::optional<std::string> cidrNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a slice of a string_view does not provide, hence
  // the copy.
  const std::string addr(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty()) return std::nullopt;
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap keeps a long digit string from overflowing int. 1000 exceeds both 32 and 128, so a
    // capped value is still refused by the length check below.
    bits =
        std::min(bits * 10 + (c - '0'), 1000);  // leading zeros are allowed; huge is just too long
  }
  uint8_t b[16] = {};
  int width = 0;
  // The family that parses sets width, which then bounds the prefix length, the masking loop and
  // the choice of formatter.
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
    width = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
    width = 16;
  } else {
    return std::nullopt;
  }
  if (bits > width * 8) return std::nullopt;
  for (int i = 0; i < width; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xFF00u >> keep);
  }
  // The prefix is printed from the number, so "/024" and "/24" yield the same text and can serve
  // as the same grouping key.
  return fmt::format("{}/{}", width == 4 ? formatIPv4(b) : formatIPv6(b), bits);
}

}  // namespace

Status ValidateFileSafeName(std::string_view kind, std::string_view name) {
  // Trimming is only for this emptiness test; the later rules judge the name as given. Getting
  // past it also guarantees at least one byte, which name.back() below relies on.
  if (TrimSpace(name).empty()) return invalid(fmt::format("{} name is required", kind));
  if (name.size() > kMaxFileNameBytes) {
    return invalid(fmt::format(
        "{} name is {} characters; use {} or fewer, since the name becomes a filename under the "
        "library directory",
        kind, name.size(), kMaxFileNameBytes));
  }
  if (auto bad = firstOf(name, kFileNameForbidden)) {
    return invalid(fmt::format("{} name {} contains {}, which is not valid in a filename", kind,
                               GoQuote(name), GoQuote(std::string_view(&*bad, 1))));
  }
  if (hasControl(name)) {
    return invalid(fmt::format("{} name {} contains a control character", kind, GoQuote(name)));
  }
  if (name.back() == '.' || name.back() == ' ') {
    return invalid(fmt::format(
        "{} name {} ends with a dot or space, which Windows strips from a filename — two names "
        "that differ only by that would collide on disk",
        kind, GoQuote(name)));
  }
  // Only the part before the first dot is compared, so "con.txt" and "NUL.tar.gz" are refused as
  // well as "con". Without a dot, find returns npos and substr yields the whole name.
  const std::string stem = ToUpper(name.substr(0, name.find('.')));
  if (std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), stem) !=
      kReservedDeviceNames.end()) {
    return invalid(fmt::format(
        "{} name {} is a reserved Windows device name; a file cannot be created with it", kind,
        GoQuote(name)));
  }
  return Ok();
}

Status ValidateNetBIOSName(std::string_view kind, std::string_view name) {
  // Every rule below judges the trimmed text, so outer spaces neither count towards the limit nor
  // cause a refusal.
  const std::string_view n = TrimSpace(name);
  if (n.empty()) return invalid(fmt::format("{} name is required", kind));
  // The length is in bytes. A 16-byte name such as "cluster-files-01" is refused, and the message
  // shows the 15 bytes that would be left, "cluster-files-0".
  if (n.size() > kNetBIOSMax) {
    return invalid(fmt::format(
        "{} name {} is {} characters; Active Directory truncates a computer object's name to {}, "
        "so the name that gets registered ({}) will not resolve and the role's listener fails with "
        "\"No such host is known\" while everything else reports healthy — use {} characters or "
        "fewer",
        kind, GoQuote(n), n.size(), kNetBIOSMax, GoQuote(n.substr(0, kNetBIOSMax)), kNetBIOSMax));
  }
  if (auto bad = firstOf(n, kNetBIOSForbidden)) {
    return invalid(fmt::format("{} name {} contains {}, which is not valid in a computer name",
                               kind, GoQuote(n), GoQuote(std::string_view(&*bad, 1))));
  }
  return Ok();
}

std::string StorageNetworkProblem::Error() const {
  // Findings about a switch or a group of vNICs leave VNIC empty and name their subjects inside
  // Why. For a single vNIC, Why is worded as the rest of a sentence that starts with its name.
  if (VNIC.empty()) return Why;
  return VNIC + " " + Why;
}

// Works in three passes: switch values out of range, vNICs that declare an MTU, then storage vNICs
// that declare none. The last two split on whether mtuBytes is 0, so a vNIC gets at most one
// finding here.
std::vector<StorageNetworkProblem> ValidateMTU(const HostNetworkingSpec& n) {
  std::vector<StorageNetworkProblem> out;
  const auto switches = indexSwitches(n);

  for (const auto& sw : n.switches) {
    // 0 means that no MTU was declared, which is not an error in itself.
    if (sw.mtuBytes == 0 || inMTURange(sw.mtuBytes)) continue;
    out.push_back({.VNIC = "",
                   .Why = fmt::format("switch {} declares an MTU of {}, which is outside the range "
                                      "any Ethernet adapter will accept (1500 to 9216). Jumbo "
                                      "frames are normally 9000.",
                                      sw.name, sw.mtuBytes),
                   .Fatal = true});
  }

  for (const auto& v : n.managementVNICs) {
    if (v.mtuBytes == 0) continue;
    if (!inMTURange(v.mtuBytes)) {
      out.push_back({.VNIC = v.name,
                     .Why = fmt::format("declares an MTU of {}, which is outside the range any "
                                        "Ethernet interface will accept (1500 to 9216). Jumbo "
                                        "frames are normally 9000.",
                                        v.mtuBytes),
                     .Fatal = true});
      continue;
    }
    const VirtualSwitchSpec* sw = findSwitch(switches, v.switchName);
    // A vNIC naming an unknown switch has no uplink to compare with, so it is passed over without
    // a finding.
    if (sw == nullptr) continue;
    // A vNIC at 9000 on a switch that declares nothing is measured against 1500 and reported as
    // fatal; on a switch at 9000 it passes, since equal values are allowed.
    const int64_t uplink = sw->mtuBytes != 0 ? sw->mtuBytes : kEthernetMTU;
    if (v.mtuBytes <= uplink) continue;
    std::string why = fmt::format("asks for an MTU of {} on switch {}, whose uplinks carry {}. ",
                                  v.mtuBytes, sw->name, uplink);
    if (sw->mtuBytes != 0) {
      why += fmt::format(
          "An interface cannot send a frame its uplink will not carry: the host would report both "
          "as configured and the adapter would drop everything above {} silently.",
          uplink);
    } else {
      why +=
          "The switch declares no MTU, so its adapters are left at the Ethernet default of 1500. "
          "Declare the MTU on the switch as well — that is where jumbo frames are actually "
          "enabled, on the physical adapters.";
    }
    out.push_back({.VNIC = v.name, .Why = std::move(why), .Fatal = true});
  }

  for (const auto& v : n.managementVNICs) {
    // The opposite mismatch: the uplinks carry more than the interface will use. Traffic still
    // flows at 1500, so the finding is advisory, and it is raised for storage vNICs only.
    if (!IsStorage(v.purpose) || v.mtuBytes != 0) continue;
    const VirtualSwitchSpec* sw = findSwitch(switches, v.switchName);
    if (sw == nullptr || sw->mtuBytes <= kEthernetMTU) continue;
    out.push_back(
        {.VNIC = v.name,
         .Why = fmt::format(
             "is a storage vNIC on {}, whose uplinks are set to {}, but declares no MTU of its own "
             "— so its IP interface stays at the Ethernet default of 1500 and the jumbo frames the "
             "uplinks can carry are never sent. Declare {} on the vNIC too.",
             sw->name, sw->mtuBytes, sw->mtuBytes),
         .Fatal = false});
  }
  return out;
}

// Examines each storage vNIC by itself while sorting them into groups by adapter and by subnet,
// then reports groups with more than one member, and finally a lone path if requireRedundant is
// set. A host without storage vNICs yields no findings, even when redundancy is required.
std::vector<StorageNetworkProblem> ValidateStorageNetwork(bool requireRedundant,
                                                          const HostNetworkingSpec& n) {
  std::vector<const ManagementVNICSpec*> storage;
  for (const auto& v : n.managementVNICs) {
    if (IsStorage(v.purpose)) storage.push_back(&v);
  }
  if (storage.empty()) return {};

  const auto switches = indexSwitches(n);
  std::vector<StorageNetworkProblem> out;
  // Ordered maps, so that the grouped findings come out in a fixed order.
  std::map<std::string, std::vector<std::string>> byAdapter;
  std::map<std::string, std::vector<std::string>> byNetwork;

  for (const ManagementVNICSpec* v : storage) {
    const VirtualSwitchSpec* sw = findSwitch(switches, v->switchName);
    if (!v->teamMemberAdapter.empty()) {
      // Recorded before membership is checked, so two vNICs pinned to the same adapter are grouped
      // even if the switch is unknown or lacks that adapter. The lower-cased key is also the
      // spelling shown in the grouped message.
      byAdapter[ToLower(v->teamMemberAdapter)].push_back(v->name);
      if (sw != nullptr) {
        const auto members = teamMembers(*sw);
        const bool isMember =
            std::any_of(members.begin(), members.end(),
                        [&](const std::string& m) { return EqualFold(m, v->teamMemberAdapter); });
        if (!isMember) {
          out.push_back({.VNIC = v->name,
                         .Why = fmt::format(
                             "is pinned to {}, which is not a member of the switch {} (its "
                             "members are {}). The mapping cannot be applied, so the vNIC is "
                             "placed wherever SET likes.",
                             v->teamMemberAdapter, v->switchName, join(sortedFold(members), ", ")),
                         .Fatal = true});
        }
      }
    } else if (sw != nullptr && teamMembers(*sw).size() >= 2) {
      out.push_back(
          {.VNIC = v->name,
           .Why = fmt::format(
               "is a storage vNIC on the teamed switch {} but is not pinned to a physical adapter. "
               "SET will place it on whichever uplink it chooses, so it can share one with another "
               "storage vNIC — and then the second path exists only on paper. Pin it to one of: {}",
               v->switchName, join(sortedFold(teamMembers(*sw)), ", ")),
           .Fatal = false});
    }

    // Both a missing ipConfig and an empty address count as having no address and lead to the
    // fatal finding below.
    if (v->ipConfig && !v->ipConfig->address.empty()) {
      // An address that does not parse is left to the agent to refuse.
      if (auto network = cidrNetwork(TrimSpace(v->ipConfig->address))) {
        byNetwork[*network].push_back(v->name);
      }
    } else {
      out.push_back({.VNIC = v->name,
                     .Why = "is a storage vNIC with no address. Storage paths are chosen by "
                            "subnet, so a vNIC on DHCP cannot be matched to an array portal or "
                            "relied on to keep the same path across a reboot.",
                     .Fatal = true});
    }
  }

  // One finding is made per shared adapter, naming its vNICs together, so three on one adapter
  // give a single entry instead of one for each pair.
  for (const auto& [adapter, names] : byAdapter) {
    if (names.size() < 2) continue;
    out.push_back(
        {.VNIC = "",
         .Why = fmt::format("{} are both pinned to the same physical adapter ({}), so they are one "
                            "path wearing two addresses. A single cable, port or NIC failure "
                            "takes all of it. Pin them to different adapters.",
                            join(sortedFold(names), " and "), adapter),
         .Fatal = false});
  }
  for (const auto& [network, names] : byNetwork) {
    if (names.size() < 2) continue;
    out.push_back(
        {.VNIC = "",
         .Why = fmt::format("{} are both on {}. Storage multipathing selects an interface per "
                            "subnet, so a second vNIC on the same one adds an address and no path. "
                            "Give each storage vNIC its own subnet.",
                            join(sortedFold(names), " and "), network),
         .Fatal = false});
  }

  // Counts declared vNICs, not distinct paths. Two that share an adapter or subnet do not trigger
  // this; the grouped findings above cover them.
  if (requireRedundant && storage.size() == 1) {
    out.push_back(
        {.VNIC = storage.front()->name,
         .Why = "is the only storage vNIC on this host, so there is no redundant path to the "
                "storage — a single link failure takes it away entirely, which is the thing "
                "multipathing exists to prevent. Declare a second on its own subnet and its own "
                "uplink.",
         .Fatal = false});
  }
  return out;
}

// Returns copies in their original order. An empty result means that nothing in the list is fatal,
// though advisory findings may remain in the input.
std::vector<StorageNetworkProblem> FatalStorageNetworkProblems(
    const std::vector<StorageNetworkProblem>& problems) {
  std::vector<StorageNetworkProblem> out;
  for (const auto& p : problems) {
    if (p.Fatal) out.push_back(p);
  }
  return out;
}

}  // namespace wendrel::types
