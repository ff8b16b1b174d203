// The CSV reference rules as tables of records: path matching, the scope of
// a cluster, the collection order and sort, the volumes left to re-point to,
// the volume names inside paths and reported CSVs, and when a template's
// image counts as gone.
#include "centre/refs/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace wendrel::refs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Decodes a literal into a fresh value-initialised T. The check is EXPECT because gtest's ASSERT
// macros need a void function; after a bad literal the test is marked failed but still goes on
// with whatever v holds.
template <class T>
T fromJSON(std::string_view text) {
  T v{};
  auto dec = json::DecodeStrict(text, v);
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // successful decode.
  EXPECT_TRUE(dec) << dec.error().message() << "\n" << text;
  return v;
}

// The default spec "{}" gives a host that declares nothing: no membership, no storage and no
// replica settings.
types::Host host(std::string name, std::string_view spec = "{}") {
  types::Host h;
  h.meta.name = std::move(name);
  h.spec = fromJSON<types::HostSpec>(spec);
  return h;
}

types::VM vm(std::string name, std::string_view spec) {
  types::VM v;
  v.meta.name = std::move(name);
  v.spec = fromJSON<types::VMSpec>(spec);
  return v;
}

// Spec and status are decoded apart because the functions read different halves: scope and
// RemainingVolumes use what the spec declares, while TemplateImageMissing uses the CSVs the status
// reports.
types::Cluster cluster(std::string name, std::string_view spec, std::string_view status = "{}") {
  types::Cluster c;
  c.meta.name = std::move(name);
  c.spec = fromJSON<types::ClusterSpec>(spec);
  c.status = fromJSON<types::ClusterStatus>(status);
  return c;
}

// Leaving out sourceCluster gives a template that names no cluster, which is a case of its own for
// TemplateImageMissing.
types::VMTemplate tmpl(std::string name, std::string path, std::string sourceCluster = {}) {
  types::VMTemplate t;
  t.name = std::move(name);
  t.sourceDiskPath = std::move(path);
  t.sourceCluster = std::move(sourceCluster);
  return t;
}

// Reduces the records the scope functions point at to their names, in the order returned, so one
// ElementsAre checks membership and order together. T needs only meta.name, so hosts and VMs share
// it.
template <class T>
std::vector<std::string> names(const std::vector<const T*>& records) {
  std::vector<std::string> out;
  for (const T* r : records) out.push_back(r->meta.name);
  return out;
}

// kind objectType objectName field path repointable, one line per reference.
std::vector<std::string> lines(const std::vector<Reference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    // Folding all six fields into one string makes a single comparison cover every field and the
    // position of the reference.
    out.push_back(r.kind + " " + r.objectType + " " + r.objectName + " " + r.field + " " + r.path +
                  (r.repointable ? " repointable" : " blocking"));
  }
  return out;
}

TEST(CsvRefs, UnderVolume) {
  // The root carries no trailing separator, so a match has to check what follows the volume name.
  const std::string root = "C:\\ClusterStorage\\vol1";
  struct Case {
    std::string path;
    bool want;
  };
  // A bare prefix test would accept vol10 for vol1; the character after the root must be a
  // separator or the end. Blanks alone and a lone backslash come down to an empty path once
  // trimmed, and an empty path never matches.
  const Case cases[] = {
      {"C:\\ClusterStorage\\vol1", true},
      {"c:\\clusterstorage\\VOL1/vmA/a.vhdx", true},   // letter case, "/" after the volume
      {"C:\\ClusterStorage\\vol1\\", true},            // trailing separator
      {"C:\\ClusterStorage\\vol1\\\\//", true},        // every trailing separator
      {" C:\\ClusterStorage\\vol1 ", true},            // surrounding blanks
      {"C:\\ClusterStorage\\vol1\\vms\\a.vhdx", true},
      {"C:\\ClusterStorage\\vol10\\x", false},         // a longer volume name
      {"C:/ClusterStorage/vol1/x", false},             // slashes before the volume
      {"D:\\ClusterStorage\\vol1", false},
      {"C:\\ClusterStorage\\vol", false},
      {"C:\\ClusterStorage", false},
      {"", false},
      {"   ", false},
      {"\\", false},
  };
  for (const auto& c : cases) {
    // The whole table shares this assertion, so the path is printed to tell which case failed.
    EXPECT_EQ(underVolume(c.path, root), c.want) << "path " << c.path;
  }
  // The root's own letter case does not count either.
  EXPECT_TRUE(underVolume("c:\\clusterstorage\\vol1\\a", "C:\\CLUSTERSTORAGE\\Vol1"));
}

