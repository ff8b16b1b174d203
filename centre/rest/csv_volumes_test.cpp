// The volume reference read-out and volume adoption through the whole REST
// chain on each store: the reply's shape, the store failures, the adoption's
// checks in order, what it writes and its audit record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using testing::ErrorBody;
using testing::FromJSON;
using ::testing::IsEmpty;

// Bodies are compared whole, so the trailing newline counts. The caller sees only this text; which
// step failed is told by the log.
constexpr std::string_view kInternal = "{\"error\":\"internal error\"}\n";

template <class Factory>
class CsvVolumesTest : public testing::ClusterServerTest<Factory> {
 protected:
  // ASSERT in a void helper returns from the helper alone: the test is marked failed but its body
  // carries on.
  void putVM(std::string_view name, std::string_view specJSON) {
    types::VM vm;
    vm.meta.name = std::string(name);
    vm.spec = FromJSON<types::VMSpec>(specJSON);
    auto put = this->S().PutVM(Context(), vm);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // A template is given no cluster here, only a source path, so it can be tied to a volume by that
  // path alone.
  void putTemplate(std::string_view name, std::string_view path) {
    types::VMTemplate t;
    t.name = std::string(name);
    t.sourceDiskPath = std::string(path);
    auto put = this->S().PutVMTemplate(Context(), t);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Status is put apart from the spec and does not move the generation: the adoption test goes
  // from 1 straight to 2 with a status put in between.
  void putClusterStatus(const std::string& name, std::string_view statusJSON) {
    auto put =
        this->S().PutClusterStatus(Context(), name, FromJSON<types::ClusterStatus>(statusJSON));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Both names go into the URL unescaped, so tests must pass ones that are valid path segments.
  http::httptest::Recorder references(std::string_view cluster, std::string_view volume) {
    return this->call("GET", "/api/v1/clusters/" + std::string(cluster) + "/volumes/" +
                                 std::string(volume) + "/references");
  }
  http::httptest::Recorder adopt(std::string_view cluster, std::string body) {
    return this->call("POST", "/api/v1/clusters/" + std::string(cluster) + "/adopt-volume",
                      std::move(body));
  }
  // The audit records of a kind, oldest first, as "target: message".
  std::vector<std::string> audits(std::string_view kind) {
    // The jobs are walked backwards to turn newest first into oldest first. Every record on the
    // way must have succeeded and carry no params, so each caller checks that too.
    std::vector<std::string> out;
    auto all = this->jobsOfKind(kind);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      EXPECT_EQ(it->state, "Succeeded");
      EXPECT_TRUE(it->params.empty());
      out.push_back(it->hostName + ": " + it->message);
    }
    return out;
  }

  // c1 of n1 and n2 with vol1 and vol2, two VMs and a template; a standalone
  // host and a host of another cluster.
  void fleet() {
    // Inside the raw string the doubled backslashes are JSON escapes, so the stored path has
    // single ones. The two volumes have no source, so an adoption can meet them only by name.
    this->putCluster("c1", R"({"members":["n1","n2"],"volumes":[{"name":"vol1"},{"name":"vol2"}],
        "defaultStoragePath":"C:\\ClusterStorage\\vol1"})");
    this->putHost("n1", R"({"clusterMembership":{"clusterName":"c1"},
        "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1\\VMs"}})");
    // Lower case and a trailing backslash: the match must ignore case and accept the volume's root
    // itself, not just paths below it.
    this->putHost("n2", R"({"clusterMembership":{"clusterName":"c1"},
        "storage":{"defaultVHDPath":"c:\\clusterstorage\\vol1\\"}})");
    // Points into a vol1 as well, but belongs to c2, so it must stay out of c1's list.
    this->putHost("x1", R"({"clusterMembership":{"clusterName":"c2"},
        "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1\\x"}})");
    // Both disks are on vol1, yet the expected list names vmA once, by its first disk. That path
    // also mixes case and uses a forward slash after the volume name.
    putVM("vmA", R"({"placement":{"clusterName":"c1"},"disks":[
        {"path":"c:\\clusterstorage\\VOL1/vmA/a.vhdx"},{"path":"C:\\ClusterStorage\\vol1\\b.vhdx"}]})");
    // vol10 begins with vol1, so a bare prefix comparison would wrongly list vmB. The name has to
    // end at a separator or at the end of the path.
    putVM("vmB", R"({"placement":{"clusterName":"c1"},
        "disks":[{"path":"C:\\ClusterStorage\\vol10\\b.vhdx"}]})");
    putTemplate("Gold", "C:\\ClusterStorage\\Vol1\\Gold.vhdx");
  }
};

