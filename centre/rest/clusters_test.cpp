// The clusters API through the whole REST chain on each store: the PUT's
// checks in order, its writes and audit records, DELETE, and the reads that
// adopt what members report and tell who is reporting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/clusters.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using testing::Canonical;
using testing::ClusterOf;
using ::testing::ElementsAre;
using testing::ErrorBody;
using testing::FromJSON;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A 500 reply carries this fixed text whatever the store error was, and the cause appears only in
// the log, so the failure tests compare this body and then search the log for the operation. The
// trailing newline belongs to the exact comparison.
constexpr std::string_view kInternal = "{\"error\":\"internal error\"}\n";

// Reads the cluster out of a reply. A decode failure is recorded with EXPECT because gtest's
// ASSERT macros return void and cannot be used in a function that returns a value. The test then
// goes on with whatever was decoded, and the printed body shows why the later checks fail too.
types::Cluster replyCluster(const http::httptest::Recorder& rec) {
  types::Cluster c;
  auto dec = json::Decode(rec.body(), c);
  EXPECT_TRUE(dec) << rec.body();
  return c;
}

types::HostStatus reporting(std::string_view json) { return FromJSON<types::HostStatus>(json); }

// The fixture is a template so that the same tests run against each store. Its base class depends
// on the template parameter, so inherited helpers have to be reached through this->; a bare name
// would not be looked up there.
template <class Factory>
class ClustersApi : public testing::ClusterServerTest<Factory> {
 protected:
  // The name is put into the path as it stands, without escaping. A test that needs a special
  // character must percent-encode it itself: "c%2C1" reaches the handler as "c,1", and "%20%20" as
  // two spaces.
  http::httptest::Recorder put(std::string_view name, std::string body,
                               http::Headers headers = {}) {
    return this->call("PUT", "/api/v1/clusters/" + std::string(name), std::move(body),
                      std::move(headers));
  }
  http::httptest::Recorder get(std::string_view name, http::Headers headers = {}) {
    return this->call("GET", "/api/v1/clusters/" + std::string(name), {}, std::move(headers));
  }
  // Audit records, oldest first, as (target, kind, message).
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    auto all = this->jobs();
    // jobs() gives the newest record first, so walking it backwards puts the records in the order
    // they were made. Tests rely on this when they take back() as the latest record.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      out.push_back(it->hostName + " " + it->kind + " " + it->message);
    }
    return out;
  }
};
// Instantiates every test of the suite once per store factory, so a difference in behaviour
// between the stores shows up as a failure under one name only.
TYPED_TEST_SUITE(ClustersApi, testing::BothStores, testing::FactoryNames);

// A cluster of n1 and n2 with one addressed storage vNIC on SET1.
constexpr const char* kTwoMembers = R"({"spec":{"members":["n1","n2"],
    "switches":[{"name":"SET1","hostNICs":{"n1":["NIC1","NIC2"],"n2":["NIC1"]},
      "managementVNICs":[{"name":"Storage1","purpose":"Storage",
        "hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}],
    "defaultStoragePath":"C:\\ClusterStorage\\vol1",
    "replicaBroker":{"name":"rb1","storagePath":"C:\\Replica"}}})";

// --- The PUT ---------------------------------------------------------------------

TYPED_TEST(ClustersApi, PutStoresFansOutAndAnswersTheWrittenCluster) {
  // Neither the cluster nor its two hosts exist yet, so this one request has to create the cluster
  // record and both host records.
  auto rec = this->put("c1", kTwoMembers);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const types::Cluster reply = replyCluster(rec);
  EXPECT_EQ(reply.meta.name, "c1");
  EXPECT_EQ(reply.meta.generation, 1);
  // The body says nothing about live migration, so the default has been filled in before the
  // write, and both the reply and the members carry it.
  EXPECT_EQ(json::Encode(*reply.spec.liveMigration),
            R"({"enabled":true,"authenticationType":"Kerberos"})");
  // The written record: an empty status, no reporting fields.
  EXPECT_EQ(json::Encode(reply.status), json::Encode(types::ClusterStatus{}));

  auto n1 = this->desired("n1");
  ASSERT_TRUE(n1.has_value());
  // Follows one cluster record into one host: n1's entry in hostNICs becomes teamMembers, its
  // entry in hostIPs becomes the vNIC's ipConfig, defaultStoragePath fills both the VM and the VHD
  // path, and the broker's storagePath becomes the replica server's defaultStorageLocation. Both
  // sides are compared as encoded JSON, so an additional field fails the test as well as a missing
  // one.
  EXPECT_EQ(json::Encode(n1->spec), Canonical<types::HostSpec>(R"({"fqdn":"n1",
      "enableHyperVRole":true,"rebootPolicy":"IfNeeded",
      "clusterMembership":{"clusterName":"c1"},
      "networking":{"switches":[{"name":"SET1","teamMembers":["NIC1","NIC2"],
          "teamingMode":"SwitchIndependent","loadBalancing":"Dynamic"}],
        "managementVNICs":[{"name":"Storage1","switchName":"SET1","purpose":"Storage",
          "ipConfig":{"address":"10.1.0.11/24"}}]},
      "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1",
                 "defaultVHDPath":"C:\\ClusterStorage\\vol1"},
      "liveMigration":{"enabled":true,"authenticationType":"Kerberos"},
      "replicaServer":{"enabled":true,"authenticationType":"Kerberos",
                       "defaultStorageLocation":"C:\\Replica"}})"));
  ASSERT_TRUE(this->desired("n2").has_value());

  // The same PUT again changes no member and no generation.
  ASSERT_EQ(this->put("c1", kTwoMembers).code(), 200);
  // The generation counts changes of the desired spec. Staying at 1 shows that repeating a PUT is
  // idempotent for the members as well as for the cluster, even though the fan-out runs again.
  EXPECT_EQ(this->desired("n1")->meta.generation, 1);
  EXPECT_EQ(this->cluster("c1")->meta.generation, 1);
}

