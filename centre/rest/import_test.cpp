// POST /api/v1/import over REST, on both stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::ErrorBody;

// Posts small export documents to the import endpoint and checks the reply, what the store then
// holds and the audit entries, once per store type. The JSON builders plant foreign uids,
// generations and status in the documents so that the tests can see them dropped. Replies are
// parsed into local structs and flattened to short strings, which lets one assertion cover both
// content and order of the plan. The fixture can make named store calls fail, which the last test
// uses to stop an import halfway.
struct Row {
  std::string kind, name, action, note;
};
WENDREL_JSON(Row, F("kind", &R::kind), F("name", &R::name), F("action", &R::action),
             F("note", &R::note))
struct Reply {
  std::string scope;
  int64_t format = 0;
  std::string fromWendrelVersion;
  bool applied = false;
  std::vector<Row> plan;
  int64_t creates = 0;
  int64_t conflicts = 0;
  std::vector<std::string> missingCredentials;
  std::string next;
};
WENDREL_JSON(Reply, F("scope", &R::scope), F("format", &R::format),
             F("fromWendrelVersion", &R::fromWendrelVersion), F("applied", &R::applied),
             F("plan", &R::plan), F("creates", &R::creates), F("conflicts", &R::conflicts),
             F("missingCredentials", &R::missingCredentials), F("next", &R::next))

// "kind name action" of every row.
std::vector<std::string> rows(const Reply& r) {
  std::vector<std::string> out;
  // Rows keep the order of the plan, so comparing them with ElementsAre also checks the order of
  // the walk; notes are left out and tested separately.
  for (const auto& row : r.plan) out.push_back(row.kind + " " + row.name + " " + row.action);
  return out;
}

std::string hostJSON(std::string_view name, std::string_view spec = "{}") {
  // The uid and generation stand for another centre's values: "h1" gets uid "u-h1" and generation
  // 7, neither of which may reach the store. The spec is pasted in as raw JSON.
  return R"({"meta":{"name":")" + std::string(name) + R"(","uid":"u-)" + std::string(name) +
         R"(","generation":7},"spec":)" + std::string(spec) + "}";
}
std::string vmJSON(std::string_view name, std::string_view placement) {
  // The Running state is there to prove that an import does not store exported status.
  return R"({"meta":{"name":")" + std::string(name) + R"(","generation":3},"spec":{"placement":)" +
         std::string(placement) + R"(},"status":{"powerState":"Running"}})";
}

// The c1 export of two hosts, the cluster, one port, one VM and a credential.
std::string clusterDoc(std::string_view extraPorts = "", std::string_view firstHost = "h1") {
  // The nameless credential must yield no row, and the unknown member at the end must not make
  // decoding fail. Text for extraPorts is pasted right after the first port, so it has to begin
  // with a comma.
  return R"({"format":1,"wendrelVersion":"1.0.1","scope":"cluster c1","hosts":[)" +
         hostJSON(firstHost) + "," + hostJSON("h2") +
         R"(],"clusters":[{"meta":{"name":"c1","uid":"u-c1","generation":4},"spec":{"members":["h1","h2"]},"status":{"phase":"Healthy"}}],)"
         R"("dvports":[{"name":"p1","clusterName":"c1","switchName":"SET1","vlanId":10})" +
         std::string(extraPorts) + R"(],"vms":[)" + vmJSON("vm1", R"({"clusterName":"c1"})") +
         R"(],"secretNames":[{"name":"JoinCred"},{"name":""}],"someFutureMember":{"x":1}})";
}

template <class Factory>
class Import : public testing::StoreServerTest<Factory> {
 protected:
  // Asks for the store that can be told to fail, reached through failing_.
  Import() : testing::StoreServerTest<Factory>({.failing = true, .step = std::chrono::milliseconds(1)}) {}

  http::httptest::Recorder post(std::string body, std::string_view query = "") {
    // The query is appended to the path as it is, so callers include the question mark.
    return this->call("POST", "/api/v1/import" + std::string(query), std::move(body));
  }
  Reply ok(const http::httptest::Recorder& rec) {
    // These checks do not end the test: on a bad reply an empty Reply comes back, and the caller's
    // own assertions fail after it.
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto got = json::Parse<Reply>(rec.body());
    EXPECT_TRUE(got.has_value()) << rec.body();
    return got.value_or(Reply{});
  }
  std::vector<std::string> hostNames() {
    // Lists hosts that merely registered through an agent as well as declared ones.
    auto hs = this->S().ListHosts(Context());
    EXPECT_TRUE(hs.has_value());
    std::vector<std::string> out;
    for (const auto& h : hs.value_or(std::vector<store::HostView>{})) out.push_back(h.name);
    return out;
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    // The host field of the job carries the export's scope, giving "[cluster c1] ..." or "[] ..."
    // for a file without one.
    for (const auto& j : this->jobsOfKind("Import")) out.push_back("[" + j.hostName + "] " + j.message);
    return out;
  }
};
TYPED_TEST_SUITE(Import, testing::BothStores, testing::FactoryNames);