// Each host meets a different rule, and only n4 meets none. The cluster is "C1" with members "N1"
// and "n2" while the hosts are "n1" and "N2", so letter case is crossed in both directions.
TEST(CsvRefs, HostsInScopeEachRule) {
  const auto c1 = cluster("C1", R"({"members":["N1","n2"]})");
  const std::vector<types::Host> hosts = {
      host("n1", R"({"clusterMembership":{"clusterName":"other"}})"),  // a member, whatever it says
      host("N2"),                                                      // a member, no membership
      host("solo"),                                                    // standalone
      host("blank", R"({"clusterMembership":{"clusterName":""}})"),    // empty membership
      host("n3", R"({"clusterMembership":{"clusterName":"c1"}})"),     // names the cluster
      host("n4", R"({"clusterMembership":{"clusterName":"c2"}})"),     // another cluster's
  };
  // n1 stays although its own membership says "other": being listed as a member is enough. An
  // empty clusterName counts as no cluster, so "blank" is kept just as "solo" is.
  EXPECT_THAT(names(hostsInScope(hosts, c1)), ElementsAre("n1", "N2", "solo", "blank", "n3"));
}

// The rules are alternatives, so a VM is in scope as soon as one of them holds, even when its
// other placement field points elsewhere.
TEST(CsvRefs, VMsInScopeEachRule) {
  const auto c1 = cluster("c1", R"({"members":["N1"]})");
  const std::vector<types::VM> vms = {
      vm("onCluster", R"({"placement":{"clusterName":"C1"}})"),
      vm("onMember", R"({"placement":{"hostName":"n1"}})"),
      vm("nowhere", R"({})"),
      vm("otherCluster", R"({"placement":{"clusterName":"c2"}})"),
      vm("otherHost", R"({"placement":{"hostName":"h9"}})"),
      vm("otherClusterOnMember", R"({"placement":{"clusterName":"c2","hostName":"n1"}})"),
      vm("oursOnOtherHost", R"({"placement":{"clusterName":"c1","hostName":"h9"}})"),
  };
  // otherClusterOnMember names c2 but sits on member n1, so it is kept; oursOnOtherHost names c1,
  // so its host h9 does not matter. otherCluster and otherHost are dropped because they have a
  // placement and no part of it leads to c1.
  EXPECT_THAT(names(vmsInScope(vms, c1)),
              ElementsAre("onCluster", "onMember", "nowhere", "otherClusterOnMember",
                          "oursOnOtherHost"));
}

// The disk on D: is passed over, the second disk matches, and the third, also in the volume, adds
// nothing: a VM is reported once however many of its disks are there.
TEST(CsvRefs, AVMWithTwoDisksOnTheVolumeGivesOneReferenceForTheFirst) {
  const auto c1 = cluster("c1", R"({"members":["n1"]})");
  // In these raw literals the doubled backslash is JSON's own escape, so each pair decodes to a
  // single backslash in the path.
  const std::vector<types::VM> vms = {vm("vmA", R"({"placement":{"clusterName":"c1"},"disks":[
      {"path":"D:\\local.vhdx"},
      {"path":"c:\\clusterstorage\\VOL1/vmA/a.vhdx"},
      {"path":"C:\\ClusterStorage\\vol1\\b.vhdx"}]})")};
  // The path comes back as the record has it, with its lower case and mixed slashes, though the
  // comparison ignored both.
  EXPECT_THAT(lines(FindCSVReferences("vol1", {}, vms, c1, {})),
              ElementsAre("VMDisk VM vmA spec.disks[].path c:\\clusterstorage\\VOL1/vmA/a.vhdx "
                          "blocking"));
}

// The host is in neither cluster's member list and has no membership, so it counts as in scope for
// whichever cluster is asked about.
TEST(CsvRefs, AStandaloneHostIsReportedForEveryCluster) {
  const std::vector<types::Host> hosts = {
      host("solo", R"({"storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1\\VMs"}})")};
  for (const char* name : {"c1", "c2"}) {
    const auto c = cluster(name, R"({"members":["x"]})");
    EXPECT_THAT(lines(FindCSVReferences("vol1", hosts, {}, c, {})),
                ElementsAre("DefaultStorage Host solo spec.storage.defaultVMPath "
                            "C:\\ClusterStorage\\vol1\\VMs repointable"))
        << name;
  }
}