TYPED_TEST(ClustersApi, LiveMigrationDefaultsOnlyWhenAbsent) {
  struct Case {
    const char* label;
    std::string body;
    std::string want;
  };
  // The cases write to the same cluster one after another, so they also show that the default
  // depends on the body alone. The null case follows one that stored a disabled setting, and still
  // ends up enabled with Kerberos: the stored setting is not carried over.
  const Case cases[] = {
      {"absent", R"({"spec":{"members":[]}})",
       R"({"enabled":true,"authenticationType":"Kerberos"})"},
      {"disabled stays disabled", R"({"spec":{"liveMigration":{"enabled":false}}})",
       R"({"enabled":false})"},
      {"explicit null is absent", R"({"spec":{"liveMigration":null}})",
       R"({"enabled":true,"authenticationType":"Kerberos"})"},
      {"CredSSP kept", R"({"spec":{"liveMigration":{"enabled":true,"authenticationType":"CredSSP",
          "maxConcurrent":4}}})",
       R"({"enabled":true,"authenticationType":"CredSSP","maxConcurrent":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->put("c1", c.body);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(json::Encode(*this->cluster("c1")->spec.liveMigration), c.want);
  }

  // Calls the rule directly, twice. The first call fills the empty spec; the second finds a
  // setting present and must leave it alone although it is disabled, since otherwise an operator
  // could not turn live migration off.
  types::ClusterSpec spec;
  defaultClusterMigration(spec);
  ASSERT_TRUE(spec.liveMigration.has_value());
  spec.liveMigration->enabled = false;
  defaultClusterMigration(spec);
  EXPECT_FALSE(spec.liveMigration->enabled);
}

TYPED_TEST(ClustersApi, BodyAndNameChecksInOrder) {
  struct Case {
    const char* label;
    std::string name;  // as it goes into the path
    std::string body;
    std::string reply;  // exact; or a prefix when prefixOnly
    // Set where the end of the message is the JSON decoder's own wording, so that the test fixes
    // only the part the API itself adds.
    bool prefixOnly = false;
  };
  // The name has 22 characters and its first 15 are "averyveryverylo", which is what the message
  // quotes as the name that would really be registered. The message repeats the full name, the
  // length and the cut name, so all three change together if the test name is changed.
  const std::string tooLong =
      "cluster name \"averyveryverylongname1\" is 22 characters; Active Directory truncates a "
      "computer object's name to 15, so the name that gets registered (\"averyveryverylo\") will "
      "not resolve and the role's listener fails with \"No such host is known\" while everything "
      "else reports healthy \u2014 use 15 characters or fewer";
  // Several cases are wrong in two ways at once, and the reply tells which check ran first: the
  // body is decoded before the cluster name is looked at, and the cluster name is judged before
  // the broker's. In the last case the filler alone is 1 << 20 bytes, so the JSON around it takes
  // the body past the 1 MiB limit.
  const Case cases[] = {
      {"malformed JSON", "c1", "{\"spec\":", "{\"error\":\"invalid cluster body: ", true},
      {"empty body", "c1", "", ErrorBody("invalid cluster body: EOF")},
      {"a member the record does not define, deep down", "c1",
       R"({"spec":{"switches":[{"name":"S","managementVNICs":[{"name":"v","speed":1}]}]}})",
       "{\"error\":\"invalid cluster body: json: unknown field \\\"speed\\\"", true},
      {"the body is checked before the name", "averyveryverylongname1", "[",
       "{\"error\":\"invalid cluster body: ", true},
      {"22 bytes", "averyveryverylongname1", "{}", ErrorBody(tooLong)},
      {"blank once trimmed", "%20%20", "{}", ErrorBody("cluster name is required")},
      {"a comma", "c%2C1", "{}",
       ErrorBody("cluster name \"c,1\" contains \",\", which is not valid in a computer name")},
      {"the cluster name is checked before the broker's", "averyveryverylongname1",
       R"({"spec":{"replicaBroker":{"name":""}}})", ErrorBody(tooLong)},
      {"an empty broker name", "c1", R"({"spec":{"replicaBroker":{"name":""}}})",
       ErrorBody("Replica Broker name is required")},
      {"a long broker name", "c1", R"({"spec":{"replicaBroker":{"name":"replicabroker0001"}}})",
       ErrorBody("Replica Broker name \"replicabroker0001\" is 17 characters; Active Directory "
                 "truncates a computer object's name to 15, so the name that gets registered "
                 "(\"replicabroker00\") will not resolve and the role's listener fails with \"No "
                 "such host is known\" while everything else reports healthy \u2014 use 15 "
                 "characters or fewer")},
      {"a broker name with a slash", "c1", R"({"spec":{"replicaBroker":{"name":"rb/1"}}})",
       ErrorBody("Replica Broker name \"rb/1\" contains \"/\", which is not valid in a computer "
                 "name")},
      {"over 1 MiB", "c1", "{\"spec\":{\"managementIP\":\"" + std::string(1 << 20, 'x') + "\"}}",
       ErrorBody("invalid cluster body: http: request body too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case here must be refused with 400, whether the fault lies in the body, the cluster
    // name or the broker name.
    auto rec = this->put(c.name, c.body);
    EXPECT_EQ(rec.code(), 400);
    if (c.prefixOnly) {
      EXPECT_THAT(rec.body(), StartsWith(c.reply));
    } else {
      EXPECT_EQ(rec.body(), c.reply);
    }
  }
  // Checked once after the loop, because the store is not reset between cases: a single refused
  // request that had written a cluster or an audit record would show here.
  auto listed = this->S().ListClusters(Context());
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, IsEmpty());
  EXPECT_THAT(this->jobs(), IsEmpty());
}

TYPED_TEST(ClustersApi, PathNameWinsAndTrailingTextIsNotRead) {
  // The name in the path decides which record is written, whatever meta.name says. Decoding stops
  // at the end of the first JSON value, so the text after the closing brace causes no error,
  // unlike an unknown field inside the value.
  auto rec = this->put("c1", R"({"meta":{"name":"other"},"status":{"phase":"Ready"},
      "spec":{"members":["n1"]}} this is not JSON)");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(replyCluster(rec).meta.name, "c1");
  EXPECT_TRUE(this->cluster("c1").has_value());
  EXPECT_FALSE(this->cluster("other").has_value());
  EXPECT_EQ(this->cluster("c1")->status.phase, "") << "a status in the body is dropped";
}