// An empty subclass gives the suite its own name while sharing the helpers; each test in it runs
// once for every store type in BothStores.
template <class Factory>
class CsvReferencesApi : public CsvVolumesTest<Factory> {};
TYPED_TEST_SUITE(CsvReferencesApi, testing::BothStores, testing::FactoryNames);

template <class Factory>
class AdoptVolume : public CsvVolumesTest<Factory> {};
TYPED_TEST_SUITE(AdoptVolume, testing::BothStores, testing::FactoryNames);

// What fleet() should yield for vol1, with the two entries that block first and the three defaults
// that can be repointed after them. Paths are echoed in their stored spelling, so a change to a
// path in fleet() must be repeated here.
constexpr std::string_view kVol1References =
    R"([{"kind":"TemplateImage","objectType":"Template","objectName":"Gold","field":"sourceDiskPath","path":"C:\\ClusterStorage\\Vol1\\Gold.vhdx","repointable":false},)"
    R"({"kind":"VMDisk","objectType":"VM","objectName":"vmA","field":"spec.disks[].path","path":"c:\\clusterstorage\\VOL1/vmA/a.vhdx","repointable":false},)"
    R"({"kind":"DefaultStorage","objectType":"Cluster","objectName":"c1","field":"spec.defaultStoragePath","path":"C:\\ClusterStorage\\vol1","repointable":true},)"
    R"({"kind":"DefaultStorage","objectType":"Host","objectName":"n1","field":"spec.storage.defaultVMPath","path":"C:\\ClusterStorage\\vol1\\VMs","repointable":true},)"
    R"({"kind":"DefaultStorage","objectType":"Host","objectName":"n2","field":"spec.storage.defaultVHDPath","path":"c:\\clusterstorage\\vol1\\","repointable":true}])";
// The first two entries of kVol1References, the ones with repointable false. Keep the two
// constants in step.
constexpr std::string_view kVol1Blocking =
    R"([{"kind":"TemplateImage","objectType":"Template","objectName":"Gold","field":"sourceDiskPath","path":"C:\\ClusterStorage\\Vol1\\Gold.vhdx","repointable":false},)"
    R"({"kind":"VMDisk","objectType":"VM","objectName":"vmA","field":"spec.disks[].path","path":"c:\\clusterstorage\\VOL1/vmA/a.vhdx","repointable":false}])";

