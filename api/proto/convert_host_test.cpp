// The host family of the record conversions: the desired host going out,
// inventories and statuses coming in.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/proto/convert.h"
#include "api/proto/convert_test_support.h"
#include "base/json.h"
#include "base/time.h"
#include "wendrel.pb.h"

namespace {

namespace v1 = wendrel::v1;
namespace types = wendrel::types;
namespace json = wendrel::json;
using wendrel::Time;
using wendrel::proto::HostToProto;
using wendrel::proto::InventoryFromProto;
using wendrel::proto::InventoryToProto;
using wendrel::proto::StatusFromProto;
using wendrel::proto::StatusToProto;
using wendrel::proto::testsupport::Checker;
using wendrel::proto::testsupport::Diff;
using wendrel::proto::testsupport::Filled;

// Puts each problem on a line of its own for a failure message. An empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Inward times come back in UTC and the conversions never read observedAt:
// a filled status that starts that way must come back equal.
types::HostStatus filledStatus() {
  // The filler sets each string to its own path, so phase starts out as the text "phase". That is
  // no known phase: it would go out as 0 and come back empty.
  auto s = Filled<types::HostStatus>();
  // One of the five texts that have a number in both directions, so it survives the round trip.
  s.phase = "Error";
  s.observedAt = Time{};
  return s;
}

// Rules for comparing a whole Host with its message. The skip paths start at the Host, hence the
// "meta.", "spec." and "status." prefixes; a check that starts at the status needs its own,
// shorter paths.
Checker hostChecker() {
  Checker c;
  // A skipped member is neither compared nor required to have a field. If its field does exist,
  // the checker still marks it as seen, so it is not reported as having no member.
  c.skip = {"meta.annotations", "spec.windowsLicence.targetEditions", "status.observedAt",
            "status.observedVMs", "status.migrationPasses"};
  // Looked up by bare member name, at any depth. Without the entry, observedVMs would pair with
  // "observed_vms", and observed_vms_json would then be reported as a field that has no member.
  c.renamed = {{"observedVMs", "observed_vms_json"}, {"migrationPasses", "migration_passes_json"}};
  return c;
}

// ---------------------------------------------------------------------------
// Every member at once.

TEST(ConvertHost, DesiredHostCarriesEveryMemberToItsField) {
  // The filled enumeration members hold path texts such as "spec.rebootPolicy", which match no
  // known value. The checker passes over text members paired with enum fields, so their mapping is
  // tested by the tables further down.
  auto host = Filled<types::Host>();
  Checker c = hostChecker();
  // Runs in both directions: each member must find its field, and each field must have been
  // claimed by a member. Problems are collected rather than raised, so one run shows them all.
  c.Record(host, HostToProto(host));
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);
}

TEST(ConvertHost, InventoryCopiesEveryMemberBothWays) {
  auto inv = Filled<types::HostInventory>();
  v1::HostInventory m = InventoryToProto(inv);
  Checker c;
  // No skips or renames here: each inventory member must travel under the name derived from its
  // own.
  c.Record(inv, m);
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);
  // Compares the JSON forms, so an empty result means both records encode alike. Otherwise the
  // text shows where they part.
  EXPECT_EQ(Diff(inv, InventoryFromProto(m)), "");
}

TEST(ConvertHost, StatusRoundTripKeepsEveryReportedMember) {
  types::HostStatus s = filledStatus();
  v1::HostStatus m = StatusToProto(s);

  Checker c;
  // The record starts at the status itself, so these paths carry no "status." prefix.
  c.skip = {"observedAt", "observedVMs", "migrationPasses"};
  c.renamed = {{"observedVMs", "observed_vms_json"}, {"migrationPasses", "migration_passes_json"}};
  c.Record(s, m);
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);
  // The checker skipped both JSON lists, so their sizes are checked here: the filler gives each
  // list two elements. Their contents are covered by the comparison after the round trip.
  ASSERT_EQ(m.observed_vms_json_size(), 2);
  ASSERT_EQ(m.migration_passes_json_size(), 2);

  EXPECT_EQ(Diff(s, StatusFromProto(m)), "");
}

