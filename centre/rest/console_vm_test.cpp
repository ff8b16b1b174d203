/*
 * Checks the VM console from its single decisions up to the live socket. The first tests feed
 * fixed times, jobs and observations to the pure functions and need no server. The typed suites
 * then run against each store: they write hosts, VMs, clusters, jobs and secrets through it and
 * read back what the server resolves from them. The route tests add a fake guacd process and,
 * where a socket is needed, a real loopback server. Order matters in the fixtures, because the
 * store's clock is moved before a write to give the entry its age.
 */
#include "centre/rest/console_vm.h"

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/http/httptest.h"
#include "centre/rest/console_lock.h"
#include "centre/rest/console_testing.h"
#include "centre/rest/rest_testing.h"
#include "testing/wsprobe/ws_client.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wendrel::testing::WsClient;
using wendrel::testing::WsEvent;

// The pure tests state their times as offsets from this one; what counts there is which is
// earlier, not the date.
const Time kT0 = Time::FromUnix(1'709'287'200);

// With lastReportedAt left zero, the VM's observation time is powerObservedAt alone, or nothing
// when that is zero as well.
types::VM vmWith(std::string reporter, Time powerObservedAt, Time lastReportedAt = {}) {
  types::VM vm;
  vm.meta.name = "web01";
  vm.status.reportedBy = std::move(reporter);
  vm.status.powerObservedAt = powerObservedAt;
  vm.status.lastReportedAt = lastReportedAt;
  return vm;
}

TEST(ConsoleTarget, WhoSpeaksForTheVM) {
  using std::chrono::seconds;
  struct Case {
    std::string what;
    std::string owner;
    Time clusterAt;
    bool reporterOnline;
    types::VM vm;
    bool speaks;
    std::string host;
  };
  // Neither reporter nor owner. The empty owner makes reporterStillSpeaksForVM true, yet
  // consoleHostFor passes over the empty reporter and ends at the placement, "hv9".
  types::VM placedOnly = vmWith("", Time());
  placedOnly.spec.placement.hostName = "hv9";
  // The expectations follow the order of the checks. In "reporter offline" the reporter's report
  // is 9 seconds newer than the cluster's and still loses, because being offline is tested before
  // the times are. In "cluster newer" the same gap points the other way and the owner wins on
  // time.
  const Case cases[] = {
      {"no owner", "", kT0, false, vmWith("hv1", kT0), true, "hv1"},
      {"owner is the reporter, any case", "HV1", kT0.Add(seconds(9)), false, vmWith("hv1", kT0),
       true, "hv1"},
      {"reporter offline", "hv2", kT0, false, vmWith("hv1", kT0.Add(seconds(9))), false, "hv2"},
      {"reporter newer", "hv2", kT0, true, vmWith("hv1", kT0.Add(seconds(9))), true, "hv1"},
      {"same time: not later", "hv2", kT0, true, vmWith("hv1", kT0), true, "hv1"},
      {"cluster newer", "hv2", kT0.Add(seconds(9)), true, vmWith("hv1", kT0), false, "hv2"},
      {"lastReportedAt stands in", "hv2", kT0.Add(seconds(9)), true,
       vmWith("hv1", Time(), kT0.Add(seconds(10))), true, "hv1"},
      {"VM never observed", "hv2", kT0, true, vmWith("hv1", Time()), true, "hv1"},
      {"cluster never observed", "hv2", Time(), true, vmWith("hv1", kT0), true, "hv1"},
      {"no reporter: the owner", "hv2", kT0, false, vmWith("", kT0), false, "hv2"},
      {"nobody: the placement", "", Time(), false, placedOnly, true, "hv9"},
  };
  // One row drives both functions, so the verdict and the host that follows from it are held
  // together.
  for (const auto& c : cases) {
    EXPECT_EQ(reporterStillSpeaksForVM(c.owner, c.clusterAt, c.reporterOnline, c.vm), c.speaks)
        << c.what;
    EXPECT_EQ(consoleHostFor(c.owner, c.clusterAt, c.reporterOnline, c.vm), c.host) << c.what;
  }
  EXPECT_EQ(newestObservationOf(kT0.Add(seconds(9)), vmWith("", kT0)), kT0.Add(seconds(9)));
  // powerObservedAt is zero here, so the VM's side is its lastReportedAt, 3 seconds after the
  // cluster's.
  EXPECT_EQ(newestObservationOf(kT0, vmWith("", Time(), kT0.Add(seconds(3)))), kT0.Add(seconds(3)));
}

// The time goes into updatedAt, the field latestMove orders the jobs by.
types::Job moveJob(std::string kind, std::string state, types::JobParams params, Time at) {
  types::Job j;
  j.kind = std::move(kind);
  j.state = std::move(state);
  j.params = std::move(params);
  j.updatedAt = at;
  return j;
}

TEST(ConsoleTarget, CompletedMoves) {
  using std::chrono::seconds;
  // The last five rows each miss on one point: a failed state, a state in lower case, another
  // kind, another VM and a blank destination. All of them lie at 9 seconds, later than the two
  // valid rows at 5, so letting one through would change the result.
  const std::vector<types::Job> jobs = {
      moveJob("ClusterMoveVM", "Succeeded", {{"vm", "WEB01"}, {"node", " hv3 "}}, kT0.Add(seconds(5))),
      moveJob("MigrateVM", "Succeeded", {{"vm", "web01"}, {"destHost", "hv4"}}, kT0.Add(seconds(5))),
      moveJob("MigrateVM", "Failed", {{"vm", "web01"}, {"destHost", "hv5"}}, kT0.Add(seconds(9))),
      moveJob("ClusterMoveVM", "succeeded", {{"vm", "web01"}, {"node", "hv6"}}, kT0.Add(seconds(9))),
      moveJob("MoveVM", "Succeeded", {{"vm", "web01"}, {"node", "hv7"}}, kT0.Add(seconds(9))),
      moveJob("ClusterMoveVM", "Succeeded", {{"vm", "web02"}, {"node", "hv8"}}, kT0.Add(seconds(9))),
      moveJob("ClusterMoveVM", "Succeeded", {{"vm", "web01"}, {"node", " "}}, kT0.Add(seconds(9))),
  };
  // The first of two at the same time stays: a later one must be strictly
  // later.
  EXPECT_EQ(latestMove(jobs, "web01"), std::make_pair(std::string("hv3"), kT0.Add(seconds(5))));
  // An empty destination with a zero time is what preferCompletedMove reads as "no move".
  EXPECT_EQ(latestMove({}, "web01"), std::make_pair(std::string(), Time()));
  // An empty "node" gives way to "destHost", and the blanks around that are trimmed.
  EXPECT_EQ(moveDestination(moveJob("", "", {{"node", ""}, {"destHost", " hv2 "}}, kT0)), "hv2");

  struct Case {
    std::string host;
    Time since;
    std::string dest;
    Time movedAt;
    std::string want;
  };
  // Where the names differ only in case, the result is "hv1", the spelling of the host already
  // chosen, and not that of the job.
  const Case cases[] = {
      {"hv1", kT0, "hv3", kT0.Add(seconds(1)), "hv3"},
      {"hv1", kT0, "hv3", kT0, "hv1"},                  // not strictly later
      {"hv1", kT0.Add(seconds(2)), "hv3", kT0, "hv1"},  // older than the observation
      {"hv1", Time(), "hv3", kT0, "hv3"},               // nothing observed
      {"hv1", kT0, "HV1", kT0.Add(seconds(1)), "hv1"},  // the same host
      {"hv1", kT0, "hv3", Time(), "hv1"},
      {"hv1", kT0, "", kT0.Add(seconds(1)), "hv1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferCompletedMove(c.host, c.since, c.dest, c.movedAt), c.want);
  }
}

// Sets only the name, the online flag and the observations, which is all that pickObservedVM
// reads.
store::HostView seeing(std::string host, bool online, std::vector<types::ObservedVM> vms) {
  store::HostView v;
  v.name = std::move(host);
  v.online = online;
  v.status.observedVMs = std::move(vms);
  return v;
}

TEST(ConsoleTarget, PickObservedVMScoresRunningAndOnline) {
  // hv5 scores just 1, because "running" in lower case earns no point and the host is offline. hv4
  // equals hv3 at 3 and loses by its place in the list.
  const std::vector<store::HostView> hosts = {
      seeing("hv1", false, {{.name = "web01", .vmId = "", .powerState = "Running"}}),
      seeing("hv2", false, {{.name = "other", .vmId = "X"}, {.name = "WEB01", .vmId = "A"}}),
      seeing("hv3", true, {{.name = "web01", .vmId = "B", .powerState = "Off"}}),
      seeing("hv4", true, {{.name = "web01", .vmId = "C", .powerState = "Off"}}),
      seeing("hv5", false, {{.name = "web01", .vmId = "D", .powerState = "running"}}),
  };
  // Online (3) beats running offline (2); a tie keeps the first.
  EXPECT_EQ(pickObservedVM(hosts, "web01", true), std::make_pair(std::string("hv3"), std::string("B")));
  // Keeps hv1 and hv2, both offline. hv1 scores 2 but has no id, hv2 scores 1 with id "A", so
  // idRequired alone decides which of them comes out.
  std::vector<store::HostView> offline(hosts.begin(), hosts.begin() + 2);
  EXPECT_EQ(pickObservedVM(offline, "web01", false), std::make_pair(std::string("hv1"), std::string("")));
  EXPECT_EQ(pickObservedVM(offline, "web01", true), std::make_pair(std::string("hv2"), std::string("A")));
  // With no match the default pair comes back, and callers read the empty host as "nobody sees
  // it".
  EXPECT_EQ(pickObservedVM(hosts, "web09", false), std::make_pair(std::string(), std::string()));
}

TEST(ConsoleCredential, DomainJoinedAndQueryDefault) {
  struct DomainCase {
    std::string domain;
    bool joined;
  };
  // Blanks alone trim down to an unknown domain and count as joined, while " workgroup " is both
  // trimmed and compared ignoring case.
  for (const auto& c : std::vector<DomainCase>{
           {"", true}, {"  ", true}, {"corp.example", true}, {"WORKGROUP", false},
           {" workgroup ", false}, {"LAB", true}}) {
    store::HostView v;
    v.status.domain = c.domain;
    EXPECT_EQ(hostDomainJoined(v), c.joined) << "[" << c.domain << "]";
  }
  struct QueryCase {
    std::string target;
    std::string want;
  };
  // "%2B" is an encoded plus; a bare one would be read as a space in a query. The last two rows
  // stand on either side of the largest 64-bit integer: the first is kept and the next number
  // falls back to the default.
  for (const auto& c : std::vector<QueryCase>{{"/x?w=1024", "1024"},
                                              {"/x?w=-5", "-5"},
                                              {"/x?w=0", "0"},
                                              {"/x?w=%2B7", "+7"},
                                              {"/x?w=abc", "1280"},
                                              {"/x?w=", "1280"},
                                              {"/x", "1280"},
                                              {"/x?w=12.5", "1280"},
                                              {"/x?w=%2B-5", "1280"},
                                              {"/x?w=9223372036854775807", "9223372036854775807"},
                                              {"/x?w=9223372036854775808", "1280"}}) {
    auto r = http::httptest::NewRequest("GET", c.target);
    // Asserted, because the line below dereferences the request.
    ASSERT_TRUE(r);
    EXPECT_EQ(queryDefault(*r, "w", "1280"), c.want) << c.target;
  }
}

TEST(VMConsole, ConnectionArgumentsAndOfflineWording) {
  // hostOffline is left at its default of false, so the first wording checked below is the one for
  // a host that reports.
  consoleTarget t{.address = "10.0.0.21", .hostName = "hv1", .vmID = "G1", .username = "svc",
                  .password = "pw", .domain = "CORP"};
  // Compares the complete list, so an argument added, dropped or changed in vmConsoleParams fails
  // here.
  EXPECT_EQ(vmConsoleParams(t, "1024", "768", "96"),
            (guacParams{{"hostname", "10.0.0.21"},
                        {"port", "2179"},
                        {"security", "vmconnect"},
                        {"preconnection-blob", "G1"},
                        {"username", "svc"},
                        {"password", "pw"},
                        {"domain", "CORP"},
                        {"ignore-cert", "true"},
                        {"resize-method", "none"},
                        {"disable-bitmap-caching", "true"},
                        {"disable-offscreen-caching", "true"},
                        {"disable-glyph-caching", "true"},
                        {"width", "1024"},
                        {"height", "768"},
                        {"dpi", "96"}}));

  const Error err("guacd error: [Aborted 519]");
  EXPECT_EQ(t.handshakeFailure(err), "console handshake failed: guacd error: [Aborted 519]");
  t.hostOffline = true;
  // This tail is common to all offline texts; only the part about the last contact differs between
  // the checks.
  const std::string rest =
      ", so it may be down or still restarting. If this VM has failed over, its console is on "
      "another node and will be reachable once that node reports. Underlying error: guacd error: "
      "[Aborted 519]";
  EXPECT_EQ(t.handshakeFailure(err), "hv1 has not reported to Wendrel at all" + rest);
  // In a fixed zone: five hours west of UTC.
  const char* saved = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned. After that, saved is only
  // compared with null.
  std::string keep = saved ? saved : "";
  // A POSIX zone without daylight saving, so the expected clock times hold for any date. tzset
  // makes the C library take up the change.
  setenv("TZ", "EST5", 1);
  tzset();
  t.lastContact = Time::Parse("2024-01-02T20:04:05Z").value();
  EXPECT_EQ(t.handshakeFailure(err), "hv1 has not reported to Wendrel since 15:04:05 on 2 Jan" + rest);
  // 03:00:09 minus five hours is 22:00:09 on the day before, and since 2024 is a leap year that
  // day is 29 February. The date must therefore come from the shifted time as well, not only the
  // clock.
  t.lastContact = Time::Parse("2024-03-01T03:00:09Z").value();  // the day before, locally
  EXPECT_THAT(t.handshakeFailure(err), HasSubstr("since 22:00:09 on 29 Feb,"));
  // The variable belongs to the whole process, so later tests would otherwise run in this zone.
  // One that was unset is removed again rather than left empty.
  if (saved) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// --- resolution against the store, on each store ----------------------------

template <class Factory>
class ConsoleTargetStore : public testing::StoreServerTest<Factory> {
 protected:
  // Online is judged on the real time, so the store clock starts there.
  ConsoleTargetStore()
      : testing::StoreServerTest<Factory>(
            {.failing = true, .start = Time::FromUnix(Time::Now().Unix())}) {}

  Time now() { return this->clock_.Now(); }

  // A host with a management address, reporting now (online) or ten
  // minutes ago (offline), seeing vms.
  void host(const std::string& name, bool online, std::vector<types::ObservedVM> vms = {},
            std::string domain = "corp.example") {
    types::Host h;
    h.meta.name = name;
    types::ManagementVNICSpec v;
    v.name = "mgmt";
    v.ipConfig = types::IPConfig{.address = "10.0.0." + name.substr(2) + "/24", .gateway = "10.0.0.1"};
    h.spec.networking.managementVNICs = {v};
    ASSERT_TRUE(this->S().PutDesiredHost(Context(), h));
    const Time real = now();
    // The clock is set back before the status is written, so that the store records the contact as
    // ten minutes old, and put forward again afterwards. Setting it after the write would leave
    // the host online.
    if (!online) this->clock_.Set(real.Add(-std::chrono::minutes(10)));
    types::HostStatus st;
    st.phase = "Ready";
    st.domain = std::move(domain);
    st.observedVMs = std::move(vms);
    ASSERT_TRUE(this->S().PutStatus(Context(), name, st));
    this->clock_.Set(real);
  }
  void vm(const std::string& vmId, const std::string& reporter, Time observed,
          const std::string& cluster = "", const std::string& placedOn = "") {
    // The name is fixed, so a second call in the same test replaces what the first one stored for
    // web01. Specification and status are written separately, the status second.
    types::VM v;
    v.meta.name = "web01";
    v.spec.placement.clusterName = cluster;
    v.spec.placement.hostName = placedOn;
    ASSERT_TRUE(this->S().PutVM(Context(), v));
    types::VMStatus st;
    st.vmId = vmId;
    st.reportedBy = reporter;
    st.powerObservedAt = observed;
    ASSERT_TRUE(this->S().PutVMStatus(Context(), "web01", st));
  }
  void cluster(const std::string& owner, Time observedAt) {
    types::Cluster c;
    c.meta.name = "c1";
    ASSERT_TRUE(this->S().PutCluster(Context(), c));
    types::ClusterStatus st;
    st.observedAt = observedAt;
    // Two entries that match web01 when case is ignored. The first has to decide; if the second
    // did, "hv9", which these tests do not store, would turn up as the owner.
    st.vms = {{.name = "WEB01", .ownerNode = owner}, {.name = "web01", .ownerNode = "hv9"}};
    ASSERT_TRUE(this->S().PutClusterStatus(Context(), "c1", st));
  }
  void moved(const std::string& node, Time at) {
    const Time real = now();
    // The job is given no time of its own. RecordJob runs while the clock stands at the wanted
    // moment, and that is how the move gets its age.
    this->clock_.Set(at);
    types::Job j;
    j.hostName = "hv1";
    j.kind = "ClusterMoveVM";
    j.state = "Succeeded";
    j.params = {{"vm", "web01"}, {"node", node}};
    ASSERT_TRUE(this->S().RecordJob(Context(), j));
    this->clock_.Set(real);
  }
  // The password is built from the secret's name, so a test can tell which secret was used: "svc"
  // yields "pw-svc".
  void secret(const std::string& name, const std::string& type, const std::string& user) {
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{name, type, {{"username", user}, {"password", "pw-" + name}}}));
  }
  Result<consoleTarget> resolve() { return this->srv_->resolveConsoleTarget(Context(), "web01"); }
};
// Each test below runs once for each store, so both have to lead to the same decisions.
TYPED_TEST_SUITE(ConsoleTargetStore, testing::BothStores, testing::FactoryNames);

TYPED_TEST(ConsoleTargetStore, OwnerOrReporterByTheNewerObservation) {
  this->secret("svc", "DomainCredential", "CORP\\svc");
  this->host("hv1", true);
  this->host("hv2", true);
  const Time t = this->now();
  // The cluster names hv2 but is 30 seconds old, while hv1's own report is 10 seconds old. The
  // reporter is online and newer, so it wins.
  this->cluster("hv2", t.Add(-std::chrono::seconds(30)));
  this->vm("G1", "hv1", t.Add(-std::chrono::seconds(10)), "c1");
  auto got = this->resolve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->hostName, "hv1");
  // The management address without its prefix length.
  EXPECT_EQ(got->address, "10.0.0.1");
  EXPECT_EQ(got->vmID, "G1");
  EXPECT_EQ(got->username, "svc");
  EXPECT_EQ(got->domain, "CORP");
  EXPECT_EQ(got->password, "pw-svc");
  EXPECT_FALSE(got->hostOffline);

  // The same owner again, now seen 5 seconds ago and so later than the VM's report at 10, which
  // turns the decision around.
  this->cluster("hv2", t.Add(-std::chrono::seconds(5)));
  got = this->resolve();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostName, "hv2");
}

