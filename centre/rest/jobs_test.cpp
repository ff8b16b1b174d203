// The job queue over REST through the whole chain, on each store the
// centre runs on: list, get, the generic enqueue and the cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/types/library.h"
#include "api/types/vm.h"
#include "base/json.h"
#include "centre/http/http.h"
#include "centre/rest/job_rows_testing.h"
#include "centre/rest/queue_testing.h"
#include "centre/rest/reply.h"
#include "centre/store/postgres/test_support.h"

namespace wendrel::rest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::OnStore;

using JobParams = std::map<std::string, std::string>;

// Drives the job routes with HTTP requests and compares each reply with what the store holds
// afterwards. JobBody builds the request, the RestJobs fixture sends it, and the tests read the
// result back through jobs, job, jobsOfKind or the store itself. Audit records are jobs too, so
// they show up in those same reads. RestJobs runs its tests once for each store in
// testing::BothStores, while RestJobsStoreFailures uses a store whose operations can be made to
// fail through flags. The clock is moved by hand, and the expected times and list order rest on
// that.
std::string JobBody(std::string_view host, std::string_view kind, const JobParams& params = {}) {
  std::string out = "{\"hostName\":";
  json::AppendQuoted(out, host);
  out += ",\"kind\":";
  json::AppendQuoted(out, kind);
  // Empty params leave the member out altogether: JobBody("h1", "Resync") gives
  // {"hostName":"h1","kind":"Resync"}.
  if (!params.empty()) {
    out += ",\"params\":";
    out += json::Encode(params);
  }
  out += "}";
  return out;
}

// Compared with whole bodies, so the closing newline is part of the expected text.
constexpr std::string_view kNotFound = "{\"error\":\"job not found\"}\n";

// The base class depends on Factory, so its members must be reached through this-> here and in the
// typed tests.
template <class Factory>
class RestJobs : public OnStore<Factory> {
 protected:
  // Queues a job through the route and returns it as answered.
  types::Job enqueue(std::string_view host, std::string_view kind, const JobParams& params = {}) {
    // The job comes from the reply, so credentials are already missing from its params. A test
    // that needs the stored params reads job(id) instead.
    return this->queued(this->call("POST", "/api/v1/jobs", JobBody(host, kind, params)));
  }
  // Hands back the reply unchecked, because callers expect 204, 404, 409 or 500 from the same
  // request.
  http::httptest::Recorder cancel(const std::string& id) {
    return this->call("POST", "/api/v1/jobs/" + id + "/cancel");
  }
  // The list as the store gives it, each job encoded as redactJob makes it.
  std::string expectedList() {
    std::string out = "[";
    bool first = true;
    // The order is taken from the store, so this can show that the route agrees with the store but
    // not that the order is right. ListIsTheStoreOrderEachJobRedacted checks the order against
    // fixed kinds.
    for (const auto& j : this->jobs()) {
      if (!first) out += ",";
      first = false;
      out += json::Encode(redactJob(j));
    }
    return out + "]\n";
  }
};
TYPED_TEST_SUITE(RestJobs, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestJobs, EmptyQueueListsAsAnEmptyArray) {
  auto rec = this->call("GET", "/api/v1/jobs");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "[]\n");
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
}