TYPED_TEST(Import, RefusalsInOrder) {
  struct Case {
    const char* label;
    std::string body;
    std::string error;
  };
  // "wrong shape" is valid JSON whose format is a string, so it fails in decoding and not in the
  // format check. The format 2 case has a host and the one without a format has none, yet both
  // must be refused for their format.
  const Case cases[] = {
      {"not JSON", "nope", "that file is not a Wendrel export: "},
      {"wrong shape", R"({"format":"one"})", "that file is not a Wendrel export: "},
      {"format 2", R"({"format":2,"wendrelVersion":"1.0.1","hosts":[{"meta":{"name":"h1"}}]})",
       "this export is format 2 and this centre understands format 1. It was written by Wendrel "
       "1.0.1. Nothing was imported."},
      {"no format, no version", R"({"wendrelVersion":"  ","hosts":[]})",
       "this export is format 0 and this centre understands format 1. It was written by Wendrel "
       "an unstated version. Nothing was imported."},
      {"ports alone", R"({"format":1,"dvports":[{"name":"p1","hostName":"h1","switchName":"s"}]})",
       "that export declares no hosts, clusters or VMs, so there is nothing to import"},
  };
  for (const auto& c : cases) {
    // Sent with apply, so that a document let through by mistake would show up as a stored host or
    // a job below.
    auto rec = this->post(c.body, "?apply=true");
    EXPECT_EQ(rec.code(), 400) << c.label;
    // Cutting three characters removes the closing quote, brace and newline of the expected body,
    // leaving a prefix. The first two cases need that, since the decoder's own message follows the
    // fixed text.
    EXPECT_THAT(rec.body(), StartsWith(ErrorBody(c.error).substr(0, ErrorBody(c.error).size() - 3)))
        << c.label;
  }
  EXPECT_THAT(this->jobs(), IsEmpty());
  EXPECT_THAT(this->hostNames(), IsEmpty());
}

