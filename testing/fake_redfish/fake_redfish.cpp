/*
 * Answers Redfish requests from one power state held in memory, which the systems share. Start
 * binds the server and then runs it on a thread; each request passes through handle, which records
 * it, waits out any configured delay and picks the answer. An accepted reset changes the state
 * that later GETs report. Handlers and the caller's Log and State meet at one mutex, while the
 * options are set before serving starts and just read after that.
 */
#include "testing/fake_redfish/fake_redfish.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/unicode.h"
#include "centre/http/server.h"
#include "testing/vcsim/tls_listener.h"

namespace wendrel::testing::redfish {

namespace {

constexpr std::string_view kCollection = "/redfish/v1/Systems";
constexpr std::string_view kReset = "/Actions/ComputerSystem.Reset";

// Lets both spellings of a path match; a lone "/" is kept, so the result is not emptied.
std::string withoutTrailingSlash(std::string s) {
  if (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

struct FakeRedfish::Impl {
  FakeOptions opts;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable stopped;
  bool stopping = false;
  std::string state;
  std::vector<LoggedRequest> log;
  std::ofstream logFile;

  std::string name(std::string_view n) const { return opts.lowercase ? ToLower(n) : std::string(n); }

  // The header is set before the status goes out. A status such as 204 allows no body, so none is
  // written then.
  void answer(http::ResponseWriter& w, int status, const std::string& body) {
    if (!body.empty()) w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    if (!body.empty() && http::StatusAllowsBody(status)) (void)w.write(body);
  }

  std::string collection() const {
    std::string out;
    json::Writer j(out);
    j.BeginObject();
    j.Key("@odata.id");
    j.String(kCollection);
    j.Key(name("Members"));
    j.BeginArray();
    for (int64_t k = 1; k <= opts.members; k++) {
      std::string id = std::string(kCollection) + "/" + std::to_string(k);
      if (opts.trailingSlash) id += "/";
      // Replaces the whole id, so trailingSlash has no effect on the first member here.
      if (k == 1 && opts.memberPath) id = *opts.memberPath;
      j.BeginObject();
      j.Key("@odata.id");
      j.String(id);
      j.EndObject();
    }
    j.EndArray();
    j.Key(name("Members@odata.count"));
    j.Int(opts.members);
    j.EndObject();
    return out;
  }

  std::string system(const std::string& path) {
    std::string out;
    json::Writer j(out);
    j.BeginObject();
    j.Key("@odata.id");
    j.String(path);
    std::lock_guard lock(mu);
    if (state != "none") {
      j.Key(name("PowerState"));
      j.String(state);
    }
    j.EndObject();
    return out;
  }

  void handle(http::ResponseWriter& w, http::Request& r) {
    LoggedRequest entry{r.method(), r.target(), r.header("Authorization"), r.header("Accept"),
                        r.header("Content-Type"), ""};
    auto body = r.readBody(1 << 20);
    if (body) entry.body = *body;
    {
      std::string line = json::Encode(entry);
      // A unique_lock because the delay below waits on it; the wait releases mu, so other requests
      // can be logged meanwhile.
      std::unique_lock lock(mu);
      log.push_back(entry);
      if (logFile.is_open()) {
        logFile << line << '\n';
        logFile.flush();
      }
      if (opts.delayMs > 0) {
        stopped.wait_for(lock, std::chrono::milliseconds(opts.delayMs), [this] { return stopping; });
        if (stopping) return;
      }
    }
    const std::string path = withoutTrailingSlash(r.path());
    if (r.method() == "GET") {
      // A configured status wins over every path, the collection included.
      if (opts.getStatus != 0) return answer(w, int(opts.getStatus), opts.errorBody);
      if (path == kCollection) return answer(w, 200, collection());
      // Any other path counts as a system, whether or not the collection lists it.
      if (path.starts_with('/')) return answer(w, 200, system(path));
    } else if (r.method() == "POST" && path.ends_with(kReset)) {
      if (opts.resetStatus >= 300) return answer(w, int(opts.resetStatus), opts.errorBody);
      {
        // Changed before the answer goes out, so a client that has its reply finds the new state.
        // The requested reset type is not looked at.
        std::lock_guard lock(mu);
        state = "On";
      }
      return answer(w, int(opts.resetStatus), "");
    }
    answer(w, 404, "");
  }
};

FakeRedfish::FakeRedfish() : impl_(std::make_unique<Impl>()) {}

FakeRedfish::~FakeRedfish() {
  {
    // Set under mu, so a handler about to wait cannot miss both the flag and the notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->Close();
  if (impl_->serving.joinable()) impl_->serving.join();
}

Result<std::unique_ptr<FakeRedfish>> FakeRedfish::Start(const std::string& addr, FakeOptions options) {
  std::unique_ptr<FakeRedfish> f(new FakeRedfish());
  // Impl is on the heap, so this reference, captured by the handler and the thread, stays valid
  // when f is returned.
  Impl& im = *f->impl_;
  im.opts = std::move(options);
  im.state = im.opts.state;
  if (!im.opts.logPath.empty()) {
    im.logFile.open(im.opts.logPath, std::ios::app);
    if (!im.logFile) return Fail("cannot open log " + im.opts.logPath);
  }
  http::ServerOptions so;
  if (im.opts.tls) {
    WASSIGN(auto cert, vcsim::MakeCertificate("fake-redfish"));
    http::KeyPair pair{cert.cert, cert.key, {}};
    so.tls = http::TLSConfig{.getCertificate = [pair]() -> Result<http::KeyPair> { return pair; }};
  }
  im.server = std::make_unique<http::Server>(
      [&im](http::ResponseWriter& w, http::Request& r) { im.handle(w, r); }, std::move(so));
  // Binding happens before the thread starts, so Addr can be asked as soon as Start returns.
  WTRY(im.server->Listen(addr));
  im.serving = std::thread([&im] { (void)im.server->Serve(); });
  return f;
}

std::string FakeRedfish::Addr() const { return impl_->server->Addr(); }

std::string FakeRedfish::URL() const { return (impl_->opts.tls ? "https://" : "http://") + Addr(); }

std::vector<LoggedRequest> FakeRedfish::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::string FakeRedfish::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

}  // namespace wendrel::testing::redfish
