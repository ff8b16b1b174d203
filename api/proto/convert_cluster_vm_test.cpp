// The cluster and VM family of the record conversions: clusters and VMs
// going out with their recorded status, cluster and VM statuses coming in.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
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
using wendrel::proto::ClusterStatusFromProto;
using wendrel::proto::ClusterStatusToProto;
using wendrel::proto::ClusterToProto;
using wendrel::proto::VMStatusFromProto;
using wendrel::proto::VMStatusToProto;
using wendrel::proto::VMToProto;
using wendrel::proto::testsupport::Checker;
using wendrel::proto::testsupport::Diff;
using wendrel::proto::testsupport::Filled;

// Puts each problem on its own line, so one failed check prints every mismatch at once. An empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Names are relative to the status. A test that checks a bare status uses them as they are, while
// one that checks a whole cluster puts "status." in front. A new member of this kind belongs here,
// in the resets of filledClusterStatus and in CentreOwnClusterMembersComeInZero.
const std::set<std::string> kClusterCentreOwn = {
    "observedAt",    "noMemberReporting",   "lastMemberContact", "memberCount",
    "membersOnline", "shutDownFromWendrel", "shutDownAt",        "shutDownBy"};

// A filled cluster status whose centre-only members are at their zero
// values, with texts the enumeration tables know.
types::ClusterStatus filledClusterStatus() {
  auto s = Filled<types::ClusterStatus>();
  // Phase and witness type travel as enumeration numbers. A text outside the tables would come
  // back as "" and the round trip would report a difference, so both get a known value here.
  s.phase = "Ready";
  s.witness->type = "Cloud";
  // From here on, members that the inward conversion leaves at zero are cleared. Diff compares
  // whole records, so any of them left filled would show up as lost in the round trip.
  s.observedAt = Time{};
  s.noMemberReporting = false;
  s.lastMemberContact = Time{};
  s.memberCount = 0;
  s.membersOnline = 0;
  s.shutDownFromWendrel = false;
  s.shutDownAt = Time{};
  s.shutDownBy.clear();
  return s;
}

// The VM counterpart of filledClusterStatus: enumeration texts the tables know, and the reporter
// stamps and power observation time at zero. The observed configuration stays filled, because it
// does survive the round trip, as JSON text.
types::VMStatus filledVMStatus() {
  auto s = Filled<types::VMStatus>();
  s.phase = "Progressing";
  s.powerState = "Saved";
  s.powerObservedAt = Time{};
  s.reportedBy.clear();
  s.lastReportedAt = Time{};
  // Checkpoint times travel as text in whole seconds.
  for (auto& c : s.checkpoints) c.createdAt = Time::FromUnix(c.createdAt.Unix(), 0, 0);
  return s;
}

// ---------------------------------------------------------------------------
// Clusters: every member at once.

TEST(ConvertClusterVM, ClusterCarriesEveryMemberToItsField) {
  // The cluster keeps its filled centre-only members here, unlike filledClusterStatus, so the
  // search of the serialised bytes below has something to look for.
  auto cluster = Filled<types::Cluster>();
  Checker c;
  c.skip = {"meta.annotations", "spec.switches", "spec.defaultStoragePath"};
  for (const auto& m : kClusterCentreOwn) c.skip.insert("status." + m);
  // The record's vms member has a differently named field in the message, so the name match needs
  // this pair.
  c.renamed = {{"vms", "cluster_vms"}};
  v1::Cluster m = ClusterToProto(cluster);
  c.Record(cluster, m);
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);

  // The members that stay home: their texts appear nowhere on the wire.
  const std::string wire = m.SerializeAsString();
  // Protobuf writes string fields as their raw bytes, so a leaked text would be found whichever
  // field carried it. Only members that hold text can be looked for this way; the centre's times,
  // counters and flags cannot.
  for (const char* leak :
       {"meta.annotations", "spec.switches", "spec.defaultStoragePath", "status.shutDownBy"})
    EXPECT_EQ(wire.find(leak), std::string::npos) << leak;
}

