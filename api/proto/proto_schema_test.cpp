// The agent protocol is a contract with agents we do not build: these tests
// read the schema back through the generated file descriptor, so a renamed,
// renumbered or retyped field fails here before it reaches a host.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "wendrel.pb.h"

namespace {

namespace pb = google::protobuf;

// The file is reached through one generated message, so the tests see the schema compiled into
// this binary. The descriptor belongs to protobuf's generated pool and lives as long as the
// process, so callers never free it.
const pb::FileDescriptor* schemaFile() { return wendrel::v1::Host::descriptor()->file(); }

// Takes the bare name, such as "HostSpec", without the package. EXPECT_NE records a failure but
// does not stop the test, so an unknown name still returns null and callers must assert before
// they use the result.
const pb::Descriptor* message(const std::string& name) {
  const pb::Descriptor* d = schemaFile()->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Every message of the schema, nested ones (the map entries) included.
void collectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  // A map field such as ObjectMeta.labels keeps its key and value in a nested entry type, which
  // the file's own message list leaves out; only this recursion reaches it.
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collectMessages(d->nested_type(i), out);
}

// The result is longer than the 77 that FileShape expects, because that count covers top-level
// messages only and the four map fields add an entry type each.
std::vector<const pb::Descriptor*> allMessages() {
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < schemaFile()->message_type_count(); ++i)
    collectMessages(schemaFile()->message_type(i), out);
  return out;
}

// "optional int32", "repeated string", "wendrel.v1.ISCSIStatus", "map".
std::string describeField(const pb::FieldDescriptor* f) {
  // This check has to come first: a map field is also a repeated message field, so the code below
  // would describe ObjectMeta.labels as "repeated" plus the name of its entry type.
  if (f->is_map()) return "map";
  // For a message or enum field type_name() says just "message" or "enum", so the full name comes
  // from the type's own descriptor. Scalars give their keyword, such as "int32".
  std::string type = f->message_type() != nullptr ? f->message_type()->full_name()
                     : f->enum_type() != nullptr  ? f->enum_type()->full_name()
                                                  : std::string(f->type_name());
  if (f->is_repeated()) return "repeated " + type;
  // Asks for the keyword rather than for presence: a singular message field has presence without
  // it, and would otherwise read "optional wendrel.v1.ISCSIStatus".
  if (f->has_optional_keyword()) return "optional " + type;
  return type;
}

TEST(ProtoSchema, FileShape) {
  const pb::FileDescriptor* file = schemaFile();
  EXPECT_EQ(file->name(), "wendrel.proto");
  EXPECT_EQ(file->package(), "wendrel.v1");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // Asserted, not just expected, because the next line reads dependency 0.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(file->public_dependency_count(), 0);
  // Adding or removing a top-level type means changing these counts on purpose. A new enum also
  // needs its values listed in EnumerationValues.
  EXPECT_EQ(file->message_type_count(), 77);
  EXPECT_EQ(file->enum_type_count(), 8);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
}

TEST(ProtoSchema, ServiceHasFourUnaryCallsInOrder) {
  const pb::ServiceDescriptor* svc = schemaFile()->FindServiceByName("AgentService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "wendrel.v1.AgentService");
  struct Want {
    std::string name, path, request, reply;
  };
  // The path is spelled out in full rather than built from the name, so a changed package or
  // service name shows up as the broken call path an agent would meet.
  const std::vector<Want> want = {
      {"RegisterHost", "/wendrel.v1.AgentService/RegisterHost", "RegisterHostRequest",
       "RegisterHostResponse"},
      {"PullDesiredState", "/wendrel.v1.AgentService/PullDesiredState", "PullDesiredStateRequest",
       "PullDesiredStateResponse"},
      {"ReportStatus", "/wendrel.v1.AgentService/ReportStatus", "ReportStatusRequest",
       "ReportStatusResponse"},
      {"ReportJobResult", "/wendrel.v1.AgentService/ReportJobResult", "ReportJobResultRequest",
       "ReportJobResultResponse"},
  };
  // Equal counts keep want[i] in range in the loop and make an added call fail as surely as a
  // removed one.
  ASSERT_EQ(svc->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* m = svc->method(i);
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(m->name(), want[i].name);
    // gRPC forms the path from the service's full name and the method name.
    EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), want[i].path);
    EXPECT_EQ(m->input_type()->name(), want[i].request);
    EXPECT_EQ(m->output_type()->name(), want[i].reply);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    // The channel security reads the host name of any request as field 1.
    const pb::FieldDescriptor* first = m->input_type()->FindFieldByNumber(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "host_name");
    EXPECT_EQ(first->type(), pb::FieldDescriptor::TYPE_STRING);
  }
}

