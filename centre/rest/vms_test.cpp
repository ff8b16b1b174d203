// The VM routes through the whole REST chain, on each store the centre runs
// on: declaring, reading and forgetting VMs, the screen, and the power, job
// and remove actions with the host each one is queued on.
#include "centre/rest/vms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using testing::ErrorBody;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

using Params = std::map<std::string, std::string>;

// The fixture registers this token as the session's, and the tests then expect "alice" as
// createdBy on the jobs and audit records they check, so the token and the user name in VmsFixture
// belong together.
constexpr std::string_view kToken = "alice-token";

// A VM body placed on host and/or cluster; extra is spliced into the desired spec.
std::string vmBody(std::string_view host, std::string_view cluster, std::string_view extra = "") {
  // The JSON is assembled by hand so that a test can leave keys out: an empty name drops its key
  // altogether, while a blank " " is still written as a name. vmBody("h1", "") gives
  // {"spec":{"placement":{"hostName":"h1"},"processorCount":2,"memoryStartupBytes":4294967296}},
  // and vmBody("", "") leaves placement as {}.
  std::string out = "{\"spec\":{\"placement\":{";
  bool first = true;
  if (!host.empty()) {
    out += "\"hostName\":";
    json::AppendQuoted(out, host);
    first = false;
  }
  if (!cluster.empty()) {
    // The comma is needed only when hostName was written before; without this test a cluster-only
    // body would start with a comma and fail as JSON instead of reaching the placement rules.
    if (!first) out += ",";
    out += "\"clusterName\":";
    json::AppendQuoted(out, cluster);
  }
  // Closes placement and adds a fixed size, 2 processors and 4 GiB (4 x 1024^3 bytes), so that two
  // bodies with the same arguments describe the same spec and a repeated save counts as unchanged.
  out += "},\"processorCount\":2,\"memoryStartupBytes\":4294967296";
  if (!extra.empty()) {
    out += ",";
    // Unlike the names, extra goes in unquoted and unescaped: it must be one or more complete
    // "key":value members, with no leading or trailing comma.
    out += extra;
  }
  out += "}}";
  return out;
}

// These texts are compared whole, both as reply bodies and as the return value of vmSpecRefusal,
// so a change of wording on either side breaks the tests.
constexpr std::string_view kNoPlacement =
    "spec.placement requires either hostName (standalone) or clusterName (HA cluster role)";
constexpr std::string_view kBoth = "spec.placement.hostName and clusterName are mutually exclusive";
constexpr std::string_view kNested =
    "spec.nestedVirtualisation and spec.dynamicMemory cannot both be set: Hyper-V will not start "
    "a nested-enabled VM whose memory is dynamic. Give this VM a fixed memory assignment (clear "
    "dynamic memory) or turn nested virtualisation off";

// scope carries its own kind word, "host h9" or "cluster c1", because the text names the place
// where the port was looked for and not the place where one of that name exists.
std::string noPort(std::string_view port, std::string_view scope, std::string_view vm) {
  return "no distributed port named \"" + std::string(port) + "\" is defined on " +
         std::string(scope) + ", which is where " + std::string(vm) +
         " runs. A port belongs to one cluster or host, so a port of that name elsewhere is a "
         "different port on a different switch";
}

