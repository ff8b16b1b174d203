// wendrel-centre: the process entry. Start-up runs once, in a fixed order;
// any failure logs one ERROR line and ends the process with status 1 at once.
#include <grpcpp/grpcpp.h>

#include <vector>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/proto/server_shape.h"
#include "base/context.h"
#include "base/log.h"
#include "base/unicode.h"
#include "centre/cmd/background.h"
#include "centre/cmd/config.h"
#include "centre/cmd/embedded/wendrel_webdist.h"
#include "centre/ca/ca.h"
#include "centre/ca/vault.h"
#include "centre/cmd/listen.h"
#include "centre/controllers/clusterupdate_loop.h"
#include "centre/controllers/evacuation_loop.h"
#include "centre/controllers/migration_loop.h"
#include "centre/controllers/runbook_loop.h"
#include "centre/grpc/serve.h"
#include "centre/observe/observe.h"
#include "centre/quiesce/quiesce.h"
#include "centre/directory/directory.h"
#include "centre/rest/server.h"
#include "centre/rest/start.h"
#include "centre/store/memory_store.h"
#include "centre/store/postgres/postgres.h"
#include "centre/store/sealer.h"
#include "centre/store/sweep.h"
#include "centre/watch/alarms.h"
#include "centre/watch/liveness.h"
#include "centre/watch/metrics.h"
#include "version/version.h"

