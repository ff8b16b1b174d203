// The hosts resource through the whole REST chain on each store, and the
// quiet reasons of offline hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"
#include "centre/rest/storage_guards.h"
#include "centre/store/memory_store.h"
#include "centre/store/store_contract.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using store::HostView;
using store::QuietBecause;
using ::testing::ElementsAre;
using testing::ErrorBody;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using types::Job;

// Drives the hosts endpoints over HTTP against both stores, then checks how an offline host is
// given its reason for being quiet. The typed tests send requests through a shared fixture with a
// settable store clock, store calls that fail on demand and a captured log, and judge the result
// by the reply, the stored record and the audit trail. The later tests call markHostsQuiet
// directly with hand-made views and jobs, then repeat the decision through a server on a memory
// store that counts job reads. Audit records come back newest first, so expected lists run
// backwards through each test.
constexpr std::string_view kInternal = "{\"error\":\"internal error\"}\n";

// The "error" member of a reply body; empty when there is none.
std::string ErrorOf(const std::string& body) {
  // Decoding into a map of strings keeps the helper free of any reply type. A body that does not
  // fit gives an empty string, which then fails the caller's comparison with the expected text.
  std::map<std::string, std::string> m;
  if (!json::Decode(body, m)) return {};
  return m["error"];
}

std::string ISCSIBody(std::string_view portals, std::string_view targets) {
  return std::string(R"({"spec":{"storage":{"iscsi":{"portals":)") + std::string(portals) +
         R"(,"targets":)" + std::string(targets) + "}}}}";
}

// Switch S1 (members A and B) and the storage vNIC st1 pinned to A with no
// address, asking for mtu (none when 0).
std::string StorageNetBody(int mtu, std::string_view extraSpec = "") {
  // The object is left open here so that the MTU member can be appended before the closing brace.
  std::string vnic = R"({"name":"st1","switchName":"S1","purpose":"Storage","teamMemberAdapter":"A")";
  if (mtu != 0) vnic += ",\"mtuBytes\":" + std::to_string(mtu);
  vnic += "}";
  // extraSpec lands directly before the networking member, so a non-empty value must be whole
  // members of the spec ending in a comma, such as "fqdn":"h3.lab", or the body is not valid JSON.
  return R"({"spec":{)" + std::string(extraSpec) +
         R"("networking":{"switches":[{"name":"S1","teamMembers":["A","B"]}],"managementVNICs":[)" +
         vnic + "]}}}";
}

constexpr std::string_view kNoAddress =
    "st1 is a storage vNIC with no address. Storage paths are chosen by subnet, so a vNIC on DHCP "
    "cannot be matched to an array portal or relied on to keep the same path across a reboot.";

// The 1500 is fixed because StorageNetBody declares no MTU on switch S1; only the figure the vNIC
// asks for varies. The tests use 9000 and 4000, both above 1500.
std::string TooHighMTU(int mtu) {
  return "st1 asks for an MTU of " + std::to_string(mtu) +
         " on switch S1, whose uplinks carry 1500. The switch declares no MTU, so its adapters "
         "are left at the Ethernet default of 1500. Declare the MTU on the switch as well \u2014 "
         "that is where jumbo frames are actually enabled, on the physical adapters.";
}

// Begins with the full stop because it follows the list of targets directly. It is a std::string
// rather than a string_view so that a literal can be joined to it with +.
const std::string kClaimTail =
    ". Two objects logged in to one LUN each believe they own it \u2014 a failover cluster "
    "arbitrates its own disks and cannot arbitrate against another cluster or a standalone host, "
    "so the first metadata write from each side destroys the volume. Point one of them at a "
    "different target, or remove the array connection from whichever should not have it.";

// --- The fixture, on each store -----------------------------------------------

template <class Factory>
class HostsApi : public testing::StoreServerTest<Factory> {
 protected:
  // Online is judged on the system clock, so the store's clock starts at
  // the real time (whole seconds, which every store keeps exactly) and a
  // host that reports now is online. Each request comes a little later,
  // so the records it leaves sort newest first in the order they were
  // made.
  HostsApi()
      : testing::StoreServerTest<Factory>(
            {.failing = true, .start = Time::FromUnix(Time::Now().Unix()), .step = 10ms}) {}

  // The base class depends on the template parameter, so its members are found only through
  // this->; the same holds in the typed tests below.
  http::httptest::Recorder put(std::string_view name, std::string body,
                               http::Headers headers = {}) {
    return this->call("PUT", "/api/v1/hosts/" + std::string(name), std::move(body),
                      std::move(headers));
  }

  // Reads the store directly instead of through the API. A failed read marks the test as failed
  // but returns an empty optional, so callers that go on to use the value need a read that
  // succeeds.
  std::optional<types::Host> desired(const std::string& name) {
    auto got = this->S().GetDesiredHost(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // The audit records as "target kind message", newest first.
  std::vector<std::string> audits() {
    // Each job in the store is also checked to have the shape of an audit record: succeeded, made
    // by "system", without parameters. A test that records or enqueues jobs of its own, as the one
    // with carol's power jobs does, therefore cannot use this helper.
    std::vector<std::string> out;
    for (const auto& j : this->jobs()) {
      EXPECT_EQ(j.state, "Succeeded");
      EXPECT_EQ(j.createdBy, "system");
      EXPECT_THAT(j.params, IsEmpty());
      out.push_back(j.hostName + " " + j.kind + " " + j.message);
    }
    return out;
  }
  // Writes past the handler, so neither the guards nor the audit see it: this is how a test plants
  // a conflict that a PUT would refuse. A failing ASSERT here leaves only this helper, not the
  // test that called it.
  void putStored(const std::string& name, const std::string& body) {
    types::Host h;
    ASSERT_TRUE(json::DecodeStrict(body, h).has_value()) << body;
    h.meta.name = name;
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h).has_value());
  }
  // A stored status counts as contact from the host at the store clock's current time. Tests that
  // need an offline host set the clock back before calling this.
  void report(const std::string& name) {
    ASSERT_TRUE(
        this->S().PutStatus(Context(), name, types::HostStatus{.phase = "Ready"}).has_value());
  }
};
// Each TYPED_TEST of this suite runs once per store in BothStores, so its expectations have to
// hold for both.
TYPED_TEST_SUITE(HostsApi, testing::BothStores, testing::FactoryNames);