// A server with sign-in on over the store a factory opens, and a session
// for the operator "alice" under kToken.
template <class Factory>
class VmsFixture : public testing::StoreServerTest<Factory> {
 public:
  VmsFixture()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .token = kToken, .user = "alice", .role = "operator"}) {}

  // The this-> here and throughout the fixture is required: the base class depends on Factory, so
  // the compiler does not look there for an unqualified S().
  void registerHost(const std::string& name) {
    auto reg = this->S().RegisterHost(Context(), name, name + ".corp.example", {});
    // ASSERT_TRUE returns from this helper alone, which is also why the helper must return void.
    // The calling test carries on after the failure is recorded.
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
  }
  // A desired cluster (members absent when nullopt) and, when given, the
  // VMs it reports with their owners.
  void putCluster(const std::string& name, std::optional<std::vector<std::string>> members,
                  std::vector<types::ClusterVMStatus> vms = {}) {
    types::Cluster c;
    c.meta.name = name;
    // nullopt and an empty list stay different in the stored record: the first means members were
    // never set, the second that there are none. VmActionHost tests both.
    c.spec.members = std::move(members);
    auto put = this->S().PutCluster(Context(), c);
    ASSERT_TRUE(put.has_value()) << put.error().message();
    // The status is a second write after the desired record. With no VMs given none is made, so
    // such a cluster has a desired record and no report.
    if (!vms.empty()) reportClusterVMs(name, std::move(vms));
  }
  // Works without an earlier putCluster, which the "only a reported status" case relies on to get
  // a status that has no desired cluster beside it.
  void reportClusterVMs(const std::string& name, std::vector<types::ClusterVMStatus> vms) {
    types::ClusterStatus st;
    st.vms = std::move(vms);
    auto put = this->S().PutClusterStatus(Context(), name, st);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  void putDvport(std::string name, std::string cluster, std::string host, std::string sw,
                 int64_t vlan) {
    // A port belongs to one scope, so the tests fill in either cluster or host and pass "" for the
    // other.
    auto put = this->S().PutDvport(Context(), types::Dvport{.name = std::move(name),
                                                            .clusterName = std::move(cluster),
                                                            .hostName = std::move(host),
                                                            .switchName = std::move(sw),
                                                            .vlanId = vlan,
                                                            .description = ""});
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // A VM written straight into the store, bypassing the PUT's rules.
  void putVM(const std::string& name, const std::string& host, const std::string& cluster,
             std::string screen = {}) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec.placement.hostName = host;
    vm.spec.placement.clusterName = cluster;
    vm.spec.processorCount = 2;
    auto put = this->S().PutVM(Context(), vm);
    ASSERT_TRUE(put.has_value()) << put.error().message();
    // Without a screen no status is written at all, so such a VM has no power state either. Tests
    // that look for "Running" must pass some picture bytes.
    if (!screen.empty()) {
      types::VMStatus st;
      st.powerState = "Running";
      st.screenPng = Bytes(std::move(screen));
      ASSERT_TRUE(this->S().PutVMStatus(Context(), name, st).has_value());
    }
  }
  std::optional<types::VM> vm(const std::string& name) {
    // The result has two layers: the outer one says whether the store answered, the inner one
    // whether the VM exists. A store error is recorded as a test failure before it is flattened to
    // nullopt, so an EXPECT_FALSE on this helper cannot pass quietly because of a broken read.
    auto got = this->S().GetVM(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // The audit records written on target.
  std::vector<types::Job> audits(std::string_view target) {
    std::vector<types::Job> out;
    for (auto& j : this->jobs()) {
      // Audit records live in the same list as queued jobs. They are told apart by being
      // "Succeeded" from the start and by carrying the VM's name in hostName, where a queued job
      // is "Pending" and carries a real host.
      if (j.state == "Succeeded" && j.hostName == target) out.push_back(std::move(j));
    }
    return out;
  }
};

// Adds nothing to the fixture; the separate class gives the suite its own name, and each
// TYPED_TEST in it is run once for every store factory in BothStores.
template <class Factory>
class VmsApi : public VmsFixture<Factory> {};
TYPED_TEST_SUITE(VmsApi, testing::BothStores, testing::FactoryNames);

template <class Factory>
class VmActionHost : public VmsFixture<Factory> {};
TYPED_TEST_SUITE(VmActionHost, testing::BothStores, testing::FactoryNames);

// --- Declaring ----------------------------------------------------------------

TYPED_TEST(VmsApi, PutRefusesInOrder) {
  // A VM stored with both placements, as a rollback may leave one.
  this->putVM("pair", "h1", "c1");
  // Ports named "web" exist only on cluster c2 and host h2. The cases below ask for "web" from h9,
  // c1 and h1, so each must miss although the name is defined elsewhere.
  this->putDvport("web", "c2", "", "sw-other", 7);
  this->putDvport("web", "", "h2", "sw-h2", 8);

  struct Case {
    const char* label;
    std::string path;
    std::string body;
    std::string error;  // the refusal; empty: accepted
  };
  // 1 << 20 is 1048576 spaces, exactly 1 MiB, so adding even a short JSON value takes the body
  // over the limit. In the "over 1 MiB" case the value comes first and is complete, so the size
  // alone causes the refusal.
  const std::string big(1 << 20, ' ');
  // The rows follow the order of the checks: name, body, placement, nested virtualisation, ports.
  // Several rows break two rules at once and expect the text of the earlier one; "nested before
  // ports", for example, also names a port that h9 does not have. Reordering the checks in the
  // handler therefore fails here.
  const Case cases[] = {
      // The name is checked before the body is read, so even junk gives it.
      {"blank name", "/api/v1/vms/%20", "{", "a VM name is required"},
      {"blank name, tab", "/api/v1/vms/%20%09", vmBody("h1", ""), "a VM name is required"},
      {"blank name, oversized", "/api/v1/vms/%20", big + "{}", "a VM name is required"},
      {"empty body", "/api/v1/vms/vm3", "", "invalid vm body: EOF"},
      {"unknown member", "/api/v1/vms/vm3", R"({"spec":{"bogus":1}})",
       "invalid vm body: json: unknown field \"bogus\""},
      {"over 1 MiB", "/api/v1/vms/vm3", vmBody("h1", "") + big,
       "invalid vm body: http: request body too large"},
      {"neither placement", "/api/v1/vms/vm3", vmBody("", ""), std::string(kNoPlacement)},
      {"both placements", "/api/v1/vms/vm3", vmBody("h1", "c1"), std::string(kBoth)},
      {"both, before nested", "/api/v1/vms/vm3",
       vmBody("h1", "c1", R"("nestedVirtualisation":true,"dynamicMemory":{})"), std::string(kBoth)},
      {"blank names still count", "/api/v1/vms/vm3", vmBody(" ", " "), std::string(kBoth)},
      {"stored pair in another case", "/api/v1/vms/pair", vmBody("H1", "c1"), std::string(kBoth)},
      {"stored pair, other cluster case", "/api/v1/vms/pair", vmBody("h1", "C1"),
       std::string(kBoth)},
      {"the pair under another VM", "/api/v1/vms/pair2", vmBody("h1", "c1"), std::string(kBoth)},
      {"nested with empty dynamic memory", "/api/v1/vms/vm3",
       vmBody("h1", "", R"("nestedVirtualisation":true,"dynamicMemory":{})"), std::string(kNested)},
      {"nested before ports", "/api/v1/vms/vm3",
       vmBody("h9", "",
              R"("nestedVirtualisation":true,"dynamicMemory":{},)"
              R"("networkAdapters":[{"name":"nic0","switchName":"x","dvportName":"web"}])"),
       std::string(kNested)},
      {"port missing on the host", "/api/v1/vms/vm3",
       vmBody("h9", "",
              R"("networkAdapters":[{"name":"nic0","switchName":"x","dvportName":"web"}])"),
       noPort("web", "host h9", "vm3")},
      {"port only on another cluster", "/api/v1/vms/vm3",
       vmBody("", "c1", R"("networkAdapters":[{"name":"nic0","dvportName":"web"}])"),
       noPort("web", "cluster c1", "vm3")},
      {"port only on another host", "/api/v1/vms/vm3",
       vmBody("h1", "", R"("networkAdapters":[{"name":"nic0","dvportName":"web"}])"),
       noPort("web", "host h1", "vm3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("PUT", c.path, c.body);
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), ErrorBody(c.error));
  }
  // The names are the decoded ones: "/vms/%20%09" would have been stored under a space and a tab,
  // so those keys are looked up as well.
  for (std::string name : {"vm3", "pair2", " ", " \t"}) EXPECT_FALSE(this->vm(name)) << name;
  auto pair = this->vm("pair");
  ASSERT_TRUE(pair);
  // Several refused saves were aimed at "pair"; a generation still at 1 shows that none of them
  // reached the stored record.
  EXPECT_EQ(pair->meta.generation, 1);
  EXPECT_TRUE(this->jobs().empty()) << "a refused PUT writes no audit record";
}

TYPED_TEST(VmsApi, PutAcceptsWhatTheRulesAllow) {
  // Both VMs are stored with the same two placements, and only the request differs. "pair" sends
  // host and cluster back and loses the host; "hostvm" sends the host alone, so nothing is dropped
  // and the save moves it off the cluster.
  this->putVM("pair", "h1", "c1");
  this->putVM("hostvm", "h1", "c1");
  struct Case {
    const char* label;
    std::string name;
    std::string body;
    std::string host;  // the stored placement
    std::string cluster;
  };
  const Case cases[] = {
      {"host", "a1", vmBody("h1", ""), "h1", ""},
      {"cluster", "a2", vmBody("", "c1"), "", "c1"},
      // The stored pair, exactly: a cluster VM read back and saved whole.
      {"stored pair drops the host", "pair", vmBody("h1", "c1"), "", "c1"},
      // Naming only the stored host is an ordinary host VM.
      {"only the stored host", "hostvm", vmBody("h1", ""), "h1", ""},
      {"a blank host is a host", "a3", vmBody(" ", ""), " ", ""},
      {"nested without dynamic memory", "a4", vmBody("h1", "", R"("nestedVirtualisation":true)"),
       "h1", ""},
      {"dynamic memory without nested", "a5",
       vmBody("h1", "", R"("nestedVirtualisation":false,"dynamicMemory":{"minBytes":1})"), "h1",
       ""},
      {"only the first value is read", "a6", vmBody("h1", "") + "]] trailing", "h1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("PUT", "/api/v1/vms/" + c.name, c.body);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    auto reply = json::Parse<types::VM>(rec.body());
    ASSERT_TRUE(reply.has_value()) << rec.body();
    EXPECT_EQ(reply->meta.name, c.name);
    auto stored = this->vm(c.name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->spec.placement.hostName, c.host);
    EXPECT_EQ(stored->spec.placement.clusterName, c.cluster);
    // Comparing the encoded JSON covers the whole spec and not just the placement: the reply must
    // show what was stored, after the host was dropped, and not an echo of the request.
    EXPECT_EQ(json::Encode(stored->spec), json::Encode(reply->spec));
  }
}

TYPED_TEST(VmsApi, PutBindsPortsKeepsTheNameAndAudits) {
  // The host's port is spelled "Web" and the adapter asks for "web", while cluster c1 has an exact
  // "web". The VM sits on h1, so the host's port must win: scope decides first, and letter case
  // does not matter within it.
  this->putDvport("Web", "", "h1", "sw-web", 42);
  this->putDvport("web", "c1", "", "sw-cluster", 9);
  const std::string adapters =
      R"("networkAdapters":[{"name":"nic0","switchName":"x","vlanID":3,"dvportName":"web"},)"
      R"({"name":"nic1","switchName":"mgmt","vlanID":5}])";
  // The body's own name is replaced by the path's, which is kept untrimmed.
  std::string body = vmBody("h1", "", adapters);
  // Position 1 is just after the opening brace, and the inserted text ends in a comma, so the
  // result reads {"meta":{"name":"other"},"spec":... and stays valid JSON.
  body.insert(1, R"("meta":{"name":"other"},)");
  auto rec = this->call("PUT", "/api/v1/vms/%20vm1", body);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_FALSE(this->vm("other"));
  EXPECT_FALSE(this->vm("vm1"));
  auto stored = this->vm(" vm1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->meta.generation, 1);
  ASSERT_EQ(stored->spec.networkAdapters.size(), 2u);
  const auto& nic0 = stored->spec.networkAdapters[0];
  // The port overrides what the adapter sent: switch "x" becomes "sw-web" and VLAN 3 becomes 42.
  // dvportName keeps the request's spelling, not the port's "Web". nic1 names no port and so keeps
  // "mgmt" and 5.
  EXPECT_EQ(nic0.switchName, "sw-web");
  EXPECT_EQ(nic0.vlanID, 42);
  EXPECT_EQ(nic0.dvportName, "web");
  const auto& nic1 = stored->spec.networkAdapters[1];
  EXPECT_EQ(nic1.switchName, "mgmt");
  EXPECT_EQ(nic1.vlanID, 5);

  auto created = this->audits(" vm1");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].kind, "CreateVM");
  EXPECT_EQ(created[0].message, "created (generation 1)");
  EXPECT_EQ(created[0].createdBy, "alice");
  // A save's record has no parameters, unlike those of the power, job and remove actions, which
  // carry "vm".
  EXPECT_TRUE(created[0].params.empty());
}

TYPED_TEST(VmsApi, PutGenerationsAndTheirAuditRecords) {
  // Gives the generation from the reply, or -1 if it does not parse, which cannot equal an
  // expected value because generations here start at 1. The calls share one VM, so their order
  // matters: each save is compared with the one before it.
  auto put = [&](const std::string& body, http::Headers h = {}) {
    auto rec = this->call("PUT", "/api/v1/vms/vm1", body, std::move(h));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto vm = json::Parse<types::VM>(rec.body());
    return vm ? vm->meta.generation : -1;
  };
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& j : this->audits("vm1")) out.push_back(j.kind + ": " + j.message);
    // Sorted so that the expectations do not depend on the order in which a store lists its jobs.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string v1 = vmBody("h1", "");
  // The backslashes are doubled for JSON, not for C++, since this is a raw string; the path
  // decodes to C:\iso\a.iso. v2 differs from v1 in isoPath and tpm alone, the two names the
  // "changed:" list must show.
  const std::string v2 = vmBody("h1", "", R"("isoPath":"C:\\iso\\a.iso","tpm":true)");

  EXPECT_EQ(put(v1), 1);
  EXPECT_EQ(put(v1), 1) << "an unchanged spec keeps its generation";
  EXPECT_THAT(kinds(), ElementsAre("CreateVM: created (generation 1)"))
      << "an unchanged save without an action is not audited";
  // The same unchanged spec is audited once the request names an action: the generation stays at 1
  // and the message says "updated metadata" instead of giving a generation.
  EXPECT_EQ(put(v1, {{"X-Wendrel-Action", "AssignSite"}}), 1);
  EXPECT_EQ(put(v2), 2);
  EXPECT_THAT(kinds(),
              ElementsAre("AssignSite: updated metadata", "CreateVM: created (generation 1)",
                          "EditVM: updated desired state (generation 2) \u00b7 changed: "
                          "isoPath, tpm"));
}

TYPED_TEST(VmsApi, ActionHeaderCannotForgeADeletion) {
  // A "DeleteVM" record on vm1 would keep the agent service from adopting
  // a VM of that name for an hour.
  const http::Headers forged = {{"X-Wendrel-Action", "DeleteVM"}};
  // Three saves carry the header: a creation, a change of host and an unchanged save. The first
  // two are recorded under the kinds they would have had without it, and the third leaves nothing,
  // just as if no action had been named; hence two records.
  ASSERT_EQ(this->call("PUT", "/api/v1/vms/vm1", vmBody("h1", ""), forged).code(), 200);
  ASSERT_EQ(this->call("PUT", "/api/v1/vms/vm1", vmBody("h2", ""), forged).code(), 200);
  ASSERT_EQ(this->call("PUT", "/api/v1/vms/vm1", vmBody("h2", ""), forged).code(), 200);
  std::vector<std::string> kinds;
  // Reads the whole job list and not audits("vm1"), so a record written on some other target would
  // show up too.
  for (const auto& j : this->jobs()) kinds.push_back(j.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_THAT(kinds, ElementsAre("CreateVM", "EditVM"));
  // An allowed action is taken as it is.
  ASSERT_EQ(
      this->call("PUT", "/api/v1/vms/vm2", vmBody("h1", ""), {{"X-Wendrel-Action", "AdoptVM"}})
          .code(),
      200);
  auto adopted = this->audits("vm2");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].kind, "AdoptVM");
}

