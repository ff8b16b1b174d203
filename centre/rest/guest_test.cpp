// Guest operations on each store: the refusals of the three routes in their
// order, the jobs they queue with the credentials copied in for the agent
// alone, and where those credentials may and may not be kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "centre/rest/job_rows_testing.h"
#include "centre/rest/rest_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ErrorBody;
using Data = std::map<std::string, std::string>;

// Host h1; VM web01 on h1 computer-named " WEB-01 "; VM bare on h1 with no
// computer name; VM cv1 on cluster c1 with no owner reported; the secrets
// of the cases.
template <class Factory>
class GuestOps : public testing::StoreServerTest<Factory> {
 protected:
  // Asks the base fixture for failure injection, which the tests steer through failing_.
  GuestOps() : testing::StoreServerTest<Factory>({.failing = true}) {}

  // The base SetUp runs first because the puts below need its store. Each test then starts from
  // the same host, VMs, cluster and secrets.
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // A skip or a fatal failure in the base returns from the base's function alone. Without this
    // line the puts below would run against a store that may not be there.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    types::Host host;
    host.meta.name = "h1";
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), host));
    // The host is written "H1" and the computer name padded on purpose: the join test expects "h1"
    // and "WEB-01", which shows that the host's case is evened out and the name trimmed.
    putVM("web01", "H1", "", " WEB-01 ");
    putVM("bare", "h1", "", "");
    // Names a cluster and no host, so its owner has to come from the cluster's status.
    putVM("cv1", "", "c1", "");
    types::Cluster c;
    c.meta.name = "c1";
    c.spec.members = std::vector<std::string>{"h1"};
    // No status is put for c1 here, so cv1 has no known owner until a test reports one.
    ASSERT_TRUE(this->S().PutCluster(Context(), c));
    secret("g1", {{"username", "admin"}, {"password", "Gpw-5521"}});
    secret("d1", {{"username", "CORP\\joiner"}, {"password", "Dpw-8812"}});
    // Holds both fields, so a resolver that read password first would return "ignored" and fail
    // the test.
    secret("k1", {{"productKey", "PPP-1"}, {"password", "ignored"}});
    // Just a password: enough for a product key, too little for a credential.
    secret("k2", {{"password", "KKK-1"}});
    secret("k3", {{"other", "x"}});
    // The reverse of k2: a username without its password, to reach the "has no username/password"
    // refusal.
    secret("half", {{"username", "u"}});
    // The quote in the name tests lookup by a name that needs escaping wherever it is printed.
    secret("a\"b", {{"username", "u"}, {"password", "p"}});
  }
  // ASSERT_TRUE in a helper returns from the helper alone. A failed put marks the test as failed
  // but doesn't stop SetUp from going on to the next one.
  void putVM(const std::string& name, const std::string& host, const std::string& cluster,
             const std::string& computerName) {
    types::VM vm;
    vm.meta.name = name;
    vm.spec.placement.hostName = host;
    vm.spec.placement.clusterName = cluster;
    vm.spec.computerName = computerName;
    ASSERT_TRUE(this->S().PutVM(Context(), vm));
  }
  // Every secret gets the type "credential", the product keys too, so the tests show that the
  // handlers go by the fields and not by the type.
  void secret(const std::string& name, Data data) {
    ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{name, "credential", std::move(data)}));
  }
  // Puts vm into the path without escaping, so it suits names that are plain path text. The action
  // is the last path segment, such as "join-domain".
  http::httptest::Recorder op(std::string_view vm, std::string_view action, std::string body) {
    return this->call("POST", "/api/v1/vms/" + std::string(vm) + "/guest/" + std::string(action),
                      std::move(body));
  }
  // The job of a 200 reply.
  types::Job answered(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto job = json::Parse<types::Job>(rec.body());
    EXPECT_TRUE(job.has_value()) << rec.body();
    // After a failed parse an empty job is returned, so the caller's checks fail one by one
    // instead of reading a value that isn't there.
    return job.value_or(types::Job{});
  }
  // The job as queued for the agent, credentials included.
  types::Job handedOut(const std::string& id) {
    // Asks the store and not the REST routes, whose replies leave the credentials out. It looks at
    // h1 alone, where the jobs of these tests are queued, and must run while the job is still
    // pending.
    auto pending = this->S().ListPendingJobsByHost(Context(), "h1");
    EXPECT_TRUE(pending.has_value());
    for (auto& j : pending.value_or(std::vector<types::Job>{})) {
      if (j.id == id) return j;
    }
    // Reported as a failure without ending the test. The empty job returned next has no params, so
    // a later params.at() would throw.
    ADD_FAILURE() << "job " << id << " is not pending on h1";
    return {};
  }
  // A bare request for calling the resolvers directly, without a route. They take nothing from it
  // but its context.
  http::Request request() {
    auto r = http::Request::Make("POST", "/api/v1/x", {}, 0, nullptr);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};
