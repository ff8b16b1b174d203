// The spec history, rollback and metric read-outs over REST, on both stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/rest_testing.h"
#include "centre/store/postgres/pg.h"

namespace wendrel::rest {
namespace {

using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::ErrorBody;
using testing::FromJSON;

constexpr std::string_view kToken = "olga-token";
// The whole body of a 500. The cause goes to the log alone, which is why the tests look there to
// tell one failure from another.
constexpr std::string_view kInternal = "{\"error\":\"internal error\"}\n";

// A body that is not a flat object of strings gives an empty text, so the caller's comparison
// fails with a readable difference.
std::string ErrorOf(const std::string& body) {
  std::map<std::string, std::string> m;
  if (!json::Decode(body, m)) return {};
  return m["error"];
}

// Takes the generation as sent, sign included, because the reply repeats it unparsed.
std::string notHeld(std::string_view asked) {
  return "generation " + std::string(asked) + " is not in this object's recorded history";
}

// A server with sign-in on and a session of the operator "olga", whose
// requests come a millisecond apart. The store clock starts at the real
// time in whole seconds, which both stores keep exactly.
template <class Factory>
class HistoryFixture : public testing::StoreServerTest<Factory> {
 protected:
  HistoryFixture()
      : testing::StoreServerTest<Factory>({.auth = true,
                                           .failing = true,
                                           .token = kToken,
                                           .user = "olga",
                                           .role = "operator",
                                           .start = Time::FromUnix(Time::Now().Unix()),
                                           .step = std::chrono::milliseconds(1)}) {}

  // Takes the singular type, as the history stores it, and adds the "s" of the path.
  http::httptest::Recorder put(std::string_view type, std::string_view name, std::string body) {
    return this->call("PUT", "/api/v1/" + std::string(type) + "s/" + std::string(name),
                      std::move(body));
  }
  // A failed ASSERT leaves this helper but not the test that called it, so the message names the
  // object whose set-up went wrong.
  void mustPut(std::string_view type, std::string_view name, std::string body) {
    auto rec = put(type, name, body);
    ASSERT_EQ(rec.code(), 200) << type << " " << name << ": " << rec.body();
  }
  // The generation goes into the path as given, without escaping, so that a case such as "%2B3"
  // also exercises the decoding of the path.
  http::httptest::Recorder rollback(std::string_view type, std::string_view name,
                                    std::string_view generation) {
    return this->call("POST", "/api/v1/" + std::string(type) + "s/" + std::string(name) +
                                  "/rollback/" + std::string(generation));
  }
  // Reports a bad status or an unreadable body and then returns an empty list, so that the calling
  // test can go on.
  std::vector<store::SpecHistory> history(std::string_view type, std::string_view name) {
    auto rec =
        this->call("GET", "/api/v1/" + std::string(type) + "s/" + std::string(name) + "/history");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto rows = json::Parse<std::vector<store::SpecHistory>>(rec.body());
    EXPECT_TRUE(rows.has_value()) << rec.body();
    return rows.value_or(std::vector<store::SpecHistory>{});
  }
  // Keeps the order of the reply, so an expectation of (3, 2, 1) checks the sorting as well as the
  // content.
  std::vector<int64_t> generations(std::string_view type, std::string_view name) {
    std::vector<int64_t> out;
    for (const auto& row : history(type, name)) out.push_back(row.generation);
    return out;
  }
  // The rollback audit records, as "target kind message", newest first.
  std::vector<std::string> rollbacks() {
    std::vector<std::string> out;
    for (const auto& j : this->jobs()) {
      if (!j.kind.starts_with("Rollback")) continue;
      out.push_back(j.hostName + " " + j.kind + " " + j.message);
    }
    return out;
  }
  // Reads the store directly, so the check does not rest on the REST reply. A missing host is an
  // empty optional and no failure; a failed read is reported.
  std::optional<types::Host> host(const std::string& name) {
    auto got = this->S().GetDesiredHost(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  std::optional<types::Cluster> cluster(const std::string& name) {
    auto got = this->S().GetCluster(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  std::optional<types::VM> vm(const std::string& name) {
    auto got = this->S().GetVM(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
};

template <class Factory>
class SpecHistoryApi : public HistoryFixture<Factory> {};
// The suite runs once for each store, since history rows and generations are the store's work and
// both must behave alike.
TYPED_TEST_SUITE(SpecHistoryApi, testing::BothStores, testing::FactoryNames);

TYPED_TEST(SpecHistoryApi, HistoryIsNewestFirstAndEmptyForAnUnknownName) {
  // Three different specs make generations 1, 2 and 3, with "c" the newest.
  for (auto fqdn : {"a", "b", "c"}) {
    this->mustPut("host", "h1", std::string(R"({"spec":{"fqdn":")") + fqdn + "\"}}");
  }
  auto rows = this->history("host", "h1");
  ASSERT_THAT(rows, SizeIs(3));
  const char* want[] = {"c", "b", "a"};
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row 0 must be generation 3 and row 2 generation 1.
    EXPECT_EQ(rows[i].generation, static_cast<int64_t>(3 - i));
    EXPECT_EQ(rows[i].objectType, "host");
    EXPECT_EQ(rows[i].objectName, "h1");
    EXPECT_EQ(rows[i].changedBy, "olga");
    EXPECT_FALSE(rows[i].changedAt.IsZero());
    // The text is the store's own rendering: compare the decoded spec.
    EXPECT_EQ(FromJSON<types::HostSpec>(rows[i].spec.text).fqdn, want[i]);
  }
  // An unknown name is no 404 for any of the three kinds: the body is an empty array.
  for (auto path : {"/api/v1/hosts/nosuch/history", "/api/v1/clusters/nosuch/history",
                    "/api/v1/vms/nosuch/history"}) {
    auto rec = this->call("GET", path);
    EXPECT_EQ(rec.code(), 200) << path;
    EXPECT_EQ(rec.body(), "[]\n") << path;
  }
  // A host and a VM of one name keep histories of their own.
  this->mustPut("vm", "h1", R"({"spec":{"placement":{"hostName":"h1"}}})");
  // The VM starts at generation 1 although the host h1 is at 3, so the count runs by type as well
  // as by name.
  EXPECT_THAT(this->generations("vm", "h1"), ElementsAre(1));

  // The failure stays on for the calls that follow, so this part comes last. Both requests run
  // into the same store call.
  this->failing_->Fail("ListSpecHistory");
  auto failed = this->call("GET", "/api/v1/hosts/h1/history");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), kInternal);
  auto rb = this->rollback("host", "h1", "1");
  EXPECT_EQ(rb.code(), 500);
  // The two log texts differ, "list" for the history request and "read" for the rollback, so one
  // line of each shows that both paths reported their own failure.
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest list spec history failed\""}),
              SizeIs(1));
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest read spec history failed\""}),
              SizeIs(1));
}