// --- Reads ----------------------------------------------------------------------

TYPED_TEST(HostsApi, DeclareReadListAndForget) {
  // Asked before anything is stored: the handler wraps the vector in a set optional, and an empty
  // fleet must come out as an empty array.
  auto empty = this->call("GET", "/api/v1/hosts");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "[]\n");

  // The body names the host "other" while the path says h2. The handler overwrites meta.name with
  // the path's name before the guards and the write.
  auto created = this->put("h2", R"({"meta":{"name":"other","labels":{"site":"dc1"}},)"
                                 R"("spec":{"fqdn":"h2.lab"}})");
  ASSERT_EQ(created.code(), 200) << created.body();
  auto stored = this->desired("h2");
  ASSERT_TRUE(stored.has_value());
  // The path names the host; the reply is the record as stored.
  EXPECT_EQ(stored->meta.name, "h2");
  EXPECT_EQ(stored->meta.generation, 1);
  EXPECT_THAT(stored->meta.uid, SizeIs(32));
  // The handler answers with what PutDesiredHost returned, not with the decoded body, so the uid
  // and the generation are already in the reply.
  EXPECT_EQ(created.body(), json::EncodeLine(*stored));
  EXPECT_FALSE(this->desired("other").has_value());

  ASSERT_EQ(this->put("h1", R"({"spec":{"fqdn":"h1.lab"}})").code(), 200);
  // Registration gives h1 a second name, h1.corp.example, beside the declared h1.lab. The view's
  // own fqdn must show the registered one.
  ASSERT_TRUE(this->S().RegisterHost(Context(), "h1", "h1.corp.example", {}).has_value());
  this->report("h1");

  auto list = this->call("GET", "/api/v1/hosts");
  ASSERT_EQ(list.code(), 200);
  auto views = json::Parse<std::vector<HostView>>(list.body());
  ASSERT_TRUE(views.has_value()) << list.body();
  ASSERT_THAT(*views, SizeIs(2));
  // h2 was declared first, so h1 in front shows that the list does not follow the order of
  // creation.
  EXPECT_EQ((*views)[0].name, "h1");
  EXPECT_EQ((*views)[0].fqdn, "h1.corp.example");
  EXPECT_TRUE((*views)[0].hasDesired);
  EXPECT_TRUE((*views)[0].hasStatus);
  EXPECT_TRUE((*views)[0].online);
  EXPECT_EQ((*views)[1].name, "h2");
  EXPECT_EQ((*views)[1].desired.spec.fqdn, "h2.lab");
  EXPECT_FALSE((*views)[1].hasStatus);
  EXPECT_FALSE((*views)[1].online);
  // Left out when empty: h2 never registered and nothing explains its
  // silence.
  EXPECT_THAT(list.body(), Not(HasSubstr("\"quiet\"")));

  auto one = this->call("GET", "/api/v1/hosts/h2");
  ASSERT_EQ(one.code(), 200);
  // h2 never registered, so the view's own fqdn is empty and has to be left out. The declared
  // h2.lab inside the desired record does not trip this check.
  EXPECT_THAT(one.body(), Not(HasSubstr("\"fqdn\":\"\"")));
  EXPECT_THAT(one.body(), StartsWith("{\"name\":\"h2\",\"uid\":\"" + stored->meta.uid +
                                     "\",\"hasDesired\":true,\"desired\":{"));

  auto status = this->call("GET", "/api/v1/hosts/h1/status");
  EXPECT_EQ(status.code(), 200);
  EXPECT_THAT(status.body(), StartsWith("{\"phase\":\"Ready\","));
  // A desired record is no status.
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/h2/status").body(),
            ErrorBody("no status reported for host"));
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/h2/status").code(), 404);
  // Exact names only.
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/H2").code(), 404);

  // Forgetting h1 takes both its declared record and its reported status: the two reads that
  // follow must turn from 200 to 404.
  auto del = this->call("DELETE", "/api/v1/hosts/h1");
  EXPECT_EQ(del.code(), 204);
  EXPECT_EQ(del.body(), "");
  auto gone = this->call("GET", "/api/v1/hosts/h1");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.body(), ErrorBody("host not found"));
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/h1/status").code(), 404);
  // Forgetting a host that is not there still succeeds, and is audited.
  EXPECT_EQ(this->call("DELETE", "/api/v1/hosts/never").code(), 204);
  // Two deletions and two creations make four records; the reads in between leave none. The
  // deletion of "never" was the last request, so it stands first.
  EXPECT_THAT(this->audits(), ElementsAre("never DeleteHost removed from management",
                                          "h1 DeleteHost removed from management",
                                          "h1 CreateHost created (generation 1)",
                                          "h2 CreateHost created (generation 1)"));
}

TYPED_TEST(HostsApi, AHostNamedOnboardIsAnOrdinaryHost) {
  // An empty spec is enough to declare a host: with no portals and no networking the guards find
  // nothing to refuse.
  ASSERT_EQ(this->put("onboard", R"({"spec":{}})").code(), 200);
  auto got = this->call("GET", "/api/v1/hosts/onboard");
  EXPECT_EQ(got.code(), 200);
  EXPECT_THAT(got.body(), StartsWith("{\"name\":\"onboard\","));
}

