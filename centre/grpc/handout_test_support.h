// Shared by the registration and pull tests: the real agent service on a
// loopback plain channel over each store, a memory store that fails chosen
// operations and counts reads, and record builders.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/context.h"
#include "base/time.h"
#include "centre/grpc/agent_test_support.h"
#include "centre/grpc/serve.h"
#include "centre/grpc/server.h"
#include "centre/quiesce/quiesce.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store_contract.h"
#include "testing/servers.h"
#include "wendrel.grpc.pb.h"

namespace wendrel::agent::pulltest {

// A memory store whose named operations fail on demand, and which counts
// every call of the operations it wraps.
class FaultyMemory : public store::Memory {
 public:
  using Memory::Memory;

  // op fails from now on with "injected <op> failure".
  void FailOn(const std::string& op) {
    // The test's thread sets faults and reads counts while handlers run on the server's threads,
    // so failing_ and calls_ are touched only under mu_.
    std::lock_guard lock(mu_);
    // The fault stays for the life of the store. The name has to equal the string the wrapper
    // passes to hit(): any other spelling is stored too, but makes nothing fail.
    failing_.insert(op);
  }
  // Counts calls since the start or the last ResetCalls(), failed ones included. A name that was
  // not hit reads 0, and so does a misspelt one, so an expected 0 is worth pairing with a check
  // that the name is right.
  int Calls(const std::string& op) {
    std::lock_guard lock(mu_);
    return calls_[op];
  }
  // Clears the counts but keeps the faults. Builders write through the same store, so a PutHost()
  // during setup already counts as one PutDesiredHost; resetting afterwards leaves only the calls
  // under test.
  void ResetCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<store::Registration> RegisterHost(const Context& ctx, const std::string& name,
                                           const std::string& fqdn,
                                           const types::HostInventory& inv) override {
    // The check comes before the real operation, so an injected failure leaves the stored hosts as
    // they were.
    WTRY(hit("RegisterHost"));
    // The Memory:: qualifier is needed: a plain RegisterHost() would call this override again
    // without end.
    return Memory::RegisterHost(ctx, name, fqdn, inv);
  }
  Result<types::Host> PutDesiredHost(const Context& ctx, const types::Host& host) override {
    WTRY(hit("PutDesiredHost"));
    return Memory::PutDesiredHost(ctx, host);
  }
  Result<std::optional<types::Host>> GetDesiredHost(const Context& ctx,
                                                    const std::string& name) override {
    WTRY(hit("GetDesiredHost"));
    return Memory::GetDesiredHost(ctx, name);
  }
  Result<std::optional<store::HostView>> GetHost(const Context& ctx,
                                                 const std::string& name) override {
    WTRY(hit("GetHost"));
    return Memory::GetHost(ctx, name);
  }
  Result<std::vector<store::HostView>> ListHosts(const Context& ctx) override {
    WTRY(hit("ListHosts"));
    return Memory::ListHosts(ctx);
  }
  Result<std::vector<store::HostIdentity>> ListHostIdentities(const Context& ctx) override {
    WTRY(hit("ListHostIdentities"));
    return Memory::ListHostIdentities(ctx);
  }
  // One call counts once, however many names it carries. Looking up three hosts here adds 1, where
  // three GetHost() calls add 3, which lets a test tell a batched read from a read per host.
  Result<std::vector<store::HostIdentity>> FindHostIdentities(
      const Context& ctx, const std::vector<std::string>& names) override {
    WTRY(hit("FindHostIdentities"));
    return Memory::FindHostIdentities(ctx, names);
  }
  Result<std::optional<types::Cluster>> GetCluster(const Context& ctx,
                                                   const std::string& name) override {
    WTRY(hit("GetCluster"));
    return Memory::GetCluster(ctx, name);
  }
  Result<std::vector<types::Cluster>> ListClusters(const Context& ctx) override {
    WTRY(hit("ListClusters"));
    return Memory::ListClusters(ctx);
  }
  Result<std::vector<types::Cluster>> ListClustersWithoutStatus(const Context& ctx) override {
    WTRY(hit("ListClustersWithoutStatus"));
    return Memory::ListClustersWithoutStatus(ctx);
  }
  Result<std::vector<types::VM>> ListVMs(const Context& ctx) override {
    WTRY(hit("ListVMs"));
    return Memory::ListVMs(ctx);
  }
  // Op names are compared whole, so FailOn("ListVMs") does not match the check made here; each of
  // the three VM listings has its own fault and its own count.
  Result<std::vector<types::VM>> ListVMsByHost(const Context& ctx,
                                               const std::string& host) override {
    WTRY(hit("ListVMsByHost"));
    return Memory::ListVMsByHost(ctx, host);
  }
  Result<std::vector<types::VM>> ListVMsByCluster(const Context& ctx,
                                                  const std::string& cluster) override {
    WTRY(hit("ListVMsByCluster"));
    return Memory::ListVMsByCluster(ctx, cluster);
  }
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override {
    WTRY(hit("GetSecret"));
    return Memory::GetSecret(ctx, name);
  }
  Result<std::vector<types::Job>> ListPendingJobsByHost(const Context& ctx,
                                                        const std::string& host) override {
    WTRY(hit("ListPendingJobsByHost"));
    return Memory::ListPendingJobsByHost(ctx, host);
  }

