/*
 * Checks how a host's direct address is chosen, the exact bytes of the connection file, and the
 * download route that joins the two and queues an EnableRDP job. The first two cases call the
 * functions directly; the route cases store host01, request its file and compare the reply with
 * buildRDPFile, so the case that spells the file out is what anchors them. HostRdp runs with
 * sign-in off and a store layer that can be told to fail, HostRdpRoles with sign-in on. Both read
 * the queued jobs back from the store itself, past that layer.
 */
#include "centre/rest/rdp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/rest/rest_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using ::testing::IsEmpty;

// ipConfig is set even when both strings are empty, so a vNIC with no IP settings at all cannot
// come from here; the address table builds that one by hand.
types::ManagementVNICSpec vnic(std::string address, std::string gateway) {
  types::ManagementVNICSpec v;
  v.name = "mgmt";
  v.ipConfig = types::IPConfig{.address = std::move(address), .gateway = std::move(gateway)};
  return v;
}

// An empty ipv4 makes an adapter that reported no address, which the search has to step over.
types::PhysicalAdapter adapter(bool management, std::string ipv4) {
  return types::PhysicalAdapter{.isManagement = management, .ipv4 = std::move(ipv4)};
}

TEST(RdpAddress, FirstSourceThatGivesAnAddressWins) {
  struct Case {
    std::string what;
    std::vector<types::ManagementVNICSpec> vnics;
    std::vector<types::PhysicalAdapter> adapters;
    std::string computerName;
    std::string domain;
    std::string fqdn;
    std::string want;
  };
  types::ManagementVNICSpec dhcp;  // no IP settings at all
  dhcp.name = "dhcp";
  const Case cases[] = {
      {"1: a vNIC with a gateway beats an earlier one without",
       {vnic("198.51.100.1/24", ""), vnic("192.0.2.5/24", "192.0.2.1")},
       {adapter(true, "198.51.100.9")},
       "HV01", "corp.example", "hv01.corp.example", "192.0.2.5"},
      {"1: a gateway with an empty address is passed over",
       {vnic("/24", "192.0.2.1"), vnic("", "192.0.2.1"), vnic("192.0.2.7", "")},
       {},
       "", "", "", "192.0.2.7"},
      {"2: the first vNIC address, gateway or not",
       {dhcp, vnic("198.51.100.1/24", "")},
       {adapter(true, "198.51.100.9")},
       "", "", "", "198.51.100.1"},
      {"3: the first management adapter",
       {dhcp},
       {adapter(false, "203.0.113.4"), adapter(true, ""), adapter(true, "203.0.113.5")},
       "HV01", "", "", "203.0.113.5"},
      {"4: any adapter with an address",
       {},
       {adapter(true, ""), adapter(false, ""), adapter(false, "203.0.113.6")},
       "HV01", "", "", "203.0.113.6"},
      {"5: computer name and domain, a workgroup included",
       {}, {adapter(true, "")}, "HV01", "WORKGROUP", "hv01.lab", "HV01.WORKGROUP"},
      {"5: computer name alone", {}, {}, "HV01", "", "hv01.lab", "HV01"},
      {"6: a domain without a computer name is no address", {}, {}, "", "corp", "hv01.lab",
       "hv01.lab"},
      {"7: the name", {}, {}, "", "", "", "host01"},
  };
  // The view is built afresh for each row, so nothing carries over. Its name is host01 throughout,
  // which gives the last source a value to return.
  for (const auto& c : cases) {
    store::HostView v;
    v.name = "host01";
    v.fqdn = c.fqdn;
    v.desired.spec.networking.managementVNICs = c.vnics;
    v.status.inventory.physicalAdapters = c.adapters;
    v.status.computerName = c.computerName;
    v.status.domain = c.domain;
    EXPECT_EQ(rdpAddress(v), c.want) << c.what;
  }
}

// The text is written out in full because the route cases compare against buildRDPFile itself and
// would not notice a changed setting. The last line ends in CRLF as well.
TEST(RdpAddress, FileIsElevenCRLFLines) {
  EXPECT_EQ(buildRDPFile("10.0.0.21"),
            "full address:s:10.0.0.21\r\n"
            "prompt for credentials:i:1\r\n"
            "administrative session:i:0\r\n"
            "screen mode id:i:2\r\n"
            "use multimon:i:0\r\n"
            "desktopwidth:i:1280\r\n"
            "desktopheight:i:800\r\n"
            "authentication level:i:2\r\n"
            "redirectclipboard:i:1\r\n"
            "redirectprinters:i:0\r\n"
            "audiomode:i:2\r\n");
}

// --- the download, on each store ----------------------------------------------

