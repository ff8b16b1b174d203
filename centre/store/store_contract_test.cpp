// StoreContract: what every Store does, run once per store.
//
// Each case here is a behaviour callers may rely on whichever store the
// centre runs on. Where the stores are allowed to differ (the letter case
// of host names, the database's ordering of names that differ only in case,
// distributed ports and folders written under a case variant, the scope
// order of ports, ListVMsByHost(""), ListVMNamesByCluster(""), ListEvents and
// ListSpecHistory with a limit of zero or less, the order of alarms, raw JSON
// kept byte for byte, the ackedAt of an alarm never acknowledged, Kind) the
// cases here stay clear of it; each store's own suite pins its side down.
//
// To run the contract on another store, write a factory (see
// store_contract.h: a struct with kName and Open(clock, &skipReason)) and add
// it to Factories below. Its cases are then named
// "StoreContract/<kName>.<Case>" and selected with the regular expression
// 'StoreContract/<kName>\.'.
//
// Every store here runs on a FakeClock, so the times a store stamps are
// known exactly. The times used are whole microseconds, which every store
// keeps without rounding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/types/enums.h"
#include "api/types/scrub.h"
#include "base/context.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "centre/store/postgres/contract_factory.h"
#include "centre/store/store_contract.h"
#include "centre/store/versioning.h"
#include "testing/servers.h"

namespace wendrel::store {
namespace {

using namespace std::chrono_literals;
using contract::FakeClock;
using Labels = std::map<std::string, std::string>;

// Parses an RFC 3339 literal. A malformed literal records a non-fatal failure and yields a default
// Time, so the case runs on with a wrong instant rather than stopping here. Read the first failure
// in the output before those that follow it.
Time At(const char* rfc3339) {
  auto t = Time::Parse(rfc3339);
  if (!t) ADD_FAILURE() << t.error().message();
  return t.value_or(Time());
}

// The store clock starts well in the past, so that nothing in the contract
// depends on the system clock.
const Time kStart = At("2024-03-01T10:00:00Z");

// An instant in a form that compares instants and reads well in a failure.
std::string U(Time t) { return t.UTC().Format(); }

// Accepts exactly 32 lower-case hexadecimal digits; upper case, hyphens and an empty string fail.
// It judges the shape alone, so a case that wants a freshly drawn UID must also compare it with
// the one it supplied or saw before.
bool IsUID(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Labels or annotations as read back: a store may give an empty map or none.
Labels MapOf(const std::optional<Labels>& m) { return m.value_or(Labels{}); }

// The value of a result, or a recorded failure and the empty value.
template <class T>
T Val(Result<T> r, std::source_location loc = std::source_location::current()) {
  // The default argument loc is evaluated where Val is called, so a failure is reported at the
  // line of the case and not here. On an error the empty value comes back, which lets calls be
  // nested in loops and comparisons. For a lookup, that empty value looks the same as a missing
  // record, but the case has by then been marked as failed.
  if (!r) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << r.error().message();
    return T{};
  }
  // r was taken by value, so its content can be moved out. Lists of records reach the caller
  // without another copy.
  return std::move(*r);
}

// A result's success or error, without its value.
template <class T>
Status AsStatus(const Result<T>& r) {
  // Drops the value type, so that writes returning different records can stand side by side in one
  // table of functions returning Status, as the cases on U+0000 need.
  if (!r) return Fail(r.error());
  return Ok();
}

// The counterpart of Val for calls that return no value. The failure is non-fatal and is reported
// at the caller's line in the same way; the steps after it still run.
void Done(const Status& s, std::source_location loc = std::source_location::current()) {
  if (!s) ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << s.error().message();
}

template <class T>
T FromJSON(std::string_view text) {
  // Used in both directions: to build specs from JSON text, where a field that is absent and a
  // field that is empty can be told apart, and to read the spec text of history rows back into a
  // type whose fields can be compared.
  auto v = json::Parse<T>(text);
  if (!v) ADD_FAILURE() << "decode " << text << ": " << v.error().message();
  return v.value_or(T{});
}

types::Host MakeHost(const std::string& name, const std::string& fqdn = "n.example") {
  // Sets the name and the FQDN and leaves labels, annotations, generation and times unset. Two
  // calls with the same arguments therefore describe the same desired spec, which is how the cases
  // write an unchanged spec a second time.
  types::Host h;
  h.meta.name = name;
  h.spec.fqdn = fqdn;
  return h;
}

types::Cluster MakeCluster(const std::string& name, const std::string& ip = "10.0.0.5") {
  // A different managementIP is how the cluster cases make a spec change; a second call with the
  // same arguments gives an equal spec.
  types::Cluster c;
  c.meta.name = name;
  c.spec.managementIP = ip;
  return c;
}

types::VM MakeVM(const std::string& name, const std::string& host, const std::string& cluster = "",
                 int64_t cpus = 2) {
  // An empty host or cluster name leaves that half of the placement unset, so MakeVM("web01",
  // "h1") pins the VM to a host and MakeVM("web01", "", "c1") places it on a cluster only. A
  // different CPU count is how the cases change a spec without moving the VM.
  types::VM v;
  v.meta.name = name;
  v.spec.placement.hostName = host;
  v.spec.placement.clusterName = cluster;
  v.spec.processorCount = cpus;
  return v;
}

types::Job MakeJob(const std::string& host, const std::string& kind = "CreateVM",
                   types::JobParams params = {}) {
  // The state stays empty: EnqueueJob sets its own, while RecordJob refuses a job without one, so
  // callers of RecordJob have to fill it in first. The id and the times are left for the store as
  // well.
  types::Job j;
  j.hostName = host;
  j.kind = kind;
  j.params = std::move(params);
  j.createdBy = "alice";
  return j;
}

// A job as text with its times in UTC: a store may read times back in
// another zone, and only the instant counts.
std::string JobText(types::Job j) {
  // The job is taken by value, so bringing its times to UTC does not touch the caller's record.
  // Comparing the encoded text covers all the encoded fields at once, which a list of single
  // comparisons could fall short of when a field is added.
  j.createdAt = j.createdAt.UTC();
  j.updatedAt = j.updatedAt.UTC();
  return json::Encode(j);
}

template <class Rec>
std::vector<std::string> Names(const std::vector<Rec>& recs) {
  // Keeps the order of the records, so a comparison with a literal vector checks the order and the
  // membership in one go. It works for records whose name sits in meta; where the name is a direct
  // field the cases collect it themselves.
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.meta.name);
  return out;
}

std::vector<int64_t> Generations(const std::vector<SpecHistory>& rows) {
  // Keeps the order in which the rows came. History is listed newest first, so the numbers are
  // expected to fall, as in {2, 1}.
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.generation);
  return out;
}

template <class Factory>
class StoreContract : public ::testing::Test {
 protected:
  // Three outcomes follow from Open. With a store the case runs. Without one and without a reason
  // the factory itself is at fault and the case fails. With a reason the case is skipped, except
  // under CI, where it fails, since a skipped run there would look like a contract that holds. The
  // cases count whole lists and users, so Open has to give a store holding no records of an
  // earlier case.
  void SetUp() override {
    std::string skip;
    store_ = factory_.Open(clock_.AsFunction(), &skip);
    if (store_) return;
    if (skip.empty()) FAIL() << Factory::kName << ": the factory gave no store";
    if (::wendrel::testing::InCI()) FAIL() << Factory::kName << " cannot run under CI: " << skip;
    GTEST_SKIP() << skip;
  }

  Store& S() { return *store_; }
  Time Now() const { return clock_.Now(); }
  // Moves the store clock forward and returns its new reading, which the cases compare with the
  // stamp of the next write. Lists ordered by time need a tick between writes, or the records
  // would share one time and fall back on a tie-break.
  Time Tick(Duration d = 1s) { return clock_.Advance(d); }
  // The system clock's present, in whole microseconds.
  static Time Present() {
    // The division and multiplication cut the nanoseconds down to whole microseconds: 123456789
    // becomes 123456000. Without this, a store that keeps microseconds would read back a time
    // unequal to the clock's reading.
    const Time t = Time::Now();
    return Time::FromUnix(t.Unix(), t.Nanosecond() / 1000 * 1000);
  }

  std::vector<SpecHistory> History(const std::string& type, const std::string& name) {
    // The limit of 100 lies above the fifty rows a store keeps for an object, so the result is all
    // the history held and a shorter list is the store's own doing.
    return Val(S().ListSpecHistory(ctx_, type, name, 100));
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order of declaration: the store goes first, then the factory,
  // then this clock. A store that reads the clock or leans on its factory while closing still
  // finds both. Keep the order when adding members.
  FakeClock clock_{kStart};
  Factory factory_;  // outlives the store it opened
  std::unique_ptr<Store> store_;
};

// GoogleTest asks this type for the name of each instance and would otherwise use the position in
// the type list. The index is ignored and kName used instead, so that selecting a store by name
// keeps working when the list is reordered.
struct FactoryNames {
  template <class F>
  static std::string GetName(int) {
    return F::kName;
  }
};

using Factories = ::testing::Types<contract::MemoryFactory, contract::PostgresFactory>;
// The suite has to be registered before the first TYPED_TEST. Each case below becomes a class
// template derived from StoreContract<TypeParam>; as that base depends on a template parameter,
// members of the fixture are found only through this->, which is why the cases write it
// throughout.
TYPED_TEST_SUITE(StoreContract, Factories, FactoryNames);

// ===========================================================================
// Hosts: the desired-state merge.

TYPED_TEST(StoreContract, HostsFirstWriteDrawsUIDAndStartsAtGenerationOne) {
  Store& s = this->S();
  types::Host in = MakeHost("node1");
  in.meta.uid = "0123456789abcdef0123456789abcdef";  // a writer's UID is never kept

  const types::Host out = Val(s.PutDesiredHost(this->ctx_, in));
  EXPECT_TRUE(IsUID(out.meta.uid)) << out.meta.uid;
  // The supplied UID has a valid shape, so the shape check alone would also pass if the store had
  // kept it. This comparison is what shows that a new one was drawn.
  EXPECT_NE(out.meta.uid, in.meta.uid);
  EXPECT_EQ(out.meta.name, "node1");
  EXPECT_EQ(out.meta.generation, 1);
  // The input left both times and the generation unset. The store fills the times from its own
  // clock, which still stands at kStart, and starts counting at 1.
  EXPECT_EQ(U(out.meta.createdAt), U(kStart));
  EXPECT_EQ(U(out.meta.updatedAt), U(kStart));

  const auto got = Val(s.GetDesiredHost(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.uid, out.meta.uid);
  EXPECT_EQ(got->meta.generation, 1);
  EXPECT_EQ(json::Encode(got->spec), json::Encode(in.spec));

  // The first write leaves a history row in the same step. The context names no actor, so the
  // change is put down to "system".
  const auto rows = this->History("host", "node1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].objectType, "host");
  EXPECT_EQ(rows[0].objectName, "node1");
  EXPECT_EQ(rows[0].generation, 1);
  EXPECT_EQ(rows[0].changedBy, "system");
  EXPECT_EQ(U(rows[0].changedAt), U(kStart));
}

// The first write of a name is the one place where a caller's generation and creation time count.
// Here 7 and a time in 2019 are kept, while updatedAt still comes from the store clock. Once a
// record exists both inputs are ignored, as the cases on equal and changed specs show.
TYPED_TEST(StoreContract, HostsFirstWriteKeepsGenerationAndCreatedAt) {
  Store& s = this->S();
  // The fraction has six digits, the finest step that the stores are expected to keep, so losing
  // precision on the way in or out would show here.
  const Time created = At("2019-07-01T08:30:00.123456Z");
  types::Host in = MakeHost("node1");
  in.meta.generation = 7;
  in.meta.createdAt = created;
  in.meta.updatedAt = At("2019-07-02T08:30:00Z");  // never kept

  const types::Host out = Val(s.PutDesiredHost(this->ctx_, in));
  EXPECT_EQ(out.meta.generation, 7);
  EXPECT_EQ(U(out.meta.createdAt), U(created));
  EXPECT_EQ(U(out.meta.updatedAt), U(kStart));

  const auto got = Val(s.GetDesiredHost(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.generation, 7);
  EXPECT_EQ(U(got->meta.createdAt), U(created));
  EXPECT_EQ(U(got->meta.updatedAt), U(kStart));
  // History starts at the generation the write brought, with the single row 7. The store does not
  // fill in rows for 1 to 6.
  EXPECT_EQ(Generations(this->History("host", "node1")), (std::vector<int64_t>{7}));
}

TYPED_TEST(StoreContract, HostsEqualSpecKeepsGenerationAndTimes) {
  Store& s = this->S();
  const types::Host first = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1")));
  // Moving the clock makes a wrongly stamped write visible: an update of the time would read
  // 11:00, while the expected value stays 10:00.
  this->Tick(1h);

  types::Host again = MakeHost("node1");  // the same desired spec, other meta
  again.meta.generation = 99;
  again.meta.createdAt = At("2001-01-01T00:00:00Z");
  again.meta.updatedAt = At("2002-01-01T00:00:00Z");
  // Only the spec decides whether a write is a change. The generation 99 and the two old times
  // travel along in meta and have no effect: the stored generation, times and UID come back, and
  // no second history row appears.
  const types::Host out = Val(s.PutDesiredHost(this->ctx_, again));
  EXPECT_EQ(out.meta.uid, first.meta.uid);
  EXPECT_EQ(out.meta.generation, 1);
  EXPECT_EQ(U(out.meta.createdAt), U(kStart));
  EXPECT_EQ(U(out.meta.updatedAt), U(kStart));

  const auto got = Val(s.GetDesiredHost(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.generation, 1);
  EXPECT_EQ(U(got->meta.updatedAt), U(kStart));
  EXPECT_EQ(this->History("host", "node1").size(), 1u);
}

TYPED_TEST(StoreContract, HostsChangedSpecRaisesGenerationUnderActor) {
  Store& s = this->S();
  const types::Host first = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1", "a.example")));
  // The second write is stamped 10:01:30, so it can be told from the first in the record and in
  // the history.
  const Time later = this->Tick(90s);

  types::Host changed = MakeHost("node1", "b.example");
  changed.meta.generation = 42;  // ignored once a record exists
  changed.meta.createdAt = At("2001-01-01T00:00:00Z");
  // WithActor gives a new context and leaves ctx_ as it is. The name applies to this write alone,
  // which is why the older history row still says "system".
  const types::Host out = Val(s.PutDesiredHost(WithActor(this->ctx_, "alice"), changed));
  EXPECT_EQ(out.meta.uid, first.meta.uid);
  // The new number is the stored one plus one, so 1 becomes 2; the 42 in the input plays no part.
  EXPECT_EQ(out.meta.generation, 2);
  EXPECT_EQ(U(out.meta.createdAt), U(kStart));
  EXPECT_EQ(U(out.meta.updatedAt), U(later));
  EXPECT_EQ(out.spec.fqdn, "b.example");

  // Rows come newest first, and each holds the spec as it was written at its generation. The older
  // row must still read a.example after the change, so a row may not merely point at the current
  // spec.
  const auto rows = this->History("host", "node1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].generation, 2);
  EXPECT_EQ(rows[0].changedBy, "alice");
  EXPECT_EQ(U(rows[0].changedAt), U(later));
  EXPECT_EQ(FromJSON<types::HostSpec>(rows[0].spec.text).fqdn, "b.example");
  EXPECT_EQ(rows[1].generation, 1);
  EXPECT_EQ(rows[1].changedBy, "system");
  EXPECT_EQ(FromJSON<types::HostSpec>(rows[1].spec.text).fqdn, "a.example");
}

// An actor that is present but empty counts as no actor. Without this rule a caller that passes on
// an unset user name would leave history rows that name nobody.
TYPED_TEST(StoreContract, HostsEmptyActorIsRecordedAsSystem) {
  Store& s = this->S();
  Val(s.PutDesiredHost(WithActor(this->ctx_, ""), MakeHost("node1")));
  const auto rows = this->History("host", "node1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].changedBy, "system");
}

// Labels and annotations are optional maps with three meanings on a write: no map keeps what is
// stored, an empty map clears it, and a map with entries replaces it whole. The third case has
// {"role": "edge"} following {"site": "s1"}, and the result holds role alone, not both.
TYPED_TEST(StoreContract, HostsLabelsAbsentKeepAndEmptyClear) {
  struct Case {
    const char* what;
    std::optional<Labels> labels;
    std::optional<Labels> annotations;
    Labels wantLabels;
    Labels wantAnnotations;
  };
  const Labels stored = {{"site", "s1"}};
  const Labels notes = {{"notes", "rack 4"}};
  const Case cases[] = {
      {"absent keeps", std::nullopt, std::nullopt, stored, notes},
      {"empty clears", Labels{}, Labels{}, {}, {}},
      {"present replaces", Labels{{"role", "edge"}}, Labels{{"notes", "moved"}},
       {{"role", "edge"}}, {{"notes", "moved"}}},
  };
  Store& s = this->S();
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a name of its own, so the record written first is new each time and the
    // expected generation stays 1 for all three.
    const std::string name = "node" + std::to_string(i++);
    types::Host first = MakeHost(name);
    first.meta.labels = stored;
    first.meta.annotations = notes;
    Val(s.PutDesiredHost(this->ctx_, first));
    this->Tick();

    types::Host second = MakeHost(name);  // same desired spec: only labels may change
    second.meta.labels = c.labels;
    second.meta.annotations = c.annotations;
    const types::Host out = Val(s.PutDesiredHost(this->ctx_, second));
    // MapOf levels out a difference the stores are allowed: after a clear, one may read back an
    // empty map and another none at all.
    EXPECT_EQ(MapOf(out.meta.labels), c.wantLabels);
    EXPECT_EQ(MapOf(out.meta.annotations), c.wantAnnotations);
    EXPECT_EQ(out.meta.generation, 1);

    const auto got = Val(s.GetDesiredHost(this->ctx_, name));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(MapOf(got->meta.labels), c.wantLabels);
    EXPECT_EQ(MapOf(got->meta.annotations), c.wantAnnotations);
    // A labels-only write is no spec change: no generation, no history row.
    EXPECT_EQ(got->meta.generation, 1);
    EXPECT_EQ(this->History("host", name).size(), 1u);
  }
}

// A host's status reaches the store through PutStatus only. What a desired write carries in status
// is dropped from the returned record and from the stored one, and the host still counts as never
// having reported.
TYPED_TEST(StoreContract, HostsDesiredWriteEmptiesStatus) {
  Store& s = this->S();
  types::Host in = MakeHost("node1");
  in.status.phase = "Ready";
  in.status.observedGeneration = 3;
  in.status.agentVersion = "1.2.3";
  // The encoding of a default status serves as the yardstick. A field added to HostStatus is then
  // covered without a change to this case.
  const std::string empty = json::Encode(types::HostStatus{});

  const types::Host out = Val(s.PutDesiredHost(this->ctx_, in));
  EXPECT_EQ(json::Encode(out.status), empty);
  const auto got = Val(s.GetDesiredHost(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(got->status), empty);
  // A status carried by a desired write is not a report.
  EXPECT_FALSE(Val(s.GetStatus(this->ctx_, "node1")).has_value());
  const auto view = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->hasStatus);
}

// Two specs are the same when their canonical encodings are: what the JSON
// form cannot tell apart is equal, and null is not [].
TYPED_TEST(StoreContract, HostsSpecEqualityFollowsCanonicalEncoding) {
  // One pair of writes to the same host: stored goes first, next follows, and changes says whether
  // the second one counts as a different spec.
  struct Case {
    const char* stored;
    const char* next;
    bool changes;
  };
  // The rows mark where absent and empty part ways. Key order does not matter, and an empty
  // dnsServers list or eligibleDiskSelector counts as absent. An empty teamMembers or portals
  // list, or rdma set to false, is a value of its own, so adding it is a change; for teamMembers
  // the table shows that taking it away is one too.
  const Case cases[] = {
      {R"({"fqdn":"a"})", R"({"fqdn":"a"})", false},
      {R"({"fqdn":"a","rebootPolicy":"Never"})", R"({"rebootPolicy":"Never","fqdn":"a"})", false},
      {R"({"fqdn":"a"})", R"({"fqdn":"b"})", true},
      {R"({"fqdn":"a","networking":{}})", R"({"fqdn":"a","networking":{"dnsServers":[]}})", false},
      {R"({"fqdn":"a","storage":{}})", R"({"fqdn":"a","storage":{"eligibleDiskSelector":{}}})",
       false},
      {R"({"fqdn":"a","networking":{"switches":[{"name":"SET"}]}})",
       R"({"fqdn":"a","networking":{"switches":[{"name":"SET","teamMembers":[]}]}})", true},
      {R"({"fqdn":"a","networking":{"switches":[{"name":"SET","teamMembers":[]}]}})",
       R"({"fqdn":"a","networking":{"switches":[{"name":"SET"}]}})", true},
      {R"({"fqdn":"a","storage":{"iscsi":{"targets":["t"]}}})",
       R"({"fqdn":"a","storage":{"iscsi":{"portals":[],"targets":["t"]}}})", true},
      {R"({"fqdn":"a","networking":{"managementVNICs":[{"name":"m","switchName":"SET"}]}})",
       R"({"fqdn":"a","networking":{"managementVNICs":[{"name":"m","switchName":"SET","rdma":false}]}})",
       true},
  };
  Store& s = this->S();
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " then " + c.next);
    const std::string name = "node" + std::to_string(i++);
    types::Host first;
    first.meta.name = name;
    // The specs are read from text because the table turns on which keys are present, and that is
    // plainest in JSON.
    first.spec = FromJSON<types::HostSpec>(c.stored);
    Val(s.PutDesiredHost(this->ctx_, first));
    types::Host second;
    second.meta.name = name;
    second.spec = FromJSON<types::HostSpec>(c.next);
    const types::Host out = Val(s.PutDesiredHost(this->ctx_, second));
    // Generation and history have to agree: a change gives generation 2 and two rows, an equal
    // spec leaves 1 and one row.
    EXPECT_EQ(out.meta.generation, c.changes ? 2 : 1);
    EXPECT_EQ(this->History("host", name).size(), c.changes ? 2u : 1u);
  }
}

// A status report may arrive before anyone has written a desired spec, and it already draws the
// UID. The desired write that follows keeps that UID but counts as a first write, so its
// generation is 1 and its history starts there.
TYPED_TEST(StoreContract, HostsStatusThenDesiredKeepsUIDWithGenerationOne) {
  Store& s = this->S();
  types::HostStatus st;
  st.phase = "Ready";
  Done(s.PutStatus(this->ctx_, "node1", st));
  const auto before = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(IsUID(before->uid)) << before->uid;

  const types::Host out = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1")));
  EXPECT_EQ(out.meta.uid, before->uid);
  EXPECT_EQ(out.meta.generation, 1);
  EXPECT_EQ(Generations(this->History("host", "node1")), (std::vector<int64_t>{1}));
  const auto after = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->uid, before->uid);
  EXPECT_TRUE(after->hasDesired);
  EXPECT_TRUE(after->hasStatus);  // a desired write leaves the status alone
  EXPECT_EQ(after->status.phase, "Ready");
}

TYPED_TEST(StoreContract, HostsRegisterCreatesRecordThatIsNotOnline) {
  Store& s = this->S();
  // The clock is set to the system's present, so the contact recorded below is recent on either
  // clock. That online is false then has one cause left: no status was ever reported.
  this->clock_.Set(this->Present());
  const Registration reg =
      Val(s.RegisterHost(this->ctx_, "node1", "node1.corp.example", types::HostInventory{}));
  EXPECT_TRUE(IsUID(reg.uid)) << reg.uid;
  EXPECT_FALSE(reg.known);

  const auto hosts = Val(s.ListHosts(this->ctx_));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "node1");
  EXPECT_EQ(hosts[0].uid, reg.uid);
  EXPECT_EQ(hosts[0].fqdn, "node1.corp.example");
  EXPECT_FALSE(hosts[0].hasDesired);
  EXPECT_FALSE(hosts[0].hasStatus);
  // Registration sets lastContact but is no report. A host needs a status before it can count as
  // online, however recent the contact.
  EXPECT_FALSE(hosts[0].online);  // registered, never reported
  EXPECT_EQ(U(hosts[0].lastContact), U(this->Now()));
  EXPECT_FALSE(Val(s.GetDesiredHost(this->ctx_, "node1")).has_value());
  EXPECT_FALSE(Val(s.GetStatus(this->ctx_, "node1")).has_value());
}

// Registration meets a record that a desired write created. known is true because the name was
// there already, though the host itself had never registered, and the UID is the one drawn
// earlier. Only the contact time and the registered details move.
TYPED_TEST(StoreContract, HostsRegisterReportsKnownAndKeepsUID) {
  Store& s = this->S();
  const types::Host desired = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1")));
  const Time t = this->Tick(5min);
  const Registration reg =
      Val(s.RegisterHost(this->ctx_, "node1", "node1.corp.example", types::HostInventory{}));
  EXPECT_TRUE(reg.known);
  EXPECT_EQ(reg.uid, desired.meta.uid);

  const auto view = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(U(view->lastContact), U(t));
  // Registration touches neither the desired spec nor its history.
  EXPECT_EQ(view->desired.meta.generation, 1);
  EXPECT_EQ(this->History("host", "node1").size(), 1u);
}

TYPED_TEST(StoreContract, HostsOnlineAfterStatusNotAfterRegisterOnly) {
  Store& s = this->S();
  // A report on the store clock far in the past: reported, but not online.
  Done(s.PutStatus(this->ctx_, "stale", types::HostStatus{}));
  this->clock_.Set(this->Present());
  Done(s.PutStatus(this->ctx_, "fresh", types::HostStatus{}));
  Val(s.RegisterHost(this->ctx_, "registered", "r.example", types::HostInventory{}));

  struct Want {
    const char* name;
    bool hasStatus;
    bool online;
  };
  // The expectations stand in name order because ListHosts sorts by name; the loop below matches
  // them by index.
  const Want wants[] = {{"fresh", true, true}, {"registered", false, false}, {"stale", true, false}};
  const auto hosts = Val(s.ListHosts(this->ctx_));
  ASSERT_EQ(hosts.size(), 3u);
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(hosts[i].name, wants[i].name);
    EXPECT_EQ(hosts[i].hasStatus, wants[i].hasStatus);
    EXPECT_EQ(hosts[i].online, wants[i].online);
    // The single read is checked beside the list, since both have to reach the same verdict on the
    // same host.
    const auto one = Val(s.GetHost(this->ctx_, wants[i].name));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->online, wants[i].online);
  }
}

