// Evacuations over REST on each store: creating one with every refusal in
// its order, the record as stored, reading, cancelling and deleting, and
// the answers to store failures.
#include "centre/rest/evacuations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using testing::ErrorBody;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests compare whole reply bodies against these texts, so a change of wording in the routes
// has to be made here as well.
const std::string kAutonomous =
    "h4 is running autonomously — the centre is not in contact with its agent, and the source "
    "host is what runs the moves. Bring the agent back in contact first";
// Expected both when the path is left out and when it is only spaces.
const std::string kNoPath =
    "a destination path is required — where the VMs' files should land on the destination, e.g. "
    "a CSV mount. Without one Hyper-V puts them on the destination's system volume";
// Expected for each phase that is not finished, the empty one included.
const std::string kStillRunning =
    "this evacuation is still running. Cancel it first — deleting the record would leave its "
    "moves running with nothing watching them";

// A create body of that name and spec.
std::string body(std::string_view name, std::string_view spec) {
  // The parts are joined without escaping, so the name must not need any, and the spec must be a
  // complete JSON object. For example, body("e1", "{}") gives {"meta":{"name":"e1"},"spec":{}}.
  return R"({"meta":{"name":")" + std::string(name) + R"("},"spec":)" + std::string(spec) + "}";
}

// Hosts h1, h2, h3 and h4 (h4's agent running autonomously), clusters c1
// (members h1, h2), c2 (h3) and the memberless c0.
template <class Factory>
class RestEvacuations : public testing::ClusterServerTest<Factory> {
 protected:
  // Fills the fleet that the endpoint checks read. The calls go through this-> because the base
  // class depends on the template parameter, and its members are not found otherwise.
  void SetUp() override {
    testing::ClusterServerTest<Factory>::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the set-up would go on with a fixture that is not ready.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    for (const char* h : {"h1", "h2", "h3"}) this->putHost(h, "{}");
    // h4 differs from the other hosts only in this flag, which is what turns an otherwise valid
    // source into a refusal.
    types::HostStatus autonomous;
    autonomous.autonomous = true;
    this->putStatus("h4", autonomous);
    this->putCluster("c1", R"({"members":["h1","h2"]})");
    this->putCluster("c2", R"({"members":["h3"]})");
    this->putCluster("c0", R"({"members":[]})");
  }

