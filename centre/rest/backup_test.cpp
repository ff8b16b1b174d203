// The configuration backup and the scoped exports over REST, on both stores.
#include "centre/rest/backup.h"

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
using testing::FromJSON;

// 00:30 at +02:00 is 22:30 UTC of the day before.
Time At0030East() { return Time::Parse("2024-03-02T00:30:59+02:00").value(); }
// The stamp cuts the UTC time to the minute without rounding: 22:30:59 gives 2230, not 2231.
constexpr std::string_view kStamp = "20240301-2230";

// Every member name of the top object, in the order written.
std::vector<std::string> topMembers(const std::string& text) {
  // The names come from the raw text because a decoded configBackup no longer shows member order.
  // Text that does not open an object gives an empty list, which then fails the comparison with
  // kMembers.
  std::vector<std::string> out;
  json::Reader r(text, {});
  if (!r.BeginObject()) return out;
  std::string key;
  while (r.NextKey(key)) {
    out.push_back(key);
    // The value must be consumed before the next key can be read. Skipping it whole also keeps the
    // names inside hosts or objectCounts out of the list.
    r.Skip();
  }
  return out;
}

// The order here is part of the check, since vectors compare element by element. A backup has no
// scope member because an empty one is omitted; the cluster export test appends it to a copy.
const std::vector<std::string> kMembers = {
    "format",  "wendrelVersion", "takenAt",     "store",    "objectCounts", "READ_THIS_FIRST",
    "hosts",   "clusters",       "vms",         "sites",    "dvports",      "vmFolders",
    "vmTemplates", "settings",   "users",       "secretNames"};

// Seeds a store directly through S() and reads documents back through REST. The seeding helpers
// are void because the ASSERT macros return from the function they stand in: a failed write ends
// the helper, not the test, and the test goes on with that object absent.
template <class Factory>
class BackupFixture : public testing::StoreServerTest<Factory> {
 protected:
  // The start lies on different days in local time and in UTC. A file name built from local time
  // would carry 20240302-0030 and miss kStamp.
  BackupFixture() : testing::StoreServerTest<Factory>({.failing = true, .start = At0030East()}) {}

  void host(const std::string& name, std::string_view specJSON) {
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), testing::HostOf(name, specJSON)).has_value());
  }
  void cluster(const std::string& name, std::string_view specJSON) {
    ASSERT_TRUE(this->S().PutCluster(Context(), testing::ClusterOf(name, specJSON)).has_value());
  }
  void vm(const std::string& name, std::string_view specJSON) {
    types::VM v;
    v.meta.name = name;
    v.spec = FromJSON<types::VMSpec>(specJSON);
    ASSERT_TRUE(this->S().PutVM(Context(), v).has_value());
  }
  // Callers name either a cluster or a host and pass "" for the other, so a port has one owner for
  // the scoped exports to select by.
  void port(const std::string& name, const std::string& cluster, const std::string& host) {
    ASSERT_TRUE(this->S()
                    .PutDvport(Context(), types::Dvport{.name = name,
                                                        .clusterName = cluster,
                                                        .hostName = host,
                                                        .switchName = "sw",
                                                        .vlanId = 3})
                    .has_value());
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a status
  // other than 200 the body is still decoded, so the first failure printed is the one to read.
  configBackup doc(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
    return FromJSON<configBackup>(rec.body());
  }
  // Keeps the order of the records, so ElementsAre on the result also checks how the document is
  // sorted.
  static std::vector<std::string> names(const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      // Hosts, clusters and VMs keep their name under meta, sites and ports directly. The test is
      // made at compile time for each record type, so the branch that does not fit is never
      // instantiated.
      if constexpr (requires { r.meta.name; }) {
        out.push_back(r.meta.name);
      } else {
        out.push_back(r.name);
      }
    }
    return out;
  }
};

// Adds nothing to the fixture; it gives the backup tests a suite name of their own, apart from
// ScopedExport.
template <class Factory>
class ConfigBackup : public BackupFixture<Factory> {};
TYPED_TEST_SUITE(ConfigBackup, testing::BothStores, testing::FactoryNames);