TYPED_TEST(ClustersApi, JoinRule) {
  // The stored record the join rule compares against: n1 and n2 are members already, so in the
  // cases below only a name other than these two can count as joining.
  this->putCluster("c1", R"({"members":["n1","n2"],"switches":[{"name":"SET1",
      "hostNICs":{"n1":["NIC1"],"n2":["NIC1"]},
      "managementVNICs":[{"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]})");
  // The advice that closes every refusal. It comes once at the end, however many problems are
  // listed before it.
  const std::string tail =
      ". A vNIC created without an address leaves the node joined and reporting healthy while "
      "never carrying that traffic \u2014 give it an address on every vNIC its peers use, or "
      "remove the vNIC from the cluster switch";
  struct Case {
    const char* label;
    std::string spec;
    std::string error;  // empty: accepted
  };
  // A newcomer is refused only if it has adapters on the switch, lacks an address on a vNIC, and
  // some member is addressed there. In the one-peer case n2's blank address and the non-member n9
  // drop out, leaving n1 and so "is". In the sorted case n3 has a Storage1 address and is missing
  // only Storage2, while n4 is missing both; the three problems come out by member, then vNIC,
  // although the spec lists n4 and Storage2 first.
  const Case cases[] = {
      {"a newcomer with adapters and no address, two peers",
       R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
           "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":["NIC1"]},
           "managementVNICs":[{"name":"Storage1",
             "hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]})",
       "n3 has no address on the \"Storage1\" vNIC of switch \"SET1\", which n1, n2 are "
       "addressed on" +
           tail},
      {"one peer: a blank address and a non-member do not count",
       R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
           "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":["NIC1"]},
           "managementVNICs":[{"name":"Storage1",
             "hostIPs":{"n1":"10.1.0.11/24","n2":"  ","n9":"10.1.0.19/24","n3":" "}}]}]})",
       "n3 has no address on the \"Storage1\" vNIC of switch \"SET1\", which n1 is addressed on" +
           tail},
      {"problems sorted and joined",
       R"({"members":["n1","n2","n4","n3"],"switches":[{"name":"SET1",
           "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":["NIC1"],"n4":["NIC1"]},
           "managementVNICs":[
             {"name":"Storage2","hostIPs":{"n2":"10.2.0.12/24"}},
             {"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24","n3":"10.1.0.13/24"}}]}]})",
       "n3 has no address on the \"Storage2\" vNIC of switch \"SET1\", which n2 is addressed on; "
       "n4 has no address on the \"Storage1\" vNIC of switch \"SET1\", which n1 is addressed "
       "on; n4 has no address on the \"Storage2\" vNIC of switch \"SET1\", which n2 is "
       "addressed on" +
           tail},
      {"a newcomer without adapters on the switch passes",
       R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
           "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":[]},
           "managementVNICs":[{"name":"Storage1",
             "hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]})",
       ""},
      {"adapters under another letter case are not the newcomer's",
       R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
           "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"N3":["NIC1"]},
           "managementVNICs":[{"name":"Storage1",
             "hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]})",
       ""},
      {"a newcomer with an address passes",
       R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
           "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":["NIC1"]},
           "managementVNICs":[{"name":"Storage1",
             "hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24","n3":"10.1.0.13/24"}}]}]})",
       ""},
      {"an existing member in another letter case is not joining",
       R"({"members":["N1","n2"],"switches":[{"name":"SET1",
           "hostNICs":{"N1":["NIC1"],"n2":["NIC1"]},
           "managementVNICs":[{"name":"Storage1","hostIPs":{"n2":"10.1.0.12/24"}}]}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->put("c1", "{\"spec\":" + c.spec + "}");
    // An accepted PUT may make n3 a stored member. Without restoring the record, the next case
    // would find nobody joining and would pass without exercising the rule.
    if (c.error.empty()) {
      EXPECT_EQ(rec.code(), 200) << rec.body();
      // Back to the two members for the next case.
      this->putCluster("c1", R"({"members":["n1","n2"],"switches":[{"name":"SET1",
          "hostNICs":{"n1":["NIC1"],"n2":["NIC1"]},"managementVNICs":[{"name":"Storage1",
          "hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]})");
    } else {
      EXPECT_EQ(rec.code(), 400);
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
      // This can be checked because the refused cases stand before the accepted ones in the table.
      // Once a PUT naming n3 has been accepted, the fan-out creates its host record, so a refusal
      // case added further down would fail here.
      EXPECT_FALSE(this->desired("n3").has_value()) << "nothing is written";
    }
  }

  // A creation has no joiners; neither has a PUT whose stored read failed.
  const std::string newcomer = R"({"spec":{"members":["n1","n2","n3"],"switches":[{"name":"SET1",
      "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":["NIC1"]},
      "managementVNICs":[{"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]}})";
  // The same spec is refused for the stored c1 but accepted for c2: with no earlier members to
  // compare against, nobody is joining and all three hosts are simply the first members.
  EXPECT_EQ(this->put("c2", newcomer).code(), 200);
  this->failing_->Fail("GetCluster");
  auto rec = this->put("c1", newcomer);
  EXPECT_EQ(rec.code(), 200) << rec.body();
  this->failing_->Heal();
  EXPECT_THAT(this->audits().back(), StartsWith("c1 CreateCluster "))
      << "a failed stored read makes the PUT a creation";
}

TYPED_TEST(ClustersApi, StandaloneMemberWithConflictingISCSIRefusesTheCreate) {
  // n1 stands alone and already holds the target that the cluster is about to claim. Being named
  // as a member in the same request does not make its own claim the cluster's.
  this->putHost("n1", R"({"fqdn":"n1","storage":{"iscsi":{"portals":["10.0.0.50"],
      "targets":["iqn.2001-05.com.array:lun1"]}}})");
  // The portal is written with a port here and without one on the host. The conflict the reply
  // reports is the shared target.
  const std::string body = R"({"spec":{"members":["n1","n2"],"storage":{"kind":"iSCSI",
      "iscsi":{"portals":["10.0.0.50:3260"],"targets":["iqn.2001-05.com.array:lun1"]}}}})";
  // The claim check runs before anything is stored, so the 409 leaves no cluster, no membership on
  // n1, no new record for n2 and no audit record.
  auto rec = this->put("c1", body);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"Host n1 already claims this storage: both "
                                     "declare the target iqn.2001-05.com.array:lun1. "));
  EXPECT_FALSE(this->cluster("c1").has_value());
  EXPECT_FALSE(this->desired("n1")->spec.clusterMembership.has_value());
  EXPECT_FALSE(this->desired("n2").has_value());
  EXPECT_THAT(this->jobs(), IsEmpty());

  // A store failure while listing the claims refuses the write too.
  this->failing_->Fail("ListHosts");
  rec = this->put("c1", body);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), kInternal);
  EXPECT_THAT(this->log_.matching("msg=\"rest check iscsi claims failed\""), ::testing::SizeIs(1));
  EXPECT_FALSE(this->cluster("c1").has_value());
  EXPECT_FALSE(this->desired("n2").has_value());

  // Without a storage record no claim is checked at all.
  rec = this->put("c1", R"({"spec":{"members":["n1"]}})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
}

