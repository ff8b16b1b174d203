// Sites through the REST chain on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::StartsWith;
using testing::ErrorBody;

// Each typed test runs once for every store factory in testing::BothStores, so both stores must
// give the same replies and audit jobs. The failing option matters to StoreFailures, which makes
// single store calls fail through failing_.
template <class Factory>
class SitesApi : public testing::StoreServerTest<Factory> {
 protected:
  SitesApi() : testing::StoreServerTest<Factory>({.failing = true, .step = std::chrono::seconds(1)}) {}

  // An empty action sends no X-Wendrel-Action header at all, so the "" row of the audit test
  // covers a missing header, not a blank one.
  http::httptest::Recorder put(std::string_view target, std::string body,
                               std::string_view action = {}) {
    http::Headers h;
    if (!action.empty()) h.add("X-Wendrel-Action", std::string(action));
    // The base class depends on Factory, so its members are found only through this->, here and in
    // every test below.
    return this->call("PUT", target, std::move(body), std::move(h));
  }
};
TYPED_TEST_SUITE(SitesApi, testing::BothStores, testing::FactoryNames);

// The rows share one store, and the list at the end is what they leave behind together. lab4
// occurs only in rejected rows, so its absence there shows that a 400 stores nothing.
TYPED_TEST(SitesApi, PutDecodesStrictlyAndTakesTheNameFromThePath) {
  struct Case {
    const char* label;
    std::string target;
    std::string body;
    int status;
    // Compared in full for status 200, less the closing newline. For 400 it is only a note to the
    // reader, as the check uses a fixed prefix.
    std::string reply;
  };
  const Case cases[] = {
      {"empty object", "/api/v1/sites/lab1", "{}", 200, R"({"name":"lab1"})"},
      {"every member; the path name wins", "/api/v1/sites/lab2",
       R"({"name":"x","location":"Rack 4, Zurich","description":"spare"})", 200,
       R"({"name":"lab2","location":"Rack 4, Zurich","description":"spare"})"},
      {"untrimmed path name", "/api/v1/sites/%20lab3", R"({"location":"L"})", 200,
       R"({"name":" lab3","location":"L"})"},
      {"unknown member", "/api/v1/sites/lab4", R"({"x":1})", 400, "invalid site body: ..."},
      {"empty body", "/api/v1/sites/lab4", "", 400, "invalid site body: ..."},
      {"not an object", "/api/v1/sites/lab4", "[]", 400, "invalid site body: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->put(c.target, c.body);
    EXPECT_EQ(rec.code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(rec.body(), c.reply + "\n");
    } else {
      // The prefix is the text handlePutSite hands to decodeStrictBody; the decoder's own wording
      // after the colon is left open.
      EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"invalid site body: "));
    }
  }
  // An edit replaces location and description; the list is by name.
  EXPECT_EQ(this->put("/api/v1/sites/lab2", R"({"location":"Basel"})").code(), 200);
  // "%20lab3" was decoded but not trimmed, and a space sorts before "l", so " lab3" comes first.
  // lab2 has lost "spare" because a PUT stores the whole new record and does not merge it with the
  // old one.
  EXPECT_EQ(this->call("GET", "/api/v1/sites").body(),
            R"([{"name":" lab3","location":"L"},{"name":"lab1"},{"name":"lab2","location":"Basel"}])"
            "\n");
}

TYPED_TEST(SitesApi, AuditKindFromTheActionHeaderOnlyWhenItIsKnown) {
  // Has to run before the first PUT, while the store holds no sites: an empty list must read []
  // and not null.
  EXPECT_EQ(this->call("GET", "/api/v1/sites").body(), "[]\n");
  // Pairs of header value and expected kind. DeleteSite is a kind the trail does use, but a PUT
  // may not claim it, so it falls back to PutSite just as an unknown or malformed value does.
  const std::pair<const char*, const char*> cases[] = {
      {"AssignSite", "AssignSite"}, {"CreateSite", "CreateSite"}, {"EditSite", "EditSite"},
      {"", "PutSite"},              {"DeleteSite", "PutSite"},     {"ShutdownHost", "PutSite"},
      {"Delete Site!", "PutSite"},
  };
  for (const auto& [header, kind] : cases) {
    SCOPED_TRACE(header);
    ASSERT_EQ(this->put("/api/v1/sites/lab1", "{}", header).code(), 200);
    auto jobs = this->jobs();
    ASSERT_FALSE(jobs.empty());
    // The newest job comes first, so front() is the one this pass has just caused.
    const types::Job& j = jobs.front();
    EXPECT_EQ(j.kind, kind);
    EXPECT_EQ(j.hostName, "centre");
    EXPECT_EQ(j.state, "Succeeded");
    EXPECT_EQ(j.message, "site lab1");
    EXPECT_EQ(j.params, (types::JobParams{{"site", "lab1"}}));
    EXPECT_EQ(j.createdBy, "system");
  }
}

TYPED_TEST(SitesApi, DeleteIsAuditedEvenForAMissingSiteAndLeavesLabels) {
  types::Host host;
  host.meta.name = "h1";
  // The label holds the site's name as plain text; no link ties it to the site record.
  host.meta.labels = std::map<std::string, std::string>{{"site", "lab1"}};
  ASSERT_TRUE(this->S().PutDesiredHost(Context(), host).has_value());
  ASSERT_EQ(this->put("/api/v1/sites/lab1", "{}").code(), 200);
  // "lab1" exists and "nosuch" never did. The store reports success for both, so the handler goes
  // on to audit and answers 204 each time.
  for (const char* name : {"lab1", "nosuch"}) {
    SCOPED_TRACE(name);
    auto rec = this->call("DELETE", std::string("/api/v1/sites/") + name);
    EXPECT_EQ(rec.code(), 204);
    EXPECT_EQ(rec.body(), "");
    auto jobs = this->jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.front().kind, "DeleteSite");
    EXPECT_EQ(jobs.front().hostName, "centre");
    EXPECT_EQ(jobs.front().message, std::string("deleted site ") + name);
    EXPECT_EQ(jobs.front().params, (types::JobParams{{"site", name}}));
  }
  EXPECT_EQ(this->call("GET", "/api/v1/sites").body(), "[]\n");
  auto stored = this->S().GetDesiredHost(Context(), "h1");
  // Two layers to check: the outer one fails on a store error, the inner one is empty when there
  // is no such host.
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE((*stored)->meta.labels.has_value());
  EXPECT_EQ((*stored)->meta.labels->at("site"), "lab1");
}

TYPED_TEST(SitesApi, StoreFailures) {
  // The store method to fail, the request that reaches it, and the words the handler gives
  // serverError for the log.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"ListSites", "GET", "/api/v1/sites", "list sites"},
      {"PutSite", "PUT", "/api/v1/sites/a", "put site"},
      {"DeleteSite", "DELETE", "/api/v1/sites/a", "delete site"},
  };
  for (const auto& [op, method, target, logged] : cases) {
    SCOPED_TRACE(op);
    this->failing_->FailOnCall(op, 1);
    // Only the PUT needs the body: without valid JSON it would end at 400 and never reach the
    // store.
    auto rec = this->call(method, target, "{}");
    EXPECT_EQ(rec.code(), 500);
    // The client gets a fixed text; which operation failed is told only in the log line checked
    // next.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(
        this->log_.matching(std::string("level=ERROR msg=\"rest ") + logged + " failed\"").size(), 1u);
  }
  // The handlers return right after serverError, before their audit call.
  EXPECT_TRUE(this->jobs().empty()) << "a failed change is not audited";
}

}  // namespace
}  // namespace wendrel::rest
