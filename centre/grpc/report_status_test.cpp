// ReportStatus end to end: a grpc++ client calls the agent service on
// loopback, over the in-memory store and over PostgreSQL (when
// WENDREL_TEST_PG names a server), with a clock the test drives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "api/proto/convert.h"
#include "base/json.h"
#include "centre/grpc/agent_test_support.h"
#include "centre/grpc/status_report.h"
#include "centre/grpc/tls.h"
#include "centre/store/failing_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"
#include "wendrel.pb.h"

namespace wendrel::agent {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// 2026-03-01T10:00:00Z, written in a zone east of UTC: stored stamps must be
// UTC whatever the clock's zone.
const Time kT0 = Time::FromUnix(1772359200, 0, 3600);

// The agent service with its ReportStatus body on the test's clock.
class ClockedServer : public Server {
 public:
  // The base class is built before the members, so it gets its copy of log before the parameter is
  // moved into log_. The store, log and channel are held here again for the overriding body to
  // use.
  ClockedServer(store::Store& store, Logger log,
                std::shared_ptr<observe::ChannelObserver> channel, std::function<Time()> now)
      : Server(store, log), st_(store), log_(std::move(log)), now_(std::move(now)) {
    // The base takes a copy of the pointer first. Moving it into channel_ before this line would
    // hand the base an empty pointer.
    SetChannelObserver(channel);
    channel_ = std::move(channel);
  }

 private:
  ::grpc::Status reportStatus(::grpc::ServerContext& context,
                              const v1::ReportStatusRequest& request,
                              v1::ReportStatusResponse& response) override {
    // Matches the service's own body except for now, which here is the test's clock, so stored
    // times can be compared exactly.
    const StatusReportEnv env{.store = st_, .log = log_, .channel = channel_.get(), .now = now_};
    return RunStatusReport(env, clientCertCN(context).has_value(), request, response);
  }

  // A reference, not an owner: the store has to outlive this service.
  store::Store& st_;
  Logger log_;
  std::shared_ptr<observe::ChannelObserver> channel_;
  std::function<Time()> now_;
};

// The in-memory store with writes that fail on request.
class FlakyMemory : public store::Memory {
 public:
  using Memory::Memory;

  // Names of hosts, clusters and VMs, and kinds of events, whose writes are to fail. The sets
  // start empty, which lets every write through, and a test may fill them at any time after the
  // store is open.
  std::set<std::string> failStatusOf, failClusterStatusOf, failVMStatusOf, failEventKinds;

  Status PutStatus(const Context& ctx, const std::string& name,
                   const types::HostStatus& status) override {
    // Fails before the in-memory write, so the record keeps what it held. The other overrides work
    // the same way.
    if (failStatusOf.contains(name)) return Fail("disk full");
    return Memory::PutStatus(ctx, name, status);
  }
  Status PutClusterStatus(const Context& ctx, const std::string& name,
                          const types::ClusterStatus& status) override {
    if (failClusterStatusOf.contains(name)) return Fail("disk full");
    return Memory::PutClusterStatus(ctx, name, status);
  }
  Status PutVMStatus(const Context& ctx, const std::string& name,
                     const types::VMStatus& status) override {
    if (failVMStatusOf.contains(name)) return Fail("disk full");
    return Memory::PutVMStatus(ctx, name, status);
  }
  Status AppendEvent(const Context& ctx, const store::Event& event) override {
    // Chosen by kind rather than by object, so that one event of a report can fail while the next
    // one for the same host succeeds.
    if (failEventKinds.contains(event.kind)) return Fail("event log full");
    return Memory::AppendEvent(ctx, event);
  }
};

// A factory that also keeps a handle on the concrete store. The fixture holds the store as a plain
// store::Store, through which the failure sets cannot be reached.
struct FlakyFactory {
  static constexpr const char* kName = "Flaky";
  std::unique_ptr<store::Store> Open(std::function<Time()> clock, std::string* /*skip*/) {
    auto s = std::make_unique<FlakyMemory>(std::move(clock));
    // Taken while s still has its concrete type; the return turns it into a pointer to the base.
    flaky = s.get();
    return s;
  }
  // Null until Open has run. It owns nothing and is valid only as long as the fixture keeps the
  // store.
  FlakyMemory* flaky = nullptr;
};

// Unwraps a result. On an error it records a test failure and returns an empty value, so the test
// runs on. GoogleTest's ASSERT macros are no choice here, since they need a function returning
// void.
template <class T>
T val(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(*r);
}

void ok(const Status& s) {
  if (!s) ADD_FAILURE() << s.error().message();
}

// Runs the real agent server on loopback over the store the factory opens. The store, the channel
// observer and the service all read the one fake clock, so a report leaves the same time in each
// of them until a test advances it.
template <class Factory>
class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    store_ = factory_.Open(clock_.AsFunction(), &skip);
    if (!store_) {
      // No store and no reason is a broken factory and fails. A reason given means the store
      // cannot run here: that skips the test on a developer's machine but fails it under CI, where
      // a silent skip would hide lost coverage.
      if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    channel_ = std::make_shared<observe::ChannelObserver>(clock_.AsFunction());
    service_ =
        std::make_shared<ClockedServer>(*store_, log_.logger(), channel_, clock_.AsFunction());
    AgentServerOptions o;
    // Port 0 lets the system choose a free port, so test processes can run side by side. The
    // chosen number is read back from server_.port below.
    o.address = "127.0.0.1:0";
    o.tls = false;
    o.service = service_;
    o.log = log_.logger();
    auto built = BuildAgentServer(o);
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    stub_ = newStub(server_.port, plainClient());
  }

  store::Store& S() { return *store_; }

  // Why the store cannot yet keep what a case checks, or "".
  std::string missingEventsOrJobs() {
    // Probes with real reads. An error from either list becomes the skip reason; an empty list is
    // fine.
    if (auto events = S().ListEvents(ctx_, 1); !events)
      return "events unavailable: " + events.error().message();
    if (auto jobs = S().ListJobs(ctx_); !jobs) return "jobs unavailable: " + jobs.error().message();
    return "";
  }

  ::grpc::Status call(const v1::ReportStatusRequest& request,
                      v1::ReportStatusResponse* response = nullptr) {
    ::grpc::ClientContext ctx;
    // Bounds the call, so that a server which does not answer fails the test rather than hanging
    // it.
    setDeadline(ctx);
    // Takes the reply when the caller did not ask for one, since the stub needs somewhere to write
    // it.
    v1::ReportStatusResponse local;
    return stub_->ReportStatus(&ctx, request, response ? response : &local);
  }
  // Sends a report that must be accepted. Tests that expect a refusal or a failure use call
  // instead and look at the status themselves.
  void report(const v1::ReportStatusRequest& request) {
    v1::ReportStatusResponse response;
    ::grpc::Status st = call(request, &response);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_TRUE(response.accepted());
  }

  // Oldest first.
  std::vector<store::Event> events() {
    // The store lists the newest first, so the list is turned round. At most 100 events are read,
    // far more than one test writes.
    auto list = val(S().ListEvents(ctx_, 100));
    std::reverse(list.begin(), list.end());
    return list;
  }
  // Flattens each event to severity|kind|objectType|objectName|message, so that one string
  // comparison covers all five fields.
  std::vector<std::string> eventLines() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.severity + "|" + e.kind + "|" + e.objectType + "|" + e.objectName + "|" +
                    e.message);
    return out;
  }

  // Empty when the store has no such host. A failed read is a test failure, so an absent record
  // and a broken read are not confused. The vm and cluster helpers follow the same rule.
  std::optional<store::HostView> host(const std::string& name) {
    return val(S().GetHost(ctx_, name));
  }
  std::optional<types::VM> vm(const std::string& name) { return val(S().GetVM(ctx_, name)); }
  std::optional<types::Cluster> cluster(const std::string& name) {
    return val(S().GetCluster(ctx_, name));
  }

  void putCluster(const std::string& name, std::vector<std::string> members,
                  std::string storageKind = "") {
    types::Cluster c;
    c.meta.name = name;
    c.spec.members = std::move(members);
    // An empty kind leaves spec.storage unset, which is not the same as a storage spec whose kind
    // is empty.
    if (!storageKind.empty()) {
      c.spec.storage = types::ClusterStorageSpec{};
      c.spec.storage->kind = storageKind;
    }
    val(S().PutCluster(ctx_, c));
  }
  // Authors a desired host that names its cluster. It does not touch the cluster's own member
  // list, which putCluster sets, so a test can let the two disagree.
  void putMember(const std::string& host, const std::string& clusterName) {
    types::Host h;
    h.meta.name = host;
    h.spec.fqdn = host + ".example.test";
    h.spec.clusterMembership = types::ClusterMembershipSpec{.clusterName = clusterName};
    val(S().PutDesiredHost(ctx_, h));
  }
  // Desires Running in every case, which later decides the wording of power events. Returns the
  // record as stored, with its generation, so that a test can tell whether a report edited it.
  types::VM putVM(const std::string& name, const std::string& hostName,
                  const std::string& clusterName = "") {
    types::VM v;
    v.meta.name = name;
    v.spec.placement.hostName = hostName;
    v.spec.placement.clusterName = clusterName;
    v.spec.desiredPowerState = "Running";
    return val(S().PutVM(ctx_, v));
  }

  Context ctx_ = Context::Background();
  // Starts at kT0 and moves only when a test calls Advance.
  store::contract::FakeClock clock_{kT0};
  Factory factory_;  // outlives the store it opened
  CapturedLog log_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<observe::ChannelObserver> channel_;
  std::shared_ptr<ClockedServer> service_;
  AgentServer server_;  // shut down before the service and the store go
  std::unique_ptr<v1::AgentService::Stub> stub_;
};