TYPED_TEST(Import, PlanApplyAndApplyAgain) {
  // None of these is exactly "true", so all three must answer with the same plan and leave the
  // store untouched.
  for (std::string_view q : {"", "?apply=TRUE", "?apply=1"}) {
    auto plan = this->ok(this->post(clusterDoc(), q));
    EXPECT_FALSE(plan.applied) << q;
    EXPECT_THAT(rows(plan), ElementsAre("host h1 create", "host h2 create", "cluster c1 create",
                                        "dvport p1 create", "vm vm1 create",
                                        "credential JoinCred missing"));
    // Two hosts, the cluster, the port and the VM; the missing credential is not a create.
    EXPECT_EQ(plan.creates, 5);
    EXPECT_EQ(plan.next,
              "Nothing has been written. Import again with apply to create the objects listed above.");
  }
  EXPECT_THAT(this->hostNames(), IsEmpty());
  EXPECT_THAT(this->jobs(), IsEmpty());

  auto rec = this->post(clusterDoc(), "?apply=true");
  // Compares raw text because parsing would hide the order of the members and the absence of an
  // empty note.
  EXPECT_THAT(rec.body(), StartsWith(R"({"scope":"cluster c1","format":1,"fromWendrelVersion":"1.0.1","applied":true,"plan":[{"kind":"host","name":"h1","action":"create"},)"));
  auto applied = this->ok(rec);
  EXPECT_EQ(applied.creates, 5);
  EXPECT_EQ(applied.conflicts, 0);
  EXPECT_THAT(applied.missingCredentials, ElementsAre("JoinCred"));
  EXPECT_EQ(applied.plan.back().note,
            "referenced by this state and not stored here \u2014 add it, or what refers to it will "
            "not work");
  EXPECT_THAT(applied.next, HasSubstr("so onboard h1, h2 against this centre \u2014 that is also"));
  EXPECT_THAT(this->hostNames(), ElementsAre("h1", "h2"));
  auto h1 = this->S().GetDesiredHost(Context(), "h1");
  ASSERT_TRUE(h1 && *h1);
  // The document said generation 7 and uid u-h1; the stored host counts from 1 and has a uid of
  // its own.
  EXPECT_EQ((*h1)->meta.generation, 1);
  EXPECT_NE((*h1)->meta.uid, "u-h1");
  auto c1 = this->S().GetCluster(Context(), "c1");
  ASSERT_TRUE(c1 && *c1);
  // The document said Healthy, so an empty phase shows that the exported status was dropped.
  EXPECT_EQ((*c1)->status.phase, "");
  // The document's cluster spec has only members, so this value can only have been filled in on
  // the way to the store.
  EXPECT_TRUE((*c1)->spec.liveMigration.has_value()) << "the cluster PUT's default applies";
  auto vm1 = this->S().GetVM(Context(), "vm1");
  ASSERT_TRUE(vm1 && *vm1);
  EXPECT_EQ((*vm1)->status.powerState, "");
  auto history = this->S().ListSpecHistory(Context(), "host", "h1", 0);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().changedBy, "system");
  EXPECT_THAT(this->audits(),
              ElementsAre("[cluster c1] imported cluster c1: created 5 object(s), left 0 already "
                          "here untouched"));

  // With the credential stored, the second import must turn its row from missing to exists.
  ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{"JoinCred", "DomainCredential", {{"u", "p"}}}).has_value());
  auto again = this->ok(this->post(clusterDoc(), "?apply=true"));
  EXPECT_THAT(rows(again), ElementsAre("host h1 exists", "host h2 exists", "cluster c1 exists",
                                       "dvport p1 update", "vm vm1 exists",
                                       "credential JoinCred exists"));
  EXPECT_EQ(again.plan[0].note, "already declared on this centre; left exactly as it is");
  EXPECT_EQ(again.plan[3].note, "already declared on this centre; replaced by the port in this file");
  EXPECT_EQ(again.plan[5].note, "already stored on this centre");
  EXPECT_EQ(again.creates, 0);
  // Two hosts, the cluster, the VM and the credential; the port was replaced and counts in neither
  // total.
  EXPECT_EQ(again.conflicts, 5);
  EXPECT_THAT(again.missingCredentials, IsEmpty());
  EXPECT_EQ(again.next, "Nothing was created \u2014 everything in that file is already declared here.");
  // The entry of the second import is expected at the front, ahead of the first one's.
  EXPECT_EQ(this->audits().front(),
            "[cluster c1] imported cluster c1: created 0 object(s), left 5 already here untouched, "
            "replaced 1 network port(s)");
  // Still 1 after the second apply: an existing host is skipped, not written again.
  EXPECT_EQ((*this->S().GetDesiredHost(Context(), "h1"))->meta.generation, 1);
}

TYPED_TEST(Import, NamesAreMatchedIgnoringLetterCase) {
  // Differs from the document's H1 in case and in fqdn, so an overwrite would be visible.
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), testing::HostOf("h1", R"({"fqdn":"kept"})")).has_value());
  // This host has registered but has no declared spec, which must be enough for the import to
  // leave it alone.
  ASSERT_TRUE(this->S().RegisterHost(Context(), "agentonly", "agentonly.lab", {}).has_value());
  const std::string doc = R"({"format":1,"hosts":[)" + hostJSON("H1", R"({"fqdn":"other"})") + "," +
                          hostJSON("agentonly") + R"(],"vms":[)" +
                          vmJSON("vm1", R"({"hostName":"h1"})") + "," +
                          vmJSON("VM1", R"({"hostName":"h1"})") + "]}";
  // A plan does not remember the names it lists, so vm1 and VM1 both appear as creates.
  auto plan = this->ok(this->post(doc));
  EXPECT_THAT(rows(plan), ElementsAre("host H1 exists", "host agentonly exists", "vm vm1 create",
                                      "vm VM1 create"));
  // Here vm1 is stored and remembered first, so VM1 is found to exist. That leaves one create and
  // three untouched: H1, agentonly and VM1.
  auto applied = this->ok(this->post(doc, "?apply=true"));
  EXPECT_THAT(rows(applied), ElementsAre("host H1 exists", "host agentonly exists",
                                         "vm vm1 create", "vm VM1 exists"));
  EXPECT_THAT(this->hostNames(), ElementsAre("agentonly", "h1"));
  EXPECT_EQ((*this->S().GetDesiredHost(Context(), "h1"))->spec.fqdn, "kept");
  // Being skipped also means that no spec was declared for the registered host.
  EXPECT_FALSE((*this->S().GetDesiredHost(Context(), "agentonly")).has_value());
  // No scope: a configuration backup.
  EXPECT_THAT(this->audits(), ElementsAre("[] imported a configuration backup: created 1 "
                                          "object(s), left 3 already here untouched"));
  // Neither host was created, but vm1 was, so the advice appears and names both hosts with the
  // document's spelling.
  EXPECT_EQ(applied.next,
            "These objects are now declared here and nothing is enforcing them yet. Each host "
            "answers the centre written into its Windows service definition when it was "
            "onboarded, so onboard H1, agentonly against this centre \u2014 that is also when this "
            "centre's certificate authority issues them their certificates.");
}