// --- Reading --------------------------------------------------------------------

TYPED_TEST(VmsApi, ListAndGetLeaveThePictureOut) {
  auto empty = this->call("GET", "/api/v1/vms");
  EXPECT_EQ(empty.code(), 200);
  // No VMs must give an empty JSON array and not null, so a client can go through the reply
  // without a special case.
  EXPECT_EQ(empty.body(), "[]\n");

  // vm2 is written before vm1, so the order checked below has to come from the listing and not
  // from insertion. The two pictures, 20480 bytes and 13 bytes, show that size plays no part in
  // leaving them out.
  this->putVM("vm2", "h1", "", std::string(20 << 10, 'p'));
  this->putVM("vm1", "h1", "", "fakepng-bytes");
  this->putVM("vm3", "", "c1");
  auto list = this->call("GET", "/api/v1/vms");
  ASSERT_EQ(list.code(), 200);
  // Looks for the key itself: the picture must be absent from the reply, not present with an empty
  // value.
  EXPECT_THAT(list.body(), Not(HasSubstr("screenPng")));
  auto vms = json::Parse<std::vector<types::VM>>(list.body());
  ASSERT_TRUE(vms.has_value()) << list.body();
  ASSERT_EQ(vms->size(), 3u);
  EXPECT_EQ((*vms)[0].meta.name, "vm1");
  EXPECT_EQ((*vms)[0].status.powerState, "Running") << "the rest of the status stays";
  EXPECT_EQ((*vms)[1].meta.name, "vm2");
  EXPECT_EQ((*vms)[2].meta.name, "vm3");

  auto one = this->call("GET", "/api/v1/vms/vm1");
  ASSERT_EQ(one.code(), 200);
  EXPECT_THAT(one.body(), Not(HasSubstr("screenPng")));
  auto vm = json::Parse<types::VM>(one.body());
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(vm->meta.name, "vm1");
  EXPECT_EQ(vm->status.powerState, "Running");
  EXPECT_FALSE(this->vm("vm1")->status.screenPng.empty()) << "the stored picture stays";

  // VM names are matched exactly on reads: another letter case or a leading space is a different
  // name and gets the same 404 as a VM that was never declared.
  for (const char* path : {"/api/v1/vms/VM1", "/api/v1/vms/%20vm1", "/api/v1/vms/ghost"}) {
    auto rec = this->call("GET", path);
    EXPECT_EQ(rec.code(), 404) << path;
    EXPECT_EQ(rec.body(), ErrorBody("vm not found")) << path;
  }
}