// A macro rather than a helper because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the test body running. The do/while makes it one statement.
#define REQUIRE_EVENTS_AND_JOBS()                                     \
  do {                                                                \
    if (auto why = this->missingEventsOrJobs(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// The store behind a FailingStore that refuses every read over a whole
// family of records: what a report reads must be keyed by the names it
// carries, or its cost grows with the fleet.
template <class Inner>
struct KeyedReadsOnly {
  static constexpr const char* kName = Inner::kName;
  std::unique_ptr<store::Store> Open(std::function<Time()> clock, std::string* skip) {
    // The inner factory may decline and set skip. Returning null hands that reason on to the
    // fixture, which decides between skipping and failing.
    inner = innerFactory.Open(std::move(clock), skip);
    if (!inner) return nullptr;
    auto s = std::make_unique<store::testing::FailingStore>(*inner);
    // The operations that read across the fleet. Reads by name still work, so a report that falls
    // back on one of these lists shows up as a failed expectation.
    for (const char* op : {"ListHosts", "ListHostIdentities", "ListClusters",
                           "ListClustersWithoutStatus", "ListVMs", "ListVMsWithoutScreens",
                           "VisitVMsWithoutScreens",
                           "ListJobs", "ListJobsSince"})
      s->Fail(op);
    return s;
  }
  // Declared before the store it opens, so it is destroyed after it.
  Inner innerFactory;
  std::unique_ptr<store::Store> inner;  // outlives the double, which the fixture drops first
};

// Names each typed suite after its factory's kName, so that a failure shows which store it came
// from instead of an index.
struct FactoryNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};
using Factories = ::testing::Types<store::contract::MemoryFactory, store::contract::PostgresFactory>;

template <class F>
class ReportHost : public ReportFixture<F> {};
template <class F>
class ReportAdopt : public ReportFixture<F> {};
template <class F>
class ReportCluster : public ReportFixture<F> {};
template <class F>
class ReportVm : public ReportFixture<F> {};
TYPED_TEST_SUITE(ReportHost, Factories, FactoryNames);
TYPED_TEST_SUITE(ReportAdopt, Factories, FactoryNames);
TYPED_TEST_SUITE(ReportCluster, Factories, FactoryNames);
TYPED_TEST_SUITE(ReportVm, Factories, FactoryNames);
template <class F>
class ReportKeyed : public ReportFixture<F> {};
using KeyedFactories = ::testing::Types<KeyedReadsOnly<store::contract::MemoryFactory>,
                                        KeyedReadsOnly<store::contract::PostgresFactory>>;
TYPED_TEST_SUITE(ReportKeyed, KeyedFactories, FactoryNames);

// Request builders.

types::HostStatus hostStatus(std::string phase, int64_t generation) {
  types::HostStatus s;
  s.phase = std::move(phase);
  s.observedGeneration = generation;
  return s;
}

// Carries a host status and nothing else, so only the host branch has work to do. With keepalive
// set, the stored observation time is expected to stay.
v1::ReportStatusRequest hostReport(const std::string& host, const types::HostStatus& status,
                                   bool keepalive = false) {
  v1::ReportStatusRequest r;
  r.set_host_name(host);
  *r.mutable_status() = proto::StatusToProto(status);
  r.set_keepalive(keepalive);
  return r;
}

// Has no host status, so the host branch stores nothing and a test sees the cluster branch alone.
v1::ReportStatusRequest clusterReport(const std::string& host, const std::string& clusterName,
                                      const types::ClusterStatus& status) {
  v1::ReportStatusRequest r;
  r.set_host_name(host);
  r.set_cluster_name(clusterName);
  *r.mutable_cluster_status() = proto::ClusterStatusToProto(status);
  return r;
}

// Appends to whatever the request already holds, so one report can carry several VMs or mix them
// with a host or cluster status. The order of the calls is the order in the request.
void addVM(v1::ReportStatusRequest& r, const std::string& name, const types::VMStatus& status) {
  auto* entry = r.add_vm_statuses();
  entry->set_name(name);
  *entry->mutable_status() = proto::VMStatusToProto(status);
}

v1::ReportStatusRequest vmReport(const std::string& host, const std::string& name,
                                 const types::VMStatus& status) {
  v1::ReportStatusRequest r;
  r.set_host_name(host);
  addVM(r, name, status);
  return r;
}

// The smallest VM status that states its power. The other fields stay at their defaults, which
// lets a test see what is carried over from the stored status.
types::VMStatus power(std::string state) {
  types::VMStatus s;
  s.phase = "Ready";
  s.powerState = std::move(state);
  return s;
}

// A VM as the host sees it: not managed, not clustered, and with a config of two processors and 2
// GiB (2 << 30 = 2147483648 bytes). The config matters, because an observed VM without one is not
// adopted.
types::ObservedVM observed(std::string name, std::string powerState = "") {
  types::ObservedVM o;
  o.name = std::move(name);
  o.powerState = std::move(powerState);
  o.config = types::VMObserved{};
  o.config->processorCount = 2;
  o.config->memoryStartupBytes = 2ull << 30;
  return o;
}

types::ISCSIStatus iscsi(std::string node, std::string iqn) {
  types::ISCSIStatus s;
  s.node = std::move(node);
  s.initiatorIQN = std::move(iqn);
  return s;
}

// Turns the list into strings such as "hv7/iqn.hv7" and keeps its order, so a comparison also
// shows which entry came first.
std::vector<std::string> iscsiNodes(const std::vector<types::ISCSIStatus>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.node + "/" + s.initiatorIQN);
  return out;
}

// ===========================================================================
// The call and the host branch.

TYPED_TEST(ReportHost, StoresTheStatusAndObservesTheChannel) {
  this->report(hostReport("hv7", hostStatus("Ready", 1)));

  const auto view = this->host("hv7");
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->hasStatus);
  EXPECT_EQ(view->status.phase, "Ready");
  EXPECT_EQ(view->status.observedGeneration, 1);
  // The clock runs an hour east of UTC. Equality here shows the same instant, and the zero offset
  // on the next line shows that it was stored in UTC.
  EXPECT_EQ(view->status.observedAt, kT0);
  EXPECT_EQ(view->status.observedAt.OffsetSeconds(), 0);
  EXPECT_EQ(view->lastContact, kT0);

  const auto seen = this->channel_->Get("hv7");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->Secure);  // a plain channel carries no certificate
  EXPECT_EQ(seen->LastSeen, kT0);
  EXPECT_THAT(this->log_.matching({" level=INFO msg=\"status reported\" host=hv7 phase=Ready "
                                   "observedGeneration=1 autonomous=false "
                                   "rebootRequired=false\n"}),
              SizeIs(1));
}

TYPED_TEST(ReportHost, WithoutStatusOnlyTheChannelAndTheOtherBranches) {
  this->putVM("web1", "hv7");
  // The request has a VM and a cluster name but no host status, and the cluster name comes without
  // a cluster status.
  v1::ReportStatusRequest r = vmReport("hv7", "web1", power("Running"));
  r.set_cluster_name("zz");
  this->report(r);

  EXPECT_FALSE(this->host("hv7")) << "no status and no last contact without a status";
  EXPECT_TRUE(this->channel_->Get("hv7"));
  EXPECT_EQ(this->vm("web1")->status.powerState, "Running");
  EXPECT_THAT(this->log_.matching({"msg=\"cluster status reported\" cluster=zz"}), SizeIs(1));
}