// One record can feed several groups: n1 gives a replication path and two default paths, and the
// cluster gives one of each. The result must therefore be grouped by kind across records, not
// listed record by record.
TEST(CsvRefs, CollectsEveryFieldInOrderAndSortsStablyByWeight) {
  const auto c1 = cluster("c1", R"({"members":["n1","n2"],
      "defaultStoragePath":"C:\\ClusterStorage\\vol1",
      "replicaBroker":{"name":"rb","storagePath":"C:\\ClusterStorage\\vol1\\Replica"}})");
  // n2 has its VM path on vol2 and its VHD path on vol1, so each field must be judged alone. "far"
  // points into vol1 but belongs to c9 and must not appear.
  const std::vector<types::Host> hosts = {
      host("n1", R"({"replicaServer":{"enabled":true,"defaultStorageLocation":"C:\\ClusterStorage\\vol1\\r1"},
          "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1\\vm1","defaultVHDPath":"C:\\ClusterStorage\\vol1\\vhd1"}})"),
      host("n2", R"({"storage":{"defaultVMPath":"C:\\ClusterStorage\\vol2\\vm2","defaultVHDPath":"C:\\ClusterStorage\\vol1\\vhd2"}})"),
      host("far", R"({"clusterMembership":{"clusterName":"c9"},
          "storage":{"defaultVMPath":"C:\\ClusterStorage\\vol1\\x"}})"),
  };
  // vmB stands before vmA so that a sort by name would show up as a failure. vmZ has a disk in the
  // volume but is placed on c9, so it is out of scope.
  const std::vector<types::VM> vms = {
      vm("vmB", R"({"placement":{"hostName":"N2"},"disks":[{"path":"C:\\ClusterStorage\\vol1\\b.vhdx"}]})"),
      vm("vmZ", R"({"placement":{"clusterName":"c9"},"disks":[{"path":"C:\\ClusterStorage\\vol1\\z.vhdx"}]})"),
      vm("vmA", R"({"placement":{"clusterName":"c1"},"disks":[{"path":"C:\\ClusterStorage\\vol1\\a.vhdx"}]})"),
  };
  // Templates are taken whatever their cluster.
  const std::vector<types::VMTemplate> templates = {
      tmpl("Gold", "C:\\ClusterStorage\\vol1\\Gold.vhdx", "c7"),
      tmpl("Elsewhere", "C:\\ClusterStorage\\vol2\\E.vhdx", "c1"),
      tmpl("Silver", "C:\\ClusterStorage\\VOL1\\Silver.vhdx"),
  };
  // Within each group the cluster's own path comes before those of its hosts, and a host's VM path
  // before its VHD path. Gold is listed despite naming c7, while Elsewhere names c1 but lies on
  // vol2 and is left out.
  EXPECT_THAT(
      lines(FindCSVReferences("vol1", hosts, vms, c1, templates)),
      ElementsAre(
          "TemplateImage Template Gold sourceDiskPath C:\\ClusterStorage\\vol1\\Gold.vhdx blocking",
          "TemplateImage Template Silver sourceDiskPath C:\\ClusterStorage\\VOL1\\Silver.vhdx "
          "blocking",
          "VMDisk VM vmB spec.disks[].path C:\\ClusterStorage\\vol1\\b.vhdx blocking",
          "VMDisk VM vmA spec.disks[].path C:\\ClusterStorage\\vol1\\a.vhdx blocking",
          "Replication Cluster c1 spec.replicaBroker.storagePath "
          "C:\\ClusterStorage\\vol1\\Replica repointable",
          "Replication Host n1 spec.replicaServer.defaultStorageLocation "
          "C:\\ClusterStorage\\vol1\\r1 repointable",
          "DefaultStorage Cluster c1 spec.defaultStoragePath C:\\ClusterStorage\\vol1 repointable",
          "DefaultStorage Host n1 spec.storage.defaultVMPath C:\\ClusterStorage\\vol1\\vm1 "
          "repointable",
          "DefaultStorage Host n1 spec.storage.defaultVHDPath C:\\ClusterStorage\\vol1\\vhd1 "
          "repointable",
          "DefaultStorage Host n2 spec.storage.defaultVHDPath C:\\ClusterStorage\\vol1\\vhd2 "
          "repointable"));
}

// With an empty name the root would shrink to the ClusterStorage folder itself, which is just what
// all these paths name, so a missing guard would report them.
TEST(CsvRefs, NothingForAnEmptyVolumeName) {
  const auto c1 = cluster("c1", R"({"defaultStoragePath":"C:\\ClusterStorage\\"})");
  // The host is standalone and thus in scope, so the empty result cannot come from the scope
  // rules.
  const std::vector<types::Host> hosts = {
      host("solo", R"({"storage":{"defaultVMPath":"C:\\ClusterStorage"}})")};
  EXPECT_THAT(FindCSVReferences("", hosts, {}, c1, {tmpl("t", "C:\\ClusterStorage\\")}), IsEmpty());
}