// Two checks complement each other. Checker compares the record with the message's fields, which
// catches two members swapped in both directions, a mistake a round trip alone would cancel out.
// Diff then proves that the inward conversion restores the same record.
TEST(ConvertClusterVM, ClusterStatusRoundTripKeepsEveryReportedMember) {
  types::ClusterStatus s = filledClusterStatus();
  v1::ClusterStatus m = ClusterStatusToProto(s);
  Checker c;
  c.skip = kClusterCentreOwn;
  c.renamed = {{"vms", "cluster_vms"}};
  c.Record(s, m);
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);
  EXPECT_EQ(Diff(s, ClusterStatusFromProto(m)), "");
}

// Covers two inputs: a message made from a status whose centre-only members are filled, and an
// empty message. Both must give zeros, so the result cannot depend on what the sender's record
// held.
TEST(ConvertClusterVM, CentreOwnClusterMembersComeInZero) {
  auto s = Filled<types::ClusterStatus>();
  for (const types::ClusterStatus& back :
       {ClusterStatusFromProto(ClusterStatusToProto(s)), ClusterStatusFromProto({})}) {
    EXPECT_TRUE(back.observedAt.IsZero());
    EXPECT_FALSE(back.noMemberReporting);
    EXPECT_TRUE(back.lastMemberContact.IsZero());
    EXPECT_EQ(back.memberCount, 0);
    EXPECT_EQ(back.membersOnline, 0);
    EXPECT_FALSE(back.shutDownFromWendrel);
    EXPECT_TRUE(back.shutDownAt.IsZero());
    EXPECT_EQ(back.shutDownBy, "");
  }
}

// ---------------------------------------------------------------------------
// Cluster enumerations and shapes.

TEST(ConvertClusterVM, WitnessTypeOutwardIsNeverUnspecified) {
  // Matching is exact and case-sensitive: "FileShare" gives 2, but "fileshare" falls through to 1.
  // The empty text and unknown ones also give 1, never 0, so an agent can tell "no witness" from
  // an unset field.
  const std::pair<std::string, int> cases[] = {
      {"None", 1},  {"", 1},     {"fileshare", 1}, {"FileShare", 2},
      {"Cloud", 3}, {"Disk", 4}, {"disk", 1},      {"Quorum", 1},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE("type \"" + text + "\"");
    types::Cluster cl;
    cl.spec.witness.type = text;
    // The status witness is optional, unlike the one in the spec, so it has to be set for its type
    // to go out at all.
    cl.status.witness = types::ClusterWitnessStatus{.type = text};
    v1::Cluster m = ClusterToProto(cl);
    ASSERT_TRUE(m.spec().has_witness());
    EXPECT_EQ(m.spec().witness().type(), number);
    ASSERT_TRUE(m.status().has_witness());
    EXPECT_EQ(m.status().witness().type(), number);
  }
}

TEST(ConvertClusterVM, WitnessTypeInward) {
  // Both 0 and 1 come in as "", so a witness type of "None" does not survive a round trip: it goes
  // out as 1 and returns empty. Numbers outside the table, 5 and -3, are treated the same way.
  const std::pair<int, std::string> cases[] = {
      {0, ""}, {1, ""}, {2, "FileShare"}, {3, "Cloud"}, {4, "Disk"}, {5, ""}, {-3, ""},
  };
  for (const auto& [number, text] : cases) {
    v1::ClusterStatus m;
    m.mutable_witness()->set_type(static_cast<v1::WitnessType>(number));
    m.mutable_witness()->set_path("\\\\fs\\witness");
    types::ClusterStatus s = ClusterStatusFromProto(m);
    // An unknown type blanks only the type. The witness itself stays present and keeps its path.
    // The assertion also guards the dereferences that follow.
    ASSERT_TRUE(s.witness.has_value()) << number;
    EXPECT_EQ(s.witness->type, text) << number;
    EXPECT_EQ(s.witness->path, "\\\\fs\\witness");
  }
}