TEST(ProtoSchema, PresenceAndMapFields) {
  // Both sets are gathered from the whole schema and compared for equality, so a field that gains
  // presence or becomes a map fails just like one that loses it.
  std::set<std::string> optional, maps;
  for (const pb::Descriptor* d : allMessages()) {
    // Each proto3 optional field sits in a synthetic oneof of its own. The "real" count leaves
    // those out, so zero here means that no oneof was declared in the schema, even in messages
    // with optional fields.
    EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->has_optional_keyword()) optional.insert(f->full_name());
      if (f->is_map()) {
        maps.insert(f->full_name());
        EXPECT_EQ(f->message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
        EXPECT_EQ(f->message_type()->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
      }
    }
  }
  // The extra parentheses around the set are needed: the preprocessor does not treat braces as
  // grouping and would split the list at its commas into separate macro arguments.
  EXPECT_EQ(optional, (std::set<std::string>{
                          "wendrel.v1.ISOLibraryStatus.machine_readable",
                          "wendrel.v1.ManagementVNICSpec.rdma",
                          "wendrel.v1.ISCSIStorageSpec.enable_mpio",
                          "wendrel.v1.CSVSourceSpec.lun",
                          "wendrel.v1.VMIntegrationServices.guest_service_interface",
                          "wendrel.v1.VMIntegrationServices.heartbeat",
                          "wendrel.v1.VMIntegrationServices.key_value_pair_exchange",
                          "wendrel.v1.VMIntegrationServices.shutdown",
                          "wendrel.v1.VMIntegrationServices.time_synchronisation",
                          "wendrel.v1.VMIntegrationServices.vss",
                      }));
  EXPECT_EQ(maps, (std::set<std::string>{
                      "wendrel.v1.Job.params",
                      "wendrel.v1.Secret.data",
                      "wendrel.v1.ObjectMeta.labels",
                      "wendrel.v1.HostStorageSpec.eligible_disk_selector",
                  }));
}

// Agents were built against a schema with no options, reservations,
// extensions or custom JSON names; any of those appearing means the file
// drifted.
TEST(ProtoSchema, NothingButFieldsAndTypes) {
  const pb::FileDescriptor* file = schemaFile();
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  for (const pb::Descriptor* d : allMessages()) {
    SCOPED_TRACE(d->full_name());
    // A map entry carries the marker every map field implies, and nothing else.
    pb::MessageOptions expected;
    if (d->options().map_entry()) expected.set_map_entry(true);
    // Comparing serialised options catches any option being set, without having to name each one.
    EXPECT_EQ(d->options().SerializeAsString(), expected.SerializeAsString());
    pb::DescriptorProto proto;
    // The DescriptorProto form holds reservations and extensions as plain lists, so one copy
    // answers the four checks below.
    d->CopyTo(&proto);
    EXPECT_EQ(proto.reserved_range_size(), 0);
    EXPECT_EQ(proto.reserved_name_size(), 0);
    EXPECT_EQ(proto.extension_range_size(), 0);
    EXPECT_EQ(proto.extension_size(), 0);
    // With no enum nested in a message, the loop over the file's own enums further down covers
    // every enum of the schema.
    EXPECT_EQ(d->enum_type_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      SCOPED_TRACE(f->name());
      EXPECT_EQ(f->options().ByteSizeLong(), 0u);
      // True only for a name given in the schema; the JSON name derived by default, such as
      // hostName for host_name, does not count.
      EXPECT_FALSE(f->has_json_name());
      EXPECT_NE(f->type(), pb::FieldDescriptor::TYPE_GROUP);
    }
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->name();
    for (int j = 0; j < e->value_count(); ++j)
      EXPECT_EQ(e->value(j)->options().ByteSizeLong(), 0u) << e->value(j)->name();
  }
  // Index 0 is the whole list, as FileShape pins the number of services at one.
  const pb::ServiceDescriptor* svc = file->service(0);
  EXPECT_EQ(svc->options().ByteSizeLong(), 0u);
  for (int i = 0; i < svc->method_count(); ++i)
    EXPECT_EQ(svc->method(i)->options().ByteSizeLong(), 0u) << svc->method(i)->name();
}

