// VM folders through the REST chain on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::UnorderedElementsAre;
using testing::ErrorBody;

// Sends whole HTTP requests to the folder routes and compares the status, the exact reply text and
// the folders left in the store. Each case runs once for each store in testing::BothStores, on a
// fixture whose store can be told to fail a chosen call. Folders put by one request stay for the
// later ones in the same test, so the final listings check the sum of all the rows, and the order
// of the delete rows matters.
constexpr char kNoScope[] =
    "a folder needs a cluster or a host: it groups VMs within one of them, and is shown inside "
    "that branch of the inventory";

template <class Factory>
class VmFoldersApi : public testing::StoreServerTest<Factory> {
 protected:
  // The failing store behind failing_ is asked for here because StoreFailures arms it; the other
  // cases never arm it. The base class depends on Factory, which is why its members are reached
  // through this->.
  VmFoldersApi() : testing::StoreServerTest<Factory>({.failing = true}) {}

  // Returns the raw text, so a case can tell [] from null and see the closing newline. The status
  // is not checked here.
  std::string list() { return this->call("GET", "/api/v1/vmfolders").body(); }
  // The listed folders, each as its JSON text. The order is each store's
  // own (the in-memory one sorts by cluster and host joined into one text),
  // so cases compare the set.
  std::vector<std::string> listed() {
    auto rec = this->call("GET", "/api/v1/vmfolders");
    EXPECT_EQ(rec.code(), 200);
    auto folders = json::Parse<std::vector<types::VMFolder>>(rec.body());
    // ASSERT_ macros return void and cannot be used in a function that returns a value. A failed
    // parse is therefore recorded here, and value_or below turns it into an empty list instead of
    // reading an empty result.
    EXPECT_TRUE(folders.has_value()) << rec.body();
    std::vector<std::string> out;
    for (const auto& f : folders.value_or(std::vector<types::VMFolder>{})) {
      // Encoding again gives one fixed text per folder, so the literals in the cases also pin that
      // an unset cluster or host is left out.
      out.push_back(json::Encode(f));
    }
    return out;
  }
};
TYPED_TEST_SUITE(VmFoldersApi, testing::BothStores, testing::FactoryNames);

TYPED_TEST(VmFoldersApi, WhenTheBodyIsReadAndWhereTheScopeComesFrom) {
  struct Case {
    const char* label;
    std::string target;
    std::string body;
    http::Headers headers;
    int status;
    // Read in three ways: a text ending in "..." is the start of an error message, a 200 row holds
    // the whole JSON body without its newline, and any other row holds the full error message.
    std::string reply;
  };
  // With this header an empty body no longer counts as length 0, so the handler decodes it and
  // answers 400. The first row sends the same empty body without the header and gets 200.
  http::Headers chunked;
  chunked.add("Transfer-Encoding", "chunked");
  // A scope in the body makes the handler skip the query altogether: the Web row sends " C2 " in
  // the body and host=h2 in the query, and ends with cluster C2 alone, trimmed. The name is
  // checked before the scope, so a row lacking both gets the name error.
  const Case cases[] = {
      {"no body, scope from the query", "/api/v1/vmfolders/Production?cluster=C1", "", {}, 200,
       R"({"name":"Production","clusterName":"C1"})"},
      {"empty chunked body is read", "/api/v1/vmfolders/Production?cluster=C1", "", chunked, 400,
       "invalid folder body: ..."},
      {"chunked body", "/api/v1/vmfolders/Web?host=h2", R"({"clusterName":" C2 "})", chunked, 200,
       R"({"name":"Web","clusterName":"C2"})"},
      {"body's host drops the query's cluster", "/api/v1/vmfolders/Db?cluster=C1",
       R"({"hostName":"h1"})", {}, 200, R"({"name":"Db","hostName":"h1"})"},
      {"path name wins, trimmed", "/api/v1/vmfolders/%20Ops%20?host=%20h3%20",
       R"({"name":"other"})", {}, 200, R"({"name":"Ops","hostName":"h3"})"},
      {"member the record lacks", "/api/v1/vmfolders/X?cluster=C1", R"({"vms":[]})", {}, 400,
       "invalid folder body: ..."},
      {"not JSON", "/api/v1/vmfolders/X?cluster=C1", "{", {}, 400, "invalid folder body: ..."},
      {"blank name, with a scope", "/api/v1/vmfolders/%20?cluster=C1", "", {}, 400,
       "a folder needs a name"},
      {"blank name and no scope", "/api/v1/vmfolders/%20", "", {}, 400, "a folder needs a name"},
      {"no scope", "/api/v1/vmfolders/x", "", {}, 400, kNoScope},
      {"blank scopes", "/api/v1/vmfolders/x?cluster=%20&host=%09", "", {}, 400, kNoScope},
      {"both scopes from the query", "/api/v1/vmfolders/x?cluster=C1&host=h1", "", {}, 400,
       "a folder belongs to a cluster or to a standalone host, not both"},
      {"both scopes in the body", "/api/v1/vmfolders/x", R"({"clusterName":"C1","hostName":"h1"})",
       {}, 400, "a folder belongs to a cluster or to a standalone host, not both"},
  };
  // All rows share one store. Four of them answer 200, and the listing after the loop holds just
  // those four, which shows that a refused request stores nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = this->call("PUT", c.target, c.body, c.headers);
    EXPECT_EQ(rec.code(), c.status);
    if (c.reply.ends_with("...")) {
      // Cutting the three dots leaves a prefix with no closing quote, because the decoder's own
      // message follows it.
      EXPECT_THAT(rec.body(), ::testing::StartsWith(
                                  "{\"error\":\"" + c.reply.substr(0, c.reply.size() - 3)));
    } else if (c.status == 200) {
      EXPECT_EQ(rec.body(), c.reply + "\n");
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.reply));
    }
  }
  // The cluster and host need not exist.
  EXPECT_THAT(this->listed(),
              UnorderedElementsAre(R"({"name":"Db","hostName":"h1"})", R"({"name":"Ops","hostName":"h3"})",
                                   R"({"name":"Production","clusterName":"C1"})",
                                   R"({"name":"Web","clusterName":"C2"})"));
  EXPECT_TRUE(this->jobs().empty()) << "folders are not audited";
}