TEST(ConvertClusterVM, StorageGoesOutExactlyAsRecorded) {
  types::Cluster cl;
  // Only the flag is set and no storage is recorded, so the message must carry the flag without a
  // storage part made up from it.
  cl.spec.enableS2D = true;
  v1::Cluster m = ClusterToProto(cl);
  EXPECT_TRUE(m.spec().enable_s2d());
  EXPECT_FALSE(m.spec().has_storage());

  struct Case {
    std::string kind;
    bool withISCSI;
    int number;
  };
  // Kinds match by exact text, and one outside the table becomes 0. The "iscsi" case shows that
  // the kind and the iSCSI part are independent: the kind goes out as 0, yet the part is still
  // carried because the record has it.
  const Case cases[] = {
      {"iSCSI", true, 2}, {"S2D", false, 1}, {"", false, 0}, {"iscsi", true, 0}, {"s2d", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("kind \"" + tc.kind + "\"");
    types::Cluster c2;
    c2.spec.storage = types::ClusterStorageSpec{.kind = tc.kind};
    if (tc.withISCSI)
      c2.spec.storage->iscsi = types::ISCSIStorageSpec{
          .portals = std::vector<std::string>{"10.0.0.9"}, .chapScope = "TargetOnly"};
    v1::Cluster out = ClusterToProto(c2);
    ASSERT_TRUE(out.spec().has_storage());
    EXPECT_EQ(out.spec().storage().kind(), tc.number);
    EXPECT_EQ(out.spec().storage().has_iscsi(), tc.withISCSI);
    if (tc.withISCSI) {
      EXPECT_EQ(out.spec().storage().iscsi().chap_scope(), "TargetOnly");
      ASSERT_EQ(out.spec().storage().iscsi().portals_size(), 1);
      // The record never set this flag, so it must go out as absent rather than as an explicit
      // false.
      EXPECT_FALSE(out.spec().storage().iscsi().has_enable_mpio());
    }
  }
}

TEST(ConvertClusterVM, LunKeepsPresence) {
  // An unset LUN stays absent, while LUN 0 is a real value and must be present. The last case is
  // 2^32 + 1: only the low 32 bits fit the field, so it goes out as 1.
  const std::pair<std::optional<int64_t>, std::optional<int32_t>> cases[] = {
      {std::nullopt, std::nullopt}, {0, 0}, {7, 7}, {4294967297, 1}};
  for (const auto& [lun, wire] : cases) {
    SCOPED_TRACE(lun ? std::to_string(*lun) : "unset");
    types::Cluster cl;
    cl.spec.witness.type = "Disk";
    // The same source type appears in the witness disk and in a volume, so each case is checked
    // through both places.
    cl.spec.witness.disk = types::CSVSourceSpec{.serialNumber = "SN1", .lun = lun};
    cl.spec.volumes.push_back({.name = "vol", .source = types::CSVSourceSpec{.lun = lun}});
    v1::Cluster m = ClusterToProto(cl);
    ASSERT_TRUE(m.spec().witness().has_disk());
    EXPECT_EQ(m.spec().witness().disk().has_lun(), wire.has_value());
    ASSERT_TRUE(m.spec().volumes(0).has_source());
    EXPECT_EQ(m.spec().volumes(0).source().has_lun(), wire.has_value());
    if (wire) {
      EXPECT_EQ(m.spec().witness().disk().lun(), *wire);
      EXPECT_EQ(m.spec().volumes(0).source().lun(), *wire);
    }
  }
}

TEST(ConvertClusterVM, ClusterOptionalPartsOnlyWhenSet) {
  v1::Cluster m = ClusterToProto(types::Cluster{});
  ASSERT_TRUE(m.has_meta());
  ASSERT_TRUE(m.has_spec());
  ASSERT_TRUE(m.has_status());
  ASSERT_TRUE(m.spec().has_witness());
  // The witness part is present even for an empty cluster and states "none" by its type. The
  // optional parts checked next have no such default and are simply absent.
  EXPECT_EQ(m.spec().witness().type(), v1::WITNESS_TYPE_NONE);
  EXPECT_FALSE(m.spec().witness().has_disk());
  EXPECT_FALSE(m.spec().has_storage());
  EXPECT_FALSE(m.spec().has_live_migration());
  EXPECT_FALSE(m.spec().has_replica_broker());
  EXPECT_FALSE(m.spec().has_iso_library());
  EXPECT_FALSE(m.status().has_witness());
  EXPECT_FALSE(m.status().has_pool());
  EXPECT_FALSE(m.status().has_replica_broker());

  types::ClusterStatus s = ClusterStatusFromProto(v1::ClusterStatus{});
  EXPECT_FALSE(s.witness.has_value());
  EXPECT_FALSE(s.pool.has_value());
  EXPECT_FALSE(s.replicaBroker.has_value());
  EXPECT_EQ(Diff(types::ClusterStatus{}, s), "");

  // An empty pool that is present stays present.
  v1::ClusterStatus withPool;
  // Calling the mutable accessor is enough to create the part, even though nothing is written into
  // it. Presence therefore has to be read from the message and not inferred from its contents.
  withPool.mutable_pool();
  EXPECT_TRUE(ClusterStatusFromProto(withPool).pool.has_value());
}

// ---------------------------------------------------------------------------
// VMs: every member at once.

TEST(ConvertClusterVM, VMCarriesEveryMemberToItsField) {
  auto vm = Filled<types::VM>();
  Checker c;
  // Besides the members that stay home, this skips two that change shape on the way out: observed
  // becomes one JSON text and the checkpoint times become strings. Their formats are checked by
  // the tests further down.
  c.skip = {"meta.annotations",
            "spec.networkAdapters.dvportName",
            "status.powerObservedAt",
            "status.reportedBy",
            "status.lastReportedAt",
            "status.observed",
            "status.checkpoints.createdAt"};
  c.renamed = {{"observed", "observed_json"}};
  v1::VM m = VMToProto(vm);
  c.Record(vm, m);
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);

  const std::string wire = m.SerializeAsString();
  for (const char* leak : {"meta.annotations", "spec.networkAdapters[0].dvportName",
                           "spec.networkAdapters[1].dvportName", "status.reportedBy"})
    EXPECT_EQ(wire.find(leak), std::string::npos) << leak;
}

