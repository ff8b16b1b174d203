// Template deployment on each store: the request's checks in their order,
// the host choice, whether that host can read the image, the new VM's spec
// and answer file, and where the answer file's passwords may be kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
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
using Data = std::map<std::string, std::string>;

// --- the deployed VM's desired record on its own ----------------------------------

TEST(TemplateDeploySpec, DataDiskPaths) {
  struct Case {
    const char* path;
    size_t index;
    const char* want;
  };
  // Folder and VM name are the same in each row. The index matters just for the two blank paths,
  // which take it into the generated name; the other rows show that it is ignored.
  const Case cases[] = {
      {"data\\logs.vhdx", 1, "D:\\VMs\\web01\\data\\logs.vhdx"},
      {"\\extra.vhdx", 2, "D:\\VMs\\web01\\extra.vhdx"},
      {"\\\\\\x.vhdx", 2, "\\\\\\x.vhdx"},  // two leading backslashes: UNC as it is
      {" E:\\big.vhdx ", 3, "E:\\big.vhdx"},
      {"\\\\srv\\s\\u.vhdx", 4, "\\\\srv\\s\\u.vhdx"},
      {"", 5, "D:\\VMs\\web01\\web01-data5.vhdx"},
      {"   ", 7, "D:\\VMs\\web01\\web01-data7.vhdx"},
      {"x:", 1, "x:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveDataDiskPath(c.path, "D:\\VMs\\web01", "web01", c.index), c.want) << c.path;
  }
}

// Runs one template against three states of the same request: almost empty, with values that count
// as unset, and with real overrides. The request is reused, so a field set in one step carries
// into the next.
TEST(TemplateDeploySpec, TemplateWithTheRequestsOverrides) {
  types::VMTemplate t;
  t.hyperVGeneration = 2;
  t.secureBoot = "Windows";
  t.processorCount = 4;
  t.memoryStartupBytes = 4096;
  t.dynamicMemory = types::DynamicMemorySpec{.minBytes = 1, .maxBytes = 2};
  t.bootOrder = {"disk"};
  t.networkAdapters = {{.name = "a", .dvportName = "prod"}, {.name = "b"}};
  t.additionalDisks = {{.path = "", .sizeBytes = 10, .dynamic = true}};
  deployRequest req;
  req.placement.hostName = "H1";

  types::VMSpec spec = specFromTemplate("D:\\VMs\\web01", "web01", t, req);
  EXPECT_EQ(spec.placement.hostName, "H1") << "the request's placement as sent";
  EXPECT_EQ(spec.processorCount, 4);
  EXPECT_EQ(spec.memoryStartupBytes, 4096u);
  EXPECT_EQ(spec.computerName, "web01");
  EXPECT_EQ(spec.desiredPowerState, "Off");
  EXPECT_EQ(spec.networkAdapters.size(), 2u);
  // Compared by encoded text, so that the whole nested value is covered in one check.
  EXPECT_EQ(json::Encode(spec.dynamicMemory), json::Encode(t.dynamicMemory));
  EXPECT_EQ(spec.bootOrder, t.bootOrder);
  EXPECT_EQ(spec.hyperVGeneration, 2);
  EXPECT_EQ(spec.secureBoot, "Windows");
  // The system disk encodes as a path alone, since its size and dynamic flag are left unset. The
  // data disk has a blank path in first place and so gets "-data1".
  EXPECT_EQ(json::Encode(spec.disks),
            R"([{"path":"D:\\VMs\\web01\\web01.vhdx"},)"
            R"({"path":"D:\\VMs\\web01\\web01-data1.vhdx","sizeBytes":10,"dynamic":true}])");
  // Everything a template does not carry stays empty.
  EXPECT_FALSE(spec.tpm || spec.nestedVirtualisation || spec.replication ||
               spec.integrationServices || !spec.isoPath.empty() ||
               !spec.videoResolution.empty() || !spec.automaticStartAction.empty());

  // A negative processor count and a computer name of spaces both count as not sent, so the
  // template's 4 and the VM name "v" are used.
  req.processorCount = -1;
  req.computerName = "  ";
  req.powerOn = true;
  spec = specFromTemplate("F", "v", t, req);
  EXPECT_EQ(spec.processorCount, 4);
  EXPECT_EQ(spec.computerName, "v");
  EXPECT_EQ(spec.desiredPowerState, "Running");

  // Memory of 1 shows that a nonzero amount wins however small it is. The single adapter must
  // replace the template's two, not join them.
  req.processorCount = 8;
  req.memoryStartupBytes = 1;
  req.computerName = " WEB ";
  req.networkAdapters = {{.name = "only"}};
  spec = specFromTemplate("F", "v", t, req);
  EXPECT_EQ(spec.processorCount, 8);
  EXPECT_EQ(spec.memoryStartupBytes, 1u);
  EXPECT_EQ(spec.computerName, "WEB");
  ASSERT_EQ(spec.networkAdapters.size(), 1u);
  EXPECT_EQ(spec.networkAdapters[0].name, "only");
}

// --- the route ----------------------------------------------------------------------

// Hosts h1 and h2, h3 in maintenance ("patching"); cluster c1 of h1 and h2;
// secret adm; template T on h1's local storage with five data disks and a
// guest profile; template S on c1's shared storage.
template <class Factory>
class TemplateDeploy : public testing::StoreServerTest<Factory> {
 protected:
  // Asks for the failing store, through which later tests make chosen store calls return errors.
  TemplateDeploy()
      : testing::StoreServerTest<Factory>({.failing = true, .step = std::chrono::milliseconds(1)}) {}

  // The base class sets up the store first. A fatal assertion in there ends just that function, so
  // the result is tested here before records are written to a store that may not exist.
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    host("h1", "");
    host("h2", "");
    host("h3", "patching");
    cluster("c1", {"h1", "h2"});
    // The password contains &, < and > so that the answer file is well formed only if the value is
    // escaped.
    secret("adm", {{"password", "Pw-7731x&<1>"}});
    types::VMTemplate t;
    t.name = "T";
    t.sourceDiskPath = "D:\\L\\T.vhdx";
    t.sourceHost = "h1";
    t.processorCount = 2;
    t.status.phase = "Ready";
    // One disk for each form of path that resolveDataDiskPath tells apart: relative, one leading
    // backslash, drive letter, UNC and blank.
    for (const char* p : {"data\\logs.vhdx", "\\extra.vhdx", "E:\\big.vhdx", "\\\\srv\\s\\u.vhdx", ""}) {
      t.additionalDisks.push_back({.path = p, .sizeBytes = 1});
    }
    // The blank command in the middle shows how the run-once entries are numbered: the other two
    // keep orders 1 and 3.
    t.guest = types::GuestProfileSpec{.adminPasswordSecret = "adm", .runOnce = {"a", " ", "c"}};
    putTemplate(t);
    types::VMTemplate s;
    s.name = "S";
    s.sourceDiskPath = "C:\\ClusterStorage\\Volume1\\S.vhdx";
    // Spelt "C1" while the stored cluster is "c1", so a deploy of S placed on c1 depends on a
    // comparison that ignores case.
    s.sourceCluster = "C1";
    s.status.phase = "Ready";
    putTemplate(s);
  }
  // The helpers return void because ASSERT_TRUE needs that. A failed assertion leaves the helper,
  // not the test that called it.
  void host(const std::string& name, const std::string& maintenance) {
    types::Host h;
    h.meta.name = name;
    if (!maintenance.empty()) {
      h.spec.maintenance = types::MaintenanceSpec{.enabled = true, .reason = maintenance};
    }
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  }
  void cluster(const std::string& name, std::vector<std::string> members) {
    types::Cluster c;
    c.meta.name = name;
    c.spec.members = std::move(members);
    ASSERT_TRUE(this->S().PutCluster(Context(), c));
  }
  void secret(const std::string& name, Data data) {
    ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{name, "credential", std::move(data)}));
  }
  void putTemplate(const types::VMTemplate& t) {
    ASSERT_TRUE(this->S().PutVMTemplate(Context(), t));
  }
  // The template name goes into the URL as it is, so a caller that wants a space has to write %20
  // itself.
  http::httptest::Recorder deploy(std::string_view tmpl, std::string body) {
    return this->call("POST", "/api/v1/templates/" + std::string(tmpl) + "/deploy",
                      std::move(body));
  }
  // The job as the agent is handed it.
  types::Job handedOut(const std::string& host, const std::string& id) {
    // The reply to a deploy has no answer file, so tests that look at it must read the job from
    // the host's pending list. A job not found there fails the test and comes back empty.
    auto pending = this->S().ListPendingJobsByHost(Context(), host);
    EXPECT_TRUE(pending.has_value());
    for (auto& j : pending.value_or(std::vector<types::Job>{})) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "job " << id << " is not pending on " << host;
    return {};
  }
};
// Each typed test below runs once for each store in BothStores, with a fresh fixture each time.
TYPED_TEST_SUITE(TemplateDeploy, testing::BothStores, testing::FactoryNames);