// field(i) counts by position in the schema text, while number() is what goes on the wire. In
// HostSpec position 5 holds number 20 and position 6 holds number 6, so neither can be worked out
// from the other and both are pinned.
TEST(ProtoSchema, DeclarationOrderDiffersFromNumbers) {
  struct Case {
    std::string message;
    int index;
    int number;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"HostSpec", 5, 20, "windows_licence"},
      {"HostSpec", 6, 6, "reboot_policy"},
      {"HostSpec", 14, 21, "bmc"},
      {"HostStatus", 0, 70, "cluster_node"},
      {"HostStatus", 2, 72, "cluster_node_of"},
      {"HostStatus", 3, 1, "phase"},
      {"HostStatus", 22, 73, "importable_vms"},
      {"HostStatus", 24, 75, "migration_passes_json"},
      {"ISCSIStatus", 1, 8, "initiator_iqn"},
      {"ISCSIStatus", 2, 2, "service_running"},
      {"ClusterStatus", 0, 60, "state_unreadable"},
      {"ClusterStatus", 1, 1, "phase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "[" + std::to_string(c.index) + "]");
    const pb::Descriptor* d = message(c.message);
    ASSERT_NE(d, nullptr);
    // field() expects an index within field_count(), so a message that has lost fields must stop
    // the test here.
    ASSERT_LT(c.index, d->field_count());
    EXPECT_EQ(d->field(c.index)->number(), c.number);
    EXPECT_EQ(d->field(c.index)->name(), c.name);
  }
}

// Four messages leave numbers free; every other one numbers 1..n without a
// gap and declares its fields in number order.
TEST(ProtoSchema, NumbersLeftFreeOnlyWhereIntended) {
  // Returns from..to added to the numbers passed in, which lets calls nest: range(20, 21, range(1,
  // 13)) gives 1 to 13 plus 20 and 21, fifteen numbers in all. When to is below from nothing is
  // added, so a message without fields expects an empty set.
  auto range = [](int from, int to, std::set<int> into = {}) {
    for (int n = from; n <= to; ++n) into.insert(n);
    return into;
  };
  const std::map<std::string, std::set<int>> gapped = {
      {"HostSpec", range(20, 21, range(1, 13))},
      {"HostStatus", range(70, 75, range(1, 19))},
      {"ClusterStatus", range(60, 60, range(1, 16))},
  };
  // ISCSIStatus is here but not in the map above: its numbers run from 1 without a gap, yet it
  // declares number 8 in second place, ahead of number 2.
  const std::set<std::string> reordered = {"HostSpec", "HostStatus", "ClusterStatus",
                                           "ISCSIStatus"};
  for (int m = 0; m < schemaFile()->message_type_count(); ++m) {
    const pb::Descriptor* d = schemaFile()->message_type(m);
    SCOPED_TRACE(d->name());
    std::set<int> numbers;
    bool inOrder = true;
    for (int i = 0; i < d->field_count(); ++i) {
      numbers.insert(d->field(i)->number());
      // One step down is enough to settle it, as from 20 to 6 in HostSpec.
      if (i > 0 && d->field(i)->number() < d->field(i - 1)->number()) inOrder = false;
    }
    auto g = gapped.find(d->name());
    // Taking the field count as n exposes a hole by itself: three fields numbered 1, 2 and 4 are
    // compared with 1, 2 and 3 and fail.
    EXPECT_EQ(numbers, g != gapped.end() ? g->second : range(1, d->field_count()));
    // Checked both ways, so a listed message whose fields get sorted into number order fails too.
    EXPECT_EQ(inOrder, !reordered.contains(d->name()));
  }
}