TYPED_TEST(StoreContract, HostsOnlineIsJudgedOnTheStoreClock) {
  // The store clock stands years behind the system clock: a host that has
  // just reported on it is online, and drops out of the window on it alone.
  Store& s = this->S();
  Done(s.PutStatus(this->ctx_, "node1", types::HostStatus{}));
  const Time reported = this->Now();
  // The window is half open: a host is online while less than 75 seconds have passed since its
  // last contact. At 74 seconds it still is, at exactly 75 it no longer is.
  struct Case {
    Duration after;
    bool online;
  } cases[] = {{0s, true}, {74s, true}, {75s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // The clock is set from the time of the report each time, not ticked on from the previous
    // case, so the offsets are the true ages and do not add up.
    this->clock_.Set(reported.Add(c.after));
    const auto hosts = Val(s.ListHosts(this->ctx_));
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].online, c.online);
    const auto one = Val(s.GetHost(this->ctx_, "node1"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->online, c.online);
  }
}

// Callers that compare stored times with the present need the store's own clock. Now has to give
// the reading that writes are stamped with, here 10:01:30, whatever the system clock says.
TYPED_TEST(StoreContract, NowIsTheClockAWriteIsStampedWith) {
  Store& s = this->S();
  const Time t = this->Tick(90s);
  EXPECT_EQ(U(s.Now()), U(t));
  // What a write stamps at that reading is what Now gave.
  Done(s.PutStatus(this->ctx_, "node1", types::HostStatus{}));
  EXPECT_EQ(U(Val(s.GetHost(this->ctx_, "node1"))->lastContact), U(s.Now()));
}

