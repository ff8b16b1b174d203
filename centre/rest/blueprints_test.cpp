// Cluster blueprints through the REST chain on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ErrorBody;

// Runs the requests as the operator olga with authentication on, so that the recorded creator can
// be told from a name sent in a body.
template <class Factory>
class ClusterBlueprintsApi : public testing::StoreServerTest<Factory> {
 protected:
  // The start is 10:00 UTC held at an offset of one hour. A creation time written without
  // conversion to UTC would end in +01:00, and the test below asks for Z.
  ClusterBlueprintsApi()
      : testing::StoreServerTest<Factory>({.auth = true,
                                           .failing = true,
                                           .token = "tok",
                                           .user = "olga",
                                           .role = "operator",
                                           .start = Time::FromUnix(1'709'287'200, 0, 3600),
                                           .step = std::chrono::seconds(1)}) {}

  // On a failure this returns an empty blueprint, so the test runs on and the later comparisons
  // fail too; the body is printed with the first failure.
  types::ClusterBlueprint parse(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto bp = json::Parse<types::ClusterBlueprint>(rec.body());
    EXPECT_TRUE(bp.has_value()) << rec.body();
    return bp.value_or(types::ClusterBlueprint{});
  }
};
TYPED_TEST_SUITE(ClusterBlueprintsApi, testing::BothStores, testing::FactoryNames);

TYPED_TEST(ClusterBlueprintsApi, CreateThenEditKeepsWhoAndWhen) {
  const Time start = this->clock_.Now();
  // The handler trims the path name to bp1 and overwrites the name, time and creator from the
  // body, so none of these three sent values may come back.
  auto created = this->parse(this->call(
      "PUT", "/api/v1/cluster-blueprints/%20bp1%20",
      R"({"name":"other","config":{"b":1},"createdAt":"2001-01-01T00:00:00Z","createdBy":"mallory"})"));
  EXPECT_EQ(created.name, "bp1");
  EXPECT_EQ(created.createdBy, "olga");
  // Now on the store's clock, written in UTC.
  EXPECT_TRUE(created.createdAt.Equal(start.Add(std::chrono::seconds(1))));
  EXPECT_TRUE(created.createdAt.Format().ends_with("Z")) << created.createdAt.Format();

  // This call finds the stored blueprint and takes the time and creator from it, while description
  // and config come from the new body.
  auto edited = this->parse(this->call(
      "PUT", "/api/v1/cluster-blueprints/bp1",
      R"({"description":"two nodes","config":[1],"createdAt":"2001-01-01T00:00:00Z","createdBy":"mallory"})"));
  EXPECT_EQ(edited.createdBy, "olga");
  EXPECT_TRUE(edited.createdAt.Equal(created.createdAt));
  EXPECT_EQ(edited.description, "two nodes");
  EXPECT_EQ(edited.config.text, "[1]");

  // The path name exactly, for reads and deletes.
  EXPECT_EQ(this->call("GET", "/api/v1/cluster-blueprints/%20bp1%20").code(), 404);
  auto got = this->parse(this->call("GET", "/api/v1/cluster-blueprints/bp1"));
  EXPECT_EQ(got.description, "two nodes");
  EXPECT_TRUE(got.createdAt.Equal(created.createdAt));

  auto jobs = this->jobs();
  // Jobs are listed newest first, so the edit is at 0 and the creation at 1. The GET requests add
  // none.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].kind, "CreateClusterBlueprint");
  EXPECT_EQ(jobs[0].kind, "EditClusterBlueprint");
  for (const auto& j : jobs) {
    EXPECT_EQ(j.hostName, "centre");
    EXPECT_EQ(j.message, "cluster blueprint bp1");
    EXPECT_EQ(j.params, (types::JobParams{{"blueprint", "bp1"}}));
    EXPECT_EQ(j.createdBy, "olga");
  }
}

// The handler checks the body, then the name, then the config, and answers with the first refusal.
// Some cases break two rules at once to fix that order.
TYPED_TEST(ClusterBlueprintsApi, PutRefusalsInOrder) {
  struct Case {
    const char* label;
    std::string name;
    std::string body;
    std::string error;  // ending in "..." for a prefix
  };
  // CON with an unknown member must give the body error, so decoding precedes the name check.
  // CON.txt with an empty object must give the name error, so the name precedes the config check.
  const Case cases[] = {
      {"unknown member before the name check", "CON", R"({"config":1,"x":1})",
       "invalid cluster blueprint body: ..."},
      {"not JSON", "bp", "{", "invalid cluster blueprint body: ..."},
      {"65 bytes", std::string(65, 'a'), R"({"config":1})",
       "cluster blueprint name is 65 characters; use 64 or fewer, since the name becomes a "
       "filename under the library directory"},
      {"forbidden character", "a:b", R"({"config":1})", "cluster blueprint name ..."},
      {"device name", "CON.txt", R"({})",
       "cluster blueprint name \"CON.txt\" is a reserved Windows device name; a file cannot be "
       "created with it"},
      {"trailing dot", "x.", R"({"config":1})", "cluster blueprint name ..."},
      {"no config", "bp", R"({"description":"x"})",
       "config is required: a blueprint with nothing in it has nothing to reapply"},
      {"empty object", "bp", "{}",
       "config is required: a blueprint with nothing in it has nothing to reapply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("PUT", "/api/v1/cluster-blueprints/" + c.name, c.body);
    EXPECT_EQ(rec.code(), 400);
    // The three dots are cut off and the rest is compared as the start of the raw body, for
    // messages whose ending is not fixed here.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(rec.body(),
                  StartsWith("{\"error\":\"" + c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
    }
  }
  // A refusal returns before the store is written and before the audit.
  EXPECT_TRUE(this->jobs().empty());
  EXPECT_TRUE(this->S().ListClusterBlueprints(Context())->empty());
}

TYPED_TEST(ClusterBlueprintsApi, ConfigIsKeptRawAndNullIsAValue) {
  // The raw text here is the four characters null, which is not empty, so the check for a missing
  // config lets it pass.
  auto nul = this->call("PUT", "/api/v1/cluster-blueprints/empty", R"({"config":null})");
  EXPECT_EQ(nul.code(), 200);
  EXPECT_THAT(nul.body(), HasSubstr("\"config\":null"));
  EXPECT_THAT(this->call("GET", "/api/v1/cluster-blueprints/empty").body(),
              HasSubstr("\"config\":null"));

  // The spacing, the order b before a, the repeated b and the characters <&> would each be changed
  // by some parser or encoder, so a config that had been decoded on the way would show it.
  const std::string config = R"({"b":1, "a":[2,3],"b":{"z":0,"y":"<&>"}})";
  auto rec = this->call("PUT", "/api/v1/cluster-blueprints/bp1", R"({"config":)" + config + "}");
  // The PUT reply is written from the handler's own record, not read back from the store. What the
  // store kept shows only in the GET below.
  auto bp = this->parse(rec);
  if constexpr (!TestFixture::kPostgres) {
    // Member order, spacing and duplicates as received.
    EXPECT_EQ(bp.config.text, config);
    EXPECT_EQ(this->parse(this->call("GET", "/api/v1/cluster-blueprints/bp1")).config.text, config);
  } else {
    // PostgreSQL keeps JSONB: the same value, in its own rendering.
    auto back = this->parse(this->call("GET", "/api/v1/cluster-blueprints/bp1"));
    // JSONB puts a space after colons and commas, so [2,3] comes back as [2, 3]. Only this part is
    // compared, since key order and duplicates are not preserved.
    EXPECT_THAT(back.config.text, HasSubstr("\"a\": [2, 3]"));
  }
}

TYPED_TEST(ClusterBlueprintsApi, ListFormsAndDelete) {
  // The one list written as each store gives it when empty.
  EXPECT_EQ(this->call("GET", "/api/v1/cluster-blueprints").body(),
            TestFixture::kPostgres ? "null\n" : "[]\n");
  auto missing = this->call("DELETE", "/api/v1/cluster-blueprints/nosuch");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), ErrorBody("cluster blueprint not found"));
  EXPECT_TRUE(this->jobs().empty()) << "nothing deleted, nothing audited";