TYPED_TEST(VmsApi, ScreenServesTheStoredPicture) {
  // The length is passed because the bytes contain a NUL, at which a plain C string would end. 8
  // bytes before it, the NUL and "raw" make 12, so a picture cut at the NUL would fail the
  // comparison below.
  this->putVM("vm1", "h1", "", std::string("\x89PNG\r\n\x1a\n\0raw", 12));
  // Has no status at all, and so no picture. The route answers the same for this VM as for an
  // unknown one, so the reply does not tell the two apart.
  this->putVM("dark", "h1", "");
  for (const char* path :
       {"/api/v1/vms/dark/screen", "/api/v1/vms/ghost/screen", "/api/v1/vms/VM1/screen"}) {
    auto rec = this->call("GET", path);
    EXPECT_EQ(rec.code(), 404) << path;
    EXPECT_EQ(rec.body(), ErrorBody("no screen available")) << path;
  }
  auto rec = this->call("GET", "/api/v1/vms/vm1/screen");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), std::string("\x89PNG\r\n\x1a\n\0raw", 12));
  EXPECT_EQ(rec.headers().get("Content-Type"), "image/png");
  // The address stays the same while the picture changes; no-store keeps browsers and proxies from
  // holding on to an old one.
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store");
}

// --- Actions --------------------------------------------------------------------

