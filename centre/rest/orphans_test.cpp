// The orphan finder and its removal through the REST chain on each store.
#include "centre/rest/orphans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/agent_cert_ledger.h"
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

constexpr std::string_view kToken = "alice-token";

constexpr char kNote[] =
    "Nothing here touches a host. Every entry is a record on this centre about an object that "
    "has been removed or moved elsewhere \u2014 removing one drops the record, never the "
    "machine, the VM or the switch it names.";

// A ledger entry as the CA records one.
std::string ledgerEntry(const std::string& host) {
  return "\"" + host + "\":{\"host\":\"" + host +
         "\",\"serial\":\"ab\",\"issuedAt\":\"2024-01-01T00:00:00Z\","
         "\"notAfter\":\"2026-01-01T00:00:00Z\"}";
}

template <class Factory>
class OrphansApi : public testing::StoreServerTest<Factory> {
 protected:
  OrphansApi()
      : testing::StoreServerTest<Factory>({.auth = true,
                                           .failing = true,
                                           .token = kToken,
                                           .user = "alice",
                                           .role = "admin"}) {}

  void registerHost(const std::string& name) {
    ASSERT_TRUE(this->S().RegisterHost(Context(), name, name + ".lab", {}).has_value());
  }
  // A desired host, claiming membership of cluster when it is not empty.
  void desiredHost(const std::string& name, const std::string& cluster) {
    types::Host h;
    h.meta.name = name;
    if (!cluster.empty()) h.spec.clusterMembership = types::ClusterMembershipSpec{cluster};
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h).has_value());
  }
  void cluster(const std::string& name) {
    types::Cluster c;
    c.meta.name = name;
    ASSERT_TRUE(this->S().PutCluster(Context(), c).has_value());
  }
  void vm(const std::string& name, const std::string& cluster, const std::string& host) {
    types::VM v;
    v.meta.name = name;
    v.spec.placement.clusterName = cluster;
    v.spec.placement.hostName = host;
    ASSERT_TRUE(this->S().PutVM(Context(), v).has_value());
  }
  void port(const std::string& name, const std::string& cluster, const std::string& host) {
    ASSERT_TRUE(this->S()
                    .PutDvport(Context(), types::Dvport{.name = name,
                                                        .clusterName = cluster,
                                                        .hostName = host,
                                                        .switchName = "S1",
                                                        .vlanId = 1})
                    .has_value());
  }
  void folder(const std::string& name, const std::string& cluster, const std::string& host) {
    ASSERT_TRUE(this->S()
                    .PutVMFolder(Context(), types::VMFolder{.name = name,
                                                            .clusterName = cluster,
                                                            .hostName = host})
                    .has_value());
  }
  // The ledger written straight into its setting.
  void ledger(const std::string& text) {
    ASSERT_TRUE(this->S().PutSetting(Context(), std::string(kAgentCertsSetting), text).has_value());
  }
  std::string ledgerText() {
    auto got = this->S().GetSetting(Context(), std::string(kAgentCertsSetting));
    EXPECT_TRUE(got.has_value());
    return got.value_or("");
  }

  orphanReport report(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto parsed = json::Parse<orphanReport>(rec.body());
    EXPECT_TRUE(parsed.has_value()) << rec.body();
    return parsed.value_or(orphanReport{});
  }
  orphanReport list() { return report(this->call("GET", "/api/v1/orphans")); }
  http::httptest::Recorder remove(std::string body) {
    return this->call("POST", "/api/v1/orphans/remove", std::move(body));
  }
  // Each orphan as "kind name scope | why".
  static std::vector<std::string> lines(const std::optional<std::vector<orphan>>& orphans) {
    std::vector<std::string> out;
    for (const auto& o : orphans.value_or(std::vector<orphan>{})) {
      out.push_back(o.kind + " " + o.name + " " + o.scope + " | " + o.why);
    }
    return out;
  }
  std::vector<types::Job> removals() { return this->jobsOfKind("RemoveOrphans"); }
  // How many store reads the finder has made.
  int64_t finderReads() {
    int64_t n = 0;
    for (const char* op : {"ListHosts", "ListClustersWithoutStatus", "ListVMsWithoutScreens",
                           "ListDvports", "ListVMFolders", "GetSetting"}) {
      n += this->failing_->Calls(op);
    }
    return n;
  }
};
TYPED_TEST_SUITE(OrphansApi, testing::BothStores, testing::FactoryNames);

TYPED_TEST(OrphansApi, NoneOnAnEmptyCentre) {
  auto rec = this->call("GET", "/api/v1/orphans");
  EXPECT_EQ(rec.code(), 200);
  std::string want = R"({"orphans":[],"applied":false,"note":)";
  json::AppendQuoted(want, kNote);
  EXPECT_EQ(rec.body(), want + "}\n");
}

