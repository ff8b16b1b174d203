// Distributed ports through the REST chain on each store: the declaration's
// refusals and scope rules, adoption of a port written before ports had
// scopes, the reads with the adapters that use a port, the delete, and the
// push of a port into the VMs bound to it.
#include "centre/rest/dvports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/rest_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ErrorBody;

using Params = std::map<std::string, std::string>;

// Drives the port endpoints with HTTP requests and checks the reply together with what the store,
// the audit records and the log hold afterwards. Cases seed ports and VMs straight into the store
// through the fixture's helpers, which skips the guards, and then send a PUT, GET or DELETE. Store
// failures are switched on by method name through failing_ and healed before the follow-up checks
// that need a working store. Replies are mostly compared byte for byte, so a reworded message or a
// reordered JSON member in the handlers needs the same change here.
constexpr std::string_view kToken = "alice-token";

// The refusal texts are compared whole, so an edit in dvportGuards has to be repeated in these
// constants.
constexpr char kBoth[] =
    "a distributed port belongs to a cluster or to a standalone host, not both";
constexpr char kNeither[] =
    "a distributed port needs a cluster or a host: a port names a vSwitch, and a switch only "
    "exists on the hosts that have it";
// The host is spelled N1, as the request sends it, although the member is stored as n1: the guard
// builds the text from the trimmed request value and takes just the cluster's name from the store.
constexpr char kMemberN1[] =
    "N1 is a member of cluster c1, so its distributed ports belong to the cluster rather than the "
    "host. Define the port on c1 and every member gets it.";
// The switch quoted here is the stored one, SET1, not the one asked for, while the port's name is
// the request's spelling.
constexpr char kSwitchChange[] =
    "cluster c1 already defines a distributed port named \"web\" on switch \"SET1\", and a "
    "port's switch cannot change once it exists \u2014 VMs bound to it would move to another "
    "network on their next reconcile. Delete it first, or use a different name.";
// Spelled out instead of taken from dvports::kUnscopedProblem, so that a change of that text shows
// up as a failing read.
constexpr char kUnscoped[] =
    "this port has no cluster or host, so Wendrel cannot tell which switch it means. It was "
    "created before ports were scoped and its scope could not be worked out from the switch "
    "name. Set its cluster or host and it will resolve again; VMs already using it are "
    "unaffected, because a VM's adapter carries the switch and VLAN it was given at the time.";

// The body of a save that stored the port but failed in the push. The handler sends it with
// writeError, so the client learns that saving again helps, where serverError would answer a bare
// "internal error".
std::string refanFailed(std::string_view name) {
  return "distributed port " + std::string(name) +
         " was saved, but its switch and VLAN could not be written into every VM that uses it; "
         "save the port again to retry";
}

// The default switch and VLAN do not match any seeded port. That is enough for the reads and the
// delete, which find adapters by dvportName alone; the push cases pass real values, because the
// push compares them with the port's. An empty port makes an adapter that is bound to none.
types::VMNetworkAdapterSpec nic(std::string name, std::string port, std::string sw = "",
                                int64_t vlan = 0) {
  // Designated initializers must follow the order in which the members are declared, which is why
  // the VLAN stands before the port name.
  return {.name = std::move(name), .switchName = std::move(sw), .vlanID = vlan,
          .dvportName = std::move(port)};
}

// The operator "alice" signed in, over a store whose calls a case can fail;
// cluster c1 has the members n1 and n2.
template <class Factory>
class DvportsFixture : public testing::StoreServerTest<Factory> {
 protected:
  // The signed-in user matters to the results: audit records and the VMs' spec history are
  // expected to carry "alice".
  DvportsFixture()
      : testing::StoreServerTest<Factory>({.auth = true,
                                           .failing = true,
                                           .token = kToken,
                                           .user = "alice",
                                           .role = "operator",
                                           // so that audit records sort as made
                                           .step = std::chrono::seconds(1)}) {}