TYPED_TEST(StoreContract, HostsStatusReplacedWholeAndDesiredUntouched) {
  Store& s = this->S();
  const types::Host desired = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1")));
  this->Tick();
  types::HostStatus first;
  first.phase = "Ready";
  first.agentVersion = "1.0";
  first.observedGeneration = 1;
  Done(s.PutStatus(this->ctx_, "node1", first));
  const Time t2 = this->Tick();
  // The second status leaves agentVersion and observedGeneration unset. Were the store to merge
  // reports, the "1.0" of the first would survive and the encodings below would differ.
  types::HostStatus second;
  second.phase = "Degraded";
  Done(s.PutStatus(this->ctx_, "node1", second));

  const auto st = Val(s.GetStatus(this->ctx_, "node1"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(json::Encode(*st), json::Encode(second));
  const auto view = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(U(view->lastContact), U(t2));
  EXPECT_EQ(view->status.phase, "Degraded");
  // A report leaves the desired side as it was: the same UID and generation, and no history row.
  EXPECT_EQ(view->desired.meta.uid, desired.meta.uid);
  EXPECT_EQ(view->desired.meta.generation, 1);
  EXPECT_EQ(this->History("host", "node1").size(), 1u);
  // GetDesiredHost returns an empty status although one is stored. The reported status is read
  // through GetStatus or GetHost.
  const auto got = Val(s.GetDesiredHost(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(got->status), json::Encode(types::HostStatus{}));
}

// A host known only by its report is listed and has a status, yet GetDesiredHost finds nothing. In
// the view its desired part is a default value with generation 0, so hasDesired is what a caller
// has to test. The computer name it reports does not fill in the FQDN.
TYPED_TEST(StoreContract, HostsStatusOnlyRecordHasNoDesiredSpec) {
  Store& s = this->S();
  types::HostStatus st;
  st.phase = "Ready";
  st.computerName = "NODE1";
  Done(s.PutStatus(this->ctx_, "node1", st));
  EXPECT_FALSE(Val(s.GetDesiredHost(this->ctx_, "node1")).has_value());
  const auto got = Val(s.GetStatus(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->computerName, "NODE1");
  const auto hosts = Val(s.ListHosts(this->ctx_));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_FALSE(hosts[0].hasDesired);
  EXPECT_EQ(hosts[0].desired.meta.generation, 0);
  EXPECT_TRUE(hosts[0].hasStatus);
  EXPECT_EQ(hosts[0].fqdn, "");
}

// A view carries two FQDNs. The one on the view itself comes from registration and is empty until
// then; the one under desired.spec is what was asked for. Neither is copied into the other, so a
// caller can see when they disagree.
TYPED_TEST(StoreContract, HostsViewFQDNComesFromRegistration) {
  Store& s = this->S();
  Val(s.PutDesiredHost(this->ctx_, MakeHost("node1", "spec.example")));
  const auto before = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->fqdn, "");
  EXPECT_EQ(before->desired.spec.fqdn, "spec.example");
  Val(s.RegisterHost(this->ctx_, "node1", "reported.example", types::HostInventory{}));
  const auto after = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->fqdn, "reported.example");
  EXPECT_EQ(after->desired.spec.fqdn, "spec.example");
}

// The three hosts come into being in three ways, by a desired write, a report and a registration,
// and out of name order. All of them belong in one list sorted by name.
TYPED_TEST(StoreContract, HostsListedByName) {
  Store& s = this->S();
  Val(s.PutDesiredHost(this->ctx_, MakeHost("charlie")));
  Done(s.PutStatus(this->ctx_, "alpha", types::HostStatus{}));
  Val(s.RegisterHost(this->ctx_, "bravo", "b.example", types::HostInventory{}));
  std::vector<std::string> names;
  for (const HostView& h : Val(s.ListHosts(this->ctx_))) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

TYPED_TEST(StoreContract, HostsFoundByNameInAnyLetterCase) {
  Store& s = this->S();
  Done(s.PutStatus(this->ctx_, "node7", types::HostStatus{}));
  Done(s.PutStatus(this->ctx_, "NODE7", types::HostStatus{}));  // a second record
  Done(s.PutStatus(this->ctx_, "node70", types::HostStatus{}));
  Val(s.PutDesiredHost(this->ctx_, MakeHost("web1", "web1.example")));
  Done(s.PutStatus(this->ctx_, "db1", types::HostStatus{}));

  // The same answer as the whole list filtered, in its order, each host once.
  const auto all = Val(s.ListHostIdentities(this->ctx_));
  // Renders an identity as name, registered FQDN and desired FQDN with slashes between them. A
  // host with only a desired FQDN reads "web1//web1.example", and a missing part still leaves its
  // slash, so the two FQDNs cannot be mixed up.
  auto show = [](const std::vector<HostIdentity>& ids) {
    std::vector<std::string> out;
    for (const auto& i : ids) out.push_back(i.name + "/" + i.fqdn + "/" + i.desiredFQDN);
    return out;
  };
  // The questions cover another letter case, several names out of order with an unknown one among
  // them, one name asked in three spellings, a bare prefix, and an empty list. The last two find
  // nothing.
  const std::vector<std::vector<std::string>> asked = {
      {"Node7"}, {"WEB1", "node70", "nosuch"}, {"node7", "NODE7", "nOdE7"}, {"node"}, {}};
  for (const auto& names : asked) {
    SCOPED_TRACE(::testing::PrintToString(names));
    std::vector<HostIdentity> want;
    // The expected answer is filtered from the full list, not spelt out, because the stores may
    // order node7 and NODE7 differently. Walking the list also gives each host once, however many
    // of the asked names match it.
    for (const HostIdentity& id : all) {
      if (std::any_of(names.begin(), names.end(),
                      [&](const std::string& n) { return EqualFold(n, id.name); }))
        want.push_back(id);
    }
    EXPECT_EQ(show(Val(s.FindHostIdentities(this->ctx_, names))), show(want));
  }
  EXPECT_EQ(show(Val(s.FindHostIdentities(this->ctx_, {"WEB1"}))),
            std::vector<std::string>{"web1//web1.example"});

  // The delete removes the record spelt NODE7 and leaves its neighbour. Asking for NODE7
  // afterwards finds node7, because the lookup ignores letter case.
  Done(s.DeleteHost(this->ctx_, "NODE7"));
  EXPECT_EQ(show(Val(s.FindHostIdentities(this->ctx_, {"NODE7"}))),
            std::vector<std::string>{"node7//"});
}

TYPED_TEST(StoreContract, HostsDeleteTwiceAndRecreateDrawsNewUID) {
  Store& s = this->S();
  const types::Host first = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1")));
  Done(s.PutStatus(this->ctx_, "node1", types::HostStatus{}));
  Done(s.DeleteHost(this->ctx_, "node1"));
  // A second delete of the same name succeeds, so callers may repeat one without checking first.
  Done(s.DeleteHost(this->ctx_, "node1"));
  EXPECT_FALSE(Val(s.GetHost(this->ctx_, "node1")).has_value());
  EXPECT_FALSE(Val(s.GetDesiredHost(this->ctx_, "node1")).has_value());
  EXPECT_FALSE(Val(s.GetStatus(this->ctx_, "node1")).has_value());
  EXPECT_TRUE(Val(s.ListHosts(this->ctx_)).empty());

  // The name is free again, and a write to it makes a new object: another UID, generation 1, and
  // no trace of the status the old one had reported.
  const types::Host again = Val(s.PutDesiredHost(this->ctx_, MakeHost("node1")));
  EXPECT_TRUE(IsUID(again.meta.uid));
  EXPECT_NE(again.meta.uid, first.meta.uid);
  EXPECT_EQ(again.meta.generation, 1);
  const auto view = Val(s.GetHost(this->ctx_, "node1"));
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->hasStatus);
}

// Writes of one object are merged one after the other: concurrent changes
// each raise the generation once, and none is lost.
TYPED_TEST(StoreContract, HostsConcurrentChangesEachRaiseGenerationOnce) {
  Store& s = this->S();
  constexpr int kThreads = 4;
  constexpr int kWrites = 10;
  // Each thread appends to a vector of its own, and the outer vector has its full size before any
  // thread starts, so no lock is needed around the results.
  std::vector<std::vector<int64_t>> seen(kThreads);
  {
    // The jthreads join when this block ends. That has to happen before seen is read below, so the
    // braces are part of the test.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          // No two writes share an FQDN, so whichever order they land in, each one changes the
          // spec. That makes 4 × 10 = 40 changes to one host.
          const std::string fqdn = std::to_string(t) + "-" + std::to_string(i) + ".example";
          seen[t].push_back(Val(s.PutDesiredHost(this->ctx_, MakeHost("node1", fqdn))).meta.generation);
        }
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The sorted generations have to be exactly 1 to 40. Two writes that both started from
  // generation 12 would each return 13, which leaves a double here and a gap further up.
  std::vector<int64_t> want(kThreads * kWrites);
  std::iota(want.begin(), want.end(), int64_t{1});
  EXPECT_EQ(all, want);
  const auto got = Val(s.GetDesiredHost(this->ctx_, "node1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.generation, kThreads * kWrites);
  // Forty rows stay below the fifty a store keeps for an object, so trimming takes nothing away
  // and one row for each write is still there.
  EXPECT_EQ(this->History("host", "node1").size(), static_cast<size_t>(kThreads * kWrites));
}

// ===========================================================================
// Clusters.

TYPED_TEST(StoreContract, ClustersStatusOnlyRecordIsNotFound) {
  // Clusters differ from hosts here: a report alone is stored but shows up in neither GetCluster
  // nor ListClusters until somebody writes a desired spec.
  Store& s = this->S();
  types::ClusterStatus st;
  st.phase = "Ready";
  st.formedMembers = {"node1", "node2"};
  Done(s.PutClusterStatus(this->ctx_, "c1", st));
  EXPECT_FALSE(Val(s.GetCluster(this->ctx_, "c1")).has_value());
  EXPECT_TRUE(Val(s.ListClusters(this->ctx_)).empty());

  // The first desired write merges as a first write and shows the status.
  types::Cluster in = MakeCluster("c1");
  // A record made by a report does not count as a desired write, so this is still a first write
  // and its generation 3 is kept.
  in.meta.generation = 3;
  const types::Cluster out = Val(s.PutCluster(this->ctx_, in));
  EXPECT_TRUE(IsUID(out.meta.uid));
  EXPECT_EQ(out.meta.generation, 3);
  // PutCluster returns the record with an empty status, while the read that follows shows the one
  // reported earlier. Callers that need the status have to read the cluster again.
  EXPECT_EQ(json::Encode(out.status), json::Encode(types::ClusterStatus{}));
  const auto got = Val(s.GetCluster(this->ctx_, "c1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.uid, out.meta.uid);
  EXPECT_EQ(json::Encode(got->status), json::Encode(st));
  EXPECT_EQ(Generations(this->History("cluster", "c1")), (std::vector<int64_t>{3}));
}

TYPED_TEST(StoreContract, ClustersStatusReplacedWholeAndNotStamped) {
  Store& s = this->S();
  const types::Cluster first = Val(s.PutCluster(this->ctx_, MakeCluster("c1")));
  this->Tick();
  types::ClusterStatus a;
  a.phase = "Ready";
  a.formedMembers = {"node1"};
  Done(s.PutClusterStatus(this->ctx_, "c1", a));
  types::ClusterStatus b;
  // The second report leaves formedMembers unset, so node1 must be gone from the stored status:
  // reports replace one another and are not merged.
  b.phase = "Degraded";
  Done(s.PutClusterStatus(this->ctx_, "c1", b));

  const auto got = Val(s.GetCluster(this->ctx_, "c1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(got->status), json::Encode(b));  // observedAt stays zero
  EXPECT_EQ(got->meta.generation, 1);
  // The clock moved on before the reports, so a report that touched updatedAt would show here.
  // Only desired writes stamp it.
  EXPECT_EQ(U(got->meta.updatedAt), U(first.meta.updatedAt));
  EXPECT_EQ(this->History("cluster", "c1").size(), 1u);

  // A desired write leaves the reported status where it is.
  const types::Cluster changed = Val(s.PutCluster(this->ctx_, MakeCluster("c1", "10.0.0.6")));
  EXPECT_EQ(changed.meta.generation, 2);
  EXPECT_EQ(json::Encode(changed.status), json::Encode(types::ClusterStatus{}));
  const auto after = Val(s.GetCluster(this->ctx_, "c1"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status.phase, "Degraded");
}

// Runs the host rules over clusters in one go: the supplied UID is dropped, generation 7 and the
// creation time are kept on the first write, and an equal spec changes nothing.
TYPED_TEST(StoreContract, ClustersMergeLikeHosts) {
  Store& s = this->S();
  const Time created = At("2020-02-02T02:02:02.5Z");
  types::Cluster in = MakeCluster("c1");
  in.meta.generation = 7;
  in.meta.createdAt = created;
  in.meta.uid = "ffffffffffffffffffffffffffffffff";
  const types::Cluster first = Val(s.PutCluster(this->ctx_, in));
  EXPECT_NE(first.meta.uid, in.meta.uid);
  EXPECT_EQ(first.meta.generation, 7);
  EXPECT_EQ(U(first.meta.createdAt), U(created));
  EXPECT_EQ(U(first.meta.updatedAt), U(kStart));

  const Time t = this->Tick();
  // This write brings no generation and an equal spec. The stored 7 has to stay and may not fall
  // back to the 1 of a fresh record.
  EXPECT_EQ(Val(s.PutCluster(this->ctx_, MakeCluster("c1"))).meta.generation, 7);
  const types::Cluster changed =
      Val(s.PutCluster(WithActor(this->ctx_, "bob"), MakeCluster("c1", "10.9.9.9")));
  EXPECT_EQ(changed.meta.uid, first.meta.uid);
  // Counting goes on from the stored number, 7 + 1 = 8, and createdAt stays at the time the first
  // write brought.
  EXPECT_EQ(changed.meta.generation, 8);
  EXPECT_EQ(U(changed.meta.createdAt), U(created));
  EXPECT_EQ(U(changed.meta.updatedAt), U(t));

  const auto rows = this->History("cluster", "c1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].objectType, "cluster");
  EXPECT_EQ(rows[0].generation, 8);
  EXPECT_EQ(rows[0].changedBy, "bob");
  EXPECT_EQ(FromJSON<types::ClusterSpec>(rows[0].spec.text).managementIP, "10.9.9.9");
  EXPECT_EQ(rows[1].generation, 7);
}

// No member list and an empty member list are two different specs. Going from unset to empty
// raises the generation to 2, writing the empty list again leaves it there, and the read gives
// back a list that is set and has no entries.
TYPED_TEST(StoreContract, ClustersMembersUnsetAndEmptyDiffer) {
  Store& s = this->S();
  types::Cluster c = MakeCluster("c1");
  Val(s.PutCluster(this->ctx_, c));
  c.spec.members = std::vector<std::string>{};
  EXPECT_EQ(Val(s.PutCluster(this->ctx_, c)).meta.generation, 2);
  EXPECT_EQ(Val(s.PutCluster(this->ctx_, c)).meta.generation, 2);
  const auto got = Val(s.GetCluster(this->ctx_, "c1"));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->spec.members.has_value());
  EXPECT_TRUE(got->spec.members->empty());
}

TYPED_TEST(StoreContract, ClustersListedByNameWithStatus) {
  Store& s = this->S();
  Val(s.PutCluster(this->ctx_, MakeCluster("bravo")));
  Val(s.PutCluster(this->ctx_, MakeCluster("alpha")));
  types::ClusterStatus st;
  st.phase = "Ready";
  Done(s.PutClusterStatus(this->ctx_, "bravo", st));
  Done(s.PutClusterStatus(this->ctx_, "ghost", st));  // status only: not listed
  const auto list = Val(s.ListClusters(this->ctx_));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"alpha", "bravo"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status.phase, "");
  EXPECT_EQ(list[1].status.phase, "Ready");

  // The light listing has the same clusters in the same order, with equal specs and generations,
  // but each status empty. bravo is the telling one, since it has a status stored.
  const auto specs = Val(s.ListClustersWithoutStatus(this->ctx_));
  EXPECT_EQ(Names(specs), (std::vector<std::string>{"alpha", "bravo"}));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(json::Encode(specs[1].status), json::Encode(types::ClusterStatus{}));
  EXPECT_EQ(json::Encode(specs[1].spec), json::Encode(list[1].spec));
  EXPECT_EQ(specs[1].meta.generation, list[1].meta.generation);
}

TYPED_TEST(StoreContract, ClusterOfMemberIsTheFirstByNameListingTheHost) {
  Store& s = this->S();
  // Writes a cluster with the given member list; std::nullopt leaves the list unset, as opposed to
  // empty.
  auto put = [&](const std::string& name, std::optional<std::vector<std::string>> members) {
    types::Cluster c = MakeCluster(name);
    c.spec.members = std::move(members);
    Val(s.PutCluster(this->ctx_, c));
  };
  // hv7 is a member of both bravo and charlie, in different letter case. The answer has to be
  // bravo, the first by name.
  put("bravo", std::vector<std::string>{"HV7", "hv8"});
  put("alpha", std::vector<std::string>{"hv1"});
  put("charlie", std::vector<std::string>{"hv7"});
  put("delta", std::nullopt);
  Done(s.PutClusterStatus(this->ctx_, "aaa", types::ClusterStatus{}));  // status only

  // The answer a walk over every cluster's spec gives.
  auto walked = [&](const std::string& host) {
    for (const types::Cluster& c : Val(s.ListClustersWithoutStatus(this->ctx_))) {
      for (const std::string& m : c.spec.members.value_or(std::vector<std::string>{}))
        if (EqualFold(m, host)) return c.meta.name;
    }
    return std::string();
  };
  // "hv" and "hv77" show that part of a name and a longer name do not match. "aaa" names a cluster
  // that has only a status, and the empty string matches no member.
  for (const std::string host : {"hv7", "HV1", "Hv8", "hv", "hv77", "aaa", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Val(s.ClusterOfMember(this->ctx_, host)), walked(host));
  }
  // A literal answer beside the computed ones, so the case does not rest on walked alone.
  EXPECT_EQ(Val(s.ClusterOfMember(this->ctx_, "hv7")), "bravo");

  // Members follow the cluster's rewrites and its deletion.
  put("bravo", std::vector<std::string>{"hv8"});
  // Once bravo gives up hv7, charlie is the next by name that lists it. With charlie deleted
  // nobody does, and the answer stays empty until delta, which had no member list, is rewritten
  // with one.
  EXPECT_EQ(Val(s.ClusterOfMember(this->ctx_, "hv7")), "charlie");
  EXPECT_EQ(Val(s.ClusterOfMember(this->ctx_, "HV8")), "bravo");
  Done(s.DeleteCluster(this->ctx_, "charlie"));
  EXPECT_EQ(Val(s.ClusterOfMember(this->ctx_, "hv7")), "");
  put("delta", std::vector<std::string>{"hv7"});
  EXPECT_EQ(Val(s.ClusterOfMember(this->ctx_, "hv7")), "delta");
}

// Deleting a cluster takes its reported status along. Otherwise the stored "Ready" would reappear
// on the cluster created later under the same name.
TYPED_TEST(StoreContract, ClustersDeleteRemovesStatus) {
  Store& s = this->S();
  const types::Cluster first = Val(s.PutCluster(this->ctx_, MakeCluster("c1")));
  types::ClusterStatus st;
  st.phase = "Ready";
  Done(s.PutClusterStatus(this->ctx_, "c1", st));
  Done(s.DeleteCluster(this->ctx_, "c1"));
  Done(s.DeleteCluster(this->ctx_, "c1"));
  EXPECT_FALSE(Val(s.GetCluster(this->ctx_, "c1")).has_value());

  const types::Cluster again = Val(s.PutCluster(this->ctx_, MakeCluster("c1")));
  EXPECT_NE(again.meta.uid, first.meta.uid);
  const auto got = Val(s.GetCluster(this->ctx_, "c1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status.phase, "");
}

// ===========================================================================
// VMs.

TYPED_TEST(StoreContract, VMsStatusOfUnknownVMStoresNothing) {
  Store& s = this->S();
  types::VMStatus st;
  st.phase = "Ready";
  st.vmId = "4f1c";
  // The report succeeds although there is no such VM. Unlike hosts and clusters, a VM gets no
  // record from a report; only PutVM creates one.
  Done(s.PutVMStatus(this->ctx_, "ghost", st));
  EXPECT_FALSE(Val(s.GetVM(this->ctx_, "ghost")).has_value());
  EXPECT_TRUE(Val(s.ListVMs(this->ctx_)).empty());

  // Nothing was kept aside for a later VM of that name either.
  Val(s.PutVM(this->ctx_, MakeVM("ghost", "h1")));
  const auto got = Val(s.GetVM(this->ctx_, "ghost"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(got->status), json::Encode(types::VMStatus{}));
}

// Follows one VM through reports and desired writes. Each side has to leave the other alone: a
// report raises no generation and adds no history row, and a desired write keeps the stored status
// even though the record it returns shows an empty one.
TYPED_TEST(StoreContract, VMsStatusPlacedAndKeptByDesiredWrites) {
  Store& s = this->S();
  const types::VM first = Val(s.PutVM(this->ctx_, MakeVM("web01", "h1")));
  EXPECT_TRUE(IsUID(first.meta.uid));
  EXPECT_EQ(first.meta.generation, 1);
  types::VMStatus st;
  st.phase = "Ready";
  st.vmId = "4f1c";
  st.observedGeneration = 1;
  Done(s.PutVMStatus(this->ctx_, "web01", st));

  auto got = Val(s.GetVM(this->ctx_, "web01"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(got->status), json::Encode(st));
  EXPECT_EQ(got->meta.generation, 1);  // a status write raises nothing
  EXPECT_EQ(this->History("vm", "web01").size(), 1u);

  const types::VM changed = Val(s.PutVM(this->ctx_, MakeVM("web01", "h1", "", 4)));
  EXPECT_EQ(changed.meta.uid, first.meta.uid);
  EXPECT_EQ(changed.meta.generation, 2);
  EXPECT_EQ(json::Encode(changed.status), json::Encode(types::VMStatus{}));
  got = Val(s.GetVM(this->ctx_, "web01"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status.vmId, "4f1c");
  EXPECT_EQ(got->spec.processorCount, 4);

  const auto list = Val(s.ListVMs(this->ctx_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status.vmId, "4f1c");

  // The screen is kept for the single read and left out of the light list.
  st.screenPng = Bytes{"\x89PNG-bytes"};
  Done(s.PutVMStatus(this->ctx_, "web01", st));
  got = Val(s.GetVM(this->ctx_, "web01"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status.screenPng, st.screenPng);
  EXPECT_EQ(Val(s.ListVMs(this->ctx_))[0].status.screenPng, st.screenPng);
  const auto light = Val(s.ListVMsWithoutScreens(this->ctx_));
  ASSERT_EQ(light.size(), 1u);
  EXPECT_TRUE(light[0].status.screenPng.empty());
  EXPECT_EQ(light[0].status.vmId, "4f1c");
  EXPECT_EQ(light[0].spec.processorCount, 4);
  // The visit sees what the light list holds, in the same order.
  (void)Val(s.PutVM(this->ctx_, MakeVM("app02", "h2")));
  std::vector<std::string> visited;
  // The visitor gets the VM and its status as two arguments. This one takes the vmId and the
  // screen size from the second.
  Done(s.VisitVMsWithoutScreens(this->ctx_,
                                [&](const types::VM& vm, const types::VMStatus& status) {
                                  visited.push_back(vm.meta.name + " " + status.vmId + " " +
                                                    std::to_string(vm.spec.processorCount) + " " +
                                                    std::to_string(status.screenPng.size()));
                                }));
  // app02 was written last but comes first by name. It has no status, so its vmId is empty and two
  // spaces meet in "app02  2 0". web01 shows 4 CPUs and a screen size of 0 although a picture is
  // stored.
  EXPECT_THAT(visited, ::testing::ElementsAre("app02  2 0", "web01 4f1c 4 0"));
  EXPECT_EQ(Val(s.GetVM(this->ctx_, "web01"))->status.screenPng, st.screenPng)
      << "the visit leaves the stored screen as it was";
  const auto rows = this->History("vm", "web01");
  // Two desired writes of web01 with different CPU counts give two rows. The three reports and the
  // creation of app02 add none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].objectType, "vm");
  EXPECT_EQ(FromJSON<types::VMSpec>(rows[0].spec.text).processorCount, 4);
}

TYPED_TEST(StoreContract, VMsFirstWriteKeepsGenerationAndCreatedAt) {
  Store& s = this->S();
  const Time created = At("2022-12-31T23:59:59Z");
  types::VM in = MakeVM("web01", "h1");
  in.meta.generation = 7;
  in.meta.createdAt = created;
  const types::VM out = Val(s.PutVM(this->ctx_, in));
  EXPECT_EQ(out.meta.generation, 7);
  EXPECT_EQ(U(out.meta.createdAt), U(created));
  EXPECT_EQ(U(out.meta.updatedAt), U(kStart));
  // The same record written again, generation 7 included, is an equal spec. The number stays 7 and
  // does not become 8.
  EXPECT_EQ(Val(s.PutVM(this->ctx_, in)).meta.generation, 7);
}

TYPED_TEST(StoreContract, VMsListedByNameAndByExactHost) {
  Store& s = this->S();
  Val(s.PutVM(this->ctx_, MakeVM("echo", "h1")));
  Val(s.PutVM(this->ctx_, MakeVM("alpha", "h1")));
  Val(s.PutVM(this->ctx_, MakeVM("bravo", "h2")));
  // H1 and h1 count as two hosts in this listing, while looking up hosts by name ignores letter
  // case. h10 below shows that a shared prefix is no match either.
  Val(s.PutVM(this->ctx_, MakeVM("charlie", "H1")));
  Val(s.PutVM(this->ctx_, MakeVM("delta", "", "c1")));  // placed on a cluster only
  Val(s.PutVM(this->ctx_, MakeVM("foxtrot", "h10")));

  EXPECT_EQ(Names(Val(s.ListVMs(this->ctx_))),
            (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"}));
  // The VMs of the host come in name order, not in the order they were written, and as whole
  // records with UID and placement.
  const auto onH1 = Val(s.ListVMsByHost(this->ctx_, "h1"));
  EXPECT_EQ(Names(onH1), (std::vector<std::string>{"alpha", "echo"}));
  for (const types::VM& v : onH1) {
    EXPECT_TRUE(IsUID(v.meta.uid));
    EXPECT_EQ(v.spec.placement.hostName, "h1");
  }
  EXPECT_TRUE(Val(s.ListVMsByHost(this->ctx_, "h3")).empty());
}

TYPED_TEST(StoreContract, VMsNamedByExactClusterAndReadTogether) {
  Store& s = this->S();
  Val(s.PutVM(this->ctx_, MakeVM("echo", "", "c1")));
  Val(s.PutVM(this->ctx_, MakeVM("alpha", "", "c1")));
  Val(s.PutVM(this->ctx_, MakeVM("bravo", "", "C1")));     // another cluster by letter case
  Val(s.PutVM(this->ctx_, MakeVM("charlie", "", "c10")));  // a longer name, same prefix
  Val(s.PutVM(this->ctx_, MakeVM("delta", "c1")));         // pinned to a host named c1
  // The trailing space makes this another cluster name: placement names are compared as they
  // stand, without trimming.
  Val(s.PutVM(this->ctx_, MakeVM("foxtrot", "", "c1 ")));
  types::VMStatus st;
  st.phase = "Ready";
  st.vmId = "9a0e";
  st.screenPng = Bytes("\x89PNG-screen");
  Done(s.PutVMStatus(this->ctx_, "echo", st));

  EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, "c1")),
            (std::vector<std::string>{"alpha", "echo"}));

  // The same answer as the whole list filtered, for every cluster named.
  const auto all = Val(s.ListVMs(this->ctx_));
  // For each of these names the expected VMs are picked from the full list by plain string
  // equality. c2 has none and has to give an empty list, not an error.
  for (const std::string cluster : {"c1", "C1", "c10", "c1 ", "c2"}) {
    SCOPED_TRACE(cluster);
    std::vector<std::string> want;
    for (const types::VM& v : all)
      if (v.spec.placement.clusterName == cluster) want.push_back(v.meta.name);
    EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, cluster)), want);
  }

  // Read together, the named VMs come whole (status and picture), in list
  // order, each once; names without a VM are passed over.
  const auto got = Val(s.GetVMs(this->ctx_, {"echo", "nosuch", "alpha", "echo", "ECHO"}));
  ASSERT_EQ(Names(got), (std::vector<std::string>{"alpha", "echo"}));
  for (const types::VM& v : got) {
    auto one = std::find_if(all.begin(), all.end(),
                            [&](const types::VM& a) { return a.meta.name == v.meta.name; });
    ASSERT_NE(one, all.end());
    // Comparing the encodings covers spec, meta, status and picture, so reading by name may not
    // return less than the full listing does.
    EXPECT_EQ(json::Encode(v), json::Encode(*one));
  }
  EXPECT_EQ(got[1].status.vmId, "9a0e");
  EXPECT_EQ(got[1].status.screenPng, st.screenPng);
  // Asking for no names gives no VMs. An empty list must not be taken as no filter, which would
  // return them all.
  EXPECT_TRUE(Val(s.GetVMs(this->ctx_, {})).empty());

  // Without screens: the same VMs and the same records, pictures left out.
  const auto light =
      Val(s.GetVMsWithoutScreens(this->ctx_, {"echo", "nosuch", "alpha", "echo", "ECHO"}));
  ASSERT_EQ(Names(light), (std::vector<std::string>{"alpha", "echo"}));
  for (size_t i = 0; i < light.size(); ++i) {
    // Takes the full record and blanks only the picture. The light read has to match the rest
    // exactly, so it may drop nothing besides the screen.
    types::VM want = got[i];
    want.status.screenPng = Bytes();
    EXPECT_EQ(json::Encode(light[i]), json::Encode(want));
  }
  EXPECT_EQ(light[1].status.vmId, "9a0e");
  EXPECT_TRUE(Val(s.GetVMsWithoutScreens(this->ctx_, {})).empty());
  EXPECT_EQ(Val(s.GetVMs(this->ctx_, {"echo"}))[0].status.screenPng, st.screenPng)
      << "reading without the picture leaves it stored";
}

// The listing by cluster has to follow each write of the placement. A VM that moves leaves the old
// cluster's list and joins the new one, and one pinned to a host is on no cluster's list, because
// MakeVM then leaves the cluster name empty.
TYPED_TEST(StoreContract, VMsClusterListingFollowsPlacementAndDeletes) {
  Store& s = this->S();
  Val(s.PutVM(this->ctx_, MakeVM("web01", "", "c1")));
  Val(s.PutVM(this->ctx_, MakeVM("web02", "", "c1")));
  EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, "c1")),
            (std::vector<std::string>{"web01", "web02"}));

  // Moved to another cluster, then pinned to a host, then back.
  Val(s.PutVM(this->ctx_, MakeVM("web01", "", "c2")));
  EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, "c1")), (std::vector<std::string>{"web02"}));
  EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, "c2")), (std::vector<std::string>{"web01"}));
  Val(s.PutVM(this->ctx_, MakeVM("web01", "h1")));
  EXPECT_TRUE(Val(s.ListVMNamesByCluster(this->ctx_, "c2")).empty());
  Val(s.PutVM(this->ctx_, MakeVM("web01", "", "c1")));
  EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, "c1")),
            (std::vector<std::string>{"web01", "web02"}));

  Done(s.DeleteVM(this->ctx_, "web02"));
  EXPECT_EQ(Val(s.ListVMNamesByCluster(this->ctx_, "c1")), (std::vector<std::string>{"web01"}));
  Done(s.DeleteVM(this->ctx_, "web01"));
  EXPECT_TRUE(Val(s.ListVMNamesByCluster(this->ctx_, "c1")).empty());
}