 private:
  // Counts first and checks for a fault second, so a call that fails is still counted. The lock
  // ends when this returns, before the wrapper goes on to Memory, so mu_ is not held during the
  // store's own work.
  Status hit(const std::string& op) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    // FailOn("GetHost") makes the next GetHost() fail with "injected GetHost failure", a text a
    // test can look for in the log.
    if (failing_.contains(op)) return Fail("injected " + op + " failure");
    return Ok();
  }

  std::mutex mu_;
  std::set<std::string> failing_;
  std::map<std::string, int> calls_;
};

// The memory store as the tests' factory: a FaultyMemory that fails nothing
// until told to.
struct MemoryStores {
  static constexpr const char* kName = "Memory";
  // skip is left alone because this store needs nothing from outside. The object has to be a
  // FaultyMemory, since the fixture's Faulty() finds it by dynamic_cast.
  std::unique_ptr<store::Store> Open(std::function<Time()> clock, std::string* /*skip*/) {
    return std::make_unique<FaultyMemory>(std::move(clock));
  }
};

using Stores = ::testing::Types<MemoryStores, store::contract::PostgresFactory>;

// GoogleTest asks this for the name of each store type, so a typed test is listed under "Memory"
// instead of a bare index.
struct StoreNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

// The system clock's present in whole microseconds, which every store keeps.
inline Time Present() {
  const Time t = Time::Now();
  // Integer division drops the rest: 123456789 ns becomes 123456 and then 123456000 ns. A finer
  // time could come back from a database rounded and no longer equal the one written.
  return Time::FromUnix(t.Unix(), t.Nanosecond() / 1000 * 1000);
}

// Unwraps a store result inside a builder. A failure is recorded without ending the test and a
// default T is returned, so T needs a default constructor and the caller goes on with an empty
// record.
template <class T>
T Must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(*r);
}
// The overload for operations that return no value; it too records the failure and lets the caller
// continue.
inline void Must(const Status& s) {
  if (!s) ADD_FAILURE() << s.error().message();
}

// What a pull gave back. Check status before reply, since a failed call brings no answer to read.
struct Pulled {
  ::grpc::Status status;
  v1::PullDesiredStateResponse reply;
};

struct Registered {
  ::grpc::Status status;
  v1::RegisterHostResponse reply;
};

// The real agent service on a free loopback port with a plain channel, over
// a fresh store of the factory's kind, with a quiesce registry.
template <class Factory>
class AgentFixture : public ::testing::Test {
 protected:
  // Opens the store, then builds the service on it, then the server, then the stub. Each step uses
  // the one before, so the order matters.
  void SetUp() override {
    std::string skip;
    store_ = factory_.Open(clock_.AsFunction(), &skip);
    // A missing store has two meanings. With no reason given the factory itself is broken and the
    // test fails; with a reason the backend cannot run here, which is a skip on a developer's
    // machine.
    if (!store_) {
      if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
      // Under CI the same reason is a failure, so a backend that did not start cannot pass for a
      // tested one.
      if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
      GTEST_SKIP() << skip;
    }
    quiesce_ = quiesce::New();
    auto service = NewServer(*store_, log_.logger());
    // Set before the server is built, so no call can reach a service that still lacks its
    // registry.
    service->SetQuiesce(quiesce_);
    AgentServerOptions o;
    // Port 0 lets the system pick a free port, so fixtures running side by side do not collide.
    // The port picked is read from server_.port when the stub is made.
    o.address = "127.0.0.1:0";
    o.tls = false;
    o.service = service;
    o.log = log_.logger();
    auto built = BuildAgentServer(o);
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    stub_ = testsupport::newStub(server_.port, testsupport::plainClient());
  }

  store::Store& S() { return *store_; }
  // The memory store's fault injection; null on any other store.
  FaultyMemory* Faulty() { return dynamic_cast<FaultyMemory*>(store_.get()); }
  testsupport::CapturedLog& Log() { return log_; }
  // The registry the service was given, so what a test changes here is what later calls see.
  quiesce::Registry& Quiesce() { return *quiesce_; }