  // The base class depends on Factory, so its members are reached through this-> or by its full
  // name; an unqualified name would not be looked up in it.
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skip or fatal failure in the base SetUp ends that function but not this one, so it is
    // checked here before the store is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    types::Cluster c;
    c.meta.name = "c1";
    // The members are in lower case while requests name N1, so the refusal of a member host also
    // shows that the look-up ignores letter case.
    c.spec.members = std::vector<std::string>{"n1", "n2"};
    ASSERT_TRUE(this->S().PutCluster(Context(), c).has_value());
  }

  // Writes past the guards, so it can store what the PUT refuses: a port without a scope, or one
  // on host n1 although n1 is a member of c1.
  void putPort(std::string name, std::string cluster, std::string host, std::string sw,
               int64_t vlan) {
    auto put = this->S().PutDvport(Context(), types::Dvport{.name = std::move(name),
                                                            .clusterName = std::move(cluster),
                                                            .hostName = std::move(host),
                                                            .switchName = std::move(sw),
                                                            .vlanId = vlan});
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Reads a port back from the store, with cluster and host as the scope and the name matched in
  // any letter case. A missing port gives nullopt. A store error gives nullopt too, but is
  // recorded as a failure first, so an EXPECT_FALSE on the result cannot hide it.
  std::optional<types::Dvport> port(std::string cluster, std::string host,
                                    const std::string& name) {
    auto got = this->S().GetDvport(
        Context(), types::Dvport{.clusterName = std::move(cluster), .hostName = std::move(host)},
        name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }
  // A VM written straight into the store, as the VM PUT would have bound it.
  void putVM(const std::string& name, const std::string& cluster, const std::string& host,
             std::vector<types::VMNetworkAdapterSpec> nics) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec.placement.clusterName = cluster;
    vm.spec.placement.hostName = host;
    vm.spec.processorCount = 2;
    vm.spec.networkAdapters = std::move(nics);
    // The first write of a VM leaves it at generation 1. The push cases rely on this: generation 2
    // means exactly one rewrite, and 1 means the push left the VM alone.
    auto put = this->S().PutVM(Context(), vm);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Stores a status as a host would report it. The sync shown for a VM follows from this phase and
  // from observed measured against the VM's generation.
  void report(const std::string& vm, std::string phase, int64_t observed) {
    auto put = this->S().PutVMStatus(
        Context(), vm, types::VMStatus{.phase = std::move(phase), .observedGeneration = observed});
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  types::VM vm(const std::string& name) {
    auto got = this->S().GetVM(Context(), name);
    // EXPECT and not ASSERT, because ASSERT returns void and cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(got.has_value() && got->has_value()) << name;
    return got.has_value() && got->has_value() ? **got : types::VM{};
  }
  // The audit records of the ports, oldest first, as "kind|message".
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const auto& j : this->jobs()) {
      // Keeps the kinds CreateDvport, EditDvport, ScopeDvport and DeleteDvport, and passes over
      // jobs of other kinds.
      if (j.kind.find("Dvport") == std::string::npos) continue;
      // Author and host are checked while collecting, so a case that reads its audits need not
      // repeat it.
      EXPECT_EQ(j.hostName, "centre");
      EXPECT_EQ(j.createdBy, "alice");
      // jobs() lists the newest first; inserting at the front turns that into the order in which
      // the requests were made.
      out.insert(out.begin(), j.kind + "|" + j.message);
    }
    return out;
  }
  http::httptest::Recorder put(std::string_view target, std::string body) {
    return this->call("PUT", target, std::move(body));
  }
};

// Adds nothing to the fixture. A typed suite takes its name from its class template, so a second
// template gives the push cases a suite of their own that can be filtered separately.
template <class Factory>
class DvportsApi : public DvportsFixture<Factory> {};
// Each case of the suite runs once per store factory, so an expectation has to hold on both
// stores.
TYPED_TEST_SUITE(DvportsApi, testing::BothStores, testing::FactoryNames);

template <class Factory>
class DvportRefan : public DvportsFixture<Factory> {};
TYPED_TEST_SUITE(DvportRefan, testing::BothStores, testing::FactoryNames);

// ---------------------------------------------------------------------------
// Declaration.