// One body that needs each clean-up: spaces round the name, the host in another case, a trailing
// backslash on the datastore and a blank computer name. It should come out as web02 on h1, in
// D:\VMs\web02, with web02 as the computer name.
constexpr std::string_view kWeb02 =
    R"({"name":" web02 ","placement":{"hostName":"H1"},"datastore":"D:\\VMs\\","computerName":"  "})";

// Whether text parses as XML.
bool ParsesAsXML(const std::string& text) {
  // xmlReadMemory returns null for text that is not well formed. The unique_ptr frees a parsed
  // document on return and skips the deleter when there is none. The options keep the parser off
  // the network and quiet.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "u.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  return doc != nullptr;
}

// Follows one accepted request through all it produces: the reply, the queued job, the answer
// file, the audit entry and the log.
TYPED_TEST(TemplateDeploy, QueuesTheDeployOnTheChosenHost) {
  auto rec = this->deploy("T", std::string(kWeb02));
  const types::Job job = this->queued(rec);
  EXPECT_EQ(job.kind, "VMDeployFromTemplate");
  // The job has the stored name h1, as agents are handed jobs by host, while the spec checked
  // further down keeps "H1" as the request sent it.
  EXPECT_EQ(job.hostName, "h1");
  EXPECT_EQ(job.createdBy, "system");
  // Neither the parameter's name nor the password may show in the reply.
  EXPECT_THAT(rec.body(), Not(HasSubstr("unattend")));
  EXPECT_THAT(rec.body(), Not(HasSubstr("Pw-7731x")));
  EXPECT_EQ(job.params.at("vm"), "web02");
  EXPECT_EQ(job.params.at("template"), "T");
  EXPECT_EQ(job.params.at("source"), "D:\\L\\T.vhdx");
  EXPECT_EQ(job.params.at("dest"), "D:\\VMs\\web02\\web02.vhdx");
  // The handler queues six parameters. The job here was read from the reply, where "unattend" has
  // been dropped, so five are left.
  EXPECT_EQ(job.params.size(), 5u);

  auto spec = json::Parse<types::VMSpec>(job.params.at("vmspec"));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->placement.hostName, "H1");
  EXPECT_EQ(spec->desiredPowerState, "Off");
  EXPECT_EQ(spec->computerName, "web02");
  std::vector<std::string> paths;
  for (const auto& d : spec->disks) paths.push_back(d.path);
  // The system disk comes first, then the template's five in order. The last one is blank and is
  // named data5 for its place, not for being the first to need a name.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "D:\\VMs\\web02\\web02.vhdx", "D:\\VMs\\web02\\data\\logs.vhdx",
                       "D:\\VMs\\web02\\extra.vhdx", "E:\\big.vhdx", "\\\\srv\\s\\u.vhdx",
                       "D:\\VMs\\web02\\web02-data5.vhdx"}));

  const std::string unattend = this->handedOut("h1", job.id).params.at("unattend");
  EXPECT_TRUE(ParsesAsXML(unattend)) << unattend;
  // The escaped form of Pw-7731x&<1>. The agent's copy has the real password, while the reply has
  // no answer file.
  EXPECT_THAT(unattend, HasSubstr("<Value>Pw-7731x&amp;&lt;1&gt;</Value>"));
  EXPECT_THAT(unattend, HasSubstr("<ComputerName>web02</ComputerName>"));
  // Orders 1 and 3 without 2: the blank command is left out, and the one after it keeps its
  // number.
  EXPECT_THAT(unattend, HasSubstr("<Order>1</Order>"));
  EXPECT_THAT(unattend, HasSubstr("<Order>3</Order>"));
  EXPECT_THAT(unattend, Not(HasSubstr("<Order>2</Order>")));

  EXPECT_EQ(this->call("GET", "/api/v1/vms/web02").code(), 404) << "no record before it succeeds";
  // D7: audited on the new VM, finished at once, never handed out.
  std::vector<types::Job> audits;
  // The audit entry is a job of the same kind, so it is found by setting aside the id of the real
  // deploy.
  for (auto& j : this->jobsOfKind("VMDeployFromTemplate")) {
    if (j.id != job.id) audits.push_back(j);
  }
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].state, "Succeeded");
  // An audit entry carries the VM's name as its host name. The host that runs the deploy is in the
  // "host" parameter.
  EXPECT_EQ(audits[0].hostName, "web02");
  EXPECT_EQ(audits[0].message, "deploy web02 from template T on h1");
  EXPECT_EQ(audits[0].params,
            (types::JobParams{{"vm", "web02"}, {"template", "T"}, {"host", "h1"}}));
  // The password must not reach the log on the successful path either.
  EXPECT_EQ(this->log_.count({"Pw-7731x"}), 0u);

  // A second deploy of the same name before the first succeeds is queued too.
  EXPECT_EQ(this->deploy("T", std::string(kWeb02)).code(), 202);
}