TYPED_TEST(SpecHistoryApi, TheGenerationIsAGoInteger) {
  // Generation 3 is the current one, so the accepted spellings below all write the spec already
  // stored and leave the generation alone. The cases therefore do not depend on their order.
  for (auto fqdn : {"a", "b", "c"}) {
    this->mustPut("host", "h1", std::string(R"({"spec":{"fqdn":")") + fqdn + "\"}}");
  }
  struct Case {
    const char* path;  // as sent
    int code;
    std::string error;  // when refused
  };
  // Three groups: text that is no int64 gets 400, an int64 that was not recorded gets 404, and
  // spellings of 3 succeed. The bounds are tested from both sides: 9223372036854775808 is one too
  // large, while 9223372036854775807 and -9223372036854775808 parse and are merely not found.
  // "%203" decodes to a blank before the 3, which the parser does not skip. A "+" in a path stays
  // a plus.
  const Case cases[] = {
      {"3.0", 400, "generation must be an integer"},
      {"abc", 400, "generation must be an integer"},
      {"0x3", 400, "generation must be an integer"},
      {"1_0", 400, "generation must be an integer"},
      {"%203", 400, "generation must be an integer"},
      {"9223372036854775808", 400, "generation must be an integer"},
      {"-1", 404, notHeld("-1")},
      {"+99", 404, notHeld("+99")},
      {"9223372036854775807", 404, notHeld("9223372036854775807")},
      {"-9223372036854775808", 404, notHeld("-9223372036854775808")},
      {"+3", 200, ""},
      {"%2B3", 200, ""},
      {"3", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rec = this->rollback("host", "h1", c.path);
    EXPECT_EQ(rec.code(), c.code);
    if (c.code != 200) {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    } else {
      EXPECT_EQ(FromJSON<types::Host>(rec.body()).meta.generation, 3);
    }
  }
  // One record for each of the three accepted spellings. All say 3 because the message prints the
  // parsed number.
  EXPECT_THAT(this->rollbacks(),
              ElementsAre("h1 RollbackHost rolled back to generation 3 (applied as generation 3)",
                          "h1 RollbackHost rolled back to generation 3 (applied as generation 3)",
                          "h1 RollbackHost rolled back to generation 3 (applied as generation 3)"));
  // Writing an unchanged spec adds no row, so three rollbacks later the history is as it was.
  EXPECT_THAT(this->generations("host", "h1"), ElementsAre(3, 2, 1));
}

TYPED_TEST(SpecHistoryApi, ARollbackAddsAGenerationByTheOperator) {
  // The specs f1 to f7 become generations 1 to 7.
  for (int i = 1; i <= 7; ++i) {
    this->mustPut("host", "h1", R"({"spec":{"fqdn":"f)" + std::to_string(i) + "\"}}");
  }
  // Labels set behind the API are carried over: the write names only the spec.
  auto h = this->host("h1");
  ASSERT_TRUE(h);
  h->meta.labels = std::map<std::string, std::string>{{"rack", "r7"}};
  // This write changes labels and not the spec, so the generation stays 7 and the rollback below
  // becomes 8.
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), *h).has_value());

  auto rec = this->rollback("host", "h1", "3");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto back = FromJSON<types::Host>(rec.body());
  // The rollback to 3 adds a generation after the newest; it does not cut off 4 to 7.
  EXPECT_EQ(back.meta.generation, 8);
  EXPECT_EQ(back.spec.fqdn, "f3");
  // The rollback hands the store no UID or labels, so equal values here show that the store kept
  // those of the existing record.
  EXPECT_EQ(back.meta.uid, h->meta.uid);
  EXPECT_EQ(back.meta.labels, h->meta.labels);
  auto rows = this->history("host", "h1");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].generation, 8);
  EXPECT_EQ(rows[0].changedBy, "olga");

  // D2: back to the spec stored now keeps the generation.
  rec = this->rollback("host", "h1", "8");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(FromJSON<types::Host>(rec.body()).meta.generation, 8);
  // Newest first: index 0 is the rollback to 8 and index 1 the earlier one to 3. Both were applied
  // as 8, the second because it changed nothing.
  auto audits = this->jobsOfKind("RollbackHost");
  ASSERT_THAT(audits, SizeIs(2));
  EXPECT_EQ(audits[0].message, "rolled back to generation 8 (applied as generation 8)");
  EXPECT_EQ(audits[1].message, "rolled back to generation 3 (applied as generation 8)");
  for (const auto& a : audits) {
    EXPECT_EQ(a.hostName, "h1");
    EXPECT_EQ(a.state, "Succeeded");
    EXPECT_EQ(a.createdBy, "olga");
  }
  // The parameter holds the generation asked for, 3, and not the 8 it was applied as.
  EXPECT_EQ(audits[1].params, (types::JobParams{{"toGeneration", "3"}}));
}

