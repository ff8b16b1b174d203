// The template library and VM capture over REST on each store: the PUT's
// checks in their order, edits that keep what the centre owns, the
// availability read-out, the delete guard, the capture's refusals, job and
// record, and the writes that must not undo one another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/rest/job_rows_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/templates.h"
#include "centre/templates/settle.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ErrorBody;

// The two members a view adds to the record.
struct viewExtras {
  // Extras overwrites these defaults from the text it is given. hasUnavailable is held apart from
  // unavailable so that a view which leaves the member out can be told from one that writes it as
  // an empty string.
  bool deployable = false;
  std::string unavailable;
  bool hasUnavailable = false;
};
// Searches the raw text rather than parsing it, so it works on one view and on a list alike. On a
// list it finds the first "unavailable" and cuts at the last brace, so the reason decodes only
// when the template that has it is the last one listed; the list test that reads a reason stores a
// single template.
viewExtras Extras(const std::string& body) {
  viewExtras out;
  out.deployable = body.find("\"deployable\":true") != std::string::npos;
  const auto at = body.find(",\"unavailable\":");
  out.hasUnavailable = at != std::string::npos;
  if (out.hasUnavailable) {
    // 15 is the length of the searched text: a comma, the 13 characters of the quoted name and a
    // colon. What is left starts at the opening quote of the value.
    std::string rest = body.substr(at + 15);
    // Cutting at the last closing brace leaves just the JSON string, and parsing it undoes the
    // escapes, so tests compare plain text.
    auto decoded = json::Parse<std::string>(rest.substr(0, rest.rfind('}')));
    // The marker matches no expected reason, so a value that does not decode fails the comparison
    // instead of passing as empty.
    out.unavailable = decoded.value_or("<undecodable>");
  }
  return out;
}

// Also used on a view's body, so the parse has to accept the two extra members that the PUT route
// refuses. EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
// failed parse the test goes on with an empty template and its later checks fail as well.
types::VMTemplate Record(const std::string& body) {
  auto t = json::Parse<types::VMTemplate>(body);
  EXPECT_TRUE(t.has_value()) << body;
  return t.value_or(types::VMTemplate{});
}

// A cluster with just the two things the availability rule reads: a name and the reported volumes.
// The volume names are given as a report writes them, for example "Cluster Disk 1 (Volume1)".
types::Cluster ClusterWithCSVs(std::string name, std::vector<std::string> csvs) {
  types::Cluster c;
  c.meta.name = std::move(name);
  for (auto& n : csvs) c.status.csvs.push_back({.name = std::move(n)});
  return c;
}

// ===========================================================================
// The rules on their own.

