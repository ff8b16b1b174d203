/*
 * Translates the centre's host, cluster and VM records into protobuf messages, and reads statuses
 * and host inventories back from them. The exported functions at the end each start from a fresh
 * message or record and hand its parts to the helpers in the unnamed namespace. Specs travel
 * outward only, while statuses and inventories have a writer and a reader whose member lists must
 * be kept in step by hand. Optional parts are carried by field presence, enumerated texts by
 * lookup tables, and a few nested records as JSON text. No state is shared between calls, but the
 * list writers append, so they rely on being given an empty message.
 */
#include "api/proto/convert.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/enums.h"
#include "base/json.h"
#include "base/time.h"
#include "wendrel.pb.h"

namespace wendrel::proto {
namespace {

// RepeatedPtrField is protobuf's container for repeated strings and messages. It owns its
// elements: the pointer Add() returns is for filling in and must not be deleted.
template <class T>
using Repeated = google::protobuf::RepeatedPtrField<T>;
using Strings = Repeated<std::string>;
using Timestamp = google::protobuf::Timestamp;

// ---------------------------------------------------------------------------
// Scalars.

// A member wider than its field keeps its low 32 bits, as any protobuf
// writer does with a 64-bit value in an int32 field; the inward direction
// widens with the sign, so values that fit survive the round trip.
int32_t low32(int64_t v) { return static_cast<int32_t>(v); }

// Appends to the field without clearing it, so a second call on the same field would leave both
// lists in it, one after the other.
void copyStrings(const std::vector<std::string>& in, Strings* out) {
  // The size is the expected total, not an increment. Reserve takes an int, hence the cast from
  // size_t.
  out->Reserve(static_cast<int>(in.size()));
  for (const auto& s : in) out->Add()->assign(s);
}

// The braces pick vector's iterator-range constructor, because a protobuf iterator is not itself a
// string. The result holds its own copies and does not depend on the message staying alive.
std::vector<std::string> strings(const Strings& in) { return {in.begin(), in.end()}; }

// Times travel as Timestamps; the zero time as no Timestamp at all.
void timeToProto(const Time& t, Timestamp* out) {
  // Writes whatever it is given, the zero time included, so callers test IsZero first. Seconds
  // round down and nanoseconds count forward from them: a quarter of a second before 1970 goes out
  // as seconds -1 and nanos 750000000.
  out->set_seconds(t.Unix());
  out->set_nanos(t.Nanosecond());  // Time keeps it in [0, 1e9), also before 1970
}

// A Timestamp holds years 1 to 9999 only; an agent's value beyond them
// would make a document that RFC 3339 cannot write and the centre could
// never read back, so it comes in as no time at all.
constexpr int64_t kMinTimestampSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z
// Both limits are inclusive: 253402300799 is still accepted, and one second more comes in as the
// zero time.
constexpr int64_t kMaxTimestampSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

// The caller passes the has_ result along with the message, because reading an absent Timestamp
// yields a default one with seconds 0, which could not be told from a real time in 1970.
Time timeFromProto(bool present, const Timestamp& ts) {
  if (!present) return Time{};
  // The last argument is the UTC offset. A Timestamp has no room for one, so a time that left with
  // another offset comes back as the same instant at offset 0.
  Time t = Time::FromUnix(ts.seconds(), ts.nanos(), 0);
  // The range is tested on the finished time instead of the raw seconds, so that whatever FromUnix
  // makes of odd nanos is covered by the test as well.
  if (t.Unix() < kMinTimestampSeconds || t.Unix() > kMaxTimestampSeconds) return Time{};
  return t;
}

// ---------------------------------------------------------------------------
// Enumerations: the record keeps text, the wire a number. Outward the text
// must match exactly; anything else is the unspecified value (or the
// table's own fallback). Inward an unknown number, 0 included, is "".

struct EnumEntry {
  // A view, not a copy, so the text must outlive the table. The rows below are constexpr and name
  // constants, which last for the whole program.
  std::string_view text;
  int number;
};
using EnumTable = std::span<const EnumEntry>;

// Linear search over a handful of rows. Case counts, so a text that differs from the constant only
// in its capitals takes the fallback. The result is a plain int because one function serves the
// different enum types, and callers cast it to theirs.
int enumToProto(EnumTable table, std::string_view text, int otherwise = 0) {
  for (const auto& e : table)
    if (e.text == text) return e.number;
  // The default of 0 is the unspecified value. Only witnessTypeToProto passes another fallback.
  return otherwise;
}

// Takes an int so that generated enums, which are unscoped, convert to it without a cast. The text
// is copied out of the table, so the record owns its string.
std::string enumFromProto(EnumTable table, int number) {
  for (const auto& e : table)
    if (e.number == number) return std::string(e.text);
  // A number added by a newer peer ends here too: the status still converts, with that one member
  // empty.
  return {};
}

// Used in both directions, for the phases of hosts, clusters and VMs alike. A phase added to the
// types without a row here would go out as unspecified and come back as "".
constexpr EnumEntry kPhases[] = {
    {types::Phase::Pending, v1::PHASE_PENDING}, {types::Phase::Progressing, v1::PHASE_PROGRESSING},
    {types::Phase::Ready, v1::PHASE_READY},     {types::Phase::Degraded, v1::PHASE_DEGRADED},
    {types::Phase::Error, v1::PHASE_ERROR},
};
// Outward only, like the teaming, load balancing, storage kind and start action tables, since
// these belong to specs and no spec is read back here.
constexpr EnumEntry kRebootPolicies[] = {
    {types::RebootPolicy::Never, v1::REBOOT_POLICY_NEVER},
    {types::RebootPolicy::IfNeeded, v1::REBOOT_POLICY_IF_NEEDED},
};
// A single row, so a teaming mode with any other text reaches the agent as the unspecified value.
constexpr EnumEntry kTeamingModes[] = {
    {types::SETTeamingMode::SwitchIndependent, v1::SET_TEAMING_MODE_SWITCH_INDEPENDENT},
};
// Matched on the exact text like the other tables. A load balancing text outside these two rows is
// sent as unspecified, not refused.
constexpr EnumEntry kLoadBalancings[] = {
    {types::SETLoadBalancing::HyperVPort, v1::SET_LOAD_BALANCING_HYPERV_PORT},
    {types::SETLoadBalancing::Dynamic, v1::SET_LOAD_BALANCING_DYNAMIC},
};
// Consulted only when the cluster spec has a storage part. Without that part no kind is sent at
// all, which differs from a part whose kind is unknown.
constexpr EnumEntry kStorageKinds[] = {
    {types::ClusterStorageKind::S2D, v1::CLUSTER_STORAGE_KIND_S2D},
    {types::ClusterStorageKind::ISCSI, v1::CLUSTER_STORAGE_KIND_ISCSI},
};
// "None" and "" are not listed: the centre never sends UNSPECIFIED for a
// witness, so no witness, like a type of no known kind, travels as NONE.
constexpr EnumEntry kWitnessTypes[] = {
    {types::WitnessType::FileShare, v1::WITNESS_TYPE_FILE_SHARE},
    {types::WitnessType::Cloud, v1::WITNESS_TYPE_CLOUD},
    {types::WitnessType::Disk, v1::WITNESS_TYPE_DISK},
};
// "Offline" is the centre's own verdict on a clustered VM; the wire has no
// value for it.
constexpr EnumEntry kPowerStates[] = {
    {types::VMPowerState::Running, v1::VM_POWER_STATE_RUNNING},
    {types::VMPowerState::Off, v1::VM_POWER_STATE_OFF},
    {types::VMPowerState::Paused, v1::VM_POWER_STATE_PAUSED},
    {types::VMPowerState::Saved, v1::VM_POWER_STATE_SAVED},
};
// The recorded action is looked up once per VM spec. An empty or unknown text goes out as
// unspecified and not as NOTHING, so the receiver can tell the two apart.
constexpr EnumEntry kStartActions[] = {
    {types::VMStartAction::Nothing, v1::VM_START_ACTION_NOTHING},
    {types::VMStartAction::StartIfRunning, v1::VM_START_ACTION_START_IF_RUNNING},
    {types::VMStartAction::Start, v1::VM_START_ACTION_START},
};

// The cast is needed because an int does not convert to an enum by itself. The number comes from
// the table or is 0, so it is a value the enum has.
v1::Phase phaseToProto(std::string_view text) {
  return static_cast<v1::Phase>(enumToProto(kPhases, text));
}
// Used for the witness in the cluster spec and for the one in the cluster status, so both send
// NONE for a text outside the table.
v1::WitnessType witnessTypeToProto(std::string_view text) {
  return static_cast<v1::WitnessType>(enumToProto(kWitnessTypes, text, v1::WITNESS_TYPE_NONE));
}
// Serves the desired state in a VM spec and the reported state in a VM status. An "Offline" record
// is sent as unspecified and would be read back as "", so the verdict does not survive a round
// trip.
v1::VMPowerState powerStateToProto(std::string_view text) {
  return static_cast<v1::VMPowerState>(enumToProto(kPowerStates, text));
}

// ---------------------------------------------------------------------------
// Records carried as JSON text, in their own JSON form without a trailing
// newline. Each text decodes on its own into a fresh record, leniently
// (names matched ignoring case as a fallback, unknown members ignored) but
// whole: text after the value, a value of another shape or a member of the
// wrong type rejects the text.

template <class R>
std::optional<R> decodeRecord(std::string_view text) {
  // Value-initialised, so a member that the text does not mention keeps its default instead of
  // holding an indeterminate value.
  R r{};
  if (!json::Decode(text, r, json::DecodeOptions{.strict = false, .allowTrailing = false}))
    return std::nullopt;
  // Reached only after a complete decode. On failure the half-filled record is dropped with the
  // function's locals, and the caller sees nothing but nullopt.
  return r;
}

template <class R>
void recordsToJSON(const std::vector<R>& in, Strings* out) {
  // The codec writes every record; there is no encoding failure to drop.
  out->Reserve(static_cast<int>(in.size()));
  // One text per record, in the same order. The field is appended to, so it must start empty for
  // positions to match the input.
  for (const auto& r : in) *out->Add() = json::Encode(r);
}

// The record type cannot be deduced from a list of strings, so callers have to name it.
template <class R>
std::vector<R> recordsFromJSON(const Strings& in) {
  // The result may be shorter than the input, because a text that does not decode is skipped
  // without a trace. With three texts of which the second is malformed, two records come back and
  // the third text's record sits at index 1, so positions must not be used to pair records with
  // texts.
  std::vector<R> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& text : in)
    if (auto r = decodeRecord<R>(text)) out.push_back(std::move(*r));
  // The order of the surviving records is that of the texts. One malformed record therefore costs
  // itself alone and not the status that carries it.
  return out;
}

// Together with its reader below, fixes the record type in one place, so the writer and the reader
// of the field cannot drift to different types.
void observedVMsToJSON(const std::vector<types::ObservedVM>& in, Strings* out) {
  recordsToJSON(in, out);
}
// Inherits the skipping of recordsFromJSON, so a VM whose text does not decode is missing from the
// list, not present with empty members.
std::vector<types::ObservedVM> observedVMsFromJSON(const Strings& in) {
  return recordsFromJSON<types::ObservedVM>(in);
}
// A member added to the record needs no change here as long as the JSON codec knows it, unlike the
// field-by-field converters below.
void migrationPassesToJSON(const std::vector<types::MigrationPassResult>& in, Strings* out) {
  recordsToJSON(in, out);
}
// Passes that do not decode are skipped, so a count taken from the result can be lower than the
// number of texts on the wire.
std::vector<types::MigrationPassResult> migrationPassesFromJSON(const Strings& in) {
  return recordsFromJSON<types::MigrationPassResult>(in);
}

// ---------------------------------------------------------------------------
// Metadata and conditions.

void MetaToProto(const types::ObjectMeta& m, v1::ObjectMeta* out) {
  // Outward only: no function here reads metadata back into a record.
  out->set_name(m.name);
  out->set_uid(m.uid);
  out->set_generation(m.generation);
  // The labels are optional in the record, but a protobuf map has no presence. Absent labels and
  // an empty set therefore look the same on the wire.
  if (m.labels) {
    auto& labels = *out->mutable_labels();
    for (const auto& [k, v] : *m.labels) labels[k] = v;
  }
  // The test has to come before the mutable_ call, which by itself creates the Timestamp and marks
  // it present. A present Timestamp left at seconds 0 would be read as the start of 1970, not as
  // no time.
  if (!m.createdAt.IsZero()) timeToProto(m.createdAt, out->mutable_created_at());
  if (!m.updatedAt.IsZero()) timeToProto(m.updatedAt, out->mutable_updated_at());
}

// Type and status are passed as the plain text of the record, not through an enum table, so values
// unknown here travel unchanged.
void conditionsToProto(const std::vector<types::Condition>& in, Repeated<v1::Condition>* out) {
  out->Reserve(static_cast<int>(in.size()));
  for (const auto& c : in) {
    auto* m = out->Add();
    m->set_type(c.type);
    m->set_status(c.status);
    m->set_reason(c.reason);
    m->set_message(c.message);
    // Same rule as for the metadata times: a condition that has never changed state gets no
    // Timestamp, and conditionsFromProto turns that back into the zero time.
    if (!c.lastTransitionTime.IsZero())
      timeToProto(c.lastTransitionTime, m->mutable_last_transition_time());
  }
}

// Keeps the order and keeps duplicates: conditions sharing a type are neither merged nor rejected.
std::vector<types::Condition> conditionsFromProto(const Repeated<v1::Condition>& in) {
  std::vector<types::Condition> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    out.push_back(types::Condition{
        .type = m.type(),
        .status = m.status(),
        .reason = m.reason(),
        .message = m.message(),
        .lastTransitionTime = timeFromProto(m.has_last_transition_time(), m.last_transition_time()),
    });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Spec parts shared by hosts and clusters.

void ipConfigToProto(const types::IPConfig& c, v1::IPConfig* out) {
  // Used for management vNICs and for physical NICs. The texts are passed on as they stand, with
  // no check that they are valid addresses.
  out->set_address(c.address);
  out->set_gateway(c.gateway);
  copyStrings(c.dnsServers, out->mutable_dns_servers());
}

// Serves both the NIC list under networking and the single management NIC of the host spec.
void nicConfigToProto(const types::PhysicalNICConfig& c, v1::PhysicalNICConfig* out) {
  out->set_adapter_name(c.adapterName);
  // The mutable_ call creates the sub-message whatever the contents. A receiver therefore cannot
  // use its presence to tell a configured address from none and has to look at the fields.
  ipConfigToProto(c.ipConfig, out->mutable_ip_config());  // present even when empty
}

// Shared by the host's storage part and the cluster's, so a change here affects both messages.
void iscsiSpecToProto(const types::ISCSIStorageSpec& s, v1::ISCSIStorageSpec* out) {
  // A repeated field has no presence: portals that are unset and portals set to an empty list both
  // arrive as an empty list.
  if (s.portals) copyStrings(*s.portals, out->mutable_portals());
  copyStrings(s.targets, out->mutable_targets());
  out->set_credential_secret(s.credentialSecret);
  out->set_mutual_chap(s.mutualCHAP);
  // Written only when the record decides it. An unset choice leaves the field untouched instead of
  // being sent as false.
  if (s.enableMPIO) out->set_enable_mpio(*s.enableMPIO);
  out->set_chap_scope(s.chapScope);
}

// Shared by the host spec and the cluster spec. Both call it only when the record has the part, so
// a missing part differs from one with enabled set to false.
void liveMigrationToProto(const types::LiveMigrationSpec& s, v1::LiveMigrationSpec* out) {
  out->set_enabled(s.enabled);
  out->set_authentication_type(s.authenticationType);
  // The record's number is wider than the field. A value in int32 range passes unchanged;
  // 4294967298, which is 2^32 + 2, would arrive as 2.
  out->set_max_concurrent(low32(s.maxConcurrent));
  copyStrings(s.networks, out->mutable_networks());
}

// Also shared by host and cluster specs. The credential field receives the record's
// credentialSecret text and nothing is looked up here.
void isoLibrarySpecToProto(const types::ISOLibrarySpec& s, v1::ISOLibrarySpec* out) {
  out->set_path(s.path);
  out->set_credential_secret(s.credentialSecret);
}

// ---------------------------------------------------------------------------
// The host spec (outward only).

void networkingToProto(const types::HostNetworkingSpec& n, v1::HostNetworkingSpec* out) {
  // Switches keep the order of the record. Each add_ call appends an element that the message
  // owns, and m is used only within its own pass of the loop.
  for (const auto& s : n.switches) {
    auto* m = out->add_switches();
    m->set_name(s.name);
    // As with the iSCSI portals, unset team members and an empty list cannot be told apart once
    // sent.
    if (s.teamMembers) copyStrings(*s.teamMembers, m->mutable_team_members());
    m->set_teaming_mode(static_cast<v1::SETTeamingMode>(enumToProto(kTeamingModes, s.teamingMode)));
    m->set_load_balancing(
        static_cast<v1::SETLoadBalancing>(enumToProto(kLoadBalancings, s.loadBalancing)));
    m->set_allow_management_os(s.allowManagementOS);
    m->set_mtu_bytes(low32(s.mtuBytes));
  }
  for (const auto& v : n.managementVNICs) {
    auto* m = out->add_management_vnics();
    m->set_name(v.name);
    m->set_switch_name(v.switchName);
    // The VLAN number is narrowed but not checked against a range, so a value of 0 is sent like
    // any other.
    m->set_vlan_id(low32(v.vlanID));
    if (v.ipConfig) ipConfigToProto(*v.ipConfig, m->mutable_ip_config());  // absent is DHCP
    m->set_min_bandwidth_weight(low32(v.minBandwidthWeight));
    m->set_purpose(v.purpose);
    m->set_team_member_adapter(v.teamMemberAdapter);
    // Three states in the record: unset, true and false. The setter runs for the last two only, so
    // an explicit false is still a decision.
    if (v.rdma) m->set_rdma(*v.rdma);
    m->set_mtu_bytes(low32(v.mtuBytes));
  }
  copyStrings(n.dnsServers, out->mutable_dns_servers());
  // add_nic_configs makes the element and nicConfigToProto fills it, so the NIC list and the
  // single management NIC share one field mapping.
  for (const auto& c : n.nicConfigs) nicConfigToProto(c, out->add_nic_configs());
}

// Outward only. The iSCSI part is the one optional member; the rest is written even when empty.
void storageToProto(const types::HostStorageSpec& s, v1::HostStorageSpec* out) {
  out->set_contribute_to_s2d(s.contributeToS2D);
  // Copied entry by entry through the map's operator[], which inserts a missing key. An empty
  // selector leaves an empty map, with nothing to mark it as deliberately empty.
  auto& selector = *out->mutable_eligible_disk_selector();
  for (const auto& [k, v] : s.eligibleDiskSelector) selector[k] = v;
  out->set_default_vm_path(s.defaultVMPath);
  out->set_default_vhd_path(s.defaultVHDPath);
  if (s.iscsi) iscsiSpecToProto(*s.iscsi, out->mutable_iscsi());
}

// Networking and storage are plain members of the record, so their messages are always created.
// The parts tested with an if are optional there and stay absent from the message when unset,
// which is how a receiver tells "not configured" from "configured with empty values".
void specToProto(const types::HostSpec& s, v1::HostSpec* out) {
  out->set_fqdn(s.fqdn);
  out->set_enable_hyperv_role(s.enableHyperVRole);
  networkingToProto(s.networking, out->mutable_networking());
  storageToProto(s.storage, out->mutable_storage());
  // The mutable_ call marks membership as present even if the cluster name is empty.
  if (s.clusterMembership)
    out->mutable_cluster_membership()->set_cluster_name(s.clusterMembership->clusterName);
  if (s.windowsLicence) {
    // targetEditions are the centre's own and stay here.
    auto* m = out->mutable_windows_licence();
    m->set_edition(s.windowsLicence->edition);
    m->set_product_key_secret(s.windowsLicence->productKeySecret);
    m->set_activation(s.windowsLicence->activation);
    m->set_activation_key_secret(s.windowsLicence->activationKeySecret);
    m->set_kms_server(s.windowsLicence->kmsServer);
  }
  // A reboot policy outside the table goes out as unspecified, not as NEVER. What to do with it is
  // left to the receiver.
  out->set_reboot_policy(
      static_cast<v1::RebootPolicy>(enumToProto(kRebootPolicies, s.rebootPolicy)));
  out->set_computer_name(s.computerName);
  // Absent when the record has no management NIC. When there is one, its IP configuration is
  // present too, even if empty.
  if (s.managementNIC) nicConfigToProto(*s.managementNIC, out->mutable_management_nic());
  if (s.domainJoin) {
    auto* m = out->mutable_domain_join();
    m->set_domain_name(s.domainJoin->domainName);
    m->set_ou_path(s.domainJoin->ouPath);
    m->set_credential_secret(s.domainJoin->credentialSecret);
  }
  if (s.liveMigration) liveMigrationToProto(*s.liveMigration, out->mutable_live_migration());
  if (s.replicaServer) {
    auto* m = out->mutable_replica_server();
    m->set_enabled(s.replicaServer->enabled);
    m->set_authentication_type(s.replicaServer->authenticationType);
    // The port is narrowed like the other numbers, with no check that it lies between 0 and 65535.
    m->set_port(low32(s.replicaServer->port));
    m->set_default_storage_location(s.replicaServer->defaultStorageLocation);
  }
  // Maintenance with enabled set to false is still sent as a present message, unlike a record that
  // has no maintenance part.
  if (s.maintenance) {
    auto* m = out->mutable_maintenance();
    m->set_enabled(s.maintenance->enabled);
    m->set_reason(s.maintenance->reason);
  }
  if (s.isoLibrary) isoLibrarySpecToProto(*s.isoLibrary, out->mutable_iso_library());
  if (s.bmc) {
    // The name of the credential only; its content stays in the centre.
    auto* m = out->mutable_bmc();
    m->set_address(s.bmc->address);
    m->set_credential_secret(s.bmc->credentialSecret);
    m->set_insecure_tls(s.bmc->insecureTls);
  }
}

// ---------------------------------------------------------------------------
// Host status parts, each pair side by side.

void inventoryToProto(const types::HostInventory& inv, v1::HostInventory* out) {
  // Every member set here has a counterpart in inventoryFromProto below. A member added to only
  // one of the two compiles without complaint and is lost on the way.
  for (const auto& a : inv.physicalAdapters) {
    auto* m = out->add_physical_adapters();
    m->set_name(a.name);
    m->set_mac(a.mac);
    // Sent without low32, as are the byte sizes below, because such values outgrow 32 bits: a 10
    // Gbit/s link is 10000000000, which low32 would turn into 1410065408.
    m->set_link_speed_bps(a.linkSpeedBps);
    m->set_up(a.up);
    m->set_is_management(a.isManagement);
    m->set_ipv4(a.ipv4);
    copyStrings(a.dnsServers, m->mutable_dns_servers());
    m->set_registers_dns(a.registersDNS);
    m->set_gateway(a.gateway);
    // Prefix length and MTU are small numbers held in wider members, so they go through low32,
    // while text and flags are copied directly.
    m->set_prefix_length(low32(a.prefixLength));
    m->set_mtu_bytes(low32(a.mtuBytes));
    m->set_jumbo_keyword(a.jumboKeyword);
    copyStrings(a.jumboValues, m->mutable_jumbo_values());
    m->set_jumbo_setting(a.jumboSetting);
    m->set_rsc_enabled(a.rscEnabled);
    m->set_lso_enabled(a.lsoEnabled);
    m->set_any_ipv4(a.anyIPv4);
  }
  for (const auto& d : inv.physicalDisks) {
    auto* m = out->add_physical_disks();
    m->set_device_id(d.deviceId);
    m->set_size_bytes(d.sizeBytes);
    m->set_media_type(d.mediaType);
    m->set_can_pool(d.canPool);
    m->set_is_os_disk(d.isOSDisk);
    m->set_drive_letter(d.driveLetter);
    m->set_unique_id(d.uniqueId);
    m->set_bus_type(d.busType);
    m->set_pool_name(d.poolName);
    m->set_cannot_pool_reason(d.cannotPoolReason);
    m->set_usage(d.usage);
    m->set_partition_style(d.partitionStyle);
    m->set_allocated_bytes(d.allocatedBytes);
    m->set_largest_free_extent_bytes(d.largestFreeExtentBytes);
    m->set_layout_known(d.layoutKnown);
  }
  out->set_total_memory_bytes(inv.totalMemoryBytes);
  out->set_logical_cpus(low32(inv.logicalCPUs));
  out->set_os_version(inv.osVersion);
  copyStrings(inv.usedDriveLetters, out->mutable_used_drive_letters());
  out->set_manufacturer(inv.manufacturer);
  out->set_model(inv.model);
  out->set_cpu_model(inv.cpuModel);
  out->set_cpu_max_mhz(low32(inv.cpuMaxMHz));
  out->set_cpu_cores(low32(inv.cpuCores));
}

// Starts from an empty record and fills it from the message. Given a default message, as when the
// status carried no inventory, it returns an inventory with no adapters, no disks and zero totals.
types::HostInventory inventoryFromProto(const v1::HostInventory& m) {
  types::HostInventory inv;
  // Protobuf sizes are ints, vector sizes are size_t. Reserving first avoids reallocating while
  // adapters with strings and lists inside are added.
  inv.physicalAdapters.reserve(static_cast<size_t>(m.physical_adapters_size()));
  for (const auto& a : m.physical_adapters()) {
    // Designated initialisers must follow the order in which the struct declares its members,
    // which is why anyIPv4 comes earlier here than in the writer. A new member has to be placed by
    // that order, and one left out silently takes its default.
    inv.physicalAdapters.push_back(types::PhysicalAdapter{
        .name = a.name(),
        .mac = a.mac(),
        .linkSpeedBps = a.link_speed_bps(),
        .up = a.up(),
        .isManagement = a.is_management(),
        .ipv4 = a.ipv4(),
        .dnsServers = strings(a.dns_servers()),
        .registersDNS = a.registers_dns(),
        .gateway = a.gateway(),
        .prefixLength = a.prefix_length(),
        .anyIPv4 = a.any_ipv4(),
        .mtuBytes = a.mtu_bytes(),
        .jumboKeyword = a.jumbo_keyword(),
        .jumboValues = strings(a.jumbo_values()),
        .jumboSetting = a.jumbo_setting(),
        .rscEnabled = a.rsc_enabled(),
        .lsoEnabled = a.lso_enabled(),
    });
  }
  // Disks are rebuilt in wire order, without sorting or removing duplicates, so two entries with
  // the same unique id both reach the record.
  inv.physicalDisks.reserve(static_cast<size_t>(m.physical_disks_size()));
  for (const auto& d : m.physical_disks()) {
    inv.physicalDisks.push_back(types::PhysicalDisk{
        .deviceId = d.device_id(),
        .uniqueId = d.unique_id(),
        .busType = d.bus_type(),
        .sizeBytes = d.size_bytes(),
        .mediaType = d.media_type(),
        .canPool = d.can_pool(),
        .isOSDisk = d.is_os_disk(),
        .partitionStyle = d.partition_style(),
        .allocatedBytes = d.allocated_bytes(),
        .largestFreeExtentBytes = d.largest_free_extent_bytes(),
        .layoutKnown = d.layout_known(),
        .driveLetter = d.drive_letter(),
        .poolName = d.pool_name(),
        .cannotPoolReason = d.cannot_pool_reason(),
        .usage = d.usage(),
    });
  }
  inv.totalMemoryBytes = m.total_memory_bytes();
  // Widens from the 32-bit field with its sign, the reverse of the low32 call in inventoryToProto.
  inv.logicalCPUs = m.logical_cpus();
  inv.osVersion = m.os_version();
  inv.usedDriveLetters = strings(m.used_drive_letters());
  inv.manufacturer = m.manufacturer();
  inv.model = m.model();
  inv.cpuModel = m.cpu_model();
  inv.cpuMaxMHz = m.cpu_max_mhz();
  inv.cpuCores = m.cpu_cores();
  return inv;
}

// Only the percentage is narrowed. Memory and uptime are passed at the width of the record.
void metricsToProto(const types::HostMetrics& x, v1::HostMetrics* out) {
  out->set_cpu_usage_percent(low32(x.cpuUsagePercent));
  out->set_memory_in_use_bytes(x.memoryInUseBytes);
  out->set_uptime_seconds(x.uptimeSeconds);
}

// All three values fall back to 0 when the message is absent, so a host that sent no metrics reads
// the same as one reporting zeros.
types::HostMetrics metricsFromProto(const v1::HostMetrics& m) {
  return types::HostMetrics{
      .cpuUsagePercent = m.cpu_usage_percent(),
      .memoryInUseBytes = m.memory_in_use_bytes(),
      .uptimeSeconds = m.uptime_seconds(),
  };
}

// No Reserve here: the lists grow as elements are added. The writer works through the members in
// another order than resourcesFromProto, which makes no difference, since each field stands on its
// own.
void resourcesToProto(const types::HostResources& r, v1::HostResources* out) {
  copyStrings(r.switches, out->mutable_switches());
  for (const auto& v : r.volumes) {
    auto* m = out->add_volumes();
    m->set_name(v.name);
    m->set_path(v.path);
    m->set_size_bytes(v.sizeBytes);
    m->set_used_bytes(v.usedBytes);
    m->set_shared(v.shared);
    m->set_unlettered(v.unlettered);
    m->set_disk_unique_id(v.diskUniqueId);
    // Flags that are false look the same on the wire as flags that were not sent, so a reader gets
    // false from a peer that does not know the field.
    m->set_shares_disk_with_os(v.sharesDiskWithOS);
  }
  copyStrings(r.isos, out->mutable_isos());
  for (const auto& s : r.switchDetails) {
    auto* m = out->add_switch_details();
    m->set_name(s.name);
    copyStrings(s.netAdapters, m->mutable_net_adapters());
    m->set_allow_management_os(s.allowManagementOS);
    // Narrowed on the way out and widened with its sign on the way in, so a negative VLAN number
    // would come back negative.
    m->set_vlan_id(low32(s.vlanId));
  }
  for (const auto& v : r.managementVNICs) {
    auto* m = out->add_management_vnics();
    m->set_name(v.name);
    m->set_switch_name(v.switchName);
    m->set_vlan_id(low32(v.vlanID));
    copyStrings(v.dnsServers, m->mutable_dns_servers());
    m->set_profile(v.profile);
    // The inner list belongs to the vNIC just added, so the addresses must be added through m and
    // not through the outer message.
    for (const auto& a : v.addresses) {
      auto* am = m->add_addresses();
      am->set_address(a.address);
      am->set_kind(a.kind);
    }
    m->set_gateway(v.gateway);
    m->set_mtu_bytes(low32(v.mtuBytes));
    m->set_lso_enabled(v.lsoEnabled);
  }
}

// Fills the record member by member, because the nested lists need loops of their own. The simple
// string lists are taken over in one step.
types::HostResources resourcesFromProto(const v1::HostResources& m) {
  types::HostResources r;
  r.switches = strings(m.switches());
  for (const auto& s : m.switch_details()) {
    r.switchDetails.push_back(types::VirtualSwitchInfo{
        .name = s.name(),
        .netAdapters = strings(s.net_adapters()),
        .allowManagementOS = s.allow_management_os(),
        .vlanId = s.vlan_id(),
    });
  }
  for (const auto& v : m.volumes()) {
    r.volumes.push_back(types::StorageVolume{
        .name = v.name(),
        .path = v.path(),
        .sizeBytes = v.size_bytes(),
        .usedBytes = v.used_bytes(),
        .shared = v.shared(),
        .unlettered = v.unlettered(),
        .diskUniqueId = v.disk_unique_id(),
        .sharesDiskWithOS = v.shares_disk_with_os(),
    });
  }
  r.isos = strings(m.isos());
  for (const auto& v : m.management_vnics()) {
    // Built as a local first, so that its address list can be filled before it goes into the
    // result. The empty .addresses entry keeps its place in the declaration order and is filled
    // just below.
    types::ManagementVNICInfo info{
        .name = v.name(),
        .switchName = v.switch_name(),
        .vlanID = v.vlan_id(),
        .dnsServers = strings(v.dns_servers()),
        .profile = v.profile(),
        .addresses = {},
        .gateway = v.gateway(),
        .lsoEnabled = v.lso_enabled(),
        .mtuBytes = v.mtu_bytes(),
    };
    for (const auto& a : v.addresses())
      info.addresses.push_back(types::VNICAddress{.address = a.address(), .kind = a.kind()});
    // Moved, not copied: info is not used again, and its strings and lists would otherwise be
    // duplicated.
    r.managementVNICs.push_back(std::move(info));
  }
  return r;
}

// Reports on the library as the host sees it. isoLibrarySpecToProto is the counterpart that
// carries the configured path and credential.
void isoLibraryStatusToProto(const types::ISOLibraryStatus& s, v1::ISOLibraryStatus* out) {
  out->set_path(s.path);
  out->set_readable(s.readable);
  // Unset means there is no answer, which differs from false. The reader keeps the difference by
  // testing has_machine_readable.
  if (s.machineReadable) out->set_machine_readable(*s.machineReadable);
  out->set_message(s.message);
  copyStrings(s.isos, out->mutable_isos());
  if (!s.checkedAt.IsZero()) timeToProto(s.checkedAt, out->mutable_checked_at());
}

types::ISOLibraryStatus isoLibraryStatusFromProto(const v1::ISOLibraryStatus& m) {
  // The bool is wrapped in std::optional by hand because the two branches of ?: need a common
  // type, and a bare bool and std::nullopt have none.
  return types::ISOLibraryStatus{
      .path = m.path(),
      .readable = m.readable(),
      .machineReadable =
          m.has_machine_readable() ? std::optional<bool>(m.machine_readable()) : std::nullopt,
      .message = m.message(),
      .isos = strings(m.isos()),
      .checkedAt = timeFromProto(m.has_checked_at(), m.checked_at()),
  };
}

void windowsLicenceStatusToProto(const types::WindowsLicenceStatus& s,
                                 v1::WindowsLicenceStatus* out) {
  // Status and channel are plain text here, without an enum table, so wording unknown to this code
  // passes through.
  out->set_edition(s.edition);
  out->set_description(s.description);
  out->set_evaluation(s.evaluation);
  out->set_status(s.status);
  // Narrowed with its sign kept for values in int32 range: -1 goes out as -1 and is read back as
  // -1.
  out->set_grace_days_remaining(low32(s.graceDaysRemaining));
  out->set_channel(s.channel);
  out->set_partial_product_key(s.partialProductKey);
  out->set_kms_server(s.kmsServer);
  out->set_message(s.message);
  copyStrings(s.targetEditions, out->mutable_target_editions());
}

types::WindowsLicenceStatus windowsLicenceFromProto(const v1::WindowsLicenceStatus& m) {
  // The target editions are reported by the status and read back here, whereas specToProto leaves
  // the spec's own list of them out.
  return types::WindowsLicenceStatus{
      .edition = m.edition(),
      .description = m.description(),
      .evaluation = m.evaluation(),
      .status = m.status(),
      .graceDaysRemaining = m.grace_days_remaining(),
      .channel = m.channel(),
      .partialProductKey = m.partial_product_key(),
      .kmsServer = m.kms_server(),
      .targetEditions = strings(m.target_editions()),
      .message = m.message(),
  };
}

// Fills one entry. A host status carries at most one of these, a cluster status a list of them,
// and both go through this function.
void iscsiStatusToProto(const types::ISCSIStatus& s, v1::ISCSIStatus* out) {
  out->set_node(s.node);
  out->set_initiator_iqn(s.initiatorIQN);
  out->set_service_running(s.serviceRunning);
  copyStrings(s.portals, out->mutable_portals());
  for (const auto& x : s.sessions) {
    auto* m = out->add_sessions();
    m->set_target_iqn(x.targetIQN);
    m->set_connected(x.connected);
    m->set_persistent(x.persistent);
    m->set_paths(low32(x.paths));
  }
  out->set_mpio_installed(s.mpioInstalled);
  for (const auto& d : s.disks) {
    auto* m = out->add_disks();
    m->set_serial_number(d.serialNumber);
    m->set_number(low32(d.number));
    m->set_size_bytes(d.sizeBytes);
    m->set_target_iqn(d.targetIQN);
    // Always written, unlike the optional LUN in csvSourceToProto, so in a status a 0 is either
    // LUN 0 or a member never set.
    m->set_lun(low32(d.lun));
    m->set_clustered(d.clustered);
    m->set_offline(d.offline);
    m->set_contents(d.contents);
    m->set_contents_known(d.contentsKnown);
  }
  out->set_message(s.message);
  out->set_mpio_effective(s.mpioEffective);
}

types::ISCSIStatus iscsiStatusFromProto(const v1::ISCSIStatus& m) {
  // Default-initialised and then filled, since sessions and disks need loops. Members without a
  // value in the message end up empty, 0 or false.
  types::ISCSIStatus s;
  s.node = m.node();
  s.initiatorIQN = m.initiator_iqn();
  s.serviceRunning = m.service_running();
  s.portals = strings(m.portals());
  for (const auto& x : m.sessions()) {
    s.sessions.push_back(types::ISCSISession{
        .targetIQN = x.target_iqn(),
        .connected = x.connected(),
        .persistent = x.persistent(),
        .paths = x.paths(),
    });
  }
  s.mpioInstalled = m.mpio_installed();
  s.mpioEffective = m.mpio_effective();
  for (const auto& d : m.disks()) {
    s.disks.push_back(types::ISCSIDisk{
        .serialNumber = d.serial_number(),
        .number = d.number(),
        .sizeBytes = d.size_bytes(),
        .targetIQN = d.target_iqn(),
        .lun = d.lun(),
        .clustered = d.clustered(),
        .offline = d.offline(),
        .contents = d.contents(),
        .contentsKnown = d.contents_known(),
    });
  }
  s.message = m.message();
  return s;
}

// The list form for the cluster status. It keeps one record per message, in order, even when two
// name the same node.
std::vector<types::ISCSIStatus> iscsiStatusesFromProto(const Repeated<v1::ISCSIStatus>& in) {
  std::vector<types::ISCSIStatus> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) out.push_back(iscsiStatusFromProto(m));
  return out;
}

void importableVMsToProto(const std::vector<types::ImportableVM>& in,
                          Repeated<v1::ImportableVM>* out) {
  // Each VM is written in full, its incompatibilities included. No entry is left out for carrying
  // an error text; the error travels beside whatever else is known.
  for (const auto& v : in) {
    auto* m = out->Add();
    m->set_name(v.name);
    m->set_id(v.id);
    m->set_config_path(v.configPath);
    m->set_volume(v.volume);
    m->set_generation(v.generation);
    m->set_processor_count(v.processorCount);
    m->set_memory_startup_bytes(v.memoryStartupBytes);
    m->set_size_bytes(v.sizeBytes);
    m->set_saved_state(v.savedState);
    m->set_registered_elsewhere(v.registeredElsewhere);
    m->set_registered_on(v.registeredOn);
    m->set_in_use_elsewhere(v.inUseElsewhere);
    // Nested like the vNIC addresses: the elements belong to the VM message just added.
    for (const auto& i : v.incompatibilities) {
      auto* im = m->add_incompatibilities();
      im->set_code(i.code);
      im->set_message(i.message);
      im->set_kind(i.kind);
      im->set_remedy(i.remedy);
      im->set_fixable(i.fixable);
    }
    m->set_compatible(v.compatible);
    m->set_compat_known(v.compatKnown);
    m->set_error(v.error);
  }
}

// Kept apart from importableVMsFromProto so that the finished list can stand as one expression
// inside that function's designated initialisers.
std::vector<types::VMIncompatibility> incompatibilitiesFromProto(
    const Repeated<v1::VMIncompatibility>& in) {
  std::vector<types::VMIncompatibility> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    out.push_back(types::VMIncompatibility{
        .code = m.code(),
        .message = m.message(),
        .kind = m.kind(),
        .remedy = m.remedy(),
        .fixable = m.fixable(),
    });
  }
  return out;
}