TYPED_TEST(TemplateDeploy, SucceededWritesTheVMAndFailedWritesNothing) {
  // Two jobs on the same host, one to settle as succeeded and one as failed, so that the outcomes
  // can be compared in one store.
  const types::Job ok = this->queued(this->deploy("T", std::string(kWeb02)));
  const types::Job bad = this->queued(this->deploy(
      "T", R"({"name":"web03","placement":{"hostName":"h1"},"datastore":"D:\\VMs"})"));
  // The settlement reads the job's vm and vmspec, which the reply keeps.
  ASSERT_TRUE(this->S().UpdateJobState(Context(), ok.id, "Succeeded", ""));
  // SettleDeploy is called directly, after the state change that would normally lead to it. The
  // end state is passed separately because the job object was read while still queued.
  templates::SettleDeploy(Context(), this->S(), this->log_.logger(), "Succeeded", ok);
  ASSERT_TRUE(this->S().UpdateJobState(Context(), bad.id, "Failed", "no space"));
  templates::SettleDeploy(Context(), this->S(), this->log_.logger(), "Failed", bad);

  auto web02 = this->call("GET", "/api/v1/vms/web02");
  ASSERT_EQ(web02.code(), 200) << web02.body();
  auto vm = json::Parse<types::VM>(web02.body());
  ASSERT_TRUE(vm.has_value());
  // Generation 1 shows that the settlement created the record and wrote it once.
  EXPECT_EQ(vm->meta.generation, 1);
  EXPECT_EQ(vm->spec.computerName, "web02");
  EXPECT_EQ(this->call("GET", "/api/v1/vms/web03").code(), 404);
  // Both ends of a job, success and failure, must remove the answer file from the stored
  // parameters.
  for (const auto& id : {ok.id, bad.id}) {
    EXPECT_EQ(this->job(id).value_or(types::Job{}).params.count("unattend"), 0u);
  }
}