TEST(RestTemplatesProfile, FirstFailingRuleWins) {
  // The number in the message counts from 1: the disk without a size is at index 1 of the array,
  // so it is disk 2.
  const std::string disk2 = "additional disk 2 has no size; a data disk created at deploy needs one";
  struct Case {
    const char* name;
    std::string profileJSON;  // members of a template
    std::string want;         // "" accepts
  };
  // A maximum of 0 means no maximum, so a minimum of 4294967296 with 0 passes while 5 against 4 is
  // refused. Blanks count differently by member: a domain or credential of one space is missing,
  // but a workgroup of one space beside a domain counts as set. The row with generation 9 and -1
  // processors breaks two rules and must give the generation's message.
  const Case cases[] = {
      {"nothing set", "{}", ""},
      {"generation 0, 1 and 2", R"({"hyperVGeneration":2})", ""},
      {"generation 3", R"({"hyperVGeneration":3})", "hyperVGeneration must be 1 or 2"},
      {"negative generation", R"({"hyperVGeneration":-1})", "hyperVGeneration must be 1 or 2"},
      {"secure boot in any case", R"({"secureBoot":"Windows"})", ""},
      {"secure boot off", R"({"secureBoot":"OFF"})", ""},
      {"unknown secure boot", R"({"secureBoot":"uefi"})",
       R"(secureBoot must be "windows", "linux" or "off")"},
      {"negative processors", R"({"processorCount":-1})", "processorCount cannot be negative"},
      {"dynamic max 0 passes", R"({"dynamicMemory":{"minBytes":4294967296,"maxBytes":0}})", ""},
      {"dynamic min above max", R"({"dynamicMemory":{"minBytes":5,"maxBytes":4}})",
       "dynamic memory minimum is above its maximum"},
      {"second disk without size",
       R"({"additionalDisks":[{"path":"a","sizeBytes":1},{"path":"b"}]})", disk2},
      {"the first rule first", R"({"hyperVGeneration":9,"processorCount":-1})",
       "hyperVGeneration must be 1 or 2"},
      {"windows guest", R"({"guest":{"osFamily":"Windows"}})", ""},
      {"linux guest", R"({"guest":{"osFamily":"linux"}})",
       R"(guest.osFamily must be "windows" (Linux guests use cloud-init, which is not implemented))"},
      {"blank join domain", R"({"guest":{"domainJoin":{"domain":" ","credentialSecret":"d1"}}})",
       "guest.domainJoin.domain is required when joining a domain"},
      {"blank join credential", R"({"guest":{"domainJoin":{"domain":"corp","credentialSecret":" "}}})",
       "guest.domainJoin.credentialSecret is required: joining a domain needs an account permitted "
       "to do it"},
      {"domain and a blank workgroup",
       R"({"guest":{"domainJoin":{"domain":"corp","credentialSecret":"d1"},"workgroup":" "}})",
       "a guest cannot both join a domain and a workgroup; clear one of them"},
      {"domain only", R"({"guest":{"domainJoin":{"domain":"corp","credentialSecret":"d1"}}})", ""},
      {"workgroup only", R"({"guest":{"workgroup":"WG"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = json::Parse<types::VMTemplate>(c.profileJSON);
    // Needed before the dereference below, as a failed parse holds no template. It ends the whole
    // test, so the rows after a bad one do not run.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    const Status got = validateTemplateProfile(*t);
    // A Status that tests true is a success and is turned into the empty text, which is how a row
    // says that its profile is accepted. The whole message is compared, not a part of it.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
}

TEST(RestTemplatesView, ReasonsAndDeployable) {
  // Both names come from the template, not from the report: the volume as its path spells it and
  // the cluster as sourceCluster spells it, here C1 although the record found is c1.
  const std::string gone =
      "its image is on Cluster Shared Volume Volume1, which C1 no longer has";
  // The first two entries fold to the same key. The second does report Volume1, so if it replaced
  // the first, the first row below would turn deployable. The entry for c3 has blanks and another
  // case inside the parentheses, and must still match Volume1.
  const templateClusterIndex clusters({
      ClusterWithCSVs("c1", {"Cluster Disk 2 (Volume2)"}),
      ClusterWithCSVs("C1", {"Cluster Disk 1 (Volume1)"}),  // a later spelling: not taken
      ClusterWithCSVs("quiet", {}),
      ClusterWithCSVs("c3", {"Cluster Disk 1 ( volume1 )"}),
  });
  struct Case {
    const char* name;
    std::string path, cluster, host, phase;
    bool deployable;
    std::string unavailable;
  };
  // A reason needs a known cluster that reports at least one volume and lacks the template's. An
  // unknown cluster, an empty report, a path off the shared volumes or a host as the source gives
  // no reason. The last four rows are not deployable and still have no reason, since the phase or
  // the missing image already explains it. The phase is compared exactly, so "ready" is not
  // "Ready".
  const Case cases[] = {
      {"volume gone, named as the template writes it", "C:\\ClusterStorage\\Volume1\\T.vhdx", "C1",
       "", "Ready", false, gone},
      {"forward slashes", "c:/clusterstorage/volume1/t.vhdx", "C1", "", "Ready", false,
       "its image is on Cluster Shared Volume volume1, which C1 no longer has"},
      {"a cluster reporting no volumes", "C:\\ClusterStorage\\Volume1\\T.vhdx", "quiet", "",
       "Ready", true, ""},
      {"the volume reported in another case", "C:\\ClusterStorage\\Volume1\\T.vhdx", "c3", "",
       "Ready", true, ""},
      {"an unknown cluster", "C:\\ClusterStorage\\Volume1\\T.vhdx", "c9", "", "Ready", true, ""},
      {"not on a shared volume", "D:\\Templates\\T.vhdx", "c1", "", "Ready", true, ""},
      {"a host's image", "C:\\ClusterStorage\\Volume1\\T.vhdx", "", "h1", "Ready", true, ""},
      {"capturing", "D:\\T.vhdx", "", "h1", "Capturing", false, ""},
      {"failed", "D:\\T.vhdx", "", "h1", "Failed", false, ""},
      {"ready in another case", "D:\\T.vhdx", "", "h1", "ready", false, ""},
      {"no image", "", "", "h1", "Ready", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::VMTemplate t;
    t.name = "T";
    t.sourceDiskPath = c.path;
    t.sourceCluster = c.cluster;
    t.sourceHost = c.host;
    t.status.phase = c.phase;
    const std::string view = viewTemplate(clusters, t);
    const viewExtras x = Extras(view);
    EXPECT_EQ(x.deployable, c.deployable) << view;
    // The member has to be absent when there is no reason; an empty string in the view would fail
    // here.
    EXPECT_EQ(x.hasUnavailable, !c.unavailable.empty()) << view;
    EXPECT_EQ(x.unavailable, c.unavailable);
    // The record's members come first, exactly as the codec writes them.
    std::string record = json::Encode(t);
    // Taking off the closing brace makes the encoded record a prefix of the view. For a record
    // ending in "} the view must go on with a comma and "deployable", so this fails if a member is
    // added, dropped or moved among the record's own.
    record.pop_back();
    EXPECT_THAT(view, StartsWith(record + ",\"deployable\":"));
  }
}

TEST(RestTemplatesView, CapturedAtIsAlwaysWrittenAndTextIsEscaped) {
  types::VMTemplate t;
  t.name = "a<b>&c";
  t.status.phase = "Ready";
  // The empty braces are an index without clusters, in which no cluster is found, so no reason can
  // arise.
  const std::string view = viewTemplate({}, t);
  // The time was never set. It is written as the first instant of year 1 instead of being left
  // out, so a reader has to take that value as "not captured yet".
  EXPECT_THAT(view, HasSubstr("\"capturedAt\":\"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(view, HasSubstr("a\\u003cb\\u003e\\u0026c"));
  EXPECT_THAT(view, Not(HasSubstr("unavailable")));
  EXPECT_EQ(view.back(), '}');
}

// Gives the VM values that a capture must copy beside values that it must leave behind, then
// checks the record for a VM placed on a host and again for one placed on a cluster.
TEST(TemplateCaptureFromVM, HardwareAndSource) {
  types::VM vm;
  vm.meta.name = "web01";
  vm.spec.hyperVGeneration = 2;
  vm.spec.secureBoot = "Windows";
  vm.spec.processorCount = 4;
  // 8 GiB, 8589934592 bytes. The ull suffix matters: the shift would overflow a 32-bit int.
  vm.spec.memoryStartupBytes = 8ull << 30;
  vm.spec.dynamicMemory = types::DynamicMemorySpec{.minBytes = 1, .maxBytes = 9};
  vm.spec.bootOrder = {"disk", "net"};
  vm.spec.networkAdapters = {{.name = "nic0", .switchName = "S", .vlanID = 7,
                              .dvportName = "prod", .macAddress = "00-15-5D-00-00-01"}};
  // Neither this disk nor its size may reach the template. The image is the new file at dest,
  // additionalDisks stays empty, and diskSizeBytes is 0 until the capture is settled.
  vm.spec.disks = {{.path = "D:\\web01.vhdx", .sizeBytes = 5}};
  vm.spec.computerName = "WEB01";
  const captureRequest req{.name = "Gold", .description = "d", .dest = "E:\\L\\Gold.vhdx",
                           .generalise = true, .host = "h1", .actor = "ann",
                           .now = Time::FromUnix(1700000000)};

  // Differs in case from the request's host, so the check below can tell which of the two was
  // copied.
  vm.spec.placement.hostName = "H1";
  types::VMTemplate t = templateFromVM(vm, req);
  EXPECT_EQ(t.sourceHost, "h1") << "the host that runs it, as registered";
  EXPECT_EQ(t.sourceCluster, "");
  // Encoding both sides compares each member that the codec writes, without a list of them here.
  EXPECT_EQ(json::Encode(t.networkAdapters), json::Encode(vm.spec.networkAdapters));
  EXPECT_EQ(json::Encode(t.dynamicMemory), json::Encode(vm.spec.dynamicMemory));
  EXPECT_EQ(t.bootOrder, vm.spec.bootOrder);
  EXPECT_EQ(t.hyperVGeneration, 2);
  EXPECT_EQ(t.secureBoot, "Windows");
  EXPECT_EQ(t.processorCount, 4);
  EXPECT_EQ(t.memoryStartupBytes, 8ull << 30);
  EXPECT_TRUE(t.additionalDisks.empty());
  // The VM has a computer name, yet the template gets no guest profile from it.
  EXPECT_FALSE(t.guest.has_value());
  EXPECT_EQ(t.diskSizeBytes, 0u);
  EXPECT_TRUE(t.generalised);
  EXPECT_EQ(t.createdBy, "ann");
  EXPECT_EQ(t.createdAt, req.now);
  // The full text also pins what is left out: an empty job ID does not appear, as the record is
  // made before its job.
  EXPECT_EQ(json::Encode(t.status),
            R"({"phase":"Capturing","message":"copying the image into the library",)"
            R"("capturedAt":"0001-01-01T00:00:00Z"})");

  // Assigning the whole placement clears hostName as well. The template then names the cluster in
  // the VM's own spelling and leaves sourceHost empty, although the request still carries h1: a
  // capture records one source, not two.
  vm.spec.placement = {.clusterName = "Prod-C"};
  t = templateFromVM(vm, req);
  EXPECT_EQ(t.sourceCluster, "Prod-C");
  EXPECT_EQ(t.sourceHost, "");
}

// ===========================================================================
// The library's routes.

constexpr std::string_view kGold =
    R"({"sourceDiskPath":"C:\\ClusterStorage\\Volume1\\Gold.vhdx","sourceCluster":"C1",)"
    R"("secureBoot":"Windows"})";

template <class Factory>
class RestTemplates : public testing::StoreServerTest<Factory> {
 protected:
  // Each request a millisecond after the one before, so that the records
  // it leaves sort in the order they were made.
  RestTemplates()
      : testing::StoreServerTest<Factory>({.failing = true, .step = std::chrono::milliseconds(1)}) {}

  // The name goes into the URL untouched, so callers encode it themselves: "%20Gold%20" reaches
  // the handler as Gold with a blank on both sides.
  http::httptest::Recorder put(std::string_view name, std::string body) {
    return this->call("PUT", "/api/v1/templates/" + std::string(name), std::move(body));
  }
  // Two layers are folded here. The outer one says whether the read worked and fails the test when
  // it did not; the inner one is empty when no such template exists, and that is what the caller
  // sees.
  std::optional<types::VMTemplate> stored(const std::string& name) {
    auto got = this->S().GetVMTemplate(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // Writes straight to the store, past the route's checks and its audit, so a test can set up
  // states that a PUT would refuse or not produce. The ASSERT leaves just this helper, not the
  // test that called it.
  void store(const types::VMTemplate& t) { ASSERT_TRUE(this->S().PutVMTemplate(Context(), t)); }
  // Returns the job as it was when queued, before the change of state below. Callers here use its
  // ID and nothing else; the state has to be read from the store.
  types::Job enqueue(const std::string& kind, const std::string& state) {
    auto j = this->S().EnqueueJob(Context(), types::Job{.hostName = "h1", .kind = kind});
    EXPECT_TRUE(j.has_value());
    if (state != "Pending") {
      EXPECT_TRUE(this->S().UpdateJobState(Context(), j->id, state, ""));
    }
    return *j;
  }
  // The audit records of kind: written finished, where a capture's own job
  // of the same kind waits for its agent.
  std::vector<types::Job> audits(std::string_view kind) {
    std::vector<types::Job> out;
    for (auto& j : this->jobsOfKind(kind)) {
      // The state is what separates the two: a capture's audit is Succeeded from the start, while
      // its job is not until it ends. A test that lets the job itself succeed would therefore
      // count it here too.
      if (j.state == "Succeeded") out.push_back(std::move(j));
    }
    return out;
  }
};
TYPED_TEST_SUITE(RestTemplates, testing::BothStores, testing::FactoryNames);

// Follows one declaration through the reply, the store, the audit, the single read and the list,
// which must agree with one another.
TYPED_TEST(RestTemplates, DeclaredByHandReadyAndAudited) {
  // An empty library is an empty array, not null, so a client can loop over it without a check.
  EXPECT_EQ(this->call("GET", "/api/v1/templates").body(), "[]\n");
  // A PUT trims the name, which is why the record and the audit below say Gold.
  auto rec = this->put("%20Gold%20", std::string(kGold));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const types::VMTemplate t = Record(rec.body());
  EXPECT_EQ(t.name, "Gold");
  EXPECT_EQ(t.status.phase, "Ready");
  EXPECT_EQ(t.createdBy, "system");
  EXPECT_EQ(t.secureBoot, "Windows");
  EXPECT_EQ(t.createdAt, this->clock_.Now().UTC());
  // Nothing is copied for a template declared by hand, so it is Ready at once and its capture time
  // is its creation time.
  EXPECT_EQ(t.status.capturedAt, t.createdAt);
  // C1 is not in the store at this point, and an unknown cluster does not stand in the way.
  EXPECT_TRUE(Extras(rec.body()).deployable);
  EXPECT_EQ(json::Encode(this->stored("Gold").value_or(types::VMTemplate{})), json::Encode(t));

  const auto audits = this->audits("CreateTemplate");
  ASSERT_EQ(audits.size(), 1u);
  // The audit is kept as a job, and no agent's host is involved, so the centre is named in the
  // host's place.
  EXPECT_EQ(audits[0].hostName, "centre");
  EXPECT_EQ(audits[0].message, "template Gold");
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(audits[0].params, (types::JobParams{{"template", "Gold"}}));

  // GET and the list show the same view; GET and DELETE take the name as sent.
  auto one = this->call("GET", "/api/v1/templates/Gold");
  EXPECT_EQ(one.code(), 200);
  EXPECT_EQ(one.body(), rec.body());
  ASSERT_EQ(this->put("Plain", R"({"sourceDiskPath":"D:\\a.vhdx","sourceHost":"h1"})").code(), 200);
  auto list = this->call("GET", "/api/v1/templates");
  EXPECT_EQ(list.code(), 200);
  EXPECT_THAT(list.body(), StartsWith("[{\"name\":\"Gold\""));
  EXPECT_THAT(list.body(), HasSubstr("},{\"name\":\"Plain\""));
  for (const char* method : {"GET", "DELETE"}) {
    // Decodes to Gold with a leading blank. Trimming here would find the template, and the DELETE
    // would then remove it.
    auto rec404 = this->call(method, "/api/v1/templates/%20Gold");
    EXPECT_EQ(rec404.code(), 404) << method;
    EXPECT_EQ(rec404.body(), ErrorBody("template not found"));
  }
}

TYPED_TEST(RestTemplates, PutRefusalsInOrderStoreNothing) {
  // One port has to exist, so that the row with an unknown port is refused for its name and not
  // because the list of ports is empty.
  ASSERT_TRUE(this->S().PutDvport(Context(), types::Dvport{.name = "prod", .clusterName = "cx",
                                                            .switchName = "S", .vlanId = 5}));
  // The filler alone is 1 MiB, 1048576 bytes. The JSON around it adds 18, so the body is past the
  // limit by as little as possible and would otherwise be valid.
  const std::string big = R"({"description":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string path, body, want;
  };
  // Several bodies break more than one rule, which is how the order is tested: "CON" comes with a
  // body that has no image or source either, and the name's message must win. The order seen is
  // body, name, image, source, profile, ports. The row without a source has blanks around its path
  // and the message shows the path trimmed.
  const Case cases[] = {
      {"not JSON", "Gold", "{", "invalid template body: "},
      {"a view's member", "Gold", R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1","deployable":true})",
       "invalid template body: "},
      {"over 1 MiB", "Gold", big, "invalid template body: "},
      {"a device name, before the source", "CON", "{}",
       R"(template name "CON" is a reserved Windows device name; a file cannot be created with it)"},
      {"a slash", "a%2Fb", "{}", R"(template name "a/b" contains "/", which is not valid in a filename)"},
      {"blank", "%20", "{}", "template name is required"},
      {"a blank image", "Gold", R"({"sourceDiskPath":"  ","sourceHost":"h1"})",
       "sourceDiskPath is required: a template declared by hand must point at a VHDX already in "
       "the library. To build one from a running machine, capture it from the VM instead."},
      {"no source", "Gold", R"({"sourceDiskPath":" D:\\g.vhdx "})",
       "sourceHost or sourceCluster is required: the centre has to know who can read D:\\g.vhdx"},
      {"profile after source", "Gold",
       R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1","additionalDisks":[{"path":"a","sizeBytes":1},{"path":"b"}]})",
       "additional disk 2 has no size; a data disk created at deploy needs one"},
      {"blank workgroup beside a domain", "Gold",
       R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1","guest":{"domainJoin":{"domain":"corp","credentialSecret":"d"},"workgroup":" "}})",
       "a guest cannot both join a domain and a workgroup; clear one of them"},
      {"an unknown port", "Gold",
       R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1","networkAdapters":[{"name":"n","dvportName":"nosuch"}]})",
       "no distributed port named \"nosuch\" is defined on any cluster or host. A template "
       "resolves its ports when it is deployed, so the name only has to exist somewhere — but it "
       "has to exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->put(c.path, c.body);
    EXPECT_EQ(rec.code(), 400);
    // The wanted body ends in a quote, a brace and a newline. Dropping those three characters
    // makes it a prefix, so a row may give just the start of a message, such as "invalid template
    // body: " ahead of the decoder's own text.
    const std::string want = ErrorBody(c.want);
    EXPECT_THAT(rec.body(), StartsWith(want.substr(0, want.size() - 3))) << rec.body();
  }
  EXPECT_EQ(this->call("GET", "/api/v1/templates").body(), "[]\n");
  EXPECT_TRUE(this->jobs().empty()) << "no audit for a refusal";
}

TYPED_TEST(RestTemplates, AnEditTakesTheProfileAndKeepsWhatTheCentreOwns) {
  ASSERT_EQ(this->put("Gold", std::string(kGold)).code(), 200);
  const types::VMTemplate before = this->stored("Gold").value_or(types::VMTemplate{});
  // Moves the clock so that an edit which stamped the creation or capture time anew would give a
  // different value and fail below.
  this->clock_.Advance(std::chrono::hours(1));
  // The body tries to change the image, source, status, creator, size, generalised flag and
  // creation time, and these must be dropped without an error. The description and processor count
  // belong to the operator and must be taken.
  auto rec = this->put(
      "Gold",
      R"({"sourceDiskPath":"D:\\other.vhdx","sourceHost":"h9","sourceCluster":"",)"
      R"("status":{"phase":"Failed","jobId":"x"},"createdBy":"mallory","diskSizeBytes":9,)"
      R"("generalised":true,"createdAt":"2020-01-01T00:00:00Z","description":"d","processorCount":4})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const types::VMTemplate t = Record(rec.body());
  EXPECT_EQ(t.sourceDiskPath, before.sourceDiskPath);
  EXPECT_EQ(t.sourceCluster, "C1");
  // The host sent is ignored, so an edit cannot move a template from a cluster to a host.
  EXPECT_EQ(t.sourceHost, "");
  EXPECT_EQ(json::Encode(t.status), json::Encode(before.status));
  EXPECT_EQ(t.createdBy, "system");
  EXPECT_EQ(t.createdAt, before.createdAt);
  EXPECT_EQ(t.diskSizeBytes, 0u);
  EXPECT_FALSE(t.generalised);
  EXPECT_EQ(t.description, "d");
  EXPECT_EQ(t.processorCount, 4);
  EXPECT_EQ(t.secureBoot, "") << "a profile member left out is cleared";
  EXPECT_EQ(json::Encode(this->stored("Gold").value_or(types::VMTemplate{})), json::Encode(t));

  // The create's checks do not apply to an edit: a blank image is kept as stored.
  EXPECT_EQ(this->put("Gold", R"({"sourceDiskPath":"  "})").code(), 200);
  EXPECT_EQ(this->stored("Gold").value_or(types::VMTemplate{}).sourceDiskPath,
            before.sourceDiskPath);
  const auto edits = this->audits("EditTemplate");
  // The first PUT was a creation and is audited under another kind, so two edits remain.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].message, "template Gold");
  EXPECT_EQ(edits[0].hostName, "centre");
}

TYPED_TEST(RestTemplates, PortsResolveByNameInAnyScope) {
  // The port belongs to the cluster cx while the template comes from the host h1, so the look-up
  // cannot be limited to the template's own source.
  ASSERT_TRUE(this->S().PutDvport(Context(), types::Dvport{.name = "prod", .clusterName = "cx",
                                                            .switchName = "S1", .vlanId = 5}));
  auto rec = this->put(
      "Gold",
      R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1","networkAdapters":[)"
      R"({"name":"a","dvportName":"Prod","switchName":"S","vlanID":5},)"
      R"({"name":"b","switchName":"Plain","vlanID":9}]})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const auto nics = this->stored("Gold").value_or(types::VMTemplate{}).networkAdapters;
  ASSERT_EQ(nics.size(), 2u);
  // Matched to "prod" without regard to case, but kept in the operator's spelling.
  EXPECT_EQ(nics[0].dvportName, "Prod");
  // The switch and VLAN sent along with a port are cleared. The port decides them at deploy, and a
  // stored copy could disagree with it later: here the body said S while the port is on S1.
  EXPECT_EQ(nics[0].switchName, "");
  EXPECT_EQ(nics[0].vlanID, 0);
  EXPECT_EQ(nics[1].switchName, "Plain") << "an adapter without a port is left alone";
  EXPECT_EQ(nics[1].vlanID, 9);

  // A failed port listing refuses the write with its own text.
  this->failing_->Fail("ListDvports");
  auto failed = this->put("Other", R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1",)"
                                   R"("networkAdapters":[{"name":"a","dvportName":"prod"}]})");
  // This failure answers 400 with the store's own text, where the failures in
  // StoreFailuresAreServerErrors give a 500 that hides theirs.
  EXPECT_EQ(failed.code(), 400);
  EXPECT_EQ(failed.body(), ErrorBody("injected failure of ListDvports"));
  // Without an adapter naming a port the ports are never listed.
  EXPECT_EQ(this->put("Third", R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1"})").code(), 200);
}

TYPED_TEST(RestTemplates, AvailabilityFollowsTheClusterReport) {
  ASSERT_EQ(this->put("Gold", std::string(kGold)).code(), 200);
  types::Cluster c;
  // Stored in lower case while the template says C1, so finding it depends on the look-up ignoring
  // case.
  c.meta.name = "c1";
  c.spec.members = std::vector<std::string>{"h1", "h2"};
  ASSERT_TRUE(this->S().PutCluster(Context(), c));
  EXPECT_TRUE(Extras(this->call("GET", "/api/v1/templates/Gold").body()).deployable)
      << "no report yet";
  types::ClusterStatus report;
  // The report has to name some volume. An empty one would count as not knowing, and the template
  // would stay deployable.
  report.csvs = {{.name = "Cluster Disk 2 (Volume2)"}};
  ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", report));
  // Both routes must give the same answer. The text search of Extras also works on the list, as it
  // holds one template.
  for (const char* target : {"/api/v1/templates/Gold", "/api/v1/templates"}) {
    SCOPED_TRACE(target);
    const viewExtras x = Extras(this->call("GET", target).body());
    EXPECT_FALSE(x.deployable);
    EXPECT_EQ(x.unavailable,
              "its image is on Cluster Shared Volume Volume1, which C1 no longer has");
  }

  // A failed cluster listing takes every reason away and is logged.
  this->failing_->Fail("ListClusters");
  const viewExtras x = Extras(this->call("GET", "/api/v1/templates").body());
  // Without the clusters there is nothing to judge against, so a Ready template reads as
  // deployable. The list itself is still answered; availability is advice and does not make it
  // fail.
  EXPECT_TRUE(x.deployable);
  EXPECT_FALSE(x.hasUnavailable);
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"template availability: list clusters failed\"",
                              "err=\"injected failure of ListClusters\""}),
            1u);
}

TYPED_TEST(RestTemplates, DeleteRefusedOnlyWhileTheCaptureRuns) {
  // Builds the record directly because a real capture would queue its own job, and this test needs
  // jobs in chosen states, with no ID, or with an ID that no job has.
  auto capturing = [&](std::string name, std::string job) {
    types::VMTemplate t;
    t.name = std::move(name);
    // Uses t.name and not name, which was moved from on the line before.
    t.sourceDiskPath = "D:\\L\\" + t.name + ".vhdx";
    t.sourceHost = "h1";
    t.status.phase = "Capturing";
    t.status.jobId = std::move(job);
    this->store(t);
  };
  const auto pendingJob = this->enqueue("VMCaptureTemplate", "Pending");
  const auto runningJob = this->enqueue("VMCaptureTemplate", "Running");
  const auto doneJob = this->enqueue("VMCaptureTemplate", "Succeeded");
  capturing("pend", pendingJob.id);
  capturing("run", runningJob.id);
  capturing("done", doneJob.id);
  capturing("nojob", "");
  // A well-formed ID that was never queued, so the job look-up succeeds and finds nothing, which
  // is different from the failed look-up further down.
  capturing("gone", "0123456789abcdef0123456789abcdef");
  auto refusal = [](const char* name, const char* kind) {
    return ErrorBody(std::string("template ") + name + " is still being captured (" + kind +
                     " is running); cancel that job first, or the copy carries on writing into "
                     "the library with nothing tracking it");
  };
  for (const char* name : {"pend", "run"}) {
    auto rec = this->call("DELETE", std::string("/api/v1/templates/") + name);
    EXPECT_EQ(rec.code(), 409);
    EXPECT_EQ(rec.body(), refusal(name, "VMCaptureTemplate"));
  }
  // When the job cannot be read nobody knows whether the copy still runs, so the delete is
  // refused. The kind is unknown as well, and the message says "its capture job" in its place.
  this->failing_->FailOnCall("GetJob", 1);
  auto unreadable = this->call("DELETE", "/api/v1/templates/pend");
  EXPECT_EQ(unreadable.code(), 409);
  EXPECT_EQ(unreadable.body(), refusal("pend", "its capture job"));

  // Three ways in which no job can be writing any more: it ended, none was recorded, or the one
  // recorded does not exist. The phase still says Capturing, so going by the phase alone would
  // make these templates impossible to delete.
  for (const char* name : {"done", "nojob", "gone"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(this->call("DELETE", std::string("/api/v1/templates/") + name).code(), 204);
    EXPECT_FALSE(this->stored(name));
    EXPECT_EQ(this->log_.count({"level=WARN",
                                "msg=\"deleting a template left at Capturing by a job that "
                                "already ended\"",
                                std::string("template=") + name}),
              1u);
  }
  EXPECT_EQ(this->failing_->Calls("ListJobs"), 0) << "the queue only grows: never scanned";

  ASSERT_EQ(this->put("Gold", std::string(kGold)).code(), 200);
  EXPECT_EQ(this->call("DELETE", "/api/v1/templates/Gold").code(), 204);
  const auto deletes = this->audits("DeleteTemplate");
  // Three from the loop above and Gold. The refused deletes left no audit.
  ASSERT_EQ(deletes.size(), 4u);
  // Gold was deleted last and comes first, so the records are listed newest first. The message and
  // the params keep the image's path because the file outlives the record and nothing else in the
  // library points at it.
  EXPECT_EQ(deletes[0].message,
            "deleted template Gold (its image at C:\\ClusterStorage\\Volume1\\Gold.vhdx was left "
            "in place)");
  EXPECT_EQ(deletes[0].params,
            (types::JobParams{{"template", "Gold"},
                              {"image", "C:\\ClusterStorage\\Volume1\\Gold.vhdx"}}));
  EXPECT_EQ(this->log_.count({"level=WARN", "template=Gold"}), 0u) << "Ready: no warning";
}

TYPED_TEST(RestTemplates, StoreFailuresAreServerErrors) {
  ASSERT_EQ(this->put("Gold", std::string(kGold)).code(), 200);
  struct Case {
    const char* op;
    std::string method, target, body, logged;
  };
  // An edit reaches the store in stages, and the log tells them apart: a failing GetVMTemplate or
  // UpdateVMTemplate is logged as "get template", a failure in the write inside the update as "put
  // template". The caller sees the same plain 500 in each row.
  const Case cases[] = {
      {"ListVMTemplates", "GET", "/api/v1/templates", "", "list templates"},
      {"GetVMTemplate", "GET", "/api/v1/templates/Gold", "", "get template"},
      {"GetVMTemplate", "PUT", "/api/v1/templates/Gold", "{}", "get template"},
      {"GetVMTemplate", "DELETE", "/api/v1/templates/Gold", "", "get template"},
      {"CreateVMTemplate", "PUT", "/api/v1/templates/New",
       R"({"sourceDiskPath":"D:\\n.vhdx","sourceHost":"h1"})", "put template"},
      {"UpdateVMTemplate", "PUT", "/api/v1/templates/Gold", "{}", "get template"},
      {"UpdateVMTemplate:write", "PUT", "/api/v1/templates/Gold", "{}", "put template"},
      {"DeleteVMTemplate", "DELETE", "/api/v1/templates/Gold", "", "delete template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.method);
    const std::string logged = "msg=\"rest " + c.logged + " failed\"";
    const std::string cause = "err=\"injected failure of " + std::string(c.op) + "\"";
    // Several rows log the very same line, for instance the three on GetVMTemplate, so the test
    // looks for one more than before and not for a total of one.
    const size_t before = this->log_.count({"level=ERROR", logged, cause});
    this->failing_->FailOnCall(c.op, 1);
    auto rec = this->call(c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(this->log_.count({"level=ERROR", logged, cause}), before + 1);
    // Clears what the row set up, so that a failure which was not used up cannot spill into the
    // next row or into the reads after the loop.
    this->failing_->Heal();
  }
  // The failed delete left Gold in place, and the failed create left nothing behind.
  EXPECT_TRUE(this->stored("Gold"));
  EXPECT_FALSE(this->stored("New"));
}

// F1: an edit that reaches the store after the capture was settled keeps the
// settlement, and the edit's own members stand.
TYPED_TEST(RestTemplates, AnEditDoesNotUndoASettlementMadeMeanwhile) {
  types::VMTemplate t;
  t.name = "Cap";
  t.sourceDiskPath = "D:\\L\\Cap.vhdx";
  t.sourceHost = "h1";
  t.status.phase = "Capturing";
  t.status.jobId = "j1";
  this->store(t);
  // Runs just before the store's update, when the handler may already hold the record as
  // Capturing. If the handler wrote that older copy back whole, the phase would return to
  // Capturing and the size to 0.
  this->failing_->Before("UpdateVMTemplate", [&] {
    templates::SettleCapture(Context(), this->S(), this->log_.logger(), "Succeeded",
                             "copied (1073741824 bytes)",
                             types::Job{.id = "j1", .kind = "VMCaptureTemplate",
                                        .params = {{"template", "Cap"}}});
  });
  auto rec = this->put("Cap", R"({"description":"edited"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const auto after = this->stored("Cap").value_or(types::VMTemplate{});
  EXPECT_EQ(after.status.phase, "Ready");
  // The size is taken from the job's message, "copied (1073741824 bytes)", which is 1 GiB.
  EXPECT_EQ(after.diskSizeBytes, 1073741824u);
  EXPECT_EQ(after.description, "edited");
  EXPECT_EQ(Record(rec.body()).status.phase, "Ready") << "the reply is the record stored";
  EXPECT_TRUE(Extras(rec.body()).deployable);
}

// A template deleted between the edit's read and its write is not brought back.
TYPED_TEST(RestTemplates, AnEditOfATemplateDeletedMeanwhileIsNotFound) {
  ASSERT_EQ(this->put("Gold", std::string(kGold)).code(), 200);
  // Removes the template ahead of the write. An update that inserted a missing row would bring it
  // back, so the write has to report that there was nothing to change, and the reply becomes a
  // 404.
  this->failing_->Before("UpdateVMTemplate",
                         [&] { ASSERT_TRUE(this->S().DeleteVMTemplate(Context(), "Gold")); });
  auto rec = this->put("Gold", R"({"description":"late"})");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), ErrorBody("template not found"));
  EXPECT_FALSE(this->stored("Gold"));
  // The audit follows a write that took effect; an edit that found nothing leaves none.
  EXPECT_TRUE(this->audits("EditTemplate").empty());
}

// A declaration racing a capture of the same name edits the capture's
// template instead of replacing it.
TYPED_TEST(RestTemplates, ADeclarationRacingACaptureEditsIt) {
  types::VMTemplate capture;
  capture.name = "Gold";
  capture.sourceDiskPath = "E:\\L\\Gold.vhdx";
  capture.sourceHost = "h7";
  capture.status.phase = "Capturing";
  // The hook takes the name first, so the PUT's own create finds it in use and has to carry on as
  // an edit. The value inside the result says whether the record was made, and value_or(false)
  // folds a store error into the same check.
  this->failing_->Before("CreateVMTemplate", [&] {
    ASSERT_TRUE(this->S().CreateVMTemplate(Context(), capture).value_or(false));
  });
  auto rec = this->put("Gold", R"({"sourceDiskPath":"D:\\g.vhdx","sourceHost":"h1","description":"x"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const auto after = this->stored("Gold").value_or(types::VMTemplate{});
  // The path and host that the PUT declared are dropped as in any edit. Replacing them would point
  // the template away from the file that the capture is writing.
  EXPECT_EQ(after.sourceDiskPath, "E:\\L\\Gold.vhdx");
  EXPECT_EQ(after.status.phase, "Capturing");
  EXPECT_EQ(after.description, "x");
  EXPECT_EQ(this->audits("EditTemplate").size(), 1u);
  EXPECT_TRUE(this->audits("CreateTemplate").empty());
}

// ===========================================================================
// Capture.

template <class Factory>
class TemplateCapture : public RestTemplates<Factory> {
 protected:
  // Sets up two hosts, a cluster of both, three VMs and a guest credential. The VMs are one on a
  // host, one that shares its name with a host, and one on the cluster with no known owner yet.
  void SetUp() override {
    RestTemplates<Factory>::SetUp();
    // A skip or a fatal failure in the base's SetUp returns from that function alone, so it has to
    // be checked here before the store is used.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    for (const char* h : {"h1", "h2"}) {
      types::Host host;
      host.meta.name = h;
      ASSERT_TRUE(this->S().PutDesiredHost(Context(), host));
    }
    // Placed on "H1" while the host is registered as "h1". Captures must queue the job under the
    // registered spelling, and the tests below expect that.
    putVM("web01", "H1", "");
    putVM("h2", "h1", "");  // a VM named like a host
    putVM("cv1", "", "c1");
    types::Cluster c;
    c.meta.name = "c1";
    c.spec.members = std::vector<std::string>{"h1", "h2"};
    ASSERT_TRUE(this->S().PutCluster(Context(), c));
    // The password is a distinctive text so that tests can search replies, logs and stored rows
    // for it.
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{.name = "g1", .data = {{"username", "admin"},
                                                        {"password", "Gpw-4411"}}}));
  }
  // Callers give a host or a cluster and leave the other empty. The second adapter-free variant
  // does not exist: each VM gets one adapter, which a capture must carry into the template.
  void putVM(const std::string& name, const std::string& host, const std::string& cluster) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec.placement.hostName = host;
    vm.spec.placement.clusterName = cluster;
    vm.spec.processorCount = 2;
    vm.spec.memoryStartupBytes = 1ull << 30;
    vm.spec.networkAdapters = {{.name = "nic0", .switchName = "S", .vlanID = 3}};
    ASSERT_TRUE(this->S().PutVM(Context(), vm));
  }
  http::httptest::Recorder capture(std::string_view vm, std::string body) {
    return this->call("POST", "/api/v1/vms/" + std::string(vm) + "/capture", std::move(body));
  }
  // Tells the centre which node runs cv1; until this is called a capture of it is refused. The
  // report writes both names in capitals, so the match on the VM and on the host must ignore case.
  void ownCV1() {
    types::ClusterStatus s;
    s.vms = {{.name = "CV1", .ownerNode = "H2"}};
    ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", s));
  }
};
TYPED_TEST_SUITE(TemplateCapture, testing::BothStores, testing::FactoryNames);

TYPED_TEST(TemplateCapture, WritesCapturingQueuesOneJobAndAudits) {
  // The name and the library are trimmed, and the library loses its trailing backslashes, so the
  // path becomes D:\Templates\Cap1.vhdx with one separator. The unknown member "x" is accepted
  // here, while the template PUT refuses a member it does not know.
  auto rec = this->capture("web01", R"({"template":"  Cap1 ","library":" D:\\Templates\\\\ ",)"
                                    R"("description":"golden","discardSavedState":true,"x":1})");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  const types::VMTemplate t = Record(rec.body());
  EXPECT_EQ(t.name, "Cap1");
  EXPECT_EQ(t.sourceDiskPath, "D:\\Templates\\Cap1.vhdx");
  EXPECT_EQ(t.sourceHost, "h1");
  EXPECT_EQ(t.description, "golden");
  EXPECT_EQ(t.status.phase, "Capturing");
  EXPECT_EQ(t.status.message, "copying the image into the library");
  // Stays unset until the capture is settled, as there is no image yet.
  EXPECT_TRUE(t.status.capturedAt.IsZero());
  EXPECT_FALSE(Extras(rec.body()).deployable);
  EXPECT_EQ(t.processorCount, 2);
  ASSERT_EQ(t.networkAdapters.size(), 1u);
  EXPECT_EQ(json::Encode(this->stored("Cap1").value_or(types::VMTemplate{})), json::Encode(t));

  auto pending = this->pending();
  // The audit record has the same kind but is already finished, so the capture's job is the one
  // pending.
  ASSERT_EQ(pending.size(), 1u);
  const types::Job& job = pending[0];
  // Ties the record to its job. The delete guard follows this ID to learn whether the copy still
  // runs.
  EXPECT_EQ(job.id, t.status.jobId);
  EXPECT_EQ(job.hostName, "h1");
  EXPECT_EQ(job.kind, "VMCaptureTemplate");
  EXPECT_EQ(job.createdBy, "system");
  // The guest members are there but empty, because this capture does not generalise.
  EXPECT_EQ(job.params, (types::JobParams{{"vm", "web01"},
                                          {"template", "Cap1"},
                                          {"dest", "D:\\Templates\\Cap1.vhdx"},
                                          {"generalise", "false"},
                                          {"discardSaved", "true"},
                                          {"guestUser", ""},
                                          {"guestPass", ""}}));
  auto shown = this->call("GET", "/api/v1/jobs/" + job.id);
  // The shown params run on from "generalise" to "template", so the two guest members are kept out
  // of what the route displays, even when empty.
  EXPECT_THAT(shown.body(),
              HasSubstr(R"("params":{"dest":"D:\\Templates\\Cap1.vhdx","discardSaved":"true",)"
                        R"("generalise":"false","template":"Cap1","vm":"web01"})"));

  const auto audits = this->audits("VMCaptureTemplate");
  ASSERT_EQ(audits.size(), 1u);
  // Audited under the VM's name, with the host that does the work kept in the params.
  EXPECT_EQ(audits[0].hostName, "web01");
  EXPECT_EQ(audits[0].message, "capture web01 as template Cap1");
  EXPECT_EQ(audits[0].params,
            (types::JobParams{{"vm", "web01"}, {"template", "Cap1"}, {"host", "h1"}}));

  // A second capture of the name, and a delete while the copy runs, are refused.
  auto again = this->capture("web01", R"({"template":"Cap1","library":"D:\\T"})");
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(again.body(), ErrorBody("a template named Cap1 already exists"));
  auto del = this->call("DELETE", "/api/v1/templates/Cap1");
  EXPECT_EQ(del.code(), 409);
  EXPECT_THAT(del.body(), HasSubstr("(VMCaptureTemplate is running)"));
  // Neither refusal queued anything or touched the first job.
  EXPECT_EQ(this->pending().size(), 1u);
}

TYPED_TEST(TemplateCapture, SettledByTheJobOrItsCancel) {
  auto first = Record(this->capture("web01", R"({"template":"A","library":"D:\\T"})").body());
  // No agent runs in the test, so the job's end is written by hand and the settlement is then
  // called directly. The job is read again in between, so the settlement gets it as stored.
  ASSERT_TRUE(this->S().UpdateJobState(Context(), first.status.jobId, "Succeeded",
                                       "copied (1073741824 bytes)"));
  auto job = this->job(first.status.jobId).value_or(types::Job{});
  templates::SettleCapture(Context(), this->S(), this->log_.logger(), "Succeeded",
                           "copied (1073741824 bytes)", job);
  auto a = this->stored("A").value_or(types::VMTemplate{});
  EXPECT_EQ(a.status.phase, "Ready");
  EXPECT_EQ(a.diskSizeBytes, 1073741824u);
  EXPECT_EQ(a.status.jobId, first.status.jobId);

  auto second = Record(this->capture("web01", R"({"template":"B","library":"D:\\T"})").body());
  // The cancel route settles the template itself, with no separate call as for the first capture.
  EXPECT_EQ(this->call("POST", "/api/v1/jobs/" + second.status.jobId + "/cancel").code(), 204);
  auto b = this->stored("B").value_or(types::VMTemplate{});
  EXPECT_EQ(b.status.phase, "Failed");
  EXPECT_EQ(b.status.message, "cancelled by system");
  // Failed is not Capturing, so the guard lets the template go.
  EXPECT_EQ(this->call("DELETE", "/api/v1/templates/B").code(), 204);
}

TYPED_TEST(TemplateCapture, RefusalsInOrderWriteNothing) {
  // Has a user name and no password, for the row that must tell an incomplete credential from a
  // missing one.
  ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{.name = "half",
                                                           .data = {{"username", "u"}}}));
  types::VMTemplate taken;
  taken.name = "Taken";
  this->store(taken);
  const std::string tail =
      " — sysprep runs inside the guest, so capturing with generalise needs an account that can "
      "log in there";
  struct Case {
    const char* name;
    std::string vm, body;
    int code;
    std::string want;
  };
  // The refusals run from the body through the name, library, VM, name in use and host to the
  // credential. "nul.x" is refused because a device name stays reserved with an extension, a
  // library of nothing but backslashes is empty once trimmed, and 70000 characters pass the 65536
  // limit. cv1 has no owner until ownCV1 is called, so its host cannot be told.
  const Case cases[] = {
      {"a number for the name", "web01", R"({"template":5})", 400, "invalid body: "},
      {"over 64 KiB", "web01", R"({"template":")" + std::string(70000, 'a') + "\"}", 400,
       "invalid body: "},
      {"no name", "web01", R"({"template":"  ","library":"D:\\T"})", 400,
       "template name is required"},
      {"a device name", "web01", R"({"template":"nul.x","library":"D:\\T"})", 400,
       R"(template name "nul.x" is a reserved Windows device name)"},
      {"a library of backslashes", "web01", R"({"template":"C","library":" \\\\ "})", 400,
       "a library folder is required: it is where the captured image is written"},
      {"no such VM", "nope", R"({"template":"C","library":"D:\\T"})", 404, "vm not found"},
      {"the path name untrimmed", "%20web01", R"({"template":"C","library":"D:\\T"})", 404,
       "vm not found"},
      {"a name taken", "web01", R"({"template":"Taken","library":"D:\\T"})", 409,
       "a template named Taken already exists"},
      {"no host known", "cv1", R"({"template":"C","library":"D:\\T"})", 409,
       "cannot determine the host holding cv1"},
      {"generalise without a credential", "web01",
       R"({"template":"C","library":"D:\\T","generalise":true,"guestSecret":" "})", 400,
       "guest credential: no credential selected" + tail},
      {"a credential that is not there", "web01",
       R"({"template":"C","library":"D:\\T","generalise":true,"guestSecret":"nosuch"})", 400,
       "guest credential: credential \"nosuch\" not found" + tail},
      {"a credential without a password", "web01",
       R"({"template":"C","library":"D:\\T","generalise":true,"guestSecret":"half"})", 400,
       "guest credential: credential \"half\" has no username/password" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->capture(c.vm, c.body);
    EXPECT_EQ(rec.code(), c.code);
    // Cut as in the PUT's refusals, so that a row can leave off the rest of a long message.
    const std::string want = ErrorBody(c.want);
    EXPECT_THAT(rec.body(), StartsWith(want.substr(0, want.size() - 3))) << rec.body();
  }
  // A refusal at the very last check, the credential, must come before the record is created, or C
  // would be left at Capturing with no job to end it.
  EXPECT_FALSE(this->stored("C"));
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(TemplateCapture, CredentialsOnlyWhenGeneralising) {
  // Names a credential that does not exist and is accepted all the same, because it is not looked
  // up unless the capture generalises.
  auto plain = this->capture(
      "web01", R"({"template":"P","library":"D:\\T","guestSecret":"nosuch"})");
  ASSERT_EQ(plain.code(), 202) << plain.body();
  EXPECT_EQ(this->failing_->Calls("GetSecret"), 0);

  auto general = this->capture(
      "web01", R"({"template":"G","library":"D:\\T","generalise":true,"guestSecret":"g1"})");
  ASSERT_EQ(general.code(), 202) << general.body();
  EXPECT_TRUE(Record(general.body()).generalised);
  // The reply carries the template, which must not contain the password that its job was given.
  EXPECT_THAT(general.body(), Not(HasSubstr("Gpw-4411")));
  const auto job = this->job(Record(general.body()).status.jobId).value_or(types::Job{});
  EXPECT_EQ(job.params.at("guestUser"), "admin");
  EXPECT_EQ(job.params.at("guestPass"), "Gpw-4411");
  EXPECT_EQ(job.params.at("generalise"), "true");
  const auto audits = this->audits("VMCaptureTemplate");
  ASSERT_EQ(audits.size(), 2u);
  // The newest audit is the second capture's. It says that sysprep is run, as that changes the
  // source VM itself.
  EXPECT_EQ(audits[0].message,
            "capture web01 as template G (generalising the source VM with sysprep)");
}

TYPED_TEST(TemplateCapture, AClusterVMRecordsItsClusterAndRunsOnTheOwner) {
  // Without this report the same capture is refused with a 409.
  this->ownCV1();
  auto rec = this->capture("cv1", R"({"template":"CV","library":"C:\\ClusterStorage\\V1"})");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  const auto t = Record(rec.body());
  EXPECT_EQ(t.sourceCluster, "c1");
  EXPECT_EQ(t.sourceHost, "");
  // The job goes to the node that runs the VM now, in the registered spelling h2 and not the
  // report's H2. The template keeps the cluster, since the VM may move to another node later.
  EXPECT_EQ(this->pending().at(0).hostName, "h2");
}

// D7: the audit record carries the VM's name as its host name; it is written
// finished, so a host of that name is handed nothing.
TYPED_TEST(TemplateCapture, TheAuditRecordIsNeverHandedToAHostOfTheVMsName) {
  // The VM h2 runs on the host h1, so the audit record carries the name of a registered host that
  // has nothing to do with this capture.
  ASSERT_EQ(this->capture("h2", R"({"template":"H2","library":"D:\\T"})").code(), 202);
  auto forH2 = this->S().ListPendingJobsByHost(Context(), "h2");
  ASSERT_TRUE(forH2.has_value());
  EXPECT_TRUE(forH2->empty());
  auto forH1 = this->S().ListPendingJobsByHost(Context(), "h1");
  ASSERT_TRUE(forH1.has_value());
  ASSERT_EQ(forH1->size(), 1u);
  EXPECT_EQ((*forH1)[0].kind, "VMCaptureTemplate");
}

// D6: the guest credential reaches the agent alone: sealed at rest, dropped
// when the job ends, whatever way it ends.
TYPED_TEST(TemplateCapture, TheGuestPasswordIsNeverStoredInClear) {
  // Stays empty on the other store, which has no rows to look into; the checks on it below are
  // then skipped. It is made before the capture, so the capture's writes come after it.
  std::optional<testing::JobRowsLog> rows;
  if constexpr (TestFixture::kPostgres) rows.emplace(this->factory_.db.url());
  auto rec = this->capture(
      "web01", R"({"template":"G","library":"D:\\T","generalise":true,"guestSecret":"g1"})");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  const std::string id = Record(rec.body()).status.jobId;
  auto handed = this->S().ListPendingJobsByHost(Context(), "h1");
  ASSERT_TRUE(handed.has_value());
  ASSERT_EQ(handed->size(), 1u);
  // The agent needs the password in clear to log in to the guest, so the listing for its host is
  // the place where it is opened.
  EXPECT_EQ((*handed)[0].params.at("guestPass"), "Gpw-4411");

  EXPECT_EQ(this->call("POST", "/api/v1/jobs/" + id + "/cancel").code(), 204);
  const auto job = this->job(id).value_or(types::Job{});
  EXPECT_EQ(job.params.count("guestUser"), 0u);
  EXPECT_EQ(job.params.count("guestPass"), 0u);
  // What stays is vm, template, dest, generalise and discardSaved, so the job can still be read
  // and settled after the credential is gone.
  EXPECT_EQ(job.params.size(), 5u);
  if (rows) {
    EXPECT_EQ(rows->holding("Gpw-4411"), "0");
    EXPECT_THAT(rows->stored(id), StartsWith("t|"));
  }
  EXPECT_EQ(this->log_.count({"Gpw-4411"}), 0u);
}

TYPED_TEST(TemplateCapture, AFailedEnqueueLeavesTheTemplateFailed) {
  // The template is written before its job is queued, so this failure comes when the record
  // already exists and something must be done about it.
  this->failing_->FailOnCall("EnqueueJob", 1);
  auto rec = this->capture("web01", R"({"template":"E","library":"D:\\T"})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), ErrorBody("internal error"));
  const auto t = this->stored("E").value_or(types::VMTemplate{});
  EXPECT_EQ(t.status.phase, "Failed");
  EXPECT_EQ(t.status.message,
            "the capture job could not be enqueued: injected failure of EnqueueJob");
  // There is no job to record, and the Failed phase lets the delete through without one.
  EXPECT_EQ(t.status.jobId, "");
  EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"rest enqueue capture job failed\""}), 1u);
  EXPECT_EQ(this->call("DELETE", "/api/v1/templates/E").code(), 204) << "deletable at once";

  // When marking it fails too, that is logged and the template stays Capturing.
  this->failing_->FailOnCall("EnqueueJob", 1);
  // Marking the record Failed goes through this update, so failing it as well leaves the record as
  // it was created.
  this->failing_->FailOnCall("UpdateVMTemplate", 1);
  EXPECT_EQ(this->capture("web01", R"({"template":"F","library":"D:\\T"})").code(), 500);
  EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"mark template failed after enqueue failure\"",
                              "template=F"}),
            1u);
  // No job ID is stored either, which is one of the states that the delete guard lets through, so
  // the template can still be removed.
  EXPECT_EQ(this->stored("F").value_or(types::VMTemplate{}).status.phase, "Capturing");
  EXPECT_TRUE(this->pending().empty());
  // Covers the audit too: a capture that was not queued is not recorded as one that was made.
  EXPECT_TRUE(this->jobsOfKind("VMCaptureTemplate").empty());
}

