/*
 * Builds and starts the agent channel's gRPC server, and gives gRPC's process-wide log hook a
 * logger to write to. The build picks the credentials and the interceptor chain together, hands
 * the chain to the service, and only then binds the port and starts, because the service's setters
 * must not run while calls are being served. The log routing shares one mutex-guarded logger
 * between the hook and whoever replaces it.
 */
#include "centre/grpc/serve.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "api/proto/server_shape.h"
#include "centre/grpc/tls.h"

namespace wendrel::agent {

AgentServer::~AgentServer() {
  // A default-built or moved-from object holds no server, hence the test. The deadline has already
  // passed, so calls in flight are cancelled instead of being waited for. This body runs before
  // the members are destroyed, so the service outlives the shutdown.
  if (server) server->Shutdown(std::chrono::system_clock::now());
}

Result<AgentServer> BuildAgentServer(const AgentServerOptions& options) {
  if (!options.service) return Fail("agent server: no service given");

  std::shared_ptr<::grpc::ServerCredentials> creds;
  std::vector<UnaryInterceptor> steps{RecoveryUnaryInterceptor(options.log)};
  if (options.tls) {
    WASSIGN(::grpc::SslServerCredentialsOptions tls,
            ServerTLSConfig(options.caPEM, options.certPEM, options.keyPEM));
    creds = ::grpc::SslServerCredentials(tls);
    // Recovery stays outermost, so a failure inside the identity check is
    // caught too.
    steps.push_back(IdentityUnaryInterceptor(options.log));
    options.log.Info("agent channel secured with mutual TLS");
  } else {
    creds = ::grpc::InsecureServerCredentials();
    options.log.Warn(
        "agent channel is INSECURE (-tls=false); desired state and secrets cross the wire in "
        "clear \u2014 development only");
  }
  options.service->SetChain(Chain(std::move(steps)));

  AgentServer built;
  built.service = options.service;
  ::grpc::ServerBuilder builder;
  proto::ShapeAgentServer(builder);
  // The port is written during BuildAndStart, not here, so built must stay where it is until then;
  // a failed bind leaves 0.
  builder.AddListeningPort(options.address, creds, &built.port);
  // gRPC keeps only the raw pointer; the shared_ptr in built is what keeps the service alive.
  builder.RegisterService(built.service.get());
  built.server = builder.BuildAndStart();
  if (!built.server || built.port == 0) {
    built.server.reset();
    return Fail("listen tcp " + options.address + ": bind failed", ErrorKind::Unavailable);
  }
  return built;
}

namespace {

// gRPC's log hook is one C function for the whole process, so the logger it
// writes to has to live outside any object.
struct RoutedLog {
  std::mutex mu;
  std::optional<Logger> log;
};

RoutedLog& routedLog() {
  static RoutedLog* routed = new RoutedLog();  // never destroyed: gRPC may log at exit
  return *routed;
}

void logFromGrpc(gpr_log_func_args* args) {
  std::optional<Logger> log;
  {
    // The logger is copied out so that the lock is not held while the line is written.
    std::lock_guard lock(routedLog().mu);
    log = routedLog().log;
  }
  if (!log || !args) return;
  LogLevel level = LogLevel::Info;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = LogLevel::Debug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = LogLevel::Info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = LogLevel::Error;
      break;
  }
  std::string source = std::string(args->file ? args->file : "") + ":" + std::to_string(args->line);
  const Attr attrs[] = {{"component", "grpc"}, {"source", std::move(source)}};
  log->Log(level, args->message ? args->message : "", attrs);
}

}  // namespace

void RouteGrpcLogs(Logger log) {
  {
    std::lock_guard lock(routedLog().mu);
    routedLog().log = std::move(log);
  }
  // The hook goes in after the logger is stored, so the first line it receives already has
  // somewhere to go.
  gpr_set_log_function(&logFromGrpc);
}

}  // namespace wendrel::agent
