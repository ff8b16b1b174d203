#include "centre/rest/start.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "centre/ca/serving.h"
#include "centre/http/server.h"
#include "centre/rest/ui.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// The port of a listen address; empty when it cannot be split.
std::string portOf(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  return hp ? hp->port : std::string();
}

// The advertised host without brackets, so it can be joined with a port.
std::string_view bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The advertised host as it goes into a URL: an IPv6 literal bracketed.
std::string urlHost(std::string_view host) {
  std::string_view bare = bareHost(host);
  if (bare.find(':') != std::string_view::npos) return "[" + std::string(bare) + "]";
  return std::string(host);
}

// The names the serving certificate carries: the advertised address, the
// fixed names, and this machine's host name when it can be read.
std::vector<std::string> servingBaseNames(const std::string& advertise) {
  std::vector<std::string> names = {advertise, "wendrel-centre", "localhost", "127.0.0.1"};
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.emplace_back(host);
  return names;
}

// The operator's extra names from the setting "ca.restCertNames": none when
// it cannot be read or is blank. Trimming and de-duplication are the
// certificate holder's.
std::vector<std::string> servingExtraNames(store::Store& st) {
  auto text = st.GetSetting(Context::Background(), "ca.restCertNames");
  if (!text || text->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return {};
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text->find(',', start);
    out.push_back(text->substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The names as one log value: "[a b c]".
std::string namesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

std::string RestScheme(bool restTLS) { return restTLS ? "https" : "http"; }

std::string RestBaseURL(std::string_view scheme, std::string_view advertise,
                        std::string_view restListen) {
  std::string port = portOf(restListen);
  std::string url = std::string(scheme) + "://" + urlHost(advertise);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) return url;
  return url + ":" + port;
}

OnboardConfig NewOnboardConfig(std::string_view agentBinary, std::string_view advertise,
                               std::string_view baseURL, std::string_view grpcListen) {
  return OnboardConfig{
      .AgentBinaryPath = std::string(agentBinary),
      .DownloadURL = std::string(baseURL) + "/agent/wendrel-agent.exe",
      .CentreGRPC = JoinHostPort(bareHost(advertise), portOf(grpcListen)),
  };
}

std::string ISOBaseURL(std::string_view advertise, std::string_view baseURL) {
  return advertise.empty() ? std::string() : std::string(baseURL);
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

RestListener::RestListener(std::unique_ptr<http::Server> server,
                           std::function<void()> onServeFailure, const Logger& log)
    : server_(std::move(server)) {
  if (!onServeFailure) {
    onServeFailure = [log] {
      log.Flush();
      std::fflush(stdout);
      std::_Exit(1);
    };
  }
  serve_ = std::thread([srv = server_.get(), fail = std::move(onServeFailure), log] {
    auto served = srv->Serve();
    // Nothing closes the listener in the running centre; only a test does.
    if (served || served.error().Is(ErrorKind::Cancelled)) return;
    log.Error("rest serve failed", {{"err", served.error()}});
    fail();
  });
}

RestListener::~RestListener() {
  stopTasks_.Cancel();
  for (auto& t : tasks_) t.join();
  server_->Close();
  if (serve_.joinable()) serve_.join();
}

std::string RestListener::Addr() const { return server_->Addr(); }

void RestListener::StartTask(std::function<void(const Context&)> loop) {
  if (tasks_.empty()) std::tie(tasksCtx_, stopTasks_) = Context().WithCancel();
  tasks_.emplace_back([ctx = tasksCtx_, loop = std::move(loop)] { loop(ctx); });
}

Result<std::unique_ptr<RestListener>> StartREST(const RestStartOptions& opts, Server& srv) {
  const Logger& log = srv.log;
  const std::string scheme = RestScheme(opts.restTLS);

  if (srv.authEnabled) {
    log.Info("operator authentication enabled (first visit sets the admin password)");
  } else {
    log.Warn("operator authentication disabled (-auth=false); the REST/UI surface is open");
  }

  const std::string baseURL = RestBaseURL(scheme, opts.advertise, opts.restListen);
  if (!opts.agentBinary.empty() && !opts.advertise.empty()) {
    srv.SetOnboard(NewOnboardConfig(opts.agentBinary, opts.advertise, baseURL, opts.listen));
    log.Info("push onboarding enabled",
             {{"advertise", opts.advertise}, {"agentBinary", opts.agentBinary}});
  }

  if (!opts.isoDir.empty()) {
    std::string isoURL = ISOBaseURL(opts.advertise, baseURL);
    log.Info("iso library enabled", {{"dir", opts.isoDir}, {"baseURL", isoURL}});
    srv.SetISOStore(opts.isoDir, TrimTrailingSlashes(isoURL));
  }

  if (!opts.guacd.empty()) {
    srv.SetConsole(opts.guacd, opts.consoleSecret);
    log.Info("interactive console enabled",
             {{"guacd", opts.guacd}, {"credential", opts.consoleSecret}});
  }

  http::ServerOptions httpOpts;
  httpOpts.headerTimeout = opts.headerTimeout;
  // Connection-level trouble (a failed handshake, a client gone mid-reply)
  // goes where the standard library's HTTP servers put it: standard error,
  // away from the structured log.
  httpOpts.errorLog = [](std::string_view msg) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  };

  if (opts.restTLS) {
    auto fail = [&](const Error& err) -> Result<std::unique_ptr<RestListener>> {
      log.Error("issue REST server cert failed", {{"err", err}});
      return Fail(err.Wrap("issue REST server cert"));
    };
    if (!srv.ca) return fail(Error("no certificate authority (WENDREL_SECRET_KEY is not set)"));
    auto serving = ca::NewServingCert(*srv.ca, servingBaseNames(opts.advertise),
                                      servingExtraNames(*srv.store));
    if (!serving) return fail(serving.error());
    srv.SetServingCert(*serving);
    // Every handshake reads the holder's current pair, so names changed in
    // the settings reach new connections without a restart.
    httpOpts.tls.emplace();
    httpOpts.tls->configureContext = [cert = *serving](SSL_CTX* ctx) {
      return ca::InstallServingCert(ctx, cert);
    };
    log.Info("console certificate issued", {{"names", namesText((*serving)->Names())}});
  }

  // The console's files are checked once here, so that a centre built
  // without them stops at start instead of serving a broken console.
  if (srv.webTree) {
    auto ui = uiHandler(*srv.webTree);
    if (!ui) {
      log.Error(ui.error().message());
      return Fail(ui.error());
    }
    srv.ui = std::move(*ui);
  }

  auto server = std::make_unique<http::Server>(srv.Handler(), std::move(httpOpts));
  log.Info("centre REST listening", {{"addr", opts.restListen}, {"scheme", scheme}});
  if (auto bound = server->Listen(opts.restListen); !bound) {
    log.Error("rest serve failed", {{"err", bound.error()}});
    return Fail(bound.error());
  }
  auto listener = std::make_unique<RestListener>(std::move(server), opts.onServeFailure, log);
  // Directory operators are re-checked only while sign-in is on: without
  // it nobody holds a session to lose.
  if (srv.authEnabled) {
    listener->StartTask([&srv, every = opts.revalidationInterval](const Context& ctx) {
      srv.RunDirectoryRevalidation(ctx, every);
    });
  }
  return listener;
}

}  // namespace wendrel::rest