TYPED_TEST(DvportsApi, RefusalsComeInOrderAndChangeNothing) {
  // Seeded so that the switch-change cases find a stored port to differ from. Its SET1 and VLAN 10
  // are read again at the end to show that no refused request got through.
  this->putPort("web", "c1", "", "SET1", 10);
  struct Case {
    const char* label;
    std::string target;
    std::string body;
    int code;
    std::string error;  // a prefix for invalid bodies
  };
  // Several bodies break more than one rule, which pins the order of the guards. The first has
  // both scopes, a blank switch and VLAN -1, yet gets kBoth; N1 with VLAN 4095 gets the 400 and
  // not the 409 for membership. The counts, assignments and problem belong to the read view and
  // not to the declaration, so the strict decoder refuses them even when empty or 0. In the last
  // case the description alone is 1 << 20 = 1048576 bytes, which puts the whole body over 1 MiB.
  const Case cases[] = {
      {"both in the body, with a blank switch", "/api/v1/dvports/web",
       R"({"clusterName":"c1","hostName":"h9","switchName":" ","vlanId":-1})", 400, kBoth},
      {"both in the query", "/api/v1/dvports/web?cluster=c1&host=h9", R"({"switchName":"SET1"})",
       400, kBoth},
      {"neither, with a blank switch", "/api/v1/dvports/web", R"({"switchName":""})", 400,
       kNeither},
      {"blank scopes are none", "/api/v1/dvports/web?cluster=%20&host=%09",
       R"({"switchName":"SET1"})", 400, kNeither},
      {"blank switch before the VLAN", "/api/v1/dvports/web?cluster=c1",
       R"({"switchName":" \t","vlanId":4095})", 400, "switchName is required"},
      {"VLAN -1", "/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":-1})", 400,
       "vlanId must be 0-4094"},
      {"VLAN 4095", "/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":4095})",
       400, "vlanId must be 0-4094"},
      {"VLAN before membership", "/api/v1/dvports/web?host=N1",
       R"({"switchName":"SET1","vlanId":4095})", 400, "vlanId must be 0-4094"},
      {"a member host in other letter case", "/api/v1/dvports/web?host=N1",
       R"({"switchName":"SET9","vlanId":1})", 409, kMemberN1},
      {"a member host named in the body", "/api/v1/dvports/other",
       R"({"hostName":" N1 ","switchName":"SET1"})", 409, kMemberN1},
      {"a switch change", "/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET2","vlanId":10})",
       409, kSwitchChange},
      {"a switch sharing the stored one's start", "/api/v1/dvports/WEB?cluster=c1",
       R"({"switchName":"set1x"})", 409, ""},
      {"assignedCount", "/api/v1/dvports/web?cluster=c1",
       R"({"switchName":"SET1","assignedCount":0})", 400, "invalid dvport body: "},
      {"nicCount", "/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","nicCount":1})", 400,
       "invalid dvport body: "},
      {"assignments", "/api/v1/dvports/web?cluster=c1",
       R"({"switchName":"SET1","assignments":[]})", 400, "invalid dvport body: "},
      {"problem", "/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","problem":""})", 400,
       "invalid dvport body: "},
      {"not JSON", "/api/v1/dvports/web?cluster=c1", "{", 400, "invalid dvport body: "},
      {"over 1 MiB", "/api/v1/dvports/web?cluster=c1",
       R"({"switchName":"SET1","description":")" + std::string(1 << 20, 'x') + "\"}", 400,
       "invalid dvport body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->put(c.target, c.body);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    // After the prefix the text comes from the decoder, so only the prefix is fixed. The length
    // check then makes sure that a reason follows it.
    if (std::string(c.error).starts_with("invalid dvport body: ")) {
      EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"invalid dvport body: "));
      EXPECT_GT(rec.body().size(), ErrorBody(c.error).size());
    } else if (!c.error.empty()) {
      // An empty error leaves just the status checked. That is the set1x case: it asks for WEB, so
      // its message would quote another name than kSwitchChange does, and its 409 shows that the
      // whole switch name is compared and not its start.
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  auto web = this->port("c1", "", "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->switchName, "SET1");
  EXPECT_EQ(web->vlanId, 10);
  EXPECT_FALSE(this->port("", "N1", "web"));
  EXPECT_FALSE(this->port("", "n1", "other"));
  // The handler audits after the port is written, so a refusal leaves no record.
  EXPECT_THAT(this->audits(), IsEmpty());
}

// The query is read only when the body names neither a cluster nor a host. The two sources are not
// mixed: cluster c2 in the body with host h9 in the query gives a port of c2, not the refusal for
// having both.
TYPED_TEST(DvportsApi, WhereTheScopeAndNameComeFrom) {
  struct Case {
    const char* label;
    std::string target;
    std::string body;
    std::string reply;
  };
  // Scopes are trimmed, but the name and the switch are kept as sent, so %20app is stored as "
  // app" and " SET1 " keeps its blanks. Text after the first JSON value, here {"x":1}, does not
  // fail the request. A cluster or host unknown to the store is accepted, because the guards ask
  // no more than whether a host belongs to a cluster.
  const Case cases[] = {
      {"the query's cluster", "/api/v1/dvports/web?cluster=%20c1%20",
       R"({"switchName":"SET1","vlanId":10})",
       R"({"name":"web","clusterName":"c1","switchName":"SET1","vlanId":10})"},
      {"the body's cluster over the query's host", "/api/v1/dvports/db?host=h9",
       R"({"clusterName":" c2 ","switchName":"SET1"})",
       R"({"name":"db","clusterName":"c2","switchName":"SET1","vlanId":0})"},
      {"the body's host over the query's cluster", "/api/v1/dvports/db?cluster=c1",
       R"({"hostName":"h9","switchName":"SET1","vlanId":4094})",
       R"({"name":"db","hostName":"h9","switchName":"SET1","vlanId":4094})"},
      {"the path name over the body's, untrimmed, the switch as sent",
       "/api/v1/dvports/%20app?host=h9",
       R"({"name":"other","switchName":" SET1 ","description":"front"})" "\n{\"x\":1}",
       R"({"name":" app","hostName":"h9","switchName":" SET1 ","vlanId":0,"description":"front"})"},
      {"a cluster or host that does not exist", "/api/v1/dvports/x?cluster=nowhere",
       R"({"switchName":"S"})", R"({"name":"x","clusterName":"nowhere","switchName":"S","vlanId":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->put(c.target, c.body);
    EXPECT_EQ(rec.code(), 200) << rec.body();
    // The PUT answers with the declaration and not with the read view, so no counts appear. An
    // empty scope member is left out, while a vlanId of 0 is written.
    EXPECT_EQ(rec.body(), c.reply + "\n");
  }
  // Two ports named db exist side by side, one in c2 and one on h9: a name has to be unique within
  // its scope only.
  EXPECT_TRUE(this->port("c2", "", "DB"));
  EXPECT_TRUE(this->port("", "h9", "db"));
  EXPECT_FALSE(this->port("", "h9", "app"));  // the name keeps its blank
  EXPECT_TRUE(this->port("", "h9", " app"));
}

TYPED_TEST(DvportsApi, AuditsCreateAndEditAndTakesACaseOnlySwitchChange) {
  // Has to succeed first, since the second request is an edit only if it finds this port.
  ASSERT_EQ(this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":10})")
                .code(),
            200);
  // WEB finds the stored web, so this is an edit, and set1 equals SET1 once both are in lower
  // case, so the switch guard lets it through along with the new VLAN.
  auto rec = this->put("/api/v1/dvports/WEB?cluster=c1", R"({"switchName":"set1","vlanId":11})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), R"({"name":"WEB","clusterName":"c1","switchName":"set1","vlanId":11})"
                        "\n");
  auto web = this->port("c1", "", "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->name, "WEB");  // the later spelling replaces the earlier
  EXPECT_EQ(web->switchName, "set1");
  EXPECT_EQ(web->vlanId, 11);
  EXPECT_THAT(this->audits(), ElementsAre("CreateDvport|dvport web on SET1 (cluster c1)",
                                          "EditDvport|dvport WEB on set1 (cluster c1)"));
  auto created = this->jobsOfKind("CreateDvport");
  ASSERT_EQ(created.size(), 1u);
  // The record carries all four parameters, the unused half of the scope as an empty string.
  // Params is a sorted map, so the order in which the handler lists them does not matter.
  EXPECT_EQ(created[0].params,
            (Params{{"cluster", "c1"}, {"dvport", "web"}, {"host", ""}, {"switch", "SET1"}}));
  ASSERT_EQ(this->put("/api/v1/dvports/p?host=h9", R"({"switchName":"S"})").code(), 200);
  auto hostPort = this->jobsOfKind("CreateDvport");
  ASSERT_EQ(hostPort.size(), 2u);
  // The newest record comes first, so p is at index 0 and the earlier web at index 1.
  EXPECT_EQ(hostPort[0].message, "dvport p on S (host h9)");
  EXPECT_EQ(hostPort[0].params,
            (Params{{"cluster", ""}, {"dvport", "p"}, {"host", "h9"}, {"switch", "S"}}));
}

// Adoption writes the scoped port, deletes the unscoped one and audits ScopeDvport in place of
// CreateDvport. It depends on the switch names in lower case: SET1 and set1 are one switch,
// whereas SET1 and SET2 are two, and then both ports stay.
TYPED_TEST(DvportsApi, AdoptsAnUnscopedPortOnTheSameSwitchOnly) {
  struct Case {
    const char* label;
    std::string unscopedName;
    std::string bodySwitch;
    bool adopted;
  };
  const Case cases[] = {
      {"same switch, other letter case", "legacy", "set1", true},
      {"same switch, name in other letter case", "LEGACY", "SET1", true},
      {"another switch", "legacy", "SET2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Seeded through the store, because a PUT without a scope is refused with kNeither.
    this->putPort(c.unscopedName, "", "", "SET1", 5);
    auto rec = this->put("/api/v1/dvports/legacy?cluster=c1",
                         R"({"switchName":")" + c.bodySwitch + R"(","vlanId":5})");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    EXPECT_TRUE(this->port("c1", "", "legacy"));
    // Without a query the GET reads the empty scope, which is where the old port lies.
    auto unscoped = this->call("GET", "/api/v1/dvports/legacy");
    // The records of earlier rounds are still there, so the checks below look at the last one.
    const auto audits = this->audits();
    ASSERT_FALSE(audits.empty());
    if (c.adopted) {
      EXPECT_EQ(unscoped.code(), 404);
      EXPECT_EQ(unscoped.body(),
                ErrorBody("no distributed port named legacy on no cluster or host"));
      EXPECT_EQ(audits.back(), "ScopeDvport|dvport legacy on " + c.bodySwitch + " (cluster c1)");
    } else {
      EXPECT_EQ(unscoped.code(), 200);
      EXPECT_EQ(audits.back(), "CreateDvport|dvport legacy on SET2 (cluster c1)");
    }
    // Clean for the next case.
    ASSERT_TRUE(
        this->S().DeleteDvport(Context(), types::Dvport{.clusterName = "c1"}, "legacy").has_value());
    // In the adopted rounds this port is already gone, so the line also relies on the store
    // accepting the delete of a missing port.
    ASSERT_TRUE(this->S().DeleteDvport(Context(), types::Dvport{}, "legacy").has_value());
  }
  // An existing scoped port is edited, never adopted over.
  this->putPort("web", "c1", "", "SET1", 1);
  // Differs from the scoped port in its VLAN but not in its switch, so it would qualify for
  // adoption. The handler looks for an unscoped port only when the scope has none of that name,
  // and so leaves this one in place.
  this->putPort("web", "", "", "SET1", 2);
  ASSERT_EQ(this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1"})").code(), 200);
  EXPECT_EQ(this->call("GET", "/api/v1/dvports/web").code(), 200);
  EXPECT_THAT(this->audits().back(), StartsWith("EditDvport|"));
}

// A failed adoption loses neither port and writes no audit; the unscoped
// port can still be deleted.
TYPED_TEST(DvportsApi, AFailedAdoptionKeepsTheUnscopedPort) {
  // scopedWritten tells how far the handler got. It writes the scoped port before it deletes the
  // unscoped one, so a failed write leaves the old port alone, and a failed delete leaves both.
  struct Case {
    const char* failing;
    const char* op;
    bool scopedWritten;
  };
  const Case cases[] = {
      {"PutDvport", "put dvport", false},
      {"DeleteDvport", "adopt dvport", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    this->putPort("legacy", "", "", "SET1", 5);
    this->failing_->Fail(c.failing);
    auto rec = this->put("/api/v1/dvports/legacy?cluster=c1", R"({"switchName":"SET1"})");
    // Healed before the checks below, which read and delete through the same store methods.
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    // The client gets a fixed text; which step failed is told by the log line alone.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_THAT(this->log_.matching("rest " + std::string(c.op) + " failed"), Not(IsEmpty()));
    EXPECT_EQ(this->call("GET", "/api/v1/dvports/legacy").code(), 200);
    EXPECT_EQ(this->port("c1", "", "legacy").has_value(), c.scopedWritten);
    // Checked by kind and not by an empty audits(), because the DELETE of the previous round has
    // left a DeleteDvport record.
    EXPECT_THAT(this->jobsOfKind("ScopeDvport"), IsEmpty());
    EXPECT_THAT(this->jobsOfKind("CreateDvport"), IsEmpty());
    // A DELETE without a query addresses the empty scope, so a port left over by a failed adoption
    // can be removed through the API.
    EXPECT_EQ(this->call("DELETE", "/api/v1/dvports/legacy").code(), 204);
    EXPECT_FALSE(this->port("", "", "legacy"));
    ASSERT_TRUE(
        this->S().DeleteDvport(Context(), types::Dvport{.clusterName = "c1"}, "legacy").has_value());
  }
}

TYPED_TEST(DvportsApi, StoreFailuresOfThePut) {
  this->putPort("web", "c1", "", "SET1", 10);
  struct Case {
    const char* failing;
    std::string target;
    const char* op;
  };
  // The op is the label that the handler gives the failed step. The second case needs a host
  // scope, as the guards look up a cluster only for a host, and h9 has no stored port that would
  // matter.
  const Case cases[] = {
      {"GetDvport", "/api/v1/dvports/web?cluster=c1", "get dvport"},
      {"ClusterOfMember", "/api/v1/dvports/web?host=h9", "list clusters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    this->failing_->Fail(c.failing);
    auto rec = this->put(c.target, R"({"switchName":"SET1"})");
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    EXPECT_THAT(this->log_.matching("rest " + std::string(c.op) + " failed"), Not(IsEmpty()));
  }
  // The unscoped look-up fails only for a port new in its scope.
  this->failing_->FailOnCall("GetDvport", 2);
  auto rec = this->put("/api/v1/dvports/new?cluster=c1", R"({"switchName":"SET1"})");
  this->failing_->Heal();
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(this->log_.matching("rest get unscoped dvport failed"), Not(IsEmpty()));
  // The unscoped look-up comes before the first write, so its failure leaves nothing behind.
  EXPECT_FALSE(this->port("c1", "", "new"));
  EXPECT_THAT(this->audits(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Reads.

TYPED_TEST(DvportsApi, SyncOfEachAssignment) {
  this->putPort("web", "c1", "", "SET1", 10);
  // The phase is judged before the generations: f-error-behind has observed 0 and is still
  // "error". Otherwise observed is measured against generation 1: 0 < 1 is "out_of_sync", while 1
  // and 2 are "in_sync", even for a Pending VM. Phases match in exact letter case, so "degraded"
  // does not count as an error.
  struct Case {
    const char* vm;
    std::optional<std::string> phase;  // nullopt: never reported
    int64_t observed;
    const char* sync;
  };
  // Every VM is at generation 1.
  const Case cases[] = {
      {"a-never", std::nullopt, 0, "out_of_sync"},
      {"b-behind", "Running", 0, "out_of_sync"},
      {"c-caught-up", "Running", 1, "in_sync"},
      {"d-ahead", "Pending", 2, "in_sync"},
      {"e-degraded", "Degraded", 1, "error"},
      {"f-error-behind", "Error", 0, "error"},
      {"g-lower-case", "degraded", 1, "in_sync"},
      {"h-empty-phase", "", 0, "out_of_sync"},
  };
  // Filled in the order of the table. The VM names begin with a to h, so the listing by name comes
  // in the same order and the two can be compared index by index.
  std::vector<dvportAssignment> want;
  for (const auto& c : cases) {
    this->putVM(c.vm, "c1", "", {nic("nic0", "web")});
    // Without a report no status is written, and the observed generation stays 0.
    if (c.phase) this->report(c.vm, *c.phase, c.observed);
    want.push_back({c.vm, "nic0", c.sync});
  }
  auto rec = this->call("GET", "/api/v1/dvports/web?cluster=c1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto view = json::Parse<dvportView>(rec.body());
  ASSERT_TRUE(view.has_value()) << rec.body();
  // Fatal, because the loop below indexes both vectors by the size of want.
  ASSERT_EQ(view->assignments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].vm);
    EXPECT_EQ(view->assignments[i].vm, want[i].vm);
    EXPECT_EQ(view->assignments[i].sync, want[i].sync);
  }
}

TYPED_TEST(DvportsApi, AssignmentsMatchTheScopeExactlyAndTheNameIgnoringCase) {
  // The same name in three scopes, with different VLANs, so that a reply shows which port was
  // read. The one on n1 can be seeded only through the store, since the PUT refuses a port on a
  // member host.
  this->putPort("web", "c1", "", "SET1", 10);
  this->putPort("web", "", "n1", "SW-H", 20);
  this->putPort("web", "", "h9", "SW-9", 30);
  // On the cluster and naming its host too: still the cluster's.
  this->putVM("vm1", "c1", "n1", {nic("nic0", "WEB"), nic("nic1", "db"), nic("nic2", "Web")});
  this->putVM("vm2", "c1", "", {nic("nic0", "web")});
  this->putVM("vm3", "C1", "", {nic("nic0", "web")});  // another cluster
  this->putVM("vm4", "", "h9", {nic("nic0", "web")});
  auto rec = this->call("GET", "/api/v1/dvports/WEB?cluster=c1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The name comes back as stored, web, although WEB was asked for. The adapters counted are nic0
  // and nic2 of vm1 and nic0 of vm2, which makes 3 adapters on 2 VMs; nic1 names another port and
  // vm3 is in C1, not c1.
  EXPECT_EQ(rec.body(),
            R"({"name":"web","clusterName":"c1","switchName":"SET1","vlanId":10,)"
            R"("assignedCount":2,"nicCount":3,"assignments":[)"
            R"({"vm":"vm1","nic":"nic0","sync":"out_of_sync"},)"
            R"({"vm":"vm1","nic":"nic2","sync":"out_of_sync"},)"
            R"({"vm":"vm2","nic":"nic0","sync":"out_of_sync"}]})"
            "\n");
  // VM names differing in letter case count as one VM.
  this->putVM("VM1", "c1", "", {nic("nic0", "web")});
  auto view = json::Parse<dvportView>(this->call("GET", "/api/v1/dvports/web?cluster=c1").body());
  ASSERT_TRUE(view.has_value());
  // The VMs are counted by lower-case name, so vm1 and VM1 are one and vm2 is the other, while the
  // adapters go from 3 to 4.
  EXPECT_EQ(view->assignedCount, 2);
  EXPECT_EQ(view->nicCount, 4);
  // A cluster VM never matches a host port, even on its own host.
  rec = this->call("GET", "/api/v1/dvports/web?host=n1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // With no adapter bound, the assignments member is left out altogether, but both counts are
  // still written as 0.
  EXPECT_EQ(rec.body(),
            R"({"name":"web","hostName":"n1","switchName":"SW-H","vlanId":20,)"
            R"("assignedCount":0,"nicCount":0})"
            "\n");
  // The query's scope is trimmed, so the blanks around h9 do not matter.
  rec = this->call("GET", "/api/v1/dvports/web?host=%20h9%20");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr(R"("assignedCount":1,"nicCount":1,"assignments":[{"vm":"vm4")"));
}

TYPED_TEST(DvportsApi, GetReadsOneScopeOnly) {
  this->putPort("legacy", "", "", "SET1", 5);
  this->putPort("web", "c1", "", "SET1", 10);
  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  // A read does not fall back from one scope to another: web of c1 is not found without a scope,
  // nor legacy under host n2. Cluster names match exactly, so C1 is not c1, while LEGACY finds
  // legacy. The problem text appears because the port has no scope.
  const Case cases[] = {
      {"/api/v1/dvports/LEGACY", 200,
       std::string(R"({"name":"legacy","switchName":"SET1","vlanId":5,"assignedCount":0,)"
                   R"("nicCount":0,"problem":")") +
           kUnscoped + "\"}\n"},
      {"/api/v1/dvports/web", 404, ErrorBody("no distributed port named web on no cluster or host")},
      {"/api/v1/dvports/web?cluster=C1", 404,
       ErrorBody("no distributed port named web on cluster C1")},
      {"/api/v1/dvports/legacy?host=n2", 404,
       ErrorBody("no distributed port named legacy on host n2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = this->call("GET", c.target);
    EXPECT_EQ(rec.code(), c.code);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TYPED_TEST(DvportsApi, TheListCountsWithoutAssignments) {
  auto empty = this->call("GET", "/api/v1/dvports");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "[]\n");

  this->putPort("web", "c1", "", "SET1", 10);
  this->putPort("db", "c1", "", "SET1", 11);
  this->putPort("legacy", "", "", "SET1", 5);
  this->putVM("vm1", "c1", "", {nic("nic0", "web"), nic("nic1", "WEB")});
  this->putVM("vm2", "c1", "", {nic("nic0", "web")});
  auto rec = this->call("GET", "/api/v1/dvports");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The word cannot match by accident, since the counts are named assignedCount and nicCount.
  EXPECT_THAT(rec.body(), Not(HasSubstr("assignments")));
  auto views = json::Parse<std::vector<dvportView>>(rec.body());
  ASSERT_TRUE(views.has_value()) << rec.body();
  std::map<std::string, dvportView> byName;
  // Gathered by name, so that the counts can be checked without relying on how the list orders
  // different scopes.
  for (const auto& v : *views) byName[v.name] = v;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["web"].assignedCount, 2);
  // Two adapters of vm1, one of them naming the port as WEB, and one of vm2.
  EXPECT_EQ(byName["web"].nicCount, 3);
  EXPECT_EQ(byName["db"].assignedCount, 0);
  EXPECT_EQ(byName["db"].problem, "");
  EXPECT_EQ(byName["legacy"].problem, kUnscoped);
  // Both counts are written even at 0.
  EXPECT_THAT(rec.body(), HasSubstr(R"("name":"db","clusterName":"c1","switchName":"SET1",)"
                                    R"("vlanId":11,"assignedCount":0,"nicCount":0})"));
  // Within one scope the list is by name.
  EXPECT_LT(rec.body().find("\"db\""), rec.body().find("\"web\""));

  // A VM listing that fails shows every port unused rather than failing.
  this->failing_->Fail("ListVMsWithoutScreens");
  auto degraded = this->call("GET", "/api/v1/dvports");
  // Without the ports there is nothing left to show, so this failure is a 500, unlike the one
  // before it.
  this->failing_->Fail("ListDvports");
  auto failed = this->call("GET", "/api/v1/dvports");
  this->failing_->Heal();
  EXPECT_EQ(degraded.code(), 200);
  // The same port had 2 VMs and 3 adapters above. A 0 in the list is therefore no proof that a
  // port is unused; the delete makes its own listing and fails if that fails.
  EXPECT_THAT(degraded.body(), HasSubstr(R"("name":"web","clusterName":"c1","switchName":"SET1",)"
                                         R"("vlanId":10,"assignedCount":0,"nicCount":0})"));
  EXPECT_EQ(failed.code(), 500);
  EXPECT_THAT(this->log_.matching("rest list dvports failed"), Not(IsEmpty()));
}

TYPED_TEST(DvportsApi, StoreFailuresOfTheReads) {
  this->putPort("web", "c1", "", "SET1", 10);
  struct Case {
    const char* failing;
    std::string method;
    const char* op;
  };
  // The GET reads the port and then the VMs, whereas the DELETE begins with the VMs. A failed
  // listing has to stop the delete, because otherwise a port still in use could be removed.
  const Case cases[] = {
      {"GetDvport", "GET", "get dvport"},
      {"ListVMsWithoutScreens", "GET", "dvport assignments"},
      {"ListVMsWithoutScreens", "DELETE", "dvport assignments"},
      {"DeleteDvport", "DELETE", "delete dvport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " failing " + c.failing);
    this->failing_->Fail(c.failing);
    auto rec = this->call(c.method, "/api/v1/dvports/web?cluster=c1");
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_THAT(this->log_.matching("rest " + std::string(c.op) + " failed"), Not(IsEmpty()));
  }
  // Both failed deletes have left the port in place.
  EXPECT_TRUE(this->port("c1", "", "web"));
  EXPECT_THAT(this->audits(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Delete.

TYPED_TEST(DvportsApi, DeleteRefusesAPortInUseInItsScope) {
  // Ports of the same name in two scopes, to show that users are counted per scope. vm4 names web
  // on h8, where no such port exists, and so holds neither of them.
  this->putPort("web", "c1", "", "SET1", 10);
  this->putPort("web", "", "h9", "SET1", 10);
  this->putVM("vm2", "c1", "", {nic("nic0", "Web")});
  this->putVM("vm3", "c1", "", {nic("nic0", "db"), nic("nic1", "web")});
  this->putVM("vm4", "", "h8", {nic("nic0", "web")});
  auto rec = this->call("DELETE", "/api/v1/dvports/web?cluster=c1");
  EXPECT_EQ(rec.code(), 409);
  // The users come in VM order and each with the adapter that is bound. vm3 is listed with nic1
  // only, as its nic0 names db.
  EXPECT_EQ(rec.body(), ErrorBody("cannot delete distributed port web on cluster c1: in use by "
                                  "vm2 (nic0), vm3 (nic1)"));
  EXPECT_TRUE(this->port("c1", "", "web"));

  // Another scope's VM does not keep a port.
  rec = this->call("DELETE", "/api/v1/dvports/WEB?host=h9");
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(this->port("", "h9", "web"));
  // Nor does a missing one refuse.
  rec = this->call("DELETE", "/api/v1/dvports/gone?cluster=c1");
  // The handler does not check that the port exists, so deleting a missing one answers 204 as well
  // and is audited like any other delete.
  EXPECT_EQ(rec.code(), 204);
  // The name is recorded as the request spelled it, WEB, and not as the port was stored.
  EXPECT_THAT(this->audits(), ElementsAre("DeleteDvport|deleted dvport WEB (host h9)",
                                          "DeleteDvport|deleted dvport gone (cluster c1)"));
  auto deleted = this->jobsOfKind("DeleteDvport");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].params, (Params{{"cluster", "c1"}, {"dvport", "gone"}, {"host", ""}}));
}

// ---------------------------------------------------------------------------
// The push into bound VMs.

TYPED_TEST(DvportRefan, AChangedVlanRewritesTheVMsOfTheScopeOnly) {
  this->putPort("web", "c1", "", "SET1", 10);
  // The adapters already carry the port's switch and VLAN, as a bound VM would, so a later
  // difference comes from the push. vm1 also has an adapter without a port, vm2 names its host and
  // spells the port WEB, vm3 is in a host's scope, and vm4 is bound to another port.
  this->putVM("vm1", "c1", "", {nic("nic0", "web", "SET1", 10), nic("nic1", "", "OTHER", 3)});
  this->putVM("vm2", "c1", "n2", {nic("nic0", "WEB", "SET1", 10)});
  this->putVM("vm3", "", "n1", {nic("nic0", "web", "SW-N1", 10)});
  this->putVM("vm4", "c1", "", {nic("nic0", "db", "SET1", 10)});
  auto rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":20})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  for (const char* name : {"vm1", "vm2"}) {
    SCOPED_TRACE(name);
    const auto vm = this->vm(name);
    // One rewrite for the VM. The push changes all adapters of a VM in memory first and then
    // stores it once.
    EXPECT_EQ(vm.meta.generation, 2);
    EXPECT_EQ(vm.spec.networkAdapters[0].vlanID, 20);
    EXPECT_EQ(vm.spec.networkAdapters[0].switchName, "SET1");
    auto history = this->S().ListSpecHistory(Context(), "vm", name, 1);
    ASSERT_TRUE(history.has_value() && !history->empty());
    // The push uses the context of the request, so the VM's history names the person who saved the
    // port.
    EXPECT_EQ(history->front().changedBy, "alice");
  }
  EXPECT_EQ(this->vm("vm1").spec.networkAdapters[1].vlanID, 3);  // no port: untouched
  for (const char* name : {"vm3", "vm4"}) {
    SCOPED_TRACE(name);
    const auto vm = this->vm(name);
    EXPECT_EQ(vm.meta.generation, 1);
    EXPECT_EQ(vm.spec.networkAdapters[0].vlanID, 10);
  }
  // The same save again writes no VM.
  const int64_t puts = this->failing_->Calls("PutVM");
  rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":20})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // Both adapters now equal the port in switch and VLAN, so the push finds nothing changed and
  // stores no VM.
  EXPECT_EQ(this->failing_->Calls("PutVM"), puts);
  EXPECT_EQ(this->vm("vm1").meta.generation, 2);
  // A new port pushes nothing either: no VM could be bound to it yet.
  rec = this->put("/api/v1/dvports/db?cluster=c1", R"({"switchName":"SET2","vlanId":7})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // vm4 named db before such a port existed. Creating the port on SET2 does not run the push, so
  // the adapter keeps its own SET1.
  EXPECT_EQ(this->vm("vm4").spec.networkAdapters[0].switchName, "SET1");
  EXPECT_EQ(this->failing_->Calls("PutVM"), puts);
}

TYPED_TEST(DvportRefan, AFailedPushIsReportedAndTheSameSaveCompletesIt) {
  this->putPort("web", "c1", "", "SET1", 10);
  this->putVM("vm1", "c1", "", {nic("nic0", "web", "SET1", 10)});
  this->putVM("vm2", "c1", "", {nic("nic0", "web", "SET1", 10)});
  // The push takes the VMs in listing order, so its second write is that of vm2: vm1 is already
  // rewritten when the failure comes.
  this->failing_->FailOnCall("PutVM", 2);
  auto rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":20})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), ErrorBody(refanFailed("web")));
  auto logged = this->log_.matching({"level=ERROR", "dvport fan-out failed", "dvport=web", "err="});
  EXPECT_EQ(logged.size(), 1u);
  // The port changed, so its save is audited.
  EXPECT_THAT(this->audits(), ElementsAre("EditDvport|dvport web on SET1 (cluster c1)"));
  // The port is stored before the push begins and is not rolled back, so it has the new VLAN
  // despite the 500. vm1 follows it with 20 and vm2 stays at 10 until the next save.
  EXPECT_EQ(this->port("c1", "", "web")->vlanId, 20);
  EXPECT_EQ(this->vm("vm1").spec.networkAdapters[0].vlanID, 20);
  EXPECT_EQ(this->vm("vm2").spec.networkAdapters[0].vlanID, 10);

  rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":20})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // Still 2: the retry skipped vm1, which already had VLAN 20, and wrote vm2 for the first time.
  EXPECT_EQ(this->vm("vm1").meta.generation, 2);
  EXPECT_EQ(this->vm("vm2").meta.generation, 2);
  EXPECT_EQ(this->vm("vm2").spec.networkAdapters[0].vlanID, 20);

  // A VM listing that fails is a failed push too.
  this->failing_->Fail("ListVMsWithoutScreens");
  rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":21})");
  this->failing_->Heal();
  EXPECT_EQ(rec.code(), 500);
  // The store failed here as in the other 500 cases, but after the port was saved, so the reply is
  // the one that asks for another save.
  EXPECT_EQ(rec.body(), ErrorBody(refanFailed("web")));
}

TYPED_TEST(DvportRefan, AnUnchangedSavePutsRightWhatDiffers) {
  this->putPort("web", "c1", "", "SET1", 10);
  // Edited behind the port's back, and one adapter whose switch differs in
  // letter case only.
  this->putVM("vm1", "c1", "", {nic("nic0", "web", "SET1", 99)});
  // The push compares switch names exactly, unlike the guard, so set1 differs from SET1 and is
  // rewritten to the port's spelling.
  this->putVM("vm2", "c1", "", {nic("nic0", "web", "set1", 10)});
  auto rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"SET1","vlanId":10})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // Nothing in the port changed, yet 99 goes back to 10, because an existing port is pushed on
  // each successful save.
  EXPECT_EQ(this->vm("vm1").spec.networkAdapters[0].vlanID, 10);
  EXPECT_EQ(this->vm("vm2").spec.networkAdapters[0].switchName, "SET1");
  // A difference in letter case alone is enough for a new generation of the VM.
  EXPECT_EQ(this->vm("vm2").meta.generation, 2);

  // A case-only change of the port's switch reaches the adapters too.
  rec = this->put("/api/v1/dvports/web?cluster=c1", R"({"switchName":"Set1","vlanId":10})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  for (const char* name : {"vm1", "vm2"}) {
    SCOPED_TRACE(name);
    // Set1 passes the guard, being the same switch in lower case, and then differs from the
    // adapters' SET1, so both VMs take the new spelling.
    EXPECT_EQ(this->vm(name).spec.networkAdapters[0].switchName, "Set1");
  }
}

}  // namespace
}  // namespace wendrel::rest