// Adds nothing to GuestOps: it gives the resolver's tests a suite name of their own over the same
// data.
template <class Factory>
class ResolveSecretCreds : public GuestOps<Factory> {};
template <class Factory>
class ResolveProductKey : public GuestOps<Factory> {};
// Each suite runs once per store, so both must give the same replies, jobs and errors.
TYPED_TEST_SUITE(GuestOps, testing::BothStores, testing::FactoryNames);
TYPED_TEST_SUITE(ResolveSecretCreds, testing::BothStores, testing::FactoryNames);
TYPED_TEST_SUITE(ResolveProductKey, testing::BothStores, testing::FactoryNames);

// Leaves out ou and newName, so the join tests see an empty ou and the name declared on the VM.
constexpr std::string_view kJoin =
    R"({"guestSecret":"g1","domain":"corp.example","domainSecret":"d1"})";
constexpr std::string_view kSetIP =
    R"({"guestSecret":"g1","interface":"Ethernet","address":"10.0.0.5/24"})";
// Uses k2, so the route's key comes from the password field, the second choice of
// resolveProductKey.
constexpr std::string_view kActivate = R"({"guestSecret":"g1","keySecret":"k2"})";

TYPED_TEST(ResolveSecretCreds, NamedExactlyAndQuotedInErrors) {
  struct Case {
    // An empty want stands for success.
    std::string name, want;
  };
  // "G1" and " g1" both miss the stored g1: the name is neither folded nor trimmed, though one
  // made of blanks alone is caught earlier. Errors quote the name with its own quotes escaped.
  const Case cases[] = {
      {"g1", ""},
      {" \t", "no credential selected"},
      {"G1", R"(credential "G1" not found)"},
      {" g1", R"(credential " g1" not found)"},
      {"nosuch\"x", R"(credential "nosuch\"x" not found)"},
      {"half", R"(credential "half" has no username/password)"},
      {"k2", R"(credential "k2" has no username/password)"},
      {"a\"b", ""},  // a credential whatever its name; the type is never read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = this->srv_->resolveSecretCreds(this->request(), c.name);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
  // Armed after the table, whose cases need working reads. The store's message comes back as it
  // is; prefixes such as "guest credential: " are added by the handlers.
  this->failing_->Fail("GetSecret");
  auto failed = this->srv_->resolveSecretCreds(this->request(), "g1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "injected failure of GetSecret");
}

TYPED_TEST(ResolveProductKey, ProductKeyThenPassword) {
  struct Case {
    std::string name, key, want;
  };
  // k1 has both fields and yields productKey. g1 is a login, yet its password is returned as a
  // key, because the resolver doesn't ask what the secret was stored for.
  const Case cases[] = {
      {"k1", "PPP-1", ""},
      {"k2", "KKK-1", ""},
      {"g1", "Gpw-5521", ""},
      {"k3", "", R"(secret "k3" holds no product key)"},
      {"  ", "", "no key selected"},
      {"K2", "", R"(key "K2" not found)"},
      {"a\"b\\", "", R"(key "a\"b\\" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = this->srv_->resolveProductKey(this->request(), c.name);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
    // The value may be read on success alone; a refused case has none.
    if (got) {
      EXPECT_EQ(*got, c.key);
    }
  }
  this->failing_->Fail("GetSecret");
  auto failed = this->srv_->resolveProductKey(this->request(), "k1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "injected failure of GetSecret");
}

TYPED_TEST(GuestOps, JoinQueuesOnTheOwnerWithTheDeclaredComputerName) {
  auto rec = this->op("web01", "join-domain", std::string(kJoin));
  const types::Job job = this->answered(rec);
  EXPECT_EQ(job.kind, "GuestJoinDomain");
  EXPECT_EQ(job.hostName, "h1");
  EXPECT_EQ(job.state, "Pending");
  EXPECT_EQ(job.createdBy, "system");
  // The reply drops the four credential members whole, names included, instead of masking their
  // values. An exact comparison of the map catches any that come through.
  EXPECT_EQ(job.params, (types::JobParams{{"vm", "web01"},
                                          {"domain", "corp.example"},
                                          {"ou", ""},
                                          {"newName", "WEB-01"}}));
  // The same job read from the store has all eight members, so it is the reply that is redacted
  // and not the job.
  EXPECT_EQ(this->handedOut(job.id).params,
            (types::JobParams{{"vm", "web01"},
                              {"domain", "corp.example"},
                              {"ou", ""},
                              {"newName", "WEB-01"},
                              {"guestUser", "admin"},
                              {"guestPass", "Gpw-5521"},
                              {"domainUser", "CORP\\joiner"},
                              {"domainPass", "Dpw-8812"}}));
  // The job's ID ties the line to this request, and a count of one shows it was logged just once.
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"guest join domain enqueued\"", "vm=web01",
                              "host=h1", "domain=corp.example", "newName=WEB-01",
                              "job=" + job.id}),
            1u);
  EXPECT_TRUE(this->jobsOfKind("GuestJoinDomain").size() == 1) << "no audit record";

  // The body's name wins, trimmed; domain and ou go as sent; without either
  // name the job carries none and no name rule applies.
  auto named = this->answered(this->op(
      "web01", "join-domain",
      R"({"guestSecret":"g1","domain":" corp ","ou":" OU=x ","domainSecret":"d1","newName":" web-9 "})"));
  // newName loses its spaces while domain and ou keep theirs: the handler trims domain to test for
  // blank and then sends the original text.
  EXPECT_EQ(named.params, (types::JobParams{{"vm", "web01"},
                                            {"domain", " corp "},
                                            {"ou", " OU=x "},
                                            {"newName", "web-9"}}));
  // bare declares no computer name and the body gives none, so both sources are empty and the join
  // is still accepted.
  auto nameless = this->answered(this->op("bare", "join-domain", std::string(kJoin)));
  EXPECT_EQ(nameless.params.at("newName"), "");
  // Two joins of one VM are two jobs.
  EXPECT_EQ(this->jobsOfKind("GuestJoinDomain").size(), 3u);
}

TYPED_TEST(GuestOps, SetIPAndActivateQueueTheirMembers) {
  auto ip = this->answered(this->op("web01", "set-ip", std::string(kSetIP)));
  EXPECT_EQ(ip.kind, "GuestSetIP");
  EXPECT_EQ(ip.hostName, "h1");
  // Members missing from the body appear as empty text, so the agent finds the same set each time.
  EXPECT_EQ(ip.params, (types::JobParams{{"vm", "web01"},
                                         {"interface", "Ethernet"},
                                         {"address", "10.0.0.5/24"},
                                         {"gateway", ""},
                                         {"dns", ""}}));
  // The reply above has no guestPass, so the credential is checked on the job the agent gets.
  EXPECT_EQ(this->handedOut(ip.id).params.at("guestPass"), "Gpw-5521");
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"guest set ip enqueued\"", "vm=web01", "host=h1",
                              "address=10.0.0.5/24", "job=" + ip.id}),
            1u);

  // The values go as sent once they are addresses.
  const std::string accepted[] = {
      R"({"guestSecret":"g1","address":" fd00::5/64 ","gateway":"fd00::1"})",
      R"({"guestSecret":"g1","address":"10.0.0.5/32","dns":"10.0.0.2, 10.0.0.3"})",
      R"({"guestSecret":"g1","address":"10.0.0.5/0","gateway":" ","dns":" , ,"})",
      R"({"guestSecret":"g1","address":"::/128","dns":"fd00::53"})",
  };
  // These bodies sit on the edges of the check: /32, /0 and /128 as limits, padded addresses, a
  // blank gateway, and a DNS list of nothing but blanks and commas.
  for (const auto& body : accepted) {
    SCOPED_TRACE(body);
    auto job = this->answered(this->op("web01", "set-ip", body));
    auto sent = json::Parse<std::map<std::string, std::string>>(body).value_or(Data{});
    // A member missing from the body reads as "" through operator[], which matches the empty param
    // in the job. The comparison is with the untrimmed text, so a handler that trimmed would fail
    // here.
    EXPECT_EQ(job.params.at("address"), sent["address"]);
    EXPECT_EQ(job.params.at("gateway"), sent["gateway"]);
    EXPECT_EQ(job.params.at("dns"), sent["dns"]);
  }

  auto act = this->answered(this->op("web01", "activate", std::string(kActivate)));
  EXPECT_EQ(act.kind, "GuestActivateAVMA");
  // Nothing but the VM's name is left in the reply: the key is dropped just like the guest's
  // login.
  EXPECT_EQ(act.params, (types::JobParams{{"vm", "web01"}}));
  EXPECT_EQ(this->handedOut(act.id).params,
            (types::JobParams{{"vm", "web01"},
                              {"avmaKey", "KKK-1"},
                              {"guestUser", "admin"},
                              {"guestPass", "Gpw-5521"}}));
  EXPECT_EQ(this->log_.count({"level=INFO", "msg=\"guest AVMA activation enqueued\"", "vm=web01",
                              "host=h1", "job=" + act.id}),
            1u);
  // Runs last, so it covers the log lines of every request in this test, the accepted address
  // changes included.
  for (const char* secret : {"Gpw-5521", "KKK-1"}) {
    EXPECT_EQ(this->log_.count({secret}), 0u) << "never logged: " << secret;
  }
}