  http::httptest::Recorder create(std::string body) {
    return this->call("POST", "/api/v1/evacuations", std::move(body));
  }
  // A reply that does not decode is recorded as a failure together with its text, and the caller
  // still gets a record to go on with.
  static types::Evacuation evacOf(const http::httptest::Recorder& rec) {
    types::Evacuation e;
    EXPECT_TRUE(json::DecodeStrict(rec.body(), e, true)) << rec.body();
    return e;
  }
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the record exists. A failed read also gives nullopt, but the expectation marks the test as
  // failed, so it cannot pass for a missing record.
  std::optional<types::Evacuation> stored(const std::string& name) {
    auto got = this->S().GetEvacuation(Context(), name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Writes straight to the store, past the route's checks and its audit. That lets tests seed any
  // phase and still expect an empty audit list. The function returns void because ASSERT_TRUE
  // needs that, and a failure here ends only this helper.
  void put(const types::Evacuation& e) {
    auto put = this->S().PutEvacuation(Context(), e);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // An evacuation of h1 to h2 in phase, with entries in the given states.
  types::Evacuation inPhase(std::string name, std::string phase,
                            std::vector<std::string> vmStates = {}) {
    types::Evacuation e;
    e.meta.name = std::move(name);
    // Taken from the test clock, so a test that needs a certain list order has to advance the
    // clock between two calls.
    e.meta.createdAt = this->clock_.Now();
    e.spec.sourceHost = "h1";
    e.spec.targetHost = "h2";
    e.spec.destinationPath = "D:\\VMs";
    e.status.phase = std::move(phase);
    int i = 0;
    for (auto& s : vmStates) {
      // The members of a braced list are initialised in order, so ++i in the name runs before i is
      // read for the job id. The first entry is therefore vm1 with job1, the second vm2 with job2.
      e.status.vms.push_back({.name = "vm" + std::to_string(++i),
                              .state = std::move(s),
                              .jobId = "job" + std::to_string(i)});
    }
    put(e);
    // This is the record as it was handed to the store, not one read back, so tests can use it as
    // the picture from before a request.
    return e;
  }
  // The audit records of kind "Evacuation", oldest first.
  std::vector<types::Job> audits() {
    // The jobs come newest first. Reversing them lets tests index the audits in the order of their
    // requests and find the latest with back().
    auto out = this->jobsOfKind("Evacuation");
    std::reverse(out.begin(), out.end());
    return out;
  }
};
// Runs each test below once for every store in BothStores, so whatever they expect has to hold on
// each of them.
TYPED_TEST_SUITE(RestEvacuations, testing::BothStores, testing::FactoryNames);

// Each row is one refused create. Beyond the code and text, the test checks that a refusal leaves
// neither a record nor an audit behind.
TYPED_TEST(RestEvacuations, CreateRefusals) {
  // The closing brace is left off so that a row can add further fields before closing the spec
  // itself. The text is a raw string, so the doubled backslash is a JSON escape and the path
  // decodes to D:\VMs.
  const std::string h1h2 = R"({"sourceHost":"h1","targetHost":"h2","destinationPath":"D:\\VMs")";
  struct Case {
    std::string name;
    std::string body;
    int code;
    std::string error;  // exact, or only the decoder's prefix when ending in "…"
  };
  // Some rows are there for the order of the checks. The rows with two sources or two targets also
  // lack a path, yet the endpoints answer first. The last row has equal endpoints, an unknown
  // host, no path and a bad strategy, and only the equal endpoints are reported. The oversized row
  // carries 1 << 20 = 1048576 filler characters, so the JSON around them takes it past 1 MiB, and
  // the answer is 400 like that of other unreadable bodies.
  const std::vector<Case> cases = {
      {"empty body", "", 400, "could not read the request: EOF"},
      {"not JSON", "{", 400, "could not read the request: …"},
      {"a wrong type", R"({"spec":{"concurrency":"two"}})", 400, "could not read the request: …"},
      {"over 1 MiB", body("e1", h1h2 + R"(,"vms":[")" + std::string(1 << 20, 'x') + R"("]})"), 400,
       "could not read the request: http: request body too large"},
      {"no name", R"({"spec":)" + h1h2 + "}}", 400, "a name is required"},
      {"a name of spaces", body("   ", h1h2 + "}"), 400, "a name is required"},
      {"exists", body(" old ", h1h2 + "}"), 409, "an evacuation called old already exists"},
      {"two sources", body("e1", R"({"sourceHost":"h1","sourceCluster":"c1","targetHost":"h2"})"),
       400, "give exactly one source: a host to empty, or a cluster to empty"},
      {"no source", body("e1", R"({"targetHost":"h2"})"), 400,
       "give exactly one source: a host to empty, or a cluster to empty"},
      {"two targets", body("e1", R"({"sourceHost":"h1","targetHost":"h2","targetCluster":"c2"})"),
       400, "give exactly one destination: a host to move to, or a cluster to move to"},
      {"no target", body("e1", R"({"sourceHost":"h1"})"), 400,
       "give exactly one destination: a host to move to, or a cluster to move to"},
      {"itself in another case", body("e1", R"({"sourceHost":"h1","targetHost":"H1"})"), 400,
       "the source and the destination are the same"},
      {"a host to its cluster's name", body("e1", R"({"sourceCluster":"c1","targetHost":"C1"})"),
       400, "the source and the destination are the same"},
      {"no destination path", body("e1", R"({"sourceHost":"h1","targetHost":"h2"})"), 400, kNoPath},
      {"a destination path of spaces",
       body("e1", R"({"sourceHost":"h1","targetHost":"h2","destinationPath":"  "})"), 400, kNoPath},
      {"no such source host",
       body("e1", R"({"sourceHost":"h9","targetHost":"h2","destinationPath":"D:\\"})"), 400,
       "there is no host called h9 to empty"},
      {"an autonomous source",
       body("e1", R"({"sourceHost":"h4","targetHost":"h2","destinationPath":"D:\\"})"), 400,
       kAutonomous},
      {"no such source cluster",
       body("e1", R"({"sourceCluster":"c9","targetHost":"h2","destinationPath":"D:\\"})"), 400,
       "there is no cluster called c9 to empty"},
      {"a memberless source",
       body("e1", R"({"sourceCluster":"c0","targetHost":"h2","destinationPath":"D:\\"})"), 400,
       "c0 has no members on record, so there is no host to run the moves on"},
      {"no such target host",
       body("e1", R"({"sourceHost":"h1","targetHost":"h9","destinationPath":"D:\\"})"), 400,
       "there is no host called h9 to move to"},
      {"no such target cluster",
       body("e1", R"({"sourceHost":"h1","targetCluster":"c9","destinationPath":"D:\\"})"), 400,
       "there is no cluster called c9 to move to"},
      {"a memberless target",
       body("e1", R"({"sourceHost":"h1","targetCluster":"c0","destinationPath":"D:\\"})"), 400,
       "c0 has no members on record, so there is nowhere to send the VMs"},
      {"a capital strategy", body("e1", h1h2 + R"(,"strategy":"Move"})"), 400,
       R"(strategy must be "move" or "copy")"},
      {"an unknown strategy", body("e1", h1h2 + R"(,"strategy":"live"})"), 400,
       R"(strategy must be "move" or "copy")"},
      {"the first failure answers",
       body("e1", R"({"sourceHost":"h9","targetHost":"h9","strategy":"x"})"), 400,
       "the source and the destination are the same"},
  };
  // Seeds the name for the "exists" row. The record is Done, so the row also shows that a finished
  // evacuation keeps its name taken, and that " old " is trimmed before the lookup.
  this->inPhase("old", "Done");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->create(c.body);
    EXPECT_EQ(rec.code(), c.code);
    // The rest of such a message is the decoder's own wording, so only the part written by the
    // route is compared.
    if (c.error.ends_with("…")) {
      EXPECT_THAT(rec.body(), StartsWith(R"({"error":"could not read the request: )"));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
    // The rows that give a free, non-blank name use e1, so this one lookup shows that the refusal
    // stored nothing under it.
    EXPECT_FALSE(this->stored("e1").has_value());
  }
  // The seeded record does not show up here because inPhase bypasses the route.
  EXPECT_TRUE(this->audits().empty());
}

TYPED_TEST(RestEvacuations, CreateStoresTheRecordAsGivenAndAudits) {
  // The request mixes what the route keeps with what it changes or drops: a padded name, a
  // negative concurrency, an unknown field, and a status that claims the work is already done.
  auto rec = this->create(
      R"({"meta":{"name":" e0 ","labels":{"team":"ops"}},"spec":{"sourceHost":"h1",)"
      R"("targetHost":"h2","destinationPath":"D:\\VMs","concurrency":-1,"vms":["vm1"],)"
      R"("networkMap":[{"sourceSwitch":"A","targetSwitch":"B"}],"unknown":1},)"
      R"("status":{"phase":"Done","message":"x","vms":[{"name":"vm9","state":"Moved"}]}})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The times below can be compared for equality because the test clock moves when a test advances
  // it, not while the request runs.
  const Time now = this->S().Now();  // the store's clock, as it keeps time
  const auto e = this->evacOf(rec);
  EXPECT_EQ(e.meta.name, "e0");
  EXPECT_EQ(e.meta.labels, (std::map<std::string, std::string>{{"team", "ops"}}));
  EXPECT_EQ(e.meta.createdAt, now);
  EXPECT_EQ(e.meta.updatedAt, now);
  // The time has to come back in UTC, whatever the zone of the machine.
  EXPECT_EQ(e.meta.createdAt.OffsetSeconds(), 0);
  // The -1 of the request is stored as 0, and a 0 is left out of the JSON, which is why the reply
  // must not mention the field at all.
  EXPECT_EQ(e.spec.concurrency, 0);
  EXPECT_THAT(rec.body(), Not(HasSubstr("concurrency")));
  EXPECT_EQ(e.spec.vms, (std::vector<std::string>{"vm1"}));
  ASSERT_EQ(e.spec.networkMap.size(), 1u);
  EXPECT_EQ(e.spec.strategy, "") << "empty means move";
  // The status sent by the client is replaced as a whole. Comparing the encoded form also covers
  // the fields not named here, so the "Moved" entry for vm9 must be gone too.
  EXPECT_EQ(json::Encode(e.status), json::Encode(types::EvacuationStatus{
                                        .phase = "Pending", .message = "waiting to start"}));
  ASSERT_TRUE(this->stored("e0").has_value());
  // The reply must equal what was stored, so a value changed on only one of the two sides shows up
  // here.
  EXPECT_EQ(json::Encode(*this->stored("e0")), json::Encode(e));
  auto got = this->call("GET", "/api/v1/evacuations/e0");
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(got.body(), rec.body());

  // The second create covers what the first does not: clusters at both ends, the "copy" strategy,
  // and a positive concurrency that is kept as given.
  auto copy = this->create(body(
      "e1",
      R"({"sourceCluster":"c1","targetCluster":"c2","destinationPath":"C:\\S","strategy":"copy","concurrency":3})"));
  ASSERT_EQ(copy.code(), 200) << copy.body();
  EXPECT_EQ(this->evacOf(copy).spec.concurrency, 3);

  // Oldest first, so e0 comes before e1. The parameters are called source and target for hosts and
  // clusters alike.
  const auto audits = this->audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].hostName, "e0");
  EXPECT_EQ(audits[0].message, "evacuate h1 to h2");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"source", "h1"}, {"target", "h2"}}));
  EXPECT_EQ(audits[0].createdBy, "system");
  EXPECT_EQ(audits[1].message, "evacuate c1 to c2");
  EXPECT_EQ(audits[1].params, (types::JobParams{{"source", "c1"}, {"target", "c2"}}));
}