TYPED_TEST(TemplateCapture, OtherStoreFailures) {
  this->failing_->FailOnCall("GetVM", 1);
  EXPECT_EQ(this->capture("web01", R"({"template":"X","library":"D:\\T"})").code(), 500);
  EXPECT_EQ(this->log_.count({"msg=\"rest get vm failed\""}), 1u);
  // A failed look-up of the name counts as free; the create still guards it.
  this->failing_->FailOnCall("GetVMTemplate", 1);
  this->failing_->FailOnCall("CreateVMTemplate", 1);
  EXPECT_EQ(this->capture("web01", R"({"template":"X","library":"D:\\T"})").code(), 500);
  EXPECT_EQ(this->log_.count({"msg=\"rest create template record failed\""}), 1u);
  EXPECT_FALSE(this->stored("X"));
  EXPECT_TRUE(this->jobs().empty());

  // A failed write of the job ID only logs: the capture goes on.
  this->failing_->FailOnCall("UpdateVMTemplate", 1);
  // The job is already queued at this point, so refusing the request would leave a copy running
  // that the caller was told had failed.
  auto rec = this->capture("web01", R"({"template":"Y","library":"D:\\T"})");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  // The reply has the ID although the store does not, so the caller can still follow the job.
  EXPECT_FALSE(Record(rec.body()).status.jobId.empty());
  EXPECT_EQ(this->stored("Y").value_or(types::VMTemplate{}).status.jobId, "");
  EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"record capture job id on template\"",
                              "template=Y", "job="}),
            1u);
}