// The reverse of importableVMsToProto. compatible and compatKnown are separate flags on the wire
// and are copied as sent; no rule between them is enforced here.
std::vector<types::ImportableVM> importableVMsFromProto(const Repeated<v1::ImportableVM>& in) {
  std::vector<types::ImportableVM> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    out.push_back(types::ImportableVM{
        .name = m.name(),
        .id = m.id(),
        .configPath = m.config_path(),
        .volume = m.volume(),
        .generation = m.generation(),
        .processorCount = m.processor_count(),
        .memoryStartupBytes = m.memory_startup_bytes(),
        .sizeBytes = m.size_bytes(),
        .savedState = m.saved_state(),
        .registeredElsewhere = m.registered_elsewhere(),
        .registeredOn = m.registered_on(),
        .inUseElsewhere = m.in_use_elsewhere(),
        .incompatibilities = incompatibilitiesFromProto(m.incompatibilities()),
        .compatible = m.compatible(),
        .compatKnown = m.compat_known(),
        .error = m.error(),
    });
  }
  return out;
}

// The scan's own details only. The VMs it concerns travel in a separate list of the host status.
void importScanToProto(const types::ImportScanStatus& s, v1::ImportScanStatus* out) {
  copyStrings(s.roots, out->mutable_roots());
  // No Timestamp is written when the record has no scan time, and importScanFromProto reads that
  // back as the zero time.
  if (!s.scannedAt.IsZero()) timeToProto(s.scannedAt, out->mutable_scanned_at());
  out->set_elapsed_ms(s.elapsedMs);
  out->set_truncated(s.truncated);
  out->set_message(s.message);
}

