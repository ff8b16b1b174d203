/*
 * Pins the name, MTU and storage-network checks by exact message text, severity and order, so a
 * reworded message or a moved check fails a row. The name tests run tables of kind, name and
 * expected message, where an empty message means the name passes. The networking tests build a
 * HostNetworkingSpec through net(), which turns short VNIC records into management vNIC specs, and
 * compare the findings that come back. Longer texts sit in constants and small builders shared
 * between rows.
 */
#include "api/types/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrel::types {

// Readable failure output for the finding lists.
void PrintTo(const StorageNetworkProblem& p, std::ostream* os) {
  *os << "{VNIC=" << ::testing::PrintToString(p.VNIC) << " Fatal=" << p.Fatal
      << " Why=" << ::testing::PrintToString(p.Why) << "}";
}

namespace {

// "" when the check passes, else its message.
std::string message(const Status& s) { return s ? "" : s.error().message(); }

// Repeats bytes, not characters: "é" takes two bytes in UTF-8, so 32 copies are 64 bytes, right on
// the limit, and one more "a" makes 65. A count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A row that breaks two rules gets one message, that of the check that runs first. "CON " is such
// a row: it reports its trailing space, though without that space it would be a reserved name, so
// the dot-or-space check has to stay ahead of the device names.
TEST(Validators, FileSafeNameTable) {
  struct Case {
    std::string kind, name, want;
  };
  const std::string dot =
      " ends with a dot or space, which Windows strips from a filename — two names that differ "
      "only by that would collide on disk";
  // The rows show how a device name is recognised: letter case is ignored and the part before the
  // first dot decides, so "nul.a.b" and "con.backup" are refused. That part must match as a whole:
  // "CONSOLE" and "LPT10" pass, as does ".con", whose part before the dot is empty.
  const std::string reserved =
      " is a reserved Windows device name; a file cannot be created with it";
  // Fits inputs of exactly 65 bytes, since the count is part of the text. The 80-byte row
  // therefore spells out its own message.
  const std::string tooLong65 =
      "template name is 65 characters; use 64 or fewer, since the name becomes a filename under "
      "the library directory";
  // Raw strings hold the expected texts because the message shows the name quoted and escaped: a
  // tab appears as a backslash and a t. Inputs such as "a\x01" "b" are split in two since a hex
  // escape takes in the hex digits that follow, and the b would become part of the number.
  const Case cases[] = {
      {"template", repeat("a", 64), ""},
      {"template", repeat("a", 65), tooLong65},
      // Bytes are counted, and the message calls them characters.
      {"template", repeat("é", 32), ""},
      {"template", repeat("é", 32) + "a", tooLong65},
      {"template", repeat("é", 40),
       "template name is 80 characters; use 64 or fewer, since the name "
       "becomes a filename under the library directory"},
      // Length is checked before the characters.
      {"template", repeat(":", 65), tooLong65},
      {"template", "", "template name is required"},
      {"cluster blueprint", " \t\u00a0", "cluster blueprint name is required"},
      // Only the first check trims.
      {"template", " leading", ""},
      {"template", "trailing ", R"(template name "trailing ")" + dot},
      {"VM", "web01.", R"(VM name "web01.")" + dot},
      {"template", "a:b", R"(template name "a:b" contains ":", which is not valid in a filename)"},
      {"template", "a\\b",
       R"(template name "a\\b" contains "\\", which is not valid in a filename)"},
      {"template", "a\"b",
       R"(template name "a\"b" contains "\"", which is not valid in a filename)"},
      {"template", "x|y/z",
       R"(template name "x|y/z" contains "|", which is not valid in a filename)"},
      {"template", "<a>", R"(template name "<a>" contains "<", which is not valid in a filename)"},
      {"template", "a*?", R"(template name "a*?" contains "*", which is not valid in a filename)"},
      // The forbidden characters are checked before control characters.
      {"template", "a:b\x01",
       R"(template name "a:b\x01" contains ":", which is not valid in a filename)"},
      {"template",
       "a\x01"
       "b",
       R"(template name "a\x01b" contains a control character)"},
      {"template", "a\tb", R"(template name "a\tb" contains a control character)"},
      {"template",
       "a\x7f"
       "b",
       ""},
      // Control characters come before the trailing dot or space.
      {"template", "a\n.", R"(template name "a\n." contains a control character)"},
      {"template", "con.backup", R"(template name "con.backup")" + reserved},
      {"template", "Lpt3", R"(template name "Lpt3")" + reserved},
      {"template", "AUX", R"(template name "AUX")" + reserved},
      {"template", "nul.a.b", R"(template name "nul.a.b")" + reserved},
      {"template", "CON ", R"(template name "CON ")" + dot},
      {"template", "COM0", ""},
      {"template", "CONSOLE", ""},
      {"template", "LPT10", ""},
      {"template", ".con", ""},
      {"template", "Windows Server 2022 – Core", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(ValidateFileSafeName(c.kind, c.name)), c.want) << c.name;
  }
  // message() drops the error's kind, so the kind is checked apart, on a name that is sure to
  // fail; error() is read here without first asking whether the status passed.
  EXPECT_TRUE(ValidateFileSafeName("template", "a:b").error().Is(ErrorKind::Invalid));
}

// Length is measured in bytes after trimming: 15 letters with blanks and a tab around them pass.
// Trimming reaches the ends alone, so the tab inside "a\tb" is still found and refused.
TEST(Validators, NetBIOSNameTable) {
  struct Case {
    std::string kind, name, want;
  };
  // quoted and cut arrive with their quotation marks and escapes in place, which lets a row state
  // how a broken byte is shown. They may view temporaries, as the text is copied into the returned
  // string before the row's expression ends.
  auto tooLong = [](std::string_view kind, std::string_view quoted, int len, std::string_view cut) {
    return std::string(kind) + " name " + std::string(quoted) + " is " + std::to_string(len) +
           " characters; Active Directory truncates a computer object's name to 15, so the name "
           "that gets registered (" +
           std::string(cut) +
           ") will not resolve and the role's listener fails with \"No such host is known\" while "
           "everything else reports healthy — use 15 characters or fewer";
  };
  // The 16-letter row spells out the whole message, so the wording is also checked without the
  // builder above. Fourteen letters and "é" make 16 bytes; cutting at 15 keeps the first byte of
  // the pair, 0xC3, which cannot stand alone in UTF-8.
  const Case cases[] = {
      {"cluster", "ABCDEFGHIJKLMNO", ""},
      {"cluster", "  ABCDEFGHIJKLMNO\t", ""},
      {"cluster", "ABCDEFGHIJKLMNOP",
       R"(cluster name "ABCDEFGHIJKLMNOP" is 16 characters; Active Directory truncates a computer )"
       R"(object's name to 15, so the name that gets registered ("ABCDEFGHIJKLMNO") will not resolve )"
       R"(and the role's listener fails with "No such host is known" while everything else reports )"
       R"(healthy — use 15 characters or fewer)"},
      {"Replica Broker", " ABCDEFGHIJKLMNOPQRS ",
       tooLong("Replica Broker", R"("ABCDEFGHIJKLMNOPQRS")", 19, R"("ABCDEFGHIJKLMNO")")},
      // Cut inside a two-byte character: the stray byte shows escaped.
      {"computer", repeat("A", 14) + "é",
       tooLong("computer", "\"" + repeat("A", 14) + "é\"", 16, "\"" + repeat("A", 14) + "\\xc3\"")},
      {"computer", "", "computer name is required"},
      {"computer", " \n ", "computer name is required"},
      {"cluster", "web,01",
       R"(cluster name "web,01" contains ",", which is not valid in a computer name)"},
      {"cluster", "a+b=c",
       R"(cluster name "a+b=c" contains "+", which is not valid in a computer name)"},
      {"cluster", "a;b",
       R"(cluster name "a;b" contains ";", which is not valid in a computer name)"},
      {"cluster", "[ab]",
       R"(cluster name "[ab]" contains "[", which is not valid in a computer name)"},
      {"cluster", "ab]",
       R"(cluster name "ab]" contains "]", which is not valid in a computer name)"},
      {"cluster", "a\tb",
       R"(cluster name "a\tb" contains "\t", which is not valid in a computer name)"},
      {"cluster", "a\\b",
       R"(cluster name "a\\b" contains "\\", which is not valid in a computer name)"},
      {"cluster", "a:b",
       R"(cluster name "a:b" contains ":", which is not valid in a computer name)"},
      {"cluster", "a\"b",
       R"(cluster name "a\"b" contains "\"", which is not valid in a computer name)"},
      // Blanks, dots and other control characters are left alone.
      {"cluster", "a b.c", ""},
      {"cluster",
       "a\x01"
       "b",
       ""},
      {"cluster", "a\nb", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(ValidateNetBIOSName(c.kind, c.name)), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Networking.

VirtualSwitchSpec sw(std::string name, int64_t mtu = 0,
                     std::optional<std::vector<std::string>> members = std::nullopt) {
  // The defaults describe a switch that declares nothing but its name: an MTU of 0 means none
  // declared, and an absent member list stays distinct from an empty one.
  VirtualSwitchSpec s;
  s.name = std::move(name);
  s.mtuBytes = mtu;
  s.teamMembers = std::move(members);
  return s;
}

// A flat form of a management vNIC, so that a row names just the members it needs. Designated
// initialisers must follow the order of declaration, so reordering these members breaks rows that
// use them.
struct VNIC {
  std::string name, switchName;
  int64_t mtu = 0;
  bool storage = false;
  std::string pinned;
  // An empty string is a different input from an absent address, as it gives an ipConfig holding
  // empty text. The storage table expects the no-address finding for both.
  std::optional<std::string> address;  // absent means DHCP
};

ManagementVNICSpec vnic(const VNIC& v) {
  ManagementVNICSpec m;
  m.name = v.name;
  m.switchName = v.switchName;
  m.mtuBytes = v.mtu;
  // The purpose is what makes a vNIC count as storage. Without it, the first storage row expects
  // no findings even for a vNIC pinned to an adapter the switch does not team.
  if (v.storage) m.purpose = "Storage";
  m.teamMemberAdapter = v.pinned;
  if (v.address) m.ipConfig = IPConfig{.address = *v.address};
  return m;
}

// Keeps the order given, which matters: findings about single vNICs follow it within their group,
// and of two switches with equal names the later one counts.
HostNetworkingSpec net(std::vector<VirtualSwitchSpec> switches, std::vector<VNIC> vnics) {
  HostNetworkingSpec n;
  n.switches = std::move(switches);
  for (const auto& v : vnics) n.managementVNICs.push_back(vnic(v));
  return n;
}

// Follows the above-uplink message when the switch declares no MTU, where 1500 is taken as what
// the uplinks carry.
const std::string kDeclareOnSwitch =
    "The switch declares no MTU, so its adapters are left at the Ethernet default of 1500. "
    "Declare the MTU on the switch as well — that is where jumbo frames are actually enabled, on "
    "the physical adapters.";

// A vNIC may ask for no more than its switch carries, and 9014 is over 9000. The vNIC writes set1,
// so the lookup ignores letter case, while the message names the switch as the switch spells
// itself.
TEST(Validators, MTUAboveUplink) {
  auto got =
      ValidateMTU(net({sw("SET1", 9000)}, {{.name = "SMB1", .switchName = "set1", .mtu = 9014}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Fatal);
  EXPECT_EQ(
      got[0].Error(),
      "SMB1 asks for an MTU of 9014 on switch SET1, whose uplinks carry 9000. An interface "
      "cannot send a frame its uplink will not carry: the host would report both as configured "
      "and the adapter would drop everything above 9000 silently.");

  // No MTU on the switch counts as 1500, so a request for 9000 is above the uplink even though
  // 9000 itself is in range.
  got = ValidateMTU(net({sw("SET1")}, {{.name = "SMB1", .switchName = "SET1", .mtu = 9000}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Fatal);
  EXPECT_EQ(got[0].VNIC, "SMB1");
  EXPECT_EQ(got[0].Why, "asks for an MTU of 9000 on switch SET1, whose uplinks carry 1500. " +
                            kDeclareOnSwitch);

  // Equal to the uplink is fine, and a vNIC on a switch that is not declared
  // is left to the agent.
  EXPECT_TRUE(
      ValidateMTU(net({sw("SET1", 9000)}, {{.name = "a", .switchName = "SET1", .mtu = 9000}}))
          .empty());
  EXPECT_TRUE(
      ValidateMTU(net({sw("SET1", 1500)}, {{.name = "a", .switchName = "SET2", .mtu = 9000}}))
          .empty());
}

// The limits are inclusive: 1500 and 9216 pass, 1499 and 9217 do not. Zero passes as undeclared,
// while -1 is a declared value and is refused, so the range check cannot skip whatever is not
// positive.
TEST(Validators, MTURangeTable) {
  struct Case {
    int64_t mtu;
    bool fatal;
  };
  const Case cases[] = {{1499, true}, {1500, false}, {9000, false}, {9216, false},
                        {9217, true}, {-1, true},    {0, false}};
  // Both calls share the limits but not the wording: "Ethernet adapter" for a switch, "Ethernet
  // interface" for a vNIC. The first call has no vNICs, so only the switch can be reported.
  for (const auto& c : cases) {
    // On a switch.
    auto got = ValidateMTU(net({sw("SET1", c.mtu)}, {}));
    ASSERT_EQ(got.size(), c.fatal ? 1u : 0u) << c.mtu;
    if (c.fatal) {
      EXPECT_TRUE(got[0].Fatal);
      EXPECT_EQ(got[0].Error(), "switch SET1 declares an MTU of " + std::to_string(c.mtu) +
                                    ", which is outside the range any Ethernet adapter will "
                                    "accept (1500 to 9216). Jumbo frames are normally 9000.");
    }
    // On a vNIC whose switch is not declared, so only the range applies.
    got = ValidateMTU(net({}, {{.name = "v", .switchName = "x", .mtu = c.mtu}}));
    ASSERT_EQ(got.size(), c.fatal ? 1u : 0u) << c.mtu;
    if (c.fatal) {
      EXPECT_TRUE(got[0].Fatal);
      EXPECT_EQ(got[0].Error(), "v declares an MTU of " + std::to_string(c.mtu) +
                                    ", which is outside the range any Ethernet interface will "
                                    "accept (1500 to 9216). Jumbo frames are normally 9000.");
    }
  }
}

// The uplinks carry 9000 while the vNIC declares nothing and so stays at 1500. That loses jumbo
// frames but can be applied as declared, so the fatal filter returns an empty list.
TEST(Validators, MTUStorageVNICWithoutMTUIsAdviceOnly) {
  const auto got = ValidateMTU(
      net({sw("SET1", 9000)},
          {{.name = "SMB1", .switchName = "SET1", .storage = true, .address = "10.0.1.5/24"}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Fatal);
  EXPECT_EQ(
      got[0].Error(),
      "SMB1 is a storage vNIC on SET1, whose uplinks are set to 9000, but declares no MTU of its "
      "own — so its IP interface stays at the Ethernet default of 1500 and the jumbo frames the "
      "uplinks can carry are never sent. Declare 9000 on the vNIC too.");
  EXPECT_TRUE(FatalStorageNetworkProblems(got).empty());

  // No advice on a 1500 switch, for a non-storage vNIC, or once the vNIC
  // declares its own MTU.
  EXPECT_TRUE(
      ValidateMTU(net({sw("SET1", 1500)}, {{.name = "a", .switchName = "SET1", .storage = true}}))
          .empty());
  EXPECT_TRUE(ValidateMTU(net({sw("SET1", 9000)}, {{.name = "a", .switchName = "SET1"}})).empty());
  EXPECT_TRUE(ValidateMTU(net({sw("SET1", 9000)},
                              {{.name = "a", .switchName = "SET1", .mtu = 1500, .storage = true}}))
                  .empty());
}

// Switch A's 100 is below 1500 and comes first, with no vNIC name. Then v2, v3 and v4 follow in
// the order declared, and v1 closes the list because advice comes last, although v1 was declared
// first. v2 breaks two rules, as 9999 is over 9216 and over A's 100, yet it yields one finding.
TEST(Validators, MTUGroupsInOrderAndLaterSwitchWins) {
  const auto n =
      net({sw("A", 100), sw("B", 9000)}, {{.name = "v1", .switchName = "b", .storage = true},
                                          {.name = "v2", .switchName = "a", .mtu = 9999},
                                          {.name = "v3", .switchName = "B", .mtu = 9014},
                                          {.name = "v4", .switchName = "A", .mtu = 1500}});
  const auto got = ValidateMTU(n);
  std::vector<std::string> vnics;
  std::vector<bool> fatal;
  for (const auto& p : got) {
    vnics.push_back(p.VNIC);
    fatal.push_back(p.Fatal);
  }
  // v4 asks 1500 of a switch declaring 100: above its uplink too.
  EXPECT_EQ(vnics, (std::vector<std::string>{"", "v2", "v3", "v4", "v1"}));
  EXPECT_EQ(fatal, (std::vector<bool>{true, true, true, true, false}));

  // Two switches with one lower-cased name: the later is found, and named as
  // it declares itself.
  const auto dup = ValidateMTU(
      net({sw("Net", 9000), sw("NET")}, {{.name = "v", .switchName = "net", .mtu = 9000}}));
  // The count alone shows which switch was used: the first, Net, declares 9000, which equals the
  // request and would give nothing, while the later NET declares none and counts as 1500.
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].Why,
            "asks for an MTU of 9000 on switch NET, whose uplinks carry 1500. " + kDeclareOnSwitch);
}

// Advice sits between and after the fatal entries, so the filter has to skip entries and go on.
// The entry with an empty VNIC is kept, since Fatal alone decides.
TEST(Validators, FatalProblemsKeepOrder) {
  const std::vector<StorageNetworkProblem> in = {
      {"a", "1", true}, {"b", "2", false}, {"", "3", true}, {"d", "4", false}};
  EXPECT_EQ(FatalStorageNetworkProblems(in),
            (std::vector<StorageNetworkProblem>{{"a", "1", true}, {"", "3", true}}));
  EXPECT_EQ(StorageNetworkProblem({"", "why", false}).Error(), "why");
  EXPECT_EQ(StorageNetworkProblem({"v", "why", true}).Error(), "v why");
}

const std::string kNoAddress =
    "is a storage vNIC with no address. Storage paths are chosen by subnet, so a vNIC on DHCP "
    "cannot be matched to an array portal or relied on to keep the same path across a reboot.";

std::string sameSubnet(std::string_view names, std::string_view network) {
  return std::string(names) + " are both on " + std::string(network) +
         ". Storage multipathing selects an interface per subnet, so a second vNIC on the same "
         "one adds an address and no path. Give each storage vNIC its own subnet.";
}

// adapter is expected in lower case, whatever the pins say: NIC2 and nic2 form one group, reported
// as nic2.
std::string sameAdapter(std::string_view names, std::string_view adapter) {
  return std::string(names) + " are both pinned to the same physical adapter (" +
         std::string(adapter) +
         "), so they are one path wearing two addresses. A single cable, port or NIC failure "
         "takes all of it. Pin them to different adapters.";
}

const std::string kOnlyOne =
    "is the only storage vNIC on this host, so there is no redundant path to the storage — a "
    "single link failure takes it away entirely, which is the thing multipathing exists to "
    "prevent. Declare a second on its own subnet and its own uplink.";

// Findings come in steps: those of single vNICs, pinning ahead of address, then shared adapters,
// then shared subnets. The lists are compared whole, so a missing, extra or moved finding fails
// the row.
TEST(Validators, StorageNetworkTable) {
  using Members = std::vector<std::string>;
  // The messages list these members as "nic1, NIC2", which shows a sort that ignores letter case
  // but keeps the spelling; plain byte order would put NIC2 first.
  const auto set1 = sw("SET1", 0, Members{"NIC2", "nic1"});
  struct Case {
    const char* what;
    bool requireRedundant;
    HostNetworkingSpec n;
    // Entries are given as VNIC, Why, Fatal. A pin outside the team and a missing address are
    // fatal; a missing pin, sharing and a single path are advice.
    std::vector<StorageNetworkProblem> want;
  };
  const Case cases[] = {
      {"no storage vNIC, even when redundancy is asked",
       true,
       net({set1}, {{.name = "m", .switchName = "SET1"},
                    {.name = "s", .switchName = "SET1", .pinned = "x"}}),
       {}},
      {"pinned to a member in another letter case",
       false,
       net({sw("SET1", 0, Members{"NIC1", "NIC2"})}, {{.name = "s1",
                                                       .switchName = "SET1",
                                                       .storage = true,
                                                       .pinned = "nic2",
                                                       .address = "10.0.1.5/24"}}),
       {}},
      {"address without a prefix passes silently",
       false,
       net({set1}, {{.name = "s1",
                     .switchName = "SET1",
                     .storage = true,
                     .pinned = "NIC1",
                     .address = "10.0.1.5"},
                    {.name = "s2",
                     .switchName = "SET1",
                     .storage = true,
                     .pinned = "NIC2",
                     .address = "10.0.1.5"}}),
       {}},
      {"addresses that do not parse as CIDR pass silently",
       false,
       net({}, {{.name = "s1", .storage = true, .address = "10.0.1.5/33"},
                {.name = "s2", .storage = true, .address = "10.0.1.6/33"},
                {.name = "s3", .storage = true, .address = "010.0.1.5/24"},
                {.name = "s4", .storage = true, .address = "010.0.1.6/24"},
                {.name = "s5", .storage = true, .address = "fe80::1%eth0/64"},
                {.name = "s6", .storage = true, .address = "fe80::2%eth0/64"},
                {.name = "s7", .storage = true, .address = "host/24"},
                {.name = "s8", .storage = true, .address = "host/24"}}),
       {}},
      {"pinned to an adapter the switch does not team",
       false,
       net({set1}, {{.name = "s1",
                     .switchName = "set1",
                     .storage = true,
                     .pinned = "nic3",
                     .address = "10.0.1.5/24"}}),
       {{"s1",
         "is pinned to nic3, which is not a member of the switch set1 (its members are nic1, "
         "NIC2). The mapping cannot be applied, so the vNIC is placed wherever SET likes.",
         true}}},
      {"unpinned on a teamed switch",
       false,
       net({set1},
           {{.name = "s1", .switchName = "Set1", .storage = true, .address = "10.0.1.5/24"}}),
       {{"s1",
         "is a storage vNIC on the teamed switch Set1 but is not pinned to a physical adapter. "
         "SET will place it on whichever uplink it chooses, so it can share one with another "
         "storage vNIC — and then the second path exists only on paper. Pin it to one of: nic1, "
         "NIC2",
         false}}},
      {"unpinned on a one-adapter switch or an unknown one",
       false,
       net({sw("SET1", 0, Members{"NIC1"})},
           {{.name = "s1", .switchName = "SET1", .storage = true, .address = "10.0.1.5/24"},
            {.name = "s2", .switchName = "other", .storage = true, .address = "10.0.2.5/24"}}),
       {}},
      {"DHCP and empty addresses",
       false,
       net({}, {{.name = "s1", .storage = true}, {.name = "s2", .storage = true, .address = ""}}),
       {{"s1", kNoAddress, true}, {"s2", kNoAddress, true}}},
      {"pinning and address findings of one vNIC in step order",
       false,
       net({set1}, {{.name = "s1", .switchName = "SET1", .storage = true, .pinned = "nic9"}}),
       {{"s1",
         "is pinned to nic9, which is not a member of the switch SET1 (its members are nic1, "
         "NIC2). The mapping cannot be applied, so the vNIC is placed wherever SET likes.",
         true},
        {"s1", kNoAddress, true}}},
      {"two vNICs on one subnet",
       false,
       net({}, {{.name = "storage-B", .storage = true, .address = "10.0.1.5/24"},
                {.name = "Storage-a", .storage = true, .address = " 10.0.1.9/24 "}}),
       {{"", sameSubnet("Storage-a and storage-B", "10.0.1.0/24"), false}}},
      {"three vNICs on one subnet, and IPv6 networks",
       false,
       net({}, {{.name = "c", .storage = true, .address = "10.0.1.5/16"},
                {.name = "b", .storage = true, .address = "10.0.2.5/16"},
                {.name = "a", .storage = true, .address = "10.0.3.5/16"},
                {.name = "v6a", .storage = true, .address = "FD00:1::5/64"},
                {.name = "v6b", .storage = true, .address = "fd00:1:0:0:ffff::9/64"}}),
       {{"", sameSubnet("a and b and c", "10.0.0.0/16"), false},
        {"", sameSubnet("v6a and v6b", "fd00:1::/64"), false}}},
      {"shared adapter, then networks, each in ascending order",
       false,
       net({set1}, {{.name = "s1",
                     .switchName = "SET1",
                     .storage = true,
                     .pinned = "NIC2",
                     .address = "10.0.2.1/24"},
                    {.name = "s2",
                     .switchName = "SET1",
                     .storage = true,
                     .pinned = "nic2",
                     .address = "10.0.1.1/24"},
                    {.name = "s3",
                     .switchName = "SET1",
                     .storage = true,
                     .pinned = "NIC1",
                     .address = "10.0.2.2/24"},
                    {.name = "s4",
                     .switchName = "SET1",
                     .storage = true,
                     .pinned = "nic1",
                     .address = "10.0.1.2/24"}}),
       {{"", sameAdapter("s3 and s4", "nic1"), false},
        {"", sameAdapter("s1 and s2", "nic2"), false},
        {"", sameSubnet("s2 and s4", "10.0.1.0/24"), false},
        {"", sameSubnet("s1 and s3", "10.0.2.0/24"), false}}},
      {"pins to a switch that is not declared still group",
       false,
       net({}, {{.name = "x",
                 .switchName = "none",
                 .storage = true,
                 .pinned = "P",
                 .address = "10.0.1.1/24"},
                {.name = "y",
                 .switchName = "none",
                 .storage = true,
                 .pinned = "p",
                 .address = "10.0.2.1/24"}}),
       {{"", sameAdapter("x and y", "p"), false}}},
      {"a single storage path with redundancy asked",
       true,
       net({}, {{.name = "m", .address = "10.0.0.5/24"},
                {.name = "s1", .storage = true, .address = "10.0.1.5/24"}}),
       {{"s1", kOnlyOne, false}}},
      {"a single storage path without redundancy asked",
       false,
       net({}, {{.name = "s1", .storage = true, .address = "10.0.1.5/24"}}),
       {}},
      {"two storage paths with redundancy asked",
       true,
       net({}, {{.name = "s1", .storage = true, .address = "10.0.1.5/24"},
                {.name = "s2", .storage = true, .address = "10.0.2.5/24"}}),
       {}},
  };
  for (const auto& c : cases) {
    // Equality covers VNIC, Why and Fatal, as operator== is defaulted, so the right sentence with
    // the wrong severity still fails.
    EXPECT_EQ(ValidateStorageNetwork(c.requireRedundant, c.n), c.want) << c.what;
  }
}

}  // namespace
}  // namespace wendrel::types