  // Stored as b, then a, so that the order checked below comes from the list and not from
  // insertion.
  for (const char* name : {"b", "a"}) {
    ASSERT_EQ(this->call("PUT", std::string("/api/v1/cluster-blueprints/") + name, R"({"config":1})")
                  .code(),
              200);
  }
  auto list = json::Parse<std::vector<types::ClusterBlueprint>>(
      this->call("GET", "/api/v1/cluster-blueprints").body());
  ASSERT_TRUE(list.has_value());
  // Fatal, because the lines below index the first two elements.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].name, "b");

  auto del = this->call("DELETE", "/api/v1/cluster-blueprints/a");
  EXPECT_EQ(del.code(), 204);
  EXPECT_EQ(del.body(), "");
  auto jobs = this->jobs();
  ASSERT_FALSE(jobs.empty());
  // The newest job is at the front, ahead of the two creations.
  EXPECT_EQ(jobs.front().kind, "DeleteClusterBlueprint");
  EXPECT_EQ(jobs.front().hostName, "centre");
  EXPECT_EQ(jobs.front().message, "deleted cluster blueprint a");
  EXPECT_EQ(jobs.front().params, (types::JobParams{{"blueprint", "a"}}));
  EXPECT_EQ(this->call("GET", "/api/v1/cluster-blueprints/a").code(), 404);
}