TYPED_TEST(CsvReferencesApi, ListsReferencesBlockersAndTheVolumesLeft) {
  this->fleet();
  auto rec = this->references("c1", "vol1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // Comparing the encoded text rather than decoded fields also pins the key order and the order of
  // the entries.
  EXPECT_EQ(rec.body(), std::string(R"({"volume":"vol1","path":"C:\\ClusterStorage\\vol1",)") +
                            R"("references":)" + std::string(kVol1References) + R"(,"blocking":)" +
                            std::string(kVol1Blocking) + R"(,"repointTo":["vol2"]})" + "\n");
}

TYPED_TEST(CsvReferencesApi, AnotherLetterCaseFindsTheSameButKeepsTheDeclaredName) {
  this->fleet();
  auto rec = this->references("c1", "VOL1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The same reference constants serve here because those paths come from the stored objects; only
  // volume and path echo the request's capitals.
  EXPECT_EQ(rec.body(), std::string(R"({"volume":"VOL1","path":"C:\\ClusterStorage\\VOL1",)") +
                            R"("references":)" + std::string(kVol1References) + R"(,"blocking":)" +
                            std::string(kVol1Blocking) +
                            R"(,"repointTo":["vol1","vol2"]})" + "\n");
}

TYPED_TEST(CsvReferencesApi, NothingLeftAnswersNullToRepointToAndEmptyLists) {
  // One volume and a host without storage defaults: nothing can refer to vol1, and no other volume
  // is left to move to.
  this->putCluster("c2", R"({"members":["m1"],"volumes":[{"name":"vol1"}]})");
  this->putHost("m1", R"({"clusterMembership":{"clusterName":"c2"}})");
  auto rec = this->references("c2", "vol1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(),
            R"({"volume":"vol1","path":"C:\\ClusterStorage\\vol1","references":[],"blocking":[],"repointTo":null})"
            "\n");
}

TYPED_TEST(CsvReferencesApi, WritesNothing) {
  this->fleet();
  const auto before = this->cluster("c1");
  ASSERT_EQ(this->references("c1", "vol1").code(), 200);
  EXPECT_EQ(this->cluster("c1")->meta.generation, before->meta.generation);
  EXPECT_THAT(this->jobs(), IsEmpty());
  // fleet() has already put a cluster, so a count of 0 also shows that seeding is not counted
  // here, only what the handler calls.
  EXPECT_EQ(this->failing_->Calls("PutCluster"), 0);
}

TYPED_TEST(CsvReferencesApi, MissingClusterAndStoreFailures) {
  // Asked before fleet() runs, so the store is still without clusters. The wording differs from
  // the adoption's "no cluster named ...", as each handler words its own 404.
  auto missing = this->references("none", "vol1");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), ErrorBody("cluster not found"));

  this->fleet();
  // Listed in the order the handler reads them, so each round passes the earlier reads and stops
  // at its own. Heal() clears the failure before the next round.
  for (const char* op : {"GetCluster", "ListHosts", "ListVMsWithoutScreens", "ListVMTemplates"}) {
    this->failing_->Fail(op);
    auto rec = this->references("c1", "vol1");
    EXPECT_EQ(rec.code(), 500) << op;
    EXPECT_EQ(rec.body(), kInternal) << op;
    this->failing_->Heal();
  }
  for (const char* msg : {"rest get cluster failed", "rest list hosts failed",
                          "rest list vms failed", "rest list templates failed"}) {
    // One line for each failing read, told apart by the label given to serverError. The leading ::
    // picks gmock's namespace, since plain testing here is the project's own.
    EXPECT_THAT(this->log_.matching(msg), ::testing::SizeIs(1)) << msg;
  }
}

// --- Adoption ------------------------------------------------------------------

constexpr std::string_view kUnseen =
    "no member of c1 is reporting a disk with serial abc. Declaring a volume against a serial "
    "nobody can see would author intent that cannot be satisfied — check the LUN is presented "
    "and the members are reporting.";