TYPED_TEST(ConsoleTargetStore, CompletedMovesAfterTheObservationWin) {
  this->secret("svc", "DomainCredential", "svc@corp.example");
  this->host("hv1", true);
  this->host("hv3", true);
  const Time t = this->now();
  // The VM is in no cluster, so its own observation, 60 seconds back, is the mark a move has to
  // pass. The two moves lie one second on either side of it.
  this->vm("G1", "hv1", t.Add(-std::chrono::seconds(60)));
  this->moved("hv3", t.Add(-std::chrono::seconds(61)));  // before the observation
  auto got = this->resolve();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostName, "hv1");
  EXPECT_EQ(got->username, "svc@corp.example");  // a UPN stays whole
  EXPECT_EQ(got->domain, "");
  // The earlier job stays in the store, but this one is newer and ended after the observation.
  this->moved("hv3", t.Add(-std::chrono::seconds(59)));
  got = this->resolve();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostName, "hv3");

  // Never observed: only the last 24 hours count, and a listing failure
  // means no move.
  this->vm("G1", "hv1", Time());
  EXPECT_EQ(this->resolve()->hostName, "hv3");
  // The next listing fails. The resolution itself still succeeds and returns the reporter, as if
  // no move had been recorded.
  this->failing_->FailOnCall("ListJobsSince", 1);
  EXPECT_EQ(this->resolve()->hostName, "hv1");
}

