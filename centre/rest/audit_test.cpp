// The audit trail: one finished record per change, action names a client
// may give, and the messages of desired-state saves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/http/httptest.h"
#include "centre/rest/audit.h"
#include "centre/rest/auth_testing.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

namespace {

// A spec with members left out when empty, for specChanges.
struct auditSpec {
  // Encoded even when empty, as it carries no OmitEmpty, so a difference here shows as a changed
  // value and never as an added or removed member.
  std::string name;
  int64_t cpus = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};
WENDREL_JSON(auditSpec, F("name", &R::name), F("cpus", &R::cpus, OmitEmpty),
             F("tags", &R::tags, OmitEmpty), F("labels", &R::labels))

using namespace std::chrono_literals;
using testing::Bearer;
using ::testing::ElementsAre;
using testing::FlakyMemory;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeRequest;
using testing::PutSessionFor;

// Stands in for the changed list of a save: Keys(3) gives k0, k1, k2, and Keys(0) gives an empty
// list, for which editMessage leaves out the " · changed: " part.
std::vector<std::string> Keys(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("k" + std::to_string(i));
  return out;
}

// Each test gets its own store, log and server, so the record and call counts start from zero.
class RestAudit : public ::testing::Test {
 protected:
  RestAudit() : srv_(NewServer(store_, log_.logger())) {}

  std::vector<types::Job> jobs() {
    // A failed listing marks the test as failed but still yields an empty list, so callers can
    // take the size without a crash.
    auto all = store_.ListJobs(Context());
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<types::Job>{});
  }

  // Runs body behind the whole middleware chain, signed in as alice when
  // auth is on.
  void asAlice(const std::function<void(http::Request&)>& body, http::Headers h = {}) {
    // Without auth on, withAuth passes the request through with no session, and jobActor would
    // answer "system" instead of alice.
    srv_->SetAuth(true);
    ASSERT_TRUE(store_.PutUser(Context(), types::User{.username = "alice", .role = "admin"}));
    // The middleware takes name and role from this session. One hour left is under the 11 hours of
    // kSessionSlideBelow, so the lookup also slides it.
    PutSessionFor(store_, "tok", "alice", "admin", Time::Now().Add(1h));
    h.add("Authorization", "Bearer tok");
    // The path must lie under /api/ and outside the open prefixes, otherwise authOpen lets the
    // request through before any session is attached.
    auto rec =
        http::httptest::Do(srv_->withMiddleware([&](http::ResponseWriter& w, http::Request& r) {
          body(r);
          w.writeHeader(204);
        }),
                           "PUT", "/api/v1/hosts/h1", {}, std::move(h));
    // A refusal replies 401 or 403 without calling the handler, so 204 also proves that body ran.
    EXPECT_EQ(rec.code(), 204);
  }

  FlakyMemory store_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
};

TEST_F(RestAudit, OneFinishedRecordPerAuditWithScrubbedParams) {
  asAlice([&](http::Request& r) {
    // The audit method hands both params to RecordJob as they are; the username is gone only when
    // the record is read back, and the role stays.
    srv_->audit(r, "centre", "PutUser", "created or replaced operator account bob (operator)",
                {{"username", "bob"}, {"role", "operator"}});
  });
  // One record call with no enqueue and no state update shows that the job was born "Succeeded"
  // and never passed through a state an agent could pick up.
  EXPECT_EQ(store_.recordJobCalls, 1);
  EXPECT_EQ(store_.enqueueJobCalls, 0);
  EXPECT_EQ(store_.updateJobStateCalls, 0);
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].hostName, "centre");
  EXPECT_EQ(all[0].kind, "PutUser");
  EXPECT_EQ(all[0].state, "Succeeded");
  EXPECT_EQ(all[0].message, "created or replaced operator account bob (operator)");
  EXPECT_EQ(all[0].createdBy, "alice");
  EXPECT_EQ(all[0].params, (types::JobParams{{"role", "operator"}}));
  // Never handed to an agent, whatever the target is called.
  EXPECT_TRUE(store_.ListPendingJobsByHost(Context(), "centre")->empty());
}

TEST_F(RestAudit, ActorIsSystemWithoutASession) {
  // This request is built directly and skips the middleware, so it holds no session and jobActor
  // falls back to "system".
  auto r = MakeRequest("DELETE", "/api/v1/secrets/s1");
  srv_->audit(r, "centre", "DeleteCredential", "deleted credential s1", {{"name", "s1"}});
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].createdBy, "system");
  EXPECT_EQ(all[0].params, (types::JobParams{{"name", "s1"}}));
}