TYPED_TEST(AdoptVolume, RefusesAnUnseenSerialThenDeclaresThenIsUnchanged) {
  this->fleet();
  // No status has been put yet, so no serial is visible and the refusal comes before any
  // declaration is looked at.
  auto unseen = this->adopt("c1", R"({"volume":"vol9","serial":"abc"})");
  EXPECT_EQ(unseen.code(), 409);
  EXPECT_EQ(unseen.body(), ErrorBody(kUnseen));
  EXPECT_EQ(this->cluster("c1")->meta.generation, 1);

  // The match is the second disk of the second node and differs in case, so both loops have to run
  // on past disks that do not fit.
  this->putClusterStatus("c1", R"({"iscsi":[{"node":"n1","disks":[{"serialNumber":"XYZ"}]},
      {"node":"n2","disks":[{"serialNumber":"ZZZ"},{"serialNumber":"ABC","lun":3}]}]})");
  // Padding around both values is trimmed, and the unknown key "extra" is ignored rather than
  // refused.
  auto declared = this->adopt("c1", R"({"volume":"  vol9 ","serial":" abc ","extra":1})");
  ASSERT_EQ(declared.code(), 200) << declared.body();
  EXPECT_EQ(declared.body(),
            R"({"status":"declared","generation":2,"note":"vol9 is now declared against serial abc. Nothing on the disk changed — the next reconcile finds it already correct."})"
            "\n");
  const auto stored = this->cluster("c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->meta.generation, 2);
  // fleet() declared two volumes and the adoption appends one, so the new entry is the last.
  ASSERT_EQ(stored->spec.volumes.size(), 3u);
  // The serial is "abc" as sent, though n2 reports "ABC".
  EXPECT_EQ(json::Encode(stored->spec.volumes.back()),
            R"({"name":"vol9","source":{"serialNumber":"abc"}})");
  // The rest of the spec is kept as it was read, and members are not touched.
  EXPECT_EQ(stored->spec.defaultStoragePath, "C:\\ClusterStorage\\vol1");
  EXPECT_EQ(this->failing_->Calls("PutDesiredHost"), 0);

  // The serial decides here: the new name "other" is dropped, the note gives the declared vol9,
  // and the reply has no generation.
  auto again = this->adopt("c1", R"({"volume":"other","serial":"ABC"})");
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(again.body(),
            R"({"status":"unchanged","note":"c1 already declares \"vol9\" against that serial."})"
            "\n");
  EXPECT_EQ(this->cluster("c1")->meta.generation, 2);

  // Three calls were made but one record exists: neither the refusal nor the unchanged answer is
  // audited.
  EXPECT_THAT(this->audits("AdoptVolume"),
              ::testing::ElementsAre("c1: declared existing volume vol9 against serial abc; "
                                     "nothing on the disk was changed"));
}

TYPED_TEST(AdoptVolume, TheFirstMatchingDeclarationDecides) {
  // The order of the two declarations matters. With volX first, the request for VOL1 on serial abc
  // would be answered "unchanged" instead of 409.
  this->putCluster("c1", R"({"members":["n1"],"volumes":[
      {"name":"vol1","source":{"serialNumber":"other"}},
      {"name":"volX","source":{"serialNumber":"abc"}}]})");
  // The serial must be visible on a member, or both requests below would end at the unseen-serial
  // check before reaching the declarations.
  this->putClusterStatus("c1", R"({"iscsi":[{"node":"n1","disks":[{"serialNumber":"abc"}]}]})");

  // vol1 comes first and has another serial: the walk stops there.
  auto sameName = this->adopt("c1", R"({"volume":"VOL1","serial":"abc"})");
  EXPECT_EQ(sameName.code(), 409);
  EXPECT_EQ(sameName.body(),
            ErrorBody("c1 already declares a volume named \"vol1\", against a different disk. Two "
                      "declarations of one name is how a spec stops meaning anything; rename one, "
                      "or adopt against the serial that is already declared."));
  // Another name reaches volX, which holds the serial.
  auto unchanged = this->adopt("c1", R"({"volume":"vol7","serial":"ABC"})");
  EXPECT_EQ(unchanged.code(), 200);
  EXPECT_EQ(unchanged.body(),
            R"({"status":"unchanged","note":"c1 already declares \"volX\" against that serial."})"
            "\n");
  EXPECT_EQ(this->cluster("c1")->meta.generation, 1);
  EXPECT_THAT(this->audits("AdoptVolume"), IsEmpty());
}