TYPED_TEST(VmsApi, PowerQueuesOneJobAndOneRecord) {
  this->registerHost("h1");
  this->putVM("vm1", "h1", "");
  struct Case {
    const char* body;
    const char* kind;  // empty: refused with error
    std::string error;
  };
  const std::string badAction = "action must be start, stop, or restart";
  // The action is compared without regard to letter case but is not trimmed, so "STOP" passes and
  // " start" does not. The extra member is ignored here, where a PUT refuses an unknown one,
  // because action bodies are read leniently.
  const Case cases[] = {
      {R"({"action":"Start"})", "VMStart", ""},
      {R"({"action":"STOP","extra":1})", "VMStop", ""},
      {R"({"action":"restart"})", "VMRestart", ""},
      {R"({"action":" start"})", "", badAction},
      {R"({"action":"reboot"})", "", badAction},
      {R"({})", "", badAction},
      {"", "", "invalid body: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = this->call("POST", "/api/v1/vms/vm1/power", c.body);
    if (c.error.empty()) {
      auto job = this->queued(rec);
      EXPECT_EQ(job.kind, c.kind);
      EXPECT_EQ(job.hostName, "h1");
      EXPECT_EQ(job.params, (Params{{"vm", "vm1"}}));
      EXPECT_EQ(job.state, "Pending");
      EXPECT_EQ(job.createdBy, "alice");
      EXPECT_EQ(job.id.size(), 32u);
    } else {
      EXPECT_EQ(rec.code(), 400);
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  auto notJSON = this->call("POST", "/api/v1/vms/vm1/power", "start");
  EXPECT_EQ(notJSON.code(), 400);
  EXPECT_EQ(notJSON.body(),
            ErrorBody("invalid body: invalid character 's' looking for beginning of value"));

  // Three accepted actions, three jobs: neither the four refused rows nor the body that was not
  // JSON queued anything.
  EXPECT_EQ(this->pending().size(), 3u);
  std::vector<std::string> records;
  for (const auto& a : this->audits("vm1")) {
    EXPECT_EQ(a.params, (Params{{"vm", "vm1"}}));
    EXPECT_EQ(a.createdBy, "alice");
    records.push_back(a.kind + ": " + a.message);
  }
  std::sort(records.begin(), records.end());
  // The message keeps the action as sent.
  EXPECT_THAT(records,
              ElementsAre("VMRestart: restart vm1", "VMStart: Start vm1", "VMStop: STOP vm1"));
  EXPECT_EQ(this->vm("vm1")->meta.generation, 1) << "the desired record is untouched";

  // The action is checked before the VM is looked up.
  auto bad = this->call("POST", "/api/v1/vms/ghost/power", R"({"action":"off"})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), ErrorBody(badAction));
  auto ghost = this->call("POST", "/api/v1/vms/ghost/power", R"({"action":"start"})");
  EXPECT_EQ(ghost.code(), 404);
  EXPECT_EQ(ghost.body(), ErrorBody("vm not found"));
  EXPECT_EQ(this->call("POST", "/api/v1/vms/VM1/power", R"({"action":"start"})").code(), 404);
}

TYPED_TEST(VmsApi, JobKindsParametersAndRecords) {
  this->registerHost("h1");
  this->putVM("vm1", "h1", "");
  // Guards the list below: a kind added to vmJobKinds fails here until it is listed, and so
  // tested, as well.
  EXPECT_EQ(vmJobKinds.size(), 8u);
  for (const char* kind :
       {"VMCheckpoint", "VMApplyCheckpoint", "VMRemoveCheckpoint", "VMExport", "ClusterMoveVM",
        "MigrateVM", "VMDiscardSavedState", "VMDiscardSavedStateAndStart"}) {
    SCOPED_TRACE(kind);
    auto job = this->queued(
        this->call("POST", "/api/v1/vms/vm1/job", std::string(R"({"kind":")") + kind + "\"}"));
    EXPECT_EQ(job.kind, kind);
    EXPECT_EQ(job.hostName, "h1");
    EXPECT_EQ(job.params, (Params{{"vm", "vm1"}}));
    EXPECT_EQ(job.state, "Pending");
    EXPECT_EQ(job.createdBy, "alice");
  }

  struct Refusal {
    const char* path;
    const char* body;
    int code;
    std::string error;  // empty: an "invalid body: json: ..." text
  };
  // Rows on "ghost" show the order of the checks: an unsupported kind gives 400 although the VM
  // does not exist, and a supported one gets as far as the 404. "VMStart" is refused because
  // starting goes through the power route. The two spaces before VMExport are the message's own
  // and the one sent in the kind.
  const Refusal refusals[] = {
      // Kinds compare exactly and are checked before the lookup.
      {"/api/v1/vms/vm1/job", R"({"kind":"vmcheckpoint"})", 400,
       "unsupported VM job kind: vmcheckpoint"},
      {"/api/v1/vms/ghost/job", R"({"kind":"VMStart"})", 400, "unsupported VM job kind: VMStart"},
      {"/api/v1/vms/vm1/job", R"({"kind":" VMExport"})", 400, "unsupported VM job kind:  VMExport"},
      {"/api/v1/vms/ghost/job", R"({"kind":"VMExport"})", 404, "vm not found"},
      {"/api/v1/vms/vm1/job", R"({"kind":"VMExport","params":{"path":1}})", 400, ""},
      {"/api/v1/vms/vm1/job", R"({"kind":"VMExport","params":["x"]})", 400, ""},
      {"/api/v1/vms/vm1/job", "", 400, "invalid body: EOF"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto rec = this->call("POST", c.path, c.body);
    EXPECT_EQ(rec.code(), c.code);
    if (c.error.empty()) {
      // Only the start of the text is fixed; what follows is the decoder's description of the type
      // mismatch.
      EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"invalid body: json: "));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }

  // The caller's pairs, then "vm" from the path over the caller's.
  auto job = this->queued(this->call(
      "POST", "/api/v1/vms/vm1/job",
      R"({"kind":"MigrateVM","params":{"destHost":"h2","destPath":"D:\\VMs","vm":"vm9"}})"));
  // The body's "vm9" has to lose to the path: otherwise a request checked against vm1, and audited
  // on it, would act on another VM.
  EXPECT_EQ(job.params, (Params{{"destHost", "h2"}, {"destPath", "D:\\VMs"}, {"vm", "vm1"}}));
  // The loop alone would also pass if there were no MigrateVM record, so its presence is checked
  // separately.
  bool found = false;
  for (const auto& a : this->audits("vm1")) {
    EXPECT_EQ(a.params, (Params{{"vm", "vm1"}})) << "never the caller's parameters";
    if (a.kind == "MigrateVM") {
      found = true;
      EXPECT_EQ(a.message, "MigrateVM vm1");
    }
  }
  EXPECT_TRUE(found);
  // Eight from the kinds loop and one from the migration; the refused requests left no records.
  EXPECT_EQ(this->audits("vm1").size(), 9u);
}

TYPED_TEST(VmsApi, JobReplyHidesCredentialsTheQueueKeepsUntilTheEnd) {
  this->registerHost("h1");
  this->putVM("vm1", "h1", "");
  auto rec = this->call("POST", "/api/v1/vms/vm1/job",
                        R"({"kind":"VMCheckpoint","params":{"name":"cp1","password":"p"}})");
  auto job = this->queued(rec);
  EXPECT_THAT(rec.body(), Not(HasSubstr("password")));
  EXPECT_EQ(job.params, (Params{{"name", "cp1"}, {"vm", "vm1"}}));

  auto stored = this->S().GetJob(Context(), job.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // Read straight from the store and not through the REST reply, this copy still has the password:
  // it is left out of the reply, not out of the queued job.
  EXPECT_EQ((*stored)->params, (Params{{"name", "cp1"}, {"password", "p"}, {"vm", "vm1"}}));
  EXPECT_EQ((*stored)->state, "Pending");

  // Moving the job to an end state is what strips the stored copy. "password" goes, while "name"
  // and "vm" stay, so the history still tells what was done.
  ASSERT_TRUE(this->S().UpdateJobState(Context(), job.id, "Cancelled", "cancelled by alice"));
  stored = this->S().GetJob(Context(), job.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->params, (Params{{"name", "cp1"}, {"vm", "vm1"}}));
}

TYPED_TEST(VmsApi, RemoveQueuesRemovalAndForgets) {
  this->registerHost("h1");
  this->putVM("vm1", "h1", "");
  this->putVM("cvm", "", "c1");  // no cluster reports its owner

  struct Case {
    const char* label;
    const char* name;
    std::string body;
    std::string host;  // empty: 409
  };
  // For an unknown VM the body is the only source of a host, and a body that cannot be read counts
  // as one without a host: the junk row contains "h1" but still answers 409, not 400. A registered
  // host is given its registered spelling, so H1 becomes h1, and an unregistered one is kept as
  // sent, as with Hx.
  const Case cases[] = {
      {"unknown VM, no host", "ghost", "{}", ""},
      {"unknown VM, no body", "ghost", "", ""},
      {"unknown VM, junk body", "ghost", R"({"host":"h1",)", ""},
      {"unknown VM, host not text", "ghost", R"({"host":1})", ""},
      {"unknown VM, registered host in another case", "ghost", R"({"host":"H1"})", "h1"},
      {"unknown VM, unregistered host", "ghost2", R"({"host":"Hx"})", "Hx"},
      {"declared VM ignores the body", "vm1", R"({"host":"other"})", "h1"},
      {"declared cluster VM without an owner", "cvm", R"({"host":"h1"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("POST", std::string("/api/v1/vms/") + c.name + "/remove", c.body);
    if (c.host.empty()) {
      EXPECT_EQ(rec.code(), 409);
      EXPECT_EQ(rec.body(), ErrorBody(std::string("cannot determine the host running ") + c.name +
                                      " (pass its host)"));
      continue;
    }
    auto job = this->queued(rec);
    EXPECT_EQ(job.kind, "RemoveVM");
    EXPECT_EQ(job.hostName, c.host);
    EXPECT_EQ(job.params, (Params{{"vm", c.name}}));
    EXPECT_EQ(job.state, "Pending");
    EXPECT_EQ(job.createdBy, "alice");
  }
  EXPECT_FALSE(this->vm("vm1")) << "the desired record is forgotten";
  EXPECT_TRUE(this->vm("cvm")) << "a refused removal forgets nothing";
  // One job each for ghost, ghost2 and vm1, the three rows with a host; the refused rows queued
  // none.
  EXPECT_EQ(this->pending().size(), 3u);
  for (const char* name : {"ghost", "ghost2", "vm1"}) {
    SCOPED_TRACE(name);
    auto recs = this->audits(name);
    // Without this check the loop would pass on an empty list and prove nothing.
    ASSERT_FALSE(recs.empty());
    for (const auto& a : recs) {
      EXPECT_EQ(a.kind, "DeleteVM");
      EXPECT_EQ(a.message, std::string("removed VM ") + name);
      EXPECT_EQ(a.params, (Params{{"vm", name}}));
    }
  }
  EXPECT_TRUE(this->audits("cvm").empty());
}

TYPED_TEST(VmsApi, DeleteForgetsWithoutAJob) {
  this->putVM("vm1", "h1", "", "png");
  // Forgetting an unknown name gives the same 204 and the same record as a declared one, so a
  // repeated DELETE is not an error.
  for (const char* name : {"vm1", "ghost"}) {
    SCOPED_TRACE(name);
    auto rec = this->call("DELETE", std::string("/api/v1/vms/") + name);
    EXPECT_EQ(rec.code(), 204);
    EXPECT_EQ(rec.body(), "");
    auto recs = this->audits(name);
    ASSERT_EQ(recs.size(), 1u);
    // The kind is the same as for a queued removal; the message and the empty parameters tell the
    // two apart.
    EXPECT_EQ(recs[0].kind, "DeleteVM");
    EXPECT_EQ(recs[0].message, "removed from management");
    EXPECT_TRUE(recs[0].params.empty());
    EXPECT_EQ(recs[0].createdBy, "alice");
  }
  EXPECT_FALSE(this->vm("vm1"));
  EXPECT_TRUE(this->pending().empty()) << "the VM keeps running on its host";
  EXPECT_EQ(this->call("GET", "/api/v1/vms/vm1/screen").code(), 404);
}

// --- The host an action goes to ---------------------------------------------------

TYPED_TEST(VmActionHost, ChosenPerPlacementAndReport) {
  // Registered in lower case, while the cases below write "H1", "N1" and "N2"; the expected host
  // is the registered spelling. "n7" is left out on purpose.
  for (const char* h : {"h1", "n1", "n2"}) this->registerHost(h);

  struct Case {
    const char* label;
    // Gets the fixture and the case's own cluster name, and prepares the cluster before the VM is
    // stored.
    std::function<void(VmActionHost<TypeParam>&, const std::string& cluster)> setup;
    bool onCluster;     // placed on the case's cluster, else on host "H1"
    // The three actions are expected separately because they differ when no owner is known: power
    // falls back to the cluster's first member, while job and remove answer 409.
    std::string power;  // "" for 409
    std::string job;
    std::string remove;
  };
  using F = VmActionHost<TypeParam>;
  const Case cases[] = {
      {"host VM, stored name in another case", [](F&, const std::string&) {}, false, "h1", "h1",
       "h1"},
      {"owner reported in another case",
       [](F& f, const std::string& c) {
         // n1 is the first member and the owner of "other", so it would be the answer of a wrong
         // fallback or a wrong match. "VM" in the report must match the stored "vm", and "N2" must
         // come back as n2.
         f.putCluster(c, std::vector<std::string>{"n1", "n2"});
         f.reportClusterVMs(c, {{"other", "n1", "Online"}, {"VM", "N2", "Online"}});
       },
       true, "n2", "n2", "n2"},
      {"owner reported, first member fallback unused",
       [](F& f, const std::string& c) {
         // n2 is not in the member list at all: the reported owner is used without being checked
         // against the members.
         f.putCluster(c, std::vector<std::string>{"n1"});
         f.reportClusterVMs(c, {{"vm", "n2", "Online"}});
       },
       true, "n2", "n2", "n2"},
      {"owner not reported: first member for power only",
       [](F& f, const std::string& c) {
         // A report with an empty owner counts as no report, and the owner of "other" must not be
         // used instead. Power then takes the first member, N1, in its registered spelling n1.
         f.putCluster(c, std::vector<std::string>{"N1", "n2"});
         f.reportClusterVMs(c, {{"vm", "", "Offline"}, {"other", "n2", "Online"}});
       },
       true, "n1", "", ""},
      {"first member not registered is used as written",
       [](F& f, const std::string& c) { f.putCluster(c, std::vector<std::string>{"n7"}); }, true,
       "n7", "", ""},
      {"cluster without members",
       [](F& f, const std::string& c) { f.putCluster(c, std::vector<std::string>{}); }, true, "",
       "", ""},
      {"cluster with members never set",
       [](F& f, const std::string& c) { f.putCluster(c, std::nullopt); }, true, "", "", ""},
      {"cluster missing", [](F&, const std::string&) {}, true, "", "", ""},
      // A reported status without a desired cluster is no cluster at all.
      {"only a reported status",
       [](F& f, const std::string& c) {
         f.reportClusterVMs(c, {{"vm", "n2", "Online"}});
       },
       true, "", "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Counting up gives c1, c2 and so on, so that a cluster or report left by one case cannot be
    // picked up by the next.
    const std::string cluster = "c" + std::to_string(++i);
    const std::string vm = "vm";  // one name: each case removes it at the end
    // The steps must stay in this order: cluster, VM, power, job, and remove last, because a
    // successful removal deletes the record the other two need.
    c.setup(*this, cluster);
    if (c.onCluster) {
      this->putVM(vm, "", cluster);
    } else {
      this->putVM(vm, "H1", "");
    }
    auto power = this->call("POST", "/api/v1/vms/vm/power", R"({"action":"start"})");
    if (c.power.empty()) {
      EXPECT_EQ(power.code(), 409);
      EXPECT_EQ(power.body(), ErrorBody("cannot determine a host to run the power action"));
    } else {
      EXPECT_EQ(this->queued(power).hostName, c.power);
    }
    auto job = this->call("POST", "/api/v1/vms/vm/job", R"({"kind":"VMExport"})");
    if (c.job.empty()) {
      EXPECT_EQ(job.code(), 409);
      EXPECT_EQ(job.body(), ErrorBody("cannot determine the host running vm"));
    } else {
      EXPECT_EQ(this->queued(job).hostName, c.job);
    }
    // A declared VM never takes the body's host.
    auto remove = this->call("POST", "/api/v1/vms/vm/remove", R"({"host":"n1"})");
    if (c.remove.empty()) {
      EXPECT_EQ(remove.code(), 409);
      EXPECT_EQ(remove.body(), ErrorBody("cannot determine the host running vm (pass its host)"));
      // A refused removal leaves the VM in place, so it is deleted by hand to let the next case
      // start without a record.
      ASSERT_TRUE(this->S().DeleteVM(Context(), vm));
    } else {
      EXPECT_EQ(this->queued(remove).hostName, c.remove);
      EXPECT_FALSE(this->vm(vm));
    }
  }
}

TYPED_TEST(VmActionHost, RemoveOfAnUnknownVMTakesOnlyTheBodyHost) {
  this->registerHost("h1");
  // A cluster reporting the VM does not help: without a record there is no
  // placement to read.
  this->putCluster("c1", std::vector<std::string>{"h1"}, {{"ghost", "h1", "Online"}});
  struct Case {
    std::string body;
    std::string host;  // "" for 409
  };
  // The last row sends the second name h1 was registered with. It is not turned into h1 but kept
  // as written, so only the host's own name is matched. No VM is ever stored, so the rows do not
  // affect each other.
  const Case cases[] = {
      {"{}", ""},
      {R"({"host":""})", ""},
      {R"({"host":"H1"})", "h1"},
      {R"({"host":"h1.corp.example"})", "h1.corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = this->call("POST", "/api/v1/vms/ghost/remove", c.body);
    if (c.host.empty()) {
      EXPECT_EQ(rec.code(), 409);
    } else {
      EXPECT_EQ(this->queued(rec).hostName, c.host);
    }
  }
}

// --- Shared rules -------------------------------------------------------------------

TEST(VmsApiSpecRules, StoredPairIsDroppedOnlyWhenExactlyEqual) {
  auto spec = [](std::string host, std::string cluster) {
    types::VMSpec s;
    // Fills the placement by position, the host first and then the cluster; swapping the two would
    // turn the cases round without a compile error.
    s.placement = {std::move(host), std::move(cluster)};
    return s;
  };
  auto stored = [&](std::string host, std::string cluster) {
    types::VM vm;
    vm.spec = spec(std::move(host), std::move(cluster));
    return std::optional<types::VM>(vm);
  };
  struct Case {
    const char* label;
    types::VMSpec spec;
    std::optional<types::VM> stored;
    std::string refusal;
    std::string hostAfter;
  };
  // Only equality of both names drops the host. In "only the stored host" the spec has no cluster,
  // so there is no pair to compare and h1 survives. In "neither" the two empty placements are
  // equal, but that does not excuse the missing placement.
  const Case cases[] = {
      {"same pair", spec("h1", "c1"), stored("h1", "c1"), "", ""},
      {"no stored VM", spec("h1", "c1"), std::nullopt, std::string(kBoth), "h1"},
      {"stored host only", spec("h1", "c1"), stored("h1", ""), std::string(kBoth), "h1"},
      {"stored cluster differs", spec("h1", "c1"), stored("h1", "c2"), std::string(kBoth), "h1"},
      {"only the stored host", spec("h1", ""), stored("h1", "c1"), "", "h1"},
      {"neither", spec("", ""), stored("", ""), std::string(kNoPlacement), ""},
  };
  // Copied on purpose: vmSpecRefusal changes the spec it is given, and the table is const. The
  // change is then checked through hostAfter.
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vmSpecRefusal(c.spec, c.stored), c.refusal);
    EXPECT_EQ(c.spec.placement.hostName, c.hostAfter);
  }
}

// --- Store failures -------------------------------------------------------------------

class VmsApiStoreFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server works through failing_, while the setup and the checks use memory_ directly. An
    // armed failure therefore hits the handlers alone, and the tests can still see what was really
    // stored.
    srv_ = NewServer(failing_, log_.logger());
    handler_ = srv_->Handler();
    auto reg = memory_.RegisterHost(Context(), "h1", "", {});
    ASSERT_TRUE(reg.has_value());
    types::VM vm;
    vm.meta.name = "vm1";
    vm.spec.placement.hostName = "h1";
    ASSERT_TRUE(memory_.PutVM(Context(), vm).has_value());
  }
  http::httptest::Recorder call(std::string_view method, std::string_view target,
                                std::string body = {}) {
    return http::httptest::Do(handler_, method, target, std::move(body));
  }
  std::vector<types::Job> jobs() {
    return memory_.ListJobs(Context()).value_or(std::vector<types::Job>{});
  }

  // The declaration order matters: members are destroyed in reverse, so the handler and the server
  // go before the log and the stores they use, and failing_ goes before the memory_ it wraps.
  store::Memory memory_;
  store::testing::FailingStore failing_{memory_};
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

TEST_F(VmsApiStoreFailures, AnswerInternalErrorNamingTheOperation) {
  struct Case {
    std::vector<std::string> fail;
    const char* method;
    const char* path;
    std::string body;
    std::string op;
  };
  // The last column is the operation named in the log, and it tells which step failed. The same
  // GetVM failure reads "get vm" on one route and "get vm screen" on another. Listing names two
  // store operations so that the case holds whichever of them the handler calls.
  const Case cases[] = {
      {{"ListVMs", "ListVMsWithoutScreens"}, "GET", "/api/v1/vms", "", "list vms"},
      {{"GetVM"}, "GET", "/api/v1/vms/vm1", "", "get vm"},
      {{"GetVM"}, "GET", "/api/v1/vms/vm1/screen", "", "get vm screen"},
      {{"PutVM"}, "PUT", "/api/v1/vms/vm1", vmBody("h1", ""), "put vm"},
      {{"GetVM"}, "POST", "/api/v1/vms/vm1/power", R"({"action":"start"})", "get vm"},
      {{"EnqueueJob"},
       "POST",
       "/api/v1/vms/vm1/power",
       R"({"action":"start"})",
       "enqueue power job"},
      {{"GetVM"}, "POST", "/api/v1/vms/vm1/job", R"({"kind":"VMExport"})", "get vm"},
      {{"EnqueueJob"}, "POST", "/api/v1/vms/vm1/job", R"({"kind":"VMExport"})", "enqueue vm job"},
      {{"GetVM"}, "POST", "/api/v1/vms/vm1/remove", "{}", "get vm"},
      {{"EnqueueJob"}, "POST", "/api/v1/vms/vm1/remove", "{}", "enqueue remove vm"},
      {{"DeleteVM"}, "DELETE", "/api/v1/vms/vm1", "", "delete vm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.method + " " + c.path);
    // Failures and log lines would carry over from the previous row; clearing both makes the count
    // of one below belong to this row alone.
    failing_.Heal();
    for (const auto& op : c.fail) failing_.Fail(op);
    log_.clear();
    auto rec = call(c.method, c.path, c.body);
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    // The reply says only "internal error", so this log line is the one place where the failed
    // operation can be read.
    EXPECT_EQ(log_.matching("rest " + c.op + " failed").size(), 1u) << log_.all();
  }
  failing_.Heal();
  EXPECT_TRUE(jobs().empty()) << "a failed action leaves no record";
  // vm1 outlived two rows that could have deleted it: the failed DELETE, and the remove whose job
  // could not be queued. Forgetting the VM must therefore come after queuing its removal.
  EXPECT_TRUE(memory_.GetVM(Context(), "vm1")->has_value());
}

TEST_F(VmsApiStoreFailures, RemoveKeepsTheJobWhenForgettingFails) {
  failing_.Fail("DeleteVM");
  auto rec = call("POST", "/api/v1/vms/vm1/remove", "{}");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(log_.matching("rest delete vm desired failed").size(), 1u) << log_.all();
  auto all = jobs();
  // This fixes the order of a removal: queue the job, forget the record, write the audit record. A
  // failure in the middle keeps the first step and skips the last.
  ASSERT_EQ(all.size(), 1u) << "the removal stays queued, with no audit record";
  EXPECT_EQ(all[0].kind, "RemoveVM");
  EXPECT_EQ(all[0].state, "Pending");
  EXPECT_TRUE(memory_.GetVM(Context(), "vm1")->has_value());
}

TEST_F(VmsApiStoreFailures, ReadsThatOnlyGuideFallBack) {
  // The PUT's earlier read counts as no stored VM: the save is a creation.
  failing_.Fail("GetVM");
  // SetUp stored vm1 and this body differs from it, so with a working read the save would be an
  // "EditVM". The "CreateVM" below therefore comes from the failed read.
  auto put = call("PUT", "/api/v1/vms/vm1", vmBody("h1", "", R"("tpm":true)"));
  EXPECT_EQ(put.code(), 200) << put.body();
  failing_.Heal();
  auto recs = jobs();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, "CreateVM");

  // A cluster that cannot be read gives no owner and no member.
  types::Cluster c;
  c.meta.name = "c1";
  // No report names an owner for cvm, so the first member, h1, is the only host the power action
  // can find, and it takes reading the cluster to find it.
  c.spec.members = std::vector<std::string>{"h1"};
  ASSERT_TRUE(memory_.PutCluster(Context(), c).has_value());
  types::VM cvm;
  cvm.meta.name = "cvm";
  cvm.spec.placement.clusterName = "c1";
  ASSERT_TRUE(memory_.PutVM(Context(), cvm).has_value());
  failing_.Fail("GetCluster");
  auto power = call("POST", "/api/v1/vms/cvm/power", R"({"action":"start"})");
  EXPECT_EQ(power.code(), 409);
  failing_.Heal();
  // The same request succeeds once the store is healed, which shows that the 409 came from the
  // failed read and not from the setup.
  EXPECT_EQ(call("POST", "/api/v1/vms/cvm/power", R"({"action":"start"})").code(), 202);

  // Host names that cannot be listed are taken as written.
  failing_.Fail("ListHostIdentities");
  // Both ways of listing hosts are made to fail, so the test holds whichever is used. h1 is
  // registered, and "H1" would otherwise have been turned into it.
  failing_.Fail("ListHosts");
  auto remove = call("POST", "/api/v1/vms/ghost/remove", R"({"host":"H1"})");
  EXPECT_EQ(remove.code(), 202);
  auto job = json::Parse<types::Job>(remove.body());
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->hostName, "H1");
}

TEST_F(VmsApiStoreFailures, PortLookupFailureRefusesThePut) {
  failing_.Fail("GetDvport");
  auto rec = call("PUT", "/api/v1/vms/vm2",
                  vmBody("h1", "", R"("networkAdapters":[{"name":"nic0","dvportName":"web"}])"));
  // Unlike the other store failures, this one answers 400 with the reason in the reply, not 500.
  // Nothing is stored, since an adapter whose port was not resolved has no switch or VLAN to go
  // by.
  EXPECT_EQ(rec.code(), 400);
  EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"resolve dvport: "));
  EXPECT_FALSE(memory_.GetVM(Context(), "vm2")->has_value());
}

TEST_F(VmsApiStoreFailures, AuditFailureDoesNotChangeTheReply) {
  // Audit records are written through RecordJob and queued jobs through EnqueueJob, so this breaks
  // the first and leaves the second working.
  failing_.Fail("RecordJob");
  auto rec = call("POST", "/api/v1/vms/vm1/power", R"({"action":"start"})");
  EXPECT_EQ(rec.code(), 202);
  // Counted before the DELETE below, which fails to write its own audit record too and still
  // forgets the VM.
  EXPECT_EQ(log_.matching("audit record failed").size(), 1u) << log_.all();
  EXPECT_EQ(call("DELETE", "/api/v1/vms/vm1").code(), 204);
  EXPECT_FALSE(memory_.GetVM(Context(), "vm1")->has_value());
}

TEST_F(VmsApiStoreFailures, WithoutSignInTheSystemActs) {
  auto job =
      json::Parse<types::Job>(call("POST", "/api/v1/vms/vm1/power", R"({"action":"stop"})").body());
  ASSERT_TRUE(job.has_value());
  // SetUp builds the server without a signed-in user, and call sends no token, so there is no name
  // to take and the fixed "system" stands in.
  EXPECT_EQ(job->createdBy, "system");
}

}  // namespace
}  // namespace wendrel::rest