TYPED_TEST(RestEvacuations, ListAndGet) {
  auto empty = this->call("GET", "/api/v1/evacuations");
  EXPECT_EQ(empty.code(), 200);
  // An empty list must be an array, not null, so that a client can loop over it without a special
  // case.
  EXPECT_EQ(empty.body(), "[]\n");
  this->inPhase("older", "Done");
  // Gives the two records different creation times. With equal times, nothing in this test would
  // decide which of them has to come first.
  this->clock_.Advance(std::chrono::seconds(1));
  this->inPhase("newer", "Pending");
  auto list = this->call("GET", "/api/v1/evacuations");
  std::vector<types::Evacuation> all;
  ASSERT_TRUE(json::Decode(list.body(), all)) << list.body();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].meta.name, "newer");
  EXPECT_EQ(all[1].meta.name, "older");

  // The stored name is "newer", so this shows that names are looked up with their letter case,
  // unlike the comparison of the two endpoints in a create.
  auto missing = this->call("GET", "/api/v1/evacuations/Newer");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), ErrorBody("no evacuation called Newer"));
}

TYPED_TEST(RestEvacuations, Cancel) {
  struct Case {
    std::string phase;
    std::vector<std::string> vms;
    int code;
    std::string message;
  };
  // An empty phase counts as unfinished, just like Pending. The message counts only entries in
  // state "Moving": {Moving, Moved, Moving} gives 2, while {Moved, Pending, Failed} gives none and
  // so the short text. The last row shows that a finished phase refuses even with a move under
  // way.
  const std::vector<Case> cases = {
      {"Pending", {}, 200, "cancelled"},
      {"", {}, 200, "cancelled"},
      {"Moving", {"Moved", "Pending", "Failed"}, 200, "cancelled"},
      {"Moving",
       {"Moving", "Moved", "Moving"},
       200,
       "cancelled; 2 move(s) already under way are being left to finish, because a live "
       "migration stopped halfway is worse than either end of it"},
      {"Done", {}, 409, "this evacuation has already finished"},
      {"Failed", {"Failed"}, 409, "this evacuation has already finished"},
      {"Cancelled", {"Moving"}, 409, "this evacuation has already finished"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "e" + std::to_string(++n);
    SCOPED_TRACE(name + " " + c.phase);
    // Kept for two comparisons: a refused cancel must leave the whole record as it was, and an
    // accepted one must leave the entries as they were.
    const types::Evacuation before = this->inPhase(name, c.phase, c.vms);
    auto rec = this->call("POST", "/api/v1/evacuations/" + name + "/cancel");
    ASSERT_EQ(rec.code(), c.code) << rec.body();
    if (c.code != 200) {
      EXPECT_EQ(rec.body(), ErrorBody(c.message));
      EXPECT_EQ(json::Encode(*this->stored(name)), json::Encode(before));
      continue;
    }
    const auto e = this->evacOf(rec);
    EXPECT_EQ(e.status.phase, "Cancelled");
    EXPECT_EQ(e.status.message, c.message);
    EXPECT_EQ(e.status.cancelledBy, "system");
    // Cancelling also ends the evacuation, so both times are set, and to the same moment.
    EXPECT_EQ(e.status.cancelledAt, this->S().Now());
    EXPECT_EQ(e.status.finishedAt, this->S().Now());
    // Entries in state "Moving" keep it after the cancel, in line with the message that these
    // moves are left to finish.
    EXPECT_EQ(json::Encode(e.status.vms), json::Encode(before.status.vms)) << "entries untouched";
    EXPECT_EQ(json::Encode(*this->stored(name)), json::Encode(e));
    // The last audit belongs to this row, since refused rows write none and earlier rows come
    // before it.
    const auto audit = this->audits().back();
    EXPECT_EQ(audit.hostName, name);
    EXPECT_EQ(audit.message, "cancelled the evacuation of h1");
    EXPECT_EQ(audit.params, (types::JobParams{{"evacuation", name}}));
  }
  // Four of the seven rows are accepted: Pending, the empty phase and the two Moving ones.
  EXPECT_EQ(this->audits().size(), 4u);

  auto missing = this->call("POST", "/api/v1/evacuations/nope/cancel");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), ErrorBody("no evacuation called nope"));
}