// With nothing declared the document must still be complete: each member present, each count zero,
// and the export audited like any other.
TYPED_TEST(ConfigBackup, AnEmptyCentre) {
  auto rec = this->call("GET", "/api/v1/backup/config.json");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  // One string serves both the download header and the audit's file parameter, so the two must
  // agree.
  const std::string file = "wendrel-config-" + std::string(kStamp) + ".json";
  EXPECT_EQ(rec.headers().get("Content-Disposition"), "attachment; filename=\"" + file + "\"");
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store");
  // Checked on the raw text, because decoding would hide the two-space indent and the member
  // order.
  EXPECT_THAT(rec.body(), StartsWith("{\n  \"format\": 1,\n  \"wendrelVersion\": \"1.0.1\",\n"));
  EXPECT_EQ(rec.body().back(), '\n');
  EXPECT_EQ(topMembers(rec.body()), kMembers);
  auto b = this->doc(rec);
  EXPECT_EQ(b.takenAt.Format(), "2024-03-01T22:30:59Z");
  EXPECT_EQ(b.store, this->S().Kind());
  // A whole-map comparison: the nine kinds must be there with an explicit 0, and no other key may
  // appear. Secret names are counted under "secrets", not under the member's own name.
  EXPECT_EQ(b.objectCounts, (std::map<std::string, int64_t>{
                                {"clusters", 0}, {"dvports", 0}, {"hosts", 0}, {"secrets", 0},
                                {"sites", 0}, {"users", 0}, {"vmFolders", 0}, {"vmTemplates", 0},
                                {"vms", 0}}));
  EXPECT_NE(rec.body().find("\"objectCounts\": {\n    \"clusters\": 0,\n    \"dvports\": 0,"),
            std::string::npos);
  ASSERT_THAT(b.READ_THIS_FIRST, SizeIs(8));
  EXPECT_THAT(b.READ_THIS_FIRST[4], HasSubstr("but the 0 stored credential(s) it references"));
  EXPECT_THAT(b.READ_THIS_FIRST[4], HasSubstr("and the 0 local user account(s) need passwords"));
  EXPECT_THAT(b.hosts, IsEmpty());
  // The optional must hold an empty map to compare equal. A null in the document would leave it
  // unset and fail here.
  EXPECT_EQ(b.settings, (std::map<std::string, std::string>{}));

  auto audits = this->jobsOfKind("BackupConfig");
  ASSERT_THAT(audits, SizeIs(1));
  EXPECT_EQ(audits[0].hostName, "centre");
  // The message and the parameters are compared whole, so a change of wording or of the recorded
  // file name shows up here. The format is recorded as text, "1".
  EXPECT_EQ(audits[0].message,
            "exported a configuration backup (0 hosts, 0 clusters, 0 VMs); secret VALUES are not "
            "included and cannot be, so 0 stored credential(s) must be recreated on restore");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"file", file}, {"format", "1"}}));
}