TYPED_TEST(ConsoleTargetStore, ObservationsAloneAndOfflineHosts) {
  this->secret("svc", "DomainCredential", "CORP/svc");
  // No VM record: the best observer, with its id.
  this->host("hv1", false, {{.name = "web01", .vmId = "A", .powerState = "Running"}});
  // Scores 3 for being online, against 2 for the offline hv1 where the VM is running. The
  // differing case of the name does not matter.
  this->host("hv2", true, {{.name = "Web01", .vmId = "B", .powerState = "Off"}});
  auto got = this->resolve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->hostName, "hv2");
  EXPECT_EQ(got->vmID, "B");
  EXPECT_EQ(got->domain, "CORP");
  EXPECT_EQ(got->username, "svc");

  // The record says hv1, which is silent; hv2 sees the VM and is online.
  this->vm("G1", "hv1", this->now());
  got = this->resolve();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostName, "hv2");
  EXPECT_EQ(got->vmID, "G1");
  EXPECT_EQ(this->log_.count({"level=INFO",
                              "msg=\"console: resolved host is not reporting; using the host that "
                              "can see the VM now\"",
                              "was=hv1", "now=hv2"}),
            1u);

  // Nobody online sees it: hv1 is used all the same, and said to be silent.
  this->host("hv2", false);
  got = this->resolve();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostName, "hv1");
  EXPECT_TRUE(got->hostOffline);
  // hv1 did report, ten minutes ago, so the time is known and can be named to the operator.
  EXPECT_FALSE(got->lastContact.IsZero());
  EXPECT_EQ(this->log_.count({"level=WARN", "the host holding this VM is not checking in",
                              "host=hv1", "lastContact="}),
            1u);
}