TEST_F(RestAudit, FailureIsOnlyLogged) {
  // The audit method returns nothing, so a failed write cannot reach the caller; the warning is
  // its only trace.
  store_.failRecordJob = true;
  auto r = MakeRequest("PUT", "/api/v1/hosts/h1");
  srv_->audit(r, "h1", "EditHost", "updated desired state (generation 2)");
  auto lines = log_.matching("msg=\"audit record failed\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
  EXPECT_THAT(lines[0], HasSubstr("kind=EditHost target=h1 err=\"db down: record job\""));
  EXPECT_EQ(log_.matching("audit record state failed").size(), 0u);
}

TEST_F(RestAudit, ActionHeaderTable) {
  struct Case {
    const char* header;  // null: no header
    std::string want;
  };
  const std::string letters50(50, 'x');
  // Matching is case-sensitive and follows the reduction: "Import Desired State" keeps its
  // capitals and is refused, while "Créate Site" loses the accented letter, becomes "CrateSite"
  // and matches nothing.
  const Case cases[] = {
      {"Assign Site", "AssignSite"},
      {"AssignSite", "AssignSite"},
      {"  SetNICIP  ", "SetNICIP"},
      {"declare volume CSV-01", "declarevolumeCSV01"},
      {"import desired state", "importdesiredstate"},
      {"Import Desired State", ""},
      {"ShutdownHost", ""},
      {"DeleteVM", ""},
      {"R\xc3\xa9sum\xc3\xa9!", ""},
      {" ;; ", ""},
      {"", ""},
      {nullptr, ""},
      {"assignsite", ""},
      {"Edit-VM-Meta", "EditVMMeta"},
      {"Créate Site", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    http::Headers h;
    // A missing header and an empty one are separate cases, and both must reduce to no action.
    if (c.header) h.add("X-Wendrel-Action", c.header);
    auto r = MakeRequest("PUT", "/api/v1/hosts/h1", h);
    EXPECT_EQ(auditAction(r), c.want);
  }

  // A long volume name is cut to 48 characters in all.
  http::Headers h{{"X-Wendrel-Action", "declare volume " + letters50}};
  auto r = MakeRequest("PUT", "/api/v1/clusters/c1", h);
  // The cap counts kept characters only, so the space is free: 13 letters of "declarevolume" leave
  // room for 35 of the 50 x's.
  EXPECT_EQ(auditAction(r), "declarevolume" + std::string(35, 'x'));
  // The reduction alone does not judge the name; auditAction would turn these 48 letters down.
  EXPECT_EQ(reduceAction(std::string(60, 'a')), std::string(48, 'a'));
  // Letters outside ASCII neither count nor end the walk.
  EXPECT_EQ(reduceAction("a\xc3\xa9"
                         "b\xff"
                         "c"),
            "abc");
}

TEST_F(RestAudit, WriteMessagesAndKinds) {
  struct Case {
    const char* label;
    const char* action;  // X-Wendrel-Action; null: none
    // When false, auditWrite ignores the generations and the keys and always writes "created
    // (generation 1)".
    bool existed;
    // Equal values mean that the desired state did not change; such a save is recorded only under
    // an accepted action.
    int64_t before, after;
    // How many names Keys makes; 8 is the most a message lists, so 8 gives no ellipsis and 10
    // gives eight names and then one.
    int keys;
    std::optional<std::pair<std::string, std::string>> want;  // kind, message
  };
  const Case cases[] = {
      {"first save", nullptr, false, 0, 1, 0, {{"CreateHost", "created (generation 1)"}}},
      {"first save, named",
       "Adopt Host",
       false,
       0,
       1,
       0,
       {{"AdoptHost", "created (generation 1)"}}},
      {"edit without keys",
       nullptr,
       true,
       3,
       4,
       0,
       {{"EditHost", "updated desired state (generation 4)"}}},
      {"edit, 3 keys",
       nullptr,
       true,
       3,
       4,
       3,
       {{"EditHost", "updated desired state (generation 4) \u00b7 changed: k0, k1, k2"}}},
      {"edit, 8 keys",
       "EditSpec",
       true,
       1,
       2,
       8,
       {{"EditSpec",
         "updated desired state (generation 2) \u00b7 changed: k0, k1, k2, k3, k4, k5, k6, k7"}}},
      {"edit, 10 keys",
       nullptr,
       true,
       1,
       2,
       10,
       {{"EditHost",
         "updated desired state (generation 2) \u00b7 changed: k0, k1, k2, k3, k4, "
         "k5, k6, k7, \u2026"}}},
      {"metadata, named", "AssignSite", true, 5, 5, 0, {{"AssignSite", "updated metadata"}}},
      {"metadata, unnamed", nullptr, true, 5, 5, 0, std::nullopt},
      {"metadata, unknown action", "ShutdownHost", true, 5, 5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The store is shared by all cases and its records pile up, so each case is judged by growth:
    // one more record, or none.
    const size_t before = jobs().size();
    http::Headers h;
    if (c.action) h.add("X-Wendrel-Action", c.action);
    auto r = MakeRequest("PUT", "/api/v1/hosts/h1", h);
    srv_->auditWrite(r, "Host", "h1", c.existed, c.before, c.after, Keys(c.keys));
    auto all = jobs();
    if (!c.want) {
      EXPECT_EQ(all.size(), before);
      continue;
    }
    ASSERT_EQ(all.size(), before + 1);
    // Newest updated first; records made in the same instant tie, so find it.
    const types::Job* got = nullptr;
    // The kind and message pairs in the table are all different, so a match cannot be a record
    // left by an earlier case.
    for (const auto& j : all) {
      if (j.kind == c.want->first && j.message == c.want->second) got = &j;
    }
    ASSERT_NE(got, nullptr) << "no record " << c.want->first << " " << c.want->second;
    EXPECT_EQ(got->hostName, "h1");
    EXPECT_EQ(got->state, "Succeeded");
    EXPECT_TRUE(got->params.empty());
  }
}

TEST_F(RestAudit, WriteNamesTheSignedInActor) {
  // The target comes from the name argument, not from the request path, which asAlice fixes at
  // hosts/h1. The accepted action replaces the default kind "CreateVM".
  asAlice([&](http::Request& r) { srv_->auditWrite(r, "VM", "vm1", false, 0, 1, {}); },
          http::Headers{{"X-Wendrel-Action", "Adopt VM"}});
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "AdoptVM");
  EXPECT_EQ(all[0].hostName, "vm1");
  EXPECT_EQ(all[0].createdBy, "alice");
}

TEST_F(RestAudit, SpecChangesComparesTopLevelMembers) {
  auditSpec a{.name = "web", .cpus = 2, .tags = {"x"}, .labels = {{"a", "1"}}};
  EXPECT_TRUE(specChanges(a, a).empty());

  auditSpec b = a;
  b.cpus = 0;  // left out when empty: removed
  b.labels = {{"a", "2"}};
  // The changed "labels" is found in the first pass and the removed "cpus" in the second, so this
  // order depends on the final sort.
  EXPECT_THAT(specChanges(a, b), ElementsAre("cpus", "labels"));
  // And added the other way round.
  EXPECT_THAT(specChanges(b, a), ElementsAre("cpus", "labels"));

  auditSpec c = a;
  c.tags = {};
  c.name = "db";
  EXPECT_THAT(specChanges(a, c), ElementsAre("name", "tags"));

  // Byte for byte: the same value written differently counts as changed,
  // and names sort by byte.
  EXPECT_THAT(specChangesJSON(R"({"b":1,"B":1,"a":[1]})", R"({"b":1.0,"B":1,"a":[1]})"),
              ElementsAre("b"));
  // Upper-case letters have lower byte values than lower-case ones, which puts "B" before "a".
  EXPECT_THAT(specChangesJSON(R"({"b":1})", R"({"a":1,"B":2})"), ElementsAre("B", "a", "b"));

  // Anything but two objects gives nothing, so the message has no list.
  for (auto [x, y] : {std::pair{"null", "{}"}, std::pair{"{}", "[1]"}, std::pair{"{", "{}"},
                      std::pair{"{}", "3"}, std::pair{"", "{}"}}) {
    SCOPED_TRACE(std::string(x) + " vs " + y);
    // The lone "{" passes the first-character check and is refused by the decoder; the other pairs
    // fail that check on one side.
    EXPECT_TRUE(specChangesJSON(x, y).empty());
  }
  EXPECT_EQ(editMessage(7, specChangesJSON("null", R"({"a":1})")),
            "updated desired state (generation 7)");
}

}  // namespace
}  // namespace wendrel::rest