// Where the wire type is narrower or otherwise differs from the record, and
// where a record member deliberately has no field.
TEST(ProtoSchema, FieldTypes) {
  struct Case {
    std::string message, field, want;  // want "" means the field must not exist
  };
  // Members of the same name can differ between messages: memory_startup_bytes is int64 in
  // ImportableVM and uint64 in VMSpec. Those two types encode ordinary sizes to the same bytes, so
  // a swap would not show in a byte comparison.
  const std::vector<Case> cases = {
      {"ImportableVM", "memory_startup_bytes", "int64"},
      {"VMSpec", "memory_startup_bytes", "uint64"},
      {"VMCheckpoint", "created_at", "string"},
      {"VMReplicationStatus", "last_replication_time", "string"},
      {"VMStatus", "screen_png", "bytes"},
      {"VMStatus", "observed_json", "string"},
      {"HostStatus", "observed_vms_json", "repeated string"},
      {"HostStatus", "migration_passes_json", "repeated string"},
      {"HostStatus", "last_contact", "google.protobuf.Timestamp"},
      {"HostStatus", "iscsi", "wendrel.v1.ISCSIStatus"},
      {"HostStatus", "phase", "wendrel.v1.Phase"},
      {"ClusterStatus", "iscsi", "repeated wendrel.v1.ISCSIStatus"},
      {"ClusterStatus", "cluster_vms", "repeated wendrel.v1.ClusterVM"},
      {"ClusterStatus", "vms", ""},
      {"CSVSourceSpec", "lun", "optional int32"},
      {"CSVSpec", "source", "wendrel.v1.CSVSourceSpec"},
      {"WitnessSpec", "disk", "wendrel.v1.CSVSourceSpec"},
      {"WitnessSpec", "type", "wendrel.v1.WitnessType"},
      {"ClusterWitness", "type", "wendrel.v1.WitnessType"},
      {"ISCSIDisk", "lun", "int32"},
      {"HostMetrics", "memory_in_use_bytes", "uint64"},
      {"PhysicalAdapter", "link_speed_bps", "uint64"},
      {"ObjectMeta", "annotations", ""},
      {"ObjectMeta", "labels", "map"},
      {"WindowsLicenceSpec", "target_editions", ""},
      {"WindowsLicenceStatus", "target_editions", "repeated string"},
      {"ClusterSpec", "switches", ""},
      {"VMNetworkAdapterSpec", "dvport_name", ""},
      {"PullDesiredStateRequest", "known_generation", "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const pb::Descriptor* d = message(c.message);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* f = d->FindFieldByName(c.field);
    // The absent case has to leave the loop body here, since a null field is its success and the
    // assertion below would reject it.
    if (c.want.empty()) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    // The whole description is compared, so losing "optional" or "repeated" fails even when the
    // base type stays the same.
    EXPECT_EQ(describeField(f), c.want);
  }
}

// Record texts map onto these numbers; a shifted value would turn "Ready"
// into "Degraded" on every agent.
TEST(ProtoSchema, EnumerationValues) {
  // A value's place in its list is its expected number, counted from zero: PHASE_READY is 3 and
  // PHASE_DEGRADED is 4. Inserting a name in the middle shifts everything after it, so new values
  // belong at the end.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Phase",
       {"PHASE_UNSPECIFIED", "PHASE_PENDING", "PHASE_PROGRESSING", "PHASE_READY", "PHASE_DEGRADED",
        "PHASE_ERROR"}},
      {"RebootPolicy",
       {"REBOOT_POLICY_UNSPECIFIED", "REBOOT_POLICY_NEVER", "REBOOT_POLICY_IF_NEEDED"}},
      {"SETTeamingMode", {"SET_TEAMING_MODE_UNSPECIFIED", "SET_TEAMING_MODE_SWITCH_INDEPENDENT"}},
      {"SETLoadBalancing",
       {"SET_LOAD_BALANCING_UNSPECIFIED", "SET_LOAD_BALANCING_HYPERV_PORT",
        "SET_LOAD_BALANCING_DYNAMIC"}},
      {"ClusterStorageKind",
       {"CLUSTER_STORAGE_KIND_UNSPECIFIED", "CLUSTER_STORAGE_KIND_S2D",
        "CLUSTER_STORAGE_KIND_ISCSI"}},
      {"WitnessType",
       {"WITNESS_TYPE_UNSPECIFIED", "WITNESS_TYPE_NONE", "WITNESS_TYPE_FILE_SHARE",
        "WITNESS_TYPE_CLOUD", "WITNESS_TYPE_DISK"}},
      {"VMPowerState",
       {"VM_POWER_STATE_UNSPECIFIED", "VM_POWER_STATE_RUNNING", "VM_POWER_STATE_OFF",
        "VM_POWER_STATE_PAUSED", "VM_POWER_STATE_SAVED"}},
      {"VMStartAction",
       {"VM_START_ACTION_UNSPECIFIED", "VM_START_ACTION_NOTHING",
        "VM_START_ACTION_START_IF_RUNNING", "VM_START_ACTION_START"}},
  };
  // Makes a new enum fail until it is listed above; the loop alone would pass over it, as it looks
  // up only the names in the table.
  ASSERT_EQ(schemaFile()->enum_type_count(), static_cast<int>(want.size()));
  for (const auto& [name, values] : want) {
    SCOPED_TRACE(name);
    const pb::EnumDescriptor* e = schemaFile()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr);
    // Keeps values[i] in range below.
    ASSERT_EQ(e->value_count(), static_cast<int>(values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), values[i]);
      EXPECT_EQ(e->value(i)->number(), i);
    }
  }
}