TYPED_TEST(SpecHistoryApi, HistoryBelongsToOneIncarnation) {
  this->mustPut("host", "hx", R"({"spec":{"fqdn":"a"}})");
  this->mustPut("host", "hx", R"({"spec":{"fqdn":"b"}})");
  // The delete ends the first incarnation, which had reached generation 2.
  ASSERT_EQ(this->call("DELETE", "/api/v1/hosts/hx").code(), 204);
  this->mustPut("host", "hx", R"({"spec":{"fqdn":"c"}})");
  // Declared again, the host counts from 1, and the two rows of the deleted one are no longer
  // listed.
  EXPECT_THAT(this->generations("host", "hx"), ElementsAre(1));
  // A generation 2 did exist under this name, with the fqdn "b", but for the earlier incarnation.
  // Finding it would bring back the spec of a host that was deleted.
  auto rec = this->rollback("host", "hx", "2");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), ErrorBody(notHeld("2")));

  // A host with no record now still shows its last incarnation, and a
  // rollback declares it again under a new UID.
  this->mustPut("host", "hy", R"({"spec":{"fqdn":"a"}})");
  this->mustPut("host", "hy", R"({"spec":{"fqdn":"b"}})");
  // Taken before the delete, because afterwards there is no record to read it from.
  const std::string oldUID = this->host("hy")->meta.uid;
  ASSERT_EQ(this->call("DELETE", "/api/v1/hosts/hy").code(), 204);
  EXPECT_THAT(this->generations("host", "hy"), ElementsAre(2, 1));
  rec = this->rollback("host", "hy", "2");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto back = FromJSON<types::Host>(rec.body());
  // The recorded generation was 2, but the new incarnation starts at 1 with the spec of that row.
  EXPECT_EQ(back.meta.generation, 1);
  EXPECT_EQ(back.spec.fqdn, "b");
  EXPECT_NE(back.meta.uid, oldUID);
  // Now that a live record exists again, its own single row hides those of the old UID.
  EXPECT_THAT(this->generations("host", "hy"), ElementsAre(1));
  EXPECT_THAT(this->rollbacks(),
              ElementsAre("hy RollbackHost rolled back to generation 2 (applied as generation 1)"));

  // A deleted VM is declared again likewise.
  this->mustPut("vm", "v1", R"({"spec":{"placement":{"hostName":"h1"},"processorCount":2}})");
  ASSERT_EQ(this->call("DELETE", "/api/v1/vms/v1").code(), 204);
  rec = this->rollback("vm", "v1", "1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(this->vm("v1")->spec.processorCount, 2);
}