template <class Factory>
class HostRdp : public testing::StoreServerTest<Factory> {
 protected:
  HostRdp() : testing::StoreServerTest<Factory>({.failing = true}) {}

  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so control still
    // arrives here. Without this check S() would dereference a store that was never opened.
    if (this->IsSkipped() || !this->store_) return;
    types::Host h;
    h.meta.name = "host01";
    h.spec.networking.managementVNICs = {vnic("10.0.0.21/24", "10.0.0.1")};
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  }
};
TYPED_TEST_SUITE(HostRdp, testing::BothStores, testing::FactoryNames);

// The second download comes while the first job is still Pending and must queue another, so jobs
// are not merged. With sign-in off there is no user to name, and createdBy is "system".
TYPED_TEST(HostRdp, ServesTheFileAndQueuesEnableRDPOnEveryDownload) {
  for (int i = 0; i < 2; ++i) {
    auto rec = this->call("GET", "/api/v1/hosts/host01/rdp");
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/x-rdp");
    EXPECT_EQ(rec.headers().get("Content-Disposition"), "attachment; filename=\"host01.rdp\"");
    EXPECT_EQ(rec.body(), buildRDPFile("10.0.0.21"));
  }
  auto jobs = this->jobsOfKind("EnableRDP");
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) {
    EXPECT_EQ(j.hostName, "host01");
    EXPECT_EQ(j.state, "Pending");
    EXPECT_EQ(j.createdBy, "system");
    EXPECT_THAT(j.params, IsEmpty());
  }
  // No audit record: the job is the only one.
  EXPECT_EQ(this->jobs().size(), 2u);
}

// The lookup by a differently cased name goes first, while the job list is still empty, so the
// empty list proves that a 404 queues nothing.
TYPED_TEST(HostRdp, NameIsExactAndFailuresAnswerOrOnlyLog) {
  auto other = this->call("GET", "/api/v1/hosts/HOST01/rdp");
  EXPECT_EQ(other.code(), 404);
  EXPECT_EQ(other.body(), testing::ErrorBody("host not found"));
  EXPECT_THAT(this->jobs(), IsEmpty());

  // A failed enqueue costs the job only.
  this->failing_->FailOnCall("EnqueueJob", 1);
  auto served = this->call("GET", "/api/v1/hosts/host01/rdp");
  EXPECT_EQ(served.code(), 200);
  EXPECT_EQ(served.body(), buildRDPFile("10.0.0.21"));
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"enqueue EnableRDP failed\"", "host=host01"}), 1u);

  // Without the host there is no address to serve, so this failure ends the request, unlike the
  // failed enqueue above. The client gets the fixed text and the cause goes to the log.
  this->failing_->FailOnCall("GetHost", 1);
  auto failed = this->call("GET", "/api/v1/hosts/host01/rdp");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), testing::ErrorBody("internal error"));
  EXPECT_EQ(this->log_.count({"level=ERROR", "rest get host failed"}), 1u);
}

template <class Factory>
class HostRdpRoles : public testing::StoreServerTest<Factory> {
 protected:
  HostRdpRoles() : testing::StoreServerTest<Factory>({.auth = true}) {}
};
TYPED_TEST_SUITE(HostRdpRoles, testing::BothStores, testing::FactoryNames);

// The callers run from least to most privileged because the jobs add up: none after the reader,
// one after the operator, two after the admin. Reading the file is open to all three; queueing the
// job is not.
TYPED_TEST(HostRdpRoles, OnlyCallersWhoMayChangeTheHostQueueTheJob) {
  types::Host h;
  h.meta.name = "host01";
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
  const Time later = Time::Now().Add(std::chrono::hours(1));
  testing::PutSessionFor(this->S(), "tok-admin", "ada", "admin", later);
  testing::PutSessionFor(this->S(), "tok-op", "olly", "operator", later);
  testing::PutSessionFor(this->S(), "tok-ro", "rita", "readonly", later);
  // Each request names its own token, where call() would send the single one given in the
  // fixture's setup, which is empty here.
  auto get = [&](std::string_view token) {
    return http::httptest::Do(this->handler_, "GET", "/api/v1/hosts/host01/rdp", "",
                              testing::Bearer(token));
  };

  auto ro = get("tok-ro");
  EXPECT_EQ(ro.code(), 200);
  // This host has no vNICs and no reported inventory, so the search runs through to the last
  // source, its name.
  EXPECT_EQ(ro.body(), buildRDPFile("host01"));
  EXPECT_THAT(this->jobsOfKind("EnableRDP"), IsEmpty());

  EXPECT_EQ(get("tok-op").code(), 200);
  auto jobs = this->jobsOfKind("EnableRDP");
  ASSERT_EQ(jobs.size(), 1u);
  // The job records the session's user name, not its role or token.
  EXPECT_EQ(jobs[0].createdBy, "olly");

  EXPECT_EQ(get("tok-admin").code(), 200);
  EXPECT_EQ(this->jobsOfKind("EnableRDP").size(), 2u);
  EXPECT_EQ(get("").code(), 401);
}

}  // namespace
}  // namespace wendrel::rest