TYPED_TEST(OrphansApi, FindsEveryKindAgainstRecordedHostsAndDeclaredClusters) {
  this->cluster("c1");
  this->registerHost("reg");            // registered only
  this->desiredHost("h1", "C1");        // a declared cluster in other letter case
  this->desiredHost("hx", "gone");      // an undeclared one
  this->desiredHost("plain", "");       // no membership
  this->vm("vA", "gone2", "nohost");    // both missing: the cluster is named
  this->vm("vB", "c1", "nohost2");      // a declared cluster, an unrecorded host
  this->vm("vC", "", "REG");            // a registered-only host, other letter case
  this->vm("vD", "C1", "");
  this->port("p1", "", "nohost");
  this->port("p2", "c1", "");
  this->port("p3", "gone", "");
  this->port("p4", "", "");             // unscoped: never reported
  this->port("p5", "", "Plain");
  this->folder("f1", "C1", "nohost");   // a declared cluster, whatever the host says
  this->folder("f2", "", "nohost");
  this->folder("f3", "", "");
  this->ledger("{" + ledgerEntry("H1") + "," + ledgerEntry("oldhost") + "}");

  const orphanReport got = this->list();
  EXPECT_FALSE(got.applied);
  EXPECT_EQ(got.note, kNote);
  EXPECT_TRUE(got.removed.empty());
  EXPECT_THAT(
      this->lines(got.orphans),
      ElementsAre(
          "certificate oldhost oldhost | a certificate issued to oldhost, which is not declared "
          "on this centre",
          "dvport p1 nohost | a distributed port on switch S1, scoped to host nohost, which is not "
          "declared on this centre",
          "dvport p3 gone | a distributed port on switch S1, scoped to cluster gone, which is not "
          "declared on this centre",
          "folder f2 nohost | a VM folder scoped to host nohost, which is not declared on this "
          "centre",
          "host hx gone | declares membership of cluster gone, which is not declared on this "
          "centre",
          "vm vA gone2 | placed on cluster gone2, which is not declared on this centre",
          "vm vB nohost2 | placed on host nohost2, which is not declared on this centre"));

  // Whole entries: the effect of each kind, and a scope in the ref of ports
  // and folders only.
  auto rec = this->call("GET", "/api/v1/orphans");
  EXPECT_THAT(
      rec.body(),
      HasSubstr(
          R"({"kind":"dvport","name":"p1","scope":"nohost","why":"a distributed port on switch )"
          R"(S1, scoped to host nohost, which is not declared on this centre","effect":"Removing )"
          R"(it drops the port declaration. No switch on any host is reconfigured.","ref":)"
          R"({"kind":"dvport","name":"p1","hostName":"nohost"}})"));
  EXPECT_THAT(rec.body(),
              HasSubstr(R"("effect":"Removing it drops the declaration only. The virtual machine )"
                        R"(itself is untouched, wherever it runs.","ref":{"kind":"vm","name":"vA"}})"));
  EXPECT_THAT(rec.body(),
              HasSubstr("\"effect\":\"Removing it stops this centre managing the host. The machine "
                        "keeps running and stays in its failover cluster \u2014 its membership is "
                        "not touched.\",\"ref\":{\"kind\":\"host\",\"name\":\"hx\"}}"));
  EXPECT_THAT(rec.body(),
              HasSubstr("\"effect\":\"Removing it drops the folder. Folders group VMs in the "
                        "console and exist nowhere else.\",\"ref\":{\"kind\":\"folder\","
                        "\"name\":\"f2\",\"hostName\":\"nohost\"}}"));
  EXPECT_THAT(rec.body(),
              HasSubstr("\"effect\":\"Removing it forgets this centre's record of having issued "
                        "it. It is not revocation \u2014 the certificate stays valid until it "
                        "expires, and the private key was never held here.\",\"ref\":{\"kind\":"
                        "\"certificate\",\"name\":\"oldhost\"}}"));
}

TYPED_TEST(OrphansApi, SortsByKindThenNameIgnoringCase) {
  for (const char* name : {"b1", "A2", "a1", "B0"}) this->vm(name, "", "nohost");
  this->port("Zp", "", "nohost");
  this->ledger("{" + ledgerEntry("zz") + "}");
  std::vector<std::string> got;
  for (const auto& o : this->list().orphans.value_or(std::vector<orphan>{})) {
    got.push_back(o.kind + " " + o.name);
  }
  EXPECT_THAT(got, ElementsAre("certificate zz", "dvport Zp", "vm a1", "vm A2", "vm B0", "vm b1"));
}