TEST(ConvertHost, ObservedAtNeverCrossesAndComesInZero) {
  types::HostStatus s = filledStatus();
  // Must be a non-zero time, or a zero result would not show that the value was dropped.
  s.observedAt = Time::FromUnix(1'800'000'000, 0, 0);
  types::HostStatus back = StatusFromProto(StatusToProto(s));
  EXPECT_TRUE(back.observedAt.IsZero());
  EXPECT_TRUE(StatusFromProto(v1::HostStatus{}).observedAt.IsZero());
}

// ---------------------------------------------------------------------------
// Enumerations.

TEST(ConvertHost, EnumerationsGoOutByExactText) {
  // One text is tried against three enumerations at once. The numbers are what each field should
  // hold, with 0 where the text is not one of its values.
  struct Case {
    std::string text;
    int reboot, teaming, balancing;
  };
  // Matching is exact: "ifneeded" differs only in case and "dynamic " also ends in a space, and
  // both give 0. A row such as "Dynamic" also shows that a load balancing text means nothing to
  // the other two fields.
  const Case cases[] = {
      {"Never", 1, 0, 0},      {"IfNeeded", 2, 0, 0},          {"ifneeded", 0, 0, 0},
      {"", 0, 0, 0},           {"SwitchIndependent", 0, 1, 0}, {"switchindependent", 0, 0, 0},
      {"HyperVPort", 0, 0, 1}, {"Dynamic", 0, 0, 2},           {"dynamic ", 0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("text \"" + tc.text + "\"");
    types::Host h;
    h.spec.rebootPolicy = tc.text;
    h.spec.networking.switches.push_back(
        types::VirtualSwitchSpec{.name = "s", .teamingMode = tc.text, .loadBalancing = tc.text});
    v1::Host m = HostToProto(h);
    EXPECT_EQ(m.spec().reboot_policy(), tc.reboot);
    // Stops the test before switches(0) is read from an empty list.
    ASSERT_EQ(m.spec().networking().switches_size(), 1);
    EXPECT_EQ(m.spec().networking().switches(0).teaming_mode(), tc.teaming);
    EXPECT_EQ(m.spec().networking().switches(0).load_balancing(), tc.balancing);
  }
}

TEST(ConvertHost, PhaseBothWays) {
  // Unknown text goes out as 0, and 0 comes in as empty text, so "Offline" would not survive a
  // round trip.
  const std::pair<std::string, int> out[] = {
      {"Pending", 1}, {"Progressing", 2}, {"Ready", 3}, {"Degraded", 4},
      {"Error", 5},   {"degraded", 0},    {"", 0},      {"Offline", 0},
  };
  for (const auto& [text, number] : out) {
    types::HostStatus s;
    s.phase = text;
    EXPECT_EQ(StatusToProto(s).phase(), number) << text;
  }
  const std::pair<int, std::string> in[] = {
      {1, "Pending"}, {2, "Progressing"},
      {3, "Ready"},   {4, "Degraded"},
      {5, "Error"},   {0, ""},
      {6, ""},        {9, ""},
      {-1, ""},
  };
  for (const auto& [number, text] : in) {
    v1::HostStatus m;
    // The cast lets numbers without a phase text, here 6, 9 and -1, reach the conversion. They
    // come in as empty text, just like 0, and not as an error.
    m.set_phase(static_cast<v1::Phase>(number));
    EXPECT_EQ(StatusFromProto(m).phase, text) << number;
  }
}

// ---------------------------------------------------------------------------
// Metadata and times.

TEST(ConvertHost, LabelsTravelAnnotationsDoNot) {
  types::Host h;
  h.meta.name = "hv1";
  using Map = std::map<std::string, std::string>;
  h.meta.labels = Map{{"site", "north"}, {"role", "edge"}};
  // The text is distinctive so that it can be searched for in the serialized bytes.
  h.meta.annotations = Map{{"notes", "annotation-text-never-sent"}};
  v1::Host m = HostToProto(h);
  EXPECT_EQ(m.meta().labels().size(), 2u);
  EXPECT_EQ(m.meta().labels().at("site"), "north");
  EXPECT_EQ(m.meta().labels().at("role"), "edge");
  // Strings are stored as they are on the wire, so this search covers every field of the message
  // and not just the metadata.
  EXPECT_EQ(m.SerializeAsString().find("annotation-text-never-sent"), std::string::npos);
}

TEST(ConvertHost, TimesGoOutAsInstantsAndZeroAsAbsent) {
  struct Case {
    const char* name;
    Time t;
    int64_t seconds;
    int32_t nanos;
  };
  // Nanoseconds count forward from the second, even before 1970: -1.5 s becomes -2 seconds plus
  // 500,000,000 nanos. The epoch is a real time and not the zero time, so it must be present with
  // both numbers at 0.
  const Case cases[] = {
      {"plain", Time::FromUnix(1'700'000'000, 123, 0), 1'700'000'000, 123},
      // The instant counts, not the wall clock of its offset.
      {"offset", Time::FromUnix(100, 5, 19800), 100, 5},
      {"before 1970", Time::FromUnixNano(-1'500'000'000), -2, 500'000'000},
      {"epoch", Time::FromUnix(0), 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    types::Host h;
    h.meta.updatedAt = tc.t;
    v1::Host m = HostToProto(h);
    // createdAt was left at the zero time, which goes out as no Timestamp at all, unlike the epoch
    // case for updatedAt.
    EXPECT_FALSE(m.meta().has_created_at());
    ASSERT_TRUE(m.meta().has_updated_at());
    EXPECT_EQ(m.meta().updated_at().seconds(), tc.seconds);
    EXPECT_EQ(m.meta().updated_at().nanos(), tc.nanos);
  }
}

TEST(ConvertHost, TimesComeInAsUTCInstants) {
  v1::HostStatus m;
  m.mutable_last_contact()->set_seconds(1);
  m.mutable_last_contact()->set_nanos(5);
  // One second before the epoch plus 5 ns lands in the last second of 1969, at 23:59:59.000000005.
  m.mutable_iso_library()->mutable_checked_at()->set_seconds(-1);
  m.mutable_iso_library()->mutable_checked_at()->set_nanos(5);
  // This condition gets no transition time, so the absent Timestamp must come in as the zero time.
  auto* c = m.add_conditions();
  c->set_type("Ready");
  types::HostStatus s = StatusFromProto(m);

  EXPECT_EQ(s.lastContact.Format(), "1970-01-01T00:00:01.000000005Z");
  EXPECT_EQ(s.lastContact.OffsetSeconds(), 0);
  ASSERT_TRUE(s.isoLibrary.has_value());
  EXPECT_EQ(s.isoLibrary->checkedAt.Format(), "1969-12-31T23:59:59.000000005Z");
  ASSERT_EQ(s.conditions.size(), 1u);
  EXPECT_TRUE(s.conditions[0].lastTransitionTime.IsZero());
  EXPECT_TRUE(StatusFromProto(v1::HostStatus{}).lastContact.IsZero());
}

// Beyond the years 1 to 9999 a time has no RFC 3339 text, so the stored
// status would never read back: such a Timestamp comes in as no time.
TEST(ConvertHost, TimesOutsideTheTimestampRangeComeInAsZero) {
  // The rows sit on both sides of each limit. In the carrying case the seconds alone are in range,
  // but adding 1,000,000,000 nanos reaches the first second of year 10000, so both parts have to
  // be judged together. INT64_MIN and INT64_MAX are the extreme inputs.
  const struct {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    const char* want;  // nullptr: the zero time
  } cases[] = {
      {"first instant", -62'135'596'800, 0, "0001-01-01T00:00:00Z"},
      {"last instant", 253'402'300'799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
      {"year 10000", 253'402'300'800, 0, nullptr},
      {"nanos carrying past the last second", 253'402'300'799, 1'000'000'000, nullptr},
      {"year 0", -62'135'596'801, 0, nullptr},
      {"far future", INT64_MAX, 0, nullptr},
      {"far past", INT64_MIN, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::HostStatus m;
    m.mutable_last_contact()->set_seconds(c.seconds);
    m.mutable_last_contact()->set_nanos(c.nanos);
    types::HostStatus s = StatusFromProto(m);
    if (c.want) {
      EXPECT_EQ(s.lastContact.Format(), c.want);
    } else {
      EXPECT_TRUE(s.lastContact.IsZero()) << s.lastContact.Format();
    }
    // Holds for every row: whatever came in, the status must encode to JSON that the strict
    // decoder accepts again.
    types::HostStatus back;
    EXPECT_TRUE(json::DecodeStrict(json::Encode(s), back));
  }
}

// ---------------------------------------------------------------------------
// Records inside records and presence.

TEST(ConvertHost, IPConfigPresenceOnVNICsAndNICConfigs) {
  types::Host h;
  // Here the IP configuration is optional: left unset, it must be absent from the message and not
  // sent empty.
  h.spec.networking.managementVNICs = {
      {.name = "dhcp"},
      {.name = "static", .ipConfig = types::IPConfig{.address = "10.0.0.5/24"}},
  };
  // A NIC configuration sends its IP configuration even when nothing in it is set, so the field is
  // present with a size of zero bytes.
  h.spec.networking.nicConfigs = {{.adapterName = "eth0"}};
  v1::Host m = HostToProto(h);
  const auto& n = m.spec().networking();
  ASSERT_EQ(n.management_vnics_size(), 2);
  EXPECT_FALSE(n.management_vnics(0).has_ip_config());
  ASSERT_TRUE(n.management_vnics(1).has_ip_config());
  EXPECT_EQ(n.management_vnics(1).ip_config().address(), "10.0.0.5/24");
  ASSERT_EQ(n.nic_configs_size(), 1);
  EXPECT_TRUE(n.nic_configs(0).has_ip_config());
  EXPECT_EQ(n.nic_configs(0).ip_config().ByteSizeLong(), 0u);

  // The management NIC only when set, and then with its configuration.
  EXPECT_FALSE(m.spec().has_management_nic());
  h.spec.managementNIC = types::PhysicalNICConfig{.adapterName = "eth1"};
  // The reference n points into the previous message, so it must not be used after this
  // assignment.
  m = HostToProto(h);
  ASSERT_TRUE(m.spec().has_management_nic());
  EXPECT_TRUE(m.spec().management_nic().has_ip_config());
}

TEST(ConvertHost, OptionalScalarsKeepPresence) {
  // All three states must stay distinct. An explicit false is the one most easily lost, since it
  // equals the default a reader sees for an unset field.
  const std::optional<bool> values[] = {std::nullopt, false, true};
  for (const auto& v : values) {
    SCOPED_TRACE(v ? (*v ? "true" : "false") : "unset");
    types::Host h;
    h.spec.networking.managementVNICs = {{.name = "n", .rdma = v}};
    h.spec.storage.iscsi = types::ISCSIStorageSpec{.enableMPIO = v};
    v1::Host m = HostToProto(h);
    const auto& vnic = m.spec().networking().management_vnics(0);
    EXPECT_EQ(vnic.has_rdma(), v.has_value());
    // The getter returns false for an unset field too, so the value is compared only when there is
    // one.
    if (v) {
      EXPECT_EQ(vnic.rdma(), *v);
    }
    ASSERT_TRUE(m.spec().storage().has_iscsi());
    EXPECT_EQ(m.spec().storage().iscsi().has_enable_mpio(), v.has_value());
    if (v) {
      EXPECT_EQ(m.spec().storage().iscsi().enable_mpio(), *v);
    }

    types::HostStatus s;
    s.isoLibrary = types::ISOLibraryStatus{.path = "\\\\lib\\iso", .machineReadable = v};
    v1::HostStatus sm = StatusToProto(s);
    EXPECT_EQ(sm.iso_library().has_machine_readable(), v.has_value());
    // Compares the optionals themselves, so unset matches only unset and never false.
    EXPECT_EQ(StatusFromProto(sm).isoLibrary->machineReadable, v);
  }
}

TEST(ConvertHost, DesiredHostSendsOnlyWhatIsSet) {
  types::Host h;
  h.meta.name = "hv1";
  v1::Host m = HostToProto(h);
  ASSERT_TRUE(m.has_meta());
  ASSERT_TRUE(m.has_spec());
  ASSERT_TRUE(m.has_status());
  // Networking and storage travel even when empty, while the optional parts checked below stay
  // absent.
  EXPECT_TRUE(m.spec().has_networking());
  EXPECT_TRUE(m.spec().has_storage());
  EXPECT_FALSE(m.spec().storage().has_iscsi());
  for (bool present :
       {m.spec().has_management_nic(), m.spec().has_bmc(), m.spec().has_domain_join(),
        m.spec().has_windows_licence(), m.spec().has_cluster_membership(),
        m.spec().has_live_migration(), m.spec().has_replica_server(), m.spec().has_maintenance(),
        m.spec().has_iso_library()})
    EXPECT_FALSE(present);
  // status{inventory{} metrics{} resources{}} and nothing else.
  EXPECT_EQ(m.status().SerializeAsString(), std::string("\x3a\x00\x4a\x00\x52\x00", 6));
}

TEST(ConvertHost, AbsentStatusPartsGiveEmptyRecords) {
  types::HostStatus s = StatusFromProto(v1::HostStatus{});
  // An absent message must give the same record as a default one. The optional parts below must
  // stay unset instead of becoming empty records.
  EXPECT_EQ(json::Encode(s.inventory), json::Encode(types::HostInventory{}));
  EXPECT_EQ(json::Encode(s.metrics), json::Encode(types::HostMetrics{}));
  EXPECT_EQ(json::Encode(s.resources), json::Encode(types::HostResources{}));
  EXPECT_FALSE(s.iscsi.has_value());
  EXPECT_FALSE(s.isoLibrary.has_value());
  EXPECT_FALSE(s.windowsLicence.has_value());
  EXPECT_FALSE(s.importScan.has_value());
  EXPECT_TRUE(s.observedAt.IsZero());
  EXPECT_EQ(json::Encode(s), json::Encode(types::HostStatus{}));

  // A registration without an inventory.
  v1::RegisterHostRequest req;
  // Reading an unset message field yields its default instance, so the conversion sees an empty
  // inventory and needs no presence check from the caller.
  EXPECT_EQ(json::Encode(InventoryFromProto(req.inventory())),
            json::Encode(types::HostInventory{}));
}

TEST(ConvertHost, ListsKeepOrderAndDuplicates) {
  types::Host h;
  // Unsorted and with one address twice, so that sorting or removing duplicates would show.
  h.spec.networking.dnsServers = {"10.0.0.2", "10.0.0.1", "10.0.0.2"};
  v1::Host m = HostToProto(h);
  ASSERT_EQ(m.spec().networking().dns_servers_size(), 3);
  EXPECT_EQ(m.spec().networking().dns_servers(0), "10.0.0.2");
  EXPECT_EQ(m.spec().networking().dns_servers(1), "10.0.0.1");
  EXPECT_EQ(m.spec().networking().dns_servers(2), "10.0.0.2");
}

// ---------------------------------------------------------------------------
// Integers.

TEST(ConvertHost, WideIntegersKeepLow32BitsOutwardAndWidenInward) {
  // Too wide a value is neither clamped nor refused; the low 32 bits go out. So 4294967297, which
  // is 2^32 + 1, becomes 1, 2^32 becomes 0, and 2^31 turns into INT32_MIN.
  const std::pair<int64_t, int32_t> out[] = {
      {4294967297, 1},        {int64_t{1} << 31, INT32_MIN}, {-1, -1},
      {INT32_MAX, INT32_MAX}, {int64_t{1} << 32, 0},
  };
  for (const auto& [value, wire] : out) {
    types::HostInventory inv;
    inv.physicalAdapters.push_back({.name = "eth0", .prefixLength = value});
    EXPECT_EQ(InventoryToProto(inv).physical_adapters(0).prefix_length(), wire) << value;
  }
  v1::HostInventory m;
  m.add_physical_adapters()->set_prefix_length(-1);
  m.add_physical_adapters()->set_prefix_length(INT32_MIN);
  m.set_total_memory_bytes(UINT64_MAX);
  types::HostInventory inv = InventoryFromProto(m);
  // Widening keeps the sign: -1 stays -1 and does not become 4294967295.
  EXPECT_EQ(inv.physicalAdapters[0].prefixLength, -1);
  EXPECT_EQ(inv.physicalAdapters[1].prefixLength, INT32_MIN);
  // Same width: copied unchanged.
  EXPECT_EQ(inv.totalMemoryBytes, UINT64_MAX);
  EXPECT_EQ(InventoryToProto(inv).total_memory_bytes(), UINT64_MAX);
}

// ---------------------------------------------------------------------------
// Lists carried as JSON text.

TEST(ConvertHost, ObservedVMsDecodeOneTextAtATime) {
  v1::HostStatus m;
  for (const char* text : {
           R"({"name":"vm1","powerState":"Running","config":{"processorCount":2}})",
           "not json",
           "",
           "{}",
           "null",
           R"({"name":5})",
           "[]",
           "5",
           R"({"name":"trailing"} x)",
           R"({"NAME":"vm2","bogus":1})",
       })
    m.add_observed_vms_json(text);
  types::HostStatus s = StatusFromProto(m);
  // Ten texts go in and four come out. Malformed text, empty text, a wrongly typed member, a list,
  // a bare number and trailing characters each drop only their own entry, and the rest keep their
  // order.
  ASSERT_EQ(s.observedVMs.size(), 4u);
  EXPECT_EQ(s.observedVMs[0].name, "vm1");
  EXPECT_EQ(s.observedVMs[0].powerState, "Running");
  ASSERT_TRUE(s.observedVMs[0].config.has_value());
  EXPECT_EQ(s.observedVMs[0].config->processorCount, 2);
  // Both "{}" and "null" count as valid and give a default record, so they hold a place in the
  // list.
  EXPECT_EQ(json::Encode(s.observedVMs[1]), json::Encode(types::ObservedVM{}));
  EXPECT_EQ(json::Encode(s.observedVMs[2]), json::Encode(types::ObservedVM{}));
  // Member names match regardless of case, and the unknown "bogus" is ignored.
  EXPECT_EQ(s.observedVMs[3].name, "vm2");
}

TEST(ConvertHost, MigrationPassesDecodeOneTextAtATime) {
  v1::HostStatus m;
  m.add_migration_passes_json(R"({"migration":"m1","copiedBytes":10})");
  // A fraction does not fit the integer member, so the whole pass is dropped, not just the number.
  // The pass after it still arrives.
  m.add_migration_passes_json(R"({"migration":"m2","copiedBytes":1.5})");
  m.add_migration_passes_json(R"({"migration":"m3","startedAt":"2024-05-01T10:00:00Z"})");
  types::HostStatus s = StatusFromProto(m);
  ASSERT_EQ(s.migrationPasses.size(), 2u);
  EXPECT_EQ(s.migrationPasses[0].migration, "m1");
  EXPECT_EQ(s.migrationPasses[0].copiedBytes, 10);
  EXPECT_EQ(s.migrationPasses[1].migration, "m3");
  EXPECT_EQ(s.migrationPasses[1].startedAt, Time::FromUnix(1714557600));
}

TEST(ConvertHost, JSONTextsAreCompactEscapedWithoutNewline) {
  types::HostStatus s;
  s.observedVMs = {{.name = "a<b"}, {.name = "c&d>", .managed = true}};
  s.migrationPasses = {{.migration = "m1"}};
  v1::HostStatus m = StatusToProto(s);
  ASSERT_EQ(m.observed_vms_json_size(), 2);
  // The expected text is a raw string, so it contains the six characters of the escape and not "<"
  // itself. Unset members are left out, which is why only the name appears.
  EXPECT_EQ(m.observed_vms_json(0), R"({"name":"a\u003cb"})");
  EXPECT_EQ(m.observed_vms_json(1), R"({"name":"c\u0026d\u003e","managed":true})");
  ASSERT_EQ(m.migration_passes_json_size(), 1);
  // Unlike the other unset members, zero times are written out, as the first instant of year 1.
  EXPECT_EQ(m.migration_passes_json(0),
            R"({"migration":"m1","startedAt":"0001-01-01T00:00:00Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","retriedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(StatusToProto(types::HostStatus{}).observed_vms_json_size(), 0);
}

// ---------------------------------------------------------------------------
// Windows licensing.

TEST(ConvertHost, TargetEditionsStayHomeInTheSpecAndTravelInTheStatus) {
  types::Host h;
  h.spec.windowsLicence = types::WindowsLicenceSpec{.edition = "ServerStandard",
                                                    .targetEditions = {"DesiredEditionNeverSent"}};
  v1::Host m = HostToProto(h);
  ASSERT_TRUE(m.spec().has_windows_licence());
  EXPECT_EQ(m.spec().windows_licence().edition(), "ServerStandard");
  // The whole message is searched, so the edition would be found in whatever field it had slipped
  // into.
  EXPECT_EQ(m.SerializeAsString().find("DesiredEditionNeverSent"), std::string::npos);

  types::HostStatus s;
  // In the status the same list is reported data and has to survive the trip out and back.
  s.windowsLicence = types::WindowsLicenceStatus{.edition = "ServerStandard",
                                                 .targetEditions = {"ServerDatacenter"}};
  types::HostStatus back = StatusFromProto(StatusToProto(s));
  ASSERT_TRUE(back.windowsLicence.has_value());
  EXPECT_EQ(back.windowsLicence->targetEditions, std::vector<std::string>{"ServerDatacenter"});
}

}  // namespace
