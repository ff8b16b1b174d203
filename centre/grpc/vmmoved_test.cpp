// The nudges after a VM move, on each store: one Resync per host the move
// touched, under its lower-cased name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "centre/grpc/settle.h"
#include "centre/store/failing_store.h"
#include "centre/store/memory_store.h"
#include "centre/templates/settle_test_support.h"

namespace wendrel::agent {
namespace {

using settletest::JobOf;
using settletest::MakeVM;
using settletest::Val;
using Names = std::vector<std::string>;
using Params = types::JobParams;

template <class Factory>
class MoveNudge : public settletest::OnStore<Factory> {
 protected:
  void Nudge(const Params& params, const std::string& host, const std::string& kind = "MigrateVM") {
    nudgeAfterMove(this->ctx_, this->S(), this->log_.logger(), JobOf(kind, params, host));
  }
  // The hosts that got a Resync, sorted; every Resync checked for its form.
  Names Nudged(const std::string& vm) {
    Names out;
    for (const auto& j : Val(this->S().ListJobs(this->ctx_))) {
      EXPECT_EQ(j.kind, "Resync");
      EXPECT_EQ(j.params, (Params{{"reason", "re-read after " + vm + " moved"}}));
      EXPECT_EQ(j.createdBy, "centre");
      EXPECT_EQ(j.state, "Pending");
      out.push_back(j.hostName);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};
TYPED_TEST_SUITE(MoveNudge, settletest::Stores, settletest::StoreNames);

TYPED_TEST(MoveNudge, EveryHostTouchedIsNudgedOnceUnderItsLowerCasedName) {
  struct Case {
    const char* vm;
    Params params;
    std::string host;
    Names want;
  };
  // Each case moves its own VM, so its nudges are told apart by their reason.
  const std::vector<Case> cases = {
      {"one-host-three-spellings", {{"node", " HV2 "}, {"destHost", "hv2"}}, "Hv2", {"hv2"}},
      {"source-and-destination", {{"destHost", "HV9"}}, "hv1", {"hv1", "hv9"}},
      {"empty-names-skipped", {{"node", "  "}, {"destHost", ""}}, "hv1", {"hv1"}},
      {"all-three", {{"node", "hv3"}, {"destHost", "hv4"}}, "hv5", {"hv3", "hv4", "hv5"}},
      {"no-host-at-all", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm);
    Params params = c.params;
    params["vm"] = c.vm;
    this->Nudge(params, c.host);
    Names got;
    for (const auto& j : Val(this->S().ListJobs(this->ctx_))) {
      if (j.params.at("reason") != "re-read after " + std::string(c.vm) + " moved") continue;
      EXPECT_EQ(j.kind, "Resync");
      EXPECT_EQ(j.createdBy, "centre");
      EXPECT_EQ(j.state, "Pending");
      got.push_back(j.hostName);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(this->log_.lines().empty());
}

TYPED_TEST(MoveNudge, TheFirstMemberOfTheVMsClusterIsNudged) {
  types::Cluster c1;
  c1.meta.name = "c1";
  c1.spec.members = Names{" HV5 ", "hv6"};
  Val(this->S().PutCluster(this->ctx_, c1));
  this->PutVM(MakeVM("db1", "", "c1"));
  this->Nudge({{"vm", "db1"}, {"node", "hv6"}}, "hv6", "ClusterMoveVM");
  EXPECT_EQ(this->Nudged("db1"), (Names{"hv5", "hv6"}));
}

TYPED_TEST(MoveNudge, AClusterWithoutMembersOrAMissingVMAddsNobody) {
  types::Cluster empty;
  empty.meta.name = "c1";
  empty.spec.members = Names{};
  Val(this->S().PutCluster(this->ctx_, empty));
  this->PutVM(MakeVM("db1", "", "c1"));
  this->PutVM(MakeVM("db2", "", "c9"));  // a cluster the centre does not hold
  this->PutVM(MakeVM("web1", "hv3"));    // a host placement adds nothing itself
  this->Nudge({{"vm", "db1"}}, "hv1");
  this->Nudge({{"vm", "db2"}}, "hv1");
  this->Nudge({{"vm", "web1"}}, "hv1");
  this->Nudge({{"vm", "gone"}}, "hv1");
  Names hosts;
  for (const auto& j : Val(this->S().ListJobs(this->ctx_))) hosts.push_back(j.hostName);
  EXPECT_EQ(hosts, (Names{"hv1", "hv1", "hv1", "hv1"}));
}

TYPED_TEST(MoveNudge, ANudgeReachesTheHostWhateverItsStoredCase) {
  types::Host h;
  h.meta.name = "HV7";
  h.spec.fqdn = "hv7.corp";
  Val(this->S().PutDesiredHost(this->ctx_, h));
  this->Nudge({{"vm", "web1"}, {"destHost", "HV7"}}, "hv7");
  const auto pending = Val(this->S().ListPendingJobsByHost(this->ctx_, "HV7"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].hostName, "hv7");
  EXPECT_EQ(pending[0].kind, "Resync");
}

TEST(MoveNudgeFailures, AFailedEnqueueIsLoggedPerHost) {
  Context ctx;
  store::Memory mem;
  store::testing::FailingStore store{mem};
  settletest::LogLines log;
  store.Fail("EnqueueJob");
  store.Fail("GetVM");
  nudgeAfterMove(ctx, store, log.logger(),
                 JobOf("MigrateVM", {{"vm", "web1"}, {"destHost", "hv9"}}, "hv1"));
  for (const char* host : {"host=hv1", "host=hv9"}) {
    EXPECT_EQ(log.count({"level=WARN msg=\"could not nudge a host to re-read after a move\"", host,
                         "vm=web1", "err=\"injected failure of EnqueueJob\""}),
              1u)
        << host;
  }
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace wendrel::agent