TYPED_TEST(HostsApi, AnOfflineHostSaysWhyItIsQuiet) {
  // Contact is placed 30 minutes back and the power jobs 29 minutes back, so both hosts are
  // offline and each job falls a minute after the last contact. The handler takes its own time
  // from the system clock, which is why these offsets start from the real time.
  const Time start = this->clock_.Now();
  this->clock_.Set(start.Add(-30min));
  this->report("h1");
  this->report("h2");
  this->clock_.Set(start.Add(-29min));
  for (const char* kind : {"ShutdownHost", "RebootHost"}) {
    // The shutdown is recorded for "H1" although the host is h1: jobs are matched to hosts without
    // regard to letter case.
    const std::string host = std::string(kind) == "ShutdownHost" ? "H1" : "h2";
    ASSERT_TRUE(this->S()
                    .RecordJob(Context(), Job{.id = "",
                                              .hostName = host,
                                              .kind = kind,
                                              .params = {},
                                              .state = "Succeeded",
                                              .message = "",
                                              .createdBy = "carol",
                                              .createdAt = {},
                                              .updatedAt = {}})
                    .has_value());
  }
  // Newer agent work and audit records of the same hosts change nothing.
  this->clock_.Set(start.Add(-28min));
  // This save leaves a CreateHost record, now the newest job of h1. It must not hide the older
  // ShutdownHost, because only power jobs are considered.
  ASSERT_EQ(this->put("h1", R"({"spec":{}})").code(), 200);
  ASSERT_TRUE(this->S().EnqueueJob(Context(), Job{.hostName = "h2", .kind = "ApplyHost"}));
  this->clock_.Set(start);

  auto rec = this->call("GET", "/api/v1/hosts");
  ASSERT_EQ(rec.code(), 200);
  auto views = json::Parse<std::vector<HostView>>(rec.body());
  ASSERT_TRUE(views.has_value()) << rec.body();
  ASSERT_THAT(*views, SizeIs(2));
  ASSERT_TRUE((*views)[0].quiet.has_value()) << rec.body();
  EXPECT_EQ((*views)[0].quiet->reason, "shutdown");
  // The job was recorded with zero times, so this is the store clock's value at the moment of
  // recording.
  EXPECT_EQ((*views)[0].quiet->at, start.Add(-29min));
  EXPECT_EQ((*views)[0].quiet->by, "carol");
  ASSERT_TRUE((*views)[1].quiet.has_value()) << rec.body();
  // The reboot is 29 minutes old, past the 15 minutes after which a reboot counts as overdue.
  EXPECT_EQ((*views)[1].quiet->reason, "rebootOverdue");
  EXPECT_THAT(this->call("GET", "/api/v1/hosts/h2").body(),
              HasSubstr(",\"online\":false,\"quiet\":{\"reason\":\"rebootOverdue\","));
}

TYPED_TEST(HostsApi, StoreFailuresOfReadsAndWritesAnswer500) {
  ASSERT_EQ(this->put("h1", R"({"spec":{}})").code(), 200);
  // Each row pairs the store call that fails with the request that reaches it and the operation
  // name the handler passes to its error reply.
  const struct {
    const char* fail;
    const char* method;
    const char* target;
    const char* op;
  } cases[] = {
      {"ListHosts", "GET", "/api/v1/hosts", "list hosts"},
      {"GetHost", "GET", "/api/v1/hosts/h1", "get host"},
      {"GetStatus", "GET", "/api/v1/hosts/h1/status", "get status"},
      {"PutDesiredHost", "PUT", "/api/v1/hosts/h1", "put desired host"},
      {"DeleteHost", "DELETE", "/api/v1/hosts/h1", "delete host"},
  };
  for (const auto& c : cases) {
    // A failure stays set until healed, so clearing it first leaves each row with just its own
    // failing call. The log is emptied for the same reason, as exactly one line is expected.
    this->failing_->Heal();
    this->failing_->Fail(c.fail);
    this->log_.clear();
    // The same body goes with each method; only the PUT handler reads it.
    auto rec = this->call(c.method, c.target, R"({"spec":{"fqdn":"changed"}})");
    EXPECT_EQ(rec.code(), 500) << c.fail;
    // The operation and its cause go to the log only; the client sees the same fixed text
    // whichever call failed.
    EXPECT_EQ(rec.body(), kInternal) << c.fail;
    EXPECT_THAT(this->log_.matching(std::string("msg=\"rest ") + c.op + " failed\""), SizeIs(1))
        << c.fail;
  }
  this->failing_->Heal();
  // Neither the refused write nor the refused delete changed anything or
  // left a record.
  ASSERT_TRUE(this->desired("h1").has_value());
  // The empty fqdn is from the first save; "changed" would mean that the refused PUT had been
  // stored.
  EXPECT_EQ(this->desired("h1")->spec.fqdn, "");
  EXPECT_THAT(this->audits(), ElementsAre("h1 CreateHost created (generation 1)"));
}

// --- The PUT body ------------------------------------------------------------------

TYPED_TEST(HostsApi, BadBodiesAre400BeforeAnyStoreCall) {
  const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObjects;
  // Each level adds five bytes in front and one behind, so the body is 600,001 bytes, under the
  // limit of 1,048,576. It is therefore refused for its depth and not for its size, as are the
  // 200,000 bytes of arrays.
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  deepObjects += "1" + std::string(100000, '}');
  // In the "over 1 MiB" row the fqdn value alone is 1,048,576 bytes, so the JSON around it takes
  // the body over the limit. That row stops at readBody; the others are read in full and refused
  // by the decoder.
  const struct {
    const char* label;
    std::string body;
    std::string fault;  // the decoder's text after the prefix; empty: any
  } cases[] = {
      {"empty", "", "EOF"},
      {"malformed", "{\"spec\":", ""},
      {"not an object", "[1]", ""},
      {"unknown at the top", R"({"nope":1})", ""},
      {"unknown in networking", R"({"spec":{"networking":{"nope":1}}})", ""},
      {"unknown in status", R"({"status":{"phase":"Ready","nope":1}})", ""},
      {"unknown in a switch", R"({"spec":{"networking":{"switches":[{"name":"S1","x":1}]}}})", ""},
      {"a fraction for an integer", R"({"meta":{"generation":1.5}})", ""},
      {"over 1 MiB", R"({"spec":{"fqdn":")" + std::string(1 << 20, 'a') + "\"}}",
       "http: request body too large"},
      {"100,000 arrays deep", deepArrays, ""},
      {"100,000 objects deep", deepObjects, ""},
      {"100,000 deep inside a member", R"({"spec":{"networking":{"switches":)" + deepArrays + "}}}",
       ""},
  };
  // Every store call fails: a handler that reached the store would answer
  // 500 instead.
  this->failing_->FailAll();
  for (const auto& c : cases) {
    auto rec = this->put("h1", c.body);
    EXPECT_EQ(rec.code(), 400) << c.label;
    EXPECT_THAT(ErrorOf(rec.body()), StartsWith("invalid host body: ")) << c.label;
    if (!c.fault.empty()) {
      EXPECT_EQ(ErrorOf(rec.body()), "invalid host body: " + c.fault) << c.label;
    }
    // A bad body is the client's fault and goes through writeError, so no operation may be logged
    // as failed.
    EXPECT_THAT(this->log_.matching("failed"), IsEmpty()) << c.label;
  }
  this->failing_->Heal();
  EXPECT_FALSE(this->desired("h1").has_value());
  EXPECT_THAT(this->jobs(), IsEmpty());
}

