// JSON forms and predicates of the host records (desired spec and reported
// status). The codec's own rules are tested in base; these tests pin the
// records' declarations: member order, left-out versus written members,
// null versus [], tri-states, spellings and widths.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/types/cluster.h"
#include "api/types/host_spec.h"
#include "api/types/host_status.h"
#include "api/types/vm.h"
#include "base/json.h"

namespace wendrel::types {
namespace {

// Decodes text into a value-initialised T and reports a failure with the text and the error. It
// uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns T. After a failure the test goes on with whatever was decoded. Decoding is not strict
// here, so an unknown member does not fail.
template <class T>
T MustDecode(std::string_view text) {
  T v{};
  auto st = json::Decode(text, v);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().message());
  return v;
}

// ---------------------------------------------------------------------------
// HostStatusJson

TEST(HostStatusJson, EmptyStatusWritesRecordsAndTimes) {
  // Fixes what a status with nothing set looks like: flags are written as false, times as year 1,
  // and the three nested records as {}. Lists and optional records do not appear. Adding a member
  // that is written when empty changes this text.
  EXPECT_EQ(json::Encode(HostStatus{}),
            R"({"phase":"","observedGeneration":0,"hyperVInstalled":false,"rebootRequired":false,)"
            R"("autonomous":false,"lastContact":"0001-01-01T00:00:00Z",)"
            R"("observedAt":"0001-01-01T00:00:00Z","inventory":{},"metrics":{},"resources":{}})");
}

// An unset machineReadable must stay distinct from false, so false is written and unset is left
// out. Each row is encoded, decoded and encoded again, which would reveal a state that collapses
// in either direction.
TEST(HostStatusJson, MachineReadableKeepsThreeStates) {
  struct Case {
    std::optional<bool> value;
    std::string text;
  } cases[] = {
      {std::nullopt, R"({"readable":true,"checkedAt":"0001-01-01T00:00:00Z"})"},
      {false, R"({"readable":true,"machineReadable":false,"checkedAt":"0001-01-01T00:00:00Z"})"},
      {true, R"({"readable":true,"machineReadable":true,"checkedAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    ISOLibraryStatus s;
    s.readable = true;
    s.machineReadable = c.value;
    EXPECT_EQ(json::Encode(s), c.text);
    auto back = MustDecode<ISOLibraryStatus>(c.text);
    EXPECT_EQ(back.machineReadable, c.value) << c.text;
    EXPECT_EQ(json::Encode(back), c.text);
  }
}

// An all-capitals name and an all-small one both reach their members. Values are not folded:
// "Ready" arrives as written.
TEST(HostStatusJson, MemberNamesMatchIgnoringCase) {
  auto s = MustDecode<HostStatus>(R"({"PHASE":"Ready","observedgeneration":3})");
  EXPECT_EQ(s.phase, "Ready");
  EXPECT_EQ(s.observedGeneration, 3);
}

TEST(HostStatusJson, TimeKeepsOffsetAndTrimsZeros) {
  auto s = MustDecode<HostStatus>(R"({"lastContact":"2024-05-01T10:00:00.120000000+02:00"})");
  // 10:00 at +02:00 is 08:00 UTC, which is 1714550400. Comparing milliseconds checks the instant
  // alone; the offset is checked separately in the text below.
  EXPECT_EQ(s.lastContact.UnixMilli(), Time::FromUnix(1714550400, 120000000).UnixMilli());
  std::string out = json::Encode(s);
  EXPECT_NE(out.find(R"("lastContact":"2024-05-01T10:00:00.12+02:00")"), std::string::npos) << out;
  // A time missing from the input is still written, as year 1, so readers must treat that value as
  // "not set".
  EXPECT_NE(out.find(R"("observedAt":"0001-01-01T00:00:00Z")"), std::string::npos) << out;
}

TEST(HostStatusJson, ScreenPngIsStandardBase64) {
  // The console thumbnail lives in the VM status, which rides in every
  // status report beside the host's. The bytes are chosen so the text holds
  // a "/" and padding: the standard alphabet, not the URL one.
  VMStatus s;
  // Five bytes encode as one full group and one short one. 89 50 4E gives "iVBO"; 47 FF gives
  // "R/8" plus one "=" of padding. The URL alphabet would have "_" in place of "/".
  s.screenPng = Bytes(std::string("\x89PNG\xff", 5));
  std::string out = json::Encode(s);
  EXPECT_NE(out.find(R"("screenPng":"iVBOR/8=")"), std::string::npos) << out;
  auto back = MustDecode<VMStatus>(out);
  EXPECT_EQ(back.screenPng.str(), std::string("\x89PNG\xff", 5));
}

TEST(HostStatusJson, ListsAndOptionalRecordsAreLeftOutUntilSet) {
  HostStatus s;
  s.observedVMs.push_back(ObservedVM{.name = "web01"});
  // Emplacing sets the optional without filling it, so presence alone decides whether the record
  // is written.
  s.iscsi.emplace();
  // The disk's sizeBytes appears as 0 in the expected text although it was not set, while its
  // other unset members are left out.
  s.inventory.physicalDisks.push_back(PhysicalDisk{.deviceId = "0"});
  std::string out = json::Encode(s);
  // iscsi comes before lastContact and observedVMs after resources: table
  // order, not alphabetical. An empty ISCSIStatus is still an object.
  EXPECT_EQ(out,
            R"({"phase":"","observedGeneration":0,"hyperVInstalled":false,"rebootRequired":false,)"
            R"("autonomous":false,"iscsi":{},"lastContact":"0001-01-01T00:00:00Z",)"
            R"("observedAt":"0001-01-01T00:00:00Z",)"
            R"("inventory":{"physicalDisks":[{"deviceId":"0","sizeBytes":0}]},"metrics":{},)"
            R"("resources":{},"observedVMs":[{"name":"web01"}]})");
}

// A disk with key 0 must still carry its key, since leaving it out would give an empty object that
// no longer says which disk it describes. The three times are written too, even for a pass with
// none of them set.
TEST(HostStatusJson, PassDiskKeyIsWrittenWhenZero) {
  MigrationPassResult p;
  p.migration = "m1";
  p.disks.push_back(MigrationPassDisk{});
  EXPECT_EQ(json::Encode(p),
            R"({"migration":"m1","disks":[{"key":0}],"startedAt":"0001-01-01T00:00:00Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","retriedAt":"0001-01-01T00:00:00Z"})");
}

// Pins the exact letter case of names that are easy to mistype. Decoding ignores case, so a
// changed spelling would still survive a round trip here, and only a look at the written text
// shows it.
TEST(HostStatusJson, SpellingsOfObservedMembers) {
  HostStatus s;
  s.hyperVInstalled = true;
  s.inventory.cpuMaxMHz = 3200;
  s.inventory.physicalAdapters.push_back(
      PhysicalAdapter{.name = "NIC1", .registersDNS = true, .anyIPv4 = "10.0.0.5"});
  s.inventory.physicalDisks.push_back(PhysicalDisk{.deviceId = "0", .isOSDisk = true});
  s.resources.switchDetails.push_back(VirtualSwitchInfo{.name = "SET", .vlanId = 5});
  // This record writes vlanID while the switch record above writes vlanId. The two spellings
  // differ on purpose of the format and must not be unified in one place alone.
  s.resources.managementVNICs.push_back(ManagementVNICInfo{.name = "Mgmt", .vlanID = 6});
  s.iscsi = ISCSIStatus{.initiatorIQN = "iqn.x"};
  s.migrationPasses.push_back(MigrationPassResult{.migration = "m", .jobId = "j"});
  std::string out = json::Encode(s);
  // Each fragment includes the quotes and the value, so it matches a whole member and not part of
  // a longer name. Order is not checked here.
  for (const char* want :
       {R"("hyperVInstalled":true)", R"("cpuMaxMHz":3200)", R"("registersDNS":true)",
        R"("anyIPv4":"10.0.0.5")", R"("isOSDisk":true)", R"({"name":"SET","vlanId":5})",
        R"({"name":"Mgmt","vlanID":6})", R"("initiatorIQN":"iqn.x")", R"("jobId":"j")"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
  }
}

// Each number must fit the member's own width, also deep inside lists. 2147483647 is the largest
// int32 and one more is refused. 4294967296 is 2^32, which would become 0 if it were cut to 32
// bits. The sizes split into signed ones, which take -1, and unsigned ones, which refuse it.
TEST(HostStatusJson, WidthsRefuseOutOfRangeNumbers) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      // int32 members
      {R"({"importableVMs":[{"generation":2147483647}]})", true},
      {R"({"importableVMs":[{"generation":2147483648}]})", false},
      {R"({"importableVMs":[{"processorCount":-2147483649}]})", false},
      {R"({"importableVMs":[{"incompatibilities":[{"code":4294967296}]}]})", false},
      {R"({"migrationPasses":[{"disks":[{"key":2147483648}]}]})", false},
      // int64 sizes of an importable VM take a negative number
      {R"({"importableVMs":[{"sizeBytes":-1,"memoryStartupBytes":-1}]})", true},
      // uint64 sizes do not, nor fractions
      {R"({"inventory":{"physicalDisks":[{"sizeBytes":-1}]}})", false},
      {R"({"inventory":{"totalMemoryBytes":1.5}})", false},
      {R"({"inventory":{"totalMemoryBytes":18446744073709551615}})", true},
      {R"({"metrics":{"memoryInUseBytes":18446744073709551616}})", false},
      {R"({"observedGeneration":2.5})", false},
  };
  for (const auto& c : cases) {
    // A new status for each row keeps one row's values, or a half-finished decode, out of the
    // next.
    HostStatus s;
    EXPECT_EQ(json::Decode(c.text, s).has_value(), c.ok) << c.text;
  }
}

// Strict decoding reaches into nested records: the unknown name sits inside inventory, and the
// error quotes it so the sender can find it. Plain decoding skips the same member and succeeds.
TEST(HostStatusJson, StrictDecodeNamesUnknownMember) {
  HostStatus s;
  auto st = json::DecodeStrict(R"({"phase":"Ready","inventory":{"gpus":1}})", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("\"gpus\""), std::string::npos) << st.error().message();
  EXPECT_TRUE(json::Decode(R"({"phase":"Ready","inventory":{"gpus":1}})", s).has_value());
}

// ---------------------------------------------------------------------------
// RecordsJson: host spec

TEST(RecordsJson, HostSpecEmptyGolden) {
  // fqdn, enableHyperVRole and rebootPolicy are written even when empty, and networking and
  // storage as {}. The optional records are absent until they are set.
  EXPECT_EQ(json::Encode(HostSpec{}),
            R"({"fqdn":"","enableHyperVRole":false,"networking":{},"storage":{},"rebootPolicy":""})");
}

TEST(RecordsJson, HostSpecOptionalRecordsInTableOrder) {
  HostSpec s;
  s.fqdn = "h1.example";
  s.isoLibrary = ISOLibrarySpec{.path = R"(\\lib\iso)"};
  // Maintenance with enabled false is still written, because the record itself is present. Leaving
  // it out would make "maintenance switched off" look like "nothing said about maintenance".
  s.maintenance = MaintenanceSpec{.enabled = false};
  s.clusterMembership = ClusterMembershipSpec{.clusterName = "c1"};
  // An emplaced but empty NIC writes adapterName and an ipConfig with an empty address, so those
  // members do not depend on having content. It is set last yet written second, since position
  // follows the record's declaration.
  s.managementNIC.emplace();
  // Each backslash of the path is escaped in JSON, so the two leading ones appear as four in this
  // raw string and the single one as two.
  EXPECT_EQ(json::Encode(s),
            R"({"fqdn":"h1.example","managementNIC":{"adapterName":"","ipConfig":{"address":""}},)"
            R"("enableHyperVRole":false,"networking":{},"storage":{},)"
            R"("clusterMembership":{"clusterName":"c1"},"rebootPolicy":"",)"
            R"("maintenance":{"enabled":false},"isoLibrary":{"path":"\\\\lib\\iso"}})");
}

// A list that was not given and a list given as empty are different statements, so the member is
// optional and is written in both cases: null for the first and [] for the second. Checking the
// decoded optional, and not just its length, is what keeps the two apart.
TEST(RecordsJson, HostTeamMembersAndPortalsKeepNullApartFromEmpty) {
  struct Case {
    std::optional<std::vector<std::string>> members;
    std::string text;
  } cases[] = {
      {std::nullopt,
       R"({"name":"SET","teamMembers":null,"teamingMode":"","loadBalancing":"","allowManagementOS":false})"},
      {std::vector<std::string>{},
       R"({"name":"SET","teamMembers":[],"teamingMode":"","loadBalancing":"","allowManagementOS":false})"},
      {std::vector<std::string>{"NIC1", "NIC2"},
       R"({"name":"SET","teamMembers":["NIC1","NIC2"],"teamingMode":"","loadBalancing":"",)"
       R"("allowManagementOS":false})"},
  };
  for (const auto& c : cases) {
    VirtualSwitchSpec s{.name = "SET", .teamMembers = c.members};
    EXPECT_EQ(json::Encode(s), c.text);
    auto back = MustDecode<VirtualSwitchSpec>(c.text);
    EXPECT_EQ(back.teamMembers, c.members) << c.text;
  }
  // A member left out of the input is never set, like null.
  EXPECT_FALSE(MustDecode<VirtualSwitchSpec>(R"({"name":"SET"})").teamMembers.has_value());

  // Portals follow the same rule. Here [] is decoded first and then written again, so a decoder
  // that turned an empty list into an unset one would show up as null.
  EXPECT_EQ(json::Encode(ISCSIStorageSpec{}), R"({"portals":null})");
  auto iscsi = MustDecode<ISCSIStorageSpec>(R"({"portals":[]})");
  ASSERT_TRUE(iscsi.portals.has_value());
  EXPECT_EQ(json::Encode(iscsi), R"({"portals":[]})");
}

// With no members set the whole record is {}, so an unset lun leaves no trace while 0 does.
// Reading {} must give an unset lun, not 0.
TEST(RecordsJson, HostCsvLunZeroSetVersusUnset) {
  struct Case {
    std::optional<int64_t> lun;
    std::string text;
  } cases[] = {
      {std::nullopt, R"({})"},
      {0, R"({"lun":0})"},
      {7, R"({"lun":7})"},
  };
  for (const auto& c : cases) {
    CSVSourceSpec s;
    s.lun = c.lun;
    EXPECT_EQ(json::Encode(s), c.text);
    EXPECT_EQ(MustDecode<CSVSourceSpec>(c.text).lun, c.lun) << c.text;
  }
}

// One row drives both records, since rdma and enableMPIO follow the same rule: unset is left out
// and false is written. MPIORequired depends on this, because it treats an unset enableMPIO
// differently from false.
TEST(RecordsJson, HostOptionalFlagsKeepThreeStates) {
  struct Case {
    std::optional<bool> value;
    std::string vnic;
    std::string iscsi;
  } cases[] = {
      {std::nullopt, R"({"name":"S1","switchName":"SET"})", R"({"portals":null})"},
      {false, R"({"name":"S1","switchName":"SET","rdma":false})",
       R"({"portals":null,"enableMPIO":false})"},
      {true, R"({"name":"S1","switchName":"SET","rdma":true})",
       R"({"portals":null,"enableMPIO":true})"},
  };
  for (const auto& c : cases) {
    ManagementVNICSpec v{.name = "S1", .switchName = "SET", .rdma = c.value};
    EXPECT_EQ(json::Encode(v), c.vnic);
    EXPECT_EQ(MustDecode<ManagementVNICSpec>(c.vnic).rdma, c.value) << c.vnic;

    // Portals are left unset here, which is why null stands in each expected text beside the flag.
    ISCSIStorageSpec s{.enableMPIO = c.value};
    EXPECT_EQ(json::Encode(s), c.iscsi);
    EXPECT_EQ(MustDecode<ISCSIStorageSpec>(c.iscsi).enableMPIO, c.value) << c.iscsi;
  }
}

// Every member in the expected text has a value that is not empty, so none can be left out and the
// complete order is visible. The address keeps its prefix length and the text survives a decode
// and encode unchanged.
TEST(RecordsJson, HostVNICWritesEveryMemberInOrder) {
  ManagementVNICSpec v{.name = "Storage1",
                       .switchName = "SET",
                       .vlanID = 20,
                       .ipConfig = IPConfig{.address = "10.0.1.5/24", .gateway = "10.0.1.1",
                                            .dnsServers = {"10.0.0.2"}},
                       .minBandwidthWeight = 30,
                       .purpose = "Storage",
                       .teamMemberAdapter = "NIC1",
                       .mtuBytes = 9014,
                       .rdma = true};
  std::string want =
      R"({"name":"Storage1","switchName":"SET","vlanID":20,)"
      R"("ipConfig":{"address":"10.0.1.5/24","gateway":"10.0.1.1","dnsServers":["10.0.0.2"]},)"
      R"("minBandwidthWeight":30,"purpose":"Storage","teamMemberAdapter":"NIC1","mtuBytes":9014,)"
      R"("rdma":true})";
  EXPECT_EQ(json::Encode(v), want);
  EXPECT_EQ(json::Encode(MustDecode<ManagementVNICSpec>(want)), want);
}

// The rows hold text that is already encoded, so records of different types can share one table.
// They pin vlanID and insecureTls as the written spellings; zero or empty members such as mtuBytes
// do not appear.
TEST(RecordsJson, HostSpecSpellings) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {json::Encode(ManagementVNICSpec{.vlanID = 12}), R"({"name":"","switchName":"","vlanID":12})"},
      {json::Encode(BMCSpec{.address = "https://bmc1", .insecureTls = true}),
       R"({"address":"https://bmc1","credentialSecret":"","insecureTls":true})"},
      // insecureTls is left out when false.
      {json::Encode(BMCSpec{.address = "https://bmc1"}),
       R"({"address":"https://bmc1","credentialSecret":""})"},
      {json::Encode(HostStorageSpec{.contributeToS2D = true, .defaultVHDPath = "C:\\VHD"}),
       R"({"contributeToS2D":true,"defaultVHDPath":"C:\\VHD"})"},
  };
  // The rows carry no label, so a failure is told apart by the two texts that it prints.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Both spellings read, since names also match ignoring case.
  EXPECT_EQ(MustDecode<ManagementVNICSpec>(R"({"vlanId":4})").vlanID, 4);
  // Input with TLS in capitals still sets insecureTls. Reading is therefore more lenient than
  // writing, and the written form must be checked separately, as above.
  EXPECT_TRUE(MustDecode<BMCSpec>(R"({"insecureTLS":true})").insecureTls);
}

// The unknown name sits in a record inside a list inside networking, so strictness has to pass
// through both levels. A fraction in an integer member is a different kind of error and is refused
// by plain decoding as well.
TEST(RecordsJson, HostSpecStrictBodyRefusesUnknownMembers) {
  HostSpec s;
  auto st = json::DecodeStrict(R"({"fqdn":"h1","networking":{"switches":[{"name":"SET","mtu":9000}]}})", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("\"mtu\""), std::string::npos) << st.error().message();
  EXPECT_FALSE(json::Decode(R"({"networking":{"managementVNICs":[{"vlanID":1.5}]}})", s).has_value());
}

// ---------------------------------------------------------------------------
// RecordPredicates

TEST(RecordPredicates, HostMPIORequired) {
  using Portals = std::optional<std::vector<std::string>>;
  // The decision has two parts: whether MPIO is required, and whether that goes against an
  // explicit false. Two portals mean more than one path, so {"a", "b"} requires MPIO even when the
  // flag says false, and overridden then tells the caller that the setting was not followed. With
  // the flag unset the same portals give required without overridden.
  struct Case {
    std::optional<bool> enable;
    Portals portals;
    MPIODecision want;
  } cases[] = {
      // unset decides by the number of portals
      {std::nullopt, std::nullopt, {false, false}},
      {std::nullopt, Portals{{"a"}}, {false, false}},
      {std::nullopt, Portals{{"a", "b"}}, {true, false}},
      // true is always required
      {true, std::nullopt, {true, false}},
      {true, Portals{{"a"}}, {true, false}},
      // false stands with at most one portal
      {false, Portals{std::vector<std::string>{}}, {false, false}},
      {false, Portals{{"a"}}, {false, false}},
      // false with two or more portals is overridden
      {false, Portals{{"a", "b"}}, {true, true}},
      {false, Portals{{"a", "b", "c"}}, {true, true}},
  };
  for (const auto& c : cases) {
    ISCSIStorageSpec s{.portals = c.portals, .enableMPIO = c.enable};
    auto got = MPIORequired(s);
    // The message prints the record and both parts of the answer, which identifies the row, since
    // the table has no names.
    EXPECT_EQ(got, c.want) << json::Encode(s) << " -> required=" << got.required
                           << " overridden=" << got.overridden;
  }
}

// Purpose is compared exactly, so "storage" and "STORAGE" are not storage vNICs. The result keeps
// the order of the spec: s1 and s3 remain from the six. IsStorage applies the same exact rule to a
// bare text.
TEST(RecordPredicates, HostStorageVNICsMatchPurposeExactly) {
  HostNetworkingSpec n;
  // Only the first entry names std::pair; the braces after it take their type from that one.
  for (auto [name, purpose] : {std::pair{"s1", "Storage"}, {"s2", "storage"}, {"m", ""},
                               {"s3", "Storage"}, {"s4", "STORAGE"}, {"lm", "LiveMigration"}}) {
    n.managementVNICs.push_back(ManagementVNICSpec{.name = name, .purpose = purpose});
  }
  std::vector<std::string> names;
  for (const auto& v : StorageVNICs(n)) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s3"}));

  struct Case {
    std::string purpose;
    bool want;
  } purposes[] = {{"Storage", true}, {"storage", false}, {" Storage", false}, {"", false},
                  {"Cluster", false}};
  for (const auto& c : purposes) EXPECT_EQ(IsStorage(c.purpose), c.want) << c.purpose;
}

// The returned vNICs are independent of the spec, so changing one has no effect on the source.
// Code that wants to edit a storage vNIC must go to managementVNICs itself.
TEST(RecordPredicates, HostStorageVNICsAreCopies) {
  HostNetworkingSpec n;
  n.managementVNICs.push_back(ManagementVNICSpec{.name = "s1", .purpose = "Storage"});
  auto got = StorageVNICs(n);
  ASSERT_EQ(got.size(), 1u);
  got[0].name = "changed";
  EXPECT_EQ(n.managementVNICs[0].name, "s1");
}

TEST(RecordPredicates, HostStorageAddresses) {
  HostNetworkingSpec n;
  // The helper leaves the name empty, so just purpose and address decide the result.
  auto add = [&](std::string purpose, std::optional<IPConfig> ip) {
    n.managementVNICs.push_back(ManagementVNICSpec{.ipConfig = ip, .purpose = purpose});
  };
  add("Storage", IPConfig{.address = "10.0.1.5/24"});
  add("Storage", std::nullopt);                    // DHCP: skipped
  add("Storage", IPConfig{.address = ""});         // empty: skipped
  add("", IPConfig{.address = "10.0.0.5/24"});     // management: skipped
  add("storage", IPConfig{.address = "10.0.3.5/24"});  // other case: skipped
  add("Storage", IPConfig{.address = "10.0.2.5"});  // no prefix: as written
  add("Storage", IPConfig{.address = " 10.0.4.5/24 "});  // not trimmed
  // Addresses come back in spec order and untouched: a missing prefix is not added and blanks are
  // kept. A caller that needs a parsed address must deal with both.
  EXPECT_EQ(StorageAddresses(n),
            (std::vector<std::string>{"10.0.1.5/24", "10.0.2.5", " 10.0.4.5/24 "}));
  EXPECT_TRUE(StorageAddresses(HostNetworkingSpec{}).empty());
}

// Removes all switches whose name matches exactly and reports whether any went. Removing "SET"
// from SET, A, SET, B leaves A, B in their old order. With no match the list is unchanged and the
// answer is false.
TEST(RecordPredicates, HostRemoveHostSwitch) {
  struct Case {
    std::string name;
    bool removed;
    std::vector<std::string> left;
  } cases[] = {
      {"SET", true, {"A", "B"}},          // every switch of that name goes
      {"set", false, {"SET", "A", "SET", "B"}},  // letter case counts
      {"C", false, {"SET", "A", "SET", "B"}},
      {"", false, {"SET", "A", "SET", "B"}},
  };
  for (const auto& c : cases) {
    // The call edits the spec in place, so each row builds its own; otherwise the first row's
    // removal would carry over into the next.
    HostNetworkingSpec n;
    for (const char* s : {"SET", "A", "SET", "B"}) n.switches.push_back(VirtualSwitchSpec{.name = s});
    EXPECT_EQ(RemoveHostSwitch(n, c.name), c.removed) << c.name;
    std::vector<std::string> left;
    for (const auto& s : n.switches) left.push_back(s.name);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// Matching looks at the vNIC's switchName alone. "Other" is not in the switch list, yet v2 is
// still removed. An empty name is no wildcard: it matches v4, whose switchName is empty, and
// leaves the rest.
TEST(RecordPredicates, HostRemoveHostVNICsOnSwitch) {
  struct Case {
    std::string sw;
    bool removed;
    std::vector<std::string> left;
  } cases[] = {
      {"SET", true, {"v2", "v4"}},
      {"Set", false, {"v1", "v2", "v3", "v4"}},
      {"Other", true, {"v1", "v3", "v4"}},
      {"", true, {"v1", "v2", "v3"}},  // a vNIC with no switch named
  };
  for (const auto& c : cases) {
    HostNetworkingSpec n;
    n.switches.push_back(VirtualSwitchSpec{.name = "SET"});
    for (auto [name, sw] : {std::pair{"v1", "SET"}, {"v2", "Other"}, {"v3", "SET"}, {"v4", ""}}) {
      n.managementVNICs.push_back(ManagementVNICSpec{.name = name, .switchName = sw});
    }
    EXPECT_EQ(RemoveHostVNICsOnSwitch(n, c.sw), c.removed) << c.sw;
    std::vector<std::string> left;
    for (const auto& v : n.managementVNICs) left.push_back(v.name);
    EXPECT_EQ(left, c.left) << c.sw;
    // The function drops vNICs and leaves the switch in place, so removing a switch together with
    // its vNICs takes this call and RemoveHostSwitch.
    EXPECT_EQ(n.switches.size(), 1u) << "switches are not touched";
  }
}

// An empty scope and an explicit one are kept apart. Just the exact "DiscoveryAndTarget"
// authenticates discovery from the start, and just the empty scope allows a later retry with CHAP.
// "TargetOnly" refuses both, and so does an unknown spelling or a single blank, so a mistyped
// scope does not send credentials to discovery.
TEST(RecordPredicates, HostCHAPScope) {
  struct Case {
    std::string scope;
    bool authenticatesDiscovery;
    bool mayRetry;
  } cases[] = {
      {"", false, true},
      {"TargetOnly", false, false},
      {"DiscoveryAndTarget", true, false},
      {"discoveryandtarget", false, false},
      {" ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthenticatesDiscovery(c.scope), c.authenticatesDiscovery) << '"' << c.scope << '"';
    EXPECT_EQ(MayRetryDiscoveryWithCHAP(c.scope), c.mayRetry) << '"' << c.scope << '"';
  }
}

// Outer blanks and all hyphens are dropped and case is ignored before the text is compared with
// "retired". "re--ti-red" becomes "retired" and matches, while "Auto-Select" becomes "autoselect"
// and does not. The whole text has to match, so "retiredX" and "Retire" fail, and a lone "-" is
// left with nothing to compare.
TEST(RecordPredicates, HostDiskRetired) {
  struct Case {
    std::string usage;
    bool want;
  } cases[] = {
      {"Retired", true},
      {"retired", true},
      {"RETIRED", true},
      {"Re-Tired", true},
      {"-retired-", true},
      {"  Retired\t", true},
      {"\u00a0Retired\u00a0", true},  // Unicode blanks are trimmed too
      {"re--ti-red", true},
      {"", false},
      {"-", false},
      {"retiredX", false},
      {"Auto-Select", false},
      {"re tired", false},  // inner blanks are not removed
      {"Retire", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiskRetired(PhysicalDisk{.usage = c.usage}), c.want) << '"' << c.usage << '"';
  }
}

}  // namespace
}  // namespace wendrel::types