// Fills the store with objects that belong in a backup and with others that must stay out, then
// checks what is left.
TYPED_TEST(ConfigBackup, DeclaredObjectsWithoutStatusAndTheNineSettings) {
  this->host("h1", R"({"fqdn":"h1.lab"})");
  ASSERT_TRUE(this->S().PutStatus(Context(), "h1", types::HostStatus{.phase = "Ready"}).has_value());
  // This host is registered but never declared with PutDesiredHost, so the backup must list h1
  // alone.
  ASSERT_TRUE(this->S().RegisterHost(Context(), "agentonly", "agentonly.lab", {}).has_value());
  this->cluster("c1", R"({"members":["h1"]})");
  ASSERT_TRUE(
      this->S().PutClusterStatus(Context(), "c1", types::ClusterStatus{.phase = "Healthy"}).has_value());
  this->vm("vm1", R"({"placement":{"clusterName":"c1"}})");
  ASSERT_TRUE(this->S().PutVMStatus(Context(), "vm1", types::VMStatus{.powerState = "Running"}).has_value());
  ASSERT_TRUE(this->S().PutSite(Context(), types::Site{.name = "s1"}).has_value());
  this->port("p1", "c1", "");
  ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{"__tzdncka_xh", "Opaque", {{"k", "v"}}}).has_value());
  const std::string hook = "https://hooks.example.test/x?token=abc";
  // Two of these four must drop out: dns.servers is a backup key but its value is empty, and
  // auth.directory is not among backupSettingKeys. The webhook address and the mail recipient
  // remain, the address with its query string intact.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"alarm.webhookURL", hook}, {"dns.servers", ""}, {"auth.directory", "{}"},
           {"alarm.smtp.to", "ops@example.test"}}) {
    ASSERT_TRUE(this->S().PutSetting(Context(), k, v).has_value());
  }
  auto b = this->doc(this->call("GET", "/api/v1/backup/config.json"));
  EXPECT_THAT(this->names(b.hosts), ElementsAre("h1"));
  // The stored phase was "Ready"; equality with the encoding of a default status shows that no
  // reported field came through, not just that the phase is blank.
  EXPECT_EQ(json::Encode(b.hosts[0].status), json::Encode(types::HostStatus{}));
  EXPECT_THAT(this->names(b.clusters), ElementsAre("c1"));
  EXPECT_EQ(b.clusters[0].status.phase, "");
  EXPECT_THAT(this->names(b.vms), ElementsAre("vm1"));
  EXPECT_EQ(b.vms[0].status.powerState, "");
  EXPECT_THAT(this->names(b.sites), ElementsAre("s1"));
  EXPECT_THAT(this->names(b.dvports), ElementsAre("p1"));
  EXPECT_EQ(b.settings, (std::map<std::string, std::string>{
                            {"alarm.smtp.to", "ops@example.test"}, {"alarm.webhookURL", hook}}));
  // The centre's own reserved names are listed too.
  ASSERT_THAT(b.secretNames, SizeIs(1));
  EXPECT_EQ(b.secretNames[0].name, "__tzdncka_xh");
  // The secret was stored as k with value v. The document gives the key names only.
  EXPECT_EQ(b.secretNames[0].keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(b.objectCounts["hosts"], 1);
  // The count and the note must follow the list actually written, so both are compared with its
  // size and not with a fixed number.
  EXPECT_EQ(b.objectCounts["secrets"], std::ssize(b.secretNames));
  EXPECT_THAT(b.READ_THIS_FIRST[4],
              HasSubstr("but the " + std::to_string(b.secretNames.size()) + " stored credential(s)"));
}

// One failed list fails the whole backup: the client gets a general message, the log gets the step
// that failed, and no job claims an export that did not happen.
TYPED_TEST(ConfigBackup, AFailingListAnswers500WithoutAudit) {
  this->failing_->Fail("ListSites");
  auto rec = this->call("GET", "/api/v1/backup/config.json");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
  // An empty value means the error reply carries no attachment header, so a client does not save
  // it as a backup file.
  EXPECT_EQ(rec.headers().get("Content-Disposition"), "");
  auto lines = this->log_.matching({"level=ERROR", "msg=\"rest build config backup failed\""});
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("backup: list sites: "));
  EXPECT_THAT(this->jobs(), IsEmpty());
}

// --- Scoped exports --------------------------------------------------------------------