TYPED_TEST(ClustersApi, StaleISCSIStatusIsClearedWhenLeavingISCSI) {
  const std::string iscsi = R"({"spec":{"members":[],"storage":{"kind":"iSCSI",
      "iscsi":{"portals":["10.0.0.50"]}}}})";
  ASSERT_EQ(this->put("c1", iscsi).code(), 200);
  // Written straight to the store, standing in for what a member would report. The phase and the
  // formed members are set as well, so that the last part of the test can tell emptying one list
  // from resetting the whole status.
  types::ClusterStatus status;
  status.phase = "Ready";
  status.formedMembers = {"n1"};
  status.iscsi = {types::ISCSIStatus{.node = "n1", .initiatorIQN = "iqn.n1"}};
  ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", status));

  // Still iSCSI: the status stays.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n9"],"storage":{"kind":"iSCSI"}}})").code(),
            200);
  // The members and the portals changed but the storage kind did not, so what the nodes reported
  // about iSCSI still applies and is kept.
  EXPECT_EQ(this->cluster("c1")->status.iscsi.size(), 1u);

  // A failed write is only logged.
  this->failing_->Fail("PutClusterStatus");
  // Clearing the status is a separate store write after the cluster's own. When it fails, the new
  // spec is already stored, so the request still answers 200 and the old entry stays until a later
  // clear succeeds.
  auto rec = this->put("c1", R"({"spec":{"members":[],"storage":{"kind":"S2D"}}})");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_THAT(this->log_.matching("level=WARN msg=\"could not clear stale iscsi status\" "
                                  "cluster=c1 err="),
              ::testing::SizeIs(1));
  EXPECT_EQ(this->cluster("c1")->status.iscsi.size(), 1u);
  this->failing_->Heal();

  // iSCSI to S2D (by enableS2D this time): emptied at once, the rest kept.
  ASSERT_EQ(this->put("c1", iscsi).code(), 200);
  // The cluster was put back on iSCSI just before, so this PUT is again a move away from it, with
  // the entry that the failed clear left behind still in place. The spec names no storage kind
  // here; enableS2D alone is enough to count as having left iSCSI.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":[],"enableS2D":true}})").code(), 200);
  auto after = this->cluster("c1");
  EXPECT_THAT(after->status.iscsi, IsEmpty());
  // Only the iSCSI list is emptied. The phase and the formed members describe the cluster whatever
  // its storage, so they must survive the change.
  EXPECT_EQ(after->status.phase, "Ready");
  EXPECT_THAT(after->status.formedMembers, ElementsAre("n1"));
}

TYPED_TEST(ClustersApi, WithdrawnSwitchesLeaveCurrentMembers) {
  // Both hosts start with two switches, and SET0 carries a vNIC, so that the test can see whether
  // taking a switch away also takes the vNICs on it.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1","n2"],"switches":[
      {"name":"SET0","hostNICs":{"n1":["NIC3"],"n2":["NIC3"]},
       "managementVNICs":[{"name":"Backup"}]},
      {"name":"SET1","hostNICs":{"n1":["NIC1"],"n2":["NIC1"]}}]}})")
                .code(),
            200);
  ASSERT_EQ(this->desired("n2")->spec.networking.switches.size(), 2u);
  // n2 leaves as SET0 goes: it keeps what it had.
  auto rec = this->put("c1", R"({"spec":{"members":["n1"],"switches":[
      {"name":"SET1","hostNICs":{"n1":["NIC1"],"n2":["NIC1"]}}]}})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto n1 = this->desired("n1");
  // n1 is still a member, so SET0 is removed from its record, together with the Backup vNIC that
  // hung on it. SET1 is untouched.
  ASSERT_EQ(n1->spec.networking.switches.size(), 1u);
  EXPECT_EQ(n1->spec.networking.switches[0].name, "SET1");
  EXPECT_THAT(n1->spec.networking.managementVNICs, IsEmpty());
  // Only the members of the new spec are changed. n2 left in the same request, so its record keeps
  // both switches and the vNIC, even though the new spec still lists adapters for it on SET1.
  EXPECT_EQ(this->desired("n2")->spec.networking.switches.size(), 2u);
  EXPECT_EQ(this->desired("n2")->spec.networking.managementVNICs.size(), 1u);
}

TYPED_TEST(ClustersApi, FanOutFailureStillAnswers200) {
  // The cluster record is written before the hosts, so this failure strikes after the cluster has
  // been saved. The reply reports the saved cluster, and the trouble with the members goes to the
  // log.
  this->failing_->Fail("PutDesiredHost");
  auto rec = this->put("c1", kTwoMembers);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(replyCluster(rec).meta.generation, 1);
  EXPECT_TRUE(this->cluster("c1").has_value());
  EXPECT_FALSE(this->desired("n1").has_value());
  const auto lines = this->log_.matching("msg=\"fan out cluster config to hosts failed\"");
  // One line for the whole fan-out, not one per member: two hosts could not be written here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("cluster=c1 err="));

  // The next PUT completes the members although the cluster is unchanged.
  this->failing_->Heal();
  // Sending the same body again is the way to repair the members. The fan-out must therefore run
  // even when the cluster spec has not changed; skipping it as an optimisation would leave these
  // hosts without their configuration.
  ASSERT_EQ(this->put("c1", kTwoMembers).code(), 200);
  EXPECT_TRUE(this->desired("n1").has_value());
}

TYPED_TEST(ClustersApi, AuditRecords) {
  // Eight requests follow, counting this one, and they leave six records. The two silent ones
  // repeat the stored spec without naming an acceptable action of their own.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1"]}})").code(), 200);
  // The same desired spec again: nothing to record.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1"]}})").code(), 200);
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1","n2"],"managementIP":"10.0.0.9"}})").code(),
            200);
  // A client cannot write a delete record through a PUT.
  const http::Headers deleteAction{{"X-Wendrel-Action", "DeleteCluster"}};
  // The header asks for DeleteCluster, but the record gets the kind that fits what happened:
  // EditCluster here, with generation 3 because n2 and the management IP go away, and
  // CreateCluster for c2 below.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1"]}})", deleteAction).code(), 200);
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1"]}})", deleteAction).code(), 200);
  ASSERT_EQ(this->put("c2", R"({"spec":{}})", deleteAction).code(), 200);
  const http::Headers named{{"X-Wendrel-Action", "Configure Cluster Switch"}};
  // The spec is unchanged, yet a record is made, because the header names an action. Its spaces
  // are dropped to form the kind, and the message says "updated metadata" since there is no new
  // generation to report.
  ASSERT_EQ(this->put("c1", R"({"spec":{"members":["n1"]}})", named).code(), 200);
  ASSERT_EQ(this->call("DELETE", "/api/v1/clusters/c2").code(), 204);

  // The changed fields are listed in alphabetical order, and both edits name the same two: the
  // first adds n2 and the management IP, the second takes them away again.
  EXPECT_THAT(this->audits(),
              ElementsAre("c1 CreateCluster created (generation 1)",
                          "c1 EditCluster updated desired state (generation 2) \u00b7 changed: "
                          "managementIP, members",
                          "c1 EditCluster updated desired state (generation 3) \u00b7 changed: "
                          "managementIP, members",
                          "c2 CreateCluster created (generation 1)",
                          "c1 ConfigureClusterSwitch updated metadata",
                          "c2 DeleteCluster removed from management"));
  // The requests carry no session, so the records name "system" as their author.
  for (const auto& j : this->jobs()) {
    EXPECT_EQ(j.state, "Succeeded");
    EXPECT_EQ(j.createdBy, "system");
    EXPECT_TRUE(j.params.empty());
  }
}