TYPED_TEST(Import, AnApplyStopsAtTheFirstGuardRefusal) {
  // Claims the same portal and target as h2 in the document below, so h2 is the one to be refused,
  // with h0 before it and h3 after it.
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), testing::HostOf("h1", R"({"storage":{"iscsi":{"portals":["10.0.0.5"],"targets":["iqn.x:t1"]}}})")).has_value());
  const std::string claims = R"({"format":1,"scope":"cluster c9","hosts":[)" + hostJSON("h0") + "," +
                             hostJSON("h2", R"({"storage":{"iscsi":{"portals":["10.0.0.5"],"targets":["iqn.x:t1"]}}})") +
                             "," + hostJSON("h3") + "]}";
  // The plan runs no guards and therefore lists h2 as a create like the others.
  EXPECT_THAT(rows(this->ok(this->post(claims))), ElementsAre("host h0 create", "host h2 create",
                                                              "host h3 create"));
  auto rec = this->post(claims, "?apply=true");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_THAT(rec.body(), StartsWith(R"({"error":"import stopped at host h2: Host h1 already claims this storage: both declare the target iqn.x:t1.)"));
  // h1 comes from the setup and h0 was written before the refusal; h2 was refused and h3 never
  // reached.
  EXPECT_THAT(this->hostNames(), ElementsAre("h0", "h1"));
  EXPECT_THAT(this->audits(), IsEmpty());

  // Port p1 is valid and p2 is not, as 5000 lies above the highest allowed vlanId of 4094, so the
  // walk stops between the two.
  auto vlan = this->post(clusterDoc(R"(,{"name":"p2","clusterName":"c1","switchName":"SET1","vlanId":5000})"),
                         "?apply=true");
  EXPECT_EQ(vlan.code(), 400);
  EXPECT_EQ(vlan.body(), ErrorBody("import stopped at dvport p2: vlanId must be 0-4094"));
  auto p1 = this->S().GetDvport(Context(), types::Dvport{.clusterName = "c1"}, "p1");
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->has_value()) << "the port before it is written";
  // VMs come after ports in the walk, so this one was never reached.
  EXPECT_FALSE(this->S().GetVM(Context(), "vm1")->has_value());
  EXPECT_THAT(this->audits(), IsEmpty());

  // A VM the placement rules refuse.
  auto both = this->post(R"({"format":1,"vms":[)" + vmJSON("v9", R"({"hostName":"h1","clusterName":"c1"})") + "]}",
                         "?apply=true");
  // This file holds nothing but the VM, so the refusal comes from its placement naming both a host
  // and a cluster.
  EXPECT_EQ(both.code(), 400);
  EXPECT_EQ(both.body(), ErrorBody("import stopped at vm v9: spec.placement.hostName and "
                                   "clusterName are mutually exclusive"));
}

TYPED_TEST(Import, AFailedWriteAnswers500AndKeepsWhatWasWritten) {
  // The VM is the last object of the document to be written, so the hosts and the cluster are
  // already stored when the failure comes.
  this->failing_->Fail("PutVM");
  auto rec = this->post(clusterDoc(), "?apply=true");
  EXPECT_EQ(rec.code(), 500);
  // The client gets a fixed text; which step failed appears in the log alone.
  EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest import: create vm failed\""}), SizeIs(1));
  EXPECT_THAT(this->hostNames(), ElementsAre("h1", "h2"));
  EXPECT_TRUE(this->S().GetCluster(Context(), "c1")->has_value());
  // The audit entry is written after the whole walk, so a half-finished import has none.
  EXPECT_THAT(this->audits(), IsEmpty());

  // Lifts the PutVM failure, so the next error can only come from the read that is made to fail
  // instead.
  this->failing_->Heal();
  this->failing_->Fail("ListHostIdentities");
  // Sent without apply: a plan also needs the stored names, so a failed read ends it with 500 too.
  EXPECT_EQ(this->post(clusterDoc()).code(), 500);
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest import: read host failed\""}), SizeIs(1));
}

}  // namespace
}  // namespace wendrel::rest