template <class Factory>
class ScopedExport : public BackupFixture<Factory> {
 protected:
  // c1 of h1, H2 and a member never declared; h3 and h4 standalone.
  void SetUp() override {
    // The base comes first because the helpers below need the store it sets up.
    BackupFixture<Factory>::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp. Without this check
    // the seeding would go on regardless.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // h1 and h2 refer to the same credential, so the cluster export has a duplicate to fold into
    // one entry.
    this->host("h1", R"({"clusterMembership":{"clusterName":"c1"},"domainJoin":{"domainName":"lab","credentialSecret":"JoinCred"}})");
    this->host("h2", R"({"clusterMembership":{"clusterName":"c1"},"domainJoin":{"domainName":"lab","credentialSecret":"JoinCred"}})");
    this->host("h3", R"({"fqdn":"h3.lab"})");
    this->host("h4", R"({"fqdn":"h4.lab"})");
    // H2 differs in case from the declared h2, and ghost has no host behind it. The export must
    // match the first and pass over the second.
    this->cluster("c1", R"({"members":["h1","H2","ghost"]})");
    // The placements cover both routes into a cluster export: by cluster name (C1) and by the name
    // of a member host (H1), each in a different case from the declared name. vm3 and vm4 sit on
    // standalone hosts and must stay out.
    this->vm("vm1", R"({"placement":{"clusterName":"C1"}})");
    this->vm("vm2", R"({"placement":{"hostName":"H1"}})");
    this->vm("vm3", R"({"placement":{"hostName":"h3"}})");
    this->vm("vm4", R"({"placement":{"hostName":"h4"}})");
    types::VM labelled;
    labelled.meta.name = "vm5";
    // The label dbSecret ends in "secret", so Zeta counts as a credential name although it stands
    // outside the spec. The label x does not count.
    labelled.meta.labels = std::map<std::string, std::string>{{"dbSecret", "Zeta"}, {"x", "y"}};
    labelled.spec.placement.clusterName = "c1";
    ASSERT_TRUE(this->S().PutVM(Context(), labelled).has_value());
    this->port("pc", "c1", "");
    this->port("ph1", "", "h1");
    this->port("ph3", "", "h3");
    this->port("ph4", "", "h4");
  }
};
TYPED_TEST_SUITE(ScopedExport, testing::BothStores, testing::FactoryNames);

TYPED_TEST(ScopedExport, AClusterCarriesItsMembersVMsPortsAndCredentialNames) {
  auto rec = this->call("GET", "/api/v1/clusters/c1/export");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Disposition"),
            "attachment; filename=\"wendrel-cluster-c1-" + std::string(kStamp) + ".json\"");
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store");
  // The first newline is also the last byte, unlike the indented backup.
  EXPECT_EQ(rec.body().find('\n'), rec.body().size() - 1) << "compact, one line";
  auto members = kMembers;
  members.push_back("scope");
  EXPECT_EQ(topMembers(rec.body()), members);
  auto e = this->doc(rec);
  EXPECT_EQ(e.scope, "cluster c1");
  EXPECT_THAT(this->names(e.hosts), ElementsAre("h1", "h2"));
  EXPECT_THAT(this->names(e.clusters), ElementsAre("c1"));
  // vm1 and vm5 come in through the cluster, vm2 through its host h1.
  EXPECT_THAT(this->names(e.vms), ElementsAre("vm1", "vm2", "vm5"));
  EXPECT_THAT(this->names(e.dvports), ::testing::UnorderedElementsAre("pc", "ph1"));  // as the store lists them
  // JoinCred appears once although two hosts name it; Zeta comes from the label of vm5.
  ASSERT_THAT(e.secretNames, SizeIs(2));
  EXPECT_EQ(e.secretNames[0].name, "JoinCred");
  EXPECT_EQ(e.secretNames[1].name, "Zeta");
  // No secret was stored in this test. The entry is made from the reference alone, so type, keys
  // and time keep their blank forms.
  EXPECT_NE(rec.body().find(R"({"name":"JoinCred","type":"","keys":null,"updatedAt":"0001-01-01T00:00:00Z"})"),
            std::string::npos);
  EXPECT_NE(rec.body().find(R"("sites":null,)"), std::string::npos);
  EXPECT_NE(rec.body().find(R"("settings":{},"users":null,)"), std::string::npos);
  // Four kinds only: unlike a backup, a scoped export does not list the kinds it leaves out with a
  // zero.
  EXPECT_EQ(e.objectCounts, (std::map<std::string, int64_t>{
                                {"clusters", 1}, {"dvports", 2}, {"hosts", 2}, {"vms", 3}}));
  // The note on credentials leads only when there are names to recreate. The h3 export below has
  // none and starts with the declared-state note, with four notes in all.
  ASSERT_THAT(e.READ_THIS_FIRST, SizeIs(5));
  EXPECT_THAT(e.READ_THIS_FIRST[0], StartsWith("This state REFERS to stored credentials"));
  EXPECT_EQ(e.READ_THIS_FIRST[1],
            "This is the DECLARED state of cluster c1 \u2014 what somebody asked Wendrel for, not "
            "what any host is doing.");
  auto audits = this->jobsOfKind("ExportCluster");
  ASSERT_THAT(audits, SizeIs(1));
  EXPECT_EQ(audits[0].hostName, "c1");
  EXPECT_EQ(audits[0].message, "exported the desired state of cluster c1 (2 hosts, 3 VMs)");
  EXPECT_THAT(audits[0].params, IsEmpty());
}

