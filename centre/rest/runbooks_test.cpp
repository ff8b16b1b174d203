// Runbooks over REST on each store: saving with the shape rules, reading,
// deleting with the live-run rule, starting with its checks in their order
// and the dry run, one start at a time, and halting, resuming and ending
// the test of a run.
#include "centre/rest/runbooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "centre/rest/cluster_testing.h"
#include "centre/store/store.h"

namespace wendrel::rest {
namespace {

using testing::ErrorBody;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A runbook body: groups as JSON text, and an optional isolation.
std::string runbookBody(std::string_view groups, std::string_view isolation = "") {
  // Both arguments are pasted in as raw JSON, without quoting or checking, so a test can pass
  // groups of the wrong shape. With "[]" and no isolation the result is {"spec":{"groups":[]}}.
  // There is no meta part, so the name has to come from the path or from storeRunbook.
  std::string out = R"({"spec":{"groups":)" + std::string(groups);
  if (!isolation.empty()) out += R"(,"testIsolation":)" + std::string(isolation);
  return out + "}}";
}

// The smallest runbook that passes the shape rules, with no gate and no guest address. Because
// app1 sits on a known host and has replication enabled, it also passes the fleet checks of a
// planned run, so tests use it where the groups themselves do not matter.
const std::string kG1App1 = R"([{"name":"g1","members":[{"vmName":"app1"}]}])";

// Hosts h1 and h2; app1 on h1 replicated to h2, app2 on h1 without
// replication, app3 on h1 replicated to h2 with replication disabled, app4
// on a cluster nobody knows, replicated to h2; the credential "guest".
template <class Factory>
class RestRunbooks : public testing::ClusterServerTest<Factory> {
 protected:
  // The hosts go in first and then the VMs that name them. A fatal failure in here keeps the test
  // body from running, so the tests may rely on the whole fleet being present.
  void SetUp() override {
    testing::ClusterServerTest<Factory>::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. Without this check the lines below would use a store that may never have
    // been set up.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->putHost("h1", "{}");
    this->putHost("h2", "{}");
    putVM("app1",
          R"({"placement":{"hostName":"h1"},"replication":{"enabled":true,"targetHost":"h2"}})");
    putVM("app2", R"({"placement":{"hostName":"h1"}})");
    putVM("app3",
          R"({"placement":{"hostName":"h1"},"replication":{"enabled":false,"targetHost":"h2"}})");
    putVM("app4",
          R"({"placement":{"clusterName":"c9"},"replication":{"enabled":true,"targetHost":"h2"}})");
    // Runbooks that re-address a guest name this secret in credentialSecret. The fleet check looks
    // it up, so without it those runs would be refused before reaching what the tests are after.
    auto put = this->S().PutSecret(
        Context(), types::Secret{.name = "guest",
                                 .type = "credential",
                                 .data = {{"username", "admin"}, {"password", "pw"}}});
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }

  // ASSERT needs a function returning void and leaves only this helper, not its caller. SetUp
  // therefore carries on after a failed put, but the failure still counts as fatal and the test
  // body is skipped.
  void putVM(const std::string& name, std::string_view specJSON) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec = testing::FromJSON<types::VMSpec>(specJSON);
    auto put = this->S().PutVM(Context(), vm);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // The name goes into the path as written, so a test can pass percent escapes such as "%20rb1%20"
  // and see how the route reads them.
  http::httptest::Recorder put(std::string_view name, std::string body) {
    return this->call("PUT", "/api/v1/runbooks/" + std::string(name), std::move(body));
  }
  http::httptest::Recorder start(std::string_view name, std::string body) {
    return this->call("POST", "/api/v1/runbooks/" + std::string(name) + "/run", std::move(body));
  }
  // The action is the last path segment: "halt", "resume" or "end-test". The run is addressed by
  // its id alone, without its runbook.
  http::httptest::Recorder onRun(const std::string& id, std::string_view what) {
    return this->call("POST", "/api/v1/runbook-runs/" + id + "/" + std::string(what));
  }
  // Stores a runbook straight into the store.
  void storeRunbook(const std::string& name, std::string_view body) {
    // Going round the PUT route skips its shape rules and its audit record. That is how a test
    // gets a stored runbook with no groups, which the route would refuse. The name is set after
    // decoding, since bodies from runbookBody carry none.
    auto rb = testing::FromJSON<types::Runbook>(body);
    rb.meta.name = name;
    auto put = this->S().PutRunbook(Context(), rb);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Stores a run of runbook in state, started at startedAt.
  types::RunbookRun storeRun(std::string id, std::string runbook, std::string state,
                             std::string mode = "Planned", bool testActive = false,
                             std::vector<types::RunbookGroupRun> groups = {}) {
    types::RunbookRun run;
    run.id = std::move(id);
    run.runbookName = std::move(runbook);
    run.mode = std::move(mode);
    run.state = std::move(state);
    run.testActive = testActive;
    run.groups = std::move(groups);
    // The fixed start time lets tests spell out the refusal messages in full. The quarter second
    // shows that those messages give whole seconds: they read 18:00:05Z.
    run.startedAt = Time::FromUnix(1'797'530'405, 250'000'000);  // 2026-12-17T18:00:05.25Z
    auto put = this->S().PutRunbookRun(Context(), run);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The returned copy is what was handed to the store, so a test can compare it later with what
    // the store holds.
    EXPECT_TRUE(put.has_value()) << put.error().message();
    return run;
  }
  // Nothing comes back both when the read fails, which also fails the test, and when there is no
  // such run. Callers dereference the result directly, so they should ask only for runs they know
  // are stored.
  std::optional<types::RunbookRun> storedRun(const std::string& id) {
    auto got = this->S().GetRunbookRun(Context(), id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // A failed read is recorded as a test failure and then looks like an empty list, so a check for
  // no runs cannot pass unnoticed on a broken store.
  std::vector<types::RunbookRun> runs() {
    auto got = this->S().ListRunbookRuns(Context());
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<types::RunbookRun>{});
  }
  // Two layers are unpacked here: the outer one says whether the read worked, the inner one
  // whether the runbook was found. Only the outer one is an expectation, as a missing runbook is a
  // valid answer.
  bool runbookExists(const std::string& name) {
    auto got = this->S().GetRunbook(Context(), name);
    EXPECT_TRUE(got.has_value());
    return got && got->has_value();
  }
  // The audit records of kind, oldest first.
  std::vector<types::Job> audits(std::string_view kind) {
    // After the reversal back() is the latest record. Tests that act several times in a loop rely
    // on this to read the record of the action just taken.
    auto out = this->jobsOfKind(kind);
    std::reverse(out.begin(), out.end());
    return out;
  }
  // A body that does not decode as a run is recorded as a failure with its text, but the function
  // still returns a run. Tests therefore check the status code first, so that an error reply is
  // not taken for a run.
  static types::RunbookRun runOf(const http::httptest::Recorder& rec) {
    types::RunbookRun run;
    EXPECT_TRUE(json::DecodeStrict(rec.body(), run, true)) << rec.body();
    return run;
  }
};
// Each typed test below runs once for each store type in the list, with a new fixture object each
// time. The fixture is a template, so its inherited members have to be reached through this->.
TYPED_TEST_SUITE(RestRunbooks, testing::BothStores, testing::FactoryNames);

// Pairs are VM name and member state, in the order the run lists them. The group state defaults to
// one that is underway; tests that need a finished or a waiting group pass their own.
types::RunbookGroupRun groupWith(std::vector<std::pair<std::string, std::string>> members,
                                 std::string state = "FailingOver") {
  types::RunbookGroupRun g;
  g.name = "g";
  g.state = std::move(state);
  for (auto& [vm, s] : members) g.members.push_back({.vmName = vm, .state = s});
  return g;
}

// The shape rules need nothing but the spec, so this is a plain test without a server or a store.
// The expected texts are compared in full, since an operator sees them as they stand.
TEST(RestRunbookShape, FirstProblemInOrder) {
  struct Case {
    std::string name, body, want;
  };
  const std::string ok = R"({"name":"g1","members":[{"vmName":"app1"}]})";
  // Each body breaks one rule. A nameless group is told by its position, 2 for the second, while
  // the others are told by name. A port must lie in range, so both 0 and 70000 fail, and a gate
  // kind must match in case. VM names are compared without regard to case, and the message uses
  // the later spelling: "a" followed by "A" reports "A", here with the same group named twice.
  const std::vector<Case> cases = {
      {"no groups", "[]", "a runbook needs at least one group"},
      {"second group without a name", "[" + ok + R"(,{"members":[{"vmName":"b"}]}])",
       "group 2 has no name — the name is what an operator reads while the run is walking it"},
      {"no VMs", R"([{"name":"g1"}])", R"("g1" has no VMs in it)"},
      {"TCP port 0", R"([{"name":"g1","members":[{"vmName":"a"}],"gate":{"kind":"TCP"}}])",
       R"("g1": a TCP gate needs a port)"},
      {"TCP port 70000",
       R"([{"name":"g1","members":[{"vmName":"a"}],"gate":{"kind":"TCP","port":70000}}])",
       R"("g1": a TCP gate needs a port)"},
      {"lower-case kind", R"([{"name":"g1","members":[{"vmName":"a"}],"gate":{"kind":"tcp"}}])",
       R"("g1": unknown health check tcp)"},
      {"script without a path",
       R"([{"name":"g1","members":[{"vmName":"a"}],"gate":{"kind":"Script"}}])",
       R"("g1": a script gate needs the path of a script on the host)"},
      {"blank VM name", R"([{"name":"g1","members":[{"vmName":"  "}]}])",
       R"("g1" has a member with no VM name)"},
      {"a VM in two groups",
       R"([{"name":"g1","members":[{"vmName":"App1"}]},{"name":"g2","members":[{"vmName":"app1"}]}])",
       R"(app1 appears in both "g1" and "g2"; a VM can only be failed over once)"},
      {"a VM twice in a group", R"([{"name":"g1","members":[{"vmName":"a"},{"vmName":"A"}]}])",
       R"(A appears in both "g1" and "g1"; a VM can only be failed over once)"},
      {"an address without a prefix",
       R"([{"name":"g1","members":[{"vmName":"app1","guestNetwork":{"address":"192.0.2.5","credentialSecret":"guest"}}]}])",
       R"(app1: the guest address "192.0.2.5" needs a prefix length, e.g. 192.0.2.5/24)"},
      {"an address without a credential",
       R"([{"name":"g1","members":[{"vmName":"app1","guestNetwork":{"address":"192.0.2.5/24"}}]}])",
       "app1: re-addressing the guest needs a credential for it — Wendrel sets the address "
       "inside the guest over PowerShell Direct, which needs to log in"},
      {"valid", "[" + ok + "]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body text a client would send is decoded into a runbook, so a field left out, such
    // as the port of a gate, reaches the check with its default value.
    auto rb = testing::FromJSON<types::Runbook>(runbookBody(c.body));
    EXPECT_EQ(validateRunbookShape(rb.spec), c.want);
  }
  // Two problems at once, a TCP gate without a port and a switch name that is only a blank, to
  // show which of them is reported.
  auto blankSwitch = testing::FromJSON<types::Runbook>(
      runbookBody(R"([{"name":"g1","members":[{"vmName":"a"}],"gate":{"kind":"TCP"}}])",
                  R"({"switchName":" "})"));
  EXPECT_EQ(validateRunbookShape(blankSwitch.spec), R"("g1": a TCP gate needs a port)")
      << "the groups come first";
  // With the port set, the first problem is gone and the isolation one shows up. This proves that
  // it was there all along and merely came second.
  blankSwitch.spec.groups[0].gate.port = 22;
  EXPECT_EQ(validateRunbookShape(blankSwitch.spec), "the test isolation needs a switch name");
}

TYPED_TEST(RestRunbooks, Put) {
  struct Case {
    std::string name, path, body;
    int code;
    std::string error;
  };
  // The second case has both a blank name and a broken body, and the body error wins, so the body
  // is read before the name is checked. In the size case the JSON itself is small and valid; the
  // 1,048,576 spaces after it push the request over the limit, so trailing blanks count too.
  const std::vector<Case> cases = {
      {"a blank name", "%20%20", runbookBody(kG1App1), 400, "a runbook needs a name"},
      {"the body first", "%20", "{", 400, "invalid body: "},
      {"an empty body", "rb1", "", 400, "invalid body: EOF"},
      {"a wrong type", "rb1", R"({"spec":{"groups":"x"}})", 400, "invalid body: "},
      {"over 1 MiB", "rb1", runbookBody(kG1App1) + std::string(1 << 20, ' '), 400,
       "invalid body: http: request body too large"},
      {"a shape problem", "rb1", runbookBody("[]"), 400, "a runbook needs at least one group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->put(c.path, c.body);
    EXPECT_EQ(rec.code(), c.code);
    // The 10 covers the opening {"error":" of the reply, so the comparison stops right after the
    // expected text, before the closing quote. For "invalid body: ", 14 characters long, the first
    // 24 are compared and the decoder's own wording may follow. This holds only for texts that
    // need no JSON escapes.
    EXPECT_THAT(rec.body(), StartsWith(ErrorBody(c.error).substr(0, 10 + c.error.size())));
  }
  EXPECT_TRUE(this->audits("PutRunbook").empty());

  // The name in the body disagrees with the path, the path name has blanks around it, and "extra"
  // is a field the type does not have. The save has to succeed all the same: the trimmed path name
  // wins, the labels stay and the unknown field is dropped.
  const std::string body =
      R"({"meta":{"name":"other","labels":{"a":"b"}},"spec":{"description":"dr","groups":)" +
      kG1App1 + R"(,"testIsolation":{"switchName":"ISO","kind":"Internal"}},"extra":1})";
  auto rec = this->put("%20rb1%20", body);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto want = testing::FromJSON<types::Runbook>(
      R"({"meta":{"name":"rb1","labels":{"a":"b"}},"spec":{"description":"dr","groups":)" +
      kG1App1 + R"(,"testIsolation":{"switchName":"ISO","kind":"Internal"}}})");
  EXPECT_EQ(rec.body(), json::Encode(want) + "\n");
  auto got = this->call("GET", "/api/v1/runbooks/rb1");
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(got.body(), rec.body()) << "no UID, generation or times";
  // Exactly one record, so the refused saves above left none and reading the runbook back adds
  // none. The runbook name goes into the record's hostName field as well as into its parameters.
  const auto audits = this->audits("PutRunbook");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "rb1");
  EXPECT_EQ(audits[0].message, "saved runbook rb1");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"runbook", "rb1"}}));
}

TYPED_TEST(RestRunbooks, ListAndGet) {
  // With nothing stored the lists have to encode as [] and not as null, so a client can walk the
  // reply without a special case.
  EXPECT_EQ(this->call("GET", "/api/v1/runbooks").body(), "[]\n");
  EXPECT_EQ(this->call("GET", "/api/v1/runbook-runs").body(), "[]\n");
  // Stored out of order and in mixed case. The list comes back as a, b, C, sorted without regard
  // to case; plain byte order would put C first.
  for (const char* name : {"b", "C", "a"}) this->storeRunbook(name, runbookBody(kG1App1));
  std::vector<types::Runbook> all;
  ASSERT_TRUE(json::Decode(this->call("GET", "/api/v1/runbooks").body(), all));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].meta.name + all[1].meta.name + all[2].meta.name, "abC");
  // Only "a" is stored, and asking for "A" finds nothing: reading a runbook by name is exact in
  // case, even though the list sorts without it.
  auto missing = this->call("GET", "/api/v1/runbooks/A");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), ErrorBody("runbook not found"));
  // The empty entry stands for reading the run, which is a GET; the three actions are POSTs. All
  // four have to answer an unknown id in the same way.
  for (const char* what : {"", "/halt", "/resume", "/end-test"}) {
    SCOPED_TRACE(what);
    auto rec = this->call(*what ? "POST" : "GET", std::string("/api/v1/runbook-runs/nope") + what);
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.body(), ErrorBody("run not found"));
  }
}