// The delete removes the VM together with its status. A late report for the deleted name must not
// bring it back, and a VM created later under that name has a new UID and an empty status.
TYPED_TEST(StoreContract, VMsDeleteTwiceAndRecreateDrawsNewUID) {
  Store& s = this->S();
  const types::VM first = Val(s.PutVM(this->ctx_, MakeVM("web01", "h1")));
  types::VMStatus st;
  st.phase = "Ready";
  Done(s.PutVMStatus(this->ctx_, "web01", st));
  Done(s.DeleteVM(this->ctx_, "web01"));
  Done(s.DeleteVM(this->ctx_, "web01"));
  EXPECT_FALSE(Val(s.GetVM(this->ctx_, "web01")).has_value());
  // The status went with the record: a report now stores nothing.
  Done(s.PutVMStatus(this->ctx_, "web01", st));
  EXPECT_FALSE(Val(s.GetVM(this->ctx_, "web01")).has_value());

  const types::VM again = Val(s.PutVM(this->ctx_, MakeVM("web01", "h1")));
  EXPECT_NE(again.meta.uid, first.meta.uid);
  const auto got = Val(s.GetVM(this->ctx_, "web01"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status.phase, "");
}

// ===========================================================================
// Spec history.

TYPED_TEST(StoreContract, HistoryOfRecreatedObjectShowsOnlyNewIncarnation) {
  Store& s = this->S();
  Val(s.PutDesiredHost(this->ctx_, MakeHost("node1", "old.example")));
  Val(s.PutDesiredHost(this->ctx_, MakeHost("node1", "older.example")));
  Done(s.DeleteHost(this->ctx_, "node1"));
  this->Tick();
  Val(s.PutDesiredHost(WithActor(this->ctx_, "carol"), MakeHost("node1", "new.example")));

  const auto rows = this->History("host", "node1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].generation, 1);
  EXPECT_EQ(rows[0].changedBy, "carol");
  EXPECT_EQ(FromJSON<types::HostSpec>(rows[0].spec.text).fqdn, "new.example");
}

// Deleting an object does not take its history along: both rows stay readable, newest first. They
// drop out of sight once an object of that name is created again, as the case on recreated objects
// shows.
TYPED_TEST(StoreContract, HistoryOfDeletedObjectIsKept) {
  Store& s = this->S();
  Val(s.PutVM(this->ctx_, MakeVM("web01", "h1", "", 1)));
  Val(s.PutVM(this->ctx_, MakeVM("web01", "h1", "", 2)));
  Done(s.DeleteVM(this->ctx_, "web01"));

  const auto rows = this->History("vm", "web01");
  EXPECT_EQ(Generations(rows), (std::vector<int64_t>{2, 1}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(FromJSON<types::VMSpec>(rows[0].spec.text).processorCount, 2);
  EXPECT_EQ(FromJSON<types::VMSpec>(rows[1].spec.text).processorCount, 1);
}

// One name is used for a host, a cluster and a VM. The rows of each have to stay apart, and a type
// or name without any rows gives an empty list.
TYPED_TEST(StoreContract, HistoryRowsAreKeyedByObjectTypeAndName) {
  Store& s = this->S();
  Val(s.PutDesiredHost(this->ctx_, MakeHost("x")));
  Val(s.PutCluster(this->ctx_, MakeCluster("x")));
  Val(s.PutVM(this->ctx_, MakeVM("x", "h1")));
  for (const char* type : {"host", "cluster", "vm"}) {
    SCOPED_TRACE(type);
    const auto rows = this->History(type, "x");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].objectType, type);
    EXPECT_EQ(rows[0].objectName, "x");
  }
  EXPECT_TRUE(this->History("host", "y").empty());
  EXPECT_TRUE(this->History("site", "x").empty());
}

TYPED_TEST(StoreContract, HistoryKeepsFiftyRowsNewestFirst) {
  Store& s = this->S();
  // One write more than a store keeps. Each FQDN is new, so write i has to yield generation i; the
  // check stops the case at the first one that does not.
  for (int i = 1; i <= 51; ++i) {
    const types::Host out =
        Val(s.PutDesiredHost(this->ctx_, MakeHost("node1", "h" + std::to_string(i))));
    ASSERT_EQ(out.meta.generation, i);
  }
  std::vector<int64_t> want;
  // With 51 writes and room for 50, generation 1 has gone and 51 down to 2 remain.
  for (int64_t g = 51; g >= 2; --g) want.push_back(g);
  EXPECT_EQ(Generations(this->History("host", "node1")), want);
  // A limit cuts from the old end: five rows give 51 down to 47, and a limit of 1 gives the latest
  // spec.
  EXPECT_EQ(Generations(Val(s.ListSpecHistory(this->ctx_, "host", "node1", 5))),
            (std::vector<int64_t>{51, 50, 49, 48, 47}));
  const auto top = Val(s.ListSpecHistory(this->ctx_, "host", "node1", 1));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(FromJSON<types::HostSpec>(top[0].spec.text).fqdn, "h51");
}

// ===========================================================================
// Library records: sites, distributed ports, folders, templates, blueprints,
// cluster update runs.

TYPED_TEST(StoreContract, SitesStoredByName) {
  Store& s = this->S();
  Done(s.PutSite(this->ctx_, types::Site{"dc2", "Leeds", ""}));
  Done(s.PutSite(this->ctx_, types::Site{"dc1", "York", "main"}));
  Done(s.PutSite(this->ctx_, types::Site{"dc1", "Hull", ""}));  // replaced whole
  const auto got = Val(s.GetSite(this->ctx_, "dc1"));
  ASSERT_TRUE(got.has_value());
  // The second write of dc1 leaves its last field empty, so the "main" of the first must be gone.
  // A site is replaced whole, not field by field.
  EXPECT_EQ(json::Encode(*got), json::Encode(types::Site{"dc1", "Hull", ""}));
  std::vector<std::string> names;
  for (const auto& site : Val(s.ListSites(this->ctx_))) names.push_back(site.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dc1", "dc2"}));
  Done(s.DeleteSite(this->ctx_, "dc1"));
  EXPECT_FALSE(Val(s.GetSite(this->ctx_, "dc1")).has_value());
  EXPECT_EQ(Val(s.ListSites(this->ctx_)).size(), 1u);
}

// A port is found by two rules at once: the scope's cluster and host names have to match exactly,
// and the port's own name in any letter case.
TYPED_TEST(StoreContract, DvportsMatchScopeExactlyAndNameIgnoringCase) {
  Store& s = this->S();
  types::Dvport port{"trunk", "c1", "", "SET", 10, "uplink"};
  Done(s.PutDvport(this->ctx_, port));

  // Only the scope's cluster and host names are read.
  types::Dvport scope;
  scope.clusterName = "c1";
  scope.name = "unrelated";
  scope.switchName = "other";
  scope.vlanId = 99;
  const auto got = Val(s.GetDvport(this->ctx_, scope, "TRUNK"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->switchName, "SET");
  EXPECT_EQ(got->vlanId, 10);
  EXPECT_EQ(got->clusterName, "c1");
  EXPECT_EQ(got->description, "uplink");

  // The letter case of a scope counts, so a port of c1 is not found under C1.
  types::Dvport otherCase;
  otherCase.clusterName = "C1";
  EXPECT_FALSE(Val(s.GetDvport(this->ctx_, otherCase, "trunk")).has_value());
  // A scope with both cluster and host is not the cluster's scope. The host name may not be
  // ignored just because the cluster matches.
  types::Dvport wider;
  wider.clusterName = "c1";
  wider.hostName = "h1";
  EXPECT_FALSE(Val(s.GetDvport(this->ctx_, wider, "trunk")).has_value());

  Done(s.DeleteDvport(this->ctx_, otherCase, "trunk"));  // no such scope: nothing goes
  EXPECT_EQ(Val(s.ListDvports(this->ctx_)).size(), 1u);
  // The delete follows the same matching as the read: "Trunk" removes the port stored as "trunk",
  // and doing so again is no error.
  Done(s.DeleteDvport(this->ctx_, scope, "Trunk"));
  EXPECT_FALSE(Val(s.GetDvport(this->ctx_, scope, "trunk")).has_value());
  EXPECT_TRUE(Val(s.ListDvports(this->ctx_)).empty());
  Done(s.DeleteDvport(this->ctx_, scope, "trunk"));
}

// The scope is part of a port's identity. The second write has the same port name but another
// scope, so it adds a port and leaves the first with its VLAN 10.
TYPED_TEST(StoreContract, DvportsSameNameInTwoScopesAreTwoPorts) {
  Store& s = this->S();
  Done(s.PutDvport(this->ctx_, types::Dvport{"trunk", "c1", "", "SET", 10, ""}));
  Done(s.PutDvport(this->ctx_, types::Dvport{"trunk", "", "h1", "SET", 20, ""}));
  EXPECT_EQ(Val(s.ListDvports(this->ctx_)).size(), 2u);
  types::Dvport onCluster;
  onCluster.clusterName = "c1";
  types::Dvport onHost;
  onHost.hostName = "h1";
  const auto a = Val(s.GetDvport(this->ctx_, onCluster, "trunk"));
  const auto b = Val(s.GetDvport(this->ctx_, onHost, "trunk"));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->vlanId, 10);
  EXPECT_EQ(b->vlanId, 20);
}

// All three ports share one scope, where the order by name is fixed. The order of scopes among
// themselves is left to each store.
TYPED_TEST(StoreContract, DvportsListedByNameWithinScope) {
  Store& s = this->S();
  for (const char* name : {"bravo", "alpha", "charlie"}) {
    Done(s.PutDvport(this->ctx_, types::Dvport{name, "c1", "", "SET", 0, ""}));
  }
  std::vector<std::string> names;
  for (const auto& p : Val(s.ListDvports(this->ctx_))) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

TYPED_TEST(StoreContract, FoldersDeleteMatchesScopeAndNameIgnoringCase) {
  Store& s = this->S();
  Done(s.PutVMFolder(this->ctx_, types::VMFolder{"web", "c1", ""}));
  Done(s.PutVMFolder(this->ctx_, types::VMFolder{"db", "c1", ""}));
  Done(s.PutVMFolder(this->ctx_, types::VMFolder{"web", "", "h1"}));
  // Picks out the folders of cluster c1 only, so the expected order does not depend on where a
  // store puts the host's folder.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : Val(s.ListVMFolders(this->ctx_))) {
      if (f.clusterName == "c1") out.push_back(f.name);
    }
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(Val(s.ListVMFolders(this->ctx_)).size(), 3u);

  // The name matches in another letter case, the scope exactly: WEB removes web from the cluster
  // and leaves the folder of the same name on h1.
  Done(s.DeleteVMFolder(this->ctx_, types::VMFolder{"WEB", "c1", ""}));
  EXPECT_EQ(names(), (std::vector<std::string>{"db"}));
  const auto rest = Val(s.ListVMFolders(this->ctx_));
  ASSERT_EQ(rest.size(), 2u);  // the host's folder of that name stays
  Done(s.DeleteVMFolder(this->ctx_, types::VMFolder{"web", "c1", ""}));
}

TYPED_TEST(StoreContract, TemplatesAndBlueprintsStoredAsGiven) {
  Store& s = this->S();
  types::VMTemplate t;
  t.name = "win2022";
  t.sourceDiskPath = "C:\\Images\\win2022.vhdx";
  t.processorCount = 4;
  t.bootOrder = {"disk", "net"};
  t.createdAt = At("2023-05-05T05:05:05.000005Z");
  t.createdBy = "alice";
  t.status.phase = "Ready";
  Done(s.PutVMTemplate(this->ctx_, t));
  Done(s.PutVMTemplate(this->ctx_, types::VMTemplate{.name = "alma9"}));
  const auto gotT = Val(s.GetVMTemplate(this->ctx_, "win2022"));
  ASSERT_TRUE(gotT.has_value());
  // Creation time and author are the caller's, down to five microseconds. Unlike hosts, clusters
  // and VMs, a template is returned as it was put.
  EXPECT_EQ(json::Encode(*gotT), json::Encode(t));  // the store stamps nothing
  std::vector<std::string> names;
  for (const auto& x : Val(s.ListVMTemplates(this->ctx_))) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alma9", "win2022"}));
  Done(s.DeleteVMTemplate(this->ctx_, "win2022"));
  EXPECT_FALSE(Val(s.GetVMTemplate(this->ctx_, "win2022")).has_value());

  types::ClusterBlueprint b;
  // The configuration is raw JSON, and a store may give it back with other spacing. That is why
  // the check below strips the spaces; it can do so because the text has none inside a key or
  // value.
  b.name = "two-node";
  b.description = "witness in the cloud";
  b.config = json::Raw{R"({"nodes":2})"};
  b.createdAt = At("2023-06-06T06:06:06Z");
  b.createdBy = "bob";
  Done(s.PutClusterBlueprint(this->ctx_, b));
  const auto gotB = Val(s.GetClusterBlueprint(this->ctx_, "two-node"));
  ASSERT_TRUE(gotB.has_value());
  EXPECT_EQ(gotB->description, b.description);
  EXPECT_EQ(U(gotB->createdAt), U(b.createdAt));
  EXPECT_EQ(gotB->createdBy, "bob");
  std::string config = gotB->config.text;  // the same value; spacing may differ
  std::erase(config, ' ');
  EXPECT_EQ(config, R"({"nodes":2})");
  EXPECT_EQ(Val(s.ListClusterBlueprints(this->ctx_)).size(), 1u);
  Done(s.DeleteClusterBlueprint(this->ctx_, "two-node"));
  Done(s.DeleteClusterBlueprint(this->ctx_, "two-node"));
  EXPECT_TRUE(Val(s.ListClusterBlueprints(this->ctx_)).empty());
}


// A create stores only under a free name, and of concurrent creates of one
// name exactly one wins: two captures must never share one image.
TYPED_TEST(StoreContract, CreateVMTemplateStoresOnlyUnderAFreeName) {
  Store& s = this->S();
  types::VMTemplate first{.name = "Gold", .description = "first"};
  // The result tells whether the template was stored. A name already taken is an ordinary false,
  // not an error, and the template that holds it stays as it was.
  EXPECT_TRUE(Val(s.CreateVMTemplate(this->ctx_, first)));
  EXPECT_FALSE(Val(s.CreateVMTemplate(this->ctx_, types::VMTemplate{.name = "Gold",
                                                                     .description = "second"})));
  EXPECT_EQ(Val(s.GetVMTemplate(this->ctx_, "Gold")).value_or(types::VMTemplate{}).description,
            "first");
  // Names are exact: another letter case is another template.
  EXPECT_TRUE(Val(s.CreateVMTemplate(this->ctx_, types::VMTemplate{.name = "gold"})));

  constexpr int kRacers = 8;
  // Each racer leaves one number: 1 when its template was stored, 0 when the name was taken, -1
  // when the call failed or did not run. The elements are int on purpose: std::vector<bool> packs
  // its bits, and threads writing neighbouring ones would race.
  std::vector<int> won(kRacers, -1);
  {
    // The block ends with the join, so the counts below are taken when all racers are done.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        auto r = s.CreateVMTemplate(Context(), types::VMTemplate{
                                                   .name = "Race", .description = std::to_string(i)});
        won[i] = r ? (*r ? 1 : 0) : -1;
      });
    }
  }
  // With eight racers there must be one 1 and seven 0s.
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
  EXPECT_EQ(std::count(won.begin(), won.end(), 0), kRacers - 1) << "none may fail";
  const auto stored = Val(s.GetVMTemplate(this->ctx_, "Race"));
  ASSERT_TRUE(stored.has_value());
  // The winner's index is also its description. The stored template has to carry it, which shows
  // that no loser overwrote the record after being told the name was taken.
  const auto winner = std::find(won.begin(), won.end(), 1) - won.begin();
  EXPECT_EQ(stored->description, std::to_string(winner));
}

