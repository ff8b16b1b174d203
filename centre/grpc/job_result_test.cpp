// ReportJobResult over a real loopback channel, on each store: what is
// stored, what is refused, and which settle step a finished job reaches.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/grpc/agent_test_support.h"
#include "centre/store/failing_store.h"
#include "centre/templates/settle_test_support.h"

namespace wendrel::agent {
namespace {

using settletest::Done;
using settletest::MakeVM;
using settletest::Val;
using Names = std::vector<std::string>;

// What a call answered.
struct Answer {
  ::grpc::Status status;
  // Stays false when the call fails, as the response is then left at its defaults.
  bool accepted = false;
};

// A plain agent channel around the real service on store.
class Channel {
 public:
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed build is recorded and
  // stub_ stays null. Callers must check ok() before Report().
  Channel(store::Store& store, Logger log) {
    AgentServerOptions o;
    o.address = "127.0.0.1:0";
    o.tls = false;
    o.service = NewServer(store, log);
    o.log = log;
    auto built = BuildAgentServer(o);
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return;
    }
    server_ = std::move(*built);
    stub_ = testsupport::newStub(server_.port, testsupport::plainClient());
  }
  bool ok() const { return stub_ != nullptr; }

  Answer Report(const std::string& host, const std::string& id, const std::string& state,
                const std::string& message = "") {
    v1::ReportJobResultRequest req;
    req.set_host_name(host);
    // The same uid goes with each report, whatever the outcome expected, so no result in these
    // tests depends on it.
    req.set_uid("ignored");
    req.set_job_id(id);
    req.set_state(state);
    req.set_message(message);
    v1::ReportJobResultResponse resp;
    ::grpc::ClientContext ctx;
    // Turns a handler that hangs into a failed call instead of a stuck test.
    testsupport::setDeadline(ctx);
    Answer a;
    a.status = stub_->ReportJobResult(&ctx, req, &resp);
    a.accepted = resp.accepted();
    return a;
  }

 private:
  AgentServer server_;
  // Declared after server_, so it is destroyed before the server it calls.
  std::unique_ptr<v1::AgentService::Stub> stub_;
};

// Puts a live channel on top of the store fixture. Tests write desired state straight to the
// store, report through the channel, and read the store again to see what the service did.
template <class Factory>
class JobResult : public settletest::OnStore<Factory> {
 protected:
  void SetUp() override {
    settletest::OnStore<Factory>::SetUp();
    // A skip or fatal failure in the base SetUp() returns only from that function. Without this
    // check the lines below would use a store that was not opened.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    channel_ = std::make_unique<Channel>(this->S(), this->log_.logger());
    ASSERT_TRUE(channel_->ok());
  }
  // The server works on the store, so it has to stop while the store still exists.
  void TearDown() override { channel_.reset(); }  // before the store goes

  Answer Report(const std::string& host, const std::string& id, const std::string& state,
                const std::string& message = "") {
    return channel_->Report(host, id, state, message);
  }
  // Both parts are needed: the status says the call went through, the flag says the service took
  // the report.
  void ExpectAccepted(const Answer& a) {
    EXPECT_TRUE(a.status.ok()) << a.status.error_code() << " " << a.status.error_message();
    EXPECT_TRUE(a.accepted);
  }
  // A missing job is recorded as a failure and an empty one returned, so the comparisons that
  // follow fail plainly instead of reading an empty optional.
  types::Job Job(const std::string& id) {
    auto j = Val(this->S().GetJob(this->ctx_, id));
    if (!j) {
      ADD_FAILURE() << "no job " << id;
      return {};
    }
    return *j;
  }
  // Looks through the jobs of all hosts, so it also finds follow-up jobs that settling has queued.
  std::vector<types::Job> JobsOfKind(const std::string& kind) {
    std::vector<types::Job> out;
    for (auto& j : Val(this->S().ListJobs(this->ctx_)))
      if (j.kind == kind) out.push_back(std::move(j));
    return out;
  }
  // Counts the log lines about this one job, so reports for other jobs in the same test do not
  // disturb the number.
  size_t ResultLines(const std::string& id) {
    return this->log_.count({"level=INFO msg=\"job result\"", "job=" + id});
  }