TYPED_TEST(SpecHistoryApi, ADamagedRecordedSpecAnswers500) {
  // The branch is chosen at compile time, because the other one uses a database member of the
  // factory that need not exist for a store without PostgreSQL.
  if constexpr (!TestFixture::kPostgres) {
    GTEST_SKIP() << "only PostgreSQL rows can be written past the store";
  } else {
    this->mustPut("host", "h1", R"({"spec":{"fqdn":"a"}})");
    // The inserted row must carry the UID of the live host; with another one it would belong to a
    // different incarnation and not be found.
    const std::string uid = this->host("h1")->meta.uid;
    std::unique_ptr<store::pg::Conn> conn;
    ASSERT_TRUE(store::pg::Conn::Connect(this->factory_.db.url(), conn).has_value());
    // The spec is valid JSON, so the insert succeeds, but its fqdn is a number where the host spec
    // has a string. The generation jumps from 1 to 5, which keeps the row clear of the one the
    // store wrote.
    const std::string sql =
        "INSERT INTO spec_history (object_type, object_name, uid, generation, changed_by, "
        "changed_at, spec) VALUES ('host', 'h1', '" + uid +
        "', 5, 'mallory', now(), '{\"fqdn\": 5}')";
    ASSERT_TRUE(conn->Simple(Context(), sql.c_str()).has_value());
    // Listing still works with the damaged row, since the history passes the spec on without
    // decoding it.
    EXPECT_THAT(this->generations("host", "h1"), ElementsAre(5, 1));
    auto rec = this->rollback("host", "h1", "5");
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), kInternal);
    EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest decode host spec failed\""}),
                SizeIs(1))
        << this->log_.all();
    // Decoding comes before the guards and the write, so the host is untouched and no rollback is
    // audited.
    EXPECT_EQ(this->host("h1")->meta.generation, 1);
    EXPECT_THAT(this->rollbacks(), IsEmpty());
  }
}

