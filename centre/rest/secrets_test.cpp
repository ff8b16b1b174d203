// Stored credentials over REST through the whole chain, on each store the
// centre runs on, and on PostgreSQL without a sealing key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/queue_testing.h"
#include "centre/store/postgres/test_support.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::OnStore;

using Data = std::map<std::string, std::string>;

// Replies are compared whole, including the newline that ends the body, so a changed wording in
// the handler fails here too.
constexpr std::string_view kReservedPut =
    "{\"error\":\"the __ prefix is reserved for centre-internal secrets\"}\n";
constexpr std::string_view kReservedDelete =
    "{\"error\":\"centre-internal secrets cannot be deleted\"}\n";
constexpr std::string_view kDataRequired = "{\"error\":\"secret data is required\"}\n";
// The PUT handler builds its view before the write and leaves updatedAt unset, so its reply shows
// the zero time and not the time of the write.
constexpr std::string_view kZeroTime = "\"updatedAt\":\"0001-01-01T00:00:00Z\"";

// Runs every test once per store type in BothStores. The two helpers go straight to the store,
// past the handlers, so a test can seed and read the "__" names that REST refuses.
template <class Factory>
class RestSecrets : public OnStore<Factory> {
 protected:
  void put(const std::string& name, const std::string& type, const Data& data) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the secret.
    auto put = this->S().PutSecret(Context(), types::Secret{name, type, data});
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // The store's result has two layers: an error, or an optional that is empty when the name is
  // unknown. Both come back as nullopt, but an error also fails the test here.
  std::optional<types::Secret> secret(const std::string& name) {
    auto got = this->S().GetSecret(Context(), name);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }
};
TYPED_TEST_SUITE(RestSecrets, testing::BothStores, testing::FactoryNames);

TYPED_TEST(RestSecrets, ReservedNamesAreRefusedBeforeTheBodyIsRead) {
  // Seeded through the store because PUT refuses the name. It gives the DELETE calls below
  // something real to lose.
  this->put("__x", "internal", {{"k", "v"}});
  for (const char* name : {"__x", "__", "__alarmSmtpPassword"}) {
    SCOPED_TRACE(name);
    // The body would fail to decode, with a reply starting "invalid secret body". Getting the
    // reserved-name text instead proves that the name is checked first.
    auto rec = this->call("PUT", std::string("/api/v1/secrets/") + name, "junk, not JSON");
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), kReservedPut);
    auto del = this->call("DELETE", std::string("/api/v1/secrets/") + name);
    EXPECT_EQ(del.code(), 400);
    EXPECT_EQ(del.body(), kReservedDelete);
  }
  // Escaped underscores are the same name once decoded.
  EXPECT_EQ(this->call("DELETE", "/api/v1/secrets/%5F%5Fx").body(), kReservedDelete);
  // A missing secret becomes one with empty data, so a wrongful delete fails the comparison
  // instead of reading an empty optional.
  EXPECT_EQ(this->secret("__x").value_or(types::Secret{}).data, (Data{{"k", "v"}}));
  EXPECT_THAT(this->jobs(), IsEmpty()) << "nothing audited";

  // One underscore, or two not at the start, is an ordinary name.
  for (const char* name : {"_", "_x", "a__b"}) {
    SCOPED_TRACE(name);
    // "_" is shorter than the two characters a reserved name needs, and "_x" and "a__b" do not
    // start with "__", so all three get past the check.
    auto rec = this->call("PUT", std::string("/api/v1/secrets/") + name,
                          R"({"type":"ProductKey","data":{"productKey":"K"}})");
    EXPECT_EQ(rec.code(), 200) << rec.body();
  }
}