TYPED_TEST(StoreContract, UpdateVMTemplateIsOneReadModifyWrite) {
  Store& s = this->S();
  types::VMTemplate t;
  t.name = "Gold";
  t.description = "d0";
  t.sourceDiskPath = "C:\\Images\\gold.vhdx";
  t.status.phase = "Capturing";
  Done(s.PutVMTemplate(this->ctx_, t));

  // A missing name: nothing, and fn never runs.
  bool ran = false;
  // "gold" is a missing name here, because template names match exactly and only "Gold" is stored.
  auto none = Val(s.UpdateVMTemplate(this->ctx_, "gold", [&](types::VMTemplate&) {
    ran = true;
    return true;
  }));
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(ran);

  // fn sees the stored record; the result is what is stored afterwards.
  auto changed = Val(s.UpdateVMTemplate(this->ctx_, "Gold", [&](types::VMTemplate& cur) {
    // The function works on the record as stored, so changing single fields leaves the others,
    // such as the disk path, as they were.
    EXPECT_EQ(json::Encode(cur), json::Encode(t));
    cur.description = "d1";
    cur.status.phase = "Ready";
    return true;
  }));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->description, "d1");
  EXPECT_EQ(json::Encode(Val(s.GetVMTemplate(this->ctx_, "Gold")).value_or(types::VMTemplate{})),
            json::Encode(*changed));

  // fn declining: nothing written, and its changes are not handed back.
  auto kept = Val(s.UpdateVMTemplate(this->ctx_, "Gold", [](types::VMTemplate& cur) {
    cur.description = "scratch";
    return false;
  }));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->description, "d1");
  EXPECT_EQ(Val(s.GetVMTemplate(this->ctx_, "Gold")).value_or(types::VMTemplate{}).description,
            "d1");

  // The key stays the key, whatever fn does to the name.
  auto renamed = Val(s.UpdateVMTemplate(this->ctx_, "Gold", [](types::VMTemplate& cur) {
    cur.name = "Other";
    return true;
  }));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "Gold");
  EXPECT_FALSE(Val(s.GetVMTemplate(this->ctx_, "Other")).has_value());

  // Concurrent updates never lose one another's change.
  constexpr int kWriters = 6, kEach = 5;
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&] {
        // Six writers add 1 five times each, and the template started without a processor count,
        // so the sum has to be 30. Had two updates read the same count, one increment would be
        // lost and the total would fall short.
        for (int k = 0; k < kEach; ++k) {
          auto r = s.UpdateVMTemplate(Context(), "Gold", [](types::VMTemplate& cur) {
            ++cur.processorCount;
            return true;
          });
          EXPECT_TRUE(r.has_value()) << r.error().message();
        }
      });
    }
  }
  EXPECT_EQ(Val(s.GetVMTemplate(this->ctx_, "Gold")).value_or(types::VMTemplate{}).processorCount,
            kWriters * kEach);
}

TYPED_TEST(StoreContract, UpdateRunsListedNewestStartFirstTiesByID) {
  Store& s = this->S();
  const Time t = At("2024-01-01T12:00:00Z");
  auto run = [](const std::string& id, Time started) {
    types::ClusterUpdateRun r;
    r.id = id;
    r.clusterName = "c1";
    r.state = "Running";
    r.startedAt = started;
    return r;
  };
  Done(s.PutClusterUpdateRun(this->ctx_, run("bbbb", t)));
  // The times are given in different zones, so only instants give the right order. aaaa reads
  // 14:00 at +02:00 and equals bbbb's 12:00 UTC; the tie goes to the lower id. dddd reads 08:00 at
  // -05:00, which is 13:00 UTC and the latest of all, though its local hour is the smallest.
  Done(s.PutClusterUpdateRun(this->ctx_, run("aaaa", t.In(2 * 3600))));  // same instant
  Done(s.PutClusterUpdateRun(this->ctx_, run("cccc", t.Add(-1h))));
  Done(s.PutClusterUpdateRun(this->ctx_, run("dddd", t.Add(1h).In(-5 * 3600))));
  std::vector<std::string> ids;
  for (const auto& r : Val(s.ListClusterUpdateRuns(this->ctx_))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dddd", "aaaa", "bbbb", "cccc"}));

  // Putting a run under an id already stored replaces it; that is how a run's progress is
  // recorded.
  types::ClusterUpdateRun done = run("bbbb", t);
  done.state = "Succeeded";
  Done(s.PutClusterUpdateRun(this->ctx_, done));
  const auto got = Val(s.GetClusterUpdateRun(this->ctx_, "bbbb"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state, "Succeeded");
  EXPECT_EQ(U(got->startedAt), U(t));
  EXPECT_FALSE(Val(s.GetClusterUpdateRun(this->ctx_, "eeee")).has_value());
}

// ===========================================================================
// Operation documents.

TYPED_TEST(StoreContract, MigrationSourcesStoredWholeListedByName) {
  Store& s = this->S();
  types::MigrationSource a;
  a.meta.name = "vc2";
  a.spec.address = "vc2.corp.example";
  a.spec.credentialSecret = "vc-cred";
  // The copy shares the address and the credential name. Only the name and the creation time
  // differ, and the latter has to come back as it was put.
  types::MigrationSource b = a;
  b.meta.name = "vc1";
  b.meta.createdAt = At("2021-01-01T00:00:00Z");
  Done(s.PutMigrationSource(this->ctx_, a));
  Done(s.PutMigrationSource(this->ctx_, b));
  EXPECT_EQ(Names(Val(s.ListMigrationSources(this->ctx_))),
            (std::vector<std::string>{"vc1", "vc2"}));
  const auto got = Val(s.GetMigrationSource(this->ctx_, "vc1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(*got), json::Encode(b));  // no uid, generation or time added
  Done(s.DeleteMigrationSource(this->ctx_, "vc1"));
  EXPECT_FALSE(Val(s.GetMigrationSource(this->ctx_, "vc1")).has_value());
}

// Migrations are listed by creation time, newest first, and by name where the times are equal. m1
// and m0 share the later time, so m0 comes first, and m2 with the earlier time is last.
TYPED_TEST(StoreContract, MigrationsMissingNotFoundAndListedByCreatedAt) {
  Store& s = this->S();
  EXPECT_FALSE(Val(s.GetMigration(this->ctx_, "nope")).has_value());
  Done(s.DeleteMigration(this->ctx_, "nope"));

  const Time t1 = At("2024-02-01T00:00:00Z");
  const Time t2 = At("2024-02-02T00:00:00Z");
  auto mig = [](const std::string& name, Time created) {
    types::Migration m;
    m.meta.name = name;
    m.meta.createdAt = created;
    return m;
  };
  Done(s.PutMigration(this->ctx_, mig("m2", t1)));
  Done(s.PutMigration(this->ctx_, mig("m1", t2)));
  Done(s.PutMigration(this->ctx_, mig("m0", t2)));
  EXPECT_EQ(Names(Val(s.ListMigrations(this->ctx_))),
            (std::vector<std::string>{"m0", "m1", "m2"}));
  const auto got = Val(s.GetMigration(this->ctx_, "m2"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(U(got->meta.createdAt), U(t1));
  // The document was put without a generation and comes back with 0. Only hosts, clusters and VMs
  // go through the desired-state merge that counts changes.
  EXPECT_EQ(got->meta.generation, 0);
  Done(s.DeleteMigration(this->ctx_, "m2"));
  EXPECT_EQ(Val(s.ListMigrations(this->ctx_)).size(), 2u);
}

// An empty store gives an empty list and a missing evacuation, neither of them an error. The two
// documents share a creation time and are written in reverse, so only the tie-break by name gives
// e1 before e2.
TYPED_TEST(StoreContract, EvacuationsEmptyAtStartAndEqualTimesByName) {
  Store& s = this->S();
  EXPECT_TRUE(Val(s.ListEvacuations(this->ctx_)).empty());
  EXPECT_FALSE(Val(s.GetEvacuation(this->ctx_, "e1")).has_value());
  Done(s.DeleteEvacuation(this->ctx_, "e1"));

  const Time t = At("2024-02-01T00:00:00Z");
  for (const char* name : {"e2", "e1"}) {
    types::Evacuation e;
    e.meta.name = name;
    e.meta.createdAt = t;
    e.spec.sourceHost = "h1";
    e.spec.targetHost = "h2";
    Done(s.PutEvacuation(this->ctx_, e));
  }
  EXPECT_EQ(Names(Val(s.ListEvacuations(this->ctx_))), (std::vector<std::string>{"e1", "e2"}));
}

TYPED_TEST(StoreContract, EvacuationsReturnedCopyLeavesStoredDocument) {
  Store& s = this->S();
  types::Evacuation e;
  e.meta.name = "e1";
  e.status.phase = "Running";
  e.status.vms.push_back(types::EvacuationVM{.name = "web01", .state = "Moving"});
  Done(s.PutEvacuation(this->ctx_, e));
  // The store has to hold its own copy, down to the nested list of VMs. Neither this change to the
  // record that was put nor the later ones to the record that was read may reach the stored
  // document.
  e.status.vms[0].state = "changed after the put";

  auto got = Val(s.GetEvacuation(this->ctx_, "e1"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->status.vms.size(), 1u);
  EXPECT_EQ(got->status.vms[0].state, "Moving");
  got->status.vms[0].state = "Done";
  got->status.vms.push_back(types::EvacuationVM{.name = "web02"});
  const auto again = Val(s.GetEvacuation(this->ctx_, "e1"));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->status.vms.size(), 1u);
  EXPECT_EQ(again->status.vms[0].state, "Moving");
}

// The list is sorted by the lower-cased name, while each name comes back as written. Lookups do
// not fold case: "alpha" does not find "Alpha".
TYPED_TEST(StoreContract, RunbooksListedByLowerCasedName) {
  Store& s = this->S();
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    types::Runbook r;
    r.meta.name = name;
    r.spec.description = std::string("plan ") + name;
    Done(s.PutRunbook(this->ctx_, r));
  }
  EXPECT_EQ(Names(Val(s.ListRunbooks(this->ctx_))),
            (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  const auto got = Val(s.GetRunbook(this->ctx_, "Alpha"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->spec.description, "plan Alpha");
  EXPECT_FALSE(Val(s.GetRunbook(this->ctx_, "alpha")).has_value());
}

// Runs are records in their own right and refer to their runbook by name only. Deleting the
// runbook leaves them readable and listed; each has to be deleted by its id.
TYPED_TEST(StoreContract, RunbooksDeleteKeepsRuns) {
  Store& s = this->S();
  types::Runbook rb;
  rb.meta.name = "failover-web";
  Done(s.PutRunbook(this->ctx_, rb));
  types::RunbookRun run;
  run.id = "0123456789abcdef0123456789abcdef";
  run.runbookName = "failover-web";
  run.mode = "Test";
  run.state = "Succeeded";
  run.startedAt = At("2024-04-04T04:04:04Z");
  Done(s.PutRunbookRun(this->ctx_, run));

  Done(s.DeleteRunbook(this->ctx_, "failover-web"));
  Done(s.DeleteRunbook(this->ctx_, "failover-web"));
  EXPECT_FALSE(Val(s.GetRunbook(this->ctx_, "failover-web")).has_value());
  const auto got = Val(s.GetRunbookRun(this->ctx_, run.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json::Encode(*got), json::Encode(run));
  EXPECT_EQ(Val(s.ListRunbookRuns(this->ctx_)).size(), 1u);

  Done(s.DeleteRunbookRun(this->ctx_, run.id));
  Done(s.DeleteRunbookRun(this->ctx_, run.id));
  EXPECT_FALSE(Val(s.GetRunbookRun(this->ctx_, run.id)).has_value());
}

TYPED_TEST(StoreContract, RunbookRunsListedNewestStartFirst) {
  Store& s = this->S();
  const Time t = At("2024-04-04T04:00:00Z");
  // Puts a run under an id; a second put with the same id replaces the first, which the end of the
  // case uses to move a run.
  auto put = [&](const std::string& id, Time started) {
    types::RunbookRun r;
    r.id = id;
    r.mode = "Failover";
    r.state = "Running";
    r.startedAt = started;
    Done(s.PutRunbookRun(this->ctx_, r));
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : Val(s.ListRunbookRuns(this->ctx_))) out.push_back(r.id);
    return out;
  };
  put("aa", t);
  put("bb", t.Add(1h));
  put("dd", t.Add(-1h));
  put("cc", t.Add(-1h));
  // The starts are 05:00 for bb, 04:00 for aa and 03:00 for both cc and dd. The later start comes
  // first, and the equal pair is ordered by id.
  EXPECT_EQ(ids(), (std::vector<std::string>{"bb", "aa", "cc", "dd"}));
  put("aa", t.Add(2h));  // started again: moves to the front
  EXPECT_EQ(ids(), (std::vector<std::string>{"aa", "bb", "cc", "dd"}));
}

// ===========================================================================
// Secrets.

TYPED_TEST(StoreContract, SecretsPutCopiesDataAndStampsTime) {
  Store& s = this->S();
  types::Secret in{"dc-join", "DomainCredential", {{"username", "CORP\\join"}, {"password", "pw1"}}};
  Done(s.PutSecret(this->ctx_, in));
  // The store keeps a copy of the data map, so changing the caller's map after the put has no
  // effect. The same goes for the map a read returns, which is changed further down.
  in.data["password"] = "changed after the put";

  auto got = Val(s.GetSecret(this->ctx_, "dc-join"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "dc-join");
  EXPECT_EQ(got->type, "DomainCredential");
  const std::map<std::string, std::string> want = {{"username", "CORP\\join"}, {"password", "pw1"}};
  EXPECT_EQ(got->data, want);
  got->data["password"] = "changed after the get";
  const auto again = Val(s.GetSecret(this->ctx_, "dc-join"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data, want);

  const Time t = this->Tick(10min);
  // The replacement has no user name, and the old one must not linger: type and data are replaced
  // whole, and the view is stamped with the time of this write, 10:10.
  Done(s.PutSecret(this->ctx_, types::Secret{"dc-join", "LocalCredential", {{"password", "pw2"}}}));
  const auto replaced = Val(s.GetSecret(this->ctx_, "dc-join"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->type, "LocalCredential");
  EXPECT_EQ(replaced->data, (std::map<std::string, std::string>{{"password", "pw2"}}));
  const auto views = Val(s.ListSecretViews(this->ctx_));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(U(views[0].updatedAt), U(t));
}

TYPED_TEST(StoreContract, SecretsListGivesKeyNamesOnly) {
  Store& s = this->S();
  Done(s.PutSecret(this->ctx_, types::Secret{"chap", "CHAPCredential",
                                             {{"username", "iqn"}, {"password", "sekrit"}}}));
  const Time t = this->Tick();
  // A secret without any data. Its view still has to carry a list of key names, an empty one, so
  // that the encoded form has [] where a reader expects a list.
  Done(s.PutSecret(this->ctx_, types::Secret{"alpha", "ProductKey", {}}));

  const auto views = Val(s.ListSecretViews(this->ctx_));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "alpha");
  EXPECT_EQ(views[0].type, "ProductKey");
  EXPECT_EQ(U(views[0].updatedAt), U(t));
  ASSERT_TRUE(views[0].keys.has_value());  // [] and never null
  EXPECT_TRUE(views[0].keys->empty());
  EXPECT_NE(json::Encode(views[0]).find(R"("keys":[])"), std::string::npos);

  EXPECT_EQ(views[1].name, "chap");
  EXPECT_EQ(U(views[1].updatedAt), U(kStart));
  ASSERT_TRUE(views[1].keys.has_value());
  // The views are constant, so the names are copied before sorting. The stores promise no order
  // for them.
  std::vector<std::string> keys = *views[1].keys;
  std::sort(keys.begin(), keys.end());  // key names come in no fixed order
  EXPECT_EQ(keys, (std::vector<std::string>{"password", "username"}));
  // Searches the encoded text of the whole list, so the value would be found in whichever field it
  // turned up.
  EXPECT_EQ(json::Encode(views).find("sekrit"), std::string::npos);
}

// Names of secrets match exactly, so K does not find k. A missing secret is no error to read or to
// delete.
TYPED_TEST(StoreContract, SecretsDeleteAndMissing) {
  Store& s = this->S();
  EXPECT_FALSE(Val(s.GetSecret(this->ctx_, "nope")).has_value());
  Done(s.DeleteSecret(this->ctx_, "nope"));
  Done(s.PutSecret(this->ctx_, types::Secret{"k", "ProductKey", {{"key", "AAAAA"}}}));
  EXPECT_FALSE(Val(s.GetSecret(this->ctx_, "K")).has_value());
  Done(s.DeleteSecret(this->ctx_, "k"));
  EXPECT_FALSE(Val(s.GetSecret(this->ctx_, "k")).has_value());
  EXPECT_TRUE(Val(s.ListSecretViews(this->ctx_)).empty());
}

// ===========================================================================
// Jobs.

TYPED_TEST(StoreContract, JobsEnqueueForcesPending) {
  Store& s = this->S();
  types::Job in = MakeJob("node1", "CreateVM", {{"vm", "web01"}, {"password", "pw"}});
  // The id, state, message and both times are filled in on purpose: EnqueueJob overrides all of
  // them. Host, kind, author and parameters are the caller's and are kept, passwords included,
  // since the job has yet to be carried out.
  in.id = "mine";
  in.state = "Running";
  in.message = "left over";
  in.createdAt = At("2001-01-01T00:00:00Z");
  in.updatedAt = At("2001-01-02T00:00:00Z");
  const types::Job out = Val(s.EnqueueJob(this->ctx_, in));
  EXPECT_TRUE(IsUID(out.id)) << out.id;
  EXPECT_EQ(out.state, "Pending");
  EXPECT_EQ(out.message, "");
  EXPECT_EQ(U(out.createdAt), U(kStart));
  EXPECT_EQ(U(out.updatedAt), U(kStart));
  EXPECT_EQ(out.hostName, "node1");
  EXPECT_EQ(out.kind, "CreateVM");
  EXPECT_EQ(out.createdBy, "alice");
  EXPECT_EQ(out.params, in.params);  // kept whole while pending

  const auto list = Val(s.ListJobs(this->ctx_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(JobText(list[0]), JobText(out));
  // The same input a second time gives a second job with its own id; EnqueueJob does not look for
  // duplicates.
  const auto second = Val(s.EnqueueJob(this->ctx_, in));
  EXPECT_NE(second.id, out.id);
}

TYPED_TEST(StoreContract, JobsUpdateStateScrubsOnTerminal) {
  struct Case {
    const char* state;
    bool scrubbed;
  };
  // The terminal states are Succeeded, Failed and Cancelled, spelt exactly so. "succeeded" is
  // stored as given but ends nothing, and the parameters stay whole.
  const Case cases[] = {
      {"Running", false},  {"Succeeded", true}, {"Failed", true},
      {"Cancelled", true}, {"succeeded", false}, {"Pending", false},
  };
  const types::JobParams params = {{"vm", "web01"}, {"password", "pw"}, {"guestPass", "gp"}};
  // What remains of the parameters once a job has ended: password and guestPass are gone, while
  // vm, which holds no secret, stays.
  const types::JobParams scrubbed = {{"vm", "web01"}};
  Store& s = this->S();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const types::Job job = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "ConfigureGuest", params)));
    // The tick makes the update later than anything before it. That puts the job at the head of
    // the list, and it keeps updatedAt and createdAt apart.
    const Time t = this->Tick();
    Done(s.UpdateJobState(this->ctx_, job.id, c.state, "step 2"));
    const auto list = Val(s.ListJobs(this->ctx_));
    ASSERT_FALSE(list.empty());
    const types::Job& got = list[0];  // the one just updated is the newest
    ASSERT_EQ(got.id, job.id);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.message, "step 2");
    EXPECT_EQ(U(got.updatedAt), U(t));
    EXPECT_EQ(U(got.createdAt), U(job.createdAt));
    EXPECT_EQ(got.params, c.scrubbed ? scrubbed : params);
  }
}

// An update for an unknown id succeeds without creating a job. With another job present, the
// comparison of the full text shows that not even its update time moved.
TYPED_TEST(StoreContract, JobsUpdateStateOfUnknownIDChangesNothing) {
  Store& s = this->S();
  Done(s.UpdateJobState(this->ctx_, "0123456789abcdef0123456789abcdef", "Succeeded", "x"));
  EXPECT_TRUE(Val(s.ListJobs(this->ctx_)).empty());
  const types::Job job = Val(s.EnqueueJob(this->ctx_, MakeJob("node1")));
  Done(s.UpdateJobState(this->ctx_, "ffffffffffffffffffffffffffffffff", "Failed", "x"));
  const auto list = Val(s.ListJobs(this->ctx_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(JobText(list[0]), JobText(job));
}

TYPED_TEST(StoreContract, JobsGetByIDGivesTheRecordAsStored) {
  Store& s = this->S();
  const types::JobParams params = {{"vm", "web01"}, {"password", "pw"}};
  const types::Job a = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "ConfigureGuest", params)));
  const types::Job b = Val(s.EnqueueJob(this->ctx_, MakeJob("node2", "CreateVM")));

  auto got = Val(s.GetJob(this->ctx_, a.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(JobText(*got), JobText(a));  // pending: parameters whole

  const Time t = this->Tick();
  Done(s.UpdateJobState(this->ctx_, a.id, "Succeeded", "done"));
  got = Val(s.GetJob(this->ctx_, a.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state, "Succeeded");
  EXPECT_EQ(got->message, "done");
  EXPECT_EQ(U(got->updatedAt), U(t));
  EXPECT_EQ(got->params, (types::JobParams{{"vm", "web01"}}));  // scrubbed once ended

  got = Val(s.GetJob(this->ctx_, b.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, "CreateVM");

  // IDs match exactly: another letter case, a prefix or nothing finds nothing.
  std::string upper = a.id;
  // std::toupper takes an int that has to be representable as unsigned char, hence the cast before
  // the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second id is the first 31 of the 32 characters, so a match by prefix would wrongly find
  // the job. An empty id must not match everything either.
  for (const std::string& id : {upper, a.id.substr(0, 31), std::string()}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Val(s.GetJob(this->ctx_, id)).has_value());
  }
}

TYPED_TEST(StoreContract, JobsListNewestUpdatedFirstAndSinceIncludesTheInstant) {
  Store& s = this->S();
  const types::Job a = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "A")));
  this->Tick();
  Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "B")));
  this->Tick();
  const types::Job c = Val(s.EnqueueJob(this->ctx_, MakeJob("node2", "C")));
  this->Tick();
  // a was enqueued at 10:00:00, B at :01 and c at :02. This update at :03 brings a to the front,
  // because the list goes by update time and not by creation.
  Done(s.UpdateJobState(this->ctx_, a.id, "Running", ""));

  auto kinds = [](const std::vector<types::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.kind);
    return out;
  };
  EXPECT_EQ(kinds(Val(s.ListJobs(this->ctx_))), (std::vector<std::string>{"A", "C", "B"}));
  // The bound is inclusive: the instant of c's own update is in.
  EXPECT_EQ(kinds(Val(s.ListJobsSince(this->ctx_, c.updatedAt))),
            (std::vector<std::string>{"A", "C"}));
  // One microsecond past c's update is enough to leave it out, and only a remains.
  EXPECT_EQ(kinds(Val(s.ListJobsSince(this->ctx_, c.updatedAt.Add(1us)))),
            (std::vector<std::string>{"A"}));
  EXPECT_TRUE(Val(s.ListJobsSince(this->ctx_, this->Now().Add(1us))).empty());
  // A zero time lies before every stamp, so it asks for all jobs.
  EXPECT_EQ(Val(s.ListJobsSince(this->ctx_, Time())).size(), 3u);
}

TYPED_TEST(StoreContract, PowerJobsAreTheSucceededRebootsAndShutdownsNewestFirst) {
  Store& s = this->S();
  // Stores a job in the given state and ticks, so that each one has an update time of its own and
  // the order is settled without a tie-break.
  auto record = [&](const char* host, const char* kind, const char* state) {
    types::Job j = MakeJob(host, kind);
    j.state = state;
    const types::Job out = Val(s.RecordJob(this->ctx_, j));
    this->Tick();
    return out;
  };
  const types::Job old = record("h1", "ShutdownHost", "Succeeded");
  record("h1", "RebootHost", "Failed");
  record("h1", "CreateVM", "Succeeded");
  record("h2", "rebootHost", "Succeeded");  // kinds match exactly
  const types::Job reboot = record("h2", "RebootHost", "Succeeded");
  // A job that later succeeds joins; one that is retried leaves.
  const types::Job pending = Val(s.EnqueueJob(this->ctx_, MakeJob("h3", "ShutdownHost")));
  this->Tick();
  Done(s.UpdateJobState(this->ctx_, pending.id, "Succeeded", "off"));
  this->Tick();
  const types::Job retried = record("h4", "RebootHost", "Succeeded");
  Done(s.UpdateJobState(this->ctx_, retried.id, "Pending", ""));

  auto ids = [](const std::vector<types::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  };
  const auto all = Val(s.ListPowerJobsSince(this->ctx_, Time()));
  // What is left, newest update first. The failed reboot, the VM creation and the kind spelt
  // "rebootHost" are absent.
  EXPECT_EQ(ids(all), (std::vector<std::string>{pending.id, reboot.id, old.id}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "off");
  EXPECT_EQ(all[0].hostName, "h3");
  // Inclusive bound, as ListJobsSince.
  EXPECT_EQ(ids(Val(s.ListPowerJobsSince(this->ctx_, reboot.updatedAt))),
            (std::vector<std::string>{pending.id, reboot.id}));
  EXPECT_TRUE(Val(s.ListPowerJobsSince(this->ctx_, this->Now().Add(1us))).empty());
}

TYPED_TEST(StoreContract, JobsOfKindsSinceAreExactKindsNewestFirst) {
  Store& s = this->S();
  auto record = [&](const char* host, const char* kind) {
    types::Job j = MakeJob(host, kind);
    j.state = "Succeeded";
    const types::Job out = Val(s.RecordJob(this->ctx_, j));
    this->Tick();
    return out;
  };
  const types::Job old = record("web1", "DeleteVM");
  const types::Job removed = record("h1", "RemoveVM");
  record("web2", "deleteVM");  // kinds match exactly
  record("web3", "CreateVM");
  const types::Job deleted = record("web4", "DeleteVM");
  // A job that changes state moves with its update time.
  const types::Job pending = Val(s.EnqueueJob(this->ctx_, MakeJob("h2", "RemoveVM")));
  this->Tick();
  // The job was created last and now has the newest update time. The list does not ask for a
  // finished state, so a running job belongs in it too.
  Done(s.UpdateJobState(this->ctx_, pending.id, "Running", ""));

  auto ids = [](const std::vector<types::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  };
  // DeleteVM is named twice. A job still comes once, so the list of kinds works as a set.
  const std::vector<std::string> kinds = {"DeleteVM", "RemoveVM", "DeleteVM"};
  EXPECT_EQ(ids(Val(s.ListJobsOfKindsSince(this->ctx_, kinds, Time()))),
            (std::vector<std::string>{pending.id, deleted.id, removed.id, old.id}));
  // Inclusive bound, as ListJobsSince.
  EXPECT_EQ(ids(Val(s.ListJobsOfKindsSince(this->ctx_, kinds, removed.updatedAt))),
            (std::vector<std::string>{pending.id, deleted.id, removed.id}));
  EXPECT_EQ(ids(Val(s.ListJobsOfKindsSince(this->ctx_, {"CreateVM"}, Time()))).size(), 1u);
  // No kinds means no jobs, not jobs of every kind.
  EXPECT_TRUE(Val(s.ListJobsOfKindsSince(this->ctx_, {}, Time())).empty());
  // The clock has not moved since the update, so the bound equals the job's update time. The job
  // is found because the bound is inclusive.
  const auto running = Val(s.ListJobsOfKindsSince(this->ctx_, {"RemoveVM"}, this->Now()));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].state, "Running");
}

// The host asked for matches in any letter case, but the whole name has to match: node70 is not
// node7. The job keeps the spelling it was enqueued with.
TYPED_TEST(StoreContract, JobsPendingByHostIgnoresCase) {
  Store& s = this->S();
  const types::Job j = Val(s.EnqueueJob(this->ctx_, MakeJob("NODE7")));
  Val(s.EnqueueJob(this->ctx_, MakeJob("node70")));
  Val(s.EnqueueJob(this->ctx_, MakeJob("node8")));
  for (const char* host : {"node7", "NODE7", "Node7"}) {
    SCOPED_TRACE(host);
    const auto pending = Val(s.ListPendingJobsByHost(this->ctx_, host));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, j.id);
    EXPECT_EQ(pending[0].hostName, "NODE7");  // as enqueued
  }
  EXPECT_TRUE(Val(s.ListPendingJobsByHost(this->ctx_, "node9")).empty());
}

