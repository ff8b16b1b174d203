// wendrel-agentsim bench as scripts run it: the real executable against a
// recording server, against the real agent service on the in-memory store,
// and against the service on PostgreSQL seeded by the bench itself, plain
// and over mutual TLS. The runs are tiny and short; no figure is asserted,
// only what the bench did and printed.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "centre/ca/ca.h"
#include "centre/ca/vault.h"
#include "centre/grpc/serve.h"
#include "centre/grpc/server.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/test_support.h"
#include "testing/process.h"
#include "testing/servers.h"
#include "tools/agentsim/command_line.h"
#include "tools/agentsim/fleet.h"
#include "wendrel.grpc.pb.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendrel::testing::RunProcess;

// Bench runs take a few seconds; this bounds a hung one.
constexpr auto kRunTimeout = std::chrono::seconds(60);

// A period of 0.5 s in a window of 1 s gives every host two measured cycles, which the exact
// counts in the tests below rely on. Changing either value changes those counts.
std::vector<std::string> benchArgs(const std::string& addr, std::vector<std::string> extra) {
  std::vector<std::string> argv = {WENDREL_AGENTSIM_BIN, "bench", "--addr",     addr,
                                   "--period",           "0.5",   "--duration", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Parses in this process, without starting the executable, so tests can look at single option
// fields. The arguments begin at the subcommand, with no program name. They are views, and the
// tests pass string literals, which outlive the call.
Result<Command> parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

// The first command line gives only the required address and so pins the defaults. The second sets
// its options to other values, mixing the forms --name value and --name=value, so both spellings
// are covered. Zero is accepted for --vms and --screen-bytes.
TEST(AgentsimBench, CommandLineDefaultsAndOptions) {
  auto d = parse({"bench", "--addr", "127.0.0.1:1"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, Mode::Bench);
  EXPECT_EQ(d->bench.addr, "127.0.0.1:1");
  EXPECT_EQ(d->bench.hosts, 100);
  EXPECT_EQ(d->bench.vms, 20);
  EXPECT_EQ(d->bench.periodSeconds, 30);
  EXPECT_EQ(d->bench.durationSeconds, 120);
  EXPECT_EQ(d->bench.screenBytes, 16384);
  EXPECT_EQ(d->bench.seedDSN, "");
  EXPECT_EQ(d->bench.jobs, 0);
  EXPECT_FALSE(d->bench.baseline);
  EXPECT_EQ(d->bench.mtlsDSN, "");
  EXPECT_EQ(d->bench.prefix, "simh");

  auto all =
      parse({"bench", "--addr=h:2", "--hosts", "1000", "--vms=0", "--period", "0.5",
             "--duration=2.5", "--screen-bytes", "0", "--seed", "db:postgres://x/y", "--jobs",
             "100000", "--baseline", "--mtls-db", "postgres://x/z", "--prefix", "rack-a1"});
  ASSERT_TRUE(all) << all.error().message();
  const BenchOptions& o = all->bench;
  EXPECT_EQ(o.addr, "h:2");
  EXPECT_EQ(o.hosts, 1000);
  EXPECT_EQ(o.vms, 0);
  EXPECT_EQ(o.periodSeconds, 0.5);
  EXPECT_EQ(o.durationSeconds, 2.5);
  EXPECT_EQ(o.screenBytes, 0);
  // The db: marker is cut off and only the DSN is kept, whereas --mtls-db takes its DSN without a
  // marker.
  EXPECT_EQ(o.seedDSN, "postgres://x/y");
  EXPECT_EQ(o.jobs, 100000);
  EXPECT_TRUE(o.baseline);
  EXPECT_EQ(o.mtlsDSN, "postgres://x/z");
  EXPECT_EQ(o.prefix, "rack-a1");

  auto noBaseline = parse({"bench", "--addr", "h:1", "--baseline=false", "--seed", "none"});
  ASSERT_TRUE(noBaseline);
  EXPECT_FALSE(noBaseline->bench.baseline);
  // The word none ends up as the empty string, the same as leaving --seed out.
  EXPECT_EQ(noBaseline->bench.seedDSN, "");
  // Help wins even though the required --addr is absent.
  auto help = parse({"bench", "--hosts", "3", "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->mode, Mode::Help);
}

// Runs the executable instead of the parser alone, since the exit status and the choice of stream
// are what a calling script sees. The cases cover values just outside a range (0 and 10001 hosts),
// text that is only partly a number (2m), nan, and options that need or exclude one another.
TEST(AgentsimBench, UsageErrorsExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "bench needs --addr HOST:PORT"},
      {{"--addr", "h:1", "--hosts", "0"}, "--hosts wants a whole number from 1 to 10000"},
      {{"--addr", "h:1", "--hosts", "10001"}, "--hosts wants a whole number"},
      {{"--addr", "h:1", "--vms", "-1"}, "--vms wants a whole number"},
      {{"--addr", "h:1", "--period", "0"}, "--period wants seconds"},
      {{"--addr", "h:1", "--duration", "2m"}, "--duration wants seconds"},
      {{"--addr", "h:1", "--duration", "nan"}, "--duration wants seconds"},
      {{"--addr", "h:1", "--screen-bytes", "x"}, "--screen-bytes wants a whole number"},
      {{"--addr", "h:1", "--seed", "postgres://secret@db/x"}, "--seed wants none or db:DSN"},
      {{"--addr", "h:1", "--seed", "db:"}, "--seed wants none or db:DSN"},
      {{"--addr", "h:1", "--jobs", "10"}, "--jobs needs --seed db:DSN"},
      {{"--addr", "h:1", "--prefix", "9lives"}, "--prefix wants letters"},
      {{"--addr", "h:1", "--prefix", "a/b"}, "--prefix wants letters"},
      {{"--addr", "h:1", "--prefix", "trailing-"}, "--prefix wants letters"},
      {{"--addr", "h:1", "--mtls-db="}, "--mtls-db wants a DSN"},
      {{"--addr", "h:1", "--hosts"}, "option --hosts needs a value"},
      {{"--addr", "h:1", "--verbose"}, R"(bench: unknown option "--verbose")"},
      {{"--addr", "h:1", "--baseline=maybe"}, "--baseline wants true or false"},
      {{"--addr", "h:1", "--baseline-addr="}, "--baseline-addr wants HOST:PORT"},
      {{"--addr", "h:1", "--baseline-addr", "h:2", "--mtls-db", "postgres://secret@db/x"},
       "--baseline-addr measures a noop-server over a plain channel"},
      {{"--addr", "h:1", "--centre-pid", "0"}, "--centre-pid wants a whole number"},
      {{"--addr", "h:1", "--centre-pid", "me"}, "--centre-pid wants a whole number"},
      {{"--addr", "h:1", "--clustered"}, R"(bench: unknown option "--clustered")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> argv = {WENDREL_AGENTSIM_BIN, "bench"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 2);
    // A script that reads figures from standard output must find nothing there after a refusal;
    // the reason goes to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.want));
    // A DSN may carry a password: it is never echoed.
    EXPECT_THAT(r.err, Not(HasSubstr("secret")));
  }
}

TEST(AgentsimBench, NoopServerAndBaselineAddressOptions) {
  auto b = parse({"bench", "--addr", "h:1", "--baseline-addr=h:2", "--centre-pid", "4242"});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->bench.baselineAddr, "h:2");
  // Only --baseline-addr was given, without --baseline, so a caller need not repeat itself.
  EXPECT_TRUE(b->bench.baseline) << "a baseline address implies the baseline";
  EXPECT_EQ(b->bench.centrePID, 4242);

  // The fleet defaults are the same as those of bench, so a no-op server and a bench started
  // without fleet options describe the same hosts, VMs and screens. If one side's defaults change,
  // the other's have to follow.
  auto d = parse({"noop-server", "--addr", "127.0.0.1:0"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, Mode::NoopServer);
  EXPECT_EQ(d->noop.hosts, 100);
  EXPECT_EQ(d->noop.vms, 20);
  EXPECT_EQ(d->noop.screenBytes, 16384);
  EXPECT_EQ(d->noop.prefix, "simh");
  EXPECT_FALSE(d->noop.clustered);
  auto all = parse({"noop-server", "--addr=h:3", "--hosts", "10000", "--vms=7", "--screen-bytes",
                    "0", "--prefix", "rack-b", "--clustered"});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->noop.addr, "h:3");
  EXPECT_EQ(all->noop.hosts, 10000);
  EXPECT_EQ(all->noop.vms, 7);
  EXPECT_EQ(all->noop.screenBytes, 0);
  EXPECT_EQ(all->noop.prefix, "rack-b");
  EXPECT_TRUE(all->noop.clustered);
  EXPECT_EQ(parse({"noop-server", "--help"})->mode, Mode::Help);

  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // The table is a temporary that lives until the loop ends, and its views point at string
  // literals. --period is an option of bench but unknown to noop-server: the two subcommands
  // accept different sets of options.
  for (const Case& c : std::vector<Case>{
           {{"noop-server"}, "noop-server needs --addr HOST:PORT"},
           {{"noop-server", "--addr", "h:1", "--hosts", "0"}, "--hosts wants a whole number"},
           {{"noop-server", "--addr", "h:1", "--period", "3"},
            R"(noop-server: unknown option "--period")"},
           {{"noop-server", "--addr", "h:1", "--clustered=yes"}, "--clustered wants true or false"},
           {{"noop-server", "--addr"}, "noop-server: option --addr needs a value"},
       }) {
    auto r = parse(c.args);
    // Stops the test here, because reading the error of a successful result in the next line would
    // make no sense.
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }

  // Help that was asked for is a success: it goes to standard output with status 0, unlike the
  // usage errors.
  auto help = RunProcess({WENDREL_AGENTSIM_BIN, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* opt : {"noop-server --addr HOST:PORT", "--baseline-addr", "--centre-pid",
                          "--clustered"}) {
    EXPECT_THAT(help.out, HasSubstr(opt));
  }
}

TEST(AgentsimBench, RefusesAReportOverTheMessageLimit) {
  // The same shape as the command line below, which leaves --hosts at its default of 100. The test
  // works out the expected size itself, so the number in the message is compared with a computed
  // value and not with a literal.
  const size_t size =
      Fleet(FleetShape{.hosts = 100, .vms = 300, .screenBytes = 16384}).LargestReportBytes();
  // Guards the premise of the test: 300 screens of 16384 bytes are 4915200 bytes, more than the
  // limit of 4194304. Should reports become smaller, this fails first and shows that the shape has
  // to grow.
  ASSERT_GT(size, kMaxMessageBytes);
  // Nothing listens there: the refusal comes before any connection.
  auto r = RunProcess(benchArgs("127.0.0.1:1", {"--vms", "300", "--screen-bytes", "16384"}));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(fmt::format("one status report would be {} bytes", size)));
  EXPECT_THAT(r.err, HasSubstr("4194304"));
}

// ---------------------------------------------------------------------------
// A server that records what each host sent and over which connection.

class RecordingService final : public v1::AgentService::Service {
 public:
  // Must not be 0, because the test expects a host's first pull to send 0 for a generation it does
  // not know yet. With 0 here that pull would be answered as unchanged.
  static constexpr int64_t kGeneration = 7;

  // What one host sent, in order of arrival. The vectors grow by one entry per call, so their
  // lengths give the number of cycles the host went through, and their positions tell the warm-up
  // from the measured cycles.
  struct PerHost {
    std::set<std::string> peers;
    int registrations = 0;
    std::vector<int64_t> knownGenerations;  // of every pull
    std::vector<std::string> uids;          // of every report
    std::vector<bool> firstVMManaged;       // of every report
    std::vector<std::string> jobResults;    // job IDs, in order
  };

  grpc::Status RegisterHost(grpc::ServerContext* ctx, const v1::RegisterHostRequest* req,
                            v1::RegisterHostResponse* resp) override {
    // gRPC may run handlers on several threads at once, so each handler holds the lock for its
    // whole body, including the use of the reference that seen returns.
    std::lock_guard lock(mu_);
    PerHost& h = seen(ctx, req->host_name());
    ++h.registrations;
    // Derived from the host name, so the test can tell whether a host sends back its own uid or
    // that of another host.
    resp->set_uid("uid-" + req->host_name());
    return grpc::Status::OK;
  }
  grpc::Status PullDesiredState(grpc::ServerContext* ctx, const v1::PullDesiredStateRequest* req,
                                v1::PullDesiredStateResponse* resp) override {
    std::lock_guard lock(mu_);
    seen(ctx, req->host_name()).knownGenerations.push_back(req->known_generation());
    resp->set_has_desired_state(true);
    // A host that already knows the generation gets the short answer without a host document; any
    // other value gets the generation to remember for its next pull.
    if (req->known_generation() == kGeneration) {
      resp->set_unchanged(true);
    } else {
      resp->mutable_host()->mutable_meta()->set_generation(kGeneration);
    }
    // Two pending jobs on every pull, until the host has reported them.
    for (const char* n : {"a", "b"}) {
      // The IDs are built from the host name and are the same on each pull. The client therefore
      // has to remember which jobs it has already finished, and the test checks that it does.
      v1::Job* j = resp->add_jobs();
      j->set_id(req->host_name() + "-job-" + n);
      j->set_state("Pending");
    }
    return grpc::Status::OK;
  }
  grpc::Status ReportStatus(grpc::ServerContext* ctx, const v1::ReportStatusRequest* req,
                            v1::ReportStatusResponse* resp) override {
    std::lock_guard lock(mu_);
    PerHost& h = seen(ctx, req->host_name());
    h.uids.push_back(req->uid());
    // A report without VMs adds nothing to firstVMManaged, so that vector lines up with uids only
    // when the fleet has at least one VM per host.
    if (req->status().observed_vms_json_size() > 0) {
      types::ObservedVM o;
      (void)json::Decode(req->status().observed_vms_json(0), o);
      h.firstVMManaged.push_back(o.managed);
    }
    resp->set_accepted(true);
    return grpc::Status::OK;
  }
  grpc::Status ReportJobResult(grpc::ServerContext* ctx, const v1::ReportJobResultRequest* req,
                               v1::ReportJobResultResponse* resp) override {
    std::lock_guard lock(mu_);
    // ID and state are joined into one string, so a single comparison in the test covers which
    // job, which outcome and which order.
    seen(ctx, req->host_name()).jobResults.push_back(req->job_id() + ":" + req->state());
    resp->set_accepted(true);
    return grpc::Status::OK;
  }

  // Returns a copy taken under the lock, so the caller can walk through it without holding
  // anything.
  std::map<std::string, PerHost> Hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  // The caller must hold mu_. The first call from a host creates its entry, and the reference
  // stays valid when other hosts are added, because std::map does not move its elements. The peer
  // string contains the client's port, so two connections from one host would leave two entries in
  // peers.
  PerHost& seen(grpc::ServerContext* ctx, const std::string& host) {
    PerHost& h = hosts_[host];
    h.peers.insert(ctx->peer());
    return h;
  }
  std::mutex mu_;
  std::map<std::string, PerHost> hosts_;
};

TEST(AgentsimBench, EachHostHasItsOwnConnectionAndFollowsTheProtocol) {
  RecordingService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port; the number is in port only after BuildAndStart has
  // bound it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto r = RunProcess(benchArgs(fmt::format("127.0.0.1:{}", port), {"--hosts", "5", "--vms", "2"}),
                      {}, kRunTimeout);
  // Ends the service before its records are read, so that no late call can change what is
  // compared. It also runs when the bench failed, as the assertion comes after it.
  server->Shutdown();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const auto hosts = service.Hosts();
  // Asserted before the loop, which would pass without checking anything if no host had called.
  ASSERT_EQ(hosts.size(), 5u);
  std::set<std::string> allPeers;
  for (const auto& [name, h] : hosts) {
    SCOPED_TRACE(name);
    // Every call of a host comes over one connection, and no two hosts
    // share one.
    EXPECT_EQ(h.peers.size(), 1u);
    allPeers.insert(h.peers.begin(), h.peers.end());
    EXPECT_EQ(h.registrations, 1);
    // Warm-up plus two measured cycles.
    ASSERT_EQ(h.knownGenerations.size(), 3u);
    EXPECT_EQ(h.knownGenerations[0], 0) << "the first pull knows no generation";
    EXPECT_EQ(h.knownGenerations[1], RecordingService::kGeneration);
    EXPECT_EQ(h.knownGenerations[2], RecordingService::kGeneration);
    for (const std::string& uid : h.uids) EXPECT_EQ(uid, "uid-" + name);
    // The first report offers the VMs for adoption; later ones say they are
    // managed.
    EXPECT_EQ(h.firstVMManaged, (std::vector<bool>{false, true, true}));
    // Each job handed out succeeds once; then the last result is repeated.
    EXPECT_EQ(h.jobResults,
              (std::vector<std::string>{name + "-job-a:Succeeded", name + "-job-b:Succeeded",
                                        name + "-job-b:Succeeded"}));
  }
  // The sets of the five hosts are joined here; a connection shared by two hosts would make the
  // union smaller than five.
  EXPECT_EQ(allPeers.size(), 5u);
  // Each host counts one registration and two measured cycles of three calls, so 5 * (1 + 2 * 3) =
  // 35. The calls of the warm-up cycle other than registration are not in the total. The measured
  // calls alone are 30 in a window of 1 s, hence 30.0. The achieved rate depends on the machine
  // and is left open.
  EXPECT_THAT(r.out, HasSubstr("total calls=35 errors=0 offered_rate=30.0 achieved_rate="));
}

// ---------------------------------------------------------------------------
// The real agent service, in process.

struct Centre {
  // Declared before server on purpose or not, the order matters: members are destroyed in reverse,
  // so the server goes away before this reference to the service is dropped.
  std::shared_ptr<agent::Server> service;
  agent::AgentServer server;
  std::string addr;
};

// Starts the service on st, over plain TCP without an authority and over TLS with one. The tests
// declare the store before the Centre, so that the store is destroyed after it. On failure addr
// stays empty: the expectations in here record a failure but cannot stop the calling test, so each
// caller asserts that addr is not empty.
Centre startCentre(store::Store& st, const ca::CA* authority = nullptr) {
  Centre c;
  c.service = agent::NewServer(st, Logger::Discard());
  agent::AgentServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = authority != nullptr;
  if (authority != nullptr) {
    auto leaf = authority->IssueServer({"wendrel-centre", "127.0.0.1"}, Duration::zero());
    EXPECT_TRUE(leaf) << leaf.error().message();
    o.caPEM = authority->CACertPEM();
    o.certPEM = leaf->certPEM;
    o.keyPEM = leaf->keyPEM;
  }
  o.service = c.service;
  o.log = Logger::Discard();
  auto built = agent::BuildAgentServer(o);
  EXPECT_TRUE(built) << built.error().message();
  if (built) {
    c.server = std::move(*built);
    // The options asked for port 0, so the address has to be put together from the port that was
    // really bound.
    c.addr = fmt::format("127.0.0.1:{}", c.server.port);
  }
  return c;
}

// Every rpc line shows no error and a ratio; the total names the worst.
void expectCleanBaselineReport(const std::string& out) {
  // The patterns accept digits only, so an n/a fails the test: each call needs samples in both
  // runs and a baseline p99 above zero. The newline in front ties the match to the start of a
  // line.
  for (const char* rpc : {"RegisterHost", "PullDesiredState", "ReportStatus", "ReportJobResult"}) {
    EXPECT_THAT(out, ContainsRegex(fmt::format(
                         "\nrpc={} calls=[0-9]+ errors=0 rate=[0-9.]+ p50_ms=[0-9]+\\.[0-9][0-9] "
                         "p99_ms=[0-9]+\\.[0-9][0-9] base_p50_ms=[0-9.]+ base_p99_ms=[0-9.]+ "
                         "p99_ratio=[0-9]+\\.[0-9]\n",
                         rpc)));
  }
  EXPECT_THAT(out,
              ContainsRegex("\ntotal calls=[0-9]+ errors=0 offered_rate=[0-9.]+ "
                            "achieved_rate=[0-9.]+ worst_p99_ratio=[0-9.]+ worst_rpc=[A-Za-z]+\n"));
  // Also matches inside baseline_error rpc=, so failures of either run are caught by this one
  // check.
  EXPECT_THAT(out, Not(HasSubstr("error rpc=")));
}

// The baseline from a noop-server of its own process: the bench holds only
// the client side of each connection, and refuses a server started for
// another fleet. With --centre-pid it reports that process's memory.
TEST(AgentsimBench, BaselineFromANoopServerProcess) {
  // The port is chosen before the child starts, because both the child's command line and the
  // bench's need the same address.
  const int port = ::wendrel::testing::FreePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  ::wendrel::testing::Child noop({WENDREL_AGENTSIM_BIN, "noop-server", "--addr", addr, "--hosts",
                                  "4", "--vms", "2", "--screen-bytes", "512"});
  // The bench must not start earlier: a connection made before the child listens would fail. The
  // address in the expected text also shows that the child serves where it was told to.
  ASSERT_TRUE(noop.WaitForOutput("listening addr=" + addr)) << noop.Output();
  EXPECT_THAT(noop.Output(), HasSubstr("hosts=4 vms_per_host=2 screen_bytes=512 seed=none\n"));

  store::Memory st;
  Centre centre = startCentre(st);
  ASSERT_FALSE(centre.addr.empty());
  // The centre runs inside this test process, so the test's own process ID is the centre's. For
  // the bound, 4 hosts with 2 screens of 512 bytes are 4096 bytes; twice that is less than 0.01
  // MiB and vanishes in rounding, which leaves 1024.0.
  const std::string self = std::to_string(getpid());
  auto r = RunProcess(benchArgs(centre.addr, {"--hosts", "4", "--vms", "2", "--screen-bytes",
                                              "512", "--baseline-addr", addr, "--centre-pid", self}),
                      {}, kRunTimeout);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectCleanBaselineReport(r.out);
  EXPECT_THAT(r.err, HasSubstr("baseline run against the no-op server at " + addr));
  // The memory line, the bound being twice the screens plus a gibibyte.
  EXPECT_THAT(r.out, ContainsRegex("\ncentre pid=" + self +
                                   " rss_mib=[0-9]+\\.[0-9] max_rss_mib=[0-9]+\\.[0-9] "
                                   "window_max_rss_mib=[0-9]+\\.[0-9] "
                                   "peak_rss_mib=[0-9]+\\.[0-9] bound_mib=1024\\.0\n"));

  // Another shape: refused before any run, as a usage error.
  auto other = RunProcess(benchArgs(centre.addr, {"--hosts", "4", "--vms", "3", "--screen-bytes",
                                                  "512", "--baseline-addr", addr}),
                          {}, kRunTimeout);
  // Three VMs per host against the server's two. The status is 2, as for a usage error, and
  // nothing was printed on standard output, so no run took place.
  EXPECT_EQ(other.exitCode, 2) << other.out << other.err;
  EXPECT_THAT(other.err, HasSubstr("serves another fleet"));
  EXPECT_EQ(other.out, "");

  // From here on nothing listens at addr. The next run leaves out --screen-bytes, which would not
  // match the server's 512, but without an answer there is no shape to compare.
  noop.Kill();
  auto gone = RunProcess(benchArgs(centre.addr, {"--hosts", "4", "--vms", "2", "--baseline-addr",
                                                 addr}),
                         {}, kRunTimeout);
  // Status 1 and not 2: the options are valid, but the run could not be set up.
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_THAT(gone.err, HasSubstr("did not answer"));
  // The number is far above the largest process ID that Linux hands out, so it cannot belong to a
  // running process by chance.
  auto noPid = RunProcess(benchArgs(centre.addr, {"--hosts", "1", "--centre-pid", "999999999"}));
  EXPECT_EQ(noPid.exitCode, 2);
  EXPECT_THAT(noPid.err, HasSubstr("--centre-pid 999999999: no such process"));
}

// The store starts empty and --seed is not given, so whatever is found in it afterwards came in
// through the agent calls. Three hosts are expected to form a single cluster.
TEST(AgentsimBench, SelfSeedsTheCentreInMemory) {
  store::Memory st;
  Centre centre = startCentre(st);
  ASSERT_FALSE(centre.addr.empty());

  auto r = RunProcess(benchArgs(centre.addr, {"--hosts", "3", "--vms", "2", "--baseline"}), {},
                      kRunTimeout);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("bench hosts=3 clusters=1 vms_per_host=2 period_s=0.5 "
                               "duration_s=1 screen_bytes=16384 seed=none transport=plain\n"));
  expectCleanBaselineReport(r.out);

  // Registration made the desired hosts; the first report's VMs were
  // adopted, pinned to the host that reported them.
  const Context ctx;
  // Hosts are numbered from 1 and padded to four digits, so these are simh-0001 to simh-0003.
  for (int h = 1; h <= 3; ++h) {
    const std::string host = fmt::format("simh-{:04}", h);
    SCOPED_TRACE(host);
    auto desired = st.GetDesiredHost(ctx, host);
    // Two checks in one: the first is for a lookup that failed, the second for one that worked but
    // found no record. The other lookups of single records are checked the same way.
    ASSERT_TRUE(desired && *desired);
    auto vms = st.ListVMsByHost(ctx, host);
    ASSERT_TRUE(vms);
    // Asserted and not merely expected, like the size of observedVMs below, where element 0 is
    // read next.
    ASSERT_EQ(vms->size(), 2u);
    auto status = st.GetStatus(ctx, host);
    ASSERT_TRUE(status && *status);
    ASSERT_EQ((*status)->observedVMs.size(), 2u);
    // The first report of a run calls its VMs unmanaged, so a true value here shows that the
    // stored status comes from a later one.
    EXPECT_TRUE((*status)->observedVMs[0].managed);
  }
  // VM names are the host's name with a two-digit number, so this is the first VM of the second
  // host. Its screen has the default size, as the command line sets none.
  auto vm = st.GetVM(ctx, "simh-0002-vm01");
  ASSERT_TRUE(vm && *vm);
  EXPECT_EQ((*vm)->status.screenPng.size(), 16384u);
  EXPECT_EQ((*vm)->status.reportedBy, "simh-0002");
}

// The queries below each return a single number as text. std::stoll throws when the text does not
// begin with a number, which makes the test fail instead of comparing a made-up value.
int64_t count(store::pgtest::Sql& sql, const char* query) { return std::stoll(sql.Text(query)); }

TEST(AgentsimBench, SeedsThePostgresCentreAndRerunsWithoutDuplicates) {
  WENDREL_TEST_DATABASE(db);
  auto st = store::pgtest::Open(db.url());
  ASSERT_TRUE(st);
  Centre centre = startCentre(*st);
  ASSERT_FALSE(centre.addr.empty());
  // A connection of its own next to the store, so that the rows are counted in the tables
  // themselves and not through the code under test.
  store::pgtest::Sql sql(db.url());

  // Nine hosts are expected to need two clusters, with simh-0009 in the second one. Small screens
  // keep the reports light, as the counts do not depend on their size.
  const std::vector<std::string> args =
      benchArgs(centre.addr, {"--seed", "db:" + db.url(), "--jobs", "20", "--hosts", "9", "--vms",
                              "2", "--screen-bytes", "256"});
  // Both passes use the same arguments and the same database. Numbers that must not grow are
  // written as constants, and the one that must grow is multiplied by run.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto r = RunProcess(args, {}, kRunTimeout);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("seed=db transport=plain\n"));
    // The leading space and the field that follows tie this to the total line, whose error count
    // covers all four calls.
    EXPECT_THAT(r.out, HasSubstr(" errors=0 offered_rate="));

    EXPECT_EQ(count(sql, "SELECT count(*) FROM clusters WHERE desired IS NOT NULL"), 2);
    // Nine hosts with two VMs each make 18, all placed in clusters with the simulated prefix.
    // Duplicates from the second run would show up as 36.
    EXPECT_EQ(count(sql,
                    "SELECT count(*) FROM vms WHERE "
                    "desired->'spec'->'placement'->>'clusterName' LIKE 'simh-c%'"),
              18);
    EXPECT_EQ(count(sql,
                    "SELECT count(*) FROM hosts WHERE "
                    "desired->'spec'->'clusterMembership'->>'clusterName' LIKE 'simh-c%'"),
              9);
    // Upserts: the second run changed no spec.
    EXPECT_EQ(count(sql, "SELECT max((desired->'meta'->>'generation')::int) FROM vms"), 1);
    // The history is topped up to 20, never doubled; each run hands every
    // host one Resync, which its agent reports done.
    EXPECT_EQ(count(sql, "SELECT count(*) FROM jobs WHERE kind <> 'Resync'"), 20);
    // One Resync for each of the nine hosts per run: 9 after the first pass and 18 after the
    // second. Counting only the Succeeded ones shows that the results reached the database.
    EXPECT_EQ(count(sql,
                    "SELECT count(*) FROM jobs WHERE kind = 'Resync' AND state = "
                    "'Succeeded'"),
              9 * run);
    // Covers the seeded history as well as the Resync jobs: a history row left pending would show
    // up here, as would a Resync that no host reported.
    EXPECT_EQ(count(sql, "SELECT count(*) FROM jobs WHERE state = 'Pending'"), 0);
  }

  // Each host's pull carries its own VMs once its cluster has reported who
  // owns them.
  const Context ctx;
  auto names = st->ListVMNamesByCluster(ctx, "simh-c002");
  ASSERT_TRUE(names);
  auto vms = st->GetVMs(ctx, *names);
  ASSERT_TRUE(vms);
  // Two VMs, so one host: the second cluster holds only the ninth.
  ASSERT_EQ(vms->size(), 2u);
  // Shows that the VMs of the second cluster were reported by their own host and not by one of the
  // first cluster.
  EXPECT_EQ((*vms)[0].status.reportedBy, "simh-0009");
}