TYPED_TEST(ConsoleTargetStore, ResolutionErrors) {
  // Nothing is stored yet: there is no record to read an id from and no host to observe one.
  auto none = this->resolve();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no VM named \"web01\" with a console id found (is it created and its host's agent up?)");

  // An id but no host anywhere.
  this->vm("G1", "", Time());
  EXPECT_EQ(this->resolve().error().message(),
            "cannot determine the host currently running this VM (no cluster owner reported and no "
            "host observes it)");
  // A host named that the store does not hold.
  this->vm("G1", "ghost", Time());
  EXPECT_EQ(this->resolve().error().message(), "owner host \"ghost\" not found");

  // Unlike a missing record, a failed read stops the resolution at once.
  this->failing_->FailOnCall("GetVM", 1);
  EXPECT_THAT(this->resolve().error().message(), ::testing::StartsWith("get vm: "));
}

TYPED_TEST(ConsoleTargetStore, CredentialPassesAndTheirFailures) {
  struct Case {
    std::string what;
    std::string setting;
    std::string flag;
    std::vector<std::tuple<std::string, std::string, std::string>> secrets;  // name, type, user
    bool workgroup;
    std::string want;  // user, or "error: ..."
  };
  // The two messages differ only in the words for the kind of host and the credential it wants, so
  // a mixed-up flag would show.
  const std::string wg =
      "error: no console credential for this host: it is workgroup-joined, and there is no "
      "single local credential stored to reach it with. Choose one in Settings > Console "
      "credential";
  const std::string dom =
      "error: no console credential for this host: it is domain-joined, and there is no single "
      "domain credential stored to reach it with. Choose one in Settings > Console credential";
  // The type "Other" belongs to neither kind, so those secrets can be found by name only: the
  // setting and the flag accept whatever type they point to. In the "nouser" row the named secret
  // fails for lack of a user, there is no local credential, and the single domain one is taken in
  // the last pass.
  const Case cases[] = {
      {"the setting first", "chosen", "flagged",
       {{"chosen", "Other", "a"}, {"flagged", "LocalCredential", "b"}}, false, "a"},
      {"the flag without a setting", "", "flagged",
       {{"flagged", "Other", "b"}, {"d", "DomainCredential", "d"}}, false, "b"},
      {"a missing setting passes silently", "gone", "",
       {{"l", "LocalCredential", "l"}, {"d", "DomainCredential", "d"}}, true, "l"},
      {"no user: passed over", "nouser", "",
       {{"nouser", "Other", ""}, {"d", "DomainCredential", "d"}}, true, "d"},
      {"two locals, one domain, workgroup", "", "",
       {{"l1", "LocalCredential", "l1"}, {"l2", "LocalCredential", "l2"},
        {"d", "DomainCredential", "d"}},
       true, wg},
      {"two locals, one domain, domain host", "", "",
       {{"l1", "LocalCredential", "l1"}, {"l2", "LocalCredential", "l2"},
        {"d", "DomainCredential", "d"}},
       false, "d"},
      {"the one of either kind", "", "", {{"l1", "LocalCredential", "l1"}}, false, "l1"},
      {"type names are exact", "", "", {{"x", "domaincredential", "x"}}, false, dom},
      {"nothing stored", "", "", {}, false, dom},
  };
  for (const auto& c : cases) {
    // The store is shared by all the rows, and leftover secrets would change the counts on which
    // the choice by type rests.
    auto stored = this->S().ListSecretViews(Context());
    ASSERT_TRUE(stored);
    for (const auto& s : *stored) ASSERT_TRUE(this->S().DeleteSecret(Context(), s.name));
    // An empty setting is stored for the rows without one, and the code treats it as not set.
    ASSERT_TRUE(this->S().PutSetting(Context(), "console.credential", c.setting));
    this->srv_->SetConsole("", c.flag);
    for (const auto& [name, type, user] : c.secrets) this->secret(name, type, user);
    // Calls the credential step directly, so no host or VM has to exist; the joined flag stands in
    // for the host's domain.
    auto got = this->srv_->resolveConsoleCredential(Context(), !c.workgroup);
    std::string text = got ? got->first : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.what;
  }
  // The last row left setting, flag and store empty, so the call gets past the named secret and
  // reaches the listing that fails.
  this->failing_->FailOnCall("ListSecretViews", 1);
  auto failed = this->srv_->resolveConsoleCredential(Context(), true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("no console credential: could not read the stored credentials ("));
}