TYPED_TEST(StoreContract, JobsPendingOnlyExactStateOldestCreatedFirst) {
  Store& s = this->S();
  const types::Job first = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "First")));
  this->Tick();
  const types::Job second = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "Second")));
  this->Tick();
  const types::Job lower = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "Lower")));
  const types::Job running = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "Running")));
  const types::Job done = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "Done")));
  this->Tick();
  // State names are exact, so "pending" takes the job off the agent's list just as "Running" does.
  Done(s.UpdateJobState(this->ctx_, lower.id, "pending", ""));
  Done(s.UpdateJobState(this->ctx_, running.id, "Running", ""));
  Done(s.UpdateJobState(this->ctx_, done.id, "Succeeded", ""));
  // Updated last, created first: still first.
  Done(s.UpdateJobState(this->ctx_, first.id, "Pending", "retry"));

  std::vector<std::string> ids;
  for (const auto& j : Val(s.ListPendingJobsByHost(this->ctx_, "node1"))) ids.push_back(j.id);
  // Pending work is handed out in order of creation. The retry of the first job gave it the latest
  // update time, and it still comes before the second.
  EXPECT_EQ(ids, (std::vector<std::string>{first.id, second.id}));
}

TYPED_TEST(StoreContract, JobsUnfinishedByHostAndKindNewestUpdatedFirst) {
  Store& s = this->S();
  // Enqueues and ticks, which spaces the nine jobs one second apart, from 10:00:00 to 10:00:08.
  auto enqueue = [&](const char* host, const char* kind) {
    const types::Job j = Val(s.EnqueueJob(this->ctx_, MakeJob(host, kind)));
    this->Tick();
    return j;
  };
  const types::Job older = enqueue("NODE1", "FetchISO");
  const types::Job running = enqueue("node1", "FetchISO");
  const types::Job done = enqueue("node1", "FetchISO");
  const types::Job cancelled = enqueue("node1", "FetchISO");
  const types::Job failed = enqueue("Node1", "FetchISO");
  const types::Job lowerState = enqueue("node1", "FetchISO");
  enqueue("node1", "fetchISO");   // kinds match exactly
  enqueue("node10", "FetchISO");  // another host
  enqueue("node1", "CreateVM");
  Done(s.UpdateJobState(this->ctx_, running.id, "Running", ""));
  this->Tick();
  Done(s.UpdateJobState(this->ctx_, done.id, "Succeeded", "ok"));
  Done(s.UpdateJobState(this->ctx_, cancelled.id, "Cancelled", ""));
  Done(s.UpdateJobState(this->ctx_, failed.id, "Failed", ""));
  // "succeeded" is no terminal state: the job is still unfinished.
  Done(s.UpdateJobState(this->ctx_, lowerState.id, "succeeded", ""));
  this->Tick();
  // Recorded work of the centre counts by its state as well.
  types::Job recorded = MakeJob("node1", "FetchISO");
  // RecordJob takes the state as given. The running record belongs in the list; the second one,
  // recorded as Succeeded, does not.
  recorded.state = "Running";
  const types::Job rec = Val(s.RecordJob(this->ctx_, recorded));
  recorded.state = "Succeeded";
  Val(s.RecordJob(this->ctx_, recorded));

  auto ids = [&](const char* host) {
    std::vector<std::string> out;
    for (const auto& j : Val(s.ListUnfinishedJobs(this->ctx_, host, "FetchISO"))) {
      out.push_back(j.id);
    }
    return out;
  };
  // By update time: the record at 10:00:11, lowerState at :10, running at :09, and older untouched
  // since 10:00:00. The host matches in any letter case, which is why the job for NODE1 is among
  // them.
  const std::vector<std::string> want = {rec.id, lowerState.id, running.id, older.id};
  EXPECT_EQ(ids("node1"), want);
  EXPECT_EQ(ids("NODE1"), want);
  EXPECT_TRUE(ids("node9").empty());

  // A finished job that is set going again comes back, newest first.
  this->Tick();
  // Set back to Pending, the job counts as unfinished again. Its update is the newest, so it leads
  // a list that has grown from four to five.
  Done(s.UpdateJobState(this->ctx_, done.id, "Pending", "retry"));
  const auto again = Val(s.ListUnfinishedJobs(this->ctx_, "node1", "FetchISO"));
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0].id, done.id);
  EXPECT_EQ(again[0].message, "retry");
  EXPECT_EQ(again[0].hostName, "node1");
}

TYPED_TEST(StoreContract, JobsInStateExactOldestCreatedFirst) {
  Store& s = this->S();
  auto ids = [](const std::vector<types::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  };
  const types::Job first = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "First")));
  this->Tick();
  const types::Job second = Val(s.EnqueueJob(this->ctx_, MakeJob("NODE2", "Second")));
  this->Tick();
  const types::Job lower = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "Lower")));
  types::Job recorded = MakeJob("node3", "Recorded");
  recorded.state = "Running";
  this->Tick();
  const types::Job third = Val(s.RecordJob(this->ctx_, recorded));
  this->Tick();
  const types::Job done = Val(s.EnqueueJob(this->ctx_, MakeJob("node1", "Done")));
  this->Tick();
  // Started last, created first: still first.
  Done(s.UpdateJobState(this->ctx_, second.id, "Running", "b"));
  Done(s.UpdateJobState(this->ctx_, first.id, "Running", "a"));
  Done(s.UpdateJobState(this->ctx_, lower.id, "running", ""));
  Done(s.UpdateJobState(this->ctx_, done.id, "Running", ""));
  Done(s.UpdateJobState(this->ctx_, done.id, "Succeeded", "ok"));

  const auto running = Val(s.ListJobsInState(this->ctx_, "Running"));
  EXPECT_EQ(ids(running), (std::vector<std::string>{first.id, second.id, third.id}));
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0].message, "a");
  EXPECT_EQ(running[1].hostName, "NODE2");
  EXPECT_EQ(ids(Val(s.ListJobsInState(this->ctx_, "running"))), std::vector<std::string>{lower.id});
  EXPECT_EQ(ids(Val(s.ListJobsInState(this->ctx_, "Succeeded"))), std::vector<std::string>{done.id});
  // Each of the enqueued jobs has left Pending and the recorded one was never in it, so the list
  // is empty.
  EXPECT_TRUE(Val(s.ListJobsInState(this->ctx_, "Pending")).empty());

  // Leaving the state leaves the list; coming back joins it again.
  Done(s.UpdateJobState(this->ctx_, first.id, "Failed", "x"));
  Done(s.UpdateJobState(this->ctx_, done.id, "Running", "again"));
  EXPECT_EQ(ids(Val(s.ListJobsInState(this->ctx_, "Running"))),
            (std::vector<std::string>{second.id, third.id, done.id}));
}

TYPED_TEST(StoreContract, JobsRecordStoresStateAndScrubsWhenTerminal) {
  struct Case {
    const char* state;
    bool scrubbed;
  };
  const Case cases[] = {
      {"Succeeded", true}, {"Failed", true}, {"Cancelled", true}, {"Running", false}};
  const types::JobParams params = {{"password", "pw"}, {"a", "1"}};
  Store& s = this->S();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Ticking at the head of the loop makes each record the newest, so the list below starts with
    // it.
    const Time t = this->Tick();
    types::Job in = MakeJob("centre", "AuditUserCreate", params);
    // The state and the message are kept as given, where EnqueueJob would override both. The id
    // and the creation time are replaced just as they are there.
    in.state = c.state;
    in.message = "created user dave";
    in.id = "mine";
    in.createdAt = At("2001-01-01T00:00:00Z");
    const types::Job out = Val(s.RecordJob(this->ctx_, in));
    EXPECT_TRUE(IsUID(out.id)) << out.id;
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.message, "created user dave");
    EXPECT_EQ(out.createdBy, "alice");
    EXPECT_EQ(out.hostName, "centre");
    EXPECT_EQ(U(out.createdAt), U(t));
    EXPECT_EQ(U(out.updatedAt), U(t));
    // The scrubbing that UpdateJobState does on reaching a terminal state happens here on the way
    // in, and the returned record already lacks the password. A job recorded as Running keeps its
    // parameters.
    EXPECT_EQ(out.params, (c.scrubbed ? types::JobParams{{"a", "1"}} : params));

    const auto list = Val(s.ListJobs(this->ctx_));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(JobText(list[0]), JobText(out));
  }
  // A record is never work waiting for an agent.
  EXPECT_TRUE(Val(s.ListPendingJobsByHost(this->ctx_, "centre")).empty());
}