// The ten optional fields, each set to its zero value, must survive the wire
// as "set"; left alone they must stay "not set" and not be written at all.
TEST(ProtoPresence, OptionalFieldsKeepZeroApartFromUnset) {
  // The fields are found through the descriptors, so a newly added optional field is tested
  // without being named here.
  for (const pb::Descriptor* d : allMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (!f->has_optional_keyword()) continue;
      SCOPED_TRACE(f->full_name());
      // The prototype is a shared default instance owned by the factory and must not be changed.
      // New() makes a separate empty message, which the unique_ptr then owns.
      const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
      ASSERT_NE(prototype, nullptr);
      std::unique_ptr<pb::Message> unset(prototype->New());
      EXPECT_FALSE(unset->GetReflection()->HasField(*unset, f));
      EXPECT_EQ(unset->SerializeAsString(), "");

      std::unique_ptr<pb::Message> zero(prototype->New());
      const pb::Reflection* r = zero->GetReflection();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          r->SetBool(zero.get(), f, false);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          r->SetInt32(zero.get(), f, 0);
          break;
        // An optional field of another type ends the test here until it gets a case that sets its
        // zero value.
        default:
          FAIL() << "unexpected optional type " << f->type_name();
      }
      std::string wire = zero->SerializeAsString();
      // Two bytes holds only for field numbers up to 15, whose tag fits in one byte: lun is number
      // 3 and gives 18 00. An optional field numbered 16 or higher would need three.
      EXPECT_EQ(wire.size(), 2u);  // tag and a zero
      std::unique_ptr<pb::Message> back(prototype->New());
      ASSERT_TRUE(back->ParseFromString(wire));
      EXPECT_TRUE(back->GetReflection()->HasField(*back, f));
      // ListFields returns just the fields that are present, so this proves that setting one field
      // did not mark a neighbour as set.
      std::vector<const pb::FieldDescriptor*> set;
      back->GetReflection()->ListFields(*back, &set);
      EXPECT_EQ(set, std::vector<const pb::FieldDescriptor*>{f});
    }
  }
}

