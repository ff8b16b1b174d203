// The console relay's hot path: guacd's output decoded and batched for the
// browser, and one lone instruction's trip through the relay on loopback.
//
// BM_GuacForward: codec plus batching over 200 MB of drawing traffic (img,
// blob of 4-8 KB base64, end, and a sync every few frames), read from
// memory in pieces as a socket hands them out. bytes_per_second is the
// rate on one core; msgs_per_MB the WebSocket messages per MB.
// BM_RelayLoneInstruction: guacd sends one sync, waits until the browser
// has it, and repeats; p50_us / p99_us are the delays from guacd's write
// to the browser's read, through the centre's relay.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "centre/http/server.h"
#include "centre/http/tcp.h"
#include "centre/http/websocket.h"
#include "centre/rest/console_guac.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "testing/wsprobe/ws_client.h"

namespace wendrel::rest {
namespace {

using Clock = std::chrono::steady_clock;

// About 8 MB of what a busy desktop looks like on the wire.
const std::string& drawingTraffic() {
  static const std::string traffic = [] {
    std::mt19937 rng(7);
    std::string out;
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int frame = 0;
    while (out.size() < (8u << 20)) {
      const std::string stream = std::to_string(rng() % 8);
      out += guacEncode({"img", stream, "14", "0", "image/png", std::to_string(rng() % 1920),
                         std::to_string(rng() % 1080)});
      const int blobs = 1 + static_cast<int>(rng() % 3);
      for (int b = 0; b < blobs; ++b) {
        std::string data(4096 + rng() % 4096, 'A');
        for (char& c : data) c = kB64[rng() % 64];
        out += guacEncode({"blob", stream, data});
      }
      out += guacEncode({"end", stream});
      if (++frame % 4 == 0) out += guacEncode({"sync", std::to_string(1700000000000LL + frame)});
    }
    return out;
  }();
  return traffic;
}

void BM_GuacForward(benchmark::State& state) {
  const std::string& traffic = drawingTraffic();
  size_t messages = 0;
  size_t bytes = 0;
  std::mt19937 rng(11);
  for (auto _ : state) {
    size_t at = 0;
    // A socket hands out whatever has arrived: here 1 to 16 KiB a read.
    guacBuffer in([&](std::span<char> buf) -> Result<size_t> {
      size_t n = std::min({buf.size(), traffic.size() - at, size_t{1024} + rng() % (15 * 1024)});
      std::memcpy(buf.data(), traffic.data() + at, n);
      at += n;
      return n;
    });
    guacForward(
        in,
        [&](std::string_view batch) -> Status {
          ++messages;
          benchmark::DoNotOptimize(batch.data());
          return Ok();
        },
        [](const guacInstruction&) {});
    bytes += traffic.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["msgs_per_MB"] = static_cast<double>(messages) / (static_cast<double>(bytes) / 1e6);
}
// 25 passes over 8 MB: 200 MB.
BENCHMARK(BM_GuacForward)->Iterations(25)->Unit(benchmark::kMillisecond);

// A guacd of the bench's own: answers the handshake, then writes one
// stamped sync whenever asked.
class TinyGuacd {
 public:
  TinyGuacd() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyGuacd() {
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Writes one sync stamped with the time of the write.
  void send() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  Clock::now().time_since_epoch())
                  .count();
    std::string ins = guacEncode({"sync", std::to_string(ns)});
    (void)::send(conn_, ins.data(), ins.size(), MSG_NOSIGNAL);
  }
  void waitReady() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }

 private:
  void serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_ = fd;
    std::string in;
    char buf[4096];
    auto readUntil = [&](std::string_view what) {
      while (in.find(what) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
      }
      return true;
    };
    if (!readUntil("6.select,3.rdp;")) return;
    std::string args = guacEncode({"args", "VERSION_1_5_0", "hostname", "port"});
    (void)::send(fd, args.data(), args.size(), MSG_NOSIGNAL);
    if (!readUntil("7.connect,")) return;
    while (in.find(';', in.find("7.connect,")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string ready = guacEncode({"ready", "$bench"});
    (void)::send(fd, ready.data(), ready.size(), MSG_NOSIGNAL);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::thread thread_;
};

void BM_RelayLoneInstruction(benchmark::State& state) {
  store::Memory st;
  auto srv = NewServer(st, Logger::Discard());
  TinyGuacd guacd;
  http::Server web([&](http::ResponseWriter& w, http::Request& r) {
    auto conn = http::DialTCP(guacd.addr(), std::chrono::seconds(10));
    if (!conn) return;
    auto ws = http::UpgradeWebSocket(r, w, {.subprotocols = {"guacamole"}});
    if (!ws) return;
    (void)srv->runConsoleSession(**ws, **conn, {}, "1024", "768", "96", "vm bench", "127.0.0.1",
                                 [](const Error& e) { return e.message(); });
    (*conn)->Close();
    (*ws)->Close();
  });
  if (!web.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen");
    return;
  }
  std::thread serving([&] { (void)web.Serve(); });
  auto client = testing::WsClient::Dial("ws://127.0.0.1:" + std::to_string(web.Port()) + "/c",
                                        {.protocol = "guacamole"});
  if (!client) {
    state.SkipWithError("dial");
    web.Close();
    serving.join();
    return;
  }
  guacd.waitReady();
  (void)(*client)->Next();  // the forwarded "ready"

  std::vector<double> delays;
  for (auto _ : state) {
    guacd.send();
    auto ev = (*client)->Next();
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Clock::now().time_since_epoch())
                   .count();
    auto at = ev.data.find(',');
    if (at == std::string::npos) break;
    long long sent = std::stoll(ev.data.substr(ev.data.find('.', at) + 1));
    delays.push_back(static_cast<double>(now - sent) / 1000.0);
  }
  client->reset();
  web.Close();
  serving.join();
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    state.counters["p50_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  }
}
BENCHMARK(BM_RelayLoneInstruction)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendrel::rest