// MakeJob leaves the state empty and RecordJob has no default to fall back on, so it refuses. The
// message is part of the contract, and nothing may be stored.
TYPED_TEST(StoreContract, JobsRecordRefusesEmptyState) {
  Store& s = this->S();
  const auto r = s.RecordJob(this->ctx_, MakeJob("centre", "AuditLogin"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "record job: state is required");
  EXPECT_TRUE(Val(s.ListJobs(this->ctx_)).empty());
}

// ===========================================================================
// Events, alarms and metrics.

TYPED_TEST(StoreContract, EventsStampedWhenIDOrTimeEmpty) {
  Store& s = this->S();
  // The event has neither id nor time, and the store supplies both: a drawn id and its clock's
  // present. The remaining fields come back as given.
  Done(s.AppendEvent(this->ctx_, Event{.severity = "info", .kind = "HostPhaseChange",
                                       .objectType = "host", .objectName = "node1",
                                       .message = "Pending -> Ready"}));
  const auto list = Val(s.ListEvents(this->ctx_, 10));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(IsUID(list[0].id)) << list[0].id;
  EXPECT_EQ(U(list[0].time), U(kStart));
  EXPECT_EQ(list[0].severity, "info");
  EXPECT_EQ(list[0].kind, "HostPhaseChange");
  EXPECT_EQ(list[0].objectType, "host");
  EXPECT_EQ(list[0].objectName, "node1");
  EXPECT_EQ(list[0].message, "Pending -> Ready");
}

TYPED_TEST(StoreContract, EventsListedNewestFirstWithinLimit) {
  Store& s = this->S();
  const Time t1 = At("2024-03-01T09:00:00Z");
  const Time t2 = At("2024-03-01T09:05:00.5Z");
  // This event brings its own id and a time an hour before the store clock, and both are kept. The
  // listing then goes by the event's time, newest first.
  Done(s.AppendEvent(this->ctx_, Event{.id = "e1", .time = t1, .severity = "warn",
                                       .kind = "AlarmRaised", .message = "first"}));
  Done(s.AppendEvent(this->ctx_, Event{.id = "e2", .time = t2, .severity = "error",
                                       .kind = "AlarmRaised", .message = "second"}));
  const auto all = Val(s.ListEvents(this->ctx_, 3));  // more than held: both
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "e2");
  EXPECT_EQ(U(all[0].time), U(t2));
  EXPECT_EQ(all[1].id, "e1");
  EXPECT_EQ(all[1].message, "first");
  const auto one = Val(s.ListEvents(this->ctx_, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "e2");
}

std::optional<Alarm> FindAlarm(const std::vector<Alarm>& alarms, const std::string& rule,
                               const std::string& object) {
  // The order of alarms is up to each store, so the cases look one up by rule and object name, the
  // pair that identifies it. The result is a copy, which matters because some callers pass a
  // temporary list that is gone after the call.
  for (const Alarm& a : alarms) {
    if (a.rule == rule && a.objectName == object) return a;
  }
  return std::nullopt;
}

Alarm MakeAlarm(const std::string& severity, const std::string& message) {
  // The rule and the object are fixed, so two calls describe the same alarm with another severity
  // or message. raisedAt stays unset and is stamped by the store on the first raise.
  return Alarm{.rule = "HostOffline", .severity = severity, .objectType = "host",
               .objectName = "node1", .message = message};
}

// The result is true when an alarm is newly raised and false when a standing one is refreshed, so
// a caller can announce an alarm once. A refresh takes over severity and message; the object type
// and the time of the first raise stay.
TYPED_TEST(StoreContract, AlarmsUpsertRaisesOnceAndRefreshesMessage) {
  Store& s = this->S();
  EXPECT_TRUE(Val(s.UpsertAlarm(this->ctx_, MakeAlarm("warn", "silent for 2m"))));
  this->Tick(1min);
  Alarm again = MakeAlarm("error", "silent for 3m");
  again.objectType = "vm";                        // kept from the first raise
  again.raisedAt = At("2001-01-01T00:00:00Z");  // likewise
  EXPECT_FALSE(Val(s.UpsertAlarm(this->ctx_, again)));
  Alarm other = MakeAlarm("warn", "silent");
  other.objectName = "node2";
  // Another object under the same rule is an alarm of its own: it counts as newly raised and is
  // stamped 10:01, while the first keeps 10:00.
  EXPECT_TRUE(Val(s.UpsertAlarm(this->ctx_, other)));

  const auto alarms = Val(s.ListAlarms(this->ctx_));
  EXPECT_EQ(alarms.size(), 2u);
  const auto a = FindAlarm(alarms, "HostOffline", "node1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->severity, "error");
  EXPECT_EQ(a->message, "silent for 3m");
  EXPECT_EQ(a->objectType, "host");
  EXPECT_EQ(U(a->raisedAt), U(kStart));
  EXPECT_FALSE(a->acknowledged);
  const auto b = FindAlarm(alarms, "HostOffline", "node2");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(U(b->raisedAt), U(kStart.Add(1min)));
}

TYPED_TEST(StoreContract, AlarmsAcknowledgementSurvivesUpsert) {
  Store& s = this->S();
  const Time raised = At("2024-02-29T23:00:00Z");
  Alarm first = MakeAlarm("warn", "silent");
  // A first raise may bring its own time. It is kept through the acknowledgement and the later
  // upsert, which brings none.
  first.raisedAt = raised;
  EXPECT_TRUE(Val(s.UpsertAlarm(this->ctx_, first)));
  const Time acked = this->Tick(5min);
  Done(s.AcknowledgeAlarm(this->ctx_, "HostOffline", "node1", "alice"));
  this->Tick(5min);
  // The condition still holds, so this only refreshes the alarm. The message is new, while the
  // acknowledgement by alice at 10:05 must not be lost, or each check would raise it afresh for
  // the operator.
  EXPECT_FALSE(Val(s.UpsertAlarm(this->ctx_, MakeAlarm("error", "still silent"))));

  auto a = FindAlarm(Val(s.ListAlarms(this->ctx_)), "HostOffline", "node1");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->acknowledged);
  EXPECT_EQ(a->ackedBy, "alice");
  EXPECT_EQ(U(a->ackedAt), U(acked));
  EXPECT_EQ(U(a->raisedAt), U(raised));
  EXPECT_EQ(a->message, "still silent");

  // Acknowledging again overwrites who and when.
  const Time reacked = this->Tick(1min);
  Done(s.AcknowledgeAlarm(this->ctx_, "HostOffline", "node1", "bob"));
  a = FindAlarm(Val(s.ListAlarms(this->ctx_)), "HostOffline", "node1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ackedBy, "bob");
  EXPECT_EQ(U(a->ackedAt), U(reacked));
}

// Clearing tells whether there was an alarm to clear: true first, false the second time. A raise
// after that starts over, with a new time, here 11:00, and nothing left of the earlier
// acknowledgement.
TYPED_TEST(StoreContract, AlarmsClearThenUpsertRaisesAnewUnacknowledged) {
  Store& s = this->S();
  EXPECT_TRUE(Val(s.UpsertAlarm(this->ctx_, MakeAlarm("warn", "silent"))));
  Done(s.AcknowledgeAlarm(this->ctx_, "HostOffline", "node1", "alice"));
  EXPECT_TRUE(Val(s.ClearAlarm(this->ctx_, "HostOffline", "node1")));
  EXPECT_FALSE(Val(s.ClearAlarm(this->ctx_, "HostOffline", "node1")));
  EXPECT_TRUE(Val(s.ListAlarms(this->ctx_)).empty());

  const Time t = this->Tick(1h);
  EXPECT_TRUE(Val(s.UpsertAlarm(this->ctx_, MakeAlarm("warn", "silent again"))));
  const auto a = FindAlarm(Val(s.ListAlarms(this->ctx_)), "HostOffline", "node1");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->acknowledged);
  EXPECT_EQ(a->ackedBy, "");
  EXPECT_EQ(U(a->raisedAt), U(t));
  EXPECT_EQ(a->message, "silent again");
}

// Acknowledging an alarm that does not stand succeeds and creates nothing. With one raised, both
// parts of the key have to match: neither the same rule on node2 nor the rule VMDown on node1 may
// touch it.
TYPED_TEST(StoreContract, AlarmsUnknownClearAndAcknowledgeChangeNothing) {
  Store& s = this->S();
  EXPECT_FALSE(Val(s.ClearAlarm(this->ctx_, "HostOffline", "node1")));
  Done(s.AcknowledgeAlarm(this->ctx_, "HostOffline", "node1", "alice"));
  EXPECT_TRUE(Val(s.ListAlarms(this->ctx_)).empty());
  EXPECT_TRUE(Val(s.UpsertAlarm(this->ctx_, MakeAlarm("warn", "silent"))));
  Done(s.AcknowledgeAlarm(this->ctx_, "HostOffline", "node2", "alice"));
  EXPECT_FALSE(Val(s.ClearAlarm(this->ctx_, "VMDown", "node1")));
  const auto a = FindAlarm(Val(s.ListAlarms(this->ctx_)), "HostOffline", "node1");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->acknowledged);
}

std::vector<std::string> SampleTimes(const std::vector<MetricSample>& samples) {
  // Reduces samples to their times as text, in the order they came, so one comparison shows which
  // samples are left and how they are sorted.
  std::vector<std::string> out;
  for (const auto& m : samples) out.push_back(U(m.time));
  return out;
}

TYPED_TEST(StoreContract, MetricsSamplesExactly24HoursApartAreKept) {
  Store& s = this->S();
  const Time t0 = At("2024-03-01T00:00:00Z");
  Done(s.AppendMetric(this->ctx_, "host", "node1", MetricSample{t0, 10, 1000}));
  // The cut is exclusive: a sample exactly 24 hours older than the one being added stays.
  Done(s.AppendMetric(this->ctx_, "host", "node1", MetricSample{t0.Add(24h), 20, 2000}));
  // Listing leaves out a sample at the bound itself, so the bound is set one second before the
  // first sample.
  const auto got = Val(s.ListMetrics(this->ctx_, "host", "node1", t0.Add(-1s)));
  EXPECT_EQ(SampleTimes(got), (std::vector<std::string>{U(t0), U(t0.Add(24h))}));
}

TYPED_TEST(StoreContract, MetricsSamplesMoreThan24HoursOlderAreDropped) {
  Store& s = this->S();
  const Time t0 = At("2024-03-01T00:00:00Z");
  Done(s.AppendMetric(this->ctx_, "host", "node1", MetricSample{t0, 10, 1000}));
  Done(s.AppendMetric(this->ctx_, "host", "node1", MetricSample{t0.Add(1h), 15, 1500}));
  // Adding this sample drops what lies more than 24 hours before it, that is, before 00:00:01 on
  // the first day. t0 goes and t0 + 1h stays. The age is measured from the new sample: the store
  // clock stands at 10:00 of that first day, when t0 is only ten hours old.
  Done(s.AppendMetric(this->ctx_, "host", "node1", MetricSample{t0.Add(24h + 1s), 20, 2000}));
  const auto got = Val(s.ListMetrics(this->ctx_, "host", "node1", t0.Add(-1s)));
  EXPECT_EQ(SampleTimes(got), (std::vector<std::string>{U(t0.Add(1h)), U(t0.Add(24h + 1s))}));
}

TYPED_TEST(StoreContract, MetricsListStrictlyAfterSinceAndPerSeries) {
  Store& s = this->S();
  const Time t0 = At("2024-03-01T00:00:00Z");
  // 2 to the power of 40 does not fit in 32 bits, so a store that narrowed the byte count would
  // return another number.
  const uint64_t big = uint64_t{1} << 40;
  for (int i = 0; i < 3; ++i) {
    Done(s.AppendMetric(this->ctx_, "host", "node1",
                        MetricSample{t0.Add(i * 1min), 10 + i, big + static_cast<uint64_t>(i)}));
  }
  // A series is keyed by object type and name together. These two samples share one half of the
  // key each with the series read below and must not appear in it.
  Done(s.AppendMetric(this->ctx_, "vm", "node1", MetricSample{t0, 99, 1}));
  Done(s.AppendMetric(this->ctx_, "host", "node2", MetricSample{t0, 98, 2}));

  const auto got = Val(s.ListMetrics(this->ctx_, "host", "node1", t0));
  ASSERT_EQ(got.size(), 2u);  // the sample at since itself is left out
  EXPECT_EQ(U(got[0].time), U(t0.Add(1min)));
  EXPECT_EQ(got[0].cpuPercent, 11);
  EXPECT_EQ(got[0].memUsedBytes, big + 1);
  EXPECT_EQ(U(got[1].time), U(t0.Add(2min)));

  const auto vm = Val(s.ListMetrics(this->ctx_, "vm", "node1", Time()));
  ASSERT_EQ(vm.size(), 1u);
  EXPECT_EQ(vm[0].cpuPercent, 99);
  EXPECT_TRUE(Val(s.ListMetrics(this->ctx_, "vm", "node9", Time())).empty());
}

// A sample without a time is given the store clock's. The read uses a zero bound, and as listing
// takes only what lies strictly after it, a sample stored with its zero time would be missing.
TYPED_TEST(StoreContract, MetricsZeroTimeIsStamped) {
  Store& s = this->S();
  Done(s.AppendMetric(this->ctx_, "vm", "web01", MetricSample{Time(), 42, 4096}));
  const auto got = Val(s.ListMetrics(this->ctx_, "vm", "web01", Time()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(U(got[0].time), U(kStart));
  EXPECT_EQ(got[0].cpuPercent, 42);
  EXPECT_EQ(got[0].memUsedBytes, 4096u);
}

// ===========================================================================
// Users, sessions and settings.

TYPED_TEST(StoreContract, UsersPutStampsUpdatedAtAndReplaces) {
  Store& s = this->S();
  // The last field is an update time in 2001. The store overrides it with its own clock, on the
  // first put and on the replacement alike.
  types::User u{"alice", "$2b$10$hash1", "admin", "local", At("2001-01-01T00:00:00Z")};
  Done(s.PutUser(this->ctx_, u));
  auto got = Val(s.GetUser(this->ctx_, "alice"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PasswordHash, "$2b$10$hash1");
  EXPECT_EQ(got->role, "admin");
  EXPECT_EQ(got->source, "local");
  EXPECT_EQ(U(got->updatedAt), U(kStart));

  const Time t = this->Tick(1h);
  u.PasswordHash = "$2b$10$hash2";
  u.role = "operator";
  Done(s.PutUser(this->ctx_, u));
  got = Val(s.GetUser(this->ctx_, "alice"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PasswordHash, "$2b$10$hash2");
  EXPECT_EQ(got->role, "operator");
  EXPECT_EQ(U(got->updatedAt), U(t));
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 1);
}

// User names are exact, so admin and Admin are two accounts. Deleting one, or giving it another
// role, has no effect on the other.
TYPED_TEST(StoreContract, UsersNamesMatchExactly) {
  Store& s = this->S();
  Done(s.PutUser(this->ctx_, types::User{.username = "admin", .role = "admin"}));
  EXPECT_FALSE(Val(s.GetUser(this->ctx_, "Admin")).has_value());
  Done(s.DeleteUser(this->ctx_, "Admin"));
  EXPECT_TRUE(Val(s.GetUser(this->ctx_, "admin")).has_value());
  Done(s.PutUser(this->ctx_, types::User{.username = "Admin", .role = "readonly"}));
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 2);
  const auto got = Val(s.GetUser(this->ctx_, "admin"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->role, "admin");
}

TYPED_TEST(StoreContract, UsersListedByNameAndCounted) {
  Store& s = this->S();
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 0);
  EXPECT_TRUE(Val(s.ListUserViews(this->ctx_)).empty());
  Done(s.PutUser(this->ctx_, types::User{"carol", "h", "readonly", "ldap", {}}));
  // carol was stored at 10:00:00; the other two follow at 10:00:01. The views come by name all the
  // same, not by time.
  this->Tick();
  Done(s.PutUser(this->ctx_, types::User{"alice", "h", "admin", "", {}}));
  Done(s.PutUser(this->ctx_, types::User{"bob", "h", "operator", "local", {}}));
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 3);  // directory users count too

  const auto views = Val(s.ListUserViews(this->ctx_));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].username, "alice");
  EXPECT_EQ(views[0].role, "admin");
  // An empty source is returned as it was stored and is not turned into "local".
  EXPECT_EQ(views[0].source, "");
  EXPECT_EQ(U(views[0].updatedAt), U(kStart.Add(1s)));
  EXPECT_EQ(views[1].username, "bob");
  EXPECT_EQ(views[2].username, "carol");
  EXPECT_EQ(views[2].source, "ldap");
  EXPECT_EQ(U(views[2].updatedAt), U(kStart));
}

TYPED_TEST(StoreContract, UsersDeleteKeepsSessionsUntilDeletedForUser) {
  Store& s = this->S();
  const Time exp = At("2030-01-01T00:00:00Z");
  Done(s.PutUser(this->ctx_, types::User{.username = "dave", .role = "operator"}));
  Done(s.PutSession(this->ctx_, Session{"h1", "dave", "operator", exp}));
  Done(s.PutSession(this->ctx_, Session{"h2", "dave", "operator", exp}));
  Done(s.PutSession(this->ctx_, Session{"h3", "erin", "admin", exp}));
  Done(s.PutSession(this->ctx_, Session{"h4", "Dave", "admin", exp}));

  // Deleting the account leaves its sessions in place, so a caller that wants them ended has to
  // call DeleteSessionsForUser as well. Repeating the delete is no error.
  Done(s.DeleteUser(this->ctx_, "dave"));
  Done(s.DeleteUser(this->ctx_, "dave"));
  EXPECT_FALSE(Val(s.GetUser(this->ctx_, "dave")).has_value());
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 0);
  EXPECT_TRUE(Val(s.GetSession(this->ctx_, "h1")).has_value());

  // Both of dave's sessions go. erin's stays, and so does the one for Dave, since the user name
  // has to match exactly.
  Done(s.DeleteSessionsForUser(this->ctx_, "dave"));
  EXPECT_FALSE(Val(s.GetSession(this->ctx_, "h1")).has_value());
  EXPECT_FALSE(Val(s.GetSession(this->ctx_, "h2")).has_value());
  EXPECT_TRUE(Val(s.GetSession(this->ctx_, "h3")).has_value());
  EXPECT_TRUE(Val(s.GetSession(this->ctx_, "h4")).has_value());
  Done(s.DeleteSessionsForUser(this->ctx_, "nobody"));
}