TYPED_TEST(HostsApi, OnlyTheFirstValueIsReadAndNamesMatchIgnoringCase) {
  // The text after the first value is not even JSON. The handler decodes with trailing input
  // allowed, so it stops at the brace that closes the object. Strictness covers unknown members,
  // not the letter case of known ones.
  auto rec = this->put("h1", R"({"SPEC":{"Fqdn":"h1.lab","rebootpolicy":"Never"}} xyz {)");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto stored = this->desired("h1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->spec.fqdn, "h1.lab");
  EXPECT_EQ(stored->spec.rebootPolicy, "Never");
}

TYPED_TEST(HostsApi, AFailedStoredReadCountsAsACreation) {
  ASSERT_EQ(this->put("h1", R"({"spec":{"fqdn":"a"}})").code(), 200);
  // Only the handler's look at the earlier record fails. It then carries on as if there were none,
  // and the write itself still goes through.
  this->failing_->Fail("GetDesiredHost");
  auto rec = this->put("h1", R"({"spec":{"fqdn":"b"}})");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  this->failing_->Heal();
  EXPECT_EQ(this->desired("h1")->spec.fqdn, "b");
  EXPECT_EQ(this->desired("h1")->meta.generation, 2);
  // The handler had no earlier record to pass to the audit, so the second save is audited as a
  // creation too. The store counts on from the record it holds, which is why the generation is 2
  // all the same.
  EXPECT_THAT(this->audits(), ElementsAre("h1 CreateHost created (generation 1)",
                                          "h1 CreateHost created (generation 1)"));
}

// --- Audit ---------------------------------------------------------------------------

TYPED_TEST(HostsApi, SavesAreAudited) {
  const http::Headers assignSite{{"X-Wendrel-Action", "AssignSite"}};
  ASSERT_EQ(this->put("h1", R"({"spec":{"fqdn":"h1.lab"}})").code(), 200);
  // Changes two members of the desired spec.
  auto edit = this->put("h1", R"({"spec":{"fqdn":"h1.corp","rebootPolicy":"Never"}})");
  ASSERT_EQ(edit.code(), 200);
  EXPECT_EQ(this->desired("h1")->meta.generation, 2);
  // The same desired spec again: no record without an action, "updated metadata"
  // with one.
  auto same = this->put("h1", R"({"spec":{"fqdn":"h1.corp","rebootPolicy":"Never"}})");
  ASSERT_EQ(same.code(), 200);
  auto labelled = this->put(
      "h1", R"({"meta":{"labels":{"site":"dc2"}},"spec":{"fqdn":"h1.corp","rebootPolicy":"Never"}})",
      assignSite);
  ASSERT_EQ(labelled.code(), 200);
  // The labels changed but the spec did not: the generation counts changes of the spec, not saves.
  EXPECT_EQ(this->desired("h1")->meta.generation, 2);
  // An action names an edit that changed the desired spec too.
  ASSERT_EQ(this->put("h1", R"({"spec":{"fqdn":"h1.lab"}})", assignSite).code(), 200);
  // Five saves leave four records, since the repeat without an action is not audited. The last
  // body leaves rebootPolicy out, and a PUT replaces the whole spec, so that member is listed as
  // changed beside fqdn.
  EXPECT_THAT(this->audits(),
              ElementsAre("h1 AssignSite updated desired state (generation 3) \u00b7 changed: "
                          "fqdn, rebootPolicy",
                          "h1 AssignSite updated metadata",
                          "h1 EditHost updated desired state (generation 2) \u00b7 changed: fqdn, "
                          "rebootPolicy",
                          "h1 CreateHost created (generation 1)"));
}

TYPED_TEST(HostsApi, AnActionNameOutsideTheUIsListIsNoAction) {
  // A forged power job in the audit trail would read back as a shutdown.
  auto rec = this->put("h1", R"({"spec":{}})", {{"X-Wendrel-Action", "ShutdownHost"}});
  // An action that is not accepted does not fail the request: the save goes through and is audited
  // as if the header were absent.
  ASSERT_EQ(rec.code(), 200);
  EXPECT_THAT(this->audits(), ElementsAre("h1 CreateHost created (generation 1)"));
  auto got = this->call("GET", "/api/v1/hosts/h1");
  ASSERT_EQ(got.code(), 200);
  auto view = json::Parse<HostView>(got.body());
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->online);
  // This host never reported, and for such a host any power job counts. A single ShutdownHost
  // record would therefore be enough to give it a quiet reason.
  EXPECT_FALSE(view->quiet.has_value()) << got.body();
}

// --- The guards ------------------------------------------------------------------------