// --- the route ------------------------------------------------------------------

template <class Factory>
class VMConsoleRoute : public ConsoleTargetStore<Factory> {};
TYPED_TEST_SUITE(VMConsoleRoute, testing::BothStores, testing::FactoryNames);

TYPED_TEST(VMConsoleRoute, RefusalsBeforeTheSocket) {
  // SetConsole has not been called, so there is no guacd address and the handler stops at its
  // first check. The request line is logged before that check, which is why it is expected even
  // here.
  auto off = this->call("GET", "/api/v1/vms/web01/console/ws");
  EXPECT_EQ(off.code(), 503);
  EXPECT_EQ(off.body(), testing::ErrorBody("interactive console not configured (no -guacd)"));
  EXPECT_EQ(this->log_.count({"msg=\"console: request received\"", "vm=web01", "hasToken=false"}), 1u);

  // An address is needed to get past the first check, but it is not dialled: there is no VM to
  // resolve, and that comes first.
  this->srv_->SetConsole("127.0.0.1:1", "");
  auto unresolved = this->call("GET", "/api/v1/vms/web01/console/ws");
  EXPECT_EQ(unresolved.code(), 422);
  EXPECT_THAT(unresolved.body(), HasSubstr("no VM named \\\"web01\\\" with a console id found"));
  EXPECT_EQ(this->log_.count({"level=WARN", "msg=\"console: cannot resolve target\"", "vm=web01"}), 1u);
  // A store failure reading the VM is no server error here.
  this->failing_->FailOnCall("GetVM", 1);
  EXPECT_EQ(this->call("GET", "/api/v1/vms/web01/console/ws").code(), 422);
  // None of the refusals so far got as far as the audit, which is written once a target is
  // resolved.
  EXPECT_THAT(this->jobs(), IsEmpty());

  // Resolved, but guacd cannot be reached: audited first, then 500.
  this->secret("svc", "DomainCredential", "CORP\\svc");
  this->host("hv1", true);
  this->vm("G1", "hv1", this->now());
  this->srv_->SetConsole("127.0.0.1:" + std::to_string(wendrel::testing::FreePort()), "");
  // No WebSocket headers are sent. The dial comes before the upgrade, so the plain request still
  // reaches the failure that is tested here.
  auto dial = this->call("GET", "/api/v1/vms/web01/console/ws");
  EXPECT_EQ(dial.code(), 500);
  EXPECT_EQ(this->log_.count({"level=ERROR", "rest dial guacd failed"}), 1u);
  auto audits = this->jobsOfKind("OpenVMConsole");
  ASSERT_EQ(audits.size(), 1u);
  // The job's hostName carries the VM's name; the host serving it is found in the parameters and
  // the message.
  EXPECT_EQ(audits[0].hostName, "web01");
  EXPECT_EQ(audits[0].message,
            "interactive console opened on web01 via host hv1 (10.0.0.1), authenticating as the "
            "shared console credential");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"address", "10.0.0.1"}, {"host", "hv1"}}));
}