TYPED_TEST(RestSecrets, ListHidesTheCentresOwnAndNeverShowsValues) {
  auto empty = this->call("GET", "/api/v1/secrets");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "[]\n");

  this->put("__tzdncka_xh", "CARoot", {{"cert", "c"}, {"key", "root-key-value"}});
  this->put("__alarmSmtpPassword", "smtp", {{"password", "smtp-value"}});
  this->put("__directoryBindPassword", "ldap", {{"password", "bind-value"}});
  // Unlike the first GET, the store now returns three entries and the handler erases them all. The
  // reply must still be an empty array.
  auto onlyReserved = this->call("GET", "/api/v1/secrets");
  EXPECT_EQ(onlyReserved.body(), "[]\n");

  this->put("dc-admin", "DomainCredential", {{"username", "corp\\admin"}, {"password", "s3cret"}});
  this->put("_key", "ProductKey", {{"productKey", "AAAAA-BBBBB"}});
  auto rec = this->call("GET", "/api/v1/secrets");
  ASSERT_EQ(rec.code(), 200);
  // Holds reserved names and pieces of values. "corp" is searched without the backslash after it,
  // because JSON would escape that and a search for the raw value would miss a leak.
  for (const char* hidden : {"__tzdncka_xh", "__alarmSmtpPassword", "__directoryBindPassword",
                             "s3cret", "corp", "AAAAA", "root-key-value"}) {
    EXPECT_THAT(rec.body(), Not(HasSubstr(hidden)));
  }
  auto views = json::Parse<std::vector<store::SecretView>>(rec.body());
  ASSERT_TRUE(views.has_value()) << rec.body();
  ASSERT_THAT(*views, SizeIs(2));
  // "_" (0x5F) sorts before "d" (0x64), so _key comes first although dc-admin was stored first.
  // That tells name order from insertion order.
  EXPECT_EQ((*views)[0].name, "_key") << "in the store's order, by name";
  EXPECT_EQ((*views)[0].type, "ProductKey");
  EXPECT_THAT((*views)[0].keys.value_or(std::vector<std::string>{}), ElementsAre("productKey"));
  EXPECT_EQ((*views)[1].name, "dc-admin");
  EXPECT_THAT((*views)[1].keys.value_or(std::vector<std::string>{}),
              UnorderedElementsAre("username", "password"));
  // A listed view carries the time the store stamped, where the PUT reply has only the zero time.
  EXPECT_FALSE((*views)[1].updatedAt.IsZero());
}

TYPED_TEST(RestSecrets, BadBodiesAreRefusedAndStoreNothing) {
  struct Case {
    const char* label;
    std::string body;
    std::string reply;  // a whole reply, or the start of one ending in "…"
  };
  // The first four bodies decode but leave data empty, null included, and so reach the handler's
  // own check. The others fail in decoding. In the last one the value alone is 1,048,576 bytes,
  // and the JSON around it adds 28 more.
  const Case cases[] = {
      {"empty data", R"({"type":"LocalCredential","data":{}})", std::string(kDataRequired)},
      {"no data", R"({"type":"LocalCredential"})", std::string(kDataRequired)},
      {"null data", R"({"type":"LocalCredential","data":null})", std::string(kDataRequired)},
      {"empty object", "{}", std::string(kDataRequired)},
      {"another member", R"({"type":"x","data":{"a":"b"},"name":"other"})",
       "{\"error\":\"invalid secret body: json: unknown field \\\"name\\\"\"}\n"},
      {"empty body", "", "{\"error\":\"invalid secret body: EOF\"}\n"},
      {"a number as value", R"({"type":"x","data":{"a":1}})",
       "{\"error\":\"invalid secret body: json: …"},
      {"broken JSON", R"({"type":)", "{\"error\":\"invalid secret body: …"},
      {"over 1 MiB",
       R"({"type":"x","data":{"a":")" + std::string(1 << 20, 'v') + "\"}}",
       "{\"error\":\"invalid secret body: http: request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case writes to the same name, so the single lookup after the loop covers them all.
    auto rec = this->call("PUT", "/api/v1/secrets/cred", c.body);
    EXPECT_EQ(rec.code(), 400);
    if (c.reply.ends_with("…")) {
      // The "…" mark takes three bytes in UTF-8. Cutting them off leaves the prefix that the reply
      // must start with.
      EXPECT_THAT(rec.body(), StartsWith(c.reply.substr(0, c.reply.size() - 3)));
    } else {
      EXPECT_EQ(rec.body(), c.reply);
    }
  }
  EXPECT_FALSE(this->secret("cred").has_value());
  EXPECT_THAT(this->jobs(), IsEmpty());
}