// Two calls: the first without a status is seen on the channel, the second with one creates the
// host record.
TYPED_TEST(ReportHost, UnknownHostIsObservedAndStored) {
  // Registration is not required: the report creates the host record.
  v1::ReportStatusRequest r;
  r.set_host_name("stranger");
  this->report(r);
  EXPECT_TRUE(this->channel_->Get("stranger"));
  this->report(hostReport("stranger", hostStatus("Ready", 0)));
  EXPECT_TRUE(this->host("stranger"));
}

TYPED_TEST(ReportHost, EmptyHostNameRefused) {
  v1::ReportStatusRequest r = hostReport("", hostStatus("Ready", 1));
  v1::ReportStatusResponse response;
  ::grpc::Status st = this->call(r, &response);
  // The refusal comes before anything is stored, which the empty host list at the end confirms.
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "host_name is required");
  EXPECT_FALSE(response.accepted());
  EXPECT_THAT(val(this->S().ListHosts(this->ctx_)), IsEmpty());
}

TYPED_TEST(ReportHost, FirstReportWritesNoEvents) {
  REQUIRE_EVENTS_AND_JOBS();
  // Every field that could raise an event is set, yet none is written: with no stored status
  // before it, the report is not a change.
  types::HostStatus s = hostStatus("Degraded", 1);
  s.rebootRequired = true;
  s.autonomous = true;
  this->report(hostReport("hv7", s));
  EXPECT_THAT(this->events(), IsEmpty());
}

TYPED_TEST(ReportHost, TransitionsWriteEvents) {
  REQUIRE_EVENTS_AND_JOBS();
  // Stores a status whose phase is empty, so that the next report has a predecessor but no earlier
  // phase to name.
  this->report(hostReport("hv7", hostStatus("", 1)));
  this->report(hostReport("hv7", hostStatus("Ready", 1)));  // from empty: no event
  EXPECT_THAT(this->events(), IsEmpty());

  types::HostStatus s = hostStatus("Degraded", 1);
  s.autonomous = true;
  s.rebootRequired = true;
  this->report(hostReport("hv7", s));
  // One event for each difference from the stored status. Turning autonomous or moving to Degraded
  // is a warning; needing a reboot is information only.
  const std::vector<std::string> first = {
      "warn|HostAutonomous|host|hv7|running autonomously on cached desired state (agent cannot "
      "reach the centre)",
      "warn|HostPhaseChange|host|hv7|phase Ready -> Degraded",
      "info|HostRebootRequired|host|hv7|a pending change requires a reboot (governed by the "
      "host's reboot policy)"};
  // One report's events share the store's time stamp; only the in-memory
  // log keeps their order among equal times.
  if constexpr (std::is_same_v<TypeParam, store::contract::MemoryFactory>) {
    EXPECT_THAT(this->eventLines(), ElementsAreArray(first));
  } else {
    EXPECT_THAT(this->eventLines(), UnorderedElementsAreArray(first));
  }

  // Gives the second batch a later stamp than the first three events, so that index 3 below is
  // where it begins on both stores.
  this->clock_.Advance(1min);
  s.phase = "Ready";
  // rebootRequired stays true in this report. It has not changed, so two events are added and not
  // three.
  s.autonomous = false;
  this->report(hostReport("hv7", s));
  const auto lines = this->eventLines();
  ASSERT_THAT(lines, SizeIs(5));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              UnorderedElementsAre(
                  "info|HostAutonomyEnded|host|hv7|reconnected to the centre; autonomous "
                  "operation ended",
                  "info|HostPhaseChange|host|hv7|phase Degraded -> Ready"));
}

// Reports once in full, then again ten minutes later as a keepalive with different values, to show
// which fields each kind of report replaces.
TYPED_TEST(ReportHost, KeepaliveKeepsOnlyTheObservationTime) {
  types::HostStatus first = hostStatus("Ready", 3);
  first.agentVersion = "1.2.0";
  first.inMaintenance = false;
  this->report(hostReport("hv7", first));

  const Time later = this->clock_.Advance(10min);
  types::HostStatus keepalive = hostStatus("Degraded", 4);
  this->report(hostReport("hv7", keepalive, /*keepalive=*/true));

  const auto view = this->host("hv7");
  ASSERT_TRUE(view);
  // The observation time stays at the full report's, while the last contact on the next line moves
  // to the keepalive's. A reader can therefore tell a host that is in touch from one that was
  // freshly observed.
  EXPECT_EQ(view->status.observedAt, kT0);
  EXPECT_EQ(view->lastContact, later);
  EXPECT_EQ(view->status.phase, "Degraded");
  EXPECT_EQ(view->status.observedGeneration, 4);
  EXPECT_EQ(view->status.agentVersion, "") << "a keepalive replaces everything else";

  // A full report takes the time again; a keepalive without a previous
  // status takes it too.
  const Time full = this->clock_.Advance(1min);
  this->report(hostReport("hv7", keepalive));
  EXPECT_EQ(this->host("hv7")->status.observedAt, full);
  // hv8 has no stored status, hence no earlier time to keep, and takes the current one.
  this->report(hostReport("hv8", keepalive, /*keepalive=*/true));
  EXPECT_EQ(this->host("hv8")->status.observedAt, full);
}

TYPED_TEST(ReportHost, GenerationRule) {
  struct Row {
    int64_t reported, stored;
    std::string note;
  };
  // Each row follows a stored generation of 7. A report of 0 means none was given and keeps 7; a
  // report of 5 is stored as 5 although it goes back; 9 moves forward and leaves no note.
  const Row rows[] = {
      {0, 7, "report carried no observed generation; keeping the recorded one"},
      {5, 5, "observed generation moved backwards"},
      {9, 9, ""},
  };
  int i = 0;
  for (const Row& r : rows) {
    // A new host for each row, hv1 to hv3, so that every row starts from a recorded 7 rather than
    // from the previous row's result.
    const std::string name = "hv" + std::to_string(++i);
    this->report(hostReport(name, hostStatus("Ready", 7)));
    this->report(hostReport(name, hostStatus("Ready", r.reported)));
    EXPECT_EQ(this->host(name)->status.observedGeneration, r.stored) << r.reported;
    // The space after the name ends the match there, so the name cannot match as the start of a
    // longer one.
    const auto notes = this->log_.matching({" level=WARN msg=\"observed generation\" host=" + name + " "});
    if (r.note.empty()) {
      EXPECT_THAT(notes, IsEmpty()) << r.reported;
    } else {
      EXPECT_THAT(notes, ElementsAre(EndsWith(" level=WARN msg=\"observed generation\" host=" +
                                              name + " note=\"" + r.note + "\" reported=" +
                                              std::to_string(r.reported) + " recorded=7 stored=" +
                                              std::to_string(r.stored) + "\n")))
          << r.reported;
    }
  }
}

TYPED_TEST(ReportHost, FirstReportStoresTheGenerationAsItComes) {
  this->report(hostReport("hv7", hostStatus("Ready", 0)));
  EXPECT_EQ(this->host("hv7")->status.observedGeneration, 0);
  // Zero is kept here without a note, because there is no recorded generation that it could
  // replace.
  EXPECT_THAT(this->log_.matching({"msg=\"observed generation\""}), IsEmpty());
}

TYPED_TEST(ReportHost, MaintenanceChangeNudgesTheFirstMember) {
  REQUIRE_EVENTS_AND_JOBS();
  // The first member is spelled HV7 here and hv7 in its reports, so the test also covers
  // comparison without regard to case.
  this->putCluster("c1", {"HV7", "hv8"});
  this->putMember("hv7", "c1");
  this->putMember("hv8", "c1");
  types::HostStatus s = hostStatus("Ready", 1);
  // Stores a status for both hosts first. The reports below then change the maintenance flag
  // instead of being first reports.
  for (std::string h : {"hv7", "hv8"}) this->report(hostReport(h, s));

  s.inMaintenance = true;
  this->report(hostReport("hv7", s));  // the first member itself, in another case
  // The host that would be asked to look again is the one reporting, so no job is queued for it.
  EXPECT_THAT(val(this->S().ListJobs(this->ctx_)), IsEmpty());

  this->report(hostReport("hv8", s));
  auto jobs = val(this->S().ListJobs(this->ctx_));
  ASSERT_THAT(jobs, SizeIs(1));
  EXPECT_EQ(jobs[0].hostName, "HV7");  // as spelled in the cluster spec
  EXPECT_EQ(jobs[0].kind, "Resync");
  EXPECT_EQ(jobs[0].params, (std::map<std::string, std::string>{
                                {"reason", "maintenance change on hv8"}}));
  EXPECT_EQ(jobs[0].createdBy, "centre");
  EXPECT_EQ(jobs[0].state, "Pending");
  EXPECT_THAT(this->log_.matching({"msg=\"asked cluster former to re-observe after a maintenance "
                                   "change\" cluster=c1 former=HV7 changed=hv8\n"}),
              SizeIs(1));

  // Maintenance is still on, and the job follows the change and not the state. Otherwise every
  // report during maintenance would queue another Resync.
  this->report(hostReport("hv8", s));  // no change: no new job
  EXPECT_THAT(val(this->S().ListJobs(this->ctx_)), SizeIs(1));
}