// Covers the handler's refusals from the body to the answer file. The rows follow the order of its
// checks, and each request is good up to the check it is meant to fail.
TYPED_TEST(TemplateDeploy, RefusalsInOrderQueueNothing) {
  // These templates sit on h1, the host that body() places on by default, so it is the phase or
  // the missing path that refuses them and not reachability.
  auto withPhase = [&](std::string name, std::string phase, std::string message, std::string path) {
    types::VMTemplate t;
    t.name = std::move(name);
    t.sourceDiskPath = std::move(path);
    t.sourceHost = "h1";
    t.status.phase = std::move(phase);
    t.status.message = std::move(message);
    this->putTemplate(t);
  };
  // F1 has a message from its capture and F2 has none, to cover both the stored text and the
  // default "the capture failed".
  withPhase("F1", "Failed", "disk locked", "D:\\f.vhdx");
  withPhase("F2", "Failed", "", "D:\\f.vhdx");
  withPhase("Cap", "Capturing", "", "D:\\c.vhdx");
  withPhase("Lower", "ready", "", "D:\\l.vhdx");
  // Ready, yet without an image path: the phase alone is not enough to deploy.
  withPhase("NoPath", "Ready", "", "");
  types::VMTemplate port;
  port.name = "Port";
  port.sourceDiskPath = "D:\\p.vhdx";
  port.sourceHost = "h1";
  port.status.phase = "Ready";
  // Names a distributed port that no test data defines, so the request passes placement and
  // reachability and fails at resolveDvports.
  port.networkAdapters = {{.name = "n", .dvportName = "prod"}};
  this->putTemplate(port);
  // Starts as a copy of port with the adapters cleared, so that the port check passes and the
  // request gets as far as the answer file.
  types::VMTemplate guestless = port;
  guestless.name = "BadPw";
  guestless.networkAdapters.clear();
  guestless.guest = types::GuestProfileSpec{.adminPasswordSecret = "nopw"};
  this->putTemplate(guestless);
  // The credential exists but has no "password" entry, which must be refused differently from one
  // that is not found.
  this->secret("nopw", {{"username", "x"}});
  types::VM taken;
  taken.meta.name = "taken";
  taken.spec.placement.hostName = "h1";
  ASSERT_TRUE(this->S().PutVM(Context(), taken));

  // The name is encoded here, so rows can give it plainly. Placement and datastore are pasted in
  // as JSON text and must be escaped already: the default datastore is D:\\VMs in the body and
  // D:\VMs once decoded.
  auto body = [](std::string name, std::string placement = R"({"hostName":"h1"})",
                 std::string datastore = "D:\\\\VMs") {
    return R"({"name":)" + json::Encode(name) + R"(,"placement":)" + placement +
           R"(,"datastore":")" + datastore + "\"}";
  };
  struct Case {
    const char* name;
    std::string tmpl, body;
    int code;
    std::string want;  // a prefix of the error text
  };
  // Where two checks could refuse a row, the earlier one must answer. "nosuch" with a good name
  // and datastore gets 404, while a bad name on template T gets 400 before the template is read.
  const Case cases[] = {
      {"not JSON", "T", "{", 400, "invalid body: "},
      {"negative memory", "T", R"({"name":"v","memoryStartupBytes":-1})", 400, "invalid body: "},
      {"over 1 MiB", "T", R"({"name":")" + std::string(1 << 20, 'v') + "\"}", 400,
       "invalid body: "},
      {"a backslash", "T", body("..\\x"), 400, R"(VM name "..\\x" contains "\\")"},
      {"a slash", "T", body("a/b"), 400, R"(VM name "a/b" contains "/")"},
      {"a device", "T", body("CON"), 400, R"(VM name "CON" is a reserved Windows device name)"},
      {"no name", "T", body(" "), 400, "VM name is required"},
      {"a datastore of backslashes", "T", body("v", R"({"hostName":"h1"})", " \\\\\\\\ "), 400,
       "a datastore is required: it is where the VM's disk is written"},
      {"no template", "nosuch", body("v"), 404, "template not found"},
      {"the path name untrimmed", "%20T", body("v"), 404, "template not found"},
      {"failed with a message", "F1", body("v"), 409, "template F1 has no usable image: disk locked"},
      {"failed without one", "F2", body("v"), 409, "template F2 has no usable image: the capture failed"},
      {"capturing", "Cap", body("v"), 409,
       "template Cap is still being captured; its image is not complete yet"},
      {"ready in another case", "Lower", body("v"), 409, "template Lower has no image to deploy from"},
      {"no image", "NoPath", body("v"), 409, "template NoPath has no image to deploy from"},
      {"the name taken", "T", body("taken"), 409, "a VM named taken already exists"},
      {"both placements", "T", body("v", R"({"hostName":"h1","clusterName":"c1"})"), 400,
       "placement names both a host and a cluster; choose one"},
      {"no placement", "T", body("v", "{}"), 400,
       "placement is required: name the host or cluster the VM should run on"},
      {"an unknown host", "T", body("v", R"({"hostName":"nosuch"})"), 400,
       "host nosuch is not registered with the centre, so no agent would pick the deploy up"},
      {"a host in maintenance", "T", body("v", R"({"hostName":"H3"})"), 400,
       "h3 is in maintenance (patching), so it is not accepting new placements — take it out of "
       "maintenance, or deploy elsewhere"},
      {"another host's local image", "T", body("v", R"({"hostName":"h2"})"), 409,
       "template T's image is on h1's local storage at D:\\L\\T.vhdx, which h2 cannot read. "
       "Capture the template to a cluster shared volume to deploy it anywhere, or copy the VHDX "
       "to a volume the target can reach and declare a template over it."},
      {"an unknown port", "Port", body("v"), 400, "no distributed port named \"prod\" is defined on host h1, which is where v runs"},
      {"an admin secret without a password", "BadPw", body("v"), 400,
       "guest customisation: credential \"nopw\" has no password value"},
      {"a computer name too long", "T",
       R"({"name":"v","placement":{"hostName":"h1"},"datastore":"D:\\VMs","computerName":"abcdefghijklmnop"})",
       400, "guest customisation: computer name \"abcdefghijklmnop\" is 16 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->deploy(c.tmpl, c.body);
    EXPECT_EQ(rec.code(), c.code);
    // ErrorBody gives a complete reply. Cutting its last three characters takes off what closes
    // the JSON after the text, so that a row's text may be just the start of the message.
    const std::string want = ErrorBody(c.want);
    EXPECT_THAT(rec.body(), StartsWith(want.substr(0, want.size() - 3))) << rec.body();
  }
  // Checked once after the last row, so a job left by one of the refusals would show here.
  EXPECT_TRUE(this->jobs().empty());
}