// Called only when the message holds a scan, so a status without one keeps an unset importScan
// instead of an empty scan.
types::ImportScanStatus importScanFromProto(const v1::ImportScanStatus& m) {
  return types::ImportScanStatus{
      .roots = strings(m.roots()),
      .scannedAt = timeFromProto(m.has_scanned_at(), m.scanned_at()),
      .elapsedMs = m.elapsed_ms(),
      .truncated = m.truncated(),
      .message = m.message(),
  };
}

// The counterpart of StatusFromProto further down, and the single place where a host status is
// written, whether alone or inside a whole host. A member added here needs a line there as well.
void statusToProto(const types::HostStatus& s, v1::HostStatus* out) {
  out->set_cluster_node(s.clusterNode);
  out->set_cluster_service(s.clusterService);
  out->set_cluster_node_of(s.clusterNodeOf);
  out->set_phase(phaseToProto(s.phase));
  out->set_observed_generation(s.observedGeneration);
  out->set_hyperv_installed(s.hyperVInstalled);
  out->set_reboot_required(s.rebootRequired);
  out->set_autonomous(s.autonomous);
  // Guarded, because timeToProto would otherwise be handed a Timestamp that the mutable_ call has
  // already marked present.
  if (!s.lastContact.IsZero()) timeToProto(s.lastContact, out->mutable_last_contact());
  // observedAt is the centre's stamp and stays here.
  inventoryToProto(s.inventory, out->mutable_inventory());
  conditionsToProto(s.conditions, out->mutable_conditions());
  metricsToProto(s.metrics, out->mutable_metrics());
  resourcesToProto(s.resources, out->mutable_resources());
  out->set_computer_name(s.computerName);
  out->set_domain(s.domain);
  out->set_agent_version(s.agentVersion);
  out->set_network_profile(s.networkProfile);
  // Goes out as one JSON text per VM. What the reader cannot decode it leaves out, so a mismatch
  // in the record's shape shows up as missing VMs, not as an error.
  observedVMsToJSON(s.observedVMs, out->mutable_observed_vms_json());
  out->set_in_maintenance(s.inMaintenance);
  // The optional parts are passed on only when set, and StatusFromProto tests the matching has_
  // functions. Dropping the test would turn "not reported" into a present but empty report.
  if (s.isoLibrary) isoLibraryStatusToProto(*s.isoLibrary, out->mutable_iso_library());
  if (s.iscsi) iscsiStatusToProto(*s.iscsi, out->mutable_iscsi());
  if (s.windowsLicence)
    windowsLicenceStatusToProto(*s.windowsLicence, out->mutable_windows_licence());
  importableVMsToProto(s.importableVMs, out->mutable_importable_vms());
  if (s.importScan) importScanToProto(*s.importScan, out->mutable_import_scan());
  migrationPassesToJSON(s.migrationPasses, out->mutable_migration_passes_json());
}