// Replies are redacted; the agent still receives the credential while the
// job is pending.
TYPED_TEST(RestJobs, CredentialsStayOutOfEveryReplyButReachTheAgent) {
  // "Unattend" has a capital to show that credential names match whatever their case. "domain" is
  // no credential and has to survive the redaction.
  const JobParams params = {{"password", "hunter2"}, {"Unattend", "<x/>"}, {"domain", "corp"}};
  auto rec = this->call("POST", "/api/v1/jobs", JobBody("h1", "JoinDomain", params));
  ASSERT_EQ(rec.code(), 202) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  auto queued = json::Parse<types::Job>(rec.body());
  ASSERT_TRUE(queued.has_value()) << rec.body();
  // The ID is 32 lower-case hex digits; UnknownIDsAreNotFound relies on this form for its
  // upper-case check.
  EXPECT_THAT(queued->id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(queued->hostName, "h1");
  EXPECT_EQ(queued->kind, "JoinDomain");
  EXPECT_EQ(queued->state, "Pending");
  EXPECT_EQ(queued->createdBy, "admin");
  EXPECT_EQ(queued->params, (JobParams{{"domain", "corp"}}));
  // An empty message is left out, an creator is written.
  EXPECT_THAT(rec.body(), Not(HasSubstr("\"message\"")));
  EXPECT_THAT(rec.body(), HasSubstr("\"createdBy\":\"admin\""));

  auto got = this->call("GET", "/api/v1/jobs/" + queued->id);
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(got.body(), rec.body()) << "the same record, redacted the same way";
  auto list = this->call("GET", "/api/v1/jobs");
  EXPECT_EQ(list.code(), 200);
  // The enqueue reply ends in a newline. Cutting that last character and putting brackets round
  // the rest gives the exact list of one job.
  EXPECT_EQ(list.body(), "[" + rec.body().substr(0, rec.body().size() - 1) + "]\n");
  for (const auto* body : {&rec.body(), &got.body(), &list.body()}) {
    EXPECT_THAT(*body, Not(HasSubstr("hunter2")));
    EXPECT_THAT(*body, Not(HasSubstr("password")));
    // Without its first letter the word matches both "Unattend" and "unattend".
    EXPECT_THAT(*body, Not(HasSubstr("nattend")));
  }

  // The host name is compared ignoring case for the hand-out.
  auto pending = this->S().ListPendingJobsByHost(Context(), "H1");
  ASSERT_TRUE(pending.has_value());
  ASSERT_THAT(*pending, SizeIs(1));
  // All three parameters come back with the spelling they were sent with, so redaction belongs to
  // the replies and not to the pending record.
  EXPECT_EQ((*pending)[0].params, params);
}

TYPED_TEST(RestJobs, EnqueueRefusesBadBodiesAndQueuesNothing) {
  struct Case {
    const char* label;
    std::string body;
    std::string reply;  // a whole reply, or the start of one ending in "…"
  };
  // Shared by the last four cases. A null host name counts as missing, just like an absent one.
  const std::string required = "{\"error\":\"hostName and kind are required\"}\n";
  // The first two cases show that a client can choose neither the state nor the ID of a job:
  // members the route doesn't know are refused, not ignored. In the size case the blob alone is 1
  // << 20 = 1,048,576 bytes, so the JSON around it takes the body past 1 MiB.
  const Case cases[] = {
      {"a state member", R"({"hostName":"h1","kind":"Resync","state":"Succeeded"})",
       "{\"error\":\"invalid job body: json: unknown field \\\"state\\\"\"}\n"},
      {"an id member", R"({"id":"x","hostName":"h1","kind":"Resync"})",
       "{\"error\":\"invalid job body: json: unknown field \\\"id\\\"\"}\n"},
      {"empty body", "", "{\"error\":\"invalid job body: EOF\"}\n"},
      {"not an object", "[1]", "{\"error\":\"invalid job body: json: …"},
      {"a number as parameter", R"({"hostName":"h1","kind":"Resync","params":{"n":1}})",
       "{\"error\":\"invalid job body: json: …"},
      {"broken JSON", R"({"hostName":"h1",)", "{\"error\":\"invalid job body: …"},
      {"over 1 MiB",
       JobBody("h1", "Resync", {{"blob", std::string(1 << 20, 'x')}}),
       "{\"error\":\"invalid job body: http: request body too large\"}\n"},
      {"no kind", R"({"hostName":"h1"})", required},
      {"empty kind", R"({"hostName":"h1","kind":""})", required},
      {"no host name", R"({"kind":"Resync"})", required},
      {"null host name", R"({"hostName":null,"kind":"Resync"})", required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("POST", "/api/v1/jobs", c.body);
    EXPECT_EQ(rec.code(), 400);
    // The ellipsis is one character but three bytes in UTF-8, hence the 3 taken off the size. What
    // remains is the fixed start of the reply; the parser's own wording after it is left open.
    if (c.reply.ends_with("…")) {
      EXPECT_THAT(rec.body(), StartsWith(c.reply.substr(0, c.reply.size() - 3)));
    } else {
      EXPECT_EQ(rec.body(), c.reply);
    }
  }
  // Checked once after the loop: a job queued by any of the cases would still be in the store.
  EXPECT_THAT(this->jobs(), IsEmpty());
}

// Nothing but the two names is checked: an unknown kind for an unknown
// host is queued as sent, and no audit record comes with it.
TYPED_TEST(RestJobs, AnyKindForAnyHostIsQueuedAsSent) {
  // The spaces around the host name are deliberate: they must come back untrimmed.
  const types::Job made = this->enqueue(" Odd-Host ", "MadeUpKind", {{"x", "1"}});
  ASSERT_FALSE(made.id.empty());
  auto all = this->jobs();
  // An audit record would be listed as a second job, so a size of one rules it out.
  ASSERT_THAT(all, SizeIs(1)) << "no audit record";
  EXPECT_EQ(all[0].hostName, " Odd-Host ");
  EXPECT_EQ(all[0].kind, "MadeUpKind");
  EXPECT_EQ(all[0].state, "Pending");
  EXPECT_EQ(all[0].params, (JobParams{{"x", "1"}}));
  // Members match ignoring case, as everywhere.
  auto rec = this->call("POST", "/api/v1/jobs", R"({"HOSTNAME":"h2","Kind":"Resync"})");
  EXPECT_EQ(rec.code(), 202) << rec.body();

  // Without sign-in the creator is "system".
  this->srv_->SetAuth(false);
  // Sent straight to the handler instead of through the fixture's call.
  auto anon = http::httptest::Do(this->handler_, "POST", "/api/v1/jobs", JobBody("h3", "Resync"));
  EXPECT_EQ(anon.code(), 202);
  // A reply that doesn't parse falls back to an empty Job, so the check fails on the creator
  // instead of reading a missing value.
  EXPECT_EQ(json::Parse<types::Job>(anon.body()).value_or(types::Job{}).createdBy, "system");
}

TYPED_TEST(RestJobs, UnknownIDsAreNotFound) {
  // One real job is queued first, so that the 404s don't merely come from an empty queue and there
  // is an ID to change the case of.
  this->enqueue("h1", "Resync");
  // One ID has the right form and one hasn't. Both get the same 404; a malformed ID has no error
  // of its own.
  for (const char* id : {"0123456789abcdef0123456789abcdef", "nope"}) {
    SCOPED_TRACE(id);
    auto got = this->call("GET", std::string("/api/v1/jobs/") + id);
    EXPECT_EQ(got.code(), 404);
    EXPECT_EQ(got.body(), kNotFound);
    auto rec = this->cancel(id);
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.body(), kNotFound);
  }
  // The ID is compared exactly.
  const std::string id = this->jobs()[0].id;
  std::string upper = id;
  // std::toupper is undefined for negative values, so each char goes through unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An ID made up of digits alone has no other spelling, and asking for it would rightly find the
  // job.
  if (upper != id) {
    EXPECT_EQ(this->call("GET", "/api/v1/jobs/" + upper).code(), 404);
  }
  // A cancel that finds no job must not leave an audit record either.
  EXPECT_THAT(this->jobsOfKind("CancelJob"), IsEmpty());
}

TYPED_TEST(RestJobs, CancelEndsAPendingJobOnceAndAuditsItOnItsHost) {
  const types::Job queued = this->enqueue("h1", "Resync");
  // With the clock moved on, updatedAt can equal Now() only if the cancel itself stamped the job.
  this->clock_.Advance(5s);
  auto rec = this->cancel(queued.id);
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(rec.headers().has("Content-Type"));

  auto stored = this->job(queued.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, "Cancelled");
  EXPECT_EQ(stored->message, "cancelled by admin");
  EXPECT_EQ(stored->updatedAt, this->clock_.Now());
  // No longer handed to the agent.
  EXPECT_THAT(*this->S().ListPendingJobsByHost(Context(), "h1"), IsEmpty());

  // The audit record is a job of kind "CancelJob" under the cancelled job's host, created as
  // finished. Its params point back to the job by ID and kind.
  auto audits = this->jobsOfKind("CancelJob");
  ASSERT_THAT(audits, SizeIs(1));
  EXPECT_EQ(audits[0].hostName, "h1");
  EXPECT_EQ(audits[0].state, "Succeeded");
  EXPECT_EQ(audits[0].message, "cancelled Resync job");
  EXPECT_EQ(audits[0].createdBy, "admin");
  EXPECT_EQ(audits[0].params, (JobParams{{"jobId", queued.id}, {"kind", "Resync"}}));
  // The audit shares host h1 with the real jobs, so a pending one would be handed to that host's
  // agent as work.
  EXPECT_THAT(*this->S().ListPendingJobsByHost(Context(), "h1"), IsEmpty())
      << "the audit record is never pending";

  // The second cancel meets the state the first one stored and names it in the reply. The audit
  // count staying at one shows that the refusal isn't recorded.
  auto again = this->cancel(queued.id);
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(again.body(), "{\"error\":\"job already finished (Cancelled)\"}\n");
  EXPECT_THAT(this->jobsOfKind("CancelJob"), SizeIs(1));
}

// Only the three finished states, spelt exactly, refuse a cancel.
TYPED_TEST(RestJobs, CancelRefusesOnlyFinishedStates) {
  struct Case {
    const char* state;
    int status;
  };
  // "succeeded" in lower case and "Unknown" can be cancelled: a state that isn't exactly one of
  // the three finished ones counts as unfinished.
  const Case cases[] = {
      {"Succeeded", 409}, {"Failed", 409},   {"Cancelled", 409},
      {"Running", 204},   {"Pending", 204},  {"succeeded", 204},
      {"Unknown", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const types::Job queued = this->enqueue("h1", "Resync");
    // Enqueue already leaves the job "Pending". For the other states the message "as reported" is
    // a marker: after a refusal it must still be there.
    if (std::string_view(c.state) != "Pending") {
      ASSERT_TRUE(this->S().UpdateJobState(Context(), queued.id, c.state, "as reported"));
    }
    auto rec = this->cancel(queued.id);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    auto stored = this->job(queued.id);
    ASSERT_TRUE(stored.has_value());
    if (c.status == 409) {
      EXPECT_EQ(rec.body(),
                std::string("{\"error\":\"job already finished (") + c.state + ")\"}\n");
      EXPECT_EQ(stored->state, c.state);
      EXPECT_EQ(stored->message, "as reported");
    } else {
      EXPECT_EQ(stored->state, "Cancelled");
    }
  }
  // Of the seven cases, Running, Pending, succeeded and Unknown are cancelled and leave one audit
  // each; the three refusals leave none.
  EXPECT_THAT(this->jobsOfKind("CancelJob"), SizeIs(4));
}

TYPED_TEST(RestJobs, CancelOfACaptureFailsItsTemplate) {
  // The template is written straight to the store as "Capturing". The capture job below is tied to
  // it by nothing but its "template" parameter.
  types::VMTemplate t;
  t.name = "golden";
  t.sourceDiskPath = "C:\\vhd\\golden.vhdx";
  t.status.phase = "Capturing";
  ASSERT_TRUE(this->S().PutVMTemplate(Context(), t));
  const types::Job capture =
      this->enqueue("h1", "VMCaptureTemplate", {{"template", "golden"}, {"vm", "src"}});
  // A job of another kind naming the template leaves it alone.
  const types::Job other = this->enqueue("h1", "Resync", {{"template", "golden"}});
  ASSERT_EQ(this->cancel(other.id).code(), 204);
  EXPECT_EQ((*this->S().GetVMTemplate(Context(), "golden"))->status.phase, "Capturing");

  // The second between the two cancels makes the capture's audit the newer one, so it comes first
  // in audits below.
  this->clock_.Advance(1s);
  ASSERT_EQ(this->cancel(capture.id).code(), 204);
  auto got = this->S().GetVMTemplate(Context(), "golden");
  // Two layers: the outer value says the store call worked, the inner one that a template of that
  // name exists.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->status.phase, "Failed");
  EXPECT_EQ((*got)->status.message, "cancelled by admin");
  auto audits = this->jobsOfKind("CancelJob");
  // Cancelling the Resync job was audited as well, hence two.
  ASSERT_THAT(audits, SizeIs(2));
  EXPECT_EQ(audits[0].message, "cancelled VMCaptureTemplate job");
}

// A cancelled job keeps none of its credentials: the record is read from
// the store itself. With PostgreSQL and a key no row of jobs ever holds one
// in clear, and no audit record ever passes through "Pending".
TYPED_TEST(RestJobs, CancelScrubsTheStoredRecord) {
  // Filled on PostgreSQL alone. It has to exist before the enqueue, which is the first of the
  // three row versions counted below. The if constexpr keeps factory_.db from being compiled for a
  // store that has no such member.
  std::optional<testing::JobRowsLog> rows;
  if constexpr (TestFixture::kPostgres) rows.emplace(this->factory_.db.url());
  const JobParams params = {{"password", "hunter2"}, {"unattend", "<x/>"}, {"a", "b"}};
  const types::Job queued = this->enqueue("h1", "DeployVM", params);
  // Pending: the agent still needs them.
  EXPECT_EQ(this->job(queued.id).value_or(types::Job{}).params, params);

  ASSERT_EQ(this->cancel(queued.id).code(), 204);
  auto stored = this->job(queued.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->params, (JobParams{{"a", "b"}}));
  // Covers the cancelled job and its audit record, whose params are built from that job.
  for (const auto& j : this->jobs()) {
    EXPECT_EQ(j.params.count("password"), 0u) << j.kind;
  }

  if (rows) {
    EXPECT_EQ(rows->versions(), "3") << "enqueue, cancel, audit";
    EXPECT_EQ(rows->holding("hunter2"), "0");
    // Looks at the table as it stands now, in addition to the logged row versions.
    EXPECT_EQ(rows->sql().Text("SELECT count(*) FROM jobs WHERE params::text LIKE '%hunter2%'"),
              "0");
    EXPECT_EQ(rows->stored(queued.id), R"(t|{"a": "b"})");
    // Joins the states of every logged row version except those of the cancelled job. An audit
    // inserted as pending and then finished would give "Pending,Succeeded" here.
    EXPECT_EQ(rows->sql().Text("SELECT string_agg(state, ',' ORDER BY state) FROM job_rows "
                               "WHERE id <> '" + queued.id + "'"),
              "Succeeded");
  }
}

// The list is the store's order, newest updated first, each job written
// exactly as redactJob and the codec would write it.
TYPED_TEST(RestJobs, ListIsTheStoreOrderEachJobRedacted) {
  const types::Job a = this->enqueue("h1", "Resync");
  this->clock_.Advance(1s);
  const types::Job b =
      this->enqueue("h2", "JoinDomain", {{"password", "p"}, {"DomainUser", "u"}});  // all scrubbed
  this->clock_.Advance(1s);
  // The host name, kind and note carry quotes, angle brackets and an ampersand to exercise the
  // escaping. "guestPass" is scrubbed while "note" beside it stays.
  const types::Job c = this->enqueue("h<3>", "Made&Up", {{"note", "a \"quoted\" <b>"},
                                                        {"guestPass", "g"}});
  this->clock_.Advance(1s);
  ASSERT_TRUE(this->S().UpdateJobState(Context(), a.id, "Running", "copying <1 of 2> & more"));
  this->clock_.Advance(1s);
  // Written straight to the store, as no job route makes such a record. The times are left zero,
  // yet it is expected first in the list, so the store has to stamp it.
  ASSERT_TRUE(this->S().RecordJob(Context(), types::Job{.id = {},
                                                        .hostName = "centre",
                                                        .kind = "PutCredential",
                                                        .params = {{"name", "c"}},
                                                        .state = "Succeeded",
                                                        .message = "stored credential c",
                                                        .createdBy = "",
                                                        .createdAt = {},
                                                        .updatedAt = {}}));

  auto rec = this->call("GET", "/api/v1/jobs");
  ASSERT_EQ(rec.code(), 200);
  // expectedList uses the same redaction and encoding as the route, so a mistake in either would
  // pass here. The literal checks further down are there to catch that.
  EXPECT_EQ(rec.body(), this->expectedList());
  auto listed = json::Parse<std::vector<types::Job>>(rec.body());
  ASSERT_TRUE(listed.has_value()) << rec.body();
  std::vector<std::string> order;
  for (const auto& j : *listed) order.push_back(j.kind);
  // With the start as 0 s, the last updates are JoinDomain at 1 s, Made&Up at 2 s, Resync at 3 s
  // through its state change, and PutCredential at 4 s. Newest first gives this order; by creation
  // time Resync would come last.
  EXPECT_THAT(order, ElementsAre("PutCredential", "Resync", "Made&Up", "JoinDomain"));
  // The quotes matter: they match the whole value "p" and not the start of "params".
  EXPECT_THAT(rec.body(), Not(HasSubstr("\"p\"")));
  // A job whose every parameter is a credential has no "params" at all.
  EXPECT_THAT(rec.body(), HasSubstr("{\"id\":\"" + b.id + "\",\"hostName\":\"h2\",\"kind\":"
                                    "\"JoinDomain\",\"state\":\"Pending\",\"createdBy\""));
  EXPECT_THAT(rec.body(), HasSubstr("\"hostName\":\"h\\u003c3\\u003e\""));
  EXPECT_THAT(rec.body(), HasSubstr("\"params\":{\"note\":\"a \\\"quoted\\\" \\u003cb\\u003e\"}"));
  EXPECT_THAT(rec.body(), Not(HasSubstr("guestPass")));
  (void)c;
}

// --- Store failures -----------------------------------------------------------

class RestJobsStoreFailures : public testing::OnFaultyStore {};

TEST_F(RestJobsStoreFailures, EachFailedStepAnswersInternalErrorAndNamesIt) {
  // Queued directly in the store before any flag is set, so the get and cancel cases have a real
  // ID to work on.
  auto queued = store_.EnqueueJob(Context(), types::Job{.hostName = "h1", .kind = "Resync"});
  ASSERT_TRUE(queued.has_value());
  const std::string id = queued->id;
  struct Case {
    const char* label;
    std::atomic<bool>* flag;
    const char* method;
    std::string target;
    std::string body;
    const char* op;
  };
  // failGetJob serves two cases, because the log names the request and not the store call: the
  // same failed read is "get job" on one route and "cancel job" on the other. Both steps of a
  // cancel log the same name.
  const Case cases[] = {
      {"list", &store_.failListJobs, "GET", "/api/v1/jobs", "", "list jobs"},
      {"get", &store_.failGetJob, "GET", "/api/v1/jobs/" + id, "", "get job"},
      {"cancel lookup", &store_.failGetJob, "POST", "/api/v1/jobs/" + id + "/cancel", "",
       "cancel job"},
      {"cancel write", &store_.failUpdateJobState, "POST", "/api/v1/jobs/" + id + "/cancel", "",
       "cancel job"},
      {"enqueue", &store_.failEnqueueJob, "POST", "/api/v1/jobs", JobBody("h1", "Resync"),
       "enqueue job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empties the log so that the one matching line must come from this case; the two cancel cases
    // expect the same text.
    log_.clear();
    *c.flag = true;
    auto rec = call(c.method, c.target, c.body);
    *c.flag = false;
    EXPECT_EQ(rec.code(), 500);
    // The client gets a fixed text. The cause, "db down", belongs in the log line checked below.
    EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
    auto lines = log_.matching(std::string("msg=\"rest ") + c.op + " failed\"");
    ASSERT_THAT(lines, SizeIs(1)) << log_.all();
    EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
    EXPECT_THAT(lines[0], HasSubstr("db down"));
  }
  // Nothing changed: the job is still pending and nothing was audited.
  EXPECT_EQ(store_.store::Memory::GetJob(Context(), id)->value_or(types::Job{}).state, "Pending");
  EXPECT_THAT(jobsOfKind("CancelJob"), IsEmpty());
  // One is the job from the start of the test, so the failed enqueue added nothing.
  EXPECT_THAT(jobsOfKind("Resync"), SizeIs(1));
}

// Get and cancel read the one job by its ID, never the whole queue.
TEST_F(RestJobsStoreFailures, GetAndCancelNeverReadTheWholeQueue) {
  auto queued = store_.EnqueueJob(Context(), types::Job{.hostName = "h1", .kind = "Resync"});
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + queued->id).code(), 200);
  EXPECT_EQ(call("POST", "/api/v1/jobs/" + queued->id + "/cancel").code(), 204);
  // The refused cancel is included because it too has to read the job, to learn its state.
  EXPECT_EQ(call("POST", "/api/v1/jobs/" + queued->id + "/cancel").code(), 409);
  // Counts list calls over the whole test, so neither the lookups nor writing the audit may list
  // the queue.
  EXPECT_EQ(store_.listJobsCalls.load(), 0);
}

// A cancel that could not be audited has still happened.
TEST_F(RestJobsStoreFailures, CancelStandsWhenTheAuditFails) {
  auto queued = store_.EnqueueJob(Context(), types::Job{.hostName = "h1", .kind = "Resync"});
  ASSERT_TRUE(queued.has_value());
  // Set after the enqueue and left on. It hits the audit write alone, since the cancel changes the
  // job through UpdateJobState.
  store_.failRecordJob = true;
  auto rec = call("POST", "/api/v1/jobs/" + queued->id + "/cancel");
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(store_.store::Memory::GetJob(Context(), queued->id)->value_or(types::Job{}).state,
            "Cancelled");
  // The client sees a plain 204, so this log line is the trace the lost audit leaves.
  EXPECT_THAT(log_.matching("audit record failed"), SizeIs(1));
}

}  // namespace
}  // namespace wendrel::rest