TYPED_TEST(SpecHistoryApi, RecordedMembersNoLongerDefinedAreIgnored) {
  // A row an older centre wrote may carry members this one no longer has;
  // only PostgreSQL rows can be written that way.
  this->mustPut("host", "h1", R"({"spec":{"fqdn":"a"}})");
  this->mustPut("host", "h1", R"({"spec":{"fqdn":"b"}})");
  // The plain case runs on both stores, so the test checks something even where no row can be
  // inserted.
  auto rec = this->rollback("host", "h1", "1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(FromJSON<types::Host>(rec.body()).spec.fqdn, "a");
  if constexpr (TestFixture::kPostgres) {
    const std::string uid = this->host("h1")->meta.uid;
    std::unique_ptr<store::pg::Conn> conn;
    ASSERT_TRUE(store::pg::Conn::Connect(this->factory_.db.url(), conn).has_value());
    // A known member beside an unknown one with a nested object: the first must be applied and the
    // second passed over whole.
    const std::string sql =
        "INSERT INTO spec_history (object_type, object_name, uid, generation, changed_by, "
        "changed_at, spec) VALUES ('host', 'h1', '" + uid +
        "', 9, 'old', now(), '{\"fqdn\": \"old\", \"retiredMember\": {\"x\": 1}}')";
    ASSERT_TRUE(conn->Simple(Context(), sql.c_str()).has_value());
    rec = this->rollback("host", "h1", "9");
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(FromJSON<types::Host>(rec.body()).spec.fqdn, "old");
  }
}

// --- Metrics ---------------------------------------------------------------------

template <class Factory>
class MetricsApi : public HistoryFixture<Factory> {
 protected:
  // Appends a sample of a given age by setting the clock back for the moment of the write, since
  // the store stamps the time itself.
  void sample(const std::string& type, const std::string& name, Duration age, int64_t cpu) {
    const Time now = this->clock_.Now();
    this->clock_.Set(now.Add(-age));
    auto put = this->S().AppendMetric(Context(), type, name,
                                      store::MetricSample{.cpuPercent = cpu, .memUsedBytes = 1});
    // Set back before the assertion, so that a failed append does not leave the clock in the past
    // for the rest of the test.
    this->clock_.Set(now);
    ASSERT_TRUE(put.has_value());
  }
  // Takes the full path with its query and returns the CPU values in the order of the reply.
  std::vector<int64_t> cpus(const std::string& target) {
    auto rec = this->call("GET", target);
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto got = json::Parse<std::vector<store::MetricSample>>(rec.body());
    EXPECT_TRUE(got.has_value()) << rec.body();
    std::vector<int64_t> out;
    for (const auto& s : got.value_or(std::vector<store::MetricSample>{})) {
      out.push_back(s.cpuPercent);
    }
    return out;
  }
};
TYPED_TEST_SUITE(MetricsApi, testing::BothStores, testing::FactoryNames);

TYPED_TEST(MetricsApi, MinutesAreBoundedAndSamplesOldestFirst) {
  // Oldest first, as the sampler appends them; cpu names the age in minutes.
  for (int64_t age : {1435, 1000, 130, 100, 10}) this->sample("host", "x", minutes(age), age);
  // A VM with the host's name and a fresh sample. If the two series were mixed, a 5 would show up
  // in the host results below.
  this->sample("vm", "x", minutes(5), 5);
  struct Case {
    const char* query;
    std::vector<int64_t> want;
  };
  // The default window is 120 minutes, so the sample aged 130 is out and the one aged 100 is in.
  const std::vector<int64_t> deflt = {100, 10};
  // Values that do not parse or are not positive give the default window: 0 and -5 parse but are
  // not above zero, and the twenty nines overflow an int64. "%2B30" decodes to "+30", which is a
  // valid 30. 1441 and 5000 are both cut to 1440. The oldest sample, at 1435, leaves five minutes
  // to spare, so the millisecond steps of the clock do not push it over the edge.
  const Case cases[] = {
      {"", deflt},
      {"?minutes=", deflt},
      {"?minutes=abc", deflt},
      {"?minutes=0", deflt},
      {"?minutes=-5", deflt},
      {"?minutes=+30", deflt},  // "+" is a blank in a query
      {"?minutes=99999999999999999999", deflt},
      {"?minutes=%2B30", {10}},
      {"?minutes=60", {10}},
      {"?minutes=1441", {1435, 1000, 130, 100, 10}},
      {"?minutes=5000", {1435, 1000, 130, 100, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->cpus(std::string("/api/v1/hosts/x/metrics") + c.query), c.want) << c.query;
  }
  // The VM series holds its own sample and none of the host's.
  EXPECT_EQ(this->cpus("/api/v1/vms/x/metrics"), (std::vector<int64_t>{5}));
  // A name without samples reads as an empty array, like an unknown name in the history.
  auto none = this->call("GET", "/api/v1/vms/nosuch/metrics");
  EXPECT_EQ(none.body(), "[]\n");
  auto one = this->call("GET", "/api/v1/vms/x/metrics");
  EXPECT_THAT(one.body(), StartsWith("[{\"time\":\""));
  // The closing bracket right after the object shows that the reply ends with this sample.
  EXPECT_NE(one.body().find("\"cpuPercent\":5,\"memUsedBytes\":1}]"), std::string::npos)
      << one.body();
  // Clusters have no series: the path is no API route.
  EXPECT_NE(this->call("GET", "/api/v1/clusters/x/metrics").body().rfind("[", 0), 0u);

  // Comes last because the failure stays on for later calls.
  this->failing_->Fail("ListMetrics");
  auto failed = this->call("GET", "/api/v1/hosts/x/metrics");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest list metrics failed\""}), SizeIs(1));
}

// --- The PUT guards on rollback ------------------------------------------------------

const std::string kClaimTail =
    ". Two objects logged in to one LUN each believe they own it \u2014 a failover cluster "
    "arbitrates its own disks and cannot arbitrate against another cluster or a standalone host, "
    "so the first metadata write from each side destroys the volume. Point one of them at a "
    "different target, or remove the array connection from whichever should not have it.";

// A whole PUT body with one fixed portal, so that two hosts built from it differ just in the
// target, which is what the claim check compares.
std::string iscsi(std::string_view target) {
  return R"({"spec":{"storage":{"iscsi":{"portals":["10.0.0.5"],"targets":[")" +
         std::string(target) + "\"]}}}}";
}