TYPED_TEST(RestEvacuations, Delete) {
  struct Case {
    std::string phase;
    int code;
  };
  // The finished phases can be deleted. The empty phase is refused along with Pending and Moving,
  // as it also counts as unfinished for a cancel.
  const std::vector<Case> cases = {{"Pending", 409}, {"", 409},       {"Moving", 409},
                                   {"Done", 204},    {"Failed", 204}, {"Cancelled", 204}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "e" + std::to_string(++n);
    SCOPED_TRACE(c.phase);
    // Each record has a move under way, whatever its phase, so the result depends on the phase
    // alone. A Cancelled record can be deleted although one of its entries still says "Moving".
    this->inPhase(name, c.phase, {"Moving"});
    auto rec = this->call("DELETE", "/api/v1/evacuations/" + name);
    EXPECT_EQ(rec.code(), c.code);
    if (c.code == 409) {
      EXPECT_EQ(rec.body(), ErrorBody(kStillRunning));
      EXPECT_TRUE(this->stored(name).has_value());
    } else {
      EXPECT_EQ(rec.body(), "");
      EXPECT_FALSE(this->stored(name).has_value());
    }
  }
  // Deleting a name that does not exist gives the same answer as a successful delete, so a client
  // can repeat the request.
  auto missing = this->call("DELETE", "/api/v1/evacuations/nope");
  EXPECT_EQ(missing.code(), 204);
  EXPECT_EQ(missing.body(), "");
  EXPECT_TRUE(this->audits().empty()) << "deletes are not audited";
}