// Fails each store call the handlers make, one at a time. A failure answers 500 with a general
// message, and the log names the operation.
TYPED_TEST(ClusterBlueprintsApi, StoreFailures) {
  // The blueprint must exist first: without it the DELETE would answer 404 after its lookup and
  // never reach the call that is to fail.
  ASSERT_EQ(this->call("PUT", "/api/v1/cluster-blueprints/a", R"({"config":1})").code(), 200);
  // Each row holds the store call to fail, the request and the logged operation. PUT and DELETE
  // have two rows each, since both look the blueprint up before they change it.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"ListClusterBlueprints", "GET", "/api/v1/cluster-blueprints", "list cluster blueprints"},
      {"GetClusterBlueprint", "GET", "/api/v1/cluster-blueprints/a", "get cluster blueprint"},
      {"GetClusterBlueprint", "PUT", "/api/v1/cluster-blueprints/a", "get cluster blueprint"},
      {"PutClusterBlueprint", "PUT", "/api/v1/cluster-blueprints/a", "put cluster blueprint"},
      {"GetClusterBlueprint", "DELETE", "/api/v1/cluster-blueprints/a", "get cluster blueprint"},
      {"DeleteClusterBlueprint", "DELETE", "/api/v1/cluster-blueprints/a",
       "delete cluster blueprint"},
  };
  for (const auto& [op, method, target, logged] : cases) {
    SCOPED_TRACE(std::string(method) + " " + op);
    // Cleared for each case, so the single line counted below cannot come from an earlier one.
    this->log_.clear();
    this->failing_->FailOnCall(op, 1);
    // The body matters to PUT alone; the GET and DELETE handlers do not read it.
    auto rec = this->call(method, target, R"({"config":2})");
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(
        this->log_.matching(std::string("level=ERROR msg=\"rest ") + logged + " failed\"").size(), 1u);
  }
  // The audit follows a successful write, so no failed request leaves a job. The first PUT counts
  // as a creation and is not in either number.
  EXPECT_EQ(this->jobsOfKind("EditClusterBlueprint").size(), 0u);
  EXPECT_EQ(this->jobsOfKind("DeleteClusterBlueprint").size(), 0u);
}

}  // namespace
}  // namespace wendrel::rest
