// Clone, storage move and rename of a VM on each store: the refusals in
// their order, the jobs and audit records they leave, and the settlement
// of a succeeded rename and move; the planning and naming rules on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/vmops.h"
#include "centre/templates/renamevm.h"
#include "centre/templates/settle.h"

namespace wendrel::rest {
namespace {

using testing::ErrorBody;

// --- the rules on their own -------------------------------------------------------------------

TEST(PlannedDiskPaths, Table) {
  // One row: the declared disk paths, the folder they move into, and the paths and allThere flag
  // expected back. want keeps the order of disks, since the two are matched by position.
  struct Case {
    const char* name;
    std::vector<std::string> disks;
    const char* dest;
    std::vector<std::string> want;
    bool allThere;
  };
  // A planned path is dest, a backslash and the file name, so the folder is spelt as dest gives it
  // while the name keeps the disk's own letters: e:\vms\WEB\web.VHDX moved to E:\VMs\web is
  // expected as E:\VMs\web\web.VHDX and still counts as there. The odd paths fix the fallbacks: ""
  // yields the name ".", "///" yields "/", and D:/old/ yields "old", because a trailing slash is
  // dropped while a trailing backslash is not.
  const Case cases[] = {
      {"one disk elsewhere", {"D:\\old\\web.vhdx"}, "E:\\VMs\\web", {"E:\\VMs\\web\\web.vhdx"}, false},
      {"forward slashes", {"D:/old/web.vhdx"}, "E:\\VMs\\web", {"E:\\VMs\\web\\web.vhdx"}, false},
      {"already there in another case", {"e:\\vms\\WEB\\web.VHDX"}, "E:\\VMs\\web", {"E:\\VMs\\web\\web.VHDX"}, true},
      {"one of two elsewhere lists both",
       {"E:\\VMs\\web\\a.vhdx", "D:\\b.vhdx"},
       "E:\\VMs\\web",
       {"E:\\VMs\\web\\a.vhdx", "E:\\VMs\\web\\b.vhdx"},
       false},
      {"no disks", {}, "E:\\VMs\\web", {}, true},
      {"a path ending in a backslash is read whole", {"D:\\old\\"}, "E:\\x", {"E:\\x\\D:\\old\\"}, false},
      {"an empty path", {""}, "E:\\x", {"E:\\x\\."}, false},
      {"slashes only", {"///"}, "E:\\x", {"E:\\x\\/"}, false},
      {"a trailing slash", {"D:/old/"}, "E:\\x", {"E:\\x\\old"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::VMDiskSpec> disks;
    // Only the path matters to the plan, so the other disk fields keep their defaults.
    for (const auto& p : c.disks) disks.push_back({.path = p});
    DiskPlan plan = plannedDiskPaths(disks, c.dest);
    EXPECT_EQ(plan.paths, c.want);
    EXPECT_EQ(plan.allThere, c.allThere);
  }
}

TEST(VmNameRefused, Table) {
  // The three refusal texts reach the operator word for word, and the rename cases further down
  // expect the same ones in the HTTP reply.
  const std::string chars =
      "a VM name cannot contain \\ / : * ? \" < > or |, because it is used as a folder name for the VM's files";
  const std::string dots = "a VM name cannot be \".\" or \"..\", because it is used as a folder name for the VM's files";
  const std::string tooLong = "that name is longer than 100 characters, which Hyper-V will refuse";
  std::string e100, e101;
  // "é" takes two bytes in UTF-8, so e100 is 100 characters in 200 bytes. It must pass, and one
  // more "é" must fail, which holds only if the limit counts characters and not bytes.
  for (int i = 0; i < 100; i++) e100 += "é";
  e101 = e100 + "é";
  struct Case {
    std::string name, want;
  };
  // The 151-character name that ends in ":" expects the forbidden-character text, so that check
  // comes before the length check. Only the exact names "." and ".." are refused for their dots:
  // "..a" and "a." pass here, although a clone's name may not end with a dot.
  const Case cases[] = {
      {"", "a new name is required"},
      {"web02", ""},
      {"a:b", chars},
      {std::string(150, 'a') + ":", chars},
      {"a\"b", chars},
      {"a|b", chars},
      {"a\\b", chars},
      {".", dots},
      {"..", dots},
      {"..a", ""},
      {"a.", ""},
      {e100, ""},
      {e101, tooLong},
      {std::string(100, 'x'), ""},
      {std::string(101, 'x'), tooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(vmNameRefused(c.name), c.want) << c.name;
}

TEST(VmMoveStorageSharedPath, Table) {
  struct Case {
    const char* path;
    bool shared;
  };
  // The prefix counts only with its closing slash and as a whole folder name: C:\ClusterStorage
  // alone is the parent of the volumes and not shared, and C:\ClusterStorageX\v merely begins with
  // the same letters. Both slash styles and any letter case must give the same answer.
  const Case cases[] = {
      {"C:\\ClusterStorage\\Volume1", true}, {"c:/clusterstorage/volume1", true},
      {"C:\\CLUSTERSTORAGE\\v", true},       {"\\\\fs01\\vms", true},
      {"//fs01/vms", true},                  {"C:\\ClusterStorage", false},
      {"C:\\ClusterStorageX\\v", false},     {"D:\\VMs", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isClusterSharedPath(c.path), c.shared) << c.path;
}

// --- the handlers -----------------------------------------------------------------------------

// Host h1 and h2 declared; VM web01 on h1 with D:\old\web01.vhdx of 1 GiB;
// VM cv1 on cluster c1 (members h1, h2) with D:\a\cv1.vhdx, owned by h1
// once ownCV1 reports it.
template <class Factory>
class VmOpsTest : public testing::StoreServerTest<Factory> {
 protected:
  // The failing option is what provides failing_, through which later cases make a named store
  // call return an error.
  VmOpsTest() : testing::StoreServerTest<Factory>({.failing = true}) {}

  // Builds the inventory the cases share, on top of the server and store set up by the base class.
  // Hosts come first, then the standalone VM, the cluster and its VM.
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skip or fatal assertion inside the base SetUp returns from that function only, so without
    // this check the lines below would go on to use a store that may not exist.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    for (const char* h : {"h1", "h2"}) {
      types::Host host;
      host.meta.name = h;
      ASSERT_TRUE(this->S().PutDesiredHost(Context(), host));
    }
    // The size is set so that the storage move case can show it being reset to 0 when the move
    // settles.
    putVM("web01", "h1", "", {{.path = "D:\\old\\web01.vhdx", .sizeBytes = 1ull << 30}});
    types::Cluster c;
    c.meta.name = "c1";
    // Both members are declared hosts, yet membership alone does not name a holder: until a status
    // reports an owner, clone, move and rename on a VM of c1 answer 409.
    c.spec.members = std::vector<std::string>{"h1", "h2"};
    ASSERT_TRUE(this->S().PutCluster(Context(), c));
    putVM("cv1", "", "c1", {{.path = "D:\\a\\cv1.vhdx"}});
  }

  // Writes straight to the store, so the placement checks of the PUT handler do not run; callers
  // give either a host or a cluster and leave the other empty. A failed assertion leaves only this
  // helper, and the calling test carries on with the failure recorded.
  void putVM(const std::string& name, const std::string& host, const std::string& cluster,
             std::vector<types::VMDiskSpec> disks) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec.placement.hostName = host;
    vm.spec.placement.clusterName = cluster;
    vm.spec.processorCount = 2;
    vm.spec.memoryStartupBytes = 1ull << 30;
    vm.spec.disks = std::move(disks);
    ASSERT_TRUE(this->S().PutVM(Context(), vm));
  }
  // Reports the owner in other letter case than declared, CV1 on H1 instead of cv1 on h1. Cases
  // that call this then expect jobs for "h1", which proves that the match ignores case and that
  // the job takes the declared spelling.
  void ownCV1() {
    types::ClusterStatus s;
    s.phase = "Ready";
    s.vms = {{.name = "CV1", .ownerNode = "H1", .state = "Online"}};
    ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", s));
  }
  // The name goes into the URL unescaped, so cases must use VM names that are valid as a plain
  // path segment.
  http::httptest::Recorder op(std::string_view vm, std::string_view action, std::string body) {
    return this->call("POST", "/api/v1/vms/" + std::string(vm) + "/" + std::string(action), std::move(body));
  }
  // Gives nullopt both for a missing VM and for a failed read; the expectation tells them apart,
  // so that a check for absence cannot pass merely because the store returned an error.
  std::optional<types::VM> vm(const std::string& name) {
    auto got = this->S().GetVM(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // Every case runs on a fresh store: a table row asserts that nothing was queued.
  void expectNothingQueued() { EXPECT_TRUE(this->pending().empty()); }
  // Quoting does the JSON escaping, so callers pass the path as it really is: E:\VMs becomes
  // {"datastore":"E:\\VMs"}.
  static std::string datastore(std::string_view d) {
    std::string out = R"({"datastore":)";
    json::AppendQuoted(out, d);
    return out + "}";
  }
};

// The fixtures add nothing to VmOpsTest; separate types give each operation its own suite name.
// Because their base depends on a template parameter, the tests must reach inherited members
// through this->.
template <class Factory>
class VmClone : public VmOpsTest<Factory> {};
template <class Factory>
class VmMoveStorage : public VmOpsTest<Factory> {};
template <class Factory>
class VmRename : public VmOpsTest<Factory> {};
template <class Factory>
class HostInMaintenance : public VmOpsTest<Factory> {};
// Registers the suite once per store type in BothStores, so a rule that holds on one store only
// shows up as a failure under the other's name.
TYPED_TEST_SUITE(VmClone, testing::BothStores, testing::FactoryNames);
TYPED_TEST_SUITE(VmMoveStorage, testing::BothStores, testing::FactoryNames);
TYPED_TEST_SUITE(VmRename, testing::BothStores, testing::FactoryNames);
TYPED_TEST_SUITE(HostInMaintenance, testing::BothStores, testing::FactoryNames);

// One refused request and its expected answer. error is the bare message, which ErrorBody turns
// into the reply body; for "bad body" it is just the start, since the decoder adds its own detail.
struct Refusal {
  const char* name;
  std::string vm, body;
  int code;
  std::string error;
};

TYPED_TEST(VmClone, Refusals) {
  // The name is taken by a VM on another host than web01's, so the clash has to be found across
  // the whole inventory.
  this->putVM("taken", "h2", "", {});
  // Placed on c1 without any reported owner, so no running host can be found for it.
  this->putVM("orphan", "", "c1", {});
  // The bodies are raw JSON, so a doubled backslash stands for one: the datastore "\\\\" is two
  // backslashes, which are stripped and leave nothing. WEB01 is refused as a clone of web01
  // because names are compared without regard to case.
  const Refusal cases[] = {
      {"bad body", "web01", R"({"name":5})", 400, "invalid body: "},
      {"no name", "web01", R"({"name":"  ","datastore":"D:\\VMs"})", 400, "a name for the clone is required"},
      {"a backslash", "web01", R"({"name":"..\\x","datastore":"D:\\VMs"})", 400,
       R"(VM name "..\\x" contains "\\", which is not valid in a filename)"},
      {"a slash", "web01", R"({"name":"a/b","datastore":"D:\\VMs"})", 400,
       R"(VM name "a/b" contains "/", which is not valid in a filename)"},
      {"dots", "web01", R"({"name":"..","datastore":"D:\\VMs"})", 400, R"(VM name ".." ends with a dot or space)"},
      {"a device name", "web01", R"({"name":"CON","datastore":"D:\\VMs"})", 400, R"(VM name "CON" is a reserved Windows device name)"},
      {"65 bytes", "web01", R"({"name":")" + std::string(65, 'a') + R"(","datastore":"D:\\VMs"})", 400,
       "VM name is 65 characters; use 64 or fewer"},
      {"same as the source", "web01", R"({"name":"WEB01","datastore":"D:\\VMs"})", 400,
       "the clone's name must differ from the source"},
      {"datastore of backslashes", "web01", R"({"name":"c","datastore":"\\\\"})", 400, "a target datastore is required"},
      {"datastore of blanks", "web01", R"({"name":"c","datastore":"  "})", 400, "a target datastore is required"},
      {"no such VM", "nope", R"({"name":"c","datastore":"D:\\VMs"})", 404, "vm not found"},
      {"name taken", "web01", R"({"name":"taken","datastore":"D:\\VMs"})", 409, "a VM named taken already exists"},
      {"no host", "orphan", R"({"name":"c","datastore":"D:\\VMs"})", 409, "cannot determine the host running orphan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->op(c.vm, "clone", c.body);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    // The end of the expected body is cut off so that the rest serves as a prefix; otherwise "bad
    // body", where the decoder's detail follows the fixed words, could not match.
    EXPECT_THAT(rec.body(), ::testing::StartsWith(ErrorBody(c.error).substr(0, ErrorBody(c.error).size() - 3)));
  }
  this->expectNothingQueued();
  // Audit records carry the same kind as the job, so this also shows that a refused request leaves
  // no audit record.
  EXPECT_TRUE(this->jobsOfKind("VMClone").empty());
}

TYPED_TEST(VmClone, QueuesOnTheRunningHostAndAudits) {
  auto rec = this->op("web01", "clone", R"({"name":" web01-copy ","datastore":" D:\\VMs\\\\ ","extra":1})");
  auto job = this->queued(rec);
  EXPECT_EQ(job.kind, "VMClone");
  EXPECT_EQ(job.hostName, "h1");
  EXPECT_EQ(job.state, "Pending");
  EXPECT_EQ(job.createdBy, "system");
  EXPECT_EQ(job.params, (types::JobParams{{"vm", "web01"}, {"name", "web01-copy"}, {"folder", "D:\\VMs\\web01-copy"}}));
  auto audits = this->jobsOfKind("VMClone");
  ASSERT_EQ(audits.size(), 2u);
  // The list holds the waiting job and its audit record, and the test does not rely on their
  // order: the audit record is the one already Succeeded.
  const auto& audit = audits[0].state == "Succeeded" ? audits[0] : audits[1];
  // An audit record holds the VM's name in hostName; the host that does the work is found in its
  // params and message.
  EXPECT_EQ(audit.hostName, "web01");
  EXPECT_EQ(audit.message, "clone web01 to web01-copy on h1");
  EXPECT_EQ(audit.params, (types::JobParams{{"vm", "web01"}, {"name", "web01-copy"}, {"host", "h1"}}));
  EXPECT_FALSE(this->vm("web01-copy")) << "the clone enters desired state when its host reports it";

  // The cluster's owner runs a clustered VM, under its stored spelling.
  this->ownCV1();
  EXPECT_EQ(this->queued(this->op("cv1", "clone", R"({"name":"cv2","datastore":"C:\\ClusterStorage\\v1"})")).hostName,
            "h1");

  // Covers a store error before the job exists and one while it is queued. The name x1 can be used
  // in both rounds because a clone request does not declare the new VM.
  for (const char* failing : {"GetVM", "EnqueueJob"}) {
    SCOPED_TRACE(failing);
    this->failing_->FailOnCall(failing, 1);
    EXPECT_EQ(this->op("web01", "clone", R"({"name":"x1","datastore":"D:\\VMs"})").code(), 500);
  }
}

TYPED_TEST(VmMoveStorage, Refusals) {
  this->putVM("nodisks", "h1", "", {});
  // The two file names differ only in letter case, which would be one and the same file in a
  // Windows folder. The refusal quotes the second disk's spelling.
  this->putVM("twins", "h1", "", {{.path = "D:\\a\\d.vhdx"}, {.path = "E:\\b\\D.vhdx"}});
  this->putVM("nofile", "h1", "", {{.path = "D:\\a\\x.vhdx"}, {.path = "D:\\a\\"}});
  this->putVM("orphan", "", "c1", {{.path = "D:\\a\\o.vhdx"}});
  // Moving to E:\VMs adds the VM's name as a folder, so the planned path is exactly the one this
  // disk has.
  this->putVM("placed", "h1", "", {{.path = "E:\\VMs\\placed\\placed.vhdx"}});
  // d is the datastore as the refusal shows it, after its trailing backslashes are gone.
  auto clustered = [](std::string_view d) {
    return "cv1 is clustered, so its files must stay on shared storage — " + std::string(d) +
           " is local to one node, and moving there would leave a role that cannot fail over. Choose a cluster "
           "shared volume.";
  };
  // The orphan row would break two rules at once, having no holder and a local target for a
  // clustered VM; its 409 fixes that the holder is looked up first. A VM without disks gets the
  // "already has its disks" answer, since a plan for no disks counts as all there.
  const Refusal cases[] = {
      {"bad body", "web01", "{", 400, "invalid body: "},
      {"no datastore", "web01", this->datastore("\\\\\\"), 400, "a destination datastore is required"},
      {"no such VM", "nope", this->datastore("E:\\VMs"), 404, "vm not found"},
      {"no holder, before the shared-storage rule", "orphan", this->datastore("D:\\VMs"), 409,
       "cannot determine the host holding orphan"},
      {"no disks", "nodisks", this->datastore("E:\\VMs"), 409, "nodisks already has its disks on E:\\VMs"},
      {"already there, in another case", "placed", this->datastore("e:\\vms\\"), 409,
       "placed already has its disks on e:\\vms"},
      {"twins", "twins", this->datastore("F:\\VMs"), 409,
       "disks 1 and 2 of twins have the same file name (D.vhdx), so moving them into one folder would overwrite one "
       "with the other"},
      {"no file name", "nofile", this->datastore("F:\\VMs"), 409,
       "disk 2 of nofile has no file name in its path (D:\\a\\), so it cannot be moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->op(c.vm, "move-storage", c.body);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    // The decoder's own words follow the prefix here, so this row cannot be compared in full as
    // the others are.
    if (c.code == 400 && std::string_view(c.name) == "bad body") {
      EXPECT_THAT(rec.body(), ::testing::HasSubstr("invalid body: "));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  // A clustered VM: local folders and the bare volume folder are refused.
  this->ownCV1();
  // The datastore as given, and as the refusal shows it (without its
  // trailing backslashes).
  const std::pair<const char*, const char*> local[] = {
      {"D:\\VMs", "D:\\VMs"},
      {"C:\\ClusterStorage", "C:\\ClusterStorage"},
      {"C:\\ClusterStorage\\", "C:\\ClusterStorage"},
  };
  for (const auto& [given, shown] : local) {
    auto rec = this->op("cv1", "move-storage", this->datastore(given));
    EXPECT_EQ(rec.code(), 400) << given;
    EXPECT_EQ(rec.body(), ErrorBody(clustered(shown)));
  }
  this->expectNothingQueued();
}

TYPED_TEST(VmMoveStorage, QueuesEveryPlannedPathAndSettles) {
  // The trailing backslash is dropped before the VM's name is added, giving E:\VMs\web01 with no
  // doubled separator.
  auto job = this->queued(this->op("web01", "move-storage", this->datastore("E:\\VMs\\")));
  EXPECT_EQ(job.kind, "VMMoveStorage");
  EXPECT_EQ(job.hostName, "h1");
  // Job parameters are plain strings, so the list of planned paths travels as JSON text, one entry
  // per disk in disk order. The settlement below takes its new paths from this job.
  EXPECT_EQ(job.params, (types::JobParams{{"vm", "web01"}, {"dest", "E:\\VMs\\web01"},
                                           {"disks", R"(["E:\\VMs\\web01\\web01.vhdx"])"}}));
  auto audits = this->jobsOfKind("VMMoveStorage");
  const auto& audit = audits.at(0).state == "Succeeded" ? audits[0] : audits.at(1);
  EXPECT_EQ(audit.message, "move web01's storage to E:\\VMs\\web01 on h1");
  EXPECT_EQ(audit.params, (types::JobParams{{"vm", "web01"}, {"dest", "E:\\VMs\\web01"}, {"host", "h1"}}));

  // Two moves in a row are both queued.
  this->queued(this->op("web01", "move-storage", this->datastore("F:\\VMs")));
  // Audit records are stored as Succeeded, so only the two move jobs count as pending.
  EXPECT_EQ(this->pending().size(), 2u);

  // The agent service's settlement of the first.
  templates::ApplyMovedDiskPaths(Context(), this->S(), Logger::Discard(), "Succeeded", job);
  // job is still the first move, because the second one's result was not kept, so the stored path
  // must become the one on E: and not on F:.
  auto disks = this->vm("web01")->spec.disks;
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].path, "E:\\VMs\\web01\\web01.vhdx");
  // The declared 1 GiB is gone: settling a move clears the disk's size along with replacing its
  // path.
  EXPECT_EQ(disks[0].sizeBytes, 0u);

  // A clustered VM moves under C:\ClusterStorage\, spelt as given.
  this->ownCV1();
  job = this->queued(this->op("cv1", "move-storage", this->datastore("c:/clusterstorage/volume1")));
  EXPECT_EQ(job.hostName, "h1");
  // Only the separator before the VM's name is a backslash; the slashes and letter case the
  // operator typed are passed on to the host unchanged.
  EXPECT_EQ(job.params.at("dest"), "c:/clusterstorage/volume1\\cv1");
  EXPECT_EQ(this->queued(this->op("cv1", "move-storage", this->datastore("\\\\fs01\\vms"))).params.at("dest"),
            "\\\\fs01\\vms\\cv1");

  this->failing_->FailOnCall("EnqueueJob", 1);
  EXPECT_EQ(this->op("web01", "move-storage", this->datastore("G:\\VMs")).code(), 500);
}

TYPED_TEST(VmRename, Refusals) {
  // Declared on h2 while web01 runs on h1: a new name must be unused in the whole inventory and
  // not just on the VM's own host.
  this->putVM("web02", "h2", "", {});
  this->putVM("orphan", "", "c1", {});
  std::string e101;
  for (int i = 0; i < 101; i++) e101 += "é";
  // "nope" does not exist, yet renaming it to NOPE answers 400 and not 404, so the same-name
  // check, which ignores case, runs before the store is read. The name " .. " shows that blanks
  // are trimmed before the naming rules apply.
  const Refusal cases[] = {
      {"101 characters", "web01", R"({"newName":")" + e101 + R"("})", 400,
       "that name is longer than 100 characters, which Hyper-V will refuse"},
      {"a colon", "web01", R"({"newName":"a:b"})", 400,
       "a VM name cannot contain \\ / : * ? \" < > or |, because it is used as a folder name for the VM's files"},
      {"dot", "web01", R"({"newName":"."})", 400,
       "a VM name cannot be \".\" or \"..\", because it is used as a folder name for the VM's files"},
      {"dot dot", "web01", R"({"newName":" .. "})", 400,
       "a VM name cannot be \".\" or \"..\", because it is used as a folder name for the VM's files"},
      {"the same name, before the VM is read", "nope", R"({"newName":"NOPE"})", 400, "nope already has that name"},
      {"no such VM", "nope", R"({"newName":"web03"})", 404, "vm not found"},
      {"name declared", "web01", R"({"newName":"web02"})", 409, "a VM named web02 is already declared here"},
      {"no holder", "orphan", R"({"newName":"o2"})", 409, "cannot determine the host holding orphan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->op(c.vm, "rename", c.body);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    EXPECT_EQ(rec.body(), ErrorBody(c.error));
  }
  this->expectNothingQueued();
}

TYPED_TEST(VmRename, QueuesAuditsAndSettles) {
  // A host named like the VM: the audit record must never reach it as a job.
  types::Host twin;
  // Since audit records hold the VM's name in hostName, this host would be offered the record if
  // it were ever stored as pending.
  twin.meta.name = "web01";
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), twin));
  auto job = this->queued(this->op("web01", "rename", R"({"newName":" web02 "})"));
  EXPECT_EQ(job.kind, "VMRename");
  EXPECT_EQ(job.hostName, "h1");
  // The cluster parameter is present for a standalone VM too, as an empty string.
  EXPECT_EQ(job.params, (types::JobParams{{"vm", "web01"}, {"newName", "web02"}, {"cluster", ""}}));
  auto audits = this->jobsOfKind("VMRename");
  const auto& audit = audits.at(0).state == "Succeeded" ? audits[0] : audits.at(1);
  EXPECT_EQ(audit.hostName, "web01");
  EXPECT_EQ(audit.state, "Succeeded");
  EXPECT_EQ(audit.message, "rename web01 to web02 on h1");
  EXPECT_EQ(audit.params, (types::JobParams{{"vm", "web01"}, {"newName", "web02"}, {"host", "h1"}, {"cluster", ""}}));
  auto forTwin = this->S().ListPendingJobsByHost(Context(), "web01");
  ASSERT_TRUE(forTwin);
  EXPECT_TRUE(forTwin->empty());

  // Queuing the job left the declared name alone; settling it moves the record to web02. The last
  // request of this test depends on that, as it renames web02.
  templates::ApplyRename(Context(), this->S(), Logger::Discard(), "Succeeded", job);
  EXPECT_TRUE(this->vm("web02"));
  EXPECT_FALSE(this->vm("web01"));

  this->ownCV1();
  job = this->queued(this->op("cv1", "rename", R"({"newName":"cv9"})"));
  EXPECT_EQ(job.params.at("cluster"), "c1");
  bool found = false;
  // By now the list also holds the rename of web01 and the pending job for cv1, so the audit
  // record is looked for by its message and not by position.
  for (const auto& a : this->jobsOfKind("VMRename")) {
    found = found || a.message == "rename cv1 to cv9 on h1, and its cluster group with it";
  }
  EXPECT_TRUE(found);

  // 100 characters pass.
  std::string e100;
  // 200 bytes but 100 characters, the longest name accepted; the handler must count as the naming
  // rule does.
  for (int i = 0; i < 100; i++) e100 += "é";
  EXPECT_EQ(this->op("web02", "rename", R"({"newName":")" + e100 + R"("})").code(), 202);
}

TYPED_TEST(HostInMaintenance, ReasonsAndFailures) {
  // Stores a host's desired record, replacing what SetUp declared for h1 and h2. A failed
  // assertion returns from the lambda only.
  auto set = [&](const std::string& host, std::optional<types::MaintenanceSpec> m) {
    types::Host h;
    h.meta.name = host;
    h.spec.maintenance = std::move(m);
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  };
  set("h1", types::MaintenanceSpec{.enabled = true, .reason = "firmware"});
  set("h2", types::MaintenanceSpec{.enabled = true, .reason = ""});
  set("h3", types::MaintenanceSpec{.enabled = false, .reason = "done"});
  types::HostStatus reported;
  reported.phase = "Ready";
  ASSERT_TRUE(this->S().PutStatus(Context(), "h4", reported));  // no desired record
  auto& srv = *this->srv_;
  const Context ctx;
  // The reason comes back with a leading space and brackets, ready to be put behind a host name in
  // a message; with an empty reason the text is empty, so no bare "()" appears.
  EXPECT_EQ(srv.hostInMaintenance(ctx, "h1"), (std::pair<std::string, bool>{" (firmware)", true}));
  EXPECT_EQ(srv.hostInMaintenance(ctx, "h2"), (std::pair<std::string, bool>{"", true}));
  // The reason "done" is still stored, but it is not returned once maintenance is off.
  EXPECT_EQ(srv.hostInMaintenance(ctx, "h3"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(srv.hostInMaintenance(ctx, "h4"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(srv.hostInMaintenance(ctx, "H1"), (std::pair<std::string, bool>{"", false})) << "exact name";
  this->failing_->FailOnCall("GetHost", 1);
  // A failed read gives the same answer as a host out of maintenance, even though h1 was reported
  // as in maintenance just above. Callers cannot tell the two apart from the result.
  EXPECT_EQ(srv.hostInMaintenance(ctx, "h1"), (std::pair<std::string, bool>{"", false}));
}

}  // namespace
}  // namespace wendrel::rest