TYPED_TEST(RestEvacuations, StoreFailures) {
  // The phases are chosen so that the requests get as far as the failing call: a Moving record can
  // be cancelled, and a Done one can be deleted.
  this->inPhase("run", "Moving");
  this->inPhase("done", "Done");
  // This spec passes the checks that need no store, so the create reaches the host lookup and,
  // when that works, the write.
  const std::string ok =
      R"({"meta":{"name":"e1"},"spec":{"sourceHost":"h1","targetHost":"h2","destinationPath":"D:\\"}})";
  struct Case {
    std::string op;
    std::string method, path, body;
    std::string logged;  // "rest <op> failed"
  };
  const std::vector<Case> cases = {
      {"ListEvacuations", "GET", "/api/v1/evacuations", "", "list evacuations"},
      {"GetEvacuation", "GET", "/api/v1/evacuations/run", "", "get evacuation"},
      {"GetHost", "POST", "/api/v1/evacuations", ok, "check evacuation endpoints"},
      {"PutEvacuation", "POST", "/api/v1/evacuations", ok, "put evacuation"},
      {"GetEvacuation", "POST", "/api/v1/evacuations/run/cancel", "", "get evacuation"},
      {"PutEvacuation", "POST", "/api/v1/evacuations/run/cancel", "", "put evacuation"},
      {"GetEvacuation", "DELETE", "/api/v1/evacuations/done", "", "get evacuation"},
      {"DeleteEvacuation", "DELETE", "/api/v1/evacuations/done", "", "delete evacuation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.method + " " + c.path);
    this->failing_->Fail(c.op);
    auto rec = this->call(c.method, c.path, c.body);
    // The store is healed before anything is checked, so that the next row fails only in its own
    // operation and the reads after the loop work.
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    // The client gets a fixed text. The operation that failed is named only in the log.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(this->log_.count({"level=ERROR", "rest " + c.logged + " failed"}), 1u);
    // Three rows expect the same "get evacuation" line. Without clearing the log, the second of
    // them would count 2 instead of 1.
    this->log_.clear();
  }
  // A failed write must leave things as they were: the cancel did not change the phase, the delete
  // kept the record, and the create stored nothing.
  EXPECT_EQ(this->stored("run")->status.phase, "Moving");
  EXPECT_TRUE(this->stored("done").has_value());
  EXPECT_FALSE(this->stored("e1").has_value());
  EXPECT_TRUE(this->audits().empty());

  // A name check that cannot read counts as no such evacuation.
  this->failing_->FailOnCall("GetEvacuation", 1);
  auto rec = this->create(ok);
  EXPECT_EQ(rec.code(), 200) << rec.body();
}

}  // namespace
}  // namespace wendrel::rest