TYPED_TEST(ClustersApi, DeleteLeavesMembersAsTheyAre) {
  ASSERT_EQ(this->put("c1", kTwoMembers).code(), 200);
  auto rec = this->call("DELETE", "/api/v1/clusters/c1");
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_EQ(this->get("c1").body(), ErrorBody("cluster not found"));
  EXPECT_EQ(this->get("c1").code(), 404);
  // Deleting takes away the cluster record only. The host keeps its membership, its switch and its
  // replica server, so dropping a cluster from management does not reconfigure the machines in it.
  auto n1 = this->desired("n1");
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->spec.clusterMembership->clusterName, "c1");
  EXPECT_EQ(n1->spec.networking.switches.size(), 1u);
  EXPECT_TRUE(n1->spec.replicaServer.has_value());

  // A cluster that never existed deletes as well and is still audited.
  EXPECT_EQ(this->call("DELETE", "/api/v1/clusters/nothing").code(), 204);
  // DELETE does not look for the record first, so repeating it is harmless to the caller: the
  // answer is 204 again, and each request leaves its own audit record.
  EXPECT_EQ(this->audits().back(), "nothing DeleteCluster removed from management");
}

TYPED_TEST(ClustersApi, StoreFailuresAnswer500WithTheirOperation) {
  ASSERT_EQ(this->put("c1", R"({"spec":{}})").code(), 200);
  struct Case {
    const char* op;
    const char* method;
    const char* target;
    const char* logged;
  };
  // Each row pairs a store operation with a request that needs it. The replies are all alike, so
  // the log line is what tells the operations apart.
  const Case cases[] = {
      {"ListClusters", "GET", "/api/v1/clusters", "rest list clusters failed"},
      {"GetCluster", "GET", "/api/v1/clusters/c1", "rest get cluster failed"},
      {"PutCluster", "PUT", "/api/v1/clusters/c1", "rest put cluster failed"},
      {"DeleteCluster", "DELETE", "/api/v1/clusters/c1", "rest delete cluster failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Cleared for each case, so that the single match expected below can only come from this
    // request.
    this->log_.clear();
    this->failing_->Fail(c.op);
    auto rec = this->call(c.method, c.target, "{}");
    // Healed before the checks, because the next case and the lookups after the loop need a
    // working store.
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), kInternal);
    EXPECT_THAT(this->log_.matching(std::string("msg=\"") + c.logged + "\""), ::testing::SizeIs(1));
  }
  EXPECT_TRUE(this->cluster("c1").has_value());
  // The one record belongs to the PUT at the top of the test. An audit record is made only after
  // the change itself has been stored.
  EXPECT_EQ(this->audits().size(), 1u) << "no failed change is audited";
}

// --- Reads: adoption --------------------------------------------------------------

template <class Factory>
class ClusterReads : public ClustersApi<Factory> {
 protected:
  // Gives a host a record and a status but no cluster membership. If the host later names a
  // cluster, the fan-out must have put that there, which is how the tests below tell whether it
  // ran.
  void member(const std::string& name, std::string_view statusJSON) {
    this->putHost(name, "{\"fqdn\":\"" + name + "\"}");
    this->putStatus(name, reporting(statusJSON));
  }
};
TYPED_TEST_SUITE(ClusterReads, testing::BothStores, testing::FactoryNames);

// Used as one host's report. Whether SETX or SETY is adopted depends on what the other members of
// the cluster report.
constexpr const char* kReportsSETX = R"({"phase":"Ready","resources":{"switchDetails":[
    {"name":"SETX","netAdapters":["NIC9"]},{"name":"SETY","netAdapters":["NIC8"]}]}})";

// SETX is reported by all three members and is adopted. SETY is missing on n2 and is left out.
// SET1 is in the spec already, so its stored entry stands and n1, which does not report it, does
// not matter.
TYPED_TEST(ClusterReads, AdoptsASwitchEveryMemberReports) {
  this->member("n1", kReportsSETX);
  this->member("n2", R"({"phase":"Ready","resources":{"switchDetails":[
      {"name":"SETX","netAdapters":["NIC7","NIC9"],"allowManagementOS":true},
      {"name":"SET1","netAdapters":["NIC1"]}]}})");
  this->member("n3", R"({"phase":"Ready","resources":{"switchDetails":[
      {"name":"SETX"},{"name":"SET1","netAdapters":["NIC1"]},{"name":"SETY"}]}})");
  this->putCluster("c1", R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
      "hostNICs":{"n2":["NIC1"],"n3":["NIC1"]}}]})");

  // A read-only operator's read adopts, and the history names them.
  this->srv_->SetAuth(true);
  // The reader has the readonly role, and still the read may write: adoption records what the
  // hosts already have and is not an edit of the reader's. The name is kept all the same, in the
  // spec history.
  testing::PutSessionFor(this->S(), "reader-token", "rita", "readonly", Time::Now().Add(1h));
  auto rec = this->get("c1", testing::Bearer("reader-token"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const types::Cluster reply = replyCluster(rec);
  EXPECT_EQ(reply.meta.generation, 2);
  ASSERT_EQ(reply.spec.switches.size(), 2u);
  // The adapters come from each member's own report and may differ. n3 reported the switch without
  // adapters, so it gets no entry rather than an empty one. One member reporting
  // allowManagementOS, here n2, is enough to set it.
  EXPECT_EQ(json::Encode(reply.spec.switches[1]),
            R"({"name":"SETX","allowManagementOS":true,)"
            R"("hostNICs":{"n1":["NIC9"],"n2":["NIC7","NIC9"]}})");
  // The reporting fields come after the fan-out, which made all three
  // reporting hosts members.
  EXPECT_EQ(reply.status.memberCount, 3);
  // The three hosts had no membership before this request. The count can only be 3 because the
  // host records are read after the fan-out has written them.
  EXPECT_EQ(reply.status.membersOnline, 3);

  auto history = this->S().ListSpecHistory(Context(), "cluster", "c1", 0);
  ASSERT_TRUE(history.has_value());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().generation, 2);
  EXPECT_EQ(history->front().changedBy, "rita");
  EXPECT_THAT(this->jobs(), IsEmpty()) << "adoption is not audited";
  EXPECT_THAT(this->log_.matching("msg=\"adopted observed cluster switches into spec\" cluster=c1"),
              ::testing::SizeIs(1));

  // The adopted switch was fanned out: the members carry it.
  auto n1 = this->desired("n1");
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->spec.clusterMembership->clusterName, "c1");
  // One switch, not two: the spec lists no SET1 adapters for n1, so only the adopted SETX reaches
  // it.
  ASSERT_EQ(n1->spec.networking.switches.size(), 1u);
  EXPECT_EQ(json::Encode(n1->spec.networking.switches[0]),
            R"({"name":"SETX","teamMembers":["NIC9"],"teamingMode":"SwitchIndependent",)"
            R"("loadBalancing":"Dynamic","allowManagementOS":true})");
  // The switch n3 carries is SET1, for which the spec gives it NIC1. With no entry in SETX's
  // hostNICs, it is not given that switch.
  EXPECT_EQ(this->desired("n3")->spec.networking.switches.size(), 1u)
      << "n3 reported SETX without adapters";

  // Read again: nothing more to adopt.
  this->srv_->SetAuth(false);
  // The adopted switch is now part of the spec, so this read finds nothing new and writes nothing.
  // If it did, each refresh of a page would raise the generation.
  EXPECT_EQ(replyCluster(this->get("c1")).meta.generation, 2);
  EXPECT_EQ(this->cluster("c1")->meta.generation, 2);
}