TYPED_TEST(RestRunbooks, Delete) {
  struct Case {
    std::string name;
    std::string state;
    bool testActive;
    int code;
    std::string error;
  };
  // The run's state is judged before its test copies: the run being torn down still has testActive
  // set, yet it is reported as in progress. Once the state is no longer live, testActive alone
  // still blocks the delete, since the run is the record of copies that exist. A paused run does
  // not block it.
  const std::vector<Case> cases = {
      {"running", "Running", false, 409,
       "a run of rb1 is still in progress (started 2026-12-17T18:00:05Z); halt it before deleting "
       "the runbook"},
      {"tearing down", "TearingDown", true, 409,
       "a run of rb1 is still in progress (started 2026-12-17T18:00:05Z); halt it before deleting "
       "the runbook"},
      {"a halted test whose copies run", "Cancelled", true, 409,
       "the copies from a test of rb1 are still running; end that test before deleting the "
       "runbook"},
      {"paused", "Paused", false, 204, ""},
      {"finished", "Succeeded", false, 204, ""},
  };
  // All cases share one store. Storing the same ids again replaces the runs left by a refused
  // case, which is why the count stays at 3 from one refusal to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->storeRunbook("rb1", runbookBody(kG1App1));
    // Runs belong to the runbook without regard to case, so the run of "RB1" must block the delete
    // or go with it. The run of "rb10" guards against matching by prefix: it is live, yet it must
    // neither block the delete nor be removed.
    this->storeRun("r1", "RB1", c.state, "Test", c.testActive);
    this->storeRun("r2", "rb1", "Failed");
    this->storeRun("other", "rb10", "Running");
    auto rec = this->call("DELETE", "/api/v1/runbooks/rb1");
    EXPECT_EQ(rec.code(), c.code);
    if (c.code == 409) {
      EXPECT_EQ(rec.body(), ErrorBody(c.error));
      EXPECT_TRUE(this->runbookExists("rb1"));
      EXPECT_EQ(this->runs().size(), 3u);
      continue;
    }
    EXPECT_EQ(rec.body(), "");
    EXPECT_FALSE(this->runbookExists("rb1"));
    // Of the three runs, r1 and r2 went with the runbook and only the one of rb10 is left. The
    // same two are the count in the audit message.
    ASSERT_EQ(this->runs().size(), 1u);
    EXPECT_EQ(this->runs()[0].id, "other");
    EXPECT_EQ(this->audits("DeleteRunbook").back().message,
              "deleted runbook rb1 and 2 run(s) of it");
  }
  EXPECT_EQ(this->audits("DeleteRunbook").size(), 2u) << "refusals are not audited";

  // Deleting a runbook that does not exist succeeds, so a repeated request does no harm. It is
  // still audited, with a count of 0 runs.
  auto missing = this->call("DELETE", "/api/v1/runbooks/nope");
  EXPECT_EQ(missing.code(), 204);
  const auto last = this->audits("DeleteRunbook").back();
  EXPECT_EQ(last.hostName, "nope");
  EXPECT_EQ(last.message, "deleted runbook nope and 0 run(s) of it");
  EXPECT_EQ(last.params, (types::JobParams{{"runbook", "nope"}}));

  // A failed list deletes nothing.
  this->storeRunbook("rb2", runbookBody(kG1App1));
  // The runs are listed to decide whether the delete is allowed, so without the list the runbook
  // has to stay. Heal comes before the checks because they read the same store.
  this->failing_->Fail("ListRunbookRuns");
  auto failed = this->call("DELETE", "/api/v1/runbooks/rb2");
  this->failing_->Heal();
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(this->log_.count({"level=ERROR", "rest list runbook runs failed"}), 1u);
  EXPECT_TRUE(this->runbookExists("rb2"));
}