// F3: a settlement that lands before the job ID is recorded stands; only the
// ID is added.
TYPED_TEST(TemplateCapture, AnEarlySettlementStands) {
  // The job passed in has no ID, and the stored template has none yet, so the settlement finds the
  // template by the name in the params.
  this->failing_->Before("UpdateVMTemplate", [&] {
    templates::SettleCapture(Context(), this->S(), this->log_.logger(), "Cancelled",
                             "cancelled by bob",
                             types::Job{.kind = "VMCaptureTemplate", .params = {{"template", "Q"}}});
  });
  auto rec = this->capture("web01", R"({"template":"Q","library":"D:\\T"})");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  const auto t = this->stored("Q").value_or(types::VMTemplate{});
  EXPECT_EQ(t.status.phase, "Failed");
  EXPECT_EQ(t.status.message, "cancelled by bob");
  // The hook settled the template and did not touch the job, so the job is still pending and its
  // ID can be read from there.
  EXPECT_EQ(t.status.jobId, this->pending().at(0).id);
  EXPECT_EQ(json::Encode(Record(rec.body())), json::Encode(t)) << "the reply is what is stored";
}

// F2: of concurrent captures of one name exactly one is accepted, and one
// job is queued.
TYPED_TEST(TemplateCapture, ConcurrentCapturesOfOneNameQueueOneJob) {
  constexpr int kRacers = 8;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them. That is why no lock is needed.
  std::vector<int> codes(kRacers);
  {
    // The threads join when this vector is destroyed at the end of the block, so the codes are
    // complete before they are counted.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      // i is captured by value, as the loop changes it while the threads run.
      racers.emplace_back([&, i] {
        codes[i] = this->capture("web01", R"({"template":"Race","library":"D:\\T"})").code();
      });
    }
  }
  // The look-up of the name can let several racers through at once, so it is the store's create
  // that has to pick a single winner. The seven others get the ordinary 409 for a name in use, not
  // a server error.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 202), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), kRacers - 1);
  EXPECT_EQ(this->pending().size(), 1u);
  EXPECT_EQ(this->audits("VMCaptureTemplate").size(), 1u);
}

}  // namespace
}  // namespace wendrel::rest