  // Shorthand for a request with just a host and a generation. A test that needs other fields
  // fills the request itself and uses the overload below.
  Pulled Pull(const std::string& host, int64_t knownGeneration = 0) {
    v1::PullDesiredStateRequest req;
    req.set_host_name(host);
    req.set_known_generation(knownGeneration);
    return Pull(req);
  }
  Pulled Pull(const v1::PullDesiredStateRequest& req) {
    ::grpc::ClientContext ctx;
    // A ClientContext serves a single call, hence a new one each time. The deadline keeps a
    // handler that hangs from blocking the test.
    testsupport::setDeadline(ctx);
    Pulled out;
    out.status = stub_->PullDesiredState(&ctx, req, &out.reply);
    return out;
  }
  Registered Register(const v1::RegisterHostRequest& req) {
    ::grpc::ClientContext ctx;
    testsupport::setDeadline(ctx);
    Registered out;
    out.status = stub_->RegisterHost(&ctx, req, &out.reply);
    return out;
  }

  // --- record builders

  types::Host PutHost(const std::string& name, const std::string& cluster = "") {
    types::Host h;
    h.meta.name = name;
    // The domain name follows from the host name: "hv7" gets "hv7.lab.example".
    h.spec.fqdn = name + ".lab.example";
    // With no cluster the membership stays unset, which is different from a membership whose
    // cluster name is empty.
    if (!cluster.empty()) h.spec.clusterMembership = types::ClusterMembershipSpec{cluster};
    // Returns the record as the store handed it back, so a test can use fields the store filled
    // in.
    return Must(S().PutDesiredHost(ctx_, h));
  }
  // A status whose observedGeneration is gen, written online or, with the
  // store's clock set back, as a host last heard of ten minutes ago.
  void PutStatus(const std::string& name, int64_t gen, bool online = true,
                 const std::string& node = "Up", const std::string& service = "Running") {
    types::HostStatus st;
    st.observedGeneration = gen;
    st.clusterNode = node;
    st.clusterService = service;
    // Kept so the clock can be put back after a backdated write.
    const Time now = clock_.Now();
    // With the clock at 12:00, an offline status is written at 11:50 and the clock then returns to
    // 12:00, so the host looks ten minutes silent.
    if (!online) clock_.Set(now.Add(-std::chrono::minutes(10)));
    // Must() does not end the function, so the clock is restored below even if the write fails.
    Must(S().PutStatus(ctx_, name, st));
    clock_.Set(now);
  }
  types::Cluster PutCluster(const std::string& name, std::vector<std::string> members,
                            bool switches = false) {
    types::Cluster c;
    c.meta.name = name;
    c.spec.members = std::move(members);
    c.spec.managementIP = "10.0.0.5";
    if (switches) {
      types::ClusterSwitchSpec sw;
      sw.name = "SETswitch";
      c.spec.switches.push_back(sw);
    }
    return Must(S().PutCluster(ctx_, c));
  }
  types::VM PutVM(const std::string& name, const std::string& host,
                  const std::string& cluster = "") {
    types::VM v;
    v.meta.name = name;
    v.spec.placement.hostName = host;
    // Host and cluster are stored as given, so a test may set either, both or neither; an empty
    // string means no such placement.
    v.spec.placement.clusterName = cluster;
    v.spec.processorCount = 2;
    return Must(S().PutVM(ctx_, v));
  }
  types::Job Enqueue(const std::string& host, const std::string& kind,
                     std::map<std::string, std::string> params = {}) {
    types::Job j;
    j.hostName = host;
    j.kind = kind;
    j.params = std::move(params);
    j.createdBy = "alice";
    types::Job out = Must(S().EnqueueJob(ctx_, j));
    // The step also ages what was written before: after three jobs, a status written just ahead of
    // them is three seconds old.
    clock_.Advance(std::chrono::seconds(1));  // keeps creation order apart
    return out;
  }

  Context ctx_ = Context::Background();
  // Declared ahead of store_, which reads the time from it, so the clock outlives the store.
  store::contract::FakeClock clock_{Present()};
  Factory factory_;
  std::unique_ptr<store::Store> store_;
  testsupport::CapturedLog log_;
  std::shared_ptr<quiesce::Registry> quiesce_;
  AgentServer server_;  // after the store: shut down before it goes
  // Declared last and so destroyed first, while the server it talks to still exists.
  std::unique_ptr<v1::AgentService::Stub> stub_;
};

// The names of the VMs, secrets or jobs of a reply, in reply order.
inline std::vector<std::string> VMNames(const v1::PullDesiredStateResponse& r) {
  // A vector keeps order and repeats, so a test can check both.
  std::vector<std::string> out;
  for (const auto& v : r.vms()) out.push_back(v.meta().name());
  return out;
}
// A set sorts and merges names, so comparisons ignore the order of the secrets and do not show a
// secret sent twice.
inline std::set<std::string> SecretNames(const v1::PullDesiredStateResponse& r) {
  std::set<std::string> out;
  for (const auto& s : r.secrets()) out.insert(s.name());
  return out;
}
inline std::vector<std::string> JobKinds(const v1::PullDesiredStateResponse& r) {
  std::vector<std::string> out;
  for (const auto& j : r.jobs()) out.push_back(j.kind());
  return out;
}

}  // namespace wendrel::agent::pulltest