TYPED_TEST(HostsApi, ISCSIClaimsOfStoredHostsAndClusters) {
  ASSERT_EQ(this->put("h1", ISCSIBody(R"(["10.0.0.5:3260"])", R"(["iqn.2024-01.lab:t1"])")).code(),
            200);
  // The same claim in another spelling: blanks around the portal, no port where h1 wrote 3260, the
  // usual iSCSI port, and the target in capitals. The comparison has to see through all three.
  auto same = this->put("h2", ISCSIBody(R"([" 10.0.0.5 "])", R"(["IQN.2024-01.LAB:T1"])"));
  EXPECT_EQ(same.code(), 409);
  EXPECT_EQ(ErrorOf(same.body()),
            "Host h1 already claims this storage: both declare the target iqn.2024-01.lab:t1" +
                kClaimTail);
  // A refused PUT returns before the write, so h2 must not exist yet.
  EXPECT_EQ(this->call("GET", "/api/v1/hosts/h2").body(), ErrorBody("host not found"));

  // An empty target list means every target behind the portal, so it overlaps t1 without naming
  // it.
  auto every = this->put("h2", ISCSIBody(R"(["10.0.0.5"])", "[]"));
  EXPECT_EQ(every.code(), 409);
  EXPECT_THAT(ErrorOf(every.body()),
              HasSubstr("this one logs in to EVERY target advertised by 10.0.0.5, which includes "
                        "iqn.2024-01.lab:t1"));

  // Another target behind the same portal is no conflict.
  EXPECT_EQ(this->put("h2", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.2024-01.lab:t2"])")).code(), 200);
  // h1 edits its own claim freely.
  EXPECT_EQ(this->put("h1", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.2024-01.lab:t1"])")).code(), 200);

  // A cluster's claim counts, and a member host is compared with it.
  types::Cluster c;
  c.meta.name = "c1";
  c.spec.enableS2D = true;
  c.spec.storage = types::ClusterStorageSpec{.kind = "S2D", .iscsi = types::ISCSIStorageSpec{}};
  // Only portals are set, so the cluster claims every target at 10.0.0.9. That is why the message
  // below says "the other logs in to EVERY target".
  c.spec.storage->iscsi->portals = std::vector<std::string>{"10.0.0.9"};
  ASSERT_TRUE(this->S().PutCluster(Context(), c).has_value());
  // Membership of c1 is no exemption: the host names t5 at the cluster's portal and is refused
  // like a stranger.
  auto member = this->put(
      "m1", R"({"spec":{"clusterMembership":{"clusterName":"c1"},"storage":{"iscsi":)"
            R"({"portals":["10.0.0.9"],"targets":["iqn.x:t5"]}}}})");
  EXPECT_EQ(member.code(), 409);
  EXPECT_EQ(ErrorOf(member.body()),
            "Cluster c1 already claims this storage: the other logs in to EVERY target advertised "
            "by 10.0.0.9, which includes iqn.x:t5" +
                kClaimTail);
  // The refused saves leave no record, and the cluster was written straight to the store. The
  // second save of h1 only dropped ":3260" from its portal: the same claim to the guard, but a
  // different spec, so it counts as an edit and raises the generation to 2.
  EXPECT_THAT(this->audits(), ElementsAre("h1 EditHost updated desired state (generation 2) "
                                          "\u00b7 changed: storage",
                                          "h2 CreateHost created (generation 1)",
                                          "h1 CreateHost created (generation 1)"));
}

TYPED_TEST(HostsApi, AConflictTheStoredHostAlreadyHadIsNoReasonToRefuse) {
  // Both written behind the guard's back, conflicting on t1.
  this->putStored("h1", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.x:t1"])"));
  this->putStored("h2", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.x:t1"])"));
  // h2 keeps its old conflict on t1 while its fqdn and the spelling of its portal change. The
  // guard is given the stored claim as well, so a conflict already in it does not block the save.
  auto kept = this->put(
      "h2", R"({"spec":{"fqdn":"h2.lab","storage":{"iscsi":{"portals":["10.0.0.5:3260"],)"
            R"("targets":["iqn.x:t1"]}}}})");
  EXPECT_EQ(kept.code(), 200) << kept.body();
  this->putStored("h1", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.x:t1","iqn.x:t2"])"));
  // h1 now holds t1 and t2, and h2 tries to add t2. That new overlap is enough to refuse the save,
  // and the message then lists all the shared targets, including the old t1.
  auto second = this->put("h2", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.x:t1","iqn.x:t2"])"));
  EXPECT_EQ(second.code(), 409);
  EXPECT_EQ(ErrorOf(second.body()),
            "Host h1 already claims this storage: both declare the target iqn.x:t1, iqn.x:t2" +
                kClaimTail);
}

TYPED_TEST(HostsApi, StorageNetworkingIsRefusedOnlyForWhatAnEditBringsIn) {
  // No h3 is stored, so the guard compares with empty networking and both problems count as new:
  // no address, and 9000 on uplinks that carry 1500.
  auto both = this->put("h3", StorageNetBody(9000));
  EXPECT_EQ(both.code(), 400);
  EXPECT_EQ(ErrorOf(both.body()), "this host's networking cannot be applied as declared: " +
                                      std::string(kNoAddress) + "; and " + TooHighMTU(9000));
  EXPECT_FALSE(this->desired("h3").has_value());

  this->putStored("h3", StorageNetBody(9000));
  // Both problems are already in the stored spec, so an edit that only adds the fqdn passes.
  EXPECT_EQ(this->put("h3", StorageNetBody(9000, R"("fqdn":"h3.lab",)")).code(), 200);
  // Asking for 4000 instead of 9000 is a new problem and is refused. The absent address was there
  // before, so the message does not mention it.
  auto changed = this->put("h3", StorageNetBody(4000));
  EXPECT_EQ(changed.code(), 400);
  EXPECT_EQ(ErrorOf(changed.body()),
            "this host's networking cannot be applied as declared: " + TooHighMTU(4000));
  // The refused body carried no fqdn; had it been stored, this name would be gone.
  EXPECT_EQ(this->desired("h3")->spec.fqdn, "h3.lab");
}