// ---------------------------------------------------------------------------
// The cluster spec (outward only).

void csvSourceToProto(const types::CSVSourceSpec& s, v1::CSVSourceSpec* out) {
  // Names the disk behind a cluster volume or a disk witness; clusterSpecToProto uses it for both.
  out->set_serial_number(s.serialNumber);
  out->set_target_iqn(s.targetIQN);
  if (s.lun) out->set_lun(low32(*s.lun));  // LUN 0 is a real LUN
}

void clusterSpecToProto(const types::ClusterSpec& s, v1::ClusterSpec* out) {
  // Unset members and an empty member list both reach the wire as an empty list.
  if (s.members) copyStrings(*s.members, out->mutable_members());
  out->set_management_ip(s.managementIP);
  // Always created, so a receiver finds a witness message with type NONE when the cluster has
  // none, and need not deal with a missing one.
  auto* w = out->mutable_witness();
  w->set_type(witnessTypeToProto(s.witness.type));
  w->set_file_share_path(s.witness.fileSharePath);
  w->set_cloud_account(s.witness.cloudAccount);
  // The disk source is optional and depends only on being set in the record, not on the witness
  // type sent above.
  if (s.witness.disk) csvSourceToProto(*s.witness.disk, w->mutable_disk());
  out->set_enable_s2d(s.enableS2D);
  for (const auto& v : s.volumes) {
    auto* m = out->add_volumes();
    m->set_name(v.name);
    m->set_size_bytes(v.sizeBytes);
    m->set_resiliency_type(v.resiliencyType);
    m->set_number_of_copies(low32(v.numberOfCopies));
    // A volume without a source leaves the sub-message absent, so the receiver can tell that no
    // particular disk was named.
    if (v.source) csvSourceToProto(*v.source, m->mutable_source());
  }
  // Uses the same helper as the host spec, so the cluster's settings and a host's own have the
  // same form on the wire.
  if (s.liveMigration) liveMigrationToProto(*s.liveMigration, out->mutable_live_migration());
  if (s.replicaBroker) {
    auto* m = out->mutable_replica_broker();
    m->set_name(s.replicaBroker->name);
    m->set_static_ip(s.replicaBroker->staticIP);
    m->set_storage_path(s.replicaBroker->storagePath);
  }
  if (s.isoLibrary) isoLibrarySpecToProto(*s.isoLibrary, out->mutable_iso_library());
  // Sent exactly as recorded. switches and defaultStoragePath reach the
  // agents through the members' host specs, never from here.
  if (s.storage) {
    // Created only when the record has a storage part. A kind missing from the table is then sent
    // as unspecified, with the iSCSI settings still attached if there are any.
    auto* m = out->mutable_storage();
    m->set_kind(static_cast<v1::ClusterStorageKind>(enumToProto(kStorageKinds, s.storage->kind)));
    if (s.storage->iscsi) iscsiSpecToProto(*s.storage->iscsi, m->mutable_iscsi());
  }
}