  std::unique_ptr<Channel> channel_;
};
TYPED_TEST_SUITE(JobResult, settletest::Stores, settletest::StoreNames);

// ---------------------------------------------------------------------------
// The call itself.

TYPED_TEST(JobResult, AnEmptyJobIDIsRefused) {
  const types::Job job = this->Enqueue("hv7", "VMRename", {{"vm", "web1"}, {"newName", "web2"}});
  // The empty host shows the order of the checks: a report from "" for a real job is
  // PERMISSION_DENIED, yet here it gets INVALID_ARGUMENT, so the job id is looked at first.
  for (const std::string host : {"hv7", ""}) {
    const Answer a = this->Report(host, "", "Succeeded", "done");
    EXPECT_EQ(a.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(a.status.error_message(), "job_id is required");
  }
  // Comparing the encoded records catches a change in any encoded field, not just in the state.
  EXPECT_EQ(json::Encode(this->Job(job.id)), json::Encode(job));
  EXPECT_EQ(this->log_.count({"msg=\"job result\""}), 0u);
}

TYPED_TEST(JobResult, AnUnknownJobIsAcceptedAndStoresNothing) {
  // web1 is there so that a rename settled by mistake would show up as web2.
  this->PutVM(MakeVM("web1", "hv7"));
  const types::Job job = this->Enqueue("hv7", "VMRename", {{"vm", "web1"}, {"newName", "web2"}});
  const std::string unknown = "ffffffffffffffffffffffffffffffff";
  this->ExpectAccepted(this->Report("hv7", unknown, "Succeeded", "done"));
  const auto jobs = Val(this->S().ListJobs(this->ctx_));
  // ASSERT, because the next line reads jobs[0]. A count of one also shows that the unknown id did
  // not create a job.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(json::Encode(jobs[0]), json::Encode(job));
  EXPECT_EQ(this->VMNames(), Names{"web1"});
  // The report is logged although no job matched, which leaves a trace of who sent it.
  EXPECT_EQ(this->log_.count({"level=INFO msg=\"job result\"", "job=" + unknown,
                              "state=Succeeded", "host=hv7"}),
            1u);
}

TYPED_TEST(JobResult, OnlyTheJobsOwnHostMayReportIgnoringLetterCase) {
  this->PutVM(MakeVM("web1", "hv7"));
  const types::Job job = this->Enqueue("hv7", "VMRename", {{"vm", "web1"}, {"newName", "web2"}});
  // "hv70" and "hv" would slip through a comparison by prefix, in one direction or the other. The
  // empty name shows that leaving the host out does not stand for any host.
  for (const std::string host : {"hv8", "", "hv70", "hv"}) {
    SCOPED_TRACE(host);
    const Answer a = this->Report(host, job.id, "Succeeded", "done");
    EXPECT_EQ(a.status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
    // The message quotes the host as it was reported, so the empty name appears as a pair of
    // quotes.
    EXPECT_EQ(a.status.error_message(),
              "job \"" + job.id + "\" is not a job of host \"" + host + "\"");
  }
  // Refused: nothing stored, nothing logged as a result, nothing settled.
  EXPECT_EQ(json::Encode(this->Job(job.id)), json::Encode(job));
  EXPECT_EQ(this->ResultLines(job.id), 0u);
  EXPECT_EQ(this->VMNames(), Names{"web1"});

  // The job was queued for "hv7" and the report comes from "HV7". The four refusals before it left
  // the job pending, so this one still settles it, and the log keeps the spelling of the report.
  this->ExpectAccepted(this->Report("HV7", job.id, "Succeeded", "done"));
  EXPECT_EQ(this->Job(job.id).state, "Succeeded");
  EXPECT_EQ(this->VMNames(), Names{"web2"});
  EXPECT_EQ(this->log_.count({"level=INFO msg=\"job result\"", "job=" + job.id,
                              "state=Succeeded", "host=HV7"}),
            1u);
}

// Only the exact word "Succeeded" sets off the rename; anything else is kept as plain text.
TYPED_TEST(JobResult, OtherStatesAreStoredAsWrittenAndSettleNothing) {
  this->PutVM(MakeVM("web1", "hv7"));
  const types::Job job = this->Enqueue("hv7", "VMRename", {{"vm", "web1"}, {"newName", "web2"}});
  // The near misses differ by letter case or by one trailing blank. If the service trimmed or
  // folded the state, one of them would rename web1. The empty state is accepted as well.
  for (const char* state : {"Running", "succeeded", "SUCCEEDED", "Succeeded ", "Done", ""}) {
    SCOPED_TRACE(state);
    this->ExpectAccepted(this->Report("hv7", job.id, state, std::string("at ") + state));
    const types::Job got = this->Job(job.id);
    EXPECT_EQ(got.state, state);
    EXPECT_EQ(got.message, std::string("at ") + state);
    // The job has not ended in any of these states, so its parameters must still be complete.
    EXPECT_EQ(got.params, job.params);
  }
  EXPECT_EQ(this->VMNames(), Names{"web1"});
  // Six states reported, one line for each.
  EXPECT_EQ(this->ResultLines(job.id), 6u);
}

TYPED_TEST(JobResult, ATerminalStateIsStoredWithItsMessage) {
  for (const char* state : {"Succeeded", "Failed", "Cancelled"}) {
    SCOPED_TRACE(state);
    // A new job for each state, since the first end already strips the password from the
    // parameters.
    const types::Job job =
        this->Enqueue("hv7", "ConfigureGuest", {{"vm", "web1"}, {"guestPass", "secret"}});
    this->ExpectAccepted(this->Report("hv7", job.id, state, "all done"));
    const types::Job got = this->Job(job.id);
    EXPECT_EQ(got.state, state);
    EXPECT_EQ(got.message, "all done");
    // The store scrubs credentials once the job ended.
    EXPECT_EQ(got.params, (types::JobParams{{"vm", "web1"}}));
  }
}

// ---------------------------------------------------------------------------
// Which settle step a finished job reaches.

// One kind of job, the state it ends in, and whether its consequence
// showed.
struct RuleCase {
  const char* name;
  const char* kind;
  const char* state;
  // False means the reported job must leave its part of the desired state as it was.
  bool settles;
};

// Each round rebuilds the records, queues one job, reports its end and then reads the one record
// that kind would change. Adding a kind needs a row, its parameters and its check; without the
// last two it falls to the default, which expects web1 to be untouched.
TYPED_TEST(JobResult, EachKindSettlesByItsRule) {
  // Every case starts from the same desired state and looks at its own part
  // of it afterwards.
  const std::vector<RuleCase> cases = {
      {"failover", "VMFailover", "Succeeded", true},
      {"planned failover", "VMPlannedFailover", "Succeeded", true},
      {"cancel failover", "VMCancelFailover", "Succeeded", true},
      {"reverse replication", "VMReverseReplication", "Succeeded", true},
      {"failed failover", "VMFailover", "Failed", false},
      {"cancelled failover", "VMPlannedFailover", "Cancelled", false},
      {"test failover", "VMTestFailover", "Succeeded", false},
      {"failover kind in other case", "vmFailover", "Succeeded", false},
      {"capture succeeded", "VMCaptureTemplate", "Succeeded", true},
      {"capture failed", "VMCaptureTemplate", "Failed", true},
      {"capture cancelled", "VMCaptureTemplate", "Cancelled", true},
      {"storage move", "VMMoveStorage", "Succeeded", true},
      {"failed storage move", "VMMoveStorage", "Failed", false},
      {"rename", "VMRename", "Succeeded", true},
      {"cancelled rename", "VMRename", "Cancelled", false},
      {"deploy", "VMDeployFromTemplate", "Succeeded", true},
      {"failed deploy", "VMDeployFromTemplate", "Failed", false},
      {"cluster destroy", "ClusterDestroy", "Succeeded", true},
      {"failed cluster destroy", "ClusterDestroy", "Failed", false},
      {"cluster move", "ClusterMoveVM", "Succeeded", true},
      {"migration", "MigrateVM", "Succeeded", true},
      {"failed migration", "MigrateVM", "Failed", false},
      {"unrelated kind", "ConfigureGuest", "Succeeded", false},
  };
  store::Store& s = this->S();
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The desired state every kind could touch, rewritten for each case.
    for (const auto& vm : Val(s.ListVMs(this->ctx_))) Done(s.DeleteVM(this->ctx_, vm.meta.name));
    types::VM web1 = MakeVM("web1", "hv7");
    // One disk, to match the single path in the storage move's parameters.
    web1.spec.disks = {{"C:\\web1.vhdx", 0, false}};
    // Replication starts switched off, so a settled failover shows as enabled turning true.
    web1.spec.replication = types::VMReplicationSpec{.enabled = false, .targetHost = "hv8"};
    this->PutVM(web1);
    // db1 belongs to c1 and has no host of its own, so it shows whether destroying the cluster
    // also drops the VMs placed on it.
    this->PutVM(MakeVM("db1", "", "c1"));
    types::Cluster c1;
    c1.meta.name = "c1";
    c1.spec.members = std::vector<std::string>{"hv7", "hv8"};
    Val(s.PutCluster(this->ctx_, c1));
    types::VMTemplate t1;
    t1.name = "t1";
    // A capture in progress. Whatever way the job ends, the phase is expected to move on from
    // here.
    t1.status.phase = "Capturing";
    Done(s.PutVMTemplate(this->ctx_, t1));
    // Jobs are not cleared between rounds, so Resync jobs from an earlier case are still listed.
    // Only growth past this number belongs to the current case.
    const size_t resyncsBefore = this->JobsOfKind("Resync").size();

    const std::string kind = c.kind;
    // Used as it stands by kinds without a branch below, such as ConfigureGuest.
    types::JobParams params = {{"vm", "web1"}};
    // The endings cover the planned, cancel and test failovers too. The test failover gets the
    // same parameters as the real ones, so only its kind can be why it does not settle.
    if (kind.ends_with("Failover") || kind.ends_with("Replication") || kind == "vmFailover") {
      params = {{"vm", "web1"}, {"flip", "enable"}};
    } else if (kind == "VMCaptureTemplate") {
      params = {{"template", "t1"}};
    } else if (kind == "VMMoveStorage") {
      // The raw string holds JSON, where the doubled backslash stands for one. It decodes to the
      // path D:\web1.vhdx, which is what the C++ literal in the check below also means.
      params = {{"vm", "web1"}, {"disks", R"(["D:\\web1.vhdx"])"}};
    } else if (kind == "VMRename") {
      params = {{"vm", "web1"}, {"newName", "web2"}};
    } else if (kind == "VMDeployFromTemplate") {
      // new1 does not exist beforehand, so finding it afterwards means the deployment wrote it
      // from this spec.
      params = {{"vm", "new1"}, {"vmspec", R"({"placement":{"hostName":"hv7"}})"}};
    } else if (kind == "ClusterDestroy") {
      params = {{"cluster", "c1"}};
    } else if (kind == "ClusterMoveVM" || kind == "MigrateVM") {
      params = {{"vm", "web1"}, {"destHost", "hv9"}};
    }
    const types::Job job = this->Enqueue("hv7", kind, params);
    this->ExpectAccepted(this->Report("hv7", job.id, c.state, "message"));

    bool settled = false;
    // Read after the report and empty if web1 is gone, which is why the checks below test vm
    // before using it.
    const auto vm = this->GetVM("web1");
    if (kind.ends_with("Failover") || kind.ends_with("Replication") || kind == "vmFailover") {
      settled = vm && vm->spec.replication && vm->spec.replication->enabled;
    } else if (kind == "VMCaptureTemplate") {
      // Any phase but "Capturing" counts, because failed and cancelled captures must settle as
      // well.
      settled = Val(s.GetVMTemplate(this->ctx_, "t1"))->status.phase != "Capturing";
    } else if (kind == "VMMoveStorage") {
      settled = vm && vm->spec.disks[0].path == "D:\\web1.vhdx";
    } else if (kind == "VMRename") {
      // Needs the old name gone and the new one present, so a copy under the new name would not
      // pass for a rename.
      settled = !vm && this->GetVM("web2");
    } else if (kind == "VMDeployFromTemplate") {
      settled = this->GetVM("new1").has_value();
    } else if (kind == "ClusterDestroy") {
      // Both the cluster and its VM must be gone; dropping only one of them does not count.
      settled = !Val(s.GetCluster(this->ctx_, "c1")) && !this->GetVM("db1");
    } else if (kind == "ClusterMoveVM" || kind == "MigrateVM") {
      settled = this->JobsOfKind("Resync").size() > resyncsBefore;
    } else {
      // web1 was deleted and written once in this round, so it stands at generation 1 unless
      // something changed it since.
      settled = !vm || vm->meta.generation != 1;
    }
    EXPECT_EQ(settled, c.settles);
  }
}

TYPED_TEST(JobResult, ACaptureSettlesWithTheReportedMessage) {
  types::VMTemplate t1;
  t1.name = "t1";
  t1.sourceDiskPath = "C:\\golden.vhdx";
  t1.status.phase = "Capturing";
  // Differs from the id of the job queued below, so the template can only be found through the
  // job's "template" parameter. The field is expected to keep this value.
  t1.status.jobId = "cap";
  Done(this->S().PutVMTemplate(this->ctx_, t1));
  const types::Job job = this->Enqueue("hv7", "VMCaptureTemplate", {{"template", "t1"}});
  // The message holds two sizes in the same form. The last one, 4096, must end up as the disk
  // size, not the 123 before it.
  this->ExpectAccepted(
      this->Report("hv7", job.id, "Succeeded", "copied (123 bytes) ok (4096 bytes)"));
  const auto t = Val(this->S().GetVMTemplate(this->ctx_, "t1"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status.phase, "Ready");
  EXPECT_EQ(t->diskSizeBytes, 4096u);
  EXPECT_FALSE(t->status.capturedAt.IsZero());
  EXPECT_EQ(t->status.jobId, "cap");
}

// ---------------------------------------------------------------------------
// A job settles once per change of state.

TYPED_TEST(JobResult, ARepeatedSuccessDoesNotRedeployOverAnEdit) {
  const types::Job job =
      this->Enqueue("hv7", "VMDeployFromTemplate",
                    {{"vm", "web1"},
                     {"template", "golden"},
                     {"vmspec", R"({"placement":{"hostName":"hv7"},"processorCount":2})"}});
  this->ExpectAccepted(this->Report("hv7", job.id, "Succeeded", "deployed"));
  types::VM vm = *this->GetVM("web1");
  EXPECT_EQ(vm.spec.processorCount, 2);

  // Moves the VM away from the deployed spec: the template said 2 processors, the edit says 8.
  // Deploying again would bring back the 2.
  vm.spec.processorCount = 8;  // an operator's edit after the deployment
  this->PutVM(vm);
  // The job is already "Succeeded", so this report changes no state and nothing may settle.
  this->ExpectAccepted(this->Report("hv7", job.id, "Succeeded", "deployed again"));
  EXPECT_EQ(this->GetVM("web1")->spec.processorCount, 8);
  EXPECT_EQ(this->Job(job.id).message, "deployed again");  // still stored
  // Two reports give two result lines, while the line below finds one deployment: logging follows
  // each report, settling follows a change.
  EXPECT_EQ(this->ResultLines(job.id), 2u);
  EXPECT_EQ(this->log_.count({"msg=\"deployed VM authored from template\""}), 1u);
}

TYPED_TEST(JobResult, ARepeatedDestroyLeavesAClusterCreatedAgain) {
  // Called twice so that the second cluster has the same name, member and VM as the destroyed one,
  // and a repeated settle would find all it needs to delete them.
  auto makeCluster = [&] {
    types::Cluster c;
    c.meta.name = "c1";
    c.spec.members = std::vector<std::string>{"hv7"};
    Val(this->S().PutCluster(this->ctx_, c));
    this->PutVM(MakeVM("db1", "", "c1"));
  };
  makeCluster();
  const types::Job job =
      this->Enqueue("hv7", "ClusterDestroy", {{"cluster", "c1"}, {"cleanupIscsi", "true"}});
  this->ExpectAccepted(this->Report("hv7", job.id, "Succeeded"));
  EXPECT_FALSE(Val(this->S().GetCluster(this->ctx_, "c1")));
  EXPECT_TRUE(this->VMNames().empty());
  // The cluster has one member and the job asks for the iSCSI cleanup, so one reset job is queued.
  EXPECT_EQ(this->JobsOfKind("ResetISCSIInitiator").size(), 1u);

  makeCluster();  // an operator builds a new cluster under the old name
  this->ExpectAccepted(this->Report("hv7", job.id, "Succeeded"));
  EXPECT_TRUE(Val(this->S().GetCluster(this->ctx_, "c1")));
  EXPECT_EQ(this->VMNames(), Names{"db1"});
  // Still one: the repeat must not reset the initiator of a host that now serves the new cluster.
  EXPECT_EQ(this->JobsOfKind("ResetISCSIInitiator").size(), 1u);
  EXPECT_EQ(this->log_.count({"msg=\"cluster decommissioned; desired state dropped\""}), 1u);
}

TYPED_TEST(JobResult, AnOutcomeAfterAnotherEndSettles) {
  // An operator cancelled the rename; the agent had already done it.
  this->PutVM(MakeVM("web1", "hv7"));
  const types::Job rename = this->Enqueue("hv7", "VMRename", {{"vm", "web1"}, {"newName", "web2"}});
  // Written straight to the store, past the service, so the job has ended without anything being
  // settled and web1 keeps its name.
  Done(this->S().UpdateJobState(this->ctx_, rename.id, "Cancelled", "cancelled by bob"));
  // The state goes from "Cancelled" to "Succeeded". That is a change, so the rename settles
  // although the job had already ended once.
  this->ExpectAccepted(this->Report("hv7", rename.id, "Succeeded", "renamed"));
  EXPECT_EQ(this->Job(rename.id).state, "Succeeded");
  EXPECT_EQ(this->VMNames(), Names{"web2"});

  // A failure followed by a success is a change too.
  const types::Job move =
      this->Enqueue("hv7", "VMMoveStorage", {{"vm", "web2"}, {"disks", "[]"}});
  // Writes web2 again with one disk, while the job lists none. The mismatch of 1 against 0 makes
  // the settle step log a line, which serves here as the sign that it ran.
  this->PutVM([] {
    types::VM v = MakeVM("web2", "hv7");
    v.spec.disks = {{"C:\\a.vhdx", 0, false}};
    return v;
  }());
  this->ExpectAccepted(this->Report("hv7", move.id, "Failed", "disk busy"));
  // The failed move must not reach the settle step, so the line is absent until the success below.
  EXPECT_EQ(this->log_.count({"msg=\"move storage: disk count changed"}), 0u);
  this->ExpectAccepted(this->Report("hv7", move.id, "Succeeded", "moved"));
  // The fragment has no closing quote because the logged message goes on after these words.
  EXPECT_EQ(this->log_.count({"msg=\"move storage: disk count changed"}), 1u);
}

// ---------------------------------------------------------------------------
// Store failures, on the memory store behind a decorator that fails chosen
// operations.

class JobResultStoreFailures : public ::testing::Test {
 protected:
  // The service works through store_, while setup and checks go to mem_ behind it. That way faults
  // hit only the service, and a test can read the true state while they are active.
  void SetUp() override {
    channel_ = std::make_unique<Channel>(store_, log_.logger());
    ASSERT_TRUE(channel_->ok());
    ASSERT_TRUE(mem_.PutVM(ctx_, MakeVM("web1", "hv7")));
    types::Job j;
    j.hostName = "hv7";
    j.kind = "VMRename";
    j.params = {{"vm", "web1"}, {"newName", "web2"}};
    // Keeps the stored job, whose id the tests need for their reports.
    job_ = Val(mem_.EnqueueJob(ctx_, j));
  }
  void TearDown() override { channel_.reset(); }
  // Reads mem_ directly, so it still answers while store_ is failing.
  Names VMNames() {
    Names out;
    for (const auto& v : Val(mem_.ListVMs(ctx_))) out.push_back(v.meta.name);
    return out;
  }

  Context ctx_;
  store::Memory mem_;
  // Wraps mem_, so mem_ has to be declared first and outlive it.
  store::testing::FailingStore store_{mem_};
  settletest::LogLines log_;
  std::unique_ptr<Channel> channel_;
  types::Job job_;
};

// The new state must be stored before anything else happens. If that fails, there is no result
// line and no rename, and the job stays pending for a later report.
TEST_F(JobResultStoreFailures, AFailedUpdateFailsTheCallAndSettlesNothing) {
  store_.Fail("UpdateJobState");
  const Answer a = channel_->Report("hv7", job_.id, "Succeeded", "renamed");
  EXPECT_EQ(a.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(a.status.error_message(), "job update failed");
  EXPECT_EQ(log_.count({"level=ERROR msg=\"update job state failed\"", "job=" + job_.id,
                        "err=\"injected failure of UpdateJobState\""}),
            1u);
  EXPECT_EQ(log_.count({"msg=\"job result\""}), 0u);
  EXPECT_EQ(Val(mem_.GetJob(ctx_, job_.id))->state, "Pending");
  EXPECT_EQ(VMNames(), Names{"web1"});
}

TEST_F(JobResultStoreFailures, AFailedLookupFailsTheCallSoTheAgentReportsAgain) {
  store_.Fail("GetJob");
  // Both ways of finding a job are made to fail, so the test does not depend on which one the
  // service uses.
  store_.Fail("ListJobs");
  const Answer a = channel_->Report("hv7", job_.id, "Succeeded", "renamed");
  EXPECT_EQ(a.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(a.status.error_message(), "job lookup failed");
  // The fragment stops at "err=", so the wording of the error is left open.
  EXPECT_EQ(log_.count({"level=ERROR msg=\"find job failed\"", "job=" + job_.id, "err="}), 1u);
  EXPECT_EQ(Val(mem_.GetJob(ctx_, job_.id))->state, "Pending");
  EXPECT_EQ(VMNames(), Names{"web1"});

  // Once the store answers again, the same report goes through.
  store_.Heal();
  // The failed call left the job pending, so the repeated report is still a change of state and
  // renames web1.
  const Answer again = channel_->Report("hv7", job_.id, "Succeeded", "renamed");
  EXPECT_TRUE(again.status.ok());
  EXPECT_EQ(VMNames(), Names{"web2"});
}

}  // namespace
}  // namespace wendrel::agent