TYPED_TEST(GuestOps, AddressesAreCheckedBeforeTheOwner) {
  const std::string cidr =
      " is not an IP address with a prefix length (CIDR form, e.g. 192.168.1.50/24)";
  struct Case {
    std::string body, want;
  };
  // /33 and /129 are each one past the limit of their family. The entries with ";" or "$(" show
  // that command text after a valid address is refused, in the address and in the DNS list, where
  // just the failing item is quoted.
  const Case cases[] = {
      {R"({"address":" "})", "address (CIDR, e.g. 192.168.1.50/24) is required"},
      {R"({"address":"10.0.0.5"})", "address \"10.0.0.5\"" + cidr},
      {R"({"address":" 10.0.0.5/33 "})", "address \"10.0.0.5/33\"" + cidr},
      {R"({"address":"fd00::5/129"})", "address \"fd00::5/129\"" + cidr},
      {R"({"address":"10.0.0.5/24; Restart-Computer"})",
       "address \"10.0.0.5/24; Restart-Computer\"" + cidr},
      {R"({"address":"10.0.0.5/2/4"})", "address \"10.0.0.5/2/4\"" + cidr},
      {R"({"address":"10.0.0.5/"})", "address \"10.0.0.5/\"" + cidr},
      {R"({"address":"10.0.0.5/+8"})", "address \"10.0.0.5/+8\"" + cidr},
      {R"({"address":"host/24"})", "address \"host/24\"" + cidr},
      {R"({"address":"10.0.0.5/24","gateway":" x "})", R"(gateway "x" is not an IP address)"},
      {R"({"address":"10.0.0.5/24","gateway":"10.0.0.1/24"})",
       R"(gateway "10.0.0.1/24" is not an IP address)"},
      {R"({"address":"10.0.0.5/24","dns":"10.0.0.2;calc"})",
       R"(DNS server "10.0.0.2;calc" is not an IP address)"},
      {R"x({"address":"10.0.0.5/24","dns":"10.0.0.2, $(calc)"})x",
       R"x(DNS server "$(calc)" is not an IP address)x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // An undeclared VM: these refusals come first.
    auto rec = this->op("nosuch", "set-ip", c.body);
    EXPECT_EQ(rec.code(), 400);
    // Compares the whole body, so the wording and the JSON around it are both fixed.
    EXPECT_EQ(rec.body(), ErrorBody(c.want));
  }
  // A refused request must leave no job behind, for any of the cases.
  EXPECT_TRUE(this->jobs().empty());
}

// Every route, each step's refusal, in the order the steps run.
TYPED_TEST(GuestOps, RefusalsOfEveryRoute) {
  // 100 << 10 is 102400 filler characters. The domain is filled in, so a body that got past
  // decoding would be refused later with a different text.
  const std::string padded = R"({"domain":"corp","pad":")" + std::string(100 << 10, 'x') + "\"}";
  struct Case {
    // Labels the case in a failure, since many cases share a route and a status.
    const char* name;
    std::string vm, action, body;
    int code;
    std::string want;  // a prefix of the error text
  };
  // Where order matters, a case breaks two steps and expects the earlier refusal. "join: no
  // domain" names an undeclared VM yet gets 400, and "activate: no key" also lacks a guest secret
  // yet is answered about the key. "WEB01" shows that the path name is matched with its case.
  // "abcdefghijklmnop" has 16 characters, one more than a NetBIOS computer name may have.
  const Case cases[] = {
      // decode
      {"join: a number", "web01", "join-domain", R"({"domain":5})", 400, "invalid body: "},
      {"join: 100 KiB", "web01", "join-domain", padded, 400, "invalid body: "},
      {"set-ip: not JSON", "web01", "set-ip", "{", 400, "invalid body: "},
      {"activate: a list", "web01", "activate", "[]", 400, "invalid body: "},
      // join's domain, before the VM
      {"join: no domain", "nosuch", "join-domain", R"({"domain":" "})", 400, "domain is required"},
      // owner
      {"join: undeclared", "nosuch", "join-domain", std::string(kJoin), 422, "vm not found"},
      {"set-ip: undeclared", "nosuch", "set-ip", std::string(kSetIP), 422, "vm not found"},
      {"activate: undeclared", "nosuch", "activate", std::string(kActivate), 422,
       "vm not found"},
      {"join: the path name exactly", "WEB01", "join-domain", std::string(kJoin), 422,
       "vm not found"},
      {"join: no owner", "cv1", "join-domain", std::string(kJoin), 422,
       "cannot determine the host running this VM"},
      {"set-ip: no owner", "cv1", "set-ip", std::string(kSetIP), 422,
       "cannot determine the host running this VM"},
      {"activate: no owner", "cv1", "activate", std::string(kActivate), 422,
       "cannot determine the host running this VM"},
      // join's computer name
      {"join: a comma", "web01", "join-domain",
       R"({"guestSecret":"g1","domain":"corp","domainSecret":"d1","newName":"a,b"})", 400,
       R"(computer name "a,b" contains ",", which is not valid in a computer name)"},
      {"join: 16 characters", "web01", "join-domain",
       R"({"guestSecret":"g1","domain":"corp","domainSecret":"d1","newName":"abcdefghijklmnop"})",
       400, R"(computer name "abcdefghijklmnop" is 16 characters;)"},
      // credentials and the key
      {"join: no guest secret", "web01", "join-domain", R"({"domain":"corp","domainSecret":"d1"})",
       400, "guest credential: no credential selected"},
      {"join: guest secret missing", "web01", "join-domain",
       R"({"guestSecret":"nosuch","domain":"corp","domainSecret":"d1"})", 400,
       R"(guest credential: credential "nosuch" not found)"},
      {"join: guest without password", "web01", "join-domain",
       R"({"guestSecret":"half","domain":"corp","domainSecret":"d1"})", 400,
       R"(guest credential: credential "half" has no username/password)"},
      {"join: no domain secret", "web01", "join-domain",
       R"({"guestSecret":"g1","domain":"corp","domainSecret":""})", 400,
       "domain credential: no credential selected"},
      {"set-ip: guest secret missing", "web01", "set-ip",
       R"({"guestSecret":"nosuch","address":"10.0.0.5/24"})", 400,
       R"(guest credential: credential "nosuch" not found)"},
      {"activate: no key, before the guest", "web01", "activate", R"({"keySecret":" "})", 400,
       "AVMA key: no key selected"},
      {"activate: no product key", "web01", "activate", R"({"guestSecret":"g1","keySecret":"k3"})",
       400, R"(AVMA key: secret "k3" holds no product key)"},
      {"activate: key missing", "web01", "activate", R"({"guestSecret":"g1","keySecret":"k9"})",
       400, R"(AVMA key: key "k9" not found)"},
      {"activate: no guest", "web01", "activate", R"({"keySecret":"k2"})", 400,
       "guest credential: no credential selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = this->op(c.vm, c.action, c.body);
    EXPECT_EQ(rec.code(), c.code);
    const std::string want = ErrorBody(c.want);
    // Cuts the last three characters, the close of the JSON body, so that want can be just the
    // start of the message. Texts that go on after "invalid body: " match this way.
    EXPECT_THAT(rec.body(), StartsWith(want.substr(0, want.size() - 3))) << rec.body();
  }
  // Checked once after all the cases: no step before the last may queue anything.
  EXPECT_TRUE(this->jobs().empty());
}

TYPED_TEST(GuestOps, StoreFailures) {
  struct Case {
    const char* op;
    std::string action, body;
    int code;
    std::string want;
  };
  // The status tells which step failed: reading the VM gives 422, reading a secret 400 and
  // queueing 500. The first two pass the store's message on, while the 500 hides it behind
  // "internal error".
  const Case cases[] = {
      {"GetVM", "join-domain", std::string(kJoin), 422, "get vm: injected failure of GetVM"},
      {"GetVM", "set-ip", std::string(kSetIP), 422, "get vm: injected failure of GetVM"},
      {"GetVM", "activate", std::string(kActivate), 422, "get vm: injected failure of GetVM"},
      {"GetSecret", "join-domain", std::string(kJoin), 400,
       "guest credential: injected failure of GetSecret"},
      {"GetSecret", "set-ip", std::string(kSetIP), 400,
       "guest credential: injected failure of GetSecret"},
      {"GetSecret", "activate", std::string(kActivate), 400,
       "AVMA key: injected failure of GetSecret"},
      {"EnqueueJob", "join-domain", std::string(kJoin), 500, "internal error"},
      {"EnqueueJob", "set-ip", std::string(kSetIP), 500, "internal error"},
      {"EnqueueJob", "activate", std::string(kActivate), 500, "internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.action);
    // Fails the first call of that operation, which for activate's GetSecret is the key and for
    // the other two routes the guest credential.
    this->failing_->FailOnCall(c.op, 1);
    auto rec = this->op("web01", c.action, c.body);
    EXPECT_EQ(rec.code(), c.code);
    EXPECT_EQ(rec.body(), ErrorBody(c.want));
    // Clears the injected failure so that it can't leak into the next case.
    this->failing_->Heal();
  }
  // The queueing failures are logged under the op text each handler passes to queueOrReply, once
  // per route, so a log line names the route that failed.
  for (const char* op : {"enqueue guest join", "enqueue guest set ip", "enqueue guest AVMA"}) {
    EXPECT_EQ(this->log_.count({"level=ERROR", "msg=\"rest " + std::string(op) + " failed\""}), 1u)
        << op;
  }
  // A failed second read of the VM leaves the new name empty.
  this->failing_->FailOnCall("GetVM", 2);
  auto job = this->answered(this->op("web01", "join-domain", std::string(kJoin)));
  EXPECT_EQ(job.params.at("newName"), "");
  // The one job is the join just above; the nine failed requests before it left none.
  EXPECT_EQ(this->jobs().size(), 1u);
}

TYPED_TEST(GuestOps, AClusteredVMRunsOnTheOwnerItsClusterReports) {
  types::ClusterStatus s;
  // The cluster reports both names in upper case, while the VM is cv1 and the host h1. The match
  // has to ignore case, and the job must carry "h1", or the agent's pending list would not show
  // it.
  s.vms = {{.name = "CV1", .ownerNode = "H1"}};
  ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", s));
  EXPECT_EQ(this->answered(this->op("cv1", "activate", std::string(kActivate))).hostName, "h1");
}

// D6: the credentials travel to the agent alone: sealed at rest, dropped on
// every end of the job.
TYPED_TEST(GuestOps, CredentialsAreNeverStoredInClear) {
  // Made before the first job is queued, so no job row is written ahead of it. It stays empty on
  // the store that isn't Postgres, and the row checks at the end are then left out.
  std::optional<testing::JobRowsLog> rows;
  // With if constexpr the branch is not instantiated for the other store, whose factory need not
  // have a db member.
  if constexpr (TestFixture::kPostgres) rows.emplace(this->factory_.db.url());
  const types::Job join = this->answered(this->op("web01", "join-domain", std::string(kJoin)));
  const types::Job act = this->answered(this->op("web01", "activate", std::string(kActivate)));
  // Shows that the values are there in clear for the agent while the jobs are pending, so their
  // absence later means they were removed.
  EXPECT_EQ(this->handedOut(join.id).params.at("domainPass"), "Dpw-8812");
  EXPECT_EQ(this->handedOut(act.id).params.at("avmaKey"), "KKK-1");

  // The two jobs end in different ways, one cancelled through the API and one reported as
  // succeeded, because both ends have to drop the credentials.
  EXPECT_EQ(this->call("POST", "/api/v1/jobs/" + join.id + "/cancel").code(), 204);
  ASSERT_TRUE(this->S().UpdateJobState(Context(), act.id, "Succeeded", "activated"));
  EXPECT_EQ(this->job(join.id).value_or(types::Job{}).params,
            (types::JobParams{{"vm", "web01"},
                              {"domain", "corp.example"},
                              {"ou", ""},
                              {"newName", "WEB-01"}}));
  EXPECT_EQ(this->job(act.id).value_or(types::Job{}).params, (types::JobParams{{"vm", "web01"}}));
  if (rows) {
    // "joiner" is the part of CORP\joiner without the backslash, which JSON text writes doubled,
    // so the search finds the user name however it is escaped.
    for (const char* secret : {"Gpw-5521", "Dpw-8812", "KKK-1", "joiner"}) {
      EXPECT_EQ(rows->holding(secret), "0") << secret;
    }
    // The cancelled job's row keeps its four plain members and has no trace of the others. Their
    // order is that of jsonb, shorter keys first and then by bytes: ou, vm, domain, newName.
    EXPECT_EQ(rows->stored(join.id),
              R"(t|{"ou": "", "vm": "web01", "domain": "corp.example", "newName": "WEB-01"})");
  }
}

}  // namespace
}  // namespace wendrel::rest