// Five VMs share one disk list and differ in placement, disk count or replication. Only those the
// reporter is responsible for, web1 by host and web4 by cluster, may have their paths rewritten.
TYPED_TEST(ReportHost, ManagedDiskPathsFollowTheHost) {
  types::VM here = this->putVM("web1", "HV7");
  here.spec.disks = {{.path = "C:\\VMs\\web1.vhdx", .sizeBytes = 10, .dynamic = true},
                     {.path = "C:\\VMs\\data.vhdx", .sizeBytes = 20, .dynamic = false}};
  here = val(this->S().PutVM(this->ctx_, here));
  // Each variant is a copy of the stored web1, so its disks are the same and one string,
  // unchanged, serves for all.
  types::VM elsewhere = here;
  elsewhere.meta.name = "web2";
  elsewhere.spec.placement.hostName = "hv8";
  val(this->S().PutVM(this->ctx_, elsewhere));
  types::VM mismatch = here;
  mismatch.meta.name = "web3";
  val(this->S().PutVM(this->ctx_, mismatch));
  types::VM onCluster = here;
  onCluster.meta.name = "web4";
  // Placed by cluster, with no host name. "C1" differs in case from the cluster created below,
  // which lists the reporter as a member.
  onCluster.spec.placement = {.hostName = "", .clusterName = "C1"};
  val(this->S().PutVM(this->ctx_, onCluster));
  types::VM replica = here;
  replica.meta.name = "web5";
  val(this->S().PutVM(this->ctx_, replica));
  this->putCluster("c1", {"hv7", "hv8"});

  auto seen = [](std::string name, std::vector<std::string> paths) {
    types::ObservedVM o = observed(std::move(name), "Running");
    // Marked as managed so that the report is read as news of a VM the centre already declares and
    // not as one to adopt.
    o.managed = true;
    for (auto& p : paths) o.config->disks.push_back({.path = p, .sizeBytes = 0, .dynamic = false});
    return o;
  };
  types::HostStatus s = hostStatus("Ready", 1);
  s.observedVMs = {seen("web1", {"c:\\vms\\WEB1.vhdx", "D:\\data.vhdx"}),
                   seen("web2", {"c:\\vms\\web1.vhdx", "D:\\data.vhdx"}),
                   seen("web3", {"D:\\web1.vhdx"}),
                   seen("web4", {"C:\\VMs\\web1.vhdx", "E:\\data.vhdx"}),
                   seen("web5", {"C:\\VMs\\web1.vhdx", "F:\\data.vhdx"})};
  // The last entry is web5. Its paths belong to a replica copy and must not be taken for those of
  // the primary.
  s.observedVMs.back().replication = types::VMReplicationStatus{};
  s.observedVMs.back().replication->mode = "replica";
  this->report(hostReport("hv7", s));

  auto disks = [&](const std::string& name) { return json::Encode(this->vm(name)->spec.disks); };
  const std::string unchanged = json::Encode(here.spec.disks);
  // The first path differs only in case, so the stored entry stays with its spelling and size. The
  // second really moved to D:, and its entry now holds the path alone: the size of 20 described
  // the old file.
  EXPECT_EQ(disks("web1"),
            R"([{"path":"C:\\VMs\\web1.vhdx","sizeBytes":10,"dynamic":true},{"path":"D:\\data.vhdx"}])");
  // Both paths are written in a single edit, so the generation goes up by one.
  EXPECT_EQ(this->vm("web1")->meta.generation, here.meta.generation + 1);
  EXPECT_EQ(disks("web2"), unchanged) << "placed on another host";
  EXPECT_EQ(disks("web3"), unchanged) << "a different number of disks";
  EXPECT_EQ(disks("web4"),
            R"([{"path":"C:\\VMs\\web1.vhdx","sizeBytes":10,"dynamic":true},{"path":"E:\\data.vhdx"}])")
      << "placed on the reporter's cluster";
  EXPECT_EQ(disks("web5"), unchanged) << "a replica copy";
  // One line each for web1 and web4, the two that changed.
  EXPECT_THAT(this->log_.matching({"msg=\"synced managed VM disk paths from observed\""}),
              SizeIs(2));
}

TYPED_TEST(ReportHost, FoldsTheMembersISCSIIntoItsCluster) {
  this->putCluster("c1", {"hv7", "hv8"}, "iSCSI");
  this->putMember("hv7", "c1");
  types::ClusterStatus cs;
  cs.phase = "Ready";
  cs.formedMembers = {"hv7", "hv8"};
  // The stored list knows hv8 only, so the entry for hv7 must be added without losing this one.
  cs.iscsi = {iscsi("hv8", "iqn.hv8")};
  ok(this->S().PutClusterStatus(this->ctx_, "c1", cs));

  types::HostStatus s = hostStatus("Ready", 1);
  // The node is left empty. The centre fills in the name of the reporting host, as the
  // "hv7/iqn.hv7" expected below shows.
  s.iscsi = iscsi("", "iqn.hv7");
  this->report(hostReport("hv7", s));
  const auto c = this->cluster("c1");
  ASSERT_TRUE(c);
  EXPECT_EQ(iscsiNodes(c->status.iscsi), (std::vector<std::string>{"hv8/iqn.hv8", "hv7/iqn.hv7"}));
  EXPECT_EQ(c->status.phase, "Ready");

  // A host outside the formed members adds nothing.
  this->putMember("hv9", "c1");
  // hv9's desired host names c1, but the stored cluster status does not list it as formed, and the
  // formed list decides.
  s.iscsi = iscsi("", "iqn.hv9");
  this->report(hostReport("hv9", s));
  EXPECT_EQ(iscsiNodes(this->cluster("c1")->status.iscsi),
            (std::vector<std::string>{"hv8/iqn.hv8", "hv7/iqn.hv7"}));
}

// ===========================================================================
// Adoption of VMs the host runs outside desired state.

TYPED_TEST(ReportAdopt, UnmanagedVMsJoinDesiredState) {
  types::HostStatus s = hostStatus("Ready", 1);
  // "db1 - Test" ends as Hyper-V names the copy made by a test failover and is not adopted. "db1 -
  // test" differs in case alone and is, so the ending is compared exactly.
  s.observedVMs = {observed("web1", "Running"), observed("lab2"), observed("db1 - Test", "Running"),
                   observed("db1 - test", "Running"), observed("noconfig", "Running"),
                   observed("managed", "Running"), observed("replicated", "Running")};
  // The next lines address the entries by position: 4 is noconfig, 5 managed, 6 replicated and 0
  // web1. Reordering the list above breaks them without a compile error.
  s.observedVMs[4].config.reset();
  s.observedVMs[5].managed = true;
  s.observedVMs[6].replication = types::VMReplicationStatus{};
  s.observedVMs[6].replication->mode = "Primary";
  s.observedVMs[0].config->generation = 1;
  this->report(hostReport("hv7", s));

  std::vector<std::string> got;
  for (const auto& v : val(this->S().ListVMs(this->ctx_))) {
    got.push_back(v.meta.name + "|" + v.spec.desiredPowerState + "|" +
                  v.spec.placement.hostName + "|" + v.spec.placement.clusterName + "|" +
                  std::to_string(v.spec.hyperVGeneration));
    EXPECT_EQ(v.meta.generation, 1);
    EXPECT_EQ(v.spec.processorCount, 2);
  }
  std::sort(got.begin(), got.end());
  // lab2 reported no power state and is adopted as Off. web1 keeps the generation 1 of its config;
  // the others, whose config gives none, get 2. Four of the seven are left out.
  EXPECT_THAT(got, ElementsAre("db1 - test|Running|hv7||2", "lab2|Off|hv7||2", "web1|Running|hv7||1"));
  EXPECT_THAT(this->log_.matching({" level=INFO msg=\"auto-adopted observed VM into desired "
                                   "state\" vm=web1 host=hv7 clustered=false\n"}),
              SizeIs(1));
}