// ---------------------------------------------------------------------------
// The cluster status.

std::vector<types::ClusterGroupStatus> clusterGroupsFromProto(
    const Repeated<v1::ClusterGroup>& in) {
  // Reads what clusterStatusToProto writes inline. Groups keep their order, and a group without
  // resources gets an empty list.
  std::vector<types::ClusterGroupStatus> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    // A local for the same reason as in resourcesFromProto: the nested list is filled after the
    // initialiser and the whole is then moved into the result.
    types::ClusterGroupStatus g{
        .name = m.name(),
        .ownerNode = m.owner_node(),
        .state = m.state(),
        .groupType = m.group_type(),
        .resources = {},
    };
    for (const auto& r : m.resources())
      g.resources.push_back(
          types::ClusterResourceStatus{.name = r.name(), .type = r.type(), .state = r.state()});
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<types::CSVStatus> clusterCSVsFromProto(const Repeated<v1::ClusterCSV>& in) {
  // Health, state and the detached reason are copied as text, so a wording new to this code does
  // not cost the volume its entry.
  std::vector<types::CSVStatus> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    out.push_back(types::CSVStatus{
        .name = m.name(),
        .ownerNode = m.owner_node(),
        .state = m.state(),
        .serialNumber = m.serial_number(),
        .health = m.health(),
        .operational = m.operational(),
        .detachedReason = m.detached_reason(),
        .sizeBytes = m.size_bytes(),
        .freeBytes = m.free_bytes(),
    });
  }
  return out;
}