TYPED_TEST(HostsApi, TheClaimIsCheckedBeforeTheNetwork) {
  ASSERT_EQ(this->put("h1", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.x:t1"])")).code(), 200);
  // This body breaks both rules: it claims h1's target and has a storage vNIC without an address.
  // Only the code tells which guard spoke, 409 for the claim and 400 for the network.
  std::string body = StorageNetBody(0, R"("storage":{"iscsi":{"portals":["10.0.0.5"],"targets":["iqn.x:t1"]}},)");
  auto rec = this->put("h2", body);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_THAT(ErrorOf(rec.body()), StartsWith("Host h1 already claims this storage"));
}

TYPED_TEST(HostsApi, AGuardThatCannotListTheOtherClaimsRefusesTheWrite) {
  ASSERT_EQ(this->put("h1", ISCSIBody(R"(["10.0.0.5"])", R"(["iqn.x:t1"])")).code(), 200);
  // A claim can be held by a cluster or by a host, so the check needs both lists, and losing
  // either one must stop the write.
  for (const char* op : {"ListClusters", "ListHosts"}) {
    this->failing_->Heal();
    this->failing_->Fail(op);
    this->log_.clear();
    // Neither the portal nor the target clashes with h1, so the refusal can only come from the
    // failed listing.
    auto rec = this->put("h2", ISCSIBody(R"(["10.0.0.6"])", R"(["iqn.x:t2"])"));
    EXPECT_EQ(rec.code(), 500) << op;
    EXPECT_EQ(rec.body(), kInternal) << op;
    EXPECT_THAT(this->log_.matching("msg=\"rest check iscsi claims failed\""), SizeIs(1)) << op;
    EXPECT_FALSE(this->desired("h2").has_value()) << op;
    // Without portals nothing is listed, so the failure is never met.
    EXPECT_EQ(this->put("h3", R"({"spec":{"fqdn":"h3"}})").code(), 200) << op;
    // A portal of blanks alone counts as no portal, so the target beside it claims nothing and no
    // listing is needed.
    EXPECT_EQ(this->put("h4", ISCSIBody(R"([" "])", R"(["iqn.x:t2"])")).code(), 200) << op;
  }
  this->failing_->Heal();
  // h3 and h4 are saved in both rounds, but the second save repeats the same spec without an
  // action and so leaves no record.
  EXPECT_THAT(this->audits(),
              ElementsAre("h4 CreateHost created (generation 1)",
                          "h3 CreateHost created (generation 1)",
                          "h1 CreateHost created (generation 1)"));
}

TYPED_TEST(HostsApi, ACaseVariantNameIsWrittenIntoTheStoredHostButJudgedAsNew) {
  if constexpr (!TestFixture::kPostgres) {
    GTEST_SKIP() << "only PostgreSQL maps a name to a stored host of another letter case";
  } else {
    this->putStored("h1", StorageNetBody(9000));
    // The read of the exact name "H1" finds nothing: the stored problem is
    // not the host's own, so it is refused as new.
    EXPECT_EQ(this->put("H1", StorageNetBody(9000)).code(), 400);
    // Without networking there is nothing for the guard to refuse, so the write reaches the store,
    // which puts it into h1: the reply carries the stored name and generation 2, and no second
    // host appears.
    auto rec = this->put("H1", R"({"spec":{"fqdn":"h1.lab"}})");
    ASSERT_EQ(rec.code(), 200) << rec.body();
    auto written = json::Parse<types::Host>(rec.body());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->meta.name, "h1");
    EXPECT_EQ(written->meta.generation, 2);
    EXPECT_EQ(this->desired("h1")->spec.fqdn, "h1.lab");
    auto views = this->S().ListHosts(Context());
    ASSERT_TRUE(views.has_value());
    EXPECT_THAT(*views, SizeIs(1));
    // The audit takes the name from the path and the handler's own exact read, so it says "H1" and
    // a creation although h1 was changed.
    EXPECT_THAT(this->audits(), ElementsAre("H1 CreateHost created (generation 1)"));
  }
}

// --- Quiet reasons: the pure decision -----------------------------------------------------