template <class Factory>
class RollbackGuards : public HistoryFixture<Factory> {
 protected:
  // Writes past the REST guards, as an older centre or an import may have.
  template <class Record>
  void stored(const std::string& name, std::string_view specJSON) {
    // The text is the bare spec, without the "spec" wrapper that the PUT bodies have. The record
    // has a name and no other metadata, so repeated calls for one name add generations to the same
    // object.
    Record r;
    r.meta.name = name;
    r.spec = FromJSON<decltype(r.spec)>(specJSON);
    // Picks the store call by the record type at compile time; a type that is neither host nor
    // cluster goes to PutVM.
    if constexpr (std::is_same_v<Record, types::Host>) {
      ASSERT_TRUE(this->S().PutDesiredHost(Context(), r).has_value());
    } else if constexpr (std::is_same_v<Record, types::Cluster>) {
      ASSERT_TRUE(this->S().PutCluster(Context(), r).has_value());
    } else {
      ASSERT_TRUE(this->S().PutVM(Context(), r).has_value());
    }
  }
  // A refused rollback: the reply, and nothing written or audited.
  void refused(std::string_view type, const std::string& name, std::string_view generation,
               int code, const std::string& error, int64_t generationNow) {
    // Usable before the first successful rollback of a test and not after it, because the last
    // check expects no rollback record at all.
    auto rec = this->rollback(type, name, generation);
    EXPECT_EQ(rec.code(), code) << rec.body();
    // Compares the decoded text, so that the quotes and dashes in the long messages need no JSON
    // escapes in the expectation.
    EXPECT_EQ(ErrorOf(rec.body()), error);
    // The generation is read from the store, since an error reply could not show whether something
    // was written. The object must exist, as the lookups are dereferenced.
    int64_t now = 0;
    if (type == "host") now = this->host(name)->meta.generation;
    if (type == "cluster") now = this->cluster(name)->meta.generation;
    if (type == "vm") now = this->vm(name)->meta.generation;
    EXPECT_EQ(now, generationNow);
    EXPECT_THAT(this->rollbacks(), IsEmpty());
  }
};
TYPED_TEST_SUITE(RollbackGuards, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RollbackGuards, AHostClaimMadeSinceTheRecordedGenerationIsRefused) {
  // Host ha claims t1 and then moves to t2, which frees t1 for hb. Going back to generation 1
  // would make both claim t1.
  this->mustPut("host", "ha", iscsi("iqn.2024-01.lab:t1"));
  this->mustPut("host", "ha", iscsi("iqn.2024-01.lab:t2"));
  this->mustPut("host", "hb", iscsi("iqn.2024-01.lab:t1"));
  // The 409 names hb and the shared target, and ha stays at generation 2.
  this->refused("host", "ha", "1", 409,
                "Host hb already claims this storage: both declare the target "
                "iqn.2024-01.lab:t1" + kClaimTail,
                2);

  // A conflict the stored claim already had is no reason to refuse.
  this->template stored<types::Host>("hc", R"({"fqdn":"c1","storage":{"iscsi":{"portals":["10.0.0.5"],"targets":["iqn.2024-01.lab:t2"]}}})");
  // Both generations of hc claim t2, which ha holds too. They go straight to the store, past the
  // claim check. The rollback changes just the fqdn and adds no conflict, so it is let through.
  this->template stored<types::Host>("hc", R"({"fqdn":"c2","storage":{"iscsi":{"portals":["10.0.0.5"],"targets":["iqn.2024-01.lab:t2"]}}})");
  auto rec = this->rollback("host", "hc", "1");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(this->host("hc")->spec.fqdn, "c1");

  // D25: a claim check that cannot list the other claims refuses.
  this->failing_->Fail("ListClusters");
  // The same rollback got a 409 above. With the clusters unreadable the check cannot reach a
  // verdict, so it answers 500 and nothing is written.
  auto failed = this->rollback("host", "ha", "1");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), kInternal);
  EXPECT_THAT(this->log_.matching({"level=ERROR", "msg=\"rest check iscsi claims failed\""}),
              SizeIs(1));
  EXPECT_EQ(this->host("ha")->meta.generation, 2);
  // The one record is the rollback of hc; the two attempts on ha left none.
  EXPECT_THAT(this->rollbacks(), SizeIs(1));
}

TYPED_TEST(RollbackGuards, ARecordedStorageVNICWithoutAnAddressIsRefused) {
  // Generation 1 holds a storage vNIC without an address and is written past the guards. The word
  // template is needed because the fixture depends on the type parameter, so the compiler would
  // otherwise read the "<" as less-than.
  this->template stored<types::Host>(
      "h1", R"({"networking":{"switches":[{"name":"S1","teamMembers":["A","B"]}],)"
            R"("managementVNICs":[{"name":"st1","switchName":"S1","purpose":"Storage","teamMemberAdapter":"A"}]}})");
  // Generation 2 has no networking at all, so the vNIC would come in anew with the rollback.
  this->mustPut("host", "h1", R"({"spec":{"fqdn":"h1"}})");
  this->refused("host", "h1", "1", 400,
                "this host's networking cannot be applied as declared: st1 is a storage vNIC with "
                "no address. Storage paths are chosen by subnet, so a vNIC on DHCP cannot be "
                "matched to an array portal or relied on to keep the same path across a reboot.",
                2);
}