TYPED_TEST(RestSecrets, PutReplacesWholeAndAnswersKeyNamesOnly) {
  auto rec = this->call("PUT", "/api/v1/secrets/cred",
                        R"({"type":"LocalCredential","data":{"username":"u1","password":"p1"}})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  // The order of the key names is left open: this line checks the text before them, the next one
  // the text after, and the parsed view the names themselves.
  EXPECT_THAT(rec.body(), StartsWith("{\"name\":\"cred\",\"type\":\"LocalCredential\",\"keys\":["));
  EXPECT_THAT(rec.body(), HasSubstr(std::string("],") + std::string(kZeroTime) + "}\n"));
  EXPECT_THAT(rec.body(), Not(HasSubstr("u1")));
  EXPECT_THAT(rec.body(), Not(HasSubstr("p1")));
  auto view = json::Parse<store::SecretView>(rec.body());
  ASSERT_TRUE(view.has_value());
  EXPECT_THAT(view->keys.value_or(std::vector<std::string>{}),
              UnorderedElementsAre("username", "password"));
  // Read from the store, since the reply cannot show whether the values were kept.
  EXPECT_EQ(this->secret("cred").value_or(types::Secret{}).data,
            (Data{{"username", "u1"}, {"password", "p1"}}));

  // The second write replaces type and data whole; any type text will do.
  this->clock_.Advance(std::chrono::seconds(1));
  // Without a "type" member the type stays empty, which the handler accepts.
  auto again = this->call("PUT", "/api/v1/secrets/cred", R"({"data":{"productKey":"K2"}})");
  ASSERT_EQ(again.code(), 200) << again.body();
  // With a single key there is only one possible order, so the whole reply can be compared.
  EXPECT_EQ(again.body(),
            "{\"name\":\"cred\",\"type\":\"\",\"keys\":[\"productKey\"]," + std::string(kZeroTime) +
                "}\n");
  auto stored = this->secret("cred");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, "");
  EXPECT_EQ(stored->data, (Data{{"productKey", "K2"}}));

  // Each write is audited on "centre", with the name and type only.
  auto audits = this->jobsOfKind("PutCredential");
  // The newest record comes first: audits[1] is the first write and audits[0] the second, made one
  // second later on the test clock.
  ASSERT_THAT(audits, SizeIs(2));
  EXPECT_EQ(audits[1].hostName, "centre");
  EXPECT_EQ(audits[1].state, "Succeeded");
  EXPECT_EQ(audits[1].message, "stored credential cred");
  EXPECT_EQ(audits[1].createdBy, "admin");
  EXPECT_EQ(audits[1].params, (Data{{"name", "cred"}, {"type", "LocalCredential"}}));
  EXPECT_EQ(audits[0].params, (Data{{"name", "cred"}, {"type", ""}}));
  // Audit records are written already "Succeeded", so none may wait as work for a host called
  // "centre".
  EXPECT_THAT(*this->S().ListPendingJobsByHost(Context(), "centre"), IsEmpty());
}

TYPED_TEST(RestSecrets, DeleteRemovesAndAuditsEvenAMissingSecret) {
  this->put("cred", "LocalCredential", {{"password", "p"}});
  // The first round deletes a stored secret and the second finds none. Both answer 204 and both
  // are audited, hence two records below.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto rec = this->call("DELETE", "/api/v1/secrets/cred");
    EXPECT_EQ(rec.code(), 204);
    EXPECT_EQ(rec.body(), "");
    EXPECT_FALSE(this->secret("cred").has_value());
  }
  auto audits = this->jobsOfKind("DeleteCredential");
  ASSERT_THAT(audits, SizeIs(2));
  for (const auto& a : audits) {
    EXPECT_EQ(a.hostName, "centre");
    EXPECT_EQ(a.state, "Succeeded");
    EXPECT_EQ(a.message, "deleted credential cred");
    EXPECT_EQ(a.params, (Data{{"name", "cred"}}));
  }
}