// CreateFirstUser stores a user only while there are none, and its result says whether it did. The
// comparison is with the number of accounts and not with the name, so a different name is refused
// just the same.
TYPED_TEST(StoreContract, UsersCreateFirstUserOnlyIntoAnEmptyStore) {
  Store& s = this->S();
  types::User first{"root-admin", "$2b$10$first", "admin", "local", At("2001-01-01T00:00:00Z")};
  EXPECT_TRUE(Val(s.CreateFirstUser(this->ctx_, first)));
  auto got = Val(s.GetUser(this->ctx_, "root-admin"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PasswordHash, "$2b$10$first");
  EXPECT_EQ(got->role, "admin");
  EXPECT_EQ(got->source, "local");
  EXPECT_EQ(U(got->updatedAt), U(kStart));

  // A second first user, even under the same name, changes nothing.
  this->Tick();
  types::User again{"root-admin", "$2b$10$other", "readonly", "local", {}};
  EXPECT_FALSE(Val(s.CreateFirstUser(this->ctx_, again)));
  EXPECT_FALSE(Val(s.CreateFirstUser(this->ctx_, types::User{.username = "b", .role = "admin"})));
  got = Val(s.GetUser(this->ctx_, "root-admin"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PasswordHash, "$2b$10$first");
  EXPECT_EQ(U(got->updatedAt), U(kStart));
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 1);

  // A directory account counts as a user; with every account gone the
  // store takes a first user again.
  Done(s.DeleteUser(this->ctx_, "root-admin"));
  Done(s.PutUser(this->ctx_, types::User{"dir", "", "operator", "ldap", {}}));
  EXPECT_FALSE(Val(s.CreateFirstUser(this->ctx_, first)));
  Done(s.DeleteUser(this->ctx_, "dir"));
  EXPECT_TRUE(Val(s.CreateFirstUser(this->ctx_, first)));
}

TYPED_TEST(StoreContract, UsersCreateFirstUserHasOneWinnerUnderConcurrency) {
  Store& s = this->S();
  constexpr int kCallers = 8;
  // The same scheme as for templates: 1 for the caller whose user was stored, 0 for one that was
  // refused, -1 for an error. Each caller brings a different name, so a check on the name alone
  // would let several through.
  std::vector<int> won(kCallers, -1);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        types::User u{"admin" + std::to_string(i), "$2b$10$h", "admin", "local", {}};
        auto r = s.CreateFirstUser(this->ctx_, u);
        won[i] = r ? (*r ? 1 : 0) : -1;
      });
    }
  }
  // One winner, seven refusals and a single account. Checking for users and storing the new one
  // therefore has to be one step in the store.
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
  EXPECT_EQ(std::count(won.begin(), won.end(), 0), kCallers - 1);
  EXPECT_EQ(Val(s.CountUsers(this->ctx_)), 1);
}

// GetSession does not judge the expiry. This session ran out at 09:00 while the clock stands at
// 10:00, and it is still returned, so the caller has to compare expires itself.
TYPED_TEST(StoreContract, SessionsExpiredSessionIsReturned) {
  Store& s = this->S();
  const Time expired = kStart.Add(-1h);
  Done(s.PutSession(this->ctx_, Session{"hash", "alice", "admin", expired}));
  const auto got = Val(s.GetSession(this->ctx_, "hash"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tokenHash, "hash");
  EXPECT_EQ(got->username, "alice");
  EXPECT_EQ(got->role, "admin");
  EXPECT_EQ(U(got->expires), U(expired));
  EXPECT_FALSE(Val(s.GetSession(this->ctx_, "other")).has_value());
}

TYPED_TEST(StoreContract, SessionsDeleteExpiredKeepsOneExpiringAtTheInstant) {
  Store& s = this->S();
  const Time cut = At("2024-03-01T12:00:00Z");
  // Expires at 11:59:59.999999. The store clock says 10:00, so by that clock the session is still
  // good, yet it is deleted: the instant passed in decides. Only sessions that expire before it
  // go, and the one expiring exactly then stays.
  Done(s.PutSession(this->ctx_, Session{"before", "alice", "admin", cut.Add(-1us)}));
  Done(s.PutSession(this->ctx_, Session{"at", "alice", "admin", cut}));
  Done(s.PutSession(this->ctx_, Session{"after", "bob", "readonly", cut.Add(1h)}));
  Done(s.DeleteExpiredSessions(this->ctx_, cut));
  EXPECT_FALSE(Val(s.GetSession(this->ctx_, "before")).has_value());
  EXPECT_TRUE(Val(s.GetSession(this->ctx_, "at")).has_value());
  EXPECT_TRUE(Val(s.GetSession(this->ctx_, "after")).has_value());
}

TYPED_TEST(StoreContract, SessionsPutReplacesAndDeleteIsIdempotent) {
  Store& s = this->S();
  Done(s.PutSession(this->ctx_, Session{"hash", "alice", "admin", kStart.Add(1h)}));
  const Time slid = kStart.Add(2h);
  // The token hash is the key. A second put replaces user, role and expiry together, which is also
  // how a session's expiry is moved on.
  Done(s.PutSession(this->ctx_, Session{"hash", "bob", "readonly", slid}));
  const auto got = Val(s.GetSession(this->ctx_, "hash"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->username, "bob");
  EXPECT_EQ(got->role, "readonly");
  EXPECT_EQ(U(got->expires), U(slid));
  Done(s.DeleteSession(this->ctx_, "hash"));
  Done(s.DeleteSession(this->ctx_, "hash"));
  EXPECT_FALSE(Val(s.GetSession(this->ctx_, "hash")).has_value());
}

// A setting that was never written reads as an empty string, without an error. It cannot be told
// from one that was stored empty, so callers have to treat the two alike. Keys match by letter
// case, and the value is plain text even when it looks like JSON.
TYPED_TEST(StoreContract, SettingsNeverWrittenReadEmpty) {
  Store& s = this->S();
  EXPECT_EQ(Val(s.GetSetting(this->ctx_, "alarm.webhookURL")), "");
  Done(s.PutSetting(this->ctx_, "alarm.webhookURL", "https://hooks.example/a"));
  EXPECT_EQ(Val(s.GetSetting(this->ctx_, "alarm.webhookURL")), "https://hooks.example/a");
  EXPECT_EQ(Val(s.GetSetting(this->ctx_, "alarm.webhookurl")), "");
  Done(s.PutSetting(this->ctx_, "alarm.webhookURL", R"(["b"])"));
  EXPECT_EQ(Val(s.GetSetting(this->ctx_, "alarm.webhookURL")), R"(["b"])");
  Done(s.PutSetting(this->ctx_, "alarm.webhookURL", ""));
  EXPECT_EQ(Val(s.GetSetting(this->ctx_, "alarm.webhookURL")), "");
}

// ===========================================================================
// Text: U+0000 is refused in every record both stores keep, as bad input
// naming the record, and nothing of the record is stored.

TYPED_TEST(StoreContract, TextWithNULIsRefusedAsInvalid) {
  Store& s = this->S();
  const Context& ctx = this->ctx_;
  // The length has to be given: a string built from the literal alone would stop at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  auto withLabel = [&](types::ObjectMeta& meta) { meta.labels = Labels{{"k" + nul, "v"}}; };
  // One refused write: write attempts it, named is how the error must name the record, and stored
  // tells whether anything was kept after all.
  struct Case {
    const char* what;
    std::string named;  // how the refusal names the record
    std::function<Status()> write;
    std::function<bool()> stored;
  };
  // The expected names are raw strings, so \x00 in them is four visible characters: the refusal
  // spells the NUL out and does not repeat it. Where the name itself holds a NUL, stored looks at
  // the whole list or the count of users instead of asking for that name. This works because the
  // cases before it stored nothing either.
  const std::vector<Case> cases = {
      {"host spec", R"(host "h1")",
       [&] { return AsStatus(s.PutDesiredHost(ctx, MakeHost("h1", "a" + nul + "b"))); },
       [&] { return Val(s.GetDesiredHost(ctx, "h1")).has_value(); }},
      {"host label key", R"(host "h2")",
       [&] {
         types::Host h = MakeHost("h2");
         withLabel(h.meta);
         return AsStatus(s.PutDesiredHost(ctx, h));
       },
       [&] { return Val(s.GetDesiredHost(ctx, "h2")).has_value(); }},
      {"host name", R"(host "h\x003")",
       [&] { return AsStatus(s.PutDesiredHost(ctx, MakeHost("h" + nul + "3"))); },
       [&] { return !Val(s.ListHosts(ctx)).empty(); }},
      {"cluster", R"(cluster "c1")",
       [&] { return AsStatus(s.PutCluster(ctx, MakeCluster("c1", nul))); },
       [&] { return Val(s.GetCluster(ctx, "c1")).has_value(); }},
      {"vm", R"(vm "v1")", [&] { return AsStatus(s.PutVM(ctx, MakeVM("v1", "h" + nul))); },
       [&] { return Val(s.GetVM(ctx, "v1")).has_value(); }},
      {"secret value", R"(secret "s1")",
       [&] {
         return s.PutSecret(ctx, types::Secret{"s1", "LocalCredential", {{"password", "p" + nul}}});
       },
       [&] { return Val(s.GetSecret(ctx, "s1")).has_value(); }},
      {"secret key", R"(secret "s2")",
       [&] {
         return s.PutSecret(ctx, types::Secret{"s2", "LocalCredential", {{nul, "p"}}});
       },
       [&] { return Val(s.GetSecret(ctx, "s2")).has_value(); }},
      {"user", R"(user "u1")",
       [&] {
         return s.PutUser(ctx, types::User{"u1", "$2b$10$x", "admin" + nul, "local", {}});
       },
       [&] { return Val(s.GetUser(ctx, "u1")).has_value(); }},
      {"user name", R"(user "u\x002")",
       [&] {
         return s.PutUser(ctx, types::User{"u" + nul + "2", "$2b$10$x", "admin", "local", {}});
       },
       [&] { return Val(s.CountUsers(ctx)) != 0; }},
      {"first user", R"(user "u3")",
       [&] {
         return AsStatus(
             s.CreateFirstUser(ctx, types::User{"u3", "h" + nul, "admin", "local", {}}));
       },
       [&] { return Val(s.CountUsers(ctx)) != 0; }},
      {"setting", R"(setting "smtp.host")",
       [&] { return s.PutSetting(ctx, "smtp.host", "mail" + nul); },
       [&] { return !Val(s.GetSetting(ctx, "smtp.host")).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status r = c.write();
    // Fatal, because the lines below read the error, and a write that succeeded has none.
    ASSERT_FALSE(r.has_value()) << "stored";
    EXPECT_TRUE(r.error().Is(ErrorKind::Invalid)) << r.error().message();
    // The whole message is compared, so each refused write has to name its own kind of record and
    // its key in the same form, for example: setting "smtp.host" must not contain the NUL
    // character.
    EXPECT_EQ(r.error().message(), c.named + " must not contain the NUL character");
    EXPECT_FALSE(c.stored());
  }

  // Text that merely spells the escape is text like any other.
  const std::string spelt = R"(a\u0000b\\u0000)";
  auto host = Val(s.PutDesiredHost(ctx, MakeHost("h4", spelt)));
  EXPECT_EQ(host.spec.fqdn, spelt);
  auto got = Val(s.GetDesiredHost(ctx, "h4"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->spec.fqdn, spelt);
  Done(s.PutSetting(ctx, "smtp.host", spelt));
  EXPECT_EQ(Val(s.GetSetting(ctx, "smtp.host")), spelt);

  // A key with U+0000 inside never reaches the record its start names: the
  // delete either refuses it or finds nothing, and h4 stays.
  (void)s.DeleteHost(ctx, "h4" + nul + "x");
  EXPECT_TRUE(Val(s.GetDesiredHost(ctx, "h4")).has_value());
}

// ===========================================================================
// Rules over every family: a missing record is no error, and deleting one
// succeeds.

TYPED_TEST(StoreContract, MissingRecordsAreNotFoundWithoutError) {
  Store& s = this->S();
  const Context& ctx = this->ctx_;
  types::Dvport scope;
  scope.clusterName = "c1";
  // Turns a lookup of any record type into a plain yes or no, so that all of them fit one table.
  // An error is passed on as it is and stays apart from false, which means the lookup worked and
  // found nothing.
  auto found = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return r->has_value();
  };
  // A new lookup of a single record belongs in this table. The functions hold references to s, ctx
  // and scope, so they may run only within this case.
  const std::vector<std::pair<const char*, std::function<Result<bool>()>>> lookups = {
      {"GetDesiredHost", [&] { return found(s.GetDesiredHost(ctx, "x")); }},
      {"GetStatus", [&] { return found(s.GetStatus(ctx, "x")); }},
      {"GetHost", [&] { return found(s.GetHost(ctx, "x")); }},
      {"GetCluster", [&] { return found(s.GetCluster(ctx, "x")); }},
      {"GetVM", [&] { return found(s.GetVM(ctx, "x")); }},
      {"GetSite", [&] { return found(s.GetSite(ctx, "x")); }},
      {"GetDvport", [&] { return found(s.GetDvport(ctx, scope, "x")); }},
      {"GetVMTemplate", [&] { return found(s.GetVMTemplate(ctx, "x")); }},
      {"GetClusterBlueprint", [&] { return found(s.GetClusterBlueprint(ctx, "x")); }},
      {"GetClusterUpdateRun", [&] { return found(s.GetClusterUpdateRun(ctx, "x")); }},
      {"GetMigrationSource", [&] { return found(s.GetMigrationSource(ctx, "x")); }},
      {"GetMigration", [&] { return found(s.GetMigration(ctx, "x")); }},
      {"GetEvacuation", [&] { return found(s.GetEvacuation(ctx, "x")); }},
      {"GetRunbook", [&] { return found(s.GetRunbook(ctx, "x")); }},
      {"GetRunbookRun", [&] { return found(s.GetRunbookRun(ctx, "x")); }},
      {"GetSecret", [&] { return found(s.GetSecret(ctx, "x")); }},
      {"GetUser", [&] { return found(s.GetUser(ctx, "x")); }},
      {"GetSession", [&] { return found(s.GetSession(ctx, "x")); }},
  };
  for (const auto& [what, lookup] : lookups) {
    SCOPED_TRACE(what);
    const Result<bool> r = lookup();
    // Ends the case on an error, since *r has no value to read then.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(*r);
  }

  // Beside the deletes by name there are two that cover many records, all sessions of a user and
  // all expired ones. They too have to succeed when nothing matches.
  const std::vector<std::pair<const char*, std::function<Status()>>> deletes = {
      {"DeleteHost", [&] { return s.DeleteHost(ctx, "x"); }},
      {"DeleteCluster", [&] { return s.DeleteCluster(ctx, "x"); }},
      {"DeleteVM", [&] { return s.DeleteVM(ctx, "x"); }},
      {"DeleteSite", [&] { return s.DeleteSite(ctx, "x"); }},
      {"DeleteDvport", [&] { return s.DeleteDvport(ctx, scope, "x"); }},
      {"DeleteVMFolder", [&] { return s.DeleteVMFolder(ctx, types::VMFolder{"x", "c1", ""}); }},
      {"DeleteVMTemplate", [&] { return s.DeleteVMTemplate(ctx, "x"); }},
      {"DeleteClusterBlueprint", [&] { return s.DeleteClusterBlueprint(ctx, "x"); }},
      {"DeleteMigrationSource", [&] { return s.DeleteMigrationSource(ctx, "x"); }},
      {"DeleteMigration", [&] { return s.DeleteMigration(ctx, "x"); }},
      {"DeleteEvacuation", [&] { return s.DeleteEvacuation(ctx, "x"); }},
      {"DeleteRunbook", [&] { return s.DeleteRunbook(ctx, "x"); }},
      {"DeleteRunbookRun", [&] { return s.DeleteRunbookRun(ctx, "x"); }},
      {"DeleteSecret", [&] { return s.DeleteSecret(ctx, "x"); }},
      {"DeleteUser", [&] { return s.DeleteUser(ctx, "x"); }},
      {"DeleteSession", [&] { return s.DeleteSession(ctx, "x"); }},
      {"DeleteSessionsForUser", [&] { return s.DeleteSessionsForUser(ctx, "x"); }},
      {"DeleteExpiredSessions", [&] { return s.DeleteExpiredSessions(ctx, kStart); }},
  };
  for (const auto& [what, del] : deletes) {
    SCOPED_TRACE(what);
    const Status r = del();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  // Nothing above created a record.
  EXPECT_TRUE(Val(s.ListHosts(ctx)).empty());
  EXPECT_TRUE(Val(s.ListClusters(ctx)).empty());
  EXPECT_TRUE(Val(s.ListVMs(ctx)).empty());
  EXPECT_EQ(Val(s.CountUsers(ctx)), 0);
}


// The list of identities is a smaller reading of the same hosts. It has to agree with ListHosts in
// number, order and both FQDNs, whichever way a host came to be known.
TYPED_TEST(StoreContract, HostsListHostIdentitiesMatchListHosts) {
  Store& s = this->S();
  EXPECT_TRUE(Val(s.ListHostIdentities(this->ctx_)).empty());
  Done(s.PutStatus(this->ctx_, "alpha", types::HostStatus{}));
  Val(s.RegisterHost(this->ctx_, "bravo", "bravo.reg.example", types::HostInventory{}));
  Val(s.PutDesiredHost(this->ctx_, MakeHost("charlie", "charlie.spec.example")));
  Val(s.PutDesiredHost(this->ctx_, MakeHost("delta", "delta.spec.example")));
  // delta is the one host with both a desired spec and a registration. Its two FQDNs differ, so
  // swapping them or letting one stand in for the other would show.
  Val(s.RegisterHost(this->ctx_, "delta", "delta.reg.example", types::HostInventory{}));
  const auto hosts = Val(s.ListHosts(this->ctx_));
  const auto ids = Val(s.ListHostIdentities(this->ctx_));
  // Fatal, because the loop below indexes both lists with the same i.
  ASSERT_EQ(ids.size(), hosts.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].name, hosts[i].name);
    EXPECT_EQ(ids[i].fqdn, hosts[i].fqdn);
    EXPECT_EQ(ids[i].desiredFQDN, hosts[i].desired.spec.fqdn);
  }
  // The literal values go beyond the comparison of the two lists, which would also pass if both
  // left out the same field. A host that only reported has neither FQDN, and the other three have
  // one or both.
  struct Want {
    const char *name, *fqdn, *desiredFQDN;
  } wants[] = {{"alpha", "", ""},
               {"bravo", "bravo.reg.example", ""},
               {"charlie", "", "charlie.spec.example"},
               {"delta", "delta.reg.example", "delta.spec.example"}};
  ASSERT_EQ(ids.size(), 4u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].name, wants[i].name);
    EXPECT_EQ(ids[i].fqdn, wants[i].fqdn) << wants[i].name;
    EXPECT_EQ(ids[i].desiredFQDN, wants[i].desiredFQDN) << wants[i].name;
  }
}

}  // namespace
}  // namespace wendrel::store