TYPED_TEST(RollbackGuards, AClusterReAddingAMemberWithoutAnAddressIsRefused) {
  // In generation 1 the node n3 has a network card on SET1 but no address on Storage1, while n1
  // and n2 have one.
  this->template stored<types::Cluster>("c1", R"({"members":["n1","n2","n3"],"switches":[{"name":"SET1",
      "hostNICs":{"n1":["NIC1"],"n2":["NIC1"],"n3":["NIC1"]},
      "managementVNICs":[{"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]})");
  // Generation 2 leaves n3 out, which makes it valid by itself and makes n3 a joining member when
  // generation 1 returns.
  this->mustPut("cluster", "c1", R"({"spec":{"members":["n1","n2"],"switches":[{"name":"SET1",
      "hostNICs":{"n1":["NIC1"],"n2":["NIC1"]},
      "managementVNICs":[{"name":"Storage1","hostIPs":{"n1":"10.1.0.11/24","n2":"10.1.0.12/24"}}]}]}})");
  // The message names the node, the vNIC, the switch and the peers that do have an address, and
  // the cluster stays at generation 2.
  this->refused("cluster", "c1", "1", 400,
                "n3 has no address on the \"Storage1\" vNIC of switch \"SET1\", which n1, n2 are "
                "addressed on. A vNIC created without an address leaves the node joined and "
                "reporting healthy while never carrying that traffic \u2014 give it an address on "
                "every vNIC its peers use, or remove the vNIC from the cluster switch",
                2);
}