const Time kNow = Time::FromUnix(1'714'550'400);

// The creation time is set a minute before the update, so an expected time that matches shows that
// the reason is dated by the update.
Job PowerJob(std::string host, std::string kind, Time updated, std::string state = "Succeeded") {
  return Job{.id = "",
             .hostName = std::move(host),
             .kind = std::move(kind),
             .params = {},
             .state = std::move(state),
             .message = "",
             .createdBy = "alice",
             .createdAt = updated.Add(-1min),
             .updatedAt = updated};
}

// A zero lastContact stands for a host that never reported, and hasStatus follows from it. Whether
// the host is online is passed in separately and is not worked out from the time.
HostView View(std::string name, Time lastContact, bool online = false) {
  HostView v;
  v.name = std::move(name);
  v.lastContact = lastContact;
  v.hasStatus = !lastContact.IsZero();
  v.online = online;
  return v;
}

TEST(QuietReasons, FromTheNewestPowerJob) {
  const Time lastSeen = kNow.Add(-20min);
  // The rows sit on the limits. A reboot is "rebooting" at 14 minutes and overdue at exactly 15. A
  // shutdown may precede the last contact by up to 15 minutes, but not by a second more, while a
  // reboot 3 minutes before it is already too early. Only the newest succeeded power job is
  // weighed: if it does not fit, an older one that would is not tried.
  const struct {
    const char* label;
    HostView view;
    std::vector<Job> jobs;
    std::optional<QuietBecause> want;
  } cases[] = {
      {"a reboot 14 minutes old", View("h1", lastSeen),
       {PowerJob("h1", "RebootHost", kNow.Add(-14min))},
       QuietBecause{"rebooting", kNow.Add(-14min), "alice"}},
      {"a reboot 15 minutes old", View("h1", lastSeen),
       {PowerJob("h1", "RebootHost", kNow.Add(-15min))},
       QuietBecause{"rebootOverdue", kNow.Add(-15min), "alice"}},
      {"a shutdown 80 days old", View("h1", kNow.Add(-80 * 24h - 10min)),
       {PowerJob("h1", "ShutdownHost", kNow.Add(-80 * 24h))},
       QuietBecause{"shutdown", kNow.Add(-80 * 24h), "alice"}},
      {"a shutdown a minute old", View("h1", lastSeen),
       {PowerJob("h1", "ShutdownHost", kNow.Add(-1min))},
       QuietBecause{"shutdown", kNow.Add(-1min), "alice"}},
      {"host names ignoring case", View("H1", lastSeen),
       {PowerJob("h1", "RebootHost", kNow.Add(-2min))},
       QuietBecause{"rebooting", kNow.Add(-2min), "alice"}},
      {"other hosts, states and kinds pass over", View("h1", lastSeen),
       {PowerJob("h2", "ShutdownHost", kNow.Add(-1min)),
        PowerJob("h1", "ShutdownHost", kNow.Add(-2min), "Failed"),
        PowerJob("h1", "ApplyHost", kNow.Add(-3min)),
        PowerJob("h1", "RebootHost", kNow.Add(-4min))},
       QuietBecause{"rebooting", kNow.Add(-4min), "alice"}},
      {"the newest job outside its window hides an older fitting one", View("h1", lastSeen),
       {PowerJob("h1", "RebootHost", lastSeen.Add(-3min)),
        PowerJob("h1", "ShutdownHost", lastSeen.Add(-10min))},
       std::nullopt},
      {"a shutdown just inside its window", View("h1", lastSeen),
       {PowerJob("h1", "ShutdownHost", lastSeen.Add(-15min))},
       QuietBecause{"shutdown", lastSeen.Add(-15min), "alice"}},
      {"a shutdown just outside its window", View("h1", lastSeen),
       {PowerJob("h1", "ShutdownHost", lastSeen.Add(-15min - 1s))}, std::nullopt},
      {"no contact ever: any job counts", View("h1", Time()),
       {PowerJob("h1", "RebootHost", kNow.Add(-60 * 24h))},
       QuietBecause{"rebootOverdue", kNow.Add(-60 * 24h), "alice"}},
      {"online hosts never", View("h1", kNow.Add(-10s), true),
       {PowerJob("h1", "ShutdownHost", kNow.Add(-5s))}, std::nullopt},
      {"no jobs", View("h1", lastSeen), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = markHostsQuiet({c.view}, c.jobs, kNow);
    ASSERT_THAT(got, SizeIs(1)) << c.label;
    // Comparing the encoded text covers the reason, its time, its author and the case of no reason
    // in one check.
    EXPECT_EQ(json::Encode(got[0].quiet), json::Encode(c.want)) << c.label;
  }
}

TEST(QuietReasons, EachHostIsJudgedOnItsOwnJobsAndNothingElseChanges) {
  std::vector<HostView> views = {View("h1", kNow.Add(-30min)), View("h2", kNow, true),
                                 View("h3", Time())};
  // A reason left on an online host must go: markHostsQuiet clears the field before it looks at
  // whether the host is online.
  views[1].quiet = QuietBecause{"shutdown", kNow, "stale"};
  // The job for H1 is a minute older than that host's last contact and still counts, since a host
  // may report once more after a reboot is ordered. At 31 minutes it is overdue. h3 never
  // reported, so its hour-old shutdown counts as well.
  const std::vector<Job> jobs = {PowerJob("h3", "ShutdownHost", kNow.Add(-1h)),
                                 PowerJob("h2", "RebootHost", kNow.Add(-2min)),
                                 PowerJob("H1", "RebootHost", kNow.Add(-31min))};
  auto got = markHostsQuiet(views, jobs, kNow);
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_EQ(json::Encode(got[0].quiet),
            json::Encode(QuietBecause{"rebootOverdue", kNow.Add(-31min), "alice"}));
  EXPECT_FALSE(got[1].quiet.has_value());
  EXPECT_EQ(json::Encode(got[2].quiet),
            json::Encode(QuietBecause{"shutdown", kNow.Add(-1h), "alice"}));
  // markHostsQuiet takes the views by value, so the local vector still holds the input to compare
  // with.
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(got[i].name, views[i].name);
    EXPECT_EQ(got[i].online, views[i].online);
    EXPECT_EQ(got[i].lastContact, views[i].lastContact);
  }
}

// --- Quiet reasons through the reads ----------------------------------------------------------

// The memory store, counting every read of jobs and failing them on demand.
class JobReadWatch : public store::Memory {
 public:
  using Memory::Memory;

  std::atomic<int> jobReads{0};
  std::atomic<bool> failJobReads{false};

  // All three ways of listing jobs are overridden, so a handler that switched to another of them
  // would still be counted.
  Result<std::vector<Job>> ListJobs(const Context& ctx) override {
    if (auto bad = read("ListJobs")) return *bad;
    return Memory::ListJobs(ctx);
  }
  Result<std::vector<Job>> ListJobsSince(const Context& ctx, Time since) override {
    if (auto bad = read("ListJobsSince")) return *bad;
    return Memory::ListJobsSince(ctx, since);
  }
  Result<std::vector<Job>> ListPowerJobsSince(const Context& ctx, Time since) override {
    if (auto bad = read("ListPowerJobsSince")) return *bad;
    return Memory::ListPowerJobsSince(ctx, since);
  }

 private:
  // Counts before it fails, so a failed read is included in jobReads. An empty result tells the
  // caller to go on to the memory store.
  std::optional<std::unexpected<Error>> read(std::string_view op) {
    ++jobReads;
    if (failJobReads) return Fail("db down: " + std::string(op));
    return std::nullopt;
  }
};

class QuietReasonsRead : public ::testing::Test {
 protected:
  // The clock is moved to the real time before each test because the server judges the age of a
  // job by the system clock. With the fixed starting value a job just recorded would look long
  // past.
  void SetUp() override {
    clock_.Set(Time::Now());
    srv_ = NewServer(store_, log_.logger());
    handler_ = srv_->Handler();
  }
  http::httptest::Recorder get(std::string_view target) {
    return http::httptest::Do(handler_, "GET", target);
  }
  void report(const std::string& name) {
    ASSERT_TRUE(store_.PutStatus(Context(), name, types::HostStatus{.phase = "Ready"}).has_value());
  }
  // The times are left zero for the store's clock to fill, so a test sets the clock first to
  // choose the age of the job.
  void record(const std::string& host, const std::string& kind) {
    ASSERT_TRUE(store_
                    .RecordJob(Context(), Job{.id = "",
                                              .hostName = host,
                                              .kind = kind,
                                              .params = {},
                                              .state = "Succeeded",
                                              .message = "",
                                              .createdBy = "bob",
                                              .createdAt = {},
                                              .updatedAt = {}})
                    .has_value());
  }
  // A reply that cannot be parsed gives an empty vector, so callers assert the size before they
  // index into it.
  std::vector<HostView> list() {
    auto rec = get("/api/v1/hosts");
    EXPECT_EQ(rec.code(), 200);
    auto views = json::Parse<std::vector<HostView>>(rec.body());
    EXPECT_TRUE(views.has_value()) << rec.body();
    return views.value_or(std::vector<HostView>{});
  }

  // The order of these members matters: store_ takes its clock from clock_, so clock_ must be
  // built first. Members are destroyed in reverse, so the server goes before the log and the store
  // it was given.
  store::contract::FakeClock clock_{Time::FromUnix(1'709'287'200)};
  JobReadWatch store_{clock_.AsFunction()};
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

TEST_F(QuietReasonsRead, NoJobIsReadWhenNoHostIsOffline) {
  EXPECT_EQ(get("/api/v1/hosts").body(), "[]\n");
  report("h1");
  report("h2");
  // A shutdown that would explain h1 if it were offline: the count below has to stay at zero
  // although there is a job to find.
  record("h1", "ShutdownHost");
  auto views = list();
  ASSERT_THAT(views, SizeIs(2));
  EXPECT_TRUE(views[0].online);
  EXPECT_TRUE(views[1].online);
  EXPECT_EQ(get("/api/v1/hosts/h1").code(), 200);
  EXPECT_EQ(store_.jobReads, 0);
}

TEST_F(QuietReasonsRead, OfflineHostsAreExplainedOnListAndGet) {
  const Time start = clock_.Now();
  clock_.Set(start.Add(-20min));
  report("h1");  // last seen 20 minutes ago
  report("h3");
  clock_.Set(start.Add(-19min));
  record("h1", "RebootHost");
  record("h3", "ShutdownHost");
  clock_.Set(start);
  report("h2");  // online, with a reboot of its own
  record("h2", "RebootHost");
  // h4 is only declared, so it is offline without any contact. Its reboot is recorded at the
  // present time and reads as "rebooting", not as overdue.
  ASSERT_TRUE(store_.PutDesiredHost(Context(), types::Host{.meta = {.name = "h4"}}).has_value());
  record("h4", "RebootHost");  // never reported: any job counts

  auto views = list();
  ASSERT_THAT(views, SizeIs(4));
  ASSERT_TRUE(views[0].quiet.has_value());
  EXPECT_EQ(views[0].quiet->reason, "rebootOverdue");
  EXPECT_EQ(views[0].quiet->at, start.Add(-19min));
  EXPECT_EQ(views[0].quiet->by, "bob");
  // h2 has a fresh reboot of its own, but it is online and so gets no reason.
  EXPECT_FALSE(views[1].quiet.has_value());
  ASSERT_TRUE(views[2].quiet.has_value());
  EXPECT_EQ(views[2].quiet->reason, "shutdown");
  ASSERT_TRUE(views[3].quiet.has_value());
  EXPECT_EQ(views[3].quiet->reason, "rebooting");
  // Three of the four hosts are offline, yet the jobs are read once for the whole list and not
  // once per host.
  EXPECT_EQ(store_.jobReads, 1);

  auto one = get("/api/v1/hosts/h3");
  ASSERT_EQ(one.code(), 200);
  EXPECT_THAT(one.body(), HasSubstr(",\"online\":false,\"quiet\":{\"reason\":\"shutdown\",\"at\":"));
  // Nothing is stored.
  auto stored = store_.GetHost(Context(), "h3");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The reason is worked out for each reply on a copy of the view, so the store's own record stays
  // without one.
  EXPECT_FALSE((*stored)->quiet.has_value());
}

TEST_F(QuietReasonsRead, AFailedJobReadLeavesTheReasonsOut) {
  const Time start = clock_.Now();
  clock_.Set(start.Add(-20min));
  report("h1");  // last seen 20 minutes ago
  record("h1", "ShutdownHost");
  clock_.Set(start);
  store_.failJobReads = true;
  // Both reads have to answer 200 with the host in the body: the job read comes after the host
  // read and can cost no more than the reason.
  for (const char* target : {"/api/v1/hosts", "/api/v1/hosts/h1"}) {
    auto rec = get(target);
    EXPECT_EQ(rec.code(), 200) << target;
    EXPECT_THAT(rec.body(), HasSubstr("\"name\":\"h1\"")) << target;
    EXPECT_THAT(rec.body(), Not(HasSubstr("\"quiet\""))) << target;
  }
  // One attempt for each of the two requests, with no retry after a failure.
  EXPECT_EQ(store_.jobReads, 2);
  store_.failJobReads = false;
  // The reason is back on the next request, as the earlier failure is not remembered.
  EXPECT_THAT(get("/api/v1/hosts/h1").body(), HasSubstr("\"quiet\":{\"reason\":\"shutdown\""));
}

}  // namespace
}  // namespace wendrel::rest