TEST(AgentsimBench, MutualTLSWithTheCentresOwnCA) {
  WENDREL_KEYED_STORE(f);
  ca::StoreVault vault(*f.store);
  // Has to come before the bench starts: the authority is kept in the vault on this store, and the
  // bench is later pointed at the same database to load it. With an authority of its own, the
  // bench could not present certificates that the centre accepts.
  auto authority = ca::LoadOrCreate(f.ctx, vault);
  ASSERT_TRUE(authority) << authority.error().message();
  Centre centre = startCentre(*f.store, &*authority);
  ASSERT_FALSE(centre.addr.empty());

  const std::vector<std::string> args =
      benchArgs(centre.addr, {"--mtls-db", f.url, "--hosts", "2", "--vms", "1", "--baseline"});
  // The variable is set to the empty string instead of being left out, so a value in the
  // environment of the test cannot slip through. An empty key has to be refused like a missing
  // one, before any run.
  auto missing = RunProcess(args, {{"WENDREL_SECRET_KEY", ""}});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, HasSubstr("--mtls-db needs WENDREL_SECRET_KEY"));

  // The same arguments as before, so the key alone makes the difference between the refusal and a
  // full run.
  auto r = RunProcess(args, {{"WENDREL_SECRET_KEY", store::pgtest::kTestKey}}, kRunTimeout);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("seed=none transport=mtls\n"));
  // The baseline was asked for too, so both runs have to finish without errors while mutual TLS is
  // on.
  expectCleanBaselineReport(r.out);
}

}  // namespace
}  // namespace wendrel::agentsim