TYPED_TEST(ScopedExport, AHostCarriesOnlyWhatRunsOnIt) {
  auto e = this->doc(this->call("GET", "/api/v1/hosts/h3/export"));
  EXPECT_EQ(e.scope, "host h3");
  EXPECT_THAT(this->names(e.hosts), ElementsAre("h3"));
  EXPECT_THAT(e.clusters, IsEmpty());
  EXPECT_THAT(this->names(e.vms), ElementsAre("vm3"));
  EXPECT_THAT(this->names(e.dvports), ElementsAre("ph3"));
  EXPECT_THAT(e.secretNames, IsEmpty());
  ASSERT_THAT(e.READ_THIS_FIRST, SizeIs(4));
  EXPECT_THAT(e.READ_THIS_FIRST[0], StartsWith("This is the DECLARED state of host h3 "));
  auto audits = this->jobsOfKind("ExportHost");
  ASSERT_THAT(audits, SizeIs(1));
  EXPECT_EQ(audits[0].message, "exported the desired state of host h3 (1 VMs)");

  // A member exported alone: its own VMs and ports, not the cluster's, and
  // a line saying so.
  auto rec = this->call("GET", "/api/v1/hosts/h1/export");
  EXPECT_NE(rec.body().find(R"("clusters":null,)"), std::string::npos);
  auto m = this->doc(rec);
  // vm1 and vm5 are placed on the cluster, not on h1, so only vm2 is left.
  EXPECT_THAT(this->names(m.vms), ElementsAre("vm2"));
  EXPECT_THAT(this->names(m.dvports), ElementsAre("ph1"));
  // The four common notes, the one on credentials for JoinCred, and the one on membership as the
  // last make six.
  ASSERT_THAT(m.READ_THIS_FIRST, SizeIs(6));
  EXPECT_EQ(m.READ_THIS_FIRST[5],
            "This host is a member of cluster c1. Exported on its own it carries its own desired "
            "state and not the cluster's \u2014 no membership, no shared storage, no cluster "
            "networking. To move the cluster, export the CLUSTER.");
}