// Each case breaks at one step before the declarations are walked, and the wording of the reply
// shows which step answered.
TYPED_TEST(AdoptVolume, RefusalsInOrder) {
  this->fleet();
  // With abc visible, a 400 below cannot be mistaken for the 409 about an unseen serial.
  this->putClusterStatus("c1", R"({"iscsi":[{"node":"n1","disks":[{"serialNumber":"abc"}]}]})");
  const std::string blanks =
      "a volume name and the serial of the disk it is on are both required — the serial is what "
      "identifies a LUN cluster-wide";
  // An empty message means the rest of the text comes from the body decoder, so only the "invalid
  // request: " prefix is checked.
  struct Case {
    const char* what;
    std::string cluster, body;
    int code;
    std::string message;
  };
  // The first case sends junk to a missing cluster and expects 404, which proves the lookup
  // precedes decoding. The last pads the body with 70 << 10 = 71680 characters, past the 65536 of
  // 64 KiB, with fields that would otherwise be accepted.
  const Case cases[] = {
      {"missing cluster before the body", "none", "junk", 404, "no cluster named none"},
      {"junk body", "c1", "junk", 400, ""},
      {"number for a text", "c1", R"({"volume":1,"serial":"abc"})", 400, ""},
      {"blank volume", "c1", R"({"volume":"  ","serial":"abc"})", 400, blanks},
      {"blank serial", "c1", R"({"volume":"vol9","serial":"\t"})", 400, blanks},
      {"no members at all", "c1", "{}", 400, blanks},
      {"body over 64 KiB", "c1",
       R"({"volume":"vol9","serial":"abc","pad":")" + std::string(70 << 10, 'x') + "\"}", 400, ""},
  };
  for (const auto& c : cases) {
    auto rec = this->adopt(c.cluster, c.body);
    EXPECT_EQ(rec.code(), c.code) << c.what << ": " << rec.body();
    if (!c.message.empty()) {
      EXPECT_EQ(rec.body(), ErrorBody(c.message)) << c.what;
    } else {
      EXPECT_THAT(rec.body(), ::testing::StartsWith(R"({"error":"invalid request: )")) << c.what;
    }
  }
  // Checked once after all the cases: a single stray write by one of them would have raised the
  // generation.
  EXPECT_EQ(this->cluster("c1")->meta.generation, 1);
  EXPECT_THAT(this->audits("AdoptVolume"), IsEmpty());
}

TYPED_TEST(AdoptVolume, StoreFailures) {
  this->fleet();
  this->putClusterStatus("c1", R"({"iscsi":[{"node":"n1","disks":[{"serialNumber":"abc"}]}]})");
  // GetCluster fails at the first step; PutCluster fails only after every check has passed, so
  // this request has to be valid throughout.
  for (const char* op : {"GetCluster", "PutCluster"}) {
    this->failing_->Fail(op);
    auto rec = this->adopt("c1", R"({"volume":"vol9","serial":"abc"})");
    EXPECT_EQ(rec.code(), 500) << op;
    EXPECT_EQ(rec.body(), kInternal) << op;
    this->failing_->Heal();
  }
  // Both failures use the label "adopt volume", so they share one log message and are counted
  // together.
  EXPECT_THAT(this->log_.matching("rest adopt volume failed"), ::testing::SizeIs(2));
  // Read after Heal(): the failed put left the stored cluster at generation 1, and no audit claims
  // otherwise.
  EXPECT_EQ(this->cluster("c1")->meta.generation, 1);
  EXPECT_THAT(this->audits("AdoptVolume"), IsEmpty());

  // A failed audit record is only logged: the adoption stands.
  this->failing_->Fail("RecordJob");
  auto rec = this->adopt("c1", R"({"volume":"vol9","serial":"abc"})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // The generation shows the spec was written even though the audit list below stays empty. This
  // goes last because the failure is not healed and vol9 is now declared.
  EXPECT_EQ(this->cluster("c1")->meta.generation, 2);
  EXPECT_THAT(this->audits("AdoptVolume"), IsEmpty());
}

}  // namespace
}  // namespace wendrel::rest
