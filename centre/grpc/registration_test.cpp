// RegisterHost over a real loopback channel, on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "centre/grpc/handout_test_support.h"

namespace wendrel::agent {
namespace {

using namespace pulltest;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The accepted form is 32 characters of lower-case hex. Capitals, dashes or braces fail the check.
bool isUID(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Builds a registration with adapters named NIC1, NIC2 and so on. With adapters at 0 the loop does
// not run, mutable_inventory() is not called, and the request carries no inventory at all.
v1::RegisterHostRequest registration(const std::string& host, const std::string& fqdn,
                                     int adapters = 0) {
  v1::RegisterHostRequest req;
  req.set_host_name(host);
  req.set_fqdn(fqdn);
  req.set_agent_version("1.0.1");
  for (int i = 0; i < adapters; ++i) {
    req.mutable_inventory()->add_physical_adapters()->set_name("NIC" + std::to_string(i + 1));
  }
  return req;
}

template <class F>
class AgentRegister : public AgentFixture<F> {};
TYPED_TEST_SUITE(AgentRegister, Stores, StoreNames);

// Follows one host through a first registration, a repeated one and two pulls, so each step
// depends on what the steps before it stored.
TYPED_TEST(AgentRegister, FirstRegistrationWritesTheBaselineAndTheNextIsKnown) {
  const Registered first = this->Register(registration("hv7", "hv7.lab.example", 2));
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  EXPECT_TRUE(isUID(first.reply.uid())) << first.reply.uid();
  EXPECT_FALSE(first.reply.known());

  // The baseline is the name, the FQDN, the role and the reboot policy, and
  // nothing else.
  auto desired = Must(this->S().GetDesiredHost(this->ctx_, "hv7"));
  ASSERT_TRUE(desired.has_value());
  // Starts from a default spec and sets three fields. Comparing the encoded JSON also catches a
  // field the baseline should not have set, as long as the encoding writes it.
  types::HostSpec want;
  want.fqdn = "hv7.lab.example";
  want.enableHyperVRole = true;
  want.rebootPolicy = "IfNeeded";
  EXPECT_EQ(json::Encode(desired->spec), json::Encode(want));
  EXPECT_EQ(desired->meta.name, "hv7");
  // The agent is told the same uid that the desired record carries, so both calls to the store
  // must have landed on one host record.
  EXPECT_EQ(desired->meta.uid, first.reply.uid());
  EXPECT_EQ(desired->meta.generation, 1);
  EXPECT_THAT(desired->meta.labels.value_or(std::map<std::string, std::string>{}), IsEmpty());

  const Registered second = this->Register(registration("hv7", "hv7.lab.example", 2));
  ASSERT_TRUE(second.status.ok()) << second.status.error_message();
  EXPECT_EQ(second.reply.uid(), first.reply.uid());
  EXPECT_TRUE(second.reply.known());
  // Still 1: a known host skips PutDesiredHost, so registering again does not count as an edit.
  EXPECT_EQ(Must(this->S().GetDesiredHost(this->ctx_, "hv7"))->meta.generation, 1);

  auto& log = this->Log();
  // The newline closing the pattern pins the adapter count to the end of the line; without it
  // "adapters=2" would also match 20.
  EXPECT_THAT(log.matching({"level=INFO msg=\"host registered\" host=hv7 uid=" + first.reply.uid() +
                            " known=false agentVersion=1.0.1 adapters=2\n"}),
              SizeIs(1));
  EXPECT_THAT(log.matching({"level=INFO msg=\"host registered\" host=hv7 uid=" + first.reply.uid() +
                            " known=true agentVersion=1.0.1 adapters=2\n"}),
              SizeIs(1));
  EXPECT_THAT(log.matching({"level=INFO msg=\"auto-authored baseline desired\" host=hv7\n"}),
              SizeIs(1));

  // The agent pulls its baseline straight away.
  const Pulled full = this->Pull("hv7");
  ASSERT_TRUE(full.status.ok()) << full.status.error_message();
  EXPECT_TRUE(full.reply.has_desired_state());
  EXPECT_EQ(full.reply.host().spec().reboot_policy(), v1::REBOOT_POLICY_IF_NEEDED);
  EXPECT_TRUE(full.reply.host().spec().enable_hyperv_role());
  // The inventory sent with the registration comes back in the pulled host's status.
  EXPECT_TRUE(full.reply.host().status().has_inventory());
  // Passes 1 as the generation the agent already holds. It equals the stored one, so the reply
  // says unchanged and leaves the host out.
  const Pulled same = this->Pull("hv7", 1);
  ASSERT_TRUE(same.status.ok());
  EXPECT_TRUE(same.reply.unchanged());
  EXPECT_FALSE(same.reply.has_host());
}

TYPED_TEST(AgentRegister, BaselineKeepsTheFQDNAsSent) {
  for (const std::string fqdn : {"", "HV8.Lab.Example"}) {
    SCOPED_TRACE(fqdn);
    // Each FQDN gets a host name of its own. Reusing one would make the second registration known,
    // and no baseline would be written for it.
    const std::string host = fqdn.empty() ? "hv8" : "hv9";
    const Registered r = this->Register(registration(host, fqdn));
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_FALSE(r.reply.known());
    auto desired = Must(this->S().GetDesiredHost(this->ctx_, host));
    ASSERT_TRUE(desired.has_value());
    // An empty FQDN stays empty and capitals stay as they came; nothing is filled in from the host
    // name or folded.
    EXPECT_EQ(desired->spec.fqdn, fqdn);
  }
  EXPECT_THAT(this->Log().matching({"adapters=0\n"}), SizeIs(2));  // no inventory sent
}

// The host is authored before it first registers, with a different FQDN from the one the agent
// sends. The authored spec must win.
TYPED_TEST(AgentRegister, AuthoredHostIsKnownAndKeepsItsSpec) {
  types::Host authored;
  authored.meta.name = "host01";
  authored.meta.labels = std::map<std::string, std::string>{{"role", "compute"}};
  authored.spec.fqdn = "host01.corp.example";
  authored.spec.rebootPolicy = "Never";
  const types::Host stored = Must(this->S().PutDesiredHost(this->ctx_, authored));

  const Registered r = this->Register(registration("host01", "other.lab.example"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_TRUE(r.reply.known());
  EXPECT_EQ(r.reply.uid(), stored.meta.uid);
  auto desired = Must(this->S().GetDesiredHost(this->ctx_, "host01"));
  ASSERT_TRUE(desired.has_value());
  EXPECT_EQ(json::Encode(desired->spec), json::Encode(stored.spec));
  EXPECT_EQ(desired->meta.generation, stored.meta.generation);
  // Both the success and the failure message of the baseline step contain this word, so an empty
  // result shows that the step was not tried.
  EXPECT_THAT(this->Log().matching({"baseline"}), IsEmpty());
}

TYPED_TEST(AgentRegister, EmptyHostNameIsRefused) {
  const Registered r = this->Register(registration("", "x.lab.example"));
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(r.status.error_message(), "host_name is required");
  // The refusal comes before the store is touched, so no record with an empty name appears.
  EXPECT_THAT(Must(this->S().ListHosts(this->ctx_)), IsEmpty());
}

class AgentRegisterFaults : public AgentFixture<MemoryStores> {};

TEST_F(AgentRegisterFaults, StoreFailureAnswersRegisterFailed) {
  Faulty()->FailOn("RegisterHost");
  const Registered r = Register(registration("hv7", "hv7.lab.example"));
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.status.error_message(), "register failed");
  EXPECT_THAT(Log().matching({"level=ERROR msg=\"register host failed\" host=hv7 "
                              "err=\"injected RegisterHost failure\"\n"}),
              SizeIs(1));
  // Without a registration there is no known flag to act on, so the baseline write must not be
  // attempted.
  EXPECT_EQ(Faulty()->Calls("PutDesiredHost"), 0);
  EXPECT_THAT(Log().matching({"host registered"}), IsEmpty());
}

// The baseline is best effort: its failure is logged as a warning, and the agent still receives
// its uid and known=false.
TEST_F(AgentRegisterFaults, BaselineFailureStillAnswersTheRegistration) {
  Faulty()->FailOn("PutDesiredHost");
  const Registered r = Register(registration("hv7", "hv7.lab.example"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_FALSE(r.reply.known());
  EXPECT_TRUE(isUID(r.reply.uid()));
  EXPECT_THAT(Log().matching({"level=WARN msg=\"auto-baseline desired failed\" host=hv7 "
                              "err=\"injected PutDesiredHost failure\"\n"}),
              SizeIs(1));
  EXPECT_THAT(Log().matching({"auto-authored"}), IsEmpty());
  // Registered, with no desired record.
  auto view = Must(S().GetHost(ctx_, "hv7"));
  // The host view exists although the desired write failed, because the registration itself was
  // stored first.
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->uid, r.reply.uid());
  EXPECT_FALSE(view->hasDesired);
}

}  // namespace
}  // namespace wendrel::agent