// Over a real socket: with auth off every caller is "system", so a second
// window ends the first.
TYPED_TEST(VMConsoleRoute, SecondWindowOfTheSameUserEndsTheFirst) {
  // Declared before the server, so it is destroyed after it and guacd is still there while the
  // server shuts down.
  testing::GuacdProcess guacd("ready");
  this->secret("svc", "DomainCredential", "CORP\\svc");
  this->host("hv1", true);
  this->vm("G1", "hv1", this->now());
  this->srv_->SetConsole(guacd.addr(), "");
  testing::LiveHTTP live(this->srv_->Handler());

  // "abc" is no number and becomes the default 1280, while "-5" is an integer and goes through
  // unchanged. Both are looked for in the connect line below.
  auto first = WsClient::Dial(live.ws("/api/v1/vms/web01/console/ws?w=abc&h=-5"),
                              {.protocol = "guacamole"});
  ASSERT_TRUE(first);
  WsEvent ev;
  // Guacamole puts each element's length before it, so "5.ready," is the start of a ready
  // instruction. An event other than text also ends the loop, so a failed handshake shows in the
  // assertion instead of the loop waiting on for a ready.
  do {
    ev = (*first)->Next();
  } while (ev.kind == WsEvent::Kind::Text && ev.data.find("5.ready,") == std::string::npos);
  ASSERT_EQ(ev.kind, WsEvent::Kind::Text) << "no ready: " << ev.data;
  // Polled, because the log is written by another process and may lag behind the socket.
  std::string connect = guacd.waitLog({R"("event":"connect")"});
  EXPECT_THAT(connect, HasSubstr(R"("hostname":"10.0.0.1","port":"2179","domain":"CORP",)"
                                 R"("username":"svc","password":"pw-svc","width":"1280",)"
                                 R"("height":"-5","dpi":"96","security":"vmconnect",)"
                                 R"("ignore-cert":"true")"));
  EXPECT_THAT(connect, HasSubstr(R"("preconnection-blob":"G1")"));
  EXPECT_THAT(connect, HasSubstr(R"("resize-method":"none")"));

  // Same key and same user, so the lock is handed over and the first window's closer is called.
  auto second = WsClient::Dial(live.ws("/api/v1/vms/web01/console/ws"), {.protocol = "guacamole"});
  ASSERT_TRUE(second);
  // Text already on its way to the first window may arrive before the close and is skipped.
  do {
    ev = (*first)->Next();
  } while (ev.kind == WsEvent::Kind::Text);
  EXPECT_EQ(ev.kind, WsEvent::Kind::Close);
  EXPECT_EQ(ev.code, 1008);
  EXPECT_EQ(ev.reason, "opened again in another window");
  // The audit comes before the lock is taken, so each of the two windows has left its entry.
  EXPECT_EQ(this->jobsOfKind("OpenVMConsole").size(), 2u);
  first->reset();
  second->reset();
}