TYPED_TEST(ReportAdopt, ExistingRecordsAreLeftAlone) {
  // The record places web1 on hv8 and wants it Running, while hv7 reports it as Off. Adoption must
  // not move it or change its desired power.
  types::VM mine = this->putVM("web1", "hv8");
  types::HostStatus s = hostStatus("Ready", 1);
  s.observedVMs = {observed("web1", "Off")};
  this->report(hostReport("hv7", s));
  const auto after = this->vm("web1");
  EXPECT_EQ(after->spec.placement.hostName, "hv8");
  EXPECT_EQ(after->spec.desiredPowerState, "Running");
  EXPECT_EQ(after->meta.generation, mine.meta.generation);
}

TYPED_TEST(ReportAdopt, RecentDeletionBlocksAdoptionForAnHour) {
  REQUIRE_EVENTS_AND_JOBS();
  struct Row {
    const char* what;
    std::string kind;
    // Which field names the VM depends on the kind: a DeleteVM row has it here, while the RemoveVM
    // row has the host here and the VM in the vm parameter.
    std::string jobHost;
    std::string vmParam;
    Duration since;
    bool adopted;
  };
  // The block lasts for less than an hour: 59 min 59 s still blocks, exactly 60 min does not. VM
  // names compare without regard to case, job kinds exactly.
  const Row rows[] = {
      {"deleted through the API 59 min ago", "DeleteVM", "web1", "", 59min, false},
      {"deleted through the API 61 min ago", "DeleteVM", "web1", "", 61min, true},
      {"exactly one hour ago", "DeleteVM", "web1", "", 60min, true},
      {"just under one hour ago", "DeleteVM", "web1", "", 60min - 1s, false},
      {"removed by an agent job, other case", "RemoveVM", "hv7", "WEB1", 5min, false},
      {"host name in another case", "DeleteVM", "Web1", "", 5min, false},
      {"another VM deleted", "DeleteVM", "web2", "web2", 5min, true},
      {"kind in another case", "deletevm", "web1", "web1", 5min, true},
      {"another kind", "StopVM", "web1", "web1", 5min, true},
  };
  for (const Row& r : rows) {
    // Removes the VM that an earlier row may have had adopted; an existing record would make the
    // outcome of this row meaningless. Deleting an absent VM must succeed too, as the first row
    // does so.
    ok(this->S().DeleteVM(this->ctx_, "web1"));
    types::Job job;
    job.hostName = r.jobHost;
    job.kind = r.kind;
    if (!r.vmParam.empty()) job.params["vm"] = r.vmParam;
    job.state = "Succeeded";
    job.createdBy = "admin";
    val(this->S().RecordJob(this->ctx_, job));
    // The job was stamped by the store's clock just before, so this advance is its age when the
    // report arrives.
    this->clock_.Advance(r.since);

    types::HostStatus s = hostStatus("Ready", 1);
    s.observedVMs = {observed("web1", "Running")};
    this->report(hostReport("hv7", s));
    EXPECT_EQ(this->vm("web1").has_value(), r.adopted) << r.what;
    // Move past every earlier job's hour before the next row.
    this->clock_.Advance(2h);
  }
}

TYPED_TEST(ReportAdopt, ClusteredVMsGoToTheReportersCluster) {
  types::HostStatus s = hostStatus("Ready", 1);
  s.observedVMs = {observed("app1", "Running")};
  s.observedVMs[0].clustered = true;
  this->report(hostReport("hv7", s));
  // A clustered VM has to be placed on a cluster. With none to choose it is left out rather than
  // pinned to the host.
  EXPECT_FALSE(this->vm("app1")) << "no cluster lists hv7";

  // a0 sorts first but does not list hv7. c1 and c2 both do, c1 in another case, and c1 comes
  // first by name.
  this->putCluster("a0", {"hv1"});
  this->putCluster("c1", {"HV7", "hv8"});
  this->putCluster("c2", {"hv7"});
  this->report(hostReport("hv7", s));
  const auto v = this->vm("app1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->spec.placement.clusterName, "c1");  // the first by name
  EXPECT_EQ(v->spec.placement.hostName, "");
  EXPECT_THAT(this->log_.matching({"msg=\"auto-adopted observed VM into desired state\" vm=app1 "
                                   "host=hv7 clustered=true\n"}),
              SizeIs(1));
}

// Adoption into the reporter's cluster, recent deletions and the stored
// spelling of node names, all found while every fleet-wide read fails.
TYPED_TEST(ReportKeyed, AReportReadsOnlyTheRecordsItNames) {
  this->putCluster("a0", {"hv1"});
  this->putCluster("c1", {"HV7", "hv8"});
  this->putCluster("c2", {"hv7"});
  // Creates the record whose spelling, Hv8, the reported HV8 must take on. The cluster's own
  // member list says hv8.
  this->putMember("Hv8", "c1");
  val(this->S().RecordJob(
      this->ctx_, {.hostName = "gone", .kind = "DeleteVM", .state = "Succeeded", .createdBy = "ann"}));

  types::HostStatus s = hostStatus("Ready", 1);
  s.observedVMs = {observed("app1", "Running"), observed("gone", "Running")};
  // Marks both VMs as clustered, so that adopting app1 also needs the lookup of the reporter's
  // cluster.
  for (auto& o : s.observedVMs) o.clustered = true;
  v1::ReportStatusRequest r = hostReport("hv7", s);
  types::ClusterStatus cs;
  cs.phase = "Ready";
  cs.formedMembers = {"HV7", "HV8"};
  cs.nodes = {{.name = "hv7", .state = "Up", .statusInformation = {}},
              {.name = "HV8", .state = "Up", .statusInformation = {}}};
  r.set_cluster_name("c1");
  *r.mutable_cluster_status() = proto::ClusterStatusToProto(cs);
  this->report(r);

  // These checks read by name as well; a helper that lists would fail on this store.
  const auto app = this->vm("app1");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->spec.placement.clusterName, "c1");  // the first cluster by name listing hv7
  EXPECT_FALSE(this->vm("gone")) << "deleted through the API a moment ago";
  const auto c = this->cluster("c1");
  ASSERT_TRUE(c);
  // hv7 takes its spelling from the host record that this same report's status creates, so the
  // host status has to be stored before the cluster status is handled.
  EXPECT_THAT(c->status.formedMembers, ElementsAre("hv7", "Hv8"));
  EXPECT_EQ(c->status.nodes[1].name, "Hv8");
}

// ===========================================================================
// The cluster branch.

TYPED_TEST(ReportCluster, NodeNamesTakeTheStoredCase) {
  this->putCluster("c1", {"hv7", "hv8"});
  // Creates the record for hv7 through a status alone, while Hv8 below comes from a desired host.
  // Either kind of record supplies the spelling.
  this->report(hostReport("hv7", hostStatus("Ready", 1)));
  this->putMember("Hv8", "c1");

  types::ClusterStatus cs;
  cs.phase = "Ready";
  cs.formedMembers = {"HV7", "hv8"};
  cs.nodes = {{.name = "HV7", .state = "Up", .statusInformation = {}},
              {.name = "HV8", .state = "Up", .statusInformation = {}}};
  cs.vms = {{.name = "app1", .ownerNode = "HV8", .state = "Online"}};
  this->report(clusterReport("hv7", "c1", cs));

  const auto c = this->cluster("c1");
  ASSERT_TRUE(c);
  // The reported hv8 becomes Hv8 although the cluster spec also says hv8: the host records decide,
  // not the spec. Nodes and role owners follow the same rule.
  EXPECT_THAT(c->status.formedMembers, ElementsAre("hv7", "Hv8"));
  EXPECT_EQ(c->status.nodes[0].name, "hv7");
  EXPECT_EQ(c->status.nodes[1].name, "Hv8");
  EXPECT_EQ(c->status.vms[0].ownerNode, "Hv8");
  EXPECT_EQ(c->status.observedAt, kT0);
  EXPECT_THAT(this->log_.matching({" level=INFO msg=\"cluster status reported\" cluster=c1 "
                                   "phase=Ready formedMembers=\"[hv7 Hv8]\" reportedBy=hv7\n"}),
              SizeIs(1));
}