TYPED_TEST(RollbackGuards, AVMKeepsThePlacementRulesAndTheCurrentPorts) {
  const std::string both = "spec.placement.hostName and clusterName are mutually exclusive";
  this->template stored<types::VM>("v1", R"({"placement":{"hostName":"h1","clusterName":"c1"}})");
  // Generation 2 keeps just the cluster, so the recorded pair of host and cluster now counts as a
  // new contradiction and is refused.
  this->mustPut("vm", "v1", R"({"spec":{"placement":{"clusterName":"c1"}}})");
  this->refused("vm", "v1", "1", 400, both, 2);
  // Stored with that same pair again, the recorded host is dropped.
  this->template stored<types::VM>("v1", R"({"placement":{"hostName":"h1","clusterName":"c1"}})");
  // The same rollback succeeds once the pair is what the store holds: the guards tolerate what is
  // already there, and the cluster wins over the host.
  auto rec = this->rollback("vm", "v1", "1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(this->vm("v1")->spec.placement.hostName, "");
  EXPECT_EQ(this->vm("v1")->spec.placement.clusterName, "c1");

  // A port is bound again: gone means refused, re-VLANed means the new VLAN.
  auto port = types::Dvport{.name = "web", .hostName = "h2", .switchName = "sw", .vlanId = 7};
  ASSERT_TRUE(this->S().PutDvport(Context(), port).has_value());
  this->mustPut("vm", "v2",
                R"({"spec":{"placement":{"hostName":"h2"},"networkAdapters":[{"name":"nic0","dvportName":"web"}]}})");
  // The PUT named just the port; the VLAN was filled in from the port's definition.
  EXPECT_EQ(this->vm("v2")->spec.networkAdapters.at(0).vlanID, 7);
  // Generation 2 drops the adapter, so the port can go without touching the current spec of v2.
  this->mustPut("vm", "v2", R"({"spec":{"placement":{"hostName":"h2"}}})");
  ASSERT_TRUE(this->S().DeleteDvport(Context(), port, "web").has_value());
  // Generation 1 still names "web", but no such port exists now, and the recorded binding is not
  // taken as a substitute.
  auto gone = this->rollback("vm", "v2", "1");
  EXPECT_EQ(gone.code(), 400);
  EXPECT_EQ(ErrorOf(gone.body()),
            "no distributed port named \"web\" is defined on host h2, which is where v2 runs. A "
            "port belongs to one cluster or host, so a port of that name elsewhere is a "
            "different port on a different switch");
  EXPECT_EQ(this->vm("v2")->meta.generation, 2);
  // Same name, host and switch, but another VLAN than the one recorded with generation 1.
  port.vlanId = 9;
  ASSERT_TRUE(this->S().PutDvport(Context(), port).has_value());
  rec = this->rollback("vm", "v2", "1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto v2 = this->vm("v2");
  // Checked first because at(0) below would throw on an empty list.
  ASSERT_TRUE(v2 && !v2->spec.networkAdapters.empty());
  EXPECT_EQ(v2->spec.networkAdapters.at(0).switchName, "sw");
  // 9 is the VLAN of the port as defined now. A plain copy of the recorded spec would have brought
  // back 7.
  EXPECT_EQ(v2->spec.networkAdapters.at(0).vlanID, 9);
  // The refused attempt used up no number: two PUTs and one successful rollback make 3.
  EXPECT_EQ(v2->meta.generation, 3);
}

// --- Cluster rollback ----------------------------------------------------------------

template <class Factory>
class ClusterRollback : public HistoryFixture<Factory> {};
TYPED_TEST_SUITE(ClusterRollback, testing::BothStores, testing::FactoryNames);

// Keeps the order in which the host spec lists its switches, so the expectations check that too.
std::vector<std::string> switchNames(const types::Host& h) {
  std::vector<std::string> out;
  for (const auto& s : h.spec.networking.switches) out.push_back(s.name);
  return out;
}

TYPED_TEST(ClusterRollback, WithdrawnSwitchesLeaveTheMembers) {
  this->mustPut("cluster", "c1",
                R"({"spec":{"members":["n1"],"switches":[{"name":"SET1","hostNICs":{"n1":["NIC1"]}}]}})");
  this->mustPut("cluster", "c1",
                R"({"spec":{"members":["n1"],"switches":[{"name":"SET1","hostNICs":{"n1":["NIC1"]}},)"
                R"({"name":"SET2","hostNICs":{"n1":["NIC2"]}}]}})");
  // The test never declares n1 itself; the host record comes from applying the cluster to its
  // members.
  EXPECT_THAT(switchNames(*this->host("n1")), ElementsAre("SET1", "SET2"));
  auto rec = this->rollback("cluster", "c1", "1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(FromJSON<types::Cluster>(rec.body()).meta.generation, 3);
  // SET2 has to leave the host as well as the cluster. Adding the switches of the rolled-back spec
  // alone would leave it behind on n1.
  EXPECT_THAT(switchNames(*this->host("n1")), ElementsAre("SET1"));
  EXPECT_THAT(this->rollbacks(),
              ElementsAre("c1 RollbackCluster rolled back to generation 1 (applied as generation 3)"));

  // A name differing only in letter case is withdrawn too.
  this->mustPut("cluster", "c2",
                R"({"spec":{"members":["n2"],"switches":[{"name":"set1","hostNICs":{"n2":["NIC1"]}}]}})");
  this->mustPut("cluster", "c2",
                R"({"spec":{"members":["n2"],"switches":[{"name":"SET1","hostNICs":{"n2":["NIC1"]}}]}})");
  // Generation 2 spells the switch SET1 and generation 1 spells it set1, so going back withdraws
  // the one and applies the other.
  ASSERT_EQ(this->rollback("cluster", "c2", "1").code(), 200);
  // Exactly one switch, in the recorded spelling. A comparison that ignored case would see nothing
  // to withdraw and could leave the newer name in place.
  EXPECT_THAT(switchNames(*this->host("n2")), ElementsAre("set1"));
}

TYPED_TEST(ClusterRollback, ASpecRecordedWithoutLiveMigrationGetsTheDefault) {
  // Written straight to the store, so that generation 1 is recorded without any live migration
  // setting.
  types::Cluster c;
  c.meta.name = "c1";
  c.spec.members = std::vector<std::string>{"n1"};
  ASSERT_TRUE(this->S().PutCluster(Context(), c).has_value());
  // Generation 2 turns live migration off explicitly, so the current value differs from the
  // default expected below.
  this->mustPut("cluster", "c1", R"({"spec":{"members":["n1"],"liveMigration":{"enabled":false}}})");
  ASSERT_EQ(this->rollback("cluster", "c1", "1").code(), 200);
  // The result is neither absent, as recorded, nor off, as in generation 2: a missing setting is
  // filled with the default before the write.
  auto lm = this->cluster("c1")->spec.liveMigration;
  ASSERT_TRUE(lm.has_value());
  EXPECT_TRUE(lm->enabled);
  EXPECT_EQ(lm->authenticationType, "Kerberos");
}

TYPED_TEST(ClusterRollback, AFailedMemberWriteIsLoggedAndTheRollbackStands) {
  this->mustPut("cluster", "c1", R"({"spec":{"members":["n1"]}})");
  // The added replica broker makes generation 2 differ from 1, so the rollback has a change to
  // write.
  this->mustPut("cluster", "c1", R"({"spec":{"members":["n1"],"replicaBroker":{"name":"rb1"}}})");
  // Set after both PUTs, whose own fan-out must succeed. The cluster write is a different store
  // call and still works.
  this->failing_->Fail("PutDesiredHost");
  auto rec = this->rollback("cluster", "c1", "1");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // The cluster moved on to generation 3 although its member could not be written.
  EXPECT_EQ(this->cluster("c1")->meta.generation, 3);
  // The log line is where the failure shows, with the cluster's name and the cause, since the
  // reply is a plain 200.
  EXPECT_THAT(this->log_.matching({"level=ERROR",
                                   "msg=\"rollback: fan out cluster to hosts failed\"",
                                   "cluster=c1", "err="}),
              SizeIs(1))
      << this->log_.all();
  // The audit record is written despite the failed fan-out, because the cluster itself was rolled
  // back.
  EXPECT_THAT(this->rollbacks(), SizeIs(1));
}

}  // namespace
}  // namespace wendrel::rest