// A console another user holds: the socket opens and closes with 1008
// naming the holder, and the attempt is on record first.
template <class Factory>
class VMConsoleHeld : public testing::StoreServerTest<Factory> {
 protected:
  // Authentication is on, so the caller has a name of his own, and the lock can tell him from the
  // holder. The clock starts at the real time, by which hosts are judged online.
  VMConsoleHeld()
      : testing::StoreServerTest<Factory>({.auth = true,
                                           .token = "tok-bob",
                                           .user = "bob",
                                           .role = "operator",
                                           .start = Time::FromUnix(Time::Now().Unix())}) {}
};
TYPED_TEST_SUITE(VMConsoleHeld, testing::BothStores, testing::FactoryNames);

TYPED_TEST(VMConsoleHeld, RefusedWith1008AfterTheAudit) {
  testing::GuacdProcess guacd("ready");
  ASSERT_TRUE(this->S().PutSecret(
      Context(), types::Secret{"svc", "DomainCredential", {{"username", "svc"}, {"password", "pw"}}}));
  // The VM gets an id but no reporter and no cluster, so its host is found through the placement
  // alone.
  types::VM v;
  v.meta.name = "web01";
  v.spec.placement.hostName = "host01";
  ASSERT_TRUE(this->S().PutVM(Context(), v));
  ASSERT_TRUE(this->S().PutStatus(Context(), "host01", types::HostStatus{.phase = "Ready"}));
  ASSERT_TRUE(this->S().PutVMStatus(Context(), "web01", types::VMStatus{.vmId = "G1"}));
  this->srv_->SetConsole(guacd.addr(), "");
  // Takes the lock in the table directly, with no socket behind it, so the closer has nothing to
  // do. The key has to be the one the handler builds, or the two would not meet.
  auto held = this->srv_->consoleLocks.acquire(consoleKey("vm", "web01"), "ada", [](const std::string&) {});
  ASSERT_GT(held.id, 0);
  testing::LiveHTTP live(this->srv_->Handler());

  auto c = WsClient::Dial(live.ws("/api/v1/vms/web01/console/ws?token=tok-bob"),
                          {.protocol = "guacamole"});
  ASSERT_TRUE(c) << c.error().message();
  // The very first event must be the close: no console text may reach a caller who is refused.
  WsEvent ev = (*c)->Next();
  EXPECT_EQ(ev.kind, WsEvent::Kind::Close) << ev.data;
  EXPECT_EQ(ev.code, 1008);
  // The age depends on how fast the test runs, so only its form is checked.
  EXPECT_THAT(ev.reason, ::testing::MatchesRegex("held by ada, opened [0-9]+ seconds ago"));
  auto audits = this->jobsOfKind("OpenVMConsole");
  ASSERT_EQ(audits.size(), 1u);
  // The entry names the user who asked, not the one holding the console.
  EXPECT_EQ(audits[0].createdBy, "bob");
  EXPECT_EQ(this->log_.count({"msg=\"console refused: already held\"", "target=vm:web01",
                              "holder=ada", "asked=bob"}),
            1u);
  // No handshake took place.
  EXPECT_EQ(guacd.waitLog({"connect"}, std::chrono::milliseconds(300)), "");
  // The holder's entry is untouched.
  EXPECT_EQ(this->srv_->consoleLocks.state(consoleKey("vm", "web01"), "ada").mine, true);
}

}  // namespace
}  // namespace wendrel::rest