namespace wendrel::cmd {
namespace {

// Ends the process at once: no destructors run under the threads that may
// already be serving, and an open database pool is simply left behind.
[[noreturn]] void Fatal(const Logger& log, std::string_view msg,
                        std::initializer_list<Attr> attrs = {}) {
  log.Error(msg, attrs);
  log.Flush();
  std::fflush(stdout);
  std::_Exit(1);
}

// The extra certificate names of the setting "ca.restCertNames": its
// comma-separated entries, when it can be read and is not blank.
std::vector<std::string> restCertNames(const Context& ctx, store::Store& st) {
  std::vector<std::string> out;
  auto text = st.GetSetting(ctx, "ca.restCertNames");
  if (!text || TrimSpace(*text).empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text->find(',', start);
    out.push_back(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int Run(int argc, char** argv) {
  // A peer that goes away mid-write must cost that connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  proto::TuneGrpcProcess();

  // 1. Flags. A bad command line ends here, before any log line.
  Config cfg = ParseCommandLine(argc, argv);

  // 2. The log on standard output.
  Logger log;
  agent::RouteGrpcLogs(log);
  const Context ctx = Context::Background();

  // 3. The sealing key. An empty variable is the same as none.
  const char* keyEnv = std::getenv("WENDREL_SECRET_KEY");
  const std::string key = keyEnv ? keyEnv : "";
  std::shared_ptr<store::Sealer> sealer;
  if (!key.empty()) {
    auto made = store::NewSealer(key);
    if (!made) Fatal(log, "invalid WENDREL_SECRET_KEY", {{"err", made.error()}});
    sealer = *made;
  }

  // 4. The store.
  std::unique_ptr<store::Store> st;
  store::Postgres* pg = nullptr;  // closed when serving ends cleanly
  if (!cfg.db.empty()) {
    if (!sealer) log.Warn("no WENDREL_SECRET_KEY set; the secrets API will be unavailable");
    auto opened = store::OpenPostgres(ctx, cfg.db, sealer);
    if (!opened) Fatal(log, "open postgres failed", {{"err", opened.error()}});
    pg = opened->get();
    st = std::move(*opened);
    log.Info("using postgres store");
  } else {
    st = std::make_unique<store::Memory>();
    log.Info("using in-memory store");
  }

  // 5. The demo host, written at every start.
  if (!cfg.seedHost.empty()) {
    auto stored = st->PutDesiredHost(
        ctx, demoHost(cfg.seedHost, cfg.seedTeam, cfg.seedVNICIP, cfg.seedVNICGateway));
    if (!stored) Fatal(log, "seed desired state failed", {{"err", stored.error()}});
    log.Info("seeded demo desired state", {{"host", stored->meta.name},
                                           {"uid", stored->meta.uid},
                                           {"generation", stored->meta.generation}});
  }

  // 6. The certificate authority. Without a key there is none, so neither
  // channel can use TLS.
  std::optional<ca::CA> authority;
  if (sealer) {
    ca::StoreVault vault(*st);
    auto loaded = ca::LoadOrCreate(ctx, vault);
    if (!loaded) Fatal(log, "load/create CA failed", {{"err", loaded.error()}});
    authority = std::move(*loaded);
    log.Info("certificate authority ready",
             {{"fingerprint", ca::Fingerprint(authority->CACertPEM()).substr(0, 16)},
              {"tls", cfg.tls}});
  } else if (cfg.tls) {
    Fatal(log,
          "mutual TLS is on by default but requires WENDREL_SECRET_KEY (the CA root is stored "
          "sealed); set the key, or pass -tls=false to run the agent channel insecure "
          "(development only)");
  }
  if (!sealer && cfg.restTLS) {
    Fatal(log,
          "-rest-tls requires WENDREL_SECRET_KEY (the CA that issues the server certificate is "
          "stored sealed)");
  }

  // 7. The start-up sweep.
  if (int n = store::SweepUnreachable(ctx, *st, log); n > 0) {
    log.Warn("startup sweep removed unreachable records", {{"count", n}});
  }

  // 8. The channel observer, shared by the agent service and the REST server.
  std::shared_ptr<observe::ChannelObserver> observer = observe::New();

  // 9. The background tasks, each with its own default period. They share one
  // context, cancelled only when serving ends, so that no loop is left inside
  // a store call when the store closes. Loops start in this order: host
  // liveness watcher, alarm engine, metric sampler, rolling cluster updates,
  // runbooks, migrations, evacuations. Each loop is added in its place as it
  // is built. The directory revalidation is the REST server's: StartREST
  // starts it with -auth, and the REST listener holds it.
  BackgroundTasks tasks(ctx);
  tasks.Start("host liveness", [&st, &log](const Context& c) {
    watch::Hosts(c, *st, log, Duration::zero());
  });
  tasks.Start("alarms", [&st, &log](const Context& c) {
    watch::Alarms(c, *st, log, Duration::zero(), version::kVersion,
                  [&st](const Context& rc) -> Result<std::string> {
                    return st->GetSetting(rc, std::string(watch::kAlarmWebhookSetting));
                  });
  });
  tasks.Start("metrics", [&st, &log](const Context& c) {
    watch::Metrics(c, *st, log, Duration::zero());
  });
  tasks.Start("rolling cluster updates", [&st, &log](const Context& c) {
    controllers::ClusterUpdates(c, *st, log, Duration::zero());
  });
  tasks.Start("runbooks", [&st, &log](const Context& c) {
    controllers::Runbooks(c, *st, log, Duration::zero());
  });
  // One vSphere connector for the migration controller and the REST routes.
  auto vsphere = std::make_shared<vmware::SoapConnector>();
  tasks.Start("migrations", [&st, &log, vsphere](const Context& c) {
    controllers::Migrations(c, *st, *vsphere, log, Duration::zero());
  });
  tasks.Start("evacuations", [&st, &log](const Context& c) {
    controllers::Evacuations(c, *st, log, Duration::zero());
  });

  // 10. The quiesce registry, shared likewise.
  std::shared_ptr<quiesce::Registry> registry = quiesce::New();

  // 11. The REST server, only with a REST listen address.
  std::unique_ptr<rest::Server> restServer;
  std::unique_ptr<rest::RestListener> restListener;
  if (!cfg.restListen.empty()) {
    restServer = rest::NewServer(*st, log);
    restServer->SetSecretKey(key);
    restServer->SetDatabaseDSN(cfg.db);
    restServer->SetQuiesce(registry);
    restServer->SetAuth(cfg.auth);
    restServer->SetChannelObserver(observer);
    restServer->SetDirectory(directory::NewClient());
    restServer->SetWebTree(embedded::wendrel_webdist());
    restServer->SetVSphere(vsphere);
    if (authority) {
      restServer->SetCA(*authority, cfg.tls);
      restServer->SetRestTLS(cfg.restTLS);
    }
    auto started = rest::StartREST({.restListen = cfg.restListen,
                                    .listen = cfg.listen,
                                    .advertise = cfg.advertise,
                                    .agentBinary = cfg.agentBinary,
                                    .isoDir = cfg.isoDir,
                                    .guacd = cfg.guacd,
                                    .consoleSecret = cfg.consoleSecret,
                                    .restTLS = cfg.restTLS},
                                   *restServer);
    // The failure's ERROR line is already written.
    if (!started) {
      log.Flush();
      std::fflush(stdout);
      std::_Exit(1);
    }
    restListener = std::move(*started);
  }

  // 12. Listen. gRPC binds only when the server is built, so the address is
  // probed first: a busy port must end the start here.
  if (auto probe = ProbeListen(cfg.listen); !probe) {
    Fatal(log, "listen failed", {{"addr", cfg.listen}, {"err", probe.error()}});
  }

  // 13. The gRPC server: mutual TLS with a certificate from the centre's CA,
  // or in clear for development.
  agent::AgentServerOptions opts;
  opts.address = GrpcListenAddress(cfg.listen);
  opts.tls = cfg.tls;
  opts.log = log;
  if (cfg.tls) {
    std::vector<std::string> names = {cfg.advertise, "wendrel-centre", "localhost", "127.0.0.1"};
    for (auto& extra : restCertNames(ctx, *st)) names.push_back(std::move(extra));
    auto issued = authority->IssueServer(names, Duration::zero());
    if (!issued) Fatal(log, "issue server cert failed", {{"err", issued.error()}});
    opts.caPEM = authority->CACertPEM();
    opts.certPEM = issued->certPEM;
    opts.keyPEM = issued->keyPEM;
  }

  // 14. The agent service, holding the shared observer and registry.
  opts.service = agent::NewServer(*st, log);
  opts.service->SetChannelObserver(observer);
  opts.service->SetQuiesce(registry);
  auto built = agent::BuildAgentServer(opts);
  if (!built) {
    if (built.error().Is(ErrorKind::Invalid)) {
      Fatal(log, "server tls config failed", {{"err", built.error()}});
    }
    Fatal(log, "listen failed", {{"addr", cfg.listen}, {"err", built.error()}});
  }

  // 15–16. Serve until the process is killed.
  log.Info("centre listening", {{"addr", cfg.listen}, {"versionTag", version::kTag}});
  built->server->Wait();
  tasks.Stop();
  if (pg) pg->Close();
  return 0;
}

}  // namespace
}  // namespace wendrel::cmd

int main(int argc, char** argv) { return wendrel::cmd::Run(argc, argv); }