std::vector<types::ClusterNetworkStatus> clusterNetworksFromProto(
    const Repeated<v1::ClusterNetwork>& in) {
  // The metric is widened from 32 bits. The other members are text, copied without checking, the
  // CIDR included.
  std::vector<types::ClusterNetworkStatus> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    out.push_back(types::ClusterNetworkStatus{
        .name = m.name(),
        .cidr = m.cidr(),
        .role = m.role(),
        .state = m.state(),
        .metric = m.metric(),
    });
  }
  return out;
}

// Takes the whole cluster status, not the pool message, because only the status can say whether a
// pool was sent.
std::optional<types::ClusterPoolStatus> clusterPoolFromProto(const v1::ClusterStatus& s) {
  if (!s.has_pool()) return std::nullopt;
  // A reference into the status, valid as long as that message is. The returned record holds
  // copies.
  const auto& m = s.pool();
  return types::ClusterPoolStatus{
      .name = m.name(),
      .rawBytes = m.raw_bytes(),
      .allocatedBytes = m.allocated_bytes(),
      .health = m.health(),
      .operational = m.operational(),
      .unhealthyDisks = m.unhealthy_disks(),
      .disksInMaintenance = m.disks_in_maintenance(),
      .totalDisks = m.total_disks(),
      .resyncing = m.resyncing(),
      .resyncPercent = m.resync_percent(),
      .resyncRemainingBytes = m.resync_remaining_bytes(),
      .resyncJob = m.resync_job(),
  };
}

// The single writer for a cluster status, used alone and inside a whole cluster.
// ClusterStatusFromProto reads the same fields back.
void clusterStatusToProto(const types::ClusterStatus& s, v1::ClusterStatus* out) {
  out->set_state_unreadable(s.stateUnreadable);
  out->set_phase(phaseToProto(s.phase));
  out->set_observed_generation(s.observedGeneration);
  copyStrings(s.formedMembers, out->mutable_formed_members());
  out->set_s2d_enabled(s.s2dEnabled);
  conditionsToProto(s.conditions, out->mutable_conditions());
  for (const auto& g : s.groups) {
    auto* m = out->add_groups();
    m->set_name(g.name);
    m->set_owner_node(g.ownerNode);
    m->set_state(g.state);
    m->set_group_type(g.groupType);
    for (const auto& r : g.resources) {
      auto* rm = m->add_resources();
      rm->set_name(r.name);
      rm->set_type(r.type);
      rm->set_state(r.state);
    }
  }
  for (const auto& c : s.csvs) {
    auto* m = out->add_csvs();
    m->set_name(c.name);
    m->set_owner_node(c.ownerNode);
    m->set_state(c.state);
    m->set_health(c.health);
    m->set_operational(c.operational);
    m->set_detached_reason(c.detachedReason);
    m->set_size_bytes(c.sizeBytes);
    m->set_free_bytes(c.freeBytes);
    m->set_serial_number(c.serialNumber);
  }
  for (const auto& v : s.vms) {
    auto* m = out->add_cluster_vms();
    m->set_name(v.name);
    m->set_owner_node(v.ownerNode);
    m->set_state(v.state);
  }
  for (const auto& n : s.nodes) {
    auto* m = out->add_nodes();
    m->set_name(n.name);
    m->set_state(n.state);
    m->set_status_information(n.statusInformation);
  }
  // A cluster without a pool sends no pool message, so the reader can tell it from a pool of 0
  // bytes.
  if (s.pool) {
    const auto& p = *s.pool;
    auto* m = out->mutable_pool();
    m->set_name(p.name);
    m->set_raw_bytes(p.rawBytes);
    m->set_allocated_bytes(p.allocatedBytes);
    m->set_health(p.health);
    m->set_operational(p.operational);
    // The disk counts and the percentage are narrowed to 32 bits, while the byte counts are sent
    // whole.
    m->set_unhealthy_disks(low32(p.unhealthyDisks));
    m->set_total_disks(low32(p.totalDisks));
    m->set_resyncing(p.resyncing);
    m->set_resync_percent(low32(p.resyncPercent));
    m->set_resync_job(p.resyncJob);
    m->set_resync_remaining_bytes(p.resyncRemainingBytes);
    m->set_disks_in_maintenance(low32(p.disksInMaintenance));
  }
  for (const auto& n : s.networks) {
    auto* m = out->add_networks();
    m->set_name(n.name);
    m->set_cidr(n.cidr);
    m->set_role(n.role);
    m->set_state(n.state);
    m->set_metric(low32(n.metric));
  }
  // Unlike the spec, a status may have no witness message at all, meaning nothing was reported. A
  // message with type NONE means that a report exists but its type is empty or not in the table.
  if (s.witness) {
    auto* m = out->mutable_witness();
    m->set_type(witnessTypeToProto(s.witness->type));
    m->set_path(s.witness->path);
    m->set_state(s.witness->state);
    m->set_quorum_type(s.witness->quorumType);
  }
  if (s.replicaBroker) {
    auto* m = out->mutable_replica_broker();
    m->set_name(s.replicaBroker->name);
    m->set_state(s.replicaBroker->state);
    m->set_storage_location(s.replicaBroker->storageLocation);
  }
  out->set_functional_level(low32(s.functionalLevel));
  out->set_node_os_build(low32(s.nodeOSBuild));
  // Each add_iscsi call appends an empty entry for iscsiStatusToProto to fill, giving one message
  // per recorded status.
  for (const auto& i : s.iscsi) iscsiStatusToProto(i, out->add_iscsi());
  // observedAt, the member counters and contact and the shut-down marks
  // are the centre's bookkeeping and stay here.
}