TYPED_TEST(RestRunbooks, StartRefusalsInOrder) {
  // One runbook for each kind of refusal. "bad" can exist only because it is put straight into the
  // store, and the run of "BUSY" shows that a live run is found without regard to case. The run of
  // "tested" has succeeded, but its copies are still there.
  this->storeRunbook("rb1", runbookBody(kG1App1));
  this->storeRunbook("bad", runbookBody("[]"));
  this->storeRunbook("busy", runbookBody(kG1App1));
  this->storeRun("b1", "BUSY", "Running");
  this->storeRunbook("tested", runbookBody(kG1App1));
  this->storeRun("t1", "tested", "Succeeded", "Test", true);
  this->storeRunbook("paused", runbookBody(kG1App1));
  this->storeRun("p1", "paused", "Paused");
  struct Case {
    std::string name, runbook, body;
    int code;
    std::string error;
  };
  const std::string planned = R"({"mode":"Planned"})";
  // Naming the missing runbook "nope" with a broken body gives 400 and not 404, so the body is
  // decoded before the runbook is looked up. An empty body is no decoding error here, unlike for a
  // save: it merely leaves the mode unset. A dry run is held to the same live-run rule as a real
  // start.
  const std::vector<Case> cases = {
      {"an empty body", "rb1", "", 400, "mode must be Test, Planned or Unplanned"},
      {"a mode in lower case", "rb1", R"({"mode":"planned"})", 400,
       "mode must be Test, Planned or Unplanned"},
      {"an unreadable body", "nope", "[", 400, "invalid body: "},
      {"a mode of the wrong type", "nope", R"({"mode":1})", 400, "invalid body: "},
      {"no runbook", "nope", planned, 404, "runbook not found"},
      {"a stored runbook out of shape", "bad", planned, 409, "a runbook needs at least one group"},
      {"a run in progress", "busy", planned, 409,
       "a run of busy is already in progress (started 2026-12-17T18:00:05Z); halt it before "
       "starting another"},
      {"a dry run likewise", "busy", R"({"mode":"Unplanned","dryRun":true})", 409,
       "a run of busy is already in progress (started 2026-12-17T18:00:05Z); halt it before "
       "starting another"},
      {"test copies still running", "tested", R"({"mode":"Test"})", 409,
       "the copies from an earlier test of tested are still running; end that test before "
       "starting another run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->start(c.runbook, c.body);
    EXPECT_EQ(rec.code(), c.code);
    EXPECT_THAT(rec.body(), StartsWith(ErrorBody(c.error).substr(0, 10 + c.error.size())));
  }
  // The three runs are the ones stored above, so no refusal left a run behind.
  EXPECT_EQ(this->runs().size(), 3u);
  EXPECT_TRUE(this->audits("RunbookStart").empty());
  // A paused run whose copies do not run leaves room for a new one.
  EXPECT_EQ(this->start("paused", planned).code(), 200);
}

TYPED_TEST(RestRunbooks, FleetProblems) {
  struct Case {
    std::string name, groups, isolation, mode;
    std::vector<std::string> problems;
  };
  // No kind is given, and the checks then treat the network as private. The cases rely on this to
  // refuse probing gates.
  const std::string priv = R"({"switchName":"ISO"})";
  // The order of the texts is part of what is checked. Gates the private network defeats come
  // first, in group order, and then the members. Replication that is disabled stops only the
  // planned run, since the same app3 passes in the test and unplanned cases. One member can give
  // several problems: app4 gives two, the unknown place it runs and then the lost credential.
  const std::vector<Case> cases = {
      {"a test without isolation",
       R"([{"name":"g1","members":[{"vmName":"gone"}]}])",
       "",
       "Test",
       {"this runbook has no isolated network declared, and a test failover will not boot copies "
        "onto the production one. Add a test network to the runbook first."}},
      {"a private test network with probed gates",
       R"([{"name":"g1","members":[{"vmName":"app1"}],"gate":{"kind":"TCP","port":80}},)"
       R"({"name":"g2","members":[{"vmName":"app3"}],"gate":{"kind":"Heartbeat"}},)"
       R"({"name":"g3","members":[{"vmName":"gone"}],"gate":{"kind":"ICMP"}}])",
       priv,
       "Test",
       {R"("g1" uses a TCP gate, but the test network "ISO" is private — nothing outside it can reach the copies, so that gate can never pass. Use a heartbeat or script gate for tests, or make the test network internal so the host can probe it.)",
        R"("g3" uses a ICMP gate, but the test network "ISO" is private — nothing outside it can reach the copies, so that gate can never pass. Use a heartbeat or script gate for tests, or make the test network internal so the host can probe it.)",
        "gone (in g3) no longer exists — it was removed after this runbook was written"}},
      {"an internal test network",
       R"([{"name":"g1","members":[{"vmName":"app1"}],"gate":{"kind":"TCP","port":80}}])",
       R"({"switchName":"ISO","kind":"Internal"})",
       "Test",
       {}},
      {"every member problem, planned",
       R"([{"name":"g1","members":[{"vmName":"gone"},{"vmName":"app2"},{"vmName":"app3"}]},)"
       R"({"name":"g2","members":[{"vmName":"app4","guestNetwork":{"address":"10.0.0.5/24","credentialSecret":"lost"}}]}])",
       "",
       "Planned",
       {"gone (in g1) no longer exists — it was removed after this runbook was written",
        "app2 (in g1) has no replication configured, so there is no replica to fail over to",
        "app3 (in g1) has replication disabled, so a planned failover has nothing to flush a "
        "final delta into",
        "app4 (in g2): a planned failover has to stop the VM where it runs now, and the centre "
        "cannot tell where that is — use an unplanned failover if the primary site is gone",
        "app4 (in g2): the credential lost it needs to re-address the guest no longer exists"}},
      {"the same, unplanned",
       R"([{"name":"g1","members":[{"vmName":"app3"},{"vmName":"app4"}]}])",
       "",
       "Unplanned",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runbook, rb1 to rb5, so none is judged by the groups of an earlier
    // one.
    const std::string name = "rb" + std::to_string(++n);
    this->storeRunbook(name, runbookBody(c.groups, c.isolation));
    // Asking for a dry run means that the cases without problems store no run either, so the check
    // for no runs after the loop covers them all.
    auto rec = this->start(name, R"({"dryRun":true,"mode":")" + c.mode + R"("})");
    if (c.problems.empty()) {
      EXPECT_EQ(rec.code(), 200) << rec.body();
      continue;
    }
    EXPECT_EQ(rec.code(), 409);
    std::string error;
    std::vector<std::string> problems;
    // The two fields have different types, a text and a list, so the object is split into raw
    // parts first and each part is decoded on its own.
    auto dec = json::Parse<std::map<std::string, json::Raw>>(rec.body());
    ASSERT_TRUE(dec.has_value()) << rec.body();
    ASSERT_TRUE(json::Decode(dec->at("error").text, error));
    ASSERT_TRUE(json::Decode(dec->at("problems").text, problems));
    EXPECT_EQ(error, "this runbook cannot run as it stands");
    EXPECT_EQ(problems, c.problems);
  }
  EXPECT_TRUE(this->runs().empty());
}

// A member the store cannot read, or whose credential it cannot read, is a
// problem of that member and stops the run; it is not a server error.
TYPED_TEST(RestRunbooks, FleetReadFailures) {
  // This runbook can run as it stands: app1 is fit for a planned run and the credential exists.
  // Whatever stops it below comes from the failing read alone.
  this->storeRunbook(
      "rb1", runbookBody(R"([{"name":"g1","members":[{"vmName":"app1",)"
                         R"("guestNetwork":{"address":"10.9.0.5/24","credentialSecret":"guest"}}]}])"));
  struct Case {
    std::string op, problem;
  };
  // When the VM cannot be read, the rest of its checks are left out, so there is one problem and
  // not a list of follow-on ones. A credential that cannot be read is told in the same words as
  // one that is gone.
  const std::vector<Case> cases = {
      {"GetVM", "app1: could not be read from the store: "},
      {"GetSecret", "app1 (in g1): the credential guest it needs to re-address the guest no "
                    "longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    this->failing_->Fail(c.op);
    auto rec = this->start("rb1", R"({"mode":"Planned"})");
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 409);
    auto dec = json::Parse<std::map<std::string, json::Raw>>(rec.body());
    ASSERT_TRUE(dec.has_value()) << rec.body();
    std::vector<std::string> problems;
    ASSERT_TRUE(json::Decode(dec->at("problems").text, problems));
    ASSERT_EQ(problems.size(), 1u) << rec.body();
    EXPECT_THAT(problems[0], StartsWith(c.problem));
  }
  EXPECT_TRUE(this->runs().empty());
  // Started for real with the store healthy again. Success shows that the refusals above changed
  // nothing that would hold back a later start.
  EXPECT_EQ(this->start("rb1", R"({"mode":"Planned"})").code(), 200);
}

TYPED_TEST(RestRunbooks, DryRunAndStart) {
  // The groups are chosen so that each number in the summary differs from the number of groups or
  // has a reason: one gate, and three VMs that share a single target host. app3 and app4 would
  // stop a planned run, so the test uses the other two modes.
  this->storeRunbook(
      "rb1",
      runbookBody(
          R"([{"name":"g1","members":[{"vmName":"app1","network":"SW-DR",)"
          R"("guestNetwork":{"address":"10.9.0.5/24","credentialSecret":"guest"}}],)"
          R"("gate":{"kind":"Heartbeat"},"timeoutSeconds":60,"continueOnMemberFailure":true},)"
          R"({"name":"g2","members":[{"vmName":"app4"},{"vmName":"app3"}]}])",
          R"({"switchName":"ISO","kind":"Internal"})"));
  auto dry = this->start("rb1", R"({"mode":"Unplanned","dryRun":true})");
  EXPECT_EQ(dry.code(), 200);
  // The counts trace back to the runbook: app1, app4 and app3 make 3 VMs, only g1 has a gate, and
  // all three replicate to h2, which makes 1 host.
  EXPECT_EQ(
      dry.body(),
      R"({"ok":true,"mode":"Unplanned","message":"unplanned failover of 3 VMs across 2 groups (1 gated) onto 1 hosts — checked against the fleet as it is now","problems":[]})"
      "\n");
  EXPECT_TRUE(this->runs().empty());
  EXPECT_TRUE(this->audits("RunbookStart").empty());

  // Taken from the store's clock, since that is the clock the run's times are held against.
  // Comparing with the system clock could fail when the two differ.
  const Time before = this->S().Now();
  auto rec = this->start("rb1", R"({"mode":"Test"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const auto run = this->runOf(rec);
  EXPECT_THAT(run.id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(run.runbookName, "rb1");
  EXPECT_EQ(run.mode, "Test");
  EXPECT_EQ(run.state, "Pending");
  EXPECT_EQ(run.message, "waiting to start");
  // Set as soon as the run is stored, while it is still pending, so from the start the rules on
  // deleting and starting treat the test as having copies to end.
  EXPECT_TRUE(run.testActive);
  EXPECT_EQ(run.createdBy, "system");
  EXPECT_FALSE(run.startedAt.Before(before));
  EXPECT_EQ(run.startedAt.OffsetSeconds(), 0);
  ASSERT_TRUE(run.testIsolation.has_value());
  EXPECT_EQ(run.testIsolation->kind, "Internal");
  ASSERT_EQ(run.groups.size(), 2u);
  // The run carries its own copy of the gate, the timeout and the guest address, with the states
  // added. Comparing the encoded text also catches a field that should have stayed unset.
  EXPECT_EQ(
      json::Encode(run.groups[0]),
      json::Encode(testing::FromJSON<types::RunbookGroupRun>(
          R"({"name":"g1","state":"Pending","members":[{"vmName":"app1","state":"Pending",)"
          R"("network":"SW-DR","guestNetwork":{"address":"10.9.0.5/24","credentialSecret":"guest"}}],)"
          R"("gate":{"kind":"Heartbeat"},"timeoutSeconds":60,"continueOnMemberFailure":true})")));
  EXPECT_EQ(run.groups[1].members[1].vmName, "app3");
  // Reply, stored run and a later read have to agree, so a client can go on working with the reply
  // without asking again.
  EXPECT_EQ(json::Encode(*this->storedRun(run.id)), json::Encode(run));
  auto got = this->call("GET", "/api/v1/runbook-runs/" + run.id);
  EXPECT_EQ(got.body(), rec.body());
  const auto audits = this->audits("RunbookStart");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "rb1");
  EXPECT_EQ(audits[0].message, "test failover of rb1 started");
  EXPECT_EQ(audits[0].params,
            (types::JobParams{{"runbook", "rb1"}, {"run", run.id}, {"mode", "Test"}}));

  // Planned runs are not tests; the path name is kept as written.
  this->storeRunbook("RB2", runbookBody(kG1App1));
  // The test of rb1 is still active at this point, yet this start succeeds: a live run holds back
  // only its own runbook.
  auto planned = this->start("RB2", R"({"mode":"Planned"})");
  ASSERT_EQ(planned.code(), 200) << planned.body();
  EXPECT_FALSE(this->runOf(planned).testActive);
  EXPECT_EQ(this->audits("RunbookStart").back().message, "planned failover of RB2 started");
}

// Looking for a live run and storing the new one have to be a single step. If two requests could
// both look before either stored its run, both would start, and the same VMs would be failed over
// twice.
TYPED_TEST(RestRunbooks, OneStartAtATime) {
  this->storeRunbook("rb1", runbookBody(kG1App1));
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < 8; ++i) {
    // The threads only count status codes, and the expectations are made after the joins. A run
    // that has just been stored is pending, and that already counts as in progress, so the seven
    // late requests get 409.
    starts.emplace_back([&] {
      auto rec = http::httptest::Do(this->handler_, "POST", "/api/v1/runbooks/rb1/run",
                                    R"({"mode":"Planned"})");
      if (rec.code() == 200) ++ok;
      if (rec.code() == 409) ++busy;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 7);
  EXPECT_EQ(this->runs().size(), 1u);
}

// A start arriving while the runbook is being deleted waits for the
// delete, and then finds no runbook: no run is left behind for a runbook
// that is gone. The start is given time to reach the store; holding the
// runbook's lock, the delete keeps it out.
TYPED_TEST(RestRunbooks, NoStartDuringDelete) {
  this->storeRunbook("rb1", runbookBody(kG1App1));
  std::thread starter;
  std::atomic<int> code{0};
  // The hook runs when the delete asks for the runs, which is after it began and before the
  // runbook is gone. That is the moment at which a start could slip in.
  this->failing_->Before("ListRunbookRuns", [&] {
    const int64_t puts = this->failing_->Calls("PutRunbookRun");
    starter = std::thread([&] {
      code = http::httptest::Do(this->handler_, "POST", "/api/v1/runbooks/rb1/run",
                                R"({"mode":"Planned"})")
                 .code();
    });
    // Waits at most 50 times 10 ms, half a second, and stops early if a run gets stored. The wait
    // must have an end: the start is expected to be blocked until the delete returns, and the
    // delete cannot return before this hook does.
    for (int i = 0; i < 50 && this->failing_->Calls("PutRunbookRun") == puts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto rec = this->call("DELETE", "/api/v1/runbooks/rb1");
  // Joined before its code is read. The thread exists only if the hook ran; joining one that was
  // never started would throw.
  starter.join();
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(code.load(), 404);
  EXPECT_TRUE(this->runs().empty());
}

TYPED_TEST(RestRunbooks, Halt) {
  struct Case {
    std::string name;
    std::string state;
    std::vector<std::pair<std::string, std::string>> members;
    bool testActive;
    int code;
    std::string message;
  };
  // Done, Gating and Addressing all count as failed over, so the paused case gives 3, while Failed
  // and Pending members are not counted. FailingOver members are named instead, since nobody can
  // tell yet where they ended up. The parts of the message are joined with semicolons, and the
  // wording changes between one and several VMs underway.
  const std::vector<Case> cases = {
      {"finished", "Cancelled", {}, false, 409, "this run has already finished (Cancelled)"},
      {"succeeded", "Succeeded", {}, false, 409, "this run has already finished (Succeeded)"},
      {"nothing over", "Pending", {{"a", "Pending"}}, false, 200, "halted"},
      {"paused with some over",
       "Paused",
       {{"a", "Done"}, {"b", "Gating"}, {"c", "Addressing"}, {"d", "Failed"}},
       false,
       200,
       "halted with 3 VMs already failed over — they are still running at the target and have "
       "NOT been moved back"},
      {"one underway",
       "Running",
       {{"a", "FailingOver"}},
       false,
       200,
       "halted; a was already underway when this was halted and may have come up at the target "
       "— check it before assuming otherwise"},
      {"two underway, a test",
       "Running",
       {{"a", "FailingOver"}, {"b", "Done"}, {"c", "FailingOver"}},
       true,
       200,
       "halted with 1 VMs already failed over — they are still running at the target and have "
       "NOT been moved back; a, c were already underway when this was halted and may have come "
       "up at the target — check them before assuming otherwise; the test copies are still "
       "running, end the test to remove them"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(++n);
    // The copy is kept so that a refused halt can be checked to have left the stored run as it
    // was, down to the last field.
    const auto before = this->storeRun(id, "rb1", c.state, c.testActive ? "Test" : "Planned",
                                       c.testActive, {groupWith(c.members)});
    auto rec = this->onRun(id, "halt");
    ASSERT_EQ(rec.code(), c.code) << rec.body();
    if (c.code == 409) {
      EXPECT_EQ(rec.body(), ErrorBody(c.message));
      EXPECT_EQ(json::Encode(*this->storedRun(id)), json::Encode(before));
      continue;
    }
    const auto run = this->runOf(rec);
    EXPECT_EQ(run.state, "Cancelled");
    EXPECT_EQ(run.message, c.message);
    // Exact equality works only as long as the store's clock does not move between the request and
    // this line.
    EXPECT_EQ(run.endedAt, this->S().Now());
    EXPECT_EQ(run.updatedAt, this->S().Now());
    EXPECT_EQ(run.testActive, c.testActive) << "a halted test can still be ended";
    EXPECT_EQ(json::Encode(*this->storedRun(id)), json::Encode(run));
    const auto audit = this->audits("RunbookHalt").back();
    EXPECT_EQ(audit.hostName, "rb1");
    EXPECT_EQ(audit.message, c.message);
    EXPECT_EQ(audit.params, (types::JobParams{{"run", id}}));
  }
  // Four of the six cases were halted; the two refusals for finished runs are not audited.
  EXPECT_EQ(this->audits("RunbookHalt").size(), 4u);
}

TYPED_TEST(RestRunbooks, Resume) {
  // The state doubles as the run id, which keeps the runs apart. A pending run is refused too,
  // although it is not yet running: resuming is for paused runs alone.
  for (const char* state : {"Running", "Pending", "Cancelled", "TearingDown"}) {
    this->storeRun(state, "rb1", state);
    auto rec = this->onRun(state, "resume");
    EXPECT_EQ(rec.code(), 409);
    EXPECT_EQ(rec.body(),
              ErrorBody(std::string("only a paused run can be resumed; this one is ") + state));
  }
  // Three groups in the three positions a paused run can have: one finished, one it stopped in,
  // and one not reached. The start times 1 and 2 are far from the store's clock, so any change to
  // them shows.
  auto done = groupWith({{"a", "Done"}}, "Done");
  done.startedAt = Time::FromUnix(1);
  auto current = groupWith({{"b", "Gating"}});
  current.startedAt = Time::FromUnix(2);
  this->storeRun("p", "rb1", "Paused", "Planned", false, {done, current, groupWith({}, "Pending")});
  auto rec = this->onRun("p", "resume");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const auto run = this->runOf(rec);
  EXPECT_EQ(run.state, "Running");
  EXPECT_EQ(run.message, "resumed");
  EXPECT_EQ(run.updatedAt, this->S().Now());
  // Only the group the run stopped in gets a new start time. The finished one keeps its own, and
  // the one not reached stays without a time, as it has yet to begin.
  EXPECT_EQ(run.groups[0].startedAt, Time::FromUnix(1));
  EXPECT_EQ(run.groups[1].startedAt, this->S().Now()) << "its budget starts again";
  EXPECT_TRUE(run.groups[2].startedAt.IsZero());
  const auto audit = this->audits("RunbookResume").back();
  EXPECT_EQ(audit.message, "resumed run of rb1");
  EXPECT_EQ(audit.params, (types::JobParams{{"run", "p"}}));
}

TYPED_TEST(RestRunbooks, EndTest) {
  struct Case {
    std::string mode, state;
    bool testActive;
    int code;
    std::string message;
  };
  // The mode is judged first, so a planned run is refused even with testActive set. Next comes
  // whether the test has ended, then whether it is being ended. A test need not be halted first: a
  // running one can be ended directly.
  const std::vector<Case> cases = {
      {"Planned", "Running", true, 409,
       "only a test run has copies to remove; this one is a planned failover"},
      {"Unplanned", "Succeeded", false, 409,
       "only a test run has copies to remove; this one is a unplanned failover"},
      {"Test", "Succeeded", false, 409, "this test has already been ended"},
      {"Test", "TearingDown", true, 409, "this test is already being ended"},
      {"Test", "Running", true, 200, ""},
      {"Test", "Cancelled", true, 200, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    SCOPED_TRACE(id);
    this->storeRun(id, "rb1", c.state, c.mode, c.testActive);
    auto rec = this->onRun(id, "end-test");
    ASSERT_EQ(rec.code(), c.code) << rec.body();
    if (c.code == 409) {
      EXPECT_EQ(rec.body(), ErrorBody(c.message));
      continue;
    }
    const auto run = this->runOf(rec);
    EXPECT_EQ(run.state, "TearingDown");
    // The state before the teardown is kept beside the new one, as TearingDown overwrites it and
    // the outcome of the test would otherwise be lost.
    EXPECT_EQ(run.preTeardownState, c.state);
    EXPECT_EQ(run.message, "ending the test");
    EXPECT_EQ(run.updatedAt, this->S().Now());
    // The request only begins the teardown, so the copies still count as there. While this holds,
    // the runbook can be neither deleted nor started again.
    EXPECT_TRUE(run.testActive);
    const auto audit = this->audits("RunbookEndTest").back();
    EXPECT_EQ(audit.message, "ending the test of rb1");
    EXPECT_EQ(audit.params, (types::JobParams{{"run", id}}));
  }
}

TYPED_TEST(RestRunbooks, StoreFailures) {
  this->storeRunbook("rb1", runbookBody(kG1App1));
  // A live run that belongs to another runbook: there is something to read and to halt, yet it
  // does not hold back deleting or starting rb1, so those requests get as far as the failing
  // operation.
  this->storeRun("r1", "other", "Running");
  const std::string planned = R"({"mode":"Planned"})";
  struct Case {
    std::string op, method, path, body, logged;
  };
  // One store operation fails in each case, and the logged text names it. The three starts fail at
  // the lookup, at the list of runs and at storing the run, which walks through the steps of a
  // start one by one.
  const std::vector<Case> cases = {
      {"ListRunbooks", "GET", "/api/v1/runbooks", "", "list runbooks"},
      {"GetRunbook", "GET", "/api/v1/runbooks/rb1", "", "get runbook"},
      {"PutRunbook", "PUT", "/api/v1/runbooks/rb1", runbookBody(kG1App1), "put runbook"},
      {"DeleteRunbook", "DELETE", "/api/v1/runbooks/rb1", "", "delete runbook"},
      {"GetRunbook", "POST", "/api/v1/runbooks/rb1/run", planned, "get runbook"},
      {"ListRunbookRuns", "POST", "/api/v1/runbooks/rb1/run", planned, "list runbook runs"},
      {"PutRunbookRun", "POST", "/api/v1/runbooks/rb1/run", planned, "put runbook run"},
      {"ListRunbookRuns", "GET", "/api/v1/runbook-runs", "", "list runbook runs"},
      {"GetRunbookRun", "GET", "/api/v1/runbook-runs/r1", "", "get runbook run"},
      {"GetRunbookRun", "POST", "/api/v1/runbook-runs/r1/halt", "", "get runbook run"},
      {"PutRunbookRun", "POST", "/api/v1/runbook-runs/r1/halt", "", "put runbook run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.method + " " + c.path);
    this->failing_->Fail(c.op);
    auto rec = this->call(c.method, c.path, c.body);
    this->failing_->Heal();
    EXPECT_EQ(rec.code(), 500);
    // The client gets the same general text whichever operation failed; which one it was goes to
    // the log alone.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(this->log_.count({"level=ERROR", "rest " + c.logged + " failed"}), 1u);
    // Cleared so that the next case counts only its own lines. Several cases log the same text,
    // and an older line would make the count 2.
    this->log_.clear();
  }
  // No failed request left a half-made change: the runbook survived its failed delete, no run came
  // from the failed starts, and the failed halt left the run as it was.
  EXPECT_TRUE(this->runbookExists("rb1"));
  ASSERT_EQ(this->runs().size(), 1u);
  EXPECT_EQ(this->runs()[0].state, "Running");
}

}  // namespace
}  // namespace wendrel::rest