TEST(ConvertClusterVM, VMStatusRoundTripKeepsEveryReportedMember) {
  types::VMStatus s = filledVMStatus();
  v1::VMStatus m = VMStatusToProto(s);
  Checker c;
  c.skip = {"powerObservedAt", "reportedBy", "lastReportedAt", "observed", "checkpoints.createdAt"};
  c.renamed = {{"observed", "observed_json"}};
  c.Record(s, m);
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);
  // Covers observed and the checkpoint times too, which Checker had to skip: both must come back
  // equal after their detour through text.
  EXPECT_EQ(Diff(s, VMStatusFromProto(m)), "");
}

// Same two inputs as for clusters: one status with its reporter stamps filled and one empty
// message.
TEST(ConvertClusterVM, CentreOwnVMMembersComeInZero) {
  auto s = Filled<types::VMStatus>();
  for (const types::VMStatus& back :
       {VMStatusFromProto(VMStatusToProto(s)), VMStatusFromProto({})}) {
    EXPECT_TRUE(back.powerObservedAt.IsZero());
    EXPECT_EQ(back.reportedBy, "");
    EXPECT_TRUE(back.lastReportedAt.IsZero());
  }
}

// ---------------------------------------------------------------------------
// VM enumerations and shapes.

TEST(ConvertClusterVM, PowerStateAndStartActionGoOutByExactText) {
  struct Case {
    std::string text;
    int power, start;
  };
  // Each text is put into the power state and start action members alike, so a row also proves
  // that the two tables are separate: "Start" gives power 0 and start action 3, "Off" gives 2 and
  // 0. Unlike the witness type, an unknown or empty text goes out as 0.
  const Case cases[] = {
      {"Running", 1, 0},        {"Off", 2, 0},     {"Paused", 3, 0}, {"Saved", 4, 0},
      {"Offline", 0, 0},        {"running", 0, 0}, {"", 0, 0},       {"Nothing", 0, 1},
      {"StartIfRunning", 0, 2}, {"Start", 0, 3},   {"start", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("text \"" + tc.text + "\"");
    types::VM vm;
    vm.spec.desiredPowerState = tc.text;
    vm.spec.automaticStartAction = tc.text;
    vm.status.powerState = tc.text;
    v1::VM m = VMToProto(vm);
    EXPECT_EQ(m.spec().desired_power_state(), tc.power);
    EXPECT_EQ(m.status().power_state(), tc.power);
    EXPECT_EQ(m.spec().automatic_start_action(), tc.start);
  }
}

TEST(ConvertClusterVM, PowerStateAndPhaseInward) {
  const std::pair<int, std::string> power[] = {{1, "Running"}, {2, "Off"}, {3, "Paused"},
                                               {4, "Saved"},   {0, ""},    {5, ""}};
  for (const auto& [number, text] : power) {
    v1::VMStatus m;
    m.set_power_state(static_cast<v1::VMPowerState>(number));
    EXPECT_EQ(VMStatusFromProto(m).powerState, text) << number;
  }
  v1::VMStatus m;
  m.set_phase(v1::PHASE_DEGRADED);
  EXPECT_EQ(VMStatusFromProto(m).phase, "Degraded");
  v1::ClusterStatus cm;
  // 7 lies outside the phase table, so it must come in as the empty text and not as some
  // neighbouring phase.
  cm.set_phase(static_cast<v1::Phase>(7));
  EXPECT_EQ(ClusterStatusFromProto(cm).phase, "");
}

TEST(ConvertClusterVM, IntegrationServicesKeepEachFlagsPresence) {
  types::VM vm;
  EXPECT_FALSE(VMToProto(vm).spec().has_integration_services());

  // One flag is set to false and the rest are left unset. The explicit false must arrive as
  // present, since otherwise an agent could not tell "switch this off" from "nothing said about
  // it".
  vm.spec.integrationServices = types::VMIntegrationServices{.heartbeat = false};
  v1::VM m = VMToProto(vm);
  ASSERT_TRUE(m.spec().has_integration_services());
  const auto& is = m.spec().integration_services();
  EXPECT_TRUE(is.has_heartbeat());
  EXPECT_FALSE(is.heartbeat());
  EXPECT_FALSE(is.has_guest_service_interface());
  EXPECT_FALSE(is.has_key_value_pair_exchange());
  EXPECT_FALSE(is.has_shutdown());
  EXPECT_FALSE(is.has_time_synchronisation());
  EXPECT_FALSE(is.has_vss());
}

TEST(ConvertClusterVM, VMOptionalPartsOnlyWhenSet) {
  v1::VM m = VMToProto(types::VM{});
  ASSERT_TRUE(m.has_meta());
  ASSERT_TRUE(m.has_spec());
  ASSERT_TRUE(m.has_status());
  // Placement goes out even when empty, whereas dynamic memory, replication and integration
  // services appear only when the record holds them.
  EXPECT_TRUE(m.spec().has_placement());
  EXPECT_FALSE(m.spec().has_dynamic_memory());
  EXPECT_FALSE(m.spec().has_replication());
  EXPECT_FALSE(m.spec().has_integration_services());
  EXPECT_FALSE(m.status().has_replication());
  // An absent observed configuration is expressed by empty text.
  EXPECT_EQ(m.status().observed_json(), "");

  types::VMStatus s = VMStatusFromProto(v1::VMStatus{});
  EXPECT_FALSE(s.replication.has_value());
  EXPECT_FALSE(s.observed.has_value());
  EXPECT_EQ(Diff(types::VMStatus{}, s), "");
}

TEST(ConvertClusterVM, BoundAdapterGoesOutWithoutItsPortName) {
  types::VM vm;
  vm.spec.networkAdapters.push_back({.name = "nic0",
                                     .switchName = "bound-switch",
                                     .vlanID = 42,
                                     .dvportName = "dvport-never-sent",
                                     .macAddress = "00:15:5D:00:00:01"});
  v1::VM m = VMToProto(vm);
  ASSERT_EQ(m.spec().network_adapters_size(), 1);
  const auto& a = m.spec().network_adapters(0);
  EXPECT_EQ(a.name(), "nic0");
  EXPECT_EQ(a.switch_name(), "bound-switch");
  EXPECT_EQ(a.vlan_id(), 42);
  EXPECT_EQ(a.mac_address(), "00:15:5D:00:00:01");
  EXPECT_EQ(m.SerializeAsString().find("dvport-never-sent"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Checkpoint times as text.

TEST(ConvertClusterVM, CheckpointTimesGoOutInWholeSecondsWithTheirOffset) {
  struct Case {
    Time t;
    std::string text;
  };
  // The instant is shown in its own offset: 1714557600 is 10:00:00 UTC, so an offset of 7200
  // seconds reads 12:00:00+02:00. Fractions are cut off, not rounded, even at 999'999'999 ns. The
  // last case lies half a second before 1970 and must fall back to 23:59:59, not forward to
  // midnight. The zero time becomes empty text.
  const Case cases[] = {
      {Time{}, ""},
      {Time::FromUnix(1714557600, 750'000'000, 0), "2024-05-01T10:00:00Z"},
      {Time::FromUnix(1714557600, 999'999'999, 7200), "2024-05-01T12:00:00+02:00"},
      {Time::FromUnix(1714557600, 0, -19800), "2024-05-01T04:30:00-05:30"},
      {Time::FromUnix(-1, 500'000'000, 0), "1969-12-31T23:59:59Z"},
  };
  for (const auto& tc : cases) {
    types::VMStatus s;
    s.checkpoints.push_back({.name = "cp", .createdAt = tc.t});
    EXPECT_EQ(VMStatusToProto(s).checkpoints(0).created_at(), tc.text) << tc.t.Format();
  }
}

TEST(ConvertClusterVM, CheckpointTimesComeInFromText) {
  struct Case {
    std::string text;
    bool zero;
    int32_t offset;
    std::string again;  // the text it goes out as
  };
  // A fraction is accepted on the way in but is gone when the time goes out again, and the offset
  // is kept as written instead of being turned into UTC. Text that does not parse, such as one
  // with a space for the "T" or a month 13, gives the zero time with offset 0.
  const Case cases[] = {
      {"2024-05-01T10:00:00.75+02:00", false, 7200, "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T10:00:00Z", false, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-05:30", false, -19800, "2024-05-01T10:00:00-05:30"},
      {"garbage", true, 0, ""},
      {"", true, 0, ""},
      {"2024-05-01 10:00:00Z", true, 0, ""},
      {"2024-13-01T10:00:00Z", true, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("created_at \"" + tc.text + "\"");
    v1::VMStatus m;
    auto* c = m.add_checkpoints();
    c->set_name("before-patch");
    c->set_parent_name("base");
    c->set_type("Standard");
    c->set_created_at(tc.text);
    c->set_is_current(true);
    types::VMStatus s = VMStatusFromProto(m);
    // A bad time costs only the time: the checkpoint stays in the list with its name, parent, type
    // and current mark, as the checks below confirm for every case.
    ASSERT_EQ(s.checkpoints.size(), 1u);
    const auto& cp = s.checkpoints[0];
    EXPECT_EQ(cp.name, "before-patch");
    EXPECT_EQ(cp.parentName, "base");
    EXPECT_EQ(cp.type, "Standard");
    EXPECT_TRUE(cp.isCurrent);
    EXPECT_EQ(cp.createdAt.IsZero(), tc.zero);
    EXPECT_EQ(cp.createdAt.OffsetSeconds(), tc.offset);
    EXPECT_EQ(VMStatusToProto(s).checkpoints(0).created_at(), tc.again);
  }
}

// ---------------------------------------------------------------------------
// The observed configuration as one JSON text.

TEST(ConvertClusterVM, ObservedGoesOutAsCompactJSON) {
  types::VMStatus s;
  EXPECT_EQ(VMStatusToProto(s).observed_json(), "");
  // A present but empty configuration goes out as "{}", which keeps it distinct from an absent
  // one, sent as "".
  s.observed = types::VMObserved{};
  EXPECT_EQ(VMStatusToProto(s).observed_json(), "{}");
  s.observed->processorCount = 2;
  s.observed->networkAdapters.push_back({.name = "a<b", .switchName = "x&y"});
  EXPECT_EQ(
      VMStatusToProto(s).observed_json(),
      R"({"processorCount":2,"networkAdapters":[{"name":"a\u003cb","switchName":"x\u0026y"}]})");
}

TEST(ConvertClusterVM, ObservedComesInLenientlyOrNotAtAll) {
  struct Case {
    std::string text;
    bool present;
    int64_t processorCount;
  };
  // Decoding is all or nothing: a wrong top-level type, a member of the wrong type or trailing
  // text leaves observed absent, with nothing half filled. "null" and "{}" both give a present,
  // empty configuration. Key case is ignored and unknown keys are passed over, so "PROCESSORCOUNT"
  // still sets 4.
  const Case cases[] = {
      {"", false, 0},
      {"not json", false, 0},
      {"[]", false, 0},
      {"5", false, 0},
      {R"({"processorCount":"x"})", false, 0},
      {R"({"processorCount":2} trailing)", false, 0},
      {"null", true, 0},
      {"{}", true, 0},
      {R"({"PROCESSORCOUNT":4,"bogus":[1,2]})", true, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("observed_json \"" + tc.text + "\"");
    v1::VMStatus m;
    m.set_observed_json(tc.text);
    types::VMStatus s = VMStatusFromProto(m);
    ASSERT_EQ(s.observed.has_value(), tc.present);
    if (tc.present) {
      EXPECT_EQ(s.observed->processorCount, tc.processorCount);
    }
  }
}

}  // namespace