// ---------------------------------------------------------------------------
// The VM spec (outward only).

void vmSpecToProto(const types::VMSpec& s, v1::VMSpec* out) {
  // The placement message is created even when both names are empty.
  auto* p = out->mutable_placement();
  p->set_host_name(s.placement.hostName);
  p->set_cluster_name(s.placement.clusterName);
  out->set_hyperv_generation(low32(s.hyperVGeneration));
  out->set_processor_count(low32(s.processorCount));
  out->set_memory_startup_bytes(s.memoryStartupBytes);
  // Present only for a VM with dynamic memory. Its absence is the signal, so limits of 0 must not
  // be sent in its place.
  if (s.dynamicMemory) {
    auto* m = out->mutable_dynamic_memory();
    m->set_min_bytes(s.dynamicMemory->minBytes);
    m->set_max_bytes(s.dynamicMemory->maxBytes);
  }
  // Disks and adapters keep the order of the record. A missing or repeated path is passed on as it
  // stands.
  for (const auto& d : s.disks) {
    auto* m = out->add_disks();
    m->set_path(d.path);
    m->set_size_bytes(d.sizeBytes);
    m->set_dynamic(d.dynamic);
  }
  for (const auto& a : s.networkAdapters) {
    // A distributed port has already been resolved into the switch name and
    // VLAN; the port's own name means nothing to a host.
    auto* m = out->add_network_adapters();
    m->set_name(a.name);
    m->set_switch_name(a.switchName);
    // Narrowed without a range check. The value sent is whatever VLAN the record holds by now.
    m->set_vlan_id(low32(a.vlanID));
    m->set_mac_address(a.macAddress);
  }
  // A desired state that the table does not list, an empty one included, goes out as unspecified
  // and so asks for none of the four states.
  out->set_desired_power_state(powerStateToProto(s.desiredPowerState));
  out->set_automatic_start_action(
      static_cast<v1::VMStartAction>(enumToProto(kStartActions, s.automaticStartAction)));
  out->set_iso_path(s.isoPath);
  // Replication present with enabled set to false is a different message from no replication at
  // all, and both forms are kept apart here.
  if (s.replication) {
    const auto& r = *s.replication;
    auto* m = out->mutable_replication();
    m->set_enabled(r.enabled);
    m->set_target_host(r.targetHost);
    m->set_target_cluster(r.targetCluster);
    m->set_replica_server(r.replicaServer);
    m->set_frequency_seconds(low32(r.frequencySeconds));
    m->set_authentication_type(r.authenticationType);
    m->set_port(low32(r.port));
  }
  out->set_secure_boot(s.secureBoot);
  // The order of the list is its meaning, and copyStrings preserves it.
  copyStrings(s.bootOrder, out->mutable_boot_order());
  out->set_computer_name(s.computerName);
  out->set_video_resolution(s.videoResolution);
  out->set_nested_virtualisation(s.nestedVirtualisation);
  out->set_tpm(s.tpm);
  if (s.integrationServices) {
    // Unset leaves the VM's setting alone, so each flag keeps its presence.
    const auto& i = *s.integrationServices;
    auto* m = out->mutable_integration_services();
    // For example, a heartbeat flag of false is written as false, while an unset one leaves no
    // trace in the message. Testing the flag's value instead of its presence would lose the
    // explicit false.
    if (i.guestServiceInterface) m->set_guest_service_interface(*i.guestServiceInterface);
    if (i.heartbeat) m->set_heartbeat(*i.heartbeat);
    if (i.keyValuePairExchange) m->set_key_value_pair_exchange(*i.keyValuePairExchange);
    if (i.shutdown) m->set_shutdown(*i.shutdown);
    if (i.timeSynchronisation) m->set_time_synchronisation(*i.timeSynchronisation);
    if (i.vss) m->set_vss(*i.vss);
  }
}

// ---------------------------------------------------------------------------
// The VM status.

std::string marshalObserved(const std::optional<types::VMObserved>& o) {
  // An empty text stands for "nothing observed". It cannot be mistaken for a record, because a
  // JSON value is never empty text.
  if (!o) return {};
  return json::Encode(*o);
}

std::optional<types::VMObserved> unmarshalObserved(const std::string& text) {
  // The reverse of marshalObserved, tested first so that absence is not treated as a decoding
  // failure.
  if (text.empty()) return std::nullopt;
  // A text that does not decode gives nullopt as well, so the caller cannot tell a malformed
  // observation from an absent one.
  return decodeRecord<types::VMObserved>(text);
}

// Checkpoint times are text on the wire, in whole seconds and in the
// offset the time carries, as the host writes them.
std::string checkpointTimeToText(const Time& t) {
  if (t.IsZero()) return {};
  // Rebuilding the time with 0 nanoseconds drops the fraction without rounding up: 12:30:45.9 at
  // +02:00 is written as 12:30:45 at +02:00. Passing the offset along keeps the local time the
  // host showed.
  return Time::FromUnix(t.Unix(), 0, t.OffsetSeconds()).Format();
}

Time checkpointTimeFromText(const std::string& text) {
  // A text that Parse refuses becomes the zero time, so one odd checkpoint time does not cost the
  // checkpoint or the status.
  auto t = Time::Parse(text);
  return t ? *t : Time{};
}

// Writes one message per checkpoint in the order of the record. The tree is carried by the parent
// names alone.
void checkpointsToProto(const std::vector<types::VMCheckpoint>& in,
                        Repeated<v1::VMCheckpoint>* out) {
  out->Reserve(static_cast<int>(in.size()));
  for (const auto& c : in) {
    auto* m = out->Add();
    m->set_name(c.name);
    m->set_parent_name(c.parentName);
    m->set_type(c.type);
    m->set_created_at(checkpointTimeToText(c.createdAt));
    m->set_is_current(c.isCurrent);
  }
}

// Neither checks that a named parent is in the list nor that only one checkpoint is marked
// current.
std::vector<types::VMCheckpoint> checkpointsFromProto(const Repeated<v1::VMCheckpoint>& in) {
  std::vector<types::VMCheckpoint> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& m : in) {
    out.push_back(types::VMCheckpoint{
        .name = m.name(),
        .parentName = m.parent_name(),
        .type = m.type(),
        .createdAt = checkpointTimeFromText(m.created_at()),
        .isCurrent = m.is_current(),
    });
  }
  return out;
}

// Receives the whole VM status for the same reason as clusterPoolFromProto: the presence test is
// made on the enclosing message.
std::optional<types::VMReplicationStatus> vmReplicationStatusFromProto(const v1::VMStatus& s) {
  if (!s.has_replication()) return std::nullopt;
  const auto& m = s.replication();
  return types::VMReplicationStatus{
      .mode = m.mode(),
      .state = m.state(),
      .health = m.health(),
      .primaryServer = m.primary_server(),
      .replicaServer = m.replica_server(),
      .lastReplicationTime = m.last_replication_time(),
      .frequencySeconds = m.frequency_seconds(),
  };
}