TYPED_TEST(OrphansApi, AnyFinderFailureFailsTheRequest) {
  this->vm("vx", "", "nohost");
  struct Case {
    const char* failing;
    std::string ledger;
    std::string err;
  };
  const Case cases[] = {
      {"ListHosts", "", "orphans: list hosts: "},
      {"ListClustersWithoutStatus", "", "orphans: list clusters: "},
      {"ListVMsWithoutScreens", "", "orphans: list vms: "},
      {"ListDvports", "", "orphans: list dvports: "},
      {"ListVMFolders", "", "orphans: list folders: "},
      {"GetSetting", "", "orphans: load agent certs: "},
      {"", "[1]", "orphans: load agent certs: decode agent cert records: "},
      {"", R"({"h":1})", "orphans: load agent certs: decode agent cert records: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing + c.ledger);
    this->ledger(c.ledger);
    if (*c.failing) this->failing_->Fail(c.failing);
    auto listed = this->call("GET", "/api/v1/orphans");
    auto removed = this->remove(R"({"remove":[{"kind":"vm","name":"vx"}]})");
    this->failing_->Heal();
    EXPECT_EQ(listed.code(), 500);
    EXPECT_EQ(listed.body(), ErrorBody("internal error"));
    EXPECT_EQ(removed.code(), 500);
    EXPECT_THAT(this->log_.matching({"rest list orphans failed", c.err}), Not(IsEmpty()));
    EXPECT_THAT(this->log_.matching({"rest remove orphans failed", c.err}), Not(IsEmpty()));
    // Nothing here rewrites a ledger it cannot read.
    EXPECT_EQ(this->ledgerText(), c.ledger);
  }
  EXPECT_TRUE(this->S().GetVM(Context(), "vx").value_or(std::nullopt).has_value());
  EXPECT_THAT(this->removals(), IsEmpty());
}

// The stored identity is removed whatever the letter case sent, each once.
TYPED_TEST(OrphansApi, RemovesByTheStoredIdentityOnce) {
  this->vm("vx", "", "nohost");
  this->folder("f1", "", "nohost");
  this->registerHost("h1");
  this->ledger("{" + ledgerEntry("h1") + "," + ledgerEntry("oldhost") + "}");

  auto rec = this->remove(
      R"({"remove":[{"kind":"VM","name":"VX"},{"kind":"vm","name":"vx"},)"
      R"({"kind":"Folder","name":"F1","hostName":"NOHOST"},{"kind":"certificate","name":"OLDHOST"},)"
      R"({"kind":"folder","name":"f1","hostName":"nohost"}],"extra":1})");
  const orphanReport got = this->report(rec);
  EXPECT_TRUE(got.applied);
  EXPECT_THAT(got.orphans.value_or(std::vector<orphan>{}), IsEmpty());
  std::vector<std::string> removed;
  for (const auto& o : got.removed) removed.push_back(o.kind + " " + o.name);
  EXPECT_THAT(removed, ElementsAre("vm vx", "folder f1", "certificate oldhost"));
  EXPECT_EQ(this->call("GET", "/api/v1/vms/vx").code(), 404);
  EXPECT_EQ(this->ledgerText(), "{" + ledgerEntry("h1") + "}");
  auto folders = this->S().ListVMFolders(Context());
  ASSERT_TRUE(folders.has_value());
  EXPECT_THAT(*folders, IsEmpty());

  const auto audits = this->removals();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "");
  EXPECT_EQ(audits[0].state, "Succeeded");
  EXPECT_EQ(audits[0].createdBy, "alice");
  EXPECT_THAT(audits[0].params, IsEmpty());
  EXPECT_EQ(audits[0].message,
            "removed 3 record(s) referring to objects not declared here: certificate oldhost; "
            "folder f1; vm vx");
  // Removal queues no work for any host.
  EXPECT_THAT(this->pending(), IsEmpty());

  // The last ledger entry goes too, leaving an empty ledger.
  this->ledger("{" + ledgerEntry("oldhost") + "}");
  rec = this->remove(R"({"remove":[{"kind":"CERTIFICATE","name":"OldHost"}]})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(this->ledgerText(), "{}");
}

TYPED_TEST(OrphansApi, RemovesEachKindAndOnlyCurrentOrphans) {
  this->cluster("c1");
  this->desiredHost("hx", "gone");
  this->port("p1", "", "nohost");
  this->port("p1", "c1", "");  // the same name in a declared scope stays
  this->vm("ok", "c1", "");
  auto rec = this->remove(
      R"({"remove":[{"kind":"host","name":"HX"},{"kind":"dvport","name":"P1","hostName":"nohost"},)"
      R"({"kind":"dvport","name":"p1","clusterName":"c1"},{"kind":"vm","name":"ok"},)"
      R"({"kind":"thing","name":"x"}]})");
  const orphanReport got = this->report(rec);
  std::vector<std::string> removed;
  for (const auto& o : got.removed) removed.push_back(o.kind + " " + o.name);
  EXPECT_THAT(removed, ElementsAre("host hx", "dvport p1"));
  EXPECT_FALSE(this->S().GetDesiredHost(Context(), "hx").value_or(std::nullopt).has_value());
  EXPECT_FALSE(this->S()
                   .GetDvport(Context(), types::Dvport{.hostName = "nohost"}, "p1")
                   .value_or(std::nullopt)
                   .has_value());
  EXPECT_TRUE(this->S()
                  .GetDvport(Context(), types::Dvport{.clusterName = "c1"}, "p1")
                  .value_or(std::nullopt)
                  .has_value());
  EXPECT_TRUE(this->S().GetVM(Context(), "ok").value_or(std::nullopt).has_value());

  // Naming only records that are no orphans removes and audits nothing.
  const size_t audits = this->removals().size();
  rec = this->remove(R"({"remove":[{"kind":"vm","name":"ok"},{"kind":"host","name":"hx"}]})");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_THAT(rec.body(), Not(HasSubstr("\"removed\"")));
  EXPECT_TRUE(this->report(rec).applied);
  EXPECT_EQ(this->removals().size(), audits);
}

TYPED_TEST(OrphansApi, RefusesABodyWithNothingToRemoveBeforeReadingTheStore) {
  struct Case {
    std::string body;
    std::string error;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"{}", "name the records to remove; nothing was removed"},
      {R"({"remove":null})", "name the records to remove; nothing was removed"},
      {R"({"remove":[]})", "name the records to remove; nothing was removed"},
      {"junk", "that request body is not readable: "},
      {R"({"remove":{}})", "that request body is not readable: "},
      {R"({"remove":[{"kind":"vm","name":")" + std::string(1 << 20, 'x') + "\"}]}",
       "that request body is not readable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto rec = this->remove(c.body);
    EXPECT_EQ(rec.code(), 400);
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(rec.body(), StartsWith(ErrorBody(c.error).substr(0, c.error.size() + 10)));
      EXPECT_GT(rec.body().size(), ErrorBody(c.error).size());
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  EXPECT_EQ(this->finderReads(), 0);
}

TYPED_TEST(OrphansApi, AFailedRemovalKeepsEarlierOnesAndAuditsNothing) {
  this->vm("vx", "", "nohost");
  this->desiredHost("hx", "gone");
  this->ledger("{" + ledgerEntry("oldhost") + "}");
  struct Case {
    const char* failing;
    std::string body;
  };
  const Case cases[] = {
      {"DeleteHost", R"({"remove":[{"kind":"vm","name":"vx"},{"kind":"host","name":"hx"}]})"},
      {"PutSetting", R"({"remove":[{"kind":"certificate","name":"oldhost"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    this->failing_->Fail(c.failing);
    auto rec = this->remove(c.body);
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_THAT(this->log_.matching({"rest remove orphan failed", c.failing}), Not(IsEmpty()));
  }
  EXPECT_FALSE(this->S().GetVM(Context(), "vx").value_or(std::nullopt).has_value());
  EXPECT_TRUE(this->S().GetDesiredHost(Context(), "hx").value_or(std::nullopt).has_value());
  EXPECT_EQ(this->ledgerText(), "{" + ledgerEntry("oldhost") + "}");
  EXPECT_THAT(this->removals(), IsEmpty());
}

TYPED_TEST(OrphansApi, AnUnknownKindIsNoRemoval) {
  auto del = this->srv_->removeOrphan(Context(), "Thing", "x", "", "");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message(), "unknown record kind \"Thing\"");
}

TEST(OrphanSummary, GroupsByKindInByteOrderKeepingRemovalOrder) {
  auto o = [](std::string kind, std::string name) {
    return orphan{.kind = std::move(kind), .name = std::move(name)};
  };
  struct Case {
    std::vector<orphan> removed;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{o("vm", "vx")}, "vm vx"},
      {{o("vm", "b"), o("folder", "f"), o("vm", "a")}, "folder f; vm b, a"},
      {{o("vm", "a"), o("certificate", "oldhost"), o("host", "h"), o("dvport", "p"),
        o("folder", "f")},
       "certificate oldhost; dvport p; folder f; host h; vm a"},
  };
  for (const auto& c : cases) EXPECT_EQ(orphanSummary(c.removed), c.want);
}

TEST(OrphanRef, KeyJoinsTheFourMembersLowerCased) {
  const orphanRef a{.kind = "Folder", .name = "F1", .hostName = "NoHost"};
  const orphanRef b{.kind = "folder", .name = "f1", .hostName = "nohost"};
  EXPECT_EQ(a.key(), b.key());
  EXPECT_EQ(a.key(), std::string("folder\0f1\0\0nohost", 17));
  // The scope is part of the identity: one name in two scopes is two records.
  EXPECT_NE(a.key(), (orphanRef{.kind = "folder", .name = "f1", .clusterName = "nohost"}.key()));
}

}  // namespace
}  // namespace wendrel::rest