// Upper case sorts before lower case in byte order: "Vol0" begins with 0x56, "a" with 0x61 and
// "vol2" with 0x76.
TEST(CsvRefs, RemainingVolumesExcludeOnlyTheExactName) {
  const auto c1 = cluster("c1", R"({"volumes":[{"name":"vol2"},{"name":""},{"name":"vol1"},
      {"name":"Vol0"},{"name":"a"}]})");
  EXPECT_THAT(RemainingVolumes("vol1", c1), ElementsAre("Vol0", "a", "vol2"));
  // Unlike path matching, the exclusion is case-sensitive, so asking about "VOL1" leaves "vol1" in
  // the list.
  EXPECT_THAT(RemainingVolumes("VOL1", c1), ElementsAre("Vol0", "a", "vol1", "vol2"));
  // When the only declared volume is the one asked about, there is nowhere left to point to.
  EXPECT_THAT(RemainingVolumes("vol1", cluster("c2", R"({"volumes":[{"name":"vol1"}]})")),
              IsEmpty());
}

TEST(CsvRefs, VolumeOfAPath) {
  struct Case {
    std::string path, want;
  };
  // Outer blanks go but the one inside "Vol 2" stays. With two separators after the folder the
  // name between them is empty, and the "x" behind them is not taken in its place. Unlike
  // underVolume, forward slashes are accepted before the volume too.
  const Case cases[] = {
      {"C:\\ClusterStorage\\Volume1\\t.vhdx", "Volume1"},
      {"c:/clusterstorage/Volume1/t.vhdx", "Volume1"},
      {"  C:\\CLUSTERSTORAGE\\Vol 2  ", "Vol 2"},
      {"C:\\ClusterStorage\\v", "v"},
      {"C:\\ClusterStorage\\", ""},   // nothing after the prefix
      {"C:\\ClusterStorage", ""},
      {"C:\\ClusterStorage\\\\x", ""},  // the volume name is empty
      {"D:\\ClusterStorage\\Volume1\\t.vhdx", ""},
      {"D:\\Templates\\t.vhdx", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvVolumeOf(c.path), c.want) << "path " << c.path;
}

TEST(CsvRefs, VolumeOfAReportedCSVName) {
  struct Case {
    std::string name, want;
  };
  // "Disk )x(" has its last "(" at index 7, after its last ")" at index 5, so there is no pair and
  // the whole name is kept. "()" does have a pair, so it gives the empty text inside and does not
  // fall back to the whole name.
  const Case cases[] = {
      {"Cluster Disk 1 (Volume1)", "Volume1"},
      {"Volume1", "Volume1"},
      {"  Volume1  ", "Volume1"},
      {"Disk ( Volume 2 )", "Volume 2"},
      {"Disk (a) (Volume3)", "Volume3"},  // the last pair
      {"Disk )x(", "Disk )x("},           // "(" after the last ")"
      {"Disk (open", "Disk (open"},
      {"()", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvVolumeOfCSVName(c.name), c.want) << "name " << c.name;
}

TEST(CsvRefs, TemplateImageMissingOutcomes) {
  // The literal uses the delimiter j because "(Volume2)" is followed by a quote, and that sequence
  // would end a plain R"( literal early. "silent" reports no CSVs, which says nothing about
  // whether a volume is gone.
  const std::vector<types::Cluster> clusters = {
      cluster("c1", "{}", R"j({"csvs":[{"name":"Cluster Disk 2 (Volume2)"},{"name":"Volume3"}]})j"),
      cluster("silent", "{}"),
  };
  struct Case {
    const char* what;
    types::VMTemplate t;
    std::string want;
  };
  // In the last case the record is called "c1" but the text says "C1": the message uses the
  // spelling from the template, and the volume as spelled in the image path.
  const Case cases[] = {
      {"image on no volume", tmpl("t", "D:\\Templates\\t.vhdx", "c1"), ""},
      {"no source cluster", tmpl("t", "C:\\ClusterStorage\\Volume1\\t.vhdx"), ""},
      {"unknown cluster", tmpl("t", "C:\\ClusterStorage\\Volume1\\t.vhdx", "c9"), ""},
      {"cluster reports no CSVs", tmpl("t", "C:\\ClusterStorage\\Volume1\\t.vhdx", "silent"), ""},
      {"volume reported, other case", tmpl("t", "c:/clusterstorage/volume2/t.vhdx", "C1"), ""},
      {"volume reported bare", tmpl("t", "C:\\ClusterStorage\\Volume3\\t.vhdx", "c1"), ""},
      {"volume gone", tmpl("t", "C:\\ClusterStorage\\Volume1\\t.vhdx", "C1"),
       "its image is on Cluster Shared Volume Volume1, which C1 no longer has"},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateImageMissing(clusters, c.t), c.want) << c.what;
}

}  // namespace
}  // namespace wendrel::refs