// The single writer for a VM status, used alone and inside a whole VM. VMStatusFromProto is its
// reader.
void vmStatusToProto(const types::VMStatus& s, v1::VMStatus* out) {
  out->set_phase(phaseToProto(s.phase));
  out->set_observed_generation(s.observedGeneration);
  out->set_power_state(powerStateToProto(s.powerState));
  out->set_assigned_memory_bytes(s.assignedMemoryBytes);
  out->set_cpu_usage_percent(low32(s.cpuUsagePercent));
  out->set_uptime_seconds(s.uptimeSeconds);
  conditionsToProto(s.conditions, out->mutable_conditions());
  // The image bytes are passed on unchanged and uninterpreted; the reader wraps them in Bytes
  // again.
  out->set_screen_png(s.screenPng.str());
  out->set_vm_id(s.vmId);
  out->set_guest_os(s.guestOS);
  out->set_ip_address(s.ipAddress);
  out->set_guest_fqdn(s.guestFQDN);
  checkpointsToProto(s.checkpoints, out->mutable_checkpoints());
  // Set without a test, because marshalObserved already encodes absence as empty text.
  out->set_observed_json(marshalObserved(s.observed));
  // Here absence is carried by the missing message instead, which vmReplicationStatusFromProto
  // tests.
  if (s.replication) {
    const auto& r = *s.replication;
    auto* m = out->mutable_replication();
    m->set_mode(r.mode);
    m->set_state(r.state);
    m->set_health(r.health);
    m->set_primary_server(r.primaryServer);
    m->set_replica_server(r.replicaServer);
    // Plain text on the wire, not a Timestamp, so neither the range check nor the zero-time rule
    // applies to it.
    m->set_last_replication_time(r.lastReplicationTime);
    m->set_frequency_seconds(low32(r.frequencySeconds));
  }
  out->set_memory_demand_bytes(s.memoryDemandBytes);
  out->set_memory_status(s.memoryStatus);
  out->set_heartbeat(s.heartbeat);
  out->set_screen_blank(s.screenBlank);
  // powerObservedAt, reportedBy and lastReportedAt are the centre's stamps.
}

}  // namespace

// ---------------------------------------------------------------------------
// Hosts.

v1::Host HostToProto(const types::Host& host) {
  // Built from a fresh message, which the appending helpers need. Metadata, spec and status are
  // all created through mutable_, so each is present even when the record is empty.
  v1::Host out;
  MetaToProto(host.meta, out.mutable_meta());
  specToProto(host.spec, out.mutable_spec());
  statusToProto(host.status, out.mutable_status());
  return out;
}

// Wraps the inner converter for callers that need the inventory alone. The message is returned by
// value and belongs to the caller.
v1::HostInventory InventoryToProto(const types::HostInventory& inv) {
  v1::HostInventory out;
  inventoryToProto(inv, &out);
  return out;
}

types::HostInventory InventoryFromProto(const v1::HostInventory& m) {
  return inventoryFromProto(m);
}

v1::HostStatus StatusToProto(const types::HostStatus& status) {
  v1::HostStatus out;
  statusToProto(status, &out);
  return out;
}

// Members that statusToProto keeps back, such as observedAt, are not touched and hold their
// defaults. Replacing a stored status with the result would therefore wipe them unless they are
// carried over.
types::HostStatus StatusFromProto(const v1::HostStatus& m) {
  types::HostStatus s;
  s.phase = enumFromProto(kPhases, m.phase());
  s.observedGeneration = m.observed_generation();
  s.hyperVInstalled = m.hyperv_installed();
  s.computerName = m.computer_name();
  s.domain = m.domain();
  s.clusterNode = m.cluster_node();
  s.clusterService = m.cluster_service();
  s.clusterNodeOf = m.cluster_node_of();
  s.rebootRequired = m.reboot_required();
  s.inMaintenance = m.in_maintenance();
  s.autonomous = m.autonomous();
  // The has_ tests here and below matter: without them an absent part would be read as the default
  // message and become a present but empty record.
  if (m.has_iso_library()) s.isoLibrary = isoLibraryStatusFromProto(m.iso_library());
  if (m.has_windows_licence()) s.windowsLicence = windowsLicenceFromProto(m.windows_licence());
  if (m.has_iscsi()) s.iscsi = iscsiStatusFromProto(m.iscsi());
  s.importableVMs = importableVMsFromProto(m.importable_vms());
  if (m.has_import_scan()) s.importScan = importScanFromProto(m.import_scan());
  // Can hold fewer entries than the message, as can observedVMs below, since texts that do not
  // decode are skipped.
  s.migrationPasses = migrationPassesFromJSON(m.migration_passes_json());
  s.agentVersion = m.agent_version();
  s.networkProfile = m.network_profile();
  s.lastContact = timeFromProto(m.has_last_contact(), m.last_contact());
  // An absent inventory, metrics or resources reads as the default
  // instance, which converts to the empty record.
  s.inventory = inventoryFromProto(m.inventory());
  s.metrics = metricsFromProto(m.metrics());
  s.resources = resourcesFromProto(m.resources());
  s.observedVMs = observedVMsFromJSON(m.observed_vms_json());
  s.conditions = conditionsFromProto(m.conditions());
  return s;
}

// ---------------------------------------------------------------------------
// Clusters.

v1::Cluster ClusterToProto(const types::Cluster& cluster) {
  // The same shape as HostToProto. There is no function for the opposite direction; of a cluster
  // only the status is read back.
  v1::Cluster out;
  MetaToProto(cluster.meta, out.mutable_meta());
  clusterSpecToProto(cluster.spec, out.mutable_spec());
  clusterStatusToProto(cluster.status, out.mutable_status());
  return out;
}

v1::ClusterStatus ClusterStatusToProto(const types::ClusterStatus& status) {
  v1::ClusterStatus out;
  clusterStatusToProto(status, &out);
  return out;
}

// Leaves the centre's own bookkeeping at its defaults, as StatusFromProto does, so a caller that
// wants to keep it must merge the result with the stored record.
types::ClusterStatus ClusterStatusFromProto(const v1::ClusterStatus& m) {
  types::ClusterStatus s;
  s.phase = enumFromProto(kPhases, m.phase());
  s.observedGeneration = m.observed_generation();
  s.formedMembers = strings(m.formed_members());
  s.s2dEnabled = m.s2d_enabled();
  s.conditions = conditionsFromProto(m.conditions());
  s.groups = clusterGroupsFromProto(m.groups());
  s.csvs = clusterCSVsFromProto(m.csvs());
  for (const auto& v : m.cluster_vms())
    s.vms.push_back(
        types::ClusterVMStatus{.name = v.name(), .ownerNode = v.owner_node(), .state = v.state()});
  for (const auto& n : m.nodes())
    s.nodes.push_back(types::ClusterNodeStatus{
        .name = n.name(), .state = n.state(), .statusInformation = n.status_information()});
  s.pool = clusterPoolFromProto(m);
  s.networks = clusterNetworksFromProto(m.networks());
  if (m.has_witness()) {
    const auto& w = m.witness();
    // NONE is not in the table and reads as "". A witness recorded as "None" thus goes out as NONE
    // and returns as an empty type, inside a witness record that is still present.
    s.witness = types::ClusterWitnessStatus{
        .type = enumFromProto(kWitnessTypes, w.type()),
        .path = w.path(),
        .state = w.state(),
        .quorumType = w.quorum_type(),
    };
  }
  s.iscsi = iscsiStatusesFromProto(m.iscsi());
  // Tested for presence, so a cluster without a broker does not end up with a nameless one.
  if (m.has_replica_broker()) {
    const auto& b = m.replica_broker();
    s.replicaBroker = types::ClusterReplicaBrokerStatus{
        .name = b.name(), .state = b.state(), .storageLocation = b.storage_location()};
  }
  s.functionalLevel = m.functional_level();
  s.nodeOSBuild = m.node_os_build();
  s.stateUnreadable = m.state_unreadable();
  return s;
}

// ---------------------------------------------------------------------------
// VMs.

v1::VM VMToProto(const types::VM& vm) {
  // Metadata, spec and status are again always present. The spec has no reader here, so what the
  // message carries of it cannot be turned back into a record by these functions.
  v1::VM out;
  MetaToProto(vm.meta, out.mutable_meta());
  vmSpecToProto(vm.spec, out.mutable_spec());
  vmStatusToProto(vm.status, out.mutable_status());
  return out;
}

v1::VMStatus VMStatusToProto(const types::VMStatus& status) {
  v1::VMStatus out;
  vmStatusToProto(status, &out);
  return out;
}

// powerObservedAt, reportedBy and lastReportedAt are not set here, because the wire does not carry
// them.
types::VMStatus VMStatusFromProto(const v1::VMStatus& m) {
  types::VMStatus s;
  s.phase = enumFromProto(kPhases, m.phase());
  s.observedGeneration = m.observed_generation();
  // An unspecified or unknown state comes in as "", never as Off, so a missing report is not
  // mistaken for a stopped VM.
  s.powerState = enumFromProto(kPowerStates, m.power_state());
  s.vmId = m.vm_id();
  s.guestOS = m.guest_os();
  s.ipAddress = m.ip_address();
  s.guestFQDN = m.guest_fqdn();
  s.assignedMemoryBytes = m.assigned_memory_bytes();
  s.memoryDemandBytes = m.memory_demand_bytes();
  s.memoryStatus = m.memory_status();
  s.heartbeat = m.heartbeat();
  s.screenBlank = m.screen_blank();
  s.cpuUsagePercent = m.cpu_usage_percent();
  s.uptimeSeconds = m.uptime_seconds();
  s.screenPng = Bytes(m.screen_png());
  s.checkpoints = checkpointsFromProto(m.checkpoints());
  // Empty text and text that does not decode both leave observed unset. The rest of the status is
  // kept either way.
  s.observed = unmarshalObserved(m.observed_json());
  s.replication = vmReplicationStatusFromProto(m);
  s.conditions = conditionsFromProto(m.conditions());
  return s;
}

}  // namespace wendrel::proto