TYPED_TEST(ClusterReads, MemberNamesOfAnotherCaseFindTheirRecords) {
  this->member("host1", kReportsSETX);
  this->member("host2", kReportsSETX);
  this->putCluster("c1", R"({"members":["HOST1","Host2"]})");
  auto reply = replyCluster(this->get("c1"));
  ASSERT_EQ(reply.spec.switches.size(), 2u);
  // The keys keep the spelling of the member list, not that of the host records, so they match the
  // names the rest of the cluster spec uses.
  EXPECT_EQ(json::Encode(reply.spec.switches[0].hostNICs),
            R"({"HOST1":["NIC9"],"Host2":["NIC9"]})");
  // The fan-out found the existing records despite the different case. Had it compared exactly,
  // there would now be a second pair of hosts called HOST1 and Host2.
  EXPECT_THAT(this->hostNames(), ElementsAre("host1", "host2"));
  EXPECT_EQ(this->desired("host1")->spec.networking.switches.size(), 2u);
}

TYPED_TEST(ClusterReads, AMemberWithoutARecordBlocksSwitchesButNotTheBroker) {
  // Two of the three members agree on both switches, which would be enough if ghost were left out
  // of the vote. It is not: a member nobody can speak for means agreement is unknown.
  this->member("n1", kReportsSETX);
  this->member("n2", kReportsSETX);
  this->putCluster("c1", R"({"members":["n1","n2","ghost"]})");
  types::ClusterStatus status;
  // The broker is taken from the cluster's own status, not from the members' reports, so the host
  // without a record has no say in it.
  status.replicaBroker = types::ClusterReplicaBrokerStatus{
      .name = "rb2.lab.local", .state = "Online", .storageLocation = "D:\\R"};
  ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", status));

  auto rec = this->get("c1");
  ASSERT_EQ(rec.code(), 200);
  const types::Cluster reply = replyCluster(rec);
  // The generation rises by one for the adopted broker alone; no switch was added.
  EXPECT_EQ(reply.meta.generation, 2);
  EXPECT_THAT(reply.spec.switches, IsEmpty());
  EXPECT_EQ(json::Encode(reply.spec.replicaBroker), R"({"name":"rb2","storagePath":"D:\\R"})");
  EXPECT_EQ(reply.status.replicaBroker->name, "rb2.lab.local") << "the reply keeps the status";
  EXPECT_THAT(this->log_.matching("msg=\"adopted observed replica broker into spec\" cluster=c1 "
                                  "broker=rb2 storagePath=D:\\R"),
              ::testing::SizeIs(1))
      << this->log_.all();
  // The fan-out gave the members the broker's replica server, and created
  // the member that had no record.
  EXPECT_EQ(this->desired("n1")->spec.replicaServer->defaultStorageLocation, "D:\\R");
  EXPECT_TRUE(this->desired("ghost").has_value());

  // A member that cannot be read blocks switches the same way.
  this->failing_->Fail("GetHost");
  EXPECT_THAT(replyCluster(this->get("c1")).spec.switches, IsEmpty());
}

