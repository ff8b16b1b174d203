// PullDesiredState and the rules behind it: the former choice, the routing
// of clustered VMs, secrets and jobs. The rules are tested on their own
// first, then through a real loopback channel on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/types/enums.h"
#include "centre/grpc/handout.h"
#include "centre/grpc/handout_test_support.h"

namespace wendrel::agent {
namespace {

using namespace pulltest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Names = std::vector<std::string>;

// ===========================================================================
// The rules on their own.

TEST(VmRouting, FNV1aVectors) {
  // The empty string hashes to the FNV-1a offset basis, since no byte is mixed in. "web" and "Web"
  // are here because the routing tests below build on them: over three members 0x0FD9BC91 leaves
  // remainder 1 and 0x72645431 leaves 2, so a change to the hash shows here before it shows as a
  // misrouted VM.
  const struct {
    const char* in;
    uint32_t want;
  } cases[] = {
      {"", 0x811C9DC5u},    {"a", 0xE40C292Cu},   {"foobar", 0xBF9CF968u},
      {"web", 0x0FD9BC91u}, {"Web", 0x72645431u},
  };
  for (const auto& c : cases) EXPECT_EQ(FNV1a32(c.in), c.want) << c.in;
}

// Builds a cluster in memory, without a store. Members stay optional so that a list never set and
// an empty list can be tested apart. Owners become status entries in the order given, and the same
// VM may appear twice, which the cases on empty and first owners depend on.
types::Cluster clusterOf(std::optional<Names> members,
                         std::vector<std::pair<std::string, std::string>> owners = {}) {
  types::Cluster c;
  c.meta.name = "c1";
  c.spec.members = std::move(members);
  for (auto& [vm, owner] : owners) {
    types::ClusterVMStatus s;
    s.name = vm;
    s.ownerNode = owner;
    c.status.vms.push_back(s);
  }
  return c;
}

// Covers each way an owner is settled. With abc, "web" hashes to index 1, node-b, and "Web" to
// index 2, node-c, so a case that wants node-b for "web" shows that the reported owner was set
// aside. A reported owner comes back in the status's spelling, here "NODE-A", so callers must
// compare it ignoring case.
TEST(VmRouting, OwnerIsTheReportedMemberElseTheHash) {
  const Names abc = {"node-a", "node-b", "node-c"};
  const struct {
    const char* what;
    // Both names are passed on exactly as written; the routing folds the case of owners but not of
    // VM names.
    const char* vm;
    std::optional<Names> members;
    std::vector<std::pair<std::string, std::string>> owners;
    const char* want;
  } cases[] = {
      {"hash of web", "web", abc, {}, "node-b"},
      {"hash keeps letter case", "Web", abc, {}, "node-c"},
      {"reported member as reported", "web", abc, {{"web", "NODE-A"}}, "NODE-A"},
      {"reported non-member falls to the hash", "web", abc, {{"web", "node-z"}}, "node-b"},
      {"empty owner passed over", "web", abc, {{"web", ""}, {"web", "node-c"}}, "node-c"},
      {"first owner decides", "web", abc, {{"web", "node-z"}, {"web", "node-a"}}, "node-b"},
      {"entry names match exactly", "web", abc, {{"WEB", "node-a"}}, "node-b"},
      {"other VMs' owners ignored", "web", abc, {{"db", "node-a"}}, "node-b"},
      {"no members: reported owner stands", "web", Names{}, {{"web", "elsewhere"}}, "elsewhere"},
      {"no members, no report", "web", Names{}, {}, ""},
      {"members never set", "web", std::nullopt, {}, ""},
      {"one member", "Web", Names{"solo"}, {}, "solo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clusterVMOwner(c.vm, clusterOf(c.members, c.owners)), c.want) << c.what;
  }
}

// Ranks come from the two flags: both is 0, speaks 1, fresh 2, and neither has none. The rank 1
// over rank 2 pair is run in both list orders, so position alone cannot explain the result;
// position counts when ranks tie or nobody ranks.
TEST(FormerChoice, RankAndWalk) {
  const formerCandidate both{.speaks = true, .fresh = true};
  const formerCandidate speaks{.speaks = true, .fresh = false};
  const formerCandidate fresh{.speaks = false, .fresh = true};
  const formerCandidate neither{};
  const struct {
    const char* what;
    Names members;
    // Keyed by lower-cased name while members keep their own spelling. In the last case "HV1" is
    // found under "hv1" with rank 0, beats "hv2" with rank 2, and is returned as "HV1".
    std::map<std::string, formerCandidate> candidates;
    const char* want;
  } cases[] = {
      {"rank 1 over rank 2", {"a", "b"}, {{"a", fresh}, {"b", speaks}}, "b"},
      {"rank 1 over rank 2, listed first", {"b", "a"}, {{"a", fresh}, {"b", speaks}}, "b"},
      {"tie to the first listed", {"a", "b"}, {{"a", speaks}, {"b", speaks}}, "a"},
      {"rank 0 ends the walk", {"a", "b", "c"}, {{"a", speaks}, {"b", both}, {"c", both}}, "b"},
      {"unranked passed over", {"a", "b"}, {{"a", neither}, {"b", fresh}}, "b"},
      {"no rank: first listed", {"a", "b"}, {{"a", neither}, {"b", neither}}, "a"},
      {"no candidates: first listed", {"a", "b"}, {}, "a"},
      {"no members", {}, {{"a", both}}, ""},
      {"keys are lower-cased names", {"hv2", "HV1"}, {{"hv1", both}, {"hv2", fresh}}, "HV1"},
  };
  for (const auto& c : cases) EXPECT_EQ(rankFormer(c.members, c.candidates), c.want) << c.what;
}

// The node check is a short list of exact refusals, so "down" in lower case, "Paused" and an empty
// node all count as speaking. The service check works the other way round: any text but "Running"
// refuses, and an empty service, which means nothing was reported, does not.
TEST(FormerChoice, WhenAMemberSpeaks) {
  const struct {
    const char* node;
    const char* service;
    bool speaks;
  } cases[] = {
      {"Up", "Running", true},           {"Up", "", true},           {"", "", true},
      {"Paused", "RUNNING", true},       {"Up", "running", true},    {"down", "Running", true},
      {"Up", "Stopped", false},          {"Down", "Running", false}, {"Isolated", "", false},
      {"Quarantined", "Running", false},
  };
  for (const auto& c : cases) {
    types::HostStatus st;
    st.clusterNode = c.node;
    st.clusterService = c.service;
    // Each status is tried with both flags to show that the two facts are independent: being
    // offline does not stop a member from speaking, and a "Down" node can still be fresh.
    for (bool online : {true, false}) {
      const formerCandidate got = candidateFrom(st, online);
      EXPECT_EQ(got.speaks, c.speaks) << c.node << "/" << c.service;
      EXPECT_EQ(got.fresh, online);
    }
  }
}

// ===========================================================================
// Through the service.

template <class F>
class AgentPull : public AgentFixture<F> {};
// Runs every test of the suite once for each store type in Stores, so the backends are held to the
// same replies. The test bodies reach fixture members through this-> because the base class
// depends on the template parameter.
TYPED_TEST_SUITE(AgentPull, Stores, StoreNames);

template <class F>
class FormerChoiceOnPull : public AgentFixture<F> {};
TYPED_TEST_SUITE(FormerChoiceOnPull, Stores, StoreNames);

template <class F>
class VmRoutingOnPull : public AgentFixture<F> {};
TYPED_TEST_SUITE(VmRoutingOnPull, Stores, StoreNames);

// Fields 4 to 7 of a reply, for comparing two replies' parts.
std::string partsOf(v1::PullDesiredStateResponse r) {
  // The reply is taken by value, so clearing and sorting leave the caller's copy as it was. VMs
  // and jobs are not sorted, which means that a change in their order makes two replies differ.
  r.clear_has_desired_state();
  r.clear_unchanged();
  r.clear_host();
  // Secrets come in no fixed order.
  std::sort(r.mutable_secrets()->begin(), r.mutable_secrets()->end(),
            [](const v1::Secret& a, const v1::Secret& b) { return a.name() < b.name(); });
  return r.DebugString();
}

// Walks one host through the three answers a pull can give: an empty reply for an unknown host, a
// full one, and an unchanged one that leaves out the host record yet still carries the cluster,
// VMs, secrets and jobs. Those parts can change without the host's generation moving, so they must
// go out on each pull.
TYPED_TEST(AgentPull, ThreeReplyShapes) {
  // A host nobody authored gets nothing, not even its pending job.
  this->Enqueue("ghost", "Resync");
  const Pulled none = this->Pull("ghost");
  ASSERT_TRUE(none.status.ok()) << none.status.error_message();
  // A serialised size of zero covers every field at once: has_desired_state is false too, and that
  // is how the agent tells an unknown host from a known one with nothing to do.
  EXPECT_EQ(none.reply.ByteSizeLong(), 0u) << none.reply.DebugString();

  types::Host h;
  h.meta.name = "host01";
  h.spec.fqdn = "host01.lab.example";
  h.spec.rebootPolicy = "Never";
  h.spec.clusterMembership = types::ClusterMembershipSpec{"c1"};
  h.spec.isoLibrary = types::ISOLibrarySpec{.path = "\\\\nas\\iso", .credentialSecret = "iso"};
  // Keeps the record the store returns, since the uid and generation compared below are set on it
  // and not on h.
  const types::Host stored = Must(this->S().PutDesiredHost(this->ctx_, h));
  this->PutCluster("c1", {"host01"});
  // One VM by each route. "clustered" names no host and falls to host01 because any hash modulo
  // one member is 0.
  this->PutVM("pinned", "host01");
  this->PutVM("clustered", "", "c1");
  Must(this->S().PutSecret(this->ctx_, {"iso", "SMBCredential", {{"username", "u"}}}));
  this->Enqueue("host01", "Resync");

  v1::PullDesiredStateRequest req;
  req.set_host_name("host01");
  req.set_uid("not-the-hosts-uid");  // never read
  const Pulled full = this->Pull(req);
  ASSERT_TRUE(full.status.ok()) << full.status.error_message();
  EXPECT_TRUE(full.reply.has_desired_state());
  EXPECT_FALSE(full.reply.unchanged());
  ASSERT_TRUE(full.reply.has_host());
  EXPECT_EQ(full.reply.host().meta().name(), "host01");
  EXPECT_EQ(full.reply.host().meta().uid(), stored.meta.uid);
  EXPECT_EQ(full.reply.host().spec().reboot_policy(), v1::REBOOT_POLICY_NEVER);
  EXPECT_TRUE(full.reply.has_cluster_assignment());
  // The order is part of the check: by name alone "clustered" would come first, but pinned VMs
  // precede clustered ones.
  EXPECT_THAT(VMNames(full.reply), ElementsAre("pinned", "clustered"));
  EXPECT_THAT(SecretNames(full.reply), ElementsAre("iso"));
  EXPECT_THAT(JobKinds(full.reply), ElementsAre("Resync"));

  // The generation the agent holds: unchanged without the host, every
  // other part as in a full reply.
  const Pulled same = this->Pull("host01", stored.meta.generation);
  ASSERT_TRUE(same.status.ok());
  EXPECT_TRUE(same.reply.has_desired_state());
  EXPECT_TRUE(same.reply.unchanged());
  EXPECT_FALSE(same.reply.has_host());
  EXPECT_EQ(partsOf(same.reply), partsOf(full.reply));

  // Any other generation gets the host again.
  for (int64_t known : {int64_t{0}, stored.meta.generation + 1, int64_t{-1}}) {
    const Pulled again = this->Pull("host01", known);
    ASSERT_TRUE(again.status.ok());
    EXPECT_FALSE(again.reply.unchanged()) << known;
    EXPECT_TRUE(again.reply.has_host()) << known;
    EXPECT_EQ(partsOf(again.reply), partsOf(full.reply));
  }
}

// An empty name is the caller's error and fails the call, whereas a name that finds nothing is a
// normal answer with OK status. The host name is matched by exact case here, unlike cluster
// members and job targets.
TYPED_TEST(AgentPull, HostNameIsRequiredAndReadExactly) {
  const Pulled empty = this->Pull("");
  EXPECT_EQ(empty.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(empty.status.error_message(), "host_name is required");

  this->PutHost("host01");
  const Pulled other = this->Pull("HOST01");
  ASSERT_TRUE(other.status.ok());
  EXPECT_FALSE(other.reply.has_desired_state());
}

TYPED_TEST(AgentPull, ClusterMustBeAuthoredUnderTheExactName) {
  this->PutHost("hv1", "c1");
  // Nothing under that name, then a status-only record, then a cluster
  // authored under another letter case: none is an assignment.
  auto expectNone = [&](const char* what) {
    const Pulled p = this->Pull("hv1");
    ASSERT_TRUE(p.status.ok());
    EXPECT_TRUE(p.reply.has_desired_state()) << what;
    EXPECT_FALSE(p.reply.has_cluster_assignment()) << what;
  };
  expectNone("missing");
  // Writing a status creates a record for the cluster without a spec, so finding something under
  // the name is not enough; the cluster must have been authored.
  Must(this->S().PutClusterStatus(this->ctx_, "c1", types::ClusterStatus{}));
  expectNone("status only");
  this->PutCluster("C1", {"hv1"});
  expectNone("other case");
  EXPECT_THAT(this->Log().matching({"level=WARN msg=\"host declares cluster membership but cluster "
                                    "is not authored\" host=hv1 cluster=c1\n"}),
              SizeIs(3));

  // The host's reference to its cluster needs the exact name, but the member list is compared
  // ignoring case: "HV1" makes hv1 a member, and the list goes out in the spelling it was written
  // in.
  this->PutCluster("c1", {"HV1", "hv2"});
  const Pulled p = this->Pull("hv1");
  ASSERT_TRUE(p.reply.has_cluster_assignment());
  const auto& a = p.reply.cluster_assignment();
  EXPECT_TRUE(a.is_member());
  EXPECT_EQ(a.cluster().meta().name(), "c1");
  EXPECT_THAT(a.cluster().spec().members(), ElementsAre("HV1", "hv2"));
}

TYPED_TEST(AgentPull, OnlyTheNamedSecretsGoOutAndNeverTheBMCs) {
  // More secrets are stored than are named anywhere in the specs, so a handout of everything in
  // the store would fail the size checks.
  for (const char* name : {"bmc", "iso", "dj", "pk", "ak", "chap", "cchap", "ciso", "unused"}) {
    Must(this->S().PutSecret(this->ctx_,
                             {name, "DomainCredential", {{"username", name}, {"password", "pw"}}}));
  }
  types::Host h;
  h.meta.name = "hv1";
  h.spec.bmc = types::BMCSpec{};
  h.spec.bmc->credentialSecret = "bmc";
  h.spec.isoLibrary = types::ISOLibrarySpec{.path = "\\\\nas\\iso", .credentialSecret = "iso"};
  Must(this->S().PutDesiredHost(this->ctx_, h));

  Pulled p = this->Pull("hv1");
  ASSERT_TRUE(p.status.ok());
  ASSERT_THAT(p.reply.secrets(), SizeIs(1));
  // Refers into p.reply, so it must not be used once p is assigned again further down.
  const v1::Secret& s = p.reply.secrets(0);
  EXPECT_EQ(s.name(), "iso");
  EXPECT_EQ(s.type(), "DomainCredential");
  EXPECT_EQ(s.data().size(), 2u);
  EXPECT_EQ(s.data().at("username"), "iso");
  EXPECT_EQ(s.data().at("password"), "pw");

  // Every field that names one, each name once, the cluster's two included.
  h.spec.domainJoin = types::DomainJoinSpec{};
  h.spec.domainJoin->credentialSecret = "dj";
  h.spec.windowsLicence = types::WindowsLicenceSpec{};
  h.spec.windowsLicence->productKeySecret = "pk";
  h.spec.windowsLicence->activationKeySecret = "ak";
  h.spec.storage.iscsi = types::ISCSIStorageSpec{};
  h.spec.storage.iscsi->credentialSecret = "chap";
  // Joining the cluster brings in the names its spec holds. There are then seven references, five
  // on the host and two on the cluster, but both name "iso", which leaves six secrets.
  h.spec.clusterMembership = types::ClusterMembershipSpec{"c1"};
  Must(this->S().PutDesiredHost(this->ctx_, h));
  types::Cluster c;
  c.meta.name = "c1";
  c.spec.members = Names{"hv1"};
  c.spec.storage = types::ClusterStorageSpec{};
  c.spec.storage->kind = "iSCSI";
  c.spec.storage->iscsi = types::ISCSIStorageSpec{};
  c.spec.storage->iscsi->credentialSecret = "cchap";
  c.spec.isoLibrary = types::ISOLibrarySpec{.path = "\\\\nas\\iso", .credentialSecret = "iso"};
  Must(this->S().PutCluster(this->ctx_, c));
  p = this->Pull("hv1");
  ASSERT_TRUE(p.status.ok());
  EXPECT_THAT(SecretNames(p.reply), UnorderedElementsAre("iso", "dj", "pk", "ak", "chap", "cchap"));
  // SecretNames is compared with a std::set in the fault tests, so it cannot show a duplicate.
  // Counting the raw entries is what proves that "iso" was sent once.
  EXPECT_THAT(p.reply.secrets(), SizeIs(6));

  // A name nothing is stored under is skipped with a warning.
  c.spec.isoLibrary->credentialSecret = "gone";
  // With the cluster now naming "gone", "iso" still goes out because the host names it too. One
  // missing secret must not hold back the others.
  Must(this->S().PutCluster(this->ctx_, c));
  p = this->Pull("hv1");
  EXPECT_THAT(SecretNames(p.reply), UnorderedElementsAre("iso", "dj", "pk", "ak", "chap", "cchap"));
  EXPECT_THAT(this->Log().matching({"level=WARN msg=\"host references unknown secret\" secret=gone "
                                    "host=hv1\n"}),
              SizeIs(1));
}

TYPED_TEST(AgentPull, PendingJobsIgnoreCaseAndGoOutUntilSettled) {
  this->PutHost("host01");
  // Queued under another letter case than the host's name. It must still be found, and it must
  // come before "CreateVM", which was queued later.
  const types::Job resync = this->Enqueue("HOST01", "Resync", {{"password", "s3cret"}});
  const types::Job create = this->Enqueue("host01", "CreateVM");
  const types::Job done = this->Enqueue("host01", "DeleteVM");
  // Settles the job before the first pull, so "DeleteVM" must be absent from both replies.
  Must(this->S().UpdateJobState(this->ctx_, done.id, "Succeeded", "ok"));
  this->Enqueue("host02", "Resync");

  // Pulls twice because handing a job out does not consume it: it stays pending until its state is
  // updated. An agent must therefore expect to see the same job id again.
  for (int pull = 1; pull <= 2; ++pull) {
    SCOPED_TRACE(pull);
    const Pulled p = this->Pull("host01");
    ASSERT_TRUE(p.status.ok());
    ASSERT_THAT(JobKinds(p.reply), ElementsAre("Resync", "CreateVM"));
    const v1::Job& j = p.reply.jobs(0);
    EXPECT_EQ(j.id(), resync.id);
    // The job keeps the spelling it was queued with, not that of the host that pulled it.
    EXPECT_EQ(j.host_name(), "HOST01");
    EXPECT_EQ(j.state(), "Pending");
    EXPECT_EQ(j.message(), "");
    ASSERT_EQ(j.params().size(), 1u);
    EXPECT_EQ(j.params().at("password"), "s3cret");  // scrubbed only once settled
    EXPECT_EQ(p.reply.jobs(1).id(), create.id);
  }
}

TYPED_TEST(AgentPull, QuiescedHostGetsNoJobsWhateverTheLetterCase) {
  this->PutHost("host1");
  this->Enqueue("host1", "Resync");
  // The quiesce lasts until the returned release is called, so it has to be held across the first
  // pull. Begin is given "HOST1" while the agent pulls as "host1", and the log line uses the
  // agent's spelling.
  quiesce::Release release = this->Quiesce().Begin("HOST1", "agent upgrade");

  Pulled p = this->Pull("host1");
  ASSERT_TRUE(p.status.ok());
  EXPECT_TRUE(p.reply.has_host());
  EXPECT_THAT(p.reply.jobs(), IsEmpty());
  EXPECT_THAT(this->Log().matching({"level=INFO msg=\"withholding jobs from a quiesced host\" "
                                    "host=host1 reason=\"agent upgrade\"\n"}),
              SizeIs(1));

  release();
  // The job was withheld and not dropped: once released, it arrives on the next pull without being
  // queued again.
  p = this->Pull("host1");
  EXPECT_THAT(JobKinds(p.reply), ElementsAre("Resync"));
}

// --- former choice

TYPED_TEST(FormerChoiceOnPull, SpeakingOfflineMemberBeatsFreshIsolatedOne) {
  this->PutHost("isolated", "c1");
  this->PutHost("quiet", "c1");
  this->PutStatus("isolated", 1, /*online=*/true, "Isolated", "Running");
  this->PutStatus("quiet", 1, /*online=*/false, "Up", "Running");
  // "isolated" is fresh but does not speak, rank 2; "quiet" speaks but is offline, rank 1. Running
  // both list orders shows that rank decides and not position.
  for (const Names& order : {Names{"isolated", "quiet"}, Names{"quiet", "isolated"}}) {
    SCOPED_TRACE(order.front());
    this->PutCluster("c1", order);
    // Both members are pulled, since each agent works out the former in its own pull and the
    // answers have to agree on a single one.
    const Pulled quiet = this->Pull("quiet");
    const Pulled isolated = this->Pull("isolated");
    ASSERT_TRUE(quiet.reply.has_cluster_assignment());
    ASSERT_TRUE(isolated.reply.has_cluster_assignment());
    EXPECT_TRUE(quiet.reply.cluster_assignment().is_former());
    EXPECT_TRUE(isolated.reply.cluster_assignment().is_member());
    EXPECT_FALSE(isolated.reply.cluster_assignment().is_former());
  }
}

TYPED_TEST(FormerChoiceOnPull, NonMemberIsNeverFormer) {
  // hv9 declares a membership the cluster's spec does not list; the first
  // listed member has no view, so it is the former by default.
  this->PutHost("hv9", "c1");
  this->PutStatus("hv9", 1);
  this->PutCluster("c1", {"hv1"});
  Pulled p = this->Pull("hv9");
  ASSERT_TRUE(p.reply.has_cluster_assignment());
  EXPECT_FALSE(p.reply.cluster_assignment().is_member());
  EXPECT_FALSE(p.reply.cluster_assignment().is_former());

  // With no members the former is the empty string, which must not be taken for a match with the
  // host that is asking.
  this->PutCluster("c1", {});
  p = this->Pull("hv9");
  ASSERT_TRUE(p.reply.has_cluster_assignment());
  EXPECT_FALSE(p.reply.cluster_assignment().is_former());
}

// Takes the members from unsettled to settled one step at a time. hv1 is listed first and all
// statuses are written with the same defaults, so hv1 stays the choice throughout and is_former
// changes with the settling alone.
TYPED_TEST(FormerChoiceOnPull, FormationWithheldUntilMembersSettle) {
  const types::Host hv1 = this->PutHost("hv1", "c1");
  this->PutHost("hv2", "c1");
  this->PutCluster("c1", {"hv1", "hv2", "hv3"}, /*switches=*/true);
  this->PutStatus("hv1", hv1.meta.generation);
  // hv2 has no status yet; hv3 has a status and no desired record.
  this->PutStatus("hv3", 1);
  auto former = [&] {
    const Pulled p = this->Pull("hv1");
    EXPECT_TRUE(p.status.ok());
    return p.reply.cluster_assignment().is_former();
  };
  EXPECT_FALSE(former());
  // The log writer quotes the list here because it holds a space; with a single name, as in the
  // later check, there are no quotes.
  EXPECT_THAT(this->Log().matching({"level=INFO msg=\"withholding cluster formation: members not "
                                    "settled\" cluster=c1 waitingOn=\"[hv2 hv3]\"\n"}),
              SizeIs(1));

  this->PutHost("hv3", "c1");
  this->PutStatus("hv3", 1);
  this->PutStatus("hv2", 0);  // behind its desired generation
  EXPECT_FALSE(former());
  EXPECT_THAT(this->Log().matching({"cluster=c1 waitingOn=[hv2]\n"}), SizeIs(1));

  // Catches up with generation 1, hv2's desired one. All three are now settled, so this pull logs
  // nothing and the total of withheld lines stays at two.
  this->PutStatus("hv2", 1);
  EXPECT_TRUE(former());
  EXPECT_THAT(this->Log().matching({"withholding cluster formation"}), SizeIs(2));
}

// Shows that the wait needs both conditions: the cluster declares switches, and no member is
// reported as formed. hv2 stays unsettled in every case, so whenever hv1 is former the gate was
// skipped rather than passed.
TYPED_TEST(FormerChoiceOnPull, GateOnlyForAnUnformedClusterWithSwitches) {
  this->PutHost("hv1", "c1");
  this->PutHost("hv2", "c1");  // never reports: unsettled throughout
  this->PutStatus("hv1", 1);
  const struct {
    bool switches;
    std::vector<std::string> formed;
    bool former;
  } cases[] = {
      {true, {}, false},
      {false, {}, true},
      {true, {"hv1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.switches << " " << c.formed.size());
    this->PutCluster("c1", {"hv1", "hv2"}, c.switches);
    types::ClusterStatus st;
    st.formedMembers = c.formed;
    // Written in every pass, even with an empty list, so that no formed members carry over from
    // one case to the next.
    Must(this->S().PutClusterStatus(this->ctx_, "c1", st));
    const Pulled p = this->Pull("hv1");
    ASSERT_TRUE(p.reply.has_cluster_assignment());
    EXPECT_EQ(p.reply.cluster_assignment().is_former(), c.former);
  }
}

TYPED_TEST(FormerChoiceOnPull, MembersSpelledInAnotherCaseAreReadByTheStoredName) {
  const types::Host hv1 = this->PutHost("hv1", "c1");
  const types::Host hv2 = this->PutHost("hv2", "c1");
  this->PutStatus("hv1", hv1.meta.generation);
  this->PutStatus("hv2", hv2.meta.generation);
  // The switches turn the settling gate on, and that gives the test its force. hv1 would be former
  // anyway as first in the list, but if "HV1" were not resolved to the stored "hv1" it would count
  // as unsettled and formation would be withheld.
  this->PutCluster("c1", {"HV1", "hv2"}, /*switches=*/true);

  const Pulled p = this->Pull("hv1");
  ASSERT_TRUE(p.reply.has_cluster_assignment());
  EXPECT_TRUE(p.reply.cluster_assignment().is_member());
  EXPECT_TRUE(p.reply.cluster_assignment().is_former());
  EXPECT_THAT(this->Log().matching({"withholding"}), IsEmpty());
  const Pulled other = this->Pull("hv2");
  EXPECT_FALSE(other.reply.cluster_assignment().is_former());
}

// --- VM routing

TYPED_TEST(VmRoutingOnPull, EachMemberGetsItsPinnedThenOwnedClusteredVMs) {
  for (const char* n : {"node-a", "node-b", "node-c"}) this->PutHost(n, "c1");
  this->PutCluster("c1", {"node-a", "node-b", "node-c"});
  this->PutVM("web", "", "c1");  // reported by a non-member: the hash gives node-b
  this->PutVM("Web", "", "c1");  // reported on NODE-A
  this->PutVM("app", "", "c1");  // hashed
  this->PutVM("dbs", "", "C1");  // another cluster by letter case
  // Stored out of name order, so the expected "aa-pin", "zz-pin" shows that the pinned VMs are
  // sorted.
  this->PutVM("zz-pin", "node-b");
  this->PutVM("aa-pin", "node-b");
  this->PutVM("other", "NODE-B");  // pinned placement is exact
  types::ClusterStatus st;
  for (auto [vm, owner] : {std::pair{"web", "node-z"}, std::pair{"Web", "NODE-A"}}) {
    types::ClusterVMStatus s;
    s.name = vm;
    s.ownerNode = owner;
    st.vms.push_back(s);
  }
  Must(this->S().PutClusterStatus(this->ctx_, "c1", st));
  // A VM's stored status travels with its spec. It is read back on node-b, where "web" sits at
  // index 2 after the two pinned VMs; the size is asserted first because the index relies on it.
  types::VMStatus webStatus;
  webStatus.phase = "Ready";
  webStatus.observedGeneration = 1;
  Must(this->S().PutVMStatus(this->ctx_, "web", webStatus));

  std::map<std::string, Names> got;
  for (const char* n : {"node-a", "node-b", "node-c"}) {
    const Pulled p = this->Pull(n);
    ASSERT_TRUE(p.status.ok());
    got[n] = VMNames(p.reply);
    if (std::string(n) == "node-b") {
      ASSERT_THAT(p.reply.vms(), SizeIs(3));
      EXPECT_EQ(p.reply.vms(2).status().phase(), v1::PHASE_READY);
      EXPECT_EQ(p.reply.vms(2).status().observed_generation(), 1);
    }
  }
  // "app" hashes to node-a (0x1F6A832C, remainder 0); "Web" would hash to
  // node-c but is reported on node-a.
  const std::map<std::string, Names> want = {
      {"node-a", {"Web", "app"}}, {"node-b", {"aa-pin", "zz-pin", "web"}}, {"node-c", {}}};
  EXPECT_EQ(got, want);
}

// The cluster VM has no member list to be routed by, so it goes to nobody. The pinned VM does not
// depend on the cluster and must still arrive.
TYPED_TEST(VmRoutingOnPull, NoClusterNoClusteredVMs) {
  this->PutHost("node-a", "c9");  // never authored
  this->PutVM("web", "", "c9");
  this->PutVM("pin", "node-a");
  const Pulled p = this->Pull("node-a");
  ASSERT_TRUE(p.status.ok());
  EXPECT_THAT(VMNames(p.reply), ElementsAre("pin"));
}

// ===========================================================================
// Failures and the cost of a pull, on the memory store.

class AgentPullFaults : public AgentFixture<MemoryStores> {
 protected:
  // hv1 in cluster c1 with a pinned and a clustered VM, a host secret, a
  // cluster secret and a pending job.
  void SetUp() override {
    // The base set-up has to come first, as the lines below already write through the store.
    AgentFixture::SetUp();
    types::Host h;
    h.meta.name = "hv1";
    h.spec.clusterMembership = types::ClusterMembershipSpec{"c1"};
    h.spec.isoLibrary = types::ISOLibrarySpec{.path = "\\\\nas\\iso", .credentialSecret = "iso"};
    Must(S().PutDesiredHost(ctx_, h));
    types::Cluster c;
    c.meta.name = "c1";
    c.spec.members = Names{"hv1"};
    c.spec.isoLibrary = types::ISOLibrarySpec{.path = "\\\\nas\\c", .credentialSecret = "ciso"};
    Must(S().PutCluster(ctx_, c));
    PutVM("pin", "hv1");
    PutVM("web", "", "c1");
    Must(S().PutSecret(ctx_, {"iso", "SMBCredential", {{"username", "u"}}}));
    Must(S().PutSecret(ctx_, {"ciso", "SMBCredential", {{"username", "c"}}}));
    Enqueue("hv1", "Resync");
  }
};

// The desired host read is the exception to the rule that a failed read empties one part: without
// it there is no telling whether the host is known, so the call fails. The agent gets a fixed
// text, while the store's own error goes to the log alone.
TEST_F(AgentPullFaults, DesiredHostReadFailureAnswersLookupFailed) {
  Faulty()->FailOn("GetDesiredHost");
  const Pulled p = Pull("hv1");
  EXPECT_EQ(p.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(p.status.error_message(), "lookup failed");
  EXPECT_THAT(Log().matching({"level=ERROR msg=\"get desired state failed\" host=hv1 "
                              "err=\"injected GetDesiredHost failure\"\n"}),
              SizeIs(1));
}

// One failing read, the lines it logs before the injected error, and what
// is left of the reply.
struct PartFault {
  // Names the store call to break. It also appears in the injected error text and becomes the
  // test's name.
  const char* op;
  std::vector<std::string> logged;
  bool assignment;
  Names vms;
  std::set<std::string> secrets;
  bool jobs;
};

// A single failed GetCluster produces three log lines: the assignment, the VM routing and the
// secrets share one stored result, errors included, and each reports it with its own message. What
// is left is what needs no cluster: the pinned VM, the host's own secret and the jobs.
const PartFault kPartFaults[] = {
    {"GetCluster",
     {"level=ERROR msg=\"get cluster for assignment failed\" cluster=c1 err=",
      "level=ERROR msg=\"get cluster for vm routing failed\" cluster=c1 err=",
      "level=ERROR msg=\"get cluster for secret delivery failed\" cluster=c1 host=hv1 err="},
     false,
     {"pin"},
     {"iso"},
     true},
    {"ListVMsByHost",
     {"level=ERROR msg=\"list vms for host failed\" host=hv1 err="},
     true,
     {"web"},
     {"iso", "ciso"},
     true},
    {"ListVMsByCluster",
     {"level=ERROR msg=\"list vms for cluster routing failed\" err="},
     true,
     {"pin"},
     {"iso", "ciso"},
     true},
    {"GetSecret",
     {"level=ERROR msg=\"resolve secret for host failed\" secret=iso err=",
      "level=ERROR msg=\"resolve secret for host failed\" secret=ciso err="},
     true,
     {"pin", "web"},
     {},
     true},
    {"ListPendingJobsByHost",
     {"level=ERROR msg=\"list pending jobs failed\" host=hv1 err="},
     true,
     {"pin", "web"},
     {"iso", "ciso"},
     false},
};

class AgentPullPartFailure : public AgentPullFaults,
                             public ::testing::WithParamInterface<PartFault> {};

// Breaks one read and checks the whole reply, not just the part concerned, so that a failure
// spreading into other parts is noticed.
TEST_P(AgentPullPartFailure, IsLoggedAndLeavesThatPartEmpty) {
  const PartFault& c = GetParam();
  Faulty()->FailOn(c.op);
  const Pulled p = Pull("hv1");
  ASSERT_TRUE(p.status.ok()) << p.status.error_message();
  EXPECT_TRUE(p.reply.has_host());
  EXPECT_EQ(p.reply.has_cluster_assignment(), c.assignment);
  EXPECT_EQ(VMNames(p.reply), c.vms);
  EXPECT_EQ(SecretNames(p.reply), c.secrets);
  EXPECT_EQ(p.reply.jobs_size(), c.jobs ? 1 : 0);
  for (const std::string& line : c.logged) {
    EXPECT_THAT(Log().matching({line + "\"injected " + c.op + " failure\"\n"}), SizeIs(1)) << line;
  }
  // Together with the loop above this proves that the listed lines are the only errors: each was
  // found once, and the total equals their number.
  EXPECT_THAT(Log().matching({"level=ERROR"}), SizeIs(c.logged.size()));
}

INSTANTIATE_TEST_SUITE_P(Parts, AgentPullPartFailure, ::testing::ValuesIn(kPartFaults),
                         [](const ::testing::TestParamInfo<PartFault>& info) {
                           // Used as the test's name, so each op must be unique in the table and
                           // made of letters, digits or underscores, as GoogleTest requires.
                           return std::string(info.param.op);
                         });

TEST_F(AgentPullFaults, PullReadsAreKeyedNotFleetWide) {
  // Members spelled unlike their stored names, so every view needs the
  // case-insensitive fallback.
  types::Cluster c = Must(S().GetCluster(ctx_, "c1")).value();
  c.spec.members = Names{"HV1", "HV2", "HV3"};
  // A switch on an unformed cluster makes the settling test run after the former choice, so both
  // ask for the same member views and the sharing can be counted.
  c.spec.switches.push_back(types::ClusterSwitchSpec{});
  c.spec.switches.back().name = "SETswitch";
  Must(S().PutCluster(ctx_, c));
  for (const char* n : {"hv2", "hv3"}) PutHost(n, "c1");
  for (const char* n : {"hv1", "hv2", "hv3"}) PutStatus(n, 1);
  // Odd numbers go to c1 and even ones to c2, ten each, to give the store VMs that this pull has
  // no use for.
  for (int i = 0; i < 20; ++i) PutVM("vm" + std::to_string(i), "", i % 2 ? "c1" : "c2");

  // Must follow the set-up, whose own reads, such as the GetCluster above, would otherwise be
  // counted.
  Faulty()->ResetCalls();
  const Pulled p = Pull("hv1");
  ASSERT_TRUE(p.status.ok());
  EXPECT_TRUE(p.reply.cluster_assignment().is_former());
  for (const char* fleetWide :
       {"ListVMs", "ListHosts", "ListHostIdentities", "ListClusters", "ListClustersWithoutStatus"}) {
    EXPECT_EQ(Faulty()->Calls(fleetWide), 0) << fleetWide;
  }
  // One keyed look-up of the stored spelling per member.
  EXPECT_EQ(Faulty()->Calls("FindHostIdentities"), 3);
  // Three parts need the cluster, but they share the one read. A second call here means that some
  // part has gone round the shared copy.
  EXPECT_EQ(Faulty()->Calls("GetCluster"), 1);
  // One listing for the host's cluster serves all its VMs; the owner of each is then worked out
  // from the cluster already read, with no read per VM.
  EXPECT_EQ(Faulty()->Calls("ListVMsByCluster"), 1);
  // One exact miss and one read by the stored name per member, shared by
  // the former choice and the settling test.
  EXPECT_EQ(Faulty()->Calls("GetHost"), 6);
}

}  // namespace
}  // namespace wendrel::agent