// The name in the path must match exactly: H3 and C1 answer 404 although placements and member
// lists match without regard to case.
TYPED_TEST(ScopedExport, MissingObjectsStoreFailuresAndFileNames) {
  // Neither this registered host nor the cluster below, known only by its status, has a declared
  // state to export, so both answer as if absent.
  ASSERT_TRUE(this->S().RegisterHost(Context(), "agentonly", "agentonly.lab", {}).has_value());
  ASSERT_TRUE(this->S().PutClusterStatus(Context(), "reported", types::ClusterStatus{.phase = "Healthy"}).has_value());
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/api/v1/hosts/agentonly/export", "no declared host named agentonly"},
      {"/api/v1/hosts/nosuch/export", "no declared host named nosuch"},
      {"/api/v1/hosts/H3/export", "no declared host named H3"},
      {"/api/v1/clusters/nosuch/export", "no cluster named nosuch"},
      {"/api/v1/clusters/reported/export", "no cluster named reported"},
      {"/api/v1/clusters/C1/export", "no cluster named C1"},
  };
  for (const auto& c : cases) {
    auto rec = this->call("GET", c.path);
    EXPECT_EQ(rec.code(), 404) << c.path;
    EXPECT_EQ(rec.body(), ErrorBody(c.error)) << c.path;
  }

  // The space and the accented letter each become one dash in the file name, though the letter
  // takes two bytes, %C3%A9, in the path. With the separator before the stamp that gives "c-1--".
  // The scope and the audit keep the name unchanged.
  this->cluster("c 1\u00e9", R"({"members":["h3"]})");
  auto rec = this->call("GET", "/api/v1/clusters/c%201%C3%A9/export");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Disposition"),
            "attachment; filename=\"wendrel-cluster-c-1--" + std::string(kStamp) + ".json\"");
  EXPECT_EQ(this->doc(rec).scope, "cluster c 1\u00e9");
  EXPECT_EQ(this->jobsOfKind("ExportCluster").at(0).hostName, "c 1\u00e9");

  // The failure stays in force for both calls below, until Heal.
  this->failing_->Fail("ListVMs");
  EXPECT_EQ(this->call("GET", "/api/v1/clusters/c1/export").code(), 500);
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/h3/export").code(), 500);
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest export cluster failed\"", "export: list vms"}), SizeIs(1));
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest export host failed\""}), SizeIs(1));
  // A failed port list only leaves the ports out.
  this->failing_->Heal();
  // Ports are the exception to the rule that a failed list fails the export: the answer is still
  // 200, with the hosts in place.
  this->failing_->Fail("ListDvports");
  auto noPorts = this->doc(this->call("GET", "/api/v1/clusters/c1/export"));
  EXPECT_THAT(noPorts.dvports, IsEmpty());
  EXPECT_THAT(this->names(noPorts.hosts), ElementsAre("h1", "h2"));
}

// --- Pure pieces ----------------------------------------------------------------------------

TEST(SecretRefs, NamesUnderSecretMembersAtAnyDepth) {
  types::Host h;
  h.meta.name = "h1";
  // The test is on the end of the name: dbSecret matches, mySecrets ends in "secrets" and does
  // not.
  h.meta.labels = std::map<std::string, std::string>{{"dbSecret", "zeta"}, {"mySecrets", "no"}};
  // The member name is compared in lower case, so OTHERSECRET matches. The empty text under
  // emptySecret names no credential and is dropped.
  h.meta.annotations = std::map<std::string, std::string>{{"OTHERSECRET", "Beta"}, {"emptySecret", ""}};
  h.spec.domainJoin = types::DomainJoinSpec{.domainName = "lab", .credentialSecret = "Alpha"};
  // The names come from the spec, an annotation and a label, and are sorted together whatever
  // their place in the document.
  EXPECT_THAT(secretRefsIn(h), ElementsAre("Alpha", "Beta", "zeta"));
  // An array's elements count under the array's name.
  EXPECT_THAT(secretRefsInJSON(R"({"a":{"keySecret":["x","y","x"],"plain":["q"]},"secrets":"n"})"),
              ElementsAre("x", "y"));
  // Text that does not parse gives no names and no failure.
  EXPECT_THAT(secretRefsInJSON("{"), IsEmpty());
}

TEST(SecretRefs, SafeFileNames) {
  EXPECT_EQ(safeFileName("c 1/\u00e9"), "c-1--");
  EXPECT_EQ(safeFileName("Ab-_9"), "Ab-_9");
  // The length is given so that exactly the four bytes count. The literal is split because "\xfeb"
  // would read b as a further hex digit. The two bytes that are not UTF-8 give one dash each.
  EXPECT_EQ(safeFileName(std::string("a\xff\xfe" "b", 4)), "a--b");
  // One code point of four bytes gives one dash, not four.
  EXPECT_EQ(safeFileName("\U0001F600x"), "-x");
}

}  // namespace
}  // namespace wendrel::rest