TYPED_TEST(ClusterReads, BrokerAdoption) {
  struct Case {
    const char* label;
    std::optional<types::ReplicaBrokerSpec> spec;
    std::optional<types::ClusterReplicaBrokerStatus> reported;
    bool adopted;
    std::string want;  // the desired broker afterwards
  };
  // The name is cut at its first dot, so "rb2.lab.local" gives "rb2". For ".rb" the cut would
  // leave nothing, so the name is kept whole. An empty reported name counts as no report even with
  // a storage location beside it, and a broker already in the spec wins over a different one
  // reported.
  const Case cases[] = {
      {"a domain suffix is cut", std::nullopt,
       types::ClusterReplicaBrokerStatus{.name = "rb2.lab.local", .storageLocation = "D:\\R"}, true,
       R"({"name":"rb2","storagePath":"D:\\R"})"},
      {"a leading dot is kept", std::nullopt, types::ClusterReplicaBrokerStatus{.name = ".rb"},
       true, R"({"name":".rb"})"},
      {"a plain name", std::nullopt, types::ClusterReplicaBrokerStatus{.name = "rb3"}, true,
       R"({"name":"rb3"})"},
      {"nothing reported", std::nullopt, std::nullopt, false, "null"},
      {"an empty name", std::nullopt,
       types::ClusterReplicaBrokerStatus{.name = "", .storageLocation = "D:\\R"}, false, "null"},
      {"the spec has one already", types::ReplicaBrokerSpec{.name = "rb1"},
       types::ClusterReplicaBrokerStatus{.name = "rb9"}, false, R"({"name":"rb1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    types::Cluster cluster;
    cluster.spec.replicaBroker = c.spec;
    cluster.status.replicaBroker = c.reported;
    // The return value says whether the spec was changed, which is what decides if there is
    // anything to store. The function is called here on a local cluster, so the rule is tested
    // apart from the write and the fan-out.
    EXPECT_EQ(this->srv_->adoptObservedReplicaBroker(cluster), c.adopted);
    EXPECT_EQ(json::Encode(cluster.spec.replicaBroker), c.want);
  }
}

TYPED_TEST(ClusterReads, AFailedAdoptionWriteStillShowsTheAdoptedSpec) {
  this->member("n1", kReportsSETX);
  this->putCluster("c1", R"({"members":["n1"]})");
  // Only the cluster write is made to fail; reading the cluster and the host reports still works,
  // so the adoption itself goes through in memory.
  this->failing_->Fail("PutCluster");
  auto reply = replyCluster(this->get("c1"));
  // The reply shows the switches as they were worked out, with the generation still at 1 because
  // nothing was saved. A read is not turned into an error by a failed adoption.
  ASSERT_EQ(reply.spec.switches.size(), 2u);
  EXPECT_EQ(reply.meta.generation, 1);
  EXPECT_EQ(this->cluster("c1")->spec.switches.size(), 0u);
  // The members are written only after the cluster has been stored. Otherwise the hosts would
  // carry a configuration that no cluster record backs.
  EXPECT_FALSE(this->desired("n1")->spec.clusterMembership.has_value()) << "no fan-out";
  EXPECT_THAT(this->log_.matching("level=ERROR msg=\"adopt observed switches: put cluster failed\" "
                                  "cluster=c1 err="),
              ::testing::SizeIs(1));
}

// --- Reads: reporting -------------------------------------------------------------

constexpr const char* kZero = "0001-01-01T00:00:00Z";

TYPED_TEST(ClusterReads, MemberCountsComeFromMembership) {
  // n1 reports now; n2 reported an hour ago; n3 has a desired spec only.
  const Time now = this->clock_.Now();
  // The contact time is taken from the clock when a status is stored, so the clock is turned back
  // for n2 and then returned to the present for n1.
  this->clock_.Set(now.Add(-1h));
  this->putStatus("n2", reporting(R"({"phase":"Ready"})"));
  this->clock_.Set(now);
  this->putStatus("n1", reporting(R"({"phase":"Ready"})"));
  this->putHost("n1", R"({"fqdn":"n1","clusterMembership":{"clusterName":"c1"}})");
  this->putHost("n2", R"({"fqdn":"n2","clusterMembership":{"clusterName":"C1"}})");
  this->putHost("n3", R"({"fqdn":"n3","clusterMembership":{"clusterName":"c1"}})");
  this->putHost("n4", R"({"fqdn":"n4","clusterMembership":{"clusterName":"c2"}})");
  this->putHost("n5", R"({"fqdn":"n5"})");
  // c1 lists only n1 and someone else: its members are who names it.
  this->putCluster("c1", R"({"members":["n1","zz"],"switches":[]})");
  this->putCluster("c3", R"({"members":["n5"]})");

  auto rec = this->call("GET", "/api/v1/clusters");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  std::vector<types::Cluster> list;
  ASSERT_TRUE(json::Decode(rec.body(), list)) << rec.body();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].meta.name, "c1");
  // Counted are n1, n2, whose "C1" matches ignoring case, and n3, which has never reported. The
  // listed zz has no record naming the cluster, and n4 names another one.
  EXPECT_EQ(list[0].status.memberCount, 3);
  EXPECT_EQ(list[0].status.membersOnline, 1);
  EXPECT_FALSE(list[0].status.noMemberReporting);
  auto n1 = this->S().GetHost(Context(), "n1");
  // The latest contact among the members is n1's, not n2's of an hour earlier. It is read back
  // from the store so that the comparison uses the time exactly as stored.
  EXPECT_EQ(list[0].status.lastMemberContact, (*n1)->lastContact);

  // A listed member without membership does not count; the fields that are
  // left out when empty are left out.
  EXPECT_EQ(list[1].meta.name, "c3");
  // The encoded text is checked because the rule is about which keys appear: zero counts, false
  // flags and empty strings are left out, but the two times are written even when zero.
  const std::string c3 = json::Encode(list[1].status);
  EXPECT_THAT(c3, Not(HasSubstr("memberCount")));
  EXPECT_THAT(c3, Not(HasSubstr("noMemberReporting")));
  EXPECT_THAT(c3, Not(HasSubstr("shutDownBy")));
  EXPECT_THAT(c3, HasSubstr(std::string("\"lastMemberContact\":\"") + kZero + "\""));
  EXPECT_THAT(c3, HasSubstr(std::string("\"shutDownAt\":\"") + kZero + "\""));

  // No clusters at all read as an empty list.
  ASSERT_EQ(this->call("DELETE", "/api/v1/clusters/c1").code(), 204);
  ASSERT_EQ(this->call("DELETE", "/api/v1/clusters/c3").code(), 204);
  // An empty array and not null, so a client can loop over the answer without a special case.
  EXPECT_EQ(this->call("GET", "/api/v1/clusters").body(), "[]\n");
}

TYPED_TEST(ClusterReads, ShutDownFromWendrel) {
  // Every member last reported an hour ago; the jobs came just after.
  const Time now = this->clock_.Now();
  // An hour of silence puts all four hosts offline at the real "now", while the jobs below fall
  // within minutes of their last contact and can explain it.
  const Time quiet = now.Add(-1h);
  this->clock_.Set(quiet);
  for (const char* n : {"n1", "n2", "n3", "n4"})
    this->putStatus(n, reporting(R"({"phase":"Ready"})"));
  for (const char* n : {"n1", "n2"}) {
    this->putHost(n, std::string(R"({"fqdn":"x","clusterMembership":{"clusterName":"down"}})"));
  }
  for (const char* n : {"n3", "n4"}) {
    this->putHost(n, std::string(R"({"fqdn":"x","clusterMembership":{"clusterName":"mixed"}})"));
  }
  // Sets the clock before recording, so that the job gets its time from it. It leaves the clock
  // changed, and the test must set it back to now before reading the clusters.
  auto job = [&](const char* host, const char* kind, const char* by, Duration after) {
    this->clock_.Set(quiet.Add(after));
    auto rec = this->S().RecordJob(
        Context(),
        types::Job{.hostName = host, .kind = kind, .state = "Succeeded", .createdBy = by});
    EXPECT_TRUE(rec.has_value());
  };
  job("n1", "ShutdownHost", "alice", 1min);
  // The host is written in upper case to show that jobs are matched to members ignoring case. At
  // two minutes it is also the later of the two shutdowns, so it supplies the time and the name
  // expected below.
  job("N2", "ShutdownHost", "bob", 2min);
  job("n3", "ShutdownHost", "alice", 1min);
  // n4's latest power job is a reboot, after which a host is expected back. That alone keeps
  // "mixed" from counting as shut down, although n3 was.
  job("n4", "RebootHost", "carol", 3min);
  // Work that is no power job does not hide one.
  job("n1", "RunScript", "dave", 4min);
  this->clock_.Set(now);
  this->putCluster("down", R"({"members":[]})");
  this->putCluster("mixed", R"({"members":[]})");

  Time newer;  // as the store keeps it
  // The expected time is read back from the store rather than computed, so the check does not
  // depend on how precisely a store keeps its times.
  for (const auto& j : this->jobs()) {
    if (j.createdBy == "bob") newer = j.updatedAt;
  }
  ASSERT_FALSE(newer.IsZero());

  auto down = replyCluster(this->get("down"));
  EXPECT_TRUE(down.status.noMemberReporting);
  EXPECT_TRUE(down.status.shutDownFromWendrel);
  EXPECT_EQ(down.status.shutDownAt, newer);
  EXPECT_EQ(down.status.shutDownBy, "bob");
  EXPECT_EQ(down.status.memberCount, 2);
  EXPECT_EQ(down.status.membersOnline, 0);

  auto mixed = replyCluster(this->get("mixed"));
  // Silence and shutdown are separate answers: no member reports, but the cause is not known to be
  // a shutdown, so the time and the name stay empty as well.
  EXPECT_TRUE(mixed.status.noMemberReporting);
  EXPECT_FALSE(mixed.status.shutDownFromWendrel);
  EXPECT_TRUE(mixed.status.shutDownAt.IsZero());
  EXPECT_EQ(mixed.status.shutDownBy, "");

  // Jobs that cannot be read count as none; hosts that cannot be listed
  // leave the fields out.
  this->failing_->Fail("ListPowerJobsSince");
  // That nobody reports follows from the host records alone and still holds. Only the explanation,
  // which needs the jobs, is lost.
  down = replyCluster(this->get("down"));
  EXPECT_TRUE(down.status.noMemberReporting);
  EXPECT_FALSE(down.status.shutDownFromWendrel);
  this->failing_->Fail("ListHosts");
  down = replyCluster(this->get("down"));
  // Without the host list nothing can be said about the members, so the flag stays false instead
  // of claiming that none of them reports. The read itself still returns the cluster.
  EXPECT_EQ(down.status.memberCount, 0);
  EXPECT_FALSE(down.status.noMemberReporting);
  EXPECT_TRUE(down.status.lastMemberContact.IsZero());
}

