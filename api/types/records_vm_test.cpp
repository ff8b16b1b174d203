/*
 * Pins the exact JSON text of the VM records and the results of two predicates on them. The golden
 * tests encode records, empty and filled, and compare the output character by character; the
 * filled ones also send the expected text through strict decoding and back to text. The decoding
 * tests then check which inputs are accepted or refused and which fields the values land in. The
 * last two tests call SameAdapters and Deployable directly, without JSON. Each test builds its own
 * records, so they can run in any order, and they have only the time-parsing helper in common.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/types/host_status.h"
#include "api/types/vm.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {
namespace {

// A text that does not parse marks the test as failed and shows the text, but the caller still
// gets a zero time and carries on. The ASSERT macros could not be used here, because they return
// without a value and this function must return one.
Time At(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time{};
}

// What a value-initialised record writes: records and times always, the
// "written" scalars as their zero, and nothing that is left out when empty.
TEST(RecordsJson, VMEmptyRecordsGolden) {
  // The encoding happens while the table is being built, so got owns its text, while record and
  // want point at literals.
  struct Case {
    const char* record;
    std::string got;
    const char* want;
  } cases[] = {
      {"VMSpec", json::Encode(VMSpec{}),
       R"({"placement":{},"processorCount":0,"memoryStartupBytes":0,"desiredPowerState":""})"},
      {"VMStatus", json::Encode(VMStatus{}),
       R"({"phase":"","observedGeneration":0,"powerObservedAt":"0001-01-01T00:00:00Z",)"
       R"("lastReportedAt":"0001-01-01T00:00:00Z"})"},
      {"VMTemplate", json::Encode(VMTemplate{}),
       R"({"name":"","sourceDiskPath":"","createdAt":"0001-01-01T00:00:00Z",)"
       R"("status":{"capturedAt":"0001-01-01T00:00:00Z"}})"},
      {"ObservedVM", json::Encode(ObservedVM{}), R"({"name":""})"},
      {"VMObserved", json::Encode(VMObserved{}), "{}"},
      {"VMPlacementSpec", json::Encode(VMPlacementSpec{}), "{}"},
      {"DynamicMemorySpec", json::Encode(DynamicMemorySpec{}), R"({"minBytes":0,"maxBytes":0})"},
      {"VMDiskSpec", json::Encode(VMDiskSpec{}), R"({"path":""})"},
      {"VMNetworkAdapterSpec", json::Encode(VMNetworkAdapterSpec{}), R"({"name":"","switchName":""})"},
      {"VMIntegrationServices", json::Encode(VMIntegrationServices{}), "{}"},
      {"VMReplicationSpec", json::Encode(VMReplicationSpec{}), R"({"enabled":false})"},
      {"VMCheckpoint", json::Encode(VMCheckpoint{}), R"({"name":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"VMIntegrationServiceState", json::Encode(VMIntegrationServiceState{}),
       R"({"name":"","enabled":false})"},
      {"VMReplicationStatus", json::Encode(VMReplicationStatus{}), "{}"},
      {"VMTemplateStatus", json::Encode(VMTemplateStatus{}), R"({"capturedAt":"0001-01-01T00:00:00Z"})"},
      {"GuestProfileSpec", json::Encode(GuestProfileSpec{}), "{}"},
      {"GuestDomainJoinSpec", json::Encode(GuestDomainJoinSpec{}), R"({"domain":""})"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
  // record whose empty form has changed, each under its name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record;
}

// A record with every member set: members in their declared order, with
// their exact spellings, bound to the right fields; the text decodes back to
// the same record.
TEST(RecordsJson, VMFullRecordsGoldenAndRoundTrip) {
  // The values are chosen so that a dropped, swapped or narrowed member changes the text. Numbers
  // and strings mostly differ between neighbouring members for that reason; keep them distinct
  // when adding one.
  VMSpec spec;
  spec.placement.clusterName = "clu1";
  spec.hyperVGeneration = 2;
  spec.secureBoot = "linux";
  spec.videoResolution = "1920x1080";
  spec.computerName = "web01";
  spec.bootOrder = {"HardDrive", "NetworkAdapter"};
  spec.processorCount = 4;
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, so a narrower member would
  // turn it into 0 and the golden text would no longer match.
  spec.memoryStartupBytes = 4294967296;
  spec.dynamicMemory = DynamicMemorySpec{.minBytes = 1073741824, .maxBytes = 8589934592};
  spec.nestedVirtualisation = true;
  spec.tpm = true;
  // The second disk sets only its path. Its object in the text is therefore just {"path":...},
  // which shows that a zero size and a false dynamic flag are left out inside list elements too.
  spec.disks = {{.path = "C:\\VMs\\web01.vhdx", .sizeBytes = 10737418240, .dynamic = true},
                {.path = "D:\\data.vhdx"}};
  spec.networkAdapters = {{.name = "nic0",
                           .switchName = "SET1",
                           .vlanID = 120,
                           .dvportName = "web",
                           .macAddress = "00155D010203"}};
  // The member is an optional record and has to be given a value before its own members can be
  // set. Only two of the six services are set, and only those two appear in the text.
  spec.integrationServices.emplace();
  spec.integrationServices->heartbeat = true;
  // An explicit false is a setting of its own here and must show up as "vss":false, unlike the
  // plain flags that are left out when false.
  spec.integrationServices->vss = false;
  spec.isoPath = "E:\\iso\\x.iso";
  spec.desiredPowerState = "Running";
  spec.automaticStartAction = "StartIfRunning";
  spec.replication = VMReplicationSpec{.enabled = true,
                                       .targetHost = "hv02",
                                       .targetCluster = "clu2",
                                       .replicaServer = "broker.example",
                                       .frequencySeconds = 300,
                                       .authenticationType = "Kerberos",
                                       .port = 80};
  // Inside a raw string a backslash stands for itself, so the doubled ones are JSON escapes: the
  // path C:\VMs\web01.vhdx is written C:\\VMs\\web01.vhdx both in this text and in the ordinary
  // literal above. The pieces join without any space or newline, as the comparison is exact.
  const std::string specText =
      R"({"placement":{"clusterName":"clu1"},"hyperVGeneration":2,"secureBoot":"linux",)"
      R"("videoResolution":"1920x1080","computerName":"web01","bootOrder":["HardDrive","NetworkAdapter"],)"
      R"("processorCount":4,"memoryStartupBytes":4294967296,)"
      R"("dynamicMemory":{"minBytes":1073741824,"maxBytes":8589934592},)"
      R"("nestedVirtualisation":true,"tpm":true,)"
      R"("disks":[{"path":"C:\\VMs\\web01.vhdx","sizeBytes":10737418240,"dynamic":true},{"path":"D:\\data.vhdx"}],)"
      R"("networkAdapters":[{"name":"nic0","switchName":"SET1","vlanID":120,"dvportName":"web",)"
      R"("macAddress":"00155D010203"}],)"
      R"("integrationServices":{"heartbeat":true,"vss":false},"isoPath":"E:\\iso\\x.iso",)"
      R"("desiredPowerState":"Running","automaticStartAction":"StartIfRunning",)"
      R"("replication":{"enabled":true,"targetHost":"hv02","targetCluster":"clu2",)"
      R"("replicaServer":"broker.example","frequencySeconds":300,"authenticationType":"Kerberos","port":80}})";

  // This record goes into both the status and the observed VM below, so its text is kept in a
  // string of its own and spliced into both golden texts. A change here must be matched in that
  // one string only.
  VMObserved observed;
  observed.processorCount = 2;
  observed.memoryStartupBytes = 2147483648;
  // Dynamic memory is a plain flag in this record, with the two limits beside it, whereas a spec
  // holds a nested object with the limits inside.
  observed.dynamicMemory = true;
  observed.minBytes = 536870912;
  observed.maxBytes = 4294967296;
  observed.generation = 2;
  observed.disks = {{.path = "C:\\VMs\\a.vhdx"}};
  // The new element starts out value-initialised, so the members not assigned below stay empty and
  // must be missing from the adapter's text.
  observed.networkAdapters.resize(1);
  observed.networkAdapters[0].name = "nic0";
  observed.networkAdapters[0].switchName = "SET1";
  observed.networkAdapters[0].vlanID = 7;
  // VSS leaves enabled unset, yet the text has "enabled":false for it: this flag is written even
  // when false, so a reader can tell a service that is off from one that was not listed.
  observed.integrationServices = {{.name = "Heartbeat", .enabled = true}, {.name = "VSS"}};
  const std::string observedText =
      R"({"processorCount":2,"memoryStartupBytes":2147483648,"dynamicMemory":true,)"
      R"("minBytes":536870912,"maxBytes":4294967296,"generation":2,"disks":[{"path":"C:\\VMs\\a.vhdx"}],)"
      R"("networkAdapters":[{"name":"nic0","switchName":"SET1","vlanID":7}],)"
      R"("integrationServices":[{"name":"Heartbeat","enabled":true},{"name":"VSS","enabled":false}]})";
  // Shared in the same way as the observed settings. The last replication time is held as text and
  // not as a time, so it must come out exactly as it went in, with no conversion to the timestamp
  // form used elsewhere.
  VMReplicationStatus replication{.mode = "Primary",
                                  .state = "Replicating",
                                  .health = "Normal",
                                  .primaryServer = "hv01",
                                  .replicaServer = "hv02",
                                  .lastReplicationTime = "05/01/2024 10:00:00",
                                  .frequencySeconds = 30};
  const std::string replicationText =
      R"({"mode":"Primary","state":"Replicating","health":"Normal","primaryServer":"hv01",)"
      R"("replicaServer":"hv02","lastReplicationTime":"05/01/2024 10:00:00","frequencySeconds":30})";

  VMStatus status;
  status.phase = "Ready";
  status.observedGeneration = 3;
  // The offset and the half second are deliberate. The encoder has to write them back as given;
  // turning the time into UTC would give 08:00:00.5Z, the same instant but a different text.
  status.powerObservedAt = At("2024-05-01T10:00:00.5+02:00");
  status.reportedBy = "hv01";
  status.powerState = "Running";
  status.lastReportedAt = At("2024-05-01T08:00:01Z");
  status.vmId = "6c2f0a4e-1b7d-4c1e-9f3a-0d1e2f3a4b5c";
  status.guestOS = "Windows Server 2022";
  status.ipAddress = "10.0.0.5";
  status.guestFQDN = "web01.corp.example";
  status.assignedMemoryBytes = 4294967296;
  status.memoryDemandBytes = 1073741824;
  status.memoryStatus = "OK";
  status.heartbeat = "OkApplicationsHealthy";
  status.screenBlank = true;
  status.cpuUsagePercent = 12;
  status.uptimeSeconds = 3600;
  // Bytes are written as base64. The three bytes of "png" make exactly one group of four
  // characters, cG5n, so no padding is needed; the padded case has its own test further down.
  status.screenPng = Bytes("png");
  status.checkpoints = {{.name = "before patch",
                         .parentName = "base",
                         .type = "Standard",
                         .createdAt = At("2024-04-30T22:00:00Z"),
                         .isCurrent = true}};
  status.observed = observed;
  status.replication = replication;
  status.conditions = {{.type = "Reconciled",
                        .status = true,
                        .reason = "Applied",
                        .message = "spec applied",
                        .lastTransitionTime = At("2024-05-01T08:00:00Z")}};
  // The nested texts are inserted whole, which also proves that a record encodes the same way
  // inside another record as the expected text says, with no extra spacing or reordering.
  const std::string statusText =
      R"({"phase":"Ready","observedGeneration":3,"powerObservedAt":"2024-05-01T10:00:00.5+02:00",)"
      R"("reportedBy":"hv01","powerState":"Running","lastReportedAt":"2024-05-01T08:00:01Z",)"
      R"("vmId":"6c2f0a4e-1b7d-4c1e-9f3a-0d1e2f3a4b5c","guestOS":"Windows Server 2022",)"
      R"("ipAddress":"10.0.0.5","guestFQDN":"web01.corp.example","assignedMemoryBytes":4294967296,)"
      R"("memoryDemandBytes":1073741824,"memoryStatus":"OK","heartbeat":"OkApplicationsHealthy",)"
      R"("screenBlank":true,"cpuUsagePercent":12,"uptimeSeconds":3600,"screenPng":"cG5n",)"
      R"("checkpoints":[{"name":"before patch","parentName":"base","type":"Standard",)"
      R"("createdAt":"2024-04-30T22:00:00Z","isCurrent":true}],)"
      R"("observed":)" + observedText + R"(,"replication":)" + replicationText +
      R"(,"conditions":[{"type":"Reconciled","status":true,"reason":"Applied",)"
      R"("message":"spec applied","lastTransitionTime":"2024-05-01T08:00:00Z"}]})";

  // The same observed settings appear here under the key "config", while the status calls them
  // "observed".
  ObservedVM seen{.name = "web01",
                  .vmId = "6c2f",
                  .powerState = "Off",
                  .managed = true,
                  .clustered = true,
                  .guestOS = "Linux",
                  .ipAddress = "10.0.0.6",
                  .config = observed,
                  .replication = replication};
  const std::string seenText =
      R"({"name":"web01","vmId":"6c2f","powerState":"Off","managed":true,"clustered":true,)"
      R"("guestOS":"Linux","ipAddress":"10.0.0.6","config":)" + observedText +
      R"(,"replication":)" + replicationText + "}";

  VMTemplate tpl;
  tpl.name = "ws2022";
  tpl.description = "base image";
  // The literal stands for \\lib\ws2022.vhdx. JSON doubles each backslash again, which is why the
  // expected text starts the path with four of them.
  tpl.sourceDiskPath = "\\\\lib\\ws2022.vhdx";
  tpl.sourceHost = "hv01";
  tpl.sourceCluster = "clu1";
  tpl.diskSizeBytes = 21474836480;
  tpl.generalised = true;
  tpl.hyperVGeneration = 2;
  tpl.secureBoot = "windows";
  tpl.processorCount = 2;
  tpl.memoryStartupBytes = 2147483648;
  tpl.dynamicMemory = DynamicMemorySpec{.minBytes = 1, .maxBytes = 2};
  tpl.bootOrder = {"HardDrive"};
  tpl.networkAdapters.resize(1);
  // The switch name is left unset on purpose. It still appears as "switchName":"" because that
  // member is always written, while the unset VLAN and MAC address are left out.
  tpl.networkAdapters[0].name = "nic0";
  tpl.networkAdapters[0].dvportName = "web";
  tpl.additionalDisks = {{.path = "data.vhdx", .sizeBytes = 1024}};
  // The workgroup is set to an empty string, which counts the same as not setting it: the golden
  // text goes straight from domainJoin to runOnce.
  tpl.guest = GuestProfileSpec{.osFamily = "windows",
                               .timeZone = "W. Europe Standard Time",
                               .locale = "en-GB",
                               .organisationName = "Corp",
                               .adminPasswordSecret = "guest-admin",
                               .productKeySecret = "ws-key",
                               .domainJoin = GuestDomainJoinSpec{.domain = "corp.example",
                                                                 .ouPath = "OU=Servers",
                                                                 .credentialSecret = "joiner"},
                               .workgroup = "",
                               .runOnce = {"cmd /c echo one", "cmd /c echo two"}};
  tpl.createdAt = At("2024-05-01T09:00:00Z");
  tpl.createdBy = "admin";
  // The status is replaced as a whole, so a member not named here would fall back to its default
  // instead of keeping an earlier value.
  tpl.status = VMTemplateStatus{.phase = "Ready",
                                .message = "done",
                                .jobId = "0123456789abcdef0123456789abcdef",
                                .capturedAt = At("2024-05-01T09:30:00Z")};
  const std::string tplText =
      R"({"name":"ws2022","description":"base image","sourceDiskPath":"\\\\lib\\ws2022.vhdx",)"
      R"("sourceHost":"hv01","sourceCluster":"clu1","diskSizeBytes":21474836480,"generalised":true,)"
      R"("hyperVGeneration":2,"secureBoot":"windows","processorCount":2,"memoryStartupBytes":2147483648,)"
      R"("dynamicMemory":{"minBytes":1,"maxBytes":2},"bootOrder":["HardDrive"],)"
      R"("networkAdapters":[{"name":"nic0","switchName":"","dvportName":"web"}],)"
      R"("additionalDisks":[{"path":"data.vhdx","sizeBytes":1024}],)"
      R"("guest":{"osFamily":"windows","timeZone":"W. Europe Standard Time","locale":"en-GB",)"
      R"("organisationName":"Corp","adminPasswordSecret":"guest-admin","productKeySecret":"ws-key",)"
      R"("domainJoin":{"domain":"corp.example","ouPath":"OU=Servers","credentialSecret":"joiner"},)"
      R"("runOnce":["cmd /c echo one","cmd /c echo two"]},)"
      R"("createdAt":"2024-05-01T09:00:00Z","createdBy":"admin",)"
      R"("status":{"phase":"Ready","message":"done","jobId":"0123456789abcdef0123456789abcdef",)"
      R"("capturedAt":"2024-05-01T09:30:00Z"}})";

  // Each case encodes the built record, checks the golden text, decodes the
  // text strictly and checks it encodes to the same text again.
  struct Case {
    // Both texts are owned strings because some of the expected ones are put together at run time.
    // The function member hides the record type, so that one loop can handle records of different
    // types.
    const char* record;
    std::string got;
    std::string want;
    std::function<std::string(const std::string&)> reencode;
  };
  // The pointer argument only carries the type T to the lambda and is never dereferenced, which is
  // why the table can pass null pointers. What comes back is a function that decodes into a fresh
  // T and encodes it again.
  auto via = []<class T>(T*) {
    return [](const std::string& text) -> std::string {
      T back{};
      auto st = json::DecodeStrict(text, back);
      // The failure is returned as ordinary text. It cannot equal the expected JSON, so the
      // comparison below fails and prints the decoder's message along with it.
      if (!st) return "decode failed: " + st.error().message();
      return json::Encode(back);
    };
  };
  Case cases[] = {
      {"VMSpec", json::Encode(spec), specText, via(static_cast<VMSpec*>(nullptr))},
      {"VMStatus", json::Encode(status), statusText, via(static_cast<VMStatus*>(nullptr))},
      {"ObservedVM", json::Encode(seen), seenText, via(static_cast<ObservedVM*>(nullptr))},
      {"VMTemplate", json::Encode(tpl), tplText, via(static_cast<VMTemplate*>(nullptr))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.record;
    // The expected text is decoded, not the encoder's output, so the decoder is still checked
    // against the right input when the encoder has gone wrong.
    EXPECT_EQ(c.reencode(c.want), c.want) << c.record;
  }

  // Spot checks that decoding lands in the right fields, beyond the text.
  VMSpec backSpec;
  ASSERT_TRUE(json::Decode(specText, backSpec));
  // This must stay an ASSERT and come before the next two lines, since reading through an empty
  // optional is undefined behaviour.
  ASSERT_TRUE(backSpec.dynamicMemory.has_value());
  EXPECT_EQ(backSpec.dynamicMemory->minBytes, 1073741824u);
  EXPECT_EQ(backSpec.dynamicMemory->maxBytes, 8589934592u);
  EXPECT_EQ(backSpec.networkAdapters.at(0).dvportName, "web");
  EXPECT_EQ(backSpec.networkAdapters.at(0).vlanID, 120);
  VMStatus backStatus;
  ASSERT_TRUE(json::Decode(statusText, backStatus));
  EXPECT_EQ(backStatus.powerObservedAt, status.powerObservedAt);
  // Two hours are 7200 seconds. The offset is checked on its own so that a decoder which kept the
  // instant but lost the zone would be noticed.
  EXPECT_EQ(backStatus.powerObservedAt.OffsetSeconds(), 7200);
  EXPECT_EQ(backStatus.screenPng.str(), "png");
}

// Unset leaves a service as the host has it, so an explicit false must be
// written and read back as false, not dropped.
TEST(RecordsJson, VMIntegrationServicesTriState) {
  // All six are set to false, the value a writer that leaves out false flags would lose; such a
  // writer would produce {} here.
  VMIntegrationServices allOff{.guestServiceInterface = false,
                               .heartbeat = false,
                               .keyValuePairExchange = false,
                               .shutdown = false,
                               .timeSynchronisation = false,
                               .vss = false};
  const std::string allOffText =
      R"({"guestServiceInterface":false,"heartbeat":false,"keyValuePairExchange":false,)"
      R"("shutdown":false,"timeSynchronisation":false,"vss":false})";
  EXPECT_EQ(json::Encode(allOff), allOffText);

  VMIntegrationServices back;
  ASSERT_TRUE(json::DecodeStrict(allOffText, back));
  EXPECT_EQ(json::Encode(back), allOffText);

  using Member = std::optional<bool> VMIntegrationServices::*;
  // A pointer to member ties each JSON name to the field it must fill, so the loop below can read
  // that field without a branch for every service.
  struct Case {
    const char* text;
    Member member;
  } cases[] = {
      {R"({"guestServiceInterface":false})", &VMIntegrationServices::guestServiceInterface},
      {R"({"heartbeat":false})", &VMIntegrationServices::heartbeat},
      {R"({"keyValuePairExchange":false})", &VMIntegrationServices::keyValuePairExchange},
      {R"({"shutdown":false})", &VMIntegrationServices::shutdown},
      {R"({"timeSynchronisation":false})", &VMIntegrationServices::timeSynchronisation},
      {R"({"vss":false})", &VMIntegrationServices::vss},
  };
  // Lists each service once. A service added to the record needs an entry here and a row above, or
  // the loop will not look at it.
  const Member all[] = {&VMIntegrationServices::guestServiceInterface, &VMIntegrationServices::heartbeat,
                        &VMIntegrationServices::keyValuePairExchange,  &VMIntegrationServices::shutdown,
                        &VMIntegrationServices::timeSynchronisation,   &VMIntegrationServices::vss};
  for (const auto& c : cases) {
    VMIntegrationServices one;
    ASSERT_TRUE(json::DecodeStrict(c.text, one)) << c.text;
    for (Member m : all) {
      // Each text names one service. That one has to read back as false and the other five as
      // unset, so six texts give 36 checks, and two services with swapped names would fail on both
      // rows.
      if (m == c.member) {
        // Comparing with an optional that holds false rejects both a true value and an unset one;
        // testing the value alone would let a mistake through or read an empty optional.
        EXPECT_EQ(one.*m, std::optional<bool>(false)) << c.text;
      } else {
        EXPECT_FALSE((one.*m).has_value()) << c.text;
      }
    }
    EXPECT_EQ(json::Encode(one), c.text);
  }

  // Inside a spec: absent integration services are left out, present ones
  // with nothing set still write an empty object.
  VMSpec spec;
  spec.integrationServices = VMIntegrationServices{};
  // Only the present case is checked here. The absent one is covered by the VMSpec row of the
  // empty-record table, whose text has no such key.
  EXPECT_NE(json::Encode(spec).find(R"("integrationServices":{})"), std::string::npos);
}

// Covers bytes that are not text and a length that is not a multiple of three. The five bytes 89
// 50 4E 47 0D split into a full group, iVBO, and a group of two, which becomes Rw0= with one
// padding character.
TEST(RecordsJson, VMScreenPngBase64RoundTrip) {
  VMStatus status;
  // The length is passed explicitly so that the bytes are taken by count and not up to a
  // terminator. Keep it in step with the literal, where \x89 is a single byte.
  status.screenPng = Bytes(std::string("\x89PNG\r", 5));
  const std::string text = json::Encode(status);
  // A search is enough, because an otherwise empty status still writes its phase, generation and
  // times around this member.
  EXPECT_NE(text.find(R"("screenPng":"iVBORw0=")"), std::string::npos) << text;
  VMStatus back;
  ASSERT_TRUE(json::Decode(text, back));
  EXPECT_EQ(back.screenPng.str(), status.screenPng.str());
  // The space and the exclamation mark are outside the base64 alphabet, and the whole decode must
  // fail instead of skipping them. The record is not read afterwards, so what it holds after the
  // failure does not matter.
  EXPECT_FALSE(json::Decode(R"({"screenPng":"not base64!"})", back));
}

// Decoding: names match exactly, else ignoring case; strict decoding refuses
// members a record does not define at any depth; integer widths and
// signedness are enforced per member.
TEST(RecordsJson, VMDecodeTable) {
  // Each row holds a function and not a result, so decoding runs inside the loop and its error is
  // at hand when the outcome is wrong.
  struct Case {
    const char* name;
    std::function<Status()> decode;
    bool ok;
  };
  // The inner lambda keeps only the pointer to the text. That holds up because the rows pass
  // string literals, which live as long as the program; a temporary string would be gone by the
  // time the row runs.
  auto lenient = []<class T>(T*, const char* text) {
    return [text]() -> Status {
      T v{};
      return json::Decode(text, v);
    };
  };
  auto strict = []<class T>(T*, const char* text) {
    return [text]() -> Status {
      T v{};
      return json::DecodeStrict(text, v);
    };
  };
  // These null pointers are type tags for the two helpers above and are never read through.
  VMSpec* spec = nullptr;
  VMStatus* status = nullptr;
  VMTemplate* tpl = nullptr;
  VMDiskSpec* disk = nullptr;
  DynamicMemorySpec* dyn = nullptr;
  VMObserved* obs = nullptr;
  ImportableVM* imp = nullptr;
  VMIncompatibility* inc = nullptr;
  // The numbers sit on the edges of each width: 18446744073709551615 is 2^64-1, the largest
  // uint64; 2147483648 is 2^31, one above the int32 maximum; 9223372036854775808 is 2^63, one
  // above the int64 maximum. The adapter with the unknown member "vlan" appears twice with the
  // same body, refused by strict decoding and accepted by lenient.
  Case cases[] = {
      // uint64 sizes refuse negatives and fractions, accept the full range.
      {"VMSpec.memoryStartupBytes -1", lenient(spec, R"({"memoryStartupBytes":-1})"), false},
      {"VMSpec.memoryStartupBytes max", lenient(spec, R"({"memoryStartupBytes":18446744073709551615})"), true},
      {"VMSpec.memoryStartupBytes fraction", lenient(spec, R"({"memoryStartupBytes":1.5})"), false},
      {"VMDiskSpec.sizeBytes -1", lenient(disk, R"({"sizeBytes":-1})"), false},
      {"DynamicMemorySpec.maxBytes -1", lenient(dyn, R"({"maxBytes":-1})"), false},
      {"VMStatus.assignedMemoryBytes -1", lenient(status, R"({"assignedMemoryBytes":-1})"), false},
      {"VMStatus.memoryDemandBytes -1", lenient(status, R"({"memoryDemandBytes":-1})"), false},
      {"VMObserved.minBytes -1", lenient(obs, R"({"minBytes":-1})"), false},
      {"VMTemplate.diskSizeBytes -1", lenient(tpl, R"({"diskSizeBytes":-1})"), false},
      {"VMTemplate.memoryStartupBytes -1", lenient(tpl, R"({"memoryStartupBytes":-1})"), false},
      // int64 members take negatives.
      {"VMSpec.processorCount -1", lenient(spec, R"({"processorCount":-1})"), true},
      {"VMStatus.cpuUsagePercent over int32", lenient(status, R"({"cpuUsagePercent":4294967296})"), true},
      // int32 widths of the importable-VM report.
      {"ImportableVM.generation over int32", lenient(imp, R"({"generation":2147483648})"), false},
      {"ImportableVM.generation int32 max", lenient(imp, R"({"generation":2147483647})"), true},
      {"ImportableVM.processorCount over int32", lenient(imp, R"({"processorCount":2147483648})"), false},
      {"ImportableVM.memoryStartupBytes over int32", lenient(imp, R"({"memoryStartupBytes":4294967296})"), true},
      {"ImportableVM.memoryStartupBytes signed", lenient(imp, R"({"memoryStartupBytes":-1})"), true},
      {"ImportableVM.sizeBytes over int64", lenient(imp, R"({"sizeBytes":9223372036854775808})"), false},
      {"ImportableVM.sizeBytes over int32", lenient(imp, R"({"sizeBytes":8589934592})"), true},
      {"VMIncompatibility.code over int32", lenient(inc, R"({"code":2147483648})"), false},
      {"VMIncompatibility.code int32 min", lenient(inc, R"({"code":-2147483648})"), true},
      // Strict decoding, as the desired-state bodies use it.
      {"strict unknown top", strict(spec, R"({"placement":{},"cpus":2})"), false},
      {"strict unknown in adapter", strict(spec, R"({"networkAdapters":[{"name":"a","vlan":3}]})"), false},
      {"strict unknown in template guest",
       strict(tpl, R"({"guest":{"domainJoin":{"domain":"d","password":"x"}}})"), false},
      {"lenient unknown in adapter", lenient(spec, R"({"networkAdapters":[{"name":"a","vlan":3}]})"), true},
      {"strict case-folded names", strict(spec, R"({"PLACEMENT":{"hostname":"h"},"DesiredPowerState":"Off"})"),
       true},
      {"VMStatus.screenBlank as text", lenient(status, R"({"screenBlank":"true"})"), false},
  };
  for (const auto& c : cases) {
    Status st = c.decode();
    // The error is read only when the decode failed, as a success has none to show. A row that was
    // wrongly accepted therefore prints just its name.
    EXPECT_EQ(bool(st), c.ok) << c.name << (st ? "" : " -> " + st.error().message());
  }

  // The table only shows that folded names are accepted; this shows that the values arrive. VLANID
  // belongs to an adapter and not to the top level, and lenient decoding passes over it.
  VMSpec folded;
  ASSERT_TRUE(json::Decode(R"({"PLACEMENT":{"hostname":"h"},"DesiredPowerState":"Off","VLANID":1})", folded));
  EXPECT_EQ(folded.placement.hostName, "h");
  EXPECT_EQ(folded.desiredPowerState, "Off");

  // Checks the stored values and not just acceptance: 8589934592 is 2^33 and would become 0 in 32
  // bits, and the negative numbers must keep their sign.
  ImportableVM wide;
  ASSERT_TRUE(json::Decode(R"({"memoryStartupBytes":-5,"sizeBytes":8589934592,"generation":-2})", wide));
  EXPECT_EQ(wide.memoryStartupBytes, -5);
  EXPECT_EQ(wide.sizeBytes, 8589934592);
  EXPECT_EQ(wide.generation, -2);
}

// Starts from one adapter with all five members filled and changes one member at a time, so a
// comparison that forgot a member fails on exactly that line.
TEST(RecordPredicates, SameAdapters) {
  const std::vector<VMNetworkAdapterSpec> base{{.name = "n1", .switchName = "A", .vlanID = 10,
                                                .dvportName = "p1", .macAddress = "00155D000001"}};
  // The edit is applied to a copy, so base stays as it was and each check differs from it in one
  // member only.
  auto changed = [&](const std::function<void(VMNetworkAdapterSpec&)>& edit) {
    auto copy = base;
    edit(copy[0]);
    return SameAdapters(base, copy);
  };
  EXPECT_TRUE(SameAdapters(base, base));
  EXPECT_TRUE(SameAdapters({}, {}));
  // Lists of different length are unequal, and the comparison must not read past the end of the
  // shorter one.
  EXPECT_FALSE(SameAdapters(base, {}));
  EXPECT_FALSE(changed([](auto& a) { a.name = "n2"; }));
  // Only the case differs from "A", so switch names are compared exactly.
  EXPECT_FALSE(changed([](auto& a) { a.switchName = "a"; }));
  EXPECT_FALSE(changed([](auto& a) { a.vlanID = 11; }));
  EXPECT_FALSE(changed([](auto& a) { a.dvportName.clear(); }));
  EXPECT_FALSE(changed([](auto& a) { a.macAddress = "00155D000002"; }));
}

// A template can be deployed only when its phase is exactly "Ready" and it has a source disk path.
// Other case, a leading space, an empty phase and an empty path each turn the answer to false.
TEST(RecordPredicates, VMDeployable) {
  struct Case {
    const char* phase;
    const char* sourceDiskPath;
    bool want;
  } cases[] = {
      {"Ready", "\\\\lib\\ws2022.vhdx", true},
      {"ready", "\\\\lib\\ws2022.vhdx", false},
      {"READY", "\\\\lib\\ws2022.vhdx", false},
      {" Ready", "\\\\lib\\ws2022.vhdx", false},
      {"Ready", "", false},
      {"Capturing", "\\\\lib\\ws2022.vhdx", false},
      {"Failed", "\\\\lib\\ws2022.vhdx", false},
      {"", "\\\\lib\\ws2022.vhdx", false},
  };
  for (const auto& c : cases) {
    // A new template for each row keeps values from leaking between rows. Nothing else is set, so
    // the first row also shows that no other member is required.
    VMTemplate t;
    t.status.phase = c.phase;
    t.sourceDiskPath = c.sourceDiskPath;
    // The quotes around the values make an empty phase or the leading space in " Ready" visible in
    // a failure message.
    EXPECT_EQ(Deployable(t), c.want) << "phase=\"" << c.phase << "\" path=\"" << c.sourceDiskPath << "\"";
  }
}

}  // namespace
}  // namespace wendrel::types