TYPED_TEST(ReportCluster, OnlyMembersReportTheirCluster) {
  this->putCluster("c1", {"hv7", "hv8"});
  this->putVM("web1", "hv9");
  types::ClusterStatus stored;
  stored.phase = "Ready";
  stored.formedMembers = {"hv7", "hv8"};
  // Written straight to the store, so that there is a good status to lose if the outsider's report
  // were taken.
  ok(this->S().PutClusterStatus(this->ctx_, "c1", stored));

  types::ClusterStatus degraded;
  degraded.phase = "Degraded";
  // The report claims hv9 as a formed member. Membership is judged by the desired member list, so
  // the claim does not let it in.
  degraded.formedMembers = {"hv9"};
  v1::ReportStatusRequest r = clusterReport("hv9", "c1", degraded);
  addVM(r, "web1", power("Running"));
  // The call is still accepted; only the cluster part is dropped.
  this->report(r);
  EXPECT_EQ(this->cluster("c1")->status.phase, "Ready");
  EXPECT_THAT(this->cluster("c1")->status.formedMembers, ElementsAre("hv7", "hv8"));
  EXPECT_THAT(this->log_.matching({" level=WARN msg=\"cluster status from a host that is not a "
                                   "member dropped\" cluster=c1 reportedBy=hv9\n"}),
              SizeIs(1));
  EXPECT_EQ(this->vm("web1")->status.powerState, "Running") << "the VM branch still runs";

  degraded.formedMembers = {"hv7", "hv8"};
  // A member in another case is still a member, and its report replaces the stored status.
  this->report(clusterReport("HV7", "c1", degraded));
  EXPECT_EQ(this->cluster("c1")->status.phase, "Degraded");
}

TYPED_TEST(ReportCluster, ClustersWithoutMembersTakeAnyReport) {
  // An empty member list names nobody to check against, so hv9 may report.
  this->putCluster("c0", {});
  types::ClusterStatus cs;
  cs.phase = "Ready";
  this->report(clusterReport("hv9", "c0", cs));
  EXPECT_EQ(this->cluster("c0")->status.phase, "Ready");
}

TYPED_TEST(ReportCluster, UnknownClusterGetsAStatusOnlyRecord) {
  v1::ReportStatusRequest r;
  r.set_host_name("hv7");
  r.set_cluster_name("zz");  // and no cluster status at all
  this->report(r);
  EXPECT_FALSE(this->cluster("zz")) << "a status-only record is no cluster";

  // Desired writes keep the status: the record was there.
  this->putCluster("zz", {"hv7"});
  const auto c = this->cluster("zz");
  ASSERT_TRUE(c);
  // The time of the earlier report is still there, so authoring the cluster later joined the
  // existing record rather than starting a new one.
  EXPECT_EQ(c->status.observedAt, kT0);
  EXPECT_EQ(c->status.phase, "");
}

TYPED_TEST(ReportCluster, MembersISCSIMergesAndMembersLeave) {
  this->putCluster("c1", {"hv7", "hv8"}, "iSCSI");
  types::ClusterStatus cs;
  cs.phase = "Ready";
  cs.formedMembers = {"hv7", "hv8"};
  cs.iscsi = {iscsi("hv7", "iqn.hv7")};
  this->report(clusterReport("hv7", "c1", cs));
  cs.iscsi = {iscsi("hv8", "iqn.hv8")};
  this->report(clusterReport("hv8", "c1", cs));
  // Each member sent only its own entry, and the second report added to the first one's list.
  EXPECT_EQ(iscsiNodes(this->cluster("c1")->status.iscsi),
            (std::vector<std::string>{"hv7/iqn.hv7", "hv8/iqn.hv8"}));

  // hv8 is no longer formed, so its entry goes although this report says nothing about it. hv7's
  // own entry is replaced, not doubled.
  cs.formedMembers = {"hv7"};
  cs.iscsi = {iscsi("hv7", "iqn.hv7.2")};
  this->report(clusterReport("hv7", "c1", cs));
  EXPECT_EQ(iscsiNodes(this->cluster("c1")->status.iscsi),
            (std::vector<std::string>{"hv7/iqn.hv7.2"}));
}

TYPED_TEST(ReportCluster, OtherStorageKeepsNoISCSIList) {
  struct Row {
    std::string kind;
    bool s2d;
    bool kept;
  };
  // Only the exact spelling "iSCSI" keeps the list. The row with an empty kind has no storage spec
  // and relies on the S2D flag.
  const Row rows[] = {{"", true, false},  // S2D by its flag
                      {"S2D", false, false},
                      {"iscsi", false, false},  // compared as written
                      {"iSCSI", false, true}};
  // All rows rewrite the same cluster c1. The kept row comes last, so the lists expected to be
  // empty have no earlier entry to inherit.
  for (const Row& r : rows) {
    types::Cluster c;
    c.meta.name = "c1";
    c.spec.members = std::vector<std::string>{"hv7"};
    c.spec.enableS2D = r.s2d;
    if (!r.kind.empty()) c.spec.storage = types::ClusterStorageSpec{.kind = r.kind, .iscsi = {}};
    val(this->S().PutCluster(this->ctx_, c));
    types::ClusterStatus cs;
    cs.formedMembers = {"hv7"};
    cs.iscsi = {iscsi("hv7", "iqn.hv7")};
    this->report(clusterReport("hv7", "c1", cs));
    EXPECT_EQ(this->cluster("c1")->status.iscsi.size(), r.kept ? 1u : 0u) << r.kind;
  }
}