// Calls deployExecHost directly, so neither a template nor a reachable image affects which host is
// chosen.
TYPED_TEST(TemplateDeploy, HostChoice) {
  // The one usable member comes last and in another case, so the walk has to pass an unregistered
  // host and one in maintenance, then return h2.
  this->cluster("mixed", {"ghost", "h3", "H2"});
  // The message must say 1, not 2: ghost is not registered and so is not counted as in
  // maintenance.
  this->cluster("paused", {"ghost", "h3"});
  // Neither member is registered. The message must quote the refusal of spook, the last one tried.
  this->cluster("ghosts", {"ghost", "spook"});
  this->cluster("empty", {});
  struct Case {
    std::string host, cluster, want, error;
  };
  // A row gives either a host or an error text. "c1" returns h1 because it is first in the list,
  // and "C1" is refused because clusters are read by exact name.
  const Case cases[] = {
      {"H2", "", "h2", ""},
      {"", "mixed", "h2", ""},
      {"", "c1", "h1", ""},
      {"", "paused", "",
       "every available member of cluster paused is in maintenance (1), so there is nowhere to "
       "run the deploy — take one out of maintenance first"},
      {"", "ghosts", "",
       "no member of cluster ghosts is registered with the centre (host spook is not registered "
       "with the centre, so no agent would pick the deploy up)"},
      {"", "empty", "", "cluster empty has no members to run the deploy on"},
      {"", "nosuch", "", "cluster nosuch does not exist"},
      {"", "C1", "", "cluster C1 does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "/" + c.cluster);
    auto got = this->srv_->deployExecHost(Context(), c.host, c.cluster);
    // A success is turned into an empty text, so this one comparison also fails when a row
    // expected an error and got a host.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Store failures are the operator's text too.
  this->failing_->FailOnCall("GetCluster", 1);
  auto cluster = this->srv_->deployExecHost(Context(), "", "c1");
  EXPECT_EQ(cluster ? "" : cluster.error().message(), "get cluster: injected failure of GetCluster");
  // The message keeps "H1", the name asked for, although the look-up uses the stored spelling.
  this->failing_->FailOnCall("GetHost", 1);
  auto host = this->srv_->deployExecHost(Context(), "H1", "");
  EXPECT_EQ(host ? "" : host.error().message(), "look up host H1: injected failure of GetHost");
}

// Calls checkTemplateReachable directly with templates that are never stored. Host and cluster are
// passed separately, as the handler passes the chosen host and the requested cluster.
TYPED_TEST(TemplateDeploy, Reachability) {
  // h9 belongs to c2 alone, which makes it registered but outside the source cluster c1.
  this->host("h9", "");
  this->cluster("c2", {"h9"});
  types::VMTemplate local;
  local.name = "L";
  local.sourceHost = "H1";
  local.sourceDiskPath = "D:\\L.vhdx";
  types::VMTemplate shared;
  shared.name = "S";
  shared.sourceCluster = "c1";
  shared.sourceDiskPath = "C:\\ClusterStorage\\V\\S.vhdx";
  // The same image with its cluster spelt "C1". It passes when the placement names c1, since that
  // comparison ignores case, and fails for a host placement, where the cluster has to be read from
  // the store.
  types::VMTemplate spelt = shared;
  spelt.sourceCluster = "C1";
  // Its cluster is not in the store, so membership cannot be shown and the image counts as out of
  // reach.
  types::VMTemplate orphan = shared;
  orphan.sourceCluster = "gone";
  const std::string notMember =
      "template S's image is on cluster c1's shared storage at C:\\ClusterStorage\\V\\S.vhdx, "
      "which h9 is not a member of and cannot read. Copy the VHDX to a volume the target can "
      "reach and declare a template over it.";
  struct Case {
    const char* name;
    types::VMTemplate t;
    std::string host, cluster;
    bool ok;
  };
  // The host is given in its stored spelling, as deployExecHost would return it. The "another
  // host" row shows that a shared cluster does not help when the image is on one host's local
  // storage.
  const Case cases[] = {
      {"its own host in another case", local, "h1", "", true},
      {"its own host through a cluster", local, "h1", "c1", true},
      {"another host", local, "h2", "c1", false},
      {"the source cluster, any member", shared, "h2", "c1", true},
      {"the source cluster in another case", spelt, "h2", "c1", true},
      // The source cluster is read by its exact name.
      {"a member, the cluster named in another case", spelt, "h2", "", false},
      {"a member by host placement", shared, "h2", "", true},
      {"not a member", shared, "h9", "", false},
      {"another cluster", shared, "h9", "c2", false},
      {"a source cluster that is gone", orphan, "h1", "", false},
      {"no source at all", types::VMTemplate{.name = "N"}, "h9", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = this->srv_->checkTemplateReachable(Context(), c.host, c.cluster, c.t);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
  }
  auto refused = this->srv_->checkTemplateReachable(Context(), "h9", "", shared);
  EXPECT_EQ(refused ? "" : refused.error().message(), notMember);
  // A failed read of the source cluster counts as missing.
  this->failing_->Fail("GetCluster");
  // The same h2 placement was accepted in the table above, so the refusal comes from the failed
  // read alone.
  EXPECT_FALSE(this->srv_->checkTemplateReachable(Context(), "h2", "", shared).has_value());
}

// Calls unattendForDeploy directly, with one profile for each row, and looks for fragments of the
// answer file rather than its whole text.
TYPED_TEST(TemplateDeploy, AnswerFileFromTheGuestProfile) {
  // Holds both entries, to show that "productKey" is taken ahead of "password". pk2 has just the
  // fallback, and pk3 has neither, which still gives an answer file.
  this->secret("pk1", {{"productKey", "PK-1"}, {"password", "not-this"}});
  this->secret("pk2", {{"password", "PK-2"}});
  this->secret("pk3", {{"other", "x"}});
  // The user name holds a domain and an account. The answer file must split CORP\joiner into
  // <Domain>CORP</Domain> and <Username>joiner</Username>.
  this->secret("join", {{"username", "CORP\\joiner"}, {"password", "Jpw-1"}});
  this->secret("half", {{"username", "u"}});
  auto with = [](types::GuestProfileSpec g) {
    types::VMTemplate t;
    t.name = "G";
    t.guest = std::move(g);
    return t;
  };
  // Left at its defaults, so the computer name falls back to the VM name web01 in each row.
  deployRequest req;
  struct Case {
    const char* name;
    std::optional<types::VMTemplate> t;
    std::vector<std::string> holds;  // "" for no answer file
    std::string error;
  };
  const types::GuestDomainJoinSpec corp{.domain = "corp", .ouPath = "OU=W", .credentialSecret = "join"};
  // The Linux row names a secret that does not exist and still succeeds, which shows that the OS
  // family is tested before a secret is read. The last row's refusal comes from buildUnattend,
  // after the join credential has been read.
  const Case cases[] = {
      {"no profile", types::VMTemplate{.name = "G"}, {""}, ""},
      {"a linux profile", with({.osFamily = "Linux", .adminPasswordSecret = "nosuch"}), {""}, ""},
      {"an empty profile", with({}), {"<ComputerName>web01</ComputerName>"}, ""},
      {"WINDOWS", with({.osFamily = "WINDOWS"}), {"<ComputerName>web01</ComputerName>"}, ""},
      {"a product key", with({.productKeySecret = "pk1"}), {"<ProductKey>PK-1</ProductKey>"}, ""},
      {"a key under password", with({.productKeySecret = "pk2"}), {"<ProductKey>PK-2</ProductKey>"}, ""},
      {"no key at all", with({.productKeySecret = "pk3"}), {"<ComputerName>"}, ""},
      {"a missing key secret", with({.productKeySecret = "nosuch"}), {}, R"(credential "nosuch" not found)"},
      {"a missing admin secret", with({.adminPasswordSecret = "nosuch"}), {},
       R"(credential "nosuch" not found)"},
      {"a domain join", with({.domainJoin = corp}),
       {"<JoinDomain>corp</JoinDomain>", "<MachineObjectOU>OU=W</MachineObjectOU>",
        "<Domain>CORP</Domain>", "<Username>joiner</Username>", "<Password>Jpw-1</Password>"},
       ""},
      {"a join account without a password",
       with({.domainJoin = types::GuestDomainJoinSpec{.domain = "corp", .credentialSecret = "half"}}),
       {}, R"(credential "half" has no username/password)"},
      {"a join and a workgroup", with({.domainJoin = corp, .workgroup = "WG"}), {},
       "a guest cannot both join domain corp and workgroup WG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = this->srv_->unattendForDeploy(Context(), "web01", *c.t, req);
    // Rows that expect an error end here, and so leave their list of fragments empty.
    if (!c.error.empty()) {
      EXPECT_EQ(got ? "" : got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    for (const auto& h : c.holds) {
      // An empty string is contained in every text, so HasSubstr would pass whatever came back.
      // "No answer file" needs an exact comparison.
      if (h.empty()) {
        EXPECT_EQ(*got, "");
      } else {
        EXPECT_THAT(*got, HasSubstr(h));
      }
    }
  }
  // Set after the table because from here on each read of a secret fails, where FailOnCall would
  // fail a single one.
  this->failing_->Fail("GetSecret");
  struct Failure {
    types::GuestProfileSpec g;
    std::string want;
  };
  // Each profile names one secret, so the message shows which of the three reads failed. The
  // secrets exist, so "not found" cannot be the cause.
  const Failure failures[] = {
      {{.adminPasswordSecret = "adm"}, "read administrator password secret: injected failure of GetSecret"},
      {{.productKeySecret = "pk1"}, "read product key secret: injected failure of GetSecret"},
      {{.domainJoin = corp}, "read domain-join credential: injected failure of GetSecret"},
  };
  for (const auto& f : failures) {
    auto got = this->srv_->unattendForDeploy(Context(), "web01", with(f.g), req);
    EXPECT_EQ(got ? "" : got.error().message(), f.want);
  }
}

// A profile present but empty stays present in the store, and still gives
// an answer file when deployed.
TYPED_TEST(TemplateDeploy, AnEmptyGuestProfileSurvivesTheStore) {
  types::VMTemplate t;
  t.name = "E";
  t.sourceDiskPath = "D:\\e.vhdx";
  t.sourceHost = "h1";
  t.status.phase = "Ready";
  t.guest = types::GuestProfileSpec{};
  this->putTemplate(t);
  // Two layers are tested: whether the read worked and whether it found a record. The line after
  // them looks at the profile itself, which must not come back as absent.
  auto back = this->S().GetVMTemplate(Context(), "E");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_TRUE((*back)->guest.has_value());
  const types::Job job = this->queued(this->deploy(
      "E", R"({"name":"e1","placement":{"hostName":"h1"},"datastore":"D:\\VMs"})"));
  // With an empty profile the answer file is still built, from the VM name alone.
  EXPECT_THAT(this->handedOut("h1", job.id).params.at("unattend"),
              HasSubstr("<ComputerName>e1</ComputerName>"));
  // Without a profile the parameter is there, empty.
  const types::Job none = this->queued(this->deploy(
      "S", R"({"name":"s1","placement":{"clusterName":"c1"},"datastore":"C:\\ClusterStorage\\V"})"));
  // Placed by cluster, so the host is c1's first member. S has its image on that cluster's shared
  // storage, which h1 can read.
  EXPECT_EQ(none.hostName, "h1");
  // Reading with at() also requires the parameter to exist, so a job without "unattend" does not
  // pass as one with an empty value.
  EXPECT_EQ(this->handedOut("h1", none.id).params.at("unattend"), "");
}

TYPED_TEST(TemplateDeploy, StoreFailures) {
  struct Case {
    const char* op;
    std::string logged;
  };
  // These two failures are the server's and give 500. Failures inside deployExecHost or
  // unattendForDeploy are sent back as 400 with their text.
  for (const Case& c : {Case{"GetVMTemplate", "get template"}, Case{"EnqueueJob", "enqueue deploy job"}}) {
    SCOPED_TRACE(c.op);
    this->failing_->FailOnCall(c.op, 1);
    auto rec = this->deploy("T", std::string(kWeb02));
    EXPECT_EQ(rec.code(), 500);
    // The caller gets a fixed text. The name of the failed step goes to the log, where it must
    // appear exactly once.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"rest " + c.logged + " failed\""}), 1u);
  }
  // A failed look-up of the new name counts as free.
  this->failing_->FailOnCall("GetVM", 1);
  EXPECT_EQ(this->deploy("T", std::string(kWeb02)).code(), 202);
}

// D6: the answer file's passwords reach the agent alone: sealed at rest,
// dropped when the job ends, cancel included.
TYPED_TEST(TemplateDeploy, TheAnswerFileIsNeverStoredInClear) {
  // Set up before the deploy, so that it is in place when the job's row is first written. The
  // branch is compiled for the Postgres store alone, and the optional stays empty for the other.
  std::optional<testing::JobRowsLog> rows;
  if constexpr (TestFixture::kPostgres) rows.emplace(this->factory_.db.url());
  const types::Job job = this->queued(this->deploy("T", std::string(kWeb02)));
  // Shows first that the agent does get the real password. Without this, the checks below would
  // also pass if it had never been put in the job.
  EXPECT_THAT(this->handedOut("h1", job.id).params.at("unattend"), HasSubstr("Pw-7731x"));
  // Cancelling ends the job before an agent has run it, which must drop the answer file just as
  // success and failure do.
  EXPECT_EQ(this->call("POST", "/api/v1/jobs/" + job.id + "/cancel").code(), 204);
  EXPECT_EQ(this->job(job.id).value_or(types::Job{}).params.count("unattend"), 0u);
  if (rows) {
    EXPECT_EQ(rows->holding("Pw-7731x"), "0");
    EXPECT_THAT(rows->stored(job.id), StartsWith("t|"));
    // After the cancel, even the parameter's name is gone from the stored row, not just its value.
    EXPECT_THAT(rows->stored(job.id), Not(HasSubstr("unattend")));
  }
}

}  // namespace
}  // namespace wendrel::rest