// --- The pure reporting decision ----------------------------------------------------

TEST(ClusterReadsReporting, MarkClusterReporting) {
  const Time t0 = Time::FromUnix(1'760'000'000);
  // Builds a host record as the store would return it. An empty cluster name gives a host that has
  // reported but has no desired spec, which is a different case from one whose spec names another
  // cluster.
  auto view = [&](std::string name, std::string cluster, bool online, Time contact) {
    store::HostView v;
    v.name = std::move(name);
    v.online = online;
    v.hasStatus = true;
    v.lastContact = contact;
    if (!cluster.empty()) {
      v.hasDesired = true;
      v.desired.spec.clusterMembership = types::ClusterMembershipSpec{std::move(cluster)};
    }
    return v;
  };
  auto job = [&](std::string host, std::string kind, std::string by, Time at) {
    return types::Job{.hostName = std::move(host),
                      .kind = std::move(kind),
                      .state = "Succeeded",
                      .createdBy = std::move(by),
                      .updatedAt = at};
  };
  struct Case {
    const char* label;
    std::vector<store::HostView> views;
    std::vector<types::Job> jobs;  // newest first
    std::string want;              // the reporting members of the status
  };
  // Puts the reporting fields into one line, so that a failing case prints all of them together.
  // The shutdown time and name are added only when set, so a case expecting none also fails if
  // either turns up.
  auto fields = [&](const types::ClusterStatus& s) {
    std::string out =
        "count=" + std::to_string(s.memberCount) + " online=" + std::to_string(s.membersOnline) +
        " last=" + s.lastMemberContact.Format() + " none=" + (s.noMemberReporting ? "yes" : "no") +
        " down=" + (s.shutDownFromWendrel ? "yes" : "no");
    if (!s.shutDownAt.IsZero()) out += " at=" + s.shutDownAt.Format();
    if (!s.shutDownBy.empty()) out += " by=" + s.shutDownBy;
    return out;
  };
  const std::string t0s = t0.Format();
  const std::string t5s = t0.Add(5min).Format();
  // A shutdown explains the silence only if each member's latest power job is a shutdown and none
  // is long past by the member's last contact. With contact at t0 plus one hour and the job at t0,
  // the host came back in between, so the job says nothing about why it is quiet now. The name c10
  // guards against matching by prefix.
  const Case cases[] = {
      {"no members",
       {view("n1", "", false, t0)},
       {},
       "count=0 online=0 last=0001-01-01T00:00:00Z none=no down=no"},
      {"one online is enough to report",
       {view("n1", "c1", true, t0.Add(1min)), view("n2", "C1", false, t0)},
       {job("n2", "ShutdownHost", "alice", t0)},
       "count=2 online=1 last=" + t0.Add(1min).Format() + " none=no down=no"},
      {"all shut down: the latest job gives at and by",
       {view("n1", "c1", false, t0), view("n2", "c1", false, t0)},
       {job("n2", "ShutdownHost", "bob", t0.Add(5min)), job("N1", "ShutdownHost", "alice", t0)},
       "count=2 online=0 last=" + t0s + " none=yes down=yes at=" + t5s + " by=bob"},
      {"a reboot among them",
       {view("n1", "c1", false, t0), view("n2", "c1", false, t0)},
       {job("n1", "ShutdownHost", "bob", t0.Add(5min)), job("n2", "RebootHost", "alice", t0)},
       "count=2 online=0 last=" + t0s + " none=yes down=no"},
      {"a member without a power job",
       {view("n1", "c1", false, t0), view("n2", "c1", false, t0)},
       {job("n1", "ShutdownHost", "bob", t0.Add(5min))},
       "count=2 online=0 last=" + t0s + " none=yes down=no"},
      {"a shutdown long before the last contact does not count",
       {view("n1", "c1", false, t0.Add(1h))},
       {job("n1", "ShutdownHost", "bob", t0)},
       "count=1 online=0 last=" + t0.Add(1h).Format() + " none=yes down=no"},
      {"other clusters' members and hosts without a spec are not members",
       {view("n1", "c10", false, t0), view("n2", "", false, t0)},
       {job("n1", "ShutdownHost", "bob", t0)},
       "count=0 online=0 last=0001-01-01T00:00:00Z none=no down=no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    types::Cluster cluster;
    cluster.meta.name = "c1";
    // Fields a stored status could carry are recomputed, never kept.
    cluster.status.shutDownBy = "stale";
    // A host list without members must bring this down to 0, and the stale name must vanish from
    // each case that is not a shutdown, so all fields are reset before they are filled.
    cluster.status.memberCount = 9;
    EXPECT_EQ(fields(markClusterReporting(c.views, c.jobs, cluster).status), c.want);
  }
}

}  // namespace
}  // namespace wendrel::rest