TYPED_TEST(ReportCluster, UnreadableReportKeepsTheReadableStatus) {
  this->putCluster("c1", {"hv7", "hv8"});
  types::ClusterStatus good;
  good.phase = "Ready";
  good.observedGeneration = 2;
  good.formedMembers = {"hv7", "hv8"};
  good.conditions = {{.type = "Quorum", .status = true, .reason = "Ok", .message = "quorum held",
                      .lastTransitionTime = kT0}};
  good.vms = {{.name = "app1", .ownerNode = "hv7", .state = "Online"}};
  this->report(clusterReport("hv7", "c1", good));

  const Time later = this->clock_.Advance(1min);
  // Leaves out the formed members, the VM roles and the generation. Storing it as it is would wipe
  // all three from the record.
  types::ClusterStatus unreadable;
  unreadable.phase = "Error";
  unreadable.stateUnreadable = true;
  unreadable.conditions = {
      {.type = "Quorum", .status = false, .reason = "Unreadable",
       .message = "cannot read the cluster", .lastTransitionTime = later},
      {.type = "Access", .status = false, .reason = "Denied", .message = "hv8 lost access",
       .lastTransitionTime = later}};
  this->report(clusterReport("hv8", "c1", unreadable));

  const auto c = this->cluster("c1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status.phase, "Ready");
  EXPECT_FALSE(c->status.stateUnreadable);
  EXPECT_EQ(c->status.observedGeneration, 2);
  EXPECT_THAT(c->status.formedMembers, ElementsAre("hv7", "hv8"));
  ASSERT_THAT(c->status.vms, SizeIs(1));
  // The time does move on, although phase and members stay: a member was in touch and its
  // conditions are current.
  EXPECT_EQ(c->status.observedAt, later);
  ASSERT_THAT(c->status.conditions, SizeIs(2));
  // The message did not say who could not read the cluster, so the reporter's name is put in
  // front. The Access message already names hv8 and stays as written. Quorum replaces the stored
  // condition of its type, which is why there are two conditions and not three.
  EXPECT_EQ(c->status.conditions[0].message, "hv8: cannot read the cluster");
  EXPECT_EQ(c->status.conditions[0].reason, "Unreadable");
  EXPECT_EQ(c->status.conditions[1].message, "hv8 lost access");
}

TYPED_TEST(ReportCluster, GenerationAndPhaseEvents) {
  REQUIRE_EVENTS_AND_JOBS();
  this->putCluster("c1", {"hv7"});
  types::ClusterStatus cs;
  cs.phase = "Ready";
  cs.observedGeneration = 4;
  cs.formedMembers = {"hv7"};
  this->report(clusterReport("hv7", "c1", cs));
  EXPECT_THAT(this->events(), IsEmpty()) << "no stored phase before";

  cs.phase = "Degraded";
  // Sent with the phase change, so that one report shows both rules: the phase is taken, while the
  // missing generation keeps the recorded 4.
  cs.observedGeneration = 0;
  this->report(clusterReport("hv7", "c1", cs));
  EXPECT_EQ(this->cluster("c1")->status.observedGeneration, 4);
  EXPECT_THAT(this->log_.matching({" level=INFO msg=\"cluster report carried no observed "
                                   "generation; keeping the recorded one\" cluster=c1 "
                                   "reportedBy=hv7 reported=0 recorded=4 stored=4\n"}),
              SizeIs(1));
  EXPECT_THAT(this->eventLines(),
              ElementsAre("warn|ClusterPhaseChange|cluster|c1|phase Ready -> Degraded"));

  // An unknown cluster has no recorded phase or generation.
  this->report(clusterReport("hv7", "zz", cs));
  // Still the one event from before: a Degraded report for zz has no stored phase to differ from.
  EXPECT_THAT(this->events(), SizeIs(1));
}

TYPED_TEST(ReportCluster, OfflineRolesCorrectVMPower) {
  REQUIRE_EVENTS_AND_JOBS();
  this->putCluster("c1", {"hv7", "hv8"});
  // Stores a VM on the given cluster with a full set of running-guest facts and a chosen time for
  // its power, so that the checks below can tell what a correction clears and what it keeps.
  auto running = [&](const std::string& name, const std::string& cluster, Time observedAt) {
    this->putVM(name, "", cluster);
    types::VMStatus s = power("Running");
    s.powerObservedAt = observedAt;
    s.reportedBy = "hv8";
    s.guestOS = "Windows Server";
    s.ipAddress = "10.0.0.5";
    s.guestFQDN = name + ".example.test";
    s.assignedMemoryBytes = 4096;
    s.cpuUsagePercent = 7;
    s.uptimeSeconds = 300;
    s.vmId = "id-" + name;
    ok(this->S().PutVMStatus(this->ctx_, name, s));
  };
  // The cluster report will carry kT0, so a power reading a minute older gives way to it, and one
  // a second newer does not.
  running("app1", "c1", kT0.Add(-1min));
  running("app2", "c1", kT0.Add(1s));  // seen running after the cluster report
  running("app3", "c2", kT0.Add(-1min));
  running("app4", "C1", kT0.Add(-1min));
  running("app5", "", kT0.Add(-1min));
  running("app6", "c1", kT0.Add(-1min));

  types::ClusterStatus cs;
  cs.phase = "Degraded";
  cs.formedMembers = {"hv7", "hv8"};
  // Offline, Failed and an empty state count as down; "online" counts as up whatever its case.
  // app5 names no cluster and is still corrected, app4 matches c1 through "C1", and ghost has no
  // record to correct.
  cs.vms = {{.name = "app1", .ownerNode = "hv8", .state = "Offline"},
            {.name = "app2", .ownerNode = "hv8", .state = "Offline"},
            {.name = "app3", .ownerNode = "hv8", .state = "Offline"},
            {.name = "app4", .ownerNode = "hv8", .state = "Failed"},
            {.name = "app5", .ownerNode = "hv8", .state = ""},
            {.name = "app6", .ownerNode = "hv8", .state = "online"},
            {.name = "ghost", .ownerNode = "hv8", .state = "Offline"}};
  this->report(clusterReport("hv7", "c1", cs));

  const auto app1 = this->vm("app1")->status;
  EXPECT_EQ(app1.powerState, "Offline");
  // A VM that is down has no address, memory use or uptime, so these facts are cleared with the
  // power state.
  EXPECT_EQ(app1.guestOS, "");
  EXPECT_EQ(app1.ipAddress, "");
  EXPECT_EQ(app1.guestFQDN, "");
  EXPECT_EQ(app1.assignedMemoryBytes, 0u);
  EXPECT_EQ(app1.cpuUsagePercent, 0);
  EXPECT_EQ(app1.uptimeSeconds, 0);
  // Time, id and reporter stay as they were: the correction is drawn from the cluster's view and
  // is not a new observation of the VM.
  EXPECT_EQ(app1.powerObservedAt, kT0.Add(-1min));
  EXPECT_EQ(app1.vmId, "id-app1");
  EXPECT_EQ(app1.reportedBy, "hv8");
  EXPECT_EQ(this->vm("app2")->status.powerState, "Running");
  EXPECT_EQ(this->vm("app3")->status.powerState, "Running") << "placed on another cluster";
  EXPECT_EQ(this->vm("app4")->status.powerState, "Offline");
  EXPECT_EQ(this->vm("app5")->status.powerState, "Offline");
  EXPECT_EQ(this->vm("app6")->status.powerState, "Running");
  EXPECT_THAT(this->log_.matching({" level=INFO msg=\"clustered VM role is offline; power "
                                   "corrected\" vm=app1 was=Running roleState=Offline owner=hv8\n"}),
              SizeIs(1));
  EXPECT_THAT(this->events(), IsEmpty()) << "a correction writes no event";
}

// ===========================================================================
// The VM branch.

TYPED_TEST(ReportVm, PowerChangesWriteEvents) {
  // Three reports: the first has nothing to compare with, the second leaves the desired power and
  // the third returns to it.
  REQUIRE_EVENTS_AND_JOBS();
  this->putVM("web1", "hv7");
  this->report(vmReport("hv7", "web1", power("Running")));
  EXPECT_THAT(this->events(), IsEmpty()) << "nothing stored before";

  const Time later = this->clock_.Advance(1min);
  this->report(vmReport("hv8", "web1", power("Off")));
  EXPECT_THAT(this->eventLines(),
              ElementsAre("warn|VMPowerChange|vm|web1|power state Running -> Off (desired Running)"));
  const auto s = this->vm("web1")->status;
  EXPECT_EQ(s.reportedBy, "hv8") << "whoever reports, whatever the placement";
  EXPECT_EQ(s.lastReportedAt, later);
  EXPECT_EQ(s.powerObservedAt, later);
  EXPECT_THAT(this->log_.matching({" level=INFO msg=\"vm status reported\" vm=web1 phase=Ready "
                                   "powerState=Off reportedBy=hv8\n"}),
              SizeIs(1));

  this->clock_.Advance(1min);
  this->report(vmReport("hv7", "web1", power("Running")));
  EXPECT_EQ(this->eventLines().back(), "info|VMPowerChange|vm|web1|power state Off -> Running");
}

TYPED_TEST(ReportVm, UnknownAndNamelessVMsStoreNothing) {
  REQUIRE_EVENTS_AND_JOBS();
  v1::ReportStatusRequest r = vmReport("hv7", "nosuch", power("Running"));
  // An entry with no name sits beside one for a VM nobody declared. Both are passed over, and the
  // report is accepted all the same.
  addVM(r, "", power("Off"));
  this->report(r);
  EXPECT_FALSE(this->vm("nosuch"));
  EXPECT_THAT(val(this->S().ListVMs(this->ctx_)), IsEmpty());
  EXPECT_THAT(this->events(), IsEmpty());
}

TYPED_TEST(ReportVm, OmittedPowerCarriesTheStoredObservations) {
  this->putVM("web1", "hv7");
  // A full status with the power stated, so that every field checked after the partial report has
  // a stored value to come from.
  types::VMStatus first = power("Running");
  first.vmId = "id-1";
  first.ipAddress = "10.0.0.5";
  first.guestOS = "Windows Server";
  first.guestFQDN = "web1.example.test";
  first.screenPng = Bytes{"png"};
  first.checkpoints = {{.name = "before-patch", .parentName = {}, .type = "Standard",
                        .createdAt = kT0.Add(-1h), .isCurrent = true}};
  first.observed = types::VMObserved{};
  first.observed->processorCount = 4;
  this->report(vmReport("hv7", "web1", first));

  const Time later = this->clock_.Advance(5min);
  // States no power, which marks the VM's facts as not observed this time. Only the phase and the
  // CPU figure are new.
  types::VMStatus partial;
  partial.phase = "Ready";
  partial.cpuUsagePercent = 40;
  this->report(vmReport("hv7", "web1", partial));

  const auto s = this->vm("web1")->status;
  EXPECT_EQ(s.powerState, "Running");
  // The two times part here. The report is five minutes newer, but Running is only as fresh as the
  // first report; moving this stamp would make old news look current.
  EXPECT_EQ(s.powerObservedAt, kT0) << "the power was not observed again";
  EXPECT_EQ(s.lastReportedAt, later);
  EXPECT_EQ(s.vmId, "id-1");
  EXPECT_EQ(s.ipAddress, "10.0.0.5");
  EXPECT_EQ(s.guestOS, "Windows Server");
  EXPECT_EQ(s.guestFQDN, "web1.example.test");
  EXPECT_EQ(s.screenPng, Bytes{"png"});
  ASSERT_THAT(s.checkpoints, SizeIs(1));
  EXPECT_EQ(s.checkpoints[0].name, "before-patch");
  ASSERT_TRUE(s.observed);
  EXPECT_EQ(s.observed->processorCount, 4);
  // A value that the partial report did carry wins over the stored one.
  EXPECT_EQ(s.cpuUsagePercent, 40);

  // Reported off: the guest facts go.
  this->report(vmReport("hv7", "web1", power("Off")));
  const auto off = this->vm("web1")->status;
  EXPECT_EQ(off.ipAddress, "");
  EXPECT_EQ(off.guestOS, "");
  EXPECT_TRUE(off.checkpoints.empty());
  // The id belongs to the VM and not to its running guest, so it outlives the power-off.
  EXPECT_EQ(off.vmId, "id-1");
}

TYPED_TEST(ReportVm, ReplicationCarriedOnlyWhileEnabled) {
  // Kept for the later PutVM, which turns on replication for this same record.
  types::VM v = this->putVM("web1", "hv7");
  types::VMStatus first = power("Running");
  first.replication = types::VMReplicationStatus{};
  first.replication->mode = "Primary";
  first.replication->health = "Normal";
  this->report(vmReport("hv7", "web1", first));

  this->report(vmReport("hv7", "web1", power("Running")));
  EXPECT_FALSE(this->vm("web1")->status.replication) << "the desired VM has no replication";

  // Stores the replication again, since the report before it has just dropped it. Without this
  // line there would be nothing to carry below.
  this->report(vmReport("hv7", "web1", first));
  v.spec.replication = types::VMReplicationSpec{};
  v.spec.replication->enabled = true;
  val(this->S().PutVM(this->ctx_, v));
  // The same report as the one that lost the replication; only the desired record has changed in
  // between.
  this->report(vmReport("hv7", "web1", power("Running")));
  const auto s = this->vm("web1")->status;
  ASSERT_TRUE(s.replication);
  EXPECT_EQ(s.replication->health, "Normal");
}

TYPED_TEST(ReportVm, GenerationRuleAndFirstReport) {
  this->putVM("web1", "hv7");
  types::VMStatus s = power("Running");
  // The first report stores 0 as it comes. After that 5 replaces it, 3 replaces 5 with a warning,
  // and a final 0 keeps the 3.
  s.observedGeneration = 0;
  this->report(vmReport("hv7", "web1", s));
  EXPECT_EQ(this->vm("web1")->status.observedGeneration, 0);
  s.observedGeneration = 5;
  this->report(vmReport("hv7", "web1", s));
  s.observedGeneration = 3;
  this->report(vmReport("hv7", "web1", s));
  EXPECT_EQ(this->vm("web1")->status.observedGeneration, 3);
  EXPECT_THAT(this->log_.matching({" level=WARN msg=\"observed generation\" vm=web1 "
                                   "note=\"observed generation moved backwards\" reported=3 "
                                   "recorded=5 stored=3\n"}),
              SizeIs(1));
  s.observedGeneration = 0;
  this->report(vmReport("hv7", "web1", s));
  EXPECT_EQ(this->vm("web1")->status.observedGeneration, 3);
}

// ===========================================================================
// Failing writes, on the in-memory store.

class ReportHostFaults : public ReportFixture<FlakyFactory> {};
class ReportClusterFaults : public ReportFixture<FlakyFactory> {};
class ReportVmFaults : public ReportFixture<FlakyFactory> {};

TEST_F(ReportHostFaults, StatusWriteFailureEndsTheCall) {
  // The fixture has opened the store by now, so the pointer is set. Filled before SetUp it would
  // still be null.
  factory_.flaky->failStatusOf = {"hv7"};
  this->putVM("web1", "hv7");
  v1::ReportStatusRequest r = hostReport("hv7", hostStatus("Ready", 1));
  addVM(r, "web1", power("Running"));
  ::grpc::Status st = call(r);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "status store failed");
  EXPECT_THAT(log_.matching({" level=ERROR msg=\"put status failed\" host=hv7 err=\"disk full\"\n"}),
              SizeIs(1));
  EXPECT_TRUE(channel_->Get("hv7")) << "observed before the status";
  // The branches run in the order host, cluster, VMs, and a failed status write ends the call, so
  // this VM keeps its empty power state.
  EXPECT_EQ(vm("web1")->status.powerState, "") << "later branches do not run";
}