// Covers the generated accessors that ordinary code calls, where the test above goes through
// reflection.
TEST(ProtoPresence, LunZeroRoundTrips) {
  wendrel::v1::CSVSourceSpec in;
  in.set_lun(0);
  wendrel::v1::CSVSourceSpec out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_TRUE(out.has_lun());
  EXPECT_EQ(out.lun(), 0);

  wendrel::v1::CSVSourceSpec none;
  // ParseFromString clears its target first, so the lun left in out by the earlier parse must be
  // gone. An unset message serialises to an empty string, which is valid input.
  ASSERT_TRUE(out.ParseFromString(none.SerializeAsString()));
  EXPECT_FALSE(out.has_lun());
}

TEST(ProtoPresence, VssFalseLeavesTheOtherFlagsUnset) {
  wendrel::v1::VMIntegrationServices in;
  in.set_vss(false);
  wendrel::v1::VMIntegrationServices out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_TRUE(out.has_vss());
  EXPECT_FALSE(out.vss());
  EXPECT_FALSE(out.has_guest_service_interface());
  EXPECT_FALSE(out.has_heartbeat());
  EXPECT_FALSE(out.has_key_value_pair_exchange());
  EXPECT_FALSE(out.has_shutdown());
  EXPECT_FALSE(out.has_time_synchronisation());
}

// A newer agent may send fields we do not know, and enum numbers we do not
// define; neither may make a report undecodable.
TEST(ProtoPresence, UnknownFieldsAndEnumNumbersDecode) {
  struct Case {
    std::string name;
    std::string wire;
    int phase;
    std::string computerName;
  };
  // The lengths are explicit and "a" stands in a literal of its own because a hex escape takes
  // every hex digit that follows: "\x01a" would be read as one escape. The byte 5a is the tag of
  // field 11, computer_name, and f0 01 is field 30 as a varint (30 * 8 = 240).
  const std::vector<Case> cases = {
      // phase 9, then computer_name "a"
      {"undefined phase",
       std::string("\x08\x09\x5a\x01"
                   "a",
                   5),
       9, "a"},
      // field 30 (inside the free range) as a varint, then computer_name
      {"free number",
       std::string("\xf0\x01\x07\x5a\x01"
                   "a",
                   6),
       0, "a"},
      // field 999 as a length-delimited blob between known fields
      {"unknown blob",
       std::string("\x08\x03\xba\x3e\x02xy\x5a\x01"
                   "a",
                   10),
       3, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wendrel::v1::HostStatus status;
    ASSERT_TRUE(status.ParseFromString(c.wire));
    // Compared as an int because 9 has no enumerator. In the "free number" case phase is not on
    // the wire and reads as 0.
    EXPECT_EQ(static_cast<int>(status.phase()), c.phase);
    EXPECT_EQ(status.computer_name(), c.computerName);
  }
  // An undefined number is kept, not mapped onto a defined value.
  wendrel::v1::ClusterStatus cluster;
  ASSERT_TRUE(cluster.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(cluster.phase()), 9);
  // Code that switches on a received phase therefore has to cope with numbers outside the enum.
  EXPECT_FALSE(wendrel::v1::Phase_IsValid(cluster.phase()));
  // The number also survives being written again, so decoding and re-encoding a report does not
  // lose it.
  EXPECT_EQ(cluster.SerializeAsString(), std::string("\x08\x09", 2));
}

}  // namespace