// --- PostgreSQL without a sealing key --------------------------------------------

TEST(RestSecretsWithoutKey, PutFailsAsAServerErrorAndNothingElseBreaks) {
  WENDREL_TEST_DATABASE(db);
  // The null argument opens the store without a sealing key.
  auto st = store::pgtest::Open(db.url(), nullptr);
  ASSERT_TRUE(st);
  testing::LogCapture log;
  // Authentication is off until SetAuth turns it on, so these requests need no session.
  auto srv = NewServer(*st, log.logger());
  auto handler = srv->Handler();

  auto rec = http::httptest::Do(handler, "PUT", "/api/v1/secrets/cred",
                                R"({"type":"LocalCredential","data":{"password":"hunter2"}})");
  // writeFailed answers 400 only for errors of kind Invalid. A missing key is the centre's own
  // fault, so it goes to serverError, which logs the cause and hides it from the client.
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
  auto lines = log.matching("msg=\"rest put secret failed\"");
  ASSERT_THAT(lines, SizeIs(1)) << log.all();
  EXPECT_THAT(lines[0], HasSubstr("no encryption key configured"));
  EXPECT_THAT(log.all(), Not(HasSubstr("hunter2")));
  auto jobs = st->ListJobs(Context());
  ASSERT_TRUE(jobs.has_value());
  EXPECT_THAT(*jobs, IsEmpty()) << "a failed write is not audited";

  // Listing and deleting need no key.
  auto list = http::httptest::Do(handler, "GET", "/api/v1/secrets");
  EXPECT_EQ(list.code(), 200);
  EXPECT_EQ(list.body(), "[]\n");
  // Nothing was stored under this name, and deleting it still succeeds.
  EXPECT_EQ(http::httptest::Do(handler, "DELETE", "/api/v1/secrets/cred").code(), 204);
}

// --- Store failures -----------------------------------------------------------

class RestSecretsStoreFailures : public testing::OnFaultyStore {};

// Makes one store operation fail at a time through its switch, and turns it off again right after
// the request so that the next case meets only its own failure.
TEST_F(RestSecretsStoreFailures, EachFailedStepAnswersInternalErrorAndIsNotAudited) {
  struct Case {
    const char* label;
    std::atomic<bool>* flag;
    const char* method;
    std::string body;
    // The operation name the handler passes on, which appears in the log line as "rest <op>
    // failed".
    const char* op;
  };
  const Case cases[] = {
      {"list", &store_.failListSecretViews, "GET", "", "list secrets"},
      {"put", &store_.failPutSecret, "PUT", R"({"type":"t","data":{"a":"b"}})", "put secret"},
      {"delete", &store_.failDeleteSecret, "DELETE", "", "delete secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each case, so that the count of one below cannot include a line from an earlier
    // case.
    log_.clear();
    *c.flag = true;
    auto rec = call(c.method,
                    std::string_view(c.method) == "GET" ? "/api/v1/secrets" : "/api/v1/secrets/s",
                    c.body);
    *c.flag = false;
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), "{\"error\":\"internal error\"}\n");
    EXPECT_THAT(log_.matching(std::string("msg=\"rest ") + c.op + " failed\""), SizeIs(1))
        << log_.all();
  }
  // Each handler returns on a store error before it reaches its audit call.
  EXPECT_THAT(jobsOfKind("PutCredential"), IsEmpty());
  EXPECT_THAT(jobsOfKind("DeleteCredential"), IsEmpty());
}

}  // namespace
}  // namespace wendrel::rest