TEST_F(ReportHostFaults, FailedEventDoesNotStopTheNext) {
  // The autonomy event is written before the phase event, so the failure strikes first and the
  // phase event shows that the rest goes on.
  factory_.flaky->failEventKinds = {"HostAutonomous"};
  report(hostReport("hv7", hostStatus("Ready", 1)));
  types::HostStatus s = hostStatus("Degraded", 1);
  s.autonomous = true;
  // report also expects the call to succeed: a lost event is logged as a warning and does not fail
  // the status it describes.
  report(hostReport("hv7", s));
  EXPECT_THAT(eventLines(), ElementsAre("warn|HostPhaseChange|host|hv7|phase Ready -> Degraded"));
  EXPECT_THAT(log_.matching({" level=WARN msg=\"append event failed\" kind=HostAutonomous "
                             "object=hv7 err=\"event log full\"\n"}),
              SizeIs(1));
}

TEST_F(ReportClusterFaults, ClusterWriteFailureEndsTheCall) {
  // c1 has not been authored, so the failing write is that of a status-only record.
  factory_.flaky->failClusterStatusOf = {"c1"};
  putVM("web1", "hv7");
  types::ClusterStatus cs;
  cs.phase = "Ready";
  v1::ReportStatusRequest r = clusterReport("hv7", "c1", cs);
  addVM(r, "web1", power("Running"));
  ::grpc::Status st = call(r);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "cluster status store failed");
  EXPECT_THAT(log_.matching({" level=ERROR msg=\"put cluster status failed\" cluster=c1 "
                             "err=\"disk full\"\n"}),
              SizeIs(1));
  // The VM branch comes after the cluster branch and is not reached once that has failed.
  EXPECT_EQ(vm("web1")->status.powerState, "");
}

TEST_F(ReportVmFaults, FailedWriteStopsTheLoop) {
  for (std::string n : {"a", "b", "c"}) putVM(n, "hv7");
  // b is the middle one of three, so the test can see both what was done before the failure and
  // what was left undone after it.
  factory_.flaky->failVMStatusOf = {"b"};
  v1::ReportStatusRequest r = vmReport("hv7", "a", power("Running"));
  addVM(r, "b", power("Running"));
  addVM(r, "c", power("Running"));
  v1::ReportStatusResponse response;
  ::grpc::Status st = call(r, &response);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "vm status store failed");
  EXPECT_FALSE(response.accepted());
  // What was stored before the failure stays stored: a report is not undone as a whole, so an
  // agent that sends it again writes a a second time.
  EXPECT_EQ(vm("a")->status.powerState, "Running");
  EXPECT_EQ(vm("b")->status.powerState, "");
  EXPECT_EQ(vm("c")->status.powerState, "") << "later VMs are not processed";
  EXPECT_THAT(log_.matching({" level=ERROR msg=\"put vm status failed\" vm=b err=\"disk full\"\n"}),
              SizeIs(1));
}

// ===========================================================================
// The service's own body, on the system clock, over mutual TLS.

TEST(ReportHostService, RecordsWhetherTheChannelCarriedACertificate) {
  // Declared first and therefore destroyed last, after the service and the server that use it by
  // reference.
  store::Memory store;
  CapturedLog log;
  auto channel = observe::New();
  // The service as it is really built, not ClockedServer, so this is the test that runs its own
  // reportStatus body.
  auto service = NewServer(store, log.logger());
  service->SetChannelObserver(channel);
  AgentServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = true;
  o.caPEM = pki().caPEM;
  o.certPEM = pki().server.certPEM;
  o.keyPEM = pki().server.keyPEM;
  o.service = service;
  o.log = log.logger();
  auto built = BuildAgentServer(o);
  ASSERT_TRUE(built) << built.error().message();
  // The client presents the certificate of hv7, and its common name is what makes the channel
  // count as secure. Over the fixture's plain channel the same flag is false.
  auto stub = newStub(built->port, tlsClient(pki().clients.at("hv7")));

  ::grpc::ClientContext ctx;
  setDeadline(ctx);
  v1::ReportStatusResponse response;
  ::grpc::Status st = stub->ReportStatus(&ctx, hostReport("hv7", hostStatus("Ready", 1)), &response);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(response.accepted());
  const auto seen = channel->Get("hv7");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Secure);
  const auto view = val(store.GetHost(Context::Background(), "hv7"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status.phase, "Ready");
  // The system clock gives no value to compare with, so the test asks only that a time was set.
  EXPECT_FALSE(view->status.observedAt.IsZero());
}

}  // namespace
}  // namespace wendrel::agent
