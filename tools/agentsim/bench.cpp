/*
 * Measures a centre under the load of a simulated fleet and, if asked, a no-op server under the
 * same load for comparison. RunBench seeds the store and collects client certificates where the
 * options call for it, runs the baseline first and the centre second with one Fleet and one
 * Schedule, then writes a single report. RunNoopServer is the no-op side as a process of its own,
 * which RunBench can use through baselineAddr. Results go to out, progress and errors to err, and
 * both functions return the process's exit code.
 */
#include "tools/agentsim/bench.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "centre/ca/ca.h"
#include "centre/ca/vault.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"
#include "tools/agentsim/baseline.h"
#include "tools/agentsim/bench_report.h"
#include "tools/agentsim/call.h"
#include "tools/agentsim/fleet.h"
#include "tools/agentsim/load.h"
#include "tools/agentsim/proc_memory.h"
#include "tools/agentsim/seed.h"
#include "wendrel.grpc.pb.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {

namespace {

// Certificates made for one run only.
constexpr Duration kCertValidity = std::chrono::hours(24);

// Every simulated host holds a connection: make room for them, as far as
// the hard limit allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  // Raises the soft limit to the hard one, for example from 1024 to 4096. A failure is ignored:
  // the run goes on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The centre's CA root, read from its store the way issue-cert reads it.
Result<ca::CA> loadCentreCA(const std::string& dsn, const char* key) {
  WASSIGN(auto sealer, store::NewSealer(key));
  const Context ctx = Context::Background();
  WASSIGN(auto st, store::OpenPostgres(ctx, dsn, sealer));
  ca::StoreVault vault(*st);
  auto root = ca::LoadStored(ctx, vault);
  // Closed before the result is looked at, so that both error returns below leave the store closed
  // too. The outer level of root tells a failed read, the inner one a store that holds no root.
  st->Close();
  if (!root) return Fail(root.error());
  if (!*root) return Fail("no CA root in the store; start the centre once with the key");
  return **root;
}

// Certificates come in host order, so entry h belongs to HostName(h). The first failure ends the
// whole call, and no partial list is returned.
Result<std::vector<ClientIdentity>> issueClients(const ca::CA& authority, const Fleet& fleet) {
  std::vector<ClientIdentity> out;
  out.reserve(fleet.Hosts());
  for (int h = 0; h < fleet.Hosts(); ++h) {
    WASSIGN(ca::ClientCert c, authority.IssueClient(fleet.HostName(h), kCertValidity));
    out.push_back({std::move(c.certPEM), std::move(c.keyPEM)});
  }
  return out;
}

// The baseline's side of mutual TLS: a root of its own, a server
// certificate from it, and a client certificate per host.
Result<std::pair<ServerIdentity, Target>> throwawayTLS(const Fleet& fleet) {
  WASSIGN(ca::Generated root, ca::Generate());
  WASSIGN(ca::ServerCert server,
          root.ca.IssueServer({std::string(ca::kServerCommonName), "127.0.0.1"}, kCertValidity));
  ServerIdentity id{root.certPEM, std::move(server.certPEM), std::move(server.keyPEM)};
  // The address stays empty here. RunBench sets it once the server has started and its port is
  // known.
  Target t;
  t.rootPEM = root.certPEM;
  WASSIGN(t.identities, issueClients(root.ca, fleet));
  return std::pair{std::move(id), std::move(t)};
}

// Whether the no-op server at addr answers a pull exactly as this fleet's
// prepared reply: a server started for another shape would make every
// ratio meaningless. An error when it cannot be reached.
Result<bool> servesFleet(const Fleet& fleet, const std::string& addr) {
  // A plain channel, because RunNoopServer starts its server without TLS.
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  auto stub = v1::AgentService::NewStub(channel);
  // With 100 hosts this asks for host 99, which a server started with fewer hosts should not know
  // and would answer with an empty reply. The fleet needs at least one host.
  const int last = fleet.Hosts() - 1;
  v1::PullDesiredStateRequest req;
  req.set_host_name(fleet.HostName(last));
  // Claiming the baseline generation makes the server leave the host out, so its reply can equal
  // SteadyPull(last, false).
  req.set_known_generation(Fleet::kBaselineGeneration);
  v1::PullDesiredStateResponse reply;
  grpc::ClientContext ctx;
  // Without a deadline, a server that takes the call but never answers would block the bench for
  // good.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status st = stub->PullDesiredState(&ctx, req, &reply);
  if (!st.ok()) {
    return Fail(fmt::format("the no-op server at {} did not answer: {}", addr, st.error_message()),
                ErrorKind::Unavailable);
  }
  return reply.SerializeAsString() == fleet.SteadyPull(last, false).SerializeAsString();
}

// 1572864 bytes give 1.5.
double mib(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int RunNoopServer(const NoopServerOptions& o, std::ostream& out, std::ostream& err) {
  const Fleet fleet(FleetShape{.hosts = o.hosts,
                               .vms = o.vms,
                               .screenBytes = o.screenBytes,
                               .prefix = o.prefix,
                               .clustered = o.clustered});
  raiseOpenFileLimit();
  auto server = BaselineServer::Start(fleet, nullptr, o.addr);
  if (!server) {
    err << "wendrel-agentsim: noop-server: " << server.error().message() << "\n";
    return kExitRPCFailure;
  }
  // Printed after Start, so the address carries the port really bound, even when port 0 was asked
  // for. The flush matters because Wait blocks next: a script reading this line through a pipe
  // would otherwise not see it.
  out << fmt::format("listening addr={} hosts={} vms_per_host={} screen_bytes={} seed={}\n",
                     (*server)->Address(), o.hosts, o.vms, o.screenBytes,
                     o.clustered ? "db" : "none")
      << std::flush;
  (*server)->Wait();
  return kExitOK;
}

int RunBench(const BenchOptions& o, std::ostream& out, std::ostream& err) {
  const Fleet fleet(FleetShape{.hosts = o.hosts,
                               .vms = o.vms,
                               .screenBytes = o.screenBytes,
                               .prefix = o.prefix,
                               .clustered = !o.seedDSN.empty()});

  // A report over the limit would be refused by the centre on every call.
  if (const size_t size = fleet.LargestReportBytes(); size > kMaxMessageBytes) {
    err << fmt::format(
        "wendrel-agentsim: bench: one status report would be {} bytes, over the agent channel's "
        "limit of {} bytes (--vms {}, --screen-bytes {}); lower either\n",
        size, kMaxMessageBytes, o.vms, o.screenBytes);
    return kExitUsage;
  }
  const char* key = std::getenv("WENDREL_SECRET_KEY");
  // Checked before seeding, so that a run that cannot work leaves the database untouched. An empty
  // key counts as missing.
  if (!o.mtlsDSN.empty() && (key == nullptr || *key == '\0')) {
    err << "wendrel-agentsim: bench: --mtls-db needs WENDREL_SECRET_KEY, the key the centre runs "
           "with\n";
    return kExitUsage;
  }
  raiseOpenFileLimit();

  // Seeding ends before either run begins, which keeps its writes out of the measured time.
  if (!o.seedDSN.empty()) {
    if (Status s = SeedDatabase(fleet, o.seedDSN, o.jobs, err); !s) {
      err << "wendrel-agentsim: bench: " << s.error().message() << "\n";
      return kExitRPCFailure;
    }
  }

  Target centreTarget;
  centreTarget.addr = o.addr;
  // Without a DSN here the target keeps only its address, like the baseline's target for a plain
  // channel.
  if (!o.mtlsDSN.empty()) {
    auto authority = loadCentreCA(o.mtlsDSN, key);
    if (!authority) {
      err << "wendrel-agentsim: bench: " << authority.error().message() << "\n";
      return kExitRPCFailure;
    }
    centreTarget.rootPEM = authority->CACertPEM();
    auto ids = issueClients(*authority, fleet);
    if (!ids) {
      err << "wendrel-agentsim: bench: " << ids.error().message() << "\n";
      return kExitRPCFailure;
    }
    centreTarget.identities = std::move(*ids);
  }
  const Schedule schedule{.periodSeconds = o.periodSeconds, .durationSeconds = o.durationSeconds};

  std::optional<MemorySampler> centreMemory;
  // Tried once before the runs, so that a wrong pid fails here and not after a whole baseline run.
  // Zero or less means no memory figures.
  if (o.centrePID > 0 && !ReadProcMemory(static_cast<pid_t>(o.centrePID))) {
    err << fmt::format("wendrel-agentsim: bench: --centre-pid {}: no such process to read\n",
                       o.centrePID);
    return kExitUsage;
  }

  std::optional<RunFigures> baseline;
  // A given address takes precedence over o.baseline. An unreachable server is a runtime failure,
  // while one serving another fleet is a usage error.
  if (!o.baselineAddr.empty()) {
    auto same = servesFleet(fleet, o.baselineAddr);
    if (!same) {
      err << "wendrel-agentsim: bench: " << same.error().message() << "\n";
      return kExitRPCFailure;
    }
    if (!*same) {
      err << fmt::format(
          "wendrel-agentsim: bench: the no-op server at {} serves another fleet; start it with "
          "the same --hosts, --vms, --screen-bytes and --prefix (and --clustered for --seed db)\n",
          o.baselineAddr);
      return kExitUsage;
    }
    Target t;
    t.addr = o.baselineAddr;
    err << "bench: baseline run against the no-op server at " << o.baselineAddr << "\n";
    baseline = RunFleet(fleet, t, schedule, err);
  } else if (o.baseline) {
    std::optional<std::pair<ServerIdentity, Target>> tls;
    if (!o.mtlsDSN.empty()) {
      auto made = throwawayTLS(fleet);
      if (!made) {
        err << "wendrel-agentsim: bench: " << made.error().message() << "\n";
        return kExitRPCFailure;
      }
      tls = std::move(*made);
    }
    // The server lives only in this branch, so it is shut down before the centre run starts and
    // takes no processor time from it.
    auto server = BaselineServer::Start(fleet, tls ? &tls->first : nullptr);
    if (!server) {
      err << "wendrel-agentsim: bench: " << server.error().message() << "\n";
      return kExitRPCFailure;
    }
    Target t = tls ? std::move(tls->second) : Target{};
    t.addr = (*server)->Address();
    err << "bench: baseline run against the no-op server\n";
    baseline = RunFleet(fleet, t, schedule, err);
  }

  err << "bench: centre run\n";
  if (o.centrePID > 0) {
    // The run's first period is its warm-up: registrations and adoptions.
    centreMemory.emplace(static_cast<pid_t>(o.centrePID),
                         std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(o.periodSeconds)));
  }
  RunFigures centre = RunFleet(fleet, centreTarget, schedule, err);
  // Stopped before the report is written, so that sampling ends with the run.
  if (centreMemory) centreMemory->Stop();

  const BenchHeader header{.hosts = o.hosts,
                           .clusters = fleet.Clusters(),
                           .vmsPerHost = o.vms,
                           .periodSeconds = o.periodSeconds,
                           .durationSeconds = o.durationSeconds,
                           .screenBytes = o.screenBytes,
                           .seededDB = !o.seedDSN.empty(),
                           .mtls = !o.mtlsDSN.empty()};
  WriteReport(out, header, centre, baseline ? &*baseline : nullptr);
  if (centreMemory) {
    // What the centre may hold in steady state: twice its VMs' screens, and
    // a gibibyte for everything else.
    const int64_t bound =
        2 * static_cast<int64_t>(o.hosts) * o.vms * o.screenBytes + (int64_t{1} << 30);
    // Empty if there is no sample, in which case the current and peak figures read "n/a".
    const auto last = centreMemory->Last();
    out << fmt::format(
        "centre pid={} rss_mib={} max_rss_mib={} window_max_rss_mib={} peak_rss_mib={} "
        "bound_mib={:.1f}\n",
        o.centrePID, last ? fmt::format("{:.1f}", mib(last->rssBytes)) : "n/a",
        fmt::format("{:.1f}", mib(centreMemory->MaxRSSBytes())),
        fmt::format("{:.1f}", mib(centreMemory->WindowMaxRSSBytes())),
        last ? fmt::format("{:.1f}", mib(last->hwmBytes)) : "n/a", mib(bound));
  }
  // Errors of either run fail the command, but only after the report is out, so the figures can
  // still be read.
  const int64_t errors = centre.Errors() + (baseline ? baseline->Errors() : 0);
  return errors == 0 ? kExitOK : kExitRPCFailure;
}

}  // namespace wendrel::agentsim