TYPED_TEST(VmFoldersApi, ACaseVariantLeavesOneFolder) {
  EXPECT_EQ(this->list(), "[]\n");
  // Each reply echoes the spelling just sent, although all three requests address the same folder
  // in cluster C1.
  for (const char* name : {"Production", "production", "PRODUCTION"}) {
    auto rec = this->call("PUT", std::string("/api/v1/vmfolders/") + name + "?cluster=C1");
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), std::string(R"({"name":")") + name + R"(","clusterName":"C1"})" "\n");
  }
  // The same name in another scope is another folder.
  EXPECT_EQ(this->call("PUT", "/api/v1/vmfolders/Production?host=C1").code(), 200);
  auto folders = this->S().ListVMFolders(Context());
  ASSERT_TRUE(folders.has_value());
  // One folder for the three spellings in cluster C1 and one for host C1. The host has the same
  // text as the cluster on purpose: the kind of scope counts too. Which spelling is kept is not
  // checked.
  ASSERT_EQ(folders->size(), 2u);
}

TYPED_TEST(VmFoldersApi, DeleteTakesTheScopeFromTheQueryOnly) {
  for (const char* target : {"/api/v1/vmfolders/Prod?cluster=C1", "/api/v1/vmfolders/Prod?host=h1"}) {
    ASSERT_EQ(this->call("PUT", target).code(), 200);
  }
  const std::string inHost = R"({"name":"Prod","hostName":"h1"})";
  const std::string inCluster = R"({"name":"Prod","clusterName":"C1"})";
  struct Case {
    const char* target;
    int status;
    // The complete set after this row's request, not the change it makes. The row that really
    // deletes must stay last, since the rows before it expect both folders.
    std::vector<std::string> left;
  };
  // A delete that matches nothing still answers 204, as with no scope, cluster C2 or an unknown
  // name. The last row trims both values and matches "pROD" to "Prod", yet leaves the folder of
  // the same name in host h1.
  const Case cases[] = {
      {"/api/v1/vmfolders/%20%20?cluster=C1", 400, {inHost, inCluster}},
      {"/api/v1/vmfolders/Prod", 204, {inHost, inCluster}},
      {"/api/v1/vmfolders/Prod?cluster=C2", 204, {inHost, inCluster}},
      {"/api/v1/vmfolders/nosuch?cluster=C1", 204, {inHost, inCluster}},
      {"/api/v1/vmfolders/%20pROD%20?cluster=%20C1%20", 204, {inHost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = this->call("DELETE", c.target);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.status == 400 ? ErrorBody("a folder needs a name") : "");
    EXPECT_THAT(this->listed(), ::testing::UnorderedElementsAreArray(c.left));
  }
}

TYPED_TEST(VmFoldersApi, StoreFailures) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"ListVMFolders", "GET", "/api/v1/vmfolders", "list vm folders"},
      {"PutVMFolder", "PUT", "/api/v1/vmfolders/a?cluster=c", "put vm folder"},
      {"DeleteVMFolder", "DELETE", "/api/v1/vmfolders/a?cluster=c", "delete vm folder"},
  };
  for (const auto& [op, method, target, logged] : cases) {
    SCOPED_TRACE(op);
    // Each store method appears in one row, so call number 1 is the one made by the request below.
    this->failing_->FailOnCall(op, 1);
    auto rec = this->call(method, target);
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    // The phrase given to serverError shows up in the log line only; the client gets the same
    // "internal error" for all three operations.
    EXPECT_EQ(this->log_.matching(std::string("level=ERROR msg=\"rest ") + logged + " failed\"").size(),
              1u);
  }
}

}  // namespace
}  // namespace wendrel::rest
